// The owner names and the debug lines of the frame's memory functions.
#include <cstdarg>
#include <cstdio>

#include "lib/comms/frame_ids.h"
#include "zvo/comms.h"

namespace zvo::comms::frame {

// Names the owners of memory blocks and writes the memory debug lines. memory_line tests no switch
// itself, so callers have to ask memory_debug_on first.
const char *owner_name(uint32_t owner_id) {
  const char *name = xtrGetFunction(xtrCOMPONENT_OF(owner_id), xtrFUNCTION_OF(owner_id));
  return name != nullptr ? name : "Unknown";
}

bool memory_debug_on(const cccWORK *work) {
  if (work == nullptr) return false;
  // Pairs with the atomic updates in cccDebugOptions, which may run on another thread.
  const uint32_t flags = __atomic_load_n(&work->WorkFlags, __ATOMIC_RELAXED);
  const uint32_t letters = __atomic_load_n(&work->DebugOptions, __ATOMIC_RELAXED);
  return (flags & cccWF_DEBUG) != 0 && (letters & cccDBG_MEMORY) != 0;
}

void memory_line(const char *format, ...) {
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  std::fputs(line, stdout);
  std::fflush(stdout);
  // Passed as an argument, so a percent sign in the finished line is not read as a format.
  xtr_text("%s", line);
}

}  // namespace zvo::comms::frame
