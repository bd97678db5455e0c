// Arbitrary bytes from a client's socket, as the queue manager reads them:
// frames until one is bad or the client is gone, and each payload taken
// apart by the reader in a pattern its op chooses, as requests are. Every
// read must stay inside its payload or fail with a protocol error, and a
// header that claims a large frame must not make the server hold that much
// memory before the bytes come.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "platform/qm/common/protocol.h"

namespace {

using zvo::qm::IoResult;
using zvo::qm::ProtocolError;
using zvo::qm::Reader;

void take_apart(uint32_t op, const std::vector<uint8_t> &payload) {
  Reader in(payload);
  try {
    for (int step = 0; step < 16 && in.left() > 0; ++step) {
      const size_t before = in.left();
      switch ((op >> (2 * step)) & 3u) {
        case 0: (void)in.u32(); break;
        case 1: {
          std::string s = in.str(48);
          if (s.size() > 48) fuzz::fault("a text longer than its bound");
          break;
        }
        case 2: {
          std::string_view v = in.bytes();
          if (v.size() > before) fuzz::fault("bytes beyond the payload");
          if (!v.empty() && (reinterpret_cast<const uint8_t *>(v.data()) < payload.data() ||
                             reinterpret_cast<const uint8_t *>(v.data()) + v.size() > payload.data() + payload.size()))
            fuzz::fault("bytes outside the payload");
          break;
        }
        default: {
          uint8_t block[40];
          in.block(block);
          break;
        }
      }
      if (in.left() >= before) fuzz::fault("a read that took nothing");
    }
  } catch (const ProtocolError &) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::fault("no socket pair");
  std::thread client([&] {
    for (size_t done = 0; done < size;) {
      ssize_t n = send(fds[1], data + done, size - done, MSG_NOSIGNAL);
      if (n <= 0) break;  // the server closed after a bad frame
      done += static_cast<size_t>(n);
    }
    shutdown(fds[1], SHUT_WR);
  });

  size_t frames = 0;
  std::vector<uint8_t> payload;
  for (;;) {
    uint32_t op = 0;
    IoResult r = zvo::qm::recv_frame(fds[0], op, payload);
    // A client holds no more of the server's memory than it sent (and the
    // growth of one read).
    if (payload.capacity() > 2 * size + (4u << 20)) fuzz::fault("a frame's buffer far larger than what was sent");
    if (r != IoResult::Ok) break;
    if (payload.size() > size) fuzz::fault("a payload longer than what was sent");
    if (++frames > size) fuzz::fault("more frames than bytes");
    take_apart(op, payload);
  }
  close(fds[0]);
  client.join();
  close(fds[1]);
  return 0;
}
