// The queue API against a real kvqmd: puts and gets with their options,
// units of work, context, expiry, resolution and dynamic queues.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "tests/platform/qm/qm_helpers.h"
#include "tests/support/qm_fixture.h"
#include "zvo/lpi.h"

namespace zvo::test {
namespace {

// Each test gets a queue manager of its own, so names such as Q1 can be reused and changes to the
// queue manager don't spread. The fixture's connection belongs to the thread that runs the test; a
// test that needs a second one starts another thread for it.
class Api : public ::testing::Test {
 protected:
  void SetUp() override {
    qm_ = std::make_unique<QueueManagerProcess>("QMAPI");
    conn_ = std::make_unique<Conn>("QMAPI");
    ASSERT_EQ(conn_->last.cc, KVCC_OK) << conn_->last.reason;
  }
  void TearDown() override {
    // The connection goes first, while its server is still there to answer.
    conn_.reset();
    qm_.reset();
  }
  // Puts the command and the queue manager in front of the arguments, so {"qlocal", "Q1"} runs as:
  // define QMAPI qlocal Q1. A failed ASSERT here returns from this helper only, and the test
  // itself carries on.
  void define(const std::vector<std::string> &args) {
    std::vector<std::string> a = {"define", "QMAPI"};
    a.insert(a.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(qm_->kvqm(a, &out), 0) << out;
  }
  // Unlike define(), this takes no object kind: the first argument is the queue's name, or QMGR
  // for the queue manager itself.
  void alter(const std::vector<std::string> &args) {
    std::vector<std::string> a = {"alter", "QMAPI"};
    a.insert(a.end(), args.begin(), args.end());
    std::string out;
    ASSERT_EQ(qm_->kvqm(a, &out), 0) << out;
  }
  Conn &c() { return *conn_; }
  std::unique_ptr<QueueManagerProcess> qm_;
  std::unique_ptr<Conn> conn_;
};

KVMD with_priority(int32_t p) {
  KVMD md = KVMD_DEFAULT;
  md.Priority = p;
  return md;
}

// Copies at most 24 bytes of each id and leaves the rest of the field as it is in the default
// descriptor. A null leaves the whole field at its default, which in a get matches messages with
// any value there.
KVMD with_ids(const char *msg_id, const char *correl_id) {
  KVMD md = KVMD_DEFAULT;
  if (msg_id) std::memcpy(md.MsgId, msg_id, std::min<size_t>(24, std::strlen(msg_id)));
  if (correl_id) std::memcpy(md.CorrelId, correl_id, std::min<size_t>(24, std::strlen(correl_id)));
  return md;
}

// One get on a queue of its own, after the given puts. The descriptor in match selects the
// message.
struct GetCase {
  const char *name;
  std::vector<std::pair<std::string, KVMD>> puts;
  int32_t options;
  int32_t buffer;
  KVMD match;
  int32_t want_cc, want_reason;
  std::string want_data;
  // The full length of the message and not the number of bytes returned: "hello world" read into 5
  // bytes gives "hello" and 11.
  int32_t want_length;
  // Tells whether the get removed the message. A truncated get leaves it, so depth stays 1, unless
  // truncation was accepted, which takes depth to 0.
  int32_t want_depth;
};

TEST_F(Api, GetOptionsOnOneQueue) {
  const KVMD plain = KVMD_DEFAULT;
  // In the priority row the puts have priorities 1, 5 and 3. The get returns "high", the one with
  // 5, although it came second, and two messages remain.
  const std::vector<GetCase> cases = {
      {"empty queue", {}, KVGMO_NO_SYNCPOINT, 100, plain, KVCC_FAILED, KVRC_NO_MSG_AVAILABLE, "", 0, 0},
      {"arrival order", {{"a", plain}, {"b", plain}}, KVGMO_NO_SYNCPOINT, 100, plain, KVCC_OK, 0, "a", 1, 1},
      {"priority first",
       {{"low", with_priority(1)}, {"high", with_priority(5)}, {"mid", with_priority(3)}},
       KVGMO_NO_SYNCPOINT, 100, plain, KVCC_OK, 0, "high", 4, 2},
      {"short buffer keeps the message", {{"hello world", plain}}, KVGMO_NO_SYNCPOINT, 5, plain, KVCC_WARNING,
       KVRC_TRUNCATED_MSG_FAILED, "hello", 11, 1},
      {"accepted truncation removes it", {{"hello world", plain}}, KVGMO_NO_SYNCPOINT | KVGMO_ACCEPT_TRUNCATED_MSG,
       5, plain, KVCC_WARNING, KVRC_TRUNCATED_MSG_ACCEPTED, "hello", 11, 0},
      {"zero-length buffer", {{"hello world", plain}}, KVGMO_NO_SYNCPOINT | KVGMO_ACCEPT_TRUNCATED_MSG, 0, plain,
       KVCC_WARNING, KVRC_TRUNCATED_MSG_ACCEPTED, "", 11, 0},
      {"match by message id", {{"one", with_ids("ID1", nullptr)}, {"two", with_ids("ID2", nullptr)}},
       KVGMO_NO_SYNCPOINT, 100, with_ids("ID2", nullptr), KVCC_OK, 0, "two", 3, 1},
      {"match by correlation id", {{"one", with_ids(nullptr, "C1")}, {"two", with_ids(nullptr, "C2")}},
       KVGMO_NO_SYNCPOINT, 100, with_ids(nullptr, "C2"), KVCC_OK, 0, "two", 3, 1},
      {"no match", {{"one", with_ids("ID1", nullptr)}}, KVGMO_NO_SYNCPOINT, 100, with_ids("ID9", nullptr),
       KVCC_FAILED, KVRC_NO_MSG_AVAILABLE, "", 0, 1},
      {"browse leaves it", {{"a", plain}}, KVGMO_BROWSE_FIRST, 100, plain, KVCC_OK, 0, "a", 1, 1},
      {"wait times out on an empty queue", {}, KVGMO_WAIT | KVGMO_NO_SYNCPOINT, 100, plain, KVCC_FAILED,
       KVRC_NO_MSG_AVAILABLE, "", 0, 0},
      {"syncpoint and no syncpoint", {{"a", plain}}, KVGMO_SYNCPOINT | KVGMO_NO_SYNCPOINT, 100, plain,
       KVCC_FAILED, KVRC_OPTIONS_ERROR, "", 0, 1},
  };
  int n = 0;
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    // A fresh queue for each row keeps messages left by one row, such as a browsed one, out of the
    // next.
    std::string q = "GET.CASE." + std::to_string(n++);
    define({"qlocal", q});
    KVHOBJ o = c().open(q, KVOO_INPUT_SHARED | KVOO_OUTPUT | KVOO_BROWSE);
    ASSERT_EQ(c().last.cc, KVCC_OK);
    // The pair is copied on purpose. A put writes into the descriptor it is given, the message id
    // for one, and the rows are const.
    for (auto [data, md] : tc.puts) ASSERT_EQ(c().put(o, data, KVPMO_NO_SYNCPOINT, &md).cc, KVCC_OK);
    // The last argument is the wait interval. It matters only to the row with KVGMO_WAIT and keeps
    // that row short.
    auto g = c().get(o, tc.options, tc.buffer, &tc.match, 50);
    EXPECT_EQ(g.cc, tc.want_cc) << g.reason;
    EXPECT_EQ(g.reason, tc.want_reason);
    EXPECT_EQ(g.data, tc.want_data);
    // Rows that expect a failure carry 0 as a filler for the length, so it isn't compared.
    if (g.cc != KVCC_FAILED) {
      EXPECT_EQ(g.length, tc.want_length);
    }
    EXPECT_EQ(c().depth(q), tc.want_depth);
    c().close(o);
  }
}

// One put on a queue defined with attrs. prefill messages go in before it, length is the size of
// the tested message, and open_options are added to KVOO_OUTPUT.
struct PutCase {
  const char *name;
  std::vector<std::string> attrs;
  int32_t prefill;
  size_t length;
  int32_t options;
  int32_t open_options;
  int32_t persistence;
  int32_t want_cc, want_reason;
};

TEST_F(Api, PutFailures) {
  // Limits are tried at their edge. With MAXMSGL(10) a message of 11 bytes is refused and one of
  // 10 is taken; 4194305 is one byte more than the queue manager's own maximum of 4194304.
  const std::vector<PutCase> cases = {
      {"put inhibited", {"PUT(DISABLED)"}, 0, 4, KVPMO_NO_SYNCPOINT, 0, KVPER_PERSISTENCE_AS_Q_DEF, KVCC_FAILED,
       KVRC_PUT_INHIBITED},
      {"queue full", {"MAXDEPTH(2)"}, 2, 4, KVPMO_NO_SYNCPOINT, 0, KVPER_PERSISTENCE_AS_Q_DEF, KVCC_FAILED, KVRC_Q_FULL},
      {"too long for the queue", {"MAXMSGL(10)"}, 0, 11, KVPMO_NO_SYNCPOINT, 0, KVPER_PERSISTENCE_AS_Q_DEF,
       KVCC_FAILED, KVRC_MSG_TOO_BIG_FOR_Q},
      {"as long as the queue takes", {"MAXMSGL(10)"}, 0, 10, KVPMO_NO_SYNCPOINT, 0, KVPER_PERSISTENCE_AS_Q_DEF,
       KVCC_OK, 0},
      {"too long for the queue manager", {}, 0, 4194305, KVPMO_NO_SYNCPOINT, 0, KVPER_PERSISTENCE_AS_Q_DEF,
       KVCC_FAILED, KVRC_MSG_TOO_BIG_FOR_Q_MGR},
      {"bad persistence", {}, 0, 4, KVPMO_NO_SYNCPOINT, 0, 7, KVCC_FAILED, KVRC_PERSISTENCE_ERROR},
      {"syncpoint and no syncpoint", {}, 0, 4, KVPMO_SYNCPOINT | KVPMO_NO_SYNCPOINT, 0, KVPER_PERSISTENCE_AS_Q_DEF,
       KVCC_FAILED, KVRC_OPTIONS_ERROR},
      {"all context without the open option", {}, 0, 4, KVPMO_SET_ALL_CONTEXT, 0, KVPER_PERSISTENCE_AS_Q_DEF,
       KVCC_FAILED, KVRC_NOT_OPEN_FOR_SET_ALL},
      {"identity context with the all-context open option", {}, 0, 4, KVPMO_SET_IDENTITY_CONTEXT,
       KVOO_SET_ALL_CONTEXT, KVPER_PERSISTENCE_AS_Q_DEF, KVCC_OK, 0},
  };
  int n = 0;
  for (const auto &tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string q = "PUT.CASE." + std::to_string(n++);
    std::vector<std::string> d = {"qlocal", q};
    d.insert(d.end(), tc.attrs.begin(), tc.attrs.end());
    define(d);
    KVHOBJ o = c().open(q, KVOO_OUTPUT | tc.open_options);
    ASSERT_EQ(c().last.cc, KVCC_OK) << c().last.reason;
    // These must succeed, so that the tested put is the one that meets the limit: with MAXDEPTH(2)
    // two go in and the third finds the queue full.
    for (int i = 0; i < tc.prefill; ++i) ASSERT_EQ(c().put(o, "fill").cc, KVCC_OK);
    KVMD md = KVMD_DEFAULT;
    // Set in every row; most pass the value the default descriptor already has, and the row with 7
    // gives one that is not accepted.
    md.Persistence = tc.persistence;
    EXPECT_RESULT(c().put(o, std::string(tc.length, 'x'), tc.options, &md), tc.want_cc, tc.want_reason);
    c().close(o);
  }
}

TEST_F(Api, FifoQueueIgnoresPriorityAndGetTellsWhenTheQueueIsEmpty) {
  define({"qlocal", "Q1", "MSGDLVSQ(FIFO)"});
  KVHOBJ o = c().open("Q1", KVOO_INPUT_SHARED | KVOO_OUTPUT);
  // Put in the order low, high with priorities 1 and 9, so arrival order and priority order give
  // opposite results.
  for (auto [text, p] : {std::pair{"low", 1}, std::pair{"high", 9}}) {
    KVMD md = with_priority(p);
    c().put(o, text, KVPMO_NO_SYNCPOINT, &md);
  }
  std::vector<std::string> got;
  std::vector<int32_t> empty;
  for (int i = 0; i < 2; ++i) {
    // A fresh descriptor for each get. The one a get returns carries the message's ids, and
    // reusing it would make the next get look for that same message.
    KVMD md = KVMD_DEFAULT;
    KVGMO gmo = KVGMO_DEFAULT;
    char buf[16];
    int32_t len = 0, is_empty = -1, cc = 0, r = 0;
    // This call has one more output than KVGET: is_empty tells whether the queue is empty after
    // the get. With two messages it is 0 after the first and 1 after the second.
    lpiSPIGet(c().h, o, &md, &gmo, sizeof buf, buf, &len, &is_empty, &cc, &r);
    ASSERT_EQ(cc, KVCC_OK) << r;
    // The buffer has no terminating null, so the length decides where the text ends.
    got.emplace_back(buf, static_cast<size_t>(len));
    empty.push_back(is_empty);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(empty, (std::vector<int32_t>{0, 1}));
  // Switched to priority order, the queue sorts what it holds.
  c().put(o, "first");
  KVMD md = with_priority(8);
  c().put(o, "urgent", KVPMO_NO_SYNCPOINT, &md);
  alter({"Q1", "MSGDLVSQ(PRIORITY)"});
  EXPECT_EQ(c().get(o).data, "urgent");
}

// A get passes over the messages held at the front of the queue once;
// whatever becomes available before them later is still found first.
TEST_F(Api, MessagesThatBecomeAvailableBeforeHeldOnesAreGotFirst) {
  define({"qlocal", "Q1", "MSGDLVSQ(PRIORITY)"});
  KVHOBJ o = c().open("Q1", KVOO_INPUT_SHARED | KVOO_OUTPUT);
  for (const char *text : {"low1", "low2", "low3"}) {
    KVMD md = with_priority(1);
    c().put(o, text, KVPMO_NO_SYNCPOINT, &md);
  }
  // Both gets stay in an open unit of work, so low1 and low2 are held: still on the queue, but not
  // available.
  EXPECT_EQ(c().get(o, KVGMO_SYNCPOINT).data, "low1");
  EXPECT_EQ(c().get(o, KVGMO_SYNCPOINT).data, "low2");
  // Put by another connection ahead of the held ones.
  std::thread([] {
    // A thread of its own gives a second connection, so this commit doesn't touch the unit of work
    // that holds low1 and low2.
    Conn c2("QMAPI");
    KVHOBJ p = c2.open("Q1", KVOO_OUTPUT);
    KVMD md = with_priority(5);
    c2.put(p, "high", KVPMO_SYNCPOINT, &md);
    c2.commit();
  }).join();
  // low3 would be the next one after the held messages. Getting "high" shows that the search
  // doesn't simply go on from where the last get stopped.
  EXPECT_EQ(c().get(o, KVGMO_SYNCPOINT).data, "high");
  // Given back, the held ones come first again, in their order.
  ASSERT_EQ(c().backout().cc, KVCC_OK);
  std::vector<std::string> got;
  for (int i = 0; i < 4; ++i) got.push_back(c().get(o).data);
  EXPECT_EQ(got, (std::vector<std::string>{"high", "low1", "low2", "low3"}));
}

TEST_F(Api, SyncpointPutIsSeenOnlyAfterCommit) {
  define({"qlocal", "Q1"});
  KVHOBJ o = c().open("Q1", KVOO_OUTPUT);
  ASSERT_EQ(c().put(o, "later", KVPMO_SYNCPOINT).cc, KVCC_OK);
  ASSERT_EQ(c().put(o, "never", KVPMO_SYNCPOINT).cc, KVCC_OK);
  // Runs on a thread of its own to get its own connection. The get is a real one: when it finds a
  // message it removes it and returns reason 0.
  auto other = [&] {
    Conn c2("QMAPI");
    KVHOBJ i = c2.open("Q1", KVOO_INPUT_SHARED);
    return c2.get(i).reason;
  };
  int32_t seen = 0;
  // Joined at once, so seen is read only after the thread has written it.
  std::thread([&] { seen = other(); }).join();
  EXPECT_EQ(seen, KVRC_NO_MSG_AVAILABLE);
  // Drops both puts. "later" is then put again and committed, and the get by the other connection
  // leaves depth 0, which shows that "never" did not come back.
  c().backout();
  ASSERT_EQ(c().put(o, "later", KVPMO_SYNCPOINT).cc, KVCC_OK);
  EXPECT_RESULT(c().commit(), KVCC_OK, 0);
  std::thread([&] { seen = other(); }).join();
  EXPECT_EQ(seen, 0);
  EXPECT_EQ(c().depth("Q1"), 0);
}

TEST_F(Api, BackedOutGetReturnsWithBackoutCount) {
  define({"qlocal", "Q1"});
  KVHOBJ o = c().open("Q1", KVOO_INPUT_SHARED | KVOO_OUTPUT);
  c().put(o, "m");
  auto g = c().get(o, KVGMO_SYNCPOINT);
  ASSERT_EQ(g.cc, KVCC_OK);
  // The count is of earlier backouts, so it is 0 on the first delivery and 1 after the single
  // backout below.
  EXPECT_EQ(g.md.BackoutCount, 0);
  EXPECT_EQ(c().get(o).reason, KVRC_NO_MSG_AVAILABLE);  // held by the unit of work
  c().backout();
  g = c().get(o, KVGMO_SYNCPOINT);
  ASSERT_EQ(g.cc, KVCC_OK);
  EXPECT_EQ(g.md.BackoutCount, 1);
  // Only now is the message gone for good; until then another backout would return it.
  c().commit();
  EXPECT_EQ(c().depth("Q1"), 0);
}

TEST_F(Api, UncommittedMessagesAreLimited) {
  define({"qlocal", "Q1"});
  // Lowers the limit to 2, so that the third put in one unit of work is the first to exceed it.
  alter({"QMGR", "MAXUMSGS(2)"});
  KVHOBJ o = c().open("Q1", KVOO_OUTPUT);
  EXPECT_EQ(c().put(o, "1", KVPMO_SYNCPOINT).cc, KVCC_OK);
  EXPECT_EQ(c().put(o, "2", KVPMO_SYNCPOINT).cc, KVCC_OK);
  EXPECT_RESULT(c().put(o, "3", KVPMO_SYNCPOINT), KVCC_FAILED, KVRC_SYNCPOINT_LIMIT_REACHED);
  // A put outside the unit of work doesn't count towards the limit, even while the unit is full.
  EXPECT_EQ(c().put(o, "outside", KVPMO_NO_SYNCPOINT).cc, KVCC_OK);
  c().commit();
  // The refused put did not spoil the unit of work: "1" and "2" are committed and "outside" makes
  // three.
  EXPECT_EQ(c().depth("Q1"), 3);
}

// The browse cursor walks a and b, b is taken from under it, and the walk goes on with c. Browsing
// removes nothing, so a and c are still there for the plain gets at the end.
TEST_F(Api, BrowseNextThenGetUnderCursor) {
  define({"qlocal", "Q1"});
  KVHOBJ o = c().open("Q1", KVOO_INPUT_SHARED | KVOO_OUTPUT | KVOO_BROWSE);
  for (const char *m : {"a", "b", "c"}) c().put(o, m);
  EXPECT_EQ(c().get(o, KVGMO_BROWSE_FIRST).data, "a");
  EXPECT_EQ(c().get(o, KVGMO_BROWSE_NEXT).data, "b");
  // The options a reader of the synchronisation queue uses: browse into no
  // buffer, then take the message under the cursor.
  auto g = c().get(o, KVGMO_MSG_UNDER_CURSOR | KVGMO_ACCEPT_TRUNCATED_MSG, 0);
  EXPECT_RESULT(g, KVCC_WARNING, KVRC_TRUNCATED_MSG_ACCEPTED);
  // The cursor doesn't move on by itself when its message is taken, so a second get under it finds
  // nothing.
  EXPECT_RESULT(c().get(o, KVGMO_MSG_UNDER_CURSOR), KVCC_FAILED, KVRC_NO_MSG_UNDER_CURSOR);
  // The cursor kept its place: browsing goes on behind the removed b instead of starting again at
  // a.
  EXPECT_EQ(c().get(o, KVGMO_BROWSE_NEXT).data, "c");
  EXPECT_EQ(c().get(o, KVGMO_BROWSE_NEXT).reason, KVRC_NO_MSG_AVAILABLE);
  EXPECT_EQ(c().get(o).data, "a");
  EXPECT_EQ(c().get(o).data, "c");
  EXPECT_RESULT(c().get(o, KVGMO_BROWSE_FIRST), KVCC_FAILED, KVRC_NO_MSG_AVAILABLE);
}

TEST_F(Api, RepeatedGetsWalkOneMessageIdWithAnyCorrelationId) {
  define({"qlocal", "Q1"});
  KVHOBJ o = c().open("Q1", KVOO_INPUT_SHARED | KVOO_OUTPUT);
  KVMD md = with_ids("CHAN1", "X");
  c().put(o, "r1", KVPMO_NO_SYNCPOINT, &md);
  // Set up anew before each put, because the put before it may have written into the descriptor.
  md = with_ids("CHAN1", "X");
  c().put(o, "r2", KVPMO_NO_SYNCPOINT, &md);
  md = with_ids("CHAN2", "X");
  c().put(o, "other", KVPMO_NO_SYNCPOINT, &md);
  // Not reset between the gets below. r1 and r2 have the same two ids, so whatever the first get
  // copies into m still matches the second.
  KVMD m = with_ids("CHAN1", nullptr);
  int got = 0;
  for (;;) {
    KVGMO gmo = KVGMO_DEFAULT;
    gmo.Version = KVGMO_VERSION_2;
    gmo.Options = KVGMO_NO_SYNCPOINT | KVGMO_ACCEPT_TRUNCATED_MSG;
    int32_t len = 0, cc = 0, reason = 0;
    // No buffer is given, so every message found is truncated and the warning stands for success.
    // The message is removed all the same, which is what lets the loop move on.
    KVGET(c().h, o, &m, &gmo, 0, nullptr, &len, &cc, &reason);
    if (reason == KVRC_NO_MSG_AVAILABLE) break;
    // Any other reason leaves the test here, so an unexpected error can't keep the loop running.
    ASSERT_EQ(reason, KVRC_TRUNCATED_MSG_ACCEPTED);
    ++got;
  }
  EXPECT_EQ(got, 2);
  EXPECT_EQ(c().depth("Q1"), 1);
}

// The same field, a user identifier of "somebody", is put three times. It is replaced without a
// context option, and kept with all context and with identity context.
TEST_F(Api, ContextIsFilledOrTakenFromTheDescriptor) {
  define({"qlocal", "Q1"});
  // Opening for all context is what allows both kinds of context put below; without it a put with
  // KVPMO_SET_ALL_CONTEXT is refused.
  KVHOBJ o = c().open("Q1", KVOO_INPUT_SHARED | KVOO_OUTPUT | KVOO_SET_ALL_CONTEXT);
  KVMD md = KVMD_DEFAULT;
  fill(md.UserIdentifier, 12, "somebody");
  ASSERT_EQ(c().put(o, "default", KVPMO_NO_SYNCPOINT, &md).cc, KVCC_OK);
  // The put made up a message id and wrote it back into the caller's descriptor, which the get
  // then confirms.
  EXPECT_FALSE(std::all_of(md.MsgId, md.MsgId + 24, [](uint8_t b) { return b == 0; }));
  auto g = c().get(o);
  EXPECT_EQ(std::memcmp(g.md.MsgId, md.MsgId, 24), 0);
  EXPECT_NE(std::string(g.md.UserIdentifier, 12), "somebody    ");
  EXPECT_EQ(g.md.PutApplType, KVAT_DEFAULT);
  EXPECT_EQ(std::string(g.md.PutApplName, 7), "qm_test");
  EXPECT_NE(std::string(g.md.PutDate, 8), "        ");
  // The default descriptor has 0 here. The message comes back with 819, which is also the queue
  // manager's own character set.
  EXPECT_EQ(g.md.CodedCharSetId, 819);

  md = KVMD_DEFAULT;
  fill(md.UserIdentifier, 12, "somebody");
  fill(md.PutApplName, 28, "elsewhere");
  fill(md.PutDate, 8, "20000101");
  md.PutApplType = 11;
  // All values are taken as given, even a date long past.
  ASSERT_EQ(c().put(o, "all", KVPMO_SET_ALL_CONTEXT, &md).cc, KVCC_OK);
  g = c().get(o);
  EXPECT_EQ(std::string(g.md.UserIdentifier, 12), "somebody    ");
  EXPECT_EQ(std::string(g.md.PutApplName, 9), "elsewhere");
  EXPECT_EQ(std::string(g.md.PutDate, 8), "20000101");
  EXPECT_EQ(g.md.PutApplType, 11);

  md = KVMD_DEFAULT;
  fill(md.UserIdentifier, 12, "somebody");
  fill(md.PutApplName, 28, "elsewhere");
  ASSERT_EQ(c().put(o, "identity", KVPMO_SET_IDENTITY_CONTEXT, &md).cc, KVCC_OK);
  g = c().get(o);
  EXPECT_EQ(std::string(g.md.UserIdentifier, 12), "somebody    ");
  // Identity context covers the user but not the putting application, so "elsewhere" is replaced
  // although it was in the descriptor.
  EXPECT_EQ(std::string(g.md.PutApplName, 7), "qm_test");
}

TEST_F(Api, AdoptedUserCarriesIntoLaterPuts) {
  define({"qlocal", "Q1"});
  KVHOBJ o = c().open("Q1", KVOO_INPUT_SHARED | KVOO_OUTPUT);
  char user[12], appl[28];
  // Both are fixed-width fields, filled up with blanks and without a terminating null.
  fill(user, 12, "mcauser");
  fill(appl, 28, "");
  uint8_t sec[32] = {};
  lpiADOPT_USER block = LPI_ADOPT_USER_DEFAULT;
  int32_t cc = 0, reason = 0;
  // Changes the identity of the connection and not of a single call: the put below names no user
  // and still carries mcauser.
  lpiSPIAdoptUser(c().h, LPI_ADOPT_USER_ID, user, appl, 6, sec, -1, &block, &cc, &reason);
  ASSERT_EQ(cc, KVCC_OK);
  c().put(o, "as mcauser");
  EXPECT_EQ(std::string(c().get(o).md.UserIdentifier, 12), "mcauser     ");
  // Reverting needs no adopt block, so a null is passed. Later puts must no longer carry the
  // adopted user.
  lpiSPIAdoptUser(c().h, LPI_ADOPT_REVERT, user, appl, 0, sec, 0, nullptr, &cc, &reason);
  ASSERT_EQ(cc, KVCC_OK);
  c().put(o, "as myself");
  EXPECT_NE(std::string(c().get(o).md.UserIdentifier, 12), "mcauser     ");
}

TEST_F(Api, ExpiredMessagesAreDiscarded) {
  define({"qlocal", "Q1"});
  KVHOBJ o = c().open("Q1", KVOO_INPUT_SHARED | KVOO_OUTPUT);
  KVMD md = KVMD_DEFAULT;
  md.Expiry = 1;  // a tenth of a second
  c().put(o, "short-lived", KVPMO_NO_SYNCPOINT, &md);
  md = KVMD_DEFAULT;
  md.Expiry = 600000;
  c().put(o, "long-lived", KVPMO_NO_SYNCPOINT, &md);
  // 300 ms is three times the first message's life of 100 ms, while the second one's 600000 tenths
  // last far longer than the test.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The expired message was put first and would be the one returned if it were still there.
  auto g = c().get(o);
  EXPECT_EQ(g.data, "long-lived");
  // A get returns the time that is left and not the value that was put, so it may be anything from
  // just above 0 up to 600000.
  EXPECT_GT(g.md.Expiry, 0);
  EXPECT_LE(g.md.Expiry, 600000);
  // The expired message must not be counted either, although no get ever returned it.
  EXPECT_EQ(c().depth("Q1"), 0);
}

TEST_F(Api, WaitingGetIsWokenByAPutFromAnotherConnection) {
  define({"qlocal", "Q1"});
  KVHOBJ o = c().open("Q1", KVOO_INPUT_SHARED);
  // The thread may commit before or after the get starts to wait, and the result is the same
  // either way.
  std::thread putter([] {
    Conn c2("QMAPI");
    KVHOBJ p = c2.open("Q1", KVOO_OUTPUT);
    // Under syncpoint: only the commit makes it available.
    c2.put(p, "wake", KVPMO_SYNCPOINT);
    c2.commit();
  });
  auto g = c().get(o, KVGMO_WAIT | KVGMO_NO_SYNCPOINT, 100, nullptr, 60000);
  // A thread has to be joined before its object goes. For that reason no ASSERT, which would leave
  // the test early, stands between its start and this line.
  putter.join();
  EXPECT_EQ(g.cc, KVCC_OK) << g.reason;
  EXPECT_EQ(g.data, "wake");
}

TEST_F(Api, InhibitingGetsEndsWaitingGets) {
  define({"qlocal", "Q1"});
  KVHOBJ o = c().open("Q1", KVOO_INPUT_SHARED);
  std::thread setter([] {
    Conn c2("QMAPI");
    KVHOBJ s = c2.open("Q1", KVOO_SET);
    int32_t sel = KVIA_INHIBIT_GET, v = KVQA_GET_INHIBITED, cc = 0, r = 0;
    // Whether the get already waits or not, it ends with 2016.
    KVSET(c2.h, s, 1, &sel, 1, &v, 0, nullptr, &cc, &r);
    EXPECT_EQ(cc, KVCC_OK);
  });
  // The queue stays empty and the wait has no limit, so inhibiting gets is what ends this call.
  auto g = c().get(o, KVGMO_WAIT, 100, nullptr, KVWI_UNLIMITED);
  setter.join();
  EXPECT_RESULT(g, KVCC_FAILED, KVRC_GET_INHIBITED);
}

TEST_F(Api, InquireAnswersInSelectorOrder) {
  define({"qlocal", "Q1", "MAXDEPTH(77)", "DESCR(first queue)"});
  KVHOBJ o = c().open("Q1", KVOO_INQUIRE | KVOO_OUTPUT);
  // Makes the current depth 1, so that the answer differs from the zeros ints starts with.
  c().put(o, "x");
  // Integer and character selectors are mixed on purpose. Each kind fills its own array in the
  // order asked for: ints gets 77, 1 and the queue type, and chars gets the 48-byte name followed
  // directly by the description.
  int32_t sels[] = {KVIA_MAX_Q_DEPTH, KVCA_Q_NAME, KVIA_CURRENT_Q_DEPTH, KVCA_Q_DESC, KVIA_Q_TYPE};
  int32_t ints[3] = {};
  char chars[112];
  int32_t cc = 0, r = 0;
  KVINQ(c().h, o, 5, sels, 3, ints, 112, chars, &cc, &r);
  ASSERT_EQ(cc, KVCC_OK) << r;
  EXPECT_EQ(ints[0], 77);
  EXPECT_EQ(ints[1], 1);
  EXPECT_EQ(ints[2], KVQT_LOCAL);
  EXPECT_EQ(std::string(chars, 48), std::string("Q1") + std::string(46, ' '));
  EXPECT_EQ(std::string(chars + 48, 11), "first queue");
  // Three of the selectors ask for integers, but there is room for only two.
  KVINQ(c().h, o, 5, sels, 2, ints, 112, chars, &cc, &r);
  EXPECT_EQ(r, KVRC_INT_ATTR_COUNT_TOO_SMALL);
  // A base queue name belongs to alias queues, so a local queue refuses the selector.
  int32_t bad = KVCA_BASE_Q_NAME;
  KVINQ(c().h, o, 1, &bad, 0, nullptr, 48, chars, &cc, &r);
  EXPECT_EQ(r, KVRC_SELECTOR_NOT_FOR_TYPE);

  // The queue manager itself is opened by its type alone and needs no name.
  KVHOBJ q = c().open("", KVOO_INQUIRE, "", KVOT_Q_MGR);
  ASSERT_EQ(c().last.cc, KVCC_OK);
  int32_t qsels[] = {KVCA_Q_MGR_NAME, KVIA_CODED_CHAR_SET_ID, KVIA_MAX_MSG_LENGTH, KVIA_DIST_LISTS,
                     KVCA_DEAD_LETTER_Q_NAME};
  int32_t qints[3];
  // Room for two names of 48 bytes, so the dead letter queue's name starts at offset 48, whatever
  // integers were asked for in between.
  char qchars[96];
  KVINQ(c().h, q, 5, qsels, 3, qints, 96, qchars, &cc, &r);
  ASSERT_EQ(cc, KVCC_OK) << r;
  EXPECT_EQ(std::string(qchars, 5), "QMAPI");
  EXPECT_EQ(qints[0], 819);
  EXPECT_EQ(qints[1], 4194304);
  EXPECT_EQ(qints[2], 1);
  EXPECT_EQ(std::string(qchars + 48, 24), "SYSTEM.DEAD.LETTER.QUEUE");
}

TEST_F(Api, ExclusiveInputRefusesASecondReader) {
  define({"qlocal", "Q1"});
  define({"qlocal", "Q2", "SHARE(NOSHARE)"});
  KVHOBJ e = c().open("Q1", KVOO_INPUT_EXCLUSIVE);
  ASSERT_EQ(c().last.cc, KVCC_OK);
  // Refused although it is the same connection that asks: exclusive use belongs to the open
  // handle.
  c().open("Q1", KVOO_INPUT_SHARED);
  EXPECT_EQ(c().last.reason, KVRC_OBJECT_IN_USE);
  c().close(e);
  // This handle stays open, and the exclusive open that follows fails because of it. The rule
  // works in both directions.
  c().open("Q1", KVOO_INPUT_SHARED);
  EXPECT_EQ(c().last.cc, KVCC_OK);
  c().open("Q1", KVOO_INPUT_EXCLUSIVE);
  EXPECT_EQ(c().last.reason, KVRC_OBJECT_IN_USE);
  // A queue that is not shareable makes shared input exclusive.
  c().open("Q2", KVOO_INPUT_SHARED);
  EXPECT_EQ(c().last.cc, KVCC_OK);
  c().open("Q2", KVOO_INPUT_SHARED);
  EXPECT_EQ(c().last.reason, KVRC_OBJECT_IN_USE);
}

// Shows where each kind of alias problem appears: a missing target or an unknown name at the open,
// an inhibited alias only at the put.
TEST_F(Api, AliasResolvesToItsTarget) {
  define({"qlocal", "TARGET"});
  define({"qalias", "ALIAS", "TARGQ(TARGET)"});
  // The target isn't checked when the alias is defined, so this succeeds and the fault shows at
  // the open.
  define({"qalias", "BROKEN", "TARGQ(NOWHERE)"});
  define({"qalias", "SHUT", "TARGQ(TARGET)", "PUT(DISABLED)"});
  KVHOBJ a = c().open("ALIAS", KVOO_OUTPUT);
  ASSERT_EQ(c().last.cc, KVCC_OK);
  // The target is reported twice, in the object descriptor by the open and in the put options by
  // the put.
  EXPECT_EQ(std::string(c().last_od.ResolvedQName, 6), "TARGET");
  c().put(a, "via alias");
  EXPECT_EQ(std::string(c().last_pmo.ResolvedQName, 6), "TARGET");
  EXPECT_EQ(c().depth("TARGET"), 1);
  c().open("BROKEN", KVOO_OUTPUT);
  EXPECT_EQ(c().last.reason, KVRC_UNKNOWN_ALIAS_BASE_Q);
  KVHOBJ s = c().open("SHUT", KVOO_OUTPUT);
  // TARGET itself accepts puts, so the refusal comes from the alias's own attribute.
  EXPECT_RESULT(c().put(s, "x"), KVCC_FAILED, KVRC_PUT_INHIBITED);
  c().open("NOSUCH", KVOO_OUTPUT);
  EXPECT_EQ(c().last.reason, KVRC_UNKNOWN_OBJECT_NAME);
}

TEST_F(Api, RemotePutLandsOnTheTransmissionQueue) {
  define({"qlocal", "XQ", "USAGE(XMITQ)"});
  // Stands for TARGET.Q on QMB, with XQ as the queue where messages wait for it.
  define({"qremote", "RQ", "RNAME(TARGET.Q)", "RQMNAME(QMB)", "XMITQ(XQ)"});
  KVHOBJ r = c().open("RQ", KVOO_OUTPUT);
  ASSERT_EQ(c().last.cc, KVCC_OK) << c().last.reason;
  KVMD md = KVMD_DEFAULT;
  md.Persistence = KVPER_PERSISTENT;
  md.Priority = 4;
  std::memcpy(md.Format, KVFMT_STRING, 8);
  std::memcpy(md.CorrelId, "CORREL", 6);
  auto put = c().put(r, "payload", KVPMO_NO_SYNCPOINT, &md);
  ASSERT_EQ(put.cc, KVCC_OK) << put.reason;
  // The names reported are those of the final destination and not of the transmission queue that
  // holds the message.
  EXPECT_EQ(std::string(c().last_pmo.ResolvedQName, 8), "TARGET.Q");
  EXPECT_EQ(std::string(c().last_pmo.ResolvedQMgrName, 3), "QMB");

  KVHOBJ x = c().open("XQ", KVOO_INPUT_SHARED);
  auto g = c().get(x, KVGMO_NO_SYNCPOINT, 4096);
  ASSERT_EQ(g.cc, KVCC_OK) << g.reason;
  // The stored message is the transmission header, then the original descriptor, then the 7 bytes
  // of "payload".
  ASSERT_EQ(g.length, static_cast<int32_t>(KVXMIT_HEADERS_LENGTH + 7));
  // The outer descriptor describes the wrapped message, so its format changes, while persistence,
  // priority and message id are carried over. The original format is kept in the inner descriptor.
  EXPECT_EQ(std::string(g.md.Format, 8), KVFMT_XMIT_Q_HEADER);
  EXPECT_EQ(g.md.Persistence, KVPER_PERSISTENT);
  EXPECT_EQ(g.md.Priority, 4);
  EXPECT_EQ(std::memcmp(g.md.MsgId, md.MsgId, 24), 0);
  KVXQH xqh;
  // The headers sit in a plain byte string, so they are copied out into structures before their
  // fields are read.
  std::memcpy(&xqh, g.data.data(), sizeof xqh);
  EXPECT_EQ(std::string(xqh.StrucId, 4), "XQH ");
  EXPECT_EQ(xqh.Version, 1);
  // The blank after the name is part of the check: the name ends there.
  EXPECT_EQ(std::string(xqh.RemoteQName, 9), "TARGET.Q ");
  EXPECT_EQ(std::string(xqh.RemoteQMgrName, 4), "QMB ");
  KVMD1 inner;
  std::memcpy(&inner, g.data.data() + sizeof xqh, sizeof inner);
  EXPECT_EQ(std::string(inner.StrucId, 4), "MD  ");
  EXPECT_EQ(inner.Version, 1);
  EXPECT_EQ(std::string(inner.Format, 8), KVFMT_STRING);
  EXPECT_EQ(std::memcmp(inner.MsgId, md.MsgId, 24), 0);
  EXPECT_EQ(std::memcmp(inner.CorrelId, "CORREL", 6), 0);
  // The context is filled in the inner descriptor as well, so it travels with the message.
  EXPECT_NE(std::string(inner.PutDate, 8), "        ");
  EXPECT_EQ(g.data.substr(KVXMIT_HEADERS_LENGTH), "payload");

  // Another queue manager's name: its transmission queue, else the default
  // one, else 2087.
  c().open("ANY", KVOO_OUTPUT, "QMC");
  EXPECT_EQ(c().last.reason, KVRC_UNKNOWN_REMOTE_Q_MGR);
  // Takes effect without a new connection: the same open that has just failed now succeeds.
  alter({"QMGR", "DEFXMITQ(XQ)"});
  KVHOBJ d = c().open("ANY", KVOO_OUTPUT, "QMC");
  ASSERT_EQ(c().last.cc, KVCC_OK) << c().last.reason;
  c().put(d, "to QMC");
  g = c().get(x);
  std::memcpy(&xqh, g.data.data(), sizeof xqh);
  // The queue manager named in the open goes into the header, so a shared default queue still
  // keeps the destinations apart.
  EXPECT_EQ(std::string(xqh.RemoteQMgrName, 4), "QMC ");
  // A remote queue is for putting only.
  c().open("RQ", KVOO_INPUT_SHARED);
  EXPECT_EQ(c().last.reason, KVRC_OPTION_NOT_VALID_FOR_TYPE);
}

TEST_F(Api, QueueManagerAliasRenamesTheTarget) {
  // Named after the queue manager it serves. The definition below gives no transmission queue, so
  // QMB is found by this name.
  define({"qlocal", "QMB", "USAGE(XMITQ)"});
  define({"qremote", "OLDNAME", "RQMNAME(QMB)"});
  // OLDNAME is given as a queue manager here and not as a queue. The definition replaces it with
  // QMB and leaves the queue name APP.Q alone.
  KVHOBJ o = c().open("APP.Q", KVOO_OUTPUT, "OLDNAME");
  ASSERT_EQ(c().last.cc, KVCC_OK) << c().last.reason;
  c().put(o, "renamed");
  KVHOBJ x = c().open("QMB", KVOO_INPUT_SHARED);
  auto g = c().get(x);
  KVXQH xqh;
  std::memcpy(&xqh, g.data.data(), sizeof xqh);
  EXPECT_EQ(std::string(xqh.RemoteQName, 6), "APP.Q ");
  EXPECT_EQ(std::string(xqh.RemoteQMgrName, 4), "QMB ");
}

TEST_F(Api, TemporaryDynamicQueueGoesWithItsConnection) {
  KVOD od = KVOD_DEFAULT;
  fill(od.ObjectName, 48, "SYSTEM.DEFAULT.MODEL.QUEUE");
  std::memset(od.DynamicQName, 0, 48);
  // The field was cleared before, so the pattern ends at a null here and not in blanks. The part
  // before the asterisk is kept and the rest is generated.
  std::memcpy(od.DynamicQName, "DZO.*", 5);
  std::string name;
  // Its own thread, so its own connection.
  std::thread([&] {
    Conn c2("QMAPI");
    KVHOBJ o = KVHO_UNUSABLE_HOBJ;
    int32_t cc = 0, r = 0;
    KVOPEN(c2.h, &od, KVOO_INPUT_SHARED | KVOO_OUTPUT, &o, &cc, &r);
    ASSERT_EQ(cc, KVCC_OK) << r;
    // The open replaces the model's name in the descriptor with that of the queue it made. The
    // padding is cut off, so that the name can be used as an argument.
    name = std::string(od.ObjectName, 48);
    name.erase(name.find_last_not_of(' ') + 1);
    EXPECT_EQ(name.rfind("DZO.", 0), 0u) << name;
    EXPECT_GT(name.size(), 4u);
    KVMD md = KVMD_DEFAULT;
    md.Persistence = KVPER_PERSISTENT;
    // A queue that goes with its connection can't keep a persistent message, so the put is
    // refused, while the default persistence is accepted.
    EXPECT_RESULT(c2.put(o, "p", KVPMO_NO_SYNCPOINT, &md), KVCC_FAILED, KVRC_PERSISTENT_NOT_ALLOWED);
    EXPECT_EQ(c2.put(o, "np").cc, KVCC_OK);
    // The fixture's connection can see the queue too. The test's own thread is waiting in join()
    // meanwhile, so the two never use that connection at once.
    EXPECT_EQ(c().depth(name), 1);
  }).join();
  // The queue went with c2 even though the message "np" was still on it.
  c().open(name, KVOO_OUTPUT);
  EXPECT_EQ(c().last.reason, KVRC_UNKNOWN_OBJECT_NAME);

  // Close with delete ends it at once; an invalid name is refused.
  KVHOBJ o = KVHO_UNUSABLE_HOBJ;
  int32_t cc = 0, r = 0;
  od = KVOD_DEFAULT;
  fill(od.ObjectName, 48, "SYSTEM.DEFAULT.MODEL.QUEUE");
  KVOPEN(c().h, &od, KVOO_INPUT_SHARED, &o, &cc, &r);
  ASSERT_EQ(cc, KVCC_OK);
  std::string second(od.ObjectName, 48);
  second.erase(second.find_last_not_of(' ') + 1);
  EXPECT_RESULT(c().close(o, KVCO_DELETE), KVCC_OK, 0);
  c().open(second, KVOO_OUTPUT);
  EXPECT_EQ(c().last.reason, KVRC_UNKNOWN_OBJECT_NAME);
  od = KVOD_DEFAULT;
  fill(od.ObjectName, 48, "SYSTEM.DEFAULT.MODEL.QUEUE");
  fill(od.DynamicQName, 48, "$");
  KVOPEN(c().h, &od, KVOO_INPUT_SHARED, &o, &cc, &r);
  EXPECT_EQ(r, KVRC_DYNAMIC_Q_NAME_ERROR);
}

TEST_F(Api, PermanentDynamicQueueStaysUntilDeleted) {
  define({"qmodel", "PERM.MODEL", "DEFTYPE(PERMDYN)"});
  KVOD od = KVOD_DEFAULT;
  fill(od.ObjectName, 48, "PERM.MODEL");
  // Without an asterisk the name is taken exactly as given.
  fill(od.DynamicQName, 48, "APP.KEPT");
  std::thread([&] {
    Conn c2("QMAPI");
    KVHOBJ o = KVHO_UNUSABLE_HOBJ;
    int32_t cc = 0, r = 0;
    KVOPEN(c2.h, &od, KVOO_OUTPUT, &o, &cc, &r);
    ASSERT_EQ(cc, KVCC_OK) << r;
    KVMD md = KVMD_DEFAULT;
    md.Persistence = KVPER_PERSISTENT;
    EXPECT_EQ(c2.put(o, "kept", KVPMO_NO_SYNCPOINT, &md).cc, KVCC_OK);
  }).join();
  EXPECT_EQ(std::string(od.ObjectName, 9), "APP.KEPT ");
  // The connection that made the queue has ended, and both the queue and its message are still
  // there.
  KVHOBJ o = c().open("APP.KEPT", KVOO_INPUT_SHARED);
  ASSERT_EQ(c().last.cc, KVCC_OK);
  // Deleting is refused while a message remains, so a close can't lose data. Once "kept" has been
  // taken, the same close succeeds.
  EXPECT_RESULT(c().close(o, KVCO_DELETE), KVCC_FAILED, KVRC_Q_NOT_EMPTY);
  o = c().open("APP.KEPT", KVOO_INPUT_SHARED);
  EXPECT_EQ(c().get(o).data, "kept");
  EXPECT_RESULT(c().close(o, KVCO_DELETE), KVCC_OK, 0);
  c().open("APP.KEPT", KVOO_INPUT_SHARED);
  EXPECT_EQ(c().last.reason, KVRC_UNKNOWN_OBJECT_NAME);
  // Close with delete is for dynamic queues only.
  define({"qlocal", "PLAIN"});
  KVHOBJ p = c().open("PLAIN", KVOO_INPUT_SHARED);
  EXPECT_RESULT(c().close(p, KVCO_DELETE), KVCC_FAILED, KVRC_OPTION_NOT_VALID_FOR_TYPE);
}

TEST_F(Api, ProcessesAndNamelistsAreInquired) {
  define({"process", "PROC1", "APPLICID(/usr/bin/runkvchl)", "USERDATA(chl1)"});
  define({"namelist", "NL1", "NAMES(CLUS1,CLUS2)"});
  KVHOBJ p = c().open("PROC1", KVOO_INQUIRE, "", KVOT_PROCESS);
  ASSERT_EQ(c().last.cc, KVCC_OK);
  int32_t sels[] = {KVCA_APPL_ID, KVCA_USER_DATA, KVIA_APPL_TYPE};
  // The application id takes 256 bytes and the user data 128, so chl1 is looked for at offset 256.
  char chars[256 + 128];
  int32_t type = -1, cc = 0, r = 0;
  KVINQ(c().h, p, 3, sels, 1, &type, sizeof chars, chars, &cc, &r);
  ASSERT_EQ(cc, KVCC_OK) << r;
  EXPECT_EQ(std::string(chars, 18), "/usr/bin/runkvchl ");
  EXPECT_EQ(std::string(chars + 256, 5), "chl1 ");
  EXPECT_EQ(type, KVAT_UNIX);
  KVHOBJ n = c().open("NL1", KVOO_INQUIRE, "", KVOT_NAMELIST);
  ASSERT_EQ(c().last.cc, KVCC_OK);
  int32_t nsels[] = {KVIA_NAME_COUNT, KVCA_NAMES};
  int32_t count = -1;
  // The names follow each other in 48 bytes each, so the buffer must hold 48 times the name count,
  // here two.
  char names[96];
  KVINQ(c().h, n, 2, nsels, 1, &count, sizeof names, names, &cc, &r);
  ASSERT_EQ(cc, KVCC_OK) << r;
  EXPECT_EQ(count, 2);
  EXPECT_EQ(std::string(names, 6), "CLUS1 ");
  EXPECT_EQ(std::string(names + 48, 6), "CLUS2 ");
}

TEST_F(Api, OneConnectionPerThread) {
  char name[48];
  fill(name, 48, "QMAPI");
  KVHCONN again = 0;
  int32_t cc = 0, r = 0;
  // The fixture has already connected this thread, so the call warns and returns the handle in
  // use.
  zrtKVCONN(name, &again, &cc, &r);
  EXPECT_RESULT((Outcome{cc, r}), KVCC_WARNING, KVRC_ALREADY_CONNECTED);
  EXPECT_EQ(again, c().h);
  KVHCONN other = 0;
  std::thread([&] {
    Conn t("QMAPI");
    EXPECT_EQ(t.last.cc, KVCC_OK);
    other = t.h;
  }).join();
  // Both connections were open at the same time, so different handles mean different connections.
  EXPECT_NE(other, c().h);
  // A handle of another process's connection table, or none, is refused.
  KVCMIT(0xABCDEF, &cc, &r);
  EXPECT_EQ(r, KVRC_HCONN_ERROR);
  // The connection is good here and only the object handle is not, which gives a reason of its
  // own.
  KVHOBJ bogus = 999;
  EXPECT_EQ(c().get(bogus).reason, KVRC_HOBJ_ERROR);
}

// Each call gets one damaged structure and sound ones otherwise, so the reason has to name the one
// at fault. Versions are tried above and below the accepted range, and a wrong structure id is
// refused in the same way.
TEST_F(Api, StructuresOfUnknownVersionsAreRefused) {
  define({"qlocal", "Q1"});
  KVHOBJ o = c().open("Q1", KVOO_INPUT_SHARED | KVOO_OUTPUT);
  KVMD md = KVMD_DEFAULT;
  md.Version = 3;
  EXPECT_EQ(c().put(o, "x", KVPMO_NO_SYNCPOINT, &md).reason, KVRC_MD_ERROR);
  KVPMO pmo = KVPMO_DEFAULT;
  pmo.Version = 9;
  // The put before was refused over its descriptor; it is made good again so that only the put
  // options are wrong now.
  md = KVMD_DEFAULT;
  int32_t cc = 0, r = 0;
  KVPUT(c().h, o, &md, &pmo, 1, "x", &cc, &r);
  EXPECT_EQ(r, KVRC_PMO_ERROR);
  KVGMO gmo = KVGMO_DEFAULT;
  std::memcpy(gmo.StrucId, "XXXX", 4);
  int32_t len = 0;
  char buf[8];
  KVGET(c().h, o, &md, &gmo, 8, buf, &len, &cc, &r);
  EXPECT_EQ(r, KVRC_GMO_ERROR);
  KVOD od = KVOD_DEFAULT;
  od.Version = 0;
  KVHOBJ h;
  KVOPEN(c().h, &od, KVOO_OUTPUT, &h, &cc, &r);
  EXPECT_EQ(r, KVRC_OD_ERROR);
}

// The expected values are mostly written as plain numbers, so a change to a named constant would
// be noticed as well as a change to an initialiser.
TEST(Defaults, InitialisersHoldTheDocumentedValues) {
  KVMD md = KVMD_DEFAULT;
  EXPECT_EQ(std::string(md.StrucId, 4), "MD  ");
  EXPECT_EQ(md.Version, 1);
  EXPECT_EQ(md.MsgType, 8);
  EXPECT_EQ(md.Expiry, -1);
  EXPECT_EQ(md.Encoding, 546);
  EXPECT_EQ(md.CodedCharSetId, 0);
  EXPECT_EQ(md.Priority, -1);
  EXPECT_EQ(md.Persistence, 2);
  EXPECT_EQ(md.MsgSeqNumber, 1);
  EXPECT_EQ(md.OriginalLength, -1);
  EXPECT_EQ(std::string(md.ReplyToQ, 48), std::string(48, ' '));
  KVPMO pmo = KVPMO_DEFAULT;
  EXPECT_EQ(pmo.Timeout, -1);
  KVGMO gmo = KVGMO_DEFAULT;
  // Matching by id relies on this default: RepeatedGetsWalkOneMessageIdWithAnyCorrelationId never
  // sets MatchOptions itself.
  EXPECT_EQ(gmo.MatchOptions, 3);
  KVOD od = KVOD_DEFAULT;
  EXPECT_EQ(od.ObjectType, KVOT_Q);
  lpiCONNECT_BLOCK lcno = LPI_CONNECT_BLOCK_DEFAULT;
  // ConnectWithBlocks depends on this value, as it takes anything other than -1 as proof that the
  // connect filled the field.
  EXPECT_EQ(lcno.AdoptUserHandle, -1);
}

}  // namespace
}  // namespace zvo::test
