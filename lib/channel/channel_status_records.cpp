// Saved channel status: the part of a channel's status entry that must
// outlive the queue manager (waiting for a retry, stopped) is kept as one
// persistent message per channel, and put back into the status table when
// the queue manager starts.
#include <atomic>
#include <cstring>
#include <string>

#include "lib/channel/control_internal.h"
#include "lib/common/trace_guard.h"
#include "zvo/kv.h"

namespace zvo::channel::ctl {
namespace {

constexpr uint32_t kRecordLength = rrxSYNC_FIXED_LENGTH;
constexpr size_t kStateOffset = offsetof(rrxSYNC, State);
constexpr size_t kChannelOffset = offsetof(rrxSYNC, Channel);
// Records outlive the queue manager and restore_one reads them by these offsets, so moving State
// or Channel within rrxSYNC would misread messages already stored. The assertion stops such a
// build.
static_assert(kStateOffset == 422 && kChannelOffset == 48);

// The 20 name bytes and 4 blanks fill the 24-byte message id, which makes the channel name the key
// of its record. The padding counts too: the same name padded with NULs instead of blanks gives
// another id.
void msg_id_of(const char *name, uint8_t *id) {
  std::memcpy(id, name, 20);
  std::memset(id + 20, ' ', 4);
}

// Replaces the channel's record: takes off those already there, then puts the new one. A null rec
// only removes, and an error while removing returns before the put. Otherwise rec must hold
// kRecordLength bytes, since that length is put whatever the caller has.
uint32_t save(cccWORK *work, const char *name, const void *rec) {
  Queue q;
  int32_t reason = 0;
  if (q.open(work, rriSTATUS_QUEUE, sizeof rriSTATUS_QUEUE - 1, nullptr, KVOO_INPUT_SHARED | KVOO_OUTPUT,
             &reason) == KVCC_FAILED)
    return kRcQueueOpen;
  KVMD md = KVMD_DEFAULT;
  md.Version = KVMD_VERSION_2;
  msg_id_of(name, md.MsgId);
  std::memset(md.CorrelId, 0, sizeof md.CorrelId);
  KVGMO gmo = KVGMO_DEFAULT;
  gmo.Version = KVGMO_VERSION_2;
  // Accepting truncation with a zero-length buffer takes a message off the queue without copying
  // its data, which is why the loop treats KVRC_TRUNCATED_MSG_ACCEPTED as success.
  gmo.Options = KVGMO_NO_SYNCPOINT | KVGMO_ACCEPT_TRUNCATED_MSG;
  gmo.MatchOptions = KVMO_MATCH_MSG_ID | KVMO_MATCH_CORREL_ID;
  for (;;) {
    int32_t cc = 0, len = 0;
    KVGET(work->hConn, q.handle(), &md, &gmo, 0, nullptr, &len, &cc, &reason);
    if (reason == KVRC_NONE || reason == KVRC_TRUNCATED_MSG_ACCEPTED) {
      // Each get leaves the descriptor holding the message it took; every
      // record of the channel goes, whatever its correlation id.
      msg_id_of(name, md.MsgId);
      std::memset(md.CorrelId, 0, sizeof md.CorrelId);
      continue;
    }
    if (reason == KVRC_NO_MSG_AVAILABLE) break;
    return kRcQueueGet;
  }
  if (rec == nullptr) return 0;
  KVMD put = KVMD_DEFAULT;
  put.Version = KVMD_VERSION_2;
  put.MsgType = KVMT_DATAGRAM;
  put.Expiry = KVEI_UNLIMITED;
  put.Encoding = KVENC_NATIVE;
  put.CodedCharSetId = 0;
  std::memcpy(put.Format, KVFMT_NONE, 8);
  put.Persistence = KVPER_PERSISTENT;
  msg_id_of(name, put.MsgId);
  // restore browses by this correlation id, so a record put without it would not be picked up at
  // the next start.
  std::memcpy(put.CorrelId, rriSTATUS_CORREL_ID, 24);
  KVPMO pmo = KVPMO_DEFAULT;
  pmo.Options = KVPMO_NO_SYNCPOINT;
  int32_t cc = 0;
  KVPUT(work->hConn, q.handle(), &put, &pmo, static_cast<int32_t>(kRecordLength), rec, &cc, &reason);
  if (cc == KVCC_FAILED) return kRcQueuePut;
  return 0;
}

// Puts one saved record back: finds the channel's definition in the file or else in the cluster
// cache, claims a status entry with it, then lays the record over that entry. The result 0 also
// covers records passed over, so restore goes on to the next; another code ends its loop.
uint32_t restore_one(cccWORK *work, const unsigned char *rec, rrxCHANNEL_FILE_HANDLE **file, void *cache) {
  uint8_t state = rec[kStateOffset];
  if (state != rriSTATE_RETRY && state != rriSTATE_DISABLED) return 0;
  // The file is opened for the first record that needs it and left in the caller's pointer, so
  // later records reuse it and rrxRestore_term closes it.
  if (*file == nullptr) {
    if (uint32_t rc = rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, file, work)) return rc;
  }
  const char *name = reinterpret_cast<const char *>(rec + kChannelOffset);
  DefBuffer buf{};
  uint16_t len = sizeof buf;
  uint32_t rc = rrxReadChannelDef(*file, name, 0, &len, &buf.def, work);
  bool from_cache = false;
  ClusterLookup cache_lookup(work, cache);
  if (rc == kRcNotFound) {
    // A channel outside the file may be a cluster channel of the cache.
    work->ErrorBlock.RetCode = 0;
    if (cache != nullptr) {
      if (uint32_t qrc = cache_lookup.find(name, rfxQMF_IN_USE, true)) return qrc;
      if (cache_lookup.object() != nullptr) {
        copy_cluster_def(cache_lookup.object(), &buf);
        from_cache = true;
      }
    }
    if (!from_cache) {
      std::string n = whole(name, 20);
      record(work, kRcNotFound, 0, 0, n.c_str());
      return kRcNotFound;
    }
  } else if (failed(rc)) {
    // An unreadable definition passes over this channel alone, and the code is cleared so that it
    // does not stay behind a result of 0.
    work->ErrorBlock.RetCode = 0;
    return 0;
  }
  switch (buf.def.ChlType) {
    case rrxCHLTYPE_SDR:
    case rrxCHLTYPE_SVR:
    case rrxCHLTYPE_RCVR:
    case rrxCHLTYPE_RQSTR:
    case rrxCHLTYPE_CLUSRCVR:
    case rrxCHLTYPE_CLUSSDR:
      break;
    default:
      return 0;
  }
  rrxSTATUS_ENTRY *e = nullptr;
  uint32_t claim;
  {
    // A channel of the cache is claimed as one, so that its entry says so.
    ClusterDefFlag flag(work);
    if (from_cache) flag.set();
    claim = rriAddStatusEntry(&buf.def, rriADD_CHANNEL, &e, work);
  }
  if (claim != 0 || e == nullptr) return 0;
  e->EntryFlags &= static_cast<uint8_t>(~rriSF_OWNED);
  // The copy replaces whatever the claim left in these bytes, so it has to follow
  // rriAddStatusEntry.
  std::memcpy(e->Sync, rec, kRecordLength);
  return 0;
}

// Runs rrxRestore_init, one browse over the saved records and rrxRestore_term, so the status table
// mutex is held across all the claims made in between.
uint32_t restore(cccWORK *work) {
  if (uint32_t rc = connect_marked(work)) return rc;
  if (uint32_t rc = learn_qm_name(work)) return rc;
  Queue q;
  int32_t reason = 0;
  if (q.open(work, rriSTATUS_QUEUE, sizeof rriSTATUS_QUEUE - 1, nullptr, KVOO_BROWSE, &reason) == KVCC_FAILED)
    return kRcQueueOpen;
  uint32_t held = 0;
  uint32_t rc = rrxRestore_init(work, &held);
  rrxCHANNEL_FILE_HANDLE *file = nullptr;
  // Without a cluster cache there are no cluster channels to restore: the
  // others are restored all the same.
  ClusterLookup cache(work, nullptr);
  void *hcache = nullptr;
  if (rc == 0) {
    if (cache.connect() == 0)
      hcache = cache.handle();
    else
      work->ErrorBlock.RetCode = 0;
  }
  if (rc == 0) {
    for (;;) {
      // A get leaves the ids of the message it took in the descriptor, so it is built anew on each
      // pass; otherwise the next get would look for the ids of the record just read.
      KVMD md = KVMD_DEFAULT;
      md.Version = KVMD_VERSION_2;
      std::memset(md.MsgId, 0, sizeof md.MsgId);
      std::memcpy(md.CorrelId, rriSTATUS_CORREL_ID, 24);
      KVGMO gmo = KVGMO_DEFAULT;
      gmo.Version = KVGMO_VERSION_2;
      // Browsing leaves the records on the queue; it is save that takes them off.
      gmo.Options = KVGMO_BROWSE_NEXT;
      gmo.MatchOptions = KVMO_MATCH_MSG_ID | KVMO_MATCH_CORREL_ID;
      unsigned char rec[460] = {};
      int32_t cc = 0, len = 0;
      KVGET(work->hConn, q.handle(), &md, &gmo, sizeof rec, rec, &len, &cc, &reason);
      // Tested before cc, because running out of messages is the normal end of the loop and must
      // leave rc at 0.
      if (reason == KVRC_NO_MSG_AVAILABLE) break;
      if (cc == KVCC_FAILED) {
        rc = kRcQueueGet;
        break;
      }
      // A record shorter than a status image is none of ours.
      if (len < static_cast<int32_t>(kRecordLength)) continue;
      rc = rrxRestoreOneChannelStatus(work, rec, 0, &file, &hcache);
      if (rc != 0) break;
    }
  }
  // This also runs after a failed rrxRestore_init: held is then 0 and file null, so nothing is
  // closed or released.
  rrxRestore_term(work, held, file);
  return rc;
}

}  // namespace
}  // namespace zvo::channel::ctl

using namespace zvo::channel;
using namespace zvo::channel::ctl;

extern "C" {

ZVO_API uint32_t rriSaveChannelStatus(cccWORK *pWork, const char *pChannelName, const void *pRecord) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriSaveChannelStatus), thread_entry(pWork));
  if (pWork == nullptr || pChannelName == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rriSaveChannelStatus));
  try {
    return tg.exit(save(pWork, pChannelName, pRecord));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rrxRestoreChannelStatus(cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxRestoreChannelStatus), thread_entry(pWork));
  if (pWork == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rrxRestoreChannelStatus));
  try {
    return tg.exit(restore(pWork));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

// The mutex is requested only when the work's count is 0: going from 0 to 1 takes it, going from 1
// to 2 only counts. *pMutexHeld becomes 1 after the count is raised, and the caller must pass that
// value to rrxRestore_term.
ZVO_API uint32_t rrxRestore_init(cccWORK *pWork, uint32_t *pMutexHeld) {
  if (pWork == nullptr || pMutexHeld == nullptr) return bad_block(pWork, zvo::fn20::rrxRestoreChannelStatus);
  try {
    *pMutexHeld = 0;
    if (uint32_t rc = attach(pWork, 1)) return rc;
    if (pWork->StatusTableMutexCount == 0) {
      uint32_t rc = xcsRequestMutexSemFn(&pWork->StatusTableMutex, -1);
      if (ZVO_FAILED(rc)) {
        record(pWork, kRcStatusTable);
        return kRcStatusTable;
      }
    }
    ++pWork->StatusTableMutexCount;
    *pMutexHeld = 1;
    return 0;
  } ZVO_BOUNDARY_CATCH(return kRcBadBlock)
}

// The third parameter is not used. *ppFile may be null on entry and is then filled when a
// definition is needed; a null phCache means a lookup in the file alone.
ZVO_API uint32_t rrxRestoreOneChannelStatus(cccWORK *pWork, const void *pRecord, uint32_t,
                                            rrxCHANNEL_FILE_HANDLE **ppFile, void **phCache) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxRestoreOneChannelStatus), thread_entry(pWork));
  if (pWork == nullptr || pRecord == nullptr || ppFile == nullptr)
    return tg.exit(bad_block(pWork, zvo::fn20::rrxRestoreOneChannelStatus));
  try {
    return tg.exit(restore_one(pWork, static_cast<const unsigned char *>(pRecord), ppFile,
                               phCache != nullptr ? *phCache : nullptr));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rrxRestore_term(cccWORK *pWork, uint32_t MutexHeld, rrxCHANNEL_FILE_HANDLE *pFile) {
  if (pWork == nullptr) return 0;
  try {
    if (pFile != nullptr) rrxCloseChannelDef(pFile, pWork);
    // Undoes one rrxRestore_init: from 2 the count drops to 1 and the mutex stays held, from 1 it
    // is released. The count guard keeps an unmatched call from going below zero.
    if (MutexHeld != 0 && pWork->StatusTableMutexCount > 0) {
      if (pWork->StatusTableMutexCount == 1) xcsReleaseMutexSemFn(&pWork->StatusTableMutex);
      --pWork->StatusTableMutexCount;
    }
  } ZVO_BOUNDARY_CATCH(return 0)
  return 0;
}

}  // extern "C"
