// Registration areas and garbage collection, with readers in processes of
// their own (started afresh, so they map the set at other addresses).
#include "tests/lib/cluster/cluster_support.h"

using namespace clutest;

namespace {

class Registration : public ::testing::Test {
 protected:
  CacheEnv env;
  Work w{env.qm()};
  Connection reader{w, 0};
  rfxCACHE_HANDLE *h = reader.h;
  std::vector<uint32_t> areas;

  std::vector<void *> objects(uint32_t n) {
    std::vector<void *> out;
    for (uint32_t i = 0; i < n; ++i) {
      uint32_t link = 0;
      EXPECT_EQ(rfiAllocCacheArea(w, h, 0, 16, &link), 0u);
      out.push_back(zvo::cluster::at(h, link));
    }
    return out;
  }
};

TEST_F(Registration, FirstSetOf48FitsOneOf49Enlarges) {
  auto objs = objects(49);
  int32_t set = 0;
  ASSERT_EQ(rfxRegister(w, h, 48, objs.data(), &set), 0u);
  EXPECT_EQ(h->pRegs->Size, 64u);
  EXPECT_EQ(set, -4);
  rfxDeregister(w, h, -1, &set);
  Connection other(w, 0);
  ASSERT_EQ(rfxRegister(w, other.h, 49, objs.data(), &set), 0u);
  EXPECT_EQ(other.h->pRegs->Size, 49u + 0 + 12 + 4 + 64);
  EXPECT_EQ(other.h->pRegs->NoRegs, 49u);
  for (void *o : objs) EXPECT_TRUE(zvo::cluster::registered_anywhere(h, o));
  rfxDeregister(w, other.h, -1, &set);
  for (void *o : objs) EXPECT_FALSE(zvo::cluster::registered_anywhere(h, o));
}

TEST_F(Registration, KeepingOneMemberAndReusingDescriptors) {
  auto objs = objects(3);
  int32_t set = 0;
  ASSERT_EQ(rfxRegister(w, h, 3, objs.data(), &set), 0u);
  int32_t kept = set;
  ASSERT_EQ(rfxDeregister(w, h, 1, &set), 0u);
  EXPECT_EQ(set, kept);
  EXPECT_FALSE(zvo::cluster::registered_anywhere(h, objs[0]));
  EXPECT_TRUE(zvo::cluster::registered_anywhere(h, objs[1]));
  EXPECT_FALSE(zvo::cluster::registered_anywhere(h, objs[2]));
  EXPECT_EQ(h->pRegs->NoRegs, 1u);
  ASSERT_EQ(rfxDeregister(w, h, -1, &set), 0u);
  EXPECT_EQ(set, 0);
  EXPECT_FALSE(zvo::cluster::registered_anywhere(h, objs[1]));
  int32_t again = 0;
  ASSERT_EQ(rfxRegister(w, h, 2, objs.data(), &again), 0u);
  EXPECT_EQ(again, kept);  // the released descriptor comes back
  EXPECT_EQ(h->pRegs->FreeHandles, 0u);
  // A handle outside the area's range changes nothing.
  int32_t bogus = -400;
  EXPECT_EQ(rfxDeregister(w, h, -1, &bogus), 0u);
  EXPECT_EQ(bogus, -400);
  EXPECT_EQ(h->pRegs->NoRegs, 2u);
}

TEST_F(Registration, ManySinglesSurviveCompressionAndGrowth) {
  auto objs = objects(120);
  std::vector<int32_t> sets;
  // Register pairs and keep one of each: singles accumulate while sets come and go.
  for (uint32_t i = 0; i + 1 < objs.size(); i += 2) {
    int32_t set = 0;
    ASSERT_EQ(rfxRegister(w, h, 2, &objs[i], &set), 0u);
    ASSERT_EQ(rfxDeregister(w, h, 1, &set), 0u);
    sets.push_back(set);
  }
  for (uint32_t i = 0; i < objs.size(); ++i)
    EXPECT_EQ(zvo::cluster::registered_anywhere(h, objs[i]), i % 2 == 1) << i;
  for (int32_t &s : sets) rfxDeregister(w, h, -1, &s);
  EXPECT_EQ(h->pRegs->NoRegs, 0u);
}

// The reader's side of the cross-process tests: connect, find the queue,
// hold it, report, and wait to be told to go on (or to be killed).
TEST(ClusterChild, DISABLED_Reader) {
  const char *qm = std::getenv("CLU_QM");
  ASSERT_NE(qm, nullptr);
  Work w(qm);
  rfxCACHE_HANDLE *h = nullptr;
  ASSERT_EQ(rfxConnectCache(w, &h, 0), 0u);
  uint32_t count = 1;
  rfxCLUSTER_Q *found[1];
  int32_t set = 0;
  std::string name = pad("Q1", 48);
  ASSERT_EQ(rfxQueryCLQ(w, h, 0, 0, name.data(), nullptr, &count, found, &set), 0u);
  char desc[65] = {};
  if (count == 1) std::memcpy(desc, found[0]->QDesc, 64);
  child_say(std::string("found ") + std::to_string(count) + " " + std::string(desc).substr(0, 12) + " set " +
            std::to_string(set));
  std::string cmd = child_read();
  if (cmd == "release") rfxDeregister(w, h, -1, &set);
  child_say("released");
  child_read();
  rfxDisconnectCache(w, h);
}

// A reader enumerating the queues, pausing at the first until told to go
// on; it reports every queue it visited with its description.
TEST(ClusterChild, DISABLED_Enumerator) {
  const char *qm = std::getenv("CLU_QM");
  ASSERT_NE(qm, nullptr);
  Work w(qm);
  rfxCACHE_HANDLE *h = nullptr;
  ASSERT_EQ(rfxConnectCache(w, &h, 0), 0u);
  std::string seen;
  auto cb = [](cccWORK *, void *obj, void *user) -> uint32_t {
    auto *q = static_cast<rfxCLUSTER_Q *>(obj);
    auto *out = static_cast<std::string *>(user);
    if (out->empty()) {
      child_say("at " + std::string(q->QueueName, 2));
      child_read();
    }
    *out += std::string(q->QueueName, 2) + "=" + std::string(q->QDesc, 3) + " ";
    return 0;
  };
  ASSERT_EQ(rfxEnumCLQ(w, h, 0, cb, &seen, 0), 0u);
  child_say(seen);
  child_read();
  rfxDisconnectCache(w, h);
}

class CrossProcess : public OwnedCache {
 protected:

  void SetUp() override {
    ASSERT_EQ(owner.rc, 0u);
    // The collector runs only for the owner (a handle with the repository
    // queue); these tests run it directly.
    rfxCLUSTER_Q q = make_clq("Q1", "U1");
    put(q.QDesc, "version one", 64);
    rfxCLUSTER e = make_entry("CL1");
    ASSERT_EQ(rfxAddCLQ(w, h, 0, &q, &e, &old_), 0u);
  }
  void supersede() {
    rfxCLUSTER_Q q = make_clq("Q1", "U1");
    put(q.QDesc, "version two", 64);
    rfxCLUSTER e = make_entry("CL1");
    rfxCLUSTER_Q *out = nullptr;
    ASSERT_EQ(rfxAddCLQ(w, h, 0, &q, &e, &out), 0u);
  }
  Child start_reader() { return Child("ClusterChild.DISABLED_Reader", {{"CLU_QM", env.qm()}}); }
  rfxCLUSTER_Q *old_ = nullptr;
};

TEST_F(CrossProcess, CollectionKeepsWhatAReaderHoldsAndFreesItAfterwards) {
  Child reader = start_reader();
  std::string line = reader.read_line();
  ASSERT_EQ(line.substr(0, 20), "found 1 version one ") << line;
  supersede();
  EXPECT_EQ(chain_records(h, "Q1"), 2);
  ASSERT_EQ(rfxCheckRegister(w, h), 0u);
  EXPECT_EQ(chain_records(h, "Q1"), 2);  // the old version is registered in the reader
  EXPECT_EQ(old_->CacheFlags, rfxCF_CHANGED);
  reader.say("release");
  EXPECT_EQ(reader.read_line(), "released");
  ASSERT_EQ(rfxCheckRegister(w, h), 0u);
  EXPECT_EQ(chain_records(h, "Q1"), 1);
  // The shared entry chain lost the superseded entry only.
  uint32_t count = 1;
  rfxCLUSTER_Q *found[1];
  int32_t set = 0;
  std::string name = pad("Q1", 48);
  ASSERT_EQ(rfxQueryCLQ(w, h, 0, 0, name.data(), nullptr, &count, found, &set), 0u);
  ASSERT_EQ(count, 1u);
  auto *e = zvo::cluster::first_entry(h, found[0], found[0]->Clusters);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->CacheFlags, rfxCF_LIVE);
  EXPECT_EQ(zvo::cluster::next_entry(h, e), nullptr);
  rfxDeregister(w, h, -1, &set);
  reader.say("end");
  EXPECT_EQ(reader.wait_exit(), 0);
}

TEST_F(CrossProcess, AnEnumerationGoesOnAcrossACollection) {
  for (const char *n : {"Q2", "Q3"}) {
    rfxCLUSTER_Q q = make_clq(n, "U1");
    put(q.QDesc, "old", 64);
    rfxCLUSTER e = make_entry("CL1");
    ASSERT_EQ(rfxAddCLQ(w, h, 0, &q, &e, nullptr), 0u);
  }
  Child reader("ClusterChild.DISABLED_Enumerator", {{"CLU_QM", env.qm()}});
  ASSERT_EQ(reader.read_line(), "at Q1");
  // New versions of the visited queue and of the next one, then a
  // collection while the reader's callback runs.
  for (const char *n : {"Q1", "Q2"}) {
    rfxCLUSTER_Q q = make_clq(n, "U1");
    put(q.QDesc, "new", 64);
    rfxCLUSTER e = make_entry("CL1");
    ASSERT_EQ(rfxAddCLQ(w, h, 0, &q, &e, nullptr), 0u);
  }
  ASSERT_EQ(rfxCheckRegister(w, h), 0u);
  EXPECT_EQ(chain_records(h, "Q1"), 2);  // the one being visited stays
  EXPECT_EQ(chain_records(h, "Q2"), 1);  // the other old one went
  reader.say("go");
  EXPECT_EQ(reader.read_line(), "Q1=ver Q2=new Q3=old ");
  reader.say("end");
  EXPECT_EQ(reader.wait_exit(), 0);
}

TEST_F(CrossProcess, AReaderKilledMidQueryIsCleanedUpByTheNextCollection) {
  uint32_t areas_before = 0;
  for (uint32_t l = h->pHeader->Registrations; l; l = zvo::cluster::at<rfxREGISTRATION>(h, l)->Next) ++areas_before;
  Child reader = start_reader();
  ASSERT_EQ(reader.read_line().substr(0, 7), "found 1");
  supersede();
  reader.kill9();
  ASSERT_EQ(rfxCheckRegister(w, h), 0u);
  EXPECT_EQ(chain_records(h, "Q1"), 1);
  uint32_t areas_after = 0;
  for (uint32_t l = h->pHeader->Registrations; l; l = zvo::cluster::at<rfxREGISTRATION>(h, l)->Next) ++areas_after;
  EXPECT_EQ(areas_after, areas_before);
  EXPECT_EQ(h->pHeader->HeaderFlags & rfxHF_COLLECTING, 0u);
}

TEST_F(CrossProcess, ACollectionGivesUpOnAQueryThatDoesNotEnd) {
  // A live process that keeps a query counted.
  Connection stuck(w, 0);
  stuck.h->pRegs->Pid = static_cast<uint32_t>(getppid());
  stuck.h->pRegs->Queries = 1;
  supersede();
  EXPECT_EQ(rfxCheckRegister(w, h), rfxRC_COLLECT_TIMEOUT);
  EXPECT_EQ(chain_records(h, "Q1"), 2);  // nothing freed
  EXPECT_EQ(h->pHeader->HeaderFlags & rfxHF_COLLECTING, 0u);
  stuck.h->pRegs->Queries = 0;
  stuck.h->pRegs->Pid = static_cast<uint32_t>(getpid());
}

}  // namespace
