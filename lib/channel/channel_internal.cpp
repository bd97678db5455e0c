/*
 * Passes the component's errors to the error block and its failures to the failure recorder, with
 * bad_block doing both for a refused argument and returning the code to hand on.
 */
#include "lib/channel/channel_internal.h"

namespace zvo::channel {

void record(cccWORK *work, uint32_t code, int32_t rc1, int32_t rc2, const char *text1, const char *text2,
            const char *text3) {
  if (work == nullptr) return;
  rrxError(&work->ErrorBlock, code, rc1, rc2, text1 ? rrxLEN_STRING : 0, text1, text2 ? rrxLEN_STRING : 0,
           text2, text3 ? rrxLEN_STRING : 0, text3);
}

uint32_t bad_block(cccWORK *work, uint32_t function) {
  record(work, kRcBadBlock);
  failure_record(function, 0, kRcBadBlock);
  return kRcBadBlock;
}

void failure_record(uint32_t function, uint32_t probe, uint32_t code, const char *title, const void *area,
                    uint32_t length) {
  xcsDUMPPTR dump{};
  uint32_t count = 0;
  // Without an area, count stays 0 and the recorder gets a null pointer instead of the empty
  // block.
  if (area != nullptr) {
    xcsBuildDumpPtr(&dump, title, area, length);
    count = 1;
  }
  xcsPRDC(kComponent, function, probe, code, no_inserts(), count ? &dump : nullptr, count);
}

}  // namespace zvo::channel
