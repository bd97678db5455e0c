// Inquire Channel Status: the current status of channel instances from the
// shared status table, or their saved status from the synchronisation
// records, one response per instance, sent one behind so that the last
// one is marked last.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/command/channel_inquiry.h"
#include "lib/command/channel_support.h"
#include "lib/command/frame.h"
#include "zvo/channel.h"
#include "zvo/command.h"

using namespace zvo::command;
using namespace zvo::command::chl;

namespace {

// Both walks below end on this code; from rrxAccessStatusTable in current_status it means there is
// no status to report.
constexpr uint32_t kRcNoMore = 0x20809901u;
constexpr uint32_t kRcNoFile = 0x20009518u;
constexpr int32_t kRcNoStatus = 3065;
constexpr int32_t kRcInstanceTypeError = 3064;
constexpr size_t kSelectors = 30;
// Six leading slots plus the 30 selectors, so a full selection placed from index 6 ends at index
// 35.
constexpr size_t kSlots = 36;
// The 30 lengths below add up to exactly 512: rows 1 to 12 take 392 bytes and rows 13 to 30 the
// other 120. A new or longer row needs a larger record, because Record does not check its bounds.
constexpr size_t kRecord = 512;

// Position is the key here: the same index picks the selector, its length in kStatusLengths and,
// through index + 1, its row in row_allowed. Record must be filled in this order too.
constexpr int32_t kStatusSelectors[kSelectors] = {3501, 3505, 3506, 1523, 1511, 1528, 1529, 3531, 1531, 1532,
                                                  3532, 1527, 3524, 3525, 1534, 1535, 1536, 1537, 1502, 1563,
                                                  1562, 3528, 3529, 1538, 1539, 1540, 1541, 3530, 1542, 1543};
constexpr int32_t kStatusLengths[kSelectors] = {20, 48, 264, 4, 4, 4, 4, 16, 4, 4, 16, 4, 8, 12, 4,
                                                4,  4,  4,   4, 4, 4, 8, 12, 4, 4, 4, 4, 28, 4, 4};

// The rows (1-based) a response may carry, by instance and channel type.
bool row_allowed(size_t row, bool saved, bool svrconn) {
  // A saved instance has no rows beyond 12, since saved_status fills only the common part.
  if (saved) return svrconn ? (row <= 5 || row == 12) : row <= 12;
  if (!svrconn) return true;
  // A server connection loses rows 6 to 11, 18, 19, 21, 26 and 27: the in-doubt flag, sequence
  // numbers and LUWIDs, the batch figures, the non-persistent speed and the retry counts.
  return row <= 5 || (row >= 12 && row <= 17) || row == 20 || (row >= 22 && row <= 25) || row >= 28;
}

// Translates the stored state byte into the number the reply carries. The mapping is not one to
// one: 7 and 10 both give 2, and a value without a case, such as 11, passes through unchanged.
int32_t public_state(uint8_t state, bool saved, bool owned) {
  switch (state) {
    case 0: return 6;
    case 1: return 1;
    case 2: return 3;
    case 3: return 4;
    case 4: return 5;
    // The one state that depends on its surroundings: 4 while a current instance is owned,
    // otherwise 6, the same answer as state 0.
    case 5: return saved ? 6 : (owned ? 4 : 6);
    case 6: return 7;
    case 7: return 2;
    case 8: return 8;
    case 9: return 13;
    case 10: return 2;
    case 255: return 0;
    default: return state;
  }
}

// The values of one instance in selector order, as the reply builder
// reads them.
class Record {
 public:
  // Zeroed first because a saved instance writes only 392 of the 512 bytes.
  Record() { std::memset(bytes_, 0, sizeof bytes_); }
  // Lays down a blank-padded field: the cursor moves by width, not by n, so a short value cannot
  // shift the rows behind it. Longer text is cut at width.
  void text(const char *p, size_t n, size_t width) {
    std::memset(bytes_ + at_, ' ', width);
    std::memcpy(bytes_ + at_, p, std::min(n, width));
    at_ += width;
  }
  void number(int32_t v) {
    std::memcpy(bytes_ + at_, &v, 4);
    at_ += 4;
  }
  void hex(const uint8_t *p, size_t n) {
    // Sixteen digits and a terminator: each snprintf puts its NUL where the next pair starts, and
    // the last one lands in the 17th byte. Byte 0x0A becomes "0A".
    char buf[17] = {};
    for (size_t i = 0; i < n && i < 8; ++i) std::snprintf(buf + 2 * i, 3, "%02X", p[i]);
    text(buf, 16, 16);
  }
  // Fills two neighbouring rows at once, 8 bytes of time and 12 of date, which is why rows 13 and
  // 14, and 22 and 23, stand together in the tables.
  void time_and_date(int32_t t) {
    char tt[8], dt[12];
    std::memset(tt, ' ', 8);
    std::memset(dt, ' ', 12);
    // A zero time means nothing was recorded, and both fields stay blank.
    if (t != 0) FormatTimeAndDate(&t, tt, dt);
    text(tt, 8, 8);
    text(dt, 12, 12);
  }
  void skip(size_t n) { at_ += n; }
  const uint8_t *data() const { return bytes_; }

 private:
  uint8_t bytes_[kRecord];
  size_t at_ = 0;
};

// The common part (rows 1 to 12) of both instances.
void common_rows(Record &r, const char *name, const char *xmitq, const char *conname, int32_t instance,
                 const rrxSYNC &s, int32_t state) {
  // The calls follow rows 1 to 12 one for one and leave the cursor at byte 392, where
  // current_status goes on with row 13.
  r.text(name, 20, 20);
  r.text(xmitq, 48, 48);
  r.text(conname, 264, 264);
  r.number(instance);
  r.number(s.ChlType);
  r.number(s.Indoubt == 'Y' ? 1 : 0);
  r.number(static_cast<int32_t>(s.LstSeqNo));
  r.hex(s.LstLUWID, 8);
  r.number(static_cast<int32_t>(s.CurMsgs));
  r.number(static_cast<int32_t>(s.CurSeqNo));
  r.hex(s.CurLUWID, 8);
  r.number(state);
}

// The unpacked request. xmitq and conname hold nothing usable until their flag is set, so test
// have_xmitq and have_conname before reading them.
struct Request {
  char name[20];
  NamePrefix prefix;
  bool have_xmitq = false, have_conname = false;
  char xmitq[48];
  char conname[264];
  int32_t instance = pcmINSTANCE_CURRENT;
  // The default answer: the five identity selectors of rows 1 to 5, and 1527, the state, at index
  // 11. A selection is written from index 6.
  int32_t slots[kSlots] = {3501, 3505, 3506, 1523, 1511, 0, 0, 0, 0, 0, 0, 1527};
};

// Sends responses one behind: each match sends the one before it.
class Sender {
 public:
  explicit Sender(pcmCOMMAND_CONTEXT *ctx) : ctx_(ctx) {}
  // Sends what is waiting (not last); false after a failed put.
  bool flush() {
    // Nothing waits before the first match, so that call succeeds without sending.
    if (!waiting_) return true;
    int32_t cc = 0, reason = 0;
    send_data_response(ctx_, ctx_->pReplyBuffer, length_, &cc, &reason);
    // Cleared before the result is checked, so a response whose put failed is not sent a second
    // time.
    waiting_ = false;
    if (cc != pcmCC_OK) {
      reply_error(ctx_, reason);
      return false;
    }
    // Moves on only after a successful put; start_response takes the number for the next response
    // from here.
    ++ctx_->ReplySeqNumber;
    return true;
  }
  // Builds in the context's single reply buffer, over whatever is there. Call flush first, or a
  // response still waiting is lost.
  void build(const Record &r, const int32_t *table, const int32_t *slots) {
    uint8_t *buf = ctx_->pReplyBuffer;
    start_response(ctx_, buf);
    // The parameters start right behind the header, and their number goes into ParmCount, which
    // start_response leaves at 0.
    int32_t length = pcmCMD_HEADER_LENGTH, added = 0;
    pcmBuildMsgParms(static_cast<int32_t>(kSelectors), table, kStatusLengths, static_cast<int32_t>(kSelectors),
                     slots, pcmCMD_INQUIRE_CHANNEL_STATUS, r.data(), &added, &length, buf + length);
    put_i32(buf + offsetof(pcmCMD_HEADER, ParmCount), added);
    length_ = length;
    waiting_ = true;
    ++matches_;
  }
  // Marks the waiting response as last by patching its finished header, then sends it. With three
  // matches, the loop sends the first two and this call the third.
  bool last() {
    if (!waiting_) return true;
    put_i32(ctx_->pReplyBuffer + offsetof(pcmCMD_HEADER, Control), pcmCONTROL_LAST);
    return flush();
  }
  size_t matches() const { return matches_; }
  bool waiting() const { return waiting_; }

 private:
  pcmCOMMAND_CONTEXT *ctx_;
  bool waiting_ = false;
  int32_t length_ = 0;
  size_t matches_ = 0;
};

// Applies the filters of the request together. The queue and connection names compare over their
// full width, blanks included, so "abc" does not match a stored "abcd" and both sides must be
// blank-padded.
bool matches(const Request &q, const char *name, const char *xmitq, const char *conname) {
  if (!prefix_matches(q.prefix, name, 20)) return false;
  if (q.have_xmitq && std::memcmp(q.xmitq, xmitq, 48) != 0) return false;
  if (q.have_conname && std::memcmp(q.conname, conname, 264) != 0) return false;
  return true;
}

void table_for(bool saved, int32_t type, int32_t *table) {
  // A row that is not allowed becomes 0 instead of being removed, so the others keep their index
  // and still line up with the lengths and the record.
  for (size_t i = 0; i < kSelectors; ++i)
    table[i] = row_allowed(i + 1, saved, type == rrxCHLTYPE_SVRCONN) ? kStatusSelectors[i] : 0;
}

// The current instances; false when the command failed (answered).
bool current_status(pcmCOMMAND_CONTEXT *ctx, const Request &q, Sender &out, cccWORK *work) {
  uint32_t rc = rrxAccessStatusTable(0, work);
  // Handled ahead of the general failure, which would map this code to 4032 instead of the
  // no-status reason.
  if (rc == kRcNoMore) {
    reply_error(ctx, kRcNoStatus);
    ctx->LastReason = kRcNoStatus;
    return false;
  }
  if (rc != 0) {
    answer_service_failure(ctx, rc, work);
    return false;
  }
  rrxSTATUS_HANDLE *handle = nullptr;
  bool ok = true;
  for (;;) {
    rrxSTATUS_ENTRY e;
    std::memset(&e, 0, sizeof e);
    // The previous entry is given back only after the next one has been fetched, because the fetch
    // starts from its handle.
    rrxSTATUS_HANDLE *prev = handle;
    rc = rrxGetNextStatusEntry(&handle, reinterpret_cast<uint8_t *>(&e) + rrxSTATUS_DATA_OFFSET, work);
    if (prev != nullptr) rrxReleaseStatusEntry(prev, work);
    if (rc != 0) {
      // The unchanged handle was released just above; clearing it keeps the release after the loop
      // from giving it back twice.
      if (handle == prev) handle = nullptr;
      // Both codes end the walk quietly and keep the matches found so far; others are answered as
      // a failure.
      if (rc != kRcNoMore && rc != 2009) {
        answer_service_failure(ctx, rc, work);
        ok = false;
      }
      // The end of the walk must not stay behind in the work as a pending error.
      work->ErrorBlock.RetCode = 0;
      break;
    }
    const rrxSYNC &s = *rrxSTATUS_SYNC(&e);
    if (!matches(q, e.ChannelName, s.XmitQ, e.ConName)) continue;
    // Sends the previous match before its buffer is reused. It runs only once another match is
    // known, so the final one stays waiting for last().
    if (!out.flush()) {
      ok = false;
      break;
    }
    Record r;
    const bool owned = (e.EntryFlags & rriSF_OWNED) != 0;
    common_rows(r, e.ChannelName, s.XmitQ, e.ConName, pcmINSTANCE_CURRENT, s, public_state(s.State, false, owned));
    r.time_and_date(s.LastMsgTime);
    r.number(s.Msgs);
    r.number(s.BytesSent);
    r.number(s.BytesRcvd);
    r.number(s.Batches);
    r.number(static_cast<int32_t>(e.BatchSize));
    r.number(static_cast<int32_t>(e.HeartbeatInterval));
    r.number(static_cast<int32_t>(e.NonPersistentMsgSpeed));
    r.time_and_date(s.StartTime);
    r.number(s.BufsSent);
    r.number(s.BufsRcvd);
    r.number(s.LongRetriesLeft);
    r.number(s.ShortRetriesLeft);
    char owner[29];
    // Two 8-digit hex numbers and trailing blanks fill the 28-byte row; the 29th byte is for the
    // terminator. A process id of 4660 shows as 00001234.
    std::snprintf(owner, sizeof owner, "%08X%08X            ", static_cast<uint32_t>(s.OwnerPid),
                  static_cast<uint32_t>(s.OwnerTid));
    r.text(owner, 28, 28);
    r.number(owned ? 3 : 0);
    r.number((e.EntryFlags & rriSF_STOP_REQUESTED) != 0 ? 1 : 0);
    int32_t table[kSelectors];
    table_for(false, s.ChlType, table);
    out.build(r, table, q.slots);
  }
  // After a failed flush the current entry is still held, and this gives it back.
  if (handle != nullptr) rrxReleaseStatusEntry(handle, work);
  return ok;
}

// The saved instances; false when the command failed (answered).
bool saved_status(pcmCOMMAND_CONTEXT *ctx, const Request &q, Sender &out, cccWORK *work) {
  if (uint32_t rc = rrxAccessStatusTable(1, work); rc != 0) {
    answer_service_failure(ctx, rc, work);
    return false;
  }
  rrxSYNC_HANDLE *h = nullptr;
  uint32_t rc = rrxOpenSync(1, 0, &h, work);
  // Without a synchronisation file no status was ever saved, so this is answered as no status
  // found, not as a service failure.
  if (rc == kRcNoFile) {
    reply_error(ctx, kRcNoStatus);
    ctx->LastReason = kRcNoStatus;
    return false;
  }
  if (rc != 0) {
    answer_service_failure(ctx, rc, work);
    return false;
  }
  bool ok = true;
  rrxSYNC rec;
  // The walk starts from an all-zero key and then continues from the key of the record read last.
  std::memset(&rec, 0, sizeof rec);
  rrxSYNC_KEY key;
  std::memset(&key, 0, sizeof key);
  for (;;) {
    // Set again for each read because the call receives its address and may change it.
    uint16_t len = sizeof rec;
    rc = rrxReadSync(h, rrxRS_NEXT, sizeof key, &key, nullptr, 0, &len, &rec, work);
    if (rc == kRcNoMore) {
      work->ErrorBlock.RetCode = 0;
      break;
    }
    if (ZVO_FAILED(rc)) {
      answer_service_failure(ctx, rc, work);
      ok = false;
      h = nullptr;  // a failed read closes the file
      break;
    }
    // The key is the leading part of the record. It must be taken before the filters below, or a
    // skipped record would not move the walk forward.
    std::memcpy(&key, &rec, sizeof key);
    // A record whose address starts with a blank names no partner and is not reported as an
    // instance.
    if (rec.Address[0] == ' ') continue;
    if (!matches(q, rec.Channel, rec.XmitQ, rec.Address)) continue;
    if (!out.flush()) {
      ok = false;
      break;
    }
    Record r;
    // Nobody owns a saved instance, so stored state 5 comes out as 6 here.
    common_rows(r, rec.Channel, rec.XmitQ, rec.Address, pcmINSTANCE_SAVED, rec, public_state(rec.State, true, false));
    int32_t table[kSelectors];
    table_for(true, rec.ChlType, table);
    out.build(r, table, q.slots);
  }
  if (h != nullptr) rrxCloseSync(h, work);
  return ok;
}

}  // namespace

// Unpacks and checks the request, picks the selectors, then lets one of the two walks feed a
// Sender and finally sends the response left waiting, marked last. The return value is 1 on
// success and failure alike; the outcome is in pCompCode and pReason.
extern "C" ZVO_API uint32_t pcmInquireChannelStatus(pcmPROCESSOR_ARGS) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmInquireChannelStatus));
  *pCompCode = pcmCC_OK;
  *pReason = 0;
  try {
    const int32_t parm_count = pRequest->ParmCount;
    // Owns the work for the whole command, so each return below also releases the status table and
    // frees the work.
    CommandWork work(pContext);
    if (!work.ok()) {
      reply_error(pContext, pcmRC_STORAGE_NOT_AVAILABLE);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    // The name is required; three filters and one attribute list may follow, which makes five.
    if (!check_counts(pContext, parm_count, 1, 5)) {
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    Request q;
    auto *cur = reinterpret_cast<uint8_t *>(pRequest) + sizeof(pcmCMD_HEADER);
    auto remaining = static_cast<int32_t>(msgLength - sizeof(pcmCMD_HEADER));
    int32_t force = 0, replace = 0, found = 0, ints = 0, bytes = 20, cc = 0, reason = 0;
    int32_t ids[4] = {}, values[4] = {};
    std::memset(q.name, ' ', sizeof q.name);
    // The helper numbers its four checks from 2, so it uses probes 2 to 5; 6 and 7 belong to the
    // internal failures below.
    if (!unpack_channel_name(pContext, &remaining, &cur, zvo::fn19::pcmInquireChannelStatus, 2, q.name)) {
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    int32_t gpos = -1;
    // The name passes if either checker accepts it.
    if (pcmCheckValidNameZVO(q.name, 20, 0, 1, &gpos) != 1 &&
        pcmCheckValidNameCClusSdr(q.name, 20, 0, 1, &gpos) != 1) {
      reply_error(pContext, kRcChannelNameError, pcmPI_PARAMETER_ID, pcmPI_CHANNEL_NAME);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }

    bool have_list = false, failed = false;
    int optional = 0;
    std::vector<int32_t> selection;
    // The type lies at offset 0 and the identifier at offset 8, so both are peeked at before the
    // matching unpacker moves cur. Parameters may therefore come in any order.
    for (int32_t left = parm_count - 1; left > 0 && remaining >= 16 && !failed; --left) {
      const int32_t type = get_i32(cur), id = get_i32(cur + 8);
      if (type == pcmTYPE_INTEGER_LIST) {
        int32_t count = 0;
        const int32_t *vals = nullptr;
        pcmUnpackIntList(pContext, &remaining, &cur, pcmPI_ALL, pcmPI_STATUS_ATTRS, static_cast<int32_t>(kSelectors),
                         kStatusSelectors, &count, &vals, &cc, &reason);
        if (cc != pcmCC_OK) {
          failed = true;
          break;
        }
        have_list = true;
        for (int32_t i = 0; i < count; ++i) selection.push_back(get_i32(vals + i));
        continue;
      }
      // Leaves the rest unread; the check for remaining bytes after the loop then reports a length
      // error.
      if (type != KVCFT_INTEGER && type != KVCFT_STRING) break;
      if (id != pcmPI_XMIT_Q_NAME && id != pcmPI_CONNECTION_NAME && id != pcmPI_CHANNEL_INSTANCE_TYPE) {
        reply_error(pContext, pcmRC_PARM_SEQUENCE_ERROR, pcmPI_PARAMETER_ID, id);
        failed = true;
        break;
      }
      // The list is not counted. A repeated filter is accepted and the later value wins, but four
      // filters without a list reach this failure.
      if (++optional > 3) {
        internal_failure(pContext, zvo::fn19::pcmInquireChannelStatus, 6);
        failed = true;
        break;
      }
      const int32_t one_id[1] = {id};
      const int32_t one_max[1] = {id == pcmPI_XMIT_Q_NAME ? 48 : id == pcmPI_CONNECTION_NAME ? 264 : 4};
      char text[264];
      // Blanks up to the full width let a short value match the fixed-width fields compared in
      // matches().
      std::memset(text, ' ', sizeof text);
      found = ints = 0;
      bytes = static_cast<int32_t>(sizeof text);
      pcmUnpackMsgParms(pContext, 1, &remaining, &cur, 1, one_id, nullptr, one_max, &force, &replace, &found, ids,
                        &ints, values, &bytes, text, &cc, &reason);
      if (cc != pcmCC_OK) {
        failed = true;
        break;
      }
      if (id == pcmPI_XMIT_Q_NAME) {
        std::memcpy(q.xmitq, text, 48);
        q.have_xmitq = true;
      } else if (id == pcmPI_CONNECTION_NAME) {
        std::memcpy(q.conname, text, 264);
        q.have_conname = true;
      } else if (values[0] != pcmINSTANCE_CURRENT && values[0] != pcmINSTANCE_SAVED) {
        reply_error(pContext, kRcInstanceTypeError, pcmPI_PARAMETER_ID, pcmPI_CHANNEL_INSTANCE_TYPE);
        failed = true;
      } else {
        q.instance = values[0];
      }
    }
    if (!failed && remaining != 0) {
      reply_error(pContext, pcmRC_MSG_LENGTH_ERROR);
      failed = true;
    }
    if (failed) {
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    // The requested attributes: the identity of the instance always, then
    // the selection from the seventh slot on.
    const bool all = have_list && selection.size() == kSelectors &&
                     std::equal(selection.begin(), selection.end(), kStatusSelectors);
    // A list equal to the whole table in order is copied from index 0; placed from index 6 it
    // would repeat the five identity selectors.
    if ((!have_list && (pContext->Flags & pcmCTX_ALL_STATUS) != 0) || all) {
      std::copy(kStatusSelectors, kStatusSelectors + kSelectors, q.slots);
    } else if (have_list) {
      // The bound matters when a second list has been appended to the selection: entries beyond
      // index 35 are dropped.
      for (size_t i = 0; i < selection.size() && 6 + i < kSlots; ++i) q.slots[6 + i] = selection[i];
    }
    q.prefix = channel_prefix(q.name);

    Sender out(pContext);
    const bool ok = q.instance == pcmINSTANCE_SAVED ? saved_status(pContext, q, out, work.get())
                                                    : current_status(pContext, q, out, work.get());
    if (!ok) {
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    if (out.matches() == 0) {
      reply_error(pContext, kRcNoStatus);
      pContext->LastReason = kRcNoStatus;
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    // A walk that ended well with a match has built a response after its last flush, so an empty
    // Sender here is an internal error.
    if (!out.waiting()) {
      internal_failure(pContext, zvo::fn19::pcmInquireChannelStatus, 7);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    if (!out.last()) {
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    return tg.exit(1);
  } ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason); return tg.exit(1))
}
