// The session's one-pair cache of CCSID facts and the text step every
// converter uses.
#include <cstring>

#include "lib/mca/convert_internal.h"
#include "zvo/cs.h"

namespace zvo::mca::conv {
namespace {

// Remembers the facts of the last CCSID pair in the session and converts text in place. pair_check
// answers from that cache through SAMECCSIDS, in either direction, and runs CheckCCSIDType on a
// miss. TargetAscii, which write_eyecatcher reads, describes the pair last looked up, so the
// look-up has to come first. Failures pass through record_pair_failure, which may show a merged
// code but returns the original one.
uint32_t record_pair_failure(cccWORK *work, uint32_t code, uint32_t from, uint32_t to) {
  uint32_t shown = (code == kCsUnknownCcsid || code == kCsUnsupportedPair) ? kRcBadCcsidPair : code;
  rrxError(&work->ErrorBlock, shown, static_cast<int32_t>(from), static_cast<int32_t>(to), 0, nullptr, 0, nullptr,
           0, nullptr);
  return code;
}

}  // namespace

void clear_after_nul(unsigned char *p, size_t len) {
  auto *nul = static_cast<unsigned char *>(std::memchr(p, 0, len));
  if (nul != nullptr) std::memset(nul, 0, len - static_cast<size_t>(nul - p));
}

// A reversed pair hits too: the source and target slots then swap roles, so [0] stands in for [1]
// and [3] for [4].
uint32_t SAMECCSIDS(RSES *sess, uint32_t from, uint32_t to) {
  if (from == sess->CacheFromCCSID && to == sess->CacheToCCSID) {
    sess->TargetAscii = sess->CCSIDTypes[1];
    sess->CCSIDTypes[2] = sess->CCSIDTypes[4];
    return 1;
  }
  if (from == sess->CacheToCCSID && to == sess->CacheFromCCSID) {
    sess->TargetAscii = sess->CCSIDTypes[0];
    sess->CCSIDTypes[2] = sess->CCSIDTypes[3];
    return 1;
  }
  return 0;
}

uint32_t CheckCCSIDType(cccWORK *work, uint32_t from, uint32_t to) {
  RSES *sess = work->pSess;
  // Stored before the checks, so each failing exit below has to call forget.
  sess->CacheFromCCSID = from;
  sess->CacheToCCSID = to;
  // A pair whose check fails is not kept: the flags of the pair before it
  // would otherwise be taken for this one's on the next look-up.
  auto forget = [sess] { sess->CacheFromCCSID = sess->CacheToCCSID = 0; };
  uint32_t rc = xcsCCSIDCompatible(from, to);
  if (rc == 0) {
    sess->CCSIDCompatible = 1;
  } else if (rc == kCsNotCompatible) {
    sess->CCSIDCompatible = 0;
  } else {
    forget();
    return record_pair_failure(work, rc, from, to);
  }
  uint32_t kind_from[2] = {0, 0}, kind_to[2] = {0, 0};
  if ((rc = xcsQueryCCSIDType(from, kind_from)) != 0 || (rc = xcsQueryCCSIDType(to, kind_to)) != 0) {
    forget();
    return record_pair_failure(work, rc, from, to);
  }
  auto multi = [](uint32_t width) { return width == 2 || width == 3 ? 1u : 0u; };
  // Slots 0 and 1 say whether from and to are other than EBCDIC, slots 4 and 3 whether their width
  // is 2 or 3; slot 2 follows the current source.
  sess->CCSIDTypes[0] = kind_from[0] != xcsCCSID_EBCDIC ? 1u : 0u;
  sess->CCSIDTypes[1] = kind_to[0] != xcsCCSID_EBCDIC ? 1u : 0u;
  sess->CCSIDTypes[4] = multi(kind_from[1]);
  sess->CCSIDTypes[3] = multi(kind_to[1]);
  sess->CCSIDTypes[2] = sess->CCSIDTypes[4];
  sess->TargetAscii = sess->CCSIDTypes[1];
  return 0;
}

uint32_t pair_check(cccWORK *work, uint32_t from, uint32_t to) {
  if (SAMECCSIDS(work->pSess, from, to)) return 0;
  return CheckCCSIDType(work, from, to);
}

uint32_t convert_text(cccWORK *work, uint32_t from, uint32_t to, unsigned char *p, size_t len, uint32_t option) {
  if (len == 0) return 0;
  uint32_t out = static_cast<uint32_t>(len);
  // Source and target are the same buffer and out starts at len, so the result is given only len
  // bytes.
  uint32_t rc = xcsConvertString(from, to, p, static_cast<uint32_t>(len), p, &out, option);
  if (failed(rc)) return record_pair_failure(work, rc, from, to);
  return rc;
}

void write_eyecatcher(const RSES *sess, const Area &a, size_t off, const char ascii[4], const char ebcdic[4]) {
  if (a.has(off, 4)) std::memcpy(a.p + off, sess->TargetAscii ? ascii : ebcdic, 4);
}

}  // namespace zvo::mca::conv
