// Replies as text, line by line: the header message, the two columns, the
// value words, string lists, failed responses, and the report writer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zvo/command.h"
#include "tests/lib/script/script_context.h"
#include "zvo/script.h"

namespace {

// A response under construction.
struct Response {
  // Allocated at the full message size and zeroed, so the builders write in place without growing
  // it. The caller must keep the total of all parameters within pcmMSG_BUFFER_SIZE.
  std::vector<uint8_t> bytes;
  // Lays down the 36-byte header with a parameter count of 0 and sets at just behind it. The
  // completion code and reason default to 0, so a plain Response is a successful one.
  Response(int32_t command, int32_t cc = 0, int32_t reason = 0) : bytes(pcmMSG_BUFFER_SIZE, 0) {
    pcmCMD_HEADER h{pcmTYPE_RESPONSE, 36, 1, command, 1, 1, cc, reason, 0};
    std::memcpy(bytes.data(), &h, sizeof h);
    at = 36;
  }
  // Each builder calls this once, after writing its parameter, so that ParmCount matches what
  // follows the header. The header is copied out and back because the buffer is plain bytes.
  void count() {
    pcmCMD_HEADER h;
    std::memcpy(&h, bytes.data(), sizeof h);
    ++h.ParmCount;
    std::memcpy(bytes.data(), &h, sizeof h);
  }
  // An integer parameter is a fixed 16 bytes. Returning *this lets calls be chained, and the order
  // of the chain is the order of the parameters in the message, which the two-column layout
  // depends on.
  Response &i(int32_t id, int32_t value) {
    pcmINT_PARM p{KVCFT_INTEGER, 16, id, value};
    std::memcpy(bytes.data() + at, &p, sizeof p);
    at += 16;
    count();
    return *this;
  }
  // Pads text with blanks up to width but does not shorten it: s(2016, "Q1", 48) stores Q1 and 46
  // blanks, while width 0 stores the text as given.
  Response &s(int32_t id, const std::string &text, size_t width = 0) {
    std::string v = text;
    if (width > v.size()) v.resize(width, ' ');
    int32_t length = pcmSTR_PARM_LEN(v.size());
    pcmSTR_PARM p{KVCFT_STRING, length, id, 0, static_cast<int32_t>(v.size())};
    std::memcpy(bytes.data() + at, &p, sizeof p);
    std::memcpy(bytes.data() + at + 20, v.data(), v.size());
    // The step is the declared length, not the number of characters copied, so the next parameter
    // begins where a reader stepping by length looks for it.
    at += static_cast<size_t>(length);
    count();
    return *this;
  }
  // Items lie in slots of equal width behind 24 fixed bytes, item k at 24 + k * width. For A, BB,
  // CCC at width 3 that is 24, 27 and 30. The resize pads short items and would cut longer ones.
  // An empty list with width 0 writes just the fixed part.
  Response &list(int32_t id, const std::vector<std::string> &items, int32_t width) {
    int32_t n = static_cast<int32_t>(items.size());
    int32_t length = pcmSTR_LIST_PARM_LEN(n, width);
    pcmSTR_LIST_PARM p{KVCFT_STRING_LIST, length, id, 0, n, width};
    std::memcpy(bytes.data() + at, &p, sizeof p);
    for (int32_t k = 0; k < n; ++k) {
      std::string v = items[static_cast<size_t>(k)];
      v.resize(static_cast<size_t>(width), ' ');
      std::memcpy(bytes.data() + at + 24 + k * width, v.data(), v.size());
    }
    at += static_cast<size_t>(length);
    count();
    return *this;
  }
  // Values follow 16 fixed bytes at 4 bytes each, so {1, 2} makes a parameter of 24 bytes.
  Response &ints(int32_t id, const std::vector<int32_t> &values) {
    int32_t n = static_cast<int32_t>(values.size());
    pcmINT_LIST_PARM p{pcmTYPE_INTEGER_LIST, 16 + 4 * n, id, n};
    std::memcpy(bytes.data() + at, &p, sizeof p);
    std::memcpy(bytes.data() + at + 16, values.data(), 4 * values.size());
    at += 16 + 4 * values.size();
    count();
    return *this;
  }
  // Offset of the first free byte, and so also the length built so far.
  size_t at;
};

// A script-mode context that formats one response at a time.
struct ReplyContext : zvo::test::ScriptContext {
  using ScriptContext::ScriptContext;
  // Formats r and hands back the report lines this produced. Since lines() empties the report, one
  // context can format several responses in turn without their lines mixing. Both codes start at
  // -1, so a result the formatter failed to set would not pass for 0.
  std::vector<std::string> reply(Response &r, int32_t *cc = nullptr, int32_t *reason = nullptr) {
    // The context still points into r after the return, so r must outlive any further use of the
    // context before the next call.
    ctx.pReplyBuffer = r.bytes.data();
    int32_t c = -1, rs = -1;
    uscReply(&ctx, &c, &rs);
    if (cc != nullptr) *cc = c;
    if (reason != nullptr) *reason = rs;
    return lines();
  }
};

// A line of two items: the first filling 40 columns.
std::string row(const std::string &a, const std::string &b = "") {
  // The padding stays even when no second item follows, because the formatter leaves those blanks
  // in the line. The resize would cut a first item longer than 37 characters, so ColumnEdges
  // spells out its long lines by hand.
  std::string l = "   " + a;
  l.resize(40, ' ');
  if (!b.empty()) l += "   " + b;
  return l;
}

TEST(ReplyFormatter, TwoColumnsValueWordsAndFlags) {
  ReplyContext sc;
  Response r(pcmCMD_INQUIRE_Q);
  // Nine parameters go in and seven items come out. The integer list 1002 and the second 24, with
  // value 2, leave no trace, while the unknown 9999 appears under its number. The blanks that pad
  // Q1 are dropped, and the empty string gives DESCR().
  r.s(2016, "Q1", 48).i(20, 1).i(15, 5000).s(2013, "").i(24, 1).i(8, 0).ints(1002, {1, 2}).i(24, 2).i(9999, 5);
  int32_t cc = -1, reason = -1;
  std::vector<std::string> got = sc.reply(r, &cc, &reason);
  std::vector<std::string> want = {
      "DZO8409: Display queue details.",
      row("QUEUE(Q1)", "TYPE(QLOCAL)"),
      row("MAXDEPTH(5000)", "DESCR()"),
      row("TRIGGER", "NOHARDENBO"),
      row("9999(5) "),
  };
  EXPECT_EQ(got, want);
  EXPECT_EQ(cc, 0);
  EXPECT_EQ(reason, 0);
  EXPECT_EQ(sc.env.ReturnCode, 0);
}

TEST(ReplyFormatter, ValueWordsOfTheVocabulary) {
  struct Case {
    int32_t id, value;
    const char *item;
  };
  // A value without a word falls back to its number, as 4 with value 1 gives DEFSOPT(1). Numbers
  // print unsigned, so -1 becomes 4294967295. The last case is a bare word with no name or
  // parentheses around it.
  const Case cases[] = {
      {9, 0, "GET(ENABLED)"},         {10, 1, "PUT(DISABLED)"},      {4, 2, "DEFSOPT(SHARED)"},
      {4, 1, "DEFSOPT(1)"},           {20, 4, "TYPE(4)"},            {1527, 13, "STATUS(INITIALIZING)"},
      {1527, 9, "STATUS(9)"},         {1542, 3, "MCASTAT(RUNNING)"}, {1542, 0, "MCASTAT(NOT RUNNING)"},
      {1542, 1, "MCASTAT(1)"},        {56, 5, "CHADEV(5)"},          {56, 1, "CHADEV(ENABLED)"},
      {3, -1, "CURDEPTH(4294967295)"}, {1, 6, "APPLTYPE(UNIX)"},     {1523, 1012, "SAVED"},
  };
  ReplyContext sc;
  for (const auto &c : cases) {
    Response r(pcmCMD_INQUIRE_Q);
    // One parameter per response keeps the item alone in the first column, so row() with a single
    // argument describes the whole line.
    r.i(c.id, c.value);
    EXPECT_EQ(sc.reply(r), (std::vector<std::string>{"DZO8409: Display queue details.", row(c.item)})) << c.item;
  }
}

TEST(ReplyFormatter, ColumnEdges) {
  ReplyContext sc;
  // A first item of 41 characters (line feed included) keeps a second item
  // of 40 beside it; one of 42 stands alone.
  std::string d34(30, 'd');  // "\n   DESCR(" + 30 + ")" = 41
  std::string q30(29, 'q');  // "\n   QUEUE(" + 29 + ")" = 40
  Response a(pcmCMD_INQUIRE_Q);
  // The two items are at their limits together: 41 for DESCR and 40 for QUEUE, both counted with
  // the line feed or the three blanks before them.
  a.s(2013, d34).s(2016, q30);
  EXPECT_EQ(sc.reply(a), (std::vector<std::string>{"DZO8409: Display queue details.",
                                                    "   DESCR(" + d34 + ")   QUEUE(" + q30 + ")"}));
  Response b(pcmCMD_INQUIRE_Q);
  // One more character makes DESCR 42 long, so QUEUE moves to a new line although its own length
  // has not changed.
  b.s(2013, d34 + "d").s(2016, q30);
  EXPECT_EQ(sc.reply(b), (std::vector<std::string>{"DZO8409: Display queue details.", "   DESCR(" + d34 + "d)",
                                                    row("QUEUE(" + q30 + ")")}));
  // A second item of 41 starts a line of its own, and so does the next.
  Response c(pcmCMD_INQUIRE_Q);
  // The length of 41 alone does not keep MAXDEPTH away, since the first case shows an item of 41
  // with a neighbour. The difference is that QUEUE came up as a second item here and had to be
  // moved to its own line.
  c.i(20, 1).s(2016, q30 + "q").i(15, 7);
  EXPECT_EQ(sc.reply(c), (std::vector<std::string>{"DZO8409: Display queue details.", row("TYPE(QLOCAL)"),
                                                    "   QUEUE(" + q30 + "q)", row("MAXDEPTH(7)")}));
  // An all-blank string shows as one blank; exits always start a new line.
  Response d(pcmCMD_INQUIRE_CHANNEL);
  // Four blanks shrink to one, unlike the zero-length string in the first test, which shows as
  // DESCR(). MSGEXIT(EXIT1) would fit beside DESCR( ), so its new line comes from being an exit.
  d.s(3502, "    ").s(3509, "EXIT1");
  EXPECT_EQ(sc.reply(d), (std::vector<std::string>{"DZO8414: Display channel details.", row("DESCR( )"),
                                                    row("MSGEXIT(EXIT1)")}));
}

TEST(ReplyFormatter, StringLists) {
  ReplyContext sc;
  Response r(pcmCMD_INQUIRE_NAMELIST);
  // Each name takes a line, with its comma under the opening parenthesis. NAMES starts on a new
  // line although NAMELIST(N1) is short, but the line that closes the list still accepts a
  // neighbour, here NAMCOUNT(3).
  r.s(2010, "N1").list(2020, {"A", "BB", "CCC"}, 3).i(19, 3);
  EXPECT_EQ(sc.reply(r), (std::vector<std::string>{"DZO8550: Display namelist details.", row("NAMELIST(N1)"),
                                                   row("NAMES(A"), row("     ,BB"), row("     ,CCC)", "NAMCOUNT(3)")}));
  Response e(pcmCMD_INQUIRE_NAMELIST);
  // The two empty lists differ: 2020 still shows as NAMES(), while the exit list 3510 is left out.
  e.s(2010, "N2").list(2020, {}, 0).list(3510, {}, 0);
  EXPECT_EQ(sc.reply(e), (std::vector<std::string>{"DZO8550: Display namelist details.", row("NAMELIST(N2)"),
                                                   row("NAMES()")}));
  Response x(pcmCMD_INQUIRE_CHANNEL);
  // Exit names keep the blanks that fill their slots, so E1 at width 4 shows as "E1  ", whereas
  // the NAMES items above were trimmed.
  x.list(3510, {"E1", "E2"}, 4);
  EXPECT_EQ(sc.reply(x), (std::vector<std::string>{"DZO8414: Display channel details.", row("SENDEXIT(E1  "),
                                                   row("        ,E2  )")}));
}

TEST(ReplyFormatter, SmallTextKeepsWhatFits) {
  // 31 bytes of header text leave 100 - 31 - 1 = 68: one padded item fits,
  // the second item (16 more) too, the third no longer.
  ReplyContext sc(100);
  Response r(pcmCMD_INQUIRE_Q);
  // The first item takes 41 of the 68 bytes and the second 16, leaving 11. MAXDEPTH(5) with its
  // line feed and indent needs at least 15, so it is dropped whole and not cut.
  r.s(2016, "Q1").i(20, 1).i(15, 5);
  EXPECT_EQ(sc.reply(r),
            (std::vector<std::string>{"DZO8409: Display queue details.", row("QUEUE(Q1)", "TYPE(QLOCAL)")}));
}

TEST(ReplyFormatter, NoReportStreamStillSucceeds) {
  ReplyContext sc;
  // With no stream the lines that reply() returns are empty, so the text is checked in the
  // context's own buffer below.
  sc.env.pOutput = nullptr;
  Response r(pcmCMD_CREATE_Q);
  int32_t cc = -1, reason = -1;
  sc.reply(r, &cc, &reason);
  EXPECT_EQ(cc, 0);
  EXPECT_EQ(reason, 0);
  EXPECT_STREQ(sc.text.data(), "DZO8006: Queue created.");
}

TEST(FailedReply, ReasonMessagesInsertsAndParameterLines) {
  ReplyContext sc;
  // A reason without a message of its own lists the parameters.
  Response r(pcmCMD_CREATE_Q, 2, 3008);
  // Every parameter becomes an [id, value] line, and the trailing blanks of the string are
  // trimmed.
  r.i(1012, 2016).s(2016, "BAD Q  ");
  EXPECT_EQ(sc.reply(r), (std::vector<std::string>{"DZO8101: The command failed with reason 3008.",
                                                   "   [1012, 2016]", "   [2016, BAD Q]"}));
  EXPECT_EQ(sc.env.ReturnCode, 10);

  // An internal failure identifier replaces what was written before it.
  Response f(pcmCMD_CREATE_Q, 2, 2195);
  // The last four hex digits of 0x20008156 are the number of the message, DZO8156, while the
  // reason still comes from the header. The line for 1012 was written before the identifier and is
  // lost; 1014 comes after it and stays.
  f.i(1012, 7).i(pcmPI_ERROR_ID, 0x20008156).i(1013 + 1, 9);
  EXPECT_EQ(sc.reply(f), (std::vector<std::string>{"DZO8156: The queue manager is stopping (reason 2195).",
                                                   "   [1014, 9]"}));

  // Inserts come from the processor's error block when one is attached.
  rrxERROR err{};
  // This value is shown as the reason in place of the 4001 in the response header, and Comment1
  // supplies the object name.
  err.rc1 = 77;
  std::strcpy(err.Comment1, "X");
  sc.ctx.pErrorInserts = &err;
  Response n(pcmCMD_START_CHANNEL, 2, 4001);
  EXPECT_EQ(sc.reply(n), (std::vector<std::string>{"DZO8150: Object 'X' exists already (reason 77)."}));
  sc.ctx.pErrorInserts = nullptr;
  // Three failed responses, with reasons 3008, 2195 and 4001, have left the script running; the
  // next one, with 2059, stops it.
  EXPECT_EQ(sc.env.ContinueFlag, 1);

  // A queue manager that went away ends the script, in script mode only.
  Response lost(pcmCMD_INQUIRE_Q, 2, 2059);
  sc.reply(lost);
  EXPECT_EQ(sc.env.ContinueFlag, 0);
}

TEST(ReportOutput, LinesWithinTheLimit) {
  FILE *f = std::tmpfile();
  uscWriteReport(f, std::string(600, 'x').c_str());
  uscWriteReport(f, "");
  // A line feed at the end closes the last line and adds no empty one, so this gives two lines.
  // The empty string before it does give a line, of length 0.
  uscWriteReport(f, "one\ntwo\n");
  uscWriteReport(nullptr, "dropped");
  std::rewind(f);
  std::vector<size_t> lengths;
  std::vector<std::string> lines;
  char buf[1024];
  while (std::fgets(buf, sizeof buf, f) != nullptr) {
    std::string l = buf;
    // Drops the line feed that fgets keeps. The longest possible line is 600 characters, so the
    // buffer holds each line in one read.
    l.pop_back();
    lengths.push_back(l.size());
    lines.push_back(l);
  }
  std::fclose(f);
  // The limit belongs to the system, so the expected lengths are worked out from it, with 256 when
  // sysconf gives nothing usable. At 256 the 600 characters become 256, 256 and 88; at 2048 they
  // stay one line.
  size_t limit = static_cast<size_t>(sysconf(_SC_LINE_MAX) > 0 ? sysconf(_SC_LINE_MAX) : 256);
  std::vector<size_t> want;
  for (size_t left = 600; left > 0; left -= std::min(left, limit)) want.push_back(std::min(left, limit));
  want.insert(want.end(), {0, 3, 3});
  EXPECT_EQ(lengths, want);
  EXPECT_EQ(lines.back(), "two");
}

TEST(ReportOutput, ReportFileAndSyntaxWord) {
  // A marker value that is compared but not dereferenced: an empty file name must return 1 and
  // leave the stream pointer as it was.
  FILE *stream = reinterpret_cast<FILE *>(0x1);
  EXPECT_EQ(uscCreateStdoutFile(&stream, ""), 1u);
  EXPECT_EQ(stream, reinterpret_cast<FILE *>(0x1));
  EXPECT_EQ(uscCreateStdoutFile(&stream, "/nonexistent-dir/x/report"), 2u);
  EXPECT_EQ(uscFlushStdoutFile(nullptr), 1u);
  EXPECT_EQ(uscCloseStdoutFile(nullptr), 1u);

  struct Case {
    const char *text;
    int32_t offset;
    const char *message;
  };
  // Each offset is the count of characters up to the end of the word at fault. In the first case X
  // is character 27, and in the last two the offset is the length of the whole text.
  const Case cases[] = {
      {"DEFINE QLOCAL(A) MAXDEPTH(X)", 27, "DZO9991: The value 'X' is not valid for 'MAXDEPTH'."},
      {"DEFINE QLOCAL(A) FOO", 20, "DZO9990: The word 'FOO' is not valid here."},
      {"DEFINE QLOCAL(", 14, "DZO9992: A parenthesis is not closed."},
      {"DEFINE QLOCAL(A B", 17, "DZO9992: A parenthesis is not closed."},
  };
  for (const auto &c : cases) {
    rrxMSG_INSERTS ins{};
    std::memcpy(ins.EyeCatcher, "XMSA", 4);
    char buf[256];
    pcmSortOutSyntaxErrorMessage(&ins, 0, c.text, c.offset, buf);
    EXPECT_STREQ(buf, c.message) << c.text;
  }
}

}  // namespace
