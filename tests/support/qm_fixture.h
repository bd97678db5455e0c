// A queue manager of the stand-in, for tests: a private data root
// (KVZ_ROOT) under /tmp, a queue manager created and started in it with the
// real kvqm and kvqmd, and always stopped and removed at the end.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace zvo::test {

// Runs a program of the stage's bin/ (or an absolute path) with args and
// the extra environment; returns its exit code (-signal when killed) and
// its standard output and error together.
int run_program(const std::string &program, const std::vector<std::string> &args, std::string *output = nullptr,
                const std::map<std::string, std::string> &env = {});

// The words of the line of a program's output that begins with the word
// first, as a table row; empty when no line does.
std::vector<std::string> row_of(const std::string &output, const std::string &first);

// A private data root: sets KVZ_ROOT for this process (and so its
// children) and removes the directory at the end.
class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot &) = delete;
  TempRoot &operator=(const TempRoot &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
  std::string old_root_;
  bool had_root_ = false;
};

// The server of queue manager name under the data root while it runs,
// else 0; and its kill with SIGKILL, waiting until it is gone.
pid_t qm_server_pid(const std::string &root, const std::string &name);
void kill_qm_server(const std::string &root, const std::string &name);

class QueueManagerProcess {
 public:
  // Creates queue manager name in a new data root and starts it; env is
  // given to kvqmd (KVZ_FAULTS, for instance).
  explicit QueueManagerProcess(std::string name = "QM1", bool start_now = true,
                               std::map<std::string, std::string> env = {});
  ~QueueManagerProcess();
  QueueManagerProcess(const QueueManagerProcess &) = delete;
  QueueManagerProcess &operator=(const QueueManagerProcess &) = delete;

  const std::string &name() const { return name_; }
  const std::string &root() const { return root_.path(); }
  // The name blank padded to 48, as the queue API takes it.
  std::string padded_name() const;
  void set_env(std::map<std::string, std::string> env) { env_ = std::move(env); }

  // kvqm with args; returns its exit code.
  int kvqm(const std::vector<std::string> &args, std::string *output = nullptr) const;
  void start();
  // kvqm stop (-i when immediate).
  void stop(bool immediate = true);
  // The server's pid while it runs, else 0.
  pid_t pid() const;
  // Kills the server with SIGKILL and waits until it is gone.
  void kill_server();

 private:
  TempRoot root_;
  std::string name_;
  std::map<std::string, std::string> env_;
};

}  // namespace zvo::test
