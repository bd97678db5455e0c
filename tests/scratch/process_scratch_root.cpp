// Every test process gets a data root of its own before any test runs, so a
// test that does not make its own never writes to the machine's /var/zvo and
// tests running side by side never share one. Linked into every test binary.
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string g_root;
pid_t g_owner = 0;

void remove_root() {
  // A forked child that exits must not take its parent's root away.
  if (g_root.empty() || ::getpid() != g_owner) return;
  ::nftw(
      g_root.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

struct ScratchRoot {
  ScratchRoot() {
    if (std::getenv("KVZ_ROOT") != nullptr) return;  // the caller chose one
    const char *tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/zvo-test-root-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("test scratch root: mkdtemp");
      std::_Exit(2);
    }
    g_root = tmpl;
    g_owner = ::getpid();
    ::setenv("KVZ_ROOT", g_root.c_str(), 1);
    std::atexit(remove_root);
  }
};

const ScratchRoot g_scratch_root;

}  // namespace
