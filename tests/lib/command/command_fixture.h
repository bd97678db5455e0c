// Running command processors for real: a queue manager, a connection, a
// reply queue the responses are put on, and builders and readers of
// structured messages.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/qm_fixture.h"
#include "zvo/command.h"

namespace zvo::test {

// A structured message built parameter by parameter.
class Msg {
 public:
  explicit Msg(int32_t command, int32_t type = pcmTYPE_COMMAND);
  Msg &integer(int32_t id, int32_t value);
  Msg &string(int32_t id, const std::string &text, int32_t strLength = -1);  // -1: the text's length
  Msg &int_list(int32_t id, const std::vector<int32_t> &values);
  Msg &string_list(int32_t id, const std::vector<std::string> &items, int32_t strLength);
  // Raw bytes appended as they are (a damaged parameter), counted or not.
  Msg &raw(const std::vector<uint8_t> &bytes, bool counted = true);
  Msg &parm_count(int32_t count);  // overrides the count kept so far
  std::vector<uint8_t> &bytes() { return bytes_; }
  pcmCMD_HEADER *header() { return reinterpret_cast<pcmCMD_HEADER *>(bytes_.data()); }
  uint32_t size() const { return static_cast<uint32_t>(bytes_.size()); }

 private:
  void bump();
  std::vector<uint8_t> bytes_;
};

// One parameter of a response, as read back.
struct Parm {
  int32_t type = 0;
  int32_t id = 0;
  int32_t value = 0;                  // integers
  std::string text;                   // strings (trailing blanks and NULs dropped)
  std::vector<int32_t> values;        // integer lists
  std::vector<std::string> items;     // string lists (trailing blanks dropped)
};

struct Response {
  pcmCMD_HEADER header{};
  std::vector<Parm> parms;
  std::vector<uint8_t> bytes;
  const Parm *find(int32_t id) const;
  int32_t int_of(int32_t id, int32_t otherwise = -999) const;
  std::string text_of(int32_t id) const;
};

// Parses one structured message; false when its parameters do not walk.
bool parse_response(const uint8_t *data, size_t length, Response *out);

// A queue manager with a connection, a reply queue and a context whose
// responses go to that queue.
class CommandBench {
 public:
  explicit CommandBench(const std::string &qm = "CMDQM");
  ~CommandBench();
  CommandBench(const CommandBench &) = delete;
  CommandBench &operator=(const CommandBench &) = delete;

  struct Outcome {
    uint32_t result = 0;
    int32_t cc = -1;
    int32_t reason = -1;
    std::vector<Response> responses;
  };
  // Runs the processor on the message as the command server does (context
  // Command from the header, sequence numbers from 1) and collects the
  // responses from the reply queue.
  Outcome run(pcmPROCESSOR_FN processor, Msg &msg);
  Outcome run(Msg &msg);  // through the processor table

  pcmCOMMAND_CONTEXT &context() { return ctx_; }
  KVMD &request_md() { return request_md_; }
  KVMD &reply_md() { return reply_md_; }
  uint32_t hconn() const { return hconn_; }
  QueueManagerProcess &qm() { return *qm_; }
  const std::string &reply_queue() const { return reply_q_; }

  // Every message now on a queue, removed (raw bytes).
  std::vector<std::vector<uint8_t>> drain(const std::string &queue);
  // The repository notices now on the cluster command queue, removed;
  // each one must walk.
  std::vector<Response> notices();
  int32_t depth(const std::string &queue);
  void put(const std::string &queue, const std::string &data);
  // A local queue defined through the object services (attrs integer ids).
  void define_local(const std::string &name, const std::vector<std::pair<int32_t, int32_t>> &ints = {});
  // One integer attribute of a queue, through the object services.
  int32_t queue_int(const std::string &name, int32_t selector, int32_t *reason = nullptr);
  std::string queue_string(const std::string &name, int32_t selector, int32_t length, int32_t *reason = nullptr);
  bool queue_exists(const std::string &name);

 private:
  std::unique_ptr<QueueManagerProcess> qm_;
  uint32_t hconn_ = 0xFFFFFFFFu;
  uint32_t hreply_ = 0xFFFFFFFFu;
  std::string reply_q_ = "CMD.TEST.REPLY";
  pcmCOMMAND_CONTEXT ctx_{};
  KVMD request_md_{};
  KVMD reply_md_{};
  KVPMO reply_pmo_{};
  std::vector<uint8_t> reply_buffer_;
  std::vector<uint8_t> command_buffer_;
};

// The reason of each response of an outcome, in order.
std::vector<int32_t> reasons(const CommandBench::Outcome &o);

// A loopback TCP port free at the time of the call, 0 when none was had.
int free_port();
// Whether something accepts a connection on the loopback port.
bool accepts(int port);

}  // namespace zvo::test
