// A failed response as text: the catalogue message of its reason with the
// inserts the processor attached, its parameters listed where the reason
// has no message of its own; a queue manager that cannot be reached ends
// the script, and a failed channel command is also logged.
#include <cstring>
#include <map>
#include <string>

#include "lib/script/response_walk.h"
#include "lib/common/trace_guard.h"
#include "lib/script/script_internal.h"

namespace zvo::script {
namespace {

// Writes the text of a failed response into the caller's buffer. uscConvertBadReturn copies the
// header from the reply buffer, collects inserts from the context or from the request, and looks
// the reason up in kReplyReasonMessages. For a reason without an entry, and for 2101, it appends
// the reply's parameters, and an error number among them replaces the message. The final code then
// decides whether the failure is also logged, so the lookup and the parameter walk must come
// first.
constexpr uint32_t kMsgParmsListed = 0x20008149u;
constexpr uint32_t kMsgReason3065 = 0x8420u;
constexpr size_t kLineArea = 400;

// Several reasons may share a message, as 4009, 4012, 4013 and 4024 do. The last two entries map a
// value to itself: there the Reason field already holds the message number.
const std::map<int32_t, uint32_t> kReplyReasonMessages = {
    {2009, 0x20008145}, {2035, 0x20008135}, {2055, 0x20008143}, {2056, 0x20008153}, {2059, 0x20008146},
    {2071, 0x20008103}, {2085, 0x20008147}, {2101, 0x20008149}, {2161, 0x20008156}, {2162, 0x20008156},
    {3021, 0x8419},     {3032, 0x20009546}, {3034, 0x20008151}, {3049, 0x20009541}, {3065, 0x8420},
    {3067, 0x8549},     {3068, 0x8554},     {3069, 0x8555},     {3086, 0x20007090}, {3088, 0x8433},
    {3089, 0x8432},     {3090, 0x8442},     {3092, 0x20009220}, {3093, 0x20009227}, {4001, 0x20008150},
    {4002, 0x20008151}, {4003, 0x20008138}, {4004, 0x20008148}, {4005, 0x8425},     {4007, 0x20008138},
    {4008, 0x8424},     {4009, 0x20009503}, {4010, 0x20009202}, {4011, 0x20009203}, {4012, 0x20009503},
    {4013, 0x20009503}, {4014, 0x20009206}, {4015, 0x20009523}, {4016, 0x20009208}, {4017, 0x20009209},
    {4019, 0x20009215}, {4020, 0x20009217}, {4024, 0x20009503}, {4025, 0x20009507}, {4026, 0x20009508},
    {4027, 0x20009509}, {4030, 0x20009502}, {4031, 0x20009514}, {4032, 0x20008227}, {4033, 0x20009520},
    {4034, 0x20009524}, {4035, 0x20009525}, {4036, 0x20009530}, {4037, 0x20009531}, {4038, 0x20009534},
    {4039, 0x20009535}, {4042, 0x20008226}, {4044, 0x8424},     {4045, 0x8424},     {4047, 0x8424},
    {4048, 0x8429},     {4049, 0x8429},     {4050, 0x8429},     {4051, 0x8429},     {4052, 0x20008202},
    {4053, 0x20008204}, {4054, 0x20008205}, {4055, 0x20008206}, {4056, 0x20008207}, {4057, 0x20008208},
    {4058, 0x20008209}, {4059, 0x20008210}, {4061, 0x20008214}, {4062, 0x8424},     {4063, 0x20009532},
    {4064, 0x10009533}, {4065, 0x20009536}, {4068, 0x8423},     {4087, 0x20008211}, {4090, 0x10009528},
    {0x8434, 0x8434},   {0x20006026, 0x20006026},
};

bool queueManagerLost(int32_t reason) { return reason == 2009 || reason == 2059 || reason == 2161 || reason == 2162; }

bool loggedCommand(int32_t command) { return (command >= 21 && command <= 31) || command == 39; }

}  // namespace
}  // namespace zvo::script

using namespace zvo::script;

extern "C" ZVO_API void uscConvertBadReturn(pcmCOMMAND_CONTEXT *pContext, char *pText) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscConvertBadReturn));
  if (pContext == nullptr || pText == nullptr || pContext->pReplyBuffer == nullptr) return;
  try {
    pcmCMD_HEADER h;
    std::memcpy(&h, pContext->pReplyBuffer, sizeof h);
    // The inserts' texts must outlive the messages formatted with them.
    std::string t1, t2, t3;
    rrxMSG_INSERTS ins = emptyInserts();
    ins.Int1 = static_cast<uint32_t>(h.Reason);
    const rrxERROR *err = pContext->pErrorInserts;
    // Reason 3065 takes neither branch and keeps just Int1, the reason itself.
    if (err != nullptr && h.Reason != 3065) {
      ins.Int1 = static_cast<uint32_t>(err->rc1);
      ins.Int2 = static_cast<uint32_t>(err->rc2);
      // strnlen stops at the end of the field, so a comment that fills its field without a
      // terminator is still read within bounds.
      t1.assign(err->Comment1, strnlen(err->Comment1, sizeof err->Comment1));
      t2.assign(err->Comment2, strnlen(err->Comment2, sizeof err->Comment2));
      t3.assign(err->Comment3, strnlen(err->Comment3, sizeof err->Comment3));
      ins.pText1 = t1.c_str();
      ins.pText2 = t2.c_str();
      ins.pText3 = t3.c_str();
    } else if (h.Reason != 3065 && pContext->pCommandBuffer != nullptr) {
      // A processor that attached no inserts leaves the object unnamed: the
      // name is the request's first string, the object the command named.
      walkResponse(pContext->pCommandBuffer, pcmMSG_BUFFER_SIZE, [&](const ParmView &p) {
        if (p.type == KVCFT_STRING && t1.empty()) t1 = stringValue(p.text, p.textLength);
      });
      if (!t1.empty()) ins.pText1 = t1.c_str();
    }
    auto it = kReplyReasonMessages.find(h.Reason);
    uint32_t code = it == kReplyReasonMessages.end() ? kMsgCannotFormat : it->second;
    if (queueManagerLost(h.Reason) && scriptMode(pContext) && envOf(pContext) != nullptr)
      envOf(pContext)->ContinueFlag = 0;

    uint32_t flag = errorFormat(pContext);
    char buf[kMessageSize];
    uscGetMessage(code, &ins, flag, buf);
    std::string text = buf;
    if (code == kMsgCannotFormat || code == kMsgParmsListed) {
      // The walk is given the full message size as its limit, so pReplyBuffer must be that large;
      // uscReportEscapeReply pads a short reply for this.
      walkResponse(pContext->pReplyBuffer, pcmMSG_BUFFER_SIZE, [&](const ParmView &p) {
        char line[kLineArea];
        if (p.type == KVCFT_INTEGER && p.id == pcmPI_ERROR_ID) {
          // code is the outer variable, so the number found here also steers the logging test
          // below. Setting text anew drops parameters already listed, and those that follow are
          // appended to the new message.
          code = static_cast<uint32_t>(p.value);
          uscGetMessage(code, &ins, flag, buf);
          text = buf;
        } else if (p.type == KVCFT_INTEGER) {
          std::snprintf(line, sizeof line, "\n   [%ld, %ld]", static_cast<long>(p.id), static_cast<long>(p.value));
          text += line;
        } else if (p.type == KVCFT_STRING) {
          // A string too long for the line area is cut to it.
          std::string v = stringValue(p.text, p.textLength);
          std::snprintf(line, sizeof line, "\n   [%ld, %s]", static_cast<long>(p.id), v.c_str());
          text += line;
        }
      });
    }
    // The context's own text area has its size in ReplyTextSize; another buffer must hold
    // pcmMSG_BUFFER_SIZE bytes, as the work buffer in uscReportEscapeReply does.
    size_t size = pContext->pReplyText == pText && pContext->ReplyTextSize > 0 ? pContext->ReplyTextSize
                                                                               : pcmMSG_BUFFER_SIZE;
    // One byte is kept for the terminator: with size 100, a text of 99 is copied whole and one of
    // 100 is cut to 99.
    size_t n = text.size() < size ? text.size() : size - 1;
    // The text is stored before the log is tried, so an exception while logging does not cost the
    // caller the message.
    std::memcpy(pText, text.data(), n);
    pText[n] = '\0';

    // The test goes by message, not by reason: 0x20008151 keeps both 3034 and 4002 out of the log.
    // For an inquiry the messages of 2085 and of 4008 and its like are left out too.
    bool logged = loggedCommand(h.Command) && code != kMsgReason3065 && code != 0x20008227u &&
                  code != 0x20008151u &&
                  !(h.Command == pcmCMD_INQUIRE_CHANNEL && (code == 0x20008147u || code == 0x8424u));
    if (logged) {
      HSUBPOOL pool{};
      int32_t cc = 0, reason = 0;
      lpiQueryHpool(pContext->hConn, &pool, &cc, &reason);
      // When the pool query fails, the message goes unlogged and LastReason stays as it was.
      if (cc == 0) {
        xcsDisplayMessageForSubpool(pool, code, ins, xcsDEST_QM_LOG);
        pContext->LastReason = 65535;
      }
    }
  } catch (...) {
  }
}
