// Blank-padded fixed fields of the queue API, and the name rules of the
// queue manager's objects.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace zvo::qm {

// The text of a field: up to its first NUL, without trailing blanks.
inline std::string field(const char *p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != '\0') ++len;
  while (len > 0 && p[len - 1] == ' ') --len;
  return std::string(p, len);
}
template <size_t N> std::string field(const char (&f)[N]) { return field(f, N); }

// Copies text into a field of width n, blank padded, cut to the width.
inline void set_field(char *p, size_t n, std::string_view text) {
  size_t len = std::min(n, text.size());
  std::memcpy(p, text.data(), len);
  std::memset(p + len, ' ', n - len);
}
template <size_t N> void set_field(char (&f)[N], std::string_view text) { set_field(f, N, text); }

// A string padded (or cut) to n characters.
inline std::string padded(std::string_view text, size_t n) {
  std::string s(text.substr(0, std::min(n, text.size())));
  s.resize(n, ' ');
  return s;
}

inline bool all_zero(const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  return std::all_of(b, b + n, [](unsigned char c) { return c == 0; });
}

// Object and queue-manager names: 1 to 48 of A-Z a-z 0-9 . _ / %.
inline bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 48) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '/' || c == '%';
    if (!ok) return false;
  }
  return true;
}

// A queue manager's name also names its directory: one made only of dots
// would name the data root itself or its parent.
inline bool valid_qm_name(std::string_view name) {
  return valid_name(name) && name.find_first_not_of('.') != std::string_view::npos;
}

}  // namespace zvo::qm
