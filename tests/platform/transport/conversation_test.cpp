// TCP conversations over loopback against a partner written here with
// plain sockets: framing, the checks on what a partner sends, time-outs,
// stop requests, connect failures, and the traces of what flowed.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/byte_order.h"
#include "tests/platform/transport/transport_support.h"
#include "zvo/comms.h"
#include "zvo/transport.h"

namespace {

using transporttest::Client;
using transporttest::Environment;
using transporttest::segment;

// A partner that listens on an ephemeral loopback port.
class RawPartner {
 public:
  // The zeroed address asks for port 0, so the system picks a free port, which getsockname then
  // reads back.
  explicit RawPartner(int family = AF_INET) : family_(family) {
    listen_fd_ = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET6) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    EXPECT_EQ(bind(listen_fd_, reinterpret_cast<sockaddr *>(&ss), len), 0);
    // The system completes connections into this backlog, so a test can open its client first and
    // call accept_one afterwards on the same thread.
    EXPECT_EQ(listen(listen_fd_, 4), 0);
    EXPECT_EQ(getsockname(listen_fd_, reinterpret_cast<sockaddr *>(&ss), &len), 0);
    port_ = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port)
                               : ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port);
  }
  // The descriptors are -1 once closed, so a number the system may have given to another socket is
  // not closed a second time.
  ~RawPartner() {
    if (fd_ >= 0) close(fd_);
    if (listen_fd_ >= 0) close(listen_fd_);
  }
  // The host(port) form a connection name takes, with no brackets round an IPv6 address:
  // "::1(50000)".
  std::string name() const {
    return std::string(family_ == AF_INET6 ? "::1" : "127.0.0.1") + "(" + std::to_string(port_) + ")";
  }
  // Stays valid after close_listener, for the test that connects to a port nobody listens on.
  uint32_t port() const { return port_; }
  // Waits for a connection. Sending, receiving and give_up_after work on the socket it stores, so
  // it must come before them.
  void accept_one() { fd_ = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC); }
  void send_bytes(const std::vector<unsigned char> &b) {
    // MSG_NOSIGNAL turns a write to a closed connection into a failed assertion instead of a
    // signal that ends the test program. A failed ASSERT leaves only this method, not the test.
    ASSERT_EQ(send(fd_, b.data(), b.size(), MSG_NOSIGNAL), static_cast<ssize_t>(b.size()));
  }
  std::vector<unsigned char> receive_segment() {
    std::vector<unsigned char> head(8);
    read_all(head.data(), 8);
    // The length in bytes 4 to 7 counts the header too, so for a segment of 28 another 20 bytes
    // are read after these 8.
    const uint32_t len = zvo::load_be32(head.data() + 4);
    std::vector<unsigned char> seg(len);
    std::memcpy(seg.data(), head.data(), 8);
    if (len > 8) read_all(seg.data() + 8, len - 8);
    return seg;
  }
  void hang_up() {
    close(fd_);
    fd_ = -1;
  }
  // A read gives up after this long instead of waiting for ever.
  void give_up_after(int seconds) {
    timeval tv{seconds, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // The client closed the connection: nothing more comes.
  bool closed() {
    unsigned char b;
    // Only an orderly end gives 0. A byte that arrives, or a read that fails or times out, counts
    // as not closed.
    return recv(fd_, &b, 1, 0) == 0;
  }
  void close_listener() {
    close(listen_fd_);
    listen_fd_ = -1;
  }

 private:
  void read_all(unsigned char *p, size_t n) {
    // TCP keeps no message boundaries, and one recv may return less than was asked for, so this
    // reads on until it has all n bytes.
    while (n > 0) {
      const ssize_t r = recv(fd_, p, n, 0);
      ASSERT_GT(r, 0);
      p += r;
      n -= static_cast<size_t>(r);
    }
  }
  int family_;
  int listen_fd_ = -1;
  int fd_ = -1;
  uint32_t port_ = 0;
};

// Gives just the 8 leading bytes, whatever length they announce: header(100) promises 92 bytes
// more, which the caller may send, cut short or leave out.
std::vector<unsigned char> header(uint32_t length, const char *eye = "TSH ") {
  std::vector<unsigned char> h(8);
  std::memcpy(h.data(), eye, 4);
  zvo::store_be32(h.data() + 4, length);
  return h;
}

class Conversation : public Environment {};

TEST_F(Conversation, SegmentsGoBothWaysFramedByTheirLength) {
  for (int family : {AF_INET, AF_INET6}) {
    RawPartner partner(family);
    Client client;
    ASSERT_EQ(client.open(partner.name()), 0u) << client.error.Comment1 << " " << client.error.Comment3;
    partner.accept_one();
    EXPECT_EQ(client.conv->MaxDataLength, ccxTCP_MAX_DATA_LENGTH);
    EXPECT_EQ(client.conv->AgentBufferLength, 4000u);
    // The socket must not pass to programs the process starts.
    EXPECT_NE(fcntl(client.conv->Tcp.Socket, F_GETFD) & FD_CLOEXEC, 0);

    // From the smallest length a receive accepts, a bare header of 28, to the largest.
    for (uint32_t len : {28u, 1000u, ccxTCP_MAX_DATA_LENGTH}) {
      auto seg = segment(len);
      zvo::store_be32(seg.data() + 4, 0xDEADBEEF);  // stamped on the way out
      uint32_t retry = 0;
      ASSERT_EQ(ccxSend(client.work, client.conv, len, seg.data(), &retry), 0u);
      const auto got = partner.receive_segment();
      ASSERT_EQ(got.size(), len);
      // The first 8 bytes are left out because the length there was replaced on the way; that
      // receive_segment returned len bytes shows the new one is right.
      EXPECT_TRUE(std::equal(got.begin() + 8, got.end(), seg.begin() + 8));

      partner.send_bytes(got);
      uint32_t rlen = 0;
      void *buf = nullptr;
      ASSERT_EQ(ccxReceive(client.work, client.conv, &rlen, &buf, &retry), 0u) << client.error.Comment3;
      EXPECT_EQ(rlen, len);
      EXPECT_EQ(client.conv->RecvDataLen, len);
      EXPECT_EQ(std::memcmp(buf, got.data(), len), 0);
      // A received buffer is the caller's until it is given back here.
      EXPECT_EQ(ccxFreeMem(client.work, client.conv, buf), 0u);
    }
  }
}

// The bytes are sent first and then the connection is closed if hang_up is set. Otherwise it stays
// open and silent, so a case ends by a refusal of the bytes or by the time-out.
struct BadPartnerCase {
  const char *what;
  std::vector<unsigned char> bytes;
  bool hang_up;
  uint32_t code;
  const char *detail;  // part of text insert 3
};

class BadPartner : public Environment, public ::testing::WithParamInterface<BadPartnerCase> {};

TEST_P(BadPartner, GetsAClearErrorWithThePartnersAddress) {
  const BadPartnerCase &c = GetParam();
  RawPartner partner;
  Client client;
  ASSERT_EQ(client.open(partner.name()), 0u);
  partner.accept_one();
  // Keeps the cases that end by time-out short, and is the number their message must show.
  client.conv->RcvTimeOut = 1;
  if (!c.bytes.empty()) partner.send_bytes(c.bytes);
  if (c.hang_up) partner.hang_up();
  // The length and the pointer start with values no failure should leave, so the checks below
  // prove that a failed receive clears both.
  uint32_t len = 99, retry = 0;
  void *buf = reinterpret_cast<void *>(1);
  EXPECT_EQ(ccxReceive(client.work, client.conv, &len, &buf, &retry), c.code) << c.what;
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(len, 0u);
  EXPECT_EQ(client.error.RetCode, c.code);
  EXPECT_EQ(std::string(client.error.Comment1), "127.0.0.1(" + std::to_string(partner.port()) + ")");
  EXPECT_NE(std::string(client.error.Comment3).find(c.detail), std::string::npos) << client.error.Comment3;
  EXPECT_NE(client.error.ErrFlags & rrxEF_TRANSPORT, 0u);
  EXPECT_EQ(client.conv->pPendingRecv, nullptr);  // the buffer went back
}

// Takes its first argument by value, so the caller's vector is untouched by the insert.
std::vector<unsigned char> cat(std::vector<unsigned char> a, const std::vector<unsigned char> &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each case is wrong in one way: the "HTTP" header has a good length, so only its first four bytes
// can be refused. Counts in the messages include the header, so 8 bytes and 50 more make "after 58
// bytes".
INSTANTIATE_TEST_SUITE_P(
    Cases, BadPartner,
    ::testing::Values(
        BadPartnerCase{"length below a header", header(27), false, ccxRC_BAD_SEGMENT, "segment length 27"},
        BadPartnerCase{"length above the maximum", header(ccxTCP_MAX_DATA_LENGTH + 1), false, ccxRC_BAD_SEGMENT,
                       "segment length 32769"},
        BadPartnerCase{"not a segment", header(100, "HTTP"), false, ccxRC_BAD_SEGMENT, "not a segment header"},
        BadPartnerCase{"closes mid-segment", cat(header(100), std::vector<unsigned char>(50, 1)), true,
                       ccxRC_PARTNER_CLOSED, "after 58 bytes"},
        BadPartnerCase{"closes at once", {}, true, ccxRC_PARTNER_CLOSED, "closed the connection"},
        BadPartnerCase{"sends nothing", {}, false, ccxRC_RECEIVE_TIMEOUT, "nothing received for 1 seconds"},
        BadPartnerCase{"stops mid-segment", cat(header(100), std::vector<unsigned char>(10, 1)), false,
                       ccxRC_RECEIVE_TIMEOUT, "nothing received"}),
    [](const auto &info) {
      // GoogleTest allows only letters, digits and underscores here, so "closes at once" becomes
      // "closes_at_once".
      std::string n = info.param.what;
      for (char &ch : n) if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A partner that announces a segment and sends it a byte at a time is held
// no longer than one that sends nothing: the receive's time-out covers the
// whole segment.
TEST_F(Conversation, ASegmentTrickledInEndsAtTheReceiveTimeOut) {
  RawPartner partner;
  Client client;
  ASSERT_EQ(client.open(partner.name()), 0u);
  partner.accept_one();
  client.conv->RcvTimeOut = 1;
  // Announces the largest segment, which the 600 bytes at most that follow cannot complete, so the
  // receive cannot end well.
  partner.send_bytes(header(ccxTCP_MAX_DATA_LENGTH));
  std::atomic<bool> done{false}, trickle_ended{false};
  std::thread trickle([&] {
    // A byte each 100 ms for up to a minute: far inside any idle limit.
    for (int i = 0; i < 600 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // Asked again after the sleep, so that no byte is sent once the receive has returned.
      if (!done) partner.send_bytes({0x41});
    }
    trickle_ended = true;
  });
  uint32_t len = 0, retry = 0;
  void *buf = nullptr;
  const uint32_t rc = ccxReceive(client.work, client.conv, &len, &buf, &retry);
  // Read before done is set, since done ends the trickle too. True here means the receive gave up
  // while bytes were still coming.
  const bool still_trickling = !trickle_ended;
  done = true;
  trickle.join();
  EXPECT_EQ(rc, ccxRC_RECEIVE_TIMEOUT);
  EXPECT_TRUE(still_trickling) << "the receive waited out the whole trickle";
  EXPECT_NE(std::string(client.error.Comment3).find("not whole within 1 seconds"), std::string::npos)
      << client.error.Comment3;
}

// Segments a partner writes together, of every size up to the largest,
// are received one by one and whole, those read ahead with the rest.
TEST_F(Conversation, SegmentsWrittenTogetherAreReceivedWholeOneByOne) {
  RawPartner partner;
  Client client;
  ASSERT_EQ(client.open(partner.name()), 0u);
  partner.accept_one();
  // About 261 KB in all, which may be more than the sockets' buffers take. The write could then
  // block until the client reads, so it has a thread of its own.
  std::vector<std::vector<unsigned char>> sent;
  std::vector<unsigned char> together;
  for (uint32_t i = 0; i < 40; ++i) {
    // Six of the 40, at 3, 10, 17 and so on, have the largest size; the others grow from 28 to
    // 3811 bytes. Small ones thus arrive together with parts of large ones, and the seed tells
    // them apart.
    auto seg = segment(i % 7 == 3 ? ccxTCP_MAX_DATA_LENGTH : 28 + i * 97, static_cast<unsigned char>(i));
    // The partner writes to a plain socket, so nothing stamps the length for it.
    zvo::store_be32(seg.data() + 4, static_cast<uint32_t>(seg.size()));
    // Copied before the move below, which leaves seg empty.
    together.insert(together.end(), seg.begin(), seg.end());
    sent.push_back(std::move(seg));
  }
  // Written whole while the client reads.
  std::thread writer([&] { partner.send_bytes(together); });
  uint32_t retry = 0;
  for (auto &seg : sent) {
    uint32_t len = 0;
    void *buf = nullptr;
    ASSERT_EQ(ccxReceive(client.work, client.conv, &len, &buf, &retry), 0u) << client.error.Comment3;
    ASSERT_EQ(len, seg.size());
    EXPECT_EQ(std::memcmp(buf, seg.data(), len), 0);
    EXPECT_EQ(ccxFreeMem(client.work, client.conv, buf), 0u);
  }
  writer.join();
}

// A message segment of the given kind: more of its batch follows, or it
// asks for the confirm.
std::vector<unsigned char> message_segment(uint32_t length, unsigned char seed, bool confirm) {
  // The segment comes with the type of a message, so only its flags change here; the test that
  // needs another kind changes the type itself.
  auto seg = segment(length, seed);
  seg[ccxTSH_FLAGS_OFFSET] = confirm ? ccxTSH_FLAG_CONFIRM : 0x30;
  return seg;
}

TEST_F(Conversation, HeldMessageSegmentsGoInOrderBeforeWhatIsSentOrAwaitedNextAndAtTheEnd) {
  RawPartner partner;
  // On the heap so that the test can end the conversation while the partner lives on to read what
  // was held.
  auto client = std::make_unique<Client>();
  ASSERT_EQ(client->open(partner.name()), 0u);
  partner.accept_one();
  // A segment wrongly kept back then fails the test after a minute instead of hanging it.
  partner.give_up_after(60);
  ASSERT_EQ(ccxSetOptions(client->work, client->conv, ccxOPT_HOLD_SEGMENTS), 0u);
  uint32_t retry = 0;
  // Sends a copy, because ccxSend writes the length into the buffer it is given and the originals
  // are compared later.
  auto send = [&](const std::vector<unsigned char> &seg) {
    auto copy = seg;
    ASSERT_EQ(ccxSend(client->work, client->conv, static_cast<uint32_t>(copy.size()), copy.data(), &retry), 0u);
  };
  auto expect_received = [&](const std::vector<std::vector<unsigned char>> &sent) {
    for (const auto &seg : sent) {
      const auto got = partner.receive_segment();
      ASSERT_EQ(got.size(), seg.size());
      EXPECT_TRUE(std::equal(got.begin() + 8, got.end(), seg.begin() + 8));
    }
  };
  // A batch bigger than what is held at once, ended by its confirm request.
  std::vector<std::vector<unsigned char>> batch;
  // Thirteen of the 120 have the largest size, the others 60 to 3749 bytes, and only the last asks
  // for the confirm. That last one must push out whatever is still held.
  for (uint32_t i = 0; i < 120; ++i)
    batch.push_back(message_segment(i % 9 == 4 ? ccxTCP_MAX_DATA_LENGTH : 60 + i * 31, static_cast<unsigned char>(i),
                                    i == 119));
  // The partner reads only after the whole batch is sent, on this same thread, so the roughly 630
  // KB must fit in the sockets' buffers and what the client holds. A much bigger batch could block
  // here for good.
  for (const auto &seg : batch) send(seg);
  expect_received(batch);

  // Message segments, then a receive: the partner answers only what it got.
  std::vector<std::vector<unsigned char>> three = {message_segment(1000, 1, false), message_segment(28, 2, false),
                                                   message_segment(5000, 3, false)};
  // None of these asks for a confirm, so it is the receive below that must send them. If it did
  // not, each side would wait for the other.
  for (const auto &seg : three) send(seg);
  std::thread answer([&] {
    expect_received(three);
    // Header and zeros make one segment of 28 bytes, written in two parts.
    partner.send_bytes(header(28));
    partner.send_bytes(std::vector<unsigned char>(20, 0));
  });
  uint32_t len = 0;
  void *buf = nullptr;
  client->conv->RcvTimeOut = 60;
  EXPECT_EQ(ccxReceive(client->work, client->conv, &len, &buf, &retry), 0u) << client->error.Comment3;
  answer.join();
  ASSERT_EQ(len, 28u);
  EXPECT_EQ(ccxFreeMem(client->work, client->conv, buf), 0u);

  // A segment of another kind goes at once with what is held before it.
  std::vector<std::vector<unsigned char>> mixed = {message_segment(700, 4, false), segment(300, 5)};
  // The changed type alone makes this segment one that may not be held, and it must not overtake
  // the message before it.
  mixed[1][ccxTSH_TYPE_OFFSET] = 5;
  for (const auto &seg : mixed) send(seg);
  expect_received(mixed);

  // What is held when the conversation ends goes before it closes.
  std::vector<std::vector<unsigned char>> last = {message_segment(2000, 6, false), message_segment(90, 7, false)};
  for (const auto &seg : last) send(seg);
  // Ends the conversation without another send or receive, so only its closing can bring out the
  // two held segments.
  client.reset();
  expect_received(last);
  EXPECT_TRUE(partner.closed());
}

TEST_F(Conversation, NothingIsHeldUnlessAllowedAndUsedByOneThread) {
  // Two ways to have no holding: the option is not set, or it is set along with the one for use by
  // several threads, which overrules it.
  for (uint32_t options : {0u, ccxOPT_HOLD_SEGMENTS | ccxOPT_MULTITHREADED}) {
    RawPartner partner;
    Client client;
    ASSERT_EQ(client.open(partner.name()), 0u);
    partner.accept_one();
    partner.give_up_after(60);
    if (options != 0) {
      ASSERT_EQ(ccxSetOptions(client.work, client.conv, options), 0u);
    }
    auto seg = message_segment(1000, 9, false);
    uint32_t retry = 0;
    ASSERT_EQ(ccxSend(client.work, client.conv, 1000, seg.data(), &retry), 0u);
    // Received while the client does nothing more.
    const auto got = partner.receive_segment();
    ASSERT_EQ(got.size(), 1000u) << "options " << options;
  }
}

TEST_F(Conversation, StopEndsABlockedReceive) {
  RawPartner partner;
  Client client;
  ASSERT_EQ(client.open(partner.name()), 0u);
  partner.accept_one();
  std::thread stopper([&] {
    // Gives the receive time to block first, so that the stop has to wake it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // The receiving thread may read this word at the same moment, so the bit is set atomically,
    // and the other options in the word are kept.
    std::atomic_ref<uint32_t>(client.conv->ConvOptions).fetch_or(ccxOPT_STOP);
  });
  uint32_t len = 0, retry = 0;
  void *buf = nullptr;
  EXPECT_EQ(ccxReceive(client.work, client.conv, &len, &buf, &retry), ccxRC_RECEIVE_FAILED);
  EXPECT_NE(std::string(client.error.Comment3).find("stopped"), std::string::npos);
  stopper.join();
}

TEST_F(Conversation, ConnectFailuresNameTheHostPortAndReason) {
  RawPartner partner;
  const std::string refused = partner.name();
  // Frees the port but keeps its number, so a connect to it is refused at once.
  partner.close_listener();
  struct {
    std::string name;
    uint32_t code;
    const char *host, *detail;
  } cases[] = {
      {refused, ccxRC_ALLOC_FAILED, "127.0.0.1", "refused"},
      {"127.0.0.1(http)", ccxRC_ALLOC_FAILED, "127.0.0.1(http)", "not a number"},
      {"127.0.0.1(1414", ccxRC_ALLOC_FAILED, "127.0.0.1(1414", "host(port)"},
      {"(1414)", ccxRC_ALLOC_FAILED, "(1414)", "no host"},
      {"no-such-host.invalid(1414)", ccxRC_HOST_UNKNOWN, "no-such-host.invalid", ""},
  };
  for (const auto &c : cases) {
    Client client;
    ASSERT_EQ(client.open(c.name, 1), c.code) << c.name;
    EXPECT_EQ(client.error.RetCode, c.code);
    EXPECT_STREQ(client.error.Comment1, c.host);
    EXPECT_NE(std::string(client.error.Comment3).find(c.detail), std::string::npos) << client.error.Comment3;
    EXPECT_NE(client.error.ErrFlags & rrxEF_TRANSPORT, 0u);
  }
  Client client;
  ASSERT_EQ(client.open(refused, 1), ccxRC_ALLOC_FAILED);
  // For a failed system call the block carries the error number, the port and the name of the
  // call.
  EXPECT_EQ(client.error.rc1, ECONNREFUSED);
  EXPECT_EQ(client.error.rc2, static_cast<int32_t>(partner.port()));
  EXPECT_STREQ(client.error.Comment2, "connect");
}

TEST_F(Conversation, DefaultPortComesFromTheBlock) {
  RawPartner partner;
  Client client;
  rrxERROR e{};
  ASSERT_EQ(cccAllocWork(&e, &client.work), 0u);
  // Built by hand in place of Client::open, because the name must carry no port; the port goes
  // into the block before the set-up calls read it.
  client.parms = transporttest::tcp_parms("127.0.0.1");
  client.parms.Tcp.Port = partner.port();
  ASSERT_EQ(ccxNetworkInit(client.work, &client.parms, &client.conv, &client.error, 0), 0u);
  uint32_t retry = 0;
  ASSERT_EQ(ccxAllocConv(client.work, &client.parms, client.conv, &retry), 0u) << client.error.Comment3;
  partner.accept_one();
  // The field has a fixed width and is filled with blanks, so it is read by its size and then
  // trimmed.
  std::string name(client.conv->ConName, sizeof client.conv->ConName);
  name.erase(name.find_last_not_of(' ') + 1);
  EXPECT_EQ(name, "127.0.0.1(" + std::to_string(partner.port()) + ")");
}

TEST_F(Conversation, SocketOptionsFollowTheStanza) {
  // Written before the client opens, since the options are looked at on the socket the open
  // creates.
  write_ini("TCP:\n  KeepAlive=Yes\n  SndBuffSize=65536\n");
  RawPartner partner;
  Client client;
  ASSERT_EQ(client.open(partner.name()), 0u) << client.error.Comment3;
  const int fd = client.conv->Tcp.Socket;
  int v = 0;
  socklen_t len = sizeof v;
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len), 0);
  EXPECT_EQ(v, 1);
  ASSERT_EQ(getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len), 0);
  // Linux reports twice the size that was set, to count its own overhead, so this is a lower
  // bound.
  EXPECT_GE(v, 65536);
}

// A sending side held to fixed small buffers stalls its batches on a fast
// link; the sizes a stanza only defaults to are the system's to choose, at
// connect and at a sending session's start alike.
TEST_F(Conversation, BufferSizesGivenOnlyByDefaultAreLeftToTheSystem) {
  write_ini("TCP:\n  KeepAlive=No\n");
  RawPartner partner;
  // The yardstick: a socket on the same route with no sizes set, and connected, since the system
  // may adjust the sizes on connecting. The partner accepts neither connection; both wait in its
  // backlog.
  const int plain = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(partner.port()));
  ASSERT_EQ(connect(plain, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  Client client;
  ASSERT_EQ(client.open(partner.name()), 0u) << client.error.Comment3;
  // The conversation does record the default sizes, so equal sizes below mean they were not
  // applied to the socket.
  ASSERT_EQ(client.conv->Tcp.SndBuffSize, ccxTCP_DEFAULT_SNDBUFF_SIZE);
  ASSERT_EQ(client.conv->Tcp.RcvBuffSize, ccxTCP_DEFAULT_RCVBUFF_SIZE);
  auto size = [](int fd, int option) {
    int v = 0;
    socklen_t len = sizeof v;
    EXPECT_EQ(getsockopt(fd, SOL_SOCKET, option, &v, &len), 0);
    return v;
  };
  // The first pass looks at the socket as the connect left it, the second after SetBuffers, which
  // must not apply the defaults either.
  for (bool session_started : {false, true}) {
    SCOPED_TRACE(session_started ? "after SetBuffers" : "after connect");
    if (session_started) {
      ASSERT_EQ(client.conv->Transport.SetBuffers(client.work, client.conv, 1), 0u);
    }
    EXPECT_EQ(size(client.conv->Tcp.Socket, SO_SNDBUF), size(plain, SO_SNDBUF));
    EXPECT_EQ(size(client.conv->Tcp.Socket, SO_RCVBUF), size(plain, SO_RCVBUF));
  }
  close(plain);
}

TEST_F(Conversation, FapLinesAndTheCommsTraceRecordWhatFlowed) {
  write_ini("TCP:\n  CommsTraceBufferSize=2000\n");
  RawPartner partner;
  Client client;
  ASSERT_EQ(client.open(partner.name()), 0u) << client.error.Comment1;
  partner.accept_one();
  EXPECT_EQ(client.conv->CommsTraceSize, 2000);
  client.work->WorkFlags |= cccWF_DEBUG;
  client.work->DebugOptions = 0x800;
  // Capture starts before the send and is collected after the receive, so both lines land in one
  // text.
  testing::internal::CaptureStdout();
  auto seg = segment(60);
  seg[9] = 5;     // STATUS
  seg[10] = 0x01;  // confirm
  uint32_t retry = 0;
  ASSERT_EQ(ccxSend(client.work, client.conv, 60, seg.data(), &retry), 0u);
  // Sends the same bytes back, so the receive must log the same kind and length with only the
  // arrow turned.
  partner.send_bytes(partner.receive_segment());
  uint32_t len = 0;
  void *buf = nullptr;
  ASSERT_EQ(ccxReceive(client.work, client.conv, &len, &buf, &retry), 0u);
  ccxFreeMem(client.work, client.conv, buf);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("--> STATUS      [   60] LUWID["), std::string::npos) << out;
  EXPECT_NE(out.find("<-- STATUS      [   60] LUWID["), std::string::npos) << out;

  const cciCOMMS_TRACE *ring = client.work->pCommsTrace;
  ASSERT_NE(ring, nullptr);
  EXPECT_EQ(ring->Capacity, 2000u);
  // An exact count, so it also shows that connecting left no entry of its own in the ring.
  EXPECT_EQ(ring->Used, 2u * 72u);  // two entries of 60 bytes, headers and padding
  // The entries follow straight after the ring's own header. The second starts 72 bytes after the
  // first, and each has its type 8 bytes in, copied out so that alignment does not matter.
  const auto *a = reinterpret_cast<const unsigned char *>(ring + 1);
  uint32_t type1 = 0, type2 = 0;
  std::memcpy(&type1, a + 8, 4);
  std::memcpy(&type2, a + 72 + 8, 4);
  EXPECT_EQ(type1, cciCT_SENT);
  EXPECT_EQ(type2, cciCT_RECEIVED);
}

}  // namespace
