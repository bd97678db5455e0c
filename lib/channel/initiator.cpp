// The channel initiator's engine: which channel a trigger names, the start
// throttle, retries of failed channels, starts of channels that waited for
// an active slot, channel processes that died, and when to scan next.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "lib/channel/control_internal.h"
#include "lib/channel/initiator.h"
#include "lib/channel/status_entries.h"
#include "lib/common/trace_guard.h"
#include "zvo/cs.h"
#include "zvo/mca.h"
#include "zvo/kv.h"


namespace zvo::channel::ctl {
namespace {

constexpr uint32_t kRcNoInitiatorServed = 0x20009539u;
constexpr int32_t kFeedbackNormal = 262;
constexpr int32_t kFeedbackRetry = 263;
constexpr int32_t kLivenessAge = 300;  // seconds without a sign of life before the owner is checked
constexpr int32_t kStartedGrace = 60;  // seconds a started program has to claim its entry
// Seconds. The scan sleeps this long when no channel needs attention. Negated, it is the starting
// value of overdue there, so an entry with nothing due never shortens the sleep.
constexpr int32_t kNothingDue = 3600;

// Throttle state shared by trigger and scan. StartInterval is in milliseconds and -1 means no
// throttle; MIN_WAIT and LastStart are in seconds. Started counts the starts granted within the
// second LastStart, and is used only for intervals below 1000 ms.
struct Engine {
  int32_t StartInterval = -1;
  int32_t MIN_WAIT = 2;
  uint32_t Initialised = 0;
  int32_t Started = 0;
  int32_t LastStart = 0;
};
Engine g;

// The const_cast is there because atomic_ref needs a non-const object; the flags are only loaded.
bool debug(const cccWORK *w) {
  return (std::atomic_ref<uint32_t>(const_cast<cccWORK *>(w)->WorkFlags).load() & cccWF_DEBUG) != 0;
}
bool debug_letter(const cccWORK *w, uint32_t letter) {
  return debug(w) && (std::atomic_ref<uint32_t>(const_cast<cccWORK *>(w)->DebugOptions).load() & letter) != 0;
}

// The cluster cache keeps the state of cluster channels; without a cache
// there is nothing to write (see the status entries).
void set_entry_state(rrxSTATUS_ENTRY *e, uint8_t s) { set_states(e, s); }

// Short retries are used up before long ones. With 2 short and 1 long left, three calls leave 0
// and 0, and a further call changes nothing, so the counters cannot wrap. The scan disables a due
// entry once both are 0.
void spend_retry(rrxSYNC *s) {
  if (s->ShortRetriesLeft > 0)
    --s->ShortRetriesLeft;
  else if (s->LongRetriesLeft > 0)
    --s->LongRetriesLeft;
}

void disable(rrxSTATUS_ENTRY *e, cccWORK *) { set_entry_state(e, rriSTATE_DISABLED); }

// Starts the channel of an entry the scan found due. The process id is kept on success because the
// scan later asks whether that process still lives when the entry stays unclaimed. State changes
// and retry accounting are left to the caller.
uint32_t start_entry(rrxSTATUS_ENTRY *e, cccWORK *work) {
  std::atomic_ref<uint32_t> wf(work->WorkFlags);
  bool cluster = (e->EntryFlags & rriSF_CLUSTER) != 0;
  bool set_here = false;
  // fetch_or returns the flags as they were, so set_here is true only if this call raised the
  // flag. A flag the caller had already raised must survive the clearing below.
  if (cluster) set_here = !(wf.fetch_or(cccWF_CLUSTER_DEF) & cccWF_CLUSTER_DEF);
  uint32_t pid = 0;
  uint32_t rc = rriStartChannel("", (e->EntryFlags & rriSF_MCA_THREAD) ? 1u : 0u, e->ChannelName, &pid, work);
  if (set_here) wf.fetch_and(~cccWF_CLUSTER_DEF);
  if (rc == 0) rrxSTATUS_SYNC(e)->OwnerPid = static_cast<int32_t>(pid);
  return rc;
}

}  // namespace

// Reads the throttle settings from the environment. The scan calls this on its first run, and
// until it has run the throttle is off, for triggers too.
void set_performance_variables(uint32_t debug_flag) {
  if (const char *v = std::getenv("KV_START_INTERVAL")) {
    long ms = std::strtol(v, nullptr, 10);
    // An interval of 0, or text that is not a number, turns the throttle off. This also keeps 0
    // away from the divisions by StartInterval in check_channel_start.
    g.StartInterval = ms == 0 ? -1 : static_cast<int32_t>(ms);
  }
  if (const char *v = std::getenv("KV_CHIN_MIN_WAIT")) g.MIN_WAIT = static_cast<int32_t>(std::strtol(v, nullptr, 10));
  g.Initialised = 1;
  if (debug_flag) {
    std::printf("Start Interval set to %dms\n", g.StartInterval);
    std::printf("MIN_WAIT = %d\n", g.MIN_WAIT);
  }
}

// Answers 0 when a start may go ahead now and 1 when it must wait. Granting a start can update
// LastStart and Started, so call it only when a start follows directly.
int32_t check_channel_start() {
  if (g.StartInterval == -1) return 0;
  int32_t elapsed = now - g.LastStart;
  // A clock set back gives a negative difference. It is taken as an hour, so starts are not held
  // up until the clock catches up.
  if (elapsed > 3600 || elapsed < 0) elapsed = 3600;
  if (g.StartInterval >= 1000) {
    if (static_cast<int64_t>(elapsed) * 1000 >= g.StartInterval) {
      g.LastStart = now;
      return 0;
    }
    return g.StartInterval / 1000 - elapsed == 0 ? 0 : 1;
  }
  // The first start in a new second is granted and begins the count again at 1.
  if (elapsed != 0) {
    g.Started = 1;
    g.LastStart = now;
    return 0;
  }
  // Within one second the count is limited. At 200 ms the limit is 1000 / 200 = 5: the first start
  // sets Started to 1, four more raise it to 5, and the sixth call is told to wait.
  if (g.Started < 1000 / g.StartInterval) {
    ++g.Started;
    return 0;
  }
  return 1;
}

// Clears Initialised as well, so the next scan reads the environment again.
void reset_engine() { g = Engine{}; }

// Chooses the channel from UserData, else from TriggerData, else by searching the definitions for
// the transmission queue named in the trigger. It then claims a status entry and starts the
// channel, or leaves the entry in a state from which the scan will start it.
uint32_t trigger(cccWORK *work, const void *message, uint32_t length) {
  if (length < sizeof(KVTM)) {
    record(work, kRcBadBlock);
    return kRcBadBlock;
  }
  KVTM tm;
  std::memcpy(&tm, message, sizeof tm);
  bool dbg = debug_letter(work, cccDBG_GENERAL);
  if (dbg) std::printf("Trigger:");
  rrxCHANNEL_FILE_HANDLE *file = nullptr;
  if (uint32_t rc = rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, &file, work)) return rc;
  // Closes the file on every early return. It refers to the variable file itself, so setting that
  // to null after the explicit close below prevents a second close.
  struct FileCloser {
    rrxCHANNEL_FILE_HANDLE *&f;
    cccWORK *w;
    ~FileCloser() {
      if (f != nullptr) rrxCloseChannelDef(f, w);
    }
  } closer{file, work};
  DefBuffer buf{};
  rrxSTATUS_ENTRY *e = nullptr;
  const char *name = nullptr;
  if (!blank_name(tm.UserData)) {
    name = tm.UserData;
    if (dbg) std::printf("UserData Channel '%.20s'\n", name);
  } else if (!blank_name(tm.TriggerData)) {
    name = tm.TriggerData;
    if (dbg) std::printf("TriggerData Channel '%.20s'\n", name);
  }
  if (name != nullptr) {
    char key[20];
    std::memcpy(key, name, 20);
    uint16_t len = sizeof buf;
    uint32_t rc = rrxReadChannelDef(file, key, 0, &len, &buf.def, work);
    // Only codes whose top byte is 0x20 end the trigger here; with other codes the claim below is
    // still tried.
    if ((rc & 0xFF000000u) == 0x20000000u) return rc;
    rc = rriAddStatusEntry(&buf.def, rriADD_INITIATOR, &e, work);
    if (rc != 0) return rc;
  } else {
    if (dbg) std::printf("Xmitq '%.48s'\n", tm.QName);
    uint16_t len = sizeof buf;
    uint32_t rc = rrxGetFirstChannelDef(file, nullptr, &len, &buf.def, work);
    bool claimed = false;
    while (rc == 0) {
      // All 48 bytes are compared, padding included. Several definitions may name the same queue;
      // the first that can be claimed wins, and the break leaves it in buf for the start below.
      if (std::memcmp(buf.def.XmitQ, tm.QName, 48) == 0) {
        uint32_t c = rriAddStatusEntry(&buf.def, rriADD_INITIATOR, &e, work);
        if (c == 0) {
          claimed = true;
          break;
        }
        // A disabled channel is passed over and its code cleared, so that another channel on the
        // same queue can serve the trigger. Any other refusal ends the search.
        if (c != kRcDisabled) return c;
        work->ErrorBlock.RetCode = 0;
      }
      // The length is passed by address, so it is set back to the full buffer size before each
      // read.
      len = sizeof buf;
      rc = rrxGetNextChannelDef(file, &len, &buf.def, work);
    }
    if (!claimed) {
      if (rc == kRcNoMore || rc == 0) {
        work->ErrorBlock.RetCode = 0;
        record(work, kRcNoInitiatorServed, 0, 0, whole(tm.QName).c_str());
        return kRcNoInitiatorServed;
      }
      return rc;
    }
  }
  if (dbg) std::printf("  Channel '%.20s'\n", buf.def.ChannelName);
  uint32_t crc = rrxCloseChannelDef(file, work);
  file = nullptr;
  if (crc != 0) return crc;
  // A throttled trigger still counts as handled: the entry is left in RESTART, which the scan
  // treats as due at once when nobody owns it.
  if (g.StartInterval != -1 && check_channel_start() != 0) {
    set_entry_state(e, rriSTATE_RESTART);
    return 0;
  }
  // Set before the start, because the scan measures both the grace of a started program and the
  // retry interval from StartTime.
  rrxSTATUS_SYNC(e)->StartTime = now;
  set_entry_state(e, rriSTATE_STARTED);
  uint32_t pid = 0;
  uint32_t rc = rriStartChannel("", static_cast<uint32_t>(buf.def.MCAType & rrxMCATYPE_THREAD), buf.def.ChannelName,
                                &pid, work);
  if (rc == 0) {
    rrxSTATUS_SYNC(e)->OwnerPid = static_cast<int32_t>(pid);
    e->CheckTime = now;
    return 0;
  }
  // The caller still gets this code, but the error block is cleared and the entry stays STARTED.
  if (rc == kRcInUse) {
    work->ErrorBlock.RetCode = 0;
    return kRcInUse;
  }
  // The scan tries again once the retry interval has passed since the StartTime set above.
  set_entry_state(e, rriSTATE_RETRY);
  return rc;
}

// Reports the error carried in a completion message. Feedback 0 or 262 means there is nothing to
// report, 263 is reported once, and other values also go to the queue manager's log with a message
// that the channel ended. The code returned is that of the first report.
uint32_t completion(cccWORK *, const KVMD *md, const void *message, uint32_t length) {
  if (md->Feedback == 0 || md->Feedback == kFeedbackNormal) return 0;
  // The error block follows the 20-byte name at 0 and the 32 bytes at 28, which end at 60.
  constexpr size_t kErrorOffset = 60;
  if (length < kErrorOffset + sizeof(rrxERROR)) return kRcBadBlock;
  const auto *m = static_cast<const unsigned char *>(message);
  rrxERROR err;
  std::memcpy(&err, m + kErrorOffset, sizeof err);
  // rrxReportError takes a non-const pointer, so each report gets a fresh copy of err.
  rrxERROR copy = err;
  uint32_t rc = rrxReportError(xcsIC_SYSTEM_SUBPOOL, &copy, 0);
  if (md->Feedback != kFeedbackRetry) {
    copy = err;
    rrxReportError(xcsIC_SYSTEM_SUBPOOL, &copy, xcsDEST_QM_LOG);
    char name[21] = {};
    std::memcpy(name, m, 20);
    // The name is blank padded and is cut at its first blank; the 21st byte ends a name that fills
    // all 20.
    if (char *b = std::strchr(name, ' ')) *b = '\0';
    char info[33] = {};
    std::memcpy(info, m + 28, 32);
    rrxMSG_INSERTS ins = no_inserts();
    ins.pText1 = name;
    ins.pText2 = info;
    xcsDisplayMessageForSubpool(xcsIC_SYSTEM_SUBPOOL, kRcEnded, ins, xcsDEST_QM_LOG);
  }
  return rc;
}

// Works in two passes under the table's mutex. The first frees entries of dead processes, counts
// free slots and works out for each entry in use how long it is overdue, chaining the due ones
// longest first. The second walks that chain and starts what slots and throttle allow. The result
// is always 0; what the caller acts on is the sleep time, the shortest wait found, then bounded.
uint32_t scan(cccWORK *work, rriINITIATOR_ENTRY *ie, uint32_t *sleep_ms) {
  if (g.Initialised == 0) set_performance_variables(debug(work) ? 1 : 0);
  bool dbg = debug_letter(work, cccDBG_GENERAL);
  SetMutexHold hold;
  if (hold.take(work) != 0) {
    *sleep_ms = kNothingDue * 1000u;
    return 0;
  }
  auto *h = static_cast<rrxSTATUS_HEADER *>(work->pStatusTable);
  if (ie != nullptr) ie->CompMsgs = 0;
  int64_t slots;
  if (work->Config.StanzaRead && work->Config.MaxActiveChannelsGiven) {
    slots = work->Config.MaxActiveChannels;
    h->MaxActive = static_cast<uint32_t>(work->Config.MaxActiveChannels);
  } else {
    // One more than the entries that fit in the table. An entry takes at most one slot, so without
    // a configured limit slots do not hold a channel back.
    slots = static_cast<int64_t>(h->TableSize - h->FirstEntry) / rrxSTATUS_ENTRY_LENGTH + 1;
  }
  int32_t sleep = kNothingDue;
  int waiting = 0;
  if (dbg) {
    char t[26] = {};
    time_t n = now;
    ctime_r(&n, t);
    std::printf("CheckChannels %19.19s\n", t);
  }
  // The overdue list, by entry offset; linked through NextOverdue (the
  // offset of the next entry, 0 at the end).
  TableView tv = table_view(work);
  uint32_t head = 0;
  for (uint32_t off = tv.first; off + rrxSTATUS_ENTRY_LENGTH <= tv.end; off += rrxSTATUS_ENTRY_LENGTH) {
    rrxSTATUS_ENTRY *e = entry_at(tv, off);
    // A damaged entry ends the scan before the second pass, so nothing is started from this table.
    if (!good_eye(e)) {
      corrupt_entry(work, zvo::fn20::riiCheckChannels, tv.base + off);
      *sleep_ms = static_cast<uint32_t>(sleep) * 1000u;
      return 0;
    }
    if (in_use(e) == 0) continue;
    rrxSYNC *s = rrxSTATUS_SYNC(e);
    bool owned = (e->EntryFlags & rriSF_OWNED) != 0;
    // The process is checked only when both times are over 300 seconds old. Finding it alive
    // renews CheckTime, which puts off the next check by as long.
    if (owned && s->LastMsgTime < now - kLivenessAge && e->CheckTime < now - kLivenessAge) {
      uint32_t answer = xcsCheckProcess(s->OwnerPid);
      if (answer == 0) {
        e->CheckTime = now;
      } else {
        rrxERROR err{};
        std::string n = whole(e->ChannelName);
        rrxError(&err, kRcEnded, static_cast<int32_t>(answer), 0, rrxLEN_STRING, n.c_str(), 0, nullptr, 0, nullptr);
        rrxReportError(work->Subpool, &err, 0);
        if (xtrOn()) {
          rrxMSG_INSERTS ins = no_inserts();
          ins.Int1 = answer;
          ins.pText1 = n.c_str();
          xcsDUMPPTR dump{};
          xcsBuildDumpPtr(&dump, "Warning : Channel Process Termination Detected", e, rrxSTATUS_ENTRY_LENGTH);
          xcsPRDC(kComponent, zvo::fn20::riiCheckChannels, 1, kRcEnded, ins, &dump, 1);
        }
        // Freed before slots is reduced, so the dead channel's slot can be given to another in
        // this same scan.
        free_entry(e);
        continue;
      }
    }
    uint8_t st = s->State;
    if (owned || st == rriSTATE_STARTED) --slots;
    // Negative means seconds until the entry needs attention, zero or more means seconds overdue.
    // With a short retry interval of 60, a start 45 seconds ago gives -15 and limits the sleep to
    // 15; a start 70 seconds ago gives 10 and puts the entry in the chain.
    int32_t overdue = -kNothingDue;
    switch (st) {
      case rriSTATE_CLOSING:
        if (owned) overdue = -10;
        break;
      case rriSTATE_RETRY:
        // While an owner still holds the entry no restart is possible, so it is only looked at
        // again in 10 seconds.
        if (owned) {
          overdue = -10;
        } else if (s->ShortRetriesLeft > 0) {
          overdue = now - s->StartTime - static_cast<int32_t>(e->ShortRetryInterval);
        } else if (s->LongRetriesLeft > 0) {
          overdue = now - s->StartTime - static_cast<int32_t>(e->LongRetryInterval);
        } else {
          disable(e, work);
        }
        break;
      case rriSTATE_STARTING:
        if (owned) {
          overdue = -10;
        } else {
          // For a channel waiting for a slot, StartTime marks when the wait began, so the longest
          // waiting comes first in the chain.
          overdue = now - s->StartTime;
          ++waiting;
        }
        break;
      case rriSTATE_STARTED:
        if (owned) {
          overdue = -60;
        } else {
          overdue = now - s->StartTime - kStartedGrace;
          // The grace is over but the process still runs, so it is left to claim its entry. If it
          // has gone, the entry is due and is started again.
          if (overdue >= 0 && xcsCheckProcess(s->OwnerPid) == 0) overdue = -kNothingDue;
        }
        break;
      case rriSTATE_RESTART:
        if (owned) {
          overdue = -5;
        } else {
          overdue = 0;
          ++waiting;
        }
        break;
      default:
        break;
    }
    if (dbg) {
      char t[26] = {};
      time_t st_time = s->StartTime;
      ctime_r(&st_time, t);
      std::printf("%c%s%s %20.20s %19.19s", owned ? '*' : ' ', (e->EntryFlags & rriSF_CLUSTER) ? ">>" : "  ",
                  ChStatus(st), e->ChannelName, t);
      if (overdue < 0)
        std::printf(" Next Event = %ld\n", static_cast<long>(-overdue));
      else
        std::printf(" Overdue    = %ld\n", static_cast<long>(overdue));
    }
    if (overdue < 0) {
      if (-overdue < sleep) sleep = -overdue;
      continue;
    }
    e->Overdue = overdue;
    // In front of the first entry whose Overdue is not greater.
    uint32_t *link = &head;
    while (*link != 0 && entry_at(tv, *link)->Overdue > overdue) link = &entry_at(tv, *link)->NextOverdue;
    // Entries with equal Overdue end up in reverse table order, since the newcomer goes in front
    // of its equals.
    e->NextOverdue = *link;
    *link = off;
  }
  if (dbg) std::printf("Slots(%ld) Waiting(%d)\n", static_cast<long>(slots), waiting);
  for (uint32_t off = head; off != 0;) {
    rrxSTATUS_ENTRY *e = entry_at(tv, off);
    off = e->NextOverdue;
    rrxSYNC *s = rrxSTATUS_SYNC(e);
    if (s->ShortRetriesLeft == 0 && s->LongRetriesLeft == 0) {
      disable(e, work);
      continue;
    }
    bool owned = (e->EntryFlags & rriSF_OWNED) != 0;
    uint8_t st = s->State;
    bool startable = st == rriSTATE_RETRY || st == rriSTATE_RESTART || st == rriSTATE_STARTING;
    // A STARTED entry reaches this point only when its program vanished unclaimed. Its slot was
    // already counted in the first pass, so it may start even with no slots left, and no second
    // slot is deducted below.
    if ((!owned && slots > 0 && startable) || st == rriSTATE_STARTED) {
      if (g.StartInterval != -1) {
        // The throttle stops the whole pass. Entries further down the chain keep their state and
        // are found again by the next scan, which the shorter sleep brings forward.
        if (int32_t r = check_channel_start()) {
          if (r < sleep) sleep = r;
          break;
        }
      }
      // Brings the next scan within the 60-second grace that begins now.
      if (sleep > 60) sleep = 60;
      if (dbg) std::printf("Starting %20.20s Slots(%ld)\n", e->ChannelName, static_cast<long>(slots));
      if (st == rriSTATE_STARTING) rriEvent(rriEVT_ACTIVATED, 0, e->ChannelName, nullptr, work, e);
      s->StartTime = now;
      if (st != rriSTATE_STARTED) {
        set_entry_state(e, rriSTATE_STARTED);
        --slots;
      }
      // Spent before the attempt, so a start that fails uses up a retry too.
      spend_retry(s);
      uint32_t rc = start_entry(e, work);
      if (rc == 0) {
        e->CheckTime = now;
      } else if (rc == kRcInUse) {
        work->ErrorBlock.RetCode = 0;
      } else {
        set_entry_state(e, rriSTATE_RETRY);
      }
    } else if (!owned && (st == rriSTATE_RETRY || st == rriSTATE_RESTART)) {
      rriEvent(rriEVT_NOT_ACTIVATED, 0, e->ChannelName, nullptr, work, e);
      set_entry_state(e, rriSTATE_STARTING);
      // Backdated to keep the entry's place in the queue: overdue by 10 now, it will show 15 in a
      // scan five seconds later.
      s->StartTime = now - e->Overdue;
      ++waiting;
    }
  }
  // The disconnect interval is applied after the minimum and so wins: with a minimum of 2 and an
  // interval of 1 the sleep is 1. An interval of 0 or less sets no bound.
  if (sleep < g.MIN_WAIT) sleep = g.MIN_WAIT;
  int32_t discint = work->Config.StanzaRead ? work->Config.ChinitDiscint : 600;
  if (discint > 0 && sleep > discint) sleep = discint;
  h->NumWaiting = static_cast<uint16_t>(waiting);
  if (ie != nullptr) ie->ScanTime = now + sleep;
  if (dbg) std::printf("Slots(%ld) Waiting(%d) Sleep(%d)\n", static_cast<long>(slots), waiting, sleep);
  *sleep_ms = static_cast<uint32_t>(sleep) * 1000u;
  return 0;
}

// Opens the initiation queue for exclusive input as a test, so a queue that cannot be opened that
// way is reported here and no program is started. The inner block ends before run_program, so this
// handle does not keep the new program from opening the queue.
uint32_t start_initiator(const char *iq, cccWORK *work) {
  Connection conn;
  if (uint32_t rc = conn.open(work)) return rc;
  if (uint32_t rc = learn_qm_name(work)) return rc;
  {
    Queue q;
    int32_t reason = 0;
    char blank[48];
    std::memset(blank, ' ', sizeof blank);
    if (q.open(work, iq, 48, blank, KVOO_INPUT_EXCLUSIVE | KVOO_FAIL_IF_QUIESCING, &reason) == KVCC_FAILED) {
      record(work, kRcQueueOpen, reason, 0, nullptr, whole(iq, 48).c_str(), whole(work->QMName).c_str());
      return kRcQueueOpen;
    }
  }
  char q[49], m[49];
  // Both names are passed padded with blanks to exactly 48 characters.
  std::snprintf(q, sizeof q, "%-48.48s", whole(iq, 48).c_str());
  std::snprintf(m, sizeof m, "%-48.48s", whole(work->QMName).c_str());
  uint32_t pid = 0;
  return run_program(work, "runkvchi", {"-q", q, "-m", m}, true, &pid);
}

}  // namespace zvo::channel::ctl

using namespace zvo::channel;
using namespace zvo::channel::ctl;

extern "C" {

// Every text is nine characters wide, which keeps the columns of the scan's debug lines aligned.
ZVO_API const char *ChStatus(uint32_t State) {
  switch (State) {
    case rriSTATE_STOPPED: return "Stopped  ";
    case rriSTATE_BINDING: return "Binding  ";
    case rriSTATE_READY: return "Ready    ";
    case rriSTATE_CLOSING: return "Closing  ";
    case rriSTATE_RETRY: return "Retry    ";
    case rriSTATE_DISABLED: return "Disabled ";
    case rriSTATE_REQUEST: return "Request. ";
    case rriSTATE_STARTING: return "Starting ";
    case rriSTATE_PAUSED: return "Paused   ";
    case rriSTATE_STARTED: return "Started  ";
    case rriSTATE_RESTART: return "Restart  ";
    case rriSTATE_NO_STAT: return "No.Stat  ";
    default: return "Unknown  ";
  }
}

ZVO_API int32_t CheckChannelStart(uint32_t) {
  try {
    return check_channel_start();
  } ZVO_BOUNDARY_CATCH(return 0)
}

ZVO_API void SetPerformanceVariables(uint32_t DebugFlag) {
  try {
    set_performance_variables(DebugFlag);
  } ZVO_BOUNDARY_CATCH(return)
}

ZVO_API uint32_t rrxStartChannelInitiator(const char *pIQ, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxStartChannelInitiator), thread_entry(pWork));
  if (pIQ == nullptr || pWork == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rrxStartChannelInitiator));
  try {
    return tg.exit(start_initiator(pIQ, pWork));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

// The trigger message is as long as the queue manager's trigger message.
ZVO_API uint32_t riiTriggerMessage(cccWORK *pWork, uint32_t, const void *pTrigger) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::riiTriggerMessage), thread_entry(pWork));
  if (pWork == nullptr || pTrigger == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::riiTriggerMessage));
  try {
    // The length given is the structure's own, so the caller's second argument plays no part.
    return tg.exit(trigger(pWork, pTrigger, sizeof(KVTM)));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

// The completion message is as long as its documented layout.
ZVO_API uint32_t riiCompletionMessage(cccWORK *pWork, const KVMD *pMD, const void *pMessage) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::riiCompletionMessage), thread_entry(pWork));
  if (pWork == nullptr || pMD == nullptr || pMessage == nullptr)
    return tg.exit(bad_block(pWork, zvo::fn20::riiCompletionMessage));
  try {
    return tg.exit(completion(pWork, pMD, pMessage, kCompletionMessageLength));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

// pEntry may be null; the scan then skips recording its next time.
ZVO_API uint32_t riiCheckChannels(cccWORK *pWork, rriINITIATOR_ENTRY *pEntry, uint32_t *pSleep) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::riiCheckChannels), thread_entry(pWork));
  if (pWork == nullptr || pSleep == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::riiCheckChannels));
  try {
    // The scan needs the status table attached. If that fails the caller still gets 0, with an
    // hour's sleep, so its loop goes on and tries again later.
    if (uint32_t rc = attach(pWork, 1)) {
      *pSleep = kNothingDue * 1000u;
      (void)rc;
      return tg.exit(0);
    }
    return tg.exit(scan(pWork, pEntry, pSleep));
  } ZVO_BOUNDARY_CATCH(return tg.exit(0))
}

}  // extern "C"
