// Ending a session whatever the reason: the partner told with the pending
// error, the conversation and queues closed, the channel's final state and
// retry decided, a channel initiator told, the status entry freed.
#include <cstring>
#include <ctime>

#include "lib/common/trace_guard.h"
#include "lib/mca/session_buffers.h"
#include "lib/mca/session_common.h"
#include "zvo/cluster.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"

using namespace zvo;
using namespace zvo::mca;

namespace {

constexpr int32_t kEventStarted = 2282;
constexpr int32_t kEventStopped = 2283;
constexpr int32_t kCmdClusterSenderEnded = 1006;
constexpr int32_t kCmdClusterQmgrToBeDeleted = 1027;
constexpr char kClusterCommandQueue[] = "SYSTEM.CLUSTER.COMMAND.QUEUE";
// The retry time passed to rriCheckInitiators when no retry is planned; it lies far beyond any
// start time plus interval.
constexpr int32_t kRetryTimeNone = 0x7FFFFF00;
constexpr int32_t kCompExpiry = 600;
constexpr int32_t kPutApplChannelInitiator = 6;

// A null or empty name raises no event, which lets rriFreeSess pass an empty name for a caller
// that gave none.
void raise_event(int32_t reason, const char *name, cccWORK *w) {
  if (name != nullptr && name[0] != '\0') rriEvent(reason, 0, name, nullptr, w, nullptr);
}

// The states rriFreeSess leaves alone; from any other it moves the channel to Closing.
bool final_state(uint8_t st) {
  return st == rriSTATE_RETRY || st == rriSTATE_DISABLED || st == rriSTATE_STARTING || st == rriSTATE_RESTART;
}

// Queue API reasons that make a failed open, put or set worth retrying.
bool retried_reason(int32_t r) {
  switch (r) {
    case 2009: case 2016: case 2017: case 2025: case 2042: case 2053: case 2056: case 2059: case 2071: case 2161:
      return true;
    default:
      return false;
  }
}

// Codes fall into three groups: retried whatever the reason, retried by the queue API reason in
// rc1, and not retried. So 0x20009508 with rc1 2042 is retried, but with rc1 2085 it is not.
bool retried_code(uint32_t code, int32_t rc1) {
  switch (code) {
    case 0x00009545u: case 0x10009528u: case 0x10009542u: case 0x10009544u: case 0x10009548u:
    case 0x20009494u: case 0x20009503u: case 0x20009504u: case 0x20009506u: case 0x20009507u:
    case 0x20009514u: case 0x20009520u: case 0x20009522u: case 0x20009523u: case 0x20009524u:
    case 0x20009525u: case 0x20009527u: case 0x20009538u: case 0x20009539u: case 0x20009540u:
    case 0x20009543u: case 0x20009546u: case 0x20009549u: case 0x20009558u: case 0x20009573u:
      return true;
    case 0x20009508u: case 0x20009509u: case 0x20009510u: case 0x20009511u: case 0x20009530u:
    case 0x20009532u:
      return retried_reason(rc1);
    default:
      return false;
  }
}

// The result is 30 characters, blank padded and without a terminator. It stays all blank when the
// process has no control block or the query fails.
void program_info(char out[30]) {
  std::memset(out, ' ', 30);
  if (xihProcess.CSCtrl == nullptr) return;
  char buf[30];
  uint32_t n = sizeof buf;
  if (xcsQueryValueForSubpool(xcsIC_SYSTEM_SUBPOOL, xcsQV_PROGRAM_INFO, buf, &n) == 0)
    std::memcpy(out, buf, n < 30 ? n : 30);
}

// The message carries a copy of the pending error block. A failed put is kept in local variables,
// so it does not replace the error the session is ending with.
void put_completion(cccWORK *w, const char *name, rriINITIATOR_ENTRY *ie, int32_t feedback) {
  rriCOMP_MSG msg;
  std::memset(&msg, 0, sizeof msg);
  std::memcpy(msg.ChannelName, name, 20);
  const uint32_t pending = w->ErrorBlock.RetCode;
  if (failed(pending)) {
    std::memcpy(msg.MsgNumber, "DZO", 3);
    // The low four hex digits of the code become characters, highest first, by shifts of 12, 8, 4
    // and 0: 0x20009504 gives 9, 5, 0, 4 and so "DZO9504".
    for (int i = 0; i < 4; ++i) msg.MsgNumber[3 + i] = static_cast<char>('0' + ((pending >> (12 - 4 * i)) & 0xF));
    msg.MsgNumber[7] = '\0';
  } else {
    std::memset(msg.MsgNumber, ' ', sizeof msg.MsgNumber);
  }
  program_info(msg.ProgramInfo);
  std::memcpy(&msg.ErrorBlock, &w->ErrorBlock, sizeof msg.ErrorBlock);
  KVMD md = KVMD_DEFAULT;
  md.Version = KVMD_VERSION_2;
  md.MsgType = KVMT_REPORT;
  md.Expiry = kCompExpiry;
  md.Feedback = feedback;
  std::memcpy(md.Format, rriCOMP_MSG_FORMAT, 8);
  md.Persistence = KVPER_NOT_PERSISTENT;
  md.PutApplType = kPutApplChannelInitiator;
  KVPMO pmo = KVPMO_DEFAULT;
  // Outside syncpoint the message stands on its own and does not join a batch the session may have
  // left prepared.
  pmo.Options = KVPMO_NO_SYNCPOINT;
  KVOD od = KVOD_DEFAULT;
  std::memcpy(od.ObjectName, ie->IQ, 48);
  std::memset(od.ObjectQMgrName, ' ', 48);
  int32_t cc = 0, reason = 0;
  KVPUT1(w->hConn, &od, &md, &pmo, sizeof msg, &msg, &cc, &reason);
  // ScanTime moves only when the message reached the initiator's queue.
  if (cc != KVCC_FAILED) ie->ScanTime = static_cast<int32_t>(::time(nullptr));
}

}  // namespace

// Settles how the channel ends, in an order that matters: the retry flag, the state that follows
// from it, the search for an initiator, which may change the state again, and then the message and
// the queue. Without a session, a definition or a name it does nothing. It returns 0 on every
// path, so the state and pInitiator carry the outcome.
extern "C" ZVO_API uint32_t rriWriteCompMsg(cccWORK *pWork, const char *pChannelName, uint32_t *pInitiator) {
  TraceGuard tg(trace_id(zvo::fn20::rriWriteCompMsg), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pInitiator != nullptr) *pInitiator = 0;
  RSES *s = session(pWork);
  if (s == nullptr || s->pChannelDef == nullptr || pChannelName == nullptr) return tg.exit(0);
  try {
    rrxCHANNEL_DEF *def = s->pChannelDef;
    const uint32_t pending = pWork->ErrorBlock.RetCode;
    const int32_t type = def->ChlType;
    int32_t retry_time = kRetryTimeNone;
    // Unless the configuration forbids it, any pending code but kRcNoSlot is taken as worth a
    // retry. The code tables below then matter only for the cases left over.
    if ((pWork->Config.Flags & cccCFG_NO_RETRY_ALL) == 0 && pending != 0 && pending != kRcNoSlot) s->RetryFlag = 1;
    bool sending = false;
    if ((type == rrxCHLTYPE_SDR || type == rrxCHLTYPE_SVR || type == rrxCHLTYPE_CLUSSDR) &&
        pending != kRcDiscInterval) {
      // A sending channel that ends for another reason than its disconnect interval is retried,
      // even with no error pending.
      s->RetryFlag = 1;
      sending = true;
    } else if (pending != 0 && s->RetryFlag == 0) {
      s->RetryFlag = retried_code(pending, pWork->ErrorBlock.rc1) ? 1 : 0;
    }
    rrxSTATUS_ENTRY *e = s->pStatus;
    if (e != nullptr && (sending || failed(pending))) {
      rrxSYNC *sync = rrxSTATUS_SYNC(e);
      // This is the state before any change below; the later steps read the state again because
      // set_state may have moved it.
      const uint8_t st = state_of(s);
      // A retry needs a side that can start the connection: a sender, a cluster sender, or a
      // server with a connection name, and a definition that allows at least one retry. Disabled
      // and Starting are left as they are.
      if (s->RetryFlag == 0) {
        if (st != rriSTATE_STARTING) set_state(pWork, rriSTATE_DISABLED);
      } else if ((s->SessFlags & rriSESS_NO_CONNAME) == 0 && (def->ShortRetryCount != 0 || def->LongRetryCount != 0) &&
                 (type == rrxCHLTYPE_SDR || type == rrxCHLTYPE_CLUSSDR ||
                  (type == rrxCHLTYPE_SVR && !blank_or_nul(def->ConName))) &&
                 st != rriSTATE_DISABLED && st != rriSTATE_STARTING) {
        set_state(pWork, rriSTATE_RETRY);
        // Short retries are used up before long ones. With a StartTime of 1000, a short interval
        // of 60 gives 1060; once no short retries are left, a long interval of 1200 gives 2200.
        // With neither left the time stays kRetryTimeNone.
        if (sync->ShortRetriesLeft != 0)
          retry_time = sync->StartTime + def->ShortRetryInterval;
        else if (sync->LongRetriesLeft != 0)
          retry_time = sync->StartTime + def->LongRetryInterval;
      }
    }
    rriINITIATOR_ENTRY *ie = nullptr;
    uint32_t send = 0;
    // Fills in the initiator entry found, if there is one, and whether it should be sent a
    // message.
    rriCheckInitiators(&ie, retry_time, &send, pWork);
    if (e != nullptr) {
      rrxSYNC *sync = rrxSTATUS_SYNC(e);
      if (ie == nullptr) {
        // Without an initiator nobody would carry out the retry, so the channel closes instead of
        // waiting in Retry.
        if (state_of(s) == rriSTATE_RETRY) set_state(pWork, rriSTATE_CLOSING);
      } else {
        __atomic_fetch_add(&ie->CompMsgs, 1u, __ATOMIC_RELAXED);
        if (pInitiator != nullptr) *pInitiator = 1;
        // An initiator is there but the retries are used up, so the channel ends Disabled rather
        // than in a Retry that cannot come.
        if (state_of(s) == rriSTATE_RETRY && sync->ShortRetriesLeft == 0 && sync->LongRetriesLeft == 0)
          set_state(pWork, rriSTATE_DISABLED);
      }
      // A channel that closes gets its full retry counts back from the definition, so its next
      // failure starts from the first short retry.
      if (state_of(s) == rriSTATE_CLOSING) {
        sync->LongRetriesLeft = def->LongRetryCount;
        sync->ShortRetriesLeft = def->ShortRetryCount;
      }
    }
    if (send != 0 && ie != nullptr) {
      const int32_t feedback = !failed(pending) ? rriCOMP_FEEDBACK_NORMAL
                               : s->RetryFlag != 0 ? rriCOMP_FEEDBACK_RETRY
                                                   : rriCOMP_FEEDBACK_NO_RETRY;
      put_completion(pWork, pChannelName, ie, feedback);
    }
    if (e != nullptr) {
      const uint8_t st = state_of(s);
      // A cluster sender reports its end by a command to the cluster command queue and its
      // transmission queue is not altered here.
      if (type == rrxCHLTYPE_CLUSSDR && (st == rriSTATE_RETRY || st == rriSTATE_DISABLED)) {
        rriWriteChannelCommand(def->ChannelName, kClusterCommandQueue, kCmdClusterSenderEnded, pWork);
      } else if (s->hXmitQ != rriNO_HANDLE && (st == rriSTATE_RETRY || st == rriSTATE_STARTING ||
                                               st == rriSTATE_RESTART || st == rriSTATE_DISABLED)) {
        // The two arrays pair up by position: inhibit-get is set to 1 and trigger control to 0.
        // Closing is not among the states that lead here, so a normal end leaves the queue's
        // attributes alone.
        const int32_t sel[] = {KVIA_INHIBIT_GET, KVIA_TRIGGER_CONTROL};
        const int32_t val[] = {1, 0};
        int32_t cc = 0, reason = 0;
        KVSET(pWork->hConn, s->hXmitQ, 2, sel, 2, val, 0, nullptr, &cc, &reason);
      }
    }
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(0))
}

namespace {

// A null pointer is accepted, and the pointer is cleared after the free so that a second call is
// harmless.
void free_owned(cccWORK *w, void **p) {
  if (*p != nullptr) cccFreeMemOwner(w, w, kComponent, p);
  *p = nullptr;
}

// Tells the partner the conversation ends, with the pending error.
uint32_t send_close(cccWORK *w, RSES *s) {
  // Without an agreed transmission size the buffer is 1024 bytes plus what the send exits reserve;
  // the allocation below is raised to the header and 12 more bytes if that is larger.
  const uint32_t size = s->MaxTransSize != 0 ? s->MaxTransSize : s->SendExitReserve + 1024;
  CommsBuffer buf(w, s->pConv);
  uint32_t rc = buf.alloc(ccxMEM_SEND, size < rriTSH_LENGTH + 12 ? rriTSH_LENGTH + 12 : size);
  if (rc != 0) return rc;
  uint32_t len = rriTSH_LENGTH;
  uint8_t flags = rriTSH_CLOSE;
  if (w->ErrorBlock.RetCode != 0) flags |= rriTSH_ERROR;
  build_tsh(buf.get(), len, rriSEG_STATUS, flags, nullptr, s->LocalCCSID);
  // The error data follows the header and changes len, so this must come before the conversion and
  // the exit, which both work on the full length.
  if (w->ErrorBlock.RetCode != 0) rriMakeErrorSegment(w, &len, buf.get());
  if (s->DoConvert != 0) {
    uint8_t bo = 0;
    uint16_t cc = 0;
    rc = rriConvert(w, buf.get(), len, s->RemoteByteOrder, s->RemoteCCSID, &bo, &cc);
    if (rc != 0) return rc;
  }
  if (s->SendExitCount != 0) {
    store_be32(buf.bytes() + offsetof(TSH, SegLength), len);
    // The exit may swap the buffer, so buf gives up its pointer and takes back whatever the exit
    // returns. That happens before rc is tested, so buf holds the right pointer on the failing
    // path too.
    void *p = buf.take();
    rc = rriCallSndExit(w, size, &len, &p);
    *buf.addr() = p;
    if (rc != 0) return rc;
  }
  rc = ccxSend(w, s->pConv, len, buf.get(), &s->RetryFlag);
  if (rc != 0) return rc;
  count_send(s, len);
  return 0;
}

}  // namespace

// Takes the session apart in a fixed order, each step relying on what the later ones have not yet
// freed. A failed closing segment is returned but does not stop the rest. A failed wait for the
// second thread does: the session then stays attached to the work, and the caller gets that
// failure.
extern "C" ZVO_API int32_t rriFreeSess(const char *pChannelName, cccWORK *pWork, uint32_t *pInitiator) {
  TraceGuard tg(trace_id(zvo::fn20::rriFreeSess), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pInitiator != nullptr) *pInitiator = 0;
  if (pWork == nullptr) return static_cast<int32_t>(tg.exit(kRcBadBlock));
  const char *name = pChannelName != nullptr ? pChannelName : "";
  // True from the start so that a call for a work without a session still raises the stopped event
  // for a given name.
  bool stopped_due = true;
  uint32_t result = 0;
  try {
    RSES *s = pWork->pSess;
    bool ok = true;
    if (s != nullptr) {
      // 1. A second thread first.
      if ((s->SessFlags & rriSESS_DUOW) != 0) {
        result = rriWaitSecondary(pWork);
        if (result != 0) ok = false;
      }
      if (ok) {
        // With an error of its own pending, this work only reports the second thread's. Otherwise
        // that error becomes the pending one, and so reaches the partner and the retry decision
        // below.
        if (s->Thread2Error.RetCode != 0) {
          if (pWork->ErrorBlock.RetCode != 0) {
            rrxReportError(pWork->Subpool, &s->Thread2Error, xcsDEST_DEFAULT);
          } else {
            std::memcpy(&pWork->ErrorBlock, &s->Thread2Error, sizeof pWork->ErrorBlock);
            std::memset(pWork->ErrorBlock.EyeCatcher, 0, 4);
          }
        }
        // 2. Events and status saving.
        rrxCHANNEL_DEF *def = s->pChannelDef;
        const int32_t type = def != nullptr ? def->ChlType : 0;
        // The stopped event is paired with a started one: a session that never raised the first
        // does not raise the second.
        stopped_due = s->StartedEvent == 1;
        bool save = true;
        // Client and server connections raise no stopped event here and have no status saved.
        if (type == rrxCHLTYPE_CLNTCONN || type == rrxCHLTYPE_SVRCONN) {
          stopped_due = false;
          save = false;
        }
        // 3. An unfinished batch backed out.
        if ((pWork->WorkFlags & cccWF_PREPARED) == 0) rriRollback(pWork);
        // 4. The closing segment and the conversation.
        if (s->pConv != nullptr) {
          // The closing segment can go only while this side has the turn to send. Both this call
          // and ccxFreeConv may set RetryFlag, which step 7 reads, so they have to come first.
          if (s->SendTurn != 0 && s->SessType != rriST_NONE) result = send_close(pWork, s);
          ccxFreeConv(pWork, s->pConv, &s->RetryFlag, ccxFREE_TRANSPORT_2 | ccxFREE_RELEASE);
          s->pConv = nullptr;
        }
        // 5. An adopted user given back.
        if ((pWork->WorkFlags & cccWF_USER_ADOPTED) != 0) {
          char user[12], appl[28];
          uint8_t sid[40];
          lpiADOPT_USER adopt = LPI_ADOPT_USER_DEFAULT;
          int32_t cc = 0, reason = 0;
          lpiSPIAdoptUser(pWork->hConn, LPI_ADOPT_REVERT, user, appl, 0, sid,
                          static_cast<int32_t>(pWork->AdoptUserHandle), &adopt, &cc, &reason);
          pWork->WorkFlags &= ~cccWF_USER_ADOPTED;
        }
        // 6. Exits.
        rriTermExits(pWork);
        // 7. Final state, initiator, status.
        rrxSTATUS_ENTRY *e = s->pStatus;
        if (e != nullptr) {
          // The cluster names are held by whoever looked them up; the
          // definition stops naming them.
          if (def != nullptr) def->ClusterNameCount = 0;
          const auto *table = static_cast<const rrxSTATUS_HEADER *>(pWork->pStatusTable);
          const std::string_view cname = name20(name);
          // An ending queue manager outranks a stop request, and either one outranks the pending
          // error: RetCode is zeroed first so the new code takes its place. The message to the
          // initiator and the retry decision then go by that code.
          if (table != nullptr && (table->TableFlags & rrxTF_QMGR_ENDING) != 0) {
            pWork->ErrorBlock.RetCode = 0;
            record(pWork, kRcQmEnding, 0, 0, cname);
          } else if ((e->EntryFlags & rriSF_STOP_REQUESTED) != 0) {
            pWork->ErrorBlock.RetCode = 0;
            record(pWork, kRcStopped, 0, 0, cname);
            // An atomic AND drops this one bit and keeps changes others make to the rest of the
            // flags.
            __atomic_fetch_and(&e->EntryFlags, static_cast<uint8_t>(~rriSF_STOP_REQUESTED), __ATOMIC_ACQ_REL);
          }
          // Closing is the starting point; rriWriteCompMsg may still turn it into Retry or
          // Disabled.
          if (!final_state(state_of(s))) set_state(pWork, rriSTATE_CLOSING);
          if ((s->SessFlags & rriSESS_PING) == 0) {
            if (type != rrxCHLTYPE_CLNTCONN) rriWriteCompMsg(pWork, name, pInitiator);
            // Saved after rriWriteCompMsg, which may have reset the retry counts in the entry's
            // synchronisation data.
            if (save) rriSaveChannelStatus(pWork, e->ChannelName, e->Sync);
          }
        }
        // 8. Synchronisation file and transmission queue.
        if (s->hSync != nullptr) {
          rrxCloseSync(s->hSync, pWork);
          s->hSync = nullptr;
        }
        // The handle has to stay open until here because rriWriteCompMsg sets attributes through
        // it.
        if (s->hXmitQ != rriNO_HANDLE) {
          int32_t cc = 0, reason = 0;
          KVHOBJ h = s->hXmitQ;
          KVCLOSE(pWork->hConn, &h, 0, &cc, &reason);
          s->hXmitQ = rriNO_HANDLE;
        }
        // 9. The status entry.
        if (e != nullptr) {
          __atomic_fetch_and(&e->EntryFlags, static_cast<uint8_t>(~rriSF_OWNED), __ATOMIC_ACQ_REL);
          // Raised while the status entry still exists; clearing stopped_due keeps it from being
          // raised twice.
          if (name[0] != '\0' && stopped_due) {
            raise_event(kEventStopped, name, pWork);
            stopped_due = false;
          }
          // From the delete on, e must not be used. pStatus is cleared so that later code finds no
          // entry rather than a freed one.
          __atomic_store_n(&e->OwnerWork, 0u, __ATOMIC_RELEASE);
          rriDeleteStatusEntry(e, pWork);
          s->pStatus = nullptr;
        }
        // 10. The table and what the session owns.
        if (pWork->pStatusTable != nullptr) rrxReleaseStatusTable(pWork);
        void *p = s->pSync;
        free_owned(pWork, &p);
        s->pSync = nullptr;
        free_owned(pWork, &s->pExitEntries);
        free_owned(pWork, &s->pExitNames);
        // 11. A cluster receiver is looked up again in the cluster cache;
        // a cache that cannot be reached leaves the pending error as it was.
        if (type == rrxCHLTYPE_CLUSRCVR && name[0] != '\0') {
          // The cache calls work on the same error block, so it is copied before them and put back
          // whatever they return.
          const rrxERROR saved = pWork->ErrorBlock;
          if (s->hCache == nullptr) {
            rfxCACHE_HANDLE *hc = nullptr;
            if (rfxConnectCache(pWork, &hc, 0) == 0) s->hCache = hc;
          }
          s->pCLQMGR = nullptr;
          if (s->hCache != nullptr) {
            rfxCLUSTER_Q_MGR *obj = nullptr;
            // Goes in as room for one object and is tested afterwards, since a successful query
            // may find none.
            uint32_t count = 1;
            int32_t set = 0;
            if (rfxQueryCLQMGR(pWork, static_cast<rfxCACHE_HANDLE *>(s->hCache), 1, rfxQMF_IN_USE | rfxQMF_CLUSRCVR_DEF,
                               rfxKEY_CHANNEL, name, &count, &obj, rfxQO_INCLUDE_TBD, &set) == 0 &&
                count != 0)
              s->pCLQMGR = obj;
          }
          pWork->ErrorBlock = saved;
        }
        // 12. A queue-manager object to be deleted, and the cache let go.
        if (s->hCache != nullptr) {
          auto *obj = static_cast<rfxCLUSTER_Q_MGR *>(s->pCLQMGR);
          // Both flags are needed: an object marked for deletion in a cache that is not live sends
          // no command.
          if (obj != nullptr && (obj->QMFlags & rfxQMF_TBD) != 0 && (obj->CacheFlags & rfxCF_LIVE) != 0)
            rriWriteChannelCommand(obj->ChannelDef.ChannelName, kClusterCommandQueue, kCmdClusterQmgrToBeDeleted,
                                   pWork);
          rfxDisconnectCache(pWork, static_cast<rfxCACHE_HANDLE *>(s->hCache));
          s->hCache = nullptr;
          // The object belongs to the cache just let go, so its pointer goes too.
          s->pCLQMGR = nullptr;
        }
        // 13. A template channel resolved by the partner.
        if (s->RealChannelName[0] != '\0')
          rriRealChlFromTemplate(pWork, s->RealChannelName, name);
        // 14. The block itself.
        if ((s->SessFlags & rriSESS_OWN_DEF) != 0 && s->pChannelDef != nullptr) {
          // The first character is overwritten before the free so that a stale pointer does not
          // find a valid-looking name.
          s->pChannelDef->ChannelName[0] = '?';
          void *d = s->pChannelDef;
          free_owned(pWork, &d);
          s->pChannelDef = nullptr;
        }
        // The receive buffer may have been taken by another work, which then has to free it.
        if (s->pRecvBuf != nullptr && s->RecvBufOwner == pWork) free_owned(pWork, &s->pRecvBuf);
        // The work lets go of the session before the block is freed, so a thread that loads pSess
        // from now on gets null.
        __atomic_store_n(&pWork->pSess, static_cast<RSES *>(nullptr), __ATOMIC_RELEASE);
        s->EyeCatcher[0] = '?';
        void *block = s;
        free_owned(pWork, &block);
      }
    }
    // 15. The stopped event, still due.
    if (name[0] != '\0' && stopped_due && (s == nullptr || !ok)) raise_event(kEventStopped, name, pWork);
    return static_cast<int32_t>(tg.exit(result));
  }
  ZVO_BOUNDARY_CATCH(return static_cast<int32_t>(tg.exit(kRcBadBlock)))
}

// The started event, raised by the channel entries.
namespace zvo::mca {
void raise_started(cccWORK *w, const char *name) {
  raise_event(kEventStarted, name, w);
  // The flag is what rriFreeSess tests before it raises the matching stopped event, so a channel
  // entry that skips this call ends without one.
  if (w->pSess != nullptr) w->pSess->StartedEvent = 1;
}
}  // namespace zvo::mca
