// Report output: catalogue messages formatted and written as lines, report
// text written within the system's line limit, the calling program's
// report file, and naming the word of a syntax error.
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>

#include "lib/script/script_internal.h"

namespace zvo::script {

// Turns message codes into catalogue text and writes lines to a stream the caller supplies.
// uscWriteMessage gets its text from uscGetMessage, which maps the format flag through
// catalogueOption and formats a substitute message when the wanted one fails.
// pcmSortOutSyntaxErrorMessage first chooses a code and inserts from the command text, then takes
// the same path. uscWriteReport stands apart from the catalogue: it splits plain text at newlines
// and at the system's line limit.
uint32_t catalogueOption(uint32_t formatFlag) {
  switch (formatFlag) {
    case kFormatPlain: return xcsGM_NO_ID | xcsGM_INSERTS;
    case kFormatSummary: return xcsGM_NO_ID | xcsGM_INSERTS | xcsGM_ONE_LINE;
    case kFormatAlt: return xcsGM_INSERTS | xcsGM_ALT_ID;
    default: return xcsGM_INSERTS;
  }
}

// sysconf gives -1 both on failure and for no limit, so 256 stands in. The result is therefore
// above zero, which the splitting loop of uscWriteReport needs to advance.
size_t reportLineLimit() {
  errno = 0;
  long limit = sysconf(_SC_LINE_MAX);
  if (limit <= 0) return 256;
  return static_cast<size_t>(limit);
}

rrxMSG_INSERTS emptyInserts() {
  rrxMSG_INSERTS ins{};
  std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
  return ins;
}

}  // namespace zvo::script

using namespace zvo::script;

extern "C" {

// Returns 1 for unusable arguments and 2 when the open fails; *ppStream is set only on success. An
// existing file is emptied.
ZVO_API uint32_t uscCreateStdoutFile(FILE **ppStream, const char *pPath) {
  try {
    if (ppStream == nullptr || pPath == nullptr || pPath[0] == '\0') return 1;
    FILE *f = std::fopen(pPath, "w+e");
    if (f == nullptr) return 2;
    *ppStream = f;
    return 0;
  } catch (...) {
    return 2;
  }
}

ZVO_API uint32_t uscFlushStdoutFile(FILE *pStream) {
  if (pStream == nullptr) return 1;
  std::fflush(pStream);
  return 0;
}

ZVO_API uint32_t uscCloseStdoutFile(FILE *pStream) {
  if (pStream == nullptr) return 1;
  std::fclose(pStream);
  return 0;
}

// The loop body runs before its test, so empty or null text still writes one empty line. A newline
// at the end adds no further line: "a\n\nb\n" gives three lines.
ZVO_API void uscWriteReport(FILE *pStream, const char *pText) {
  if (pStream == nullptr) return;
  try {
    size_t limit = reportLineLimit();
    const char *text = pText == nullptr ? "" : pText;
    size_t n = std::strlen(text);
    size_t start = 0;
    do {
      const char *nl = static_cast<const char *>(std::memchr(text + start, '\n', n - start));
      size_t end = nl == nullptr ? n : static_cast<size_t>(nl - text);
      size_t piece = end - start;
      // With a limit of 2048, a piece of 2046 characters goes out whole, and one of 2049 as 2048
      // and 1.
      if (piece + 2 > limit) {
        // A long piece goes out in parts of the limit, each on its own line.
        for (size_t off = 0; off < piece; off += limit) {
          size_t part = piece - off < limit ? piece - off : limit;
          std::fwrite(text + start + off, 1, part, pStream);
          std::fputc('\n', pStream);
        }
      } else {
        std::fwrite(text + start, 1, piece, pStream);
        std::fputc('\n', pStream);
      }
      start = nl == nullptr ? n : end + 1;
    } while (start < n);
  } catch (...) {
  }
}

// pBuffer must hold kMessageSize bytes. Truncated text counts as an answer and is kept.
ZVO_API uint32_t uscGetMessage(uint32_t Code, rrxMSG_INSERTS *pInserts, uint32_t FormatFlag, char *pBuffer) {
  if (pBuffer == nullptr) return xcsRC_BAD_PARAMETER;
  try {
    rrxMSG_INSERTS ins = pInserts != nullptr ? *pInserts : emptyInserts();
    uint32_t option = catalogueOption(FormatFlag);
    uint32_t rc = xcsGetMessage(Code, option, ins, pBuffer, kMessageSize);
    if (rc == 0 || rc == xcsRC_MESSAGE_TRUNCATED) return rc;
    // The substitute message names the code that failed, so Int1 is overwritten, in the caller's
    // inserts too.
    ins.Int1 = Code;
    if (pInserts != nullptr) pInserts->Int1 = Code;
    return xcsGetMessage(kMsgCannotFormat, option, ins, pBuffer, kMessageSize);
  } catch (...) {
    pBuffer[0] = '\0';
    return xcsRC_SYSTEM_ERROR;
  }
}

ZVO_API int32_t uscWriteMessage(FILE *pStream, uint32_t Code, rrxMSG_INSERTS *pInserts, uint32_t FormatFlag) {
  char text[kMessageSize];
  text[0] = '\0';
  uscGetMessage(Code, pInserts, FormatFlag, text);
  if (pStream == nullptr) return 0;
  return std::fprintf(pStream, "%s\n", text);
}

// The nearest character before the error word that is not a blank decides the message. In "ALTER
// Q(AB)" with offset 9 the word is "AB" and the character before it is "(", so the keyword "Q" is
// read backwards and kMsgSyntaxValue gets both.
ZVO_API uint32_t pcmSortOutSyntaxErrorMessage(rrxMSG_INSERTS *pInserts, uint32_t, const char *pText,
                                              int32_t ErrorOffset, char *pBuffer) {
  if (pInserts == nullptr || pText == nullptr || pBuffer == nullptr) return xcsRC_BAD_PARAMETER;
  try {
    auto isStop = [](char c) { return c == ' ' || c == '(' || c == ')'; };
    auto cut = [](std::string s) { return s.size() > 255 ? s.substr(0, 255) : s; };
    int32_t len = static_cast<int32_t>(std::strlen(pText));
    int32_t off = ErrorOffset < 0 ? 0 : (ErrorOffset > len ? len : ErrorOffset);
    // 1. The error word starts after the blank or parenthesis before the offset.
    int32_t start = off;
    while (start > 0 && !isStop(pText[start - 1])) --start;
    int32_t wend = start;
    while (wend < len && !isStop(pText[wend])) ++wend;
    // The inserts point into these strings after the return, so they must outlive the call; the
    // next call on the same thread replaces them.
    static thread_local std::string word, keyword;
    word = cut(std::string(pText + start, static_cast<size_t>(wend - start)));
    int32_t p = start - 1;
    while (p >= 0 && pText[p] == ' ') --p;
    uint32_t code = kMsgSyntaxWord;
    pInserts->pText1 = pInserts->pText2 = nullptr;
    if (p >= 0 && pText[p] == '(') {
      // The text ended inside the parenthesis, so there is no value to name and both inserts stay
      // null.
      if (off >= len) {
        code = kMsgSyntaxUnclosed;
      } else {
        int32_t k = p - 1;
        while (k >= 0 && pText[k] == ' ') --k;
        int32_t kend = k + 1;
        while (k >= 0 && !isStop(pText[k])) --k;
        keyword = cut(std::string(pText + k + 1, static_cast<size_t>(kend - k - 1)));
        pInserts->pText1 = word.c_str();
        pInserts->pText2 = keyword.c_str();
        code = kMsgSyntaxValue;
      }
    } else if (p >= 0 && pText[p] == ')') {
      pInserts->pText1 = word.c_str();
    } else {
      bool open = false;
      // The nearest parenthesis to the left decides: "Q(A B" has "(" before the word "B" and
      // counts as unclosed, while in "Q(A) B C" the ")" is met first and "C" is named.
      for (int32_t k = p; k >= 0; --k) {
        if (pText[k] == '(') {
          open = true;
          break;
        }
        if (pText[k] == ')') break;
      }
      if (open)
        code = kMsgSyntaxUnclosed;
      else
        pInserts->pText1 = word.c_str();
    }
    return uscGetMessage(code, pInserts, kFormatError, pBuffer);
  } catch (...) {
    return xcsRC_SYSTEM_ERROR;
  }
}

}  // extern "C"
