// Inquire Queue over the cluster cache: cluster queues answered once per
// live cluster that passes the filter, after the local queues.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "lib/cluster/cluster_internal.h"
#include "tests/lib/cluster/cluster_support.h"
#include "tests/lib/command/command_fixture.h"
#include "zvo/cluster.h"

namespace zvo::test {
namespace {

// Every test starts from the same four queue and cluster pairs: CQ.ONE in ALPHA, APEX and BETA,
// and CQ.TWO in BETA. The expected lists in the tests are worked out from these, so a change in
// SetUp changes them too.
class ClusterQueueInquiry : public ::testing::Test {
 protected:
  CommandBench bench{"CLQQM"};
  HSHMEMS set_{};

  void SetUp() override {
    HSUBPOOL sp{};
    ASSERT_EQ(kvzSubpoolForQM(bench.qm().name().c_str(), &sp), 0u);
    ASSERT_EQ(zvo::cluster::create_cache(sp, {}, &set_), 0u);
    // The work area and the connection are locals, so they are gone before the test body sends its
    // first command.
    clutest::Work w(bench.qm().name());
    clutest::Connection owner(w, 1);
    ASSERT_EQ(owner.rc, 0u);
    clutest::Unhardened unhardened;
    add(w, owner.h, "CQ.ONE", "QMA", {"ALPHA", "APEX", "BETA"});
    add(w, owner.h, "CQ.TWO", "QMB", {"BETA"});
  }

  // Makes one call per cluster with the same name and uuid, which is how CQ.ONE comes to be in
  // three clusters. The queue and the entry are built afresh for each call.
  void add(clutest::Work &w, rfxCACHE_HANDLE *h, const std::string &name, const std::string &uuid,
           const std::vector<std::string> &clusters) {
    for (const auto &c : clusters) {
      rfxCLUSTER_Q q = clutest::make_clq(name, uuid);
      rfxCLUSTER e = clutest::make_entry(c, 1, 0);
      rfxCLUSTER_Q *out = nullptr;
      ASSERT_EQ(rfxAddCLQ(w, h, 0, &q, &e, &out), 0u) << name << " in " << c;
    }
  }

  // Turns each response into "queue/cluster" and keeps the order of arrival. A response without
  // one of the two names shows up as "<absent>" in the comparison instead of being dropped.
  static std::vector<std::string> clusters_of(const CommandBench::Outcome &o) {
    std::vector<std::string> out;
    for (const auto &r : o.responses) out.push_back(r.text_of(pcmPI_Q_NAME) + "/" + r.text_of(pcmPI_CLUSTER_NAME));
    return out;
  }
};

TEST_F(ClusterQueueInquiry, ClusterQueuesAnswerOncePerMatchingCluster) {
  Msg m(pcmCMD_INQUIRE_Q);
  // Of the four pairs, "A*" keeps CQ.ONE in ALPHA and in APEX. CQ.TWO is only in BETA, so it gives
  // no response although its name matches.
  m.string(pcmPI_Q_NAME, "CQ.*").integer(pcmPI_Q_TYPE, 7).string(pcmPI_CLUSTER_NAME, "A*");
  auto o = bench.run(m);
  EXPECT_EQ(o.cc, 0);
  // In the order the cache keeps a queue's clusters.
  auto found = clusters_of(o);
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"CQ.ONE/ALPHA", "CQ.ONE/APEX"}));
  ASSERT_EQ(o.responses.size(), 2u);
  EXPECT_EQ(o.responses[0].header.Control, 0);
  EXPECT_EQ(o.responses[1].header.Control, 1);
  EXPECT_EQ(o.responses[0].int_of(pcmPI_Q_TYPE), 7);
  EXPECT_EQ(o.responses[0].parms.size(), 15u);
  EXPECT_EQ(o.responses[0].text_of(2032), "QMA");
}

TEST_F(ClusterQueueInquiry, LocalQueuesComeFirstWithClusterInformation) {
  Msg create(pcmCMD_CREATE_Q);
  // The local queue has a name and a cluster that pass the same filters as the cluster queues, so
  // all three can appear in one answer.
  create.string(pcmPI_Q_NAME, "CQ.LOCAL").integer(pcmPI_Q_TYPE, pcmQT_LOCAL).string(pcmPI_CLUSTER_NAME, "BETA");
  ASSERT_EQ(bench.run(create).cc, 0);
  // Takes whatever the create left on the cluster command queue off again; the messages returned
  // are dropped.
  bench.drain("SYSTEM.CLUSTER.COMMAND.QUEUE");
  Msg m(pcmCMD_INQUIRE_Q);
  m.string(pcmPI_Q_NAME, "CQ.*").integer(pcmPI_CLUSTER_INFO, 1).string(pcmPI_CLUSTER_NAME, "BETA");
  auto o = bench.run(m);
  auto found = clusters_of(o);
  ASSERT_FALSE(found.empty());
  // The order has to be checked before the sort. CQ.LOCAL also sorts first by name, so afterwards
  // this would hold wherever the local queue had been answered.
  EXPECT_EQ(found[0], "CQ.LOCAL/BETA");
  std::sort(found.begin(), found.end());
  EXPECT_EQ(found, (std::vector<std::string>{"CQ.LOCAL/BETA", "CQ.ONE/BETA", "CQ.TWO/BETA"}));
  ASSERT_EQ(o.responses.size(), 3u);
  EXPECT_EQ(o.responses[2].header.Control, 1);
  for (size_t i = 0; i < o.responses.size(); ++i) EXPECT_EQ(o.responses[i].header.SeqNumber, static_cast<int32_t>(i + 1));

  Msg none(pcmCMD_INQUIRE_Q);
  // No queue was added to GAMMA, so every name that matches is filtered out and the answer is a
  // single failing response.
  none.string(pcmPI_Q_NAME, "CQ.*").integer(pcmPI_Q_TYPE, 7).string(pcmPI_CLUSTER_NAME, "GAMMA");
  o = bench.run(none);
  EXPECT_EQ(o.cc, 2);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].header.Reason, KVRC_UNKNOWN_OBJECT_NAME);
}

}  // namespace
}  // namespace zvo::test
