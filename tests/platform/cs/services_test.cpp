/*
 * Drives the common services within one process: option scanning, group and user lookup, pointer
 * probing, signal registration, subpools, and memory with thread mutexes. Each test builds its own
 * input on top of the fixture. The subpool test is one long sequence: how many terminate calls
 * succeed at its end depends on how many initialise calls went before, so adding one means
 * counting again.
 */
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "tests/platform/cs/cs_fixture.h"
#include "zvo/fault.h"
#include "zvo/trace.h"

namespace {

class Services : public cstest::CsTest {};

struct Parsed {
  std::string options;  // letters and their arguments, "m=QM1 t=TCP ?=x"
  int firstOperand;
};

// Runs one whole scan and flattens it to text, so that a case compares as a single string. The
// words are copied because the scanner takes writable char pointers, which must stay valid until
// it ends.
Parsed parse(std::vector<std::string> words) {
  std::vector<char *> argv;
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  xugOPTSTATE st{};
  Parsed out{};
  int c;
  while ((c = xugGetOpt(static_cast<int32_t>(words.size()), argv.data(), "m:t:b:p:d:x", &st)) != -1) {
    if (!out.options.empty()) out.options += " ";
    out.options += static_cast<char>(c);
    if (c == '?') out.options += std::string("=") + static_cast<char>(st.OptOpt);
    // For -mQM1 -x the table expects "m=QM1 x", so pOptArg has to be null again once a letter
    // without an argument is returned.
    if (st.pOptArg != nullptr) out.options += std::string("=") + st.pOptArg;
  }
  out.firstOperand = st.OptInd;
  return out;
}

TEST_F(Services, OptionParsingTable) {
  struct Case {
    std::vector<std::string> argv;
    std::string options;
    int firstOperand;
  } cases[] = {
      {{"runkvlsr", "-t", "tcp", "-p", "1414"}, "t=tcp p=1414", 5},
      {{"runkvlsr", "-mQM1", "-x", "-d", "g"}, "m=QM1 x d=g", 5},
      {{"runkvlsr", "-xq"}, "x ?=q", 2},
      {{"runkvlsr", "-p"}, "?=p", 2},
      {{"runkvlsr", "left", "-x"}, "", 1},
      {{"runkvlsr", "--", "-x"}, "", 2},
      {{"runkvlsr"}, "", 1},
  };
  // firstOperand is the index of the first word not consumed. The word left stops the scan at 1
  // and the -x after it is not seen, while -- is itself consumed and gives 2. In -xq the known x
  // comes out before the unknown q.
  for (const auto &c : cases) {
    Parsed p = parse(c.argv);
    EXPECT_EQ(p.options, c.options) << c.argv.size();
    EXPECT_EQ(p.firstOperand, c.firstOperand) << c.options;
  }
}

TEST_F(Services, GroupsFileComesFirst) {
  writeFile(root_ + "/groups", "# test groups\nzvo:x:4242:alice,bob\nother:x:17:\n");
  struct group *g = xcsGetgrnam("zvo");
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->gr_gid, 4242u);
  ASSERT_NE(g->gr_mem[0], nullptr);
  EXPECT_STREQ(g->gr_mem[0], "alice");
  EXPECT_STREQ(g->gr_mem[1], "bob");
  EXPECT_EQ(g->gr_mem[2], nullptr);
  g = xcsGetgrgid(17);
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->gr_name, "other");
  EXPECT_EQ(g->gr_mem[0], nullptr);
  g = xcsGetgrgid(0);  // not in the file: the system's
  ASSERT_NE(g, nullptr);
  EXPECT_STREQ(g->gr_name, "root");
  EXPECT_EQ(xcsGetgrnam("no-such-group-here"), nullptr);
  xcsEndgrent();
  struct passwd *pw = xcsGetpwnam("root");
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(pw->pw_uid, 0u);
}

TEST_F(Services, PointerCheck) {
  int local = 0;
  EXPECT_EQ(xcsCheckPointer(&local, sizeof local, xcsCP_WRITE), xcsRC_OK);
  EXPECT_EQ(xcsCheckPointer(nullptr, 1, xcsCP_READ), xcsRC_BAD_POINTER);
  long page = sysconf(_SC_PAGESIZE);
  void *p = mmap(nullptr, static_cast<size_t>(page) * 2, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  EXPECT_EQ(xcsCheckPointer(p, 16, xcsCP_READ), xcsRC_OK);
  EXPECT_EQ(xcsCheckPointer(p, 16, xcsCP_WRITE), xcsRC_BAD_POINTER);
  munmap(static_cast<char *>(p) + page, static_cast<size_t>(page));
  // With 4096-byte pages this asks for 4097 bytes, one more than is still mapped. The start
  // address alone would pass, so the check must cover the range to its last byte.
  EXPECT_EQ(xcsCheckPointer(p, static_cast<uint32_t>(page) + 1, xcsCP_READ), xcsRC_BAD_POINTER);
  munmap(p, static_cast<size_t>(page));
}

TEST_F(Services, SignalRegistration) {
  EXPECT_EQ(xcsRegisterAsySigHandler(13, 1), xcsRC_OK);
  EXPECT_EQ(xcsRegisterAsySigHandler(13, 1), xcsRC_SIGNAL_REGISTERED);
  // Signal 9 is SIGKILL, which a process cannot catch, so it is refused as a parameter.
  EXPECT_EQ(xcsRegisterAsySigHandler(9, 1), xcsRC_BAD_PARAMETER);
  char buf[64];
  EXPECT_STREQ(xcsStrerror(ENOENT, buf, sizeof buf), strerror(ENOENT));
}

TEST_F(Services, SubpoolsAndInitialisation) {
  makeQM("QM1");
  xcsQM_DETAILS details{};
  std::memcpy(details.EyeCatcher, xcsQM_DETAILS_EYECATCHER, 4);
  std::memset(details.QMName, ' ', sizeof details.QMName);
  std::memcpy(details.QMName, "QM1", 3);
  EXPECT_EQ(xcsInitialize(0x30, 0x4103, "@SYSTEM", &details, nullptr), xcsRC_OK);
  ASSERT_NE(xihProcess.CSCtrl, nullptr);
  EXPECT_EQ(xihProcess.CSCtrl->CCSID, 819u);
  // A repeated initialise still counts as a use: this call and the first one need two terminates
  // before CSCtrl goes back to null.
  EXPECT_EQ(xcsInitialize(0x30, 0x4103, "@SYSTEM", &details, nullptr), xcsRC_ALREADY_INITIALISED);
  HSUBPOOL mini = xcsIC_NULL_SUBPOOL;
  EXPECT_EQ(xcsInitialize(0x30, 0x8000, nullptr, nullptr, &mini), xcsRC_OK);
  EXPECT_EQ(mini.Words[0], xcsSP_MINI);
  HSUBPOOL qm;
  ASSERT_EQ(kvzSubpoolForQM("QM1", &qm), xcsRC_OK);
  EXPECT_EQ(xcsInitialize(64, 32768, nullptr, nullptr, &qm), xcsRC_OK);
  EXPECT_EQ(xcsInitialize(64, 32768, nullptr, nullptr, &qm), xcsRC_SUBPOOL_INITIALISED);
  HSUBPOOL byDetails = xcsIC_NULL_SUBPOOL;
  // The subpool is found through the name in details. The call yields the same handle as qm and
  // adds its third use.
  EXPECT_EQ(xcsInitialize(32, 0x4101, "x/@ipcc", &details, &byDetails), xcsRC_SUBPOOL_INITIALISED);
  EXPECT_TRUE(xcsSameSubpool(byDetails, qm));
  std::memcpy(details.QMName, "QM9", 3);
  EXPECT_EQ(xcsInitialize(32, 0x4101, "x/@ipcc", &details, &byDetails), xcsRC_QMGR_NOT_AVAILABLE);

  char buf[256];
  // len carries the buffer size in and the length of the value out, so it is set again when the
  // next query needs a different size.
  uint32_t len = sizeof buf;
  ASSERT_EQ(xcsQueryValueForSubpool(qm, xcsQV_DATA_DIR, buf, &len), xcsRC_OK);
  EXPECT_EQ(std::string(buf, len), root_ + "/qmgrs/QM1");
  len = sizeof buf;
  ASSERT_EQ(xcsQueryValueForSubpool(xcsIC_SYSTEM_SUBPOOL, xcsQV_DATA_DIR, buf, &len), xcsRC_OK);  // system: QM1
  len = sizeof buf;
  EXPECT_EQ(ZVO_CLASS(xcsQueryValueForSubpool(mini, xcsQV_DATA_DIR, buf, &len)), ZVO_CLASS_ERROR);
  len = 28;
  ASSERT_EQ(xcsQueryValueForSubpool(xcsIC_SYSTEM_SUBPOOL, xcsQV_APPLICATION_NAME, buf, &len), xcsRC_OK);
  EXPECT_EQ(std::string(buf, 28), "cs_test                     ");
  uint32_t pid = 0;
  len = 4;
  ASSERT_EQ(xcsQueryValueForSubpool(mini, xcsQV_PROCESS_ID, &pid, &len), xcsRC_OK);
  EXPECT_EQ(pid, static_cast<uint32_t>(getpid()));
  len = 5;
  EXPECT_EQ(xcsQueryValueForSubpool(mini, xcsQV_PROGRAM_DIR, buf, &len), xcsRC_VALUE_TOO_LONG);
  uint8_t ending = 9;
  len = 1;
  ASSERT_EQ(xcsQueryValueForSubpool(qm, xcsQV_QMGR_ENDING, &ending, &len), xcsRC_OK);
  EXPECT_EQ(ending, 0);
  ASSERT_EQ(kvzSetQMEnding("QM1", 1), xcsRC_OK);
  ASSERT_EQ(xcsQueryValueForSubpool(qm, xcsQV_QMGR_ENDING, &ending, &len), xcsRC_OK);
  EXPECT_EQ(ending, 1);

  // Three initialise calls reached qm, two of them answered with xcsRC_SUBPOOL_INITIALISED, so
  // three terminates succeed and the fourth finds nothing. The refused QM9 call added no use.
  EXPECT_EQ(xcsTerminate(qm, 4), xcsRC_OK);
  EXPECT_EQ(xcsTerminate(qm, 4), xcsRC_OK);
  EXPECT_EQ(xcsTerminate(qm, 4), xcsRC_OK);
  EXPECT_EQ(xcsTerminate(qm, 4), xcsRC_NOT_INITIALISED);
  EXPECT_EQ(xcsTerminate(xcsIC_SYSTEM_SUBPOOL, 4), xcsRC_OK);
  EXPECT_NE(xihProcess.CSCtrl, nullptr);
  EXPECT_EQ(xcsTerminate(xcsIC_SYSTEM_SUBPOOL, 4), xcsRC_OK);
  EXPECT_EQ(xihProcess.CSCtrl, nullptr);
  // The genuine handle got xcsRC_NOT_INITIALISED above. One changed word must give
  // xcsRC_BAD_HANDLE instead, which keeps the two cases apart.
  HSUBPOOL forged = qm;
  forged.Words[1] += 7;
  EXPECT_EQ(xcsTerminate(forged, 4), xcsRC_BAD_HANDLE);
}

TEST_F(Services, MemoryAndThreadMutexes) {
  void *p = nullptr;
  ASSERT_EQ(xcsGetMem(20, 397, 100, xcsGM_ZERO, &p), xcsRC_OK);
  EXPECT_EQ(static_cast<char *>(p)[99], 0);
  EXPECT_EQ(xcsFreeMem(20, p), xcsRC_OK);
  // After this the first xcsGetMem works, the second fails with the given code and leaves b null,
  // and the third works again.
  kvzFault("xcsGetMem", 2, 1, -1, static_cast<int32_t>(xcsRC_NO_RESOURCES));
  void *a = nullptr, *b = nullptr, *c = nullptr;
  EXPECT_EQ(xcsGetMem(20, 1, 8, 0, &a), xcsRC_OK);
  EXPECT_EQ(xcsGetMem(20, 1, 8, 0, &b), xcsRC_NO_RESOURCES);
  EXPECT_EQ(b, nullptr);
  EXPECT_EQ(xcsGetMem(20, 1, 8, 0, &c), xcsRC_OK);
  kvzFaultClear();
  xcsFreeMem(20, a);
  xcsFreeMem(20, c);

  HTMTX m = 0;
  ASSERT_EQ(xcsCreateThreadMutexSem(&m, 0), xcsRC_OK);
  ASSERT_NE(m, 0u);
  // This copy serves twice: create must keep a nonzero handle as it is, and after the destroy has
  // zeroed m the copy is a stale handle that must be refused.
  HTMTX same = m;
  EXPECT_EQ(xcsCreateThreadMutexSem(&same, 0), xcsRC_OK);  // already made: kept
  EXPECT_EQ(same, m);
  EXPECT_EQ(xcsRequestThreadMutexSem(m, -1), xcsRC_OK);
  EXPECT_EQ(xcsRequestThreadMutexSem(m, 0), xcsRC_MUTEX_NOT_OBTAINED);
  // The outer thread holds m until the join returns, so the immediate and the timed request must
  // both fail here.
  std::thread([m] {
    EXPECT_EQ(xcsRequestThreadMutexSem(m, 0), xcsRC_MUTEX_NOT_OBTAINED);
    EXPECT_EQ(xcsRequestThreadMutexSem(m, 20), xcsRC_MUTEX_NOT_OBTAINED);
    EXPECT_EQ(xcsReleaseThreadMutexSem(m), xcsRC_NOT_OWNER);
  }).join();
  EXPECT_EQ(xcsReleaseThreadMutexSem(m), xcsRC_OK);
  EXPECT_EQ(xcsDestroyThreadMutexSem(&m), xcsRC_OK);
  EXPECT_EQ(m, 0u);
  EXPECT_EQ(xcsRequestThreadMutexSem(same, -1), xcsRC_BAD_HANDLE);
}

}  // namespace
