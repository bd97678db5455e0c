// The channel definition record: built-in definitions, conversion of older
// records, and the checks of a definition an exit has changed.
#include "lib/channel/channel_def.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "lib/channel/channel_internal.h"
#include "lib/common/trace_guard.h"

namespace zvo::channel {
namespace {

// Supplies the built-in channel definitions, brings stored records of versions 1 to 6 to the
// current layout in place, and checks a definition's values. A record is a public part of kPublic
// bytes, an extension up to kFixed, then the packed exit lists. ConvertChannel checks the lengths,
// moves these parts to their places, fills gaps from kDefault and deciphers the user fields last.
// rrxValidateChannel works apart from it: it pads the text fields with blanks, then stops at the
// first value it refuses. Both leave the details of a failure with record and return a code.
constexpr uint32_t kFixed = rrxCHANNEL_DEF_FIXED;
constexpr uint32_t kPublic = rrxCHANNEL_DEF_STRUCLEN;
constexpr uint32_t kExtension = kFixed - kPublic;  // 132
// The longest record a definition can be: the fixed parts and the longest
// exit lists.
constexpr uint32_t kLongestRecord = kFixed + rrxEXIT_LISTS_MAX;

rrxCHANNEL_DEF make_default() {
  rrxCHANNEL_DEF d;
  // Clears padding as well as fields, because ConvertChannel and auto_template_def copy this
  // record as raw bytes.
  std::memset(&d, 0, sizeof d);
  d.Version = rrxCHANNEL_DEF_VERSION;
  d.ChlType = rrxCHLTYPE_SDR;
  d.TransportType = rrxTRPTYPE_LU62;
  d.BatchSize = 50;
  d.DiscInterval = 6000;
  d.ShortRetryCount = 10;
  d.ShortRetryInterval = 60;
  d.LongRetryCount = 999999999;
  d.LongRetryInterval = 1200;
  d.SeqNumberWrap = 999999999;
  d.MaxMsgLength = 4194304;
  d.PutAuthority = 1;
  d.MCAType = rrxMCATYPE_PROCESS;
  d.MsgRetryCount = 10;
  d.MsgRetryInterval = 1000;
  d.HeartbeatInterval = 300;
  d.NonPersistentMsgSpeed = 2;
  d.StrucLen = static_cast<int32_t>(kPublic);
  d.ExitNameLength = rrxEXIT_NAME_LENGTH;
  d.ExitDataLength = rrxEXIT_DATA_LENGTH;
  return d;
}

// ConvertChannel completes older records from these bytes, so a changed default also changes how
// such records are read.
const rrxCHANNEL_DEF kDefault = make_default();

// Trailing blanks and NULs do not count.
uint32_t trimmed_length(const char *field, uint32_t width) {
  while (width > 0 && (field[width - 1] == ' ' || field[width - 1] == '\0')) --width;
  // A field of nothing but blanks and NULs gives 0; one filled to its width gives the width.
  return width;
}

uint32_t get_u32(const unsigned char *b, size_t off) {
  uint32_t v;
  std::memcpy(&v, b + off, sizeof v);
  return v;
}

// value is the length or version that was refused and goes into the error record beside the file
// and channel name.
uint32_t damaged(rrxCHANNEL_DEF *def, cccWORK *work, const char *file, int32_t value) {
  std::string name = std::string(def->ChannelName, trimmed_length(def->ChannelName, 20));
  record(work, kRcFileFailure, static_cast<int32_t>(rflRC_EOF), value, file ? file : "", name.c_str());
  return kRcFileFailure;
}

uint32_t decipher_pairs(rrxCHANNEL_DEF *def, cccWORK *work) {
  if (def->UserIdCiphered & rrxUIC_USERID) {
    // The 24 bytes cover two adjacent 12-byte fields, the user identifier and its password, which
    // are restored in one call.
    if (uint32_t rc = raiRestoreData(def->UserId, 24, work)) return rc;
  }
  if (def->UserIdCiphered & rrxUIC_REMOTE) {
    if (uint32_t rc = raiRestoreData(def->RemoteUserId, 24, work)) return rc;
  }
  return 0;
}

// The packed exit lists of a record of version 1 to 3, from its single
// exits. Returns the bytes written at 1780, or the bytes needed when the
// buffer has no room.
uint32_t lists_from_single_exits(rrxCHANNEL_DEF *def, uint32_t capacity, bool *fits) {
  struct Item {
    char *text;
    uint32_t width;
  } items[6] = {{def->MsgExit, 128},  {def->MsgData, 32}, {def->SendExit, 128},
                {def->SendData, 32}, {def->RcvExit, 128}, {def->RcvData, 32}};
  uint32_t sum = 0;
  uint32_t len[6];
  // Strip also clears the trailing blanks, so a blank exit name begins with a NUL and counts as
  // empty in the second loop.
  for (int i = 0; i < 6; ++i) sum += len[i] = Strip(items[i].text, items[i].width);
  // 1802 is 1780 plus 22, and the six fields add at most 12 end marks, so the loop below cannot
  // run past the buffer. Nothing is written when the room is short.
  if (capacity < sum + 1802) {
    *fits = false;
    return sum + 1802;
  }
  *fits = true;
  unsigned char *out = bytes_of(def) + kFixed;
  uint32_t n = 0;
  for (int i = 0; i < 6; ++i) {
    // An empty field still gets its list end, so there are six lists in every case. With only
    // MsgExit "A" set, the output is the letter, an item end and six list ends: 8 bytes.
    if (items[i].text[0] != '\0') {
      std::memcpy(out + n, items[i].text, len[i]);
      n += len[i];
      out[n++] = rrxEXIT_ITEM_END;
    }
    out[n++] = rrxEXIT_LIST_END;
  }
  return n;
}

}  // namespace

const rrxCHANNEL_DEF &default_channel_def() { return kDefault; }

AutoTemplate auto_template_def() {
  AutoTemplate t;
  std::memset(t.bytes, 0, sizeof t.bytes);
  rrxCHANNEL_DEF *d = t.def();
  // Only the public part is copied; the extension keeps the zeros set above until the fields below
  // are filled.
  std::memcpy(d, &kDefault, kPublic);
  d->ChannelName[0] = ' ';
  d->ChlType = 0;
  d->TransportType = rrxTRPTYPE_TCP;
  // Every text field from Desc to MrData: blanks.
  unsigned char *b = bytes_of(d);
  struct Span {
    // Some spans run over several adjacent fields: the 36 bytes from UserId also blank Password
    // and McaUser, and the 24 after ConName the remote pair.
    size_t off, len;
  } texts[] = {{offsetof(rrxCHANNEL_DEF, Desc), 304 - 32},      {offsetof(rrxCHANNEL_DEF, ScyExit), 512},
               {offsetof(rrxCHANNEL_DEF, ScyData), 128},        {offsetof(rrxCHANNEL_DEF, UserId), 36},
               {offsetof(rrxCHANNEL_DEF, ConName), 264 + 24},   {offsetof(rrxCHANNEL_DEF, MrExit), 160},
               {offsetof(rrxCHANNEL_DEF, LongMcaUser), 64}};
  for (const Span &s : texts) std::memset(b + s.off, ' ', s.len);
  // Six list ends are six empty lists, the same form lists_from_single_exits gives when no exit is
  // set.
  d->ExitListsLen = 6;
  std::memset(b + kFixed, rrxEXIT_LIST_END, 6);
  return t;
}

// Turns trailing blanks into NULs and returns the length left: "AB  " of width 4 becomes "AB" and
// two NULs, giving 2. Text that fills the width has no terminator.
uint32_t Strip(char *text, uint32_t width) {
  uint32_t n = trimmed_length(text, width);
  std::memset(text + n, 0, width - n);
  return n;
}

void blank_pad(char *field, size_t width) {
  auto *nul = static_cast<char *>(std::memchr(field, '\0', width));
  // Blanks everything from the first NUL on, including bytes after it that are not NUL. A field
  // without a NUL is left as it is.
  if (nul != nullptr) std::memset(nul, ' ', width - static_cast<size_t>(nul - field));
}

void masked_copy(const rrxCHANNEL_DEF *def, unsigned char *out, size_t length) {
  std::memcpy(out, def, length);
  for (size_t off : {offsetof(rrxCHANNEL_DEF, Password), offsetof(rrxCHANNEL_DEF, RemotePassword)}) {
    // The mask is 12 asterisks whatever the password's length, so the copy does not show how long
    // it is.
    if (off + 12 <= length) std::memset(out + off, '*', 12);
  }
}

bool valid_channel_name(const char name[20]) {
  size_t n = 0;
  auto name_char = [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '/' || c == '_' || c == '%';
  };
  while (n < 20 && name_char(static_cast<unsigned char>(name[n]))) ++n;
  if (n == 0) return false;
  // After the first character outside the set only blanks and NULs may follow, so "A B" is
  // refused. A name of 20 valid characters needs no terminator.
  for (size_t i = n; i < 20; ++i) {
    if (name[i] != ' ' && name[i] != '\0') return false;
  }
  return true;
}

uint32_t ConvertChannel(rrxCHANNEL_DEF *def, uint32_t length_read, uint16_t *buffer_length, cccWORK *work,
                        const char *file) {
  TraceGuard tg(trace_id(zvo::fn20::ConvertChannel), thread_entry(work));
  // buffer_length is the buffer's size on entry, and on return the record's length or the size
  // needed.
  const uint32_t capacity = *buffer_length;
  unsigned char *b = bytes_of(def);
  if (length_read > kLongestRecord) return tg.exit(damaged(def, work, file, static_cast<int32_t>(length_read)));
  // A record cut short by the buffer is converted once it is read whole.
  if (capacity < kFixed || length_read > capacity) {
    *buffer_length = static_cast<uint16_t>(std::max<uint32_t>(length_read, rrxCHANNEL_DEF_BUFFER));
    return tg.exit(kRcBufferShort);
  }
  const int32_t version = def->Version;
  uint32_t p;
  switch (version) {
    // p is the length of the public part as stored. Versions 1 to 3 have fixed lengths; later ones
    // give their own in StrucLen, which is checked before use.
    case 1: p = 984; break;
    case 2: p = 1312; break;
    case 3: p = 1480; break;
    case 4: case 5: case 6: p = static_cast<uint32_t>(def->StrucLen); break;
    default: return tg.exit(damaged(def, work, file, version));
  }
  if (version > 3 && (p < offsetof(rrxCHANNEL_DEF, ExitNameLength) || p > kPublic || p % 4 != 0))
    return tg.exit(damaged(def, work, file, static_cast<int32_t>(p)));
  if (length_read < p) return tg.exit(damaged(def, work, file, static_cast<int32_t>(length_read)));

  uint32_t reported = length_read;
  // A public part of full length already has the current layout, so only its list length is
  // checked and nothing moves.
  if (p == kPublic) {
    if (length_read < kFixed || def->ExitListsLen > rrxEXIT_LISTS_MAX || kFixed + def->ExitListsLen > length_read)
      return tg.exit(damaged(def, work, file, static_cast<int32_t>(length_read)));
  } else {
    uint32_t l = 0;
    if (version > 3) {
      if (p + 12 > length_read) return tg.exit(damaged(def, work, file, static_cast<int32_t>(length_read)));
      // The list length lies 8 bytes into the extension, which in a shorter record begins at p and
      // not at kPublic.
      l = get_u32(b, p + 8);
      if (l > rrxEXIT_LISTS_MAX || p + l > length_read)
        return tg.exit(damaged(def, work, file, static_cast<int32_t>(l)));
    }
    // e is the part of the extension present, rounded down to whole words so that odd trailing
    // bytes drop out. With p 1600, l 50 and 1752 bytes read, 102 remain and e is 100.
    uint32_t e = std::min<uint32_t>((length_read - p - l) & ~3u, kExtension);
    // The lists must move first: they start at p + e, where the extension's new place can overlap
    // them. If they do not fit they stay put, and the reported length then exceeds the capacity.
    if (l > 0 && l <= capacity - kFixed) std::memmove(b + kFixed, b + p + e, l);
    if (e > 0) std::memmove(b + kPublic, b + p, e);
    std::memset(b + kPublic + e, 0, kExtension - e);
    if (version <= 4) def->AlterTime = static_cast<int32_t>(std::time(nullptr));
    // Must follow the move of the extension, whose old bytes start at p and are overwritten here
    // with defaults for the fields the record lacked.
    std::memcpy(b + p, bytes_of(&kDefault) + p, kPublic - p);
    reported = kFixed + 2;
    if (version <= 5) {
      std::memcpy(def->LongMcaUser, def->McaUser, sizeof def->McaUser);
      // The long form takes over the 12-byte user; its length leaves out trailing blanks and NULs.
      def->LongMcaUserLen = static_cast<int32_t>(trimmed_length(def->McaUser, sizeof def->McaUser));
    }
    if (version <= 3) {
      bool fits = false;
      uint32_t n = lists_from_single_exits(def, capacity, &fits);
      if (fits) {
        def->ExitListsLen = n;
        reported += n;
      } else {
        // This is the size needed, not a record length; it is above the capacity, so the return
        // below reports a short buffer.
        reported = n;
      }
    } else {
      reported += def->ExitListsLen;
    }
  }
  def->Version = rrxCHANNEL_DEF_VERSION;
  def->StrucLen = static_cast<int32_t>(kPublic);
  // The session's fields mean nothing to a reader.
  def->MsgExitsDefined = def->SendExitsDefined = def->ReceiveExitsDefined = 0;
  def->MsgExitPtr = def->MsgUserDataPtr = def->SendExitPtr = def->SendUserDataPtr = 0;
  def->ReceiveExitPtr = def->ReceiveUserDataPtr = def->ClusterNamePtr = 0;
  def->LongMcaUserPtr = def->LongRemoteUserPtr = 0;
  if (uint32_t rc = decipher_pairs(def, work)) return tg.exit(rc);
  *buffer_length = static_cast<uint16_t>(reported);
  // On a short buffer the record has already been altered in place, so it has to be read again
  // before another conversion.
  return tg.exit(reported > capacity ? kRcBufferShort : 0);
}

}  // namespace zvo::channel

namespace {

using zvo::channel::kRcBadValue;

// The range checks, in their order. A field applies to the channel types
// of its mask (bit 1 << type; 0 = all).
struct RangeCheck {
  const char *name;
  size_t offset;
  uint32_t types;
  uint32_t low, high;
};

constexpr uint32_t types(std::initializer_list<int> list) {
  uint32_t m = 0;
  // Each type sets one bit, so type 3 gives 8; numbers must be from 0 to 31 for the shift to be
  // defined.
  for (int t : list) m |= 1u << t;
  return m;
}
constexpr uint32_t kAll = 0;
// The complement takes in every type number except the two client ones, not just the types named
// here.
constexpr uint32_t kNotClient = ~types({rrxCHLTYPE_CLNTCONN, rrxCHLTYPE_SVRCONN});
constexpr uint32_t kReceivers = types({rrxCHLTYPE_RCVR, rrxCHLTYPE_CLUSRCVR});
constexpr uint32_t kClusSdr = types({rrxCHLTYPE_CLUSSDR});
constexpr uint32_t kClusters = types({rrxCHLTYPE_CLUSRCVR, rrxCHLTYPE_CLUSSDR});
constexpr uint32_t kMax9 = 999999999u;

// Name and offset come from the same token, so the field reported is the field checked.
#define RRX_FIELD(f) #f, offsetof(rrxCHANNEL_DEF_NATIVE, f)
// Rows are tried from the top and the first failure is the one reported. A field may have several
// rows for different types, as NonPersistentMsgSpeed has.
const RangeCheck kChecks[] = {
    {RRX_FIELD(SeqNumberWrap), kNotClient, 100, kMax9},
    {RRX_FIELD(BatchSize), kNotClient, 1, 9999},
    {RRX_FIELD(MaxMsgLength), kAll, 0, 104857600},
    {RRX_FIELD(PutAuthority), kReceivers, 1, 2},
    {RRX_FIELD(NonPersistentMsgSpeed), kReceivers, 1, 2},
    {RRX_FIELD(MsgRetryCount), kReceivers, 0, kMax9},
    {RRX_FIELD(MsgRetryInterval), kReceivers, 0, kMax9},
    {RRX_FIELD(DataConversion), kClusSdr, 0, 1},
    {RRX_FIELD(ShortRetryCount), kClusSdr, 0, kMax9},
    {RRX_FIELD(ShortRetryInterval), kClusSdr, 0, kMax9},
    {RRX_FIELD(LongRetryCount), kClusSdr, 0, kMax9},
    {RRX_FIELD(LongRetryInterval), kClusSdr, 0, kMax9},
    {RRX_FIELD(DiscInterval), kClusSdr, 0, 999999},
    {RRX_FIELD(MCAType), kClusSdr, 1, 2},
    {RRX_FIELD(NonPersistentMsgSpeed), kClusSdr, 1, 2},
    {RRX_FIELD(BatchInterval), kClusSdr, 0, kMax9},
    {RRX_FIELD(NetworkPriority), kClusters, 0, 9},
    {RRX_FIELD(HeartbeatInterval), kAll, 0, 999999},
    {RRX_FIELD(ExitNameLength), kAll, 128, 128},
    {RRX_FIELD(ExitDataLength), kAll, 32, 32},
    {RRX_FIELD(MsgExitsDefined), kAll, 0, 100},
    {RRX_FIELD(SendExitsDefined), kAll, 0, 100},
    {RRX_FIELD(ReceiveExitsDefined), kAll, 0, 100},
};
#undef RRX_FIELD

uint32_t refuse(cccWORK *work, const char *field, int32_t value) {
  // The longest 32-bit value, -2147483648, takes 11 characters and a NUL, so 24 bytes are enough.
  char text[24];
  std::snprintf(text, sizeof text, "%ld", static_cast<long>(value));
  zvo::channel::record(work, kRcBadValue, 0, 0, field, text, "");
  return kRcBadValue;
}

}  // namespace

extern "C" ZVO_API uint32_t rrxValidateChannel(rrxCHANNEL_DEF_NATIVE *pDef, cccWORK *pWork) {
  using namespace zvo::channel;
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxValidateChannel), thread_entry(pWork));
  if (pDef == nullptr) {
    return tg.exit(bad_block(pWork, zvo::fn20::rrxValidateChannel));
  }
  rrxCHANNEL_DEF_NATIVE &d = *pDef;
  // The caller's definition is changed here. Padding comes first so that an empty name, starting
  // with a NUL, begins with a blank and is caught by the ChannelName check.
  for (auto [field, width] : {std::pair{d.ChannelName, 20}, {d.Desc, 64}, {d.QMName, 48}, {d.XmitQ, 48},
                              {d.McaName, 20}, {d.ModeName, 8}, {d.TpName, 64}, {d.ShortConName, 20},
                              {d.ScyExit, 128}, {d.ScyData, 32}, {d.UserId, 12}, {d.Password, 12},
                              {d.McaUser, 12}, {d.ConName, 264}, {d.RemoteUserId, 12},
                              {d.RemotePassword, 12}, {d.MrExit, 128}, {d.MrData, 32}}) {
    blank_pad(field, static_cast<size_t>(width));
  }
  // The unsigned comparison refuses negative values along with those above 6.
  if (static_cast<uint32_t>(d.TransportType) > 6) return tg.exit(refuse(pWork, "TransportType", d.TransportType));
  if (d.ChannelName[0] == ' ') return tg.exit(refuse(pWork, "ChannelName", 0));
  // The range test keeps the shift defined. A type outside 0 to 31 gets no bit, so only the rows
  // for all types apply to it.
  const uint32_t type_bit = (d.ChlType >= 0 && d.ChlType < 32) ? 1u << d.ChlType : 0;
  const auto *raw = reinterpret_cast<const unsigned char *>(pDef);
  for (const RangeCheck &c : kChecks) {
    if (c.types != kAll && (c.types & type_bit) == 0) continue;
    int32_t value;
    std::memcpy(&value, raw + c.offset, sizeof value);
    uint32_t u = static_cast<uint32_t>(value);
    // As unsigned, -1 becomes 4294967295 and exceeds every upper limit, so negative values need no
    // test of their own.
    if (u < c.low || u > c.high) return tg.exit(refuse(pWork, c.name, value));
  }
  struct Chain {
    int32_t count;
    const char *names_field;
    const void *names;
    const char *data_field;
    const void *data;
  } chains[] = {{d.MsgExitsDefined, "MsgExitPtr", d.MsgExitPtr, "MsgUserDataPtr", d.MsgUserDataPtr},
                {d.SendExitsDefined, "SendExitPtr", d.SendExitPtr, "SendUserDataPtr", d.SendUserDataPtr},
                {d.ReceiveExitsDefined, "ReceiveExitPtr", d.ReceiveExitPtr, "ReceiveUserDataPtr",
                 d.ReceiveUserDataPtr}};
  for (const Chain &c : chains) {
    // The table has already limited the counts to 0 to 100. A chain with exits needs both
    // pointers, even if its exits use no data; the names are checked first.
    if (c.count == 0) continue;
    if (c.names == nullptr) return tg.exit(refuse(pWork, c.names_field, 0));
    if (c.data == nullptr) return tg.exit(refuse(pWork, c.data_field, 0));
  }
  return tg.exit(0);
}
