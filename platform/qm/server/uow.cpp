// Units of work: what a connection did under syncpoint, made lasting by a
// commit (one store transaction) or undone by a backout.
#include "platform/qm/server/actions.h"

namespace zvo::qm {

UnitOfWork &QueueManager::uow_of(Connection &c) {
  if (!c.uow) {
    c.uow = std::make_unique<UnitOfWork>();
    c.uow->owner = &c;
  }
  return *c.uow;
}

Result QueueManager::check_uow_room(Connection &c) {
  int32_t max = qmgr_->get_int(KVIA_MAX_UNCOMMITTED_MSGS);
  int32_t used = c.uow ? c.uow->message_count : 0;
  if (max > 0 && used >= max) return Result::fail(KVRC_SYNCPOINT_LIMIT_REACHED);
  if (c.uow && c.uow->state == UnitOfWork::State::Prepared) return Result::fail(KVRC_UOW_IN_PROGRESS);
  return Result::ok();
}

void QueueManager::remove_message(Object &q, Message *m) {
  if (!q.q) return;
  auto it = q.q->messages.find(m->key);
  if (it != q.q->messages.end() && it->second.get() == m) q.q->messages.erase(it);
}

Result QueueManager::end_uow(UnitOfWork &u, bool commit) {
  Result r;
  bool backed_out_instead = false;
  bool prepared = u.state == UnitOfWork::State::Prepared;
  try {
    store_->begin();
    for (auto &a : u.actions) {
      if (commit)
        a->store_commit(*store_);
      else
        a->store_backout(*store_);
    }
    if (u.store_id != 0) store_->delete_txn(u.store_id, std::vector<uint8_t>(u.txid.begin(), u.txid.end()));
    store_->commit();
  } catch (const StoreError &e) {
    store_->rollback();
    log(std::string(commit ? "commit" : "backout") + " of a unit of work could not be stored: " + e.what());
    // The outcome of prepared work was decided elsewhere: it stays in
    // doubt, whole, until it can be stored.
    if (prepared) return Result::fail(KVRC_RESOURCE_PROBLEM);
    if (commit) {
      // Nothing of the unit of work reached the store: it is backed out,
      // and what was committed before stays as it was.
      backed_out_instead = true;
      try {
        store_->begin();
        for (auto &a : u.actions) a->store_backout(*store_);
        store_->commit();
      } catch (const StoreError &) {
        store_->rollback();
      }
    }
  }
  bool apply_commit = commit && !backed_out_instead;
  for (auto &a : u.actions) {
    if (apply_commit)
      a->commit(*this);
    else
      a->backout(*this);
  }
  u.actions.clear();
  u.message_count = 0;
  u.state = UnitOfWork::State::Active;
  u.has_txid = false;
  u.store_id = 0;
  u.has_xid = false;
  u.rollback_only = false;
  if (backed_out_instead) r = Result::fail(KVRC_BACKED_OUT);
  return r;
}

Result QueueManager::commit(Connection &c) {
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  // An XA branch ends through its transaction manager.
  if (c.uow && c.uow->has_xid) return Result::fail(KVRC_ENVIRONMENT_ERROR);
  if (!c.uow || c.uow->empty()) return Result::ok();
  // A put the client did not wait for failed: the rest cannot stand alone.
  if (c.uow->rollback_only) {
    end_uow(*c.uow, false);
    return Result::fail(KVRC_BACKED_OUT);
  }
  return end_uow(*c.uow, true);
}

Result QueueManager::backout(Connection &c) {
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  if (c.uow && c.uow->has_xid) return Result::fail(KVRC_ENVIRONMENT_ERROR);
  if (!c.uow || c.uow->empty()) return Result::ok();
  return end_uow(*c.uow, false);
}

}  // namespace zvo::qm
