// Reading commands from a script: comments, continuations, the end word,
// long lines, the echo; and running one command without a script.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zvo/command.h"
#include "tests/lib/script/script_context.h"
#include "zvo/script.h"

namespace {

// Tests the path from a script to the operator's output: reading lines into commands, running one
// command, and writing the syntax help. readAll() drives uscGetCommand() over temporary files and
// hands back the commands, the rest of the buffer and the echo. The RunCommand tests call
// uscRunCommand() or uscRunIt() on a context and check both the result and the return code kept in
// the environment. The help tests select a text by its codes or call the writers directly,
// checking line breaks and column positions by character.
struct Read {
  std::vector<std::string> commands;  // each command got, in order
  std::string leftover;               // the buffer after the last call
  std::vector<std::string> echo;
};

Read readAll(const std::string &input, uint32_t flags = 0) {
  FILE *in = std::tmpfile();
  std::fwrite(input.data(), 1, input.size(), in);
  // A stream has to be repositioned between writing and reading, and reading must begin at the
  // first line.
  std::rewind(in);
  FILE *out = std::tmpfile();
  uscENV env{};
  std::memcpy(env.StrucId, "uENV", 4);
  env.Version = 1;
  env.Flags = flags;
  env.pInput = in;
  env.pOutput = out;
  // The buffer starts as an empty string, so leftover is empty if nothing was read into it.
  std::vector<char> buffer(uscCOMMAND_BUFFER_SIZE, '\0');
  char *command = buffer.data();
  Read r;
  // Only a result of 1 means that a command was got; the end word and the end of the input both
  // leave the loop.
  while (uscGetCommand(&env, &command) == 1) {
    r.commands.emplace_back(command);
    // The caller does the counting. The echo shows the number of the command being read, so the
    // first one is echoed as 1 while the count is still 0.
    ++env.CommandCount;
  }
  // An empty value after earlier commands shows that the last call cleared the buffer. Input that
  // ends on a continuation, such as "CUT +", leaves the unfinished text here.
  r.leftover = command;
  std::rewind(out);
  // fgets() must get a whole echo line at once, or the pop_back() below would take off a character
  // of the text and not the line end.
  char line[20000];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    std::string l = line;
    l.pop_back();
    r.echo.push_back(l);
  }
  std::fclose(in);
  std::fclose(out);
  return r;
}

// A + at the end of a line drops the leading blanks of the next one, while a - keeps them, so
// "DEFINE -" and three blanks join to four blanks. Comment and blank lines between the two are
// skipped. A * starts a comment only in the first column, and a ; is dropped only at the end of a
// line, so "B;C" stays one command. The end word works in any case, but END Y is a command.
TEST(ScriptReader, CommandsFromLines) {
  struct Case {
    const char *input;
    std::vector<std::string> commands;
    const char *leftover;
  };
  const Case cases[] = {
      {"* only a comment\n\n   \n", {}, ""},
      {"A\nEND\nB\n", {"A"}, ""},
      {"A\nend   \nB\n", {"A"}, ""},
      {"A\nEnD;\nB\n", {"A"}, ""},
      {"A\nENDX\nEND Y\n", {"A", "ENDX", "END Y"}, ""},
      {"   * not a comment\n", {"* not a comment"}, ""},
      {"DEFINE +\n   QLOCAL(A)\n", {"DEFINE QLOCAL(A)"}, ""},
      {"DEFINE -\n   QLOCAL(A)\n", {"DEFINE    QLOCAL(A)"}, ""},
      {"A +  \n\n* between\n  B\n", {"A B"}, ""},
      {"A;\nB;C\n", {"A", "B;C"}, ""},
      {"A - B\n", {"A - B"}, ""},
      {"LAST LINE", {"LAST LINE"}, ""},
      {"CRLF\r\n", {"CRLF"}, ""},
      {"CUT +\n", {}, "CUT "},
  };
  for (const auto &c : cases) {
    Read r = readAll(c.input);
    EXPECT_EQ(r.commands, c.commands) << c.input;
    EXPECT_EQ(r.leftover, c.leftover) << c.input;
  }
}

TEST(ScriptReader, LongLinesKeepTheirFirst8192Characters) {
  // The 1808 characters beyond the limit are thrown away, not read as another command, so NEXT
  // comes second.
  std::string input = std::string(10000, 'x') + "\nNEXT\n";
  Read r = readAll(input, uscENV_NO_ECHO);
  ASSERT_EQ(r.commands.size(), 2u);
  EXPECT_EQ(r.commands[0], std::string(8192, 'x'));
  EXPECT_EQ(r.commands[1], "NEXT");
  EXPECT_TRUE(r.echo.empty());
  // Joined lines beyond the command buffer are cut to it.
  std::string many;
  // Each line is below the limit for a single line, and it is their sum of 24001 characters that
  // exceeds the buffer.
  for (int i = 0; i < 3; ++i) many += std::string(8000, 'y') + "+\n";
  many += "z\n";
  Read big = readAll(many, uscENV_NO_ECHO);
  ASSERT_EQ(big.commands.size(), 1u);
  // One byte of the buffer is kept for the terminating zero.
  EXPECT_EQ(big.commands[0].size(), static_cast<size_t>(uscCOMMAND_BUFFER_SIZE - 1));
}

// Only the line that begins a command gets a number. Comments, blank lines and continuations are
// echoed with the number left blank, and the count does not move for them.
TEST(ScriptReader, EchoNumbersTheCommandBeingRead) {
  Read r = readAll("* c\nA\nB +\n  C\n\nD\n");
  EXPECT_EQ(r.echo, (std::vector<std::string>{"       : * c", "     1 : A", "     2 : B +", "       :   C",
                                               "       : ", "     3 : D"}));
}

using Direct = zvo::test::ScriptContext;

// Two results have to be told apart: the value uscRunCommand() returns, 8 for a refused command,
// and the ReturnCode kept in the environment, which becomes 10.
TEST(RunCommand, ParseFailuresInAndOutsideScripts) {
  Direct d;
  d.env.Flags = uscENV_VERIFY;
  // The text is a writable array because uscRunCommand() cuts the trailing blanks off in place,
  // and the grammar would refuse them.
  char ok[] = "DEFINE QLOCAL(A)   ";
  EXPECT_EQ(uscRunCommand(&d.ctx, ok), 0);
  EXPECT_STREQ(ok, "DEFINE QLOCAL(A)");
  EXPECT_EQ(d.env.ReturnCode, 0);

  char bad[] = "DEFINE QLOCAL(A) MAXDEPTH(640001)";
  EXPECT_EQ(uscRunCommand(&d.ctx, bad), 8);
  EXPECT_EQ(d.env.ReturnCode, 10);
  // A reason outside the syntax reasons gets its message and no help.
  EXPECT_EQ(d.report(), "DZO8412: A number is outside the range its keyword allows.\n");

  // A "?" at the error asks for help: no error message, result 0.
  Direct h;
  h.env.Flags = uscENV_VERIFY;
  char help[] = "DISPLAY QMGR ?";
  EXPECT_EQ(uscRunCommand(&h.ctx, help), 0);
  // The return code is 10 here too, although the call itself returned 0.
  EXPECT_EQ(h.env.ReturnCode, 10);
  std::string text = h.report();
  // Searching backwards from position 0 can match only there, so this tests how the report begins
  // without fixing the rest of it.
  EXPECT_EQ(text.rfind("\nDZO8427: The command was not understood. Its syntax is:\n  DISPLAY QMGR", 0), 0u) << text;

  // The other message format names the message without its colon.
  Direct alt;
  alt.env.Flags = uscENV_VERIFY;
  alt.ctx.Flags |= pcmCTX_ALT_MSG_FORMAT;
  char wrong[] = "DEFINE QLOCAL(A) GARBAGE";
  EXPECT_EQ(uscRunCommand(&alt.ctx, wrong), 8);
  std::vector<std::string> lines = alt.lines();
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "DZO8405 The command is not valid at the point shown below.");
  // The text is shown up to and including the character where the parse failed, here the first 18
  // characters.
  EXPECT_EQ(lines[1], "DEFINE QLOCAL(A) G");
  EXPECT_EQ(lines[3], "DZO8427 The command was not understood. Its syntax is:");

  // Outside a script a text that does not parse gives 3008.
  Direct e;
  // The flags are assigned and not added to, which leaves pcmCTX_SCRIPT out.
  e.ctx.Flags = pcmCTX_TEXT_REPLY;
  e.env.Flags = uscENV_VERIFY;
  char esc[] = "FOO";
  EXPECT_EQ(uscRunCommand(&e.ctx, esc), pcmRC_COMMAND_FAILED);
}

// The context has neither an environment nor buffers, and the call still has to give 8 for the
// empty description. The pointers must be null again afterwards, so that a buffer used during the
// call does not stay behind in the caller's context.
TEST(RunCommand, WithoutEnvironmentOrBuffers) {
  pcmCOMMAND_CONTEXT ctx{};
  ctx.Flags = pcmCTX_SCRIPT | pcmCTX_TEXT_REPLY;
  ctx.hConn = 0xFFFFFFFFu;
  char text[] = "DEFINE QLOCAL(A) DESCR('')";
  EXPECT_EQ(uscRunCommand(&ctx, text), 8);
  EXPECT_EQ(ctx.pEnv, nullptr);
  EXPECT_EQ(ctx.pCommandBuffer, nullptr);
  EXPECT_EQ(ctx.pReplyText, nullptr);
}

// The message is a bare header of 36 bytes with no parameters. uscRunIt() returns 0 even so: the
// failure shows in the return code and in the report.
TEST(RunCommand, UnknownCommandCodeGetsAFailedCompletionReply) {
  Direct d;
  auto *h = reinterpret_cast<pcmCMD_HEADER *>(d.command.data());
  *h = pcmCMD_HEADER{pcmTYPE_COMMAND, 36, 1, 999, 1, 1, 0, 0, 0};
  EXPECT_EQ(uscRunIt(&d.ctx, 36), 0u);
  EXPECT_EQ(d.env.ReturnCode, 10);
  EXPECT_EQ(d.report(), "DZO8101: The command failed with reason 8.\n");
}

TEST(SyntaxHelp, ChosenByVerbObjectAndChannelType) {
  struct Case {
    // The channel number is not the value a message carries for the type: 7 selects the CLUSSDR
    // text here, while a built message has 9 for CLUSSDR and 7 for SVRCONN.
    int32_t verb, object, channel;
    const char *first;  // the first line after the leading line end
  };
  // Codes without a text of their own fall back to a wider one: 20/40/12 gives the same first line
  // as verb 0, and DISPLAY with object 15 the same as with object 10. For ALTER CHANNEL a channel
  // type of 0 gives the general form and 7 the one for CLUSSDR.
  const Case cases[] = {
      {0, 6, 0, "    ALTER"},
      {1, 4, 0, "    DELETE CHANNEL"},
      {1, 6, 0, "  DELETE QLOCAL(queue-name) [ NOPURGE | PURGE ]"},
      {9, 10, 0, "    DISPLAY CHANNEL"},
      {9, 15, 0, "    DISPLAY CHANNEL"},
      {3, 8, 0, "  ALTER CHANNEL(channel-name)"},
      {3, 8, 7, "  ALTER CHANNEL(channel-name)               CHLTYPE( CLUSSDR )                 "},
      {2, 8, 1, "  DEFINE CHANNEL(channel-name)                                                 "},
      {20, 40, 12, "    ALTER"},
      {8, 8, 0, "  STOP CHANNEL(channel-name)  [ MODE( QUIESCE | FORCE ) ]"},
      {13, 15, 0, "  REFRESH SECURITY [ (*) ]"},
      {14, 0, 0, "    END"},
  };
  for (const auto &c : cases) {
    std::vector<char> text(pcmMSG_BUFFER_SIZE, '\0');
    pcmCOMMAND_CONTEXT ctx{};
    ctx.pReplyText = text.data();
    ctx.ReplyTextSize = pcmMSG_BUFFER_SIZE;
    uscSYNTAX_INFO info{0, c.verb, c.object, c.channel};
    uscReturnSyntaxText(&ctx, &info);
    std::string s = text.data();
    ASSERT_FALSE(s.empty());
    EXPECT_EQ(s[0], '\n');
    // If there is no second line end, find() gives npos, and npos - 1 is still large enough for
    // substr() to take the rest.
    std::string first = s.substr(1, s.find('\n', 1) - 1);
    EXPECT_EQ(first, c.first) << c.verb << "/" << c.object << "/" << c.channel;
    // No line of the help reaches the 80th column.
    size_t start = 0;
    while (start < s.size()) {
      size_t nl = s.find('\n', start);
      size_t end = nl == std::string::npos ? s.size() : nl;
      EXPECT_LT(end - start, 80u) << s.substr(start, end - start);
      // After a last line without a line end this is one past the size, which ends the loop.
      start = end + 1;
    }
  }
}

}  // namespace

namespace {

// The value is replaced by eight asterisks whatever its length, so the echo does not give that
// away. The keyword is matched in any case and with a blank before the parenthesis, and a doubled
// quote does not end the value. PASSWORD without a value is echoed as it is.
TEST(ScriptReader, PasswordsAreNeverEchoed) {
  Read r = readAll("DEFINE CHANNEL(C) CHLTYPE(SDR) XMITQ(Q) PASSWORD('s3cr''et') USERID(u)\n"
                   "ALTER CHANNEL(C) CHLTYPE(SDR) password (plain)\n"
                   "DISPLAY CHANNEL(C) PASSWORD\n");
  EXPECT_EQ(r.echo, (std::vector<std::string>{
                        "     1 : DEFINE CHANNEL(C) CHLTYPE(SDR) XMITQ(Q) PASSWORD(********) USERID(u)",
                        "     2 : ALTER CHANNEL(C) CHLTYPE(SDR) password (********)",
                        "     3 : DISPLAY CHANNEL(C) PASSWORD"}));
  // The command itself still carries the value.
  ASSERT_EQ(r.commands.size(), 3u);
  EXPECT_NE(r.commands[0].find("'s3cr''et'"), std::string::npos);
}

// Masking has to remember an open value from one line to the next. The rest of the value is left
// out of the continuation, so "r3t)" is echoed as ")". A comment in between is masked by itself
// and does not close the value. The last command splits the keyword, which must be recognised
// across the line end.
TEST(ScriptReader, APasswordContinuedOnTheNextLineIsNeverEchoed) {
  Read r = readAll("DEFINE CHANNEL(C) CHLTYPE(SDR) PASSWORD(sEc+\n"
                   "   r3t) XMITQ(Q)\n"
                   "ALTER CHANNEL(C) CHLTYPE(SDR) PASSWORD('ab -\n"
                   "* PASSWORD(inacomment)\n"
                   "  cd') USERID(u)\n"
                   "ALTER CHANNEL(C) CHLTYPE(SDR) PASS+\n"
                   "WORD(zz) USERID(v)\n");
  EXPECT_EQ(r.echo, (std::vector<std::string>{
                        "     1 : DEFINE CHANNEL(C) CHLTYPE(SDR) PASSWORD(********+",
                        "       :    ) XMITQ(Q)",
                        "     2 : ALTER CHANNEL(C) CHLTYPE(SDR) PASSWORD(********-",
                        "       : * PASSWORD(********)",
                        "       : ) USERID(u)",
                        "     3 : ALTER CHANNEL(C) CHLTYPE(SDR) PASS+",
                        "       : WORD(********) USERID(v)"}));
  ASSERT_EQ(r.commands.size(), 3u);
  EXPECT_NE(r.commands[0].find("PASSWORD(sEcr3t)"), std::string::npos) << r.commands[0];
  // The - keeps the two blanks before cd, which join the one after ab to make three.
  EXPECT_NE(r.commands[1].find("PASSWORD('ab   cd')"), std::string::npos) << r.commands[1];
}

}  // namespace

namespace {

// The two-column texts are laid out in cells of 40 behind a blank-filled
// heading and then broken at every 80th character.
TEST(SyntaxHelp, TwoColumnTextsBreakAtEvery80thCharacter) {
  // resize() cuts as well as pads, so a text longer than the width would lose its end.
  auto fill = [](std::string s, size_t width) {
    s.resize(width, ' ');
    return s;
  };
  // A whole cell and the start of the next, after the tail of the one before.
  auto row = [&](size_t indent, const std::string &first, const std::string &second) {
    // The result is 79 characters, as the 80th is the line end. A cell of 40 is split by that line
    // end: with an indent of 4, 35 characters stand before it, one is overwritten, and the last 4
    // become the indent of the next line.
    return std::string(indent, ' ') + fill(first, 40) + fill(second, 40).substr(0, 39 - indent);
  };
  // At 44 characters the first item does not fit a cell of 40, so row() cannot build its line.
  // With an indent of 4, 4 blanks between and the 27 characters of the second item, the line is
  // exactly 79 long.
  const std::string trig = "[ TRIGTYPE( FIRST | EVERY | DEPTH | NONE ) ]", usage = "[ USAGE( NORMAL | XMITQ ) ]";
  struct Case {
    const char *what;
    int32_t (*writer)(char *);
    size_t indent;
    std::vector<std::pair<int, std::string>> lines;  // line number (from 1; negative from the end), text
  };
  const Case cases[] = {
      {"DEFINE QLOCAL: the wide item in the first column",
       TypeDefineQLocalWrong,
       4,
       {{1, fill("  DEFINE QLOCAL(queue-name)", 79)},
        {2, row(4, "[ BOQNAME(text) ]", "[ BOTHRESH(number) ]")},
        {-2, row(4, "[ TRIGDPTH(number) ]", "[ TRIGMPRI(number) ]")},
        {-1, "    " + trig + "    " + usage}}},
      {"ALTER QLOCAL: the wide item leaves the cell beside the one before it blank",
       TypeAlterQLocalWrong,
       4,
       {{2, row(4, "[ FORCE ]", "[ BOQNAME(text) ]")},
        {-2, row(4, "[ TRIGMPRI(number) ]", "")},
        {-1, "    " + trig + "    " + usage}}},
      {"DEFINE QMODEL", TypeDefineQModelWrong, 4, {{-1, "    " + trig + "    " + usage}}},
      {"ALTER QMGR", TypeAlterQmgrWrong, 4,
       {{1, fill("  ALTER QMGR  [ FORCE ]", 79)},
        {2, row(4, "[ AUTHOREV( ENABLED | DISABLED ) ]", "[ CCSID(number) ]")}}},
      {"DEFINE CHANNEL of a sender: five blanks and 34 characters of the second cell",
       TypeDefineChannelSdrWrong,
       5,
       {{2, row(5, "CHLTYPE( SDR )", "CONNAME(text)")},
        {3, row(5, "XMITQ(queue-name)", "[ BATCHINT(number) ]")},
        {-1, "     " + fill("[ TRPTYPE( LU62 | TCP ) ]", 40) + "[ USERID(text) ]" + std::string(16, ' ')}}},
      {"ALTER CHANNEL of a cluster sender: the type beside the name",
       TypeAlterChannelClusSdrWrong,
       4,
       {{1, fill("  ALTER CHANNEL(channel-name)               CHLTYPE( CLUSSDR )", 79)},
        {2, row(4, "[ BATCHINT(number) ]", "[ BATCHSZ(number) ]")}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<char> buf(4096, '\0');
    const int32_t n = c.writer(buf.data());
    const std::string text(buf.data());
    // The writers return the length of the text without the terminating zero.
    ASSERT_EQ(n, static_cast<int32_t>(text.size()));
    // Line ends stand exactly at the text's start and at every 80th character.
    for (size_t pos = 0; pos < text.size(); ++pos)
      EXPECT_EQ(text[pos] == '\n', pos % 80 == 0) << "at " << pos;
    std::vector<std::string> lines;
    // Starting at 1 skips the leading line end, and each step of 80 passes over the next one.
    for (size_t start = 1; start <= text.size(); start += 80) lines.push_back(text.substr(start, 79));
    ASSERT_GE(lines.size(), 3u);
    for (size_t k = 1; k + 1 < lines.size(); ++k) {
      EXPECT_EQ(lines[k].substr(0, c.indent), std::string(c.indent, ' ')) << lines[k];
      // Together with the check above this fixes the indent exactly, not just as a minimum. The
      // heading is left out, as it starts after two blanks.
      EXPECT_NE(lines[k][c.indent], ' ') << lines[k];
    }
    for (const auto &[number, want] : c.lines) {
      // Number 1 becomes index 0 and -1 the last line. A negative number beyond the first line
      // would wrap to a huge index, which the next check stops.
      const size_t k = number > 0 ? static_cast<size_t>(number - 1) : lines.size() - static_cast<size_t>(-number);
      ASSERT_LT(k, lines.size());
      EXPECT_EQ(lines[k], want) << "line " << number;
    }
  }
}

TEST(SyntaxHelp, WritersAndTheirHelpers) {
  std::vector<char> buf(4096, '\0');
  int32_t n = TypeStopChannelWrong(buf.data());
  EXPECT_EQ(std::string(buf.data()), "\n  STOP CHANNEL(channel-name)  [ MODE( QUIESCE | FORCE ) ]");
  EXPECT_EQ(n, static_cast<int32_t>(std::strlen(buf.data())));
  // The longest text fits the room the writers ask for.
  EXPECT_LT(TypeDefineQLocalWrong(buf.data()), 2000);
  EXPECT_LT(TypeDefineChannelSdrWrong(buf.data()), 2000);

  char pad[16] = "ab";
  addCharsandPad(pad, ")", 6);
  // The width counts the terminating zero: 6 leaves 5 characters, so "ab)" gets two blanks, and a
  // text that is already longer is cut to 5.
  EXPECT_STREQ(pad, "ab)  ");
  char cut[16] = "abcdefgh";
  addCharsandPad(cut, ") ]", 6);
  EXPECT_STREQ(cut, "abcde");

  std::string text(170, 'x');
  std::vector<char> t(text.begin(), text.end());
  t.push_back('\0');
  FormatString(t.data());
  EXPECT_EQ(t[80], '\n');
  EXPECT_EQ(t[160], '\n');
  // With 170 characters the breaks fall at 80 and 160, and the count shows that position 0 gets
  // none.
  EXPECT_EQ(std::count(t.begin(), t.end(), '\n'), 2);

  char word[20];
  EXPECT_EQ(GetTranslatedText(0x5620, word, sizeof word), 0u);
  EXPECT_STREQ(word, "channel-name");
}

}  // namespace
