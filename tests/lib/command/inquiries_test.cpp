// Inquiries answered from a running queue manager: one response per
// object, the last with Control 1; and the re-inquiry path that leaves
// the response in the reply buffer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "tests/lib/command/command_fixture.h"
#include "zvo/fault.h"

namespace zvo::test {
namespace {

// Sends inquiries to a running queue manager and checks which objects answer, with how many
// parameters and in what order. Most tests define their objects first and run a request through
// the bench, which returns the parsed responses. One calls the queue inquiry directly with another
// command in the context and reads the answer from the reply buffer. The namelist tests make a
// chosen internal inquiry fail and follow how that shows in the set of responses.
class Inquiries : public ::testing::Test {
 protected:
  CommandBench bench{"INQQM"};

  static std::vector<std::string> names_of(const CommandBench::Outcome &o, int32_t id) {
    std::vector<std::string> out;
    for (const auto &r : o.responses) {
      // Error responses are left out, so the list holds only the objects that were really
      // answered.
      if (r.header.CompletionCode != 2) out.push_back(r.text_of(id));
    }
    return out;
  }
  static void expect_one_set(const CommandBench::Outcome &o) {
    // A failed assertion returns from this helper only, so a caller that goes on to index the
    // responses has to check their number itself.
    ASSERT_FALSE(o.responses.empty());
    for (size_t i = 0; i < o.responses.size(); ++i) {
      // In a set of three the Control values must be 0, 0, 1 and the sequence numbers 1, 2, 3.
      EXPECT_EQ(o.responses[i].header.Control, i + 1 == o.responses.size() ? 1 : 0) << "response " << i;
      EXPECT_EQ(o.responses[i].header.SeqNumber, static_cast<int32_t>(i + 1));
      EXPECT_EQ(o.responses[i].header.Type, pcmTYPE_RESPONSE);
    }
  }
};

TEST_F(Inquiries, AGenericQueueInquiryAnswersEachQueueOnce) {
  bench.define_local("INQ.A", {{KVIA_MAX_Q_DEPTH, 11}});
  bench.define_local("INQ.B", {{KVIA_MAX_Q_DEPTH, 22}});
  bench.define_local("OTHER.C");
  Msg m(pcmCMD_INQUIRE_Q);
  m.string(pcmPI_Q_NAME, "INQ.*").int_list(pcmPI_Q_ATTRS, {KVIA_MAX_Q_DEPTH, KVIA_CURRENT_Q_DEPTH});
  auto o = bench.run(m);
  EXPECT_EQ(o.result, 1u);
  EXPECT_EQ(o.cc, 0);
  expect_one_set(o);
  ASSERT_EQ(o.responses.size(), 2u);
  EXPECT_EQ(names_of(o, pcmPI_Q_NAME), (std::vector<std::string>{"INQ.A", "INQ.B"}));
  EXPECT_EQ(o.responses[0].int_of(KVIA_MAX_Q_DEPTH), 11);
  EXPECT_EQ(o.responses[1].int_of(KVIA_MAX_Q_DEPTH), 22);
  // Only what was asked for, and the name.
  EXPECT_EQ(o.responses[0].parms.size(), 3u);
}

TEST_F(Inquiries, AQueueInquiryWithoutAListAnswersItsTypesAttributes) {
  bench.define_local("ONE.Q");
  Msg m(pcmCMD_INQUIRE_Q);
  m.string(pcmPI_Q_NAME, "ONE.Q").integer(pcmPI_Q_TYPE, pcmQT_LOCAL);
  auto o = bench.run(m);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].header.Control, 1);
  // Without a selection the number of parameters depends on the queue's type: 44 for a local queue
  // here, 14 for the alias below. An attribute added to either table changes its count.
  EXPECT_EQ(o.responses[0].parms.size(), 44u);
  EXPECT_EQ(o.responses[0].text_of(pcmPI_Q_NAME), "ONE.Q");
  EXPECT_EQ(o.responses[0].int_of(pcmPI_Q_TYPE), pcmQT_LOCAL);

  // Any type: the alias answers with its own table.
  Msg alias(pcmCMD_CREATE_Q);
  alias.string(pcmPI_Q_NAME, "ONE.ALIAS").integer(pcmPI_Q_TYPE, pcmQT_ALIAS).string(KVCA_BASE_Q_NAME, "ONE.Q");
  ASSERT_EQ(bench.run(alias).cc, 0);
  Msg any(pcmCMD_INQUIRE_Q);
  any.string(pcmPI_Q_NAME, "ONE.ALIAS");
  o = bench.run(any);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].parms.size(), 14u);
  EXPECT_EQ(o.responses[0].text_of(KVCA_BASE_Q_NAME), "ONE.Q");
}

TEST_F(Inquiries, TheClusterFilterPicksQueuesByTheirClusterName) {
  // A queue without a cluster name. It matches the name pattern but must be dropped by the cluster
  // filter, as CF.BETA is.
  bench.define_local("CF.PLAIN");
  for (const auto &[name, cluster] : std::vector<std::pair<std::string, std::string>>{
           {"CF.ALPHA", "ALPHA"}, {"CF.APEX", "APEX"}, {"CF.BETA", "BETA"}}) {
    Msg m(pcmCMD_CREATE_Q);
    m.string(pcmPI_Q_NAME, name).integer(pcmPI_Q_TYPE, pcmQT_LOCAL).string(pcmPI_CLUSTER_NAME, cluster);
    ASSERT_EQ(bench.run(m).cc, 0) << name;
  }
  Msg m(pcmCMD_INQUIRE_Q);
  m.string(pcmPI_Q_NAME, "CF.*").string(pcmPI_CLUSTER_NAME, "A*").int_list(pcmPI_Q_ATTRS, {pcmPI_CLUSTER_NAME});
  auto o = bench.run(m);
  expect_one_set(o);
  EXPECT_EQ(names_of(o, pcmPI_Q_NAME), (std::vector<std::string>{"CF.ALPHA", "CF.APEX"}));
}

TEST_F(Inquiries, NothingFoundIsAnsweredWith2085) {
  Msg m(pcmCMD_INQUIRE_Q);
  m.string(pcmPI_Q_NAME, "NOTHING.HERE.*").int_list(pcmPI_Q_ATTRS, {pcmPI_ALL});
  auto o = bench.run(m);
  EXPECT_EQ(o.cc, 2);
  // The command as a whole ends with 3008, and the actual cause is given only in the response.
  EXPECT_EQ(o.reason, 3008);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].header.Reason, KVRC_UNKNOWN_OBJECT_NAME);
}

TEST_F(Inquiries, QueueInquiryRequestFaults) {
  struct Case {
    const char *what;
    Msg msg;
    int32_t reason;
  };
  std::vector<Case> cases;
  {
    Msg m(pcmCMD_INQUIRE_Q);
    m.string(pcmPI_Q_NAME, "X").integer(pcmPI_Q_TYPE, 4);
    cases.push_back({"queue type 4", m, 3022});
  }
  {
    Msg m(pcmCMD_INQUIRE_Q);
    m.string(pcmPI_Q_NAME, "X");
    // One name and five of these make six parameters. The number is checked first, so the
    // repetitions draw no responses of their own.
    for (int i = 0; i < 5; ++i) m.integer(pcmPI_CLUSTER_INFO, 1);
    cases.push_back({"six parameters", m, 3020});
  }
  {
    Msg m(pcmCMD_INQUIRE_Q);
    m.string(pcmPI_Q_NAME, "X").int_list(pcmPI_Q_ATTRS, {99999});
    cases.push_back({"a selector no queue has", m, 2067});
  }
  {
    Msg m(pcmCMD_INQUIRE_Q);
    m.string(pcmPI_Q_NAME, "X").string_list(pcmPI_NAMES, {"A"}, 48);
    cases.push_back({"a structure it does not take", m, 3016});
  }
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto o = bench.run(c.msg);
    EXPECT_EQ(o.result, 1u);
    EXPECT_EQ(o.cc, 2);
    ASSERT_EQ(o.responses.size(), 1u);
    EXPECT_EQ(o.responses[0].header.Reason, c.reason);
  }
}

TEST_F(Inquiries, QueueManagerInquiryAddsItsNameToASelection) {
  Msg m(pcmCMD_INQUIRE_Q_MGR);
  m.int_list(pcmPI_QMGR_ATTRS, {KVCA_Q_MGR_DESC});
  auto o = bench.run(m);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].header.Control, 1);
  // The description was selected and the queue manager's name is added behind it.
  ASSERT_EQ(o.responses[0].parms.size(), 2u);
  EXPECT_EQ(o.responses[0].parms[0].id, KVCA_Q_MGR_DESC);
  EXPECT_EQ(o.responses[0].text_of(KVCA_Q_MGR_NAME), "INQQM");

  Msg all(pcmCMD_INQUIRE_Q_MGR);
  all.int_list(pcmPI_QMGR_ATTRS, {pcmPI_ALL});
  o = bench.run(all);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].parms.size(), 34u);
  EXPECT_EQ(o.responses[0].text_of(KVCA_DEAD_LETTER_Q_NAME), "SYSTEM.DEAD.LETTER.QUEUE");

  Msg none(pcmCMD_INQUIRE_Q_MGR);
  o = bench.run(none);
  ASSERT_EQ(o.responses.size(), 1u);
  // Leaving the list out gives the same 34 parameters as asking for all of them.
  EXPECT_EQ(o.responses[0].parms.size(), 34u);
}

TEST_F(Inquiries, UnderAnotherCommandTheResponseStaysInTheReplyBuffer) {
  bench.define_local("KEPT.Q", {{KVIA_MAX_Q_DEPTH, 5}});
  Msg m(pcmCMD_INQUIRE_Q);
  m.string(pcmPI_Q_NAME, "KEPT.Q").int_list(pcmPI_Q_ATTRS, {pcmPI_ALL});
  auto &ctx = bench.context();
  // The inquiry compares the context's command with its own. With another one there it sends
  // nothing and leaves the response for its caller, so the test bypasses the bench's run, which
  // would go through the whole command.
  ctx.Command = pcmCMD_CHANGE_Q;
  int32_t cc = -1, reason = -1;
  EXPECT_EQ(pcmInquireQ(&ctx, m.size(), m.header(), &cc, &reason), 1u);
  EXPECT_EQ(cc, 0);
  EXPECT_TRUE(bench.drain(bench.reply_queue()).empty());
  Response r;
  int32_t length = 36;
  // The buffer's message walks by its own count.
  pcmCMD_HEADER h;
  std::memcpy(&h, ctx.pReplyBuffer, 36);
  // The header in the buffer carries the command set in the context, not that of the request
  // message.
  EXPECT_EQ(h.Command, pcmCMD_CHANGE_Q);
  EXPECT_EQ(h.Control, 1);
  const uint8_t *p = ctx.pReplyBuffer + 36;
  // The call returns no length for the buffer, so it is added up from the structures: each has its
  // own length 4 bytes from its start, and the header contributes the initial 36.
  for (int32_t i = 0; i < h.ParmCount; ++i) {
    int32_t len;
    std::memcpy(&len, p + 4, 4);
    length += len;
    p += len;
  }
  ASSERT_TRUE(parse_response(ctx.pReplyBuffer, static_cast<size_t>(length), &r));
  EXPECT_EQ(r.int_of(KVIA_MAX_Q_DEPTH), 5);

  // Not found: nothing sent, the reason handed back.
  Msg missing(pcmCMD_INQUIRE_Q);
  missing.string(pcmPI_Q_NAME, "GONE.Q").int_list(pcmPI_Q_ATTRS, {pcmPI_ALL});
  // The same call for a missing queue hands back the real reason, 2085, where a command run
  // through the bench would end with 3008.
  pcmInquireQ(&ctx, missing.size(), missing.header(), &cc, &reason);
  EXPECT_EQ(reason, KVRC_UNKNOWN_OBJECT_NAME);
  EXPECT_TRUE(bench.drain(bench.reply_queue()).empty());
}

}  // namespace
}  // namespace zvo::test

namespace zvo::test {
namespace {

// Creates three namelists, each holding one name derived from its own, so an answer can be traced
// to its namelist by its content. A test sets its fault after that and then inquires on all three.
class NamelistInquiry : public ::testing::Test {
 protected:
  CommandBench bench{"NLQM"};
  void SetUp() override {
    for (const char *n : {"NL.A", "NL.B", "NL.C"}) {
      Msg m(pcmCMD_CREATE_NAMELIST);
      m.string(pcmPI_NAMELIST_NAME, n).string_list(pcmPI_NAMES, {std::string("X.") + n}, 48);
      ASSERT_EQ(bench.run(m).cc, 0);
    }
    // Clears away whatever creating the namelists may have put on this queue before the test
    // begins.
    bench.drain("SYSTEM.CLUSTER.COMMAND.QUEUE");
  }
  // Removes the fault even when a test stops early, so it cannot strike in the next one.
  void TearDown() override { kvzFaultClear(); }
  CommandBench::Outcome inquire_all() {
    Msg m(pcmCMD_INQUIRE_NAMELIST);
    m.string(pcmPI_NAMELIST_NAME, "NL.*").int_list(pcmPI_NAMELIST_ATTRS, {pcmPI_ALL});
    return bench.run(m);
  }
};

// The inquiries of one namelist command: the count, the names, then one
// per namelist.
constexpr int32_t kFirstObjectInquiry = 3;

TEST_F(NamelistInquiry, ADamagedNamelistIsNamedAndStillAnswered) {
  // Makes the fourth inquiry, the one for NL.B, fail once with completion code 2 and reason 2101.
  kvzFault("lpiSPIInq1", kFirstObjectInquiry + 1, 1, 2, 2101);
  auto o = inquire_all();
  EXPECT_EQ(o.cc, 0);
  // One more response than there are namelists: NL.B first draws an error that names it and then a
  // normal response. The command still ends with completion code 0.
  ASSERT_EQ(o.responses.size(), 4u);
  EXPECT_EQ(o.responses[0].text_of(pcmPI_NAMELIST_NAME), "NL.A");
  EXPECT_EQ(o.responses[1].header.Reason, 2101);
  EXPECT_EQ(o.responses[1].text_of(pcmPI_NAMELIST_NAME), "NL.B");
  EXPECT_EQ(o.responses[2].header.CompletionCode, 0);
  EXPECT_EQ(o.responses[3].text_of(pcmPI_NAMELIST_NAME), "NL.C");
  EXPECT_EQ(o.responses[3].header.Control, 1);
  EXPECT_EQ(o.responses[3].find(pcmPI_NAMES)->items, (std::vector<std::string>{"X.NL.C"}));
}

TEST_F(NamelistInquiry, WhenTheLastNamelistFailsTheCommandFailsSoItsSetIsClosed) {
  // Strikes the fifth inquiry, which reads NL.C, the last in the set.
  kvzFault("lpiSPIInq1", kFirstObjectInquiry + 2, 1, 2, KVRC_NOT_AUTHORIZED);
  auto o = inquire_all();
  EXPECT_EQ(o.cc, 2);
  EXPECT_EQ(o.reason, 3008);
  ASSERT_EQ(o.responses.size(), 3u);
  // NL.A and NL.B were sent before the failure was known, so neither is marked as last, and the
  // error response is not either. The failing completion code tells the caller that the set is
  // still open.
  for (const auto &r : o.responses) EXPECT_EQ(r.header.Control, 0);
  EXPECT_EQ(o.responses[2].header.Reason, KVRC_NOT_AUTHORIZED);
}

}  // namespace
}  // namespace zvo::test
