// Indirect mode: command texts sent to another queue manager's command
// server, as escape requests or as plain text, and the replies collected
// by correlation identifier and printed; on the serving side a reply text
// sent back as an escape response.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/common/trace_guard.h"
#include "lib/script/script_internal.h"

namespace zvo::script {
namespace {

// Runs commands on another queue manager through two queues held in the environment. uscOpenEsc
// opens them, uscSendEscape or uscSendNembCmd puts one request, and the matching report function
// prints its replies until the set is complete or a get fails; uscCloseEsc closes both. What ties
// them together is pRequestMD: its MsgId after the put is the correlation id getReply asks for.
// uscTidyUpReplyQ plants the id of a leftover reply there, to print late sets with the same
// functions. uscSendEscapeReply stands apart and puts a reply from the serving side.
constexpr int32_t kOpenOutput = 0x2010;   // output, fail if quiescing
constexpr int32_t kOpenReplyQ = 0x200C;   // input exclusive, browse, fail if quiescing
constexpr int32_t kGetWait = 0x4001;      // wait, convert
constexpr int32_t kBrowseFirst = 0x4010;  // browse first, convert
constexpr int32_t kReasonNoMessage = 2033;
constexpr uint32_t kMsgLateHeading = 0x8422u;
constexpr size_t kEscapeFixed = 72;       // header and both parameter heads

// field must have 48 bytes. It is padded with blanks and gets no terminator, so it must be read by
// length; a longer name is cut to 48.
void copyName(char *field, const char *name) {
  std::memset(field, ' ', 48);
  std::memcpy(field, name, strnlen(name, 48));
}

// The MsgId is cleared so that an earlier request's id is not sent again. Format is set here just
// for plain text; for an escape it stays as uscOpenEsc left it, so the queues must be opened
// first.
void prepareRequest(pcmCOMMAND_CONTEXT *ctx, bool text) {
  KVMD *md = ctx->pRequestMD;
  md->Report = 0x01000000;
  md->MsgType = 1;
  md->Persistence = 0;
  std::memset(md->MsgId, 0, sizeof md->MsgId);
  if (text) std::memcpy(md->Format, "KVSTR   ", 8);
}

int32_t put(pcmCOMMAND_CONTEXT *ctx, const void *data, size_t length) {
  uscENV *env = envOf(ctx);
  KVPMO pmo = KVPMO_DEFAULT;
  pmo.Version = KVPMO_VERSION_2;
  int32_t cc = 0, reason = 0;
  KVPUT(ctx->hConn, static_cast<KVHOBJ>(env->hCommandQ), ctx->pRequestMD, &pmo, static_cast<int32_t>(length), data,
        &cc, &reason);
  return reason;
}

// Gets the next reply of the request's correlation into the reply text.
bool getReply(pcmCOMMAND_CONTEXT *ctx, int32_t &length, int32_t &reason) {
  uscENV *env = envOf(ctx);
  KVMD *md = ctx->pReplyMD;
  std::memset(md->MsgId, 0, sizeof md->MsgId);
  std::memcpy(md->CorrelId, ctx->pRequestMD->MsgId, sizeof md->CorrelId);
  KVGMO gmo = KVGMO_DEFAULT;
  gmo.Version = KVGMO_VERSION_2;
  gmo.Options = kGetWait;
  gmo.WaitInterval = env->WaitInterval;
  gmo.MatchOptions = KVMO_MATCH_MSG_ID | KVMO_MATCH_CORREL_ID;
  int32_t cc = 0;
  length = 0;
  KVGET(ctx->hConn, static_cast<KVHOBJ>(env->hReplyQ), md, &gmo, pcmMSG_BUFFER_SIZE - 1, ctx->pReplyText, &length,
        &cc, &reason);
  // Only a failed completion code ends the set; after a warning the reply is still used. On
  // failure the cause stays in reason, by which the callers tell 2033 from other errors.
  if (cc == pcmCC_FAILED) return false;
  if (length < 0) length = 0;
  // Together with the size offered to the get, this keeps pReplyText[length] inside the area,
  // where uscReportNembReply writes its terminator.
  if (length > pcmMSG_BUFFER_SIZE - 1) length = pcmMSG_BUFFER_SIZE - 1;
  return true;
}

void lateHeading(pcmCOMMAND_CONTEXT *ctx, bool &written, uint32_t formatFlag) {
  if (written) return;
  char buf[kMessageSize];
  rrxMSG_INSERTS ins = emptyInserts();
  uscGetMessage(kMsgLateHeading, &ins, formatFlag, buf);
  uscWriteReport(envOf(ctx)->pOutput, buf);
  written = true;
}

// A decimal or hexadecimal number in a reply text, leading blanks skipped.
long numberAt(const char *text, int32_t length, int32_t at, int base) {
  if (at >= length) return 0;
  // The copy ends where the reply ends, so strtol cannot read on into old buffer contents. It
  // stops at the first character that is no digit of the base, so a field of "   2," gives 2.
  std::string field(text + at, static_cast<size_t>(length - at));
  return std::strtol(field.c_str(), nullptr, base);
}

}  // namespace
}  // namespace zvo::script

using namespace zvo::script;

extern "C" {

ZVO_API uint32_t uscOpenEsc(pcmCOMMAND_CONTEXT *pContext) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscOpenEsc));
  if (pContext == nullptr || envOf(pContext) == nullptr || pContext->pRequestMD == nullptr)
    return pcmRC_UNEXPECTED_ERROR;
  try {
    uscENV *env = envOf(pContext);
    bool text = (env->Flags & uscENV_TEXT_TARGET) != 0;
    KVOD od = KVOD_DEFAULT;
    od.Version = KVOD_VERSION_3;
    od.ObjectType = KVOT_Q;
    copyName(od.ObjectName, text ? "SYSTEM.COMMAND.INPUT" : "SYSTEM.ADMIN.COMMAND.QUEUE");
    copyName(od.ObjectQMgrName, env->QMName);
    if (!text) std::memcpy(pContext->pRequestMD->Format, pcmFORMAT_ADMIN, 8);
    KVHOBJ h = 0;
    int32_t cc = 0, reason = 0;
    KVOPEN(pContext->hConn, &od, kOpenOutput, &h, &cc, &reason);
    if (cc != 0) return static_cast<uint32_t>(reason);
    // Stored at once, so that uscCloseEsc can close this queue when the second open fails.
    env->hCommandQ = static_cast<int32_t>(h);
    KVOD rd = KVOD_DEFAULT;
    rd.Version = KVOD_VERSION_3;
    rd.ObjectType = KVOT_Q;
    copyName(rd.ObjectName, "SYSTEM.KVSC.REPLY.QUEUE");
    copyName(rd.DynamicQName, "DZO.*");
    KVOPEN(pContext->hConn, &rd, kOpenReplyQ, &h, &cc, &reason);
    if (cc == pcmCC_FAILED) return static_cast<uint32_t>(reason);
    env->hReplyQ = static_cast<int32_t>(h);
    // The name is taken from the descriptor after the open, so a name the open has put there is
    // the one replies are sent to.
    std::memcpy(pContext->pRequestMD->ReplyToQ, rd.ObjectName, 48);
    return static_cast<uint32_t>(reason);
  } catch (...) {
    return pcmRC_UNEXPECTED_ERROR;
  }
}

ZVO_API int32_t uscCloseEsc(pcmCOMMAND_CONTEXT *pContext) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscCloseEsc));
  if (pContext == nullptr || envOf(pContext) == nullptr) return 0;
  uscENV *env = envOf(pContext);
  int32_t first = 0, cc = 0, reason = 0;
  // -1 marks a handle that is not open. Setting it back after the close makes a second call do
  // nothing; of two failures the first reason is returned.
  if (env->hCommandQ != -1) {
    KVHOBJ h = static_cast<KVHOBJ>(env->hCommandQ);
    KVCLOSE(pContext->hConn, &h, 0, &cc, &reason);
    if (cc != 0 && first == 0) first = reason;
    env->hCommandQ = -1;
  }
  if (env->hReplyQ != -1) {
    KVHOBJ h = static_cast<KVHOBJ>(env->hReplyQ);
    KVCLOSE(pContext->hConn, &h, 1, &cc, &reason);
    if (cc != 0 && first == 0) first = reason;
    env->hReplyQ = -1;
  }
  return first;
}

ZVO_API int32_t uscSendEscape(pcmCOMMAND_CONTEXT *pContext, const char *pText) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscSendEscape));
  if (pContext == nullptr || pText == nullptr || pContext->pCommandBuffer == nullptr) return pcmRC_UNEXPECTED_ERROR;
  try {
    prepareRequest(pContext, false);
    size_t n = std::strlen(pText);
    if (n > pcmMSG_BUFFER_SIZE - kEscapeFixed - 4) n = pcmMSG_BUFFER_SIZE - kEscapeFixed - 4;
    int32_t strLength = pcmSTR_PARM_LEN(n);
    uint8_t *b = pContext->pCommandBuffer;
    // The request is laid out by offset: the header takes 36 bytes, the type parameter 16 from
    // offset 36, and the head of the text parameter 20 from offset 52, so the text starts at 72,
    // which is kEscapeFixed.
    pcmCMD_HEADER h{pcmTYPE_COMMAND, pcmCMD_HEADER_LENGTH, pcmCMD_HEADER_VERSION, pcmCMD_ESCAPE, 1, pcmCONTROL_LAST,
                    0, 0, 2};
    pcmINT_PARM type{KVCFT_INTEGER, pcmINT_PARM_LENGTH, pcmPI_ESCAPE_TYPE, pcmET_TEXT};
    pcmSTR_PARM text{KVCFT_STRING, strLength, pcmPI_ESCAPE_TEXT, 0, static_cast<int32_t>(n)};
    std::memcpy(b, &h, sizeof h);
    std::memcpy(b + 36, &type, sizeof type);
    std::memcpy(b + 52, &text, sizeof text);
    // Clears the padded text area and one byte more before the text goes in, so that no bytes of
    // an earlier command are sent as padding. The extra byte lies past the length that is put.
    std::memset(b + kEscapeFixed, 0, static_cast<size_t>(strLength) - 20 + 1);
    std::memcpy(b + kEscapeFixed, pText, n);
    return put(pContext, b, 36 + 16 + static_cast<size_t>(strLength));
  } catch (...) {
    return pcmRC_UNEXPECTED_ERROR;
  }
}

ZVO_API int32_t uscSendNembCmd(pcmCOMMAND_CONTEXT *pContext, const char *pText) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscSendNembCmd));
  if (pContext == nullptr || pText == nullptr) return pcmRC_UNEXPECTED_ERROR;
  try {
    prepareRequest(pContext, true);
    return put(pContext, pText, std::strlen(pText));
  } catch (...) {
    return pcmRC_UNEXPECTED_ERROR;
  }
}

// Returns 0 for a complete set, otherwise a message number. The reply marked last gives the size
// of the set in SeqNumber, and the count is compared with it, so the order of arrival does not
// matter: if number 3 of 3 comes second, count is 2 and the loop goes on.
ZVO_API uint32_t uscReportEscapeReply(pcmCOMMAND_CONTEXT *pContext, uint32_t Late) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscReportEscapeReply));
  if (pContext == nullptr || envOf(pContext) == nullptr) return kMsgReplyNotGot;
  try {
    uscENV *env = envOf(pContext);
    int32_t count = 0, last = 0, length = 0, reason = 0;
    bool heading = false;
    uint32_t headingFlag = (pContext->Flags & pcmCTX_ALT_MSG_FORMAT) != 0 ? kFormatAlt : kFormatPlain;
    for (;;) {
      if (!getReply(pContext, length, reason)) break;
      ++count;
      auto *reply = reinterpret_cast<uint8_t *>(pContext->pReplyText);
      pcmCMD_HEADER h{};
      if (static_cast<size_t>(length) >= sizeof h) std::memcpy(&h, reply, sizeof h);
      if (h.Control == pcmCONTROL_LAST) last = h.SeqNumber;
      if (Late == 1) lateHeading(pContext, heading, headingFlag);
      bool isText = false;
      if (h.ParmCount > 0 && length >= static_cast<int32_t>(kEscapeFixed)) {
        pcmINT_PARM first;
        std::memcpy(&first, reply + 36, sizeof first);
        if (first.Parameter == pcmPI_ESCAPE_TYPE && first.Value == pcmET_TEXT) {
          isText = true;
          pcmSTR_PARM sp;
          std::memcpy(&sp, reply + 52, sizeof sp);
          int32_t n = sp.StrLength;
          if (n < 0) n = 0;
          // StrLength comes from the message, so it is held to the bytes that arrived: a reply of
          // 100 bytes can give at most 28 of text.
          if (n > length - static_cast<int32_t>(kEscapeFixed)) n = length - static_cast<int32_t>(kEscapeFixed);
          std::string text(reinterpret_cast<const char *>(reply + kEscapeFixed), static_cast<size_t>(n));
          uscWriteReport(env->pOutput, text.c_str());
        }
      }
      // A command that failed at the target, its syntax included, counts
      // as it does on the direct road.
      if (h.CompletionCode != pcmCC_OK) raiseReturnCode(env, uscRC_FAILED);
      if (!isText && h.Reason != kReasonReported) {
        std::vector<char> work(pcmMSG_BUFFER_SIZE, '\0');
        std::vector<uint8_t> copy(reply, reply + length);
        // uscConvertBadReturn may walk a full message size from pReplyBuffer, so the reply is
        // copied and padded with zeros to that size. The context's own buffer must be put back
        // afterwards, because the copy ends with this block.
        copy.resize(pcmMSG_BUFFER_SIZE, 0);
        uint8_t *saved = pContext->pReplyBuffer;
        pContext->pReplyBuffer = copy.data();
        uscConvertBadReturn(pContext, work.data());
        pContext->pReplyBuffer = saved;
        uscWriteReport(env->pOutput, work.data());
      }
      if (last != 0 && count >= last) return 0;
    }
    if (reason == kReasonNoMessage) {
      raiseReturnCode(env, uscRC_FAILED);
      return kMsgNoReply;
    }
    raiseReturnCode(env, uscRC_SEVERE);
    return kMsgReplyNotGot;
  } catch (...) {
    return kMsgReplyNotGot;
  }
}

// A reply in format KVCMD1 carries the number of replies and two codes at fixed places; until one
// has come, expected is 0 and the loop runs on. The result is 0, a message number when a get
// fails, or 2 when rc is 0 and rsn is 4 in a set that is not late.
ZVO_API int32_t uscReportNembReply(pcmCOMMAND_CONTEXT *pContext, uint32_t Late) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscReportNembReply));
  if (pContext == nullptr || envOf(pContext) == nullptr) return static_cast<int32_t>(kMsgReplyNotGot);
  try {
    uscENV *env = envOf(pContext);
    int32_t count = 0, expected = 0, length = 0, reason = 0;
    long rc = 0, rsn = 0;
    bool heading = false, failed = false;
    for (;;) {
      if (!getReply(pContext, length, reason)) {
        failed = true;
        break;
      }
      ++count;
      const char *text = pContext->pReplyText;
      if (std::memcmp(pContext->pReplyMD->Format, "KVCMD1  ", 8) == 0) {
        expected = static_cast<int32_t>(numberAt(text, length, 18, 10));
        rc = numberAt(text, length, 35, 16);
        rsn = numberAt(text, length, 52, 16);
      }
      if (Late == 1) lateHeading(pContext, heading, kFormatPlain);
      pContext->pReplyText[length] = '\0';
      uscWriteReport(env->pOutput, pContext->pReplyText);
      if (expected != 0 && count >= expected) break;
    }
    raiseReturnCode(env, uscRC_FAILED);
    if (failed && !(expected != 0 && count >= expected))
      return static_cast<int32_t>(reason == kReasonNoMessage ? kMsgNoReply : kMsgReplyNotGot);
    if (rc == 0 && rsn == 4 && Late == 0) return 2;
    return 0;
  } catch (...) {
    return static_cast<int32_t>(kMsgReplyNotGot);
  }
}

ZVO_API int32_t uscTidyUpReplyQ(pcmCOMMAND_CONTEXT *pContext) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscTidyUpReplyQ));
  if (pContext == nullptr || envOf(pContext) == nullptr) return 0;
  uscENV *env = envOf(pContext);
  int32_t saved = env->WaitInterval;
  // getReply takes its wait from the environment, so a zero here keeps the report functions from
  // waiting. The old interval is restored behind the catch, so an exception cannot leave it at 0.
  env->WaitInterval = 0;
  int32_t sets = 0;
  try {
    for (;;) {
      KVMD md = KVMD_DEFAULT;
      md.Version = KVMD_VERSION_2;
      KVGMO gmo = KVGMO_DEFAULT;
      gmo.Version = KVGMO_VERSION_2;
      gmo.Options = kBrowseFirst;
      gmo.MatchOptions = 0;
      int32_t length = 0, cc = 0, reason = 0;
      KVGET(pContext->hConn, static_cast<KVHOBJ>(env->hReplyQ), &md, &gmo, pcmMSG_BUFFER_SIZE - 1,
            pContext->pReplyText, &length, &cc, &reason);
      // Only the correlation id of the browsed message is used, so reasons 2079 and 2080 do not
      // end the loop.
      if (cc == pcmCC_FAILED && reason != 2079 && reason != 2080) break;
      // getReply matches on this id, so the report function collects the set the browsed reply
      // belongs to. The id of the last request sent is overwritten.
      std::memcpy(pContext->pRequestMD->MsgId, md.CorrelId, sizeof md.CorrelId);
      int32_t rc = (env->Flags & uscENV_TEXT_TARGET) != 0 ? uscReportNembReply(pContext, 1)
                                                           : static_cast<int32_t>(uscReportEscapeReply(pContext, 1));
      if (rc == 0) ++sets;
    }
  } catch (...) {
  }
  env->WaitInterval = saved;
  return sets;
}

ZVO_API void uscSendEscapeReply(pcmCOMMAND_CONTEXT *pContext, int32_t *pCompCode, int32_t *pReason) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscSendEscapeReply));
  // These values stand until KVPUT replaces them, so a missing buffer or a text area under 73
  // bytes is reported as a failure.
  int32_t cc = pcmCC_FAILED, reason = pcmRC_UNEXPECTED_ERROR;
  try {
    if (pContext != nullptr && pContext->pReplyText != nullptr && pContext->pReplyBuffer != nullptr &&
        pContext->ReplyTextSize >= kEscapeFixed + 1) {
      // pReplyText is both source and target, so the text must be copied out before the area is
      // cleared and rebuilt as a message.
      std::string text(pContext->pReplyText, strnlen(pContext->pReplyText, pContext->ReplyTextSize));
      // What does not fit behind the escape response's head is cut.
      size_t room = pContext->ReplyTextSize - kEscapeFixed - 1;
      if (text.size() > room) text.resize(room);
      pcmCMD_HEADER h;
      std::memcpy(&h, pContext->pReplyBuffer, sizeof h);
      h.ParmCount = 2;
      h.Length = pcmCMD_HEADER_LENGTH;
      int32_t strLength = pcmSTR_PARM_LEN(text.size());
      pcmINT_PARM type{KVCFT_INTEGER, pcmINT_PARM_LENGTH, pcmPI_ESCAPE_TYPE, pcmET_TEXT};
      pcmSTR_PARM sp{KVCFT_STRING, strLength, pcmPI_ESCAPE_TEXT, 0, static_cast<int32_t>(text.size())};
      auto *out = reinterpret_cast<uint8_t *>(pContext->pReplyText);
      size_t total = 16 + pcmCMD_HEADER_LENGTH + static_cast<size_t>(strLength);
      if (total > pContext->ReplyTextSize) total = pContext->ReplyTextSize;
      std::memset(out, 0, total);
      std::memcpy(out, &h, sizeof h);
      std::memcpy(out + 36, &type, sizeof type);
      std::memcpy(out + 52, &sp, sizeof sp);
      std::memcpy(out + kEscapeFixed, text.data(), text.size());
      KVPUT(pContext->hConn, pContext->hReplyQ, pContext->pReplyMD, pContext->pReplyPMO, static_cast<int32_t>(total),
            out, &cc, &reason);
    }
  } catch (...) {
    cc = pcmCC_FAILED;
    reason = kMsgNoMemory;
  }
  if (pCompCode != nullptr) *pCompCode = cc;
  if (pReason != nullptr) *pReason = reason;
}

}  // extern "C"
