/*
 * Keeps the queue manager's objects, connections and waiters in memory, backed by a store that
 * outlives the process. A new store is first filled by create; load then builds the object tables
 * and message lists from it, and must run before anything reads the queue manager object.
 * Definition changes are worked out on a copy of the attributes and saved, and a failed save puts
 * the old attributes back. Waiting connections are listed on their queue and woken through an
 * event descriptor when messages, definitions or the state change, and they leave those lists
 * before their connection ends.
 */
#include "platform/qm/server/queue_manager.h"

#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/qm/common/paths.h"
#include "platform/qm/common/text.h"
#include "platform/qm/server/log.h"

namespace zvo::qm {

// Wall-clock time, so values can step back when the system clock is set.
int64_t now_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace {

// Creation and alteration stamps: "YYYY-MM-DD" and "HH.MM.SS".
void stamp(Attrs &a, bool created) {
  time_t t = ::time(nullptr);
  tm lt;
  ::localtime_r(&t, &lt);
  char date[32], tim[32];
  // tm_year counts from 1900 and tm_mon from 0, so January, tm_mon 0, prints as 01. The time is
  // local, not UTC.
  std::snprintf(date, sizeof date, "%04d-%02d-%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
  std::snprintf(tim, sizeof tim, "%02d.%02d.%02d", lt.tm_hour, lt.tm_min, lt.tm_sec);
  // Values are padded to the attribute's defined length, so id must be one that attr_spec has an
  // entry for.
  auto put = [&](int32_t id, const char *v) { a[id] = Value{false, 0, padded(v, attr_spec(id)->length)}; };
  if (created) {
    put(KVCA_CREATION_DATE, date);
    put(KVCA_CREATION_TIME, tim);
  }
  put(KVCA_ALTERATION_DATE, date);
  put(KVCA_ALTERATION_TIME, tim);
}

void put_str(Attrs &a, int32_t id, const std::string &v) {
  a[id] = Value{false, 0, padded(v, static_cast<size_t>(attr_spec(id)->length))};
}

}  // namespace

// Adds 1 to the connection's event counter, which makes the descriptor readable. A negative
// descriptor means there is nothing to signal.
void Connection::wake() {
  if (event_fd < 0) return;
  uint64_t one = 1;
  // A full counter still wakes the waiter; nothing is lost by ignoring it.
  [[maybe_unused]] ssize_t n = ::write(event_fd, &one, sizeof one);
}

// An absent attribute and one holding a string both read as 0, so a caller cannot tell either from
// a real zero.
int32_t Object::get_int(int32_t sel) const {
  auto it = attrs.find(sel);
  return it != attrs.end() && it->second.is_int ? it->second.i : 0;
}

std::string Object::get_str(int32_t sel) const {
  auto it = attrs.find(sel);
  if (it == attrs.end() || it->second.is_int) return "";
  return field(it->second.s.data(), it->second.s.size());
}

void Object::set_int(int32_t sel, int32_t v) { attrs[sel] = Value{true, v, {}}; }
void Object::set_str(int32_t sel, const std::string &v) { put_str(attrs, sel, v); }

QueueManager::QueueManager(std::string name, std::unique_ptr<Store> store)
    : name_(std::move(name)), store_(std::move(store)) {
  const char *faults = std::getenv("KVZ_FAULTS");
  // Grants are switched off when the variable contains this text anywhere, so it may stand among
  // other entries.
  grants_allowed_ = faults == nullptr || std::strstr(faults, "kvqmd.put") == nullptr;
  using namespace std::chrono;
  // Microseconds since the epoch at start, so a later run gets a higher base as long as the clock
  // has not been set back.
  id_base_ = static_cast<uint64_t>(
      duration_cast<microseconds>(system_clock::now().time_since_epoch()).count());
}

QueueManager::~QueueManager() = default;

// Everything is written between one begin and one commit, so a failure part way leaves no
// half-filled store committed. Nothing here touches a running queue manager; load reads the result
// later.
void QueueManager::create(const std::string &name, const std::string &store_path, Store::Sync sync) {
  auto store = Store::open(store_path, true, sync);
  store->begin();
  auto save = [&](Kind k, const std::string &n, const Attrs &a) {
    store->put_object(static_cast<int32_t>(k), n, encode_attrs(a));
  };
  Attrs qm = builtin_defaults(Kind::QMgr);
  stamp(qm, true);
  char qmid[64];
  // The name is cut to 33 characters and followed by the time in at least 8 hex digits: QM1 at
  // time 0x60000000 gives QM1_60000000. Even 16 digits make 50 characters, which fits the buffer.
  std::snprintf(qmid, sizeof qmid, "%s_%08lX", name.substr(0, 33).c_str(),
                static_cast<unsigned long>(::time(nullptr)));
  put_str(qm, KVCA_Q_MGR_IDENTIFIER, qmid);
  put_str(qm, KVCA_DEAD_LETTER_Q_NAME, "SYSTEM.DEAD.LETTER.QUEUE");
  save(Kind::QMgr, name, qm);

  std::map<Kind, Attrs> defaults;
  for (Kind k : {Kind::Local, Kind::Model, Kind::Alias, Kind::Remote, Kind::Process, Kind::Namelist}) {
    Attrs a = builtin_defaults(k);
    stamp(a, true);
    defaults[k] = a;
    // Stored under the name that define looks up when no like-object is given, so altering this
    // object changes what later definitions start from.
    save(k, default_object(k), a);
  }
  struct SystemQueue {
    const char *name;
    int32_t usage;
    int32_t persistence;
    int32_t max_depth;
  };
  const SystemQueue locals[] = {
      {"SYSTEM.CHANNEL.INITQ", KVUS_NORMAL, 0, 1000},
      {"SYSTEM.CHANNEL.SYNCQ", KVUS_NORMAL, 1, 10000},
      {"SYSTEM.ADMIN.CHANNEL.EVENT", KVUS_NORMAL, 0, 3000},
      {"SYSTEM.ADMIN.COMMAND.QUEUE", KVUS_NORMAL, 0, 3000},
      {"SYSTEM.COMMAND.INPUT", KVUS_NORMAL, 0, 3000},
      {"SYSTEM.CLUSTER.TRANSMIT.QUEUE", KVUS_TRANSMISSION, 1, 999999999},
      {"SYSTEM.CLUSTER.COMMAND.QUEUE", KVUS_NORMAL, 1, 999999999},
      {"SYSTEM.CLUSTER.REPOSITORY.QUEUE", KVUS_NORMAL, 1, 999999999},
      {"SYSTEM.DEAD.LETTER.QUEUE", KVUS_NORMAL, 0, 999999999},
  };
  // Each system queue starts as a copy of the default local queue and differs in these three
  // attributes alone.
  for (const auto &s : locals) {
    Attrs a = defaults[Kind::Local];
    a[KVIA_USAGE] = Value{true, s.usage, {}};
    a[KVIA_DEF_PERSISTENCE] = Value{true, s.persistence, {}};
    a[KVIA_MAX_Q_DEPTH] = Value{true, s.max_depth, {}};
    save(Kind::Local, s.name, a);
  }
  Attrs reply = defaults[Kind::Model];
  reply[KVIA_DEFINITION_TYPE] = Value{true, KVQDT_TEMPORARY_DYNAMIC, {}};
  save(Kind::Model, "SYSTEM.KVSC.REPLY.QUEUE", reply);
  store->set_meta("qmgr", name);
  store->commit();
}

// The order matters: messages can be placed only once their queues exist, and recover_prepared
// comes last because it works from the marks gathered during the message pass.
void QueueManager::load() {
  store_->load_objects([&](int32_t kind, const std::string &name, const std::vector<uint8_t> &blob) {
    Attrs a;
    // The range is checked before the number is cast to Kind, and a row that fails here is logged
    // and skipped without stopping the load.
    if (kind < static_cast<int32_t>(Kind::QMgr) || kind > static_cast<int32_t>(Kind::Namelist) ||
        !decode_attrs(blob.data(), blob.size(), a)) {
      log("object " + name + " in the store is damaged; it is left out");
      return;
    }
    auto k = static_cast<Kind>(kind);
    if (k == Kind::QMgr) {
      // The object takes name_, not the name in the row, matching save_object, which writes it
      // under name_.
      qmgr_ = make_object(k, name_, std::move(a));
      return;
    }
    auto o = make_object(k, name, std::move(a));
    // The dynamic type lives in the queue's working state, which is not stored, so it is set again
    // from the saved definition type.
    if (k == Kind::Local) o->q->dynamic_type = o->get_int(KVIA_DEFINITION_TYPE);
    if (is_queue(k))
      queues_[name] = o;
    else if (k == Kind::Process)
      processes_[name] = o;
    else
      namelists_[name] = o;
  });
  if (!qmgr_) throw StoreError("the store holds no queue manager object");
  int64_t damaged = 0;
  // The rows a prepared unit of work marked, for recover_prepared: the one
  // pass over the messages finds them.
  std::vector<StoredMessage> marked;
  // Remembers the queue of the previous message to save a lookup per message. The end iterator
  // means no queue is remembered, so after a failed lookup the next message searches again.
  auto last = queues_.end();
  store_->load_messages([&](StoredMessage &&sm) {
    // Messages of prepared units of work are restored with those units.
    if (!sm.put_txn.empty()) {
      marked.push_back(std::move(sm));
      return;
    }
    // Stored messages come in runs of the same queue.
    if (last == queues_.end() || last->first != sm.queue) last = queues_.find(sm.queue);
    // The descriptor size is checked here because stored_message copies sizeof(KVMD) bytes without
    // looking at it.
    if (last == queues_.end() || last->second->kind != Kind::Local || sm.md.size() != sizeof(KVMD)) {
      ++damaged;
      return;
    }
    // A message got by a prepared unit of work goes onto its queue as well as into the marks. The
    // mark must be copied out first, since the call below moves sm away.
    if (!sm.get_txn.empty()) {
      StoredMessage mark;
      mark.seq = sm.seq;
      mark.get_txn = sm.get_txn;
      marked.push_back(std::move(mark));
    }
    insert_message(*last->second, stored_message(std::move(sm)));
  });
  if (damaged) log(std::to_string(damaged) + " stored messages had no queue or a damaged descriptor; left in the store");
  // New messages are numbered above everything in the store so that they cannot collide with a
  // stored row: a highest number of 41 gives 42.
  next_seq_ = static_cast<uint64_t>(store_->max_message_seq()) + 1;
  recover_prepared(std::move(marked));
}

// The caller must have checked that md holds exactly one KVMD. Only the index fields and the
// length are kept in memory.
std::unique_ptr<Message> stored_message(StoredMessage &&sm) {
  auto m = std::make_unique<Message>();
  m->seq = static_cast<uint64_t>(sm.seq);
  // The body stays in the store until a get or browse needs it.
  KVMD md;
  std::memcpy(&md, sm.md.data(), sizeof(KVMD));
  m->take_index(md);
  // The stored length is signed and wider than the field, so it is held within range: -5 becomes 0
  // and anything above UINT32_MAX becomes UINT32_MAX.
  m->length = static_cast<uint32_t>(std::clamp<int64_t>(sm.length, 0, UINT32_MAX));
  m->persistent = true;
  m->stored = true;
  m->expires_at = sm.expires_at;
  return m;
}

// The state is set before the wake so that woken waiters find the new one.
void QueueManager::set_state(QmState s) {
  state_ = s;
  wake_all();
}

int32_t QueueManager::ccsid() const { return qmgr_->get_int(KVIA_CODED_CHAR_SET_ID); }

// Builds the object without entering it in a table or saving it; callers do both. Only local
// queues get a QueueState, which is why a non-null q serves elsewhere as the test for a queue that
// can hold messages.
ObjectPtr QueueManager::make_object(Kind k, const std::string &name, Attrs attrs) {
  auto o = std::make_shared<Object>();
  o->kind = k;
  o->name = name;
  o->attrs = std::move(attrs);
  o->id = next_object_id_++;
  if (k == Kind::Local) {
    o->q = std::make_unique<QueueState>();
    o->q->reset_time = now_ms() / 1000;
  }
  return o;
}

// Temporary dynamic queues are not written, so they do not come back after a restart. A StoreError
// passes to the caller, and define and alter depend on that to undo their change.
void QueueManager::save_object(const Object &o) {
  if (o.q && o.q->dynamic_type == KVQDT_TEMPORARY_DYNAMIC) return;
  store_->put_object(static_cast<int32_t>(o.kind), o.kind == Kind::QMgr ? name_ : o.name,
                     encode_attrs(o.attrs));
}

void QueueManager::log(const std::string &text) { log_line(text); }

ObjectPtr QueueManager::find_queue(const std::string &name) const {
  auto it = queues_.find(name);
  return it == queues_.end() ? nullptr : it->second;
}

ObjectPtr QueueManager::find_object(Kind k, const std::string &name) const {
  if (k == Kind::QMgr) return qmgr_;
  const auto &m = is_queue(k) ? queues_ : k == Kind::Process ? processes_ : namelists_;
  auto it = m.find(name);
  if (it == m.end()) return nullptr;
  // All queue kinds share one table, so a name may be found under a different kind, which counts
  // as not found here.
  if (is_queue(k) && it->second->kind != k) return nullptr;
  return it->second;
}

// Connections -------------------------------------------------------------

void QueueManager::add_connection(Connection *c) { connections_.insert(c); }
// The set holds plain pointers, so a connection must be removed before it is destroyed.
void QueueManager::remove_connection(Connection *c) { connections_.erase(c); }

size_t QueueManager::application_connections() const {
  return static_cast<size_t>(std::count_if(connections_.begin(), connections_.end(),
                                           [](Connection *c) { return c->connected && !c->admin; }));
}

size_t QueueManager::waiting_connections() const {
  return static_cast<size_t>(
      std::count_if(connections_.begin(), connections_.end(), [](Connection *c) { return c->waiting; }));
}

// Two full passes are made so that a match on the common services' number on any connection wins
// over a system thread id that happens to be equal.
Connection *QueueManager::find_connection(pid_t pid, uint32_t thread_number) {
  // Threads are named by the common services' numbers; a system thread id
  // is the fallback for callers without them.
  for (Connection *c : connections_)
    if (c->connected && c->pid == pid && c->thread_number == thread_number) return c;
  for (Connection *c : connections_)
    if (c->connected && c->pid == pid && c->os_tid == thread_number) return c;
  return nullptr;
}

void QueueManager::wake_all() {
  for (Connection *c : connections_)
    if (c->waiting) c->wake();
}

// An empty name means this queue manager. While quiescing, only administrative connections may
// still join; while stopping, none may.
Result QueueManager::connect(Connection &c, const std::string &qm_name) {
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  if (state_ == QmState::Quiescing && !c.admin) return Result::fail(KVRC_Q_MGR_QUIESCING);
  if (!qm_name.empty() && qm_name != name_) return Result::fail(KVRC_Q_MGR_NAME_ERROR);
  c.connected = true;
  return Result::ok();
}

// Waiting ends first because remove_waiter needs the handles that are closed further down. The
// unit of work is settled before those handles go, and the connection's temporary queues are
// deleted last.
void QueueManager::end_connection(Connection &c) {
  remove_waiter(c);
  settle(c);
  if (c.uow && c.uow->state == UnitOfWork::State::Prepared) {
    // Prepared work outlives its connection, holding what it holds.
    c.uow->owner = nullptr;
    detached_.push_back(std::move(c.uow));
  } else if (c.uow && !c.uow->empty()) {
    // Work that was not prepared ends with its connection.
    end_uow(*c.uow, false);
  }
  // Already null if the unit moved to detached_; otherwise this frees one that was ended above or
  // held no work.
  c.uow.reset();
  end_detached_of(c);
  c.pads.clear();
  c.name_queries.clear();
  c.xa_open = false;
  // Each handle leaves the map before close_handle runs, and begin is fetched afresh every round,
  // so the loop holds no iterator that a change to the map could invalidate.
  while (!c.handles.empty()) {
    auto it = c.handles.begin();
    std::unique_ptr<Handle> h = std::move(it->second);
    c.handles.erase(it);
    close_handle(c, *h, KVCO_NONE);
  }
  // Temporary dynamic queues go with the connection that made them.
  std::vector<ObjectPtr> gone;
  // The queues are collected first because delete_queue erases from this table, which would break
  // the iteration.
  for (auto &[n, q] : queues_)
    if (q->q && q->q->dynamic_type == KVQDT_TEMPORARY_DYNAMIC && q->q->owner_connection == c.id)
      gone.push_back(q);
  for (auto &q : gone) delete_queue(q);
  c.connected = false;
}

// Returns ok even when no such connection is waiting. The reason is set before the wake so that
// the waiter finds it when it runs.
Result QueueManager::cancel_waiter(pid_t pid, uint32_t thread_number) {
  Connection *c = find_connection(pid, thread_number);
  if (c != nullptr && c->waiting) {
    c->cancel_reason = KVRC_Q_MGR_QUIESCING;
    c->wake();
  }
  return Result::ok();
}

// If the handle is unknown or its object is not a local queue, nothing is recorded and waiting
// stays as it was.
void QueueManager::add_waiter(Connection &c, uint32_t hobj) {
  auto it = c.handles.find(hobj);
  if (it == c.handles.end() || !it->second->queue || !it->second->queue->q) return;
  c.waiting = true;
  it->second->queue->q->waiters.push_back(&c);
}

// Goes through every queue rather than remembering which one was waited on, and must run while the
// handles are still open.
void QueueManager::remove_waiter(Connection &c) {
  if (!c.waiting) return;
  c.waiting = false;
  for (auto &[n, q] : queues_)
    if (q->q) q->q->waiters.remove(&c);
  // A queue deleted while waited on is no longer in the table.
  for (auto &[id, h] : c.handles)
    if (h->queue && h->queue->q) h->queue->q->waiters.remove(&c);
}

// Puts scan_from back to the value a fresh QueueState has, so the next scan passes over nothing.
void QueueManager::notify(Object &q) {
  if (!q.q) return;
  // Called whenever messages may have become available.
  q.q->scan_from = QueueState().scan_from;
  for (Connection *c : q.q->waiters) c->wake();
}

// scan_from only ever moves back here: standing at 20, a message at 12 pulls it to 12, while one
// at 30 leaves it alone.
void QueueManager::notify(Object &q, const OrderKey &key) {
  if (!q.q) return;
  // The held messages before key stay passed over, which keeps a get and a
  // trigger's count from walking every message a sending channel holds at
  // each commit.
  q.q->scan_from = std::min(q.q->scan_from, key);
  for (Connection *c : q.q->waiters) c->wake();
}

// Objects -----------------------------------------------------------------

Result QueueManager::define(Kind k, const std::string &name, const std::string &like, bool replace,
                            const std::vector<AttrChange> &changes, std::vector<int32_t> &reasons) {
  reasons.assign(changes.size(), KVRC_NONE);
  if (k == Kind::QMgr) return Result::fail(KVRC_OBJECT_TYPE_ERROR);
  if (!valid_name(name)) return Result::fail(KVRC_OBJECT_NAME_ERROR);
  auto &table = is_queue(k) ? queues_ : k == Kind::Process ? processes_ : namelists_;
  auto existing = table.find(name);
  if (existing != table.end()) {
    // Replacement works only within the same kind, since an alias and a local queue of one name
    // would share a table entry.
    if (!replace || existing->second->kind != k) return Result::fail(KVRC_OBJECT_EXISTS);
  }
  // A replaced definition starts again from its like-object, as a new one
  // does, and keeps only its creation stamp.
  Attrs attrs;
  std::string from = like.empty() ? default_object(k) : like;
  ObjectPtr base = find_object(k, from);
  if (!base) {
    // A like-object named by the caller must exist, while a missing default object falls back to
    // the built-in values.
    if (!like.empty()) return Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
    attrs = builtin_defaults(k);
  } else {
    attrs = base->attrs;
  }
  stamp(attrs, true);
  if (existing != table.end()) {
    for (int32_t id : {KVCA_CREATION_DATE, KVCA_CREATION_TIME}) {
      auto it = existing->second->attrs.find(id);
      if (it != existing->second->attrs.end()) attrs[id] = it->second;
    }
  }
  // Changes go to the local copy, so a rejected one leaves an existing object untouched. The first
  // reason set is returned, and the whole list stays available to the caller.
  if (!apply_changes(k, attrs, changes, reasons)) {
    for (int32_t r : reasons)
      if (r != KVRC_NONE) return Result::fail(r);
  }
  stamp(attrs, false);
  if (existing != table.end()) {
    // The object is changed in place, so open handles see the new definition and a local queue
    // keeps its messages.
    Object &o = *existing->second;
    int32_t old_seq = o.get_int(KVIA_MSG_DELIVERY_SEQUENCE);
    bool trigger_was_on = o.get_int(KVIA_TRIGGER_CONTROL) == KVTC_ON;
    // save_object encodes the object's own attributes, so the new ones must be in place before the
    // save and the old ones kept for a failure.
    Attrs old = o.attrs;
    o.attrs = attrs;
    try {
      save_object(o);
    } catch (const StoreError &e) {
      o.attrs = std::move(old);
      log(std::string("define of ") + name + " failed: " + e.what());
      return Result::fail(KVRC_RESOURCE_PROBLEM);
    }
    if (o.q && old_seq != o.get_int(KVIA_MSG_DELIVERY_SEQUENCE)) rekey(o);
    notify(o);
    // Acts only on the change from off to on; replacing a definition whose trigger was already on
    // does not fire this again.
    if (o.q && !trigger_was_on && o.get_int(KVIA_TRIGGER_CONTROL) == KVTC_ON) trigger_switched_on(o);
    return Result::ok();
  }
  auto o = make_object(k, name, std::move(attrs));
  try {
    save_object(*o);
  } catch (const StoreError &e) {
    log(std::string("define of ") + name + " failed: " + e.what());
    return Result::fail(KVRC_RESOURCE_PROBLEM);
  }
  // Entered only after the save, so a failed define leaves no object that exists in memory alone.
  table[name] = o;
  return Result::ok();
}

Result QueueManager::alter(Kind k, const std::string &name, const std::vector<AttrChange> &changes,
                           std::vector<int32_t> &reasons) {
  reasons.assign(changes.size(), KVRC_NONE);
  ObjectPtr o = find_object(k, name);
  if (!o) return Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
  Attrs attrs = o->attrs;
  bool trigger_was_on = o->get_int(KVIA_TRIGGER_CONTROL) == KVTC_ON;
  if (!apply_changes(o->kind, attrs, changes, reasons)) {
    for (int32_t r : reasons)
      if (r != KVRC_NONE) return Result::fail(r);
  }
  stamp(attrs, false);
  Attrs old = std::move(o->attrs);
  // The count test keeps operator[] from adding a missing attribute to old, which may yet be put
  // back. A missing one counts as 0, as get_int has it.
  int32_t old_seq = old.count(KVIA_MSG_DELIVERY_SEQUENCE) ? old[KVIA_MSG_DELIVERY_SEQUENCE].i : 0;
  o->attrs = std::move(attrs);
  try {
    save_object(*o);
  } catch (const StoreError &e) {
    o->attrs = std::move(old);
    log(std::string("alter of ") + name + " failed: " + e.what());
    return Result::fail(KVRC_RESOURCE_PROBLEM);
  }
  if (o->q && old_seq != o->get_int(KVIA_MSG_DELIVERY_SEQUENCE)) rekey(*o);
  // Waiters see a changed inhibit at once.
  wake_all();
  if (o->q && !trigger_was_on && o->get_int(KVIA_TRIGGER_CONTROL) == KVTC_ON) trigger_switched_on(*o);
  return Result::ok();
}

// The queue manager object cannot be removed. For a local queue, purge permits dropping available
// messages, but one held by a unit of work blocks the removal either way.
Result QueueManager::remove(Kind k, const std::string &name, bool purge) {
  ObjectPtr o = find_object(k, name);
  if (!o || k == Kind::QMgr) return Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
  if (o->q) {
    bool held = std::any_of(o->q->messages.begin(), o->q->messages.end(),
                            [](const auto &e) { return !e.second->available(); });
    if (held) return Result::fail(KVRC_OBJECT_IN_USE);
    if (!o->q->messages.empty() && !purge) return Result::fail(KVRC_Q_NOT_EMPTY);
  }
  if (is_queue(k)) {
    delete_queue(o);
    return Result::ok();
  }
  try {
    store_->delete_object(static_cast<int32_t>(k), name);
  } catch (const StoreError &e) {
    log(std::string("delete of ") + name + " failed: " + e.what());
    return Result::fail(KVRC_RESOURCE_PROBLEM);
  }
  // Whoever still shares the object can tell from this flag that its definition is gone.
  o->deleted = true;
  (k == Kind::Process ? processes_ : namelists_).erase(name);
  return Result::ok();
}

// The argument must not be a reference to the table's own entry, because the erase would destroy
// the pointer while it is still in use here. Callers pass a copy.
void QueueManager::delete_queue(const ObjectPtr &q) {
  q->deleted = true;
  queues_.erase(q->name);
  // A temporary dynamic queue has no object row to delete, because save_object never wrote one.
  bool stored = !(q->q && q->q->dynamic_type == KVQDT_TEMPORARY_DYNAMIC);
  try {
    store_->begin();
    if (stored) store_->delete_object(static_cast<int32_t>(q->kind), q->name);
    if (q->q) {
      for (auto it = q->q->messages.begin(); it != q->q->messages.end();) {
        // Messages a unit of work holds stay until it ends.
        if (!it->second->available()) {
          ++it;
          continue;
        }
        // Messages that were never stored have no row, so they leave memory alone.
        if (it->second->stored) store_->delete_message(static_cast<int64_t>(it->second->seq));
        it = q->q->messages.erase(it);
      }
    }
    store_->commit();
  } catch (const StoreError &e) {
    store_->rollback();
    log("removing queue " + q->name + " from the store failed: " + e.what());
  }
  // Woken waiters stay on this list until remove_waiter reaches the queue through their open
  // handles.
  if (q->q)
    for (Connection *c : q->q->waiters) c->wake();
}

// A trailing * makes the pattern a prefix: SYSTEM.* gives the stem "SYSTEM." and compares 7
// characters, while * alone matches every name. A * elsewhere is taken literally. Results come as
// queues, processes, then namelists, each in name order, and never include the queue manager
// object.
std::vector<ObjectPtr> QueueManager::list(std::optional<Kind> k, const std::string &pattern) const {
  std::vector<ObjectPtr> out;
  bool prefix = !pattern.empty() && pattern.back() == '*';
  std::string stem = prefix ? pattern.substr(0, pattern.size() - 1) : pattern;
  auto take = [&](const std::map<std::string, ObjectPtr> &m) {
    for (const auto &[n, o] : m) {
      if (k && o->kind != *k) continue;
      if (prefix ? n.compare(0, stem.size(), stem) == 0 : n == stem) out.push_back(o);
    }
  };
  if (!k || is_queue(*k)) take(queues_);
  if (!k || *k == Kind::Process) take(processes_);
  if (!k || *k == Kind::Namelist) take(namelists_);
  return out;
}

}  // namespace zvo::qm
