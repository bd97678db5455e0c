#include "platform/qm/server/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace zvo::qm {

namespace {
std::mutex g_lock;
int g_fd = -1;
}  // namespace

void open_log(const std::string &path) {
  std::lock_guard g(g_lock);
  if (g_fd >= 0) ::close(g_fd);
  g_fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
}

void log_line(const std::string &text) {
  time_t t = ::time(nullptr);
  tm lt;
  ::localtime_r(&t, &lt);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &lt);
  std::string line = std::string(stamp) + " kvqmd[" + std::to_string(::getpid()) + "] " + text + "\n";
  std::lock_guard g(g_lock);
  int fd = g_fd >= 0 ? g_fd : STDERR_FILENO;
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
}

}  // namespace zvo::qm
