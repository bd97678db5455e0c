// Objects' attributes: which selectors each kind of object has, their
// types, lengths, ranges and defaults, and how a set of attributes is
// checked, stored and read back.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zvo/kv.h"

namespace zvo::qm {

enum class Kind : int32_t {
  QMgr = 1,
  Local = 2,
  Model = 3,
  Alias = 4,
  Remote = 5,
  Process = 6,
  Namelist = 7,
};

bool is_queue(Kind k);
const char *kind_name(Kind k);
// KVIA_Q_TYPE of a queue kind.
int32_t queue_type(Kind k);
// The object type of the object services (LPI_OT_*).
int32_t service_type(Kind k);
// The like-object a new object of a kind copies: SYSTEM.DEFAULT.*.
const char *default_object(Kind k);

struct AttrSpec {
  int32_t id;
  int32_t length;  // 0: an integer
  int32_t min;
  int32_t max;
};
// The spec of a selector, or null when the queue manager has no such one.
const AttrSpec *attr_spec(int32_t id);
inline bool is_int_selector(int32_t id) { return id < KVCA_FIRST; }

// Selectors of a kind in inquiry order, and whether define and alter may
// set each.
const std::vector<int32_t> &selectors_of(Kind k);
bool has_selector(Kind k, int32_t id);
bool settable(Kind k, int32_t id);
// Settable through KVSET on an open queue.
bool kvset_selector(int32_t id);

struct Value {
  bool is_int = true;
  int32_t i = 0;
  std::string s;  // blank padded to the attribute's length
};
using Attrs = std::map<int32_t, Value>;

// The built-in values of a kind, from which the SYSTEM.DEFAULT objects are
// made.
Attrs builtin_defaults(Kind k);

// One attribute change as asked by a caller: an integer or a text.
struct AttrChange {
  int32_t id;
  bool is_int;
  int32_t i;
  std::string s;
};

// Checks and applies changes to attrs of an object of kind k. Each change
// gets its reason: 0, KVRC_SELECTOR_NOT_FOR_TYPE (2068) for a selector the
// kind does not have or that cannot be set, KVRC_ATTR_VALUE_ERROR (4005)
// for a bad value. Nothing is applied unless every change is good.
bool apply_changes(Kind k, Attrs &attrs, const std::vector<AttrChange> &changes,
                   std::vector<int32_t> &reasons);

class Writer;
class Reader;
// One value or change on the wire and in the store.
void write_value(Writer &w, const Value &v);
Value read_value(Reader &r);
void write_changes(Writer &w, const std::vector<AttrChange> &changes);
std::vector<AttrChange> read_changes(Reader &r);

std::vector<uint8_t> encode_attrs(const Attrs &attrs);
// False when the bytes are damaged.
bool decode_attrs(const uint8_t *p, size_t n, Attrs &attrs);

// kvqm's attribute keywords: KEYWORD(value). Returns the selector, and the
// integer meaning of value words (ENABLED, YES, FIFO ...).
std::optional<int32_t> keyword_selector(Kind k, const std::string &keyword);
std::optional<int32_t> value_word(int32_t id, const std::string &word);
// The word of an integer value, as the command scripts show it.
std::optional<std::string> word_of_value(int32_t id, int32_t value);
std::string selector_keyword(Kind k, int32_t id);

}  // namespace zvo::qm
