// The names of the clusters a channel belongs to, read from a cluster
// namelist of a running queue manager.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/lib/mca/flow_support.h"

namespace {

using namespace flowtest;

struct ClusterNames : ::testing::Test {
  zvo::test::QueueManagerProcess qm_{"QM1"};
};

TEST_F(ClusterNames, ANamelistGivesItsClustersAndAMissingOneIsAnError) {
  std::string out;
  ASSERT_EQ(qm_.kvqm({"define", "QM1", "namelist", "CLUS.LIST", "NAMES(C1,C2,C3)"}, &out), 0) << out;
  Work w("QM1");
  FakeSession fs("TO.QM1");
  w.work->pSess = &fs.sess;
  rrxCHANNEL_DEF &d = fs.def;
  d.ChlType = rrxCHLTYPE_CLUSRCVR;
  d.ClusterFlags = 0;
  zvo::set_field(d.ClusterName, "CLUS.LIST");
  ASSERT_EQ(rriClusterFields(&d, w.work), 0u) << std::hex << w.code();
  EXPECT_EQ(d.ClusterNameCount, 3);

  // A client connection has no clusters, whatever its fields say.
  d.ChlType = rrxCHLTYPE_CLNTCONN;
  d.ClusterNameCount = 9;
  EXPECT_EQ(rriClusterFields(&d, w.work), 0u);
  EXPECT_EQ(d.ClusterNameCount, 9);

  d.ChlType = rrxCHLTYPE_CLUSRCVR;
  zvo::set_field(d.ClusterName, "NO.SUCH.LIST");
  EXPECT_EQ(rriClusterFields(&d, w.work), 0x20009509u);
  EXPECT_EQ(w.code(), 0x20009509u);
  EXPECT_NE(w.work->ErrorBlock.rc1, 0) << "the queue manager's reason";
  w.work->pSess = nullptr;
}

}  // namespace
