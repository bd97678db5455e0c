// Arbitrary requests of a client to the stand-in queue manager: a real
// queue manager with its store, served by the server on its socket in this
// process, gets a connect and then the input's bytes as frames over a
// connection of its own. Every request is answered by exactly one whole
// reply, and a bad frame or request ends only its own connection: the
// server goes on serving the next input.
//
// One request is changed before it is sent, because it ends the server by
// design: a stop becomes an op no one serves.
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/qm_support.h"
#include "platform/qm/common/protocol.h"

namespace {

using zvo::qm::FrameHeader;
using zvo::qm::kFrameMagic;
using zvo::qm::kReplyBit;
using zvo::qm::Op;
using fuzz::kQm;
using fuzz::running;

constexpr uint32_t kUnservedOp = 0x7FFFFFFFu;

void append_frame(std::vector<uint8_t> &out, uint32_t op, const zvo::qm::Writer &payload) {
  FrameHeader h{kFrameMagic, op, static_cast<uint32_t>(payload.data().size())};
  const auto *b = reinterpret_cast<const uint8_t *>(&h);
  out.insert(out.end(), b, b + sizeof h);
  out.insert(out.end(), payload.data().begin(), payload.data().end());
}

// The connect every input starts with, as an administrator, so that every
// request of the input is reached.
std::vector<uint8_t> connect_frame() {
  zvo::qm::Writer w;
  w.str(kQm).i32(getpid()).u32(1).u32(1).str("qm_server_fuzz").u32(1).i32(0).i32(0).i32(0);
  std::vector<uint8_t> out;
  append_frame(out, static_cast<uint32_t>(Op::Connect), w);
  return out;
}

// Walks the frames as the server will read them, changing each stop; the
// number of whole frames, each of which must have its reply.
size_t defuse(std::vector<uint8_t> &stream) {
  size_t frames = 0;
  for (size_t at = 0; stream.size() - at >= sizeof(FrameHeader);) {
    FrameHeader h;
    std::memcpy(&h, stream.data() + at, sizeof h);
    if (h.magic != kFrameMagic || h.length > stream.size() - at - sizeof h) break;
    if (h.op == static_cast<uint32_t>(Op::AdminStop)) {
      h.op = kUnservedOp;
      std::memcpy(stream.data() + at, &h, sizeof h);
    }
    ++frames;
    at += sizeof h + h.length;
  }
  return frames;
}

int connect_server(const std::string &path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  for (int i = 0; i < 500; ++i) {
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0) return fd;
    usleep(10000);
  }
  fuzz::fault("the queue manager's socket does not answer");
}

// Whole replies, each marked as one, no more than one a request (and the
// one that answers a bad frame).
void check_replies(const std::vector<uint8_t> &replies, size_t requests) {
  size_t count = 0;
  for (size_t at = 0; at < replies.size();) {
    if (replies.size() - at < sizeof(FrameHeader)) fuzz::fault("a reply cut short");
    FrameHeader h;
    std::memcpy(&h, replies.data() + at, sizeof h);
    if (h.magic != kFrameMagic || (h.op & kReplyBit) == 0) fuzz::fault("a reply not framed as one");
    if (h.length > replies.size() - at - sizeof h) fuzz::fault("a reply cut short");
    at += sizeof h + h.length;
    ++count;
  }
  if (count > requests + 1) fuzz::fault("more replies than requests");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const fuzz::Running &r = running();
  std::vector<uint8_t> stream = connect_frame();
  if (data != nullptr) stream.insert(stream.end(), data, data + size);
  const size_t requests = defuse(stream);
  const int sock = connect_server(r.socket);
  std::vector<uint8_t> replies = fuzz::exchange(sock, stream);
  close(sock);
  check_replies(replies, requests);
  return 0;
}
