/* Fault injection for tests: make a named platform call fail on its nth
   call. Set from KVZ_FAULTS="name[#nth][*count]=cc/reason|code;..." or from
   inside a process with kvzFault. Read by both stand-in libraries and the
   stand-in queue manager. */
#ifndef ZVO_FAULT_H
#define ZVO_FAULT_H

#include "zvo/base.h"

ZVO_EXTERN_C_BEGIN

/* kvzFaultCheck results */
#define KVZ_FAULT_NONE 0
#define KVZ_FAULT_CC_REASON 1 /* *cc and *reason hold the completion code and reason */
#define KVZ_FAULT_CODE 2      /* *reason holds a 32-bit result code; *cc is 0 */

/* Arms a fault: calls nth .. nth+count-1 of name (counted from now, 1-based)
   fail; count 0 means every call from the nth on. A cc below 0 makes a
   code-form fault with reason as the code. Replaces an earlier fault of the
   same name. */
ZVO_API void kvzFault(const char *name, int32_t nth, int32_t count, int32_t cc, int32_t reason);
/* Disarms every fault, KVZ_FAULTS included. */
ZVO_API void kvzFaultClear(void);
/* Counts a call of name and says whether it fails. */
ZVO_API int32_t kvzFaultCheck(const char *name, int32_t *cc, int32_t *reason);

ZVO_EXTERN_C_END

#endif
