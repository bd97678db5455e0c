// Fixed-width, blank-padded text fields: names of channels (20), queues and
// queue managers (48), connections (264).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zvo {

inline constexpr size_t kChannelNameLength = 20;
inline constexpr size_t kQueueNameLength = 48;
inline constexpr size_t kQMgrNameLength = 48;
inline constexpr size_t kConnectionNameLength = 264;

// Copies text into a field of width n, blank padded, truncating if longer.
void set_field(char *field, size_t n, std::string_view text);
// The field's text without trailing blanks and NULs (stops at the first NUL).
std::string field_text(const char *field, size_t n);
// Compares two fields where a NUL and a blank are equal at the end.
bool fields_equal(const char *a, size_t na, const char *b, size_t nb);
// Length of the text in a field without trailing blanks and NULs.
size_t field_length(const char *field, size_t n);

template <size_t N> void set_field(char (&field)[N], std::string_view text) { set_field(field, N, text); }
template <size_t N> std::string field_text(const char (&field)[N]) { return field_text(field, N); }

}  // namespace zvo
