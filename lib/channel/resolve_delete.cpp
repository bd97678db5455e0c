// RESOLVE CHANNEL settles by hand a batch a sending channel left in doubt;
// DELETE CHANNEL removes a channel with its status, synchronisation records
// and saved status; RESET CHANNEL asks for the sequence number of the next
// batch.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "lib/channel/control_internal.h"
#include "lib/common/trace_guard.h"
#include "zvo/kv.h"
#include "zvo/mca.h"

namespace zvo::channel::ctl {
namespace {

constexpr uint32_t kRcInDoubt = 0x20009507u;  // DZO9507
// Must stay within 65535, since the length is handed to rrxReadSync as 16 bits.
constexpr uint32_t kResolveBuffer = 25000;
constexpr int32_t kReasonHandleGone = 2019;
constexpr int32_t kReasonQueueChanged = 2041;

// Closes the sync file at the end of a call.
struct SyncFile {
  rrxSYNC_HANDLE *h = nullptr;
  cccWORK *w = nullptr;
  // Runs on every way out of the enclosing scope; after a failed open h is still null and nothing
  // is closed.
  ~SyncFile() {
    if (h != nullptr) rrxCloseSync(h, w);
  }
};

struct DefFile {
  rrxCHANNEL_FILE_HANDLE *h = nullptr;
  cccWORK *w = nullptr;
  ~DefFile() { close(); }
  // Clears the handle after closing, so an explicit close followed by the destructor closes the
  // file once.
  void close() {
    if (h != nullptr) rrxCloseChannelDef(h, w);
    h = nullptr;
  }
};

// Disconnects at the end a connection this call made for the work.
class OwnConnection {
 public:
  explicit OwnConnection(cccWORK *w) : w_(w) {}
  // Also runs when open was never called, as for a client table in delete_channel, so whether
  // there is anything to disconnect is left to disconnect_marked.
  ~OwnConnection() { disconnect_marked(w_); }
  uint32_t open() { return connect_marked(w_); }

 private:
  cccWORK *w_;
};

// The types resolve accepts. Cluster senders count here because they too can leave a batch in
// doubt.
bool sending_type(int32_t t) { return t == rrxCHLTYPE_SDR || t == rrxCHLTYPE_SVR || t == rrxCHLTYPE_CLUSSDR; }

bool resettable_type(int32_t t) {
  switch (t) {
    case rrxCHLTYPE_SDR:
    case rrxCHLTYPE_SVR:
    case rrxCHLTYPE_RCVR:
    case rrxCHLTYPE_RQSTR:
    case rrxCHLTYPE_CLUSRCVR:
    case rrxCHLTYPE_CLUSSDR:
      return true;
    default:
      return false;
  }
}

// Gets the messages of an in-doubt batch off the transmission queue, under
// syncpoint.
uint32_t remove_batch(cccWORK *work, const rrxCHANNEL_DEF &def, Queue &q, const rrxSYNC *rec) {
  std::string qn = whole(def.XmitQ), qm = whole(work->QMName);
  int32_t options = def.ChlType == rrxCHLTYPE_CLUSSDR ? 0x287a : 0x2874;
  auto open = [&]() -> uint32_t {
    int32_t reason = 0;
    if (q.open(work, def.XmitQ, sizeof def.XmitQ, work->QMName, options, &reason) == KVCC_FAILED) {
      record(work, kRcQueueOpen, reason, 0, nullptr, qn.c_str(), qm.c_str());
      return kRcQueueOpen;
    }
    return 0;
  };
  if (!q.is_open()) {
    if (uint32_t rc = open()) return rc;
  }
  // Msgids is a length in bytes, not a count. The smaller of the two numbers is used so the loop
  // never runs past the stored IDs: with CurMsgs at 50 and bytes for 30 IDs, 30 gets are made.
  uint32_t count = rec->CurMsgs;
  uint32_t have = rec->Msgids / rrxSYNC_MSGID_LENGTH;
  if (count > have) count = have;
  const auto *ids = reinterpret_cast<const uint8_t *>(rec->MsgidsArray);
  for (uint32_t i = 0; i < count; ++i) {
    KVMD md = KVMD_DEFAULT;
    md.Version = KVMD_VERSION_2;
    std::memcpy(md.MsgId, ids + static_cast<size_t>(i) * rrxSYNC_MSGID_LENGTH, sizeof md.MsgId);
    std::memset(md.CorrelId, 0, sizeof md.CorrelId);
    KVGMO gmo = KVGMO_DEFAULT;
    gmo.Version = KVGMO_VERSION_2;
    gmo.Options = 0x2042;
    gmo.MatchOptions = KVMO_MATCH_MSG_ID | KVMO_MATCH_CORREL_ID;
    int32_t cc = 0, reason = 0, len = 0;
    // The message is wanted off the queue, not read, so the buffer has length 0. A message with
    // data therefore ends in the truncation warning, which is the normal success here, and an
    // empty one in KVCC_OK.
    KVGET(work->hConn, q.handle(), &md, &gmo, 0, nullptr, &len, &cc, &reason);
    if (cc == KVCC_WARNING && reason == KVRC_TRUNCATED_MSG_ACCEPTED) continue;
    if (cc == KVCC_OK) continue;
    // A message that is no longer on the queue needs no removal, so the batch goes on.
    if (cc == KVCC_FAILED && reason == KVRC_NO_MSG_AVAILABLE) continue;
    if (cc == KVCC_FAILED && (reason == kReasonHandleGone || reason == kReasonQueueChanged)) {
      q.close();
      if (uint32_t rc = open()) return rc;
      continue;
    }
    record(work, kRcQueueGet, reason, 0, nullptr, qn.c_str(), qm.c_str());
    return kRcQueueGet;
  }
  return 0;
}

// Works through the channel's in-doubt records and settles each one: commit 0 takes the batch as
// not delivered, any other value as delivered. The record updates and the message gets form one
// unit of work, ended by the commit or rollback at the bottom.
uint32_t resolve(const char *name, uint32_t commit, cccWORK *work) {
  OwnConnection conn(work);
  if (uint32_t rc = conn.open()) return rc;
  std::string name_text = whole(name, 20);
  DefBuffer buf{};
  bool found = false;
  if (uint32_t rc = read_definition(work, name, rrxOPEN_READ, &buf, &found)) return rc;
  ClusterLookup cache_lookup(work, nullptr);
  if (!found) {
    // A channel outside the file may be a cluster sender of the cache.
    // No cache to ask (no cluster on this queue manager): not defined.
    if (cache_lookup.connect() != 0) work->ErrorBlock.RetCode = 0;
    else if (uint32_t rc = cache_lookup.find(name, rfxQMF_IN_USE, true)) return rc;
    if (cache_lookup.object() == nullptr) {
      record(work, kRcNotFound, 0, 0, name_text.c_str());
      return kRcNotFound;
    }
    copy_cluster_def(cache_lookup.object(), &buf);
  }
  const rrxCHANNEL_DEF &def = buf.def;
  if (!sending_type(def.ChlType)) {
    record(work, kRcClientConn, def.ChlType, 0, name_text.c_str());
    return kRcClientConn;
  }
  if (uint32_t rc = attach(work, 1)) return rc;
  // Held to the end of the function. Locals are destroyed in reverse order, so the sync file is
  // closed and the status entry released while the mutex is still held; keep these declarations
  // after it.
  SetMutexHold hold;
  if (hold.take(work) != 0) return kRcStatusTable;
  rrxSTATUS_HANDLE *sh = nullptr;
  struct StatusRelease {
    // A reference to sh, not a copy, because rrxAccessStatusEntry fills the handle in only after
    // this object is made.
    rrxSTATUS_HANDLE *&h;
    cccWORK *w;
    ~StatusRelease() {
      if (h != nullptr) rrxReleaseStatusEntry(h, w);
    }
  } release{sh, work};
  rrxSTATUS_ENTRY *entry = nullptr;
  // A channel without a status entry can still be resolved from the sync file; entry then stays
  // null and the error left in the block is cleared below.
  if (rrxAccessStatusEntry(name, &sh, work) == 0 && sh != nullptr) {
    entry = sh->pEntry;
    // An owned entry belongs to a running channel program, whose batch must not be settled from
    // outside.
    if (entry != nullptr && (entry->EntryFlags & rriSF_OWNED)) {
      record(work, kRcInUse, 0, 0, name_text.c_str());
      return kRcInUse;
    }
  }
  work->ErrorBlock.RetCode = 0;

  SyncFile sync{nullptr, work};
  if (uint32_t rc = rrxOpenSync(rrxOPEN_UPDATE, 0, &sync.h, work)) return rc;
  // On the heap and longer than the fixed record, because an in-doubt record can carry the message
  // IDs of its batch behind the fixed part.
  std::vector<unsigned char> space(kResolveBuffer);
  auto *rec = reinterpret_cast<rrxSYNC *>(space.data());
  rrxSYNC_KEY key;
  // The browse begins at the channel's transmission queue, with the other name fields blank and
  // the number 0, ahead of the records wanted.
  std::memset(&key, ' ', sizeof key);
  std::memcpy(key.XmitQ, def.XmitQ, sizeof key.XmitQ);
  key.Key = 0;
  Queue q;
  uint32_t resolved = 0;
  uint32_t rc = 0;
  for (;;) {
    uint16_t len = static_cast<uint16_t>(kResolveBuffer);
    rc = rrxReadSync(sync.h, rrxRS_NEXT, 0, &key, name, 1, &len, rec, work);
    if (rc == kRcNoMore) {
      rc = 0;
      work->ErrorBlock.RetCode = 0;
      break;
    }
    // This one nonzero code still counts as a record read; any other ends the loop and leads to
    // the rollback test.
    if (rc != 0 && rc != 0x10809902u) break;
    // Moves the key to the record just read, so that the next read goes on after it. It has to
    // precede the continue below, or a record that does not match would be read again without end.
    // It relies on rrxSYNC beginning with the key's fields.
    std::memcpy(&key, rec, sizeof key);
    if (std::memcmp(rec->XmitQ, def.XmitQ, 48) != 0 || std::memcmp(rec->Channel, name, 20) != 0 ||
        rec->Indoubt != 'Y')
      continue;
    // Backing out returns the current number and LUWID to the last confirmed ones; committing
    // moves the last ones up to the current. With LstSeqNo 100 and CurSeqNo 150, both end at 100
    // after a backout and at 150 after a commit.
    if (commit == 0) {
      rec->CurSeqNo = rec->LstSeqNo;
      std::memcpy(rec->CurLUWID, rec->LstLUWID, sizeof rec->CurLUWID);
    } else {
      // The messages come off the queue before the record is rewritten, because the rewrite drops
      // the list of their IDs.
      if (rec->Migrated != 0 && (rc = remove_batch(work, def, q, rec)) != 0) break;
      rec->LstSeqNo = rec->CurSeqNo;
      std::memcpy(rec->LstLUWID, rec->CurLUWID, sizeof rec->LstLUWID);
    }
    rec->Indoubt = 'N';
    // A settled record has no message IDs, so it shrinks to the fixed part.
    rec->Length = static_cast<uint16_t>(rrxSYNC_FIXED_LENGTH);
    rec->CurMsgs = 0;
    rec->Msgids = 0;
    if ((rc = rrxWriteSync(sync.h, rec, rrxSW_RESET, work)) != 0) break;
    ++resolved;
    if (entry != nullptr) {
      // Only the bytes from Indoubt to the end of the 8-byte CurLUWID are copied into the status
      // entry, so its fields outside that range keep their values. The fields changed above must
      // stay inside the range to reach it.
      constexpr size_t from = offsetof(rrxSYNC, Indoubt), to = offsetof(rrxSYNC, CurLUWID) + 8;
      std::memcpy(entry->Sync + from, reinterpret_cast<unsigned char *>(rec) + from, to - from);
    }
  }
  if (rc == 0 && resolved != 0) {
    char txn[57];
    // The transaction name is 56 bytes and a terminator: the tag at 0, the channel at 8, the
    // address at 28 and the LUWID at 48. The parts are copied at fixed width, blanks included.
    std::memcpy(txn, "DZOOWCH4", 8);
    std::memcpy(txn + 8, name, 20);
    std::memcpy(txn + 28, rec->Address, 20);
    std::memcpy(txn + 48, rec->LstLUWID, 8);
    txn[56] = '\0';
    rc = rriCommit(work, txn);
  }
  // An open queue counts even with resolved at 0, since gets may be pending: if the second get of
  // the first batch fails, the first one must be undone.
  if (rc != 0 && resolved + (q.is_open() ? 1 : 0) != 0) rriRollback(work);
  return rc;
}

// Removes the channel's status entries, then its sync records and saved status, and the definition
// last. With a definition given by the caller, the definition file is neither opened nor changed
// and only the state goes.
uint32_t delete_channel(const char *selector, const char *name, rrxCHANNEL_DEF *given, cccWORK *work,
                        void *cache) {
  std::string name_text = whole(name, 20);
  // Declared before the file so that it is destroyed after it: the definition file is closed
  // first, then the connection ends.
  OwnConnection conn(work);
  DefFile file{nullptr, work};
  std::vector<unsigned char> buf;
  rrxCHANNEL_DEF *def = given;
  if (def == nullptr) {
    if (uint32_t rc = rrxOpenChannelDef(rrxOPEN_UPDATE, 0, selector, &file.h, work)) return rc;
    // A definition with exit lists is longer than the fixed buffer; the
    // delete goes on only with the whole record read, never on a
    // truncated read's warning.
    uint16_t len = rrxCHANNEL_DEF_BUFFER;
    // Starts as the short-buffer code so that the loop is entered. The first read uses the fixed
    // size; if that is too short, len holds the length needed and the second read gets a buffer of
    // that size. A record still too long then fails the delete.
    uint32_t rc = kRcBufferShort;
    for (int tries = 0; tries < 2 && rc == kRcBufferShort; ++tries) {
      buf.assign(std::max<size_t>(len, rrxCHANNEL_DEF_BUFFER), 0);
      len = static_cast<uint16_t>(buf.size());
      rc = rrxReadChannelDef(file.h, name, 0, &len, reinterpret_cast<rrxCHANNEL_DEF *>(buf.data()), work);
    }
    if (rc != 0) return rc;
    def = reinterpret_cast<rrxCHANNEL_DEF *>(buf.data());
  }
  // A selector that starts with an asterisk means a client table, whose channels have no status or
  // sync records to remove, so no connection is made either.
  bool client_table = selector != nullptr && selector[0] == '*';
  if (!client_table) {
    if (uint32_t rc = conn.open()) return rc;
    if (uint32_t rc = attach(work, 1)) return rc;
    // Lives until the end of this block: it covers the status table and the sync file, and is
    // released before the definition is deleted.
    SetMutexHold hold;
    if (hold.take(work) != 0) return kRcStatusTable;
    // An automatically defined cluster sender that the cache still has
    // keeps its status and records until the cache deletes its last object.
    bool keep = false;
    ClusterLookup cache_lookup(work, cache);
    if (def->ChlType == rrxCHLTYPE_CLUSSDR) {
      if (uint32_t rc = cache_lookup.connect()) {
        // A queue manager that has never had a cluster cache has nothing
        // there that could keep the channel's status; any other failure
        // of the cache stops the delete.
        if (rc != rfxRC_CACHE_ERROR || work->ErrorBlock.rc1 != static_cast<int32_t>(xcsRC_NO_SUCH_SET)) return rc;
        work->ErrorBlock.RetCode = 0;
      } else {
        uint32_t n = 0;
        if (uint32_t rc = cache_lookup.count(name, rfxQMF_IN_USE | rfxQMF_CLUSSDR_AUTO, &n)) return rc;
        // A given definition overrides the cache's count, so the state is removed even while the
        // cache still has objects for the name.
        keep = n != 0 && given == nullptr;
      }
    }
    TableView tv = table_view(work);
    // The bound asks for a whole entry before the table's end, so a shorter remainder is never
    // touched.
    for (uint32_t off = tv.first; off + rrxSTATUS_ENTRY_LENGTH <= tv.end; off += rrxSTATUS_ENTRY_LENGTH) {
      rrxSTATUS_ENTRY *e = entry_at(tv, off);
      if (!good_eye(e)) return corrupt_entry(work, zvo::fn20::rrxDeleteChannel, tv.base + off);
      if (in_use(e) == 0 || std::memcmp(rrxSTATUS_SYNC(e)->Channel, name, 20) != 0) continue;
      if (e->EntryFlags & rriSF_OWNED) {
        record(work, kRcInUse, 0, 0, name_text.c_str());
        return kRcInUse;
      }
      if (!keep) free_entry(e);
    }
    if (!keep) {
      SyncFile sync{nullptr, work};
      if (uint32_t rc = rrxOpenSync(rrxOPEN_UPDATE, 0, &sync.h, work)) return rc;
      rrxSYNC_KEY key;
      // No queue name is filled in, unlike in resolve, because the channel's records may lie under
      // any transmission queue; the loop picks them out by channel name.
      std::memset(&key, ' ', sizeof key);
      key.Key = 0;
      for (;;) {
        rrxSYNC rec{};
        uint16_t len = sizeof rec;
        uint32_t rc = rrxReadSync(sync.h, rrxRS_NEXT, 0, &key, name, 1, &len, &rec, work);
        if (rc == kRcNoMore) {
          work->ErrorBlock.RetCode = 0;
          break;
        }
        if (rc != 0 && rc != 0x10809902u) return rc;
        std::memcpy(&key, &rec, sizeof key);
        if (std::memcmp(rec.Channel, name, 20) != 0) continue;
        // The record is the only note of which batch is unsettled, so the delete stops here until
        // the channel has been resolved.
        if (rec.Indoubt != 'N') {
          std::string addr = whole(rec.Address);
          record(work, kRcInDoubt, 0, 0, name_text.c_str(), addr.c_str());
          return kRcInDoubt;
        }
        rc = rriDeleteSync(sync.h, &rec, work);
        // kRcNoMore from the delete means that the record is already gone, which is the result
        // wanted.
        if (rc != 0 && rc != kRcNoMore) return rc;
      }
      // Called with no status to save, which is how the saved status is dropped; this comes after
      // all the sync records went without an error.
      rriSaveChannelStatus(work, name, nullptr);
    }
  }
  if (given != nullptr) return 0;
  return rriDeleteChannelDef(file.h, def, work);
}

uint32_t reset(const char *name, uint32_t seq, cccWORK *work) {
  std::string name_text = whole(name, 20);
  DefFile file{nullptr, work};
  if (uint32_t rc = rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file.h, work)) return rc;
  DefBuffer buf{};
  uint16_t len = sizeof buf;
  uint32_t rc = rrxReadChannelDef(file.h, name, 0, &len, &buf.def, work);
  // Cleared at once, because a channel missing from the file may still be found in the cache and
  // reset without error.
  work->ErrorBlock.RetCode = 0;
  if (failed(rc)) {
    // A channel known only to the cluster cache is reset in the cache's
    // copy, and the repository manager is told.
    ClusterLookup cache_lookup(work, nullptr);
    if (cache_lookup.connect() != 0) work->ErrorBlock.RetCode = 0;
    else if (uint32_t qrc = cache_lookup.find(name, rfxQMF_IN_USE, true)) return qrc;
    rfxCLUSTER_Q_MGR *o = cache_lookup.object();
    if (o == nullptr) {
      record(work, kRcNotFound, 0, 0, name_text.c_str());
      return kRcNotFound;
    }
    if (!resettable_type(o->ChannelDef.ChlType)) {
      record(work, kRcClientConn, o->ChannelDef.ChlType, 0, name_text.c_str());
      return kRcClientConn;
    }
    // The cache object is changed in place while others may be reading it, so the number is stored
    // atomically: a reader sees the old value or the new one.
    __atomic_store_n(&o->ChannelDef.NewSeqNum, static_cast<int32_t>(seq), __ATOMIC_RELEASE);
    return rriWriteChannelCommand(o->ChannelDef.ChannelName, rriCLUSTER_COMMAND_QUEUE, rriCMD_REPOS_RESET_CHANNEL,
                                  work);
  }
  if (!resettable_type(buf.def.ChlType)) {
    record(work, kRcClientConn, buf.def.ChlType, 0, name_text.c_str());
    return kRcClientConn;
  }
  // The number is only stored in the definition here; the sync records are not touched.
  buf.def.NewSeqNum = static_cast<int32_t>(seq);
  return rrxWriteChannelDef(file.h, &buf.def, work);
}

}  // namespace
}  // namespace zvo::channel::ctl

using namespace zvo::channel;
using namespace zvo::channel::ctl;

extern "C" {

ZVO_API uint32_t rrxResolveChannel(const char *pChannelName, uint32_t Commit, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxResolveChannel), thread_entry(pWork));
  if (pChannelName == nullptr || pWork == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rrxResolveChannel));
  // Exceptions are turned into a return code here, so none crosses the C interface.
  try {
    return tg.exit(resolve(pChannelName, Commit, pWork));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rrxDeleteChannel(const char *pSelector, const char *pChannelName, rrxCHANNEL_DEF *pDef,
                                  cccWORK *pWork, void *hCache) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxDeleteChannel), thread_entry(pWork));
  if (pChannelName == nullptr || pWork == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rrxDeleteChannel));
  try {
    return tg.exit(delete_channel(pSelector, pChannelName, pDef, pWork, hCache));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rrxResetChannel(const char *pChannelName, uint32_t SeqNumber, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxResetChannel), thread_entry(pWork));
  if (pChannelName == nullptr || pWork == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rrxResetChannel));
  try {
    return tg.exit(reset(pChannelName, SeqNumber, pWork));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

}  // extern "C"
