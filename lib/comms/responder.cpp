// The responder: a thread (or process) for each inbound conversation that
// accepts it and hands it to the responding message channel agent.
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/common/trace_guard.h"
#include "lib/comms/conv.h"
#include "lib/comms/errors.h"
#include "lib/comms/work.h"
#include "zvo/cs.h"
#include "zvo/transport.h"

// The responding message channel agent: rrxResponder.
#include "zvo/mca.h"

namespace zvo::comms {

namespace {

std::atomic<ResponderEntry> responder_entry{nullptr};

const HSUBPOOL kSystemSubpool = xcsIC_SYSTEM_SUBPOOL;

void init_error(rrxERROR *e) {
  std::memset(e, 0, sizeof *e);
  std::memcpy(e->EyeCatcher, rrxERROR_EYECATCHER, 4);
}

}  // namespace

void set_responder_entry(ResponderEntry entry) { responder_entry.store(entry, std::memory_order_release); }

// An inbound TCP connection the listener handed over and nobody took; the
// listener is told it no longer waits on it.
void close_handed_connection(ccxTRANSPORT_PARMS *parms) {
  if (parms->TransportType != ccxTT_TCP) return;
  const int32_t none = -1;
  auto *answered = reinterpret_cast<unsigned char *>(parms) + ccxTCP_PARMS_ANSWERED_OFFSET;
  int32_t pipe_fd = -1;
  std::memcpy(&pipe_fd, answered, sizeof pipe_fd);
  if (pipe_fd >= 0) {
    const char one = 1;
    while (write(pipe_fd, &one, 1) < 0 && errno == EINTR) {
    }
    close(pipe_fd);
    std::memcpy(answered, &none, sizeof none);
  }
  auto *slot = reinterpret_cast<unsigned char *>(parms) + ccxTCP_PARMS_SOCKET_OFFSET;
  int32_t fd = -1;
  std::memcpy(&fd, slot, sizeof fd);
  if (fd < 0) return;
  close(fd);
  std::memcpy(slot, &none, sizeof none);
}

}  // namespace zvo::comms

using namespace zvo;
using namespace zvo::comms;

namespace {

// What a responder thread owns, released also when the thread is ended
// (by a kill) in the middle of its conversation.
struct ResponderThreadState {
  ccxTRANSPORT_PARMS *parms;
  cccWORK *work = nullptr;
  ~ResponderThreadState() {
    close_handed_connection(parms);
    std::free(parms);
    cccFreeWork(&work);
  }
};

}  // namespace

extern "C" ZVO_API void cciResponderThread(void *pParms) {
  {
    ResponderThreadState state{static_cast<ccxTRANSPORT_PARMS *>(pParms)};
    TraceGuard tg(traceId(kComponentComms, zvo::fn8::cciResponderThread));
    rrxERROR error;
    init_error(&error);
    try {
      if (cccAllocWork(&error, &state.work) == 0) {
        if (state.parms->DebugActive != 0) or_flags(state.work->WorkFlags, cccWF_DEBUG);
        std::atomic_ref<uint32_t>(state.work->DebugOptions).store(state.parms->DebugOptions);
        ccxResponder(state.work, state.parms, 1);
      } else {
        // No work structure: said, and the partner not left waiting.
        rrxReportError(kSystemSubpool, &error, xcsDEST_DEFAULT);
      }
    }
    ZVO_BOUNDARY_CATCH()
  }
  xcsExitThread(0);
}

extern "C" ZVO_API uint32_t ccxResponder(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, uint32_t Thread) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxResponder), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  rrxERROR error;
  init_error(&error);
  ccxCONV *conv = nullptr;
  try {
    uint32_t rc = ccxNetworkInit(pWork, pParms, &conv, &error, 0);
    if (rc == 0) rc = ccxAcceptConv(pWork, pParms, conv);
    ResponderEntry entry = responder_entry.load(std::memory_order_acquire);
    if (entry == nullptr) entry = rrxResponder;
    if (rc == 0 && error.RetCode == 0 && entry == nullptr) {
      rrxError(&error, cccRC_BAD_BLOCK, 0, 0, rrxLEN_STRING, "rrxResponder", 0, nullptr, 0, nullptr);
      rc = cccRC_BAD_BLOCK;
    }
    if (rc != 0 || error.RetCode != 0) {
      if (rc == 0) rc = error.RetCode;
      rrxReportError(kSystemSubpool, &error, xcsDEST_DEFAULT);
      // The conversation goes with its count and the SIGPIPE state.
      if (conv != nullptr) (void)ccxFreeConv(pWork, conv, nullptr, ccxFREE_TRANSPORT_1 | ccxFREE_RELEASE);
      close_handed_connection(pParms);
      return tg.exit(rc);
    }
    // The conversation is the session's from here; its end releases it.
    return tg.exit(static_cast<uint32_t>(entry(pWork, pParms->QMName, conv, Thread)));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}
