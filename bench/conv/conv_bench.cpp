// Round trips per second and one-way MB/s of 1 KiB and 32 KiB segments:
// through a listener and a conversation of the TCP transport (both ends
// in this process), and through a plain TCP socket pair the same way.
//
// The transport runs twice: with the TCP stanza's default buffer sizes
// (send 32766, receive 4096) and with the system's (a stanza of zeros).
//
// A segment whose confirm flag (0x01 in byte 10) is set is answered with
// itself; others are only read.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/byte_order.h"
#include "lib/comms/conv.h"
#include "lib/comms/stanzas.h"
#include "zvo/comms.h"
#include "zvo/transport.h"
#include "tests/support/transport_parms.h"

namespace {

using Clock = std::chrono::steady_clock;
// Compares the transport with bare sockets by putting the same load through both. main starts a
// queue manager and a listener in a private root, and for each segment size measures a socket pair
// and then the transport under two settings of qm.ini. measure holds the timing and takes the send
// and receive calls as arguments, so the two paths differ only in those. The answering side is
// answering_responder for the transport and a thread in through_sockets for the sockets.
constexpr int kRoundTrips = 20000;
// 256 MiB, or 268435456 bytes: 262144 segments of 1 KiB or 8192 of 32 KiB, so both sizes move the
// same amount.
constexpr int64_t kOneWayBytes = 256LL << 20;

// Serves one conversation until a receive or a send fails, which is also how it ends when the
// other side frees the conversation. Both ways out reach the free at the bottom.
int32_t answering_responder(cccWORK *work, char *, ccxCONV *conv, uint32_t) {
  uint32_t retry = 0;
  for (;;) {
    uint32_t len = 0;
    void *buf = nullptr;
    if (ccxReceive(work, conv, &len, &buf, &retry) != 0) break;
    uint32_t rc = 0;
    if ((static_cast<unsigned char *>(buf)[10] & 0x01) != 0) rc = ccxSend(work, conv, len, buf, &retry);
    // The buffer came from ccxReceive and is given back for each segment, answered or not, but
    // only after the send that may still use it.
    ccxFreeMem(work, conv, buf);
    if (rc != 0) break;
  }
  ccxFreeConv(work, conv, &retry, ccxFREE_TRANSPORT_2 | ccxFREE_RELEASE);
  return 0;
}

// Both address and port are left at zero, so the kernel picks a port free on all interfaces. The
// result is in host byte order.
uint32_t free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  socklen_t len = sizeof a;
  bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

// A zero stands for a measurement that failed, and main prints a ratio of 0 when the socket figure
// is zero.
struct Figures {
  double round_trips_per_second;
  double one_way_mb_per_second;
};

// The same two measurements over any pair of send and receive calls.
template <typename Send, typename Receive> Figures measure(uint32_t size, Send send, Receive receive) {
  std::vector<unsigned char> seg(size, 0x5A);
  // Bytes 4 to 7 hold the total length in big-endian form, header included. The socket server
  // depends on it to find the end of a segment.
  std::memcpy(seg.data(), "TSH ", 4);
  zvo::store_be32(seg.data() + 4, size);
  seg[10] = 0x01;
  auto t0 = Clock::now();
  for (int i = 0; i < kRoundTrips; ++i) {
    if (!send(seg) || !receive(size)) return {0, 0};
  }
  const double rt = kRoundTrips / std::chrono::duration<double>(Clock::now() - t0).count();
  const int64_t count = kOneWayBytes / size;
  seg[10] = 0;
  t0 = Clock::now();
  // Nothing is read back here, so the sender is slowed only by the connection itself.
  for (int64_t i = 0; i < count; ++i) {
    if (!send(seg)) return {rt, 0};
  }
  // A send returning does not mean the data was read. This last segment asks for an answer, and as
  // the stream keeps its order, the answer shows that everything before it has been received. Only
  // then is the clock read.
  seg[10] = 0x01;
  if (!send(seg) || !receive(size)) return {rt, 0};
  // In units of 2^20 bytes: 262144 segments of 1024 bytes are 256, so half a second gives 512. The
  // closing confirmed segment is not counted.
  const double mb = static_cast<double>(count * size) / (1 << 20) /
                    std::chrono::duration<double>(Clock::now() - t0).count();
  return {rt, mb};
}

Figures through_transport(uint32_t port, uint32_t size) {
  rrxERROR e{};
  cccWORK *work = nullptr;
  cccAllocWork(&e, &work);
  ccxTRANSPORT_PARMS parms = zvo::test::tcp_parms("127.0.0.1(" + std::to_string(port) + ")");
  ccxCONV *conv = nullptr;
  rrxERROR error{};
  uint32_t retry = 0;
  if (ccxNetworkInit(work, &parms, &conv, &error, 0) != 0) return {0, 0};
  // The listener runs in a thread of its own and may not be listening yet, so the connection is
  // tried up to 200 times, 25 ms apart, for about five seconds.
  for (int i = 0; i < 200 && ccxAllocConv(work, &parms, conv, &retry) != 0; ++i) {
    std::memset(&error, 0, sizeof error);
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  const Figures f = measure(
      size, [&](std::vector<unsigned char> &seg) { return ccxSend(work, conv, size, seg.data(), &retry) == 0; },
      [&](uint32_t) {
        uint32_t len = 0;
        void *buf = nullptr;
        if (ccxReceive(work, conv, &len, &buf, &retry) != 0) return false;
        ccxFreeMem(work, conv, buf);
        return true;
      });
  // The conversation is freed first, because that call still needs the work area.
  ccxFreeConv(work, conv, &retry, ccxFREE_TRANSPORT_2 | ccxFREE_RELEASE);
  cccFreeWork(&work);
  return f;
}

bool read_all(int fd, unsigned char *p, size_t n) {
  while (n > 0) {
    const ssize_t r = recv(fd, p, n, 0);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// send may take only part of the data, so the rest is offered again. MSG_NOSIGNAL makes a closed
// peer show up as false instead of a signal that would end the process.
bool write_all(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

Figures through_sockets(uint32_t size) {
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  // Listening before the server thread starts means that the connect below can't arrive too early.
  listen(lfd, 1);
  getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
  std::thread server([lfd] {
    const int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<unsigned char> buf(ccxTCP_MAX_DATA_LENGTH);
    // Reads the first 8 bytes to learn the length and then the remainder: 1024 means 1016 more. A
    // closed connection makes the first read fail and ends the loop.
    while (read_all(fd, buf.data(), 8)) {
      const uint32_t n = zvo::load_be32(buf.data() + 4);
      // The lower bound keeps n - 8 from wrapping round and makes sure byte 10 was received; the
      // upper one keeps the read inside buf.
      if (n < 28 || n > buf.size() || !read_all(fd, buf.data() + 8, n - 8)) break;
      if ((buf[10] & 0x01) != 0 && !write_all(fd, buf.data(), n)) break;
    }
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
  std::vector<unsigned char> reply(size);
  const Figures f = measure(
      size, [&](std::vector<unsigned char> &seg) { return write_all(fd, seg.data(), seg.size()); },
      [&](uint32_t n) { return read_all(fd, reply.data(), n); });
  // Closing this end is what gets the server out of its read, so it has to come before the join.
  close(fd);
  server.join();
  close(lfd);
  return f;
}

}  // namespace

int main() {
  char root[] = "/tmp/kvz-bench-XXXXXX";
  if (mkdtemp(root) == nullptr) return 1;
  // Set before any command runs, so that both the kvqm children and the transport in this process
  // use the private root.
  setenv("KVZ_ROOT", root, 1);
  zvo::comms::set_responder_entry(answering_responder);
  // The listener asks its queue manager for its name: it needs a real one.
  const std::string kvqm = std::string(ZVO_STAGE_DIR) + "/bin/kvqm";
  if (std::system((kvqm + " create QMBENCH >/dev/null && " + kvqm + " start QMBENCH >/dev/null").c_str()) != 0) {
    std::fprintf(stderr, "conv_bench: cannot create and start queue manager QMBENCH in %s\n", root);
    return 1;
  }
  const uint32_t port = free_port();
  std::thread listener([port] {
    rrxERROR e{};
    cccWORK *work = nullptr;
    cccAllocWork(&e, &work);
    // The name field is filled with blanks and carries no terminator. The listener has its own
    // work area, separate from those that through_transport allocates.
    std::memset(work->QMName, ' ', sizeof work->QMName);
    std::memcpy(work->QMName, "QMBENCH", 7);
    ccxTRANSPORT_PARMS parms = zvo::test::tcp_parms("");
    parms.Tcp.Port = port;
    ccxStartListener(&parms, work);
  });
  // The listener serves throughout the program and is not joined; _exit at the end stops it.
  listener.detach();
  // Every conversation reads the stanza afresh.
  setenv("KVNOSTANZACACHE", "1", 1);
  const std::string ini = std::string(root) + "/qmgrs/QMBENCH/qm.ini";
  std::string own_settings;
  // Keeps the settings made by create, so that each pass can rebuild qm.ini from the same text.
  if (std::FILE *f = std::fopen(ini.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) own_settings.append(buf, n);
    std::fclose(f);
  }
  for (uint32_t size : {1024u, 32768u}) {
    const Figures s = through_sockets(size);
    std::printf("sockets %u bytes: %.0f round trips/s, %.1f MB/s one way\n", size, s.round_trips_per_second,
                s.one_way_mb_per_second);
    for (const char *buffers : {"stanza", "system"}) {
      // Opening for writing empties the file first, so the stanza pass for 32 KiB drops the zeros
      // that the system pass for 1 KiB had added.
      if (std::FILE *f = std::fopen(ini.c_str(), "w")) {
        std::fputs(own_settings.c_str(), f);
        if (std::strcmp(buffers, "system") == 0) std::fputs("\nTCP:\n  SndBuffSize=0\n  RcvBuffSize=0\n", f);
        std::fclose(f);
      }
      const Figures t = through_transport(port, size);
      std::printf("transport %u bytes, %s buffers: %.0f round trips/s, %.1f MB/s one way\n", size, buffers,
                  t.round_trips_per_second, t.one_way_mb_per_second);
      // Transport divided by sockets: 30000 against 40000 round trips prints 0.75.
      std::printf("ratio %u bytes, %s buffers: %.2f round trips, %.2f one way\n", size, buffers,
                  s.round_trips_per_second > 0 ? t.round_trips_per_second / s.round_trips_per_second : 0.0,
                  s.one_way_mb_per_second > 0 ? t.one_way_mb_per_second / s.one_way_mb_per_second : 0.0);
    }
  }
  // _exit does not flush stdio buffers, so output sent to a pipe or file would be lost without
  // this.
  std::fflush(stdout);
  std::system((kvqm + " stop -i QMBENCH >/dev/null").c_str());
  std::error_code ec;
  // Comes after the queue manager has been stopped, since it deletes that manager's data. With ec
  // a failed removal throws nothing.
  std::filesystem::remove_all(root, ec);
  // Leaves without running exit handlers or static destructors, which the detached listener thread
  // could still be depending on.
  _exit(0);
}
