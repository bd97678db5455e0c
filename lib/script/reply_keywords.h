// The keyword and the value words of every parameter identifier a reply
// may carry, as the reply text shows them.
#pragma once

#include <cstdint>
#include <string>

namespace zvo::script {

enum class IntForm { Number, Words, Flags };

// The item text of an integer parameter (without the line prefix); false
// when the value gives no item (a flag word the value has none for).
bool integerItem(int32_t id, int32_t value, std::string &item);
// The keyword of a string or string-list identifier, or null.
const char *stringKeyword(int32_t id);
const char *listKeyword(int32_t id);

}  // namespace zvo::script
