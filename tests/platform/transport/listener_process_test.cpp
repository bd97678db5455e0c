// The listener program as a process of its own, serving a real queue
// manager: the program with the test responder echoes what a second
// process sends, and runkvlsr itself answers a listener query.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/byte_order.h"
#include "tests/platform/transport/transport_support.h"
#include "tests/support/qm_fixture.h"
#include "zvo/comms.h"
#include "zvo/transport.h"

extern char **environ;

namespace {

using transporttest::Client;

// A program started in the background and ended with SIGTERM.
class Background {
 public:
  explicit Background(std::vector<std::string> args) {
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~Background() { end(); }
  pid_t pid() const { return pid_; }
  // Ends it (if it still runs); its exit status.
  int end() {
    if (pid_ <= 0) return status_;
    kill(pid_, SIGTERM);
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }
  // Waits for it to end by itself; its exit code, or -1.
  int wait() {
    if (pid_ <= 0) return -1;
    waitpid(pid_, &status_, 0);
    pid_ = -1;
    return WIFEXITED(status_) ? WEXITSTATUS(status_) : -1;
  }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

std::string at(uint32_t port) { return "127.0.0.1(" + std::to_string(port) + ")"; }

TEST(ListenerProcess, EchoesSegmentsFromAnotherProcess) {
  zvo::test::QueueManagerProcess qm("QM1");
  const uint32_t port = transporttest::free_port();
  Background listener({ZVO_ECHO_LISTENER, "-m", "QM1", "-t", "TCP", "-p", std::to_string(port)});
  ASSERT_GT(listener.pid(), 0);
  for (int round = 0; round < 2; ++round) {
    Client client;
    ASSERT_EQ(client.open(at(port)), 0u) << client.error.Comment3;
    for (uint32_t len : {ccxTSH_LENGTH, ccxTCP_MAX_DATA_LENGTH}) {
      client.expect_echo(len);
    }
  }
}

// A listener in a process without threads: a responder process for each
// inbound conversation. (Run as a process of its own: a fork beside the
// test's other threads is not safe under the sanitizers' allocator.)
TEST(ListenerProcess, ResponderProcessesWhereTheProcessRunsNoThreads) {
  zvo::test::QueueManagerProcess qm("QM1");
  const uint32_t port = transporttest::free_port();
  setenv("KVZ_THREADED", "0", 1);
  Background listener({ZVO_ECHO_LISTENER, "-m", "QM1", "-t", "TCP", "-p", std::to_string(port)});
  unsetenv("KVZ_THREADED");
  ASSERT_GT(listener.pid(), 0);
  std::vector<Client> clients(3);
  for (Client &client : clients) {  // at the same time, each its own process
    ASSERT_EQ(client.open(at(port)), 0u) << client.error.Comment3;
  }
  for (Client &client : clients) client.expect_echo(2000);
}

TEST(ListenerProcess, RunkvlsrAnswersAListenerQuery) {
  zvo::test::QueueManagerProcess qm("QM1");
  const uint32_t port = transporttest::free_port();
  Background listener({std::string(ZVO_STAGE_DIR) + "/bin/runkvlsr", "-m", "QM1", "-t", "TCP", "-p",
                       std::to_string(port)});
  ASSERT_GT(listener.pid(), 0);
  rrxERROR e{};
  cccWORK *work = nullptr;
  ASSERT_EQ(cccAllocWork(&e, &work), 0u);
  ccxLISTENER_INFO info{};
  uint32_t rc = 1;
  // Until its control pipe serves and the listener has taken its options:
  // a question asked before that gets 0 and leaves the buffer as it was.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while ((rc != 0 || info.TransportType == 0) && std::chrono::steady_clock::now() < limit) {
    std::memset(&work->ErrorBlock, 0, sizeof work->ErrorBlock);
    rc = GetListenerInfo(work, listener.pid(), &info, nullptr, 0);
    if (rc != 0 || info.TransportType == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(std::string(info.QMName, 3), "QM1");
  EXPECT_EQ(info.QMName[3], ' ');
  EXPECT_EQ(info.TransportType, ccxTT_TCP);
  EXPECT_EQ(info.Port, port);
  cccFreeWork(&work);
}

TEST(ListenerProcess, RunkvlsrRefusesAnUnknownTransport) {
  zvo::test::QueueManagerProcess qm("QM1");
  Background listener({std::string(ZVO_STAGE_DIR) + "/bin/runkvlsr", "-m", "QM1", "-t", "LU62"});
  EXPECT_EQ(listener.wait(), 20);
}

}  // namespace
