/*
 * Gives a test a data root of its own and drives a queue manager in it by running kvqm as a child
 * process. The server is not a child of the test, so its state is read from the lock file under
 * the root: a held lock means it runs, and the file's text gives its pid. Stopping, killing and
 * cleaning up all rely on that lock.
 */
#include "tests/support/qm_fixture.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

extern char **environ;

namespace zvo::test {

std::vector<std::string> row_of(const std::string &output, const std::string &first) {
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::vector<std::string> row;
    for (std::string w; words >> w;) row.push_back(w);
    // Whole words are compared, so "QM1" does not match a line starting with "QM10".
    if (!row.empty() && row[0] == first) return row;
  }
  return {};
}

int run_program(const std::string &program, const std::vector<std::string> &args, std::string *output,
                const std::map<std::string, std::string> &env) {
  std::string path = program.find('/') == std::string::npos ? std::string(ZVO_STAGE_DIR) + "/bin/" + program : program;
  int fds[2];
  // Both pipe ends close at exec, while the copies dup2 puts on 1 and 2 stay open, so the program
  // holds the pipe only as its output.
  if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    for (const auto &[k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(path.c_str()));
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(path.c_str(), argv.data());
    // Descriptor 2 is already the pipe, so this message ends up in the caller's output, with exit
    // code 127.
    std::fprintf(stderr, "cannot run %s: %s\n", path.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  // Reading comes before waitpid because a child that fills the pipe would block and never exit.
  // End of file arrives only once every holder of the write end has closed it, which is why the
  // parent closed its own copy first.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = out;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? -WTERMSIG(status) : -1;
}

TempRoot::TempRoot() {
  char tmpl[] = "/tmp/zvo-test-XXXXXX";
  // mkdtemp writes the final name over the X's, so tmpl must be a writable array.
  const char *made = ::mkdtemp(tmpl);
  if (made == nullptr) {
    ADD_FAILURE() << "mkdtemp: " << std::strerror(errno);
    return;
  }
  path_ = made;
  if (const char *old = std::getenv("KVZ_ROOT")) {
    had_root_ = true;
    old_root_ = old;
  }
  ::setenv("KVZ_ROOT", path_.c_str(), 1);
}

TempRoot::~TempRoot() {
  if (had_root_)
    ::setenv("KVZ_ROOT", old_root_.c_str(), 1);
  else
    ::unsetenv("KVZ_ROOT");
  // FTW_DEPTH visits a directory after its contents, as remove needs it empty. FTW_PHYS removes
  // symbolic links themselves and does not follow them.
  if (path_.empty()) return;
  ::nftw(
      path_.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
}

// root_ is declared first, so KVZ_ROOT already names the new directory when kvqm creates the queue
// manager. After a failed create nothing is started.
QueueManagerProcess::QueueManagerProcess(std::string name, bool start_now, std::map<std::string, std::string> env)
    : name_(std::move(name)), env_(std::move(env)) {
  std::string out;
  int rc = kvqm({"create", name_}, &out);
  if (rc != 0) {
    ADD_FAILURE() << "kvqm create " << name_ << ": " << out;
    return;
  }
  if (start_now) start();
}

// This body runs before root_ is destroyed, so the lock file can still be read and the server is
// down before its directory is removed.
QueueManagerProcess::~QueueManagerProcess() {
  if (pid() != 0) {
    std::string out;
    kvqm({"stop", "-i", name_}, &out);
  }
  // A server that did not stop is not left behind.
  if (pid() != 0) kill_server();
}

std::string QueueManagerProcess::padded_name() const {
  std::string s = name_;
  // "QM1" gets 45 blanks; a name longer than 48 is cut.
  s.resize(48, ' ');
  return s;
}

// env_ is read at each run, so set_env affects later commands but not a server already running.
int QueueManagerProcess::kvqm(const std::vector<std::string> &args, std::string *output) const {
  return run_program("kvqm", args, output, env_);
}

void QueueManagerProcess::start() {
  std::string out;
  int rc = kvqm({"start", name_}, &out);
  if (rc != 0) ADD_FAILURE() << "kvqm start " << name_ << ": " << out;
}

void QueueManagerProcess::stop(bool immediate) {
  std::string out;
  std::vector<std::string> args = {"stop"};
  if (immediate) args.push_back("-i");
  args.push_back(name_);
  int rc = kvqm(args, &out);
  if (rc != 0) ADD_FAILURE() << "kvqm stop " << name_ << ": " << out;
}

// The lock is only tried, never waited for. Getting it means no server runs, so a pid left in the
// file by an ended one yields 0.
pid_t qm_server_pid(const std::string &root, const std::string &name) {
  std::string lock = root + "/qmgrs/" + name + "/kvqmd.lock";
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  // The server holds the lock while it runs.
  bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0;
  if (!held) ::flock(fd, LOCK_UN);
  char buf[32] = {};
  // One byte of the zeroed buffer is left unread so that atol finds a terminator.
  ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  ::close(fd);
  if (!held || n <= 0) return 0;
  return static_cast<pid_t>(std::atol(buf));
}

void kill_qm_server(const std::string &root, const std::string &name) {
  pid_t p = qm_server_pid(root, name);
  if (p == 0) return;
  ::kill(p, SIGKILL);
  // The server is not our child: wait for its lock to be released.
  std::string lock = root + "/qmgrs/" + name + "/kvqmd.lock";
  // The blocking flock returns once the kernel has dropped the dead server's lock. If the file
  // cannot be opened there is nothing to wait on.
  int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    ::flock(fd, LOCK_EX);
    ::flock(fd, LOCK_UN);
    ::close(fd);
  }
}

pid_t QueueManagerProcess::pid() const { return qm_server_pid(root(), name_); }

void QueueManagerProcess::kill_server() { kill_qm_server(root(), name_); }

}  // namespace zvo::test
