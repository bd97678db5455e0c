#include "platform/qm/client/connection.h"

#include <errno.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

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
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

void ClientConnection::abandon() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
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
  if (fd_ < 0) return false;
  uint32_t got = 0;
  if (!send_frame(fd_, static_cast<uint32_t>(op), request.data()) ||
      recv_frame(fd_, got, reply) != IoResult::Ok || got != (static_cast<uint32_t>(op) | kReplyBit)) {
    ::close(fd_);
    fd_ = -1;
    return false;
  }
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
