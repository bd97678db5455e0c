// Showing a pending error as a numbered message: which destinations, in
// which order, and what is left in the block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "frame_support.h"
#include "zvo/fault.h"

namespace {

using frame_test::count;

constexpr uint32_t kFault = 0x20806117u;

class Report : public frame_test::DataRoot {
 protected:
  void TearDown() override {
    kvzFaultClear();
    DataRoot::TearDown();
  }
  std::string system_log() const { return read("errors/DZOERR01.LOG"); }

  // Shows the block and returns what went to standard error.
  std::string report(rrxERROR *e, uint32_t destination, uint32_t *rc) {
    ::testing::internal::CaptureStderr();
    *rc = rrxReportError(xcsIC_SYSTEM_SUBPOOL, e, destination);
    return ::testing::internal::GetCapturedStderr();
  }
};

struct Case {
  const char *name;
  uint32_t code;
  uint32_t destination;
  const char *id;  // the message shown
  size_t on_stderr;
  size_t in_log;
};

class Destinations : public Report, public ::testing::WithParamInterface<Case> {};

TEST_P(Destinations, FollowTheCode) {
  const Case &c = GetParam();
  rrxERROR e{};
  rrxError(&e, c.code, 0, 0, -1, "Colour", 0, nullptr, 0, nullptr);
  uint32_t rc = 1;
  const std::string err = report(&e, c.destination, &rc);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(count(err, c.id), c.on_stderr) << err;
  EXPECT_EQ(count(system_log(), c.id), c.in_log) << system_log();
  EXPECT_EQ(e.RetCode, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Codes, Destinations,
    ::testing::Values(
        // Codes for the terminal go to standard error alone...
        Case{"usage_to_terminal", 0x10009226u, xcsDEST_DEFAULT, "DZO9226:", 1, 0},
        Case{"terminal_code_to_other_destination", 0x20009223u, xcsDEST_SYSTEM_LOG, "DZO9223:", 1, 0},
        // ... unless the caller passes 0: then the usual destination once.
        Case{"usage_with_no_destination", 0x10009226u, 0, "DZO9226:", 0, 1},
        Case{"error_with_no_destination", 0x20009224u, 0, "DZO9224:", 0, 1},
        // Others go to the system log first, then where the caller says;
        // without a queue manager that is the system log again, written once.
        Case{"error_to_terminal", 0x20009224u, xcsDEST_STDERR, "DZO9224:", 1, 1},
        Case{"error_to_default", 0x20009224u, xcsDEST_DEFAULT, "DZO9224:", 0, 1},
        Case{"internal_code", 0x20809700u, xcsDEST_STDERR, "DZO9546:", 1, 1}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Report, NothingPendingShowsNothing) {
  rrxERROR e{};
  uint32_t rc = 1;
  EXPECT_EQ(report(&e, xcsDEST_DEFAULT, &rc), "");
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(system_log(), "");
}

TEST_F(Report, InsertsAreShownAndStayAfterwards) {
  rrxERROR e{};
  rrxError(&e, 0x20009224u, 0, 0, -1, "Colour", 0, nullptr, 0, nullptr);
  uint32_t rc = 1;
  EXPECT_EQ(report(&e, xcsDEST_STDERR, &rc), "DZO9224: 'Colour' is not a valid key or value.\n");
  EXPECT_EQ(e.RetCode, 0u);
  EXPECT_STREQ(e.Comment1, "Colour");
  // The block records the next failure again.
  rrxError(&e, 0x20009243u, 0, 0, -1, "QM1", 0, nullptr, 0, nullptr);
  EXPECT_EQ(e.RetCode, 0x20009243u);
  EXPECT_STREQ(e.Comment1, "QM1");
}

TEST_F(Report, AnInternalCodeIsShownAsItsInsert) {
  rrxERROR e{};
  rrxError(&e, 0x20809700u, 5, 6, 0, nullptr, 0, nullptr, 0, nullptr);
  uint32_t rc = 1;
  const std::string err = report(&e, xcsDEST_STDERR, &rc);
  EXPECT_NE(err.find("DZO9546: "), std::string::npos) << err;
  EXPECT_NE(err.find("0x20809700"), std::string::npos) << err;
  EXPECT_EQ(e.rc1, 5);  // the block's own numbers are not changed
}

// The system log is written before the caller's destination: a failure of
// the second display leaves the first one's line, and is the result.
TEST_F(Report, SystemLogComesFirstAndTheLastResultIsReturned) {
  rrxERROR e{};
  rrxError(&e, 0x20009224u, 0, 0, -1, "Colour", 0, nullptr, 0, nullptr);
  kvzFault("xcsDisplayMessageForSubpool", 2, 1, -1, static_cast<int32_t>(kFault));
  uint32_t rc = 0;
  EXPECT_EQ(report(&e, xcsDEST_STDERR, &rc), "");
  EXPECT_EQ(rc, kFault);
  EXPECT_EQ(count(system_log(), "DZO9224:"), 1u);

  kvzFaultClear();
  rrxError(&e, 0x20009224u, 0, 0, -1, "Colour", 0, nullptr, 0, nullptr);
  kvzFault("xcsDisplayMessageForSubpool", 1, 1, -1, static_cast<int32_t>(kFault));
  EXPECT_EQ(count(report(&e, xcsDEST_STDERR, &rc), "DZO9224:"), 1u);
  EXPECT_EQ(rc, 0u);
  EXPECT_EQ(count(system_log(), "DZO9224:"), 1u);  // no second line
}

}  // namespace
