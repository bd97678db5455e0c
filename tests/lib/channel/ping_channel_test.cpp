// Ping of a channel: refused for channels that do not call out, and echoed
// by a real partner queue manager's listener over TCP on loopback.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/lib/channel/control_support.h"
#include "tests/support/background.h"
#include "zvo/mca.h"

namespace {

using chtest::pad;

std::string name20(const std::string &s) { return pad(s, 20); }

int free_port() { return zvo::test::free_loopback_port(); }

bool accepts(int port) { return zvo::test::loopback_accepts(port); }

class PingTest : public chtest::ControlTest {
 protected:
  void TearDown() override {
    if (listener_ > 0) {
      ::kill(listener_, SIGKILL);
      chtest::wait_child(listener_);
    }
    if (qm2_) kvqm({"stop", "-i", "QM2"});
    ControlTest::TearDown();
  }
  // QM2 beside QM1, with a listener and the receiving end of the channel.
  void partner() {
    ASSERT_EQ(kvqm({"create", "QM2"}), 0);
    ASSERT_EQ(kvqm({"start", "QM2"}), 0);
    qm2_ = true;
    port_ = free_port();
    ASSERT_NE(port_, 0);
    chtest::QmWorks works("QM2");
    cccWORK *w = works.make();
    rrxCHANNEL_DEF r = def("QM1.TO.QM2", rrxCHLTYPE_RCVR, "", "");
    rrxCHANNEL_FILE_HANDLE *f = nullptr;
    ASSERT_EQ(rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &f, w), 0u);
    ASSERT_EQ(rrxWriteChannelDef(f, &r, w), 0u);
    rrxCloseChannelDef(f, w);
    std::string program = install_ + "/bin/runkvlsr", p = std::to_string(port_);
    listener_ = ::fork();
    if (listener_ == 0) {
      ::execl(program.c_str(), program.c_str(), "-t", "tcp", "-p", p.c_str(), "-m", "QM2", static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ASSERT_TRUE(eventually([&] { return accepts(port_); }, 30)) << "the listener never listened";
  }
  bool qm2_ = false;
  int port_ = 0;
  pid_t listener_ = -1;
};

TEST_F(PingTest, OnlyChannelsThatCallOutArePinged) {
  define(def("RCV", rrxCHLTYPE_RCVR));
  std::vector<unsigned char> out(64, 0), in(64, 0);
  uint32_t n = 8;
  std::memcpy(out.data(), &n, 4);
  EXPECT_EQ(rrxPingChannel(name20("RCV").c_str(), out.data(), in.data(), work_), 0x20009512u);
  EXPECT_EQ(std::string(work_->ErrorBlock.Comment1, 3), "RCV");
  work_->ErrorBlock = rrxERROR{};
  EXPECT_EQ(rrxPingChannel(name20("NONE").c_str(), out.data(), in.data(), work_), 0x20009519u);
  EXPECT_TRUE(entries("RCV").empty()) << "no session was started";
}

TEST_F(PingTest, ThePartnerEchoesThePingData) {
  partner();
  rrxCHANNEL_DEF s = def("QM1.TO.QM2", rrxCHLTYPE_SDR, "XQ", "127.0.0.1(" + std::to_string(port_) + ")");
  define(s);
  std::string text = "are you there?";
  std::vector<unsigned char> out(4 + text.size()), in(64, 0xEE);
  uint32_t n = static_cast<uint32_t>(out.size());
  std::memcpy(out.data(), &n, 4);
  std::memcpy(out.data() + 4, text.data(), text.size());
  ASSERT_EQ(rrxPingChannel(name20("QM1.TO.QM2").c_str(), out.data(), in.data(), work_), 0u)
      << std::hex << work_->ErrorBlock.RetCode << " " << work_->ErrorBlock.Comment1;
  uint32_t echoed = 0;
  std::memcpy(&echoed, in.data(), 4);
  EXPECT_EQ(echoed, n);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(in.data()) + 4, text.size()), text);
  EXPECT_EQ(in[n], 0xEE) << "nothing written past the echo";

  // More data than a segment carries is cut to what fits, and the caller
  // is told.
  std::vector<unsigned char> big(1 << 20, 'x'), back(1 << 20, 0);
  // The partner's instance of the first ping ends on its own time; until
  // it has, the partner turns a new conversation for the channel away, and
  // on a busy machine that can take a while.
  uint32_t rc = 0;
  eventually([&] {
    n = static_cast<uint32_t>(big.size());
    std::memcpy(big.data(), &n, 4);
    work_->ErrorBlock = rrxERROR{};
    rc = rrxPingChannel(name20("QM1.TO.QM2").c_str(), big.data(), back.data(), work_);
    return rc != rriRC_CLOSE_REQUESTED;
  });
  ASSERT_EQ(rc, 0u) << std::hex << work_->ErrorBlock.RetCode;
  uint32_t lowered = 0, got = 0;
  std::memcpy(&lowered, big.data(), 4);
  std::memcpy(&got, back.data(), 4);
  EXPECT_LT(lowered, n);
  EXPECT_EQ(got, lowered);
}

}  // namespace
