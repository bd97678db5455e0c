// Places, names and small helpers of the common services.
#include <dlfcn.h>
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <new>
#include <mutex>
#include <string>

#include "platform/cs/internal.h"

namespace zvo::cs {

// Finds the data and install directories, turns queue manager names into directory names, and
// holds small helpers for directories, writing and naming. Both roots are read from the
// environment on each call, so a changed variable counts from the next call. namespaceHash() mixes
// the resolved data root with a queue manager name, and shmName() builds a shared memory name from
// such a number.
std::string dataRoot() {
  const char *r = std::getenv("KVZ_ROOT");
  std::string root = (r != nullptr && *r != '\0') ? r : "/var/zvo";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

std::string installRoot() {
  const char *r = std::getenv("KVZ_INSTALL");
  if (r != nullptr && *r != '\0') {
    std::string root(r);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
  }
  // The shipped library sits in <install>/lib.
  Dl_info info;
  // dladdr tells which loaded file holds this function: /srv/x/lib/libzvocs_r.so gives /srv/x. A
  // program with this code linked in fails the name test below and gets the default.
  if (dladdr(reinterpret_cast<void *>(&installRoot), &info) != 0 && info.dli_fname != nullptr) {
    std::string path(info.dli_fname);
    auto slash = path.rfind('/');
    if (slash != std::string::npos) {
      std::string dir = path.substr(0, slash);
      if (dir.size() > 4 && dir.compare(dir.size() - 4, 4, "/lib") == 0 &&
          path.find("libzvocs_r.so", slash) != std::string::npos)
        return dir.substr(0, dir.size() - 4);
    }
  }
  return "/opt/zvo";
}

// Ends at max, a zero byte or the first blank, so a blank-padded field without a terminator is
// fine: "QM1   " gives "QM1".
std::string qmNameFrom(const char *p, size_t max) {
  std::string out;
  if (p == nullptr) return out;
  for (size_t i = 0; i < max && p[i] != '\0' && p[i] != ' '; ++i) out.push_back(p[i]);
  return out;
}

// An empty result means the name is not usable. A '/' becomes '&', and since '&' itself is
// refused, "A/B" shares its directory name with no other queue manager.
std::string qmDirName(std::string_view qm) {
  if (qm.empty() || qm.size() > 48) return {};
  std::string out;
  for (char c : qm) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || c == '.' || c == '_' || c == '%')
      out.push_back(c);
    else if (c == '/')
      out.push_back('&');
    else
      return {};
  }
  // These pass the character test but would lead to the directory itself or its parent.
  if (out == "." || out == "..") return {};
  return out;
}

bool makeDirs(const std::string &path) {
  if (path.empty()) return false;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = path.rfind('/');
  // Parents are made first; slash > 0 ends the recursion below "/".
  if (slash != std::string::npos && slash > 0 && !makeDirs(path.substr(0, slash))) return false;
  // EEXIST counts as success because another process or thread may create the directory after the
  // stat above.
  if (mkdir(path.c_str(), 0770) == 0 || errno == EEXIST) return true;
  return false;
}

std::string programName() {
  char buf[4096];
  // readlink adds no terminator, so one byte is kept free for it.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "unknown";
  buf[n] = '\0';
  const char *base = std::strrchr(buf, '/');
  return base != nullptr ? base + 1 : buf;
}

bool writeAll(int fd, const void *data, size_t length) {
  const char *p = static_cast<const char *>(data);
  while (length > 0) {
    ssize_t n = write(fd, p, length);
    if (n < 0) {
      // A signal before anything was written is no failure; a short write simply goes round again
      // with the rest.
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    length -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace zvo::cs

namespace zvo::cs {

uint64_t namespaceHash(std::string_view qm) {
  std::string root = dataRoot();
  {
    // Asked for every batch of a channel: a root once resolved is not
    // resolved again (one that did not resolve yet is tried each time).
    static std::mutex lock;
    // Never destroyed: a thread still at work while the process exits (a
    // server thread, a channel thread) may ask after the exit handlers ran.
    alignas(std::map<std::string, std::string>) static unsigned char storage[sizeof(std::map<std::string, std::string>)];
    static auto &resolvedRoots = *::new (storage) std::map<std::string, std::string>();
    std::lock_guard g(lock);
    auto it = resolvedRoots.find(root);
    if (it != resolvedRoots.end()) {
      root = it->second;
    } else if (char resolved[PATH_MAX]; realpath(root.c_str(), resolved) != nullptr) {
      // Until the root resolves, its text is hashed as it stands, so the number can change once it
      // does.
      root = resolvedRoots.emplace(root, resolved).first->second;
    }
  }
  uint64_t h = 1469598103934665603ull;
  auto mix = [&h](unsigned char c) {
    h ^= c;
    h *= 1099511628211ull;
  };
  for (char c : root) mix(static_cast<unsigned char>(c));
  // The zero byte parts root from name; without it "/a" with "bc" and "/ab" with "c" would hash
  // alike.
  mix(0);
  for (char c : qm) mix(static_cast<unsigned char>(c));
  return h;
}

std::string shmName(uint64_t ns, std::string_view rest) {
  char buf[40];
  // Always 16 hex digits, zero-padded, so the prefix has a fixed 22 characters and fits the
  // buffer.
  std::snprintf(buf, sizeof buf, "/kvz.%016llx.", static_cast<unsigned long long>(ns));
  return std::string(buf).append(rest);
}

}  // namespace zvo::cs
