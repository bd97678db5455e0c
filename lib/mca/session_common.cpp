// What both session starts and the session end share: making the session
// block, counting segments on the status entry, the channel state with its
// copy in the cluster cache, segment headers and initial data.
#include "lib/mca/session_common.h"

#include <atomic>
#include <cstring>

#include "lib/mca/flow_segments.h"
#include "zvo/kv.h"
#include "zvo/trace.h"

namespace zvo::mca {

namespace {

// Offsets of the cluster cache's queue-manager object the channel writes.
constexpr size_t kClqmgrChannelState = 0x74;
// Only read here: cache_rule tests these flags but stores nothing back to them.
constexpr size_t kClqmgrCacheFlags = 0xA0;
constexpr uint32_t kCacheLive = 0x01;

// Falls back to the default CCSID while the process has no control block; either value is narrowed
// to the 16 bits the session fields and segment headers hold.
uint16_t process_ccsid() {
  const xcsCSCTRL *ctl = xihProcess.CSCtrl;
  return ctl != nullptr ? static_cast<uint16_t>(ctl->CCSID) : static_cast<uint16_t>(rriDEFAULT_CCSID);
}

// The add is atomic, so concurrent updates are not lost, but relaxed, so it orders no other memory
// access. Both arguments deduce the same T, which is why callers spell out uint16_t{1} or cast a
// length to int32_t.
template <typename T> void bump(T &field, T by) { __atomic_fetch_add(&field, by, __ATOMIC_RELAXED); }

}  // namespace

// On failure the error is recorded, *rc is non-zero and w->pSess keeps its old value. On success
// the block is both returned and reachable through w->pSess.
RSES *new_session(cccWORK *w, uint32_t owner, uint32_t *rc) {
  void *p = nullptr;
  *rc = cccGetMem(w, kComponent, owner, sizeof(RSES), 0, &p);
  if (*rc != 0) {
    record(w, *rc);
    return nullptr;
  }
  auto *s = static_cast<RSES *>(p);
  // Zeroing comes before the defaults below and leaves pStatus, pCLQMGR and pChannelDef null, the
  // state in which the counting and state helpers do nothing.
  std::memset(s, 0, sizeof *s);
  std::memcpy(s->EyeCatcher, rriRSES_EYECATCHER, 4);
  s->LocalCCSID = s->RemoteCCSID = process_ccsid();
  s->RemoteEncoding = rriENCODING_NATIVE;
  s->hXmitQ = rriNO_HANDLE;
  s->RemoteByteOrder = rriBO_LITTLE;
  // Stored last and with release order, so a thread that loads the pointer with acquire also sees
  // the fields filled in above.
  __atomic_store_n(&w->pSess, s, __ATOMIC_RELEASE);
  return s;
}

// Does nothing until the session has a status entry. SendBegin is raised before the totals and
// SendEnd after them, so the two differ while an update is under way.
void count_send(RSES *s, uint32_t length) {
  if (s == nullptr || s->pStatus == nullptr) return;
  rrxSTATUS_ENTRY *e = s->pStatus;
  rrxSYNC *sync = rrxSTATUS_SYNC(e);
  bump(e->SendBegin, uint16_t{1});
  bump(sync->BytesSent, static_cast<int32_t>(length));
  bump(sync->BufsSent, 1);
  bump(e->SendEnd, uint16_t{1});
}

void count_receive(RSES *s, uint32_t length) {
  if (s == nullptr || s->pStatus == nullptr) return;
  rrxSTATUS_ENTRY *e = s->pStatus;
  rrxSYNC *sync = rrxSTATUS_SYNC(e);
  bump(e->RecvBegin, uint16_t{1});
  bump(sync->BytesRcvd, static_cast<int32_t>(length));
  bump(sync->BufsRcvd, 1);
  bump(e->RecvEnd, uint16_t{1});
}

// A missing session or status entry reads as stopped, so callers need no null check. The acquire
// load pairs with the release store in set_state.
uint8_t state_of(const RSES *s) {
  if (s == nullptr || s->pStatus == nullptr) return rriSTATE_STOPPED;
  return __atomic_load_n(&rrxSTATUS_SYNC(s->pStatus)->State, __ATOMIC_ACQUIRE);
}

// Copies the current state into the cluster cache object, in the form rriCacheStatus gives it.
// Ping sessions and those without a cache object or status entry leave the cache alone. When the
// live flag is clear, the change is also passed on by channel name, with the raw state.
void cache_rule(cccWORK *w) {
  RSES *s = session(w);
  if (s == nullptr || s->pCLQMGR == nullptr || (s->SessFlags & rriSESS_PING) != 0 || s->pStatus == nullptr) return;
  const uint8_t state = state_of(s);
  auto *obj = static_cast<unsigned char *>(s->pCLQMGR);
  const uint32_t pub = rriCacheStatus(state);
  std::memcpy(obj + kClqmgrChannelState, &pub, sizeof pub);
  uint32_t flags = 0;
  std::memcpy(&flags, obj + kClqmgrCacheFlags, sizeof flags);
  if ((flags & kCacheLive) == 0 && s->pChannelDef != nullptr)
    rriUpdateCacheChannel(w, s->pChannelDef->ChannelName, state);
}

// The status entry must be updated before cache_rule runs, because that function reads the state
// back from it rather than taking it as an argument.
void set_state(cccWORK *w, uint8_t state) {
  RSES *s = session(w);
  if (s == nullptr || s->pStatus == nullptr) return;
  __atomic_store_n(&rrxSTATUS_SYNC(s->pStatus)->State, state, __ATOMIC_RELEASE);
  s->pStatus->SavedState = state;
  cache_rule(w);
}

// Fills in the header only; the buffer must have room for it. The length is big-endian while
// Encoding and CCSID are little-endian, as the ByteOrder field announces: length 300 is stored as
// 00 00 01 2C, CCSID 1208 as B8 04. A null luwid gives eight zero bytes.
void build_tsh(void *seg, uint32_t length, uint8_t type, uint8_t flags, const uint8_t *luwid, uint16_t ccsid) {
  auto *b = static_cast<unsigned char *>(seg);
  std::memcpy(b, rriTSH_EYECATCHER, 4);
  store_be32(b + offsetof(TSH, SegLength), length);
  b[offsetof(TSH, ByteOrder)] = rriBO_LITTLE;
  b[offsetof(TSH, SegType)] = type;
  b[offsetof(TSH, ControlFlags1)] = flags;
  b[offsetof(TSH, ControlFlags2)] = 0;
  if (luwid != nullptr)
    std::memcpy(b + offsetof(TSH, LUWID), luwid, 8);
  else
    std::memset(b + offsetof(TSH, LUWID), 0, 8);
  store_le32(b + offsetof(TSH, Encoding), rriENCODING_NATIVE);
  store_le16(b + offsetof(TSH, CCSID), ccsid);
  store_le16(b + offsetof(TSH, Reserved), 0);
}

// Levels below 2 use the level 2 length, and levels above 4 the level 4 length.
uint32_t id_length(uint8_t fap) {
  if (fap <= 2) return rriID_LENGTH_L2;
  if (fap == 3) return rriID_LENGTH_L3;
  return rriID_LENGTH_L4;
}

// Checks the length twice: first for the shortest form, so that FapLevel can be read, then for the
// form that level calls for. If the first check fails *id is untouched; if the second fails it
// holds only the level.
bool read_id(const void *seg, uint32_t length, IdFields *id) {
  const auto *b = static_cast<const unsigned char *>(seg);
  if (length < rriTSH_LENGTH + rriID_LENGTH_L2) return false;
  const unsigned char *p = b + rriTSH_LENGTH;
  const bool be = seg_big_endian(seg);
  *id = IdFields{};
  id->FapLevel = p[offsetof(ID, FapLevel)];
  if (length < rriTSH_LENGTH + id_length(id->FapLevel)) return false;
  id->Flags1 = p[offsetof(ID, Flags1)];
  id->ErrFlags1 = p[offsetof(ID, ErrFlags1)];
  id->ErrFlags2 = p[offsetof(ID, ErrFlags2)];
  id->BatchSize = load16(p + offsetof(ID, BatchSize), be);
  id->MaxTransSize = load32(p + offsetof(ID, MaxTransSize), be);
  id->MaxMsgLength = load32(p + offsetof(ID, MaxMsgLength), be);
  id->SeqNumberWrap = load32(p + offsetof(ID, SeqNumberWrap), be);
  std::memcpy(id->ChannelName, p + offsetof(ID, ChannelName), 20);
  // Below level 3 these fields keep the defaults from IdFields{}, since the shorter form need not
  // contain them.
  if (id->FapLevel >= 3) {
    id->Flags2 = p[offsetof(ID, Flags2)];
    id->ErrFlags3 = p[offsetof(ID, ErrFlags3)];
    id->CCSID = load16(p + offsetof(ID, CCSID), be);
  }
  if (id->FapLevel >= 4) {
    std::memcpy(id->QMName, p + offsetof(ID, QMName), 48);
    id->HeartbeatInterval = load32(p + offsetof(ID, HeartbeatInterval), be);
  } else {
    std::memset(id->QMName, ' ', 48);
  }
  return true;
}

// Writes the numbers little-endian, matching the byte order build_tsh puts in the header. The
// buffer must hold the header plus id_length of the level; fields the level lacks are not written.
void write_id(void *seg, const IdFields &id) {
  unsigned char *p = static_cast<unsigned char *>(seg) + rriTSH_LENGTH;
  std::memset(p, 0, id_length(id.FapLevel));
  std::memcpy(p, rriID_EYECATCHER, 4);
  p[offsetof(ID, FapLevel)] = id.FapLevel;
  p[offsetof(ID, Flags1)] = id.Flags1;
  p[offsetof(ID, ErrFlags1)] = id.ErrFlags1;
  p[offsetof(ID, ErrFlags2)] = id.ErrFlags2;
  store_le16(p + offsetof(ID, BatchSize), id.BatchSize);
  store_le32(p + offsetof(ID, MaxTransSize), id.MaxTransSize);
  store_le32(p + offsetof(ID, MaxMsgLength), id.MaxMsgLength);
  store_le32(p + offsetof(ID, SeqNumberWrap), id.SeqNumberWrap);
  std::memcpy(p + offsetof(ID, ChannelName), id.ChannelName, 20);
  if (id.FapLevel >= 3) {
    p[offsetof(ID, Flags2)] = id.Flags2;
    p[offsetof(ID, ErrFlags3)] = id.ErrFlags3;
    store_le16(p + offsetof(ID, CCSID), id.CCSID);
  }
  if (id.FapLevel >= 4) {
    std::memcpy(p + offsetof(ID, QMName), id.QMName, 48);
    store_le32(p + offsetof(ID, HeartbeatInterval), id.HeartbeatInterval);
  }
}

// Fills *v only if the inquiry succeeds, and then also replaces w->QMName with the name returned.
// AutoDef and AutoDefEvents are set for a responder only.
uint32_t inquire_qm(cccWORK *w, bool responder, QmValues *v) {
  KVOD od = KVOD_DEFAULT;
  od.Version = 3;
  od.ObjectType = KVOT_Q_MGR;
  std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
  std::memcpy(od.ObjectQMgrName, w->QMName, sizeof od.ObjectQMgrName);
  const std::string_view qm(w->QMName, sizeof w->QMName);
  KVHOBJ h = KVHO_UNUSABLE_HOBJ;
  int32_t cc = 0, reason = 0;
  KVOPEN(w->hConn, &od, KVOO_INQUIRE, &h, &cc, &reason);
  if (cc == KVCC_FAILED) return record(w, kRcOpen, reason, 0, {}, qm, qm);
  // Selector order fixes where results land: integers fill ints in turn, and the character values
  // follow each other in chars, 48 bytes of name and then 128 of exit. MaxUncommitted is therefore
  // ints[2] here but ints[4] with the responder's list.
  const int32_t sel_init[] = {KVIA_CODED_CHAR_SET_ID, KVIA_DIST_LISTS, KVIA_MAX_UNCOMMITTED_MSGS, KVCA_Q_MGR_NAME,
                              KVCA_CHANNEL_AUTO_DEF_EXIT};
  const int32_t sel_accept[] = {KVIA_CODED_CHAR_SET_ID, KVIA_DIST_LISTS, KVIA_CHANNEL_AUTO_DEF,
                                KVIA_CHANNEL_AUTO_DEF_EVENT, KVIA_MAX_UNCOMMITTED_MSGS, KVCA_Q_MGR_NAME, KVCA_CHANNEL_AUTO_DEF_EXIT};
  int32_t ints[5] = {};
  char chars[48 + 128];
  std::memset(chars, ' ', sizeof chars);
  if (responder)
    KVINQ(w->hConn, h, 7, sel_accept, 5, ints, sizeof chars, chars, &cc, &reason);
  else
    KVINQ(w->hConn, h, 5, sel_init, 3, ints, sizeof chars, chars, &cc, &reason);
  uint32_t rc = 0;
  if (cc == KVCC_FAILED) {
    rc = record(w, kRcInquire, reason, 0, {}, qm, qm);
  } else {
    std::memcpy(w->QMName, chars, 48);
    v->CCSID = ints[0];
    v->DistLists = ints[1];
    if (responder) {
      v->AutoDef = ints[2];
      v->AutoDefEvents = ints[3];
      v->MaxUncommitted = ints[4];
    } else {
      v->MaxUncommitted = ints[2];
    }
    std::memcpy(v->ChadExit, chars + 48, 128);
  }
  // The close has its own codes and runs after a failed inquiry too, so its outcome cannot replace
  // rc.
  int32_t cc2 = 0, reason2 = 0;
  KVCLOSE(w->hConn, &h, 0, &cc2, &reason2);
  return rc;
}

// Keeps three messages of the uncommitted limit free, but never goes below 1. With a limit of 100,
// a batch of 50 stays 50 and 100 becomes 97; with a limit of 2 the result is -1, raised to 1.
int32_t clamp_batch(int32_t batch, int32_t max_uncommitted) {
  if (batch + 3 > max_uncommitted) batch = max_uncommitted - 3;
  if (batch < 1) batch = 1;
  return batch;
}

// A null conv is allowed and gives false, but def must be valid.
bool pipeline_possible(cccWORK *w, const rrxCHANNEL_DEF *def, const ccxCONV *conv) {
  if ((xihProcess.Flags & xihPF_THREADED) == 0) return false;
  if ((w->Config.Flags & cccCFG_NO_PIPELINE) != 0) return false;
  if (def->ChlType == rrxCHLTYPE_CLNTCONN || def->ChlType == rrxCHLTYPE_SVRCONN) return false;
  return conv != nullptr && conv->TransportType == ccxTT_TCP;
}

// The error block is read after rriCommsError has run, and its code wins; rc is returned only when
// that code is zero.
uint32_t comms_failure(cccWORK *w, uint32_t rc) {
  rriCommsError(w);
  return w->ErrorBlock.RetCode != 0 ? w->ErrorBlock.RetCode : rc;
}

// Needs a session to exist already, as the handle is stored in it.
uint32_t open_xmitq(cccWORK *w, rrxCHANNEL_DEF *def, int32_t options) {
  RSES *s = session(w);
  KVOD od = KVOD_DEFAULT;
  std::memcpy(od.ObjectName, def->XmitQ, 48);
  std::memcpy(od.ObjectQMgrName, w->QMName, 48);
  int32_t cc = 0, reason = 0;
  KVHOBJ h = KVHO_UNUSABLE_HOBJ;
  KVOPEN(w->hConn, &od, flow::xmitq_open_options(def, options), &h, &cc, &reason);
  const std::string_view xq(def->XmitQ, 48), qm(w->QMName, 48);
  // A warning that still yields a usable handle counts as success.
  if (cc != KVCC_OK && (cc == KVCC_FAILED || h == KVHO_UNUSABLE_HOBJ)) return record(w, kRcOpen, reason, 0, {}, xq, qm);
  // Stored before KVSET, so if that call fails the queue is still open and its handle stays in the
  // session.
  s->hXmitQ = h;
  // Selectors and values pair up by position.
  const int32_t sel[] = {KVIA_INHIBIT_GET, KVIA_TRIGGER_CONTROL};
  const int32_t val[] = {0, 1};
  KVSET(w->hConn, h, 2, sel, 2, val, 0, nullptr, &cc, &reason);
  if (cc == KVCC_FAILED) return record(w, kRcSet, reason, 0, {}, xq, qm);
  return 0;
}

// Best effort: the result is dropped, and other transports or a missing SetBuffers entry are
// skipped.
void set_buffers(cccWORK *w, ccxCONV *conv, uint32_t sending) {
  if (conv != nullptr && conv->TransportType == ccxTT_TCP && conv->Transport.SetBuffers != nullptr)
    (void)conv->Transport.SetBuffers(w, conv, sending);
}

// The exit receives def by address and can point it at another definition, so callers should use
// *def afresh afterwards. exit_name must span 128 bytes. Once initialised, the exit is terminated
// whatever the call returned, and the call's code is passed back.
uint32_t run_chad_exit(cccWORK *w, const char *exit_name, rrxCHANNEL_DEF **def) {
  rriEXIT_ENTRY entry{};
  if (rriInitChadExit(w, exit_name, &entry) != 0)
    return record(w, kRcChadLoad, 0, 0, name20((*def)->ChannelName), std::string_view(exit_name, 128));
  const uint32_t rc = rriCallChadExit(w, exit_name, &entry, def);
  rriTermChadExit(w, exit_name, &entry);
  return rc;
}

}  // namespace zvo::mca
