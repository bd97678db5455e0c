// The end of a batch on both sides of a channel. The order of the steps is
// what recovery relies on: the sender marks the batch in doubt before its
// confirm request leaves and marks it committed before its gets are
// committed; the receiver records the batch as its last one before it
// commits its puts and answers.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "lib/common/trace_guard.h"
#include "lib/common/trace_ids.h"
#include "lib/mca/flow_segments.h"
#include "zvo/channel.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"
#include "zvo/mca.h"

namespace zvo::mca::flow {

namespace {

constexpr uint32_t kFixedUpToIds = offsetof(rrxSYNC, MsgidsArray);  // 434

// Tells that the session is ending through the other thread, not through an error of this one.
// Code that meets it must not record it as a new error.
constexpr uint32_t kRcEnding = 0x10009528u;

// Looks at the error recorded in the work block, not at the return code of the last call, so an
// earlier failure also counts.
bool severe_pending(cccWORK *w) { return is_severe(w->ErrorBlock.RetCode); }

// Both threads of a pipelined session use these flags, hence the atomic read.
bool duow(RSES *s) { return (std::atomic_ref<uint8_t>(s->SessFlags).load() & rriSESS_DUOW) != 0; }

// The sender's other thread gets the next batch from here on; the queue is
// left in its order.
void hand_over_transfer(cccWORK *w) {
  // Has to come before the release: once the transfer is free, the other thread may start getting
  // messages and would miss those not yet given back.
  give_back_brought(w);
  rriReleaseTransfer(w);
}

// The confirm exchange of a pipelined session is over.
void end_confirming(cccWORK *w) {
  // The flag is cleared while the turn is still held. After the release it could wipe out the flag
  // the other thread has just set for its own exchange.
  std::atomic_ref<uint8_t>(w->pSess->ConfirmFlags).fetch_and(static_cast<uint8_t>(~rriCF_CONFIRMING));
  rriReleaseConfirm(w);
}

// Joins the two halves before dividing, so that a carry from the low into the high half does not
// upset a difference. High 1 and Low 0, for example, give 4294967.
uint64_t millis() {
  xcsTIME t{};
  xcsQueryTime(&t);
  return ((uint64_t{t.High} << 32) | t.Low) / 1000;
}

// The synchronization record kept in the channel's status entry. The session's pSync is the
// working copy that gets written; the image is brought up to date as the steps succeed.
rrxSYNC *image(RSES *s) { return rrxSTATUS_SYNC(s->pStatus); }

// Each thread of a pipelined session writes through a handle of its own, chosen by the flag in its
// work block.
rrxSYNC_HANDLE *sync_handle(cccWORK *w) {
  RSES *s = w->pSess;
  return has_flag(w, cccWF_SECOND_THREAD) ? s->hSync2 : s->hSync;
}

// A pending new sequence number is used up by a committed batch. Zero means none is pending, so
// repeated calls do nothing.
void clear_new_seq_num(cccWORK *w) {
  RSES *s = w->pSess;
  if (s->pChannelDef == nullptr || s->pChannelDef->NewSeqNum == 0) return;
  rrxResetChannel(s->pChannelDef->ChannelName, 0, w);
  s->pChannelDef->NewSeqNum = 0;
}

// A failed query counts as not ending.
bool queue_manager_ending(cccWORK *w) {
  uint8_t ending = 0;
  uint32_t len = 1;
  return xcsQueryValueForSubpool(w->Subpool, xcsQV_QMGR_ENDING, &ending, &len) == 0 && ending == 1;
}

// The tail of a sender's confirm: a stop asked for or a partner that wants
// to close turns the channel Closing.
void confirm_tail(cccWORK *w, bool close_request) {
  RSES *s = w->pSess;
  // Turned into an ordinary stop request, so the test below treats both alike. A partner's wish to
  // close has the same effect but is also recorded.
  if (queue_manager_ending(w)) s->pStatus->EntryFlags |= rriSF_STOP_REQUESTED;
  if (close_request || (s->pStatus->EntryFlags & rriSF_STOP_REQUESTED) != 0) {
    set_channel_state(w, rriSTATE_CLOSING);
    if (close_request) record(w, rriRC_CLOSE_REQUESTED, 0, 0, Text(channel_name(w), 20));
  }
  if (has_flag(w, cccWF_DLQ_USED)) {
    report_dlq_used(w, 1);
    clear_flag(w, cccWF_DLQ_USED);
  }
}

// Ends the sender's batch: writes it as in doubt, asks the partner to confirm, and on a good
// answer writes it as committed and commits the gets. It takes over the buffer, which is released
// on each return. A failure between the two writes leaves the batch marked in doubt.
uint32_t confirm(cccWORK *w, void *buffer, uint32_t length, uint32_t no_segment_held, uint32_t heartbeat) {
  RSES *s = w->pSess;
  if (s == nullptr || s->pStatus == nullptr || s->pSync == nullptr) {
    release_buffer(w, buffer);
    return record(w, cccRC_BAD_BLOCK);
  }
  if (severe_pending(w)) {
    release_buffer(w, buffer);
    return w->ErrorBlock.RetCode;
  }
  rrxSYNC *img = image(s);
  rrxSYNC *sync = s->pSync;
  const bool pipelined = duow(s);
  const bool negotiated = (s->Flags2 & rriID2_PIPELINE) != 0;
  if (pipelined) {
    if (negotiated && no_segment_held == 0 && length >= rriTSH_LENGTH) {
      // The held segment goes at once; the confirm request follows on its
      // own, so that the other thread can start its batch in between.
      auto *held = static_cast<uint8_t *>(buffer);
      // The segment was held back before its batch was ended, so it gets the batch's identifier
      // just before it leaves.
      set_seg_luwid(held, img->CurLUWID);
      store_le32(held + offsetof(TSH, Encoding), rriENCODING_NATIVE);
      const uint32_t rc = send_segment(w, held, length, s->pConv->MaxDataLength);
      if (rc != 0) {
        release_buffer(w, buffer);
        return rc;
      }
      // The last segment is gone, so the request below has to build a header of its own.
      no_segment_held = 1;
      length = rriTSH_LENGTH;
    }
    // The wait is skipped when this thread already holds the confirm turn. If the session is
    // ending, the caller gets the error recorded in the work block instead of the internal code.
    if (!has_flag(w, cccWF_CONFIRM_HELD)) {
      const uint32_t rc = rriWaitConfirm(w, 1);
      if (rc != 0) {
        release_buffer(w, buffer);
        return rc == kRcEnding ? w->ErrorBlock.RetCode : rc;
      }
    }
    std::atomic_ref<uint8_t>(s->ConfirmFlags).fetch_or(rriCF_CONFIRMING);
  }
  // Read before the transfer is handed over and before the answer is awaited; it decides at the
  // end whether a batch without sent messages still has something to commit.
  const uint32_t sync_msgs_at_entry = s->SyncMsgs;
  // The message ids the sender loop collected stay.
  std::memcpy(sync, img, kFixedUpToIds);

  if (s->MsgsSent == 0 && heartbeat == 0) {
    release_buffer(w, buffer);
    // Nothing went to the partner, so no exchange is needed and the commit is local. The other
    // thread may start its batch before that commit, but gets the confirm turn only after it.
    if (pipelined) hand_over_transfer(w);
    // The gets of messages dead-lettered or consumed without sending.
    commit_batch(w, img->CurLUWID);
    if (pipelined) end_confirming(w);
    confirm_tail(w, false);
    return w->ErrorBlock.RetCode;
  }

  // A heartbeat without messages also passes through here. It makes the same exchange but has
  // nothing that could be in doubt, so it skips both writes.
  const bool in_doubt = img->CurMsgs > 0;
  if (in_doubt) {
    img->Indoubt = sync->Indoubt = 'Y';
    // A length in bytes, not a number of messages: the count times the length of one id.
    img->Msgids = sync->Msgids = static_cast<uint16_t>(img->CurMsgs * rrxSYNC_MSGID_LENGTH);
  }
  uint64_t confirm_start = 0;
  if (pipelined) {
    // In this mode the last segment has already left, so the other thread can go on at once.
    // Without it, the hand-over waits until the request is sent, because the request may be the
    // held last segment and must not fall behind segments of the next batch.
    if (negotiated) hand_over_transfer(w);
    if ((w->Config.Flags & cccCFG_PIPELINE_DELAY_AUTO) != 0) confirm_start = millis();
  }
  if (sync->CurMsgs > 0) {
    txn_trace(w, rrxSW_PREPARE, sync);
    // If this write fails the request is never sent, so the partner is not asked to commit a batch
    // of which this side has no record.
    const uint32_t rc = rrxWriteSync(sync_handle(w), sync, rrxSW_PREPARE, w);
    if (rc != 0) {
      release_buffer(w, buffer);
      return w->ErrorBlock.RetCode != 0 ? w->ErrorBlock.RetCode : record(w, rc);
    }
    // The next confirm copies the image over the working record, so the key must be kept in the
    // image or it would be overwritten with the old one.
    img->Key = sync->Key;
    // Stays set on each failure from here on and is cleared only after the commit.
    set_flag(w, cccWF_PREPARED);
  }

  // The confirm request: the held last segment, or a header of its own.
  uint32_t seg_length = length;
  if (no_segment_held != 0 || length < rriTSH_LENGTH) {
    build_tsh(buffer, heartbeat != 0 ? rriSEG_HEARTBEAT : rriSEG_STATUS, 0, nullptr, s->LocalCCSID);
    seg_length = rriTSH_LENGTH;
  }
  auto *b = static_cast<uint8_t *>(buffer);
  // Added to the flags already there, since a held segment carries its own.
  set_seg_flags(b, static_cast<uint8_t>(seg_flags(b) | rriTSH_CONFIRM));
  set_seg_luwid(b, sync->CurLUWID);
  store_le32(b + offsetof(TSH, Encoding), rriENCODING_NATIVE);
  uint32_t rc = send_segment(w, b, seg_length, s->pConv->MaxDataLength, true, false);
  release_buffer(w, buffer);
  if (rc != 0) return rc;
  // The turn passes to the partner with the request and comes back when the answer has arrived.
  s->SendTurn = 0;
  if (pipelined && !negotiated) hand_over_transfer(w);

  uint32_t answer_length = 0;
  void *answer = nullptr;
  // Kept because the broken receive may record an error of its own, which would hide the real one.
  const rrxERROR before = w->ErrorBlock;
  rc = receive_segment(w, &answer_length, &answer);
  if (rc != 0) {
    release_buffer(w, answer);
    // Woken out of the receive by the other thread's failure: the batch
    // stays in doubt and the error is that thread's.
    if (pipelined && (std::atomic_ref<uint8_t>(s->SessFlags).load() & rriSESS_ENDING) != 0) {
      w->ErrorBlock = before;
      return kRcEnding;
    }
    return rc;
  }
  s->SendTurn = 1;
  const uint8_t type = seg_type(answer);
  const uint8_t flags = seg_flags(answer);
  if (type != rriSEG_STATUS && type != rriSEG_HEARTBEAT) {
    release_buffer(w, answer);
    return protocol_error(w, 10, type);
  }
  // Returns before the batch is marked committed, so a batch in doubt stays so. The session is
  // flagged as ending, which the other thread can see.
  if ((flags & rriTSH_ERROR) != 0) {
    s->SessFlags |= rriSESS_ENDING;
    // The partner's error is recorded first and stays the one reported.
    rriAnalyseErrorSegment(w, answer_length, answer);
    release_buffer(w, answer);
    record(w, heartbeat != 0 ? rriRC_HEARTBEAT_ERROR : rriRC_PARTNER_ERROR, 0, 0, Text(channel_name(w), 20));
    return w->ErrorBlock.RetCode;
  }
  // Both flags are read out here because the answer buffer is released before they are used.
  const bool close_request = (flags & rriTSH_CLOSE_REQ) != 0;
  const bool dlq_used = (flags & rriTSH_DLQ_USED) != 0;
  release_buffer(w, answer);

  // The partner has confirmed. The record is written with the current batch as the last one, and
  // only then are the gets committed. After a batch that ended at number 120, LstSeqNo becomes
  // 120.
  if (in_doubt) {
    sync->Indoubt = 'N';
    // Cuts the record back to its fixed part: the message ids are needed only while the batch is
    // in doubt.
    sync->Length = rrxSYNC_FIXED_LENGTH;
    sync->LstSeqNo = sync->CurSeqNo;
    std::memcpy(sync->LstLUWID, sync->CurLUWID, 8);
    txn_trace(w, rrxSW_ANY, sync);
    rc = rrxWriteSync(sync_handle(w), sync, rrxSW_ANY, w);
    if (rc != 0) return w->ErrorBlock.RetCode != 0 ? w->ErrorBlock.RetCode : record(w, rc);
    rc = commit_batch(w, sync->CurLUWID, true);
    if (rc != 0) return rc;
    // Follows the commit, so if that fails the image still shows the batch in doubt.
    img->Indoubt = 'N';
    img->LstSeqNo = sync->LstSeqNo;
    std::memcpy(img->LstLUWID, sync->LstLUWID, 8);
    clear_flag(w, cccWF_PREPARED);
    if (pipelined) end_confirming(w);
  } else {
    if (pipelined) end_confirming(w);
    if (sync_msgs_at_entry > 0) {
      rc = commit_batch(w, img->CurLUWID);
      if (rc != 0) return rc;
    }
  }
  // A start of 0 means that no time was taken. The average moves by a tenth: 100 stored and 200
  // measured give 90 + 20 = 110. The limits apply to the stored value, so a stored 0 becomes 10
  // and the measured time counts from the next confirm on. A clock that went back counts as 0
  // elapsed.
  if (pipelined && confirm_start != 0 && heartbeat == 0) {
    const uint64_t end = millis();
    const uint32_t elapsed = end >= confirm_start ? static_cast<uint32_t>(end - confirm_start) : 0;
    const uint32_t stored = s->ConfirmTimeAvg;
    s->ConfirmTimeAvg = stored < 10 ? 10 : stored > 10000 ? 10000 : static_cast<uint32_t>(0.9 * stored + 0.1 * elapsed);
    debug_line(w, cccDBG_PERFORMANCE, "Confirm Time %u Avg %u\n", elapsed, s->ConfirmTimeAvg);
  }
  if ((s->SessFlags & rriSESS_NO_CONNAME) == 0 && s->pChannelDef != nullptr) {
    // A completed exchange shows that the channel works, so the retry counts start again from the
    // definition.
    img->LongRetriesLeft = s->pChannelDef->LongRetryCount;
    img->ShortRetriesLeft = s->pChannelDef->ShortRetryCount;
  }
  if (dlq_used) report_dlq_used(w, 2);
  if (in_doubt) clear_new_seq_num(w);
  confirm_tail(w, close_request);
  return w->ErrorBlock.RetCode;
}

// The receiver's side: records the batch as the last one, commits the puts, then answers the
// sender. It owns the buffer, uses it again for the answer and releases it on each return. When
// the record cannot be written, the answer is still sent but carries the error.
uint32_t confirm_accept(cccWORK *w, uint32_t length, void *buffer) {
  RSES *s = w->pSess;
  if (s == nullptr || s->pStatus == nullptr || buffer == nullptr) {
    release_buffer(w, buffer);
    return record(w, cccRC_BAD_BLOCK);
  }
  rrxSYNC *img = image(s);
  uint8_t luwid[8];
  // Copied out because the request's buffer may be replaced or overwritten before the answer needs
  // the identifier.
  std::memcpy(luwid, seg_luwid(buffer), 8);
  bool written = false;
  const bool pipelined = duow(s);
  // The other thread may receive from here on. Handed the next batch
  // over, this one commits only once the other has seen its confirm
  // request; a session that ends first leaves the batch to be backed out.
  auto let_other_receive = [&]() -> uint32_t {
    // On failure this helper has already released the buffer and ended the confirm turn, so its
    // callers only return the code.
    if (!pipelined) return 0;
    rriReleaseTransfer(w);
    if (!has_flag(w, cccWF_WAIT_CONFIRM_EVENT)) return 0;
    const uint32_t rc = rriWaitConfirmEvent(w);
    if (rc != 0) {
      release_buffer(w, buffer);
      if (rc != kRcEnding && w->ErrorBlock.RetCode == 0) record(w, rc);
      end_confirming(w);
      return rc;
    }
    return 0;
  };
  if (!severe_pending(w) && img->CurMsgs > 0) {
    // Set to 0 before the other thread may receive, since that thread counts its own batch in the
    // same image. The record to write is copied out first for the same reason.
    img->CurMsgs = 0;
    rrxSYNC rec{};
    std::memcpy(&rec, img, rrxSYNC_FIXED_LENGTH);
    rec.Msgids = 0;
    rec.LstSeqNo = img->CurSeqNo;
    // The identifier comes from the sender's request, so both sides name the batch alike.
    std::memcpy(rec.LstLUWID, luwid, 8);
    if (const uint32_t rc = let_other_receive(); rc != 0) return rc;
    txn_trace(w, rrxSW_RECEIVER, &rec);
    // A failed write is recorded, and a severe error then skips the commit; the answer built below
    // tells the sender.
    const uint32_t wrc = rrxWriteSync(sync_handle(w), &rec, rrxSW_RECEIVER, w);
    if (wrc != 0 && w->ErrorBlock.RetCode == 0) record(w, wrc);
    if (!severe_pending(w)) {
      img->Key = rec.Key;
      const uint32_t rc = commit_batch(w, luwid);
      if (rc != 0) {
        release_buffer(w, buffer);
        return rc;
      }
      // The image takes the new last batch only after the commit, so it never runs ahead of the
      // messages.
      img->LstSeqNo = rec.LstSeqNo;
      std::memcpy(img->LstLUWID, rec.LstLUWID, 8);
      written = true;
    }
  } else if (const uint32_t rc = let_other_receive(); rc != 0) {
    return rc;
  }

  // The answer. An error body needs room the request may not have had.
  uint32_t room = length;
  // The old buffer is released only when the larger one has been obtained. The request's content
  // is no longer needed, apart from the identifier saved above.
  if (room < sizeof(rriERROR_SEGMENT)) {
    void *bigger = nullptr;
    const uint32_t rc = alloc_buffer(w, sizeof(rriERROR_SEGMENT), &bigger);
    if (rc != 0) {
      release_buffer(w, buffer);
      return rc;
    }
    release_buffer(w, buffer);
    buffer = bigger;
    room = sizeof(rriERROR_SEGMENT);
  }
  uint8_t flags = 0;
  if (has_flag(w, cccWF_DLQ_USED)) flags |= rriTSH_DLQ_USED;
  if (severe_pending(w)) flags |= rriTSH_ERROR | rriTSH_CLOSE_REQ;
  // Comes before the state is read, so that a stop requested in the meantime already puts the
  // close flag into this answer.
  if ((s->pStatus->EntryFlags & rriSF_STOP_REQUESTED) != 0) set_channel_state(w, rriSTATE_CLOSING);
  const uint8_t state = img->State;
  if (state == rriSTATE_DISABLED || state == rriSTATE_CLOSING) flags |= rriTSH_CLOSE_REQ;
  // With no flags the answer is the bare header. Any flag, even the dead-letter one alone, goes
  // through rriMakeErrorSegment, which may lengthen it up to the room available.
  build_tsh(buffer, rriSEG_STATUS, flags, luwid, s->LocalCCSID);
  uint32_t out_length = rriTSH_LENGTH;
  if (flags != 0) rriMakeErrorSegment(w, &out_length, buffer);
  const uint32_t rc = send_segment(w, buffer, out_length, room, true);
  release_buffer(w, buffer);
  // Given up whether or not the answer could be sent, or the other thread would wait for its turn
  // without end.
  if (pipelined) end_confirming(w);
  if (rc != 0) return rc;
  s->SendTurn = 0;
  if (written && !severe_pending(w)) clear_new_seq_num(w);
  // The flag had to survive until the answer was built from it, so it is cleared and reported only
  // now.
  if (has_flag(w, cccWF_DLQ_USED)) {
    clear_flag(w, cccWF_DLQ_USED);
    report_dlq_used(w, 1);
  }
  return 0;
}

}  // namespace

// The action is the index into the table, so the order must follow the action values. The names
// are padded to 8 characters to keep the trace columns aligned.
const char *protocol_name(uint32_t action) {
  static const char *const kNames[] = {"ANY     ", "IND-BACK", "RECEIVER", "PREPARE ",
                                       "RESET   ", "STATUS  ", "CONUPALL", "UPDTEALL"};
  return action < 8 ? kNames[action] : "????    ";
}

// Writes two digits for each byte, high half first: 0x3A becomes "3A". The output needs room for
// 16 digits and the closing null.
void hex_luwid(const uint8_t l[8], char out[17]) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = 0; i < 8; ++i) {
    out[2 * i] = kHex[l[i] >> 4];
    out[2 * i + 1] = kHex[l[i] & 0x0F];
  }
  out[16] = '\0';
}

// Accepts a missing record, and a missing work block as far as its own test goes. It only traces,
// so calling it before a write has no effect on the batch.
void txn_trace(cccWORK *w, uint32_t action, const rrxSYNC *r) {
  if (r == nullptr) return;
  char cur[17], lst[17];
  hex_luwid(r->CurLUWID, cur);
  hex_luwid(r->LstLUWID, lst);
  const bool second = w != nullptr && has_flag(w, cccWF_SECOND_THREAD);
  debug_line(w, cccDBG_TRANSACTIONS, "[%d%s] %s Ind[%16.16s,%9u] Lst[%16.16s,%9u]\n", 0, second ? "s" : " ",
             protocol_name(action), cur, r->CurSeqNo, lst, r->LstSeqNo);
}

}  // namespace zvo::mca::flow

using namespace zvo::mca::flow;

// The entry point around confirm(): checks the work block and turns an exception into a return
// code, so none crosses the C interface.
extern "C" ZVO_API uint32_t rriConfirm(cccWORK *pWork, void *pBuffer, uint32_t Length, uint32_t NoSegmentHeld,
                                       uint32_t Heartbeat) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriConfirm), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr) return tg.exit(cccRC_BAD_BLOCK);
    return tg.exit(confirm(pWork, pBuffer, Length, NoSegmentHeld, Heartbeat));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t rriConfirmAccept(cccWORK *pWork, uint32_t Length, void *pBuffer) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriConfirmAccept), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr) return tg.exit(cccRC_BAD_BLOCK);
    return tg.exit(confirm_accept(pWork, Length, pBuffer));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

// Without a connection there is nothing to commit and 0 is returned. Any completion code other
// than OK, a warning included, is recorded as a failure.
uint32_t zvo::mca::flow::commit_work(cccWORK *w, const char *txn_id, bool prepared) {
  if (w == nullptr || w->hConn == cccNO_CONNECTION) return 0;
  debug_line(w, cccDBG_TRANSACTIONS, "[%d%s] KVCMIT\n", 0, has_flag(w, cccWF_SECOND_THREAD) ? "s" : " ");
  int32_t cc = 0, reason = 0;
  if (prepared)
    lpiSPICommitPrepared(w->hConn, &cc, &reason);
  else
    KVCMIT(w->hConn, &cc, &reason);
  if (cc == KVCC_OK) return 0;
  size_t n = 0;
  // The name may fill its field without a closing null, so the search stops at 56 characters. A
  // missing name counts as length 0.
  if (txn_id != nullptr)
    while (n < 56 && txn_id[n] != '\0') ++n;
  return record(w, rriRC_COMMIT_FAILED, reason, 0, Text(txn_id, static_cast<int32_t>(n)));
}

extern "C" ZVO_API uint32_t rriCommit(cccWORK *pWork, const char *pTxnId) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriCommit), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    return tg.exit(commit_work(pWork, pTxnId, false));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

// Unlike a commit, a failed rollback is not recorded in the work block; its reason code is simply
// returned.
extern "C" ZVO_API uint32_t rriRollback(cccWORK *pWork) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriRollback), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr || pWork->hConn == cccNO_CONNECTION) return tg.exit(0);
    debug_line(pWork, cccDBG_TRANSACTIONS, "[%d%s] KVBACK\n", 0, has_flag(pWork, cccWF_SECOND_THREAD) ? "s" : " ");
    int32_t cc = 0, reason = 0;
    KVBACK(pWork->hConn, &cc, &reason);
    return tg.exit(cc == KVCC_OK ? 0 : static_cast<uint32_t>(reason));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API const char *Protocol(uint32_t Action) { return protocol_name(Action); }

// The first two parameters are accepted but not used, and an exception while tracing is swallowed
// so that it cannot disturb the caller.
extern "C" ZVO_API void TxnTrace(uint16_t, uint16_t, cccWORK *pWork, uint32_t Action, rrxSYNC *pSync) {
  try {
    txn_trace(pWork, Action, pSync);
  }
  ZVO_BOUNDARY_CATCH(return)
}
