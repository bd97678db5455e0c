// The listener's command line into a transport parameter block.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "lib/comms/stanzas.h"
#include "lib/comms/work.h"
#include "zvo/comms.h"

namespace {

// Feeds argument lists to the listener's parser and compares everything it can change: the return
// code, the parameter block, the error block and the work structure. parse() gathers these in one
// result after presetting the blocks, so a field that was not touched can be told from one that
// was set. A table covers the option combinations, and single tests cover debug options, queue
// manager names and the saved command line.
struct Parsed {
  uint32_t rc;
  ccxTRANSPORT_PARMS parms;
  rrxERROR error;
  cccWORK work;
};

Parsed parse(std::vector<std::string> args) {
  // The program name takes the place of argv[0]; the table expects it again as the insert of the
  // 10009226 warning.
  args.insert(args.begin(), "runkvlsr");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  Parsed p{};
  // The presets must come before the parser runs: the expected "unset" values are what they leave
  // in the block.
  zvo::comms::preset_transport_parms(&p.parms);
  zvo::comms::init_work(&p.work);
  // The count is taken from args, so the closing null pointer in argv is not part of it.
  p.rc = cciParseListenerParms(static_cast<int32_t>(args.size()), argv.data(), &p.parms, &p.error, &p.work);
  return p;
}

// rc and pending are separate because they can differ: for port 70000 the parser returns 20009224
// while the block holds the warning 10009226.
struct Case {
  const char *name;
  std::vector<std::string> args;
  uint32_t rc;
  uint32_t pending;      // code left in the error block
  const char *insert;    // its first text insert
  uint16_t type;
  uint32_t port;
  uint32_t backlog;
};

class ListenerOptions : public ::testing::TestWithParam<Case> {};

TEST_P(ListenerOptions, GiveTheBlockOrTheCode) {
  const Case &c = GetParam();
  const Parsed p = parse(c.args);
  EXPECT_EQ(p.rc, c.rc);
  EXPECT_EQ(p.error.RetCode, c.pending);
  EXPECT_STREQ(p.error.Comment1, c.insert);
  EXPECT_EQ(p.parms.TransportType, c.type);
  EXPECT_EQ(p.parms.Tcp.Port, c.port);
  EXPECT_EQ(p.parms.Tcp.ListenerBacklog, c.backlog);
  EXPECT_EQ(p.parms.DebugActive, 0u);
}

// All bits set marks a field no option has filled, which keeps it distinct from zero.
constexpr uint32_t kUnset = 0xFFFFFFFFu;
constexpr uint16_t kNoType = 0xFFFF;

// Order matters in these lists. A port ahead of the transport gives a warning and stays unset,
// although the later -t still sets type 2. A repeated -p keeps 1414 over 1500, and a second -t is
// ignored even with a name that is refused when it comes first.
INSTANTIATE_TEST_SUITE_P(
    CommandLines, ListenerOptions,
    ::testing::Values(
        Case{"no_options", {}, 0, 0, "", kNoType, kUnset, kUnset},
        Case{"tcp_and_port", {"-t", "tcpip", "-p", "1414"}, 0, 0, "", 2, 1414, kUnset},
        Case{"attached_values", {"-tTCP", "-p1415", "-b50"}, 0, 0, "", 2, 1415, 50},
        Case{"first_port_wins", {"-t", "TCP", "-p", "1414", "-p", "1500"}, 0, 0, "", 2, 1414, kUnset},
        Case{"later_transport_ignored", {"-t", "TCP", "-t", "LU62"}, 0, 0, "", 2, kUnset, kUnset},
        Case{"port_before_transport", {"-p", "1414", "-t", "TCP"}, 0x10009226u, 0x10009226u, "runkvlsr", 2, kUnset,
             kUnset},
        Case{"unknown_transport", {"-t", "LU62"}, 0x20009221u, 0x10009226u, "runkvlsr", kNoType, kUnset, kUnset},
        Case{"queue_manager_alone", {"-m", "QM1"}, 0x20009223u, 0x20009223u, "", kNoType, kUnset, kUnset},
        Case{"unknown_option_before_transport", {"-z"}, 0x20009223u, 0x20009223u, "", kNoType, kUnset, kUnset},
        Case{"unhandled_option", {"-t", "TCP", "-x", "1"}, 0x10009226u, 0x10009226u, "runkvlsr", 2, kUnset, kUnset},
        Case{"missing_value", {"-t", "TCP", "-p"}, 0x10009226u, 0x10009226u, "runkvlsr", 2, kUnset, kUnset},
        Case{"arguments_left", {"-t", "TCP", "extra"}, 0x10009226u, 0x10009226u, "runkvlsr", 2, kUnset, kUnset},
        Case{"question_mark", {"?"}, 0x10009226u, 0x10009226u, "runkvlsr", kNoType, kUnset, kUnset},
        // Values that are not numbers, or out of range, are named.
        Case{"port_not_a_number", {"-t", "TCP", "-p", "14x4"}, 0x20009224u, 0x10009226u, "runkvlsr", 2, kUnset,
             kUnset},
        Case{"port_out_of_range", {"-t", "TCP", "-p", "70000"}, 0x20009224u, 0x10009226u, "runkvlsr", 2, kUnset,
             kUnset},
        Case{"backlog_zero", {"-t", "TCP", "-b", "0"}, 0x20009224u, 0x10009226u, "runkvlsr", 2, kUnset, kUnset}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(ListenerOptions, DebugOptionsGoToTheListenersWork) {
  const Parsed p = parse({"-t", "TCP", "-d", "Trenkoldm"});
  ASSERT_EQ(p.rc, 0u);
  // Compared for equality, so the word must switch on the memory option and no other.
  EXPECT_EQ(p.work.DebugOptions, cccDBG_MEMORY);
  EXPECT_NE(p.work.WorkFlags & cccWF_DEBUG, 0u);
  EXPECT_EQ(p.parms.DebugActive, 0u);
  EXPECT_EQ(parse({"-t", "TCP", "-d", "nonsense"}).rc, 0x10009226u);
  // The same bad word without a transport returns the error 20009223 instead of the warning.
  EXPECT_EQ(parse({"-d", "nonsense"}).rc, 0x20009223u);
}

TEST(ListenerOptions, SecondQueueManagerNameReplacesTheFirst) {
  const Parsed p = parse({"-m", "LONGQUEUEMANAGER", "-m", "QM2", "-t", "TCP"});
  ASSERT_EQ(p.rc, 0u);
  // The name is blank padded to 48 characters, 3 of name and 45 blanks, so nothing of the longer
  // first name may remain.
  EXPECT_EQ(std::string(p.parms.QMName, 48), "QM2" + std::string(45, ' '));
}

TEST(ListenerOptions, QueueManagerNameIsCutToTheField) {
  const std::string name(60, 'Q');
  const Parsed p = parse({"-t", "TCP", "-m", name});
  ASSERT_EQ(p.rc, 0u);
  // A full field has no terminator, so the length is given when the string is built.
  EXPECT_EQ(std::string(p.parms.QMName, 48), std::string(48, 'Q'));
  EXPECT_EQ(p.parms.Reserved2, 0xFFFFFFFFu);  // nothing written past the field
}

TEST(ListenerOptions, SavesTheCommandLineForARestart) {
  std::vector<std::string> args{"runkvlsr", "-t", "TCP"};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  ccxTRANSPORT_PARMS parms;
  zvo::comms::preset_transport_parms(&parms);
  rrxERROR e{};
  // No work structure is passed; this command line has no debug option to store in one.
  ASSERT_EQ(cciParseListenerParms(3, argv.data(), &parms, &e, nullptr), 0u);
  EXPECT_EQ(SaveArgc, 3);
  // The pointers themselves are compared: the caller's array is saved, not a copy, so it has to
  // live as long as the saved pointer is used.
  EXPECT_EQ(SaveArgv, argv.data());
}

}  // namespace
