// Ping Channel over real TCP on loopback: a sender defined by command on
// one queue manager, a receiver and a listener of a second one.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/fields.h"
#include "tests/lib/command/command_fixture.h"
#include "zvo/channel.h"
#include "zvo/command.h"

namespace zvo::test {
namespace {

// The listener program, killed and reaped at the end.
class Listener {
 public:
  Listener(int port, const std::string &qm) {
    // The path and the port text are made before the fork, so the child has nothing left to do but
    // exec.
    const std::string path = std::string(ZVO_STAGE_DIR) + "/bin/runkvlsr";
    const std::string p = std::to_string(port);
    pid_ = ::fork();
    // In the child execl returns only when it fails, and _exit then ends the copy without running
    // the test program's exit handlers. The parent learns of it through running().
    if (pid_ == 0) {
      ::execl(path.c_str(), path.c_str(), "-t", "tcp", "-p", p.c_str(), "-m", qm.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~Listener() {
    // A failed fork leaves -1 here, and kill with -1 would signal every process this user may
    // signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    // Only an interrupted wait is repeated. A child that running() has already reaped gives
    // another error, which ends the loop.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // With WNOHANG waitpid answers 0 while the child lives. Once it has ended, this call reaps it
  // and later calls fail, so the answer stays false.
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_ = -1;
};

// Commands run on the bench's PINGQM1, while PINGQM2 holds the receivers and gets the listener. A
// test writes its definitions first, then starts the listener and then runs commands. The Listener
// is a local of the test body, so it is killed before TearDown stops the partner.
class ChannelPing : public ::testing::Test {
 protected:
  CommandBench bench{"PINGQM1"};
  const std::string partner_ = "PINGQM2";
  // The same number goes to the listener, to the sender's connection name and to the probe in
  // start_listener. SetUp fails the test if it is 0.
  int port_ = free_port();

  void SetUp() override {
    std::ofstream(bench.qm().root() + "/groups") << "zvo:x:4711:tester\n";
    std::string out;
    ASSERT_EQ(bench.qm().kvqm({"create", partner_}, &out), 0) << out;
    ASSERT_EQ(bench.qm().kvqm({"start", partner_}, &out), 0) << out;
    // Set only after create and start have both worked, so TearDown does not stop a partner that
    // never started.
    started_ = true;
    // Each sender made by define_sender names this queue, so it must be there first and have
    // transmission usage.
    bench.define_local("PING.XMIT", {{KVIA_USAGE, KVUS_TRANSMISSION}});
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (started_) bench.qm().kvqm({"stop", "-i", partner_});
    // TearDown runs even after a fatal failure in SetUp, so this is done whether or not the
    // partner started.
    kvzRemoveQMSharedMem(partner_.c_str());
  }

  // The receiving end, written to the partner's definition file.
  void define_receiver(const std::string &name) {
    rrxERROR err{};
    cccWORK *w = nullptr;
    ASSERT_EQ(cccAllocWork(&err, &w), 0u);
    // The open further down is given no queue manager name. The name and subpool in this work are
    // what point it at the partner instead of the bench.
    zvo::set_field(w->QMName, partner_);
    kvzSubpoolForQM(partner_.c_str(), &w->Subpool);
    // The exit lists lie behind the fixed part of the definition, so it is built in a larger
    // zeroed buffer, and fields not set below stay 0.
    std::vector<unsigned char> b(rrxCHANNEL_DEF_BUFFER, 0);
    auto *d = reinterpret_cast<rrxCHANNEL_DEF *>(b.data());
    d->Version = rrxCHANNEL_DEF_VERSION;
    zvo::set_field(d->ChannelName, name);
    d->ChlType = rrxCHLTYPE_RCVR;
    d->TransportType = rrxTRPTYPE_TCP;
    d->BatchSize = 50;
    d->SeqNumberWrap = 999999999;
    d->MaxMsgLength = 4194304;
    d->PutAuthority = 1;
    d->MCAType = rrxMCATYPE_PROCESS;
    d->StrucLen = static_cast<int32_t>(rrxCHANNEL_DEF_STRUCLEN);
    d->ExitNameLength = rrxEXIT_NAME_LENGTH;
    d->ExitDataLength = rrxEXIT_DATA_LENGTH;
    d->NonPersistentMsgSpeed = 2;
    // The length must agree with the six end marks written right behind the fixed part.
    d->ExitListsLen = 6;
    std::memset(b.data() + rrxCHANNEL_DEF_FIXED, rrxEXIT_LIST_END, 6);
    rrxCHANNEL_FILE_HANDLE *h = nullptr;
    ASSERT_EQ(rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &h, w), 0u) << std::hex << w->ErrorBlock.RetCode;
    ASSERT_EQ(rrxWriteChannelDef(h, d, w), 0u) << std::hex << w->ErrorBlock.RetCode;
    // The close still uses the work, so the work is freed after it.
    rrxCloseChannelDef(h, w);
    cccFreeWork(&w);
  }

  void start_listener(Listener &listener) {
    bool up = false;
    // At most 500 tries with 10 ms between them, so about 5 seconds of sleeping. A listener that
    // has ended fails the test at once.
    for (int i = 0; i < 500 && !up; ++i) {
      up = accepts(port_);
      if (!up) {
        ASSERT_TRUE(listener.running()) << "the listener ended";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    }
    ASSERT_TRUE(up) << "the listener never listened";
  }

  // The public status of the channel's current instance, 0 when it has none.
  int32_t current_state(const std::string &name) {
    Msg m(pcmCMD_INQUIRE_CHANNEL_STATUS);
    m.string(3501, name);
    auto o = bench.run(pcmInquireChannelStatus, m);
    // A refused inquiry also counts as 0, which is how an instance that has gone shows up in
    // reaches().
    if (o.cc != 0 || o.responses.empty()) return 0;
    return o.responses.back().int_of(1527, 0);
  }

  // Waits (bounded) until the current status is one of those wanted.
  bool reaches(const std::string &name, std::initializer_list<int32_t> wanted) {
    // Up to 600 inquiries 50 ms apart, about 30 seconds. A state that comes and goes between two
    // inquiries is missed, so wait only for states that last.
    for (int i = 0; i < 600; ++i) {
      const int32_t now = current_state(name);
      for (int32_t w : wanted)
        if (now == w) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  void define_sender(const std::string &name) {
    Msg m(pcmCMD_CREATE_CHANNEL);
    m.string(3501, name)
        .integer(1511, rrxCHLTYPE_SDR)
        .integer(1501, rrxTRPTYPE_TCP)
        .string(3506, "127.0.0.1(" + std::to_string(port_) + ")")
        .string(3505, "PING.XMIT");
    auto o = bench.run(pcmCreateChannel, m);
    ASSERT_EQ(o.cc, 0);
  }

  bool started_ = false;
};

TEST_F(ChannelPing, APartnerEchoesTheDataUnchanged) {
  // The default length, a length that is rounded up, and one whose areas
  // do not fit the reply buffer; each on a channel of its own, so that no
  // ping meets the partner's end of the one before.
  const std::vector<std::pair<std::string, int32_t>> pings = {
      {"PING.DEFAULT", 0}, {"PING.ROUNDED", 17}, {"PING.LONG", 8196}};
  for (const auto &[name, length] : pings) {
    define_receiver(name);
    define_sender(name);
  }
  Listener listener(port_, partner_);
  ASSERT_NO_FATAL_FAILURE(start_listener(listener));
  for (const auto &[name, length] : pings) {
    SCOPED_TRACE(name);
    Msg ping(pcmCMD_PING_CHANNEL);
    ping.string(3501, name);
    // 0 means that the parameter is left out of the message, so the command has to use its own
    // default length.
    if (length != 0) ping.integer(1512, length);
    auto o = bench.run(pcmPingChannel, ping);
    EXPECT_EQ(o.cc, 0);
    EXPECT_TRUE(o.responses.empty()) << o.responses.size() << " responses, first reason "
                                     << (o.responses.empty() ? 0 : o.responses[0].header.Reason) << " code " << std::hex
                                     << (o.responses.empty() ? 0 : o.responses[0].int_of(pcmPI_ERROR_ID, 0));
    EXPECT_EQ(bench.context().LastReason, 0u);
  }
}

TEST_F(ChannelPing, StartedByCommandRunsUntilStoppedByCommand) {
  define_receiver("RUN.TO.QM2");
  define_sender("RUN.TO.QM2");
  Listener listener(port_, partner_);
  ASSERT_NO_FATAL_FAILURE(start_listener(listener));

  Msg start(pcmCMD_START_CHANNEL);
  start.string(3501, "RUN.TO.QM2");
  auto o = bench.run(pcmStartChannel, start);
  ASSERT_EQ(o.cc, 0) << (o.responses.empty() ? 0 : o.responses[0].header.Reason);
  // The start's good answer is not taken as proof that the channel runs, so the public status 3 is
  // awaited as well. The refusal below depends on it.
  ASSERT_TRUE(reaches("RUN.TO.QM2", {3})) << "the channel never ran";

  // A second start of the running channel is refused.
  o = bench.run(pcmStartChannel, start);
  EXPECT_EQ(o.cc, pcmCC_FAILED);
  EXPECT_EQ(o.responses.size(), 1u);

  Msg stop(pcmCMD_STOP_CHANNEL);
  stop.string(3501, "RUN.TO.QM2");
  o = bench.run(pcmStopChannel, stop);
  EXPECT_EQ(o.cc, 0) << (o.responses.empty() ? 0 : o.responses[0].header.Reason);
  // Stopped: the instance is gone, or kept as stopped.
  EXPECT_TRUE(reaches("RUN.TO.QM2", {0, 6})) << "the channel did not stop";
}

// No Listener is made, so the connection to port_ finds nobody. The reason itself is left open,
// but the response and the context must carry the same one.
TEST_F(ChannelPing, NoPartnerListening) {
  define_sender("PING.NOBODY");
  Msg ping(pcmCMD_PING_CHANNEL);
  ping.string(3501, "PING.NOBODY");
  auto o = bench.run(pcmPingChannel, ping);
  EXPECT_EQ(o.cc, pcmCC_FAILED);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_NE(o.responses[0].header.Reason, 0);
  EXPECT_EQ(bench.context().LastReason, static_cast<uint32_t>(o.responses[0].header.Reason));
}

}  // namespace
}  // namespace zvo::test
