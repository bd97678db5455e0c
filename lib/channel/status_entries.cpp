// Claiming and freeing the status entry of a channel instance: whether the
// channel already runs elsewhere, whether an active-channel slot is free,
// and the public status of each channel state.
#include "lib/channel/status_entries.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <string>

#include <unistd.h>

#include "lib/channel/control_internal.h"
#include "lib/channel/status_table.h"
#include "lib/comms/session_view.h"
#include "lib/common/trace_guard.h"
#include "zvo/cs.h"
#include "zvo/cluster.h"
#include "zvo/kv.h"
#include "zvo/mca.h"

// The walks of the table read the entry at these offsets.
static_assert(offsetof(rrxSTATUS_ENTRY, EyeCatcher) == zvo::channel::entry::kEyeCatcher);
static_assert(offsetof(rrxSTATUS_ENTRY, InUse) == zvo::channel::entry::kInUse);
static_assert(offsetof(rrxSTATUS_ENTRY, Generation) == zvo::channel::entry::kGeneration);
static_assert(offsetof(rrxSTATUS_ENTRY, SendEnd) == zvo::channel::entry::kSendEnd);
static_assert(offsetof(rrxSTATUS_ENTRY, RecvEnd) == zvo::channel::entry::kRecvEnd);
static_assert(offsetof(rrxSTATUS_ENTRY, SendBegin) == zvo::channel::entry::kSendBegin);
static_assert(offsetof(rrxSTATUS_ENTRY, RecvBegin) == zvo::channel::entry::kRecvBegin);
static_assert(offsetof(rrxSTATUS_ENTRY, EntryFlags) == zvo::channel::entry::kEntryFlags);
// The walks in status_table.cpp add kChannel and kOwnerPid straight to the address of an entry, so
// the offset of a field inside Sync has to be the sum of both offsets.
static_assert(offsetof(rrxSTATUS_ENTRY, Sync) + offsetof(rrxSYNC, Channel) == zvo::channel::entry::kChannel);
static_assert(offsetof(rrxSTATUS_ENTRY, Sync) + offsetof(rrxSYNC, OwnerPid) == zvo::channel::entry::kOwnerPid);
static_assert(offsetof(rrxSTATUS_ENTRY, Sync) + offsetof(rrxSYNC, State) == 770);
static_assert(offsetof(rrxSTATUS_ENTRY, Sync) + offsetof(rrxSYNC, ShortRetriesLeft) == 764);
static_assert(offsetof(rrxSTATUS_ENTRY, Sync) + offsetof(rrxSYNC, OwnerTid) == 776);
static_assert(sizeof(((rrxSTATUS_ENTRY *)nullptr)->Sync) == rrxSYNC_FIXED_LENGTH);
// in_use_after_owner_check tests kOwned on the raw flag byte while the claim sets rriSF_OWNED, so
// both names must stand for the same bit.
static_assert(rriSF_OWNED == zvo::channel::entry::kOwned);
// This length is the stride of the walks and the multiple that is_entry checks; a struct of
// another size would misplace every entry after the first.
static_assert(sizeof(rrxSTATUS_ENTRY) == rrxSTATUS_ENTRY_LENGTH);

namespace zvo::channel {

// A work without a session keeps the defaults, initiator 1 and present false. add_shared then does
// not try a takeover, and own leaves the initiator flag off.
SessionFacts session_facts(const cccWORK *work) {
  SessionFacts f;
  if (work == nullptr || work->pSess == nullptr) return f;
  const RSES *s = work->pSess;
  f.present = true;
  f.flags = s->SessFlags;
  f.initiator = s->Initiator;
  std::memcpy(f.remote_qmgr, s->RemoteQMgr, sizeof f.remote_qmgr);
  return f;
}

// Falls back to getpid when the query fails or fills in a length other than four bytes, so a
// partly written value is not used as a process id.
uint32_t own_pid(cccWORK *work) {
  uint32_t pid = 0, len = sizeof pid;
  if (xcsQueryValueForSubpool(work->Subpool, xcsQV_PROCESS_ID, &pid, &len) != 0 || len != sizeof pid)
    pid = static_cast<uint32_t>(::getpid());
  return pid;
}

namespace {

constexpr uint32_t kEntryLength = rrxSTATUS_ENTRY_LENGTH;
constexpr uint32_t kRequesterWait = 5;  // seconds, once per claim
// Six opens have five waits between them, so at 10 seconds each a queue that stays busy holds the
// check for about 50 seconds.
constexpr int kXmitQueueOpens = 6;
constexpr uint32_t kXmitQueueWait = 10;  // seconds between opens

int32_t clock_now() { return static_cast<int32_t>(::time(nullptr)); }

rrxSYNC *sync_of(rrxSTATUS_ENTRY *e) { return rrxSTATUS_SYNC(e); }

uint32_t in_use_word(const rrxSTATUS_ENTRY *e) { return __atomic_load_n(&e->InUse, __ATOMIC_ACQUIRE); }
void set_in_use(rrxSTATUS_ENTRY *e, uint32_t v) { __atomic_store_n(&e->InUse, v, __ATOMIC_RELEASE); }
uint16_t generation(const rrxSTATUS_ENTRY *e) { return __atomic_load_n(&e->Generation, __ATOMIC_ACQUIRE); }
void set_generation(rrxSTATUS_ENTRY *e, uint16_t v) { __atomic_store_n(&e->Generation, v, __ATOMIC_RELEASE); }

// Both copies must move together: add_shared looks at SavedState to find a requester waiting for
// its call-back, but at State for the other decisions.
void set_state(rrxSTATUS_ENTRY *e, uint8_t state) {
  sync_of(e)->State = state;
  e->SavedState = state;
}

// The cluster cache keeps the state of a cluster channel.
void apply_cluster_state(cccWORK *work, uint8_t state) { ctl::session_cluster_state(work, state); }

// Accepts both kinds of padding, spaces and NULs, in any mix. A length of zero counts as blank.
bool blank(const char *p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (p[i] != ' ' && p[i] != '\0') return false;
  }
  return true;
}

// Whether the instance that owns e counts as the same channel instance as
// the one being claimed.
bool same_instance(const rrxCHANNEL_DEF *def, rrxSTATUS_ENTRY *e, const SessionFacts &s) {
  switch (def->ChlType) {
    case rrxCHLTYPE_SDR:
    case rrxCHLTYPE_CLUSSDR:
    case rrxCHLTYPE_SVR:
      // For the sending types the channel name alone decides, and the caller has compared it
      // already, so one running instance blocks a second one.
      return true;
    case rrxCHLTYPE_RCVR:
    case rrxCHLTYPE_CLUSRCVR:
    case rrxCHLTYPE_RQSTR:
      // The accepting types may run once per partner: the same channel name with another
      // connection name is a different instance. The partner's name is compared as well, but only
      // when the session supplies one that is not blank.
      if (std::memcmp(def->ConName, e->ConName, sizeof e->ConName) != 0) return false;
      if (s.present && !blank(s.remote_qmgr, sizeof s.remote_qmgr) &&
          std::memcmp(sync_of(e)->Address, s.remote_qmgr, sizeof s.remote_qmgr) != 0)
        return false;
      return true;
    default:
      // Other types, such as server connections, never count as the same instance, so many of them
      // can hold entries under one channel name.
      return false;
  }
}

// The name fields have a fixed length and need not end in a NUL, so the length is passed along
// instead of being searched for.
std::string name_text(const char *p, size_t n) { return std::string(p, n); }

// Whether the stanza lets a new instance of this type take over x.
bool adopt_allowed(const rrxCHANNEL_DEF *def, const rrxSTATUS_ENTRY *x, const cccWORK *work) {
  // Each type that can be taken over has its own bit; a type without one, such as a requester, is
  // refused whatever the configuration says.
  uint16_t bit = 0;
  switch (def->ChlType) {
    case rrxCHLTYPE_SDR: bit = 0x01; break;
    case rrxCHLTYPE_SVR: bit = 0x02; break;
    case rrxCHLTYPE_RCVR: bit = 0x04; break;
    case rrxCHLTYPE_CLUSRCVR: bit = 0x08; break;
    default: return false;
  }
  uint16_t allowed = work->Config.AdoptNewMCA;
  // Bit 0x10 extends the permission to fastpath instances. With AdoptNewMCA 0x04 a receiver may
  // replace a normal instance only; with 0x14 it may replace a fastpath one too.
  return (allowed & bit) != 0 && ((allowed & 0x10) != 0 || (x->EntryFlags & rriSF_FASTPATH) == 0);
}

// The parts of a claim every entry gets, shared or private.
void fill(rrxSTATUS_ENTRY *e, const rrxCHANNEL_DEF *def, cccWORK *work, int32_t t) {
  // State, the retry counts and the generation are left alone here, because a reused entry has to
  // carry them over from the previous run.
  rrxSYNC *s = sync_of(e);
  e->OwnerWork = work->WorkToken;
  std::memcpy(e->ChannelName, def->ChannelName, sizeof e->ChannelName);
  std::memcpy(e->ConName, def->ConName, sizeof e->ConName);
  std::memcpy(s->Channel, def->ChannelName, sizeof s->Channel);
  std::memcpy(s->XmitQ, def->XmitQ, sizeof s->XmitQ);
  s->ChlType = def->ChlType;
  // The counters describe a single run, so they restart even when the entry itself is reused.
  s->Msgs = s->BytesSent = s->BytesRcvd = s->Batches = s->BufsSent = s->BufsRcvd = 0;
  s->StartTime = t;
  e->LongRetryInterval = static_cast<uint32_t>(def->LongRetryInterval);
  e->ShortRetryInterval = static_cast<uint32_t>(def->ShortRetryInterval);
  e->BatchSize = static_cast<uint32_t>(def->BatchSize);
  e->HeartbeatInterval = static_cast<uint32_t>(def->HeartbeatInterval);
  e->NonPersistentMsgSpeed = static_cast<uint32_t>(def->NonPersistentMsgSpeed);
  if (def->MCAType == rrxMCATYPE_THREAD)
    e->EntryFlags |= rriSF_MCA_THREAD;
  else
    e->EntryFlags &= static_cast<uint8_t>(~rriSF_MCA_THREAD);
}

void own(rrxSTATUS_ENTRY *e, int32_t mode, cccWORK *work, const SessionFacts &s, int32_t t) {
  rrxSYNC *sy = sync_of(e);
  // A ping only borrows the entry: if the channel is in retry or disabled, that state has to
  // survive the ping. In all other cases the new owner starts in BINDING.
  bool keep = mode == rriADD_PING && (sy->State == rriSTATE_RETRY || sy->State == rriSTATE_DISABLED);
  if (!keep) set_state(e, rriSTATE_BINDING);
  // The work's flags are loaded once, so the three tests below judge one and the same value even
  // if another thread changes them meanwhile.
  uint32_t wf = std::atomic_ref<uint32_t>(work->WorkFlags).load();
  uint8_t f = e->EntryFlags;
  // A reused entry still has the flags of its last owner; they are cleared first so that only what
  // holds for this owner is set again.
  f = static_cast<uint8_t>(f & ~(rriSF_THREAD | rriSF_CLUSTER | rriSF_FASTPATH | rriSF_INITIATOR));
  f |= rriSF_OWNED;
  if (wf & cccWF_THREAD) f |= rriSF_THREAD;
  if (wf & cccWF_CLUSTER_DEF) f |= rriSF_CLUSTER;
  if (wf & cccWF_FASTPATH) f |= rriSF_FASTPATH;
  if (s.present && s.initiator != 0) f |= rriSF_INITIATOR;
  e->EntryFlags = f;
  // The conversation of this owner marks its own transport.
  e->EntryFlags2 &= static_cast<uint8_t>(~rriSF2_TCP);
  e->CheckTime = t;
}

// The last step of every claim that returns an entry.
void finish(rrxSTATUS_ENTRY *e, cccWORK *work) {
  // Runs after the state has been settled by own or by the caller, since it passes on whatever
  // State holds at this moment.
  apply_cluster_state(work, sync_of(e)->State);
  e->EntryFlags &= static_cast<uint8_t>(~rriSF_STOP_REQUESTED);
  sync_of(e)->OwnerPid = static_cast<int32_t>(own_pid(work));
  // A thread without a thread entry is stored as 0, so a reader of OwnerTid cannot rely on it
  // being filled.
  xihTHREAD_ENTRY *te = xihGetThreadEntry();
  sync_of(e)->OwnerTid = te != nullptr ? static_cast<int32_t>(te->ThreadNumber) : 0;
  // Stored last and with release order: whoever loads InUse as 1 with acquire order also sees the
  // fields written before it.
  set_in_use(e, 1);
}

// A client connection's entry lives in memory of the work and not in the table, so it needs no
// mutex, takes no slot and is not found by the walks. rriDeleteStatusEntry frees it.
uint32_t add_private(rrxCHANNEL_DEF *def, rrxSTATUS_ENTRY **out, cccWORK *work, int32_t mode, int32_t t) {
  void *p = nullptr;
  uint32_t rc =
      cccGetMem(work, static_cast<uint16_t>(kComponent), zvo::fn20::rriAddStatusEntry, rrxSTATUS_ENTRY_PRIVATE, 0, &p);
  if (rc != 0) {
    record(work, rc);
    return rc;
  }
  std::memset(p, 0, rrxSTATUS_ENTRY_PRIVATE);
  auto *e = static_cast<rrxSTATUS_ENTRY *>(p);
  std::memcpy(e->EyeCatcher, rrxSTATUS_ENTRY_EYECATCHER, 4);
  e->Version = rrxSTATUS_VERSION;
  e->InUse = 1;
  fill(e, def, work, t);
  SessionFacts s = session_facts(work);
  own(e, mode, work, s, t);
  finish(e, work);
  *out = e;
  return 0;
}

// The shared claim, under the set mutex.
uint32_t add_shared(rrxCHANNEL_DEF *def, int32_t mode, rrxSTATUS_ENTRY **out, cccWORK *work, int32_t t) {
  // The hold covers the whole claim, so two processes cannot pick the same free entry. It is given
  // up only inside the sleeps below, and after those nothing read earlier can be relied on.
  SetMutexHold hold;
  if (uint32_t rc = hold.take(work)) return rc;
  auto *h = static_cast<rrxSTATUS_HEADER *>(work->pStatusTable);
  SessionFacts sess = session_facts(work);
  std::string name = name_text(def->ChannelName, sizeof def->ChannelName);
  // Declared before the rescan label so that it outlives the jump back. A requester that still
  // finds the old instance after one wait gets kRcInUse and does not wait again.
  bool requester_waited = false;
  rrxSTATUS_ENTRY *e = nullptr;
  bool reused = false;
  int64_t slots = 0;
rescan:
  // Without a configured limit the count starts one above the table's capacity, so it cannot run
  // out: a table for 100 entries starts at 101, and 100 active ones still leave 1. With a limit of
  // 3, three active channels leave 0 and the claim is refused. It is computed again on each rescan
  // because the walk counts it down.
  slots = (work->Config.StanzaRead && work->Config.MaxActiveChannelsGiven)
              ? work->Config.MaxActiveChannels
              : static_cast<int64_t>(h->TableSize - h->FirstEntry) / kEntryLength + 1;
  {
    rrxSTATUS_ENTRY *free_entry = nullptr;
    e = nullptr;
    reused = false;
    TableView tv = table_view(work);
    for (uint32_t off = tv.first; off + kEntryLength <= tv.end; off += kEntryLength) {
      auto *x = reinterpret_cast<rrxSTATUS_ENTRY *>(tv.base + off);
      if (std::memcmp(x->EyeCatcher, rrxSTATUS_ENTRY_EYECATCHER, 4) != 0)
        return corrupt_entry(work, zvo::fn20::rriAddStatusEntry, tv.base + off);
      if (in_use_word(x) == 0) {
        // Only the first free entry is remembered, and the walk goes on, because an entry for this
        // channel may still follow.
        if (free_entry == nullptr) free_entry = x;
        continue;
      }
      bool same = std::memcmp(x->ChannelName, def->ChannelName, sizeof x->ChannelName) == 0;
      // The owner's process is checked only for entries of this channel. If it has ended, the
      // check has already freed the entry, which makes it as good as any other free one.
      if ((x->EntryFlags & rriSF_OWNED) && same && !in_use_after_owner_check(tv.base + off, work)) {
        if (free_entry == nullptr) free_entry = x;
        continue;
      }
      bool owned = (x->EntryFlags & rriSF_OWNED) != 0;
      // An entry in STARTED has no owner yet but holds a slot that an initiator reserved, so it
      // counts like a running channel.
      if (owned || sync_of(x)->State == rriSTATE_STARTED) --slots;
      if (!same) continue;
      if (owned) {
        if (x->SavedState == rriSTATE_REQUEST) {
          // A requester waits for its call-back: give it the time to end.
          uint16_t gen = generation(x);
          // One second per round, for at most RequestWait rounds; a zero or negative setting means
          // no wait at all.
          int32_t waits = work->Config.RequestWait > 0 ? work->Config.RequestWait : 0;
          for (int32_t i = 0; i < waits; ++i) {
            if (uint32_t rc = sleep_with_set_mutex(work, 1000000)) return rc;
            // Any of these changes means the old instance let go, or the entry now belongs to
            // somebody else. The table may have changed elsewhere too while the mutex was free, so
            // the walk starts afresh.
            if (!(x->EntryFlags & rriSF_OWNED) || in_use_word(x) == 0 || generation(x) != gen) goto rescan;
          }
        }
        // A new instance on the accepting side may take the channel over.
        if (sess.present && sess.initiator == 0 && adopt_allowed(def, x, work)) {
          uint32_t held = 1, again = 0;
          uint32_t rc = rriAdoptMCA(def, x, &held, &again, work);
          if (rc != 0) return rc;
          // These types read from a transmission queue that the old instance had open for
          // exclusive input, so the takeover is complete only once the queue can be opened.
          if (def->ChlType == rrxCHLTYPE_SDR || def->ChlType == rrxCHLTYPE_SVR) {
            if (uint32_t xrc = rriCheckXmitQueue(def, work)) return xrc;
          }
          // When again is not set, the entry is still treated as owned below, and the claim can
          // end in kRcInUse.
          if (again) goto rescan;
        }
        bool busy = same_instance(def, x, sess);
        if (def->ChlType == rrxCHLTYPE_RQSTR && busy && !requester_waited) {
          requester_waited = true;
          // The old instance needs the mutex to let go of its entry.
          if (uint32_t rc = sleep_with_set_mutex(work, kRequesterWait * 1000000u)) return rc;
          goto rescan;
        }
        if (busy) {
          if (mode == rriADD_INITIATOR) {
            // An initiator that meets a closing instance leaves RESTART in its entry.
            // rriDeleteStatusEntry then no longer sees the channel as ended and keeps the entry.
            if (sync_of(x)->State == rriSTATE_CLOSING) set_state(x, rriSTATE_RESTART);
          } else {
            record(work, kRcInUse, 0, 0, name.c_str());
          }
          return kRcInUse;
        }
      }
      // Reached for an entry of this channel that has no owner, or whose owner is another
      // instance. A disabled channel refuses a responder and an initiator but lets a ping through.
      if (sync_of(x)->State == rriSTATE_DISABLED && (mode == rriADD_RESPONDER || mode == rriADD_INITIATOR)) {
        record(work, kRcDisabled, 0, 0, name.c_str());
        return kRcDisabled;
      }
      // An entry in use without an owner belongs to a channel that is started or waiting, so it is
      // taken over with its retry counts. An owned one of another instance is passed by.
      if (!owned) {
        e = x;
        reused = true;
        break;
      }
    }
    if (!reused) {
      e = free_entry;
      if (e == nullptr) {
        // Growing is possible only if the view was not cut short: a tv.end below EndEntry means
        // the header reaches past the table size or the mapped bytes.
        if (h->EndEntry != tv.end || h->EndEntry + kEntryLength > h->TableSize) {
          record(work, kRcTableFull);
          return kRcTableFull;
        }
        e = reinterpret_cast<rrxSTATUS_ENTRY *>(tv.base + h->EndEntry);
        std::memset(e, 0, kEntryLength);
        std::memcpy(e->EyeCatcher, rrxSTATUS_ENTRY_EYECATCHER, 4);
        e->Version = rrxSTATUS_VERSION;
        // The end moves only after the eye-catcher is in place, since a walk that meets an entry
        // without one reports the table as corrupt.
        h->EndEntry += kEntryLength;
      }
      // Each newly filled entry gets the next number, wrapping from 65535 to 0. A handle taken on
      // the entry's former use then no longer matches and has to look the channel up again.
      h->Generation = static_cast<uint16_t>(h->Generation + 1);
      set_generation(e, h->Generation);
      e->SendEnd = e->RecvEnd = e->SendBegin = e->RecvBegin = 0;
      std::memset(reinterpret_cast<unsigned char *>(e) + rrxSTATUS_DATA_OFFSET, 0, rrxSTATUS_DATA_LENGTH);
      rrxSYNC *s = sync_of(e);
      // With this session flag set there are no retries to make, so both counts start at zero
      // whatever the definition says.
      bool never_retried = sess.present && (sess.flags & kSessNoConName);
      s->LongRetriesLeft = never_retried ? 0 : def->LongRetryCount;
      s->ShortRetriesLeft = never_retried ? 0 : def->ShortRetryCount;
      s->TransportType = def->TransportType;
      set_state(e, rriSTATE_STARTING);
      apply_cluster_state(work, rriSTATE_STARTING);
    }
  }
  // Another initiator was here first and its start is still pending. The entry stays untouched,
  // and the caller's pointer stays null.
  if (reused && mode == rriADD_INITIATOR && sync_of(e)->State == rriSTATE_STARTED) return kRcAlreadyStarted;
  fill(e, def, work, t);
  uint32_t result = 0;
  // A STARTED entry was already counted in the walk, so its own slot must not be held against it:
  // with a limit of 3 and this channel as the third, slots is 0 and the claim still succeeds. A
  // ping needs no slot.
  if (slots < 1 && sync_of(e)->State != rriSTATE_STARTED && mode != rriADD_PING) {
    rriEvent(rriEVT_NOT_ACTIVATED, 0, def->ChannelName, nullptr, work, e);
    result = kRcNoSlot;
    if (mode != rriADD_INITIATOR) record(work, kRcNoSlot, work->Config.MaxActiveChannels, 0, name.c_str());
    if (def->ChlType != rrxCHLTYPE_SDR && def->ChlType != rrxCHLTYPE_CLUSSDR && def->ChlType != rrxCHLTYPE_SVR)
      return kRcNoSlot;
    // The sending types get the entry although the result is kRcNoSlot: it stays in use without an
    // owner, so a later claim finds it by name and reuses it. Callers must therefore look at the
    // pointer as well as the code.
    set_state(e, rriSTATE_STARTING);
    e->EntryFlags &= static_cast<uint8_t>(~rriSF_OWNED);
  } else {
    if (def->ChlType == rrxCHLTYPE_SVRCONN)
      e->EntryFlags |= rriSF_SVRCONN_THREAD;
    else
      e->EntryFlags &= static_cast<uint8_t>(~rriSF_SVRCONN_THREAD);
    if (mode == rriADD_INITIATOR) {
      // An initiator only reserves: STARTED without an owner holds the slot until the channel
      // itself claims the entry and own turns it to BINDING.
      set_state(e, rriSTATE_STARTED);
      e->EntryFlags &= static_cast<uint8_t>(~rriSF_OWNED);
    } else {
      own(e, mode, work, sess, t);
    }
  }
  finish(e, work);
  *out = e;
  return result;
}

}  // namespace
}  // namespace zvo::channel

using namespace zvo::channel;

extern "C" {

ZVO_API uint32_t rriCacheStatus(uint32_t State) {
  static const uint8_t kPublic[] = {0, 1, 3, 4, 5, 6, 7, 2, 8, 13, 2};
  // A state beyond the end of the table gives 0 and does not read past it.
  return State < sizeof kPublic ? kPublic[State] : 0;
}

ZVO_API uint32_t rriAddStatusEntry(rrxCHANNEL_DEF *pDef, int32_t Mode, rrxSTATUS_ENTRY **ppEntry, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriAddStatusEntry), thread_entry(pWork));
  if (pDef == nullptr || ppEntry == nullptr || pWork == nullptr)
    return tg.exit(bad_block(pWork, zvo::fn20::rriAddStatusEntry));
  try {
    *ppEntry = nullptr;
    int32_t t = clock_now();
    if (pDef->ChlType == rrxCHLTYPE_CLNTCONN) return tg.exit(add_private(pDef, ppEntry, pWork, Mode, t));
    // The table is created here if it does not exist yet, whereas deleting and querying only
    // connect to one that does.
    if (pWork->pStatusTable == nullptr) {
      if (uint32_t rc = rrxAccessStatusTable(1, pWork)) return tg.exit(rc);
    }
    return tg.exit(add_shared(pDef, Mode, ppEntry, pWork, t));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rriDeleteStatusEntry(rrxSTATUS_ENTRY *pEntry, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriDeleteStatusEntry), thread_entry(pWork));
  if (pEntry == nullptr || pWork == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rriDeleteStatusEntry));
  try {
    bool shared = pWork->pStatusTable != nullptr && is_entry(table_view(pWork), pEntry);
    // Only a block outside the table that has the entry's eye-catcher and the client type is freed
    // as private memory. An address inside the table must never reach the free.
    if (!shared && std::memcmp(pEntry->EyeCatcher, rrxSTATUS_ENTRY_EYECATCHER, 4) == 0 &&
        rrxSTATUS_SYNC(pEntry)->ChlType == rrxCHLTYPE_CLNTCONN) {
      void *p = pEntry;
      cccFreeMemOwner(pWork, pWork, static_cast<uint16_t>(kComponent), &p);
      return tg.exit(0);
    }
    if (pWork->pStatusTable == nullptr) {
      if (uint32_t rc = rrxAccessStatusTable(0, pWork)) return tg.exit(rc);
      shared = is_entry(table_view(pWork), pEntry);
    }
    if (!shared) return tg.exit(bad_block(pWork, zvo::fn20::rriDeleteStatusEntry));
    // Only CLOSING and STOPPED end an entry's life. In other states, a retry for example, it stays
    // in use so that the next claim finds its state and counts.
    auto ended = [&] {
      uint8_t s = rrxSTATUS_SYNC(pEntry)->State;
      return s == rriSTATE_CLOSING || s == rriSTATE_STOPPED;
    };
    if (!ended()) {
      apply_cluster_state(pWork, rrxSTATUS_SYNC(pEntry)->State);
      return tg.exit(0);
    }
    SetMutexHold hold;
    if (uint32_t rc = hold.take(pWork)) return tg.exit(rc);
    // Tested again under the mutex, because an initiator may have turned CLOSING into RESTART
    // since the first look; freeing the entry then would lose that request.
    if (!ended()) {
      apply_cluster_state(pWork, rrxSTATUS_SYNC(pEntry)->State);
      return tg.exit(0);
    }
    apply_cluster_state(pWork, rriSTATE_NO_STAT);
    set_in_use(pEntry, 0);
    // The new generation makes handles on this entry stale, so a query stops trusting it even
    // before it is used again.
    set_generation(pEntry, static_cast<uint16_t>(generation(pEntry) + 1));
    return tg.exit(0);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rriCheckXmitQueue(rrxCHANNEL_DEF *pDef, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriCheckXmitQueue), thread_entry(pWork));
  if (pDef == nullptr || pWork == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rriCheckXmitQueue));
  try {
    KVOD od = KVOD_DEFAULT;
    od.Version = KVOD_VERSION_3;
    od.ObjectType = KVOT_Q;
    std::memcpy(od.ObjectName, pDef->XmitQ, sizeof od.ObjectName);
    std::memcpy(od.ObjectQMgrName, pWork->QMName, sizeof od.ObjectQMgrName);
    constexpr int32_t kOptions = KVOO_INPUT_EXCLUSIVE | KVOO_INQUIRE | KVOO_SET;
    for (int attempt = 1; attempt <= kXmitQueueOpens; ++attempt) {
      // The handle is set back for each attempt, so a failed open leaves nothing behind that could
      // be closed by mistake.
      KVHOBJ h = KVHO_UNUSABLE_HOBJ;
      int32_t cc = 0, reason = 0;
      KVOPEN(static_cast<KVHCONN>(pWork->hConn), &od, kOptions, &h, &cc, &reason);
      if (cc == KVCC_FAILED) {
        // The old instance still has the queue open: give it time to end.
        if (attempt < kXmitQueueOpens) xcsSleep(kXmitQueueWait);
        continue;
      }
      // The open was only a test that exclusive input is possible. The queue is closed at once so
      // that the channel can open it itself.
      KVCLOSE(static_cast<KVHCONN>(pWork->hConn), &h, KVCO_NONE, &cc, &reason);
      if (cc == KVCC_FAILED) {
        std::string q(pDef->XmitQ, sizeof pDef->XmitQ), qm(pWork->QMName, sizeof pWork->QMName);
        record(pWork, kRcXmitQueue, reason, 0, nullptr, q.c_str(), qm.c_str());
        return tg.exit(kRcXmitQueue);
      }
      return tg.exit(0);
    }
    return tg.exit(0);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rriUpdateCacheChannel(cccWORK *pWork, const char *pChannelName, uint8_t State) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriUpdateCacheChannel), thread_entry(pWork));
  if (pWork == nullptr || pChannelName == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rriUpdateCacheChannel));
  try {
    RSES *sess = pWork->pSess;
    rfxCACHE_HANDLE *h = sess != nullptr ? static_cast<rfxCACHE_HANDLE *>(sess->hCache) : nullptr;
    bool own = false;
    if (h == nullptr) {
      // A work without a cache handle in its session connects for this call only; own records that
      // the connection must be dropped again at the end.
      if (uint32_t rc = rfxConnectCache(pWork, &h, 0)) return tg.exit(rc);
      own = true;
    }
    uint32_t result = 0;
    // Every record of the channel gets the state, the newest last.
    for (int guard = 0; guard < 64; ++guard) {
      // These are passed by address, so they are set back in each round to keep the last result
      // from leaking into the next query.
      uint32_t n = 1;
      rfxCLUSTER_Q_MGR *o = nullptr;
      int32_t set = 0;
      uint32_t rc = rfxQueryCLQMGR(pWork, h, 0, rfxQMF_IN_USE, rfxKEY_CHANNEL, pChannelName, &n, &o,
                                   rfxQO_INCLUDE_TBD, &set);
      if (rc != 0) {
        result = rc;
        break;
      }
      if (n == 0 || o == nullptr) {
        // Only a work without a session reports a missing record as an error; with a session,
        // finding none ends the loop quietly.
        if (sess == nullptr) {
          std::string name(pChannelName, 20);
          record(pWork, kRcNotFound, 0, 0, name.c_str());
          result = kRcNotFound;
        }
        break;
      }
      __atomic_store_n(&o->ChannelState, rriCacheStatus(State), __ATOMIC_RELEASE);
      bool live = (o->CacheFlags & rfxCF_LIVE) != 0;
      if (sess != nullptr) {
        // The session keeps one registration at a time. The earlier one is given back before its
        // number is overwritten, as it could not be released afterwards.
        if (sess->CacheSet != 0) rfxDeregister(pWork, h, -1, &sess->CacheSet);
        sess->pCLQMGR = o;
        sess->CacheSet = set;
      } else if (set != 0) {
        rfxDeregister(pWork, h, -1, &set);
      }
      // The live record is the last one to update. Without it the guard ends the loop after 64
      // rounds.
      if (live) break;
    }
    if (own) rfxDisconnectCache(pWork, h);
    return tg.exit(result);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

}  // extern "C"
