// Arbitrary synchronisation records of the older layouts, as a scratch pad
// or the synchronisation queue may still hold them: each is recognised by
// its own contents and converted in place, in a buffer exactly as long as
// the caller says it is. One channel, FUZZ.SDR, is defined, so a record
// that names it converts all the way.
//
// Input: bytes 0 and 1 are the buffer's size (little-endian); the rest is
// the record, of which as much as fits is the data given.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/channel_support.h"
#include "fuzz/fuzz_support.h"
#include "lib/channel/sync_records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static cccWORK *work = [] {
    (void)fuzz::data_root();
    fuzz::quiet_stdout();
    cccWORK *w = fuzz::channel_work();
    fuzz::define_channel(w, "FUZZ.SDR", rrxCHLTYPE_SDR);
    return w;
  }();
  if (size < 2) return 0;
  uint16_t room = static_cast<uint16_t>(data[0] | data[1] << 8);
  data += 2, size -= 2;
  std::vector<uint8_t> record(std::max<size_t>(room, 1), 0);
  const uint32_t length = static_cast<uint32_t>(std::min<size_t>(size, room));
  std::memcpy(record.data(), data, length);
  work->ErrorBlock = rrxERROR{};
  uint16_t max_size = room;
  (void)zvo::channel::ConvertSyncRecord(work, length, &max_size, record.data());
  return 0;
}
