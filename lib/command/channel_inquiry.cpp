// Inquire Channel and Inquire Channel Names: stored definitions of the
// definition file and the client channel table as responses, and the two
// companions that add what the generic reply builder cannot take straight
// from a record.
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/channel/channel_def.h"
#include "lib/command/channel_attributes.h"
#include "lib/command/channel_inquiry.h"
#include "lib/command/channel_support.h"
#include "lib/command/frame.h"
#include "zvo/channel.h"
#include "zvo/command.h"

using namespace zvo::command;
using namespace zvo::command::chl;

namespace zvo::command::chl {

namespace {

// Shares its value with kRcNoMore; the meaning depends on the call. From rrxAccessStatusTable it
// means no table, from the record reads it ends a pass.
constexpr uint32_t kRcNoTable = 0x20809901u;
constexpr uint32_t kRcNoMore = 0x20809901u;
constexpr uint32_t kRcNoChannel = 0x20009519u;
constexpr uint32_t kRcBufferShort = 0x10809902u;
constexpr uint32_t kRcNoFile = 0x20009518u;
// read_next passes this size through a uint16_t, so it has to stay below 65536 or the length given
// to the read would be cut.
constexpr size_t kBuffer = rrxCHANNEL_DEF_BUFFER;
// Offset in a record at which the exit lists begin; append_exits starts its scan there.
constexpr size_t kFixed = rrxCHANNEL_DEF_FIXED;

// Types are bits 1 << ChlType.
constexpr uint32_t T(int t) { return 1u << t; }
// Bits 0 and 5 are left out, which gives 0x3DE. A selector marked kAllTypes is therefore still
// missing from the rows for types 0 and 5.
constexpr uint32_t kAllTypes = T(1) | T(2) | T(3) | T(4) | T(6) | T(7) | T(8) | T(9);
// Takes a mask, not a type number: kNot(T(6) | T(7)) clears bits 6 and 7 of 0x3DE and leaves
// 0x31E, the types 1, 2, 3, 4, 8 and 9.
constexpr uint32_t kNot(uint32_t excluded) { return kAllTypes & ~excluded; }
constexpr uint32_t kRetry = T(1) | T(2) | T(8) | T(9);
constexpr uint32_t kRcv = T(3) | T(4) | T(8);

// One position of the reply tables. A selector of 0 marks a position that cannot be asked for,
// though its length still counts in the length table.
struct Position {
  int32_t selector;
  int32_t length;
  uint32_t types;
};

// The index of an entry ties its selector, length and type rows together, so entries must not be
// reordered or dropped, those with selector 0 included. With fewer entries than kChannelPositions
// the rest would silently become zeros.
constexpr Position kPositions[kChannelPositions] = {
    {3501, 20, kAllTypes},        {0, 4, 0},
    {1511, 4, kAllTypes},         {1501, 4, kAllTypes},
    {3502, 64, kAllTypes},        {2015, 48, T(6)},
    {3505, 48, T(1) | T(2)},      {0, 20, 0},
    {3507, 20, T(1) | T(2) | T(4) | T(8) | T(9)},
    {3503, 8, kNot(T(3) | T(7))}, {3504, 64, kNot(T(3) | T(7))},
    {1502, 4, kNot(T(6) | T(7))}, {1503, 4, kRetry},
    {1505, 4, kRetry},            {1504, 4, kRetry},
    {1507, 4, kRetry},            {1506, 4, kRetry},
    {3508, 128, kAllTypes},       {3509, 128, kNot(T(6) | T(7))},
    {3510, 128, kAllTypes},       {3511, 128, kAllTypes},
    {1509, 4, kNot(T(6) | T(7))}, {1510, 4, kAllTypes},
    {1508, 4, kRcv},              {1515, 4, kRetry},
    {3513, 32, kAllTypes},        {3514, 32, kNot(T(6) | T(7))},
    {3515, 32, kAllTypes},        {3516, 32, kAllTypes},
    {3517, 12, kNot(T(3) | T(7) | T(8))},
    {3518, 12, kNot(T(3) | T(7) | T(8))},
    {3527, 12, kNot(T(6))},       {1517, 4, kNot(T(3) | T(6) | T(7))},
    {3506, 264, kNot(T(3) | T(7))},
    {0, 12, 0},                   {0, 12, 0},
    {3534, 128, kRcv},            {3535, 32, kRcv},
    {1544, 4, kRcv},              {1545, 4, kRcv},
    {1563, 4, kAllTypes},         {1564, 4, kRetry},
    {1562, 4, kNot(T(6) | T(7))}, {2029, 48, T(8) | T(9)},
    {2030, 48, T(8) | T(9)},      {1565, 4, T(8)},
    {2027, 12, kAllTypes},        {2028, 8, kAllTypes},
};

// The columns of kPositions as the separate arrays that pcmBuildMsgParms and pcmUnpackIntList
// take, with one selector row per channel type.
struct Tables {
  int32_t selectors[kChannelPositions];
  int32_t lengths[kChannelPositions];
  // Filled from the front without gaps; entries from valid_count on are not set and must not be
  // read.
  int32_t valid[kChannelPositions];  // the nonzero selectors
  int32_t valid_count = 0;
  int32_t by_type[10][kChannelPositions];
  Tables() {
    for (size_t i = 0; i < kChannelPositions; ++i) {
      selectors[i] = kPositions[i].selector;
      lengths[i] = kPositions[i].length;
      if (selectors[i] != 0) valid[valid_count++] = selectors[i];
      // A type that lacks the attribute gets 0 at that position. Position 5 holds 2015 for type 6
      // alone, so by_type[6][5] is 2015 and by_type[1][5] is 0.
      for (int t = 0; t < 10; ++t) by_type[t][i] = (kPositions[i].types & T(t)) != 0 ? selectors[i] : 0;
    }
  }
};

// Built on the first call and kept until the program ends, so the pointers handed out by the
// accessors below stay valid.
const Tables &tables() {
  static const Tables t;
  return t;
}

// Writes at out + *len and then moves *len on by what append_string reports, so calls in a row lay
// parameters end to end. No size is passed: out must have room for the parameter.
void put_string(uint8_t *out, int32_t *len, int32_t *count, int32_t id, const char *text, int32_t n) {
  *len += static_cast<int32_t>(append_string(out + *len, id, text, n));
  ++*count;
}

// With a type row as the table, this also answers whether the channel type has the attribute. The
// id 0 matches the row's placeholders, so callers must sort it out themselves; append_kelvane does
// so by having no case for it.
bool requested(int32_t id, int32_t table_count, const int32_t *table) {
  for (int32_t i = 0; i < table_count; ++i)
    if (table[i] == id) return true;
  return false;
}

// The text of a stored field as the companions send it: up to its first NUL.
int32_t to_nul(const char *p, size_t n) { return static_cast<int32_t>(strnlen(p, n)); }

}  // namespace

// Has kChannelPositions entries, zeros among them; channel_valid_selectors gives the list without
// zeros.
const int32_t *channel_selectors() { return tables().selectors; }
const int32_t *channel_attr_lengths() { return tables().lengths; }
// Null means a type outside 0 to 9. Types 0 and 5 do get a row, but it holds zeros throughout, so
// a non-null result does not prove a usable type.
const int32_t *channel_type_table(int32_t type) {
  return type >= 0 && type < 10 ? tables().by_type[type] : nullptr;
}
const int32_t *channel_valid_selectors(int32_t *count) {
  *count = tables().valid_count;
  return tables().valid;
}

// Changes the record in place. An empty or blank password is left as it is, so a reader can still
// tell that none is set; otherwise the whole field is starred, which hides the length too.
void mask_password(rrxCHANNEL_DEF *def) {
  if (def->Password[0] != '\0' && !blank_field(def->Password, sizeof def->Password))
    std::memset(def->Password, '*', sizeof def->Password);
}

// Adds the attributes in the order of the request, and one asked for twice is added twice.
// *added_length and *added_count are overwritten, not added to, so the caller does the summing.
void append_kelvane(int32_t table_count, const int32_t *type_table, int32_t request_count,
                    const int32_t *request_list, const rrxCHANNEL_DEF *def, uint8_t *out, int32_t *added_length,
                    int32_t *added_count) {
  int32_t len = 0, count = 0;
  // Neither text is ended by a NUL; they are sent at their full widths of 8 and 12. A record with
  // AlterTime 0 yields blanks for both.
  char time_text[8], date_text[12];
  std::memset(time_text, ' ', sizeof time_text);
  std::memset(date_text, ' ', sizeof date_text);
  if (def->AlterTime != 0) FormatTimeAndDate(&def->AlterTime, time_text, date_text);
  // ClusterName is one stored field behind two selectors. With the flag set it answers 2029 and
  // 2030 gets a single blank; without it, the other way round.
  const bool named = (def->ClusterFlags & rrxCF_CLUSTER_NAME) != 0;
  for (int32_t i = 0; i < request_count; ++i) {
    const int32_t id = request_list[i];
    if (!requested(id, table_count, type_table)) continue;
    switch (id) {
      case 2027: put_string(out, &len, &count, id, date_text, 12); break;
      case 2028: put_string(out, &len, &count, id, time_text, 8); break;
      case 2029:
        if (named)
          put_string(out, &len, &count, id, def->ClusterName, to_nul(def->ClusterName, 48));
        else
          put_string(out, &len, &count, id, " ", 1);
        break;
      case 2030:
        if (!named)
          put_string(out, &len, &count, id, def->ClusterName, to_nul(def->ClusterName, 48));
        else
          put_string(out, &len, &count, id, " ", 1);
        break;
      case 3527: put_string(out, &len, &count, id, def->LongMcaUser, to_nul(def->LongMcaUser, 12)); break;
      case 1565:
        len += static_cast<int32_t>(append_int(out + len, id, def->NetworkPriority));
        ++count;
        break;
      default: break;
    }
  }
  *added_length = len;
  *added_count = count;
}

// Scans the six stored lists first, then adds one parameter for each requested exit attribute that
// the type has. Both results are zeroed at the start, so a record whose lists cannot be split adds
// nothing and the rest of the response is unaffected.
void append_exits(int32_t table_count, const int32_t *type_table, int32_t request_count,
                  const int32_t *request_list, const rrxCHANNEL_DEF *def, size_t lists_available, uint8_t *out,
                  size_t room, int32_t *added_length, int32_t *added_count) {
  *added_length = 0;
  *added_count = 0;
  const auto *lists = reinterpret_cast<const char *>(def) + kFixed;
  // The length stored in the record is capped by the bytes the caller really holds, which keeps
  // the scan inside the buffer.
  const size_t n = std::min<size_t>(def->ExitListsLen, lists_available);
  // The six lists: start and length of each, its end byte excluded.
  size_t start[6] = {}, length[6] = {};
  int found = 0;
  for (size_t i = 0, s = 0; i < n && found < 6; ++i) {
    // An end byte closes the current list, even an empty one. If the lists start with one item
    // byte, an item end and a list end, list 0 has start 0 and length 2, and list 1 starts at 3.
    if (lists[i] == rrxEXIT_LIST_END) {
      start[found] = s;
      length[found] = i - s;
      s = i + 1;
      ++found;
    }
  }
  // Fewer than six end bytes means that the lists cannot be told apart, so none is used.
  if (found < 6) {
    // The record goes into the failure data with its secrets hidden.
    std::vector<unsigned char> shown(kBuffer, 0);
    // The copy is cut to kBuffer when the record is longer; when it is shorter, the rest of the
    // dump area stays zero.
    zvo::channel::masked_copy(def, shown.data(), std::min<size_t>(kBuffer, kFixed + n));
    xcsDUMPPTR areas[2];
    xcsBuildDumpPtr(&areas[0], "Channel Definition", shown.data(), static_cast<uint32_t>(kBuffer));
    xcsBuildDumpPtr(&areas[1], "Invalid Exit List", lists, static_cast<uint32_t>(n));
    failure_data(zvo::fn19::pcmInquireChannelExits, 0, 0x20809700u, areas, 2);
    return;
  }
  size_t used = 0;
  for (int32_t r = 0; r < request_count; ++r) {
    const int32_t id = request_list[r];
    // The index in kExitIds is also the index of the stored list, so that array must keep the
    // order in which the record holds its lists. -1 stands for an id that is no exit attribute.
    const int x = [&] {
      for (int i = 0; i < 6; ++i)
        if (kExitIds[i] == id) return i;
      return -1;
    }();
    if (x < 0 || !requested(id, table_count, type_table)) continue;
    // The items of the list, each ended by 0x02.
    std::vector<std::pair<const char *, size_t>> items;
    const char *p = lists + start[x];
    size_t item_start = 0;
    // An item is taken when its end byte is met, so bytes after the last end byte do not form one.
    for (size_t i = 0; i < length[x]; ++i) {
      if (p[i] == rrxEXIT_ITEM_END) {
        items.emplace_back(p + item_start, i - item_start);
        item_start = i + 1;
      }
    }
    size_t longest = 0;
    for (const auto &it : items) longest = std::max(longest, it.second);
    uint8_t *at = out + used;
    // Two or more items go out as a string list. One item becomes a plain string, and an empty
    // list or a single empty item becomes one blank, so the attribute still appears in the
    // response.
    if (items.size() > 1) {
      const size_t total = static_cast<size_t>(pcmSTR_LIST_PARM_LEN(items.size(), longest));
      // Too little room leaves out this attribute alone. The loop goes on, as a shorter one later
      // in the request may still fit.
      if (used + total > room) {
        failure_data(zvo::fn19::pcmInquireChannelExits, 1, 0x20809700u);
        continue;
      }
      const pcmSTR_LIST_PARM h{KVCFT_STRING_LIST, static_cast<int32_t>(total), id, 0,
                               static_cast<int32_t>(items.size()), static_cast<int32_t>(longest)};
      std::memcpy(at, &h, sizeof h);
      // A string list has one width for its items, so shorter ones are filled with blanks to the
      // longest: AB and C are sent as "ABC " with width 2.
      std::memset(at + sizeof h, ' ', items.size() * longest);
      // Clears whatever pcmSTR_LIST_PARM_LEN adds beyond the header and the texts, so that no old
      // buffer bytes are sent.
      std::memset(at + sizeof h + items.size() * longest, 0, total - sizeof h - items.size() * longest);
      for (size_t k = 0; k < items.size(); ++k)
        std::memcpy(at + sizeof h + k * longest, items[k].first, items[k].second);
      used += total;
    } else {
      const bool one = items.size() == 1 && items[0].second > 0;
      const char *text = one ? items[0].first : " ";
      const auto tl = static_cast<int32_t>(one ? items[0].second : 1);
      if (used + static_cast<size_t>(pcmSTR_PARM_LEN(tl)) > room) {
        failure_data(zvo::fn19::pcmInquireChannelExits, 1, 0x20809700u);
        continue;
      }
      used += append_string(at, id, text, tl);
    }
    // Counts parameters, not items: a list of five exits adds one.
    ++*added_count;
  }
  *added_length = static_cast<int32_t>(used);
}

// The same reply descriptor serves one response after another, so the message id is set anew
// before each send: the request's own if its report options ask for that, otherwise zeros.
void send_data_response(pcmCOMMAND_CONTEXT *ctx, uint8_t *msg, int32_t length, int32_t *cc, int32_t *reason) {
  if (ctx->pReplyMD != nullptr) {
    if (ctx->pRequestMD != nullptr && (ctx->pRequestMD->Report & KVRO_PASS_MSG_ID) != 0)
      std::memcpy(ctx->pReplyMD->MsgId, ctx->pRequestMD->MsgId, sizeof ctx->pReplyMD->MsgId);
    else
      std::memset(ctx->pReplyMD->MsgId, 0, sizeof ctx->pReplyMD->MsgId);
  }
  pcmSendReplyMsg(ctx, length, msg, cc, reason);
}

// Uses the command in the context, so a command that calls Inquire Channel gets the header under
// its own code. Callers fill in ParmCount and Control afterwards.
void start_response(pcmCOMMAND_CONTEXT *ctx, uint8_t *buf) {
  put_response_header(buf, ctx, ctx->Command, 0, 0, 0, 0);
}

// Waits ten seconds and tries once more when there is no table yet, which blocks the caller for
// that time. Other results are returned at once.
uint32_t attach_existing_table(cccWORK *work) {
  uint32_t rc = rrxAccessStatusTable(0, work);
  if (rc == kRcNoTable) {
    ::sleep(10);
    rc = rrxAccessStatusTable(0, work);
  }
  return rc;
}

}  // namespace zvo::command::chl

namespace {

// The record buffer of one read: the local size, or what a longer record
// needs.
struct RecordBuffer {
  // read_next may reallocate this vector, so a pointer taken from def() is stale after the next
  // read and has to be fetched again.
  std::vector<unsigned char> bytes = std::vector<unsigned char>(kBuffer, 0);
  rrxCHANNEL_DEF *def() { return reinterpret_cast<rrxCHANNEL_DEF *>(bytes.data()); }
};

// Reads the next record of a pass: the exact name, or the first or next of
// a prefix. A longer record is read again by name into a larger buffer.
uint32_t read_next(rrxCHANNEL_FILE_HANDLE *h, const NamePrefix &p, bool first, RecordBuffer &rb, cccWORK *work,
                   bool *no_memory, bool grow = true) {
  *no_memory = false;
  // Removes the previous record and brings the buffer back to kBuffer after a longer one had
  // enlarged it.
  rb.bytes.assign(kBuffer, 0);
  auto len = static_cast<uint16_t>(kBuffer);
  uint32_t rc = 0;
  if (!p.generic) {
    char key[20];
    // An exact read needs the full 20-byte key, while the prefix read below takes the text as it
    // is.
    pad(key, 20, p.text, p.cut);
    rc = rrxReadChannelDef(h, key, 0, &len, rb.def(), work);
  } else if (first) {
    rc = rrxGetFirstChannelDef(h, p.text, &len, rb.def(), work);
  } else {
    // Goes on from the place that the handle keeps, so a pass has to begin with first set.
    rc = rrxGetNextChannelDef(h, &len, rb.def(), work);
  }
  if (rc == kRcBufferShort && grow) {
    char key[20];
    // The short read has already supplied the name and, in len, the size needed. The name must be
    // saved before assign wipes the buffer.
    std::memcpy(key, rb.def()->ChannelName, 20);
    try {
      // A failed allocation is reported through *no_memory, as rc still holds the short-buffer
      // code and would not show it.
      rb.bytes.assign(len, 0);
    } catch (...) {
      *no_memory = true;
      return rc;
    }
    auto len2 = static_cast<uint16_t>(rb.bytes.size());
    rc = rrxReadChannelDef(h, key, 0, &len2, rb.def(), work);
  }
  return rc;
}

}  // namespace

extern "C" {

// Keeps exceptions from crossing the C interface; if one occurs, the added length and count are
// set to 0, so the caller treats the output as empty.
ZVO_API void pcmInquireChannelKelvane(int32_t tableCount, const int32_t *pTypeTable, int32_t requestCount,
                                      const int32_t *pRequestList, const void *pRecord, uint8_t *pOut,
                                      int32_t *pAddedLength, int32_t *pAddedCount) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmInquireChannelKelvane));
  try {
    append_kelvane(tableCount, pTypeTable, requestCount, pRequestList, static_cast<const rrxCHANNEL_DEF *>(pRecord),
                   pOut, pAddedLength, pAddedCount);
  } ZVO_BOUNDARY_CATCH(*pAddedLength = 0; *pAddedCount = 0)
}

ZVO_API void pcmInquireChannelExits(int32_t tableCount, const int32_t *pTypeTable, int32_t requestCount,
                                    const int32_t *pRequestList, const void *pRecord, uint8_t *pOut,
                                    int32_t *pAddedLength, int32_t *pAddedCount) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmInquireChannelExits));
  try {
    const auto *def = static_cast<const rrxCHANNEL_DEF *>(pRecord);
    // Here the record's own ExitListsLen is the limit, so pRecord must really hold that many bytes
    // after its fixed part. The room assumes that pOut has a whole message buffer less the header.
    append_exits(tableCount, pTypeTable, requestCount, pRequestList, def, def->ExitListsLen, pOut,
                 pcmMSG_BUFFER_SIZE - pcmCMD_HEADER_LENGTH, pAddedLength, pAddedCount);
  } ZVO_BOUNDARY_CATCH(*pAddedLength = 0; *pAddedCount = 0)
}

// The return value is the same on each path; the outcome is in *pCompCode and *pReason. Other
// commands can call this to collect a channel: pContext->Command then differs, the last response
// is left unsent in the reply buffer, and a missing channel is reported by reason alone.
ZVO_API uint32_t pcmInquireChannel(pcmPROCESSOR_ARGS) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmInquireChannel));
  *pCompCode = pcmCC_OK;
  *pReason = 0;
  try {
    CommandWork work(pContext);
    if (!work.ok()) {
      reply_error(pContext, pcmRC_STORAGE_NOT_AVAILABLE);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    if (attach_existing_table(work.get()) != 0) {
      zvo::command::internal_failure(pContext, zvo::fn19::pcmInquireChannel, 12);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    const int32_t parm_count = pRequest->ParmCount;
    // The name is required; the type and the attribute list are optional, hence 1 to 3.
    if (!check_counts(pContext, parm_count, 1, 3)) {
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    auto *cur = reinterpret_cast<uint8_t *>(pRequest) + sizeof(pcmCMD_HEADER);
    // Each unpack step lowers this and moves cur. It must end at exactly 0, or the message is
    // refused with a length error.
    auto remaining = static_cast<int32_t>(msgLength - sizeof(pcmCMD_HEADER));
    char name[20];
    if (!unpack_channel_name(pContext, &remaining, &cur, zvo::fn19::pcmInquireChannel, 2, name)) {
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    int32_t gpos = -1;
    // The name is accepted if either of the two checks passes, so it is refused when both fail.
    if (pcmCheckValidNameZVO(name, 20, 0, 1, &gpos) != 1 && pcmCheckValidNameCClusSdr(name, 20, 0, 1, &gpos) != 1) {
      reply_error(pContext, kRcChannelNameError, pcmPI_PARAMETER_ID, pcmPI_CHANNEL_NAME);
      *pCompCode = pcmCC_FAILED;
      *pReason = kRcChannelNameError;
      return tg.exit(1);
    }

    // The channel type and the attribute list, in either order.
    int32_t type = pcmCHANNEL_TYPE_ALL;
    std::vector<int32_t> request;
    bool have_list = false;
    for (int32_t left = parm_count - 1; left > 0 && remaining >= 16; --left) {
      // Looks at the parameter type without moving cur, since the unpack routine chosen by it
      // reads the parameter from its start.
      const int32_t ptype = get_i32(cur);
      if (ptype == KVCFT_INTEGER) {
        if (!unpack_channel_type(pContext, &remaining, &cur, zvo::fn19::pcmInquireChannel, 6, &type)) {
          set_failed(pCompCode, pReason);
          return tg.exit(1);
        }
      } else if (ptype == pcmTYPE_INTEGER_LIST) {
        int32_t valid_count = 0, count = 0, cc = 0, reason = 0;
        const int32_t *valid = channel_valid_selectors(&valid_count);
        const int32_t *vals = nullptr;
        pcmUnpackIntList(pContext, &remaining, &cur, pcmPI_ALL, pcmPI_CHANNEL_ATTRS, valid_count, valid, &count,
                         &vals, &cc, &reason);
        if (cc != pcmCC_OK) {
          set_failed(pCompCode, pReason);
          return tg.exit(1);
        }
        have_list = true;
        for (int32_t i = 0; i < count; ++i) request.push_back(get_i32(vals + i));
        // The name is added when the list lacks it, so that a response to a generic request still
        // tells which channel it describes.
        if (std::find(request.begin(), request.end(), pcmPI_CHANNEL_NAME) == request.end())
          request.push_back(pcmPI_CHANNEL_NAME);
      } else {
        // A parameter of another type stays unread. At least 16 bytes then remain, so the test
        // below answers with a length error.
        break;
      }
    }
    if (remaining != 0) {
      reply_error(pContext, pcmRC_MSG_LENGTH_ERROR);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    // Takes the positions with selector 0 along as well; they ask for nothing.
    if (!have_list) request.assign(channel_selectors(), channel_selectors() + kChannelPositions);

    const NamePrefix prefix = channel_prefix(name);
    std::vector<const char *> passes;
    // A null name opens the definition file and "*" the client channel table. For all types both
    // are read in turn, so a name found in both gives two responses.
    if (type == pcmCHANNEL_TYPE_ALL) {
      passes = {nullptr, "*"};
    } else if (type == rrxCHLTYPE_CLNTCONN) {
      passes = {"*"};
    } else if (type_bit_known(type)) {
      passes = {nullptr};
    } else {
      answer_type_error(pContext, type, nullptr, 0, 1, pcmPI_PARAMETER_ID, pcmPI_CHANNEL_TYPE);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }

    uint8_t *reply = pContext->pReplyBuffer;
    // A response is held until the next match or the end, because the last one must carry
    // pcmCONTROL_LAST and which one is last shows only then. With three matches, the second match
    // sends the first response, the third sends the second, and the third goes out after the
    // loops.
    bool waiting = false;
    int32_t waiting_length = 0;
    size_t matched = 0;
    RecordBuffer rb;
    for (const char *pass : passes) {
      ChannelDefFile file(work.get());
      uint32_t rc = rrxOpenChannelDef(rrxOPEN_READ, 0, pass, file.addr(), work.get());
      // Collecting one channel for another command, a file that was never
      // written holds no channels; only Inquire Channel itself reports it
      // missing.
      if (rc == kRcNoFile && pContext->Command != pcmCMD_INQUIRE_CHANNEL) {
        work->ErrorBlock.RetCode = 0;
        continue;
      }
      if (rc != 0) {
        answer_service_failure(pContext, rc, work.get());
        set_failed(pCompCode, pReason);
        return tg.exit(1);
      }
      for (bool first = true;; first = false) {
        bool no_memory = false;
        rc = read_next(file.get(), prefix, first, rb, work.get(), &no_memory);
        if (no_memory) {
          reply_error(pContext, pcmRC_STORAGE_NOT_AVAILABLE);
          set_failed(pCompCode, pReason);
          return tg.exit(1);
        }
        if (rc == kRcNoMore || rc == kRcNoChannel) {
          // Running out of records is the normal end of a pass, so its code must not stay behind
          // in the work area as an error.
          work->ErrorBlock.RetCode = 0;
          break;
        }
        if (rc != 0) {
          answer_service_failure(pContext, rc, work.get());
          set_failed(pCompCode, pReason);
          return tg.exit(1);
        }
        rrxCHANNEL_DEF *def = rb.def();
        // Has to come before the builders below, which copy from this record into the reply.
        mask_password(def);
        if (prefix_matches(prefix, def->ChannelName, 20) &&
            (type == pcmCHANNEL_TYPE_ALL || def->ChlType == type)) {
          // There is one reply buffer, so the held response must be sent before start_response
          // writes over it.
          if (waiting) {
            int32_t pcc = 0, preason = 0;
            send_data_response(pContext, reply, waiting_length, &pcc, &preason);
            if (pcc != pcmCC_OK) {
              reply_error(pContext, preason);
              set_failed(pCompCode, pReason);
              return tg.exit(1);
            }
            ++pContext->ReplySeqNumber;
            waiting = false;
          }
          const int32_t *tt = channel_type_table(def->ChlType);
          // The second test is needed because types 0 and 5 do have a row, one of zeros.
          if (tt == nullptr || type_bit_known(def->ChlType) == false) {
            zvo::command::internal_failure(pContext, zvo::fn19::pcmInquireChannel, 10);
            set_failed(pCompCode, pReason);
            return tg.exit(1);
          }
          start_response(pContext, reply);
          int32_t length = pcmCMD_HEADER_LENGTH, added = 0;
          // Three builders fill the response one after another from reply + length. Their order
          // can change, but length and count must be brought up to date between them, or one would
          // overwrite the other's parameters.
          pcmBuildMsgParms(static_cast<int32_t>(kChannelPositions), tt, channel_attr_lengths(),
                           static_cast<int32_t>(request.size()), request.data(), pcmCMD_INQUIRE_CHANNEL,
                           rb.bytes.data(), &added, &length, reply + length);
          int32_t count = added, more_len = 0, more_count = 0;
          append_kelvane(static_cast<int32_t>(kChannelPositions), tt, static_cast<int32_t>(request.size()),
                         request.data(), def, reply + length, &more_len, &more_count);
          length += more_len;
          count += more_count;
          // Both limits come from what is really there: the bytes of the record buffer after the
          // fixed part, and the reply space not yet used.
          append_exits(static_cast<int32_t>(kChannelPositions), tt, static_cast<int32_t>(request.size()),
                       request.data(), def, rb.bytes.size() - kFixed, reply + length,
                       pcmMSG_BUFFER_SIZE - static_cast<size_t>(length), &more_len, &more_count);
          length += more_len;
          count += more_count;
          // The number of parameters is known only now, so it is written into the finished header.
          put_i32(reply + offsetof(pcmCMD_HEADER, ParmCount), count);
          waiting = true;
          waiting_length = length;
          ++matched;
        }
        // An exact name can match one record per file, so there is nothing further to read.
        if (!prefix.generic) break;
      }
      // Closed explicitly so that a failure can be answered. A response still being held is
      // dropped in that case.
      if (uint32_t crc = file.close(); crc != 0) {
        reply_error(pContext, pcmRC_UNEXPECTED_ERROR, pcmPI_ERROR_ID, static_cast<int32_t>(crc));
        set_failed(pCompCode, pReason);
        return tg.exit(1);
      }
    }

    if (matched == 0) {
      // Another command gets no error response from here; it sees kRcObjectNotFound in *pReason
      // and can answer in its own way.
      if (pContext->Command == pcmCMD_INQUIRE_CHANNEL) {
        rrxERROR ins{};
        inserts_with_name(&ins, prefix.text, prefix.cut, 1);
        send_error_with_inserts(pContext, &ins, kRcObjectNotFound);
      }
      *pCompCode = pcmCC_FAILED;
      *pReason = pContext->Command == pcmCMD_INQUIRE_CHANNEL ? pcmRC_COMMAND_FAILED : kRcObjectNotFound;
      return tg.exit(1);
    }
    // After the loops the buffer holds the last match, and this marks it as the end of the set.
    put_i32(reply + offsetof(pcmCMD_HEADER, Control), pcmCONTROL_LAST);
    if (pContext->Command == pcmCMD_INQUIRE_CHANNEL) {
      int32_t pcc = 0, preason = 0;
      send_data_response(pContext, reply, waiting_length, &pcc, &preason);
      if (pcc != pcmCC_OK) {
        reply_error(pContext, preason);
        set_failed(pCompCode, pReason);
        return tg.exit(1);
      }
      ++pContext->ReplySeqNumber;
    }
    return tg.exit(1);
  } ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason); return tg.exit(1))
}

// Answers with one response that lists the matching names at 20 bytes each. A generic name without
// a match gives an empty list, not an error.
ZVO_API uint32_t pcmInquireChannelNames(pcmPROCESSOR_ARGS) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmInquireChannelNames));
  *pCompCode = pcmCC_OK;
  *pReason = 0;
  try {
    CommandWork work(pContext);
    if (!work.ok()) {
      reply_error(pContext, pcmRC_STORAGE_NOT_AVAILABLE);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    // The result is not tested, so unlike Inquire Channel this command goes on without a status
    // table.
    rrxAccessStatusTable(1, work.get());
    const int32_t parm_count = pRequest->ParmCount;
    if (!check_counts(pContext, parm_count, 1, 2)) {
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    auto *cur = reinterpret_cast<uint8_t *>(pRequest) + sizeof(pcmCMD_HEADER);
    auto remaining = static_cast<int32_t>(msgLength - sizeof(pcmCMD_HEADER));
    char name[20];
    if (!unpack_channel_name(pContext, &remaining, &cur, zvo::fn19::pcmInquireChannelNames, 1, name)) {
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    int32_t gpos = -1;
    if (pcmCheckValidNameZVO(name, 20, 0, 1, &gpos) != 1) {
      reply_error(pContext, kRcChannelNameError, pcmPI_PARAMETER_ID, pcmPI_CHANNEL_NAME);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    int32_t type = pcmCHANNEL_TYPE_ALL;
    if (parm_count == 2 &&
        !unpack_channel_type(pContext, &remaining, &cur, zvo::fn19::pcmInquireChannelNames, 5, &type)) {
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    if (remaining != 0) {
      reply_error(pContext, pcmRC_MSG_LENGTH_ERROR);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    // The default type passes through this test as well as one sent by the caller.
    if (type < 1 || type > 9) {
      answer_type_error(pContext, type, nullptr, 0, 1, pcmPI_PARAMETER_ID, pcmPI_CHANNEL_TYPE);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    const NamePrefix prefix = channel_prefix(name);
    ChannelDefFile file(work.get());
    // Opens a single file: the client channel table when that type is asked for, otherwise the
    // definition file. A request for all types therefore does not read the client table.
    uint32_t rc = rrxOpenChannelDef(rrxOPEN_READ, 0, type == rrxCHLTYPE_CLNTCONN ? "*" : nullptr, file.addr(),
                                    work.get());
    if (rc != 0) {
      answer_service_failure(pContext, rc, work.get());
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    // Two passes: count, then collect, so that the response is sized once.
    std::vector<std::string> names;
    size_t counted = 0;
    RecordBuffer rb;
    for (int pass = 0; pass < 2; ++pass) {
      for (bool first = true;; first = false) {
        bool no_memory = false;
        // Just the name and the type of a record are used, so a longer one is not read again. The
        // short-buffer code then comes back here, which is why the test below is ZVO_FAILED and
        // not rc != 0.
        rc = read_next(file.get(), prefix, first, rb, work.get(), &no_memory, false);
        // An exact name missing on the first pass goes on to the failure test. On the second it
        // means that the channel went away after it was counted, and the list is simply shorter.
        if (rc == kRcNoMore || (pass == 1 && rc == kRcNoChannel)) break;
        if (ZVO_FAILED(rc)) {
          answer_service_failure(pContext, rc, work.get());
          set_failed(pCompCode, pReason);
          return tg.exit(1);
        }
        rrxCHANNEL_DEF *def = rb.def();
        if (prefix_matches(prefix, def->ChannelName, 20) &&
            (type == pcmCHANNEL_TYPE_ALL || def->ChlType == type)) {
          if (pass == 0)
            ++counted;
          else
            names.emplace_back(def->ChannelName, 20);
        }
        // The second pass stops at the number counted, so channels added between the passes do not
        // lengthen the list.
        if (!prefix.generic || (pass == 1 && names.size() >= counted)) break;
      }
      work->ErrorBlock.RetCode = 0;
    }
    if (uint32_t crc = file.close(); crc != 0) {
      reply_error(pContext, pcmRC_UNEXPECTED_ERROR, pcmPI_ERROR_ID, static_cast<int32_t>(crc));
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    // Taken from the names collected, not from counted, as the second pass may have found fewer.
    const size_t n = names.size();
    // The 60 bytes are the command header and the 24-byte list header. Three names give a message
    // of 120 bytes and a list parameter of 84.
    const size_t size = 60 + 20 * n;
    std::vector<uint8_t> heap;
    uint8_t *msg = pContext->pReplyBuffer;
    // The context's buffer is used when the list fits. The heap buffer is declared outside this
    // block because msg points into it until the response is sent.
    if (size > pcmMSG_BUFFER_SIZE) {
      try {
        heap.assign(size, 0);
      } catch (...) {
        reply_error(pContext, pcmRC_STORAGE_NOT_AVAILABLE);
        set_failed(pCompCode, pReason);
        return tg.exit(1);
      }
      msg = heap.data();
    }
    start_response(pContext, msg);
    put_i32(msg + offsetof(pcmCMD_HEADER, Control), pcmCONTROL_LAST);
    put_i32(msg + offsetof(pcmCMD_HEADER, ParmCount), 1);
    const pcmSTR_LIST_PARM list{KVCFT_STRING_LIST, static_cast<int32_t>(24 + 20 * n), pcmPI_CHANNEL_NAMES, 0,
                                static_cast<int32_t>(n), 20};
    std::memcpy(msg + pcmCMD_HEADER_LENGTH, &list, sizeof list);
    for (size_t i = 0; i < n; ++i) std::memcpy(msg + 60 + 20 * i, names[i].data(), 20);
    int32_t pcc = 0, preason = 0;
    send_data_response(pContext, msg, static_cast<int32_t>(size), &pcc, &preason);
    ++pContext->ReplySeqNumber;
    if (pcc != pcmCC_OK) {
      reply_error(pContext, preason);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    *pCompCode = pcc;
    *pReason = preason;
    return tg.exit(1);
  } ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason); return tg.exit(1))
}

}  // extern "C"
