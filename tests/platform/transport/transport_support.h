// What the transport tests share: a private data root, parameter blocks,
// a test responder that echoes every segment, and a listener run on a
// thread of the test.
#pragma once

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/transport_parms.h"
#include "zvo/comms.h"

namespace transporttest {

// KVZ_ROOT of the test's own; the transports come from the build.
class Environment : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes $KVZ_ROOT/qm.ini, the file of a block whose QMName is "*".
  void write_ini(const std::string &text);
  // A library directory of the test's own: KVZ_LIB names it and
  // KVZ_INSTALL an empty place, so only the links made here load.
  std::string library_dir();
  void link_library(const std::string &name, const std::string &target_file);

  std::string root_;
  std::string libdir_;
};

// A block preset as its builders do: every byte 0xFF, QMName "*" (no
// queue manager), the eye-catcher, TCP.
using zvo::test::set_connection_name;
using zvo::test::tcp_parms;

// A socket bound to the port on every address, or -1 (errno says why).
int bind_any(uint32_t port);
// A port nobody listens on just now.
uint32_t free_port();

// What the echo responder saw of one inbound conversation.
struct ResponderResult {
  uint32_t work_flags = 0;
  uint32_t debug_options = 0;
  uint32_t thread_flag = 0;
  bool close_on_exec = false;  // the accepted socket
  int segments = 0;
  std::vector<uint32_t> lengths;
  rrxERROR error{};  // of the receive that ended it
  std::string partner;
};
// The test responder: receives segments and sends each one back until a
// receive fails, then ends the conversation.
int32_t echo_responder(cccWORK *work, char *qm_name, ccxCONV *conv, uint32_t thread);
// Installs the echo responder and forgets earlier results.
void use_echo_responder();
// Waits for the nth (1-based) finished responder; false if it never came.
bool wait_responders(size_t n, std::vector<ResponderResult> *out);

// A conversation opened from the test.
struct Client {
  cccWORK *work = nullptr;
  ccxCONV *conv = nullptr;
  rrxERROR error{};
  ccxTRANSPORT_PARMS parms{};
  // Opens it, retrying while the partner is not listening yet.
  uint32_t open(const std::string &connection_name, int tries = 200);
  // Sends a segment of the length (header "TSH ", the rest a pattern) and
  // receives the answer into reply.
  uint32_t round_trip(uint32_t length, std::vector<unsigned char> *reply);
  // A round trip whose answer must be the segment sent, stamped with its
  // big-endian length.
  void expect_echo(uint32_t length);
  void close();
  ~Client() { close(); }
};

std::vector<unsigned char> segment(uint32_t length, unsigned char seed = 1);

// A listener started through ccxStartListener on a thread of its own,
// with a work that counts as connected (no queue manager needed).
class Listener {
 public:
  // A listener of a queue manager of its own, made in the test's data root
  // and ended with the listener: the listener asks its queue manager for
  // its name, so it needs a real one.
  explicit Listener(uint32_t port, uint32_t work_flags = 0, uint32_t debug_options = 1,
                    uint32_t max_pending = ccxNOT_SET32);
  // A listener whose work has no queue-manager connection: it connects to
  // the queue manager named.
  Listener(uint32_t port, const std::string &qm_name);
  ~Listener();
  // Sets the stop option on the listener's conversation and waits for the
  // listener to return; its result.
  uint32_t stop();
  uint32_t port() const { return port_; }
  // The listener has returned already (it could not listen).
  bool returned();
  // The listener work's error block, once it returned.
  const rrxERROR &error() const { return error_; }
  // The work's connection handle once it returned.
  uint32_t connection() const { return hconn_; }

 private:
  void start(uint32_t work_flags, uint32_t debug_options, const std::string &qm_name);
  uint32_t port_;
  uint32_t max_pending_ = ccxNOT_SET32;  // the TCP stanza's ListenerMaxPending when set
  std::string own_qm_;  // the queue manager made for this listener, if any
  std::mutex mutex_;
  cccWORK *work_ = nullptr;
  rrxERROR error_{};
  uint32_t hconn_ = 0;
  bool returned_ = false;
  uint32_t rc_ = 0;
  std::thread thread_;
};

}  // namespace transporttest
