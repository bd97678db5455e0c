// The control pipe's transfer functions, used at both ends, and the stop
// and kill client.
#include "lib/comms/control_pipe.h"

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "lib/common/trace_guard.h"
#include "zvo/cs.h"
#include "zvo/trace.h"

namespace zvo::comms {

// Moves length-prefixed messages over a Unix-domain socket and decides which processes may be at
// its other end. On the client side cccJobKill runs the whole exchange: cccProcessConnect opens
// the pipe and checks the server's credentials, cccProcessSend stamps the length and writes
// through writen, cccProcessReceive reads the answer through receive_message, and
// cccProcessDisconnect closes the socket. Short reads and writes are looped over, so a transfer is
// reported as whole or as failed, not as a part. The counter below is atomic, so it can be set and
// read without a lock.
std::atomic<uint32_t> threads_killed{0};

// The kernel supplies these credentials, so the peer cannot choose them. out is written only when
// the whole structure came back; on false it keeps what the caller had in it.
bool peer_credentials(int sock, PeerCredentials &out) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (getsockopt(sock, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof cred) return false;
  out.pid = cred.pid;
  out.uid = cred.uid;
  out.gid = cred.gid;
  return true;
}

namespace {

// Tries the group the peer runs with, then its user's primary group, then the member list. The
// peer's supplementary groups are not looked at, as ucred does not carry them.
bool in_product_group(const PeerCredentials &peer) {
  // The platform's look-up, which a test can point at a group file of its
  // own.
  const struct group *grp = xcsGetgrnam(kProductGroup);
  if (grp == nullptr) return false;
  const gid_t gid = grp->gr_gid;
  // The names are copied because the group entry belongs to the look-up and is not used after
  // xcsEndgrent; the password look-up comes later still.
  std::vector<std::string> members;
  for (char **m = grp->gr_mem; m != nullptr && *m != nullptr; ++m) members.emplace_back(*m);
  xcsEndgrent();
  if (peer.gid == gid) return true;
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd *found = nullptr;
  // For an unknown user getpwuid_r returns 0 and leaves found null, so both are tested. Either way
  // the peer is refused.
  if (getpwuid_r(peer.uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  if (pw.pw_gid == gid) return true;
  for (const auto &m : members) {
    if (m == pw.pw_name) return true;
  }
  return false;
}

using Clock = std::chrono::steady_clock;

// Reads exactly n bytes. With a deadline each wait is bounded by what is
// left of it. 0 on success; -1 with errno set (0 for end of file).
int read_exact(int fd, void *buffer, size_t n, const Clock::time_point *deadline) {
  auto *p = static_cast<unsigned char *>(buffer);
  size_t done = 0;
  while (done < n) {
    if (deadline != nullptr) {
      // Worked out afresh on each pass, so interrupted waits and bytes that trickle in do not
      // extend the deadline. The cast drops fractions: 0.9 ms left becomes 0 and counts as timed
      // out. The test below also keeps a negative value, an endless wait, from poll.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) {
        errno = ETIMEDOUT;
        return -1;
      }
      struct pollfd pfd {fd, POLLIN, 0};
      int r = poll(&pfd, 1, static_cast<int>(left));
      if (r < 0) {
        if (errno == EINTR) continue;
        return -1;
      }
      if (r == 0) {
        errno = ETIMEDOUT;
        return -1;
      }
    }
    // May return less than asked: if 30 of 100 bytes arrive, the next pass asks for 70 at offset
    // 30.
    ssize_t got = read(fd, p + done, n - done);
    if (got < 0) {
      if (errno == EINTR) continue;
      // Without a deadline, the SO_RCVTIMEO that cccProcessConnect sets ends the read with EAGAIN.
      // Callers see ETIMEDOUT for both kinds of time-out.
      if (errno == EAGAIN || errno == EWOULDBLOCK) errno = ETIMEDOUT;
      return -1;
    }
    if (got == 0) {
      // End of file does not set errno, so it is cleared here; readn relies on the zero to leave
      // an ordinary close untraced.
      errno = 0;
      return -1;
    }
    done += static_cast<size_t>(got);
  }
  return 0;
}

}  // namespace

socklen_t pipe_address(const char *path, struct sockaddr_un &addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds; the memset above leaves the last byte zero,
  // so strlen below stays inside the field.
  std::strncpy(addr.sun_path, path, sizeof addr.sun_path - 1);
  return static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + std::strlen(addr.sun_path) + 1);
}

void set_timeout(int sock, int option, int ms) {
  struct timeval tv {};
  // 1500 ms becomes 1 second and 500000 microseconds.
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  (void)setsockopt(sock, SOL_SOCKET, option, &tv, sizeof tv);
}

bool peer_same_user(const PeerCredentials &peer) { return peer.uid == geteuid() || peer.uid == 0; }

// The group and password look-ups run only for a peer that is neither our user nor root.
bool peer_acceptable(const PeerCredentials &peer) { return peer_same_user(peer) || in_product_group(peer); }

int32_t receive_message(int sock, cccPROCESS_MSG *msg, uint32_t max, uint32_t *count, int timeout_ms) {
  Clock::time_point deadline{};
  const Clock::time_point *dl = nullptr;
  if (timeout_ms >= 0) {
    // One deadline covers header and body: with 5000 ms, a header that takes 3000 leaves 2000 for
    // the rest.
    deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    dl = &deadline;
  }
  *count = 0;
  // The message is never longer than its structure, whatever the caller
  // allows.
  if (max > sizeof(cccPROCESS_MSG)) max = sizeof(cccPROCESS_MSG);
  auto *bytes = reinterpret_cast<unsigned char *>(msg);
  auto failed = [](int rc) {
    if (xtrOn()) xtr_text("readn() failed rc = %d\n", rc);
    return -1;
  };
  if (max < cccPROCESS_MSG_HEADER) return failed(-1);
  if (read_exact(sock, bytes, cccPROCESS_MSG_HEADER, dl) != 0) return failed(-1);
  int16_t length;
  // The length is the first two bytes, in the machine's own byte order, as both ends share one
  // machine.
  std::memcpy(&length, bytes, sizeof length);
  // Signed, so a negative length fails the first test before the cast. The body is left unread
  // after a bad length, so the stream is no longer at a message boundary.
  if (length < static_cast<int32_t>(cccPROCESS_MSG_HEADER) || static_cast<uint32_t>(length) > max) {
    if (xtrOn()) xtr_text("readn() bad length = %d\n", length);
    return 1;
  }
  // A message of just the header has no body to wait for.
  if (static_cast<uint32_t>(length) > cccPROCESS_MSG_HEADER &&
      read_exact(sock, bytes + cccPROCESS_MSG_HEADER, static_cast<size_t>(length) - cccPROCESS_MSG_HEADER, dl) != 0)
    return failed(-1);
  *count = static_cast<uint32_t>(length);
  return 0;
}

}  // namespace zvo::comms

using namespace zvo::comms;

extern "C" ZVO_API int32_t readn(int32_t fd, void *buffer, int32_t count) {
  if (count < 0) return -1;
  if (read_exact(fd, buffer, static_cast<size_t>(count), nullptr) != 0) {
    if (errno != 0 && xtrOn()) xtr_text("readn : read() failed errno = %d", errno);
    return -1;
  }
  return count;
}

extern "C" ZVO_API int32_t writen(int32_t fd, const void *buffer, int32_t count) {
  if (count < 0) return -1;
  const auto *p = static_cast<const unsigned char *>(buffer);
  size_t done = 0;
  // Starts with send because write has no MSG_NOSIGNAL. On ENOTSOCK, as for a pipe or a file, it
  // changes to write for the rest of the call; nothing has been sent by then.
  bool socket = true;
  while (done < static_cast<size_t>(count)) {
    ssize_t put;
    // A peer that went away must not take the process with SIGPIPE.
    if (socket) {
      put = send(fd, p + done, static_cast<size_t>(count) - done, MSG_NOSIGNAL);
      if (put < 0 && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
    } else {
      put = write(fd, p + done, static_cast<size_t>(count) - done);
    }
    if (put < 0) {
      if (errno == EINTR) continue;
      if (xtrOn()) xtr_text("writen : write() failed errno = %d", errno);
      return -1;
    }
    done += static_cast<size_t>(put);
  }
  return count;
}

// Returns 0 or an errno value. *socket_out is set only on success, and the caller then owns the
// socket and ends it with cccProcessDisconnect.
extern "C" ZVO_API int32_t cccProcessConnect(int32_t pid, int32_t *socket_out) {
  zvo::TraceGuard tg(zvo::traceId(kPipeComponent, zvo::fn20::cccProcessConnect));
  try {
    char path[64];
    GetPipeName(pid, path);
    if (xtrOn()) xtr_text("PipeName = %s", path);
    int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
      // Saved before the trace and close calls, which may change errno.
      int e = errno;
      if (xtrOn()) xtr_text("socket() failed errno = %d\n", e);
      return static_cast<int32_t>(tg.exit(static_cast<uint32_t>(e)));
    }
    // Bounds the connect too: a process that stopped accepting has a
    // full backlog.
    set_timeout(sock, SO_SNDTIMEO, kPipeAnswerTimeoutMs);
    // cccProcessReceive passes no deadline of its own, so this is what ends the wait for an
    // answer.
    set_timeout(sock, SO_RCVTIMEO, kPipeAnswerTimeoutMs);
    struct sockaddr_un addr;
    const socklen_t len = pipe_address(path, addr);
    if (retry_interrupted([&] { return connect(sock, reinterpret_cast<struct sockaddr *>(&addr), len); }) != 0) {
      int e = errno;
      if (xtrOn()) xtr_text("connect() failed errno = %d\n", e);
      close(sock);
      return static_cast<int32_t>(tg.exit(static_cast<uint32_t>(e)));
    }
    // Anyone can bind the path of a process that has gone: talk only to the
    // process asked for, running as a user we trust.
    PeerCredentials peer;
    if (!peer_credentials(sock, peer) || peer.pid != pid || !peer_acceptable(peer)) {
      if (xtrOn()) xtr_text("Control pipe of %d served by pid %d uid %d: refused", pid, peer.pid, peer.uid);
      close(sock);
      return static_cast<int32_t>(tg.exit(EPERM));
    }
    *socket_out = sock;
    return 0;
  }
  ZVO_BOUNDARY_CATCH(return static_cast<int32_t>(tg.exit(EIO)))
}

extern "C" ZVO_API int32_t cccProcessDisconnect(int32_t sock) {
  zvo::TraceGuard tg(zvo::traceId(kPipeComponent, zvo::fn20::cccProcessDisconnect));
  close(sock);
  return 0;
}

extern "C" ZVO_API int32_t cccProcessSend(int32_t sock, cccPROCESS_MSG *msg, uint32_t length, uint32_t *written) {
  zvo::TraceGuard tg(zvo::traceId(kPipeComponent, zvo::fn20::cccProcessSend));
  if (written != nullptr) *written = 0;
  if (msg == nullptr || length < cccPROCESS_MSG_HEADER || length > cccPROCESS_MSG_MAX)
    return static_cast<int32_t>(tg.exit(EINVAL));
  // The receiver takes the size of the message from this field, so it is overwritten with length
  // whatever the caller put there.
  msg->Length = static_cast<uint16_t>(length);
  int32_t n = writen(sock, msg, static_cast<int32_t>(length));
  if (n < 0) return static_cast<int32_t>(tg.exit(static_cast<uint32_t>(errno)));
  if (written != nullptr) *written = static_cast<uint32_t>(n);
  return 0;
}

extern "C" ZVO_API int32_t cccProcessReceive(int32_t sock, cccPROCESS_MSG *msg, uint32_t max, uint32_t *count) {
  zvo::TraceGuard tg(zvo::traceId(kPipeComponent, zvo::fn20::cccProcessReceive));
  uint32_t dummy = 0;
  // Lets receive_message store its count without a test.
  if (count == nullptr) count = &dummy;
  if (msg == nullptr) return -1;
  int32_t rc = receive_message(sock, msg, max, count, -1);
  tg.exit(static_cast<uint32_t>(rc));
  return rc;
}

// The result is the peer's RetCode when an answer arrived. Otherwise it is the unreachable code,
// an errno value from the send, or the receive result, where -1 becomes 4294967295.
extern "C" ZVO_API uint32_t cccJobKill(uint32_t *pid, uint32_t kill, uint32_t, uint32_t work_token, cccWORK *caller) {
  zvo::TraceGuard tg(zvo::traceId(kPipeComponent, zvo::fn20::cccJobKill),
                     caller != nullptr ? caller->pThreadEntry : nullptr);
  try {
    if (work_token == 0 || pid == nullptr) return tg.exit(cccRC_PROCESS_UNREACHABLE);
    int32_t sock = -1;
    if (cccProcessConnect(static_cast<int32_t>(*pid), &sock) != 0) return tg.exit(cccRC_PROCESS_UNREACHABLE);
    cccPROCESS_MSG msg{};
    msg.Command = kill != 0 ? cccPC_KILL : cccPC_STOP;
    msg.Qualifier = cccPQ_MONITOR;
    // One work is named, so just the first address slot is filled; the rest of the message is zero
    // and is sent with it.
    msg.Body.Works.Count = 1;
    msg.Body.Works.WorkAddr[0] = work_token;
    uint32_t result;
    int32_t rc = cccProcessSend(sock, &msg, cccPROCESS_MSG_MAX, nullptr);
    if (rc != 0) {
      result = static_cast<uint32_t>(rc);
    } else {
      cccPROCESS_MSG reply{};
      uint32_t count = 0;
      int32_t r = cccProcessReceive(sock, &reply, cccPROCESS_MSG_MAX, &count);
      result = r != 0 ? static_cast<uint32_t>(r) : reply.RetCode;
    }
    cccProcessDisconnect(sock);
    return tg.exit(result);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}
