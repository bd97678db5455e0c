// Objects, versions and queries: adds and deletes by the owner, what
// queries and enumerations return, and registration of the results.
#include <set>

#include "tests/lib/cluster/cluster_support.h"

using namespace clutest;

namespace {

// Both helpers add through the fixture's shared `w` and `h` and return the pointer the library
// wrote to `out`. They check with EXPECT, which doesn't stop the test, so after a failed add the
// caller carries on with whatever `out` holds, initially null.
class CacheObjects : public OwnedCache {
 protected:

  // Repeating a name and UUID makes a newer version of the same queue; the same name under another
  // UUID makes a separate queue.
  rfxCLUSTER_Q *add_q(const std::string &name, const std::string &uuid, const std::string &cluster = "CL1",
                      const std::string &desc = "") {
    rfxCLUSTER_Q q = make_clq(name, uuid);
    if (!desc.empty()) put(q.QDesc, desc, 64);
    rfxCLUSTER e = make_entry(cluster);
    rfxCLUSTER_Q *out = nullptr;
    EXPECT_EQ(rfxAddCLQ(w, h, 0, &q, &e, &out), 0u);
    return out;
  }
  // Pass 0 as `flags` for a queue manager that queries requiring rfxQMF_IN_USE must leave out.
  rfxCLUSTER_Q_MGR *add_qm(const std::string &qm, const std::string &uuid, const std::string &channel,
                           uint32_t flags = rfxQMF_IN_USE, const std::string &cluster = "CL1") {
    ClqMgr m = make_clqmgr(qm, uuid, channel, flags);
    rfxCLUSTER e = make_entry(cluster, 1, rfxQMF_JOINED);
    rfxCLUSTER_Q_MGR *out = nullptr;
    EXPECT_EQ(rfxAddCLQMGR(w, h, 0, m.get(), &e, &out), 0u);
    return out;
  }
};

TEST_F(CacheObjects, SameQueueSupersedesDifferentHostStaysLive) {
  rfxCLUSTER_Q *first = add_q("Q1", "U1", "CL1", "first");
  rfxCLUSTER_Q *second = add_q("Q1", "U1", "CL1", "second");
  rfxCLUSTER_Q *other = add_q("Q1", "U2");
  ASSERT_NE(first, second);
  // The superseded version is still readable through its old pointer; only its flag has changed.
  EXPECT_EQ(first->CacheFlags, rfxCF_CHANGED);
  EXPECT_EQ(second->CacheFlags, rfxCF_LIVE);
  EXPECT_EQ(other->CacheFlags, rfxCF_LIVE);
  // Prev leads from the newer version back to the one it replaced.
  EXPECT_EQ(zvo::cluster::record_of(second)->Prev, zvo::cluster::link_of(h, zvo::cluster::record_of(first)));
  // The two versions share one entry chain; the second entry superseded the first.
  auto *e2 = zvo::cluster::first_entry(h, second, second->Clusters);
  auto *e1 = zvo::cluster::first_entry(h, first, first->Clusters);
  ASSERT_NE(e2, nullptr);
  EXPECT_EQ(e1, e2);
  EXPECT_EQ(e2->CacheFlags, rfxCF_CHANGED);
  // The superseded entry comes first and its live replacement behind it, so an entry for a cluster
  // already on the chain doesn't go to the head.
  auto *e3 = zvo::cluster::next_entry(h, e2);
  ASSERT_NE(e3, nullptr);
  EXPECT_EQ(e3->CacheFlags, rfxCF_LIVE);

  // `count` carries the room in the array into the call and the number of matches out, so it is
  // set again before each query.
  uint32_t count = 10;
  rfxCLUSTER_Q *found[10];
  int32_t set = 0;
  std::string name = pad("Q1", 48);
  // With no flags given, only live versions match: `second` and `other`, but not `first`.
  ASSERT_EQ(rfxQueryCLQ(w, h, 0, 0, name.data(), nullptr, &count, found, &set), 0u);
  EXPECT_EQ(count, 2u);
  std::set<rfxCLUSTER_Q *> got(found, found + 2);
  EXPECT_EQ(got, (std::set<rfxCLUSTER_Q *>{second, other}));
  EXPECT_LE(set, -4);  // registered: this handle has no repository queue, so is not the owner
  rfxDeregister(w, h, -1, &set);
  EXPECT_EQ(set, 0);
  // With both versions matching, only the newest is returned.
  count = 10;
  // The UUID rules out `other`, and the wider flags let both U1 versions match. That leaves two
  // candidates, of which one is returned.
  ASSERT_EQ(rfxQueryCLQ(w, h, rfxCF_LIVE | rfxCF_CHANGED, 0, name.data(), pad("U1", 48).data(), &count, found, &set),
            0u);
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(found[0], second);
}

TEST_F(CacheObjects, EntriesForANewClusterGoToTheHead) {
  rfxCLUSTER_Q *q = add_q("Q1", "U1", "CL1");
  rfxCLUSTER e = make_entry("CL2", 7);
  rfxCLUSTER_Q *same = nullptr;
  // Passing the cached queue itself with an entry for another cluster adds only the entry; no new
  // version is made, so the same pointer comes back.
  ASSERT_EQ(rfxAddCLQ(w, h, 0, q, &e, &same), 0u);
  EXPECT_EQ(same, q);
  auto *first = zvo::cluster::first_entry(h, q, q->Clusters);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(first->Cluster, 3), "CL2");
  // The queue took over the sequence number 7 of the entry just added.
  EXPECT_EQ(q->Seq, 7);
  auto *second = zvo::cluster::next_entry(h, first);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(std::string(second->Cluster, 3), "CL1");
  EXPECT_EQ(second->CacheFlags, rfxCF_LIVE);
}

TEST_F(CacheObjects, DeletingEntriesOneByOne) {
  rfxCLUSTER_Q *q = add_q("Q1", "U1", "CL1");
  rfxCLUSTER e2 = make_entry("CL2");
  ASSERT_EQ(rfxAddCLQ(w, h, 0, q, &e2, &q), 0u);
  rfxCLUSTER probe1 = make_entry("CL1");
  rfxCLUSTER_Q *out = nullptr;
  // This deletes the CL1 entry alone; the queue stays live as long as another cluster's entry is
  // live.
  ASSERT_EQ(rfxDeleteCLQ(w, h, 0, q, &probe1, &out), 0u);
  EXPECT_EQ(q->CacheFlags, rfxCF_LIVE);  // still in CL2
  rfxCLUSTER probe2 = make_entry("CL2");
  ASSERT_EQ(rfxDeleteCLQ(w, h, rfxDO_REMOVE, q, &probe2, &out), 0u);
  EXPECT_EQ(q->CacheFlags, rfxCF_DELETED);  // one entry deleted, one removed
  EXPECT_EQ(out, q);
  // Refusals and absences.
  EXPECT_EQ(rfxDeleteCLQ(w, h, 0, q, nullptr, &out), rfxRC_CACHE_ERROR);
  EXPECT_EQ(out, nullptr);
  rfxCLUSTER_Q copy = make_clq("Q9", "U9");
  // `copy` lives outside the cache, so it is refused as an object to delete; with
  // rfxDO_BY_IDENTITY it serves as a search key instead, and the lookup merely finds nothing.
  EXPECT_EQ(rfxDeleteCLQ(w, h, 0, &copy, &probe1, &out), rfxRC_CACHE_ERROR);
  EXPECT_EQ(rfxDeleteCLQ(w, h, rfxDO_BY_IDENTITY, &copy, nullptr, &out), rfxRC_NOT_FOUND);
  // Add-if-missing adds it as deleted.
  ASSERT_EQ(rfxDeleteCLQ(w, h, rfxDO_BY_IDENTITY | rfxDO_ADD_IF_MISSING | rfxAO_AS_DELETED, &copy, nullptr, &out), 0u);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(out->CacheFlags, rfxCF_DELETED);
}

TEST_F(CacheObjects, AddsRefuseBadObjects) {
  rfxCLUSTER_Q q = make_clq("Q1", "U1");
  q.Length = 199;
  rfxCLUSTER_Q *out = nullptr;
  EXPECT_EQ(rfxAddCLQ(w, h, 0, &q, nullptr, &out), rfxRC_CACHE_ERROR);
  EXPECT_EQ(rfxAddCLQ(w, h, 0, nullptr, nullptr, &out), rfxRC_CACHE_ERROR);
  ClqMgr m = make_clqmgr("QM1", "U1", "TO.QM1");
  m.get()->Length = 200;
  rfxCLUSTER_Q_MGR *mo = nullptr;
  EXPECT_EQ(rfxAddCLQMGR(w, h, 0, m.get(), nullptr, &mo), rfxRC_CACHE_ERROR);
  EXPECT_EQ(mo, nullptr);
  ClSub s = make_clsub("S1", "U1");
  s->Length = 100;  // shorter than its own fields
  rfxCLUSTER_SUB *so = nullptr;
  EXPECT_EQ(rfxAddCLSUB(w, h, 0, s.get(), &so), rfxRC_CACHE_ERROR);
  // Both anchors are still 0, so the refused adds linked nothing into the cache.
  EXPECT_EQ(h->pHeader->AsciiCLQ, 0u);
  EXPECT_EQ(h->pHeader->AsciiCLSUB, 0u);
}

TEST_F(CacheObjects, QueueLinksFollowTheFirstQueueManagerOfTheirUuid) {
  rfxCLUSTER_Q *q = add_q("Q1", "U1");
  // The queue was added before its queue manager, so its link starts at 0 and is filled in when
  // the queue manager arrives. Q2 below takes the opposite order and gets the same link at once.
  EXPECT_EQ(zvo::cluster::record_of(q)->Qmgr, 0u);
  rfxCLUSTER_Q_MGR *m = add_qm("QM1", "U1", "TO.QM1.A");
  EXPECT_EQ(zvo::cluster::record_of(q)->Qmgr, zvo::cluster::link_of(h, zvo::cluster::record_of(m)));
  EXPECT_STREQ(std::string(m->ChannelDef.ShortConName, 15).c_str(), "127.0.0.1(1414)");
  rfxCLUSTER_Q *later = add_q("Q2", "U1");
  EXPECT_EQ(zvo::cluster::record_of(later)->Qmgr, zvo::cluster::record_of(q)->Qmgr);
}

TEST_F(CacheObjects, ChannelLookupsAndTheirFilters) {
  add_qm("QM1", "U1", "TO.QM1.A");
  add_qm("QM1", "U1", "TO.QM1.B");  // same UUID, another channel: both live
  add_qm("QM2", "U2", "TO.QM2", 0);  // not in use
  std::string qm1 = pad("QM1", 48);
  uint32_t count = 1;
  rfxCLUSTER_Q_MGR *found[4];
  int32_t set = 0;
  // The array really has four slots, so understating the room as one tests the count without
  // risking an overrun.
  ASSERT_EQ(rfxQueryCLQMGR(w, h, 0, rfxQMF_IN_USE, rfxKEY_QMNAME, qm1.data(), &count, found, 0, &set), 0u);
  EXPECT_EQ(count, 2u);  // room for one, two found
  struct Case {
    const char *channel;
    uint32_t options;
    uint32_t rc, count;
  } cases[] = {
      {"TO.QM1.A", 0, 0, 1},
      {"TO.QM2", 0, 0, 0},
      {"TO.QM2", rfxQO_INUSE_CHECK, rfxRC_NOT_IN_USE, 0},
      {"NO.SUCH", rfxQO_INUSE_CHECK, 0, 0},
  };
  // Without rfxQO_INUSE_CHECK a channel that is filtered out looks just like an unknown one:
  // return code 0, count 0. With it, TO.QM2 gives rfxRC_NOT_IN_USE, while NO.SUCH still gives 0.
  for (const Case &k : cases) {
    count = 4;
    std::string key = pad(k.channel, 20);
    EXPECT_EQ(rfxQueryCLQMGR(w, h, 0, rfxQMF_IN_USE, rfxKEY_CHANNEL, key.data(), &count, found, k.options, &set), k.rc)
        << k.channel;
    EXPECT_EQ(count, k.count) << k.channel;
  }
  count = 4;
  // Key kind 9 matches nothing, and that counts as an empty result, not an error.
  EXPECT_EQ(rfxQueryCLQMGR(w, h, 0, 0, 9, qm1.data(), &count, found, 0, &set), 0u);
  EXPECT_EQ(count, 0u);
}

TEST_F(CacheObjects, EnumerationVisitsLiveAndDeletedInNameOrder) {
  // The names go in out of order, so the sorted result must come from the enumeration.
  add_q("QB", "U1");
  add_q("QA", "U1");
  rfxCLUSTER_Q *c = add_q("QC", "U1");
  add_q("QA", "U1", "CL1", "newer");  // supersedes, so QA is visited once
  rfxCLUSTER probe = make_entry("CL1");
  // Deleted without rfxDO_REMOVE, QC is still visited.
  ASSERT_EQ(rfxDeleteCLQ(w, h, 0, c, &probe, &c), 0u);
  std::vector<std::string> seen;
  // The lambda captures nothing; the vector reaches it through the `user` argument.
  auto cb = [](cccWORK *, void *obj, void *user) -> uint32_t {
    auto *q = static_cast<rfxCLUSTER_Q *>(obj);
    static_cast<std::vector<std::string> *>(user)->push_back(std::string(q->QueueName, 2));
    return 0;
  };
  ASSERT_EQ(rfxEnumCLQ(w, h, 0, cb, &seen, 0), 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"QA", "QB", "QC"}));
  seen.clear();
  // A nonzero result stops the walk after the first object, yet rfxEnumCLQ itself returns 0, not
  // the callback's 1.
  auto stop = [](cccWORK *, void *obj, void *user) -> uint32_t {
    static_cast<std::vector<std::string> *>(user)->push_back(std::string(static_cast<rfxCLUSTER_Q *>(obj)->QueueName, 2));
    return 1;
  };
  EXPECT_EQ(rfxEnumCLQ(w, h, 0, stop, &seen, 0), 0u);
  EXPECT_EQ(seen.size(), 1u);
}

TEST_F(CacheObjects, MatchQueryGrowsItsArray) {
  // The 250 subscriptions share one name and differ only in UUID, so a single key matches them
  // all.
  for (int i = 0; i < 250; ++i) {
    ClSub s = make_clsub("TOPIC", "U" + std::to_string(i));
    rfxCLUSTER_SUB *out = nullptr;
    ASSERT_EQ(rfxAddCLSUB(w, h, 0, s.get(), &out), 0u);
  }
  uint32_t count = 0;
  rfxCLUSTER_SUB **array = nullptr;
  std::string name = pad("TOPIC", 48);
  ASSERT_EQ(rfxMatchQuery(w, h, 0, 0x4, name.data(), &count, &array), 0u);
  EXPECT_EQ(count, 250u);
  ASSERT_NE(array, nullptr);
  // A set drops repeated pointers, so 250 here means that growing the array neither lost nor
  // doubled a result.
  std::set<rfxCLUSTER_SUB *> distinct(array, array + count);
  EXPECT_EQ(distinct.size(), 250u);
  xcsFreeMem(20, array);
  // All bits of the mask must be present.
  count = 0;
  // Null array and set pointers make this a pure count. The same records matched 0x4 alone, so a
  // test for any one bit would count 250.
  ASSERT_EQ(rfxQueryCLSUB(w, h, 0, 0x4 | 0x8, name.data(), &count, nullptr, nullptr), 0u);
  EXPECT_EQ(count, 0u);
}

TEST_F(CacheObjects, KeysEndingInBlanksAndNulsDiffer) {
  rfxCLUSTER_Q a = make_clq("Q1", "U1");
  rfxCLUSTER_Q b = a;
  // NULs replace the 46 bytes after "Q1" in the 48-byte name, so the two keys differ only in their
  // padding.
  std::memset(b.QueueName + 2, 0, 46);
  EXPECT_FALSE(rfiSameClq(&a, &b));
  rfxCLUSTER_Q *out = nullptr;
  ASSERT_EQ(rfxAddCLQ(w, h, 0, &a, nullptr, &out), 0u);
  ASSERT_EQ(rfxAddCLQ(w, h, 0, &b, nullptr, &out), 0u);
  uint32_t count = 4;
  rfxCLUSTER_Q *found[4];
  ASSERT_EQ(rfxQueryCLQ(w, h, 0, 0, b.QueueName, nullptr, &count, found, nullptr), 0u);
  EXPECT_EQ(count, 1u);
  // The second add overwrote `out`, so it now points to the NUL-padded queue.
  EXPECT_EQ(found[0], out);
}

}  // namespace

namespace {

TEST_F(CacheObjects, CollectingAnOldQueueManagerMovesItsQueuesToTheNewVersion) {
  rfxCLUSTER_Q_MGR *old = add_qm("QM1", "U1", "TO.QM1");
  rfxCLUSTER_Q *q = add_q("Q1", "U1");
  ASSERT_EQ(zvo::cluster::record_of(q)->Qmgr, zvo::cluster::link_of(h, zvo::cluster::record_of(old)));
  rfxCLUSTER_Q_MGR *now = add_qm("QM1", "U1", "TO.QM1");
  EXPECT_EQ(old->CacheFlags, rfxCF_CHANGED);
  // This call does the collecting: afterwards the queue's link has moved from `old` to `now`.
  ASSERT_EQ(rfxCheckRegister(w, h), 0u);
  EXPECT_EQ(zvo::cluster::record_of(q)->Qmgr, zvo::cluster::link_of(h, zvo::cluster::record_of(now)));
  // The queue still finds its queue manager, and only the live version.
  uint32_t count = 4;
  rfxCLUSTER_Q_MGR *qms[4];
  rfxCLUSTER_Q *qs[4];
  int32_t s1 = 0, s2 = 0;
  std::string name = pad("Q1", 48);
  ASSERT_EQ(rfxQueryQCLQMGR(w, h, 0, name.data(), &count, qms, qs, 0, nullptr, &s1, &s2), 0u);
  ASSERT_EQ(count, 1u);
  EXPECT_EQ(qms[0], now);
  rfxDeregister(w, h, -1, &s1);
  rfxDeregister(w, h, -1, &s2);
  // When the last one goes, the links are cleared.
  rfxCLUSTER_Q_MGR copy = *now;
  rfxCLUSTER_Q_MGR *gone = nullptr;
  // Deleting by identity lets the call work from a copy, so the argument is not the cached record
  // being removed.
  ASSERT_EQ(rfxDeleteCLQMGR(w, h, rfxDO_REMOVE | rfxDO_BY_IDENTITY, &copy, nullptr, &gone), 0u);
  ASSERT_EQ(rfxCheckRegister(w, h), 0u);
  // No version of the queue manager is left to link to, so the queue is back at 0, as if none had
  // been added.
  EXPECT_EQ(zvo::cluster::record_of(q)->Qmgr, 0u);
}

}  // namespace
