// Queue commands carried out for real through the object services of a
// running queue manager.
#include <gtest/gtest.h>

#include "tests/lib/command/command_fixture.h"

namespace zvo::test {
namespace {

// Fixture for queue commands; results are read from the queue itself through bench, because a
// successful command sends no response.
class QueueCommands : public ::testing::Test {
 protected:
  CommandBench bench{"QCMDQM"};

  // Lists the parameter id of each response, with 0 where a response names none. The result has
  // one entry per response, so it can be read side by side with reasons(o): two swapped parameters
  // give two reasons and two ids.
  static std::vector<int32_t> named(const CommandBench::Outcome &o) {
    std::vector<int32_t> r;
    for (const auto &x : o.responses) r.push_back(x.int_of(pcmPI_PARAMETER_ID, 0));
    return r;
  }
};

TEST_F(QueueCommands, CreateChangeCopyAndDeleteALocalQueue) {
  Msg create(pcmCMD_CREATE_Q);
  create.string(pcmPI_Q_NAME, "APP.Q1").integer(pcmPI_Q_TYPE, pcmQT_LOCAL).integer(KVIA_MAX_Q_DEPTH, 123)
      .string(KVCA_Q_DESC, "first queue");
  auto o = bench.run(create);
  EXPECT_EQ(o.result, 0u);
  EXPECT_EQ(o.cc, 0);
  EXPECT_EQ(o.reason, 0);
  // Success is silent, so the checks that follow ask the queue manager for the new attributes.
  EXPECT_TRUE(o.responses.empty());
  EXPECT_EQ(bench.queue_int("APP.Q1", KVIA_MAX_Q_DEPTH), 123);
  EXPECT_EQ(bench.queue_string("APP.Q1", KVCA_Q_DESC, 64), "first queue");
  EXPECT_EQ(bench.queue_int("APP.Q1", KVIA_Q_TYPE), pcmQT_LOCAL);

  Msg change(pcmCMD_CHANGE_Q);
  // FORCE is accepted for a local queue; on a model queue the fault test below gets 3014 for it.
  change.string(pcmPI_Q_NAME, "APP.Q1").integer(pcmPI_Q_TYPE, pcmQT_LOCAL).integer(pcmPI_FORCE, 1)
      .integer(KVIA_MAX_Q_DEPTH, 456);
  o = bench.run(change);
  EXPECT_EQ(o.cc, 0);
  EXPECT_TRUE(o.responses.empty());
  EXPECT_EQ(bench.queue_int("APP.Q1", KVIA_MAX_Q_DEPTH), 456);
  // The change did not mention the description, so it must survive.
  EXPECT_EQ(bench.queue_string("APP.Q1", KVCA_Q_DESC, 64), "first queue");

  Msg copy(pcmCMD_COPY_Q);
  copy.string(pcmPI_FROM_Q_NAME, "APP.Q1").string(pcmPI_TO_Q_NAME, "APP.Q2").integer(pcmPI_Q_TYPE, pcmQT_LOCAL)
      .string(KVCA_Q_DESC, "the copy");
  o = bench.run(copy);
  EXPECT_EQ(o.cc, 0);
  EXPECT_TRUE(o.responses.empty());
  // The depth limit of 456 comes from APP.Q1 as last changed, while the description given in the
  // copy request replaces the source's own.
  EXPECT_EQ(bench.queue_int("APP.Q2", KVIA_MAX_Q_DEPTH), 456);
  EXPECT_EQ(bench.queue_string("APP.Q2", KVCA_Q_DESC, 64), "the copy");

  // Delete with type "any": whatever kind the queue is.
  Msg del(pcmCMD_DELETE_Q);
  del.string(pcmPI_Q_NAME, "APP.Q2").integer(pcmPI_Q_TYPE, pcmQT_ALL);
  o = bench.run(del);
  EXPECT_EQ(o.cc, 0);
  EXPECT_TRUE(o.responses.empty());
  EXPECT_FALSE(bench.queue_exists("APP.Q2"));
  // Deleting the copy must leave its source in place.
  EXPECT_TRUE(bench.queue_exists("APP.Q1"));
}

TEST_F(QueueCommands, CreateOfEveryKindTakesItsDefaults) {
  // A queue type with the name to create and the string attributes that type is given here; the
  // rest is left to the defaults.
  struct Case {
    int32_t type;
    const char *name;
    std::vector<std::pair<int32_t, std::string>> strings;
  };
  const std::vector<Case> cases = {
      {pcmQT_LOCAL, "K.LOCAL", {}},
      {pcmQT_MODEL, "K.MODEL", {}},
      {pcmQT_ALIAS, "K.ALIAS", {{KVCA_BASE_Q_NAME, "K.LOCAL"}}},
      {pcmQT_REMOTE, "K.REMOTE", {{KVCA_REMOTE_Q_NAME, "FAR.Q"}, {KVCA_REMOTE_Q_MGR_NAME, "FARQM"}}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Msg m(pcmCMD_CREATE_Q);
    m.string(pcmPI_Q_NAME, c.name).integer(pcmPI_Q_TYPE, c.type);
    for (const auto &[id, text] : c.strings) m.string(id, text);
    auto o = bench.run(m);
    // EXPECT and not ASSERT, so that one kind that fails does not keep the others from being
    // tried.
    EXPECT_EQ(o.cc, 0) << (o.responses.empty() ? 0 : o.responses[0].header.Reason);
    EXPECT_EQ(bench.queue_int(c.name, KVIA_Q_TYPE), c.type);
  }
}

TEST_F(QueueCommands, ServiceRefusalsAreAnsweredWithTheirReasons) {
  bench.define_local("EXISTS.Q");
  // A second create without REPLACE: the service's own reason.
  Msg again(pcmCMD_CREATE_Q);
  again.string(pcmPI_Q_NAME, "EXISTS.Q").integer(pcmPI_Q_TYPE, pcmQT_LOCAL);
  auto o = bench.run(again);
  EXPECT_EQ(o.cc, 2);
  // The outcome's reason is the general 3008; the particular reason is in the response, and a
  // caller that looks only at the outcome would miss it.
  EXPECT_EQ(o.reason, 3008);
  EXPECT_EQ(reasons(o), (std::vector<int32_t>{KVRC_OBJECT_EXISTS}));
  // The context keeps the service's own reason here, not the 3008 of the outcome.
  EXPECT_EQ(bench.context().LastReason, static_cast<uint32_t>(KVRC_OBJECT_EXISTS));
  // With REPLACE it is redefined.
  Msg replace(pcmCMD_CREATE_Q);
  replace.string(pcmPI_Q_NAME, "EXISTS.Q").integer(pcmPI_Q_TYPE, pcmQT_LOCAL).integer(pcmPI_REPLACE, 1)
      .integer(KVIA_MAX_Q_DEPTH, 77);
  o = bench.run(replace);
  EXPECT_EQ(o.cc, 0);
  // Reading 77 back shows that the existing queue took the new definition, beyond the request
  // merely being accepted.
  EXPECT_EQ(bench.queue_int("EXISTS.Q", KVIA_MAX_Q_DEPTH), 77);

  Msg missing(pcmCMD_CHANGE_Q);
  missing.string(pcmPI_Q_NAME, "NO.SUCH.Q").integer(pcmPI_Q_TYPE, pcmQT_LOCAL).integer(KVIA_MAX_Q_DEPTH, 5);
  o = bench.run(missing);
  EXPECT_EQ(reasons(o), (std::vector<int32_t>{KVRC_UNKNOWN_OBJECT_NAME}));
  EXPECT_EQ(bench.context().pErrorInserts, nullptr);  // set only around the one reply

  Msg copyMissing(pcmCMD_COPY_Q);
  copyMissing.string(pcmPI_FROM_Q_NAME, "NO.SOURCE").string(pcmPI_TO_Q_NAME, "NEW.Q").integer(pcmPI_Q_TYPE, 1);
  o = bench.run(copyMissing);
  EXPECT_EQ(o.cc, 2);
  ASSERT_EQ(o.responses.size(), 1u);
  // The exact reason is left open; what counts is one response with an error and, below, that no
  // target queue came into being.
  EXPECT_NE(o.responses[0].header.Reason, 0);
  EXPECT_FALSE(bench.queue_exists("NEW.Q"));
}

TEST_F(QueueCommands, ARefusedAttributeValueIsNamed) {
  Msg m(pcmCMD_CREATE_Q);
  // Only the depth of -5 is wrong; the priority of 3 is there to show that the response names the
  // bad attribute and not its neighbour.
  m.string(pcmPI_Q_NAME, "BAD.VALUE.Q").integer(pcmPI_Q_TYPE, pcmQT_LOCAL).integer(KVIA_MAX_Q_DEPTH, -5)
      .integer(KVIA_DEF_PRIORITY, 3);
  auto o = bench.run(m);
  EXPECT_EQ(o.cc, 2);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].header.Reason, KVRC_ATTR_VALUE_ERROR);
  EXPECT_EQ(o.responses[0].int_of(pcmPI_PARAMETER_ID), KVIA_MAX_Q_DEPTH);
  // One bad attribute stops the whole create, so no queue with the remaining values is left
  // behind.
  EXPECT_FALSE(bench.queue_exists("BAD.VALUE.Q"));
}

TEST_F(QueueCommands, RequestFaultsAreRefusedBeforeTheService) {
  // One faulty request with the reasons and the parameter ids expected in the responses. The two
  // lists run in parallel, one entry per response.
  struct Case {
    const char *what;
    Msg msg;
    std::vector<int32_t> reasons;
    std::vector<int32_t> named;
  };
  auto make = [](int32_t command) { return Msg(command); };
  std::vector<Case> cases;
  {
    Msg m = make(pcmCMD_CREATE_Q);
    m.string(pcmPI_Q_NAME, "F.Q");
    // The queue type is missing. The fault lies in the number of parameters, so no single one is
    // named and the id is 0.
    cases.push_back({"too few parameters", m, {3019}, {0}});
  }
  {
    Msg m = make(pcmCMD_CREATE_Q);
    m.string(pcmPI_Q_NAME, "F.Q").integer(pcmPI_Q_TYPE, 5);
    cases.push_back({"an unknown queue type", m, {3022}, {pcmPI_Q_TYPE}});
  }
  {
    Msg m = make(pcmCMD_CREATE_Q);
    m.integer(pcmPI_Q_TYPE, 1).string(pcmPI_Q_NAME, "F.Q");
    // Both positions are wrong, so there are two responses. The ids are those expected at each
    // place: the name first, then the type.
    cases.push_back({"leading parameters swapped", m, {3035, 3035}, {pcmPI_Q_NAME, pcmPI_Q_TYPE}});
  }
  {
    Msg m = make(pcmCMD_CREATE_Q);
    m.string(pcmPI_Q_NAME, "F.Q").integer(pcmPI_Q_TYPE, pcmQT_ALIAS);
    // The name, the type and these 12 make 14 parameters. The number is refused before the repeats
    // matter.
    for (int i = 0; i < 12; ++i) m.integer(KVIA_DEF_PRIORITY, 1);
    cases.push_back({"an alias with 14 parameters", m, {3020}, {0}});
  }
  {
    Msg m = make(pcmCMD_CREATE_Q);
    m.string(pcmPI_Q_NAME, "F.Q").integer(pcmPI_Q_TYPE, pcmQT_ALIAS).integer(KVIA_MAX_Q_DEPTH, 9);
    // An alias has no depth limit of its own, so the attribute is refused although its value of 9
    // would suit a local queue.
    cases.push_back({"an attribute of another type", m, {3014}, {KVIA_MAX_Q_DEPTH}});
  }
  {
    Msg m = make(pcmCMD_CHANGE_Q);
    m.string(pcmPI_Q_NAME, "SYSTEM.DEFAULT.MODEL.QUEUE").integer(pcmPI_Q_TYPE, pcmQT_MODEL).integer(pcmPI_FORCE, 1);
    cases.push_back({"FORCE on a model queue", m, {3014}, {pcmPI_FORCE}});
  }
  {
    Msg m = make(pcmCMD_CREATE_Q);
    m.string(pcmPI_Q_NAME, "F.Q").integer(pcmPI_Q_TYPE, 1).raw({0, 0, 0, 0, 0, 0, 0, 0}, false);
    // The two parameters are complete and valid; the eight bytes behind them alone cause the
    // refusal.
    cases.push_back({"bytes after the last parameter", m, {3016}, {0}});
  }
  {
    Msg m = make(pcmCMD_CREATE_Q);
    m.string(pcmPI_Q_NAME, "F.Q", 49).integer(pcmPI_Q_TYPE, 1);
    cases.push_back({"a name of 49 characters", m, {3011}, {pcmPI_Q_NAME}});
  }
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto o = bench.run(c.msg);
    EXPECT_EQ(o.cc, 2);
    // The general reason is 3008 for each of these faults; the table holds the particular ones.
    EXPECT_EQ(o.reason, 3008);
    EXPECT_EQ(reasons(o), c.reasons);
    // Comparing the whole vector also catches a response too many or too few.
    EXPECT_EQ(named(o), c.named);
  }
  // The creates above use this name, so one that slipped through would show here.
  EXPECT_FALSE(bench.queue_exists("F.Q"));
}

TEST_F(QueueCommands, ClearEmptiesAQueue) {
  bench.define_local("FULL.Q");
  bench.put("FULL.Q", "one");
  bench.put("FULL.Q", "two");
  // Without two messages to begin with, the depth of 0 after the clear would prove nothing.
  ASSERT_EQ(bench.depth("FULL.Q"), 2);
  Msg m(pcmCMD_CLEAR_Q);
  m.string(pcmPI_Q_NAME, "FULL.Q");
  auto o = bench.run(m);
  EXPECT_EQ(o.cc, 0);
  EXPECT_TRUE(o.responses.empty());
  EXPECT_EQ(bench.depth("FULL.Q"), 0);

  Msg missing(pcmCMD_CLEAR_Q);
  missing.string(pcmPI_Q_NAME, "NOT.THERE");
  o = bench.run(missing);
  EXPECT_EQ(reasons(o), (std::vector<int32_t>{KVRC_UNKNOWN_OBJECT_NAME}));

  Msg extra(pcmCMD_CLEAR_Q);
  extra.string(pcmPI_Q_NAME, "FULL.Q").integer(pcmPI_Q_TYPE, 1);
  o = bench.run(extra);
  // A clear takes the queue name alone; even a correct type is one parameter too many.
  EXPECT_EQ(reasons(o), (std::vector<int32_t>{3020}));
}

TEST_F(QueueCommands, DeleteRefusesAFullQueueUnlessPurged) {
  bench.define_local("HELD.Q");
  bench.put("HELD.Q", "kept");
  Msg plain(pcmCMD_DELETE_Q);
  // The type may be left out of a delete, as here, or given as in the purge below.
  plain.string(pcmPI_Q_NAME, "HELD.Q");
  auto o = bench.run(plain);
  EXPECT_EQ(reasons(o), (std::vector<int32_t>{KVRC_Q_NOT_EMPTY}));
  EXPECT_TRUE(bench.queue_exists("HELD.Q"));
  // The refused delete must also leave the message where it was.
  EXPECT_EQ(bench.depth("HELD.Q"), 1);

  // Integer parameters added after the queue name, in the order they are sent, with the reasons
  // and ids expected.
  struct Case {
    const char *what;
    std::vector<std::pair<int32_t, int32_t>> ints;
    std::vector<int32_t> reasons;
    std::vector<int32_t> named;
  };
  // A first reason of -1 means the reason is not compared: that row, the wrong kind, only has to
  // draw a single response, and its id list goes unused.
  const std::vector<Case> cases = {
      {"PURGE before the type", {{pcmPI_PURGE, 1}, {pcmPI_Q_TYPE, 1}}, {3035}, {pcmPI_Q_TYPE}},
      {"PURGE of 2", {{pcmPI_PURGE, 2}}, {3046}, {pcmPI_PURGE}},
      {"type of 4", {{pcmPI_Q_TYPE, 4}}, {3022}, {pcmPI_Q_TYPE}},
      {"the wrong kind", {{pcmPI_Q_TYPE, pcmQT_ALIAS}, {pcmPI_PURGE, 1}}, {-1}, {0}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Msg m(pcmCMD_DELETE_Q);
    m.string(pcmPI_Q_NAME, "HELD.Q");
    for (const auto &[id, v] : c.ints) m.integer(id, v);
    o = bench.run(m);
    EXPECT_EQ(o.cc, 2);
    if (c.reasons[0] != -1) {
      EXPECT_EQ(reasons(o), c.reasons);
      EXPECT_EQ(named(o), c.named);
    } else {
      EXPECT_EQ(o.responses.size(), 1u);
    }
    // Checked after each refusal, because the later rows and the purge need the queue. In the last
    // row PURGE is 1, so it is the wrong type that must keep the queue from being deleted.
    EXPECT_TRUE(bench.queue_exists("HELD.Q"));
  }

  Msg purge(pcmCMD_DELETE_Q);
  // Type before PURGE: the reverse order is the first refused row above.
  purge.string(pcmPI_Q_NAME, "HELD.Q").integer(pcmPI_Q_TYPE, pcmQT_LOCAL).integer(pcmPI_PURGE, 1);
  o = bench.run(purge);
  EXPECT_EQ(o.cc, 0);
  EXPECT_TRUE(o.responses.empty());
  EXPECT_FALSE(bench.queue_exists("HELD.Q"));

  Msg gone(pcmCMD_DELETE_Q);
  gone.string(pcmPI_Q_NAME, "HELD.Q");
  o = bench.run(gone);
  EXPECT_EQ(reasons(o), (std::vector<int32_t>{KVRC_UNKNOWN_OBJECT_NAME}));
}

}  // namespace
}  // namespace zvo::test

namespace zvo::test {
namespace {

// Fixture for the notices sent to the repository when queues in a cluster change; it has a queue
// manager name of its own.
class QueueNotices : public ::testing::Test {
 protected:
  CommandBench bench{"QNOTQM"};
};

TEST_F(QueueNotices, AClusteredQueueIsToldToTheRepositoryUntilItLeaves) {
  Msg create(pcmCMD_CREATE_Q);
  create.string(pcmPI_Q_NAME, "CLUS.Q").integer(pcmPI_Q_TYPE, pcmQT_LOCAL).string(pcmPI_CLUSTER_NAME, "CL1");
  ASSERT_EQ(bench.run(create).cc, 0);
  auto n = bench.notices();
  ASSERT_EQ(n.size(), 1u);
  // 1000 carries the state of a clustered queue and 1004, below, its removal.
  EXPECT_EQ(n[0].header.Command, 1000);
  EXPECT_EQ(n[0].text_of(pcmPI_Q_NAME), "CLUS.Q");
  EXPECT_EQ(n[0].text_of(pcmPI_CLUSTER_NAME), "CL1");

  Msg change(pcmCMD_CHANGE_Q);
  change.string(pcmPI_Q_NAME, "CLUS.Q").integer(pcmPI_Q_TYPE, pcmQT_LOCAL).integer(KVIA_MAX_Q_DEPTH, 9);
  ASSERT_EQ(bench.run(change).cc, 0);
  n = bench.notices();
  ASSERT_EQ(n.size(), 1u);
  // The change names no cluster, yet it is told, because the queue still belongs to CL1.
  EXPECT_EQ(n[0].header.Command, 1000);

  Msg leave(pcmCMD_CHANGE_Q);
  // A blank cluster name takes the queue out of its cluster.
  leave.string(pcmPI_Q_NAME, "CLUS.Q").integer(pcmPI_Q_TYPE, pcmQT_LOCAL).string(pcmPI_CLUSTER_NAME, " ");
  ASSERT_EQ(bench.run(leave).cc, 0);
  n = bench.notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].header.Command, 1004);
  EXPECT_EQ(n[0].text_of(pcmPI_Q_NAME), "CLUS.Q");

  // Out of its clusters, a change or delete tells nothing.
  ASSERT_EQ(bench.run(change).cc, 0);
  Msg del(pcmCMD_DELETE_Q);
  del.string(pcmPI_Q_NAME, "CLUS.Q");
  ASSERT_EQ(bench.run(del).cc, 0);
  // Nothing has been collected since the queue left, so this one check covers both the change and
  // the delete.
  EXPECT_TRUE(bench.notices().empty());
}

TEST_F(QueueNotices, DeletingAClusteredQueueTellsOfItsRemoval) {
  Msg create(pcmCMD_CREATE_Q);
  create.string(pcmPI_Q_NAME, "GONE.Q").integer(pcmPI_Q_TYPE, pcmQT_ALIAS).string(KVCA_BASE_Q_NAME, "X")
      .string(pcmPI_CLUSTER_NAME, "CL2");
  ASSERT_EQ(bench.run(create).cc, 0);
  // Takes away the notice of the create, so that the single one expected below can only come from
  // the delete.
  bench.notices();
  Msg del(pcmCMD_DELETE_Q);
  del.string(pcmPI_Q_NAME, "GONE.Q");
  ASSERT_EQ(bench.run(del).cc, 0);
  auto n = bench.notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].header.Command, 1004);
  EXPECT_EQ(n[0].text_of(pcmPI_Q_NAME), "GONE.Q");
}

}  // namespace
}  // namespace zvo::test
