// The queue manager with several processes: waits woken by commits, a
// client killed in a unit of work, the server killed and restarted, the
// ends of the server, and a failing store.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <thread>

#include "platform/qm/client/connection.h"
#include "tests/platform/qm/qm_helpers.h"
#include "tests/support/qm_fixture.h"
#include "zvo/lpi.h"
#include "zvo/trace.h"

namespace zvo::test {
namespace {

// Waits until the queue manager has n waiting gets; the test goes on only
// once its waiter is surely waiting.
void wait_for_waiters(const std::string &qm, uint32_t n) {
  zvo::qm::ConnectOptions o;
  // Opened through the client library and not through Conn, so the result codes of the test's own
  // connection stay as they were.
  o.admin = true;
  int32_t cc = 0, r = 0;
  auto c = zvo::qm::ClientConnection::open(qm, o, cc, r);
  ASSERT_TRUE(c) << r;
  // 3000 tries with 10 ms between them give the waiters at least 30 s. A fatal failure in here
  // ends only this helper, and the test that called it runs on.
  for (int tries = 0; tries < 3000; ++tries) {
    std::vector<uint8_t> reply;
    ASSERT_TRUE(c->call(zvo::qm::Op::AdminStatus, zvo::qm::Writer(), reply));
    zvo::qm::Reader in(reply);
    // The reply is read by position: these fields are passed over only to reach the count of
    // waiting gets, so their number, order and widths must match what the server writes.
    in.i32();
    in.i32();
    in.i32();
    in.i32();
    in.u32();
    in.str(48);
    // At least n is enough: with two gets waiting, a call with n of 1 returns at once.
    if (in.u32() >= n) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  FAIL() << "no " << n << " waiting gets";
}

// Each test gets a fixture of its own, and with it a newly started QMP whose Q1 and Q2 hold
// nothing yet.
class Processes : public ::testing::Test {
 protected:
  void SetUp() override {
    qm_ = std::make_unique<QueueManagerProcess>("QMP");
    std::string out;
    // A fatal failure in SetUp keeps the test body from running against a missing queue; out
    // carries what kvqm said.
    ASSERT_EQ(qm_->kvqm({"define", "QMP", "qlocal", "Q1"}, &out), 0) << out;
    ASSERT_EQ(qm_->kvqm({"define", "QMP", "qlocal", "Q2"}, &out), 0) << out;
  }
  std::unique_ptr<QueueManagerProcess> qm_;
};

// Both children write to the one results pipe, so the test need not know which of them the first
// commit woke.
TEST_F(Processes, TwoWaitersGetOneMessageEachWokenByACommitEach) {
  int ready[2], results[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(results), 0);
  // Runs in the child after the fork, so each waiter has a connection of its own. The 120000 ms
  // limit turns a lost wakeup into a failure in place of a hang.
  auto waiter = [&] {
    Conn c("QMP");
    KVHOBJ o = c.open("Q1", KVOO_INPUT_SHARED);
    write_line(ready[1], "ready");
    auto g = c.get(o, KVGMO_WAIT | KVGMO_NO_SYNCPOINT, 100, nullptr, 120000);
    write_line(results[1], g.cc == KVCC_OK ? g.data : "failed " + std::to_string(g.reason));
    return g.cc == KVCC_OK ? 0 : 1;
  };
  pid_t a = child(waiter), b = child(waiter);
  // A ready line shows only that the queue is open, since it is written before the get starts;
  // wait_for_waiters covers the step from there to the wait.
  read_line(ready[0]);
  read_line(ready[0]);
  wait_for_waiters("QMP", 2);
  Conn c("QMP");
  KVHOBJ o = c.open("Q1", KVOO_OUTPUT);
  // Under syncpoint the message can't be got before the commit, so it is the commit that has to
  // wake the waiter.
  c.put(o, "first", KVPMO_SYNCPOINT);
  c.commit();
  std::string one = read_line(results[0]);
  EXPECT_EQ(one, "first");
  // The other is still waiting for its own commit.
  wait_for_waiters("QMP", 1);
  EXPECT_EQ(c.depth("Q1"), 0);
  c.put(o, "second", KVPMO_SYNCPOINT);
  c.commit();
  EXPECT_EQ(read_line(results[0]), "second");
  EXPECT_EQ(wait_child(a), 0);
  EXPECT_EQ(wait_child(b), 0);
}

TEST_F(Processes, ClientKilledInAUnitOfWorkHasItBackedOut) {
  {
    Conn c("QMP");
    KVHOBJ o = c.open("Q1", KVOO_OUTPUT);
    KVMD md = KVMD_DEFAULT;
    // Persistence is asked for by name here, while the second put takes the default descriptor, so
    // the backout is tried on both.
    md.Persistence = KVPER_PERSISTENT;
    c.put(o, "persistent", KVPMO_NO_SYNCPOINT, &md);
    c.put(o, "fleeting");
  }
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = child([&] {
    Conn c("QMP");
    KVHOBJ in = c.open("Q1", KVOO_INPUT_SHARED);
    KVHOBJ out = c.open("Q2", KVOO_OUTPUT);
    // KVCC_OK is 0 and the other codes a get returns are positive, so the sum is 0 only if both
    // gets worked: 0 + 2 would report "failed".
    int got = c.get(in, KVGMO_SYNCPOINT).cc + c.get(in, KVGMO_SYNCPOINT).cc;
    c.put(out, "never seen", KVPMO_SYNCPOINT);
    write_line(done[1], got == 0 ? "held" : "failed");
    ::pause();
    return 0;
  });
  // The kill must wait for this line, or the client could die before it holds anything.
  ASSERT_EQ(read_line(done[0]), "held");
  Conn c("QMP");
  EXPECT_EQ(c.depth("Q1"), 2);  // held messages are still on the queue
  KVHOBJ in = c.open("Q1", KVOO_INPUT_SHARED);
  // Depth counts the two held messages, yet another connection can't get them.
  EXPECT_EQ(c.get(in).reason, KVRC_NO_MSG_AVAILABLE);
  ::kill(pid, SIGKILL);
  // A negative result is the signal that ended the child, so this shows that it died without
  // running Conn's destructor.
  EXPECT_EQ(wait_child(pid), -SIGKILL);
  // The backout of the dead client's work wakes this get.
  auto first = c.get(in, KVGMO_WAIT | KVGMO_NO_SYNCPOINT, 100, nullptr, 120000);
  auto second = c.get(in, KVGMO_WAIT | KVGMO_NO_SYNCPOINT, 100, nullptr, 120000);
  ASSERT_EQ(first.cc, KVCC_OK) << first.reason;
  ASSERT_EQ(second.cc, KVCC_OK) << second.reason;
  EXPECT_EQ(first.data, "persistent");
  EXPECT_EQ(second.data, "fleeting");
  EXPECT_EQ(first.md.BackoutCount, 1);
  EXPECT_EQ(second.md.BackoutCount, 1);
  // The put to Q2 was in the same unit of work, so it is undone along with the gets.
  EXPECT_EQ(c.depth("Q2"), 0);
}

TEST_F(Processes, AProgramStartedByTheClientDoesNotKeepItsConnection) {
  {
    Conn c("QMP");
    KVHOBJ o = c.open("Q1", KVOO_OUTPUT);
    c.put(o, "held");
  }
  int done[2];
  ASSERT_EQ(::pipe(done), 0);
  pid_t pid = child([&] {
    Conn c("QMP");
    KVHOBJ in = c.open("Q1", KVOO_INPUT_SHARED);
    if (c.get(in, KVGMO_SYNCPOINT).cc != KVCC_OK) return 1;
    // A program started now would keep the socket open if it inherited it.
    pid_t sleeper = child([] {
      ::execl("/bin/sleep", "sleep", "600", static_cast<char *>(nullptr));
      // Reached only if execl fails.
      return 127;
    });
    // The sleeper is a grandchild of the test, which can't wait for it and needs its number to
    // kill it at the end.
    write_line(done[1], std::to_string(sleeper));
    ::pause();
    return 0;
  });
  pid_t sleeper = std::stoi(read_line(done[0]));
  ::kill(pid, SIGKILL);
  wait_child(pid);
  Conn c("QMP");
  KVHOBJ in = c.open("Q1", KVOO_INPUT_SHARED);
  // If the sleeper still held the dead client's connection, the message would stay in its unit of
  // work and this get would run out of time.
  auto g = c.get(in, KVGMO_WAIT | KVGMO_NO_SYNCPOINT, 100, nullptr, 120000);
  ::kill(sleeper, SIGKILL);
  EXPECT_EQ(g.cc, KVCC_OK) << g.reason;
  EXPECT_EQ(g.data, "held");
  EXPECT_EQ(g.md.BackoutCount, 1);
}

TEST_F(Processes, ServerKilledLosesNoCommittedPersistentMessage) {
  {
    Conn c("QMP");
    KVHOBJ o = c.open("Q1", KVOO_OUTPUT | KVOO_INPUT_SHARED);
    // Checks each put's own result; the assertion leaves only the lambda.
    auto put = [&](const char *text, int32_t persistence, int32_t options) {
      KVMD md = KVMD_DEFAULT;
      md.Persistence = persistence;
      ASSERT_EQ(c.put(o, text, options, &md).cc, KVCC_OK);
    };
    put("committed outside", KVPER_PERSISTENT, KVPMO_NO_SYNCPOINT);
    put("committed inside", KVPER_PERSISTENT, KVPMO_SYNCPOINT);
    put("third", KVPER_PERSISTENT, KVPMO_SYNCPOINT);
    c.commit();
    put("not persistent", KVPER_NOT_PERSISTENT, KVPMO_NO_SYNCPOINT);
    put("never committed", KVPER_PERSISTENT, KVPMO_SYNCPOINT);
    // A get not yet committed leaves the message where it was.
    EXPECT_EQ(c.get(o, KVGMO_SYNCPOINT).data, "committed outside");
    // Five puts, five counted: the uncommitted put counts already, and the message got under
    // syncpoint counts still.
    EXPECT_EQ(c.depth("Q1"), 5);
    qm_->kill_server();
    // This commit never reaches the server, so after the restart the get must be undone and "never
    // committed" must be gone.
    EXPECT_RESULT(c.commit(), KVCC_FAILED, KVRC_CONNECTION_BROKEN);
  }
  qm_->start();
  Conn c("QMP");
  ASSERT_EQ(c.last.cc, KVCC_OK) << c.last.reason;
  KVHOBJ o = c.open("Q1", KVOO_INPUT_SHARED);
  std::vector<std::string> got;
  for (;;) {
    auto g = c.get(o);
    if (g.cc != KVCC_OK) {
      EXPECT_EQ(g.reason, KVRC_NO_MSG_AVAILABLE);
      break;
    }
    got.push_back(g.data);
  }
  // Comparing whole vectors checks the order too. "not persistent" is missing although it was put
  // outside syncpoint: the kill takes it.
  EXPECT_EQ(got, (std::vector<std::string>{"committed outside", "committed inside", "third"}));
}

TEST_F(Processes, QuiesceEndsFailIfQuiescingCallsAndWaitsForTheRest) {
  // -1 is no reason code, so a value the thread never stored can't pass for a result.
  std::atomic<int32_t> waited{-1}, reconnect{-1};
  std::thread app([&] {
    Conn c("QMP");
    KVHOBJ o = c.open("Q1", KVOO_INPUT_SHARED);
    waited = c.get(o, KVGMO_WAIT | KVGMO_FAIL_IF_QUIESCING, 100, nullptr, KVWI_UNLIMITED).reason;
    // Still connected: a new connection is refused while the queue
    // manager quiesces.
    std::thread([&] {
      // On a thread of its own because a connection belongs to its thread; the join keeps the
      // outer connection open until this attempt has its answer.
      Conn again("QMP");
      reconnect = again.last.reason;
    }).join();
  });
  wait_for_waiters("QMP", 1);
  std::string out;
  int rc = qm_->kvqm({"stop", "QMP"}, &out);
  // Both reasons are compared only after the join, when the thread has surely stored them.
  app.join();
  EXPECT_EQ(rc, 0) << out;
  EXPECT_EQ(waited, KVRC_Q_MGR_QUIESCING);
  EXPECT_EQ(reconnect, KVRC_Q_MGR_QUIESCING);
  EXPECT_EQ(qm_->pid(), 0);
  EXPECT_NE(qm_->kvqm({"status", "QMP"}, &out), 0);
  EXPECT_NE(out.find("is not running"), std::string::npos) << out;
}

TEST_F(Processes, ImmediateStopAnswers2162AndThenTheConnectionIsBroken) {
  std::atomic<int32_t> waited{-1}, after{-1};
  std::thread app([&] {
    Conn c("QMP");
    KVHOBJ o = c.open("Q1", KVOO_INPUT_SHARED);
    // Without KVGMO_FAIL_IF_QUIESCING and with no time limit, this get is left for the immediate
    // stop to end.
    waited = c.get(o, KVGMO_WAIT, 100, nullptr, KVWI_UNLIMITED).reason;
    after = c.commit().reason;
  });
  wait_for_waiters("QMP", 1);
  std::string out;
  EXPECT_EQ(qm_->kvqm({"stop", "-i", "QMP"}, &out), 0) << out;
  app.join();
  EXPECT_EQ(waited, KVRC_Q_MGR_STOPPING);
  EXPECT_EQ(after, KVRC_CONNECTION_BROKEN);
  Conn c("QMP");
  EXPECT_RESULT(c.last, KVCC_FAILED, KVRC_Q_MGR_NOT_AVAILABLE);
}

TEST_F(Processes, CancelWaiterEndsAnotherConnectionsGet) {
  std::atomic<uint32_t> tid{0};
  std::atomic<int32_t> waited{-1};
  std::thread app([&] {
    // Status entries name their owners by the common services' number.
    tid = xihGetThreadEntry()->ThreadNumber;
    Conn c("QMP");
    KVHOBJ o = c.open("Q1", KVOO_INPUT_SHARED);
    waited = c.get(o, KVGMO_WAIT, 100, nullptr, KVWI_UNLIMITED).reason;
  });
  wait_for_waiters("QMP", 1);
  Conn c("QMP");
  int32_t cc = 0, r = 0;
  // The waiter is named by process and thread number. tid is set by now, as the thread stores it
  // before the get that wait_for_waiters saw.
  lpiSPICancelWaiter(c.h, ::getpid(), tid, 0, &cc, &r);
  EXPECT_EQ(cc, KVCC_OK);
  app.join();
  // The cancelled get reports quiescing although nobody is stopping the queue manager.
  EXPECT_EQ(waited, KVRC_Q_MGR_QUIESCING);
}

// A process that runs (a zombie left for a reaper that never comes does
// not).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The name in parentheses may itself hold spaces or parentheses, so the last one is sought; the
  // state letter is two further on. In "42 (kvqmd) Z 1" paren is 9 and line[11] is 'Z': not
  // running.
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] != 'Z';
}

std::string link_of(const std::string &path) {
  char buf[4096];
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  // readlink adds no terminator, so the length comes from n. A link that can't be read gives an
  // empty string, which matches no pipe.
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

TEST(ServerLife, HoldsNoInheritedDescriptorAndEndsWhenItsDataIsRemoved) {
  // Not close-on-exec: kvqm, and a careless server, would keep it.
  int inherited[2];
  ASSERT_EQ(::pipe(inherited), 0);
  struct stat st;
  ASSERT_EQ(::fstat(inherited[1], &st), 0);
  // Both ends of a pipe share one inode, so this one text finds either of them.
  const std::string pipe_link = "pipe:[" + std::to_string(st.st_ino) + "]";
  QueueManagerProcess qm("QMGONE");
  ::close(inherited[0]);
  ::close(inherited[1]);
  pid_t pid = qm.pid();
  ASSERT_GT(pid, 0);
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  EXPECT_EQ(link_of(fds + "/0"), "/dev/null");
  EXPECT_EQ(link_of(fds + "/1"), "/dev/null");
  for (const auto &e : std::filesystem::directory_iterator(fds))
    EXPECT_NE(link_of(e.path().string()), pipe_link) << e.path();

  // The server removes and makes files of its own there meanwhile, so a
  // file may vanish under the removal: it goes on until the directory is gone.
  const std::string data = qm.root() + "/qmgrs/QMGONE";
  // The overloads taking an error code don't throw when a file vanishes under them.
  std::error_code ec;
  std::filesystem::remove_all(data, ec);
  bool gone = false;
  // Up to 6000 rounds of 10 ms, about a minute, ended early once the process is gone.
  for (int tries = 0; tries < 6000 && !gone; ++tries) {
    if (std::filesystem::exists(data, ec)) std::filesystem::remove_all(data, ec);
    gone = !running(pid);
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone) << "kvqmd " << pid << " still runs without its data";
}

TEST(Store, AFailedCommitBacksOutAndKeepsWhatWasCommitted) {
  // The second store commit of the server fails as a full disk would.
  QueueManagerProcess qm("QMS", false, {{"KVZ_FAULTS", "kvqmd.store.commit#2*1=2/2102"}});
  qm.start();
  std::string out;
  // DEFPSIST(YES) makes the puts below persistent, as they leave persistence to the queue.
  ASSERT_EQ(qm.kvqm({"define", "QMS", "qlocal", "Q1", "DEFPSIST(YES)"}, &out), 0) << out;
  {
    Conn c("QMS");
    KVHOBJ o = c.open("Q1", KVOO_OUTPUT | KVOO_INPUT_SHARED);
    c.put(o, "kept", KVPMO_SYNCPOINT);
    EXPECT_RESULT(c.commit(), KVCC_OK, 0);
    c.put(o, "lost", KVPMO_SYNCPOINT);
    EXPECT_RESULT(c.commit(), KVCC_FAILED, KVRC_BACKED_OUT);
    // Only the failed unit of work is undone, and the connection can still be used after it.
    EXPECT_EQ(c.depth("Q1"), 1);
  }
  qm.kill_server();
  // Cleared before the restart, so that the new server runs without the fault.
  qm.set_env({});
  qm.start();
  Conn c("QMS");
  KVHOBJ o = c.open("Q1", KVOO_INPUT_SHARED);
  EXPECT_EQ(c.get(o).data, "kept");
  EXPECT_EQ(c.get(o).reason, KVRC_NO_MSG_AVAILABLE);
}

}  // namespace
}  // namespace zvo::test
