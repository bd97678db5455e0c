// Channel process start and end, run as real processes: the test program
// below starts as a channel program and ends with its exit code.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "frame_support.h"

extern char **environ;

namespace {

using frame_test::count;

struct ChildRun {
  int exit_code = -1;
  pid_t pid = 0;
  std::string out;
  std::string err;
};

class JobStartEnd : public frame_test::DataRoot {
 protected:
  void TearDown() override {
    for (const char *v : {"KVNOWORK", "KVNOMONITOR", "KVZ_FAULTS"}) unsetenv(v);
    DataRoot::TearDown();
  }

  ChildRun run(std::vector<std::string> args) const {
    args.insert(args.begin(), FRAME_CHILD);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (root_ / "child.out").string();
    const std::string err = (root_ / "child.err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ChildRun r;
    EXPECT_EQ(posix_spawn(&r.pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    EXPECT_EQ(waitpid(r.pid, &status, 0), r.pid);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    r.out = read("child.out");
    r.err = read("child.err");
    return r;
  }
  std::string system_log() const { return read("errors/DZOERR01.LOG"); }
};

TEST_F(JobStartEnd, ExitCodeComesFromTheClassOfTheFinalCode) {
  struct Case {
    const char *code;
    int exit_code;
  };
  for (const Case &c : {Case{"0", 0}, Case{"00806092", 0}, Case{"00009499", 0}, Case{"10009501", 10},
                        Case{"10FFFFFF", 10}, Case{"20009213", 20}, Case{"40000001", 20}, Case{"30000000", 20},
                        Case{"FF000000", 20}}) {
    EXPECT_EQ(run({"end", c.code}).exit_code, c.exit_code) << c.code;
  }
}

TEST(PipeName, IsThePatternWithTheProcessId) {
  char name[cccPIPE_NAME_SIZE + 8];
  std::memset(name, 'x', sizeof name);
  GetPipeName(4711, name);
  EXPECT_STREQ(name, "/tmp/Korvalin.4711");
  GetPipeName(2147483647, name);
  EXPECT_STREQ(name, "/tmp/Korvalin.2147483647");
  EXPECT_LE(std::strlen(name) + 1, static_cast<size_t>(cccPIPE_NAME_SIZE));
}

}  // namespace
