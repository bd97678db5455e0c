// The command server as a real program: started through the library,
// serving command messages put on the queue manager's command queue and
// answering on the requester's reply queue.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

#include "lib/common/fields.h"
#include "tests/lib/command/command_fixture.h"

namespace zvo::test {
namespace {

class CommandServer : public ::testing::Test {
 protected:
  CommandBench bench{"CSVRQM"};

  void SetUp() override {
    const std::string program = std::string(ZVO_STAGE_DIR) + "/bin/dzopcsea";
    struct stat st {};
    ASSERT_EQ(::stat(program.c_str(), &st), 0) << program << " is not built";
  }

  void TearDown() override { stop_server(); }

  // The server's process, from the command-server block.
  int32_t server_pid() {
    HSUBPOOL subpool{};
    if (kvzSubpoolForQM(bench.qm().padded_name().c_str(), &subpool) != 0) return 0;
    HSHMEMS set{};
    HSHMEMB block{};
    HMTX mutex{};
    uint32_t rc = xcsConnectSharedMem(subpool, pcmCMDSVR_SET_NAME, 0, &set, &block, &mutex);
    if (rc != 0 && rc != xcsRC_ALREADY_CONNECTED) return 0;
    const auto *b = static_cast<const pcmCMDSVR_BLOCK *>(xcsHSHMEMBtoPTRFn(block));
    const int32_t pid = b != nullptr ? b->ProcessId : 0;
    state_ = b != nullptr ? b->State : 0;
    xcsDisconnectSharedMem(set);
    return pid;
  }

  void stop_server() {
    const int32_t pid = server_pid();
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    while (xcsCheckProcess(pid) == 0) xcsUSleep(20000);
  }

  // Puts a command and collects the responses up to the one with Control 1.
  std::vector<Response> ask(Msg &m, int32_t report = 0, KVMD *sent = nullptr) {
    KVOD od = KVOD_DEFAULT;
    zvo::set_field(od.ObjectName, "SYSTEM.ADMIN.COMMAND.QUEUE");
    KVMD md = KVMD_DEFAULT;
    md.MsgType = KVMT_REQUEST;
    md.Report = report;
    std::memcpy(md.Format, KVFMT_ADMIN, 8);
    zvo::set_field(md.ReplyToQ, bench.reply_queue());
    KVPMO pmo = KVPMO_DEFAULT;
    pmo.Options = KVPMO_NO_SYNCPOINT;
    int32_t cc = 0, reason = 0;
    KVPUT1(bench.hconn(), &od, &md, &pmo, static_cast<int32_t>(m.size()), m.bytes().data(), &cc, &reason);
    EXPECT_EQ(cc, KVCC_OK) << reason;
    if (sent != nullptr) *sent = md;

    std::vector<Response> out;
    zvo::set_field(od.ObjectName, bench.reply_queue());
    KVHOBJ h = 0xFFFFFFFFu;
    KVOPEN(bench.hconn(), &od, KVOO_INPUT_AS_Q_DEF, &h, &cc, &reason);
    EXPECT_EQ(cc, KVCC_OK);
    for (int n = 0; n < 100; ++n) {
      KVMD rmd = KVMD_DEFAULT;
      KVGMO gmo = KVGMO_DEFAULT;
      gmo.Options = KVGMO_WAIT | KVGMO_NO_SYNCPOINT;
      gmo.WaitInterval = 30000;
      std::vector<uint8_t> buffer(pcmMSG_BUFFER_SIZE);
      int32_t length = 0;
      KVGET(bench.hconn(), h, &rmd, &gmo, static_cast<int32_t>(buffer.size()), buffer.data(), &length, &cc, &reason);
      if (cc == KVCC_FAILED) {
        ADD_FAILURE() << "no response came: " << reason;
        break;
      }
      Response r;
      EXPECT_TRUE(parse_response(buffer.data(), static_cast<size_t>(length), &r));
      last_md_ = rmd;
      out.push_back(r);
      if (r.header.Control == pcmCONTROL_LAST) break;
    }
    KVCLOSE(bench.hconn(), &h, 0, &cc, &reason);
    return out;
  }

  KVMD last_md_{};
  int32_t state_ = 0;
};

TEST_F(CommandServer, StartedServerAnswersCommandsOnTheReplyQueue) {
  rrxMSG_INSERTS ins{};
  ASSERT_EQ(pcmSPIStrCmdSvr(bench.qm().name().c_str(), &ins), 0u) << std::hex << ins.Int1;
  EXPECT_GT(server_pid(), 0);
  EXPECT_EQ(state_, pcmCMDSVR_STATE_RUNNING);

  // A second start finds the server running and launches nothing.
  const int32_t pid = server_pid();
  EXPECT_EQ(pcmSPIStrCmdSvr(bench.qm().name().c_str(), nullptr), 0x20008195u);
  EXPECT_EQ(server_pid(), pid);

  Msg create(pcmCMD_CREATE_Q);
  create.string(pcmPI_Q_NAME, "SERVED.Q").integer(pcmPI_Q_TYPE, pcmQT_LOCAL).integer(KVIA_MAX_Q_DEPTH, 321);
  KVMD sent{};
  auto rs = ask(create, KVRO_PASS_MSG_ID, &sent);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].header.Type, pcmTYPE_RESPONSE);
  EXPECT_EQ(rs[0].header.Command, pcmCMD_CREATE_Q);
  EXPECT_EQ(rs[0].header.CompletionCode, 0);
  EXPECT_EQ(std::memcmp(last_md_.MsgId, sent.MsgId, 24), 0);
  EXPECT_EQ(std::memcmp(last_md_.CorrelId, sent.MsgId, 24), 0);
  EXPECT_EQ(bench.queue_int("SERVED.Q", KVIA_MAX_Q_DEPTH), 321);

  Msg inquire(pcmCMD_INQUIRE_Q);
  inquire.string(pcmPI_Q_NAME, "SYSTEM.DEFAULT.*").int_list(pcmPI_Q_ATTRS, {KVIA_Q_TYPE});
  rs = ask(inquire);
  ASSERT_EQ(rs.size(), 4u);  // local, model, alias, remote
  for (size_t i = 0; i < rs.size(); ++i) {
    EXPECT_EQ(rs[i].header.SeqNumber, static_cast<int32_t>(i + 1));
    EXPECT_EQ(rs[i].header.CompletionCode, 0);
  }

  // A faulty request: its error, then the completion closing the set.
  Msg shortMsg(pcmCMD_DELETE_Q);
  shortMsg.string(pcmPI_Q_NAME, "SERVED.Q").parm_count(2);
  rs = ask(shortMsg);
  ASSERT_EQ(rs.size(), 2u);
  EXPECT_EQ(rs[0].header.Reason, pcmRC_MSG_LENGTH_ERROR);
  EXPECT_EQ(rs[0].header.Control, 0);
  EXPECT_EQ(rs[1].header.CompletionCode, 2);
  EXPECT_EQ(rs[1].header.Reason, pcmRC_COMMAND_FAILED);
  EXPECT_EQ(rs[1].header.SeqNumber, 2);
  EXPECT_TRUE(bench.queue_exists("SERVED.Q"));

  // Longer than any command: refused whole, nothing run.
  Msg big(pcmCMD_CREATE_Q);
  big.string(pcmPI_Q_NAME, "BIG.Q").integer(pcmPI_Q_TYPE, 1).raw(std::vector<uint8_t>(20000, 0), false);
  rs = ask(big);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].header.Reason, pcmRC_MSG_LENGTH_ERROR);
  EXPECT_FALSE(bench.queue_exists("BIG.Q"));

  Msg unknown(999);
  rs = ask(unknown);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].header.CompletionCode, 2);
  EXPECT_EQ(rs[0].int_of(pcmPI_COMMAND), 999);

  Msg del(pcmCMD_DELETE_Q);
  del.string(pcmPI_Q_NAME, "SERVED.Q");
  rs = ask(del);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].header.CompletionCode, 0);
  EXPECT_FALSE(bench.queue_exists("SERVED.Q"));
}

TEST_F(CommandServer, TheTwinStartsThroughADebugWrapperOnlyInItsOwnWay) {
  // The twin ignores the wrapper variable; the server it starts answers.
  const std::string marker = bench.qm().root() + "/wrapper.args";
  const std::string wrapper = bench.qm().root() + "/wrapper.sh";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\necho \"$@\" > " << marker << "\nexec " << ZVO_STAGE_DIR << "/bin/\"$@\"\n";
  }
  ::chmod(wrapper.c_str(), 0700);
  ::setenv("DZO_DEBUG_CSV", wrapper.c_str(), 1);
  uint32_t raw = 0;
  const uint32_t rc = pcmStartCommandServer(bench.qm().padded_name().c_str(), &raw);
  EXPECT_EQ(rc, 0u) << std::hex << raw;
  struct stat st {};
  EXPECT_NE(::stat(marker.c_str(), &st), 0);
  stop_server();

  // The library start goes through the wrapper with the program and the
  // queue manager as its arguments, and still waits for the server.
  testing::internal::CaptureStdout();
  const uint32_t rc2 = pcmSPIStrCmdSvr(bench.qm().name().c_str(), nullptr);
  const std::string said = testing::internal::GetCapturedStdout();
  ::unsetenv("DZO_DEBUG_CSV");
  EXPECT_EQ(rc2, 0u);
  EXPECT_EQ(said, wrapper + " dzopcsea " + bench.qm().name() + "\n");
  std::ifstream m(marker);
  std::string args;
  std::getline(m, args);
  EXPECT_EQ(args, "dzopcsea " + bench.qm().name());
  Msg ping(pcmCMD_CREATE_Q);
  ping.string(pcmPI_Q_NAME, "WRAPPED.Q").integer(pcmPI_Q_TYPE, pcmQT_LOCAL);
  auto rs = ask(ping);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].header.CompletionCode, 0);
  // Started through the wrapper, the server's pid is not recorded: it is
  // found by its answer and ended through the queue manager's stop.
  bench.qm().stop();
}

TEST_F(CommandServer, AnEscapedCommandRunsAsTextAndAnswersAsText) {
  ASSERT_EQ(pcmSPIStrCmdSvr(bench.qm().name().c_str(), nullptr), 0u);
  Msg escape(pcmCMD_ESCAPE);
  escape.integer(1017, 1).string(3014, "DEFINE QLOCAL(ESCAPED.Q) MAXDEPTH(42)");
  auto rs = ask(escape);
  // Each reply is the escaped command's own response carrying its text.
  ASSERT_FALSE(rs.empty());
  for (const auto &r : rs) {
    EXPECT_EQ(r.header.Command, pcmCMD_CREATE_Q);
    ASSERT_NE(r.find(3014), nullptr);
    EXPECT_FALSE(r.text_of(3014).empty());
  }
  EXPECT_EQ(rs.back().header.Control, 1);
  EXPECT_EQ(bench.queue_int("ESCAPED.Q", KVIA_MAX_Q_DEPTH), 42);
}

TEST_F(CommandServer, ASecondStartWhileTheFirstWaitsLaunchesNothing) {
  // The wrapper says it has started, then holds the server back until the
  // test lets it go: the first start is waiting all that while.
  const std::string root = bench.qm().root();
  const std::string wrapper = root + "/held.sh";
  {
    std::ofstream w(wrapper);
    w << "#!/bin/sh\ntouch " << root << "/launched\nwhile [ ! -f " << root
      << "/go ]; do sleep 0.05; done\nexec " << ZVO_STAGE_DIR << "/bin/\"$@\"\n";
  }
  ::chmod(wrapper.c_str(), 0700);
  ::setenv("DZO_DEBUG_CSV", wrapper.c_str(), 1);
  testing::internal::CaptureStdout();
  uint32_t first = 1;
  std::thread starter([&] { first = pcmSPIStrCmdSvr(bench.qm().name().c_str(), nullptr); });
  struct stat st {};
  while (::stat((root + "/launched").c_str(), &st) != 0) xcsUSleep(20000);
  const uint32_t second = pcmSPIStrCmdSvr(bench.qm().name().c_str(), nullptr);
  std::ofstream(root + "/go").put('\n');
  starter.join();
  testing::internal::GetCapturedStdout();
  ::unsetenv("DZO_DEBUG_CSV");
  EXPECT_EQ(second, 0x20008192u);
  EXPECT_EQ(first, 0u);
  Msg ping(pcmCMD_PING_Q_MGR);
  auto rs = ask(ping);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].header.CompletionCode, 0);
  bench.qm().stop();
}

TEST_F(CommandServer, AServerKilledOutrightIsReplacedByTheNextStart) {
  ASSERT_EQ(pcmSPIStrCmdSvr(bench.qm().name().c_str(), nullptr), 0u);
  const int32_t first = server_pid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  while (xcsCheckProcess(first) == 0) xcsUSleep(20000);
  // Its mutex is found abandoned, not held: the start goes ahead.
  ASSERT_EQ(pcmSPIStrCmdSvr(bench.qm().name().c_str(), nullptr), 0u);
  const int32_t second = server_pid();
  EXPECT_GT(second, 0);
  EXPECT_NE(second, first);
  Msg ping(pcmCMD_PING_Q_MGR);
  auto rs = ask(ping);
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].header.CompletionCode, 0);
}

TEST(CommandServerStart, AQueueManagerThatDoesNotExistIsNotAvailable) {
  TempRoot root;
  rrxMSG_INSERTS ins{};
  EXPECT_EQ(pcmSPIStrCmdSvr("NOSUCHQM", &ins), 0x20008146u);
  uint32_t raw = 0;
  EXPECT_EQ(pcmStartCommandServer("NOSUCHQM                                        ", &raw), 0x20008146u);
}

}  // namespace
}  // namespace zvo::test
