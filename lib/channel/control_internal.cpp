/*
 * Gives one channel control call what it needs from the queue manager, the definition file and the
 * cluster cache, and undoes it at the end. A work gets its connection first, since queue opens and
 * inquiries use the handle kept in the work. The Connection, Queue and ClusterLookup objects
 * release in their destructors what they took themselves, and leave alone a connection or cache
 * handle that was there before. A connection that must outlive the call is handed over to a work
 * flag instead. Failures are mostly recorded in the work's error block and also returned as codes.
 */
#include "lib/channel/control_internal.h"

#include <unistd.h>

#include <atomic>
#include <cstring>

#include "lib/channel/status_entries.h"
#include "zvo/cluster.h"
#include "zvo/mca.h"

namespace zvo::channel::ctl {

// The field ends at its first NUL or at n, and blanks are then cut from that end backwards. Eight
// bytes holding "AB", two blanks, a NUL and other bytes give "AB"; an all-blank field gives empty
// text.
std::string trimmed(const char *field, size_t n) {
  size_t len = 0;
  while (len < n && field[len] != '\0') ++len;
  while (len > 0 && field[len - 1] == ' ') --len;
  return std::string(field, len);
}

// Trailing blanks stay, unlike in trimmed, so a blank-padded name of 48 bytes yields 48
// characters.
std::string whole(const char *field, size_t n) {
  size_t len = 0;
  while (len < n && field[len] != '\0') ++len;
  return std::string(field, len);
}

uint32_t Connection::open(cccWORK *work) {
  work_ = work;
  // A connection already in the work is used as it is; owned_ stays false, so close() won't end
  // it.
  if (work->hConn != cccNO_CONNECTION) return 0;
  KVHCONN h = KVHC_UNUSABLE_HCONN;
  int32_t cc = 0, reason = 0;
  zrtKVCONN(work->QMName, &h, &cc, &reason);
  if (cc == KVCC_FAILED) {
    record(work, kRcConnect, reason, 0, nullptr, whole(work->QMName).c_str());
    return kRcConnect;
  }
  work->hConn = h;
  // When the queue manager answers that a connection already exists, the handle is shared with
  // whoever made it. Disconnecting it here would cut that user off, so it isn't owned.
  owned_ = reason != KVRC_ALREADY_CONNECTED;
  return 0;
}

uint32_t connect_marked(cccWORK *work) {
  if (work->hConn != cccNO_CONNECTION) return 0;
  Connection c;
  if (uint32_t rc = c.open(work)) return rc;
  if (c.owned()) std::atomic_ref<uint32_t>(work->WorkFlags).fetch_or(cccWF_DISCONNECT);
  // Ownership has passed to the work flag. Without the release, the destructor of c would
  // disconnect at once and clear hConn.
  c.release();
  return 0;
}

void disconnect_marked(cccWORK *work) {
  std::atomic_ref<uint32_t> flags(work->WorkFlags);
  // The flag tells a connection made by connect_marked from one the caller brought, which must
  // stay open.
  if (work->hConn == cccNO_CONNECTION || !(flags.load() & cccWF_DISCONNECT)) return;
  KVHCONN h = work->hConn;
  int32_t cc = 0, reason = 0;
  KVDISC(&h, &cc, &reason);
  work->hConn = cccNO_CONNECTION;
  flags.fetch_and(~cccWF_DISCONNECT);
}

void Connection::close() {
  if (work_ != nullptr && owned_) {
    KVHCONN h = work_->hConn;
    int32_t cc = 0, reason = 0;
    KVDISC(&h, &cc, &reason);
    work_->hConn = cccNO_CONNECTION;
  }
  owned_ = false;
  work_ = nullptr;
}

int32_t Queue::open(cccWORK *work, const char *name, size_t name_len, const char *qm, int32_t options,
                    int32_t *reason) {
  // Closing first lets one Queue object be opened again without losing the earlier handle.
  close();
  work_ = work;
  KVOD od = KVOD_DEFAULT;
  od.Version = KVOD_VERSION_3;
  od.ObjectType = KVOT_Q;
  std::memset(od.ObjectName, 0, sizeof od.ObjectName);
  // The copy stops at name_len, at the field's width or at a NUL, whichever comes first; the rest
  // of the field stays zero.
  size_t n = 0;
  while (n < name_len && n < sizeof od.ObjectName && name[n] != '\0') ++n;
  std::memcpy(od.ObjectName, name, n);
  std::memset(od.ObjectQMgrName, 0, sizeof od.ObjectQMgrName);
  // A given qm is copied at the full width of the field, so it must be a padded name field and not
  // short text.
  if (qm != nullptr) std::memcpy(od.ObjectQMgrName, qm, sizeof od.ObjectQMgrName);
  int32_t cc = 0;
  KVOPEN(work->hConn, &od, options, &h_, &cc, reason);
  if (cc == KVCC_FAILED) h_ = KVHO_UNUSABLE_HOBJ;
  return cc;
}

// The selectors and values pair up by index, and count serves for both arrays. The queue must have
// been opened before, as work_ is used unchecked.
int32_t Queue::set(const int32_t *selectors, const int32_t *values, int32_t count, int32_t *reason) {
  int32_t cc = 0;
  KVSET(work_->hConn, h_, count, selectors, count, values, 0, nullptr, &cc, reason);
  return cc;
}

void Queue::close() {
  if (work_ != nullptr && h_ != KVHO_UNUSABLE_HOBJ) {
    int32_t cc = 0, reason = 0;
    KVCLOSE(work_->hConn, &h_, KVCO_NONE, &cc, &reason);
  }
  h_ = KVHO_UNUSABLE_HOBJ;
}

uint32_t learn_qm_name(cccWORK *work) {
  if (!blank_name(work->QMName)) return 0;
  KVOD od = KVOD_DEFAULT;
  od.Version = KVOD_VERSION_3;
  od.ObjectType = KVOT_Q_MGR;
  std::memset(od.ObjectName, 0, sizeof od.ObjectName);
  std::memcpy(od.ObjectQMgrName, work->QMName, sizeof od.ObjectQMgrName);
  KVHOBJ h = KVHO_UNUSABLE_HOBJ;
  int32_t cc = 0, reason = 0;
  KVOPEN(work->hConn, &od, KVOO_INQUIRE, &h, &cc, &reason);
  // The name is taken before the inquiry, so error records show the blank name that was asked
  // with.
  std::string name = whole(work->QMName);
  if (cc == KVCC_FAILED) {
    record(work, kRcQueueOpen, reason, 0, nullptr, name.c_str(), name.c_str());
    return kRcQueueOpen;
  }
  int32_t selector = KVCA_Q_MGR_NAME;
  char got[48];
  KVINQ(work->hConn, h, 1, &selector, 0, nullptr, sizeof got, got, &cc, &reason);
  uint32_t rc = 0;
  if (cc == KVCC_FAILED) {
    record(work, kRcQMInquire, reason, 0, nullptr, name.c_str(), name.c_str());
    rc = kRcQMInquire;
  } else {
    std::memcpy(work->QMName, got, sizeof work->QMName);
  }
  // The close has codes of its own, which are dropped; rc already holds the outcome of the
  // inquiry.
  int32_t cc2 = 0, reason2 = 0;
  KVCLOSE(work->hConn, &h, KVCO_NONE, &cc2, &reason2);
  return rc;
}

uint32_t read_definition(cccWORK *work, const char *name, uint8_t mode, DefBuffer *buf, bool *found) {
  *found = false;
  rrxCHANNEL_FILE_HANDLE *file = nullptr;
  if (uint32_t rc = rrxOpenChannelDef(mode, 0, nullptr, &file, work)) return rc;
  uint16_t len = sizeof *buf;
  uint32_t rc = rrxReadChannelDef(file, name, 0, &len, &buf->def, work);
  *found = !failed(rc);
  // A definition that can't be read is told through found alone, so neither the read nor the close
  // below may leave a code pending.
  work->ErrorBlock.RetCode = 0;
  rrxCloseChannelDef(file, work);
  work->ErrorBlock.RetCode = 0;
  return 0;
}

ClusterLookup::~ClusterLookup() {
  auto *h = static_cast<rfxCACHE_HANDLE *>(h_);
  // The registration is dropped while the cache handle is still valid, hence before the
  // disconnect. A handle given by the caller is not disconnected.
  if (h != nullptr && set_ != 0) rfxDeregister(work_, h, -1, &set_);
  if (own_ && h != nullptr) rfxDisconnectCache(work_, h);
}

uint32_t ClusterLookup::connect() {
  if (h_ != nullptr) return 0;
  rfxCACHE_HANDLE *h = nullptr;
  uint32_t rc = rfxConnectCache(work_, &h, 0);
  if (rc != 0 || h == nullptr) return rc != 0 ? rc : kRcBadBlock;
  h_ = h;
  own_ = true;
  return 0;
}

uint32_t ClusterLookup::find(const char *name, uint32_t qm_flags, bool include_tbd) {
  object_ = nullptr;
  auto *h = static_cast<rfxCACHE_HANDLE *>(h_);
  if (h == nullptr) return kRcBadBlock;
  // A repeated find gives up the previous registration first, so an object returned earlier must
  // no longer be used.
  if (set_ != 0) rfxDeregister(work_, h, -1, &set_);
  uint32_t n = 1;
  rfxCLUSTER_Q_MGR *o = nullptr;
  uint32_t rc = rfxQueryCLQMGR(work_, h, 0, qm_flags, rfxKEY_CHANNEL, name, &n, &o,
                               include_tbd ? rfxQO_INCLUDE_TBD : 0, &set_);
  if (rc != 0) return rc;
  if (n != 0) object_ = o;
  return 0;
}

uint32_t ClusterLookup::count(const char *name, uint32_t qm_flags, uint32_t *n) {
  auto *h = static_cast<rfxCACHE_HANDLE *>(h_);
  *n = 0;
  if (h == nullptr) return kRcBadBlock;
  // No object array and no registration set are passed: this counts without disturbing the result
  // of find.
  return rfxQueryCLQMGR(work_, h, 0, qm_flags, rfxKEY_CHANNEL, name, n, nullptr, 0, nullptr);
}

void copy_cluster_def(const rfxCLUSTER_Q_MGR *o, DefBuffer *buf) {
  std::memcpy(&buf->def, &o->ChannelDef, sizeof buf->def);
  // The exit lists lie directly behind the fixed part of the object, and the copy is cut to the
  // room in buf.
  uint32_t lists = o->ChannelDef.ExitListsLen;
  if (lists > sizeof buf->lists) lists = sizeof buf->lists;
  std::memcpy(buf->lists, reinterpret_cast<const unsigned char *>(&o->ChannelDef) + sizeof o->ChannelDef, lists);
}

void cluster_state(cccWORK *work, rfxCLUSTER_Q_MGR *o, const char *name, uint8_t state) {
  if (o == nullptr) return;
  __atomic_store_n(&o->ChannelState, rriCacheStatus(state), __ATOMIC_RELEASE);
  if (!(o->CacheFlags & rfxCF_LIVE)) rriUpdateCacheChannel(work, name, state);
}

void session_cluster_state(cccWORK *work, uint8_t state) {
  RSES *s = work->pSess;
  // A ping must not change the state others see for the channel, so it is left out along with
  // sessions that have no cache object or definition.
  if (s == nullptr || s->pCLQMGR == nullptr || (s->SessFlags & rriSESS_PING) || s->pChannelDef == nullptr) return;
  cluster_state(work, static_cast<rfxCLUSTER_Q_MGR *>(s->pCLQMGR), s->pChannelDef->ChannelName, state);
}

void free_entry(rrxSTATUS_ENTRY *e) {
  __atomic_store_n(&e->InUse, 0u, __ATOMIC_RELEASE);
  // The generation moves on with each release, so a remembered number no longer matches the entry.
  // It is 16 bits wide and goes from 65535 to 0.
  uint16_t g = __atomic_load_n(&e->Generation, __ATOMIC_ACQUIRE);
  __atomic_store_n(&e->Generation, static_cast<uint16_t>(g + 1), __ATOMIC_RELEASE);
}

uint32_t attach(cccWORK *work, uint32_t create) {
  if (work->pStatusTable != nullptr) return 0;
  return rrxAccessStatusTable(create, work);
}

uint32_t this_pid(cccWORK *work) { return own_pid(work); }

uint32_t run_program(cccWORK *work, const char *name, const std::vector<std::string> &args, bool name_as_argv0,
                     uint32_t *pid) {
  char dir[129] = {};
  // One byte less than the buffer is offered, which leaves room for the NUL set below even at full
  // length.
  uint32_t len = 128;
  uint32_t rc = xcsQueryValueForSubpool(work->Subpool, xcsQV_PROGRAM_DIR, dir, &len);
  if (rc != 0) {
    record(work, rc);
    return rc;
  }
  dir[len < 128 ? len : 128] = '\0';
  // The directory ends at its first blank; if nothing is left, the bare program name is run.
  if (char *b = std::strchr(dir, ' ')) *b = '\0';
  std::string program = dir[0] != '\0' ? std::string(dir) + "/" + name : std::string(name);
  std::string list = name_as_argv0 ? std::string(name) : program;
  list.push_back('\0');
  for (const std::string &a : args) {
    list.append(a);
    list.push_back('\0');
  }
  // Each argument ends with a NUL and the list with one more. Name "p" with arguments "a" and "b",
  // and the name as argv[0], gives p, NUL, a, NUL, b, NUL, NUL.
  list.push_back('\0');
  if (xtrOn()) xtr_text("rriStartChannel: xcsExecProgram parameter pPgm: %s\n", program.c_str());
  int32_t new_pid = 0;
  rc = xcsExecProgram(program.c_str(), 2, list.data(), nullptr, 1, 0, &new_pid);
  if (rc != 0) {
    record(work, rc, 0, 0, program.c_str());
    return rc;
  }
  if (pid != nullptr) *pid = static_cast<uint32_t>(new_pid);
  return 0;
}

}  // namespace zvo::channel::ctl
