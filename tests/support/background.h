// Programs of the stage run in the background by tests, and the loopback
// ports they listen on.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zvo::test {

// A loopback TCP port of the kernel's choosing, free when asked; 0 if none.
int free_loopback_port();
// A plain socket connected to the loopback port; -1 when it could not be.
int connect_loopback(int port);
// Whether something takes connections on the loopback port.
bool loopback_accepts(int port);
// Whether the process has ended: gone, or a zombie not yet reaped by the
// process that inherited it.
bool process_gone(pid_t pid);

// A program of the stage's bin/ running in the background, its standard
// output and error appended to a file; killed with SIGKILL and reaped at
// the end if it still runs.
class BackgroundProgram {
 public:
  BackgroundProgram(const std::string &program, const std::vector<std::string> &args, const std::string &log);
  ~BackgroundProgram();
  BackgroundProgram(const BackgroundProgram &) = delete;
  BackgroundProgram &operator=(const BackgroundProgram &) = delete;

  // Sends sig and waits for the end; the exit code, or -signal.
  int kill(int sig);
  // Waits for the end; the exit code, or -signal.
  int wait();
  bool running();
  pid_t pid() const { return pid_; }
  // What the program has written so far.
  std::string output() const;

 private:
  void reaped(int status);
  std::string log_;
  pid_t pid_ = -1;
  int status_ = -1;
};

}  // namespace zvo::test
