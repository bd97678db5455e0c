/* Trace: thread entries with their function stack and history ring, the
   process block, the trace file and the names of functions and codes.

   A traced function pushes its identifier on entry and pops on return
   (zvo::TraceGuard in lib/common/trace_guard.h does both). An identifier
   is 0xF000 in its upper half and (component << 10) + function in its
   lower half. A push stores the identifier while the depth is below 70
   and appends it to the history ring; a pop lowers the depth and appends
   (code << 16) | (identifier & 0xFFFF). The ring index wraps at 250.

   With trace on (KVZ_TRACE=on, or a list of component numbers such as
   "8,20"), entries, exits, texts and data go to $KVZ_ROOT/trace/DZO<pid>.TRC. */
#ifndef ZVO_TRACE_H
#define ZVO_TRACE_H

#include <pthread.h>

#include "zvo/base.h"

ZVO_EXTERN_C_BEGIN

#define xihSTACK_SIZE   70u
#define xihHISTORY_SIZE 250u

#define xtrFUNCTION_ID(component, function) \
  (0xF0000000u | ((((uint32_t)(component)) << 10) + ((uint32_t)(function) & 0x3FFu)))
#define xtrCOMPONENT_OF(id) ((((uint32_t)(id)) >> 10) & 0x3FFFFu)
#define xtrFUNCTION_OF(id)  (((uint32_t)(id)) & 0x3FFu)
/* A history word of an entry has 0xF000 in its upper half. */
#define xtrIS_ENTRY_WORD(w) ((((uint32_t)(w)) >> 16) == 0xF000u)

/* The thread entry. Written only by its own thread; read by dumpers
   without a lock. */
#define xihTHREAD_EYECATCHER "XIHT"
typedef struct xihTHREAD_ENTRY {
  char EyeCatcher[4];    /* "XIHT" */
  uint32_t ThreadNumber; /* 1 upwards in the process */
  int32_t StackDepth;    /* pushes not yet popped; only the first 70 are stored */
  uint32_t Stack[70];
  uint32_t HistoryIndex; /* the slot written next */
  uint32_t History[250];
  /* Private to the services. */
  uint32_t KillRequested;
  uint32_t State;
  int32_t SystemThreadId;
  uint32_t Reserved;
  struct xihTHREAD_ENTRY *pNext; /* the process's thread list */
  void *pConnections;            /* the queue-manager library's connections of the thread */
  void *pPrivate;
} xihTHREAD_ENTRY;
ZVO_ASSERT_OFFSET(xihTHREAD_ENTRY, ThreadNumber, 4);
ZVO_ASSERT_OFFSET(xihTHREAD_ENTRY, StackDepth, 8);
ZVO_ASSERT_OFFSET(xihTHREAD_ENTRY, Stack, 12);
ZVO_ASSERT_OFFSET(xihTHREAD_ENTRY, HistoryIndex, 292);
ZVO_ASSERT_OFFSET(xihTHREAD_ENTRY, History, 296);

/* The common-services control block: present while the process is
   initialised (xcsInitialize of the system subpool). */
#define xcsCSCTRL_EYECATCHER "XCSC"
typedef struct xcsCSCTRL {
  char EyeCatcher[4]; /* "XCSC" */
  uint32_t CCSID;     /* the process's own code page: KVZ_CCSID, else 819 */
  char QMName[48];    /* the system subpool's queue manager, blank padded */
  uint32_t InitCount;
  uint32_t Reserved;
} xcsCSCTRL;

/* Process flags */
#define xihPF_THREADED        0x01u /* the process runs threads (KVZ_THREADED, default 1) */
#define xihPF_LIBRARY_SIGPIPE 0x02u /* SIGPIPE is left to the library to handle */
#define xihPF_TRACE           0x04u /* trace is on */

#define xihPROCESS_EYECATCHER "XIHP"
typedef struct xihPROCESS {
  char EyeCatcher[4]; /* "XIHP" */
  int32_t Pid;
  uint32_t Flags;       /* xihPF_* */
  uint32_t ThreadCount; /* entries on the list */
  xihTHREAD_ENTRY *pFirstThread; /* in creation order; walk under xihLockThreadList */
  xcsCSCTRL *CSCtrl;             /* null while the process is not initialised */
} xihPROCESS;

/* Filled before any other function of the services runs. */
ZVO_API extern xihPROCESS xihProcess;
/* pthread key of the thread entries (pthread_getspecific gives the
   entry of a thread that has one). */
ZVO_API extern pthread_key_t xihThreadKey;

/* The calling thread's entry, made on first use; null only when there is
   no storage for it. */
ZVO_API xihTHREAD_ENTRY *xihGetThreadEntry(void);
/* Sets or clears xihPF_THREADED. */
ZVO_API void xihSetThreaded(uint32_t Threaded);
ZVO_API void xihLockThreadList(void);
/* Non-zero while the calling thread is being ended by the services
   (xcsExitThread, xcsKillThread): its unwind must go on. */
ZVO_API uint32_t xihThreadEnding(void);
ZVO_API void xihUnlockThreadList(void);

static inline void xihPush(xihTHREAD_ENTRY *pEntry, uint32_t FunctionId) {
  if (pEntry == 0) return;
  if (pEntry->StackDepth >= 0 && (uint32_t)pEntry->StackDepth < xihSTACK_SIZE)
    pEntry->Stack[pEntry->StackDepth] = FunctionId;
  pEntry->StackDepth++;
  pEntry->History[pEntry->HistoryIndex % xihHISTORY_SIZE] = FunctionId;
  pEntry->HistoryIndex = (pEntry->HistoryIndex + 1) % xihHISTORY_SIZE;
}
static inline void xihPop(xihTHREAD_ENTRY *pEntry, uint32_t FunctionId, uint32_t ReturnCode) {
  if (pEntry == 0) return;
  if (pEntry->StackDepth > 0) pEntry->StackDepth--;
  pEntry->History[pEntry->HistoryIndex % xihHISTORY_SIZE] = (ReturnCode << 16) | (FunctionId & 0xFFFFu);
  pEntry->HistoryIndex = (pEntry->HistoryIndex + 1) % xihHISTORY_SIZE;
}

/* Trace output. Each call does nothing unless trace is on for the
   component of the calling thread's current function. */
static inline int xtrOn(void) { return (xihProcess.Flags & xihPF_TRACE) != 0; }
ZVO_API void xtr_FNC_entry(uint32_t FunctionId);
ZVO_API void xtr_FNC_retcode(uint32_t FunctionId, uint32_t ReturnCode); /* low 16 bits of the code */
ZVO_API void xtr_parms(const char *pFormat, ...) __attribute__((format(printf, 1, 2)));
ZVO_API void xtr_text(const char *pFormat, ...) __attribute__((format(printf, 1, 2)));
ZVO_API void xtr_data(const void *pData, uint32_t Length);
ZVO_API void xtr_data_detail(const char *pTitle, const void *pData, uint32_t Length);

/* Function names by component. A library registers its table from a
   constructor; later registrations of a number replace earlier ones. */
typedef struct xtrFUNCTION_NAME {
  uint32_t Function;
  const char *pName;
} xtrFUNCTION_NAME;
ZVO_API void xtrRegisterFunctions(uint32_t Component, const xtrFUNCTION_NAME *pTable, uint32_t Count);
/* The name, or null when it is not known. The text stays valid. */
ZVO_API const char *xtrGetFunction(uint32_t Component, uint32_t Function);
/* A symbolic name of the code (the services' own codes, "DZOnnnn" for a
   code whose message is in the catalogue), else "0x%08X (unknown)": a
   text ending in ")" means the code was not recognised. */
ZVO_API const char *xtrFormatRC(uint32_t ReturnCode, char *pBuffer, uint32_t Length);

ZVO_EXTERN_C_END

#endif
