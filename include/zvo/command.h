/* Administration command processors: the structured command message, the
   command context every processor receives, the processor table and the
   frame helpers that unpack requests and send responses.

   The message layouts are message formats: they travel on queues and are
   identical on every build (integers in the host's byte order). The
   context and the command-server block are in-memory layouts; the context
   holds pointers and has its documented size on the 32-bit build. */
#ifndef ZVO_COMMAND_H
#define ZVO_COMMAND_H

#include "zvo/base.h"
#include "zvo/comms.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"

ZVO_EXTERN_C_BEGIN

/* ======================================================================
   Structured messages
   ====================================================================== */
#define pcmFORMAT_ADMIN "KVADMIN "
#define pcmFORMAT_EVENT "KVEVENT "
#define pcmFORMAT_DEAD  "KVDEAD  "

/* Header and parameter structure types */
#define pcmTYPE_COMMAND 1
#define pcmTYPE_RESPONSE 2
#define pcmTYPE_EVENT 7
#define KVCFT_INTEGER 3
#define KVCFT_STRING 4
#define pcmTYPE_INTEGER_LIST 5
#define KVCFT_STRING_LIST 6

#define pcmCONTROL_NOT_LAST 0
#define pcmCONTROL_LAST 1

#define pcmCC_OK 0
#define pcmCC_WARNING 1
#define pcmCC_FAILED 2

/* The buffers in which commands and responses are built and received. */
#define pcmMSG_BUFFER_SIZE 16384

typedef struct pcmCMD_HEADER {
  int32_t Type;           /* pcmTYPE_* */
  int32_t Length;         /* of the header itself: 36 */
  int32_t Version;        /* 1 */
  int32_t Command;        /* pcmCMD_* */
  int32_t SeqNumber;
  int32_t Control;        /* pcmCONTROL_* */
  int32_t CompletionCode;
  int32_t Reason;
  int32_t ParmCount;      /* parameter structures that follow */
} pcmCMD_HEADER;
ZVO_ASSERT_SIZE(pcmCMD_HEADER, 36);
ZVO_ASSERT_OFFSET(pcmCMD_HEADER, Length, 4);
ZVO_ASSERT_OFFSET(pcmCMD_HEADER, Version, 8);
ZVO_ASSERT_OFFSET(pcmCMD_HEADER, Command, 12);
ZVO_ASSERT_OFFSET(pcmCMD_HEADER, SeqNumber, 16);
ZVO_ASSERT_OFFSET(pcmCMD_HEADER, Control, 20);
ZVO_ASSERT_OFFSET(pcmCMD_HEADER, CompletionCode, 24);
ZVO_ASSERT_OFFSET(pcmCMD_HEADER, Reason, 28);
ZVO_ASSERT_OFFSET(pcmCMD_HEADER, ParmCount, 32);
#define pcmCMD_HEADER_LENGTH 36
#define pcmCMD_HEADER_VERSION 1

/* The three words every parameter structure begins with. */
typedef struct pcmPARM_HEADER {
  int32_t Type;
  int32_t Length;
  int32_t Parameter;
} pcmPARM_HEADER;
ZVO_ASSERT_SIZE(pcmPARM_HEADER, 12);

typedef struct pcmINT_PARM {
  int32_t Type;      /* KVCFT_INTEGER */
  int32_t Length;    /* 16 */
  int32_t Parameter;
  int32_t Value;
} pcmINT_PARM;
ZVO_ASSERT_SIZE(pcmINT_PARM, 16);
ZVO_ASSERT_OFFSET(pcmINT_PARM, Value, 12);
#define pcmINT_PARM_LENGTH 16

/* Followed by StrLength bytes of text, zero padded to Length. */
typedef struct pcmSTR_PARM {
  int32_t Type;      /* KVCFT_STRING */
  int32_t Length;    /* (StrLength + 23) & ~3 */
  int32_t Parameter;
  int32_t Ccsid;     /* 0 in every message built here */
  int32_t StrLength;
} pcmSTR_PARM;
ZVO_ASSERT_SIZE(pcmSTR_PARM, 20);
ZVO_ASSERT_OFFSET(pcmSTR_PARM, Ccsid, 12);
ZVO_ASSERT_OFFSET(pcmSTR_PARM, StrLength, 16);
#define pcmSTR_PARM_FIXED_LENGTH 20

/* Followed by Count values of 4 bytes. */
typedef struct pcmINT_LIST_PARM {
  int32_t Type;      /* pcmTYPE_INTEGER_LIST */
  int32_t Length;    /* 16 + 4 x Count */
  int32_t Parameter;
  int32_t Count;
} pcmINT_LIST_PARM;
ZVO_ASSERT_SIZE(pcmINT_LIST_PARM, 16);
ZVO_ASSERT_OFFSET(pcmINT_LIST_PARM, Count, 12);
#define pcmINT_LIST_PARM_FIXED_LENGTH 16

/* Followed by Count items of StrLength bytes each, blank padded. */
typedef struct pcmSTR_LIST_PARM {
  int32_t Type;      /* KVCFT_STRING_LIST */
  int32_t Length;    /* (Count x StrLength + 27) & ~3 */
  int32_t Parameter;
  int32_t Ccsid;     /* 0 */
  int32_t Count;
  int32_t StrLength;
} pcmSTR_LIST_PARM;
ZVO_ASSERT_SIZE(pcmSTR_LIST_PARM, 24);
ZVO_ASSERT_OFFSET(pcmSTR_LIST_PARM, Count, 16);
ZVO_ASSERT_OFFSET(pcmSTR_LIST_PARM, StrLength, 20);
#define pcmSTR_LIST_PARM_FIXED_LENGTH 24

/* Lengths as a writer sets them and a reader requires them at least. */
#define pcmSTR_PARM_LEN(strLength) ((((int32_t)(strLength)) + 23) & ~3)
#define pcmSTR_LIST_PARM_LEN(count, strLength) \
  ((((int32_t)(count)) * ((int32_t)(strLength)) + 27) & ~3)

/* ----------------------------------------------------------------------
   Command codes
   ---------------------------------------------------------------------- */
#define pcmCMD_CHANGE_Q_MGR 1
#define pcmCMD_INQUIRE_Q_MGR 2
#define pcmCMD_CHANGE_PROCESS 3
#define pcmCMD_COPY_PROCESS 4
#define pcmCMD_CREATE_PROCESS 5
#define pcmCMD_DELETE_PROCESS 6
#define pcmCMD_INQUIRE_PROCESS 7
#define pcmCMD_CHANGE_Q 8
#define pcmCMD_CLEAR_Q 9
#define pcmCMD_COPY_Q 10
#define pcmCMD_CREATE_Q 11
#define pcmCMD_DELETE_Q 12
#define pcmCMD_INQUIRE_Q 13
#define pcmCMD_RESET_Q_STATS 17
#define pcmCMD_INQUIRE_Q_NAMES 18
#define pcmCMD_INQUIRE_PROCESS_NAMES 19
#define pcmCMD_INQUIRE_CHANNEL_NAMES 20
#define pcmCMD_CHANGE_CHANNEL 21
#define pcmCMD_COPY_CHANNEL 22
#define pcmCMD_CREATE_CHANNEL 23
#define pcmCMD_DELETE_CHANNEL 24
#define pcmCMD_INQUIRE_CHANNEL 25
#define pcmCMD_PING_CHANNEL 26
#define pcmCMD_RESET_CHANNEL 27
#define pcmCMD_START_CHANNEL 28
#define pcmCMD_STOP_CHANNEL 29
#define pcmCMD_START_CHANNEL_INIT 30
#define pcmCMD_START_CHANNEL_LISTENER 31
#define pcmCMD_CHANGE_NAMELIST 32
#define pcmCMD_COPY_NAMELIST 33
#define pcmCMD_CREATE_NAMELIST 34
#define pcmCMD_DELETE_NAMELIST 35
#define pcmCMD_INQUIRE_NAMELIST 36
#define pcmCMD_ESCAPE 38
#define pcmCMD_RESOLVE_CHANNEL 39
#define pcmCMD_PING_Q_MGR 40
#define pcmCMD_INQUIRE_CHANNEL_STATUS 42
#define pcmCMD_CHANNEL_EVENT 46
#define pcmCMD_INQUIRE_COMMAND_SUPPORT 47
#define pcmCMD_INQUIRE_CLUSTER_Q_MGR 70
#define pcmCMD_RESUME_Q_MGR_CLUSTER 71
#define pcmCMD_SUSPEND_Q_MGR_CLUSTER 72
#define pcmCMD_REFRESH_CLUSTER 73
#define pcmCMD_RESET_CLUSTER 74
#define pcmCMD_REFRESH_SECURITY 78

/* ----------------------------------------------------------------------
   Parameter identifiers of general meaning (1..2000 integers, 2001..4000
   strings; 5000 and up only in repository notices)
   ---------------------------------------------------------------------- */
#define pcmPI_FORCE 1005
#define pcmPI_REPLACE 1006
#define pcmPI_PURGE 1007
#define pcmPI_ALL 1009
#define pcmPI_PARAMETER_ID 1012
#define pcmPI_ERROR_ID 1013
#define pcmPI_SELECTOR 1014
#define pcmPI_ERROR_OFFSET 1018
#define pcmPI_COMMAND 1021
#define pcmPI_CHANNEL_NAME 3501

/* Object attributes and selectors the object commands name */
#define pcmPI_Q_TYPE 20
#define pcmPI_Q_NAME 2016
#define pcmPI_PROCESS_NAME 2012
#define pcmPI_NAMELIST_NAME 2010
#define pcmPI_NAMES 2020
#define pcmPI_CLUSTER_NAME 2029
#define pcmPI_CLUSTER_NAMELIST 2030
#define pcmPI_FROM_Q_NAME 3001
#define pcmPI_TO_Q_NAME 3002
#define pcmPI_FROM_PROCESS_NAME 3003
#define pcmPI_TO_PROCESS_NAME 3004
#define pcmPI_FROM_NAMELIST_NAME 3005
#define pcmPI_TO_NAMELIST_NAME 3006
#define pcmPI_QMGR_ATTRS 1001
#define pcmPI_Q_ATTRS 1002
#define pcmPI_PROCESS_ATTRS 1003
#define pcmPI_NAMELIST_ATTRS 1004
#define pcmPI_CLUSTER_INFO 1083
#define pcmPI_Q_NAMES 3011
#define pcmPI_PROCESS_NAMES 3012
#define pcmPI_NAMELIST_NAMES 3013

/* The six exit attributes of channels, given as a string or a list */
#define pcmPI_MSG_EXIT 3509
#define pcmPI_SEND_EXIT 3510
#define pcmPI_RCV_EXIT 3511
#define pcmPI_MSG_USER_DATA 3514
#define pcmPI_SEND_USER_DATA 3515
#define pcmPI_RCV_USER_DATA 3516

/* Queue types (parameter 20) */
#define pcmQT_LOCAL 1
#define pcmQT_MODEL 2
#define pcmQT_ALIAS 3
#define pcmQT_REMOTE 6
#define pcmQT_ALL 1001

/* ----------------------------------------------------------------------
   Reasons of the frame and of the object commands
   ---------------------------------------------------------------------- */
#define pcmRC_NOT_AUTHORIZED 2035
#define pcmRC_SELECTOR_ERROR 2067
#define pcmRC_STORAGE_NOT_AVAILABLE 2071
#define pcmRC_UNEXPECTED_ERROR 2195
#define pcmRC_COMMAND_FAILED 3008
#define pcmRC_INT_LENGTH_ERROR 3009
#define pcmRC_STR_LENGTH_ERROR 3010
#define pcmRC_STRING_LENGTH_ERROR 3011
#define pcmRC_FORCE_VALUE_ERROR 3012
#define pcmRC_STRUCTURE_TYPE_ERROR 3013
#define pcmRC_INT_PARM_ID_ERROR 3014
#define pcmRC_STR_PARM_ID_ERROR 3015
#define pcmRC_MSG_LENGTH_ERROR 3016
#define pcmRC_INT_PARM_DUPLICATE 3017
#define pcmRC_STR_PARM_DUPLICATE 3018
#define pcmRC_PARM_COUNT_TOO_SMALL 3019
#define pcmRC_PARM_COUNT_TOO_BIG 3020
#define pcmRC_Q_TYPE_ERROR 3022
#define pcmRC_REPLACE_VALUE_ERROR 3025
#define pcmRC_LIST_DUPLICATE_VALUE 3026
#define pcmRC_LIST_COUNT_ERROR 3027
#define pcmRC_LIST_LENGTH_ERROR 3028
#define pcmRC_PARM_SEQUENCE_ERROR 3035
#define pcmRC_PURGE_VALUE_ERROR 3046
#define pcmRC_LIST_PARM_ID_ERROR 3047

/* ======================================================================
   Command context
   ====================================================================== */
#define pcmCTX_SCRIPT 0x01u         /* from a command script */
#define pcmCTX_TEXT_REPLY 0x02u     /* responses formatted as text (uscReply) */
#define pcmCTX_ALL_STATUS 0x04u     /* command server only */
#define pcmCTX_ALT_MSG_FORMAT 0x10u /* command server only */

typedef struct pcmCOMMAND_CONTEXT {
  uint32_t hConn;
  HSUBPOOL Subpool;
  uint32_t hReplyQ;
  KVMD *pReplyMD;
  KVPMO *pReplyPMO;
  int32_t Command;
  int32_t ReplySeqNumber;
  KVMD *pRequestMD;
  uint32_t Flags;                /* pcmCTX_* */
  uint8_t *pReplyBuffer;         /* pcmMSG_BUFFER_SIZE bytes */
  uint32_t Reserved1;
  char *pReplyText;              /* ReplyTextSize bytes */
  uint32_t MsgWorkOffset;
  uint32_t ReplyTextSize;
  void *pEnv;                    /* uscENV, or null */
  uint8_t *pCommandBuffer;       /* pcmMSG_BUFFER_SIZE bytes */
  rrxERROR *pErrorInserts;       /* only around one error response */
  char QMName[49];               /* blank padded, NUL after */
  char QMIdentifier[49];
  uint32_t ReplyPutFailed;
  uint32_t LastReason;
  uint32_t hCache;
} pcmCOMMAND_CONTEXT;
ZVO_ASSERT_OFFSET(pcmCOMMAND_CONTEXT, Subpool, 4);
ZVO_ASSERT_OFFSET(pcmCOMMAND_CONTEXT, hReplyQ, 20);
ZVO_ASSERT_OFFSET32(pcmCOMMAND_CONTEXT, pReplyMD, 24);
ZVO_ASSERT_OFFSET32(pcmCOMMAND_CONTEXT, Command, 32);
ZVO_ASSERT_OFFSET32(pcmCOMMAND_CONTEXT, Flags, 44);
ZVO_ASSERT_OFFSET32(pcmCOMMAND_CONTEXT, pReplyText, 56);
ZVO_ASSERT_OFFSET32(pcmCOMMAND_CONTEXT, ReplyTextSize, 64);
ZVO_ASSERT_OFFSET32(pcmCOMMAND_CONTEXT, pErrorInserts, 76);
ZVO_ASSERT_OFFSET32(pcmCOMMAND_CONTEXT, QMName, 80);
ZVO_ASSERT_OFFSET32(pcmCOMMAND_CONTEXT, QMIdentifier, 129);
ZVO_ASSERT_OFFSET32(pcmCOMMAND_CONTEXT, ReplyPutFailed, 180);
ZVO_ASSERT_OFFSET32(pcmCOMMAND_CONTEXT, hCache, 188);
ZVO_ASSERT_SIZE32(pcmCOMMAND_CONTEXT, 192);

/* ======================================================================
   Processors
   ====================================================================== */
/* Result 1: the processor sent the last response itself; 0: the caller
   sends the completion response. */
typedef uint32_t (*pcmPROCESSOR_FN)(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength,
                                    pcmCMD_HEADER *pRequest, int32_t *pCompCode, int32_t *pReason);

#define pcmPROCESSOR_ARGS \
  pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength, pcmCMD_HEADER *pRequest, int32_t *pCompCode, \
      int32_t *pReason

/* Queue-manager, process and namelist commands */
ZVO_API uint32_t pcmChangeQueueManager(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmInquireQueueManager(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmChangeProcess(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmCopyProcess(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmCreateProcess(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmDeleteProcess(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmInquireProcess(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmChangeNamelist(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmCopyNamelist(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmCreateNamelist(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmDeleteNamelist(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmInquireNamelist(pcmPROCESSOR_ARGS);
/* Queue commands */
ZVO_API uint32_t pcmChangeQ(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmClearQ(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmCopyQ(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmCreateQ(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmDeleteQ(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmInquireQ(pcmPROCESSOR_ARGS);
/* The callback with which Inquire Queue walks the cluster cache's queues
   (the cache's enumeration calls it with the cluster-queue object and the
   command context); always 0: the walk goes on. */
ZVO_API uint32_t pcmDisplayClusQ(cccWORK *pWork, void *pObject, void *pUserData);
/* Name queries and queue-manager services */
ZVO_API uint32_t pcmResetQStats(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmInquireQNames(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmInquireProcessNames(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmInquireNamelistNames(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmPingQueueManager(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmRefreshSecurity(pcmPROCESSOR_ARGS);
/* Escape and command support */
ZVO_API uint32_t pcmEscape(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmInquireCommandSupport(pcmPROCESSOR_ARGS);
/* Channel and cluster commands (their own files in lib/command) */
ZVO_API uint32_t pcmInquireChannelNames(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmChangeChannel(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmCopyChannel(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmCreateChannel(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmDeleteChannel(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmInquireChannel(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmPingChannel(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmResetChannel(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmStartChannel(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmStopChannel(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmStartChannelInit(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmStartListener(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmResolveChannel(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmInquireChannelStatus(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmInquireClusterQueueManager(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmResumeQmgrCluster(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmSuspendQmgrCluster(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmRefreshCluster(pcmPROCESSOR_ARGS);
ZVO_API uint32_t pcmResetCluster(pcmPROCESSOR_ARGS);

/* One entry of the processor table: command code, the processor's
   function number (trace identifiers and internal-failure identifiers),
   the processor, and its name. */
typedef struct pcmPROCESSOR_ENTRY {
  int32_t Command;
  int32_t FunctionNumber;
  pcmPROCESSOR_FN pProcessor;
  const char *pName;
} pcmPROCESSOR_ENTRY;

/* ======================================================================
   Frame helpers
   ====================================================================== */
/* Unpacks up to parmCount parameters from the current position, with the
   remaining byte count beside it. The allowed identifiers and maximum
   lengths have allowedCount entries (4 for integers). The type pairs are
   (identifier, reason) pairs ended by an identifier below 1, or null.
   Force and replace: nonzero on entry when accepted; the value given on
   return. String bytes: the capacity in, the bytes used out. */
ZVO_API void pcmUnpackMsgParms(pcmCOMMAND_CONTEXT *pContext, int32_t parmCount, int32_t *pRemaining,
                               uint8_t **ppCurrent, int32_t allowedCount, const int32_t *pAllowedIds,
                               const int32_t *pTypePairs, const int32_t *pMaxLengths, int32_t *pForce,
                               int32_t *pReplace, int32_t *pFoundCount, int32_t *pFoundIds,
                               int32_t *pIntCount, int32_t *pIntValues, int32_t *pStringBytes,
                               char *pStringBuffer, int32_t *pCompCode, int32_t *pReason);
ZVO_API void pcmUnpackIntList(pcmCOMMAND_CONTEXT *pContext, int32_t *pRemaining, uint8_t **ppCurrent,
                              int32_t allValue, int32_t expectedId, int32_t validCount,
                              const int32_t *pValidValues, int32_t *pCount, const int32_t **ppValues,
                              int32_t *pCompCode, int32_t *pReason);
ZVO_API void pcmBuildMsgParms(int32_t count, const int32_t *pIds, const int32_t *pLengths,
                              int32_t selectorCount, const int32_t *pSelectors, int32_t command,
                              const uint8_t *pPackedValues, int32_t *pAdded, int32_t *pMessageLength,
                              uint8_t *pOutput);

ZVO_API void pcmSendReplyMsg(pcmCOMMAND_CONTEXT *pContext, int32_t length, void *pMessage,
                             int32_t *pCompCode, int32_t *pReason);
ZVO_API void pcmSendNonDataReplyMsg(pcmCOMMAND_CONTEXT *pContext, int32_t compCode, int32_t reason,
                                    int32_t parameterId, int32_t value, int32_t control, int32_t *pOut1,
                                    int32_t *pOut2);
ZVO_API void pcmSendNonDataReplyMsgString(pcmCOMMAND_CONTEXT *pContext, int32_t compCode, int32_t reason,
                                          int32_t parameterId, int32_t stringLength, const char *pString,
                                          int32_t control, int32_t *pOut1, int32_t *pOut2);
ZVO_API void pcmHandlePutError(uint32_t hConn, pcmCOMMAND_CONTEXT *pContext, int32_t length, void *pMessage,
                               int32_t putReason);
ZVO_API void pcmHandleReasonCodeError(HSUBPOOL Subpool, uint32_t messageId, int32_t value2, int32_t value1);

/* Result 1 valid, 0 not. *pGenericPosition is written only when
   allowGeneric is set and the name is valid (-1: not generic). */
ZVO_API int32_t pcmCheckValidNameZVO(const char *pName, int32_t length, int32_t allowBlank,
                                     int32_t allowGeneric, int32_t *pGenericPosition);
ZVO_API int32_t pcmCheckValidNameCClusSdr(const char *pName, int32_t length, int32_t allowBlank,
                                          int32_t allowGeneric, int32_t *pGenericPosition);
/* timeText: 8 characters "hh.mm.ss"; dateText: 12 characters
   "yyyy-mm-dd  "; neither NUL terminated. */
ZVO_API void FormatTimeAndDate(const int32_t *pTime, char *pTimeText, char *pDateText);

/* The body of the queue-removal notice, after the reply buffer's header. */
ZVO_API void pcmBuildDeleteReposQueue(pcmCOMMAND_CONTEXT *pContext, const char *pQName);
ZVO_API void pcmBuildDeleteReposNL(pcmCOMMAND_CONTEXT *pContext, const char *pNamelistName);

/* Repository notices (their own file in lib/command) */
ZVO_API void pcmSendDataToRepository(pcmCOMMAND_CONTEXT *pContext, pcmSTR_LIST_PARM *pClusterNames);
ZVO_API void pcmNotifyRepository(pcmCOMMAND_CONTEXT *pContext, const char *pObjectName);
ZVO_API uint32_t pcmGetObjectData(pcmCOMMAND_CONTEXT *pContext, const char *pObjectName);
ZVO_API void pcmFindClusterNames(pcmCOMMAND_CONTEXT *pContext, int32_t *pFound, char *pClusterName,
                                 char *pClusterNamelist, pcmSTR_LIST_PARM *pClusterNames);

/* ======================================================================
   Command-server start
   ====================================================================== */
#define pcmCMDSVR_SET_NAME "PCSVRMEM"
#define pcmCMDSVR_SEM_SET_NAME "PCSVRSEM"
#define pcmCMDSVR_STATE_RUNNING 1     /* written after the wait */
#define pcmCMDSVR_STATE_FAILED 2
#define pcmCMDSVR_STATE_SERVING 3     /* written by the command server */
#define pcmCMDSVR_STATE_STARTING 4
#define pcmCMDSVR_PHASE_STARTER 13
#define pcmCMDSVR_PHASE_SERVER 14

typedef struct pcmCMDSVR_BLOCK {
  int32_t State;
  int32_t ProcessId;
  HEV StartedEvent;
  HMTX Mutex;                 /* its memory lies in the set "PCSVRSEM" */
  int32_t ConnectFailed;
  int32_t ConnectReason;
  uint8_t Reserved1[8];
  int32_t Phase;
  uint8_t Reserved2[49];
  char QMName[49];
  uint8_t Reserved3[2];
  uint8_t Reserved4[8];
} pcmCMDSVR_BLOCK;
ZVO_ASSERT_SIZE(pcmCMDSVR_BLOCK, 224);
ZVO_ASSERT_OFFSET(pcmCMDSVR_BLOCK, ProcessId, 4);
ZVO_ASSERT_OFFSET(pcmCMDSVR_BLOCK, StartedEvent, 8);
ZVO_ASSERT_OFFSET(pcmCMDSVR_BLOCK, Mutex, 52);
ZVO_ASSERT_OFFSET(pcmCMDSVR_BLOCK, ConnectFailed, 96);
ZVO_ASSERT_OFFSET(pcmCMDSVR_BLOCK, ConnectReason, 100);
ZVO_ASSERT_OFFSET(pcmCMDSVR_BLOCK, Phase, 112);
ZVO_ASSERT_OFFSET(pcmCMDSVR_BLOCK, QMName, 165);
ZVO_ASSERT_OFFSET(pcmCMDSVR_BLOCK, Reserved4, 216);

ZVO_API uint32_t pcmSPIStrCmdSvr(const char *pQMName, rrxMSG_INSERTS *pInserts);
ZVO_API uint32_t pcmStartCommandServer(const char *pQMName, uint32_t *pRawCode);

/* ======================================================================
   command-channel: channel and cluster command helpers
   (declarations added here by the channel-command engineer)
   ====================================================================== */
// Channel and cluster commands
#define pcmPI_CHANNEL_TYPE 1511
#define pcmPI_CHANNEL_ATTRS 1015
#define pcmPI_CHANNEL_NAMES 3512
#define pcmPI_FROM_CHANNEL_NAME 3007
#define pcmPI_TO_CHANNEL_NAME 3008
#define pcmPI_CHANNEL_TABLE 1526
#define pcmPI_DATA_COUNT 1512
#define pcmPI_MSG_SEQ_NUMBER 1514
#define pcmPI_IN_DOUBT 1516
#define pcmPI_MODE 1008
#define pcmPI_INITIATION_Q_NAME 2008
#define pcmPI_TRANSPORT_TYPE 1501
#define pcmPI_XMIT_Q_NAME 3505
#define pcmPI_CONNECTION_NAME 3506
#define pcmPI_CHANNEL_INSTANCE_TYPE 1523
#define pcmPI_STATUS_ATTRS 1524
#define pcmPI_CLUSQMGR_ATTRS 1093
#define pcmPI_CLUSTER_Q_MGR_NAME 2031
#define pcmPI_CLUSTER_NAMES 5500
#define pcmPI_REPOS_QMGR_NAME 5501
#define pcmPI_ACTION 1086
#define pcmPI_DEF_TYPE 1084
#define pcmPI_CLUSTER_Q_TYPE 59

#define pcmCHANNEL_TYPE_ALL 5
#define pcmINSTANCE_CURRENT 1011
#define pcmINSTANCE_SAVED 1012

/* Internal command codes of repository notices */
#define pcmCMD_REPOS_QUEUE 1000
#define pcmCMD_REPOS_CHANNEL 1001
#define pcmCMD_REPOS_QUEUE_DELETED 1004
#define pcmCMD_REPOS_CHANNEL_DELETED 1005
#define pcmCMD_REPOS_RESUME 1009
#define pcmCMD_REPOS_SUSPEND 1010
#define pcmCMD_REPOS_QMGR 1011
#define pcmCMD_REPOS_QMGR_REMOVED 1012
#define pcmCMD_REPOS_REFRESH 1015
#define pcmCMD_REPOS_RESET 1016
#define pcmCMD_REPOS_NAMELIST 1019
#define pcmCLUSTER_COMMAND_QUEUE "SYSTEM.CLUSTER.COMMAND.QUEUE"
#define pcmCLUSTER_NAME_LIST_AREA 12312 /* list header and 256 names */

/* Reason of a channel-service return code; *pParameterId 1013 and *pValue
   the code itself when the code has no reason of its own. */
ZVO_API int32_t pcmMapChannelReason(uint32_t returnCode, int32_t *pParameterId, int32_t *pValue);
/* 0/0 when allowed; 2/3008 after the 2035 response. */
ZVO_API void pcmCheckChannelCmdAut(pcmCOMMAND_CONTEXT *pContext, int32_t *pCompCode, int32_t *pReason);
ZVO_API int32_t pcmCheckQualifiedName(const char *pName, int32_t length, int32_t flags);
/* The update of a definition behind Change, Copy and Create Channel. */
ZVO_API void pcmChlDefUpd(pcmCOMMAND_CONTEXT *pContext, int32_t command, int32_t replace, const char *pBaseName,
                          const char *pNewName, int32_t channelType, int32_t foundCount, const int32_t *pFoundIds,
                          int32_t intCount, const int32_t *pIntValues, int32_t stringBytes,
                          const char *pStringBuffer, int32_t *pCompCode, int32_t *pReason,
                          const uint8_t *pFirstParm, int32_t parmCount);
ZVO_API void pcmBuildDeleteReposChannel(pcmCOMMAND_CONTEXT *pContext, const char *pChannelName,
                                        int32_t channelType);
/* Append the attributes of a stored definition (struct rrxCHANNEL_DEF)
   that the generic reply builder does not take from the record. */
ZVO_API void pcmInquireChannelKelvane(int32_t tableCount, const int32_t *pTypeTable, int32_t requestCount,
                                      const int32_t *pRequestList, const void *pRecord, uint8_t *pOut,
                                      int32_t *pAddedLength, int32_t *pAddedCount);
ZVO_API void pcmInquireChannelExits(int32_t tableCount, const int32_t *pTypeTable, int32_t requestCount,
                                    const int32_t *pRequestList, const void *pRecord, uint8_t *pOut,
                                    int32_t *pAddedLength, int32_t *pAddedCount);
ZVO_API void pcmFindChlType(pcmCOMMAND_CONTEXT *pContext, void *pUnused, int32_t *pChannelType);
ZVO_API uint32_t pcmGetClusterNameListNames(pcmCOMMAND_CONTEXT *pContext, const char *pNamelistName,
                                            pcmSTR_LIST_PARM *pClusterNames);
ZVO_API uint32_t pcmFillInUUID(pcmCOMMAND_CONTEXT *pContext);
ZVO_API void pcmFillInClusterQType(pcmCOMMAND_CONTEXT *pContext);
ZVO_API void pcmFillInClusterChannelType(pcmCOMMAND_CONTEXT *pContext);
/* The callback of the cluster-queue-manager enumeration (an
   rfxCLUSTER_Q_MGR object); the context as user data; result 0. */
ZVO_API uint32_t pcmDisplayClusQmgr(cccWORK *pWork, void *pObject, void *pUserData);

ZVO_EXTERN_C_END

#ifdef __cplusplus
namespace zvo::command {
// The processor of a command code, or null for a code without one.
const pcmPROCESSOR_ENTRY *find_processor(int32_t command);
// Every entry, in command-code order.
const pcmPROCESSOR_ENTRY *processor_table(size_t *count);
}  // namespace zvo::command
#endif

#endif
