// Arbitrary bytes as a channel definition file: opened, listed, read,
// updated, added to and deleted from through the definition file's calls.
// Nothing may crash, overrun or hang, whatever the file holds.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zvo/channel.h"

namespace {

// The definition file's directory: the target's own data root.
const std::string &fuzz_dir() {
  // Runs once per process, on the first input. KVCHLLIB has to be set before the open, which
  // passes only the bare name FUZZ.DAT.
  static const std::string dir = [] {
    const std::string &root = fuzz::data_root();
    setenv("KVCHLLIB", root.c_str(), 1);
    return root;
  }();
  return dir;
}

// Aligned so the raw bytes can be viewed as a definition; 12000 still fits the 16-bit length the
// calls take.
struct DefBuffer {
  alignas(8) unsigned char bytes[12000];
  rrxCHANNEL_DEF *def() { return reinterpret_cast<rrxCHANNEL_DEF *>(bytes); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string path = fuzz_dir() + "/FUZZ.DAT";
  // An undo file left by the previous input must not affect this one; having none is fine.
  unlink((path + ".undo").c_str());
  fuzz::write_file(path, data, size);

  rrxERROR error{};
  cccWORK *work = nullptr;
  if (cccAllocWork(&error, &work) != 0) return 0;
  rrxCHANNEL_FILE_HANDLE *h = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, "FUZZ.DAT", &h, work) == 0) {
    DefBuffer d;
    std::vector<std::string> names;
    uint16_t len = sizeof d.bytes;
    uint32_t rc = rrxGetFirstChannelDef(h, nullptr, &len, d.def(), work);
    // Two nonzero codes also keep the browse going, but add no name. The cap of 200 ends it even
    // if the file's records never do.
    for (int n = 0; n < 200 && (rc == 0 || rc == 0x10809902u || rc == 0x20009516u); ++n) {
      if (rc == 0) names.emplace_back(d.def()->ChannelName, 20);
      work->ErrorBlock.RetCode = 0;
      // The length is passed by pointer, so it is set back to the full buffer before each call.
      len = sizeof d.bytes;
      rc = rrxGetNextChannelDef(h, &len, d.def(), work);
    }
    // Updates wait until the browse is over, so they cannot disturb its position.
    for (const std::string &name : names) {
      work->ErrorBlock.RetCode = 0;
      len = sizeof d.bytes;
      if (rrxReadChannelDef(h, name.data(), 0, &len, d.def(), work) != 0) continue;
      d.def()->BatchSize += 1;
      // The length comes from arbitrary bytes: one above the maximum becomes 6, smaller ones are
      // written as read.
      if (d.def()->ExitListsLen > rrxEXIT_LISTS_MAX) d.def()->ExitListsLen = 6;
      rrxWriteChannelDef(h, d.def(), work);
    }
    work->ErrorBlock.RetCode = 0;
    std::memset(d.bytes, 0, sizeof d.bytes);
    std::memcpy(d.def()->ChannelName, "FUZZ.NEW.CHANNEL    ", 20);
    d.def()->Version = 6;
    d.def()->StrucLen = 1648;
    d.def()->ExitListsLen = 6;
    // Fills bytes 1780 to 1785, as many as ExitListsLen gives.
    std::memset(d.bytes + 1780, 1, 6);
    rrxWriteChannelDef(h, d.def(), work);
    len = sizeof d.bytes;
    if (rrxReadChannelDef(h, d.def()->ChannelName, 0, &len, d.def(), work) == 0)
      rriDeleteChannelDef(h, d.def(), work);
    rrxCloseChannelDef(h, work);
  }
  cccFreeWork(&work);
  return 0;
}
