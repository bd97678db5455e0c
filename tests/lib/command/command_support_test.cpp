// The escape command's checks and the supported-command tables.
#include <gtest/gtest.h>

#include "tests/lib/command/command_fixture.h"

namespace zvo::test {
namespace {

// Drives two commands through a bench that owns one test queue manager and checks the responses
// they leave. Table inquiries are compared by exact byte count and parameter order, escape
// requests by the reason and the parameter they name. Each run hands back its own outcome, so one
// test can run several requests in turn without clearing anything between them.
constexpr int32_t kEscapeType = 1017;
constexpr int32_t kEscapeText = 3014;

class CommandSupport : public ::testing::Test {
 protected:
  CommandBench bench{"SUPPQM"};
};

TEST_F(CommandSupport, AllTablesMakeOneResponse) {
  Msg all(pcmCMD_INQUIRE_COMMAND_SUPPORT);
  auto o = bench.run(all);
  EXPECT_EQ(o.result, 1u);
  EXPECT_EQ(o.cc, 0);
  ASSERT_EQ(o.responses.size(), 1u);
  // Copied, because the next run assigns a new outcome to o while these bytes are still needed for
  // the comparison.
  const Response r = o.responses[0];
  // Commands, parameters, integer values and string lengths.
  EXPECT_EQ(r.bytes.size(), 36u + 164u + 3232u + 2736u + 464u);
  EXPECT_EQ(r.header.ParmCount, 113);
  EXPECT_EQ(r.header.Control, 1);
  ASSERT_EQ(r.parms.front().id, 1024);
  // An integer list takes 16 bytes plus 4 for each value, so 37 values make the 164 bytes of the
  // first table and 112 values the 464 of the last.
  EXPECT_EQ(r.parms.front().values.size(), 37u);
  EXPECT_EQ(r.parms.back().id, 1064);
  EXPECT_EQ(r.parms.back().values.size(), 112u);

  Msg one(pcmCMD_INQUIRE_COMMAND_SUPPORT);
  one.int_list(1023, {1});
  o = bench.run(one);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].bytes, r.bytes);
}

TEST_F(CommandSupport, TablesComeInTheirOwnOrderWhateverTheRequest) {
  Msg m(pcmCMD_INQUIRE_COMMAND_SUPPORT);
  m.int_list(1023, {5, 2});
  auto o = bench.run(m);
  ASSERT_EQ(o.responses.size(), 1u);
  ASSERT_EQ(o.responses[0].header.ParmCount, 2);
  EXPECT_EQ(o.responses[0].parms[0].id, 1024);
  EXPECT_EQ(o.responses[0].parms[1].id, 1064);
  EXPECT_EQ(o.responses[0].bytes.size(), 36u + 164u + 464u);

  Msg twice(pcmCMD_INQUIRE_COMMAND_SUPPORT);
  // A value repeated inside one list is refused as 3026, while a second list parameter further
  // down is a count fault, 3020, although its value differs.
  twice.int_list(1023, {2, 2});
  o = bench.run(twice);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].header.Reason, 3026);
  EXPECT_EQ(o.cc, 2);

  Msg two(pcmCMD_INQUIRE_COMMAND_SUPPORT);
  two.int_list(1023, {2}).int_list(1023, {3});
  o = bench.run(two);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].header.Reason, 3020);
}

TEST_F(CommandSupport, EscapeRequestFaults) {
  struct Case {
    const char *what;
    Msg msg;
    int32_t reason;
    int32_t named;
  };
  std::vector<Case> cases;
  {
    Msg m(pcmCMD_ESCAPE);
    m.string(kEscapeText, "DISPLAY QMGR").integer(kEscapeType, 1);
    cases.push_back({"text before type", m, 3035, kEscapeType});
  }
  {
    Msg m(pcmCMD_ESCAPE);
    m.integer(kEscapeType, 2).string(kEscapeText, "DISPLAY QMGR");
    cases.push_back({"escape type 2", m, 3054, kEscapeType});
  }
  {
    Msg m(pcmCMD_ESCAPE);
    // Three parameters fail on their number alone, so the repeated type is not reported and the
    // response names no parameter.
    m.integer(kEscapeType, 1).string(kEscapeText, "DISPLAY QMGR").integer(kEscapeType, 1);
    cases.push_back({"three parameters", m, 3020, 0});
  }
  {
    Msg m(pcmCMD_ESCAPE);
    m.integer(kEscapeType, 1);
    cases.push_back({"no text", m, 3019, 0});
  }
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto o = bench.run(c.msg);
    EXPECT_EQ(o.result, 1u);
    EXPECT_EQ(o.cc, 2);
    ASSERT_EQ(o.responses.size(), 1u);
    EXPECT_EQ(o.responses[0].header.Reason, c.reason);
    EXPECT_EQ(o.responses[0].int_of(pcmPI_PARAMETER_ID, 0), c.named);
  }
}

}  // namespace
}  // namespace zvo::test
