// Arbitrary bytes as one command text for the parser: an accepted command
// must give a message that fits the buffer and whose parameters add up to
// its length; a refused one must leave the length alone and name an error
// offset inside the text.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zvo/command.h"
#include "zvo/script.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size < uscCOMMAND_BUFFER_SIZE - 1 ? size : uscCOMMAND_BUFFER_SIZE - 1);
  text = text.c_str();
  std::vector<char> command(text.begin(), text.end());
  command.push_back('\0');
  std::vector<uint8_t> buffer(uscCOMMAND_BUFFER_SIZE, 0);
  int32_t length = -1;
  uscSYNTAX_INFO info{-1, -1, -1, -1};
  uint32_t rc = uscParse(command.data(), buffer.data(), &length, &info);
  if (rc != 0) {
    if (length != -1) fuzz::fault("a refused parse wrote the length");
    if (info.err_length < 0 || static_cast<size_t>(info.err_length) > text.size()) fuzz::fault("an error offset outside the text");
    if (info.err_cmd_name < 0 || info.err_cmd_name > 14 || info.err_type_name < 0 || info.err_type_name > 15 ||
        info.err_type_channel < 0 || info.err_type_channel > 8)
      fuzz::fault("an error index outside its table");
    return 0;
  }
  if (length < pcmCMD_HEADER_LENGTH || length > uscCOMMAND_BUFFER_SIZE) fuzz::fault("a message length outside the buffer");
  pcmCMD_HEADER h;
  std::memcpy(&h, buffer.data(), sizeof h);
  if (h.Type != pcmTYPE_COMMAND || h.Length != pcmCMD_HEADER_LENGTH) fuzz::fault("a bad header");
  int32_t at = pcmCMD_HEADER_LENGTH;
  for (int32_t i = 0; i < h.ParmCount; ++i) {
    if (at + 12 > length) fuzz::fault("a parameter past the message");
    int32_t plen;
    std::memcpy(&plen, buffer.data() + at + 4, 4);
    if (plen < 16 || plen % 4 != 0) fuzz::fault("a parameter of a bad length");
    at += plen;
  }
  if (at != length) fuzz::fault("the parameters do not add up to the message");
  return 0;
}
