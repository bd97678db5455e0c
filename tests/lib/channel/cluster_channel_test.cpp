// Start and stop of a cluster channel known only to the cluster cache: the
// definition comes from the cache, the channel program is told so, and the
// stop writes the channel's state into the cache object.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/cluster/cluster_internal.h"
#include "tests/lib/channel/control_support.h"
#include "zvo/cluster.h"

namespace {

using chtest::pad;

// Builds a cluster cache in the queue manager's subpool and fills it through owner_, a second
// work, while the channel calls under test run on work_. Those calls therefore have to find the
// cache for themselves, and tests observe their effect through the object add_sender() returns.
class ClusterChannelTest : public chtest::ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    HSUBPOOL sp{};
    ASSERT_EQ(kvzSubpoolForQM("QM1", &sp), 0u);
    ASSERT_EQ(zvo::cluster::create_cache(sp, {}, &set_), 0u);
    // The switch outlasts the fixture, so TearDown turns it off again.
    zvo::cluster::set_unhardened(true);
    owner_ = works_.make();
    ASSERT_EQ(rfxConnectCache(owner_, &cache_, 1), 0u);
  }
  void TearDown() override {
    // The cache is disconnected before the base class runs, since that releases owner_ along with
    // the other works. The pointer is still null if SetUp stopped early.
    if (cache_ != nullptr) rfxDisconnectCache(owner_, cache_);
    zvo::cluster::set_unhardened(false);
    ControlTest::TearDown();
  }
  // A cluster-sender object of the channel, as the repository adds it.
  rfxCLUSTER_Q_MGR *add_sender(const std::string &channel) {
    // Whole words keep the object aligned: (1944 + 3) / 4 gives 486 words, or 1944 zeroed bytes.
    std::vector<uint32_t> words((1944 + 3) / 4, 0);
    auto *o = reinterpret_cast<rfxCLUSTER_Q_MGR *>(words.data());
    std::memcpy(o->EyeCatcher, rfxCLUSTER_Q_MGR_EYECATCHER, 4);
    o->Length = rfxCLUSTER_Q_MGR_PUBLIC;
    o->QMFlags = rfxQMF_IN_USE;
    std::memcpy(o->UUID, pad("UUID.QM2", 48).data(), 48);
    std::memcpy(o->QMName, pad("QM2", 48).data(), 48);
    o->ChannelDef = def(channel, rrxCHLTYPE_CLUSSDR, "SYSTEM.CLUSTER.TRANSMIT.QUEUE");
    rfxCLUSTER e{};
    std::memcpy(e.Cluster, pad("CL1", 48).data(), 48);
    e.Seq = 1;
    e.ClusFlags = rfxQMF_JOINED;
    rfxCLUSTER_Q_MGR *out = nullptr;
    EXPECT_EQ(rfxAddCLQMGR(owner_, cache_, 0, o, &e, &out), 0u);
    // Points to the cache's own object, not to the local buffer, which is gone after the return.
    // Changes that later calls make in the cache are visible through it.
    return out;
  }
  HSHMEMS set_{};
  cccWORK *owner_ = nullptr;
  rfxCACHE_HANDLE *cache_ = nullptr;
};

TEST_F(ClusterChannelTest, AChannelOnlyTheCacheKnowsIsStartedWithItsCacheDefinition) {
  // There is deliberately no define() here, so the channel file cannot supply the definition.
  rfxCLUSTER_Q_MGR *o = add_sender("TO.QM2");
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(rrxStartChannel(pad("TO.QM2", 20).c_str(), 1, work_, nullptr), 0u)
      << std::hex << work_->ErrorBlock.RetCode;
  ASSERT_TRUE(eventually([&] { return starts("TO.QM2").size() == 1; }));
  // The fake program logs its arguments in brackets; -f is how it learns that the definition came
  // from the cache.
  EXPECT_NE(starts("TO.QM2")[0].find("[-f]"), std::string::npos) << starts("TO.QM2")[0];
  EXPECT_EQ(work_->WorkFlags & cccWF_CLUSTER_DEF, 0u) << "the flag was the call's own";

  // Its stop records a stopped channel and tells the cache.
  ASSERT_EQ(rrxStopChannel(pad("TO.QM2", 20).c_str(), 0, rriSTOP_QUIESCE, nullptr, 0, work_, nullptr), 0u)
      << std::hex << work_->ErrorBlock.RetCode;
  // The cache keeps states in its own form, so the expected value is converted before comparing.
  EXPECT_EQ(o->ChannelState, rriCacheStatus(rriSTATE_DISABLED));
  rrxSTATUS_ENTRY *e = entry("TO.QM2");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(state(e), rriSTATE_DISABLED);
}

TEST_F(ClusterChannelTest, ResetOfACacheChannelChangesTheCachesCopyAndTellsTheRepository) {
  rfxCLUSTER_Q_MGR *o = add_sender("TO.QM2");
  ASSERT_NE(o, nullptr);
  ASSERT_EQ(rrxResetChannel(pad("TO.QM2", 20).c_str(), 42, work_), 0u) << std::hex << work_->ErrorBlock.RetCode;
  EXPECT_EQ(o->ChannelDef.NewSeqNum, 42);
  auto got = drain(rriCLUSTER_COMMAND_QUEUE);
  ASSERT_EQ(got.size(), 1u);
  chtest::Pcf p = chtest::parse_pcf(got[0].data);
  EXPECT_EQ(p.command, rriCMD_REPOS_RESET_CHANNEL);
  // The command carries the name at its full width of 20, unlike the event messages, whose names
  // come without padding.
  EXPECT_EQ(p.parms.at(0).text, pad("TO.QM2", 20));
}

TEST_F(ClusterChannelTest, DeletingAClusterSenderTheCacheStillHasKeepsItsStatus) {
  rfxCLUSTER_Q_MGR *o = add_sender("AUTO.QM2");
  ASSERT_NE(o, nullptr);
  // The same definition goes into the channel file, so deleting it there still leaves the copy in
  // the cache.
  rrxCHANNEL_DEF d = o->ChannelDef;
  define(d);
  rrxSTATUS_ENTRY *e = nullptr;
  ASSERT_EQ(rriAddStatusEntry(&d, rriADD_CHANNEL, &e, work_), 0u);
  // Owner flag and state are set by hand to resemble a channel that ended and waits for a retry,
  // not one still running.
  e->EntryFlags &= static_cast<uint8_t>(~rriSF_OWNED);
  rrxSTATUS_SYNC(e)->State = e->SavedState = rriSTATE_RETRY;
  ASSERT_EQ(rrxDeleteChannel(nullptr, pad("AUTO.QM2", 20).c_str(), nullptr, work_, nullptr), 0u)
      << std::hex << work_->ErrorBlock.RetCode;
  EXPECT_NE(entry("AUTO.QM2"), nullptr) << "kept while the cache has the channel";
  // The cache's own delete of its last object removes it.
  ASSERT_EQ(rrxDeleteChannel(nullptr, pad("AUTO.QM2", 20).c_str(), &d, work_, cache_), 0u)
      << std::hex << work_->ErrorBlock.RetCode;
  EXPECT_EQ(entry("AUTO.QM2"), nullptr);
}

TEST_F(ClusterChannelTest, ARestoredCacheChannelIsMarkedAsOneAndTheNextIsNot) {
  ASSERT_NE(add_sender("A.CLUSTER"), nullptr);
  define(def("B.PLAIN", rrxCHLTYPE_SDR));
  // A plain channel beside a cluster one shows that the mark given to the first does not leak into
  // the second.
  for (const char *n : {"A.CLUSTER", "B.PLAIN"}) {
    rrxSYNC r{};
    // The names and addresses are blank-filled fields, while the initialiser above leaves them
    // full of nulls.
    std::memset(r.XmitQ, ' ', 48);
    std::memcpy(r.Channel, pad(n, 20).data(), 20);
    std::memset(r.Address, ' ', 264);
    r.State = rriSTATE_RETRY;
    r.ShortRetriesLeft = 1;
    ASSERT_EQ(rriSaveChannelStatus(work_, pad(n, 20).c_str(), &r), 0u);
  }
  ASSERT_EQ(rrxRestoreChannelStatus(work_), 0u) << std::hex << work_->ErrorBlock.RetCode;
  rrxSTATUS_ENTRY *a = entry("A.CLUSTER"), *b = entry("B.PLAIN");
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a->EntryFlags & rriSF_CLUSTER, 0);
  EXPECT_EQ(b->EntryFlags & rriSF_CLUSTER, 0);
  EXPECT_EQ(state(a), rriSTATE_RETRY);
  // The work's flag must be gone as well, or the next call on this work would treat its channel as
  // a cluster one.
  EXPECT_EQ(work_->WorkFlags & cccWF_CLUSTER_DEF, 0u);
}

TEST_F(ClusterChannelTest, AChannelInNeitherTheFileNorTheCacheIsNotDefined) {
  EXPECT_EQ(rrxStartChannel(pad("NOWHERE", 20).c_str(), 1, work_, nullptr), 0x20009519u);
  // Each failing call records its error in the work, so the block is emptied before the next call
  // is tried.
  work_->ErrorBlock = rrxERROR{};
  EXPECT_EQ(rrxStopChannel(pad("NOWHERE", 20).c_str(), 0, rriSTOP_QUIESCE, nullptr, 0, work_, nullptr), 0x20009519u);
  work_->ErrorBlock = rrxERROR{};
  EXPECT_EQ(rrxResetChannel(pad("NOWHERE", 20).c_str(), 1, work_), 0x20009519u);
}

}  // namespace
