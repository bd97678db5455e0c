/*
 * Keeps one mutex-guarded name and routes each log line by it, falling back to standard error.
 */
#include "platform/qm/server/log.h"

#include <unistd.h>

#include <mutex>

#include "zvo/cs.h"

namespace zvo::qm {

namespace {
std::mutex g_lock;
std::string g_qm;
}  // namespace

void open_log(const std::string &qm) {
  std::lock_guard g(g_lock);
  g_qm = qm;
}

void log_line(const std::string &text) {
  std::string qm;
  {
    // Copies the name so that the lock isn't held during the write below.
    std::lock_guard g(g_lock);
    qm = g_qm;
  }
  if (!qm.empty() && kvzWriteLog(qm.c_str(), text.c_str()) == xcsRC_OK) return;
  std::string line = "kvqmd[" + std::to_string(::getpid()) + "] " + text + "\n";
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace zvo::qm
