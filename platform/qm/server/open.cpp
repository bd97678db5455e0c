// Opening and closing objects: name resolution through aliases, remote
// definitions and transmission queues, and dynamic queues made from models.
#include <cstdio>

#include "platform/qm/common/text.h"
#include "platform/qm/server/queue_manager.h"

namespace zvo::qm {

namespace {

// A bit outside this set fails the open. LPI_OO_GETTERS_TAKE_TURNS changes nothing here; prefetch
// reads it later from the handle's options.
constexpr int32_t kOpenOptionsKnown =
    KVOO_INPUT_AS_Q_DEF | KVOO_INPUT_SHARED | KVOO_INPUT_EXCLUSIVE | KVOO_BROWSE | KVOO_OUTPUT |
    KVOO_INQUIRE | KVOO_SET | KVOO_SAVE_ALL_CONTEXT | KVOO_PASS_IDENTITY_CONTEXT |
    KVOO_PASS_ALL_CONTEXT | KVOO_SET_IDENTITY_CONTEXT | KVOO_SET_ALL_CONTEXT |
    KVOO_ALTERNATE_USER_AUTHORITY | KVOO_FAIL_IF_QUIESCING | KVOO_BIND_ON_OPEN |
    KVOO_BIND_NOT_FIXED | KVOO_RESOLVE_NAMES | LPI_OO_GETTERS_TAKE_TURNS;

int count_bits(int32_t v) { return __builtin_popcount(static_cast<unsigned>(v)); }

// Resolution may pass through aliases and remote definitions; a cycle of
// definitions ends here instead of looping.
constexpr int kMaxHops = 16;

}  // namespace

// Looks up a handle for use and sets r in every case; null comes with the reason in r. close does
// its own lookup, so a handle whose queue was deleted can still be closed.
Handle *QueueManager::handle(Connection &c, uint32_t hobj, Result &r) {
  auto it = c.handles.find(hobj);
  if (it == c.handles.end()) {
    r = Result::fail(KVRC_HOBJ_ERROR);
    return nullptr;
  }
  Handle *h = it->second.get();
  // A list's destinations answer for themselves.
  if (h->members.empty() && (h->object->deleted || (h->queue && h->queue->deleted))) {
    r = Result::fail(KVRC_Q_DELETED);
    return nullptr;
  }
  r = Result::ok();
  return h;
}

// hobj stays unusable until the open has succeeded. The Handle is owned here while names are
// resolved and enters c.handles only at the end, so a failed open leaves no entry behind.
Result QueueManager::open(Connection &c, KVOD &od, int32_t options, uint32_t &hobj) {
  hobj = KVHO_UNUSABLE_HOBJ;
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  if (state_ == QmState::Quiescing && (options & KVOO_FAIL_IF_QUIESCING))
    return Result::fail(KVRC_Q_MGR_QUIESCING);
  if ((options & ~kOpenOptionsKnown) != 0 || count_bits(options & KVOO_INPUT_MASK) > 1)
    return Result::fail(KVRC_OPTIONS_ERROR);
  // At least one kind of access must be asked for; context or quiescing options alone aren't
  // enough.
  if ((options & (KVOO_INPUT_MASK | KVOO_BROWSE | KVOO_OUTPUT | KVOO_INQUIRE | KVOO_SET)) == 0)
    return Result::fail(KVRC_OPTIONS_ERROR);
  // Context options only make sense for putting.
  if ((options & (KVOO_SET_IDENTITY_CONTEXT | KVOO_SET_ALL_CONTEXT | KVOO_PASS_IDENTITY_CONTEXT |
                  KVOO_PASS_ALL_CONTEXT)) != 0 &&
      (options & KVOO_OUTPUT) == 0)
    return Result::fail(KVRC_OPTIONS_ERROR);
  if (c.handles.size() >= static_cast<size_t>(qmgr_->get_int(KVIA_MAX_HANDLES)))
    return Result::fail(KVRC_HANDLE_NOT_AVAILABLE);

  auto h = std::make_unique<Handle>();
  h->options = options;
  Result r = resolve_for_open(c, od, options, *h);
  if (r.failed()) {
    if (h->created_dynamic && h->queue) delete_queue(h->queue);
    return r;
  }
  if (od.Version >= KVOD_VERSION_3) {
    set_field(od.ResolvedQName, h->resolved_q);
    set_field(od.ResolvedQMgrName, h->resolved_qm);
  }
  h->id = c.next_handle++;
  // Passes over the value that stands for no handle.
  if (c.next_handle == KVHO_UNUSABLE_HOBJ) c.next_handle = 1;
  hobj = h->id;
  // Copied out because h is moved into the map on the next line, and acted on once the handle is
  // registered.
  ObjectPtr served = h->input ? h->queue : nullptr;
  c.handles[h->id] = std::move(h);
  if (served) initiation_queue_served(*served);
  return r;
}

// Fills in two objects that may differ: h.object is the first definition the name led to, whose
// defaults and inhibit settings apply, and h.queue is the local queue that holds the messages. The
// queue's use counts are raised only after a path's last check, so a refusal leaves them alone;
// close_handle takes them back.
Result QueueManager::resolve_for_open(Connection &c, KVOD &od, int32_t options, Handle &h) {
  std::string name = field(od.ObjectName);
  std::string qm = field(od.ObjectQMgrName);
  const int32_t queue_only = KVOO_INPUT_MASK | KVOO_BROWSE | KVOO_OUTPUT | KVOO_SET |
                             KVOO_SET_IDENTITY_CONTEXT | KVOO_SET_ALL_CONTEXT |
                             KVOO_PASS_IDENTITY_CONTEXT | KVOO_PASS_ALL_CONTEXT | KVOO_SAVE_ALL_CONTEXT;
  switch (od.ObjectType) {
    case KVOT_Q_MGR: {
      if ((!name.empty() && name != name_) || (!qm.empty() && qm != name_))
        return Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
      if (options & queue_only) return Result::fail(KVRC_OPTION_NOT_VALID_FOR_TYPE);
      h.object = qmgr_;
      h.resolved_q = name_;
      h.resolved_qm = name_;
      return Result::ok();
    }
    case KVOT_PROCESS:
    case KVOT_NAMELIST: {
      if (!qm.empty() && qm != name_) return Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
      if (options & queue_only) return Result::fail(KVRC_OPTION_NOT_VALID_FOR_TYPE);
      h.object = find_object(od.ObjectType == KVOT_PROCESS ? Kind::Process : Kind::Namelist, name);
      if (!h.object) return Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
      h.resolved_q = name;
      h.resolved_qm = name_;
      return Result::ok();
    }
    case KVOT_Q:
      break;
    default:
      return Result::fail(KVRC_OBJECT_TYPE_ERROR);
  }
  if (name.empty()) return Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
  bool wants_input = (options & (KVOO_INPUT_MASK | KVOO_BROWSE)) != 0;
  // Opened only to inquire or set, an alias or remote definition is the
  // object itself: its own attributes, no resolution.
  if (!wants_input && !(options & KVOO_OUTPUT) && (qm.empty() || qm == name_)) {
    ObjectPtr o = find_queue(name);
    if (!o) return Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
    // A local or model queue isn't settled here and goes on to the loop below.
    if (o->kind == Kind::Alias || o->kind == Kind::Remote) {
      if ((options & KVOO_SET) && o->kind == Kind::Remote) return Result::fail(KVRC_OPTION_NOT_VALID_FOR_TYPE);
      h.object = o;
      h.resolved_q = o->name;
      h.resolved_qm = name_;
      return Result::ok();
    }
  }

  // Finds where a message for (queue, queue manager) goes.
  auto to_remote = [&](std::string rq, std::string rqm, std::string xq) -> Result {
    if (wants_input) return Result::fail(KVRC_OPTION_NOT_VALID_FOR_TYPE);
    // The transmission queue is the one the definition names, else a local transmission queue
    // called like the remote queue manager, else the default. For a message to QM2 a transmission
    // queue QM2 therefore wins over the default.
    if (xq.empty()) {
      ObjectPtr same = find_queue(rqm);
      if (same && same->kind == Kind::Local && same->get_int(KVIA_USAGE) == KVUS_TRANSMISSION) xq = rqm;
    }
    if (xq.empty()) xq = qmgr_->get_str(KVCA_DEF_XMIT_Q_NAME);
    if (xq.empty()) return Result::fail(KVRC_UNKNOWN_REMOTE_Q_MGR);
    ObjectPtr x = find_queue(xq);
    if (!x) return Result::fail(KVRC_UNKNOWN_REMOTE_Q_MGR);
    if (x->kind != Kind::Local) return Result::fail(KVRC_XMIT_Q_TYPE_ERROR);
    if (x->get_int(KVIA_USAGE) != KVUS_TRANSMISSION) return Result::fail(KVRC_XMIT_Q_USAGE_ERROR);
    h.queue = x;
    h.remote = true;
    if (options & KVOO_OUTPUT) {
      h.output = true;
      ++x->q->open_output;
    }
    // put_message writes these two into the transmission header.
    h.remote_q = rq;
    h.remote_qm = rqm;
    h.resolved_q = rq;
    h.resolved_qm = rqm;
    return Result::ok();
  };

  bool through_alias = false;
  // Each pass either settles the queue or replaces name and qm and goes round again. With alias A
  // on R, and R a remote definition for another queue manager, the first pass sets name to R and
  // the second leaves through to_remote, while h.object stays A.
  for (int hop = 0; hop < kMaxHops; ++hop) {
    if (!qm.empty() && qm != name_) {
      // A queue-manager alias renames the queue manager, and may name the
      // transmission queue.
      ObjectPtr alias = find_queue(qm);
      std::string xq;
      // An empty remote queue name is what marks a remote definition as a queue-manager alias. If
      // SITE is one for QM2, a message for Q at SITE goes to Q at QM2.
      if (alias && alias->kind == Kind::Remote && alias->get_str(KVCA_REMOTE_Q_NAME).empty()) {
        xq = alias->get_str(KVCA_XMIT_Q_NAME);
        std::string target = alias->get_str(KVCA_REMOTE_Q_MGR_NAME);
        if (!target.empty()) qm = target;
        // The alias led back to this queue manager, so the next pass looks the queue up locally.
        if (qm == name_) continue;
      }
      Result r = to_remote(name, qm, xq);
      // No definition was met on the way, so the transmission queue itself supplies defaults and
      // inhibit settings.
      if (!h.object) h.object = h.queue;
      return r;
    }
    ObjectPtr o = find_queue(name);
    if (!o) return Result::fail(through_alias ? KVRC_UNKNOWN_ALIAS_BASE_Q : KVRC_UNKNOWN_OBJECT_NAME);
    if (!h.object) h.object = o;
    switch (o->kind) {
      case Kind::Local:
        h.queue = o;
        h.resolved_q = o->name;
        h.resolved_qm = name_;
        break;
      case Kind::Model:
        if (through_alias) return Result::fail(KVRC_ALIAS_BASE_Q_TYPE_ERROR);
        return open_model(c, o, od, h);
      case Kind::Alias:
        // An alias may not lead to another alias, so a ring of aliases ends at its second one.
        if (through_alias) return Result::fail(KVRC_ALIAS_BASE_Q_TYPE_ERROR);
        through_alias = true;
        name = o->get_str(KVCA_BASE_Q_NAME);
        qm.clear();
        continue;
      case Kind::Remote: {
        std::string rq = o->get_str(KVCA_REMOTE_Q_NAME);
        std::string rqm = o->get_str(KVCA_REMOTE_Q_MGR_NAME);
        if (rq.empty()) return Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
        // A definition that points back to this queue manager needs no transmission queue and is
        // followed locally.
        if (rqm.empty() || rqm == name_) {
          name = rq;
          qm.clear();
          continue;
        }
        return to_remote(rq, rqm, o->get_str(KVCA_XMIT_Q_NAME));
      }
      default:
        return Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
    }
    break;
  }
  // Also reached when the hops run out, as with two remote definitions on this queue manager that
  // name each other.
  if (!h.queue) return Result::fail(KVRC_UNKNOWN_ALIAS_BASE_Q);

  // Sharing of input on the local queue.
  QueueState &qs = *h.queue->q;
  int32_t input = options & KVOO_INPUT_MASK;
  // The default is resolved before shareability is looked at, because a default of shared must
  // also turn exclusive on a queue that isn't shareable.
  if (input == KVOO_INPUT_AS_Q_DEF) input = h.queue->get_int(KVIA_DEF_INPUT_OPEN_OPTION);
  if (input == KVOO_INPUT_SHARED && h.queue->get_int(KVIA_SHAREABILITY) == KVQA_NOT_SHAREABLE)
    input = KVOO_INPUT_EXCLUSIVE;
  // Exclusive input needs a queue without any reader, and no input is granted beside an exclusive
  // one. An open that only browses has input 0 and passes both tests.
  if (input == KVOO_INPUT_EXCLUSIVE && qs.open_input > 0) return Result::fail(KVRC_OBJECT_IN_USE);
  if (input != 0 && qs.exclusive_input > 0) return Result::fail(KVRC_OBJECT_IN_USE);
  if (input != 0) {
    h.input = true;
    h.exclusive = input == KVOO_INPUT_EXCLUSIVE;
    ++qs.open_input;
    if (h.exclusive) ++qs.exclusive_input;
  }
  if (options & KVOO_OUTPUT) {
    h.output = true;
    ++qs.open_output;
  }
  return Result::ok();
}

// Makes a local queue from a model and opens it for the caller, who learns its name from
// od.ObjectName. Sharing isn't checked as in resolve_for_open, since nobody else can have a new
// queue open.
Result QueueManager::open_model(Connection &c, ObjectPtr model, KVOD &od, Handle &h) {
  std::string pattern = field(od.DynamicQName);
  std::string name;
  if (!pattern.empty() && pattern.back() == '*') {
    std::string prefix = pattern.substr(0, pattern.size() - 1);
    if ((!prefix.empty() && !valid_name(prefix)) || prefix.size() >= 48)
      return Result::fail(KVRC_DYNAMIC_Q_NAME_ERROR);
    do {
      char suffix[32];
      std::snprintf(suffix, sizeof suffix, "%016llX",
                    static_cast<unsigned long long>(id_base_ + ++id_counter_));
      std::string tail = suffix;
      // The end of the number is kept because that is where successive values differ: a prefix of
      // 40 characters leaves room for the last 8 of 16 digits. A shortened number can repeat,
      // hence the loop until the name is free.
      if (prefix.size() + tail.size() > 48) tail = tail.substr(tail.size() - (48 - prefix.size()));
      name = prefix + tail;
    } while (queues_.count(name) != 0);
  } else {
    if (!valid_name(pattern)) return Result::fail(KVRC_DYNAMIC_Q_NAME_ERROR);
    name = pattern;
    if (queues_.count(name) != 0) return Result::fail(KVRC_OBJECT_ALREADY_EXISTS);
  }
  Attrs attrs = builtin_defaults(Kind::Local);
  // Only attributes that a local queue has as well are taken from the model; for others the
  // built-in defaults stand.
  for (auto &[id, v] : model->attrs)
    if (has_selector(Kind::Local, id)) attrs[id] = v;
  int32_t type = model->get_int(KVIA_DEFINITION_TYPE);
  if (type != KVQDT_PERMANENT_DYNAMIC) type = KVQDT_TEMPORARY_DYNAMIC;
  attrs[KVIA_DEFINITION_TYPE] = Value{true, type, {}};
  auto q = make_object(Kind::Local, name, std::move(attrs));
  q->q->dynamic_type = type;
  q->q->owner_connection = c.id;
  try {
    // Saved before it is entered in queues_, so a store failure leaves no queue behind in memory.
    save_object(*q);
  } catch (const StoreError &e) {
    log("dynamic queue " + name + " could not be stored: " + e.what());
    return Result::fail(KVRC_RESOURCE_PROBLEM);
  }
  queues_[name] = q;
  h.object = q;
  h.queue = q;
  h.created_dynamic = true;
  h.resolved_q = name;
  h.resolved_qm = name_;
  set_field(od.ObjectName, name);
  QueueState &qs = *q->q;
  int32_t input = h.options & KVOO_INPUT_MASK;
  if (input == KVOO_INPUT_AS_Q_DEF) input = q->get_int(KVIA_DEF_INPUT_OPEN_OPTION);
  if (input != 0) {
    h.input = true;
    h.exclusive = input == KVOO_INPUT_EXCLUSIVE;
    ++qs.open_input;
    if (h.exclusive) ++qs.exclusive_input;
  }
  if (h.options & KVOO_OUTPUT) {
    h.output = true;
    ++qs.open_output;
  }
  return Result::ok();
}

// Takes back the use counts raised at open, as the handle's own flags tell. A handle without a
// queue, such as one for a process, changes nothing.
void QueueManager::close_handle(Connection &, Handle &h, int32_t) {
  if (!h.queue || !h.queue->q) return;
  QueueState &qs = *h.queue->q;
  if (h.input) {
    --qs.open_input;
    if (h.exclusive) --qs.exclusive_input;
  }
  if (h.output) --qs.open_output;
}

Result QueueManager::close(Connection &c, uint32_t hobj, int32_t options) {
  auto it = c.handles.find(hobj);
  if (it == c.handles.end()) return Result::fail(KVRC_HOBJ_ERROR);
  Handle &h = *it->second;
  if (options != KVCO_NONE && options != KVCO_DELETE && options != KVCO_DELETE_PURGE)
    return Result::fail(KVRC_OPTIONS_ERROR);
  if (!h.members.empty()) {
    if (options != KVCO_NONE) return Result::fail(KVRC_OPTION_NOT_VALID_FOR_TYPE);
    // Moved out before the erase, which destroys h; closing the members then changes c.handles as
    // well.
    std::vector<uint32_t> members = std::move(h.members);
    c.handles.erase(it);
    for (uint32_t m : members)
      if (m != 0) close(c, m, KVCO_NONE);
    return Result::ok();
  }
  ObjectPtr q = h.queue;
  // A dynamic queue opened through an alias has another h.object, so such a handle can't delete
  // it.
  bool dynamic = q && q->q && q->q->dynamic_type != KVQDT_PREDEFINED && h.object == q;
  if (options != KVCO_NONE) {
    if (!dynamic || q->deleted) return Result::fail(KVRC_OPTION_NOT_VALID_FOR_TYPE);
    bool held = false;
    // A message that isn't available blocks deletion, even with KVCO_DELETE_PURGE.
    for (const auto &[k, m] : q->q->messages) held = held || !m->available();
    if (held) return Result::fail(KVRC_OBJECT_IN_USE);
    // Only a permanent dynamic queue must be empty for KVCO_DELETE; a temporary one goes with its
    // messages either way.
    if (q->q->dynamic_type == KVQDT_PERMANENT_DYNAMIC && options == KVCO_DELETE &&
        !q->q->messages.empty())
      return Result::fail(KVRC_Q_NOT_EMPTY);
  }
  // Keeps the handle alive past the erase, as close_handle still reads it. The use counts are
  // taken back before the queue is deleted.
  std::unique_ptr<Handle> owned = std::move(it->second);
  c.handles.erase(it);
  close_handle(c, *owned, options);
  if (options != KVCO_NONE) delete_queue(q);
  return Result::ok();
}

}  // namespace zvo::qm
