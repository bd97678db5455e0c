// What an operator meets running the programs by hand: a new queue
// manager's channel commands, programs started by a command, the stop of
// a queue manager with programs attached, and the programs' own answers
// to bad or missing arguments.
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/background.h"
#include "tests/support/qm_fixture.h"
#include "zvo/kv.h"

namespace {

using zvo::test::run_program;

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Runs the shell command with its standard output and error in a pipe, as
// out=$(...) does, reading until the pipe's end or until the guard (far
// longer than the command takes) runs out; false when the end never came.
bool capture(const std::string &command, std::string *output, int *code) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char *>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  bool ended = false;
  char buf[4096];
  for (int waited = 0; waited < 240;) {
    pollfd p{fds[0], POLLIN, 0};
    int n = ::poll(&p, 1, 500);
    if (n == 0) {
      ++waited;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    ssize_t got = ::read(fds[0], buf, sizeof buf);
    if (got > 0) {
      output->append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    ended = true;
    break;
  }
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ended;
}

class Operator : public ::testing::Test {
 protected:
  std::string path(const std::string &name) const { return qm_.root() + "/" + name; }
  std::string bin(const std::string &program) const { return std::string(ZVO_STAGE_DIR) + "/bin/" + program; }

  // Runs the script through runkvsc -e on the queue manager; its exit code,
  // the report in *report.
  int script(const std::string &text, std::string *report, const std::vector<std::string> &options = {}) {
    static int n = 0;
    const std::string in = path("script" + std::to_string(++n) + ".in");
    std::ofstream(in) << text;
    std::string command = "exec \"$0\" -e";
    for (const auto &o : options) command += " " + o;
    command += " \"$1\" <\"$2\"";
    return run_program("/bin/sh", {"-c", command, bin("runkvsc"), qm_.name(), in}, report);
  }

  zvo::test::QueueManagerProcess qm_{"QMO"};
};

// A new queue manager answers channel inquiries before any client
// connection channel exists; one whose client channel table was lost gets
// it back when it starts, and a restarted one answers before any channel
// has run.
TEST_F(Operator, ChannelInquiriesWorkOnANewQueueManager) {
  const std::string table = path("qmgrs/QMO/DZOCLCHL.TAB");
  EXPECT_TRUE(std::filesystem::exists(table));
  std::string report;
  ASSERT_EQ(script("DEFINE CHANNEL(A.B) CHLTYPE(SDR) TRPTYPE(TCP) CONNAME('127.0.0.1(1)') XMITQ(X)\n"
                   "DEFINE CHANNEL(A.C) CHLTYPE(RCVR) TRPTYPE(TCP)\n",
                   &report),
            0)
      << report;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "new" : "restarted");
    EXPECT_EQ(script("DISPLAY CHANNEL(A.B)\nDISPLAY CHANNEL(*)\n", &report), 0) << report;
    size_t at = 0, shown = 0;
    while ((at = report.find("CHANNEL(A.", at)) != std::string::npos) ++shown, ++at;
    EXPECT_EQ(shown, 3u) << report;
    if (round == 0) {
      qm_.stop(false);
      std::filesystem::remove(table);
      qm_.start();
      EXPECT_TRUE(std::filesystem::exists(table));
    }
  }
}

// A program started by a command does not keep the command's output
// open: the caller reading it sees its end when the command ends.
TEST_F(Operator, ProgramsStartedByACommandLeaveTheCallersOutputAlone) {
  std::string out;
  int code = -1;
  ASSERT_TRUE(capture("printf 'START CHINIT INITQ(SYSTEM.CHANNEL.INITQ)\\n' | '" + bin("runkvsc") + "' -e QMO", &out,
                      &code))
      << "the command's output never ended:\n" << out;
  EXPECT_EQ(code, 0) << out;
}

// A controlled stop ends the listener of the queue manager, and gives up
// with what it waited for when a program does not let go.
TEST_F(Operator, AControlledStopEndsTheListenerAndGivesUpOnAProgramThatHoldsOn) {
  const int port = zvo::test::free_loopback_port();
  ASSERT_NE(port, 0);
  zvo::test::BackgroundProgram listener("runkvlsr", {"-t", "TCP", "-p", std::to_string(port), "-m", "QMO"},
                                        path("listener.log"));
  for (int i = 0; i < 3000 && !zvo::test::loopback_accepts(port); ++i) {
    ASSERT_TRUE(listener.running()) << listener.output();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // This process holds a connection of its own and does nothing with it.
  char name[48];
  std::memset(name, ' ', sizeof name);
  std::memcpy(name, "QMO", 3);
  KVHCONN h = KVHC_UNUSABLE_HCONN;
  int32_t cc = 0, reason = 0;
  zrtKVCONN(name, &h, &cc, &reason);
  ASSERT_NE(cc, KVCC_FAILED) << reason;
  std::string out;
  EXPECT_EQ(qm_.kvqm({"stop", "-t", "1", "QMO"}, &out), 3) << out;
  EXPECT_NE(out.find("waiting for"), std::string::npos) << out;
  EXPECT_NE(out.find("within 1 seconds"), std::string::npos) << out;
  EXPECT_NE(out.find("kvqm stop -i QMO"), std::string::npos) << out;
  // The listener saw the queue manager quiesce and ended by itself.
  for (int i = 0; i < 3000 && listener.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(listener.running()) << "the listener did not end with its queue manager";
  EXPECT_EQ(listener.wait(), 0) << listener.output();
  EXPECT_NE(read_file(path("qmgrs/QMO/errors/DZOERR01.LOG")).find("DZO9560"), std::string::npos);
  // The stop asked for goes on: the last connection gone, it ends.
  KVDISC(&h, &cc, &reason);
  for (int i = 0; i < 3000 && qm_.pid() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(qm_.pid(), 0);
}

// kvqm answers a bad command line with what was wrong, the usage and 2,
// help and version with 0; it shows values as words, a remote queue as one
// without a depth, and a transmission queue's message by where it goes.
TEST_F(Operator, KvqmSaysWhatWasWrongAndShowsWhatAnOperatorReads) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char *says;
  };
  const Case cases[] = {
      {{"--help"}, 0, "usage: kvqm create QM"},
      {{"--version"}, 0, "kvqm "},
      {{"get", "-h"}, 0, "usage: kvqm get QM Q [-w ms]"},
      {{}, 2, "no subcommand"},
      {{"frob"}, 2, "'frob' is not a subcommand"},
      {{"get", "QMO", "Q", "-w", "abc"}, 2, "-w takes a wait"},
      {{"stop", "-t", "soon", "QMO"}, 2, "-t takes a number"},
      {{"stop", "-x", "QMO"}, 2, "-x is not an option of stop"},
      {{"create"}, 2, "create needs more arguments"},
      {{"depth", "QMO", "Q", "extra"}, 2, "takes no argument 'extra'"},
      {{"status", "NOQM"}, 1, "does not exist under"},
  };
  for (const Case &c : cases) {
    std::string out;
    EXPECT_EQ(qm_.kvqm(c.args, &out), c.code) << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.says << " in\n" << out;
  }
  std::string out;
  ASSERT_EQ(qm_.kvqm({"define", "QMO", "qlocal", "XQ", "USAGE(XMITQ)"}, &out), 0) << out;
  ASSERT_EQ(qm_.kvqm({"define", "QMO", "qremote", "R1", "RNAME(T)", "RQMNAME(QZ)", "XMITQ(XQ)"}, &out), 0) << out;
  EXPECT_EQ(qm_.kvqm({"depth", "QMO", "R1"}, &out), 1);
  EXPECT_NE(out.find("R1 is a remote queue: it has no depth"), std::string::npos) << out;
  ASSERT_EQ(qm_.kvqm({"put", "QMO", "R1", "payload text"}, &out), 0) << out;
  ASSERT_EQ(qm_.kvqm({"browse", "QMO", "XQ"}, &out), 0) << out;
  EXPECT_NE(out.find(" to T at QZ: payload text"), std::string::npos) << out;
  ASSERT_EQ(qm_.kvqm({"show", "QMO", "XQ"}, &out), 0) << out;
  for (const char *want : {"USAGE(XMITQ)", "DEFPSIST(NO)", "GET(ENABLED)"})
    EXPECT_NE(out.find(want), std::string::npos) << want << " in\n" << out;
}

using Row = std::vector<std::string>;
using zvo::test::row_of;

// kvqm status of one queue manager lists its local queues with their
// depths and its channels with their status; the SYSTEM.* ones with -a
// only; a queue manager that does not run still has its channels listed.
TEST_F(Operator, KvqmStatusShowsQueuesAndChannelsAtAGlance) {
  std::string out;
  ASSERT_EQ(script("DEFINE QLOCAL(APP.IN)\nDEFINE QLOCAL(XQ) USAGE(XMITQ)\n"
                   "DEFINE QREMOTE(R1) RNAME(T) RQMNAME(QZ) XMITQ(XQ)\n"
                   "DEFINE CHANNEL(VRB.S) CHLTYPE(SDR) CONNAME('127.0.0.1(1)') XMITQ(XQ) TRPTYPE(TCP)\n"
                   "DEFINE CHANNEL(HALTED.S) CHLTYPE(SDR) CONNAME('127.0.0.1(1)') XMITQ(XQ) TRPTYPE(TCP)\n"
                   "DEFINE CHANNEL(VRB.R) CHLTYPE(RCVR) TRPTYPE(TCP)\n"
                   "STOP CHANNEL(HALTED.S)\n",
                   &out),
            0)
      << out;
  for (const char *m : {"one", "two"}) ASSERT_EQ(qm_.kvqm({"put", "QMO", "APP.IN", m}, &out), 0) << out;
  ASSERT_EQ(qm_.kvqm({"put", "QMO", "R1", "three"}, &out), 0) << out;

  ASSERT_EQ(qm_.kvqm({"status", "QMO"}, &out), 0) << out;
  EXPECT_EQ(out.find("queue manager QMO is running"), 0u) << out;
  struct Want {
    const char *name;
    Row row;
  };
  const Want running[] = {
      {"QUEUE", {"QUEUE", "TYPE", "DEPTH"}},
      {"APP.IN", {"APP.IN", "local", "2"}},
      {"XQ", {"XQ", "xmitq", "1"}},
      {"R1", {}},
      {"SYSTEM.DEAD.LETTER.QUEUE", {}},
      {"CHANNEL", {"CHANNEL", "TYPE", "STATUS", "INDOUBT"}},
      {"VRB.S", {"VRB.S", "SDR", "INACTIVE", "NO"}},
      {"HALTED.S", {"HALTED.S", "SDR", "STOPPED", "NO"}},
      {"VRB.R", {"VRB.R", "RCVR", "INACTIVE", "NO"}},
  };
  for (const Want &w : running) EXPECT_EQ(row_of(out, w.name), w.row) << w.name << " in\n" << out;
  ASSERT_EQ(qm_.kvqm({"status", "-a", "QMO"}, &out), 0) << out;
  EXPECT_EQ(row_of(out, "SYSTEM.DEAD.LETTER.QUEUE"), (Row{"SYSTEM.DEAD.LETTER.QUEUE", "local", "0"})) << out;
  EXPECT_EQ(row_of(out, "APP.IN"), (Row{"APP.IN", "local", "2"})) << out;

  qm_.stop(false);
  EXPECT_EQ(qm_.kvqm({"status", "QMO"}, &out), 1) << out;
  EXPECT_EQ(out.find("queue manager QMO is not running"), 0u) << out;
  EXPECT_EQ(row_of(out, "QUEUE"), Row{}) << out;
  EXPECT_EQ(row_of(out, "VRB.S"), (Row{"VRB.S", "SDR"})) << out;
  EXPECT_EQ(row_of(out, "VRB.R"), (Row{"VRB.R", "RCVR"})) << out;
}

// Every program answers -h and --version on standard output with 0, and a
// program that fails says so on standard error.
TEST_F(Operator, EveryProgramHelpsAndAFailureIsSaid) {
  for (const char *program : {"runkvchl", "runkvlsr", "runkvchi", "runkvsc", "dzopcsea", "dzorfdmp"}) {
    for (const char *ask : {"-h", "--version"}) {
      std::string out;
      EXPECT_EQ(run_program(program, {ask}, &out), 0) << program << " " << ask << "\n" << out;
      EXPECT_EQ(out.find(ask[1] == 'h' ? "usage: " : program), 0u) << program << " " << ask << "\n" << out;
    }
  }
  struct Case {
    const char *program;
    std::vector<std::string> args;
    const char *says;
  };
  const Case cases[] = {
      {"runkvchi", {"-m", "NOQM"}, "NOQM"},
      {"runkvchi", {"-m", "QMO", "-q", "NO.SUCH.Q"}, "NO.SUCH.Q"},
      {"runkvchl", {"-c", "NO.SUCH.CHL", "-m", "QMO"}, "channel NO.SUCH.CHL failed"},
      {"runkvlsr", {}, "the listener failed"},
      {"dzorfdmp", {"QMO", "nonsense"}, "unknown command 'nonsense'"},
  };
  for (const Case &c : cases) {
    std::string out;
    EXPECT_NE(run_program(c.program, c.args, &out), 0) << c.program << "\n" << out;
    EXPECT_NE(out.find(c.says), std::string::npos) << c.program << ": " << c.says << " in\n" << out;
  }
}

// A second command server of a queue manager is refused while the first
// serves; a script sent to the server counts a syntax error and a failed
// command as the direct road does.
TEST_F(Operator, ASecondCommandServerIsRefusedAndTheIndirectRoadCountsFailures) {
  zvo::test::BackgroundProgram first("dzopcsea", {"QMO"}, path("server.log"));
  std::string out;
  for (int i = 0; i < 3000; ++i) {
    ASSERT_TRUE(first.running()) << first.output();
    qm_.kvqm({"show", "QMO", "SYSTEM.ADMIN.COMMAND.QUEUE"}, &out);
    if (out.find("IPPROCS(1)") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(out.find("IPPROCS(1)"), std::string::npos) << out;
  EXPECT_EQ(script("DEFINE QLOCAL(A) FOO(\n", &out, {"-w", "60"}), 10) << out;
  EXPECT_EQ(script("DEFINE QLOCAL(A)\n", &out, {"-w", "60"}), 0) << out;
  EXPECT_EQ(script("DEFINE QLOCAL(A)\n", &out, {"-w", "60"}), 10) << out;
  zvo::test::BackgroundProgram second("dzopcsea", {"QMO"}, path("second.log"));
  for (int i = 0; i < 3000 && second.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_FALSE(second.running()) << "the second command server runs beside the first";
  EXPECT_EQ(second.wait(), 20);
  EXPECT_NE(second.output().find("running already"), std::string::npos) << second.output();
  EXPECT_TRUE(first.running());
}

// A failed command's reply names the object and says what the reason
// means.
TEST_F(Operator, FailedRepliesNameTheObjectAndSayWhatWentWrong) {
  std::string report;
  script("DEFINE QLOCAL(APP.IN)\nDEFINE QLOCAL(XQ) USAGE(XMITQ)\n"
         "DEFINE CHANNEL(VRB.S) CHLTYPE(SDR) CONNAME('h(1)') XMITQ(XQ) TRPTYPE(TCP)\n",
         &report);
  ASSERT_EQ(qm_.kvqm({"put", "QMO", "APP.IN", "x"}, &report), 0) << report;
  EXPECT_NE(script("DEFINE QLOCAL(APP.IN)\nDELETE QLOCAL(APP.IN)\n"
                   "DEFINE CHANNEL(VRB.S) CHLTYPE(RCVR) TRPTYPE(TCP) REPLACE\n"
                   "DEFINE CHANNEL(VRB.S) CHLTYPE(SDR) CONNAME('h(1)') XMITQ(XQ) TRPTYPE(TCP)\n"
                   "REFRESH CLUSTER(CL*)\n",
                   &report),
            0);
  for (const char *want : {"DZO8150: Object 'APP.IN' exists already (reason 4001).",
                           "DZO8143: Queue 'APP.IN' is not empty", "DZO8151: Channel 'VRB.S' is of type 1",
                           "DZO8226: Channel 'VRB.S' exists already.",
                           "DZO8424: A name given in the command for 'CL*' is not valid (reason 4008)."})
    EXPECT_NE(report.find(want), std::string::npos) << want << " in\n" << report;
}

}  // namespace
