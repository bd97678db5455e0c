// Hardening to a real repository queue and the rebuild of the cache after
// the owner restarts, ends normally or is killed mid-change.
#include <chrono>
#include <thread>

#include "tests/lib/cluster/cluster_support.h"

using namespace clutest;

namespace {

// An owner: a work connected to the queue manager, the cache connection
// and the repository queue, restored from what the queue holds.
struct Owner {
  Work w;
  rfxCACHE_HANDLE *h = nullptr;
  uint32_t rc = 0;
  explicit Owner(const std::string &qm) : w(qm) {
    KVHCONN hc = 0;
    int32_t cc = 0, reason = 0;
    zrtKVCONN(qm.c_str(), &hc, &cc, &reason);
    if (cc == KVCC_FAILED) {
      rc = static_cast<uint32_t>(reason);
      return;
    }
    w->hConn = hc;
    if ((rc = rfxConnectCache(w, &h, 1)) != 0) return;
    if ((rc = rfxOwnCache(w, h)) != 0) return;
    rc = rfiRestoreCache(w, h);
  }
  void commit() {
    int32_t cc = 0, reason = 0;
    KVCMIT(w->hConn, &cc, &reason);
  }
  // Ends as the repository manager does: checkpoint, close, detach.
  void term(bool destroy) {
    if (h) rfxTermCache(w, h, destroy ? 1 : 0);
    h = nullptr;
  }
  ~Owner() {
    term(false);
    int32_t cc = 0, reason = 0;
    if (w->hConn != cccNO_CONNECTION) {
      KVHCONN hc = w->hConn;
      KVDISC(&hc, &cc, &reason);
    }
  }
  rfxCLUSTER_Q *find_q(const std::string &name, uint32_t mask = 0) {
    uint32_t count = 1;
    rfxCLUSTER_Q *found[1] = {};
    int32_t set = 0;
    std::string key = pad(name, 48);
    rfxQueryCLQ(w, h, mask, 0, key.data(), nullptr, &count, found, &set);
    rfxDeregister(w, h, -1, &set);
    return count ? found[0] : nullptr;
  }
};

// Messages of one kind on the repository queue, counted on a connection
// of their own (a thread's).
int count_messages(const std::string &qm, const char *correl, const char *queue, size_t correl_len);
int messages(const std::string &qm, const char *correl, const char *queue = rfxREPOSITORY_QUEUE,
             size_t correl_len = 24) {
  int n = -1;
  std::thread t([&] { n = count_messages(qm, correl, queue, correl_len); });
  t.join();
  return n;
}
int count_messages(const std::string &qm, const char *correl, const char *queue, size_t correl_len) {
  KVHCONN hc = 0;
  int32_t cc = 0, reason = 0;
  zrtKVCONN(qm.c_str(), &hc, &cc, &reason);
  KVOD od = KVOD_DEFAULT;
  put(od.ObjectName, queue, 48);
  KVHOBJ q = 0;
  KVOPEN(hc, &od, KVOO_BROWSE, &q, &cc, &reason);
  int n = 0;
  int32_t opt = KVGMO_BROWSE_FIRST;
  for (;;) {
    KVMD md = KVMD_DEFAULT;
    std::memset(md.CorrelId, ' ', 24);
    std::memcpy(md.CorrelId, correl, correl_len);
    KVGMO gmo = KVGMO_DEFAULT;
    gmo.Version = 2;
    gmo.Options = opt | KVGMO_ACCEPT_TRUNCATED_MSG;
    gmo.MatchOptions = correl_len ? KVMO_MATCH_CORREL_ID : KVMO_NONE;
    int32_t len = 0;
    KVGET(hc, q, &md, &gmo, 0, nullptr, &len, &cc, &reason);
    if (cc == KVCC_FAILED) break;
    ++n;
    opt = KVGMO_BROWSE_NEXT;
  }
  KVCLOSE(hc, &q, 0, &cc, &reason);
  KVDISC(&hc, &cc, &reason);
  return n;
}

// How many handles hold the queue open for input, asked on a connection of
// its own; -1 when it cannot be asked.
int open_for_input(const std::string &qm, const char *queue) {
  int n = -1;
  std::thread t([&] {
    KVHCONN hc = 0;
    int32_t cc = 0, reason = 0;
    zrtKVCONN(qm.c_str(), &hc, &cc, &reason);
    if (cc == KVCC_FAILED) return;
    KVOD od = KVOD_DEFAULT;
    put(od.ObjectName, queue, 48);
    KVHOBJ q = 0;
    KVOPEN(hc, &od, KVOO_INQUIRE, &q, &cc, &reason);
    if (cc != KVCC_FAILED) {
      const int32_t selector = KVIA_OPEN_INPUT_COUNT;
      int32_t count = 0;
      KVINQ(hc, q, 1, &selector, 1, &count, 0, nullptr, &cc, &reason);
      if (cc != KVCC_FAILED) n = count;
      KVCLOSE(hc, &q, 0, &cc, &reason);
    }
    KVDISC(&hc, &cc, &reason);
  });
  t.join();
  return n;
}

class Hardening : public ::testing::Test {
 protected:
  zvo::test::QueueManagerProcess qmp{"QMH"};
  void SetUp() override { ASSERT_EQ(new_cache(), 0u); }
  uint32_t new_cache() {
    kvzRemoveQMSharedMem(qmp.name().c_str());
    HSUBPOOL sp{};
    kvzSubpoolForQM(qmp.name().c_str(), &sp);
    HSHMEMS set{};
    return zvo::cluster::create_cache(sp, {}, &set);
  }
  static void add_queue(Owner &o, const std::string &name, const std::string &desc, const std::string &cluster = "CL1") {
    rfxCLUSTER_Q q = make_clq(name, "U1", rfxQF_LOCAL);
    put(q.QDesc, desc, 64);
    rfxCLUSTER e = make_entry(cluster, 5);
    rfxCLUSTER_Q *out = nullptr;
    ASSERT_EQ(rfxAddCLQ(o.w, o.h, 0, &q, &e, &out), 0u);
    // The owner commits each change: an uncommitted message cannot be
    // taken back by the next change of the same object.
    o.commit();
  }
};

TEST_F(Hardening, ObjectMessagesRebuildTheCacheAfterALostOwner) {
  {
    Owner o(qmp.name());
    ASSERT_EQ(o.rc, 0u);
    for (const char *d : {"one", "two", "three"}) add_queue(o, "Q1", d);
    add_queue(o, "Q2", "gone soon");
    rfxCLUSTER_Q *q2 = o.find_q("Q2");
    ASSERT_NE(q2, nullptr);
    rfxCLUSTER probe = make_entry("CL1");
    ASSERT_EQ(rfxDeleteCLQ(o.w, o.h, rfxDO_REMOVE, q2, &probe, &q2), 0u);
    o.commit();
    ClqMgr m = make_clqmgr("QMX", "UX", "TO.QMX", rfxQMF_IN_USE, 12);
    m.get()->ChannelState = rfxCS_RUNNING;
    rfxCLUSTER e = make_entry("CL1", 3, rfxQMF_JOINED);
    rfxCLUSTER_Q_MGR *mo = nullptr;
    ASSERT_EQ(rfxAddCLQMGR(o.w, o.h, 0, m.get(), &e, &mo), 0u);
    ClSub s = make_clsub("TOPIC", "UX", 0x4, 40);
    ASSERT_EQ(rfxAddCLSUB(o.w, o.h, 0, s.get(), nullptr), 0u);
    o.commit();
    EXPECT_EQ(o.h->ObjectMsgCount, 5);
    // Gone without a checkpoint: the set is lost with everything in it.
    rfxDisconnectCache(o.w, o.h);
    o.h = nullptr;
  }
  // One message per object changed (Q1 changed three times), plus Q2's last add and its removal.
  EXPECT_EQ(messages(qmp.name(), rfiCORREL_OBJECT), 5);
  ASSERT_EQ(new_cache(), 0u);
  Owner o(qmp.name());
  ASSERT_EQ(o.rc, 0u);
  EXPECT_TRUE(o.h->pHeader->HeaderFlags & rfxHF_RESTORED);
  EXPECT_FALSE(o.h->pHeader->HeaderFlags & rfxHF_RESTORING);
  rfxCLUSTER_Q *q1 = o.find_q("Q1");
  ASSERT_NE(q1, nullptr);
  EXPECT_EQ(std::string(q1->QDesc, 5), "three");
  EXPECT_TRUE(q1->QueueFlags & rfxQF_NOT_RECONCILED);
  EXPECT_EQ(o.find_q("Q2"), nullptr);
  EXPECT_EQ(o.h->ObjectMsgCount, 5);
  uint32_t count = 1;
  rfxCLUSTER_Q_MGR *mgr[1];
  std::string ch = pad("TO.QMX", 20);
  ASSERT_EQ(rfxQueryCLQMGR(o.w, o.h, 0, 0, rfxKEY_CHANNEL, ch.data(), &count, mgr, 0, nullptr), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(mgr[0]->ChannelState, 0u);  // not hardened
  EXPECT_EQ(mgr[0]->ChannelDef.ExitListsLen, 12u);
  EXPECT_EQ(reinterpret_cast<unsigned char *>(mgr[0])[1944 + 11], 0x01);
  auto *e = zvo::cluster::first_entry(o.h, mgr[0], mgr[0]->Clusters);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Seq, 3);
  // The restored record knows its message: the next change replaces it.
  add_queue(o, "Q1", "four");
  o.commit();
  EXPECT_EQ(messages(qmp.name(), rfiCORREL_OBJECT), 5);
}

// Two changes of one object in one unit of work: the second cannot take
// back the first one's message, which is not yet committed, so both stay;
// they are counted as they are on the queue, and a restore replays them in
// order.
TEST_F(Hardening, TwoChangesOfOneObjectInOneUnitOfWorkAreCountedAsTheyAre) {
  {
    Owner o(qmp.name());
    ASSERT_EQ(o.rc, 0u);
    for (const char *d : {"one", "two"}) {
      rfxCLUSTER_Q q = make_clq("Q1", "U1", rfxQF_LOCAL);
      put(q.QDesc, d, 64);
      rfxCLUSTER e = make_entry("CL1", 5);
      ASSERT_EQ(rfxAddCLQ(o.w, o.h, 0, &q, &e, nullptr), 0u);
    }
    o.commit();
    EXPECT_EQ(messages(qmp.name(), rfiCORREL_OBJECT), 2);
    EXPECT_EQ(o.h->ObjectMsgCount, 2);
    add_queue(o, "Q1", "three");
    EXPECT_EQ(o.h->ObjectMsgCount, messages(qmp.name(), rfiCORREL_OBJECT));
    rfxDisconnectCache(o.w, o.h);
    o.h = nullptr;
  }
  ASSERT_EQ(new_cache(), 0u);
  Owner o(qmp.name());
  ASSERT_EQ(o.rc, 0u);
  ASSERT_NE(o.find_q("Q1"), nullptr);
  EXPECT_EQ(std::string(o.find_q("Q1")->QDesc, 5), "three");
  EXPECT_EQ(o.h->ObjectMsgCount, messages(qmp.name(), rfiCORREL_OBJECT));
  add_queue(o, "Q1", "four");
  EXPECT_EQ(o.h->ObjectMsgCount, messages(qmp.name(), rfiCORREL_OBJECT));
}

TEST_F(Hardening, ACheckpointReplacesObjectMessagesAndSurvivesARestart) {
  {
    Owner o(qmp.name());
    ASSERT_EQ(o.rc, 0u);
    for (int i = 0; i < 300; ++i) add_queue(o, "Q" + std::to_string(i), "queue " + std::to_string(i));
    o.commit();
    EXPECT_EQ(messages(qmp.name(), rfiCORREL_OBJECT), 300);
    ASSERT_EQ(rfiHardenCache(o.w, o.h), 0u) << std::hex << o.w->ErrorBlock.RetCode << " " << std::dec
                                            << o.w->ErrorBlock.rc1;
    EXPECT_EQ(o.h->ObjectMsgCount, 0);
    o.term(true);
  }
  EXPECT_EQ(messages(qmp.name(), rfiCORREL_OBJECT), 0);
  EXPECT_EQ(messages(qmp.name(), rfiCORREL_CHECKPOINT), 2);  // 300 records of 524 bytes: two buffers of 100,000
  ASSERT_EQ(new_cache(), 0u);
  Owner o(qmp.name());
  ASSERT_EQ(o.rc, 0u);
  for (int i = 0; i < 300; i += 37) {
    rfxCLUSTER_Q *q = o.find_q("Q" + std::to_string(i));
    ASSERT_NE(q, nullptr) << i;
    EXPECT_EQ(std::string(q->QDesc, 6 + std::to_string(i).size()), "queue " + std::to_string(i));
    EXPECT_EQ(zvo::cluster::record_of(q)->State.Flags & 1, 1);
  }
  // A checkpoint with nothing in the cache leaves no checkpoint message.
  o.term(true);
  ASSERT_EQ(new_cache(), 0u);
  {
    Owner empty(qmp.name());
    ASSERT_EQ(empty.rc, 0u);
    for (int i = 0; i < 300; ++i) {
      rfxCLUSTER_Q *q = empty.find_q("Q" + std::to_string(i));
      ASSERT_NE(q, nullptr);
      rfxCLUSTER probe = make_entry("CL1");
      ASSERT_EQ(rfxDeleteCLQ(empty.w, empty.h, rfxDO_REMOVE, q, &probe, &q), 0u);
    }
    empty.commit();
    empty.term(true);
  }
  EXPECT_EQ(messages(qmp.name(), rfiCORREL_CHECKPOINT), 0);
  EXPECT_EQ(messages(qmp.name(), rfiCORREL_OBJECT), 0);
}

TEST_F(Hardening, NamedRecords) {
  Owner o(qmp.name());
  ASSERT_EQ(o.rc, 0u);
  char data[40];
  for (int i = 0; i < 40; ++i) data[i] = static_cast<char>(i);
  ASSERT_EQ(rfxWriteRecord(o.w, o.h, "STATE001", 40, data), 0u);
  o.commit();
  ASSERT_EQ(rfxWriteRecord(o.w, o.h, "STATE001", 40, data), 0u);  // replaces
  o.commit();
  char buf[64];
  uint32_t len = 10;
  EXPECT_EQ(rfxReadRecord(o.w, o.h, "STATE001", &len, buf), rfxRC_TRUNCATED);
  EXPECT_EQ(len, 40u);
  len = sizeof buf;
  ASSERT_EQ(rfxReadRecord(o.w, o.h, "STATE001", &len, buf), 0u);
  EXPECT_EQ(len, 40u);
  EXPECT_EQ(std::memcmp(buf, data, 40), 0);
  len = sizeof buf;
  EXPECT_EQ(rfxReadRecord(o.w, o.h, "NOTTHERE", &len, buf), rfxRC_NOT_FOUND);
  std::string correl = std::string(rfiCORREL_RECORD) + "STATE001";
  EXPECT_EQ(messages(qmp.name(), correl.c_str()), 1);
}

TEST_F(Hardening, DamagedRecordsStopTheRestoreWithoutHarm) {
  // Records that lie about their lengths, and an unknown action.
  struct Case {
    std::vector<unsigned char> bytes;
  } cases[] = {
      {{0x08, 0x00, 'C', 0, 1, 2, 3, 4}},           // a queue image far too short
      {{0xFF, 0xFF, 'A', 0}},                        // longer than its message
      {{0x08, 0x00, 'Z', 0, 0, 0, 0, 0}},           // no such action
  };
  for (const Case &k : cases) {
    ASSERT_EQ(new_cache(), 0u);
    {
      Owner o(qmp.name());
      ASSERT_EQ(o.rc, 0u);
      KVMD md = KVMD_DEFAULT;
      std::memcpy(md.CorrelId, rfiCORREL_OBJECT, 24);
      KVPMO pmo = KVPMO_DEFAULT;
      int32_t cc = 0, reason = 0;
      KVPUT(o.w->hConn, static_cast<KVHOBJ>(o.h->hObjRepository), &md, &pmo, static_cast<int32_t>(k.bytes.size()),
            const_cast<unsigned char *>(k.bytes.data()), &cc, &reason);
      ASSERT_NE(cc, KVCC_FAILED);
      o.commit();
      rfxDisconnectCache(o.w, o.h);
      o.h = nullptr;
    }
    ASSERT_EQ(new_cache(), 0u);
    Owner again(qmp.name());
    EXPECT_EQ(again.rc, rfxRC_BAD_ACTION);
    EXPECT_FALSE(again.h->pHeader->HeaderFlags & rfxHF_RESTORING);
    // Take the bad message away for the next case.
    KVMD md = KVMD_DEFAULT;
    std::memcpy(md.CorrelId, rfiCORREL_OBJECT, 24);
    KVGMO gmo = KVGMO_DEFAULT;
    gmo.Version = 2;
    gmo.Options = KVGMO_ACCEPT_TRUNCATED_MSG;
    gmo.MatchOptions = KVMO_MATCH_CORREL_ID;
    int32_t cc = 0, reason = 0, len = 0;
    KVGET(again.w->hConn, static_cast<KVHOBJ>(again.h->hObjRepository), &md, &gmo, 0, nullptr, &len, &cc, &reason);
    again.commit();
    rfxDisconnectCache(again.w, again.h);
    again.h = nullptr;
  }
}

TEST_F(Hardening, ChannelNoticesOnDeleteAndRestore) {
  {
    Owner o(qmp.name());
    ASSERT_EQ(o.rc, 0u);
    // Two queue managers reached through one channel: deleting one tells
    // the running channel, once.
    rfxCLUSTER_Q_MGR *a = nullptr, *b = nullptr;
    ClqMgr ma = make_clqmgr("QMA", "UA", "TO.SHARED", rfxQMF_IN_USE | rfxQMF_CLUSSDR_AUTO);
    ClqMgr mb = make_clqmgr("QMB", "UB", "TO.SHARED", rfxQMF_IN_USE | rfxQMF_CLUSSDR_AUTO);
    ASSERT_EQ(rfxAddCLQMGR(o.w, o.h, 0, ma.get(), nullptr, &a), 0u);
    ASSERT_EQ(rfxAddCLQMGR(o.w, o.h, 0, mb.get(), nullptr, &b), 0u);
    ASSERT_EQ(rfxDeleteCLQMGR(o.w, o.h, rfxDO_BY_IDENTITY, mb.get(), nullptr, &b), 0u);
    EXPECT_EQ(b->CacheFlags, rfxCF_DELETED);
    // A live object whose channel could not be deleted earlier.
    ClqMgr mt = make_clqmgr("QMT", "UT", "TO.QMT", rfxQMF_IN_USE | rfxQMF_TBD);
    rfxCLUSTER_Q_MGR *t = nullptr;
    ASSERT_EQ(rfxAddCLQMGR(o.w, o.h, 0, mt.get(), nullptr, &t), 0u);
    o.commit();
  }
  EXPECT_EQ(messages(qmp.name(), "TO.SHARED", rfxTRANSMIT_QUEUE, 9), 1);
  ASSERT_EQ(new_cache(), 0u);
  Owner o(qmp.name());
  ASSERT_EQ(o.rc, 0u);
  // The restore asks the repository manager to deal with the channel again.
  EXPECT_EQ(messages(qmp.name(), "", rfxCOMMAND_QUEUE, 0), 1);
}

// An owner in a process of its own: commits one queue, then adds another
// without committing and waits to be killed.
TEST(ClusterChild, DISABLED_Owner) {
  const char *qm = std::getenv("CLU_QM");
  ASSERT_NE(qm, nullptr);
  Owner o(qm);
  ASSERT_EQ(o.rc, 0u);
  rfxCLUSTER_Q q = make_clq("COMMITTED", "U1");
  rfxCLUSTER e = make_entry("CL1");
  ASSERT_EQ(rfxAddCLQ(o.w, o.h, 0, &q, &e, nullptr), 0u);
  o.commit();
  rfxCLUSTER_Q lost = make_clq("UNCOMMITTED", "U1");
  ASSERT_EQ(rfxAddCLQ(o.w, o.h, 0, &lost, &e, nullptr), 0u);
  child_say("added");
  child_read();
}

TEST_F(Hardening, AnOwnerKilledMidChangeLosesOnlyWhatItHadNotCommitted) {
  {
    Child owner("ClusterChild.DISABLED_Owner", {{"CLU_QM", qmp.name()}});
    ASSERT_EQ(owner.read_line(), "added");
    owner.kill9();
  }
  // The server lets the dead owner's handles go when it sees its connection
  // close, after the kill has returned; the next owner opens the repository
  // queue for itself alone only then.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (open_for_input(qmp.name(), rfxREPOSITORY_QUEUE) != 0 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(open_for_input(qmp.name(), rfxREPOSITORY_QUEUE), 0);
  ASSERT_EQ(new_cache(), 0u);
  Owner o(qmp.name());
  ASSERT_EQ(o.rc, 0u);
  EXPECT_NE(o.find_q("COMMITTED"), nullptr);
  EXPECT_EQ(o.find_q("UNCOMMITTED"), nullptr);
}

}  // namespace
