// Scratch pads: durable named records of up to LPI_PAD_DATA_LENGTH bytes.
// An update in a unit of work is seen by every connection at once and
// holds the pad against other units of work until it is resolved.
#include "platform/qm/common/text.h"
#include "platform/qm/server/actions.h"

namespace zvo::qm {

// The store write comes before the table entry, so a refused or failed create leaves no pad that
// pad_open could find. The accepted size, from 1 up to and including LPI_PAD_DATA_LENGTH, stays
// the limit that pad_update checks data against.
Result QueueManager::pad_create(const std::string &name, int32_t size) {
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  if (!valid_name(name)) return Result::fail(KVRC_OBJECT_NAME_ERROR);
  if (size <= 0 || size > LPI_PAD_DATA_LENGTH) return Result::fail(KVRC_DATA_LENGTH_ERROR);
  if (pads_.count(name) != 0) return Result::fail(KVRC_OBJECT_ALREADY_EXISTS);
  auto p = std::make_shared<Pad>();
  p->name = name;
  p->size = size;
  if (!store_change([&] { store_->put_pad(name, size, p->data, {}); }, "scratch pad ", name, " could not be stored"))
    return Result::fail(KVRC_RESOURCE_PROBLEM);
  pads_[name] = p;
  return Result::ok();
}

Result QueueManager::pad_open(Connection &c, const std::string &name, uint32_t &hpad) {
  // Set before the checks, so a caller that ignores a failure holds a handle value that is never
  // given out.
  hpad = KVHO_UNUSABLE_HOBJ;
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  auto it = pads_.find(name);
  if (it == pads_.end()) return Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
  hpad = c.next_pad++;
  // When the counter reaches the unusable value it starts again at 1, so that value is not handed
  // out as a handle.
  if (c.next_pad == KVHO_UNUSABLE_HOBJ) c.next_pad = 1;
  // The handle shares ownership of the pad, which keeps the Pad alive after pad_delete has taken
  // it out of the table.
  c.pads[hpad] = it->second;
  return Result::ok();
}

namespace {

// Returns null with the reason in r. A handle this connection does not have gives KVRC_HOBJ_ERROR;
// an open handle to a pad deleted since gives KVRC_UNKNOWN_OBJECT_NAME.
PadPtr pad_of(Connection &c, uint32_t hpad, Result &r) {
  auto it = c.pads.find(hpad);
  if (it == c.pads.end()) {
    r = Result::fail(KVRC_HOBJ_ERROR);
    return nullptr;
  }
  if (it->second->deleted) {
    r = Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
    return nullptr;
  }
  return it->second;
}

}  // namespace

Result QueueManager::pad_query(Connection &c, uint32_t hpad, PadView &view) {
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  Result r;
  PadPtr p = pad_of(c, hpad, r);
  if (!p) return r;
  // This is the current content, including an update whose unit of work is still unresolved.
  view.data = p->data;
  view.txid = p->txid;
  view.prepared = p->pending != nullptr && p->pending->state == UnitOfWork::State::Prepared;
  return Result::ok();
}

Result QueueManager::pad_update(Connection &c, uint32_t hpad, int32_t options, std::vector<uint8_t> &&data) {
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  Result r;
  PadPtr p = pad_of(c, hpad, r);
  if (!p) return r;
  if (options != LPI_PAD_UPDATE_NOW && options != LPI_PAD_UPDATE_IN_UOW) return Result::fail(KVRC_OPTIONS_ERROR);
  if (data.size() > static_cast<size_t>(p->size)) return Result::fail(KVRC_DATA_LENGTH_ERROR);
  // Null when the connection has no unit of work, in which case any pending update belongs to
  // someone else and the pad is in use.
  UnitOfWork *mine = c.uow.get();
  if (p->pending != nullptr && p->pending != mine) return Result::fail(KVRC_OBJECT_IN_USE);

  if (options == LPI_PAD_UPDATE_NOW) {
    // Lasting at once; an update of this connection's own unit of work
    // that is still pending keeps its place over it.
    std::array<uint8_t, 16> none{};
    if (!store_change([&] { store_->put_pad(p->name, p->size, data, {}); }, "scratch pad ", p->name,
                      " could not be stored"))
      return Result::fail(KVRC_RESOURCE_PROBLEM);
    // committed takes the lasting content while data is what pad_query shows. If this connection
    // has "A" pending and writes "B" at once, committed becomes "B" and queries still return "A".
    p->committed = data;
    p->committed_txid = none;
    if (p->pending == nullptr) {
      p->data = std::move(data);
      p->txid = none;
    }
    return Result::ok();
  }

  Result room = check_uow_room(c);
  if (room.failed() && room.reason == KVRC_UOW_IN_PROGRESS) return room;
  UnitOfWork &u = uow_of(c);
  assign_txid(u);
  // One action per pad and unit of work is enough: a second update in the same unit finds pending
  // set and just replaces data.
  if (p->pending == nullptr) {
    p->pending = &u;
    u.actions.push_back(std::make_unique<PadAction>(p));
  }
  p->data = std::move(data);
  p->txid = u.txid;
  return Result::ok();
}

// Closing drops the handle alone; an update still pending on the pad stays with its unit of work.
Result QueueManager::pad_close(Connection &c, uint32_t hpad) {
  if (c.pads.erase(hpad) == 0) return Result::fail(KVRC_HOBJ_ERROR);
  return Result::ok();
}

Result QueueManager::pad_delete(const std::string &name) {
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  auto it = pads_.find(name);
  if (it == pads_.end()) return Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
  // An unresolved update must be resolved first.
  if (it->second->pending != nullptr) return Result::fail(KVRC_OBJECT_IN_USE);
  if (!store_change([&] { store_->delete_pad(name); }, "scratch pad ", name, " could not be deleted from the store"))
    return Result::fail(KVRC_RESOURCE_PROBLEM);
  // Other connections may still have handles to this Pad, and pad_of turns them away by this flag.
  it->second->deleted = true;
  pads_.erase(it);
  return Result::ok();
}

}  // namespace zvo::qm
