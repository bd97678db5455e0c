// Inquiring and setting attributes of open objects.
#include "platform/qm/common/text.h"
#include "platform/qm/server/queue_manager.h"

namespace zvo::qm {

// Empty means the kind does not have the selector. Values that follow from the object's state or
// identity are worked out in the switch; the rest come from the stored attributes, with 0 or
// blanks for one that was never stored.
std::optional<Value> QueueManager::attribute(const Object &o, int32_t sel) const {
  const AttrSpec *spec = attr_spec(sel);
  if (spec == nullptr || !has_selector(o.kind, sel)) return std::nullopt;
  auto num = [](int32_t v) { return Value{true, v, {}}; };
  auto text = [&](const std::string &v) { return Value{false, 0, padded(v, static_cast<size_t>(spec->length))}; };
  switch (sel) {
    case KVIA_CURRENT_Q_DEPTH: return num(o.depth());
    case KVIA_OPEN_INPUT_COUNT: return num(o.q ? o.q->open_input : 0);
    case KVIA_OPEN_OUTPUT_COUNT: return num(o.q ? o.q->open_output : 0);
    case KVIA_Q_TYPE: return num(queue_type(o.kind));
    case KVIA_DEFINITION_TYPE:
      if (o.q) return num(o.q->dynamic_type);
      break;
    case KVIA_NAME_COUNT: {
      auto it = o.attrs.find(KVCA_NAMES);
      // The names are held as one string of 48-byte entries, so 96 bytes are 2 names.
      return num(it == o.attrs.end() ? 0 : static_cast<int32_t>(it->second.s.size() / 48));
    }
    case KVCA_Q_NAME:
      if (is_queue(o.kind)) return text(o.name);
      break;
    case KVCA_Q_MGR_NAME: return text(name_);
    case KVCA_PROCESS_NAME:
      if (o.kind == Kind::Process) return text(o.name);
      break;
    case KVCA_NAMELIST_NAME: return text(o.name);
    case KVCA_NAMES: {
      auto it = o.attrs.find(KVCA_NAMES);
      // Not padded like other texts: its length is that of the names held, and an empty list gives
      // an empty string.
      return Value{false, 0, it == o.attrs.end() ? std::string() : it->second.s};
    }
    default:
      break;
  }
  auto it = o.attrs.find(sel);
  if (it != o.attrs.end()) return it->second;
  return spec->length == 0 ? num(0) : text("");
}

// Integers and texts go to separate outputs, each in the order of its selectors. A bad selector
// fails the whole call, even after earlier values were collected, while a lack of room only warns
// and returns what fitted.
Result QueueManager::inquire(Connection &c, uint32_t hobj, const std::vector<int32_t> &selectors,
                             int32_t int_count, int32_t char_length, std::vector<int32_t> &ints,
                             std::string &chars) {
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  Result r;
  Handle *h = handle(c, hobj, r);
  if (!h) return r;
  if (!(h->options & KVOO_INQUIRE)) return Result::fail(KVRC_NOT_OPEN_FOR_INQUIRE);
  if (int_count < 0) return Result::fail(KVRC_INT_ATTR_COUNT_ERROR);
  if (char_length < 0) return Result::fail(KVRC_CHAR_ATTR_LENGTH_ERROR);
  const Object &o = *h->object;
  ints.clear();
  chars.clear();
  bool ints_short = false, chars_short = false;
  for (int32_t sel : selectors) {
    // A number inside either known range passes even without a spec; attribute then finds nothing,
    // and the answer is that the selector is not for this type. Only numbers outside both ranges
    // are selector errors.
    if (attr_spec(sel) == nullptr && !(sel >= KVIA_FIRST && sel <= KVIA_LAST_USED) &&
        !(sel >= KVCA_FIRST && sel <= KVCA_LAST_USED))
      return Result::fail(KVRC_SELECTOR_ERROR);
    std::optional<Value> v = attribute(o, sel);
    if (!v) return Result::fail(KVRC_SELECTOR_NOT_FOR_TYPE);
    if (is_int_selector(sel)) {
      // Running out of room does not end the loop, so later texts are still returned and later bad
      // selectors still reported.
      if (static_cast<int32_t>(ints.size()) < int_count)
        ints.push_back(v->i);
      else
        ints_short = true;
    } else {
      // This cannot go below zero, as no more than the room is ever appended. With char_length 60
      // and two 48-byte values, the first takes 48 bytes, the second is cut to 12 and the call
      // warns.
      size_t room = static_cast<size_t>(char_length) - chars.size();
      if (v->s.size() > room) chars_short = true;
      chars.append(v->s, 0, std::min(room, v->s.size()));
    }
  }
  // When both outputs were too small, the integer warning is the one reported.
  if (ints_short) return Result::warn(KVRC_INT_ATTR_COUNT_TOO_SMALL);
  if (chars_short) return Result::warn(KVRC_CHAR_ATTRS_TOO_SHORT);
  return Result::ok();
}

// All or nothing: the changes are collected, checked on a copy, and kept only if the store takes
// them.
Result QueueManager::set(Connection &c, uint32_t hobj, const std::vector<int32_t> &selectors,
                         const std::vector<int32_t> &ints, const std::string &chars) {
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  Result r;
  Handle *h = handle(c, hobj, r);
  if (!h) return r;
  if (!(h->options & KVOO_SET)) return Result::fail(KVRC_NOT_OPEN_FOR_SET);
  Object &o = *h->object;
  std::vector<AttrChange> changes;
  size_t next_int = 0, next_char = 0;
  for (int32_t sel : selectors) {
    const AttrSpec *spec = attr_spec(sel);
    if (spec == nullptr || !kvset_selector(sel)) return Result::fail(KVRC_SELECTOR_ERROR);
    if (!has_selector(o.kind, sel)) return Result::fail(KVRC_SELECTOR_NOT_FOR_TYPE);
    AttrChange ch{sel, spec->length == 0, 0, {}};
    if (ch.is_int) {
      if (next_int >= ints.size()) return Result::fail(KVRC_INT_ATTR_COUNT_TOO_SMALL);
      ch.i = ints[next_int++];
    } else {
      size_t len = static_cast<size_t>(spec->length);
      // Each text takes its attribute's full length from chars, with no separators, so the caller
      // must pad every value.
      if (next_char + len > chars.size()) return Result::fail(KVRC_CHAR_ATTRS_TOO_SHORT);
      ch.s = chars.substr(next_char, len);
      next_char += len;
    }
    changes.push_back(std::move(ch));
  }
  // Checked and changed as a copy, so a refused change leaves the object as it was.
  Attrs attrs = o.attrs;
  std::vector<int32_t> reasons;
  // The reasons run parallel to changes. The first bad one decides the answer, put in terms of its
  // selector.
  if (!apply_changes(o.kind, attrs, changes, reasons)) {
    for (size_t n = 0; n < reasons.size(); ++n) {
      if (reasons[n] == KVRC_NONE) continue;
      switch (changes[n].id) {
        case KVIA_TRIGGER_CONTROL: return Result::fail(KVRC_TRIGGER_CONTROL_ERROR);
        case KVIA_TRIGGER_DEPTH: return Result::fail(KVRC_TRIGGER_DEPTH_ERROR);
        case KVIA_TRIGGER_MSG_PRIORITY: return Result::fail(KVRC_TRIGGER_MSG_PRIORITY_ERR);
        case KVIA_TRIGGER_TYPE: return Result::fail(KVRC_TRIGGER_TYPE_ERROR);
        case KVCA_TRIGGER_DATA: return Result::fail(KVRC_CHAR_ATTRS_ERROR);
        default: return Result::fail(KVRC_INHIBIT_VALUE_ERROR);
      }
    }
  }
  // Must be read before the attributes are replaced, or the switch from off to on could not be
  // seen below.
  bool trigger_was_on = o.get_int(KVIA_TRIGGER_CONTROL) == KVTC_ON;
  Attrs old = std::move(o.attrs);
  // save_object is given the object itself, so the new attributes have to be in place before the
  // call. If the store refuses, the old ones are moved back and memory does not run ahead of the
  // store.
  o.attrs = std::move(attrs);
  try {
    save_object(o);
  } catch (const StoreError &e) {
    o.attrs = std::move(old);
    log("attributes of " + o.name + " could not be stored: " + e.what());
    return Result::fail(KVRC_RESOURCE_PROBLEM);
  }
  wake_all();
  // Only a change from off to on counts; setting the control on again while it is on does nothing
  // more here.
  if (o.q && !trigger_was_on && o.get_int(KVIA_TRIGGER_CONTROL) == KVTC_ON) trigger_switched_on(o);
  return Result::ok();
}

}  // namespace zvo::qm
