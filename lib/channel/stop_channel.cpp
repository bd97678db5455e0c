// STOP CHANNEL, the take-over of a running instance by a new one, and the
// end of every channel when the queue manager ends.
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/channel/channel_commands.h"
#include "lib/channel/control_internal.h"
#include "lib/channel/status_entries.h"
#include "lib/channel/status_table.h"
#include "lib/comms/work.h"
#include "lib/common/trace_guard.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"

namespace zvo::channel::ctl {
namespace {

constexpr int kOwnerWaits = 10;     // one-second polls for an owner to end
constexpr int kTcpOwnerWaits = 30;  // the same for a TCP conversation
constexpr uint32_t kPassSleep = 3;  // seconds between passes of the stop of all channels
constexpr uint32_t kListenerRestart = 13;
constexpr uint32_t kRcOwnerEnded = 0x00009559u;  // DZO9559

bool sends(int32_t type) { return type == rrxCHLTYPE_SDR || type == rrxCHLTYPE_SVR; }

int32_t type_of(rrxSTATUS_ENTRY *e) { return rrxSTATUS_SYNC(e)->ChlType; }

bool connection_type(int32_t t) { return t == rrxCHLTYPE_CLNTCONN || t == rrxCHLTYPE_SVRCONN; }

// Waits for the owner of e to let go: at most waits one-second sleeps.
// The set mutex is let go for each sleep, so that an owner ending normally
// can free its entry. True when the entry was freed (or reused).
bool wait_for_owner(cccWORK *work, rrxSTATUS_ENTRY *e, int waits) {
  uint16_t gen = __atomic_load_n(&e->Generation, __ATOMIC_ACQUIRE);
  for (int i = 0; i < waits; ++i) {
    if (in_use(e) == 0 || __atomic_load_n(&e->Generation, __ATOMIC_ACQUIRE) != gen) return true;
    if (!(e->EntryFlags & rriSF_OWNED)) return false;
    if (sleep_with_set_mutex(work, 1000000) != 0) return false;
  }
  return in_use(e) == 0 || __atomic_load_n(&e->Generation, __ATOMIC_ACQUIRE) != gen;
}

// The same instance still holds e: in use, of the generation seen before a
// wait without the set mutex.
bool same_instance(rrxSTATUS_ENTRY *e, uint16_t gen) {
  return in_use(e) != 0 && __atomic_load_n(&e->Generation, __ATOMIC_ACQUIRE) == gen;
}

// A request to the owner of e over its control pipe, made without the set
// mutex: the owner may take its time to answer, or never answer, and the
// table must serve other commands meanwhile. *rc is the request's result;
// false when the mutex could not be taken again.
bool ask_owner(rrxSTATUS_ENTRY *e, uint32_t kill, cccWORK *work, uint32_t *rc) {
  uint32_t pid = static_cast<uint32_t>(rrxSTATUS_SYNC(e)->OwnerPid);
  const uint32_t thread = e->EntryFlags & rriSF_THREAD, owner_work = e->OwnerWork;
  return without_set_mutex(work, [&] { *rc = cccJobKill(&pid, kill, thread, owner_work, work); }) == 0;
}

// An owner process that answered neither its stop nor its kill request is
// hung: ended here as its kill request would have ended it, and the end
// written to the log. False when it could not be ended (a process that
// runs channels as threads is not ended for one of them).
bool end_unanswering_owner(rrxSTATUS_ENTRY *e, cccWORK *work) {
  const int32_t pid = rrxSTATUS_SYNC(e)->OwnerPid;
  if ((e->EntryFlags & rriSF_THREAD) || pid <= 0) return false;
  if (xcsCheckProcess(pid) != 0) return true;
  if (::kill(pid, SIGKILL) != 0) return false;
  std::string name = whole(e->ChannelName);
  rrxMSG_INSERTS ins = no_inserts();
  ins.Int1 = pid;
  ins.pText1 = name.c_str();
  xcsDisplayMessageForSubpool(work->Subpool, kRcOwnerEnded, ins, xcsDEST_QM_LOG);
  return true;
}

uint32_t stop_entry(rrxSTATUS_ENTRY *e, uint32_t ending, uint32_t mode, cccWORK *work) {
  bool owned = (e->EntryFlags & rriSF_OWNED) != 0;
  if ((mode == rriSTOP_QUIESCE || mode == rriSTOP_FORCE) && ending == 0) rrxSTATUS_SYNC(e)->State = rriSTATE_DISABLED;
  if (owned && (mode == rriSTOP_QUIESCE || mode == rriSTOP_FORCE || mode == rriSTOP_ADOPT_REQUEST))
    e->EntryFlags |= rriSF_STOP_REQUESTED;
  if (!connection_type(type_of(e))) rriSaveChannelStatus(work, e->ChannelName, e->Sync);
  uint32_t result = 0;
  if (owned && (mode == rriSTOP_FORCE || mode == rriSTOP_ADOPT_TERMINATE)) {
    const uint16_t gen = __atomic_load_n(&e->Generation, __ATOMIC_ACQUIRE);
    uint32_t rc = 0;
    if (!ask_owner(e, 0, work, &rc)) return work->ErrorBlock.RetCode;
    // The instance ended, and perhaps another took the entry, meanwhile.
    if (!same_instance(e, gen)) return 0;
    result = rc;
    bool asked = rc == 0;
    if (e->EntryFlags & rriSF_SVRCONN_THREAD) {
      int32_t cc = 0, reason = 0;
      lpiSPICancelWaiter(work->hConn, rrxSTATUS_SYNC(e)->OwnerPid, static_cast<uint32_t>(rrxSTATUS_SYNC(e)->OwnerTid),
                         0, &cc, &reason);
      asked = true;
    }
    if (asked) {
      if (wait_for_owner(work, e, (e->EntryFlags2 & rriSF2_TCP) ? kTcpOwnerWaits : kOwnerWaits)) return 0;
    }
    if (same_instance(e, gen) && (e->EntryFlags & rriSF_OWNED)) {
      if (!ask_owner(e, 1, work, &rc)) return work->ErrorBlock.RetCode;
      if (!same_instance(e, gen)) return 0;
      result = rc;
      if (rc != 0) {
        if (!end_unanswering_owner(e, work))
          record(work, kRcUnreachable, rrxSTATUS_SYNC(e)->OwnerPid, 0, whole(e->ChannelName).c_str());
        result = 0;
      }
      e->EntryFlags &= static_cast<uint8_t>(~(rriSF_OWNED | rriSF_STOP_REQUESTED));
    }
  }
  return result;
}

uint32_t stop_channel(const char *name, uint32_t ending, int32_t mode, rrxSTATUS_HANDLE *handle, cccWORK *work,
                      void *cache) {
  ClusterDefFlag cluster_flag(work);
  Connection conn;
  std::string name_text = whole(name, 20);
  if (work->hConn == cccNO_CONNECTION) {
    if (ending == 0) {
      if (uint32_t rc = conn.open(work)) return rc;
    } else if (xcsIsNullSubpool(work->Subpool)) {
      return work->ErrorBlock.RetCode;
    }
  }
  if (xcsIsSystemSubpool(work->Subpool) && work->hConn != cccNO_CONNECTION) {
    int32_t cc = 0, reason = 0;
    lpiQueryHpool(work->hConn, &work->Subpool, &cc, &reason);
    if (!xcsIsSystemSubpool(work->Subpool)) xcsInitialize(64, 32768, nullptr, nullptr, &work->Subpool);
  }
  if (work->hConn != cccNO_CONNECTION) learn_qm_name(work);
  // A stop may have to record a stopped channel in a table no channel has
  // made yet; at the end of the queue manager there is nothing to record.
  if (uint32_t rc = attach(work, ending == 0 ? 1 : 0)) return rc;

  bool found_entry = false, owner = false;
  {
    SetMutexHold hold;
    if (hold.take(work) != 0) return work->ErrorBlock.RetCode;
    TableView tv = table_view(work);
    if (handle == nullptr) {
      if (ending != 0) static_cast<rrxSTATUS_HEADER *>(work->pStatusTable)->TableFlags |= rrxTF_QMGR_ENDING;
      for (uint32_t off = tv.first; off + rrxSTATUS_ENTRY_LENGTH <= tv.end; off += rrxSTATUS_ENTRY_LENGTH) {
        rrxSTATUS_ENTRY *e = entry_at(tv, off);
        if (!good_eye(e)) {
          corrupt_entry(work, zvo::fn20::rrxStopChannel, tv.base + off);
          return work->ErrorBlock.RetCode;
        }
        if (in_use(e) == 0 || std::memcmp(rrxSTATUS_SYNC(e)->Channel, name, 20) != 0) continue;
        // A dead owner's entry is freed, and its end logged.
        if (ending == 0 && !in_use_after_owner_check(reinterpret_cast<unsigned char *>(e), work)) continue;
        found_entry = true;
        if (e->EntryFlags & rriSF_OWNED) owner = true;
        if (stop_entry(e, ending, static_cast<uint32_t>(mode), work) != 0) return work->ErrorBlock.RetCode;
      }
    } else {
      if (!is_entry(tv, handle->pEntry)) return bad_block(work, zvo::fn20::rrxStopChannel);
      rrxSTATUS_ENTRY *e = handle->pEntry;
      if (e->EntryFlags & rriSF_OWNED) owner = true;
      if (stop_entry(e, ending, static_cast<uint32_t>(mode), work) != 0) return work->ErrorBlock.RetCode;
    }
  }
  if (ending != 0) return work->ErrorBlock.RetCode;

  DefBuffer buf{};
  bool found = false;
  if (uint32_t rc = read_definition(work, name, rrxOPEN_READ, &buf, &found)) return rc;
  const rrxCHANNEL_DEF &def = buf.def;
  if (found && def.ChlType == rrxCHLTYPE_CLNTCONN) {
    record(work, kRcClientConn, rrxCHLTYPE_CLNTCONN, 0, name_text.c_str());
    return kRcClientConn;
  }
  ClusterLookup cache_lookup(work, cache);
  bool cluster_type = found && (def.ChlType == rrxCHLTYPE_CLUSRCVR || def.ChlType == rrxCHLTYPE_CLUSSDR);
  if (!found || cluster_type) {
    work->ErrorBlock.RetCode = 0;
    if (cache_lookup.connect() != 0) {
      work->ErrorBlock.RetCode = 0;
      record(work, kRcNotFound, 0, 0, name_text.c_str());
      return kRcNotFound;
    }
    if (uint32_t rc = cache_lookup.find(name, rfxQMF_IN_USE, true)) return rc;
    if (rfxCLUSTER_Q_MGR *o = cache_lookup.object()) {
      found = true;
      copy_cluster_def(o, &buf);
      cluster_flag.set();
      if (def.ChlType == rrxCHLTYPE_CLUSSDR) cluster_state(work, o, name, rriSTATE_DISABLED);
    }
  }
  if (!found) {
    record(work, kRcNotFound, 0, 0, name_text.c_str());
    return kRcNotFound;
  }
  // The adopt modes leave the transmission queue alone: the instance
  // taking over is about to get from it.
  if (sends(def.ChlType) && (mode == rriSTOP_QUIESCE || mode == rriSTOP_FORCE)) {
    std::string qn = whole(def.XmitQ), qm = whole(work->QMName);
    if (blank_name(def.XmitQ)) {
      record(work, kRcXmitQueueName, 0, 0, qn.c_str(), name_text.c_str(), qm.c_str());
      return kRcXmitQueueName;
    }
    Queue q;
    int32_t reason = 0;
    if (q.open(work, def.XmitQ, sizeof def.XmitQ, work->QMName, KVOO_SET, &reason) == KVCC_FAILED) {
      record(work, kRcQueueOpen, reason, 0, nullptr, qn.c_str(), qm.c_str());
      return kRcQueueOpen;
    }
    const int32_t sel[2] = {KVIA_INHIBIT_GET, KVIA_TRIGGER_CONTROL};
    const int32_t val[2] = {1, 0};
    if (q.set(sel, val, 2, &reason) == KVCC_FAILED) {
      record(work, kRcXmitQueueSet, reason, 0, nullptr, qn.c_str(), qm.c_str());
      return kRcXmitQueueSet;
    }
  }
  if (mode != rriSTOP_ADOPT_TERMINATE && def.ChlType == rrxCHLTYPE_CLUSSDR && owner) {
    if (uint32_t rc = stop_cluster_sender(name, work)) return rc;
  }
  if (!found_entry && handle == nullptr && (mode == rriSTOP_QUIESCE || mode == rriSTOP_FORCE)) {
    rrxSTATUS_ENTRY *e = nullptr;
    DefBuffer claim = buf;
    if (uint32_t rc = rriAddStatusEntry(&claim.def, rriADD_CHANNEL, &e, work)) return rc;
    if (e != nullptr) {
      SetMutexHold hold;
      if (hold.take(work) != 0) return work->ErrorBlock.RetCode;
      set_states(e, rriSTATE_DISABLED);
      e->EntryFlags &= static_cast<uint8_t>(~rriSF_OWNED);
      if (!connection_type(def.ChlType)) rriSaveChannelStatus(work, e->ChannelName, e->Sync);
    }
  } else if (!owner) {
    record(work, kRcNotActive, 0, 0, name_text.c_str());
    return work->ErrorBlock.RetCode;
  }
  if (mode == rriSTOP_QUIESCE || mode == rriSTOP_FORCE) {
    int32_t reason = std::getenv("KVCHLEV50") != nullptr ? rriEVT_STOPPED : rriEVT_STOPPED_BY_USER;
    rriEvent(reason, 10, name, nullptr, work, nullptr);
  }
  return work->ErrorBlock.RetCode;
}

// The stop of every channel when the queue manager ends: escalating
// phases until no owner is left.
uint32_t stop_all(cccWORK *work, uint32_t kill_mode) {
  if (uint32_t rc = attach(work, 0)) return rc;
  SetMutexHold hold;
  if (hold.take(work) != 0) return kRcStatusTable;
  uint32_t result = 0;
  int phase = kill_mode != 0 ? 2 : 1;
  int pass = 0;
  int64_t previous_owners = -1;
  while (phase <= 5) {
    auto *header = static_cast<rrxSTATUS_HEADER *>(work->pStatusTable);
    header->TableFlags |= rrxTF_QMGR_ENDING;
    int64_t owners = 0;
    int svrconn = 0, other = 0, tcp = 0;
    TableView tv = table_view(work);
    for (uint32_t off = tv.first; off + rrxSTATUS_ENTRY_LENGTH <= tv.end; off += rrxSTATUS_ENTRY_LENGTH) {
      rrxSTATUS_ENTRY *e = entry_at(tv, off);
      if (!good_eye(e)) {
        corrupt_entry(work, zvo::fn20::rrxStopAllChannels, tv.base + off);
        return kRcCorruptTable;
      }
      // The queue manager's end is the last look at the table: a dead
      // owner's end is logged before its entry is freed.
      if (pass % 5 == 0) in_use_after_owner_check(reinterpret_cast<unsigned char *>(e), work);
      if (in_use(e) == 0 || !(e->EntryFlags & rriSF_OWNED)) continue;
      ++owners;
      if (pass == 0) {
        const uint16_t gen = __atomic_load_n(&e->Generation, __ATOMIC_ACQUIRE);
        uint32_t rc = 0;
        switch (phase) {
          case 1:
            e->EntryFlags |= rriSF_STOP_REQUESTED;
            break;
          case 3:
            if (e->EntryFlags2 & rriSF2_TCP) ++tcp;
            e->EntryFlags |= rriSF_STOP_REQUESTED;
            if (!ask_owner(e, 0, work, &rc)) return kRcStatusTable;
            break;
          case 5:
            xtr_text("Channel '%.20s' PID(%d) not ending\n", e->ChannelName, rrxSTATUS_SYNC(e)->OwnerPid);
            if (!((e->EntryFlags & rriSF_THREAD) && kill_mode != rrxKILL_ALL)) {
              if (!ask_owner(e, 1, work, &rc)) return kRcStatusTable;
              if (rc == 0 && same_instance(e, gen)) __atomic_store_n(&e->InUse, 0u, __ATOMIC_RELEASE);
              result = rc;
            }
            break;
          default:
            break;
        }
      } else if (phase == 3 && (e->EntryFlags2 & rriSF2_TCP)) {
        // Owners with a TCP conversation are counted in every pass, so the
        // phase waits for them while they remain.
        ++tcp;
      }
      if (e->EntryFlags & rriSF_SVRCONN_THREAD) {
        ++svrconn;
        if (phase == 2 || phase == 4) {
          int32_t cc = 0, reason = 0;
          lpiSPICancelWaiter(work->hConn, rrxSTATUS_SYNC(e)->OwnerPid,
                             static_cast<uint32_t>(rrxSTATUS_SYNC(e)->OwnerTid), 0, &cc, &reason);
        }
      } else {
        ++other;
      }
    }
    if (owners == 0) break;
    if (pass == 0 || owners == previous_owners) ++pass;
    previous_owners = owners;
    bool next = false;
    switch (phase) {
      case 1:
        if (pass > 2 || other == 0) {
          next = true;
          phase = svrconn != 0 ? 2 : 3;
        }
        break;
      case 2:
      case 4:
        if (pass > 2 || svrconn == 0) {
          next = true;
          ++phase;
        }
        break;
      case 3:
        if (pass > 20 || tcp == 0) {
          next = true;
          phase = 4;
        }
        break;
      case 5:
        // With a kill mode the owners are killed until none is left; a
        // bound keeps an owner that cannot be killed from holding up the
        // end of the queue manager for good.
        if (pass > 2 && (kill_mode == rrxKILL_NONE || pass > 20)) {
          next = true;
          phase = 6;
        }
        break;
    }
    if (next) {
      pass = 0;
      previous_owners = -1;
      continue;
    }
    if (sleep_with_set_mutex(work, kPassSleep * 1000000u) != 0) return kRcStatusTable;
  }
  uint32_t count = 0;
  ccxQueryListeners(work, nullptr, &count, TellListener, 0);
  return result;
}

// Equal names of queue managers: a NUL on one side matches blanks on the
// other.
bool same_qm(const char *a, const char *b) {
  size_t i = 0, j = 0;
  for (int n = 0; n < 48; ++n) {
    char x = i < 48 ? a[i] : '\0', y = j < 48 ? b[j] : '\0';
    if (x == '\0' && y == '\0') return true;
    if (x == y) {
      ++i;
      ++j;
    } else if (x == '\0' && y == ' ') {
      ++j;
    } else if (y == '\0' && x == ' ') {
      ++i;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Lets a new instance take the channel over from the one that owns e:
// asks it to stop, waits, and ends it when it does not. Called under the
// set mutex, which it lets go while it waits.
uint32_t adopt(rrxCHANNEL_DEF *def, rrxSTATUS_ENTRY *e, uint32_t *held, uint32_t *rescan, cccWORK *work) {
  *rescan = 0;
  *held = work->StatusTableMutexCount != 0 ? 1u : 0u;
  SessionFacts sess = session_facts(work);
  uint16_t checks = work->Config.AdoptNewMCACheck;
  const char *address = rrxSTATUS_SYNC(e)->Address;
  bool remote_known = sess.present && !blank_name(sess.remote_qmgr);
  if ((checks & 0x01) && (checks == 13 || checks == 0xFFFF) && remote_known &&
      std::memcmp(sess.remote_qmgr, address, 48) != 0)
    return 0;
  if ((checks & 0x02) && std::memcmp(sess.remote_qmgr, address, 48) != 0) return 0;
  if ((checks & 0x04) && std::memcmp(def->ConName, e->ConName, sizeof e->ConName) != 0) return 0;

  rrxSTATUS_HANDLE h{};
  std::memcpy(h.EyeCatcher, rrxSTATUS_HANDLE_EYECATCHER, 4);
  h.Version = rrxSTATUS_VERSION;
  h.Generation = e->Generation;
  std::memcpy(h.ChannelName, e->ChannelName, sizeof h.ChannelName);
  h.pEntry = e;
  uint32_t rc = rrxStopChannel(def->ChannelName, 0, rriSTOP_ADOPT_REQUEST, &h, 0, work, nullptr);
  if (failed(rc)) return rc;
  work->ErrorBlock.RetCode = 0;
  uint16_t gen = __atomic_load_n(&e->Generation, __ATOMIC_ACQUIRE);
  auto gone = [&] {
    return !(e->EntryFlags & rriSF_OWNED) || in_use(e) == 0 || __atomic_load_n(&e->Generation, __ATOMIC_ACQUIRE) != gen;
  };
  int32_t polls = work->Config.AdoptNewMCATimeout + 1;
  if (polls < 1) polls = 1;
  for (int32_t i = 0; i < polls; ++i) {
    if (sleep_with_set_mutex(work, 1000000) != 0) {
      *held = 0;
      return kRcStatusTable;
    }
    if (gone()) {
      *rescan = 1;
      return 0;
    }
  }
  if (!(e->EntryFlags & rriSF_OWNED) || __atomic_load_n(&e->Generation, __ATOMIC_ACQUIRE) != gen) {
    *rescan = 1;
    return 0;
  }
  rc = rrxStopChannel(def->ChannelName, 0, rriSTOP_ADOPT_TERMINATE, &h, 0, work, nullptr);
  if (failed(rc)) return rc;
  work->ErrorBlock.RetCode = 0;
  *rescan = 1;
  return 0;
}

}  // namespace zvo::channel::ctl

using namespace zvo::channel;
using namespace zvo::channel::ctl;

extern "C" {

ZVO_API uint32_t rriStopChannel(rrxSTATUS_ENTRY *pEntry, uint32_t QMgrEnding, uint32_t Mode, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriStopChannel), thread_entry(pWork));
  if (pEntry == nullptr || pWork == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rriStopChannel));
  try {
    return tg.exit(stop_entry(pEntry, QMgrEnding, Mode, pWork));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rrxStopChannel(const char *pChannelName, uint32_t QMgrEnding, int32_t Mode,
                                rrxSTATUS_HANDLE *pHandle, uint32_t, cccWORK *pWork, void *hCache) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxStopChannel), thread_entry(pWork));
  if (pChannelName == nullptr || pWork == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rrxStopChannel));
  if (pHandle != nullptr && std::memcmp(pHandle->EyeCatcher, rrxSTATUS_HANDLE_EYECATCHER, 4) != 0)
    return tg.exit(bad_block(pWork, zvo::fn20::rrxStopChannel));
  try {
    return tg.exit(stop_channel(pChannelName, QMgrEnding, Mode, pHandle, pWork, hCache));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rrxStopAllChannels(const char *pQMName, HSUBPOOL Subpool, uint32_t hConn, uint32_t KillMode) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxStopAllChannels));
  if (pQMName == nullptr) return tg.exit(kRcBadBlock);
  try {
    cccWORK work;
    zvo::comms::init_work(&work);
    std::memcpy(work.QMName, pQMName, sizeof work.QMName);
    work.hConn = hConn;
    work.Subpool = Subpool;
    if (Subpool.Words[0] == 0 || xcsIsSystemSubpool(Subpool)) {
      int32_t cc = 0, reason = 0;
      lpiQueryHpool(hConn, &work.Subpool, &cc, &reason);
      if (work.Subpool.Words[0] == 0 || xcsIsSystemSubpool(work.Subpool)) return tg.exit(0);
    }
    uint32_t rc = stop_all(&work, KillMode);
    rrxReleaseStatusTable(&work);
    return tg.exit(rc);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t TellListener(cccWORK *pWork, ccxLISTENER_INFO *pInfo, int32_t Socket, uint32_t) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::TellListener), thread_entry(pWork));
  if (pWork == nullptr || pInfo == nullptr) return tg.exit(kRcBadBlock);
  try {
    if (!same_qm(pWork->QMName, pInfo->QMName)) return tg.exit(0);
    cccPROCESS_MSG msg{};
    msg.Length = 12;
    msg.Command = kListenerRestart;
    msg.Qualifier = cccPQ_RESTART_LISTENER;
    if (int32_t rc = cccProcessSend(Socket, &msg, 12, nullptr)) return tg.exit(static_cast<uint32_t>(rc));
    cccPROCESS_MSG reply{};
    uint32_t count = 0;
    if (int32_t rc = cccProcessReceive(Socket, &reply, 12, &count)) return tg.exit(static_cast<uint32_t>(rc));
    return tg.exit(reply.RetCode);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rriAdoptMCA(rrxCHANNEL_DEF *pDef, rrxSTATUS_ENTRY *pEntry, uint32_t *pMutexHeld,
                             uint32_t *pRescan, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriAdoptMCA), thread_entry(pWork));
  if (pDef == nullptr || pEntry == nullptr || pMutexHeld == nullptr || pRescan == nullptr || pWork == nullptr)
    return tg.exit(bad_block(pWork, zvo::fn20::rriAdoptMCA));
  try {
    return tg.exit(adopt(pDef, pEntry, pMutexHeld, pRescan, pWork));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

}  // extern "C"
