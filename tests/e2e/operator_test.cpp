// What an operator meets running the programs by hand: a new queue
// manager's channel commands, programs started by a command, the stop of
// a queue manager with programs attached, and the programs' own answers
// to bad or missing arguments.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/qm_fixture.h"

namespace {

using zvo::test::run_program;

[[maybe_unused]] std::string read_file(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Operator : public ::testing::Test {
 protected:
  std::string path(const std::string &name) const { return qm_.root() + "/" + name; }
  std::string bin(const std::string &program) const { return std::string(ZVO_STAGE_DIR) + "/bin/" + program; }

  // Runs the script through runkvsc -e on the queue manager; its exit code,
  // the report in *report.
  int script(const std::string &text, std::string *report, const std::vector<std::string> &options = {}) {
    static int n = 0;
    const std::string in = path("script" + std::to_string(++n) + ".in");
    std::ofstream(in) << text;
    std::string command = "exec \"$0\" -e";
    for (const auto &o : options) command += " " + o;
    command += " \"$1\" <\"$2\"";
    return run_program("/bin/sh", {"-c", command, bin("runkvsc"), qm_.name(), in}, report);
  }

  zvo::test::QueueManagerProcess qm_{"QMO"};
};

// A new queue manager answers channel inquiries before any client
// connection channel exists; one whose client channel table was lost gets
// it back when it starts, and a restarted one answers before any channel
// has run.
TEST_F(Operator, ChannelInquiriesWorkOnANewQueueManager) {
  const std::string table = path("qmgrs/QMO/DZOCLCHL.TAB");
  EXPECT_TRUE(std::filesystem::exists(table));
  std::string report;
  ASSERT_EQ(script("DEFINE CHANNEL(A.B) CHLTYPE(SDR) TRPTYPE(TCP) CONNAME('127.0.0.1(1)') XMITQ(X)\n"
                   "DEFINE CHANNEL(A.C) CHLTYPE(RCVR) TRPTYPE(TCP)\n",
                   &report),
            0)
      << report;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "new" : "restarted");
    EXPECT_EQ(script("DISPLAY CHANNEL(A.B)\nDISPLAY CHANNEL(*)\n", &report), 0) << report;
    size_t at = 0, shown = 0;
    while ((at = report.find("CHANNEL(A.", at)) != std::string::npos) ++shown, ++at;
    EXPECT_EQ(shown, 3u) << report;
    if (round == 0) {
      qm_.stop(false);
      std::filesystem::remove(table);
      qm_.start();
      EXPECT_TRUE(std::filesystem::exists(table));
    }
  }
}

}  // namespace
