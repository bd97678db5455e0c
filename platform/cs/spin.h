// A short busy wait before a blocking one. On an idle machine a thread that
// sleeps for its partner's answer pays tens of microseconds to be woken,
// more than the answer itself takes between two local processes; so a
// reader that expects an answer soon looks again for a while first.
// KVZ_SPIN_US bounds the look (microseconds, default 200; 0 turns it off).
// The look adapts: a reader whose answers come later than the bound stops
// looking (an idle partner costs no CPU) until a wait ends within it again.
#pragma once

#include <sched.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

#include <cstdlib>
#include <cstdint>
#include <ctime>
#include <mutex>

namespace zvo {

inline long spin_budget_us() {
  static const long budget = [] {
    const char *e = std::getenv("KVZ_SPIN_US");
    if (e == nullptr || *e == '\0') return 200L;
    char *end = nullptr;
    const long v = std::strtol(e, &end, 10);
    return *end == '\0' && v >= 0 && v <= 100000 ? v : 200L;
  }();
  return budget;
}

class AdaptiveSpin {
 public:
  // Calls ready() until it returns true or the budget is spent; true when
  // ready() said so. A false answer is followed by the caller's blocking
  // wait, which done() is told the end of.
  template <typename Ready>
  bool spin(Ready ready) {
    const long budget = spin_budget_us();
    started_ = now_us();
    if (budget <= 0 || !looking_) return false;
    for (unsigned n = 0;; ++n) {
      if (ready()) return true;
      if (now_us() - started_ > budget) return false;
      // Where the partner waits for this CPU, it gets it.
      if ((n & 15) == 15) sched_yield();
    }
  }
  // Held over the blocking wait after a spin that found nothing: a wait
  // that ends soon enough makes the next one look first again.
  class Blocking {
   public:
    explicit Blocking(AdaptiveSpin &s) : s_(s) {}
    ~Blocking() { s_.looking_ = now_us() - s_.started_ <= 2 * spin_budget_us(); }
    Blocking(const Blocking &) = delete;
    Blocking &operator=(const Blocking &) = delete;

   private:
    AdaptiveSpin &s_;
  };

  // A non-blocking recv looked for within the budget: true when it ended
  // otherwise than with "nothing yet" (*n and *err as recv left them).
  bool recv(int fd, void *buf, size_t len, ssize_t *n, int *err) {
    return spin([&] {
      *n = ::recv(fd, buf, len, MSG_DONTWAIT);
      *err = *n < 0 ? errno : 0;
      return *n >= 0 || (*err != EAGAIN && *err != EWOULDBLOCK && *err != EINTR);
    });
  }

 private:
  static int64_t now_us() {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return int64_t{t.tv_sec} * 1000000 + t.tv_nsec / 1000;
  }
  int64_t started_ = 0;
  bool looking_ = true;
};

// A mutex held for a few microseconds at a time (one request of a queue
// manager's connection) is waited for awake a little before its waiter
// sleeps: a sleep and the holder's wake-up cost more than the wait.
// KVZ_SPIN_US=0 turns the looking off.
class SpinningMutex {
 public:
  void lock() {
    if (m_.try_lock()) return;
    if (spin_budget_us() > 0) {
      for (int n = 0; n < kTries; ++n) {
        relax();
        if (m_.try_lock()) return;
      }
    }
    m_.lock();
  }
  bool try_lock() { return m_.try_lock(); }
  void unlock() { m_.unlock(); }

 private:
  static constexpr int kTries = 1000;
  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::mutex m_;
};

}  // namespace zvo
