#include "platform/qm/client/connection.h"

#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "platform/qm/common/context.h"
#include "platform/qm/common/paths.h"
#include "platform/qm/common/text.h"
#include "zvo/fault.h"
#include "zvo/trace.h"

namespace zvo::qm {

namespace {

struct Table {
  std::mutex lock;
  std::map<KVHCONN, std::shared_ptr<ClientConnection>> connections;
  KVHCONN next = 1;
};

Table &table() {
  static Table *t = new Table;  // lives until exit, also for threads ending late
  return *t;
}

// The thread's connection ends with the thread, so its unit of work is
// backed out when the thread goes without disconnecting.
struct ThreadSlot {
  KVHCONN handle = KVHC_UNUSABLE_HCONN;
  ~ThreadSlot() {
    if (handle == KVHC_UNUSABLE_HCONN) return;
    auto c = find_connection(handle);
    forget_connection(handle);
    if (c) c->close();
  }
};
thread_local ThreadSlot t_slot;

// A forked child must not talk on its parent's sockets: the server would
// see two clients on one connection.
void before_fork() { table().lock.lock(); }
void after_fork_in_parent() { table().lock.unlock(); }
void after_fork_in_child() {
  Table &t = table();
  for (auto &[h, c] : t.connections) c->abandon();
  t.connections.clear();
  t.lock.unlock();
  t_slot.handle = KVHC_UNUSABLE_HCONN;
}

std::once_flag g_atfork_once;

std::string program_name() { return program_invocation_short_name ? program_invocation_short_name : ""; }

}  // namespace

bool injected(const char *verb, int32_t *cc, int32_t *reason) {
  int32_t c = 0, r = 0;
  int32_t kind = kvzFaultCheck(verb, &c, &r);
  if (kind == KVZ_FAULT_NONE) return false;
  if (kind == KVZ_FAULT_CODE) c = KVCC_FAILED;
  if (cc) *cc = c;
  if (reason) *reason = r;
  return true;
}

std::string resolve_qm_name(const std::string &name) {
  std::string n = field(name.data(), name.size());
  if (!n.empty() && n != "*") return n;
  Registry r = read_registry();
  return r.default_qm ? *r.default_qm : std::string();
}

KVHCONN register_connection(std::shared_ptr<ClientConnection> c) {
  std::call_once(g_atfork_once, [] { ::pthread_atfork(before_fork, after_fork_in_parent, after_fork_in_child); });
  Table &t = table();
  std::lock_guard g(t.lock);
  KVHCONN h = t.next++;
  if (t.next == KVHC_UNUSABLE_HCONN || t.next == 0) t.next = 1;
  t.connections[h] = std::move(c);
  return h;
}

std::shared_ptr<ClientConnection> find_connection(KVHCONN h) {
  Table &t = table();
  std::lock_guard g(t.lock);
  auto it = t.connections.find(h);
  return it == t.connections.end() ? nullptr : it->second;
}

void forget_connection(KVHCONN h) {
  Table &t = table();
  std::lock_guard g(t.lock);
  t.connections.erase(h);
  if (t_slot.handle == h) t_slot.handle = KVHC_UNUSABLE_HCONN;
}

KVHCONN thread_connection() {
  if (t_slot.handle == KVHC_UNUSABLE_HCONN) return KVHC_UNUSABLE_HCONN;
  auto c = find_connection(t_slot.handle);
  if (!c) t_slot.handle = KVHC_UNUSABLE_HCONN;
  return t_slot.handle;
}

void set_thread_connection(KVHCONN h) { t_slot.handle = h; }

ClientConnection::~ClientConnection() { close(); }

void ClientConnection::close() {
  std::lock_guard g(lock_);
  break_locked();
}

void ClientConnection::abandon() { break_locked(); }

void ClientConnection::break_locked() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  held_.data().clear();
  brought_.clear();
}

bool ClientConnection::send_locked(Op op, const std::vector<uint8_t> &payload) {
  return fd_ >= 0 && sent(send_frame(fd_, static_cast<uint32_t>(op), payload, &held_.data()));
}

bool ClientConnection::flush_locked() { return fd_ >= 0 && sent(send_frames(fd_, held_.data())); }

bool ClientConnection::sent(bool ok) {
  if (!ok) {
    break_locked();
    return false;
  }
  std::vector<uint8_t> &held = held_.data();
  held.clear();
  // What one large put left behind is not kept for the small ones.
  if (held.capacity() > 2 * kHeldBytes) std::vector<uint8_t>().swap(held);
  return true;
}

std::shared_ptr<ClientConnection> ClientConnection::open(const std::string &name, const ConnectOptions &options,
                                                         int32_t &cc, int32_t &reason) {
  cc = KVCC_FAILED;
  std::string qm = resolve_qm_name(name);
  if (qm.empty() || !valid_qm_name(qm)) {
    reason = KVRC_Q_MGR_NAME_ERROR;
    return nullptr;
  }
  std::string dir = qm_data_path(qm);
  struct stat st;
  if (::stat(qm_store_path(qm).c_str(), &st) != 0) {
    reason = KVRC_Q_MGR_NAME_ERROR;
    return nullptr;
  }
  std::string path = qm_socket_path(qm);
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) {
    reason = KVRC_Q_MGR_NOT_AVAILABLE;
    return nullptr;
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    reason = KVRC_RESOURCE_PROBLEM;
    return nullptr;
  }
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    ::close(fd);
    reason = KVRC_Q_MGR_NOT_AVAILABLE;
    return nullptr;
  }
  // The server must run as this user, root, or the owner of the queue
  // manager's directory; anything else listening there is not ours.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      (cred.uid != ::geteuid() && cred.uid != 0 && cred.uid != st.st_uid)) {
    ::close(fd);
    reason = KVRC_Q_MGR_NOT_AVAILABLE;
    return nullptr;
  }
  std::shared_ptr<ClientConnection> c(new ClientConnection);
  c->fd_ = fd;
  c->frames_.reset(fd);
  Writer w;
  // The thread is known to the server by its number in the common
  // services, as status entries name their owners.
  uint32_t os_tid = static_cast<uint32_t>(::syscall(SYS_gettid));
  const xihTHREAD_ENTRY *entry = xihGetThreadEntry();
  w.str(qm).i32(::getpid()).u32(os_tid).u32(entry ? entry->ThreadNumber : os_tid).str(program_name());
  w.u32(options.admin ? 1u : 0u).i32(options.options).i32(options.options2).i32(options.binding);
  std::vector<uint8_t> reply;
  if (!c->call(Op::Connect, w, reply)) {
    reason = KVRC_Q_MGR_NOT_AVAILABLE;
    return nullptr;
  }
  try {
    Reader r(reply);
    cc = r.i32();
    reason = r.i32();
    r.u32();
    c->adopt_handle_ = r.i32();
    r.i32();
    c->qm_ = r.str(48);
    c->ccsid_ = r.i32();
    c->server_pid_ = r.i32();
  } catch (const ProtocolError &) {
    cc = KVCC_FAILED;
    reason = KVRC_Q_MGR_NOT_AVAILABLE;
  }
  if (cc == KVCC_FAILED) return nullptr;
  c->binding_ = options.binding & 0x01;
  return c;
}

bool ClientConnection::call(Op op, const Writer &request, std::vector<uint8_t> &reply) {
  std::lock_guard g(lock_);
  return call_locked(op, request, reply);
}

bool ClientConnection::call_locked(Op op, const Writer &request, std::vector<uint8_t> &reply) {
  if (fd_ < 0) return false;
  // The server gives back what the last get brought, and ends the put
  // grant, when it hears of any request.
  brought_.clear();
  grant_.remaining = 0;
  if (op != Op::Get) {
    for (auto &[h, run] : runs_) {
      if (run.current > 0) run.previous = run.current;
      run.current = 0;
    }
  }
  uint32_t got = 0;
  if (!send_locked(op, request.data())) return false;
  if (frames_.next(got, reply) != IoResult::Ok || got != (static_cast<uint32_t>(op) | kReplyBit)) {
    break_locked();
    return false;
  }
  return true;
}

namespace {

constexpr int32_t kRepeatableGet = KVGMO_WAIT | KVGMO_SYNCPOINT | KVGMO_NO_SYNCPOINT | KVGMO_SYNCPOINT_IF_PERSISTENT |
                                   KVGMO_FAIL_IF_QUIESCING | KVGMO_ACCEPT_TRUNCATED_MSG;

}  // namespace

uint32_t ClientConnection::prefetch_wanted(KVHOBJ hobj, int32_t options) const {
  if ((options & ~kRepeatableGet) != 0) return 0;
  auto it = runs_.find(hobj);
  if (it == runs_.end()) return 0;
  // The rest of a run as long as the one before, or as many again as this
  // run has had: a handle that gets one message at a time brings nothing.
  const Run &r = it->second;
  uint32_t want = r.previous > r.current + 1 ? r.previous - r.current - 1 : r.current;
  return std::min(want, kMaxPrefetchCount);
}

bool ClientConnection::get_local(KVHOBJ hobj, const KVMD &md, const KVGMO &gmo, int32_t buffer_length,
                                 GetAnswer &a) {
  if (brought_.empty()) return false;
  const Selection &s = selection_;
  int32_t match = gmo.Version >= KVGMO_VERSION_2 ? gmo.MatchOptions : (KVMO_MATCH_MSG_ID | KVMO_MATCH_CORREL_ID);
  if (hobj != s.hobj || gmo.Options != s.options || match != s.match || md.Version != s.md_version ||
      gmo.Version != s.gmo_version || std::memcmp(md.MsgId, s.msg_id, 24) != 0 ||
      std::memcmp(md.CorrelId, s.correl_id, 24) != 0)
    return false;
  // A wait interval the server would refuse is refused by the server.
  if ((gmo.Options & KVGMO_WAIT) && gmo.WaitInterval < KVWI_UNLIMITED) return false;
  Brought &b = brought_.front();
  const auto length = static_cast<int32_t>(b.data.size());
  const bool truncated = length > buffer_length;
  const size_t copy = static_cast<size_t>(std::min(length, buffer_length));
  a.md = b.md;
  a.gmo = gmo;
  std::memcpy(a.gmo.ResolvedQName, s.resolved_q, 48);
  if (a.gmo.Version >= KVGMO_VERSION_3) a.gmo.ReturnedLength = static_cast<int32_t>(copy);
  a.data_length = length;
  if (truncated && !(gmo.Options & KVGMO_ACCEPT_TRUNCATED_MSG)) {
    // The message stays for the next get, as it would on the server.
    a.cc = KVCC_WARNING;
    a.reason = KVRC_TRUNCATED_MSG_FAILED;
    a.queue_empty = 0;
    a.data.assign(b.data.begin(), b.data.begin() + static_cast<ptrdiff_t>(copy));
    return true;
  }
  // The server hears of the message before the caller has it, so a client
  // that dies now has it in its unit of work, never lost nor twice.
  Writer w;
  w.u64(b.seq);
  if (!send_locked(Op::Took, w.data())) return false;
  a.cc = truncated ? KVCC_WARNING : KVCC_OK;
  a.reason = truncated ? KVRC_TRUNCATED_MSG_ACCEPTED : KVRC_NONE;
  a.queue_empty = b.queue_empty;
  a.data = std::move(b.data);
  a.data.resize(copy);
  brought_.pop_front();
  ++runs_[hobj].current;
  return true;
}

bool ClientConnection::get(KVHOBJ hobj, const KVMD &md, const KVGMO &gmo, int32_t buffer_length, GetAnswer &a) {
  std::lock_guard g(lock_);
  if (fd_ < 0) return false;
  if (get_local(hobj, md, gmo, buffer_length, a)) return true;
  if (fd_ < 0) return false;
  const uint32_t want = prefetch_wanted(hobj, gmo.Options);
  Writer w;
  w.u32(hobj).block(md).block(gmo).i32(buffer_length).u32(want).u32(kMaxPrefetchBytes);
  std::vector<uint8_t> reply;
  if (!call_locked(Op::Get, w, reply)) return false;
  Reader r(reply);
  a.cc = r.i32();
  a.reason = r.i32();
  r.block(a.md);
  r.block(a.gmo);
  a.data_length = r.i32();
  a.queue_empty = r.i32();
  std::string_view data = r.bytes();
  if (data.size() > static_cast<size_t>(buffer_length)) throw ProtocolError("reply data too long");
  a.data.assign(data.begin(), data.end());
  const uint32_t n = r.u32();
  if (n > want) throw ProtocolError("more messages brought than asked for");
  for (uint32_t i = 0; i < n; ++i) {
    Brought b;
    b.seq = r.u64();
    r.block(b.md);
    b.queue_empty = r.i32();
    std::string_view d = r.bytes(static_cast<size_t>(buffer_length));
    b.data.assign(d.begin(), d.end());
    brought_.push_back(std::move(b));
  }
  if (n > 0) {
    Selection &s = selection_;
    s.hobj = hobj;
    s.options = gmo.Options;
    s.match = gmo.Version >= KVGMO_VERSION_2 ? gmo.MatchOptions : (KVMO_MATCH_MSG_ID | KVMO_MATCH_CORREL_ID);
    std::memcpy(s.msg_id, md.MsgId, 24);
    std::memcpy(s.correl_id, md.CorrelId, 24);
    s.md_version = md.Version;
    s.gmo_version = gmo.Version;
    std::memcpy(s.resolved_q, a.gmo.ResolvedQName, 48);
  }
  if (a.cc != KVCC_FAILED && a.reason != KVRC_TRUNCATED_MSG_FAILED) ++runs_[hobj].current;
  return true;
}

bool ClientConnection::put(KVHOBJ hobj, int32_t options, int32_t md_version, int32_t pmo_version,
                           const Writer &request, std::vector<uint8_t> &reply) {
  std::lock_guard g(lock_);
  if (!call_locked(Op::Put, request, reply)) return false;
  // The grant closes the reply.
  constexpr size_t kGrantLength = sizeof(PutGrantTerms);
  if (reply.size() < 2 * sizeof(int32_t) + sizeof(KVMD) + sizeof(KVPMO) + kGrantLength) return true;
  Reader tail(reply.data() + reply.size() - kGrantLength, kGrantLength);
  Grant n;
  tail.block(n.terms);
  n.remaining = n.terms.count;
  if (n.remaining <= 0) return true;
  Reader head(reply);
  head.i32();
  head.i32();
  KVMD md;
  KVPMO pmo;
  head.block(md);
  head.block(pmo);
  n.hobj = hobj;
  n.options = options;
  n.md_version = md_version;
  n.pmo_version = pmo_version;
  std::memcpy(n.resolved_q, pmo.ResolvedQName, 48);
  std::memcpy(n.resolved_qm, pmo.ResolvedQMgrName, 48);
  grant_ = n;
  return true;
}

bool ClientConnection::put_granted(KVHOBJ hobj, KVMD &md, KVPMO &pmo, const void *data, size_t length, int32_t &cc,
                                   int32_t &reason, bool &broken) {
  std::lock_guard g(lock_);
  broken = false;
  Grant &k = grant_;
  const PutGrantTerms &t = k.terms;
  const int32_t o = pmo.Options;
  const bool syncpoint = (o & KVPMO_SYNCPOINT) != 0;
  // The defaults of the queue as they were when the grant was made, which
  // is when a granted put is made.
  const int32_t priority = md.Priority == KVPRI_PRIORITY_AS_Q_DEF ? t.def_priority : md.Priority;
  const int32_t persistence = md.Persistence == KVPER_PERSISTENCE_AS_Q_DEF ? t.def_persistence : md.Persistence;
  const bool msg_id_made = makes_msg_id(md, o);
  const int32_t ids_wanted = (msg_id_made ? 1 : 0) +
                             ((o & KVPMO_NEW_CORREL_ID) ? 1 : 0);
  // Only a put whose every check comes out as it did for the granted one.
  if (fd_ < 0 || k.remaining <= 0 || hobj != k.hobj || o != k.options || md.Version != k.md_version ||
      pmo.Version != k.pmo_version || (pmo.Version >= KVPMO_VERSION_2 && pmo.RecsPresent != 0) ||
      std::memcmp(md.StrucId, KVMD_STRUC_ID, 4) != 0 || std::memcmp(pmo.StrucId, KVPMO_STRUC_ID, 4) != 0 ||
      !(persistence == KVPER_NOT_PERSISTENT || (persistence == KVPER_PERSISTENT && t.persistent_allowed)) ||
      priority < 0 || (md.Expiry <= 0 && md.Expiry != KVEI_UNLIMITED) ||
      length > static_cast<size_t>(t.max_length) || ids_wanted > t.id_count)
    return false;
  md.Priority = priority;
  md.Persistence = persistence;
  if (md.CodedCharSetId == KVCCSI_Q_MGR) md.CodedCharSetId = t.ccsid;
  md.BackoutCount = 0;
  // The context as the server makes it; the ids it makes from the block
  // kept for the grant, which the server hands out in the same order.
  if (syncpoint) make_context(md, o, t.user, t.appl, t.appl_type, false);
  const size_t at = begin_frame(held_.data(), static_cast<uint32_t>(Op::PutAsync));
  // The server makes the ids itself: they go as the caller gave them.
  held_.u32(hobj).block(md).block(pmo).bytes(data, length);
  end_frame(held_.data(), at);
  // Outside syncpoint the message is on the queue for others as soon as
  // the server reads it, so it goes now.
  if ((!syncpoint || held_.data().size() >= kHeldBytes) && !flush_locked()) {
    broken = true;
    return false;
  }
  auto take_id = [&](uint8_t *id) {
    write_id(id, t.id_prefix, k.terms.first_id++);
    --k.terms.id_count;
  };
  if (msg_id_made) take_id(md.MsgId);
  if (o & KVPMO_NEW_CORREL_ID) take_id(md.CorrelId);
  --k.remaining;
  std::memcpy(pmo.ResolvedQName, k.resolved_q, 48);
  std::memcpy(pmo.ResolvedQMgrName, k.resolved_qm, 48);
  cc = md.Priority > t.max_priority ? KVCC_WARNING : KVCC_OK;
  reason = md.Priority > t.max_priority ? KVRC_PRIORITY_EXCEEDS_MAXIMUM : KVRC_NONE;
  return true;
}

bool ClientConnection::call_until_closed(Op op, const Writer &request, std::vector<uint8_t> &reply) {
  if (!call(op, request, reply)) return false;
  std::lock_guard g(lock_);
  if (fd_ < 0) return true;
  char b;
  for (;;) {
    ssize_t n = ::recv(fd_, &b, 1, 0);
    if (n > 0 || (n < 0 && errno == EINTR)) continue;
    break;
  }
  ::close(fd_);
  fd_ = -1;
  return true;
}

}  // namespace zvo::qm
