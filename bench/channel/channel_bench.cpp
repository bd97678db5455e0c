// channel_bench: messages per second through a sender channel QMA.TO.QMB
// to its receiver on loopback, each run in a fresh private data root with
// the stage's own kvqm, kvqmd, runkvsc, runkvlsr and runkvchl:
//   drain   N messages preloaded on QMA's transmission queue, then the
//           channel started; timed from the first message seen on QMB's
//           TARGET until it holds N (as the peer comparison times it);
//   stream  the channel running; a putter puts N messages on QMA while a
//           getter takes them off QMB; timed from the first put to the
//           last get. Both work in units of work of U messages, persistent
//           or not (the peer's publisher confirms and its consumer acks
//           in groups too), and the getter has TARGET to itself (the
//           peer's consumer has messages sent ahead of its acks). Every
//           message is checked to arrive exactly once.
// For scale, the same run prints the raw figures of this machine: a 1 KiB
// TCP round trip on loopback, a 4 KiB write + fdatasync in the data root,
// and one queue-manager round trip (an inquire).
//
// channel_bench [--stage DIR] [--shape drain|stream|all] [--persistence p|n|both]
//               [-n N] [--size BYTES] [--batch BATCHSZ] [--batchint MS] [--pipeline LEN]
//               [--uow U]
//               [--reps R] [--raw-only] [--no-raw]
// Never run by the tests.
#include <arpa/inet.h>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "zvo/kv.h"

// Measures one sender-to-receiver channel by building a whole setup for each figure and tearing it
// down again. main parses the options, restarts itself if its library path is not the stage's,
// prints the raw figures and then builds one Setup per shape, persistence and repetition. A Setup
// owns the data root, the child processes and the queue definitions; its drain or stream drives
// messages through Queue connections and gives back a rate. Children are started by spawn, and run
// is spawn plus a wait for success. A failure goes to die, which ends the program with code 2.
extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

struct Options {
  std::string stage = ZVO_STAGE_DIR;
  std::string shape = "all";
  std::string persistence = "both";
  int n = 50000;
  int size = 1024;
  int batch = 50;
  int batchint = 0;
  int pipeline = 1;
  int uow = 50;
  int reps = 1;
  bool raw = true;
  bool runs = true;
};

[[noreturn]] void die(const std::string &why) {
  std::fprintf(stderr, "channel_bench: %s\n", why.c_str());
  std::exit(2);
}

// Takes a copy so that sorting leaves the caller's samples in order. An even count averages the
// two middle values: 3, 1, 2, 10 sorts to 1, 2, 3, 10 and gives 2.5. No samples give 0.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// --- the raw figures ---------------------------------------------------

double loopback_round_trip_us(int size) {
  // The port stays 0 in the bind, so the kernel picks one, and getsockname writes it back into a
  // for the connect below. Listening before the echo thread starts lets the connect succeed even
  // if accept has not been reached yet, since the backlog holds the connection.
  const int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 1) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    die("loopback socket");
  const int iterations = 3000;
  // TCP may hand over a message in pieces, so this loops until exactly n bytes have moved. An
  // error or a closed peer gives false, which ends the echo thread's loop but is fatal in the
  // timing loop.
  auto exact = [](int fd, char *b, int n, bool write) {
    for (int done = 0; done < n;) {
      const ssize_t r = write ? send(fd, b + done, n - done, MSG_NOSIGNAL) : recv(fd, b + done, n - done, 0);
      if (r <= 0) return false;
      done += static_cast<int>(r);
    }
    return true;
  };
  std::thread echo([&] {
    const int fd = accept(lfd, nullptr, nullptr);
    const int one = 1;
    // Without TCP_NODELAY a small segment can be held back until earlier data is acknowledged, and
    // the figure would show that delay instead of the round trip. Both ends set it.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::vector<char> b(size);
    while (exact(fd, b.data(), size, false) && exact(fd, b.data(), size, true)) {
    }
    close(fd);
  });
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) die("loopback connect");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::vector<char> b(size, 'x');
  std::vector<double> us;
  for (int i = 0; i < iterations; ++i) {
    const auto t = Clock::now();
    if (!exact(fd, b.data(), size, true) || !exact(fd, b.data(), size, false)) die("loopback round trip");
    us.push_back(since(t) * 1e6);
  }
  // Must come before the join: the echo thread sits in recv and leaves its loop only when this end
  // closes.
  close(fd);
  echo.join();
  close(lfd);
  return median(us);
}

// Times 200 synced writes, each to a new 4 KiB block, so the file grows to 819200 bytes. As every
// write extends the file, fdatasync has to store the new size along with the data, as for a
// growing log. dir must be on the file system to be measured.
double fsync_us(const std::string &dir) {
  const std::string path = dir + "/fsync.probe";
  const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) die("cannot create " + path);
  std::vector<char> page(4096, 'f');
  std::vector<double> us;
  for (int i = 0; i < 200; ++i) {
    const auto t = Clock::now();
    if (pwrite(fd, page.data(), page.size(), static_cast<off_t>(i) * 4096) != 4096 || fdatasync(fd) != 0)
      die("write or fdatasync of " + path);
    us.push_back(since(t) * 1e6);
  }
  close(fd);
  unlink(path.c_str());
  return median(us);
}

// --- programs of the stage ---------------------------------------------

struct Env {
  std::string root, stage;
};

// Runs bin/<program> of the stage with args, its input from a file (or
// /dev/null) and its output to a file; waits and returns the exit code.
pid_t spawn(const Env &e, const std::string &program, const std::vector<std::string> &args, const std::string &in,
            const std::string &out) {
  // The child is only started here: its pid is returned at once, and wait_for collects the exit
  // code. That is what lets the listener and the channel run on while the bench works.
  std::string path = e.stage + "/bin/" + program;
  std::vector<std::string> all = args;
  // CHANNEL_BENCH_WRAP="perf record -g -o /tmp/%p.data --" runs the channel
  // and the listener under a profiler (%p becomes the program's name).
  if (const char *wrap = std::getenv("CHANNEL_BENCH_WRAP"); wrap != nullptr && (program == "runkvchl" || program == "runkvlsr")) {
    std::vector<std::string> words;
    std::string w, text = wrap;
    // Ends because the program names put in contain no %p themselves. The blank added to the text
    // in the next loop flushes the last word.
    for (size_t at; (at = text.find("%p")) != std::string::npos;) text.replace(at, 2, program);
    for (char c : text + " ") {
      if (c != ' ') w += c;
      else if (!w.empty()) words.push_back(std::exchange(w, ""));
    }
    // The program's path goes in front of its arguments and then the wrapper's words go in front
    // of that. With the example above, path becomes /usr/bin/perf and the arguments run record,
    // -g, -o, /tmp/runkvchl.data, --, the program, its own arguments.
    all.insert(all.begin(), path);
    all.insert(all.begin(), words.begin() + 1, words.end());
    path = words.front();
    // posix_spawn does not search PATH, so a bare wrapper name needs a directory.
    if (path.find('/') == std::string::npos) path = "/usr/bin/" + path;
  }
  std::vector<std::string> envs = {"KVZ_ROOT=" + e.root, "KVZ_INSTALL=" + e.stage, "LD_LIBRARY_PATH=" + e.stage + "/lib"};
  // The rest of the environment is passed on, but the three variables set above are left out, so
  // that the child does not see two values for one name.
  for (char **p = environ; *p != nullptr; ++p) {
    const std::string v = *p;
    if (v.rfind("KVZ_ROOT=", 0) != 0 && v.rfind("KVZ_INSTALL=", 0) != 0 && v.rfind("LD_LIBRARY_PATH=", 0) != 0)
      envs.push_back(v);
  }
  std::vector<char *> argv{const_cast<char *>(path.c_str())}, envp;
  for (const auto &a : all) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  // The pointers are taken only now that envs is complete: a push_back could move the strings and
  // leave earlier pointers dangling. The same goes for path, which the wrapper may have changed
  // before argv is built.
  for (auto &v : envs) envp.push_back(v.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in.empty() ? "/dev/null" : in.c_str(), O_RDONLY, 0);
  // Appending keeps the output of earlier runs of the same program in this root. The file actions
  // run in order, so descriptor 1 is already the file when the next one copies it to 2, and errors
  // land there too.
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  posix_spawnattr_t at;
  posix_spawnattr_init(&at);
  // Its own process group: a listener's responders go with it.
  posix_spawnattr_setflags(&at, POSIX_SPAWN_SETPGROUP);
  // Group 0 means a new group whose id is the child's own pid, which is why ~Setup can signal the
  // negative pid.
  posix_spawnattr_setpgroup(&at, 0);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, path.c_str(), &fa, &at, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&at);
  if (rc != 0) die("cannot run " + path + ": " + std::strerror(rc));
  return pid;
}

// Retries when a signal interrupts the wait. A child killed by a signal has no exit code and gives
// -1, which run treats as a failure like any other nonzero value.
int wait_for(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string read_file(const std::string &path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

// For programs that finish by themselves. The output file is named after the program, so a failure
// message shows what earlier runs of it in this root printed as well.
void run(const Env &e, const std::string &program, const std::vector<std::string> &args, const std::string &in = "") {
  const std::string out = e.root + "/" + program + ".out";
  if (wait_for(spawn(e, program, args, in, out)) != 0) die(program + " failed:\n" + read_file(out));
}

// Binds to port 0, reads back the port the kernel chose and closes the socket so that the listener
// can bind it. The port comes in network byte order, hence ntohs.
int free_port() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    die("no free port");
  close(fd);
  return ntohs(a.sin_port);
}

// Probes by really connecting and closing at once, so the listener sees a short connection that
// carries no data.
bool accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// --- the queue API ------------------------------------------------------

void padded(char *field, const std::string &s) {
  std::memset(field, ' ', 48);
  std::memcpy(field, s.data(), std::min<size_t>(s.size(), 48));
}

// One connection with one open object, both released when it goes out of scope. It can't be
// copied, since two owners would close the same handles twice. What it may do depends on the open
// options given: depth is used on queues opened for inquiry, put on ones opened for output, get on
// ones opened for input.
struct Queue {
  KVHCONN hconn = KVHC_UNUSABLE_HCONN;
  KVHOBJ hobj = KVHO_UNUSABLE_HOBJ;
  Queue(const std::string &qm, const std::string &q, int32_t options) {
    char name[48];
    padded(name, qm);
    int32_t cc = 0, reason = 0;
    zrtKVCONN(name, &hconn, &cc, &reason);
    if (cc == KVCC_FAILED) die("connect to " + qm + " failed: " + std::to_string(reason));
    KVOD od = KVOD_DEFAULT;
    padded(od.ObjectName, q);
    KVOPEN(hconn, &od, options, &hobj, &cc, &reason);
    if (cc == KVCC_FAILED) die("open of " + q + " failed: " + std::to_string(reason));
  }
  ~Queue() {
    int32_t cc = 0, reason = 0;
    // The object is closed while its connection still exists. Completion codes are ignored, as
    // nothing is left to do about them here.
    KVCLOSE(hconn, &hobj, KVCO_NONE, &cc, &reason);
    KVDISC(&hconn, &cc, &reason);
  }
  Queue(const Queue &) = delete;
  Queue &operator=(const Queue &) = delete;
  int depth() {
    int32_t sel = KVIA_CURRENT_Q_DEPTH, d = 0, cc = 0, reason = 0;
    KVINQ(hconn, hobj, 1, &sel, 1, &d, 0, nullptr, &cc, &reason);
    if (cc == KVCC_FAILED) die("inquire failed: " + std::to_string(reason));
    return d;
  }
  // With syncpoint the message becomes part of the connection's unit of work and needs a later
  // commit; without it the put stands alone. Unlike the connect and the open, a warning is fatal
  // here too.
  void put(const std::string &body, bool persistent, bool syncpoint) {
    KVMD md = KVMD_DEFAULT;
    md.Persistence = persistent ? KVPER_PERSISTENT : KVPER_NOT_PERSISTENT;
    KVPMO pmo = KVPMO_DEFAULT;
    pmo.Options = syncpoint ? KVPMO_SYNCPOINT : KVPMO_NO_SYNCPOINT;
    int32_t cc = 0, reason = 0;
    KVPUT(hconn, hobj, &md, &pmo, static_cast<int32_t>(body.size()), body.data(), &cc, &reason);
    if (cc != KVCC_OK) die("put failed: " + std::to_string(reason));
  }
  // The message's sequence number, or -1 when none came in the wait.
  long get(std::vector<char> &buf, bool syncpoint, int wait_ms) {
    KVMD md = KVMD_DEFAULT;
    KVGMO gmo = KVGMO_DEFAULT;
    gmo.Options = KVGMO_WAIT | (syncpoint ? KVGMO_SYNCPOINT : KVGMO_NO_SYNCPOINT);
    gmo.WaitInterval = wait_ms;
    int32_t len = 0, cc = 0, reason = 0;
    KVGET(hconn, hobj, &md, &gmo, static_cast<int32_t>(buf.size()), buf.data(), &len, &cc, &reason);
    // An empty queue at the end of the wait is the one failure the callers handle; others end the
    // run.
    if (cc == KVCC_FAILED && reason == KVRC_NO_MSG_AVAILABLE) return -1;
    if (cc != KVCC_OK) die("get failed: " + std::to_string(reason));
    // Reads back the eight digits that body wrote: 00000042 gives 42. They are copied to a string
    // first because strtol needs a terminator and the message has padding right after the digits.
    // buf must hold at least 8 bytes.
    return std::strtol(std::string(buf.data(), 8).c_str(), nullptr, 10);
  }
  void commit() {
    int32_t cc = 0, reason = 0;
    KVCMIT(hconn, &cc, &reason);
    if (cc != KVCC_OK) die("commit failed: " + std::to_string(reason));
  }
};

double kv_round_trip_us(const std::string &qm) {
  Queue q(qm, "TARGET", KVOO_INQUIRE);
  std::vector<double> us;
  for (int i = 0; i < 2000; ++i) {
    const auto t = Clock::now();
    q.depth();
    us.push_back(since(t) * 1e6);
  }
  return median(us);
}

// Sequence 42 gives 00000042 followed by x up to size. Messages are at least 8 bytes, so a size of
// 3 still makes 8. The copy of 8 leaves out the terminator from snprintf. Since number caps N at
// 100000000, the highest sequence is 99999999, which just fits.
std::string body(int seq, int size) {
  char head[16];
  std::snprintf(head, sizeof head, "%08d", seq);
  std::string b(static_cast<size_t>(std::max(size, 8)), 'x');
  std::memcpy(b.data(), head, 8);
  return b;
}

// --- one run: two queue managers, a listener and a channel --------------

class Setup {
 public:
  // Order matters: each queue manager is created, configured and started, then the queues and
  // channel ends are defined, and the listener comes last. On return the listener accepts
  // connections but the channel is not started, which is what preload relies on.
  Setup(const Options &o, bool persistent) : o_(o), persistent_(persistent) {
    char tmpl[] = "/tmp/channel-bench-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp");
    e_.root = tmpl;
    e_.stage = o.stage;
    // spawn gives children these two by itself; here they are set for this process, which calls
    // the queue API through Queue. Each Setup overwrites the values of the one before.
    setenv("KVZ_ROOT", e_.root.c_str(), 1);
    setenv("KVZ_INSTALL", e_.stage.c_str(), 1);
    port_ = free_port();
    for (const char *qm : {"QMA", "QMB"}) {
      run(e_, "kvqm", {"create", qm});
      // Written after create has made the directory and before start, so that the queue manager
      // starts with it. A length of 0 or 1 leaves qm.ini as create made it.
      if (o.pipeline > 1) {
        std::ofstream(e_.root + "/qmgrs/" + qm + "/qm.ini", std::ios::app)
            << "CHANNELS:\n   PipeLineLength=" << o.pipeline << "\n";
      }
      run(e_, "kvqm", {"start", qm});
      started_.push_back(qm);
    }
    // Either queue must be able to hold all N messages: the transmission queue after preload,
    // TARGET at the end of a drain. N=50000 gives 640000 and N=1000000 gives 1001000.
    const std::string depth = std::to_string(std::max(640000, o.n + 1000));
    const std::string b = std::to_string(o.batch);
    // The temporary stream is closed at the end of the statement, so the commands are fully on
    // disk before runkvsc reads them. The port picked above goes into CONNAME and must be the one
    // the listener is given.
    std::ofstream(e_.root + "/qma.in")
        << "DEFINE QLOCAL(QMB.XMIT) USAGE(XMITQ) MAXDEPTH(" << depth << ")\n"
        << "DEFINE QREMOTE(TO.TARGET) RNAME(TARGET) RQMNAME(QMB) XMITQ(QMB.XMIT)\n"
        << "DEFINE CHANNEL(QMA.TO.QMB) CHLTYPE(SDR) TRPTYPE(TCP) CONNAME('127.0.0.1(" << port_
        << ")') XMITQ(QMB.XMIT) BATCHSZ(" << b << ") BATCHINT(" << o.batchint << ") DISCINT(0)\n";
    std::ofstream(e_.root + "/qmb.in") << "DEFINE QLOCAL(TARGET) MAXDEPTH(" << depth << ")\n"
                                       << "DEFINE CHANNEL(QMA.TO.QMB) CHLTYPE(RCVR) TRPTYPE(TCP) BATCHSZ(" << b
                                       << ")\n";
    run(e_, "runkvsc", {"QMA"}, e_.root + "/qma.in");
    run(e_, "runkvsc", {"QMB"}, e_.root + "/qmb.in");
    listener_ = spawn(e_, "runkvlsr", {"-t", "TCP", "-p", std::to_string(port_), "-m", "QMB"}, "",
                      e_.root + "/listener.out");
    // Polls every 10 ms for about ten seconds. A nonzero waitpid means that the listener has
    // already exited, so waiting longer is pointless.
    for (int i = 0; !accepts(port_); ++i) {
      if (i > 1000 || waitpid(listener_, nullptr, WNOHANG) != 0) die("the listener did not listen");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Processes go before the data they use: channel, listener, queue managers, then the directory
  // tree. A pid of -1 means not started or already collected.
  ~Setup() {
    if (channel_ > 0) {
      kill(channel_, SIGKILL);
      wait_for(channel_);
    }
    if (listener_ > 0) {
      // The negative pid signals the whole process group, which takes the listener's responders
      // along.
      kill(-listener_, SIGKILL);
      wait_for(listener_);
    }
    for (const auto &qm : started_) wait_for(spawn(e_, "kvqm", {"stop", "-i", qm}, "", e_.root + "/stop.out"));
    // FTW_DEPTH visits a directory after its contents, so remove finds it empty. FTW_PHYS keeps
    // the walk from following symbolic links out of the root.
    nftw(
        e_.root.c_str(), [](const char *p, const struct stat *, int, struct FTW *) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
  }
  Setup(const Setup &) = delete;
  Setup &operator=(const Setup &) = delete;

  void start_channel() {
    channel_ = spawn(e_, "runkvchl", {"-c", "QMA.TO.QMB", "-m", "QMA"}, "", e_.root + "/channel.out");
  }
  // The channel ended by command, as a user ends it.
  void stop_channel() {
    // The command only asks for the stop; the wait that follows sees runkvchl really end. channel_
    // is then cleared so that the destructor does not signal a pid already collected.
    std::ofstream(e_.root + "/stop.in") << "STOP CHANNEL(QMA.TO.QMB)\n";
    run(e_, "runkvsc", {"QMA"}, e_.root + "/stop.in");
    wait_for(channel_);
    channel_ = -1;
  }
  // Looks without blocking. A true answer also collects the child, so it comes only once per
  // channel, and the caller must not wait for that pid again. The test for a positive pid matters
  // because waitpid with -1 would take any child, the listener included.
  bool channel_ended() { return channel_ > 0 && waitpid(channel_, nullptr, WNOHANG) == channel_; }
  std::string channel_output() { return read_file(e_.root + "/channel.out"); }
  const Env &env() const { return e_; }

  // In units of work of 1000 when persistent, as a loader would.
  void preload() {
    // Puts go to the remote queue definition and so land on QMB.XMIT, where they stay as no
    // channel runs yet. The connection is closed on return, which leaves drain's thread free to
    // connect to QMB.
    Queue q("QMA", "TO.TARGET", KVOO_OUTPUT);
    for (int i = 0; i < o_.n; ++i) {
      q.put(body(i, o_.size), persistent_, persistent_);
      // The second test commits the last, partial unit: 2500 messages are committed after 1000,
      // 2000 and 2500. Nonpersistent messages are put outside syncpoint and need no commit.
      if (persistent_ && (i % 1000 == 999 || i + 1 == o_.n)) q.commit();
    }
  }

  double drain() {
    preload();
    // Opened for inquiry only: nothing takes messages off TARGET, so its depth is the number that
    // has arrived.
    Queue target("QMB", "TARGET", KVOO_INQUIRE);
    start_channel();
    Clock::time_point first{};
    bool seen = false;
    for (;;) {
      // The depth is sampled about every 2 ms, so the clock starts at the first sample above zero,
      // not at the exact arrival. The rate still counts all N messages: 50000 in 2 s gives 25000.
      const int d = target.depth();
      if (d > 0 && !seen) {
        first = Clock::now();
        seen = true;
      }
      if (d >= o_.n) break;
      if (channel_ended()) {
        channel_ = -1;
        die("the channel ended with " + std::to_string(d) + " of " + std::to_string(o_.n) + " across:\n" +
            channel_output());
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // Taken before the channel is stopped, so the time of the stop command stays out of the
    // figure.
    const double t = since(first);
    stop_channel();
    return o_.n / t;
  }

  double stream() {
    start_channel();
    std::vector<char> buf(static_cast<size_t>(o_.size) + 64);
    Queue target("QMB", "TARGET", KVOO_INPUT_EXCLUSIVE);
    // A first message shows the channel running. A thread has one
    // connection, so QMA is reached from threads of its own.
    std::thread([&] { Queue("QMA", "TO.TARGET", KVOO_OUTPUT).put(body(99999999, o_.size), false, false); }).join();
    // Allows about two minutes of one-second waits, giving up sooner if the channel has ended.
    // Taking the probe message off also leaves TARGET empty for the timed part.
    for (int i = 0; target.get(buf, false, 1000) < 0; ++i)
      if (i > 120 || channel_ended()) die("the channel did not start:\n" + channel_output());
    std::atomic<bool> failed{false};
    Clock::time_point t0 = Clock::now();
    std::thread putter([&] {
      Queue q("QMA", "TO.TARGET", KVOO_OUTPUT);
      // Set again once the putter has connected and opened its queue, so that this setup is not
      // counted.
      t0 = Clock::now();
      for (int i = 0; i < o_.n; ++i) {
        // Unlike preload, both kinds are put under syncpoint, so nonpersistent messages travel in
        // units of work as well. With U=50 the commits follow messages 49, 99 and so on, and the
        // last message commits what remains.
        q.put(body(i, o_.size), persistent_, true);
        if ((i + 1) % o_.uow == 0 || i + 1 == o_.n) q.commit();
      }
    });
    std::vector<char> seen(static_cast<size_t>(o_.n), 0);
    int got = 0, dups = 0, idle = 0;
    while (got < o_.n) {
      const long seq = target.get(buf, true, 1000);
      if (seq < 0) {
        // Gives up after 61 empty one-second waits in a row; any message sets the count back to
        // zero.
        if (++idle > 60 || channel_ended()) {
          failed = true;
          break;
        }
        continue;
      }
      idle = 0;
      // The range is tested before the index is used. Since got counts every message, a duplicate
      // takes the place of a missing one: with N=3, arrivals 0, 1, 1 end the loop with dups at 1.
      // N messages with dups at 0 therefore mean that each sequence came exactly once.
      if (seq < 0 || seq >= o_.n || seen[static_cast<size_t>(seq)]++ != 0) ++dups;
      ++got;
      if (got % o_.uow == 0 || got == o_.n) target.commit();
    }
    const double t = since(t0);
    // The putter is joined before the failure is reported, so no thread is still using the queue
    // API when die exits.
    putter.join();
    if (failed) die("streaming stopped after " + std::to_string(got) + " messages:\n" + channel_output());
    if (dups != 0) die(std::to_string(dups) + " messages arrived twice or unknown");
    stop_channel();
    return o_.n / t;
  }

 private:
  // A reference, so the Options passed in must outlive the Setup.
  const Options &o_;
  bool persistent_;
  Env e_;
  int port_ = 0;
  pid_t listener_ = -1, channel_ = -1;
  std::vector<std::string> started_;
};

// Accepts only a whole decimal number from 0 to 100000000. For 50k the conversion stops at the k
// and the value is refused; an empty string is refused as well.
int number(const char *v, const char *what) {
  char *end = nullptr;
  const long n = std::strtol(v, &end, 10);
  if (end == v || *end != '\0' || n < 0 || n > 100000000) die(std::string("bad ") + what + ": " + v);
  return static_cast<int>(n);
}

Options parse(int argc, char **argv) {
  Options o;
  // STAGE replaces the built-in stage directory, and --stage, read afterwards, replaces both.
  if (const char *s = std::getenv("STAGE")) o.stage = s;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Moves the loop's own index on, so the value is not read as an option next: for -n 1000 at
    // index 1 it returns argument 2 and the loop goes on at 3.
    auto value = [&]() -> const char * {
      if (i + 1 >= argc) die("no value after " + a);
      return argv[++i];
    };
    if (a == "--stage") o.stage = value();
    else if (a == "--shape") o.shape = value();
    else if (a == "--persistence") o.persistence = value();
    else if (a == "-n") o.n = number(value(), "-n");
    else if (a == "--size") o.size = number(value(), "--size");
    else if (a == "--batch") o.batch = number(value(), "--batch");
    else if (a == "--batchint") o.batchint = number(value(), "--batchint");
    else if (a == "--pipeline") o.pipeline = number(value(), "--pipeline");
    else if (a == "--uow") o.uow = number(value(), "--uow");
    else if (a == "--reps") o.reps = number(value(), "--reps");
    else if (a == "--raw-only") o.runs = false;
    else if (a == "--no-raw") o.raw = false;
    else die("unknown argument " + a + " (see the head of bench/channel/channel_bench.cpp)");
  }
  if (o.shape != "drain" && o.shape != "stream" && o.shape != "all") die("--shape is drain, stream or all");
  if (o.persistence != "p" && o.persistence != "n" && o.persistence != "both") die("--persistence is p, n or both");
  return o;
}

}  // namespace

int main(int argc, char **argv) {
  Options o = parse(argc, argv);
  char real[PATH_MAX];
  // An absolute path, so that it equals the one in LD_LIBRARY_PATH after the restart below, even
  // when --stage was given as a relative path.
  if (realpath(o.stage.c_str(), real) == nullptr) die("no stage " + o.stage);
  o.stage = real;
  // The queue library of the stage measured, not the one this was built with.
  const std::string libs = o.stage + "/lib";
  const char *ld = std::getenv("LD_LIBRARY_PATH");
  // The dynamic loader reads LD_LIBRARY_PATH when a process starts, so setting it now would not
  // change the library already loaded. The program runs itself again with the same arguments; the
  // second time the paths are equal and it goes on, which prevents a loop.
  if (ld == nullptr || libs != ld) {
    setenv("LD_LIBRARY_PATH", libs.c_str(), 1);
    setenv("STAGE", o.stage.c_str(), 1);
    execv("/proc/self/exe", argv);
    die("cannot run itself again");
  }
  // An ignored signal stays ignored across exec, so the spawned programs inherit this too.
  signal(SIGPIPE, SIG_IGN);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("stage %s, N=%d, %d-byte messages, BATCHSZ=%d, BATCHINT=%d, PIPELINE=%d, unit of work %d\n",
              o.stage.c_str(), o.n, o.size, o.batch, o.batchint, o.pipeline, o.uow);
  if (o.raw) {
    std::printf("loopback TCP round trip, %d bytes: %.1f us\n", o.size, loopback_round_trip_us(o.size));
    // The fsync and inquire figures need a data root and a running queue manager, so a Setup is
    // built without starting its channel. one is declared first because the Setup refers to it,
    // and both are gone before the timed runs start.
    Options one = o;
    one.n = 1;
    Setup s(one, true);
    std::printf("4 KiB write + fdatasync in the data root: %.0f us\n", fsync_us(s.env().root));
    std::printf("queue-manager round trip (inquire): %.1f us\n", kv_round_trip_us("QMB"));
  }
  if (!o.runs) return 0;
  std::vector<std::string> shapes = o.shape == "all" ? std::vector<std::string>{"drain", "stream"}
                                                     : std::vector<std::string>{o.shape};
  std::vector<bool> kinds = o.persistence == "both" ? std::vector<bool>{true, false}
                                                    : std::vector<bool>{o.persistence == "p"};
  for (const auto &shape : shapes)
    for (bool persistent : kinds)
      for (int r = 0; r < o.reps; ++r) {
        // Built anew for each repetition, so no run inherits queue contents, logs or a warm
        // channel from another. It is torn down at the end of the loop body, after the rate is
        // printed.
        Setup s(o, persistent);
        const double rate = shape == "drain" ? s.drain() : s.stream();
        std::printf("%s %s: %.0f msg/s\n", shape.c_str(), persistent ? "persistent" : "nonpersistent", rate);
      }
  return 0;
}
