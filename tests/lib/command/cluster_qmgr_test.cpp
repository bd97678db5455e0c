// Inquire Cluster Queue Manager against a real cluster cache: one response
// per queue manager and live cluster, the filters, and what a sender and a
// receiver definition answer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/cluster/cluster_internal.h"
#include "tests/lib/cluster/cluster_support.h"
#include "tests/lib/command/command_fixture.h"
#include "zvo/cluster.h"
#include "zvo/command.h"

namespace zvo::test {
namespace {

// Gives each test its own queue manager with a newly created cluster cache. The bench is a member,
// so the queue manager is there before SetUp looks up its subpool, and the cache has to be created
// before add can put records in it.
class ClusterQueueManagers : public ::testing::Test {
 protected:
  CommandBench bench{"CQMQM"};
  HSHMEMS set_{};

  void SetUp() override {
    HSUBPOOL sp{};
    ASSERT_EQ(kvzSubpoolForQM(bench.qm().name().c_str(), &sp), 0u);
    ASSERT_EQ(zvo::cluster::create_cache(sp, {}, &set_), 0u);
  }

  // The channel type follows the flags: a receiver when rfxQMF_CLUSRCVR_DEF is set, a sender
  // otherwise. Both kinds are given a password and a user id, so their absence from the receiver's
  // response comes from the processor and not from an empty record.
  void add(clutest::Work &w, rfxCACHE_HANDLE *h, const std::string &qm, const std::string &channel, uint32_t flags,
           const std::string &cluster) {
    clutest::ClqMgr m = clutest::make_clqmgr(qm, "UUID." + qm, channel, rfxQMF_IN_USE | flags);
    clutest::put(m.get()->ChannelDef.Password, "secret", 12);
    clutest::put(m.get()->ChannelDef.UserId, "usr", 12);
    m.get()->ChannelDef.ChlType = (flags & rfxQMF_CLUSRCVR_DEF) ? rrxCHLTYPE_CLUSRCVR : rrxCHLTYPE_CLUSSDR;
    rfxCLUSTER e = clutest::make_entry(cluster, 1, 0);
    rfxCLUSTER_Q_MGR *out = nullptr;
    ASSERT_EQ(rfxAddCLQMGR(w, h, 0, m.get(), &e, &out), 0u);
  }

  CommandBench::Outcome inquire(Msg &m) { return bench.run(pcmInquireClusterQueueManager, m); }
};

TEST_F(ClusterQueueManagers, OneResponsePerQueueManagerAndCluster) {
  {
    // The inner block destroys the writer's connection and work area before the inquiry runs.
    clutest::Work w(bench.qm().name());
    clutest::Connection owner(w, 1);
    ASSERT_EQ(owner.rc, 0u);
    clutest::Unhardened unhardened;
    add(w, owner.h, "QMA", "TO.QMA", rfxQMF_CLUSSDR_DEF, "CL1");
    add(w, owner.h, "QMB", "TO.QMB", rfxQMF_CLUSRCVR_DEF, "CL1");
  }

  Msg all(pcmCMD_INQUIRE_CLUSTER_Q_MGR);
  all.string(2031, "*");
  auto o = inquire(all);
  EXPECT_EQ(o.result, 1u);
  ASSERT_EQ(o.responses.size(), 2u);
  EXPECT_EQ(o.responses[0].header.Control, pcmCONTROL_NOT_LAST);
  EXPECT_EQ(o.responses[1].header.Control, pcmCONTROL_LAST);
  for (const auto &r : o.responses) {
    EXPECT_EQ(r.text_of(2029), "CL1");
    // The responses are told apart by name, because the test does not rely on which queue manager
    // is answered first.
    if (r.text_of(2031) == "QMA") {
      EXPECT_EQ(r.text_of(3501), "TO.QMA");
      EXPECT_EQ(r.int_of(1084), 1) << "a defined cluster sender";
      // The stored password has six letters and the answer twelve asterisks, so neither its text
      // nor its length shows.
      EXPECT_EQ(r.text_of(3518), "************");
      EXPECT_EQ(r.text_of(3517), "usr");
    } else {
      EXPECT_EQ(r.text_of(2031), "QMB");
      EXPECT_EQ(r.int_of(1084), 3) << "a cluster receiver";
      EXPECT_EQ(r.find(3517), nullptr);
      EXPECT_EQ(r.find(3518), nullptr);
      EXPECT_EQ(r.find(1527), nullptr);
    }
  }

  // A channel filter that matches one; a selection behind the identity.
  Msg one(pcmCMD_INQUIRE_CLUSTER_Q_MGR);
  // The name pattern fits both queue managers and the channel name leaves only QMB. One attribute
  // is selected, so the four parameters expected are that one and three that come without being
  // asked for.
  one.string(2031, "QM*").string(3501, "TO.QMB").int_list(pcmPI_CLUSQMGR_ATTRS, {3506});
  o = inquire(one);
  ASSERT_EQ(o.responses.size(), 1u);
  ASSERT_EQ(o.responses[0].parms.size(), 4u);
  EXPECT_EQ(o.responses[0].text_of(3506), "127.0.0.1(1414)");

  // Nothing matches: 2085.
  Msg none(pcmCMD_INQUIRE_CLUSTER_Q_MGR);
  // QMA is in the cache but only in CL1, so the name passes and the cluster filter rejects it. The
  // failure still arrives as one response that carries the reason.
  none.string(2031, "QMA").string(2029, "OTHER");
  o = inquire(none);
  EXPECT_EQ(o.cc, pcmCC_FAILED);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].header.Reason, 2085);
}

}  // namespace
}  // namespace zvo::test
