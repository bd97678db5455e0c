/* The cluster repository cache: a shared-memory set ("DZORFNCA") of cluster
   queues, cluster queue managers and subscriptions, its registration areas
   and free space; the choice of a cluster destination and the workload exit;
   hardening to and restore from the repository queue; the repository dump.

   Everything in the set is reached through 32-bit links, never addresses,
   so the shared layouts below are the same on every build. Words are in
   host (little-endian) order; names are blank padded and compared as raw
   bytes. */
#ifndef ZVO_CLUSTER_H
#define ZVO_CLUSTER_H

#include "zvo/base.h"
#include "zvo/channel.h"
#include "zvo/comms.h"
#include "zvo/cs.h"
#include "zvo/kv.h"

/* Fixes the byte layout of the shared cache and declares the calls that work on it. A process
   first obtains its own rfxCACHE_HANDLE from rfxConnectCache, and nearly every later call takes
   that handle because it holds the process addresses which the shared structures cannot hold.
   Queries and choices return object pointers together with a set number, which goes back through
   rfxDeregister when the caller is finished. Adding, deleting, hardening and restoring are
   reserved for the owner, while other connections read. The compile-time size and offset checks
   are part of the contract: a changed field must keep them true for every process sharing the set. */
ZVO_EXTERN_C_BEGIN

/* ======================================================================
   Result codes
   ====================================================================== */
#define rfxRC_BAD_LINK          2251u        /* rfxLINK: link outside the cache */
#define rfxRC_NOT_IN_USE        2296u        /* query: only objects without rfxQMF_IN_USE */
#define rfxRC_NO_STORAGE        0x20009211u  /* no room in the cache */
#define rfxRC_CACHE_ERROR       0x20009422u  /* cache not reachable, or a damaged chain/argument */
#define rfxRC_REGISTRATION_LOST 0x20009416u  /* own registration area not in the chain */
#define rfxRC_BAD_ACTION        0x20009421u  /* repository record with an unknown action */
#define rfxRC_REPOS_OPEN        0x20009509u  /* repository queue cannot be opened */
#define rfxRC_REPOS_GET         0x20009510u  /* get or browse of the repository queue failed */
#define rfxRC_REPOS_PUT         0x20009511u  /* put to the repository queue failed */
#define rfxRC_NOT_FOUND         0x20809901u  /* no such object / record */
#define rfxRC_TRUNCATED         0x10809902u  /* record longer than the buffer */
#define rfxRC_COLLECT_TIMEOUT   0x20809910u  /* a reader kept a query running */
#define rfxRC_EXIT_ENDED_CHOICE 0x10809909u  /* workload exit answered -1 */
#define rfxRC_INTERNAL          0x20809700u
#define rfxRC_NO_DESTINATION    0x20800825u  /* no destination qualifies (2085) */
#define rfxRC_PUT_INHIBITED     0x208008DCu  /* chosen queue put-inhibited (2268) */
#define rfxRC_EXIT_FAILED       0x208008DAu  /* the exit server could not call the exit */
#define rfxRC_EXIT_SERVICE      0x40406109u  /* a common-services failure in the exit paths */
#define rfxRC_STORAGE_WARNING   0x10009500u  /* DZO9500 */
#define rfxRC_EXIT_NOT_DYNAMIC  0x20009495u  /* DZO9495 */
#define rfxRC_EXIT_SLOW         0x10007211u  /* DZO7211 */

#define rfxCACHE_SET_NAME "DZORFNCA"
#define rfxREPOSITORY_QUEUE "SYSTEM.CLUSTER.REPOSITORY.QUEUE"
#define rfxCOMMAND_QUEUE "SYSTEM.CLUSTER.COMMAND.QUEUE"
#define rfxTRANSMIT_QUEUE "SYSTEM.CLUSTER.TRANSMIT.QUEUE"

/* ======================================================================
   Cache header and storage
   ====================================================================== */
#define rfxHF_RESTORING  0x01u
#define rfxHF_DEBUG      0x02u
#define rfxHF_AVAILABLE  0x04u
#define rfxHF_COLLECTING 0x08u
#define rfxHF_RESTORED   0x20u

#define rfxCT_STATIC  0u
#define rfxCT_DYNAMIC 1u

#define rfxMAX_BLOCKS 256u
#define rfxHASH_TABLES 5u
#define rfxHT_CLQ         0u /* cluster queues by QueueName */
#define rfxHT_CLQMGR_NAME 1u /* cluster queue managers by QMName */
#define rfxHT_CLQMGR_UUID 2u /* by UUID */
#define rfxHT_CLQMGR_CHL  3u /* by channel name */
#define rfxHT_CLSUB       4u /* subscriptions by SubName */

typedef struct rfxBLOCK {
  /* Size is the limit and Used the mark below it, so untouched space in a block is Size - Used. As
     a high-water mark, Used does not tell how much is live: areas freed below it are found through
     the header's free chains instead. */
  uint32_t Size;     /* bytes of the block */
  uint32_t Used;     /* high-water mark of what was handed out */
  HSHMEMB hMemBlock; /* the block of the set */
} rfxBLOCK;
ZVO_ASSERT_SIZE(rfxBLOCK, 44);
ZVO_ASSERT_OFFSET(rfxBLOCK, hMemBlock, 8);

/* The fixed part is 0x60 bytes of words followed by 256 block entries of 44 bytes: 0x60 + 0x2C00 =
   0x2C60, where the chain heads start. Adding a word or resizing rfxBLOCK moves the heads for
   every process attached to the set. */
typedef struct rfxCACHE_HEADER {
  uint32_t Reserved0;
  uint32_t HeaderFlags;
  uint32_t Reserved1;
  /* Counts the used entries of BlockTable, so it may not exceed rfxMAX_BLOCKS. */
  uint32_t NumberOfBlocksInUse;
  uint32_t LargestSequence;
  uint32_t ChannelSequence;
  /* HashSize and HashOffs are parallel and indexed by the rfxHT_ numbers. The bound 5 is written
     out here, so a sixth table needs rfxHASH_TABLES and both arrays changed together, and shifts
     every field behind them. */
  uint32_t HashSize[5];
  uint32_t HashOffs[5];
  /* The three Ascii words start chains that go on through the Ascii link of the records, one chain
     for each kind of object. They are separate from the hash chains, so a record being unlinked
     has to leave both. */
  uint32_t AsciiCLQ;
  uint32_t AsciiCLQMGR;
  uint32_t AsciiCLSUB;
  /* Starts the chain of registration areas, continued by rfxREGISTRATION.Next. A connection that
     cannot find its own area on it gets rfxRC_REGISTRATION_LOST. */
  uint32_t Registrations;
  /* A free area is on both chains at once, through rfxAREA.NextOffset and NextSize. Take it off
     both before handing it out; a chain left pointing at it would read its links from the new
     owner's data. */
  uint32_t FreeOffsetChain;
  uint32_t FreeSizeChain;
  uint32_t Reserved2;
  /* rfxCT_STATIC or rfxCT_DYNAMIC. The workload exit is given a cache type too, in
     rfxWLM_PARMS.CacheType. */
  uint32_t CacheType;
  rfxBLOCK BlockTable[256];
  /* sizeof leaves this array out, so its room must be added when space is reserved. With five
     tables of 100 heads each, the header needs 11360 + 500 * 4 = 13360 bytes. */
  uint32_t ChainHeads[]; /* the sum of HashSize entries */
} rfxCACHE_HEADER;
ZVO_ASSERT_SIZE(rfxCACHE_HEADER, 0x2C60);
ZVO_ASSERT_OFFSET(rfxCACHE_HEADER, HeaderFlags, 0x04);
ZVO_ASSERT_OFFSET(rfxCACHE_HEADER, NumberOfBlocksInUse, 0x0C);
ZVO_ASSERT_OFFSET(rfxCACHE_HEADER, LargestSequence, 0x10);
ZVO_ASSERT_OFFSET(rfxCACHE_HEADER, ChannelSequence, 0x14);
ZVO_ASSERT_OFFSET(rfxCACHE_HEADER, HashSize, 0x18);
ZVO_ASSERT_OFFSET(rfxCACHE_HEADER, HashOffs, 0x2C);
ZVO_ASSERT_OFFSET(rfxCACHE_HEADER, AsciiCLQ, 0x40);
ZVO_ASSERT_OFFSET(rfxCACHE_HEADER, AsciiCLQMGR, 0x44);
ZVO_ASSERT_OFFSET(rfxCACHE_HEADER, AsciiCLSUB, 0x48);
ZVO_ASSERT_OFFSET(rfxCACHE_HEADER, Registrations, 0x4C);
ZVO_ASSERT_OFFSET(rfxCACHE_HEADER, FreeOffsetChain, 0x50);
ZVO_ASSERT_OFFSET(rfxCACHE_HEADER, FreeSizeChain, 0x54);
ZVO_ASSERT_OFFSET(rfxCACHE_HEADER, CacheType, 0x5C);
ZVO_ASSERT_OFFSET(rfxCACHE_HEADER, BlockTable, 0x60);
ZVO_ASSERT_OFFSET(rfxCACHE_HEADER, ChainHeads, 0x2C60);

/* An allocation: the Size word, then Size data bytes (a multiple of 4).
   Free areas keep their two chain links in the first data bytes. */
typedef struct rfxAREA {
  /* Size does not count its own four bytes. The smallest area that can be put on the free chains
     has Size 8, just enough for the two links, and occupies 12 bytes of the block. */
  uint32_t Size;
  uint32_t NextOffset;
  uint32_t NextSize;
} rfxAREA;
ZVO_ASSERT_SIZE(rfxAREA, 12);

/* Registration area of one connection (see rfxRegister). */
typedef struct rfxREGISTRATION {
  /* Lives in the shared cache, so that a collection can see what other connections are using. Pid
     tells whose area it is, and Next links it into the header's Registrations chain. */
  uint32_t Pid;
  uint32_t Next;
  uint32_t Queries;
  uint32_t NoRegs;
  uint32_t MaxRegs;
  /* Size counts slots, not bytes: an area with 64 slots takes 28 + 64 * 4 = 284 bytes. MaxRegs is
     kept apart from it because not every slot is open to object links; see rfxREG_INITIAL_MAX. */
  uint32_t Size;
  uint32_t FreeHandles;
  uint32_t Slots[]; /* Size links */
} rfxREGISTRATION;
ZVO_ASSERT_SIZE(rfxREGISTRATION, 28);
ZVO_ASSERT_OFFSET(rfxREGISTRATION, Slots, 0x1C);
#define rfxREG_INITIAL_SLOTS 64u
/* Twelve fewer than the slots. A rfxSET is 16 bytes, the room of four slots, so the three list
   heads rfxSET_HEAD_SETS, _SINGLES and _FREE account for 3 * 4 = 12, and 64 - 12 = 52. A change of
   the slot count or of rfxSET must carry through to this number. */
#define rfxREG_INITIAL_MAX   52u

/* Next and Prev are set numbers, not links or addresses, and all four fields are signed because
   the list heads have negative numbers. Code that follows a list must test for its head before
   using the number as an ordinary set. */
typedef struct rfxSET {
  int32_t Start;
  int32_t End;
  int32_t Next;
  int32_t Prev;
} rfxSET;
ZVO_ASSERT_SIZE(rfxSET, 16);
#define rfxSET_HEAD_SETS    (-1)
#define rfxSET_HEAD_SINGLES (-2)
#define rfxSET_HEAD_FREE    (-3)

/* The per-connection handle, in the process's own memory. */
typedef struct rfxCACHE_HANDLE {
  /* Set in process memory only: it records that this handle already holds the cache mutex, and
     says nothing about other connections. */
  uint32_t HandleFlags; /* rfxHDL_MUTEX_HELD */
  /* An address valid in this process only. Another process may map the same header elsewhere, so
     it must never be stored in the cache; use rfxSETLINK for that. */
  rfxCACHE_HEADER *pHeader;
  HMTX hCacheMutex;
  HSHMEMS hSharedMemSet;
  int32_t hObjRepository; /* -1 unless the owner's */
  /* Owned by the handle along with its length. Take the address from here after rfiCheckMsgBuffer
     rather than keeping an older copy, since a request for more room can replace the buffer. */
  unsigned char *pMsgBuffer;
  uint32_t MsgBufferLength;
  uint32_t OversizeCount;
  unsigned char LastMsgId[24];
  /* Points at this connection's registration area inside the shared cache, not at a private copy;
     changes made through it are visible to the other connections. */
  rfxREGISTRATION *pRegs;
  int32_t ObjectMsgCount;
  /* Indexed by the rfxCOUNT_ numbers, which come in pairs: even for adds, the next odd number for
     deletes. For example Counts[rfxCOUNT_DELETE_CLQ] is the last element, 5. */
  uint32_t Counts[6]; /* adds, deletes of subscriptions, queue managers, queues */
  /* As long as the header's BlockTable, 256 entries, and likewise written as a plain number.
     Raising rfxMAX_BLOCKS alone would leave this array and BlockTable too short for the new block
     numbers. */
  void *PointerTable[256];
} rfxCACHE_HANDLE;
#define rfxHDL_MUTEX_HELD 0x1u
#define rfxCOUNT_ADD_CLSUB    0
#define rfxCOUNT_DELETE_CLSUB 1
#define rfxCOUNT_ADD_CLQMGR   2
#define rfxCOUNT_DELETE_CLQMGR 3
#define rfxCOUNT_ADD_CLQ      4
#define rfxCOUNT_DELETE_CLQ   5

/* ======================================================================
   Objects
   ====================================================================== */
#define rfxCF_LIVE    0x1u
#define rfxCF_CHANGED 0x2u
#define rfxCF_REMOVED 0x4u
#define rfxCF_DELETED 0x8u
/* Matches either of two bits, so test for a non-zero result and not for equality: flags 0x3 & 0x6
   give 0x2. rfxCF_DELETED is not covered, so an object with flags 0x8 is not matched by this mask. */
#define rfxCF_DEAD    (rfxCF_CHANGED | rfxCF_REMOVED)

/* These bits apply to QMFlags of a queue manager object. The queue and subscription flags reuse
   the same low values with other meanings, 0x2 being rfxQMF_REPOS here but rfxQF_REFRESH on a
   queue, so a mask has to go with the right object type. */
#define rfxQMF_LOCAL          0x1u
#define rfxQMF_REPOS          0x2u
#define rfxQMF_CLUSRCVR_DEF   0x4u
#define rfxQMF_CLUSSDR_DEF    0x8u
#define rfxQMF_CLUSSDR_AUTO   0x10u
#define rfxQMF_JOINED         0x20u
#define rfxQMF_IN_USE         0x40u
#define rfxQMF_DUPLICATE      0x80u
#define rfxQMF_UNMERGED       0x100u
#define rfxQMF_REFRESH        0x200u
#define rfxQMF_AWAITS_REPOS   0x400u
#define rfxQMF_TBD            0x800u
#define rfxQMF_NOT_REPOS_CHOICE 0x4000u
#define rfxQMF_NOT_RECONCILED 0x80000000u

#define rfxQF_LOCAL          0x1u
#define rfxQF_REFRESH        0x2u
#define rfxQF_QMGR_ALIAS     0x4u
#define rfxQF_NOT_RECONCILED 0x80000000u

#define rfxSF_LOCAL 0x1u
/* A mask over three bits rather than a single flag. Flags 0x15 & 0x1C give 0x14, leaving out
   rfxSF_LOCAL; compare the masked value instead of treating the mask as one yes or no. */
#define rfxSF_KIND  0x1Cu

#define rfxQT_LOCAL      1u
#define rfxQT_ALIAS      2u
#define rfxQT_REMOTE     3u
#define rfxQT_QMGR_ALIAS 4u

/* The numbers are identifiers, not a scale: rfxCS_RUNNING (3) lies below rfxCS_RETRYING (5), and 9
   to 12 have no name here. Choose by equality or a table, and allow for a value that is not
   listed. */
#define rfxCS_INACTIVE     0u
#define rfxCS_BINDING      1u
#define rfxCS_STARTING     2u
#define rfxCS_RUNNING      3u
#define rfxCS_STOPPING     4u
#define rfxCS_RETRYING     5u
#define rfxCS_STOPPED      6u
#define rfxCS_REQUESTING   7u
#define rfxCS_PAUSED       8u
#define rfxCS_INITIALIZING 13u

#define rfxCLUSTER_Q_EYECATCHER     "WQR "
#define rfxCLUSTER_Q_MGR_EYECATCHER "WDR "
#define rfxCLUSTER_SUB_EYECATCHER   "RFSB"
#define rfxCLUSTER_Q_PUBLIC     200u
/* Both public lengths end in the middle of the structure. 200 is 0xC8, where QMName of a queue
   begins, and 124 is 0x7C, where ChlSeq of a queue manager begins. The fields after them are kept
   by the cache but are not counted in the object's Length. */
#define rfxCLUSTER_Q_MGR_PUBLIC 124u

typedef struct rfxRECORD_STATE {
  uint16_t Flags; /* 0x1: rebuilt from a checkpoint */
  uint16_t Reserved;
  unsigned char MsgId[24];
} rfxRECORD_STATE;
ZVO_ASSERT_SIZE(rfxRECORD_STATE, 28);

typedef struct rfxCLUSTER {
  char Cluster[48];
  /* Being relative to the entry itself, Next goes wrong when an entry is copied to another place
     byte by byte. Set it again with rfxSETLINK, using the copy as the base. */
  uint32_t Next; /* base this entry */
  uint32_t ClusFlags;
  int32_t Seq;
  uint32_t Upd;
  uint32_t Exp;
  unsigned char Reserved1[56];
  /* An entry has its own cache flags beside those of its object, so one cluster membership can be
     marked without marking the whole object. */
  uint32_t CacheFlags;
  unsigned char Reserved2[104];
} rfxCLUSTER;
ZVO_ASSERT_SIZE(rfxCLUSTER, 232);
ZVO_ASSERT_OFFSET(rfxCLUSTER, Next, 0x30);
ZVO_ASSERT_OFFSET(rfxCLUSTER, ClusFlags, 0x34);
ZVO_ASSERT_OFFSET(rfxCLUSTER, Seq, 0x38);
ZVO_ASSERT_OFFSET(rfxCLUSTER, Upd, 0x3C);
ZVO_ASSERT_OFFSET(rfxCLUSTER, Exp, 0x40);
ZVO_ASSERT_OFFSET(rfxCLUSTER, CacheFlags, 0x7C);

typedef struct rfxCLUSTER_Q {
  char EyeCatcher[4];
  uint32_t Version;
  uint32_t Length; /* 200 */
  uint32_t QueueFlags;
  char QueueName[48];
  char UUID[48];
  /* Relative to this object, whereas the Next of each entry is relative to that entry. A walk over
     the clusters must therefore change the base passed to rfxLINK after the first step. */
  uint32_t Clusters; /* base the object */
  uint32_t QueueType;
  char QDesc[64];
  int32_t DefBind;
  int32_t DefPersistence;
  int32_t DefPriority;
  int32_t InhibitPut;
  char QMName[48];
  int32_t Seq;
  uint32_t Reserved1;
  char AlterDate[12];
  uint32_t Reserved2;
  char AlterTime[8];
  uint32_t CacheFlags;
} rfxCLUSTER_Q;
ZVO_ASSERT_SIZE(rfxCLUSTER_Q, 284);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q, QueueFlags, 0x0C);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q, QueueName, 0x10);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q, UUID, 0x40);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q, Clusters, 0x70);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q, QueueType, 0x74);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q, QDesc, 0x78);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q, DefBind, 0xB8);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q, InhibitPut, 0xC4);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q, QMName, 0xC8);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q, Seq, 0xF8);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q, AlterDate, 0x100);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q, AlterTime, 0x110);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q, CacheFlags, 0x118);

typedef struct rfxCLUSTER_Q_MGR {
  char EyeCatcher[4];
  uint32_t Version;
  uint32_t Length; /* 124 */
  uint32_t QMFlags;
  char UUID[48];
  char QMName[48];
  uint32_t Clusters;       /* base the object */
  /* May change between two reads. Copy it once and decide on the copy, or two tests in the same
     decision can see different states. */
  uint32_t ChannelState;   /* written by the channel code without a lock */
  /* Reach the channel definition through this link, with the object as the base, the same way as
     Clusters. */
  uint32_t ChannelDefLink; /* base the object */
  uint32_t ChlSeq;
  int32_t Seq;
  unsigned char Reserved[28];
  uint32_t CacheFlags;
  /* Makes the object variable in length. With ExitListsLen 64 a whole rfxCLQMGR_RECORD takes 48 +
     1944 + 64 = 2056 bytes, so copies and allocations based on sizeof alone would cut off the exit
     lists. */
  rrxCHANNEL_DEF ChannelDef; /* then ChannelDef.ExitListsLen bytes of exit lists */
} rfxCLUSTER_Q_MGR;
ZVO_ASSERT_SIZE(rfxCLUSTER_Q_MGR, 1944);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q_MGR, QMFlags, 0x0C);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q_MGR, UUID, 0x10);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q_MGR, QMName, 0x40);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q_MGR, Clusters, 0x70);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q_MGR, ChannelState, 0x74);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q_MGR, ChannelDefLink, 0x78);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q_MGR, ChlSeq, 0x7C);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q_MGR, Seq, 0x80);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q_MGR, CacheFlags, 0xA0);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q_MGR, ChannelDef, 0xA4);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q_MGR, ChannelDef.ExitListsLen, 0x71C);
ZVO_ASSERT_OFFSET(rfxCLUSTER_Q_MGR, ChannelDef.NetworkPriority, 0xA4 + 1548);

typedef struct rfxCLUSTER_SUB {
  char EyeCatcher[4];
  uint32_t Version;
  /* Unlike the fixed Length of queues and queue managers, this one governs how many bytes are
     copied. Check it against 184 and rfxCLUSTER_SUB_MAX before use: a smaller value makes Length -
     184 wrap to a huge unsigned number. */
  uint32_t Length; /* bytes of the whole object, at least the 184 here */
  uint32_t SubFlags;
  char SubName[48];
  char UUID[48];
  /* A subscription names its one cluster here instead of chaining rfxCLUSTER entries, which is why
     rfxAddCLSUB and rfxDeleteCLSUB take no pEntry. */
  char Cluster[48];
  int32_t Seq;
  uint32_t Upd;
  uint32_t Exp;
  uint32_t SubID[2];
  uint32_t CacheFlags;
  /* Length - 184 bytes carried unchanged */
} rfxCLUSTER_SUB;
ZVO_ASSERT_SIZE(rfxCLUSTER_SUB, 184);
ZVO_ASSERT_OFFSET(rfxCLUSTER_SUB, SubName, 0x10);
ZVO_ASSERT_OFFSET(rfxCLUSTER_SUB, UUID, 0x40);
ZVO_ASSERT_OFFSET(rfxCLUSTER_SUB, Cluster, 0x70);
ZVO_ASSERT_OFFSET(rfxCLUSTER_SUB, Seq, 0xA0);
ZVO_ASSERT_OFFSET(rfxCLUSTER_SUB, SubID, 0xAC);
ZVO_ASSERT_OFFSET(rfxCLUSTER_SUB, CacheFlags, 0xB4);
/* The largest subscription object accepted (its record must fit a
   repository record). */
#define rfxCLUSTER_SUB_MAX 60000u

/* Records: state, chain links (base the header), then the object. */
typedef struct rfxCLQ_RECORD {
  rfxRECORD_STATE State;
  /* The record has links in both directions, so it can be unlinked without a walk from the chain
     head. The object begins 0x2C bytes into the record; that distance leads from an object pointer
     back to its record. */
  uint32_t Prev;
  uint32_t Next;
  uint32_t Ascii;
  uint32_t Qmgr;
  rfxCLUSTER_Q Object;
} rfxCLQ_RECORD;
ZVO_ASSERT_SIZE(rfxCLQ_RECORD, 328);
ZVO_ASSERT_OFFSET(rfxCLQ_RECORD, Prev, 0x1C);
ZVO_ASSERT_OFFSET(rfxCLQ_RECORD, Qmgr, 0x28);
ZVO_ASSERT_OFFSET(rfxCLQ_RECORD, Object, 0x2C);

typedef struct rfxCLQMGR_RECORD {
  rfxRECORD_STATE State;
  /* One record sits on three hash chains, by name, UUID and channel, but has a single backward
     link. Removal must repair all three forward chains, and for those without a backward link the
     predecessor has to be found by walking. The object begins at 0x30 here, not at 0x2C as for
     queues. */
  uint32_t Prev;
  uint32_t nQmgr;
  uint32_t nUUID;
  uint32_t nCh;
  uint32_t Ascii;
  rfxCLUSTER_Q_MGR Object; /* then the exit lists */
} rfxCLQMGR_RECORD;
ZVO_ASSERT_SIZE(rfxCLQMGR_RECORD, 48 + 1944);
ZVO_ASSERT_OFFSET(rfxCLQMGR_RECORD, nCh, 0x28);
ZVO_ASSERT_OFFSET(rfxCLQMGR_RECORD, Ascii, 0x2C);
ZVO_ASSERT_OFFSET(rfxCLQMGR_RECORD, Object, 0x30);

typedef struct rfxCLSUB_RECORD {
  rfxRECORD_STATE State;
  /* There is no backward link, so removing a subscription means walking its chain to find the
     predecessor. The object begins at 0x24. */
  uint32_t Next;
  uint32_t Ascii;
  rfxCLUSTER_SUB Object; /* then Length - 184 bytes */
} rfxCLSUB_RECORD;
ZVO_ASSERT_SIZE(rfxCLSUB_RECORD, 36 + 184);
ZVO_ASSERT_OFFSET(rfxCLSUB_RECORD, Object, 0x24);

/* ======================================================================
   Storage (connection, links, allocation)
   ====================================================================== */
ZVO_API uint32_t rfxConnectCache(cccWORK *pWork, rfxCACHE_HANDLE **phCache, uint32_t Owner);
/* The handle is passed by value, so the caller's variable keeps the old address after the call and
   must not be used again. */
ZVO_API uint32_t rfxDisconnectCache(cccWORK *pWork, rfxCACHE_HANDLE *hCache);
/* pPtr: the address of a pointer variable (any object type). */
ZVO_API uint32_t rfxLINK(rfxCACHE_HANDLE *hCache, const void *Base, uint32_t Link, void *pPtr);
/* The reverse of rfxLINK. The result holds only together with the same Base: one object has
   different link values when reached from the header and from another object. */
ZVO_API uint32_t rfxSETLINK(rfxCACHE_HANDLE *hCache, const void *Base, const void *Ptr, uint32_t *pLink);
ZVO_API uint32_t rfiPointerInCache(rfxCACHE_HANDLE *hCache, const void *Ptr);
/* Hands back a link instead of an address, ready to be stored in shared structures. Keep AreaType
   with it, because rfiFreeCacheArea asks for the type again. */
ZVO_API uint32_t rfiAllocCacheArea(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t AreaType, uint32_t Size,
                                   uint32_t *pLink);
ZVO_API uint32_t rfiFreeCacheArea(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t AreaType, uint32_t Link);

/* ======================================================================
   Objects: identity
   ====================================================================== */
ZVO_API uint32_t rfiSameClq(const rfxCLUSTER_Q *a, const rfxCLUSTER_Q *b);
ZVO_API uint32_t rfiSameClqMgr(const rfxCLUSTER_Q_MGR *a, const rfxCLUSTER_Q_MGR *b);
ZVO_API uint32_t rfiSameClSub(const rfxCLUSTER_SUB *a, const rfxCLUSTER_SUB *b);

/* ======================================================================
   Registration and garbage collection
   ====================================================================== */
ZVO_API uint32_t rfxRegister(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Items, void *const *ppObjects,
                             int32_t *pSet);
/* Takes the set number by address, as the queries and rfxRegister deliver it. Object pointers from
   that set must not be used afterwards, since the registration is what keeps a collection from
   reusing their storage. */
ZVO_API uint32_t rfxDeregister(cccWORK *pWork, rfxCACHE_HANDLE *hCache, int32_t Except, int32_t *pSet);
ZVO_API uint32_t rfxCompressRegistration(rfxCACHE_HANDLE *hCache);
ZVO_API uint32_t rfxEnlargeRegistration(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t NewSize);
ZVO_API uint32_t rfxWaitCollection(cccWORK *pWork, rfxCACHE_HANDLE *hCache);
ZVO_API uint32_t rfxCheckRegister(cccWORK *pWork, rfxCACHE_HANDLE *hCache);

/* ======================================================================
   Queries and enumerations
   ====================================================================== */
#define rfxKEY_QMNAME  1u
#define rfxKEY_UUID    2u
/* Key types are plain numbers and cannot be combined: rfxKEY_QMNAME | rfxKEY_UUID would be 3,
   which is rfxKEY_CHANNEL. */
#define rfxKEY_CHANNEL 3u

#define rfxQO_NO_LOCAL    0x1u
#define rfxQO_QMGR_ALIAS  0x2u /* rfxQueryQCLQMGR: only queue-manager aliases */
#define rfxQO_NO_WAIT     0x4u
#define rfxQO_INCLUDE_TBD 0x8u
#define rfxQO_INUSE_CHECK 0x10u

/* Not interchangeable with rfxQO_NO_WAIT (0x4) or rfxDO_NO_WAIT (0x8). The value 0x1 means
   rfxQO_NO_LOCAL to a query and rfxDO_REMOVE to a delete, so a mixed-up constant compiles and asks
   for something else. */
#define rfxEO_NO_WAIT 0x1u /* enumerations: do not wait for collection */

/* The object arrives untyped, and the enumeration that was called decides what to cast it to. No
   cache handle is passed, so a callback that has to follow links must get it through pUserData. */
typedef uint32_t (*rfxENUM_CALLBACK)(cccWORK *pWork, void *pObject, void *pUserData);

ZVO_API uint32_t rfxQueryCLQ(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t CacheMask, uint32_t QueueFlagMask,
                             const char *pQueueName, const char *pUUID, uint32_t *pCount,
                             rfxCLUSTER_Q **ppObjects, int32_t *pSet);
ZVO_API uint32_t rfxQueryCLQMGR(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t CacheMask, uint32_t QMFlagMask,
                                uint32_t KeyType, const char *pKey, uint32_t *pCount,
                                rfxCLUSTER_Q_MGR **ppObjects, uint32_t Options, int32_t *pSet);
/* One count covers two parallel arrays: ppQueues[i] belongs to ppQMgrs[i]. The managers and the
   queues are registered as separate sets, and both have to be released. */
ZVO_API uint32_t rfxQueryQCLQMGR(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t CacheMask,
                                 const char *pQueueName, uint32_t *pCount, rfxCLUSTER_Q_MGR **ppQMgrs,
                                 rfxCLUSTER_Q **ppQueues, uint32_t Options, uint32_t *pRefreshFlag,
                                 int32_t *pSetQMgrs, int32_t *pSetQueues);
ZVO_API uint32_t rfxQueryCLSUB(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t CacheMask, uint32_t SubFlagMask,
                               const char *pSubName, uint32_t *pCount, rfxCLUSTER_SUB **ppObjects,
                               int32_t *pSet);
/* Delivers the address of an array instead of filling one from the caller, and reports no set
   number, so there is nothing to pass to rfxDeregister. */
ZVO_API uint32_t rfxMatchQuery(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t CacheMask, uint32_t SubFlagMask,
                               const char *pSubName, uint32_t *pCount, rfxCLUSTER_SUB ***pppArray);
ZVO_API uint32_t rfxEnumCLQ(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t FlagMask, rfxENUM_CALLBACK Callback,
                            void *pUserData, uint32_t Options);
ZVO_API uint32_t rfxEnumCLQMGR(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t FlagMask,
                               rfxENUM_CALLBACK Callback, void *pUserData, uint32_t Options);
ZVO_API uint32_t rfxEnumCLSUB(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t FlagMask,
                              rfxENUM_CALLBACK Callback, void *pUserData, uint32_t Options);

/* ======================================================================
   Adding and deleting (the owner only)
   ====================================================================== */
#define rfxAO_FROM_CHECKPOINT 0x1u
#define rfxAO_SET_MSGID       0x2u
/* The rfxAO_ and rfxDO_ bits overlap: 0x4 is rfxAO_AS_DELETED for an add but rfxDO_ADD_IF_MISSING
   for a delete. Do not forward the Options of one to the other. */
#define rfxAO_AS_DELETED      0x4u
#define rfxDO_REMOVE          0x1u
#define rfxDO_BY_IDENTITY     0x2u
#define rfxDO_ADD_IF_MISSING  0x4u
#define rfxDO_NO_WAIT         0x8u
#define rfxDO_KEEP_CHANNEL    0x10u

ZVO_API uint32_t rfxAddCLQ(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Options, rfxCLUSTER_Q *pCLQ,
                           const rfxCLUSTER *pEntry, rfxCLUSTER_Q **ppObject);
ZVO_API uint32_t rfxAddCLQMGR(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Options, rfxCLUSTER_Q_MGR *pCLQMGR,
                              const rfxCLUSTER *pEntry, rfxCLUSTER_Q_MGR **ppObject);
ZVO_API uint32_t rfxAddCLSUB(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Options, rfxCLUSTER_SUB *pCLSUB,
                             rfxCLUSTER_SUB **ppObject);
ZVO_API uint32_t rfxDeleteCLQ(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Options, rfxCLUSTER_Q *pCLQ,
                              const rfxCLUSTER *pEntry, rfxCLUSTER_Q **ppObject);
ZVO_API uint32_t rfxDeleteCLQMGR(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Options,
                                 rfxCLUSTER_Q_MGR *pCLQMGR, const rfxCLUSTER *pEntry,
                                 rfxCLUSTER_Q_MGR **ppObject);
ZVO_API uint32_t rfxDeleteCLSUB(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Options, rfxCLUSTER_SUB *pCLSUB);

/* ======================================================================
   Hardening and restore (the owner only)
   ====================================================================== */
#define rfiACT_ADD_CLQMGR    'A'
#define rfiACT_DELETE_CLQMGR 'B'
#define rfiACT_ADD_CLQ       'C'
#define rfiACT_DELETE_CLQ    'D'
#define rfiACT_ADD_CLSUB     'E'
#define rfiACT_DELETE_CLSUB  'F'

#define rfiCORREL_CHECKPOINT "CACHE_CHECKPOINT_RECORD "
#define rfiCORREL_OBJECT     "CACHE_OBJECT_RECORD     "
/* The two strings above are 24 characters long and this one is 16, eight short of them. The
   trailing blanks count, and sizeof adds one for the NUL, so copy by the intended length. */
#define rfiCORREL_RECORD     "CACHE_RECORD    "

/* A repository record: header, object image, then for 'A' and 'C' the
   entry count and the entries. */
typedef struct rfiHARDEN_RECORD {
  /* Sixteen bits limit a record to 65535 bytes. The largest subscription fits, 4 + 60000 = 60004;
     queue managers and queues grow with their number of entries, so their total must be checked
     before it is stored here. */
  uint16_t RecordLength;
  char ActionCode;
  uint8_t Reserved;
  /* the image follows */
} rfiHARDEN_RECORD;
ZVO_ASSERT_SIZE(rfiHARDEN_RECORD, 4);

ZVO_API uint32_t rfxOwnCache(cccWORK *pWork, rfxCACHE_HANDLE *hCache);
ZVO_API uint32_t rfxTermCache(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Destroy);
ZVO_API uint32_t rfiHardenCache(cccWORK *pWork, rfxCACHE_HANDLE *hCache);
ZVO_API uint32_t rfiRestoreCache(cccWORK *pWork, rfxCACHE_HANDLE *hCache);
/* pRecord: the record address of the object (rfxCLQ_RECORD, rfxCLQMGR_RECORD
   or rfxCLSUB_RECORD by the action code). */
ZVO_API uint32_t rfiHardenObject(cccWORK *pWork, rfxCACHE_HANDLE *hCache, char ActionCode, void *pRecord,
                                 void *pObject);
/* pRecord: a repository record of RecordLength bytes. */
ZVO_API uint32_t rfiRestoreObject(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Options, const void *pRecord);
ZVO_API uint32_t rfxWriteRecord(cccWORK *pWork, rfxCACHE_HANDLE *hCache, const char *pName, uint32_t Length,
                                const void *pData);
/* pLength has to bring in the room at pBuffer, as no other argument gives it. A record that does
   not fit is reported as rfxRC_TRUNCATED. */
ZVO_API uint32_t rfxReadRecord(cccWORK *pWork, rfxCACHE_HANDLE *hCache, const char *pName, uint32_t *pLength,
                               void *pBuffer);
ZVO_API uint32_t rfiCheckMsgBuffer(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Needed);
ZVO_API uint32_t rfiFreeMsgBuffer(cccWORK *pWork, rfxCACHE_HANDLE *hCache);

/* ======================================================================
   Workload exit
   ====================================================================== */
#define rfxWX_INITIALISED 0x02u
#define rfxWX_UNAVAILABLE 0x04u
#define rfxWX_FAST        0x08u
#define rfxWX_SUPPRESSED  0x10u

#define rfxWLM_PARMS_EYECATCHER "WXP "
#define rfxWLM_EXIT_TYPE 20u
#define rfxWLM_CALL_INIT 11u
#define rfxWLM_RESPONSE_SUPPRESS (-5)
#define rfxWLM_RESPONSE_FAIL     (-1)
/* A bit of ExitResponse2, while the two negative values above belong to the signed ExitResponse. */
#define rfxWLM_RESPONSE2_DYNAMIC 0x20u

typedef struct rfxWLM_PARMS {
  char EyeCatcher[4];
  uint32_t Version;
  uint32_t ExitType;
  uint32_t CallReason;
  int32_t ExitResponse;
  uint32_t ExitResponse2;
  unsigned char Reserved1[8];
  unsigned char UserArea[16];
  unsigned char Reserved2[32];
  void *MsgDescriptorPtr; /* KVMD */
  void *MsgDataPtr;
  uint32_t MsgDataLength;
  uint32_t MsgFullLength;
  unsigned char Reserved3[96];
  uint32_t DestinationCount;
  /* Subtract one before indexing: 1 means DestinationArray[0]. The exit sets this value, so check
     that it lies between 1 and DestinationCount first. */
  int32_t DestinationChosen; /* 1-based */
  rfxCLUSTER_Q_MGR **DestinationArray;
  rfxCLUSTER_Q **QueueArray;
  rfxCACHE_HANDLE *CacheHandle;
  uint32_t CacheType;
#if !ZVO_ILP32
  uint32_t Align2;
#endif
} rfxWLM_PARMS;
/* Pointers widen on 64-bit builds and move the fields behind them, so the layouts that contain
   pointers are checked with the 32-bit forms of the macros. */
ZVO_ASSERT_SIZE32(rfxWLM_PARMS, 216);
ZVO_ASSERT_OFFSET(rfxWLM_PARMS, ExitResponse, 0x10);
ZVO_ASSERT_OFFSET(rfxWLM_PARMS, UserArea, 0x20);
ZVO_ASSERT_OFFSET32(rfxWLM_PARMS, MsgDescriptorPtr, 0x50);
ZVO_ASSERT_OFFSET32(rfxWLM_PARMS, MsgDataLength, 0x58);
ZVO_ASSERT_OFFSET32(rfxWLM_PARMS, DestinationCount, 0xC0);
ZVO_ASSERT_OFFSET32(rfxWLM_PARMS, DestinationChosen, 0xC4);
ZVO_ASSERT_OFFSET32(rfxWLM_PARMS, DestinationArray, 0xC8);
ZVO_ASSERT_OFFSET32(rfxWLM_PARMS, CacheHandle, 0xD0);
ZVO_ASSERT_OFFSET32(rfxWLM_PARMS, CacheType, 0xD4);

typedef void (*rfxWLM_EXIT_FN)(rfxWLM_PARMS *pParms);

/* The exit block, in memory the exit server shares: no addresses. */
typedef struct rfxWLM_EXIT_BLOCK {
  uint32_t Reserved0;
  HMTX hParmMutex;
  HMTX hInitMutex;
  unsigned char Reserved1[36];
  HEV hServerEvent;
  unsigned char Reserved2[8];
  HSHMEMB FirstParmBlock;
  unsigned char Reserved3[8];
  HSUBPOOL Subpool;
  HSHMEMS hSharedMemSet;
  uint32_t ExitFlags;
  char ExitName[48];
} rfxWLM_EXIT_BLOCK;
ZVO_ASSERT_OFFSET(rfxWLM_EXIT_BLOCK, hParmMutex, 0x004);
ZVO_ASSERT_OFFSET(rfxWLM_EXIT_BLOCK, hInitMutex, 0x030);
ZVO_ASSERT_OFFSET(rfxWLM_EXIT_BLOCK, hServerEvent, 0x080);
ZVO_ASSERT_OFFSET(rfxWLM_EXIT_BLOCK, FirstParmBlock, 0x0B4);
ZVO_ASSERT_OFFSET(rfxWLM_EXIT_BLOCK, Subpool, 0x0E0);
ZVO_ASSERT_OFFSET(rfxWLM_EXIT_BLOCK, hSharedMemSet, 0x0F0);
ZVO_ASSERT_OFFSET(rfxWLM_EXIT_BLOCK, ExitFlags, 0x10C);
ZVO_ASSERT_OFFSET(rfxWLM_EXIT_BLOCK, ExitName, 0x110);

/* Belongs to one process, as it holds a function address and process pointers. Only the block
   behind pExitBlock is shared with the exit server. */
typedef struct rfxWLM_CONTEXT {
  uint32_t Reserved0;
#if !ZVO_ILP32
  uint32_t Align;
#endif
  rfxWLM_EXIT_FN pfnExit;
  rfxWLM_EXIT_BLOCK *pExitBlock;
  rfxCACHE_HANDLE *hCache;
  unsigned char *pUserArea; /* 16 bytes */
} rfxWLM_CONTEXT;
ZVO_ASSERT_SIZE32(rfxWLM_CONTEXT, 20);
ZVO_ASSERT_OFFSET32(rfxWLM_CONTEXT, pfnExit, 0x04);
ZVO_ASSERT_OFFSET32(rfxWLM_CONTEXT, pExitBlock, 0x08);
ZVO_ASSERT_OFFSET32(rfxWLM_CONTEXT, hCache, 0x0C);
ZVO_ASSERT_OFFSET32(rfxWLM_CONTEXT, pUserArea, 0x10);

#define rfiWLM_BLOCK_EYECATCHER "ZLWR"
/* Posted is zero, so a block that has merely been cleared reads as posted. Set BlockState
   explicitly, to rfiWLM_FREE for an idle block. */
#define rfiWLM_POSTED  0u
#define rfiWLM_FAILED  1u
#define rfiWLM_FREE    3u
#define rfiWLM_RETIRED 4u
/* Carries one exit call between processes. Pointers in Parms mean nothing on the other side, so
   the descriptor is held by value, the Has words tell which parts are present, and objects travel
   as links. With three destinations and a queue array, Links[0] to Links[2] are the managers,
   Links[3] to Links[5] the queues, and the message data begins at Links[6]. */
typedef struct rfiSHARED_WLM_PARM_BLOCK {
  char EyeCatcher[4];
  uint32_t BlockSize;
  uint32_t BlockState;
  HEV hReplyEvent;
  HSHMEMB NextBlock;
  KVMD MsgDescriptor;
  uint32_t HasMsgDescriptor;
  uint32_t HasMsgData;
  uint32_t HasQueueArray;
#if !ZVO_ILP32
  uint32_t Align; /* explicit alignment of Parms */
#endif
  rfxWLM_PARMS Parms;
  uint32_t Links[]; /* destinations, then queues; then the message data */
} rfiSHARED_WLM_PARM_BLOCK;
ZVO_ASSERT_OFFSET(rfiSHARED_WLM_PARM_BLOCK, hReplyEvent, 0x00C);
ZVO_ASSERT_OFFSET(rfiSHARED_WLM_PARM_BLOCK, NextBlock, 0x038);
ZVO_ASSERT_OFFSET(rfiSHARED_WLM_PARM_BLOCK, MsgDescriptor, 0x05C);
ZVO_ASSERT_OFFSET(rfiSHARED_WLM_PARM_BLOCK, HasMsgDescriptor, 0x1C8);
ZVO_ASSERT_OFFSET32(rfiSHARED_WLM_PARM_BLOCK, Parms, 0x1D4);
ZVO_ASSERT_OFFSET32(rfiSHARED_WLM_PARM_BLOCK, Links, 0x2AC);

ZVO_API uint32_t rfxCallWLM(rfxWLM_CONTEXT *pContext, rfxWLM_PARMS *pParms, uint32_t Count,
                            rfxCLUSTER_Q_MGR **ppDestinations, rfxCLUSTER_Q **ppQueues);
ZVO_API uint32_t rfiInitWLM(rfxWLM_CONTEXT *pContext, rfxWLM_PARMS *pParms);
ZVO_API uint32_t rfiCallWLMfast(rfxWLM_CONTEXT *pContext, rfxWLM_PARMS *pParms, uint32_t Count,
                                rfxCLUSTER_Q_MGR **ppDestinations, rfxCLUSTER_Q **ppQueues);
ZVO_API uint32_t rfiCallWLMsafe(rfxWLM_CONTEXT *pContext, rfxWLM_PARMS *pParms, uint32_t Count,
                                rfxCLUSTER_Q_MGR **ppDestinations, rfxCLUSTER_Q **ppQueues);
ZVO_API uint32_t rfiSetWLMParms(rfxWLM_CONTEXT *pContext, const rfxWLM_PARMS *pParms, uint32_t Count,
                                rfxCLUSTER_Q_MGR **ppDestinations, rfxCLUSTER_Q **ppQueues,
                                rfxWLM_PARMS *pTarget);
ZVO_API uint32_t rfxCallClusterWorkloadExit(rfxWLM_EXIT_FN pfnExit, rfxWLM_PARMS *pParms);
/* Gives Parms pointers that are valid in the calling process, using that process's own cache
   handle. Each successful call is to be matched by rfxFreeFixedupWLMParms on the same block. */
ZVO_API uint32_t rfxFixupWLMParms(rfiSHARED_WLM_PARM_BLOCK *pBlock, rfxCACHE_HANDLE *hCache);
ZVO_API uint32_t rfxFreeFixedupWLMParms(rfiSHARED_WLM_PARM_BLOCK *pBlock);

/* ======================================================================
   Workload choice
   ====================================================================== */
#define rfiCO_QUEUE_LIST   0x1u
#define rfiCO_PREFER_LOCAL 0x2u

/* Delivers a queue manager and a queue with a separate set for each, and both sets must be
   released. rfxChooseQMGR and rfxChooseReposQMGR deliver only a manager and one set. */
ZVO_API uint32_t rfxChooseQ(cccWORK *pWork, rfxCACHE_HANDLE *hCache, const char *pQName, rfxWLM_CONTEXT *pContext,
                            rfxWLM_PARMS *pParms, rfxCLUSTER_Q_MGR **pClqMgr, rfxCLUSTER_Q **pClq,
                            uint32_t *pOptions, int32_t *pQmgrSet, int32_t *pClqSet);
ZVO_API uint32_t rfxChooseQMGR(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t KeyType, const char *pKey,
                               rfxWLM_CONTEXT *pContext, rfxWLM_PARMS *pParms, rfxCLUSTER_Q_MGR **pClqMgr,
                               uint32_t *pOptions, int32_t *pAliasQmgr, uint32_t *pRefreshFlag, int32_t *pSet);
ZVO_API uint32_t rfxChooseReposQMGR(cccWORK *pWork, rfxCACHE_HANDLE *hCache, const char *pCluster,
                                    const char *pUUID, rfxWLM_CONTEXT *pContext, rfxWLM_PARMS *pParms,
                                    rfxCLUSTER_Q_MGR **pClqMgr, int32_t *pSet);
ZVO_API uint32_t rfiChooseOne(cccWORK *pWork, rfxCACHE_HANDLE *hCache, rfxWLM_CONTEXT *pContext,
                              rfxWLM_PARMS *pParms, uint32_t Count, rfxCLUSTER_Q_MGR **ppDestinations,
                              rfxCLUSTER_Q **ppQueues, rfxCLUSTER_Q_MGR **pClqMgr, rfxCLUSTER_Q **pClq,
                              int32_t *pIndex, uint32_t Options);

/* ======================================================================
   Repository dump tool
   ====================================================================== */
#define rfdSIZE_PERCENT  0x1u
#define rfdSIZE_OF_TOTAL 0x2u

#define rfdFILTER_QMNAME  0x01u
#define rfdFILTER_UUID    0x02u
#define rfdFILTER_CHANNEL 0x04u
#define rfdFILTER_CLUSTER 0x08u
#define rfdFILTER_QUEUE   0x10u
#define rfdFILTER_ACTIVE  0x20u

#define rfdDETAIL_FLAGS       0x001u
#define rfdDETAIL_UUID        0x002u
#define rfdDETAIL_QMNAME      0x004u
#define rfdDETAIL_OFFSETS     0x008u
#define rfdDETAIL_TIMES       0x010u
#define rfdDETAIL_QUEUE       0x020u
#define rfdDETAIL_CHANNEL     0x040u
#define rfdDETAIL_STATE       0x080u
#define rfdDETAIL_CLUSTERS    0x100u
#define rfdDETAIL_ATTRIBUTES  0x200u
#define rfdDETAIL_DESCRIPTION 0x400u

/* Commands are consecutive numbers, one for each request, unlike the filter and detail values
   above, which are bits that can be combined. */
#define rfdCMD_CONNECT 1u
#define rfdCMD_DISCONNECT 2u
#define rfdCMD_SUMMARY 3u
#define rfdCMD_ENUM_CLQ 4u
#define rfdCMD_ENUM_CLSUB 5u
#define rfdCMD_ENUM_CLQMGR 6u
#define rfdCMD_DUMP_CLQ 7u
#define rfdCMD_DUMP_CLSUB 8u
#define rfdCMD_DUMP_CLQMGR 9u
#define rfdCMD_FREE_CHAIN 10u
#define rfdCMD_REGISTRATIONS 11u
#define rfdCMD_DUMP_AREA 12u
#define rfdCMD_SET_FILTERS 13u
#define rfdCMD_SET_DETAIL 14u
#define rfdCMD_CHECK 15u
#define rfdCMD_DUMP_ALL 16u
#define rfdCMD_BROWSE_XMITQ 17u

#define rfdCHECK_FREE   0x1u
#define rfdCHECK_OBJECT 0x2u
/* These select the Mode of CheckArea and are not the values kept in AreaFlags: rfdCHECK_FREE is
   0x1, but the free mark rfdAREA_FREE is 0x2. Translate between them rather than storing Mode. */
#define rfdCHECK_COUNT  0x4u
#define rfdAREA_CLAIMED 0x1u
#define rfdAREA_FREE    0x2u
#define rfdAREA_COUNTED 0x4u

struct rfdREQUEST;
/* Shows text (no answer buffer) or asks it and stores the answer (256
   bytes, NUL terminated); non-zero means stop. */
typedef int (*rfdOUTPUT_FN)(struct rfdREQUEST *pRequest, const char *pText, char *pAnswer);

typedef struct rfdREQUEST {
  uint32_t Version; /* 1 */
  uint32_t SizeOptions;
  rfdOUTPUT_FN pfnOutput;
  int32_t Hconn;
#if !ZVO_ILP32
  uint32_t Align1;
#endif
  cccWORK *pWork;
  rfxCACHE_HANDLE *hCache;
  uint32_t Command;
  uint32_t Detail;
  uint32_t Filter;
  /* Each filter text has its own length because a name of full width, 48 bytes here, leaves no
     room for a NUL. Set the length together with the text. */
  int32_t QMNameFilterLength;
  char QMNameFilter[48];
  int32_t UUIDFilterLength;
  char UUIDFilter[48];
  int32_t ChannelFilterLength;
  char ChannelFilter[20];
  int32_t ClusterFilterLength;
  char ClusterFilter[48];
  int32_t QueueFilterLength;
  char QueueFilter[48];
  uint32_t EnumMask;
  void *Argument;
  int32_t AreaLink;
  int32_t AreaLength;
} rfdREQUEST;
ZVO_ASSERT_SIZE32(rfdREQUEST, 0x11C);
ZVO_ASSERT_OFFSET32(rfdREQUEST, pfnOutput, 0x008);
ZVO_ASSERT_OFFSET32(rfdREQUEST, Hconn, 0x00C);
ZVO_ASSERT_OFFSET32(rfdREQUEST, Command, 0x018);
ZVO_ASSERT_OFFSET32(rfdREQUEST, QMNameFilter, 0x028);
ZVO_ASSERT_OFFSET32(rfdREQUEST, ChannelFilter, 0x090);
ZVO_ASSERT_OFFSET32(rfdREQUEST, QueueFilter, 0x0DC);
ZVO_ASSERT_OFFSET32(rfdREQUEST, EnumMask, 0x10C);
ZVO_ASSERT_OFFSET32(rfdREQUEST, Argument, 0x110);
ZVO_ASSERT_OFFSET32(rfdREQUEST, AreaLength, 0x118);

typedef struct rfdAREA_ENTRY {
  rfxAREA *pArea;
  uint32_t AreaFlags;
} rfdAREA_ENTRY;

ZVO_API uint32_t rfdRepository(rfdREQUEST *pRequest);
/* Builds the table that CheckArea searches and marks. The entries hold process addresses, so the
   table is of use only while this connection to the cache lasts; release it with FreeAreaArray. */
ZVO_API uint32_t CreateAreaArray(rfdREQUEST *pRequest, uint32_t *pCount, rfdAREA_ENTRY **ppArray);
ZVO_API void FreeAreaArray(rfdAREA_ENTRY **ppArray);
ZVO_API uint32_t CheckArea(rfdREQUEST *pRequest, const void *pAddress, rfdAREA_ENTRY *pArray, uint32_t Count,
                           uint32_t Mode);

ZVO_EXTERN_C_END

#endif
