// Trace identifiers of the frame's functions (component 20, numbered in
// lib/common/trace_ids.h) and the debug output they share.
#pragma once

#include <cstdint>

#include "lib/common/trace_guard.h"
#include "lib/common/trace_ids.h"
#include "zvo/comms.h"

namespace zvo::comms::frame {

inline constexpr uint16_t kComponent = 20;
// Component numbers callers pass for the frame's own blocks.
inline constexpr uint16_t kComponentComms = 8;

constexpr uint32_t id(fn20::Function f) { return traceId(kComponent, f); }

}  // namespace zvo::comms::frame

namespace zvo::comms::frame {

// Name of the function an owned block's OwnerId names, or "Unknown".
const char *owner_name(uint32_t owner_id);

// Debug letter m: the work has cccWF_DEBUG and the letter in DebugOptions.
bool memory_debug_on(const cccWORK *work);
// A memory debug line, to standard output and the trace.
void memory_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zvo::comms::frame
