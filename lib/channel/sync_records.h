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

}  // namespace zvo::channel
