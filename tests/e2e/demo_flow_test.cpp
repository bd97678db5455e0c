// What a user does to see messages move, done with the programs a user
// runs: queue managers made and started with kvqm, their queues and
// channels defined by command scripts through runkvsc, a listener, the
// channel started by command and by runkvchl, messages put and got with
// kvqm, the channel status displayed, and the channel process killed with
// SIGKILL in the middle of a transfer and started again.
#include <signal.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/background.h"
#include "tests/support/qm_fixture.h"
#include "zvo/cs.h"

namespace {

using zvo::test::BackgroundProgram;
using zvo::test::process_gone;
using zvo::test::run_program;

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class DemoFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = zvo::test::free_loopback_port();
    ASSERT_NE(port_, 0);
    std::string out;
    ASSERT_EQ(qma_.kvqm({"create", "QMB"}, &out), 0) << out;
    ASSERT_EQ(qma_.kvqm({"start", "QMB"}, &out), 0) << out;
    qmb_started_ = true;
  }
  void TearDown() override {
    // A sanitizer's report in a program run in the background is a fault
    // of that program, though its exit code is not seen.
    if (listener_) {
      const std::string out = listener_->output();
      for (const char *report : {"AddressSanitizer", "runtime error:"})
        EXPECT_EQ(out.find(report), std::string::npos) << "the listener:\n" << out;
    }
    listener_.reset();
    // A channel process started by command is not ours to reap.
    if (started_pid_ > 0 && !process_gone(started_pid_)) ::kill(started_pid_, SIGKILL);
    if (qmb_started_) qma_.kvqm({"stop", "-i", "QMB"});
    kvzRemoveQMSharedMem("QMB");
  }

  std::string path(const std::string &name) const { return qma_.root() + "/" + name; }

  // Runs a command script through runkvsc on qm; its exit code, the report
  // in *report. The report goes to a file, not a pipe: a channel started
  // by the script keeps running after runkvsc and holds what it inherited.
  int script(const std::string &qm, const std::string &text, std::string *report) {
    static int n = 0;
    const std::string in = path("script" + std::to_string(++n) + ".in");
    const std::string out = path("script" + std::to_string(n) + ".out");
    std::ofstream(in) << text;
    const int rc = run_program("/bin/sh", {"-c", "exec \"$0\" \"$1\" <\"$2\" >\"$3\" 2>&1",
                                           std::string(ZVO_STAGE_DIR) + "/bin/runkvsc", qm, in, out});
    *report = read_file(out);
    return rc;
  }

  void define_objects(int discint, int batchsz) {
    std::string report;
    ASSERT_EQ(script("QMA",
                     "* the sending side\n"
                     "DEFINE QLOCAL(QMB.XMIT) USAGE(XMITQ)\n"
                     "DEFINE QREMOTE(TO.TARGET) RNAME(TARGET) RQMNAME(QMB) XMITQ(QMB.XMIT)\n"
                     "DEFINE CHANNEL(QMA.TO.QMB) CHLTYPE(SDR) TRPTYPE(TCP) +\n"
                     "       CONNAME('127.0.0.1(" +
                         std::to_string(port_) + ")') XMITQ(QMB.XMIT) BATCHSZ(" + std::to_string(batchsz) +
                         ") DISCINT(" + std::to_string(discint) + ")\n",
                     &report),
              0)
        << report;
    EXPECT_NE(report.find("No commands failed."), std::string::npos) << report;
    ASSERT_EQ(script("QMB",
                     "* the receiving side\n"
                     "DEFINE QLOCAL(TARGET)\n"
                     "DEFINE CHANNEL(QMA.TO.QMB) CHLTYPE(RCVR) TRPTYPE(TCP)\n",
                     &report),
              0)
        << report;
  }

  void start_listener() {
    listener_ = std::make_unique<BackgroundProgram>(
        "runkvlsr", std::vector<std::string>{"-t", "TCP", "-p", std::to_string(port_), "-m", "QMB"},
        path("listener.log"));
    // Ready once the port takes connections.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < limit) {
      if (zvo::test::loopback_accepts(port_)) return;
      ASSERT_TRUE(listener_->running()) << "the listener ended:\n" << listener_->output();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the listener never listened on " << port_;
  }

  // Puts the lines as persistent messages with one kvqm put.
  void put(const std::vector<std::string> &lines) {
    const std::string in = path("put.in");
    {
      std::ofstream f(in);
      for (const auto &l : lines) f << l << '\n';
    }
    std::string out;
    ASSERT_EQ(run_program("/bin/sh", {"-c", "exec \"$0\" put QMA TO.TARGET -p - <\"$1\"",
                                      std::string(ZVO_STAGE_DIR) + "/bin/kvqm", in},
                          &out),
              0)
        << out;
  }

  int depth(const std::string &qm, const std::string &q) {
    std::string out;
    EXPECT_EQ(qma_.kvqm({"depth", qm, q}, &out), 0) << out;
    return std::atoi(out.c_str());
  }

  // Every message on TARGET, one kvqm get each. A get waits for a batch
  // the receiver has put but not yet committed; the depth counts those.
  std::vector<std::string> get_all(int wait_ms) {
    std::vector<std::string> got;
    std::string out;
    while (qma_.kvqm({"get", "QMB", "TARGET", "-w", std::to_string(wait_ms)}, &out) == 0) {
      if (!out.empty() && out.back() == '\n') out.pop_back();
      got.push_back(out);
    }
    return got;
  }

  // Gets until count messages have come, or until nothing has come for a
  // long while.
  std::vector<std::string> get_until(size_t count) {
    std::vector<std::string> got;
    for (int idle = 0; idle < 20 && got.size() < count;) {
      const size_t before = got.size();
      for (auto &m : get_all(3000)) got.push_back(m);
      idle = got.size() == before ? idle + 1 : 0;
    }
    return got;
  }

  // Waits until the channel's status on qm shows no instance at work.
  void wait_until_not_running(const std::string &qm) {
    std::string report;
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    do {
      script(qm, "DISPLAY CHSTATUS(QMA.TO.QMB)\n", &report);
      bool active = false;
      for (const char *word : {"BINDING", "STARTING", "RUNNING", "STOPPING", "REQUESTING", "PAUSED", "INITIALIZING"})
        active = active || report.find("STATUS(" + std::string(word) + ")") != std::string::npos;
      if (!active) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < limit);
    FAIL() << "the channel still runs on " << qm << "\n" << report << logs();
  }

  std::string logs() const {
    return "--- QMA\n" + read_file(path("qmgrs/QMA/errors/DZOERR01.LOG")) + "--- QMB\n" +
           read_file(path("qmgrs/QMB/errors/DZOERR01.LOG"));
  }

  static std::vector<std::string> numbered(const std::string &prefix, int first, int count) {
    std::vector<std::string> v;
    for (int i = first; i < first + count; ++i) v.push_back(prefix + std::to_string(i));
    return v;
  }

  zvo::test::QueueManagerProcess qma_{"QMA"};
  bool qmb_started_ = false;
  int port_ = 0;
  std::unique_ptr<BackgroundProgram> listener_;
  pid_t started_pid_ = -1;
};

// Started by command, the channel carries every message once and in order,
// shows itself running in the channel status, and ends when stopped by
// command.
TEST_F(DemoFlow, StartedByCommandTheChannelCarriesEveryMessageOnceInOrder) {
  // A disconnect interval longer than the test: only the stop ends it.
  ASSERT_NO_FATAL_FAILURE(define_objects(600, 50));
  ASSERT_NO_FATAL_FAILURE(start_listener());
  const std::vector<std::string> sent = numbered("order ", 1, 10);
  ASSERT_NO_FATAL_FAILURE(put(sent));
  EXPECT_EQ(depth("QMA", "QMB.XMIT"), 10);

  std::string report;
  ASSERT_EQ(script("QMA", "START CHANNEL(QMA.TO.QMB)\n", &report), 0) << report;
  EXPECT_NE(report.find("DZO8018"), std::string::npos) << report;
  std::vector<std::string> got = get_until(sent.size());
  EXPECT_EQ(got, sent) << logs();

  // The sender is running, has sent its ten in a committed batch, and has
  // nothing in doubt.
  ASSERT_EQ(script("QMA", "DISPLAY CHSTATUS(QMA.TO.QMB) ALL\n", &report), 0) << report;
  for (const char *want : {"CHANNEL(QMA.TO.QMB)", "CHLTYPE(SDR)", "STATUS(RUNNING)", "INDOUBT(NO)", "MSGS(10)",
                           "XMITQ(QMB.XMIT)"})
    EXPECT_NE(report.find(want), std::string::npos) << want << " in\n" << report;
  const size_t job = report.find("JOBNAME(");
  ASSERT_NE(job, std::string::npos) << report;
  // The job name is the process id, then the thread, in hexadecimal.
  started_pid_ = static_cast<pid_t>(std::stoul(report.substr(job + 8, 8), nullptr, 16));
  EXPECT_EQ(depth("QMA", "QMB.XMIT"), 0);
  // kvqm status says the same at a glance.
  std::string out;
  ASSERT_EQ(qma_.kvqm({"status", "QMA"}, &out), 0) << out;
  EXPECT_EQ(zvo::test::row_of(out, "QMA.TO.QMB"), (std::vector<std::string>{"QMA.TO.QMB", "SDR", "RUNNING", "NO"}))
      << out;
  EXPECT_EQ(zvo::test::row_of(out, "QMB.XMIT"), (std::vector<std::string>{"QMB.XMIT", "xmitq", "0"})) << out;

  // A second start of the running channel is refused.
  EXPECT_NE(script("QMA", "START CHANNEL(QMA.TO.QMB)\n", &report), 0) << report;

  ASSERT_EQ(script("QMA", "STOP CHANNEL(QMA.TO.QMB)\n", &report), 0) << report;
  bool gone = false;
  for (int i = 0; i < 3000 && !gone; ++i) {
    gone = process_gone(started_pid_);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "the channel process " << started_pid_ << " did not end when stopped\n" << logs();
  // Either no status is left or it shows the channel stopped.
  script("QMA", "DISPLAY CHSTATUS(QMA.TO.QMB)\n", &report);
  EXPECT_EQ(report.find("STATUS(RUNNING)"), std::string::npos) << report;
}

// runkvchl killed with SIGKILL while batches cross, and started again,
// by the program or by command: it resynchronises with the receiver, and
// every message arrives exactly once, in order, with nothing left behind.
// Large batches of large messages: the kill cuts a batch while the
// receiver holds part of it read ahead.
struct KillCase {
  const char *name;
  bool by_command;
  int batch;
  size_t padding;
};

class KilledMidTransfer : public DemoFlow, public ::testing::WithParamInterface<KillCase> {};

TEST_P(KilledMidTransfer, TheRestartedChannelResynchronisesAndLosesNothing) {
  const bool by_command = GetParam().by_command;
  // Only a stop ends the restarted channel.
  ASSERT_NO_FATAL_FAILURE(define_objects(600, GetParam().batch));
  ASSERT_NO_FATAL_FAILURE(start_listener());
  std::vector<std::string> sent;
  int kills = 0;
  // A run that outran the kill is followed by more messages and another.
  for (int round = 1; round <= 5 && kills == 0; ++round) {
    std::vector<std::string> more = numbered("bulk " + std::to_string(round) + "-", 1, 300);
    for (auto &m : more) m += std::string(GetParam().padding, '.');
    ASSERT_NO_FATAL_FAILURE(put(more));
    sent.insert(sent.end(), more.begin(), more.end());
    BackgroundProgram channel("runkvchl", {"-c", "QMA.TO.QMB", "-m", "QMA"}, path("channel.log"));
    const int before = depth("QMB", "TARGET");
    for (int i = 0; i < 3000 && channel.running() && depth("QMB", "TARGET") < before + 20; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const int rc = channel.kill(SIGKILL);
    EXPECT_EQ(channel.output().find("runtime error:"), std::string::npos) << channel.output();
    ASSERT_EQ(rc, -SIGKILL) << "the channel ended by itself\n" << channel.output() << logs();
    if (depth("QMA", "QMB.XMIT") > 0) ++kills;
  }
  ASSERT_EQ(kills, 1) << "the channel could not be killed in the middle of a transfer";
  // The receiving side refuses a second instance while its old one runs:
  // the restart comes once that one has seen its partner go, as an
  // operator's would.
  ASSERT_NO_FATAL_FAILURE(wait_until_not_running("QMB"));

  // The killed sender leaves a trace on its side: the next look at the
  // channel's status logs the dead instance.
  std::string report;
  script("QMA", "DISPLAY CHSTATUS(QMA.TO.QMB)\n", &report);
  EXPECT_NE(read_file(path("qmgrs/QMA/errors/DZOERR01.LOG")).find("Channel 'QMA.TO.QMB' ended abnormally"),
            std::string::npos)
      << logs();
  std::unique_ptr<BackgroundProgram> program;
  if (by_command)
    ASSERT_EQ(script("QMA", "START CHANNEL(QMA.TO.QMB)\n", &report), 0) << report;
  else
    program = std::make_unique<BackgroundProgram>("runkvchl", std::vector<std::string>{"-c", "QMA.TO.QMB", "-m", "QMA"},
                                                  path("channel.log"));
  std::vector<std::string> got = get_until(sent.size());
  // Anything more is a message sent twice.
  for (auto &m : get_all(500)) got.push_back(m);
  EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "duplicates arrived";
  EXPECT_EQ(got.size(), sent.size());
  EXPECT_EQ(got, sent) << logs();
  EXPECT_EQ(depth("QMA", "QMB.XMIT"), 0);

  ASSERT_EQ(script("QMA", "DISPLAY CHSTATUS(QMA.TO.QMB) JOBNAME\n", &report), 0) << report << logs();
  const size_t job = report.find("JOBNAME(");
  ASSERT_NE(job, std::string::npos) << report;
  const auto pid = static_cast<pid_t>(std::stoul(report.substr(job + 8, 8), nullptr, 16));
  if (by_command) started_pid_ = pid;
  else
    EXPECT_EQ(pid, program->pid());
  ASSERT_EQ(script("QMA", "STOP CHANNEL(QMA.TO.QMB)\n", &report), 0) << report;
  if (program) {
    EXPECT_EQ(program->wait(), 0) << program->output() << logs();
  } else {
    bool gone = false;
    for (int i = 0; i < 3000 && !gone; ++i) {
      gone = process_gone(pid);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone) << "the channel process " << pid << " did not end when stopped\n" << logs();
  }

  // The resynchronised channel has nothing left in doubt.
  ASSERT_EQ(script("QMA", "DISPLAY CHSTATUS(QMA.TO.QMB) SAVED INDOUBT CURMSGS\n", &report), 0) << report;
  EXPECT_NE(report.find("INDOUBT(NO)"), std::string::npos) << report;
}

INSTANTIATE_TEST_SUITE_P(Restart, KilledMidTransfer,
                         ::testing::Values(KillCase{"ByProgram", false, 10, 0}, KillCase{"ByCommand", true, 10, 0},
                                           KillCase{"LargeBatchesByProgram", false, 200, 4000}),
                         [](const ::testing::TestParamInfo<KillCase> &i) { return i.param.name; });

}  // namespace
