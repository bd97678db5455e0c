// Values of stanza keys and listener options: numbers, texts and keyword
// lists, each stored only into a field still not set.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/comms/errors.h"
#include "lib/comms/frame_ids.h"

namespace {

// Checks what is left after a number: "12 " passes, "12x" does not, and an empty rest counts as
// blank.
bool only_blanks(const char *p) {
  while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
  return *p == '\0';
}

// A decimal number that fits a 32-bit field, signed or unsigned.
bool parse_decimal(const char *text, uint32_t *out) {
  if (text == nullptr) return false;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  const char *digits = (*text == '+' || *text == '-') ? text + 1 : text;
  // strtoll gives 0 without an error for text such as "abc" or "-", so a digit has to be there
  // first.
  if (!std::isdigit(static_cast<unsigned char>(*digits))) return false;
  // strtoll sets errno on overflow but never clears it, so an old value would look like a failure.
  errno = 0;
  char *end = nullptr;
  const long long v = std::strtoll(text, &end, 10);
  // Runs from the lowest signed to the highest unsigned 32-bit value, so "-1" is stored as
  // 4294967295. *out is untouched on refusal.
  if (errno != 0 || !only_blanks(end) || v < -2147483648LL || v > 0xFFFFFFFFLL) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// Takes no sign, but strtoul allows a 0x prefix: "10" and "0x10" both give 16, while "10000" is
// over 0xFFFF and refused.
bool parse_hex16(const char *text, uint16_t *out) {
  if (text == nullptr) return false;
  while (std::isspace(static_cast<unsigned char>(*text))) ++text;
  if (!std::isxdigit(static_cast<unsigned char>(*text))) return false;
  errno = 0;
  char *end = nullptr;
  const unsigned long v = std::strtoul(text, &end, 16);
  if (errno != 0 || !only_blanks(end) || v > 0xFFFFu) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

}  // namespace

extern "C" {

// The empty keyword ends the table for ParseList. ALL is the sum of SVR, SDR, RCVR and CLUSRCVR
// and leaves FASTPATH out.
const cccKEYWORD AdoptNewMCAValues[] = {
    {"NO", 0x0000},       {"SVR", 0x0002},      {"SDR", 0x0001}, {"RCVR", 0x0004},
    {"CLUSRCVR", 0x0008}, {"FASTPATH", 0x0010}, {"ALL", 0x000F}, {"", 0},
};
const cccKEYWORD AdoptNewMCACheckValues[] = {
    {"QM", 0x0002}, {"ADDRESS", 0x0004}, {"NAME", 0x0008}, {"ALL", 0xFFFF}, {"", 0},
};

ZVO_API uint32_t getint(uint32_t *pField, const char *pValue) {
  uint32_t v = 0;
  // The value is checked before the field is looked at, so a bad repeat is reported even when the
  // first value stands.
  if (!parse_decimal(pValue, &v)) return cccRC_BAD_INI_VALUE;
  if (*pField == ccxNOT_SET32) *pField = v;
  return 0;
}

ZVO_API uint32_t gethex(uint16_t *pField, const char *pValue) {
  uint16_t v = 0;
  if (!parse_hex16(pValue, &v)) return cccRC_BAD_INI_VALUE;
  if (*pField == ccxNOT_SET16) *pField = v;
  return 0;
}

// A first byte of 0xFF marks the field as not set. Longer text is cut to leave room for the
// terminator: 8 bytes keep 7 characters.
ZVO_API void getpsz(char *pField, const char *pValue, uint32_t FieldSize) {
  if (FieldSize == 0 || pValue == nullptr || static_cast<unsigned char>(pField[0]) != 0xFF) return;
  const size_t n = strnlen(pValue, FieldSize - 1);
  std::memcpy(pField, pValue, n);
  pField[n] = '\0';
}

// Like getpsz, but padded with blanks and with no terminator, so text may fill the whole field.
ZVO_API void getstr(char *pField, const char *pValue, uint32_t FieldSize) {
  if (FieldSize == 0 || pValue == nullptr || static_cast<unsigned char>(pField[0]) != 0xFF) return;
  std::memset(pField, ' ', FieldSize);
  std::memcpy(pField, pValue, strnlen(pValue, FieldSize));
}

// Upper-cases pValue in place, so it must be writable. Values are joined by OR: "svr, rcvr" gives
// 0x0002 | 0x0004 = 0x0006; a null or empty list gives 0.
ZVO_API uint32_t ParseList(const cccKEYWORD *pTable, char *pValue, uint16_t *pResult, rrxERROR *pError) {
  zvo::TraceGuard tg(zvo::comms::frame::id(zvo::fn20::ParseList));
  *pResult = 0;
  if (pValue == nullptr || pTable == nullptr) return tg.exit(0);
  const size_t len = std::strlen(pValue);
  cccUpper(pValue, static_cast<uint32_t>(len));
  uint16_t result = 0;
  size_t i = 0;
  while (i < len) {
    while (i < len && (pValue[i] == ' ' || pValue[i] == ',')) ++i;
    const size_t start = i;
    while (i < len && pValue[i] != ' ' && pValue[i] != ',') ++i;
    const size_t n = i - start;
    // Reached when only separators were left at the end of the text.
    if (n == 0) break;
    const cccKEYWORD *k = pTable;
    // Lengths are compared first, so neither "SV" nor "SVRX" matches SVR.
    while (k->Keyword[0] != '\0' && !(std::strlen(k->Keyword) == n && std::memcmp(k->Keyword, pValue + start, n) == 0)) {
      ++k;
    }
    if (k->Keyword[0] == '\0') {
      zvo::comms::record_text(pError, cccRC_BAD_INI_VALUE, {pValue + start, n});
      return tg.exit(cccRC_BAD_INI_VALUE);
    }
    result = static_cast<uint16_t>(result | k->Value);
  }
  *pResult = result;
  return tg.exit(0);
}

}  // extern "C"
