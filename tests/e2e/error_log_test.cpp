// Which log a program's messages reach: the log of the queue manager the
// program was started for, else the system log, and once. QMA is the
// default queue manager of the data root; the programs run for QMB or for
// a queue manager that does not exist.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/background.h"
#include "tests/support/qm_fixture.h"
#include "zvo/cs.h"

namespace {

using zvo::test::run_program;

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A listening socket on every address of the port, as a listener's own.
int hold_port(int port) {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int zero = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ErrorLogs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string out;
    ASSERT_EQ(qma_.kvqm({"create", "QMB"}, &out), 0) << out;
    ASSERT_EQ(qma_.kvqm({"start", "QMB"}, &out), 0) << out;
    qmb_started_ = true;
  }
  void TearDown() override {
    if (qmb_started_) qma_.kvqm({"stop", "-i", "QMB"});
    kvzRemoveQMSharedMem("QMB");
  }
  std::string log(const std::string &qm) const {
    return read_file(qma_.root() + (qm.empty() ? "" : "/qmgrs/" + qm) + "/errors/DZOERR01.LOG");
  }

  zvo::test::QueueManagerProcess qma_{"QMA"};
  bool qmb_started_ = false;
};

TEST_F(ErrorLogs, AChannelProgramWritesToItsOwnQueueManagerOrTheSystemLog) {
  std::string out;
  EXPECT_EQ(run_program("runkvchl", {"-c", "NO.SUCH", "-m", "NOQM"}, &out), 20) << out;
  EXPECT_EQ(count(log(""), "DZO9243:"), 1u) << log("");
  EXPECT_EQ(count(log("QMA"), "DZO9243:"), 0u) << log("QMA");
  EXPECT_FALSE(std::filesystem::exists(qma_.root() + "/qmgrs/NOQM"));

  EXPECT_EQ(run_program("runkvchl", {"-c", "NO.SUCH", "-m", "QMB"}, &out), 20) << out;
  EXPECT_NE(log("QMB").find("'NO.SUCH'"), std::string::npos) << log("QMB");
  EXPECT_EQ(log("QMA").find("runkvchl"), std::string::npos) << log("QMA");
}

TEST_F(ErrorLogs, AListenerThatCannotTakeItsPortSaysSoInItsQueueManagersLog) {
  const int port = zvo::test::free_loopback_port();
  ASSERT_NE(port, 0);
  const int holder = hold_port(port);
  ASSERT_GE(holder, 0);
  std::string out;
  EXPECT_EQ(run_program("runkvlsr", {"-t", "TCP", "-p", std::to_string(port), "-m", "QMB"}, &out), 20) << out;
  ::close(holder);
  EXPECT_EQ(count(log("QMB"), "DZO9203:"), 1u) << log("QMB");
  EXPECT_EQ(count(log("QMA"), "DZO9203:"), 0u) << log("QMA");
}

}  // namespace
