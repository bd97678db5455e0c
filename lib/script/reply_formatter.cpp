// Replies as text: one response of a command processor turned into a header
// message and keyword(value) items in two columns, and posted to the
// script's report or back to the requester.
#include <cstring>
#include <map>
#include <string>

#include "lib/script/reply_keywords.h"
#include "lib/script/response_walk.h"
#include "lib/common/trace_guard.h"
#include "lib/script/script_internal.h"

namespace zvo::script {
namespace {

// Turns a command response into display text and delivers it. uscReply chooses between error text
// and replyText by the response's completion code, then calls uscPostReply, which writes to the
// script's report or sends an escape reply. replyText starts with the message mapped here from the
// header's command, walks the parameters, takes keywords from the reply_keywords functions and
// lets Layout place the items. The context carries the response buffer and the reply text between
// these steps.
const std::map<int32_t, uint32_t> kReplyHeaderMessages = {
    {1, 0x8005},  {2, 0x8408},  {3, 0x8012},  {4, 0x8010},  {5, 0x8010},  {6, 0x8011},  {7, 0x8407},
    {8, 0x8008},  {9, 0x8022},  {10, 0x8006}, {11, 0x8006}, {12, 0x8007}, {13, 0x8409}, {21, 0x8016},
    {22, 0x8014}, {23, 0x8014}, {24, 0x8015}, {25, 0x8414}, {26, 0x8020}, {27, 0x8023}, {28, 0x8018},
    {29, 0x8019}, {30, 0x8024}, {31, 0x8021}, {32, 0x8551}, {33, 0x8552}, {34, 0x8552}, {35, 0x8553},
    {36, 0x8550}, {39, 0x8025}, {40, 0x8415}, {42, 0x8417}, {70, 0x8441}, {71, 0x8556}, {72, 0x8557},
    {73, 0x8558}, {74, 0x8559}, {78, 0x8560},
};

// Layout counts on each item starting with this line feed: dropping that one character puts an
// item beside the previous one.
constexpr const char *kPrefix = "\n   ";
constexpr size_t kFirstColumn = 41;   // line feed included
constexpr size_t kSecondColumn = 40;  // line feed included, which it drops

bool isExitList(int32_t id) {
  return id == 3509 || id == 3510 || id == 3511 || id == 3514 || id == 3515 || id == 3516;
}

// Appends to a string the caller owns and must keep alive. The budget is charged even for an item
// that is left out, so once it is used up nothing later gets in, and no item is cut short. With 79
// left, items of 41 and 30 fit and leave 8; the next is padded to 41 and dropped.
class Layout {
 public:
  Layout(std::string &text, int64_t remaining) : text_(text), remaining_(remaining) {}
  void newLine() { first_ = true; }
  void add(std::string item) {
    if (first_) {
      if (item.size() < kFirstColumn) item.append(kFirstColumn - item.size(), ' ');
      // After padding, exactly 41 means the next item may stand beside this one; anything longer
      // makes the next item start its own line.
      first_ = item.size() > kFirstColumn;
      remaining_ -= static_cast<int64_t>(item.size());
      if (remaining_ > 0) text_ += item;
      return;
    }
    remaining_ -= static_cast<int64_t>(item.size());
    // An item of 41 or more keeps its line feed and so moves to a new line.
    if (remaining_ > 0) text_ += item.size() <= kSecondColumn ? item.substr(1) : item;
    first_ = true;
  }

 private:
  std::string &text_;
  int64_t remaining_;
  bool first_ = true;
};

}  // namespace

std::string stringValue(const char *p, size_t n) {
  size_t len = strnlen(p, n);
  std::string v(p, len);
  // A value of blanks only keeps one of them, while "AB  " becomes "AB" and an empty value stays
  // empty.
  if (v.size() > 1) {
    size_t keep = v.find_last_not_of(' ');
    v.resize(keep == std::string::npos ? 1 : keep + 1);
  }
  return v;
}

// The text of one successful response.
std::string replyText(const pcmCOMMAND_CONTEXT *ctx, const uint8_t *response, size_t capacity) {
  pcmCMD_HEADER h;
  std::memcpy(&h, response, sizeof h);
  std::string text;
  auto msg = kReplyHeaderMessages.find(h.Command);
  if (msg != kReplyHeaderMessages.end()) {
    char buf[kMessageSize];
    rrxMSG_INSERTS ins = emptyInserts();
    uscGetMessage(msg->second, &ins, errorFormat(ctx), buf);
    text = buf;
  }
  // Each item brings its own line feed, so the message's line end goes, line feed first to reach a
  // carriage return before it.
  if (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty() && text.back() == '\r') text.pop_back();
  // Signed arithmetic makes an overlong header give a negative budget, which drops all items,
  // instead of wrapping to a huge one. One byte is kept for the terminating null.
  Layout layout(text, static_cast<int64_t>(ctx->ReplyTextSize) - static_cast<int64_t>(text.size()) - 1);

  walkResponse(response, capacity, [&](const ParmView &p) {
    if (p.type == KVCFT_INTEGER) {
      std::string item;
      if (integerItem(p.id, p.value, item)) layout.add(kPrefix + item);
    } else if (p.type == KVCFT_STRING) {
      std::string value = stringValue(p.text, p.textLength);
      const char *kw = stringKeyword(p.id);
      std::string item = kPrefix + (kw != nullptr ? std::string(kw) : std::to_string(static_cast<uint32_t>(p.id)));
      if (isExitList(p.id)) layout.newLine();
      layout.add(item + "(" + value + ")");
    } else if (p.type == KVCFT_STRING_LIST) {
      const char *kw = listKeyword(p.id);
      if (p.count == 0) {
        if (p.id == pcmPI_NAMES) {
          layout.newLine();
          layout.add(std::string(kPrefix) + "NAMES()");
        }
        return;
      }
      // Each element gets its own line: A and B under MSGEXIT give "MSGEXIT(A", then seven blanks
      // and ",B)".
      for (int32_t i = 0; i < p.count; ++i) {
        std::string item = kPrefix;
        if (kw == nullptr)
          item += std::to_string(static_cast<uint32_t>(p.id)) + "(";
        else if (i == 0)
          item += std::string(kw) + "(";
        else
          item += std::string(std::strlen(kw), ' ') + ",";
        const char *v = p.text + static_cast<size_t>(i) * static_cast<size_t>(p.width);
        size_t n = strnlen(v, static_cast<size_t>(p.width));
        std::string value(v, n);
        if (p.id == pcmPI_NAMES) {
          size_t keep = value.find_last_not_of(' ');
          value.resize(keep == std::string::npos ? 0 : keep + 1);
        }
        item += value;
        if (i == p.count - 1) item += ")";
        layout.newLine();
        layout.add(item);
      }
    }
  });
  return text;
}

}  // namespace zvo::script

using namespace zvo::script;

extern "C" {

// In script mode the result is 0 even when there is no output or text to write; otherwise it is
// the reason from sending the escape reply.
ZVO_API int32_t uscPostReply(pcmCOMMAND_CONTEXT *pContext) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscPostReply));
  if (pContext == nullptr) return pcmRC_UNEXPECTED_ERROR;
  if (scriptMode(pContext)) {
    uscENV *env = envOf(pContext);
    if (env != nullptr && env->pOutput != nullptr && pContext->pReplyText != nullptr)
      uscWriteReport(env->pOutput, pContext->pReplyText);
    return 0;
  }
  int32_t cc = 0, reason = 0;
  uscSendEscapeReply(pContext, &cc, &reason);
  return reason;
}

ZVO_API void uscReply(pcmCOMMAND_CONTEXT *pContext, int32_t *pCompCode, int32_t *pReason) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscReply));
  // These failure values stand if the context, a buffer or the text size is missing.
  int32_t cc = pcmCC_FAILED, reason = pcmRC_UNEXPECTED_ERROR;
  try {
    if (pContext != nullptr && pContext->pReplyBuffer != nullptr && pContext->pReplyText != nullptr &&
        pContext->ReplyTextSize > 0) {
      auto *h = reinterpret_cast<pcmCMD_HEADER *>(pContext->pReplyBuffer);
      if (h->CompletionCode != 0) {
        raiseReturnCode(envOf(pContext), uscRC_FAILED);
        uscConvertBadReturn(pContext, pContext->pReplyText);
      } else {
        std::string text;
        bool built = true;
        try {
          text = replyText(pContext, pContext->pReplyBuffer, pcmMSG_BUFFER_SIZE);
        } catch (const std::bad_alloc &) {
          built = false;
        }
        if (built) {
          setReplyText(pContext, text.c_str());
        } else {
          // Running out of memory still produces a reply: the response header is turned into a
          // failure and posted with empty text.
          h->CompletionCode = pcmCC_FAILED;
          h->Reason = pcmRC_STORAGE_NOT_AVAILABLE;
          setReplyText(pContext, "");
        }
        if (!built) {
          reason = uscPostReply(pContext);
          cc = pcmCC_FAILED;
          if (pCompCode != nullptr) *pCompCode = cc;
          if (pReason != nullptr) *pReason = reason;
          return;
        }
      }
      reason = uscPostReply(pContext);
      cc = reason == 0 ? pcmCC_OK : pcmCC_FAILED;
    }
  } catch (...) {
    // Stops exceptions from leaving through the C interface; the caller gets a failure code
    // instead.
    cc = pcmCC_FAILED;
    reason = pcmRC_UNEXPECTED_ERROR;
  }
  if (pCompCode != nullptr) *pCompCode = cc;
  if (pReason != nullptr) *pReason = reason;
}

}  // extern "C"
