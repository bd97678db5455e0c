// Arbitrary bytes as one command text for the scanner: every token must be
// one the grammar knows, the characters counted must never pass the text's
// end, and the scan must end.
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/script/parser_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace zvo::script;
  std::string text(reinterpret_cast<const char *>(data), size < uscCOMMAND_BUFFER_SIZE - 1 ? size : uscCOMMAND_BUFFER_SIZE - 1);
  text = text.c_str();  // the command ends at its first NUL
  yylex_initialise(text.c_str());
  size_t tokens = 0;
  for (;;) {
    int32_t t = yylex();
    if (t == 0) break;
    if (t < 257 || t > 534) fuzz::fault("a token outside the grammar's set");
    if (++tokens > text.size()) fuzz::fault("more tokens than characters");
    if (err_length < 0 || static_cast<size_t>(err_length) > text.size()) fuzz::fault("counted past the text");
    if (t == tk::Number && yylval < 0) fuzz::fault("a negative number");
  }
  if (static_cast<size_t>(err_length) != text.size()) fuzz::fault("the whole text was not counted");
  int state = current_scan_state();
  if (state < KeywordState || state > DisplayState) fuzz::fault("a scanning state of no rule");
  return 0;
}
