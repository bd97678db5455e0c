// Finding cluster objects by key and walking all objects of a kind,
// without the cache mutex: each query is counted while it walks and
// registers what it returns, so the owner's collector frees none of it.
#include <algorithm>
#include <vector>

#include "lib/cluster/cluster_internal.h"
#include "lib/common/trace_guard.h"

namespace zvo::cluster {

// Answers keyed queries and runs enumerations over the cache's linked records. A keyed query
// hashes its key to a bucket, walks the sorted chain, filters by flags and fills the caller's
// array. It registers what it stored while still counted, then reports the number of matches,
// which may exceed the array. An enumeration follows one header chain instead, and holds a
// registration in place of the count while its callback runs. The small reset function at the top
// has the shape of such a callback.
uint32_t clear_chl_state(cccWORK *, void *object, void *) {
  auto *o = static_cast<rfxCLUSTER_Q_MGR *>(object);
  if (o != nullptr && (o->CacheFlags & rfxCF_LIVE)) o->ChannelState = 0;
  return 0;
}

namespace {

// Bounds each walk, so a chain damaged into a loop still ends.
constexpr uint32_t kGuard = 1u << 24;

// Counts the query for its life unless asked not to.
class QueryCount {
 public:
  QueryCount(cccWORK *work, rfxCACHE_HANDLE *h, bool count) : h_(h), counted_(count) {
    // This call also takes the count that end() later gives back.
    if (counted_) rfxWaitCollection(work, h_);
  }
  ~QueryCount() { end(); }
  // May be called early and again by the destructor; the flag makes sure that one count is given
  // back only once.
  void end() {
    if (counted_) uncount_query(h_);
    counted_ = false;
  }
  // Takes the count back after end(), and does nothing if it is still held, so the two calls stay
  // in balance.
  void again(cccWORK *work) {
    if (!counted_) {
      rfxWaitCollection(work, h_);
      counted_ = true;
    }
  }

 private:
  rfxCACHE_HANDLE *h_;
  bool counted_;
};

// Must run before the query's count is dropped, or the collector could free an object between the
// two. Without a set pointer nothing is registered, since the caller would have no handle to
// release. The owner is not registered either and gets set 0.
template <typename T>
void register_result(cccWORK *work, rfxCACHE_HANDLE *h, T **objects, uint32_t stored, int32_t *set) {
  if (set == nullptr) return;
  *set = 0;
  if (objects == nullptr || stored == 0 || is_owner(h)) return;
  int32_t s = 0;
  if (rfxRegister(work, h, stored, reinterpret_cast<void *const *>(objects), &s) == 0) *set = s;
}

// Where a counted object went: the object and its place in the array (-1
// when it did not fit).
template <typename T>
struct Counted {
  T *object;
  // Signed so that -1 can mark an object that was counted but not stored.
  int32_t index;
};

// Counts a matching object. A newer version of one already counted (it has
// a Prev and is the same object, by identity: Prev itself may name a freed
// area that now holds another object) takes that one's place, and its slot
// in the array; any other is counted, and stored while the array has room.
template <typename T>
void count_match(std::vector<Counted<T>> &counted, T **objects, uint32_t capacity, uint32_t *stored, uint32_t prev,
                 T *object, uint32_t (*same)(const T *, const T *)) {
  // Only a record with a Prev can replace an earlier one, so the others skip the search. With room
  // for one object, A gets slot 0 and B gets -1; a newer A then overwrites slot 0, while a newer B
  // changes only the counted list. The total stays 2.
  if (prev != 0) {
    for (Counted<T> &c : counted) {
      if (same(c.object, object) == 0) continue;
      c.object = object;
      if (c.index >= 0) objects[c.index] = object;
      return;
    }
  }
  int32_t index = -1;
  if (*stored < capacity) {
    objects[*stored] = object;
    index = static_cast<int32_t>((*stored)++);
  }
  counted.push_back({object, index});
}

// Run before the count is read as the array's capacity. A null object array is allowed and makes
// the query only count.
bool valid(cccWORK *work, rfxCACHE_HANDLE *h, uint32_t *count) {
  (void)work;
  return h != nullptr && h->pHeader != nullptr && count != nullptr;
}

// Walks one kind's chain through member pointers for the head, the next link and the flags, so one
// body serves all three record types. It returns 0 even when the callback stops it early.
template <typename Rec>
uint32_t enumerate(cccWORK *work, rfxCACHE_HANDLE *h, uint32_t rfxCACHE_HEADER::*head, uint32_t flag_mask,
                   rfxENUM_CALLBACK callback, void *user, uint32_t options, uint32_t Rec::*ascii,
                   uint32_t (*flags)(const Rec *)) {
  QueryCount q(work, h, (options & rfxEO_NO_WAIT) == 0);
  // The head only once the query is counted: a collection the count waited
  // for may have freed the record it named before.
  uint32_t guard = 0;
  for (uint32_t l = __atomic_load_n(&(h->pHeader->*head), __ATOMIC_SEQ_CST); l != 0 && ++guard < kGuard;) {
    auto *rec = at<Rec>(h, l);
    if (rec == nullptr) break;
    // Dead records can still be on the chain; they are stepped over without a callback, but their
    // link is still good to follow.
    if (rec->Object.CacheFlags & rfxCF_DEAD) {
      l = rec->*ascii;
      continue;
    }
    int32_t set = 0;
    void *obj = &rec->Object;
    // For a process other than the owner, this registration keeps the record from being freed once
    // the count is dropped on the next line. It must therefore come first.
    if (!is_owner(h)) rfxRegister(work, h, 1, &obj, &set);
    q.end();
    bool stop = false;
    // Every bit of the mask must be set here: mask 3 accepts flags 7 but not flags 1. The keyed
    // queue and queue manager queries accept a single common bit instead.
    if (callback != nullptr && (flag_mask == 0 || (flags(rec) & flag_mask) == flag_mask))
      stop = callback(work, obj, user) != 0;
    // Counted again before the record is let go, so the collector cannot
    // free it between its release and the step to the next record.
    if ((options & rfxEO_NO_WAIT) == 0) q.again(work);
    rfxDeregister(work, h, -1, &set);
    if (stop) break;
    // The link is read after the callback, so a record linked in behind this one meanwhile is
    // visited too.
    l = rec->*ascii;
  }
  return 0;
}

// One enumeration entry point: the walk of a kind's name-ordered chain.
template <typename Rec>
uint32_t enum_kind(zvo::fn20::Function function, cccWORK *work, rfxCACHE_HANDLE *h, uint32_t rfxCACHE_HEADER::*head,
                   uint32_t mask, rfxENUM_CALLBACK callback, void *user, uint32_t options,
                   uint32_t (*flags)(const Rec *)) {
  zvo::TraceGuard tg(trace_id(function), work ? work->pThreadEntry : nullptr);
  try {
    // Checked before the walk, because counting the query and loading the head both use the
    // handle.
    if (h == nullptr || h->pHeader == nullptr) return tg.exit(record(work, rfxRC_CACHE_ERROR));
    return tg.exit(enumerate<Rec>(work, h, head, mask, callback, user, options, &Rec::Ascii, flags));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(work, rfxRC_CACHE_ERROR)))
}

}  // namespace
}  // namespace zvo::cluster

using namespace zvo::cluster;
using zvo::TraceGuard;

extern "C" {

// On entry *pCount is the room in ppObjects, on return the number of matches. With room for 2 and
// 5 matches, two are stored and *pCount becomes 5, which tells the caller to retry with a larger
// array.
uint32_t rfxQueryCLQMGR(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t CacheMask, uint32_t QMFlagMask,
                        uint32_t KeyType, const char *pKey, uint32_t *pCount, rfxCLUSTER_Q_MGR **ppObjects,
                        uint32_t Options, int32_t *pSet) {
  TraceGuard tg(trace_id(zvo::fn20::rfxQueryCLQMGR), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pSet != nullptr) *pSet = 0;
    if (!valid(pWork, hCache, pCount)) return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    // A mask of 0 means live objects only, not no filter.
    if (CacheMask == 0) CacheMask = rfxCF_LIVE;
    uint32_t capacity = ppObjects ? *pCount : 0;
    *pCount = 0;
    uint32_t table;
    size_t key_offset, next_offset;
    // Each record is linked into three chains, one per key. The table, the key's offset and the
    // link's offset must belong together, or the walk would cross into another chain.
    switch (KeyType) {
      case rfxKEY_QMNAME:
        table = rfxHT_CLQMGR_NAME;
        key_offset = offsetof(rfxCLQMGR_RECORD, Object.QMName);
        next_offset = offsetof(rfxCLQMGR_RECORD, nQmgr);
        break;
      case rfxKEY_UUID:
        table = rfxHT_CLQMGR_UUID;
        key_offset = offsetof(rfxCLQMGR_RECORD, Object.UUID);
        next_offset = offsetof(rfxCLQMGR_RECORD, nUUID);
        break;
      case rfxKEY_CHANNEL:
        table = rfxHT_CLQMGR_CHL;
        key_offset = offsetof(rfxCLQMGR_RECORD, Object.ChannelDef.ChannelName);
        next_offset = offsetof(rfxCLQMGR_RECORD, nCh);
        break;
      // An unknown key type is not an error: the count is already 0 and the return code is 0, just
      // as for a null key.
      default: return tg.exit(0);
    }
    if (pKey == nullptr) return tg.exit(0);
    uint32_t klen = kKeyBytes[table];
    QueryCount q(pWork, hCache, (Options & rfxQO_NO_WAIT) == 0);
    uint32_t *head = bucket(hCache, table, pKey);
    std::vector<Counted<rfxCLUSTER_Q_MGR>> counted;
    uint32_t stored = 0;
    bool not_in_use = false;
    uint32_t guard = 0;
    for (uint32_t l = head ? *head : 0; l != 0 && ++guard < kGuard;) {
      auto *bytes = at<unsigned char>(hCache, l);
      if (bytes == nullptr) break;
      auto *rec = reinterpret_cast<rfxCLQMGR_RECORD *>(bytes);
      // The link to follow depends on the key type, so it is read by offset. It is taken before
      // the filters, so that each continue below moves on.
      uint32_t next = *reinterpret_cast<uint32_t *>(bytes + next_offset);
      int c = std::memcmp(bytes + key_offset, pKey, klen);
      // Chains are sorted by key bytes, so a greater key ends the search. Smaller keys are other
      // keys that hashed to the same bucket and are passed over.
      if (c > 0) break;
      l = next;
      if (c < 0) continue;
      rfxCLUSTER_Q_MGR *o = &rec->Object;
      if ((o->CacheFlags & CacheMask) == 0) continue;
      // Only noted here, before the flag filters, so a record they reject still explains an empty
      // result. The record itself is counted if it passes them.
      if ((o->QMFlags & rfxQMF_IN_USE) == 0) not_in_use = true;
      if (QMFlagMask != 0 && (o->QMFlags & QMFlagMask) == 0) continue;
      if ((Options & rfxQO_NO_LOCAL) && (o->QMFlags & rfxQMF_LOCAL)) continue;
      if (!(Options & rfxQO_INCLUDE_TBD) && (o->QMFlags & rfxQMF_TBD)) continue;
      // Identity is the UUID with the channel name, so one queue manager reached by two channels
      // counts as two objects.
      count_match(counted, ppObjects, capacity, &stored, rec->Prev, o, rfiSameClqMgr);
    }
    if (ppObjects != nullptr) register_result(pWork, hCache, ppObjects, stored, pSet);
    *pCount = static_cast<uint32_t>(counted.size());
    // The special code needs all three: the caller asked for the check, nothing was counted, and a
    // record that matched the key was not in use.
    uint32_t rc = (Options & rfxQO_INUSE_CHECK) && counted.empty() && not_in_use ? rfxRC_NOT_IN_USE : 0;
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

// A name may be found on several queue managers; pUUID narrows the result to one of them, and null
// accepts them all. Any one bit of QueueFlagMask is enough, and a mask of 0 filters nothing.
uint32_t rfxQueryCLQ(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t CacheMask, uint32_t QueueFlagMask,
                     const char *pQueueName, const char *pUUID, uint32_t *pCount, rfxCLUSTER_Q **ppObjects,
                     int32_t *pSet) {
  TraceGuard tg(trace_id(zvo::fn20::rfxQueryCLQ), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pSet != nullptr) *pSet = 0;
    if (!valid(pWork, hCache, pCount) || pQueueName == nullptr) return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    if (CacheMask == 0) CacheMask = rfxCF_LIVE;
    uint32_t capacity = ppObjects ? *pCount : 0;
    *pCount = 0;
    QueryCount q(pWork, hCache, true);
    uint32_t *head = bucket(hCache, rfxHT_CLQ, pQueueName);
    std::vector<Counted<rfxCLUSTER_Q>> counted;
    uint32_t stored = 0, guard = 0;
    for (uint32_t l = head ? *head : 0; l != 0 && ++guard < kGuard;) {
      auto *rec = at<rfxCLQ_RECORD>(hCache, l);
      if (rec == nullptr) break;
      // Compares the whole 48-byte field, so the caller must pass a full field and not a shorter
      // string.
      int c = std::memcmp(rec->Object.QueueName, pQueueName, 48);
      if (c > 0) break;
      l = rec->Next;
      if (c < 0) continue;
      rfxCLUSTER_Q *o = &rec->Object;
      if ((o->CacheFlags & CacheMask) == 0) continue;
      if (QueueFlagMask != 0 && (o->QueueFlags & QueueFlagMask) == 0) continue;
      if (pUUID != nullptr && std::memcmp(o->UUID, pUUID, 48) != 0) continue;
      // The same name under two UUIDs gives two results; only a newer version with both equal
      // replaces an earlier one.
      count_match(counted, ppObjects, capacity, &stored, rec->Prev, o, rfiSameClq);
    }
    if (ppObjects != nullptr) register_result(pWork, hCache, ppObjects, stored, pSet);
    *pCount = static_cast<uint32_t>(counted.size());
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

// Unlike the queue and queue manager queries, this one does not merge versions: each record that
// passes the filters is counted.
uint32_t rfxQueryCLSUB(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t CacheMask, uint32_t SubFlagMask,
                       const char *pSubName, uint32_t *pCount, rfxCLUSTER_SUB **ppObjects, int32_t *pSet) {
  TraceGuard tg(trace_id(zvo::fn20::rfxQueryCLSUB), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pSet != nullptr) *pSet = 0;
    if (!valid(pWork, hCache, pCount) || pSubName == nullptr) return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    if (CacheMask == 0) CacheMask = rfxCF_LIVE;
    uint32_t capacity = ppObjects ? *pCount : 0;
    uint32_t count = 0, stored = 0, guard = 0;
    QueryCount q(pWork, hCache, true);
    uint32_t *head = bucket(hCache, rfxHT_CLSUB, pSubName);
    for (uint32_t l = head ? *head : 0; l != 0 && ++guard < kGuard;) {
      auto *rec = at<rfxCLSUB_RECORD>(hCache, l);
      if (rec == nullptr) break;
      int c = std::memcmp(rec->Object.SubName, pSubName, 48);
      if (c > 0) break;
      l = rec->Next;
      if (c < 0) continue;
      if ((rec->Object.CacheFlags & CacheMask) == 0) continue;
      // All bits of the mask must be set. A mask of 0 passes every subscription, as 0 == 0.
      if ((rec->Object.SubFlags & SubFlagMask) != SubFlagMask) continue;
      ++count;
      if (stored < capacity) ppObjects[stored++] = &rec->Object;
    }
    if (ppObjects != nullptr) register_result(pWork, hCache, ppObjects, stored, pSet);
    *pCount = count;
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

// Joins queues with their queue managers: each result is a pair, so one queue whose manager has
// two usable records gives two entries with the same queue. The capacity comes from ppQMgrs alone,
// so ppQueues, if given, needs at least as much room.
uint32_t rfxQueryQCLQMGR(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t CacheMask, const char *pQueueName,
                         uint32_t *pCount, rfxCLUSTER_Q_MGR **ppQMgrs, rfxCLUSTER_Q **ppQueues, uint32_t Options,
                         uint32_t *pRefreshFlag, int32_t *pSetQMgrs, int32_t *pSetQueues) {
  TraceGuard tg(trace_id(zvo::fn20::rfxQueryQCLQMGR), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pSetQMgrs != nullptr) *pSetQMgrs = 0;
    if (pSetQueues != nullptr) *pSetQueues = 0;
    // Stays 1 unless a queue of this name that passes the filters has the refresh flag, which
    // turns it to 0.
    if (pRefreshFlag != nullptr) *pRefreshFlag = 1;
    if (!valid(pWork, hCache, pCount) || pQueueName == nullptr) return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    if (CacheMask == 0) CacheMask = rfxCF_LIVE;
    uint32_t capacity = ppQMgrs ? *pCount : 0;
    uint32_t count = 0, stored = 0, guard = 0;
    bool not_in_use = false;
    QueryCount q(pWork, hCache, true);
    uint32_t *head = bucket(hCache, rfxHT_CLQ, pQueueName);
    for (uint32_t l = head ? *head : 0; l != 0 && ++guard < kGuard;) {
      auto *rec = at<rfxCLQ_RECORD>(hCache, l);
      if (rec == nullptr) break;
      l = rec->Next;
      rfxCLUSTER_Q *qo = &rec->Object;
      if ((qo->CacheFlags & CacheMask) == 0) continue;
      if ((Options & rfxQO_NO_LOCAL) && (qo->QueueFlags & rfxQF_LOCAL)) continue;
      bool alias = qo->QueueType == rfxQT_QMGR_ALIAS;
      // The option selects one side or the other: with it only aliases pass, without it only
      // queues that are not aliases.
      if ((Options & rfxQO_QMGR_ALIAS) ? !alias : alias) continue;
      int c = std::memcmp(qo->QueueName, pQueueName, 48);
      if (c > 0) break;
      if (c < 0) continue;
      if ((qo->QueueFlags & rfxQF_REFRESH) && pRefreshFlag != nullptr) *pRefreshFlag = 0;
      uint32_t g2 = 0;
      // Starts at the manager record that set_queues linked to the queue and follows the UUID
      // chain. Records with equal UUIDs lie together there, so the first different UUID ends the
      // join.
      for (auto *m = at<rfxCLQMGR_RECORD>(hCache, rec->Qmgr);
           m != nullptr && std::memcmp(m->Object.UUID, qo->UUID, 48) == 0 && ++g2 < kGuard;
           m = at<rfxCLQMGR_RECORD>(hCache, m->nUUID)) {
        rfxCLUSTER_Q_MGR *o = &m->Object;
        if ((o->QMFlags & rfxQMF_CLUSRCVR_DEF) && alias) continue;
        if ((o->CacheFlags & CacheMask) == 0) continue;
        if (!(Options & rfxQO_INCLUDE_TBD) && (o->QMFlags & rfxQMF_TBD)) continue;
        // Here a manager not in use is left out of the result, where rfxQueryCLQMGR would still
        // count it. It is remembered only for the return code.
        if ((o->QMFlags & rfxQMF_IN_USE) == 0) {
          not_in_use = true;
          continue;
        }
        ++count;
        if (stored < capacity) {
          // Both arrays are filled at the same index, so entry i of one belongs to entry i of the
          // other.
          ppQMgrs[stored] = o;
          if (ppQueues != nullptr) ppQueues[stored] = qo;
          ++stored;
        }
      }
    }
    // Queue managers and queues get separate registrations, so the caller has two sets to give
    // back.
    if (ppQMgrs != nullptr) register_result(pWork, hCache, ppQMgrs, stored, pSetQMgrs);
    if (ppQueues != nullptr) register_result(pWork, hCache, ppQueues, stored, pSetQueues);
    *pCount = count;
    uint32_t rc = (Options & rfxQO_INUSE_CHECK) && count == 0 && not_in_use ? rfxRC_NOT_IN_USE : 0;
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

// Runs rfxQueryCLSUB into an array it allocates, and starts again with a larger one until all
// matches fit. On success the array belongs to the caller, even when the count is 0.
uint32_t rfxMatchQuery(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t CacheMask, uint32_t SubFlagMask,
                       const char *pSubName, uint32_t *pCount, rfxCLUSTER_SUB ***pppArray) {
  TraceGuard tg(trace_id(zvo::fn20::rfxMatchQuery), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pppArray == nullptr || pCount == nullptr) return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    *pppArray = nullptr;
    uint32_t capacity = 100;
    for (;;) {
      void *mem = nullptr;
      // Keeps the byte size within 32 bits: 0x3FFFFFF pointers of 8 bytes take 0x1FFFFFF8.
      if (capacity > 0x3FFFFFFu) return tg.exit(record(pWork, rfxRC_NO_STORAGE));
      if (uint32_t rc = xcsGetMem(kComponent, zvo::fn20::rfxMatchQuery, capacity * sizeof(void *), 0, &mem))
        return tg.exit(record(pWork, rc));
      auto *array = static_cast<rfxCLUSTER_SUB **>(mem);
      uint32_t count = capacity;
      int32_t set = 0;
      uint32_t rc = rfxQueryCLSUB(pWork, hCache, CacheMask, SubFlagMask, pSubName, &count, array, &set);
      if (rc != 0) {
        xcsFreeMem(kComponent, array);
        // The inner query has already recorded its error, so the code is passed on without
        // recording it twice.
        return tg.exit(rc);
      }
      if (count <= capacity) {
        // The final query's registration stays with the process, as the
        // caller has no handle to give it back.
        *pppArray = array;
        *pCount = count;
        return tg.exit(0);
      }
      // The objects of a pass that did not fit are given up before the next query registers its
      // own, so only the last registration remains.
      rfxDeregister(pWork, hCache, -1, &set);
      xcsFreeMem(kComponent, array);
      // With 250 matches the first pass finds 100 too few and the second asks for 250.
      // Subscriptions may be added between passes, which is why this is a loop and not one retry.
      capacity = count;
    }
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

// Supplies the queue chain and flags to the shared walk. A nonzero return from the callback ends
// it.
uint32_t rfxEnumCLQ(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t FlagMask, rfxENUM_CALLBACK Callback,
                    void *pUserData, uint32_t Options) {
  return enum_kind<rfxCLQ_RECORD>(zvo::fn20::rfxEnumCLQ, pWork, hCache, &rfxCACHE_HEADER::AsciiCLQ, FlagMask, Callback,
                                  pUserData, Options, [](const rfxCLQ_RECORD *r) { return r->Object.QueueFlags; });
}

uint32_t rfxEnumCLQMGR(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t FlagMask, rfxENUM_CALLBACK Callback,
                       void *pUserData, uint32_t Options) {
  return enum_kind<rfxCLQMGR_RECORD>(zvo::fn20::rfxEnumCLQMGR, pWork, hCache, &rfxCACHE_HEADER::AsciiCLQMGR, FlagMask,
                                     Callback, pUserData, Options,
                                     [](const rfxCLQMGR_RECORD *r) { return r->Object.QMFlags; });
}

// FlagMask is tested against SubFlags, with all its bits required, as in rfxQueryCLSUB.
uint32_t rfxEnumCLSUB(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t FlagMask, rfxENUM_CALLBACK Callback,
                      void *pUserData, uint32_t Options) {
  return enum_kind<rfxCLSUB_RECORD>(zvo::fn20::rfxEnumCLSUB, pWork, hCache, &rfxCACHE_HEADER::AsciiCLSUB, FlagMask,
                                    Callback, pUserData, Options,
                                    [](const rfxCLSUB_RECORD *r) { return r->Object.SubFlags; });
}

}  // extern "C"
