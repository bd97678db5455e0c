// Garbage collection while readers in other processes query, enumerate
// and hold old versions: nothing a reader is handed may be freed under it,
// and nothing freed may be lost to the free chains.
#include "tests/lib/cluster/cluster_support.h"

using namespace clutest;

namespace {

// An enumerator that connects, waits to be told to go, then enumerates the
// queues and reports the eye-catcher of every object it was handed.
TEST(ClusterChild, DISABLED_EyeCatcherEnumerator) {
  ChildReader c;
  ASSERT_EQ(c.rc, 0u);
  child_say("connected");
  child_read();
  std::string seen;
  auto cb = [](cccWORK *, void *obj, void *user) -> uint32_t {
    auto *b = static_cast<unsigned char *>(obj);
    char text[16];
    if (std::memcmp(b, rfxCLUSTER_Q_EYECATCHER, 4) == 0)
      std::snprintf(text, sizeof text, "WQR|");
    else
      std::snprintf(text, sizeof text, "%02x%02x%02x%02x|", b[0], b[1], b[2], b[3]);
    *static_cast<std::string *>(user) += text;
    return 0;
  };
  ASSERT_EQ(rfxEnumCLQ(c.w, c.h, 0, cb, &seen, 0), 0u);
  child_say(seen);
  child_read();
}

// A reader stopped halfway through a step of the storage layer, with the
// cache mutex held, until it is killed: after taking its registration area
// off the free chains and before chaining it, after unchaining it and
// before freeing it, or after taking a free area off one free chain only.
TEST(ClusterChild, DISABLED_KilledHalfway) {
  ChildReader c;
  ASSERT_EQ(c.rc, 0u);
  std::string where = std::getenv("CLU_STEP") ? std::getenv("CLU_STEP") : "";
  zvo::cluster::CacheLock lock(c.h);
  rfxCACHE_HEADER *hdr = c.h->pHeader;
  uint32_t size = 0;
  if (where == "allocated") {
    uint32_t link = 0;
    ASSERT_EQ(rfiAllocCacheArea(c.w, c.h, 1, 28 + 4 * rfxREG_INITIAL_SLOTS, &link), 0u);
  } else if (where == "unchained") {
    uint32_t mine = zvo::cluster::link_of(c.h, c.h->pRegs);
    for (uint32_t *prev = &hdr->Registrations; *prev != 0;
         prev = &zvo::cluster::at<rfxREGISTRATION>(c.h, *prev)->Next) {
      if (*prev == mine) {
        *prev = c.h->pRegs->Next;
        break;
      }
    }
  } else {
    auto *a = zvo::cluster::at<rfxAREA>(c.h, hdr->FreeOffsetChain);
    ASSERT_NE(a, nullptr);
    size = a->Size;
    hdr->FreeOffsetChain = a->NextOffset;
  }
  child_say("ready " + std::to_string(size));
  child_read();
}

// A reader that connects and disconnects for ever, a byte for each
// connection.
TEST(ClusterChild, DISABLED_ConnectLoop) {
  Work w(std::getenv("CLU_QM") ? std::getenv("CLU_QM") : "");
  for (;;) {
    rfxCACHE_HANDLE *h = nullptr;
    ASSERT_EQ(rfxConnectCache(w, &h, 0), 0u);
    child_say("c");
    rfxDisconnectCache(w, h);
  }
}

class Collection : public OwnedCache {
 protected:

  void SetUp() override { ASSERT_EQ(owner.rc, 0u); }
  rfxCLUSTER_Q *add_q(const std::string &name, const std::string &uuid = "U1", const char *cluster = nullptr) {
    rfxCLUSTER_Q q = make_clq(name, uuid);
    rfxCLUSTER e = make_entry(cluster ? cluster : "CL1");
    rfxCLUSTER_Q *out = nullptr;
    EXPECT_EQ(rfxAddCLQ(w, h, 0, &q, cluster ? &e : nullptr, &out), 0u);
    return out;
  }
  void remove_q(const std::string &name, const std::string &uuid = "U1") {
    rfxCLUSTER_Q q = make_clq(name, uuid);
    rfxCLUSTER_Q *out = nullptr;
    ASSERT_EQ(rfxDeleteCLQ(w, h, rfxDO_REMOVE | rfxDO_BY_IDENTITY, &q, nullptr, &out), 0u);
  }
  rfxCLUSTER_Q_MGR *add_qm(const std::string &qm, const std::string &uuid, const std::string &channel) {
    ClqMgr m = make_clqmgr(qm, uuid, channel);
    rfxCLUSTER_Q_MGR *out = nullptr;
    EXPECT_EQ(rfxAddCLQMGR(w, h, 0, m.get(), nullptr, &out), 0u);
    return out;
  }
  // The queue managers a query by key type finds, by channel name.
  std::string query_qm(uint32_t key_type, const std::string &key) {
    uint32_t count = 4;
    rfxCLUSTER_Q_MGR *found[4] = {};
    std::string k = pad(key, 48);
    EXPECT_EQ(rfxQueryCLQMGR(w, h, 0, 0, key_type, k.data(), &count, found, 0, nullptr), 0u);
    std::string out;
    for (uint32_t i = 0; i < count && i < 4; ++i) out += std::string(found[i]->ChannelDef.ChannelName, 5) + " ";
    return out;
  }
  bool collecting() const { return (__atomic_load_n(&h->pHeader->HeaderFlags, __ATOMIC_SEQ_CST) & rfxHF_COLLECTING) != 0; }
};

// An enumeration that has to wait for a collection starts from the chain
// head as it is after the collection, not from one it read before: here
// the old head is freed and its area reused by a subscription.
TEST_F(Collection, AnEnumerationThatWaitsStartsFromTheHeadAfterTheCollection) {
  rfxCLUSTER_Q *first = add_q("AAAAQ");
  add_q("BBBQ1");
  add_q("BBBQ2");
  uint32_t first_link = zvo::cluster::link_of(h, zvo::cluster::record_of(first));
  remove_q("AAAAQ");
  ASSERT_EQ(h->pHeader->AsciiCLQ, first_link);  // the head is now a dead record

  Child enumerator("ClusterChild.DISABLED_EyeCatcherEnumerator", {{"CLU_QM", env.qm()}}, true);
  ASSERT_EQ(enumerator.read_line(), "connected");
  // A collection under way (the flag is raised here, so that the collection
  // below sweeps at once and leaves the enumerator waiting until the area
  // has been reused); the enumerator's wait shows as a debug line.
  __atomic_fetch_or(&h->pHeader->HeaderFlags, rfxHF_COLLECTING | rfxHF_DEBUG, __ATOMIC_SEQ_CST);
  enumerator.say("go");
  ASSERT_TRUE(enumerator.output_shows("Waiting for garbage collection"));
  __atomic_fetch_and(&h->pHeader->HeaderFlags, ~rfxHF_DEBUG, __ATOMIC_SEQ_CST);
  ASSERT_EQ(rfxCheckRegister(w, h), 0u);
  ASSERT_NE(h->pHeader->AsciiCLQ, first_link);
  // A subscription of the freed record's size takes its area.
  ClSub s = make_clsub("SUB1", "U1", 0x4, sizeof(rfxCLQ_RECORD) - offsetof(rfxCLSUB_RECORD, Object) - 184);
  std::memset(reinterpret_cast<unsigned char *>(s.get()) + 184, 0, s->Length - 184);
  rfxCLUSTER_SUB *sub = nullptr;
  ASSERT_EQ(rfxAddCLSUB(w, h, 0, s.get(), &sub), 0u);
  ASSERT_EQ(zvo::cluster::link_of(h, zvo::cluster::record_of(sub)), first_link);
  __atomic_fetch_and(&h->pHeader->HeaderFlags, ~rfxHF_COLLECTING, __ATOMIC_SEQ_CST);
  EXPECT_EQ(enumerator.read_line(), "WQR|WQR|");
  enumerator.say("end");
  EXPECT_EQ(enumerator.wait_exit(), 0);
}

// Two queue managers of one identifier, reached by different channels: a
// newer version of one whose Prev names a freed area that the other's new
// version now occupies is still another object, and both are found.
TEST_F(Collection, AQueryByIdentifierKeepsObjectsApartWhateverAStalePrevNames) {
  add_qm("QMP", "PU", "TO.PY");
  add_qm("QMP", "PU", "TO.PV");
  rfxCLUSTER_Q_MGR *v2 = add_qm("QMP", "PU", "TO.PV");
  ASSERT_EQ(rfxCheckRegister(w, h), 0u);  // frees the first TO.PV
  rfxCLUSTER_Q_MGR *y2 = add_qm("QMP", "PU", "TO.PY");
  ASSERT_EQ(zvo::cluster::record_of(v2)->Prev, zvo::cluster::link_of(h, zvo::cluster::record_of(y2)));
  EXPECT_EQ(query_qm(rfxKEY_UUID, "PU"), "TO.PY TO.PV ");
  EXPECT_EQ(query_qm(rfxKEY_QMNAME, "QMP"), "TO.PV TO.PY ");
  // Versions of one object still come back as the newest only.
  add_qm("QMP", "PU", "TO.PV");
  EXPECT_EQ(query_qm(rfxKEY_UUID, "PU"), "TO.PY TO.PV ");
}

// A reader holds the first version of a queue; the second, with an entry
// of its own at the head of the shared chain, is removed and collected
// first. The entry only it reached goes with it, the rest with the first
// version once the reader lets go.
TEST_F(Collection, EntriesOnlyACollectedNewestVersionReachedGoWithIt) {
  add_q("Q1", "U1", "CL1");
  Child reader("ClusterChild.DISABLED_Reader", {{"CLU_QM", env.qm()}});
  ASSERT_EQ(reader.read_line().substr(0, 7), "found 1");
  rfxCLUSTER_Q *v2 = add_q("Q1", "U1", "CL2");
  ASSERT_NE(zvo::cluster::next_entry(h, zvo::cluster::first_entry(h, v2, v2->Clusters)), nullptr);
  remove_q("Q1");
  ASSERT_EQ(rfxCheckRegister(w, h), 0u);
  EXPECT_EQ(chain_records(h, "Q1"), 1);  // the one the reader holds
  reader.say("release");
  ASSERT_EQ(reader.read_line(), "released");
  ASSERT_EQ(rfxCheckRegister(w, h), 0u);
  EXPECT_EQ(chain_records(h, "Q1"), 0);
  EXPECT_EQ(cache_problems(w, h), "");
  reader.say("end");
  EXPECT_EQ(reader.wait_exit(), 0);
}

// A queue manager that leaves (deleted or removed) and joins again gets a
// record that does not take over the old one's entries; collecting the old
// record frees them too.
TEST_F(Collection, AQueueManagerThatLeavesAndJoinsAgainLeavesNoEntriesBehind) {
  for (uint32_t remove : {0u, rfxDO_REMOVE}) {
    SCOPED_TRACE(remove ? "removed" : "deleted");
    for (int cycle = 0; cycle < 20; ++cycle) {
      ClqMgr m = make_clqmgr("QMJ", "UJ", "TO.QMJ");
      rfxCLUSTER e = make_entry("CL1", cycle);
      rfxCLUSTER_Q_MGR *out = nullptr;
      ASSERT_EQ(rfxAddCLQMGR(w, h, 0, m.get(), &e, &out), 0u);
      ASSERT_EQ(rfxDeleteCLQMGR(w, h, remove | rfxDO_BY_IDENTITY | rfxDO_KEEP_CHANNEL, m.get(), nullptr, &out), 0u);
    }
    ClqMgr m = make_clqmgr("QMJ", "UJ", "TO.QMJ");
    rfxCLUSTER e = make_entry("CL1", 99);
    rfxCLUSTER_Q_MGR *out = nullptr;
    ASSERT_EQ(rfxAddCLQMGR(w, h, 0, m.get(), &e, &out), 0u);
    ASSERT_EQ(rfxCheckRegister(w, h), 0u);
    EXPECT_EQ(cache_problems(w, h), "");
    EXPECT_EQ(query_qm(rfxKEY_QMNAME, "QMJ"), "TO.QM ");
    ASSERT_EQ(rfxDeleteCLQMGR(w, h, rfxDO_REMOVE | rfxDO_BY_IDENTITY | rfxDO_KEEP_CHANNEL, m.get(), nullptr, &out), 0u);
    ASSERT_EQ(rfxCheckRegister(w, h), 0u);
    EXPECT_EQ(cache_problems(w, h), "");
  }
}

// What a reader killed at any point of connecting or disconnecting leaves
// (an area on no chain, a free area on one chain only) is taken back by the
// next collection, or mended by the next process to take the mutex.
TEST_F(Collection, AReaderKilledHalfwayThroughAStepOfTheStorageLosesNothing) {
  for (const char *step : {"allocated", "unchained", "taking"}) {
    SCOPED_TRACE(step);
    uint32_t spare = 0;
    ASSERT_EQ(rfiAllocCacheArea(w, h, 0, 400, &spare), 0u);
    ASSERT_EQ(rfiFreeCacheArea(w, h, 0, spare), 0u);
    Child child("ClusterChild.DISABLED_KilledHalfway", {{"CLU_QM", env.qm()}, {"CLU_STEP", step}});
    std::string ready = child.read_line();
    ASSERT_EQ(ready.substr(0, 6), "ready ");
    child.kill9();
    ASSERT_EQ(rfxCheckRegister(w, h), 0u);
    EXPECT_EQ(cache_problems(w, h), "");
    uint32_t size = static_cast<uint32_t>(std::stoul(ready.substr(6)));
    uint32_t again = 0;
    if (size != 0) {
      EXPECT_EQ(rfiAllocCacheArea(w, h, 0, size, &again), 0u);
    }
    if (again != 0) rfiFreeCacheArea(w, h, 0, again);
  }
}

TEST_F(Collection, ReadersKilledWhileConnectingAndDisconnectingLoseNothing) {
  for (int round = 0; round < 30; ++round) {
    Child child("ClusterChild.DISABLED_ConnectLoop", {{"CLU_QM", env.qm()}});
    for (int i = 0; i <= round % 7; ++i) ASSERT_EQ(child.read_line(), "c");
    child.kill9();
  }
  ASSERT_EQ(rfxCheckRegister(w, h), 0u);
  EXPECT_EQ(cache_problems(w, h), "");
  uint32_t areas = 0;
  for (uint32_t l = h->pHeader->Registrations; l; l = zvo::cluster::at<rfxREGISTRATION>(h, l)->Next) ++areas;
  EXPECT_EQ(areas, 1u);  // the owner's
}

}  // namespace
