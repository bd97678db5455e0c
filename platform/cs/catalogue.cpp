// The message catalogue and the message destinations.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/cs/internal.h"

namespace zvo::cs {
namespace {

struct Message {
  std::string text;
  std::string explanation;  // lines joined by '\n'
};

struct Catalogue {
  std::string path;
  struct timespec mtime{};
  off_t size = -1;
  std::map<uint32_t, Message> messages;
};

std::mutex g_lock;
std::shared_ptr<const Catalogue> g_catalogue;

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// "DZOnnnn text": the number, or -1 for any other line.
long messageNumber(const std::string &line) {
  if (line.size() < 7 || line.compare(0, 3, "DZO") != 0) return -1;
  long n = 0;
  for (size_t i = 3; i < 7; ++i) {
    int v = hexValue(line[i]);
    if (v < 0) return -1;
    n = n * 16 + v;
  }
  if (line.size() > 7 && line[7] != ' ' && line[7] != '\t') return -1;
  return n;
}

std::shared_ptr<const Catalogue> load(const std::string &path, const struct stat &st) {
  auto cat = std::make_shared<Catalogue>();
  cat->path = path;
  cat->mtime = st.st_mtim;
  cat->size = st.st_size;
  std::ifstream in(path);
  std::string line;
  Message *current = nullptr;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == ' ' || line[0] == '\t') {
      if (current == nullptr) continue;
      size_t start = line.find_first_not_of(" \t");
      if (start == std::string::npos) continue;
      if (!current->explanation.empty()) current->explanation.push_back('\n');
      current->explanation.append(line, start, std::string::npos);
      continue;
    }
    long n = messageNumber(line);
    if (n < 0) {
      current = nullptr;
      continue;
    }
    size_t start = line.find_first_not_of(" \t", 7);
    // The first entry of a number wins, as when the catalogue was assembled.
    auto [it, fresh] = cat->messages.try_emplace(static_cast<uint32_t>(n));
    current = fresh ? &it->second : nullptr;
    if (fresh && start != std::string::npos) it->second.text = line.substr(start);
  }
  return cat;
}

std::shared_ptr<const Catalogue> catalogue() {
  std::string path = installRoot() + "/msg/dzo.cat";
  struct stat st;
  bool present = stat(path.c_str(), &st) == 0;
  std::lock_guard g(g_lock);
  if (!present) {
    g_catalogue.reset();
    return nullptr;
  }
  if (!g_catalogue || g_catalogue->path != path || g_catalogue->size != st.st_size ||
      g_catalogue->mtime.tv_sec != st.st_mtim.tv_sec || g_catalogue->mtime.tv_nsec != st.st_mtim.tv_nsec)
    g_catalogue = load(path, st);
  return g_catalogue;
}

// With forLog, text inserts (names and texts from outside: a partner's
// channel name, a connection name) are escaped, so that none can forge a
// line of a log or reach a terminal as a control.
std::string substitute(const std::string &text, const rrxMSG_INSERTS &ins, bool inserts, bool forLog) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool hex = false;
    size_t j = i + 1;
    if (c == '&' && j < text.size() && text[j] == '#') {
      hex = true;
      ++j;
    }
    if (c != '&' || j >= text.size() || text[j] < '1' || text[j] > '5') {
      out.push_back(c);
      continue;
    }
    int which = text[j] - '0';
    i = j;
    if (!inserts) continue;
    char num[32];
    if (which <= 2) {
      uint32_t v = which == 1 ? ins.Int1 : ins.Int2;
      if (hex)
        std::snprintf(num, sizeof num, "0x%08X", v);
      else
        std::snprintf(num, sizeof num, "%d", static_cast<int32_t>(v));
      out += num;
    } else {
      const char *t = which == 3 ? ins.pText1 : which == 4 ? ins.pText2 : ins.pText3;
      if (t != nullptr) out += forLog ? escapeForLog(t) : std::string(t);
    }
  }
  return out;
}

std::string messageId(uint32_t code, bool alt) {
  char id[16];
  std::snprintf(id, sizeof id, alt ? "DZO%04X " : "DZO%04X: ", code & 0xFFFFu);
  return id;
}

// The text of a message as xcsGetMessage gives it; false when unknown.
bool format(uint32_t code, uint32_t options, const rrxMSG_INSERTS &ins, std::string &out,
            std::string *explanation = nullptr, bool forLog = false) {
  auto cat = catalogue();
  if (!cat) return false;
  auto it = cat->messages.find(code & 0xFFFFu);
  if (it == cat->messages.end()) return false;
  bool inserts = (options & xcsGM_INSERTS) != 0;
  out.clear();
  if ((options & xcsGM_NO_ID) == 0) out = messageId(code, (options & xcsGM_ALT_ID) != 0);
  out += substitute(it->second.text, ins, inserts, forLog);
  if ((options & xcsGM_ONE_LINE) != 0)
    while (!out.empty() && out.back() == ' ') out.pop_back();
  std::string expl = substitute(it->second.explanation, ins, inserts, forLog);
  if ((options & xcsGM_EXPLANATION) != 0 && !expl.empty()) out += "\n" + expl;
  if (explanation != nullptr) *explanation = expl;
  return true;
}

std::string quoted(const char *t) { return t == nullptr ? "(none)" : "'" + escapeForLog(t) + "'"; }

// The last message a thread showed to the system log alone. Channel code
// shows an error first to the system log and then to its own destination;
// when that destination is the system log too (no queue manager), the
// message is written there once.
struct LastSystemOnly {
  bool set = false;
  std::string text;
};
thread_local LastSystemOnly t_lastSystemOnly;

}  // namespace

bool catalogueHas(uint32_t number) {
  try {
    auto cat = catalogue();
    return cat && cat->messages.count(number & 0xFFFFu) != 0;
  } catch (...) {
    return false;
  }
}

}  // namespace zvo::cs

using namespace zvo::cs;

extern "C" {

uint32_t xcsGetMessage(uint32_t Code, uint32_t Options, rrxMSG_INSERTS Inserts, char *pBuffer, uint32_t Length) {
  if (pBuffer == nullptr || Length == 0) return xcsRC_BAD_PARAMETER;
  try {
    std::string text;
    if (!format(Code, Options, Inserts, text)) {
      pBuffer[0] = '\0';
      return xcsRC_NO_SUCH_MESSAGE;
    }
    if (text.size() >= Length) {
      std::memcpy(pBuffer, text.data(), Length - 1);
      pBuffer[Length - 1] = '\0';
      return xcsRC_MESSAGE_TRUNCATED;
    }
    std::memcpy(pBuffer, text.c_str(), text.size() + 1);
    return xcsRC_OK;
  } catch (...) {
    pBuffer[0] = '\0';
    return xcsRC_SYSTEM_ERROR;
  }
}

uint32_t xcsDisplayMessageForSubpool(HSUBPOOL Subpool, uint32_t Code, rrxMSG_INSERTS Inserts,
                                     uint32_t Destination) {
  if (uint32_t rc = injected("xcsDisplayMessageForSubpool"); rc != 0) return rc;
  try {
    std::string qm;
    subpoolQM(Subpool, qm);
    std::string text, explanation;
    uint32_t result = xcsRC_OK;
    if (!format(Code, xcsGM_INSERTS, Inserts, text, &explanation, true)) {
      // Nothing is lost: the code and the inserts are shown as they came.
      char raw[64];
      std::snprintf(raw, sizeof raw, "DZO%04X: (no catalogue text for code 0x%08X) inserts ", Code & 0xFFFFu, Code);
      text = raw + std::to_string(static_cast<int32_t>(Inserts.Int1)) + ", " +
             std::to_string(static_cast<int32_t>(Inserts.Int2)) + ", " + quoted(Inserts.pText1) + ", " +
             quoted(Inserts.pText2) + ", " + quoted(Inserts.pText3);
      explanation.clear();
      result = xcsRC_NO_SUCH_MESSAGE;
    }
    if (Destination == 0) Destination = xcsDEST_DEFAULT;
    bool toQM = (Destination & 0x12u) != 0;
    bool toSystem = (Destination & 0x40u) != 0;
    bool toStderr = (Destination & 0x20u) != 0 && (Destination & 0xF0000000u) == 0;
    if (!toQM && !toSystem && !toStderr) toSystem = true;

    LastSystemOnly last = std::move(t_lastSystemOnly);
    t_lastSystemOnly = {};
    std::string entry = logEntry(text, explanation);
    bool ok = true;
    // A message belongs to the queue manager the program runs for; one
    // that has none, or names one that does not exist, goes to the system
    // log.
    if (toQM) {
      std::string dir = existingQMDir(qm);
      if (dir.empty())
        toSystem = true;
      else
        ok = writeQMLog(dir, entry) && ok;
    }
    if (toSystem && last.set && last.text == text && Destination != xcsDEST_SYSTEM_LOG) toSystem = false;
    if (toSystem) {
      ok = writeSystemLog(entry) && ok;
      if (Destination == xcsDEST_SYSTEM_LOG) t_lastSystemOnly = {true, text};
    }
    if (toStderr) {
      std::string line = text + "\n";
      ok = writeAll(2, line.data(), line.size()) && ok;
    }
    if (!ok && result == xcsRC_OK) result = xcsRC_FILE_ERROR;
    return result;
  } catch (...) {
    return xcsRC_SYSTEM_ERROR;
  }
}

void xcsDisplayCopyright(void) {
  static const char banner[] = "Message channel services. All rights reserved.\n";
  writeAll(1, banner, sizeof banner - 1);
}

}  // extern "C"
