// Object services of the command processors: define, set, delete, purge,
// inquire and statistics of objects named by an object block ("LOS "), with
// attributes given as identifiers, integers and a packed string area.
#include <algorithm>
#include <cstring>

#include "platform/qm/common/text.h"
#include "platform/qm/server/queue_manager.h"

namespace zvo::qm {

namespace {

constexpr int32_t kQueryType = 1;       // selector: the type of object a name query lists
constexpr int32_t kQueryCount = 2;      // selector: how many names match
constexpr int32_t kQueryNames = 2001;   // selector: the pattern, or the names
constexpr size_t kQueryNameLength = 48;

// The types a name query may list. LPI_OT_Q_MGR and LPI_OT_NAME_QUERY are left out, so spi_define
// answers them with KVRC_ATTR_VALUE_ERROR.
bool listable(int32_t t) {
  switch (t) {
    case LPI_OT_Q:
    case LPI_OT_LOCAL_Q:
    case LPI_OT_REMOTE_Q:
    case LPI_OT_ALIAS_Q:
    case LPI_OT_MODEL_Q:
    case LPI_OT_PROCESS:
    case LPI_OT_NAMELIST:
      return true;
    default:
      return false;
  }
}

// The kind an object type names; none for "a queue of any kind" and name
// queries.
std::optional<Kind> kind_of(int32_t t) {
  switch (t) {
    case LPI_OT_LOCAL_Q: return Kind::Local;
    case LPI_OT_REMOTE_Q: return Kind::Remote;
    case LPI_OT_ALIAS_Q: return Kind::Alias;
    case LPI_OT_MODEL_Q: return Kind::Model;
    case LPI_OT_PROCESS: return Kind::Process;
    case LPI_OT_NAMELIST: return Kind::Namelist;
    case LPI_OT_Q_MGR: return Kind::QMgr;
    default: return std::nullopt;
  }
}

std::string object_name(const pcmSPI_OBJECT &o) { return field(o.ObjectName, sizeof o.ObjectName); }

// Reads the attributes of a define or set. Integers come from ints in
// order; strings from the packed area: the names of a namelist as a count
// word, a length word and the names, every other string at its attribute's
// full length. A value that is missing or malformed gets 4005 in its slot
// and stops the reading.
bool read_changes(int32_t type, const std::vector<int32_t> &ids, const std::vector<int32_t> &ints,
                  const std::string &strings, std::vector<AttrChange> &changes, std::vector<int32_t> &reasons) {
  reasons.assign(ids.size(), KVRC_NONE);
  changes.clear();
  // The two cursors move independently: next_int counts through ints, off is a byte position in
  // strings. With ids of integer, string, integer and ints {5, 7}, the first id takes 5 and the
  // third takes 7, whatever the string between them holds.
  size_t next_int = 0, off = 0;
  bool ok = true;
  for (size_t n = 0; n < ids.size(); ++n) {
    int32_t id = ids[n];
    // Once a value could not be placed, the cursors no longer point at the value of the next
    // identifier, so every later slot is refused rather than filled with another attribute's
    // value.
    if (!ok) {
      reasons[n] = KVRC_ATTR_VALUE_ERROR;
      continue;
    }
    if (is_int_selector(id)) {
      if (next_int >= ints.size()) {
        reasons[n] = KVRC_ATTR_VALUE_ERROR;
        ok = false;
        continue;
      }
      changes.push_back(AttrChange{id, true, ints[next_int++], {}});
      continue;
    }
    if (id == KVCA_NAMES) {
      int32_t count = 0, width = 0;
      // Both words must be present before they are copied. off moves forward only after a length
      // check, so it stays at or below strings.size().
      if (strings.size() - std::min(off, strings.size()) < 8) {
        reasons[n] = KVRC_ATTR_VALUE_ERROR;
        ok = false;
        continue;
      }
      // Copied rather than read through a pointer, because the packed area gives no alignment; the
      // words are in the byte order of this machine.
      std::memcpy(&count, strings.data() + off, 4);
      std::memcpy(&width, strings.data() + off + 4, 4);
      off += 8;
      // The order matters: negative words are refused before the casts to size_t could turn them
      // into huge numbers, and the upper limits keep the product small. A count of 3 with a width
      // of 48 needs 144 bytes after the two words.
      if (count < 0 || count > KV_MAX_NAMES || width < 0 || width > 12288 ||
          static_cast<size_t>(count) * static_cast<size_t>(width) > strings.size() - off) {
        reasons[n] = KVRC_ATTR_VALUE_ERROR;
        ok = false;
        continue;
      }
      std::string names;
      bool good = true;
      for (int32_t i = 0; i < count; ++i) {
        std::string one = field(strings.data() + off + static_cast<size_t>(i) * static_cast<size_t>(width),
                                static_cast<size_t>(width));
        // A bad name does not end the loop; the whole list is refused below, once off has moved
        // past it.
        if (one.size() > KV_NAMELIST_NAME_LENGTH || !valid_name(one)) good = false;
        names += padded(one, KV_NAMELIST_NAME_LENGTH);
      }
      // Moved even when a name was bad: the size of the list is known, so the strings after it can
      // still be read and judged. That is why ok stays true here and the reasons are looked
      // through again at the end.
      off += static_cast<size_t>(count) * static_cast<size_t>(width);
      if (!good) {
        reasons[n] = KVRC_ATTR_VALUE_ERROR;
        // An empty change holds the place of the refused list, so that changes[n] still belongs to
        // ids[n].
        changes.push_back(AttrChange{id, false, 0, {}});
        continue;
      }
      changes.push_back(AttrChange{id, false, 0, std::move(names)});
      continue;
    }
    const AttrSpec *spec = attr_spec(id);
    // In a name query kQueryNames is the pattern, 48 bytes wide, whatever the attribute table says
    // of that number. Any other string takes the length from the table, and an identifier the
    // table lacks gets 0 and is refused below.
    size_t length = type == LPI_OT_NAME_QUERY && id == kQueryNames ? kQueryNameLength
                    : spec                                       ? static_cast<size_t>(spec->length)
                                                                 : 0;
    if (length == 0) {
      // Its length is unknown, so are the places of the strings after it.
      reasons[n] = KVRC_SELECTOR_NOT_FOR_TYPE;
      ok = false;
      continue;
    }
    if (strings.size() - std::min(off, strings.size()) < length) {
      reasons[n] = KVRC_ATTR_VALUE_ERROR;
      ok = false;
      continue;
    }
    changes.push_back(AttrChange{id, false, 0, strings.substr(off, length)});
    off += length;
  }
  // Slots that were read keep 0: only what could not be read is named.
  return ok && std::all_of(reasons.begin(), reasons.end(), [](int32_t r) { return r == KVRC_NONE; });
}

// The first failure in identifier order becomes the result of the whole call. With no failure in
// the slots it still returns an error, so a caller that has decided to refuse cannot answer ok by
// mistake.
Result first_reason(const std::vector<int32_t> &reasons) {
  for (int32_t r : reasons)
    if (r != KVRC_NONE) return Result::fail(r);
  return Result::fail(KVRC_ATTR_VALUE_ERROR);
}

// The kind of the object a block names: a queue of any kind is looked up.
std::optional<Kind> kind_named(const QueueManager &qm, const pcmSPI_OBJECT &obj, const std::string &name,
                               Result &r) {
  // r and the returned kind go together: no kind comes back without a failure in r, which is what
  // callers return when they get none.
  r = Result::ok();
  if (obj.ObjectType != LPI_OT_Q) {
    std::optional<Kind> k = kind_of(obj.ObjectType);
    if (!k) r = Result::fail(KVRC_OBJECT_TYPE_ERROR);
    return k;
  }
  ObjectPtr q = qm.find_queue(name);
  if (!q) {
    r = Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
    return std::nullopt;
  }
  return q->kind;
}

Result check_block(const pcmSPI_OBJECT &o) {
  if (std::memcmp(o.StrucId, LPI_SPI_OBJECT_STRUC_ID, 4) != 0 || o.Version != 1)
    return Result::fail(KVRC_OD_ERROR);
  return Result::ok();
}

// The start of a define or set: the block checked and the attributes
// read, one change for each identifier.
Result start_change(QmState state, const pcmSPI_OBJECT &obj, const std::vector<int32_t> &ids,
                    const std::vector<int32_t> &ints, const std::string &strings, std::vector<AttrChange> &changes,
                    std::vector<int32_t> &reasons) {
  // Sized before the first check, so that a call refused early still hands back one slot for each
  // identifier.
  reasons.assign(ids.size(), KVRC_NONE);
  if (state == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  if (Result r = check_block(obj); r.failed()) return r;
  if (!read_changes(obj.ObjectType, ids, ints, strings, changes, reasons)) return first_reason(reasons);
  return Result::ok();
}

}  // namespace

// A name query is kept in the connection and ends here without reaching define(); like has no part
// in it. Other types go to define() with the changes already read. One unreadable attribute
// refuses the call before anything is changed.
Result QueueManager::spi_define(Connection &c, const pcmSPI_OBJECT &obj, bool replace, const std::string &like,
                                const std::vector<int32_t> &ids, const std::vector<int32_t> &ints,
                                const std::string &strings, std::vector<int32_t> &reasons) {
  std::vector<AttrChange> changes;
  if (Result r = start_change(state_, obj, ids, ints, strings, changes, reasons); r.failed()) return r;
  std::string name = object_name(obj);

  if (obj.ObjectType == LPI_OT_NAME_QUERY) {
    if (!valid_name(name)) return Result::fail(KVRC_OBJECT_NAME_ERROR);
    if (c.name_queries.count(name) != 0 && !replace) return Result::fail(KVRC_OBJECT_EXISTS);
    // Every definition starts from these defaults, a replacing one too: replacing a query with
    // only a new pattern sets its type back to LPI_OT_Q.
    NameQuery q{LPI_OT_Q, "*"};
    bool good = true;
    for (size_t n = 0; n < changes.size(); ++n) {
      // start_change succeeds only when each identifier gave one change, so n indexes changes and
      // reasons alike.
      const AttrChange &ch = changes[n];
      if (ch.id == kQueryType && ch.is_int) {
        if (listable(ch.i))
          q.type = ch.i;
        else
          reasons[n] = KVRC_ATTR_VALUE_ERROR;
      } else if (ch.id == kQueryNames && !ch.is_int) {
        q.pattern = field(ch.s.data(), ch.s.size());
        // Only one trailing asterisk is taken off before the name check. "PAY.*" is checked as
        // "PAY.", and "*" leaves an empty stem, which is accepted. An empty pattern has an empty
        // stem as well, so it needs its own test below.
        std::string stem = !q.pattern.empty() && q.pattern.back() == '*' ? q.pattern.substr(0, q.pattern.size() - 1)
                                                                          : q.pattern;
        if (!stem.empty() && !valid_name(stem)) reasons[n] = KVRC_ATTR_VALUE_ERROR;
        if (q.pattern.empty()) reasons[n] = KVRC_ATTR_VALUE_ERROR;
      } else {
        reasons[n] = KVRC_SELECTOR_NOT_FOR_TYPE;
      }
      // The loop goes on after a failure, so that reasons names every bad attribute and not just
      // the first.
      good = good && reasons[n] == KVRC_NONE;
    }
    if (!good) return first_reason(reasons);
    // Stored only after all changes passed: a refused replacement leaves the earlier query as it
    // was.
    c.name_queries[name] = q;
    return Result::ok();
  }

  std::optional<Kind> k = kind_of(obj.ObjectType);
  // LPI_OT_Q has no kind of its own, so a definition must name the exact kind of queue. The queue
  // manager object cannot be defined here, though spi_set can alter it.
  if (!k || *k == Kind::QMgr) return Result::fail(KVRC_OBJECT_TYPE_ERROR);
  return define(*k, name, like, replace, changes, reasons);
}

Result QueueManager::spi_set(Connection &, const pcmSPI_OBJECT &obj, const std::vector<int32_t> &ids,
                             const std::vector<int32_t> &ints, const std::string &strings,
                             std::vector<int32_t> &reasons) {
  std::vector<AttrChange> changes;
  if (Result r = start_change(state_, obj, ids, ints, strings, changes, reasons); r.failed()) return r;
  std::string name = object_name(obj);
  Result found;
  // LPI_OT_Q is resolved to the kind of the queue found. A name query has no kind and is refused
  // with KVRC_OBJECT_TYPE_ERROR; it is changed by defining it again with replace.
  std::optional<Kind> k = kind_named(*this, obj, name, found);
  if (!k) return found;
  return alter(*k, name, changes, reasons);
}

Result QueueManager::spi_delete(Connection &c, const pcmSPI_OBJECT &obj, bool purge) {
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  if (Result r = check_block(obj); r.failed()) return r;
  std::string name = object_name(obj);
  // Name queries belong to the connection, so the erase touches no shared object and purge has no
  // effect on it.
  if (obj.ObjectType == LPI_OT_NAME_QUERY)
    return c.name_queries.erase(name) != 0 ? Result::ok() : Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
  Result found;
  std::optional<Kind> k = kind_named(*this, obj, name, found);
  if (!k) return found;
  if (*k == Kind::QMgr) return Result::fail(KVRC_OBJECT_TYPE_ERROR);
  return remove(*k, name, purge);
}

// The common start of spi_purge and spi_perf. It returns null exactly when r has failed, so
// callers test the pointer and return r.
ObjectPtr QueueManager::local_queue(const pcmSPI_OBJECT &obj, Result &r) const {
  r = state_ == QmState::Stopping ? Result::fail(KVRC_Q_MGR_STOPPING) : check_block(obj);
  if (r.failed()) return nullptr;
  if (obj.ObjectType != LPI_OT_Q && obj.ObjectType != LPI_OT_LOCAL_Q) {
    r = Result::fail(KVRC_OBJECT_TYPE_ERROR);
    return nullptr;
  }
  ObjectPtr q = find_queue(object_name(obj));
  // find_queue may return a queue of another kind. An existing queue that is not local, or has no
  // message state, gives KVRC_Q_TYPE_ERROR; a missing one gives KVRC_UNKNOWN_OBJECT_NAME.
  if (!q || q->kind != Kind::Local || !q->q) {
    r = Result::fail(q ? KVRC_Q_TYPE_ERROR : KVRC_UNKNOWN_OBJECT_NAME);
    return nullptr;
  }
  return q;
}

Result QueueManager::spi_purge(Connection &, const pcmSPI_OBJECT &obj) {
  Result r;
  ObjectPtr q = local_queue(obj, r);
  if (!q) return r;
  // Messages a unit of work holds keep the queue from being emptied.
  for (const auto &[key, m] : q->q->messages)
    if (!m->available()) return Result::fail(KVRC_OBJECT_IN_USE);
  // Runs only after the loop above has passed over every message, so a refusal leaves the whole
  // queue untouched. Messages without the stored mark are skipped here.
  auto clear = [&] {
    for (const auto &[key, m] : q->q->messages)
      if (m->stored) store_->delete_message(static_cast<int64_t>(m->seq));
  };
  // The store goes first. If it fails, the messages in memory are still there and the queue stays
  // as it was.
  if (!store_change(clear, "clearing queue ", q->name, " failed in the store")) return Result::fail(KVRC_RESOURCE_PROBLEM);
  q->q->messages.clear();
  return Result::ok();
}

// Works in two passes: first all values are collected, then they are laid out in buffer. A bad
// selector therefore fails the call with an empty buffer, while values that do not fit give a
// warning and a buffer holding what did fit.
Result QueueManager::spi_inquire(Connection &c, const pcmSPI_OBJECT &obj, const std::vector<int32_t> &sels,
                                 int32_t int_count, int32_t char_length, std::vector<uint8_t> &buffer) {
  buffer.clear();
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  if (Result r = check_block(obj); r.failed()) return r;
  if (int_count < 0) return Result::fail(KVRC_INT_ATTR_COUNT_ERROR);
  if (char_length < 0) return Result::fail(KVRC_CHAR_ATTR_LENGTH_ERROR);
  std::string name = object_name(obj);

  // Every value first, with the room it takes in the character area.
  struct Item {
    bool is_int;
    int32_t i;
    std::string s;
    // The attribute's full length, used to place the integers; s may be shorter than that.
    size_t room;
  };
  std::vector<Item> items;
  if (obj.ObjectType == LPI_OT_NAME_QUERY) {
    auto it = c.name_queries.find(name);
    if (it == c.name_queries.end()) return Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
    const NameQuery &q = it->second;
    // LPI_OT_Q maps to no kind, so list() is not told to keep to queues; the step after it drops
    // the objects that are not.
    std::vector<ObjectPtr> found = list(kind_of(q.type), q.pattern);
    if (q.type == LPI_OT_Q)
      found.erase(std::remove_if(found.begin(), found.end(), [](const ObjectPtr &o) { return !is_queue(o->kind); }),
                  found.end());
    std::string names;
    for (const auto &o : found) names += padded(o->name, kQueryNameLength);
    for (int32_t sel : sels) {
      if (sel == kQueryType)
        items.push_back({true, q.type, {}, 0});
      else if (sel == kQueryCount)
        items.push_back({true, static_cast<int32_t>(found.size()), {}, 0});
      else if (sel == kQueryNames)
        items.push_back({false, 0, names, names.size()});
      else
        return Result::fail(KVRC_SELECTOR_NOT_FOR_TYPE);
    }
  } else {
    ObjectPtr o;
    if (obj.ObjectType == LPI_OT_Q_MGR) {
      o = qmgr_;
    } else if (obj.ObjectType == LPI_OT_Q) {
      o = find_queue(name);
    } else if (std::optional<Kind> k = kind_of(obj.ObjectType)) {
      o = find_object(*k, name);
    } else {
      return Result::fail(KVRC_OBJECT_TYPE_ERROR);
    }
    if (!o) return Result::fail(KVRC_UNKNOWN_OBJECT_NAME);
    for (int32_t sel : sels) {
      // Two different failures: a selector the attribute table does not know at all, and below,
      // one it knows but this object does not have. The check also makes sure the table entry
      // exists when its length is read further down.
      if (attr_spec(sel) == nullptr) return Result::fail(KVRC_SELECTOR_ERROR);
      std::optional<Value> v = attribute(*o, sel);
      if (!v) return Result::fail(KVRC_SELECTOR_NOT_FOR_TYPE);
      if (v->is_int)
        items.push_back({true, v->i, {}, 0});
      else
        items.push_back({false, 0, v->s, static_cast<size_t>(attr_spec(sel)->length)});
    }
  }

  // Character values in selector order; the integers behind the room the
  // character values may take (the names of a namelist take only what
  // they hold, but their full room is kept).
  size_t room = 0;
  for (const auto &it : items)
    if (!it.is_int) room += it.room;
  // The integers start after the full room, or after char_length if that is less. With rooms of 48
  // and 64 the room is 112: a char_length of 200 puts the integers at 112, one of 100 puts them at
  // 100.
  size_t int_off = std::min(room, static_cast<size_t>(char_length));
  // Sized for int_count integers even when fewer were selected; places not written stay zero. With
  // integers at 112 and an int_count of 2 the buffer has 120 bytes.
  buffer.assign(int_off + 4 * static_cast<size_t>(int_count), 0);
  bool chars_short = false, ints_short = false;
  size_t off = 0;
  int32_t n_int = 0;
  for (const auto &it : items) {
    if (it.is_int) {
      if (n_int < int_count)
        std::memcpy(buffer.data() + int_off + 4 * static_cast<size_t>(n_int), &it.i, 4);
      else
        ints_short = true;
      ++n_int;
      continue;
    }
    // Values are packed by their actual size, not their room: after a namelist holding 96 bytes
    // the next string starts at 96. take is bounded by what is left, so off never passes int_off
    // into the integers. Once a value is cut, off equals int_off and later strings get nothing.
    size_t take = std::min(it.s.size(), int_off - off);
    if (take < it.s.size()) chars_short = true;
    if (take > 0) std::memcpy(buffer.data() + off, it.s.data(), take);
    off += take;
  }
  // When both areas are too small, only the character warning is returned.
  if (chars_short) return Result::warn(KVRC_CHAR_ATTRS_TOO_SHORT);
  if (ints_short) return Result::warn(KVRC_INT_ATTR_COUNT_TOO_SMALL);
  return Result::ok();
}

Result QueueManager::spi_perf(Connection &, const pcmSPI_OBJECT &obj, lpiPERF_STATS &stats) {
  // Set before any check, so a failed call hands back the defaults and not the caller's old
  // contents.
  stats = LPI_PERF_STATS_DEFAULT;
  Result r;
  ObjectPtr q = local_queue(obj, r);
  if (!q) return r;
  QueueState &qs = *q->q;
  // Whole seconds, the unit reset_time is kept in.
  int64_t now = now_ms() / 1000;
  stats.MsgEnqCount = qs.enq_count;
  stats.MsgDeqCount = qs.deq_count;
  stats.HighQDepth = qs.high_depth;
  // A clock set back since the last reset would give a negative time; it is reported as 0, and the
  // upper bound keeps the value within 32 bits.
  stats.TimeSinceReset = static_cast<int32_t>(std::clamp<int64_t>(now - qs.reset_time, 0, 999999999));
  // Reading the statistics also resets them, so the next call reports only what happened since
  // this one. The values must be copied to stats before this point.
  qs.enq_count = 0;
  qs.deq_count = 0;
  // Starts again from the present depth and not from 0, because the messages still on the queue
  // count towards the next high mark.
  qs.high_depth = q->depth();
  qs.reset_time = now;
  return Result::ok();
}

}  // namespace zvo::qm
