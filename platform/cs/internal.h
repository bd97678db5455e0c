// Helpers shared by the parts of the common services.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zvo/cs.h"
#include "zvo/fault.h"
#include "zvo/trace.h"

namespace zvo::cs {

// A fault armed for the named call (KVZ_FAULTS or kvzFault): its code,
// else 0. A completion-code/reason fault gives its reason as the code, or
// a system error when the reason is 0.
inline uint32_t injected(const char *name) {
  int32_t cc = 0, reason = 0;
  switch (kvzFaultCheck(name, &cc, &reason)) {
    case KVZ_FAULT_NONE:
      return 0;
    case KVZ_FAULT_CODE:
      return static_cast<uint32_t>(reason);
    default:
      return reason != 0 ? static_cast<uint32_t>(reason) : xcsRC_SYSTEM_ERROR;
  }
}

// Roots: KVZ_ROOT (default /var/zvo), KVZ_INSTALL (the directory above the
// library's own lib/, else /opt/zvo). Read each time: tests change them.
std::string dataRoot();
std::string installRoot();

// The directory name of a queue manager ("/" becomes "&"); empty for a
// name that cannot be one.
std::string qmDirName(std::string_view qmName);
// A queue-manager name cut at its first blank or NUL, at most 48 chars.
std::string qmNameFrom(const char *p, size_t max = 48);

// The queue manager a subpool names ("" for none); false for a handle
// that is not a subpool.
bool subpoolQM(HSUBPOOL sp, std::string &qm);

// Creates a directory and its parents (mode 0770 for new ones).
bool makeDirs(const std::string &path);

// The program's short name (from /proc/self/exe, else "unknown").
std::string programName();

// Writes all of a buffer to a descriptor.
bool writeAll(int fd, const void *data, size_t length);

// Trace output of the services themselves.
void traceLine(std::string_view line);

}  // namespace zvo::cs

namespace zvo::cs {

// Fills the process block once (also from a constructor at load).
void ensureProcess();
// Lines "  OFFSET  hex words  |text|" of at most limit bytes.
std::string hexDump(const void *data, uint32_t length, uint32_t limit);
// Whether the catalogue has a message of that number.
bool catalogueHas(uint32_t number);

}  // namespace zvo::cs

#include <time.h>
namespace zvo::cs {
// The time ms milliseconds from now on the given clock.
struct timespec deadlineAfter(int32_t ms, clockid_t clock);
}  // namespace zvo::cs

namespace zvo::cs {
// The namespace of a data root and queue manager ("" for processes
// without one): a 64-bit hash, so that shared-memory names never collide
// between data roots run side by side.
uint64_t namespaceHash(std::string_view qm);
// "/kvz.<16 hex digits>." followed by the rest: a POSIX shm object name.
std::string shmName(uint64_t ns, std::string_view rest);
}  // namespace zvo::cs

namespace zvo::cs {
// A numbered thread entry not yet bound to a thread, and its binding to
// the calling thread (the entry is freed when binding fails).
xihTHREAD_ENTRY *newThreadEntry();
bool installThreadEntry(xihTHREAD_ENTRY *e);
// Kill bookkeeping of a thread's life (threads.cpp).
void threadStarted(xihTHREAD_ENTRY *e);
void threadEnded(xihTHREAD_ENTRY *e);
// Waits up to ns nanoseconds (negative: without limit), ending the thread
// when it is asked to end by xcsKillThread.
void killableWait(int64_t ns);
// Ends the calling thread now if a kill was asked for.
void killPoint();
}  // namespace zvo::cs

namespace zvo::cs {
// The error logs (log.cpp). Text from outside with control, non-printable
// and backslash bytes written as \xNN (\\ for a backslash).
std::string escapeForLog(std::string_view text);
// A log entry in the one line format: date, time, pid, program, text, then
// the explanation's lines indented.
std::string logEntry(std::string_view text, std::string_view explanation);
// $KVZ_ROOT/qmgrs/<dir> of a queue manager that exists, else "".
std::string existingQMDir(const std::string &qm);
// Whether an object the platform shares between its processes (a
// shared-memory object, a lock file) is one it can trust: owned by this
// user or by root, and open to no other users. An object another local
// user planted under a computable name is refused, and the refusal logged
// with the object's name, owner and mode (in the queue manager's log when
// qm names one).
bool trustedObject(int fd, const std::string &what, const std::string &qm = {}, bool report = true);
// Appends an entry to a queue manager's log (given its directory) or to the
// system log, switching to the next file past the configured size.
bool writeQMLog(const std::string &qmDir, const std::string &entry);
bool writeSystemLog(const std::string &entry);
}  // namespace zvo::cs
