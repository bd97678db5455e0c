// Arbitrary bytes as an ini file, browsed whole and by stanza name; every
// stanza, key and value a callback sees must be a whole string, and the
// key comparison must order them consistently.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zvo/cs.h"

namespace {

struct Seen {
  std::vector<std::string> names;
  std::vector<std::string> keys;
  uint32_t take_at = 0;  // the callback takes the stanza with this number
  uint32_t calls = 0;
};

int sign(int32_t v) { return v < 0 ? -1 : v > 0 ? 1 : 0; }

uint32_t look(void *context, void *, const xcsINI_STANZA *stanza) {
  auto *seen = static_cast<Seen *>(context);
  if (stanza == nullptr || stanza->pName == nullptr) fuzz::fault("a stanza without a name");
  seen->names.emplace_back(stanza->pName);
  size_t keys = 0;
  uint32_t last_line = stanza->LineNumber;
  for (const xcsINI_KEY *k = stanza->pFirstKey; k != nullptr; k = k->pNext) {
    if (++keys > 1000000) fuzz::fault("a key chain without an end");
    if (k->pKey == nullptr || k->pValue == nullptr) fuzz::fault("a key or value missing");
    if (k->Kind != xcsINI_KIND_KEYVALUE && k->Kind != xcsINI_KIND_TEXT) fuzz::fault("a key of no known kind");
    if (k->LineNumber <= last_line) fuzz::fault("keys out of line order");
    last_line = k->LineNumber;
    if (seen->keys.size() < 64) seen->keys.emplace_back(k->pKey);
    (void)std::strlen(k->pValue);
  }
  return ++seen->calls == seen->take_at ? xcsINI_STANZA_TAKEN : xcsINI_NEXT_STANZA;
}

void check_compare(const std::vector<std::string> &texts) {
  for (const std::string &a : texts) {
    if (xcsCompareKeyStrings(a.c_str(), a.c_str()) != 0) fuzz::fault("a key differs from itself");
    std::string padded = a + "   ";
    if (xcsCompareKeyStrings(a.c_str(), padded.c_str()) != 0) fuzz::fault("trailing blanks make a key differ");
    for (const std::string &b : texts) {
      if (sign(xcsCompareKeyStrings(a.c_str(), b.c_str())) != -sign(xcsCompareKeyStrings(b.c_str(), a.c_str())))
        fuzz::fault("key comparison is not symmetric");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = fuzz::data_root() + "/fuzz.ini";
  fuzz::write_file(path, data, size);

  Seen all;
  uint32_t rc = xcsBrowseIniCallback(path.c_str(), nullptr, look, &all);
  if (rc != xcsRC_STANZA_NOT_FOUND && rc != xcsRC_INI_DAMAGED) fuzz::fault("unexpected result of a whole browse");
  if (rc == xcsRC_INI_DAMAGED && all.calls != 0) fuzz::fault("a damaged file was browsed");
  check_compare(all.keys);
  check_compare(all.names);

  // Each name again, looked up as it is and lowered: the browse finds a
  // stanza of that name and the callback takes it.
  for (size_t i = 0; i < all.names.size() && i < 8; ++i) {
    std::string name = all.names[i];
    for (char &c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    Seen one;
    one.take_at = 1;
    if (xcsBrowseIniCallback(path.c_str(), name.c_str(), look, &one) != xcsRC_OK || one.calls != 1)
      fuzz::fault("a stanza seen in the whole browse is not found by its name");
    if (xcsCompareKeyStrings(one.names[0].c_str(), name.c_str()) != 0) fuzz::fault("a browse by name gave another stanza");
  }
  return 0;
}
