// Arbitrary answers to a session this side starts: a client-connection
// channel opens a TCP conversation through the loaded transport to a
// partner of this process on loopback, which answers the INITIAL it is
// sent with the input's bytes and closes. The initiating side negotiates
// (protocol level, sizes, heartbeat, conversion, security) on whatever
// comes back; it ends with a session or an error, never a crash, an
// overrun or a hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/channel_support.h"
#include "fuzz/fuzz_support.h"
#include "lib/channel/channel_def.h"
#include "lib/common/fields.h"
#include "zvo/channel.h"
#include "zvo/comms.h"
#include "zvo/mca.h"

namespace {

struct Partner {
  int listener = -1;
  std::string name;
};

const Partner &partner() {
  static const Partner p = [] {
    const std::string &root = fuzz::data_root();
    if (getenv("KVZ_INSTALL") == nullptr) setenv("KVZ_INSTALL", ZVO_STAGE_DIR, 1);
    fuzz::quiet_stdout();
    const std::string ini = "CHANNELS:\n  MaxChannels=100\n";
    fuzz::write_file(root + "/qmgrs/" + fuzz::kQm + "/qm.ini", reinterpret_cast<const uint8_t *>(ini.data()),
                     ini.size());
    Partner made;
    made.listener = fuzz::loopback_listener(&made.name);
    return made;
  }();
  return p;
}

std::vector<uint8_t> client_definition(const std::string &conname) {
  zvo::channel::AutoTemplate t = zvo::channel::auto_template_def();
  std::vector<uint8_t> bytes(rrxCHANNEL_DEF_FIXED + 8, 0);
  std::memcpy(bytes.data(), t.bytes, rrxCHANNEL_DEF_FIXED);
  auto *d = reinterpret_cast<rrxCHANNEL_DEF *>(bytes.data());
  zvo::set_field(d->ChannelName, "FUZZ.SVRCONN");
  d->ChlType = rrxCHLTYPE_CLNTCONN;
  d->TransportType = rrxTRPTYPE_TCP;
  zvo::set_field(d->ConName, conname);
  zvo::set_field(d->ShortConName, conname);
  d->MaxMsgLength = 1 << 20;
  d->ExitListsLen = 0;
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Partner &peer = partner();
  std::vector<uint8_t> def = client_definition(peer.name);
  cccWORK *work = fuzz::channel_work();
  std::thread answerer([&] {
    // A session start that never connects leaves nothing to answer.
    pollfd p{peer.listener, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return;
    const int sock = accept4(peer.listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) return;
    // The input follows whatever this side sent first.
    (void)fuzz::exchange(sock, std::vector<uint8_t>(data, data + size));
    close(sock);
  });
  (void)rriInitSess(work, reinterpret_cast<rrxCHANNEL_DEF *>(def.data()), rriINIT_CHANNEL);
  if (work->pSess != nullptr) {
    uint32_t initiator = 0;
    rriFreeSess(reinterpret_cast<rrxCHANNEL_DEF *>(def.data())->ChannelName, work, &initiator);
  }
  answerer.join();
  cccFreeWork(&work);
  return 0;
}
