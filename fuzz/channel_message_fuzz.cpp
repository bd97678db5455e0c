// Arbitrary messages of the kinds the channel initiator takes off its
// initiation queue: a channel command message (start a channel, start a
// cluster's channels), a trigger message, and a channel completion message
// with the descriptor it came with. Each is handed over in a buffer exactly
// as long as the message, so a read past it is seen; no channel is
// defined, so nothing the message names is started.
//
// Input: byte 0 chooses the kind; for a completion message the next 364
// bytes are its descriptor; the rest is the message.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/channel_support.h"
#include "fuzz/fuzz_support.h"
#include "lib/channel/channel_commands.h"
#include "lib/channel/initiator.h"
#include "zvo/kv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static cccWORK *work = [] {
    (void)fuzz::data_root();
    fuzz::quiet_stdout();
    return fuzz::channel_work();
  }();
  if (size < 1) return 0;
  const uint8_t kind = data[0] % 3;
  ++data, --size;
  KVMD md = KVMD_DEFAULT;
  if (kind == 2) {
    const size_t n = std::min(size, sizeof md);
    std::memcpy(&md, data, n);
    data += n, size -= n;
  }
  std::vector<uint8_t> message(data, data + size);
  const uint32_t length = static_cast<uint32_t>(message.size());
  const void *p = message.empty() ? static_cast<const void *>(&md) : message.data();
  work->ErrorBlock = rrxERROR{};
  switch (kind) {
    case 0: (void)zvo::channel::ctl::read_command(p, length, work); break;
    case 1: (void)zvo::channel::ctl::trigger(work, p, length); break;
    default: (void)zvo::channel::ctl::completion(work, &md, p, length); break;
  }
  return 0;
}
