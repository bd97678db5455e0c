// Work structures inside the library: the process chain, tokens that name a
// work where a 32-bit field must, and works made in place.
#pragma once

#include <cstdint>
#include <mutex>

#include "zvo/comms.h"

namespace zvo::comms {

// Component and function numbers of the frame's traced functions.
inline constexpr uint16_t kComponentComms = 8;
inline constexpr uint16_t kComponentChannels = 20;

// Guards the chain Works and every pNext in it.
std::mutex &works_mutex();

// The work of this process holding the token, or null. The chain is
// searched under its mutex, released again before returning: the caller
// acts on the work afterwards (the owner may free it meanwhile only if
// the caller's protocol allows that, as with the job monitor's requests).
cccWORK *find_work(uint32_t token);

// True while the address is a work structure on this process's chain.
bool is_chained(const cccWORK *work);

// The presets of a new work structure, for one made in place (on a stack):
// neither allocated nor chained, pMemChain null, no token.
void init_work(cccWORK *work);

// Calls fn(work) for each chained work under the chain mutex until fn
// returns true; returns that work, or null.
template <typename Fn> cccWORK *find_work_if(Fn fn) {
  std::lock_guard lock(works_mutex());
  for (cccWORK *w = Works; w != nullptr; w = w->pNext) {
    if (fn(w)) return w;
  }
  return nullptr;
}

}  // namespace zvo::comms
