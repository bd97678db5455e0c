// The escape command, which runs command text through the script
// processor with the replies sent back as text, and the inquiry of the
// commands, parameters and values this system supports.
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <vector>

#include "lib/command/object_services.h"
#include "zvo/script.h"


namespace zvo::command {
namespace {

// Handles two requests that arrive as a header followed by parameters, and reports the outcome
// through pCompCode and pReason while the return value stays 1. The escape request is checked
// strictly, because the command text is then located by position inside the request buffer and
// passed to uscRunCommand with text replies switched on. The inquiry reads no system state: it
// turns constant tables into integer-list structures, puts a header in front and sends them as one
// reply. A change to a table therefore changes what callers receive.
constexpr int32_t kPiEscapeType = 1017;
constexpr int32_t kPiEscapeText = 3014;
constexpr int32_t kPiCommandInfo = 1023;
constexpr int32_t kEscapeTypeText = 1;
constexpr int32_t kReasonEscapeTypeError = 3054;

// ---------------------------------------------------------------------
// The supported-command tables, answered as stored.

struct List {
  // Becomes the parameter id of the structure that append_lists writes for the row.
  int32_t parameter;
  // An initializer_list does not own its numbers. This works because the tables are initialised in
  // place at namespace scope, so the arrays behind them last as long as the program; a List filled
  // from a temporary list would be left pointing at nothing.
  std::initializer_list<int32_t> values;
};

// One row of 37 values, which append_lists turns into a structure of 16 + 4 * 37 = 164 bytes.
const List kCommands[] = {
    {1024, {21, 3, 8, 1, 9, 22, 4, 10, 23, 5, 11, 24, 12, 6, 38, 25, 20, 47, 7,
            19, 13, 2, 18, 27, 17, 39, 26, 40, 28, 30, 29, 42, 32, 33, 34, 35, 36}},
};

// Used by rows 1025, 1030 and 1033 of kParameters and also by row 1015 of kValues, so an id added
// here shows up in four places. The rows put 3501 and 1511 in front themselves.
#define ZVO_CHANNEL_ATTRS \
  1501, 3502, 2015, 3505, 3507, 3503, 3504, 1502, 1503, 1505, 1504, 1507, 1506, 3508, 3509, 3510, 3511, 1509, 1510, \
      1508, 1515, 3513, 3514, 3515, 3516, 3517, 3518, 3527, 1517, 3506
// Shared by rows 1027, 1032 and 1035. Rows 1056 to 1059 spell out their own selections and do not
// follow a change made here.
#define ZVO_QUEUE_ATTRS                                                                                           \
  2013, 2012, 2019, 2008, 2023, 2029, 2030, 9, 10, 6, 5, 15, 13, 22, 23, 4, 8, 16, 21, 12, 24, 28, 29, 26, 40, 41, \
      42, 43, 44, 54, 46, 34, 45, 61, 7, 2002, 2018, 2017, 2024, 20
// The complete content of rows 1060 and 1061, including the leading 3501, which the other two
// macros leave to the rows.
#define ZVO_SENDER_ATTRS                                                                                          \
  3501, 3007, 3008, 1511, 1006, 1501, 3502, 3505, 3507, 3503, 3504, 1502, 1503, 1505, 1504, 1507, 1506, 3508, 3509, \
      3510, 3511, 1509, 1510, 1515, 3513, 3514, 3515, 3516, 3517, 3518, 3527, 1517, 3506, 1562, 1563, 1564

// A row's first number names the list and the rest are parameter ids. Row 1039 holds 1017 and
// 3014, the pair pcmEscape insists on, and row 1065 holds 1023, which pcmInquireCommandSupport
// reads; those rows and the code have to agree. An empty row such as 1048 is still sent, as a
// structure of 16 bytes with a count of 0.
const List kParameters[] = {
    {1025, {3501, 1511, ZVO_CHANNEL_ATTRS}},
    {1026, {2012, 2011, 2001, 2021, 2007, 1}},
    {1027, {2016, 1005, ZVO_QUEUE_ATTRS}},
    {1028, {2014, 2006, 2025, 2026, 2033, 2034, 2035, 2036, 25, 11, 33, 47, 48, 49, 50, 53, 52, 55, 56, 58, 13, 2, 1005}},
    {1029, {2016}},
    {1030, {3007, 3008, 1006, 1511, ZVO_CHANNEL_ATTRS}},
    {1031, {3003, 3004, 1006, 2011, 2001, 2021, 2007, 1}},
    {1032, {3001, 3002, 1006, ZVO_QUEUE_ATTRS}},
    {1033, {3501, 1006, 1511, ZVO_CHANNEL_ATTRS}},
    {1034, {2012, 1006, 2011, 2001, 2021, 2007, 1}},
    {1035, {2016, 1006, ZVO_QUEUE_ATTRS}},
    {1036, {3501, 1526}},
    {1037, {2012}},
    {1038, {2016, 20, 1007}},
    {1039, {1017, 3014}},
    {1040, {3501, 1511, 1015}},
    {1068, {3501, 3505, 3506, 1523, 1524}},
    {1041, {3501, 1511}},
    {1065, {1023}},
    {1042, {2012, 1003}},
    {1043, {2012}},
    {1044, {2016, 20, 1002}},
    {1045, {1001}},
    {1046, {2016, 20}},
    {1047, {3501, 1512}},
    {1048, {}},
    {1049, {3501, 1514}},
    {1050, {2016}},
    {1051, {3501, 1516}},
    {1052, {3501}},
    {1053, {2008}},
    {1054, {3501, 1008}},
    {1055, {1060, 1061, 1062, 1063, 1067, 1066, 1056, 1057, 1059, 1058}},
    {1056, {2016, 3001, 3002, 20, 1006, 1005, 2013, 2002, 2029, 2030, 9, 10, 6, 5, 45, 61}},
    {1057, {2016, 3001, 3002, 20, 1006, 1005, 2013, 2012, 2019, 2008, 2023, 2029, 2030, 9, 10, 6, 5, 15, 13, 22,
            23, 4, 8, 16, 21, 12, 24, 28, 29, 26, 40, 41, 42, 43, 44, 54, 46, 34, 45, 61}},
    {1058, {2016, 3001, 3002, 20, 1006, 2013, 2012, 2019, 2008, 2023, 9, 10, 6, 5, 15, 13, 22, 23, 4, 8, 16, 21, 12,
            24, 28, 29, 26, 40, 41, 42, 43, 44, 54, 46, 34, 7}},
    {1059, {2016, 3001, 3002, 20, 1006, 1005, 2013, 2018, 2017, 2024, 2029, 2030, 10, 6, 5, 45, 61}},
    {1060, {ZVO_SENDER_ATTRS}},
    {1061, {ZVO_SENDER_ATTRS}},
    {1062, {3501, 3007, 3008, 1511, 1006, 1501, 3502, 1502, 3508, 3509, 3510, 3511, 1509, 1510, 1508, 3513, 3514,
            3515, 3516, 3527, 3534, 3535, 1544, 1545, 1562, 1563}},
    {1063, {3501, 3007, 3008, 1511, 1006, 1501, 3502, 3507, 3503, 3504, 1502, 3508, 3509, 3510, 3511, 1509, 1510,
            1508, 3513, 3514, 3515, 3516, 3517, 3518, 3527, 1517, 3506, 3534, 3535, 1544, 1545, 1562, 1563}},
    {1067, {3501, 3007, 3008, 1511, 1006, 1501, 3502, 2015, 3503, 3504, 3508, 3509, 3510, 3511, 1510, 3513, 3514,
            3515, 3516, 3517, 3518, 3506, 1563}},
    {1066, {3501, 3007, 3008, 1511, 1006, 1501, 3502, 3508, 3509, 3510, 3511, 1510, 3513, 3514, 3515, 3516, 3527,
            1563}},
    {1076, {2010, 2009, 2020}},
    {1077, {3006, 3005, 1006, 2009, 2020}},
    {1078, {2010, 1006, 2009, 2020}},
    {1079, {2010}},
    {1080, {2010, 1004}},
};

// Integer values: the command a row applies to (-1 all), then 1 and a
// range, or 2 and the values allowed.
#define ZVO_RANGE(p, lo, hi) {p, {-1, 1, lo, hi}}
// Allows the same two values as ZVO_FLAG but lists 1 first. The order goes out in the reply as
// written, so swapping the two macros changes the bytes sent.
#define ZVO_BOOL(p) {p, {-1, 2, 1, 0}}
#define ZVO_FLAG(p) {p, {-1, 2, 0, 1}}
// A parameter can have several rows, a general one with -1 and others for single commands.
// Parameter 20 allows 1, 3, 6 and 2 in general, while its rows for commands 13 and 18 add 1001. In
// a range row such as {6, {-1, 1, 0, 9}} the last two numbers are the bounds; in a row with 2 they
// are separate values. Row 1017 allows just 1, in step with kEscapeTypeText.
const List kValues[] = {
    ZVO_RANGE(-1, 0, 999999999),
    ZVO_RANGE(1, 1, 1),
    {4, {-1, 2, 4, 2}},
    ZVO_BOOL(5),
    ZVO_RANGE(6, 0, 9),
    ZVO_BOOL(8),
    ZVO_BOOL(9),
    ZVO_BOOL(10),
    ZVO_RANGE(13, 0, 999999999),
    ZVO_RANGE(15, 0, 640000),
    ZVO_RANGE(33, 1, 999999999),
    ZVO_FLAG(16),
    {20, {-1, 2, 1, 3, 6, 2}},
    {20, {13, 2, 1001, 1, 3, 6, 2}},
    {20, {18, 2, 1001, 1, 3, 6, 2}},
    ZVO_BOOL(23),
    ZVO_FLAG(24),
    ZVO_RANGE(26, 0, 9),
    {28, {-1, 2, 0, 1, 2, 3}},
    ZVO_FLAG(12),
    {1017, {-1, 2, 1}},
    ZVO_BOOL(1005),
    ZVO_BOOL(1007),
    ZVO_BOOL(1008),
    ZVO_BOOL(1006),
    ZVO_RANGE(1502, 1, 9999),
    {1511, {-1, 2, 1, 2, 3, 4, 6, 7}},
    {1511, {25, 2, 5, 1, 2, 3, 4, 6, 7}},
    {1511, {20, 2, 5, 1, 2, 3, 4, 6, 7}},
    ZVO_BOOL(1515),
    ZVO_RANGE(1512, 16, 32768),
    ZVO_RANGE(1503, 0, 999999),
    {1516, {-1, 2, 1, 2}},
    ZVO_RANGE(1510, 0, 999999999),
    ZVO_RANGE(1514, 1, 999999999),
    {1508, {-1, 2, 1, 2}},
    ZVO_RANGE(1509, 100, 999999999),
    {1501, {-1, 2, 1, 2}},
    {1015, {-1, 2, 1009, 3501, 1511, ZVO_CHANNEL_ATTRS}},
    {1003, {-1, 2, 1009, 2011, 2001, 2021, 2007, 2012, 2027, 2028, 1}},
    {1002, {-1, 2, 1009, 2013, 2012, 2019, 2008, 2023, 2029, 2030, 2016, 2004, 2005, 2027, 2028, 9, 10, 6, 5,
            15,  13, 22, 23,   4,    8,    16,   21,   12,   24,   28,   29,   26,   40,   41,   42, 43, 44, 54,
            46,  34, 7,  20,   45,   61,   17,   18,   3,    7,    2002, 2018, 2017, 2024}},
    {1001, {-1,   2,    1009, 2014, 2006, 2025, 2026, 2033, 2034, 2035, 2036, 2003, 2015, 2004, 2005, 2027, 2028,
            2032, 25,   11,   33,   47,   48,   49,   50,   53,   52,   55,   56,   58,   13,   2,    14,   31,
            32,   30,   34}},
    {1023, {-1, 2, 1, 2, 3, 4, 5}},
    {1526, {-1, 2, 1, 2}},
    {1523, {-1, 2, 1011, 1012}},
    {1524, {-1,   2,    1009, 3501, 3505, 3506, 1523, 1511, 1528, 1529, 3531, 1531, 1532, 3532, 1527, 3524, 3525,
            1534, 1535, 1536, 1537, 1502, 1563, 1562, 3528, 3529, 1538, 1539, 1540, 1541, 3530, 1542, 1543}},
    {7, {-1, 2, 2, 3}},
    {45, {-1, 2, 1, 2}},
    {1517, {-1, 2, 1, 2}},
    ZVO_FLAG(47),
    ZVO_FLAG(48),
    ZVO_FLAG(49),
    ZVO_FLAG(50),
    ZVO_FLAG(53),
    ZVO_FLAG(52),
    ZVO_RANGE(40, 0, 100),
    ZVO_RANGE(41, 0, 100),
    ZVO_FLAG(42),
    ZVO_FLAG(43),
    ZVO_FLAG(44),
    {46, {-1, 2, 1, 2, 0}},
    ZVO_BOOL(34),
    {1004, {-1, 2, 1009, 2009, 2020, 2027, 2028, 2010, 19}},
};
#undef ZVO_RANGE
#undef ZVO_BOOL
#undef ZVO_FLAG

// A single row whose values go in pairs, a parameter id and then its length: 2001 with 256, 2019
// with 48. An id added without its length would shift the pairs after it.
const List kStringLengths[] = {
    {1064, {2001, 256, 2019, 48,  2002, 48,  2006, 48,    2007, 128, 2008, 48,  2011, 64,  2012, 48,  2013, 64,
            2014, 64,  2015, 48,  2016, 48,  2017, 48,    2018, 48,  2023, 64,  2021, 128, 2025, 48,  3014, 16384,
            3007, 20,  3003, 48,  3001, 48,  3008, 20,    3004, 48,  3002, 48,  3501, 20,  3506, 264, 3502, 64,
            3507, 20,  3503, 8,   3509, 128, 3514, 32,    3511, 128, 3516, 32,  3508, 128, 3513, 32,  3510, 128,
            3515, 32,  3504, 64,  2024, 48,  3505, 48,    2003, 48,  2004, 12,  2005, 8,   3517, 12,  3518, 12,
            3527, 12,  3524, 8,   3525, 12,  3528, 8,     3529, 12,  3530, 28,  3531, 16,  3532, 16,  2009, 64,
            3006, 48,  3005, 48}},
};
#undef ZVO_CHANNEL_ATTRS
#undef ZVO_QUEUE_ATTRS
#undef ZVO_SENDER_ATTRS

// Appends the lists as integer-list structures; returns how many.
int32_t append_lists(const List *lists, size_t count, std::vector<uint8_t> *out) {
  for (size_t i = 0; i < count; ++i) {
    const List &l = lists[i];
    const int32_t n = static_cast<int32_t>(l.values.size());
    // Kept as an offset because the resize may move the buffer; a pointer taken here could be
    // stale by the time it is used.
    const size_t at = out->size();
    // Grows by the 16 fixed bytes plus 4 for each value, so a row of three values takes 28 bytes.
    // The same sum goes into the structure's length field, and a reader needs the two to match to
    // find the next structure.
    out->resize(at + 16 + 4 * static_cast<size_t>(n));
    pcmINT_LIST_PARM p{pcmTYPE_INTEGER_LIST, 16 + 4 * n, l.parameter, n};
    // Copied bytewise, since the buffer is plain bytes and not an object of this type.
    std::memcpy(out->data() + at, &p, sizeof p);
    size_t k = 0;
    for (int32_t v : l.values) put_i32(out->data() + at + 16 + 4 * k++, v);
  }
  // One structure per row, so the callers can add this up for the parameter count in the header.
  return static_cast<int32_t>(count);
}

}  // namespace
}  // namespace zvo::command

using namespace zvo::command;

// Expects exactly two parameters, the type and then the text. Failures found here are answered
// with an error reply or an internal failure report, and set_failed puts the outcome into the two
// codes.
extern "C" ZVO_API uint32_t pcmEscape(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength, pcmCMD_HEADER *pRequest,
                                      int32_t *pCompCode, int32_t *pReason) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmEscape));
  try {
    // The order counts: ParmCount is read from the request, so request_ok has to accept the
    // request first.
    if (!request_ok(pContext, msgLength, pRequest, pCompCode, pReason) ||
        !parm_count_within(pContext, pRequest->ParmCount, 2, 2, pCompCode, pReason)) {
      return tg.exit(1);
    }
    int32_t remaining = static_cast<int32_t>(msgLength) - pcmCMD_HEADER_LENGTH;
    uint8_t *cursor = reinterpret_cast<uint8_t *>(pRequest) + pcmCMD_HEADER_LENGTH;
    const int32_t allowed[] = {kPiEscapeType, kPiEscapeText};
    // The type is a 4-byte integer; the text gets the largest int32_t, which in effect sets no
    // limit at this point.
    const int32_t maxLengths[] = {4, 2147483647};
    int32_t force = 0, replace = 0, found = 0, ints = 0, bytes = 0, ids[2] = {}, values[2] = {};
    pcmUnpackMsgParms(pContext, 2, &remaining, &cursor, 2, allowed, nullptr, maxLengths, &force, &replace, &found,
                      ids, &ints, values, &bytes, nullptr, pCompCode, pReason);
    if (*pCompCode != pcmCC_OK) return tg.exit(1);
    // Cross-checks the unpacker, which has already reported success: no byte-type result, two
    // parameters found, one of them an integer. The number says which check failed first, for
    // example 2 when found is 1, and goes into the failure report.
    const uint32_t probe = bytes != 0 ? 1 : found != 2 ? 2 : ints != 1 ? 3 : 0;
    if (probe != 0) {
      internal_failure(pContext, zvo::fn19::pcmEscape, probe);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    // The order is enforced because the text is located further down by stepping over the integer
    // parameter. With the two swapped, that address would fall in the wrong place.
    for (int32_t i = 0; i < 2; ++i) {
      if (ids[i] != allowed[i]) {
        reply_error(pContext, pcmRC_PARM_SEQUENCE_ERROR, pcmPI_PARAMETER_ID, allowed[i]);
        set_failed(pCompCode, pReason);
        return tg.exit(1);
      }
    }
    if (values[0] != kEscapeTypeText) {
      reply_error(pContext, kReasonEscapeTypeError, pcmPI_PARAMETER_ID, kPiEscapeType);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    // Both parameters have been consumed by now, so bytes left over mean that the message length
    // does not fit its contents.
    if (remaining != 0) {
      reply_error(pContext, pcmRC_MSG_LENGTH_ERROR);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    // The text lies in the request: the string parameter after the type.
    uint8_t *text = reinterpret_cast<uint8_t *>(pRequest) + pcmCMD_HEADER_LENGTH + pcmINT_PARM_LENGTH;
    // Within the string parameter the text length lies at offset 16 and the length of the whole
    // parameter at offset 4. The difference between them, less the fixed part, is the padding.
    const int32_t textLength = get_i32(text + 16);
    const int32_t parmLength = get_i32(text + 4);
    char *body = reinterpret_cast<char *>(text + pcmSTR_PARM_FIXED_LENGTH);
    // The NUL after the text needs a byte of its own: the padding when
    // there is one, else a copy.
    std::vector<char> copy;
    // Call the fixed part F. A text of 5 in a parameter of F + 8 leaves three bytes of padding,
    // and the NUL goes to index 5 of the request itself. A text of 8 in the same parameter leaves
    // none, and writing index 8 would touch whatever follows, so it is copied to a buffer of 9.
    if (textLength + pcmSTR_PARM_FIXED_LENGTH < parmLength) {
      body[textLength] = '\0';
    } else {
      copy.assign(body, body + textLength);
      copy.push_back('\0');
      // The vector is declared outside this branch so that body stays valid while the command
      // runs.
      body = copy.data();
    }
    // Has to be set before the run, as the replies are made during it, and is taken off again
    // before the result is looked at.
    pContext->Flags |= pcmCTX_TEXT_REPLY;
    const int32_t result = uscRunCommand(pContext, body);
    pContext->Flags &= ~pcmCTX_TEXT_REPLY;
    if (result != 0) {
      set_failed(pCompCode, pReason);
    } else {
      *pCompCode = 0;
      *pReason = 0;
    }
  }
  ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason))
  return tg.exit(1);
}

// Accepts no parameter or one list that selects among four tables. The answer is built in a local
// buffer first and moved to the context's reply buffer when its size is known to fit.
extern "C" ZVO_API uint32_t pcmInquireCommandSupport(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength,
                                                     pcmCMD_HEADER *pRequest, int32_t *pCompCode, int32_t *pReason) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmInquireCommandSupport));
  try {
    if (!request_ok(pContext, msgLength, pRequest, pCompCode, pReason) ||
        !parm_count_within(pContext, pRequest->ParmCount, 0, 1, pCompCode, pReason)) {
      return tg.exit(1);
    }
    int32_t remaining = static_cast<int32_t>(msgLength) - pcmCMD_HEADER_LENGTH;
    uint8_t *cursor = reinterpret_cast<uint8_t *>(pRequest) + pcmCMD_HEADER_LENGTH;
    static const int32_t kChoices[] = {2, 3, 4, 5};
    // Slots 0 to 3 stand for the choices 2 to 5. Without a parameter they stay true and the four
    // tables are sent.
    bool want[4] = {true, true, true, true};
    if (pRequest->ParmCount == 1) {
      int32_t count = 0;
      const int32_t *chosen = nullptr;
      pcmUnpackIntList(pContext, &remaining, &cursor, 1, kPiCommandInfo, 4, kChoices, &count, &chosen, pCompCode,
                       pReason);
      if (*pCompCode != pcmCC_OK) return tg.exit(1);
      // Once a list is given it replaces the default instead of adding to it.
      for (bool &w : want) w = false;
      // A request for 3 and 5 sets slots 1 and 3. Repeating a choice changes nothing, as it sets
      // the same slot again. Whatever is not 2, 3 or 4 falls into the last slot, so this line
      // relies on the unpacker being given kChoices.
      for (int32_t i = 0; i < count; ++i) want[chosen[i] == 2 ? 0 : chosen[i] == 3 ? 1 : chosen[i] == 4 ? 2 : 3] = true;
    }
    // Also covers a request without parameters: its length must then be that of the header alone.
    if (remaining != 0) {
      reply_error(pContext, pcmRC_MSG_LENGTH_ERROR);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    // Reserves room for the header, which cannot be written until the number of structures is
    // known.
    std::vector<uint8_t> msg(pcmCMD_HEADER_LENGTH);
    int32_t parmCount = 0;
    // The tables go out in this fixed order whatever order the request named them in. With slots 0
    // and 3 chosen, parmCount becomes 1 + 1 = 2.
    if (want[0]) parmCount += append_lists(kCommands, std::size(kCommands), &msg);
    if (want[1]) parmCount += append_lists(kParameters, std::size(kParameters), &msg);
    if (want[2]) parmCount += append_lists(kValues, std::size(kValues), &msg);
    if (want[3]) parmCount += append_lists(kStringLengths, std::size(kStringLengths), &msg);
    // Must follow the last append: the vector may have moved while it grew, and parmCount is final
    // now. The reply is marked as the last one, since everything goes into a single message.
    put_response_header(msg.data(), pContext, pContext->Command, pcmCONTROL_LAST, 0, 0, parmCount);
    // Tested before the copy, because the reply buffer has a fixed size. The content comes from
    // constants, so a message that is too long points to the tables having grown, and it is
    // reported as an internal failure instead of a mistake in the request.
    if (msg.size() > pcmMSG_BUFFER_SIZE) {
      internal_failure(pContext, zvo::fn19::pcmInquireCommandSupport, 1);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    std::memcpy(pContext->pReplyBuffer, msg.data(), msg.size());
    set_reply_msg_id(pContext);
    int32_t pcc = 0, preason = 0;
    pcmSendReplyMsg(pContext, static_cast<int32_t>(msg.size()), pContext->pReplyBuffer, &pcc, &preason);
    // A completion code other than failed, such as a warning, still counts as sent. On failure the
    // reason from the send is used for the error reply, while the caller's codes are set by
    // set_failed.
    if (pcc == KVCC_FAILED) {
      reply_error(pContext, preason);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    *pCompCode = 0;
    *pReason = 0;
  }
  ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason))
  return tg.exit(1);
}
