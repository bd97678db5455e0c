// Object-name rules, the time and date formatter, and the bodies of the
// removal notices built in the reply buffer.
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/command/frame.h"

namespace zvo::command {
namespace {

// 1 name character, 2 blank, 3 '*', 0 any other byte (NUL included).
int char_class(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '/' ||
      c == '_' || c == '%') {
    return 1;
  }
  if (c == ' ') return 2;
  if (c == '*') return 3;
  return 0;
}

// The cluster-sender check searches for this text literally, so case matters. The length constant
// beside it must change with it, since it decides where the part behind the placeholder begins.
constexpr char kPlaceholder[] = "+QMNAME+";
constexpr int32_t kPlaceholderLength = 8;

}  // namespace
}  // namespace zvo::command

using namespace zvo::command;

// Returns 1 for a valid name and 0 otherwise. A valid field is a run of name characters, then
// possibly one '*', then padding: "AB*  " passes with position 2 if generic names are allowed,
// while "A B" and "A*B" fail.
extern "C" ZVO_API int32_t pcmCheckValidNameZVO(const char *pName, int32_t length, int32_t allowBlank,
                                                int32_t allowGeneric, int32_t *pGenericPosition) {
  if (length > 48 || length < 0) return 0;
  // Zero length is accepted before the pointer is looked at, so a null name passes here, and the
  // generic position is left unwritten.
  if (length == 0) return 1;
  if (pName == nullptr) return 0;
  const auto *name = reinterpret_cast<const unsigned char *>(pName);
  int32_t i = 0;
  while (i < length && char_class(name[i]) == 1) ++i;
  int32_t position = -1;
  if (i < length) {
    const int first = char_class(name[i]);
    if (first == 0) return 0;
    // Once the name has ended, no further name character or second '*' may follow.
    for (int32_t j = i + 1; j < length; ++j) {
      const int c = char_class(name[j]);
      if (c == 1 || c == 3) return 0;
    }
    if (first == 3) {
      if (allowGeneric == 0) return 0;
      // This branch is reached with a blank only. A blank at index 0 means the name is empty,
      // which needs allowBlank; a blank further on is mere padding.
      position = i;
    } else if (i == 0 && allowBlank == 0) {
      return 0;
    }
  }
  // Written only for an accepted name: the index of the '*', or -1 when there is none. With
  // allowGeneric at 0 the caller's variable stays as it was.
  if (allowGeneric != 0 && pGenericPosition != nullptr) *pGenericPosition = position;
  return 1;
}

extern "C" ZVO_API int32_t pcmCheckValidNameCClusSdr(const char *pName, int32_t length, int32_t allowBlank,
                                                     int32_t allowGeneric, int32_t *pGenericPosition) {
  if (pName == nullptr || length < kPlaceholderLength || length > 20) return 0;
  // The name ends at the first NUL or at the given length. It thus has at most 20 bytes, which is
  // what keeps the copy into the 20-byte field in bounds.
  const std::string name(pName, strnlen(pName, static_cast<size_t>(length)));
  const size_t at = name.find(kPlaceholder);
  if (at == std::string::npos) return 0;
  auto valid_part = [&](const std::string &part, bool mayBeBlank) {
    char field[20];
    std::memset(field, ' ', sizeof field);
    std::memcpy(field, part.data(), part.size());
    // The part behind the placeholder may be blank whatever allowBlank says, so "TO.+QMNAME+" is
    // accepted.
    if (mayBeBlank && zvo::field_length(field, sizeof field) == 0) return true;
    return pcmCheckValidNameZVO(field, 20, allowBlank, allowGeneric, pGenericPosition) != 0;
  };
  const std::string before = name.substr(0, at);
  const std::string after = name.substr(at + kPlaceholderLength);
  if (!before.empty() && !valid_part(before, false)) return 0;
  return valid_part(after, true) ? 1 : 0;
}

// Writes fixed fields without a terminating NUL: 8 bytes of time and 12 of date. Either target may
// be null and is then skipped, and a null pTime formats time 0.
extern "C" ZVO_API void FormatTimeAndDate(const int32_t *pTime, char *pTimeText, char *pDateText) {
  try {
    char text[64] = {};
    xcsCtime(pTime != nullptr ? *pTime : 0, text, sizeof text);
    char weekday[16] = {}, month[16] = {}, day[16] = {}, clock[16] = {}, year[16] = {};
    // Expects five words, as in "Wed Jun 5 09:07:03 2024". If fewer come back, both targets stay
    // untouched. The width of 15 leaves room for the NUL in each 16-byte array.
    if (std::sscanf(text, "%15s %15s %15s %15s %15s", weekday, month, day, clock, year) != 5) return;
    if (std::strlen(day) == 1) {
      // The digit must be moved before the zero overwrites it: "5" becomes "05".
      day[1] = day[0];
      day[0] = '0';
      day[2] = '\0';
    }
    for (char *p = clock; *p != '\0'; ++p) {
      if (*p == ':') *p = '.';
    }
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov"};
    // December is not in the table: a month that matches none of the eleven keeps this default.
    const char *number = "12";
    static const char *const kNumbers[] = {"01", "02", "03", "04", "05", "06", "07", "08", "09", "10", "11"};
    for (size_t m = 0; m < 11; ++m) {
      if (std::strcmp(month, kMonths[m]) == 0) number = kNumbers[m];
    }
    if (pTimeText != nullptr) {
      char t[9];
      std::snprintf(t, sizeof t, "%-8.8s", clock);
      std::memcpy(pTimeText, t, 8);
    }
    if (pDateText != nullptr) {
      char d[32];
      // The example above gives "2024-06-05" and two blanks, which fills the 12 bytes copied.
      std::snprintf(d, sizeof d, "%4.4s-%2.2s-%2.2s  ", year, number, day);
      std::memcpy(pDateText, d, 12);
    }
  }
  ZVO_BOUNDARY_CATCH()
}

namespace {

// Appends a 48-byte string parameter at the header's end of the message in
// the reply buffer.
uint8_t *append_name48(uint8_t *at, int32_t id, const char *name) {
  // The name is copied as 48 raw bytes, so the caller must supply a full-length field. The
  // returned pointer is where the next parameter goes.
  pcmSTR_PARM p{KVCFT_STRING, pcmSTR_PARM_LEN(48), id, 0, 48};
  std::memcpy(at, &p, sizeof p);
  std::memcpy(at + sizeof p, name, 48);
  return at + p.Length;
}

}  // namespace

extern "C" ZVO_API void pcmBuildDeleteReposQueue(pcmCOMMAND_CONTEXT *pContext, const char *pQName) {
  if (pContext == nullptr || pContext->pReplyBuffer == nullptr || pQName == nullptr) return;
  uint8_t *msg = pContext->pReplyBuffer;
  int32_t headerLength = get_i32(msg + offsetof(pcmCMD_HEADER, Length));
  // The body goes behind whatever header already stands in the buffer. A length out of range falls
  // back to the plain header, so the 68 bytes of the name parameter still fit.
  if (headerLength < pcmCMD_HEADER_LENGTH || headerLength > pcmMSG_BUFFER_SIZE - 68) headerLength = pcmCMD_HEADER_LENGTH;
  append_name48(msg + headerLength, pcmPI_Q_NAME, pQName);
  put_i32(msg + offsetof(pcmCMD_HEADER, ParmCount), 1);
}

extern "C" ZVO_API void pcmBuildDeleteReposNL(pcmCOMMAND_CONTEXT *pContext, const char *pNamelistName) {
  if (pContext == nullptr || pContext->pReplyBuffer == nullptr || pNamelistName == nullptr) return;
  uint8_t *msg = pContext->pReplyBuffer;
  int32_t headerLength = get_i32(msg + offsetof(pcmCMD_HEADER, Length));
  // The reserve is 92 bytes here because two parameters follow: 68 for the name and 24 for a list
  // with no entries.
  if (headerLength < pcmCMD_HEADER_LENGTH || headerLength > pcmMSG_BUFFER_SIZE - 92) headerLength = pcmCMD_HEADER_LENGTH;
  put_i32(msg + offsetof(pcmCMD_HEADER, ParmCount), 0);
  uint8_t *at = append_name48(msg + headerLength, pcmPI_NAMELIST_NAME, pNamelistName);
  pcmSTR_LIST_PARM list{KVCFT_STRING_LIST, pcmSTR_LIST_PARM_FIXED_LENGTH, 5500, 0, 0, 48};
  std::memcpy(at, &list, sizeof list);
  // The count is raised to 2 only after both parameters are in place.
  put_i32(msg + offsetof(pcmCMD_HEADER, ParmCount), 2);
}
