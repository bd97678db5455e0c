// Program execution and process checks.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/cs/internal.h"

extern char **environ;

namespace zvo::cs {
namespace {

constexpr size_t kMaxBlock = 1u << 20;
constexpr size_t kMaxStrings = 4096;

// "a\0b\0\0" as strings; false when the block has no end within bounds.
bool splitBlock(const char *block, std::vector<std::string> &out) {
  size_t at = 0;
  while (out.size() < kMaxStrings) {
    size_t n = strnlen(block + at, kMaxBlock - at);
    if (at + n >= kMaxBlock) return false;
    if (n == 0) return true;
    out.emplace_back(block + at, n);
    at += n + 1;
  }
  return false;
}

std::vector<char *> pointers(std::vector<std::string> &strings) {
  std::vector<char *> out;
  for (auto &s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Waits for one child so that it never stays a zombie.
void *reap(void *arg) {
  pid_t pid = static_cast<pid_t>(reinterpret_cast<intptr_t>(arg));
  int status;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return nullptr;
}

void startReaper(pid_t pid) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, 64 * 1024);
  pthread_t t;
  if (pthread_create(&t, &attr, reap, reinterpret_cast<void *>(static_cast<intptr_t>(pid))) != 0) {
    // No thread for it: the child is reaped, if ever, by xcsCheckProcess.
  }
  pthread_attr_destroy(&attr);
}

}  // namespace
}  // namespace zvo::cs

using namespace zvo::cs;

extern "C" {

uint32_t xcsExecProgram(const char *pProgram, uint32_t /*Options*/, const char *pArguments,
                        const char *pEnvironment, uint32_t /*Flags*/, uint32_t /*Reserved*/,
                        int32_t *pProcessId) {
  if (pProgram == nullptr || *pProgram == '\0') return xcsRC_BAD_PARAMETER;
  if (uint32_t rc = injected("xcsExecProgram"); rc != 0) return rc;
  try {
    std::vector<std::string> args, env;
    if (pArguments != nullptr && !splitBlock(pArguments, args)) return xcsRC_BAD_PARAMETER;
    if (args.empty()) args.emplace_back(pProgram);
    if (pEnvironment != nullptr && !splitBlock(pEnvironment, env)) return xcsRC_BAD_PARAMETER;
    std::vector<char *> argv = pointers(args);
    std::vector<char *> envp = pointers(env);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // No descriptor of the caller passes to the program: a channel program
    // must not hold its parent's queue-manager or listener sockets open,
    // nor the terminal or pipe of whoever ran the command that started it,
    // which would otherwise wait for the program's end. Its messages go to
    // the logs.
    for (int fd = 0; fd <= 2; ++fd)
      posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    int err = posix_spawn(&pid, pProgram, &actions, &attr, argv.data(),
                          pEnvironment != nullptr ? envp.data() : environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
      if (xtrOn()) traceLine(std::string("xcsExecProgram ") + pProgram + ": " + std::strerror(err));
      return err == EAGAIN || err == ENOMEM ? xcsRC_NO_RESOURCES : xcsRC_PROGRAM_NOT_STARTED;
    }
    startReaper(pid);
    if (pProcessId != nullptr) *pProcessId = static_cast<int32_t>(pid);
    return xcsRC_OK;
  } catch (...) {
    return xcsRC_NO_RESOURCES;
  }
}

uint32_t xcsCheckProcess(int32_t ProcessId) {
  if (ProcessId <= 0) return xcsRC_BAD_PARAMETER;
  if (kill(static_cast<pid_t>(ProcessId), 0) != 0 && errno == ESRCH) return xcsRC_PROCESS_GONE;
  // A zombie has ended, whoever is yet to reap it.
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(ProcessId));
  FILE *f = std::fopen(path, "re");
  if (f == nullptr) return errno == ENOENT ? xcsRC_PROCESS_GONE : xcsRC_OK;
  char buf[512];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char *close = std::strrchr(buf, ')');
  if (close != nullptr && close[1] == ' ' && (close[2] == 'Z' || close[2] == 'X')) return xcsRC_PROCESS_GONE;
  return xcsRC_OK;
}

}  // extern "C"
