/*
 * Runs stage programs in the background through posix_spawn and answers questions about loopback
 * ports and process ids. Whichever of wait, kill or running first sees a program end goes through
 * reaped, which clears pid_ and keeps the result in status_. Calls after that touch no process,
 * and wait and kill give the kept result again.
 */
#include "tests/support/background.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>

extern char **environ;

namespace zvo::test {
namespace {

sockaddr_in loopback(int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace

int free_loopback_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a = loopback(0);
  socklen_t len = sizeof a;
  // Binding port 0 lets the kernel choose, and getsockname writes its choice back into a.
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
                  ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0;
  ::close(fd);
  return ok ? ntohs(a.sin_port) : 0;
}

int connect_loopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a = loopback(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool loopback_accepts(int port) {
  const int fd = connect_loopback(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool process_gone(pid_t pid) {
  // Signal 0 delivers nothing and only tests for existence. EPERM means the process is there under
  // another user, so only ESRCH counts as gone.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  // The state follows the name, which is in parentheses and may hold any.
  const size_t close = line.rfind(')');
  // In "41 (a) b) Z 1" the last parenthesis is at index 8, so the state is read at index 10. An
  // unreadable stat file leaves line empty and gives false.
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

BackgroundProgram::BackgroundProgram(const std::string &program, const std::vector<std::string> &args,
                                     const std::string &log)
    : log_(log) {
  const std::string path = std::string(ZVO_STAGE_DIR) + "/bin/" + program;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The order matters: descriptor 1 must be the log before 2 is made a copy of it.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  std::vector<char *> argv{const_cast<char *>(path.c_str())};
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // With pid_ at -1 a failed start looks like an ended program, and wait returns the initial
  // status_ of -1.
  if (posix_spawn(&pid_, path.c_str(), &fa, nullptr, argv.data(), environ) != 0) pid_ = -1;
  posix_spawn_file_actions_destroy(&fa);
}

BackgroundProgram::~BackgroundProgram() { kill(SIGKILL); }

int BackgroundProgram::kill(int sig) {
  // The test matters: kill with pid -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, sig);
  return wait();
}

int BackgroundProgram::wait() {
  if (pid_ <= 0) return status_;
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  reaped(st);
  return status_;
}

bool BackgroundProgram::running() {
  if (pid_ <= 0) return false;
  int st = 0;
  // With WNOHANG, 0 means the child exists but has not ended.
  if (::waitpid(pid_, &st, WNOHANG) == 0) return true;
  reaped(st);
  return false;
}

void BackgroundProgram::reaped(int status) {
  pid_ = -1;
  // Exit code 3 is kept as 3, death by SIGKILL as -9.
  status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::string BackgroundProgram::output() const {
  std::ifstream in(log_);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zvo::test
