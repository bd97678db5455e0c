// Command scripts run by the command-script program against a real queue
// manager: echo, replies, syntax errors with their help, continuation
// lines, the summary and the return code.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/qm_fixture.h"
#include "zvo/script.h"

namespace zvo::test {
namespace {

// Feeds command scripts to the runkvsc program and compares its exit code and report with what is
// expected. Each test has its own queue manager through the fixture, and what one run defines is
// still there for the next run in the same test, so the order of runs matters. Reports with a
// fixed order are compared whole; elsewhere hasLine picks out single lines. The last two tests
// also start programs themselves, with fork, and end them with SIGTERM.
std::vector<std::string> splitLines(const std::string &s) {
  std::vector<std::string> v;
  std::istringstream in(s);
  for (std::string l; std::getline(in, l);) v.push_back(l);
  return v;
}

// Compares whole lines, trailing blanks included, so a padded report line must be given with its
// padding.
bool hasLine(const std::vector<std::string> &lines, const std::string &want) {
  for (const auto &l : lines)
    if (l == want) return true;
  return false;
}

class ScriptRun : public ::testing::Test {
 protected:
  // Built anew for each test, since GoogleTest creates a fixture object per test. The name must
  // match the one that run() and the execl calls pass.
  QueueManagerProcess qm{"QMS"};

  // Runs the script text through runkvsc with the given options; returns
  // its exit code and fills the report's lines.
  int run(const std::string &script, std::vector<std::string> &lines, const std::string &options = "",
          bool withName = true) {
    std::string path = qm.root() + "/script.txt";
    // The unnamed stream is closed at the end of this statement, so the script is complete on disk
    // before the shell opens it. A script from an earlier run is overwritten.
    std::ofstream(path) << script;
    // The shell splits this string at blanks, so options can hold several words, such as "-e -w
    // 2".
    std::string command = std::string(ZVO_STAGE_DIR) + "/bin/runkvsc " + options + (withName ? " QMS" : "") +
                          " < " + path;
    std::string output;
    int rc = run_program("/bin/sh", {"-c", command}, &output);
    // Replaces what the vector held, so a test can pass the same one to several runs.
    lines = splitLines(output);
    return rc;
  }
};

TEST_F(ScriptRun, QueuesDefinedAlteredDisplayedAndDeleted) {
  std::vector<std::string> out;
  int rc = run(
      "* queues of the test\n"
      "DEFINE QLOCAL(T.Q1) DESCR('first queue') MAXDEPTH(100)\n"
      "define qlocal(t.q2) like(T.Q1) ;\n"
      "ALTER QLOCAL(T.Q1) MAXDEPTH(200)\n"
      "DISPLAY QLOCAL(T.Q1) MAXDEPTH DESCR\n"
      "DISPLAY QUEUE(T.*)\n"
      "DELETE QLOCAL(T.Q2)\n"
      "DISPLAY QUEUE(T.*)\n"
      "END\n"
      "DELETE QLOCAL(T.Q1)\n",
      out);
  EXPECT_EQ(rc, 0);
  // The comment line is echoed without a number. END is numbered 8 but not counted, hence 7
  // commands read, and nothing after it is echoed. A generic DISPLAY gives one headed block per
  // queue, and the lower-case t.q2 has become T.Q2. DESCR comes before QUEUE although the command
  // asked for MAXDEPTH first.
  std::vector<std::string> want = {
      "       : * queues of the test",
      "     1 : DEFINE QLOCAL(T.Q1) DESCR('first queue') MAXDEPTH(100)",
      "DZO8006: Queue created.",
      "     2 : define qlocal(t.q2) like(T.Q1) ;",
      "DZO8006: Queue created.",
      "     3 : ALTER QLOCAL(T.Q1) MAXDEPTH(200)",
      "DZO8008: Queue changed.",
      "     4 : DISPLAY QLOCAL(T.Q1) MAXDEPTH DESCR",
      "DZO8409: Display queue details.",
      "   DESCR(first queue)                      QUEUE(T.Q1)",
      "   MAXDEPTH(200)                        ",
      "     5 : DISPLAY QUEUE(T.*)",
      "DZO8409: Display queue details.",
      "   QUEUE(T.Q1)                             TYPE(QLOCAL)",
      "DZO8409: Display queue details.",
      "   QUEUE(T.Q2)                             TYPE(QLOCAL)",
      "     6 : DELETE QLOCAL(T.Q2)",
      "DZO8007: Queue deleted.",
      "     7 : DISPLAY QUEUE(T.*)",
      "DZO8409: Display queue details.",
      "   QUEUE(T.Q1)                             TYPE(QLOCAL)",
      "     8 : END",
      "7 commands read.",
      "No commands have a syntax error.",
      "No commands failed.",
  };
  EXPECT_EQ(out, want);
  // END stopped the script: the queue is still there.
  std::vector<std::string> again;
  // Succeeds because the DELETE after END did not run. With -e the commands are not echoed.
  EXPECT_EQ(run("DISPLAY QLOCAL(T.Q1) CURDEPTH\n", again, "-e"), 0);
  EXPECT_TRUE(hasLine(again, "   QUEUE(T.Q1)                             CURDEPTH(0)")) << again.size();
}

TEST_F(ScriptRun, SyntaxErrorWithHelpAndFailedCommand) {
  std::vector<std::string> out;
  // The four commands are a valid one that fails, one with a repeated keyword, one with an unknown
  // mode, and a request for help. The counts at the end are therefore 4 read, 2 with syntax errors
  // and 1 that could not be processed, and the exit code is 10.
  int rc = run(
      "DELETE QLOCAL(NO.SUCH.Q)\n"
      "DEFINE QLOCAL(A.Q) MAXDEPTH(5) MAXDEPTH(6)\n"
      "STOP CHANNEL(X) MODE(SOON)\n"
      "DEFINE QLOCAL(A.Q) ?\n",
      out, "-e");
  EXPECT_EQ(rc, 10);
  std::vector<std::string> want = {
      "DZO8147: Object 'NO.SUCH.Q' was not found.",
      "DZO8411: A keyword is given more than once.",
      "DEFINE QLOCAL(A.Q) MAXDEPTH(5) MAXDEPTH(6)",
      "",
      "DZO8427: The command was not understood. Its syntax is:",
  };
  // Must stop the test when it fails, because the range built next needs five lines to exist.
  ASSERT_GE(out.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 5), want);
  // The help of DEFINE QLOCAL follows, with its value placeholders.
  EXPECT_EQ(out[5].rfind("  DEFINE QLOCAL(queue-name)", 0), 0u) << out[5];
  // STOP CHANNEL with a mode it does not know: the text up to the error
  // and the one-line syntax of the command.
  EXPECT_TRUE(hasLine(out, "STOP CHANNEL(X) MODE(S"));
  EXPECT_TRUE(hasLine(out, "  STOP CHANNEL(channel-name)  [ MODE( QUIESCE | FORCE ) ]"));
  // The "?" asks for help: no error message, only the help.
  EXPECT_FALSE(hasLine(out, "DEFINE QLOCAL(A.Q) ?"));
  // The summary is taken from the end, so the length of the help text before it does not matter.
  std::vector<std::string> tail(out.end() - 3, out.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"4 commands read.", "2 commands have a syntax error.",
                                            "One valid command could not be processed."}));
}

TEST_F(ScriptRun, AChannelCommandRefusedForTheChannelsTypeNamesTheType) {
  std::vector<std::string> out;
  // The DEFINE makes a receiver channel, which the messages call type 3. PING and RESOLVE each
  // refuse it with a message of their own.
  int rc = run(
      "DEFINE CHANNEL(TO.HERE) CHLTYPE(RCVR) TRPTYPE(TCP)\n"
      "PING CHANNEL(TO.HERE)\n"
      "RESOLVE CHANNEL(TO.HERE) ACTION(COMMIT)\n",
      out, "-e");
  EXPECT_EQ(rc, 10);
  std::string all;
  // Joins the report so that one search covers every line and a failure can show it all.
  for (const std::string &l : out) all += l + "\n";
  EXPECT_TRUE(hasLine(out, "DZO9502: Channel 'TO.HERE' is of type 3, which cannot do this.")) << all;
  EXPECT_TRUE(hasLine(out, "DZO8151: Channel 'TO.HERE' is of type 3, which this command does not act on.")) << all;
  // A channel of the wrong type does exist, so the refusal must not claim otherwise.
  EXPECT_EQ(all.find("not found"), std::string::npos) << all;
}

TEST_F(ScriptRun, ContinuationLinesJoinAndAnUnfinishedCommandCounts) {
  std::vector<std::string> out;
  // "+" drops the next line's leading blanks, "-" keeps them.
  int rc = run(
      "DEFINE QLOCAL(C.Q1) +\n"
      "     DESCR('a +\n"
      "   b') -\n"
      "   MAXDEPTH(9)\n"
      "DISPLAY QLOCAL(C.Q1) DESCR MAXDEPTH\n"
      "DELETE QLOCAL(C.Q1) +\n",
      out);
  EXPECT_EQ(rc, 10);
  std::vector<std::string> want = {
      "     1 : DEFINE QLOCAL(C.Q1) +",
      "       :      DESCR('a +",
      "       :    b') -",
      "       :    MAXDEPTH(9)",
      "DZO8006: Queue created.",
      "     2 : DISPLAY QLOCAL(C.Q1) DESCR MAXDEPTH",
      "DZO8409: Display queue details.",
      "   DESCR(a b)                              QUEUE(C.Q1)",
      "   MAXDEPTH(9)                          ",
      "     3 : DELETE QLOCAL(C.Q1) +",
      "DZO8406: The input ended inside a continued command.",
      "3 commands read.",
      "One command has a syntax error.",
      "No commands failed.",
  };
  EXPECT_EQ(out, want);
}

TEST_F(ScriptRun, VerifyRunsNothingAndAMissingQueueManagerFails) {
  std::vector<std::string> out;
  // The same queue is defined twice, but the second command is reported for its word BAD alone.
  // The text shown stops one character into that word.
  EXPECT_EQ(run("DEFINE QLOCAL(V.Q)\nDEFINE QLOCAL(V.Q) BAD\n", out, "-v -e"), 10);
  std::vector<std::string> want = {"DZO8405: The command is not valid at the point shown below.",
                                   "DEFINE QLOCAL(V.Q) B", "",
                                   "DZO8427: The command was not understood. Its syntax is:"};
  ASSERT_GE(out.size(), want.size());
  EXPECT_EQ(std::vector<std::string>(out.begin(), out.begin() + 4), want);
  EXPECT_TRUE(hasLine(out, "2 commands read."));
  EXPECT_TRUE(hasLine(out, "One command has a syntax error."));
  // A verifying run leaves this summary line out, since no command was processed.
  EXPECT_FALSE(hasLine(out, "No commands failed."));
  // Verifying with indirect mode asked for parses here and sends nothing.
  std::vector<std::string> both;
  // The wait given by -w goes unused: the report holds no message about a missing reply.
  EXPECT_EQ(run("DEFINE QLOCAL(V.Q)\n", both, "-v -e -w 1"), 0);
  EXPECT_EQ(both, (std::vector<std::string>{"One command read.", "No commands have a syntax error."}));
  // Nothing was defined.
  std::vector<std::string> shown;
  run("DISPLAY QUEUE(V.*)\n", shown, "-e");
  EXPECT_FALSE(hasLine(shown, "DZO8409: Display queue details."));

  std::vector<std::string> none;
  std::string path = qm.root() + "/script.txt";
  std::ofstream(path) << "DISPLAY QMGR\n";
  std::string output;
  int rc = run_program("/bin/sh", {"-c", std::string(ZVO_STAGE_DIR) + "/bin/runkvsc NOSUCHQM < " + path}, &output);
  EXPECT_EQ(rc, 20);
  none = splitLines(output);
  ASSERT_FALSE(none.empty());
  // Just the message number is compared. The run ends with code 20 before any command is read.
  EXPECT_EQ(none[0].rfind("DZO8118:", 0), 0u) << none[0];
  EXPECT_TRUE(hasLine(none, "No commands read."));
}

TEST_F(ScriptRun, EmptyScriptAndCommentsOnly) {
  std::vector<std::string> out;
  EXPECT_EQ(run("* nothing\n\n   \n", out), 0);
  // Blank lines are echoed like comments, without a number, and their own blanks are kept: the
  // line of three shows four after the colon.
  EXPECT_EQ(out, (std::vector<std::string>{"       : * nothing", "       : ", "       :    ", "No commands read.",
                                           "No commands have a syntax error.", "No commands failed."}));
}

TEST_F(ScriptRun, ReportFileTakesTheReport) {
  std::vector<std::string> out;
  std::string report = qm.root() + "/report.txt";
  EXPECT_EQ(run("DEFINE QLOCAL(R.Q)\n", out, "-e -o " + report), 0);
  // Everything went to the report file, so standard output has nothing.
  EXPECT_TRUE(out.empty());
  std::ifstream in(report);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(splitLines(text.str()), (std::vector<std::string>{"DZO8006: Queue created.", "One command read.",
                                                             "No commands have a syntax error.",
                                                             "No commands failed."}));
  // A report file that cannot be made is refused before anything runs.
  EXPECT_EQ(run("DELETE QLOCAL(R.Q)\n", out, "-e -o /nonexistent-dir/report"), 20);
  std::vector<std::string> still;
  // The queue still answers, which shows that the DELETE in the refused run was not carried out.
  EXPECT_EQ(run("DISPLAY QLOCAL(R.Q) CURDEPTH\n", still, "-e"), 0);
}

}  // namespace
}  // namespace zvo::test

namespace zvo::test {
namespace {

// Indirect mode against the queue manager's own command server: every
// command sent is answered; without a server each waits and is reported.
TEST_F(ScriptRun, IndirectModeThroughTheCommandServer) {
  std::vector<std::string> out;
  int rc = run("DISPLAY QMGR\nDEFINE QLOCAL(I.Q)\n", out, "-e -w 2");
  EXPECT_EQ(rc, 10);
  // Each command waits out its own interval, hence two messages. In this mode the summary counts
  // answers in place of failures.
  EXPECT_EQ(out, (std::vector<std::string>{"DZO8416: No reply came within the wait interval.",
                                           "DZO8416: No reply came within the wait interval.", "2 commands read.",
                                           "0 commands answered."}));

  std::string server = std::string(ZVO_STAGE_DIR) + "/bin/dzopcsea";
  // Skips just the half that needs a server; the half above has already been checked.
  if (access(server.c_str(), X_OK) != 0) GTEST_SKIP() << "no command server program in this build";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execl(server.c_str(), server.c_str(), "QMS", static_cast<char *>(nullptr));
    // Reached when execl fails. _exit ends the child without running the destructors it inherited,
    // so it does not act on the parent's queue manager.
    _exit(127);
  }
  // The server may still be starting when the first command is sent, and the longer wait covers
  // that.
  rc = run("DISPLAY QMGR\nDEFINE QLOCAL(I.Q)\n", out, "-w 30");
  kill(pid, SIGTERM);
  int status = 0;
  // Collects the server process before the fixture takes the queue manager down.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(hasLine(out, "     1 : DISPLAY QMGR"));
  EXPECT_TRUE(hasLine(out, "     2 : DEFINE QLOCAL(I.Q)"));
  // An answer can also report a failure, so the exit code is shown as a hint and not checked.
  EXPECT_TRUE(hasLine(out, "2 commands answered.")) << rc;
  EXPECT_FALSE(hasLine(out, "DZO8416: No reply came within the wait interval."));
}

// A signal ends a script that is waiting for its next line: the summary
// is still written.
TEST_F(ScriptRun, SignalEndsTheWaitingRead) {
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  std::string program = std::string(ZVO_STAGE_DIR) + "/bin/runkvsc";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    // If the child kept its copy of the write end, it could not see the end of its own input.
    close(in[1]);
    close(out[0]);
    execl(program.c_str(), program.c_str(), "QMS", static_cast<char *>(nullptr));
    _exit(127);
  }
  close(in[0]);
  // The parent must give up its copy of the write end, or the reading loop after the signal would
  // not come to an end of file.
  close(out[1]);
  std::string cmd = "DEFINE QLOCAL(S.Q)\n";
  ASSERT_EQ(write(in[1], cmd.data(), cmd.size()), static_cast<ssize_t>(cmd.size()));
  // Wait for the reply of the first command; the program then waits for a line.
  std::string got;
  char buf[512];
  // A read can return part of the output, so the pieces are collected until the reply shows up. If
  // the program ends early, read gives 0 and the test stops here instead of looping.
  while (got.find("DZO8006") == std::string::npos) {
    ssize_t n = read(out[0], buf, sizeof buf);
    ASSERT_GT(n, 0) << got;
    got.append(buf, static_cast<size_t>(n));
  }
  kill(pid, SIGTERM);
  // Reads to the end of file before waiting for the process, so a full pipe cannot keep the
  // program from finishing its summary.
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  int status = 0;
  waitpid(pid, &status, 0);
  // The input stays open until the program has gone, so it is the signal and not an end of input
  // that ended the read.
  close(in[1]);
  close(out[0]);
  // The program must leave by its own exit; death by the signal itself would fail here.
  ASSERT_TRUE(WIFEXITED(status)) << got;
  EXPECT_EQ(WEXITSTATUS(status), 0) << got;
  std::vector<std::string> lines = splitLines(got);
  EXPECT_TRUE(hasLine(lines, "One command read.")) << got;
  EXPECT_TRUE(hasLine(lines, "No commands failed.")) << got;
}

}  // namespace
}  // namespace zvo::test
