// The receiving side of a message channel: segments taken one after the
// other, messages reassembled, checked against the sequence and put on
// their target queues under syncpoint; confirm requests committed and
// answered; resynchronisation questions, pings and heartbeats answered.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "lib/common/trace_guard.h"
#include "lib/common/trace_ids.h"
#include "lib/mca/flow_segments.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"
#include "zvo/mca.h"

namespace zvo::mca::flow {

namespace {

constexpr uint32_t kMinMessageSegment = 476;  // header, MSH and the 428-byte transmission header
constexpr uint32_t kErrorSegment = sizeof(rriERROR_SEGMENT);
constexpr uint32_t kRcEnding = 0x10009528u;
constexpr uint32_t kPipeHandedOver = 0x01;

// The errors that stop a pass of a fast non-persistent message.
bool stops_fast_message(uint32_t code) {
  switch (code) {
    case 0x20009181: case 0x20009182: case 0x20009184: case 0x20009189: case 0x20009190:
    case 0x20009196: case 0x20009197: case 0x20009526: case 0x20009536:
      return true;
    default:
      return false;
  }
}

struct Receiver {
  cccWORK *w;
  RSES *s;
  rrxSYNC *img;
  rrxCHANNEL_DEF *def;
  rrxERROR saved{};
  uint8_t batch_luwid[8] = {};
  uint32_t batch_count = 0;
  bool confirm = false, close = false, syncpoint = true, stop = false, end = false;
  uint32_t pending_reset = 0;
  // The session's first message has taken the pending reset; the first-
  // message work tried again after a refused MCA user leaves it alone.
  bool reset_taken = false;
  int small_count = 0;
  // A message of the next batch met before this batch's confirm request:
  // its first transmission and message headers and where it lies.
  bool next_batch = false;
  uint8_t next_hdr[rriMESSAGE_DATA_OFFSET] = {};
  uint8_t *next_msg = nullptr;
  uint32_t next_length = 0;
  // A message taken over from the other thread, copied out of its buffer.
  std::vector<uint8_t> picked{};
};

bool pipelined(RSES *s) { return (std::atomic_ref<uint8_t>(s->SessFlags).load() & rriSESS_DUOW) != 0; }
bool ending(RSES *s) { return (std::atomic_ref<uint8_t>(s->SessFlags).load() & rriSESS_ENDING) != 0; }
// The other thread holds the confirm token and waits for the confirm
// request of its batch: both batches are open.
bool other_waits_confirm(RSES *s) {
  return pipelined(s) && (std::atomic_ref<uint8_t>(s->ConfirmFlags).load() & rriCF_WAIT_CONFIRM) != 0;
}
uint32_t pipe_flags(RSES *s) { return std::atomic_ref<uint32_t>(s->PipeFlags).load(std::memory_order_acquire); }

void free_recv_buffer(Receiver &x) {
  RSES *s = x.s;
  if (s->pRecvBuf == nullptr || s->RecvBufOwner != x.w) return;
  cccFreeMemOwner(x.w, x.w, kComponent, &s->pRecvBuf);
  s->pRecvBuf = nullptr;
  s->RecvBufSize = 0;
  s->RecvBufOwner = nullptr;
}

uint32_t ensure_recv_buffer(Receiver &x, uint32_t needed) {
  RSES *s = x.s;
  if (s->pRecvBuf != nullptr && s->RecvBufSize >= needed) return 0;
  free_recv_buffer(x);
  const uint32_t size = (needed + 4096) / 4096 * 4096;
  void *p = nullptr;
  const uint32_t rc = cccGetMem(x.w, kComponent, kMemRecvBuffer, size, 0, &p);
  if (rc != 0 || p == nullptr) return record(x.w, rc != 0 ? rc : cccRC_NO_WORK);
  s->pRecvBuf = p;
  s->RecvBufSize = size;
  s->RecvBufOwner = x.w;
  return 0;
}

bool confirm_flag(Receiver &x, const void *seg) {
  if ((seg_flags(seg) & rriTSH_CONFIRM) == 0) return false;
  x.confirm = true;
  x.s->SendTurn = 1;
  return true;
}

// Reassembles the message of a first MESSAGE segment into the session's
// buffer; msg and length describe the whole message on success.
uint32_t reassemble(Receiver &x, void *&seg, uint32_t seg_length, uint8_t **msg, uint32_t *length) {
  auto *b = static_cast<uint8_t *>(seg);
  const uint32_t msg_length = load_le32(b + rriTSH_LENGTH + offsetof(MSH, MsgLength));
  const uint32_t index = load_le32(b + rriTSH_LENGTH + offsetof(MSH, SegIndex));
  if (index != 0) return protocol_error(x.w, 19, static_cast<int32_t>(index));
  // What the partner announces is bounded by what was negotiated.
  const uint64_t total = uint64_t{msg_length} + rriXMIT_HEADER_LENGTH;
  const uint64_t limit = uint64_t{static_cast<uint32_t>(x.def->MaxMsgLength > 0 ? x.def->MaxMsgLength : 0)} +
                         rriXMIT_HEADER_LENGTH;
  if (total > limit || total > 0x7FFFFFFF) return protocol_error(x.w, 18, static_cast<int32_t>(msg_length));
  uint32_t rc = ensure_recv_buffer(x, static_cast<uint32_t>(total));
  if (rc != 0) return rc;
  auto *out = static_cast<uint8_t *>(x.s->pRecvBuf);
  uint32_t have = seg_length - rriMESSAGE_DATA_OFFSET;
  if (have > total) return protocol_error(x.w, 18, static_cast<int32_t>(have));
  std::memcpy(out, b + rriMESSAGE_DATA_OFFSET, have);
  // The conversation may hand the same buffer out again.
  release_buffer(x.w, seg);
  uint32_t last_index = 0;
  for (;;) {
    void *next = nullptr;
    uint32_t next_length = 0;
    rc = receive_segment(x.w, &next_length, &next);
    if (rc != 0) {
      release_buffer(x.w, next);
      return rc;
    }
    confirm_flag(x, next);
    const auto *nb = static_cast<const uint8_t *>(next);
    const uint8_t type = seg_type(next);
    const uint8_t flags = seg_flags(next);
    if (type != rriSEG_MESSAGE || next_length < rriMESSAGE_DATA_OFFSET) {
      release_buffer(x.w, next);
      return protocol_error(x.w, 10, type);
    }
    const uint32_t bytes = next_length - rriMESSAGE_DATA_OFFSET;
    const uint32_t seg_index = load_le32(nb + rriTSH_LENGTH + offsetof(MSH, SegIndex));
    if (have + uint64_t{bytes} > total) {
      release_buffer(x.w, next);
      return protocol_error(x.w, 18, static_cast<int32_t>(have + bytes));
    }
    if (seg_index != last_index + 1) {
      release_buffer(x.w, next);
      return protocol_error(x.w, 19, static_cast<int32_t>(seg_index));
    }
    std::memcpy(out + have, nb + rriMESSAGE_DATA_OFFSET, bytes);
    have += bytes;
    last_index = seg_index;
    release_buffer(x.w, next);
    if ((flags & rriTSH_LAST) != 0) break;
  }
  if (have != total) return protocol_error(x.w, 18, static_cast<int32_t>(have));
  *msg = out;
  *length = have;
  return 0;
}

// The connection acts for the channel's long MCA user from its first
// message on: the short id is the part before an at sign, at most 12.
uint32_t adopt_mca_user(Receiver &x) {
  const rrxCHANNEL_DEF *d = x.def;
  const uint32_t long_len = std::min<uint32_t>(static_cast<uint32_t>(d->LongMcaUserLen), sizeof d->LongMcaUser);
  char short_id[12];
  std::memset(short_id, ' ', sizeof short_id);
  for (uint32_t i = 0; i < long_len && i < sizeof short_id && d->LongMcaUser[i] != '@'; ++i)
    short_id[i] = d->LongMcaUser[i];
  int32_t options = LPI_ADOPT_USER_ID;
  uint8_t area[32] = {};
  const auto *sid = reinterpret_cast<const uint8_t *>(d->McaSecurityId);
  if (sid[1] == 1) {
    options |= LPI_ADOPT_SECURITY_ID;
    const uint32_t l = sid[0];
    if (l >= 11 && l <= 39) {
      const uint32_t n = l - 7;
      area[0] = static_cast<uint8_t>(n);
      area[1] = sid[2];
      area[2] = sid[3];
      std::memcpy(area + 3, sid + 10, std::min<uint32_t>(n - 2, 28));
      area[31] = 11;
    }
  }
  lpiADOPT_USER adopt = LPI_ADOPT_USER_DEFAULT;
  char appl[28];
  std::memset(appl, ' ', sizeof appl);
  int32_t cc = 0, reason = 0;
  lpiSPIAdoptUser(x.w->hConn, options, short_id, appl, 6, area, -1, &adopt, &cc, &reason);
  if (cc != KVCC_OK) return record(x.w, 0x20009557u, cc, reason);
  set_flag(x.w, cccWF_USER_ADOPTED);
  return 0;
}

// The number the message must carry; a pending reset is used up by it.
uint32_t expected_number(Receiver &x, uint32_t seq) {
  uint32_t expected = x.img->CurSeqNo + 1;
  if (x.pending_reset != 0) {
    expected = x.pending_reset;
    x.img->LstSeqNo = 0;
    x.pending_reset = 0;
    debug_line(x.w, cccDBG_SEQUENCE, "[%d] Receiving(%u) Expecting(%u) RESET!\n", 0, seq, expected);
  } else {
    debug_line(x.w, cccDBG_SEQUENCE, "[%d] Receiving(%u) Expecting(%u)\n", 0, seq, expected);
  }
  const uint32_t wrap = static_cast<uint32_t>(x.def->SeqNumberWrap > 0 ? x.def->SeqNumberWrap : 999999999);
  return expected > wrap ? 1 : expected;
}

uint32_t receive_message(Receiver &x, void *&seg, uint32_t seg_length) {
  cccWORK *w = x.w;
  RSES *s = x.s;
  w->ErrorBlock.RetCode = 0;
  if (x.batch_count == 0) std::memcpy(x.batch_luwid, seg_luwid(seg), 8);
  confirm_flag(x, seg);
  if (seg_length < kMinMessageSegment) return protocol_error(w, 18, 0);
  auto *b = static_cast<uint8_t *>(seg);
  uint8_t hdr[rriMESSAGE_DATA_OFFSET];
  std::memcpy(hdr, b, sizeof hdr);
  const uint32_t seq = load_le32(b + rriTSH_LENGTH + offsetof(MSH, SeqNumber));
  uint8_t luwid[8];
  std::memcpy(luwid, seg_luwid(seg), 8);
  uint8_t *msg = nullptr;
  uint32_t length = 0;
  bool one_segment = false;
  if ((seg_flags(seg) & rriTSH_LAST) != 0) {
    msg = b + rriMESSAGE_DATA_OFFSET;
    length = seg_length - rriMESSAGE_DATA_OFFSET;
    one_segment = true;
  } else {
    const uint32_t rc = reassemble(x, seg, seg_length, &msg, &length);
    if (rc != 0) return rc;
  }

  if ((s->XferFlags & rriXF_NO_MESSAGE_YET) != 0) {
    build_txn_id(w, "DZORMRSA", s->TxnId);
    if (!x.reset_taken) {
      x.pending_reset = static_cast<uint32_t>(x.def->NewSeqNum > 0 ? x.def->NewSeqNum : 0);
      if (s->ResetSeqNumber != 0) x.pending_reset = s->ResetSeqNumber;
      x.reset_taken = true;
    }
    if (x.def->LongMcaUserLen > 0) {
      const uint32_t rc = adopt_mca_user(x);
      if (rc != 0) {
        // Refused unput, the message still holds its place in the
        // numbering: the next one, with which the adoption is tried again,
        // follows it rather than the reset.
        const uint32_t expected = expected_number(x, seq);
        if (seq == expected || x.def->ChlType == rrxCHLTYPE_CLUSRCVR) x.img->CurSeqNo = seq;
        return rc;
      }
    }
    if ((s->Flags2 & rriID2_PIPELINE) != 0 && !has_flag(w, cccWF_SECOND_THREAD) && !pipelined(s)) {
      const uint32_t rc = rriStartRecvThread2(w);
      if (rc != 0) {
        x.end = true;
        return rc;
      }
    }
    s->XferFlags &= static_cast<uint8_t>(~rriXF_NO_MESSAGE_YET);
  }
  uint8_t *md1 = msg + KVXQH_LENGTH;
  const int32_t persistence = static_cast<int32_t>(load_le32(md1 + offsetof(KVMD1, Persistence)));
  if (x.def->NonPersistentMsgSpeed == 2 && persistence != KVPER_PERSISTENT) x.syncpoint = false;

  const uint32_t expected = expected_number(x, seq);
  const bool duplicate = seq == x.img->CurSeqNo && x.def->BatchSize == 1 && s->FapLevel == 1;
  if ((seq == 0 || seq != expected) && !duplicate && x.def->ChlType != rrxCHLTYPE_CLUSRCVR) {
    record(w, rriRC_SEQUENCE_WRONG, static_cast<int32_t>(seq), static_cast<int32_t>(expected),
           Text(channel_name(w), 20));
    x.stop = true;
    if (x.syncpoint) return w->ErrorBlock.RetCode;
  }
  if (x.batch_count > 0 && pipelined(s) && std::memcmp(luwid, x.batch_luwid, 8) != 0) {
    // A third batch before the first is confirmed: no thread is left to
    // take it.
    if (other_waits_confirm(s)) {
      x.end = true;
      s->SendTurn = 1;
      return protocol_error(w, 10, rriSEG_MESSAGE);
    }
    // The next batch: the other thread puts it once it has the transfer.
    x.next_batch = true;
    std::memcpy(x.next_hdr, hdr, sizeof hdr);
    x.next_msg = msg;
    x.next_length = length;
    return 0;
  }
  ++x.batch_count;
  if (duplicate) return 0;

  refresh_now();
  x.img->CurSeqNo = seq;
  if (x.syncpoint) ++x.img->CurMsgs;
  std::memcpy(x.img->CurLUWID, luwid, 8);

  if (length < rriXMIT_HEADER_LENGTH || std::memcmp(msg, KVXQH_STRUC_ID, 4) != 0 ||
      std::memcmp(md1, KVMD_STRUC_ID, 4) != 0)
    return protocol_error(w, 18, static_cast<int32_t>(length));

  if (std::memcmp(md1 + offsetof(KVMD1, Format), "KV", 2) == 0) {
    rriCONVERT_CONTEXT ctx{};
    ctx.LocalCCSID = s->LocalCCSID;
    ctx.OuterCCSID = ctx.CurCCSID = load_le32(md1 + offsetof(KVMD1, CodedCharSetId));
    ctx.OuterEncoding = ctx.CurEncoding = load_le32(md1 + offsetof(KVMD1, Encoding));
    std::memcpy(ctx.Format, md1 + offsetof(KVMD1, Format), 8);
    ctx.TargetCCSID = s->LocalCCSID;
    ctx.TargetEncoding = rriENCODING_NATIVE;
    ctx.pPrevCCSID = md1 + offsetof(KVMD1, CodedCharSetId);
    ctx.pPrevEncoding = md1 + offsetof(KVMD1, Encoding);
    ctx.PrevFieldsEncoding = rriENCODING_NATIVE;
    const rrxERROR before = w->ErrorBlock;
    if (rriConvertMsgHdrs(w, rriHDRS_CHANNEL, &ctx, length - rriXMIT_HEADER_LENGTH, msg + rriXMIT_HEADER_LENGTH) != 0)
      w->ErrorBlock = before;
  }
  uint32_t put_authority = rriPUTAUT_CHANNEL;
  if (s->MsgExitCount == 0) {
    cccLower(md1 + offsetof(KVMD1, UserIdentifier), 12);
  } else {
    void *out = msg;
    int32_t feedback = 0;
    uint32_t action = 0, out_length = length;
    const uint32_t room = one_segment ? seg_length - rriMESSAGE_DATA_OFFSET : s->RecvBufSize;
    const uint32_t rc = rriCallMsgExit(w, room, &out_length, msg, &out, &feedback, &action);
    if (rc != 0) return rc;
    if (out != nullptr) msg = static_cast<uint8_t *>(out);
    length = out_length;
    if (length < rriXMIT_HEADER_LENGTH || std::memcmp(msg, KVXQH_STRUC_ID, 4) != 0)
      return protocol_error(w, 18, static_cast<int32_t>(length));
    md1 = msg + KVXQH_LENGTH;
    put_authority = action;
    if (feedback != 0) {
      if (is_dist_list(msg, length)) return dead_letter_list(w, msg, length, feedback);
      XmitParts p = xmit_parts(msg);
      return rriAddDLQMessage(w, p.qmgr, p.qname, &p.md, msg + rriXMIT_HEADER_LENGTH, length - rriXMIT_HEADER_LENGTH,
                              static_cast<uint32_t>(feedback), x.syncpoint ? 1 : 0);
    }
  }

  // A batch that already lost a message is not committed; nothing more of
  // it is put.
  if (x.syncpoint && is_severe(x.saved.RetCode)) return 0;

  uint32_t rc = 0;
  if (is_dist_list(msg, length)) {
    rc = rriAddMessageList(w, msg, length, put_authority);
  } else {
    XmitParts p = xmit_parts(msg);
    rc = rriAddMessage(w, 1, 1, p.qmgr, p.qname, &p.md, msg + rriXMIT_HEADER_LENGTH, length - rriXMIT_HEADER_LENGTH,
                       put_authority, x.syncpoint ? 1 : 0, msg, 0, 0);
  }
  if (rc != 0) return rc;

  rrxSTATUS_ENTRY *e = s->pStatus;
  __atomic_fetch_add(&e->RecvBegin, 1, __ATOMIC_RELAXED);
  x.img->Msgs += 1;
  x.img->LastMsgTime = static_cast<int32_t>(clock_now());
  __atomic_fetch_add(&e->RecvEnd, 1, __ATOMIC_RELAXED);

  if (!one_segment && s->pRecvBuf != nullptr) {
    if (length < s->RecvBufSize / 2) {
      if (++x.small_count >= 10 && s->RecvBufSize > 4096) free_recv_buffer(x);
    } else {
      x.small_count = 0;
    }
  }
  return 0;
}

uint32_t answer_resync(Receiver &x, void *seg, uint32_t seg_length) {
  x.s->SendTurn = 1;
  uint8_t flags = rriTSH_ERROR;
  if (seg_length >= sizeof(rriRESYNC_DATA)) {
    const auto *b = static_cast<const uint8_t *>(seg);
    const uint32_t seq = load_le32(b + offsetof(rriRESYNC_DATA, SeqNumber));
    if (seq == x.img->LstSeqNo && std::memcmp(b + offsetof(rriRESYNC_DATA, LUWID), x.img->LstLUWID, 8) == 0)
      flags = 0;
  }
  void *out = nullptr;
  const uint32_t size = x.s->SendExitReserve != 0 ? x.s->MaxTransSize : rriTSH_LENGTH;
  uint32_t rc = alloc_buffer(x.w, size, &out);
  if (rc != 0) return rc;
  build_tsh(out, rriSEG_STATUS, flags, x.img->LstLUWID, x.s->LocalCCSID);
  rc = send_segment(x.w, out, rriTSH_LENGTH, size);
  release_buffer(x.w, out);
  x.s->SendTurn = 0;
  return rc;
}

uint32_t echo_ping(Receiver &x, void *seg, uint32_t seg_length) {
  x.s->SendTurn = 1;
  void *out = nullptr;
  const uint32_t size = x.s->SendExitReserve != 0 ? x.s->MaxTransSize : seg_length;
  if (seg_length > size) return protocol_error(x.w, 18, static_cast<int32_t>(seg_length));
  uint32_t rc = alloc_buffer(x.w, size, &out);
  if (rc != 0) return rc;
  std::memcpy(out, seg, seg_length);
  set_seg_flags(out, 0);
  rc = send_segment(x.w, out, seg_length, size);
  release_buffer(x.w, out);
  x.s->SessType = rriST_NONE;
  x.s->SendTurn = 0;
  return rc;
}

uint32_t heartbeat_answer(Receiver &x, void *seg);

uint32_t answer_heartbeat(Receiver &x, void *seg) {
  cccWORK *w = x.w;
  const bool duow = pipelined(x.s);
  if (duow && !has_flag(w, cccWF_CONFIRM_HELD)) {
    const uint32_t rc = rriWaitConfirm(w, 0);
    if (rc != 0) return rc;
  }
  if (duow) std::atomic_ref<uint8_t>(x.s->ConfirmFlags).fetch_or(rriCF_CONFIRMING);
  const uint32_t rc = heartbeat_answer(x, seg);
  if (duow) {
    std::atomic_ref<uint8_t>(x.s->ConfirmFlags).fetch_and(static_cast<uint8_t>(~rriCF_CONFIRMING));
    rriReleaseConfirm(w);
  }
  return rc;
}

uint32_t heartbeat_answer(Receiver &x, void *seg) {
  cccWORK *w = x.w;
  uint8_t luwid[8];
  std::memcpy(luwid, seg_luwid(seg), 8);
  free_recv_buffer(x);
  if (w->pQueueCache != nullptr) rriFreeQueueArray(w);
  x.s->SendTurn = 1;
  void *out = nullptr;
  const uint32_t size = x.s->SendExitReserve != 0 ? x.s->MaxTransSize : kErrorSegment;
  uint32_t rc = alloc_buffer(w, size, &out);
  if (rc != 0) return rc;
  uint8_t flags = 0;
  if ((x.s->pStatus->EntryFlags & rriSF_STOP_REQUESTED) != 0) set_channel_state(w, rriSTATE_CLOSING);
  if (x.img->State == rriSTATE_DISABLED || x.img->State == rriSTATE_CLOSING) flags |= rriTSH_CLOSE_REQ;
  build_tsh(out, rriSEG_HEARTBEAT, flags, luwid, x.s->LocalCCSID);
  uint32_t out_length = rriTSH_LENGTH;
  if (flags != 0) rriMakeErrorSegment(w, &out_length, out);
  rc = send_segment(w, out, out_length, size, true);
  release_buffer(w, out);
  x.s->SendTurn = 0;
  return rc;
}

// The end of a pass: the most severe error of the batch is kept for the
// confirm answer; lesser ones are reported as they come.
void pass_end(Receiver &x, uint32_t pass_result) {
  cccWORK *w = x.w;
  if (pass_result == 0 && w->ErrorBlock.RetCode == 0 && !x.stop) return;
  if (!x.syncpoint) {
    if (stops_fast_message(w->ErrorBlock.RetCode)) x.stop = true;
  } else {
    x.stop = true;
  }
  if (x.stop) {
    if (error_class(w->ErrorBlock.RetCode) > error_class(x.saved.RetCode)) {
      if (x.saved.RetCode != 0) rrxReportError(w->Subpool, &x.saved, xcsDEST_DEFAULT);
      x.saved = w->ErrorBlock;
      w->ErrorBlock.RetCode = 0;
    }
    set_channel_state(w, rriSTATE_CLOSING);
  }
  if (w->ErrorBlock.RetCode != 0) {
    if (w->ErrorBlock.RetCode != x.saved.RetCode)
      rrxReportError(w->Subpool, &w->ErrorBlock, xcsDEST_DEFAULT);
    else
      w->ErrorBlock.RetCode = 0;
  }
}

void restore_saved(Receiver &x) {
  cccWORK *w = x.w;
  if (x.saved.RetCode == 0) return;
  if (w->ErrorBlock.RetCode != 0) rrxReportError(w->Subpool, &w->ErrorBlock, xcsDEST_DEFAULT);
  w->ErrorBlock = x.saved;
  x.saved = rrxERROR{};
}

// Leaves the next batch's first message to the other thread: its headers
// in the session, its bytes in the reassembly buffer.
uint32_t hand_over(Receiver &x) {
  RSES *s = x.s;
  if (x.next_msg != s->pRecvBuf) {
    // A message of one segment still lies in the comms buffer.
    const uint32_t rc = ensure_recv_buffer(x, x.next_length);
    if (rc != 0) return rc;
    std::memcpy(s->pRecvBuf, x.next_msg, x.next_length);
  }
  std::memcpy(s->HeldTsh, x.next_hdr, rriTSH_LENGTH);
  std::memcpy(s->HeldMsh, x.next_hdr + rriTSH_LENGTH, sizeof s->HeldMsh);
  std::memcpy(s->WaitLUWID, x.batch_luwid, 8);
  std::atomic_ref<uint8_t>(s->ConfirmFlags).fetch_or(rriCF_WAIT_CONFIRM);
  set_flag(x.w, cccWF_WAIT_CONFIRM_EVENT);
  std::atomic_ref<uint32_t>(s->PipeFlags).fetch_or(kPipeHandedOver, std::memory_order_release);
  x.next_batch = false;
  x.next_msg = nullptr;
  return 0;
}

// Takes over the message the other thread left, as one whole segment of
// this thread's own; the other thread's buffer is not read again.
bool pick_up(Receiver &x, void **seg, uint32_t *length) {
  RSES *s = x.s;
  const uint64_t msg_length = uint64_t{load_le32(s->HeldMsh + offsetof(MSH, MsgLength))} + rriXMIT_HEADER_LENGTH;
  const bool fits = s->pRecvBuf != nullptr && msg_length <= s->RecvBufSize;
  if (fits) {
    const auto *data = static_cast<const uint8_t *>(s->pRecvBuf);
    x.picked.assign(s->HeldTsh, s->HeldTsh + rriTSH_LENGTH);
    x.picked.insert(x.picked.end(), s->HeldMsh, s->HeldMsh + sizeof s->HeldMsh);
    x.picked.insert(x.picked.end(), data, data + msg_length);
    set_seg_flags(x.picked.data(), static_cast<uint8_t>(seg_flags(x.picked.data()) | rriTSH_LAST));
  }
  std::atomic_ref<uint32_t>(s->PipeFlags).fetch_and(~kPipeHandedOver, std::memory_order_release);
  if (!fits) return false;
  debug_line(x.w, cccDBG_PIPELINING, "[%d%s] Pipeline message transfer pickup\n", 0,
             has_flag(x.w, cccWF_SECOND_THREAD) ? "s" : " ");
  *seg = x.picked.data();
  *length = static_cast<uint32_t>(x.picked.size());
  return true;
}

// A confirm request for a batch whose turn it is not. The partner waits
// for an answer: the closing segment carries the error.
uint32_t unknown_luwid(Receiver &x, void *seg, const uint8_t expected[8]) {
  x.s->SendTurn = 1;
  const uint32_t code = protocol_error(x.w, 4, 0);
  rrxMSG_INSERTS ins{};
  std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
  xcsDUMPPTR dump[2];
  xcsBuildDumpPtr(&dump[0], "Data Received", seg, rriTSH_LENGTH);
  xcsBuildDumpPtr(&dump[1], "Expected LUWID", expected, 8);
  xcsPRDC(kComponent, zvo::fn20::rriReceiveData, 0, code, ins, dump, 2);
  return code;
}

uint32_t receive_data(cccWORK *w) {
  RSES *s = w->pSess;
  if (s == nullptr || s->pStatus == nullptr || s->pChannelDef == nullptr || s->pConv == nullptr)
    return record(w, cccRC_BAD_BLOCK);
  Receiver x{w, s, rrxSTATUS_SYNC(s->pStatus), s->pChannelDef};
  x.saved = w->ErrorBlock;
  if (!has_flag(w, cccWF_SECOND_THREAD)) {
    const uint32_t rc = rriInitDistList(w, nullptr, 0);
    if (rc != 0) return rc;
  }
  uint32_t result = 0;
  for (;;) {
    if (pipelined(s)) {
      if (!has_flag(w, cccWF_TRANSFER_HELD)) {
        const uint32_t rc = rriWaitTransfer(w, 0);
        if (rc != 0) {
          if (rc != kRcEnding) result = rc;
          break;
        }
      }
      // The other thread has ended: this one does not go on alone.
      if ((std::atomic_ref<uint8_t>(s->SessFlags).load() & rriSESS_ENDING) != 0) break;
    }
    x.confirm = false;
    x.syncpoint = true;
    x.stop = false;
    void *seg = nullptr;
    uint32_t length = 0;
    bool picked = false;
    if (pipelined(s) && (pipe_flags(s) & kPipeHandedOver) != 0) {
      picked = pick_up(x, &seg, &length);
      // Nothing of its batch is committed: the partner sends it again.
      if (!picked) {
        result = record(w, cccRC_BAD_BLOCK);
        break;
      }
    }
    auto drop = [&] {
      if (!picked) release_buffer(w, seg);
      seg = nullptr;
    };
    if (!picked) {
      debug_line(w, cccDBG_COMMS, "[%d%s] ccxReceive\n", 0, " ");
      const rrxERROR before = w->ErrorBlock;
      result = receive_segment(w, &length, &seg);
      if (result != 0) {
        release_buffer(w, seg);
        // Woken out of the receive by the other thread's end: its error is
        // the session's, not this one.
        if (pipelined(s) && ending(s)) {
          w->ErrorBlock = before;
          result = 0;
        }
        break;
      }
    }
    x.close = (seg_flags(seg) & rriTSH_CLOSE) != 0;
    uint32_t pass = 0;
    bool leave_now = false;
    const uint8_t type = seg_type(seg);
    switch (type) {
      case rriSEG_RESYNC:
        pass = answer_resync(x, seg, length);
        if (pass != 0) leave_now = true;
        break;
      case rriSEG_RESET:
        if ((s->XferFlags & rriXF_NO_MESSAGE_YET) != 0 && length >= sizeof(rriRESET_DATA)) {
          s->ResetSeqNumber = load_le32(static_cast<uint8_t *>(seg) + offsetof(rriRESET_DATA, SeqNumber));
        } else {
          result = protocol_error(w, 10, type);
          leave_now = true;
        }
        break;
      case rriSEG_MESSAGE:
        pass = receive_message(x, seg, length);
        break;
      case rriSEG_STATUS:
        if ((seg_flags(seg) & rriTSH_CONFIRM) == 0) break;
        if (other_waits_confirm(s)) {
          // Batches are confirmed in the order they came: the other
          // thread's first. Taking this one instead would leave both
          // threads waiting for each other.
          if (std::memcmp(seg_luwid(seg), s->WaitLUWID, 8) == 0) {
            // The other thread's batch: it commits and answers.
            pass = rriPostConfirmEvent(w);
            if (pass != 0) leave_now = true;
          } else {
            result = unknown_luwid(x, seg, s->WaitLUWID);
            leave_now = true;
          }
        } else if (!pipelined(s) || x.batch_count == 0 || std::memcmp(seg_luwid(seg), x.batch_luwid, 8) == 0) {
          std::memcpy(x.batch_luwid, seg_luwid(seg), 8);
          x.confirm = true;
          s->SendTurn = 1;
        } else {
          result = unknown_luwid(x, seg, x.batch_luwid);
          leave_now = true;
        }
        break;
      case rriSEG_SECURITY: {
        s->SendTurn = 1;
        pass = static_cast<uint32_t>(rriAcceptSecurity(w, length, &seg));
        break;
      }
      case rriSEG_PING:
        pass = echo_ping(x, seg, length);
        if (pass != 0) leave_now = true;
        break;
      case rriSEG_HEARTBEAT:
        // A partner idle between batches sends heartbeats, never while a
        // confirm request is owed.
        if (other_waits_confirm(s)) {
          s->SendTurn = 1;
          result = protocol_error(w, 10, type);
          leave_now = true;
          break;
        }
        pass = answer_heartbeat(x, seg);
        if (pass != 0) leave_now = true;
        break;
      default:
        protocol_error(w, 10, type);
        x.stop = true;
        break;
    }
    if (leave_now || x.end) {
      if (result == 0) result = pass;
      drop();
      break;
    }
    pass_end(x, pass);
    if (s->SessType == rriST_NONE || x.close) {
      s->SessType = rriST_NONE;
      result = x.close && seg != nullptr ? rriAnalyseErrorSegment(w, length, seg) : 0;
      drop();
      break;
    }
    if (x.confirm || x.next_batch) {
      if (pipelined(s) && !has_flag(w, cccWF_CONFIRM_HELD)) {
        const uint32_t rc = rriWaitConfirm(w, 0);
        if (rc != 0) {
          if (rc != kRcEnding) result = rc;
          drop();
          break;
        }
      }
      if (pipelined(s)) std::atomic_ref<uint8_t>(s->ConfirmFlags).fetch_or(rriCF_CONFIRMING);
      if (x.next_batch) {
        result = hand_over(x);
        if (result != 0) {
          drop();
          break;
        }
      }
      drop();
      void *answer = nullptr;
      uint32_t size = s->SendExitReserve != 0 ? s->MaxTransSize : length;
      if (size < kErrorSegment) size = kErrorSegment;
      if (size > s->MaxTransSize && s->MaxTransSize >= kErrorSegment) size = s->MaxTransSize;
      result = alloc_buffer(w, size, &answer);
      if (result != 0) break;
      build_tsh(answer, rriSEG_STATUS, 0, x.batch_luwid, s->LocalCCSID);
      restore_saved(x);
      result = rriConfirmAccept(w, size, answer);
      if (result == kRcEnding && pipelined(s)) result = 0;
      if (result != 0 || (pipelined(s) && (std::atomic_ref<uint8_t>(s->SessFlags).load() & rriSESS_ENDING) != 0))
        break;
      x.batch_count = 0;
      continue;
    }
    drop();
  }
  restore_saved(x);
  // Without the transfer the buffer may be the other thread's to read;
  // it goes with this work then.
  if (!pipelined(s) || has_flag(w, cccWF_TRANSFER_HELD)) free_recv_buffer(x);
  if (w->pQueueCache != nullptr) rriFreeQueueArray(w);
  return result;
}

}  // namespace

}  // namespace zvo::mca::flow

using namespace zvo::mca::flow;

extern "C" ZVO_API uint32_t rriReceiveData(cccWORK *pWork) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriReceiveData), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr) return tg.exit(cccRC_BAD_BLOCK);
    return tg.exit(receive_data(pWork));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}
