// Arbitrary bytes as the message catalogue, and arbitrary inserts, options
// and buffer sizes for its messages: every text given back ends inside its
// buffer, with the result that says whether it was cut.
#include <stdlib.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zvo/cs.h"

namespace {

// The catalogue is read again only when its file changes; two install
// roots taken in turn make every input a catalogue of its own, whatever
// the file times' granularity.
const std::string &install_root(bool second) {
  static const std::string a = fuzz::data_root() + "/install-a";
  static const std::string b = fuzz::data_root() + "/install-b";
  return second ? b : a;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Message numbers at the starts of the catalogue's lines, and one more.
std::vector<uint32_t> codes_of(std::string_view text, uint32_t extra) {
  std::vector<uint32_t> codes{extra};
  for (size_t at = 0; at < text.size() && codes.size() < 16;) {
    if (text.compare(at, 3, "DZO") == 0 && at + 7 <= text.size()) {
      uint32_t n = 0;
      bool ok = true;
      for (size_t i = at + 3; i < at + 7 && ok; ++i) {
        int v = hex(text[i]);
        ok = v >= 0;
        n = n * 16 + static_cast<uint32_t>(v < 0 ? 0 : v);
      }
      if (ok) codes.push_back(0x20000000u | n);
    }
    size_t nl = text.find('\n', at);
    if (nl == std::string_view::npos) break;
    at = nl + 1;
  }
  return codes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static bool second = false;
  second = !second;
  const std::string &root = install_root(second);
  setenv("KVZ_INSTALL", root.c_str(), 1);

  fuzz::Input in(data, size);
  rrxMSG_INSERTS ins{};
  std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
  ins.Int1 = in.number<uint32_t>();
  ins.Int2 = in.number<uint32_t>();
  const uint8_t nulls = in.number<uint8_t>();
  const uint32_t extra = in.number<uint32_t>();
  const uint16_t small = in.number<uint16_t>();
  const uint32_t chosen = in.number<uint8_t>() & 0x1Fu;
  std::string t1 = in.text(), t2 = in.text(), t3 = in.text();
  ins.pText1 = (nulls & 1) ? nullptr : t1.c_str();
  ins.pText2 = (nulls & 2) ? nullptr : t2.c_str();
  ins.pText3 = (nulls & 4) ? nullptr : t3.c_str();
  const std::string_view text = in.rest();
  fuzz::write_file(root + "/msg/dzo.cat", reinterpret_cast<const uint8_t *>(text.data()), text.size());

  std::vector<char> buffer(16385);
  for (uint32_t code : codes_of(text, extra)) {
    for (uint32_t options : {0u, xcsGM_INSERTS | xcsGM_EXPLANATION, chosen}) {
      for (uint32_t length : {1u, static_cast<uint32_t>(small % 300) + 1, static_cast<uint32_t>(buffer.size() - 1)}) {
        std::memset(buffer.data(), 0x5A, length + 1);
        uint32_t rc = xcsGetMessage(code, options, ins, buffer.data(), length);
        const void *end = std::memchr(buffer.data(), '\0', length);
        if (end == nullptr) fuzz::fault("a message text without its end in the buffer");
        if (buffer[length] != 0x5A) fuzz::fault("a message written past its buffer");
        if (rc == xcsRC_MESSAGE_TRUNCATED && buffer[length - 1] != '\0')
          fuzz::fault("a cut message does not fill its buffer");
        if (rc != xcsRC_OK && rc != xcsRC_MESSAGE_TRUNCATED && rc != xcsRC_NO_SUCH_MESSAGE)
          fuzz::fault("an unknown result");
      }
    }
  }
  return 0;
}
