// The sending side of a message channel: messages taken from the
// transmission queue under syncpoint, numbered, cut into segments and
// sent; each batch ended by a confirm exchange; heartbeats while the queue
// is empty and the end once it stayed empty for the disconnect interval.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>

#include "lib/common/trace_guard.h"
#include "lib/common/trace_ids.h"
#include "lib/mca/flow_segments.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"
#include "zvo/mca.h"
#include "zvo/transport.h"

// Runs the sending side of a channel as a loop of passes, each getting one message or finding
// none. A pass opens a batch if needed, works out how long to wait, gets a message, and numbers
// and sends it in segments. The last segment of a full batch is held back and handed to the
// confirm exchange. One Sender carries the state between the steps, while counters in the session
// and the sync image persist beyond it. A second thread may run the same loop on the same session,
// and the two take turns moving batches.
static_assert(ccxTSH_TYPE_OFFSET == offsetof(TSH, SegType) && ccxTSH_FLAGS_OFFSET == offsetof(TSH, ControlFlags1));
// The transport has its own constants for the segment layout, and the build stops if the two sets
// differ.
static_assert(ccxTSH_TYPE_MESSAGE == rriSEG_MESSAGE && ccxTSH_FLAG_CONFIRM == rriTSH_CONFIRM);

// Header conversion belongs to the conversion area; without it headers go
// unconverted, as a failed conversion would leave them.
namespace zvo::mca::flow {

namespace {

constexpr int32_t kReasonNoXmitHeader = 271;
constexpr int32_t kReasonTooLong = 2218;
constexpr uint32_t kMaxWait = 999'999'999;
// So many messages in a row below half the large buffer's size cause it to be freed.
constexpr int kSmallMessagesBeforeFree = 10;
constexpr uint32_t kAdminCommandDelete = 24;
// wait_turn treats this code as a normal end of the channel, not as an error to return.
constexpr uint32_t kRcEnding = 0x10009528u;

// Read atomically because the session is shared between the two sending threads.
bool duow(RSES *s) { return (std::atomic_ref<uint8_t>(s->SessFlags).load() & rriSESS_DUOW) != 0; }
const char *thread_mark(cccWORK *w) { return has_flag(w, cccWF_SECOND_THREAD) ? "s" : " "; }

// Everything one sending thread remembers between passes. It holds pointers into the session and
// its status, and owns the segment and large buffers.
struct Sender {
  cccWORK *w;
  RSES *s;
  rrxSYNC *img;
  rrxCHANNEL_DEF *def;
  // Points at the handle in the session that belongs to this thread, so a reopen replaces it there
  // too.
  KVHOBJ *xmitq;
  int32_t get_options = 0;
  uint32_t disc_ms = 0, hb_ms = 0;
  void *seg = nullptr;
  // Room for message data in one segment, after the exit's reserve and the headers.
  uint32_t space = 0;
  void *large = nullptr;
  uint32_t large_size = 0;
  // True while messages are got straight into the segment buffer, which saves a copy. A message
  // that does not fit sends later gets to the large buffer.
  bool in_segment = true;
  int small_count = 0;
  // Wait time asked for since the last message, in milliseconds; it is measured against the
  // disconnect interval.
  int64_t waited = 0;
  uint64_t batch_start = 0;
  // The last segment of the batch is built but unsent; it goes out with the confirm request.
  bool held = false;
  uint32_t held_length = 0;
  bool end_of_batch = false, heartbeat = false, stop = false;
  bool new_batch = true;
  // False makes the next get return at once if the queue is empty.
  bool wait_bit = true;
};

uint64_t millis() {
  // The two halves are joined before the division, so the result keeps growing when the low half
  // wraps.
  xcsTIME t{};
  xcsQueryTime(&t);
  return ((uint64_t{t.High} << 32) | t.Low) / 1000;
}

// May be called without a buffer. Any pointer into the large buffer is dead afterwards, so callers
// use it after their last copy.
void free_large(Sender &x) {
  if (x.large == nullptr) return;
  cccFreeMemOwner(x.w, x.w, kComponent, &x.large);
  x.large = nullptr;
  x.large_size = 0;
  x.small_count = 0;
}

// The factor by which text may grow on conversion to the CCSID. If its type cannot be found, no
// growth is assumed.
uint32_t expansion_factor(uint32_t ccsid) {
  uint32_t kind[2] = {0, 0};
  if (xcsQueryCCSIDType(ccsid, kind) != 0) return 1;
  if (kind[0] == xcsCCSID_UTF8) return 3;
  if (kind[0] == xcsCCSID_UTF16 || kind[0] == xcsCCSID_DBCS) return 2;
  if (kind[1] == 2 || kind[1] == 3) return 2;
  return 1;
}

uint32_t make_large(Sender &x, uint32_t data_length) {
  // Rounds up to the next 4096 bytes beyond the length, then multiplies: 5000 bytes for a UTF-8
  // partner give 8192 * 3 = 24576. An exact 4096 still becomes 8192.
  const uint64_t size = ((uint64_t{data_length} + 4096) / 4096 * 4096) * expansion_factor(x.s->RemoteCCSID);
  if (size > 0x7FFFFFFF) return record(x.w, cccRC_NO_WORK);
  // The old buffer goes before the new one is allocated. Its contents are not kept, as the caller
  // gets the message again.
  free_large(x);
  void *p = nullptr;
  const uint32_t rc = cccGetMem(x.w, kComponent, kMemLargeBuffer, static_cast<uint32_t>(size), 0, &p);
  if (rc != 0 || p == nullptr) return record(x.w, rc != 0 ? rc : cccRC_NO_WORK);
  x.large = p;
  x.large_size = static_cast<uint32_t>(size);
  return 0;
}

void fill_segment(Sender &x, uint8_t *seg, uint8_t flags, uint32_t msg_length, uint32_t index, uint32_t bytes) {
  build_tsh(seg, rriSEG_MESSAGE, flags, x.img->CurLUWID, x.s->LocalCCSID);
  uint8_t *msh = seg + rriTSH_LENGTH;
  std::memcpy(msh, rriMSH_EYECATCHER, 4);
  store_le32(msh + offsetof(MSH, SeqNumber), x.img->CurSeqNo);
  // The length excludes the transmission header, although that header travels as part of the first
  // segment's data.
  store_le32(msh + offsetof(MSH, MsgLength), msg_length - rriXMIT_HEADER_LENGTH);
  store_le32(msh + offsetof(MSH, SegIndex), index);
  store_le32(msh + offsetof(MSH, SegDataLength), bytes);
}

bool batch_full(Sender &x) {
  // Counts messages read, not sent, so those put on the dead-letter queue fill the batch too. A
  // batch size of 0 or less counts as 1.
  return x.end_of_batch || x.s->MsgsRead >= static_cast<uint32_t>(x.def->BatchSize > 0 ? x.def->BatchSize : 1);
}

// A message that is not sent goes to the dead-letter queue; its get stays
// in the batch and is committed with it.
uint32_t dead_letter(Sender &x, uint8_t *msg, uint32_t length, KVMD *get_md, int32_t reason, bool sync_msg,
                     bool whole = false) {
  // A message without a usable transmission header is stored as it came, under the descriptor of
  // the get. Otherwise the header is stripped and its own destination and descriptor are used.
  if (whole || length < rriXMIT_HEADER_LENGTH) {
    return rriAddDLQMessage(x.w, nullptr, nullptr, get_md, msg, length, static_cast<uint32_t>(reason), sync_msg);
  }
  XmitParts p = xmit_parts(msg);
  return rriAddDLQMessage(x.w, p.qmgr, p.qname, &p.md, msg + rriXMIT_HEADER_LENGTH, length - rriXMIT_HEADER_LENGTH,
                          static_cast<uint32_t>(reason), sync_msg);
}

// Tells monitoring that a message could not be converted for the partner,
// naming the format of the message itself (the one inside the
// transmission header when there is one).
void conversion_event(Sender &x, const uint8_t *msg, uint32_t length, const KVMD &get_md, int32_t reason) {
  char format[8];
  std::memcpy(format, get_md.Format, sizeof format);
  // The length is tested first, since a shorter message has no embedded descriptor to read.
  if (length >= rriXMIT_HEADER_LENGTH && std::memcmp(msg, KVXQH_STRUC_ID, 4) == 0)
    std::memcpy(format, xmit_parts(msg).md.Format, sizeof format);
  rriEvent(rriEVT_CONVERSION_ERROR, static_cast<uint32_t>(reason), x.def->ChannelName, format, x.w, nullptr);
}

// The body of a pass for a message got: checks, numbering, segments.
uint32_t send_message(Sender &x, uint8_t *msg, uint32_t length, uint32_t buffer_length, KVMD *get_md, bool sync_msg,
                      bool *consumed) {
  *consumed = false;
  const bool valid = length >= rriXMIT_HEADER_LENGTH && std::memcmp(msg, KVXQH_STRUC_ID, 4) == 0 &&
                     std::memcmp(msg + KVXQH_LENGTH, KVMD_STRUC_ID, 4) == 0;
  if (!valid) {
    if (x.def->ChlType == rrxCHLTYPE_CLUSSDR && std::memcmp(get_md->Format, KVFMT_ADMIN, 8) == 0) {
      // A notice of the cluster cache: consumed with the batch, never sent.
      if (length >= 16 && load_le32(msg + 12) == kAdminCommandDelete)
        publish_cluster_state(x.w, rrxSTATUS_SYNC(x.s->pStatus)->State);
      *consumed = true;
      return 0;
    }
    uint32_t is_dlq = 0;
    uint32_t rc = rriIsQtheDlq(x.w, x.def->XmitQ, &is_dlq);
    if (rc != 0) return rc;
    // Putting the message on the dead-letter queue would place it on the very queue being read and
    // bring it back, so the channel fails instead.
    if (is_dlq != 0) return record(x.w, rriRC_BAD_XMIT_HEADER, 0, 0, Text(channel_name(x.w), 20));
    rc = dead_letter(x, msg, length, get_md, kReasonNoXmitHeader, sync_msg, true);
    if (rc != 0) return rc;
    // take_result has already counted this message as read, so the check includes it.
    if (batch_full(x)) x.end_of_batch = true;
    *consumed = true;
    return 0;
  }
  const bool list = is_dist_list(msg, length);
  if (list && (x.s->Flags2 & rriID2_DIST_LISTS) == 0) {
    // Put back as single messages, committed with this batch and sent one
    // by one after it.
    const uint32_t rc = rriExpandMsgList(x.w, get_md, msg, length);
    if (rc != 0) return rc;
    x.end_of_batch = true;
    *consumed = true;
    return 0;
  }
  // The limit applies to the message alone, so the header is added, in 64 bits to keep the sum
  // from wrapping.
  const uint64_t limit = uint64_t{static_cast<uint32_t>(x.def->MaxMsgLength)} + rriXMIT_HEADER_LENGTH;
  if (length > limit) {
    const uint32_t rc = list ? dead_letter_list(x.w, msg, length, kReasonTooLong)
                             : dead_letter(x, msg, length, get_md, kReasonTooLong, sync_msg);
    if (rc != 0) return rc;
    if (batch_full(x)) x.end_of_batch = true;
    *consumed = true;
    return 0;
  }
  if (x.s->MsgExitCount == 0) {
    // Without an exit, the user identifier in the embedded descriptor goes out in upper case.
    cccUpper(msg + KVXQH_LENGTH + offsetof(KVMD1, UserIdentifier), 12);
  } else {
    void *out = msg;
    int32_t feedback = 0;
    uint32_t action = 0, out_length = length;
    const uint32_t rc = rriCallMsgExit(x.w, buffer_length, &out_length, msg, &out, &feedback, &action);
    if (rc != 0) return rc;
    if (out != nullptr && out != msg) {
      // The exit's buffer holds the message from now on.
      msg = static_cast<uint8_t *>(out);
      // The message no longer lies in the segment buffer, so the code below copies it there piece
      // by piece.
      x.in_segment = false;
    }
    length = out_length;
    // The exit may have changed length and contents, so the checks made before it are repeated.
    const bool headed = length >= rriXMIT_HEADER_LENGTH && std::memcmp(msg, KVXQH_STRUC_ID, 4) == 0 &&
                        std::memcmp(msg + KVXQH_LENGTH, KVMD_STRUC_ID, 4) == 0;
    if (feedback != 0 || length > limit || !headed) {
      // The exit's own feedback takes precedence, then a missing header, then the length.
      const int32_t reason = feedback != 0 ? feedback : headed ? kReasonTooLong : kReasonNoXmitHeader;
      const uint32_t drc = headed && is_dist_list(msg, length)
                               ? dead_letter_list(x.w, msg, length, reason)
                               : dead_letter(x, msg, length, get_md, reason, sync_msg, !headed);
      if (drc != 0) return drc;
      if (batch_full(x)) x.end_of_batch = true;
      *consumed = true;
      return 0;
    }
  }
  uint8_t *md1 = msg + KVXQH_LENGTH;
  // Only messages whose format starts with KV are taken to have headers to convert.
  if (x.s->DoConvert != 0 && std::memcmp(md1 + offsetof(KVMD1, Format), "KV", 2) == 0) {
    rriCONVERT_CONTEXT ctx{};
    ctx.LocalCCSID = x.s->LocalCCSID;
    ctx.OuterCCSID = ctx.CurCCSID = load_le32(md1 + offsetof(KVMD1, CodedCharSetId));
    ctx.OuterEncoding = ctx.CurEncoding = load_le32(md1 + offsetof(KVMD1, Encoding));
    std::memcpy(ctx.Format, md1 + offsetof(KVMD1, Format), 8);
    ctx.TargetCCSID = x.s->RemoteCCSID;
    ctx.TargetEncoding = x.s->RemoteEncoding;
    // Points into the message's own descriptor, not at a copy, so whatever is stored there goes
    // out with the message.
    ctx.pPrevCCSID = md1 + offsetof(KVMD1, CodedCharSetId);
    ctx.pPrevEncoding = md1 + offsetof(KVMD1, Encoding);
    ctx.PrevFieldsEncoding = rriENCODING_NATIVE;
    // A failure to convert must not remain as the pending error, because the return code of the
    // channel is taken from this block at the end.
    const rrxERROR saved = x.w->ErrorBlock;
    if (rriConvertMsgHdrs(x.w, rriHDRS_CHANNEL, &ctx, length - rriXMIT_HEADER_LENGTH, msg + rriXMIT_HEADER_LENGTH) != 0)
      x.w->ErrorBlock = saved;  // sent unconverted
  }

  if (sync_msg) {
    const uint32_t n = x.img->CurMsgs;
    const uint32_t room = static_cast<uint32_t>(x.def->BatchSize > 0 ? x.def->BatchSize : 1);
    // The slot number is the count so far. The test keeps the 24-byte entries within the batch
    // size.
    if (n < room) {
      std::memcpy(reinterpret_cast<uint8_t *>(x.s->pSync) + offsetof(rrxSYNC, MsgidsArray) + 24 * n, get_md->MsgId,
                  24);
      x.img->CurMsgs = n + 1;
      x.img->Length = static_cast<uint16_t>(x.img->Length + 24);
    }
  }
  ++x.s->MsgsSent;
  // A requested number is used as it stands, without adding 1, and is cleared so that it applies
  // to one message only.
  if (x.s->ResetSeqNumber != 0) {
    x.img->CurSeqNo = x.s->ResetSeqNumber;
    x.s->ResetSeqNumber = 0;
    debug_line(x.w, cccDBG_SEQUENCE, "[%d%s] Sending(%u) RESET!\n", 0, " ", x.img->CurSeqNo);
  } else {
    ++x.img->CurSeqNo;
    debug_line(x.w, cccDBG_SEQUENCE, "[%d%s] Sending(%u)\n", 0, " ", x.img->CurSeqNo);
  }
  const uint32_t wrap = static_cast<uint32_t>(x.def->SeqNumberWrap > 0 ? x.def->SeqNumberWrap : 999999999);
  // The number after the wrap value is 1, never 0. A wrap value of 0 or less stands for 999999999.
  if (x.img->CurSeqNo > wrap) x.img->CurSeqNo = 1;

  auto *seg = static_cast<uint8_t *>(x.seg);
  const uint32_t max = x.s->MaxTransSize;
  // The message was got in place behind the headers and fits, so one segment marked first and last
  // carries it without copying.
  if (msg == seg + rriMESSAGE_DATA_OFFSET) {
    fill_segment(x, seg, rriTSH_FIRST | rriTSH_LAST, length, 0, length);
    if (batch_full(x)) {
      x.held = true;
      // Not sent here: end_batch passes the segment to rriConfirm so that the last data and the
      // confirm request go together.
      x.held_length = length + rriMESSAGE_DATA_OFFSET;
      x.end_of_batch = true;
      return 0;
    }
    return send_segment(x.w, seg, length + rriMESSAGE_DATA_OFFSET, max, false, true);
  }
  // Rounds up to the number of segments and spreads the data evenly. With 70000 bytes and room for
  // 32000 there are 3 segments of 23334, 23334 and 23332 bytes.
  const uint32_t n = (length - 1) / x.space + 1;
  uint32_t per = length / n + 1;
  // Needed when the length divides exactly: 64000 bytes in 2 segments would give 32001 each.
  if (per > x.space) per = x.space;
  uint32_t offset = 0;
  for (uint32_t i = 0; i < n; ++i) {
    const bool last = i + 1 == n;
    const uint32_t bytes = last ? length - offset : per;
    uint8_t flags = 0;
    if (i == 0) flags |= rriTSH_FIRST;
    if (last) flags |= rriTSH_LAST;
    fill_segment(x, seg, flags, length, i, bytes);
    std::memcpy(seg + rriMESSAGE_DATA_OFFSET, msg + offset, bytes);
    offset += bytes;
    if (last && batch_full(x)) {
      x.held = true;
      x.held_length = bytes + rriMESSAGE_DATA_OFFSET;
      x.end_of_batch = true;
      break;
    }
    const uint32_t rc = send_segment(x.w, seg, bytes + rriMESSAGE_DATA_OFFSET, max, false, last);
    if (rc != 0) return rc;
  }
  // A message that fitted one segment lets the next get go straight into the segment buffer again.
  if (n == 1) x.in_segment = true;
  if (x.large != nullptr) {
    if (length < x.large_size / 2) {
      // Comes after the last copy, since the message itself may lie in the large buffer.
      if (++x.small_count >= kSmallMessagesBeforeFree) free_large(x);
    } else {
      x.small_count = 0;
    }
  }
  return 0;
}

// A cluster sender about to close looks once more for a message of its own
// on the shared cluster transmission queue.
bool late_message(Sender &x) {
  // Announces the closing before looking. When a message is found, no_message sets the state back
  // to ready.
  set_channel_state(x.w, rriSTATE_CLOSING);
  KVMD md = KVMD_DEFAULT;
  md.Version = KVMD_VERSION_2;
  // Messages for this channel on the shared queue are picked out by a correlation id made of its
  // 20-byte name and 4 blanks.
  std::memcpy(md.CorrelId, x.def->ChannelName, 20);
  std::memset(md.CorrelId + 20, ' ', 4);
  KVGMO gmo = KVGMO_DEFAULT;
  gmo.Version = KVGMO_VERSION_2;
  // Browsing with a buffer of length 0 leaves the message on the queue; a truncated result is
  // enough to prove that one is there.
  gmo.Options = KVGMO_BROWSE_FIRST | KVGMO_ACCEPT_TRUNCATED_MSG;
  gmo.MatchOptions = KVMO_MATCH_MSG_ID | KVMO_MATCH_CORREL_ID;
  int32_t len = 0, cc = 0, reason = 0;
  KVGET(x.w->hConn, *x.xmitq, &md, &gmo, 0, nullptr, &len, &cc, &reason);
  return cc != KVCC_FAILED || reason == KVRC_TRUNCATED_MSG_ACCEPTED;
}

uint32_t reopen_xmitq(Sender &x, int32_t reason_in) {
  (void)reason_in;
  int32_t cc = 0, reason = 0;
  // The result is not checked, as the old handle may already be unusable; the open below
  // overwrites both codes.
  KVCLOSE(x.w->hConn, x.xmitq, KVCO_NONE, &cc, &reason);
  KVOD od = KVOD_DEFAULT;
  std::memcpy(od.ObjectName, x.def->XmitQ, 48);
  std::memcpy(od.ObjectQMgrName, x.w->QMName, 48);
  const bool shared = x.def->ChlType == rrxCHLTYPE_CLUSSDR || (x.w->Config.Flags & cccCFG_NO_PIPELINE) == 0;
  // The new handle stays local until the open succeeds, so a failure does not store it in the
  // session.
  KVHOBJ h = KVHO_UNUSABLE_HOBJ;
  KVOPEN(x.w->hConn, &od, xmitq_open_options(x.def, shared ? 0x287A : 0x2874), &h, &cc, &reason);
  if (cc == KVCC_FAILED)
    return record(x.w, rriRC_OPEN_FAILED, reason, 0, Text(), Text(x.def->XmitQ, 48), Text(x.w->QMName, 48));
  *x.xmitq = h;
  return 0;
}

uint32_t end_batch(Sender &x) {
  if (x.held) {
    rrxSYNC *img = x.img;
    // A held message has not passed through send_segment, so it is counted and timed here.
    img->Msgs += 1;
    img->LastMsgTime = static_cast<int32_t>(clock_now());
  }
  if (x.heartbeat) {
    // A heartbeat means the queue was empty, so memory kept for busy times is given back.
    free_large(x);
    if (x.w->pQueueCache != nullptr) rriFreeQueueArray(x.w);
  }
  void *seg = x.seg;
  // The segment belongs to rriConfirm from here on. Clearing the pointer keeps send_data from
  // releasing it again, and open_batch allocates a new one.
  x.seg = nullptr;
  const uint32_t rc = rriConfirm(x.w, seg, x.held ? x.held_length : 0, x.held ? 0 : 1, x.heartbeat ? 1 : 0);
  x.held = false;
  x.new_batch = true;
  return rc;
}

bool closing_state(Sender &x) {
  const uint8_t st = x.img->State;
  return st == rriSTATE_DISABLED || st == rriSTATE_CLOSING;
}

// What a pass does next: go on to the batch end, start the next pass at
// once, or leave the loop with the result.
enum class Pass { kGoOn, kAgain, kLeave };

// A get of one pass: what it asked for and what it got.
struct Get {
  KVMD md = KVMD_DEFAULT;
  KVGMO gmo = KVGMO_DEFAULT;
  uint8_t *buffer = nullptr;
  uint32_t buffer_length = 0;
  int32_t data_length = 0, empty = 0, cc = 0, reason = 0;
  bool sync_msg = false;
};

// The first thread builds the distribution-list support and, when the
// session is pipelined, starts the second thread.
uint32_t start_threads(Sender &x) {
  uint32_t rc = rriInitDistList(x.w, x.def->XmitQ, 1);
  if (rc != 0) return rc;
  // Either both sides agreed on pipelining, or the configuration asks for it anyway, which counts
  // only on TCP.
  const bool pipelined = (x.s->Flags2 & rriID2_PIPELINE) != 0 ||
                         ((x.w->Config.Flags & cccCFG_PIPELINE_ANYWAY) != 0 && x.s->pConv->TransportType == ccxTT_TCP);
  if (pipelined) return rriStartSendThread2(x.w);
  return 0;
}

// A pipelined thread waits for its turn to move a batch.
Pass wait_turn(Sender &x, uint32_t *result) {
  // A thread that already holds the transfer goes straight on, as on later passes of the same
  // batch.
  if (duow(x.s) && !has_flag(x.w, cccWF_TRANSFER_HELD)) {
    const uint32_t rc = rriWaitTransfer(x.w, 1);
    if (rc != 0) {
      // An ending session leaves the loop with the result still 0.
      if (rc != kRcEnding) *result = rc;
      return Pass::kLeave;
    }
  }
  return Pass::kGoOn;
}

// A new batch: a buffer, cleared counters, a new unit of work id.
Pass open_batch(Sender &x, uint32_t *result) {
  RSES *s = x.s;
  cccWORK *w = x.w;
  *result = alloc_buffer(w, s->MaxTransSize, &x.seg);
  if (*result != 0) return Pass::kLeave;
  // Cannot go below zero, because send_data refuses a transmission size that does not exceed the
  // reserve and the headers.
  x.space = s->MaxTransSize - (s->SendExitReserve + rriMESSAGE_DATA_OFFSET);
  x.held = x.end_of_batch = x.heartbeat = false;
  x.wait_bit = true;
  // A batch that read nothing, such as one that ended in a heartbeat, leaves its unit of work id
  // for reuse. The test must precede the clearing of the counters below.
  if (s->MsgsRead != 0) {
    const uint32_t rc = xcsGetUniqueTag(x.img->CurLUWID, w->Subpool);
    if (rc != 0) {
      *result = record(w, rc);
      return Pass::kLeave;
    }
    debug_line(w, cccDBG_TRANSACTIONS, "[%d%s] New Transaction\n", 0, " ");
  }
  s->MsgsRead = s->MsgsSent = s->SyncMsgs = 0;
  x.img->CurMsgs = 0;
  x.img->Msgids = 0;
  x.new_batch = false;
  if ((s->XferFlags & rriXF_NO_MESSAGE_YET) != 0) {
    build_txn_id(w, "runkvchl", s->TxnId);
    // Held by the session, not the thread: on a pipelined channel the
    // first message may go with the other thread's batch, after this one's
    // heartbeats.
    s->ResetSeqNumber = static_cast<uint32_t>(x.def->NewSeqNum > 0 ? x.def->NewSeqNum : 0);
    s->XferFlags &= static_cast<uint8_t>(~rriXF_NO_MESSAGE_YET);
  }
  return Pass::kGoOn;
}

// How long this pass's get waits (-1 without limit).
int64_t get_wait(Sender &x, int &other_confirming, bool *waits_for_other) {
  RSES *s = x.s;
  int64_t wait = 0;
  *waits_for_other = false;
  if (duow(s) && (std::atomic_ref<uint8_t>(s->ConfirmFlags).load() & rriCF_CONFIRMING) != 0) {
    // The other thread is confirming: this batch opens when that is
    // nearly done.
    x.wait_bit = true;
    const int64_t avg = s->ConfirmTimeAvg;
    // The wait grows with the passes already spent: an average of 200 ms and a count of 3 give 600
    // ms. It is capped at 10 seconds, and without an average it is 50 ms.
    wait = other_confirming < 2 ? avg : other_confirming * avg;
    if (wait > 10000) wait = 10000;
    if (wait <= 0) wait = 50;
    *waits_for_other = true;
    debug_line(x.w, cccDBG_PIPELINING, "[%d%s] Other thread confirming(%d)- waiting(%dms)\n", 0, thread_mark(x.w),
               other_confirming, static_cast<int>(wait));
  } else if (other_confirming = 0; !x.wait_bit) {
    // The init statement above also clears the count of passes spent waiting for the other thread,
    // for this and the later branches. Here the get would not wait, but with no message id
    // recorded in the batch it waits up to a second.
    if (x.img->CurMsgs == 0) {
      x.wait_bit = true;
      wait = 1000;
    }
  } else if (x.def->BatchInterval > 0 && s->MsgsRead > 0) {
    const uint64_t now_ms = millis();
    // A clock that went backwards counts as no time elapsed. With an interval of 500 ms and 120 ms
    // gone, the get waits 380 ms.
    const int64_t elapsed = now_ms >= x.batch_start ? static_cast<int64_t>(now_ms - x.batch_start) : 0;
    wait = x.def->BatchInterval - elapsed;
    if (wait < 0) wait = 0;
  } else if (x.hb_ms == 0) {
    wait = x.disc_ms == 0 ? -1 : x.disc_ms;
  } else {
    wait = x.hb_ms;
    // Cuts the last heartbeat period short: at 4000 ms per heartbeat and 10000 ms to disconnect,
    // the third wait is 2000 ms.
    if (x.disc_ms != 0 && static_cast<int64_t>(x.disc_ms) - x.waited < wait) wait = x.disc_ms - x.waited;
    if (wait < 0) wait = 0;
  }
  if (wait != -1) {
    if (wait > kMaxWait) wait = kMaxWait;
    // Added in advance, before the get runs; a message that arrives sets the sum back to 0. An
    // unlimited wait adds nothing.
    x.waited += wait;
  }
  return wait;
}

// Converted, the message would not fit: converted again in a buffer with
// room for its growth.
Pass reconvert(Sender &x, Get &g, uint32_t *result) {
  cccWORK *w = x.w;
  RSES *s = x.s;
  debug_line(w, cccDBG_TRANSFER, "Message was too big for buffer - reconverting with larger buffer\n");
  // The data length may exceed what the buffer received, so the smaller of the two is copied.
  const uint32_t have = std::min(static_cast<uint32_t>(g.data_length < 0 ? 0 : g.data_length), g.buffer_length);
  const uint64_t size = ((uint64_t{have} + 4096) / 4096 * 4096) * expansion_factor(s->RemoteCCSID);
  void *p = nullptr;
  const uint32_t rc =
      size > 0x7FFFFFFF ? cccRC_NO_WORK : cccGetMem(w, kComponent, kMemLargeBuffer, static_cast<uint32_t>(size), 0, &p);
  if (rc != 0 || p == nullptr) {
    *result = record(w, rc != 0 ? rc : cccRC_NO_WORK);
    return Pass::kLeave;
  }
  // The message may lie in the old large buffer, so the copy has to come before free_large.
  std::memcpy(p, g.buffer, have);
  int32_t len = static_cast<int32_t>(have), warning = 0;
  // Replaces the completion and reason codes of the get, so take_result judges the outcome of this
  // second conversion.
  vpiConvertData(w->hConn, static_cast<int32_t>(s->RemoteEncoding), s->RemoteCCSID, g.gmo.Options, &g.md, p, &len,
                 static_cast<int32_t>(size), &g.cc, &g.reason, &warning);
  free_large(x);
  x.large = p;
  x.large_size = static_cast<uint32_t>(size);
  x.in_segment = false;
  g.buffer = static_cast<uint8_t *>(p);
  g.buffer_length = x.large_size;
  g.data_length = len;
  return Pass::kGoOn;
}

// The get of one message from the transmission queue, converted for the
// partner when the channel converts.
Pass get_message(Sender &x, Get &g, int64_t wait, bool fast, uint32_t *result) {
  cccWORK *w = x.w;
  RSES *s = x.s;
  g.md.Version = KVMD_VERSION_2;
  g.gmo.Version = KVGMO_VERSION_2;
  g.gmo.MatchOptions = KVMO_MATCH_MSG_ID | KVMO_MATCH_CORREL_ID;
  g.gmo.Options = x.get_options;
  // A get without the wait option also tells no_message that an empty queue should end the batch.
  if (!x.wait_bit) g.gmo.Options &= ~KVGMO_WAIT;
  g.gmo.WaitInterval = static_cast<int32_t>(wait);
  if (x.def->ChlType == rrxCHLTYPE_CLUSSDR) {
    std::memcpy(g.md.CorrelId, x.def->ChannelName, 20);
    std::memset(g.md.CorrelId + 20, ' ', 4);
  }
  if (x.def->DataConversion == 1) {
    g.gmo.Options |= KVGMO_CONVERT;
    g.md.CodedCharSetId = s->RemoteCCSID;
    g.md.Encoding = static_cast<int32_t>(s->RemoteEncoding);
  }
  // The large buffer is used only once a message has not fitted the segment.
  if (x.in_segment || x.large == nullptr) {
    g.buffer = static_cast<uint8_t *>(x.seg) + rriMESSAGE_DATA_OFFSET;
    g.buffer_length = x.space;
  } else {
    g.buffer = static_cast<uint8_t *>(x.large);
    g.buffer_length = x.large_size;
  }
  debug_line(w, cccDBG_TRANSFER, "[%d%s] KVGET(%dms) Read(%u) Sent(%u)\n", 0, " ", static_cast<int>(wait),
             s->MsgsRead, s->MsgsSent);
  lpiSPIGet(w->hConn, *x.xmitq, &g.md, &g.gmo, static_cast<int32_t>(g.buffer_length), g.buffer, &g.data_length,
            &g.empty, &g.cc, &g.reason);
  debug_line(w, cccDBG_TRANSFER, "[%d%s] KVGET CC(%d) RC(%d) QueueEmpty = %s\n", 0, " ", g.cc, g.reason,
             g.empty != 0 ? "yes" : "no");
  if (g.cc == KVCC_WARNING && x.def->DataConversion == 1 &&
      (g.reason == KVRC_NOT_CONVERTED || g.reason == KVRC_CONVERTED_MSG_TOO_BIG ||
       g.reason == KVRC_CONVERTED_STRING_TOO_BIG)) {
    if (reconvert(x, g, result) == Pass::kLeave) return Pass::kLeave;
  }
  refresh_now();
  // The batch interval runs from the first message; the read count is still 0 here because
  // take_result raises it later.
  if (x.def->BatchInterval > 0 && g.cc == KVCC_OK && s->MsgsRead == 0) x.batch_start = millis();
  // On a fast channel only persistent messages are got under syncpoint, so only those need to be
  // committed with the batch.
  g.sync_msg = !fast || g.md.Persistence == KVPER_PERSISTENT;
  // The get also reports that the queue is now empty, so the batch can end with this message
  // without another get.
  if (g.cc == KVCC_OK && g.empty != 0 && (x.img->CurMsgs > 0 || g.sync_msg) && x.def->BatchInterval <= 0)
    x.end_of_batch = true;
  return Pass::kGoOn;
}

// No message came: the batch ends, a heartbeat goes, the wait goes on for
// the other thread, or the channel ends after its disconnect interval.
void no_message(Sender &x, const Get &g, bool waits_for_other, int &other_confirming) {
  cccWORK *w = x.w;
  RSES *s = x.s;
  if (!(g.gmo.Options & KVGMO_WAIT)) {
    // The queue ran dry after at least one message, so what was sent is confirmed now.
    if (s->MsgsRead > 0) x.end_of_batch = true;
    x.wait_bit = true;
  } else if (x.disc_ms == 0 || x.waited < static_cast<int64_t>(x.disc_ms)) {
    if (s->MsgsRead == 0) {
      if (waits_for_other) {
        // Lengthens the next wait in get_wait instead of sending a heartbeat while the other
        // thread confirms.
        ++other_confirming;
      } else if (x.hb_ms != 0) {
        debug_line(w, cccDBG_TRANSFER, "[%d%s] Issue Heartbeat\n", 0, " ");
        x.heartbeat = true;
        x.end_of_batch = true;
      }
    } else if (!duow(s) || (std::atomic_ref<uint8_t>(s->ConfirmFlags).load() & rriCF_CONFIRMING) == 0) {
      // Nothing holds this batch back any longer, so it ends although it is not full.
      x.end_of_batch = true;
      other_confirming = 0;
    } else {
      debug_line(w, cccDBG_PIPELINING, "[%d%s] Other thread still confirming\n", 0, thread_mark(w));
      // The batch stays open, and the next pass looks for more messages while the other thread
      // finishes.
      x.wait_bit = false;
      ++other_confirming;
    }
  } else if (x.def->ChlType == rrxCHLTYPE_CLUSSDR && late_message(x)) {
    // A message came as the interval ran out: the channel goes on.
    set_channel_state(w, rriSTATE_READY);
    x.waited = 0;
  } else {
    record(w, rriRC_DISCONNECTED, 0, 0, Text(channel_name(w), 20));
    // The recorded code stays in the error block, where send_data finds its return value.
    x.stop = true;
  }
}

// What the get's result means for the batch and the channel.
Pass take_result(Sender &x, Get &g, bool waits_for_other, int &other_confirming, uint32_t *result) {
  cccWORK *w = x.w;
  RSES *s = x.s;
  const int32_t cc = g.cc, reason = g.reason;
  if (cc == KVCC_OK) {
    x.waited = 0;
    if (x.def->BatchInterval <= 0) x.wait_bit = false;
    // Raised before send_message, whose batch_full checks must include this message.
    ++s->MsgsRead;
    if (g.buffer == static_cast<uint8_t *>(x.large)) x.in_segment = false;
    bool consumed = false;
    const uint32_t rc = send_message(x, g.buffer, static_cast<uint32_t>(g.data_length), g.buffer_length, &g.md,
                                     g.sync_msg, &consumed);
    if (rc != 0) {
      *result = rc;
      return Pass::kLeave;
    }
    // A consumed message was not sent, but its get is under syncpoint and still has to be
    // committed with the batch.
    if (consumed && g.sync_msg) ++s->SyncMsgs;
    if (!consumed && batch_full(x)) x.end_of_batch = true;
  } else if (cc == KVCC_WARNING && reason == KVRC_TRUNCATED_MSG_FAILED) {
    x.waited = 0;
    // The message is still on the queue. The pass is repeated with a large buffer, and nothing has
    // been counted yet.
    x.in_segment = false;
    // A large buffer that is big enough is kept; one that is too small is replaced.
    if (x.large != nullptr && x.large_size < static_cast<uint32_t>(g.data_length)) free_large(x);
    if (x.large == nullptr) {
      const uint32_t rc = make_large(x, static_cast<uint32_t>(g.data_length));
      if (rc != 0) {
        *result = rc;
        return Pass::kLeave;
      }
    }
    x.end_of_batch = false;
    return Pass::kAgain;
  } else if (cc == KVCC_WARNING && ((reason >= KVRC_FORMAT_ERROR && reason <= KVRC_CONVERTED_MSG_TOO_BIG) ||
                                    reason == KVRC_DBCS_ERROR)) {
    x.waited = 0;
    if (x.def->BatchInterval <= 0) x.wait_bit = false;
    conversion_event(x, g.buffer, static_cast<uint32_t>(g.data_length), g.md, reason);
    uint32_t rc = dead_letter(x, g.buffer, static_cast<uint32_t>(g.data_length), &g.md, reason, g.sync_msg);
    if (rc != 0) {
      // Reports the dead-letter failure first, because the record call on the next line replaces
      // it in the error block.
      rrxReportError(w->Subpool, &w->ErrorBlock, xcsDEST_DEFAULT);
      *result = record(w, rriRC_GET_FAILED, reason, 0, Text(), Text(x.def->XmitQ, 48), Text(w->QMName, 48));
      return Pass::kLeave;
    }
    ++s->MsgsRead;
    // Counted as read and under syncpoint although never sent, so that the confirm commits its
    // removal from the queue.
    if (g.sync_msg) ++s->SyncMsgs;
    if (batch_full(x)) x.end_of_batch = true;
  } else if (cc == KVCC_WARNING) {
    *result = record(w, rriRC_GET_FAILED, reason, 0, Text(), Text(x.def->XmitQ, 48), Text(w->QMName, 48));
    x.stop = true;
  } else if (reason == KVRC_NO_MSG_AVAILABLE) {
    no_message(x, g, waits_for_other, other_confirming);
  } else if (reason == KVRC_GET_INHIBITED) {
    // After a stop request an inhibited queue is expected, so no error is recorded and the channel
    // just closes.
    if ((s->pStatus->EntryFlags & rriSF_STOP_REQUESTED) == 0)
      record(w, rriRC_GET_INHIBITED, 0, 0, Text(x.def->XmitQ, 48));
    set_channel_state(w, rriSTATE_CLOSING);
    x.stop = true;
  } else if (reason == KVRC_HOBJ_ERROR || reason == KVRC_OBJECT_CHANGED) {
    *result = reopen_xmitq(x, reason);
    if (*result != 0) return Pass::kLeave;
    // Nothing was got through the old handle, so the pass starts over with the new one.
    return Pass::kAgain;
  } else if (reason == KVRC_Q_MGR_QUIESCING && duow(s) && (s->SessFlags & rriSESS_ENDING) != 0) {
    // The other thread ended and woke this one out of its wait; what it
    // got is backed out with the session.
    x.stop = true;
  } else if (reason == KVRC_Q_MGR_QUIESCING) {
    // Messages already read are confirmed before the channel stops.
    if (s->MsgsRead > 0) x.end_of_batch = true;
    record(w, rriRC_QUIESCING, 0, 0, Text(channel_name(w), 20));
    x.stop = true;
  } else {
    record(w, rriRC_GET_FAILED, reason, 0, Text(), Text(x.def->XmitQ, 48), Text(w->QMName, 48));
    x.stop = true;
  }
  return Pass::kGoOn;
}

uint32_t send_data(cccWORK *w) {
  RSES *s = w->pSess;
  // The loop uses these blocks without further tests, so all of them must exist before the Sender
  // is built.
  if (s == nullptr || s->pStatus == nullptr || s->pChannelDef == nullptr || s->pSync == nullptr ||
      s->pConv == nullptr)
    return record(w, cccRC_BAD_BLOCK);
  Sender x{w, s, rrxSTATUS_SYNC(s->pStatus), s->pChannelDef,
           has_flag(w, cccWF_SECOND_THREAD) ? &s->hXmitQ2 : &s->hXmitQ};
  const bool fast = x.def->NonPersistentMsgSpeed == 2;
  // In the fast mode nonpersistent messages are got outside syncpoint; otherwise every get is
  // under it.
  x.get_options = fast ? (KVGMO_WAIT | KVGMO_SYNCPOINT_IF_PERSISTENT | KVGMO_FAIL_IF_QUIESCING)
                       : (KVGMO_WAIT | KVGMO_SYNCPOINT | KVGMO_FAIL_IF_QUIESCING);
  // The channel definition gives the intervals in seconds; negative ones count as 0, which turns
  // them off.
  x.disc_ms = static_cast<uint32_t>(x.def->DiscInterval > 0 ? x.def->DiscInterval : 0) * 1000u;
  x.hb_ms = static_cast<uint32_t>(x.def->HeartbeatInterval > 0 ? x.def->HeartbeatInterval : 0) * 1000u;
  if (s->MaxTransSize <= s->SendExitReserve + rriMESSAGE_DATA_OFFSET) return record(w, cccRC_BAD_BLOCK);
  // The second thread runs this same function and must not set up or start anything again.
  if (!has_flag(w, cccWF_SECOND_THREAD)) {
    if (uint32_t rc = start_threads(x)) return rc;
    // After a message the next get does not wait: the batch goes on or
    // ends with its confirm request. A batch kept open for its interval
    // would wait with its messages unsent.
    if (x.def->BatchInterval <= 0 && s->pConv->TransportType == ccxTT_TCP)
      ccxSetOptions(w, s->pConv, ccxOPT_HOLD_SEGMENTS);
  }

  uint32_t result = 0;
  bool leave = closing_state(x);
  int other_confirming = 0;
  while (!leave && (s->SessFlags & rriSESS_ENDING) == 0) {
    if (wait_turn(x, &result) == Pass::kLeave) break;
    if (x.new_batch && open_batch(x, &result) == Pass::kLeave) break;
    bool waits_for_other = false;
    const int64_t wait = get_wait(x, other_confirming, &waits_for_other);
    Get g;
    if (get_message(x, g, wait, fast, &result) == Pass::kLeave) break;
    const Pass next = take_result(x, g, waits_for_other, other_confirming, &result);
    if (next == Pass::kLeave) break;
    // Skips the end of batch and the stop check, since this pass has not dealt with a message.
    if (next == Pass::kAgain) continue;

    if (x.end_of_batch) {
      result = end_batch(x);
      if (result != 0) break;
    }
    // The state may have changed during the pass, also from outside this loop, so it is read again
    // here.
    if (x.stop || closing_state(x) || (s->SessFlags & rriSESS_ENDING) != 0) leave = true;
  }

  // Leaving with an open batch still confirms what was read, unless an error has already occurred.
  if (!x.new_batch && s->MsgsRead > 0 && result == 0) result = end_batch(x);
  free_large(x);
  // The pointer is null when end_batch gave the segment away, and still set when the loop left in
  // the middle of a batch.
  release_buffer(w, x.seg);
  // Ends that only recorded their reason, such as a disconnect or a quiescing queue manager, get
  // their return code here.
  if (result == 0) result = w->ErrorBlock.RetCode;
  return result;
}

}  // namespace

}  // namespace zvo::mca::flow

using namespace zvo::mca::flow;

// The C entry point keeps exceptions inside and traces the result; a null work block is refused
// before the loop is reached.
extern "C" ZVO_API uint32_t rriSendData(cccWORK *pWork) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriSendData), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr) return tg.exit(cccRC_BAD_BLOCK);
    return tg.exit(send_data(pWork));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}
