// Test fault injection shared by the stand-in libraries and server.
#include "zvo/fault.h"

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

// Keeps a process-wide table of armed faults, keyed by call name, and decides on a call whether it
// should fail and with what codes. Entries come from the KVZ_FAULTS variable, read once at first
// need, or from kvzFault, which replaces an entry of the same name. kvzFaultCheck counts the calls
// to a name and compares the count with the entry's window. The table, the counters and the
// env_read flag are touched only under the registry's lock; the atomic armed flag alone is read
// without it.
struct Fault {
  int32_t nth = 1;
  int32_t count = 1;  // 0: every call from nth on
  int32_t cc = 0;
  int32_t reason = 0;
  bool code_form = false;
  int64_t calls = 0;
};

struct Registry {
  std::mutex lock;
  std::unordered_map<std::string, Fault> faults;
  // Set by the first read of KVZ_FAULTS and also by a clear, so the variable is parsed at most
  // once and cannot bring back faults that were cleared.
  bool env_read = false;
  // Lets the calls of a process without faults pass without the lock:
  // 0 not yet known, 1 none armed, 2 some armed.
  std::atomic<int> armed{0};
};

Registry &registry() {
  static Registry r;
  return r;
}

// Accepts a number only when the whole text is consumed, so "12x" and "" fail. Base 0 lets "0x10"
// give 16, and "010" is octal 8. The copy gives strtoll the terminating NUL that a view lacks.
bool parse_int(std::string_view s, int64_t &out) {
  if (s.empty()) return false;
  std::string tmp(s);
  char *end = nullptr;
  errno = 0;
  long long v = std::strtoll(tmp.c_str(), &end, 0);
  if (errno != 0 || end == tmp.c_str() || *end != '\0') return false;
  out = v;
  return true;
}

// One entry: name[#nth][*count]=cc/reason or name[#nth][*count]=code.
// A malformed entry is ignored rather than failing unrelated calls.
bool parse_entry(std::string_view entry, std::string &name, Fault &f) {
  // For "open#3*2=2/7" the left side loses "*2" first and then "#3", leaving name "open", nth 3,
  // count 2, cc 2 and reason 7. The order matters: "open*2#3" is rejected, since "2#3" is not a
  // number. On failure f may be partly filled, so the caller must discard it.
  auto eq = entry.find('=');
  if (eq == std::string_view::npos) return false;
  std::string_view lhs = entry.substr(0, eq), rhs = entry.substr(eq + 1);
  auto star = lhs.find('*');
  if (star != std::string_view::npos) {
    int64_t v;
    if (!parse_int(lhs.substr(star + 1), v) || v < 0) return false;
    f.count = static_cast<int32_t>(v);
    lhs = lhs.substr(0, star);
  }
  auto hash = lhs.find('#');
  if (hash != std::string_view::npos) {
    int64_t v;
    if (!parse_int(lhs.substr(hash + 1), v) || v < 1) return false;
    f.nth = static_cast<int32_t>(v);
    lhs = lhs.substr(0, hash);
  }
  if (lhs.empty()) return false;
  name.assign(lhs);
  auto slash = rhs.find('/');
  int64_t a, b;
  if (slash != std::string_view::npos) {
    if (!parse_int(rhs.substr(0, slash), a) || !parse_int(rhs.substr(slash + 1), b)) return false;
    f.cc = static_cast<int32_t>(a);
    f.reason = static_cast<int32_t>(b);
  } else {
    if (!parse_int(rhs, a)) return false;
    f.code_form = true;
    // The code keeps its 32 bits in a signed field; injected() casts it back to unsigned, so
    // 0xFFFFFFFF is stored as -1 and comes out unchanged.
    f.reason = static_cast<int32_t>(static_cast<uint32_t>(a));
  }
  return true;
}

// The caller must hold r.lock. When a name occurs twice in the variable the later entry wins, and
// an empty entry, as in "a=1;;b=2", is skipped by parse_entry.
void read_env_locked(Registry &r) {
  if (r.env_read) return;
  r.env_read = true;
  const char *env = std::getenv("KVZ_FAULTS");
  if (env == nullptr) return;
  std::string_view all(env);
  while (!all.empty()) {
    auto semi = all.find(';');
    std::string_view entry = all.substr(0, semi);
    all = semi == std::string_view::npos ? std::string_view{} : all.substr(semi + 1);
    std::string name;
    Fault f;
    if (parse_entry(entry, name, f)) r.faults[name] = f;
  }
}

// Call with the lock held after a change to the table, so that the flag agrees with it. The flag
// leaves 0 only after KVZ_FAULTS has been read or a clear has ruled it out.
void note_armed(Registry &r) { r.armed.store(r.faults.empty() ? 1 : 2, std::memory_order_release); }

}  // namespace

extern "C" {

void kvzFault(const char *name, int32_t nth, int32_t count, int32_t cc, int32_t reason) {
  if (name == nullptr || *name == '\0') return;
  auto &r = registry();
  std::lock_guard g(r.lock);
  // The environment is read before the new entry is stored; otherwise a later first read could
  // overwrite this fault with one of the same name.
  read_env_locked(r);
  Fault f;
  f.nth = nth < 1 ? 1 : nth;
  f.count = count < 0 ? 1 : count;
  f.code_form = cc < 0;
  f.cc = cc < 0 ? 0 : cc;
  f.reason = reason;
  // Storing a new Fault also resets its call counter, so nth counts from this arming.
  r.faults[name] = f;
  note_armed(r);
}

void kvzFaultClear(void) {
  auto &r = registry();
  std::lock_guard g(r.lock);
  r.env_read = true;
  r.faults.clear();
  note_armed(r);
}

int32_t kvzFaultCheck(const char *name, int32_t *cc, int32_t *reason) {
  if (name == nullptr) return KVZ_FAULT_NONE;
  auto &r = registry();
  // Only 1 allows the short way out. At 0 the environment may still hold faults, so the first
  // check takes the lock and settles the flag.
  if (r.armed.load(std::memory_order_acquire) == 1) return KVZ_FAULT_NONE;
  std::lock_guard g(r.lock);
  read_env_locked(r);
  note_armed(r);
  if (r.faults.empty()) return KVZ_FAULT_NONE;
  auto it = r.faults.find(name);
  if (it == r.faults.end()) return KVZ_FAULT_NONE;
  Fault &f = it->second;
  int64_t call = ++f.calls;
  if (call < f.nth) return KVZ_FAULT_NONE;
  // With nth 3 and count 2, calls 3 and 4 fail and call 5 passes, since 5 >= 3 + 2. The entry
  // stays in the table and goes on counting.
  if (f.count != 0 && call >= f.nth + f.count) return KVZ_FAULT_NONE;
  if (cc) *cc = f.code_form ? 0 : f.cc;
  if (reason) *reason = f.reason;
  return f.code_form ? KVZ_FAULT_CODE : KVZ_FAULT_CC_REASON;
}

}  // extern "C"
