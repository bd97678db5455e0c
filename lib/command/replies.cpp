// Sending responses: to the requester's reply queue, or as text through the
// script's reply formatter; a response that cannot be put goes once per
// command to the dead-letter queue.
#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/command/frame.h"
#include "zvo/script.h"


namespace zvo::command {
namespace {

// Logged at each point where a response cannot reach the dead-letter queue either: its name cannot
// be inquired, it is blank, or the put fails.
constexpr uint32_t kMsgCommandReplyFailed = 0x20008507u;
constexpr uint32_t kDestinationErrorLog = 0xF0000010u;
// Size of the stack buffer that takes header and response together. Larger messages use the heap;
// if that allocation fails, this is the most that can be put.
constexpr int32_t kDeadLetterLocalBuffer = 236;
// Taken when the queue's own limit cannot be inquired. It is so large that the buffer and message
// sizes then decide the put length.
constexpr int32_t kAssumedMaxMsgLength = 999999999;

// Anything but pcmCC_OK, a warning included, sends the response on to pcmHandlePutError with the
// reason of the first put. The caller gets that same reason even when the dead-letter put then
// succeeds; the second output is set to 0.
void send_or_dead_letter(pcmCOMMAND_CONTEXT *ctx, uint8_t *msg, int32_t length, int32_t *pOut1, int32_t *pOut2) {
  int32_t cc = 0;
  int32_t reason = 0;
  pcmSendReplyMsg(ctx, length, msg, &cc, &reason);
  if (cc != pcmCC_OK) pcmHandlePutError(ctx->hConn, ctx, length, msg, reason);
  if (pOut1 != nullptr) *pOut1 = reason;
  if (pOut2 != nullptr) *pOut2 = 0;
}

}  // namespace

// Rewrites the identifier before a put, since the reply descriptor is shared by all responses of
// the command and could still hold the one from an earlier put. The request's identifier is passed
// on if its report options ask for it; otherwise the field is cleared.
void set_reply_msg_id(pcmCOMMAND_CONTEXT *ctx) {
  if (ctx->pReplyMD == nullptr) return;
  if (ctx->pRequestMD != nullptr && (ctx->pRequestMD->Report & KVRO_PASS_MSG_ID) != 0) {
    std::memcpy(ctx->pReplyMD->MsgId, ctx->pRequestMD->MsgId, sizeof ctx->pReplyMD->MsgId);
  } else {
    std::memset(ctx->pReplyMD->MsgId, 0, sizeof ctx->pReplyMD->MsgId);
  }
}

void record_failure(uint32_t function, uint32_t probe, uint32_t code) {
  rrxMSG_INSERTS ins{};
  std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
  xcsPRDC(kComponent, function, probe, code, ins, nullptr, 0);
}

// Marked as not last, so one command can report several errors in a row, as the parameter walk
// does. The put's outcome is dropped here because pcmSendNonDataReplyMsg deals with a failed put
// itself.
void reply_error(pcmCOMMAND_CONTEXT *ctx, int32_t reason, int32_t parameterId, int32_t value) {
  int32_t o1 = 0;
  int32_t o2 = 0;
  pcmSendNonDataReplyMsg(ctx, pcmCC_FAILED, reason, parameterId, value, pcmCONTROL_NOT_LAST, &o1, &o2);
}

void internal_failure(pcmCOMMAND_CONTEXT *ctx, uint32_t function, uint32_t probe) {
  record_failure(function, probe, 0x20809700u);
  // The error identifier holds the function in the upper 16 bits and the probe in the lower:
  // function 5, probe 3 gives 5 * 65536 + 3 = 327683. A probe above 65535 would spill into the
  // function number.
  reply_error(ctx, pcmRC_UNEXPECTED_ERROR, pcmPI_ERROR_ID, static_cast<int32_t>((function << 16) | probe));
}

// Reads the sequence number without advancing it; the caller increments it once per response.
// parmCount must match the parameters the caller appends behind the header.
void put_response_header(uint8_t *msg, const pcmCOMMAND_CONTEXT *ctx, int32_t command, int32_t control, int32_t cc,
                         int32_t reason, int32_t parmCount) {
  const pcmCMD_HEADER h{pcmTYPE_RESPONSE, pcmCMD_HEADER_LENGTH, pcmCMD_HEADER_VERSION, command, ctx->ReplySeqNumber,
                        control, cc, reason, parmCount};
  std::memcpy(msg, &h, sizeof h);
}

}  // namespace zvo::command

using namespace zvo::command;

extern "C" ZVO_API void pcmSendReplyMsg(pcmCOMMAND_CONTEXT *pContext, int32_t length, void *pMessage,
                                        int32_t *pCompCode, int32_t *pReason) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmSendReplyMsg));
  // These values stand if the arguments are refused, so a null context, a null message or one
  // shorter than a header reports an unexpected error without a put.
  int32_t cc = pcmCC_FAILED;
  int32_t reason = pcmRC_UNEXPECTED_ERROR;
  try {
    if (pContext != nullptr && pMessage != nullptr && length >= pcmCMD_HEADER_LENGTH) {
      if ((pContext->Flags & pcmCTX_TEXT_REPLY) != 0) {
        // uscReply is handed no message, so the context's buffer pointer is switched to this one
        // for the call and put back afterwards for its other users.
        uint8_t *saved = pContext->pReplyBuffer;
        pContext->pReplyBuffer = static_cast<uint8_t *>(pMessage);
        uscReply(pContext, &cc, &reason);
        pContext->pReplyBuffer = saved;
      } else {
        KVPUT(pContext->hConn, pContext->hReplyQ, pContext->pReplyMD, pContext->pReplyPMO, length, pMessage, &cc,
              &reason);
      }
    }
  }
  // The callee may have written its own codes before throwing, so both are set again to a failure.
  ZVO_BOUNDARY_CATCH(cc = pcmCC_FAILED; reason = pcmRC_UNEXPECTED_ERROR)
  if (pCompCode != nullptr) *pCompCode = cc;
  if (pReason != nullptr) *pReason = reason;
  tg.exit(static_cast<uint32_t>(reason));
}

// Builds a header with at most one integer parameter; parameterId 0 means none. Once a put has
// failed for this command nothing is sent and the outputs are left untouched, so callers must
// initialise them, as reply_error does. The sequence number advances even then.
extern "C" ZVO_API void pcmSendNonDataReplyMsg(pcmCOMMAND_CONTEXT *pContext, int32_t compCode, int32_t reason,
                                               int32_t parameterId, int32_t value, int32_t control,
                                               int32_t *pOut1, int32_t *pOut2) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmSendNonDataReplyMsg));
  if (pContext == nullptr) return;
  try {
    uint8_t msg[pcmCMD_HEADER_LENGTH + pcmINT_PARM_LENGTH] = {};
    int32_t length = pcmCMD_HEADER_LENGTH;
    put_response_header(msg, pContext, pContext->Command, control, compCode, reason, parameterId != 0 ? 1 : 0);
    pContext->ReplySeqNumber++;
    if (parameterId != 0) {
      pcmINT_PARM p{KVCFT_INTEGER, pcmINT_PARM_LENGTH, parameterId, value};
      std::memcpy(msg + length, &p, sizeof p);
      length += pcmINT_PARM_LENGTH;
    }
    set_reply_msg_id(pContext);
    if (pContext->ReplyPutFailed == 0) {
      send_or_dead_letter(pContext, msg, length, pOut1, pOut2);
    }
  }
  ZVO_BOUNDARY_CATCH()
}

// String counterpart of pcmSendNonDataReplyMsg. It does not test ReplyPutFailed before sending:
// the put is tried each time, and pcmHandlePutError keeps a further failure away from the
// dead-letter queue.
extern "C" ZVO_API void pcmSendNonDataReplyMsgString(pcmCOMMAND_CONTEXT *pContext, int32_t compCode,
                                                     int32_t reason, int32_t parameterId, int32_t stringLength,
                                                     const char *pString, int32_t control, int32_t *pOut1,
                                                     int32_t *pOut2) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmSendNonDataReplyMsgString));
  if (pContext == nullptr) return;
  try {
    constexpr int32_t kMaxString = 48;
    uint8_t msg[pcmCMD_HEADER_LENGTH + pcmSTR_PARM_LEN(kMaxString)] = {};
    int32_t length = pcmCMD_HEADER_LENGTH;
    // The header's parameter count and the bytes appended below both depend on this flag, so they
    // cannot disagree. A negative length still counts as a parameter and goes out as an empty
    // string.
    bool withParm = parameterId != 0 && stringLength != 0;
    // A longer string would not fit the response; it is cut, never overrun.
    int32_t strLength = std::clamp(stringLength, 0, kMaxString);
    put_response_header(msg, pContext, pContext->Command, control, compCode, reason, withParm ? 1 : 0);
    pContext->ReplySeqNumber++;
    if (withParm) {
      pcmSTR_PARM p{KVCFT_STRING, pcmSTR_PARM_LEN(strLength), parameterId, 0, strLength};
      std::memcpy(msg + length, &p, sizeof p);
      // The buffer starts zeroed, so a null pString sends zeros for the given length, and bytes
      // that p.Length counts beyond the text are zero as well.
      if (pString != nullptr) std::memcpy(msg + length + sizeof p, pString, static_cast<size_t>(strLength));
      length += p.Length;
    }
    set_reply_msg_id(pContext);
    send_or_dead_letter(pContext, msg, length, pOut1, pOut2);
  }
  ZVO_BOUNDARY_CATCH()
}

// value2 comes before value1 in the argument list but fills the second insert. A call ending in
// (2, reason) therefore logs reason as Int1 and 2 as Int2.
extern "C" ZVO_API void pcmHandleReasonCodeError(HSUBPOOL Subpool, uint32_t messageId, int32_t value2,
                                                 int32_t value1) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmHandleReasonCodeError));
  try {
    rrxMSG_INSERTS ins{};
    std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
    ins.Int1 = static_cast<uint32_t>(value1);
    ins.Int2 = static_cast<uint32_t>(value2);
    ins.pText1 = "SYSTEM.ADMIN.COMMAND.QUEUE";
    xcsDisplayMessageForSubpool(Subpool, messageId, ins, kDestinationErrorLog);
  }
  ZVO_BOUNDARY_CATCH()
}

namespace {

// A given name must be as wide as the ObjectName field, since the whole width is copied without
// looking for a terminator. Null leaves the name blank, as used for the queue manager itself.
pcmSPI_OBJECT object_block(int32_t type, const char *name) {
  pcmSPI_OBJECT o{};
  std::memcpy(o.StrucId, LPI_SPI_OBJECT_STRUC_ID, 4);
  o.Version = 1;
  o.ObjectType = type;
  std::memset(o.ObjectName, ' ', sizeof o.ObjectName);
  if (name != nullptr) std::memcpy(o.ObjectName, name, sizeof o.ObjectName);
  std::memset(o.UserIdentifier, ' ', sizeof o.UserIdentifier);
  return o;
}

// Finds the dead-letter queue and its length limit, puts a dead-letter header in front of the
// response and puts both there. Failures end in the log, since there is nowhere else left to send
// the response. ctx must not be null; pcmHandlePutError checks that and allows one run per
// command.
void handle_put_error(uint32_t hConn, pcmCOMMAND_CONTEXT *ctx, int32_t length, uint8_t *msg, int32_t putReason) {
  int32_t cc = 0;
  int32_t reason = 0;
  HSUBPOOL subpool = xcsIC_SYSTEM_SUBPOOL;
  lpiQueryHpool(hConn, &subpool, &cc, &reason);
  if (cc == KVCC_FAILED) subpool = ctx->Subpool;

  // The queue manager's dead-letter queue.
  char dlqName[48];
  {
    pcmSPI_OBJECT qm = object_block(LPI_OT_Q_MGR, nullptr);
    int32_t selector = KVCA_DEAD_LETTER_Q_NAME;
    char buffer[64] = {};
    // Asks for no integers and 48 characters; the later inquiry of the length limit asks for one
    // integer and no characters.
    lpiSPIInq1(hConn, &qm, 1, &selector, 0, 48, buffer, &cc, &reason);
    if (cc == KVCC_FAILED) {
      pcmHandleReasonCodeError(subpool, kMsgCommandReplyFailed, 2, reason);
      return;
    }
    std::memcpy(dlqName, buffer, sizeof dlqName);
  }
  if (zvo::field_length(dlqName, sizeof dlqName) == 0) {
    // No dead-letter queue is set: the put below would only fail the same
    // way, so the log says so at once.
    pcmHandleReasonCodeError(subpool, kMsgCommandReplyFailed, putReason, KVRC_UNKNOWN_OBJECT_NAME);
    return;
  }

  int32_t maxMsgLength = kAssumedMaxMsgLength;
  {
    pcmSPI_OBJECT q = object_block(LPI_OT_Q, dlqName);
    int32_t selector = KVIA_MAX_MSG_LENGTH;
    int32_t value[2] = {};
    lpiSPIInq1(hConn, &q, 1, &selector, 1, 0, value, &cc, &reason);
    if (cc != KVCC_FAILED) maxMsgLength = value[0];
  }

  // Control of the response is set in the caller's buffer: the response is
  // the last anyone will see of this command.
  if (length >= pcmCMD_HEADER_LENGTH) put_i32(msg + offsetof(pcmCMD_HEADER, Control), pcmCONTROL_LAST);

  uint8_t local[kDeadLetterLocalBuffer];
  std::vector<uint8_t> allocated;
  uint8_t *buffer = local;
  int32_t bufferSize = kDeadLetterLocalBuffer;
  const int32_t wanted = length + static_cast<int32_t>(sizeof(KVDLH));
  if (wanted > kDeadLetterLocalBuffer) {
    try {
      // buffer and bufferSize change after the resize has succeeded, so a failed allocation leaves
      // them describing the local array. The vector is declared outside this block because the put
      // still reads from it.
      allocated.resize(static_cast<size_t>(wanted));
      buffer = allocated.data();
      bufferSize = wanted;
    } catch (const std::bad_alloc &) {
      // Keep the local buffer: the response goes truncated.
    }
  }

  KVDLH dlh = KVDLH_DEFAULT;
  dlh.Reason = putReason;
  // The header names the queue the response was meant for, so that it can be traced or sent again
  // from the dead-letter queue.
  if (ctx->pRequestMD != nullptr) {
    std::memcpy(dlh.DestQName, ctx->pRequestMD->ReplyToQ, sizeof dlh.DestQName);
    std::memcpy(dlh.DestQMgrName, ctx->pRequestMD->ReplyToQMgr, sizeof dlh.DestQMgrName);
  }
  if (ctx->pReplyMD != nullptr) {
    // The order matters: the header must take over the response's encoding, character set and
    // format before the descriptor's format is overwritten. The message now begins with a
    // dead-letter header, and the format of what follows it is kept in the header alone.
    dlh.Encoding = ctx->pReplyMD->Encoding;
    dlh.CodedCharSetId = ctx->pReplyMD->CodedCharSetId;
    std::memcpy(dlh.Format, ctx->pReplyMD->Format, sizeof dlh.Format);
    std::memcpy(ctx->pReplyMD->Format, KVFMT_DEAD_LETTER_HEADER, 8);
  }
  dlh.PutApplType = KVAT_UNIX;
  {
    char name[4106] = {};
    uint32_t nameLength = sizeof name;
    // The blanks remain if the query for the name fails; that does not hold up the put.
    std::memset(dlh.PutApplName, ' ', sizeof dlh.PutApplName);
    if (xcsQueryValueForSubpool(subpool, 12, name, &nameLength) == 0) {
      zvo::set_field(dlh.PutApplName, sizeof dlh.PutApplName, std::string_view(name, strnlen(name, sizeof name)));
    }
  }
  xcsQueryPutDateTime(dlh.PutDate, dlh.PutTime);

  std::memcpy(buffer, &dlh, sizeof dlh);
  // Room left behind the header limits the copy, which matters when the allocation failed. A
  // length of zero or less copies nothing and the header goes alone.
  int32_t copied = std::min(length, bufferSize - static_cast<int32_t>(sizeof dlh));
  if (copied > 0) std::memcpy(buffer + sizeof dlh, msg, static_cast<size_t>(copied));
  set_reply_msg_id(ctx);

  KVOD od = KVOD_DEFAULT;
  od.Version = 3;
  std::memcpy(od.ObjectName, dlqName, sizeof od.ObjectName);
  // The smallest limit wins. With 300 bytes wanted and allocated but a queue limit of 200, 200 are
  // put; if the allocation failed and the queue takes more, the local buffer's 236 are put. The
  // end of the response is what is lost.
  int32_t putLength = std::min({maxMsgLength, bufferSize, wanted});
  KVPUT1(hConn, &od, ctx->pReplyMD, ctx->pReplyPMO, putLength, buffer, &cc, &reason);
  // A warning counts as delivered here, unlike in send_or_dead_letter. The log entry carries both
  // reasons: this put's and the original one.
  if (cc == KVCC_FAILED) pcmHandleReasonCodeError(subpool, kMsgCommandReplyFailed, putReason, reason);
}

}  // namespace

// The flag is set after the attempt whether it worked, failed or threw, so a command gets one
// dead-letter attempt. From then on pcmSendNonDataReplyMsg stays silent too, which fits the
// response having been marked as the last.
extern "C" ZVO_API void pcmHandlePutError(uint32_t hConn, pcmCOMMAND_CONTEXT *pContext, int32_t length,
                                          void *pMessage, int32_t putReason) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmHandlePutError));
  if (pContext == nullptr || pContext->ReplyPutFailed != 0) return;
  try {
    handle_put_error(hConn, pContext, length, static_cast<uint8_t *>(pMessage), putReason);
  }
  ZVO_BOUNDARY_CATCH()
  pContext->ReplyPutFailed = 1;
}
