// Comms buffers: the per-conversation cache of transport buffers, and the
// work-owned memory the transports take their buffers from.
#include <cstring>

#include "lib/common/trace_guard.h"
#include "lib/comms/conv.h"
#include "lib/comms/errors.h"
#include "lib/comms/work.h"

using namespace zvo;
using namespace zvo::comms;

namespace {

// Shorter requests are raised to this length, so a request for 100 bytes asks the transport for
// 4000 when the cache can't serve it.
constexpr uint32_t kMinBuffer = 4000;

// Probes of ccxAllocMem's failure records.
constexpr uint32_t kProbeBadLength = 1;
constexpr uint32_t kProbeSendCacheOut = 2;
constexpr uint32_t kProbeReceiveCacheOut = 3;
constexpr uint32_t kProbeSingleCacheOut = 4;

// One cached buffer of the conversation's segment size, made on first use.
uint32_t fill_slot(cccWORK *work, ccxCONV *conv, uint32_t direction, void **slot, uint32_t *free_flag) {
  // A slot keeps its pointer while the buffer is lent out, so null means never filled, not in use;
  // the free flag tells the latter.
  if (*slot != nullptr) return 0;
  void *buf = nullptr;
  // The result goes to a local first: on failure the slot stays null and the next request tries
  // again.
  const uint32_t rc = conv->Transport.AllocMem(work, conv, direction, conv->MaxDataLength, &buf);
  if (rc != 0) return rc;
  *slot = buf;
  *free_flag = 1;
  return 0;
}

// The cached buffer of a slot when it is free, taken out of the cache.
bool take_cached(const cccWORK *work, const char *what, void *buf, uint32_t *free_flag, void **out) {
  if (*free_flag == 0) return false;
  debug_print(work, kDebugBuffers, "%s\n", what);
  *free_flag = 0;
  *out = buf;
  return true;
}

// Serves a request whose cached buffer is already out. A failure record is written, yet the
// request goes on, and since the buffer enters no slot, ccxFreeMem later gives it back to the
// transport.
uint32_t fresh_buffer(cccWORK *work, ccxCONV *conv, uint32_t direction, uint32_t length, uint32_t probe,
                      void **out) {
  failure_record(kComponentComms, zvo::fn8::ccxAllocMem, probe, cccRC_BAD_BLOCK, nullptr);
  return conv->Transport.AllocMem(work, conv, direction, length, out);
}

uint32_t hand_out(cccWORK *work, ccxCONV *conv, uint32_t direction, uint32_t length, void **out) {
  const bool receive = direction == ccxMEM_RECEIVE;
  const uint32_t options = load_flags(conv->ConvOptions);
  // Without the multithreaded option both directions share the one slot in pRecvBuf, so a send
  // request made while a receive buffer is out goes to the transport.
  if ((options & ccxOPT_MULTITHREADED) == 0) {
    if (conv->pRecvBuf == nullptr) {
      debug_print(work, kDebugBuffers, "Allocating buffer\n");
      const uint32_t rc = fill_slot(work, conv, direction, &conv->pRecvBuf, &conv->RecvBufFree);
      if (rc != 0) return rc;
    }
    if (take_cached(work, "Returning cached buffer", conv->pRecvBuf, &conv->RecvBufFree, out)) return 0;
    debug_print(work, kDebugBuffers, "Allocating buffer\n");
    return fresh_buffer(work, conv, direction, length, kProbeSingleCacheOut, out);
  }
  // Two threads: the cache is completed at once, send and receive apart.
  uint32_t rc = fill_slot(work, conv, ccxMEM_SEND, &conv->pSendBuf, &conv->SendBufFree);
  // The first failure ends the filling, but slots already made stay cached for the next call.
  if (rc == 0 && (options & ccxOPT_MULTIPLE_SENDERS) != 0)
    rc = fill_slot(work, conv, ccxMEM_SEND, &conv->pSendBuf2, &conv->SendBuf2Free);
  if (rc == 0) rc = fill_slot(work, conv, ccxMEM_RECEIVE, &conv->pRecvBuf, &conv->RecvBufFree);
  if (rc != 0) return rc;
  if (receive) {
    if (take_cached(work, "Returning cached receive buffer", conv->pRecvBuf, &conv->RecvBufFree, out)) return 0;
    debug_print(work, kDebugBuffers, "Allocating receive buffer\n");
    return fresh_buffer(work, conv, direction, length, kProbeReceiveCacheOut, out);
  }
  if (take_cached(work, "Returning cached send buffer", conv->pSendBuf, &conv->SendBufFree, out)) return 0;
  if (conv->pSendBuf2 != nullptr &&
      take_cached(work, "Returning cached send buffer 2", conv->pSendBuf2, &conv->SendBuf2Free, out))
    return 0;
  debug_print(work, kDebugBuffers, "Allocating send buffer\n");
  return fresh_buffer(work, conv, direction, length, kProbeSendCacheOut, out);
}

}  // namespace

extern "C" ZVO_API uint32_t ccxAllocMem(cccWORK *pWork, ccxCONV *pConv, uint32_t Direction, uint32_t Length,
                                        void **ppBuffer) {
  // The guard stands outside the try block so that the catch-all can still record its code through
  // it.
  TraceGuard trace(traceId(kComponentComms, zvo::fn8::ccxAllocMem), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    *ppBuffer = nullptr;
    if (!check_conv(pConv, zvo::fn8::ccxAllocMem)) return trace.exit(cccRC_BAD_BLOCK);
    const bool receive = Direction == ccxMEM_RECEIVE;
    debug_print(pWork, kDebugBuffers, "%s comms buffer request\n", receive ? "Receive" : "Send");
    trace_line("length(%lu) *pointer(%p)", static_cast<unsigned long>(Length), static_cast<void *>(ppBuffer));
    if (Length == 0 || Length > pConv->MaxDataLength) {
      // The error goes into the conversation's own block when it has one, else into the work
      // structure's.
      rrxERROR *e = pConv->pError != nullptr ? pConv->pError : &pWork->ErrorBlock;
      rrxError(e, cccRC_BAD_BLOCK, static_cast<int32_t>(Length), 0, rrxLEN_STRING, "Length", 0, nullptr, 0,
               nullptr);
      failure_record(kComponentComms, zvo::fn8::ccxAllocMem, kProbeBadLength, cccRC_BAD_BLOCK, e);
      return trace.exit(cccRC_BAD_BLOCK);
    }
    if (Length < kMinBuffer) Length = kMinBuffer;
    if (receive && pConv->pPendingRecv != nullptr) {
      // The receive buffer still holds unread data: the same one again.
      debug_print(pWork, kDebugBuffers, "Returning unfinished receive buffer\n");
      *ppBuffer = pConv->pPendingRecv;
      return trace.exit(0);
    }
    void *buf = nullptr;
    const uint32_t rc = hand_out(pWork, pConv, Direction, Length, &buf);
    if (rc != 0) return trace.exit(rc);
    if (receive) {
      // Address and length are kept so that ccxFreeMem can recognize a pointer into the middle of
      // this buffer, and so that a second receive request gets the same buffer.
      pConv->pPendingRecv = buf;
      pConv->PendingRecvLen = Length;
      debug_print(pWork, kDebugComms, "Receive buffer allocated\n");
    }
    *ppBuffer = buf;
    trace_line("*pointer(%p)", buf);
    return trace.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return trace.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t ccxFreeMem(cccWORK *pWork, ccxCONV *pConv, void *pBuffer) {
  TraceGuard trace(traceId(kComponentComms, zvo::fn8::ccxFreeMem), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (!check_conv(pConv, zvo::fn8::ccxFreeMem)) return trace.exit(cccRC_BAD_BLOCK);
    if (pBuffer == nullptr) return trace.exit(0);
    auto *p = static_cast<unsigned char *>(pBuffer);
    auto *pending = static_cast<unsigned char *>(pConv->pPendingRecv);
    // An address inside the pending receive buffer gives that buffer back;
    // one past its end belongs to something else.
    if (pending != nullptr && p >= pending && p < pending + pConv->PendingRecvLen) {
      const auto len = static_cast<int32_t>(pConv->RecvDataLen);
      const auto used = static_cast<int32_t>(pConv->RecvDataUsed);
      // Unread bytes keep the buffer pending: with 500 received and 200 used the call changes
      // nothing and returns 0, and the next receive request gets the same buffer. With 500 used it
      // is released.
      if (len > used) {
        debug_print(pWork, kDebugBuffers, "Receive buffer not freed (%d,%d)\n", len, used);
        return trace.exit(0);
      }
      debug_print(pWork, kDebugBuffers, "Receive buffer freed (%d,%d)\n", len, used);
      pConv->pPendingRecv = nullptr;
      // The slots hold start addresses, so an inner pointer has to be moved back to the start
      // before the comparisons below.
      p = pending;
    }
    // Giving back a cached buffer just sets its flag; the memory stays with the conversation for a
    // later request.
    if (p == pConv->pSendBuf && p != nullptr) {
      debug_print(pWork, kDebugBuffers, "Freeing send buffer\n");
      pConv->SendBufFree = 1;
      return trace.exit(0);
    }
    if (p == pConv->pRecvBuf && p != nullptr) {
      debug_print(pWork, kDebugBuffers, "Freeing receive buffer\n");
      pConv->RecvBufFree = 1;
      return trace.exit(0);
    }
    if (p == pConv->pSendBuf2 && p != nullptr) {
      debug_print(pWork, kDebugBuffers, "Freeing send buffer 2\n");
      pConv->SendBuf2Free = 1;
      return trace.exit(0);
    }
    // No slot matched, as with a buffer from fresh_buffer, so the transport has to free it.
    debug_print(pWork, kDebugBuffers, "Freeing buffer\n");
    trace_line("*pointer(%p)", static_cast<void *>(p));
    return trace.exit(pConv->Transport.FreeMem(pWork, pConv, p));
  }
  ZVO_BOUNDARY_CATCH(return trace.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t cciAllocMem(cccWORK *pWork, ccxCONV *pConv, uint32_t, uint32_t Size, void **ppBlock) {
  // The block is obtained for the work structure; pConv, which may be null, serves here just to
  // report a failure.
  const uint32_t rc = cccGetMem(pWork, kComponentComms, zvo::fn8::cciAllocMem, Size, 0, ppBlock);
  if (rc != 0 && pConv != nullptr) cciReportError(pConv, rc, 0, 0, nullptr, nullptr, nullptr);
  return rc;
}

extern "C" ZVO_API uint32_t cciFreeMem(cccWORK *pWork, ccxCONV *, void *pBlock) {
  // cccFreeMemOwner takes the address of a pointer, so it is given a local copy and the caller's
  // own pointer keeps its old value.
  void *block = pBlock;
  return cccFreeMemOwner(pWork, pWork, kComponentComms, &block);
}
