// What the converters of segments, client structures and message headers
// share: the byte-order and text steps, the session's one-pair cache of
// CCSID facts, and the members each of them calls on the next structure.
//
// Everything here works on wire data in place. A structure is read only
// after its length has been checked against what remains of the buffer;
// a field outside that length is never read, swapped or converted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "lib/common/byte_order.h"
#include "zvo/kv.h"
#include "zvo/mca.h"

namespace zvo::mca::conv {

inline constexpr uint32_t kComponent = 20;

// Reasons of headers the queue API header has no name for.
inline constexpr uint32_t kRcXqhError = 2260;
inline constexpr uint32_t kRcDhError = 2135;
inline constexpr uint32_t kRcMdeError = 2248;
inline constexpr uint32_t kRcWihError = 2333;

// Platform answers of the pair check.
inline constexpr uint32_t kCsNotCompatible = 0x10806111u;
inline constexpr uint32_t kCsUnknownCcsid = 0x20006050u;
inline constexpr uint32_t kCsUnsupportedPair = 0x20006053u;
inline constexpr uint32_t kRcBadCcsidPair = 0x20009541u;  // DZO9541

inline bool native(uint32_t encoding) { return (encoding & 0x0Fu) == 2; }
inline bool same_integers(uint32_t a, uint32_t b) { return (a & 0x0Fu) == (b & 0x0Fu); }
// Class 0x20 and 0x40 results stop a conversion; warnings do not.
inline bool failed(uint32_t rc) {
  uint32_t cls = rc >> 24;
  return cls == 0x20 || cls == 0x40;
}

inline void swap4(unsigned char *p) {
  std::swap(p[0], p[3]);
  std::swap(p[1], p[2]);
}
inline void swap2(unsigned char *p) { std::swap(p[0], p[1]); }
// A word stored in an encoding: little-endian when native.
inline uint32_t word(const unsigned char *p, bool is_native) { return is_native ? load_le32(p) : load_be32(p); }
inline void put_word(unsigned char *p, uint32_t v, bool is_native) {
  if (is_native) store_le32(p, v); else store_be32(p, v);
}

// A structure in a buffer with the bytes that remain from its start:
// every step checks that its field lies inside.
struct Area {
  unsigned char *p;
  size_t len;
  bool has(size_t off, size_t n) const { return in_bounds(len, off, n); }
  void swap_word(size_t off) const {
    if (has(off, 4)) swap4(p + off);
  }
  void swap_words(size_t off, size_t count) const {
    for (size_t i = 0; i < count; ++i) swap_word(off + 4 * i);
  }
  void swap_half(size_t off) const {
    if (has(off, 2)) swap2(p + off);
  }
};

// Sets every byte after the first NUL of a fixed-length field to NUL, so
// that what follows a client's terminator is not taken for text.
void clear_after_nul(unsigned char *p, size_t len);

// The CCSID pair check on the session's cache; failures are recorded in
// the work's error block and returned.
uint32_t SAMECCSIDS(RSES *sess, uint32_t from, uint32_t to);
uint32_t CheckCCSIDType(cccWORK *work, uint32_t from, uint32_t to);
uint32_t pair_check(cccWORK *work, uint32_t from, uint32_t to);

// One text conversion in place; a failure (class 0x20 or 0x40) is recorded
// with from and to as integer inserts and returned; 0 or a warning
// otherwise.
uint32_t convert_text(cccWORK *work, uint32_t from, uint32_t to, unsigned char *p, size_t len,
                      uint32_t option = xcsCS_SAME_LENGTH);

// Writes an eye-catcher in ASCII or EBCDIC (as the session's TargetAscii
// says) when it lies inside the area.
void write_eyecatcher(const RSES *sess, const Area &a, size_t off, const char ascii[4], const char ebcdic[4]);

// Sizes of a client's structures from the words that decide them (in
// native order): 0 with the reason set when the structure is not valid.
struct Records {
  int32_t count = 0;
  bool first_present = false;  // object records (KVOD), put-message records (KVPMO)
  uint32_t first_offset = 0;   // from the start of the structure; 0 = follows it
  bool response_present = false;
  uint32_t response_offset = 0;
};
uint32_t size_of_md(const RSES *sess, uint32_t version, int32_t *reason);
uint32_t size_of_gmo(const RSES *sess, uint32_t version, int32_t *reason);
uint32_t size_of_od(const RSES *sess, uint32_t version, int32_t *reason);
uint32_t size_of_pmo(const RSES *sess, uint32_t version, int32_t *reason);
// The record words of a version-2-or-later KVOD or KVPMO: count, the two
// offset words and the two pointer words. 0, or the reason.
int32_t check_records(int32_t count, uint32_t first_offset, uint32_t first_ptr, uint32_t response_offset,
                      uint32_t response_ptr, Records *out);
// The length of a put-message record for the record-field flags.
uint32_t pmr_length(uint32_t flags);

// Client structures (from OuterCCSID/OuterEncoding to the target).
uint32_t ConvertGMO(cccWORK *work, rriCONVERT_CONTEXT *ctx, int32_t *remaining, unsigned char *p,
                    unsigned char **next);
uint32_t ConvertPMO(cccWORK *work, rriCONVERT_CONTEXT *ctx, int32_t *remaining, unsigned char *p,
                    unsigned char **next);
uint32_t ConvertKVOD(cccWORK *work, uint32_t request, rriCONVERT_CONTEXT *ctx, int32_t *remaining,
                     unsigned char *p, unsigned char **next);

// Members of the header chain (from CurCCSID/CurEncoding to the target).
uint32_t ConvertKVXQH(cccWORK *work, uint32_t convert, rriCONVERT_CONTEXT *ctx, int32_t *remaining,
                      unsigned char *p, unsigned char **next);
uint32_t ConvertKVMD(cccWORK *work, uint32_t request, uint32_t convert, rriCONVERT_CONTEXT *ctx,
                     int32_t *remaining, unsigned char *p, unsigned char **next);
uint32_t ConvertKVDH(cccWORK *work, uint32_t convert, rriCONVERT_CONTEXT *ctx, int32_t *remaining,
                     unsigned char *p, unsigned char **next);
uint32_t ConvertKVMDE(cccWORK *work, uint32_t convert, rriCONVERT_CONTEXT *ctx, int32_t *remaining,
                      unsigned char *p, unsigned char **next);
uint32_t ConvertKVWIH(cccWORK *work, uint32_t convert, rriCONVERT_CONTEXT *ctx, int32_t *remaining,
                      unsigned char *p, unsigned char **next);
uint32_t ConvertKVDLH(cccWORK *work, rriCONVERT_CONTEXT *ctx, int32_t *remaining, unsigned char *p,
                      unsigned char **next);
uint32_t ConvertHeader(cccWORK *work, rriCONVERT_CONTEXT *ctx, int32_t *remaining, unsigned char *p,
                       unsigned char **next);

}  // namespace zvo::mca::conv
