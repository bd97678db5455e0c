/*
 * Keeps the rules for the attributes of queue managers, queues, processes and namelists in static
 * tables, and answers from them. One table gives each attribute's type, width and range, and one
 * list per kind gives the attributes that kind has; the checks, defaults and keyword functions are
 * built on both. A change passes through apply_changes, which tests it against the kind and the
 * range before storing it in the fixed width that str_value gives. The write, read, encode and
 * decode functions share one layout for a value, so a change to one side must be made to the
 * other. The keyword tables at the end translate between command words and attribute ids or
 * values. Nothing here keeps state between calls: the tables are constant and the attribute maps
 * belong to the caller.
 */
#include "platform/qm/server/attributes.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "platform/qm/common/protocol.h"
#include "platform/qm/common/text.h"
#include "zvo/lpi.h"

namespace zvo::qm {

namespace {

// The upper bound for integers with no narrower limit, and the default for the retention, service
// and trigger intervals. It fits an int32_t, so range tests against it cannot overflow.
constexpr int32_t kBig = 999999999;

// clang-format off
const AttrSpec kSpecs[] = {
  {KVIA_APPL_TYPE, 0, -1, 65535},
  {KVIA_CODED_CHAR_SET_ID, 0, 1, 65535},
  {KVIA_CURRENT_Q_DEPTH, 0, 0, kBig},
  {KVIA_DEF_INPUT_OPEN_OPTION, 0, KVOO_INPUT_SHARED, KVOO_INPUT_EXCLUSIVE},
  {KVIA_DEF_PERSISTENCE, 0, 0, 1},
  {KVIA_DEF_PRIORITY, 0, 0, 9},
  {KVIA_DEFINITION_TYPE, 0, KVQDT_PREDEFINED, KVQDT_TEMPORARY_DYNAMIC},
  {KVIA_HARDEN_GET_BACKOUT, 0, 0, 1},
  {KVIA_INHIBIT_GET, 0, 0, 1},
  {KVIA_INHIBIT_PUT, 0, 0, 1},
  {KVIA_MAX_HANDLES, 0, 0, kBig},
  {KVIA_USAGE, 0, 0, 1},
  {KVIA_MAX_MSG_LENGTH, 0, 0, 100 * 1024 * 1024},
  {KVIA_MAX_PRIORITY, 0, 0, 9},
  {KVIA_MAX_Q_DEPTH, 0, 0, kBig},
  {KVIA_MSG_DELIVERY_SEQUENCE, 0, 0, 1},
  {KVIA_OPEN_INPUT_COUNT, 0, 0, kBig},
  {KVIA_OPEN_OUTPUT_COUNT, 0, 0, kBig},
  {KVIA_NAME_COUNT, 0, 0, 256},
  {KVIA_Q_TYPE, 0, 1, 7},
  {KVIA_RETENTION_INTERVAL, 0, 0, kBig},
  {KVIA_BACKOUT_THRESHOLD, 0, 0, kBig},
  {KVIA_SHAREABILITY, 0, 0, 1},
  {KVIA_TRIGGER_CONTROL, 0, 0, 1},
  {KVIA_TRIGGER_INTERVAL, 0, 0, kBig},
  {KVIA_TRIGGER_MSG_PRIORITY, 0, 0, 9},
  {KVIA_TRIGGER_TYPE, 0, 0, 3},
  {KVIA_TRIGGER_DEPTH, 0, 1, kBig},
  {KVIA_SYNCPOINT, 0, 0, 1},
  {KVIA_COMMAND_LEVEL, 0, 0, kBig},
  {KVIA_PLATFORM, 0, 0, kBig},
  {KVIA_MAX_UNCOMMITTED_MSGS, 0, 1, kBig},
  {KVIA_DIST_LISTS, 0, 0, 1},
  {KVIA_TIME_SINCE_RESET, 0, 0, kBig},
  {KVIA_HIGH_Q_DEPTH, 0, 0, kBig},
  {KVIA_MSG_ENQ_COUNT, 0, 0, kBig},
  {KVIA_MSG_DEQ_COUNT, 0, 0, kBig},
  {KVIA_Q_DEPTH_HIGH_LIMIT, 0, 0, 100},
  {KVIA_Q_DEPTH_LOW_LIMIT, 0, 0, 100},
  {KVIA_Q_DEPTH_MAX_EVENT, 0, 0, 1},
  {KVIA_Q_DEPTH_HIGH_EVENT, 0, 0, 1},
  {KVIA_Q_DEPTH_LOW_EVENT, 0, 0, 1},
  {KVIA_SCOPE, 0, 1, 2},
  {KVIA_Q_SERVICE_INTERVAL_EVENT, 0, 0, 2},
  {KVIA_AUTHORITY_EVENT, 0, 0, 1},
  {KVIA_INHIBIT_EVENT, 0, 0, 1},
  {KVIA_LOCAL_EVENT, 0, 0, 1},
  {KVIA_REMOTE_EVENT, 0, 0, 1},
  {KVIA_START_STOP_EVENT, 0, 0, 1},
  {KVIA_PERFORMANCE_EVENT, 0, 0, 1},
  {KVIA_Q_SERVICE_INTERVAL, 0, 0, kBig},
  {KVIA_CHANNEL_AUTO_DEF, 0, 0, 1},
  {KVIA_CHANNEL_AUTO_DEF_EVENT, 0, 0, 1},
  {KVIA_CLUSTER_WORKLOAD_LENGTH, 0, 0, kBig},
  {KVIA_DEF_BIND, 0, 0, 1},
  {KVCA_APPL_ID, KV_APPL_ID_LENGTH, 0, 0},
  {KVCA_BASE_Q_NAME, 48, 0, 0},
  {KVCA_COMMAND_INPUT_Q_NAME, 48, 0, 0},
  {KVCA_CREATION_DATE, 12, 0, 0},
  {KVCA_CREATION_TIME, 8, 0, 0},
  {KVCA_DEAD_LETTER_Q_NAME, 48, 0, 0},
  {KVCA_ENV_DATA, 128, 0, 0},
  {KVCA_INITIATION_Q_NAME, 48, 0, 0},
  {KVCA_NAMELIST_DESC, 64, 0, 0},
  {KVCA_NAMELIST_NAME, 48, 0, 0},
  {KVCA_PROCESS_DESC, 64, 0, 0},
  {KVCA_PROCESS_NAME, 48, 0, 0},
  {KVCA_Q_DESC, 64, 0, 0},
  {KVCA_Q_MGR_DESC, 64, 0, 0},
  {KVCA_Q_MGR_NAME, 48, 0, 0},
  {KVCA_Q_NAME, 48, 0, 0},
  {KVCA_REMOTE_Q_MGR_NAME, 48, 0, 0},
  {KVCA_REMOTE_Q_NAME, 48, 0, 0},
  {KVCA_BACKOUT_REQ_Q_NAME, 48, 0, 0},
  {KVCA_NAMES, 48 * KV_MAX_NAMES, 0, 0},
  {KVCA_USER_DATA, 128, 0, 0},
  {KVCA_TRIGGER_DATA, 64, 0, 0},
  {KVCA_XMIT_Q_NAME, 48, 0, 0},
  {KVCA_DEF_XMIT_Q_NAME, 48, 0, 0},
  {KVCA_CHANNEL_AUTO_DEF_EXIT, 128, 0, 0},
  {KVCA_ALTERATION_DATE, 12, 0, 0},
  {KVCA_ALTERATION_TIME, 8, 0, 0},
  {KVCA_CLUSTER_NAME, 48, 0, 0},
  {KVCA_CLUSTER_NAMELIST, 48, 0, 0},
  {KVCA_CLUSTER_Q_MGR_NAME, 48, 0, 0},
  {KVCA_Q_MGR_IDENTIFIER, 48, 0, 0},
  {KVCA_CLUSTER_WORKLOAD_EXIT, 128, 0, 0},
  {KVCA_CLUSTER_WORKLOAD_DATA, 32, 0, 0},
  {KVCA_REPOSITORY_NAME, 48, 0, 0},
  {KVCA_REPOSITORY_NAMELIST, 48, 0, 0},
};

// Inquiry order of each kind: character attributes, then integers.
const std::vector<int32_t> kLocal = {
  2013, 2012, 2019, 2008, 2023, 2029, 2030, 2016, 2004, 2005, 2027, 2028,
  9, 10, 6, 5, 15, 13, 22, 23, 4, 8, 16, 21, 12, 24, 28, 29, 26, 40, 41, 42, 43, 44, 54, 46,
  34, 7, 20, 45, 61, 17, 18, 3};
// The same as kLocal without 2029, 2030, 45, 61, 17, 18 and 3. What is absent here has_selector
// denies for a model queue, so it can be neither set nor named by keyword.
const std::vector<int32_t> kModel = {
  2013, 2012, 2019, 2008, 2023, 2016, 2004, 2005, 2027, 2028,
  9, 10, 6, 5, 15, 13, 22, 23, 4, 8, 16, 21, 12, 24, 28, 29, 26, 40, 41, 42, 43, 44, 54, 46,
  34, 7, 20};
// An id may stand in several lists, as 2027 and 2028 do in all seven, but it has a single row in
// kSpecs. Changing that row changes the width or range for every kind that lists the id.
const std::vector<int32_t> kAlias = {2013, 2002, 2029, 2030, 2016, 2027, 2028, 9, 10, 6, 5, 45, 61, 20};
const std::vector<int32_t> kRemote = {2013, 2018, 2017, 2024, 2029, 2030, 2016, 2027, 2028,
                                      10, 6, 5, 45, 61, 20};
const std::vector<int32_t> kQMgr = {
  2014, 2006, 2025, 2026, 2033, 2034, 2035, 2036, 2003, 2015, 2004, 2005, 2027, 2028, 2032,
  25, 11, 33, 47, 48, 49, 50, 53, 52, 55, 56, 58, 13, 2, 14, 31, 32, 30, 34};
const std::vector<int32_t> kProcess = {2011, 2001, 2021, 2007, 2012, 2027, 2028, 1};
const std::vector<int32_t> kNamelist = {2009, 2020, 2027, 2028, 2010, 19};
// clang-format on

// Attributes the queue manager keeps itself: read, never set.
bool read_only(Kind k, int32_t id) {
  // Most ids are read-only whatever the kind. Two depend on it: the definition type is fixed for a
  // local queue but can be changed on a model, and the process name is fixed only on the process
  // itself, where it is the object's own name.
  switch (id) {
    case KVIA_CURRENT_Q_DEPTH:
    case KVIA_OPEN_INPUT_COUNT:
    case KVIA_OPEN_OUTPUT_COUNT:
    case KVIA_NAME_COUNT:
    case KVIA_Q_TYPE:
    case KVIA_MAX_PRIORITY:
    case KVIA_SYNCPOINT:
    case KVIA_COMMAND_LEVEL:
    case KVIA_PLATFORM:
    case KVCA_CREATION_DATE:
    case KVCA_CREATION_TIME:
    case KVCA_ALTERATION_DATE:
    case KVCA_ALTERATION_TIME:
    case KVCA_Q_MGR_NAME:
    case KVCA_Q_NAME:
    case KVCA_NAMELIST_NAME:
    case KVCA_Q_MGR_IDENTIFIER:
      return true;
    case KVIA_DEFINITION_TYPE:
      return k == Kind::Local;
    case KVCA_PROCESS_NAME:
      return k == Kind::Process;
    default:
      return false;
  }
}

Value int_value(int32_t v) { return Value{true, v, {}}; }
// Pads or cuts to the attribute's width, so stored strings of one attribute have one length: a
// 3-character queue name becomes 48 characters, 45 of them blanks. An id without a spec keeps the
// text's own length. The id must be a character attribute, since an integer's width of 0 would cut
// the text to nothing.
Value str_value(int32_t id, std::string_view s) {
  const AttrSpec *spec = attr_spec(id);
  return Value{false, 0, padded(s, spec ? static_cast<size_t>(spec->length) : s.size())};
}

// Gives a value to each selector of the kind, 0 or blanks, then lays ints over them; the order
// matters, as the first loop would wipe the overrides. The ids in ints are not checked against the
// kind's list, so a wrong one would add an attribute the kind does not have. Attributes for which
// 0 is out of range, such as the trigger depth with its minimum of 1, need an entry in ints.
void set_all(Attrs &a, Kind k, std::initializer_list<std::pair<int32_t, int32_t>> ints) {
  for (int32_t id : selectors_of(k)) {
    if (is_int_selector(id))
      a[id] = int_value(0);
    else if (id != KVCA_NAMES)
      a[id] = str_value(id, "");
  }
  // The list of names starts with no bytes at all. Padded like the other strings it would be full
  // width, and so read as a complete list of blank names.
  if (k == Kind::Namelist) a[KVCA_NAMES] = Value{false, 0, {}};
  for (auto [id, v] : ints) a[id] = int_value(v);
}

}  // namespace

bool is_queue(Kind k) {
  return k == Kind::Local || k == Kind::Model || k == Kind::Alias || k == Kind::Remote;
}

const char *kind_name(Kind k) {
  switch (k) {
    case Kind::QMgr: return "queue manager";
    case Kind::Local: return "local queue";
    case Kind::Model: return "model queue";
    case Kind::Alias: return "alias queue";
    case Kind::Remote: return "remote queue";
    case Kind::Process: return "process";
    case Kind::Namelist: return "namelist";
  }
  // Reached only by a value that has no case above; the same holds for the returns after the other
  // switches without a default.
  return "object";
}

// Gives 0 for kinds that are not queues, so a caller that may hold one should test is_queue first
// or be ready for 0.
int32_t queue_type(Kind k) {
  switch (k) {
    case Kind::Local: return KVQT_LOCAL;
    case Kind::Model: return KVQT_MODEL;
    case Kind::Alias: return KVQT_ALIAS;
    case Kind::Remote: return KVQT_REMOTE;
    default: return 0;
  }
}

int32_t service_type(Kind k) {
  switch (k) {
    case Kind::QMgr: return LPI_OT_Q_MGR;
    case Kind::Local: return LPI_OT_LOCAL_Q;
    case Kind::Model: return LPI_OT_MODEL_Q;
    case Kind::Alias: return LPI_OT_ALIAS_Q;
    case Kind::Remote: return LPI_OT_REMOTE_Q;
    case Kind::Process: return LPI_OT_PROCESS;
    case Kind::Namelist: return LPI_OT_NAMELIST;
  }
  return 0;
}

const char *default_object(Kind k) {
  switch (k) {
    case Kind::Local: return "SYSTEM.DEFAULT.LOCAL.QUEUE";
    case Kind::Model: return "SYSTEM.DEFAULT.MODEL.QUEUE";
    case Kind::Alias: return "SYSTEM.DEFAULT.ALIAS.QUEUE";
    case Kind::Remote: return "SYSTEM.DEFAULT.REMOTE.QUEUE";
    case Kind::Process: return "SYSTEM.DEFAULT.PROCESS";
    case Kind::Namelist: return "SYSTEM.DEFAULT.NAMELIST";
    case Kind::QMgr: return "";
  }
  return "";
}

// Finds the row for an id, or nullptr when the table has none, which callers must test. A length
// of 0 marks an integer, limited by min and max inclusive; any other length is the width of a
// character attribute, whose min and max are not used. The pointer leads into a constant table and
// stays valid for the whole run.
const AttrSpec *attr_spec(int32_t id) {
  for (const auto &s : kSpecs)
    if (s.id == id) return &s;
  return nullptr;
}

// Returns a reference to a constant list, so nothing is copied and the caller may keep it. The
// lists are vectors built at program start, so static initialisers in other source files must not
// call this.
const std::vector<int32_t> &selectors_of(Kind k) {
  switch (k) {
    case Kind::QMgr: return kQMgr;
    case Kind::Local: return kLocal;
    case Kind::Model: return kModel;
    case Kind::Alias: return kAlias;
    case Kind::Remote: return kRemote;
    case Kind::Process: return kProcess;
    case Kind::Namelist: return kNamelist;
  }
  // A reference has to refer to something, so a kind without a case gets the local queue's list.
  return kLocal;
}

bool has_selector(Kind k, int32_t id) {
  const auto &s = selectors_of(k);
  return std::find(s.begin(), s.end(), id) != s.end();
}

bool settable(Kind k, int32_t id) { return has_selector(k, id) && !read_only(k, id); }

// Judges the id alone and not the kind, so a caller must also ask settable or has_selector. The
// set is much narrower than what settable allows, and the trigger data is its one character
// attribute.
bool kvset_selector(int32_t id) {
  switch (id) {
    case KVIA_INHIBIT_GET:
    case KVIA_INHIBIT_PUT:
    case KVIA_DIST_LISTS:
    case KVIA_TRIGGER_CONTROL:
    case KVIA_TRIGGER_TYPE:
    case KVIA_TRIGGER_DEPTH:
    case KVIA_TRIGGER_MSG_PRIORITY:
    case KVCA_TRIGGER_DATA:
      return true;
    default:
      return false;
  }
}

// Builds a complete attribute set for a new object of the kind. Whatever is not named here comes
// out as 0 or blanks, including the object's own name and its creation and alteration dates.
Attrs builtin_defaults(Kind k) {
  Attrs a;
  switch (k) {
    case Kind::Local:
    case Kind::Model:
      // Local and model queues share these values apart from the definition type, which is chosen
      // by kind in the last entry. The maximum message length of 4194304 is 4 MiB, well under the
      // 100 MiB that kSpecs permits.
      set_all(a, k,
              {{KVIA_MAX_Q_DEPTH, 5000},
               {KVIA_MAX_MSG_LENGTH, 4194304},
               {KVIA_SHAREABILITY, KVQA_SHAREABLE},
               {KVIA_DEF_INPUT_OPEN_OPTION, KVOO_INPUT_SHARED},
               {KVIA_RETENTION_INTERVAL, kBig},
               {KVIA_TRIGGER_TYPE, KVTT_FIRST},
               {KVIA_TRIGGER_DEPTH, 1},
               {KVIA_Q_DEPTH_HIGH_LIMIT, 80},
               {KVIA_Q_DEPTH_LOW_LIMIT, 20},
               {KVIA_Q_DEPTH_MAX_EVENT, 1},
               {KVIA_Q_SERVICE_INTERVAL, kBig},
               {KVIA_HARDEN_GET_BACKOUT, 1},
               {KVIA_DEFINITION_TYPE,
                k == Kind::Model ? KVQDT_TEMPORARY_DYNAMIC : KVQDT_PREDEFINED}});
      // Kept out of the shared list above because set_all would add the scope to a model queue as
      // well.
      if (k == Kind::Local) a[KVIA_SCOPE] = int_value(1);
      break;
    case Kind::Alias:
    case Kind::Remote:
      set_all(a, k, {{KVIA_SCOPE, 1}});
      break;
    case Kind::QMgr:
      set_all(a, k,
              {{KVIA_TRIGGER_INTERVAL, kBig},
               {KVIA_MAX_HANDLES, 256},
               {KVIA_MAX_UNCOMMITTED_MSGS, 10000},
               {KVIA_START_STOP_EVENT, 1},
               {KVIA_CLUSTER_WORKLOAD_LENGTH, 100},
               {KVIA_MAX_MSG_LENGTH, 4194304},
               {KVIA_CODED_CHAR_SET_ID, 819},
               {KVIA_MAX_PRIORITY, 9},
               {KVIA_COMMAND_LEVEL, 520},
               {KVIA_PLATFORM, 3},
               {KVIA_SYNCPOINT, 1},
               {KVIA_DIST_LISTS, 1}});
      // set_all takes only integers as overrides, so this string is set separately, and
      // afterwards, since set_all would blank it. The 26 characters are padded to 48.
      a[KVCA_COMMAND_INPUT_Q_NAME] = str_value(KVCA_COMMAND_INPUT_Q_NAME, "SYSTEM.ADMIN.COMMAND.QUEUE");
      break;
    case Kind::Process:
      set_all(a, k, {{KVIA_APPL_TYPE, KVAT_UNIX}});
      break;
    case Kind::Namelist:
      set_all(a, k, {});
      break;
  }
  return a;
}

// Applies all the changes or none. Each is tested and made on a copy, and attrs is replaced only
// if every one passed. The loop goes on after a failure, so reasons, which has one entry for each
// change in the same order, reports every bad change in one call. When an id occurs twice the
// later value wins, and an empty list succeeds without altering anything.
bool apply_changes(Kind k, Attrs &attrs, const std::vector<AttrChange> &changes,
                   std::vector<int32_t> &reasons) {
  reasons.assign(changes.size(), KVRC_NONE);
  Attrs next = attrs;
  bool ok = true;
  for (size_t n = 0; n < changes.size(); ++n) {
    const AttrChange &c = changes[n];
    const AttrSpec *spec = attr_spec(c.id);
    // The null test covers ids that no table knows. Unknown ids, ids foreign to this kind and
    // read-only ones all get the same reason, so a caller cannot tell them apart.
    if (spec == nullptr || !settable(k, c.id)) {
      reasons[n] = KVRC_SELECTOR_NOT_FOR_TYPE;
      ok = false;
      continue;
    }
    bool want_int = spec->length == 0;
    if (want_int != c.is_int) {
      reasons[n] = KVRC_ATTR_VALUE_ERROR;
      ok = false;
      continue;
    }
    if (want_int) {
      bool good = c.i >= spec->min && c.i <= spec->max;
      // The range test would also let through any number lying between the two constants, so the
      // value must equal one of them.
      if (c.id == KVIA_DEF_INPUT_OPEN_OPTION)
        good = c.i == KVOO_INPUT_SHARED || c.i == KVOO_INPUT_EXCLUSIVE;
      // The range in kSpecs starts at the predefined type, which a change may not choose. A local
      // queue never gets this far, because settable has already refused the id for it.
      if (c.id == KVIA_DEFINITION_TYPE)
        good = c.i == KVQDT_PERMANENT_DYNAMIC || c.i == KVQDT_TEMPORARY_DYNAMIC;
      if (!good) {
        reasons[n] = KVRC_ATTR_VALUE_ERROR;
        ok = false;
        continue;
      }
      next[c.id] = int_value(c.i);
      continue;
    }
    // Trailing blanks and anything after a NUL are dropped before the length is tested, so only
    // real text counts. A 60-byte value with 10 characters and 50 blanks is accepted for a 48-byte
    // name.
    std::string text = field(c.s.data(), c.s.size());
    if (c.id == KVCA_NAMES) {
      // A list of 48-byte names; the count follows from its length.
      if (c.s.size() % 48 != 0 || c.s.size() > 48u * KV_MAX_NAMES) {
        reasons[n] = KVRC_ATTR_VALUE_ERROR;
        ok = false;
        continue;
      }
      // Stores the bytes as they came and not the trimmed text: trimming would take the blanks off
      // the last name and break the multiple of 48. Two names are 96 bytes and pass, while 100
      // bytes are refused above.
      next[c.id] = Value{false, 0, c.s};
      continue;
    }
    // A width of 48 is taken to mean an object name, which must satisfy valid_name unless it is
    // blank; a blank clears the attribute. A new 48-byte attribute in kSpecs that is not a name
    // would therefore be held to the name rules too. Other widths accept any characters.
    bool is_name = spec->length == 48;
    if (text.size() > static_cast<size_t>(spec->length) || (is_name && !text.empty() && !valid_name(text))) {
      reasons[n] = KVRC_ATTR_VALUE_ERROR;
      ok = false;
      continue;
    }
    next[c.id] = str_value(c.id, text);
  }
  if (ok) attrs = std::move(next);
  return ok;
}

// A word of 1 or 0 tells integer from string, then the value follows. An integer takes 8 bytes in
// all; a 48-byte name takes 56, as it carries its own length word.
void write_value(Writer &w, const Value &v) {
  w.u32(v.is_int ? 1u : 0u);
  if (v.is_int)
    w.i32(v.i);
  else
    w.str(v.s);
}

// Mirrors write_value, except that any nonzero tag counts as an integer. The string limit is the
// size of a full list of names, given here in place of the 4096 that str would use. Short or
// overlong input throws ProtocolError from the Reader.
Value read_value(Reader &r) {
  Value v;
  v.is_int = r.u32() != 0;
  if (v.is_int)
    v.i = r.i32();
  else
    v.s = r.str(48 * KV_MAX_NAMES);
  return v;
}

// Keeps the order and any duplicates of the list, since apply_changes reports its reasons by
// position.
void write_changes(Writer &w, const std::vector<AttrChange> &changes) {
  w.u32(static_cast<uint32_t>(changes.size()));
  for (const auto &c : changes) {
    w.i32(c.id);
    write_value(w, Value{c.is_int, c.i, c.s});
  }
}

std::vector<AttrChange> read_changes(Reader &r) {
  uint32_t n = r.u32();
  // The count comes from the payload, so it is limited before the loop starts. Within the limit a
  // count that is too high still ends in ProtocolError: each entry needs at least 12 bytes, and
  // the Reader throws once they run out.
  if (n > 1024) throw ProtocolError("too many attributes");
  std::vector<AttrChange> out;
  for (uint32_t i = 0; i < n; ++i) {
    int32_t id = r.i32();
    Value v = read_value(r);
    out.push_back(AttrChange{id, v.is_int, v.i, std::move(v.s)});
  }
  // Bytes after the last entry are left in the Reader, so other fields may follow the changes in
  // the same payload. decode_attrs, by contrast, demands an exact end.
  return out;
}

// Writes a whole attribute set in the layout write_changes uses: a count, then an id and a value
// for each entry. decode_attrs reads it back.
std::vector<uint8_t> encode_attrs(const Attrs &attrs) {
  Writer w;
  w.u32(static_cast<uint32_t>(attrs.size()));
  for (const auto &[id, v] : attrs) {
    w.i32(id);
    write_value(w, v);
  }
  // Moves the buffer out without copying it, which is fine because the Writer ends here.
  return std::move(w.data());
}

// Returns false for a count over 1024, for data that ends early and for data left over. The result
// is built aside, so attrs is untouched on failure. Ids and ranges are not checked against kSpecs
// or a kind. Only ProtocolError is turned into false; other exceptions pass to the caller.
bool decode_attrs(const uint8_t *p, size_t n, Attrs &attrs) {
  try {
    Reader r(p, n);
    uint32_t count = r.u32();
    if (count > 1024) return false;
    Attrs out;
    for (uint32_t i = 0; i < count; ++i) {
      // The id needs a statement of its own. In an assignment the right side is evaluated first,
      // so out[r.i32()] = read_value(r) would read the value before the id.
      int32_t id = r.i32();
      out[id] = read_value(r);
    }
    if (r.left() != 0) return false;
    attrs = std::move(out);
    return true;
  } catch (const ProtocolError &) {
    return false;
  }
}

namespace {

// Links a command word to an attribute id. Words must be in upper case, because the search
// compares exactly and its input has been raised to upper case.
struct Keyword {
  const char *word;
  int32_t id;
};
// clang-format off
const Keyword kQueueWords[] = {
  {"DESCR", KVCA_Q_DESC}, {"GET", KVIA_INHIBIT_GET}, {"PUT", KVIA_INHIBIT_PUT},
  {"DEFPRTY", KVIA_DEF_PRIORITY}, {"DEFPSIST", KVIA_DEF_PERSISTENCE}, {"MAXDEPTH", KVIA_MAX_Q_DEPTH},
  {"MAXMSGL", KVIA_MAX_MSG_LENGTH}, {"BOTHRESH", KVIA_BACKOUT_THRESHOLD}, {"SHARE", KVIA_SHAREABILITY},
  {"DEFSOPT", KVIA_DEF_INPUT_OPEN_OPTION}, {"HARDENBO", KVIA_HARDEN_GET_BACKOUT},
  {"MSGDLVSQ", KVIA_MSG_DELIVERY_SEQUENCE}, {"RETINTVL", KVIA_RETENTION_INTERVAL}, {"USAGE", KVIA_USAGE},
  {"TRIGGER", KVIA_TRIGGER_CONTROL}, {"TRIGTYPE", KVIA_TRIGGER_TYPE}, {"TRIGDPTH", KVIA_TRIGGER_DEPTH},
  {"TRIGMPRI", KVIA_TRIGGER_MSG_PRIORITY}, {"DISTL", KVIA_DIST_LISTS}, {"DEFTYPE", KVIA_DEFINITION_TYPE},
  {"SCOPE", KVIA_SCOPE}, {"DEFBIND", KVIA_DEF_BIND}, {"PROCESS", KVCA_PROCESS_NAME},
  {"BOQNAME", KVCA_BACKOUT_REQ_Q_NAME}, {"INITQ", KVCA_INITIATION_Q_NAME}, {"TRIGDATA", KVCA_TRIGGER_DATA},
  {"CLUSTER", KVCA_CLUSTER_NAME}, {"CLUSNL", KVCA_CLUSTER_NAMELIST}, {"TARGQ", KVCA_BASE_Q_NAME},
  {"RNAME", KVCA_REMOTE_Q_NAME}, {"RQMNAME", KVCA_REMOTE_Q_MGR_NAME}, {"XMITQ", KVCA_XMIT_Q_NAME},
  {"CURDEPTH", KVIA_CURRENT_Q_DEPTH}, {"IPPROCS", KVIA_OPEN_INPUT_COUNT}, {"OPPROCS", KVIA_OPEN_OUTPUT_COUNT},
  {"QTYPE", KVIA_Q_TYPE}, {"QUEUE", KVCA_Q_NAME}, {"CRDATE", KVCA_CREATION_DATE},
  {"CRTIME", KVCA_CREATION_TIME}, {"ALTDATE", KVCA_ALTERATION_DATE}, {"ALTTIME", KVCA_ALTERATION_TIME},
  {"QDEPTHHI", KVIA_Q_DEPTH_HIGH_LIMIT}, {"QDEPTHLO", KVIA_Q_DEPTH_LOW_LIMIT},
  {"QDPMAXEV", KVIA_Q_DEPTH_MAX_EVENT}, {"QDPHIEV", KVIA_Q_DEPTH_HIGH_EVENT},
  {"QDPLOEV", KVIA_Q_DEPTH_LOW_EVENT}, {"QSVCINT", KVIA_Q_SERVICE_INTERVAL},
  {"QSVCIEV", KVIA_Q_SERVICE_INTERVAL_EVENT},
};
// Each family of kinds has its own table because one word can mean different ids: DESCR is the
// queue manager's description here and the queue's in kQueueWords.
const Keyword kQMgrWords[] = {
  {"DESCR", KVCA_Q_MGR_DESC}, {"DEADQ", KVCA_DEAD_LETTER_Q_NAME}, {"DEFXMITQ", KVCA_DEF_XMIT_Q_NAME},
  {"CHADEXIT", KVCA_CHANNEL_AUTO_DEF_EXIT}, {"CLWLEXIT", KVCA_CLUSTER_WORKLOAD_EXIT},
  {"CLWLDATA", KVCA_CLUSTER_WORKLOAD_DATA}, {"REPOS", KVCA_REPOSITORY_NAME},
  {"REPOSNL", KVCA_REPOSITORY_NAMELIST}, {"COMMANDQ", KVCA_COMMAND_INPUT_Q_NAME},
  {"QMNAME", KVCA_Q_MGR_NAME}, {"QMID", KVCA_Q_MGR_IDENTIFIER}, {"CRDATE", KVCA_CREATION_DATE},
  {"CRTIME", KVCA_CREATION_TIME}, {"ALTDATE", KVCA_ALTERATION_DATE}, {"ALTTIME", KVCA_ALTERATION_TIME},
  {"TRIGINT", KVIA_TRIGGER_INTERVAL}, {"MAXHANDS", KVIA_MAX_HANDLES}, {"MAXUMSGS", KVIA_MAX_UNCOMMITTED_MSGS},
  {"AUTHOREV", KVIA_AUTHORITY_EVENT}, {"INHIBTEV", KVIA_INHIBIT_EVENT}, {"LOCALEV", KVIA_LOCAL_EVENT},
  {"REMOTEEV", KVIA_REMOTE_EVENT}, {"PERFMEV", KVIA_PERFORMANCE_EVENT}, {"STRSTPEV", KVIA_START_STOP_EVENT},
  {"CHAD", KVIA_CHANNEL_AUTO_DEF}, {"CHADEV", KVIA_CHANNEL_AUTO_DEF_EVENT},
  {"CLWLLEN", KVIA_CLUSTER_WORKLOAD_LENGTH}, {"MAXMSGL", KVIA_MAX_MSG_LENGTH},
  {"CCSID", KVIA_CODED_CHAR_SET_ID}, {"MAXPRTY", KVIA_MAX_PRIORITY}, {"CMDLEVEL", KVIA_COMMAND_LEVEL},
  {"PLATFORM", KVIA_PLATFORM}, {"SYNCPT", KVIA_SYNCPOINT}, {"DISTL", KVIA_DIST_LISTS},
};
const Keyword kProcessWords[] = {
  {"DESCR", KVCA_PROCESS_DESC}, {"APPLICID", KVCA_APPL_ID}, {"USERDATA", KVCA_USER_DATA},
  {"ENVRDATA", KVCA_ENV_DATA}, {"APPLTYPE", KVIA_APPL_TYPE}, {"PROCESS", KVCA_PROCESS_NAME},
  {"ALTDATE", KVCA_ALTERATION_DATE}, {"ALTTIME", KVCA_ALTERATION_TIME},
};
const Keyword kNamelistWords[] = {
  {"DESCR", KVCA_NAMELIST_DESC}, {"NAMES", KVCA_NAMES}, {"NAMCOUNT", KVIA_NAME_COUNT},
  {"NAMELIST", KVCA_NAMELIST_NAME}, {"ALTDATE", KVCA_ALTERATION_DATE}, {"ALTTIME", KVCA_ALTERATION_TIME},
};
// Names one value of one integer attribute. The id is part of the key because a word has no fixed
// number: ENABLED is 0 for KVIA_INHIBIT_GET, which states what is inhibited, but 1 for
// KVIA_CHANNEL_AUTO_DEF.
struct ValueWord {
  int32_t id;
  const char *word;
  int32_t value;
};
const ValueWord kValueWords[] = {
  {KVIA_INHIBIT_GET, "ENABLED", 0}, {KVIA_INHIBIT_GET, "DISABLED", 1},
  {KVIA_INHIBIT_PUT, "ENABLED", 0}, {KVIA_INHIBIT_PUT, "DISABLED", 1},
  {KVIA_DEF_PERSISTENCE, "NO", 0}, {KVIA_DEF_PERSISTENCE, "YES", 1},
  {KVIA_SHAREABILITY, "NOSHARE", 0}, {KVIA_SHAREABILITY, "SHARE", 1},
  {KVIA_DEF_INPUT_OPEN_OPTION, "SHARED", KVOO_INPUT_SHARED}, {KVIA_DEF_INPUT_OPEN_OPTION, "EXCL", KVOO_INPUT_EXCLUSIVE},
  {KVIA_HARDEN_GET_BACKOUT, "NO", 0}, {KVIA_HARDEN_GET_BACKOUT, "YES", 1},
  {KVIA_MSG_DELIVERY_SEQUENCE, "PRIORITY", 0}, {KVIA_MSG_DELIVERY_SEQUENCE, "FIFO", 1},
  {KVIA_USAGE, "NORMAL", 0}, {KVIA_USAGE, "XMITQ", 1},
  {KVIA_TRIGGER_CONTROL, "NO", 0}, {KVIA_TRIGGER_CONTROL, "YES", 1},
  {KVIA_TRIGGER_TYPE, "NONE", 0}, {KVIA_TRIGGER_TYPE, "FIRST", 1}, {KVIA_TRIGGER_TYPE, "EVERY", 2},
  {KVIA_TRIGGER_TYPE, "DEPTH", 3},
  {KVIA_DIST_LISTS, "NO", 0}, {KVIA_DIST_LISTS, "YES", 1},
  {KVIA_DEFINITION_TYPE, "PREDEFINED", 1}, {KVIA_DEFINITION_TYPE, "PERMDYN", 2},
  {KVIA_DEFINITION_TYPE, "TEMPDYN", 3},
  {KVIA_CHANNEL_AUTO_DEF, "DISABLED", 0}, {KVIA_CHANNEL_AUTO_DEF, "ENABLED", 1},
  {KVIA_CHANNEL_AUTO_DEF_EVENT, "DISABLED", 0}, {KVIA_CHANNEL_AUTO_DEF_EVENT, "ENABLED", 1},
};
// clang-format on

template <size_t N> const Keyword *find_word(const Keyword (&table)[N], const std::string &w) {
  for (const auto &k : table)
    if (w == k.word) return &k;
  return nullptr;
}

std::string upper(std::string s) {
  // The cast to unsigned char is required, as toupper is undefined for a negative char such as a
  // byte above 127 where char is signed.
  for (char &c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const Keyword *lookup(Kind k, const std::string &w) {
  switch (k) {
    case Kind::QMgr: return find_word(kQMgrWords, w);
    case Kind::Process: return find_word(kProcessWords, w);
    case Kind::Namelist: return find_word(kNamelistWords, w);
    // The four kinds of queue share one table, so a match does not prove that the particular kind
    // has the attribute.
    default: return find_word(kQueueWords, w);
  }
}

}  // namespace

// Accepts either case. The second test drops words that belong to another kind of queue, as the
// queue table is shared. Read-only attributes are found too, so a caller about to make a change
// still needs settable.
std::optional<int32_t> keyword_selector(Kind k, const std::string &keyword) {
  const Keyword *w = lookup(k, upper(keyword));
  if (w == nullptr || !has_selector(k, w->id)) return std::nullopt;
  return w->id;
}

// Accepts either case: for KVIA_TRIGGER_TYPE, "every" gives 2. An empty result means the attribute
// has no such word, which is also the answer for attributes that take plain numbers.
std::optional<int32_t> value_word(int32_t id, const std::string &word) {
  std::string w = upper(word);
  for (const auto &v : kValueWords)
    if (v.id == id && w == v.word) return v.value;
  return std::nullopt;
}

// The reverse of value_word. It is empty for a value without a word, so the caller must be ready
// to show the number.
std::optional<std::string> word_of_value(int32_t id, int32_t value) {
  for (const auto &v : kValueWords)
    if (v.id == id && v.value == value) return std::string(v.word);
  return std::nullopt;
}

std::string selector_keyword(Kind k, int32_t id) {
  // A generic lambda, because the tables are arrays of different lengths and so of different
  // types. The return type is spelled out since one return gives a char pointer and the other a
  // string.
  auto scan = [&](const auto &table) -> std::string {
    for (const auto &w : table)
      if (w.id == id) return w.word;
    // An id without a keyword is given as its decimal number, which keyword_selector will not
    // translate back.
    return std::to_string(id);
  };
  switch (k) {
    case Kind::QMgr: return scan(kQMgrWords);
    case Kind::Process: return scan(kProcessWords);
    case Kind::Namelist: return scan(kNamelistWords);
    default: return scan(kQueueWords);
  }
}

}  // namespace zvo::qm
