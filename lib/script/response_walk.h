// Walking the parameters of a structured response with every length and
// count checked against the buffer that holds it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zvo/command.h"

namespace zvo::script {

struct ParmView {
  int32_t type = 0;
  int32_t id = 0;
  int32_t value = 0;          // integer
  const char *text = nullptr; // string, or the first list item
  size_t textLength = 0;      // string length
  int32_t count = 0;          // list items
  int32_t width = 0;          // list item width
};

inline int32_t readWord(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Calls fn for each of the header's ParmCount parameters that lies whole
// inside capacity bytes; stops at the first that does not.
template <typename Fn>
void walkResponse(const uint8_t *response, size_t capacity, Fn fn) {
  if (capacity < sizeof(pcmCMD_HEADER)) return;
  pcmCMD_HEADER h;
  std::memcpy(&h, response, sizeof h);
  if (h.Length < pcmCMD_HEADER_LENGTH) return;
  size_t at = static_cast<size_t>(h.Length);
  for (int32_t i = 0; i < h.ParmCount; ++i) {
    if (at + 12 > capacity) return;
    const uint8_t *p = response + at;
    ParmView v;
    v.type = readWord(p);
    int32_t length = readWord(p + 4);
    v.id = readWord(p + 8);
    if (length < 12 || static_cast<size_t>(length) > capacity - at) return;
    if (v.type == KVCFT_INTEGER) {
      if (length < 16) return;
      v.value = readWord(p + 12);
    } else if (v.type == KVCFT_STRING) {
      if (length < 20) return;
      int32_t n = readWord(p + 16);
      if (n < 0 || n > length - 20) return;
      v.text = reinterpret_cast<const char *>(p + 20);
      v.textLength = static_cast<size_t>(n);
    } else if (v.type == KVCFT_STRING_LIST) {
      if (length < 24) return;
      v.count = readWord(p + 16);
      v.width = readWord(p + 20);
      if (v.count < 0 || v.width < 0 ||
          static_cast<int64_t>(v.count) * v.width > static_cast<int64_t>(length) - 24)
        return;
      v.text = reinterpret_cast<const char *>(p + 24);
    }
    fn(v);
    at += static_cast<size_t>(length);
  }
}

}  // namespace zvo::script
