// What the session sources share: trace identifiers, result codes, and the
// small helpers for blank-padded names, the status entry and segments.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "lib/common/byte_order.h"
#include "lib/common/trace_ids.h"
#include "zvo/mca.h"

namespace zvo::mca {

inline constexpr uint16_t kComponent = 20;

// Trace identifiers 0xF0005000 | n of the functions numbered in
// lib/common/trace_ids.h.
constexpr uint32_t trace_id(uint32_t fn) { return xtrFUNCTION_ID(kComponent, fn); }

// Codes the session records.
inline constexpr uint32_t kRcQmConnect = 0x20009508u;
inline constexpr uint32_t kRcOpen = 0x20009509u;
inline constexpr uint32_t kRcInquire = 0x20009530u;
inline constexpr uint32_t kRcSet = 0x20009532u;
inline constexpr uint32_t kRcWrongType = 0x20009502u;
inline constexpr uint32_t kRcNegotiation = 0x20009503u;
inline constexpr uint32_t kRcProtocol = 0x20009504u;
inline constexpr uint32_t kRcTransportProtocol = 0x20009494u;
inline constexpr uint32_t kRcSeqWrap = 0x20009505u;
inline constexpr uint32_t kRcExitReserve = 0x20009186u;
inline constexpr uint32_t kRcClientFap = 0x20009551u;
inline constexpr uint32_t kRcNotFound = 0x20009519u;
inline constexpr uint32_t kRcQmEnding = 0x10009542u;
inline constexpr uint32_t kRcStopped = 0x10009528u;
inline constexpr uint32_t kRcDiscInterval = 0x00009545u;
inline constexpr uint32_t kRcNoSlot = 0x20009513u;
inline constexpr uint32_t kRcNoName = 0x20009228u;
inline constexpr uint32_t kRcResponderFailed = 0x20009229u;
inline constexpr uint32_t kRcBadTransport = 0x20009214u;
inline constexpr uint32_t kRcChadLoad = 0x20009402u;
inline constexpr uint32_t kRcNoRecord = 0x20809901u;
inline constexpr uint32_t kRcRecordLonger = 0x10809902u;
inline constexpr uint32_t kRcBadBlock = 0x20809700u;

inline bool failed(uint32_t rc) { return (rc & 0x60000000u) != 0; }

inline RSES *session(cccWORK *w) { return w != nullptr ? w->pSess : nullptr; }

// The 20 bytes of a channel name as text for an insert (trailing blanks
// are dropped by the insert rules).
inline std::string_view name20(const char *p) {
  if (p == nullptr) return {};
  size_t n = 0;
  while (n < 20 && p[n] != '\0') ++n;
  return {p, n};
}

// The channel name of the session's status entry, empty when none.
inline std::string_view status_name(cccWORK *w) {
  RSES *s = session(w);
  if (s == nullptr || s->pStatus == nullptr) return {};
  return name20(s->pStatus->ChannelName);
}

// Records code in the work's error block with integer inserts and up to
// three texts (views; blanks trimmed by the insert rules).
inline uint32_t record(cccWORK *w, uint32_t code, int32_t rc1 = 0, int32_t rc2 = 0, std::string_view t1 = {},
                       std::string_view t2 = {}, std::string_view t3 = {}) {
  rrxError(&w->ErrorBlock, code, rc1, rc2, static_cast<int32_t>(t1.size()), t1.data(),
           static_cast<int32_t>(t2.size()), t2.data(), static_cast<int32_t>(t3.size()), t3.data());
  return code;
}

inline void pad_copy(char *dst, size_t n, std::string_view src) {
  std::memset(dst, ' ', n);
  std::memcpy(dst, src.data(), src.size() < n ? src.size() : n);
}

inline bool blank_or_nul(const char *p) { return p[0] == ' ' || p[0] == '\0'; }

// Counting a send or a receive on the status entry: the begin and end
// counters let readers copy the entry without the mutex.
void count_send(RSES *s, uint32_t length);
void count_receive(RSES *s, uint32_t length);

// Sets State and SavedState, then applies the cluster-cache rule.
void set_state(cccWORK *w, uint8_t state);
uint8_t state_of(const RSES *s);

// Fills the 28-byte header of a segment this side sends.
void build_tsh(void *seg, uint32_t length, uint8_t type, uint8_t flags, const uint8_t *luwid, uint16_t ccsid);

// Segment fields read in the segment's own byte order.
inline bool seg_big_endian(const void *seg) {
  return static_cast<const unsigned char *>(seg)[offsetof(TSH, ByteOrder)] == rriBO_BIG;
}
inline uint8_t seg_type(const void *seg) { return static_cast<const unsigned char *>(seg)[offsetof(TSH, SegType)]; }
inline uint8_t seg_flags(const void *seg) {
  return static_cast<const unsigned char *>(seg)[offsetof(TSH, ControlFlags1)];
}

}  // namespace zvo::mca
