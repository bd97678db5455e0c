// START CHANNEL: find the definition, tidy the channel's status entries,
// check the transmission queue, and run the channel program as a thread or
// a process (or ask the channel initiator to).
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/channel/channel_commands.h"
#include "lib/channel/control_internal.h"
#include "lib/channel/status_entries.h"
#include "lib/channel/status_table.h"
#include "lib/common/trace_guard.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"
#include "zvo/mca.h"

namespace zvo::channel::ctl {
namespace {

constexpr const char *kChannelProgram = "runkvchl";

// A subpool of the connection for the call; the work's own comes back at
// the end.
class CallSubpool {
 public:
  explicit CallSubpool(cccWORK *w) : w_(w), saved_(w->Subpool) {}
  // Does nothing unless open succeeded, so the work's own subpool is never terminated here.
  ~CallSubpool() {
    if (active_) {
      xcsTerminate(local_, 4);
      w_->Subpool = saved_;
    }
  }
  // Any failure is silent and leaves the work on its own subpool, which serves the call as well.
  void open() {
    HSUBPOOL sp = xcsIC_NULL_SUBPOOL;
    int32_t cc = 0, reason = 0;
    lpiQueryHpool(w_->hConn, &sp, &cc, &reason);
    if (reason != 0) return;
    if (xcsInitialize(64, 32768, nullptr, nullptr, &sp) != 0) return;
    local_ = sp;
    active_ = true;
    w_->Subpool = sp;
  }

 private:
  cccWORK *w_;
  HSUBPOOL saved_;
  HSUBPOOL local_ = xcsIC_NULL_SUBPOOL;
  bool active_ = false;
};

// A channel that takes messages from a transmission queue.
bool sends(int32_t type) { return type == rrxCHLTYPE_SDR || type == rrxCHLTYPE_SVR; }

// Re-enables a stopped sender's or server's transmission queue.
uint32_t enable_xmitq(cccWORK *work, const rrxCHANNEL_DEF &def, bool enable) {
  Queue q;
  int32_t reason = 0;
  std::string qn = whole(def.XmitQ), qm = whole(work->QMName);
  if (q.open(work, def.XmitQ, sizeof def.XmitQ, work->QMName, KVOO_SET, &reason) == KVCC_FAILED) {
    record(work, kRcQueueOpen, reason, 0, nullptr, qn.c_str(), qm.c_str());
    return kRcQueueOpen;
  }
  // Both attributes change in one call: enabling sets get-inhibit to 0 and trigger control to 1,
  // disabling sets 1 and 0.
  const int32_t sel[2] = {KVIA_INHIBIT_GET, KVIA_TRIGGER_CONTROL};
  const int32_t val[2] = {enable ? 0 : 1, enable ? 1 : 0};
  if (q.set(sel, val, 2, &reason) == KVCC_FAILED) {
    record(work, kRcXmitQueueSet, reason, 0, nullptr, qn.c_str(), qm.c_str());
    return kRcXmitQueueSet;
  }
  return 0;
}

// Reads the entry, so it must be called before free_entry. The dump is built only while tracing is
// on; the report is made in either case.
void report_dead_owner(cccWORK *work, rrxSTATUS_ENTRY *e, uint32_t answer) {
  std::string name = whole(e->ChannelName);
  if (xtrOn()) {
    rrxMSG_INSERTS ins = no_inserts();
    ins.Int1 = answer;
    ins.pText1 = name.c_str();
    xcsDUMPPTR dump{};
    xcsBuildDumpPtr(&dump, "Warning : Channel Process Termination Detected", e, rrxSTATUS_ENTRY_LENGTH);
    xcsPRDC(kComponent, zvo::fn20::rrxStartChannel, 1, kRcEnded, ins, &dump, 1);
  }
  report_dead_instance(work, reinterpret_cast<unsigned char *>(e), static_cast<int32_t>(answer));
}

// With op 1 a start event is written and a threaded channel is handed to the channel initiator;
// with other values the program is started from here. Returning 0 does not always mean that a
// program was started: the channel may have been re-enabled, be running already, or be of a type
// that the partner starts.
uint32_t start_channel(const char *name, uint32_t op, cccWORK *work, void *cache) {
  ClusterDefFlag cluster(work);
  Connection conn;
  if (uint32_t rc = conn.open(work)) return rc;
  // Declared after the connection so that it ends first; the subpool was made from the
  // connection's pool.
  CallSubpool subpool(work);
  subpool.open();
  if (uint32_t rc = learn_qm_name(work)) return rc;
  std::string name_text = whole(name, 20);

  DefBuffer buf{};
  bool found = false;
  // When the work is already marked for a cluster definition, the file is not read and found stays
  // false, which leads straight to the cache.
  if (!cluster.on()) {
    if (uint32_t rc = read_definition(work, name, rrxOPEN_UPDATE, &buf, &found)) return rc;
  }
  ClusterLookup cache_lookup(work, cache);
  if (!found) {
    // A cluster channel defined nowhere else is known to the cluster cache.
    if (cache_lookup.connect() != 0) {
      // The cache's own error is cleared so that the caller gets the not-found code instead.
      work->ErrorBlock.RetCode = 0;
      record(work, kRcNotFound, 0, 0, name_text.c_str());
      return kRcNotFound;
    }
    if (uint32_t rc = cache_lookup.find(name, rfxQMF_IN_USE, true)) return rc;
    if (cache_lookup.object() == nullptr) {
      record(work, kRcNotFound, 0, 0, name_text.c_str());
      return kRcNotFound;
    }
    copy_cluster_def(cache_lookup.object(), &buf);
    cluster.set();
  }
  const rrxCHANNEL_DEF &def = buf.def;
  if (def.ChlType == rrxCHLTYPE_CLNTCONN) {
    record(work, kRcClientConn, rrxCHLTYPE_CLNTCONN, 0, name_text.c_str());
    return kRcClientConn;
  }

  if (uint32_t rc = attach(work, 1)) return rc;
  bool reenabled = false;
  {
    // The mutex covers only this block, so it is free again before the channel program is started
    // and needs the table.
    SetMutexHold hold;
    if (hold.take(work) != 0) return kRcStatusTable;
    TableView tv = table_view(work);
    for (uint32_t off = tv.first; off + rrxSTATUS_ENTRY_LENGTH <= tv.end; off += rrxSTATUS_ENTRY_LENGTH) {
      rrxSTATUS_ENTRY *e = entry_at(tv, off);
      if (!good_eye(e)) return corrupt_entry(work, zvo::fn20::rrxStartChannel, tv.base + off);
      if (in_use(e) == 0) continue;
      if (std::memcmp(rrxSTATUS_SYNC(e)->Channel, name, 20) != 0) continue;
      bool owned = (e->EntryFlags & rriSF_OWNED) != 0;
      if (owned) {
        // A nonzero answer means that the owning process has ended. Its entry is freed, so a
        // crashed channel does not block the new start as in use.
        uint32_t answer = xcsCheckProcess(rrxSTATUS_SYNC(e)->OwnerPid);
        if (answer != 0) {
          report_dead_owner(work, e, answer);
          free_entry(e);
          continue;
        }
        if (state_of(e) != rriSTATE_DISABLED) {
          // A requester may have several instances, so a running one does not stop another start.
          if (def.ChlType == rrxCHLTYPE_RQSTR) continue;
          if (!cluster.on()) {
            record(work, kRcInUse, 0, 0, name_text.c_str());
            return kRcInUse;
          }
          // A running cluster channel counts as started. One that is just closing is marked for
          // restart, so that the start request is not lost when it ends; this is done only for op
          // 0.
          if (op == 0 && state_of(e) == rriSTATE_CLOSING) set_states(e, rriSTATE_RESTART);
          return 0;
        }
        // The program is still there and was only stopped, so it gets back the state saved at the
        // stop and carries on. No second program is started for it.
        rrxSTATUS_SYNC(e)->State = e->SavedState;
        e->EntryFlags &= static_cast<uint8_t>(~rriSF_STOP_REQUESTED);
        reenabled = true;
        session_cluster_state(work, state_of(e));
        if (sends(def.ChlType)) {
          if (uint32_t rc = enable_xmitq(work, def, true)) return rc;
        }
      } else if (state_of(e) == rriSTATE_DISABLED) {
        // No program owns this entry, so it is retired: the new state is saved from the entry
        // first, and only then is the entry freed.
        set_states(e, rriSTATE_NO_STAT);
        rriSaveChannelStatus(work, e->ChannelName, e->Sync);
        session_cluster_state(work, rriSTATE_NO_STAT);
        free_entry(e);
        // The stop disabled the queue of a channel that had ended, too: the
        // channel started now needs it back.
        if (sends(def.ChlType)) {
          if (uint32_t rc = enable_xmitq(work, def, true)) return rc;
        }
      }
    }
  }

  // Comes before the return for a re-enabled channel, so that case writes the event too.
  if (op == 1) {
    rriEvent(rriEVT_STARTED, 0, name, nullptr, work, nullptr);
    if (work->pSess != nullptr) work->pSess->StartedEvent = 1;
  }
  if (reenabled) return 0;

  char initq[48];
  // Stays all zero for types that do not use a transmission queue here, which makes the default
  // initiation queue apply below.
  std::memset(initq, 0, sizeof initq);
  if (sends(def.ChlType)) {
    std::string qn = whole(def.XmitQ), qm = whole(work->QMName);
    if (blank_name(def.XmitQ)) {
      record(work, kRcXmitQueueName, 0, 0, qn.c_str(), name_text.c_str(), qm.c_str());
      return kRcXmitQueueName;
    }
    Queue q;
    int32_t reason = 0;
    // The exclusive open is also a test that nobody else is reading the queue. q is confined to
    // this block, so it is gone before the channel program starts.
    if (q.open(work, def.XmitQ, sizeof def.XmitQ, nullptr, KVOO_INPUT_EXCLUSIVE | KVOO_INQUIRE | KVOO_SET,
               &reason) == KVCC_FAILED) {
      record(work, kRcQueueOpen, reason, 0, nullptr, qn.c_str(), qm.c_str());
      return kRcQueueOpen;
    }
    const int32_t sel[2] = {KVIA_USAGE, KVCA_INITIATION_Q_NAME};
    // Starts at a value that is not a valid usage, so an inquiry that fills nothing in cannot pass
    // the test below.
    int32_t usage = -1, cc = 0;
    KVINQ(work->hConn, q.handle(), 2, sel, 1, &usage, sizeof initq, initq, &cc, &reason);
    if (cc == KVCC_FAILED || usage != KVUS_TRANSMISSION) {
      record(work, kRcXmitQueueName, 0, 0, name_text.c_str(), qn.c_str(), qm.c_str());
      return kRcXmitQueueName;
    }
  }
  if (blank_name(initq)) {
    // Cleared first, because the inquiry may have left blanks and the copied name comes without a
    // terminator.
    std::memset(initq, 0, sizeof initq);
    std::memcpy(initq, rriCHANNEL_INITQ, sizeof rriCHANNEL_INITQ - 1);
  }

  switch (def.ChlType) {
    case rrxCHLTYPE_SDR:
    case rrxCHLTYPE_RQSTR:
    case rrxCHLTYPE_CLUSSDR:
      break;
    case rrxCHLTYPE_SVR:
      // A server can begin the session only if it has a connection name; without one it waits for
      // its partner, and the start is complete here.
      if (!blank_name(def.ConName)) break;
      return 0;
    default:
      return 0;
  }
  // Only a threaded channel started with op 1 goes to the initiator, whose queue was found above.
  // All others go on to rriStartChannel.
  if ((def.MCAType & rrxMCATYPE_THREAD) && op == 1) {
    std::string q = trimmed(initq);
    return write_command(def.ChannelName, q.c_str(), rriCMD_START_CHANNEL, work);
  }
  uint32_t pid = 0;
  // The queue manager name is passed empty because rriStartChannel refuses any other; the work
  // already knows it.
  return rriStartChannel("", static_cast<uint32_t>(def.MCAType & rrxMCATYPE_THREAD), def.ChannelName, &pid, work);
}

// On success the new thread takes over the parameter block. With *fallback set, 0 means only that
// no thread could be had and that the caller should start a process; nothing is recorded then.
uint32_t start_thread(const char *name, uint32_t *pid, cccWORK *work, bool *fallback) {
  *fallback = false;
  auto *p = static_cast<rriSTART_THREAD_PARMS *>(std::malloc(sizeof(rriSTART_THREAD_PARMS)));
  if (p == nullptr) {
    record(work, kRcNoStorage);
    return kRcNoStorage;
  }
  // The names are copied at the full width of their fields, so the caller's channel name must be
  // padded to that width.
  std::memcpy(p->QMName, work->QMName, sizeof p->QMName);
  std::memcpy(p->ChannelName, name, sizeof p->ChannelName);
  // The field has 16 bits, so the upper half of the flags does not reach the thread: 0x00012345
  // arrives as 0x2345.
  p->WorkFlags = static_cast<uint16_t>(std::atomic_ref<uint32_t>(work->WorkFlags).load() & 0xFFFFu);
  p->Reserved = 0;
  p->DebugOptions = std::atomic_ref<uint32_t>(work->DebugOptions).load();
  HTHREAD thread{};
  uint32_t rc = xcsCreateThread(&thread, 2, rriCallerThread, p);
  if (rc == 0) {
    // The thread runs inside this process, so the process ID reported is the current one.
    uint32_t len = sizeof *pid;
    xcsQueryValueForSubpool(xcsIC_MINI_SUBPOOL, xcsQV_PROCESS_ID, pid, &len);
    return 0;
  }
  // No thread was created, so the block still belongs to this function.
  std::free(p);
  if (rc == kRcNoThreads) {
    *fallback = true;
    return 0;
  }
  record(work, rc);
  return rc;
}

uint32_t start_process(const char *name, uint32_t *pid, cccWORK *work) {
  // Sized for the longer of the two names, 48 characters and a terminator.
  char padded[49];
  std::vector<std::string> args{"-c"};
  // The name is padded with blanks to its full 20 characters, so "A.B" is passed with 17 blanks
  // behind it.
  std::snprintf(padded, sizeof padded, "%-20.20s", whole(name, 20).c_str());
  args.emplace_back(padded);
  // Hands the cluster mark on to the new process, which does not share this work area.
  if (std::atomic_ref<uint32_t>(work->WorkFlags).load() & cccWF_CLUSTER_DEF) args.emplace_back("-f");
  if (!blank_name(work->QMName)) {
    args.emplace_back("-m");
    std::snprintf(padded, sizeof padded, "%-48.48s", whole(work->QMName).c_str());
    args.emplace_back(padded);
  }
  return run_program(work, kChannelProgram, args, false, pid);
}

}  // namespace
}  // namespace zvo::channel::ctl

using namespace zvo::channel;
using namespace zvo::channel::ctl;

extern "C" {

ZVO_API uint32_t rrxStartChannel(const char *pChannelName, uint32_t Operator, cccWORK *pWork, void *hCache) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxStartChannel), thread_entry(pWork));
  if (pChannelName == nullptr || pWork == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rrxStartChannel));
  try {
    return tg.exit(start_channel(pChannelName, Operator, pWork, hCache));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rriStartChannel(const char *pQMName, uint32_t Thread, const char *pChannelName,
                                 uint32_t *pProcessId, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriStartChannel), thread_entry(pWork));
  if (pChannelName == nullptr || pWork == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rriStartChannel));
  try {
    // Only null or an empty name is accepted; the queue manager is the one in the work.
    if (pQMName != nullptr && pQMName[0] != '\0') {
      record(pWork, kRcBadBlock);
      failure_record(zvo::fn20::rriStartChannel, 0, kRcBadBlock);
      return tg.exit(kRcBadBlock);
    }
    uint32_t scratch = 0;
    // Gives the start functions a valid place to write to when the caller does not want the
    // process ID.
    uint32_t *pid = pProcessId != nullptr ? pProcessId : &scratch;
    if (Thread != 0) {
      bool fallback = false;
      uint32_t rc = start_thread(pChannelName, pid, pWork, &fallback);
      // Any real thread result, good or bad, ends the call; only a lack of threads goes on to the
      // process.
      if (!fallback) return tg.exit(rc);
    }
    return tg.exit(start_process(pChannelName, pid, pWork));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

}  // extern "C"
