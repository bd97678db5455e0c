// Calling the cluster workload exit: once to initialise it, then once per
// choice, either in this process or through the exit server, to which a
// call travels in a shared block and from which the answer comes back on
// an event.
#include <vector>

#include "lib/cluster/cluster_internal.h"
#include "lib/common/trace_guard.h"

namespace zvo::cluster {
namespace {

constexpr uint32_t kInitialWait = 30000;
// A newly allocated block larger than this is retired after a successful exchange instead of going
// back into use. Sizes are rounded up to 256, so 2048 is the largest new block that is kept and
// 2304 the smallest that is retired.
constexpr uint32_t kRetireAbove = 2084;
// Only the fields laid out before CacheType are copied between parameter blocks. CacheType and
// whatever follows it have to be set by the process that calls the exit.
constexpr size_t kParmsCopied = offsetof(rfxWLM_PARMS, CacheType);

// A mutex whose owner died has still been obtained, so the caller carries on and must release it
// like any other.
bool obtained(uint32_t rc) { return rc == 0 || rc == xcsRC_MUTEX_OWNER_DIED; }

// Five return codes are passed over without a report; all others are reported with the place they
// came from. The caller still has to turn the failure into its own return code.
void cs_failure(uint32_t rc, uint32_t component, uint32_t function, uint32_t probe) {
  switch (rc) {
    case 0x40406109u:
    case 0x40406110u:
    case 0x20800817u:
    case 0x20800836u:
    case 0x20800893u: return;
    default: zutDoPRDCOnCSError(rc, component, function, probe, 0);
  }
}

uint32_t cache_type(rfxCACHE_HANDLE *h) { return h != nullptr && h->pHeader != nullptr ? h->pHeader->CacheType : 0; }

// Each destination takes 8 bytes, one link for the queue manager and one for the queue, and the
// message data follows, rounded up to 4. Three destinations and 5 bytes of data need 24 + 8 bytes
// behind the fixed part. The sum is made in 64 bits, and 0 means too large; the limit leaves room
// for the caller to round up to 256 without passing 2 GB.
uint32_t shared_size(uint32_t count, const rfxWLM_PARMS *p) {
  uint64_t data = p->MsgDataPtr != nullptr ? (static_cast<uint64_t>(p->MsgDataLength) + 3) & ~3ull : 0;
  uint64_t need = offsetof(rfiSHARED_WLM_PARM_BLOCK, Links) + 8ull * count + data;
  return need > 0x7FFFFF00u ? 0 : static_cast<uint32_t>(need);
}

}  // namespace
}  // namespace zvo::cluster

using namespace zvo::cluster;
using zvo::TraceGuard;

extern "C" {

uint32_t rfiSetWLMParms(rfxWLM_CONTEXT *pContext, const rfxWLM_PARMS *pParms, uint32_t Count,
                        rfxCLUSTER_Q_MGR **ppDestinations, rfxCLUSTER_Q **ppQueues, rfxWLM_PARMS *pTarget) {
  // rfiCallWLMsafe passes the block's own parameters as both source and target, and memcpy must
  // not be given overlapping areas.
  if (pTarget != pParms) std::memcpy(pTarget, pParms, kParmsCopied);
  // The exit's 16-byte user area lives in the context between calls. It is copied in here, and the
  // two call paths copy it back after the exit has run.
  if (pContext->pUserArea != nullptr) std::memcpy(pTarget->UserArea, pContext->pUserArea, 16);
  pTarget->ExitType = rfxWLM_EXIT_TYPE;
  pTarget->DestinationCount = Count;
  pTarget->DestinationArray = ppDestinations;
  pTarget->QueueArray = ppQueues;
  return 0;
}

uint32_t rfxCallClusterWorkloadExit(rfxWLM_EXIT_FN pfnExit, rfxWLM_PARMS *pParms) {
  xtr_text("About to call the CLWL EXIT");
  pfnExit(pParms);
  xtr_text("Returned from the CLWL EXIT");
  return 0;
}

// Runs the exit in this process on a zeroed private copy of the parameters. Only the user area,
// DestinationChosen and the two responses are taken back, so anything else the exit changes in the
// copy is dropped.
uint32_t rfiCallWLMfast(rfxWLM_CONTEXT *pContext, rfxWLM_PARMS *pParms, uint32_t Count,
                        rfxCLUSTER_Q_MGR **ppDestinations, rfxCLUSTER_Q **ppQueues) {
  TraceGuard tg(trace_id(zvo::fn20::rfiCallWLMfast));
  try {
    if (pContext == nullptr || pParms == nullptr) return tg.exit(rfxRC_INTERNAL);
    // With no exit to call, the parameters stay as they were and the destination already chosen
    // stands.
    if (pContext->pfnExit == nullptr) return tg.exit(0);
    void *mem = nullptr;
    if (uint32_t rc =
            xcsGetMem(kComponent, zvo::fn20::rfiMakePrivateWLMParmBlock, sizeof(rfxWLM_PARMS), xcsGM_ZERO, &mem))
      return tg.exit(rc);
    auto *copy = static_cast<rfxWLM_PARMS *>(mem);
    rfiSetWLMParms(pContext, pParms, Count, ppDestinations, ppQueues, copy);
    copy->CacheHandle = pContext->hCache;
    copy->CacheType = cache_type(pContext->hCache);
    rfxCallClusterWorkloadExit(pContext->pfnExit, copy);
    if (pContext->pUserArea != nullptr) std::memcpy(pContext->pUserArea, copy->UserArea, 16);
    pParms->DestinationChosen = copy->DestinationChosen;
    pParms->ExitResponse = copy->ExitResponse;
    pParms->ExitResponse2 = copy->ExitResponse2;
    return tg.exit(xcsFreeMem(kComponent, copy));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(rfxRC_EXIT_SERVICE))
}

// Sends the call through a block in shared memory: find or allocate a block under the parameter
// mutex, fill it, mark it posted, wake the server, then wait without the mutex for the reply
// event. The answer is copied out before the block is given back for reuse.
uint32_t rfiCallWLMsafe(rfxWLM_CONTEXT *pContext, rfxWLM_PARMS *pParms, uint32_t Count,
                        rfxCLUSTER_Q_MGR **ppDestinations, rfxCLUSTER_Q **ppQueues) {
  TraceGuard tg(trace_id(zvo::fn20::rfiCallWLMsafe));
  try {
    if (pContext == nullptr || pParms == nullptr || pContext->pExitBlock == nullptr) return tg.exit(rfxRC_INTERNAL);
    rfxWLM_EXIT_BLOCK *blk = pContext->pExitBlock;
    if (blk->ExitFlags & rfxWX_UNAVAILABLE) return tg.exit(0);
    // Destinations travel as links into the cache, and these cannot be made without a cache
    // handle. An initialisation call has a Count of 0 and passes.
    if (Count > 0 && pContext->hCache == nullptr) {
      failure(zvo::fn20::rfiMakeSharedWLMParmBlock, 0, rfxRC_INTERNAL);
      return tg.exit(rfxRC_INTERNAL);
    }
    uint32_t rc = xcsRequestMutexSemFn(&blk->hParmMutex, -1);
    if (!obtained(rc)) {
      cs_failure(rc, kComponent, zvo::fn20::rfiCallWLMsafe, 14);
      return tg.exit(rfxRC_EXIT_SERVICE);
    }
    uint32_t need = shared_size(Count, pParms);
    rfiSHARED_WLM_PARM_BLOCK *b = nullptr;
    // link addresses the handle that leads to the block being looked at. When no free block is
    // large enough, it ends up at the last handle in the chain, which is where a new block is
    // attached.
    HSHMEMB *link = &blk->FirstParmBlock;
    bool fresh = false;
    uint32_t guard = 0;
    while (need != 0 && xcsHSHMEMBtoPTRFn(*link) != nullptr && ++guard < 100000) {
      auto *p = static_cast<rfiSHARED_WLM_PARM_BLOCK *>(xcsHSHMEMBtoPTRFn(*link));
      if (p->BlockState == rfiWLM_FREE && p->BlockSize >= need) {
        b = p;
        break;
      }
      link = &p->NextBlock;
    }
    uint32_t result = 0;
    if (b == nullptr) {
      HSHMEMB hb = NULL_HSHMEMB;
      uint32_t size = (need + 255) & ~255u;
      // A need of 0 means shared_size found the request too large, so it fails before anything is
      // allocated or linked. Otherwise the size is rounded up to 256, for example 2100 to 2304.
      rc = need == 0 ? xcsRC_BAD_PARAMETER : xcsAllocateMemBlock(blk->hSharedMemSet, size, xcsAMB_BLOCK1, &hb);
      if (rc == 0) b = static_cast<rfiSHARED_WLM_PARM_BLOCK *>(xcsHSHMEMBtoPTRFn(hb));
      if (rc != 0 || b == nullptr) {
        cs_failure(rc ? rc : xcsRC_BAD_HANDLE, kComponent, zvo::fn20::rfiCallWLMsafe, 15);
        xcsReleaseMutexSemFn(&blk->hParmMutex);
        return tg.exit(rfxRC_EXIT_SERVICE);
      }
      b->NextBlock = NULL_HSHMEMB;
      b->BlockSize = size;
      // The search takes only free blocks, so this state keeps other callers away from the new
      // one.
      b->BlockState = rfiWLM_RETIRED;  // nobody else's until it is posted
      std::memcpy(b->EyeCatcher, rfiWLM_BLOCK_EYECATCHER, 4);
      *link = hb;
      fresh = true;
    }
    // Fill the block: pointers become cache links.
    b->HasMsgDescriptor = b->HasMsgData = b->HasQueueArray = 0;
    // This copies pointers that mean nothing in another process. rfxFixupWLMParms replaces them on
    // the receiving side, guided by the three Has flags, which are cleared first because a reused
    // block still holds old values.
    std::memcpy(&b->Parms, pParms, kParmsCopied);
    if (pParms->MsgDescriptorPtr != nullptr) {
      std::memcpy(&b->MsgDescriptor, pParms->MsgDescriptorPtr, sizeof(KVMD));
      b->HasMsgDescriptor = 1;
    }
    for (uint32_t i = 0; i < Count; ++i) b->Links[i] = link_of(pContext->hCache, ppDestinations[i]);
    if (ppQueues != nullptr) {
      b->HasQueueArray = 1;
      // Queue links start at Links[Count], and rfxFixupWLMParms reads them from the same place.
      // With Count 3 the queue managers use Links 0 to 2 and the queues 3 to 5.
      for (uint32_t i = 0; i < Count; ++i) b->Links[Count + i] = link_of(pContext->hCache, ppQueues[i]);
    }
    if (pParms->MsgDataPtr != nullptr) {
      b->HasMsgData = 1;
      // The data starts 8 * Count bytes in even when there is no queue array, so the receiver can
      // find it from the count alone.
      std::memcpy(reinterpret_cast<unsigned char *>(b->Links) + 8ull * Count, pParms->MsgDataPtr,
                  pParms->MsgDataLength);
    }
    // Source and target are the same, so this only adds the user area, the exit type and the
    // count, and clears the array pointers.
    rfiSetWLMParms(pContext, &b->Parms, Count, nullptr, nullptr, &b->Parms);
    rc = xcsCreateTypedEventSem(blk->Subpool, xcsEVENT_TYPE_SHARED, 0, &b->hReplyEvent);
    bool event = rc == 0;
    if (!event) {
      cs_failure(rc, kComponent, zvo::fn20::rfiCallWLMsafe, 16);
      result = rfxRC_EXIT_SERVICE;
    } else {
      // The block is marked posted only once it is filled and its reply event exists, and while
      // the mutex is still held.
      b->BlockState = rfiWLM_POSTED;
    }
    // The mutex is released before the wait, so one slow exit does not stop other callers from
    // using other blocks.
    rc = xcsReleaseMutexSemFn(&blk->hParmMutex);
    if (rc != 0 && result == 0) {
      cs_failure(rc, kComponent, zvo::fn20::rfiCallWLMsafe, 17);
      result = rfxRC_EXIT_SERVICE;
    }
    if (result == 0) {
      rc = xcsPostEventSem(&blk->hServerEvent);
      // An event that is already posted will wake the server just as well, so this is not an
      // error.
      if (rc != 0 && rc != xcsRC_EVENT_ALREADY_POSTED) {
        cs_failure(rc, kComponent, zvo::fn20::rfiCallWLMsafe, 18);
        result = rfxRC_EXIT_SERVICE;
      }
    }
    if (result == 0) {
      uint64_t waited = 0;
      int64_t timeout = kInitialWait;
      // A timeout does not end the call; it displays a message and waits again for twice as long.
      // Waits of 30000, 60000 and 120000 report totals of 30, 90 and 210. Doubling stops at
      // 983040000, which still fits the signed 32-bit argument.
      for (;;) {
        rc = xcsWaitEventSem(&b->hReplyEvent, static_cast<int32_t>(timeout));
        if (rc != xcsRC_EVENT_TIMED_OUT && rc != xcsRC_MUTEX_NOT_OBTAINED) break;
        waited += static_cast<uint64_t>(timeout);
        rrxMSG_INSERTS ins{};
        std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
        ins.Int1 = static_cast<uint32_t>(waited / 1000);
        xcsDisplayMessageForSubpool(blk->Subpool, rfxRC_EXIT_SLOW, ins, xcsDEST_DEFAULT);
        if (timeout < 0x20000000) timeout *= 2;
      }
      if (rc != 0) {
        cs_failure(rc, kComponent, zvo::fn20::rfiCallWLMsafe, 19);
        result = rfxRC_EXIT_SERVICE;
      }
    }
    if (result == 0) {
      rc = xcsResetEventSem(&b->hReplyEvent);
      if (rc != 0) {
        cs_failure(rc, kComponent, zvo::fn20::rfiCallWLMsafe, 20);
        result = rfxRC_EXIT_SERVICE;
      } else {
        if (pContext->pUserArea != nullptr) std::memcpy(pContext->pUserArea, b->Parms.UserArea, 16);
        pParms->DestinationChosen = b->Parms.DestinationChosen;
        pParms->ExitResponse = b->Parms.ExitResponse;
        pParms->ExitResponse2 = b->Parms.ExitResponse2;
      }
    }
    // The event is closed before the block can become free, since the next user of the block
    // overwrites hReplyEvent.
    if (event) {
      rc = xcsCloseEventSem(&b->hReplyEvent);
      if (rc != 0 && result == 0) {
        cs_failure(rc, kComponent, zvo::fn20::rfiCallWLMsafe, 21);
        result = rfxRC_EXIT_SERVICE;
      }
    }
    if (result == 0) {
      // The server reports a failed exit through the block state, which has to be read before the
      // next line replaces it.
      if (b->BlockState == rfiWLM_FAILED) result = rfxRC_EXIT_FAILED;
      b->BlockState = fresh && b->BlockSize > kRetireAbove ? rfiWLM_RETIRED : rfiWLM_FREE;
    } else if (fresh && !event) {
      // The failed event creation left this new block in the retired state although nobody else
      // has seen it. A reused block is still marked free at this point and needs no change.
      b->BlockState = rfiWLM_FREE;  // never posted: reusable
    }
    return tg.exit(result);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(rfxRC_EXIT_SERVICE))
}

// Makes the initialisation call under its own mutex. rfxCallWLM tests the flag without the mutex,
// so it is tested again here, and a second thread that had to wait finds the work done.
uint32_t rfiInitWLM(rfxWLM_CONTEXT *pContext, rfxWLM_PARMS *pParms) {
  TraceGuard tg(trace_id(zvo::fn20::rfiInitWLM));
  try {
    if (pContext == nullptr || pParms == nullptr || pContext->pExitBlock == nullptr) return tg.exit(rfxRC_INTERNAL);
    rfxWLM_EXIT_BLOCK *blk = pContext->pExitBlock;
    uint32_t rc = xcsRequestMutexSemFn(&blk->hInitMutex, -1);
    if (!obtained(rc)) {
      cs_failure(rc, 29, kFnInitWLMCS, 15);
      return tg.exit(rfxRC_EXIT_SERVICE);
    }
    uint32_t result = 0;
    if ((blk->ExitFlags & rfxWX_INITIALISED) == 0) {
      // The call works on a copy without message or destinations, so nothing the exit answers here
      // can disturb the choice the caller is in the middle of.
      rfxWLM_PARMS init = *pParms;
      init.CallReason = rfxWLM_CALL_INIT;
      init.ExitResponse = 0;
      init.MsgDescriptorPtr = nullptr;
      init.MsgDataPtr = nullptr;
      init.MsgDataLength = 0;
      init.MsgFullLength = 0;
      init.CacheHandle = pContext->hCache;
      init.CacheType = cache_type(pContext->hCache);
      result = (blk->ExitFlags & rfxWX_FAST) ? rfiCallWLMfast(pContext, &init, 0, nullptr, nullptr)
                                             : rfiCallWLMsafe(pContext, &init, 0, nullptr, nullptr);
      if (result == 0) {
        xtr_text("rfiInitWLM: ExitResponse2:%lx, CacheType:%ld", static_cast<unsigned long>(init.ExitResponse2),
                 static_cast<long>(init.CacheType));
        // An exit that does not declare support for a dynamic cache must not be used with one. It
        // is reported on both destinations and suppressed, after which rfxCallWLM and rfiChooseOne
        // leave it out and the built-in choice stands.
        if ((init.ExitResponse2 & rfxWLM_RESPONSE2_DYNAMIC) == 0 && init.CacheType == rfxCT_DYNAMIC) {
          rrxMSG_INSERTS ins{};
          std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
          ins.Int1 = init.ExitResponse2;
          // ExitName has a fixed length and may fill it completely; the extra zero byte ends the
          // string for the message.
          char name[sizeof blk->ExitName + 1] = {};
          std::memcpy(name, blk->ExitName, sizeof blk->ExitName);
          ins.pText1 = name;
          xcsDisplayMessageForSubpool(blk->Subpool, rfxRC_EXIT_NOT_DYNAMIC, ins, xcsDEST_STDERR);
          xcsDisplayMessageForSubpool(blk->Subpool, rfxRC_EXIT_NOT_DYNAMIC, ins, xcsDEST_QM_LOG);
          blk->ExitFlags |= rfxWX_SUPPRESSED;
        }
      }
      // The mark is set whatever the result was, so the exit is initialised once and an error goes
      // only to the caller that made the attempt.
      blk->ExitFlags |= rfxWX_INITIALISED;
    }
    rc = xcsReleaseMutexSemFn(&blk->hInitMutex);
    if (rc != 0) {
      cs_failure(rc, 29, kFnInitWLMCS, 16);
      if (result == 0) result = rfxRC_EXIT_SERVICE;
    }
    return tg.exit(result);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(rfxRC_EXIT_SERVICE))
}

// The way in for rfiChooseOne: initialises the exit on first use, calls it directly or through the
// server according to rfxWX_FAST, and turns its response into a return code. The chosen
// destination comes back in pParms.
uint32_t rfxCallWLM(rfxWLM_CONTEXT *pContext, rfxWLM_PARMS *pParms, uint32_t Count,
                    rfxCLUSTER_Q_MGR **ppDestinations, rfxCLUSTER_Q **ppQueues) {
  TraceGuard tg(trace_id(zvo::fn20::rfxCallWLM));
  try {
    if (pContext == nullptr || pParms == nullptr || pContext->pExitBlock == nullptr) return tg.exit(rfxRC_INTERNAL);
    xtr_text("DestinationCount:%ld DestinationChosen:%ld", static_cast<long>(Count),
             static_cast<long>(pParms->DestinationChosen));
    rfxWLM_EXIT_BLOCK *blk = pContext->pExitBlock;
    if ((blk->ExitFlags & rfxWX_INITIALISED) == 0) {
      if (uint32_t rc = rfiInitWLM(pContext, pParms)) return tg.exit(rc);
    }
    // Tested after the initialisation, which may itself have suppressed the exit.
    if ((blk->ExitFlags & rfxWX_SUPPRESSED) == 0) {
      pParms->ExitResponse = 0;
      uint32_t rc = (blk->ExitFlags & rfxWX_FAST) ? rfiCallWLMfast(pContext, pParms, Count, ppDestinations, ppQueues)
                                                  : rfiCallWLMsafe(pContext, pParms, Count, ppDestinations, ppQueues);
      if (rc != 0) return tg.exit(rc);
    }
    uint32_t result = 0;
    // Suppression takes effect from the next call; the answer to this one is still used. A failing
    // response, by contrast, ends the current choice with an error.
    if (pParms->ExitResponse == rfxWLM_RESPONSE_SUPPRESS) blk->ExitFlags |= rfxWX_SUPPRESSED;
    if (pParms->ExitResponse == rfxWLM_RESPONSE_FAIL) result = rfxRC_EXIT_ENDED_CHOICE;
    xtr_text("DestinationChosen:%ld", static_cast<long>(pParms->DestinationChosen));
    return tg.exit(result);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(rfxRC_EXIT_SERVICE))
}

// The receiving end of rfiCallWLMsafe: turns the cache links in the block back into pointers for
// this process. The two arrays are allocated here and must be released with
// rfxFreeFixedupWLMParms, while the message pointers lead into the block itself.
uint32_t rfxFixupWLMParms(rfiSHARED_WLM_PARM_BLOCK *pBlock, rfxCACHE_HANDLE *hCache) {
  TraceGuard tg(trace_id(zvo::fn20::rfxFixupWLMParms));
  try {
    if (pBlock == nullptr) return tg.exit(rfxRC_INTERNAL);
    rfxWLM_PARMS &p = pBlock->Parms;
    // The sender's pointers are cleared before anything can fail. After an early return each array
    // pointer is either null or memory allocated here, so the release function can be called in
    // both cases.
    p.MsgDescriptorPtr = nullptr;
    p.DestinationArray = nullptr;
    p.QueueArray = nullptr;
    p.MsgDataPtr = nullptr;
    p.CacheHandle = hCache;
    p.CacheType = cache_type(hCache);
    if (pBlock->HasMsgDescriptor) p.MsgDescriptorPtr = &pBlock->MsgDescriptor;
    uint32_t n = p.DestinationCount;
    // The count must fit the block it came in.
    uint64_t room = pBlock->BlockSize > offsetof(rfiSHARED_WLM_PARM_BLOCK, Links)
                        ? pBlock->BlockSize - offsetof(rfiSHARED_WLM_PARM_BLOCK, Links)
                        : 0;
    // A count that is negative as a signed number is treated as no destinations. Checking 8 bytes
    // per destination covers both link arrays, even when only the first is in use.
    if (static_cast<int32_t>(n) > 0) {
      if (8ull * n > room) return tg.exit(rfxRC_INTERNAL);
      void *mem = nullptr;
      if (uint32_t rc = xcsGetMem(kComponent, zvo::fn20::rfxFixupWLMParms, n * sizeof(void *), 0, &mem))
        return tg.exit(rc);
      p.DestinationArray = static_cast<rfxCLUSTER_Q_MGR **>(mem);
      for (uint32_t i = 0; i < n; ++i) rfxLINK(hCache, hCache ? hCache->pHeader : nullptr, pBlock->Links[i], &p.DestinationArray[i]);
      if (pBlock->HasQueueArray) {
        if (uint32_t rc = xcsGetMem(kComponent, zvo::fn20::rfxFixupWLMParms, n * sizeof(void *), 0, &mem))
          return tg.exit(rc);
        p.QueueArray = static_cast<rfxCLUSTER_Q **>(mem);
        for (uint32_t i = 0; i < n; ++i)
          rfxLINK(hCache, hCache ? hCache->pHeader : nullptr, pBlock->Links[n + i], &p.QueueArray[i]);
      }
    }
    if (pBlock->HasMsgData) {
      uint64_t off = 8ull * (static_cast<int32_t>(n) > 0 ? n : 0);
      // The offset is computed as on the sending side, and the sum is made in 64 bits, so a huge
      // MsgDataLength cannot wrap round and pass the test.
      if (off + p.MsgDataLength > room) return tg.exit(rfxRC_INTERNAL);
      p.MsgDataPtr = reinterpret_cast<unsigned char *>(pBlock->Links) + off;
    }
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(rfxRC_EXIT_SERVICE))
}

// Both arrays are released even if the first release fails, and the first error is returned.
// Clearing the pointers makes a second call for the same block harmless.
uint32_t rfxFreeFixedupWLMParms(rfiSHARED_WLM_PARM_BLOCK *pBlock) {
  if (pBlock == nullptr) return rfxRC_INTERNAL;
  uint32_t result = 0;
  if (pBlock->Parms.DestinationArray != nullptr) result = xcsFreeMem(kComponent, pBlock->Parms.DestinationArray);
  if (pBlock->Parms.QueueArray != nullptr) {
    uint32_t rc = xcsFreeMem(kComponent, pBlock->Parms.QueueArray);
    if (result == 0) result = rc;
  }
  pBlock->Parms.DestinationArray = nullptr;
  pBlock->Parms.QueueArray = nullptr;
  return result;
}

}  // extern "C"
