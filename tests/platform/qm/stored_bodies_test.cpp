// Queues holding more stored message data than the queue manager keeps in
// memory: every message is read back from the store whole and in order, by
// id, browsed, truncated, converted and with its transmission header, while
// the server runs, after a restart and after a kill, and under prepared
// units of work in doubt across a kill.
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <fstream>

#include "platform/qm/server/queue_manager.h"
#include "tests/platform/qm/qm_helpers.h"
#include "tests/support/qm_fixture.h"
#include "zvo/lpi.h"

namespace zvo::test {
namespace {

constexpr int kCount = 40;

// Each message its own text, about 1 KiB, ending in a Latin-1 letter for
// conversion to show.
std::string text_of(int i) {
  std::string s = "message " + std::to_string(i) + " ";
  s.resize(900 + static_cast<size_t>(i), static_cast<char>('a' + i % 26));
  return s + "\xE9";
}

struct Sent {
  int index;
  int32_t priority;
  std::array<uint8_t, 24> msg_id;
};

// Delivery order: higher priority first, then arrival.
std::vector<Sent> in_order(std::vector<Sent> v) {
  std::stable_sort(v.begin(), v.end(), [](const Sent &a, const Sent &b) { return a.priority > b.priority; });
  return v;
}

class StoredBodies : public ::testing::Test {
 protected:
  void SetUp() override {
    qm_ = std::make_unique<QueueManagerProcess>("QMS", false);
    // A cache far smaller than the queue: most bodies are in the store only.
    std::ofstream(qm_->root() + "/qmgrs/QMS/qm.ini") << "Store:\n   Synchronous=FULL\n   MessageCacheSize=8K\n";
    qm_->start();
    std::string out;
    for (auto args : std::vector<std::vector<std::string>>{
             {"define", "QMS", "qlocal", "Q1", "DEFPSIST(YES)"},
             {"define", "QMS", "qlocal", "XQ", "USAGE(XMITQ)", "DEFPSIST(YES)"},
             {"define", "QMS", "qremote", "RQ", "RNAME(FAR.Q)", "RQMNAME(QM2)", "XMITQ(XQ)", "DEFPSIST(YES)"}})
      ASSERT_EQ(qm_->kvqm(args, &out), 0) << out;
    Conn c("QMS");
    KVHOBJ o = c.open("Q1", KVOO_OUTPUT);
    for (int i = 0; i < kCount; ++i) {
      KVMD md = KVMD_DEFAULT;
      md.Priority = i % 3;
      md.CodedCharSetId = 819;
      std::memcpy(md.Format, KVFMT_STRING, 8);
      ASSERT_EQ(c.put(o, text_of(i), KVPMO_SYNCPOINT, &md).cc, KVCC_OK);
      Sent s{i, md.Priority, {}};
      std::memcpy(s.msg_id.data(), md.MsgId, 24);
      sent_.push_back(s);
      if (i % 10 == 9) {
        ASSERT_EQ(c.commit().cc, KVCC_OK);
      }
    }
    KVHOBJ r = c.open("RQ", KVOO_OUTPUT);
    for (int i = 0; i < 3; ++i) ASSERT_EQ(c.put(r, text_of(i)).cc, KVCC_OK);
  }

  // Browses Q1 and checks every message, whole and in order, converted.
  void expect_browsed(const std::vector<Sent> &order, int32_t backouts_of_first = 0, size_t first = 0) {
    Conn c("QMS");
    KVHOBJ b = c.open("Q1", KVOO_BROWSE);
    size_t n = 0;
    for (;; ++n) {
      KVMD want = KVMD_DEFAULT;
      want.CodedCharSetId = 1208;
      auto g = c.get(b, KVGMO_BROWSE_NEXT | KVGMO_CONVERT, 4096, &want);
      if (g.cc == KVCC_FAILED) {
        EXPECT_EQ(g.reason, KVRC_NO_MSG_AVAILABLE);
        break;
      }
      ASSERT_LT(n, order.size());
      std::string want_text = text_of(order[n].index);
      want_text.replace(want_text.size() - 1, 1, "\xC3\xA9");
      EXPECT_EQ(g.data, want_text) << "message " << n;
      EXPECT_EQ(g.md.CodedCharSetId, 1208);
      EXPECT_EQ(g.md.Priority, order[n].priority);
      EXPECT_EQ(std::memcmp(g.md.MsgId, order[n].msg_id.data(), 24), 0) << "message " << n;
      EXPECT_EQ(g.md.BackoutCount, n < first ? backouts_of_first : 0) << "message " << n;
    }
    EXPECT_EQ(n, order.size());
  }

  // Gets the transmission queue's messages: header, descriptor and data.
  void expect_transmission_messages() {
    Conn c("QMS");
    KVHOBJ x = c.open("XQ", KVOO_INPUT_SHARED);
    for (int i = 0; i < 3; ++i) {
      auto g = c.get(x);
      ASSERT_EQ(g.cc, KVCC_OK) << g.reason;
      ASSERT_EQ(g.data.size(), KVXMIT_HEADERS_LENGTH + text_of(i).size());
      EXPECT_EQ(g.data.substr(0, 4), KVXQH_STRUC_ID);
      EXPECT_EQ(g.data.substr(8, 5), "FAR.Q");
      EXPECT_EQ(g.data.substr(KVXMIT_HEADERS_LENGTH), text_of(i));
    }
    EXPECT_EQ(c.get(x).reason, KVRC_NO_MSG_AVAILABLE);
  }

  std::unique_ptr<QueueManagerProcess> qm_;
  std::vector<Sent> sent_;
};

enum class Restart { None, Stop, Kill };

class OverRestarts : public StoredBodies, public ::testing::WithParamInterface<Restart> {};

TEST_P(OverRestarts, EveryMessageComesBackWholeInOrderByIdAndTruncated) {
  if (GetParam() == Restart::Stop) {
    qm_->stop(false);
    qm_->start();
  } else if (GetParam() == Restart::Kill) {
    qm_->kill_server();
    qm_->start();
  }
  const std::vector<Sent> order = in_order(sent_);
  expect_browsed(order);
  expect_transmission_messages();

  Conn c("QMS");
  KVHOBJ o = c.open("Q1", KVOO_INPUT_SHARED);
  // By id, from the middle of the queue.
  const Sent &middle = order[kCount / 2];
  KVMD match = KVMD_DEFAULT;
  std::memcpy(match.MsgId, middle.msg_id.data(), 24);
  auto g = c.get(o, KVGMO_SYNCPOINT, 4096, &match, 0, KVMO_MATCH_MSG_ID);
  ASSERT_EQ(g.cc, KVCC_OK) << g.reason;
  EXPECT_EQ(g.data, text_of(middle.index));
  ASSERT_EQ(c.backout().cc, KVCC_OK);

  // Truncated: the whole length is told and the message stays.
  const std::string head = text_of(order[0].index);
  g = c.get(o, KVGMO_NO_SYNCPOINT, 10);
  EXPECT_RESULT(g, KVCC_WARNING, KVRC_TRUNCATED_MSG_FAILED);
  EXPECT_EQ(g.length, static_cast<int32_t>(head.size()));
  EXPECT_EQ(g.data, head.substr(0, 10));

  // Got under syncpoint and backed out: back where they were, counted.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(c.get(o, KVGMO_SYNCPOINT).data, text_of(order[static_cast<size_t>(i)].index));
  ASSERT_EQ(c.backout().cc, KVCC_OK);
  for (size_t i = 0; i < order.size(); ++i) {
    g = c.get(o, KVGMO_SYNCPOINT);
    ASSERT_EQ(g.cc, KVCC_OK) << g.reason;
    EXPECT_EQ(g.data, text_of(order[i].index));
    EXPECT_EQ(g.md.BackoutCount, i < 5 || i == kCount / 2 ? 1 : 0) << "message " << i;
  }
  EXPECT_EQ(c.get(o).reason, KVRC_NO_MSG_AVAILABLE);
  EXPECT_EQ(c.commit().cc, KVCC_OK);
  EXPECT_EQ(c.depth("Q1"), 0);
}

INSTANTIATE_TEST_SUITE_P(Ways, OverRestarts, ::testing::Values(Restart::None, Restart::Stop, Restart::Kill),
                         [](const auto &info) {
                           return info.param == Restart::None ? "Running"
                                  : info.param == Restart::Stop ? "Stopped"
                                                                : "Killed";
                         });

// A getter with the queue to itself, whose gets bring the next messages
// with them, after a kill: what it gives back by a backout, and what its
// gets brought and it did not take, come again whole and in place.
TEST_F(StoredBodies, AGetterWithTheQueueToItselfGetsEveryMessageWholeAfterAKill) {
  qm_->kill_server();
  qm_->start();
  const std::vector<Sent> order = in_order(sent_);
  Conn c("QMS");
  KVHOBJ o = c.open("Q1", KVOO_INPUT_EXCLUSIVE);
  size_t next = 0;
  for (int batch = 0; next < order.size(); ++batch) {
    const size_t n = std::min<size_t>(7, order.size() - next);
    // Every other batch is backed out once and got again.
    for (int round = 0; round < (batch % 2 ? 2 : 1); ++round) {
      for (size_t i = 0; i < n; ++i) {
        auto g = c.get(o, KVGMO_SYNCPOINT);
        ASSERT_EQ(g.cc, KVCC_OK) << g.reason;
        ASSERT_EQ(g.data, text_of(order[next + i].index)) << "message " << next + i;
        EXPECT_EQ(g.md.BackoutCount, round);
      }
      if (round == 0 && batch % 2) {
        ASSERT_EQ(c.backout().cc, KVCC_OK);
      }
    }
    ASSERT_EQ(c.commit().cc, KVCC_OK);
    next += n;
  }
  EXPECT_EQ(c.get(o).reason, KVRC_NO_MSG_AVAILABLE);
  expect_transmission_messages();
}

class InDoubt : public StoredBodies, public ::testing::WithParamInterface<bool> {};

// A prepared unit of work got messages whose bodies are in the store only
// and put new ones; the server is killed. Resolved after the restart, the
// got messages are gone or back (counted), the put ones there or not.
TEST_P(InDoubt, PreparedWorkOverStoredBodiesIsResolvedAfterAKill) {
  const bool commit = GetParam();
  const std::vector<Sent> order = in_order(sent_);
  {
    Conn c("QMS");
    KVHOBJ o = c.open("Q1", KVOO_INPUT_SHARED | KVOO_OUTPUT);
    for (int i = 0; i < 5; ++i) ASSERT_EQ(c.get(o, KVGMO_SYNCPOINT).data, text_of(order[static_cast<size_t>(i)].index));
    KVMD md = KVMD_DEFAULT;
    md.Priority = 9;
    ASSERT_EQ(c.put(o, text_of(100), KVPMO_SYNCPOINT, &md).cc, KVCC_OK);
    Outcome r;
    lpiSPIPrepare(c.h, &r.cc, &r.reason);
    ASSERT_EQ(r.cc, KVCC_OK) << r.reason;
    qm_->kill_server();
  }
  qm_->start();
  std::string out;
  ASSERT_EQ(qm_->kvqm({"txn", "list", "QMS"}, &out), 0) << out;
  ASSERT_GE(out.size(), 32u) << out;
  ASSERT_EQ(qm_->kvqm({"txn", commit ? "commit" : "backout", "QMS", out.substr(0, 32)}, &out), 0) << out;
  if (commit) {
    // The put comes first, by its priority.
    Conn c("QMS");
    KVHOBJ o = c.open("Q1", KVOO_INPUT_SHARED);
    auto g = c.get(o);
    ASSERT_EQ(g.cc, KVCC_OK) << g.reason;
    EXPECT_EQ(g.data, text_of(100));
    expect_browsed(std::vector<Sent>(order.begin() + 5, order.end()));
  } else {
    expect_browsed(order, 1, 5);
  }
  // And so it stays over another kill.
  qm_->kill_server();
  qm_->start();
  if (commit)
    expect_browsed(std::vector<Sent>(order.begin() + 5, order.end()));
  else
    expect_browsed(order, 1, 5);
}

INSTANTIATE_TEST_SUITE_P(ByOutcome, InDoubt, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Commit" : "Backout"; });

// The bodies a queue manager keeps of stored messages stay within its
// budget whatever it is asked for, and none is read at start.
TEST(BodyBudget, StoredBodiesInMemoryStayWithinTheBudget) {
  TempRoot root;
  const std::string path = root.path() + "/store.db";
  qm::QueueManager::create("QMM", path, qm::Store::Sync::Off);
  constexpr size_t kBudget = 16 * 1024;
  auto budget_kept = [&](qm::QueueManager &m) { return m.bodies().bytes() <= kBudget; };
  auto open = [](qm::QueueManager &m, qm::Connection &c, int32_t options) {
    KVOD od = KVOD_DEFAULT;
    fill(od.ObjectName, 48, "Q1");
    uint32_t h = 0;
    EXPECT_FALSE(m.open(c, od, options, h).failed());
    return h;
  };
  {
    qm::QueueManager m("QMM", qm::Store::open(path, false, qm::Store::Sync::Off));
    m.set_body_budget(kBudget);
    m.load();
    std::vector<int32_t> reasons;
    ASSERT_FALSE(m.define(qm::Kind::Local, "Q1", "", false, {}, reasons).failed());
    qm::Connection c;
    ASSERT_FALSE(m.connect(c, "QMM").failed());
    uint32_t h = open(m, c, KVOO_OUTPUT);
    for (int i = 0; i < 100; ++i) {
      KVMD md = KVMD_DEFAULT;
      md.Persistence = KVPER_PERSISTENT;
      KVPMO pmo = KVPMO_DEFAULT;
      pmo.Options = i % 2 ? KVPMO_SYNCPOINT : KVPMO_NO_SYNCPOINT;
      ASSERT_FALSE(m.put(c, h, md, pmo, std::vector<uint8_t>(1024, static_cast<uint8_t>(i))).failed());
      if (i % 10 == 9) {
        ASSERT_FALSE(m.commit(c).failed());
      }
      ASSERT_TRUE(budget_kept(m)) << m.bodies().bytes();
    }
    m.end_connection(c);
  }
  qm::QueueManager m("QMM", qm::Store::open(path, false, qm::Store::Sync::Off));
  m.set_body_budget(kBudget);
  m.load();
  EXPECT_EQ(m.bodies().bytes(), 0u);
  qm::Connection c;
  ASSERT_FALSE(m.connect(c, "QMM").failed());
  uint32_t h = open(m, c, KVOO_BROWSE | KVOO_INPUT_SHARED);
  // Browsed, then got: each message whole, in order.
  for (int32_t options : {KVGMO_BROWSE_NEXT, KVGMO_SYNCPOINT}) {
    qm::GetRequest req{KVMD_DEFAULT, KVGMO_DEFAULT, 4096};
    req.gmo.Options = options;
    for (int i = 0; i < 100; ++i) {
      qm::GetOutcome g = m.get(c, h, req);
      ASSERT_FALSE(g.result.failed()) << g.result.reason;
      ASSERT_EQ(g.data, std::vector<uint8_t>(1024, static_cast<uint8_t>(i)));
      ASSERT_TRUE(budget_kept(m)) << m.bodies().bytes();
    }
  }
  ASSERT_FALSE(m.commit(c).failed());
  // Nothing of a got message stays.
  EXPECT_EQ(m.bodies().bytes(), 0u);
  m.end_connection(c);
}

}  // namespace
}  // namespace zvo::test
