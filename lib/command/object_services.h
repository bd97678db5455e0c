// What the object commands share: the object block with the requester's
// identity, the object-name insert of a failure reply, and the sequence
// of a change, copy or create.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "lib/command/frame.h"

namespace zvo::command {

// The object block every object service receives: the processor's type,
// the name (48 bytes, or null for one blank), the requester's user and
// security identifiers from the request's descriptor.
pcmSPI_OBJECT object_block(const pcmCOMMAND_CONTEXT *ctx, int32_t objectType, const char *name48);

// An error response carrying the object's name (up to its first blank) as
// the text insert of the message a script user sees.
void reply_with_name(pcmCOMMAND_CONTEXT *ctx, int32_t reason, const char *name48);

struct AttributeTable {
  const int32_t *ids;
  const int32_t *maxLengths;
  int32_t count;
};

enum class UpdateKind { Change, Copy, Create };

// Probe numbers of one processor (0: the check has no probe there).
struct UpdateProbes {
  uint32_t leadingBytes, leadingFound, leadingIntegers, leadingId, attributeCount, unnamedRefusal;
};

// One object kind's change, copy or create.
struct UpdateSpec {
  UpdateKind kind;
  uint32_t function;
  UpdateProbes probes;
  int32_t leadingIds[3];  // names first; the queue type last for queues
  int32_t leadingCount;
  int32_t minParms;
  int32_t maxParms;       // 0: chosen with the type (queues)
  bool queue;             // a queue type follows the names
  bool namelist;          // the attribute area is allocated, no integers pass
  int32_t attributeArea;  // bytes of the attribute string area
  int32_t objectType;     // not for queues
  AttributeTable table;   // not for queues
  const char *likeName;   // Create: the default object (not for queues)
};

// The outcome the object's own steps (notices) build on.
struct UpdateOutcome {
  bool serviceCalled = false;
  bool failed = false;
  int32_t serviceCc = 0;
  int32_t queueType = 0;
  char name[48] = {};     // the object acted on (Copy: the new one)
  bool clusteredBefore = false;
};

// Runs the shared sequence up to and including the service call and its
// replies. The hooks for queues: type selection and the before state.
using QueueTypeChoice = bool (*)(int32_t queueType, int32_t *objectType, AttributeTable *table,
                                 int32_t *maxParms, const char **likeName);
using BeforeState = bool (*)(pcmCOMMAND_CONTEXT *ctx, const UpdateSpec &spec, int32_t queueType,
                             int32_t replace, const char *name48);

UpdateOutcome run_update(pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *request,
                         const UpdateSpec &spec, QueueTypeChoice chooseType, BeforeState before,
                         int32_t *cc, int32_t *reason);

// Delete (and Clear) of one named object; returns the service's completion
// code, or -1 when the request was refused before the service.
struct DeleteSpec {
  uint32_t function;
  int32_t nameId;
  int32_t objectType;
};

// A request the processors can read at all: the arguments given and the
// message at least a header long (else 2/3008, nothing replied).
bool request_ok(pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *request, int32_t *cc, int32_t *reason);

// ParmCount within [min, max], else 3019 or 3020 replied and 2/3008.
bool parm_count_within(pcmCOMMAND_CONTEXT *ctx, int32_t parmCount, int32_t min, int32_t max, int32_t *cc,
                       int32_t *reason);

// The request's one name, unpacked and checked (probes 1 to 4), with the
// cursor after it. False when refused (replies sent, cc/reason set).
// firstProbe numbers the four checks (string bytes, identifiers,
// integers, the identifier) from there.
bool unpack_single_name(pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *request, uint32_t function,
                        int32_t nameId, int32_t parmCount, char *name48, int32_t *remaining, uint8_t **cursor,
                        int32_t *cc, int32_t *reason, uint32_t firstProbe = 1);

// A request of exactly one name and nothing after it.
bool unpack_only_name(pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *request, uint32_t function,
                      int32_t nameId, char *name48, int32_t *cc, int32_t *reason, uint32_t firstProbe = 1);

// Answers a service result: failure → reply (with the name insert for
// 2085 when name48 is given) and 2/3008; warning → 0 and its reason.
void answer_service(pcmCOMMAND_CONTEXT *ctx, int32_t serviceCc, int32_t serviceReason, const char *insertName48,
                    int32_t *cc, int32_t *reason);

// Sets the reply buffer's command code and parameter count, keeping the
// rest of the header as an inquiry left it.
void set_reply_header(pcmCOMMAND_CONTEXT *ctx, int32_t command, int32_t parmCount, bool fresh);

// Every attribute of the queue manager in one service call: character
// values first, then the integers, in the order of its selector table.
void inquire_queue_manager(pcmCOMMAND_CONTEXT *ctx, std::vector<uint8_t> *values, int32_t *cc, int32_t *reason);

// The temporary name-query object of one command: defined over a pattern,
// it gives the count and the names of the objects of one type that match.
class NameQuery {
 public:
  NameQuery(pcmCOMMAND_CONTEXT *ctx, const char *queryName);
  NameQuery(const NameQuery &) = delete;
  NameQuery &operator=(const NameQuery &) = delete;
  ~NameQuery() { remove(true); }

  bool define(int32_t objectType, const char *pattern48, int32_t *cc, int32_t *reason);
  int32_t count(int32_t *cc, int32_t *reason);
  void names(int32_t count, char *out, int32_t *cc, int32_t *reason);
  // Deletes the query; the log says so when that fails unless quiet (a
  // fatal reason already ended the command).
  void remove(bool quiet);

 private:
  pcmCOMMAND_CONTEXT *ctx_;
  char name_[48];
  bool defined_ = false;
};

struct MemFree {
  void operator()(void *p) const {
    if (p != nullptr) xcsFreeMem(kComponent, p);
  }
};

// Room for count names of 48 bytes: a local area for up to ten, else the
// allocator (false when it has none).
class NameArea {
 public:
  bool get(int32_t count, uint32_t function);
  char *data() { return data_; }

 private:
  char local_[480];
  std::unique_ptr<char, MemFree> heap_;
  char *data_ = nullptr;
};

}  // namespace zvo::command
