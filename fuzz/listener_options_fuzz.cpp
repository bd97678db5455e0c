// Arbitrary command lines of the listener program: the input's NUL bytes
// part its arguments. Whatever they hold, the options end up in the block
// within their ranges or are refused with the usage.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zvo/comms.h"

namespace {

constexpr size_t kMaxArgs = 64;

// The program keeps argv for a restart of the listener; it lives until the
// next input.
std::vector<std::string> args;
std::vector<char *> argv;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  cccWORK *w = fuzz::work();
  args.assign(1, "runkvlsr");
  fuzz::Input in(data, size);
  while (!in.empty() && args.size() < kMaxArgs) args.push_back(in.text());
  argv.clear();
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  ccxTRANSPORT_PARMS p;
  std::memset(&p, 0xFF, sizeof p);
  std::memcpy(p.EyeCatcher, ccxTRANSPORT_PARMS_EYECATCHER, 4);
  std::memset(p.QMName, ' ', sizeof p.QMName);
  w->ErrorBlock = rrxERROR{};
  uint32_t rc = cciParseListenerParms(static_cast<int32_t>(args.size()), argv.data(), &p, &w->ErrorBlock, w);

  if (rc == 0) {
    if (p.TransportType != ccxTT_TCP && p.TransportType != ccxNOT_SET16) fuzz::fault("an unknown transport taken");
    if (p.TransportType == ccxTT_TCP && p.Tcp.Port != ccxNOT_SET32 && (p.Tcp.Port < 1 || p.Tcp.Port > 65535))
      fuzz::fault("a port out of range taken");
    if (p.TransportType == ccxTT_TCP && p.Tcp.ListenerBacklog != ccxNOT_SET32 &&
        (p.Tcp.ListenerBacklog < 1 || p.Tcp.ListenerBacklog > 0x7FFFFFFF))
      fuzz::fault("a backlog out of range taken");
  }
  if (std::memchr(w->ErrorBlock.Comment1, '\0', sizeof w->ErrorBlock.Comment1) == nullptr)
    fuzz::fault("an error insert has no end");
  std::atomic_ref<uint32_t>(w->WorkFlags).store(0);
  return 0;
}
