// libzvo_r's side of a connection to kvqmd: the socket, the table of
// connection handles of the process, and the calling thread's connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/qm/common/protocol.h"
#include "zvo/kv.h"

namespace zvo::qm {

struct ConnectOptions {
  bool admin = false;
  int32_t options = 0;   // of the connect block
  int32_t options2 = 0;
  int32_t binding = 0;   // of the connect-options block
};

class ClientConnection {
 public:
  ~ClientConnection();
  ClientConnection(const ClientConnection &) = delete;
  ClientConnection &operator=(const ClientConnection &) = delete;

  // Connects to queue manager qm (blank, empty or "*": the default).
  // Fills cc and reason; null on failure.
  static std::shared_ptr<ClientConnection> open(const std::string &qm, const ConnectOptions &options,
                                                int32_t &cc, int32_t &reason);

  // One request and its reply. False when the connection is broken; it
  // stays broken.
  bool call(Op op, const Writer &request, std::vector<uint8_t> &reply);
  // Sends a request and waits for the server to close the connection
  // (the stop of the queue manager). False when it could not be sent.
  bool call_until_closed(Op op, const Writer &request, std::vector<uint8_t> &reply);
  void close();
  // Forgets the socket without telling the server: a forked child's copy.
  void abandon();

  const std::string &qm_name() const { return qm_; }
  int32_t ccsid() const { return ccsid_; }
  pid_t server_pid() const { return server_pid_; }
  int32_t adopt_handle() const { return adopt_handle_; }
  int32_t binding() const { return binding_; }
  bool broken() const { return fd_ < 0; }

 private:
  ClientConnection() = default;
  std::mutex lock_;
  int fd_ = -1;
  std::string qm_;
  int32_t ccsid_ = 0;
  pid_t server_pid_ = 0;
  int32_t adopt_handle_ = -1;
  int32_t binding_ = 0;
};

// The connections of this process, by handle.
KVHCONN register_connection(std::shared_ptr<ClientConnection> c);
std::shared_ptr<ClientConnection> find_connection(KVHCONN h);
void forget_connection(KVHCONN h);
// The calling thread's connection, if it has a live one.
KVHCONN thread_connection();
void set_thread_connection(KVHCONN h);

// The queue manager a name means: itself, or the default for a blank,
// empty or "*" name. Empty when there is no default.
std::string resolve_qm_name(const std::string &name);

// A fault armed for a verb: true with cc and reason filled.
bool injected(const char *verb, int32_t *cc, int32_t *reason);

}  // namespace zvo::qm
