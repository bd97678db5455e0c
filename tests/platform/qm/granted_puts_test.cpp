// Puts under syncpoint that do not wait for the server: after a put of a
// handle the server grants the next ones, which the client answers itself.
// Their answers, their places on the queue, the room kept for them and
// their durability are those of puts that waited.
#include <cstring>
#include <future>
#include <thread>

#include "tests/platform/qm/qm_helpers.h"
#include "tests/support/qm_fixture.h"

namespace zvo::test {
namespace {

class Granted : public ::testing::Test {
 protected:
  void SetUp() override {
    qm_ = std::make_unique<QueueManagerProcess>("QMG");
    std::string out;
    ASSERT_EQ(qm_->kvqm({"define", "QMG", "qlocal", "Q1", "MAXDEPTH(10)"}, &out), 0) << out;
    ASSERT_EQ(qm_->kvqm({"define", "QMG", "qalias", "A1", "TARGQ(Q1)"}, &out), 0) << out;
  }
  // Every message on Q1, in order.
  std::vector<std::string> browse() {
    Conn c("QMG");
    KVHOBJ o = c.open("Q1", KVOO_BROWSE);
    std::vector<std::string> all;
    for (int32_t opt = KVGMO_BROWSE_FIRST;; opt = KVGMO_BROWSE_NEXT) {
      auto g = c.get(o, opt | KVGMO_NO_SYNCPOINT);
      if (g.cc != KVCC_OK) break;
      all.push_back(g.data);
    }
    return all;
  }
  std::unique_ptr<QueueManagerProcess> qm_;
};

// A descriptor as a receiving channel has it: its id and context given.
KVMD given(const std::string &id, int32_t persistence = KVPER_PERSISTENT) {
  KVMD md = KVMD_DEFAULT;
  md.Persistence = persistence;
  md.Priority = 0;
  fill(reinterpret_cast<char *>(md.MsgId), sizeof md.MsgId, id);
  fill(md.UserIdentifier, sizeof md.UserIdentifier, "sender");
  return md;
}

constexpr int32_t kReceiverPut = KVPMO_SYNCPOINT | KVPMO_SET_ALL_CONTEXT | KVPMO_FAIL_IF_QUIESCING;

TEST_F(Granted, AGrantedPutAnswersAsThePutThatWaited) {
  struct Case {
    const char *name;
    const char *queue;
    void (*change)(KVMD &);
    int32_t reason;
  };
  const Case cases[] = {
      {"plain", "Q1", [](KVMD &) {}, KVRC_NONE},
      {"through an alias", "A1", [](KVMD &) {}, KVRC_NONE},
      {"above the highest priority", "Q1", [](KVMD &md) { md.Priority = 12; }, KVRC_PRIORITY_EXCEEDS_MAXIMUM},
      {"in the queue manager's code page", "Q1", [](KVMD &md) { md.CodedCharSetId = KVCCSI_Q_MGR; }, KVRC_NONE},
      {"not persistent, with a backout count", "Q1",
       [](KVMD &md) {
         md.Persistence = KVPER_NOT_PERSISTENT;
         md.BackoutCount = 3;
       },
       KVRC_NONE},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    Conn c("QMG");
    KVHOBJ o = c.open(k.queue, KVOO_OUTPUT | KVOO_SET_ALL_CONTEXT);
    // The first waits and is granted the next; both answer alike.
    KVMD answers[2];
    KVPMO options[2];
    for (int i = 0; i < 2; ++i) {
      answers[i] = given("id" + std::to_string(i));
      k.change(answers[i]);
      KVPMO pmo = KVPMO_DEFAULT;
      pmo.Options = kReceiverPut;
      Outcome r;
      KVPUT(c.h, o, &answers[i], &pmo, 4, "data", &r.cc, &r.reason);
      EXPECT_EQ(r.cc, k.reason == KVRC_NONE ? KVCC_OK : KVCC_WARNING);
      EXPECT_EQ(r.reason, k.reason);
      options[i] = pmo;
    }
    std::memset(answers[1].MsgId, 0, sizeof answers[1].MsgId);
    std::memset(answers[0].MsgId, 0, sizeof answers[0].MsgId);
    EXPECT_EQ(std::memcmp(&answers[0], &answers[1], sizeof(KVMD)), 0);
    EXPECT_EQ(std::memcmp(&options[0], &options[1], sizeof(KVPMO)), 0);
    EXPECT_EQ(std::string(options[1].ResolvedQName, 2), "Q1");
    EXPECT_EQ(c.backout().cc, KVCC_OK);
  }
  EXPECT_TRUE(browse().empty());
}

// A put that did not wait still comes before what another connection puts
// after it (getters taking turns see the queue in the order of their
// calls): the places of granted puts are kept when they are granted, so
// those made while another connection puts come before that put too.
TEST_F(Granted, AGrantedPutKeepsItsPlaceBeforeLaterPutsOfOthers) {
  Conn c("QMG");
  KVHOBJ o = c.open("Q1", KVOO_OUTPUT | KVOO_SET_ALL_CONTEXT);
  for (const char *text : {"a1", "a2", "a3"}) {
    KVMD md = given(text);
    ASSERT_EQ(c.put(o, text, kReceiverPut, &md).cc, KVCC_OK);
  }
  std::thread([] {
    Conn d("QMG");
    KVHOBJ oo = d.open("Q1", KVOO_OUTPUT | KVOO_SET_ALL_CONTEXT);
    KVMD md = given("b1");
    EXPECT_EQ(d.put(oo, "b1", kReceiverPut, &md).cc, KVCC_OK);
    EXPECT_EQ(d.commit().cc, KVCC_OK);
  }).join();
  KVMD md = given("a4");
  ASSERT_EQ(c.put(o, "a4", kReceiverPut, &md).cc, KVCC_OK);
  EXPECT_EQ(c.commit().cc, KVCC_OK);
  EXPECT_EQ(browse(), (std::vector<std::string>{"a1", "a2", "a3", "a4", "b1"}));
}

// The room granted puts were promised is kept from others: what the client
// was told was done is done, and the queue never holds more than its
// maximum depth.
TEST_F(Granted, TheRoomOfGrantedPutsIsKeptFromOthers) {
  Conn c("QMG");
  KVHOBJ o = c.open("Q1", KVOO_OUTPUT | KVOO_SET_ALL_CONTEXT);
  KVMD first = given("first");
  ASSERT_EQ(c.put(o, "first", kReceiverPut, &first).cc, KVCC_OK);
  int others = 0;
  std::thread([&] {
    Conn d("QMG");
    KVHOBJ oo = d.open("Q1", KVOO_OUTPUT);
    while (d.put(oo, "other").cc == KVCC_OK) ++others;
  }).join();
  int mine = 1;
  for (;; ++mine) {
    KVMD md = given("mine" + std::to_string(mine));
    Outcome r = c.put(o, "mine", kReceiverPut, &md);
    if (r.cc != KVCC_OK) {
      EXPECT_RESULT(r, KVCC_FAILED, KVRC_Q_FULL);
      break;
    }
  }
  EXPECT_EQ(c.commit().cc, KVCC_OK);
  EXPECT_EQ(mine + others, 10);
  EXPECT_EQ(c.depth("Q1"), 10);
}

// Committed, granted puts are in the store before the commit answers: a
// server killed then loses none of them.
TEST_F(Granted, CommittedGrantedPutsOutliveAKilledServer) {
  std::vector<std::string> want;
  {
    Conn c("QMG");
    KVHOBJ o = c.open("Q1", KVOO_OUTPUT | KVOO_SET_ALL_CONTEXT);
    for (int i = 0; i < 8; ++i) {
      std::string text = "m" + std::to_string(i);
      KVMD md = given(text);
      ASSERT_EQ(c.put(o, text, kReceiverPut, &md).cc, KVCC_OK);
      want.push_back(text);
    }
    ASSERT_EQ(c.commit().cc, KVCC_OK);
    // Under way, never committed.
    KVMD md = given("late");
    ASSERT_EQ(c.put(o, "late", kReceiverPut, &md).cc, KVCC_OK);
    qm_->kill_server();
  }
  qm_->start();
  EXPECT_EQ(browse(), want);
}

}  // namespace
}  // namespace zvo::test
