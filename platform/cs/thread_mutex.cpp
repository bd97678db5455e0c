// Thread mutexes: one word each, an index into this process's table.
#include <errno.h>
#include <pthread.h>
#include <time.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "platform/cs/internal.h"

namespace zvo::cs {
namespace {

struct Slot {
  pthread_mutex_t mutex;
  bool used = false;
};

// Slots are never moved (deque) and never given back to the system, so a
// handle stays a valid index; a destroyed slot is reused by a later create.
struct Table {
  std::mutex lock;
  std::deque<Slot> slots;
};
Table &table() {
  static Table t;
  return t;
}

Slot *slotOf(HTMTX h) {
  if (h == 0) return nullptr;
  auto &t = table();
  std::lock_guard g(t.lock);
  if (h > t.slots.size()) return nullptr;
  Slot &s = t.slots[h - 1];
  return s.used ? &s : nullptr;
}

}  // namespace

// A deadline "timeout milliseconds from now" on CLOCK_REALTIME.
struct timespec deadlineAfter(int32_t ms, clockid_t clock) {
  struct timespec ts;
  clock_gettime(clock, &ts);
  ts.tv_sec += ms / 1000;
  ts.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
  if (ts.tv_nsec >= 1000000000L) {
    ts.tv_sec++;
    ts.tv_nsec -= 1000000000L;
  }
  return ts;
}

}  // namespace zvo::cs

using namespace zvo::cs;

extern "C" {

uint32_t xcsCreateThreadMutexSem(HTMTX *phMutex, uint32_t /*Options*/) {
  if (phMutex == nullptr) return xcsRC_BAD_PARAMETER;
  if (uint32_t rc = injected("xcsCreateThreadMutexSem"); rc != 0) return rc;
  try {
    std::atomic_ref<HTMTX> handle(*phMutex);
    if (handle.load() != 0) return xcsRC_OK;
    auto &t = table();
    HTMTX made = 0;
    {
      std::lock_guard g(t.lock);
      size_t i = 0;
      while (i < t.slots.size() && t.slots[i].used) ++i;
      if (i == t.slots.size()) t.slots.emplace_back();
      Slot &s = t.slots[i];
      pthread_mutexattr_t attr;
      pthread_mutexattr_init(&attr);
      pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ERRORCHECK);
      int err = pthread_mutex_init(&s.mutex, &attr);
      pthread_mutexattr_destroy(&attr);
      if (err != 0) return xcsRC_NO_RESOURCES;
      s.used = true;
      made = static_cast<HTMTX>(i + 1);
    }
    HTMTX expected = 0;
    if (!handle.compare_exchange_strong(expected, made)) {
      // Another thread created it first: ours goes back.
      std::lock_guard g(t.lock);
      pthread_mutex_destroy(&t.slots[made - 1].mutex);
      t.slots[made - 1].used = false;
    }
    return xcsRC_OK;
  } catch (...) {
    return xcsRC_NO_RESOURCES;
  }
}

uint32_t xcsRequestThreadMutexSem(HTMTX hMutex, int32_t Timeout) {
  Slot *s = slotOf(hMutex);
  if (s == nullptr) return xcsRC_BAD_HANDLE;
  if (uint32_t rc = injected("xcsRequestThreadMutexSem"); rc != 0) return rc;
  int err;
  if (Timeout < 0) {
    err = pthread_mutex_lock(&s->mutex);
  } else if (Timeout == 0) {
    err = pthread_mutex_trylock(&s->mutex);
  } else {
    struct timespec ts = deadlineAfter(Timeout, CLOCK_REALTIME);
    err = pthread_mutex_timedlock(&s->mutex, &ts);
  }
  switch (err) {
    case 0:
      return xcsRC_OK;
    case EBUSY:
    case ETIMEDOUT:
      return xcsRC_MUTEX_NOT_OBTAINED;
    case EDEADLK:
      return xcsRC_MUTEX_ALREADY_HELD;
    default:
      return xcsRC_SYSTEM_ERROR;
  }
}

uint32_t xcsReleaseThreadMutexSem(HTMTX hMutex) {
  Slot *s = slotOf(hMutex);
  if (s == nullptr) return xcsRC_BAD_HANDLE;
  int err = pthread_mutex_unlock(&s->mutex);
  return err == 0 ? xcsRC_OK : err == EPERM ? xcsRC_NOT_OWNER : xcsRC_SYSTEM_ERROR;
}

uint32_t xcsDestroyThreadMutexSem(HTMTX *phMutex) {
  if (phMutex == nullptr) return xcsRC_BAD_PARAMETER;
  HTMTX h = std::atomic_ref<HTMTX>(*phMutex).exchange(0);
  if (h == 0) return xcsRC_OK;
  try {
    auto &t = table();
    std::lock_guard g(t.lock);
    if (h > t.slots.size() || !t.slots[h - 1].used) return xcsRC_BAD_HANDLE;
    Slot &s = t.slots[h - 1];
    if (pthread_mutex_destroy(&s.mutex) == EBUSY) {
      // Still held: leave it in place rather than destroy a held mutex.
      *phMutex = h;
      return xcsRC_MUTEX_NOT_OBTAINED;
    }
    s.used = false;
    return xcsRC_OK;
  } catch (...) {
    return xcsRC_SYSTEM_ERROR;
  }
}

}  // extern "C"
