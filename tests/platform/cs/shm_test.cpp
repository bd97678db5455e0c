/*
 * Checks that named shared memory sets, their blocks, mutexes and events work between processes. A
 * test takes a subpool from qm(), and forked children attach to the set by name and send their
 * results back through a Pipe. Except in the racing test, the parent creates the set, fills block
 * 0 and releases the set mutex before it forks, so a child finds finished contents without
 * locking. Handles that both sides need are kept in block 0. Children leave through _exit or are
 * killed, so they do not run the test program's own cleanup.
 */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/cs/internal.h"
#include "tests/platform/cs/cs_fixture.h"

namespace {

class SharedMemory : public cstest::CsTest {
 protected:
  // A fixture object lives for one test, so made_ lets the queue manager be made on the first call
  // and only looked up on later ones.
  HSUBPOOL qm() {
    if (!made_) {
      makeQM("QMSHM");
      made_ = true;
    }
    HSUBPOOL sp;
    EXPECT_EQ(kvzSubpoolForQM("QMSHM", &sp), xcsRC_OK);
    return sp;
  }
  // Block 0 of a set this process connects to (in a child, after fork).
  static void *connectBlock0(HSUBPOOL sp, const char *name, uint32_t *rc = nullptr, HSHMEMS *set = nullptr) {
    HSHMEMS s;
    HSHMEMB b;
    HMTX m;
    uint32_t r = xcsConnectSharedMem(sp, name, 3, &s, &b, &m);
    if (rc != nullptr) *rc = r;
    if (set != nullptr) *set = s;
    // A block handle can be shared between processes, but its address has to be looked up in the
    // process that uses it.
    return xcsHSHMEMBtoPTRFn(b);
  }
  bool made_ = false;
};

// What a child process reports back through a pipe, one byte at a time.
struct Pipe {
  // fd[1] becomes -1 when a test closes the write end early, and the destructor then leaves it
  // alone.
  int fd[2];
  Pipe() { EXPECT_EQ(pipe(fd), 0); }
  ~Pipe() {
    close(fd[0]);
    if (fd[1] >= 0) close(fd[1]);
  }
  void put(char c) { (void)!write(fd[1], &c, 1); }
  // Pipe writes this small are atomic, so reports from several children on one pipe cannot mix.
  void put32(uint32_t v) { (void)!write(fd[1], &v, 4); }
  char get() {
    char c = 0;
    return read(fd[0], &c, 1) == 1 ? c : '?';
  }
  // Blocks until a report arrives or no writer is left. The end of the pipe reads as 0xFFFFFFFF.
  uint32_t get32() {
    uint32_t v = 0;
    return read(fd[0], &v, 4) == 4 ? v : 0xFFFFFFFFu;
  }
};

struct Shared {  // laid out in block 0 of the test set
  HMTX lock;
  HEV event;
};

TEST_F(SharedMemory, CreateConnectExistsMissingAndLastUser) {
  HSUBPOOL sp = qm();
  HSHMEMS set, set2;
  HSHMEMB blk, blk2;
  HMTX mutex, mutex2;
  // Creation returns with the set mutex held. The probe below needs a thread of its own, since an
  // owner that asks again is told xcsRC_MUTEX_ALREADY_HELD, not that the mutex is taken.
  ASSERT_EQ(xcsCreateSharedMemSet2(sp, "TSTSET", 0, 3, 8192, 4096, 12, &set, &blk, &mutex), xcsRC_OK);
  // The creator holds the set mutex.
  std::thread([&] { EXPECT_EQ(xcsRequestMutexSemFn(&mutex, 0), xcsRC_MUTEX_NOT_OBTAINED); }).join();
  auto *p = static_cast<unsigned char *>(xcsHSHMEMBtoPTRFn(blk));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(xcsQueryMemBlockSize(blk), 8192u);
  EXPECT_EQ(p[8191], 0);
  p[0] = 0xAB;
  EXPECT_EQ(xcsReleaseMutexSemFn(&mutex), xcsRC_OK);

  EXPECT_EQ(xcsCreateSharedMemSet2(sp, "TSTSET", 0, 3, 8192, 4096, 12, &set2, &blk2, &mutex2), xcsRC_SET_EXISTS);
  // This result still counts as a connect and fills in the same handles, so the parent has to
  // disconnect twice before it is out of the set.
  EXPECT_EQ(xcsConnectSharedMem(sp, "TSTSET", 3, &set2, &blk2, &mutex2), xcsRC_ALREADY_CONNECTED);
  EXPECT_EQ(std::memcmp(&blk2, &blk, sizeof blk), 0);
  EXPECT_EQ(std::memcmp(&mutex2, &mutex, sizeof mutex), 0);
  EXPECT_EQ(xcsConnectSharedMem(sp, "NOSUCH", 3, &set2, &blk2, &mutex2), xcsRC_NO_SUCH_SET);
  // Another queue manager, another namespace: the set is not there.
  makeQM("QMOTHER");
  HSUBPOOL other;
  ASSERT_EQ(kvzSubpoolForQM("QMOTHER", &other), xcsRC_OK);
  EXPECT_EQ(xcsConnectSharedMem(other, "TSTSET", 3, &set2, &blk2, &mutex2), xcsRC_NO_SUCH_SET);

  // A child connects and sees the same bytes; while it is connected the
  // parent's disconnects do not make it the last user.
  Pipe toParent, toChild;
  pid_t child = fork();
  if (child == 0) {
    HSHMEMS s;
    uint32_t rc;
    auto *q = static_cast<unsigned char *>(connectBlock0(sp, "TSTSET", &rc, &s));
    toParent.put32(rc);
    toParent.put32(q != nullptr ? q[0] : 0u);
    // The byte's value does not matter. Waiting for it keeps the child connected while the parent
    // drops both of its connects, which leaves the child as the last user.
    toChild.get();
    toParent.put32(xcsDisconnectSharedMem(s));
    _exit(0);
  }
  EXPECT_EQ(toParent.get32(), xcsRC_OK);
  EXPECT_EQ(toParent.get32(), 0xABu);
  EXPECT_EQ(xcsDisconnectSharedMem(set), xcsRC_OK);  // the second connect
  EXPECT_EQ(xcsDisconnectSharedMem(set), xcsRC_OK);  // the child still uses it
  EXPECT_EQ(xcsDisconnectSharedMem(set), xcsRC_NOT_CONNECTED);
  toChild.put('x');
  EXPECT_EQ(toParent.get32(), xcsRC_LAST_USER_GONE);
  waitpid(child, nullptr, 0);

  // The set outlives its users until it is destroyed.
  ASSERT_EQ(xcsConnectSharedMem(sp, "TSTSET", 3, &set, &blk, &mutex), xcsRC_OK);
  EXPECT_EQ(static_cast<unsigned char *>(xcsHSHMEMBtoPTRFn(blk))[0], 0xAB);
  EXPECT_EQ(xcsDestroySharedMemSet(set, 1), xcsRC_OK);
  EXPECT_EQ(xcsConnectSharedMem(sp, "TSTSET", 3, &set2, &blk2, &mutex2), xcsRC_NO_SUCH_SET);
  ASSERT_EQ(xcsCreateSharedMemSet2(sp, "TSTSET", 0, 3, 4096, 4096, 12, &set2, &blk2, &mutex2), xcsRC_OK);
  EXPECT_EQ(static_cast<unsigned char *>(xcsHSHMEMBtoPTRFn(blk2))[0], 0);  // a new set
  // The handle from the destroyed set must not lead into its successor of the same name. Null or
  // some other address would both do.
  EXPECT_EQ(xcsHSHMEMBtoPTRFn(blk) == xcsHSHMEMBtoPTRFn(blk2), false);
  EXPECT_EQ(xcsReleaseMutexSemFn(&mutex2), xcsRC_OK);
  EXPECT_EQ(xcsCreateSharedMemSet2(sp, "bad/name", 0, 3, 4096, 4096, 12, &set2, &blk2, &mutex2),
            xcsRC_BAD_PARAMETER);
}

TEST_F(SharedMemory, ProcessesRacingToCreateShareOneSet) {
  HSUBPOOL sp = qm();
  for (int round = 0; round < 10; ++round) {
    // Each round has to start without the set, or the children would find the previous round's set
    // and nobody would race to create it.
    kvzRemoveQMSharedMem("QMSHM");
    Pipe results;
    std::vector<pid_t> kids;
    for (int k = 0; k < 4; ++k) {
      pid_t child = fork();
      if (child == 0) {
        // Connect, else create (and mark block 0 with the creator's pid),
        // else connect again: as every user of a shared table does.
        HSHMEMS set;
        HSHMEMB blk;
        HMTX mutex;
        uint32_t rc = xcsConnectSharedMem(sp, "TSTRACE", 3, &set, &blk, &mutex);
        if (rc == xcsRC_NO_SUCH_SET) {
          rc = xcsCreateSharedMemSet2(sp, "TSTRACE", 0, 3, 4096, 4096, 12, &set, &blk, &mutex);
          if (rc == xcsRC_OK) {
            *static_cast<int32_t *>(xcsHSHMEMBtoPTRFn(blk)) = getpid();
            xcsReleaseMutexSemFn(&mutex);
          } else if (rc == xcsRC_SET_EXISTS) {
            rc = xcsConnectSharedMem(sp, "TSTRACE", 3, &set, &blk, &mutex);
          }
        }
        if (rc != xcsRC_OK) {
          // Report the code itself, so a failure names what went wrong.
          results.put32(0x80000000u | (rc >> 8));
          _exit(0);
        }
        // The creator holds this mutex until its pid is in block 0. A child that connects in
        // between waits here, and so reads the finished mark and not the zero of a new block.
        uint32_t got = xcsRequestMutexSemFn(&mutex, -1);
        auto *block0 = static_cast<int32_t *>(xcsHSHMEMBtoPTRFn(blk));
        int32_t creator = block0 != nullptr ? *block0 : -1;
        xcsReleaseMutexSemFn(&mutex);
        results.put32(got == xcsRC_OK ? static_cast<uint32_t>(creator) : 0xFFFFFFFFu);
        _exit(0);
      }
      kids.push_back(child);
    }
    // Only the children write now: a child that dies without reporting
    // ends the read instead of hanging the test.
    close(results.fd[1]);
    results.fd[1] = -1;
    std::set<uint32_t> creators;
    for (size_t k = 0; k < kids.size(); ++k) creators.insert(results.get32());
    for (pid_t k : kids) waitpid(k, nullptr, 0);
    // If the child with pid 4321 created the set, all four children report 4321 and the std::set
    // holds one value. Two creators with separate sets would leave two.
    ASSERT_EQ(creators.size(), 1u) << "round " << round << ": " << ::testing::PrintToString(creators);
    EXPECT_NE(*creators.begin(), 0xFFFFFFFFu);
    EXPECT_NE(*creators.begin(), 0u);
  }
}

TEST_F(SharedMemory, MoreBlocksAndMutexesAcrossProcesses) {
  HSUBPOOL sp = qm();
  HSHMEMS set;
  HSHMEMB blk0, blk1;
  HMTX setMutex;
  ASSERT_EQ(xcsCreateSharedMemSet2(sp, "TSTGROW", 0, 3, 4096, 4096, 12, &set, &blk0, &setMutex), xcsRC_OK);
  ASSERT_EQ(xcsAllocateMemBlock(set, 1 << 20, 0, &blk1), xcsRC_OK);
  auto *handles = static_cast<HSHMEMB *>(xcsHSHMEMBtoPTRFn(blk0));
  handles[0] = blk1;  // a block handle kept in shared memory
  static_cast<char *>(xcsHSHMEMBtoPTRFn(blk1))[(1 << 20) - 1] = 'z';
  xcsReleaseMutexSemFn(&setMutex);
  Pipe toParent;
  pid_t child = fork();
  if (child == 0) {
    auto *h = static_cast<HSHMEMB *>(connectBlock0(sp, "TSTGROW"));
    // The child learns of the second block only from the handle in block 0. Reading the last byte,
    // at offset 1048575, shows that the block is mapped to its full size.
    char *p = static_cast<char *>(xcsHSHMEMBtoPTRFn(h[0]));
    toParent.put(p != nullptr ? p[(1 << 20) - 1] : '?');
    _exit(0);
  }
  EXPECT_EQ(toParent.get(), 'z');
  waitpid(child, nullptr, 0);
  HSHMEMB bad = blk1;
  bad.Words[4] = 99;
  EXPECT_EQ(xcsHSHMEMBtoPTRFn(bad), nullptr);
  EXPECT_EQ(xcsHSHMEMBtoPTRFn(NULL_HSHMEMB), nullptr);
  EXPECT_EQ(xcsAllocateMemBlock(set, 0, 0, &blk1), xcsRC_BAD_PARAMETER);
}

TEST_F(SharedMemory, HolderKilledLeavesTheMutexRecovered) {
  HSUBPOOL sp = qm();
  HSHMEMS set;
  HSHMEMB blk;
  HMTX setMutex;
  ASSERT_EQ(xcsCreateSharedMemSet2(sp, "TSTKILL", 0, 3, 4096, 4096, 12, &set, &blk, &setMutex), xcsRC_OK);
  auto *shared = static_cast<Shared *>(xcsHSHMEMBtoPTRFn(blk));
  ASSERT_EQ(xcsAllocateMemBlock(set, 2, xcsAMB_MUTEX, &shared->lock), xcsRC_OK);
  EXPECT_TRUE(xcsHANDLE_CREATED(shared->lock));
  xcsReleaseMutexSemFn(&setMutex);
  Pipe toParent;
  pid_t child = fork();
  if (child == 0) {
    auto *sh = static_cast<Shared *>(connectBlock0(sp, "TSTKILL"));
    HMTX copy = sh->lock;  // the handle works from any copy
    // Reporting after the request returns tells the parent that the mutex is really held before it
    // probes or kills.
    toParent.put32(xcsRequestMutexSemFn(&copy, -1));
    for (;;) pause();
  }
  ASSERT_EQ(toParent.get32(), xcsRC_OK);
  EXPECT_EQ(xcsRequestMutexSemFn(&shared->lock, 0), xcsRC_MUTEX_NOT_OBTAINED);
  EXPECT_EQ(xcsRequestMutexSemFn(&shared->lock, 50), xcsRC_MUTEX_NOT_OBTAINED);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  // The killed child could not release, and waitpid makes sure that it is gone.
  // xcsRC_MUTEX_OWNER_DIED still grants the mutex: the next request finds it already held, and the
  // caller must release it. After that release a request gives plain xcsRC_OK, so the death is
  // reported once.
  EXPECT_EQ(xcsRequestMutexSemFn(&shared->lock, -1), xcsRC_MUTEX_OWNER_DIED);
  EXPECT_EQ(xcsRequestMutexSemFn(&shared->lock, 0), xcsRC_MUTEX_ALREADY_HELD);
  EXPECT_EQ(xcsReleaseMutexSemFn(&shared->lock), xcsRC_OK);
  EXPECT_EQ(xcsReleaseMutexSemFn(&shared->lock), xcsRC_NOT_OWNER);
  EXPECT_EQ(xcsRequestMutexSemFn(&shared->lock, 0), xcsRC_OK);
  EXPECT_EQ(xcsReleaseMutexSemFn(&shared->lock), xcsRC_OK);
  HMTX nothing = NULL_HMTX;
  EXPECT_EQ(xcsRequestMutexSemFn(&nothing, 0), xcsRC_BAD_HANDLE);
}

TEST_F(SharedMemory, EventPostedInOneProcessWakesAnother) {
  HSUBPOOL sp = qm();
  HSHMEMS set;
  HSHMEMB blk;
  HMTX setMutex;
  ASSERT_EQ(xcsCreateSharedMemSet2(sp, "TSTEVENT", 0, 3, 4096, 4096, 12, &set, &blk, &setMutex), xcsRC_OK);
  auto *shared = static_cast<Shared *>(xcsHSHMEMBtoPTRFn(blk));
  EXPECT_FALSE(xcsHANDLE_CREATED(shared->event));
  ASSERT_EQ(xcsCreateTypedEventSem(sp, 3, 0, &shared->event), xcsRC_OK);
  EXPECT_TRUE(xcsHANDLE_CREATED(shared->event));
  xcsReleaseMutexSemFn(&setMutex);
  EXPECT_EQ(xcsWaitEventSem(&shared->event, 10), xcsRC_EVENT_TIMED_OUT);
  Pipe toParent;
  pid_t child = fork();
  if (child == 0) {
    auto *sh = static_cast<Shared *>(connectBlock0(sp, "TSTEVENT"));
    // This is sent just before the wait, so the parent's post may come first. The test passes
    // either way, because an event stays posted until it is reset. The limit on the wait lets the
    // child end even if no post comes.
    toParent.put('w');
    toParent.put32(xcsWaitEventSem(&sh->event, 60000));
    _exit(0);
  }
  ASSERT_EQ(toParent.get(), 'w');
  EXPECT_EQ(xcsPostEventSem(&shared->event), xcsRC_OK);
  EXPECT_EQ(toParent.get32(), xcsRC_OK);
  waitpid(child, nullptr, 0);
  EXPECT_EQ(xcsPostEventSem(&shared->event), xcsRC_EVENT_ALREADY_POSTED);
  // A successful wait does not use up the post. Only the reset below makes the next wait time out.
  EXPECT_EQ(xcsWaitEventSem(&shared->event, 0), xcsRC_OK);
  EXPECT_EQ(xcsResetEventSem(&shared->event), xcsRC_OK);
  EXPECT_EQ(xcsWaitEventSem(&shared->event, 0), xcsRC_EVENT_TIMED_OUT);

  // A thread waiting without limit ends when it is killed.
  HEV local;
  ASSERT_EQ(xcsCreateTypedEventSem(sp, 3, 0, &local), xcsRC_OK);
  std::atomic<int> started{0};
  // The thread function is a lambda without captures, so its data goes through this struct. It
  // points at locals of the test, which therefore has to end the thread before it returns.
  struct Arg {
    HEV *ev;
    std::atomic<int> *started;
  } arg{&local, &started};
  HTHREAD t;
  ASSERT_EQ(xcsCreateThread(&t, xcsCT_DETACHED,
                            [](void *a) {
                              auto *x = static_cast<Arg *>(a);
                              x->started->store(1);
                              xcsWaitEventSem(x->ev, -1);
                              x->started->store(2);  // not reached: the kill ends the thread in the wait
                            },
                            &arg),
            xcsRC_OK);
  while (started.load() == 0) std::this_thread::yield();
  // The loop above waits for started to be 1, so the kill cannot come before the thread runs. A
  // value of 2 afterwards would mean that the wait had returned.
  EXPECT_EQ(xcsKillThread(t), xcsRC_OK);
  EXPECT_EQ(started.load(), 1);
  EXPECT_EQ(xcsCloseEventSem(&local), xcsRC_OK);
  EXPECT_FALSE(xcsHANDLE_CREATED(local));
}

TEST_F(SharedMemory, DamagedHeaderIsReportedNotFollowed) {
  HSUBPOOL sp = qm();
  auto listing = [] {
    std::set<std::string> names;
    DIR *d = opendir("/dev/shm");
    while (struct dirent *e = d != nullptr ? readdir(d) : nullptr) names.insert(e->d_name);
    if (d != nullptr) closedir(d);
    return names;
  };
  auto before = listing();
  HSHMEMS set;
  HSHMEMB blk;
  HMTX mutex;
  ASSERT_EQ(xcsCreateSharedMemSet2(sp, "TSTDAMAGE", 0, 3, 4096, 4096, 12, &set, &blk, &mutex), xcsRC_OK);
  xcsReleaseMutexSemFn(&mutex);
  // Only this data root's objects: tests running beside this one make
  // control objects of their own at the same time.
  const std::string ours = zvo::cs::shmName(zvo::cs::namespaceHash("QMSHM"), "").substr(1);
  std::string ctl;
  // Picks the control object that is new since before, belongs to this namespace and ends in .ctl.
  // Directory entries have no leading slash, so ours drops it and shm_open below puts it back. The
  // size test keeps n.size() - 4 from wrapping round on short names.
  for (const auto &n : listing())
    if (before.count(n) == 0 && n.rfind(ours, 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, ".ctl") == 0)
      ctl = n;
  ASSERT_FALSE(ctl.empty());
  int fd = shm_open(("/" + ctl).c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  uint32_t junk = 0x12345678;
  ASSERT_EQ(pwrite(fd, &junk, 4, 0), 4);
  close(fd);
  HSHMEMS s2;
  HSHMEMB b2;
  HMTX m2;
  EXPECT_EQ(xcsConnectSharedMem(sp, "TSTDAMAGE", 3, &s2, &b2, &m2), xcsRC_SET_DAMAGED);
  // Create must report the damage too. It may neither replace the set nor call it an ordinary
  // existing one. Removing the whole namespace is what clears it.
  EXPECT_EQ(xcsCreateSharedMemSet2(sp, "TSTDAMAGE", 0, 3, 4096, 4096, 12, &s2, &b2, &m2), xcsRC_SET_DAMAGED);
  // kvqm stop (or a test) clears the namespace.
  EXPECT_EQ(kvzRemoveQMSharedMem("QMSHM"), xcsRC_OK);
  EXPECT_EQ(xcsConnectSharedMem(sp, "TSTDAMAGE", 3, &s2, &b2, &m2), xcsRC_NO_SUCH_SET);
}

}  // namespace
