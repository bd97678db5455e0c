/*
 * Formats messages from a catalogue, sends them to the error logs and writes failure records, then
 * reads the files back to check them. xcsGetMessage works on a caller's buffer alone, while
 * xcsDisplayMessageForSubpool picks a log from the subpool and the destination, and kvzWriteLog
 * adds a free line to a named queue manager's log. The logs lie under the fixture's data root, in
 * errors for the system and in an errors directory of its own for a queue manager. Messages for a
 * queue manager without a directory go to the system log.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/platform/cs/cs_fixture.h"
#include "zvo/trace.h"

namespace {

class Messages : public cstest::CsTest {};

TEST_F(Messages, FormatOptionsAndInserts) {
  rrxMSG_INSERTS ins = inserts(0, 0, nullptr, nullptr, nullptr);
  char buf[250];
  ASSERT_EQ(xcsGetMessage(0x20006004u, xcsGM_INSERTS, ins, buf, sizeof buf), xcsRC_OK);
  EXPECT_STREQ(buf, "DZO6004: The queue manager is not available.");
  ASSERT_EQ(xcsGetMessage(0x20006004u, 7, ins, buf, sizeof buf), xcsRC_OK);  // text alone
  EXPECT_STREQ(buf, "The queue manager is not available.");
  ASSERT_EQ(xcsGetMessage(0x20006004u, 18, ins, buf, sizeof buf), xcsRC_OK);
  EXPECT_STREQ(buf, "DZO6004 The queue manager is not available.");
  ASSERT_EQ(xcsGetMessage(0x20006004u, xcsGM_EXPLANATION | xcsGM_NO_ID, ins, buf, sizeof buf), xcsRC_OK);
  EXPECT_NE(std::string(buf).find("\nThe common services were asked"), std::string::npos);
  // Ten bytes hold nine characters and the terminator, so the text is cut right after the blank.
  EXPECT_EQ(xcsGetMessage(0x20006004u, 2, ins, buf, 10), xcsRC_MESSAGE_TRUNCATED);
  EXPECT_STREQ(buf, "DZO6004: ");
  EXPECT_EQ(xcsGetMessage(0x2000FEDCu, 2, ins, buf, sizeof buf), xcsRC_NO_SUCH_MESSAGE);
  EXPECT_EQ(ZVO_CLASS(xcsRC_NO_SUCH_MESSAGE), ZVO_CLASS_ERROR);
}

TEST_F(Messages, InsertsFromACatalogueOfTheTestsOwn) {
  std::string install = root_ + "/install";
  // A line that starts with an id holds the text, an indented line the explanation; for a repeated
  // id the first entry counts.
  writeFile(install + "/msg/dzo.cat",
            "# test\nDZO9999 Channel '&3' ended: code &#1, count &2, '&4' '&5' && &9.\n  Explanation &3.\n"
            "DZO9999 A repeated number is not used.\n");
  setenv("KVZ_INSTALL", install.c_str(), 1);
  char buf[250];
  ASSERT_EQ(xcsGetMessage(0x20009999u, 2, inserts(0x20809700u, static_cast<uint32_t>(-3), "CH1", nullptr, "x"),
                          buf, sizeof buf),
            xcsRC_OK);
  // &#1 prints Int1 as eight hex digits and &2 prints Int2 as signed, so the cast -3 comes back as
  // -3. A null text becomes empty, and && and the unknown &9 stay as written.
  EXPECT_STREQ(buf, "DZO9999: Channel 'CH1' ended: code 0x20809700, count -3, '' 'x' && &9.");
  ASSERT_EQ(xcsGetMessage(0x20009999u, 3, inserts(1, 2, "CH1"), buf, sizeof buf), xcsRC_OK);
  EXPECT_STREQ(buf, "Channel 'CH1' ended: code 0x00000001, count 2, '' '' && &9.");
  ASSERT_EQ(xcsGetMessage(0x20009999u, 1, inserts(1, 2, "CH1"), buf, sizeof buf), xcsRC_OK);  // no inserts
  EXPECT_STREQ(buf, "Channel '' ended: code , count , '' '' && &9.");
}

TEST_F(Messages, DestinationsChooseTheLogs) {
  makeQM("QM1");
  HSUBPOOL qm;
  ASSERT_EQ(kvzSubpoolForQM("QM1", &qm), xcsRC_OK);
  std::string qmLog = root_ + "/qmgrs/QM1/errors/DZOERR01.LOG";
  std::string sysLog = root_ + "/errors/DZOERR01.LOG";
  auto ins = inserts();
  EXPECT_EQ(xcsDisplayMessageForSubpool(qm, 0x20006037u, ins, xcsDEST_QM_LOG), xcsRC_OK);
  EXPECT_EQ(xcsDisplayMessageForSubpool(qm, 0x20006050u, ins, xcsDEST_DEFAULT), xcsRC_OK);
  EXPECT_EQ(xcsDisplayMessageForSubpool(qm, 0x20006053u, ins, xcsDEST_SYSTEM_LOG), xcsRC_OK);
  EXPECT_EQ(xcsDisplayMessageForSubpool(xcsIC_SYSTEM_SUBPOOL, 0x20006166u, ins, xcsDEST_DEFAULT), xcsRC_OK);
  std::string q = readFile(qmLog), s = readFile(sysLog);
  EXPECT_NE(q.find("DZO6037: There is not enough storage"), std::string::npos);
  EXPECT_NE(q.find("DZO6050:"), std::string::npos);
  EXPECT_EQ(q.find("DZO6053:"), std::string::npos);
  EXPECT_NE(s.find("DZO6053:"), std::string::npos);
  EXPECT_NE(s.find("DZO6166:"), std::string::npos);  // no queue manager: the system log
  EXPECT_EQ(s.find("DZO6037:"), std::string::npos);
  // Each line: date, time, pid, program, id and text.
  std::string first = q.substr(0, q.find('\n'));
  // The program name is part of the match, so this holds only in a test program logged as cs_test.
  EXPECT_NE(first.find(" " + std::to_string(getpid()) + " cs_test DZO6037: "), std::string::npos) << first;
  // An unknown message still reaches the log with its code and inserts.
  EXPECT_EQ(xcsDisplayMessageForSubpool(qm, 0x2000FEDCu, inserts(7, 8, "abc"), xcsDEST_QM_LOG),
            xcsRC_NO_SUCH_MESSAGE);
  EXPECT_NE(readFile(qmLog).find("0x2000FEDC) inserts 7, 8, 'abc'"), std::string::npos);
}

// Every line of a log: date, time, pid, program, then the text.
bool wellFormedLine(const std::string &line) {
  int y, mo, d, h, mi, sec, ms, pid;
  // One byte more than the 63 characters that %63s may store, for the terminator.
  char program[64];
  // All nine fields must convert. The widths are upper limits, so a field with fewer digits passes
  // as well.
  return std::sscanf(line.c_str(), "%4d-%2d-%2d %2d:%2d:%2d.%3d %d %63s ", &y, &mo, &d, &h, &mi, &sec, &ms, &pid,
                     program) == 9;
}

size_t countOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  // Moves on by one character, not by the length of the match, so overlapping matches count too:
  // aa is found twice in aaa.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

TEST_F(Messages, InsertsFromOutsideCannotForgeALine) {
  std::string install = root_ + "/install";
  writeFile(install + "/msg/dzo.cat", "DZO9519 Channel '&3' from &4 ended.\n  The channel '&3' ended.\n");
  setenv("KVZ_INSTALL", install.c_str(), 1);
  makeQM("QM1");
  HSUBPOOL qm;
  ASSERT_EQ(kvzSubpoolForQM("QM1", &qm), xcsRC_OK);
  const char forged[] = "X\n2099 FORGED DZO0\n";
  const char bytes[] = "a\x1b[2Jb\x7f\xff\\caf\xc3\xa9";  // escape, DEL, a stray byte, a backslash, UTF-8
  ASSERT_EQ(xcsDisplayMessageForSubpool(qm, 0x20009519u, inserts(0, 0, forged, bytes), xcsDEST_QM_LOG), xcsRC_OK);
  ASSERT_EQ(kvzWriteLog("QM1", forged), xcsRC_OK);
  std::string log = readFile(root_ + "/qmgrs/QM1/errors/DZOERR01.LOG");
  // A raw newline from the insert would put 2099 at the start of a line.
  EXPECT_EQ(log.find("\n2099"), std::string::npos) << log;
  EXPECT_EQ(countOf(log, "X\\x0A2099 FORGED DZO0\\x0A"), 3u) << log;  // text, explanation, free line
  // The backslash is itself doubled, so an escaped byte can be told from the same characters typed
  // in an insert. The valid two-byte UTF-8 sequence passes unchanged, the lone FF does not.
  EXPECT_NE(log.find("from a\\x1B[2Jb\\x7F\\xFF\\\\caf\xc3\xa9 ended."), std::string::npos) << log;
  // Two entries: the message (its explanation indented below it) and the free line.
  std::istringstream lines(log);
  std::vector<std::string> entries;
  // Indented lines belong to the entry above them. A forged line would have no indentation and
  // show up as a third entry.
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("    ", 0) != 0) entries.push_back(line);
  ASSERT_EQ(entries.size(), 2u) << log;
  for (const auto &e : entries) EXPECT_TRUE(wellFormedLine(e)) << e;
  // What a caller formats for itself is left as it came.
  char buf[250];
  ASSERT_EQ(xcsGetMessage(0x20009519u, 3, inserts(0, 0, "A\tB"), buf, sizeof buf), xcsRC_OK);
  EXPECT_STREQ(buf, "Channel 'A\tB' from  ended.");
}

TEST_F(Messages, ALogSwitchesFilesPastItsSize) {
  std::string dir = makeQM("QM1");
  writeFile(dir + "/qm.ini", "ErrorLog:\n   FileSize=4096\n");
  std::string logs = dir + "/errors";
  const std::string filler(200, 'f');
  int written = 0;
  // written runs on across calls, so entry numbers never repeat. A failed ASSERT here leaves only
  // the lambda, not the test.
  auto write = [&](int n) {
    for (int i = 0; i < n; ++i, ++written)
      ASSERT_EQ(kvzWriteLog("QM1", ("entry " + std::to_string(written) + " " + filler).c_str()), xcsRC_OK);
  };
  write(15);  // about 3.5 KiB: one file
  EXPECT_FALSE(std::filesystem::exists(logs + "/DZOERR02.LOG"));
  // Three files of 4096 bytes hold about 12 KiB, so the oldest entries are dropped here.
  write(60);  // about 17 KiB in all: more than three files hold
  for (const char *name : {"/DZOERR01.LOG", "/DZOERR02.LOG", "/DZOERR03.LOG"}) {
    std::string text = readFile(logs + name);
    EXPECT_GT(text.size(), 0u) << name;
    EXPECT_LE(text.size(), 4096u) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(logs + "/DZOERR04.LOG"));
  // The newest entry is in the first file, the files in order, none lost
  // between the three.
  std::string all = readFile(logs + "/DZOERR03.LOG") + readFile(logs + "/DZOERR02.LOG") + readFile(logs + "/DZOERR01.LOG");
  EXPECT_NE(readFile(logs + "/DZOERR01.LOG").find("entry " + std::to_string(written - 1) + " "), std::string::npos);
  // all runs from the oldest file to the newest, so the first number found is the oldest entry
  // kept.
  size_t first = all.find("entry ");
  ASSERT_NE(first, std::string::npos);
  int oldest = std::atoi(all.c_str() + first + 6);
  // The blank after the number matters: without it entry 7 would also match entry 70.
  for (int i = oldest; i < written; ++i)
    EXPECT_EQ(countOf(all, "entry " + std::to_string(i) + " "), 1u) << i;
  // Without a setting the default holds: the same entries stay in one file.
  std::filesystem::remove_all(logs);
  writeFile(dir + "/qm.ini", "ErrorLog:\n   FileSize=many\n");
  write(75);
  EXPECT_FALSE(std::filesystem::exists(logs + "/DZOERR02.LOG"));
}

TEST_F(Messages, ALogLockedByAWriterThatNeverLetsGoIsStillWritten) {
  std::string dir = makeQM("QM1");
  // Creates the log, which the open below expects to find.
  ASSERT_EQ(kvzWriteLog("QM1", "first"), xcsRC_OK);
  // A writer stopped while it holds the log's lock.
  int held = open((dir + "/errors/DZOERR01.LOG").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // flock locks belong to the open file, so this one also stands against a writer in the same
  // process that opens the log for itself.
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  EXPECT_EQ(kvzWriteLog("QM1", "second"), xcsRC_OK);
  // The lock is let go only here, after the second write has returned.
  close(held);
  std::string log = readFile(dir + "/errors/DZOERR01.LOG");
  EXPECT_NE(log.find(" first\n"), std::string::npos) << log;
  EXPECT_NE(log.find(" second\n"), std::string::npos) << log;
}

TEST_F(Messages, AMessageGoesToItsOwnQueueManagerOrTheSystemLogOnce) {
  makeQM("QM1");
  makeQM("QM2");
  HSUBPOOL qm2, none;
  ASSERT_EQ(kvzSubpoolForQM("QM2", &qm2), xcsRC_OK);
  ASSERT_EQ(kvzSubpoolForQM("NOQM", &none), xcsRC_OK);
  auto ins = inserts();
  EXPECT_EQ(xcsDisplayMessageForSubpool(qm2, 0x20006037u, ins, xcsDEST_DEFAULT), xcsRC_OK);
  // A queue manager that does not exist gets no directory: the system log
  // has its message.
  EXPECT_EQ(xcsDisplayMessageForSubpool(none, 0x20006050u, ins, xcsDEST_DEFAULT), xcsRC_OK);
  EXPECT_FALSE(std::filesystem::exists(root_ + "/qmgrs/NOQM"));
  // Shown to the system log and then to the default: once there.
  EXPECT_EQ(xcsDisplayMessageForSubpool(xcsIC_SYSTEM_SUBPOOL, 0x20006053u, ins, xcsDEST_SYSTEM_LOG), xcsRC_OK);
  EXPECT_EQ(xcsDisplayMessageForSubpool(xcsIC_SYSTEM_SUBPOOL, 0x20006053u, ins, xcsDEST_DEFAULT), xcsRC_OK);
  // Two displays of their own are two entries.
  EXPECT_EQ(xcsDisplayMessageForSubpool(xcsIC_SYSTEM_SUBPOOL, 0x20006166u, ins, xcsDEST_DEFAULT), xcsRC_OK);
  EXPECT_EQ(xcsDisplayMessageForSubpool(xcsIC_SYSTEM_SUBPOOL, 0x20006166u, ins, xcsDEST_DEFAULT), xcsRC_OK);
  std::string q1 = readFile(root_ + "/qmgrs/QM1/errors/DZOERR01.LOG");
  std::string q2 = readFile(root_ + "/qmgrs/QM2/errors/DZOERR01.LOG");
  std::string sys = readFile(root_ + "/errors/DZOERR01.LOG");
  // readFile gives an empty string for a missing file too, so this holds whether or not QM1 has a
  // log.
  EXPECT_EQ(q1, "");
  EXPECT_EQ(countOf(q2, "DZO6037:"), 1u) << q2;
  EXPECT_EQ(countOf(sys, "DZO6037:"), 0u) << sys;
  EXPECT_EQ(countOf(sys, "DZO6050:"), 1u) << sys;
  // 6053 was shown twice but counts once, as the default followed the system log; 6166 went to the
  // default both times and counts twice.
  EXPECT_EQ(countOf(sys, "DZO6053:"), 1u) << sys;
  EXPECT_EQ(countOf(sys, "DZO6166:"), 2u) << sys;
}

TEST_F(Messages, FailureRecordHoldsStackHistoryAndAreas) {
  // Registers the name so that the record can show cccJobMonitor for component 20, function 70.
  const xtrFUNCTION_NAME names[] = {{70, "cccJobMonitor"}};
  xtrRegisterFunctions(20, names, 1);
  xihTHREAD_ENTRY *e = xihGetThreadEntry();
  // Pushed so that the record finds the function on the thread's stack; the pop after the record
  // takes the same id off again.
  xihPush(e, xtrFUNCTION_ID(20, 70));
  const char secretless[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  xcsDUMPPTR areas[2];
  xcsBuildDumpPtr(&areas[0], "Letters", secretless, 26);
  xcsBuildDumpPtr(&areas[1], "Nothing", nullptr, 0);
  EXPECT_EQ(xcsPRDC(20, 70, 3, 0x20009213u, inserts(5, 6, "one"), areas, 2), xcsRC_OK);
  xihPop(e, xtrFUNCTION_ID(20, 70), 0);
  auto files = filesIn(root_ + "/errors", ".FDC");
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(files[0].find("/DZO" + std::to_string(getpid()) + "."), std::string::npos);
  std::string text = readFile(files[0]);
  // The dump shows the letters A to H as 41 to 48 in groups of four bytes, and sixteen characters
  // a line between bars.
  for (const char *part : {"Function:  cccJobMonitor (component 20, function 70)", "Probe:     3",
                           "Code:      0x20009213", "Inserts:   5, 6, 'one', (none), (none)",
                           "Function stack (top first):\n  cccJobMonitor", "--> cccJobMonitor", "Area 1: Letters",
                           "41424344 45464748", "|ABCDEFGHIJKLMNOP|"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  EXPECT_EQ(zutDoPRDCOnCSError(0x10806020u, 20, 1, 0, 0), xcsRC_OK);  // a warning: no record
  EXPECT_EQ(zutDoPRDCOnCSError(0x20806009u, 20, 1, 0, 0), xcsRC_OK);
  // One from xcsPRDC and one from the error just above; the warning added none.
  EXPECT_EQ(filesIn(root_ + "/errors", ".FDC").size(), 2u);
}

}  // namespace
