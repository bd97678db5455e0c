/* Common services: memory, locks, events, threads, programs, modules,
   shared memory, ini files, process values, the message catalogue,
   failure records, code pages, time, users and option parsing.

   Results are 32-bit codes with the class in the top byte (ZVO_CLASS in
   base.h); only class 0x20 or 0x40 fails. Handles pass by value as blocks
   of 32-bit words, except where a function fills or changes one.
   Every descriptor these services open is close-on-exec.

   Places: KVZ_ROOT (default /var/zvo) holds kvz.ini, qm.ini (the file of a
   process without a queue manager, beside kvz.ini), qmgrs/<QM>/ (qm.ini,
   errors/DZOERR01.LOG), errors/ (system log DZOERR01.LOG and failure
   records), trace/. KVZ_INSTALL holds bin/, lib/ and msg/dzo.cat. */
#ifndef ZVO_CS_H
#define ZVO_CS_H

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include "zvo/base.h"

ZVO_EXTERN_C_BEGIN

/* ======================================================================
   Result codes
   ====================================================================== */
#define xcsRC_OK                   0x00000000u
#define xcsRC_EVENT_ALREADY_POSTED 0x00806019u /* post of a posted event */
#define xcsRC_LAST_USER_GONE       0x00806043u /* disconnect: no process uses the set now */
#define xcsRC_ALREADY_INITIALISED  0x00806066u /* the process was initialised before */
#define xcsRC_SUBPOOL_INITIALISED  0x00806092u /* the subpool was initialised before */
#define xcsRC_MUTEX_NOT_OBTAINED   0x10806020u /* try on a held mutex, or a wait timed out */
#define xcsRC_MUTEX_OWNER_DIED     0x10806079u /* obtained; its holder ended while holding it */
#define xcsRC_ALREADY_CONNECTED    0x10806085u /* this process had connected the set before */
#define xcsRC_CCSIDS_DIFFER        0x10806111u /* the two code pages need conversion */
#define xcsRC_MESSAGE_TRUNCATED    0x10806133u /* message formatted, cut to the buffer */
#define xcsRC_SIGNAL_REGISTERED    0x10806159u /* the signal was registered before */
#define xcsRC_CONVERSION_LOSSY     0x10806113u /* converted; some characters had no equivalent */
#define xcsRC_THREAD_NOT_ENDED     0x1080610Fu /* kill asked for; the thread has not ended yet */
#define xcsRC_EVENT_TIMED_OUT      0x20806009u /* event wait timed out */
#define xcsRC_PROGRAM_NOT_STARTED  0x20806024u /* program could not be started */
#define xcsRC_NO_SUCH_SET          0x20806034u /* connect: no such shared-memory set */
#define xcsRC_SET_NOT_CREATED      0x20806036u /* create: the set could not be made */
#define xcsRC_SET_EXISTS           0x20806038u /* create: the set exists */
#define xcsRC_NO_THREADS           0x20806059u /* threads are not available */
#define xcsRC_BAD_PARAMETER        0x20806100u /* a null or out-of-range argument */
#define xcsRC_BAD_HANDLE           0x20806101u /* a handle that names nothing (any more) */
#define xcsRC_SET_DAMAGED          0x20806102u /* a set's control header is not valid */
#define xcsRC_NAME_REFUSED         0x20806103u /* a module name with "/" or ".." that is not absolute */
#define xcsRC_LOAD_FAILED          0x20806104u /* module not found or not loadable */
#define xcsRC_NO_SUCH_FUNCTION     0x20806105u /* entry point not in the module */
#define xcsRC_NO_SUCH_MESSAGE      0x20806106u /* the catalogue has no such message */
#define xcsRC_NOT_INITIALISED      0x20806108u /* subpool not initialised */
#define xcsRC_NOT_OWNER            0x20806109u /* release of a mutex this thread does not hold */
#define xcsRC_INI_DAMAGED          0x2080610Au /* ini file not readable as stanzas */
#define xcsRC_VALUE_TOO_LONG       0x2080610Bu /* value longer than the buffer or the limit */
#define xcsRC_NO_QMGR              0x2080610Du /* the value needs a queue manager; the subpool has none */
#define xcsRC_NO_SUCH_THREAD       0x2080610Eu
#define xcsRC_SET_FULL             0x20806110u /* no room for another block, mutex or event */
#define xcsRC_FILE_ERROR           0x20806112u /* a file could not be read or written */
#define xcsRC_PROCESS_GONE         0x20806114u /* xcsCheckProcess: no such process (or a zombie) */
#define xcsRC_NO_SUCH_USER         0x20806115u
#define xcsRC_BAD_POINTER          0x20806116u /* xcsCheckPointer: not accessible */
#define xcsRC_SYSTEM_ERROR         0x20806117u /* an unexpected system-call failure */
#define xcsRC_MUTEX_UNUSABLE       0x2080611Au /* its holder died and it was not made consistent */
#define xcsRC_MUTEX_ALREADY_HELD   0x2080611Bu /* this thread holds it already */
#define xcsRC_NOT_CONNECTED        0x2080611Cu /* the process has not connected the set */
#define xcsRC_NOT_OURS             0x2080611Du /* a shared-memory object or lock file of another user, or open to all: refused */
#define xcsRC_NO_RESOURCES         0x20006037u /* no storage or no system resource */
#define xcsRC_CONVERSION_UNSUPPORTED 0x20006050u /* a CCSID the services do not know */
#define xcsRC_PAIR_UNSUPPORTED     0x20006053u /* no conversion between the two CCSIDs */
#define xcsRC_STANZA_NOT_FOUND     0x10006164u /* ini browse: no callback took a stanza */
#define xcsRC_INI_NOT_FOUND        0x20006166u /* ini browse: no such file */
#define xcsRC_QMGR_NOT_AVAILABLE   0x40006004u /* the queue manager does not exist */

/* ======================================================================
   Handles: blocks of words, compared and copied whole. Word 4 of a mutex
   and of an event handle is non-zero once it is created. Mutex, event,
   set and block handles hold no address: they may be copied into shared
   memory and used by any process of the same data root.
   ====================================================================== */
typedef struct HSUBPOOL { uint32_t Words[4]; } HSUBPOOL;
typedef struct HMTX { uint32_t Words[11]; } HMTX;     /* mutex in shared memory */
typedef struct HEV { uint32_t Words[11]; } HEV;       /* event, works across processes */
typedef struct HSHMEMS { uint32_t Words[7]; } HSHMEMS; /* shared-memory set */
typedef struct HSHMEMB { uint32_t Words[9]; } HSHMEMB; /* block of a set */
typedef uint32_t HTMTX;   /* thread mutex of one process; 0 until created */
typedef uint32_t HTHREAD; /* thread: its thread number */
typedef uint32_t HLIB;    /* loaded module; 0 none */
ZVO_ASSERT_SIZE(HSUBPOOL, 16);
ZVO_ASSERT_SIZE(HMTX, 44);
ZVO_ASSERT_SIZE(HEV, 44);
ZVO_ASSERT_SIZE(HSHMEMS, 28);
ZVO_ASSERT_SIZE(HSHMEMB, 36);

/* Word 4: zero means not created (mutex and event handles). */
#define xcsHANDLE_CREATED(h) ((h).Words[4] != 0)

/* Subpool kinds (word 0). A connection subpool names a queue manager; it
   comes from the queue-manager library (lpiQueryHpool). */
#define xcsSP_NULL       0u
#define xcsSP_SYSTEM     1u
#define xcsSP_MINI       2u
#define xcsSP_CONNECTION 3u

#ifdef __cplusplus
#define xcsHANDLE_VALUE(T, ...) (T{__VA_ARGS__})
#else
#define xcsHANDLE_VALUE(T, ...) ((T){__VA_ARGS__})
#endif
#define xcsIC_NULL_SUBPOOL   xcsHANDLE_VALUE(HSUBPOOL, {0u, 0u, 0u, 0u})
#define xcsIC_SYSTEM_SUBPOOL xcsHANDLE_VALUE(HSUBPOOL, {1u, 0u, 0u, 0u})
#define xcsIC_MINI_SUBPOOL   xcsHANDLE_VALUE(HSUBPOOL, {2u, 0u, 0u, 0u})
#define NULL_HMTX    xcsHANDLE_VALUE(HMTX, {0u})
#define NULL_HEV     xcsHANDLE_VALUE(HEV, {0u})
#define NULL_HSHMEMS xcsHANDLE_VALUE(HSHMEMS, {0u})
#define NULL_HSHMEMB xcsHANDLE_VALUE(HSHMEMB, {0u})

static inline int xcsSameSubpool(HSUBPOOL a, HSUBPOOL b) {
  return a.Words[0] == b.Words[0] && a.Words[1] == b.Words[1] && a.Words[2] == b.Words[2] &&
         a.Words[3] == b.Words[3];
}
static inline int xcsIsSystemSubpool(HSUBPOOL a) { return xcsSameSubpool(a, xcsIC_SYSTEM_SUBPOOL); }
static inline int xcsIsNullSubpool(HSUBPOOL a) { return xcsSameSubpool(a, xcsIC_NULL_SUBPOOL); }

/* The insert block of the message display and failure records: six words
   passed by value. &1 and &2 of a catalogue text are Int1 and Int2 (in
   decimal; &#1 and &#2 give 0x%08X), &3 to &5 are pText1 to pText3.
   Also defined, identically and under the same guard, in comms.h. */
#ifndef ZVO_RRXMSG_INSERTS_DEFINED
#define ZVO_RRXMSG_INSERTS_DEFINED
#define rrxMSG_INSERTS_EYECATCHER "XMSA"
typedef struct rrxMSG_INSERTS {
  char EyeCatcher[4]; /* "XMSA" */
  uint32_t Int1;
  uint32_t Int2;
#if !ZVO_ILP32
  uint32_t Reserved; /* explicit alignment of the pointers */
#endif
  const char *pText1; /* NUL terminated, or null */
  const char *pText2;
  const char *pText3;
} rrxMSG_INSERTS;
ZVO_ASSERT_SIZE32(rrxMSG_INSERTS, 24);
ZVO_ASSERT_OFFSET(rrxMSG_INSERTS, Int1, 4);
ZVO_ASSERT_OFFSET(rrxMSG_INSERTS, Int2, 8);
ZVO_ASSERT_OFFSET32(rrxMSG_INSERTS, pText1, 12);
ZVO_ASSERT_OFFSET32(rrxMSG_INSERTS, pText2, 16);
ZVO_ASSERT_OFFSET32(rrxMSG_INSERTS, pText3, 20);
#endif

/* ======================================================================
   Initialisation and subpools
   ====================================================================== */
/* The queue-manager details block (lpiObtainQMDetails fills it). */
#define xcsQM_DETAILS_EYECATCHER "XQMD"
typedef struct xcsQM_DETAILS {
  char EyeCatcher[4]; /* "XQMD" */
  uint32_t Version;   /* 1 */
  char QMName[48];    /* blank padded */
  char Reserved[4040];
} xcsQM_DETAILS;
ZVO_ASSERT_SIZE(xcsQM_DETAILS, 4096);

/* The calls the system makes:
   (0x30, 0x4103, "@SYSTEM", details, NULL): the process and its system
     subpool, whose queue manager comes from the details (none when the
     details are null). 0 the first time, then 0x00806066.
   (0x30, 0x8000, NULL, NULL, &sp): sp receives the mini subpool.
   (64, 32768, NULL, NULL, &sp): sp is a subpool from lpiQueryHpool; one
     more user of it (0, then 0x00806092).
   (32, 0x4101, "<dir>/@ipcc", details, &sp): sp receives the subpool of the
     details' queue manager; 0x40006004 when it does not exist.
   Each success is matched by one xcsTerminate (options 4). */
ZVO_API uint32_t xcsInitialize(uint32_t Type, uint32_t Options, const char *pName, const void *pDetails,
                               HSUBPOOL *pSubpool);
ZVO_API uint32_t xcsTerminate(HSUBPOOL Subpool, uint32_t Options);

/* ======================================================================
   Memory
   ====================================================================== */
#define xcsGM_ZERO 0x0001u /* options: clear the block */
/* Non-zero (xcsRC_NO_RESOURCES) when there is no storage; *ppBlock is
   written only on success. */
ZVO_API uint32_t xcsGetMem(uint32_t Component, uint32_t Function, uint32_t Size, uint32_t Options,
                           void **ppBlock);
ZVO_API uint32_t xcsFreeMem(uint32_t Component, void *pBlock);

/* ======================================================================
   Thread mutexes (one process). Create makes the mutex only while
   *phMutex is 0, so threads racing to create one share the winner's.
   Timeout in milliseconds: -1 waits, 0 tries (0x10806020 when held).
   ====================================================================== */
ZVO_API uint32_t xcsCreateThreadMutexSem(HTMTX *phMutex, uint32_t Options);
ZVO_API uint32_t xcsRequestThreadMutexSem(HTMTX hMutex, int32_t Timeout);
ZVO_API uint32_t xcsReleaseThreadMutexSem(HTMTX hMutex);
ZVO_API uint32_t xcsDestroyThreadMutexSem(HTMTX *phMutex); /* *phMutex becomes 0 */

/* ======================================================================
   Mutexes in shared memory (robust, process-shared). Timeout as above.
   0 obtained; 0x10806079 obtained after its holder ended (the data it
   guards may be half changed); 0x10806020 not obtained.
   ====================================================================== */
ZVO_API uint32_t xcsRequestMutexSemFn(HMTX *phMutex, int32_t Timeout);
ZVO_API uint32_t xcsReleaseMutexSemFn(HMTX *phMutex);

/* ======================================================================
   Events (manual reset; they work across processes of one data root).
   Wait: milliseconds, -1 without limit; 0 when posted, 0x20806009 on
   time-out. Post of a posted event: 0x00806019. Close empties *phEvent.
   ====================================================================== */
#define xcsEVENT_TYPE_SHARED 3u
ZVO_API uint32_t xcsCreateTypedEventSem(HSUBPOOL Subpool, uint32_t Type, uint32_t Options, HEV *phEvent);
ZVO_API uint32_t xcsWaitEventSem(HEV *phEvent, int32_t Timeout);
ZVO_API uint32_t xcsPostEventSem(HEV *phEvent);
ZVO_API uint32_t xcsResetEventSem(HEV *phEvent);
ZVO_API uint32_t xcsCloseEventSem(HEV *phEvent);

/* ======================================================================
   Threads. A thread made here has a thread entry (trace.h) from its
   start. Ending a thread (xcsExitThread, or a kill taken at a blocking
   point) unwinds its stack with the C++ forced-unwind exception, running
   destructors: a catch (...) on the way must rethrow it while
   xihThreadEnding() says so (ZVO_BOUNDARY_CATCH in
   lib/common/trace_guard.h does that).
   ====================================================================== */
#define xcsCT_DETACHED 0x0002u /* nobody waits for the thread */
#define xcsCT_SERVICE  0x0100u /* a service thread: allowed also in a process without threads */
typedef void (*xcsTHREAD_FN)(void *pArgument);
/* 0x20806059 in a process without threads unless xcsCT_SERVICE is given.
   *phThread receives the new thread's number. */
ZVO_API uint32_t xcsCreateThread(HTHREAD *phThread, uint32_t Flags, xcsTHREAD_FN pFunction, void *pArgument);
ZVO_API void xcsExitThread(uint32_t ReturnCode) __attribute__((noreturn));
/* Cooperative: asks the thread to end at its next blocking point of these
   services (xcsSleep, xcsUSleep, xcsWaitEventSem) and waits a little.
   0 when it has ended, 0x1080610F when it has not yet, 0x2080610E when
   there is no such thread. Never ends a thread asynchronously. */
ZVO_API uint32_t xcsKillThread(uint32_t ThreadNumber);

/* ======================================================================
   Programs. pArguments: NUL-separated strings ended by an empty one; the
   first is the program's argv[0]. pProgram is run as given: no shell, no
   PATH search. pEnvironment: null inherits; otherwise "NAME=value"
   strings in the same form. Standard input, output and error are
   inherited; every other descriptor is closed in the new program. The
   new process is reaped when it ends, so none is left a zombie.
   The system calls (path, 2, arguments, 0, 1, 0, &pid).
   ====================================================================== */
ZVO_API uint32_t xcsExecProgram(const char *pProgram, uint32_t Options, const char *pArguments,
                                const char *pEnvironment, uint32_t Flags, uint32_t Reserved,
                                int32_t *pProcessId);
/* 0 while the process exists; 0x20806114 when it is gone (or a zombie). */
ZVO_API uint32_t xcsCheckProcess(int32_t ProcessId);

/* ======================================================================
   Modules. A name without "/" is looked for as <dir>/<name>,
   <dir>/<name>.so and <dir>/lib<name>.so in each directory of KVZ_LIB
   (":"-separated), then in $KVZ_INSTALL/lib. An absolute path is loaded
   as it is. Any other name holding "/" or ".." is refused (0x20806103).
   Options 0x20000 (transport) and 0x40000 (exit) select nothing more.
   ====================================================================== */
ZVO_API uint32_t xcsLoadFunction(const char *pName, HSUBPOOL Subpool, void *pUnused, HLIB *phLibrary,
                                 uint32_t Options);
ZVO_API uint32_t xcsQueryProcAddr(HLIB hLibrary, const char *pName, void **ppFunction);
ZVO_API uint32_t xcsUnloadFunction(HLIB hLibrary);

/* ======================================================================
   Shared-memory sets, named per data root and queue manager (that of the
   subpool; sets of a subpool without one share a namespace of the data
   root). Names: 1 to 16 of A-Z a-z 0-9 . _ - @.
   Create returns 0 with the set mutex held by the caller, and block 0 of
   max(MaxSize, InitialSize) bytes, zeroed; 0x20806038 when it exists.
   Connect: 0, or 0x10806085 when this process had connected before (the
   outputs are filled either way); 0x20806034 when there is no such set.
   Disconnect: 0, or 0x00806043 when no process uses the set any more.
   A set lives until it is destroyed or its queue manager stopped.
   AllocateMemBlock: options 0 and 1 add a zeroed block of Size bytes
   (*(HSHMEMB *)pHandle); option 2 a mutex in the set (*(HMTX *)pHandle).
   ====================================================================== */
#define xcsAMB_BLOCK  0u
#define xcsAMB_BLOCK1 1u
#define xcsAMB_MUTEX  2u
/* Destroy: the set's names go at once, whoever is connected (their
   mappings stay usable until they disconnect); options are not looked at. */
#define xcsDSS_FORCE  1u
ZVO_API uint32_t xcsCreateSharedMemSet2(HSUBPOOL Subpool, const char *pName, uint32_t Flags, uint32_t Options,
                                        uint32_t MaxSize, uint32_t InitialSize, uint32_t Options2,
                                        HSHMEMS *phSet, HSHMEMB *phBlock, HMTX *phMutex);
ZVO_API uint32_t xcsConnectSharedMem(HSUBPOOL Subpool, const char *pName, uint32_t Options, HSHMEMS *phSet,
                                     HSHMEMB *phBlock, HMTX *phMutex);
ZVO_API uint32_t xcsDisconnectSharedMem(HSHMEMS hSet);
ZVO_API uint32_t xcsDestroySharedMemSet(HSHMEMS hSet, uint32_t Options);
ZVO_API uint32_t xcsAllocateMemBlock(HSHMEMS hSet, uint32_t Size, uint32_t Options, void *pHandle);
/* The block's address in this process (mapped on first use); null when the
   handle names no block. */
ZVO_API void *xcsHSHMEMBtoPTRFn(HSHMEMB hBlock);
/* Size in bytes of the block (0 when the handle names none). */
ZVO_API uint32_t xcsQueryMemBlockSize(HSHMEMB hBlock);

/* ======================================================================
   Ini files. "Name:" at the start of a line begins a stanza; its lines
   "key=value" (leading and trailing blanks dropped) follow, indented or
   not. Lines starting with "#" or ";" and blank lines are skipped; text
   after a value's blank-preceded "#" or ";" is kept (it is the value's).
   ====================================================================== */
#define xcsINI_KIND_KEYVALUE 1u /* key=value */
#define xcsINI_KIND_TEXT     2u /* a line without "=": the whole text in pKey, pValue "" */
typedef struct xcsINI_KEY {
  struct xcsINI_KEY *pNext;
  const char *pKey;
  const char *pValue;
  uint32_t Kind;
  uint32_t LineNumber;
} xcsINI_KEY;
typedef struct xcsINI_STANZA {
  const char *pName;
  xcsINI_KEY *pFirstKey;
  uint32_t LineNumber;
} xcsINI_STANZA;
/* Callback results: 8 and 9 go on with the next stanza, 10 took the
   stanza and ends the browse. */
#define xcsINI_NEXT_STANZA  8u
#define xcsINI_NEXT_STANZA9 9u
#define xcsINI_STANZA_TAKEN 10u
typedef uint32_t (*xcsINI_CALLBACK)(void *pContext, void *hStanza, const xcsINI_STANZA *pStanza);

/* Null or empty name: $KVZ_ROOT/kvz.ini. A queue-manager name (up to its
   first blank): $KVZ_ROOT/qmgrs/<QM>/qm.ini; 0x40006004 when the queue
   manager has no directory. A process without a queue manager reads
   "qm.ini" beside kvz.ini ($KVZ_ROOT/qm.ini). */
ZVO_API uint32_t xcsGetIniFilename(const char *pQMName, char *pFileName, uint32_t Length);
/* Calls pCallback once per stanza (or per stanza of the given name,
   compared by xcsCompareKeyStrings) in file order until one answers 10.
   0 when a callback took a stanza, 0x10006164 when none did, 0x20006166
   when the file does not exist, 0x2080610A when it is damaged (a line too
   long, NUL bytes, a key before the first stanza). */
ZVO_API uint32_t xcsBrowseIniCallback(const char *pFileName, const char *pStanzaName, xcsINI_CALLBACK pCallback,
                                      void *pContext);
/* 0 when equal ignoring case and trailing blanks; <0 or >0 otherwise. */
ZVO_API int32_t xcsCompareKeyStrings(const char *pKey1, const char *pKey2);

/* ======================================================================
   Process values. *pLength: in, the buffer's size; out, the value's
   length. Blank-padded values fill the buffer up to their width; other
   texts are NUL terminated when there is room. 0x2080610B when the value
   does not fit; 0x2080610D for a queue-manager value without one.
   ====================================================================== */
#define xcsQV_USER_ID          1u  /* long user id, blank padded to 64 */
#define xcsQV_PROCESS_ID       2u  /* 4 bytes, host order */
#define xcsQV_PROGRAM_DIR      3u  /* $KVZ_INSTALL/bin */
#define xcsQV_QMGR_ENDING      4u  /* 1 byte: 1 when the queue manager is ending */
#define xcsQV_DATA_DIR         6u  /* $KVZ_ROOT/qmgrs/<QM> */
#define xcsQV_CLIENT_DIR       10u /* $KVZ_ROOT */
#define xcsQV_PROGRAM_INFO     11u /* program name and pid, blank padded to 30 */
#define xcsQV_APPLICATION_NAME 12u /* program name, blank padded to 28 */
#define xcsQV_SECURITY_ID      15u /* 40 bytes, zero when none */
ZVO_API uint32_t xcsQueryValueForSubpool(HSUBPOOL Subpool, uint32_t Key, void *pBuffer, uint32_t *pLength);

/* ======================================================================
   Message catalogue and display. A code names the message whose number
   is its low 16 bits as four hexadecimal digits (0x20009213: DZO9213).
   Destinations (bits may be combined): 0xF0000002 the queue manager's
   error log, or the system log when the subpool has none; 0xF0000010 the
   queue manager's error log qmgrs/<QM>/errors/DZOERR01.LOG (the system
   log when the subpool names none, or one that does not exist);
   0xF0000040 the system log errors/DZOERR01.LOG; 0x20 standard error. A
   message a thread has just shown to 0xF0000040 alone is not written to
   the system log again by its next display. A log line: time, pid,
   program, "DZOnnnn:", text; text inserts with control or non-printable
   bytes are written with those bytes as \xNN. Past the size set by
   FileSize in the ErrorLog stanza of qm.ini (kvz.ini for the system log;
   default 2 MiB) DZOERR02.LOG becomes DZOERR03.LOG, DZOERR01.LOG becomes
   DZOERR02.LOG and a new DZOERR01.LOG is begun.
   An unknown message gives 0x20806106 (the log still gets the code and
   its inserts).
   ====================================================================== */
#define xcsDEST_DEFAULT    0xF0000002u
#define xcsDEST_QM_LOG     0xF0000010u
#define xcsDEST_SYSTEM_LOG 0xF0000040u
#define xcsDEST_STDERR     0x00000020u

/* xcsGetMessage options (bits): */
#define xcsGM_NO_ID       0x01u /* no "DZOnnnn: " in front */
#define xcsGM_INSERTS     0x02u /* substitute the inserts (else they are left empty) */
#define xcsGM_ONE_LINE    0x04u /* the text as one line, trailing blanks dropped */
#define xcsGM_EXPLANATION 0x08u /* append the explanation lines */
#define xcsGM_ALT_ID      0x10u /* the id as "DZOnnnn " (no colon) */
ZVO_API uint32_t xcsDisplayMessageForSubpool(HSUBPOOL Subpool, uint32_t Code, rrxMSG_INSERTS Inserts,
                                             uint32_t Destination);
/* The text NUL terminated in pBuffer (Length bytes at most, the NUL
   included): 0, 0x10806133 when cut, 0x20806106 when unknown. */
ZVO_API uint32_t xcsGetMessage(uint32_t Code, uint32_t Options, rrxMSG_INSERTS Inserts, char *pBuffer,
                               uint32_t Length);
ZVO_API void xcsDisplayCopyright(void);

/* ======================================================================
   Failure records: $KVZ_ROOT/errors/DZO<pid>.<n>.FDC, one text file each
   (mode 0600): time, pid, thread, component, function, probe, code,
   inserts, the thread's function stack and history, the areas in hex.
   They record and return; the caller carries on.
   ====================================================================== */
typedef struct xcsDUMPPTR {
  const char *pTitle;
  const void *pData;
  uint32_t Length;
} xcsDUMPPTR;
ZVO_API void xcsBuildDumpPtr(xcsDUMPPTR *pArea, const char *pTitle, const void *pData, uint32_t Length);
ZVO_API uint32_t xcsPRDC(uint32_t Component, uint32_t Function, uint32_t Probe, uint32_t Code,
                         rrxMSG_INSERTS Inserts, const xcsDUMPPTR *pAreas, uint32_t AreaCount);
/* A failure record for a common-services failure (class 0x20 or 0x40);
   nothing for other codes. Options: 0. */
ZVO_API uint32_t zutDoPRDCOnCSError(uint32_t Code, uint32_t Component, uint32_t Function, uint32_t Probe,
                                    uint32_t Options);

/* ======================================================================
   Code pages. Known CCSIDs: 37, 273, 277, 278, 280, 284, 285, 297, 367,
   437, 500, 819, 850, 871, 912, 923, 1047, 1200, 1208, 1250, 1251, 1252.
   ====================================================================== */
#define xcsCCSID_EBCDIC 1u
#define xcsCCSID_ASCII  2u
#define xcsCCSID_UTF16  4u
#define xcsCCSID_UTF8   5u
#define xcsCCSID_DBCS   6u
/* Kind[0] one of the kinds above; Kind[1] the width class 1 to 3 (2 or 3:
   multi-byte). 0x20006050 for an unknown CCSID. */
ZVO_API uint32_t xcsQueryCCSIDType(uint32_t CCSID, uint32_t Kind[2]);
/* 0 when no conversion is needed; 0x10806111 when it is and can be done;
   0x20006050 or 0x20006053 when it cannot. */
ZVO_API uint32_t xcsCCSIDCompatible(uint32_t FromCCSID, uint32_t ToCCSID);
/* Options 1 (xcsCS_SAME_LENGTH): pOut may be pIn; the output is exactly
   InLength bytes (cut or blank padded; a length change is a warning).
   Options 0: *pOutLength is the room in pOut, then the length written.
   0, 0x10806113 when characters were lost, 0x2080610B when pOut is too
   small, 0x20006050/0x20006053 when the pair is not supported. */
#define xcsCS_SAME_LENGTH 1u
ZVO_API uint32_t xcsConvertString(uint32_t FromCCSID, uint32_t ToCCSID, const void *pIn, uint32_t InLength,
                                  void *pOut, uint32_t *pOutLength, uint32_t Options);

/* ======================================================================
   Time, tags and sleeps
   ====================================================================== */
typedef struct xcsTIME {
  uint32_t High; /* microseconds since the epoch: high word first */
  uint32_t Low;
} xcsTIME;
ZVO_ASSERT_SIZE(xcsTIME, 8);
ZVO_API uint32_t xcsQueryTime(xcsTIME *pTime);
/* Options 1: pDate receives 11 characters "YYYY-MM-DD " and pTime 8
   characters "HH.MM.SS", local time, neither NUL terminated. */
ZVO_API uint32_t xcsQueryDateTime(uint32_t Options, char *pDate, char *pTime);
/* The queue manager's put date "YYYYMMDD" and time "HHMMSSTH" (UTC), 8
   characters each, not NUL terminated. */
ZVO_API uint32_t xcsQueryPutDateTime(char *pDate, char *pTime);
/* "Wed Jun 30 21:49:08 1993" (local time, NUL terminated, no newline). */
ZVO_API uint32_t xcsCtime(int64_t Seconds, char *pBuffer, uint32_t Length);
/* 8 bytes unique across the processes of the data root and restarts:
   4 bytes of seconds and 4 of a shared counter, both big-endian. */
ZVO_API uint32_t xcsGetUniqueTag(void *pTag, HSUBPOOL Subpool);
ZVO_API uint32_t xcsSleep(uint32_t Seconds);
ZVO_API uint32_t xcsUSleep(uint32_t Microseconds);

/* ======================================================================
   Other services
   ====================================================================== */
#define xcsCP_READ  1u
#define xcsCP_WRITE 4u
/* 0 when [p, p + Length) is mapped with the access asked for. */
ZVO_API uint32_t xcsCheckPointer(const void *p, uint32_t Length, uint32_t Mode);
/* Options 1: the signal is ignored. 0x10806159 when it was registered. */
ZVO_API uint32_t xcsRegisterAsySigHandler(int32_t Signal, uint32_t Options);
ZVO_API const char *xcsStrerror(int32_t Errno, char *pBuffer, uint32_t Length);
/* As getpwnam, getgrgid and getgrnam; the group look-ups read
   $KVZ_ROOT/groups (the group file's format) before the system's. The
   result lives in storage of the calling thread until its next call. */
ZVO_API struct passwd *xcsGetpwnam(const char *pName);
ZVO_API struct group *xcsGetgrgid(gid_t Gid);
ZVO_API struct group *xcsGetgrnam(const char *pName);
ZVO_API void xcsEndgrent(void);

/* Option parsing, as getopt but with the state in the caller's block
   (zero it, or set OptInd to 1, before the first call). Returns the
   option letter, '?' for an unknown option or a missing argument
   (OptOpt holds the letter), -1 at the end (OptInd: first operand). */
typedef struct xugOPTSTATE {
  int32_t OptInd;
  int32_t OptOpt;
  const char *pOptArg;
  int32_t NextChar; /* private */
} xugOPTSTATE;
ZVO_API int32_t xugGetOpt(int32_t argc, char *const *argv, const char *pOptString, xugOPTSTATE *pState);

/* ======================================================================
   Stand-in helpers for the other stand-ins (queue-manager library,
   kvqmd, kvqm) and tests.
   ====================================================================== */
/* The subpool of a connection to the named queue manager (lpiQueryHpool). */
ZVO_API uint32_t kvzSubpoolForQM(const char *pQMName, HSUBPOOL *pSubpool);
/* The queue manager a program runs for (its -m), once it knows it: the
   system subpool names it from then on, so that messages shown before a
   connection reach that queue manager's log (the system log for a name
   that does not exist). A process starts with the default queue manager. */
ZVO_API uint32_t kvzSetProcessQM(const char *pQMName);
/* The queue manager's name of a subpool ("" for none), NUL terminated. */
ZVO_API uint32_t kvzQMNameOfSubpool(HSUBPOOL Subpool, char *pBuffer, uint32_t Length);
/* $KVZ_ROOT/qmgrs/<QM>: the directory of a queue manager ("/" in a name
   becomes "&"). */
ZVO_API uint32_t kvzQMDataPath(const char *pQMName, char *pBuffer, uint32_t Length);
/* kvqmd marks its queue manager ending (1) or running (0): process value 4. */
ZVO_API uint32_t kvzSetQMEnding(const char *pQMName, uint32_t Ending);
/* One line of free text in the log of the named queue manager (the system
   log for a null name or one that does not exist), in the catalogue
   messages' line format, its control bytes escaped. */
ZVO_API uint32_t kvzWriteLog(const char *pQMName, const char *pText);
/* 0 when the open file or shared-memory object belongs to this user (or
   root) and is open to no other users; else 0x2080611D, the refusal
   logged with pWhat, the owner and the mode (in the queue manager's log
   when pQMName names one that exists). */
ZVO_API uint32_t kvzCheckOwnObject(int32_t Fd, const char *pWhat, const char *pQMName);
/* Removes every shared-memory set of a queue manager (kvqm stop, tests).
   Null: the sets of processes without one. */
ZVO_API uint32_t kvzRemoveQMSharedMem(const char *pQMName);

ZVO_EXTERN_C_END

#endif
