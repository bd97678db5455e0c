// The script runner: reading a command script line by line, running each
// command through the parser and the command processors, and the summary
// and return code of the run.
#include <setjmp.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "lib/common/trace_guard.h"
#include "lib/script/script_internal.h"

extern "C" {
// Reads commands from an input stream, joins continued lines, runs each command and writes counts
// at the end. uscRunScript owns the buffers, the context and the connection, and alternates
// uscGetCommand, which calls uscReadData for each line, with uscRunCommand. That either parses the
// text and hands the request to uscRunIt, or sends the text on and reports the replies. The signal
// handler and uscReadData share our_buffer and two flags, and the jump target must be set before a
// read is marked as waiting. Echo lines are collected per command so that passwords can be masked
// across line ends.
ZVO_API jmp_buf our_buffer;
// Nonzero makes a failed read count as the end of input at once, without the retries.
ZVO_API int fBroken = 0;
}

namespace zvo::script {
namespace {

// uscReadData returns one of these, and uscGetCommand passes it back as the previous state, which
// decides line numbering and the treatment of leading blanks.
constexpr int32_t kStateFirst = 1, kStatePlus = 2, kStateMinus = 3, kStateComplete = 4, kStateEnded = 5;
constexpr size_t kLineBuffer = 8193;
constexpr int kReadRetries = 10;
// uscRunScript tells a syntax error from a failed command by these two results when it counts.
constexpr int32_t kSyntaxResult = 8, kFailedResult = 4;
constexpr int32_t kReasonUnknownCommand = 8;
constexpr int32_t kReasonNotParsed = 0x8404;

// A read waits (the handler may jump back) / a signal came with no read waiting.
volatile sig_atomic_t g_reading = 0;
// Nothing clears this once it is set, so after a signal each later uscReadData call reports the
// end of input.
volatile sig_atomic_t g_signalled = 0;

// Set when the last command joined did not fit its buffer.
bool g_commandTooLong = false;

bool significant(char c) { return c != ' ' && c != '\r' && c != '\t'; }

// Case does not matter and only blanks may follow: "end  " matches, "ENDX" does not.
bool isEndCommand(const char *text) {
  if (strncasecmp(text, "END", 3) != 0) return false;
  for (const char *p = text + 3; *p != '\0'; ++p)
    if (*p != ' ') return false;
  return true;
}

void trimTrailingBlanks(char *text) {
  size_t n = std::strlen(text);
  while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
}

// The reason of a failed connect or open as the message that tells it.
uint32_t connectMessage(int32_t reason) {
  // Reasons without a message of their own fall to the general one; the caller passes the reason
  // as an insert.
  switch (reason) {
    case 2009: return 0x20008145u;
    case 2035:
    case 2063: return 0x20008135u;
    case 2058: return 0x20008118u;
    case 2059: return 0x20008146u;
    case 2161:
    case 2162: return 0x20008156u;
    default: return kMsgConnectFailed;
  }
}

uint32_t openMessage(int32_t reason) {
  // Differs from connectMessage in places: 2059 shares the message of 2009 here. The code returned
  // also becomes the result of the run.
  switch (reason) {
    case 2009:
    case 2059: return 0x20008145u;
    case 2035:
    case 2063: return 0x20008135u;
    case 2071: return kMsgNoMemory;
    case 2087: return 0x8430u;
    case 2161:
    case 2162: return 0x20008156u;
    case 2196: return 0x8431u;
    default: return kMsgOpenFailed;
  }
}

void writeCounted(FILE *out, uint32_t code, int32_t count, uint32_t formatFlag) {
  rrxMSG_INSERTS ins = emptyInserts();
  ins.Int1 = static_cast<uint32_t>(count);
  uscWriteMessage(out, code, &ins, formatFlag);
}

void writeSummaryLine(FILE *out, int32_t count, uint32_t zero, uint32_t one, uint32_t many) {
  writeCounted(out, count == 0 ? zero : count == 1 ? one : many, count, kFormatSummary);
}

// Formats a catalogue message into the work area and posts it.
void postMessage(pcmCOMMAND_CONTEXT *ctx, char *work, uint32_t code, uint32_t formatFlag, const char *prefix) {
  // The work area must hold kMessageSize bytes. The text is copied out of it before the prefix is
  // joined on.
  rrxMSG_INSERTS ins = emptyInserts();
  uscGetMessage(code, &ins, formatFlag, work);
  std::string text = prefix == nullptr ? std::string(work) : std::string(prefix) + work;
  setReplyText(ctx, text.c_str());
}

// Outside a script each posted text is one reply of a series, so it takes the next sequence number
// and is marked as not the last. In script mode the header is left alone.
void prepareOutsideScriptPost(pcmCOMMAND_CONTEXT *ctx) {
  if (scriptMode(ctx) || ctx->pReplyBuffer == nullptr) return;
  auto *h = reinterpret_cast<pcmCMD_HEADER *>(ctx->pReplyBuffer);
  h->Control = pcmCONTROL_NOT_LAST;
  h->SeqNumber = ctx->ReplySeqNumber++;
}

void post(pcmCOMMAND_CONTEXT *ctx) {
  prepareOutsideScriptPost(ctx);
  uscPostReply(ctx);
}

}  // namespace

namespace {

// Where the value of each PASSWORD(...) of a command text lies: the
// position of its "(" and the end of the value.
struct Secret {
  // The value covers open + 1 up to but not including end.
  size_t open, end;
};

// The word is matched in either case and at any position, and blanks, tabs or commas may stand
// before the "(". For PASSWORD('a'')b') the "(" is at 8 and the value ends at 16.
std::vector<Secret> passwordValues(const std::string &text) {
  static const char kWord[] = "PASSWORD";
  const size_t wl = sizeof kWord - 1;
  std::vector<Secret> out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.size() - i >= wl && strncasecmp(text.c_str() + i, kWord, wl) == 0) {
      size_t p = i + wl;
      while (p < text.size() && (text[p] == ' ' || text[p] == '\t' || text[p] == ',')) ++p;
      if (p < text.size() && text[p] == '(') {
        size_t q = p + 1;
        while (q < text.size() && text[q] == ' ') ++q;
        if (q < text.size() && text[q] == '\'') {
          for (++q; q < text.size(); ++q) {
            if (text[q] != '\'') continue;
            // A doubled quote is part of the value, so a ")" after it does not end the value
            // early.
            if (q + 1 < text.size() && text[q + 1] == '\'') {
              ++q;
              continue;
            }
            ++q;
            break;
          }
        } else {
          while (q < text.size() && text[q] != ')') ++q;
        }
        // When the closing quote or parenthesis is absent, q has reached the end of the text, so
        // all that follows counts as secret.
        out.push_back(Secret{p, q});
        i = q;
        continue;
      }
    }
    ++i;
  }
  return out;
}

// The lines of the command being read, echoed once the command is whole:
// a password may go on over the end of a line.
struct EchoLine {
  std::string prefix;
  std::string raw;
};
// Points to the list of uscGetCommand while that collects lines. When it is null, uscReadData
// masks and writes each line by itself, and a value split over lines is then not seen as one.
thread_local std::vector<EchoLine> *t_echo = nullptr;

// The echo of a command's lines with every password value as asterisks,
// found in the command as the lines join into it (continuation marks
// dropped, the leading blanks of a line after "+" too).
std::vector<std::string> maskedEcho(const std::vector<EchoLine> &lines) {
  // joined and at grow together: at[k] says which line and column gave joined[k]. This lets a
  // secret found in the joined text be marked in the original lines.
  std::string joined;
  std::vector<std::pair<size_t, size_t>> at;  // line and column of each joined byte
  std::vector<size_t> comments;  // lines that are comments: masked on their own
  char previous = 0;
  for (size_t l = 0; l < lines.size(); ++l) {
    const std::string &raw = lines[l].raw;
    // Comment lines take no part in the command, so joining them in could split a PASSWORD that
    // goes on behind them.
    if (!raw.empty() && raw[0] == '*') {
      comments.push_back(l);
      continue;
    }
    size_t first = 0, last = raw.size();
    while (first < last && !significant(raw[first])) ++first;
    // A blank line leaves previous as it is, just as uscReadData passes over it without ending the
    // continuation.
    if (first == last) continue;
    while (last > first && !significant(raw[last - 1])) --last;
    const char end = raw[last - 1];
    // This must cut lines exactly as uscReadData does, or the positions found would not match the
    // command that runs. Without a mark, trailing blanks stay in.
    const size_t stop = end == '+' || end == '-' || end == ';' ? last - 1 : raw.size();
    // After "-" the line joins from column 0, blanks included; otherwise from its first
    // significant character. "PASS+" and "  WORD(x)" thus join to "PASSWORD(x)".
    for (size_t c = previous == '-' ? 0 : first; c < stop; ++c) {
      joined.push_back(raw[c]);
      at.emplace_back(l, c);
    }
    previous = end == '+' || end == '-' ? end : 0;
  }
  // Per byte of each line: 1 for a secret one, 2 for the "(" the asterisks follow.
  std::vector<std::vector<uint8_t>> mark(lines.size());
  for (size_t l = 0; l < lines.size(); ++l) mark[l].assign(lines[l].raw.size(), 0);
  // Positions refer to the joined text and go through at, so a value over two lines is marked in
  // both.
  for (const Secret &s : passwordValues(joined)) {
    mark[at[s.open].first][at[s.open].second] = 2;
    for (size_t k = s.open + 1; k < s.end; ++k) mark[at[k].first][at[k].second] = 1;
  }
  for (size_t l : comments)
    for (const Secret &s : passwordValues(lines[l].raw)) {
      mark[l][s.open] = 2;
      for (size_t k = s.open + 1; k < s.end; ++k) mark[l][k] = 1;
    }
  std::vector<std::string> out;
  for (size_t l = 0; l < lines.size(); ++l) {
    std::string text = lines[l].prefix;
    for (size_t c = 0; c < lines[l].raw.size(); ++c) {
      if (mark[l][c] == 1) continue;
      text.push_back(lines[l].raw[c]);
      // Eight asterisks stand for a value of whatever length, so its length does not show. They
      // appear once, after the "("; the part of a value on a later line is simply left out.
      if (mark[l][c] == 2) text += "********";
    }
    out.push_back(std::move(text));
  }
  return out;
}

}  // namespace

// The value of every PASSWORD(...) of a command text as asterisks, so that a
// report never shows a password in clear, not even the one a script gives.
std::string maskPasswords(const std::string &text) {
  // One line in gives one line out, so front() exists even for empty text.
  std::vector<std::string> masked = maskedEcho({EchoLine{{}, text}});
  return masked.front();
}

// memmove allows text to lie inside the reply text itself. The cut leaves room for the NUL: a size
// of 5 stores "abcd" from "abcdef".
void setReplyText(pcmCOMMAND_CONTEXT *ctx, const char *text) {
  if (ctx->pReplyText == nullptr || ctx->ReplyTextSize == 0) return;
  size_t n = std::strlen(text);
  if (n >= ctx->ReplyTextSize) n = ctx->ReplyTextSize - 1;
  std::memmove(ctx->pReplyText, text, n);
  ctx->pReplyText[n] = '\0';
}

void appendReplyText(pcmCOMMAND_CONTEXT *ctx, const char *text) {
  if (ctx->pReplyText == nullptr || ctx->ReplyTextSize == 0) return;
  // The bound keeps have below the size even when no NUL is found. With a size of 8, "abc" and
  // "defghi" give have = 3 and n cut to 4, so "abcdefg".
  size_t have = strnlen(ctx->pReplyText, ctx->ReplyTextSize - 1);
  size_t n = std::strlen(text);
  if (have + n >= ctx->ReplyTextSize) n = ctx->ReplyTextSize - 1 - have;
  std::memcpy(ctx->pReplyText + have, text, n);
  ctx->pReplyText[have + n] = '\0';
}

}  // namespace zvo::script

using namespace zvo::script;

extern "C" {

// write is used because stdio output is not async-signal-safe. The jump is taken only while
// g_reading is set, since only then does our_buffer describe a uscReadData call that is still
// active.
ZVO_API void handler(int) {
  ssize_t ignored = write(STDOUT_FILENO, "\n", 1);
  (void)ignored;
  g_signalled = 1;
  if (g_reading != 0) {
    // Cleared before the jump, so that a second signal does not jump again.
    g_reading = 0;
    siglongjmp(our_buffer, 1);
  }
}

ZVO_API int32_t uscParseInit(void) { return 0; }
ZVO_API void uscParseTerm(void) {}

// Returns the state of the next line that has text, passing over comments and blank lines. The
// line comes back without line end, continuation mark or ";".
ZVO_API uint32_t uscReadData(uscENV *pEnv, int32_t PreviousState, char *pLine, int32_t Size) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscReadData));
  if (pEnv == nullptr || pLine == nullptr || Size < 2) return kStateEnded;
  pLine[0] = '\0';
  // The target must exist before g_reading is set. The nonzero second argument saves the signal
  // mask, so the jump also restores it and the signal does not stay blocked.
  if (sigsetjmp(our_buffer, 1) != 0) {
    // The handler ended the read: the input counts as ended.
    pLine[0] = '\0';
    return kStateEnded;
  }
  int retries = 0;
  for (;;) {
    // Catches a signal that came while no read was waiting, when the handler could not jump.
    if (g_signalled != 0 || pEnv->pInput == nullptr) {
      pLine[0] = '\0';
      return kStateEnded;
    }
    g_reading = 1;
    char *got = std::fgets(pLine, Size, pEnv->pInput);
    g_reading = 0;
    if (got == nullptr) {
      // Failed reads are counted over the whole call, so the eleventh one ends the input.
      if (std::feof(pEnv->pInput) || fBroken != 0 || ++retries > kReadRetries) {
        pLine[0] = '\0';
        return kStateEnded;
      }
      if (xtrOn()) xtr_text("return from fgets %d", errno);
      std::clearerr(pEnv->pInput);
      continue;
    }
    size_t n = std::strlen(pLine);
    if (n > 0 && pLine[n - 1] == '\n') {
      pLine[--n] = '\0';
      if (n > 0 && pLine[n - 1] == '\r') pLine[--n] = '\0';
    } else {
      // The rest of a line too long for the buffer is read and dropped.
      char rest[256];
      g_reading = 1;
      // A last line without a newline also comes here; this read then gives null at once and the
      // line is kept.
      while (std::fgets(rest, sizeof rest, pEnv->pInput) != nullptr) {
        size_t r = std::strlen(rest);
        if (r > 0 && rest[r - 1] == '\n') break;
      }
      g_reading = 0;
    }
    // A "*" counts only in the first column, and also between the lines of a continued command.
    bool comment = pLine[0] == '*';
    size_t first = 0;
    while (!comment && first < n && !significant(pLine[first])) ++first;
    bool hasText = !comment && first < n;

    if ((pEnv->Flags & uscENV_NO_ECHO) == 0 && pEnv->pOutput != nullptr) {
      char prefix[32];
      // The number goes on the first line of a command that has text. CommandCount rises after the
      // command has run, hence the 1 added.
      if (PreviousState == kStateFirst && hasText)
        std::snprintf(prefix, sizeof prefix, "%6ld : ", static_cast<long>(pEnv->CommandCount) + 1);
      else
        std::snprintf(prefix, sizeof prefix, "       : ");
      if (t_echo != nullptr) {
        t_echo->push_back(EchoLine{prefix, pLine});
      } else {
        std::string echo = std::string(prefix) + maskPasswords(pLine);
        uscWriteReport(pEnv->pOutput, echo.c_str());
      }
    }
    // The next line is read with PreviousState unchanged, so a comment or blank line does not
    // break a continuation.
    if (!hasText) continue;

    size_t last = n;
    while (last > first && !significant(pLine[last - 1])) --last;
    // The mark is the last significant character, so blanks after it do not hide it. ";" is cut
    // like the others but completes the command.
    char end = pLine[last - 1];
    int32_t state = kStateComplete;
    if (end == '+' || end == ';' || end == '-') {
      state = end == '+' ? kStatePlus : end == '-' ? kStateMinus : kStateComplete;
      pLine[last - 1] = '\0';
    }
    // After "-" leading blanks belong to the command: "AB-" and "  CD" give "AB  CD", while "AB+"
    // and "  CD" give "ABCD".
    if (PreviousState != kStateMinus && first > 0) std::memmove(pLine, pLine + first, std::strlen(pLine + first) + 1);
    return static_cast<uint32_t>(state);
  }
}

// *ppCommand must point to uscCOMMAND_BUFFER_SIZE bytes. Returns 1 for a complete command and 0 at
// the end. If input ends within a continued command, the part read stays in the buffer, where
// uscRunScript looks for it.
ZVO_API int32_t uscGetCommand(uscENV *pEnv, char **ppCommand) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscGetCommand));
  if (pEnv == nullptr || ppCommand == nullptr || *ppCommand == nullptr) return 0;
  char *command = *ppCommand;
  command[0] = '\0';
  g_commandTooLong = false;
  std::vector<char> line(kLineBuffer);
  size_t used = 0;
  uint32_t state = kStateFirst;
  std::vector<EchoLine> echo;
  // t_echo points to a local list, so the destructor must clear it when an exception leaves the
  // function.
  struct Collect {
    explicit Collect(std::vector<EchoLine> *lines) { t_echo = lines; }
    ~Collect() { t_echo = nullptr; }
    Collect(const Collect &) = delete;
    Collect &operator=(const Collect &) = delete;
  } collect(&echo);
  do {
    state = uscReadData(pEnv, static_cast<int32_t>(state), line.data(), static_cast<int32_t>(line.size()));
    size_t n = std::strlen(line.data());
    // The buffer takes what still fits and later lines add nothing, but they are still read, so
    // the next command starts at its own first line.
    if (used + n > uscCOMMAND_BUFFER_SIZE - 1) {
      g_commandTooLong = true;
      n = uscCOMMAND_BUFFER_SIZE - 1 - used;
    }
    std::memcpy(command + used, line.data(), n);
    used += n;
    command[used] = '\0';
  } while (state == kStatePlus || state == kStateMinus);
  t_echo = nullptr;
  // With echo off the list is empty and nothing is written.
  for (const std::string &l : maskedEcho(echo)) uscWriteReport(pEnv->pOutput, l.c_str());
  if (isEndCommand(command)) {
    // END empties the buffer so that uscRunScript does not take it for an unfinished command.
    state = kStateEnded;
    command[0] = '\0';
  }
  return state == kStateComplete ? 1 : 0;
}

ZVO_API void pcmFillInQMgrName(pcmCOMMAND_CONTEXT *pContext) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::pcmFillInQMgrName));
  if (pContext == nullptr) return;
  try {
    KVOD od = KVOD_DEFAULT;
    od.Version = KVOD_VERSION_3;
    od.ObjectType = KVOT_Q_MGR;
    std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
    KVHOBJ hObj = 0;
    int32_t cc = 0, reason = 0, failure = 0;
    KVOPEN(pContext->hConn, &od, KVOO_INQUIRE, &hObj, &cc, &reason);
    // A warning counts as a failure here too, as the test is for anything but 0.
    if (cc != 0) {
      failure = 4027;
    } else {
      int32_t selector = KVCA_Q_MGR_NAME;
      char name[48];
      KVINQ(pContext->hConn, hObj, 1, &selector, 0, nullptr, sizeof name, name, &cc, &reason);
      if (cc != 0) {
        failure = 4036;
      } else {
        // The name ends at its first blank: "QM1" padded to 48 gives n = 3 and a NUL at index 3. A
        // name of 48 characters has no blank to stop at, hence the bound.
        size_t n = 0;
        while (n < sizeof name && name[n] != ' ') ++n;
        std::memcpy(pContext->QMName, name, n);
        if (n < sizeof pContext->QMName) pContext->QMName[n] = '\0';
      }
      int32_t closeCc = 0, closeReason = 0;
      KVCLOSE(pContext->hConn, &hObj, 0, &closeCc, &closeReason);
      // A close failure counts only when the inquiry worked, so the first failure is the one
      // answered.
      if (failure == 0 && closeCc != 0) {
        failure = closeReason;
        reason = closeReason;
      }
    }
    if (failure == 0) return;
    if (reason == 2009) return;
    int32_t answer = failure;
    // The listed reasons keep the code of the step that failed: an open that fails with 2035
    // answers 4027. Other reasons answer pcmRC_UNEXPECTED_ERROR.
    switch (reason) {
      case 2017: case 2035: case 2071: case 2102: case 2161: case 2162: break;
      default: answer = pcmRC_UNEXPECTED_ERROR; break;
    }
    int32_t o1 = 0, o2 = 0;
    pcmSendNonDataReplyMsg(pContext, pcmCC_FAILED, answer, 0, 0, pcmCONTROL_LAST, &o1, &o2);
  } catch (...) {
  }
}

// The parsed request must already be in pCommandBuffer. The result is 0 when the processor has
// replied without a reason; otherwise it is the processor's reason or, if a reply is built here,
// the reason from uscReply.
ZVO_API uint32_t uscRunIt(pcmCOMMAND_CONTEXT *pContext, int32_t Length) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscRunIt));
  if (pContext == nullptr || pContext->pCommandBuffer == nullptr) return kReasonNotParsed;
  try {
    // Preset to failure, so a processor that sets neither value is not taken for a success.
    int32_t cc = pcmCC_FAILED, reason = kReasonNotParsed;
    auto *request = reinterpret_cast<pcmCMD_HEADER *>(pContext->pCommandBuffer);
    pContext->Command = request->Command;
    pContext->ReplyPutFailed = 0;
    uint32_t replied = 0;
    const pcmPROCESSOR_ENTRY *entry = zvo::command::find_processor(request->Command);
    if (entry == nullptr || entry->pProcessor == nullptr) {
      cc = pcmCC_FAILED;
      reason = kReasonUnknownCommand;
    } else {
      replied = entry->pProcessor(pContext, static_cast<uint32_t>(Length), request, &cc, &reason);
    }
    // Mapping to kReasonReported suppresses the reply below, while the result stays nonzero.
    if (request->Command == pcmCMD_INQUIRE_CHANNEL && reason == 4044) reason = kReasonReported;
    uint32_t result = 0;
    if (reason == 0 && replied != 0) {
      result = 0;
    } else {
      result = static_cast<uint32_t>(reason);
      bool script = scriptMode(pContext);
      // A script gets a closing reply for success and failure alike. Outside a script one is built
      // only when the reason is 0 and the processor has not replied; a failure there is just
      // returned.
      if ((script || reason == 0) && reason != kReasonReported && pContext->pReplyBuffer != nullptr) {
        auto *h = reinterpret_cast<pcmCMD_HEADER *>(pContext->pReplyBuffer);
        h->CompletionCode = cc;
        h->Reason = reason;
        h->Command = pContext->Command;
        h->ParmCount = 0;
        if (!script) {
          h->Type = pcmTYPE_RESPONSE;
          h->Length = pcmCMD_HEADER_LENGTH;
          h->SeqNumber = 1;
          h->Control = pcmCONTROL_LAST;
        }
        int32_t putCc = 0, putReason = 0;
        uscReply(pContext, &putCc, &putReason);
        result = static_cast<uint32_t>(putReason);
      }
    }
    pContext->ReplyPutFailed = 0;
    return result;
  } catch (...) {
    return pcmRC_UNEXPECTED_ERROR;
  }
}

// Runs one command text, which it may shorten in place. In script mode parsing and running give 0,
// 4 for a failed command or 8 for a syntax error; outside a script the reason itself comes back.
ZVO_API int32_t uscRunCommand(pcmCOMMAND_CONTEXT *pContext, char *pText) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscRunCommand));
  if (pContext == nullptr || pText == nullptr) return kSyntaxResult;
  try {
    // Temporaries for what the caller did not supply.
    std::vector<uint8_t> tmpCommand, tmpReply;
    std::vector<char> tmpText;
    uscENV tmpEnv{};
    bool ownCommand = pContext->pCommandBuffer == nullptr;
    bool ownEnv = pContext->pEnv == nullptr;
    bool ownReply = pContext->pReplyBuffer == nullptr;
    bool ownText = pContext->pReplyText == nullptr;
    if (ownCommand) {
      tmpCommand.assign(uscCOMMAND_BUFFER_SIZE, 0);
      pContext->pCommandBuffer = tmpCommand.data();
    }
    if (ownEnv) pContext->pEnv = &tmpEnv;
    if (ownReply) {
      tmpReply.assign(pcmMSG_BUFFER_SIZE, 0);
      pContext->pReplyBuffer = tmpReply.data();
    }
    // The size changes together with the temporary text buffer and must go back with it.
    uint32_t savedTextSize = pContext->ReplyTextSize;
    if (ownText) {
      tmpText.assign(pcmMSG_BUFFER_SIZE, 0);
      pContext->pReplyText = tmpText.data();
      pContext->ReplyTextSize = pcmMSG_BUFFER_SIZE;
    }
    auto *reply = reinterpret_cast<pcmCMD_HEADER *>(pContext->pReplyBuffer);
    *reply = pcmCMD_HEADER{pcmTYPE_RESPONSE, pcmCMD_HEADER_LENGTH, pcmCMD_HEADER_VERSION, 0, 1, pcmCONTROL_LAST,
                           0, 0, 0};
    uscENV *env = envOf(pContext);
    bool script = scriptMode(pContext);
    // Messages are formatted inside the command buffer. An offset that leaves less than
    // kMessageSize bytes behind it falls back to the start.
    uint32_t offset = script ? pContext->MsgWorkOffset : 0;
    if (offset + kMessageSize > uscCOMMAND_BUFFER_SIZE) offset = 0;
    // Formatting here overwrites the request, so messages are posted only after the command has
    // run.
    char *work = reinterpret_cast<char *>(pContext->pCommandBuffer) + offset;

    int32_t result = 0;
    uint32_t message = 0;
    uscSYNTAX_INFO info{};
    // Verifying parses here, also when indirect mode was asked for.
    if (env->WaitInterval != 0 && (env->Flags & uscENV_VERIFY) == 0) {
      int32_t sent = (env->Flags & uscENV_TEXT_TARGET) != 0 ? uscSendNembCmd(pContext, pText)
                                                            : uscSendEscape(pContext, pText);
      if (sent != 0) {
        message = kMsgSendFailed;
      } else if ((env->Flags & uscENV_TEXT_TARGET) != 0) {
        // A result of 2 asks for another call. 0 ends the loop quietly, and other values become
        // the message to post.
        do {
          result = uscReportNembReply(pContext, 0);
        } while (result == 2);
      } else {
        result = static_cast<int32_t>(uscReportEscapeReply(pContext, 0));
      }
      if (result != 0) message = static_cast<uint32_t>(result);
    } else {
      trimTrailingBlanks(pText);
      int32_t length = 0;
      uint32_t reason = uscParse(pText, pContext->pCommandBuffer, &length, &info);
      if (reason != 0) {
        result = script ? kSyntaxResult : kReasonReported;
        raiseReturnCode(env, uscRC_FAILED);
        message = reason;
      } else if ((env->Flags & uscENV_VERIFY) == 0) {
        result = static_cast<int32_t>(uscRunIt(pContext, length));
        // The processor's reason is reduced to 4, so that a reason which happens to be 8 is not
        // counted as a syntax error.
        if (script && result != 0) result = kFailedResult;
      }
    }
    if (message == uscRSN_SYNTAX || message == uscRSN_NO_XMITQ || message == uscRSN_QTYPE_REPEATED ||
        message == uscRSN_REPEATED) {
      uint32_t flag = errorFormat(pContext);
      // err_length counts the characters up to and including the one in error: for "DEFINE ?" with
      // 8, index 7 is the "?". It is checked against the text before it is used as an index.
      bool help = info.err_length > 0 && static_cast<size_t>(info.err_length) <= std::strlen(pText) &&
                  pText[info.err_length - 1] == '?';
      if (help) {
        // A request for help then counts as neither a syntax error nor a failure.
        if (script) result = 0;
      } else {
        postMessage(pContext, work, message, flag, nullptr);
        post(pContext);
        // The second reply shows the command up to the error, masked because a password may lie in
        // that part.
        std::string upTo(pText, static_cast<size_t>(info.err_length < 0 ? 0 : info.err_length));
        setReplyText(pContext, maskPasswords(upTo).c_str());
        post(pContext);
      }
      // Help follows both a real error and a "?"; which heading it gets depends on whether the
      // parser had recognised an object.
      postMessage(pContext, work, info.err_type_name != 0 ? kMsgNotParsedObjectHelp : kMsgNotParsedHelp, flag,
                  "\n");
      uscReturnSyntaxText(pContext, &info);
      post(pContext);
    } else if (message != 0) {
      postMessage(pContext, work, message, kFormatError, nullptr);
      post(pContext);
    }

    // The temporaries end with this call, so the fields that were null on entry become null again.
    if (ownCommand) pContext->pCommandBuffer = nullptr;
    if (ownEnv) pContext->pEnv = nullptr;
    if (ownReply) pContext->pReplyBuffer = nullptr;
    if (ownText) {
      pContext->pReplyText = nullptr;
      pContext->ReplyTextSize = savedTextSize;
    }
    return result;
  } catch (...) {
    return kSyntaxResult;
  }
}

// Returns the first nonzero result, whether from connecting, opening or a command. Errors do not
// stop the reading of further commands, and the summary is written even when connecting failed.
ZVO_API uint32_t uscRunScript(uscENV *pEnv) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscRunScript));
  if (pEnv == nullptr) return kMsgNoMemory;
  try {
    pEnv->CommandCount = 0;
    // The name may fill its array without a NUL, so its length is bounded.
    std::string qmName(pEnv->QMName, strnlen(pEnv->QMName, sizeof pEnv->QMName));
    bool verify = (pEnv->Flags & uscENV_VERIFY) != 0;
    // Verifying needs no queue manager: indirect mode is not entered.
    bool indirect = pEnv->WaitInterval != 0 && !verify;
    int32_t syntaxErrors = 0, failed = 0, answered = 0;
    uint32_t runResult = 0;

    std::vector<char> commandBuffer;
    std::vector<uint8_t> commandArea, replyArea;
    std::vector<char> replyText;
    // Caught here rather than below, so that a shortage of memory is reported to stderr and gets
    // its own return code.
    try {
      commandBuffer.assign(uscCOMMAND_BUFFER_SIZE, 0);
      commandArea.assign(pcmMSG_BUFFER_SIZE, 0);
      replyArea.assign(pcmMSG_BUFFER_SIZE, 0);
      replyText.assign(pcmMSG_BUFFER_SIZE, 0);
    } catch (...) {
      rrxMSG_INSERTS ins = emptyInserts();
      xcsDisplayMessageForSubpool(xcsIC_SYSTEM_SUBPOOL, kMsgNoMemory, ins, xcsDEST_STDERR);
      return pcmRC_STORAGE_NOT_AVAILABLE;
    }
    KVMD requestMD = KVMD_DEFAULT, replyMD = KVMD_DEFAULT;
    requestMD.Version = replyMD.Version = KVMD_VERSION_2;
    KVPMO pmo = KVPMO_DEFAULT;
    pmo.Version = KVPMO_VERSION_2;

    pcmCOMMAND_CONTEXT ctx{};
    ctx.hConn = KVHC_UNUSABLE_HCONN;
    ctx.Subpool = xcsIC_SYSTEM_SUBPOOL;
    ctx.Flags = pcmCTX_SCRIPT | pcmCTX_TEXT_REPLY;
    ctx.pEnv = pEnv;
    ctx.pCommandBuffer = commandArea.data();
    ctx.pReplyBuffer = replyArea.data();
    ctx.pReplyText = replyText.data();
    ctx.ReplyTextSize = pcmMSG_BUFFER_SIZE;
    ctx.pRequestMD = &requestMD;
    ctx.pReplyMD = &replyMD;
    ctx.pReplyPMO = &pmo;
    std::memset(ctx.QMName, ' ', 48);
    ctx.QMName[48] = '\0';
    // A name shorter than 48 brings its NUL along: "QM1" copies 4 bytes. A full one relies on the
    // NUL at index 48.
    std::memcpy(ctx.QMName, qmName.c_str(), qmName.size() + (qmName.size() < 48 ? 1 : 0));
    std::memset(ctx.QMIdentifier, ' ', 48);
    ctx.QMIdentifier[48] = '\0';

    // -1 means that no connect was tried. The closing steps test for 0.
    int32_t connectReason = -1;
    bool connected = false, start = true;
    if (!verify) {
      lpiCONNECT_BLOCK lcno = LPI_CONNECT_BLOCK_DEFAULT;
      static const int32_t kFour = 4;
      lcno.Options = 0x80;
      lcno.ParmWord = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(&kFour));
      lpiCONNECT_OPTIONS cno = LPI_CONNECT_OPTIONS_DEFAULT;
      KVHCONN hConn = KVHC_UNUSABLE_HCONN;
      int32_t cc = 0, reason = 0;
      lpiSPIKVConnect(indirect ? "" : qmName.c_str(), &lcno, &cno, &hConn, &cc, &reason);
      connectReason = reason;
      // A warning goes on as connected.
      if (cc == pcmCC_FAILED) {
        writeCounted(pEnv->pOutput, connectMessage(reason), reason, kFormatError);
        runResult = kMsgConnectFailed;
        raiseReturnCode(pEnv, uscRC_SEVERE);
        start = false;
      } else {
        connected = true;
        ctx.hConn = hConn;
        lpiQueryHpool(hConn, &ctx.Subpool, &cc, &reason);
        // Without an answer the run goes on in the system subpool.
        if (cc != 0) ctx.Subpool = xcsIC_SYSTEM_SUBPOOL;
      }
    }
    bool queuesOpen = false;
    if (start) {
      // An empty name was copied as a single NUL, hence the second test.
      if (!verify && (ctx.QMName[0] == ' ' || ctx.QMName[0] == '\0')) pcmFillInQMgrName(&ctx);
      // Once this is zero the loop ends after the current command, even with input left.
      pEnv->ContinueFlag = 1;
      if (indirect) {
        uint32_t reason = uscOpenEsc(&ctx);
        if (reason != 0) {
          uint32_t code = openMessage(static_cast<int32_t>(reason));
          writeCounted(pEnv->pOutput, code, static_cast<int32_t>(reason), kFormatError);
          runResult = code;
          raiseReturnCode(pEnv, uscRC_SEVERE);
          start = false;
        }
        queuesOpen = true;
      }
    }
    if (start) {
      uscParseInit();
      std::fflush(stdout);
      char *command = commandBuffer.data();
      while (pEnv->ContinueFlag != 0) {
        if (uscGetCommand(pEnv, &command) == 0) break;
        int32_t rc = 0;
        if (g_commandTooLong && !indirect) {
          // A command cut to the buffer is never run as if it were whole.
          writeCounted(pEnv->pOutput, uscRSN_SYNTAX, 0, kFormatError);
          raiseReturnCode(pEnv, uscRC_FAILED);
          rc = kSyntaxResult;
        } else {
          rc = uscRunCommand(&ctx, command);
        }
        std::fflush(stdout);
        ++pEnv->CommandCount;
        // Only the first nonzero result is kept: 0, 4, 8 gives 4.
        if (runResult == 0) runResult = static_cast<uint32_t>(rc);
        if (indirect) {
          if (rc == 0) ++answered;
        } else if (rc == kSyntaxResult) {
          ++syntaxErrors;
        } else if (rc != 0) {
          ++failed;
        }
      }
      // uscGetCommand leaves text behind on a 0 return only if input ended in mid-command. When
      // ContinueFlag ended the loop, the buffer still holds the last command that ran, hence the
      // second test.
      if (commandBuffer[0] != '\0' && pEnv->ContinueFlag != 0) {
        writeCounted(pEnv->pOutput, kMsgInputEndedInCommand, 0, kFormatError);
        ++pEnv->CommandCount;
        ++syntaxErrors;
        raiseReturnCode(pEnv, uscRC_FAILED);
      }
    }
    // Replies still found on the queue count as answered, so this comes before the summary.
    if (indirect && queuesOpen && connectReason == 0) answered += uscTidyUpReplyQ(&ctx);

    FILE *out = pEnv->pOutput;
    writeSummaryLine(out, pEnv->CommandCount, kMsgCommandsRead0, kMsgCommandsRead1, kMsgCommandsReadN);
    if (indirect) {
      writeCounted(out, kMsgAnswered, answered, kFormatPlain);
    } else {
      writeSummaryLine(out, syntaxErrors, kMsgSyntax0, kMsgSyntax1, kMsgSyntaxN);
      // Verifying runs no command, so a count of failures would say nothing.
      if (!verify) writeSummaryLine(out, failed, kMsgFailed0, kMsgFailed1, kMsgFailedN);
    }
    // The queues were opened over the connection, so they are closed before it ends.
    if (indirect && queuesOpen) uscCloseEsc(&ctx);
    if (connected && connectReason == 0) {
      int32_t cc = 0, reason = 0;
      KVDISC(&ctx.hConn, &cc, &reason);
    }
    uscParseTerm();
    return runResult;
  } catch (...) {
    return pcmRC_UNEXPECTED_ERROR;
  }
}

}  // extern "C"
