// kvqmd's connections: the listening socket, one thread per connection,
// the decoding of requests, waiting gets, and the stop of the server.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/qm/common/protocol.h"
#include "platform/qm/server/queue_manager.h"

namespace zvo::qm {

// Requests beyond the queue API are served by handlers that their own
// files register at start-up (a static object calling register_handler).
// A handler runs under the queue manager's lock and writes the whole reply,
// completion code and reason first.
struct RequestContext {
  QueueManager &qm;
  Connection &conn;
};
using RequestHandler = void (*)(RequestContext &, Reader &, Writer &);
bool register_handler(Op op, RequestHandler handler);

// The pieces every reply and many requests are made of.
inline Writer &put_result(Writer &w, const Result &r) { return w.i32(r.cc).i32(r.reason); }

// A count and that many integers; a count above 4096 is a malformed request.
inline std::vector<int32_t> read_ints(Reader &in, const char *too_many = "too many values") {
  uint32_t n = in.u32();
  if (n > 4096) throw ProtocolError(too_many);
  std::vector<int32_t> v(n);
  for (auto &x : v) x = in.i32();
  return v;
}

inline Writer &put_ints(Writer &w, const std::vector<int32_t> &v) {
  w.u32(static_cast<uint32_t>(v.size()));
  for (int32_t x : v) w.i32(x);
  return w;
}

class Server {
 public:
  explicit Server(QueueManager &qm) : qm_(qm) {}
  ~Server();
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;

  // Makes the socket at path (mode 0660). False with a reason in error.
  bool listen(const std::string &path, std::string &error);
  // Serves until stopped; returns once every application connection has
  // ended. The connections that asked for the stop stay until finish().
  void run();
  // Closes the remaining connections: their clients learn that the queue
  // manager has ended.
  void finish();
  // Asks the server to stop: quiesce (false) or immediately (true).
  void request_stop(bool immediate);

 private:
  struct Session;
  void accept_one();
  void serve(std::shared_ptr<Session> s);
  // Decodes one request and writes its reply; false ends the connection.
  bool dispatch(Session &s, uint32_t op, Reader &in, Writer &out);
  bool do_get(Session &s, Reader &in, Writer &out);
  bool peer_allowed(uid_t uid, gid_t gid) const;
  void shutdown_connections(bool all);
  void wait_threads(bool except_exit_waiters);
  void set_busy(Session &s, bool busy);
  bool socket_is_ours() const;

  QueueManager &qm_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;
  std::string socket_path_;
  // The socket made by listen(); checked every kSocketCheckMs.
  dev_t socket_dev_ = 0;
  ino_t socket_ino_ = 0;
  static constexpr int kSocketCheckMs = 1000;
  std::atomic<bool> stop_asked_{false};
  std::atomic<bool> immediate_{false};
  std::mutex threads_lock_;
  std::condition_variable threads_cv_;
  size_t active_threads_ = 0;
  std::vector<std::shared_ptr<Session>> sessions_;  // under threads_lock_
  uint32_t next_connection_ = 1;
};

}  // namespace zvo::qm
