// Before a channel moves messages each side must know what became of the
// last batch: the sending side finds its synchronisation record, asks the
// receiver about a batch left in doubt and resolves its own prepared gets
// the same way.
#include <cstring>

#include "lib/channel/status_table.h"
#include "lib/common/trace_guard.h"
#include "lib/mca/flow_segments.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/mca.h"

namespace zvo::mca::flow {

namespace {

// rrxReadSync gives these two codes for no record under the key and for a record longer than the
// room offered. The callers below handle both as ordinary outcomes, not as errors.
constexpr uint32_t kNotFound = 0x20809901u;
constexpr uint32_t kLonger = 0x10809902u;
constexpr uint32_t kRunTimeFrom = offsetof(rrxSYNC, ChlType);  // 372: the status entry's own from here
// ChlType lies at offset 372 and this part ends at 376, so a copy of this length into the status
// entry also writes ChlType, the first of the fields that access_sync puts back.
constexpr uint32_t kImageKeyPart = 376;                        // key to ChlType

bool blank_name(const char *p, size_t n) { return blank_or_empty(p, n); }

// Fills every part of the key except Address, which stays blank for the caller to set. Receivers
// and requesters are filed with a blank transmission queue name.
void sync_key(cccWORK *w, rrxSYNC_KEY &k) {
  RSES *s = w->pSess;
  // The whole key is blanked first so that shorter names compare equal as padded text. Key is a
  // number and needs a real zero afterwards.
  std::memset(&k, ' ', sizeof k);
  k.Key = 0;
  const rrxCHANNEL_DEF *d = s->pChannelDef;
  if (d->ChlType != rrxCHLTYPE_RCVR && d->ChlType != rrxCHLTYPE_RQSTR) std::memcpy(k.XmitQ, d->XmitQ, 48);
  std::memcpy(k.Channel, channel_name(w), 20);
}

// On entry *length is the room in rec and on return it is the length the read reported, so a
// caller that reads twice must set it again. The read takes a 16-bit length: room of 70000 is
// passed as 65535.
uint32_t read_key(cccWORK *w, rrxSYNC_HANDLE *h, uint8_t mode, rrxSYNC_KEY &k, uint32_t *length, rrxSYNC *rec) {
  uint16_t len = static_cast<uint16_t>(*length > 0xFFFF ? 0xFFFF : *length);
  const uint32_t rc = rrxReadSync(h, mode, 336, &k, nullptr, 0, &len, rec, w);
  *length = len;
  return rc;
}

// The status entry's run-time fields that share the image survive a read
// of a record over it.
struct RunTime {
  uint8_t bytes[rrxSYNC_FIXED_LENGTH - kRunTimeFrom];
};

// Looks the record up under the partner's queue-manager name when that is known and differs from
// our own, then under the connection name. If neither finds it, kNotFound comes back with key_out
// holding the key a new record should use. With kLonger, *length tells the caller how much room to
// get.
uint32_t access_sync(cccWORK *w, uint32_t *length, rrxSYNC *rec, rrxSYNC_KEY *key_out) {
  RSES *s = w->pSess;
  rrxSYNC *img = rrxSTATUS_SYNC(s->pStatus);
  RunTime kept;
  std::memcpy(kept.bytes, reinterpret_cast<uint8_t *>(img) + kRunTimeFrom, sizeof kept.bytes);
  struct Restore {
    rrxSYNC *img;
    RunTime &kept;
    // Runs on every return, failures included, so the caller may pass the status image itself as
    // rec.
    ~Restore() { std::memcpy(reinterpret_cast<uint8_t *>(img) + kRunTimeFrom, kept.bytes, sizeof kept.bytes); }
  } restore{img, kept};

  zvo::channel::SetMutexHold hold;
  if (hold.take(w) != 0) return w->ErrorBlock.RetCode;

  rrxSYNC_KEY k;
  sync_key(w, k);
  const bool by_qmgr = !blank_name(s->RemoteQMgr, 48) && std::memcmp(s->RemoteQMgr, w->QMName, 48) != 0;
  // The first read overwrites *length, so the room is kept for the second one.
  const uint32_t room = *length;
  if (by_qmgr) {
    std::memset(k.Address, ' ', sizeof k.Address);
    std::memcpy(k.Address, s->RemoteQMgr, 48);
    const uint32_t rc = read_key(w, s->hSync, rrxRS_KEY, k, length, rec);
    // Only kNotFound leads on to the connection name. kLonger and real failures belong to this key
    // and go back to the caller.
    if (rc != kNotFound) {
      if (key_out != nullptr) *key_out = k;
      return rc;
    }
    *length = room;
  }
  rrxSYNC_KEY by_conname = k;
  std::memcpy(by_conname.Address, s->pChannelDef->ConName, 264);
  const uint32_t rc = read_key(w, s->hSync, rrxRS_KEY, by_conname, length, rec);
  if (rc == kNotFound) {
    if (key_out != nullptr) *key_out = by_qmgr ? k : by_conname;
    return kNotFound;
  }
  // Only a record read whole and marked 'N' is moved. One in doubt stays under its old key until
  // the batch is resolved.
  if (rc != 0 || !by_qmgr || rec->Indoubt != 'N') {
    if (key_out != nullptr) *key_out = by_conname;
    return rc;
  }
  // Filed under the connection name and not in doubt: moved under the
  // partner's queue-manager name.
  rrxSYNC old = *rec;
  // Only the key is replaced, so sequence numbers and unit-of-work ids go over to the new record
  // unchanged. The copy in old keeps the former key for the delete below.
  std::memcpy(rec, &k, sizeof(rrxSYNC_KEY));
  rec->Key = 0;
  txn_trace(w, rrxSW_UPDTEALL, rec);
  uint32_t wrc = rrxWriteSync(s->hSync, rec, rrxSW_UPDTEALL, w);
  if (wrc != 0) return w->ErrorBlock.RetCode != 0 ? w->ErrorBlock.RetCode : wrc;
  char txn[56];
  build_txn_id(w, "runkvchl", txn);
  // The last 8 of the 56 bytes are the unit-of-work id, taken here from the status image because
  // the record has only just been read.
  std::memcpy(txn + 48, img->CurLUWID, 8);
  // The new record is committed before the old one is deleted. A failure up to here returns with
  // the old record not yet deleted.
  wrc = rriCommit(w, txn);
  if (wrc != 0) return wrc;
  uint32_t old_length = sizeof old;
  rrxSYNC_KEY old_key;
  std::memcpy(&old_key, &old, sizeof old_key);
  old_key.Key = 0;
  if (read_key(w, s->hSync, rrxRS_KEY, old_key, &old_length, &old) == 0) rriDeleteSync(s->hSync, &old, w);
  if (key_out != nullptr) {
    *key_out = k;
    // Key is taken from the record after the write, since k still holds zero.
    key_out->Key = rec->Key;
  }
  return 0;
}

// Tells the receiver the next sequence number to use. It takes the unit-of-work id from s->pSync,
// so the session's copy must exist and already carry the new tag.
uint32_t send_reset(cccWORK *w, uint32_t seq) {
  RSES *s = w->pSess;
  void *buf = nullptr;
  // With a send exit reserve the buffer gets the full transmission size, and send_segment is told
  // that size apart from the length of the data.
  const uint32_t size = s->SendExitReserve != 0 ? s->MaxTransSize : sizeof(rriRESET_DATA);
  uint32_t rc = alloc_buffer(w, size, &buf);
  if (rc != 0) return rc;
  auto *b = static_cast<uint8_t *>(buf);
  build_tsh(b, rriSEG_RESET, 0, s->pSync->CurLUWID, s->LocalCCSID);
  store_le32(b + offsetof(rriRESET_DATA, BodyLength), 8);
  store_le32(b + offsetof(rriRESET_DATA, SeqNumber), seq);
  rc = send_segment(w, b, sizeof(rriRESET_DATA), size);
  release_buffer(w, buf);
  return rc;
}

// Hands rc straight back so that an error path can free the copy and return in one statement. The
// session's pointer is cleared before the storage goes, so it does not outlive it.
uint32_t free_sync_copy(cccWORK *w, uint32_t rc) {
  RSES *s = w->pSess;
  void *p = s->pSync;
  s->pSync = nullptr;
  if (p != nullptr) cccFreeMemOwner(w, w, kComponent, &p);
  return rc;
}

// Leaves s->pSync holding a resolved record with a fresh unit-of-work id. The steps run in order:
// refuse a foreign batch in doubt, read or build the record, resolve our own doubt, draw the new
// id, send any sequence reset. On success the session keeps the copy, and later failures free it.
uint32_t check_sync(cccWORK *w) {
  RSES *s = w->pSess;
  if (s == nullptr || s->pStatus == nullptr || s->pChannelDef == nullptr) return record(w, cccRC_BAD_BLOCK);
  const rrxCHANNEL_DEF *d = s->pChannelDef;
  if (s->hSync == nullptr) {
    const uint32_t rc = rrxOpenSync(rrxOPEN_UPDATE, 0, &s->hSync, w);
    if (rc != 0) return w->ErrorBlock.RetCode != 0 ? w->ErrorBlock.RetCode : record(w, rc);
  }

  // Another channel, or this one with another partner, may have a batch in
  // doubt on the same transmission queue; its messages are not ours.
  if (!has_flag(w, cccWF_CLUSTER_DEF)) {
    // The walk starts at the queue name with the rest blank and goes on from the key of each
    // record read. It relies on records of one queue lying together, since another queue name ends
    // it.
    rrxSYNC_KEY k;
    std::memset(&k, ' ', sizeof k);
    std::memcpy(k.XmitQ, d->XmitQ, 48);
    k.Key = 0;
    for (;;) {
      rrxSYNC rec{};
      uint32_t len = rrxSYNC_FIXED_LENGTH;
      const uint32_t rc = read_key(w, s->hSync, rrxRS_NEXT, k, &len, &rec);
      if (rc == kNotFound) break;
      // kLonger is accepted because only the key and Indoubt are looked at, and these lie in the
      // fixed part.
      if (rc != 0 && rc != kLonger) return w->ErrorBlock.RetCode != 0 ? w->ErrorBlock.RetCode : record(w, rc);
      if (std::memcmp(rec.XmitQ, d->XmitQ, 48) != 0) break;
      if (rec.Indoubt == 'Y') {
        // Both forms of address count as ours, because access_sync may have filed the record under
        // the connection name or the partner's queue-manager name.
        const bool ours = std::memcmp(rec.Channel, channel_name(w), 20) == 0 &&
                          (std::memcmp(rec.Address, d->ConName, 264) == 0 ||
                           std::memcmp(rec.Address, s->RemoteQMgr, 48) == 0);
        if (!ours)
          return record(w, rriRC_FOREIGN_INDOUBT, 0, 0, Text(rec.Channel, 20), Text(rec.Address, 264));
        break;
      }
      std::memcpy(&k, &rec, sizeof k);
      k.Key = 0;
    }
  }

  // Room for one message id per message of a full batch: a BatchSize of 50 gives 50 ids, and zero
  // or less still gives one.
  uint32_t size = static_cast<uint32_t>(d->BatchSize > 0 ? d->BatchSize : 1) * rrxSYNC_MSGID_LENGTH + sizeof(rrxSYNC);
  void *p = nullptr;
  uint32_t rc = cccGetMem(w, kComponent, kMemSyncCopy, size, 0, &p);
  if (rc != 0 || p == nullptr) return record(w, rc != 0 ? rc : cccRC_NO_WORK);
  std::memset(p, 0, size);
  s->pSync = static_cast<rrxSYNC *>(p);
  rrxSYNC_KEY key;
  uint32_t len = size;
  rc = access_sync(w, &len, s->pSync, &key);
  // The stored record may hold more ids than the present batch size allows for. len now has the
  // length it needs, so the copy is replaced by one of that size and read once more.
  if (rc == kLonger) {
    free_sync_copy(w, 0);
    size = len;
    rc = cccGetMem(w, kComponent, kMemSyncCopy, size, 0, &p);
    if (rc != 0 || p == nullptr) return record(w, rc != 0 ? rc : cccRC_NO_WORK);
    std::memset(p, 0, size);
    s->pSync = static_cast<rrxSYNC *>(p);
    rc = access_sync(w, &len, s->pSync, &key);
  }
  if (rc == kNotFound) {
    // A record left by an earlier release under blank names is dropped.
    rrxSYNC_KEY old;
    std::memset(&old, ' ', sizeof old);
    std::memcpy(old.Channel, channel_name(w), 20);
    old.Key = 0;
    rrxSYNC stale{};
    uint32_t l = sizeof stale;
    if (read_key(w, s->hSync, rrxRS_KEY, old, &l, &stale) == 0) rriDeleteSync(s->hSync, &stale, w);
    // A first start: the record is built only in storage, with zero sequence numbers, under the
    // key access_sync chose. 'N' makes the resolving step below pass it by.
    rrxSYNC *r = s->pSync;
    std::memset(r, 0, sizeof(rrxSYNC));
    std::memcpy(r, &key, sizeof key);
    r->Key = 0;
    r->Version = rrxSYNC_VERSION;
    r->Indoubt = 'N';
    r->Length = rrxSYNC_FIXED_LENGTH;
    rc = 0;
  }
  if (rc != 0) return free_sync_copy(w, w->ErrorBlock.RetCode != 0 ? w->ErrorBlock.RetCode : record(w, rc));

  rrxSYNC *sync = s->pSync;
  rrxSYNC *img = rrxSTATUS_SYNC(s->pStatus);
  // Set from the definition before the copies to the image, since their 376 bytes include this
  // field.
  sync->ChlType = d->ChlType;
  std::memcpy(img, sync, kImageKeyPart);
  if (sync->Indoubt == 'Y') {
    rc = rriResyncChannel(w, sync);
    if (rc != 0) return free_sync_copy(w, rc);
  }
  // The new id must wait until the old batch is resolved, because the resync flow names that batch
  // by the CurLUWID replaced here.
  rc = xcsGetUniqueTag(sync->CurLUWID, w->Subpool);
  if (rc != 0) return free_sync_copy(w, record(w, rc));
  std::memcpy(img, sync, kImageKeyPart);
  if (d->NewSeqNum != 0) {
    rc = send_reset(w, static_cast<uint32_t>(d->NewSeqNum));
    if (rc != 0) return free_sync_copy(w, rc);
  }
  std::memcpy(img, sync, kImageKeyPart);
  return 0;
}

// Removes the messages of a batch taken over from an older release, which
// has no prepared unit of work, from the transmission queue by their ids.
uint32_t remove_migrated(cccWORK *w, rrxSYNC *r) {
  RSES *s = w->pSess;
  const uint32_t count = r->CurMsgs;
  // The ids that fit in the record's length limit the loop as well as CurMsgs. If Length reaches
  // 72 bytes past the start of the array, room is 3, and a CurMsgs of 5 still touches only three
  // ids.
  const uint32_t room = r->Length > rrxSYNC_FIXED_LENGTH ? (r->Length - offsetof(rrxSYNC, MsgidsArray)) / 24 : 0;
  const auto *ids = reinterpret_cast<const uint8_t *>(r) + offsetof(rrxSYNC, MsgidsArray);
  for (uint32_t i = 0; i < count && i < room; ++i) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      KVMD md = KVMD_DEFAULT;
      md.Version = KVMD_VERSION_2;
      std::memcpy(md.MsgId, ids + 24 * i, 24);
      KVGMO gmo = KVGMO_DEFAULT;
      gmo.Version = KVGMO_VERSION_2;
      // The get offers no buffer at all, so a truncated message must be accepted for it to be
      // taken off the queue.
      gmo.Options = KVGMO_SYNCPOINT | KVGMO_ACCEPT_TRUNCATED_MSG | KVGMO_FAIL_IF_QUIESCING;
      gmo.MatchOptions = KVMO_MATCH_MSG_ID;
      int32_t len = 0, cc = 0, reason = 0;
      KVGET(w->hConn, s->hXmitQ, &md, &gmo, 0, nullptr, &len, &cc, &reason);
      // A message that is no longer there counts as removed, so a repeated run gets past the ids
      // already dealt with.
      if (cc != KVCC_FAILED || reason == KVRC_TRUNCATED_MSG_ACCEPTED || reason == KVRC_NO_MSG_AVAILABLE) break;
      // A stale handle or changed queue is reopened once and the same id is tried again. The same
      // reason on the second attempt is reported as a failed get.
      if ((reason == KVRC_HOBJ_ERROR || reason == KVRC_OBJECT_CHANGED) && attempt == 0) {
        KVHOBJ h = s->hXmitQ;
        KVCLOSE(w->hConn, &h, KVCO_NONE, &cc, &reason);
        KVOD od = KVOD_DEFAULT;
        std::memcpy(od.ObjectName, s->pChannelDef->XmitQ, 48);
        std::memcpy(od.ObjectQMgrName, w->QMName, 48);
        const int32_t options = s->pChannelDef->ChlType == rrxCHLTYPE_CLUSSDR ? 0x287A : 0x2874;
        KVOPEN(w->hConn, &od, options, &h, &cc, &reason);
        if (cc == KVCC_FAILED)
          return record(w, rriRC_OPEN_FAILED, reason, 0, Text(), Text(s->pChannelDef->XmitQ, 48), Text(w->QMName, 48));
        s->hXmitQ = h;
        continue;
      }
      return record(w, rriRC_GET_FAILED, reason, 0, Text(), Text(s->pChannelDef->XmitQ, 48), Text(w->QMName, 48));
    }
  }
  return 0;
}

// Sends the doubtful batch's sequence number and unit-of-work id, then lets the receiver's status
// flow decide. The record is changed in the caller's storage, written and committed. The status
// image is not touched, so check_sync copies it over afterwards.
uint32_t resync_channel(cccWORK *w, rrxSYNC *r) {
  RSES *s = w->pSess;
  if (s == nullptr || s->pStatus == nullptr || r == nullptr) return record(w, cccRC_BAD_BLOCK);
  void *buf = nullptr;
  const uint32_t size = s->SendExitReserve != 0 ? s->MaxTransSize : sizeof(rriRESYNC_DATA);
  uint32_t rc = alloc_buffer(w, size, &buf);
  if (rc != 0) return rc;
  auto *b = static_cast<uint8_t *>(buf);
  build_tsh(b, rriSEG_RESYNC, rriTSH_CONFIRM, r->CurLUWID, s->LocalCCSID);
  store_le32(b + offsetof(rriRESYNC_DATA, BodyLength), 16);
  store_le32(b + offsetof(rriRESYNC_DATA, SeqNumber), r->CurSeqNo);
  std::memcpy(b + offsetof(rriRESYNC_DATA, LUWID), r->CurLUWID, 8);
  rc = send_segment(w, b, sizeof(rriRESYNC_DATA), size);
  release_buffer(w, buf);
  if (rc != 0) return rc;
  // The turn passes to the partner while its answer is awaited and comes back once a segment has
  // arrived.
  s->SendTurn = 0;

  uint32_t len = 0;
  void *answer = nullptr;
  rc = receive_segment(w, &len, &answer);
  if (rc != 0) {
    release_buffer(w, answer);
    return rc;
  }
  s->SendTurn = 1;
  // Both bytes are copied out because the answer is released before they are tested below.
  const uint8_t flags = seg_flags(answer), type = seg_type(answer);
  if ((flags & rriTSH_CLOSE) != 0) {
    s->SessType = rriST_NONE;
    rriAnalyseErrorSegment(w, len, answer);
    release_buffer(w, answer);
    // The partner may close without giving a reason that gets recorded. An error is then recorded
    // here so that the close is not returned as success.
    if (w->ErrorBlock.RetCode == 0) record(w, 0x20009503u, 0, 0, Text(channel_name(w), 20));
    return w->ErrorBlock.RetCode;
  }
  release_buffer(w, answer);
  if (type != rriSEG_STATUS) return protocol_error(w, 10, type);
  if ((flags & rriTSH_ERROR) != 0) {
    // Not committed at the receiver: the batch is sent again.
    r->CurSeqNo = r->LstSeqNo;
    std::memcpy(r->CurLUWID, r->LstLUWID, 8);
  } else {
    if (r->Migrated != 0) {
      rc = remove_migrated(w, r);
      if (rc != 0) return rc;
    }
    r->LstSeqNo = r->CurSeqNo;
    std::memcpy(r->LstLUWID, r->CurLUWID, 8);
  }
  char txn[56];
  build_txn_id(w, "runkvchl", txn);
  // After either branch LstLUWID names the last batch known to be committed, so this must follow
  // them.
  std::memcpy(txn + 48, r->LstLUWID, 8);
  rrxSYNC stored{};
  rrxSYNC_KEY k;
  std::memcpy(&k, r, sizeof k);
  k.Key = 0;
  uint32_t l = sizeof stored;
  rc = read_key(w, s->hSync, rrxRS_KEY, k, &l, &stored);
  // Only the return code of this read is used. kLonger is fine, as the stored record may still
  // carry the batch's message ids.
  if (rc != 0 && rc != kLonger) return rc;
  r->Indoubt = 'N';
  // Cutting the length to the fixed part drops the message ids, in step with the zero counts that
  // follow.
  r->Length = rrxSYNC_FIXED_LENGTH;
  r->CurMsgs = 0;
  r->Msgids = 0;
  txn_trace(w, rrxSW_RESET, r);
  rc = rrxWriteSync(s->hSync, r, rrxSW_RESET, w);
  if (rc != 0) return w->ErrorBlock.RetCode != 0 ? w->ErrorBlock.RetCode : record(w, rc);
  return rriCommit(w, txn);
}

}  // namespace

}  // namespace zvo::mca::flow

using namespace zvo::mca::flow;

// Exceptions stop at this boundary and become a return code, as the callers use C linkage.
extern "C" ZVO_API uint32_t rriCheckSync(cccWORK *pWork) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriCheckSync), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr) return tg.exit(cccRC_BAD_BLOCK);
    return tg.exit(check_sync(pWork));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t rriAccessSync(RSES *pSess, uint32_t *pLength, rrxSYNC *pRecord, rrxSYNC_KEY *pKey,
                                          cccWORK *pWork) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriAccessSync), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    // The session must be the one pWork is working for, because access_sync takes it from there.
    // The room must cover at least the fixed part, and pKey may be null.
    if (pWork == nullptr || pSess == nullptr || pWork->pSess != pSess || pSess->pStatus == nullptr ||
        pSess->pChannelDef == nullptr || pLength == nullptr || pRecord == nullptr ||
        *pLength < rrxSYNC_FIXED_LENGTH)
      return tg.exit(cccRC_BAD_BLOCK);
    if (pSess->hSync == nullptr) {
      const uint32_t rc = rrxOpenSync(rrxOPEN_UPDATE, 0, &pSess->hSync, pWork);
      if (rc != 0) return tg.exit(rc);
    }
    return tg.exit(access_sync(pWork, pLength, pRecord, pKey));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t rriResyncChannel(cccWORK *pWork, rrxSYNC *pSync) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriResyncChannel), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr) return tg.exit(cccRC_BAD_BLOCK);
    return tg.exit(resync_channel(pWork, pSync));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}
