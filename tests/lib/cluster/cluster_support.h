// Fixtures of the cluster-cache tests: a private data root with a cache
// set made the way the queue manager's set-up makes it, a work structure,
// object builders, and child processes started afresh from this binary so
// that they map the set at their own addresses.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "lib/cluster/cluster_internal.h"
#include "tests/support/qm_fixture.h"
#include "zvo/cluster.h"
#include "zvo/comms.h"

namespace clutest {

inline std::string pad(const std::string &s, size_t n) {
  std::string r = s.substr(0, n);
  r.resize(n, ' ');
  return r;
}

inline void put(char *field, const std::string &s, size_t n) { std::memcpy(field, pad(s, n).data(), n); }

// A work structure for one test thread, with the queue manager's subpool.
struct Work {
  cccWORK *w = nullptr;
  explicit Work(const std::string &qm) {
    rrxERROR err{};
    if (cccAllocWork(&err, &w) != 0) std::abort();
    put(w->QMName, qm, 48);
    if (kvzSubpoolForQM(qm.c_str(), &w->Subpool) != 0) std::abort();
  }
  ~Work() { cccFreeWork(&w); }
  Work(const Work &) = delete;
  Work &operator=(const Work &) = delete;
  cccWORK *operator->() const { return w; }
  operator cccWORK *() const { return w; }
};

inline rfxCLUSTER_Q make_clq(const std::string &name, const std::string &uuid, uint32_t flags = 0) {
  rfxCLUSTER_Q q{};
  std::memcpy(q.EyeCatcher, rfxCLUSTER_Q_EYECATCHER, 4);
  q.Length = rfxCLUSTER_Q_PUBLIC;
  q.QueueFlags = flags;
  put(q.QueueName, name, 48);
  put(q.UUID, uuid, 48);
  q.QueueType = rfxQT_LOCAL;
  put(q.QDesc, "queue " + name, 64);
  put(q.QMName, "QM_" + uuid, 48);
  return q;
}

// A queue-manager object; exits bytes of exit lists follow it in storage.
struct ClqMgr {
  std::vector<uint32_t> words;
  rfxCLUSTER_Q_MGR *get() { return reinterpret_cast<rfxCLUSTER_Q_MGR *>(words.data()); }
};

inline ClqMgr make_clqmgr(const std::string &qm, const std::string &uuid, const std::string &channel,
                          uint32_t flags = rfxQMF_IN_USE, uint32_t exits = 0) {
  ClqMgr m;
  m.words.assign((1944 + exits + 3) / 4, 0);
  rfxCLUSTER_Q_MGR *o = m.get();
  std::memcpy(o->EyeCatcher, rfxCLUSTER_Q_MGR_EYECATCHER, 4);
  o->Length = rfxCLUSTER_Q_MGR_PUBLIC;
  o->QMFlags = flags;
  put(o->UUID, uuid, 48);
  put(o->QMName, qm, 48);
  put(o->ChannelDef.ChannelName, channel, 20);
  put(o->ChannelDef.ConName, "127.0.0.1(1414)", 264);
  put(o->ChannelDef.Desc, "to " + qm, 64);
  o->ChannelDef.ExitListsLen = exits;
  if (exits) std::memset(reinterpret_cast<unsigned char *>(o) + 1944, 0x01, exits);
  return m;
}

inline rfxCLUSTER make_entry(const std::string &cluster, int32_t seq = 1, uint32_t flags = 0) {
  rfxCLUSTER e{};
  put(e.Cluster, cluster, 48);
  e.ClusFlags = flags;
  e.Seq = seq;
  return e;
}

// A subscription; extra bytes carried unchanged follow it in storage.
struct ClSub {
  std::vector<uint32_t> words;
  rfxCLUSTER_SUB *get() { return reinterpret_cast<rfxCLUSTER_SUB *>(words.data()); }
  rfxCLUSTER_SUB *operator->() { return get(); }
};

inline ClSub make_clsub(const std::string &name, const std::string &uuid, uint32_t flags = 0x4, uint32_t extra = 0) {
  ClSub c;
  c.words.assign((sizeof(rfxCLUSTER_SUB) + extra + 3) / 4, 0x5A5A5A5Au);
  rfxCLUSTER_SUB &s = *c.get();
  std::memset(&s, 0, sizeof s);
  std::memcpy(s.EyeCatcher, rfxCLUSTER_SUB_EYECATCHER, 4);
  s.Length = sizeof(rfxCLUSTER_SUB) + extra;
  s.SubFlags = flags;
  put(s.SubName, name, 48);
  put(s.UUID, uuid, 48);
  put(s.Cluster, "CL1", 48);
  return c;
}

// A data root with a cache set of queue manager qm; removed at the end.
class CacheEnv {
 public:
  explicit CacheEnv(const std::string &qm = "QMC", zvo::cluster::CacheLayout layout = {}) : qm_(qm) {
    HSUBPOOL sp{};
    kvzSubpoolForQM(qm.c_str(), &sp);
    rc_ = zvo::cluster::create_cache(sp, layout, &set_);
    zvo::cluster::reset_storage_warning();
  }
  ~CacheEnv() { kvzRemoveQMSharedMem(qm_.c_str()); }
  CacheEnv(const CacheEnv &) = delete;
  CacheEnv &operator=(const CacheEnv &) = delete;
  uint32_t rc() const { return rc_; }
  const std::string &qm() const { return qm_; }
  const std::string &root() const { return root_.path(); }

 private:
  zvo::test::TempRoot root_;
  std::string qm_;
  HSHMEMS set_{};
  uint32_t rc_ = 0;
};

// An owner connection (without a repository queue unless given one).
struct Connection {
  rfxCACHE_HANDLE *h = nullptr;
  cccWORK *w = nullptr;
  uint32_t rc = 0;
  Connection(cccWORK *work, uint32_t owner) : w(work) { rc = rfxConnectCache(work, &h, owner); }
  ~Connection() {
    if (h != nullptr) rfxDisconnectCache(w, h);
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  rfxCACHE_HANDLE *operator->() const { return h; }
  operator rfxCACHE_HANDLE *() const { return h; }
};

// For tests of the cache structures alone: changes by a handle without a
// repository queue are not hardened.
struct Unhardened {
  Unhardened() { zvo::cluster::set_unhardened(true); }
  ~Unhardened() { zvo::cluster::set_unhardened(false); }
};

// A cache and its owner's connection, whose changes are not hardened.
class OwnedCache : public ::testing::Test {
 protected:
  CacheEnv env;
  Work w{env.qm()};
  Connection owner{w, 1};
  Unhardened unhardened;
  rfxCACHE_HANDLE *h = owner.h;
};

// In a child: a reader's connection to the cache of queue manager CLU_QM.
struct ChildReader {
  Work w{std::getenv("CLU_QM") ? std::getenv("CLU_QM") : ""};
  rfxCACHE_HANDLE *h = nullptr;
  uint32_t rc = rfxConnectCache(w, &h, 0);
  ~ChildReader() {
    if (h != nullptr) rfxDisconnectCache(w, h);
  }
};

// Starts this test binary again in a child running one helper test, with
// the given role and environment; the child's pipe ends are fds 3 and 4
// (to the child, from the child).
struct Child {
  pid_t pid = -1;
  int to = -1, from = -1, out = -1;
  // With capture, the child's standard output (where the cache's debug
  // lines go) comes back through out.
  Child(const std::string &filter, const std::vector<std::pair<std::string, std::string>> &env,
        bool capture = false) {
    int a[2], b[2], c[2] = {-1, -1};
    if (pipe(a) != 0 || pipe(b) != 0 || (capture && pipe(c) != 0)) std::abort();
    pid = fork();
    if (pid == 0) {
      dup2(a[0], 3);
      dup2(b[1], 4);
      if (capture) dup2(c[1], 1);
      for (auto &kv : env) setenv(kv.first.c_str(), kv.second.c_str(), 1);
      std::string f = "--gtest_filter=" + filter;
      execl("/proc/self/exe", "cluster_child", f.c_str(), "--gtest_also_run_disabled_tests", nullptr);
      _exit(127);
    }
    close(a[0]);
    close(b[1]);
    to = a[1];
    from = b[0];
    if (capture) {
      close(c[1]);
      out = c[0];
    }
  }
  ~Child() {
    if (to >= 0) close(to);
    if (from >= 0) close(from);
    if (out >= 0) close(out);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // One line from the child ("" at end of file).
  std::string read_line() {
    std::string s;
    line_from(from, s);
    return s;
  }
  // Reads the captured output up to a line holding text; false at its end.
  bool output_shows(const std::string &text) {
    std::string l;
    for (bool more = true; more;) {
      more = line_from(out, l);
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  void say(const std::string &s) {
    std::string l = s + "\n";
    if (write(to, l.data(), l.size()) < 0) return;
  }
  int wait_exit() {
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
  }
  void kill9() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }

 private:
  // One line into s; false at end of file.
  static bool line_from(int fd, std::string &s) {
    s.clear();
    char c;
    while (read(fd, &c, 1) == 1) {
      if (c == '\n') return true;
      s += c;
    }
    return false;
  }
};

// In a child: the line helpers on fds 3 and 4.
inline std::string child_read() {
  std::string s;
  char c;
  while (read(3, &c, 1) == 1) {
    if (c == '\n') return s;
    s += c;
  }
  return s;
}
inline void child_say(const std::string &s) {
  std::string l = s + "\n";
  if (write(4, l.data(), l.size()) < 0) return;
}

// The dump tool's commands on a handle, with a callback that records what
// is shown and answers questions from a script.
struct Screen {
  std::vector<std::string> lines;
  std::deque<std::string> answers;
  std::string all() const {
    std::string s;
    for (auto &l : lines) s += l + (l.empty() || l.back() != '\n' ? "\n" : "");
    return s;
  }
};

struct Request : rfdREQUEST {
  Screen screen;
};

inline int capture(rfdREQUEST *r, const char *text, char *answer) {
  auto *q = static_cast<Request *>(r);
  q->screen.lines.push_back(text);
  if (answer != nullptr) {
    if (q->screen.answers.empty()) return 1;
    std::snprintf(answer, 256, "%s", q->screen.answers.front().c_str());
    q->screen.answers.pop_front();
  }
  return 0;
}

inline void init_request(Request &r, cccWORK *w, rfxCACHE_HANDLE *h) {
  r.Version = 1;
  r.pfnOutput = capture;
  r.Hconn = -1;
  r.pWork = w;
  r.hCache = h;
  r.Detail = rfdDETAIL_QMNAME | rfdDETAIL_CHANNEL;
}

// What the consistency check and the summary find wrong with the cache:
// empty when every area is accounted for exactly once.
inline std::string cache_problems(cccWORK *w, rfxCACHE_HANDLE *h) {
  Request r{};
  init_request(r, w, h);
  r.Command = rfdCMD_CHECK;
  rfdRepository(&r);
  std::string out;
  for (size_t i = 1; i < r.screen.lines.size(); ++i) out += r.screen.lines[i] + "\n";  // after the area count
  r.screen = {};
  r.Command = rfdCMD_SUMMARY;
  rfdRepository(&r);
  for (auto &l : r.screen.lines)
    if (l.find("WARNING") != std::string::npos) out += l;
  return out;
}

// Records in the identity chain of a queue's name (all states).
inline int chain_records(rfxCACHE_HANDLE *h, const std::string &queue) {
  std::string key = pad(queue, 48);
  uint32_t *head = zvo::cluster::bucket(h, rfxHT_CLQ, key.data());
  int n = 0;
  for (uint32_t l = head ? *head : 0; l != 0;) {
    auto *r = zvo::cluster::at<rfxCLQ_RECORD>(h, l);
    if (r == nullptr) break;
    if (std::memcmp(r->Object.QueueName, key.data(), 48) == 0) ++n;
    l = r->Next;
  }
  return n;
}

}  // namespace clutest
