// Modules loaded at run time: transports and exits.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cs/internal.h"

namespace zvo::cs {
namespace {

// Loads shared objects with dlopen and gives callers small integer handles instead of raw
// pointers. A load turns the name into candidate paths, opens the first regular file that dlopen
// accepts and appends it to one process-wide table. Address queries and unloads find the module
// again through that table, under its lock. A handle works from its load until its unload and is
// refused afterwards.
struct Libraries {
  std::mutex lock;
  std::vector<void *> handles;  // index + 1 is the HLIB; null once unloaded
};
Libraries &libraries() {
  static Libraries l;
  return l;
}

bool isFile(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The directories searched for a plain name: KVZ_LIB, then $KVZ_INSTALL/lib.
std::vector<std::string> searchPath() {
  std::vector<std::string> dirs;
  if (const char *v = std::getenv("KVZ_LIB"); v != nullptr) {
    std::string all(v);
    size_t start = 0;
    // Empty and relative entries are dropped, so "/a::lib:/b" yields /a and /b, in that order.
    while (start <= all.size()) {
      size_t colon = all.find(':', start);
      std::string d = all.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!d.empty() && d[0] == '/') dirs.push_back(d);
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  dirs.push_back(installRoot() + "/lib");
  return dirs;
}

// The handle's module; with take, its slot is emptied. Null when none.
void *library(HLIB h, bool take) {
  auto &libs = libraries();
  std::lock_guard g(libs.lock);
  if (h == 0 || h > libs.handles.size()) return nullptr;
  void *p = libs.handles[h - 1];
  // Emptying the slot under the lock lets just one of two racing unloads get the pointer; the
  // other sees null.
  if (take) libs.handles[h - 1] = nullptr;
  return p;
}

}  // namespace
}  // namespace zvo::cs

using namespace zvo::cs;

extern "C" {

uint32_t xcsLoadFunction(const char *pName, HSUBPOOL /*Subpool*/, void * /*pUnused*/, HLIB *phLibrary,
                         uint32_t /*Options*/) {
  if (pName == nullptr || *pName == '\0' || phLibrary == nullptr) return xcsRC_BAD_PARAMETER;
  if (uint32_t rc = injected("xcsLoadFunction"); rc != 0) return rc;
  try {
    std::string name(pName);
    while (!name.empty() && name.back() == ' ') name.pop_back();
    std::vector<std::string> candidates;
    if (name[0] == '/') {
      // An absolute path given in a definition: loaded as it stands.
      candidates.push_back(name);
    } else {
      // Refuses ".." anywhere in a plain name, even inside "a..b", so the joined path cannot leave
      // the searched directory.
      if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return xcsRC_NAME_REFUSED;
      for (const auto &dir : searchPath()) {
        // For "foo" in /x this tries /x/foo, /x/foo.so and /x/libfoo.so before moving to the next
        // directory.
        candidates.push_back(dir + "/" + name);
        candidates.push_back(dir + "/" + name + ".so");
        candidates.push_back(dir + "/lib" + name + ".so");
      }
    }
    std::string lastError;
    for (const auto &path : candidates) {
      if (!isFile(path)) continue;
      void *h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (h == nullptr) {
        const char *e = dlerror();
        // Copied at once, because a later dl call may overwrite the text dlerror returned.
        lastError = e != nullptr ? e : path;
        continue;
      }
      auto &libs = libraries();
      std::lock_guard g(libs.lock);
      // Slots are appended and not reused, so an old handle can't come to name a newer module.
      libs.handles.push_back(h);
      *phLibrary = static_cast<HLIB>(libs.handles.size());
      if (xtrOn()) traceLine("xcsLoadFunction loaded " + path);
      return xcsRC_OK;
    }
    if (xtrOn()) traceLine("xcsLoadFunction could not load " + name + (lastError.empty() ? "" : ": " + lastError));
    return xcsRC_LOAD_FAILED;
  } catch (...) {
    return xcsRC_NO_RESOURCES;
  }
}

uint32_t xcsQueryProcAddr(HLIB hLibrary, const char *pName, void **ppFunction) {
  if (pName == nullptr || ppFunction == nullptr) return xcsRC_BAD_PARAMETER;
  if (uint32_t rc = injected("xcsQueryProcAddr"); rc != 0) return rc;
  void *h = library(hLibrary, false);
  if (h == nullptr) return xcsRC_BAD_HANDLE;
  dlerror();
  void *f = dlsym(h, pName);
  if (f == nullptr) return xcsRC_NO_SUCH_FUNCTION;
  *ppFunction = f;
  return xcsRC_OK;
}

uint32_t xcsUnloadFunction(HLIB hLibrary) {
  // The slot is emptied before dlclose, so the handle is spent even if dlclose fails.
  void *h = library(hLibrary, true);
  if (h == nullptr) return xcsRC_BAD_HANDLE;
  return dlclose(h) == 0 ? xcsRC_OK : xcsRC_SYSTEM_ERROR;
}

}  // extern "C"
