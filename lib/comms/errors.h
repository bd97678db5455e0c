// Error-block helpers inside the library.
#pragma once

#include <cstdint>
#include <string_view>

#include "zvo/comms.h"

namespace zvo::comms {

// Copies one text insert into an error block field by the insert rules:
// length 0 or null text gives an empty insert; a negative length means NUL
// terminated; at most 255 characters (253 with rrxLEN_BRACKETS, which adds
// the brackets); trailing blanks and NULs are dropped.
void char_insert(uint8_t *len_byte, char *field, int32_t length, const char *text);

// True when a new code is recorded over the pending one: nothing pending,
// a pending warning, or a pending information code under a new failure.
bool replaces_pending(uint32_t pending, uint32_t code);

// The texts of a block as views (never longer than 255).
std::string_view comment(const rrxERROR &e, int which);

// Records code with no inserts.
inline void record(rrxERROR *e, uint32_t code) {
  rrxError(e, code, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
}
// Records code with one text insert (a view, trimmed by the insert rules).
void record_text(rrxERROR *e, uint32_t code, std::string_view text1);

}  // namespace zvo::comms
