// Workload choice over real cache objects, and the workload exit loaded as
// a module and called in process or through an exit server.
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "tests/lib/cluster/cluster_support.h"

using namespace clutest;

namespace {

// The base members are built in the order declared and each needs the one before: the work area
// names the environment's queue manager, the connection uses the work area, and h is a plain copy
// of the connection's handle. They go away in reverse, so the connection closes while its cache
// still exists. Keep the order when adding members.
class Workload : public ::testing::Test {
 protected:
  CacheEnv env;
  Work w{env.qm()};
  Connection c{w, 0};
  Unhardened unhardened;
  rfxCACHE_HANDLE *h = c.h;
  rfxWLM_PARMS parms{};
  std::string last_channel;

  // One parms block serves all the choices of a test, so after choose() returns a test can still
  // read what the last choice left in it, such as DestinationChosen.
  void SetUp() override {
    std::memcpy(parms.EyeCatcher, rfxWLM_PARMS_EYECATCHER, 4);
    parms.Version = 2;
  }

  // Adds one queue manager record and returns the pointer the add gave, which leads to the cached
  // object: tests change its state or sequence afterwards through it. The network priority goes in
  // before the add, the channel state after it, on the stored object. A failed add is reported and
  // gives null.
  rfxCLUSTER_Q_MGR *qm(const std::string &name, const std::string &uuid, const std::string &channel,
                       uint32_t state = rfxCS_RUNNING, int32_t net = 0, uint32_t flags = rfxQMF_IN_USE | rfxQMF_JOINED,
                       const std::string &cluster = "CL1", uint32_t clus_flags = 0x20) {
    ClqMgr m = make_clqmgr(name, uuid, channel, flags);
    m.get()->ChannelDef.NetworkPriority = net;
    rfxCLUSTER e = make_entry(cluster, 1, clus_flags);
    rfxCLUSTER_Q_MGR *out = nullptr;
    EXPECT_EQ(rfxAddCLQMGR(w, h, 0, m.get(), &e, &out), 0u);
    if (out) out->ChannelState = state;
    return out;
  }
  // Adds an instance of the queue hosted by the queue manager with the same uuid. The cluster must
  // also be one that the host was added with, or the instance is not a candidate.
  rfxCLUSTER_Q *queue(const std::string &name, const std::string &uuid, int32_t inhibit = 0,
                      const std::string &cluster = "CL1") {
    rfxCLUSTER_Q q = make_clq(name, uuid);
    q.InhibitPut = inhibit;
    rfxCLUSTER e = make_entry(cluster);
    rfxCLUSTER_Q *out = nullptr;
    EXPECT_EQ(rfxAddCLQ(w, h, 0, &q, &e, &out), 0u);
    return out;
  }
  // One choice for queue name; the QMName chosen ("" on failure) and rc.
  std::string choose(const std::string &name, uint32_t *rc_out = nullptr, rfxWLM_CONTEXT *ctx = nullptr) {
    rfxCLUSTER_Q_MGR *m = nullptr;
    rfxCLUSTER_Q *q = nullptr;
    uint32_t options = 0;
    int32_t s1 = 0, s2 = 0;
    std::string key = pad(name, 48);
    // s1 and s2 receive the registrations that hold the chosen queue manager and queue. The caller
    // owns them after a successful choice and has to release both.
    uint32_t rc = rfxChooseQ(w, h, key.data(), ctx, &parms, &m, &q, &options, &s1, &s2);
    if (rc_out) *rc_out = rc;
    // After a failure there is nothing to release here, and last_channel keeps the value of the
    // last choice that worked.
    if (rc != 0) return "";
    EXPECT_TRUE(zvo::cluster::registered_anywhere(h, m));
    EXPECT_TRUE(zvo::cluster::registered_anywhere(h, q));
    EXPECT_EQ(std::memcmp(q->UUID, m->UUID, 48), 0);
    // Keeping member -1 means keeping none, so the whole set goes. The count of 0 that follows
    // shows that the choice registered nothing beyond these two sets.
    rfxDeregister(w, h, -1, &s1);
    rfxDeregister(w, h, -1, &s2);
    EXPECT_EQ(h->pRegs->NoRegs, 0u);
    // Only the first six characters are kept, so TO.QMA.QR0 reads as TO.QMA. The returned name is
    // cut to three in the same way, which spares the tests the padding.
    last_channel = std::string(m->ChannelDef.ChannelName, 6);
    return std::string(m->QMName, 3);
  }
};

TEST_F(Workload, EqualInstancesAlternate) {
  qm("QMA", "UA", "TO.QMA");
  qm("QMB", "UB", "TO.QMB");
  queue("Q1", "UA");
  queue("Q1", "UB");
  std::vector<std::string> got;
  // Either instance may come first. The checks ask only for the pattern A B A B or B A B A.
  for (int i = 0; i < 4; ++i) got.push_back(choose("Q1"));
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(got[0], got[2]);
  EXPECT_EQ(got[1], got[3]);
}

TEST_F(Workload, HigherNetworkPriorityWinsWithinOneQueueManager) {
  // The same name and uuid with two channels gives two ways to one queue instance. Equal ones
  // would take turns, so three choices in a row that all use the priority 7 channel show that
  // priority goes before turn.
  qm("QMA", "UA", "TO.QM3", rfxCS_RUNNING, 3);
  qm("QMA", "UA", "TO.QM7", rfxCS_RUNNING, 7);
  queue("Q1", "UA");
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(choose("Q1"), "QMA");
    EXPECT_EQ(last_channel, "TO.QM7");
  }
}

TEST_F(Workload, RankTable) {
  struct Case {
    uint32_t state_a, state_b;
    int32_t inhibit_a, inhibit_b;
    const char *winner;  // "" when the choice fails
    uint32_t rc;
  } cases[] = {
      {rfxCS_RUNNING, rfxCS_RETRYING, 0, 0, "QMA", 0},
      {rfxCS_STOPPED, rfxCS_STARTING, 0, 0, "QMB", 0},
      {rfxCS_RETRYING, rfxCS_PAUSED, 0, 0, "QMA", 0},
      {rfxCS_RUNNING, rfxCS_STOPPED, 1, 0, "QMB", 0},  // put-inhibited loses to anything
      {rfxCS_RUNNING, rfxCS_RUNNING, 1, 1, "", rfxRC_PUT_INHIBITED},
  };
  int n = 0;
  for (const Case &k : cases) {
    // Each case has its own queue name and uuids, such as QR0 with UAQR0 and UBQR0, so that
    // instances left in the cache by earlier cases cannot be candidates in later ones.
    std::string q = "QR" + std::to_string(n++);
    rfxCLUSTER_Q_MGR *a = qm("QMA", "UA" + q, "TO.QMA." + q, k.state_a);
    rfxCLUSTER_Q_MGR *b = qm("QMB", "UB" + q, "TO.QMB." + q, k.state_b);
    ASSERT_TRUE(a && b);
    queue(q, "UA" + q, k.inhibit_a);
    queue(q, "UB" + q, k.inhibit_b);
    uint32_t rc = 0;
    std::string got = choose(q, &rc);
    EXPECT_EQ(rc, k.rc) << q;
    EXPECT_EQ(got.substr(0, 3), k.winner) << q;
    // When all instances are inhibited DestinationChosen ends as 0, whereas a queue name with no
    // instance at all leaves 1 there, as the test of unknown names checks.
    if (k.rc == rfxRC_PUT_INHIBITED) {
      EXPECT_EQ(parms.DestinationChosen, 0);
    }
  }
}

TEST_F(Workload, AQueueOutsideItsHostsClustersIsNotACandidate) {
  qm("QMA", "UA", "TO.QMA", rfxCS_RUNNING, 0, rfxQMF_IN_USE | rfxQMF_JOINED, "CL2");
  // The valid host is stopped on purpose: the running QMA would win on state if it were a
  // candidate. The second choice rules out that the two merely take turns.
  qm("QMB", "UB", "TO.QMB", rfxCS_STOPPED);
  queue("Q1", "UA");  // in CL1, its host only in CL2
  queue("Q1", "UB");
  for (int i = 0; i < 2; ++i) EXPECT_EQ(choose("Q1"), "QMB");
}

TEST_F(Workload, NoInstanceAndGrowthBeyondFifty) {
  uint32_t rc = 0;
  EXPECT_EQ(choose("NONE", &rc), "");
  EXPECT_EQ(rc, rfxRC_NO_DESTINATION);
  EXPECT_EQ(parms.DestinationChosen, 1);
  // The 51 instances have uuids and channels of their own but only ten names, QM0 to QM9, since
  // instance 50 is called QM0 again. The set below holds names, so its size of 3 means three
  // different hosts.
  for (int i = 0; i < 51; ++i) {
    std::string u = "U" + std::to_string(i);
    qm("QM" + std::to_string(i % 10), u, "TO." + u);
    queue("BIG", u);
  }
  std::set<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    std::string got = choose("BIG", &rc);
    EXPECT_EQ(rc, 0u);
    seen.insert(got);
  }
  EXPECT_EQ(seen.size(), 3u);  // three different, least recently chosen first
}

TEST_F(Workload, CounterWrapResetsEveryChannelSequence) {
  rfxCLUSTER_Q_MGR *a = qm("QMA", "UA", "TO.QMA");
  rfxCLUSTER_Q_MGR *b = qm("QMB", "UB", "TO.QMB");
  queue("Q1", "UA");
  queue("Q1", "UB");
  a->ChlSeq = 0xFFFFFFF0u;
  b->ChlSeq = 0xFFFFFFF0u;
  // The counter stands at the highest 32-bit value, so one more step wraps it to 0. Channels left
  // at 0xFFFFFFF0 would then look more recently used than any chosen afterwards, which is why both
  // must go back to 0 with it.
  h->pHeader->ChannelSequence = 0xFFFFFFFFu;
  choose("Q1");
  EXPECT_EQ(h->pHeader->ChannelSequence, 0u);
  EXPECT_EQ(a->ChlSeq, 0u);
  EXPECT_EQ(b->ChlSeq, 0u);
  // A query left counted would hold up a later collection until it gave up.
  EXPECT_EQ(h->pRegs->Queries, 0u);
}

TEST_F(Workload, QueueManagerByNameIncludesItsAliases) {
  qm("QMX", "UX", "TO.QMX", rfxCS_STOPPED);
  qm("QMY", "UY", "TO.QMY", rfxCS_RUNNING);
  // The alias carries the name QMX but the uuid of QMY, so a search for QMX has two candidates:
  // the stopped QMX itself and the running QMY.
  rfxCLUSTER_Q alias = make_clq("QMX", "UY");
  alias.QueueType = rfxQT_QMGR_ALIAS;
  rfxCLUSTER e = make_entry("CL1");
  rfxCLUSTER_Q *out = nullptr;
  ASSERT_EQ(rfxAddCLQ(w, h, 0, &alias, &e, &out), 0u);
  EXPECT_TRUE(out->QueueFlags & rfxQF_QMGR_ALIAS);
  rfxCLUSTER_Q_MGR *m = nullptr;
  // The outputs start at values the call is not expected to give, 7 and -1, so the checks below
  // cannot pass on untouched variables.
  uint32_t options = 0, refresh = 7;
  int32_t alias_used = -1, set = 0;
  std::string key = pad("QMX", 48);
  ASSERT_EQ(rfxChooseQMGR(w, h, rfxKEY_QMNAME, key.data(), nullptr, &parms, &m, &options, &alias_used, &refresh, &set),
            0u);
  EXPECT_EQ(std::string(m->QMName, 3), "QMY");  // the running one, through the alias
  EXPECT_EQ(alias_used, 1);
  EXPECT_EQ(refresh, 1u);
  EXPECT_TRUE(zvo::cluster::registered_anywhere(h, m));
  rfxDeregister(w, h, -1, &set);
  EXPECT_EQ(h->pRegs->NoRegs, 0u);
}

TEST_F(Workload, FullRepositoryOfAClusterLeavesOutTheCaller) {
  qm("QR1", "UR1", "TO.QR1", rfxCS_RUNNING, 0, rfxQMF_IN_USE | rfxQMF_REPOS, "CL1", 0x2);
  qm("QR2", "UR2", "TO.QR2", rfxCS_RUNNING, 0, rfxQMF_IN_USE | rfxQMF_REPOS, "CL1", 0x2 | 0x400);  // awaits one
  qm("QR3", "UR3", "TO.QR3", rfxCS_RUNNING, 0, rfxQMF_IN_USE, "CL1", 0x2);  // not a repository
  qm("QR4", "UR4", "TO.QR4", rfxCS_RUNNING, 0, rfxQMF_IN_USE | rfxQMF_REPOS, "CL1", 0x2);
  std::string cluster = pad("CL1", 48);
  // QR2 and QR3 are ruled out by their flags, which leaves QR1 and QR4. Leaving out the caller
  // then gives a single answer each time: QR1 for UR4 and QR4 for UR1, whatever the turn.
  for (const char *self : {"UR4", "UR1"}) {
    rfxCLUSTER_Q_MGR *m = nullptr;
    int32_t set = 0;
    std::string uuid = pad(self, 48);
    ASSERT_EQ(rfxChooseReposQMGR(w, h, cluster.data(), uuid.data(), nullptr, &parms, &m, &set), 0u);
    EXPECT_EQ(std::string(m->QMName, 3), std::string(self) == "UR4" ? "QR1" : "QR4");
    rfxDeregister(w, h, -1, &set);
  }
  EXPECT_EQ(h->pRegs->NoRegs, 0u);
}

TEST_F(Workload, AtMostFiftyFullRepositoriesAreCandidates) {
  for (int i = 0; i < 60; ++i) {
    std::string n = "R" + std::to_string(i);
    qm(n, "U" + n, "TO." + n, rfxCS_RUNNING, 0, rfxQMF_IN_USE | rfxQMF_REPOS, "CL1", 0x2);
  }
  // No queue manager has the uuid ME, so leaving out the caller removes none of the sixty.
  std::string cluster = pad("CL1", 48), self = pad("ME", 48);
  std::set<std::string> chosen;
  // Sixty choices are enough to go round the fifty candidates once and start again. A limit that
  // let more through would show as more than fifty names; three characters still tell R5 from R50.
  for (int i = 0; i < 60; ++i) {
    rfxCLUSTER_Q_MGR *m = nullptr;
    int32_t set = 0;
    ASSERT_EQ(rfxChooseReposQMGR(w, h, cluster.data(), self.data(), nullptr, &parms, &m, &set), 0u);
    chosen.insert(std::string(m->QMName, 3));
    rfxDeregister(w, h, -1, &set);
  }
  EXPECT_EQ(chosen.size(), 50u);  // round robin over the fifty taken
  EXPECT_EQ(h->pRegs->NoRegs, 0u);
}

// The exit, loaded from its module as the queue manager would.
class WorkloadExit : public Workload {
 protected:
  HLIB lib = 0;
  rfxWLM_EXIT_FN fn = nullptr;
  HSHMEMS set{};
  rfxWLM_EXIT_BLOCK *shared = nullptr;
  // The tests talk to the exit through this area. Bytes 0 to 3 hold its count of calls, byte 4 a
  // letter that picks its answer, bytes 5 to 7 the queue manager wanted with the letter Q, and
  // byte 8 is set to N for an exit that cannot work with a dynamic cache.
  unsigned char user[16] = {};
  rfxWLM_CONTEXT ctx{};

  void SetUp() override {
    Workload::SetUp();
    ASSERT_EQ(xcsLoadFunction(CLU_EXIT_MODULE, w->Subpool, nullptr, &lib, 0x40000), 0u);
    void *p = nullptr;
    ASSERT_EQ(xcsQueryProcAddr(lib, "TestWorkloadExit", &p), 0u);
    fn = reinterpret_cast<rfxWLM_EXIT_FN>(p);
    // The exit block lives in a shared set with its own mutexes and event.
    HSHMEMB b0{};
    HMTX m{};
    ASSERT_EQ(xcsCreateSharedMemSet2(w->Subpool, "WLMTEST", 0, 0, 4096, 4096, 0, &set, &b0, &m), 0u);
    xcsReleaseMutexSemFn(&m);
    shared = static_cast<rfxWLM_EXIT_BLOCK *>(xcsHSHMEMBtoPTRFn(b0));
    put(shared->ExitName, "TestWorkloadExit", 48);
    shared->Subpool = w->Subpool;
    // With this flag the exit is called in process. Tests that want the exit server overwrite
    // ExitFlags before their first call.
    shared->ExitFlags = rfxWX_FAST;
    shared->hSharedMemSet = set;
    ASSERT_EQ(xcsAllocateMemBlock(set, 0, xcsAMB_MUTEX, &shared->hParmMutex), 0u);
    ASSERT_EQ(xcsAllocateMemBlock(set, 0, xcsAMB_MUTEX, &shared->hInitMutex), 0u);
    ASSERT_EQ(xcsCreateTypedEventSem(w->Subpool, xcsEVENT_TYPE_SHARED, 0, &shared->hServerEvent), 0u);
    // The exit takes part only when a test hands this context to the choice; with a null context
    // the library decides alone.
    ctx.pfnExit = fn;
    ctx.pExitBlock = shared;
    ctx.hCache = h;
    ctx.pUserArea = user;
    // Two equal instances would take turns without the exit, so repeated answers of one name can
    // only come from it.
    qm("QMA", "UA", "TO.QMA");
    qm("QMB", "UB", "TO.QMB");
    queue("Q1", "UA");
    queue("Q1", "UB");
  }
  void TearDown() override {
    // SetUp may have stopped at a failed assertion before the module was loaded, and TearDown runs
    // even then.
    if (lib) xcsUnloadFunction(lib);
    xcsDestroySharedMemSet(set, xcsDSS_FORCE);
  }
  // The count includes the initialisation call, so a first choice through a fresh exit block
  // normally gives 2.
  uint32_t calls() const {
    uint32_t n = 0;
    std::memcpy(&n, user, 4);
    return n;
  }
};

TEST_F(WorkloadExit, TheExitCanOverrideTheChoice) {
  user[4] = 'Q';
  std::memcpy(user + 5, "QMB", 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(choose("Q1", nullptr, &ctx), "QMB");
  EXPECT_EQ(calls(), 4u);  // initialisation, then once per choice
  EXPECT_TRUE(shared->ExitFlags & rfxWX_INITIALISED);
  // A choice outside the list leaves the library's in place.
  user[4] = 'L';
  parms.DestinationChosen = 0;
  EXPECT_FALSE(choose("Q1", nullptr, &ctx).empty());
}

TEST_F(WorkloadExit, AnswersThatSwitchOffOrEndTheChoice) {
  user[4] = 'F';
  uint32_t rc = 0;
  EXPECT_EQ(choose("Q1", &rc, &ctx), "");
  EXPECT_EQ(rc, rfxRC_EXIT_ENDED_CHOICE);
  // choose() returns early on a failure and releases nothing, so a count of 0 means the library
  // itself undid its registrations.
  EXPECT_EQ(h->pRegs->NoRegs, 0u);  // nothing left registered
  user[4] = 'S';
  EXPECT_FALSE(choose("Q1", &rc, &ctx).empty());
  EXPECT_TRUE(shared->ExitFlags & rfxWX_SUPPRESSED);
  uint32_t before = calls();
  choose("Q1", &rc, &ctx);
  EXPECT_EQ(calls(), before);  // never called again
}

TEST_F(WorkloadExit, AnExitThatCannotWorkWithADynamicCacheIsNeverCalledForAChoice) {
  user[8] = 'N';
  uint32_t rc = 0;
  EXPECT_FALSE(choose("Q1", &rc, &ctx).empty());
  EXPECT_EQ(calls(), 1u);  // only the initialisation
  EXPECT_TRUE(shared->ExitFlags & rfxWX_SUPPRESSED);
}

TEST_F(WorkloadExit, NoDestinationsStillReachTheExit) {
  uint32_t rc = 0;
  EXPECT_EQ(choose("NONE", &rc, &ctx), "");
  EXPECT_EQ(rc, rfxRC_NO_DESTINATION);
  EXPECT_EQ(calls(), 2u);
}

// The exit server's side: woken by the server event, it fixes up each
// posted block with its own cache handle and calls the exit.
class ExitServer {
 public:
  ExitServer(rfxWLM_EXIT_BLOCK *blk, cccWORK *work, rfxWLM_EXIT_FN fn) : blk_(blk), fn_(fn) {
    // The cache handle must be set before the thread starts, because run() uses it without a lock.
    rfxConnectCache(work, &h_, 0);
    work_ = work;
    thread_ = std::thread([this] { run(); });
  }
  ~ExitServer() {
    // The flag is set before the event is posted, so the woken thread sees it and leaves without
    // sitting out its wait. The handle is closed only after the join, since run() may still be
    // using it.
    stop_ = true;
    xcsPostEventSem(&blk_->hServerEvent);
    thread_.join();
    if (h_) rfxDisconnectCache(work_, h_);
  }
  int served() const { return served_; }
  // Holds every call until this many are waiting at once.
  void hold_until(int n) { hold_ = n; }

 private:
  void run() {
    while (!stop_) {
      xcsWaitEventSem(&blk_->hServerEvent, 1000);
      // The event is reset before the chain is read. A block posted during the scan sets it again
      // and is found in the next round; a reset after the scan could wipe out that signal.
      xcsResetEventSem(&blk_->hServerEvent);
      if (hold_ > 0) {
        int waiting = 0;
        HSHMEMB *l = &blk_->FirstParmBlock;
        while (auto *b = static_cast<rfiSHARED_WLM_PARM_BLOCK *>(xcsHSHMEMBtoPTRFn(*l))) {
          // A block seen for the first time has an empty entry in the map, which differs from the
          // eleven words of its event, so it counts as fresh.
          bool fresh = served_events_[b] != std::vector<uint32_t>(b->hReplyEvent.Words, b->hReplyEvent.Words + 11);
          if (b->BlockState == rfiWLM_POSTED && xcsHANDLE_CREATED(b->hReplyEvent) && fresh) ++waiting;
          l = &b->NextBlock;
        }
        if (waiting < hold_) continue;
        // Holding ends once enough callers wait together, so a later call on its own is served at
        // once.
        hold_ = 0;
      }
      HSHMEMB *link = &blk_->FirstParmBlock;
      while (auto *b = static_cast<rfiSHARED_WLM_PARM_BLOCK *>(xcsHSHMEMBtoPTRFn(*link))) {
        // A block stays posted until its caller takes it back: serve each
        // reply event once.
        bool fresh = served_events_[b] != std::vector<uint32_t>(b->hReplyEvent.Words, b->hReplyEvent.Words + 11);
        if (b->BlockState == rfiWLM_POSTED && xcsHANDLE_CREATED(b->hReplyEvent) && fresh) {
          // The event is noted before the call, so the next scan passes over this block while it
          // is still posted. A reused block is served again when its reply event has other words.
          served_events_[b].assign(b->hReplyEvent.Words, b->hReplyEvent.Words + 11);
          if (rfxFixupWLMParms(b, h_) == 0) {
            rfxCallClusterWorkloadExit(fn_, &b->Parms);
            rfxFreeFixedupWLMParms(b);
          } else {
            // A failed fix-up is still answered: the state tells the caller, and the reply event
            // below ends its wait.
            b->BlockState = rfiWLM_FAILED;
          }
          // Counting comes before the reply, so a caller that has returned finds its own call in
          // served().
          ++served_;
          xcsPostEventSem(&b->hReplyEvent);
        }
        link = &b->NextBlock;
      }
    }
  }
  rfxWLM_EXIT_BLOCK *blk_;
  rfxWLM_EXIT_FN fn_;
  rfxCACHE_HANDLE *h_ = nullptr;
  cccWORK *work_ = nullptr;
  // Only the server thread touches this map, so it needs no lock. The three atomics below it are
  // shared with the test's thread.
  std::map<void *, std::vector<uint32_t>> served_events_;
  std::atomic<int> hold_{0};
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
  std::thread thread_;
};

TEST_F(WorkloadExit, SafeCallsTravelThroughSharedBlocks) {
  shared->ExitFlags = 0;  // through the exit server
  user[4] = 'Q';
  std::memcpy(user + 5, "QMA", 3);
  {
    // The work area is declared before the server so that it outlives it: the server's destructor
    // still needs it to disconnect. The inner scope ends the thread before the block chain is
    // examined.
    Work sw(env.qm());
    ExitServer server(shared, sw, fn);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(choose("Q1", nullptr, &ctx), "QMA");
    // The three choices make four calls, as the cleared flags also bring an initialisation call
    // through the server.
    EXPECT_EQ(server.served(), 4);
    EXPECT_EQ(calls(), 4u);  // the user area travelled there and back
  }
  // The small blocks were given back for reuse: only one was ever made.
  auto *first = static_cast<rfiSHARED_WLM_PARM_BLOCK *>(xcsHSHMEMBtoPTRFn(shared->FirstParmBlock));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->BlockState, rfiWLM_FREE);
  EXPECT_EQ(xcsHSHMEMBtoPTRFn(first->NextBlock), nullptr);
}

TEST_F(WorkloadExit, ALargeCallRetiresItsBlockAndSmallOnesReuseTheirs) {
  shared->ExitFlags = rfxWX_INITIALISED;  // through the exit server, initialised already
  user[4] = 'L';
  Work sw(env.qm());
  ExitServer server(shared, sw, fn);
  std::string name = pad("QMA", 48);
  uint32_t count = 1;
  rfxCLUSTER_Q_MGR *one[1];
  ASSERT_EQ(rfxQueryCLQMGR(w, h, 0, 0, rfxKEY_QMNAME, name.data(), &count, one, 0, nullptr), 0u);
  // One object repeated 300 times is enough, as only the length of the list matters for the
  // block's size.
  std::vector<rfxCLUSTER_Q_MGR *> many(300, one[0]);
  parms.DestinationChosen = 1;
  ASSERT_EQ(rfiCallWLMsafe(&ctx, &parms, 300, many.data(), nullptr), 0u);
  EXPECT_EQ(parms.DestinationChosen, 300);  // the exit saw all 300
  ASSERT_EQ(rfiCallWLMsafe(&ctx, &parms, 1, many.data(), nullptr), 0u);
  ASSERT_EQ(rfiCallWLMsafe(&ctx, &parms, 1, many.data(), nullptr), 0u);
  std::vector<std::pair<uint32_t, uint32_t>> blocks;  // size, state
  for (auto *b = static_cast<rfiSHARED_WLM_PARM_BLOCK *>(xcsHSHMEMBtoPTRFn(shared->FirstParmBlock)); b != nullptr;
       b = static_cast<rfiSHARED_WLM_PARM_BLOCK *>(xcsHSHMEMBtoPTRFn(b->NextBlock)))
    blocks.emplace_back(b->BlockSize, b->BlockState);
  ASSERT_EQ(blocks.size(), 2u);
  // 684 + 2400 = 3084 bytes, which is more than 12 x 256 = 3072 and so rounds up to 13 x 256 =
  // 3328.
  EXPECT_EQ(blocks[0], std::make_pair(3328u, 4u));  // 0x2AC + 8 x 300 bytes, in 256s; retired
  EXPECT_EQ(blocks[1].second, 3u);  // the small one is free again after each use
  EXPECT_EQ(server.served(), 3);
}

TEST_F(WorkloadExit, CallsAtOnceUseBlocksOfTheirOwn) {
  shared->ExitFlags = rfxWX_INITIALISED;
  Work sw(env.qm());
  ExitServer server(shared, sw, fn);
  // Without the hold the server could finish the first call before the second began, and one block
  // would do for both.
  server.hold_until(2);
  std::string name = pad("QMA", 48);
  uint32_t count = 1;
  rfxCLUSTER_Q_MGR *one[1];
  ASSERT_EQ(rfxQueryCLQMGR(w, h, 0, 0, rfxKEY_QMNAME, name.data(), &count, one, 0, nullptr), 0u);
  // Each call works on its own copies of the parameters, context and user area, because two
  // threads run this at the same time and the exit writes to them.
  auto call = [&] {
    rfxWLM_PARMS p = parms;
    unsigned char area[16] = {};
    rfxWLM_CONTEXT c2 = ctx;
    c2.pUserArea = area;
    return rfiCallWLMsafe(&c2, &p, 1, one, nullptr);
  };
  // Starting at 1 keeps a result that was never stored from passing as success.
  uint32_t rc1 = 1, rc2 = 1;
  std::thread a([&] { rc1 = call(); });
  std::thread b([&] { rc2 = call(); });
  a.join();
  b.join();
  EXPECT_EQ(rc1, 0u);
  EXPECT_EQ(rc2, 0u);
  EXPECT_EQ(call(), 0u);  // a third, afterwards, reuses one of them
  int blocks = 0;
  for (auto *p = static_cast<rfiSHARED_WLM_PARM_BLOCK *>(xcsHSHMEMBtoPTRFn(shared->FirstParmBlock)); p != nullptr;
       p = static_cast<rfiSHARED_WLM_PARM_BLOCK *>(xcsHSHMEMBtoPTRFn(p->NextBlock))) {
    ++blocks;
    EXPECT_EQ(p->BlockState, rfiWLM_FREE);
  }
  EXPECT_EQ(blocks, 2);
  EXPECT_EQ(server.served(), 3);
}

TEST_F(WorkloadExit, AnUnavailableExitLeavesTheChoiceStanding) {
  // No exit server runs in this test, so the call has to return by itself instead of waiting for a
  // reply.
  shared->ExitFlags = rfxWX_UNAVAILABLE | rfxWX_INITIALISED;
  EXPECT_EQ(rfiCallWLMsafe(&ctx, &parms, 0, nullptr, nullptr), 0u);
  EXPECT_EQ(calls(), 0u);
}

}  // namespace
