// Trace identifiers of the frame's functions (component 20) and the
// debug output they share.
#pragma once

#include <cstdint>
#include <span>

#include "lib/common/trace_guard.h"
#include "zvo/comms.h"

namespace zvo::comms::frame {

inline constexpr uint16_t kComponent = 20;
// Component numbers callers pass for the frame's own blocks.
inline constexpr uint16_t kComponentComms = 8;

enum Function : uint16_t {
  kRrxError = 440,
  kRrxReportError = 42,
  kRriCommsError = 43,
  kCccUpper = 44,
  kCccLower = 442,
  kCccAllocWork = 397,
  kCccFreeWork = 398,
  kCccGetMem = 399,
  kCccFreeMemOwner = 400,
  kCccWaitChannelThreads = 401,
  kCcxParseIni = 402,
  kCciTcpParseIni = 403,
  kCciLu62ParseIni = 404,
  kCccGetConfig = 405,
  kCciGetConfigCallback = 406,
  kCciParseListenerParms = 407,
  kParseList = 408,
  kCccJobStart = 410,
  kCccJobEnd = 411,
  kCccExitHandler = 412,
  kGetPipeName = 413,
};

constexpr uint32_t id(Function f) { return traceId(kComponent, f); }

}  // namespace zvo::comms::frame

namespace zvo::comms::frame {

// The names of the frame's traced functions, by number.
std::span<const xtrFUNCTION_NAME> names();

// Name of the function an owned block's OwnerId names, or "Unknown".
const char *owner_name(uint32_t owner_id);

// Debug letter m: the work has cccWF_DEBUG and the letter in DebugOptions.
bool memory_debug_on(const cccWORK *work);
// A memory debug line, to standard output and the trace.
void memory_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace zvo::comms::frame
