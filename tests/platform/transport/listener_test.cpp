// The TCP listener started through ccxStartListener: a responder for each
// inbound conversation (a thread, or a process where the process runs no
// threads), partners that misbehave, stop, and its port.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/byte_order.h"
#include "lib/comms/conv.h"
#include "tests/platform/transport/transport_support.h"
#include "tests/support/background.h"
#include "zvo/comms.h"
#include "zvo/cs.h"
#include "zvo/trace.h"
#include "zvo/transport.h"

namespace {

using transporttest::Client;
using transporttest::Environment;
using transporttest::free_port;
using transporttest::Listener;
using transporttest::ResponderResult;
using transporttest::wait_responders;

class ListenerTest : public Environment {
 protected:
  // The scratch root must exist before a listener starts. Installing the responder here also
  // empties the result list, so wait_responders counts this test's conversations alone.
  void SetUp() override {
    Environment::SetUp();
    transporttest::use_echo_responder();
  }
  void TearDown() override {
    xihSetThreaded(1);
    Environment::TearDown();
  }
};

// Another program's socket listening on the port.
int hold_port(uint32_t port) {
  // A bound socket is not enough to play another server, so it listens too. The caller closes the
  // descriptor; -1 means the bind or the listen failed.
  const int fd = transporttest::bind_any(port);
  if (fd >= 0 && listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string at(const char *host, uint32_t port) { return std::string(host) + "(" + std::to_string(port) + ")"; }

TEST_F(ListenerTest, ResponderThreadsEchoSegmentsOverBothFamilies) {
  Listener listener(free_port(), cccWF_DEBUG, 0x0401);
  ASSERT_FALSE(listener.returned());
  int conversations = 0;
  // The bracketed form names the same address as the plain one, which is why "::1" is expected
  // twice among the partners below.
  for (const char *host : {"127.0.0.1", "::1", "[::1]"}) {
    Client client;
    ASSERT_EQ(client.open(at(host, listener.port())), 0u) << client.error.Comment3;
    ++conversations;
    // The lowest length here is one above the 27 that the next test sees refused; the highest is
    // the most one segment may carry.
    for (uint32_t len : {28u, 4096u, ccxTCP_MAX_DATA_LENGTH}) {
      client.expect_echo(len);
    }
  }
  std::vector<ResponderResult> r;
  ASSERT_TRUE(wait_responders(conversations, &r));
  for (const ResponderResult &one : r) {
    EXPECT_EQ(one.segments, 3);
    EXPECT_EQ(one.thread_flag, 1u);
    EXPECT_TRUE(one.close_on_exec);
    // The listener's debug settings reach its responders.
    EXPECT_NE(one.work_flags & cccWF_DEBUG, 0u);
    EXPECT_EQ(one.debug_options, 0x0401u);
    EXPECT_EQ(one.error.RetCode, ccxRC_PARTNER_CLOSED);  // the client ended it
  }
  // Responders run on their own threads and may finish in a different order from the clients, so
  // the partners are compared as a multiset and not by position.
  std::multiset<std::string> partners;
  for (const ResponderResult &one : r) partners.insert(one.partner);
  EXPECT_EQ(partners, (std::multiset<std::string>{"127.0.0.1", "::1", "::1"}));
  EXPECT_EQ(listener.stop(), 0u);
}

TEST_F(ListenerTest, MisbehavingPartnersLeaveTheListenerServing) {
  Listener listener(free_port());
  const int fd = zvo::test::connect_loopback(static_cast<int>(listener.port()));
  ASSERT_GE(fd, 0);
  // The four bytes after the tag are a big-endian length: 0, 0, 0, 27 gives 27, and the responder
  // reports that number in rc1.
  unsigned char bad[8] = {'T', 'S', 'H', ' ', 0, 0, 0, 27};
  ASSERT_EQ(send(fd, bad, sizeof bad, MSG_NOSIGNAL), 8);
  std::vector<ResponderResult> r;
  ASSERT_TRUE(wait_responders(1, &r));
  EXPECT_EQ(r[0].error.RetCode, ccxRC_BAD_SEGMENT);
  EXPECT_EQ(r[0].error.rc1, 27);
  EXPECT_STREQ(r[0].error.Comment1, "127.0.0.1");
  // The responder ended the conversation: the partner sees it closed.
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0);
  close(fd);

  Client client;
  ASSERT_EQ(client.open(at("127.0.0.1", listener.port())), 0u);
  std::vector<unsigned char> reply;
  EXPECT_EQ(client.round_trip(100, &reply), 0u);
  client.close();
  // Results pile up and are not consumed, so the count to wait for is 2: the refused segment's and
  // this client's. The first was already in the list before the client connected, so r[1] is the
  // client's.
  ASSERT_TRUE(wait_responders(2, &r));
  EXPECT_EQ(r[1].segments, 1);
  EXPECT_EQ(listener.stop(), 0u);
}

// Every error log under the data root, joined.
std::string logs(const std::string &root) {
  std::string all;
  // With an error code, a root that cannot be opened gives an empty text instead of an exception.
  std::error_code ec;
  for (const auto &e : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (e.path().extension() != ".LOG") continue;
    std::ifstream in(e.path());
    std::stringstream text;
    text << in.rdbuf();
    all += text.str();
  }
  return all;
}

// Partners that connect and send nothing hold no more conversations than
// the bound; the listener says once that it holds back, and takes the next
// connection when one of theirs ends.
TEST_F(ListenerTest, SilentPartnersHoldNoMoreThanTheBound) {
  // The last argument becomes ListenerMaxPending, so two conversations that have sent nothing
  // reach the bound.
  Listener listener(free_port(), 0, 1, 2);
  const int silent[2] = {zvo::test::connect_loopback(static_cast<int>(listener.port())), zvo::test::connect_loopback(static_cast<int>(listener.port()))};
  bool said = false;
  // Polls the log up to 2000 times with 10 ms between, which allows at least 20 seconds for the
  // message to be written.
  for (int i = 0; i < 2000 && !said; ++i) {
    said = logs(root_).find("DZO9230") != std::string::npos;
    if (!said) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(said) << logs(root_);
  const std::string log = logs(root_);
  EXPECT_NE(log.find("ListenerMaxPending is 2"), std::string::npos) << log;
  // Ending one of the two silent conversations brings the pending ones down to 1, which leaves
  // room for the client that connects next.
  close(silent[0]);
  Client client;
  ASSERT_EQ(client.open(at("127.0.0.1", listener.port())), 0u);
  std::vector<unsigned char> reply;
  EXPECT_EQ(client.round_trip(100, &reply), 0u) << "served once a silent partner went";
  client.close();
  close(silent[1]);
  std::vector<ResponderResult> r;
  // Three results: the client's, and one for each silent partner, whose receive fails once its
  // socket is closed.
  ASSERT_TRUE(wait_responders(3, &r));
  EXPECT_EQ(listener.stop(), 0u);
}

TEST_F(ListenerTest, StopClosesThePortAndConversationsEnd) {
  // Taken before the listener exists, because the listener's own conversation counts as well as
  // its responders'.
  const int32_t before = zvo::comms::conversation_count();
  uint32_t port = 0;
  {
    Listener listener(free_port());
    port = listener.port();
    Client client;
    ASSERT_EQ(client.open(at("127.0.0.1", port)), 0u);
    std::vector<unsigned char> reply;
    ASSERT_EQ(client.round_trip(28, &reply), 0u);
    client.close();
    std::vector<ResponderResult> r;
    ASSERT_TRUE(wait_responders(1, &r));
    EXPECT_EQ(listener.stop(), 0u);
    EXPECT_EQ(listener.connection(), cccNO_CONNECTION);  // the connection it made is given up
  }
  EXPECT_EQ(zvo::comms::conversation_count(), before);
  Client late;
  // A single try, since open would otherwise repeat a refused connect, and here the refusal is the
  // expected answer.
  EXPECT_EQ(late.open(at("127.0.0.1", port), 1), ccxRC_ALLOC_FAILED);
  EXPECT_EQ(late.error.rc1, ECONNREFUSED);
}

TEST_F(ListenerTest, BindIsRetriedWhileThePortIsHeld) {
  const uint32_t port = free_port();
  const int holder = hold_port(port);
  ASSERT_GE(holder, 0);
  // The port is let go from a second thread because the Listener constructor blocks this one. The
  // constructor may return while the holder still has the port, as it only looks for a port in
  // use; the client then depends on open repeating refused connects until the listener's own bind
  // succeeds.
  std::thread release([holder] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    close(holder);
  });
  Client client;
  Listener listener(port);
  release.join();
  ASSERT_EQ(client.open(at("127.0.0.1", port)), 0u) << client.error.Comment3;
  std::vector<unsigned char> reply;
  EXPECT_EQ(client.round_trip(28, &reply), 0u);
  client.close();
  EXPECT_EQ(listener.stop(), 0u);
}

TEST_F(ListenerTest, PortHeldForGoodIsAClearError) {
  const uint32_t port = free_port();
  const int holder = hold_port(port);
  ASSERT_GE(holder, 0);
  Listener listener(port);
  // stop joins the listener thread, so the error read in the next lines has been stored by then.
  EXPECT_EQ(listener.stop(), ccxRC_LISTEN_FAILED);
  EXPECT_EQ(listener.error().RetCode, ccxRC_LISTEN_FAILED);
  // The bind's errno is in rc1, the port in rc2 and the name of the failing call in Comment2.
  EXPECT_EQ(listener.error().rc1, EADDRINUSE);
  EXPECT_EQ(listener.error().rc2, static_cast<int32_t>(port));
  EXPECT_STREQ(listener.error().Comment2, "bind");
  close(holder);
}

}  // namespace

namespace {

// Gives the whole log as one string. A log that does not exist reads as empty, so a search in it
// finds nothing and the expectation fails.
std::string system_log(const std::string &root) {
  std::ifstream in(root + "/errors/DZOERR01.LOG");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST_F(ListenerTest, FailedAcceptIsReportedAndItsConversationFreed) {
  rrxERROR e{};
  cccWORK *work = nullptr;
  ASSERT_EQ(cccAllocWork(&e, &work), 0u);
  ccxTRANSPORT_PARMS parms = transporttest::tcp_parms();  // no connection handed over
  // A live conversation changes how the process treats SIGPIPE. The failed accept has to undo that
  // as well as the count, so both are noted before the call.
  struct sigaction before {}, now {};
  sigaction(SIGPIPE, nullptr, &before);
  const int32_t count = zvo::comms::conversation_count();
  EXPECT_EQ(ccxResponder(work, &parms, 1), ccxRC_ACCEPT_FAILED);
  EXPECT_EQ(zvo::comms::conversation_count(), count);
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, before.sa_handler);
  EXPECT_NE(system_log(root_).find("DZO9204"), std::string::npos);
  cccFreeWork(&work);
}

TEST_F(ListenerTest, ResponderThreadWithoutAWorkReportsAndClosesTheConnection) {
  int sv[2];
  // The pair stands for an accepted connection: sv[0] goes to the responder and sv[1] plays the
  // partner.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  // On the heap, not the stack: the detached thread is not joined, so nothing ties its use of the
  // block to the life of this function.
  auto *parms = static_cast<ccxTRANSPORT_PARMS *>(std::malloc(sizeof(ccxTRANSPORT_PARMS)));
  *parms = transporttest::tcp_parms();
  // The socket is copied as raw bytes to its offset from the start of the block, which is where
  // the responder thread looks for it.
  std::memcpy(reinterpret_cast<char *>(parms) + ccxTCP_PARMS_SOCKET_OFFSET, &sv[0], sizeof sv[0]);
  // Must stay set until the recv below returns. The thread reads it at a moment this test does not
  // control, and clearing it earlier could let the responder get its work after all.
  setenv("KVNOWORK", "1", 1);
  HTHREAD thread = 0;
  ASSERT_EQ(xcsCreateThread(&thread, xcsCT_DETACHED, cciResponderThread, parms), 0u);
  // A responder that leaves the connection open makes recv return -1 after 60 seconds, not 0, so
  // the test fails instead of hanging.
  timeval tv{60, 0};
  setsockopt(sv[1], SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char c;
  EXPECT_EQ(recv(sv[1], &c, 1, 0), 0);  // the partner is not left waiting
  unsetenv("KVNOWORK");
  EXPECT_NE(system_log(root_).find("DZO6035"), std::string::npos);
  close(sv[1]);
}

}  // namespace

namespace {

TEST_F(ListenerTest, QueueManagerThatCannotBeReachedStopsTheStart) {
  // Configured, but not running.
  std::filesystem::create_directories(root_ + "/qmgrs/QMDOWN");
  // A stanza file makes the queue manager known, so the start gets as far as connecting and fails
  // there.
  std::ofstream(root_ + "/qmgrs/QMDOWN/qm.ini") << "TCP:\n";
  const uint32_t port = free_port();
  // This constructor uses the named queue manager as it is, and neither creates nor deletes one.
  Listener listener(port, "QMDOWN");
  EXPECT_EQ(listener.stop(), ccxRC_QM_CONNECT);
  EXPECT_EQ(listener.error().RetCode, ccxRC_QM_CONNECT);
  EXPECT_NE(listener.error().rc1, 0);  // the connect's reason
  EXPECT_STREQ(listener.error().Comment2, "QMDOWN");
  Client client;
  EXPECT_EQ(client.open(at("127.0.0.1", port), 1), ccxRC_ALLOC_FAILED);  // never listened
}

}  // namespace
