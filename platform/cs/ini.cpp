// Ini files: stanzas of key=value lines, browsed by callback.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "platform/cs/internal.h"

namespace zvo::cs {
namespace {

// Reads an ini file whole into memory, splits it into stanzas of lines, and hands the matching
// stanzas to a callback in file order. xcsBrowseIniCallback drives this: readFile loads the text
// under a size limit, parse checks it and builds the list, and xcsCompareKeyStrings picks the
// stanzas by name. Parsing ends before the first callback, so a damaged file yields an error and
// no partial browse. xcsGetIniFilename supplies the path of a queue manager's file or of the
// general one.
constexpr size_t kMaxFile = 4u << 20;
constexpr size_t kMaxLine = 4096;

struct Line {
  std::string key, value;
  // xcsINI_KIND_KEYVALUE for a line with "=", xcsINI_KIND_TEXT for one without, where key holds
  // the whole trimmed line and value is empty.
  uint32_t kind;
  uint32_t number;
};
struct Stanza {
  std::string name;
  uint32_t number;
  std::vector<Line> lines;
};

// Strips blanks and tabs only; a carriage return is not removed here, which is why parse drops it
// first.
std::string trim(const std::string &s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

uint32_t readFile(const char *path, std::string &out) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  // A missing file has its own code, so that a caller can tell it from one that exists but cannot
  // be opened.
  if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? xcsRC_INI_NOT_FOUND : xcsRC_FILE_ERROR;
  struct stat st;
  uint32_t rc = xcsRC_OK;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    rc = xcsRC_FILE_ERROR;
  } else if (static_cast<size_t>(st.st_size) > kMaxFile) {
    rc = xcsRC_INI_DAMAGED;
  } else {
    char buf[8192];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        rc = xcsRC_FILE_ERROR;
        break;
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
      // Checked again while reading because the file may grow after fstat, and some files report a
      // size of 0 yet have content.
      if (out.size() > kMaxFile) {
        rc = xcsRC_INI_DAMAGED;
        break;
      }
    }
  }
  close(fd);
  return rc;
}

uint32_t parse(const std::string &text, std::vector<Stanza> &stanzas) {
  if (text.find('\0') != std::string::npos) return xcsRC_INI_DAMAGED;
  uint32_t number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t nl = text.find('\n', start);
    std::string raw = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    start = nl == std::string::npos ? text.size() : nl + 1;
    // Blank and comment lines are counted too, so the numbers passed to callbacks match those an
    // editor shows.
    ++number;
    if (!raw.empty() && raw.back() == '\r') raw.pop_back();
    if (raw.size() > kMaxLine) return xcsRC_INI_DAMAGED;
    std::string line = trim(raw);
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    auto eq = line.find('=');
    // A trailing colon makes a stanza header only when the line has no "=": "Log:" opens stanza
    // "Log", while "path=a:" is a key with the value "a:".
    if (eq == std::string::npos && line.back() == ':') {
      std::string name = trim(line.substr(0, line.size() - 1));
      if (name.empty()) return xcsRC_INI_DAMAGED;
      stanzas.push_back(Stanza{name, number, {}});
      continue;
    }
    // A key or text line needs a stanza to belong to; before the first header only blank and
    // comment lines are accepted.
    if (stanzas.empty()) return xcsRC_INI_DAMAGED;
    if (eq == std::string::npos) {
      stanzas.back().lines.push_back(Line{line, "", xcsINI_KIND_TEXT, number});
      continue;
    }
    std::string key = trim(line.substr(0, eq));
    if (key.empty()) return xcsRC_INI_DAMAGED;
    // The split is at the first "=", so "k = a = b" gives key "k" and value "a = b". An empty
    // value is allowed, an empty key is not.
    stanzas.back().lines.push_back(Line{key, trim(line.substr(eq + 1)), xcsINI_KIND_KEYVALUE, number});
  }
  return xcsRC_OK;
}

}  // namespace
}  // namespace zvo::cs

using namespace zvo::cs;

extern "C" {

// Compares without regard to case or trailing blanks, so "Log " equals "log". A null pointer sorts
// before any string, and two nulls are equal.
int32_t xcsCompareKeyStrings(const char *pKey1, const char *pKey2) {
  if (pKey1 == nullptr || pKey2 == nullptr) return pKey1 == pKey2 ? 0 : pKey1 == nullptr ? -1 : 1;
  size_t n1 = std::strlen(pKey1), n2 = std::strlen(pKey2);
  while (n1 > 0 && pKey1[n1 - 1] == ' ') --n1;
  while (n2 > 0 && pKey2[n2 - 1] == ' ') --n2;
  for (size_t i = 0;; ++i) {
    // The end of a string counts as -1, below any character, so a prefix sorts first: "Log"
    // against "Logs" compares -1 with 'S' and returns -1. When both ends meet, the values are
    // equal and negative, and the loop stops with 0.
    int c1 = i < n1 ? std::toupper(static_cast<unsigned char>(pKey1[i])) : -1;
    int c2 = i < n2 ? std::toupper(static_cast<unsigned char>(pKey2[i])) : -1;
    if (c1 != c2) return c1 < c2 ? -1 : 1;
    if (c1 < 0) return 0;
  }
}

// An empty name selects kvz.ini under the data root. For a named queue manager its directory must
// exist, but whether the ini file itself exists is not checked.
uint32_t xcsGetIniFilename(const char *pQMName, char *pFileName, uint32_t Length) {
  if (pFileName == nullptr || Length == 0) return xcsRC_BAD_PARAMETER;
  try {
    std::string qm = qmNameFrom(pQMName);
    std::string path;
    if (qm.empty()) {
      path = dataRoot() + "/kvz.ini";
    } else {
      std::string dir = qmDirName(qm);
      if (dir.empty()) return xcsRC_QMGR_NOT_AVAILABLE;
      std::string qmDir = dataRoot() + "/qmgrs/" + dir;
      struct stat st;
      if (stat(qmDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return xcsRC_QMGR_NOT_AVAILABLE;
      path = qmDir + "/qm.ini";
    }
    // Length must also cover the NUL: a path of 20 characters needs 21. On failure the caller's
    // buffer is left untouched.
    if (path.size() >= Length) return xcsRC_VALUE_TOO_LONG;
    std::memcpy(pFileName, path.c_str(), path.size() + 1);
    return xcsRC_OK;
  } catch (...) {
    return xcsRC_SYSTEM_ERROR;
  }
}

uint32_t xcsBrowseIniCallback(const char *pFileName, const char *pStanzaName, xcsINI_CALLBACK pCallback,
                              void *pContext) {
  if (pFileName == nullptr || pCallback == nullptr) return xcsRC_BAD_PARAMETER;
  if (uint32_t rc = injected("xcsBrowseIniCallback"); rc != 0) return rc;
  std::vector<Stanza> stanzas;
  try {
    std::string text;
    if (uint32_t rc = readFile(pFileName, text); rc != xcsRC_OK) return rc;
    if (uint32_t rc = parse(text, stanzas); rc != xcsRC_OK) return rc;
  } catch (...) {
    return xcsRC_NO_RESOURCES;
  }
  // A null or empty name means no filter, so stanzas are offered in turn until the callback takes
  // one.
  bool named = pStanzaName != nullptr && *pStanzaName != '\0';
  std::vector<xcsINI_KEY> keys;
  for (Stanza &s : stanzas) {
    if (named && xcsCompareKeyStrings(s.name.c_str(), pStanzaName) != 0) continue;
    try {
      // The vector gets its full size before addresses are taken, because growing it later would
      // move the elements and break the pNext links.
      keys.assign(s.lines.size(), xcsINI_KEY{});
    } catch (...) {
      return xcsRC_NO_RESOURCES;
    }
    for (size_t i = 0; i < s.lines.size(); ++i) {
      keys[i].pNext = i + 1 < keys.size() ? &keys[i + 1] : nullptr;
      keys[i].pKey = s.lines[i].key.c_str();
      keys[i].pValue = s.lines[i].value.c_str();
      keys[i].Kind = s.lines[i].kind;
      keys[i].LineNumber = s.lines[i].number;
    }
    // The stanza, its keys and their strings belong to this call and are valid only during the
    // callback; a callback that needs them later must copy them.
    xcsINI_STANZA stanza{s.name.c_str(), keys.empty() ? nullptr : keys.data(), s.number};
    if (pCallback(pContext, &s, &stanza) == xcsINI_STANZA_TAKEN) return xcsRC_OK;
  }
  // Also returned when stanzas matched but the callback took none of them, so this code does not
  // prove that the name is absent.
  return xcsRC_STANZA_NOT_FOUND;
}

}  // extern "C"
