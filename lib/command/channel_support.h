// What the channel and cluster command processors share: the work
// structure of one command, error responses that carry a channel
// service's inserts, internal-failure probes, and the walk over the
// parameters of a request or response.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "lib/command/frame.h"
#include "zvo/channel.h"
#include "zvo/command.h"

namespace zvo::command::chl {

// The work structure a channel command hands to the channel services:
// made as cccAllocWork makes one (so it is on the process chain and has a
// token), then given the context's queue manager, connection and subpool
// and the requester's user identifier. The destructor lets the status
// table go and frees the work.
class CommandWork {
 public:
  explicit CommandWork(const pcmCOMMAND_CONTEXT *ctx);
  ~CommandWork();
  CommandWork(const CommandWork &) = delete;
  CommandWork &operator=(const CommandWork &) = delete;
  cccWORK *get() const { return work_; }
  cccWORK *operator->() const { return work_; }
  bool ok() const { return work_ != nullptr; }

 private:
  cccWORK *work_ = nullptr;
};

// An open channel definition file, closed on every way out; close()
// gives the close's own result where the caller wants it.
class ChannelDefFile {
 public:
  explicit ChannelDefFile(cccWORK *work) : work_(work) {}
  ~ChannelDefFile() { close(); }
  ChannelDefFile(const ChannelDefFile &) = delete;
  ChannelDefFile &operator=(const ChannelDefFile &) = delete;
  rrxCHANNEL_FILE_HANDLE **addr() { return &h_; }
  rrxCHANNEL_FILE_HANDLE *get() const { return h_; }
  uint32_t close() {
    uint32_t rc = 0;
    if (h_ != nullptr) rc = rrxCloseChannelDef(h_, work_);
    h_ = nullptr;
    return rc;
  }

 private:
  cccWORK *work_;
  rrxCHANNEL_FILE_HANDLE *h_ = nullptr;
};

// An error response while the context points at the inserts that
// describe it.
void send_error_with_inserts(pcmCOMMAND_CONTEXT *ctx, rrxERROR *inserts, int32_t reason, int32_t parameter = 0,
                             int32_t value = 0);

// Answers 3034, a channel of a type the command does not act on: the type
// as the first number of the inserts, the name (when there is one) as the
// text at position 1 or 3.
void answer_type_error(pcmCOMMAND_CONTEXT *ctx, int32_t type, const char *name, size_t n, int position,
                       int32_t parameter = 0, int32_t value = 0);

// Answers a channel service's failure with its mapped reason (and 1013 for
// a code without one), the work's error block as inserts; the mapped
// reason goes to LastReason and is returned.
int32_t answer_service_failure(pcmCOMMAND_CONTEXT *ctx, uint32_t rc, cccWORK *work);

// Unpacks the channel name that a channel command takes first (20 bytes,
// blank padded). The four consistency probes are numbered from
// first_probe. False when a response has been sent.
bool unpack_channel_name(pcmCOMMAND_CONTEXT *ctx, int32_t *remaining, uint8_t **cur, uint32_t function,
                         uint32_t first_probe, char name[20]);

// The channel type that an inquiry takes as an integer parameter; probes
// numbered from first_probe as the name's.
bool unpack_channel_type(pcmCOMMAND_CONTEXT *ctx, int32_t *remaining, uint8_t **cur, uint32_t function,
                         uint32_t first_probe, int32_t *type);

// 3019 or 3020 when the count is outside [min, max].
bool check_counts(pcmCOMMAND_CONTEXT *ctx, int32_t parm_count, int32_t min, int32_t max);

// Failure data with memory areas.
void failure_data(uint32_t function, uint32_t probe, uint32_t code, const xcsDUMPPTR *areas = nullptr,
                  uint32_t count = 0);

// A field of width n from text (blank padded, cut when longer).
void pad(char *field, size_t n, const char *text, size_t length);

// Length of a field's text up to its first blank or NUL.
size_t up_to_blank(const char *field, size_t n);

// True when every byte of the field is a blank or a NUL.
bool blank_field(const char *field, size_t n);

// An error block whose only insert is a text (first or third).
void inserts_with_name(rrxERROR *block, const char *name, size_t n, int position);

// A requested channel name cut into a prefix: at its first blank and at a
// '*'; length 20 when there is no '*'.
struct NamePrefix {
  char text[49] = {};
  size_t length = 0;   // compared bytes
  bool generic = false;
  size_t cut = 0;      // length of the name shown in inserts
};
NamePrefix channel_prefix(const char name[20]);

// Compares a stored name, cut at the prefix length and at its first blank,
// with the prefix.
bool prefix_matches(const NamePrefix &p, const char *name, size_t n);

// A parameter of a message, found by walking from the first one by the
// Lengths; null when the walk leaves the message.
struct ParmView {
  const uint8_t *at = nullptr;
  int32_t type = 0, length = 0, parameter = 0;
};
// The parameters of the message in buf (length bytes, header first) as
// far as they lie wholly inside it.
std::vector<ParmView> parameters_of(const uint8_t *buf, size_t length);

// The fresh header of a repository notice in the reply buffer: a command
// of the given code, every other field 0.
void fresh_header(pcmCOMMAND_CONTEXT *ctx, int32_t command);

// Appends parameters to a message being built.
size_t append_int(uint8_t *out, int32_t parameter, int32_t value);
size_t append_string(uint8_t *out, int32_t parameter, const char *text, int32_t length);

// Reasons of the channel commands.
inline constexpr int32_t kRcChannelTypeError = 3034;
inline constexpr int32_t kRcUnknownChannel = 4032;
inline constexpr int32_t kRcChannelExists = 4042;
inline constexpr int32_t kRcChannelNameError = 4044;
inline constexpr int32_t kRcObjectNotFound = 2085;

}  // namespace zvo::command::chl
