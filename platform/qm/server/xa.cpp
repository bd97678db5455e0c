// XA branches on the machinery of two-phase units of work. A branch is the
// connection's unit of work while it is started on the connection; ended,
// it waits detached for its prepare, commit or rollback, which may come
// from any connection. A prepared branch is in the store like any prepared
// unit of work and is listed by recover after a restart.
#include <algorithm>
#include <cstring>

#include "platform/qm/server/actions.h"

namespace zvo::qm {

namespace {

// Carries out the XA calls by moving a unit of work between a connection's uow slot and the shared
// detached_ list. xa_start fills the slot with a new or a detached branch, and xa_end moves it to
// the list. Prepare, commit and rollback find it through idle_branch, which refuses a branch still
// on a connection. xa_open must precede xa_start and xa_recover. Xids passed in are range-checked
// before same_xid relies on their lengths.
bool valid_xid(const zstXID &x) {
  return x.formatID != -1 && x.gtrid_length >= 1 && x.gtrid_length <= 64 && x.bqual_length >= 0 &&
         x.bqual_length <= 64;
}

// Only the bytes in use count: lengths 10 and 4 compare 14 bytes of data. Both lengths must match
// as well, or a 10+4 split would equal a 4+10 split of the same bytes.
bool same_xid(const zstXID &a, const zstXID &b) {
  return a.formatID == b.formatID && a.gtrid_length == b.gtrid_length && a.bqual_length == b.bqual_length &&
         std::memcmp(a.data, b.data, static_cast<size_t>(a.gtrid_length + a.bqual_length)) == 0;
}

}  // namespace

// A null *current with a non-null result means the branch is detached. The pointer returned is
// borrowed: the connection or detached_ still owns the unit.
UnitOfWork *QueueManager::find_branch(const zstXID &xid, Connection **current) {
  if (current) *current = nullptr;
  for (Connection *c : connections_) {
    if (c->uow && c->uow->has_xid && same_xid(c->uow->xid, xid)) {
      if (current) *current = c;
      return c->uow.get();
    }
  }
  for (auto &u : detached_)
    if (u->has_xid && same_xid(u->xid, xid)) return u.get();
  return nullptr;
}

int32_t QueueManager::idle_branch(const zstXID &xid, UnitOfWork **u) {
  if (!valid_xid(xid)) return ZST_XAER_INVAL;
  Connection *current = nullptr;
  *u = find_branch(xid, &current);
  if (*u == nullptr) return ZST_XAER_NOTA;
  // *u is set even here, so callers must go by the return code and not by the pointer.
  return current != nullptr ? ZST_XAER_PROTO : ZST_XA_OK;
}

int32_t QueueManager::xa_open(Connection &c) {
  if (state_ == QmState::Stopping) return ZST_XAER_RMFAIL;
  c.xa_open = true;
  return ZST_XA_OK;
}

int32_t QueueManager::xa_close(Connection &c) {
  // Only a branch still started on this connection blocks the close; detached ones do not.
  if (c.uow && c.uow->has_xid) return ZST_XAER_PROTO;
  c.xa_open = false;
  return ZST_XA_OK;
}

int32_t QueueManager::xa_start(Connection &c, const zstXID &xid, int32_t flags) {
  if (!c.xa_open) return ZST_XAER_PROTO;
  if (!valid_xid(xid)) return ZST_XAER_INVAL;
  if (state_ == QmState::Stopping) return ZST_XAER_RMFAIL;
  if (c.uow && c.uow->has_xid) return ZST_XAER_PROTO;
  // Local syncpoint work in progress keeps the connection out of a branch.
  if (c.uow && !c.uow->empty()) return ZST_XAER_OUTSIDE;
  Connection *current = nullptr;
  UnitOfWork *u = find_branch(xid, &current);
  if (flags & (ZST_TMJOIN | ZST_TMRESUME)) {
    if (u == nullptr) return ZST_XAER_NOTA;
    if (current != nullptr || u->state == UnitOfWork::State::Prepared) return ZST_XAER_PROTO;
    auto it = std::find_if(detached_.begin(), detached_.end(),
                           [u](const std::unique_ptr<UnitOfWork> &p) { return p.get() == u; });
    // The unit itself does not move, only its ownership, so u stays valid. An empty local unit
    // still in the slot is destroyed by this assignment.
    c.uow = std::move(*it);
    detached_.erase(it);
    c.uow->owner = &c;
    return ZST_XA_OK;
  }
  if ((flags & ~(ZST_TMNOWAIT | ZST_TMASYNC)) != 0) return ZST_XAER_INVAL;
  // A new branch needs an unused xid, whether the existing one is active on some connection or
  // detached.
  if (u != nullptr) return ZST_XAER_DUPID;
  UnitOfWork &mine = uow_of(c);
  mine.has_xid = true;
  mine.xid = xid;
  return ZST_XA_OK;
}

int32_t QueueManager::xa_end(Connection &c, const zstXID &xid, int32_t flags) {
  if (!valid_xid(xid)) return ZST_XAER_INVAL;
  // Only the connection that has the branch started may end it. Elsewhere a known xid gives
  // ZST_XAER_PROTO, an unknown one ZST_XAER_NOTA.
  if (!c.uow || !c.uow->has_xid || !same_xid(c.uow->xid, xid))
    return find_branch(xid, nullptr) ? ZST_XAER_PROTO : ZST_XAER_NOTA;
  std::unique_ptr<UnitOfWork> u = std::move(c.uow);
  bool failed = (flags & ZST_TMFAIL) != 0;
  // The mark outlives the detach: a later prepare or one-phase commit rolls back and answers
  // ZST_XA_RBROLLBACK.
  if (failed) u->rollback_only = true;
  detached_.push_back(std::move(u));
  return failed ? ZST_XA_RBROLLBACK : ZST_XA_OK;
}

int32_t QueueManager::xa_end_branch(UnitOfWork *u, bool commit) {
  Result r = end_uow(*u, commit);
  // Returning before drop_detached keeps a branch whose end failed on the list.
  if (r.failed()) return ZST_XAER_RMERR;
  drop_detached(u);
  return ZST_XA_OK;
}

int32_t QueueManager::xa_prepare(Connection &, const zstXID &xid) {
  UnitOfWork *u = nullptr;
  if (int32_t rc = idle_branch(xid, &u); rc != ZST_XA_OK) return rc;
  if (u->state == UnitOfWork::State::Prepared) return ZST_XAER_PROTO;
  if (u->rollback_only) {
    xa_end_branch(u, false);
    return ZST_XA_RBROLLBACK;
  }
  if (u->empty()) {
    // Nothing to commit: the branch is finished now.
    xa_end_branch(u, true);
    return ZST_XA_RDONLY;
  }
  // The prepared branch is not dropped; it waits for xa_commit without ZST_TMONEPHASE, or for
  // xa_rollback.
  return prepare_uow(*u).failed() ? ZST_XAER_RMERR : ZST_XA_OK;
}

int32_t QueueManager::xa_commit(Connection &, const zstXID &xid, int32_t flags) {
  UnitOfWork *u = nullptr;
  if (int32_t rc = idle_branch(xid, &u); rc != ZST_XA_OK) return rc;
  bool one_phase = (flags & ZST_TMONEPHASE) != 0;
  bool prepared = u->state == UnitOfWork::State::Prepared;
  // One-phase needs an unprepared branch and two-phase a prepared one, so equal values are the two
  // wrong pairings.
  if (one_phase == prepared) return ZST_XAER_PROTO;
  if (u->rollback_only) {
    xa_end_branch(u, false);
    return ZST_XA_RBROLLBACK;
  }
  return xa_end_branch(u, true);
}

int32_t QueueManager::xa_rollback(Connection &, const zstXID &xid) {
  UnitOfWork *u = nullptr;
  if (int32_t rc = idle_branch(xid, &u); rc != ZST_XA_OK) return rc;
  return xa_end_branch(u, false);
}

int32_t QueueManager::xa_forget(Connection &, const zstXID &xid) {
  // Branches are never completed heuristically: there is nothing to forget.
  return valid_xid(xid) ? ZST_XAER_NOTA : ZST_XAER_INVAL;
}

int32_t QueueManager::xa_recover(Connection &c, int32_t count, int32_t flags, std::vector<zstXID> &out) {
  out.clear();
  if (count < 0) return ZST_XAER_INVAL;
  if (!c.xa_open) return ZST_XAER_PROTO;
  std::vector<zstXID> all;
  for (const auto &t : prepared_units())
    if (t.has_xid) all.push_back(t.xid);
  if (flags & ZST_TMSTARTRSCAN) c.xa_scan = 0;
  for (size_t i = c.xa_scan; i < all.size() && static_cast<int32_t>(out.size()) < count; ++i)
    out.push_back(all[i]);
  // The cursor is an index into a list rebuilt on each call. With five prepared branches and count
  // 2, successive calls return 2, 2, 1 and then 0, provided the list stays the same.
  c.xa_scan += out.size();
  if (flags & ZST_TMENDRSCAN) c.xa_scan = 0;
  return static_cast<int32_t>(out.size());
}

}  // namespace zvo::qm
