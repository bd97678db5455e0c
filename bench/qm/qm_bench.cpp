// qm_bench: throughput of the stand-in queue manager at the queue API, in
// a private data root, with the shapes a channel makes of it:
//   drain    a preloaded queue emptied in batches: gets under syncpoint until
//            the batch is full or the queue is empty, then prepare and commit
//            (what a sending channel does);
//   drain2   the same by two connections at once (a pipelining sender);
//   receive  batches of puts under syncpoint, then commit (a receiving
//            channel);
//   fast     batches of non-persistent puts outside syncpoint, then commit
//            (a receiving channel with fast non-persistent messages);
//   stream   one connection putting batches while another drains them, its
//            puts as a receiving channel makes them (context and ids given);
//   stream_app  the same with an application's puts (under syncpoint, their
//            context and ids made by the queue manager);
// each persistent and non-persistent, and the older figures: put+get pairs
// outside syncpoint and units of work of 50 committed; and, only when named,
//   restart  N persistent messages stored, the queue manager stopped and
//            started: its start time and memory, then the drain after it.
//
//   qm_bench [N [BATCH [SIZE]]]     defaults 20000 50 1024
// QM_BENCH_SHAPES names the shapes to run (all but restart by default),
// QM_BENCH_CACHE the queue manager's MessageCacheSize.
// One figure per line: "<shape> <persistence> batch=<B> msg/s <figure>"
// ("<figure> persistent n=<N> value <figure>" for restart).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/qm_fixture.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Options {
  int n = 20000;
  int batch = 50;
  size_t size = 1024;
};

std::string blank48(const char *s) {
  std::string r(48, ' ');
  std::memcpy(r.data(), s, std::strlen(s));
  return r;
}

// One connection with the bench queue open for input and output.
class Client {
 public:
  // A single drainer keeps the queue to itself, as a sending channel does
  // unless it pipelines.
  explicit Client(int32_t input = KVOO_INPUT_SHARED) {
    std::string qm = blank48("QMBENCH");
    zrtKVCONN(qm.c_str(), &h_, &cc_, &r_);
    if (cc_ == KVCC_FAILED) fail("connect");
    KVOD od = KVOD_DEFAULT;
    std::string q = blank48("BENCH.Q");
    std::memcpy(od.ObjectName, q.data(), 48);
    KVOPEN(h_, &od, input | KVOO_OUTPUT | KVOO_SET_ALL_CONTEXT | KVOO_FAIL_IF_QUIESCING, &o_, &cc_,
           &r_);
    if (cc_ != KVCC_OK) fail("open");
  }
  ~Client() { KVDISC(&h_, &cc_, &r_); }

  void put(const std::string &data, bool persistent, int32_t options) {
    KVMD md = KVMD_DEFAULT;
    md.Persistence = persistent ? KVPER_PERSISTENT : KVPER_NOT_PERSISTENT;
    if (options & KVPMO_SET_ALL_CONTEXT) {
      // As a receiving channel puts: the descriptor, its id included, as
      // the sending side had it.
      md.Priority = 0;
      std::snprintf(reinterpret_cast<char *>(md.MsgId), sizeof md.MsgId, "BENCH%018llu",
                    static_cast<unsigned long long>(++puts_));
    }
    KVPMO pmo = KVPMO_DEFAULT;
    pmo.Version = KVPMO_VERSION_2;
    pmo.Options = options;
    KVPUT(h_, o_, &md, &pmo, static_cast<int32_t>(data.size()), data.data(), &cc_, &r_);
    if (cc_ != KVCC_OK) fail("put");
  }
  // A get as a sending channel makes it; false when no message came.
  bool get(int32_t wait_ms, bool &empty) {
    KVMD md = KVMD_DEFAULT;
    md.Version = KVMD_VERSION_2;
    KVGMO gmo = KVGMO_DEFAULT;
    gmo.Version = KVGMO_VERSION_2;
    gmo.MatchOptions = KVMO_MATCH_MSG_ID | KVMO_MATCH_CORREL_ID;
    gmo.Options = KVGMO_SYNCPOINT | KVGMO_FAIL_IF_QUIESCING | (wait_ms > 0 ? KVGMO_WAIT : 0);
    gmo.WaitInterval = wait_ms;
    int32_t len = 0, qe = 0;
    buf_.resize(64 * 1024);
    lpiSPIGet(h_, o_, &md, &gmo, static_cast<int32_t>(buf_.size()), buf_.data(), &len, &qe, &cc_, &r_);
    if (cc_ == KVCC_FAILED && r_ == KVRC_NO_MSG_AVAILABLE) return false;
    if (cc_ != KVCC_OK) fail("get");
    empty = qe != 0;
    return true;
  }
  void get_plain() {
    KVMD md = KVMD_DEFAULT;
    KVGMO gmo = KVGMO_DEFAULT;
    gmo.Options = KVGMO_NO_SYNCPOINT;
    int32_t len;
    buf_.resize(64 * 1024);
    KVGET(h_, o_, &md, &gmo, static_cast<int32_t>(buf_.size()), buf_.data(), &len, &cc_, &r_);
    if (cc_ != KVCC_OK) fail("get");
  }
  void prepare() {
    lpiSPIPrepare(h_, &cc_, &r_);
    if (cc_ != KVCC_OK) fail("prepare");
  }
  void commit() {
    KVCMIT(h_, &cc_, &r_);
    if (cc_ != KVCC_OK) fail("commit");
  }
  // Batches of gets, each prepared and committed, until total messages
  // have been got (by all drainers together: taken counts them).
  void drain(int batch, int32_t wait_ms, std::atomic<int> &taken, int total) {
    while (taken.load() < total) {
      int got = 0;
      bool empty = false;
      while (got < batch && get(wait_ms, empty)) {
        ++got;
        if (empty) break;
      }
      if (got == 0) continue;
      prepare();
      commit();
      taken += got;
    }
  }

 private:
  [[noreturn]] void fail(const char *what) {
    std::fprintf(stderr, "%s failed: %d/%d\n", what, cc_, r_);
    std::exit(1);
  }
  KVHCONN h_ = KVHC_UNUSABLE_HCONN;
  KVHOBJ o_ = KVHO_UNUSABLE_HOBJ;
  int32_t cc_ = 0, r_ = 0;
  uint64_t puts_ = 0;
  std::vector<char> buf_;
};

void report(const char *shape, bool persistent, int batch, double rate) {
  std::printf("%-8s %-14s batch=%-5d msg/s %.0f\n", shape, persistent ? "persistent" : "non-persistent", batch,
              rate);
  std::fflush(stdout);
}

void preload(Client &c, const Options &o, const std::string &data, bool persistent) {
  for (int done = 0; done < o.n; done += o.batch) {
    for (int i = 0; i < o.batch; ++i) c.put(data, persistent, KVPMO_SYNCPOINT);
    c.commit();
  }
}

void drain(const Options &o, const std::string &data, bool persistent, int drainers) {
  {
    Client c;
    preload(c, o, data, persistent);
  }
  std::atomic<int> taken{0};
  int total = (o.n + o.batch - 1) / o.batch * o.batch;
  std::vector<std::thread> threads;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < drainers; ++i)
    threads.emplace_back([&] {
      Client c(drainers == 1 ? KVOO_INPUT_EXCLUSIVE : KVOO_INPUT_SHARED);
      c.drain(o.batch, 0, taken, total);
    });
  for (auto &t : threads) t.join();
  report(drainers == 1 ? "drain" : "drain2", persistent, o.batch, total / seconds_since(t0));
}

void receive(const Options &o, const std::string &data, bool persistent, int32_t syncpoint) {
  Client c;
  auto t0 = std::chrono::steady_clock::now();
  int total = 0;
  for (; total < o.n; total += o.batch) {
    for (int i = 0; i < o.batch; ++i) c.put(data, persistent, syncpoint | KVPMO_SET_ALL_CONTEXT);
    c.commit();
  }
  report(syncpoint == KVPMO_SYNCPOINT ? "receive" : "fast", persistent, o.batch, total / seconds_since(t0));
  // Emptied for the next shape, outside the figure.
  std::atomic<int> taken{0};
  c.drain(1000, 0, taken, total);
}

void stream(const Options &o, const std::string &data, bool persistent, int32_t put_options, const char *shape) {
  int total = (o.n + o.batch - 1) / o.batch * o.batch;
  std::atomic<int> taken{0};
  auto t0 = std::chrono::steady_clock::now();
  std::thread getter([&] {
    Client c(KVOO_INPUT_EXCLUSIVE);
    c.drain(o.batch, 1000, taken, total);
  });
  {
    Client c(0);
    for (int done = 0; done < total; done += o.batch) {
      for (int i = 0; i < o.batch; ++i) c.put(data, persistent, put_options);
      c.commit();
    }
  }
  getter.join();
  report(shape, persistent, o.batch, total / seconds_since(t0));
}

void pairs(const Options &o, const std::string &data) {
  Client c;
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < o.n; ++i) {
    c.put(data, false, KVPMO_NO_SYNCPOINT);
    c.get_plain();
  }
  report("pairs", false, 1, o.n / seconds_since(t0));
}

// A figure of the server's /proc status in KiB (VmRSS, VmHWM).
long status_kib(pid_t pid, const std::string &key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.compare(0, key.size() + 1, key + ":") == 0) return std::atol(line.c_str() + key.size() + 1);
  return -1;
}

void figure(const char *what, int n, double value) {
  std::printf("%-18s persistent n=%-7d value %.0f\n", what, n, value);
  std::fflush(stdout);
}

void restart(zvo::test::QueueManagerProcess &qm, const Options &o, const std::string &data) {
  {
    Client c;
    Options load = o;
    load.batch = std::max(o.batch, 1000);
    preload(c, load, data, true);
  }
  qm.stop(false);
  auto t0 = std::chrono::steady_clock::now();
  qm.start();
  figure("start_ms", o.n, seconds_since(t0) * 1000);
  const pid_t pid = qm.pid();
  figure("rss_after_start_kib", o.n, static_cast<double>(status_kib(pid, "VmRSS")));
  std::atomic<int> taken{0};
  int total = (o.n + std::max(o.batch, 1000) - 1) / std::max(o.batch, 1000) * std::max(o.batch, 1000);
  t0 = std::chrono::steady_clock::now();
  {
    Client c(KVOO_INPUT_EXCLUSIVE);
    c.drain(o.batch, 0, taken, total);
  }
  figure("drain_after_msg/s", o.n, total / seconds_since(t0));
  figure("peak_rss_kib", o.n, static_cast<double>(status_kib(pid, "VmHWM")));
}

}  // namespace

int main(int argc, char **argv) {
  Options o;
  if (argc > 1) o.n = std::atoi(argv[1]);
  if (argc > 2) o.batch = std::atoi(argv[2]);
  if (argc > 3) o.size = static_cast<size_t>(std::atoi(argv[3]));
  if (o.n <= 0 || o.batch <= 0 || o.size > 60000) {
    std::fprintf(stderr, "usage: qm_bench [N [BATCH [SIZE]]] (SIZE at most 60000)\n");
    return 2;
  }
  // Shapes are chosen by name in QM_BENCH_SHAPES (all by default).
  const char *only = std::getenv("QM_BENCH_SHAPES");
  const std::string list = only ? "," + std::string(only) + "," : std::string();
  auto wanted = [&](const char *shape) { return only == nullptr || list.find("," + std::string(shape) + ",") != std::string::npos; };
  // QM_BENCH_CACHE: the queue manager's MessageCacheSize (its default when unset).
  const char *cache = std::getenv("QM_BENCH_CACHE");
  zvo::test::QueueManagerProcess qm("QMBENCH", cache == nullptr);
  if (cache != nullptr) {
    std::ofstream(qm.root() + "/qmgrs/QMBENCH/qm.ini") << "Store:\n   Synchronous=FULL\n   MessageCacheSize=" << cache
                                                        << "\n";
    qm.start();
  }
  std::string out;
  if (qm.kvqm({"define", "QMBENCH", "qlocal", "BENCH.Q", "MAXDEPTH(999999999)"}, &out) != 0 ||
      qm.kvqm({"alter", "QMBENCH", "QMGR", "MAXUMSGS(100000)"}, &out) != 0) {
    std::fprintf(stderr, "%s", out.c_str());
    return 1;
  }
  std::string data(o.size, 'x');
  for (bool persistent : {true, false}) {
    if (wanted("drain")) drain(o, data, persistent, 1);
    if (wanted("drain2")) drain(o, data, persistent, 2);
    if (wanted("receive")) receive(o, data, persistent, KVPMO_SYNCPOINT);
    // Persistent messages outside syncpoint each wait for their store.
    if (wanted("fast") && !persistent) receive(o, data, persistent, KVPMO_NO_SYNCPOINT);
    if (wanted("stream")) stream(o, data, persistent, KVPMO_SYNCPOINT | KVPMO_SET_ALL_CONTEXT, "stream");
    if (wanted("stream_app")) stream(o, data, persistent, KVPMO_SYNCPOINT, "stream_app");
  }
  if (wanted("pairs")) pairs(o, data);
  if (only != nullptr && wanted("restart")) restart(qm, o, data);
  return 0;
}
