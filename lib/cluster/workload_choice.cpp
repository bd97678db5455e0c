// Choosing a cluster destination: gather the candidates from the cache,
// rank them, let the workload exit see the choice, and keep a round robin
// among equals through the cache's choice counter.
#include <vector>

#include "lib/cluster/cluster_internal.h"
#include "lib/common/trace_guard.h"

namespace zvo::cluster {
namespace {

// First size of the candidate arrays. rfxChooseQ and rfxChooseQMGR grow past it when a query
// reports more entries, but rfxChooseReposQMGR uses it as a hard limit and stops scanning at 50
// candidates.
constexpr uint32_t kStartCapacity = 50;

// One ranked candidate. index is its position in the caller's arrays, with -1 for no choice, and
// compact is its position in the filtered list shown to the exit. A default Pick has priority 0,
// below any ranked candidate, so the first one ranked replaces it.
struct Pick {
  int32_t index = -1;
  int32_t compact = -1;
  uint32_t priority = 0;
  uint32_t net = 0;
  uint32_t seq = 0;
};

// The weights lie between 0x1000 and 0x4000, so no channel state can outweigh the 0x10000 that
// ranking adds for a joined queue manager. An inactive channel counts as much as a running one, so
// an idle destination is not passed over.
uint32_t state_weight(uint32_t state) {
  switch (state) {
    case rfxCS_INACTIVE:
    case rfxCS_RUNNING: return 0x4000;
    case rfxCS_BINDING:
    case rfxCS_STARTING:
    case rfxCS_STOPPING:
    case rfxCS_INITIALIZING: return 0x3000;
    case rfxCS_RETRYING: return 0x2000;
    default: return 0x1000;
  }
}

// 0 when the queue shares no live cluster with its destination.
uint32_t ranking(rfxCACHE_HANDLE *h, rfxCLUSTER_Q_MGR *d, rfxCLUSTER_Q *q, uint32_t options) {
  // Each term is larger than all the lesser ones together, so the sum compares like an ordered
  // list of criteria: put allowed, local queue, joined, channel state, local queue manager. A
  // put-enabled remote queue with a running channel on a joined queue manager gets 0x1000000 +
  // 0x10000 + 0x4000 = 0x1014000, while a put-inhibited local queue on the same kind of queue
  // manager gets only 0x114000.
  uint32_t pri = 0;
  // An inhibited queue loses the largest term but still ranks above 0, which lets rfiChooseOne
  // tell inhibited destinations from having none at all.
  if (q == nullptr || q->InhibitPut == 0) pri += 0x1000000;
  if (q != nullptr && (q->QueueFlags & rfxQF_LOCAL)) pri += 0x100000;
  if (q != nullptr) {
    // Each live cluster of the queue is looked up by its 48-byte name among the live clusters of
    // the queue manager. One match is enough to qualify, but the search goes on until a shared
    // cluster also counts as joined. The two counters bound the walks should a chain loop back on
    // itself.
    bool shares = false, joined = false;
    uint32_t g1 = 0;
    for (rfxCLUSTER *qe = first_entry(h, q, q->Clusters); qe != nullptr && !joined && ++g1 < 100000;
         qe = next_entry(h, qe)) {
      if ((qe->CacheFlags & rfxCF_LIVE) == 0) continue;
      uint32_t g2 = 0;
      for (rfxCLUSTER *de = first_entry(h, d, d->Clusters); de != nullptr && ++g2 < 100000; de = next_entry(h, de)) {
        if ((de->CacheFlags & rfxCF_LIVE) == 0 || std::memcmp(de->Cluster, qe->Cluster, 48) != 0) continue;
        shares = true;
        if ((d->QMFlags & rfxQMF_JOINED) && (de->ClusFlags & 0x20)) joined = true;
        break;
      }
    }
    if (!shares) return 0;
    if (joined) pri += 0x10000;
  } else if (d->QMFlags & rfxQMF_JOINED) {
    // Without a queue there is no cluster to match, so the queue manager's own flag decides. The
    // result cannot be 0 on this path, because state_weight adds at least 0x1000.
    pri += 0x10000;
  }
  pri += state_weight(d->ChannelState);
  if ((options & rfiCO_PREFER_LOCAL) && (d->QMFlags & rfxQMF_LOCAL)) pri += 0x100;
  return pri;
}

// Sets every reachable ChlSeq to 0 by walking each chain of the queue manager name table. A link
// of 0 ends a chain, and a link that does not resolve gives up that chain only. The caller must
// hold off the collector during the walk, as rfiChooseOne does.
void reset_channel_sequence(rfxCACHE_HANDLE *h) {
  dbg(h, "Resetting Channel Sequence\n");
  rfxCACHE_HEADER *hdr = h->pHeader;
  for (uint32_t b = 0; b < hdr->HashSize[rfxHT_CLQMGR_NAME]; ++b) {
    uint32_t guard = 0;
    for (uint32_t l = hdr->ChainHeads[hdr->HashOffs[rfxHT_CLQMGR_NAME] + b]; l != 0 && ++guard < (1u << 24);) {
      auto *r = at<rfxCLQMGR_RECORD>(h, l);
      if (r == nullptr) break;
      r->Object.ChlSeq = 0;
      l = r->nQmgr;
    }
  }
}

void release_failure(uint32_t function, uint32_t probe, uint32_t rc) {
  failure(function, probe, rc);
}

}  // namespace
}  // namespace zvo::cluster

using namespace zvo::cluster;
using zvo::TraceGuard;

extern "C" {

// With rfiCO_QUEUE_LIST and a queue array, both arrays must have room for 2 * Count entries,
// because the filtered list is written behind the first Count. The index returned refers to the
// first half, whose order is not changed. ppQueues may be null, and so may single entries in it.
uint32_t rfiChooseOne(cccWORK *pWork, rfxCACHE_HANDLE *hCache, rfxWLM_CONTEXT *pContext, rfxWLM_PARMS *pParms,
                      uint32_t Count, rfxCLUSTER_Q_MGR **ppDestinations, rfxCLUSTER_Q **ppQueues,
                      rfxCLUSTER_Q_MGR **pClqMgr, rfxCLUSTER_Q **pClq, int32_t *pIndex, uint32_t Options) {
  TraceGuard tg(trace_id(zvo::fn20::rfiChooseOne), pWork ? pWork->pThreadEntry : nullptr);
  try {
    // The results are cleared before the arguments are checked, so a caller that goes on to
    // release its sets by index finds -1 after an early return.
    if (pIndex != nullptr) *pIndex = -1;
    if (pClqMgr != nullptr) *pClqMgr = nullptr;
    if (pClq != nullptr) *pClq = nullptr;
    if (hCache == nullptr || pParms == nullptr || pIndex == nullptr || pClqMgr == nullptr ||
        (Count > 0 && ppDestinations == nullptr))
      return tg.exit(rfxRC_INTERNAL);
    bool list = (Options & rfiCO_QUEUE_LIST) != 0 && ppQueues != nullptr;
    Pick best, group;
    bool first_group = true;
    uint32_t compact = 0;
    std::vector<int32_t> full;  // compacted position -> index in the full arrays
    uint32_t failure_rc = rfxRC_NO_DESTINATION;
    for (uint32_t i = 0; i < Count; ++i) {
      rfxCLUSTER_Q_MGR *d = ppDestinations[i];
      rfxCLUSTER_Q *q = ppQueues != nullptr ? ppQueues[i] : nullptr;
      uint32_t pri = ranking(hCache, d, q, Options);
      if (pri == 0) continue;
      Pick c;
      c.index = static_cast<int32_t>(i);
      c.priority = pri;
      c.net = static_cast<uint32_t>(d->ChannelDef.NetworkPriority);
      c.seq = d->ChlSeq;
      xtr_text("Choice:%d ChannelName %.48s ChannelStatus %d ThisPriority %x NetPriority %d ChannelSequence %d ",
               static_cast<int>(i), d->ChannelDef.ChannelName, static_cast<int>(d->ChannelState), pri,
               static_cast<int>(c.net), static_cast<int>(c.seq));
      if (list) {
        // Only candidates that ranked above 0 are copied behind the originals, so the exit sees a
        // list without gaps. full remembers where each one came from. If entry 0 of 3 is dropped,
        // entries 1 and 2 get compact 0 and 1, and full holds 1, 2.
        ppDestinations[Count + compact] = d;
        ppQueues[Count + compact] = q;
        c.compact = static_cast<int32_t>(compact++);
        full.push_back(c.index);
      }
      if (pri < best.priority) continue;
      if (pri > best.priority) {
        // A higher priority makes everything held so far irrelevant, so both picks restart from
        // this candidate.
        best = group = c;
        continue;
      }
      // The comparison is with the entry just before in the caller's array, so several channels to
      // one queue manager are grouped only when they are adjacent.
      if (i > 0 && std::memcmp(d->UUID, ppDestinations[i - 1]->UUID, 48) == 0) {
        // Within one queue manager the higher network priority wins, and on a tie the channel with
        // the lower sequence, that is, the one chosen longer ago.
        if (c.net > group.net || (c.net == group.net && c.seq < group.seq)) group = c;
      } else {
        if (first_group || static_cast<int32_t>(group.seq) < static_cast<int32_t>(best.seq)) {
          best = group;
          first_group = false;
        }
        group = c;
      }
    }
    // The last group has not been compared inside the loop, so it is settled here. Take two equal
    // queue managers with sequences 5 and 3: the second wins on 3 < 5 and is stamped with the next
    // counter value, say 6. Next time 6 < 5 fails and the first one wins, which gives the round
    // robin.
    if (best.index >= 0 && group.index >= 0 &&
        (static_cast<int32_t>(group.seq) < static_cast<int32_t>(best.seq) ||
         std::memcmp(ppDestinations[group.index]->UUID, ppDestinations[best.index]->UUID, 48) == 0))
      best = group;
    xtr_text("Vorlund Choose:%d", static_cast<int>(best.index));
    if (best.index < 0) {
      pParms->DestinationChosen = 1;
    } else if (ppQueues != nullptr && ppQueues[best.index] != nullptr && ppQueues[best.index]->InhibitPut == 1) {
      // Put-enabled candidates outrank inhibited ones, so an inhibited winner means that no
      // enabled one was left. The pick is dropped, but the exit is still called and may name a
      // destination; otherwise the caller gets rfxRC_PUT_INHIBITED.
      best = Pick{};
      pParms->DestinationChosen = 0;
      failure_rc = rfxRC_PUT_INHIBITED;
    } else {
      // DestinationChosen counts from 1 in the list the exit is given. When entry 0 of 3 was
      // filtered out and entry 2 wins, its compact position 1 is passed as 2.
      pParms->DestinationChosen = (list ? best.compact : best.index) + 1;
    }
    if (pContext != nullptr && pContext->pfnExit != nullptr && pContext->pExitBlock != nullptr &&
        (pContext->pExitBlock->ExitFlags & (rfxWX_UNAVAILABLE | rfxWX_SUPPRESSED)) == 0) {
      uint32_t n = list ? compact : Count;
      uint32_t rc = list ? rfxCallWLM(pContext, pParms, n, ppDestinations + Count, ppQueues + Count)
                         : rfxCallWLM(pContext, pParms, n, ppDestinations, nullptr);
      // An error from the exit ends the choice before the counter or any ChlSeq has changed.
      if (rc != 0) return tg.exit(rc);
      int32_t chosen = pParms->DestinationChosen;
      // An answer outside 1 to n is ignored and the pick made above stands. In list mode the
      // answer is mapped back through full, so 2 with full holding 1, 2 gives index 2.
      if (chosen >= 1 && static_cast<uint32_t>(chosen) <= n) {
        best = Pick{};
        best.index = list ? full[static_cast<size_t>(chosen - 1)] : chosen - 1;
      }
    }
    if (Count == 0 || best.index < 0) return tg.exit(failure_rc);
    rfxCACHE_HEADER *hdr = hCache->pHeader;
    uint32_t old = hdr->ChannelSequence;
    uint32_t now = old + 1;
    hdr->ChannelSequence = now;
    // Stamping the winner with the newest counter value puts it behind its equals for the
    // following choices.
    ppDestinations[best.index]->ChlSeq = now;
    // After 0xFFFFFFFF the counter becomes 0, and older stamps would look larger than new ones in
    // the unsigned comparison within a group. All stamps are therefore set back to 0, with the
    // collector held off from rfxWaitCollection until uncount_query.
    if (now < old) {
      rfxWaitCollection(pWork, hCache);
      reset_channel_sequence(hCache);
      uncount_query(hCache);
    }
    *pIndex = best.index;
    *pClqMgr = ppDestinations[best.index];
    if (list && pClq != nullptr) *pClq = ppQueues[best.index];
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(rfxRC_INTERNAL))
}

uint32_t rfxChooseQ(cccWORK *pWork, rfxCACHE_HANDLE *hCache, const char *pQName, rfxWLM_CONTEXT *pContext,
                    rfxWLM_PARMS *pParms, rfxCLUSTER_Q_MGR **pClqMgr, rfxCLUSTER_Q **pClq, uint32_t *pOptions,
                    int32_t *pQmgrSet, int32_t *pClqSet) {
  TraceGuard tg(trace_id(zvo::fn20::rfxChooseQ), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pQmgrSet != nullptr) *pQmgrSet = 0;
    if (pClqSet != nullptr) *pClqSet = 0;
    if (hCache == nullptr || pQName == nullptr || pParms == nullptr || pClqMgr == nullptr || pQmgrSet == nullptr ||
        pClqSet == nullptr)
      return tg.exit(rfxRC_INTERNAL);
    uint32_t options = pOptions != nullptr ? *pOptions : 0;
    uint32_t capacity = kStartCapacity;
    std::vector<rfxCLUSTER_Q_MGR *> qms;
    std::vector<rfxCLUSTER_Q *> qs;
    uint32_t found = 0;
    for (;;) {
      // The query fills the first half, and the second half is the space rfiChooseOne needs for
      // its filtered list. Both arrays are rebuilt on each attempt, so nothing is left from a
      // shorter one.
      qms.assign(2ull * capacity, nullptr);
      qs.assign(2ull * capacity, nullptr);
      found = capacity;
      uint32_t rc = rfxQueryQCLQMGR(pWork, hCache, 0, pQName, &found, qms.data(), qs.data(), options, nullptr,
                                    pQmgrSet, pClqSet);
      if (rc != 0) return tg.exit(rc);
      if (found <= capacity) break;
      // The query reported more entries than fit, so what this attempt registered is released
      // before asking again. Half as much again is added to leave room for entries that appear in
      // between: 60 found leads to a capacity of 90.
      rfxDeregister(pWork, hCache, -1, pQmgrSet);
      rfxDeregister(pWork, hCache, -1, pClqSet);
      capacity = found + found / 2;
    }
    int32_t index = -1;
    rfxCLUSTER_Q *q = nullptr;
    uint32_t rc = rfiChooseOne(pWork, hCache, pContext, pParms, found, qms.data(), qs.data(), pClqMgr, &q, &index,
                               rfiCO_QUEUE_LIST);
    if (pClq != nullptr) *pClq = q;
    // index is still -1 if the choice failed, so the same call serves both outcomes. A release
    // error is returned only when the choice itself succeeded, so the first error is the one the
    // caller sees.
    uint32_t r1 = rfxDeregister(pWork, hCache, index, pQmgrSet);
    if (r1 != 0) {
      release_failure(zvo::fn20::rfxChooseQ, 7, r1);
      if (rc == 0) rc = r1;
    } else if (uint32_t r2 = rfxDeregister(pWork, hCache, index, pClqSet)) {
      release_failure(zvo::fn20::rfxChooseQ, 8, r2);
      if (rc == 0) rc = r2;
    }
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(rfxRC_INTERNAL))
}

// Runs up to two queries into one array: queue managers matching the key come first, then, for a
// name key, the queue manager aliases. The part in which the chosen index falls decides which
// registered set is handed to the caller and what *pAliasQmgr says.
uint32_t rfxChooseQMGR(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t KeyType, const char *pKey,
                       rfxWLM_CONTEXT *pContext, rfxWLM_PARMS *pParms, rfxCLUSTER_Q_MGR **pClqMgr, uint32_t *pOptions,
                       int32_t *pAliasQmgr, uint32_t *pRefreshFlag, int32_t *pSet) {
  TraceGuard tg(trace_id(zvo::fn20::rfxChooseQMGR), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pSet != nullptr) *pSet = 0;
    if (hCache == nullptr || pKey == nullptr || pParms == nullptr || pClqMgr == nullptr || pSet == nullptr)
      return tg.exit(rfxRC_INTERNAL);
    uint32_t options = pOptions != nullptr ? *pOptions : 0;
    uint32_t qcap = kStartCapacity, acap = 0, qfound = 0;
    std::vector<rfxCLUSTER_Q_MGR *> qms;
    std::vector<rfxCLUSTER_Q *> qs;
    int32_t set1 = 0, set2 = 0, set3 = 0;
    for (;;) {
      qms.assign(qcap, nullptr);
      qfound = qcap;
      uint32_t rc = rfxQueryCLQMGR(pWork, hCache, 0, rfxQMF_IN_USE, KeyType, pKey, &qfound, qms.data(),
                                   options & rfxQO_INUSE_CHECK, &set1);
      if (rc != 0) return tg.exit(rc);
      if (qfound <= qcap) break;
      rfxDeregister(pWork, hCache, -1, &set1);
      qcap = qfound + qfound / 2;
    }
    // Room left over from the first query is offered to the alias query. With 12 of 50 entries
    // used, aliases start at position 12 and have 38 places.
    acap += qcap - qfound;
    qcap = qfound;
    uint32_t afound = 0;
    if (KeyType == rfxKEY_QMNAME) {
      for (;;) {
        // resize keeps the queue managers already found at the front, where assign would wipe
        // them. It may also move the storage, which is why the data pointers are taken afresh on
        // each attempt.
        qms.resize(qcap + acap, nullptr);
        qs.assign(qcap + acap, nullptr);
        afound = acap;
        uint32_t rc = rfxQueryQCLQMGR(pWork, hCache, 0, pKey, &afound, qms.data() + qcap, qs.data() + qcap,
                                      options | rfxQO_QMGR_ALIAS, pRefreshFlag, &set2, &set3);
        if (rc != 0) {
          rfxDeregister(pWork, hCache, -1, &set1);
          return tg.exit(rc);
        }
        if (afound <= acap) break;
        rfxDeregister(pWork, hCache, -1, &set2);
        rfxDeregister(pWork, hCache, -1, &set3);
        acap = afound + afound / 2;
      }
    }
    // rfiChooseOne reads one queue entry per destination. Those of the plain queue managers must
    // be null, so that they are ranked without a queue or a cluster match.
    qs.resize(qcap + afound, nullptr);
    for (uint32_t i = 0; i < qcap; ++i) qs[i] = nullptr;
    int32_t index = -1;
    uint32_t rc = rfiChooseOne(pWork, hCache, pContext, pParms, qcap + afound, qms.data(),
                               afound ? qs.data() : nullptr, pClqMgr, nullptr, &index, 0);
    bool in_first = index >= 0 && static_cast<uint32_t>(index) < qcap;
    uint32_t r;
    if ((r = rfxDeregister(pWork, hCache, in_first ? index : -1, &set1)) != 0) {
      release_failure(zvo::fn20::rfxChooseQMGR, 12, r);
      if (rc == 0) rc = r;
    }
    // The alias set counts from its own start. With 12 queue managers in front, index 14 is alias
    // 2, and the first set is released with -1.
    int32_t alias_index = index >= 0 && !in_first ? index - static_cast<int32_t>(qcap) : -1;
    if ((r = rfxDeregister(pWork, hCache, alias_index, &set2)) != 0) {
      release_failure(zvo::fn20::rfxChooseQMGR, 13, r);
      if (rc == 0) rc = r;
    }
    // The queue set served only the ranking and is not returned to the caller, so it is released
    // with -1 whatever was chosen.
    if ((r = rfxDeregister(pWork, hCache, -1, &set3)) != 0) {
      release_failure(zvo::fn20::rfxChooseQMGR, 21, r);
      if (rc == 0) rc = r;
    }
    if (rc == 0) {
      *pSet = in_first ? set1 : set2;
      if (pAliasQmgr != nullptr) *pAliasQmgr = in_first ? 0 : 1;
      xtr_text("*pAliasQmgr(%d)  (*pClqMgr)->QMName(\"%.48s\")", in_first ? 0 : 1, (*pClqMgr)->QMName);
    } else {
      // A release can fail after a destination was chosen. *pSet stays 0 on this path and gives
      // the caller nothing to release, so the set is let go here.
      rfxDeregister(pWork, hCache, -1, in_first ? &set1 : &set2);
    }
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(rfxRC_INTERNAL))
}

uint32_t rfxChooseReposQMGR(cccWORK *pWork, rfxCACHE_HANDLE *hCache, const char *pCluster, const char *pUUID,
                            rfxWLM_CONTEXT *pContext, rfxWLM_PARMS *pParms, rfxCLUSTER_Q_MGR **pClqMgr,
                            int32_t *pSet) {
  TraceGuard tg(trace_id(zvo::fn20::rfxChooseReposQMGR), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pSet != nullptr) *pSet = 0;
    if (hCache == nullptr || pCluster == nullptr || pUUID == nullptr || pParms == nullptr || pClqMgr == nullptr ||
        pSet == nullptr)
      return tg.exit(rfxRC_INTERNAL);
    std::vector<rfxCLUSTER_Q_MGR *> cands;
    rfxCACHE_HEADER *hdr = hCache->pHeader;
    // Counted while walking and registering, so the collector frees
    // nothing under the walk.
    rfxWaitCollection(pWork, hCache);
    for (uint32_t b = 0; b < hdr->HashSize[rfxHT_CLQMGR_NAME] && cands.size() < kStartCapacity; ++b) {
      uint32_t guard = 0;
      for (uint32_t l = hdr->ChainHeads[hdr->HashOffs[rfxHT_CLQMGR_NAME] + b];
           l != 0 && cands.size() < kStartCapacity && ++guard < (1u << 24);) {
        auto *r = at<rfxCLQMGR_RECORD>(hCache, l);
        if (r == nullptr) break;
        // The link is advanced before the tests, because the loop has no step of its own and each
        // continue relies on it.
        l = r->nQmgr;
        rfxCLUSTER_Q_MGR *o = &r->Object;
        uint32_t f = o->QMFlags;
        if (!(f & rfxQMF_REPOS) || (f & rfxQMF_NOT_REPOS_CHOICE) || (f & rfxQMF_CLUSRCVR_DEF) || !(f & rfxQMF_IN_USE))
          continue;
        // CacheFlags must equal rfxCF_LIVE exactly, so a record with a further flag set is left
        // out, as is the queue manager whose UUID the caller passed in.
        if (o->CacheFlags != rfxCF_LIVE || std::memcmp(o->UUID, pUUID, 48) == 0) continue;
        uint32_t g2 = 0;
        for (rfxCLUSTER *e = first_entry(hCache, o, o->Clusters); e != nullptr && ++g2 < 100000;
             e = next_entry(hCache, e)) {
          if (!(e->CacheFlags & rfxCF_LIVE) || std::memcmp(e->Cluster, pCluster, 48) != 0) continue;
          if ((e->ClusFlags & 0x2) && !(e->ClusFlags & 0x400)) cands.push_back(o);
          // The first live entry for the named cluster decides, whether or not it qualified, so a
          // queue manager is added at most once.
          break;
        }
      }
    }
    if (!cands.empty() && !is_owner(hCache))
      rfxRegister(pWork, hCache, static_cast<uint32_t>(cands.size()), reinterpret_cast<void *const *>(cands.data()),
                  pSet);
    // The count is dropped only after the candidates have been registered; the other way round,
    // the collector could free them in between.
    uncount_query(hCache);
    int32_t index = -1;
    // An empty candidate list is still passed on. It comes back as rfxRC_NO_DESTINATION unless the
    // exit call returns an error of its own.
    uint32_t rc = rfiChooseOne(pWork, hCache, pContext, pParms, static_cast<uint32_t>(cands.size()), cands.data(),
                               nullptr, pClqMgr, nullptr, &index, rfiCO_PREFER_LOCAL);
    if (uint32_t r = rfxDeregister(pWork, hCache, index, pSet)) {
      release_failure(zvo::fn20::rfxChooseReposQMGR, 14, r);
      if (rc == 0) rc = r;
    }
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(rfxRC_INTERNAL))
}

}  // extern "C"
