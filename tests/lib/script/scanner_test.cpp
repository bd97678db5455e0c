// The command scanner: tokens, values, states and the characters counted.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/script/parser_state.h"

namespace zvo::script {
namespace {

// "263 260 276 257 531 258" with values after a colon where a token has one.
std::string scan(const std::string &text, bool values = false) {
  // The scanner keeps its position and state outside this function, so each text must be set up
  // anew before the first yylex().
  yylex_initialise(text.c_str());
  std::string out;
  // The cap of 200 tokens makes a scanner that does not reach the end fail the comparison instead
  // of hanging the test.
  for (int i = 0; i < 200; ++i) {
    // Most tokens carry no value, so a marker is set before each call; if it is still there
    // afterwards, no value is printed for that token.
    yylval = -99;
    int t = yylex();
    if (!out.empty()) out += " ";
    out += std::to_string(t);
    if (values && yylval != -99) out += ":" + std::to_string(yylval);
    // The test comes after the append, so the closing 0 is part of the expected string.
    if (t == 0) break;
  }
  return out;
}

// With values false, the numbers a token carries are left out of the comparison even when the
// scanner sets them.
struct ScanCase {
  const char *text;
  const char *tokens;
  bool values;
};

TEST(CommandScanner, TokensByState) {
  // A run of blanks is one 260, and a character that fits nothing is a 287 of its own, as the five
  // letters of DEPTH show. After DISPLAY, TYPE followed by a parenthesis gives 373 with no
  // separate 257, and TYPE alone gives 372. MAXMSGL(12345678901) is held at 2147483647, and the
  // sign in MAXDEPTH(-1) is a 287 ahead of the value 1.
  const ScanCase cases[] = {
      {"alter", "265 0", false},
      {"Alter", "265 0", false},
      {"ALTER", "265 0", false},
      {"ALTERX", "265 287 0", false},
      {"QL QLOCAL QLOCALX", "276 260 276 260 276 287 0", false},
      {"QUEUES", "371 287 0", false},
      {"DEFINE QLOCAL(MY.Q)", "263 260 276 257 531 258 0", false},
      {"DEFINE QLOCAL (MY.Q)", "263 260 276 260 257 531 258 0", false},
      {"X(A*B *A ** * 'A*' '*A' 'it''s' plain)", "287 257 533 533 533 520 534 534 532 531 258 0", false},
      {"MAXDEPTH(5000) DESCR", "310 257 527:5000 258 260 282 0", true},
      {"MAXDEPTH(-1)", "310 257 287 527:1 258 0", true},
      {"TRPTYPE(TCP)", "333 257 530:2 258 0", true},
      {"TRPTYPE(LU62)", "333 257 530:1 258 0", true},
      {"TRPTYPE(NETBIOS)", "333 257 287 258 0", false},
      {"DISPLAY QUEUE(*) TYPE(QLOCAL) ALL", "266 260 371 257 520 258 260 373 276 258 260 363 0", false},
      {"DIS CHL (A) TYPE DESCR", "266 260 273 531 258 260 372 260 282 0", false},
      {"DIS QUEUE(A) TYPE (QLOCAL)", "266 260 371 257 531 258 260 373 276 258 0", false},
      {"DIS QUEUE(A) CLUSTER(C) CLUSNL (N)", "266 260 371 257 531 258 260 481 531 258 260 482 531 258 0", false},
      {"DEPTH(12345678901)", "287 287 287 287 287 257 531 258 0", false},
      {"MAXMSGL(12345678901)", "311 257 527:2147483647 258 0", true},
      {"", "0", false},
      {"REPLACE NOREPLACE PURGE NOPURGE", "522:1 260 522:0 260 525:1 260 526:0 0", true},
      {"REPLACE(YES) FORCE (NO) SHARE(YES)", "517 294 258 260 321 293 258 260 518 294 258 0", false},
      {"DEFSOPT(EXCL) TRIGTYPE(DEPTH) DEFTYPE(TEMPDYN) MSGDLVSQ(FIFO)",
       "300 257 524:4 258 260 304 257 528:3 258 260 317 257 529:3 258 260 301 257 523:1 258 0", true},
      {"APPLTYPE(UNIX)", "283 257 521:6 258 0", true},
      {"DESCR('unclosed", "282 257 287 531 0", false},
      {"DESCR(a-b)", "282 257 531 287 531 258 0", false},
      {"QNAME(\xC3\xA9)", "504 257 287 287 258 0", false},
      {"CHLTYPE(SDR) QTYPE(LCL)", "328 257 329 258 260 505 257 507 258 0", false},
  };
  for (const auto &c : cases) EXPECT_EQ(scan(c.text, c.values), c.tokens) << c.text;
}

TEST(CommandScanner, CountsEveryCharacterConsumed) {
  yylex_initialise("DEFINE QLOCAL(MY.Q)");
  while (yylex() != 0) {
  }
  // All 19 characters of the text count, parentheses included.
  EXPECT_EQ(err_length, 19);

  // Stopping early leaves the count just past the last token handed out.
  yylex_initialise("ALTER   QLOCAL(A) ?");
  EXPECT_EQ(yylex(), 265);
  EXPECT_EQ(yylex(), 260);
  // ALTER has 5 characters and the blanks after it 3, all taken as one token, which makes 8.
  EXPECT_EQ(err_length, 8);
  yylex_initialise("DEFINE QLOCAL(A) MAXDEPTH( 7 ) ?");
  int last = 0;
  // Keeps the last token before the end, which is the 287 for the question mark. The blanks inside
  // the parentheses count too, giving 32 in all.
  for (int t = yylex(); t != 0; t = yylex()) last = t;
  EXPECT_EQ(last, 287);
  EXPECT_EQ(err_length, 32);
}

TEST(CommandScanner, StateFollowsTheValueKinds) {
  // After ")" of a number the keyword state is back; after ")" of a value
  // in the display state the display state is.
  yylex_initialise("MAXDEPTH(5)");
  // Four calls read 310, 257, the number and the closing parenthesis. The end is not read, so the
  // state checked is the one the parenthesis left.
  for (int i = 0; i < 4; ++i) yylex();
  EXPECT_EQ(current_scan_state(), KeywordState);
  yylex_initialise("DIS QUEUE(*) TYPE(QLOCAL)");
  while (yylex() != 0) {
  }
  EXPECT_EQ(current_scan_state(), DisplayState);
  // Each command starts from the keyword state, whatever the last one left.
  yylex_initialise("DESCR");
  EXPECT_EQ(yylex(), 282);
}

}  // namespace
}  // namespace zvo::script
