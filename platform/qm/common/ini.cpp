#include "platform/qm/common/ini.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

namespace zvo::qm {

namespace {

std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

std::optional<std::string> Stanza::get(const std::string &key) const {
  for (const auto &[k, v] : keys)
    if (k == key) return v;
  return std::nullopt;
}

std::vector<Stanza> read_stanzas(const std::string &path) {
  std::vector<Stanza> out;
  // Read through a close-on-exec descriptor: a program started meanwhile
  // by another thread inherits nothing.
  std::string text;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (text.size() > (1u << 20)) break;  // no stanza file is this big
  }
  ::close(fd);
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::string t = trim(line);
    if (t.empty() || t[0] == '#' || t[0] == ';') continue;
    if (line[0] != ' ' && line[0] != '\t') {
      if (t.back() == ':') out.push_back(Stanza{trim(t.substr(0, t.size() - 1)), {}});
      continue;
    }
    auto eq = t.find('=');
    if (eq == std::string::npos || out.empty()) continue;
    out.back().keys.emplace_back(trim(t.substr(0, eq)), trim(t.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> ini_value(const std::string &path, const std::string &stanza,
                                     const std::string &key) {
  for (const auto &s : read_stanzas(path))
    if (s.name == stanza) return s.get(key);
  return std::nullopt;
}

}  // namespace zvo::qm
