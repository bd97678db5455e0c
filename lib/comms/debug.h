// Debug options and debug requests inside the library: the letters, the
// name patterns, the hexadecimal lines and the line makers of the dumpers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zvo/comms.h"
#include "zvo/trace.h"

namespace zvo::comms {

// A debug-option string begins with these 8 characters.
inline constexpr const char *kDebugPrefix = "Trenkold";

struct DebugLetter {
  char letter;
  uint32_t bits;
  const char *meaning;
};
extern const DebugLetter kDebugLetters[];
extern const size_t kDebugLetterCount;
const DebugLetter *find_debug_letter(char letter);

// A storage dump shows at most this many bytes.
inline constexpr uint32_t kMaxStorageDump = 64 * 1024;
// A comms trace size set by a request is cut to this.
inline constexpr int32_t kMaxCommsTraceSize = 16 * 1024 * 1024;
// A comms trace ring larger than this is not copied for a dump.
inline constexpr uint32_t kMaxRingDump = 64 * 1024 * 1024;
// Bound of every chain walk through another thread's structures.
inline constexpr size_t kMaxChainLinks = 1000000;

// The text ends at text_len or its first NUL, the pattern likewise; "*"
// matches any run, "?" any one character; text left over when the pattern
// is used up matches only when it is blanks.
bool Match(const char *text, size_t text_len, const char *pattern, size_t pattern_len);

// Fills buffer (width + 1 bytes) with width blanks and a NUL, then the
// bytes in hexadecimal and, when there is room, as characters.
void HexStr(const void *bytes, size_t count, char *buffer, size_t width);

// The lines DumpHex writes for the bytes: 20 a line, width 69.
std::vector<std::string> hex_lines(const void *bytes, size_t count);

// printf into a string.
std::string format_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

// "%5d.%-5d " of every line about one thread.
std::string thread_prefix(int32_t pid, int32_t thread);

// The name a function identifier's component and number give, or
// "Unknown (%d,0x%X)".
std::string function_name(uint32_t component, uint32_t function);

// Call stack of a thread entry (whole: every slot, else the top one).
std::vector<std::string> stack_lines(int32_t pid, const xihTHREAD_ENTRY &thread, bool whole);
// The history ring of a thread entry.
std::vector<std::string> history_lines(const xihTHREAD_ENTRY &thread);
// Text of the code a history slot keeps the low 16 bits of.
std::string history_code_text(uint32_t low16);

// The open-queue cache as a dump sees it.
struct QueueCacheSnapshot {
  static constexpr int kHashChains = 307;
  struct Entry {
    int16_t LruNext = -1, LruPrev = -1, HashNext = -1, HashPrev = -1;
    uint32_t LastUsed = 0;
    char QName[48] = {};
    char QMgrName[48] = {};
    char UserId[12] = {};
  };
  uint32_t EntryCount = 0;
  int16_t LruHead = -1, LruTail = -1, FreeHead = -1;
  int16_t HashHeads[kHashChains];
  std::vector<Entry> entries;  // EntryCount of them
  QueueCacheSnapshot() {
    for (auto &h : HashHeads) h = -1;
  }
};
// The work's open-queue cache, or nullopt when it has none.
std::optional<QueueCacheSnapshot> queue_cache_snapshot(const cccWORK &work);
std::vector<std::string> queue_cache_lines(int32_t pid, int32_t thread, const QueueCacheSnapshot *cache);

// A comms trace ring (its 16-byte header and data area) as dump lines,
// after the conversation's heading line.
std::vector<std::string> comms_trace_lines(const std::vector<uint8_t> &ring);

}  // namespace zvo::comms
