// Listener control: starting a transport's listener, the forwarders the
// listener libraries use, and the transport checks.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "lib/common/trace_guard.h"
#include "lib/comms/conv.h"
#include "lib/comms/errors.h"
#include "lib/comms/work.h"
#include "zvo/kv.h"
#include "zvo/mca.h"

using namespace zvo;
using namespace zvo::comms;

namespace {

// The listener ends with its queue manager. Its own connection is idle
// while it listens, so a thread asks the queue manager, on a connection of
// its own, once a second whether it is ending: a queue manager that
// quiesces refuses the open with "quiescing", one that stops or has gone
// refuses it as well. Then the listener is asked to stop, as a stop
// request over the control pipe would.
class EndWatch {
 public:
  EndWatch(const char (&qm)[48], ccxCONV *conv) : conv_(conv) {
    std::memcpy(qm_, qm, sizeof qm_);
    // A listener that forks its responders keeps to one thread: a child
    // must not inherit a lock the watch held.
    if ((xihProcess.Flags & xihPF_THREADED) != 0) thread_ = std::thread([this] { run(); });
  }
  ~EndWatch() {
    done_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  EndWatch(const EndWatch &) = delete;
  EndWatch &operator=(const EndWatch &) = delete;
  // The reason the queue manager gave when it was seen ending, else 0.
  int32_t ended() const { return ended_.load(); }

 private:
  static bool ending(int32_t reason) {
    return reason == KVRC_Q_MGR_QUIESCING || reason == KVRC_Q_MGR_STOPPING || reason == KVRC_CONNECTION_BROKEN ||
           reason == KVRC_Q_MGR_NOT_AVAILABLE;
  }
  void run() {
    KVHCONN h = KVHC_UNUSABLE_HCONN;
    int32_t cc = 0, reason = 0;
    zrtKVCONN(qm_, &h, &cc, &reason);
    if (cc == KVCC_FAILED) {
      if (ending(reason)) stop(reason);
      return;
    }
    while (!done_.load()) {
      KVOD od = KVOD_DEFAULT;
      od.ObjectType = KVOT_Q_MGR;
      KVHOBJ o = KVHO_UNUSABLE_HOBJ;
      KVOPEN(h, &od, KVOO_INQUIRE | KVOO_FAIL_IF_QUIESCING, &o, &cc, &reason);
      if (cc == KVCC_FAILED && ending(reason)) {
        stop(reason);
        break;
      }
      if (cc != KVCC_FAILED) KVCLOSE(h, &o, KVCO_NONE, &cc, &reason);
      for (int slice = 0; slice < 10 && !done_.load(); ++slice)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    KVDISC(&h, &cc, &reason);
  }
  void stop(int32_t reason) {
    ended_.store(reason);
    std::atomic_ref<uint32_t>(conv_->ConvOptions).fetch_or(ccxOPT_STOP);
  }

  char qm_[48];
  ccxCONV *conv_;
  std::atomic<bool> done_{false};
  std::atomic<int32_t> ended_{0};
  std::thread thread_;
};

}  // namespace

extern "C" ZVO_API uint32_t ccxStartListener(ccxTRANSPORT_PARMS *pParms, cccWORK *pWork) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxStartListener), pWork->pThreadEntry);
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
    rc = rrxQueryQMName(pWork);
    if (rc == 0) {
      std::memcpy(pParms->QMName, pWork->QMName, sizeof pParms->QMName);
      // Runs until the listener ends.
      EndWatch watch(pParms->QMName, conv);
      rc = conv->Transport.StartListener(pWork, conv, pParms);
      if (int32_t reason = watch.ended(); reason != 0 && rc == 0)
        rrxError(&pWork->ErrorBlock, ccxRC_QM_ENDING, reason, 0, 0, nullptr, sizeof pParms->QMName, pParms->QMName,
                 0, nullptr);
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
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxListenConv));
  if (!check_conv(pConv, zvo::fn8::ccxListenConv) || pConv->Transport.ListenConv == nullptr)
    return tg.exit(cccRC_BAD_BLOCK);
  return tg.exit(pConv->Transport.ListenConv(pWork, pConv, Value));
}

extern "C" ZVO_API uint32_t ccxGiveConv(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxGiveConv));
  if (!check_conv(pConv, zvo::fn8::ccxGiveConv) || pConv->Transport.GiveConv == nullptr)
    return tg.exit(cccRC_BAD_BLOCK);
  pParms->DebugOptions = load_flags(pWork->DebugOptions);
  return tg.exit(pConv->Transport.GiveConv(pWork, pConv, pParms));
}

extern "C" ZVO_API uint32_t ccxGetHostId(cccWORK *pWork, ccxCONV *pConv, uint32_t Value) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxGetHostId));
  if (!check_conv(pConv, zvo::fn8::ccxGetHostId) || pConv->Transport.GetHostId == nullptr)
    return tg.exit(cccRC_BAD_BLOCK);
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
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxCheckComms));
  try {
    return tg.exit(run_check(pParms, [](ccxCONV *conv) { return conv->Transport.CheckComms(); }));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t ccxCheckConfig(ccxTRANSPORT_PARMS *pParms) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxCheckConfig));
  try {
    return tg.exit(run_check(pParms, [pParms](ccxCONV *conv) { return conv->Transport.CheckConfig(pParms); }));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}
