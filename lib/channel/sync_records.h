// The synchronisation file inside the library: its handle, and the key
// lookup the record operations share.
#pragma once

#include <cstdint>

#include "zvo/channel.h"
#include "zvo/lpi.h"

#define rrxSYNC_HANDLE_EYECATCHER "RSYN"

struct rrxSYNC_HANDLE {
  char EyeCatcher[4];        // "RSYN"; "?" in its first byte once freed
  char IndexPath[4096];      // directory, "/", "DZORSYNA.DAT"
  uint32_t ForUpdate;        // 1 when opened for update
  rflFILE *pIndex;           // null while the index is closed
  uint32_t hPad;             // kNoPad when none
  char PadName[48];          // first byte 0 when no pad is open
  lpiPAD_BUFFER *pPadBuffer; // from the work
};

namespace zvo::channel {

inline constexpr uint32_t kNoPad = 0xFFFFFFFFu;

// Finds the pad number of a key (mode 0), or the next key and its number
// (other modes), under the file mutex; with create, gives a missing key
// the next number. 0, 0x20809901 when absent and not created, or a
// recorded code.
uint32_t GetKey(cccWORK *work, rrxSYNC_HANDLE *handle, bool create, uint8_t mode, bool keep_open,
                rrxSYNC_KEY *key);

// Makes pad n the handle's open pad, creating it when asked and missing.
uint32_t open_sync_pad(cccWORK *work, rrxSYNC_HANDLE *handle, uint32_t n, bool create);
// Writes the record's fixed part into the open pad; 0 or DZO9588.
uint32_t write_sync_pad(cccWORK *work, rrxSYNC_HANDLE *handle, int32_t option, const rrxSYNC *record);

// Converts a record of an older layout in place (data length bytes; the
// buffer holds *max_size bytes, which becomes the space needed). 0,
// 0x10809902 when the buffer is short, 0x20009519 when the channel is no
// longer defined (nothing left pending), 0x20009556 for a layout that fits
// none while KVSYNCPRDC is set, or the definition file's code.
uint32_t ConvertSyncRecord(cccWORK *work, uint32_t length, uint16_t *max_size, void *record);
// Takes the record of pad n over from its message on the synchronisation
// queue into a new pad n, the handle's open pad; the record is left in the
// buffer with Migrated 1. 0, 0x20809901 when there is nothing to take over,
// or a recorded code.
uint32_t MigrateSyncQMsg(cccWORK *work, rrxSYNC_HANDLE *handle, uint32_t n, uint16_t *max_size, void *record);

}  // namespace zvo::channel
