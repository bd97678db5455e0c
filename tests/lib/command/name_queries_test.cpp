// Name lists, statistics resets, ping and security refresh against a
// running queue manager.
#include <gtest/gtest.h>

#include "tests/lib/command/command_fixture.h"
#include "zvo/fault.h"

namespace zvo::test {
namespace {

// GoogleTest builds a fixture object per test, so bench is constructed anew for each one; the
// tests define the queues they count themselves.
class NameQueries : public ::testing::Test {
 protected:
  CommandBench bench{"NAMEQM"};
};

TEST_F(NameQueries, QueueNamesAreListedInOneResponse) {
  bench.define_local("LIST.A");
  bench.define_local("LIST.B");
  Msg m(pcmCMD_INQUIRE_Q_NAMES);
  m.string(pcmPI_Q_NAME, "LIST.*");
  auto o = bench.run(m);
  // run() gives 1 here although cc is 0, while a ping, which has no data to return, gives 0.
  EXPECT_EQ(o.result, 1u);
  EXPECT_EQ(o.cc, 0);
  ASSERT_EQ(o.responses.size(), 1u);
  // Control is 1 on the last response of a reply; the statistics test below sees 0 on a response
  // that another one follows.
  EXPECT_EQ(o.responses[0].header.Control, 1);
  const Parm *names = o.responses[0].find(pcmPI_Q_NAMES);
  ASSERT_NE(names, nullptr);
  // Comparing vectors fixes the order and the number of names, and shows that they come back
  // without trailing blanks.
  EXPECT_EQ(names->items, (std::vector<std::string>{"LIST.A", "LIST.B"}));

  // By type: only the model queue of the defaults.
  Msg model(pcmCMD_INQUIRE_Q_NAMES);
  model.string(pcmPI_Q_NAME, "SYSTEM.DEFAULT.*").integer(pcmPI_Q_TYPE, pcmQT_MODEL);
  o = bench.run(model);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].find(pcmPI_Q_NAMES)->items, (std::vector<std::string>{"SYSTEM.DEFAULT.MODEL.QUEUE"}));

  // Nothing matching is no error.
  Msg none(pcmCMD_INQUIRE_Q_NAMES);
  none.string(pcmPI_Q_NAME, "NOTHING.*");
  o = bench.run(none);
  EXPECT_EQ(o.cc, 0);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_TRUE(o.responses[0].find(pcmPI_Q_NAMES)->items.empty());
  // With no names the list parameter is still present. These 60 bytes are the fixed part of the
  // reply; the next test adds 48 for each name.
  EXPECT_EQ(o.responses[0].bytes.size(), 60u);

  Msg cluster(pcmCMD_INQUIRE_Q_NAMES);
  cluster.string(pcmPI_Q_NAME, "*").integer(pcmPI_Q_TYPE, 7);
  o = bench.run(cluster);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].header.Reason, 3022);
  // A refused value is answered with the id of the parameter that carried it.
  EXPECT_EQ(o.responses[0].int_of(pcmPI_PARAMETER_ID), pcmPI_Q_TYPE);
}

TEST_F(NameQueries, AListTooLongForTheReplyBufferIsStillSentWhole) {
  // Counting from 1000 keeps the suffixes at four digits, MANY.1000 to MANY.1340.
  for (int i = 0; i < 341; ++i) bench.define_local("MANY." + std::to_string(1000 + i));
  Msg m(pcmCMD_INQUIRE_Q_NAMES);
  m.string(pcmPI_Q_NAME, "MANY.*");
  auto o = bench.run(m);
  ASSERT_EQ(o.responses.size(), 1u);
  // 60 + 48 * 341 is 16428 bytes, where 340 names would take 16380, so lowering the count can lose
  // the case this test is for.
  EXPECT_EQ(o.responses[0].bytes.size(), 60u + 48u * 341u);
  EXPECT_EQ(o.responses[0].find(pcmPI_Q_NAMES)->items.size(), 341u);
}

TEST_F(NameQueries, ProcessAndNamelistNames) {
  Msg p(pcmCMD_INQUIRE_PROCESS_NAMES);
  p.string(pcmPI_PROCESS_NAME, "SYSTEM.*");
  auto o = bench.run(p);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].find(pcmPI_PROCESS_NAMES)->items, (std::vector<std::string>{"SYSTEM.DEFAULT.PROCESS"}));
  Msg n(pcmCMD_INQUIRE_PROCESS_NAMES);
  n.string(pcmPI_NAMELIST_NAME, "SYSTEM.*");
  // The handler is given to run() directly, and the answer is a namelist list although the command
  // in the message is the one for process names.
  o = bench.run(pcmInquireNamelistNames, n);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].find(pcmPI_NAMELIST_NAMES)->items, (std::vector<std::string>{"SYSTEM.DEFAULT.NAMELIST"}));
  Msg two(pcmCMD_INQUIRE_PROCESS_NAMES);
  two.string(pcmPI_PROCESS_NAME, "A").integer(pcmPI_Q_TYPE, 1);
  o = bench.run(two);
  ASSERT_EQ(o.responses.size(), 1u);
  // Either name parameter is accepted alone; a second parameter gives 3020.
  EXPECT_EQ(o.responses[0].header.Reason, 3020);
}

TEST_F(NameQueries, StatisticsAreReadAndResetPerLocalQueue) {
  bench.define_local("STAT.A");
  bench.define_local("STAT.B");
  bench.put("STAT.A", "x");
  bench.put("STAT.A", "y");
  Msg m(pcmCMD_RESET_Q_STATS);
  m.string(pcmPI_Q_NAME, "STAT.*");
  auto o = bench.run(m);
  EXPECT_EQ(o.cc, 0);
  ASSERT_EQ(o.responses.size(), 2u);
  EXPECT_EQ(o.responses[0].header.Control, 0);
  EXPECT_EQ(o.responses[1].header.Control, 1);
  EXPECT_EQ(o.responses[0].text_of(pcmPI_Q_NAME), "STAT.A");
  EXPECT_EQ(o.responses[0].int_of(KVIA_MSG_ENQ_COUNT), 2);
  EXPECT_EQ(o.responses[0].int_of(KVIA_HIGH_Q_DEPTH), 2);
  // Two puts to STAT.A give it a count and a high depth of 2, while STAT.B, matched by the same
  // pattern, keeps its own count of 0.
  EXPECT_EQ(o.responses[1].int_of(KVIA_MSG_ENQ_COUNT), 0);
  // Read once, the counts start again.
  o = bench.run(m);
  ASSERT_EQ(o.responses.size(), 2u);
  // Both messages are still on STAT.A, so the count covers the puts since the last reset and not
  // the depth.
  EXPECT_EQ(o.responses[0].int_of(KVIA_MSG_ENQ_COUNT), 0);

  Msg none(pcmCMD_RESET_Q_STATS);
  none.string(pcmPI_Q_NAME, "NO.STAT.*");
  o = bench.run(none);
  // Unlike the name inquiry, a reset that matches no queue fails.
  EXPECT_EQ(o.cc, 2);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].header.Reason, KVRC_UNKNOWN_OBJECT_NAME);
}

TEST_F(NameQueries, AQueueWhoseStatisticsCannotBeReadEndsTheReset) {
  for (const char *n : {"RS.A", "RS.B", "RS.C"}) bench.define_local(n);
  kvzFault("lpiSPIPerf1", 2, 1, 2, KVRC_NOT_AUTHORIZED);
  Msg m(pcmCMD_RESET_Q_STATS);
  m.string(pcmPI_Q_NAME, "RS.*");
  auto o = bench.run(m);
  // Cleared before the checks, because a failing ASSERT returns from the test at once and would
  // leave the fault set for later tests.
  kvzFaultClear();
  EXPECT_EQ(o.cc, 2);
  // RS.A was already answered when RS.B failed, so its response stays and the error follows; RS.C
  // gets no response.
  ASSERT_EQ(o.responses.size(), 2u);
  EXPECT_EQ(o.responses[0].text_of(pcmPI_Q_NAME), "RS.A");
  EXPECT_EQ(o.responses[0].header.Control, 0);
  EXPECT_EQ(o.responses[1].header.Reason, KVRC_NOT_AUTHORIZED);
}

TEST_F(NameQueries, PingAndRefreshTakeNoParameters) {
  for (pcmPROCESSOR_FN fn : {pcmPingQueueManager, pcmRefreshSecurity}) {
    Msg ok(fn == pcmPingQueueManager ? pcmCMD_PING_Q_MGR : pcmCMD_REFRESH_SECURITY);
    auto o = bench.run(fn, ok);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.cc, 0);
    // Success is told by cc alone, without a response.
    EXPECT_TRUE(o.responses.empty());

    Msg one(ok.header()->Command);
    one.integer(pcmPI_FORCE, 1);
    o = bench.run(fn, one);
    ASSERT_EQ(o.responses.size(), 1u);
    EXPECT_EQ(o.responses[0].header.Reason, 3020);

    Msg trailing(ok.header()->Command);
    trailing.raw({1, 2, 3, 4}, false);
    o = bench.run(fn, trailing);
    ASSERT_EQ(o.responses.size(), 1u);
    // Four loose bytes after the header give 3016, which keeps them apart from a whole parameter
    // too many, 3020.
    EXPECT_EQ(o.responses[0].header.Reason, 3016);
    EXPECT_EQ(o.cc, 2);
  }
}

}  // namespace
}  // namespace zvo::test
