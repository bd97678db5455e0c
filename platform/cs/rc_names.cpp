// Symbolic names of result codes, for traces and dumps.
#include <cstdio>
#include <cstring>

#include "platform/cs/internal.h"

namespace {

// Turns a numeric result code into readable text in a buffer the caller supplies. The lookup tries
// the fixed table first, then the message catalogue, and falls back to plain hexadecimal, so every
// code gets some text. Nothing is allocated and no state is changed here.
struct RcName {
  uint32_t code;
  const char *name;
};

// Searched linearly, so order matters only if two entries share a value. A code left out here
// still prints, through the catalogue or hexadecimal form.
constexpr RcName kNames[] = {
    {xcsRC_EVENT_ALREADY_POSTED, "xcsRC_EVENT_ALREADY_POSTED"},
    {xcsRC_LAST_USER_GONE, "xcsRC_LAST_USER_GONE"},
    {xcsRC_ALREADY_INITIALISED, "xcsRC_ALREADY_INITIALISED"},
    {xcsRC_SUBPOOL_INITIALISED, "xcsRC_SUBPOOL_INITIALISED"},
    {xcsRC_MUTEX_NOT_OBTAINED, "xcsRC_MUTEX_NOT_OBTAINED"},
    {xcsRC_MUTEX_OWNER_DIED, "xcsRC_MUTEX_OWNER_DIED"},
    {xcsRC_ALREADY_CONNECTED, "xcsRC_ALREADY_CONNECTED"},
    {xcsRC_CCSIDS_DIFFER, "xcsRC_CCSIDS_DIFFER"},
    {xcsRC_MESSAGE_TRUNCATED, "xcsRC_MESSAGE_TRUNCATED"},
    {xcsRC_SIGNAL_REGISTERED, "xcsRC_SIGNAL_REGISTERED"},
    {xcsRC_CONVERSION_LOSSY, "xcsRC_CONVERSION_LOSSY"},
    {xcsRC_THREAD_NOT_ENDED, "xcsRC_THREAD_NOT_ENDED"},
    {xcsRC_EVENT_TIMED_OUT, "xcsRC_EVENT_TIMED_OUT"},
    {xcsRC_PROGRAM_NOT_STARTED, "xcsRC_PROGRAM_NOT_STARTED"},
    {xcsRC_NO_SUCH_SET, "xcsRC_NO_SUCH_SET"},
    {xcsRC_SET_NOT_CREATED, "xcsRC_SET_NOT_CREATED"},
    {xcsRC_SET_EXISTS, "xcsRC_SET_EXISTS"},
    {xcsRC_NO_THREADS, "xcsRC_NO_THREADS"},
    {xcsRC_BAD_PARAMETER, "xcsRC_BAD_PARAMETER"},
    {xcsRC_BAD_HANDLE, "xcsRC_BAD_HANDLE"},
    {xcsRC_SET_DAMAGED, "xcsRC_SET_DAMAGED"},
    {xcsRC_NAME_REFUSED, "xcsRC_NAME_REFUSED"},
    {xcsRC_LOAD_FAILED, "xcsRC_LOAD_FAILED"},
    {xcsRC_NO_SUCH_FUNCTION, "xcsRC_NO_SUCH_FUNCTION"},
    {xcsRC_NO_SUCH_MESSAGE, "xcsRC_NO_SUCH_MESSAGE"},
    {xcsRC_NOT_INITIALISED, "xcsRC_NOT_INITIALISED"},
    {xcsRC_NOT_OWNER, "xcsRC_NOT_OWNER"},
    {xcsRC_INI_DAMAGED, "xcsRC_INI_DAMAGED"},
    {xcsRC_VALUE_TOO_LONG, "xcsRC_VALUE_TOO_LONG"},
    {xcsRC_NO_QMGR, "xcsRC_NO_QMGR"},
    {xcsRC_NO_SUCH_THREAD, "xcsRC_NO_SUCH_THREAD"},
    {xcsRC_SET_FULL, "xcsRC_SET_FULL"},
    {xcsRC_FILE_ERROR, "xcsRC_FILE_ERROR"},
    {xcsRC_PROCESS_GONE, "xcsRC_PROCESS_GONE"},
    {xcsRC_NO_SUCH_USER, "xcsRC_NO_SUCH_USER"},
    {xcsRC_BAD_POINTER, "xcsRC_BAD_POINTER"},
    {xcsRC_SYSTEM_ERROR, "xcsRC_SYSTEM_ERROR"},
    {xcsRC_MUTEX_UNUSABLE, "xcsRC_MUTEX_UNUSABLE"},
    {xcsRC_MUTEX_ALREADY_HELD, "xcsRC_MUTEX_ALREADY_HELD"},
    {xcsRC_NOT_CONNECTED, "xcsRC_NOT_CONNECTED"},
    {xcsRC_NOT_OURS, "xcsRC_NOT_OURS"},
    {xcsRC_NO_RESOURCES, "xcsRC_NO_RESOURCES"},
    {xcsRC_CONVERSION_UNSUPPORTED, "xcsRC_CONVERSION_UNSUPPORTED"},
    {xcsRC_PAIR_UNSUPPORTED, "xcsRC_PAIR_UNSUPPORTED"},
    {xcsRC_STANZA_NOT_FOUND, "xcsRC_STANZA_NOT_FOUND"},
    {xcsRC_INI_NOT_FOUND, "xcsRC_INI_NOT_FOUND"},
    {xcsRC_QMGR_NOT_AVAILABLE, "xcsRC_QMGR_NOT_AVAILABLE"},
};

}  // namespace

extern "C" const char *xtrFormatRC(uint32_t ReturnCode, char *pBuffer, uint32_t Length) {
  // Returns an empty literal rather than null, so the result can go straight into a format string.
  if (pBuffer == nullptr || Length == 0) return "";
  const char *name = nullptr;
  // The scan has no early exit: with duplicate codes the last entry wins.
  for (const auto &n : kNames)
    if (n.code == ReturnCode) name = n.name;
  // Set after the scan, so zero reads "OK" whatever the table holds.
  if (ReturnCode == 0) name = "OK";
  if (name != nullptr) {
    // snprintf cuts to Length - 1 characters and terminates: with Length 6, "xcsRC_BAD_HANDLE"
    // becomes "xcsRC".
    std::snprintf(pBuffer, Length, "%s", name);
  } else if ((ReturnCode & ZVO_INTERNAL_CODE_BIT) == 0 && zvo::cs::catalogueHas(ReturnCode & 0xFFFFu)) {
    // Just the low 16 bits are looked up and printed: 0x2035, if in the catalogue and without the
    // internal bit, gives "DZO2035".
    std::snprintf(pBuffer, Length, "DZO%04X", ReturnCode & 0xFFFFu);
  } else {
    // Keeps all 32 bits, so 0x1A gives "0x0000001A (unknown)"; the full text needs 21 bytes with
    // its terminator.
    std::snprintf(pBuffer, Length, "0x%08X (unknown)", ReturnCode);
  }
  return pBuffer;
}
