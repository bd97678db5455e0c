// Pipelining: a channel moves its next batch while the previous one is
// being confirmed, with its loop running in two threads that share one
// session, one conversation and one status entry, each with its own unit
// of work on its own connection. The threads alternate through the
// transfer token (getting or receiving a batch) and the confirm token (a
// confirm exchange).
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "lib/common/trace_guard.h"
#include "lib/common/trace_ids.h"
#include "lib/mca/flow_segments.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"
#include "zvo/mca.h"

namespace zvo::mca::flow {

namespace {

constexpr uint32_t kRcEnding = 0x10009528u;
constexpr uint32_t kRcNotEnded = 0x20809911u;
// Every wait of a thread for the other is cut into slices, so that the
// end of the session or a stop of the channel ends it promptly.
constexpr int32_t kWaitSlice = 200;  // ms
constexpr int kWaitLooks = 120;
constexpr int32_t kConnectOptions = 455;
constexpr int32_t kXmitOpenSecond = 0x2872;
constexpr HTHREAD kStarting = 0xFFFFFFFFu;
// The session stopped its own conversation to wake a thread out of a
// receive; the stop is taken back once that thread has gone.
constexpr uint32_t kPipeConvStopped = 0x02;

bool session_ending(RSES *s) { return (std::atomic_ref<uint8_t>(s->SessFlags).load() & rriSESS_ENDING) != 0; }
void mark_ending(RSES *s) { std::atomic_ref<uint8_t>(s->SessFlags).fetch_or(rriSESS_ENDING); }

// A STOP CHANNEL in force mode stops the conversation and asks for the
// owner's kill.
bool stop_seen(cccWORK *w, RSES *s) {
  if (std::atomic_ref<uint32_t>(w->KillRequested).load() != 0) return true;
  const ccxCONV *c = s->pConv;
  return c != nullptr && (std::atomic_ref<const uint32_t>(c->ConvOptions).load() & ccxOPT_STOP) != 0;
}

// The other thread cannot go on alone once this one ends: it is told the
// session is ending, woken from the confirm event and from a get that
// waits for messages, and, when this thread failed, out of a receive as
// well (its partner may never send again).
void wake_partner(cccWORK *w, RSES *s, uint32_t partner_thread, bool failed) {
  mark_ending(s);
  if (failed && s->pConv != nullptr) {
    const uint32_t before = std::atomic_ref<uint32_t>(s->pConv->ConvOptions).fetch_or(ccxOPT_STOP);
    if ((before & ccxOPT_STOP) == 0) std::atomic_ref<uint32_t>(s->PipeFlags).fetch_or(kPipeConvStopped);
  }
  xcsPostEventSem(&s->ConfirmEvent);
  if (partner_thread != 0 && partner_thread != kStarting && w != nullptr && w->hConn != cccNO_CONNECTION) {
    int32_t cc = 0, reason = 0;
    lpiSPICancelWaiter(w->hConn, static_cast<int32_t>(::getpid()), partner_thread, 0, &cc, &reason);
  }
}

// The closing segment must still reach the partner after the session's
// own stop.
void unstop_conversation(RSES *s) {
  if ((std::atomic_ref<uint32_t>(s->PipeFlags).fetch_and(~kPipeConvStopped) & kPipeConvStopped) == 0) return;
  if (s->pConv != nullptr) std::atomic_ref<uint32_t>(s->pConv->ConvOptions).fetch_and(~ccxOPT_STOP);
}

uint32_t thread_number(cccWORK *w) { return w->pThreadEntry != nullptr ? w->pThreadEntry->ThreadNumber : 0; }

const char *thread_mark(cccWORK *w) { return has_flag(w, cccWF_SECOND_THREAD) ? "s" : " "; }

uint32_t setup_duow(cccWORK *w, bool sender) {
  RSES *s = w->pSess;
  uint32_t rc = xcsCreateThreadMutexSem(&s->hTransferMutex, 0);
  if (rc == 0) rc = xcsCreateThreadMutexSem(&s->hConfirmMutex, 0);
  if (rc == 0) rc = xcsCreateThreadMutexSem(&s->hSendMutex, 0);
  if (rc == 0) rc = xcsCreateTypedEventSem(w->Subpool, 3, 0, &s->ConfirmEvent);
  if (rc == 0) {
    const uint32_t options = sender && (s->Flags2 & rriID2_PIPELINE) != 0
                                 ? (ccxOPT_MULTITHREADED | ccxOPT_MULTIPLE_SENDERS)
                                 : ccxOPT_MULTITHREADED;
    rc = ccxSetOptions(w, s->pConv, options);
  }
  if (rc != 0) {
    record(w, rc);
    for (HTMTX *m : {&s->hTransferMutex, &s->hConfirmMutex, &s->hSendMutex})
      if (*m != 0) xcsDestroyThreadMutexSem(m);
    xcsCloseEventSem(&s->ConfirmEvent);
    return rc;
  }
  std::atomic_ref<uint8_t>(s->SessFlags).fetch_or(rriSESS_DUOW);
  s->ConfirmTimeAvg = static_cast<uint32_t>(w->Config.PipeLineDelay > 0 ? w->Config.PipeLineDelay : 0);
  const uint32_t t = rriWaitTransfer(w, sender ? 1 : 0);
  return t == kRcEnding ? 0 : t;
}

uint32_t initialise_second(cccWORK *first, rrxERROR *err, bool sender, cccWORK **out) {
  *out = nullptr;
  cccWORK *w = nullptr;
  uint32_t rc = cccAllocWork(err, &w);
  if (rc != 0 || w == nullptr) return rc != 0 ? rc : cccRC_NO_WORK;
  *out = w;
  std::memcpy(w->QMName, first->QMName, 48);
  w->Config = first->Config;
  w->pSess = first->pSess;
  set_flag(w, work_flags(first) & (cccWF_THREAD | cccWF_CLUSTER_DEF | cccWF_DEBUG | cccWF_CLIENT));
  std::atomic_ref<uint32_t>(w->DebugOptions).store(std::atomic_ref<uint32_t>(first->DebugOptions).load());
  set_flag(w, cccWF_SECOND_THREAD);
  first->pSecondWork = w;

  lpiCONNECT_BLOCK cno = LPI_CONNECT_BLOCK_DEFAULT;
  cno.Options = kConnectOptions;
  cno.Options2 = 1;
  lpiCONNECT_OPTIONS opts = LPI_CONNECT_OPTIONS_DEFAULT;
  opts.Options = static_cast<int32_t>(first->Config.KVIBindType);
  int32_t cc = 0, reason = 0;
  KVHCONN h = KVHC_UNUSABLE_HCONN;
  lpiSPIKVConnect(w->QMName, &cno, &opts, &h, &cc, &reason);
  if (cc == KVCC_FAILED) return record(w, rriRC_CONNECT_FAILED, reason, 0, Text(), Text(w->QMName, 48));
  w->hConn = h;
  if ((opts.Options & LPI_CNO_FASTPATH_BINDING) != 0) set_flag(w, cccWF_FASTPATH);
  if (reason != KVRC_ALREADY_CONNECTED) set_flag(w, cccWF_DISCONNECT);
  HSUBPOOL pool{};
  lpiQueryHpool(w->hConn, &pool, &cc, &reason);
  if (reason == 0) {
    w->Subpool = pool;
    HSUBPOOL sp = pool;
    xcsInitialize(64, 32768, nullptr, nullptr, &sp);
  }
  RSES *s = w->pSess;
  const rrxCHANNEL_DEF *d = s->pChannelDef;
  if (d->ChlType == rrxCHLTYPE_SDR || d->ChlType == rrxCHLTYPE_SVR || d->ChlType == rrxCHLTYPE_CLUSSDR) {
    KVOD od = KVOD_DEFAULT;
    od.Version = KVOD_VERSION_3;
    std::memcpy(od.ObjectName, d->XmitQ, 48);
    std::memcpy(od.ObjectQMgrName, w->QMName, 48);
    KVHOBJ o = KVHO_UNUSABLE_HOBJ;
    KVOPEN(w->hConn, &od, xmitq_open_options(d, kXmitOpenSecond), &o, &cc, &reason);
    if (cc == KVCC_FAILED)
      return record(w, rriRC_OPEN_FAILED, reason, 0, Text(), Text(d->XmitQ, 48), Text(w->QMName, 48));
    s->hXmitQ2 = o;
  }
  if (w->pStatusTable == nullptr) {
    rc = rrxAccessStatusTable(0, w);
    if (rc != 0) return rc;
  }
  rc = rrxOpenSync(rrxOPEN_UPDATE, sender ? 0 : 1, &s->hSync2, w);
  return rc;
}

void cleanup_second(cccWORK *first, cccWORK *w, RSES *s, rrxERROR *err) {
  wake_partner(w, s, thread_number(first), is_severe(err->RetCode) || (w != nullptr && is_severe(w->ErrorBlock.RetCode)));
  if (w != nullptr) {
    // Backed out before the disconnect, which would commit what is in
    // flight; a prepared batch stays in doubt.
    if (w->hConn != cccNO_CONNECTION && !has_flag(w, cccWF_PREPARED)) rriRollback(w);
    rriReleaseQMResources(w);
    if (w->ErrorBlock.RetCode != 0) s->Thread2Error = w->ErrorBlock;
    if (has_flag(w, cccWF_CONFIRM_HELD)) rriReleaseConfirm(w);
    if (has_flag(w, cccWF_TRANSFER_HELD)) rriReleaseTransfer(w);
    if (w->hConn != cccNO_CONNECTION) {
      KVHCONN h = w->hConn;
      int32_t cc = 0, reason = 0;
      KVDISC(&h, &cc, &reason);
      w->hConn = cccNO_CONNECTION;
    }
    if (s->hSync2 != nullptr) {
      rrxCloseSync(s->hSync2, w);
      s->hSync2 = nullptr;
    }
    debug_line(w, cccDBG_PIPELINING, "Second Thread Ending\n");
    w->pSess = nullptr;
    cccFreeWork(&w);
  }
  if (err->RetCode != 0 && s->Thread2Error.RetCode == 0) s->Thread2Error = *err;
  mark_ending(s);
  // A first thread waiting for this one's confirm event sees the end.
  xcsPostEventSem(&s->ConfirmEvent);
  std::atomic_ref<HTHREAD>(s->hThread2).store(0);
}

void second_thread(cccWORK *first, bool sender) {
  RSES *s = first->pSess;
  rrxERROR err{};
  std::memcpy(err.EyeCatcher, rrxERROR_EYECATCHER, 4);
  cccWORK *w = nullptr;
  if (initialise_second(first, &err, sender, &w) == 0) {
    if (sender)
      rriSendData(w);
    else
      rriReceiveData(w);
    if (!sender && s->RecvBufOwner == w && s->pRecvBuf != nullptr && has_flag(w, cccWF_TRANSFER_HELD)) {
      cccFreeMemOwner(w, w, kComponent, &s->pRecvBuf);
      s->pRecvBuf = nullptr;
      s->RecvBufSize = 0;
      s->RecvBufOwner = nullptr;
    }
  }
  first->pSecondWork = nullptr;
  cleanup_second(first, w, s, &err);
}

void send_thread2(void *arg) {
  try {
    second_thread(static_cast<cccWORK *>(arg), true);
  }
  ZVO_BOUNDARY_CATCH((void)0)
  xcsExitThread(0);
}

void recv_thread2(void *arg) {
  try {
    second_thread(static_cast<cccWORK *>(arg), false);
  }
  ZVO_BOUNDARY_CATCH((void)0)
  xcsExitThread(0);
}

uint32_t start_second(cccWORK *w, bool sender) {
  debug_line(w, cccDBG_PIPELINING, sender ? "Starting Second Send Thread\n" : "Starting Second Recv Thread\n");
  uint32_t rc = setup_duow(w, sender);
  if (rc != 0) return rc;
  RSES *s = w->pSess;
  // Marked running before it starts: a thread that ends at once clears the
  // mark itself, and the handle stored afterwards must not bring it back
  // (the session end would wait for a thread that is gone).
  std::atomic_ref<HTHREAD> running(s->hThread2);
  running.store(kStarting);
  HTHREAD t = 0;
  rc = xcsCreateThread(&t, 2, sender ? send_thread2 : recv_thread2, w);
  if (rc != 0) {
    running.store(0);
    return record(w, rc);
  }
  HTHREAD expected = kStarting;
  running.compare_exchange_strong(expected, t != 0 ? t : kStarting);
  debug_line(w, cccDBG_PIPELINING, sender ? "Second Send Thread Started\n" : "Second Recv Thread Started\n");
  return 0;
}

uint32_t take(cccWORK *w, HTMTX m, uint32_t held, const char *what) {
  RSES *s = w->pSess;
  if (has_flag(w, held)) return session_ending(s) ? kRcEnding : 0;
  debug_line(w, cccDBG_PIPELINING, "[%d%s] %s wait\n", 0, thread_mark(w), what);
  for (;;) {
    const uint32_t rc = xcsRequestThreadMutexSem(m, kWaitSlice);
    if (rc == xcsRC_OK) break;
    if (rc != xcsRC_MUTEX_NOT_OBTAINED) return rc;
    // The holder ends: it may never give the token up.
    if (session_ending(s)) return kRcEnding;
    if (stop_seen(w, s)) {
      mark_ending(s);
      return kRcEnding;
    }
  }
  set_flag(w, held);
  debug_line(w, cccDBG_PIPELINING, "[%d%s] %s got\n", 0, thread_mark(w), what);
  return session_ending(s) ? kRcEnding : 0;
}

uint32_t give(cccWORK *w, HTMTX m, uint32_t held, const char *what) {
  if (!has_flag(w, held)) return 0;
  clear_flag(w, held);
  debug_line(w, cccDBG_PIPELINING, "[%d%s] %s release\n", 0, thread_mark(w), what);
  return xcsReleaseThreadMutexSem(m);
}

}  // namespace

}  // namespace zvo::mca::flow

using namespace zvo::mca::flow;

extern "C" ZVO_API uint32_t rriStartSendThread2(cccWORK *pWork) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriStartSendThread2), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr || pWork->pSess == nullptr) return tg.exit(cccRC_BAD_BLOCK);
    return tg.exit(start_second(pWork, true));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t rriStartRecvThread2(cccWORK *pWork) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriStartRecvThread2), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr || pWork->pSess == nullptr) return tg.exit(cccRC_BAD_BLOCK);
    return tg.exit(start_second(pWork, false));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t rriWaitTransfer(cccWORK *pWork, uint32_t) {
  try {
    if (pWork == nullptr || pWork->pSess == nullptr) return cccRC_BAD_BLOCK;
    return take(pWork, pWork->pSess->hTransferMutex, cccWF_TRANSFER_HELD, "Transfer");
  }
  ZVO_BOUNDARY_CATCH(return cccRC_BAD_BLOCK)
}

extern "C" ZVO_API uint32_t rriReleaseTransfer(cccWORK *pWork) {
  try {
    if (pWork == nullptr || pWork->pSess == nullptr) return cccRC_BAD_BLOCK;
    return give(pWork, pWork->pSess->hTransferMutex, cccWF_TRANSFER_HELD, "Transfer");
  }
  ZVO_BOUNDARY_CATCH(return cccRC_BAD_BLOCK)
}

extern "C" ZVO_API uint32_t rriWaitConfirm(cccWORK *pWork, uint32_t) {
  try {
    if (pWork == nullptr || pWork->pSess == nullptr) return cccRC_BAD_BLOCK;
    return take(pWork, pWork->pSess->hConfirmMutex, cccWF_CONFIRM_HELD, "Confirm");
  }
  ZVO_BOUNDARY_CATCH(return cccRC_BAD_BLOCK)
}

extern "C" ZVO_API uint32_t rriReleaseConfirm(cccWORK *pWork) {
  try {
    if (pWork == nullptr || pWork->pSess == nullptr) return cccRC_BAD_BLOCK;
    return give(pWork, pWork->pSess->hConfirmMutex, cccWF_CONFIRM_HELD, "Confirm");
  }
  ZVO_BOUNDARY_CATCH(return cccRC_BAD_BLOCK)
}

extern "C" ZVO_API uint32_t rriWaitConfirmEvent(cccWORK *pWork) {
  try {
    if (pWork == nullptr || pWork->pSess == nullptr) return cccRC_BAD_BLOCK;
    RSES *s = pWork->pSess;
    debug_line(pWork, cccDBG_PIPELINING, "[%d%s] Confirm event wait\n", 0, thread_mark(pWork));
    uint32_t rc;
    for (;;) {
      rc = xcsWaitEventSem(&s->ConfirmEvent, kWaitSlice);
      if (rc != xcsRC_EVENT_TIMED_OUT) break;
      // The other thread ended, or the channel is stopped: the confirm
      // request this thread waits for will not be seen.
      if (session_ending(s)) return kRcEnding;
      if (stop_seen(pWork, s)) {
        mark_ending(s);
        return kRcEnding;
      }
    }
    if (rc != 0) return rc;
    xcsResetEventSem(&s->ConfirmEvent);
    clear_flag(pWork, cccWF_WAIT_CONFIRM_EVENT);
    std::atomic_ref<uint8_t>(s->ConfirmFlags).fetch_and(static_cast<uint8_t>(~rriCF_WAIT_CONFIRM));
    debug_line(pWork, cccDBG_PIPELINING, "[%d%s] Confirm event got\n", 0, thread_mark(pWork));
    return session_ending(s) ? kRcEnding : 0;
  }
  ZVO_BOUNDARY_CATCH(return cccRC_BAD_BLOCK)
}

extern "C" ZVO_API uint32_t rriPostConfirmEvent(cccWORK *pWork) {
  try {
    if (pWork == nullptr || pWork->pSess == nullptr) return cccRC_BAD_BLOCK;
    debug_line(pWork, cccDBG_PIPELINING, "[%d%s] Confirm event post\n", 0, thread_mark(pWork));
    return xcsPostEventSem(&pWork->pSess->ConfirmEvent);
  }
  ZVO_BOUNDARY_CATCH(return cccRC_BAD_BLOCK)
}

extern "C" ZVO_API uint32_t rriWaitSecondary(cccWORK *pWork) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriWaitSecondary), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr || pWork->pSess == nullptr) return tg.exit(0);
    RSES *s = pWork->pSess;
    if ((s->SessFlags & rriSESS_DUOW) == 0) return tg.exit(0);
    wake_partner(pWork, s, std::atomic_ref<HTHREAD>(s->hThread2).load(), is_severe(pWork->ErrorBlock.RetCode));
    rriReleaseConfirm(pWork);
    rriReleaseTransfer(pWork);
    debug_line(pWork, cccDBG_PIPELINING, "Waiting for secondary thread to end\n");
    uint32_t rc = 0;
    int looks = 0;
    // Each look waits up to a second, but the session end goes on as soon
    // as the thread is gone: a channel restarted at once finds its entry.
    auto gone = [s] { return std::atomic_ref<HTHREAD>(s->hThread2).load() == 0; };
    while (!gone() && looks < kWaitLooks) {
      for (int slice = 0; slice < 100 && !gone(); ++slice) sleep_ms(10);
      ++looks;
    }
    if (std::atomic_ref<HTHREAD>(s->hThread2).load() != 0) {
      rrxMSG_INSERTS ins{};
      std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
      xcsDUMPPTR dump[1];
      xcsBuildDumpPtr(&dump[0], "Secondary Thread fails to end (Session Block)", s, sizeof *s);
      xcsPRDC(kComponent, 409, 0, kRcNotEnded, ins, dump, 1);
      // The thread may still use the tokens: they are left in place.
      return tg.exit(kRcNotEnded);
    }
    unstop_conversation(s);
    std::atomic_ref<uint8_t>(s->SessFlags).fetch_and(static_cast<uint8_t>(~rriSESS_DUOW));
    xcsDestroyThreadMutexSem(&s->hTransferMutex);
    xcsDestroyThreadMutexSem(&s->hConfirmMutex);
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}
