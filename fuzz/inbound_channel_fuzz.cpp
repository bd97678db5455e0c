// Arbitrary segments from the partner of an inbound conversation, served
// as the listener serves one: the responder accepts the session (its
// negotiation, and the security exchange when asked), then runs what the
// partner asked for, the receiver's loop (message segments, reassembly,
// confirmations, resets and resyncs) or the client-connection server (API
// flows, user ids, security). A queue manager of this process stands
// behind it, with a receiver channel FUZZ.RCVR and a server-connection
// channel FUZZ.SVRCONN defined. Whatever the partner sends, the responder
// ends, without a crash, an overrun or a hang.
//
// Input: segments, each a 16-bit length (little-endian) and its bytes. The
// conversation hands them out as the transport would: a TSH of at least
// 28 bytes whose length field is the segment's own, never longer than the
// conversation's largest; a segment without a TSH eye-catcher fails the
// receive, as a bad segment does. Answers are taken and dropped.
//
// One request is changed before it is served, because it waits by design:
// a get with wait whose wait option lies in its first segment loses the
// option; one whose first segment is too short to tell ends the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/channel_support.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/qm_support.h"
#include "lib/common/byte_order.h"
#include "lib/common/fields.h"
#include "zvo/channel.h"
#include "zvo/comms.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/mca.h"

namespace {

constexpr uint32_t kMaxData = 32768;
constexpr int kMaxSegments = 500;

struct Partner {
  std::vector<std::vector<uint8_t>> segments;
  size_t next = 0;
};
Partner *partner = nullptr;

uint32_t alloc_mem(cccWORK *, ccxCONV *, uint32_t, uint32_t size, void **out) {
  *out = std::malloc(size);
  return *out != nullptr ? 0 : ccxRC_ALLOC_FAILED;
}
uint32_t free_mem(cccWORK *, ccxCONV *, void *buffer) {
  std::free(buffer);
  return 0;
}
uint32_t send(cccWORK *, ccxCONV *, uint32_t, void *, uint32_t *) { return 0; }
uint32_t free_conv(cccWORK *, ccxCONV *, uint32_t *, uint32_t) { return 0; }
uint32_t set_buffers(cccWORK *, ccxCONV *, uint32_t) { return 0; }

uint32_t receive(cccWORK *work, ccxCONV *conv, uint32_t *length, void **buffer, uint32_t *) {
  *length = 0;
  *buffer = nullptr;
  if (partner->next >= partner->segments.size()) {
    rrxError(conv->pError, ccxRC_PARTNER_CLOSED, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    return ccxRC_PARTNER_CLOSED;
  }
  const std::vector<uint8_t> &seg = partner->segments[partner->next++];
  if (uint32_t rc = ccxAllocMem(work, conv, ccxMEM_RECEIVE, conv->MaxDataLength, buffer); rc != 0) return rc;
  std::memcpy(*buffer, seg.data(), seg.size());
  *length = static_cast<uint32_t>(seg.size());
  conv->RecvDataLen = conv->RecvDataUsed = *length;
  return 0;
}

// A get whose first segment asks to wait: the option goes (in either byte
// order). False when the first segment does not reach the options.
bool defuse_get(std::vector<uint8_t> &seg) {
  if (seg[9] != rriSEG_KVGET || (seg[10] & rriTSH_FIRST) == 0) return true;
  if (seg.size() < rriAPI_DATA_OFFSET + 8) return false;
  const uint32_t version = zvo::load_le32(seg.data() + rriAPI_DATA_OFFSET + 4);
  const bool big = version > 0xFFFF;
  const uint32_t md = (big ? zvo::load_be32(seg.data() + rriAPI_DATA_OFFSET + 4) : version) == 2 ? 364 : 324;
  const size_t options = rriAPI_DATA_OFFSET + md + 8;
  if (seg.size() < options + 4) return false;
  seg[options] &= static_cast<uint8_t>(~KVGMO_WAIT);
  seg[options + 3] &= static_cast<uint8_t>(~KVGMO_WAIT);
  return true;
}

// The segments of the input, as the transport delivers them.
bool split(const uint8_t *data, size_t size, Partner *out) {
  for (size_t at = 0; size - at >= 2 && out->segments.size() < kMaxSegments;) {
    size_t n = static_cast<size_t>(data[at]) | static_cast<size_t>(data[at + 1]) << 8;
    at += 2;
    n = std::min({n, size - at, size_t{kMaxData}});
    std::vector<uint8_t> seg(data + at, data + at + n);
    at += n;
    if (seg.size() < rriTSH_LENGTH) seg.resize(rriTSH_LENGTH, 0);
    static constexpr uint8_t kEbcdicTsh[4] = {0xE3, 0xE2, 0xC8, 0x40};
    if (std::memcmp(seg.data(), "TSH ", 4) != 0 && std::memcmp(seg.data(), kEbcdicTsh, 4) != 0) break;
    zvo::store_be32(seg.data() + 4, static_cast<uint32_t>(seg.size()));
    if (!defuse_get(seg)) break;
    out->segments.push_back(std::move(seg));
  }
  return true;
}

void setup() {
  static const bool done = [] {
    (void)fuzz::running();
    fuzz::quiet_stdout();
    const std::string ini = "CHANNELS:\n  MaxChannels=100\n";
    fuzz::write_file(zvo::qm::qm_ini_path(fuzz::kQm), reinterpret_cast<const uint8_t *>(ini.data()), ini.size());
    cccWORK *w = fuzz::channel_work();
    fuzz::define_channel(w, "FUZZ.RCVR", rrxCHLTYPE_RCVR);
    fuzz::define_channel(w, "FUZZ.SVRCONN", rrxCHLTYPE_SVRCONN);
    cccFreeWork(&w);
    return true;
  }();
  (void)done;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  setup();
  Partner p;
  split(data, size, &p);
  partner = &p;
  cccWORK *work = fuzz::channel_work();
  rrxERROR error{};
  std::memcpy(error.EyeCatcher, rrxERROR_EYECATCHER, 4);
  void *block = nullptr;
  if (cccGetMem(work, 8, 100, sizeof(ccxCONV), 0, &block) != 0) fuzz::fault("no conversation block");
  auto *conv = static_cast<ccxCONV *>(block);
  std::memset(conv, 0, sizeof *conv);
  std::memcpy(conv->EyeCatcher, ccxCONV_EYECATCHER, 4);
  conv->TransportType = ccxTT_TCP;
  conv->pError = &error;
  conv->MaxDataLength = kMaxData;
  zvo::set_field(conv->ConName, sizeof conv->ConName, "127.0.0.1");
  conv->Transport.AllocMem = alloc_mem;
  conv->Transport.FreeMem = free_mem;
  conv->Transport.Send = send;
  conv->Transport.Receive = receive;
  conv->Transport.FreeConv = free_conv;
  conv->Transport.SetBuffers = set_buffers;
  char qm[48];
  std::memset(qm, ' ', sizeof qm);
  std::memcpy(qm, fuzz::kQm, std::strlen(fuzz::kQm));
  (void)rrxResponder(work, qm, conv, 1);
  if (p.next > p.segments.size()) fuzz::fault("more segments received than the partner sent");
  cccFreeWork(&work);
  partner = nullptr;
  return 0;
}
