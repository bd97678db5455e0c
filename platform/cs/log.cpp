// The error logs: the one writer of every process's log lines, a queue
// manager's in qmgrs/<QM>/errors/, the rest in errors/.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/cs/internal.h"

namespace zvo::cs {
namespace {

constexpr uint64_t kDefaultLogSize = 2u << 20;
constexpr uint64_t kSmallestLogSize = 4096;
constexpr uint64_t kLargestLogSize = 1u << 30;
constexpr const char *kLogNames[] = {"/DZOERR01.LOG", "/DZOERR02.LOG", "/DZOERR03.LOG"};

struct SizeSetting {
  uint64_t bytes = kDefaultLogSize;
};

uint32_t takeSize(void *context, void * /*hStanza*/, const xcsINI_STANZA *stanza) {
  auto *setting = static_cast<SizeSetting *>(context);
  for (const xcsINI_KEY *k = stanza->pFirstKey; k != nullptr; k = k->pNext) {
    if (k->Kind != xcsINI_KIND_KEYVALUE || xcsCompareKeyStrings(k->pKey, "FileSize") != 0) continue;
    char *end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(k->pValue, &end, 10);
    // A value that is not a number leaves the default: a log must never
    // stop being written because its setting is mistyped.
    if (errno != 0 || end == k->pValue || *end != '\0' || k->pValue[0] == '-') continue;
    setting->bytes = v < kSmallestLogSize ? kSmallestLogSize : v > kLargestLogSize ? kLargestLogSize : v;
  }
  return xcsINI_STANZA_TAKEN;
}

// The size past which a log switches to the next file: FileSize in the
// ErrorLog stanza of the queue manager's qm.ini (kvz.ini for the system log).
uint64_t logSizeLimit(const std::string &iniFile) {
  SizeSetting setting;
  xcsBrowseIniCallback(iniFile.c_str(), "ErrorLog", takeSize, &setting);
  return setting.bytes;
}

// Takes the lock of an open log file. A writer holds it for one write, but
// a process stopped (SIGSTOP, a debugger) while it holds it must not stop
// every other process's logging: after about two seconds the entry is
// written without it (an appended write still lands whole) and the log is
// not switched.
bool lockLog(int fd) {
  for (int tries = 0; tries < 1000; ++tries) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno != EWOULDBLOCK && errno != EINTR) return false;
    struct timespec pause{0, 2000000};
    nanosleep(&pause, nullptr);
  }
  return false;
}

// The log file, opened for appending and, when it can be, locked; refused
// when it is not a plain file of ours (a link planted in the errors
// directory is not followed, a file another user made is not written to).
int openLocked(const std::string &path, bool &locked) {
  for (int tries = 0; tries < 8; ++tries) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0660);
    if (fd < 0) return -1;
    struct stat held, named;
    if (!trustedObject(fd, path, {}, false) || fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
      close(fd);
      return -1;
    }
    locked = lockLog(fd);
    if (!locked) return fd;
    // Another process may have switched files while this one waited.
    if (lstat(path.c_str(), &named) == 0 && named.st_ino == held.st_ino && named.st_dev == held.st_dev) return fd;
    close(fd);
  }
  return -1;
}

bool appendToLog(const std::string &dir, const std::string &iniFile, const std::string &entry) {
  if (!makeDirs(dir)) return false;
  std::string first = dir + kLogNames[0];
  bool locked = false;
  int fd = openLocked(first, locked);
  if (fd < 0) return false;
  struct stat st;
  if (locked && fstat(fd, &st) == 0 && st.st_size > 0 &&
      static_cast<uint64_t>(st.st_size) + entry.size() > logSizeLimit(iniFile)) {
    // The oldest file goes; the others move one place on. The lock on the
    // file being moved keeps other writers out until the new one exists.
    rename((dir + kLogNames[1]).c_str(), (dir + kLogNames[2]).c_str());
    rename(first.c_str(), (dir + kLogNames[1]).c_str());
    int fresh = openLocked(first, locked);
    close(fd);
    fd = fresh;
    if (fd < 0) return false;
  }
  bool ok = writeAll(fd, entry.data(), entry.size());
  close(fd);
  return ok;
}

}  // namespace

// The directory of a queue manager that exists, else "".
std::string existingQMDir(const std::string &qm) {
  if (qm.empty()) return {};
  std::string name = qmDirName(qm);
  if (name.empty()) return {};
  std::string dir = dataRoot() + "/qmgrs/" + name;
  struct stat st;
  return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? dir : std::string();
}

bool trustedObject(int fd, const std::string &what, const std::string &qm, bool report) {
  struct stat st;
  if (fstat(fd, &st) != 0) return false;
  bool owner = st.st_uid == geteuid() || st.st_uid == 0;
  if (owner && (st.st_mode & S_IRWXO) == 0) return true;
  if (!report) return false;
  char detail[320];
  std::snprintf(detail, sizeof detail, " is refused: it belongs to user %u with mode %04o, but must belong to this "
                "user (%u) and be open to no other users. Another local user may have made it; remove it and start again.",
                static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_mode & 07777),
                static_cast<unsigned>(geteuid()));
  std::string entry = logEntry("The " + escapeForLog(what) + detail, {});
  std::string dir = existingQMDir(qm);
  if (dir.empty() || !writeQMLog(dir, entry)) writeSystemLog(entry);
  return false;
}

std::string escapeForLog(std::string_view text) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  auto escaped = [&](unsigned char c) {
    out += "\\x";
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  };
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c < 0x20 || c == 0x7F) {
      escaped(c);
    } else if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      // Well-formed UTF-8 of a printable character is kept; a C1 control,
      // an overlong form or a stray byte is shown as bytes.
      size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
      bool good = n > 0 && i + n <= text.size();
      for (size_t k = 1; good && k < n; ++k) good = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      if (good && n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) good = false;
      if (good && n == 3 && c == 0xE0 && static_cast<unsigned char>(text[i + 1]) < 0xA0) good = false;
      if (good && n == 4 && c == 0xF0 && static_cast<unsigned char>(text[i + 1]) < 0x90) good = false;
      if (good && n == 4 && c == 0xF4 && static_cast<unsigned char>(text[i + 1]) > 0x8F) good = false;
      if (!good) {
        escaped(c);
        continue;
      }
      out.append(text.substr(i, n));
      i += n - 1;
    }
  }
  return out;
}

std::string logEntry(std::string_view text, std::string_view explanation) {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tmv;
  localtime_r(&ts.tv_sec, &tmv);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld %d ", tmv.tm_year + 1900, tmv.tm_mon + 1,
                tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec, static_cast<long>(ts.tv_nsec / 1000000),
                static_cast<int>(getpid()));
  std::string entry = stamp + programName() + " ";
  entry.append(text);
  entry += "\n";
  for (size_t start = 0; start < explanation.size();) {
    size_t nl = explanation.find('\n', start);
    entry += "    ";
    entry.append(explanation.substr(start, nl == std::string_view::npos ? nl : nl - start));
    entry += "\n";
    start = nl == std::string_view::npos ? explanation.size() : nl + 1;
  }
  return entry;
}

bool writeQMLog(const std::string &qmDir, const std::string &entry) {
  return appendToLog(qmDir + "/errors", qmDir + "/qm.ini", entry);
}

bool writeSystemLog(const std::string &entry) {
  return appendToLog(dataRoot() + "/errors", dataRoot() + "/kvz.ini", entry);
}

}  // namespace zvo::cs

using namespace zvo::cs;

extern "C" {

uint32_t kvzWriteLog(const char *pQMName, const char *pText) {
  if (pText == nullptr) return xcsRC_BAD_PARAMETER;
  try {
    std::string entry = logEntry(escapeForLog(pText), {});
    std::string dir = existingQMDir(qmNameFrom(pQMName));
    bool ok = dir.empty() ? writeSystemLog(entry) : writeQMLog(dir, entry);
    return ok ? xcsRC_OK : xcsRC_FILE_ERROR;
  } catch (...) {
    return xcsRC_SYSTEM_ERROR;
  }
}

uint32_t kvzCheckOwnObject(int32_t Fd, const char *pWhat, const char *pQMName) {
  try {
    return trustedObject(Fd, pWhat != nullptr ? pWhat : "object", qmNameFrom(pQMName)) ? xcsRC_OK : xcsRC_NOT_OURS;
  } catch (...) {
    return xcsRC_SYSTEM_ERROR;
  }
}

}  // extern "C"
