// The persistent copy of the cache on the repository queue: an object
// message per change, a checkpoint when the owner ends, and the restore
// that replays both at start. Records read back are checked before use.
#include <vector>

#include "lib/cluster/cluster_internal.h"
#include "lib/common/trace_guard.h"

namespace zvo::cluster {
namespace {

// Turns cache objects into length-prefixed records, keeps them as messages on the repository
// queue, and turns them back into cache objects through the rfxAdd and rfxDelete calls.
// build_record lays a record out and restore_object checks and replays it, so the two must agree
// on the layout. Messages are told apart by correlation identifier: checkpoint, object or named
// record. The calls share the handle's queue handle, message buffer and ObjectMsgCount, and
// rfxOwnCache must have opened the queue before the others get or put. rfiHardenCache commits its
// own work, while rfiHardenObject and rfxWriteRecord leave the commit to their caller.
bool g_unhardened = false;
// Floor for the message buffer: rfiCheckMsgBuffer never allocates less, and never shrinks a buffer
// of this size.
constexpr uint32_t kMinBuffer = 5000;
// Asked for before a checkpoint is written or read. On writing, the buffer length also bounds how
// many records share one message.
constexpr uint32_t kCheckpointBuffer = 100000;
constexpr uint32_t kImageClq = sizeof(rfxCLUSTER_Q);


// Takes cc before reason, but record() gets them the other way round: reason as its first return
// code, cc as its second.
uint32_t queue_failure(cccWORK *work, uint32_t code, int32_t cc, int32_t reason) {
  // The catalogue shows the queue as the second text, its queue manager as the third.
  return record(work, code, reason, cc, nullptr, 0, rfxREPOSITORY_QUEUE, 32, work ? work->QMName : nullptr, 48);
}

void set_correl(KVMD &md, const char *correl) { std::memcpy(md.CorrelId, correl, 24); }

KVGMO make_gmo(int32_t options, int32_t match) {
  KVGMO gmo = KVGMO_DEFAULT;
  gmo.Version = KVGMO_VERSION_2;
  gmo.Options = options;
  gmo.MatchOptions = match;
  return gmo;
}

// Puts one message under syncpoint, persistent, with a new identifier.
uint32_t put_record(cccWORK *work, rfxCACHE_HANDLE *h, const char *correl, const void *data, uint32_t length,
                    KVMD *out) {
  KVMD md = KVMD_DEFAULT;
  md.Persistence = 1;
  std::memset(md.MsgId, 0, sizeof md.MsgId);
  set_correl(md, correl);
  KVPMO pmo = KVPMO_DEFAULT;
  pmo.Options = KVPMO_SYNCPOINT;
  int32_t cc = 0, reason = 0;
  KVPUT(work->hConn, static_cast<KVHOBJ>(h->hObjRepository), &md, &pmo, static_cast<int32_t>(length),
        const_cast<void *>(data), &cc, &reason);
  if (cc == KVCC_FAILED) return queue_failure(work, rfxRC_REPOS_PUT, cc, reason);
  // The descriptor as the put left it; rfiHardenObject takes the new message's MsgId from here to
  // find the message again later.
  if (out != nullptr) *out = md;
  return 0;
}

// Removes messages of a correlation identifier (all of them, or one) under
// syncpoint; 0 when none is left to remove.
uint32_t remove_messages(cccWORK *work, rfxCACHE_HANDLE *h, const char *correl, bool all, const char *text) {
  for (;;) {
    KVMD md = KVMD_DEFAULT;
    std::memset(md.MsgId, 0, sizeof md.MsgId);
    set_correl(md, correl);
    KVGMO gmo = make_gmo(KVGMO_SYNCPOINT | KVGMO_ACCEPT_TRUNCATED_MSG, KVMO_MATCH_CORREL_ID);
    int32_t cc = 0, reason = 0, len = 0;
    KVGET(work->hConn, static_cast<KVHOBJ>(h->hObjRepository), &md, &gmo, 0, nullptr, &len, &cc, &reason);
    // Tested before cc: running out of messages is the normal end of the loop and must not be
    // recorded as a failure.
    if (reason == KVRC_NO_MSG_AVAILABLE) return 0;
    if (cc == KVCC_FAILED) return queue_failure(work, rfxRC_REPOS_GET, cc, reason);
    dbg(h, "%s", text);
    if (!all) return 0;
  }
}

// The entries an 'A' or 'C' record carries, in chain order.
std::vector<rfxCLUSTER *> live_entries(rfxCACHE_HANDLE *h, const void *obj, uint32_t clusters) {
  std::vector<rfxCLUSTER *> out;
  uint32_t guard = 0;
  // The guard ends the walk after 99,999 entries, so a chain that loops back on itself cannot hang
  // the caller.
  for (rfxCLUSTER *e = first_entry(h, obj, clusters); e != nullptr && ++guard < 100000; e = next_entry(h, e)) {
    // Valid flags lie in 1 to 15. A value outside that is reported, but the entry is still carried
    // unless its rfxCF_DEAD bit is set.
    if (e->CacheFlags == 0 || e->CacheFlags >= 16) {
      xcsDUMPPTR d{};
      xcsBuildDumpPtr(&d, "Invalid ClqMgr Cluster CacheFlags", e, sizeof *e);
      failure(zvo::fn20::rfiHardenObject, 0, rfxRC_CACHE_ERROR, {d});
    }
    if (e->CacheFlags & rfxCF_DEAD) continue;
    out.push_back(e);
  }
  return out;
}

// Must walk and filter exactly as live_entries does: rfiHardenObject sizes the buffer from this
// count, and build_record then writes the entries live_entries returns.
uint64_t count_entries(rfxCACHE_HANDLE *h, const void *obj, uint32_t clusters) {
  uint64_t n = 0;
  uint32_t guard = 0;
  for (rfxCLUSTER *e = first_entry(h, obj, clusters); e != nullptr && ++guard < 100000; e = next_entry(h, e))
    if ((e->CacheFlags & rfxCF_DEAD) == 0) ++n;
  return n;
}

// What build_record needs to know of an object: the bytes to copy, the link of its first entry
// (relative to the object), and whether an entry list follows the image. Delete records and
// subscriptions carry no list.
struct Image {
  const void *object;
  uint32_t size;
  uint32_t clusters;
  bool entries;
};

// Sizes differ by type: a queue manager is 1944 bytes plus its exit lists, a queue is fixed, and a
// subscription states its own Length. The default case takes both subscription actions, so callers
// must pass a valid action code.
Image image_of(char action, void *obj) {
  switch (action) {
    case rfiACT_ADD_CLQMGR:
    case rfiACT_DELETE_CLQMGR: {
      auto *o = static_cast<rfxCLUSTER_Q_MGR *>(obj);
      return {o, clqmgr_size(o), o->Clusters, action == rfiACT_ADD_CLQMGR};
    }
    case rfiACT_ADD_CLQ:
    case rfiACT_DELETE_CLQ: {
      auto *o = static_cast<rfxCLUSTER_Q *>(obj);
      return {o, kImageClq, o->Clusters, action == rfiACT_ADD_CLQ};
    }
    default: {
      auto *o = static_cast<rfxCLUSTER_SUB *>(obj);
      return {o, o->Length, 0, false};
    }
  }
}

// Writes a record for obj at out (room bytes); its length, or 0 when the
// record does not fit the 16-bit length.
uint32_t build_record(rfxCACHE_HANDLE *h, char action, void *obj, unsigned char *out, uint32_t room, bool round) {
  Image im = image_of(action, obj);
  std::vector<rfxCLUSTER *> entries;
  if (im.entries) entries = live_entries(h, im.object, im.clusters);
  // Header, image, then for adds a 4-byte count and 232 bytes per entry. A queue manager with 10
  // bytes of exit lists and 2 entries gives 4 + 1954 + 4 + 464 = 2426, stored as 2428 when
  // rounded.
  uint64_t len = 4ull + im.size + (im.entries ? 4ull + 232ull * entries.size() : 0);
  uint64_t stored = round ? (len + 3) & ~3ull : len;
  // Checked before the first byte is written, so a refused record leaves out untouched. With no
  // exit lists, 274 entries still fit (65520 bytes) and 275 do not (65752).
  if (stored > 0xFFFFu || stored > room) return 0;
  auto *hd = reinterpret_cast<rfiHARDEN_RECORD *>(out);
  hd->RecordLength = static_cast<uint16_t>(stored);
  hd->ActionCode = action;
  hd->Reserved = 0;
  unsigned char *p = out + 4;
  std::memcpy(p, im.object, im.size);
  // Clusters is a link into the present cache and means nothing after a restart; the entries
  // travel in the list behind the image and are linked afresh by the adds on replay.
  if (action == rfiACT_ADD_CLQMGR || action == rfiACT_ADD_CLQ) {
    std::memset(p + 0x70, 0, 4);  // Clusters
    if (action == rfiACT_ADD_CLQMGR) {
      std::memset(p + 0x74, 0, 4);  // ChannelState
      std::memset(p + 0x7C, 0, 4);  // ChlSeq
    }
  }
  p += im.size;
  if (im.entries) {
    uint32_t n = static_cast<uint32_t>(entries.size());
    std::memcpy(p, &n, 4);
    p += 4;
    for (rfxCLUSTER *e : entries) {
      std::memcpy(p, e, 232);
      p += 232;
    }
  }
  // The padding counts in RecordLength, so the reader steps straight to the next record. Clearing
  // it keeps old buffer contents out of the message.
  if (stored > len) std::memset(out + len, 0, stored - len);
  return static_cast<uint32_t>(stored);
}

uint32_t record_too_large(cccWORK *work, const void *obj) {
  record(work, rfxRC_CACHE_ERROR);
  xcsDUMPPTR d{};
  xcsBuildDumpPtr(&d, "Object too large for a repository record", obj, 200);
  failure(zvo::fn20::rfiHardenObject, 1, rfxRC_CACHE_ERROR, {d});
  return rfxRC_CACHE_ERROR;
}

// A record read back, checked against the bytes it came in.
uint32_t bad_record(cccWORK *work, const void *rec, uint32_t len) {
  record(work, rfxRC_BAD_ACTION);
  xcsDUMPPTR d{};
  xcsBuildDumpPtr(&d, "Invalid action code", rec, len < 200 ? len : 200);
  failure(zvo::fn20::rfiRestoreObject, 0, rfxRC_BAD_ACTION, {d});
  return rfxRC_BAD_ACTION;
}

}  // namespace

void set_unhardened(bool on) { g_unhardened = on; }
bool unhardened() { return g_unhardened; }

// Replays one record of len bytes (checked before anything is read).
uint32_t restore_object(cccWORK *work, rfxCACHE_HANDLE *h, uint32_t options, const unsigned char *rec, uint32_t len) {
  if (len < 4) return bad_record(work, rec, len);
  char action = static_cast<char>(rec[2]);
  uint32_t body = len - 4;
  const unsigned char *img = rec + 4;
  uint32_t image = 0;
  switch (action) {
    case rfiACT_ADD_CLQMGR:
    case rfiACT_DELETE_CLQMGR: {
      if (body < 1944) return bad_record(work, rec, len);
      uint32_t exits = 0;
      std::memcpy(&exits, img + offsetof(rfxCLUSTER_Q_MGR, ChannelDef.ExitListsLen), 4);
      // The limit is tested first because 1944 + exits can wrap: 0xFFFFFFFF would give 1943 and
      // pass the second test.
      if (exits > rrxEXIT_LISTS_MAX || 1944 + exits > body) return bad_record(work, rec, len);
      image = 1944 + exits;
      break;
    }
    case rfiACT_ADD_CLQ:
    case rfiACT_DELETE_CLQ:
      if (body < kImageClq) return bad_record(work, rec, len);
      image = kImageClq;
      break;
    case rfiACT_ADD_CLSUB:
    case rfiACT_DELETE_CLSUB: {
      if (body < sizeof(rfxCLUSTER_SUB)) return bad_record(work, rec, len);
      uint32_t l = 0;
      std::memcpy(&l, img + offsetof(rfxCLUSTER_SUB, Length), 4);
      // Length comes from the record itself, so it must cover at least the fixed structure and
      // stay within the bytes received.
      if (l < sizeof(rfxCLUSTER_SUB) || l > body) return bad_record(work, rec, len);
      image = l;
      break;
    }
    default: return bad_record(work, rec, len);
  }
  // Aligned private copies: the adds adjust the object they are given.
  std::vector<uint32_t> obj((image + 3) / 4 + 1, 0);
  std::memcpy(obj.data(), img, image);
  std::vector<rfxCLUSTER> entries;
  if (action == rfiACT_ADD_CLQMGR || action == rfiACT_ADD_CLQ) {
    if (body < image + 4) return bad_record(work, rec, len);
    uint32_t n = 0;
    std::memcpy(&n, img + image, 4);
    // Divides instead of multiplying: 232 * n in 32 bits would wrap to 216 for n = 18512791 and
    // let a huge count through. Bytes left over after the entries are allowed, since checkpoint
    // records are padded.
    if (n > (body - image - 4) / 232) return bad_record(work, rec, len);
    entries.resize(n);
    if (n) std::memcpy(entries.data(), img + image + 4, 232ull * n);
  }
  uint32_t rc = 0;
  switch (action) {
    case rfiACT_ADD_CLQMGR: {
      auto *o = reinterpret_cast<rfxCLUSTER_Q_MGR *>(obj.data());
      rfxCLUSTER_Q_MGR *in = nullptr;
      // The first call brings the object in with its first entry, or with none if the list is
      // empty. Each later call passes the object returned in in, not the private copy, and adds
      // one more entry; the first failure ends the loop.
      rc = rfxAddCLQMGR(work, h, options, o, entries.empty() ? nullptr : &entries[0], &in);
      for (size_t i = 1; rc == 0 && i < entries.size(); ++i) rc = rfxAddCLQMGR(work, h, options, in, &entries[i], &in);
      // The command is written only when all entries went in and the resulting object is live with
      // rfxQMF_TBD set. Its return code does not affect the replay.
      if (rc == 0 && in != nullptr && (in->CacheFlags & rfxCF_LIVE) && (in->QMFlags & rfxQMF_TBD))
        write_channel_command(work, in->ChannelDef.ChannelName, rfxCOMMAND_QUEUE, 1027);
      break;
    }
    case rfiACT_DELETE_CLQMGR:
      rc = rfxDeleteCLQMGR(work, h, rfxDO_REMOVE | rfxDO_BY_IDENTITY | rfxDO_NO_WAIT,
                           reinterpret_cast<rfxCLUSTER_Q_MGR *>(obj.data()), nullptr, nullptr);
      break;
    case rfiACT_ADD_CLQ: {
      auto *o = reinterpret_cast<rfxCLUSTER_Q *>(obj.data());
      rfxCLUSTER_Q *in = nullptr;
      rc = rfxAddCLQ(work, h, options, o, entries.empty() ? nullptr : &entries[0], &in);
      for (size_t i = 1; rc == 0 && i < entries.size(); ++i) rc = rfxAddCLQ(work, h, options, in, &entries[i], &in);
      break;
    }
    case rfiACT_DELETE_CLQ:
      rc = rfxDeleteCLQ(work, h, rfxDO_REMOVE | rfxDO_BY_IDENTITY, reinterpret_cast<rfxCLUSTER_Q *>(obj.data()),
                        nullptr, nullptr);
      break;
    case rfiACT_ADD_CLSUB:
      rc = rfxAddCLSUB(work, h, options, reinterpret_cast<rfxCLUSTER_SUB *>(obj.data()), nullptr);
      break;
    // Only rfiACT_DELETE_CLSUB can arrive here; the first switch has already turned unknown codes
    // away.
    default:
      rc = rfxDeleteCLSUB(work, h, rfxDO_REMOVE | rfxDO_BY_IDENTITY, reinterpret_cast<rfxCLUSTER_SUB *>(obj.data()));
      break;
  }
  // A delete whose object is not in the cache has nothing left to do, so it counts as success and
  // the restore goes on to the next record.
  return rc == rfxRC_NOT_FOUND ? 0 : rc;
}

namespace {

// Browses every message of a correlation identifier into the buffer and
// hands each to replay.
template <typename Replay>
uint32_t browse_all(cccWORK *work, rfxCACHE_HANDLE *h, const char *correl, const char *text, Replay replay) {
  // Switches to BROWSE_NEXT only after a message has been replayed, so a retry after growing the
  // buffer still asks for the first message if none has been read yet.
  int32_t options = KVGMO_BROWSE_FIRST;
  for (;;) {
    // Built afresh on each pass because the get fills in the MsgId of the message found; left
    // there, it would carry over into the next selection.
    KVMD md = KVMD_DEFAULT;
    std::memset(md.MsgId, 0, sizeof md.MsgId);
    set_correl(md, correl);
    KVGMO gmo = make_gmo(options, KVMO_MATCH_CORREL_ID);
    int32_t cc = 0, reason = 0, len = 0;
    KVGET(work->hConn, static_cast<KVHOBJ>(h->hObjRepository), &md, &gmo, static_cast<int32_t>(h->MsgBufferLength),
          h->pMsgBuffer, &len, &cc, &reason);
    if (reason == KVRC_NO_MSG_AVAILABLE) return 0;
    if (reason == KVRC_TRUNCATED_MSG_FAILED && len > 0) {
      if (uint32_t rc = rfiCheckMsgBuffer(work, h, static_cast<uint32_t>(len))) return rc;
      continue;  // the cursor stayed: the same message again
    }
    // Warnings end the browse too, so a message that did not arrive whole is never replayed.
    if (cc == KVCC_FAILED || reason != 0) return queue_failure(work, rfxRC_REPOS_GET, cc, reason);
    // Set before replay runs, so the adds it makes can find the identifier of the message they
    // come from in the handle.
    std::memcpy(h->LastMsgId, md.MsgId, 24);
    dbg(h, "%s", text);
    uint32_t n = static_cast<uint32_t>(len) < h->MsgBufferLength ? static_cast<uint32_t>(len) : h->MsgBufferLength;
    if (uint32_t rc = replay(h->pMsgBuffer, n)) return rc;
    options = KVGMO_BROWSE_NEXT;
  }
}

}  // namespace
}  // namespace zvo::cluster

using namespace zvo::cluster;
using zvo::TraceGuard;

extern "C" {

// Makes the buffer hold at least Needed bytes. Contents do not survive a reallocation, so call it
// before building a record, not midway. A buffer more than twice the need is given up on the 11th
// such call in a row: with 100000 bytes held and 5000 needed, ten calls keep it and the next
// replaces it with 5000. One call with a larger need restarts the count.
uint32_t rfiCheckMsgBuffer(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Needed) {
  if (hCache == nullptr) return record(pWork, rfxRC_CACHE_ERROR);
  uint32_t need = Needed < kMinBuffer ? kMinBuffer : Needed;
  if (hCache->MsgBufferLength > kMinBuffer && hCache->MsgBufferLength > 2ull * need) {
    if (++hCache->OversizeCount >= 11) {
      rfiFreeMsgBuffer(pWork, hCache);
      hCache->OversizeCount = 0;
    }
  } else {
    hCache->OversizeCount = 0;
  }
  if (need > hCache->MsgBufferLength) {
    rfiFreeMsgBuffer(pWork, hCache);
    void *p = nullptr;
    // On failure the handle is left with a null pointer and length 0, set by the free above, so a
    // later call simply tries again.
    if (uint32_t rc = xcsGetMem(kComponent, zvo::fn20::rfiCheckMsgBuffer, need, 0, &p)) return record(pWork, rc);
    hCache->pMsgBuffer = static_cast<unsigned char *>(p);
    hCache->MsgBufferLength = need;
  }
  return 0;
}

// Clearing both pointer and length makes a second call harmless and forces the next
// rfiCheckMsgBuffer to allocate.
uint32_t rfiFreeMsgBuffer(cccWORK *, rfxCACHE_HANDLE *hCache) {
  if (hCache == nullptr) return 0;
  if (hCache->pMsgBuffer != nullptr) xcsFreeMem(kComponent, hCache->pMsgBuffer);
  hCache->pMsgBuffer = nullptr;
  hCache->MsgBufferLength = 0;
  return 0;
}

// Opens the repository queue for exclusive input, browse and output in one handle, which the other
// calls here then use for their gets and puts. rfxTermCache closes it.
uint32_t rfxOwnCache(cccWORK *pWork, rfxCACHE_HANDLE *hCache) {
  TraceGuard tg(trace_id(zvo::fn20::rfxOwnCache), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr || hCache == nullptr) return tg.exit(rfxRC_CACHE_ERROR);
    KVOD od = KVOD_DEFAULT;
    // Object names are fixed 48-character fields padded with blanks, not null-terminated strings.
    std::memset(od.ObjectName, ' ', 48);
    std::memcpy(od.ObjectName, rfxREPOSITORY_QUEUE, sizeof(rfxREPOSITORY_QUEUE) - 1);
    KVHOBJ obj = 0;
    int32_t cc = 0, reason = 0;
    KVOPEN(pWork->hConn, &od, KVOO_INPUT_EXCLUSIVE | KVOO_BROWSE | KVOO_OUTPUT, &obj, &cc, &reason);
    if (cc == KVCC_FAILED)
      return tg.exit(record(pWork, rfxRC_REPOS_OPEN, reason, cc, nullptr, 0, od.ObjectName, 48));
    hCache->hObjRepository = static_cast<int32_t>(obj);
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

// Replaces the object's message: the old one is removed by the MsgId kept in the record state, the
// new one is put, and its MsgId is stored for next time. Both happen under syncpoint without a
// commit here, so the caller decides whether the pair takes effect. Only the owner may do this.
uint32_t rfiHardenObject(cccWORK *pWork, rfxCACHE_HANDLE *hCache, char ActionCode, void *pRecord, void *pObject) {
  TraceGuard tg(trace_id(zvo::fn20::rfiHardenObject), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr || hCache == nullptr || pRecord == nullptr || pObject == nullptr ||
        ActionCode < rfiACT_ADD_CLQMGR || ActionCode > rfiACT_DELETE_CLSUB)
      return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    // A handle that is not the owner fails, unless set_unhardened is on; then the change counts as
    // done without touching the queue.
    if (!is_owner(hCache)) return tg.exit(unhardened() ? 0 : record(pWork, rfxRC_CACHE_ERROR));
    auto *state = static_cast<rfxRECORD_STATE *>(pRecord);
    static const unsigned char zeros[24] = {};
    // A MsgId of zeros marks an object with no message of its own yet, so there is nothing to
    // remove.
    if (std::memcmp(state->MsgId, zeros, 24) != 0) {
      for (;;) {
        if (uint32_t rc = rfiCheckMsgBuffer(pWork, hCache, kMinBuffer)) return tg.exit(rc);
        KVMD md = KVMD_DEFAULT;
        std::memcpy(md.MsgId, state->MsgId, 24);
        std::memset(md.CorrelId, 0, sizeof md.CorrelId);
        KVGMO gmo = make_gmo(KVGMO_SYNCPOINT | KVGMO_ACCEPT_TRUNCATED_MSG, KVMO_MATCH_MSG_ID | KVMO_MATCH_CORREL_ID);
        int32_t cc = 0, reason = 0, len = 0;
        KVGET(pWork->hConn, static_cast<KVHOBJ>(hCache->hObjRepository), &md, &gmo,
              static_cast<int32_t>(hCache->MsgBufferLength), hCache->pMsgBuffer, &len, &cc, &reason);
        if (reason == KVRC_TRUNCATED_MSG_FAILED && len > 0) {
          if (uint32_t rc = rfiCheckMsgBuffer(pWork, hCache, static_cast<uint32_t>(len))) return tg.exit(rc);
          continue;
        }
        // The old message may already be gone; the new one is put all the same, and ObjectMsgCount
        // is not lowered for it.
        if (reason == KVRC_NO_MSG_AVAILABLE) break;
        if (cc == KVCC_FAILED) return tg.exit(queue_failure(pWork, rfxRC_REPOS_GET, cc, reason));
        hCache->ObjectMsgCount--;
        dbg(hCache, "KVGET Object\n");
        break;
      }
    }
    Image im = image_of(ActionCode, pObject);
    // Must equal the unrounded length build_record computes. Knowing it first lets the buffer grow
    // before building, and 64-bit arithmetic keeps a long entry list from wrapping past the limit.
    uint64_t need = 4ull + im.size;
    if (im.entries) need += 4 + 232ull * count_entries(hCache, im.object, im.clusters);
    if (need > 0xFFFFu) return tg.exit(record_too_large(pWork, pObject));
    if (uint32_t rc = rfiCheckMsgBuffer(pWork, hCache, static_cast<uint32_t>(need))) return tg.exit(rc);
    // Not rounded: an object message holds a single record, so no following record needs
    // alignment.
    uint32_t len = build_record(hCache, ActionCode, pObject, hCache->pMsgBuffer, hCache->MsgBufferLength, false);
    if (len == 0) return tg.exit(record_too_large(pWork, pObject));
    KVMD md{};
    if (uint32_t rc = put_record(pWork, hCache, rfiCORREL_OBJECT, hCache->pMsgBuffer, len, &md)) return tg.exit(rc);
    // Stored only after the put has succeeded. Replacing a message thus lowers ObjectMsgCount by
    // one and raises it by one, while a first message just raises it.
    std::memcpy(state->MsgId, md.MsgId, 24);
    hCache->ObjectMsgCount++;
    dbg(hCache, "KVPUT Object\n");
    return tg.exit(0);
  }
  // Building the entry list can throw when storage runs out; callers of this C interface get a
  // return code instead.
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

// Replaces the stored messages with a checkpoint in one unit of work: old checkpoint and object
// messages are removed, the live objects are packed into new messages, and then all of it is
// committed or backed out. The commit and backout also cover whatever the caller had pending on
// the same connection.
uint32_t rfiHardenCache(cccWORK *pWork, rfxCACHE_HANDLE *hCache) {
  TraceGuard tg(trace_id(zvo::fn20::rfiHardenCache), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr || hCache == nullptr || !is_owner(hCache)) return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    int32_t cc = 0, reason = 0;
    uint32_t rc = rfiCheckMsgBuffer(pWork, hCache, kCheckpointBuffer);
    if (rc == 0) rc = remove_messages(pWork, hCache, rfiCORREL_CHECKPOINT, true, "KVGET message removed\n");
    if (rc == 0) rc = remove_messages(pWork, hCache, rfiCORREL_OBJECT, true, "KVGET message removed\n");
    uint32_t pos = 0;
    auto flush = [&]() -> uint32_t {
      if (pos == 0) return 0;
      uint32_t r = put_record(pWork, hCache, rfiCORREL_CHECKPOINT, hCache->pMsgBuffer, pos, nullptr);
      if (r == 0) dbg(hCache, "KVPUT Checkpoint\n");
      pos = 0;
      return r;
    };
    // Appends a record to the message being filled. With 99000 of 100000 bytes used, a 2416-byte
    // record does not fit: the 99000 bytes are put, the record is rebuilt at the front, and pos
    // becomes 2416. A record that fails even in the emptied buffer is too large.
    auto add = [&](char action, void *obj) -> uint32_t {
      uint32_t len = build_record(hCache, action, obj, hCache->pMsgBuffer + pos, hCache->MsgBufferLength - pos, true);
      if (len == 0 || pos + len >= hCache->MsgBufferLength) {
        if (uint32_t r = flush()) return r;
        len = build_record(hCache, action, obj, hCache->pMsgBuffer, hCache->MsgBufferLength, true);
        if (len == 0) return record_too_large(pWork, obj);
      }
      pos += len;
      return 0;
    };
    rfxCACHE_HEADER *hdr = hCache->pHeader;
    // Lets one loop walk three record types: next and object are the byte offsets of the chain
    // link and of the object within the record.
    struct Walk {
      uint32_t table;
      size_t next;
      size_t object;
      char action;
    };
    // The order sets the order of records in the checkpoint and so of their replay: queue
    // managers, then queues, then subscriptions.
    const Walk walks[] = {
        {rfxHT_CLQMGR_NAME, offsetof(rfxCLQMGR_RECORD, nQmgr), kClqMgrRecordObject, rfiACT_ADD_CLQMGR},
        {rfxHT_CLQ, offsetof(rfxCLQ_RECORD, Next), kClqRecordObject, rfiACT_ADD_CLQ},
        {rfxHT_CLSUB, offsetof(rfxCLSUB_RECORD, Next), kClSubRecordObject, rfiACT_ADD_CLSUB},
    };
    for (const Walk &w : walks) {
      for (uint32_t b = 0; rc == 0 && b < hdr->HashSize[w.table]; ++b) {
        uint32_t guard = 0;
        for (uint32_t l = hdr->ChainHeads[hdr->HashOffs[w.table] + b]; rc == 0 && l != 0 && ++guard < (1u << 24);) {
          auto *p = at<unsigned char>(hCache, l);
          if (p == nullptr) break;
          // Read before the dead test below, so that continue moves on along the chain instead of
          // meeting the same record again.
          l = *reinterpret_cast<uint32_t *>(p + w.next);
          void *obj = p + w.object;
          uint32_t flags = 0;
          switch (w.action) {
            case rfiACT_ADD_CLQMGR: flags = static_cast<rfxCLUSTER_Q_MGR *>(obj)->CacheFlags; break;
            case rfiACT_ADD_CLQ: flags = static_cast<rfxCLUSTER_Q *>(obj)->CacheFlags; break;
            default: flags = static_cast<rfxCLUSTER_SUB *>(obj)->CacheFlags; break;
          }
          // Dead objects are left out, so they do not come back at the next restore.
          if (flags & rfxCF_DEAD) continue;
          rc = add(w.action, obj);
        }
      }
    }
    if (rc == 0) rc = flush();
    if (rc == 0) {
      hCache->ObjectMsgCount = 0;
      KVCMIT(pWork->hConn, &cc, &reason);
      if (cc == KVCC_FAILED) rc = queue_failure(pWork, rfxRC_REPOS_PUT, cc, reason);
    }
    // Brings back the messages removed above and drops the new ones, so the previous persistent
    // copy stays in place.
    if (rc != 0) KVBACK(pWork->hConn, &cc, &reason);
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

// Takes the length from the record's own header, so pRecord must point at that many readable
// bytes.
uint32_t rfiRestoreObject(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Options, const void *pRecord) {
  TraceGuard tg(trace_id(zvo::fn20::rfiRestoreObject), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (hCache == nullptr || pRecord == nullptr) return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    const auto *hd = static_cast<const rfiHARDEN_RECORD *>(pRecord);
    return tg.exit(restore_object(pWork, hCache, Options, static_cast<const unsigned char *>(pRecord), hd->RecordLength));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

// Replays the checkpoint first and the object messages after it, because those hold changes made
// since the checkpoint and must win over it. Messages are only browsed, so they stay on the queue.
// The first record that fails ends the restore with its code.
uint32_t rfiRestoreCache(cccWORK *pWork, rfxCACHE_HANDLE *hCache) {
  TraceGuard tg(trace_id(zvo::fn20::rfiRestoreCache), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr || hCache == nullptr || !is_owner(hCache)) return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    rfxCACHE_HEADER *hdr = hCache->pHeader;
    // Atomic because the header lies in shared memory, where other processes may read or change
    // the flags at the same time.
    __atomic_fetch_or(&hdr->HeaderFlags, rfxHF_RESTORING, __ATOMIC_SEQ_CST);
    uint32_t rc = rfiCheckMsgBuffer(pWork, hCache, kCheckpointBuffer);
    if (rc == 0) {
      rc = browse_all(pWork, hCache, rfiCORREL_CHECKPOINT, "KVGET Checkpoint\n",
                      [&](const unsigned char *data, uint32_t len) -> uint32_t {
                        uint32_t pos = 0;
                        while (pos + 4 <= len) {
                          uint16_t rl = 0;
                          std::memcpy(&rl, data + pos, 2);
                          // A length below 4 cannot even hold the header, and 0 would keep pos in
                          // place for ever. For good records of 2416 and 2428 bytes pos goes 0,
                          // 2416, 4844 and meets the end of the message.
                          if (rl < 4 || pos + rl > len) return bad_record(pWork, data + pos, len - pos);
                          if (uint32_t r = restore_object(pWork, hCache, rfxAO_FROM_CHECKPOINT, data + pos, rl))
                            return r;
                          pos += rl;
                        }
                        return 0;
                      });
    }
    if (rc == 0) {
      rc = browse_all(pWork, hCache, rfiCORREL_OBJECT, "KVGET Object\n",
                      [&](const unsigned char *data, uint32_t len) -> uint32_t {
                        // Counts messages on the queue, not successful replays, so it comes before
                        // the checks.
                        hCache->ObjectMsgCount++;
                        uint16_t rl = 0;
                        if (len >= 2) std::memcpy(&rl, data, 2);
                        if (rl < 4 || rl > len) return bad_record(pWork, data, len);
                        // rfxAO_SET_MSGID is passed here and not for checkpoints: an object
                        // message belongs to one object, while a checkpoint message is shared by
                        // many.
                        return restore_object(pWork, hCache, rfxAO_SET_MSGID, data, rl);
                      });
    }
    __atomic_fetch_and(&hdr->HeaderFlags, ~rfxHF_RESTORING, __ATOMIC_SEQ_CST);
    __atomic_fetch_or(&hdr->HeaderFlags, rfxHF_RESTORED, __ATOMIC_SEQ_CST);
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

// Keeps one message per name: the correlation identifier is a 16-byte prefix plus the 8 bytes at
// pName, which must all be readable. The old message is removed and the new one put under
// syncpoint, so neither takes effect until the caller commits.
uint32_t rfxWriteRecord(cccWORK *pWork, rfxCACHE_HANDLE *hCache, const char *pName, uint32_t Length,
                        const void *pData) {
  TraceGuard tg(trace_id(zvo::fn20::rfxWriteRecord), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr || hCache == nullptr || pName == nullptr || (Length && pData == nullptr) ||
        !is_owner(hCache))
      return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    dbg(hCache, "Writing record %.8s\n", pName);
    char correl[24];
    std::memcpy(correl, rfiCORREL_RECORD, 16);
    std::memcpy(correl + 16, pName, 8);
    if (uint32_t rc = remove_messages(pWork, hCache, correl, false, "KVGET Object\n")) return tg.exit(rc);
    if (uint32_t rc = put_record(pWork, hCache, correl, pData, Length, nullptr)) return tg.exit(rc);
    dbg(hCache, "KVPUT Object\n");
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

// pLength is the buffer size on entry and the message length on return, on success as well as on
// rfxRC_TRUNCATED, so the caller can retry with a buffer that fits. The message is browsed and
// stays on the queue; an unknown name gives rfxRC_NOT_FOUND.
uint32_t rfxReadRecord(cccWORK *pWork, rfxCACHE_HANDLE *hCache, const char *pName, uint32_t *pLength,
                       void *pBuffer) {
  TraceGuard tg(trace_id(zvo::fn20::rfxReadRecord), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr || hCache == nullptr || pName == nullptr || pLength == nullptr || !is_owner(hCache))
      return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    dbg(hCache, "Reading record %.8s\n", pName);
    KVMD md = KVMD_DEFAULT;
    std::memset(md.MsgId, 0, sizeof md.MsgId);
    std::memcpy(md.CorrelId, rfiCORREL_RECORD, 16);
    std::memcpy(md.CorrelId + 16, pName, 8);
    KVGMO gmo = make_gmo(KVGMO_BROWSE_FIRST, KVMO_MATCH_CORREL_ID);
    int32_t cc = 0, reason = 0, len = 0;
    KVGET(pWork->hConn, static_cast<KVHOBJ>(hCache->hObjRepository), &md, &gmo, static_cast<int32_t>(*pLength),
          pBuffer, &len, &cc, &reason);
    if (cc == 0) {
      *pLength = static_cast<uint32_t>(len);
      dbg(hCache, "KVGET Object\n");
      return tg.exit(0);
    }
    if (reason == KVRC_NO_MSG_AVAILABLE) return tg.exit(rfxRC_NOT_FOUND);
    if (reason == KVRC_TRUNCATED_MSG_FAILED) {
      *pLength = static_cast<uint32_t>(len);
      return tg.exit(rfxRC_TRUNCATED);
    }
    return tg.exit(queue_failure(pWork, rfxRC_REPOS_GET, cc, reason));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

// Ends the use of a handle and frees it, whatever code is returned; the caller must not touch a
// non-null hCache afterwards. The checkpoint comes first, since it needs both the open queue and
// the attached cache.
uint32_t rfxTermCache(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Destroy) {
  TraceGuard tg(trace_id(zvo::fn20::rfxTermCache), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (hCache == nullptr) return tg.exit(rfxRC_CACHE_ERROR);
    uint32_t rc = 0;
    if (is_owner(hCache) && pWork != nullptr) {
      rfiHardenCache(pWork, hCache);
      int32_t cc = 0, reason = 0;
      KVHOBJ obj = static_cast<KVHOBJ>(hCache->hObjRepository);
      KVCLOSE(pWork->hConn, &obj, 0, &cc, &reason);
      hCache->hObjRepository = -1;
    }
    if (hCache->pHeader != nullptr && xcsCheckPointer(hCache->pHeader, sizeof(rfxCACHE_HEADER), xcsCP_READ) == 0) {
      {
        // The inner block releases the mutex before the memory is detached or destroyed; the guard
        // works through the handle and the cache, so it must not outlive either.
        CacheLock lock(hCache);
        unlink_registration(pWork, hCache);
        // unlink_registration has freed the area but leaves the pointer in place, so it is cleared
        // here.
        hCache->pRegs = nullptr;
      }
      // A destroyed set needs no detach: its mappings go with it.
      rc = Destroy != 0 ? xcsDestroySharedMemSet(hCache->hSharedMemSet, xcsDSS_FORCE)
                        : xcsDisconnectSharedMem(hCache->hSharedMemSet);
    }
    // Must come before the handle is freed, as the buffer's only pointer is in it.
    rfiFreeMsgBuffer(pWork, hCache);
    xcsFreeMem(kComponent, hCache);
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(rfxRC_CACHE_ERROR))
}

}  // extern "C"
