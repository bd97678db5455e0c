// libzvo_r's side of a connection to kvqmd: the socket, the table of
// connection handles of the process, and the calling thread's connection.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <map>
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

// What a get answers.
struct GetAnswer {
  int32_t cc = 0;
  int32_t reason = 0;
  KVMD md{};
  KVGMO gmo{};
  int32_t data_length = 0;
  int32_t queue_empty = 0;
  std::vector<uint8_t> data;  // at most the buffer's length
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
  // A get of the whole descriptor and options: handed a message an earlier
  // get of the same selection brought with it, when there is one, else
  // asked of the server. False when the connection is broken.
  bool get(KVHOBJ hobj, const KVMD &md, const KVGMO &gmo, int32_t buffer_length, GetAnswer &a);
  // A put the server granted: sent without waiting, its answer worked out
  // here into md, pmo, cc and reason. False when there is no grant for it
  // (the put is then asked of the server); broken says the connection
  // broke on the way.
  bool put_granted(KVHOBJ hobj, KVMD &md, KVPMO &pmo, const void *data, size_t length, int32_t &cc,
                   int32_t &reason, bool &broken);
  // A put asked of the server (KVPUT on hobj with options): the reply, and
  // from it what the server grants for the puts after it.
  bool put(KVHOBJ hobj, int32_t options, int32_t md_version, int32_t pmo_version, const Writer &request,
           std::vector<uint8_t> &reply);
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
  bool call_locked(Op op, const Writer &request, std::vector<uint8_t> &reply);
  // Sends a frame after the held ones; false, the connection broken, when
  // it could not.
  bool send_locked(Op op, const std::vector<uint8_t> &payload);
  // Sends the held frames alone.
  bool flush_locked();
  // After a write of the held frames, which are gone either way.
  bool sent(bool ok);
  void break_locked();
  bool get_local(KVHOBJ hobj, const KVMD &md, const KVGMO &gmo, int32_t buffer_length, GetAnswer &a);
  uint32_t prefetch_wanted(KVHOBJ hobj, int32_t options) const;

  // The messages the last get brought, for gets that repeat its selection;
  // the server holds them for this connection until it hears of anything
  // but a Took.
  struct Brought {
    uint64_t seq;
    KVMD md;
    int32_t queue_empty;
    std::vector<uint8_t> data;
  };
  struct Selection {
    KVHOBJ hobj = 0;
    int32_t options = 0;
    int32_t match = 0;
    uint8_t msg_id[24]{};
    uint8_t correl_id[24]{};
    int32_t md_version = 0;
    int32_t gmo_version = 0;
    char resolved_q[48]{};
  };
  Selection selection_;
  std::deque<Brought> brought_;
  // Gets of each handle since its last other request (current) and in the
  // run before (previous): how many a get asks to bring.
  struct Run {
    uint32_t previous = 0;
    uint32_t current = 0;
  };
  std::map<KVHOBJ, Run> runs_;
  // What the last put of a handle was granted: as many puts with its
  // options, answered with its resolved names and the queue manager's
  // limits, their context and ids made as the server makes them.
  struct Grant {
    KVHOBJ hobj = 0;
    int32_t remaining = 0;
    int32_t options = 0;
    int32_t md_version = 0;
    int32_t pmo_version = 0;
    PutGrantTerms terms{};
    char resolved_q[48]{};
    char resolved_qm[48]{};
  };
  Grant grant_;
  // Whole frames of granted puts under syncpoint not sent yet: nothing of
  // them can be seen before the commit, which carries them to the server
  // with it (or any other request does, or enough of them to be worth a
  // write of their own). A client that dies with them held loses only a
  // unit of work that is backed out.
  Writer held_;
  static constexpr size_t kHeldBytes = 64 * 1024;

  std::mutex lock_;
  int fd_ = -1;
  FrameReader frames_;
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
