// Names of the frame's functions for the trace and the memory debug lines.
#include <cstdarg>
#include <cstdio>

#include "lib/comms/frame_ids.h"
#include "zvo/comms.h"

namespace zvo::comms::frame {
namespace {

const xtrFUNCTION_NAME kNames[] = {
    {kRrxError, "rrxError"},
    {kRrxReportError, "rrxReportError"},
    {kRriCommsError, "rriCommsError"},
    {kCccUpper, "cccUpper"},
    {kCccLower, "cccLower"},
    {kCccAllocWork, "cccAllocWork"},
    {kCccFreeWork, "cccFreeWork"},
    {kCccGetMem, "cccGetMem"},
    {kCccFreeMemOwner, "cccFreeMemOwner"},
    {kCccWaitChannelThreads, "cccWaitChannelThreads"},
    {kCcxParseIni, "ccxParseIni"},
    {kCciTcpParseIni, "cciTcpParseIni"},
    {kCciLu62ParseIni, "cciLu62ParseIni"},
    {kCccGetConfig, "cccGetConfig"},
    {kCciGetConfigCallback, "cciGetConfigCallback"},
    {kCciParseListenerParms, "cciParseListenerParms"},
    {kParseList, "ParseList"},
    {kCccJobStart, "cccJobStart"},
    {kCccJobEnd, "cccJobEnd"},
    {kCccExitHandler, "cccExitHandler"},
    {kGetPipeName, "GetPipeName"},
};

__attribute__((constructor)) void register_names() {
  xtrRegisterFunctions(kComponent, kNames, sizeof kNames / sizeof kNames[0]);
}

}  // namespace

std::span<const xtrFUNCTION_NAME> names() { return kNames; }

const char *owner_name(uint32_t owner_id) {
  const char *name = xtrGetFunction(xtrCOMPONENT_OF(owner_id), xtrFUNCTION_OF(owner_id));
  return name != nullptr ? name : "Unknown";
}

bool memory_debug_on(const cccWORK *work) {
  if (work == nullptr) return false;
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
  xtr_text("%s", line);
}

}  // namespace zvo::comms::frame
