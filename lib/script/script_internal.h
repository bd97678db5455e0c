// What the parts of the script processor share beyond the public header:
// message codes, catalogue format flags and internal helpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/common/trace_ids.h"
#include "zvo/command.h"
#include "zvo/cs.h"
#include "zvo/script.h"
#include "zvo/trace.h"

namespace zvo::script {

// Format flags of uscGetMessage and the catalogue options they stand for.
constexpr uint32_t kFormatPlain = 0;    // no message id
constexpr uint32_t kFormatError = 1;    // with the message id
constexpr uint32_t kFormatSummary = 4;  // no id, one line
constexpr uint32_t kFormatAlt = 16;     // the id without its colon
uint32_t catalogueOption(uint32_t formatFlag);

// A catalogue message is formatted into at most this many bytes.
constexpr uint32_t kMessageSize = 250;

// Messages of the script processor.
constexpr uint32_t kMsgCannotFormat = 0x20008101u;
constexpr uint32_t kMsgNoMemory = 0x20008103u;
constexpr uint32_t kMsgNotParsedHelp = 0x8426u;
constexpr uint32_t kMsgNotParsedObjectHelp = 0x8427u;
constexpr uint32_t kMsgInputEndedInCommand = 0x8406u;
constexpr uint32_t kMsgNoReply = 0x8416u;
constexpr uint32_t kMsgAnswered = 0x8418u;
constexpr uint32_t kMsgCommandsRead0 = 0x8437u, kMsgCommandsRead1 = 0x8438u, kMsgCommandsReadN = 0x8401u;
constexpr uint32_t kMsgSyntax0 = 0x8439u, kMsgSyntax1 = 0x8440u, kMsgSyntaxN = 0x8402u;
constexpr uint32_t kMsgFailed0 = 0x8435u, kMsgFailed1 = 0x8436u, kMsgFailedN = 0x8403u;
constexpr uint32_t kMsgConnectFailed = 0x20009508u;
constexpr uint32_t kMsgOpenFailed = 0x20009509u;
constexpr uint32_t kMsgReplyNotGot = 0x20009510u;
constexpr uint32_t kMsgSendFailed = 0x20009511u;
constexpr uint32_t kMsgSyntaxWord = 0x20009990u;
constexpr uint32_t kMsgSyntaxValue = 0x20009991u;
constexpr uint32_t kMsgSyntaxUnclosed = 0x20009992u;

// Trace identifiers of the script processor's functions (component 19,
// commands and scripts; numbered in lib/common/trace_ids.h).
constexpr uint32_t kTraceComponent = 19;
constexpr uint32_t traceFn(uint32_t number) { return xtrFUNCTION_ID(kTraceComponent, number); }

// The reason a processor gives when it has reported the failure itself.
constexpr int32_t kReasonReported = pcmRC_COMMAND_FAILED;

size_t reportLineLimit();
rrxMSG_INSERTS emptyInserts();

inline uscENV *envOf(pcmCOMMAND_CONTEXT *ctx) { return static_cast<uscENV *>(ctx->pEnv); }
inline bool scriptMode(const pcmCOMMAND_CONTEXT *ctx) { return (ctx->Flags & pcmCTX_SCRIPT) != 0; }
inline uint32_t errorFormat(const pcmCOMMAND_CONTEXT *ctx) {
  return (ctx->Flags & pcmCTX_ALT_MSG_FORMAT) != 0 ? kFormatAlt : kFormatError;
}
// ReturnCode only rises: to 10 when it is 0.
inline void raiseReturnCode(uscENV *env, int32_t rc) {
  if (env != nullptr && env->ReturnCode < rc) env->ReturnCode = rc;
}

// Copies text into the context's reply text, cut to its size.
void setReplyText(pcmCOMMAND_CONTEXT *ctx, const char *text);
void appendReplyText(pcmCOMMAND_CONTEXT *ctx, const char *text);

// A string value as replies show it: up to a NUL, trailing blanks dropped
// but never below one character.
std::string stringValue(const char *p, size_t n);
// A command text with the values of its PASSWORD(...) as asterisks.
std::string maskPasswords(const std::string &text);
// The help text for a verb, object and channel-type index.
std::string syntaxHelp(int verb, int object, int channel, bool alt);
std::string writerText(int verb, int object, int channel);
uint32_t conversionControl();

}  // namespace zvo::script
