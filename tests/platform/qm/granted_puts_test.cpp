// Puts that do not wait for the server: after a put of a handle, under
// syncpoint or of a non-persistent message outside it, the server grants
// the next ones, which the client answers itself. Their answers, their
// places on the queue, the room kept for them, what others see of them
// and their durability are those of puts that waited.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "platform/qm/common/text.h"
#include "tests/platform/qm/qm_helpers.h"
#include "tests/support/qm_fixture.h"
#include "zvo/lpi.h"

namespace zvo::test {
namespace {

using qm::field;

class Granted : public ::testing::Test {
 protected:
  void SetUp() override {
    qm_ = std::make_unique<QueueManagerProcess>("QMG");
    std::string out;
    ASSERT_EQ(qm_->kvqm({"define", "QMG", "qlocal", "Q1", "MAXDEPTH(10)"}, &out), 0) << out;
    ASSERT_EQ(qm_->kvqm({"define", "QMG", "qalias", "A1", "TARGQ(Q1)"}, &out), 0) << out;
  }
  // Every message on a queue, in order.
  std::vector<std::string> browse(const char *queue = "Q1") {
    Conn c("QMG");
    KVHOBJ o = c.open(queue, KVOO_BROWSE);
    std::vector<std::string> all;
    for (int32_t opt = KVGMO_BROWSE_FIRST;; opt = KVGMO_BROWSE_NEXT) {
      auto g = c.get(o, opt | KVGMO_NO_SYNCPOINT);
      if (g.cc != KVCC_OK) break;
      all.push_back(g.data);
    }
    return all;
  }
  void clear() {
    Conn c("QMG");
    KVHOBJ o = c.open("Q1", KVOO_INPUT_SHARED);
    while (c.get(o).cc == KVCC_OK) {
    }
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
// How a receiving channel puts a fast non-persistent message.
constexpr int32_t kFastPut = KVPMO_NO_SYNCPOINT | KVPMO_SET_ALL_CONTEXT | KVPMO_FAIL_IF_QUIESCING;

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
  for (int32_t put_options : {kReceiverPut, kFastPut}) {
    for (const auto &k : cases) {
      SCOPED_TRACE(k.name);
      SCOPED_TRACE(put_options == kFastPut ? "outside syncpoint" : "under syncpoint");
      {
        Conn c("QMG");
        KVHOBJ o = c.open(k.queue, KVOO_OUTPUT | KVOO_SET_ALL_CONTEXT);
        // The first waits and is granted the next; both answer alike.
        KVMD answers[2];
        KVPMO options[2];
        for (int i = 0; i < 2; ++i) {
          answers[i] = given("id" + std::to_string(i), put_options == kFastPut ? KVPER_NOT_PERSISTENT : KVPER_PERSISTENT);
          k.change(answers[i]);
          KVPMO pmo = KVPMO_DEFAULT;
          pmo.Options = put_options;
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
      // Outside syncpoint both stay.
      EXPECT_EQ(browse().size(), put_options == kFastPut ? 2u : 0u);
      clear();
    }
  }
}

// What a put is granted for shows in what it was told: a granted put was
// made when its grant was, before the queue was inhibited; a put that
// waits is refused. Under syncpoint the queue manager's context and ids are
// granted too, as the client makes them as the server would.
TEST_F(Granted, OnlyPutsWhoseAnswerTheClientCanWorkOutAreGranted) {
  struct Case {
    const char *name;
    int32_t options;
    int32_t persistence;
    bool own_id;  // the descriptor carries its id
    bool granted;
  };
  const Case cases[] = {
      {"under syncpoint", kReceiverPut, KVPER_PERSISTENT, true, true},
      {"under syncpoint, its id made here", kReceiverPut, KVPER_PERSISTENT, false, true},
      {"under syncpoint, its context made here", KVPMO_SYNCPOINT, KVPER_PERSISTENT, false, true},
      {"under syncpoint, the default context named", KVPMO_SYNCPOINT | KVPMO_DEFAULT_CONTEXT, KVPER_PERSISTENT, true,
       true},
      {"under syncpoint, new ids asked for", KVPMO_SYNCPOINT | KVPMO_NEW_MSG_ID | KVPMO_NEW_CORREL_ID,
       KVPER_PERSISTENT, true, true},
      {"under syncpoint, its identity given", KVPMO_SYNCPOINT | KVPMO_SET_IDENTITY_CONTEXT, KVPER_PERSISTENT, false,
       true},
      {"under syncpoint, without context", KVPMO_SYNCPOINT | KVPMO_NO_CONTEXT, KVPER_PERSISTENT, false, true},
      {"not persistent outside syncpoint", kFastPut, KVPER_NOT_PERSISTENT, true, true},
      {"persistent outside syncpoint", kFastPut, KVPER_PERSISTENT, true, false},
      {"not persistent outside syncpoint, its id made here", kFastPut, KVPER_NOT_PERSISTENT, false, false},
      {"not persistent, its context made here", KVPMO_NO_SYNCPOINT, KVPER_NOT_PERSISTENT, true, false},
  };
  std::string out;
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    {
      Conn c("QMG");
      KVHOBJ o = c.open("Q1", KVOO_OUTPUT | KVOO_SET_ALL_CONTEXT);
      KVMD first = given("first", k.persistence);
      if (!k.own_id) std::memset(first.MsgId, 0, sizeof first.MsgId);
      ASSERT_EQ(c.put(o, "first", k.options, &first).cc, KVCC_OK);
      ASSERT_EQ(qm_->kvqm({"alter", "QMG", "Q1", "PUT(DISABLED)"}, &out), 0) << out;
      KVMD second = given("second", k.persistence);
      if (!k.own_id) std::memset(second.MsgId, 0, sizeof second.MsgId);
      if (k.granted) {
        EXPECT_RESULT(c.put(o, "second", k.options, &second), KVCC_OK, KVRC_NONE);
      } else {
        EXPECT_RESULT(c.put(o, "second", k.options, &second), KVCC_FAILED, KVRC_PUT_INHIBITED);
      }
      if (k.options & KVPMO_SYNCPOINT) {
        EXPECT_EQ(c.commit().cc, KVCC_OK);
      }
    }
    ASSERT_EQ(qm_->kvqm({"alter", "QMG", "Q1", "PUT(ENABLED)"}, &out), 0) << out;
    const std::vector<std::string> want = k.granted ? std::vector<std::string>{"first", "second"}
                                                    : std::vector<std::string>{"first"};
    EXPECT_EQ(browse(), want);
    clear();
  }
}

// A put whose context and ids the queue manager makes answers alike
// whether it waited or was granted, and what a getter sees of it is what
// its caller was told: the connection's user and program, or those it
// adopted; ids in the queue manager's form, none twice, whichever
// connection and grant made them.
TEST_F(Granted, AGrantedPutWithItsContextMadeHereAnswersAsThePutThatWaited) {
  std::string out;
  ASSERT_EQ(qm_->kvqm({"define", "QMG", "qlocal", "BIG", "MAXDEPTH(1000)"}, &out), 0) << out;
  const int32_t contexts[] = {KVPMO_SYNCPOINT, KVPMO_SYNCPOINT | KVPMO_NEW_MSG_ID | KVPMO_NEW_CORREL_ID,
                              KVPMO_SYNCPOINT | KVPMO_SET_IDENTITY_CONTEXT, KVPMO_SYNCPOINT | KVPMO_NO_CONTEXT};
  std::set<std::string> ids;
  std::string id_prefix;
  for (int32_t options : contexts) {
    SCOPED_TRACE("options " + std::to_string(options));
    Conn a("QMG"), b("QMG");
    Conn *conns[] = {&a, &b};
    KVHOBJ handles[] = {a.open("BIG", KVOO_OUTPUT | KVOO_SET_IDENTITY_CONTEXT),
                        b.open("BIG", KVOO_OUTPUT | KVOO_SET_IDENTITY_CONTEXT)};
    // As each connection's answers came: its first put waited, the rest
    // were granted; an inquiry ends a grant, so the next put waits again.
    std::map<std::string, KVMD> told;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < 4; ++i) {
        for (int side = 0; side < 2; ++side) {
          const std::string text = std::string(1, "ab"[side]) + std::to_string(round) + std::to_string(i);
          KVMD md = KVMD_DEFAULT;
          md.Version = KVMD_VERSION_2;
          md.Persistence = KVPER_PERSISTENT;
          fill(md.UserIdentifier, sizeof md.UserIdentifier, "somebody");
          fill(md.ApplIdentityData, sizeof md.ApplIdentityData, "identity");
          EXPECT_RESULT(conns[side]->put(handles[side], text, options, &md), KVCC_OK, KVRC_NONE);
          told[text] = md;
        }
      }
      EXPECT_EQ(a.depth("BIG"), 8 * (round + 1));
    }
    // What each granted put was told is what the put that waited was, but
    // for its ids and time.
    for (const auto &[text, md] : told) {
      SCOPED_TRACE(text);
      const KVMD &waited = told.at(text.substr(0, 2) + "0");
      KVMD same = md;
      std::memcpy(same.MsgId, waited.MsgId, sizeof same.MsgId);
      std::memcpy(same.CorrelId, waited.CorrelId, sizeof same.CorrelId);
      std::memcpy(same.PutTime, waited.PutTime, sizeof same.PutTime);
      std::memcpy(same.PutDate, waited.PutDate, sizeof same.PutDate);
      EXPECT_EQ(std::memcmp(&same, &waited, sizeof same), 0);
      const std::string when = field(md.PutDate, 8) + field(md.PutTime, 8);
      if (options & KVPMO_NO_CONTEXT) {
        EXPECT_EQ(when, "");
        EXPECT_EQ(md.PutApplType, KVAT_NO_CONTEXT);
      } else {
        EXPECT_EQ(when.size(), 16u);
        EXPECT_EQ(when.find_first_not_of("0123456789"), std::string::npos);
        EXPECT_GE(when, field(waited.PutDate, 8) + field(waited.PutTime, 8));
        EXPECT_EQ(md.PutApplType, KVAT_DEFAULT);
        EXPECT_EQ(field(md.PutApplName, 28), "qm_test");
        EXPECT_EQ(field(md.UserIdentifier, 12) == "somebody", (options & KVPMO_SET_IDENTITY_CONTEXT) != 0);
      }
      const std::string msg_id(reinterpret_cast<const char *>(md.MsgId), 24);
      if (id_prefix.empty()) id_prefix = msg_id.substr(0, 16);
      EXPECT_EQ(msg_id.substr(0, 16), id_prefix);
      EXPECT_TRUE(ids.insert(msg_id).second);
      const std::string correl_id(reinterpret_cast<const char *>(md.CorrelId), 24);
      if (options & KVPMO_NEW_CORREL_ID) {
        EXPECT_EQ(correl_id.substr(0, 16), id_prefix);
        EXPECT_TRUE(ids.insert(correl_id).second);
      }
    }
    for (Conn *c : conns) {
      EXPECT_EQ(c->commit().cc, KVCC_OK);
    }
    // The getter sees each descriptor as its caller was told it.
    KVHOBJ in = a.open("BIG", KVOO_INPUT_SHARED);
    for (size_t n = 0; n < told.size(); ++n) {
      KVMD md = KVMD_DEFAULT;
      md.Version = KVMD_VERSION_2;
      auto g = a.get(in, KVGMO_NO_SYNCPOINT, 4096, &md);
      ASSERT_EQ(g.cc, KVCC_OK);
      SCOPED_TRACE(g.data);
      ASSERT_EQ(told.count(g.data), 1u);
      EXPECT_EQ(std::memcmp(&g.md, &told[g.data], sizeof g.md), 0);
    }
  }
  EXPECT_EQ(id_prefix.substr(0, 16), "KVQMQMG         ");

  // An adopted user and program are those of the puts after the adoption,
  // granted or not; reverting gives the connection its own back.
  Conn c("QMG");
  KVHOBJ o = c.open("BIG", KVOO_OUTPUT | KVOO_INPUT_SHARED);
  char user[12], appl[28];
  fill(user, 12, "mcauser");
  fill(appl, 28, "adopted.program");
  uint8_t sec[32] = {};
  lpiADOPT_USER block = LPI_ADOPT_USER_DEFAULT;
  std::vector<std::pair<std::string, std::string>> want;
  for (int32_t adopt : {0, LPI_ADOPT_USER_ID | LPI_ADOPT_APPL, LPI_ADOPT_REVERT}) {
    if (adopt != 0) {
      Outcome r;
      lpiSPIAdoptUser(c.h, adopt, user, appl, 6, sec, -1, &block, &r.cc, &r.reason);
      ASSERT_EQ(r.cc, KVCC_OK);
    }
    const bool adopted = (adopt & LPI_ADOPT_USER_ID) != 0;
    for (int i = 0; i < 3; ++i) {
      KVMD md = KVMD_DEFAULT;
      ASSERT_EQ(c.put(o, "m", KVPMO_SYNCPOINT, &md).cc, KVCC_OK);
      EXPECT_EQ(field(md.UserIdentifier, 12) == "mcauser", adopted);
      EXPECT_EQ(field(md.PutApplName, 28), adopted ? "adopted.program" : "qm_test");
      want.emplace_back(field(md.UserIdentifier, 12), field(md.PutApplName, 28));
    }
  }
  ASSERT_EQ(c.commit().cc, KVCC_OK);
  for (const auto &[u, p] : want) {
    auto g = c.get(o);
    ASSERT_EQ(g.cc, KVCC_OK);
    EXPECT_EQ(field(g.md.UserIdentifier, 12), u);
    EXPECT_EQ(field(g.md.PutApplName, 28), p);
  }
}

// A granted put outside syncpoint is on the queue for everyone as soon as
// the server reads it: it wakes a getter waiting on another connection,
// fires a trigger, counts in the depth, and whatever its connection asks
// next comes after it.
TEST_F(Granted, AGrantedPutOutsideSyncpointIsSeenAtOnceByOthers) {
  std::string out;
  for (auto args : std::vector<std::vector<std::string>>{
           {"define", "QMG", "qlocal", "IQ"},
           {"define", "QMG", "qlocal", "TQ", "TRIGGER(YES)", "TRIGTYPE(EVERY)", "INITQ(IQ)"}})
    ASSERT_EQ(qm_->kvqm(args, &out), 0) << out;
  Conn c("QMG");
  KVHOBJ iq = c.open("IQ", KVOO_INPUT_SHARED);
  KVHOBJ tq = c.open("TQ", KVOO_OUTPUT | KVOO_SET_ALL_CONTEXT);
  KVHOBJ o = c.open("Q1", KVOO_OUTPUT | KVOO_SET_ALL_CONTEXT);
  KVMD md = given("waited", KVPER_NOT_PERSISTENT);
  ASSERT_EQ(c.put(o, "waited", kFastPut, &md).cc, KVCC_OK);
  std::promise<void> waiting;
  auto got = std::async(std::launch::async, [&] {
    Conn d("QMG");
    KVHOBJ in = d.open("Q1", KVOO_INPUT_SHARED);
    std::string all = d.get(in).data;
    waiting.set_value();
    return all + " " + d.get(in, KVGMO_NO_SYNCPOINT | KVGMO_WAIT, 4096, nullptr, 120000).data;
  });
  waiting.get_future().wait();
  md = given("granted", KVPER_NOT_PERSISTENT);
  ASSERT_EQ(c.put(o, "granted", kFastPut, &md).cc, KVCC_OK);
  EXPECT_EQ(got.get(), "waited granted");

  for (const char *text : {"t1", "t2"}) {
    md = given(text, KVPER_NOT_PERSISTENT);
    ASSERT_EQ(c.put(tq, text, kFastPut, &md).cc, KVCC_OK);
  }
  // The depth asked on the same connection, then a look from another.
  EXPECT_EQ(c.depth("TQ"), 2);
  std::thread([] {
    Conn d("QMG");
    KVHOBJ in = d.open("TQ", KVOO_INPUT_SHARED);
    EXPECT_EQ(d.get(in).data, "t1");
    EXPECT_EQ(d.get(in).data, "t2");
  }).join();
  int triggered = 0;
  while (c.get(iq).cc == KVCC_OK) ++triggered;
  EXPECT_EQ(triggered, 2);
}

// Granted puts under syncpoint travel with the commit, in their order,
// however many there are; a client killed with them unsent loses only its
// unit of work, while its puts outside syncpoint are on the queue.
TEST_F(Granted, HeldPutsGoWithTheCommitAndDieWithTheirUnitOfWork) {
  std::string out;
  ASSERT_EQ(qm_->kvqm({"define", "QMG", "qlocal", "BIG", "MAXDEPTH(1000)"}, &out), 0) << out;
  std::vector<std::string> want;
  {
    Conn c("QMG");
    KVHOBJ o = c.open("BIG", KVOO_OUTPUT | KVOO_SET_ALL_CONTEXT);
    // More than one write's worth, a depth asked in the middle.
    for (int i = 0; i < 150; ++i) {
      std::string text = "m" + std::to_string(i) + std::string(1024, 'x');
      KVMD md = given("m" + std::to_string(i));
      ASSERT_EQ(c.put(o, text, kReceiverPut, &md).cc, KVCC_OK);
      want.push_back(text);
      if (i == 70) {
        EXPECT_EQ(c.depth("BIG"), 71);
      }
    }
    ASSERT_EQ(c.commit().cc, KVCC_OK);
  }
  const std::vector<std::string> all = browse("BIG");
  EXPECT_TRUE(all == want) << all.size() << " messages";

  {
    Conn c("QMG");
    KVHOBJ o = c.open("Q1", KVOO_OUTPUT);
    ASSERT_EQ(c.put(o, "marker").cc, KVCC_OK);
  }
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = child([&] {
    Conn c("QMG");
    KVHOBJ o = c.open("Q1", KVOO_INPUT_SHARED | KVOO_OUTPUT | KVOO_SET_ALL_CONTEXT);
    // The marker is back on the queue once the server has backed out the
    // unit of work of the killed client.
    bool ok = c.get(o, KVGMO_SYNCPOINT).data == "marker";
    for (const char *text : {"fast1", "fast2"}) {
      KVMD md = given(text, KVPER_NOT_PERSISTENT);
      ok = ok && c.put(o, text, kFastPut, &md).cc == KVCC_OK;
    }
    for (const char *text : {"held1", "held2", "held3"}) {
      KVMD md = given(text);
      ok = ok && c.put(o, text, kReceiverPut, &md).cc == KVCC_OK;
    }
    write_line(ready[1], ok ? "ready" : "failed");
    ::pause();
    return 0;
  });
  EXPECT_EQ(read_line(ready[0]), "ready");
  ::kill(pid, SIGKILL);
  EXPECT_EQ(wait_child(pid), -SIGKILL);
  ::close(ready[0]);
  ::close(ready[1]);
  Conn c("QMG");
  KVHOBJ o = c.open("Q1", KVOO_BROWSE);
  KVMD marker = KVMD_DEFAULT;
  EXPECT_EQ(c.get(o, KVGMO_BROWSE_FIRST | KVGMO_WAIT, 4096, &marker, 120000).data, "marker");
  EXPECT_EQ(browse(), (std::vector<std::string>{"marker", "fast1", "fast2"}));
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
  for (int32_t options : {kReceiverPut, kFastPut}) {
    SCOPED_TRACE(options == kFastPut ? "outside syncpoint" : "under syncpoint");
    const int32_t persistence = options == kFastPut ? KVPER_NOT_PERSISTENT : KVPER_PERSISTENT;
    {
      Conn c("QMG");
      KVHOBJ o = c.open("Q1", KVOO_OUTPUT | KVOO_SET_ALL_CONTEXT);
      KVMD first = given("first", persistence);
      ASSERT_EQ(c.put(o, "first", options, &first).cc, KVCC_OK);
      int others = 0;
      std::thread([&] {
        Conn d("QMG");
        KVHOBJ oo = d.open("Q1", KVOO_OUTPUT);
        while (d.put(oo, "other").cc == KVCC_OK) ++others;
      }).join();
      int mine = 1;
      for (;; ++mine) {
        KVMD md = given("mine" + std::to_string(mine), persistence);
        Outcome r = c.put(o, "mine", options, &md);
        if (r.cc != KVCC_OK) {
          EXPECT_RESULT(r, KVCC_FAILED, KVRC_Q_FULL);
          break;
        }
      }
      EXPECT_EQ(c.commit().cc, KVCC_OK);
      EXPECT_EQ(mine + others, 10);
      EXPECT_EQ(c.depth("Q1"), 10);
    }
    clear();
  }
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
