// The dump tool's commands over a real cache, with a callback that records
// what is shown and answers questions from a script.
#include "tests/lib/cluster/cluster_support.h"

using namespace clutest;

namespace {

class Dump : public ::testing::Test {
 protected:
  CacheEnv env;
  Work w{env.qm()};
  Connection c{w, 1};
  Unhardened unhardened;
  Request r{};

  void SetUp() override {
    init_request(r, w, c.h);
  }
  std::string run(uint32_t command, std::deque<std::string> answers = {}) {
    r.screen = {};
    r.screen.answers = std::move(answers);
    r.Command = command;
    rfdRepository(&r);
    return r.screen.all();
  }
  void qm(const std::string &name, uint32_t state = 0) {
    ClqMgr m = make_clqmgr(name, "U" + name, "TO." + name);
    rfxCLUSTER e = make_entry("CL1");
    rfxCLUSTER_Q_MGR *out = nullptr;
    ASSERT_EQ(rfxAddCLQMGR(w, c.h, 0, m.get(), &e, &out), 0u);
    out->ChannelState = state;
  }
};

TEST_F(Dump, UnknownVersionAndCommand) {
  r.Version = 2;
  EXPECT_EQ(run(rfdCMD_SUMMARY), "Command Version not supported.\n");
  r.Version = 1;
  EXPECT_EQ(run(99), "Command not supported.\n");
}

TEST_F(Dump, PrefixFilterOnQueueManagerNames) {
  for (const char *n : {"QM1", "QM10", "QM1A", "QM2"}) qm(n);
  run(rfdCMD_SET_FILTERS, {"M", "QM1*", ""});
  EXPECT_EQ(r.QMNameFilterLength, 3);
  EXPECT_TRUE(r.Filter & rfdFILTER_QMNAME);
  std::string out = run(rfdCMD_ENUM_CLQMGR);
  EXPECT_NE(out.find("Qm(QM1 "), std::string::npos);
  EXPECT_NE(out.find("Qm(QM10 "), std::string::npos);
  EXPECT_NE(out.find("Qm(QM1A "), std::string::npos);
  EXPECT_EQ(out.find("Qm(QM2 "), std::string::npos);
  // Only active channels: QM2 is running, the others are inactive.
  run(rfdCMD_SET_FILTERS, {"<A", ""});
  for (uint32_t l = c.h->pHeader->AsciiCLQMGR; l;) {
    auto *rec = zvo::cluster::at<rfxCLQMGR_RECORD>(c.h, l);
    if (std::string(rec->Object.QMName, 4) == "QM2 ") rec->Object.ChannelState = rfxCS_RUNNING;
    l = rec->Ascii;
  }
  out = run(rfdCMD_ENUM_CLQMGR);
  EXPECT_NE(out.find("Qm(QM2 "), std::string::npos);
  EXPECT_NE(out.find("Running"), std::string::npos);
  EXPECT_EQ(out.find("Qm(QM1"), std::string::npos);
}

TEST_F(Dump, ClusterFilterShowsOnlyTheMatchingEntry) {
  rfxCLUSTER_Q q = make_clq("Q1", "U1");
  rfxCLUSTER a = make_entry("A"), b = make_entry("B");
  rfxCLUSTER_Q *out = nullptr;
  ASSERT_EQ(rfxAddCLQ(w, c.h, 0, &q, &a, &out), 0u);
  ASSERT_EQ(rfxAddCLQ(w, c.h, 0, out, &b, &out), 0u);
  run(rfdCMD_SET_FILTERS, {"L", "A", ""});
  run(rfdCMD_SET_DETAIL, {"LAa", ""});
  EXPECT_TRUE(r.Detail & rfdDETAIL_CLUSTERS);
  EXPECT_FALSE(r.Detail & rfdDETAIL_ATTRIBUTES);
  std::string text = run(rfdCMD_ENUM_CLQ);
  EXPECT_NE(text.find("QLOCAL(Q1 "), std::string::npos);
  EXPECT_NE(text.find(" Cluster(A "), std::string::npos);
  EXPECT_EQ(text.find(" Cluster(B "), std::string::npos);
  EXPECT_EQ(text.find("DefBind"), std::string::npos);
}

TEST_F(Dump, SummaryAndCheckAccountForEveryByte) {
  std::string text = run(rfdCMD_SUMMARY);
  EXPECT_NE(text.find("CacheType           = Dynamic"), std::string::npos);
  EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
  qm("QM1");
  qm("QM1");  // a superseded version
  rfxCLUSTER_Q q = make_clq("Q1", "UQM1");
  rfxCLUSTER e = make_entry("CL1");
  ASSERT_EQ(rfxAddCLQ(w, c.h, 0, &q, &e, nullptr), 0u);
  ClSub s = make_clsub("T", "U1", 0x4, 20);
  ASSERT_EQ(rfxAddCLSUB(w, c.h, 0, s.get(), nullptr), 0u);
  uint32_t spare = 0;
  ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, 500, &spare), 0u);
  uint32_t fence = 0;
  ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, 8, &fence), 0u);
  ASSERT_EQ(rfiFreeCacheArea(w, c.h, 0, spare), 0u);
  rfiFreeCacheArea(w, c.h, 0, fence);
  text = run(rfdCMD_SUMMARY);
  EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
  EXPECT_NE(text.find("|CLQM:m|"), std::string::npos);
  text = run(rfdCMD_CHECK);
  ASSERT_FALSE(r.screen.lines.empty());
  EXPECT_EQ(r.screen.lines.size(), 1u) << text;  // only the count of areas
  // An area lost from every chain is reported by both.
  uint32_t lost = 0;
  ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, 64, &lost), 0u);
  text = run(rfdCMD_SUMMARY);
  EXPECT_NE(text.find("**** WARNING **** Some data has gone missing"), std::string::npos);
  text = run(rfdCMD_CHECK);
  EXPECT_NE(text.find("not used"), std::string::npos);
}

// A registration area handed out in a free area somewhat larger than it
// asked for is counted with the bytes it really has.
TEST_F(Dump, ARegistrationInALargerFreeAreaIsAccountedInFull) {
  uint32_t spare = 0, fence = 0;
  ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, 28 + 4 * rfxREG_INITIAL_SLOTS + 40, &spare), 0u);
  ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, 8, &fence), 0u);
  ASSERT_EQ(rfiFreeCacheArea(w, c.h, 0, spare), 0u);
  Connection reader(w, 0);
  ASSERT_EQ(zvo::cluster::link_of(c.h, reader.h->pRegs), spare);
  ASSERT_EQ(rfiFreeCacheArea(w, c.h, 0, fence), 0u);
  std::string text = run(rfdCMD_SUMMARY);
  EXPECT_EQ(text.find("WARNING"), std::string::npos) << text;
}

TEST_F(Dump, ObjectsWithBadFlagsAndTheirAreas) {
  qm("QM1");
  rfxCLUSTER_Q_MGR *m = zvo::cluster::at<rfxCLQMGR_RECORD>(c.h, c.h->pHeader->AsciiCLQMGR)->Object.CacheFlags
                            ? &zvo::cluster::at<rfxCLQMGR_RECORD>(c.h, c.h->pHeader->AsciiCLQMGR)->Object
                            : nullptr;
  ASSERT_NE(m, nullptr);
  m->CacheFlags = 0;
  std::string text = run(rfdCMD_SUMMARY);
  EXPECT_NE(text.find("with incorrect CacheFlags 0 **"), std::string::npos) << text;
  text = run(rfdCMD_FREE_CHAIN);
  EXPECT_NE(text.find("FreeOffsetChain"), std::string::npos);
  text = run(rfdCMD_REGISTRATIONS);
  EXPECT_NE(text.find("PID=" + std::to_string(getpid())), std::string::npos);
  r.AreaLink = static_cast<int32_t>(c.h->pHeader->AsciiCLQMGR);
  r.AreaLength = -1;
  text = run(rfdCMD_DUMP_AREA, {"y"});
  EXPECT_NE(text.find("Cluster Queue Manager. Formatted output ? (y/n)"), std::string::npos);
  EXPECT_NE(text.find("Qm(QM1 "), std::string::npos);
  r.AreaLength = 40;
  text = run(rfdCMD_DUMP_AREA);
  ASSERT_EQ(r.screen.lines.size(), 2u) << text;
  EXPECT_EQ(r.screen.lines[0].size(), 77u);
  EXPECT_EQ(r.screen.lines[0][8], ':');
}

// The first walk over the areas stops at an area that shows as empty and
// says so; while it says so, the area gets its size back and many areas
// are added, as a busy owner would add them between the two walks.
rfxCACHE_HANDLE *g_busy_cache = nullptr;
rfxAREA *g_hidden = nullptr;
uint32_t g_hidden_size = 0;
int busy_owner(rfdREQUEST *r, const char *text, char *answer) {
  if (g_hidden != nullptr) {
    g_hidden->Size = g_hidden_size;
    g_hidden = nullptr;
    for (int i = 0; i < 4000; ++i) {
      uint32_t link = 0;
      if (rfiAllocCacheArea(nullptr, g_busy_cache, 0, 8, &link) != 0) break;
    }
  }
  return capture(r, text, answer);
}

TEST_F(Dump, AreasAddedBetweenTheWalksStayOutsideTheArray) {
  rfxCACHE_HEADER *hdr = c.h->pHeader;
  uint32_t heads = 0;
  for (uint32_t s : hdr->HashSize) heads += s;
  auto *first = reinterpret_cast<rfxAREA *>(reinterpret_cast<unsigned char *>(hdr) + sizeof(rfxCACHE_HEADER) + 4 * heads);
  g_busy_cache = c.h;
  g_hidden = first;
  g_hidden_size = first->Size;
  first->Size = 0;
  // In a child of its own: an overrun of the array shows there as a crash.
  pid_t pid = fork();
  if (pid == 0) {
    r.pfnOutput = busy_owner;
    uint32_t count = 0;
    rfdAREA_ENTRY *areas = nullptr;
    uint32_t rc = CreateAreaArray(&r, &count, &areas);
    bool ok = rc == 0 && areas != nullptr && count >= 1 && areas[0].pArea == first;
    FreeAreaArray(&areas);
    // The next check of the cache as it now is sees every area again.
    r.pfnOutput = capture;
    r.screen = {};
    r.Command = rfdCMD_CHECK;
    rfdRepository(&r);
    ok = ok && !r.screen.lines.empty() && r.screen.lines[0].find("4001 Areas in cache") == 0;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
}

// The dump tool connecting on a thread that has a connection already is
// handed that connection, and leaves it to its owner when it disconnects.
TEST(DumpConnection, TheCallersConnectionOutlivesTheTool) {
  zvo::test::QueueManagerProcess qmp("QMD");
  KVHCONN mine = 0;
  int32_t cc = 0, reason = 0;
  zrtKVCONN(qmp.name().c_str(), &mine, &cc, &reason);
  ASSERT_EQ(cc, KVCC_OK);
  std::string name = qmp.padded_name();
  for (int run = 0; run < 2; ++run) {
    Request r{};
    init_request(r, nullptr, nullptr);
    r.Argument = name.data();
    r.Command = rfdCMD_CONNECT;
    ASSERT_EQ(rfdRepository(&r), 0u) << r.screen.all();
    EXPECT_EQ(r.Hconn, static_cast<int32_t>(mine));
    r.Command = rfdCMD_SUMMARY;
    rfdRepository(&r);
    r.Command = rfdCMD_DISCONNECT;
    rfdRepository(&r);
    EXPECT_EQ(r.Hconn, -1);
    // The caller's connection still works.
    KVOD od = KVOD_DEFAULT;
    put(od.ObjectName, rfxREPOSITORY_QUEUE, 48);
    KVHOBJ q = 0;
    KVOPEN(mine, &od, KVOO_BROWSE, &q, &cc, &reason);
    EXPECT_EQ(reason, 0);
    KVCLOSE(mine, &q, 0, &cc, &reason);
  }
  KVDISC(&mine, &cc, &reason);
  EXPECT_EQ(reason, 0);
}

}  // namespace
