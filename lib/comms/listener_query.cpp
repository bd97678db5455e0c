// Finding the listeners of the machine and asking each, over its control
// pipe, for its listener information.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/common/trace_guard.h"
#include "lib/comms/control_pipe.h"
#include "zvo/trace.h"

namespace zvo::comms {
namespace {

// Matched anywhere within the process name, so a longer name that contains it also counts as a
// listener.
constexpr const char *kListenerName = "runkvlsr";

// A null work means debug is off, so callers may pass one. The flags are read atomically, and
// atomic_ref needs a non-const object, hence the cast.
bool debug_on(const cccWORK *work) {
  return work != nullptr && (std::atomic_ref<uint32_t>(const_cast<cccWORK *>(work)->WorkFlags).load() & cccWF_DEBUG);
}

void debug_print(const cccWORK *work, const char *text) {
  if (!debug_on(work)) return;
  std::fputs(text, stdout);
  std::fflush(stdout);
}

// An empty name is refused too. The cast matters because isdigit is undefined for negative char
// values.
bool all_digits(const char *s) {
  if (*s == '\0') return false;
  for (; *s != '\0'; ++s) {
    if (!std::isdigit(static_cast<unsigned char>(*s))) return false;
  }
  return true;
}

}  // namespace

// Takes the pid and name from the start of a stat line: "1234 (a) b) S 1" gives 1234 and "a) b".
// On false neither output is written.
bool parse_proc_stat(const char *text, size_t length, int32_t *pid, std::string *name) {
  std::string s(text, length);
  // The name is in parentheses and may itself hold ')' or blanks: it runs
  // to the last ')'.
  size_t open = s.find('(');
  size_t close = s.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return false;
  char *end = nullptr;
  // strtol sets errno only on failure, so an old value would look like an overflow. It stops at
  // the blank before the name; no digits at all leaves end at the start.
  errno = 0;
  long v = std::strtol(s.c_str(), &end, 10);
  if (end == s.c_str() || errno != 0 || v <= 0 || v > INT32_MAX) return false;
  *pid = static_cast<int32_t>(v);
  *name = s.substr(open + 1, close - open - 1);
  return true;
}

}  // namespace zvo::comms

using namespace zvo::comms;

// Sends one request and reads one reply over the process's control pipe. The result is the first
// failure, else what the callback returns. A reply with a non-zero RetCode leaves info untouched,
// skips the callback and gives 0.
extern "C" ZVO_API uint32_t GetListenerInfo(cccWORK *work, int32_t pid, ccxLISTENER_INFO *info,
                                            ccxLISTENER_CALLBACK callback, uint32_t value) {
  zvo::TraceGuard tg(zvo::traceId(kListenerComponent, zvo::fn8::GetListenerInfo));
  try {
    int32_t sock = -1;
    int32_t rc = cccProcessConnect(pid, &sock);
    if (rc != 0) return tg.exit(static_cast<uint32_t>(rc));
    uint32_t result = 0;
    cccPROCESS_MSG msg{};
    msg.Command = cccPC_LISTENER_INFO;
    rc = cccProcessSend(sock, &msg, cccPROCESS_MSG_HEADER, nullptr);
    if (rc == 0) {
      cccPROCESS_MSG reply{};
      uint32_t count = 0;
      rc = cccProcessReceive(sock, &reply, cccPROCESS_MSG_HEADER + sizeof(ccxLISTENER_INFO), &count);
      if (rc != 0) {
        result = static_cast<uint32_t>(rc);
      } else if (reply.RetCode == 0) {
        // Only a whole body is taken.
        if (count < cccPROCESS_MSG_HEADER + sizeof(ccxLISTENER_INFO)) {
          result = cccRC_BAD_BLOCK;
        } else {
          if (info != nullptr) std::memcpy(info, &reply.Body.ListenerInfo, sizeof *info);
          // The qualifier keeps the monitor's own replies, marked cccPQ_MONITOR, from the
          // callback. The callback runs before the disconnect, so the socket it receives is still
          // connected.
          if (callback != nullptr && reply.Qualifier == cccPQ_LISTENER_INFO)
            result = callback(work, info != nullptr ? info : &reply.Body.ListenerInfo, sock, value);
        }
      }
    } else {
      result = static_cast<uint32_t>(rc);
    }
    cccProcessDisconnect(sock);
    return tg.exit(result);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

// Walks /proc and queries each process whose name matches. A process that cannot be opened or
// parsed is skipped, and the scan still returns 0.
extern "C" ZVO_API uint32_t ccxQueryListeners(cccWORK *work, void *, uint32_t *count,
                                              ccxLISTENER_CALLBACK callback, uint32_t value) {
  zvo::TraceGuard tg(zvo::traceId(kListenerComponent, zvo::fn8::ccxQueryListeners));
  try {
    debug_print(work, "ccxQueryListeners\n");
    if (count != nullptr) *count = 0;
    DIR *dir = opendir("/proc");
    if (dir == nullptr) {
      int e = errno;
      if (xtrOn()) xtr_text("Unable to open directory /proc. Errno = %d \n", e);
      if (work != nullptr) rrxError(&work->ErrorBlock, cccRC_INTERNAL_MESSAGE, e, 0, 0, nullptr, 0, nullptr, 0, nullptr);
      return tg.exit(cccRC_INTERNAL_MESSAGE);
    }
    debug_print(work, "Directory /proc opened\n");
    uint32_t found = 0;
    // readdir returns null both at the end and on an error, and only errno tells them apart.
    // Failures inside the loop therefore clear it before the scan goes on.
    errno = 0;
    while (struct dirent *entry = readdir(dir)) {
      if (debug_on(work)) {
        std::printf("Directrory %s \n", entry->d_name);
        std::fflush(stdout);
      }
      // Only process directories: "self" would be this process twice.
      if (!all_digits(entry->d_name)) continue;
      // Large enough for the longest entry: 6 characters of "/proc/", 255 of name, 5 of "/stat"
      // and the final zero make 267.
      char path[300];
      std::snprintf(path, sizeof path, "/proc/%s/stat", entry->d_name);
      // A process may end between the directory read and this open, so a failure only skips the
      // entry.
      int fd = open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        if (xtrOn()) xtr_text("Unable to open '%s'. Errno = %d \n", path, errno);
        debug_print(work, "Open failed\n");
        errno = 0;
        continue;
      }
      char text[1024];
      // The text gets no final zero, so its length goes to the parser. The pid and name stand at
      // the front; a line cut at 1024 bytes still yields them.
      ssize_t n = read(fd, text, sizeof text);
      close(fd);
      int32_t pid = 0;
      std::string name;
      if (n <= 0 || !parse_proc_stat(text, static_cast<size_t>(n), &pid, &name)) {
        errno = 0;
        continue;
      }
      if (xtrOn()) xtr_text("Opened '%s' is '%s'\n", path, name.c_str());
      if (name.find(kListenerName) != std::string::npos) {
        debug_print(work, "Calling GetListenerInfo\n");
        ccxLISTENER_INFO info{};
        (void)GetListenerInfo(work, pid, &info, callback, value);
        // Counts matching processes, including those whose query failed.
        ++found;
      }
      errno = 0;
    }
    // Saved first, since closedir and the output below may change errno.
    int e = errno;
    closedir(dir);
    if (debug_on(work)) {
      std::printf("Directory scan finished Errno = %d\n", e);
      std::fflush(stdout);
    }
    if (count != nullptr) *count = found;
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}
