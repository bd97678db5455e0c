// Running the chains of send, receive and message exits over the data a
// channel moves, and the message-retry exit when a put failed.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "lib/common/byte_order.h"
#include "lib/common/trace_guard.h"
#include "lib/mca/exits_internal.h"
#include "zvo/kv.h"

using namespace zvo::mca::exits;

namespace {

constexpr int32_t kDefaultFeedback = 268;  // a message suppressed without a feedback of the exit's
constexpr uint32_t kMinAgentBuffer = 4000;

// Without a work block there is nothing to record the error on, so the bare code is returned.
uint32_t bad_block(cccWORK *work) { return work != nullptr ? record(work, 0x20809700u) : 0x20809700u; }

// Brackets a run of user exits: trust off before the first, on after the
// last, on every way out.
struct TrustRun {
  // Being a destructor's job, TrustOn also runs on the early returns and exceptions of the entry
  // points. Copying is deleted because a second object would switch trust on while exits are still
  // running.
  cccWORK *w;
  explicit TrustRun(cccWORK *work) : w(work) { TrustOff(w); }
  ~TrustRun() { TrustOn(w); }
  TrustRun(const TrustRun &) = delete;
  TrustRun &operator=(const TrustRun &) = delete;
};

// The headers in front of the application data of a message taken from a
// transmission queue: the transmission header and descriptor, and a
// distribution header and a descriptor extension when the formats say so.
int32_t message_header_length(const unsigned char *data, uint32_t length) {
  // Starts from the fixed 428 bytes and adds the length each further header states for itself. A
  // distribution header of 200 bytes followed by an extension of 72 gives 428 + 200 + 72 = 700.
  constexpr uint32_t kXmitHeaders = rriXMIT_HEADER_LENGTH;
  uint32_t total = kXmitHeaders;
  auto inside = [&](uint32_t off, uint32_t n) { return zvo::in_bounds(length, off, n); };
  // The format field of the embedded descriptor, the same place is_dist_list tests. It stays null
  // when the message is too short to hold it, and the walk ends there.
  const unsigned char *next_format = inside(136, 8) ? data + 136 : nullptr;
  if (next_format != nullptr && std::memcmp(next_format, KVFMT_DIST_HEADER, 8) == 0) {
    // Cleared first, so that a distribution header cut off before its own format field ends the
    // walk instead of having the old format tested again.
    next_format = nullptr;
    if (inside(kXmitHeaders + 8, 4)) {
      total += zvo::load_le32(data + kXmitHeaders + 8);
      if (inside(kXmitHeaders + 20, 8)) next_format = data + kXmitHeaders + 20;
    }
  }
  // By now total points past the distribution header, if there was one, so the extension's length
  // is read at its true position. If that is beyond the message, the sum stays as it is.
  if (next_format != nullptr && std::memcmp(next_format, KVFMT_MD_EXTENSION, 8) == 0 && inside(total + 8, 4))
    total += zvo::load_le32(data + total + 8);
  return static_cast<int32_t>(total);
}

// What differs between the chains in a run.
struct Run {
  ChainKind kind;
  int32_t reason;
};

// One exit of a chain: its block prepared, called, its user area kept.
void call_in_chain(cccWORK *work, const Chain &c, int32_t i, CXP *cxp, int32_t *data_length, int32_t *agent_length,
                   void *buffer) {
  rriEXIT_ENTRY *e = &c.entries[i];
  rrxCHANNEL_DEF *def = work->pSess->pChannelDef;
  // User data and user area belong to the exit, while the parameter block is shared by the whole
  // chain, so both are loaded before each call. Otherwise an exit would see those of the one
  // before it.
  std::memcpy(cxp->UserData, e->UserData, sizeof cxp->UserData);
  std::memcpy(cxp->UserArea, e->UserArea, sizeof cxp->UserArea);
  show_exit(c, i);
  // Cleared so that an exit which sets no answer is not taken to have repeated the previous
  // exit's.
  cxp->Response = cxp->Response2 = 0;
  call_exit(work, e, cxp, def, data_length, agent_length, buffer);
  // Saved before the answer is checked, so the exit finds its area again on the next call even if
  // this answer is rejected.
  std::memcpy(e->UserArea, cxp->UserArea, sizeof e->UserArea);
}

// The answers every chain treats alike: -5 switches the exit off (and is
// then accepted), -6 closes the channel; anything the chain does not
// accept is invalid. Returns 0 to take the answer's data, 1 to skip it,
// or a failure.
enum Answer { kTake, kSkip, kFail };
Answer common_answer(cccWORK *work, const Chain &c, int32_t i, CXP *cxp, bool *closed, uint32_t *rc) {
  const char *name = exit_name(c, i);
  switch (cxp->Response) {
    case rriXC_OK:
      return kTake;
    case rriXC_SUPPRESS_EXIT:
      // The entry is reached through the chain's pointers, so the exit stays off for later runs
      // too. The count is tested first so that it never drops below zero.
      c.entries[i].Active = 0;
      if (*c.active > 0) --*c.active;
      return kTake;
    case rriXC_CLOSE_CHANNEL:
      record(work, kRcClosed, 0, 0, channel_name(work->pSess), exit_name_text(name));
      *closed = true;
      // Closing is not a failure: rc stays 0, the exit's data is left out, and the entry point
      // returns kRcClosed once the chain has ended.
      return kSkip;
    default:
      *rc = bad_response(work, name, cxp);
      return kFail;
  }
}

// The loop of every chain: each active exit in turn is called on the data
// accepted so far; its answer is checked, then acted on (first by the
// chain's own rule, when it has one for the answer), and its data taken
// by the chain's take step. Stops after an exit that asks to stop the
// chain, or that closes the channel without asking to go on.
template <class Before, class Own, class Take>
uint32_t run_chain(cccWORK *work, const Chain &c, CXP *cxp, int32_t *accepted, int32_t *agent_length, void **buffer,
                   bool *closed, Before before, Own own_rule, Take take) {
  // Goes over the defined exits rather than the active ones, because a suppressed exit keeps its
  // place. ExitIndex counts from 1 and includes inactive entries, so the third exit is told 3 even
  // when the second is off.
  for (int32_t i = 0; i < c.defined; ++i) {
    rriEXIT_ENTRY *e = &c.entries[i];
    cxp->ExitIndex = i + 1;
    if (!e->Active) continue;
    before(e);
    const char *name = exit_name(c, i);
    // The exit works on copies of the lengths; what it returns counts only once the take step has
    // checked and accepted it.
    int32_t length = *accepted, agent = *agent_length;
    call_in_chain(work, c, i, cxp, &length, &agent, *buffer);
    if (uint32_t rc = CheckExitResponse2(work, name, cxp); rc != 0) return rc;
    uint32_t rc = 0;
    Answer a = kFail;
    // The chain's own rule comes first because an answer such as suppressing the function would be
    // invalid under the common rule. Returning false hands the answer on to common_answer.
    if (!own_rule(&a)) a = common_answer(work, c, i, cxp, closed, &rc);
    if (a == kFail) return rc;
    // If the second of three exits closes the channel without asking to continue, the third is not
    // called and the data remains as the first left it. If it asks to continue, the third is
    // called on that same data, unless the stop flag is set as well.
    if (a == kTake) {
      if ((rc = take(e, name, length)) != 0) return rc;
    } else if ((cxp->Response2 & rriX2_CONTINUE_CHAIN) == 0) {
      break;
    }
    if ((cxp->Response2 & rriX2_STOP_CHAIN) != 0) break;
  }
  return 0;
}

}  // namespace

// Runs the send exits over one segment and leaves the result in a buffer the conversation can
// send. If the chain fails, the caller's length and segment pointer are unchanged.
extern "C" ZVO_API uint32_t rriCallSndExit(cccWORK *pWork, uint32_t MaxLength, uint32_t *pLength, void **ppSegment) {
  zvo::TraceGuard tg(zvo::traceId(kComponent, zvo::fn20::rriCallSndExit),
                     pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pWork->pSess == nullptr || pLength == nullptr || ppSegment == nullptr)
    return tg.exit(bad_block(pWork));
  try {
    RSES *s = pWork->pSess;
    Chain c = chain(s, s->pChannelDef, kSend);
    TrustRun trust(pWork);
    CXP cxp = fresh_cxp(s, rriXK_SEND, rriXR_TRANSMISSION);
    const int32_t max_trans = static_cast<int32_t>(s->MaxTransSize);
    int32_t agent_length = static_cast<int32_t>(std::max(MaxLength, kMinAgentBuffer));
    int32_t reserve = static_cast<int32_t>(s->SendExitReserve);
    int32_t accepted = static_cast<int32_t>(*pLength);
    void *buffer = *ppSegment;
    bool in_exit_buffer = false, closed = false;
    uint32_t rc = run_chain(
        pWork, c, &cxp, &accepted, &agent_length, &buffer, &closed,
        [&](rriEXIT_ENTRY *e) {
          // No exit may fill the space the active exits after it reserved.
          reserve -= e->ReservedSpace;
          cxp.ReservedSpace = e->ReservedSpace;
          cxp.MaxSegLength = max_trans - reserve;
        },
        [](Answer *) { return false; },
        [&](rriEXIT_ENTRY *e, const char *name, int32_t length) -> uint32_t {
          if (uint32_t r = CheckExitLengths(pWork, name, &cxp, length, agent_length, e->OwnBufferLength); r != 0)
            return r;
          // An exit that used space reserved for later ones has broken the agreement among them.
          // All send exits are then suppressed, and the session's reserve is cleared because no
          // exit is left to use it.
          if (reserve + length > max_trans) {
            record(pWork, kRcOverReserve, length, max_trans - reserve, exit_name_text(name));
            report_now(pWork);
            uint32_t r = exit_failed(pWork, name, &cxp);
            rriSuppressSendExits(pWork);
            s->SendExitReserve = 0;
            return r;
          }
          // The exits that follow work on this exit's buffer and are told its length. The flag
          // stays set from then on, since nothing later in the chain points back to the caller's
          // segment.
          if ((cxp.Response2 & rriX2_USE_EXIT_BUFFER) != 0) {
            if (uint32_t r = CheckExitBuffer(pWork, name, &cxp, e->pOwnBuffer); r != 0) return r;
            buffer = e->pOwnBuffer;
            agent_length = e->OwnBufferLength;
            in_exit_buffer = true;
          }
          accepted = length;
          return 0;
        });
    if (rc != 0) return tg.exit(rc);
    if (in_exit_buffer) {
      // The data goes back into a comms buffer the conversation can send.
      const uint32_t n = static_cast<uint32_t>(accepted);
      if (MaxLength >= n) {
        // memmove is used because it also copes with source and destination overlapping.
        std::memmove(*ppSegment, buffer, n);
      } else {
        // The segment is too small, so it is given back and replaced. The caller's pointer is
        // cleared before the allocation, so that a failure leaves it null and not pointing at
        // freed memory.
        ccxFreeMem(pWork, s->pConv, *ppSegment);
        *ppSegment = nullptr;
        void *fresh = nullptr;
        if (uint32_t rc = ccxAllocMem(pWork, s->pConv, ccxMEM_SEND, n, &fresh); rc != 0) {
          // Prefers the code rriCommsError leaves in the error block and falls back to the
          // allocator's own.
          return tg.exit(rriCommsError(pWork) != 0 ? pWork->ErrorBlock.RetCode : rc);
        }
        std::memcpy(fresh, buffer, n);
        *ppSegment = fresh;
      }
    }
    *pLength = static_cast<uint32_t>(accepted);
    // The length and segment are already updated at this point, even when the channel is to close.
    return tg.exit(closed ? kRcClosed : 0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(bad_block(pWork)))
}

// Runs the receive exits over incoming data. An exit's own buffer is not copied back, so the
// caller must read from *ppResult, which may belong to an exit and is then not the caller's to
// free.
extern "C" ZVO_API uint32_t rriCallRcvExit(cccWORK *pWork, uint32_t BufferLength, uint32_t *pLength, void *pBuffer,
                                           void **ppResult) {
  zvo::TraceGuard tg(zvo::traceId(kComponent, zvo::fn20::rriCallRcvExit),
                     pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pWork->pSess == nullptr || pLength == nullptr || ppResult == nullptr)
    return tg.exit(bad_block(pWork));
  try {
    RSES *s = pWork->pSess;
    Chain c = chain(s, s->pChannelDef, kReceive);
    TrustRun trust(pWork);
    CXP cxp = fresh_cxp(s, rriXK_RECEIVE, rriXR_TRANSMISSION);
    cxp.MaxSegLength = static_cast<int32_t>(s->MaxTransSize);
    uint32_t conv_agent = s->pConv != nullptr ? s->pConv->AgentBufferLength : 0;
    // The larger of the conversation's buffer length and the one passed in; a missing conversation
    // counts as 0.
    int32_t agent_length = static_cast<int32_t>(std::max(conv_agent, BufferLength));
    int32_t accepted = static_cast<int32_t>(*pLength);
    void *buffer = pBuffer;
    bool closed = false;
    *ppResult = pBuffer;
    uint32_t rc = run_chain(
        pWork, c, &cxp, &accepted, &agent_length, &buffer, &closed, [](rriEXIT_ENTRY *) {},
        [](Answer *) { return false; },
        [&](rriEXIT_ENTRY *e, const char *name, int32_t length) -> uint32_t {
          if (uint32_t r = CheckExitLengths(pWork, name, &cxp, length, agent_length, e->OwnBufferLength); r != 0)
            return r;
          if ((cxp.Response2 & rriX2_USE_EXIT_BUFFER) != 0) {
            if (uint32_t r = CheckExitBuffer(pWork, name, &cxp, e->pOwnBuffer); r != 0) return r;
            buffer = e->pOwnBuffer;
            agent_length = e->OwnBufferLength;
          }
          accepted = length;
          return 0;
        });
    // On failure *pLength is untouched and *ppResult still points at the caller's buffer, so no
    // half-accepted result gets out.
    if (rc != 0) return tg.exit(rc);
    *pLength = static_cast<uint32_t>(accepted);
    *ppResult = buffer;
    return tg.exit(closed ? kRcClosed : 0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(bad_block(pWork)))
}

extern "C" ZVO_API uint32_t rriCallMsgExit(cccWORK *pWork, uint32_t BufferLength, uint32_t *pLength, void *pBuffer,
                                           void **ppResult, int32_t *pFeedback, uint32_t *pUserIdAction) {
  zvo::TraceGuard tg(zvo::traceId(kComponent, zvo::fn20::rriCallMsgExit),
                     pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pWork->pSess == nullptr || pLength == nullptr || ppResult == nullptr)
    return tg.exit(bad_block(pWork));
  try {
    RSES *s = pWork->pSess;
    Chain c = chain(s, s->pChannelDef, kMessage);
    TrustRun trust(pWork);
    CXP cxp = fresh_cxp(s, rriXK_MESSAGE, rriXR_MESSAGE);
    cxp.MaxSegLength = static_cast<int32_t>(s->MaxTransSize);
    // Worked out once from the message as it arrives; every exit in the chain is given the same
    // value.
    cxp.MsgHeaderLength = message_header_length(static_cast<const unsigned char *>(pBuffer), *pLength);
    int32_t agent_length = static_cast<int32_t>(BufferLength);
    int32_t accepted = static_cast<int32_t>(*pLength);
    void *buffer = pBuffer;
    bool closed = false;
    int32_t feedback = 0;
    uint32_t action = 0;
    *ppResult = pBuffer;
    uint32_t rc = run_chain(
        pWork, c, &cxp, &accepted, &agent_length, &buffer, &closed, [](rriEXIT_ENTRY *) {},
        [&](Answer *a) {
          // An exit that sets both flags gets action 1, as the second test overwrites the first.
          // An exit that sets neither leaves the choice of an earlier one standing, and a later
          // choice replaces it.
          if ((cxp.Response2 & rriX2_MSG_USERID) != 0) action = 2;
          if ((cxp.Response2 & rriX2_DEFAULT_USERID) != 0) action = 1;
          // A suppressed message goes on through the chain.
          if (cxp.Response != rriXC_SUPPRESS_FUNCTION) return false;
          // A suppressing exit without a feedback code gives 268. If several exits suppress, the
          // last one's feedback is kept. The data is taken as usual, so later exits still see the
          // message.
          feedback = cxp.FeedbackCode != 0 ? cxp.FeedbackCode : kDefaultFeedback;
          *a = kTake;
          return true;
        },
        [&](rriEXIT_ENTRY *e, const char *name, int32_t length) -> uint32_t {
          // The new buffer is held aside until the lengths pass, and those are checked against the
          // buffer length the exit was actually called with.
          void *candidate = buffer;
          int32_t candidate_agent = agent_length;
          if ((cxp.Response2 & rriX2_USE_EXIT_BUFFER) != 0) {
            if (uint32_t r = CheckExitBuffer(pWork, name, &cxp, e->pOwnBuffer); r != 0) return r;
            candidate = e->pOwnBuffer;
            candidate_agent = e->OwnBufferLength;
          }
          if (uint32_t r = CheckExitLengths(pWork, name, &cxp, length, agent_length, e->OwnBufferLength); r != 0)
            return r;
          buffer = candidate;
          agent_length = candidate_agent;
          accepted = length;
          return 0;
        });
    if (rc != 0) return tg.exit(rc);
    *pLength = static_cast<uint32_t>(accepted);
    *ppResult = buffer;
    // A suppressed message still ends with return code 0, so a caller has to look at the feedback:
    // anything but 0 means the message is not to be delivered.
    if (pFeedback != nullptr) *pFeedback = feedback;
    if (pUserIdAction != nullptr) *pUserIdAction = action;
    return tg.exit(closed ? kRcClosed : 0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(bad_block(pWork)))
}

// Calls the single retry exit after a failed put and passes back its answer and the interval to
// wait. There is no chain, so the checks run_chain makes are done here in sequence.
extern "C" ZVO_API uint32_t rriCallMsgRetryExit(cccWORK *pWork, uint32_t BufferLength, uint32_t *pLength,
                                                void *pBuffer, void **ppResult, int32_t Reason, int32_t *pResponse,
                                                int32_t *pInterval) {
  zvo::TraceGuard tg(zvo::traceId(kComponent, zvo::fn20::rriCallMsgRetryExit),
                     pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pWork->pSess == nullptr || pLength == nullptr || ppResult == nullptr ||
      pResponse == nullptr || pInterval == nullptr)
    return tg.exit(bad_block(pWork));
  try {
    RSES *s = pWork->pSess;
    rriEXIT_ENTRY *e = &s->RetryExit;
    rrxCHANNEL_DEF *def = s->pChannelDef;
    TrustRun trust(pWork);
    *ppResult = pBuffer;
    *pResponse = 0;
    // The first three calls skip this test; from the fourth on, a channel disabled in the meantime
    // ends the retrying. The state is loaded atomically because it is shared and can change while
    // this thread keeps retrying.
    if (e->Counter >= 3 && s->pStatus != nullptr &&
        __atomic_load_n(&rrxSTATUS_SYNC(s->pStatus)->State, __ATOMIC_ACQUIRE) == rriSTATE_DISABLED)
      return tg.exit(record(pWork, kRcRetryDisabled, 0, 0, channel_name(s)));
    // Counted before the exit is called, so the exit sees 1 on its first retry. It is also counted
    // when no exit is active.
    ++e->Counter;
    CXP cxp = fresh_cxp(s, rriXK_MSG_RETRY, rriXR_RETRY);
    cxp.MaxSegLength = static_cast<int32_t>(s->MaxTransSize);
    cxp.RetryCount = e->Counter;
    cxp.RetryInterval = *pInterval;
    cxp.RetryReason = Reason;
    cxp.ExitIndex = 0;
    cxp.MsgHeaderLength = message_header_length(static_cast<const unsigned char *>(pBuffer), *pLength);
    std::memcpy(cxp.UserData, e->UserData, sizeof cxp.UserData);
    std::memcpy(cxp.UserArea, e->UserArea, sizeof cxp.UserArea);
    // With no exit to ask, the caller gets response 0 and its own interval back unchanged.
    if (!e->Active || def == nullptr) return tg.exit(0);
    const char *name = def->MrExit;
    int32_t length = static_cast<int32_t>(*pLength), agent = static_cast<int32_t>(BufferLength);
    call_exit(pWork, e, &cxp, def, &length, &agent, pBuffer);
    std::memcpy(e->UserArea, cxp.UserArea, sizeof e->UserArea);
    if (uint32_t rc = CheckExitResponse2(pWork, name, &cxp); rc != 0) return tg.exit(rc);
    switch (cxp.Response) {
      // The message is given up, so the interval, length and buffer are not passed back.
      case rriXC_SUPPRESS_FUNCTION:
        *pResponse = rriXC_SUPPRESS_FUNCTION;
        return tg.exit(0);
      case rriXC_CLOSE_CHANNEL:
        return tg.exit(record(pWork, kRcClosed, 0, 0, channel_name(s), exit_name_text(name)));
      case rriXC_OK:
      case rriXC_SUPPRESS_EXIT:
        break;
      default:
        return tg.exit(bad_response(pWork, name, &cxp));
    }
    // The exit is off for later calls, which then return before calling it, but this last answer
    // and its interval still count.
    if (cxp.Response == rriXC_SUPPRESS_EXIT) e->Active = 0;
    *pResponse = cxp.Response;
    *pInterval = cxp.RetryInterval;
    // The response and interval are already set here, so when one of these checks fails the caller
    // must go by the return code and not by them.
    if ((cxp.Response2 & rriX2_USE_EXIT_BUFFER) != 0) {
      if (uint32_t rc = CheckExitBuffer(pWork, name, &cxp, e->pOwnBuffer); rc != 0) return tg.exit(rc);
      *ppResult = e->pOwnBuffer;
    }
    if (uint32_t rc = CheckExitLengths(pWork, name, &cxp, length, static_cast<int32_t>(BufferLength),
                                       e->OwnBufferLength);
        rc != 0)
      return tg.exit(rc);
    *pLength = static_cast<uint32_t>(length);
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(bad_block(pWork)))
}
