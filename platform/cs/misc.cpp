// Pointer checks, signals, error texts, users and groups, option parsing.
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/cs/internal.h"

namespace zvo::cs {
namespace {

// Whether [begin, end) lies in mappings of this process that allow the
// access (read: 'r', write: 'w' in /proc/self/maps).
bool mapped(uintptr_t begin, uintptr_t end, char access) {
  FILE *f = std::fopen("/proc/self/maps", "re");
  if (f == nullptr) return false;
  // The first address not yet shown to be accessible; it moves up mapping by mapping. For [0x1ff0,
  // 0x2010) over adjacent mappings 1000-2000 and 2000-3000 it goes to 0x2000, then 0x3000, and the
  // range is covered.
  uintptr_t at = begin;
  char line[512];
  while (at < end && std::fgets(line, sizeof line, f) != nullptr) {
    unsigned long long lo = 0, hi = 0;
    char perms[8] = {0};
    // A line longer than the buffer arrives in pieces; a piece that does not parse as a mapping is
    // passed over.
    if (std::sscanf(line, "%llx-%llx %7s", &lo, &hi, perms) != 3) continue;
    if (hi <= at) continue;
    if (lo > at) break;  // a gap: the maps are in address order
    bool ok = access == 'r' ? perms[0] == 'r' : perms[1] == 'w';
    if (!ok) break;
    at = static_cast<uintptr_t>(hi);
  }
  std::fclose(f);
  // A gap, a refused permission or the end of the list leaves the position short of the end, and
  // the answer is then false.
  return at >= end;
}

// Held across both the look-up in g_signals and the sigaction call, so two threads cannot register
// the same signal at once.
std::mutex g_signalLock;
std::set<int> g_signals;

// Group entries kept for the calling thread until its next look-up.
struct GroupStore {
  std::string name, passwd;
  std::vector<std::string> members;
  std::vector<char *> memberPointers;
  // Its pointers lead into the strings and vectors above, so those must not change while a caller
  // still uses the entry.
  struct group gr {};
};
// One store per thread: threads do not overwrite each other's result, but a thread's next
// successful group look-up replaces its previous one, whether by name or by number.
thread_local GroupStore t_group;

// Holds a user entry together with the buffer that getpwnam_r puts its strings in; pw is
// meaningful only as long as that buffer is unchanged.
struct UserStore {
  std::vector<char> buffer = std::vector<char>(16384);
  struct passwd pw {};
};
thread_local UserStore t_user;

// Copies the entry into the thread's store and returns a pointer to it, which the caller must not
// free. Pointers are taken only after the copies are made, since assigning the strings may move
// their storage.
struct group *fill(const std::string &name, const std::string &passwd, gid_t gid,
                   const std::vector<std::string> &members) {
  auto &g = t_group;
  g.name = name;
  g.passwd = passwd;
  g.members = members;
  g.memberPointers.clear();
  for (auto &m : g.members) g.memberPointers.push_back(m.data());
  // The member list of a struct group ends with a null pointer, so a group without members still
  // has this one element.
  g.memberPointers.push_back(nullptr);
  g.gr.gr_name = g.name.data();
  g.gr.gr_passwd = g.passwd.data();
  g.gr.gr_gid = gid;
  g.gr.gr_mem = g.memberPointers.data();
  return &g.gr;
}

// Empty fields are kept so that positions stay fixed: "staff::20:" gives "staff", "", "20" and "".
// An empty string gives one empty field.
std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) return out;
    start = p + 1;
  }
}

// Looks the group up in $KVZ_ROOT/groups ("name:password:gid:members").
struct group *fromFile(const char *name, const gid_t *gid) {
  // A file that cannot be opened simply yields no lines, so the result is null and the callers go
  // on to the system's groups.
  std::ifstream in(dataRoot() + "/groups");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto fields = split(line, ':');
    // The member field may be missing, but name, password and number must be there; a line without
    // a usable number is skipped rather than ending the search.
    if (fields.size() < 3) continue;
    char *end = nullptr;
    unsigned long g = std::strtoul(fields[2].c_str(), &end, 10);
    if (end == fields[2].c_str() || *end != '\0') continue;
    // A null criterion is not tested. Callers pass either a name or a number, and the first line
    // that matches wins.
    if (name != nullptr && fields[0] != name) continue;
    if (gid != nullptr && static_cast<gid_t>(g) != *gid) continue;
    std::vector<std::string> members;
    if (fields.size() > 3 && !fields[3].empty())
      for (auto &m : split(fields[3], ','))
        if (!m.empty()) members.push_back(m);
    return fill(fields[0], fields[1], static_cast<gid_t>(g), members);
  }
  return nullptr;
}

// Exactly one criterion is used: the name when it is given, otherwise gid, which must then not be
// null.
struct group *fromSystem(const char *name, const gid_t *gid) {
  std::vector<char> buf(16384);
  struct group gr, *res = nullptr;
  for (;;) {
    int err = name != nullptr ? getgrnam_r(name, &gr, buf.data(), buf.size(), &res)
                              : getgrgid_r(*gid, &gr, buf.data(), buf.size(), &res);
    // ERANGE means the buffer is too small for the entry. It doubles from 16 KiB up to 4 MiB,
    // after which the look-up gives up and returns null.
    if (err == ERANGE && buf.size() < (1u << 22)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (err != 0 || res == nullptr) return nullptr;
    std::vector<std::string> members;
    for (char **m = gr.gr_mem; m != nullptr && *m != nullptr; ++m) members.push_back(*m);
    // The entry must be copied by fill, because its strings point into buf, which is gone once
    // this function returns.
    return fill(gr.gr_name, gr.gr_passwd != nullptr ? gr.gr_passwd : "", gr.gr_gid, members);
  }
}

}  // namespace
}  // namespace zvo::cs

using namespace zvo::cs;

extern "C" {

// Tests the range against the process's present mappings instead of touching the memory, so a bad
// address gives a return code and not a signal. The answer holds for the moment of the call;
// another thread may unmap the range afterwards.
uint32_t xcsCheckPointer(const void *p, uint32_t Length, uint32_t Mode) {
  if (p == nullptr) return xcsRC_BAD_POINTER;
  uintptr_t begin = reinterpret_cast<uintptr_t>(p);
  // A length of 0 still checks one byte, the one p points to.
  uintptr_t end = begin + (Length == 0 ? 1u : Length);
  // The sum wraps round when the range would run past the top of the address space.
  if (end < begin) return xcsRC_BAD_POINTER;
  char access = (Mode & (xcsCP_WRITE | 2u)) != 0 ? 'w' : 'r';
  try {
    return mapped(begin, end, access) ? xcsRC_OK : xcsRC_BAD_POINTER;
  } catch (...) {
    return xcsRC_SYSTEM_ERROR;
  }
}

// Sets the signal to be ignored, process-wide, and records it; a second registration of the same
// signal is told so and changes nothing. SIGKILL and SIGSTOP are turned away early because the
// system does not let their action be changed.
uint32_t xcsRegisterAsySigHandler(int32_t Signal, uint32_t Options) {
  if (Signal <= 0 || Signal >= NSIG || Signal == SIGKILL || Signal == SIGSTOP) return xcsRC_BAD_PARAMETER;
  if (Options != 1) return xcsRC_BAD_PARAMETER;
  if (uint32_t rc = injected("xcsRegisterAsySigHandler"); rc != 0) return rc;
  try {
    std::lock_guard g(g_signalLock);
    if (g_signals.count(Signal) != 0) return xcsRC_SIGNAL_REGISTERED;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_handler = SIG_IGN;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    if (sigaction(Signal, &sa, nullptr) != 0) return xcsRC_SYSTEM_ERROR;
    // Recorded only after sigaction succeeds, so a failed attempt can be repeated.
    g_signals.insert(Signal);
    return xcsRC_OK;
  } catch (...) {
    return xcsRC_SYSTEM_ERROR;
  }
}

// Without a usable buffer the result is an empty constant string, so callers can print it without
// a null test.
const char *xcsStrerror(int32_t Errno, char *pBuffer, uint32_t Length) {
  if (pBuffer == nullptr || Length == 0) return "";
  // The GNU strerror_r may return its own static text instead of filling
  // the buffer; either way the caller gets its buffer back.
  const char *text = strerror_r(Errno, pBuffer, Length);
  if (text != pBuffer) std::snprintf(pBuffer, Length, "%s", text);
  return pBuffer;
}

// Returns a pointer into the thread's own store, valid until that thread's next call here. Null
// means either that there is no such user or that the look-up failed; the two are not told apart.
struct passwd *xcsGetpwnam(const char *pName) {
  if (pName == nullptr) return nullptr;
  try {
    auto &u = t_user;
    struct passwd *res = nullptr;
    for (;;) {
      int err = getpwnam_r(pName, &u.pw, u.buffer.data(), u.buffer.size(), &res);
      if (err == ERANGE && u.buffer.size() < (1u << 22)) {
        // Resizing may move the buffer, but the look-up is then repeated in full and sets the
        // pointers in pw afresh.
        u.buffer.resize(u.buffer.size() * 2);
        continue;
      }
      return err == 0 ? res : nullptr;
    }
  } catch (...) {
    return nullptr;
  }
}

struct group *xcsGetgrgid(gid_t Gid) {
  try {
    // The groups file under the data root comes first, so an entry there hides a system group with
    // the same number.
    if (struct group *g = fromFile(nullptr, &Gid)) return g;
    return fromSystem(nullptr, &Gid);
  } catch (...) {
    return nullptr;
  }
}

struct group *xcsGetgrnam(const char *pName) {
  if (pName == nullptr) return nullptr;
  try {
    if (struct group *g = fromFile(pName, nullptr)) return g;
    return fromSystem(pName, nullptr);
  } catch (...) {
    return nullptr;
  }
}

// Does nothing, since the look-ups above leave no group enumeration open between calls.
void xcsEndgrent(void) {}

// Returns one option per call, keeping its place in the caller's state: OptInd is the current
// word, NextChar the position inside it, 0 between words. With "ab:" and the words "p", "-ab",
// "x", the calls give 'a', then 'b' with argument "x", then -1 with OptInd 3. A state must start
// zeroed and be used with the same argv throughout.
int32_t xugGetOpt(int32_t argc, char *const *argv, const char *pOptString, xugOPTSTATE *pState) {
  if (pState == nullptr || pOptString == nullptr || argv == nullptr) return -1;
  if (pState->OptInd < 1) pState->OptInd = 1;
  pState->pOptArg = nullptr;
  // A leading colon in the option string makes a missing argument return ':' instead of '?', so
  // the caller can tell it from an unknown option.
  bool colon = pOptString[0] == ':';
  if (pState->NextChar <= 0) {
    if (pState->OptInd >= argc || argv[pState->OptInd] == nullptr) return -1;
    const char *arg = argv[pState->OptInd];
    // The first word that is not an option ends the scan with OptInd still on it; a lone "-"
    // counts as such a word. After "--" OptInd is instead moved past it.
    if (arg[0] != '-' || arg[1] == '\0') return -1;
    if (std::strcmp(arg, "--") == 0) {
      pState->OptInd++;
      return -1;
    }
    pState->NextChar = 1;
  }
  const char *arg = argv[pState->OptInd];
  int at = pState->NextChar++;
  char c = arg[at];
  bool last = arg[at + 1] == '\0';
  // ':' is kept out of the search because it would match an argument marker in the option string
  // and pass for a valid option.
  const char *spec = c != ':' ? std::strchr(pOptString, c) : nullptr;
  pState->OptOpt = static_cast<unsigned char>(c);
  if (spec == nullptr) {
    // Only the last letter of a word moves on to the next word; after an unknown letter in the
    // middle, the following call carries on with the rest.
    if (last) {
      pState->OptInd++;
      pState->NextChar = 0;
    }
    return '?';
  }
  if (spec[1] != ':') {
    if (last) {
      pState->OptInd++;
      pState->NextChar = 0;
    }
    return static_cast<unsigned char>(c);
  }
  // The option takes an argument: the rest of this word, or the next one.
  pState->NextChar = 0;
  if (!last) {
    // For "-bfile" the argument is "file", pointing into argv itself and not a copy.
    pState->pOptArg = arg + at + 1;
    pState->OptInd++;
    return static_cast<unsigned char>(c);
  }
  pState->OptInd++;
  // OptInd has already passed the option word here, so a call after this error does not meet the
  // same option again.
  if (pState->OptInd >= argc || argv[pState->OptInd] == nullptr) return colon ? ':' : '?';
  pState->pOptArg = argv[pState->OptInd++];
  return static_cast<unsigned char>(c);
}

}  // extern "C"
