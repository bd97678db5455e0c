// Threads: creation with a thread entry, ending, and the cooperative kill.
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <map>
#include <memory>

#include "platform/cs/internal.h"

namespace zvo::cs {
namespace {

// One per live thread with an entry. A kill sets `kill` and wakes the
// thread's own waits; the thread ends at its next wait of these services.
struct Life {
  // Guards kill and ended. The wake condition is broadcast for either flag, so a waiter rechecks
  // its own flag in a loop.
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t wake;
  bool kill = false;
  bool ended = false;
  Life() {
    pthread_condattr_t a;
    pthread_condattr_init(&a);
    // Deadlines in killableWait and xcsKillThread are read from the same clock, so setting the
    // wall clock neither stretches nor cuts a wait.
    pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
    pthread_cond_init(&wake, &a);
    pthread_condattr_destroy(&a);
  }
  ~Life() { pthread_cond_destroy(&wake); }
};

// Guards the map alone. It is released before a Life's own lock is taken, so the two are not held
// together.
pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
std::map<uint32_t, std::shared_ptr<Life>> &lives() {
  // Never destroyed: detached threads may still end while the process exits.
  static auto *m = std::make_unique<std::map<uint32_t, std::shared_ptr<Life>>>().release();
  return *m;
}
thread_local std::shared_ptr<Life> t_life;
thread_local bool t_ending = false;

// Ends the calling thread: its stack unwinds (destructors run) on the way.
[[noreturn]] void endThread(void *result) {
  // Set before the exit because pthread_exit unwinds the stack on this platform, and the catch in
  // threadMain needs the flag to let that unwinding through.
  t_ending = true;
  pthread_exit(result);
}

void forkPrepare() { pthread_mutex_lock(&g_lock); }
void forkParent() { pthread_mutex_unlock(&g_lock); }
void forkChild() {
  // Only the forking thread lives on in the child.
  auto &m = lives();
  // A forking thread without a Life matches no entry, which leaves the child's map empty.
  for (auto it = m.begin(); it != m.end();) it = it->second == t_life ? std::next(it) : m.erase(it);
  pthread_mutex_unlock(&g_lock);
}
// Holding g_lock across the fork means the child's copy of the map is not caught halfway through a
// change by another thread.
[[maybe_unused]] const int g_atfork = pthread_atfork(forkPrepare, forkParent, forkChild);

// A thread not started here gets its entry, and through threadStarted its Life, on first use. Null
// means that neither could be set up.
Life *myLife() {
  if (!t_life) xihGetThreadEntry();
  return t_life.get();
}

struct Start {
  xcsTHREAD_FN fn;
  void *arg;
  std::unique_ptr<xihTHREAD_ENTRY> entry;
};

void *threadMain(void *p) {
  std::unique_ptr<Start> start(static_cast<Start *>(p));
  // The entry changes owner here: installThreadEntry frees it itself when it fails.
  if (!installThreadEntry(start->entry.release())) return nullptr;
  xcsTHREAD_FN fn = start->fn;
  void *arg = start->arg;
  start.reset();
  try {
    fn(arg);
  } catch (...) {
    // The thread's end goes on; any other exception leaving a thread
    // would end the whole process.
    if (t_ending) throw;
  }
  return nullptr;
}

}  // namespace

// Must run on the thread that the entry describes, because it also sets that thread's t_life.
void threadStarted(xihTHREAD_ENTRY *e) {
  try {
    auto life = std::make_shared<Life>();
    pthread_mutex_lock(&g_lock);
    lives()[e->ThreadNumber] = life;
    pthread_mutex_unlock(&g_lock);
    t_life = life;
  } catch (...) {
  }
}

// The map entry goes first, so later kills find no such thread. A killer already waiting holds its
// own reference to the Life and is woken by ended.
void threadEnded(xihTHREAD_ENTRY *e) {
  std::shared_ptr<Life> life;
  pthread_mutex_lock(&g_lock);
  auto it = lives().find(e->ThreadNumber);
  if (it != lives().end()) {
    life = it->second;
    lives().erase(it);
  }
  pthread_mutex_unlock(&g_lock);
  if (life) {
    pthread_mutex_lock(&life->lock);
    life->ended = true;
    pthread_cond_broadcast(&life->wake);
    pthread_mutex_unlock(&life->lock);
  }
}

void killPoint() {
  Life *life = myLife();
  if (life == nullptr) return;
  pthread_mutex_lock(&life->lock);
  bool kill = life->kill;
  pthread_mutex_unlock(&life->lock);
  if (kill) endThread(nullptr);
}

// Waits ns nanoseconds, or without limit when ns is negative. A kill cuts the wait short, and the
// call then does not return.
void killableWait(int64_t ns) {
  Life *life = myLife();
  if (life == nullptr) {
    // Without a Life there is nothing to wake the thread, so an endless wait becomes a sleep of
    // about 146 years.
    if (ns < 0) ns = INT64_MAX / 2;
    struct timespec ts{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    // nanosleep writes the time left back into ts, so a signal resumes the sleep instead of
    // restarting it.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
    return;
  }
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  if (ns >= 0) {
    deadline.tv_sec += static_cast<time_t>(ns / 1000000000);
    deadline.tv_nsec += static_cast<long>(ns % 1000000000);
    // Carries into seconds: 700000000 ns now plus a wait of 1.5 s gives 1200000000, which becomes
    // two more seconds and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
      deadline.tv_sec++;
      deadline.tv_nsec -= 1000000000L;
    }
  }
  pthread_mutex_lock(&life->lock);
  int err = 0;
  // Testing kill under the lock catches a kill that came before the wait, and the loop absorbs
  // spurious wakeups.
  while (!life->kill && err != ETIMEDOUT) {
    err = ns < 0 ? pthread_cond_wait(&life->wake, &life->lock)
                 : pthread_cond_timedwait(&life->wake, &life->lock, &deadline);
  }
  bool kill = life->kill;
  pthread_mutex_unlock(&life->lock);
  // Done after the unlock, since endThread does not return and the lock would stay held.
  if (kill) endThread(nullptr);
}

}  // namespace zvo::cs

using namespace zvo::cs;

extern "C" {

uint32_t xcsCreateThread(HTHREAD *phThread, uint32_t Flags, xcsTHREAD_FN pFunction, void *pArgument) {
  if (pFunction == nullptr) return xcsRC_BAD_PARAMETER;
  ensureProcess();
  if (uint32_t rc = injected("xcsCreateThread"); rc != 0) return rc;
  if ((xihProcess.Flags & xihPF_THREADED) == 0 && (Flags & xcsCT_SERVICE) == 0) return xcsRC_NO_THREADS;
  std::unique_ptr<xihTHREAD_ENTRY> entry(newThreadEntry());
  if (!entry) return xcsRC_NO_RESOURCES;
  // Read now, because the entry moves into start and the new thread may already have freed it once
  // pthread_create returns.
  uint32_t number = entry->ThreadNumber;
  try {
    auto start = std::make_unique<Start>(Start{pFunction, pArgument, std::move(entry)});
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t t;
    // On failure start still owns the entry and frees both on return.
    int err = pthread_create(&t, &attr, threadMain, start.get());
    pthread_attr_destroy(&attr);
    if (err != 0) return err == EAGAIN ? xcsRC_NO_RESOURCES : xcsRC_SYSTEM_ERROR;
    start.release();  // the new thread owns it
  } catch (...) {
    return xcsRC_NO_RESOURCES;
  }
  if (phThread != nullptr) *phThread = number;
  return xcsRC_OK;
}

void xcsExitThread(uint32_t ReturnCode) { endThread(reinterpret_cast<void *>(static_cast<uintptr_t>(ReturnCode))); }

uint32_t xihThreadEnding(void) { return t_ending ? 1u : 0u; }

uint32_t xcsKillThread(uint32_t ThreadNumber) {
  std::shared_ptr<Life> life;
  pthread_mutex_lock(&g_lock);
  auto it = lives().find(ThreadNumber);
  if (it != lives().end()) life = it->second;
  pthread_mutex_unlock(&g_lock);
  if (!life) return xcsRC_NO_SUCH_THREAD;
  if (life == t_life) return xcsRC_BAD_PARAMETER;  // a thread ends itself with xcsExitThread
  // unlinkEntry takes this same lock before an entry is freed, so no entry disappears during the
  // walk.
  xihLockThreadList();
  for (auto *e = xihProcess.pFirstThread; e != nullptr; e = e->pNext)
    if (e->ThreadNumber == ThreadNumber) __atomic_store_n(&e->KillRequested, 1u, __ATOMIC_RELAXED);
  xihUnlockThreadList();
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  // The wait for the end is limited to two seconds. After a timeout kill stays set, so the thread
  // still ends at its next wait or kill point.
  deadline.tv_sec += 2;
  pthread_mutex_lock(&life->lock);
  life->kill = true;
  pthread_cond_broadcast(&life->wake);
  int err = 0;
  while (!life->ended && err != ETIMEDOUT) err = pthread_cond_timedwait(&life->wake, &life->lock, &deadline);
  bool ended = life->ended;
  pthread_mutex_unlock(&life->lock);
  return ended ? xcsRC_OK : xcsRC_THREAD_NOT_ENDED;
}

}  // extern "C"
