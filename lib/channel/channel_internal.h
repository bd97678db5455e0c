// What the stored-channel-state sources share: trace identifiers, result
// codes, error recording and failure records.
#pragma once

#include <cstdint>
#include <string>

#include "lib/common/trace_ids.h"
#include "zvo/channel.h"
#include "zvo/cs.h"
#include "zvo/trace.h"

namespace zvo::channel {

inline constexpr uint32_t kComponent = 20;

// Trace identifiers 0xF0005000 | number, of the functions numbered in
// lib/common/trace_ids.h (the numbers of their failure records too).
constexpr uint32_t trace_id(uint32_t function) { return xtrFUNCTION_ID(kComponent, function); }

// Result codes
inline constexpr uint32_t kRcBadBlock = 0x20809700u;       // bad handle or block; failure record
inline constexpr uint32_t kRcNoMore = 0x20809901u;         // no (further) definition or entry
inline constexpr uint32_t kRcBufferShort = 0x10809902u;    // the length holds the length needed
inline constexpr uint32_t kRcExists = 0x20809903u;         // new definition whose name exists
inline constexpr uint32_t kRcFileFailure = 0x20009516u;    // DZO9516 keyed-file failure
inline constexpr uint32_t kRcNoFile = 0x20009518u;         // DZO9518 file does not exist
inline constexpr uint32_t kRcNotFound = 0x20009519u;       // DZO9519 no definition of that name
inline constexpr uint32_t kRcNotKeyedFile = 0x20009555u;   // DZO9555 not a keyed record file
inline constexpr uint32_t kRcServerValue = 0x20009566u;    // DZO9566 KVSERVER without its "/"s
inline constexpr uint32_t kRcServerTransport = 0x20009221u;  // DZO9221 transport not TCP or LU62
inline constexpr uint32_t kRcChadLoad = 0x20009402u;       // DZO9402 auto-definition exit not loaded
inline constexpr uint32_t kRcAutoDefined = 0x00009401u;    // DZO9401 channel auto-defined
inline constexpr uint32_t kRcBadValue = 0x20009498u;       // DZO9498 definition value out of range
inline constexpr uint32_t kRcNoSubpool = 0x20009508u;      // DZO9508 connection subpool not obtained
inline constexpr uint32_t kRcStatusTable = 0x20009522u;    // DZO9522 status table not usable
inline constexpr uint32_t kRcCorruptTable = 0x20009543u;   // DZO9543 status table damaged
inline constexpr uint32_t kRcDeadInstance = 0x20009999u;   // DZO9999 an instance ended abnormally
inline constexpr uint32_t kRcEntryReused = 0x10009515u;    // DZO9515 entry reused, found again
inline constexpr uint32_t kRcKeyRefused = 0x20009580u;     // DZO9580 enciphering key not valid
inline constexpr uint32_t kRcNoTemplate = 0x20009581u;     // DZO9581 auto-definition template missing

// The six-word insert block with nothing in it.
inline rrxMSG_INSERTS no_inserts() {
  rrxMSG_INSERTS ins{};
  ins.EyeCatcher[0] = 'X';
  ins.EyeCatcher[1] = 'M';
  ins.EyeCatcher[2] = 'S';
  ins.EyeCatcher[3] = 'A';
  return ins;
}

// Records code in the work's error block (nothing without a work). Texts
// are NUL terminated, or null; fixed-width fields go through field_text.
void record(cccWORK *work, uint32_t code, int32_t rc1 = 0, int32_t rc2 = 0, const char *text1 = nullptr,
            const char *text2 = nullptr, const char *text3 = nullptr);

// A failure record of this component, with one optional memory area.
void failure_record(uint32_t function, uint32_t probe, uint32_t code, const char *title = nullptr,
                    const void *area = nullptr, uint32_t length = 0);

// A handle or block that is not the caller's to give: recorded in the
// work's error block and as a failure record of function; returns the code.
uint32_t bad_block(cccWORK *work, uint32_t function);

// The thread entry of a work (null for none).
inline void *thread_entry(const cccWORK *work) { return work != nullptr ? work->pThreadEntry : nullptr; }

}  // namespace zvo::channel
