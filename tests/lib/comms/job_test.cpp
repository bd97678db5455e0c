// Channel process start and end, run as real processes: the test program
// below starts as a channel program and ends with its exit code.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "frame_support.h"

// Spawns a separate program for each check and compares what that process leaves behind: its exit
// code, its two output files and the logs under the data root. The base fixture does the spawning,
// and a derived one adds a running queue manager around it. The environment is the channel between
// a test and its child: KVZ_ROOT and the variables a test sets must be in place before run(),
// which hands environ on.
extern char **environ;

namespace {

using frame_test::count;

// exit_code stays -1 when a signal ended the child, so a crash matches none of the expected codes.
// The pid is kept to work out the pipe name after the process is gone.
struct ChildRun {
  int exit_code = -1;
  pid_t pid = 0;
  std::string out;
  std::string err;
};

class JobStartEnd : public frame_test::DataRoot {
 protected:
  void TearDown() override {
    // Environment variables belong to the whole test process; one left set would reach the
    // children of later tests.
    for (const char *v : {"KVNOWORK", "KVNOMONITOR", "KVZ_FAULTS"}) unsetenv(v);
    DataRoot::TearDown();
  }

  ChildRun run(std::vector<std::string> args) const {
    // The program path becomes argv[0], which posix_spawn also takes as the file to run.
    args.insert(args.begin(), FRAME_CHILD);
    std::vector<char *> argv;
    // These pointers lead into the strings of args, so args must not change from here until the
    // spawn.
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string out = (root_ / "child.out").string();
    const std::string err = (root_ / "child.err").string();
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // O_TRUNC matters when a test calls run() repeatedly: each result then holds the output of its
    // own child only.
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ChildRun r;
    EXPECT_EQ(posix_spawn(&r.pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    int status = 0;
    // Waiting comes before the files are read, so the output is complete and the child has ended
    // when run() returns.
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
  // The leading hex digit decides: 0 gives 0 (00806092 included), 1 gives 10 whatever the
  // remaining digits are (10FFFFFF), and 2 or more gives 20, up to FF000000.
  for (const Case &c : {Case{"0", 0}, Case{"00806092", 0}, Case{"00009499", 0}, Case{"10009501", 10},
                        Case{"10FFFFFF", 10}, Case{"20009213", 20}, Case{"40000001", 20}, Case{"30000000", 20},
                        Case{"FF000000", 20}}) {
    EXPECT_EQ(run({"end", c.code}).exit_code, c.exit_code) << c.code;
  }
}

// With a real queue manager QM1 (the default one) running under the test's
// own data root, and its qm.ini.
class JobWithQueueManager : public JobStartEnd {
 protected:
  void SetUp() override {
    // The base goes first because it sets KVZ_ROOT, which the kvqm commands inherit.
    JobStartEnd::SetUp();
    ASSERT_EQ(kvqm("create QM1"), 0);
    ASSERT_EQ(kvqm("start QM1"), 0);
    // Opened for appending, so the stanzas are added behind whatever the file already holds.
    std::ofstream(root_ / "qmgrs/QM1/qm.ini", std::ios::app) << "TCP:\n  Port=1414\nCHANNELS:\n  MaxChannels=20\n";
  }
  void TearDown() override {
    // Stopped while its data root still exists, since the base call removes the directory. The
    // result is ignored because gtest also runs this after a failed SetUp, when nothing may be
    // running.
    kvqm("stop -i QM1");
    JobStartEnd::TearDown();
  }
  static int kvqm(const std::string &args) {
    const std::string cmd = std::string(ZVO_STAGE_DIR) + "/bin/kvqm " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  std::string qm_log() const { return read("qmgrs/QM1/errors/DZOERR01.LOG"); }
  static bool exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
  }
  static std::string pipe_of(pid_t pid) {
    char name[cccPIPE_NAME_SIZE];
    GetPipeName(static_cast<int32_t>(pid), name);
    return name;
  }
};

TEST_F(JobWithQueueManager, ChannelProgramRunsAndEndsWithItsExitCode) {
  struct Case {
    const char *final_code;
    int exit_code;
  };
  for (const Case &c : {Case{"0", 0}, Case{"10009501", 10}, Case{"20009213", 20}}) {
    SCOPED_TRACE(c.final_code);
    // The arguments are threaded start, final code, code to record and destination. The recorded
    // code differs from the final one, and only the final one may decide the exit code.
    const ChildRun r = run({"1", c.final_code, "20009224", "F0000002"});
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.out.find("start 00000000 work yes threads 2\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("pipe yes\n"), std::string::npos) << r.out;
    // Two blocks allocated, one freed by its owner, the other freed with
    // the work at the end after its warning.
    EXPECT_EQ(count(r.out, " allocated @"), 2u) << r.out;
    EXPECT_EQ(count(r.out, "*WARING* Memory "), 1u) << r.out;
    EXPECT_EQ(count(r.out, "] "), 4u) << r.out;
    EXPECT_FALSE(exists(pipe_of(r.pid))) << "the control pipe outlived its process";
  }
  // The error went to the system log and to the queue manager's log, not
  // to the terminal.
  const std::string text = "DZO9224: 'insert' is not a valid key or value.";
  // One data root serves all three rounds and each child records the error once, hence three
  // entries in each log.
  EXPECT_EQ(count(system_log(), text), 3u) << system_log();
  EXPECT_EQ(count(qm_log(), text), 3u) << qm_log();
}

TEST_F(JobWithQueueManager, WorkStructuresRefused) {
  setenv("KVNOWORK", "1", 1);
  const ChildRun r = run({"0", "0"});
  EXPECT_NE(r.out.find("start 20006035 work no threads 1\n"), std::string::npos) << r.out;
  // After a failed start the child passes the start's own code to cccJobEnd, so 20006035 becomes
  // 20 although the final code given was 0.
  EXPECT_EQ(r.exit_code, 20);
  EXPECT_EQ(count(qm_log(), "DZO6035: "), 1u) << qm_log();
}

TEST_F(JobWithQueueManager, JobMonitorUnlessSuppressed) {
  // The value is empty on purpose: the single thread expected below must not depend on any text in
  // the variable.
  setenv("KVNOMONITOR", "", 1);
  ChildRun r = run({"0", "0"});
  EXPECT_NE(r.out.find("start 00000000 work yes threads 1\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.exit_code, 0);
  // A process that runs channels as threads keeps its monitor.
  r = run({"1", "0"});
  // KVNOMONITOR is still set here; only the threaded argument has changed from 0 to 1.
  EXPECT_NE(r.out.find("start 00000000 work yes threads 2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("pipe yes\n"), std::string::npos) << r.out;
  EXPECT_FALSE(exists(pipe_of(r.pid)));
}

TEST_F(JobWithQueueManager, QueueManagerRefusesTheUser) {
  struct Case {
    const char *fault;
    const char *start;
    const char *message;
  };
  // The first two faults give a completion and reason code, which the start turns into a code of
  // its own: 2035 into 20009554, 2059 into 20009557. The third gives a code that comes back
  // unchanged.
  for (const Case &c : {Case{"lpiQMUserInit=2/2035", "start 20009554", "DZO9554: "},
                        Case{"lpiQMUserInit=2/2059", "start 20009557", "DZO9557: "},
                        Case{"lpiObtainQMDetails=0x20009999", "start 20009999", "DZO9999"}}) {
    SCOPED_TRACE(c.fault);
    setenv("KVZ_FAULTS", c.fault, 1);
    const ChildRun r = run({"0", "0"});
    EXPECT_EQ(r.exit_code, 20);
    EXPECT_NE(r.out.find(std::string(c.start) + " work no threads 1\n"), std::string::npos) << r.out;
    // The log grows over the rounds, but each round looks for a different message number, so an
    // earlier entry cannot satisfy a later check.
    EXPECT_NE(system_log().find(c.message), std::string::npos) << system_log();
  }
  EXPECT_NE(system_log().find("(completion code 2, reason 2035)"), std::string::npos) << system_log();
}

TEST(PipeName, IsThePatternWithTheProcessId) {
  char name[cccPIPE_NAME_SIZE + 8];
  // Filling the buffer with a visible character makes a missing terminator show up in the string
  // comparison.
  std::memset(name, 'x', sizeof name);
  GetPipeName(4711, name);
  EXPECT_STREQ(name, "/tmp/Korvalin.4711");
  // The largest process id gives the longest name: 14 characters of prefix and 10 digits, 25 bytes
  // with the terminator.
  GetPipeName(2147483647, name);
  EXPECT_STREQ(name, "/tmp/Korvalin.2147483647");
  EXPECT_LE(std::strlen(name) + 1, static_cast<size_t>(cccPIPE_NAME_SIZE));
}

}  // namespace
