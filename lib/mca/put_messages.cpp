// Putting received messages on their target queues: the work's cache of
// open queues, the retries a channel definition asks for, the pause and
// quiesce states of the channel, and the hand-over to the dead-letter
// queue when a message still cannot be put.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "lib/common/trace_guard.h"
#include "lib/common/trace_ids.h"
#include "lib/mca/flow_internal.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/mca.h"

extern "C" {
// Time in seconds as refresh_now last stored it. The queue cache measures ages against this value,
// so they advance when it is refreshed, not on their own. It is a plain integer with C linkage,
// and clock_now and refresh_now reach it through atomic_ref because threads may share it.
ZVO_API int32_t now = 0;
}

namespace zvo::mca::flow {

namespace {

// Serves both as the shortest gap between two purges and as the age at which a queue is closed. A
// queue 899 seconds old at one purge survives it and may be about 1800 seconds old when the next
// one closes it.
constexpr uint32_t kIdleSeconds = 900;
constexpr int32_t kNone = rriQUEUE_CACHE_NONE;
// Replaces a configured size that 16-bit indexes cannot hold: 32767 is kept as it is, while 40000
// gives 200 entries, not 32767.
constexpr uint32_t kCacheDefault = 200;

// The entries lie directly behind the header in the one block that make_cache allocates, so they
// are found by address and are freed together with the header.
rriQUEUE_CACHE_ENTRY *entries(rriQUEUE_CACHE *c) {
  return reinterpret_cast<rriQUEUE_CACHE_ENTRY *>(reinterpret_cast<char *>(c) + sizeof(rriQUEUE_CACHE));
}

rriQUEUE_CACHE *cache_of(cccWORK *w) { return static_cast<rriQUEUE_CACHE *>(w->pQueueCache); }

void close_entry(cccWORK *w, rriQUEUE_CACHE_ENTRY &e) {
  // An entry without an open queue holds -1. The test and the reset below let this be called again
  // on the same entry without closing a handle twice.
  if (e.Hobj == -1) return;
  KVHOBJ h = static_cast<KVHOBJ>(e.Hobj);
  int32_t cc = 0, reason = 0;
  KVCLOSE(w->hConn, &h, KVCO_NONE, &cc, &reason);
  e.Hobj = -1;
}

// Unlinks an entry from its chain and the age list, closes its queue and
// puts it on the free list.
void remove_entry(cccWORK *w, rriQUEUE_CACHE *c, int32_t index) {
  // Tolerates an index of none, for instance the head of an empty age list.
  if (index == kNone || index < 0 || static_cast<uint32_t>(index) >= c->EntryCount) return;
  rriQUEUE_CACHE_ENTRY *es = entries(c);
  rriQUEUE_CACHE_ENTRY &e = es[index];
  close_entry(w, e);
  const uint32_t chain = e.Hash % rriQUEUE_CACHE_CHAINS;
  // Without a predecessor the entry should be the head of its chain. The head moves on only if it
  // really names this entry, so an entry that was never linked leaves the lists unchanged.
  if (e.HashPrev != kNone)
    es[e.HashPrev].HashNext = e.HashNext;
  else if (c->HashHeads[chain] == index)
    c->HashHeads[chain] = e.HashNext;
  if (e.HashNext != kNone) es[e.HashNext].HashPrev = e.HashPrev;
  if (e.LruPrev != kNone)
    es[e.LruPrev].LruNext = e.LruNext;
  else if (c->LruHead == index)
    c->LruHead = e.LruNext;
  if (e.LruNext != kNone)
    es[e.LruNext].LruPrev = e.LruPrev;
  else if (c->LruTail == index)
    c->LruTail = e.LruPrev;
  e.HashNext = e.HashPrev = e.LruPrev = kNone;
  // Free entries are chained through LruNext, the same field the age list uses. An entry must
  // therefore be off the age list before it is pushed here, and must not be removed twice: the
  // second push would make it point to itself.
  e.LruNext = c->FreeHead;
  c->FreeHead = static_cast<int16_t>(index);
}

// Allocates header and entries as one zeroed block, sets the links that must not be zero, and
// attaches the cache to the work. Failure is recorded and leaves the work without a cache, so the
// next message tries again.
uint32_t make_cache(cccWORK *w) {
  // At least one entry is needed, because add_message evicts the oldest entry when none is free
  // and then takes it from the free list.
  if (w->Config.QueueCacheSize < 1) w->Config.QueueCacheSize = 1;
  uint32_t count = static_cast<uint32_t>(w->Config.QueueCacheSize);
  // Entry indexes are 16-bit with -1 for none.
  if (count > static_cast<uint32_t>(std::numeric_limits<int16_t>::max())) count = kCacheDefault;
  void *p = nullptr;
  const uint32_t size = static_cast<uint32_t>(sizeof(rriQUEUE_CACHE) + count * sizeof(rriQUEUE_CACHE_ENTRY));
  const uint32_t rc = cccGetMem(w, kComponent, kMemQueueCache, size, 0, &p);
  if (rc != 0 || p == nullptr) return record(w, rc != 0 ? rc : cccRC_NO_WORK);
  std::memset(p, 0, size);
  auto *c = static_cast<rriQUEUE_CACHE *>(p);
  std::memcpy(c->EyeCatcher, rriQUEUE_CACHE_EYECATCHER, 4);
  // Index 0 is a valid entry, so the zeros from memset do not mean an empty list; heads and links
  // have to be set to none explicitly.
  c->LruHead = c->LruTail = kNone;
  for (auto &h : c->HashHeads) h = kNone;
  c->EntryCount = count;
  rriQUEUE_CACHE_ENTRY *es = entries(c);
  // Chains all entries into the free list in index order. With three entries the links run 0, 1,
  // 2, none, and FreeHead starts at 0.
  for (uint32_t i = 0; i < count; ++i) {
    es[i].LruNext = i + 1 < count ? static_cast<int16_t>(i + 1) : kNone;
    es[i].LruPrev = es[i].HashNext = es[i].HashPrev = kNone;
    es[i].Hobj = -1;
  }
  c->FreeHead = 0;
  w->pQueueCache = c;
  return 0;
}

// Adds up 32-bit words with wraparound, copying each one out so that the name needs no alignment.
// The order of words does not affect the sum, so different names can collide; the lookup compares
// the full names for that reason.
uint32_t words_sum(const char *p, size_t words) {
  uint32_t s = 0;
  for (size_t i = 0; i < words; ++i) {
    uint32_t v;
    std::memcpy(&v, p + 4 * i, 4);
    s += v;
  }
  return s;
}

// Moves an entry to the most recently used end of the age list.
void touch(rriQUEUE_CACHE *c, int32_t index) {
  rriQUEUE_CACHE_ENTRY *es = entries(c);
  rriQUEUE_CACHE_ENTRY &e = es[index];
  // Set before the early return below, so that a queue used many times in a row, which is already
  // at the tail, does not look idle.
  e.LastUsed = clock_now();
  if (c->LruTail == index) return;
  // Unlink (it may be new and not on the list at all).
  if (e.LruPrev != kNone) es[e.LruPrev].LruNext = e.LruNext;
  else if (c->LruHead == index) c->LruHead = e.LruNext;
  if (e.LruNext != kNone) es[e.LruNext].LruPrev = e.LruPrev;
  e.LruPrev = c->LruTail;
  e.LruNext = kNone;
  if (c->LruTail != kNone) es[c->LruTail].LruNext = static_cast<int16_t>(index);
  c->LruTail = static_cast<int16_t>(index);
  // The first entry on an empty list is both its oldest and its newest.
  if (c->LruHead == kNone) c->LruHead = static_cast<int16_t>(index);
}

// Closes queues that have been idle too long. It runs after a successful put, so a channel that
// moves no messages keeps its queues open until the next put that works.
void purge_idle(cccWORK *w, rriQUEUE_CACHE *c) {
  const uint32_t t = clock_now();
  // Unsigned subtraction keeps the difference right across a wrap. LastPurge starts at zero in a
  // new cache, so with a real clock the first successful put already purges.
  if (t - c->LastPurge < kIdleSeconds) return;
  c->LastPurge = t;
  while (c->LruHead != kNone) {
    rriQUEUE_CACHE_ENTRY &e = entries(c)[c->LruHead];
    // The list runs from oldest to newest, so the first entry that is young enough ends the
    // search.
    if (t - e.LastUsed < kIdleSeconds) break;
    remove_entry(w, c, c->LruHead);
  }
}

enum class Call { Open, Put };

// Everything one add_message call carries through its opens, puts and retries. The message fields
// can change on the way: the retry exit may replace the buffer and the target names. The latest
// completion code and reason stay in cc and reason, where the retry and failure steps read them.
struct PutContext {
  explicit PutContext(cccWORK *work) : w(work) {}
  cccWORK *w;
  rriQUEUE_CACHE *c = nullptr;
  SessionFacts s;
  // The queue is opened under the user id of the message descriptor, which then also becomes part
  // of the cache key.
  bool user_context = false;
  // The caller allows both the target queue and the dead-letter queue. This enables the retries of
  // a failed open and the hand-over in final_failure.
  bool both_flags = false;
  // The message goes straight to the dead-letter queue, whose name replaces the caller's. A failed
  // put is then not retried.
  bool dead_letter_mode = false;
  // The two names point to the caller's 48-byte buffers, which are overwritten when the message is
  // redirected, so the caller sees where it went.
  char *qmgr = nullptr;
  char *qname = nullptr;
  KVMD *md = nullptr;
  void *data = nullptr;
  uint32_t length = 0;
  uint32_t syncpoint = 0;
  uint8_t security_id[40] = {};
  // A failure the caller already met, kept until take_given hands it out once in place of a real
  // call.
  int32_t given_cc = 0, given_reason = 0;
  bool given = false;
  int32_t cc = 0, reason = 0;
  uint8_t *xmit = nullptr;  // the whole transmission message, for the retry exit
  uint32_t xmit_length = 0;
  // Return code of a retry exit call that failed, passed on to the caller with Retry::Error.
  uint32_t error = 0;
};

// The state change of a queue manager that is ending: the channel turns
// Closing and later calls no longer ask to fail on quiescing.
void quiesce(PutContext &x) {
  if (x.s.present) set_channel_state(x.w, rriSTATE_CLOSING);
  set_flag(x.w, cccWF_QUIESCING);
  record(x.w, rriRC_QUIESCING);
}

// Waits between two tries and shows the channel as paused meanwhile. Without a status entry it
// just sleeps. The earlier state is put back afterwards, unless the channel was disabled before or
// during the wait.
void retry_wait(PutContext &x, uint32_t ms) {
  if (x.s.status == nullptr) {
    sleep_ms(ms);
    return;
  }
  rrxSYNC *sync = rrxSTATUS_SYNC(x.s.status);
  const uint8_t old = sync->State;
  if (old != rriSTATE_DISABLED) {
    sync->State = rriSTATE_PAUSED;
    x.s.status->SavedState = rriSTATE_PAUSED;
  }
  sleep_ms(ms);
  // A stop that came meanwhile is never overwritten.
  if (old != rriSTATE_DISABLED && sync->State != rriSTATE_DISABLED) {
    sync->State = old;
    x.s.status->SavedState = old;
  }
}

// Conditions that may pass by themselves, such as a full or put-inhibited queue. This limits the
// retries counted by the definition; the retry exit is called whatever the reason.
bool retryable(int32_t reason) {
  switch (reason) {
    case KVRC_PUT_INHIBITED:
    case KVRC_RESOURCE_PROBLEM:
    case KVRC_STORAGE_NOT_AVAILABLE:
    case KVRC_Q_SPACE_NOT_AVAILABLE:
    case KVRC_Q_FULL:
      return true;
    default:
      return false;
  }
}

// The result the caller already had stands for the first open or put.
bool take_given(PutContext &x) {
  if (!x.given) return false;
  // Cleared at once, so that a retry makes the real call instead of getting the same failure
  // again.
  x.given = false;
  x.cc = x.given_cc;
  x.reason = x.given_reason;
  return true;
}

// Opens the entry's queue and stores the handle. When the caller's earlier failure stands in for
// the call, the entry keeps its -1 and the normal failure path follows.
void do_open(PutContext &x, rriQUEUE_CACHE_ENTRY &e) {
  if (take_given(x)) return;
  KVOD od = KVOD_DEFAULT;
  od.Version = KVOD_VERSION_3;
  od.ObjectType = KVOT_Q;
  blank(od.DynamicQName, sizeof od.DynamicQName);
  od.DynamicQName[0] = '$';
  std::memcpy(od.ObjectName, e.QName, 48);
  std::memcpy(od.ObjectQMgrName, e.QMgrName, 48);
  int32_t options = KVOO_BIND_NOT_FIXED | KVOO_OUTPUT;
  if (x.user_context) {
    options |= KVOO_ALTERNATE_USER_AUTHORITY;
    std::memcpy(od.AlternateUserId, x.md->UserIdentifier, 12);
    std::memcpy(od.AlternateSecurityId, x.security_id, 40);
  }
  // do_put passes the message's context on in full, so the handle has to be opened for that.
  options |= KVOO_SET_ALL_CONTEXT;
  if (!has_flag(x.w, cccWF_QUIESCING)) options |= KVOO_FAIL_IF_QUIESCING;
  KVHOBJ h = KVHO_UNUSABLE_HOBJ;
  KVOPEN(x.w->hConn, &od, options, &h, &x.cc, &x.reason);
  // A warning still yields a usable handle; only a failure leaves the entry closed.
  e.Hobj = x.cc == KVCC_FAILED ? -1 : static_cast<int32_t>(h);
}

void do_put(PutContext &x, rriQUEUE_CACHE_ENTRY &e) {
  if (take_given(x)) return;
  KVPMO pmo = KVPMO_DEFAULT;
  pmo.Version = KVPMO_VERSION_2;
  pmo.Timeout = -1;
  pmo.Options = KVPMO_SET_ALL_CONTEXT | (x.syncpoint ? KVPMO_SYNCPOINT : KVPMO_NO_SYNCPOINT);
  if (!has_flag(x.w, cccWF_QUIESCING)) pmo.Options |= KVPMO_FAIL_IF_QUIESCING;
  // Reports and dead letters made from the message keep its own context.
  KVMD own;
  KVMD *md = x.md;
  // A message for the command queue that carries no user context of its own gets the channel's
  // identity. The change is made in a copy that lives until the put returns, and x.md stays as
  // received.
  if (x.s.present && !x.user_context && for_command_queue(x.w, e.QMgrName, e.QName)) {
    own = *x.md;
    take_channel_identity(x.s, own);
    md = &own;
  }
  KVPUT(x.w->hConn, static_cast<KVHOBJ>(e.Hobj), md, &pmo, static_cast<int32_t>(x.length), x.data, &x.cc,
        &x.reason);
}

void do_call(PutContext &x, rriQUEUE_CACHE_ENTRY &e, Call call) {
  if (call == Call::Open)
    do_open(x, e);
  else
    do_put(x, e);
}

// The count-driven retry of a failed open or put; true when a retried call
// succeeded.
enum class Retry { Done, Failed, Restart, Error };

// The message-retry exit decides, call by call, whether and when a failed
// open or put is tried again, and may send the message elsewhere.
Retry exit_retry(PutContext &x, rriQUEUE_CACHE_ENTRY &e, Call call, bool found) {
  // There is no limit on the tries in this loop. It ends when the exit returns an error, gives a
  // nonzero response or names another queue, or when a retried call succeeds.
  RSES *s = x.w->pSess;
  // The target is remembered before the first exit call, since the exit may edit the transmission
  // header in place as well as return another buffer.
  char old_q[48], old_qm[48];
  std::memcpy(old_q, x.xmit + offsetof(KVXQH, RemoteQName), 48);
  std::memcpy(old_qm, x.xmit + offsetof(KVXQH, RemoteQMgrName), 48);
  s->RetryExit.Counter = 0;
  const uint32_t def_interval = x.s.msg_retry_interval > 0 ? static_cast<uint32_t>(x.s.msg_retry_interval) : 0;
  // A queue already in the cache starts from the interval last stored for it, a new one from the
  // channel definition.
  int32_t interval = static_cast<int32_t>(found ? e.RetryInterval : def_interval);
  for (;;) {
    int32_t response = 0;
    uint32_t len = x.xmit_length;
    void *out = x.xmit;
    const uint32_t rc = rriCallMsgRetryExit(x.w, x.xmit_length, &len, x.xmit, &out, x.reason, &response, &interval);
    if (rc != 0) {
      x.error = rc;
      return Retry::Error;
    }
    // A replacement buffer is accepted only if it has room for the header. Payload pointer and
    // length are derived from it again, or the next put would send the old data.
    if (out != nullptr && out != x.xmit && len >= rriXMIT_HEADER_LENGTH) {
      x.xmit = static_cast<uint8_t *>(out);
      x.xmit_length = len;
      x.data = x.xmit + rriXMIT_HEADER_LENGTH;
      x.length = len - rriXMIT_HEADER_LENGTH;
    }
    // A changed target is not tried here. The new names go to the caller's buffers, and
    // add_message starts over with a fresh cache lookup.
    if (std::memcmp(old_q, x.xmit + offsetof(KVXQH, RemoteQName), 48) != 0 ||
        std::memcmp(old_qm, x.xmit + offsetof(KVXQH, RemoteQMgrName), 48) != 0) {
      std::memcpy(x.qname, x.xmit + offsetof(KVXQH, RemoteQName), 48);
      std::memcpy(x.qmgr, x.xmit + offsetof(KVXQH, RemoteQMgrName), 48);
      return Retry::Restart;
    }
    if (response != 0) return Retry::Failed;
    // An interval out of range falls back to the definition: -1 or 1,000,000,000 becomes the
    // default, while 0 is valid and retries without a pause.
    if (interval < 0 || interval > 999'999'999) {
      std::printf("Interval = %d\n", interval);
      interval = static_cast<int32_t>(def_interval);
    }
    retry_wait(x, static_cast<uint32_t>(interval));
    e.RetryInterval = static_cast<uint32_t>(interval);
    do_call(x, e, call);
    if (x.cc != KVCC_FAILED) return Retry::Done;
  }
}

// A failed open or put tried again, by the retry exit when the session has
// one, else (or after the exit switched itself off) by the definition's
// count of retries.
Retry retry(PutContext &x, rriQUEUE_CACHE_ENTRY &e, Call call, bool found) {
  if (x.s.retry_exit && x.xmit != nullptr) {
    const Retry r = exit_retry(x, e, call, found);
    if (r != Retry::Failed || x.w->pSess == nullptr || x.w->pSess->RetryExit.Active != 0) return r;
  }
  int32_t count = x.s.msg_retry_count;
  const uint32_t interval = x.s.msg_retry_interval > 0 ? static_cast<uint32_t>(x.s.msg_retry_interval) : 0;
  e.RetryInterval = interval;
  // With a count of 3 and a queue that stays full, this waits and calls three times and then gives
  // up. A reason that is not retryable ends it early, or before the first wait.
  while (count > 0 && x.cc == KVCC_FAILED && retryable(x.reason)) {
    --count;
    retry_wait(x, interval);
    do_call(x, e, call);
  }
  return x.cc != KVCC_FAILED ? Retry::Done : Retry::Failed;
}

// The user id of an open failure's message.
Text user_insert(PutContext &x) {
  static const char kBlanks[12] = {' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};
  if (x.user_context) return Text(x.md->UserIdentifier, 12);
  if (x.s.present && x.s.mca_user != nullptr) return Text(x.s.mca_user, 12);
  return Text(kBlanks, 12);
}

// Last step for a message that could not be put. A hand-over that works returns 0, so the caller
// sees the message as dealt with, under the same syncpoint choice. If it fails, its error is
// reported first, because the original failure is then recorded in the same error block.
uint32_t final_failure(PutContext &x, bool open_failed) {
  if (x.both_flags) {
    const uint32_t rc = rriAddDLQMessage(x.w, x.qmgr, x.qname, x.md, x.data, x.length,
                                         static_cast<uint32_t>(x.reason), x.syncpoint);
    if (rc == 0) return 0;
    rrxReportError(x.w->Subpool, &x.w->ErrorBlock, xcsDEST_DEFAULT);
  }
  if (open_failed)
    return record(x.w, rriRC_OPEN_FAILED_FINAL, x.reason, 0, user_insert(x), Text(x.qname, 48), Text(x.qmgr, 48));
  return record(x.w, rriRC_PUT_FAILED, x.reason, 0, Text(), Text(x.qname, 48), Text(x.qmgr, 48));
}

uint32_t add_message(cccWORK *w, uint32_t to_queue, uint32_t dead_letter, char *qmgr, char *qname, KVMD *md,
                     void *data, uint32_t length, uint32_t put_authority, uint32_t syncpoint, void *xmit, int32_t cc,
                     int32_t reason) {
  if (w == nullptr || qmgr == nullptr || qname == nullptr || md == nullptr || (data == nullptr && length != 0))
    return cccRC_BAD_BLOCK;
  // The put takes a signed 32-bit length, so a larger value would turn negative there.
  if (length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) return cccRC_BAD_BLOCK;

  if (w->hConn == cccNO_CONNECTION) {
    KVHCONN h = KVHC_UNUSABLE_HCONN;
    int32_t ccc = 0, rc = 0;
    zrtKVCONN(qmgr, &h, &ccc, &rc);
    if (ccc == KVCC_FAILED) return record(w, rriRC_CONNECT_FAILED, rc, 0, Text(), Text(qmgr, 48));
    w->hConn = h;
    // The flag marks a connection made here. rriReleaseQMResources disconnects only when it is
    // set, which leaves a connection made by someone else alone.
    if (rc != KVRC_ALREADY_CONNECTED) set_flag(w, cccWF_DISCONNECT);
  }
  if (w->pQueueCache == nullptr) {
    const uint32_t rc = make_cache(w);
    if (rc != 0) return rc;
  }

  PutContext x(w);
  x.c = cache_of(w);
  x.s = session_facts(w);
  x.both_flags = to_queue != 0 && dead_letter != 0;
  x.dead_letter_mode = to_queue == 0;
  x.qmgr = qmgr;
  x.qname = qname;
  x.md = md;
  x.data = data;
  x.length = length;
  x.syncpoint = syncpoint;
  // The caller's transmission message must be the header followed directly by the DataLength bytes
  // of data, since its total length is computed, not passed.
  if (xmit != nullptr) {
    x.xmit = static_cast<uint8_t *>(xmit);
    x.xmit_length = length + rriXMIT_HEADER_LENGTH;
  }
  x.user_context = x.s.present && (put_authority == rriPUTAUT_CONTEXT ||
                                   (put_authority == rriPUTAUT_CHANNEL && x.s.put_authority == 2));
  if (x.user_context) security_id_from_token(md->AccountingToken, x.security_id);
  // Only a failure is taken over. With any other completion code the open and the put are made
  // normally.
  if (cc == KVCC_FAILED) {
    x.given = true;
    x.given_cc = cc;
    x.given_reason = reason;
  }

  rriQUEUE_CACHE *c = x.c;
  rriQUEUE_CACHE_ENTRY *es = entries(c);
  int32_t previous = kNone;
  // Each pass finds or creates the cache entry for the current names, opens it if needed and puts
  // the message. A pass that changes the names, drops a stale handle or meets a quiescing queue
  // manager continues here.
  for (;;) {
    // An entry left closed by the previous pass is taken out first, so the lookup below does not
    // find it again.
    if (previous != kNone && es[previous].Hobj == -1) remove_entry(w, c, previous);
    previous = kNone;
    if (x.dead_letter_mode) {
      char dlq[48];
      const uint32_t rc = GetDLQName(w, dlq);
      if (rc != 0) return rc;
      if (dlq[0] == ' ' || dlq[0] == '\0') return record(w, rriRC_NO_DLQ, 0, 0, Text(), Text(w->QMName, 48));
      std::memcpy(qname, dlq, 48);
    }
    // Computed in each pass, because the exit or the dead-letter lookup may have changed the
    // names. The sums cover 12 words for a 48-byte name and 3 words for a 12-byte user id.
    uint32_t hash = words_sum(qmgr, 12) + words_sum(qname, 12);
    if (x.user_context) hash += words_sum(md->UserIdentifier, 3);
    hash %= rriQUEUE_CACHE_CHAINS;

    int32_t index = c->HashHeads[hash];
    while (index != kNone) {
      const rriQUEUE_CACHE_ENTRY &e = es[index];
      if (std::memcmp(e.QName, qname, 48) == 0 && std::memcmp(e.QMgrName, qmgr, 48) == 0 &&
          (!x.user_context ||
           (std::memcmp(e.UserId, md->UserIdentifier, 12) == 0 && std::memcmp(e.SecurityId, x.security_id, 40) == 0)))
        break;
      index = e.HashNext;
    }
    const bool found = index != kNone;
    if (!found) {
      // With no free entry the least recently used one is closed and reused. Entries in use are on
      // the age list because touch follows directly, so the head is valid here.
      if (c->FreeHead == kNone) remove_entry(w, c, c->LruHead);
      index = c->FreeHead;
      rriQUEUE_CACHE_ENTRY &e = es[index];
      c->FreeHead = e.LruNext;
      std::memcpy(e.QName, qname, 48);
      std::memcpy(e.QMgrName, qmgr, 48);
      if (x.user_context)
        std::memcpy(e.UserId, md->UserIdentifier, 12);
      else
        blank(e.UserId, 12);
      // Copied in either case; without user context the id is all zeros.
      std::memcpy(e.SecurityId, x.security_id, 40);
      e.Hash = hash;
      e.Hobj = -1;
      e.RetryInterval = 0;
      e.LruNext = e.LruPrev = kNone;
      e.HashPrev = kNone;
      e.HashNext = c->HashHeads[hash];
      if (e.HashNext != kNone) es[e.HashNext].HashPrev = static_cast<int16_t>(index);
      c->HashHeads[hash] = static_cast<int16_t>(index);
    }
    touch(c, index);
    previous = index;
    rriQUEUE_CACHE_ENTRY &e = es[index];

    if (e.Hobj == -1) {
      do_open(x, e);
      if (x.cc == KVCC_FAILED) {
        // The dynamic name was filled in by do_open, not by the sender, so the failure is reported
        // as a wrong type of queue.
        if (x.reason == KVRC_DYNAMIC_Q_NAME_ERROR) x.reason = KVRC_Q_TYPE_ERROR;
        if (x.reason == KVRC_Q_MGR_QUIESCING) {
          quiesce(x);
          continue;
        }
        if (!x.both_flags) return final_failure(x, true);
        const Retry r = retry(x, e, Call::Open, found);
        if (r == Retry::Error) return x.error;
        if (r == Retry::Restart) continue;
        if (r == Retry::Failed) {
          remove_entry(w, c, index);
          return final_failure(x, true);
        }
      }
    }

    do_put(x, e);
    if (x.cc != KVCC_FAILED) {
      purge_idle(w, c);
      return 0;
    }
    // The cached handle no longer fits the queue. Closing it makes the next pass build a new entry
    // and open the queue again, without using up a retry.
    if (x.reason == KVRC_OBJECT_CHANGED || x.reason == KVRC_Q_DELETED) {
      close_entry(w, e);
      continue;
    }
    if (x.reason == KVRC_Q_MGR_QUIESCING) {
      quiesce(x);
      continue;
    }
    if (x.dead_letter_mode) return final_failure(x, false);
    const Retry r = retry(x, e, Call::Put, found);
    if (r == Retry::Error) return x.error;
    if (r == Retry::Restart) continue;
    if (r == Retry::Done) {
      purge_idle(w, c);
      return 0;
    }
    remove_entry(w, c, index);
    // The entry is already on the free list; removing it again at the top of the loop would
    // corrupt that list.
    previous = kNone;
    // A retried put can end with a stale handle too, and that again calls for a new open instead
    // of a final failure.
    if (x.reason == KVRC_OBJECT_CHANGED || x.reason == KVRC_Q_DELETED) continue;
    return final_failure(x, false);
  }
}

}  // namespace

uint32_t clock_now() { return static_cast<uint32_t>(std::atomic_ref<int32_t>(::now).load()); }

void refresh_now() { std::atomic_ref<int32_t>(::now).store(static_cast<int32_t>(::time(nullptr))); }

// Builds the 40-byte id from the token, whose first byte is a length l. With l = 28, id[0] becomes
// 35 and token bytes 3 to 28 go to id bytes 10 to 35. The largest l, 30, ends at byte 37, inside
// the id. A token that fails the check gives all zeros.
void security_id_from_token(const uint8_t token[32], uint8_t id[40]) {
  std::memset(id, 0, 40);
  const uint32_t l = token[0];
  if (token[31] != 11 || l < 3 || l > 30) return;
  id[0] = static_cast<uint8_t>(l + 7);
  id[1] = 1;
  id[2] = token[1];
  id[3] = token[2];
  id[9] = 5;
  // Bytes 10 to l + 7 are token bytes 3 to l.
  std::memcpy(id + 10, token + 3, l - 2);
}

void sleep_ms(uint32_t ms) {
  // The platform's sleep takes microseconds in 32 bits.
  constexpr uint32_t kSlice = 4'000'000;  // ms
  // One slice is 4,000,000,000 microseconds, just under the 32-bit limit of 4,294,967,295. A wait
  // of 10,000,000 ms becomes two slices and a rest of 2,000,000 ms.
  while (ms > kSlice) {
    xcsUSleep(kSlice * 1000u);
    ms -= kSlice;
  }
  xcsUSleep(ms * 1000u);
}

}  // namespace zvo::mca::flow

using namespace zvo::mca::flow;

// Entry point for putting one message. Both names must be writable 48-byte buffers, as a redirect
// overwrites them. CompCode and Reason carry a failure the caller already had, which then counts
// as the first try. An exception comes back as cccRC_BAD_BLOCK.
extern "C" ZVO_API uint32_t rriAddMessage(cccWORK *pWork, uint32_t ToQueue, uint32_t DeadLetter, char *pQMgrName,
                                          char *pQName, KVMD *pMsgDesc, void *pData, uint32_t DataLength,
                                          uint32_t PutAuthority, uint32_t Syncpoint, void *pXmitMsg,
                                          int32_t CompCode, int32_t Reason) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriAddMessage), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    return tg.exit(add_message(pWork, ToQueue, DeadLetter, pQMgrName, pQName, pMsgDesc, pData, DataLength,
                               PutAuthority, Syncpoint, pXmitMsg, CompCode, Reason));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t rriFreeQueueArray(cccWORK *pWork) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriFreeQueueArray), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr || pWork->pQueueCache == nullptr) return tg.exit(0);
    rriQUEUE_CACHE *c = cache_of(pWork);
    // Walking the age list reaches the entries in use and skips the free ones. close_entry leaves
    // the links alone, so the next index can still be read.
    for (int32_t i = c->LruHead; i != kNone; i = entries(c)[i].LruNext) close_entry(pWork, entries(c)[i]);
    void *p = pWork->pQueueCache;
    pWork->pQueueCache = nullptr;
    cccFreeMemOwner(pWork, pWork, kComponent, &p);
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(0))
}

// Gives back what the work holds at the queue manager: cache, connection, status table, then
// subpool. Each pointer, handle or flag handled here is reset as it is released, so a second call
// does not release it again.
extern "C" ZVO_API uint32_t rriReleaseQMResources(cccWORK *pWork) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriReleaseQMResources), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr) return tg.exit(0);
    if (pWork->pQueueCache != nullptr) {
      // The handles end with the disconnect below, or stay with the
      // connection that someone else made.
      void *p = pWork->pQueueCache;
      pWork->pQueueCache = nullptr;
      cccFreeMemOwner(pWork, pWork, kComponent, &p);
    }
    if (pWork->hConn != cccNO_CONNECTION && has_flag(pWork, cccWF_DISCONNECT)) {
      KVHCONN h = pWork->hConn;
      int32_t cc = 0, reason = 0;
      KVDISC(&h, &cc, &reason);
      pWork->hConn = cccNO_CONNECTION;
      clear_flag(pWork, cccWF_DISCONNECT);
    }
    rrxReleaseStatusTable(pWork);
    if (!xcsIsNullSubpool(pWork->Subpool) && !xcsIsSystemSubpool(pWork->Subpool)) {
      xcsTerminate(pWork->Subpool, 4);
      // Falling back to the system subpool keeps the work from naming a terminated one, and the
      // test above then skips it next time.
      pWork->Subpool = xcsIC_SYSTEM_SUBPOOL;
    }
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(0))
}

// Opens the queue-manager object for inquiry and reads one 48-byte name.
uint32_t zvo::mca::flow::inquire_qm_name(cccWORK *w, const char *qmgr, int32_t selector, char *out) {
  KVOD od = KVOD_DEFAULT;
  od.ObjectType = KVOT_Q_MGR;
  // Without a name the descriptor keeps its default queue manager name.
  if (qmgr != nullptr) std::memcpy(od.ObjectQMgrName, qmgr, 48);
  KVHOBJ h = KVHO_UNUSABLE_HOBJ;
  int32_t cc = 0, reason = 0;
  KVOPEN(w->hConn, &od, KVOO_INQUIRE, &h, &cc, &reason);
  if (cc == KVCC_FAILED)
    return record(w, rriRC_OPEN_FAILED, reason, 0, Text(), Text(w->QMName, 48), Text(w->QMName, 48));
  // Read into a local buffer first, so a failed inquiry leaves the caller's field as it was. The
  // 48 bytes are copied without adding a terminator.
  char value[48];
  KVINQ(w->hConn, h, 1, &selector, 0, nullptr, 48, value, &cc, &reason);
  uint32_t rc = 0;
  if (cc == KVCC_FAILED)
    rc = record(w, rriRC_INQUIRE_FAILED, reason, 0, Text(), Text(w->QMName, 48), Text(w->QMName, 48));
  else
    std::memcpy(out, value, 48);
  // The close has its own result variables and runs after a failed inquiry too, so the handle is
  // not leaked and the inquiry's return code stands.
  int32_t ccc = 0, rcc = 0;
  KVCLOSE(w->hConn, &h, KVCO_NONE, &ccc, &rcc);
  return rc;
}

extern "C" ZVO_API uint32_t rrxQueryQMName(cccWORK *pWork) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rrxQueryQMName), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr) return tg.exit(cccRC_BAD_BLOCK);
    // The name is written over the work's own QMName. On failure the old one remains and is the
    // name shown in the recorded error.
    return tg.exit(inquire_qm_name(pWork, nullptr, KVCA_Q_MGR_NAME, pWork->QMName));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t milliSleep(uint32_t Milliseconds) {
  sleep_ms(Milliseconds);
  return 0;
}
