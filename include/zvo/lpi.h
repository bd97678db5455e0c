/* Internal services of the queue manager: connection services, object
   services, scratch pads and transactions, data conversion and XA.
   Served by libzvo_r beside the queue API of zvo/kv.h.

   Every block here has one layout on every build. Words that once held
   addresses (the "LCNO" word at 128, the "LADU" words) stay 4 bytes wide:
   the queue manager records them and never follows them. */
#ifndef ZVO_LPI_H
#define ZVO_LPI_H

#include "zvo/base.h"
#include "zvo/kv.h"

ZVO_EXTERN_C_BEGIN

/* ------------------------------------------------------------------ */
/* Results of the services that return a 32-bit code                   */
#define LPI_RC_OK 0u
#define LPI_RC_QM_UNKNOWN 0x20807001u      /* no such queue manager */
#define LPI_RC_BAD_ARGUMENT 0x20807002u    /* a required argument is missing */
#define LPI_RC_NO_DATA_ROOT 0x20807003u    /* the data root cannot be read */

/* ------------------------------------------------------------------ */
/* Connect block "LCNO" (lpiSPIKVConnect, lpiSPIAlter): 140 bytes      */
typedef struct lpiCONNECT_BLOCK {
  char StrucId[4];                 /* "LCNO" */
  int32_t Version;                 /* 1 */
  int32_t Options;                 /* word at 8: connection options */
  int32_t Options2;                /* word at 12 */
  int32_t AdoptUserHandle;         /* word at 16: in -1; out the handle to
                                      give lpiSPIAdoptUser when reverting */
  uint8_t Reserved1[108];
  uint32_t ParmWord;               /* word at 128: recorded, never followed */
  uint8_t Reserved2[8];
} lpiCONNECT_BLOCK;
ZVO_ASSERT_SIZE(lpiCONNECT_BLOCK, 140);
ZVO_ASSERT_OFFSET(lpiCONNECT_BLOCK, Options, 8);
ZVO_ASSERT_OFFSET(lpiCONNECT_BLOCK, Options2, 12);
ZVO_ASSERT_OFFSET(lpiCONNECT_BLOCK, AdoptUserHandle, 16);
ZVO_ASSERT_OFFSET(lpiCONNECT_BLOCK, ParmWord, 128);
#define LPI_CONNECT_BLOCK_STRUC_ID "LCNO"
#define LPI_CONNECT_BLOCK_VERSION_1 1
#define LPI_CONNECT_BLOCK_DEFAULT {{'L', 'C', 'N', 'O'}, 1, 0, 0, -1, {0}, 0, {0}}

/* Connect-options block "CNO ": 20 bytes */
typedef struct lpiCONNECT_OPTIONS {
  char StrucId[4];                 /* "CNO " */
  int32_t Version;                 /* 1 */
  int32_t Options;                 /* in: the binding asked for; out: bits below */
  int32_t Reserved1;
  int32_t Reserved2;
} lpiCONNECT_OPTIONS;
ZVO_ASSERT_SIZE(lpiCONNECT_OPTIONS, 20);
ZVO_ASSERT_OFFSET(lpiCONNECT_OPTIONS, Options, 8);
#define LPI_CONNECT_OPTIONS_STRUC_ID "CNO "
#define LPI_CONNECT_OPTIONS_DEFAULT {{'C', 'N', 'O', ' '}, 1, 0, 0, 0}
#define LPI_CNO_STANDARD_BINDING 0x00000000
#define LPI_CNO_FASTPATH_BINDING 0x00000001 /* returned when the fastpath binding is in use */

/* KVOPEN option of the queue manager's own programs: the getters of a
   queue opened shared with it take turns, each one ending its use of what
   its gets brought (by any other call of its connection) before another
   one gets. Its gets may then bring the next messages with them, as the
   gets of a handle that has the queue to itself do. */
#define LPI_OO_GETTERS_TAKE_TURNS 0x00400000

/* lpiSPIAlter functions */
#define LPI_ALTER_OFF 0
#define LPI_ALTER_ON 1

/* Adopt-user block "LADU": 20 bytes */
typedef struct lpiADOPT_USER {
  char StrucId[4];                 /* "LADU" */
  int32_t Version;                 /* 1 */
  uint32_t ChannelDefWord;         /* recorded, never followed */
  uint32_t ConNameWord;            /* recorded, never followed */
  uint32_t OptionWord;             /* recorded, never followed */
} lpiADOPT_USER;
ZVO_ASSERT_SIZE(lpiADOPT_USER, 20);
#define LPI_ADOPT_USER_STRUC_ID "LADU"
#define LPI_ADOPT_USER_DEFAULT {{'L', 'A', 'D', 'U'}, 1, 0, 0, 0}

/* lpiSPIAdoptUser options */
#define LPI_ADOPT_USER_ID 0x00000001      /* take the given user id */
#define LPI_ADOPT_APPL 0x00000002         /* take the given application name and type */
#define LPI_ADOPT_SECURITY_ID 0x00000004  /* take the given security id */
#define LPI_ADOPT_CHECK 0x00000008        /* accepted; no checks are made */
#define LPI_ADOPT_REVERT 0x00000010       /* back to the connection's own user */

/* ------------------------------------------------------------------ */
/* Object block "LOS " of the object services: 112 bytes               */
typedef struct pcmSPI_OBJECT {
  char StrucId[4];                 /* "LOS " */
  int32_t Version;                 /* 1 */
  int32_t ObjectType;              /* LPI_OT_* */
  char ObjectName[48];
  char UserIdentifier[12];
  uint8_t SecurityId[40];
} pcmSPI_OBJECT;
ZVO_ASSERT_SIZE(pcmSPI_OBJECT, 112);
ZVO_ASSERT_OFFSET(pcmSPI_OBJECT, ObjectType, 8);
ZVO_ASSERT_OFFSET(pcmSPI_OBJECT, ObjectName, 12);
ZVO_ASSERT_OFFSET(pcmSPI_OBJECT, UserIdentifier, 60);
ZVO_ASSERT_OFFSET(pcmSPI_OBJECT, SecurityId, 72);
#define LPI_SPI_OBJECT_STRUC_ID "LOS "

/* Object types of the object services (low half 1: a queue of a kind) */
#define LPI_OT_Q 0x00000001
#define LPI_OT_LOCAL_Q 0x00010001
#define LPI_OT_REMOTE_Q 0x00020001
#define LPI_OT_ALIAS_Q 0x00040001
#define LPI_OT_MODEL_Q 0x00080001
#define LPI_OT_PROCESS 0x00000002
#define LPI_OT_Q_MGR 0x00000004
#define LPI_OT_NAME_QUERY 0x00000040
#define LPI_OT_NAMELIST 0x00000400

/* Statistics block "LPIP" (lpiSPIPerf1): 24 bytes */
typedef struct lpiPERF_STATS {
  char StrucId[4];                 /* "LPIP" */
  int32_t Version;                 /* 1 */
  int32_t MsgEnqCount;             /* selector 37 */
  int32_t MsgDeqCount;             /* selector 38 */
  int32_t HighQDepth;              /* selector 36 */
  int32_t TimeSinceReset;          /* selector 35, seconds */
} lpiPERF_STATS;
ZVO_ASSERT_SIZE(lpiPERF_STATS, 24);
ZVO_ASSERT_OFFSET(lpiPERF_STATS, MsgEnqCount, 8);
#define LPI_PERF_STATS_STRUC_ID "LPIP"
#define LPI_PERF_STATS_DEFAULT {{'L', 'P', 'I', 'P'}, 1, 0, 0, 0, 0}

/* ------------------------------------------------------------------ */
/* Scratch pads                                                        */
#define LPI_PAD_NAME_LENGTH 48
#define LPI_PAD_DATA_LENGTH 436
#define LPI_TXN_ID_LENGTH 16
#define LPI_PAD_CREATE_DEFAULT 2          /* the create option the callers pass */
#define LPI_PAD_QUERY_CONTENTS 1          /* the query option the callers pass */
#define LPI_PAD_UPDATE_NOW 0              /* takes effect at once */
#define LPI_PAD_UPDATE_IN_UOW 4           /* belongs to the connection's unit of work */
#define LPI_RESOLVE_COMMIT 4
#define LPI_RESOLVE_BACKOUT 5

/* Buffer exchanged with the pad services: 472 bytes */
typedef struct lpiPAD_BUFFER {
  int32_t Reserved1;               /* written 0 */
  int32_t Reserved2;               /* written 0 */
  int32_t DataLength;              /* update: bytes given; query: bytes held */
  uint8_t TxnId[16];               /* query: transaction of the last update */
  int32_t Prepared;                /* query: non-zero while that transaction is prepared */
  uint8_t Data[436];
  int32_t Reserved3;
} lpiPAD_BUFFER;
ZVO_ASSERT_SIZE(lpiPAD_BUFFER, 472);
ZVO_ASSERT_OFFSET(lpiPAD_BUFFER, DataLength, 8);
ZVO_ASSERT_OFFSET(lpiPAD_BUFFER, TxnId, 12);
ZVO_ASSERT_OFFSET(lpiPAD_BUFFER, Prepared, 28);
ZVO_ASSERT_OFFSET(lpiPAD_BUFFER, Data, 32);

/* ------------------------------------------------------------------ */
/* XA                                                                  */
#define ZST_XID_DATA_SIZE 128
typedef struct zstXID {
  int32_t formatID;                /* -1: null XID */
  int32_t gtrid_length;            /* 1..64 */
  int32_t bqual_length;            /* 0..64 */
  char data[128];
} zstXID;
ZVO_ASSERT_SIZE(zstXID, 140);

/* XA results */
#define ZST_XA_RBROLLBACK 100
#define ZST_XA_RBCOMMFAIL 101
#define ZST_XA_RBDEADLOCK 102
#define ZST_XA_RBINTEGRITY 103
#define ZST_XA_RBOTHER 104
#define ZST_XA_RBPROTO 105
#define ZST_XA_RBTIMEOUT 106
#define ZST_XA_RBTRANSIENT 107
#define ZST_XA_NOMIGRATE 9
#define ZST_XA_HEURHAZ 8
#define ZST_XA_HEURCOM 7
#define ZST_XA_HEURRB 6
#define ZST_XA_HEURMIX 5
#define ZST_XA_RETRY 4
#define ZST_XA_RDONLY 3
#define ZST_XA_OK 0
#define ZST_XAER_ASYNC (-2)
#define ZST_XAER_RMERR (-3)
#define ZST_XAER_NOTA (-4)
#define ZST_XAER_INVAL (-5)
#define ZST_XAER_PROTO (-6)
#define ZST_XAER_RMFAIL (-7)
#define ZST_XAER_DUPID (-8)
#define ZST_XAER_OUTSIDE (-9)

/* XA flags */
#define ZST_TMNOFLAGS 0x00000000
#define ZST_TMREGISTER 0x00000001
#define ZST_TMNOMIGRATE 0x00000002
#define ZST_TMUSEASYNC 0x00000004
#define ZST_TMASYNC 0x80000000
#define ZST_TMONEPHASE 0x40000000
#define ZST_TMFAIL 0x20000000
#define ZST_TMNOWAIT 0x10000000
#define ZST_TMRESUME 0x08000000
#define ZST_TMSUCCESS 0x04000000
#define ZST_TMSUSPEND 0x02000000
#define ZST_TMSTARTRSCAN 0x01000000
#define ZST_TMENDRSCAN 0x00800000
#define ZST_TMMULTIPLE 0x00400000
#define ZST_TMJOIN 0x00200000
#define ZST_TMMIGRATE 0x00100000

/* The queue-manager details block that lpiObtainQMDetails fills is the
   common services' xcsQM_DETAILS (zvo/cs.h), 4096 bytes. */
#define LPI_QM_DETAILS_LENGTH 4096
#define LPI_QM_DIR_NAME_LENGTH 48

/* ------------------------------------------------------------------ */
/* Connection services                                                 */

/* Is this process allowed to use queue managers? 2/2035 when not. */
ZVO_API void lpiQMUserInit(int32_t *pCompCode, int32_t *pReason);
/* Fills the 4096-byte details block (xcsQM_DETAILS) for queue manager
   qmName (48 characters or NUL terminated; 0 or blank: the default queue
   manager, or none when there is no default) and, when dirName is given,
   its directory name (LPI_QM_DIR_NAME_LENGTH + 1 bytes, NUL terminated).
   Returns 0, or LPI_RC_QM_UNKNOWN for a queue manager that does not exist. */
ZVO_API uint32_t lpiObtainQMDetails(int32_t reserved, const char *qmName, char *dirName,
                                    void *pDetails);
/* The default queue manager's name, 48 characters blank padded;
   2/2058 when there is none. */
ZVO_API void lpiGetDefaultQmgrName(char *qmName, int32_t *pCompCode, int32_t *pReason);
/* As zrtKVCONN; pConnect's AdoptUserHandle and pOptions' Options come back
   filled. */
ZVO_API void lpiSPIKVConnect(const char *qmName, lpiCONNECT_BLOCK *pConnect,
                             lpiCONNECT_OPTIONS *pOptions, KVHCONN *phConn,
                             int32_t *pCompCode, int32_t *pReason);
/* The connection's 16-byte common-services subpool handle. */
ZVO_API void lpiQueryHpool(KVHCONN hConn, void *pSubpool, int32_t *pCompCode, int32_t *pReason);
/* Later calls of the connection act for the given user (no checks);
   LPI_ADOPT_REVERT with the handle from the connect block reverts. */
ZVO_API void lpiSPIAdoptUser(KVHCONN hConn, int32_t options, char *userId, char *applName,
                             int32_t applType, uint8_t *securityId, int32_t adoptHandle,
                             lpiADOPT_USER *pAdopt, int32_t *pCompCode, int32_t *pReason);
/* Switches the connection options of pConnect on (LPI_ALTER_ON) or off. */
ZVO_API void lpiSPIAlter(KVHCONN hConn, int32_t function, lpiCONNECT_BLOCK *pConnect,
                         int32_t *pCompCode, int32_t *pReason);
/* Ends the waiting get of the connection of (pid, thread number) with
   2/2161. */
ZVO_API void lpiSPICancelWaiter(KVHCONN hConn, int32_t pid, uint32_t threadNumber,
                                int32_t options, int32_t *pCompCode, int32_t *pReason);
/* KVGET that also says whether no further message matching the same
   selection is available to this handle (*pQueueEmpty non-zero). */
ZVO_API void lpiSPIGet(KVHCONN hConn, KVHOBJ hObj, KVMD *pMsgDesc, KVGMO *pGetMsgOpts,
                       int32_t bufferLength, void *pBuffer, int32_t *pDataLength,
                       int32_t *pQueueEmpty, int32_t *pCompCode, int32_t *pReason);

/* ------------------------------------------------------------------ */
/* Scratch pads and transactions                                       */
/* Pads are durable named records of up to LPI_PAD_DATA_LENGTH bytes.
   An update with LPI_PAD_UPDATE_IN_UOW belongs to the connection's unit of
   work: every connection sees it at once, a backout returns what the pad
   held before, and until the unit of work ends another one's update gets
   2/KVRC_OBJECT_IN_USE (2042). LPI_PAD_UPDATE_NOW lasts at once. Creating
   a pad that exists: 2/KVRC_OBJECT_ALREADY_EXISTS; opening one that does
   not: 2/KVRC_UNKNOWN_OBJECT_NAME (2085). */
ZVO_API void lpiSPICreateScratchPad(KVHCONN hConn, const char *padName, int32_t size,
                                    int32_t options, int32_t *pCompCode, int32_t *pReason);
ZVO_API void lpiSPIOpenScratchPad(KVHCONN hConn, const char *padName, uint32_t *phPad,
                                  int32_t *pCompCode, int32_t *pReason);
ZVO_API void lpiSPIQueryScratchPad(KVHCONN hConn, uint32_t hPad, int32_t options,
                                   int32_t *pLength, void *pBuffer, int32_t *pCompCode,
                                   int32_t *pReason);
ZVO_API void lpiSPIUpdateScratchPad(KVHCONN hConn, uint32_t hPad, int32_t options,
                                    int32_t length, const void *pBuffer, int32_t *pCompCode,
                                    int32_t *pReason);
ZVO_API void lpiSPICloseScratchPad(KVHCONN hConn, uint32_t *phPad, int32_t *pCompCode,
                                   int32_t *pReason);
ZVO_API void lpiSPIDeleteScratchPad(KVHCONN hConn, const char *padName, int32_t *pCompCode,
                                    int32_t *pReason);
/* Prepares the connection's unit of work; it keeps its locks and
   survives the end of its connection, process and queue manager until it
   is committed, backed out or resolved by transaction id. Its id is the
   one a query of a pad it updated shows. More syncpoint work on the
   connection until then: 2/KVRC_UOW_IN_PROGRESS. */
ZVO_API void lpiSPIPrepare(KVHCONN hConn, int32_t *pCompCode, int32_t *pReason);
/* Commits as KVCMIT does, except that the commit of a prepared unit of
   work is answered before the queue manager syncs it: it lasts with the
   queue manager's next sync, and a crash before that leaves the unit of
   work prepared, for its owner to resolve as after the owner's own end.
   For an owner whose partner keeps the outcome (a channel's sender). */
ZVO_API void lpiSPICommitPrepared(KVHCONN hConn, int32_t *pCompCode, int32_t *pReason);
/* Commits (LPI_RESOLVE_COMMIT) or backs out (LPI_RESOLVE_BACKOUT) the
   prepared unit of work of the 16-byte transaction id, from any
   connection; an id of no prepared unit of work: 2/KVRC_UOW_NOT_AVAILABLE. */
ZVO_API void lpiSPIResolveTransaction(KVHCONN hConn, const uint8_t *pTxnId, int32_t action,
                                      int32_t *pCompCode, int32_t *pReason);

/* ------------------------------------------------------------------ */
/* Object services                                                     */

/* Per-attribute reasons: one entry per attribute identifier, 0 when
   accepted; KVRC_ATTR_VALUE_ERROR (4005) for a bad value and
   KVRC_SELECTOR_NOT_FOR_TYPE (2068) for an attribute the object does not
   have, the call then failing with the first of them. The string area
   holds the string attributes one after the other, each blank padded to its
   maximum length (48 for the pattern of a name query), the names of a
   namelist (2020) as a count word, a width word and the names. A value the
   area or the integers do not hold gets 4005 in its slot, as do the
   attributes after it; nothing is read past the area.
   An object block whose StrucId is not "LOS " or whose Version is not 1 is
   refused with KVRC_OD_ERROR (2044), an ObjectType not listed above with
   KVRC_OBJECT_TYPE_ERROR (2043). A name query (LPI_OT_NAME_QUERY) is
   defined with selector 1, the object type it lists, and 2001, a name or
   "prefix*"; inquiring 2 gives the count of names, 2001 the names (48
   bytes each). It is known only to the connection that defined it.
   Define of an existing object without replace: KVRC_OBJECT_EXISTS (4001);
   delete of a queue holding messages without purge: KVRC_Q_NOT_EMPTY;
   purge or delete while a unit of work holds messages: KVRC_OBJECT_IN_USE. */
ZVO_API void lpiSPIDefine(KVHCONN hConn, int32_t replace, pcmSPI_OBJECT *pObject,
                          const char *likeName, int32_t attrCount, const int32_t *pAttrIds,
                          int32_t intCount, const int32_t *pIntValues, int32_t stringLength,
                          const char *pStrings, int32_t *pAttrReasons, int32_t *pCompCode,
                          int32_t *pReason);
ZVO_API void lpiSPISet1(KVHCONN hConn, pcmSPI_OBJECT *pObject, int32_t force, int32_t attrCount,
                        const int32_t *pAttrIds, int32_t intCount, const int32_t *pIntValues,
                        int32_t stringLength, const char *pStrings, int32_t *pAttrReasons,
                        int32_t *pCompCode, int32_t *pReason);
ZVO_API void lpiSPIDelete(KVHCONN hConn, pcmSPI_OBJECT *pObject, int32_t purge,
                          int32_t *pCompCode, int32_t *pReason);
ZVO_API void lpiSPIPurge(KVHCONN hConn, pcmSPI_OBJECT *pObject, int32_t *pCompCode,
                         int32_t *pReason);
/* pBuffer receives the character values in selector order, then intCount
   integers in selector order. The integers start behind the room the
   character values take, the names of a namelist counted at their full
   256 x 48 bytes although only the names held are written (and at most at
   charLength). */
ZVO_API void lpiSPIInq1(KVHCONN hConn, pcmSPI_OBJECT *pObject, int32_t selectorCount,
                        const int32_t *pSelectors, int32_t intCount, int32_t charLength,
                        void *pBuffer, int32_t *pCompCode, int32_t *pReason);
/* Returns the queue's statistics and resets them. */
ZVO_API void lpiSPIPerf1(KVHCONN hConn, pcmSPI_OBJECT *pObject, lpiPERF_STATS *pStats,
                         int32_t *pCompCode, int32_t *pReason);
ZVO_API void lpiSPIRefreshCache(KVHCONN hConn, pcmSPI_OBJECT *pObject, const char *pArea,
                                int32_t *pCompCode, int32_t *pReason);

/* ------------------------------------------------------------------ */
/* Data conversion                                                     */

/* Converts a message returned unconverted (2119, 2120, 2190) into the
   encoding and CCSID given, in a buffer of bufferSize bytes; *pDataLength
   is the data's length in and out. *pWarning receives a warning reason. */
ZVO_API void vpiConvertData(KVHCONN hConn, int32_t encoding, int32_t ccsid, int32_t getOptions,
                            KVMD *pMsgDesc, void *pBuffer, int32_t *pDataLength,
                            int32_t bufferSize, int32_t *pCompCode, int32_t *pReason,
                            int32_t *pWarning);

/* ------------------------------------------------------------------ */
/* XA, on the calling thread's connection; results are XA codes.        */
ZVO_API int32_t zstXAOpen(const char *openString, int32_t rmid, int32_t flags, int32_t arg4,
                          int32_t arg5, int32_t arg6);
ZVO_API int32_t zstXAClose(const char *openString, int32_t rmid, int32_t flags);
ZVO_API int32_t zstXAStart(zstXID *pXid, int32_t rmid, int32_t flags, int32_t arg4);
ZVO_API int32_t zstXAEnd(zstXID *pXid, int32_t rmid, int32_t flags);
ZVO_API int32_t zstXAPrepare(zstXID *pXid, int32_t rmid, int32_t flags);
ZVO_API int32_t zstXACommit(zstXID *pXid, int32_t rmid, int32_t flags);
ZVO_API int32_t zstXARollback(zstXID *pXid, int32_t rmid, int32_t flags);
ZVO_API int32_t zstXAForget(zstXID *pXid, int32_t rmid, int32_t flags);
/* Fills up to count XIDs of prepared branches; returns how many, or a
   negative XA code. */
ZVO_API int32_t zstXARecover(zstXID *pXids, int32_t count, int32_t rmid, int32_t flags);
ZVO_API int32_t zstXAComplete(int32_t *pHandle, int32_t *pRetval, int32_t rmid, int32_t flags);

ZVO_EXTERN_C_END

#endif
