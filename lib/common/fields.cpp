/*
 * Text goes into fixed-width fields blank padded and is read back trimmed; field_length alone
 * decides where a field's text ends.
 */
#include "lib/common/fields.h"

#include <algorithm>
#include <cstring>

namespace zvo {

void set_field(char *field, size_t n, std::string_view text) {
  size_t len = std::min(n, text.size());
  std::memcpy(field, text.data(), len);
  std::memset(field + len, ' ', n - len);
}

size_t field_length(const char *field, size_t n) {
  const void *nul = std::memchr(field, '\0', n);
  size_t len = nul ? static_cast<size_t>(static_cast<const char *>(nul) - field) : n;
  while (len > 0 && field[len - 1] == ' ') --len;
  return len;
}

std::string field_text(const char *field, size_t n) { return std::string(field, field_length(field, n)); }

bool fields_equal(const char *a, size_t na, const char *b, size_t nb) {
  size_t la = field_length(a, na), lb = field_length(b, nb);
  // Comparing the lengths first keeps memcmp from reading past the shorter text.
  return la == lb && std::memcmp(a, b, la) == 0;
}

}  // namespace zvo
