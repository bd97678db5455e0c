// Repository notices as the repository manager would read them from
// SYSTEM.CLUSTER.COMMAND.QUEUE: cluster channels defined, changed and taken
// out of their cluster, and the four cluster commands.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "lib/cluster/cluster_internal.h"
#include "tests/lib/command/command_fixture.h"
#include "zvo/channel.h"
#include "zvo/command.h"

namespace zvo::test {
namespace {

// Runs channel and cluster commands on one queue manager and checks the notices they leave for the
// repository manager. A step runs a command, checks its outcome and then collects the notices with
// bench.notices(). The counts of exactly one rely on earlier notices having been collected, so a
// command that sends one must be followed by that call before the next count. SetUp creates the
// cluster cache before any channel is touched, and expect_trailer() checks the part that different
// notices have in common.
class ClusterNotices : public ::testing::Test {
 protected:
  CommandBench bench{"CLUSQM"};

  void SetUp() override {
    std::ofstream(bench.qm().root() + "/groups") << "zvo:x:4711:tester\n";
    // The queue manager's cluster cache, which a cluster sender's delete asks.
    HSUBPOOL sp{};
    // The cache is created in this queue manager's subpool, so the subpool has to be found first.
    ASSERT_EQ(kvzSubpoolForQM(bench.qm().name().c_str(), &sp), 0u);
    HSHMEMS set{};
    ASSERT_EQ(zvo::cluster::create_cache(sp, {}, &set), 0u);
  }

  // The seven parameters every notice ends with (before a cluster list).
  void expect_trailer(const Response &n) {
    // A notice is itself a command message, complete in one part: it is marked as last and has
    // sequence number 1.
    EXPECT_EQ(n.header.Type, pcmTYPE_COMMAND);
    EXPECT_EQ(n.header.Control, pcmCONTROL_LAST);
    EXPECT_EQ(n.header.SeqNumber, 1);
    EXPECT_EQ(n.text_of(2015), "CLUSQM");
    EXPECT_NE(n.text_of(2032), "") << "queue-manager identifier";
    // The identifier is not known beforehand, so the test asks only that it is not empty and that
    // 5502 repeats the value of 2032.
    EXPECT_EQ(n.text_of(5502), n.text_of(2032));
    // Only the presence of 5007 is checked, not its value.
    EXPECT_NE(n.find(5007), nullptr);
    EXPECT_EQ(n.int_of(5001), 0);
  }
};

TEST_F(ClusterNotices, ClusterChannelsJoinAndLeaveTheirCluster) {
  Msg m(pcmCMD_CREATE_CHANNEL);
  // No connection name is given here. The transport 2 makes that acceptable: the last definition
  // of this test leaves out both and is refused with 4061.
  m.string(3501, "TO.CLUS.QM").integer(1511, rrxCHLTYPE_CLUSRCVR).integer(1501, 2).string(2029, "DEMO");
  auto o = bench.run(pcmCreateChannel, m);
  ASSERT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  EXPECT_TRUE(o.responses.empty()) << ::testing::PrintToString(reasons(o));
  auto n = bench.notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].header.Command, pcmCMD_REPOS_CHANNEL);
  EXPECT_EQ(n[0].text_of(3501), "TO.CLUS.QM");
  EXPECT_EQ(n[0].text_of(2029), "DEMO");
  // 1084 tells the two kinds of cluster channel apart: 3 for this receiver, and 1 for the cluster
  // sender further down.
  EXPECT_EQ(n[0].int_of(1084), 3) << "a cluster receiver";
  expect_trailer(n[0]);
  // ASSERT is needed because the next line uses the pointer, which would be null without the list.
  ASSERT_NE(n[0].find(5500), nullptr);
  EXPECT_EQ(n[0].find(5500)->items, std::vector<std::string>{"DEMO"});

  // A cluster name and a namelist at once are refused, nothing is sent.
  Msg both(pcmCMD_CHANGE_CHANNEL);
  // The request itself carries only the namelist 2030. The clash is with the cluster name DEMO,
  // stored when the channel was created, so the check must look at the changed definition as a
  // whole.
  both.string(3501, "TO.CLUS.QM").integer(1511, rrxCHLTYPE_CLUSRCVR).string(2030, "SOME.NL");
  o = bench.run(pcmChangeChannel, both);
  EXPECT_EQ(reasons(o), std::vector<int32_t>{3089});
  EXPECT_TRUE(bench.notices().empty());

  // Leaving the cluster sends the removal notice.
  Msg out(pcmCMD_CHANGE_CHANNEL);
  // A single blank as cluster name takes the channel out of DEMO, and the channel itself stays
  // defined.
  out.string(3501, "TO.CLUS.QM").integer(1511, rrxCHLTYPE_CLUSRCVR).string(2029, " ");
  o = bench.run(pcmChangeChannel, out);
  ASSERT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  n = bench.notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].header.Command, pcmCMD_REPOS_CHANNEL_DELETED);
  EXPECT_EQ(n[0].text_of(3501), "TO.CLUS.QM");
  // The removal notice also carries the channel type.
  EXPECT_EQ(n[0].int_of(1511), rrxCHLTYPE_CLUSRCVR);
  EXPECT_EQ(n[0].int_of(1084), 3);
  expect_trailer(n[0]);

  // A channel in no cluster is not announced.
  o = bench.run(pcmChangeChannel, out);
  // The same change is run a second time. It still succeeds, but the channel has already left its
  // cluster, so there is nothing to announce.
  ASSERT_EQ(o.cc, 0);
  EXPECT_TRUE(bench.notices().empty());
  Msg del(pcmCMD_DELETE_CHANNEL);
  del.string(3501, "TO.CLUS.QM");
  o = bench.run(pcmDeleteChannel, del);
  ASSERT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  // The delete is silent for the same reason; the cluster sender below shows the other case.
  EXPECT_TRUE(bench.notices().empty());

  // Deleting a channel in a cluster tells the repository manager.
  Msg sdr(pcmCMD_CREATE_CHANNEL);
  sdr.string(3501, "TO.FULL.REPOS").integer(1511, rrxCHLTYPE_CLUSSDR).string(3506, "repos(1414)").string(2029, "DEMO");
  ASSERT_EQ(bench.run(pcmCreateChannel, sdr).cc, 0);
  // This also collects the notice of the create, so that the one counted after the delete can only
  // come from the delete.
  ASSERT_EQ(bench.notices().size(), 1u);
  Msg gone(pcmCMD_DELETE_CHANNEL);
  gone.string(3501, "TO.FULL.REPOS");
  o = bench.run(pcmDeleteChannel, gone);
  // On failure the error id is printed next to the reasons.
  ASSERT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o)) << " "
                     << (o.responses.empty() ? 0 : o.responses[0].int_of(pcmPI_ERROR_ID));
  n = bench.notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].header.Command, pcmCMD_REPOS_CHANNEL_DELETED);
  EXPECT_EQ(n[0].text_of(3501), "TO.FULL.REPOS");
  EXPECT_EQ(n[0].int_of(1511), rrxCHLTYPE_CLUSSDR);
  EXPECT_EQ(n[0].int_of(1084), 1);
  expect_trailer(n[0]);

  // A cluster receiver without connection name needs TCP.
  Msg lu62(pcmCMD_CREATE_CHANNEL);
  lu62.string(3501, "LU62.CLUS").integer(1511, rrxCHLTYPE_CLUSRCVR);
  o = bench.run(pcmCreateChannel, lu62);
  EXPECT_EQ(reasons(o), std::vector<int32_t>{4061});
}

TEST_F(ClusterNotices, ClusterCommandsSendTheirNotice) {
  Msg refresh(pcmCMD_REFRESH_CLUSTER);
  refresh.string(2029, "DEMO");
  auto o = bench.run(pcmRefreshCluster, refresh);
  EXPECT_EQ(o.cc, 0);
  auto n = bench.notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].header.Command, pcmCMD_REPOS_REFRESH);
  EXPECT_EQ(n[0].find(5500)->items, std::vector<std::string>{"DEMO"});
  expect_trailer(n[0]);

  Msg suspend(pcmCMD_SUSPEND_Q_MGR_CLUSTER);
  // The mode 0 must reach the notice unchanged. Mode 2 is refused further down with 3029.
  suspend.string(2029, "DEMO").integer(1008, 0);
  o = bench.run(pcmSuspendQmgrCluster, suspend);
  EXPECT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  n = bench.notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].header.Command, pcmCMD_REPOS_SUSPEND);
  EXPECT_EQ(n[0].int_of(1008), 0);

  Msg reset(pcmCMD_RESET_CLUSTER);
  reset.string(2029, "DEMO").string(2015, "GONE.QM").integer(1086, 1);
  o = bench.run(pcmResetCluster, reset);
  EXPECT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  n = bench.notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].header.Command, pcmCMD_REPOS_RESET);
  // The queue manager to be reset was given as 2015, but in a notice 2015 names the sender, so the
  // target travels as 5501.
  EXPECT_EQ(n[0].text_of(5501), "GONE.QM");

  struct Case {
    const char *what;
    pcmPROCESSOR_FN fn;
    Msg msg;
    // The parameter is the id the refusal must name, and 0 means that the response names none.
    int32_t reason, parameter;
  };
  std::vector<Case> cases;
  cases.push_back({"refresh without parameters", pcmRefreshCluster, Msg(pcmCMD_REFRESH_CLUSTER), 3019, 0});
  // The cluster name has to be a full one here; a trailing asterisk is refused with 4008.
  cases.push_back({"refresh of a generic name", pcmRefreshCluster,
                   std::move(Msg(pcmCMD_REFRESH_CLUSTER).string(2029, "DE*")), 4008, 0});
  cases.push_back({"suspend with mode 2", pcmSuspendQmgrCluster,
                   std::move(Msg(pcmCMD_SUSPEND_Q_MGR_CLUSTER).string(2029, "DEMO").integer(1008, 2)), 3029,
                   1008});
  cases.push_back({"reset with action 0", pcmResetCluster,
                   std::move(Msg(pcmCMD_RESET_CLUSTER).string(2029, "D").string(2015, "Q").integer(1086, 0)),
                   3091, 1086});
  // A queue name is no substitute for a cluster, so the command is refused with 3015.
  cases.push_back({"resume with a queue name", pcmResumeQmgrCluster,
                   std::move(Msg(pcmCMD_RESUME_Q_MGR_CLUSTER).string(2016, "Q")), 3015, 0});
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    o = bench.run(c.fn, c.msg);
    EXPECT_EQ(o.cc, pcmCC_FAILED);
    // The outcome carries only the general reason that the command failed. The specific one is in
    // the single response.
    EXPECT_EQ(o.reason, pcmRC_COMMAND_FAILED);
    ASSERT_EQ(o.responses.size(), 1u);
    EXPECT_EQ(o.responses[0].header.Reason, c.reason);
    EXPECT_EQ(o.responses[0].int_of(pcmPI_PARAMETER_ID, 0), c.parameter);
  }
  // One check after the loop covers all five refusals, since a notice sent by any of them would
  // still be waiting here.
  EXPECT_TRUE(bench.notices().empty());

  // Reset with an empty cluster name succeeds and sends nothing.
  Msg quiet(pcmCMD_RESET_CLUSTER);
  quiet.string(2029, "").string(2015, "Q").integer(1086, 1);
  o = bench.run(pcmResetCluster, quiet);
  EXPECT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  EXPECT_TRUE(bench.notices().empty());
}

}  // namespace
}  // namespace zvo::test
