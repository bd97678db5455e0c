/*
 * Starts programs and threads, loads modules and reads clocks and tags through the xcs calls, and
 * checks what the system then shows. Programs get their arguments as one block of NUL-ended
 * strings and write what they saw to a file under the data root; the tests wait with eventually
 * until xcsCheckProcess no longer finds the program before they read that file. Threads report
 * through the atomics of a Worker on the test's stack. One test runs this program again with
 * KVZ_FAULTS set, so that the test under FaultChild sees faults read from the environment.
 */
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "lib/common/trace_guard.h"
#include "tests/platform/cs/cs_fixture.h"
#include "tests/support/qm_fixture.h"
#include "zvo/fault.h"
#include "zvo/trace.h"

namespace {

class Processes : public cstest::CsTest {};

// Polls (never asserting on time) until the condition holds or ~20 s pass.
template <class F> bool eventually(F f) {
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return f();
}

TEST_F(Processes, SpawnedProgramIsAliveThenGone) {
  std::string marker = root_ + "/ran";
  // "sh" is the program here, given by its path: no shell runs the block.
  std::string block = std::string("sh") + '\0' + "-c" + '\0' + "touch \"$0\"; exec sleep 1" + '\0' + marker + '\0' + '\0';
  int32_t pid = 0;
  // The first string is argv[0], and an empty one ends the block. For sh -c the string after the
  // script becomes $0, here the marker path. exec keeps the sleep under the same process id, so
  // the check below finds it alive for about a second.
  ASSERT_EQ(xcsExecProgram("/bin/sh", 2, block.data(), nullptr, 1, 0, &pid), xcsRC_OK);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(xcsCheckProcess(pid), xcsRC_OK);
  EXPECT_TRUE(eventually([&] { return access(marker.c_str(), F_OK) == 0; }));
  EXPECT_TRUE(eventually([&] { return xcsCheckProcess(pid) != xcsRC_OK; }));
  EXPECT_EQ(xcsCheckProcess(pid), xcsRC_PROCESS_GONE);
  // Reaped: no zombie is left behind.
  EXPECT_TRUE(eventually([&] { return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0; }));
}

TEST_F(Processes, NoPathSearchNoShellAndOnlyStandardDescriptors) {
  int32_t pid = 0;
  std::string block = std::string("sleep") + '\0' + "5" + '\0' + '\0';
  EXPECT_EQ(xcsExecProgram("sleep", 2, block.data(), nullptr, 1, 0, &pid), xcsRC_PROGRAM_NOT_STARTED);
  EXPECT_EQ(xcsExecProgram("/bin/echo hello", 2, nullptr, nullptr, 1, 0, &pid), xcsRC_PROGRAM_NOT_STARTED);
  // A descriptor the parent left inheritable does not reach the program.
  int fd = dup2(open("/dev/null", O_RDONLY), 57);  // deliberately inheritable
  ASSERT_EQ(fd, 57);
  std::string out = root_ + "/fds";
  // $$ is the shell, so the listing shows its descriptors and not those of ls.
  std::string script = "ls /proc/$$/fd > \"$0\"";
  std::string block2 = std::string("sh") + '\0' + "-c" + '\0' + script + '\0' + out + '\0' + '\0';
  ASSERT_EQ(xcsExecProgram("/bin/sh", 2, block2.data(), nullptr, 1, 0, &pid), xcsRC_OK);
  ASSERT_TRUE(eventually([&] { return xcsCheckProcess(pid) != xcsRC_OK; }));
  std::string fds = readFile(out);
  close(fd);
  EXPECT_EQ(fds.find("57"), std::string::npos) << fds;
  // Shows that the listing was written at all, since an empty file would pass the check above.
  EXPECT_NE(fds.find("2"), std::string::npos) << fds;
  // An environment block replaces the parent's.
  std::string envOut = root_ + "/env";
  std::string block3 = std::string("sh") + '\0' + "-c" + '\0' + "echo \"$KVZ_X\" > \"$0\"" + '\0' + envOut + '\0' + '\0';
  std::string env = std::string("KVZ_X=given") + '\0' + '\0';
  ASSERT_EQ(xcsExecProgram("/bin/sh", 2, block3.data(), env.data(), 1, 0, &pid), xcsRC_OK);
  ASSERT_TRUE(eventually([&] { return xcsCheckProcess(pid) != xcsRC_OK; }));
  EXPECT_EQ(readFile(envOut), "given\n");
  EXPECT_EQ(xcsCheckProcess(-1), xcsRC_BAD_PARAMETER);
}

// A started program holds none of its starter's standard descriptors: a
// command run with its output in a pipe ends when the command does, not
// when the program it started does.
TEST_F(Processes, StartedProgramsHaveNullStandardDescriptors) {
  int pipe_fds[2];
  ASSERT_EQ(pipe(pipe_fds), 0);
  ASSERT_EQ(dup2(pipe_fds[1], 101), 101);
  int saved[3];
  for (int fd = 0; fd <= 2; ++fd) {
    saved[fd] = dup(fd);
    dup2(101, fd);
  }
  std::string out = root_ + "/std";
  // $(...) runs in a child: the shell's own descriptors stay as given.
  std::string script =
      "a=$(readlink /proc/$$/fd/0); b=$(readlink /proc/$$/fd/1); c=$(readlink /proc/$$/fd/2); "
      "printf '%s\\n' \"$a\" \"$b\" \"$c\" >\"$0\"";
  std::string block = std::string("sh") + '\0' + "-c" + '\0' + script + '\0' + out + '\0' + '\0';
  int32_t pid = 0;
  // rc is only kept here and asserted after the descriptors are back: a failed assertion would
  // print into the pipe and leave the test with its output still redirected.
  uint32_t rc = xcsExecProgram("/bin/sh", 2, block.data(), nullptr, 1, 0, &pid);
  for (int fd = 0; fd <= 2; ++fd) {
    dup2(saved[fd], fd);
    close(saved[fd]);
  }
  close(101);
  close(pipe_fds[1]);
  ASSERT_EQ(rc, xcsRC_OK);
  ASSERT_TRUE(eventually([&] { return xcsCheckProcess(pid) != xcsRC_OK; }));
  close(pipe_fds[0]);
  EXPECT_EQ(readFile(out), "/dev/null\n/dev/null\n/dev/null\n");
}

// Shared between a test and the thread it starts. It lives on the test's stack, so the test has to
// see unwound rise before it returns.
struct Worker {
  std::atomic<int> started{0};
  std::atomic<int> unwound{0};
  std::atomic<uint32_t> number{0};
};

// Counts in its destructor, which shows that a thread ended by unwinding its stack and not by
// being cut off.
struct Unwinds {
  Worker *w;
  ~Unwinds() { w->unwound++; }
};

void parkForever(void *arg) {
  auto *w = static_cast<Worker *>(arg);
  zvo::TraceGuard tg(xtrFUNCTION_ID(20, 5));
  Unwinds u{w};
  // Stored before started goes up, so a test that sees started at 1 reads the final number.
  w->number = xihGetThreadEntry()->ThreadNumber;
  w->started++;
  for (;;) xcsSleep(10);  // a park point: the kill ends the thread here
}

void exitsEarly(void *arg) {
  auto *w = static_cast<Worker *>(arg);
  Unwinds u{w};
  w->started++;
  xcsExitThread(0);
}

TEST_F(Processes, ThreadsEndByExitAndByCooperativeKill) {
  Worker w;
  HTHREAD h = 0;
  ASSERT_EQ(xcsCreateThread(&h, xcsCT_DETACHED, parkForever, &w), xcsRC_OK);
  ASSERT_TRUE(eventually([&] { return w.started.load() == 1; }));
  EXPECT_EQ(w.number.load(), h);
  // Returns only after the thread has unwound, which is why the count below is read without
  // polling.
  EXPECT_EQ(xcsKillThread(h), xcsRC_OK);
  EXPECT_EQ(w.unwound.load(), 1);  // destructors ran on the way out
  EXPECT_EQ(xcsKillThread(h), xcsRC_NO_SUCH_THREAD);

  Worker e;
  ASSERT_EQ(xcsCreateThread(&h, xcsCT_DETACHED, exitsEarly, &e), xcsRC_OK);
  EXPECT_TRUE(eventually([&] { return e.unwound.load() == 1; }));

  kvzFault("xcsCreateThread", 1, 1, -1, static_cast<int32_t>(xcsRC_NO_THREADS));
  EXPECT_EQ(xcsCreateThread(&h, xcsCT_DETACHED, exitsEarly, &e), xcsRC_NO_THREADS);
  kvzFaultClear();
  // With threading off, the plain create is refused and the one with xcsCT_SERVICE still works.
  // Threading is turned on again before the test ends, for the tests that follow.
  xihSetThreaded(0);
  EXPECT_EQ(xcsCreateThread(&h, xcsCT_DETACHED, exitsEarly, &e), xcsRC_NO_THREADS);
  EXPECT_EQ(xcsCreateThread(&h, xcsCT_DETACHED | xcsCT_SERVICE, exitsEarly, &e), xcsRC_OK);
  xihSetThreaded(1);
  // 2 is the run before the refusals and the service thread; the two refused calls started
  // nothing.
  EXPECT_TRUE(eventually([&] { return e.unwound.load() == 2; }));
}

TEST_F(Processes, FaultsFromTheEnvironmentInAChild) {
  // KVZ_FAULTS is read once per process: a child sees its own setting,
  // with a fresh registry as a new process has it.
  std::string output;
  // /proc/self/exe is this test program. The second flag is needed because the test in the child
  // is named DISABLED_, which keeps it out of ordinary runs.
  EXPECT_EQ(zvo::test::run_program("/proc/self/exe", {"--gtest_filter=FaultChild.*", "--gtest_also_run_disabled_tests"},
                                   &output,
                                   {{"KVZ_FAULTS",
                                     "xcsGetMem#3=0x20006037;xcsLoadFunction*0=2/2059;bad entry;xcsSleep#x=1"}}),
            0)
      << output;
}

TEST(FaultChild, DISABLED_ThirdCallFailsAndOthersPass) {
  if (std::getenv("KVZ_FAULTS") == nullptr) GTEST_SKIP() << "run by Processes.FaultsFromTheEnvironmentInAChild";
  void *p[5] = {};
  uint32_t rc[5];
  // The fault counts calls from the start of the process, so these have to be the first xcsGetMem
  // calls in it; index 2 is the third.
  for (int i = 0; i < 5; ++i) rc[i] = xcsGetMem(20, 1, 16, 0, &p[i]);
  EXPECT_EQ(rc[0], xcsRC_OK);
  EXPECT_EQ(rc[1], xcsRC_OK);
  EXPECT_EQ(rc[2], xcsRC_NO_RESOURCES);
  EXPECT_EQ(rc[3], xcsRC_OK);
  EXPECT_EQ(rc[4], xcsRC_OK);
  for (void *q : p)
    if (q != nullptr) xcsFreeMem(20, q);
  HLIB h = 0;
  // The entry has *0, a fault without end, so each of the three calls gives 2059.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(xcsLoadFunction("kvzcstestmod", xcsIC_SYSTEM_SUBPOOL, nullptr, &h, 0x20000), 2059u);
  EXPECT_EQ(xcsSleep(0), xcsRC_OK);  // the malformed entry is ignored
}

TEST_F(Processes, ModulesLoadOnlyFromTheLibraryDirectory) {
  HLIB h = 0;
  ASSERT_EQ(xcsLoadFunction("kvzcstestmod", xcsIC_SYSTEM_SUBPOOL, nullptr, &h, 0x20000), xcsRC_OK);
  void *f = nullptr;
  ASSERT_EQ(xcsQueryProcAddr(h, "kvzTestModuleAnswer", &f), xcsRC_OK);
  EXPECT_EQ(reinterpret_cast<int (*)()>(f)(), 42);
  EXPECT_EQ(xcsQueryProcAddr(h, "noSuchEntry", &f), xcsRC_NO_SUCH_FUNCTION);
  EXPECT_EQ(xcsUnloadFunction(h), xcsRC_OK);
  EXPECT_EQ(xcsUnloadFunction(h), xcsRC_BAD_HANDLE);
  struct Refused {
    const char *name;
    uint32_t rc;
  } names[] = {{"../x", xcsRC_NAME_REFUSED},
               {"lib/kvzcstestmod", xcsRC_NAME_REFUSED},
               {"..kvzcstestmod", xcsRC_NAME_REFUSED},
               {"nosuchmodule", xcsRC_LOAD_FAILED}};
  // Names with two dots or a slash are refused as names, while a plain one with no module behind
  // it fails at the load.
  for (const auto &n : names) EXPECT_EQ(xcsLoadFunction(n.name, xcsIC_SYSTEM_SUBPOOL, nullptr, &h, 0x40000), n.rc) << n.name;
  std::string absolute = std::string(std::getenv("KVZ_INSTALL")) + "/lib/kvzcstestmod.so";
  ASSERT_EQ(xcsLoadFunction(absolute.c_str(), xcsIC_SYSTEM_SUBPOOL, nullptr, &h, 0x40000), xcsRC_OK);
  EXPECT_EQ(xcsUnloadFunction(h), xcsRC_OK);
}

TEST_F(Processes, TimeAndTags) {
  xcsTIME t{};
  ASSERT_EQ(xcsQueryTime(&t), xcsRC_OK);
  // Microseconds since 1970 in two 32-bit halves.
  uint64_t us = (static_cast<uint64_t>(t.High) << 32) | t.Low;
  uint64_t now = static_cast<uint64_t>(time(nullptr));
  // The two clocks are read one after the other, so a second of difference is allowed each way.
  EXPECT_LE(us / 1000000u, now + 1);
  EXPECT_GE(us / 1000000u + 1, now);
  char date[12] = {0}, tim[9] = {0};
  ASSERT_EQ(xcsQueryDateTime(1, date, tim), xcsRC_OK);
  EXPECT_EQ(date[4], '-');
  EXPECT_EQ(date[10], ' ');
  EXPECT_EQ(tim[2], '.');
  char pd[9] = {0}, pt[9] = {0};
  ASSERT_EQ(xcsQueryPutDateTime(pd, pt), xcsRC_OK);
  EXPECT_EQ(std::string(pd).size(), 8u);
  EXPECT_EQ(std::string(pt).find_first_not_of("0123456789"), std::string::npos);
  char ct[32];
  ASSERT_EQ(xcsCtime(0, ct, sizeof ct), xcsRC_OK);
  EXPECT_EQ(std::string(ct).size(), 24u);
  // Tags differ between this process and a child at the same second.
  unsigned char a[8], b[8];
  ASSERT_EQ(xcsGetUniqueTag(a, xcsIC_SYSTEM_SUBPOOL), xcsRC_OK);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  if (child == 0) {
    unsigned char c[8];
    xcsGetUniqueTag(c, xcsIC_SYSTEM_SUBPOOL);
    (void)!write(pipefd[1], c, 8);
    // _exit ends the child without running the rest of the tests or the exit handlers copied from
    // the parent.
    _exit(0);
  }
  ASSERT_EQ(read(pipefd[0], b, 8), 8);
  waitpid(child, nullptr, 0);
  close(pipefd[0]);
  close(pipefd[1]);
  EXPECT_NE(std::memcmp(a, b, 8), 0);
  // The last four bytes must differ by themselves, whatever the first four hold.
  EXPECT_NE(std::memcmp(a + 4, b + 4, 4), 0);
}

}  // namespace
