// The stanza files kvz.ini and qm.ini as the queue-manager stand-in sees
// them, read by the common services' ini reader (xcsBrowseIniCallback):
// names of stanzas and keys compare as that reader's keys do.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zvo::qm {

struct Stanza {
  std::string name;
  std::vector<std::pair<std::string, std::string>> keys;
  std::optional<std::string> get(const std::string &key) const;
};

// The stanzas of a file; empty when it cannot be read or is damaged.
std::vector<Stanza> read_stanzas(const std::string &path);
// The value of key in the first stanza of that name.
std::optional<std::string> ini_value(const std::string &path, const std::string &stanza,
                                     const std::string &key);

}  // namespace zvo::qm
