// The guard every traced function holds for its whole body:
//
//   uint32_t rrxSomething(cccWORK *pWork) {
//     zvo::TraceGuard tg(0xF000502A);          // or tg(id, pWork->pThreadEntry)
//     ...
//     return tg.exit(rc);
//   }
//
// Entry pushes the identifier on the thread's function stack and history
// ring (and writes the entry to the trace when it is on); leaving the scope
// pops it and records the last code given to exit() (0 when none was),
// also when an exception or a thread end unwinds the frame.
#pragma once

#include <cstdint>

#include "zvo/trace.h"

namespace zvo {

constexpr uint32_t traceId(uint32_t component, uint32_t function) {
  return xtrFUNCTION_ID(component, function);
}

class TraceGuard {
 public:
  explicit TraceGuard(uint32_t id) noexcept : TraceGuard(id, xihGetThreadEntry()) {}
  // With the thread entry at hand (a work structure's copy); a null entry
  // falls back to the calling thread's.
  TraceGuard(uint32_t id, void *threadEntry) noexcept
      : id_(id),
        entry_(threadEntry != nullptr ? static_cast<xihTHREAD_ENTRY *>(threadEntry) : xihGetThreadEntry()) {
    xihPush(entry_, id_);
    if (xtrOn()) xtr_FNC_entry(id_);
  }
  TraceGuard(const TraceGuard &) = delete;
  TraceGuard &operator=(const TraceGuard &) = delete;
  ~TraceGuard() {
    if (xtrOn()) xtr_FNC_retcode(id_, rc_);
    xihPop(entry_, id_, rc_);
  }

  // Records the code the function returns, and hands it back.
  uint32_t exit(uint32_t rc) noexcept {
    rc_ = rc;
    return rc;
  }
  uint32_t id() const noexcept { return id_; }
  xihTHREAD_ENTRY *entry() const noexcept { return entry_; }

 private:
  uint32_t id_;
  uint32_t rc_ = 0;
  xihTHREAD_ENTRY *entry_;
};

}  // namespace zvo

// The catch-all of an exported function: no exception leaves it, but the
// unwind of a thread that the common services are ending passes through.
//   try { ... } ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
#define ZVO_BOUNDARY_CATCH(...)      \
  catch (...) {                      \
    if (xihThreadEnding()) throw;    \
    __VA_ARGS__;                     \
  }
