/* Message channel agent: transmission segments, the session block, session
   start and end, channel instance entries, the security exchange and the
   comms dump; and (in the sections further down, each edited only by its
   own area) the loops, confirmation, exits, conversion and putting.

   Segments are wire data: they are built and read through the byte-order
   helpers of lib/common, never by casting a received buffer. The segment
   structures below fix the layout and its offsets. */
#ifndef ZVO_MCA_H
#define ZVO_MCA_H

#include "zvo/base.h"
#include "zvo/channel.h"
#include "zvo/comms.h"
#include "zvo/cs.h"

ZVO_EXTERN_C_BEGIN

/* ======================================================================
   Transmission segments and error segments.
   ====================================================================== */

#define rriTSH_EYECATCHER "TSH "
#define rriTSH_EYECATCHER_EBCDIC "\xE3\xE2\xC8\x40"
#define rriTSH_LENGTH 28u

/* ByteOrder */
#define rriBO_BIG    1u
#define rriBO_LITTLE 2u /* what this side sends */

#define rriENCODING_NATIVE 546u /* 0x222 */

/* SegType */
#define rriSEG_INITIAL   1u
#define rriSEG_RESYNC    2u
#define rriSEG_RESET     3u
#define rriSEG_MESSAGE   4u
#define rriSEG_STATUS    5u
#define rriSEG_SECURITY  6u
#define rriSEG_PING      7u
#define rriSEG_USERID    8u
#define rriSEG_HEARTBEAT 9u
/* Client API flows: requests 129..139, replies request + 16. */
#define rriSEG_KVCONN  129u
#define rriSEG_KVDISC  130u
#define rriSEG_KVOPEN  131u
#define rriSEG_KVCLOSE 132u
#define rriSEG_KVGET   133u
#define rriSEG_KVPUT   134u
#define rriSEG_KVPUT1  135u
#define rriSEG_KVSET   136u
#define rriSEG_KVINQ   137u
#define rriSEG_KVCMIT  138u
#define rriSEG_KVBACK  139u
#define rriSEG_API_REPLY 16u /* added to a request's type */
/* XA flows */
#define rriSEG_XA_START    161u
#define rriSEG_XA_END      162u
#define rriSEG_XA_OPEN     163u
#define rriSEG_XA_CLOSE    164u
#define rriSEG_XA_PREPARE  165u
#define rriSEG_XA_COMMIT   166u
#define rriSEG_XA_ROLLBACK 167u
#define rriSEG_XA_FORGET   168u
#define rriSEG_XA_RECOVER  169u
#define rriSEG_XA_COMPLETE 170u
#define rriSEG_XA_COMPLETE_REPLY 183u

/* ControlFlags1 */
#define rriTSH_CONFIRM   0x01u
#define rriTSH_ERROR     0x02u
#define rriTSH_CLOSE_REQ 0x04u
#define rriTSH_CLOSE     0x08u
#define rriTSH_FIRST     0x10u
#define rriTSH_LAST      0x20u
#define rriTSH_SERVER    0x40u
#define rriTSH_DLQ_USED  0x80u

/* The transmission segment header. SegLength is big-endian whatever
   ByteOrder says; every other integer is in the sender's ByteOrder. */
struct TSH {
  char EyeCatcher[4];    /* "TSH " */
  uint32_t SegLength;    /* whole segment; big-endian */
  uint8_t ByteOrder;     /* rriBO_* */
  uint8_t SegType;       /* rriSEG_* */
  uint8_t ControlFlags1; /* rriTSH_* */
  uint8_t ControlFlags2; /* 0 */
  uint8_t LUWID[8];
  uint32_t Encoding;     /* 546 */
  uint16_t CCSID;
  uint16_t Reserved;
};
ZVO_ASSERT_SIZE(TSH, 28);
ZVO_ASSERT_OFFSET(TSH, SegLength, 4);
ZVO_ASSERT_OFFSET(TSH, ByteOrder, 8);
ZVO_ASSERT_OFFSET(TSH, SegType, 9);
ZVO_ASSERT_OFFSET(TSH, ControlFlags1, 10);
ZVO_ASSERT_OFFSET(TSH, ControlFlags2, 11);
ZVO_ASSERT_OFFSET(TSH, LUWID, 12);
ZVO_ASSERT_OFFSET(TSH, Encoding, 20);
ZVO_ASSERT_OFFSET(TSH, CCSID, 24);
ZVO_ASSERT_OFFSET(TSH, Reserved, 26);

/* The API header of a client's request or reply flow, right behind the
   TSH of its first segment; the verb's data follows it. ApiLength is
   big-endian on the wire whatever the TSH's ByteOrder; the other words are
   in the flow's byte order. */
typedef struct rriAPI_HEADER {
  uint32_t ApiLength;      /* the whole flow, first TSH included */
  int32_t CompletionCode;  /* reply: the verb's; XA: the XA return value */
  int32_t ReasonCode;      /* reply: the verb's; XA request: the XA flags */
  uint32_t ObjectHandle;   /* in and out; XA request: the resource manager id */
} rriAPI_HEADER;
ZVO_ASSERT_SIZE(rriAPI_HEADER, 16);
ZVO_ASSERT_OFFSET(rriAPI_HEADER, ApiLength, 0);
ZVO_ASSERT_OFFSET(rriAPI_HEADER, CompletionCode, 4);
ZVO_ASSERT_OFFSET(rriAPI_HEADER, ReasonCode, 8);
ZVO_ASSERT_OFFSET(rriAPI_HEADER, ObjectHandle, 12);
#define rriAPI_HEADER_OFFSET rriTSH_LENGTH /* in the first segment */
#define rriAPI_DATA_OFFSET 44u             /* the verb's data */

/* Initial data: the body of an INITIAL segment, at segment offset 28. Its
   length follows its FapLevel. */
#define rriID_EYECATCHER "ID  "
#define rriFAP_LEVEL_OFFERED 7u
#define rriID_LENGTH_L2 44u  /* levels 1 and 2 */
#define rriID_LENGTH_L3 48u  /* level 3 */
#define rriID_LENGTH_L4 104u /* level 4 and above */
#define rriINITIAL_LENGTH_L2 72u
#define rriINITIAL_LENGTH_L3 76u
#define rriINITIAL_LENGTH_L4 132u

/* Flags1 and ErrFlags1 */
#define rriID1_SEQ_NUMBERS    0x01u
#define rriID1_CONVERT        0x02u
#define rriID1_SPLIT_MSGS     0x04u
#define rriID1_REQUESTER      0x08u
#define rriID1_SECURITY       0x10u
#define rriID1_CLIENT         0x20u
#define rriID1_SERVER_SECEXIT 0x40u
#define rriID1_CLIENT_OPT     0x80u
/* ErrFlags2 */
#define rriIDE_CCSID      0x01u
#define rriIDE_ENCODING   0x02u
#define rriIDE_TRANS_SIZE 0x04u
#define rriIDE_FAP_LEVEL  0x08u
#define rriIDE_MSG_LENGTH 0x10u
#define rriIDE_BATCH_SIZE 0x20u
#define rriIDE_SEQ_WRAP   0x40u
#define rriIDE_HEARTBEAT  0x80u
/* Flags2 and ErrFlags3 (also the session's Flags2) */
#define rriID2_DIST_LISTS        0x01u
#define rriID2_FAST_MSGS         0x02u
#define rriID2_ACCEPTOR_CONVERTS 0x04u
#define rriID2_PIPELINE          0x08u
#define rriID2_CLIENT            0x10u
#define rriID2_UNKNOWN           0xC0u /* refused by a responder */

typedef struct ID {
  char EyeCatcher[4]; /* "ID  " */
  uint8_t FapLevel;
  uint8_t Flags1;     /* rriID1_* */
  uint8_t ErrFlags1;
  uint8_t ErrFlags2;  /* rriIDE_* */
  uint16_t Reserved1;
  uint16_t BatchSize;
  uint32_t MaxTransSize;
  uint32_t MaxMsgLength;
  uint32_t SeqNumberWrap;
  char ChannelName[20];
  uint8_t Flags2;     /* level 3 on: rriID2_* */
  uint8_t ErrFlags3;
  uint16_t CCSID;
  char QMName[48];    /* level 4 on */
  uint32_t HeartbeatInterval;
  uint16_t Reserved2;
  uint16_t Padding;
} ID;
ZVO_ASSERT_SIZE(ID, 104);
ZVO_ASSERT_OFFSET(ID, FapLevel, 4);
ZVO_ASSERT_OFFSET(ID, Flags1, 5);
ZVO_ASSERT_OFFSET(ID, ErrFlags1, 6);
ZVO_ASSERT_OFFSET(ID, ErrFlags2, 7);
ZVO_ASSERT_OFFSET(ID, Reserved1, 8);
ZVO_ASSERT_OFFSET(ID, BatchSize, 10);
ZVO_ASSERT_OFFSET(ID, MaxTransSize, 12);
ZVO_ASSERT_OFFSET(ID, MaxMsgLength, 16);
ZVO_ASSERT_OFFSET(ID, SeqNumberWrap, 20);
ZVO_ASSERT_OFFSET(ID, ChannelName, 24);
ZVO_ASSERT_OFFSET(ID, Flags2, 44);
ZVO_ASSERT_OFFSET(ID, ErrFlags3, 45);
ZVO_ASSERT_OFFSET(ID, CCSID, 46);
ZVO_ASSERT_OFFSET(ID, QMName, 48);
ZVO_ASSERT_OFFSET(ID, HeartbeatInterval, 96);
ZVO_ASSERT_OFFSET(ID, Reserved2, 100);

/* Message segment header, at segment offset 28 of every MESSAGE segment;
   the message bytes follow at 48. */
#define rriMSH_EYECATCHER "MSH "
#define rriMSH_LENGTH 20u
#define rriMESSAGE_DATA_OFFSET 48u
#define rriXMIT_HEADER_LENGTH 428u /* KVXQH with its version-1 KVMD */
typedef struct MSH {
  char EyeCatcher[4]; /* "MSH " */
  uint32_t SeqNumber;
  uint32_t MsgLength;     /* after the transmission header */
  uint32_t SegIndex;      /* 0-based */
  uint32_t SegDataLength; /* segment length - 48 */
} MSH;
ZVO_ASSERT_SIZE(MSH, 20);
ZVO_ASSERT_OFFSET(MSH, SeqNumber, 4);
ZVO_ASSERT_OFFSET(MSH, MsgLength, 8);
ZVO_ASSERT_OFFSET(MSH, SegIndex, 12);
ZVO_ASSERT_OFFSET(MSH, SegDataLength, 16);

/* User-id data, the body of a USERID segment. */
#define rriUID_EYECATCHER "UID "
#define rriUID_LENGTH_L4 28u  /* below level 5 */
#define rriUID_LENGTH_L5 132u /* level 5 on */
#define rriUSERID_LENGTH_L4 56u
#define rriUSERID_LENGTH_L5 160u
typedef struct UID {
  char EyeCatcher[4]; /* "UID " */
  char UserId[12];
  char Password[12];  /* secret: never traced or dumped in clear */
  char LongUserId[64];
  uint8_t SecurityId[40];
} UID;
ZVO_ASSERT_SIZE(UID, 132);
ZVO_ASSERT_OFFSET(UID, UserId, 4);
ZVO_ASSERT_OFFSET(UID, Password, 16);
ZVO_ASSERT_OFFSET(UID, LongUserId, 28);
ZVO_ASSERT_OFFSET(UID, SecurityId, 92);

/* Security data: a SECURITY segment. */
#define rriSECURITY_HEADER_LENGTH 32u
typedef struct rriSECURITY_DATA {
  TSH Tsh;
  uint32_t DataLength; /* bytes of exit data from offset 32 */
} rriSECURITY_DATA;
ZVO_ASSERT_SIZE(rriSECURITY_DATA, 32);
ZVO_ASSERT_OFFSET(rriSECURITY_DATA, DataLength, 28);

/* Error data after the header of a STATUS or HEARTBEAT segment that has
   rriTSH_ERROR. */
#define rriERROR_LENGTH_CODE  8u  /* ErrorLength without ErrorValue */
#define rriERROR_LENGTH_VALUE 12u /* with ErrorValue */
typedef struct rriERROR_SEGMENT {
  TSH Tsh;
  uint32_t ErrorLength;
  uint32_t ErrorCode;
  uint32_t ErrorValue;
} rriERROR_SEGMENT;
ZVO_ASSERT_SIZE(rriERROR_SEGMENT, 40);
ZVO_ASSERT_OFFSET(rriERROR_SEGMENT, ErrorLength, 28);
ZVO_ASSERT_OFFSET(rriERROR_SEGMENT, ErrorCode, 32);
ZVO_ASSERT_OFFSET(rriERROR_SEGMENT, ErrorValue, 36);

/* Wire error codes */
#define rriWE_NO_CHANNEL        1u
#define rriWE_TYPE              2u
#define rriWE_QM_UNAVAILABLE    3u
#define rriWE_SEQ_NUMBER        4u
#define rriWE_QM_TERMINATING    5u
#define rriWE_CANT_RECEIVE      6u
#define rriWE_CLOSED            7u
#define rriWE_DISCINTERVAL      8u
#define rriWE_PROTOCOL_FIRST    10u /* 10..19 protocol errors */
#define rriWE_UNEXPECTED_SEGMENT 10u
#define rriWE_PROTOCOL_LAST     19u
#define rriWE_SEQ_WRAP          21u
#define rriWE_REMOTE_FAILED     22u
#define rriWE_EXIT_CLOSED       23u

/* Reset and resync bodies. */
typedef struct rriRESET_DATA {
  TSH Tsh;
  uint32_t BodyLength; /* 8 */
  uint32_t SeqNumber;  /* the new sequence number */
} rriRESET_DATA;
ZVO_ASSERT_SIZE(rriRESET_DATA, 36);
ZVO_ASSERT_OFFSET(rriRESET_DATA, BodyLength, 28);
ZVO_ASSERT_OFFSET(rriRESET_DATA, SeqNumber, 32);

typedef struct rriRESYNC_DATA {
  TSH Tsh;
  uint32_t BodyLength; /* 16 */
  uint32_t SeqNumber;  /* of the in-doubt batch */
  uint8_t LUWID[8];
} rriRESYNC_DATA;
ZVO_ASSERT_SIZE(rriRESYNC_DATA, 44);
ZVO_ASSERT_OFFSET(rriRESYNC_DATA, BodyLength, 28);
ZVO_ASSERT_OFFSET(rriRESYNC_DATA, SeqNumber, 32);
ZVO_ASSERT_OFFSET(rriRESYNC_DATA, LUWID, 36);

/* Writes the pending error of the work into a STATUS or HEARTBEAT
   segment (the caller sets rriTSH_ERROR); always 0. The buffer must hold
   40 bytes. */
ZVO_API uint32_t rriMakeErrorSegment(cccWORK *pWork, uint32_t *pLength, void *pSegment);
/* Maps the error data of a received STATUS or HEARTBEAT segment to a
   return code, recorded in the work's error block; 0 when it carries no
   known error. */
ZVO_API uint32_t rriAnalyseErrorSegment(cccWORK *pWork, uint32_t Length, const void *pSegment);

/* ======================================================================
   Session block.
   ====================================================================== */

/* One exit of a session (the exit framework fills and calls it). */
typedef struct rriEXIT_ENTRY {
  uint32_t Active;
  uint32_t Loaded;
  char UserData[32];
  uint8_t UserArea[16];
  int32_t OwnBufferLength;
  void *pOwnBuffer;
  int32_t Counter;
  uint32_t hLibrary; /* HLIB, 0 = none */
  void (*pEntry)(void);
  int32_t ReservedSpace;
} rriEXIT_ENTRY;
ZVO_ASSERT_SIZE32(rriEXIT_ENTRY, 80);
ZVO_ASSERT_OFFSET(rriEXIT_ENTRY, UserData, 8);
ZVO_ASSERT_OFFSET(rriEXIT_ENTRY, UserArea, 40);
ZVO_ASSERT_OFFSET(rriEXIT_ENTRY, OwnBufferLength, 56);
ZVO_ASSERT_OFFSET32(rriEXIT_ENTRY, pOwnBuffer, 60);
ZVO_ASSERT_OFFSET32(rriEXIT_ENTRY, ReservedSpace, 76);

#define rriRSES_EYECATCHER "RSES"

/* SessType */
#define rriST_NONE      0u /* the partner closed during session start */
#define rriST_SENDER    1u
#define rriST_RECEIVER  2u
#define rriST_REQUESTER 3u
#define rriST_SERVER    4u
#define rriST_CLIENT    5u
#define rriST_SVRCONN   6u

/* SessFlags */
#define rriSESS_CLIENT_V2   0x01u
#define rriSESS_PING        0x02u
#define rriSESS_NO_CONNAME  0x10u
#define rriSESS_OWN_DEF     0x20u
#define rriSESS_DUOW        0x40u
#define rriSESS_ENDING      0x80u

/* XferFlags */
#define rriXF_NO_MESSAGE_YET 0x02u

/* PipeFlags */
#define rriPF_HANDED 0x01u

/* ConfirmFlags */
#define rriCF_CONFIRMING   0x01u
#define rriCF_WAIT_CONFIRM 0x02u

#define rriNO_HANDLE 0xFFFFFFFFu /* hXmitQ with no queue open */
#define rriDEFAULT_CCSID 850u
#define rriDEFAULT_MAX_MSG_LENGTH 4194304u
#define rriPING_MSG_RESERVE 476u /* MaxTransSize less this bounds a ping's data */

/* Owner identifiers (component 20) of session blocks. */
#define rriMEM_SESS_INIT    30u
#define rriMEM_SESS_ACCEPT  31u
#define rriMEM_SESS_CALLER  63u

/* The session of one channel instance; process memory only. The first
   five fields stay where the frame's view of them expects them. */
struct RSES {
  char EyeCatcher[4];        /* "RSES"; '?' in the first byte once freed */
  uint8_t SessFlags;         /* rriSESS_* */
  uint8_t XferFlags;         /* rriXF_* */
  uint16_t Reserved0;
  rrxSTATUS_ENTRY *pStatus;
  rrxCHANNEL_DEF *pChannelDef;
  ccxCONV *pConv;
  uint8_t SessType;          /* rriST_* */
  uint8_t Flags1;            /* negotiated rriID1_* */
  uint8_t Flags2;            /* negotiated rriID2_* */
  uint8_t Reserved1;
  uint32_t SendTurn;         /* 1 after a receive, 0 after a send */
  uint32_t RetryFlag;
  uint32_t MaxTransSize;
  uint32_t DoConvert;
  uint16_t LocalCCSID;
  uint16_t RemoteCCSID;
  uint8_t RemoteByteOrder;
  uint8_t FapLevel;
  uint16_t Reserved2;
  uint32_t hXmitQ;           /* rriNO_HANDLE when none */
  rrxSYNC_HANDLE *hSync;     /* null when none */
  uint16_t MsgExitCount;
  uint16_t SendExitCount;
  uint16_t RcvExitCount;
  uint16_t Reserved3;
  rriEXIT_ENTRY *pMsgExits;
  rriEXIT_ENTRY *pSendExits;
  rriEXIT_ENTRY *pRcvExits;
  void *pExitEntries;
  void *pExitNames;
  uint32_t SendExitReserve;
  rriEXIT_ENTRY SecExit;
  rriEXIT_ENTRY RetryExit;
  uint32_t SecDone;
  uint32_t MsgsRead;
  uint32_t MsgsSent;
  uint32_t SyncMsgs;
  uint32_t CacheFromCCSID;
  uint32_t CacheToCCSID;
  uint32_t TargetAscii;
  uint32_t CCSIDCompatible;
  uint32_t RemoteEncoding;   /* 546 until a segment says otherwise */
  rrxSYNC *pSync;
  uint32_t RemoteSecExit;
  uint32_t Initiator;
  char RemoteQMgr[48];
  void *hCache;              /* cluster-cache handle, null when none */
  void *pCLQMGR;             /* the channel's object in the cluster cache */
  int32_t CacheSet;
  uint32_t CCSIDTypes[5];
  uint32_t ResetSeqNumber;
  char TxnId[56];
  void *pRecvBuf;
  uint32_t RecvBufSize;
  cccWORK *RecvBufOwner;
  HTHREAD hThread2;
  HTMTX hTransferMutex;
  HTMTX hConfirmMutex;
  HTMTX hSendMutex;
  HEV ConfirmEvent;
  uint32_t PipeFlags;        /* rriPF_* */
  uint8_t ConfirmFlags;      /* rriCF_* */
  uint8_t WaitLUWID[8];
  uint8_t HeldTsh[28];
  uint8_t HeldMsh[20];
  uint32_t hXmitQ2;
  rrxSYNC_HANDLE *hSync2;
  uint32_t ConfirmTimeAvg;
  rrxERROR Thread2Error;
  char RealChannelName[20];  /* first byte 0 when none */
  uint32_t StartedEvent;
};
ZVO_ASSERT_OFFSET(RSES, SessFlags, 4);
ZVO_ASSERT_OFFSET(RSES, XferFlags, 5);
ZVO_ASSERT_OFFSET32(RSES, pStatus, 8);
ZVO_ASSERT_OFFSET32(RSES, pChannelDef, 12);
ZVO_ASSERT_OFFSET32(RSES, pConv, 16);

/* ======================================================================
   Session start and end, channel instance entries.
   ====================================================================== */

/* Kinds of rriInitSess (the claim mode of the status entry). */
#define rriINIT_CHANNEL  1u
#define rriINIT_CALLBACK 2u
#define rriINIT_PING     3u

/* Results */
#define rriRC_NORMAL_END      0x00009001u /* end message; also the template case */
#define rriRC_STARTED         0x00009002u /* start message */
#define rriRC_CHANNEL_FAILED  0x20009999u /* end message after an error */
#define rriRC_SEC_COMPLETE    0x10809905u /* the security exchange ended with STATUS */

/* Completion message to a channel initiator: the data of a "KVCHCOM "
   message. */
#define rriCOMP_MSG_FORMAT "KVCHCOM "
#define rriCOMP_FEEDBACK_NORMAL   262
#define rriCOMP_FEEDBACK_RETRY    263
#define rriCOMP_FEEDBACK_NO_RETRY 264
typedef struct rriCOMP_MSG {
  char ChannelName[20];
  char MsgNumber[8];    /* "DZOnnnn" and a NUL, or blanks */
  char ProgramInfo[32]; /* 30 characters and two zero bytes */
  rrxERROR ErrorBlock;
} rriCOMP_MSG;
ZVO_ASSERT_SIZE(rriCOMP_MSG, 852);
ZVO_ASSERT_OFFSET(rriCOMP_MSG, MsgNumber, 20);
ZVO_ASSERT_OFFSET(rriCOMP_MSG, ProgramInfo, 28);
ZVO_ASSERT_OFFSET(rriCOMP_MSG, ErrorBlock, 60);

ZVO_API int32_t rriInitSess(cccWORK *pWork, rrxCHANNEL_DEF *pDef, uint32_t Kind);
ZVO_API int32_t rriAcceptSess(cccWORK *pWork, char *pChannelName, ccxCONV *pConv);
ZVO_API int32_t rriFreeSess(const char *pChannelName, cccWORK *pWork, uint32_t *pInitiator);
ZVO_API uint32_t rriWriteCompMsg(cccWORK *pWork, const char *pChannelName, uint32_t *pInitiator);
/* Thread entry (xcsTHREAD_FN) of a channel run as a thread: the argument
   is the start block, which the thread owns. */
ZVO_API void rriCallerThread(void *pStartParms);
ZVO_API int32_t rriCallerEntry(const char *pChannelName, cccWORK *pWork);
ZVO_API int32_t rrxResponder(cccWORK *pWork, char *pQMName, ccxCONV *pConv, uint32_t Thread);

/* Security exchange */
ZVO_API int32_t rriInitSecurity(cccWORK *pWork, uint32_t Length, void **ppBuffer, uint32_t PartnerExit,
                                uint32_t Client);
ZVO_API int32_t rriAcceptSecurity(cccWORK *pWork, uint32_t Length, void **ppBuffer);

/* Comms dump on error */
ZVO_API int32_t rriDumpComms(const char *pChannelName, cccWORK *pWork, int32_t Code);
ZVO_API int32_t ExcludeChannelError(int32_t Code);

/* ======================================================================
   What session start and end call of the other areas of the agent. Each
   is defined by its area; until an area has it, the session carries a
   plain default of its own (a session without exits, a partner in the
   same byte order and code page, no loop), which the area's definition
   replaces.
   ====================================================================== */
/* Exit framework */
ZVO_API uint32_t rriParseExits(rrxCHANNEL_DEF *pDef, cccWORK *pWork);
ZVO_API uint32_t rriInitExits(rrxCHANNEL_DEF *pDef, cccWORK *pWork);
ZVO_API uint32_t rriTermExits(cccWORK *pWork);
ZVO_API uint32_t rriSuppressSendExits(cccWORK *pWork);
ZVO_API uint32_t rriCallSndExit(cccWORK *pWork, uint32_t MaxLength, uint32_t *pLength, void **ppSegment);
/* Segment conversion: converts in place to the target byte order and
   CCSID; the out-arguments get what the segment had. */
ZVO_API uint32_t rriConvert(cccWORK *pWork, void *pSegment, uint32_t Length, uint8_t ByteOrder, uint16_t CCSID,
                            uint8_t *pPriorByteOrder, uint16_t *pPriorCCSID);
/* Loops, confirmation, synchronisation */
ZVO_API uint32_t rriSendData(cccWORK *pWork);
ZVO_API uint32_t rriReceiveData(cccWORK *pWork);
ZVO_API uint32_t rriCheckSync(cccWORK *pWork);
ZVO_API uint32_t rriAccessSync(RSES *pSess, uint32_t *pLength, rrxSYNC *pRecord, rrxSYNC_KEY *pKey,
                               cccWORK *pWork);
ZVO_API uint32_t rriRollback(cccWORK *pWork);
ZVO_API uint32_t rriWaitSecondary(cccWORK *pWork);
/* Client-connection server */
ZVO_API uint32_t rriKVIServer(cccWORK *pWork);
/* Putting: frees the open-queue cache, disconnects a connection this work
   made, releases the status table. */
ZVO_API uint32_t rriReleaseQMResources(cccWORK *pWork);

/* ======================================================================
   Batches, sender and receiver loops, putting, dead letters, pipelining
   (the flow area adds its declarations here).
   ====================================================================== */
// Moving messages

typedef struct KVMD KVMD; /* zvo/kv.h */

#define rriRC_CONNECT_FAILED    0x20009508u /* the queue manager could not be connected */
#define rriRC_OPEN_FAILED       0x20009509u
#define rriRC_GET_FAILED        0x20009510u
#define rriRC_PUT_FAILED        0x20009511u
#define rriRC_INQUIRE_FAILED    0x20009530u
#define rriRC_COMMIT_FAILED     0x20009540u
#define rriRC_QUIESCING         0x10009542u /* warning: the queue manager is ending */
#define rriRC_DLQ_USED          0x10009544u
#define rriRC_DISCONNECTED      0x00009545u /* the disconnect interval ran out */
#define rriRC_GET_INHIBITED     0x20009549u
#define rriRC_CLOSE_REQUESTED   0x20009558u
#define rriRC_NO_DLQ            0x20009565u
#define rriRC_BAD_XMIT_HEADER   0x20009572u
#define rriRC_OPEN_FAILED_FINAL 0x20009599u
#define rriRC_PARTNER_ERROR     0x20009506u
#define rriRC_HEARTBEAT_ERROR   0x10009528u
#define rriRC_FOREIGN_INDOUBT   0x20009507u
#define rriRC_SEQUENCE_WRONG    0x20009526u
#define rriRC_STATUS_MUTEX      0x20009522u

/* The open-queue cache of a work (pQueueCache): a header and EntryCount
   entries in one block owned by the work. Indexes are 16-bit, -1 = none. */
#define rriQUEUE_CACHE_EYECATCHER "RQUC"
#define rriQUEUE_CACHE_CHAINS 307
#define rriQUEUE_CACHE_NONE   (-1)
typedef struct rriQUEUE_CACHE_ENTRY {
  uint32_t Hash;
  int16_t LruNext;         /* towards the more recently used; free list link */
  int16_t LruPrev;
  int16_t HashNext;
  int16_t HashPrev;
  uint32_t LastUsed;       /* seconds */
  char QName[48];
  char QMgrName[48];
  char UserId[12];
  int32_t Hobj;            /* -1 when not open */
  uint32_t RetryInterval;  /* ms */
  uint8_t SecurityId[40];
} rriQUEUE_CACHE_ENTRY;
ZVO_ASSERT_SIZE(rriQUEUE_CACHE_ENTRY, 172);
ZVO_ASSERT_OFFSET(rriQUEUE_CACHE_ENTRY, LastUsed, 12);
ZVO_ASSERT_OFFSET(rriQUEUE_CACHE_ENTRY, QName, 16);
ZVO_ASSERT_OFFSET(rriQUEUE_CACHE_ENTRY, UserId, 112);
ZVO_ASSERT_OFFSET(rriQUEUE_CACHE_ENTRY, Hobj, 124);
ZVO_ASSERT_OFFSET(rriQUEUE_CACHE_ENTRY, SecurityId, 132);

typedef struct rriQUEUE_CACHE {
  char EyeCatcher[4];      /* "RQUC" */
  uint32_t LastPurge;      /* seconds */
  int16_t LruHead;         /* least recently used */
  int16_t LruTail;         /* most recently used */
  int16_t FreeHead;
  int16_t HashHeads[rriQUEUE_CACHE_CHAINS];
  uint32_t EntryCount;
  /* EntryCount rriQUEUE_CACHE_ENTRY follow */
} rriQUEUE_CACHE;
ZVO_ASSERT_SIZE(rriQUEUE_CACHE, 632);
ZVO_ASSERT_OFFSET(rriQUEUE_CACHE, LruHead, 8);
ZVO_ASSERT_OFFSET(rriQUEUE_CACHE, HashHeads, 14);
ZVO_ASSERT_OFFSET(rriQUEUE_CACHE, EntryCount, 628);

/* Put authority of rriAddMessage */
#define rriPUTAUT_CHANNEL 0u /* as the channel definition says */
#define rriPUTAUT_DEFAULT 1u
#define rriPUTAUT_CONTEXT 2u /* the message's own user context */

/* The process-wide time in seconds, refreshed by the loops with every
   message and by the callers of the channel initiator. */
ZVO_API extern int32_t now;

ZVO_API uint32_t rriAddMessage(cccWORK *pWork, uint32_t ToQueue, uint32_t DeadLetter, char *pQMgrName,
                               char *pQName, KVMD *pMsgDesc, void *pData, uint32_t DataLength,
                               uint32_t PutAuthority, uint32_t Syncpoint, void *pXmitMsg, int32_t CompCode,
                               int32_t Reason);
ZVO_API uint32_t rriFreeQueueArray(cccWORK *pWork);
ZVO_API uint32_t rrxQueryQMName(cccWORK *pWork);
ZVO_API uint32_t milliSleep(uint32_t Milliseconds);

ZVO_API uint32_t rriAddDLQMessage(cccWORK *pWork, char *pQMgrName, char *pQName, KVMD *pMsgDesc, void *pData,
                                  uint32_t DataLength, uint32_t Reason, uint32_t Syncpoint);
ZVO_API uint32_t GetKVHdrsLen(cccWORK *pWork, KVMD *pMsgDesc, uint32_t DataLength, void *pData,
                              uint32_t *pLength);
ZVO_API uint32_t GetDLQName(cccWORK *pWork, char *pName);
ZVO_API uint32_t rriIsQtheDlq(cccWORK *pWork, const char *pQName, uint32_t *pFlag);

/* Batch confirmation and commit. Both confirm calls take over the buffer
   they are given. */
ZVO_API uint32_t rriConfirm(cccWORK *pWork, void *pBuffer, uint32_t Length, uint32_t NoSegmentHeld,
                            uint32_t Heartbeat);
ZVO_API uint32_t rriConfirmAccept(cccWORK *pWork, uint32_t Length, void *pBuffer);
ZVO_API uint32_t rriCommit(cccWORK *pWork, const char *pTxnId);
ZVO_API const char *Protocol(uint32_t Action);
ZVO_API void TxnTrace(uint16_t Component, uint16_t Function, cccWORK *pWork, uint32_t Action, rrxSYNC *pSync);

/* Synchronisation check and resynchronisation (sending side). */
ZVO_API uint32_t rriResyncChannel(cccWORK *pWork, rrxSYNC *pSync);

/* Distribution lists */
ZVO_API uint32_t rriInitDistList(cccWORK *pWork, const char *pXmitQ, uint32_t Sending);
ZVO_API uint32_t rriExpandMsgList(cccWORK *pWork, KVMD *pGetMsgDesc, void *pMsg, uint32_t Length);
ZVO_API uint32_t rriAddMessageList(cccWORK *pWork, void *pMsg, uint32_t Length, uint32_t PutAuthority);
/* A list put that failed for some destinations: each failed one put on its
   own with the retry rules (pResponses may be null: then all failed with
   CompCode and Reason), or dead-lettered with its own reason. */
ZVO_API uint32_t rriAddMessageListErr(cccWORK *pWork, void *pMsg, uint32_t Length, uint32_t PutAuthority,
                                      struct KVRR *pResponses, int32_t CompCode, int32_t Reason);
ZVO_API uint32_t rriAddDLQMessageList(cccWORK *pWork, KVMD *pMsgDesc, void *pData, uint32_t DataLength,
                                      uint32_t RecCount, int32_t PutMsgRecFields, uint32_t NewMsgIds,
                                      struct KVOR *pObjectRecs, void *pPutMsgRecs, struct KVRR *pResponses,
                                      int32_t Reason);
ZVO_API uint32_t rriSetMsgId(cccWORK *pWork, uint8_t *pMsgId);

/* Pipelining: a second thread of the loop, and the tokens through which
   the two threads alternate. */
ZVO_API uint32_t rriStartSendThread2(cccWORK *pWork);
ZVO_API uint32_t rriStartRecvThread2(cccWORK *pWork);
ZVO_API uint32_t rriWaitTransfer(cccWORK *pWork, uint32_t Sending);
ZVO_API uint32_t rriReleaseTransfer(cccWORK *pWork);
ZVO_API uint32_t rriWaitConfirm(cccWORK *pWork, uint32_t Sending);
ZVO_API uint32_t rriReleaseConfirm(cccWORK *pWork);
ZVO_API uint32_t rriWaitConfirmEvent(cccWORK *pWork);
ZVO_API uint32_t rriPostConfirmEvent(cccWORK *pWork);

/* ======================================================================
   Exits, segment and header conversion, client-connection server (the
   exits and conversion area adds its declarations here).
   ====================================================================== */
// Exits and conversion

/* The state of one conversion along a chain of structures: what the next
   header is in (CurCCSID, CurEncoding, Format in the local CCSID), what
   everything goes to, and the fields of the previous header that describe
   the next one and are rewritten when it is converted. */
typedef struct rriCONVERT_CONTEXT {
  uint32_t LocalCCSID;
  uint32_t OuterCCSID;    /* the segment before conversion */
  uint32_t OuterEncoding;
  uint32_t CurCCSID;      /* the next header */
  uint32_t CurEncoding;
  char Format[8];         /* the next header's format, local CCSID */
  uint32_t TargetCCSID;
  uint32_t TargetEncoding;
  void *pPrevCCSID;       /* fields of the previous header, or null */
  void *pPrevEncoding;
  uint32_t PrevFieldsEncoding; /* the encoding those two are stored in */
} rriCONVERT_CONTEXT;
ZVO_ASSERT_SIZE32(rriCONVERT_CONTEXT, 48);
ZVO_ASSERT_OFFSET(rriCONVERT_CONTEXT, Format, 20);
ZVO_ASSERT_OFFSET(rriCONVERT_CONTEXT, TargetCCSID, 28);
ZVO_ASSERT_OFFSET32(rriCONVERT_CONTEXT, pPrevCCSID, 36);
ZVO_ASSERT_OFFSET32(rriCONVERT_CONTEXT, PrevFieldsEncoding, 44);

/* Modes of rriConvertMsgHdrs */
#define rriHDRS_CLIENT  1u /* an embedded transmission header is converted */
#define rriHDRS_CHANNEL 2u /* an embedded transmission header is stepped over */

/* Walks the message headers at pData (Length bytes) from the context's
   Format and converts each known one; 0, a queue reason for a malformed
   header, or the failing conversion's code. */
ZVO_API uint32_t rriConvertMsgHdrs(cccWORK *pWork, uint32_t Mode, rriCONVERT_CONTEXT *pContext, uint32_t Length,
                                   void *pData);

/* Sizes of a client's structures (version word in native order); 0 with
   *pCompCode 2 and *pReason set when the structure is not valid. The
   record locations are null when absent. */
ZVO_API uint32_t rriSizeofKVMD(RSES *pSess, const void *pMD, int32_t *pCompCode, int32_t *pReason);
ZVO_API uint32_t rriSizeofKVOD(RSES *pSess, const void *pOD, void **ppObjectRecs, void **ppResponseRecs,
                               int32_t *pCompCode, int32_t *pReason);
ZVO_API uint32_t rriSizeofKVGMO(RSES *pSess, const void *pGMO, int32_t *pCompCode, int32_t *pReason);
ZVO_API uint32_t rriSizeofKVPMO(RSES *pSess, const void *pPMO, void **ppPutRecs, void **ppResponseRecs,
                                int32_t *pCompCode, int32_t *pReason);

/* The exit parameter block every channel exit receives: a published
   layout, the same on every build. */
#define rriCXP_EYECATCHER "CXP "
#define rriCXP_VERSION 5
/* ExitKind */
#define rriXK_SECURITY        11
#define rriXK_MESSAGE         12
#define rriXK_SEND            13
#define rriXK_RECEIVE         14
#define rriXK_MSG_RETRY       15
#define rriXK_AUTO_DEFINITION 16
/* CallReason */
#define rriXR_INIT           11
#define rriXR_TERM           12
#define rriXR_MESSAGE        13
#define rriXR_TRANSMISSION   14
#define rriXR_SEC_MSG        15
#define rriXR_INIT_SEC       16
#define rriXR_RETRY          17
#define rriXR_AUTO_CLUSSDR   18
#define rriXR_AUTO_RCVR      19
#define rriXR_AUTO_SVRCONN   27
#define rriXR_AUTO_CLUSRCVR  28
/* Response */
#define rriXC_OK                        0
#define rriXC_SUPPRESS_FUNCTION        -1
#define rriXC_SEND_SEC_MSG             -3
#define rriXC_SEND_AND_REQUEST_SEC_MSG -4
#define rriXC_SUPPRESS_EXIT            -5
#define rriXC_CLOSE_CHANNEL            -6
/* Response2 */
#define rriX2_DEFAULT_USERID  0x01
#define rriX2_MSG_USERID      0x02
#define rriX2_USE_EXIT_BUFFER 0x04
#define rriX2_CONTINUE_CHAIN  0x08
#define rriX2_STOP_CHAIN      0x10
/* Capabilities */
#define rriXCAP_DIST_LISTS 0x01

typedef struct CXP {
  char EyeCatcher[4]; /* "CXP " */
  int32_t Version;    /* 5 */
  int32_t ExitKind;   /* rriXK_* */
  int32_t CallReason; /* rriXR_* */
  int32_t Response;   /* rriXC_*, set by the exit */
  int32_t Response2;  /* rriX2_*, set by the exit */
  int32_t FeedbackCode;
  int32_t MaxSegLength;
  uint8_t UserArea[16];
  char UserData[32];
  int32_t RetryCount;
  int32_t RetryInterval; /* milliseconds */
  int32_t RetryReason;
  int32_t MsgHeaderLength;
  char PartnerQMgr[48];
  int32_t FapLevel;
  int32_t Capabilities; /* rriXCAP_* */
  int32_t ExitIndex;
  int32_t ReservedSpace;
} CXP;
ZVO_ASSERT_SIZE(CXP, 160);
ZVO_ASSERT_OFFSET(CXP, ExitKind, 8);
ZVO_ASSERT_OFFSET(CXP, FeedbackCode, 24);
ZVO_ASSERT_OFFSET(CXP, UserArea, 32);
ZVO_ASSERT_OFFSET(CXP, UserData, 48);
ZVO_ASSERT_OFFSET(CXP, RetryCount, 80);
ZVO_ASSERT_OFFSET(CXP, MsgHeaderLength, 92);
ZVO_ASSERT_OFFSET(CXP, PartnerQMgr, 96);
ZVO_ASSERT_OFFSET(CXP, FapLevel, 144);
ZVO_ASSERT_OFFSET(CXP, ExitIndex, 152);
ZVO_ASSERT_OFFSET(CXP, ReservedSpace, 156);

/* A channel exit: the block, the definition in use, the data length, the
   agent buffer length, the agent buffer, the exit buffer length and the
   exit buffer address. */
typedef void (*rriEXIT_FN)(CXP *pCxp, rrxCHANNEL_DEF *pDef, int32_t *pDataLength, int32_t *pAgentBufferLength,
                           void *pAgentBuffer, int32_t *pExitBufferLength, void **ppExitBuffer);
/* The auto-definition exit on a definition: the block and the definition
   (with the addresses of its exit lists). */
typedef void (*rriCHAD_EXIT_FN)(CXP *pCxp, rrxCHANNEL_DEF_NATIVE *pDef);

/* Exit framework */
ZVO_API uint32_t rriInitExit(cccWORK *pWork, const char *pExitName, CXP *pCxp, rriEXIT_ENTRY *pEntry);
ZVO_API uint32_t rriTermExit(cccWORK *pWork, const char *pExitName, CXP *pCxp, rriEXIT_ENTRY *pEntry,
                             uint32_t Pass);
/* Exit chains */
ZVO_API uint32_t rriCallRcvExit(cccWORK *pWork, uint32_t BufferLength, uint32_t *pLength, void *pBuffer,
                                void **ppResult);
ZVO_API uint32_t rriCallMsgExit(cccWORK *pWork, uint32_t BufferLength, uint32_t *pLength, void *pBuffer,
                                void **ppResult, int32_t *pFeedback, uint32_t *pUserIdAction);
ZVO_API uint32_t rriCallMsgRetryExit(cccWORK *pWork, uint32_t BufferLength, uint32_t *pLength, void *pBuffer,
                                     void **ppResult, int32_t Reason, int32_t *pResponse, int32_t *pInterval);
/* Auto-definition exit and cluster names */
ZVO_API uint32_t rriInitChadExit(cccWORK *pWork, const char *pExitName, rriEXIT_ENTRY *pEntry);
ZVO_API uint32_t rriCallChadExit(cccWORK *pWork, const char *pExitName, rriEXIT_ENTRY *pEntry,
                                 rrxCHANNEL_DEF **ppDef);
ZVO_API uint32_t rriTermChadExit(cccWORK *pWork, const char *pExitName, rriEXIT_ENTRY *pEntry);
ZVO_API uint32_t rriClusterFields(rrxCHANNEL_DEF *pDef, cccWORK *pWork);
/* Cluster-sender definition from a template: the resolved channel is
   defined like the template, then the template deleted. */
ZVO_API int32_t rriRealChlFromTemplate(cccWORK *pWork, const char *pRealName, const char *pTemplateName);
/* Client-connection server: commits the client's unit of work on the
   work's connection. */
ZVO_API void rriKVCMIT(cccWORK *pWork, int32_t *pCompCode, int32_t *pReason);

ZVO_EXTERN_C_END

#endif
