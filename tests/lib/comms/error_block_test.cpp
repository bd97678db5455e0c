// Recording the first failure in an error block and the insert rules.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zvo/comms.h"

namespace {

rrxERROR standalone() {
  rrxERROR e{};
  std::memcpy(e.EyeCatcher, rrxERROR_EYECATCHER, 4);
  return e;
}

void record(rrxERROR &e, uint32_t code, int32_t rc1 = 0, const char *text = nullptr) {
  rrxError(&e, code, rc1, 0, text ? -1 : 0, text, 0, nullptr, 0, nullptr);
}

struct PrecedenceCase {
  uint32_t pending;
  uint32_t later;
  uint32_t kept;
};

class Precedence : public ::testing::TestWithParam<PrecedenceCase> {};

TEST_P(Precedence, FirstFailureWins) {
  const PrecedenceCase &c = GetParam();
  rrxERROR e = standalone();
  if (c.pending != 0) record(e, c.pending, 1, "first");
  record(e, c.later, 2, "second");
  EXPECT_EQ(e.RetCode, c.kept);
  const bool replaced = c.kept == c.later && c.pending != c.later;
  EXPECT_EQ(e.rc1, replaced || c.pending == 0 ? 2 : 1);
  EXPECT_STREQ(e.Comment1, replaced || c.pending == 0 ? "second" : "first");
}

INSTANTIATE_TEST_SUITE_P(
    Codes, Precedence,
    ::testing::Values(
        PrecedenceCase{0, 0x20009213u, 0x20009213u},            // nothing pending
        PrecedenceCase{0x10009501u, 0x20009213u, 0x20009213u},  // a warning is replaced
        PrecedenceCase{0x10009501u, 0x10009226u, 0x10009226u},  // ... even by a warning
        PrecedenceCase{0x20009508u, 0x20009213u, 0x20009508u},  // the first error stays
        PrecedenceCase{0x40009999u, 0x20009213u, 0x40009999u},  // a severe one too
        PrecedenceCase{0x20009508u, 0x10009501u, 0x20009508u},  // an error is not hidden by a warning
        // A pending information code must not hide a later failure.
        PrecedenceCase{0x00009499u, 0x20009213u, 0x20009213u},
        PrecedenceCase{0x00009499u, 0x40009999u, 0x40009999u},
        PrecedenceCase{0x00809912u, 0x20809700u, 0x20809700u},
        // ... but it stays under a later warning or information code.
        PrecedenceCase{0x00009499u, 0x10009501u, 0x00009499u},
        PrecedenceCase{0x00009499u, 0x00009597u, 0x00009499u}));

TEST(ErrorBlock, FlagsAndEyeCatcherAreNeverTouched) {
  rrxERROR e = standalone();
  e.ErrFlags = rrxEF_TRANSPORT;
  record(e, 0x20009213u);
  EXPECT_EQ(e.ErrFlags, rrxEF_TRANSPORT);
  EXPECT_EQ(std::memcmp(e.EyeCatcher, "RERR", 4), 0);
  rrxERROR inside{};
  record(inside, 0x20009213u);
  EXPECT_EQ(inside.EyeCatcher[0], '\0');
}

struct InsertCase {
  const char *name;
  int32_t length;
  std::string text;  // may hold NULs
  std::string expected;
};

class Insert : public ::testing::TestWithParam<InsertCase> {};

TEST_P(Insert, FollowsTheInsertRules) {
  const InsertCase &c = GetParam();
  rrxERROR e{};
  // The same text goes into all three inserts, so each is checked.
  const char *t = c.text.c_str();
  rrxError(&e, 0x20009213u, 0, 0, c.length, t, c.length, t, c.length, t);
  for (auto [len, field] : {std::pair{e.Comment1Len, e.Comment1}, {e.Comment2Len, e.Comment2},
                            {e.Comment3Len, e.Comment3}}) {
    EXPECT_EQ(std::string(field), c.expected);
    EXPECT_EQ(len, c.expected.size());
    EXPECT_EQ(field[len], '\0');
  }
}

const std::string k300(300, 'x');

INSTANTIATE_TEST_SUITE_P(
    Rules, Insert,
    ::testing::Values(
        InsertCase{"zero_length", 0, "ignored", ""},
        InsertCase{"counted", -1, "QM1", "QM1"},
        InsertCase{"brackets", -2, "ABC  ", "(ABC)"},
        InsertCase{"blank_padded_field", 8, "QM1     ", "QM1"},
        InsertCase{"nul_padded_field", 8, std::string("QM1\0\0\0\0\0", 8), "QM1"},
        InsertCase{"length_shorter_than_text", 2, "ABCD", "AB"},
        InsertCase{"cut_to_255", -1, k300, std::string(255, 'x')},
        InsertCase{"cut_to_255_by_length", 300, k300, std::string(255, 'x')},
        InsertCase{"cut_to_253_in_brackets", -2, k300, "(" + std::string(253, 'x') + ")"},
        InsertCase{"blanks_only", -1, "    ", ""}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Insert, NullTextGivesAnEmptyInsert) {
  rrxERROR e{};
  std::memset(e.Comment1, 'z', sizeof e.Comment1);
  rrxError(&e, 0x20009213u, 0, 0, -1, nullptr, 0, nullptr, 0, nullptr);
  EXPECT_EQ(e.Comment1Len, 0);
  EXPECT_EQ(e.Comment1[0], '\0');
}

TEST(Insert, LongTextWithoutTerminatorIsNotOverread) {
  // A fixed-width field given with its width: nothing beyond it is read.
  char field[20];
  std::memset(field, 'N', sizeof field);
  rrxERROR e{};
  rrxError(&e, 0x20009213u, 0, 0, sizeof field, field, 0, nullptr, 0, nullptr);
  EXPECT_EQ(e.Comment1Len, 20);
}

TEST(CaseConversion, ConvertsEveryByteAndDoesNotStopAtNul) {
  char buf[] = {'a', 'B', '\0', 'c', '1'};
  cccUpper(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string("AB\0C1", 5));
  cccLower(buf, 4);
  EXPECT_EQ(std::string(buf, sizeof buf), std::string("ab\0c1", 5));
}

}  // namespace
