// Reading and writing fixed-order integers in buffers that came from or go
// to a partner, a file or shared memory. Never cast such a buffer to a struct.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zvo {

inline uint16_t load_be16(const void *p) {
  const auto *b = static_cast<const unsigned char *>(p);
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}
inline uint32_t load_be32(const void *p) {
  const auto *b = static_cast<const unsigned char *>(p);
  return (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
}
inline uint16_t load_le16(const void *p) {
  const auto *b = static_cast<const unsigned char *>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
inline uint32_t load_le32(const void *p) {
  const auto *b = static_cast<const unsigned char *>(p);
  return uint32_t{b[0]} | (uint32_t{b[1]} << 8) | (uint32_t{b[2]} << 16) | (uint32_t{b[3]} << 24);
}
inline void store_be16(void *p, uint16_t v) {
  auto *b = static_cast<unsigned char *>(p);
  b[0] = static_cast<unsigned char>(v >> 8);
  b[1] = static_cast<unsigned char>(v);
}
inline void store_be32(void *p, uint32_t v) {
  auto *b = static_cast<unsigned char *>(p);
  b[0] = static_cast<unsigned char>(v >> 24);
  b[1] = static_cast<unsigned char>(v >> 16);
  b[2] = static_cast<unsigned char>(v >> 8);
  b[3] = static_cast<unsigned char>(v);
}
inline void store_le16(void *p, uint16_t v) {
  auto *b = static_cast<unsigned char *>(p);
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
}
inline void store_le32(void *p, uint32_t v) {
  auto *b = static_cast<unsigned char *>(p);
  b[0] = static_cast<unsigned char>(v);
  b[1] = static_cast<unsigned char>(v >> 8);
  b[2] = static_cast<unsigned char>(v >> 16);
  b[3] = static_cast<unsigned char>(v >> 24);
}
// A field in the partner's order: big_endian says which.
inline uint32_t load32(const void *p, bool big_endian) { return big_endian ? load_be32(p) : load_le32(p); }
inline void store32(void *p, uint32_t v, bool big_endian) {
  if (big_endian) store_be32(p, v); else store_le32(p, v);
}
inline uint16_t load16(const void *p, bool big_endian) { return big_endian ? load_be16(p) : load_le16(p); }
inline void store16(void *p, uint16_t v, bool big_endian) {
  if (big_endian) store_be16(p, v); else store_le16(p, v);
}
inline uint32_t swap32(uint32_t v) { return __builtin_bswap32(v); }

// Is [off, off+len) inside a buffer of size total? Safe against overflow.
inline bool in_bounds(size_t total, size_t off, size_t len) {
  return off <= total && len <= total - off;
}

}  // namespace zvo
