// The owner's changes to the cache: adding objects or new versions of
// them with their cluster entries, and marking objects or memberships
// deleted or removed. Every record and entry is complete before the one
// store that makes it reachable, as readers walk without a lock.
#include "lib/cluster/cluster_internal.h"
#include "lib/common/trace_guard.h"
#include "zvo/channel.h"
#include "zvo/command.h"

namespace zvo::cluster {

uint32_t delete_channel(cccWORK *work, const char *name, rrxCHANNEL_DEF *def, rfxCACHE_HANDLE *h) {
  return rrxDeleteChannel(nullptr, name, def, work, h);
}
uint32_t write_channel_command(cccWORK *work, const char *name, const char *queue, uint32_t command) {
  return rriWriteChannelCommand(name, queue, static_cast<int32_t>(command), work);
}

namespace {

// Upper bound on the steps of a chain walk, 16,777,216, so that a damaged chain that loops back on
// itself ends the walk instead of hanging the process.
constexpr uint32_t kGuard = 1u << 24;

// While this header flag is set, the adds keep the CacheFlags the caller supplies, mark local
// objects as not reconciled, and neither adds nor deletes call rfiHardenObject.
bool restoring(const rfxCACHE_HANDLE *h) { return (h->pHeader->HeaderFlags & rfxHF_RESTORING) != 0; }

void raise_largest(rfxCACHE_HANDLE *h, int32_t seq) {
  if (static_cast<uint32_t>(seq) > h->pHeader->LargestSequence) h->pHeader->LargestSequence = static_cast<uint32_t>(seq);
}

// Copies a caller's entry into the cache; null when no entry is to be
// added (none given, or it is in the cache already).
uint32_t new_entry(cccWORK *work, rfxCACHE_HANDLE *h, uint32_t options, const rfxCLUSTER *given, rfxCLUSTER **out) {
  *out = nullptr;
  // An entry already in the cache yields 0 with *out null, so the callers neither chain it a
  // second time nor free it.
  if (given == nullptr || rfiPointerInCache(h, given)) return 0;
  uint32_t link = 0;
  if (uint32_t rc = rfiAllocCacheArea(work, h, 0, sizeof(rfxCLUSTER), &link)) return rc;
  auto *e = at<rfxCLUSTER>(h, link);
  std::memcpy(e, given, sizeof *e);
  e->Next = 0;
  // During a restore the copied flags stand, as the state comes from the caller; otherwise the
  // options alone decide between deleted and live.
  if (!restoring(h)) e->CacheFlags = (options & rfxAO_AS_DELETED) ? rfxCF_DELETED : rfxCF_LIVE;
  *out = e;
  return 0;
}

// Chains a new entry into an object's chain: after the entries of the
// same cluster (superseding the live one), else at the head.
template <typename Obj>
void chain_entry(rfxCACHE_HANDLE *h, Obj *obj, rfxCLUSTER *ne, bool local) {
  // match becomes the first entry of the same cluster that is not dead, last the end of its run.
  // For A, B, C and a new B2 the walk stops at C with match and last on B, giving A, B (changed),
  // B2, C. A later B3 passes the dead B, matches B2 and lands between B2 and C.
  rfxCLUSTER *match = nullptr, *last = nullptr;
  uint32_t guard = 0;
  for (rfxCLUSTER *e = first_entry(h, obj, obj->Clusters); e != nullptr && ++guard < kGuard; e = next_entry(h, e)) {
    // Dead entries are not compared, but last still moves over them, so a new entry goes behind
    // superseded ones that follow the match.
    if (e->CacheFlags & rfxCF_DEAD) {
      last = e;
      continue;
    }
    bool same = std::memcmp(e->Cluster, ne->Cluster, 48) == 0;
    if (match != nullptr && !same) break;
    if (match == nullptr && same) match = e;
    last = e;
  }
  if (match != nullptr) {
    rfxCLUSTER *after = next_entry(h, last);
    // The new entry gets its own Next before last->Next makes it reachable; a reader arriving
    // between the two stores still sees the old, whole chain.
    ne->Next = after ? link_from(h, ne, after) : 0;
    last->Next = link_from(h, last, ne);
    // Marked after the new entry is linked in. In the other order a reader could find the cluster
    // with no entry in force.
    match->CacheFlags = rfxCF_CHANGED;
  } else {
    rfxCLUSTER *first = first_entry(h, obj, obj->Clusters);
    ne->Next = first ? link_from(h, ne, first) : 0;
    obj->Clusters = link_from(h, obj, ne);
  }
  if (local) raise_largest(h, ne->Seq);
  // The object takes on the highest sequence number among the entries chained to it, and keeps its
  // own when that is higher.
  if (ne->Seq > obj->Seq) obj->Seq = ne->Seq;
  // A membership that is not deleted brings the object back to live, even when the object itself
  // was marked deleted before.
  if (ne->CacheFlags != rfxCF_DELETED) obj->CacheFlags = rfxCF_LIVE;
}

// Inserts link after *prev in a chain whose next fields lie at offset.
void insert_after(rfxCACHE_HANDLE *h, uint32_t *prev, uint32_t link, size_t offset) {
  // Fills the record's next field first and stores the link in *prev last; that second store is
  // what publishes the record in this index. prev may be a bucket head or the next field of
  // another record, and the rest of the record must be complete by now.
  auto *p = at<unsigned char>(h, link);
  *reinterpret_cast<uint32_t *>(p + offset) = *prev;
  *prev = link;
}

// The place after the last record whose key is not greater.
uint32_t *after_not_greater(rfxCACHE_HANDLE *h, uint32_t *head, const char *key, size_t key_offset, uint32_t len,
                            size_t next_offset) {
  // Returns the address of the link to overwrite, not a record. For keys A, C, C, D and key C this
  // is the next field of the second C, so equal keys stay in order of arrival; an empty chain
  // gives head itself.
  uint32_t *prev = head;
  uint32_t guard = 0;
  while (*prev != 0 && ++guard < kGuard) {
    auto *p = at<unsigned char>(h, *prev);
    if (p == nullptr || std::memcmp(p + key_offset, key, len) > 0) break;
    prev = reinterpret_cast<uint32_t *>(p + next_offset);
  }
  return prev;
}

// The place before the first record whose name is equal or greater.
uint32_t *before_not_less(rfxCACHE_HANDLE *h, uint32_t *head, const char *key, size_t key_offset,
                          size_t next_offset) {
  // For names A, C, C, D and name C this is the next field of A, so a new record comes before its
  // equals and the newest version is met first.
  uint32_t *prev = head;
  uint32_t guard = 0;
  while (*prev != 0 && ++guard < kGuard) {
    auto *p = at<unsigned char>(h, *prev);
    if (p == nullptr || std::memcmp(p + key_offset, key, 48) >= 0) break;
    prev = reinterpret_cast<uint32_t *>(p + next_offset);
  }
  return prev;
}

// The identity walk: the newest record of the same object among equal
// keys, and where a first version would go.
template <typename Rec, typename Same>
Rec *find_candidate(rfxCACHE_HANDLE *h, uint32_t *head, const char *key, size_t key_offset, uint32_t Rec::*next,
                    const Rec *probe, Same same, bool *key_seen) {
  // Relies on two orders: keys ascend, and the versions of one object stand side by side, oldest
  // first. With X1, X2, Y1 under one key, a probe for X ends on X2 and the walk stops at Y1. The
  // state of the records is not looked at, so a deleted or removed one can be the result.
  Rec *cand = nullptr;
  *key_seen = false;
  uint32_t guard = 0;
  for (uint32_t l = *head; l != 0 && ++guard < kGuard;) {
    auto *r = at<Rec>(h, l);
    if (r == nullptr) break;
    int c = std::memcmp(reinterpret_cast<unsigned char *>(r) + key_offset, key, 48);
    if (c > 0) break;
    // Advanced before the tests below, so that continue moves on to the next record.
    l = r->*next;
    if (c < 0) continue;
    *key_seen = true;
    if (same(&r->Object, &probe->Object)) {
      cand = r;
    } else if (cand != nullptr) {
      break;
    }
  }
  return cand;
}

// Sets the state on the whole chain whatever each entry's former state was, superseded entries
// included.
void mark_entries(rfxCACHE_HANDLE *h, const void *obj, uint32_t clusters, uint32_t state) {
  uint32_t guard = 0;
  for (rfxCLUSTER *e = first_entry(h, obj, clusters); e != nullptr && ++guard < kGuard; e = next_entry(h, e))
    e->CacheFlags = state;
}

// Puts a message holding nothing but a command header on the cluster transmit queue,
// non-persistent, with the channel name in the correlation id.
void put_delete_notice(cccWORK *work, const char *channel) {
  KVOD od = KVOD_DEFAULT;
  std::memset(od.ObjectName, ' ', 48);
  std::memcpy(od.ObjectName, rfxTRANSMIT_QUEUE, sizeof(rfxTRANSMIT_QUEUE) - 1);
  KVMD md = KVMD_DEFAULT;
  std::memcpy(md.Format, "KVADMIN ", 8);
  md.Priority = 1;
  md.Persistence = 0;
  // The 20-byte channel name and 4 blanks fill the 24 bytes of the correlation id.
  std::memcpy(md.CorrelId, channel, 20);
  std::memset(md.CorrelId + 20, ' ', 4);
  std::memset(md.AccountingToken, 0, sizeof md.AccountingToken);
  KVPMO pmo = KVPMO_DEFAULT;
  pmo.Options = 0x404;
  pcmCMD_HEADER hd{};
  hd.Type = 1;
  hd.Length = 36;
  hd.Version = 1;
  hd.Command = 24;
  hd.SeqNumber = 1;
  hd.Control = 1;
  int32_t cc = 0, reason = 0;
  // The outcome is not looked at: the notice is a courtesy to the delete in progress, which goes
  // on when the put fails.
  KVPUT1(work->hConn, &od, &md, &pmo, sizeof hd, &hd, &cc, &reason);
}

// The caller evaluates the condition and passes the result as ok. When it is false the cache error
// is recorded in the work and reported with a dump of the object's first dump bytes, and the
// caller returns without having allocated anything.
bool check_length(cccWORK *work, uint32_t fn, uint32_t probe, const char *title, const void *obj, uint32_t dump,
                  bool ok) {
  if (ok) return true;
  record(work, rfxRC_CACHE_ERROR);
  xcsDUMPPTR d{};
  xcsBuildDumpPtr(&d, title, obj, dump);
  failure(fn, probe, rfxRC_CACHE_ERROR, {d});
  return false;
}

// Has to run after State was copied from an earlier version, or that copy would overwrite the flag
// and the message id set here.
void apply_add_options(rfxCACHE_HANDLE *h, rfxRECORD_STATE *state, uint32_t options) {
  if (options & rfxAO_FROM_CHECKPOINT) state->Flags |= 0x1;
  if (options & rfxAO_SET_MSGID) std::memcpy(state->MsgId, h->LastMsgId, 24);
}

}  // namespace
}  // namespace zvo::cluster

using namespace zvo::cluster;
using zvo::TraceGuard;

extern "C" {

// Adds a queue object, a membership, or both. An object outside the cache is copied into a new
// record, which joins the name chain and the Ascii list; for one already in the cache just the
// entry is chained. Either way the record is hardened unless a restore is running. rfxDeleteCLQ
// comes here too, for objects it does not find.
uint32_t rfxAddCLQ(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Options, rfxCLUSTER_Q *pCLQ,
                   const rfxCLUSTER *pEntry, rfxCLUSTER_Q **ppObject) {
  TraceGuard tg(trace_id(zvo::fn20::rfxAddCLQ), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (hCache == nullptr || hCache->pHeader == nullptr || pCLQ == nullptr)
      return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    dbg(hCache, "Adding CLQ %.48s\n", pCLQ->QueueName);
    rfxCACHE_HEADER *hdr = hCache->pHeader;
    // Keeps the alias flag in step with the queue type. This writes to the caller's object, which
    // may be the cached one.
    if (pCLQ->QueueType == rfxQT_QMGR_ALIAS)
      pCLQ->QueueFlags |= rfxQF_QMGR_ALIAS;
    else
      pCLQ->QueueFlags &= ~rfxQF_QMGR_ALIAS;
    bool in_cache = rfiPointerInCache(hCache, pCLQ) != 0;
    if (!in_cache && !check_length(pWork, zvo::fn20::rfxAddCLQ, 1, "rfxCLUSTER_Q", pCLQ, sizeof(rfxCLUSTER_Q),
                                   pCLQ->Length == rfxCLUSTER_Q_PUBLIC))
      return tg.exit(rfxRC_CACHE_ERROR);
    rfxCLUSTER *ne = nullptr;
    if (uint32_t rc = new_entry(pWork, hCache, Options, pEntry, &ne)) return tg.exit(rc);
    // No chain leads to the new entry until chain_entry runs; pending holds its link meanwhile, or
    // 0 when there is no entry.
    InFlight pending(ne ? link_of(hCache, ne) : 0);
    rfxCLQ_RECORD *rec;
    if (in_cache) {
      rec = record_of(pCLQ);
    } else {
      uint32_t link = 0;
      if (uint32_t rc = rfiAllocCacheArea(pWork, hCache, 0, sizeof(rfxCLQ_RECORD), &link)) {
        // Nothing refers to the entry yet, so it can be given back at once.
        if (ne) rfiFreeCacheArea(pWork, hCache, 0, link_of(hCache, ne));
        return tg.exit(rc);
      }
      rec = at<rfxCLQ_RECORD>(hCache, link);
      std::memset(rec, 0, sizeof *rec);
      std::memcpy(&rec->Object, pCLQ, sizeof(rfxCLUSTER_Q));
      // The copied link belongs to the caller's object; the chain is set below from the previous
      // version, or by chain_entry.
      rec->Object.Clusters = 0;
      if (!restoring(hCache)) rec->Object.CacheFlags = (Options & rfxAO_AS_DELETED) ? rfxCF_DELETED : rfxCF_LIVE;
      uint32_t *head = bucket(hCache, rfxHT_CLQ, rec->Object.QueueName);
      if (head == nullptr) return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
      bool seen = false;
      rfxCLQ_RECORD *cand =
          find_candidate(hCache, head, rec->Object.QueueName, offsetof(rfxCLQ_RECORD, Object.QueueName),
                         &rfxCLQ_RECORD::Next, rec,
                         [](const rfxCLUSTER_Q *a, const rfxCLUSTER_Q *b) { return rfiSameClq(a, b) != 0; }, &seen);
      // First version of this queue: its queue manager is looked up by UUID. The chain ascends by
      // UUID, so a greater one ends the search. Without a hit Qmgr stays 0; rfxAddCLQMGR calls
      // set_queues when the first record with that UUID arrives.
      if (cand == nullptr) {
        uint32_t *uh = bucket(hCache, rfxHT_CLQMGR_UUID, rec->Object.UUID);
        uint32_t guard = 0;
        for (uint32_t l = uh ? *uh : 0; l != 0 && ++guard < (1u << 24);) {
          auto *m = at<rfxCLQMGR_RECORD>(hCache, l);
          if (m == nullptr) break;
          int c = std::memcmp(m->Object.UUID, rec->Object.UUID, 48);
          if (c > 0) break;
          if (c == 0) {
            rec->Qmgr = l;
            break;
          }
          l = m->nUUID;
        }
        apply_add_options(hCache, &rec->State, Options);
        insert_after(hCache,
                     after_not_greater(hCache, head, rec->Object.QueueName, offsetof(rfxCLQ_RECORD, Object.QueueName),
                                       48, offsetof(rfxCLQ_RECORD, Next)),
                     link, offsetof(rfxCLQ_RECORD, Next));
      } else {
        // A new version points back to the one it replaces and takes over its state, queue manager
        // and memberships. The cluster entries are not copied: the link is made anew for this
        // object and leads into the same chain.
        rec->Prev = link_of(hCache, cand);
        std::memcpy(&rec->State, &cand->State, sizeof rec->State);
        apply_add_options(hCache, &rec->State, Options);
        rfxCLUSTER *first = first_entry(hCache, &cand->Object, cand->Object.Clusters);
        rec->Object.Clusters = first ? link_from(hCache, &rec->Object, first) : 0;
        rec->Qmgr = cand->Qmgr;
        // In a restore the inherited memberships are marked removed. chain_entry then finds no
        // match among them and puts the entry restored with this version at the head.
        if (restoring(hCache)) mark_entries(hCache, &rec->Object, rec->Object.Clusters, rfxCF_REMOVED);
        // Directly behind its predecessor, which keeps the versions adjacent as find_candidate
        // requires.
        insert_after(hCache, &cand->Next, link, offsetof(rfxCLQ_RECORD, Next));
        // The old version is retired after the new one can be reached, so a reader without a lock
        // does not find the queue missing in between.
        cand->Object.CacheFlags = rfxCF_CHANGED;
      }
      if (rec->Object.QueueFlags & rfxQF_LOCAL) raise_largest(hCache, rec->Object.Seq);
      insert_after(hCache,
                   before_not_less(hCache, &hdr->AsciiCLQ, rec->Object.QueueName,
                                   offsetof(rfxCLQ_RECORD, Object.QueueName), offsetof(rfxCLQ_RECORD, Ascii)),
                   link, offsetof(rfxCLQ_RECORD, Ascii));
    }
    rfxCLUSTER_Q *obj = &rec->Object;
    bool local = (obj->QueueFlags & rfxQF_LOCAL) != 0;
    if (ne != nullptr) chain_entry(hCache, obj, ne, local);
    if (restoring(hCache)) {
      if (local) {
        obj->QueueFlags |= rfxQF_NOT_RECONCILED;
        if (ne) ne->ClusFlags |= 0x80000000u;
      }
    } else if (uint32_t rc = rfiHardenObject(pWork, hCache, rfiACT_ADD_CLQ, rec, obj)) {
      return tg.exit(rc);
    }
    hCache->Counts[rfxCOUNT_ADD_CLQ]++;
    if (ppObject != nullptr) *ppObject = obj;
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

// Works like rfxAddCLQ, but the record is of variable length and joins four indexes: UUID, queue
// manager name, channel name and the Ascii list. The UUID chain carries the identity of the
// object.
uint32_t rfxAddCLQMGR(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Options, rfxCLUSTER_Q_MGR *pCLQMGR,
                      const rfxCLUSTER *pEntry, rfxCLUSTER_Q_MGR **ppObject) {
  TraceGuard tg(trace_id(zvo::fn20::rfxAddCLQMGR), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (hCache == nullptr || hCache->pHeader == nullptr || pCLQMGR == nullptr)
      return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    dbg(hCache, "Adding CLQMGR %.48s\n", pCLQMGR->QMName);
    rfxCACHE_HEADER *hdr = hCache->pHeader;
    bool in_cache = rfiPointerInCache(hCache, pCLQMGR) != 0;
    if (!in_cache &&
        !check_length(
            pWork, zvo::fn20::rfxAddCLQMGR, 2, "rfxCLUSTER_Q_MGR", pCLQMGR, sizeof(rfxCLUSTER_Q_MGR),
            pCLQMGR->Length == rfxCLUSTER_Q_MGR_PUBLIC && pCLQMGR->ChannelDef.ExitListsLen <= rrxEXIT_LISTS_MAX))
      return tg.exit(rfxRC_CACHE_ERROR);
    rfxCLUSTER *ne = nullptr;
    if (uint32_t rc = new_entry(pWork, hCache, Options, pEntry, &ne)) return tg.exit(rc);
    InFlight pending(ne ? link_of(hCache, ne) : 0);
    rfxCLQMGR_RECORD *rec;
    if (in_cache) {
      rec = record_of(pCLQMGR);
    } else {
      // The size depends on the exit lists behind the channel definition, whose length
      // check_length has bounded above for an object from outside the cache.
      uint32_t size = clqmgr_size(pCLQMGR);
      uint32_t link = 0;
      if (uint32_t rc = rfiAllocCacheArea(pWork, hCache, 0, kClqMgrRecordObject + size, &link)) {
        if (ne) rfiFreeCacheArea(pWork, hCache, 0, link_of(hCache, ne));
        return tg.exit(rc);
      }
      rec = at<rfxCLQMGR_RECORD>(hCache, link);
      // Clears just the part in front of Object; the copy that follows fills the rest of the
      // allocation.
      std::memset(rec, 0, kClqMgrRecordObject);
      std::memcpy(&rec->Object, pCLQMGR, size);
      rfxCLUSTER_Q_MGR *o = &rec->Object;
      o->Clusters = 0;
      // Made to point at the channel definition inside this copy, in place of the link brought
      // along from the caller's object.
      o->ChannelDefLink = link_from(hCache, o, &o->ChannelDef);
      std::memcpy(o->ChannelDef.ShortConName, o->ChannelDef.ConName, 20);
      if (!restoring(hCache)) o->CacheFlags = (Options & rfxAO_AS_DELETED) ? rfxCF_DELETED : rfxCF_LIVE;
      // The three buckets are looked up before anything is linked, so a failure here leaves the
      // chains as they were.
      uint32_t *uh = bucket(hCache, rfxHT_CLQMGR_UUID, o->UUID);
      uint32_t *nh = bucket(hCache, rfxHT_CLQMGR_NAME, o->QMName);
      uint32_t *ch = bucket(hCache, rfxHT_CLQMGR_CHL, o->ChannelDef.ChannelName);
      if (uh == nullptr || nh == nullptr || ch == nullptr) return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
      bool uuid_seen = false;
      rfxCLQMGR_RECORD *cand = find_candidate(
          hCache, uh, o->UUID, offsetof(rfxCLQMGR_RECORD, Object.UUID), &rfxCLQMGR_RECORD::nUUID, rec,
          [](const rfxCLUSTER_Q_MGR *a, const rfxCLUSTER_Q_MGR *b) { return rfiSameClqMgr(a, b) != 0; }, &uuid_seen);
      // Unlike in rfxAddCLQ, only a live predecessor hands on its state, channel state and
      // memberships. A deleted one still fixes the place in the UUID chain below, but the new
      // record starts afresh.
      if (cand != nullptr && (cand->Object.CacheFlags & rfxCF_LIVE)) {
        rec->Prev = link_of(hCache, cand);
        std::memcpy(&rec->State, &cand->State, sizeof rec->State);
        o->ChannelState = cand->Object.ChannelState;
        o->ChlSeq = cand->Object.ChlSeq;
        rfxCLUSTER *first = first_entry(hCache, &cand->Object, cand->Object.Clusters);
        o->Clusters = first ? link_from(hCache, o, first) : 0;
        if (restoring(hCache)) mark_entries(hCache, o, o->Clusters, rfxCF_REMOVED);
      }
      apply_add_options(hCache, &rec->State, Options);
      // The other indexes first, then the identity chain.
      insert_after(hCache,
                   after_not_greater(hCache, nh, o->QMName, offsetof(rfxCLQMGR_RECORD, Object.QMName), 48,
                                     offsetof(rfxCLQMGR_RECORD, nQmgr)),
                   link, offsetof(rfxCLQMGR_RECORD, nQmgr));
      // Channel names are 20 bytes, against 48 for the other keys.
      insert_after(hCache,
                   after_not_greater(hCache, ch, o->ChannelDef.ChannelName,
                                     offsetof(rfxCLQMGR_RECORD, Object.ChannelDef.ChannelName), 20,
                                     offsetof(rfxCLQMGR_RECORD, nCh)),
                   link, offsetof(rfxCLQMGR_RECORD, nCh));
      if (cand != nullptr) {
        insert_after(hCache, &cand->nUUID, link, offsetof(rfxCLQMGR_RECORD, nUUID));
        cand->Object.CacheFlags = rfxCF_CHANGED;
      } else {
        insert_after(hCache,
                     after_not_greater(hCache, uh, o->UUID, offsetof(rfxCLQMGR_RECORD, Object.UUID), 48,
                                       offsetof(rfxCLQMGR_RECORD, nUUID)),
                     link, offsetof(rfxCLQMGR_RECORD, nUUID));
      }
      // uuid_seen is true when the UUID was in the chain at all, even under another identity, so
      // set_queues runs for the first record of a UUID and not for later versions.
      if (!uuid_seen) set_queues(hCache, o->UUID, rec);
      if (o->QMFlags & rfxQMF_LOCAL) raise_largest(hCache, o->Seq);
      insert_after(hCache,
                   before_not_less(hCache, &hdr->AsciiCLQMGR, o->QMName, offsetof(rfxCLQMGR_RECORD, Object.QMName),
                                   offsetof(rfxCLQMGR_RECORD, Ascii)),
                   link, offsetof(rfxCLQMGR_RECORD, Ascii));
    }
    rfxCLUSTER_Q_MGR *obj = &rec->Object;
    bool local = (obj->QMFlags & rfxQMF_LOCAL) != 0;
    if (ne != nullptr) chain_entry(hCache, obj, ne, local);
    if (restoring(hCache)) {
      if (local) {
        obj->QMFlags |= rfxQMF_NOT_RECONCILED;
        if (ne) ne->ClusFlags |= 0x80000000u;
      }
    } else if (uint32_t rc = rfiHardenObject(pWork, hCache, rfiACT_ADD_CLQMGR, rec, obj)) {
      return tg.exit(rc);
    }
    hCache->Counts[rfxCOUNT_ADD_CLQMGR]++;
    if (ppObject != nullptr) *ppObject = obj;
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

// Subscriptions have no cluster entries, so one already in the cache is not relinked but just
// hardened again and counted.
uint32_t rfxAddCLSUB(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Options, rfxCLUSTER_SUB *pCLSUB,
                     rfxCLUSTER_SUB **ppObject) {
  TraceGuard tg(trace_id(zvo::fn20::rfxAddCLSUB), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (hCache == nullptr || hCache->pHeader == nullptr || pCLSUB == nullptr)
      return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    dbg(hCache, "Adding CLSUB %.48s\n", pCLSUB->SubName);
    rfxCACHE_HEADER *hdr = hCache->pHeader;
    rfxCLSUB_RECORD *rec;
    if (rfiPointerInCache(hCache, pCLSUB)) {
      rec = record_of(pCLSUB);
      if (ppObject != nullptr) *ppObject = pCLSUB;
    } else {
      // The object's own length decides what is copied: it must hold the
      // fields read here and fit a repository record.
      if (!check_length(pWork, zvo::fn20::rfxAddCLSUB, 3, "rfxCLUSTER_SUB", pCLSUB, sizeof(rfxCLUSTER_SUB),
                        pCLSUB->Length >= sizeof(rfxCLUSTER_SUB) && pCLSUB->Length <= rfxCLUSTER_SUB_MAX))
        return tg.exit(rfxRC_CACHE_ERROR);
      // Length covers the fixed fields and whatever follows them, and exactly that many bytes are
      // allocated behind the record head and copied.
      uint32_t len = pCLSUB->Length;
      uint32_t link = 0;
      if (uint32_t rc = rfiAllocCacheArea(pWork, hCache, 0, kClSubRecordObject + len, &link)) return tg.exit(rc);
      rec = at<rfxCLSUB_RECORD>(hCache, link);
      std::memset(rec, 0, kClSubRecordObject);
      std::memcpy(&rec->Object, pCLSUB, len);
      rfxCLUSTER_SUB *o = &rec->Object;
      if (!restoring(hCache)) o->CacheFlags = (Options & rfxAO_AS_DELETED) ? rfxCF_DELETED : rfxCF_LIVE;
      // Set before the record is linked, so unlike the other two adds the caller has the object's
      // address even when a later step fails.
      if (ppObject != nullptr) *ppObject = o;
      uint32_t *head = bucket(hCache, rfxHT_CLSUB, o->SubName);
      if (head == nullptr) return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
      bool seen = false;
      rfxCLSUB_RECORD *cand = find_candidate(
          hCache, head, o->SubName, offsetof(rfxCLSUB_RECORD, Object.SubName), &rfxCLSUB_RECORD::Next, rec,
          [](const rfxCLUSTER_SUB *a, const rfxCLUSTER_SUB *b) { return rfiSameClSub(a, b) != 0; }, &seen);
      if (cand != nullptr) {
        std::memcpy(&rec->State, &cand->State, sizeof rec->State);
        apply_add_options(hCache, &rec->State, Options);
        insert_after(hCache, &cand->Next, link, offsetof(rfxCLSUB_RECORD, Next));
        cand->Object.CacheFlags = rfxCF_CHANGED;
      } else {
        apply_add_options(hCache, &rec->State, Options);
        insert_after(hCache,
                     after_not_greater(hCache, head, o->SubName, offsetof(rfxCLSUB_RECORD, Object.SubName), 48,
                                       offsetof(rfxCLSUB_RECORD, Next)),
                     link, offsetof(rfxCLSUB_RECORD, Next));
      }
      if (o->SubFlags & rfxSF_LOCAL) raise_largest(hCache, o->Seq);
      insert_after(hCache,
                   before_not_less(hCache, &hdr->AsciiCLSUB, o->SubName, offsetof(rfxCLSUB_RECORD, Object.SubName),
                                   offsetof(rfxCLSUB_RECORD, Ascii)),
                   link, offsetof(rfxCLSUB_RECORD, Ascii));
    }
    if (!restoring(hCache)) {
      if (uint32_t rc = rfiHardenObject(pWork, hCache, rfiACT_ADD_CLSUB, rec, &rec->Object)) return tg.exit(rc);
    }
    hCache->Counts[rfxCOUNT_ADD_CLSUB]++;
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

}  // extern "C"

namespace zvo::cluster {
namespace {

// The record a delete works on: by identity or by the object's address,
// the first one neither changed nor removed.
template <typename Rec, typename Obj, typename Same>
Rec *find_for_delete(rfxCACHE_HANDLE *h, uint32_t *head, uint32_t Rec::*next, Obj *given, bool by_identity,
                     Same same) {
  // With by_identity the given object may be a copy; without it the address must be that of the
  // cached object, so a copy is not found. A null head gives null. Deleted records are still
  // returned, which lets a later call turn deleted into removed.
  uint32_t guard = 0;
  for (uint32_t l = head ? *head : 0; l != 0 && ++guard < kGuard;) {
    auto *r = at<Rec>(h, l);
    if (r == nullptr) break;
    l = r->*next;
    if (r->Object.CacheFlags & rfxCF_DEAD) continue;
    if (by_identity ? same(&r->Object, given) : &r->Object == given) return r;
  }
  return nullptr;
}

// The probe may lie outside the cache, as just its 48-byte cluster name is compared. An entry
// marked deleted still counts as found.
rfxCLUSTER *find_entry(rfxCACHE_HANDLE *h, const void *obj, uint32_t clusters, const rfxCLUSTER *probe) {
  uint32_t guard = 0;
  for (rfxCLUSTER *e = first_entry(h, obj, clusters); e != nullptr && ++guard < kGuard; e = next_entry(h, e)) {
    if (e->CacheFlags & rfxCF_DEAD) continue;
    if (std::memcmp(e->Cluster, probe->Cluster, 48) == 0) return e;
  }
  return nullptr;
}

// After one entry changed state: the object's state from all entries;
// 0 while one is still live.
uint32_t combined_state(rfxCACHE_HANDLE *h, const void *obj, uint32_t clusters) {
  // Deleted outweighs removed: entries removed and deleted give deleted, removed and changed give
  // removed, and a single live one gives 0. An empty chain would give removed, but the callers
  // come here after changing an entry of the chain.
  bool deleted = false;
  uint32_t guard = 0;
  for (rfxCLUSTER *e = first_entry(h, obj, clusters); e != nullptr && ++guard < kGuard; e = next_entry(h, e)) {
    if (e->CacheFlags & rfxCF_LIVE) return 0;
    if (e->CacheFlags & rfxCF_DELETED) deleted = true;
  }
  return deleted ? rfxCF_DELETED : rfxCF_REMOVED;
}

// Accepts a cached object together with the membership to end, or a copy without an entry to
// delete the whole object. A copy with an entry needs rfxDO_ADD_IF_MISSING. As a copy cannot match
// by address, it is found just with rfxDO_BY_IDENTITY.
bool refuse(cccWORK *work, rfxCACHE_HANDLE *h, const void *obj, const rfxCLUSTER *entry, uint32_t options) {
  if (obj == nullptr) return true;
  bool in_cache = rfiPointerInCache(h, obj) != 0;
  if (in_cache && entry == nullptr) return true;
  if (!in_cache && entry != nullptr && !(options & rfxDO_ADD_IF_MISSING)) return true;
  (void)work;
  return false;
}

}  // namespace
}  // namespace zvo::cluster

extern "C" {

// Changes states and unlinks nothing, so readers in the middle of a walk keep their place. With an
// entry one membership ends, without one the whole object.
uint32_t rfxDeleteCLQ(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Options, rfxCLUSTER_Q *pCLQ,
                      const rfxCLUSTER *pEntry, rfxCLUSTER_Q **ppObject) {
  TraceGuard tg(trace_id(zvo::fn20::rfxDeleteCLQ), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (ppObject != nullptr) *ppObject = nullptr;
    if (hCache == nullptr || hCache->pHeader == nullptr || refuse(pWork, hCache, pCLQ, pEntry, Options))
      return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    dbg(hCache, "Deleting CLQ %.48s\n", pCLQ->QueueName);
    rfxCLQ_RECORD *rec = find_for_delete(
        hCache, bucket(hCache, rfxHT_CLQ, pCLQ->QueueName), &rfxCLQ_RECORD::Next, pCLQ,
        (Options & rfxDO_BY_IDENTITY) != 0,
        [](const rfxCLUSTER_Q *a, const rfxCLUSTER_Q *b) { return rfiSameClq(a, b) != 0; });
    rfxCLUSTER *entry = nullptr;
    // The caller's entry serves as a probe; the state is changed on the entry in the object's own
    // chain.
    if (rec != nullptr && pEntry != nullptr) entry = find_entry(hCache, &rec->Object, rec->Object.Clusters, pEntry);
    // An object that lacks the named membership counts as missing too. Options is passed on
    // unchanged, so rfxAddCLQ reads its own rfxAO_ bits from the same word and adds the object as
    // deleted if rfxAO_AS_DELETED is among them.
    if (rec == nullptr || (pEntry != nullptr && entry == nullptr)) {
      if (Options & rfxDO_ADD_IF_MISSING) return tg.exit(rfxAddCLQ(pWork, hCache, Options, pCLQ, pEntry, ppObject));
      return tg.exit(rfxRC_NOT_FOUND);
    }
    rfxCLUSTER_Q *obj = &rec->Object;
    uint32_t state = (Options & rfxDO_REMOVE) ? rfxCF_REMOVED : rfxCF_DELETED;
    bool restore = restoring(hCache);
    if (entry == nullptr) {
      obj->CacheFlags = state;
      mark_entries(hCache, obj, obj->Clusters, state);
    } else {
      entry->CacheFlags = state;
      uint32_t combined = combined_state(hCache, obj, obj->Clusters);
      // The queue is still live in another cluster. It is hardened as an add because it goes on
      // existing, and it does not count as a delete.
      if (combined == 0) {
        if (ppObject != nullptr) *ppObject = obj;
        return tg.exit(restore ? 0 : rfiHardenObject(pWork, hCache, rfiACT_ADD_CLQ, rec, obj));
      }
      obj->CacheFlags = combined;
    }
    if (!restore) {
      char action = rfiACT_ADD_CLQ;
      // Tests the object's resulting state, not the option. Removing one membership while another
      // is merely deleted leaves the object deleted: it keeps its message id and is hardened with
      // the add action. A removed one loses the id and takes the delete action.
      if (obj->CacheFlags & rfxCF_REMOVED) {
        std::memset(rec->State.MsgId, 0, 24);
        action = rfiACT_DELETE_CLQ;
      }
      if (uint32_t rc = rfiHardenObject(pWork, hCache, action, rec, obj)) return tg.exit(rc);
    }
    if (obj->QueueFlags & rfxQF_LOCAL) raise_largest(hCache, obj->Seq);
    hCache->Counts[rfxCOUNT_DELETE_CLQ]++;
    if (ppObject != nullptr) *ppObject = obj;
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

// Follows rfxDeleteCLQ, with a channel to take care of: the object's new state is held back until
// the channel has been dealt with, so that a failed channel delete can leave the queue manager in
// place.
uint32_t rfxDeleteCLQMGR(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Options, rfxCLUSTER_Q_MGR *pCLQMGR,
                         const rfxCLUSTER *pEntry, rfxCLUSTER_Q_MGR **ppObject) {
  TraceGuard tg(trace_id(zvo::fn20::rfxDeleteCLQMGR), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (ppObject != nullptr) *ppObject = nullptr;
    if (hCache == nullptr || hCache->pHeader == nullptr || refuse(pWork, hCache, pCLQMGR, pEntry, Options))
      return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    dbg(hCache, "Deleting CLQMGR %.48s\n", pCLQMGR->QMName);
    rfxCLQMGR_RECORD *rec = find_for_delete(
        hCache, bucket(hCache, rfxHT_CLQMGR_UUID, pCLQMGR->UUID), &rfxCLQMGR_RECORD::nUUID, pCLQMGR,
        (Options & rfxDO_BY_IDENTITY) != 0,
        [](const rfxCLUSTER_Q_MGR *a, const rfxCLUSTER_Q_MGR *b) { return rfiSameClqMgr(a, b) != 0; });
    rfxCLUSTER *entry = nullptr;
    if (rec != nullptr && pEntry != nullptr) entry = find_entry(hCache, &rec->Object, rec->Object.Clusters, pEntry);
    if (rec == nullptr || (pEntry != nullptr && entry == nullptr)) {
      if (Options & rfxDO_ADD_IF_MISSING)
        return tg.exit(rfxAddCLQMGR(pWork, hCache, Options, pCLQMGR, pEntry, ppObject));
      return tg.exit(rfxRC_NOT_FOUND);
    }
    rfxCLUSTER_Q_MGR *obj = &rec->Object;
    uint32_t state = (Options & rfxDO_REMOVE) ? rfxCF_REMOVED : rfxCF_DELETED;
    bool restore = restoring(hCache);
    uint32_t obj_state = state;
    uint32_t entry_before = 0;
    if (entry != nullptr) {
      // Kept so that the membership can be put back if the channel cannot be deleted.
      entry_before = entry->CacheFlags;
      entry->CacheFlags = state;
      obj_state = combined_state(hCache, obj, obj->Clusters);
      if (obj_state == 0) {
        if (ppObject != nullptr) *ppObject = obj;
        return tg.exit(restore ? 0 : rfiHardenObject(pWork, hCache, rfiACT_ADD_CLQMGR, rec, obj));
      }
    }
    if (!(Options & rfxDO_KEEP_CHANNEL)) {
      uint32_t count = 0;
      // Counts the live queue managers that share the channel name. This object's own state is not
      // stored yet, so while live it is among them, and a count of 1 means that no other uses the
      // channel.
      uint32_t rc = rfxQueryCLQMGR(pWork, hCache, rfxCF_LIVE, 0, rfxKEY_CHANNEL, obj->ChannelDef.ChannelName, &count,
                                   nullptr, (Options & rfxDO_NO_WAIT) ? rfxQO_NO_WAIT : 0, nullptr);
      if (rc != 0) return tg.exit(rc);
      // The channel is deleted when this live object is its last user and carries the AUTO flag
      // without the DEF flag; a channel with both flags set stays.
      if (count <= 1 && (obj->CacheFlags & rfxCF_LIVE) &&
          (obj->QMFlags & (rfxQMF_CLUSSDR_DEF | rfxQMF_CLUSSDR_AUTO)) == rfxQMF_CLUSSDR_AUTO) {
        // On failure the delete is called off: the object is flagged rfxQMF_TBD, the error
        // reported, the membership restored and the record hardened as still existing. The caller
        // gets the result of the hardening, not the channel's error.
        if (ZVO_FAILED(delete_channel(pWork, obj->ChannelDef.ChannelName, &obj->ChannelDef, hCache))) {
          obj->QMFlags |= rfxQMF_TBD;
          if (pWork != nullptr && pWork->ErrorBlock.RetCode != 0)
            rrxReportError(pWork->Subpool, &pWork->ErrorBlock, xcsDEST_DEFAULT);
          if (entry != nullptr) entry->CacheFlags = entry_before;
          return tg.exit(rfiHardenObject(pWork, hCache, rfiACT_ADD_CLQMGR, rec, obj));
        }
      }
      obj->CacheFlags = obj_state;
      // Others still use the channel, so it stays and a notice naming it is put.
      if (count > 1) put_delete_notice(pWork, obj->ChannelDef.ChannelName);
    } else {
      obj->CacheFlags = obj_state;
    }
    // Left until here so that the way out above, after a failed channel delete, finds the
    // memberships of a whole-object delete untouched.
    if (entry == nullptr) mark_entries(hCache, obj, obj->Clusters, state);
    if (!restore) {
      char action = rfiACT_ADD_CLQMGR;
      if (obj->CacheFlags & rfxCF_REMOVED) {
        std::memset(rec->State.MsgId, 0, 24);
        action = rfiACT_DELETE_CLQMGR;
      }
      if (uint32_t rc = rfiHardenObject(pWork, hCache, action, rec, obj)) return tg.exit(rc);
    }
    if (obj->QMFlags & rfxQMF_LOCAL) raise_largest(hCache, obj->Seq);
    hCache->Counts[rfxCOUNT_DELETE_CLQMGR]++;
    if (ppObject != nullptr) *ppObject = obj;
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

// The short form of the delete: with no memberships there is no state to combine and refuse is not
// called, so a cached subscription may be given by its address alone.
uint32_t rfxDeleteCLSUB(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Options, rfxCLUSTER_SUB *pCLSUB) {
  TraceGuard tg(trace_id(zvo::fn20::rfxDeleteCLSUB), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (hCache == nullptr || hCache->pHeader == nullptr || pCLSUB == nullptr)
      return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    dbg(hCache, "Deleting CLSUB %.48s\n", pCLSUB->SubName);
    rfxCLSUB_RECORD *rec = find_for_delete(
        hCache, bucket(hCache, rfxHT_CLSUB, pCLSUB->SubName), &rfxCLSUB_RECORD::Next, pCLSUB,
        (Options & rfxDO_BY_IDENTITY) != 0,
        [](const rfxCLUSTER_SUB *a, const rfxCLUSTER_SUB *b) { return rfiSameClSub(a, b) != 0; });
    if (rec == nullptr) {
      // The null means that the caller does not learn the address of the subscription added in its
      // place.
      if (Options & rfxDO_ADD_IF_MISSING) return tg.exit(rfxAddCLSUB(pWork, hCache, Options, pCLSUB, nullptr));
      return tg.exit(rfxRC_NOT_FOUND);
    }
    rfxCLUSTER_SUB *obj = &rec->Object;
    obj->CacheFlags = (Options & rfxDO_REMOVE) ? rfxCF_REMOVED : rfxCF_DELETED;
    if (!restoring(hCache)) {
      char action = rfiACT_ADD_CLSUB;
      // A deleted subscription is hardened with the add action and keeps its message id; a removed
      // one has the id cleared and is hardened with the delete action.
      if (obj->CacheFlags & rfxCF_REMOVED) {
        std::memset(rec->State.MsgId, 0, 24);
        action = rfiACT_DELETE_CLSUB;
      }
      if (uint32_t rc = rfiHardenObject(pWork, hCache, action, rec, obj)) return tg.exit(rc);
    }
    if (obj->SubFlags & rfxSF_LOCAL) raise_largest(hCache, obj->Seq);
    hCache->Counts[rfxCOUNT_DELETE_CLSUB]++;
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

}  // extern "C"
