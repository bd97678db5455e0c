// Debug letters, name patterns and the line makers of the dumpers, compared
// as exact strings.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "lib/comms/debug.h"
#include "tests/lib/comms/frame_support.h"
#include "zvo/comms.h"
#include "zvo/trace.h"

namespace {

using zvo::comms::Match;
using Lines = std::vector<std::string>;

// Functions of a component no one else uses, so their names are known.
constexpr uint32_t kTestComponent = 55;
// Numbers outside this table, such as 0x3F below, are printed as unknown.
const xtrFUNCTION_NAME kTestNames[] = {{1, "outerFunction"}, {2, "innerFunction"}};
// The constructor of the static object registers the names before main runs, so they are known
// whichever test is run first or alone.
struct RegisterNames {
  RegisterNames() { xtrRegisterFunctions(kTestComponent, kTestNames, 2); }
} register_names;

uint32_t fid(uint32_t function) { return xtrFUNCTION_ID(kTestComponent, function); }

// Lengths are given apart from the texts because some cases hold a NUL in the middle, where strlen
// would stop.
struct MatchCase {
  const char *text;
  size_t text_len;
  const char *pattern;
  size_t pattern_len;
  bool matches;
};

// Names come from fixed-width fields, so trailing blanks of the text do not count, and a NUL ends
// text or pattern before its length does. The cases AAB with *AB and ABAB with *B?B test the star:
// in AAB the A at 0 is followed by another A, so the match has to be tried again from 1.
TEST(DebugMatch, PatternsAgainstFixedWidthNames) {
  const MatchCase cases[] = {
      {"SYSTEM.DEF.SENDER   ", 20, "SYS*", 4, true},
      {"ABC", 3, "A?C", 3, true},
      {"ABC      ", 9, "A?C", 3, true},
      {"ABCD", 4, "A?C", 3, false},
      {"AXXXC  ", 7, "A*C", 3, true},
      {"AXXXD", 5, "A*C", 3, false},
      {"anything", 8, "*", 1, true},
      {"", 0, "*", 1, true},
      {"", 0, "", 0, true},
      {"   ", 3, "", 0, true},
      {"X", 1, "", 0, false},
      {"abc", 3, "ABC", 3, false},  // case counts
      {"AB\0ZZ", 5, "AB", 2, true},  // the text ends at its NUL
      {"ABZZ", 4, "AB\0ZZ", 5, false},
      {"CH1", 3, "C?1*", 4, true},
      {"AAB", 3, "*AB", 3, true},
      {"ABAB  ", 6, "*B?B", 4, true},
      {"ABAC", 4, "*B?B", 4, false},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(Match(c.text, c.text_len, c.pattern, c.pattern_len), c.matches)
        << "text '" << std::string(c.text, c.text_len) << "' pattern '" << std::string(c.pattern, c.pattern_len)
        << "'";
  }
}

TEST(DebugHex, LinesOfTwentyBytes) {
  std::vector<unsigned char> bytes;
  // Byte i is 0x40 + i, which prints as a letter from i = 1 on; byte 3 is replaced by A to break
  // the run, so a swapped or shifted byte shows.
  for (int i = 0; i < 25; ++i) bytes.push_back(static_cast<unsigned char>(i == 3 ? 'A' : 0x40 + i));
  // Bytes 0 and 1 are unprintable and must appear as dots in the character part.
  bytes[0] = 0x00;
  bytes[1] = 0xFF;
  Lines lines = zvo::comms::hex_lines(bytes.data(), bytes.size());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "00FF4241 44454647 48494A4B 4C4D4E4F 50515253  ..BADEFGHIJKLMNOPQRS   ");
  // 40 digits and 4 gaps make 44, then 2 blanks, 20 characters and 3 blanks: 69. Short lines are
  // padded to the same width, so the characters of the last line stay in their column.
  EXPECT_EQ(lines[0].size(), 69u);
  EXPECT_EQ(lines[1],
            "54555657 58                                   TUVWX                  ");
  EXPECT_TRUE(zvo::comms::hex_lines(bytes.data(), 0).empty());
}

// The size passed counts characters without the terminator, so each buffer is one byte larger.
// Three bytes need 6 digits; with 4 the output stops after two whole bytes.
TEST(DebugHex, NarrowBufferHasNoGroupsAndNoCharacters) {
  const unsigned char bytes[] = {0xAB, 0xCD, 0xEF};
  char buffer[7];
  zvo::comms::HexStr(bytes, 3, buffer, 6);
  EXPECT_STREQ(buffer, "ABCDEF");
  char cut[5];
  zvo::comms::HexStr(bytes, 3, cut, 4);
  EXPECT_STREQ(cut, "ABCD");
}

class DebugOptions : public frame_test::DataRoot {};

// Letters replace the old bits: (tx) turns 0x40 into 0x06. Without letters the old bits stay and
// just the flag goes on. A wrong prefix changes nothing, while a bad letter after a good one fails
// with the flag on and the good letter's bit, 0x01, kept.
TEST_F(DebugOptions, LettersAfterThePrefix) {
  struct Case {
    const char *options;
    uint32_t rc;
    bool debug;
    uint32_t bits;  // DebugOptions afterwards, starting from 0x40
  };
  const Case cases[] = {
      {"Trenkold", 0, true, 0x40},
      {"Trenkold(tx)", 0, true, 0x06},
      {"Trenkoldbcdfgimprstx", 0, true, 0x1FF7},
      {"Trenkolda", 0, true, 0xFFFFFFFF},
      {"Trenkoldgz", cccRC_BAD_DEBUG_OPTIONS, true, 0x01},
      {"Trenkol", cccRC_BAD_DEBUG_OPTIONS, false, 0x40},
      {"trenkoldg", cccRC_BAD_DEBUG_OPTIONS, false, 0x40},
      {"", cccRC_BAD_DEBUG_OPTIONS, false, 0x40},
  };
  for (const auto &c : cases) {
    // A new work for each case, since the debug flag set by one would hide that the next did not
    // set it.
    frame_test::Work w;
    ASSERT_EQ(w.rc, 0u);
    w->DebugOptions = 0x40;
    testing::internal::CaptureStdout();
    EXPECT_EQ(cccDebugOptions(w.p, c.options), c.rc) << c.options;
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ((w->WorkFlags & cccWF_DEBUG) != 0, c.debug) << c.options;
    EXPECT_EQ(w->DebugOptions, c.bits) << c.options;
    if (std::strcmp(c.options, "Trenkoldgz") == 0) {
      EXPECT_EQ(out, "Unrecognised debug option 'z'\n");
    }
  }
}

// The question mark is handled like a bad letter as far as the result goes: the g before it has
// already taken effect when the list is printed and the error returned.
TEST_F(DebugOptions, QuestionMarkListsTheLettersAndFails) {
  frame_test::Work w;
  testing::internal::CaptureStdout();
  EXPECT_EQ(cccDebugOptions(w.p, "Trenkoldg?"), cccRC_BAD_DEBUG_OPTIONS);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "Debug Options -\n"
            "  a - All\n"
            "  b - Comms Buffer\n"
            "  c - Comms\n"
            "  d - Comms Buffer Detail\n"
            "  f - FAP\n"
            "  g - General\n"
            "  i - Initiation (Triggering/Retry)\n"
            "  m - Memory Usage\n"
            "  p - Pipelining\n"
            "  r - Performance\n"
            "  s - Sequence Numbers\n"
            "  t - Message Transfer\n"
            "  x - Transactions\n"
            "\n");
  EXPECT_NE(w->WorkFlags & cccWF_DEBUG, 0u);
  EXPECT_EQ(w->DebugOptions, 0x01u);
}

// Everything else is zero, which means an empty stack and an empty history.
xihTHREAD_ENTRY thread_entry(uint32_t number) {
  xihTHREAD_ENTRY t{};
  std::memcpy(t.EyeCatcher, xihTHREAD_EYECATCHER, 4);
  t.ThreadNumber = number;
  return t;
}

TEST(DebugStack, TopOnlyWholeAndEmpty) {
  xihTHREAD_ENTRY t = thread_entry(3);
  Lines none = zvo::comms::stack_lines(42, t, true);
  // Process and thread take five columns each, the first right-aligned and the second
  // left-aligned, so the text starts in column 13.
  EXPECT_EQ(none, Lines{"   42.3     No Stack"});

  t.StackDepth = 3;
  t.Stack[0] = fid(1);
  t.Stack[1] = fid(2);
  // This number was not registered, so the line falls back to component and function number.
  t.Stack[2] = xtrFUNCTION_ID(kTestComponent, 0x3F);
  // Without the last argument set, one line is given: the function entered last, at StackDepth -
  // 1.
  EXPECT_EQ(zvo::comms::stack_lines(42, t, false), Lines{"   42.3     Unknown (55,0x3F)"});
  EXPECT_EQ(zvo::comms::stack_lines(42, t, true),
            (Lines{"   42.3     Unknown (55,0x3F)", "            innerFunction", "            outerFunction"}));

  // An empty slot ends the stack; an empty top slot means no stack.
  t.Stack[1] = 0;
  // Slot 1 is now empty, so outerFunction in slot 0 is not reached although it is still there.
  EXPECT_EQ(zvo::comms::stack_lines(42, t, true).size(), 1u);
  t.Stack[2] = 0;
  EXPECT_EQ(zvo::comms::stack_lines(42, t, true), Lines{"   42.3     No Stack"});
}

TEST(DebugStack, DepthBeyondFiftyShowsFifty) {
  xihTHREAD_ENTRY t = thread_entry(12345);
  // The depth may count further than the stack has slots. The lines are limited to 50, so the
  // depth cannot be used as an index unchecked.
  t.StackDepth = 80;
  for (auto &s : t.Stack) s = fid(1);
  Lines lines = zvo::comms::stack_lines(7, t, true);
  ASSERT_EQ(lines.size(), 50u);
  EXPECT_EQ(lines.front(), "    7.12345 outerFunction");
}

// An entry slot holds the whole function id; an exit slot holds its low half with the low 16 bits
// of the return code above. The upper half of the code is lost, so the line maker has to try
// likely ones until a name is found.
TEST(DebugHistory, EntriesExitsAndGuessedCodes) {
  xihTHREAD_ENTRY t = thread_entry(1);
  t.History[0] = fid(1);
  t.History[1] = fid(2);
  t.History[2] = (0x6009u << 16) | (fid(2) & 0xFFFFu);
  t.History[3] = (0x7777u << 16) | (fid(1) & 0xFFFFu);
  t.History[4] = (0u << 16) | (fid(1) & 0xFFFFu);  // a second exit cannot go below depth 0
  char known[64];
  std::string named = xtrFormatRC(0x20806009u, known, sizeof known);
  // This checks the premise: the full code must have a name, not the fallback text that ends in a
  // bracket, or the comparison below would show nothing about the guess.
  ASSERT_NE(named.back(), ')');
  char unknown[64];
  // When no try gives a name, the code is shown with its upper half zero.
  std::string last_try = xtrFormatRC(0x00007777u, unknown, sizeof unknown);
  EXPECT_EQ(zvo::comms::history_lines(t), (Lines{
                                              "  --> outerFunction",
                                              "  --> innerFunction",
                                              "  <-- innerFunction rc=" + named,
                                              "  <-- outerFunction rc=" + last_try,
                                              "  <-- outerFunction rc=OK",
                                          }));
}

TEST(DebugHistory, DepthIndents) {
  xihTHREAD_ENTRY t = thread_entry(1);
  for (int i = 0; i < 3; ++i) t.History[i] = fid(1);
  Lines lines = zvo::comms::history_lines(t);
  ASSERT_EQ(lines.size(), 3u);
  // Depths 0 and 1 both start with two blanks, as the expected lines of the test above show; the
  // third entry, at depth 2, is the first to move right.
  EXPECT_EQ(lines[2], "   --> outerFunction");
}

// A ring of the given capacity with entries placed by hand.
struct Ring {
  // The vector starts as zeros, so an entry not placed by hand reads as size 0. The header is
  // copied in and out and not pointed to, which asks no alignment of the bytes.
  explicit Ring(uint32_t capacity) : bytes(sizeof(cciCOMMS_TRACE) + capacity) {
    cciCOMMS_TRACE h{};
    std::memcpy(h.EyeCatcher, cciCOMMS_TRACE_EYECATCHER, 4);
    h.Capacity = capacity;
    set(h);
  }
  void set(const cciCOMMS_TRACE &h) { std::memcpy(bytes.data(), &h, sizeof h); }
  cciCOMMS_TRACE head() const {
    cciCOMMS_TRACE h;
    std::memcpy(&h, bytes.data(), sizeof h);
    return h;
  }
  // Positions count from the start of the area. Nothing wraps or is checked here: at + 12 must
  // stay within the capacity.
  void entry(uint32_t at, uint32_t size, uint32_t length, uint32_t type) {
    cciCOMMS_TRACE_ENTRY e{size, length, type};
    std::memcpy(bytes.data() + sizeof(cciCOMMS_TRACE) + at, &e, sizeof e);
  }
  // Data that crosses the end of the ring takes two calls, one up to the end and one at 0.
  void data(uint32_t at, const std::string &text) {
    std::memcpy(bytes.data() + sizeof(cciCOMMS_TRACE) + at, text.data(), text.size());
  }
  void state(uint32_t oldest, uint32_t used) {
    cciCOMMS_TRACE h = head();
    h.Oldest = oldest;
    h.Used = used;
    set(h);
  }
  std::vector<uint8_t> bytes;
};

// This gives the first line alone, so the text must have 1 to 20 bytes; an empty one makes at()
// throw.
std::string hex_of(const std::string &text) { return zvo::comms::hex_lines(text.data(), text.size()).at(0); }

TEST(DebugCommsTrace, EntriesInOrderAndAWrappedEntryInTwoRuns) {
  Ring r(100);
  // Oldest at 60: a sent entry of 4 bytes, then a received one of 30 bytes
  // whose data runs past the end and goes on at the start.
  r.entry(60, 16, 4, cciCT_SENT);
  r.data(72, "PING");
  // The header ends at 88, so 12 of the 30 bytes fit before 100 and 18 go on at 0. The next entry
  // is at (76 + 44) % 100 = 20.
  r.entry(76, 44, 30, cciCT_RECEIVED);
  r.data(88, "ABCDEFGHIJKL");
  r.data(0, "MNOPQRSTUVWXYZ0123");
  r.state(60, 100);
  // The wrapped entry ends at 20; the chain must come back to Oldest.
  r.entry(20, 40, 10, cciCT_SENT);
  // Ten bytes need 22, yet the entry claims 40: the walk must go by size, which leads to 60, not
  // by length. The sizes 16 + 44 + 40 add up to Used.
  r.data(32, "0123456789");
  Lines lines = zvo::comms::comms_trace_lines(r.bytes);
  EXPECT_EQ(lines, (Lines{
                       "  ---> 4 bytes @60",
                       hex_of("PING"),
                       "  <--- 30 bytes @76",
                       hex_of("ABCDEFGHIJKL"),
                       hex_of("MNOPQRSTUVWXYZ0123"),
                       "  ---> 10 bytes @20",
                       hex_of("0123456789"),
                   }));
}

TEST(DebugCommsTrace, ZeroLengthEntryEndsTheDump) {
  Ring r(200);
  r.entry(0, 16, 4, cciCT_SENT);
  r.data(12, "ABCD");
  // Used says 40 and 16 have been walked, so the dump does look here; with size 0 it could not
  // move on, so it reports the entry and ends.
  r.entry(16, 0, 0, cciCT_SENT);
  r.state(0, 40);
  EXPECT_EQ(zvo::comms::comms_trace_lines(r.bytes),
            (Lines{"  ---> 4 bytes @0", hex_of("ABCD"), "  ---> 0 bytes @16 :Zero length entry detected"}));
}

TEST(DebugCommsTrace, DamagedRingsEndWithoutReadingOutside) {
  Ring big(64);
  // The size fits the ring but the length is far beyond its 64 bytes.
  big.entry(0, 64, 5000, cciCT_SENT);
  big.state(0, 64);
  Lines lines = zvo::comms::comms_trace_lines(big.bytes);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "  Data too large");

  // A chain that never comes back to its end is cut off, not walked forever.
  Ring loop(64);
  loop.entry(0, 64, 1, cciCT_SENT);
  // The entry leads from 0 back to 0 in steps of 64, so the sum walked jumps over 32 and does not
  // meet it exactly.
  loop.state(0, 32);
  lines = zvo::comms::comms_trace_lines(loop.bytes);
  ASSERT_FALSE(lines.empty());
  EXPECT_LT(lines.size(), 200u);

  Ring empty(64);
  EXPECT_TRUE(zvo::comms::comms_trace_lines(empty.bytes).empty());
  Ring bad(64);
  // An Oldest of 70 lies outside 64 bytes, so no header may be read there, even though Used is
  // plausible.
  bad.state(70, 10);
  EXPECT_TRUE(zvo::comms::comms_trace_lines(bad.bytes).empty());
}

TEST(DebugQueueCache, SummaryAgeListAndCorruptChains) {
  zvo::comms::QueueCacheSnapshot c;
  c.EntryCount = 4;
  c.entries.resize(4);
  auto name = [&](int i, const char *q, const char *qm, const char *user, uint32_t when) {
    std::strncpy(c.entries[i].QName, q, 48);
    std::strncpy(c.entries[i].QMgrName, qm, 48);
    std::strncpy(c.entries[i].UserId, user, 12);
    c.entries[i].LastUsed = when;
  };
  name(0, "Q.A", "QM1", "alice", 1000000000);
  name(1, "Q.B", "QM2", "bob", 1000000100);
  // Entries 0 and 1 on one chain, 2 and 3 free; age list 0 -> 1.
  c.HashHeads[5] = 0;
  c.entries[0].HashNext = 1;
  c.entries[1].HashPrev = 0;
  c.FreeHead = 2;
  c.entries[2].LruNext = 3;
  c.LruHead = 0;
  c.entries[0].LruNext = 1;
  c.LruTail = 1;
  auto when = [](uint32_t t) {
    time_t tt = t;
    char buf[64];
    // ctime_r ends its text with a newline; the first 24 characters leave it out. It uses local
    // time, so the expected text is built at run time.
    return std::string(ctime_r(&tt, buf), 24);
  };
  EXPECT_EQ(zvo::comms::queue_cache_lines(9, 2, &c), (Lines{
                                                         "    9.2     Cache 2 of 4; MaxChain 2 Free 2",
                                                         " " + when(1000000000) + " User[alice]",
                                                         " Qm[QM1]",
                                                         "  Q[Q.A]",
                                                         " " + when(1000000100) + " User[bob]",
                                                         " Qm[QM2]",
                                                         "  Q[Q.B]",
                                                     }));
  // The back link of entry 1 no longer names entry 0, from which it was reached. The age list ends
  // at 1 while LruTail says 0. Each report names the entry where the walk noticed it.
  c.entries[1].HashPrev = 3;
  c.LruTail = 0;
  Lines lines = zvo::comms::queue_cache_lines(9, 2, &c);
  EXPECT_EQ(lines.front(), "Corrupt hash chain:Q.B");
  EXPECT_EQ(lines.back(), "Corrupt age chain:Q.B");
  // A cycle in a chain is cut off.
  c.entries[1].HashNext = 0;
  c.entries[1].LruNext = 0;
  EXPECT_LT(zvo::comms::queue_cache_lines(9, 2, &c).size(), 40u);
}

TEST(DebugQueueCache, NoCacheReportsAnEmptyOne) {
  EXPECT_EQ(zvo::comms::queue_cache_lines(9, 2, nullptr), Lines{"    9.2     Cache 0 of 0; MaxChain 0 Free 0"});
}

}  // namespace
