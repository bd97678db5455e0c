// Conversations: creating, opening, accepting, sending, receiving and
// ending them through the loaded transport's table, the receive time-out,
// and SIGPIPE while any conversation lives.
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/common/byte_order.h"
#include "lib/common/trace_guard.h"
#include "lib/comms/conv.h"
#include "lib/comms/errors.h"
#include "lib/comms/session_view.h"
#include "lib/comms/work.h"
#include "zvo/channel.h"
#include "zvo/cs.h"
#include "zvo/trace.h"
#include "zvo/transport.h"

namespace zvo::comms {

namespace {

// The conversation count and the SIGPIPE switch. The thread mutex is
// handed to the transports through pThreadMutex; it is taken in every
// process, threaded or not, as the job monitor is a thread of its own.
HTMTX ThreadMutex = 0;
// Read and changed under ThreadMutex. The step from 0 to 1 in ccxNetworkInit sets up SIGPIPE, and
// the step back to 0 in ccxFreeConv undoes it, so the count and the signal's state have to change
// under the same lock.
int32_t ConvCount = 0;
// The process's action from before the library's own. It is saved by ccxHandleSIGPIPE when
// xihPF_LIBRARY_SIGPIPE is set; a second such call before the restore would save the library's
// action over it.
struct sigaction OldSIGPIPEHandler {};

// Holds ThreadMutex for a scope. The semaphore is created by the first lock that finds the handle
// still 0.
class ThreadMutexLock {
 public:
  ThreadMutexLock() {
    if (ThreadMutex == 0) (void)xcsCreateThreadMutexSem(&ThreadMutex, 0);
    // Remembers whether the request succeeded, so the destructor does not release a mutex this
    // object never got.
    held_ = xcsRequestThreadMutexSem(ThreadMutex, -1) == 0;
  }
  ~ThreadMutexLock() {
    if (held_) (void)xcsReleaseThreadMutexSem(ThreadMutex);
  }
  ThreadMutexLock(const ThreadMutexLock &) = delete;
  ThreadMutexLock &operator=(const ThreadMutexLock &) = delete;

 private:
  bool held_ = false;
};

// Sends of a conversation that two threads use are serialised. The
// session's send mutex takes this place once the session block is part of
// the library.
std::mutex &multithreaded_send_mutex() {
  // One mutex for the whole process: sends on two different multithreaded conversations also wait
  // for each other.
  static std::mutex m;
  return m;
}

void vprint_trace(const char *format, va_list ap) {
  char line[512];
  std::vsnprintf(line, sizeof line, format, ap);
  // The finished text goes through "%s", so a percent sign in it is not read as a format again.
  // Lines are cut at 511 characters.
  xtr_text("%s", line);
}

// Also the longest a parked thread takes to notice that the request was withdrawn, as the loop
// tests the flag between sleeps.
constexpr uint32_t kParkSeconds = 10;

// A thread whose kill was asked for parks here until the job monitor ends
// it; the sleep is a point where the common services can end the thread.
void park_while_killed(cccWORK *work) {
  if (work == nullptr || load_flags(work->KillRequested) == 0) return;
  // Shows other threads that this one has reached its parking place. It is cleared again if the
  // request is withdrawn, and the thread then carries on with its call.
  or_flags(work->WorkFlags, cccWF_WAIT_KILL);
  trace_line("Waiting to be killed");
  if (debug_on(work, kDebugGeneral)) {
    std::fputs("Waiting to be killed", stdout);
    std::fflush(stdout);
  }
  while (load_flags(work->KillRequested) != 0) xcsSleep(kParkSeconds);
  clear_flags(work->WorkFlags, cccWF_WAIT_KILL);
}

void show_count(const cccWORK *work, int32_t count) {
  trace_and_debug(work, kDebugGeneral, "Conversation count = %d\n", count);
}

// The texts are passed by pointer, not copied, so the error record must outlive the use of the
// inserts. A null record gives inserts with just the eye-catcher.
rrxMSG_INSERTS inserts_of(const rrxERROR *e) {
  rrxMSG_INSERTS in{};
  std::memcpy(in.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
  if (e != nullptr) {
    in.Int1 = static_cast<uint32_t>(e->rc1);
    in.Int2 = static_cast<uint32_t>(e->rc2);
    in.pText1 = e->Comment1;
    in.pText2 = e->Comment2;
    in.pText3 = e->Comment3;
  }
  return in;
}

}  // namespace

bool debug_on(const cccWORK *work, uint32_t letter) {
  if (work == nullptr) return false;
  // Needs both the general switch and the letter's own bit. Both words are read atomically because
  // another thread may change them.
  return (load_flags(work->WorkFlags) & cccWF_DEBUG) != 0 && (load_flags(work->DebugOptions) & letter) != 0;
}

void debug_print(const cccWORK *work, uint32_t letter, const char *format, ...) {
  if (!debug_on(work, letter)) return;
  va_list ap;
  va_start(ap, format);
  std::vprintf(format, ap);
  va_end(ap);
  std::fflush(stdout);
}

void trace_line(const char *format, ...) {
  if (!xtrOn()) return;
  va_list ap;
  va_start(ap, format);
  vprint_trace(format, ap);
  va_end(ap);
}

void trace_and_debug(const cccWORK *work, uint32_t letter, const char *format, ...) {
  const bool dbg = debug_on(work, letter);
  if (!dbg && !xtrOn()) return;
  // Formatted once for both outputs, since a va_list cannot be walked a second time without a
  // copy. Output beyond 511 characters is lost in both.
  char line[512];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  if (xtrOn()) xtr_text("%s", line);
  if (dbg) {
    std::fputs(line, stdout);
    std::fflush(stdout);
  }
}

void trace_text_of(uint16_t component, uint16_t function, const char *text) {
  if (!xtrOn()) return;
  // Attributed to the named function, whoever calls.
  TraceGuard tg(traceId(component, function));
  xtr_text("%s", text);
}

int thread_number(const cccWORK *work) {
  // Prefers the entry stored in the work, so a line written by another thread still carries the
  // number of the work's owner. With no work or no entry it falls back to the calling thread, and
  // then to 0.
  const auto *entry = static_cast<const xihTHREAD_ENTRY *>(work != nullptr ? work->pThreadEntry : nullptr);
  if (entry == nullptr) entry = xihGetThreadEntry();
  return entry != nullptr ? static_cast<int>(entry->ThreadNumber) : 0;
}

void failure_record(uint16_t component, uint16_t function, uint32_t probe, uint32_t code, const rrxERROR *inserts) {
  (void)xcsPRDC(component, function, probe, code, inserts_of(inserts), nullptr, 0);
}

// Compares the four letters at the start of the block. ccxFreeConv spoils the first one on
// release, so a block whose bytes still stand is refused after that.
bool check_conv(const ccxCONV *conv, uint16_t function) {
  if (conv != nullptr && std::memcmp(conv->EyeCatcher, ccxCONV_EYECATCHER, 4) == 0) return true;
  rrxERROR e{};
  rrxError(&e, cccRC_BAD_BLOCK, 0, 0, rrxLEN_STRING, "Invalid Handle", 0, nullptr, 0, nullptr);
  failure_record(kComponentComms, function, 0, cccRC_BAD_BLOCK, &e);
  return false;
}

int32_t conversation_count() {
  ThreadMutexLock lock;
  return ConvCount;
}

// Hands out the address, not the handle: ccxNetworkInit stores it before it takes its first lock,
// when the semaphore may not exist yet and the handle is still 0.
void *conversation_thread_mutex() { return &ThreadMutex; }

}  // namespace zvo::comms

using namespace zvo;
using namespace zvo::comms;

extern "C" ZVO_API uint32_t ccxNetworkInit(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV **ppConv,
                                           rrxERROR *pError, uint32_t Listener) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxNetworkInit), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    *ppConv = nullptr;
    // Runs first because the load and the copies below take their values from pParms. A failure
    // here or in the load returns before the count is touched.
    uint32_t rc = ccxParseIni(pParms, pError);
    if (rc != 0) return tg.exit(rc);
    rc = cciLoadLibrary(pWork, pParms, ppConv, pParms->TransportType, pError, Listener);
    if (rc != 0) return tg.exit(rc);
    ccxCONV *conv = *ppConv;
    conv->pThreadMutex = conversation_thread_mutex();
    if (conv->TransportType == ccxTT_TCP) {
      conv->Tcp.Blocking = pParms->Tcp.Blocking;
      conv->Tcp.RcvTimeOutOpt = pParms->Tcp.RcvTimeOut;
      conv->Tcp.StrPort = pParms->Tcp.StrPort;
      conv->Tcp.EndPort = pParms->Tcp.EndPort;
      conv->Tcp.SndBuffSize = pParms->Tcp.SndBuffSize;
      conv->Tcp.RcvBuffSize = pParms->Tcp.RcvBuffSize;
      conv->Tcp.RcvSndBuffSize = pParms->Tcp.RcvSndBuffSize;
      conv->Tcp.RcvRcvBuffSize = pParms->Tcp.RcvRcvBuffSize;
    }
    // A negative size is taken as 0.
    conv->CommsTraceSize = pParms->CommsTraceBufferSize < 0 ? 0 : pParms->CommsTraceBufferSize;
    // A forced stop gives the owner of a TCP conversation longer to end.
    if (conv->TransportType != ccxTT_LU62 && pWork != nullptr) {
      if (auto *e = static_cast<rrxSTATUS_ENTRY *>(session_status(pWork->pSess))) e->EntryFlags2 |= rriSF2_TCP;
    }
    {
      ThreadMutexLock lock;
      // A warning (the signal was registered before) is not a failure.
      if (ConvCount == 0) {
        const uint32_t sig = ccxHandleSIGPIPE(1);
        if (ZVO_FAILED(sig)) rc = sig;
      }
      // Counts the conversation even when the SIGPIPE set-up failed and rc says so. The block
      // exists by then, so it still has to go through ccxFreeConv with ccxFREE_RELEASE to bring
      // the count down.
      ++ConvCount;
      show_count(pWork, ConvCount);
    }
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

// Opens the conversation through the loaded transport's table, so ccxNetworkInit must have filled
// pConv first.
extern "C" ZVO_API uint32_t ccxAllocConv(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv,
                                         uint32_t *pRetry) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxAllocConv), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (!check_conv(pConv, zvo::fn8::ccxAllocConv)) return tg.exit(cccRC_BAD_BLOCK);
    const uint32_t rc = pConv->Transport.AllocConv(pWork, pParms, pConv, pRetry);
    if (rc == 0) pConv->AgentBufferLength = 4000;
    // Parks only after the transport has returned, so a kill finds the thread between operations.
    // This happens after a failed call too.
    park_while_killed(pWork);
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

// The inbound counterpart of ccxAllocConv: the same checks, buffer length and parking, but no
// retry indication.
extern "C" ZVO_API uint32_t ccxAcceptConv(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxAcceptConv), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (!check_conv(pConv, zvo::fn8::ccxAcceptConv)) return tg.exit(cccRC_BAD_BLOCK);
    const uint32_t rc = pConv->Transport.AcceptConv(pWork, pParms, pConv);
    if (rc == 0) pConv->AgentBufferLength = 4000;
    park_while_killed(pWork);
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t ccxSend(cccWORK *pWork, ccxCONV *pConv, uint32_t Length, void *pSegment,
                                    uint32_t *pRetry) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxSend), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (!check_conv(pConv, zvo::fn8::ccxSend)) return tg.exit(cccRC_BAD_BLOCK);
    // Too short to hold its own header is refused like too long.
    if (Length > pConv->MaxDataLength || Length < ccxTSH_LENGTH || pSegment == nullptr) {
      // The conversation's own error record is preferred; the one in the work serves when it has
      // none.
      rrxERROR *e = pConv->pError != nullptr ? pConv->pError : &pWork->ErrorBlock;
      rrxError(e, cccRC_BAD_BLOCK, static_cast<int32_t>(Length), 0, rrxLEN_STRING, "Length", 0, nullptr, 0, nullptr);
      failure_record(kComponentComms, zvo::fn8::ccxSend, 1, cccRC_BAD_BLOCK, e);
      return tg.exit(cccRC_BAD_BLOCK);
    }
    // Length is passed separately because the segment's own length field is not filled in until
    // the next line.
    FapTrace(kComponentComms, zvo::fn8::ccxSend, pWork, 1, pSegment, Length);
    // Writes into the caller's buffer, most significant byte first: a Length of 300 is stored as
    // 00 00 01 2C.
    store_be32(static_cast<unsigned char *>(pSegment) + ccxTSH_LENGTH_OFFSET, Length);
    uint32_t rc;
    // Conversations without the option skip the process-wide mutex, so their sends do not wait for
    // others.
    if ((load_flags(pConv->ConvOptions) & ccxOPT_MULTITHREADED) != 0) {
      std::lock_guard lock(multithreaded_send_mutex());
      rc = pConv->Transport.Send(pWork, pConv, Length, pSegment, pRetry);
    } else {
      rc = pConv->Transport.Send(pWork, pConv, Length, pSegment, pRetry);
    }
    // Outside the lock's scope on purpose: a thread parked with the send mutex held would block
    // each other multithreaded sender.
    park_while_killed(pWork);
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t ccxReceive(cccWORK *pWork, ccxCONV *pConv, uint32_t *pLength, void **ppBuffer,
                                       uint32_t *pRetry) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxReceive), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (!check_conv(pConv, zvo::fn8::ccxReceive)) return tg.exit(cccRC_BAD_BLOCK);
    const uint32_t rc = pConv->Transport.Receive(pWork, pConv, pLength, ppBuffer, pRetry);
    // The buffer and length are used only after success. A failed receive returns at once without
    // parking, unlike the other calls.
    if (rc == 0) {
      FapTrace(kComponentComms, zvo::fn8::ccxReceive, pWork, 0, *ppBuffer, *pLength);
      park_while_killed(pWork);
    }
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t ccxFreeConv(cccWORK *pWork, ccxCONV *pConv, uint32_t *pRetry, uint32_t Flags) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxFreeConv), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (!check_conv(pConv, zvo::fn8::ccxFreeConv)) return tg.exit(cccRC_BAD_BLOCK);
    uint32_t rc = pConv->Transport.FreeConv(pWork, pConv, pRetry, Flags);
    // Without ccxFREE_RELEASE the transport has done its part but the block lives on and stays
    // counted, so a later call with the flag must finish the job.
    if ((Flags & ccxFREE_RELEASE) == 0) return tg.exit(rc);
    {
      // From here on the release goes through whatever the transport returned; its failure is
      // reported at the end but does not keep the block.
      ThreadMutexLock lock;
      --ConvCount;
      show_count(pWork, ConvCount);
      if (ConvCount == 0) {
        // A failure of the transport stays the result.
        const uint32_t sig = ccxUnHandleSIGPIPE();
        if (rc == 0) rc = sig;
      }
    }
    // Makes check_conv refuse the handle from now on, before its buffers go.
    pConv->EyeCatcher[0] = '?';
    void *cached[] = {pConv->pSendBuf, pConv->pRecvBuf, pConv->pSendBuf2};
    for (void *buf : cached) {
      // The buffers go back through the transport's own FreeMem, which is why this comes before
      // the unload.
      if (buf != nullptr) (void)pConv->Transport.FreeMem(pWork, pConv, buf);
    }
    // A fresh receive buffer still handed out goes too.
    void *pending = pConv->pPendingRecv;
    // The pending buffer may be one of the three cached ones; the comparisons keep it from being
    // freed twice.
    if (pending != nullptr && pending != pConv->pSendBuf && pending != pConv->pRecvBuf &&
        pending != pConv->pSendBuf2)
      (void)pConv->Transport.FreeMem(pWork, pConv, pending);
    // Placed after the last call through the transport's table, whose code may be in this library,
    // and before the block that holds hLibrary is freed.
    if (pWork != nullptr && (load_flags(pWork->WorkFlags) & cccWF_UNLOAD_LIBRARY) != 0)
      (void)xcsUnloadFunction(pConv->hLibrary);
    void *block = pConv;
    (void)cccFreeMemOwner(pWork, pWork, kComponentComms, &block);
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

namespace {

// A decimal number at the start of a setting; false when there is none.
bool leading_number(const char *p, long long *value) {
  char *end = nullptr;
  // strtoll sets errno on overflow but does not clear it, so an old ERANGE would otherwise reject
  // a good number.
  errno = 0;
  const long long v = std::strtoll(p, &end, 10);
  // Text after the digits is ignored: "30s" gives 30. "abc" has no digits, so end stays at p and
  // the caller's value is left alone.
  if (end == p || errno == ERANGE) return false;
  *value = v;
  return true;
}

// Brings a computed time into the int32_t range of RcvTimeOut; a negative one becomes 0.
int32_t clamp_seconds(long long v) {
  if (v < 0) return 0;
  if (v > INT32_MAX) return INT32_MAX;
  return static_cast<int32_t>(v);
}

}  // namespace

// Derives the receive time-out in seconds from the heartbeat, then lets KVRCVBLKTO replace it and
// KVRCVBLKMIN raise it. The order matters: the minimum also applies to a replaced value.
extern "C" ZVO_API uint32_t ccxSetTimeOut(cccWORK *pWork, ccxCONV **ppConv, int32_t Heartbeat) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxSetTimeOut), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    ccxCONV *conv = ppConv != nullptr ? *ppConv : nullptr;
    if (conv == nullptr) return tg.exit(0);
    const long long hb = Heartbeat;
    long long t = 0;
    // With a heartbeat of 0 or less the time-out is 0 and neither environment variable is looked
    // at.
    if (hb >= 1) {
      // Twice the heartbeat below a minute, a minute more from there on: 30 gives 60, 59 gives
      // 118, 60 gives 120 and 300 gives 360. The two rules meet at 60, so there is no jump.
      t = hb < 60 ? 2 * hb : hb + 60;
      if (const char *v = std::getenv("KVRCVBLKTO"); v != nullptr) {
        long long n = 0;
        bool ok;
        // Three forms, shown for a heartbeat of 30: "x3" multiplies and gives 90, "+10" adds and
        // gives 40, and a plain "45" stands as it is.
        if (v[0] == 'x' || v[0] == 'X') {
          ok = leading_number(v + 1, &n);
          n *= hb;
        } else if (v[0] == '+') {
          ok = leading_number(v + 1, &n);
          n += hb;
        } else {
          ok = leading_number(v, &n);
        }
        // A setting without a number leaves the computed value in place.
        if (ok) {
          t = n;
          trace_line("TimeOut overridden by KVRCVBLKTO environment variable");
        }
      }
      if (const char *v = std::getenv("KVRCVBLKMIN"); v != nullptr) {
        long long n = 0;
        // Can only raise the time: from 60, a minimum of 100 gives 100, while 20 changes nothing.
        if (leading_number(v, &n) && n > t) {
          t = n;
          trace_line("TimeOut overridden by KVRCVBLKMIN environment variable");
        }
      }
    }
    conv->RcvTimeOut = clamp_seconds(t);
    // Set for a time of 0 as well, which tells a chosen 0 from a time-out that was never set.
    conv->RcvTimeOutSet = 1;
    trace_line("TimeOut set to %ld", static_cast<long>(conv->RcvTimeOut));
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(0))
}

// Only adds options: a bit missing from Options is left as it was, and bits other than these three
// are ignored. The update is atomic because ccxSend may read the word on another thread.
extern "C" ZVO_API uint32_t ccxSetOptions(cccWORK *pWork, ccxCONV *pConv, uint32_t Options) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxSetOptions), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pConv == nullptr) return tg.exit(0);
  if ((Options & ccxOPT_MULTITHREADED) != 0) {
    or_flags(pConv->ConvOptions, ccxOPT_MULTITHREADED);
    trace_and_debug(pWork, kDebugComms, "Multithreaded Conversation\n");
  }
  if ((Options & ccxOPT_MULTIPLE_SENDERS) != 0) {
    or_flags(pConv->ConvOptions, ccxOPT_MULTIPLE_SENDERS);
    trace_and_debug(pWork, kDebugComms, "Multiple senders\n");
  }
  if ((Options & ccxOPT_HOLD_SEGMENTS) != 0) or_flags(pConv->ConvOptions, ccxOPT_HOLD_SEGMENTS);
  return tg.exit(0);
}

extern "C" ZVO_API void ccxSetTraceIdentifier(cccWORK *pWork, ccxCONV *pConv, const char *pChannelName) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxSetTraceIdentifier),
                pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pConv == nullptr || pChannelName == nullptr) return;
  // Copies the full width of TraceId without looking for a terminator, so pChannelName must have
  // at least that many bytes.
  std::memcpy(pConv->TraceId, pChannelName, sizeof pConv->TraceId);
}

extern "C" ZVO_API uint32_t ccxCheckSocketNumber(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxCheckSocketNumber),
                pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    // Blocking sockets with a receive time-out option need no check, so the transport is not
    // asked.
    if (pParms->Tcp.Blocking != 0 && pParms->Tcp.RcvTimeOut != 0) return tg.exit(0);
    // The table entry is optional; a transport without it passes. A bad handle also returns 0, but
    // check_conv has recorded it.
    if (!check_conv(pConv, zvo::fn8::ccxCheckSocketNumber) || pConv->Transport.CheckSocketNumber == nullptr)
      return tg.exit(0);
    return tg.exit(pConv->Transport.CheckSocketNumber(pParms, pConv));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

namespace {

// numbers chooses whether -1 and errno also go into the record as integers; the text names the
// error either way.
uint32_t set_sigpipe(const struct sigaction *action, struct sigaction *old, uint16_t function, bool numbers) {
  if (sigaction(SIGPIPE, action, old) == 0) return 0;
  // Kept at once, as the calls that build the record may change errno.
  const int err = errno;
  char text[160];
  char reason[96];
  std::snprintf(text, sizeof text, "'%.50s' from %.20s.", xcsStrerror(err, reason, sizeof reason), "sigaction");
  rrxERROR e{};
  rrxError(&e, ccxRC_SIGPIPE, numbers ? -1 : 0, numbers ? err : 0, rrxLEN_STRING, text, 0, nullptr, 0, nullptr);
  failure_record(kComponentComms, function, 1, ccxRC_SIGPIPE, &e);
  return ccxRC_SIGPIPE;
}

}  // namespace

extern "C" ZVO_API uint32_t ccxHandleSIGPIPE(uint32_t Action) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxHandleSIGPIPE));
  // With this flag the library sets the signal's action itself and saves the old one; without it
  // the common services register the signal.
  if ((xihProcess.Flags & xihPF_LIBRARY_SIGPIPE) != 0) {
    struct sigaction sa {};
    // With SIGPIPE ignored, writing to a closed connection fails with EPIPE instead of ending the
    // process.
    sa.sa_handler = Action == 1 ? SIG_IGN : SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    // A failed set-up is a failure, not success.
    return tg.exit(set_sigpipe(&sa, &OldSIGPIPEHandler, zvo::fn8::ccxHandleSIGPIPE, true));
  }
  const uint32_t rc = xcsRegisterAsySigHandler(SIGPIPE, 1);
  // A signal that is already registered is returned as a warning without a failure record;
  // ccxNetworkInit lets it through with ZVO_FAILED.
  if (rc != 0 && rc != xcsRC_SIGNAL_REGISTERED) {
    rrxERROR e{};
    e.rc1 = static_cast<int32_t>(rc);
    failure_record(kComponentComms, zvo::fn8::ccxHandleSIGPIPE, 0, rc, &e);
  }
  return tg.exit(rc);
}

extern "C" ZVO_API uint32_t ccxUnHandleSIGPIPE(void) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::ccxUnHandleSIGPIPE));
  if ((xihProcess.Flags & xihPF_LIBRARY_SIGPIPE) != 0) {
    // Puts back what ccxHandleSIGPIPE saved. Without the flag nothing was saved, so there is
    // nothing to restore.
    struct sigaction restore = OldSIGPIPEHandler;
    (void)set_sigpipe(&restore, nullptr, zvo::fn8::ccxUnHandleSIGPIPE, false);
  }
  // A failed restore shows only in the failure record that set_sigpipe writes; the result is 0
  // regardless.
  return tg.exit(0);
}

extern "C" ZVO_API void cciReportError(ccxCONV *pConv, uint32_t Code, int32_t rc1, int32_t rc2, const char *pText1,
                                       const char *pText2, const char *pText3) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::cciReportError));
  // Without a conversation or an error record there is nowhere to put the report, so it is
  // dropped.
  if (pConv == nullptr || pConv->pError == nullptr) return;
  // Once the record is marked as taken, a later report must not replace what it holds.
  if ((pConv->pError->ErrFlags & rrxEF_TAKEN) != 0) return;
  rrxError(pConv->pError, Code, rc1, rc2, rrxLEN_STRING, pText1, rrxLEN_STRING, pText2, rrxLEN_STRING, pText3);
}
