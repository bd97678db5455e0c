// Debug options: the letters after the debug prefix switch debug output of
// a work structure.
#include "lib/comms/debug.h"

#include "lib/common/trace_guard.h"
#include "lib/comms/control_pipe.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace zvo::comms {

// Turns a debug option string into bits in a work's DebugOptions. cccDebugOptions checks the
// prefix, then looks up each letter through find_debug_letter in this table, which also supplies
// the list printed for '?'. The work's two fields are changed atomically.
const DebugLetter kDebugLetters[] = {
    {'a', 0xFFFFFFFFu, "All"},
    {'b', 0x00000020u, "Comms Buffer"},
    {'c', 0x00000400u, "Comms"},
    {'d', 0x00000040u, "Comms Buffer Detail"},
    {'f', 0x00000800u, "FAP"},
    {'g', 0x00000001u, "General"},
    {'i', 0x00001000u, "Initiation (Triggering/Retry)"},
    {'m', 0x00000080u, "Memory Usage"},
    {'p', 0x00000100u, "Pipelining"},
    {'r', 0x00000200u, "Performance"},
    {'s', 0x00000010u, "Sequence Numbers"},
    {'t', 0x00000002u, "Message Transfer"},
    {'x', 0x00000004u, "Transactions"},
};
const size_t kDebugLetterCount = sizeof kDebugLetters / sizeof kDebugLetters[0];

const DebugLetter *find_debug_letter(char letter) {
  for (const auto &l : kDebugLetters) {
    if (l.letter == letter) return &l;
  }
  return nullptr;
}

}  // namespace zvo::comms

using namespace zvo::comms;

// After the prefix, "(bm)" gives 0x20 | 0x80 = 0xA0, as brackets are skipped. An unknown letter or
// '?' ends the scan with an error, but the letters before it stay in effect.
extern "C" ZVO_API uint32_t cccDebugOptions(cccWORK *work, const char *options) {
  zvo::TraceGuard tg(zvo::traceId(kPipeComponent, zvo::fn20::cccDebugOptions));
  try {
    if (work == nullptr || options == nullptr) return tg.exit(cccRC_BAD_DEBUG_OPTIONS);
    size_t prefix_len = std::strlen(kDebugPrefix);
    if (std::strlen(options) < prefix_len || std::memcmp(options, kDebugPrefix, prefix_len) != 0)
      return tg.exit(cccRC_BAD_DEBUG_OPTIONS);
    std::atomic_ref<uint32_t> flags(work->WorkFlags);
    std::atomic_ref<uint32_t> bits(work->DebugOptions);
    // The flag is set before the letters are read, so debugging stays on even when a letter is
    // then refused.
    flags.fetch_or(cccWF_DEBUG);
    const char *p = options + prefix_len;
    // The prefix alone switches debugging on and keeps the letters chosen earlier.
    if (*p == '\0') return 0;
    // Letters replace the earlier choice instead of adding to it.
    bits.store(0);
    for (; *p != '\0'; ++p) {
      if (*p == '(' || *p == ')') continue;
      if (const DebugLetter *l = find_debug_letter(*p)) {
        bits.fetch_or(l->bits);
        continue;
      }
      if (*p == '?') {
        std::fputs("Debug Options -\n", stdout);
        for (const auto &l : kDebugLetters) std::printf("  %c - %s\n", l.letter, l.meaning);
        std::fputs("\n", stdout);
      } else {
        std::printf("Unrecognised debug option '%c'\n", *p);
      }
      std::fflush(stdout);
      return tg.exit(cccRC_BAD_DEBUG_OPTIONS);
    }
    return 0;
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}
