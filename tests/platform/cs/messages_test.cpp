#include <unistd.h>

#include <string>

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
  EXPECT_EQ(xcsGetMessage(0x20006004u, 2, ins, buf, 10), xcsRC_MESSAGE_TRUNCATED);
  EXPECT_STREQ(buf, "DZO6004: ");
  EXPECT_EQ(xcsGetMessage(0x2000FEDCu, 2, ins, buf, sizeof buf), xcsRC_NO_SUCH_MESSAGE);
  EXPECT_EQ(ZVO_CLASS(xcsRC_NO_SUCH_MESSAGE), ZVO_CLASS_ERROR);
}

TEST_F(Messages, InsertsFromACatalogueOfTheTestsOwn) {
  std::string install = root_ + "/install";
  writeFile(install + "/msg/dzo.cat",
            "# test\nDZO9999 Channel '&3' ended: code &#1, count &2, '&4' '&5' && &9.\n  Explanation &3.\n"
            "DZO9999 A repeated number is not used.\n");
  setenv("KVZ_INSTALL", install.c_str(), 1);
  char buf[250];
  ASSERT_EQ(xcsGetMessage(0x20009999u, 2, inserts(0x20809700u, static_cast<uint32_t>(-3), "CH1", nullptr, "x"),
                          buf, sizeof buf),
            xcsRC_OK);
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
  EXPECT_NE(first.find(" " + std::to_string(getpid()) + " cs_test DZO6037: "), std::string::npos) << first;
  // An unknown message still reaches the log with its code and inserts.
  EXPECT_EQ(xcsDisplayMessageForSubpool(qm, 0x2000FEDCu, inserts(7, 8, "abc"), xcsDEST_QM_LOG),
            xcsRC_NO_SUCH_MESSAGE);
  EXPECT_NE(readFile(qmLog).find("0x2000FEDC) inserts 7, 8, 'abc'"), std::string::npos);
}

TEST_F(Messages, FailureRecordHoldsStackHistoryAndAreas) {
  const xtrFUNCTION_NAME names[] = {{70, "cccJobMonitor"}};
  xtrRegisterFunctions(20, names, 1);
  xihTHREAD_ENTRY *e = xihGetThreadEntry();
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
  for (const char *part : {"Function:  cccJobMonitor (component 20, function 70)", "Probe:     3",
                           "Code:      0x20009213", "Inserts:   5, 6, 'one', (none), (none)",
                           "Function stack (top first):\n  cccJobMonitor", "--> cccJobMonitor", "Area 1: Letters",
                           "41424344 45464748", "|ABCDEFGHIJKLMNOP|"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  EXPECT_EQ(zutDoPRDCOnCSError(0x10806020u, 20, 1, 0, 0), xcsRC_OK);  // a warning: no record
  EXPECT_EQ(zutDoPRDCOnCSError(0x20806009u, 20, 1, 0, 0), xcsRC_OK);
  EXPECT_EQ(filesIn(root_ + "/errors", ".FDC").size(), 2u);
}

}  // namespace
