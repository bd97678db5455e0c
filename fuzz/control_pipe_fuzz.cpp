// Arbitrary bytes sent to this process's own job monitor over its control
// pipe, as any process of an allowed user can: a stream of messages with
// lengths, commands and debug requests of every kind. The monitor must
// answer with whole messages and close the connection, never crash, overrun
// or stop answering. A channel-like work structure with a session is in
// the chain, so that debug requests and their name filters find one.
//
// Two requests are changed before they are sent, because they end or stall
// this process by design: an end request (the process exits) becomes an
// unknown command, and a kill of our own work (it never parks, so the kill
// waits its full time) is aimed at no work instead.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/comms/job.h"
#include "tests/lib/comms/pipe_support.h"
#include "zvo/comms.h"
#include "zvo/cs.h"

namespace {

constexpr uint16_t kUnknownCommand = 6;

uint16_t u16_at(const std::vector<uint8_t> &b, size_t at) {
  uint16_t v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

struct Process {
  cccWORK *work = nullptr;
  std::unique_ptr<pipe_test::FakeSession> session;
};

Process &process() {
  static Process p = [] {
    Process made;
    setenv("DZO_RESTART_LISTENER", "N", 1);
    zvo::comms::ThreadedChannels.store(1);
    made.work = fuzz::work();
    made.session = std::make_unique<pipe_test::FakeSession>("FUZZ.CHANNEL");
    made.work->pSess = made.session->rses();
    std::memset(made.work->QMName, ' ', sizeof made.work->QMName);
    std::memcpy(made.work->QMName, "FUZZQM", 6);
    // The pipe's file goes with the process, as cccJobStart arranges for
    // a channel process.
    std::atexit([] { zvo::comms::remove_global_pipe(); });
    HTHREAD thread = 0;
    if (xcsCreateThread(&thread, xcsCT_SERVICE | xcsCT_DETACHED, cccJobMonitor, nullptr) != 0)
      fuzz::fault("the job monitor did not start");
    for (int i = 0;; ++i) {
      int32_t sock = -1;
      if (cccProcessConnect(static_cast<int32_t>(getpid()), &sock) == 0) {
        cccProcessDisconnect(sock);
        break;
      }
      if (i == 2000) fuzz::fault("the control pipe never answered");
      usleep(10000);
    }
    return made;
  }();
  return p;
}

// Walks the messages as the monitor will read them and changes the two
// requests that would end or stall this process.
void defuse(std::vector<uint8_t> &stream, uint32_t own_token) {
  for (size_t at = 0; at + cccPROCESS_MSG_HEADER <= stream.size();) {
    const auto length = static_cast<int16_t>(u16_at(stream, at));
    if (length < static_cast<int16_t>(cccPROCESS_MSG_HEADER) || length > static_cast<int16_t>(cccPROCESS_MSG_MAX)) return;
    const uint16_t command = u16_at(stream, at + 2);
    if (command == cccPC_END) std::memcpy(stream.data() + at + 2, &kUnknownCommand, 2);
    if (command == cccPC_KILL) {
      const size_t tokens = at + offsetof(cccPROCESS_MSG, Body.Works.WorkAddr);
      for (size_t t = tokens; t + 4 <= at + static_cast<size_t>(length) && t + 4 <= stream.size(); t += 4) {
        uint32_t v;
        std::memcpy(&v, stream.data() + t, 4);
        if (v == own_token) {
          v = own_token + 1;
          std::memcpy(stream.data() + t, &v, 4);
        }
      }
    }
    at += static_cast<size_t>(length);
  }
}

// Everything the monitor sends is whole messages of its kinds.
void check_replies(const std::vector<uint8_t> &replies) {
  size_t at = 0;
  while (at < replies.size()) {
    if (replies.size() - at < cccPROCESS_MSG_HEADER) fuzz::fault("a reply cut short");
    const uint16_t length = u16_at(replies, at);
    if (length < cccPROCESS_MSG_HEADER || length > cccPROCESS_MSG_MAX) fuzz::fault("a reply of a bad length");
    if (replies.size() - at < length) fuzz::fault("a reply cut short");
    const uint16_t command = u16_at(replies, at + 2);
    // A header alone with command 9 is the answer to a request of code 9,
    // which is not served.
    if (command == cccPC_DEBUG_OUTPUT && length > cccPROCESS_MSG_HEADER &&
        std::memchr(replies.data() + at + cccPROCESS_MSG_HEADER, '\0',
                                                     length - cccPROCESS_MSG_HEADER) == nullptr)
      fuzz::fault("a debug output line without its end");
    at += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Process &p = process();
  std::vector<uint8_t> stream(data, data + (data == nullptr ? 0 : size));
  defuse(stream, p.work->WorkToken);
  int32_t sock = -1;
  if (cccProcessConnect(static_cast<int32_t>(getpid()), &sock) != 0) fuzz::fault("the monitor is gone");
  std::vector<uint8_t> replies = fuzz::exchange(sock, stream);
  cccProcessDisconnect(sock);
  check_replies(replies);
  return 0;
}
