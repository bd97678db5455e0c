// The shared pieces of the channel and cluster command processors.
#include "lib/command/channel_support.h"

#include <algorithm>
#include <cstring>

#include "lib/common/trace_guard.h"
#include "zvo/cs.h"
#include "zvo/lpi.h"

namespace zvo::command::chl {

// Leaves work_ null when the allocation fails, so callers test ok() before using the work. The
// names are blank-padded fixed fields, not C strings.
CommandWork::CommandWork(const pcmCOMMAND_CONTEXT *ctx) {
  rrxERROR err{};
  if (cccAllocWork(&err, &work_) != 0 || work_ == nullptr) {
    work_ = nullptr;
    return;
  }
  std::memset(work_->QMName, ' ', sizeof work_->QMName);
  // Stops at a NUL or after 48 bytes and never passes the target's size; the blanks set before
  // remain behind a shorter name.
  std::memcpy(work_->QMName, ctx->QMName, std::min(sizeof work_->QMName, strnlen(ctx->QMName, 48)));
  work_->hConn = ctx->hConn;
  HSUBPOOL pool{};
  int32_t cc = 0, reason = 0;
  lpiQueryHpool(ctx->hConn, &pool, &cc, &reason);
  // The subpool is set only if the query succeeded; a failure here does not fail the construction.
  if (cc == 0) work_->Subpool = pool;
  std::memset(work_->UserIdentifier, ' ', sizeof work_->UserIdentifier);
  // Without a message descriptor the user identifier stays blank.
  if (ctx->pRequestMD != nullptr)
    std::memcpy(work_->UserIdentifier, ctx->pRequestMD->UserIdentifier, sizeof work_->UserIdentifier);
}

CommandWork::~CommandWork() {
  if (work_ == nullptr) return;
  // Must come before the free, because the release still works through the work.
  rrxReleaseStatusTable(work_);
  cccFreeWork(&work_);
}

void send_error_with_inserts(pcmCOMMAND_CONTEXT *ctx, rrxERROR *inserts, int32_t reason, int32_t parameter,
                             int32_t value) {
  // The pointer is lent for this one reply. Clearing it afterwards lets callers pass a block on
  // their own stack, as answer_type_error does.
  ctx->pErrorInserts = inserts;
  reply_error(ctx, reason, parameter, value);
  ctx->pErrorInserts = nullptr;
}

// Turns a channel-service code into a reason, replies with the work's error block as inserts and
// records the reason in the context. Code 0x20009518, for example, is answered as 4032. A null
// work sends the reply without inserts.
int32_t answer_service_failure(pcmCOMMAND_CONTEXT *ctx, uint32_t rc, cccWORK *work) {
  int32_t parameter = 0, value = 0;
  const int32_t reason = pcmMapChannelReason(rc, &parameter, &value);
  send_error_with_inserts(ctx, work != nullptr ? &work->ErrorBlock : nullptr, reason, parameter, value);
  ctx->LastReason = static_cast<uint32_t>(reason);
  return reason;
}

void failure_data(uint32_t function, uint32_t probe, uint32_t code, const xcsDUMPPTR *areas, uint32_t count) {
  rrxMSG_INSERTS ins{};
  std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
  ins.Int1 = probe;
  xcsPRDC(kComponent, function, probe, code, ins, areas, count);
}

// Unpacks one channel name into a blank-padded field of 20 and checks that the unpacker delivered
// exactly that. The caller reserves four probe numbers from first_probe on.
bool unpack_channel_name(pcmCOMMAND_CONTEXT *ctx, int32_t *remaining, uint8_t **cur, uint32_t function,
                         uint32_t first_probe, char name[20]) {
  const int32_t name_id[1] = {pcmPI_CHANNEL_NAME}, name_max[1] = {20};
  int32_t force = 0, replace = 0, found = 0, ints = 0, bytes = 20, cc = 0, reason = 0;
  int32_t ids[2] = {}, values[2] = {};
  std::memset(name, ' ', 20);
  pcmUnpackMsgParms(ctx, 1, remaining, cur, 1, name_id, nullptr, name_max, &force, &replace, &found, ids, &ints,
                    values, &bytes, name, &cc, &reason);
  if (cc != pcmCC_OK) return false;
  // The first check that fails picks the probe: with first_probe 2, a wrong identifier gives 4 and
  // is reported as 2 + 4 - 1 = 5.
  uint32_t probe = bytes != 20 ? 1 : found != 1 ? 2 : ints != 0 ? 3 : ids[0] != pcmPI_CHANNEL_NAME ? 4 : 0;
  if (probe != 0) {
    internal_failure(ctx, function, first_probe + probe - 1);
    return false;
  }
  return true;
}

// The integer counterpart of unpack_channel_name: it expects one value and no string bytes, and
// writes *type only on success.
bool unpack_channel_type(pcmCOMMAND_CONTEXT *ctx, int32_t *remaining, uint8_t **cur, uint32_t function,
                         uint32_t first_probe, int32_t *type) {
  const int32_t type_id[1] = {pcmPI_CHANNEL_TYPE}, type_max[1] = {4};
  int32_t force = 0, replace = 0, found = 0, ints = 0, bytes = 0, cc = 0, reason = 0;
  int32_t ids[2] = {}, values[2] = {};
  pcmUnpackMsgParms(ctx, 1, remaining, cur, 1, type_id, nullptr, type_max, &force, &replace, &found, ids, &ints,
                    values, &bytes, nullptr, &cc, &reason);
  if (cc != pcmCC_OK) return false;
  const uint32_t probe = found != 1 ? 1 : ids[0] != pcmPI_CHANNEL_TYPE ? 2 : ints != 1 ? 3 : bytes != 0 ? 4 : 0;
  if (probe != 0) {
    internal_failure(ctx, function, first_probe + probe - 1);
    return false;
  }
  *type = values[0];
  return true;
}

bool check_counts(pcmCOMMAND_CONTEXT *ctx, int32_t parm_count, int32_t min, int32_t max) {
  // Both limits are inclusive.
  if (parm_count < min || parm_count > max) {
    reply_error(ctx, parm_count < min ? pcmRC_PARM_COUNT_TOO_SMALL : pcmRC_PARM_COUNT_TOO_BIG);
    return false;
  }
  return true;
}

// Fills a fixed field: a longer text is cut at n, a shorter one is followed by blanks, and no
// terminator is added.
void pad(char *field, size_t n, const char *text, size_t length) {
  std::memset(field, ' ', n);
  std::memcpy(field, text, std::min(n, length));
}

// Length of a name in a blank- or NUL-padded field: "AB C" gives 2, and a field without either
// gives n.
size_t up_to_blank(const char *field, size_t n) {
  size_t i = 0;
  while (i < n && field[i] != ' ' && field[i] != '\0') ++i;
  return i;
}

// A field of length 0 counts as blank.
bool blank_field(const char *field, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (field[i] != ' ' && field[i] != '\0') return false;
  return true;
}

// Puts the name into the first text insert for position 1 and into the second for other values.
// The block is zeroed first, so set further fields after this call.
void inserts_with_name(rrxERROR *block, const char *name, size_t n, int position) {
  std::memset(block, 0, sizeof *block);
  const auto len = static_cast<int32_t>(up_to_blank(name, n));
  if (position == 1)
    rrxError(block, 0x20000000u, 0, 0, len, name, 0, nullptr, 0, nullptr);
  else
    rrxError(block, 0x20000000u, 0, 0, 0, nullptr, 0, nullptr, len, name);
  // The block describes a response, not a pending failure.
  block->RetCode = 0;
}

void answer_type_error(pcmCOMMAND_CONTEXT *ctx, int32_t type, const char *name, size_t n, int position,
                       int32_t parameter, int32_t value) {
  rrxERROR block;
  // A null name becomes an empty insert of length 0.
  inserts_with_name(&block, name != nullptr ? name : "", name != nullptr ? n : 0, position);
  // Has to follow the call above, which clears the block.
  block.rc1 = type;
  send_error_with_inserts(ctx, &block, kRcChannelTypeError, parameter, value);
}

// Prepares a requested name for prefix_matches. "ABC*" becomes generic with cut 3, "ABC" is exact
// with cut 3 and length 20, and "*" alone has cut 0 and matches any name. Characters after the
// star are ignored.
NamePrefix channel_prefix(const char name[20]) {
  NamePrefix p;
  size_t n = up_to_blank(name, 20);
  const void *star = std::memchr(name, '*', n);
  if (star != nullptr) {
    n = static_cast<size_t>(static_cast<const char *>(star) - name);
    p.generic = true;
    p.length = n;
  } else {
    p.length = 20;
  }
  std::memcpy(p.text, name, n);
  p.cut = n;
  return p;
}

bool prefix_matches(const NamePrefix &p, const char *name, size_t n) {
  // For a generic name the length is capped at the prefix: "ABCDEF" against "ABC*" gives 3 and
  // matches, while "AB" gives 2 and does not. An exact "ABC" rejects "ABCD" because 4 differs from
  // 3.
  size_t len = std::min(up_to_blank(name, n), p.length);
  if (p.generic) return len >= p.cut && std::memcmp(name, p.text, p.cut) == 0;
  return len == p.cut && std::memcmp(name, p.text, p.cut) == 0;
}

// Splits a message into views that point into buf, so buf must outlive them. A malformed parameter
// ends the walk, and those found before it are still returned.
std::vector<ParmView> parameters_of(const uint8_t *buf, size_t length) {
  std::vector<ParmView> out;
  if (length < sizeof(pcmCMD_HEADER)) return out;
  const int32_t count = get_i32(buf + offsetof(pcmCMD_HEADER, ParmCount));
  size_t pos = sizeof(pcmCMD_HEADER);
  for (int32_t i = 0; i < count; ++i) {
    // The subtraction cannot wrap: pos starts within length and grows only by lengths checked
    // against what is left. Twelve bytes hold the three integers read next.
    if (length - pos < 12) break;
    ParmView v;
    v.at = buf + pos;
    v.type = get_i32(v.at);
    v.length = get_i32(v.at + 4);
    v.parameter = get_i32(v.at + 8);
    // A length under 12 would not cover those integers, and 0 would leave pos standing still.
    // Testing this first also keeps negative lengths out of the unsigned comparison.
    if (v.length < 12 || static_cast<size_t>(v.length) > length - pos) break;
    out.push_back(v);
    pos += static_cast<size_t>(v.length);
  }
  return out;
}

// Returns the bytes written so the caller can advance; room in out is the caller's concern.
size_t append_int(uint8_t *out, int32_t parameter, int32_t value) {
  const pcmINT_PARM p{KVCFT_INTEGER, pcmINT_PARM_LENGTH, parameter, value};
  std::memcpy(out, &p, sizeof p);
  return sizeof p;
}

size_t append_string(uint8_t *out, int32_t parameter, const char *text, int32_t length) {
  const int32_t total = pcmSTR_PARM_LEN(length);
  const pcmSTR_PARM p{KVCFT_STRING, total, parameter, 0, length};
  std::memcpy(out, &p, sizeof p);
  std::memcpy(out + sizeof p, text, static_cast<size_t>(length));
  // Zeroes the bytes between the end of the text and the padded length, so no old buffer content
  // goes out with the message.
  std::memset(out + sizeof p + length, 0, static_cast<size_t>(total) - sizeof p - static_cast<size_t>(length));
  return static_cast<size_t>(total);
}

// Overwrites the header at the start of the reply buffer; fields not set here are 0, ParmCount
// included.
void fresh_header(pcmCOMMAND_CONTEXT *ctx, int32_t command) {
  pcmCMD_HEADER h{};
  h.Type = pcmTYPE_COMMAND;
  h.Length = pcmCMD_HEADER_LENGTH;
  h.Version = pcmCMD_HEADER_VERSION;
  h.Command = command;
  std::memcpy(ctx->pReplyBuffer, &h, sizeof h);
}

}  // namespace zvo::command::chl

namespace {

// Pairs one service code with its reason. Several codes may share a reason, as 0x20009220 and
// 0x20009223 do with 3092, so the code cannot be recovered from the reason.
struct ReasonRow {
  uint32_t code;
  int32_t reason;
};

// The reason of each channel-service code that has one.
constexpr ReasonRow kReasons[] = {
    {0x10009528u, 4090}, {0x10009533u, 4064}, {0x10809904u, 4043}, {0x20006026u, 0x20006026},
    {0x20009201u, 4009}, {0x20009202u, 4010}, {0x20009203u, 4011}, {0x20009204u, 4012},
    {0x20009205u, 4013}, {0x20009206u, 4014}, {0x20009207u, 4015}, {0x20009208u, 4016},
    {0x20009209u, 4017}, {0x20009211u, 4018}, {0x20009215u, 4019}, {0x20009217u, 4020},
    {0x20009220u, 3092}, {0x20009223u, 3092}, {0x20009227u, 3093}, {0x20009502u, 3034},
    {0x20809901u, 4032}, {0x20809903u, 4042}, {0x20009503u, 4024}, {0x20009507u, 4025},
    {0x20009508u, 4026}, {0x20009509u, 4027}, {0x20009510u, 4028}, {0x20009511u, 4029},
    {0x20009512u, 4030}, {0x20009514u, 4031}, {0x20009518u, 4032}, {0x20009519u, 4032},
    {0x20009520u, 4033}, {0x20009524u, 4034}, {0x20009525u, 4035}, {0x20009530u, 4036},
    {0x20009531u, 4037}, {0x20009532u, 4063}, {0x20009534u, 4038}, {0x20009535u, 4039},
    {0x20009536u, 4065}, {0x20009540u, 4040}, {0x20009541u, 3049},
};

}  // namespace

// Looks the code up by exact match. A listed code returns its reason with parameter and value 0;
// any other returns pcmRC_UNEXPECTED_ERROR and passes the code itself back as the value of
// pcmPI_ERROR_ID.
extern "C" ZVO_API int32_t pcmMapChannelReason(uint32_t returnCode, int32_t *pParameterId, int32_t *pValue) {
  zvo::TraceGuard tg(zvo::command::trace_id(zvo::fn19::pcmMapChannelReason));
  int32_t parameter = 0, value = 0, reason = pcmRC_UNEXPECTED_ERROR;
  bool found = false;
  for (const ReasonRow &r : kReasons) {
    if (r.code == returnCode) {
      reason = r.reason;
      found = true;
      break;
    }
  }
  if (!found) {
    parameter = pcmPI_ERROR_ID;
    value = static_cast<int32_t>(returnCode);
  }
  // Either output may be null when the caller wants only the reason.
  if (pParameterId != nullptr) *pParameterId = parameter;
  if (pValue != nullptr) *pValue = value;
  tg.exit(static_cast<uint32_t>(reason));
  return reason;
}
