/* Channel definitions, status and control: the keyed record file, the
   enciphering of saved channel data, the channel definition record, the
   definition file and client channel table, and the shared status table.

   Sections belong to their areas; each area edits only its own section and
   appends new ones at the end. */
#ifndef ZVO_CHANNEL_H
#define ZVO_CHANNEL_H

#include <string.h>

#include "zvo/base.h"
#include "zvo/comms.h"

ZVO_EXTERN_C_BEGIN

/* ======================================================================
   Keyed record file: variable-length records in ascending key order in one
   ordinary file ("DZOR", slots, a zero end marker).
   ====================================================================== */

#define rflMAGIC "DZOR"
#define rflMAX_KEY_LENGTH 350u

/* Open modes */
#define rflMODE_READ   0u
#define rflMODE_UPDATE 1u

/* Read modes of rflReadK */
#define rflREAD_EXACT 1u
#define rflREAD_NEXT  2u

/* Results; values below 1000 are the system's error numbers. */
#define rflRC_OK           0u
#define rflRC_NOT_FOUND    1000u /* no record with that key, or none after it */
#define rflRC_EOF          1001u /* the file ends inside its own structure (cut off or damaged) */
#define rflRC_DUPLICATE    1002u /* rflWrite of a key that is already there */
#define rflRC_APPEND       1003u /* internal: no free slot fits */
#define rflRC_DATA_SHORT   1004u /* record shorter than the key */
#define rflRC_BEFORE       1005u /* internal: key absent, slot of the successor */
#define rflRC_AFTER        1006u /* internal: key absent, slot of the predecessor */
#define rflRC_TRUNCATED    1007u /* caller's buffer shorter than the record */
#define rflRC_NOT_UPDATE   1008u /* change on a file opened for reading */
#define rflRC_NO_CURRENT   1009u /* update or delete without a current record */
#define rflRC_KEY_CHANGED  1010u /* record's key is not the current key */
#define rflRC_NULL_HANDLE  1011u
#define rflRC_BAD_MAGIC    1012u /* the file does not begin with "DZOR" */
#define rflRC_NO_FILE      1013u /* the file does not exist and was not created */
#define rflRC_KEY_TOO_LONG 1014u
#define rflRC_NO_MEMORY    0x20006035u

/* The header at the start of each slot; the file's integers are native
   (little-endian) 32-bit words. */
typedef struct rflSLOT_HEADER {
  uint32_t SlotLength; /* whole slot including this header; 0 only in the end marker */
  uint32_t DataLength; /* bytes of record data; 0 = free slot */
  uint32_t Reserved;   /* written 0 */
  uint32_t Prev;       /* slot of the next lower key; 0 = none */
  uint32_t Next;       /* slot of the next higher key; 0 = none */
} rflSLOT_HEADER;
ZVO_ASSERT_SIZE(rflSLOT_HEADER, 20);
ZVO_ASSERT_OFFSET(rflSLOT_HEADER, DataLength, 4);
ZVO_ASSERT_OFFSET(rflSLOT_HEADER, Reserved, 8);
ZVO_ASSERT_OFFSET(rflSLOT_HEADER, Prev, 12);
ZVO_ASSERT_OFFSET(rflSLOT_HEADER, Next, 16);

/* The open file; private to lib/channel. */
typedef struct rflFILE rflFILE;

ZVO_API uint32_t rflOpen(const char *pPath, uint32_t KeyLength, uint32_t Mode, rflFILE **ppFile);
ZVO_API uint32_t rflClose(rflFILE *pFile);
ZVO_API uint32_t rflWrite(rflFILE *pFile, const void *pRecord, uint32_t Length);
ZVO_API uint32_t rflUpdate(rflFILE *pFile, const void *pRecord, uint32_t Length);
ZVO_API uint32_t rflDelete(rflFILE *pFile, const void *pRecord, uint32_t Length);
ZVO_API uint32_t rflReadK(rflFILE *pFile, const void *pKey, void *pBuffer, uint32_t *pLength,
                          uint32_t ReadMode);
ZVO_API uint32_t rflReadn(rflFILE *pFile, void *pBuffer, uint32_t *pLength);
ZVO_API uint32_t rflDebug(rflFILE *pFile, uint32_t Word);

/* ======================================================================
   Enciphering of saved channel data.
   ====================================================================== */

/* The key of the stored user ids and passwords. Preset from the setting
   KVZ_CHANNEL_KEY (16 hexadecimal digits) when the library loads, else the
   product's default; a key holding a zero byte is refused. */
ZVO_API extern unsigned char Key[8];

#define raiKEY_DEFAULT "4c91a07be3d25f68"
#define raiKEY_VARIABLE "KVZ_CHANNEL_KEY"

ZVO_API uint32_t raiSaveData(void *pBuffer, int32_t Length, cccWORK *pWork);
ZVO_API uint32_t raiRestoreData(void *pBuffer, int32_t Length, cccWORK *pWork);

/* ======================================================================
   Channel definition record.
   ====================================================================== */

/* ChlType */
#define rrxCHLTYPE_SDR      1
#define rrxCHLTYPE_SVR      2
#define rrxCHLTYPE_RCVR     3
#define rrxCHLTYPE_RQSTR    4
#define rrxCHLTYPE_CLNTCONN 6
#define rrxCHLTYPE_SVRCONN  7
#define rrxCHLTYPE_CLUSRCVR 8
#define rrxCHLTYPE_CLUSSDR  9

/* TransportType */
#define rrxTRPTYPE_LU62 1
#define rrxTRPTYPE_TCP  2

/* MCAType */
#define rrxMCATYPE_PROCESS 1
#define rrxMCATYPE_THREAD  2

/* UserIdCiphered: which pairs of 12-byte fields are stored enciphered.
   Records written before the remote pair was protected hold 0 or 1. */
#define rrxUIC_USERID 0x01u /* UserId and Password */
#define rrxUIC_REMOTE 0x02u /* RemoteUserId and RemotePassword */

/* ClusterFlags */
#define rrxCF_CLUSTER_NAME 0x01u /* ClusterName is a cluster, not a namelist */

#define rrxCHANNEL_DEF_VERSION  6
#define rrxCHANNEL_DEF_STRUCLEN 1648u /* public part of version 6 */
#define rrxCHANNEL_DEF_FIXED    1780u /* public part and extension */
#define rrxCHANNEL_DEF_BUFFER   1788u /* a definition with empty exit lists, plus two */
#define rrxEXIT_LISTS_MAX       10000u
#define rrxEXIT_NAME_LENGTH     128
#define rrxEXIT_DATA_LENGTH     32
#define rrxEXIT_ITEM_END        0x02 /* ends each item of an exit list */
#define rrxEXIT_LIST_END        0x01 /* ends each of the six lists */

/* The fields both forms of a definition share, in three runs: the first up
   to the exit counts, the second between the cluster names and the long
   user pointers, the third to the end of the extension. */
#define rrxCHANNEL_DEF_FIELDS_1 \
  char ChannelName[20];            /*    0 the file key */ \
  int32_t Version;                 /*   20 1-6; 6 after conversion */ \
  int32_t ChlType;                 /*   24 rrxCHLTYPE_* */ \
  int32_t TransportType;           /*   28 rrxTRPTYPE_* */ \
  char Desc[64];                   /*   32 */ \
  char QMName[48];                 /*   96 */ \
  char XmitQ[48];                  /*  144 */ \
  char ShortConName[20];           /*  192 first 20 bytes of ConName */ \
  char McaName[20];                /*  212 */ \
  char ModeName[8];                /*  232 */ \
  char TpName[64];                 /*  240 */ \
  int32_t BatchSize;               /*  304 */ \
  int32_t DiscInterval;            /*  308 seconds */ \
  int32_t ShortRetryCount;         /*  312 */ \
  int32_t ShortRetryInterval;      /*  316 seconds */ \
  int32_t LongRetryCount;          /*  320 */ \
  int32_t LongRetryInterval;       /*  324 seconds */ \
  char ScyExit[128];               /*  328 */ \
  char MsgExit[128];               /*  456 versions 1-3 only */ \
  char SendExit[128];              /*  584 versions 1-3 only */ \
  char RcvExit[128];               /*  712 versions 1-3 only */ \
  int32_t SeqNumberWrap;           /*  840 */ \
  int32_t MaxMsgLength;            /*  844 */ \
  int32_t PutAuthority;            /*  848 1 default, 2 context */ \
  int32_t DataConversion;          /*  852 */ \
  char ScyData[32];                /*  856 */ \
  char MsgData[32];                /*  888 versions 1-3 only */ \
  char SendData[32];               /*  920 versions 1-3 only */ \
  char RcvData[32];                /*  952 versions 1-3 only */ \
  char UserId[12];                 /*  984 enciphered with Password when stored */ \
  char Password[12];               /*  996 secret */ \
  char McaUser[12];                /* 1008 */ \
  int32_t MCAType;                 /* 1020 rrxMCATYPE_* */ \
  char ConName[264];               /* 1024 */ \
  char RemoteUserId[12];           /* 1288 enciphered with RemotePassword when stored */ \
  char RemotePassword[12];         /* 1300 secret */ \
  char MrExit[128];                /* 1312 */ \
  char MrData[32];                 /* 1440 */ \
  int32_t MsgRetryCount;           /* 1472 */ \
  int32_t MsgRetryInterval;        /* 1476 milliseconds */ \
  int32_t HeartbeatInterval;       /* 1480 seconds */ \
  int32_t BatchInterval;           /* 1484 milliseconds */ \
  int32_t NonPersistentMsgSpeed;   /* 1488 1 normal, 2 fast */ \
  int32_t StrucLen;                /* 1492 1648 */ \
  int32_t ExitNameLength;          /* 1496 128 */ \
  int32_t ExitDataLength;          /* 1500 32 */ \
  int32_t MsgExitsDefined;         /* 1504 (session) */ \
  int32_t SendExitsDefined;        /* 1508 (session) */ \
  int32_t ReceiveExitsDefined;     /* 1512 (session) */

#define rrxCHANNEL_DEF_FIELDS_2 \
  int32_t ClusterNameCount;        /* 1544 (session) */ \
  int32_t NetworkPriority;         /* 1548 0-9 */ \
  int32_t LongMcaUserLen;          /* 1552 */ \
  int32_t LongRemoteUserLen;       /* 1556 (session) */

#define rrxCHANNEL_DEF_FIELDS_3 \
  char McaSecurityId[40];          /* 1568 (session) */ \
  char RemoteSecurityId[40];       /* 1608 (session) */ \
  /* extension */ \
  int32_t NewSeqNum;               /* 1648 requested by a reset, 0 = none */ \
  uint32_t UserIdCiphered;         /* 1652 rrxUIC_* */ \
  uint32_t ExitListsLen;           /* 1656 at most rrxEXIT_LISTS_MAX */ \
  uint32_t ClusterFlags;           /* 1660 rrxCF_* */ \
  char ClusterName[48];            /* 1664 cluster or cluster namelist */ \
  int32_t AlterTime;               /* 1712 seconds since the epoch of the last write */ \
  char LongMcaUser[64];            /* 1716 */

/* The stored definition: a record of the definition file and the client
   channel table, the buffer of every read and write, and the form embedded
   in shared memory. The same 1780 bytes on every build; the packed exit
   lists (ExitListsLen bytes) follow it. Slots that hold addresses in a
   session's copy (rrxCHANNEL_DEF_NATIVE) are 4 bytes here and stored as
   zeros. */
typedef struct rrxCHANNEL_DEF {
  rrxCHANNEL_DEF_FIELDS_1
  uint32_t MsgExitPtr;             /* 1516 slot, stored 0 */
  uint32_t MsgUserDataPtr;         /* 1520 slot, stored 0 */
  uint32_t SendExitPtr;            /* 1524 slot, stored 0 */
  uint32_t SendUserDataPtr;        /* 1528 slot, stored 0 */
  uint32_t ReceiveExitPtr;         /* 1532 slot, stored 0 */
  uint32_t ReceiveUserDataPtr;     /* 1536 slot, stored 0 */
  uint32_t ClusterNamePtr;         /* 1540 slot, stored 0 */
  rrxCHANNEL_DEF_FIELDS_2
  uint32_t LongMcaUserPtr;         /* 1560 slot, stored 0 */
  uint32_t LongRemoteUserPtr;      /* 1564 slot, stored 0 */
  rrxCHANNEL_DEF_FIELDS_3
} rrxCHANNEL_DEF;
ZVO_ASSERT_SIZE(rrxCHANNEL_DEF, 1780);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, Version, 20);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, ChlType, 24);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, TransportType, 28);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, Desc, 32);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, QMName, 96);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, XmitQ, 144);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, ShortConName, 192);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, McaName, 212);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, ModeName, 232);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, TpName, 240);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, BatchSize, 304);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, LongRetryInterval, 324);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, ScyExit, 328);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, MsgExit, 456);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, SendExit, 584);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, RcvExit, 712);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, SeqNumberWrap, 840);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, DataConversion, 852);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, ScyData, 856);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, MsgData, 888);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, SendData, 920);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, RcvData, 952);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, UserId, 984);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, Password, 996);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, McaUser, 1008);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, MCAType, 1020);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, ConName, 1024);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, RemoteUserId, 1288);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, RemotePassword, 1300);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, MrExit, 1312);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, MrData, 1440);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, MsgRetryCount, 1472);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, HeartbeatInterval, 1480);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, NonPersistentMsgSpeed, 1488);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, StrucLen, 1492);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, ExitNameLength, 1496);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, ExitDataLength, 1500);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, MsgExitsDefined, 1504);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, ReceiveExitsDefined, 1512);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, MsgExitPtr, 1516);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, ReceiveUserDataPtr, 1536);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, ClusterNamePtr, 1540);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, ClusterNameCount, 1544);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, NetworkPriority, 1548);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, LongMcaUserLen, 1552);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, LongRemoteUserLen, 1556);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, LongMcaUserPtr, 1560);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, LongRemoteUserPtr, 1564);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, McaSecurityId, 1568);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, RemoteSecurityId, 1608);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, NewSeqNum, 1648);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, UserIdCiphered, 1652);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, ExitListsLen, 1656);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, ClusterFlags, 1660);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, ClusterName, 1664);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, AlterTime, 1712);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF, LongMcaUser, 1716);

/* The definition a session works with: the same fields, with addresses
   where the stored form has its zero slots. Natural on x86-64, the
   documented 1780 bytes on the 32-bit build. Built from a stored
   definition by rrxChannelDefToNative and stored back by
   rrxChannelDefToStored; the exit lists stay in the stored buffer. */
typedef struct rrxCHANNEL_DEF_NATIVE {
  rrxCHANNEL_DEF_FIELDS_1
#if !ZVO_ILP32
  uint32_t Reserved64a;            /* explicit alignment of the addresses */
#endif
  char *MsgExitPtr;                /* 1516 message-exit names, 128 bytes each */
  char *MsgUserDataPtr;            /* 1520 message-exit data, 32 bytes each */
  char *SendExitPtr;               /* 1524 */
  char *SendUserDataPtr;           /* 1528 */
  char *ReceiveExitPtr;            /* 1532 */
  char *ReceiveUserDataPtr;        /* 1536 */
  char *ClusterNamePtr;            /* 1540 48-byte cluster names of the session */
  rrxCHANNEL_DEF_FIELDS_2
  char *LongMcaUserPtr;            /* 1560 */
  char *LongRemoteUserPtr;         /* 1564 */
  rrxCHANNEL_DEF_FIELDS_3
#if !ZVO_ILP32
  uint32_t Reserved64b;            /* explicit tail alignment */
#endif
} rrxCHANNEL_DEF_NATIVE;
ZVO_ASSERT_SIZE32(rrxCHANNEL_DEF_NATIVE, 1780);
ZVO_ASSERT_OFFSET(rrxCHANNEL_DEF_NATIVE, ReceiveExitsDefined, 1512);
ZVO_ASSERT_OFFSET32(rrxCHANNEL_DEF_NATIVE, MsgExitPtr, 1516);
ZVO_ASSERT_OFFSET32(rrxCHANNEL_DEF_NATIVE, ClusterNamePtr, 1540);
ZVO_ASSERT_OFFSET32(rrxCHANNEL_DEF_NATIVE, ClusterNameCount, 1544);
ZVO_ASSERT_OFFSET32(rrxCHANNEL_DEF_NATIVE, LongMcaUserPtr, 1560);
ZVO_ASSERT_OFFSET32(rrxCHANNEL_DEF_NATIVE, McaSecurityId, 1568);
ZVO_ASSERT_OFFSET32(rrxCHANNEL_DEF_NATIVE, NewSeqNum, 1648);
ZVO_ASSERT_OFFSET32(rrxCHANNEL_DEF_NATIVE, LongMcaUser, 1716);

/* Offsets of the three shared runs in each form. */
#define rrxCDF_RUN1_END ((size_t)offsetof(rrxCHANNEL_DEF, MsgExitPtr))
#define rrxCDF_RUN2_LEN ((size_t)(offsetof(rrxCHANNEL_DEF, LongMcaUserPtr) - \
                                  offsetof(rrxCHANNEL_DEF, ClusterNameCount)))
#define rrxCDF_RUN3_LEN (sizeof(rrxCHANNEL_DEF) - offsetof(rrxCHANNEL_DEF, McaSecurityId))

/* A session's copy of a stored definition: every address null. */
static inline void rrxChannelDefToNative(const rrxCHANNEL_DEF *pStored,
                                         rrxCHANNEL_DEF_NATIVE *pNative) {
  memset(pNative, 0, sizeof *pNative);
  memcpy(pNative, pStored, rrxCDF_RUN1_END);
  memcpy(&pNative->ClusterNameCount, &pStored->ClusterNameCount, rrxCDF_RUN2_LEN);
  memcpy(pNative->McaSecurityId, pStored->McaSecurityId, rrxCDF_RUN3_LEN);
}

/* The stored form of a session's definition: every address slot 0. */
static inline void rrxChannelDefToStored(const rrxCHANNEL_DEF_NATIVE *pNative,
                                         rrxCHANNEL_DEF *pStored) {
  memset(pStored, 0, sizeof *pStored);
  memcpy(pStored, pNative, rrxCDF_RUN1_END);
  memcpy(&pStored->ClusterNameCount, &pNative->ClusterNameCount, rrxCDF_RUN2_LEN);
  memcpy(pStored->McaSecurityId, pNative->McaSecurityId, rrxCDF_RUN3_LEN);
}

/* Checks the ranges of a definition an exit has changed; 0 or 0x20009498
   (DZO9498) with the field's name and value as inserts. */
ZVO_API uint32_t rrxValidateChannel(rrxCHANNEL_DEF_NATIVE *pDef, cccWORK *pWork);

/* ======================================================================
   Channel definition file ("DZORFCDA.DAT") and client channel table
   ("DZOCLCHL.TAB"). Buffers are stored definitions; a length gives the
   buffer's size on entry (at least rrxCHANNEL_DEF_BUFFER) and the
   definition's on return.
   ====================================================================== */

#define rrxCHANNEL_FILE_NAME "DZORFCDA.DAT"
#define rrxCLIENT_TABLE_NAME "DZOCLCHL.TAB"
#define rrxSYSTEM_AUTO_RECEIVER "SYSTEM.AUTO.RECEIVER"
#define rrxSYSTEM_AUTO_SVRCONN  "SYSTEM.AUTO.SVRCONN "
#define rrxCLUSTER_XMITQ "SYSTEM.CLUSTER.TRANSMIT.QUEUE"

/* Open modes */
#define rrxOPEN_READ   1
#define rrxOPEN_UPDATE 2

/* An open definition file ("RCHN"); private to lib/channel. */
typedef struct rrxCHANNEL_FILE_HANDLE rrxCHANNEL_FILE_HANDLE;

/* What the responding side of a session start asks of an automatic
   definition (private, in memory). */
typedef struct rriAUTODEF_REQUEST {
  uint32_t ChlType;       /* 3 receiver or 7 server connection */
  char ExitName[128];     /* auto-definition exit; blank = none */
  uint32_t EventsEnabled; /* non-zero: raise the auto-definition events */
  uint32_t SeqNumberWrap; /* the partner's */
  uint8_t FapLevel;       /* the partner's protocol level */
  char QMName[48];        /* the partner's queue-manager name */
  uint8_t Reserved[3];
} rriAUTODEF_REQUEST;
ZVO_ASSERT_SIZE(rriAUTODEF_REQUEST, 192);

ZVO_API uint32_t rrxOpenChannelDef(uint8_t Mode, uint32_t Unused, const char *pName,
                                   rrxCHANNEL_FILE_HANDLE **ppHandle, cccWORK *pWork);
ZVO_API uint32_t rrxCloseChannelDef(rrxCHANNEL_FILE_HANDLE *pHandle, cccWORK *pWork);
ZVO_API uint32_t rrxReadChannelDef(rrxCHANNEL_FILE_HANDLE *pHandle, const char *pChannelName, uint32_t Unused,
                                   uint16_t *pLength, rrxCHANNEL_DEF *pBuffer, cccWORK *pWork);
ZVO_API uint32_t rrxGetFirstChannelDef(rrxCHANNEL_FILE_HANDLE *pHandle, const char *pPrefix, uint16_t *pLength,
                                       rrxCHANNEL_DEF *pBuffer, cccWORK *pWork);
ZVO_API uint32_t rrxGetNextChannelDef(rrxCHANNEL_FILE_HANDLE *pHandle, uint16_t *pLength,
                                      rrxCHANNEL_DEF *pBuffer, cccWORK *pWork);
ZVO_API uint32_t rrxWriteChannelDef(rrxCHANNEL_FILE_HANDLE *pHandle, rrxCHANNEL_DEF *pDef, cccWORK *pWork);
ZVO_API uint32_t rriDeleteChannelDef(rrxCHANNEL_FILE_HANDLE *pHandle, rrxCHANNEL_DEF *pDef, cccWORK *pWork);
/* Reads into a buffer owned by the work (component 20) that the caller
   frees; with a request, defines a missing channel from its template. */
ZVO_API uint32_t rriGetChannelDef(rrxCHANNEL_FILE_HANDLE *pHandle, const char *pChannelName, uint32_t Unused,
                                  const rriAUTODEF_REQUEST *pRequest, rrxCHANNEL_DEF **ppDef, cccWORK *pWork);
/* Copies the exit arrays a session's definition points at into blocks of
   the work's session, and points the definition at the copies. */
ZVO_API uint32_t rriCopyChannelExits(rrxCHANNEL_DEF_NATIVE *pDef, cccWORK *pWork);

/* ======================================================================
   Status table: the shared-memory set "DZORSTAT" of a queue manager, its
   header, initiator entries and status entries.
   ====================================================================== */

#define rrxSTATUS_SET_NAME "DZORSTAT"
#define rrxSTATUS_HEADER_EYECATCHER "RSTH"
#define rrxSTATUS_HANDLE_EYECATCHER "RHST"
#define rrxSTATUS_VERSION 4u
#define rrxSTATUS_GENERATION_START 123u
#define rrxSTATUS_ENTRY_LENGTH 784u    /* one status entry */
#define rrxINITIATOR_ENTRY_LENGTH 64u  /* one initiator entry */
#define rrxSTATUS_DATA_OFFSET 40u      /* status data: entry bytes 40 to 783 */
#define rrxSTATUS_DATA_LENGTH 744u

/* TableFlags */
#define rrxTF_QMGR_ENDING 0x01u

/* The status entry; completed with the status entries' own section. */
typedef struct rrxSTATUS_ENTRY rrxSTATUS_ENTRY;

/* The header at the start of the set; the same on every build. */
typedef struct rrxSTATUS_HEADER {
  char EyeCatcher[4];  /* "RSTH" */
  uint32_t Version;    /* 4 */
  uint16_t FirstEntry; /* 72 + 64 x MaxInitiators */
  uint16_t Generation; /* 123 at creation; +1 per status entry allocated */
  uint32_t TableSize;  /* MaxChannels x 784 + MaxInitiators x 64 + 72 */
  uint32_t MaxActive;
  uint32_t EndEntry;   /* just past the last allocated status entry */
  uint16_t NumWaiting;
  uint8_t TableFlags;  /* rrxTF_* */
  uint8_t Reserved;
  HMTX FileMutex;      /* guards the definition file and the synchronisation index */
} rrxSTATUS_HEADER;
ZVO_ASSERT_SIZE(rrxSTATUS_HEADER, 72);
ZVO_ASSERT_OFFSET(rrxSTATUS_HEADER, Version, 4);
ZVO_ASSERT_OFFSET(rrxSTATUS_HEADER, FirstEntry, 8);
ZVO_ASSERT_OFFSET(rrxSTATUS_HEADER, Generation, 10);
ZVO_ASSERT_OFFSET(rrxSTATUS_HEADER, TableSize, 12);
ZVO_ASSERT_OFFSET(rrxSTATUS_HEADER, MaxActive, 16);
ZVO_ASSERT_OFFSET(rrxSTATUS_HEADER, EndEntry, 20);
ZVO_ASSERT_OFFSET(rrxSTATUS_HEADER, NumWaiting, 24);
ZVO_ASSERT_OFFSET(rrxSTATUS_HEADER, TableFlags, 26);
ZVO_ASSERT_OFFSET(rrxSTATUS_HEADER, FileMutex, 28);

/* A read handle of one status entry (process memory, owned by a work). */
typedef struct rrxSTATUS_HANDLE {
  char EyeCatcher[4];   /* "RHST"; "?" in its first byte once released */
  uint32_t Version;     /* 4 */
  uint16_t Generation;  /* the entry's when the handle was made or re-pointed */
  char ChannelName[20];
  uint16_t Reserved;    /* explicit alignment of the address */
  rrxSTATUS_ENTRY *pEntry; /* in this process's mapping of the set */
} rrxSTATUS_HANDLE;
ZVO_ASSERT_SIZE32(rrxSTATUS_HANDLE, 36);
ZVO_ASSERT_OFFSET(rrxSTATUS_HANDLE, Generation, 8);
ZVO_ASSERT_OFFSET(rrxSTATUS_HANDLE, ChannelName, 10);
ZVO_ASSERT_OFFSET32(rrxSTATUS_HANDLE, pEntry, 32);

/* The header of the process's last attachment, a copy of the set's own
   mutex (not the file mutex), and the thread mutex of detaching. */
ZVO_API extern rrxSTATUS_HEADER *StatusTable;
ZVO_API extern HMTX hStatusSem;
ZVO_API extern HTMTX StatusTableThreadMutex;

ZVO_API uint32_t rrxAccessStatusTable(uint32_t Create, cccWORK *pWork);
ZVO_API uint32_t rrxReleaseStatusTable(cccWORK *pWork);
ZVO_API uint32_t rrxAccessStatusEntry(const char *pChannelName, rrxSTATUS_HANDLE **ppHandle, cccWORK *pWork);
ZVO_API uint32_t rrxQueryStatusEntry(rrxSTATUS_HANDLE *pHandle, void *pStatusData, cccWORK *pWork);
ZVO_API uint32_t rrxGetNextStatusEntry(rrxSTATUS_HANDLE **ppHandle, void *pStatusData, cccWORK *pWork);
ZVO_API uint32_t rrxReleaseStatusEntry(rrxSTATUS_HANDLE *pHandle, cccWORK *pWork);

/* ======================================================================
   Synchronisation records: one queue-manager scratch pad "%CHLBATCH.n"
   per channel instance, and the index "DZORSYNA.DAT" from each key
   (transmission queue, channel, partner) to its pad number n.
   ====================================================================== */

#define rrxSYNC_FILE_NAME "DZORSYNA.DAT"
#define rrxSYNC_PAD_FORMAT "%%CHLBATCH.%d"
#define rrxSYNC_VERSION 3
#define rrxSYNC_FIXED_LENGTH 436u /* what a pad holds */
#define rrxSYNC_KEY_LENGTH 332u   /* XmitQ, Channel, Address */
#define rrxSYNC_MSGID_LENGTH 24u
#define rrxSYNC_FIRST_PAD 4u      /* pad numbers go 4, 6, 8 ... */

/* Write actions of rrxWriteSync */
#define rrxSW_ANY      0u /* no pad write; gives the record its Key */
#define rrxSW_IND_BACK 1u /* back out the pad's prepared update */
#define rrxSW_RECEIVER 2u /* write the pad */
#define rrxSW_PREPARE  3u /* write the pad, then prepare */
#define rrxSW_RESET    4u /* resolve the prepared update from the sequence numbers */
#define rrxSW_STATUS   5u /* open (and create) the pad, write nothing */
#define rrxSW_CONUPALL 6u /* write the pad; in use ends with 0x20009514 */
#define rrxSW_UPDTEALL 7u /* write the pad */

/* Read modes of rrxReadSync */
#define rrxRS_KEY  0u /* the given key */
#define rrxRS_NEXT 1u /* the next key */

/* An index record: the key and its pad number. */
typedef struct rrxSYNC_KEY {
  char XmitQ[48];    /* blank padded */
  char Channel[20];  /* blank padded */
  char Address[264]; /* partner queue manager when known, else the connection name */
  uint32_t Key;      /* pad number; 0 = not yet known */
} rrxSYNC_KEY;
ZVO_ASSERT_SIZE(rrxSYNC_KEY, 336);
ZVO_ASSERT_OFFSET(rrxSYNC_KEY, Channel, 48);
ZVO_ASSERT_OFFSET(rrxSYNC_KEY, Address, 68);
ZVO_ASSERT_OFFSET(rrxSYNC_KEY, Key, 332);

/* A synchronisation record: a 436-byte fixed part (what a pad and a status
   entry hold) and room for one message id. Native byte order; the same on
   every build. */
typedef struct rrxSYNC {
  char XmitQ[48];
  char Channel[20];
  char Address[264];
  uint32_t Key;
  int32_t Version;          /* 3 */
  char Indoubt;             /* 'Y' the current batch is in doubt, 'N' not */
  uint8_t Migrated;         /* 1 = taken over and not yet written back */
  uint16_t Length;          /* 436 + bytes of MsgidsArray */
  uint32_t LstSeqNo;        /* last committed batch */
  uint8_t LstLUWID[8];
  uint32_t CurMsgs;         /* current batch */
  uint32_t CurSeqNo;
  uint8_t CurLUWID[8];
  int32_t ChlType;          /* 372-431: carried for the status entry */
  int32_t TransportType;
  int32_t LastMsgTime;
  int32_t Msgs;
  int32_t BytesSent;
  int32_t BytesRcvd;
  int32_t Batches;
  int32_t StartTime;
  int32_t BufsSent;
  int32_t BufsRcvd;
  int32_t LongRetriesLeft;
  int32_t ShortRetriesLeft;
  uint16_t Reserved1;
  uint8_t State;
  uint8_t Reserved2;
  int32_t OwnerPid;
  int32_t OwnerTid;
  uint16_t Msgids;          /* bytes of MsgidsArray */
  char MsgidsArray[24];     /* ids of the in-doubt batch, 24 bytes each */
  uint8_t Reserved3[2];
} rrxSYNC;
ZVO_ASSERT_SIZE(rrxSYNC, 460);
ZVO_ASSERT_OFFSET(rrxSYNC, Channel, 48);
ZVO_ASSERT_OFFSET(rrxSYNC, Address, 68);
ZVO_ASSERT_OFFSET(rrxSYNC, Key, 332);
ZVO_ASSERT_OFFSET(rrxSYNC, Version, 336);
ZVO_ASSERT_OFFSET(rrxSYNC, Indoubt, 340);
ZVO_ASSERT_OFFSET(rrxSYNC, Migrated, 341);
ZVO_ASSERT_OFFSET(rrxSYNC, Length, 342);
ZVO_ASSERT_OFFSET(rrxSYNC, LstSeqNo, 344);
ZVO_ASSERT_OFFSET(rrxSYNC, LstLUWID, 348);
ZVO_ASSERT_OFFSET(rrxSYNC, CurMsgs, 356);
ZVO_ASSERT_OFFSET(rrxSYNC, CurSeqNo, 360);
ZVO_ASSERT_OFFSET(rrxSYNC, CurLUWID, 364);
ZVO_ASSERT_OFFSET(rrxSYNC, ChlType, 372);
ZVO_ASSERT_OFFSET(rrxSYNC, TransportType, 376);
ZVO_ASSERT_OFFSET(rrxSYNC, LastMsgTime, 380);
ZVO_ASSERT_OFFSET(rrxSYNC, Msgs, 384);
ZVO_ASSERT_OFFSET(rrxSYNC, BytesSent, 388);
ZVO_ASSERT_OFFSET(rrxSYNC, BytesRcvd, 392);
ZVO_ASSERT_OFFSET(rrxSYNC, Batches, 396);
ZVO_ASSERT_OFFSET(rrxSYNC, StartTime, 400);
ZVO_ASSERT_OFFSET(rrxSYNC, BufsSent, 404);
ZVO_ASSERT_OFFSET(rrxSYNC, BufsRcvd, 408);
ZVO_ASSERT_OFFSET(rrxSYNC, LongRetriesLeft, 412);
ZVO_ASSERT_OFFSET(rrxSYNC, ShortRetriesLeft, 416);
ZVO_ASSERT_OFFSET(rrxSYNC, State, 422);
ZVO_ASSERT_OFFSET(rrxSYNC, OwnerPid, 424);
ZVO_ASSERT_OFFSET(rrxSYNC, OwnerTid, 428);
ZVO_ASSERT_OFFSET(rrxSYNC, Msgids, 432);
ZVO_ASSERT_OFFSET(rrxSYNC, MsgidsArray, 434);

/* An open synchronisation file ("RSYN"); private to lib/channel. */
typedef struct rrxSYNC_HANDLE rrxSYNC_HANDLE;

/* Mode rrxOPEN_UPDATE opens (and creates) the index for update; any
   other mode reads. A record buffer holds at least the 436-byte fixed
   part; a read gives the buffer's size in *pLength. */
ZVO_API uint32_t rrxOpenSync(uint8_t Mode, uint32_t Unused, rrxSYNC_HANDLE **ppHandle, cccWORK *pWork);
ZVO_API uint32_t rrxCloseSync(rrxSYNC_HANDLE *pHandle, cccWORK *pWork);
ZVO_API uint32_t rrxReadSync(rrxSYNC_HANDLE *pHandle, uint8_t Mode, uint32_t Unused, rrxSYNC_KEY *pKey,
                             const char *pChannel, uint32_t KeepOpen, uint16_t *pLength, rrxSYNC *pSync,
                             cccWORK *pWork);
ZVO_API uint32_t rrxWriteSync(rrxSYNC_HANDLE *pHandle, rrxSYNC *pSync, uint32_t Action, cccWORK *pWork);
ZVO_API uint32_t rriDeleteSync(rrxSYNC_HANDLE *pHandle, rrxSYNC *pSync, cccWORK *pWork);

/* ======================================================================
   Status entries and initiator entries: the shared record of one channel
   instance and of one channel initiator in the status table.
   ====================================================================== */

#define rrxSTATUS_ENTRY_EYECATCHER "RSTE"
#define rrxSTATUS_ENTRY_PRIVATE 808u /* a client connection's own entry */

/* EntryFlags */
#define rriSF_OWNED          0x01u
#define rriSF_STOP_REQUESTED 0x02u
#define rriSF_THREAD         0x04u
#define rriSF_CLUSTER        0x08u
#define rriSF_FASTPATH       0x10u
#define rriSF_INITIATOR      0x20u
#define rriSF_MCA_THREAD     0x40u
#define rriSF_SVRCONN_THREAD 0x80u
/* EntryFlags2 */
#define rriSF2_TCP 0x01u

/* State and SavedState */
#define rriSTATE_STOPPED  0u
#define rriSTATE_BINDING  1u
#define rriSTATE_READY    2u
#define rriSTATE_CLOSING  3u
#define rriSTATE_RETRY    4u
#define rriSTATE_DISABLED 5u
#define rriSTATE_REQUEST  6u
#define rriSTATE_STARTING 7u
#define rriSTATE_PAUSED   8u
#define rriSTATE_STARTED  9u
#define rriSTATE_RESTART  10u
#define rriSTATE_NO_STAT  255u

/* Claim modes of rriAddStatusEntry */
#define rriADD_CHANNEL   1
#define rriADD_RESPONDER 2
#define rriADD_PING      3
#define rriADD_INITIATOR 5

/* One channel instance. The same 784 bytes on every build: OwnerWork holds
   the owner's work token, NextOverdue the initiator's own link word. */
struct rrxSTATUS_ENTRY {
  char EyeCatcher[4];  /* "RSTE" */
  uint32_t Version;    /* 4 */
  uint32_t InUse;      /* 1 in use, 0 free */
  int32_t Overdue;
  int32_t CheckTime;   /* claim time or last liveness check */
  uint32_t NextOverdue;
  uint32_t OwnerWork;  /* WorkToken of the owning work */
  uint16_t Generation;
  uint16_t SendEnd;
  uint16_t RecvEnd;
  uint16_t SendBegin;
  uint16_t RecvBegin;
  uint16_t Reserved1;
  char ChannelName[20]; /* status data starts here */
  uint8_t EntryFlags;   /* rriSF_* */
  uint8_t EntryFlags2;  /* rriSF2_* */
  uint8_t SavedState;
  uint8_t Reserved2;
  char ConName[264];
  uint32_t BatchSize;
  uint32_t HeartbeatInterval;
  uint32_t NonPersistentMsgSpeed;
  uint32_t ShortRetryInterval;
  uint32_t LongRetryInterval;
  unsigned char Sync[436]; /* fixed part of rrxSYNC */
};
ZVO_ASSERT_SIZE(rrxSTATUS_ENTRY, 784);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, Version, 4);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, InUse, 8);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, Overdue, 12);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, CheckTime, 16);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, NextOverdue, 20);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, OwnerWork, 24);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, Generation, 28);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, SendEnd, 30);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, RecvEnd, 32);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, SendBegin, 34);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, RecvBegin, 36);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, ChannelName, 40);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, EntryFlags, 60);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, EntryFlags2, 61);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, SavedState, 62);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, ConName, 64);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, BatchSize, 328);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, HeartbeatInterval, 332);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, NonPersistentMsgSpeed, 336);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, ShortRetryInterval, 340);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, LongRetryInterval, 344);
ZVO_ASSERT_OFFSET(rrxSTATUS_ENTRY, Sync, 348);

/* The synchronisation image of an entry, read and written in place. */
#define rrxSTATUS_SYNC(pEntry) ((rrxSYNC *)(void *)(pEntry)->Sync)

/* One channel initiator; the i-th at offset 72 + 64 x i of the table. */
typedef struct rriINITIATOR_ENTRY {
  char IQ[48];       /* initiation queue, blank padded; first byte NUL = free */
  uint32_t Pid;
  uint32_t Reserved;
  int32_t ScanTime;  /* time of the next scan */
  uint32_t CompMsgs; /* completion messages since the last scan */
} rriINITIATOR_ENTRY;
ZVO_ASSERT_SIZE(rriINITIATOR_ENTRY, 64);
ZVO_ASSERT_OFFSET(rriINITIATOR_ENTRY, Pid, 48);
ZVO_ASSERT_OFFSET(rriINITIATOR_ENTRY, ScanTime, 56);
ZVO_ASSERT_OFFSET(rriINITIATOR_ENTRY, CompMsgs, 60);

ZVO_API uint32_t rriAddStatusEntry(rrxCHANNEL_DEF *pDef, int32_t Mode, rrxSTATUS_ENTRY **ppEntry,
                                   cccWORK *pWork);
ZVO_API uint32_t rriDeleteStatusEntry(rrxSTATUS_ENTRY *pEntry, cccWORK *pWork);
/* Waits (six opens, ten seconds apart) until the definition's
   transmission queue can be opened for exclusive input. */
ZVO_API uint32_t rriCheckXmitQueue(rrxCHANNEL_DEF *pDef, cccWORK *pWork);
ZVO_API uint32_t rriUpdateCacheChannel(cccWORK *pWork, const char *pChannelName, uint8_t State);
ZVO_API uint32_t rriCacheStatus(uint32_t State);
ZVO_API uint32_t rriAccessInitEntry(const char *pIQ, uint32_t Create, rriINITIATOR_ENTRY **ppEntry,
                                    cccWORK *pWork);
ZVO_API uint32_t rriCheckInitiators(rriINITIATOR_ENTRY **ppEntry, int32_t RetryTime, uint32_t *pSend,
                                    cccWORK *pWork);


/* ======================================================================
   Channel control: channel events, channel command messages, start and
   stop of channels, saved channel status, the channel initiator.
   ====================================================================== */

/* Structured messages: header types, controls, parameter types and the
   identifiers the channel code writes. */
#define rriPCF_TYPE_COMMAND     1
#define rriPCF_TYPE_EVENT       7
#define rriPCF_CONTROL_LAST     1
#define rriPCF_INTEGER          3
#define rriPCF_STRING           4
#define rriPCF_STRING_LIST      6
#define rriPI_CHANNEL_NAME      3501

/* Command codes of channel command messages */
#define rriCMD_START_CHANNEL          28
#define rriCMD_STOP_CHANNEL           29
#define rriCMD_CHANNEL_EVENT          46
#define rriCMD_START_CLUSTER_CHANNELS 200
#define rriCMD_REPOS_CLUSSDR_ENDED    1006
#define rriCMD_REPOS_RESET_CHANNEL    1007
#define rriCMD_REPOS_1008             1008
#define rriCMD_REPOS_CLQMGR_TBD       1027

/* Event reasons */
#define rriEVT_AUTO_DEF_OK      2233
#define rriEVT_AUTO_DEF_ERROR   2234
#define rriEVT_STOPPED_BY_USER  2279
#define rriEVT_STARTED          2282
#define rriEVT_STOPPED          2283
#define rriEVT_CONVERSION_ERROR 2284
#define rriEVT_ACTIVATED        2295
#define rriEVT_NOT_ACTIVATED    2296

#define rriEVENT_QUEUE   "SYSTEM.ADMIN.CHANNEL.EVENT"
#define rriFMT_EVENT     "KVEVENT "
#define rriCHANNEL_INITQ "SYSTEM.CHANNEL.INITQ"
#define rriCLUSTER_COMMAND_QUEUE "SYSTEM.CLUSTER.COMMAND.QUEUE"
#define rriSTATUS_QUEUE  "SYSTEM.CHANNEL.SYNCQ"
#define rriSTATUS_CORREL_ID "Channel Status Record   "

/* A channel event: the 36-byte header, then ParmCount parameters in the
   order the event defines, integers in host order. Sized for the longest
   event. */
#define rriEVENT_PARMS_MAX 1352u
typedef struct rriCHANNEL_EVENT {
  int32_t Type;           /* 7 */
  int32_t Length;         /* 36 */
  int32_t Version;        /* 1 */
  int32_t Command;        /* 46 */
  int32_t SeqNumber;      /* 1 */
  int32_t Control;        /* 1, last */
  int32_t CompletionCode; /* 0, 1 or 2 after the pending error's class */
  int32_t Reason;         /* the event reason */
  int32_t ParmCount;
  uint8_t Parms[rriEVENT_PARMS_MAX];
} rriCHANNEL_EVENT;
ZVO_ASSERT_SIZE(rriCHANNEL_EVENT, 1388);
ZVO_ASSERT_OFFSET(rriCHANNEL_EVENT, Reason, 28);
ZVO_ASSERT_OFFSET(rriCHANNEL_EVENT, ParmCount, 32);
ZVO_ASSERT_OFFSET(rriCHANNEL_EVENT, Parms, 36);

/* A channel command message: the header and one channel-name parameter,
   as a single string (76 bytes) or a list of one string (80 bytes); the
   stop request of a cluster sender is the header alone (36 bytes). */
typedef struct rriCHANNEL_COMMAND {
  int32_t Type;           /* 1 */
  int32_t Length;         /* 36 */
  int32_t Version;        /* 1 */
  int32_t Command;        /* rriCMD_* */
  int32_t SeqNumber;      /* 1 */
  int32_t Control;        /* 1, last */
  int32_t CompletionCode; /* 0 */
  int32_t Reason;         /* 0 */
  int32_t ParmCount;      /* 1; 0 for the stop request */
  int32_t ParmType;       /* 4 string, 6 string list */
  int32_t ParmLength;     /* 40 or 44 */
  int32_t Parameter;      /* 3501 */
  int32_t Ccsid;          /* 0 */
  int32_t Word5;          /* string: StrLength 20; list: Count 1 */
  char Name[24];          /* string: the name; list: StrLength 20, then the name */
} rriCHANNEL_COMMAND;
ZVO_ASSERT_SIZE(rriCHANNEL_COMMAND, 80);
ZVO_ASSERT_OFFSET(rriCHANNEL_COMMAND, ParmCount, 32);
ZVO_ASSERT_OFFSET(rriCHANNEL_COMMAND, ParmType, 36);
ZVO_ASSERT_OFFSET(rriCHANNEL_COMMAND, Parameter, 44);
ZVO_ASSERT_OFFSET(rriCHANNEL_COMMAND, Word5, 52);
ZVO_ASSERT_OFFSET(rriCHANNEL_COMMAND, Name, 56);

/* Handed to a channel started as a thread; allocated with malloc, freed
   by the thread. */
typedef struct rriSTART_THREAD_PARMS {
  char QMName[48];
  char ChannelName[20];
  uint16_t WorkFlags;     /* low 16 bits of the starter's WorkFlags */
  uint16_t Reserved;
  uint32_t DebugOptions;
} rriSTART_THREAD_PARMS;
ZVO_ASSERT_SIZE(rriSTART_THREAD_PARMS, 76);
ZVO_ASSERT_OFFSET(rriSTART_THREAD_PARMS, ChannelName, 48);
ZVO_ASSERT_OFFSET(rriSTART_THREAD_PARMS, WorkFlags, 68);
ZVO_ASSERT_OFFSET(rriSTART_THREAD_PARMS, DebugOptions, 72);

/* Stop modes */
#define rriSTOP_QUIESCE         2
#define rriSTOP_FORCE           3
#define rriSTOP_ADOPT_REQUEST   4
#define rriSTOP_ADOPT_TERMINATE 5

/* Kill modes of rrxStopAllChannels */
#define rrxKILL_NONE    0u
#define rrxKILL_PROCESS 1u /* kill owners that run as processes */
#define rrxKILL_ALL     2u /* kill thread owners as well */

ZVO_API uint32_t rriEvent(int32_t Reason, uint32_t Qualifier, const char *pChannelName, const char *pFormat,
                          cccWORK *pWork, rrxSTATUS_ENTRY *pEntry);
ZVO_API uint32_t MapChannelReason(uint32_t ReturnCode);
ZVO_API uint32_t GetLen(uint32_t FieldLength, const char *pField);

ZVO_API uint32_t rriWriteChannelCommand(const char *pChannelName, const char *pQueueName, int32_t Command,
                                        cccWORK *pWork);
ZVO_API uint32_t rriReadChannelCommand(uint32_t Unused, const void *pMessage, cccWORK *pWork);

ZVO_API uint32_t rrxStartChannel(const char *pChannelName, uint32_t Operator, cccWORK *pWork, void *hCache);
ZVO_API uint32_t rriStartChannel(const char *pQMName, uint32_t Thread, const char *pChannelName,
                                 uint32_t *pProcessId, cccWORK *pWork);

ZVO_API uint32_t rrxStopChannel(const char *pChannelName, uint32_t QMgrEnding, int32_t Mode,
                                rrxSTATUS_HANDLE *pHandle, uint32_t Unused, cccWORK *pWork, void *hCache);
ZVO_API uint32_t rriStopChannel(rrxSTATUS_ENTRY *pEntry, uint32_t QMgrEnding, uint32_t Mode, cccWORK *pWork);
ZVO_API uint32_t rrxStopAllChannels(const char *pQMName, HSUBPOOL Subpool, uint32_t hConn, uint32_t KillMode);
ZVO_API uint32_t TellListener(cccWORK *pWork, ccxLISTENER_INFO *pInfo, int32_t Socket, uint32_t Unused);
ZVO_API uint32_t rriAdoptMCA(rrxCHANNEL_DEF *pDef, rrxSTATUS_ENTRY *pEntry, uint32_t *pMutexHeld,
                             uint32_t *pRescan, cccWORK *pWork);

ZVO_API uint32_t rriSaveChannelStatus(cccWORK *pWork, const char *pChannelName, const void *pRecord);
ZVO_API uint32_t rrxRestoreChannelStatus(cccWORK *pWork);
ZVO_API uint32_t rrxRestore_init(cccWORK *pWork, uint32_t *pMutexHeld);
ZVO_API uint32_t rrxRestoreOneChannelStatus(cccWORK *pWork, const void *pRecord, uint32_t Unused,
                                            rrxCHANNEL_FILE_HANDLE **ppFile, void **phCache);
ZVO_API uint32_t rrxRestore_term(cccWORK *pWork, uint32_t MutexHeld, rrxCHANNEL_FILE_HANDLE *pFile);

/* Resolve, delete and reset of a channel. The delete's selector is null for
   the queue manager's definitions and "*" for the client channel table; the
   cluster cache passes its object's definition and its handle. */
ZVO_API uint32_t rrxResolveChannel(const char *pChannelName, uint32_t Commit, cccWORK *pWork);
ZVO_API uint32_t rrxDeleteChannel(const char *pSelector, const char *pChannelName, rrxCHANNEL_DEF *pDef,
                                  cccWORK *pWork, void *hCache);
ZVO_API uint32_t rrxResetChannel(const char *pChannelName, uint32_t SeqNumber, cccWORK *pWork);
/* Ping: the send block is a u32 length N and data (the first N bytes, the
   length word included, are sent; a lowered N is written back); the receive
   block, at least N bytes, gets the echo with its length in its first u32. */
ZVO_API uint32_t rrxPingChannel(const char *pChannelName, void *pSendBlock, void *pReceiveBlock, cccWORK *pWork);

typedef struct KVMD KVMD; /* zvo/kv.h */

/* The channel initiator's engine; it reads the time only from the process
   global now (zvo/mca.h), which the initiator program sets before each
   trigger and each scan. */
ZVO_API uint32_t rrxStartChannelInitiator(const char *pIQ, cccWORK *pWork);
ZVO_API uint32_t riiTriggerMessage(cccWORK *pWork, uint32_t Unused, const void *pTrigger);
ZVO_API uint32_t riiCompletionMessage(cccWORK *pWork, const KVMD *pMD, const void *pMessage);
ZVO_API uint32_t riiCheckChannels(cccWORK *pWork, rriINITIATOR_ENTRY *pEntry, uint32_t *pSleep);
ZVO_API int32_t CheckChannelStart(uint32_t DebugFlag);
ZVO_API void SetPerformanceVariables(uint32_t DebugFlag);
ZVO_API const char *ChStatus(uint32_t State);

ZVO_EXTERN_C_END

#endif
