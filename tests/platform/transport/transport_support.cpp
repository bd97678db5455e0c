/*
 * Gives the transport tests a scratch environment, a client, and a listener that runs on a thread
 * of its own. For each inbound conversation echo_responder echoes the segments and then adds a
 * result to a list shared under results_mutex, where wait_responders picks it up. The list belongs
 * to this process, so a responder in a forked process does not reach the test through it. Call
 * use_echo_responder before starting a listener: it installs the responder and empties the list.
 */
#include "tests/platform/transport/transport_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "lib/common/byte_order.h"
#include "lib/comms/conv.h"
#include "lib/comms/stanzas.h"
#include "tests/platform/transport/echo_conversation.h"
#include "tests/support/qm_fixture.h"

namespace transporttest {

namespace fs = std::filesystem;

void Environment::SetUp() {
  // A writable array, because mkdtemp puts the final name into it.
  char templ[] = "/tmp/kvz-transport-XXXXXX";
  const char *dir = mkdtemp(templ);
  ASSERT_NE(dir, nullptr);
  root_ = dir;
  setenv("KVZ_ROOT", root_.c_str(), 1);
  // An earlier test may have left this pointing into a root that has since been removed.
  unsetenv("KVZ_LIB");
  setenv("KVZ_INSTALL", ZVO_STAGE_DIR, 1);
}

void Environment::TearDown() {
  // A failure to remove the directory is ignored. Clearing libdir_ makes library_dir build a new
  // one under the next root.
  std::error_code ec;
  fs::remove_all(root_, ec);
  libdir_.clear();
  unsetenv("KVNOSTANZACACHE");
}

void Environment::write_ini(const std::string &text) {
  std::ofstream(root_ + "/qm.ini") << text;
  // The stanza is read again, whatever this process cached before.
  setenv("KVNOSTANZACACHE", "1", 1);
}

// The first call moves both search paths into the scratch root, with an install directory that
// holds no libraries. From then on only what link_library puts there can load, and the staged
// libraries are out of reach.
std::string Environment::library_dir() {
  if (libdir_.empty()) {
    libdir_ = root_ + "/lib";
    fs::create_directories(libdir_);
    fs::create_directories(root_ + "/install/lib");
    setenv("KVZ_LIB", libdir_.c_str(), 1);
    setenv("KVZ_INSTALL", (root_ + "/install").c_str(), 1);
  }
  return libdir_;
}

void Environment::link_library(const std::string &name, const std::string &target_file) {
  // Throws if the link already exists. A target that is missing shows up only when the library is
  // loaded.
  fs::create_symlink(target_file, library_dir() + "/" + name + ".so");
}

int bind_any(uint32_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    // The close could overwrite errno, and port_taken reads it to tell a port in use from other
    // failures.
    const int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Binding port 0 lets the system pick a number. The socket is closed again so that the caller can
// bind the port, and as it never carried a connection, nothing lingers on it.
uint32_t free_port() {
  const int fd = bind_any(0);
  EXPECT_GE(fd, 0);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
  close(fd);
  return ntohs(a.sin_port);
}

namespace {

std::mutex results_mutex;
std::condition_variable results_cv;
std::vector<ResponderResult> results;

// For fixed-width fields that may lack a terminator: the scan stops at n, then trailing blanks are
// dropped.
std::string trimmed(const char *p, size_t n) {
  size_t len = strnlen(p, n);
  while (len > 0 && p[len - 1] == ' ') --len;
  return std::string(p, len);
}

// True once something listens on the port (a bind of our own is refused).
bool port_taken(uint32_t port) {
  const int fd = bind_any(port);
  if (fd >= 0) close(fd);
  return fd < 0 && errno == EADDRINUSE;
}

}  // namespace

int32_t echo_responder(cccWORK *work, char *, ccxCONV *conv, uint32_t thread) {
  // Everything taken from the conversation is read before echo_conversation runs, because that
  // call frees it.
  ResponderResult r;
  r.work_flags = work->WorkFlags;
  r.debug_options = work->DebugOptions;
  r.thread_flag = thread;
  r.partner = trimmed(conv->ConName, sizeof conv->ConName);
  r.close_on_exec = (fcntl(conv->Tcp.Socket, F_GETFD) & FD_CLOEXEC) != 0;
  EchoOutcome echo = echo_conversation(work, conv);
  r.segments = static_cast<int>(echo.lengths.size());
  r.lengths = echo.lengths;
  r.error = echo.error;
  {
    std::lock_guard lock(results_mutex);
    results.push_back(r);
  }
  results_cv.notify_all();
  return 0;
}

void use_echo_responder() {
  {
    std::lock_guard lock(results_mutex);
    results.clear();
  }
  zvo::comms::set_responder_entry(echo_responder);
}

bool wait_responders(size_t n, std::vector<ResponderResult> *out) {
  std::unique_lock lock(results_mutex);
  // The list only grows during a test, so n is the total since use_echo_responder, not the number
  // still to come. The results so far are copied out even when the 60 seconds run out.
  const bool ok = results_cv.wait_for(lock, std::chrono::seconds(60), [n] { return results.size() >= n; });
  *out = results;
  return ok;
}

std::vector<unsigned char> segment(uint32_t length, unsigned char seed) {
  std::vector<unsigned char> s(length);
  // A repeating pattern modulo 256: with seed 100, byte 10 is 170 and byte 30 is 310 - 256 = 54.
  // The length must be at least 4, as the tag is then written over the start.
  for (uint32_t i = 0; i < length; ++i) s[i] = static_cast<unsigned char>(seed + i * 7);
  std::memcpy(s.data(), "TSH ", 4);
  if (length > 9) s[9] = 4;
  return s;
}

uint32_t Client::open(const std::string &connection_name, int tries) {
  rrxERROR e{};
  EXPECT_EQ(cccAllocWork(&e, &work), 0u);
  std::memcpy(error.EyeCatcher, rrxERROR_EYECATCHER, 4);
  parms = tcp_parms(connection_name);
  uint32_t rc = ccxNetworkInit(work, &parms, &conv, &error, 0);
  if (rc != 0) return rc;
  for (int i = 0; i < tries; ++i) {
    uint32_t retry = 0;
    std::memset(&error, 0, sizeof error);
    rc = ccxAllocConv(work, &parms, conv, &retry);
    // Only a refused connection is tried again, since the listener may not have bound its port
    // yet. Other failures are final and are returned at once.
    if (rc == 0 || error.rc1 != ECONNREFUSED) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return rc;
}

uint32_t Client::round_trip(uint32_t length, std::vector<unsigned char> *reply) {
  // The seed is the low byte of the length, so expect_echo can build the same bytes again: 100
  // gives 100, 4096 gives 0.
  auto seg = segment(length, static_cast<unsigned char>(length));
  uint32_t retry = 0;
  uint32_t rc = ccxSend(work, conv, length, seg.data(), &retry);
  if (rc != 0) return rc;
  uint32_t len = 0;
  void *buf = nullptr;
  rc = ccxReceive(work, conv, &len, &buf, &retry);
  if (rc != 0) return rc;
  const auto *p = static_cast<unsigned char *>(buf);
  reply->assign(p, p + len);
  // The buffer belongs to the transport and goes back to it once the reply has been copied.
  ccxFreeMem(work, conv, buf);
  return 0;
}

void Client::expect_echo(uint32_t length) {
  std::vector<unsigned char> reply;
  ASSERT_EQ(round_trip(length, &reply), 0u) << error.Comment3;
  const auto sent = segment(length, static_cast<unsigned char>(length));
  ASSERT_EQ(reply.size(), length);
  // segment leaves pattern bytes where the length belongs, so a right value here was put in on the
  // way. For the same reason the contents are compared from byte 8 on.
  EXPECT_EQ(zvo::load_be32(reply.data() + 4), length);
  EXPECT_TRUE(std::equal(reply.begin() + 8, reply.end(), sent.begin() + 8));
}

void Client::close() {
  if (conv != nullptr) {
    uint32_t retry = 0;
    ccxFreeConv(work, conv, &retry, ccxFREE_TRANSPORT_2 | ccxFREE_RELEASE);
    conv = nullptr;
  }
  if (work != nullptr) cccFreeWork(&work);
}

namespace {

// The listener's conversation: charged to its work, the newest handle on
// the work's chain (which does not change while the listener runs).
ccxCONV *listener_conversation(cccWORK *work) {
  const auto *own = reinterpret_cast<const char *>(work) - cccMEM_HEADER_SIZE;
  for (cccMEM_HEADER *h = work->pMemChain; h != nullptr; h = h->pNext) {
    auto *c = reinterpret_cast<ccxCONV *>(reinterpret_cast<char *>(h) + cccMEM_HEADER_SIZE);
    if (reinterpret_cast<const char *>(h) != own && std::memcmp(c->EyeCatcher, "CONV", 4) == 0) return c;
  }
  return nullptr;
}

}  // namespace

Listener::Listener(uint32_t port, uint32_t work_flags, uint32_t debug_options, uint32_t max_pending)
    : port_(port), max_pending_(max_pending) {
  // Numbers the queue managers QMLSN1, QMLSN2 and so on, so two listeners in one process do not
  // share one.
  static std::atomic<unsigned> made{0};
  const std::string qm = "QMLSN" + std::to_string(++made);
  std::string out;
  if (zvo::test::run_program("kvqm", {"create", qm}, &out) != 0 ||
      zvo::test::run_program("kvqm", {"start", qm}, &out) != 0) {
    ADD_FAILURE() << "no queue manager for the listener: " << out;
  } else {
    // Set only when both commands worked, so the destructor stops and deletes just what was really
    // started.
    own_qm_ = qm;
  }
  start(work_flags, debug_options, qm);
}

Listener::~Listener() {
  // The listener has to be off its queue manager before that is stopped and deleted.
  stop();
  if (!own_qm_.empty()) {
    std::string out;
    zvo::test::run_program("kvqm", {"stop", "-i", own_qm_}, &out);
    zvo::test::run_program("kvqm", {"delete", own_qm_}, &out);
  }
}

Listener::Listener(uint32_t port, const std::string &qm_name) : port_(port) { start(0, 1, qm_name); }

void Listener::start(uint32_t work_flags, uint32_t debug_options, const std::string &qm_name) {
  thread_ = std::thread([this, work_flags, debug_options, qm_name] {
    rrxERROR e{};
    cccWORK *work = nullptr;
    if (cccAllocWork(&e, &work) != 0) {
      ADD_FAILURE() << "no work structure";
      std::lock_guard lock(mutex_);
      returned_ = true;
      return;
    }
    // The name field is padded with blanks and has no terminator; a longer name is cut to its
    // size.
    std::memset(work->QMName, ' ', sizeof work->QMName);
    std::memcpy(work->QMName, qm_name.data(), std::min(qm_name.size(), sizeof work->QMName));
    work->WorkFlags |= work_flags;
    work->DebugOptions = debug_options;
    {
      std::lock_guard lock(mutex_);
      // Published before ccxStartListener, which does not return while the listener serves. stop
      // reaches the conversation through this pointer.
      work_ = work;
    }
    ccxTRANSPORT_PARMS parms = tcp_parms();
    parms.Tcp.Port = port_;
    parms.Tcp.ListenerMaxPending = max_pending_;
    const uint32_t rc = ccxStartListener(&parms, work);
    // Held until the work is freed and work_ is null, so stop cannot set its flag in a
    // conversation that is being released. The error and the connection handle are copied first,
    // as they live in the work.
    std::lock_guard lock(mutex_);
    error_ = work->ErrorBlock;
    hconn_ = work->hConn;
    if (ccxCONV *c = listener_conversation(work); c != nullptr) {
      uint32_t retry = 0;
      ccxFreeConv(work, c, &retry, ccxFREE_TRANSPORT_1 | ccxFREE_RELEASE);
    }
    cccFreeWork(&work);
    work_ = nullptr;
    returned_ = true;
    rc_ = rc;
  });
  // Wait until it listens, or gave up.
  for (int i = 0; i < 800; ++i) {
    {
      std::lock_guard lock(mutex_);
      if (returned_) return;
    }
    // With 800 rounds of 25 ms this waits at least 20 seconds. A port held by someone else also
    // counts as taken, so a return from here does not prove that this listener has it.
    if (port_taken(port_)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

uint32_t Listener::stop() {
  // Already joined, so a second call, such as the destructor's, just repeats the result.
  if (!thread_.joinable()) return rc_;
  {
    std::lock_guard lock(mutex_);
    if (!returned_ && work_ != nullptr) {
      // The flag is set atomically because the listener thread uses the same word while it runs.
      if (ccxCONV *c = listener_conversation(work_); c != nullptr)
        std::atomic_ref<uint32_t>(c->ConvOptions).fetch_or(ccxOPT_STOP);
    }
  }
  // Outside the lock: the listener thread needs mutex_ to finish, so joining while holding it
  // would deadlock. After the join rc_ can be read without the lock.
  thread_.join();
  return rc_;
}

bool Listener::returned() {
  std::lock_guard lock(mutex_);
  return returned_;
}

}  // namespace transporttest
