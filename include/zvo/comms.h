/* Communications layer and channel-process frame: work structures, owned
   memory, the error block, configuration stanzas, job start and end, and
   (in the sections further down) conversations, transports, comms trace,
   listener control, the control pipe and debug requests.

   Sections belong to their areas; each area edits only its own section. */
#ifndef ZVO_COMMS_H
#define ZVO_COMMS_H

#include "zvo/base.h"
#include "zvo/cs.h"
#include "zvo/trace.h"

ZVO_EXTERN_C_BEGIN

/* ======================================================================
   Types completed elsewhere.
   ====================================================================== */
typedef struct RSES RSES;                     /* session block */
typedef struct TSH TSH;                       /* transmission segment header */
typedef struct ccxCONV ccxCONV;               /* conversation handle */
typedef struct cciCOMMS_TRACE cciCOMMS_TRACE; /* comms trace ring */

/* ======================================================================
   Frame: return codes, destinations, error block, work structure,
   owned memory, configuration blocks, job start and end.
   ====================================================================== */

/* --- Return codes (class in the top byte, ZVO_CLASS in base.h) -------- */
#define cccRC_OK                    0x00000000u
#define cccRC_NO_WORK               0x20006035u /* KVNOWORK refuses work structures */
#define cccRC_STANZA_ABSENT         0x10006164u /* ini browser: no such stanza */
#define cccRC_INI_NOT_FOUND         0x20006166u /* ini browser: no such file */
#define cccRC_BAD_BLOCK             0x20809700u /* internal: a block or request not as expected */
#define cccRC_NO_LISTENER_INFO      0x20809701u /* internal: no listener information */
#define cccRC_THREADS_REMAIN        0x00809912u /* channel threads still running after the tries */
#define cccRC_INTERNAL_MESSAGE      0x20009546u /* DZO9546: shows an internal code */
#define cccRC_CONTROL_PIPE          0x20009213u /* control pipe could not be set up */
#define cccRC_BAD_TRANSPORT_VALUE   0x20009221u /* listener -t value not known */
#define cccRC_BAD_TRANSPORT_TYPE    0x20009223u /* no or unknown transport type */
#define cccRC_BAD_INI_VALUE         0x20009224u /* unknown key or value in a stanza */
#define cccRC_USAGE                 0x10009226u /* listener usage */
#define cccRC_NO_INI_FILE           0x20009243u /* no ini file for the queue manager */
#define cccRC_NO_DEFAULT_QM         0x20009244u /* no default queue manager */
#define cccRC_PROCESS_UNREACHABLE   0x20009550u /* control pipe of a process not reachable */
#define cccRC_BAD_DEBUG_OPTIONS     0x20009553u
#define cccRC_NOT_AUTHORISED        0x20009554u /* not a queue-manager user (reason 2035) */
#define cccRC_QM_USER_FAILED        0x20009557u /* not a queue-manager user (other reason) */

/* Message destinations: xcsDEST_* of cs.h. */

/* Owned blocks carry this header in front; the "+12" of the 32-bit layout
   is cccMEM_HEADER_SIZE. */
typedef struct cccMEM_HEADER {
  struct cccMEM_HEADER *pNext; /* next header of the owner's chain */
  uint32_t OwnerId;            /* 0xF000 << 16 | component << 10 | function */
  uint32_t Size;               /* requested size + cccMEM_HEADER_SIZE */
} cccMEM_HEADER;
#define cccMEM_HEADER_SIZE ((uint32_t)sizeof(cccMEM_HEADER))
ZVO_ASSERT_SIZE32(cccMEM_HEADER, 12);
ZVO_ASSERT_OFFSET32(cccMEM_HEADER, OwnerId, 4);
ZVO_ASSERT_OFFSET32(cccMEM_HEADER, Size, 8);

/* The error block. It travels inside the channel completion message, so
   its layout is the same on every build; integers in host order. */
#define rrxERROR_EYECATCHER "RERR"
#define rrxERROR_TEXT_MAX 255
typedef struct rrxERROR {
  char EyeCatcher[4]; /* "RERR" standing alone, zero inside a work */
  uint32_t RetCode;   /* pending code, 0 = none */
  int32_t rc1;
  int32_t rc2;
  uint8_t Comment1Len;
  char Comment1[256];
  uint8_t Comment2Len;
  char Comment2[256];
  uint8_t Comment3Len;
  char Comment3[256];
  uint8_t Reserved;
  uint32_t ErrFlags;
} rrxERROR;
ZVO_ASSERT_SIZE(rrxERROR, 792);
ZVO_ASSERT_OFFSET(rrxERROR, RetCode, 4);
ZVO_ASSERT_OFFSET(rrxERROR, rc1, 8);
ZVO_ASSERT_OFFSET(rrxERROR, rc2, 12);
ZVO_ASSERT_OFFSET(rrxERROR, Comment1Len, 16);
ZVO_ASSERT_OFFSET(rrxERROR, Comment1, 17);
ZVO_ASSERT_OFFSET(rrxERROR, Comment2Len, 273);
ZVO_ASSERT_OFFSET(rrxERROR, Comment2, 274);
ZVO_ASSERT_OFFSET(rrxERROR, Comment3Len, 530);
ZVO_ASSERT_OFFSET(rrxERROR, Comment3, 531);
ZVO_ASSERT_OFFSET(rrxERROR, Reserved, 787);
ZVO_ASSERT_OFFSET(rrxERROR, ErrFlags, 788);

/* ErrFlags */
#define rrxEF_TAKEN     0x01u /* the conversation's error went to the work */
#define rrxEF_TRANSPORT 0x02u /* set by transport libraries only */

/* Passing a text insert to rrxError: a length of -1 means NUL terminated;
   -2 means NUL terminated and shown in parentheses. */
#define rrxLEN_STRING   (-1)
#define rrxLEN_BRACKETS (-2)

/* rrxMSG_INSERTS, the insert block of message display and failure
   records, comes from cs.h. */

/* --- Transport parameter block ---------------------------------------- */
/* Handed to the transport libraries, so its layout is fixed. Builders
   preset every byte to 0xFF (not set), then QMName to blanks and the
   eye-catcher; readers store only into fields still 0xFF, so the first
   value given wins. */
#define ccxTRANSPORT_PARMS_EYECATCHER "CCXP"
#define ccxTT_LU62 1u
#define ccxTT_TCP  2u
#define ccxNOT_SET32 0xFFFFFFFFu
#define ccxNOT_SET16 0xFFFFu

typedef struct ccxTCP_PARMS {
  uint32_t Port;
  uint32_t ListenerBacklog;
  uint32_t Reserved1;      /* not a stanza value; survives the cached copy */
  uint32_t KeepAlive;      /* 0/1 */
  uint32_t Blocking;       /* 0/1 */
  uint32_t RcvTimeOut;     /* 0/1 */
  uint32_t StrPort;        /* outbound port range */
  uint32_t EndPort;
  uint32_t SndBuffSize;
  uint32_t RcvBuffSize;
  uint32_t RcvSndBuffSize; /* inbound conversations */
  uint32_t RcvRcvBuffSize;
  uint8_t Reserved2[120];
  uint32_t ListenerMaxPending; /* conversations a listener holds before answering them */
} ccxTCP_PARMS;
ZVO_ASSERT_SIZE(ccxTCP_PARMS, 172);

typedef struct ccxLU62_PARMS {
  char ModeName[8];
  char TpName[64];
  uint8_t Reserved1[72];
  char UserId[12];
  char Password[12]; /* secret: masked wherever the block is shown */
  uint8_t Reserved2[4];
} ccxLU62_PARMS;
ZVO_ASSERT_SIZE(ccxLU62_PARMS, 172);

typedef struct ccxTRANSPORT_PARMS {
  char EyeCatcher[4];             /* "CCXP" */
  uint16_t TransportType;         /* ccxTT_*, 0xFFFF not set */
  uint16_t Reserved1;
  uint32_t DebugActive;           /* responder gets cccWF_DEBUG when non-zero */
  uint32_t DebugOptions;          /* debug letters of the responder's work */
  char QMName[48];                /* blank padded; "*" = no queue manager */
  uint32_t Reserved2;
  char ConName[264];              /* partner address of an outbound conversation */
  int32_t CommsTraceBufferSize;   /* not set or negative: no comms trace */
  char KVCommLibrary[16];         /* NUL terminated, at most 15; 0xFF = not set */
  union {
    ccxTCP_PARMS Tcp;
    ccxLU62_PARMS Lu62;
  };
} ccxTRANSPORT_PARMS;
ZVO_ASSERT_SIZE(ccxTRANSPORT_PARMS, 524);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, TransportType, 4);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, DebugActive, 8);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, DebugOptions, 12);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, QMName, 16);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, ConName, 68);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, CommsTraceBufferSize, 332);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, KVCommLibrary, 336);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Tcp.Port, 352);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Tcp.ListenerBacklog, 356);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Tcp.Reserved1, 360);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Tcp.KeepAlive, 364);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Tcp.Blocking, 368);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Tcp.RcvTimeOut, 372);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Tcp.StrPort, 376);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Tcp.EndPort, 380);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Tcp.SndBuffSize, 384);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Tcp.RcvBuffSize, 388);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Tcp.RcvSndBuffSize, 392);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Tcp.RcvRcvBuffSize, 396);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Tcp.ListenerMaxPending, 520);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Lu62.ModeName, 352);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Lu62.TpName, 360);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Lu62.UserId, 496);
ZVO_ASSERT_OFFSET(ccxTRANSPORT_PARMS, Lu62.Password, 508);

/* The TCP stanza's part of the block: CommsTraceBufferSize to
   Tcp.RcvRcvBuffSize, 17 words. */
#define ccxTCP_STANZA_OFFSET 332u
#define ccxTCP_STANZA_WORDS 17u

/* --- CHANNELS stanza -------------------------------------------------- */
/* Flags */
#define cccCFG_NO_RETRY_ALL         0x01u
#define cccCFG_NO_PIPELINE          0x02u
#define cccCFG_PIPELINE_ANYWAY      0x04u
#define cccCFG_PIPELINE_DELAY_AUTO  0x08u

/* KVIBindType */
#define cccBIND_STANDARD 0u
#define cccBIND_FASTPATH 1u

typedef struct cccCONFIG {
  uint32_t StanzaRead;           /* 1 once the stanza was read into this block */
  uint32_t Flags;                /* cccCFG_* */
  int32_t MaxChannels;
  int32_t MaxActiveChannels;
  int32_t MaxTries;
  int32_t MaxTriesIntvl;
  uint32_t MaxActiveChannelsGiven;
  int32_t ChinitDiscint;
  uint32_t Convert;
  int32_t MaxInitiators;
  uint32_t KVIBindType;          /* cccBIND_* */
  uint16_t AdoptNewMCA;
  uint16_t AdoptNewMCACheck;
  int32_t AdoptNewMCATimeout;
  int32_t QueueCacheSize;
  int32_t PipeLineDelay;
  int32_t RequestWait;
} cccCONFIG;
ZVO_ASSERT_SIZE(cccCONFIG, 64);
ZVO_ASSERT_OFFSET(cccCONFIG, AdoptNewMCA, 44);
ZVO_ASSERT_OFFSET(cccCONFIG, RequestWait, 60);

/* --- Work structure --------------------------------------------------- */
/* One per thread that runs channel code; private to its process. Words
   that another thread writes (WorkFlags, KillRequested, DebugOptions) are
   accessed atomically (std::atomic_ref in C++, __atomic builtins in C). */
#define cccWORK_EYECATCHER "RWRK"

/* WorkFlags */
#define cccWF_THREAD             0x00000001u
#define cccWF_CLUSTER_DEF        0x00000002u
#define cccWF_DEBUG              0x00000004u
#define cccWF_FASTPATH           0x00000008u
#define cccWF_CLIENT             0x00000010u
#define cccWF_DISCONNECT         0x00000020u
#define cccWF_QUIESCING          0x00000040u
#define cccWF_TRANSFER_HELD      0x00000100u
#define cccWF_CONFIRM_HELD       0x00000200u
#define cccWF_SECOND_THREAD      0x00000400u
#define cccWF_PREPARED           0x00000800u
#define cccWF_DLQ_USED           0x00001000u
#define cccWF_USER_ADOPTED       0x00002000u
#define cccWF_WAIT_CONFIRM_EVENT 0x00004000u
#define cccWF_WAIT_KILL          0x00008000u
#define cccWF_UNLOAD_LIBRARY     0x00080000u

/* Debug letters used by the frame itself (the full table is the debug
   section's). */
#define cccDBG_GENERAL 0x01u /* g */
#define cccDBG_MEMORY  0x80u /* m */

#define cccNO_CONNECTION 0xFFFFFFFFu

typedef struct cccWORK {
  char EyeCatcher[4];            /* "RWRK" */
  struct cccWORK *pNext;         /* next of the process chain Works */
  cccMEM_HEADER *pMemChain;      /* most recent owned block */
  uint32_t MemUsed;              /* bytes owned now, headers included */
  uint32_t MemPeak;
  uint32_t WorkFlags;            /* cccWF_* */
  xihTHREAD_ENTRY *pThreadEntry; /* thread entry of the creating thread */
  char QMName[48];               /* blank padded */
  rrxERROR ErrorBlock;           /* eye-catcher stays zero */
  void *pStatusTable;            /* mapped status-table header, or null */
  HMTX StatusTableMutex;
  uint16_t StatusTableMutexCount;
  uint16_t Reserved1;
  HSHMEMS hStatusTableSet;
  RSES *pSess;
  uint32_t hConn;                /* cccNO_CONNECTION when not connected */
  HSUBPOOL Subpool;              /* system subpool, then the connection's */
  void *pQueueCache;
  cciCOMMS_TRACE *pCommsTrace;
  char UserIdentifier[12];
  cccCONFIG Config;
  HMTX FileMutex;
  uint32_t KillRequested;
  uint32_t DebugOptions;
  struct cccWORK *pSecondWork;
  uint32_t AdoptUserHandle;
  /* Names this work where a 32-bit field outside the process's memory
     would otherwise hold its address (status entries, stop and kill
     requests); look it up with zvo::comms::find_work. Never 0. */
  uint32_t WorkToken;
} cccWORK;
ZVO_ASSERT_SIZE32(cccWORK, 1120);
ZVO_ASSERT_OFFSET32(cccWORK, QMName, 28);
ZVO_ASSERT_OFFSET32(cccWORK, ErrorBlock, 76);
ZVO_ASSERT_OFFSET32(cccWORK, Config, 992);

/* The process chain of work structures, most recent first. */
ZVO_API extern cccWORK *Works;

ZVO_API uint32_t cccAllocWork(rrxERROR *pError, cccWORK **ppWork);
ZVO_API uint32_t cccFreeWork(cccWORK **ppWork);
ZVO_API uint32_t cccWaitChannelThreads(cccWORK *pWork, int32_t ThreadNumber, uint32_t Tries);
ZVO_API uint32_t cccGetMem(cccWORK *pOwner, uint16_t Component, uint32_t Function, uint32_t Size,
                           uint16_t Options, void **ppBlock);
ZVO_API uint32_t cccFreeMemOwner(cccWORK *pWork, cccWORK *pOwner, uint16_t Component, void **ppBlock);
ZVO_API uint32_t rrxError(rrxERROR *pError, uint32_t Code, int32_t rc1, int32_t rc2, int32_t Len1,
                          const char *pText1, int32_t Len2, const char *pText2, int32_t Len3,
                          const char *pText3);
ZVO_API uint32_t rrxReportError(HSUBPOOL Subpool, rrxERROR *pError, uint32_t Destination);
ZVO_API uint32_t rriCommsError(cccWORK *pWork);
ZVO_API uint32_t cccUpper(void *pBuffer, uint32_t Length);
ZVO_API uint32_t cccLower(void *pBuffer, uint32_t Length);

/* Inside the library, lib/comms/work.h has the lookup of a work token
   (zvo::comms::find_work) and the presets of a work made in place
   (zvo::comms::init_work). */

/* --- Configuration stanzas and listener options ---------------------- */
/* Keyword table of a list value: ends with an empty keyword. */
typedef struct cccKEYWORD {
  const char *Keyword;
  uint16_t Value;
} cccKEYWORD;
extern const cccKEYWORD AdoptNewMCAValues[]; /* not exported */
extern const cccKEYWORD AdoptNewMCACheckValues[]; /* not exported */

/* The context the three ini browser callbacks get: three words. */
typedef struct cccINI_CONTEXT {
  ccxTRANSPORT_PARMS *pParms; /* transport readers */
  cccCONFIG *pConfig;         /* CHANNELS reader */
  rrxERROR *pError;
} cccINI_CONTEXT;
ZVO_ASSERT_SIZE32(cccINI_CONTEXT, 12);

ZVO_API extern int32_t SaveArgc;
ZVO_API extern char **SaveArgv;

ZVO_API uint32_t ccxParseIni(ccxTRANSPORT_PARMS *pParms, rrxERROR *pError);
ZVO_API uint32_t cccGetConfig(const char *pQMName, cccCONFIG *pConfig, rrxERROR *pError);
ZVO_API uint32_t cciParseListenerParms(int32_t argc, char **argv, ccxTRANSPORT_PARMS *pParms,
                                       rrxERROR *pError, cccWORK *pWork);
/* getint and gethex store only into a field still not set (0xFF bytes);
   both return cccRC_BAD_INI_VALUE, storing nothing, for a value that is
   not a number of their kind (decimal -2147483648..4294967295; hexadecimal
   0..FFFF), else 0. */
ZVO_API uint32_t getint(uint32_t *pField, const char *pValue);
ZVO_API void getpsz(char *pField, const char *pValue, uint32_t FieldSize);
ZVO_API void getstr(char *pField, const char *pValue, uint32_t FieldSize);
ZVO_API uint32_t gethex(uint16_t *pField, const char *pValue);
ZVO_API uint32_t ParseList(const cccKEYWORD *pTable, char *pValue, uint16_t *pResult, rrxERROR *pError);
/* Ini browser callbacks (xcsINI_CALLBACK) with a cccINI_CONTEXT: 9 (8 for
   LU 6.2) another stanza, 10 the stanza was handled. */
ZVO_API uint32_t cciTcpParseIni(void *pContext, void *hStanza, const xcsINI_STANZA *pStanza);
ZVO_API uint32_t cciLu62ParseIni(void *pContext, void *hStanza, const xcsINI_STANZA *pStanza);
ZVO_API uint32_t cciGetConfigCallback(void *pContext, void *hStanza, const xcsINI_STANZA *pStanza);

/* --- Channel process start and end ------------------------------------ */
/* Called by the job monitor for a listener-information request with the
   connected socket; 0 when it wrote the reply itself. */
typedef uint32_t (*cccLISTENER_INFO_FN)(int32_t Socket);

#define cccPIPE_NAME_FORMAT "/tmp/Korvalin.%ld"
#define cccPIPE_NAME_SIZE 26

ZVO_API uint32_t cccJobStart(uint32_t Unused, uint32_t ThreadedChannels, rrxERROR *pError,
                             uint32_t ShowBanner, cccLISTENER_INFO_FN pListenerInfo,
                             cccWORK **ppWork);
ZVO_API uint32_t cccJobEnd(cccWORK **ppWork, uint32_t Unused, uint32_t FinalCode);
ZVO_API void cccExitHandler(void);
ZVO_API void GetPipeName(int32_t ProcessId, char *pBuffer);

/* ======================================================================
   Conversations, transports, comms buffers and comms trace.
   (ccxCONV, cciTRANSPORT, cciCOMMS_TRACE and their functions)
   ====================================================================== */

/* --- Return codes of conversations and transports --------------------- */
#define ccxRC_HOST_UNKNOWN      0x20009201u /* partner host name not resolved */
#define ccxRC_ALLOC_FAILED      0x20009202u /* conversation could not be opened */
#define ccxRC_LISTEN_FAILED     0x20009203u /* listener could not listen on its port */
#define ccxRC_ACCEPT_FAILED     0x20009204u /* inbound conversation could not be accepted */
#define ccxRC_RECEIVE_FAILED    0x20009205u /* receive failed or the conversation was stopped */
#define ccxRC_PARTNER_CLOSED    0x20009206u /* partner closed the conversation */
#define ccxRC_BAD_SEGMENT       0x20009207u /* received segment header or length not valid */
#define ccxRC_SEND_FAILED       0x20009208u /* send failed */
#define ccxRC_RECEIVE_TIMEOUT   0x20009209u /* nothing received within the receive time-out */
#define ccxRC_BAD_TYPE          0x20009214u /* transport type neither LU 6.2 nor TCP */
#define ccxRC_LOAD_FAILED       0x20009220u /* transport library or entry point missing */
#define ccxRC_SIGPIPE           0x20006119u /* SIGPIPE action could not be set */
#define ccxRC_QM_CONNECT        0x20009508u /* listener could not connect to its queue manager */
#define ccxRC_QM_ENDING         0x00009560u /* the listener ended with its queue manager */

/* --- Comms trace ring ------------------------------------------------- */
/* The most recent data a work sent and received, kept for the dumps. The
   data area of Capacity bytes follows the header; entries are a 12-byte
   header of three words and their data, chained from Oldest. */
#define cciCOMMS_TRACE_EYECATCHER "CCTR"
#define cciCT_RECEIVED 300u /* Type of received data; any other is sent */
#define cciCT_SENT     301u
typedef struct cciCOMMS_TRACE {
  char EyeCatcher[4]; /* "CCTR" */
  uint32_t Capacity;  /* bytes of the data area */
  uint32_t Oldest;    /* offset of the oldest entry */
  uint32_t Used;      /* bytes in use; Capacity once wrapped */
} cciCOMMS_TRACE;
ZVO_ASSERT_SIZE(cciCOMMS_TRACE, 16);

typedef struct cciCOMMS_TRACE_ENTRY {
  uint32_t EntrySize;  /* header, data and padding */
  uint32_t DataLength; /* bytes of data kept */
  uint32_t Type;
} cciCOMMS_TRACE_ENTRY;
ZVO_ASSERT_SIZE(cciCOMMS_TRACE_ENTRY, 12);

/* --- Conversation handle and transport table --------------------------- */
#define ccxCONV_EYECATCHER "CONV"

/* ConvOptions */
#define ccxOPT_MULTITHREADED    0x01u /* two threads use it: sends serialised */
#define ccxOPT_MULTIPLE_SENDERS 0x02u /* two threads send: a second send buffer */
#define ccxOPT_HOLD_SEGMENTS    0x04u /* message segments may wait for the next send or receive */
#define ccxOPT_STOP             0x80u /* stop requested; read by the transport */

/* ccxFreeConv flags: 0x01 and 0x02 are the transport's; 0x04 releases the
   handle. The session end passes 0x06, the checks 0x05. */
#define ccxFREE_TRANSPORT_1 0x01u
#define ccxFREE_TRANSPORT_2 0x02u
#define ccxFREE_RELEASE     0x04u

/* ccxAllocMem directions */
#define ccxMEM_RECEIVE 0u
#define ccxMEM_SEND    1u

/* Entry points of a transport library, in slot order. */
typedef uint32_t (*cciALLOC_CONV_FN)(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv,
                                     uint32_t *pRetry);
typedef uint32_t (*cciACCEPT_CONV_FN)(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv);
typedef uint32_t (*cciSEND_FN)(cccWORK *pWork, ccxCONV *pConv, uint32_t Length, void *pSegment,
                               uint32_t *pRetry);
typedef uint32_t (*cciRECEIVE_FN)(cccWORK *pWork, ccxCONV *pConv, uint32_t *pLength, void **ppBuffer,
                                  uint32_t *pRetry);
typedef uint32_t (*cciFREE_CONV_FN)(cccWORK *pWork, ccxCONV *pConv, uint32_t *pRetry, uint32_t Flags);
typedef uint32_t (*cciSET_BUFFERS_FN)(cccWORK *pWork, ccxCONV *pConv, uint32_t Sending);
typedef uint32_t (*cciADDRESS_FN)(cccWORK *pWork, ccxCONV *pConv); /* not called by this system */
typedef uint32_t (*cciALLOC_MEM_FN)(cccWORK *pWork, ccxCONV *pConv, uint32_t Direction, uint32_t Size,
                                    void **ppBuffer);
typedef uint32_t (*cciFREE_MEM_FN)(cccWORK *pWork, ccxCONV *pConv, void *pBuffer);
typedef uint32_t (*cciLISTEN_CONV_FN)(cccWORK *pWork, ccxCONV *pConv, uint32_t Value);
typedef uint32_t (*cciSTART_LISTENER_FN)(cccWORK *pWork, ccxCONV *pConv, ccxTRANSPORT_PARMS *pParms);
typedef uint32_t (*cciGIVE_CONV_FN)(cccWORK *pWork, ccxCONV *pConv, ccxTRANSPORT_PARMS *pParms);
typedef uint32_t (*cciCHECK_COMMS_FN)(void);
typedef uint32_t (*cciCHECK_CONFIG_FN)(ccxTRANSPORT_PARMS *pParms);
typedef uint32_t (*cciGET_HOST_ID_FN)(cccWORK *pWork, ccxCONV *pConv, uint32_t Value);
typedef uint32_t (*cciCHECK_SOCKET_FN)(ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv);
typedef void (*cciUNUSED_FN)(void);

typedef struct cciTRANSPORT {
  cciALLOC_CONV_FN AllocConv;           /* 0 */
  cciACCEPT_CONV_FN AcceptConv;         /* 1 */
  cciSEND_FN Send;                      /* 2 */
  cciRECEIVE_FN Receive;                /* 3 */
  cciFREE_CONV_FN FreeConv;             /* 4 */
  cciSET_BUFFERS_FN SetBuffers;         /* 5 */
  cciADDRESS_FN GetNameandAddress;      /* 6 */
  cciALLOC_MEM_FN AllocMem;             /* 7 */
  cciFREE_MEM_FN FreeMem;               /* 8 */
  cciADDRESS_FN GetUniversalAddress;    /* 9 */
  cciLISTEN_CONV_FN ListenConv;         /* 10, listener library */
  cciSTART_LISTENER_FN StartListener;   /* 11, listener library */
  cciGIVE_CONV_FN GiveConv;             /* 12, listener library */
  cciUNUSED_FN Unused13;                /* 13, stays null */
  cciCHECK_COMMS_FN CheckComms;         /* 14 */
  cciCHECK_CONFIG_FN CheckConfig;       /* 15 */
  cciGET_HOST_ID_FN GetHostId;          /* 16, TCP only */
  cciCHECK_SOCKET_FN CheckSocketNumber; /* 17, TCP only */
} cciTRANSPORT;
ZVO_ASSERT_SIZE32(cciTRANSPORT, 72);

typedef struct ccxCONV_TCP {
  int32_t Socket;          /* -1 (0xFFFFFFFF) when none */
  uint32_t Blocking;       /* from the parameter block */
  uint32_t RcvTimeOutOpt;  /* the stanza's RcvTimeOut switch */
  uint32_t StrPort;
  uint32_t EndPort;
  uint32_t SndBuffSize;
  uint32_t RcvBuffSize;
  uint32_t RcvSndBuffSize;
  uint32_t RcvRcvBuffSize;
} ccxCONV_TCP;
ZVO_ASSERT_SIZE(ccxCONV_TCP, 36);

typedef struct ccxCONV_LU62 {
  char ConvId[8];
  uint32_t Reserved1;
  uint32_t SendStatus;
  uint32_t FlushData;
  uint8_t Reserved2[16];
} ccxCONV_LU62;
ZVO_ASSERT_SIZE(ccxCONV_LU62, 36);

/* The conversation handle. The transport libraries read and write it:
   the documented 496 bytes on the 32-bit build, natural pointers on
   x86-64. Integers in host order. */
struct ccxCONV {
  char EyeCatcher[4];         /* "CONV"; first byte '?' once released */
  uint32_t TransportType;     /* ccxTT_* */
  rrxERROR *pError;           /* where every error of the conversation goes */
  uint32_t MaxDataLength;     /* largest segment; set by the transport */
  char ConName[264];          /* partner address; set by the transport */
  uint32_t Reserved1;         /* the transport's */
  uint32_t RecvBufFree;       /* 1 while pRecvBuf is free */
  uint32_t SendBufFree;
  void *pRecvBuf;             /* cached buffers, MaxDataLength each */
  void *pSendBuf;
  uint32_t SendBuf2Free;
  void *pSendBuf2;
  uint8_t Reserved2[12];      /* the transport's */
  uint32_t ConvOptions;       /* ccxOPT_*; read and written atomically */
  void *pPendingRecv;         /* receive buffer handed out, not given back */
  uint32_t AgentBufferLength; /* 4000 once allocated or accepted */
  uint32_t PendingRecvLen;
  uint32_t RecvDataLen;       /* bytes the transport put in the pending buffer */
  uint32_t RecvDataUsed;      /* bytes of it consumed */
  int32_t CommsTraceSize;     /* size of the work's ring; 0 = none */
  int32_t RcvTimeOut;         /* seconds, 0 = none */
  uint32_t RcvTimeOutSet;     /* 1 once ccxSetTimeOut ran */
  char TraceId[20];           /* channel name for traces */
  void *pThreadMutex;         /* this layer's thread mutex, for the transport */
  uint32_t Reserved3;         /* the transport's */
  cciTRANSPORT Transport;     /* the 18 entry points */
  union {
    ccxCONV_TCP Tcp;
    ccxCONV_LU62 Lu62;
  };
  uint32_t hLibrary;          /* the loaded transport library (HLIB) */
};
ZVO_ASSERT_SIZE32(ccxCONV, 496);
ZVO_ASSERT_OFFSET(ccxCONV, TransportType, 4);
ZVO_ASSERT_OFFSET32(ccxCONV, MaxDataLength, 12);
ZVO_ASSERT_OFFSET32(ccxCONV, ConName, 16);
ZVO_ASSERT_OFFSET32(ccxCONV, RecvBufFree, 284);
ZVO_ASSERT_OFFSET32(ccxCONV, pRecvBuf, 292);
ZVO_ASSERT_OFFSET32(ccxCONV, SendBuf2Free, 300);
ZVO_ASSERT_OFFSET32(ccxCONV, pSendBuf2, 304);
ZVO_ASSERT_OFFSET32(ccxCONV, ConvOptions, 320);
ZVO_ASSERT_OFFSET32(ccxCONV, AgentBufferLength, 328);
ZVO_ASSERT_OFFSET32(ccxCONV, RecvDataLen, 336);
ZVO_ASSERT_OFFSET32(ccxCONV, CommsTraceSize, 344);
ZVO_ASSERT_OFFSET32(ccxCONV, RcvTimeOutSet, 352);
ZVO_ASSERT_OFFSET32(ccxCONV, TraceId, 356);
ZVO_ASSERT_OFFSET32(ccxCONV, pThreadMutex, 376);
ZVO_ASSERT_OFFSET32(ccxCONV, Transport, 384);
ZVO_ASSERT_OFFSET32(ccxCONV, Tcp, 456);
ZVO_ASSERT_OFFSET32(ccxCONV, Tcp.RcvRcvBuffSize, 488);
ZVO_ASSERT_OFFSET32(ccxCONV, Lu62.SendStatus, 468);
ZVO_ASSERT_OFFSET32(ccxCONV, hLibrary, 492);

/* --- Transport table -------------------------------------------------- */
ZVO_API uint32_t cciLoadLibrary(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV **ppConv,
                                uint32_t TransportType, rrxERROR *pError, uint32_t Listener);
/* Name is at least cciLIBRARY_NAME_SIZE bytes. */
#define cciLIBRARY_NAME_SIZE 32
ZVO_API void cciCommLibrarySetName(char *pValue, char *pName);
ZVO_API void cciFreeLibrary(void);

/* --- Conversations ---------------------------------------------------- */
ZVO_API uint32_t ccxNetworkInit(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV **ppConv,
                                rrxERROR *pError, uint32_t Listener);
ZVO_API uint32_t ccxAllocConv(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv, uint32_t *pRetry);
ZVO_API uint32_t ccxAcceptConv(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv);
ZVO_API uint32_t ccxSend(cccWORK *pWork, ccxCONV *pConv, uint32_t Length, void *pSegment, uint32_t *pRetry);
ZVO_API uint32_t ccxReceive(cccWORK *pWork, ccxCONV *pConv, uint32_t *pLength, void **ppBuffer,
                            uint32_t *pRetry);
ZVO_API uint32_t ccxFreeConv(cccWORK *pWork, ccxCONV *pConv, uint32_t *pRetry, uint32_t Flags);
ZVO_API uint32_t ccxSetTimeOut(cccWORK *pWork, ccxCONV **ppConv, int32_t Heartbeat);
ZVO_API uint32_t ccxSetOptions(cccWORK *pWork, ccxCONV *pConv, uint32_t Options);
ZVO_API void ccxSetTraceIdentifier(cccWORK *pWork, ccxCONV *pConv, const char *pChannelName);
ZVO_API uint32_t ccxCheckSocketNumber(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv);
ZVO_API uint32_t ccxHandleSIGPIPE(uint32_t Action);
ZVO_API uint32_t ccxUnHandleSIGPIPE(void);
ZVO_API void cciReportError(ccxCONV *pConv, uint32_t Code, int32_t rc1, int32_t rc2, const char *pText1,
                            const char *pText2, const char *pText3);

/* --- Comms buffers and comms trace ------------------------------------ */
ZVO_API uint32_t ccxAllocMem(cccWORK *pWork, ccxCONV *pConv, uint32_t Direction, uint32_t Length,
                             void **ppBuffer);
ZVO_API uint32_t ccxFreeMem(cccWORK *pWork, ccxCONV *pConv, void *pBuffer);
ZVO_API uint32_t cciAllocMem(cccWORK *pWork, ccxCONV *pConv, uint32_t Direction, uint32_t Size,
                             void **ppBlock);
ZVO_API uint32_t cciFreeMem(cccWORK *pWork, ccxCONV *pConv, void *pBlock);
ZVO_API uint32_t cciCommsTrace(cccWORK *pWork, ccxCONV *pConv, uint32_t Type, const void *pData,
                               int32_t Length);
ZVO_API void FapTrace(uint16_t Component, uint16_t Function, cccWORK *pWork, uint32_t Sent,
                      const void *pSegment, uint32_t Length);
ZVO_API const char *Segment(uint8_t SegType);

/* ======================================================================
   Listener control and responder entry.
   ====================================================================== */

/* The listener's information, the body of its answer to a listener query
   over its control pipe; built by the listener program. */
typedef struct ccxLISTENER_INFO {
  char QMName[48];        /* blank padded */
  /* The listener program's part. */
  uint32_t TransportType; /* ccxTT_* */
  uint32_t Port;          /* TCP: the port it listens on */
  uint8_t Reserved[188];
} ccxLISTENER_INFO;
ZVO_ASSERT_SIZE(ccxLISTENER_INFO, 244);

/* Thread entry of an inbound conversation (xcsTHREAD_FN): the argument is
   the responder's parameter block, malloc'd by the listener and freed
   here. */
ZVO_API void cciResponderThread(void *pParms);
ZVO_API uint32_t ccxResponder(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, uint32_t Thread);
ZVO_API uint32_t ccxStartListener(ccxTRANSPORT_PARMS *pParms, cccWORK *pWork);
ZVO_API uint32_t ccxListenConv(cccWORK *pWork, uint32_t Value, ccxCONV *pConv);
ZVO_API uint32_t ccxGiveConv(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv);
ZVO_API uint32_t ccxGetHostId(cccWORK *pWork, ccxCONV *pConv, uint32_t Value);
ZVO_API uint32_t ccxCheckComms(ccxTRANSPORT_PARMS *pParms);
ZVO_API uint32_t ccxCheckConfig(ccxTRANSPORT_PARMS *pParms);

/* ======================================================================
   Control pipe and job monitor (cccPROCESS_MSG ...).
   ====================================================================== */

/* Results of the control pipe. */
#define cccRC_KILL_FAILED cccRC_PROCESS_UNREACHABLE /* the thread did not park for its kill */

/* Debug request: the body of control-pipe command 7 (its codes and flags
   are in the debug section below). */
typedef struct rriDEBUG_REQUEST {
  uint32_t DebugCommand; /* rriDBG_* */
  uint8_t OutputFlags;   /* rriDBGO_* destinations and options */
  uint8_t FilterFlags;   /* rriDBGF_* name filters that apply */
  /* Upper 16 bits of a storage address (request 12) on a 64-bit build;
     0 from a 32-bit requester. */
  uint16_t ValueHigh;
  int32_t Quiet;         /* -1: no line when nothing matched */
  int32_t Thread;        /* thread number, -1 for all threads */
  char FileName[200];    /* output file for rriDBGO_FILE, NUL terminated */
  uint32_t Value;        /* debug bits, comms trace size or storage address */
  uint32_t Length;       /* byte count of a storage dump */
  char ChannelName[20];  /* name patterns */
  char QMName[48];
  char RemoteQMgr[48];
  char ConName[100];
} rriDEBUG_REQUEST;
ZVO_ASSERT_SIZE(rriDEBUG_REQUEST, 440);
ZVO_ASSERT_OFFSET(rriDEBUG_REQUEST, OutputFlags, 4);
ZVO_ASSERT_OFFSET(rriDEBUG_REQUEST, FilterFlags, 5);
ZVO_ASSERT_OFFSET(rriDEBUG_REQUEST, ValueHigh, 6);
ZVO_ASSERT_OFFSET(rriDEBUG_REQUEST, Quiet, 8);
ZVO_ASSERT_OFFSET(rriDEBUG_REQUEST, Thread, 12);
ZVO_ASSERT_OFFSET(rriDEBUG_REQUEST, FileName, 16);
ZVO_ASSERT_OFFSET(rriDEBUG_REQUEST, Value, 216);
ZVO_ASSERT_OFFSET(rriDEBUG_REQUEST, Length, 220);
ZVO_ASSERT_OFFSET(rriDEBUG_REQUEST, ChannelName, 224);
ZVO_ASSERT_OFFSET(rriDEBUG_REQUEST, QMName, 244);
ZVO_ASSERT_OFFSET(rriDEBUG_REQUEST, RemoteQMgr, 292);
ZVO_ASSERT_OFFSET(rriDEBUG_REQUEST, ConName, 340);

/* Stop and kill requests: the works to act on. Where the work's address
   once was, the message carries its WorkToken. */
#define cccPC_MAX_WORKS 109
typedef struct cccPROCESS_WORKS {
  int32_t Count;
  uint32_t WorkAddr[cccPC_MAX_WORKS];
} cccPROCESS_WORKS;
ZVO_ASSERT_SIZE(cccPROCESS_WORKS, 440);

/* The control-pipe message. Both ends run on one machine: integers are in
   host byte order. */
#define cccPROCESS_MSG_HEADER 12u
#define cccPROCESS_MSG_MAX    452u
typedef struct cccPROCESS_MSG {
  uint16_t Length;    /* whole message, these 12 bytes included */
  uint16_t Command;   /* cccPC_*; a reply carries the request's code + 1 */
  uint32_t RetCode;   /* a reply's result; 0 in a request */
  uint16_t Qualifier; /* cccPQ_* */
  uint16_t Reserved;
  union {
    cccPROCESS_WORKS Works;        /* stop (1), kill (11) */
    rriDEBUG_REQUEST Debug;        /* debug request (7) */
    ccxLISTENER_INFO ListenerInfo; /* listener-information reply (4) */
    char Text[440];                /* debug output line (9), NUL terminated */
    uint8_t Bytes[440];
  } Body;
} cccPROCESS_MSG;
ZVO_ASSERT_SIZE(cccPROCESS_MSG, 452);
ZVO_ASSERT_OFFSET(cccPROCESS_MSG, Command, 2);
ZVO_ASSERT_OFFSET(cccPROCESS_MSG, RetCode, 4);
ZVO_ASSERT_OFFSET(cccPROCESS_MSG, Qualifier, 8);
ZVO_ASSERT_OFFSET(cccPROCESS_MSG, Reserved, 10);
ZVO_ASSERT_OFFSET(cccPROCESS_MSG, Body, 12);
ZVO_ASSERT_OFFSET(cccPROCESS_MSG, Body.Works.WorkAddr, 16);

/* Requests; each reply is the request's code + 1 (a code not served is
   answered with itself). */
#define cccPC_STOP             1
#define cccPC_LISTENER_INFO    3
#define cccPC_END              5
#define cccPC_DEBUG            7
#define cccPC_DEBUG_OUTPUT     9 /* a line of debug output, sent while a debug request is served */
#define cccPC_KILL            11
#define cccPC_RESTART_LISTENER 13

/* Qualifier */
#define cccPQ_MONITOR          1 /* stop and kill requests; every reply of the monitor */
#define cccPQ_LISTENER_INFO    2 /* the listener-information reply of the listener program */
#define cccPQ_RESTART_LISTENER 5 /* the restart-listener request */

/* Called by ccxQueryListeners for each listener that answered, with the
   connection still open for further requests. */
typedef uint32_t (*ccxLISTENER_CALLBACK)(cccWORK *pWork, ccxLISTENER_INFO *pInfo, int32_t Socket,
                                         uint32_t Value);

/* 0, or the error number of the failing call. The server must be the
   process asked for, running as this user, root or a member of the
   product group; otherwise EPERM and no connection. */
ZVO_API int32_t cccProcessConnect(int32_t ProcessId, int32_t *pSocket);
ZVO_API int32_t cccProcessDisconnect(int32_t Socket);
/* Stores Length; 0 or the error number of the failed write. */
ZVO_API int32_t cccProcessSend(int32_t Socket, cccPROCESS_MSG *pMsg, uint32_t Length, uint32_t *pWritten);
/* 0 a whole message; 1 a bad length; -1 read failure or end of file. */
ZVO_API int32_t cccProcessReceive(int32_t Socket, cccPROCESS_MSG *pMsg, uint32_t MaxLength, uint32_t *pCount);
ZVO_API int32_t readn(int32_t Fd, void *pBuffer, int32_t Count);
ZVO_API int32_t writen(int32_t Fd, const void *pBuffer, int32_t Count);
/* Thread entry (xcsTHREAD_FN); the argument is the cccLISTENER_INFO_FN or
   null. It never returns. */
ZVO_API void cccJobMonitor(void *pListenerInfo);
/* Stop (Kill 0) or kill the work holding WorkToken in process *pProcessId. */
ZVO_API uint32_t cccJobKill(uint32_t *pProcessId, uint32_t Kill, uint32_t Unused, uint32_t WorkToken,
                            cccWORK *pWork);
ZVO_API uint32_t ccxQueryListeners(cccWORK *pWork, void *pUnused, uint32_t *pCount,
                                   ccxLISTENER_CALLBACK pCallback, uint32_t Value);
ZVO_API uint32_t GetListenerInfo(cccWORK *pWork, int32_t ProcessId, ccxLISTENER_INFO *pInfo,
                                 ccxLISTENER_CALLBACK pCallback, uint32_t Value);

/* ======================================================================
   Debug options and debug requests (rriDEBUG_REQUEST ...).
   ====================================================================== */

#define cccRC_BAD_DEBUG_FILE 0x20009516u /* debug output file not opened */

/* DebugCommand */
#define rriDBG_STACK           1u  /* call stacks (and history) of threads */
#define rriDBG_MEMORY          4u  /* owned memory of works */
#define rriDBG_DEBUG_ON        5u  /* cccWF_DEBUG on, DebugOptions = Value */
#define rriDBG_DEBUG_OFF       6u
#define rriDBG_QUEUE_CACHE     7u  /* open-queue caches */
#define rriDBG_CONVERSATION    8u
#define rriDBG_IDENTITY        9u
#define rriDBG_COMMS_TRACE     10u
#define rriDBG_SET_COMMS_TRACE 11u /* comms trace size = Value */
#define rriDBG_STORAGE         12u /* Length bytes at Value of the process */

/* OutputFlags */
#define rriDBGO_WHOLE_STACK 0x01u /* every function of a stack, else the current one */
#define rriDBGO_STDOUT      0x04u /* the process's standard output */
#define rriDBGO_REQUESTER   0x08u /* back over the pipe as cccPC_DEBUG_OUTPUT */
#define rriDBGO_HISTORY     0x10u /* a stack dump adds the trace history */
#define rriDBGO_FILE        0x20u /* FileName in the errors directory */
#define rriDBGO_THREAD_FILE 0x40u /* R<pid>_<thread>.CDF in the errors directory */

/* FilterFlags */
#define rriDBGF_CHANNEL     0x01u
#define rriDBGF_QMGR        0x02u
#define rriDBGF_REMOTE_QMGR 0x04u
#define rriDBGF_CONNAME     0x08u

/* Debug letters of DebugOptions (the letters after the debug prefix). */
#define cccDBG_ALL             0xFFFFFFFFu /* a */
#define cccDBG_COMMS_BUFFER    0x00000020u /* b */
#define cccDBG_COMMS           0x00000400u /* c */
#define cccDBG_BUFFER_DETAIL   0x00000040u /* d */
#define cccDBG_FAP             0x00000800u /* f */
#define cccDBG_INITIATION      0x00001000u /* i */
#define cccDBG_PIPELINING      0x00000100u /* p */
#define cccDBG_PERFORMANCE     0x00000200u /* r */
#define cccDBG_SEQUENCE        0x00000010u /* s */
#define cccDBG_TRANSFER        0x00000002u /* t */
#define cccDBG_TRANSACTIONS    0x00000004u /* x */

/* 0, or 0x20009553 for a string without the debug prefix or with a
   character that is not a letter of the table. */
ZVO_API uint32_t cccDebugOptions(cccWORK *pWork, const char *pOptions);
ZVO_API uint32_t rriDebugProcess(int32_t Socket, cccPROCESS_MSG *pRequest);

ZVO_EXTERN_C_END

#endif
