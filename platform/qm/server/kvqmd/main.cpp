// kvqmd QM [--ready-fd N]: the server of one queue manager. Started by
// "kvqm start", which waits on the ready descriptor for "OK" or the reason
// the server could not start.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/cluster/cache_layout.h"
#include "platform/qm/common/ini.h"
#include "platform/qm/common/paths.h"
#include "platform/qm/common/text.h"
#include "platform/qm/server/log.h"
#include "platform/qm/server/server.h"
#include "zvo/cs.h"

namespace {

int g_ready_fd = -1;

void tell_ready(const std::string &text) {
  if (g_ready_fd < 0) {
    if (text != "OK") std::fprintf(stderr, "kvqmd: %s\n", text.c_str());
    return;
  }
  std::string line = text + "\n";
  [[maybe_unused]] ssize_t n = ::write(g_ready_fd, line.data(), line.size());
  ::close(g_ready_fd);
  g_ready_fd = -1;
}

int fail(const std::string &text, int code) {
  zvo::qm::log_line(text);
  tell_ready(text);
  return code;
}

// Only the server's own descriptors stay open: a pipe of whoever started
// kvqm, held here, would keep its reader waiting for as long as the server
// runs.
void close_inherited(int keep) {
  auto close_from = [](unsigned from, unsigned to) {
    if (from > to) return;
    if (::close_range(from, to, 0) == 0) return;
    long max = std::min<long>(::sysconf(_SC_OPEN_MAX), 65536);
    for (long fd = from; fd <= std::min<long>(to, max); ++fd) ::close(static_cast<int>(fd));
  };
  if (keep < 3) {
    close_from(3, ~0U);
    return;
  }
  close_from(3, static_cast<unsigned>(keep) - 1);
  close_from(static_cast<unsigned>(keep) + 1, ~0U);
}

// Standard input and output go to /dev/null, standard error to its file.
void redirect_standard(const std::string &log) {
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    if (null_fd > STDERR_FILENO) ::close(null_fd);
  }
  int log_fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (log_fd >= 0) {
    ::dup2(log_fd, STDERR_FILENO);
    if (log_fd > STDERR_FILENO) ::close(log_fd);
  }
}

zvo::qm::Store::Sync sync_setting(const std::string &qm) {
  auto v = zvo::qm::ini_value(zvo::qm::qm_ini_path(qm), "Store", "Synchronous");
  if (v && (*v == "NORMAL" || *v == "normal")) return zvo::qm::Store::Sync::Normal;
  if (v && (*v == "OFF" || *v == "off")) return zvo::qm::Store::Sync::Off;
  return zvo::qm::Store::Sync::Full;
}

// Store: MessageCacheSize=<n>[K|M|G]: the bytes of stored messages' bodies
// kept in memory. A value that is not one keeps the default, with a line in
// the log.
size_t cache_setting(const std::string &qm) {
  auto v = zvo::qm::ini_value(zvo::qm::qm_ini_path(qm), "Store", "MessageCacheSize");
  if (!v) return zvo::qm::BodyCache::kDefaultBudget;
  const std::string &t = *v;
  size_t i = 0;
  unsigned long long n = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9' && n < (1ULL << 50)) n = n * 10 + static_cast<unsigned>(t[i++] - '0');
  int shift = 0;
  if (i + 1 == t.size()) {
    switch (t[i]) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: shift = -1;
    }
    ++i;
  }
  if (i == 0 || i != t.size() || shift < 0 || n >= (1ULL << 50) >> shift) {
    zvo::qm::log_line("qm.ini Store: MessageCacheSize=" + t + " is not a size (bytes, or with K, M or G); " +
                      std::to_string(zvo::qm::BodyCache::kDefaultBudget >> 20) + "M is used");
    return zvo::qm::BodyCache::kDefaultBudget;
  }
  return static_cast<size_t>(std::min<unsigned long long>(n << shift, SIZE_MAX));
}

// The cluster cache of the queue manager, made at start as the queue
// manager's own set-up makes it and gone when the server ends. There is no
// repository manager here to take it over, so it is open to every process
// of the queue manager from the start.
class ClusterCache {
 public:
  ClusterCache() = default;
  ClusterCache(const ClusterCache &) = delete;
  ClusterCache &operator=(const ClusterCache &) = delete;
  ~ClusterCache() {
    if (made_) xcsDestroySharedMemSet(set_, 0);
  }
  uint32_t make(const std::string &qm) {
    HSUBPOOL subpool{};
    if (uint32_t rc = kvzSubpoolForQM(qm.c_str(), &subpool); rc != 0) return rc;
    zvo::cluster::CacheLayout layout;
    layout.available = true;
    uint32_t rc = zvo::cluster::create_cache(subpool, layout, &set_);
    made_ = rc == 0;
    return rc;
  }

 private:
  HSHMEMS set_ = NULL_HSHMEMS;
  bool made_ = false;
};

std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

}  // namespace

int main(int argc, char **argv) {
  std::string qm;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ready-fd" && i + 1 < argc) {
      g_ready_fd = std::atoi(argv[++i]);
      ::fcntl(g_ready_fd, F_SETFD, FD_CLOEXEC);
    } else if (qm.empty()) {
      qm = a;
    } else {
      std::fprintf(stderr, "usage: kvqmd QMNAME [--ready-fd N]\n");
      return 2;
    }
  }
  close_inherited(g_ready_fd);
  if (!zvo::qm::valid_qm_name(qm)) {
    tell_ready("'" + qm + "' is not a valid queue manager name");
    return 2;
  }
  std::string dir = zvo::qm::qm_data_path(qm);
  struct stat st;
  if (::stat(zvo::qm::qm_store_path(qm).c_str(), &st) != 0) {
    tell_ready("queue manager " + qm + " does not exist");
    return 2;
  }
  zvo::qm::make_dirs(dir + "/errors");
  zvo::qm::open_log(qm);
  redirect_standard(zvo::qm::qm_stderr_path(qm));

  // One server per queue manager: the lock is held for the server's life
  // and names its pid.
  int lock_fd = ::open((dir + "/kvqmd.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (lock_fd < 0) return fail("cannot open " + dir + "/kvqmd.lock: " + std::strerror(errno), 1);
  if (kvzCheckOwnObject(lock_fd, (dir + "/kvqmd.lock").c_str(), qm.c_str()) != 0)
    return fail("queue manager " + qm + " cannot start: " + dir +
                    "/kvqmd.lock belongs to another user or is open to all; see the error log",
                1);
  if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
    tell_ready("queue manager " + qm + " is already running");
    return 3;
  }
  std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(lock_fd, 0) != 0 || ::pwrite(lock_fd, pid.data(), pid.size(), 0) < 0)
    return fail("cannot write " + dir + "/kvqmd.lock", 1);

  // Signals arrive through the server's loop; every thread blocks them.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  ::pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  std::unique_ptr<zvo::qm::QueueManager> manager;
  try {
    auto store = zvo::qm::Store::open(zvo::qm::qm_store_path(qm), false, sync_setting(qm));
    manager = std::make_unique<zvo::qm::QueueManager>(qm, std::move(store));
    manager->set_body_budget(cache_setting(qm));
    manager->load();
    if (!manager->store().make_all_durable()) throw zvo::qm::StoreError("its store's log cannot be synced");
  } catch (const std::exception &e) {
    return fail("queue manager " + qm + " cannot start: " + e.what(), 1);
  }
  // The page that tells every process of the queue manager it is ending
  // must be the server's own.
  if (uint32_t rc = kvzSetQMEnding(qm.c_str(), 0); rc != 0)
    return fail("queue manager " + qm + " cannot start: its shared-memory state page " +
                    (rc == xcsRC_NOT_OURS ? std::string("belongs to another user or is open to all; see the error log")
                                          : "could not be made (" + hex(rc) + ")"),
                1);
  ClusterCache cluster_cache;
  if (uint32_t rc = cluster_cache.make(qm); rc != 0)
    return fail("queue manager " + qm + " cannot start: the cluster cache could not be made (" + hex(rc) + "); " +
                    (rc == xcsRC_NOT_OURS ? "a shared-memory object of it belongs to another user or is open to all; "
                                            "see the error log"
                                          : "check the space for shared memory in /dev/shm"),
                1);
  int code = 0;
  {
    zvo::qm::Server server(*manager);
    std::string error;
    if (!server.listen(zvo::qm::qm_socket_path(qm), error)) return fail(error, 1);
    kvzSetQMEnding(qm.c_str(), 0);
    zvo::qm::log_line("queue manager " + qm + " started");
    tell_ready("OK");
    try {
      server.run();
    } catch (const std::exception &e) {
      zvo::qm::log_line(std::string("the server failed: ") + e.what());
      code = 1;
    }
    // Connection threads use the queue manager until they have ended, so
    // they are waited for before it goes.
    server.finish();
    manager.reset();
    [[maybe_unused]] int rc = ::ftruncate(lock_fd, 0);
    ::close(lock_fd);
  }
  return code;
}
