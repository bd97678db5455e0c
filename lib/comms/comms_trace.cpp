// The comms trace ring of a work structure and the FAP trace lines.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/common/trace_guard.h"
#include "lib/comms/conv.h"
#include "lib/comms/errors.h"
#include "lib/comms/work.h"

namespace zvo::comms {

namespace {

// Three 32-bit words open an entry: its whole size with header and padding, its data length, and
// its type. The size leads to the next entry.
constexpr uint32_t kEntryHeader = 12;

uint8_t *area_of(cciCOMMS_TRACE *ring) { return reinterpret_cast<uint8_t *>(ring + 1); }
const uint8_t *area_of(const cciCOMMS_TRACE *ring) { return reinterpret_cast<const uint8_t *>(ring + 1); }

// Entry headers may sit at any byte offset once a cut moved one.
uint32_t rd(const uint8_t *a, int64_t off) {
  uint32_t v;
  std::memcpy(&v, a + off, 4);
  return v;
}
void wr(uint8_t *a, int64_t off, uint32_t v) { std::memcpy(a + off, &v, 4); }

// Segment offsets the blanking reads.
constexpr size_t kTshLength = 28;
constexpr size_t kSegTypeOffset = 9;
constexpr uint8_t kSegSecurity = 6;
constexpr uint8_t kSegUserId = 8;
constexpr size_t kUidPasswordOffset = kTshLength + 16;
constexpr size_t kUidPasswordLength = 12;
constexpr size_t kSecurityDataOffset = kTshLength + 4;

// Also reports the character set of the tag, which decides the blank used for filling, 0x40 or
// 0x20. Fewer than 28 bytes don't count as a segment, so after a match the header fields can be
// read without a length check.
bool is_tsh(const uint8_t *p, size_t n, bool *ebcdic) {
  if (n < kTshLength) return false;
  if (std::memcmp(p, "TSH ", 4) == 0) {
    *ebcdic = false;
    return true;
  }
  static constexpr uint8_t kEbcdicTsh[4] = {0xE3, 0xE2, 0xC8, 0x40};
  if (std::memcmp(p, kEbcdicTsh, 4) == 0) {
    *ebcdic = true;
    return true;
  }
  return false;
}

}  // namespace

// Secrets never reach the ring: a USERID segment's password and the data
// of a security flow are blanked in a copy first.
bool blank_secrets(const uint8_t *data, size_t n, std::vector<uint8_t> *copy) {
  bool ebcdic = false;
  if (!is_tsh(data, n, &ebcdic)) return false;
  const uint8_t type = data[kSegTypeOffset];
  size_t from = 0, to = 0;
  if (type == kSegUserId) {
    from = kUidPasswordOffset;
    // The password takes bytes 44 to 55, cut to what arrived: with 50 bytes, 44 to 49 are blanked,
    // while a 40-byte segment ends before it and the function returns false.
    to = std::min(n, kUidPasswordOffset + kUidPasswordLength);
  } else if (type == kSegSecurity) {
    from = kSecurityDataOffset;
    to = n;
  } else {
    return false;
  }
  if (from >= to) return false;
  copy->assign(data, data + n);
  std::memset(copy->data() + from, ebcdic ? 0x40 : 0x20, to - from);
  return true;
}

// Appends one entry. Until the ring first fills, Used is the write position and Oldest stays 0;
// afterwards Used stays at the capacity and writing starts at Oldest. The new entry is placed
// first, then the entries it overlaps are shortened or dropped, and last its header and data are
// written. Entries adjoin, so a walk by size from Oldest covers the ring.
void ring_record(const cccWORK *work, cciCOMMS_TRACE *ring, uint32_t type, const uint8_t *data,
                 uint32_t length) {
  uint8_t *a = area_of(ring);
  const int64_t n = ring->Capacity;
  const int64_t l = length;
  if (l + kEntryHeader >= n - kEntryHeader) {
    // Larger than the ring can keep beside anything else: the ring becomes
    // this entry's tail.
    const int64_t kept = std::min(l, n - kEntryHeader);
    wr(a, 0, static_cast<uint32_t>(n));
    wr(a, 4, static_cast<uint32_t>(kept));
    wr(a, 8, type);
    // With a capacity of 100 and 200 bytes of data, kept is 88 and the copy starts at byte 112.
    std::memcpy(a + kEntryHeader, data + (l - kept), static_cast<size_t>(kept));
    ring->Oldest = 0;
    ring->Used = static_cast<uint32_t>(n);
    return;
  }
  // Header plus data, rounded up to a multiple of 4: 5 bytes of data give (5 + 15) & ~3 = 20.
  int64_t s = (l + 15) & ~int64_t{3};
  const int64_t f = ring->Used < n ? ring->Used : ring->Oldest;
  int64_t e = f + s;
  bool split = false;
  if (e > n) {
    split = true;
    e -= n;
  }
  // With capacity 100, position 60 and 20 bytes of data, s is 32 and e is 92, past 88, so s grows
  // to 40 and e to 100.
  if (e > n - kEntryHeader) {
    // No entry ends within the last 12 bytes: no header could follow it.
    s += n - e;
    e = n;
  }
  // Bytes of old entries that the new one covers; zero or less while it fits in free space. With
  // Used 80, capacity 100 and s 32, v is 12: the entry wraps and covers the first 12 bytes.
  int64_t v = static_cast<int64_t>(ring->Used) - n + s;
  // A split entry keeps what fits behind its header; only its padding may
  // be what crosses the end.
  const int64_t s1 = split ? std::min(l, n - f - kEntryHeader) : l;
  const int64_t s2 = l - s1;
  trace_and_debug(work, kDebugRing, "f(%d) r(%d) ne(%d) o(%d)%s s1(%d) s2(%d)\n", static_cast<int>(f),
                  static_cast<int>(s), static_cast<int>(e), static_cast<int>(v), split ? " Split" : "",
                  static_cast<int>(s1), static_cast<int>(s2));
  if (v >= 1) {
    // Reclaim the oldest entries the new one overlaps. The walk is bounded
    // by the ring: a damaged chain cannot make it loop.
    int64_t skipped = 0;
    int64_t off = ring->Oldest;
    for (int64_t walked = 0; walked < n; ++walked) {
      if (off > n - kEntryHeader) break;
      const int64_t es = rd(a, off);
      if (es == 0 || skipped + es >= v) break;
      skipped += es;
      off += es;
      if (off >= n) off -= n;
    }
    if (off > n - kEntryHeader || rd(a, off) == 0) {
      // Only a damaged chain gets here: start the ring afresh.
      ring->Oldest = 0;
      ring->Used = 0;
      // With Used at 0 the second pass overlaps nothing, so it doesn't get back here and the
      // recursion is one deep.
      ring_record(work, ring, type, data, length);
      return;
    }
    int64_t vr = v - skipped;
    int64_t p = off + vr;
    if (p > n) p -= n;
    if (p > n - kEntryHeader) {
      vr += n - p;
      p = n;
    }
    const int64_t es = rd(a, off);
    const int64_t ed = rd(a, off + 4);
    const uint32_t et = rd(a, off + 8);
    trace_and_debug(work, kDebugRing, "Overlap @ %d : b(%d) c(%d) o(%d)\n", static_cast<int>(off),
                    static_cast<int>(skipped), static_cast<int>(p), static_cast<int>(vr));
    // A remainder needs a 12-byte header and at least one byte of data. An entry of size 32 with
    // 20 bytes, covered by 12, leaves 20 and 8 and is kept; covered by 20, it leaves 12 and 0 and
    // goes.
    if (es - vr < 13 || ed - vr < 1) {
      // Too little would be left of it to keep: the new entry takes it all.
      s += es - vr;
      int64_t oldest = off + es;
      if (oldest >= n) oldest -= n;
      ring->Oldest = static_cast<uint32_t>(oldest);
      trace_and_debug(work, kDebugRing, "Absorbed @ %d : o(%d) s(%d) b(%d)\n", static_cast<int>(oldest),
                      static_cast<int>(vr), static_cast<int>(es), static_cast<int>(ed));
    } else {
      const int64_t at = p == n ? 0 : p;
      // The entry loses its front: the header moves vr bytes on and the last ed - vr bytes of data
      // stay where they are.
      wr(a, at, static_cast<uint32_t>(es - vr));
      wr(a, at + 4, static_cast<uint32_t>(ed - vr));
      wr(a, at + 8, et);
      ring->Oldest = static_cast<uint32_t>(at);
      trace_and_debug(work, kDebugRing, "Reduced @ %d : o(%d) s(%d) b(%d) s(%d) b(%d)\n", static_cast<int>(p),
                      static_cast<int>(vr), static_cast<int>(es), static_cast<int>(ed),
                      static_cast<int>(es - vr), static_cast<int>(ed - vr));
    }
  }
  // Written after the walk, because in a full ring f is the offset of the oldest header, which the
  // walk has to read. Absorbing may also have raised the size.
  wr(a, f, static_cast<uint32_t>(s));
  wr(a, f + 4, length);
  wr(a, f + 8, type);
  trace_and_debug(work, kDebugRing, "Copying @ %d : s(%d) b(%d) s1(%d) s2(%d)\n", static_cast<int>(f),
                  static_cast<int>(s), static_cast<int>(l), static_cast<int>(s1), static_cast<int>(s2));
  std::memcpy(a + f + kEntryHeader, data, static_cast<size_t>(s1));
  // From position 80 of 100, 20 bytes split into 8 behind the header and 12 at the start of the
  // area, with no second header.
  if (s2 > 0) std::memcpy(a, data + s1, static_cast<size_t>(s2));
  if (ring->Used < n) ring->Used = static_cast<uint32_t>(std::min<int64_t>(n, ring->Used + s));
}

// Walks the chain from Oldest and lists size, data length and offset of the entries. The ring is
// sound when the sizes add up to exactly the filled length, so an empty ring is sound too. The
// walk ends at the first bad offset, zero length or overrun.
std::string ring_check(const cciCOMMS_TRACE *ring, bool *sound) {
  const uint8_t *a = area_of(ring);
  const int64_t n = ring->Capacity;
  const int64_t end = ring->Used < n ? ring->Used : n;
  std::string out;
  char line[96];
  std::snprintf(line, sizeof line, "[%d,%d]", static_cast<int>(ring->Oldest), static_cast<int>(ring->Used));
  out += line;
  *sound = true;
  int64_t off = ring->Oldest;
  int64_t walked = 0;
  while (walked < end) {
    if (off < 0 || off > n - kEntryHeader) {
      *sound = false;
      std::snprintf(line, sizeof line, "Bad offset %d\n", static_cast<int>(off));
      out += line;
      break;
    }
    const int64_t es = rd(a, off);
    const int64_t ed = rd(a, off + 4);
    if (es == 0 || ed == 0) {
      *sound = false;
      out += "Zero length entry!\n";
      break;
    }
    std::snprintf(line, sizeof line, "%d(%d)@%d,", static_cast<int>(es), static_cast<int>(ed),
                  static_cast<int>(off));
    out += line;
    walked += es;
    off += es;
    if (off >= n) {
      off -= n;
      out += "Split,";
    }
    if (walked > end) {
      *sound = false;
      std::snprintf(line, sizeof line, "Too Much %d\n", static_cast<int>(walked));
      out += line;
      break;
    }
  }
  std::snprintf(line, sizeof line, "= %d\n", static_cast<int>(walked));
  out += line;
  return out;
}

}  // namespace zvo::comms

using namespace zvo;
using namespace zvo::comms;

extern "C" ZVO_API uint32_t cciCommsTrace(cccWORK *pWork, ccxCONV *pConv, uint32_t Type, const void *pData,
                                          int32_t Length) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::cciCommsTrace), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr || pConv == nullptr) return tg.exit(0);
    int32_t t = pConv->CommsTraceSize;
    cciCOMMS_TRACE *ring = pWork->pCommsTrace;
    // The ring belongs to the work structure but its size to the conversation, so a changed size
    // throws the old ring away with its entries, and a size below 1 turns recording off.
    if (ring != nullptr && (static_cast<int64_t>(ring->Capacity) != t || t < 1)) {
      void *block = ring;
      cccFreeMemOwner(pWork, pWork, kComponentChannels, &block);
      pWork->pCommsTrace = nullptr;
      ring = nullptr;
    }
    if (t < 1) {
      pConv->CommsTraceSize = 0;
      return tg.exit(0);
    }
    // Nothing to keep: a transport that reports no data records nothing.
    if (Length <= 0 || pData == nullptr) return tg.exit(0);
    if (ring == nullptr) {
      if (t < 100) {
        t = 100;
        // The raised size is stored back: otherwise a setting of 50 would differ from the capacity
        // of 100 on the next call and the ring would be rebuilt each time.
        pConv->CommsTraceSize = t;
      }
      void *block = nullptr;
      const uint32_t rc = cccGetMem(pWork, kComponentChannels, kFnRingAlloc, static_cast<uint32_t>(t) + 16, 0, &block);
      if (rc != 0) {
        record(&pWork->ErrorBlock, rc);
        return tg.exit(rc);
      }
      ring = static_cast<cciCOMMS_TRACE *>(block);
      std::memcpy(ring->EyeCatcher, cciCOMMS_TRACE_EYECATCHER, 4);
      ring->Capacity = static_cast<uint32_t>(t);
      ring->Oldest = 0;
      ring->Used = 0;
      pWork->pCommsTrace = ring;
    }
    const auto *data = static_cast<const uint8_t *>(pData);
    // Declared out here because data may point into it until ring_record has copied the bytes.
    std::vector<uint8_t> safe;
    if (blank_secrets(data, static_cast<size_t>(Length), &safe)) data = safe.data();
    ring_record(pWork, ring, Type, data, static_cast<uint32_t>(Length));
    if (debug_on(pWork, kDebugRingCheck)) {
      bool sound = false;
      std::fputs(ring_check(ring, &sound).c_str(), stdout);
    }
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

namespace {

// Indexed by segment type minus 1, so the order is fixed: SECURITY is type 6 and USERID type 8,
// matching kSegSecurity and kSegUserId. The names are padded to one width so the trace columns
// line up.
constexpr const char *kSegmentNames[] = {
    "INITIAL    ", "RESYNC     ", "RESET      ", "MESSAGE    ", "STATUS     ",
    "SECURITY   ", "PING       ", "USERID     ", "HEARTBEAT  "};
constexpr const char *kRequestApi[] = {
    ">KVCONN    ", ">KVDISC    ", ">KVOPEN    ", ">KVCLOSE   ", ">KVGET     ", ">KVPUT     ",
    ">KVPUT1    ", ">KVSET     ", ">KVINQ     ", ">KVCMIT    ", ">KVBACK    "};
constexpr const char *kReplyApi[] = {
    "<KVCONN    ", "<KVDISC    ", "<KVOPEN    ", "<KVCLOSE   ", "<KVGET     ", "<KVPUT     ",
    "<KVPUT1    ", "<KVSET     ", "<KVINQ     ", "<KVCMIT    ", "<KVBACK    "};
constexpr const char *kXaNames[] = {
    ">XAStart   ", ">XAEnd     ", ">XAOpen    ", ">XAClose   ", ">XAPrepare ",
    ">XACommit  ", ">XARollback", ">XAForget  ", ">XARecover ", ">XAComplete"};
constexpr const char *kUnknownSegment = "????       ";

}  // namespace

extern "C" ZVO_API const char *Segment(uint8_t SegType) {
  if (SegType >= 1 && SegType <= 9) return kSegmentNames[SegType - 1];
  // Request and reply lists run in the same order, 16 apart: 134 gives >KVPUT and 150 gives
  // <KVPUT. Types between the ranges, such as 140, end at the question marks.
  if (SegType >= 129 && SegType <= 139) return kRequestApi[SegType - 129];
  if (SegType >= 145 && SegType <= 155) return kReplyApi[SegType - 145];
  if (SegType >= 161 && SegType <= 170) return kXaNames[SegType - 161];
  if (SegType >= 177 && SegType <= 186) return kXaNames[SegType - 177];
  return kUnknownSegment;
}

namespace zvo::comms {

std::string fap_line(const cccWORK *work, uint32_t sent, const void *segment, uint32_t length) {
  // Fields past what the caller holds read as zeros.
  uint8_t head[kTshLength] = {};
  if (segment != nullptr) std::memcpy(head, segment, std::min<size_t>(length, kTshLength));
  const uint8_t flags = head[10];
  char luwid[17];
  // Size 3 holds two digits and a NUL that the next round overwrites, so 8 bytes fill the 17
  // characters with 16 digits and one NUL.
  for (int i = 0; i < 8; ++i) std::snprintf(luwid + 2 * i, 3, "%02X", head[12 + i]);
  const uint32_t wflags = load_flags(work->WorkFlags);
  char line[128];
  std::snprintf(line, sizeof line, "[%d%s] %s %s [%5d] LUWID[%16.16s] %s%s%s%s\n", thread_number(work),
                (wflags & cccWF_SECOND_THREAD) != 0 ? "s" : " ", sent != 0 ? "-->" : "<--", Segment(head[9]),
                static_cast<int>(length), luwid, (flags & 0x01) != 0 ? "c" : "", (flags & 0x02) != 0 ? "e" : "",
                (flags & 0x10) != 0 ? "f" : "", (flags & 0x20) != 0 ? "l" : "");
  return line;
}

}  // namespace zvo::comms

extern "C" ZVO_API void FapTrace(uint16_t Component, uint16_t Function, cccWORK *pWork, uint32_t Sent,
                                 const void *pSegment, uint32_t Length) {
  try {
    if (pWork == nullptr || !debug_on(pWork, kDebugFap)) return;
    const std::string line = fap_line(pWork, Sent, pSegment, Length);
    std::fputs(line.c_str(), stdout);
    std::fflush(stdout);
    trace_text_of(Component, Function, line.c_str());
  }
  // With an empty argument the exception is swallowed and the caller gets no sign that a line was
  // lost.
  ZVO_BOUNDARY_CATCH()
}
