// Arbitrary debug-option strings: only the known letters may switch bits,
// and a string that is refused says so.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "lib/comms/debug.h"
#include "zvo/comms.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using zvo::comms::kDebugPrefix;
  cccWORK *w = fuzz::work();
  fuzz::Input in(data, size);
  // Most inputs are given the prefix, so the letters themselves are reached.
  const bool prefixed = in.flag();
  std::string options = (prefixed ? std::string(kDebugPrefix) : std::string()) + in.text();

  std::atomic_ref<uint32_t>(w->WorkFlags).store(0);
  std::atomic_ref<uint32_t>(w->DebugOptions).store(0x5A5A5A5Au);
  uint32_t rc = cccDebugOptions(w, options.c_str());
  const uint32_t bits = std::atomic_ref<uint32_t>(w->DebugOptions).load();

  const size_t plen = std::strlen(kDebugPrefix);
  const bool has_prefix = options.size() >= plen && options.compare(0, plen, kDebugPrefix) == 0;
  if (!has_prefix && rc == 0) fuzz::fault("options without the prefix taken");
  if (rc != 0 && rc != cccRC_BAD_DEBUG_OPTIONS) fuzz::fault("an unknown result");
  if (rc == 0 && options.size() > plen) {
    uint32_t want = 0;
    for (size_t i = plen; i < options.size(); ++i) {
      if (const auto *l = zvo::comms::find_debug_letter(options[i])) want |= l->bits;
    }
    if (bits != want) fuzz::fault("debug bits other than the letters give");
  }
  return 0;
}
