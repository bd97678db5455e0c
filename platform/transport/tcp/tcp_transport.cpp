// TCP conversations and the TCP listener, loaded at run time through the
// transport table. One source for the conversation and the listener
// libraries: each exports only its own entry points.
//
// Segments are framed by the big-endian length in bytes 4 to 7 of their
// header. Every wait polls in short slices so that a stop request
// (ccxOPT_STOP in the conversation's options) ends it promptly.
//
// Receiving reads ahead, so the segments that came together are taken with
// one recv; a conversation two threads use (pipelining) reads segment by
// segment. A sender that allows it (ccxOPT_HOLD_SEGMENTS) has its message
// segments held and written with what it sends next, so a batch goes in a
// few writes instead of one per message.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/byte_order.h"
#include "lib/common/fields.h"
#include "lib/common/trace_guard.h"
#include "platform/cs/spin.h"
#include "zvo/cs.h"
#include "zvo/trace.h"
#include "zvo/transport.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kSliceMs = 250;

std::string errno_text(int err) {
  char buf[160];
  // GNU strerror_r: the text may or may not be in buf.
  const char *t = strerror_r(err, buf, sizeof buf);
  return t != nullptr ? t : "unknown error";
}

bool stop_requested(const ccxCONV *conv) {
  return (std::atomic_ref<const uint32_t>(conv->ConvOptions).load(std::memory_order_acquire) & ccxOPT_STOP) != 0;
}

bool is_set(uint32_t v) { return v != ccxNOT_SET32; }

// Records a transport failure in the conversation's error block: the
// number (errno or a length) first, then the port, then the partner, the
// failing call and the detail.
void fail(ccxCONV *conv, uint32_t code, int number, uint32_t port, const std::string &host, const char *call,
          const std::string &detail) {
  cciReportError(conv, code, number, static_cast<int32_t>(port), host.c_str(), call, detail.c_str());
  if (conv->pError != nullptr) conv->pError->ErrFlags |= rrxEF_TRANSPORT;
}

void set_retry(uint32_t *retry) {
  if (retry != nullptr) *retry = 1;
}

std::string trimmed(const char *field, size_t n) {
  size_t len = strnlen(field, n);
  while (len > 0 && (field[len - 1] == ' ' || field[len - 1] == '\0')) --len;
  size_t start = 0;
  while (start < len && field[start] == ' ') ++start;
  return std::string(field + start, len - start);
}

bool parse_port(const std::string &text, uint32_t *port) {
  if (text.empty() || text.size() > 5) return false;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v < 1 || v > 65535) return false;
  *port = v;
  return true;
}

uint32_t port_or_default(uint32_t port) {
  return is_set(port) && port >= 1 && port <= 65535 ? port : ccxTCP_DEFAULT_PORT;
}

// "host(port)", "host", "[v6](port)" or "v6(port)".
bool parse_connection_name(const std::string &name, uint32_t default_port, std::string *host, uint32_t *port,
                           std::string *why) {
  *port = default_port;
  std::string h = name;
  const size_t open = name.find('(');
  if (open != std::string::npos) {
    const size_t close = name.find(')', open);
    if (close == std::string::npos || name.find_first_not_of(' ', close + 1) != std::string::npos) {
      *why = "connection name not of the form host(port)";
      return false;
    }
    std::string p = name.substr(open + 1, close - open - 1);
    p.erase(0, p.find_first_not_of(' '));
    p.erase(p.find_last_not_of(' ') + 1);
    if (!parse_port(p, port)) {
      *why = "port '" + p + "' is not a number from 1 to 65535";
      return false;
    }
    h = name.substr(0, open);
    h.erase(h.find_last_not_of(' ') + 1);
  }
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (h.empty()) {
    *why = "no host in the connection name";
    return false;
  }
  *host = h;
  return true;
}

void set_buffer_size(int fd, int option, uint32_t size) {
  if (!is_set(size) || size == 0 || size > INT_MAX) return;
  const int v = static_cast<int>(size);
  (void)setsockopt(fd, SOL_SOCKET, option, &v, sizeof v);
}

// The sizes of an outbound socket, or of a sending one. A size set fixes
// the buffer, and the system no longer grows it with the link: a sending
// side held to the default sizes stalls once a batch outgrows its send
// buffer, each time waiting for an acknowledgement its partner holds back
// (some 40 ms). So a size given only by default is left to the system.
void set_buffer_sizes(int fd, uint32_t send, uint32_t receive) {
  if (send != ccxTCP_DEFAULT_SNDBUFF_SIZE) set_buffer_size(fd, SO_SNDBUF, send);
  if (receive != ccxTCP_DEFAULT_RCVBUFF_SIZE) set_buffer_size(fd, SO_RCVBUF, receive);
}

void set_stream_options(int fd, uint32_t keepalive) {
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (keepalive == 1) (void)setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
}

// Numeric host and port of a socket address; an IPv4 partner of a
// dual-stack listener is shown as the IPv4 address it is.
void numeric_address(const sockaddr *sa, socklen_t len, std::string *host, uint32_t *port) {
  sockaddr_in v4{};
  if (sa->sa_family == AF_INET6) {
    const auto *a6 = reinterpret_cast<const sockaddr_in6 *>(sa);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {
      v4.sin_family = AF_INET;
      v4.sin_port = a6->sin6_port;
      std::memcpy(&v4.sin_addr, a6->sin6_addr.s6_addr + 12, 4);
      sa = reinterpret_cast<const sockaddr *>(&v4);
      len = sizeof v4;
    }
  }
  char h[NI_MAXHOST] = "";
  char s[NI_MAXSERV] = "";
  if (getnameinfo(sa, len, h, sizeof h, s, sizeof s, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    *host = h;
    *port = static_cast<uint32_t>(std::strtoul(s, nullptr, 10));
  }
}

// Waits for the descriptor; false on a stop request.
bool wait_slice(const ccxCONV *conv, int fd, short events, int ms) {
  if (stop_requested(conv)) return false;
  pollfd p{fd, events, 0};
  (void)poll(&p, 1, ms);
  return true;
}

// Binds the outbound end to the first free port of StrPort..EndPort.
bool bind_local_port(int fd, int family, uint32_t first, uint32_t last, int *err) {
  for (uint32_t p = first; p <= last && p <= 65535; ++p) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (family == AF_INET6) {
      auto *a = reinterpret_cast<sockaddr_in6 *>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_any;
      a->sin6_port = htons(static_cast<uint16_t>(p));
      len = sizeof *a;
    } else {
      auto *a = reinterpret_cast<sockaddr_in *>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      a->sin_port = htons(static_cast<uint16_t>(p));
      len = sizeof *a;
    }
    if (bind(fd, reinterpret_cast<sockaddr *>(&ss), len) == 0) return true;
    *err = errno;
  }
  if (*err == 0) *err = EADDRINUSE;
  return false;
}

// Connects, ending early on a stop request. 0 or an errno.
int connect_socket(const ccxCONV *conv, int fd, const sockaddr *sa, socklen_t len) {
  if (connect(fd, sa, len) == 0) return 0;
  if (errno != EINTR && errno != EINPROGRESS) return errno;
  // Interrupted: the connection goes on in the background; wait for it.
  for (;;) {
    if (!wait_slice(conv, fd, POLLOUT, kSliceMs)) return ECANCELED;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, 0) == 1) {
      int err = 0;
      socklen_t el = sizeof err;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el) != 0) return errno;
      return err;
    }
  }
}

enum class ReadResult { kOk, kEof, kTimeOut, kStopped, kError };

constexpr size_t kReadAhead = 64 * 1024;

// What the transport keeps of a conversation beyond its socket, reached
// through the conversation's reserved area.
struct Streams {
  std::mutex receive_lock;
  std::vector<uint8_t> ahead = std::vector<uint8_t>(kReadAhead);
  size_t ahead_at = 0, ahead_end = 0;  // bytes read, not yet handed out
  std::vector<uint8_t> held;           // segments sent, not yet written
  // How this conversation's answers come, under receive_lock. Not a
  // thread_local: this module is loaded and unloaded at run time, and a
  // thread's storage of an unloaded module is left dangling.
  zvo::AdaptiveSpin spin;
};
static_assert(sizeof(Streams *) <= sizeof(ccxCONV::Reserved2));

// The conversation's streams, when it has them yet.
Streams *streams_if_any(const ccxCONV *conv) {
  Streams *s = nullptr;
  std::memcpy(&s, conv->Reserved2, sizeof s);
  return s;
}

Streams *streams_of(ccxCONV *conv) {
  Streams *s = streams_if_any(conv);
  if (s == nullptr) {
    s = std::make_unique<Streams>().release();
    std::memcpy(conv->Reserved2, &s, sizeof s);
  }
  return s;
}

// With the socket the conversation's streams go: data read ahead belongs
// to that connection only.
void drop_streams(ccxCONV *conv) {
  std::unique_ptr<Streams> owned(streams_if_any(conv));
  std::memset(conv->Reserved2, 0, sizeof(Streams *));
}

// A message segment of a batch that asks for no confirm: more of its
// batch follows, or the confirm request.
// Two threads of a pipelined channel read a segment at a time, as they
// were written against.
bool two_threads(const ccxCONV *conv) {
  return (std::atomic_ref<const uint32_t>(conv->ConvOptions).load(std::memory_order_acquire) &
          ccxOPT_MULTITHREADED) != 0;
}

// Held segments are written once this much is held.
constexpr size_t kHoldBytes = 64 * 1024;

// Held only while one thread uses the conversation: the sender that allows
// it sends or receives again without waiting in between (its batch goes on
// or ends with a confirm request), so a held segment is late by the time
// its next message takes to get, never by a wait. Segments asking for a
// confirm, and every other kind, go at once with what is held before them.
bool may_hold(const ccxCONV *conv, const uint8_t *seg, uint32_t length) {
  const uint32_t options = std::atomic_ref<const uint32_t>(conv->ConvOptions).load(std::memory_order_acquire);
  return (options & (ccxOPT_HOLD_SEGMENTS | ccxOPT_MULTITHREADED)) == ccxOPT_HOLD_SEGMENTS &&
         length >= ccxTSH_LENGTH && std::memcmp(seg, "TSH ", 4) == 0 && seg[ccxTSH_TYPE_OFFSET] == ccxTSH_TYPE_MESSAGE &&
         (seg[ccxTSH_FLAGS_OFFSET] & ccxTSH_FLAG_CONFIRM) == 0;
}

bool holds(const ccxCONV *conv) {
  const Streams *s = streams_if_any(conv);
  return s != nullptr && !s->held.empty();
}

// Writes the pieces whole. 0, an errno, or ECANCELED on a stop request.
int write_all(const ccxCONV *conv, int fd, iovec *iov, int count) {
  while (count > 0) {
    if (iov->iov_len == 0) {
      ++iov;
      --count;
      continue;
    }
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = static_cast<size_t>(count);
    const ssize_t n = sendmsg(fd, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      for (size_t left = static_cast<size_t>(n); left > 0;) {
        const size_t step = std::min(left, iov->iov_len);
        iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + step;
        iov->iov_len -= step;
        left -= step;
        if (iov->iov_len == 0) {
          ++iov;
          --count;
        }
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!wait_slice(conv, fd, POLLOUT, kSliceMs)) return ECANCELED;
      continue;
    }
    return n < 0 ? errno : EPIPE;
  }
  return 0;
}

// What was read is acknowledged at once. A side that answers each batch
// makes the kernel delay its acknowledgements (up to 40 ms), and a partner
// whose send buffer holds less than two of the largest segments (loopback
// segments are 64 KiB; SndBuffSize 32766 gives a 64 KiB buffer) then waits
// for one in the middle of every batch bigger than its buffer.
void acknowledge_now(int fd) {
  const int one = 1;
  (void)setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

// Reads into buf until *got reaches need, taking at most cap in all, by
// the deadline (none when the conversation has no receive time-out). The
// deadline is the receive's, header and body together: a partner that
// sends a byte now and then holds a receive no longer than one that sends
// nothing.
ReadResult read_at_least(ccxCONV *conv, Streams *st, uint8_t *buf, size_t cap, size_t need, size_t *got, int *err,
                         const std::optional<Clock::time_point> &deadline) {
  const int fd = conv->Tcp.Socket;
  const size_t before = *got;
  while (*got < need) {
    const ssize_t r = recv(fd, buf + *got, cap - *got, MSG_DONTWAIT);
    if (r > 0) {
      *got += static_cast<size_t>(r);
      continue;
    }
    if (r == 0) return ReadResult::kEof;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      *err = errno;
      return ReadResult::kError;
    }
    // A segment due soon is met awake (see spin.h).
    zvo::AdaptiveSpin &spin = st->spin;
    ssize_t early = -1;
    int early_errno = 0;
    if (spin.recv(fd, buf + *got, cap - *got, &early, &early_errno)) {
      if (early > 0) {
        *got += static_cast<size_t>(early);
        continue;
      }
      if (early == 0) return ReadResult::kEof;
      *err = early_errno;
      return ReadResult::kError;
    }
    zvo::AdaptiveSpin::Blocking blocking(spin);
    int ms = kSliceMs;
    if (deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return ReadResult::kTimeOut;
      ms = static_cast<int>(std::min<long long>(ms, left));
    }
    if (!wait_slice(conv, fd, POLLIN, ms)) return ReadResult::kStopped;
  }
  if (*got > before) acknowledge_now(fd);
  return ReadResult::kOk;
}

// Reads exactly n bytes of a segment into buf, *got of them there
// already: first what was read ahead, then a read of all that has come
// while the rest is small, else straight into buf.
ReadResult read_exact(ccxCONV *conv, Streams *st, uint8_t *buf, size_t n, size_t *got, int *err,
                      const std::optional<Clock::time_point> &deadline) {
  while (*got < n) {
    const size_t take = std::min(n - *got, st->ahead_end - st->ahead_at);
    std::memcpy(buf + *got, st->ahead.data() + st->ahead_at, take);
    st->ahead_at += take;
    *got += take;
    if (*got == n) break;
    st->ahead_at = st->ahead_end = 0;
    if (n - *got >= kReadAhead / 2 || two_threads(conv)) return read_at_least(conv, st, buf, n, n, got, err, deadline);
    const ReadResult r = read_at_least(conv, st, st->ahead.data(), st->ahead.size(), 1, &st->ahead_end, err, deadline);
    if (r != ReadResult::kOk) return r;
  }
  return ReadResult::kOk;
}

std::string partner(const ccxCONV *conv) { return trimmed(conv->ConName, sizeof conv->ConName); }

// Writes what is held, then the segment given (none: nothing more), in
// one write where the socket takes it. 0, an errno, or ECANCELED.
int write_held(ccxCONV *conv, Streams *st, const void *seg, uint32_t length) {
  iovec iov[2] = {{st->held.data(), st->held.size()}, {const_cast<void *>(seg), seg != nullptr ? length : 0}};
  const int err = write_all(conv, conv->Tcp.Socket, iov, 2);
  st->held.clear();
  return err;
}

// A failed write of held segments is a failed send, whichever call made it.
uint32_t send_failed(ccxCONV *conv, int err, uint32_t *retry) {
  if (err == ECANCELED) {
    fail(conv, ccxRC_SEND_FAILED, 0, conv->Reserved1, partner(conv), "send", "the conversation was stopped");
    return ccxRC_SEND_FAILED;
  }
  fail(conv, ccxRC_SEND_FAILED, err, conv->Reserved1, partner(conv), "send", errno_text(err));
  if (retry != nullptr) set_retry(retry);
  return ccxRC_SEND_FAILED;
}

// An accepted conversation keeps its copy of the listener's pipe (the
// descriptor + 1, 0 for none) in the last bytes of the transport's area of
// the handle, behind its streams, until it first sends or ends; then one
// byte on the pipe tells the listener so, and the copy is closed.
constexpr size_t kAnswerPipeAt = sizeof(ccxCONV::Reserved2) - sizeof(int32_t);
static_assert(sizeof(Streams *) <= kAnswerPipeAt);
// One byte on the listener's pipe, then the copy of it goes.
void tell_listener(int32_t answer_pipe) {
  const char one = 1;
  while (write(answer_pipe, &one, 1) < 0 && errno == EINTR) {
  }
  close(answer_pipe);
}
void keep_answer_pipe(ccxCONV *conv, int32_t fd) {
  const int32_t kept = fd >= 0 ? fd + 1 : 0;
  std::memcpy(conv->Reserved2 + kAnswerPipeAt, &kept, sizeof kept);
}
void report_answered(ccxCONV *conv) {
  int32_t kept = 0;
  std::memcpy(&kept, conv->Reserved2 + kAnswerPipeAt, sizeof kept);
  if (kept <= 0) return;
  keep_answer_pipe(conv, -1);
  tell_listener(kept - 1);
}

}  // namespace

extern "C" ZVO_API uint32_t cciTcpAllocConv(cccWORK *, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv, uint32_t *pRetry) {
  try {
    if (pConv->Tcp.Socket >= 0) {
      close(pConv->Tcp.Socket);
      pConv->Tcp.Socket = -1;
    }
    drop_streams(pConv);
    const std::string name = trimmed(pParms->ConName, sizeof pParms->ConName);
    std::string host, why;
    uint32_t port = 0;
    if (!parse_connection_name(name, port_or_default(pParms->Tcp.Port), &host, &port, &why)) {
      fail(pConv, ccxRC_ALLOC_FAILED, 0, 0, name, "connection name", why);
      return ccxRC_ALLOC_FAILED;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *res = nullptr;
    const std::string service = std::to_string(port);
    const int gai = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
    if (gai != 0) {
      const int err = gai == EAI_SYSTEM ? errno : 0;
      fail(pConv, ccxRC_HOST_UNKNOWN, err, port, host, "getaddrinfo",
           gai == EAI_SYSTEM ? errno_text(err) : gai_strerror(gai));
      set_retry(pRetry);
      return ccxRC_HOST_UNKNOWN;
    }
    int fd = -1;
    int err = 0;
    const char *call = "connect";
    const bool ranged = is_set(pConv->Tcp.StrPort) && pConv->Tcp.StrPort != 0 && is_set(pConv->Tcp.EndPort) &&
                        pConv->Tcp.EndPort >= pConv->Tcp.StrPort;
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
      fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
      if (fd < 0) {
        err = errno;
        call = "socket";
        continue;
      }
      set_stream_options(fd, pParms->Tcp.KeepAlive);
      set_buffer_sizes(fd, pConv->Tcp.SndBuffSize, pConv->Tcp.RcvBuffSize);
      if (ranged && !bind_local_port(fd, ai->ai_family, pConv->Tcp.StrPort, pConv->Tcp.EndPort, &err)) {
        call = "bind";
      } else if ((err = connect_socket(pConv, fd, ai->ai_addr, ai->ai_addrlen)) == 0) {
        break;
      } else {
        call = "connect";
      }
      close(fd);
      fd = -1;
    }
    freeaddrinfo(res);
    if (fd < 0) {
      fail(pConv, ccxRC_ALLOC_FAILED, err, port, host, call, errno_text(err));
      set_retry(pRetry);
      return ccxRC_ALLOC_FAILED;
    }
    pConv->Tcp.Socket = fd;
    pConv->MaxDataLength = ccxTCP_MAX_DATA_LENGTH;
    pConv->Reserved1 = port;
    zvo::set_field(pConv->ConName, sizeof pConv->ConName, host + "(" + service + ")");
    return 0;
  }
  ZVO_BOUNDARY_CATCH(return ccxRC_ALLOC_FAILED)
}

extern "C" ZVO_API uint32_t cciTcpAcceptConv(cccWORK *, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv) {
  try {
    auto *slot = reinterpret_cast<unsigned char *>(pParms) + ccxTCP_PARMS_SOCKET_OFFSET;
    int32_t fd = -1;
    std::memcpy(&fd, slot, sizeof fd);
    const int32_t none = -1;
    std::memcpy(slot, &none, sizeof none);
    pConv->MaxDataLength = ccxTCP_MAX_DATA_LENGTH;
    if (fd < 0) {
      fail(pConv, ccxRC_ACCEPT_FAILED, EBADF, 0, "", "accept", "no inbound connection was handed over");
      return ccxRC_ACCEPT_FAILED;
    }
    drop_streams(pConv);
    pConv->Tcp.Socket = fd;
    int32_t answer_pipe = -1;
    std::memcpy(&answer_pipe, reinterpret_cast<unsigned char *>(pParms) + ccxTCP_PARMS_ANSWERED_OFFSET,
                sizeof answer_pipe);
    std::memcpy(reinterpret_cast<unsigned char *>(pParms) + ccxTCP_PARMS_ANSWERED_OFFSET, &none, sizeof none);
    keep_answer_pipe(pConv, answer_pipe);
    set_stream_options(fd, pParms->Tcp.KeepAlive);
    set_buffer_size(fd, SO_SNDBUF, pConv->Tcp.RcvSndBuffSize);
    set_buffer_size(fd, SO_RCVBUF, pConv->Tcp.RcvRcvBuffSize);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (getpeername(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0) {
      const int err = errno;
      fail(pConv, ccxRC_ACCEPT_FAILED, err, 0, "", "getpeername", errno_text(err));
      return ccxRC_ACCEPT_FAILED;
    }
    std::string host = "?";
    uint32_t port = 0;
    numeric_address(reinterpret_cast<sockaddr *>(&ss), len, &host, &port);
    pConv->Reserved1 = port;
    zvo::set_field(pConv->ConName, sizeof pConv->ConName, host);
    return 0;
  }
  ZVO_BOUNDARY_CATCH(return ccxRC_ACCEPT_FAILED)
}

extern "C" ZVO_API uint32_t cciTcpSend(cccWORK *pWork, ccxCONV *pConv, uint32_t Length, void *pSegment,
                                      uint32_t *pRetry) {
  try {
    report_answered(pConv);
    const int fd = pConv->Tcp.Socket;
    if (fd < 0) {
      fail(pConv, ccxRC_SEND_FAILED, ENOTCONN, pConv->Reserved1, partner(pConv), "send", errno_text(ENOTCONN));
      return ccxRC_SEND_FAILED;
    }
    cciCommsTrace(pWork, pConv, cciCT_SENT, pSegment, static_cast<int32_t>(Length));
    const auto *seg = static_cast<const uint8_t *>(pSegment);
    if (may_hold(pConv, seg, Length)) {
      Streams *st = streams_of(pConv);
      if (st->held.size() + Length < kHoldBytes) {
        st->held.insert(st->held.end(), seg, seg + Length);
        return 0;
      }
      const int err = write_held(pConv, st, pSegment, Length);
      return err == 0 ? 0 : send_failed(pConv, err, pRetry);
    }
    int err;
    if (holds(pConv)) {
      err = write_held(pConv, streams_of(pConv), pSegment, Length);
    } else {
      iovec iov{pSegment, Length};
      err = write_all(pConv, fd, &iov, 1);
    }
    return err == 0 ? 0 : send_failed(pConv, err, pRetry);
  }
  ZVO_BOUNDARY_CATCH(return ccxRC_SEND_FAILED)
}

extern "C" ZVO_API uint32_t cciTcpReceive(cccWORK *pWork, ccxCONV *pConv, uint32_t *pLength, void **ppBuffer,
                                         uint32_t *pRetry) {
  try {
    *pLength = 0;
    *ppBuffer = nullptr;
    if (pConv->Tcp.Socket < 0) {
      fail(pConv, ccxRC_RECEIVE_FAILED, ENOTCONN, pConv->Reserved1, partner(pConv), "recv", errno_text(ENOTCONN));
      return ccxRC_RECEIVE_FAILED;
    }
    Streams *st = streams_of(pConv);
    // What the partner is to answer goes before its answer is waited for.
    if (!st->held.empty()) {
      if (const int err = write_held(pConv, st, nullptr, 0); err != 0) return send_failed(pConv, err, pRetry);
    }
    std::lock_guard lock(st->receive_lock);
    void *buffer = nullptr;
    uint32_t rc = ccxAllocMem(pWork, pConv, ccxMEM_RECEIVE, pConv->MaxDataLength, &buffer);
    if (rc != 0) return rc;
    auto *b = static_cast<uint8_t *>(buffer);
    pConv->RecvDataLen = 0;
    pConv->RecvDataUsed = 0;
    size_t got = 0;
    int err = 0;
    uint32_t length = ccxTSH_LENGTH_OFFSET + 4;
    std::optional<Clock::time_point> deadline;
    if (pConv->RcvTimeOut > 0) deadline = Clock::now() + std::chrono::seconds(pConv->RcvTimeOut);
    ReadResult res = read_exact(pConv, st, b, length, &got, &err, deadline);
    if (res == ReadResult::kOk) {
      static constexpr uint8_t kEbcdicTsh[4] = {0xE3, 0xE2, 0xC8, 0x40};
      length = zvo::load_be32(b + ccxTSH_LENGTH_OFFSET);
      const bool tsh = std::memcmp(b, "TSH ", 4) == 0 || std::memcmp(b, kEbcdicTsh, 4) == 0;
      // The length is checked before anything more is read into the buffer.
      if (!tsh || length < ccxTSH_LENGTH || length > pConv->MaxDataLength) {
        ccxFreeMem(pWork, pConv, buffer);
        fail(pConv, ccxRC_BAD_SEGMENT, static_cast<int32_t>(length), pConv->Reserved1, partner(pConv), "recv",
             tsh ? "segment length " + std::to_string(length) + " is not from " + std::to_string(ccxTSH_LENGTH) +
                       " to " + std::to_string(pConv->MaxDataLength)
                 : std::string("data received is not a segment header"));
        set_retry(pRetry);
        return ccxRC_BAD_SEGMENT;
      }
      res = read_exact(pConv, st, b, length, &got, &err, deadline);
    }
    if (res != ReadResult::kOk) {
      ccxFreeMem(pWork, pConv, buffer);
      switch (res) {
        case ReadResult::kEof:
          fail(pConv, ccxRC_PARTNER_CLOSED, static_cast<int32_t>(got), pConv->Reserved1, partner(pConv), "recv",
               got == 0 ? std::string("the partner closed the connection")
                        : "the partner closed the connection after " + std::to_string(got) + " bytes of a segment");
          rc = ccxRC_PARTNER_CLOSED;
          break;
        case ReadResult::kTimeOut:
          fail(pConv, ccxRC_RECEIVE_TIMEOUT, pConv->RcvTimeOut, pConv->Reserved1, partner(pConv), "recv",
               got == 0 ? "nothing received for " + std::to_string(pConv->RcvTimeOut) + " seconds"
                        : "a segment not whole within " + std::to_string(pConv->RcvTimeOut) +
                              " seconds: nothing received after its first " + std::to_string(got) + " bytes");
          rc = ccxRC_RECEIVE_TIMEOUT;
          break;
        case ReadResult::kStopped:
          fail(pConv, ccxRC_RECEIVE_FAILED, 0, pConv->Reserved1, partner(pConv), "recv",
               "the conversation was stopped");
          return ccxRC_RECEIVE_FAILED;
        default:
          fail(pConv, ccxRC_RECEIVE_FAILED, err, pConv->Reserved1, partner(pConv), "recv", errno_text(err));
          rc = ccxRC_RECEIVE_FAILED;
          break;
      }
      set_retry(pRetry);
      return rc;
    }
    pConv->RecvDataLen = length;
    pConv->RecvDataUsed = length;
    *pLength = length;
    *ppBuffer = buffer;
    cciCommsTrace(pWork, pConv, cciCT_RECEIVED, buffer, static_cast<int32_t>(length));
    return 0;
  }
  ZVO_BOUNDARY_CATCH(return ccxRC_RECEIVE_FAILED)
}

extern "C" ZVO_API uint32_t cciTcpFreeConv(cccWORK *, ccxCONV *pConv, uint32_t *, uint32_t) {
  report_answered(pConv);
  if (pConv->Tcp.Socket >= 0 && holds(pConv)) {
    // Messages sent go to the partner when the socket takes them at once;
    // a batch not confirmed is not taken as done by either side.
    Streams *st = streams_of(pConv);
    (void)send(pConv->Tcp.Socket, st->held.data(), st->held.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    st->held.clear();
  }
  if (pConv->Tcp.Socket >= 0) {
    close(pConv->Tcp.Socket);
    pConv->Tcp.Socket = -1;
  }
  drop_streams(pConv);
  return 0;
}

extern "C" ZVO_API uint32_t cciTcpSetBuffers(cccWORK *, ccxCONV *pConv, uint32_t Sending) {
  const int fd = pConv->Tcp.Socket;
  if (fd < 0) return 0;
  // A sending side sends large and receives small; a receiving side the
  // sizes of inbound conversations.
  if (Sending != 0) {
    set_buffer_sizes(fd, pConv->Tcp.SndBuffSize, pConv->Tcp.RcvBuffSize);
  } else {
    set_buffer_size(fd, SO_SNDBUF, pConv->Tcp.RcvSndBuffSize);
    set_buffer_size(fd, SO_RCVBUF, pConv->Tcp.RcvRcvBuffSize);
  }
  return 0;
}

extern "C" ZVO_API uint32_t cciTcpGetNameandAddress(cccWORK *, ccxCONV *) { return 0; }
extern "C" ZVO_API uint32_t cciTcpGetUniversalAddress(cccWORK *, ccxCONV *) { return 0; }

extern "C" ZVO_API uint32_t cciTcpAllocMem(cccWORK *pWork, ccxCONV *pConv, uint32_t Direction, uint32_t Size,
                                          void **ppBuffer) {
  return cciAllocMem(pWork, pConv, Direction, Size, ppBuffer);
}

extern "C" ZVO_API uint32_t cciTcpFreeMem(cccWORK *pWork, ccxCONV *pConv, void *pBuffer) {
  return cciFreeMem(pWork, pConv, pBuffer);
}

extern "C" ZVO_API uint32_t cciTcpCheckComms(void) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return ccxRC_ALLOC_FAILED;
  close(fd);
  return 0;
}

extern "C" ZVO_API uint32_t cciTcpCheckConfig(ccxTRANSPORT_PARMS *) { return 0; }

extern "C" ZVO_API uint32_t cciTcpGetHostId(cccWORK *, ccxCONV *, uint32_t) {
  return static_cast<uint32_t>(gethostid());
}

// Waits use poll, which has no limit on descriptor numbers.
extern "C" ZVO_API uint32_t cciTcpCheckSocketNumber(ccxTRANSPORT_PARMS *, ccxCONV *) { return 0; }


namespace {

constexpr uint32_t kDefaultBacklog = 100;
constexpr uint32_t kDefaultMaxPending = 100;
constexpr uint32_t kRcAcceptHeld = 0x20009230u;  // DZO9230
// A listener restarted at once may find its port still held by the one it
// replaces: bind is retried for a few seconds.
constexpr int kBindTries = 20;
constexpr auto kBindPause = std::chrono::milliseconds(250);

int listen_socket(uint32_t port, int backlog, int *err, const char **call) {
  for (int attempt = 0;; ++attempt) {
    int family = AF_INET6;
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
      family = AF_INET;
      fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    }
    if (fd < 0) {
      *err = errno;
      *call = "socket";
      return -1;
    }
    const int one = 1, zero = 0;
    (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    int rc;
    if (family == AF_INET6) {
      (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_any;
      a.sin6_port = htons(static_cast<uint16_t>(port));
      rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_ANY);
      a.sin_port = htons(static_cast<uint16_t>(port));
      rc = bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    }
    if (rc == 0) {
      if (listen(fd, backlog) == 0) return fd;
      *err = errno;
      *call = "listen";
      close(fd);
      return -1;
    }
    *err = errno;
    *call = "bind";
    close(fd);
    if (*err != EADDRINUSE || attempt + 1 >= kBindTries) return -1;
    std::this_thread::sleep_for(kBindPause);
  }
}

// Transient failures of accept: the listener goes on.
bool accept_goes_on(int err) {
  switch (err) {
    case EINTR: case EAGAIN: case ECONNABORTED: case EPROTO: case ENETDOWN: case ENOPROTOOPT: case EHOSTDOWN:
    case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case EPERM:
      return true;
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM:
      // Out of descriptors or memory: pause, so as not to spin (the
      // caller says so once).
      std::this_thread::sleep_for(std::chrono::milliseconds(kSliceMs));
      return true;
    default:
      return false;
  }
}

// A connection a responder process could not take: the listener is told
// it no longer waits on it.
void close_handed_socket(ccxTRANSPORT_PARMS *copy) {
  int32_t fd = -1;
  std::memcpy(&fd, reinterpret_cast<unsigned char *>(copy) + ccxTCP_PARMS_SOCKET_OFFSET, sizeof fd);
  if (fd >= 0) close(fd);
  int32_t answer_pipe = -1;
  std::memcpy(&answer_pipe, reinterpret_cast<unsigned char *>(copy) + ccxTCP_PARMS_ANSWERED_OFFSET,
              sizeof answer_pipe);
  if (answer_pipe >= 0) tell_listener(answer_pipe);
}

// Accepting held back, said once until accepting goes on again.
class HeldBack {
 public:
  explicit HeldBack(uint32_t port) : port_(port) {}
  void say(const std::string &why) {
    if (said_) return;
    said_ = true;
    rrxMSG_INSERTS ins{};
    std::memcpy(ins.EyeCatcher, "XMSA", 4);
    ins.Int1 = port_;
    ins.pText1 = why.c_str();
    (void)xcsDisplayMessageForSubpool(xcsIC_SYSTEM_SUBPOOL, kRcAcceptHeld, ins, xcsDEST_DEFAULT);
  }
  void over() { said_ = false; }

 private:
  uint32_t port_;
  bool said_ = false;
};

// A responder process of a listener that runs no threads.
[[noreturn]] void responder_process(int listen_fd, const int answered[2], ccxTRANSPORT_PARMS *copy) {
  close(listen_fd);
  close(answered[0]);
  close(answered[1]);
  rrxERROR error{};
  std::memcpy(error.EyeCatcher, rrxERROR_EYECATCHER, 4);
  cccWORK *work = nullptr;
  if (cccAllocWork(&error, &work) == 0) {
    if (copy->DebugActive != 0) std::atomic_ref<uint32_t>(work->WorkFlags).fetch_or(cccWF_DEBUG);
    std::atomic_ref<uint32_t>(work->DebugOptions).store(copy->DebugOptions);
    ccxResponder(work, copy, 0);
    cccFreeWork(&work);
  } else {
    rrxReportError(xcsIC_SYSTEM_SUBPOOL, &error, xcsDEST_DEFAULT);
    close_handed_socket(copy);
  }
  std::free(copy);
  _exit(0);
}

}  // namespace

extern "C" ZVO_API uint32_t cciTcpStartListener(cccWORK *pWork, ccxCONV *pConv, ccxTRANSPORT_PARMS *pParms) {
  try {
    const uint32_t port = port_or_default(pParms->Tcp.Port);
    uint32_t backlog = pParms->Tcp.ListenerBacklog;
    if (!is_set(backlog) || backlog == 0) backlog = kDefaultBacklog;
    int err = 0;
    const char *call = "listen";
    const int fd = listen_socket(port, static_cast<int>(std::min<uint32_t>(backlog, INT_MAX)), &err, &call);
    if (fd < 0) {
      fail(pConv, ccxRC_LISTEN_FAILED, err, port, "*", call, errno_text(err));
      return ccxRC_LISTEN_FAILED;
    }
    const bool threads = (xihProcess.Flags & xihPF_THREADED) != 0;
    // Conversations accepted and not yet answered: a partner that connects
    // and sends nothing (or a byte now and then) holds one until its
    // receive times out; at the bound the listener leaves the rest in the
    // backlog until one is answered or ends.
    uint32_t max_pending = pParms->Tcp.ListenerMaxPending;
    if (!is_set(max_pending) || max_pending == 0) max_pending = kDefaultMaxPending;
    int answered[2] = {-1, -1};
    if (pipe2(answered, O_CLOEXEC | O_NONBLOCK) != 0) {
      const int e = errno;
      close(fd);
      fail(pConv, ccxRC_LISTEN_FAILED, e, port, "*", "pipe", errno_text(e));
      return ccxRC_LISTEN_FAILED;
    }
    uint32_t pending = 0;
    HeldBack held(port);
    std::vector<pid_t> children;
    uint32_t rc = 0;
    while (!stop_requested(pConv)) {
      for (auto it = children.begin(); it != children.end();) {
        int status = 0;
        it = waitpid(*it, &status, WNOHANG) == 0 ? it + 1 : children.erase(it);
      }
      const bool room = pending < max_pending;
      if (!room)
        held.say(std::to_string(pending) + " conversations wait for their partners' first segment (TCP stanza "
                 "ListenerMaxPending is " + std::to_string(max_pending) + ")");
      pollfd p[2] = {{answered[0], POLLIN, 0}, {fd, static_cast<short>(room ? POLLIN : 0), 0}};
      if (poll(p, 2, kSliceMs) <= 0) continue;
      if ((p[0].revents & POLLIN) != 0) {
        char bytes[256];
        const ssize_t n = read(answered[0], bytes, sizeof bytes);
        if (n > 0) pending -= std::min(pending, static_cast<uint32_t>(n));
      }
      if ((p[1].revents & POLLIN) == 0) continue;
      const int s = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (s < 0) {
        const int e = errno;
        if (e == EMFILE || e == ENFILE)
          held.say("no descriptor is left (" + errno_text(e) + "); connections wait in the backlog");
        if (accept_goes_on(e)) continue;
        fail(pConv, ccxRC_ACCEPT_FAILED, e, port, "*", "accept", errno_text(e));
        rc = ccxRC_ACCEPT_FAILED;
        break;
      }
      held.over();
      // Each responder gets its own copy of the block, freed by it.
      auto *copy = static_cast<ccxTRANSPORT_PARMS *>(std::malloc(sizeof(ccxTRANSPORT_PARMS)));
      if (copy == nullptr) {
        close(s);
        continue;
      }
      std::memcpy(copy, pParms, sizeof *copy);
      // The responder takes the listener's debug settings.
      copy->DebugActive = (std::atomic_ref<uint32_t>(pWork->WorkFlags).load() & cccWF_DEBUG) != 0 ? 1 : 0;
      copy->DebugOptions = std::atomic_ref<uint32_t>(pWork->DebugOptions).load();
      // Each responder gets a copy of the pipe's write end of its own, which
      // it closes once it has reported.
      const int32_t answer_pipe = fcntl(answered[1], F_DUPFD_CLOEXEC, 0);
      if (answer_pipe < 0) {
        held.say("no descriptor is left (" + errno_text(errno) + "); connections wait in the backlog");
        close(s);
        std::free(copy);
        continue;
      }
      const int32_t handed = s;
      std::memcpy(reinterpret_cast<unsigned char *>(copy) + ccxTCP_PARMS_SOCKET_OFFSET, &handed, sizeof handed);
      std::memcpy(reinterpret_cast<unsigned char *>(copy) + ccxTCP_PARMS_ANSWERED_OFFSET, &answer_pipe,
                  sizeof answer_pipe);
      if (threads) {
        HTHREAD thread = 0;
        if (xcsCreateThread(&thread, xcsCT_DETACHED, cciResponderThread, copy) != 0) {
          close(s);
          close(answer_pipe);
          std::free(copy);
        } else {
          ++pending;
        }
        continue;
      }
      const pid_t pid = fork();
      if (pid == 0) responder_process(fd, answered, copy);
      close(s);
      close(answer_pipe);
      std::free(copy);
      if (pid > 0) {
        children.push_back(pid);
        ++pending;
      }
    }
    close(fd);
    close(answered[0]);
    close(answered[1]);
    return rc;
  }
  ZVO_BOUNDARY_CATCH(return ccxRC_LISTEN_FAILED)
}

extern "C" ZVO_API uint32_t cciTcpListenConv(cccWORK *, ccxCONV *, uint32_t) { return 0; }
extern "C" ZVO_API uint32_t cciTcpGiveConv(cccWORK *, ccxCONV *, ccxTRANSPORT_PARMS *) { return 0; }

