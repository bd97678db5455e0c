// Arbitrary bytes from a conversation's partner: a TCP conversation opened
// through the loaded transport to a socket of this process on loopback,
// which sends the input and closes. Every segment received must be whole,
// framed and within the conversation's largest; the FAP lines and the comms
// trace ring record them, and the ring is read back as a dump reads it.
// Whatever the partner sends, the receives end with an error, never a
// crash, an overrun or a hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/common/byte_order.h"
#include "lib/comms/debug.h"
#include "lib/comms/stanzas.h"
#include "zvo/comms.h"
#include "zvo/transport.h"
#include "tests/support/transport_parms.h"

namespace {

constexpr int kMaxSegments = 1000;

struct Partner {
  int listener = -1;
  std::string name;  // the conversation's connection name
};

const Partner &partner() {
  static const Partner p = [] {
    const std::string &root = fuzz::data_root();
    if (getenv("KVZ_INSTALL") == nullptr) setenv("KVZ_INSTALL", ZVO_STAGE_DIR, 1);
    // Received segments go into a comms trace ring of this size.
    const std::string ini = "TCP:\n  CommsTraceBufferSize=3000\n";
    fuzz::write_file(root + "/qm.ini", reinterpret_cast<const uint8_t *>(ini.data()), ini.size());
    Partner made;
    made.listener = fuzz::loopback_listener(&made.name);
    return made;
  }();
  return p;
}

void check_segment(const ccxCONV *conv, const void *buffer, uint32_t length) {
  if (buffer == nullptr) fuzz::fault("a segment received without a buffer");
  if (length < ccxTSH_LENGTH || length > conv->MaxDataLength) fuzz::fault("a segment length out of its range");
  const auto *b = static_cast<const uint8_t *>(buffer);
  if (zvo::load_be32(b + 4) != length) fuzz::fault("a segment given with a length other than its own");
  // Every byte handed out must be there to read.
  std::vector<uint8_t> copy(b, b + length);
  if (copy.size() != length) fuzz::fault("a segment not copied whole");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Partner &peer = partner();
  cccWORK *work = fuzz::work();
  fuzz::Input in(data, size);
  const bool fap = in.flag();
  const std::string_view bytes = in.rest();
  std::atomic_ref<uint32_t>(work->WorkFlags).store(fap ? cccWF_DEBUG : 0);
  std::atomic_ref<uint32_t>(work->DebugOptions).store(fap ? 0x800u : 0);

  rrxERROR error{};
  std::memcpy(error.EyeCatcher, rrxERROR_EYECATCHER, 4);
  ccxTRANSPORT_PARMS parms = zvo::test::tcp_parms(peer.name);
  ccxCONV *conv = nullptr;
  uint32_t retry = 0;
  if (ccxNetworkInit(work, &parms, &conv, &error, 0) != 0) fuzz::fault("no conversation handle");
  if (ccxAllocConv(work, &parms, conv, &retry) != 0) fuzz::fault("the conversation did not connect");
  const int sock = accept4(peer.listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (sock < 0) fuzz::fault("the partner accepted nothing");

  std::thread sender([&] {
    for (size_t done = 0; done < bytes.size();) {
      ssize_t n = send(sock, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) break;  // the conversation ended after a bad segment
      done += static_cast<size_t>(n);
    }
    shutdown(sock, SHUT_WR);
  });

  size_t segments = 0;
  for (; segments < kMaxSegments; ++segments) {
    uint32_t length = 0;
    void *buffer = nullptr;
    if (ccxReceive(work, conv, &length, &buffer, &retry) != 0) break;
    check_segment(conv, buffer, length);
    ccxFreeMem(work, conv, buffer);
  }
  if (segments * ccxTSH_LENGTH > bytes.size()) fuzz::fault("more segments than the partner sent");
  if (std::memchr(error.Comment3, '\0', sizeof error.Comment3) == nullptr) fuzz::fault("an error text has no end");

  if (const cciCOMMS_TRACE *ring = work->pCommsTrace) {
    std::vector<uint8_t> copy(sizeof *ring + ring->Capacity);
    std::memcpy(copy.data(), ring, copy.size());
    (void)zvo::comms::comms_trace_lines(copy);
  }
  ccxFreeConv(work, conv, &retry, ccxFREE_TRANSPORT_2 | ccxFREE_RELEASE);
  sender.join();
  close(sock);
  return 0;
}
