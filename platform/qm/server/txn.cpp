// Two-phase units of work: prepare gives a unit of work its transaction
// id and writes everything it holds to the store, so that it keeps its
// locks over the end of its connection and a restart of the queue manager,
// until it is committed or backed out, on its connection or by id.
#include <algorithm>
#include <cstring>

#include "platform/qm/server/actions.h"

namespace zvo::qm {

namespace {

std::vector<uint8_t> to_bytes(const std::array<uint8_t, 16> &a) { return {a.begin(), a.end()}; }

// Copies the raw bytes of the struct, so recover_prepared takes an XID back only when the stored
// length equals sizeof(zstXID). An empty vector stands for a unit of work without an XID.
std::vector<uint8_t> xid_bytes(const UnitOfWork &u) {
  if (!u.has_xid) return {};
  const auto *p = reinterpret_cast<const uint8_t *>(&u.xid);
  return {p, p + sizeof u.xid};
}

}  // namespace

void QueueManager::assign_txid(UnitOfWork &u) {
  // An id once given is kept until end_uow clears has_txid, so a prepare that failed and is tried
  // again uses the same one.
  if (u.has_txid) return;
  // The server's start time and a counter: unique over restarts.
  uint64_t hi = id_base_, lo = ++txn_counter_;
  // Both halves are written high byte first whatever the machine's byte order: a counter of 258
  // ends the id with txid[14] = 1 and txid[15] = 2.
  for (int i = 0; i < 8; ++i) {
    u.txid[i] = static_cast<uint8_t>(hi >> (56 - 8 * i));
    u.txid[8 + i] = static_cast<uint8_t>(lo >> (56 - 8 * i));
  }
  u.has_txid = true;
}

// Nothing but the id changes in memory until the store has taken the record. On failure the unit
// of work stays active with its actions unprepared, and can still be committed, backed out or
// prepared again.
Result QueueManager::prepare_uow(UnitOfWork &u) {
  assign_txid(u);
  std::vector<uint8_t> txid = to_bytes(u.txid);
  int64_t id = 0;
  // One row holds the unit of work and the stored messages it got.
  std::vector<int64_t> gets;
  // Only gets of stored messages are listed, since a seq is of use after a restart only if the
  // store still has its message.
  for (auto &a : u.actions)
    if (auto *g = dynamic_cast<const GetAction *>(a.get()); g != nullptr && g->msg->stored)
      gets.push_back(static_cast<int64_t>(g->msg->seq));
  auto record = [&] {
    id = store_->insert_txn(txid, xid_bytes(u), gets);
    for (auto &a : u.actions) a->store_prepare(*store_, u.txid);
  };
  if (!store_change(record, "prepare of a unit of work", "", " could not be stored"))
    return Result::fail(KVRC_RESOURCE_PROBLEM);
  // A store_id other than 0 is what makes end_uow delete the row in the same store transaction
  // that ends the unit of work.
  u.store_id = id;
  for (auto &a : u.actions) a->prepared = true;
  u.state = UnitOfWork::State::Prepared;
  return Result::ok();
}

// An ok result with txid still zero means that nothing was prepared; the id is filled in only
// after prepare_uow has succeeded.
Result QueueManager::prepare(Connection &c, std::array<uint8_t, 16> &txid) {
  txid.fill(0);
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  if (c.uow && c.uow->has_xid) return Result::fail(KVRC_ENVIRONMENT_ERROR);
  // Nothing to keep: there is nothing to resolve later either.
  if (!c.uow || c.uow->empty()) return Result::ok();
  UnitOfWork &u = *c.uow;
  if (u.state == UnitOfWork::State::Prepared) return Result::fail(KVRC_UOW_IN_PROGRESS);
  // A put the client did not wait for failed: the rest cannot stand alone.
  if (u.rollback_only) {
    end_uow(u, false);
    return Result::fail(KVRC_BACKED_OUT);
  }
  Result r = prepare_uow(u);
  if (!r.failed()) txid = u.txid;
  return r;
}

// Looks at the units of work current on connections first, then at the detached ones. The state is
// not checked, so callers must do that. *current is left null for a detached unit, which is how
// resolve knows that it has to drop it.
UnitOfWork *QueueManager::find_txn(const std::array<uint8_t, 16> &txid, Connection **current) {
  if (current) *current = nullptr;
  for (Connection *c : connections_) {
    if (c->uow && c->uow->has_txid && c->uow->txid == txid) {
      if (current) *current = c;
      return c->uow.get();
    }
  }
  for (auto &u : detached_)
    if (u->has_txid && u->txid == txid) return u.get();
  return nullptr;
}

// Destroys the unit of work, so u must not be used afterwards.
void QueueManager::drop_detached(UnitOfWork *u) {
  std::erase_if(detached_, [u](const std::unique_ptr<UnitOfWork> &p) { return p.get() == u; });
}

Result QueueManager::resolve(const std::array<uint8_t, 16> &txid, bool commit) {
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  Connection *current = nullptr;
  UnitOfWork *u = find_txn(txid, &current);
  // Having an id is not enough: a unit of work whose prepare failed has one too, but is still
  // active.
  if (u == nullptr || u->state != UnitOfWork::State::Prepared) return Result::fail(KVRC_UOW_NOT_AVAILABLE);
  Result r = end_uow(*u, commit);
  // When the store fails, end_uow leaves prepared work untouched. Returning before the drop keeps
  // it findable under the same id for another try.
  if (r.failed()) return r;
  if (current == nullptr) drop_detached(u);
  return Result::ok();
}

Result QueueManager::disconnect(Connection &c) {
  Result r;
  // Open work is committed here, while prepared units and XA branches are left to end_connection.
  // The connection ends even if the commit fails; the caller learns of it from the result.
  if (c.uow && c.uow->state != UnitOfWork::State::Prepared && !c.uow->has_xid && !c.uow->empty())
    r = end_uow(*c.uow, true);
  end_connection(c);
  return r;
}

void QueueManager::end_detached_of(Connection &c) {
  for (auto it = detached_.begin(); it != detached_.end();) {
    UnitOfWork &u = **it;
    if (u.owner != &c) {
      ++it;
      continue;
    }
    if (u.state == UnitOfWork::State::Prepared) {
      // The prepared unit outlives its connection, so the pointer to it must go; prepared_units
      // then reports owner_pid 0.
      u.owner = nullptr;
      ++it;
      continue;
    }
    // An ended XA branch that was never prepared goes with its connection.
    end_uow(u, false);
    it = detached_.erase(it);
  }
}

std::vector<TxnInfo> QueueManager::prepared_units() const {
  std::vector<TxnInfo> out;
  auto add = [&](const UnitOfWork &u) {
    if (u.state != UnitOfWork::State::Prepared) return;
    TxnInfo t;
    t.txid = u.txid;
    t.has_xid = u.has_xid;
    t.xid = u.xid;
    t.owner_pid = u.owner ? u.owner->pid : 0;
    // Actions are counted, not distinct objects: two puts, one get and one pad update give
    // messages 3 and pads 1.
    for (const auto &a : u.actions) {
      if (dynamic_cast<const PadAction *>(a.get()))
        ++t.pads;
      else
        ++t.messages;
    }
    out.push_back(t);
  };
  for (Connection *c : connections_)
    if (c->uow) add(*c->uow);
  for (const auto &u : detached_) add(*u);
  return out;
}

void QueueManager::recover_prepared(std::vector<StoredMessage> &&marked) {
  std::map<std::vector<uint8_t>, UnitOfWork *> by_txid;
  std::vector<std::pair<UnitOfWork *, int64_t>> gets;
  store_->load_txns([&](int64_t id, std::vector<uint8_t> &&txid, std::vector<uint8_t> &&xid,
                        std::vector<int64_t> &&got) {
    if (txid.size() != 16) {
      log("a prepared unit of work in the store has a damaged id; it is left out");
      return;
    }
    auto u = std::make_unique<UnitOfWork>();
    u->state = UnitOfWork::State::Prepared;
    u->store_id = id;
    std::memcpy(u->txid.data(), txid.data(), 16);
    u->has_txid = true;
    if (xid.size() == sizeof(zstXID)) {
      std::memcpy(&u->xid, xid.data(), sizeof(zstXID));
      u->has_xid = true;
    }
    // The plain pointer stays good when the unique_ptr moves into detached_, because the unit of
    // work itself does not move.
    by_txid[txid] = u.get();
    for (int64_t seq : got) gets.emplace_back(u.get(), seq);
    detached_.push_back(std::move(u));
  });

  // The messages the units of work got, found in one pass when there are any.
  std::map<uint64_t, std::pair<ObjectPtr, Message *>> by_seq;
  for (auto [u, seq] : gets) by_seq[static_cast<uint64_t>(seq)] = {};
  for (const StoredMessage &sm : marked)
    if (sm.put_txn.empty()) by_seq[static_cast<uint64_t>(sm.seq)] = {};
  if (!by_seq.empty())
    for (auto &[n, q] : queues_)
      if (q->q)
        for (auto &[k, m] : q->q->messages)
          if (auto it = by_seq.find(m->seq); it != by_seq.end()) it->second = {q, m.get()};
  // Entries began as null and the scan filled in those it found. If 5, 9 and 12 were wanted and 9
  // is on no queue, 9 goes here, so the lookups below need no null check.
  std::erase_if(by_seq, [](const auto &e) { return e.second.second == nullptr; });
  // Held again by the unit of work that got it.
  auto hold = [&](UnitOfWork *u, Message *m, const ObjectPtr &q) {
    m->get_uow = u;
    auto a = std::make_unique<GetAction>(q, m);
    a->prepared = true;
    u->actions.push_back(std::move(a));
    ++u->message_count;
    if (q->q) ++q->q->deq_count;
  };
  for (auto [u, seq] : gets) {
    auto m = by_seq.find(static_cast<uint64_t>(seq));
    // A seq may come both from a unit's row and from a mark on the message. The get_uow test lets
    // the first claim win, so a message gets a single GetAction.
    if (m != by_seq.end() && m->second.second->get_uow == nullptr) hold(u, m->second.second, m->second.first);
  }
  std::vector<int64_t> orphans;
  for (StoredMessage &sm : marked) {
    if (!sm.put_txn.empty()) {
      auto u = by_txid.find(sm.put_txn);
      auto q = queues_.find(sm.queue);
      // The queue is looked up before sm is moved from below. A put without its unit of work, its
      // queue or a descriptor of the right size cannot be rebuilt, and its row is deleted after
      // the loop.
      if (u == by_txid.end() || q == queues_.end() || !q->second->q || sm.md.size() != sizeof(KVMD)) {
        orphans.push_back(sm.seq);
        continue;
      }
      std::unique_ptr<Message> m = stored_message(std::move(sm));
      m->put_uow = u->second;
      // insert_message takes ownership, so the pointer for the PutAction is taken first.
      Message *raw = m.get();
      insert_message(*q->second, std::move(m));
      auto a = std::make_unique<PutAction>(q->second, raw);
      a->prepared = true;
      u->second->actions.push_back(std::move(a));
      ++u->second->message_count;
    } else if (!sm.get_txn.empty()) {
      auto u = by_txid.find(sm.get_txn);
      auto m = by_seq.find(static_cast<uint64_t>(sm.seq));
      if (m == by_seq.end()) continue;
      if (u == by_txid.end()) {
        // Held by a unit of work that is no longer there: free again.
        try {
          // In memory the message is already free, as its get_uow was never set. If the store
          // fails here, the old mark merely stays in its row.
          store_->set_get_txn(sm.seq, nullptr);
        } catch (const StoreError &) {
        }
        continue;
      }
      if (m->second.second->get_uow == nullptr) hold(u->second, m->second.second, m->second.first);
    }
  }
  for (int64_t seq : orphans) {
    log("a message of a unit of work that is no longer in the store is removed");
    try {
      store_->delete_message(seq);
    } catch (const StoreError &) {
    }
  }

  // Pads, then the updates the prepared units of work hold on them.
  store_->load_pads([&](std::string &&name, int32_t size, std::vector<uint8_t> &&data, std::vector<uint8_t> &&txid) {
    auto p = std::make_shared<Pad>();
    p->name = name;
    p->size = size;
    p->data = std::move(data);
    if (txid.size() == 16) std::memcpy(p->txid.data(), txid.data(), 16);
    // The committed copy is kept apart because a prepared update, loaded next, replaces data and
    // txid but must leave the committed contents intact.
    p->committed = p->data;
    p->committed_txid = p->txid;
    pads_[name] = p;
  });
  store_->load_pad_updates([&](std::vector<uint8_t> &&txid, std::string &&name, std::vector<uint8_t> &&data) {
    auto u = by_txid.find(txid);
    auto p = pads_.find(name);
    // An update needs both its unit of work and its pad, which is why pads are loaded first; one
    // lacking either is passed over.
    if (u == by_txid.end() || p == pads_.end()) return;
    Pad &pad = *p->second;
    pad.data = std::move(data);
    pad.txid = u->second->txid;
    pad.pending = u->second;
    auto a = std::make_unique<PadAction>(p->second);
    a->prepared = true;
    // Unlike puts and gets, pad updates do not raise message_count, which check_uow_room holds
    // against the limit of uncommitted messages.
    u->second->actions.push_back(std::move(a));
  });
  if (!by_txid.empty()) log(std::to_string(by_txid.size()) + " prepared units of work are in doubt");
}

}  // namespace zvo::qm
