// Arbitrary bytes as the parameters of a command message for the frame's
// walker and its integer-list reader: whatever the counts and lengths say,
// the walk stays inside the message, accounts for every byte it steps
// over, and stores no more than its areas hold.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zvo/command.h"

namespace {

// Identifiers of every kind the processors accept: names, integers, the
// namelist's names, an exit list, FORCE and REPLACE.
const int32_t kAllowed[] = {2016, 20, 2013, 10, 2020, 3509, 2010};
const int32_t kMaxLengths[] = {48, 4, 64, 4, 48, 128, 48};
const int32_t kPairs[] = {2012, 4040, 15, 4041, 0, 0};
const int32_t kValid[] = {1, 2, 3, 5, 1009};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::data_root();
  if (size < 4) return 0;
  // The first bytes choose the count, the options and the string area.
  const int32_t parmCount = data[0] % 12;
  const bool force = (data[1] & 1) != 0;
  const bool replace = (data[1] & 2) != 0;
  const int32_t capacity = (data[2] & 1) != 0 ? 600 : 60;
  const bool list = (data[3] & 1) != 0;
  std::vector<uint8_t> msg(data + 4, data + size);

  // Responses are dropped: a put that failed before is not tried again.
  pcmCOMMAND_CONTEXT ctx{};
  ctx.hConn = 0xFFFFFFFFu;
  ctx.ReplyPutFailed = 1;
  ctx.Command = pcmCMD_CHANGE_Q;

  const int32_t total = static_cast<int32_t>(msg.size());
  int32_t remaining = total;
  uint8_t *start = msg.data();
  uint8_t *cursor = start;
  int32_t cc = -1, reason = -1;
  if (list) {
    int32_t count = -1;
    const int32_t *values = nullptr;
    pcmUnpackIntList(&ctx, &remaining, &cursor, 1009, 1002, 5, kValid, &count, &values, &cc, &reason);
    if (cc == 0) {
      const bool inMessage = values != nullptr && reinterpret_cast<const uint8_t *>(values) >= start &&
                             reinterpret_cast<const uint8_t *>(values + count) <= start + total;
      if (values != kValid && !inMessage) fuzz::fault("list values outside the message");
      if (count < 0) fuzz::fault("a negative list count");
    }
  } else {
    int32_t f = force ? 1 : 0, r = replace ? 1 : 0, found = -1, ints = -1, bytes = capacity;
    int32_t ids[7] = {}, values[7] = {};
    std::vector<char> strings(static_cast<size_t>(capacity) + 8, '\x5A');
    pcmUnpackMsgParms(&ctx, parmCount, &remaining, &cursor, 7, kAllowed, kPairs, kMaxLengths, &f, &r, &found, ids,
                      &ints, values, &bytes, strings.data(), &cc, &reason);
    if (found < 0 || found > 7 || ints < 0 || ints > 7) fuzz::fault("counts outside the tables");
    if (bytes < 0 || bytes > capacity) fuzz::fault("strings beyond the area");
    for (size_t i = static_cast<size_t>(capacity); i < strings.size(); ++i) {
      if (strings[i] != '\x5A') fuzz::fault("written past the string area");
    }
    if (f != 0 && f != 1) fuzz::fault("a FORCE value other than 0 or 1");
    if (r != 0 && r != 1) fuzz::fault("a REPLACE value other than 0 or 1");
  }
  if (cc != 0 && cc != 2) fuzz::fault("a completion code other than 0 or 2");
  if (cc == 2 && reason != pcmRC_COMMAND_FAILED) fuzz::fault("a failure without its reason");
  if (remaining < 0 || cursor < start || cursor > start + total) fuzz::fault("the cursor left the message");
  if ((cursor - start) + remaining != total) fuzz::fault("bytes stepped over are not accounted for");
  return 0;
}
