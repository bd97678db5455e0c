// Listener control: starting a transport's listener, the forwarders the
// listener libraries use, and the transport checks.
#include <cstring>

#include "lib/common/trace_guard.h"
#include "lib/comms/conv.h"
#include "lib/comms/errors.h"
#include "lib/comms/work.h"
#include "zvo/kv.h"

// Learns the connected queue manager's name, when the message channel
// agent is part of the library.
extern "C" uint32_t rrxQueryQMName(cccWORK *pWork) __attribute__((weak));

using namespace zvo;
using namespace zvo::comms;

extern "C" ZVO_API uint32_t ccxStartListener(ccxTRANSPORT_PARMS *pParms, cccWORK *pWork) {
  TraceGuard tg(traceId(kComponentComms, kFnStartListener), pWork->pThreadEntry);
  try {
    std::memcpy(pParms->QMName, pWork->QMName, sizeof pParms->QMName);
    ccxCONV *conv = nullptr;
    uint32_t rc = ccxNetworkInit(pWork, pParms, &conv, &pWork->ErrorBlock, 1);
    if (rc != 0) return tg.exit(rc);
    bool connected_here = false;
    if (pWork->hConn == cccNO_CONNECTION) {
      char name[sizeof pParms->QMName + 1] = {};
      std::memcpy(name, pParms->QMName, sizeof pParms->QMName);
      int32_t cc = 0, reason = 0;
      zrtKVCONN(name, &pWork->hConn, &cc, &reason);
      if (cc == KVCC_FAILED) {
        rrxError(&pWork->ErrorBlock, ccxRC_QM_CONNECT, reason, 0, 0, nullptr, sizeof pParms->QMName,
                 pParms->QMName, 0, nullptr);
        return tg.exit(ccxRC_QM_CONNECT);
      }
      connected_here = reason != KVRC_ALREADY_CONNECTED;
    }
    if (rrxQueryQMName != nullptr) rc = rrxQueryQMName(pWork);
    if (rc == 0) {
      std::memcpy(pParms->QMName, pWork->QMName, sizeof pParms->QMName);
      // Runs until the listener ends.
      rc = conv->Transport.StartListener(pWork, conv, pParms);
    }
    if (connected_here && pWork->hConn != cccNO_CONNECTION) {
      int32_t cc = 0, reason = 0;
      KVDISC(&pWork->hConn, &cc, &reason);
    }
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t ccxListenConv(cccWORK *pWork, uint32_t Value, ccxCONV *pConv) {
  TraceGuard tg(traceId(kComponentComms, kFnListenConv));
  if (!check_conv(pConv, kFnListenConv) || pConv->Transport.ListenConv == nullptr) return tg.exit(cccRC_BAD_BLOCK);
  return tg.exit(pConv->Transport.ListenConv(pWork, pConv, Value));
}

extern "C" ZVO_API uint32_t ccxGiveConv(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv) {
  TraceGuard tg(traceId(kComponentComms, kFnGiveConv));
  if (!check_conv(pConv, kFnGiveConv) || pConv->Transport.GiveConv == nullptr) return tg.exit(cccRC_BAD_BLOCK);
  pParms->DebugOptions = load_flags(pWork->DebugOptions);
  return tg.exit(pConv->Transport.GiveConv(pWork, pConv, pParms));
}

extern "C" ZVO_API uint32_t ccxGetHostId(cccWORK *pWork, ccxCONV *pConv, uint32_t Value) {
  TraceGuard tg(traceId(kComponentComms, kFnGetHostId));
  if (!check_conv(pConv, kFnGetHostId) || pConv->Transport.GetHostId == nullptr) return tg.exit(cccRC_BAD_BLOCK);
  return tg.exit(pConv->Transport.GetHostId(pWork, pConv, Value));
}

namespace {

// A check opens the transport on a work made in place, runs the check and
// releases everything again, the work's memory included.
template <typename Check> uint32_t run_check(ccxTRANSPORT_PARMS *parms, Check check) {
  rrxERROR error{};
  std::memcpy(error.EyeCatcher, rrxERROR_EYECATCHER, 4);
  cccWORK work;
  init_work(&work);
  ccxCONV *conv = nullptr;
  uint32_t rc = ccxNetworkInit(&work, parms, &conv, &error, 0);
  if (rc == 0) rc = check(conv);
  if (conv != nullptr) (void)ccxFreeConv(&work, conv, nullptr, ccxFREE_TRANSPORT_1 | ccxFREE_RELEASE);
  for (int guard = 0; work.pMemChain != nullptr && guard < 1024; ++guard) {
    void *block = work.pMemChain + 1;
    (void)cccFreeMemOwner(&work, &work, kComponentComms, &block);
  }
  return rc;
}

}  // namespace

extern "C" ZVO_API uint32_t ccxCheckComms(ccxTRANSPORT_PARMS *pParms) {
  TraceGuard tg(traceId(kComponentComms, kFnCheckComms));
  try {
    return tg.exit(run_check(pParms, [](ccxCONV *conv) { return conv->Transport.CheckComms(); }));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t ccxCheckConfig(ccxTRANSPORT_PARMS *pParms) {
  TraceGuard tg(traceId(kComponentComms, kFnCheckConfig));
  try {
    return tg.exit(run_check(pParms, [pParms](ccxCONV *conv) { return conv->Transport.CheckConfig(pParms); }));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}
