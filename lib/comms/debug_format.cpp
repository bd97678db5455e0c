// Name patterns and hexadecimal lines of the debug requests.
#include "lib/comms/debug.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>

namespace zvo::comms {

namespace {
// Turns names, raw bytes, thread entries, the queue cache and the comms trace ring into text for
// debug output. The line builders return their strings in a vector and print nothing themselves.
// Formatted text goes through format_line, function ids through function_name, and raw bytes
// through hex_lines, which cuts them into rows for HexStr. Walks along cache chains and the trace
// ring have a step limit, so links that form a loop still end in output.
size_t bounded_length(const char *s, size_t n) {
  const void *z = std::memchr(s, '\0', n);
  return z == nullptr ? n : static_cast<size_t>(static_cast<const char *>(z) - s);
}

bool all_blank(const char *s, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (s[i] != ' ') return false;
  }
  return true;
}

char printable(unsigned char c) { return c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.'; }
}  // namespace

// Wildcard match that remembers only the last star, since an earlier star never has to take more
// once a later one is reached. Both lengths are upper limits, cut at the first NUL. For text
// "ABAC" and pattern "*AC", the star first takes nothing, fails at 'B', then takes "A" and then
// "AB", after which "AC" fits.
bool Match(const char *text, size_t text_len, const char *pattern, size_t pattern_len) {
  const size_t tn = bounded_length(text, text_len);
  const size_t pn = bounded_length(pattern, pattern_len);
  constexpr size_t kNone = static_cast<size_t>(-1);
  size_t ti = 0, pi = 0, star = kNone, mark = 0;
  for (;;) {
    if (pi < pn && pattern[pi] == '*') {
      // A star at the end takes whatever is left, even nothing.
      if (pi + 1 == pn) return true;
      star = pi++;
      mark = ti;
      continue;
    }
    if (pi < pn && ti < tn && (pattern[pi] == '?' || pattern[pi] == text[ti])) {
      ++pi;
      ++ti;
      continue;
    }
    // Blanks after the matched part are ignored, so a padded "ABC   " matches "ABC". Other
    // leftover text is not yet a failure, because a star may still take more.
    if (pi == pn && all_blank(text + ti, tn - ti)) return true;
    // Let the last star take one more character and try again.
    if (star != kNone && mark < tn) {
      ti = ++mark;
      pi = star + 1;
      continue;
    }
    return false;
  }
}

// The buffer must hold width + 1 bytes. When width exceeds two digits per byte, a blank follows
// each group of four bytes and a text column starts at two thirds of the width. With width 69 and
// 20 bytes, the last digit lands at index 43 and the text starts at 46.
void HexStr(const void *bytes, size_t count, char *buffer, size_t width) {
  static const char kDigits[] = "0123456789ABCDEF";
  const auto *b = static_cast<const unsigned char *>(bytes);
  std::memset(buffer, ' ', width);
  buffer[width] = '\0';
  const bool wide = width > 2 * count;
  for (size_t i = 0; i < count; ++i) {
    size_t pos = 2 * i + (wide ? i / 4 : 0);
    // Stop before a digit pair that does not fit whole; otherwise the second digit could overwrite
    // the terminator.
    if (pos + 1 >= width) break;
    buffer[pos] = kDigits[b[i] >> 4];
    buffer[pos + 1] = kDigits[b[i] & 0x0F];
  }
  if (!wide) return;
  const size_t text_at = 2 * width / 3;
  for (size_t i = 0; i < count && text_at + i < width; ++i) buffer[text_at + i] = printable(b[i]);
}

// A count of 45 gives rows of 20, 20 and 5 bytes. The width stays the same for a short last row,
// so its text column lines up with the others.
std::vector<std::string> hex_lines(const void *bytes, size_t count) {
  constexpr size_t kPerLine = 20, kWidth = 69;
  std::vector<std::string> lines;
  const auto *b = static_cast<const unsigned char *>(bytes);
  char buffer[kWidth + 1];
  for (size_t at = 0; at < count; at += kPerLine) {
    size_t n = count - at < kPerLine ? count - at : kPerLine;
    HexStr(b + at, n, buffer, kWidth);
    lines.emplace_back(buffer);
  }
  return lines;
}

std::string format_line(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  // The measuring pass uses up its argument list, so it gets a copy and leaves ap for the writing
  // pass.
  va_list copy;
  va_copy(copy, ap);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string line;
  if (n > 0) {
    line.resize(static_cast<size_t>(n));
    // The extra byte is the string's own terminator, which vsnprintf overwrites with another NUL.
    std::vsnprintf(line.data(), line.size() + 1, format, ap);
  }
  va_end(ap);
  return line;
}

std::string thread_prefix(int32_t pid, int32_t thread) { return format_line("%5d.%-5d ", pid, thread); }

std::string function_name(uint32_t component, uint32_t function) {
  const char *name = xtrGetFunction(component, function);
  if (name != nullptr) return format_line("%.32s", name);
  return format_line("Unknown (%d,0x%X)", static_cast<int>(component), function);
}

// The newest call is in the highest used slot, so the walk goes downwards, and without whole only
// that call is listed. A depth above 50 is treated as 50.
std::vector<std::string> stack_lines(int32_t pid, const xihTHREAD_ENTRY &thread, bool whole) {
  constexpr int32_t kMaxDepth = 50;
  std::vector<std::string> lines;
  int32_t depth = thread.StackDepth < kMaxDepth ? thread.StackDepth : kMaxDepth;
  const auto number = static_cast<int32_t>(thread.ThreadNumber);
  if (depth <= 0 || thread.Stack[depth - 1] == 0) {
    lines.push_back(format_line("%5d.%-5d No Stack", pid, number));
    return lines;
  }
  for (int32_t slot = depth - 1; slot >= 0; --slot) {
    uint32_t id = thread.Stack[slot];
    if (id == 0) break;
    // Twelve blanks equal the width of thread_prefix for ids of up to five digits, which keeps the
    // callers' names under the first one.
    std::string line = lines.empty() ? thread_prefix(pid, number) : std::string(12, ' ');
    line += function_name(xtrCOMPONENT_OF(id), xtrFUNCTION_OF(id));
    lines.push_back(std::move(line));
    if (!whole) break;
  }
  return lines;
}

// Tries up to 20 full codes, the five classes under each mix of the two middle bits. For 0x9208
// the first is 0x80C09208 and the second 0x40C09208.
std::string history_code_text(uint32_t low16) {
  if (low16 == 0) return "OK";
  // The slot kept only the low half of the code: try the likely upper
  // halves until the platform knows one.
  static const uint32_t kClasses[] = {0x80000000u, 0x40000000u, 0x20000000u, 0x10000000u, 0u};
  char buffer[128];
  std::string text;
  for (uint32_t internal : {0x00800000u, 0u}) {
    for (uint32_t half : {0x00400000u, 0u}) {
      for (uint32_t cls : kClasses) {
        const char *t = xtrFormatRC(cls | internal | half | low16, buffer, sizeof buffer);
        text = t != nullptr ? t : "";
        // A text ending in ')' counts as an unknown code and the search goes on; if all end that
        // way, the last one is returned.
        if (text.empty() || text.back() != ')') return text;
      }
    }
  }
  return text;
}

std::vector<std::string> history_lines(const xihTHREAD_ENTRY &thread) {
  std::vector<std::string> lines;
  int depth = 0;
  for (uint32_t slot = 0; slot < xihHISTORY_SIZE; ++slot) {
    uint32_t word = thread.History[slot];
    if (word == 0) break;
    // The low ten bits are the function and the next six the component: 0x5003 is function 3 of
    // component 20.
    std::string name = function_name((word >> 10) & 0x3Fu, word & 0x3FFu);
    if (xtrIS_ENTRY_WORD(word)) {
      // The depth is a minimum width for one blank, so depths 0 and 1 are indented alike.
      lines.push_back(format_line("%*s --> %s", depth, " ", name.c_str()));
      ++depth;
    } else {
      // An exit goes back to the depth of its entry before it is printed. The test keeps an exit
      // without a listed entry from making the depth negative.
      if (depth > 0) --depth;
      std::string code = history_code_text(word >> 16);
      lines.push_back(format_line("%*s <-- %s rc=%s", depth, " ", name.c_str(), code.c_str()));
    }
  }
  return lines;
}

std::optional<QueueCacheSnapshot> queue_cache_snapshot(const cccWORK &) {
  // The open-queue cache is the message channel agent's; until it keeps
  // one, every work's cache is empty.
  return std::nullopt;
}

std::vector<std::string> queue_cache_lines(int32_t pid, int32_t thread, const QueueCacheSnapshot *cache) {
  std::vector<std::string> lines;
  if (cache == nullptr) {
    lines.push_back(format_line("%5d.%-5d Cache %d of %d; MaxChain %d Free %d", pid, thread, 0, 0, 0, 0));
    return lines;
  }
  const auto &e = cache->entries;
  // Links are indexes into the entries; one outside them, such as -1, ends a walk.
  const auto valid = [&](int16_t i) { return i >= 0 && static_cast<size_t>(i) < e.size(); };
  int chained = 0, longest = 0, free_count = 0;
  for (int16_t head : cache->HashHeads) {
    int length = 0;
    int16_t prev = -1;
    for (int16_t i = head; valid(i) && static_cast<size_t>(length) <= e.size(); i = e[i].HashNext) {
      // Each entry must link back to the one just visited, and the first to -1. A wrong back link
      // is reported, but the walk goes on along the forward links.
      if (e[i].HashPrev != prev) lines.push_back(format_line("Corrupt hash chain:%.48s", e[i].QName));
      ++length;
      prev = i;
    }
    chained += length;
    if (length > longest) longest = length;
  }
  for (int16_t i = cache->FreeHead; valid(i) && static_cast<size_t>(free_count) <= e.size(); i = e[i].LruNext)
    ++free_count;
  lines.push_back(format_line("%5d.%-5d Cache %d of %d; MaxChain %d Free %d", pid, thread, chained,
                              static_cast<int>(cache->EntryCount), longest, free_count));
  int16_t last = -1;
  size_t walked = 0;
  for (int16_t i = cache->LruHead; valid(i) && walked <= e.size(); i = e[i].LruNext, ++walked) {
    char when[32] = {};
    auto t = static_cast<time_t>(e[i].LastUsed);
    char buf[64];
    // The text from ctime_r has its newline at index 24, which the precision cuts off.
    if (ctime_r(&t, buf) != nullptr) std::snprintf(when, sizeof when, "%.24s", buf);
    lines.push_back(format_line(" %.24s User[%.12s]", when, e[i].UserId));
    lines.push_back(format_line(" Qm[%.48s]", e[i].QMgrName));
    lines.push_back(format_line("  Q[%.48s]", e[i].QName));
    last = i;
  }
  // The forward walk must end at the recorded tail. An empty chain passes only with a tail of -1.
  if (last != cache->LruTail) lines.push_back(format_line("Corrupt age chain:%.48s", valid(last) ? e[last].QName : ""));
  return lines;
}

std::vector<std::string> comms_trace_lines(const std::vector<uint8_t> &ring) {
  std::vector<std::string> lines;
  cciCOMMS_TRACE head;
  if (ring.size() < sizeof head) return lines;
  std::memcpy(&head, ring.data(), sizeof head);
  const uint8_t *area = ring.data() + sizeof head;
  const uint32_t cap = head.Capacity;
  // The header's numbers are checked before they are used as offsets: the area must hold at least
  // one entry header, lie wholly inside ring and contain Oldest.
  if (cap < sizeof(cciCOMMS_TRACE_ENTRY) || ring.size() - sizeof head < cap || head.Oldest >= cap ||
      head.Used > cap)
    return lines;
  // In a wrapped ring the oldest entry is also where the walk ends, so the end can only be tested
  // after a step. Only a ring that has not wrapped can be found empty beforehand.
  const bool wrapped = head.Used >= cap;
  const uint32_t end = wrapped ? head.Oldest : head.Used;
  uint32_t at = head.Oldest;
  if (!wrapped && at == end) return lines;
  // Each entry is at least a header long, so this many steps cover the ring.
  for (size_t steps = 0; steps <= cap / sizeof(cciCOMMS_TRACE_ENTRY); ++steps) {
    // An entry header has to lie in one piece before the end of the area; only the data may wrap.
    if (at + sizeof(cciCOMMS_TRACE_ENTRY) > cap) {
      lines.push_back(format_line("  Corrupt comms trace @%u", at));
      return lines;
    }
    cciCOMMS_TRACE_ENTRY entry;
    std::memcpy(&entry, area + at, sizeof entry);
    std::string line = format_line("  %s %d bytes @%d", entry.Type == cciCT_RECEIVED ? "<---" : "--->",
                                   static_cast<int>(entry.DataLength), static_cast<int>(at));
    // An entry size of zero would leave the position unchanged, so the walk ends here.
    if (entry.EntrySize == 0 || entry.DataLength == 0) {
      lines.push_back(line + " :Zero length entry detected");
      return lines;
    }
    lines.push_back(std::move(line));
    // Data that runs past the end of the ring goes on at its start.
    const uint32_t data_at = at + static_cast<uint32_t>(sizeof entry);
    // With a capacity of 1000, data at 980 and a length of 50, 20 bytes come from here and 30 from
    // the start of the area.
    const uint32_t first = entry.DataLength < cap - data_at ? entry.DataLength : cap - data_at;
    for (auto &l : hex_lines(area + data_at, first)) lines.push_back(std::move(l));
    const uint32_t rest = entry.DataLength - first;
    if (rest > cap) {
      lines.push_back("  Data too large");
      return lines;
    }
    for (auto &l : hex_lines(area, rest)) lines.push_back(std::move(l));
    // The sum is made in 64 bits so that a large EntrySize cannot overflow before the remainder is
    // taken.
    at = static_cast<uint32_t>((static_cast<uint64_t>(at) + entry.EntrySize) % cap);
    if (at == end) return lines;
  }
  lines.push_back("  Corrupt comms trace");
  return lines;
}

}  // namespace zvo::comms
