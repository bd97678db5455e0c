// The error block: recording the first failure, showing it as a numbered
// message, and taking over a conversation's error.
#include "lib/comms/errors.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "lib/comms/frame_ids.h"
#include "lib/comms/session_view.h"

namespace zvo::comms {

// Keeps one pending failure in an error block and turns it into a displayed message. rrxError
// stores a code only if replaces_pending allows it, with its texts cut to size by char_insert.
// rrxReportError shows the pending code and clears it, which makes room for the next one.
// rriCommsError moves a conversation's error into the block of its work, so that it can be
// reported from there.
void char_insert(uint8_t *len_byte, char *field, int32_t length, const char *text) {
  if (length == 0 || text == nullptr) {
    *len_byte = 0;
    field[0] = '\0';
    return;
  }
  // The brackets come out of the same 255 characters, leaving 253 for the text. The total
  // therefore fits the length byte, and the terminator lands at index 255 at most.
  const bool brackets = length == rrxLEN_BRACKETS;
  const size_t limit = brackets ? rrxERROR_TEXT_MAX - 2 : rrxERROR_TEXT_MAX;
  // A NUL-terminated text is only looked at as far as it can be used.
  size_t n = length < 0 ? strnlen(text, limit) : std::min<size_t>(static_cast<size_t>(length), limit);
  // A counted text also ends at its first NUL, and blanks are trimmed after that: six characters
  // holding "AB", two blanks, a NUL and "X" give "AB".
  n = strnlen(text, n);
  while (n > 0 && text[n - 1] == ' ') --n;
  size_t out = 0;
  if (brackets) field[out++] = '(';
  std::memcpy(field + out, text, n);
  out += n;
  if (brackets) field[out++] = ')';
  field[out] = '\0';
  *len_byte = static_cast<uint8_t>(out);
}

// A pending failure is kept, so the first cause survives the errors that follow from it.
bool replaces_pending(uint32_t pending, uint32_t code) {
  if (pending == 0) return true;
  switch (ZVO_CLASS(pending)) {
    case ZVO_CLASS_WARNING: return true;
    // A pending information code must not hide a later failure: the
    // process would end with exit code 0.
    case ZVO_CLASS_INFO: return ZVO_FAILED(code);
    default: return false;
  }
}

// A number other than 1 or 2 selects the third text. The view points into the block, so it must
// not outlive the block or be used across a change to it.
std::string_view comment(const rrxERROR &e, int which) {
  const char *p = which == 1 ? e.Comment1 : which == 2 ? e.Comment2 : e.Comment3;
  return {p, strnlen(p, rrxERROR_TEXT_MAX)};
}

// The text is copied because a view need not end in a NUL; longer texts are cut at 255 characters.
void record_text(rrxERROR *e, uint32_t code, std::string_view text1) {
  std::array<char, rrxERROR_TEXT_MAX + 1> buf{};
  const size_t n = std::min(text1.size(), size_t{rrxERROR_TEXT_MAX});
  std::memcpy(buf.data(), text1.data(), n);
  rrxError(e, code, 0, 0, static_cast<int32_t>(n), buf.data(), 0, nullptr, 0, nullptr);
}

}  // namespace zvo::comms

using namespace zvo::comms;

namespace {

// Codes shown once, on standard error only, whatever the caller's
// destination.
constexpr uint32_t kTerminalCodes[] = {
    0x10009501u, 0x10009226u, 0x10009537u, 0x10009595u, 0x20009214u,
    0x20009223u, 0x20009596u, 0x00009499u, 0x00009597u, 0x00009598u,
};

bool terminal_code(uint32_t code) {
  for (uint32_t c : kTerminalCodes) {
    if (c == code) return true;
  }
  return false;
}

}  // namespace

extern "C" ZVO_API uint32_t rrxError(rrxERROR *pError, uint32_t Code, int32_t rc1, int32_t rc2, int32_t Len1,
                                     const char *pText1, int32_t Len2, const char *pText2, int32_t Len3,
                                     const char *pText3) {
  zvo::TraceGuard tg(frame::id(zvo::fn20::rrxError));
  try {
    if (pError == nullptr) return tg.exit(0);
    if (replaces_pending(pError->RetCode, Code)) {
      pError->RetCode = Code;
      pError->rc1 = rc1;
      pError->rc2 = rc2;
      char_insert(&pError->Comment1Len, pError->Comment1, Len1, pText1);
      char_insert(&pError->Comment2Len, pError->Comment2, Len2, pText2);
      char_insert(&pError->Comment3Len, pError->Comment3, Len3, pText3);
    }
    // A code that was not stored is traced as well. The texts shown are those in the block, so
    // they then belong to the pending error.
    if (xtrOn()) {
      xtr_parms("RetCode = %0lx, rc1 = %d, rc2 = %d, Comment1 = '%s', Comment2 = '%s', Comment3= '%s'",
                static_cast<unsigned long>(Code), rc1, rc2, pError->Comment1, pError->Comment2, pError->Comment3);
    }
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(0))
}

// Destination 0 shows the message once at the default place, and terminal codes go once to
// standard error. Other codes go to the system log first and then to the destination, and only the
// result of the second display is returned.
extern "C" ZVO_API uint32_t rrxReportError(HSUBPOOL Subpool, rrxERROR *pError, uint32_t Destination) {
  zvo::TraceGuard tg(frame::id(zvo::fn20::rrxReportError));
  try {
    if (pError == nullptr || pError->RetCode == 0) return tg.exit(0);
    uint32_t code = pError->RetCode;
    rrxMSG_INSERTS inserts{};
    std::memcpy(inserts.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
    inserts.Int1 = static_cast<uint32_t>(pError->rc1);
    inserts.Int2 = static_cast<uint32_t>(pError->rc2);
    // An internal code is shown under the general internal message, with the code itself as the
    // first number in place of rc1.
    if ((code & ZVO_INTERNAL_CODE_BIT) != 0) {
      inserts.Int1 = code;
      code = cccRC_INTERNAL_MESSAGE;
    }
    // The texts are terminated within their fields whatever a copy of the
    // block (a completion message) brought with it.
    pError->Comment1[rrxERROR_TEXT_MAX] = pError->Comment2[rrxERROR_TEXT_MAX] =
        pError->Comment3[rrxERROR_TEXT_MAX] = '\0';
    inserts.pText1 = pError->Comment1;
    inserts.pText2 = pError->Comment2;
    inserts.pText3 = pError->Comment3;
    uint32_t rc;
    if (Destination == 0) {
      rc = xcsDisplayMessageForSubpool(Subpool, code, inserts, xcsDEST_DEFAULT);
    } else if (terminal_code(code)) {
      rc = xcsDisplayMessageForSubpool(Subpool, code, inserts, xcsDEST_STDERR);
    } else {
      xcsDisplayMessageForSubpool(Subpool, code, inserts, xcsDEST_SYSTEM_LOG);
      rc = xcsDisplayMessageForSubpool(Subpool, code, inserts, Destination);
    }
    // Cleared whatever the display returned, so a second call shows nothing and rrxError accepts
    // the next code.
    pError->RetCode = 0;
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t rriCommsError(cccWORK *pWork) {
  zvo::TraceGuard tg(frame::id(zvo::fn20::rriCommsError), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr) return tg.exit(0);
  const uint32_t pending = pWork->ErrorBlock.RetCode;
  // Only a pending warning gives way here; unlike in rrxError, a pending information code stays.
  if (pending != 0 && ZVO_CLASS(pending) != ZVO_CLASS_WARNING) return tg.exit(0);
  ccxCONV *conv = session_conversation(pWork->pSess);
  // If the conversation uses the work's own block, there is nothing to move, and clearing the
  // source below would lose the error.
  if (conv == nullptr || conv->pError == nullptr || conv->pError == &pWork->ErrorBlock) return tg.exit(0);
  std::memcpy(&pWork->ErrorBlock, conv->pError, sizeof(rrxERROR));
  // The work's own block keeps a zero eye-catcher.
  std::memset(pWork->ErrorBlock.EyeCatcher, 0, sizeof pWork->ErrorBlock.EyeCatcher);
  // The error now belongs to the work. Clearing the source keeps it from being reported twice, and
  // the flag records that it was taken.
  conv->pError->RetCode = 0;
  conv->pError->ErrFlags |= rrxEF_TAKEN;
  return tg.exit(0);
}

// Works on exactly Length bytes and does not stop at a NUL. The bytes are unsigned because toupper
// is undefined for negative values other than EOF.
extern "C" ZVO_API uint32_t cccUpper(void *pBuffer, uint32_t Length) {
  auto *p = static_cast<unsigned char *>(pBuffer);
  for (uint32_t i = 0; i < Length; ++i) p[i] = static_cast<unsigned char>(std::toupper(p[i]));
  return 0;
}

extern "C" ZVO_API uint32_t cccLower(void *pBuffer, uint32_t Length) {
  auto *p = static_cast<unsigned char *>(pBuffer);
  for (uint32_t i = 0; i < Length; ++i) p[i] = static_cast<unsigned char>(std::tolower(p[i]));
  return 0;
}
