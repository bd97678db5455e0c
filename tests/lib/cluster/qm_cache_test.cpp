// The cluster cache of a real queue manager: kvqm start makes it, empty and
// open to every process; other processes connect to it and the dump tool
// reads it; kvqm stop takes it away with the rest of the queue manager's
// shared memory, and the next start makes it anew.
#include <dirent.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <string>

#include "tests/lib/cluster/cluster_support.h"

namespace {

using namespace clutest;

// The shared-memory name prefixes ("kvz.<namespace>.") the server has
// mapped: those of its own queue manager and data root only.
std::set<std::string> mapped_prefixes(pid_t pid) {
  std::set<std::string> out;
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::string line;
  const std::string dir = "/dev/shm/";
  while (std::getline(maps, line)) {
    size_t at = line.find(dir + "kvz.");
    if (at == std::string::npos) continue;
    std::string name = line.substr(at + dir.size());
    size_t dot = name.find('.', 4);
    if (dot != std::string::npos) out.insert(name.substr(0, dot + 1));
  }
  return out;
}

std::set<std::string> shm_left(const std::set<std::string> &prefixes) {
  std::set<std::string> left;
  DIR *d = opendir("/dev/shm");
  while (struct dirent *e = d != nullptr ? readdir(d) : nullptr)
    for (const auto &p : prefixes)
      if (std::string(e->d_name).rfind(p, 0) == 0) left.insert(e->d_name);
  if (d != nullptr) closedir(d);
  return left;
}

class QueueManagerCache : public ::testing::Test {
 protected:
  zvo::test::QueueManagerProcess qmp{"QMQC"};

  void TearDown() override { zvo::cluster::set_unhardened(false); }

  // Queue managers of the cache under the channel name, or -1 when the
  // cache cannot be reached.
  int64_t count_channel(const std::string &channel) {
    Work w(qmp.name());
    rfxCACHE_HANDLE *h = nullptr;
    if (rfxConnectCache(w, &h, 0) != 0) return -1;
    uint32_t count = 4;
    rfxCLUSTER_Q_MGR *found[4];
    int32_t set = 0;
    std::string key = pad(channel, 20);
    uint32_t rc = rfxQueryCLQMGR(w, h, 0, 0, rfxKEY_CHANNEL, key.data(), &count, found, 0, &set);
    if (set != 0) rfxDeregister(w, h, 0, &set);
    rfxDisconnectCache(w, h);
    return rc == 0 ? count : -1;
  }

  // Adds a queue manager as the repository would, through an owner's handle.
  void add_qm(const std::string &channel) {
    zvo::cluster::set_unhardened(true);
    Work w(qmp.name());
    rfxCACHE_HANDLE *h = nullptr;
    ASSERT_EQ(rfxConnectCache(w, &h, 1), 0u);
    ClqMgr m = make_clqmgr("QM2", "UUID.QM2", channel);
    rfxCLUSTER e = make_entry("CL1");
    rfxCLUSTER_Q_MGR *out = nullptr;
    EXPECT_EQ(rfxAddCLQMGR(w, h, 0, m.get(), &e, &out), 0u);
    rfxDisconnectCache(w, h);
    zvo::cluster::set_unhardened(false);
  }

  void expect_dump_answers() {
    std::string out;
    EXPECT_EQ(zvo::test::run_program("dzorfdmp", {qmp.name(), "summary"}, &out), 0) << out;
    EXPECT_NE(out.find("CacheType           = Dynamic"), std::string::npos) << out;
    EXPECT_NE(out.find("NumberOfBlocksInUse = 1"), std::string::npos) << out;
  }
};

TEST_F(QueueManagerCache, StartMakesAnEmptyCacheOpenToOtherProcesses) {
  Work w(qmp.name());
  rfxCACHE_HANDLE *h = nullptr;
  ASSERT_EQ(rfxConnectCache(w, &h, 0), 0u);
  const rfxCACHE_HEADER *hd = h->pHeader;
  EXPECT_EQ(hd->CacheType, rfxCT_DYNAMIC);
  EXPECT_EQ(hd->NumberOfBlocksInUse, 1u);
  EXPECT_NE(hd->HeaderFlags & rfxHF_AVAILABLE, 0u);
  EXPECT_EQ(hd->HeaderFlags & (rfxHF_RESTORING | rfxHF_COLLECTING | rfxHF_RESTORED), 0u);
  uint32_t buckets = 0;
  for (uint32_t t = 0; t < rfxHASH_TABLES; ++t) {
    EXPECT_GE(hd->HashSize[t], 1u) << t;
    EXPECT_EQ(hd->HashOffs[t], buckets) << t;
    buckets += hd->HashSize[t];
  }
  EXPECT_GE(hd->BlockTable[0].Used, sizeof(rfxCACHE_HEADER) + 4 * buckets);
  EXPECT_LE(hd->BlockTable[0].Used, hd->BlockTable[0].Size);
  for (uint32_t i = 0; i < buckets; ++i) EXPECT_EQ(hd->ChainHeads[i], 0u) << i;
  EXPECT_EQ(hd->AsciiCLQ | hd->AsciiCLQMGR | hd->AsciiCLSUB | hd->LargestSequence | hd->ChannelSequence, 0u);
  EXPECT_NE(hd->Registrations, 0u);  // this process's own, made by the connect
  EXPECT_EQ(rfxDisconnectCache(w, h), 0u);

  EXPECT_EQ(count_channel("TO.QM2"), 0);
  expect_dump_answers();
}

TEST_F(QueueManagerCache, StopTakesTheCacheAwayAndStartMakesItAnew) {
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    add_qm("TO.QM2");
    ASSERT_EQ(count_channel("TO.QM2"), 1);
    std::set<std::string> ours = mapped_prefixes(qmp.pid());
    ASSERT_FALSE(ours.empty());

    qmp.stop(false);
    EXPECT_EQ(shm_left(ours), std::set<std::string>{});
    Work w(qmp.name());
    rfxCACHE_HANDLE *h = nullptr;
    EXPECT_EQ(rfxConnectCache(w, &h, 0), rfxRC_CACHE_ERROR);

    qmp.start();
    EXPECT_EQ(count_channel("TO.QM2"), 0);  // nothing of the last run
    expect_dump_answers();
  }
}

TEST_F(QueueManagerCache, StartAfterAKilledServerReplacesTheCacheItLeft) {
  add_qm("TO.QM2");
  qmp.kill_server();
  qmp.start();
  EXPECT_EQ(count_channel("TO.QM2"), 0);
  add_qm("TO.QM3");
  EXPECT_EQ(count_channel("TO.QM3"), 1);
  expect_dump_answers();
}

}  // namespace
