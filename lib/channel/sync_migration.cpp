// Synchronisation records of earlier releases: five older layouts,
// recognised by their own contents and converted in place, and records
// still kept as messages on the synchronisation queue, taken over into a
// scratch pad of their own.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/channel/channel_internal.h"
#include "lib/channel/sync_records.h"
#include "lib/common/fields.h"
#include "lib/common/trace_guard.h"
#include "zvo/kv.h"

namespace zvo::channel {
namespace {

// Turns a synchronisation record of an older layout into the current one inside the caller's
// buffer, and moves a record found as a queue message into a scratch pad. Conversion picks the
// layout by testing fields of the record itself, shifts the message ids and the fixed fields to
// their present offsets, then takes the channel type from the definition file. The takeover
// browses for the message, converts it with the same routine, writes the pad and last of all
// removes the message, so that a failure on the way does not lose the record.
constexpr uint32_t kRcUnknownLayout = 0x20009556u;  // DZO9556
constexpr uint32_t kRcQueueOpen = 0x20009509u;      // DZO9509
constexpr uint32_t kRcQueueGet = 0x20009510u;       // DZO9510
constexpr const char *kSyncQueue = "SYSTEM.CHANNEL.SYNCQ";
constexpr uint32_t kCurrentSize = sizeof(rrxSYNC);
constexpr uint32_t kMsgidsOffset = offsetof(rrxSYNC, Msgids);
constexpr uint32_t kStatusFrom = offsetof(rrxSYNC, ChlType), kStatusTo = offsetof(rrxSYNC, Msgids);
constexpr uint32_t kFixedPart = 32;  // Indoubt to CurLUWID

// Where one layout keeps its fields: size counts the structure with room for one 24-byte message
// id, fixed is the start of the run of fields from Indoubt on, and msgids is a two-byte count of
// id bytes with the ids right behind it.
struct Layout {
  int version;  // 0 = current
  uint32_t size, indoubt, length, msgids, fixed;
};
// In the order they are tried.
constexpr Layout kLayouts[] = {
    {0, 460, 340, 342, 432, 340}, {1, 396, 336, 338, 368, 336}, {2, 448, 336, 338, 420, 336},
    {3, 452, 336, 338, 424, 336}, {4, 452, 340, 342, 424, 340}, {5, 456, 340, 342, 428, 340},
};

// Copies instead of casting, because the record is a plain byte buffer with no promised alignment.
uint16_t u16_at(const unsigned char *r, uint32_t off) {
  uint16_t v;
  std::memcpy(&v, r + off, 2);
  return v;
}

bool matches(const Layout &l, const unsigned char *r, uint32_t readable) {
  // The Indoubt byte needs no test of its own: in each row of the table it lies two bytes before
  // Length.
  if (l.msgids + 2 > readable || l.length + 2 > readable) return false;
  char indoubt = static_cast<char>(r[l.indoubt]);
  if (indoubt != 'Y' && indoubt != 'N') return false;
  // Length must be the structure without its one built-in id, plus the id bytes really held. A
  // version 1 record with no ids has Length 372, since 372 + 24 = 0 + 396; with two ids Msgids is
  // 48 and Length 420. The sums are made in 32 bits so that large values do not wrap into a false
  // match.
  return uint32_t{u16_at(r, l.length)} + 24 == uint32_t{u16_at(r, l.msgids)} + l.size;
}

// The values every layout would read from the record, for the failure
// record of one that fits none.
std::string layout_parameters(const unsigned char *r, uint32_t readable, uint32_t length, uint16_t max) {
  char part[96];
  std::string s;
  auto add = [&](const char *fmt, auto v) {
    std::snprintf(part, sizeof part, fmt, v);
    s += part;
  };
  add("Length=%d.", static_cast<int>(length));
  add("MaxSize=%d.", static_cast<int>(max));
  for (const Layout &l : kLayouts) {
    // A field that lies beyond the readable bytes is shown as a blank or 0, so a very short record
    // can still be described.
    char indoubt = l.indoubt < readable ? static_cast<char>(r[l.indoubt]) : ' ';
    int len = l.length + 2 <= readable ? u16_at(r, l.length) : 0;
    int ids = l.msgids + 2 <= readable ? u16_at(r, l.msgids) : 0;
    if (l.version == 0) {
      add("sizeof(rrxSYNC)=%d.", static_cast<int>(l.size));
      add("Sync.Indoubt=%c.", indoubt);
      add("Sync.Length=%d.", len);
      add("Sync.Msgids=%d.", ids);
    } else {
      // Even with five-digit values this text is about 60 characters long, well inside the 96 of
      // part.
      std::snprintf(part, sizeof part, "sizeof(v%d)=%d.v%d.Indoubt=%c.v%d.Length=%d.v%d.Msgids=%d.", l.version,
                    static_cast<int>(l.size), l.version, indoubt, l.version, len, l.version, ids);
      s += part;
    }
  }
  return s;
}

// The channel type of the record's channel from the definition file.
uint32_t channel_type(cccWORK *work, const char *channel, int32_t *type) {
  rrxCHANNEL_FILE_HANDLE *file = nullptr;
  if (uint32_t rc = rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, &file, work)) return rc;
  std::vector<unsigned char> def(rrxCHANNEL_DEF_FIXED + rrxEXIT_LISTS_MAX + 8);
  uint16_t len = static_cast<uint16_t>(def.size());
  uint32_t rc =
      rrxReadChannelDef(file, channel, 0, &len, reinterpret_cast<rrxCHANNEL_DEF *>(def.data()), work);
  rrxCloseChannelDef(file, work);
  // A channel that is no longer defined is an ordinary answer here, on which the callers drop its
  // record, so it must not stay behind in the error block.
  if (rc == kRcNotFound) work->ErrorBlock.RetCode = 0;
  uint32_t cls = rc & 0xFF000000u;
  // The top byte of the code is its class. Classes 0x20 and 0x40 end the lookup; with another
  // class the definition read is still used.
  if (cls == 0x20000000u || cls == 0x40000000u) return rc;
  std::memcpy(type, def.data() + offsetof(rrxCHANNEL_DEF, ChlType), sizeof *type);
  return 0;
}

// Converts the record in place and sets *max_size to the space it needs, even when it then returns
// kRcBufferShort. Ids that do not fit are cut off while the rest is converted. If the channel type
// cannot be had, the code returns with the fields already moved but Version not yet stamped, so
// the buffer must not be taken for a current record.
uint32_t convert(cccWORK *work, uint32_t length, uint16_t *max_size, unsigned char *r) {
  const uint16_t max = *max_size;
  const uint32_t readable = std::min<uint32_t>(length, max);
  xtr_text("Length = %d, *MaxSize = %d\n", static_cast<int>(length), static_cast<int>(max));
  xtr_data_detail("Status Entry ", r, readable);
  const Layout *layout = nullptr;
  // The first match wins, so the current layout is tried before the older ones.
  for (const Layout &l : kLayouts) {
    if (matches(l, r, readable)) {
      layout = &l;
      break;
    }
  }
  if (layout == nullptr) {
    if (std::getenv("KVSYNCPRDC") != nullptr) {
      std::string params = layout_parameters(r, readable, length, max);
      xcsDUMPPTR areas[2] = {};
      xcsBuildDumpPtr(&areas[0], "Invalid Synchronisation Record", r, readable);
      xcsBuildDumpPtr(&areas[1], "Record Parameters", params.data(), static_cast<uint32_t>(params.size()));
      xcsPRDC(kComponent, zvo::fn20::ConvertSyncRecord, 0, kRcUnknownLayout, no_inserts(), areas, 2);
      return kRcUnknownLayout;
    }
    // No layout fits, so one of two is assumed from the word at offset 336. Version 1 has Indoubt
    // and Length there: 'N', a zero byte and Length 372 read as far more than 500 in either byte
    // order. Version 4 has its Indoubt only at 340. A record too short for the word counts as
    // version 4. The id count is then set to 0, as it cannot be relied on.
    uint32_t word = 0;
    if (readable >= 340) std::memcpy(&word, r + 336, 4);
    layout = word > 500 ? &kLayouts[1] : &kLayouts[4];
    if (layout->msgids + 2 <= readable) std::memset(r + layout->msgids, 0, 2);
  }
  // The record grows by the difference of the structures: 372 bytes of version 1 become 372 + (460
  // - 396) = 436.
  const uint32_t needed = length + (kCurrentSize - layout->size);
  xtr_text("Version = %d, SyncSize = %d, SpaceNeeded = %d\n", layout->version, static_cast<int>(layout->size),
           static_cast<int>(needed));
  *max_size = static_cast<uint16_t>(std::min<uint32_t>(needed, 0xFFFFu));
  if (max < rrxSYNC_FIXED_LENGTH) return kRcBufferShort;
  const bool short_buffer = max < needed;
  if (layout->version != 0) {
    uint32_t old = layout->msgids;
    uint32_t ids = old + 2 <= readable ? u16_at(r, old) : 0;
    uint32_t avail = readable > old ? readable - old : 0;
    // The two bytes added to ids are the count itself, which moves along with the ids. The move is
    // also held to what the buffer takes and to what was really read.
    uint32_t move = std::min({uint32_t{max} - kMsgidsOffset, avail, ids + 2});
    xtr_text("MsgidsArray : Length =%d Source= %d Target= %d Move= %d\n", static_cast<int>(ids),
             static_cast<int>(old), static_cast<int>(kMsgidsOffset), static_cast<int>(move));
    // The ids go first. In version 1 they begin at 368, and the fixed part, moved up from 336 to
    // 340, ends at 372 and would overwrite the count and the first id. Source and target can
    // overlap, hence memmove.
    std::memmove(r + kMsgidsOffset, r + old, move);
    if (move < 2) std::memset(r + kMsgidsOffset, 0, 2);
    if (layout->fixed != offsetof(rrxSYNC, Indoubt))
      std::memmove(r + offsetof(rrxSYNC, Indoubt), r + layout->fixed, kFixedPart);
    // Bytes of the old ids or fields may still lie in this span, and the older layouts have no
    // values for it.
    std::memset(r + kStatusFrom, 0, kStatusTo - kStatusFrom);
    int32_t type = 0;
    if (uint32_t rc = channel_type(work, reinterpret_cast<const char *>(r + offsetof(rrxSYNC, Channel)), &type))
      return rc;
    std::memcpy(r + offsetof(rrxSYNC, ChlType), &type, 4);
  }
  int32_t version = rrxSYNC_VERSION;
  std::memcpy(r + offsetof(rrxSYNC, Version), &version, 4);
  // Length is the full size needed, not the bytes kept, so after a short buffer it can be larger
  // than the buffer.
  uint16_t new_length = static_cast<uint16_t>(std::min<uint32_t>(needed, 0xFFFFu));
  std::memcpy(r + offsetof(rrxSYNC, Length), &new_length, 2);
  r[offsetof(rrxSYNC, Migrated)] = 0;
  return short_buffer ? kRcBufferShort : 0;
}

// Closes the queue on each way out of the takeover. It cannot be copied, since two owners would
// close the same handle.
class QueueHandle {
 public:
  QueueHandle(cccWORK *work) : work_(work) {}
  QueueHandle(const QueueHandle &) = delete;
  QueueHandle &operator=(const QueueHandle &) = delete;
  ~QueueHandle() {
    // An open that failed leaves the handle unusable, and then there is nothing to close.
    if (h_ != KVHO_UNUSABLE_HOBJ) {
      int32_t cc = 0, reason = 0;
      KVCLOSE(work_->hConn, &h_, KVCO_NONE, &cc, &reason);
    }
  }
  KVHOBJ *out() { return &h_; }
  KVHOBJ get() const { return h_; }

 private:
  cccWORK *work_;
  KVHOBJ h_ = KVHO_UNUSABLE_HOBJ;
};

// Records the failure and hands the same code back, so that a caller can return it in one step.
uint32_t queue_failure(cccWORK *work, uint32_t code, int32_t reason, const char *qm48) {
  std::string qm = field_text(qm48, 48);
  record(work, code, reason, 0, "", kSyncQueue, qm.c_str());
  return code;
}

// Gets the message of pad number n into the record (browse, or remove
// the one under the cursor).
void get_message(cccWORK *work, KVHOBJ q, uint32_t n, int32_t options, uint16_t max, unsigned char *r,
                 uint32_t *length, int32_t *cc, int32_t *reason) {
  KVMD md = KVMD_DEFAULT;
  // The message id is the number in its first four bytes, in the machine's byte order, followed by
  // zeros; the correlation id is all zeros, and both must match.
  std::memset(md.MsgId, 0, sizeof md.MsgId);
  std::memcpy(md.MsgId, &n, 4);
  std::memset(md.CorrelId, 0, sizeof md.CorrelId);
  KVGMO gmo = KVGMO_DEFAULT;
  gmo.Version = KVGMO_VERSION_2;
  gmo.Options = options;
  gmo.MatchOptions = KVMO_MATCH_MSG_ID | KVMO_MATCH_CORREL_ID;
  int32_t data_length = 0;
  KVGET(work->hConn, q, &md, &gmo, max, r, &data_length, cc, reason);
  *length = data_length > 0 ? static_cast<uint32_t>(data_length) : 0;
}

}  // namespace

uint32_t ConvertSyncRecord(cccWORK *work, uint32_t length, uint16_t *max_size, void *record) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::ConvertSyncRecord), thread_entry(work));
  if (work == nullptr || max_size == nullptr || record == nullptr)
    return tg.exit(bad_block(work, zvo::fn20::ConvertSyncRecord));
  return tg.exit(convert(work, length, max_size, static_cast<unsigned char *>(record)));
}

// Takes over the message of pad n, leaving the converted record in the caller's buffer. The buffer
// must hold at least a whole current record, because conversion can make the record longer.
// kRcNoMore means there was nothing to take over, or that the channel no longer exists.
uint32_t MigrateSyncQMsg(cccWORK *work, rrxSYNC_HANDLE *handle, uint32_t n, uint16_t *max_size, void *record) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::MigrateSyncQMsg), thread_entry(work));
  if (work == nullptr || handle == nullptr || max_size == nullptr || record == nullptr || *max_size < kCurrentSize)
    return tg.exit(bad_block(work, zvo::fn20::MigrateSyncQMsg));
  auto *r = static_cast<unsigned char *>(record);
  KVOD od = KVOD_DEFAULT;
  set_field(od.ObjectName, kSyncQueue);
  std::memcpy(od.ObjectQMgrName, work->QMName, 48);
  QueueHandle q(work);
  int32_t cc = 0, reason = 0;
  KVOPEN(work->hConn, &od, KVOO_INPUT_SHARED | KVOO_BROWSE | KVOO_OUTPUT | KVOO_INQUIRE, q.out(), &cc, &reason);
  // Without the queue no record can be waiting on it, so this is not recorded as a failure.
  if (cc != 0 && reason == KVRC_UNKNOWN_OBJECT_NAME) return tg.exit(kRcNoMore);
  if (cc != 0) return tg.exit(queue_failure(work, kRcQueueOpen, reason, od.ObjectQMgrName));
  const uint16_t max = *max_size;
  uint32_t found = 0, length = 0;
  // Pad numbers are handed out two apart, so n + 1 belongs to no other key. For pad 100 the
  // message 101 is looked for before 100, and the first one found is taken.
  for (uint32_t id : {n + 1, n}) {
    get_message(work, q.get(), id, KVGMO_BROWSE_FIRST | KVGMO_ACCEPT_TRUNCATED_MSG, max, r, &length, &cc, &reason);
    if (cc == 0 || reason == KVRC_TRUNCATED_MSG_ACCEPTED) {
      found = id;
      break;
    }
    if (reason != KVRC_NO_MSG_AVAILABLE) return tg.exit(queue_failure(work, kRcQueueGet, reason, work->QMName));
  }
  if (found == 0) return tg.exit(kRcNoMore);
  // After a truncated get the length can be that of the whole message, while the buffer holds no
  // more than max bytes.
  length = std::min<uint32_t>(length, max);
  uint16_t size = max;
  uint32_t rc = convert(work, length, &size, r);
  // The channel is no longer defined: no pad is written, but the message is still removed below.
  const bool gone = rc == kRcNotFound;
  // Ids that did not fit are lost to this caller only; the pad keeps none.
  if (!gone && ZVO_FAILED(rc)) return tg.exit(rc);
  const uint32_t warning = rc;
  if (!gone) {
    auto *sync = reinterpret_cast<rrxSYNC *>(r);
    // Tells later reads and resolves that no unit of work stands behind this pad record.
    sync->Migrated = 1;
    // The record is the pad's from now on, whichever number the message had.
    sync->Key = n;
    if ((rc = open_sync_pad(work, handle, n, true)) != 0) return tg.exit(rc);
    // The pad is updated at once, before the message goes. A failure between the two leaves the
    // record in both places, and readers look at the pad first.
    if ((rc = write_sync_pad(work, handle, LPI_PAD_UPDATE_NOW, sync)) != 0) return tg.exit(rc);
  }
  // The message under the browse cursor goes; a truncated get of it is
  // what removes it.
  std::vector<unsigned char> scratch(max);
  uint32_t ignored = 0;
  get_message(work, q.get(), found, KVGMO_MSG_UNDER_CURSOR | KVGMO_ACCEPT_TRUNCATED_MSG, max, scratch.data(),
              &ignored, &cc, &reason);
  if (cc != 0 && reason != KVRC_TRUNCATED_MSG_ACCEPTED)
    return tg.exit(queue_failure(work, kRcQueueGet, reason, work->QMName));
  return tg.exit(gone ? kRcNoMore : warning);
}

}  // namespace zvo::channel
