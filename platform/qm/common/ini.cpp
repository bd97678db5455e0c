#include "platform/qm/common/ini.h"

#include "zvo/cs.h"

namespace zvo::qm {

namespace {

// The file is read by the common services' reader, the one every stanza
// reader of the channel code uses: one format, one set of rules.
uint32_t collect(void *context, void * /*hStanza*/, const xcsINI_STANZA *stanza) {
  auto *out = static_cast<std::vector<Stanza> *>(context);
  Stanza s{stanza->pName, {}};
  for (const xcsINI_KEY *k = stanza->pFirstKey; k != nullptr; k = k->pNext)
    if (k->Kind == xcsINI_KIND_KEYVALUE) s.keys.emplace_back(k->pKey, k->pValue);
  out->push_back(std::move(s));
  return xcsINI_NEXT_STANZA;
}

}  // namespace

std::optional<std::string> Stanza::get(const std::string &key) const {
  for (const auto &[k, v] : keys)
    if (xcsCompareKeyStrings(k.c_str(), key.c_str()) == 0) return v;
  return std::nullopt;
}

std::vector<Stanza> read_stanzas(const std::string &path) {
  std::vector<Stanza> out;
  try {
    uint32_t rc = xcsBrowseIniCallback(path.c_str(), nullptr, collect, &out);
    if (rc != xcsRC_OK && rc != xcsRC_STANZA_NOT_FOUND) out.clear();
  } catch (...) {
    out.clear();
  }
  return out;
}

std::optional<std::string> ini_value(const std::string &path, const std::string &stanza,
                                     const std::string &key) {
  for (const auto &s : read_stanzas(path))
    if (xcsCompareKeyStrings(s.name.c_str(), stanza.c_str()) == 0) return s.get(key);
  return std::nullopt;
}

}  // namespace zvo::qm
