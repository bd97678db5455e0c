/*
 * Runs one queue manager's local socket: one thread accepts clients and one detached thread per
 * connection answers them. run polls the listening socket, a wake eventfd and a signalfd;
 * accept_one checks the peer and starts serve, which reads frames, passes requests to dispatch,
 * makes commits durable and only then replies. Two locks divide the shared state: qm_.lock guards
 * the queue manager, threads_lock_ the session list, busy flags and thread count. listen must
 * succeed before run. run ends with every connection closed except those that asked for the stop;
 * finish closes these, and must come before the destructor because serving threads use this
 * object.
 */
#include "platform/qm/server/server.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <system_error>
#include <thread>

#include "platform/qm/common/text.h"
#include "platform/qm/server/log.h"
#include "zvo/cs.h"

namespace zvo::qm {

// Held by both sessions_ and the serving thread through shared pointers, so it outlives its
// removal from the list until that thread returns.
struct Server::Session {
  Connection conn;
  FrameReader frames;
  bool awaiting_exit = false;  // asked for the stop; told by the socket closing
  // Set under threads_lock_ in the same step that closes the descriptors, so shutdown_connections
  // can't act on a number the system has given to another file.
  bool done = false;
  bool busy = false;  // between a request and its reply (under threads_lock_)
};

namespace {

std::string user_name(uid_t uid) {
  passwd pw, *res = nullptr;
  char buf[4096];
  // A uid with no entry, or one whose entry doesn't fit the 4096 bytes, yields its decimal number
  // as the name, so callers get a usable string either way.
  if (::getpwuid_r(uid, &pw, buf, sizeof buf, &res) == 0 && res != nullptr) return res->pw_name;
  return std::to_string(uid);
}

// Compares exactly four bytes, since the id is not zero-terminated. Version 0 fails, and so does
// max_version + 1, so later code sees only structure versions it knows.
bool valid_struc(const char *id, const char *want, int32_t version, int32_t max_version) {
  return std::memcmp(id, want, 4) == 0 && version >= 1 && version <= max_version;
}

// The map is built on first use, so register_handler works from static initialisers in any order.
// It has no lock of its own and dispatch searches it without one, so registration has to be over
// before connections are served.
std::map<uint32_t, RequestHandler> &handlers() {
  static std::map<uint32_t, RequestHandler> h;
  return h;
}

// The records of a distribution list after a request: the count, the
// object records (of an open or a KVPUT1), the put-message records' fields
// and the records.
struct ListRequest {
  uint32_t count = 0;
  std::vector<KVOR> objects;
  int32_t fields = 0;
  std::vector<uint8_t> put_records;
};

// A zero count ends the list: nothing more is read and the other fields stay empty. Otherwise a
// flag word, the optional object records, the field mask and the put records follow in that order.
ListRequest read_list(Reader &in) {
  ListRequest l;
  l.count = in.u32();
  if (l.count == 0) return l;
  // Checked before the resize below, so a number sent by a client can't demand an arbitrarily
  // large allocation.
  if (l.count > 10000) throw ProtocolError("too many destinations");
  // A zero flag leaves objects empty while count stays above zero. dispatch relies on that pair to
  // recognise a put to a list that is already open.
  if (in.u32() != 0) {
    l.objects.resize(l.count);
    for (auto &rec : l.objects) in.block(rec);
  }
  l.fields = in.i32();
  std::string_view pr = in.bytes();
  l.put_records.assign(pr.begin(), pr.end());
  return l;
}

// With no responses just the count 0 is written and the put records are left out, so a reader must
// stop after a zero count.
Writer &put_responses(Writer &w, const std::vector<KVRR> &responses, const std::vector<uint8_t> &put_records) {
  w.u32(static_cast<uint32_t>(responses.size()));
  for (const auto &rr : responses) w.block(rr);
  if (!responses.empty()) w.bytes(put_records.data(), put_records.size());
  return w;
}

Kind read_kind(Reader &in) {
  int32_t k = in.i32();
  // The range is checked on the integer, before the cast. AdminShow can't use this function,
  // because there 0 stands for objects of all kinds.
  if (k < static_cast<int32_t>(Kind::QMgr) || k > static_cast<int32_t>(Kind::Namelist))
    throw ProtocolError("unknown object kind");
  return static_cast<Kind>(k);
}

// What this thread committed lasts before its client hears of it, or the
// queue manager ends.
void make_durable_or_end(Store &store) {
  // Both calls in serve come after qm_.lock has been let go and before anything is reported to the
  // client. On failure _exit ends the process without running destructors or exit handlers.
  if (store.make_durable()) return;
  log_line(std::string("the store's log could not be synced (") + std::strerror(errno) +
           "); the queue manager ends at once so that nothing unsynced is reported done");
  ::_exit(1);
}

}  // namespace

// Returns true so that a static variable can be initialised with the call. A second handler for
// the same op replaces the first, and one for an op that serve or the switch in dispatch handles
// itself is not reached.
bool register_handler(Op op, RequestHandler handler) {
  handlers()[static_cast<uint32_t>(op)] = handler;
  return true;
}

Server::~Server() {
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Prepares the wake eventfd and the listening socket, then publishes it at path. For path "/d/qm"
// and process 1234 the private name is "/d/qm.1234". After a failure, descriptors already opened
// stay in their fields for the destructor to close.
bool Server::listen(const std::string &path, std::string &error) {
  sockaddr_un addr{};
  // The socket is bound under a longer private name first, so that name is
  // the one that must fit.
  std::string tmp = path + "." + std::to_string(::getpid());
  // Equal length is refused too, because the terminating zero needs a byte: with the 108-byte
  // sun_path of Linux, 107 characters fit.
  if (tmp.size() >= sizeof addr.sun_path) {
    error = "the socket path " + path + " is too long";
    return false;
  }
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0 || wake_fd_ < 0) {
    error = std::string("cannot make a socket: ") + std::strerror(errno);
    return false;
  }
  // Bound under a private name and given its mode before it is renamed into
  // place, so no client ever finds it with the wrong permissions.
  ::unlink(tmp.c_str());
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, tmp.c_str(), tmp.size() + 1);
  // The steps stop at the first failure. listen comes before rename, so a client that finds the
  // final name finds a socket already taking connections; rename also replaces a socket left there
  // earlier.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::chmod(tmp.c_str(), 0660) != 0 || ::listen(listen_fd_, 128) != 0 ||
      ::rename(tmp.c_str(), path.c_str()) != 0) {
    // The text is built before the unlink, which could overwrite errno.
    error = "cannot listen on " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  socket_path_ = path;
  struct stat st;
  // The device and inode identify this very socket, so socket_is_ours can later tell it from
  // another one at the same path.
  if (::stat(path.c_str(), &st) == 0) {
    socket_dev_ = st.st_dev;
    socket_ino_ = st.st_ino;
  }
  return true;
}

// Tries the cheap tests first: own user or root, then primary group, then the group's member list,
// and last the user's full group list. If the group zvo doesn't exist, only the first test can
// admit anyone.
bool Server::peer_allowed(uid_t uid, gid_t gid) const {
  if (uid == ::geteuid() || uid == 0) return true;
  // Members of the product group may use every queue manager.
  const group *gr = xcsGetgrnam("zvo");
  if (gr == nullptr) return false;
  // The gid is copied out because gr is not used once xcsEndgrent has been called.
  gid_t zvo = gr->gr_gid;
  std::string name = user_name(uid);
  bool member = gid == zvo;
  for (char **m = gr->gr_mem; !member && m != nullptr && *m != nullptr; ++m) member = name == *m;
  xcsEndgrent();
  if (member) return true;
  gid_t groups[256];
  int n = 256;
  // n goes in as the room in the array and comes back as the number of groups. A user with more
  // than 256 groups makes the call return -1 and is refused at this point.
  if (::getgrouplist(name.c_str(), gid, groups, &n) >= 0)
    for (int i = 0; i < n; ++i)
      if (groups[i] == zvo) return true;
  return false;
}

// Nothing here clears either flag, so a quiesce asked for after an immediate stop doesn't soften
// it. immediate_ is set first, so it is already in place when run notices stop_asked_.
void Server::request_stop(bool immediate) {
  if (immediate) immediate_ = true;
  stop_asked_ = true;
  uint64_t one = 1;
  // Makes wake_fd_ readable so that run leaves its poll. The result can be ignored: a write
  // refused because the counter is full means the descriptor is readable already.
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void Server::accept_one() {
  int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  ucred cred{};
  socklen_t len = sizeof cred;
  // The kernel supplies these credentials for the socket's peer, so access doesn't depend on
  // anything the client says about itself.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || !peer_allowed(cred.uid, cred.gid)) {
    log_line("refused a connection from pid " + std::to_string(cred.pid) + ", user " +
             std::to_string(cred.uid) + ": not the queue manager's user, root or the group zvo");
    ::close(fd);
    return;
  }
  auto s = std::make_shared<Session>();
  s->conn.fd = fd;
  s->conn.event_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->conn.pid = cred.pid;
  s->conn.uid = cred.uid;
  s->conn.gid = cred.gid;
  s->conn.user = user_name(cred.uid);
  {
    // The session is listed and its thread counted before the thread starts, so wait_threads can't
    // overlook it. The two locks are taken one after the other, here and in the rest of the code,
    // and not one inside the other.
    std::lock_guard g(threads_lock_);
    s->conn.id = next_connection_++;
    sessions_.push_back(s);
    ++active_threads_;
  }
  {
    std::lock_guard g(qm_.lock);
    qm_.add_connection(&s->conn);
  }
  try {
    // The lambda holds its own reference to the session. The thread is detached, so
    // active_threads_ takes the place of a join when the server ends.
    std::thread([this, s] { serve(s); }).detach();
  } catch (const std::system_error &e) {
    // Undoes the steps above: the queue manager must drop its pointer to the connection, and the
    // session must leave the list and the count, before the descriptors are closed.
    log_line(std::string("no thread for a new connection: ") + e.what());
    {
      std::lock_guard g(qm_.lock);
      qm_.remove_connection(&s->conn);
    }
    std::lock_guard g(threads_lock_);
    sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), s), sessions_.end());
    --active_threads_;
    ::close(s->conn.fd);
    ::close(s->conn.event_fd);
  }
}

// Body of a connection's thread. Took and PutAsync frames get no reply, so a failure there can be
// shown only by closing the connection; other requests get one reply, unless dispatch asks for the
// connection to be dropped.
void Server::serve(std::shared_ptr<Session> s) {
  Connection &c = s->conn;
  std::vector<uint8_t> payload;
  s->frames.reset(c.fd);
  for (;;) {
    uint32_t op = 0;
    IoResult io = s->frames.next(op, payload);
    if (io == IoResult::Closed || io == IoResult::Error) break;
    if (io == IoResult::BadFrame) {
      log_line("connection " + std::to_string(c.id) + " (pid " + std::to_string(c.pid) +
               ") sent a frame with a bad header or length; it is closed");
      // The op can't be relied on, so the reply carries the reply bit alone. The loop then ends,
      // because the start of a next frame can't be found after a bad length.
      Writer w;
      put_result(w, Result::fail(KVRC_UNEXPECTED_ERROR));
      send_frame(c.fd, kReplyBit, w.data());
      break;
    }
    if (op == static_cast<uint32_t>(Op::Took)) {
      // Stays false if the payload is too short or malformed, so such a frame closes the
      // connection just like a refused one.
      bool ok = false;
      try {
        Reader in(payload);
        uint64_t seq = in.u64();
        std::lock_guard g(qm_.lock);
        ok = qm_.take_prefetched(c, seq);
      } catch (const ProtocolError &) {
      }
      if (ok) continue;
      log_line("connection " + std::to_string(c.id) + " (pid " + std::to_string(c.pid) +
               ") took a message its get did not bring; it is closed");
      break;
    }
    if (op == static_cast<uint32_t>(Op::PutAsync)) {
      bool ok = false;
      try {
        Reader in(payload);
        uint32_t hobj = in.u32();
        KVMD md;
        KVPMO pmo;
        in.block(md);
        in.block(pmo);
        std::string_view data = in.bytes();
        // Copied before the lock is taken: the other connections wait for
        // it, not for the copy.
        std::vector<uint8_t> bytes(data.begin(), data.end());
        std::lock_guard g(qm_.lock);
        ok = valid_struc(md.StrucId, KVMD_STRUC_ID, md.Version, KVMD_VERSION_2) &&
             valid_struc(pmo.StrucId, KVPMO_STRUC_ID, pmo.Version, KVPMO_VERSION_2) &&
             qm_.put_granted(c, hobj, md, pmo, std::move(bytes));
      } catch (const ProtocolError &) {
      }
      if (ok) {
        // A put outside syncpoint may switch a depth trigger off in the
        // store; that lasts as it would for a put that waited.
        make_durable_or_end(qm_.store());
        continue;
      }
      log_line("connection " + std::to_string(c.id) + " (pid " + std::to_string(c.pid) +
               ") made a put it was not granted; it is closed");
      break;
    }
    // Anything else the client asks ends its use of what its last get
    // brought and of its put grant.
    if (!c.prefetched.empty() || c.grant.queue) {
      std::lock_guard g(qm_.lock);
      qm_.settle(c);
    }
    // Set before the work and cleared after the reply is sent, so that run, which waits for busy
    // sessions when stopping, gives the reply time to go out before it shuts the socket.
    set_busy(*s, true);
    Reader in(payload);
    Writer out;
    bool keep = true;
    try {
      keep = dispatch(*s, op, in, out);
    } catch (const ProtocolError &e) {
      std::string what = "op " + std::to_string(op) + ": " + e.what();
      // Only a complaint that differs from the last one is logged, so a client repeating the same
      // bad request doesn't fill the log.
      if (c.log_once != what) {
        log_line("connection " + std::to_string(c.id) + " (pid " + std::to_string(c.pid) +
                 ") sent a malformed request, " + what);
        c.log_once = what;
      }
      // dispatch may have written part of a reply before it threw, so the output starts afresh;
      // the handlers below do the same.
      out = Writer();
      put_result(out, Result::fail(KVRC_UNEXPECTED_ERROR));
    } catch (const std::bad_alloc &) {
      out = Writer();
      put_result(out, Result::fail(KVRC_STORAGE_NOT_AVAILABLE));
    } catch (const std::exception &e) {
      // One request failed; the server and the connection go on.
      log_line("op " + std::to_string(op) + " of connection " + std::to_string(c.id) + " failed: " + e.what());
      out = Writer();
      put_result(out, Result::fail(KVRC_RESOURCE_PROBLEM));
    }
    // Runs whatever the outcome, even if the connection is about to be dropped, and must stay
    // ahead of send_frame.
    make_durable_or_end(qm_.store());
    bool sent = keep && send_frame(c.fd, op | kReplyBit, out.data());
    set_busy(*s, false);
    if (!sent) break;
    // A stopping queue manager answers each call 2162 once, then closes the
    // connection.
    bool stopping;
    {
      std::lock_guard g(qm_.lock);
      stopping = qm_.state() == QmState::Stopping;
    }
    // A session that asked for the stop stays in the loop, because its client takes the closing of
    // the socket as the sign that the server has ended.
    if (stopping && !s->awaiting_exit) break;
  }
  if (!s->awaiting_exit) {
    std::lock_guard g(qm_.lock);
    qm_.end_connection(c);
    qm_.remove_connection(&c);
  } else {
    std::lock_guard g(qm_.lock);
    qm_.remove_connection(&c);
  }
  {
    // The connection has already left the queue manager, so nothing there can still reach event_fd
    // when it is closed. Closing under this lock also keeps shutdown_connections from using a
    // stale descriptor.
    std::lock_guard g(threads_lock_);
    s->done = true;
    ::close(c.fd);
    ::close(c.event_fd);
    c.fd = c.event_fd = -1;
    sessions_.erase(std::remove(sessions_.begin(), sessions_.end(), s), sessions_.end());
    --active_threads_;
    // Both told while the lock is held: once it is let go, a server that
    // waits for its threads may end and be gone.
    threads_cv_.notify_all();
    // A quiescing queue manager ends with its last application connection.
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }
}

// Tries the get under qm_.lock and, while it must wait, registers as a waiter, sleeps in poll
// without the lock, unregisters and tries again. Returning false makes serve drop the connection
// with no reply.
bool Server::do_get(Session &s, Reader &in, Writer &out) {
  Connection &c = s.conn;
  uint32_t hobj = in.u32();
  GetRequest req;
  in.block(req.md);
  in.block(req.gmo);
  req.buffer_length = in.i32();
  // The two prefetch words are optional at the end of the request. Without them req keeps its
  // default limits; with them each value is capped.
  if (in.left() >= 8) {
    req.prefetch_count = std::min<uint32_t>(in.u32(), kMaxPrefetchCount);
    req.prefetch_bytes = std::min<uint32_t>(in.u32(), kMaxPrefetchBytes);
  }
  if (!valid_struc(req.md.StrucId, KVMD_STRUC_ID, req.md.Version, KVMD_VERSION_2)) {
    put_result(out, Result::fail(KVRC_MD_ERROR));
    return true;
  }
  if (!valid_struc(req.gmo.StrucId, KVGMO_STRUC_ID, req.gmo.Version, KVGMO_VERSION_3)) {
    put_result(out, Result::fail(KVRC_GMO_ERROR));
    return true;
  }
  using clock = std::chrono::steady_clock;
  bool timed = (req.gmo.Options & KVGMO_WAIT) && req.gmo.WaitInterval != KVWI_UNLIMITED;
  // Fixed once on the steady clock, so repeated wake-ups don't lengthen the wait. With an interval
  // of 500 ms, a wake-up after 200 ms that finds no message leaves a poll of about 300 ms.
  // Negative intervals count as 0.
  auto deadline = clock::now() + std::chrono::milliseconds(std::max(req.gmo.WaitInterval, 0));
  GetOutcome got;
  for (;;) {
    int timeout = -1;
    {
      std::lock_guard g(qm_.lock);
      // The get comes before the deadline test, so a message that arrives as the time runs out is
      // still delivered.
      got = qm_.get(c, hobj, req);
      if (!got.must_wait) break;
      if (timed) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
        // The cast drops fractions, so 0.9 ms left counts as 0 and ends the wait rather than
        // polling again.
        if (left <= 0) {
          got.result = Result::fail(KVRC_NO_MSG_AVAILABLE);
          got.must_wait = false;
          break;
        }
        // Capped at 1073741824 ms, about 12 days. Should the cap run out first, the loop just
        // tries again and works out what is left.
        timeout = static_cast<int>(std::min<int64_t>(left, 1 << 30));
      }
      uint64_t drain;
      // Clears wake-ups left from earlier waits; the descriptor is non-blocking, so the loop ends
      // once it is empty. The get, this drain and add_waiter share one hold of the lock, so no
      // change made under it can slip in between finding no message and being registered.
      while (::read(c.event_fd, &drain, sizeof drain) > 0) {
      }
      qm_.add_waiter(c, hobj);
    }
    // A client sends nothing while its get waits.
    if (s.frames.buffered()) {
      log_line("connection " + std::to_string(c.id) + " sent a request while its get was waiting; it is closed");
      return false;
    }
    // Woken by a commit, a put, a backout, a state change or the end of the
    // wait; the client's socket is watched so a client that dies while
    // waiting has its work backed out at once.
    pollfd fds[2] = {{c.fd, POLLIN | POLLRDHUP, 0}, {c.event_fd, POLLIN, 0}};
    int rc = ::poll(fds, 2, timeout);
    bool peer_gone = false;
    if (rc > 0 && fds[0].revents != 0) {
      char b;
      // Peeks so the byte stays unread; 0 means the client closed its end. Whatever event the
      // client's socket shows ends the get: both outcomes set peer_gone and differ only in the log
      // line.
      ssize_t n = ::recv(c.fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
      peer_gone = n <= 0 || (fds[0].revents & (POLLHUP | POLLERR | POLLRDHUP));
      if (!peer_gone) {
        // A client sends nothing while its get waits.
        log_line("connection " + std::to_string(c.id) + " sent a request while its get was waiting; it is closed");
        peer_gone = true;
      }
    }
    {
      std::lock_guard g(qm_.lock);
      // Done after each sleep, a timed-out one included, so the connection is not registered as a
      // waiter while it tries again.
      qm_.remove_waiter(c);
    }
    if (peer_gone) return false;
  }
  // The reply is written in one piece, not grown message by message.
  size_t length = 2 * sizeof(int32_t) + sizeof got.md + sizeof got.gmo + 4 * sizeof(int32_t) + got.data.size();
  for (const auto &p : got.more) length += sizeof p.seq + sizeof p.md + 2 * sizeof(int32_t) + p.data.size();
  out.data().reserve(length);
  put_result(out, got.result);
  out.block(got.md).block(got.gmo).i32(got.data_length);
  out.i32(got.queue_empty ? 1 : 0);
  out.bytes(got.data.data(), got.data.size());
  out.u32(static_cast<uint32_t>(got.more.size()));
  // Each extra message carries its sequence number, the value a later Took frame names when the
  // client uses that message.
  for (const auto &p : got.more) out.u64(p.seq).block(p.md).i32(p.queue_empty ? 1 : 0).bytes(p.data.data(), p.data.size());
  return true;
}

// Reads one request, carries it out and writes the reply. Fields must be read in the order sent,
// and mostly before qm_.lock is taken, to keep the lock short. A ProtocolError is left for serve
// to turn into a reply; false comes only from do_get.
bool Server::dispatch(Session &s, uint32_t op, Reader &in, Writer &out) {
  Connection &c = s.conn;
  auto o = static_cast<Op>(op);
  if (o != Op::Connect && !c.connected) {
    put_result(out, Result::fail(KVRC_HCONN_ERROR));
    return true;
  }
  switch (o) {
    case Op::Connect: {
      std::string qm = in.str(48);
      in.i32();  // the client's idea of its pid; the socket's is used
      c.os_tid = in.u32();
      c.thread_number = in.u32();
      c.program = in.str(256);
      uint32_t flags = in.u32();
      c.alter_options = in.i32();
      in.i32();
      in.i32();
      c.admin = (flags & 1u) != 0;
      Result r;
      {
        std::lock_guard g(qm_.lock);
        if (c.connected)
          r = Result::warn(KVRC_ALREADY_CONNECTED);
        else
          r = qm_.connect(c, field(qm.data(), qm.size()));
        put_result(out, r);
        // Written after a failure or warning as well, so the reply has the same fields in every
        // outcome.
        out.u32(c.id).i32(static_cast<int32_t>(c.id)).i32(0).str(qm_.name()).i32(qm_.ccsid()).i32(::getpid());
      }
      return true;
    }
    case Op::Disconnect: {
      std::lock_guard g(qm_.lock);
      Result r = qm_.disconnect(c);
      // A disconnect refused only because the queue manager is stopping counts as done, and a
      // warning is also reported as plain success.
      put_result(out, r.failed() && r.reason != KVRC_Q_MGR_STOPPING ? r : Result::ok());
      return true;
    }
    case Op::Open: {
      KVOD od;
      in.block(od);
      int32_t options = in.i32();
      ListRequest list = read_list(in);
      std::vector<KVRR> responses;
      // Starts as the unusable handle, so a request rejected by the checks below doesn't hand back
      // a number that could name an open object.
      uint32_t hobj = KVHO_UNUSABLE_HOBJ;
      Result r;
      if (!valid_struc(od.StrucId, KVOD_STRUC_ID, od.Version, KVOD_VERSION_3)) {
        r = Result::fail(KVRC_OD_ERROR);
      } else if (list.count > 0 && !list.objects.empty()) {
        std::lock_guard g(qm_.lock);
        r = qm_.open_list(c, od, options, list.objects, hobj, responses);
      } else if (list.count > 0 || (od.Version >= KVOD_VERSION_2 && od.RecsPresent != 0)) {
        // Either a list came without object records, such as a count of 3 with a zero flag, or the
        // descriptor announces records and no list came. RecsPresent is looked at only from
        // version 2 on.
        r = Result::fail(KVRC_RECS_PRESENT_ERROR);
      } else {
        std::lock_guard g(qm_.lock);
        r = qm_.open(c, od, options, hobj);
      }
      put_result(out, r).u32(hobj).block(od);
      put_responses(out, responses, {});
      return true;
    }
    case Op::Close: {
      uint32_t hobj = in.u32();
      int32_t options = in.i32();
      std::lock_guard g(qm_.lock);
      put_result(out, qm_.close(c, hobj, options));
      return true;
    }
    case Op::Get:
      return do_get(s, in, out);
    case Op::Put:
    case Op::Put1: {
      KVOD od{};
      uint32_t hobj = 0;
      // The two requests differ only in their first field: a handle for Put, an object descriptor
      // for Put1.
      if (o == Op::Put)
        hobj = in.u32();
      else
        in.block(od);
      KVMD md;
      KVPMO pmo;
      in.block(md);
      in.block(pmo);
      std::string_view data = in.bytes();
      ListRequest list = read_list(in);
      std::vector<KVRR> responses;
      // Only a plain Put passes this on to be filled. It starts zeroed so that a failed put or a
      // put to a list still sends a grant of the same size, with nothing in it.
      GrantOut grant{};
      Result r;
      if (o == Op::Put1 && !valid_struc(od.StrucId, KVOD_STRUC_ID, od.Version, KVOD_VERSION_3)) {
        r = Result::fail(KVRC_OD_ERROR);
      } else if (!valid_struc(md.StrucId, KVMD_STRUC_ID, md.Version, KVMD_VERSION_2)) {
        r = Result::fail(KVRC_MD_ERROR);
      } else if (!valid_struc(pmo.StrucId, KVPMO_STRUC_ID, pmo.Version, KVPMO_VERSION_2)) {
        r = Result::fail(KVRC_PMO_ERROR);
      } else if (o == Op::Put1 && list.count > 0 && !list.objects.empty()) {
        // As in the other branches, the message is copied before the lock is taken, so other
        // connections don't wait for the copy.
        std::vector<uint8_t> bytes(data.begin(), data.end());
        std::lock_guard g(qm_.lock);
        r = qm_.put_list(c, od, list.objects, md, pmo, list.fields, list.put_records, bytes, responses);
      } else if (o == Op::Put && list.count > 0 && list.objects.empty()) {
        std::vector<uint8_t> bytes(data.begin(), data.end());
        std::lock_guard g(qm_.lock);
        r = qm_.put_to_list(c, hobj, md, pmo, list.fields, list.put_records, bytes, responses);
      } else if (list.count > 0 || (o == Op::Put1 && od.Version >= KVOD_VERSION_2 && od.RecsPresent != 0) ||
                 (o == Op::Put1 && pmo.Version >= KVPMO_VERSION_2 && pmo.RecsPresent != 0)) {
        // Catches the mismatches: a Put that brings object records, a Put1 list without them, or a
        // structure that announces records when no list came.
        r = Result::fail(KVRC_RECS_PRESENT_ERROR);
      } else {
        std::vector<uint8_t> bytes(data.begin(), data.end());
        std::lock_guard g(qm_.lock);
        r = o == Op::Put ? qm_.put(c, hobj, md, pmo, std::move(bytes), &grant)
                         : qm_.put1(c, od, md, pmo, std::move(bytes));
      }
      put_result(out, r);
      // Reply layouts differ by op: Put1 has the object descriptor ahead of the message
      // descriptor, while Put has the grant at the very end.
      if (o == Op::Put1) out.block(od);
      out.block(md).block(pmo);
      put_responses(out, responses, list.put_records);
      if (o == Op::Put) {
        out.block(grant);
      }
      return true;
    }
    case Op::Inquire: {
      uint32_t hobj = in.u32();
      std::vector<int32_t> sels = read_ints(in, "too many selectors");
      int32_t int_count = in.i32();
      int32_t char_length = in.i32();
      std::vector<int32_t> ints;
      std::string chars;
      Result r;
      {
        std::lock_guard g(qm_.lock);
        r = qm_.inquire(c, hobj, sels, int_count, char_length, ints, chars);
      }
      put_ints(put_result(out, r), ints).str(chars);
      return true;
    }
    case Op::Set: {
      uint32_t hobj = in.u32();
      std::vector<int32_t> sels = read_ints(in, "too many selectors");
      std::vector<int32_t> ints = read_ints(in, "too many integers");
      std::string chars = in.str(1 << 20);
      std::lock_guard g(qm_.lock);
      put_result(out, qm_.set(c, hobj, sels, ints, chars));
      return true;
    }
    case Op::Commit: {
      std::lock_guard g(qm_.lock);
      put_result(out, qm_.commit(c));
      return true;
    }
    case Op::Backout: {
      std::lock_guard g(qm_.lock);
      put_result(out, qm_.backout(c));
      return true;
    }
    case Op::AdoptUser: {
      int32_t options = in.i32();
      std::string user = in.str(12);
      std::string appl = in.str(28);
      in.i32();  // application type: the queue manager keeps its own
      std::string security = in.str(40);
      in.i32();  // the adopt handle
      std::lock_guard g(qm_.lock);
      // Bit 0x10 clears all three adopted values and overrides the other bits. Otherwise each bit
      // sets one value and the rest stay: options 0x03 changes user and application but keeps the
      // security id.
      if (options & 0x10) {
        c.adopted_user.clear();
        c.adopted_appl.clear();
        c.adopted_security_id.clear();
      } else {
        if (options & 0x01) c.adopted_user = field(user.data(), user.size());
        if (options & 0x02) c.adopted_appl = field(appl.data(), appl.size());
        if (options & 0x04) c.adopted_security_id.assign(security.begin(), security.end());
      }
      // Answers with the names now in effect, falling back to the socket's user and the program
      // given at connect, padded to 12 and 28 characters.
      put_result(out, Result::ok()).str(padded(c.adopted_user.empty() ? c.user : c.adopted_user, 12));
      out.str(padded(c.adopted_appl.empty() ? c.program : c.adopted_appl, 28));
      return true;
    }
    case Op::Alter: {
      in.i32();
      int32_t options = in.i32();
      std::lock_guard g(qm_.lock);
      c.alter_options = options;
      put_result(out, Result::ok());
      return true;
    }
    case Op::CancelWaiter: {
      int32_t pid = in.i32();
      uint32_t tid = in.u32();
      std::lock_guard g(qm_.lock);
      // pid and tid name the waiting thread, not the caller. The request has to come on another
      // connection, because a frame sent on the waiting one makes do_get close it.
      put_result(out, qm_.cancel_waiter(pid, tid));
      return true;
    }
    case Op::AdminStatus: {
      std::lock_guard g(qm_.lock);
      put_result(out, Result::ok()).i32(::getpid()).i32(static_cast<int32_t>(qm_.state()));
      out.u32(static_cast<uint32_t>(qm_.application_connections())).str(qm_.name());
      out.u32(static_cast<uint32_t>(qm_.waiting_connections()));
      return true;
    }
    case Op::AdminStop: {
      bool immediate = in.u32() != 0;
      // Set before request_stop wakes run, so that the shutdown already counts this session among
      // those to be left open until finish.
      s.awaiting_exit = true;
      log_line(std::string("stop requested (") + (immediate ? "immediate" : "quiesce") + ") by pid " +
               std::to_string(c.pid));
      request_stop(immediate);
      put_result(out, Result::ok());
      return true;
    }
    case Op::AdminDefine:
    case Op::AdminAlter: {
      Kind k = read_kind(in);
      std::string name = in.str(48);
      std::string like;
      bool replace = false;
      // Only a define carries these two fields; reading them for an alter would consume the start
      // of its changes.
      if (o == Op::AdminDefine) {
        like = in.str(48);
        replace = in.u32() != 0;
      }
      std::vector<AttrChange> changes = read_changes(in);
      std::vector<int32_t> reasons;
      Result r;
      {
        std::lock_guard g(qm_.lock);
        r = o == Op::AdminDefine ? qm_.define(k, name, like, replace, changes, reasons)
                                 : qm_.alter(k, name, changes, reasons);
      }
      put_ints(put_result(out, r), reasons);
      return true;
    }
    case Op::AdminShow: {
      int32_t k = in.i32();
      std::string pattern = in.str(49);
      std::lock_guard g(qm_.lock);
      std::vector<ObjectPtr> objs;
      // The queue manager's own object is returned whatever the pattern says; 0 lists all kinds,
      // and other values must lie between Local and Namelist.
      if (k == static_cast<int32_t>(Kind::QMgr))
        objs.push_back(qm_.qmgr());
      else if (k == 0)
        objs = qm_.list(std::nullopt, pattern);
      else if (k >= static_cast<int32_t>(Kind::Local) && k <= static_cast<int32_t>(Kind::Namelist))
        objs = qm_.list(static_cast<Kind>(k), pattern);
      else
        throw ProtocolError("unknown object kind");
      put_result(out, objs.empty() ? Result::fail(KVRC_UNKNOWN_OBJECT_NAME) : Result::ok());
      out.u32(static_cast<uint32_t>(objs.size()));
      for (const auto &obj : objs) {
        out.i32(static_cast<int32_t>(obj->kind)).str(obj->kind == Kind::QMgr ? qm_.name() : obj->name);
        const auto &sels = selectors_of(obj->kind);
        out.u32(static_cast<uint32_t>(sels.size()));
        for (int32_t sel : sels) {
          auto v = qm_.attribute(*obj, sel);
          out.i32(sel);
          // A selector without a value still gets an empty entry, because the count written above
          // promises one entry for each selector.
          write_value(out, v ? *v : Value{false, 0, {}});
        }
      }
      return true;
    }
    case Op::AdminDelete: {
      Kind k = read_kind(in);
      std::string name = in.str(48);
      bool purge = in.u32() != 0;
      std::lock_guard g(qm_.lock);
      put_result(out, qm_.remove(k, name, purge));
      return true;
    }
    default: {
      auto it = handlers().find(op);
      if (it != handlers().end()) {
        // A registered handler runs with qm_.lock already held and must write the whole reply,
        // result included. If it throws, serve discards what it wrote and answers with an error.
        std::lock_guard g(qm_.lock);
        RequestContext ctx{qm_, c};
        it->second(ctx, in, out);
        return true;
      }
      std::string what = "unknown op " + std::to_string(op);
      if (c.log_once != what) {
        log_line("connection " + std::to_string(c.id) + " (pid " + std::to_string(c.pid) + ") sent an " + what);
        c.log_once = what;
      }
      put_result(out, Result::fail(KVRC_UNEXPECTED_ERROR));
      return true;
    }
  }
}

// Shuts the sockets down without closing them: a thread blocked on one wakes, leaves its loop and
// closes the descriptor itself. With all false, sessions that asked for the stop are spared.
void Server::shutdown_connections(bool all) {
  std::lock_guard g(threads_lock_);
  for (auto &s : sessions_)
    if (!s->done && (all || !s->awaiting_exit)) ::shutdown(s->conn.fd, SHUT_RDWR);
}

void Server::wait_threads(bool except_exit_waiters) {
  std::unique_lock g(threads_lock_);
  threads_cv_.wait(g, [&] {
    // Counted anew at each wake-up, since such a session may leave meanwhile. With three threads,
    // one of them awaiting the exit, the wait ends when one is left, or none if
    // except_exit_waiters is false.
    size_t waiting_for_exit = static_cast<size_t>(
        std::count_if(sessions_.begin(), sessions_.end(), [](const auto &s) { return s->awaiting_exit; }));
    return active_threads_ <= (except_exit_waiters ? waiting_for_exit : 0);
  });
}

void Server::set_busy(Session &s, bool busy) {
  {
    std::lock_guard g(threads_lock_);
    s.busy = busy;
  }
  // Notifying without the lock is fine here, because the calling thread is still in
  // active_threads_ and the server can't be gone yet.
  if (!busy) threads_cv_.notify_all();
}

// Releases the clients that asked for the stop. Whatever the caller does between run and this call
// is therefore finished before they see their socket close.
void Server::finish() {
  shutdown_connections(true);
  wait_threads(false);
}

// False if the path is gone and also if another socket now has that name, so run doesn't unlink a
// socket that belongs to another server.
bool Server::socket_is_ours() const {
  struct stat st;
  return ::stat(socket_path_.c_str(), &st) == 0 && st.st_dev == socket_dev_ && st.st_ino == socket_ino_;
}

// Serves until a stop is asked for, then shuts down in stages: no new connections, state Stopping,
// a short time for calls in progress, and the closing of the remaining connections.
void Server::run() {
  // signalfd only receives signals that are blocked, so these three must already be blocked in all
  // threads; otherwise their default action ends the process.
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigaddset(&mask, SIGHUP);
  int sig_fd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);
  bool quiescing = false;
  for (;;) {
    // Rebuilt on each pass so revents start at 0. After an interrupted poll, or without a signal
    // descriptor, the tests below then see no event. The timeout lets a removed socket be noticed
    // even when nothing else happens.
    pollfd fds[3] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {sig_fd, POLLIN, 0}};
    int rc = ::poll(fds, sig_fd >= 0 ? 3 : 2, kSocketCheckMs);
    if (rc < 0 && errno != EINTR) break;
    // A server whose socket (or whole data directory) was removed can
    // never be reached again: it ends instead of running on for no one.
    if (!socket_is_ours()) {
      log_line("the socket " + socket_path_ + " is gone; the queue manager ends");
      request_stop(true);
    }
    if (fds[2].revents & POLLIN) {
      signalfd_siginfo si;
      while (::read(sig_fd, &si, sizeof si) == sizeof si) {
      }
      log_line("ending on a signal");
      request_stop(true);
    }
    if (fds[1].revents & POLLIN) {
      // Drained before the stop flags are read, so a request made after this point leaves the
      // descriptor readable and the next poll returns at once.
      uint64_t drain;
      while (::read(wake_fd_, &drain, sizeof drain) > 0) {
      }
    }
    // Tested ahead of the quiesce, so an immediate stop goes straight to Stopping.
    if (stop_asked_ && immediate_) break;
    if (stop_asked_ && !quiescing) {
      quiescing = true;
      std::lock_guard g(qm_.lock);
      qm_.set_state(QmState::Quiescing);
      kvzSetQMEnding(qm_.name().c_str(), 1);
    }
    if (quiescing) {
      std::lock_guard g(qm_.lock);
      // Looked at on each pass; serve writes to wake_fd_ when a connection ends, which brings the
      // loop back here. Until then new connections are still accepted.
      if (qm_.application_connections() == 0) break;
    }
    if (fds[0].revents & POLLIN) {
      try {
        accept_one();
      } catch (const std::exception &e) {
        log_line(std::string("a connection could not be taken: ") + e.what());
      }
    }
  }
  // No new connections from here on.
  if (socket_is_ours()) ::unlink(socket_path_.c_str());
  ::close(listen_fd_);
  // Keeps the destructor from closing the same number a second time.
  listen_fd_ = -1;
  {
    std::lock_guard g(qm_.lock);
    qm_.set_state(QmState::Stopping);
    kvzSetQMEnding(qm_.name().c_str(), 1);
  }
  // Calls in progress, waiting gets included, answer 2162 before their
  // connections are closed.
  {
    std::unique_lock g(threads_lock_);
    // The wait is bounded, so a call that takes longer than two seconds has its socket shut down
    // anyway. Sessions that asked for the stop don't hold this up.
    threads_cv_.wait_for(g, std::chrono::seconds(2), [&] {
      return std::none_of(sessions_.begin(), sessions_.end(),
                          [](const auto &s) { return s->busy && !s->awaiting_exit; });
    });
  }
  // Ends the other connections and waits for their threads, with no time limit. Those that asked
  // for the stop stay open when run returns.
  shutdown_connections(false);
  wait_threads(true);
  if (sig_fd >= 0) ::close(sig_fd);
  log_line("queue manager " + qm_.name() + " ended");
}

}  // namespace zvo::qm
