/*
 * Checks the call stack and history ring that tracing keeps for each thread, the tables of
 * function names and return codes, and the trace file. The in-memory tests read the thread entry
 * directly. The file test forks and runs this same program again with tracing set in the
 * environment; there TraceChild writes the lines, and the parent reads the file once the child has
 * ended.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

#include <sys/wait.h>

#include "lib/common/trace_guard.h"
#include "tests/platform/cs/cs_fixture.h"
#include "zvo/cs.h"
#include "zvo/trace.h"

namespace {

// The low half is the component times 1024 plus the function: 20 * 1024 + 42 = 20522, which is
// 0x502A.
constexpr uint32_t kId = 0xF000502A;  // component 20, function 42

uint32_t traced(uint32_t rc) {
  zvo::TraceGuard tg(kId);
  return tg.exit(rc);
}

TEST(Trace, GuardPushesAndRecordsTheExitCode) {
  xihTHREAD_ENTRY *e = xihGetThreadEntry();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(std::string(e->EyeCatcher, 4), "XIHT");
  // The main thread may have traced before, so the checks are relative to the depth and index
  // found here.
  int32_t depth = e->StackDepth;
  uint32_t index = e->HistoryIndex;
  {
    zvo::TraceGuard tg(kId);
    EXPECT_EQ(e->StackDepth, depth + 1);
    EXPECT_EQ(e->Stack[depth], kId);
    EXPECT_EQ(e->History[index], kId);
    tg.exit(0x20009213u);
  }
  EXPECT_EQ(e->StackDepth, depth);
  // The exit word has the low 16 bits of the code on top and those of the id below: 0x20009213 and
  // 0x502A give 0x9213502A.
  EXPECT_EQ(e->History[(index + 1) % 250], (0x20009213u << 16) | 0x502Au);
  traced(0);
  // traced() adds an entry word at index + 2 and this exit word at index + 3. That holds only if
  // the guard above wrote nothing more in its destructor after exit().
  EXPECT_EQ(e->History[(index + 3) % 250], 0x502Au);
}

TEST(Trace, StackKeepsSeventyAndRingWrapsAtTwoHundredFifty) {
  std::thread t([] {
    xihTHREAD_ENTRY *e = xihGetThreadEntry();
    ASSERT_EQ(e->StackDepth, 0);
    for (uint32_t i = 0; i < 75; ++i) xihPush(e, 0xF0000000u | i);
    // Depth goes on counting past the 70 stored ids, so that 75 pops bring it back to exactly
    // zero.
    EXPECT_EQ(e->StackDepth, 75);
    EXPECT_EQ(e->Stack[69], 0xF0000000u | 69u);  // the 70th push is stored, later ones are not
    EXPECT_EQ(e->HistoryIndex, 75u);
    for (uint32_t i = 75; i-- > 0;) xihPop(e, 0xF0000000u | i, 0);
    EXPECT_EQ(e->StackDepth, 0);
    xihPop(e, 0xF0000001u, 0);  // never below zero
    EXPECT_EQ(e->StackDepth, 0);
    EXPECT_EQ(e->HistoryIndex, (150u + 1u) % 250u);
    for (uint32_t i = 0; i < 100; ++i) xihPush(e, 0xF0001000u | i);
    // 75 pushes, 75 pops and the extra pop make 151 words, and 100 more pushes make 251. The push
    // with i = 98 fills slot 249 and i = 99 lands in slot 0.
    EXPECT_EQ(e->HistoryIndex, 1u);  // 251 words written: wrapped once
    EXPECT_EQ(e->History[0], 0xF0001000u | 99u);
    EXPECT_EQ(e->History[249], 0xF0001000u | 98u);
  });
  t.join();
}

TEST(Trace, ThreadsGetTheirOwnNumberedEntries) {
  xihTHREAD_ENTRY *mine = xihGetThreadEntry();
  std::vector<uint32_t> numbers(4);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&numbers, i] { numbers[static_cast<size_t>(i)] = xihGetThreadEntry()->ThreadNumber; });
  for (auto &t : threads) t.join();
  for (uint32_t n : numbers) EXPECT_NE(n, mine->ThreadNumber);
  // std::unique only finds equal neighbours, so the numbers have to be sorted first.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(std::unique(numbers.begin(), numbers.end()), numbers.end());
  xihLockThreadList();
  bool found = false;
  for (auto *e = xihProcess.pFirstThread; e != nullptr; e = e->pNext) found = found || e == mine;
  xihUnlockThreadList();
  EXPECT_TRUE(found);
  EXPECT_EQ(xihProcess.Pid, static_cast<int32_t>(getpid()));
}

TEST(Trace, FunctionNamesAndCodes) {
  const xtrFUNCTION_NAME table[] = {{42, "rrxSomething"}, {43, "rrxOther"}};
  xtrRegisterFunctions(20, table, 2);
  ASSERT_NE(xtrGetFunction(20, 42), nullptr);
  EXPECT_STREQ(xtrGetFunction(20, 42), "rrxSomething");
  EXPECT_EQ(xtrGetFunction(20, 44), nullptr);
  char buf[64];
  EXPECT_STREQ(xtrFormatRC(0x20806009u, buf, sizeof buf), "xcsRC_EVENT_TIMED_OUT");
  std::string unknown = xtrFormatRC(0x20876543u, buf, sizeof buf);
  EXPECT_EQ(unknown.back(), ')');
}

}  // namespace

namespace {

class TraceFile : public cstest::CsTest {};

TEST_F(TraceFile, ChildWithTraceOnAndWithoutThreadsWritesItsFile) {
  // The setting is read when a process starts: a child of our own.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    setenv("KVZ_TRACE", "20", 1);
    setenv("KVZ_THREADED", "0", 1);
    execl("/proc/self/exe", "cs_test", "--gtest_filter=TraceChild.*", "--gtest_also_run_disabled_tests", nullptr);
    // Reached only if execl fails; the exit status check in the parent then fails.
    _exit(99);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // execl keeps the pid, so the file carries the number that fork returned.
  std::string text = readFile(root_ + "/trace/DZO" + std::to_string(child) + ".TRC");
  EXPECT_NE(text.find("{ tracedOne"), std::string::npos) << text;
  EXPECT_NE(text.find("value 42 in component 20"), std::string::npos) << text;
  EXPECT_NE(text.find("} tracedOne rc=9213"), std::string::npos) << text;
  EXPECT_NE(text.find("Buffer"), std::string::npos) << text;
  EXPECT_NE(text.find("41424344"), std::string::npos) << text;
  // tracedInEight did run inside tracedOne, so its missing line shows that the setting 20 leaves
  // out component 8.
  EXPECT_EQ(text.find("component 8"), std::string::npos) << text;
}

uint32_t tracedInEight() {
  zvo::TraceGuard tg(xtrFUNCTION_ID(8, 3));
  xtr_text("a line in component %d", 8);
  return tg.exit(0);
}

uint32_t tracedOne() {
  zvo::TraceGuard tg(xtrFUNCTION_ID(20, 9));
  xtr_text("value %d in component %d", 42, 20);
  xtr_data_detail("Buffer", "ABCD", 4);
  tracedInEight();
  return tg.exit(0x20009213u);
}

// The DISABLED_ prefix keeps this out of ordinary runs, and the parent test passes the flag that
// allows it. Without KVZ_TRACE it skips, as there would be no tracing to check.
TEST(TraceChild, DISABLED_WritesLines) {
  if (std::getenv("KVZ_TRACE") == nullptr) GTEST_SKIP() << "run by TraceFile.ChildWithTraceOnAndWithoutThreadsWritesItsFile";
  const xtrFUNCTION_NAME names[] = {{9, "tracedOne"}};
  // The file shows "tracedOne" and not a bare number because function 9 is registered before it is
  // called.
  xtrRegisterFunctions(20, names, 1);
  EXPECT_TRUE(xtrOn());
  EXPECT_EQ(xihProcess.Flags & xihPF_THREADED, 0u);  // KVZ_THREADED=0
  EXPECT_EQ(tracedOne(), 0x20009213u);
}

}  // namespace
