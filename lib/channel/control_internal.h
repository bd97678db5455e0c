// What channel control shares: its result codes, the queue-manager
// connection and queues it opens for one call, and the status-table walks
// of start and stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/channel/channel_internal.h"
#include "lib/channel/status_table.h"
#include "zvo/channel.h"
#include "zvo/cluster.h"
#include "zvo/kv.h"

namespace zvo::channel::ctl {

// Result codes
inline constexpr uint32_t kRcConnect = 0x20009508u;       // DZO9508
inline constexpr uint32_t kRcQueueOpen = 0x20009509u;     // DZO9509
inline constexpr uint32_t kRcQueueGet = 0x20009510u;      // DZO9510
inline constexpr uint32_t kRcQueuePut = 0x20009511u;      // DZO9511
inline constexpr uint32_t kRcClientConn = 0x20009502u;    // DZO9502
inline constexpr uint32_t kRcInUse = 0x20009514u;         // DZO9514
inline constexpr uint32_t kRcQMInquire = 0x20009530u;     // DZO9530
inline constexpr uint32_t kRcXmitQueueName = 0x20009531u; // DZO9531
inline constexpr uint32_t kRcXmitQueueSet = 0x20009532u;  // DZO9532
inline constexpr uint32_t kRcNotActive = 0x10009533u;     // DZO9533
inline constexpr uint32_t kRcNoServer = 0x20009539u;      // DZO9539
inline constexpr uint32_t kRcUnreachable = 0x20009550u;   // DZO9550
inline constexpr uint32_t kRcNoStorage = 0x20009211u;     // DZO9211
inline constexpr uint32_t kRcEnded = 0x20009999u;         // DZO9999
inline constexpr uint32_t kRcNoThreads = 0x20806059u;

inline bool failed(uint32_t rc) {
  uint32_t c = rc & 0xFF000000u;
  return c == 0x20000000u || c == 0x40000000u;
}

// A blank-padded field as text, trailing blanks and NULs cut.
std::string trimmed(const char *field, size_t n);
template <size_t N> std::string trimmed(const char (&f)[N]) { return trimmed(f, N); }
// The whole field, NULs stopped at, for inserts of fixed width.
std::string whole(const char *field, size_t n);
template <size_t N> std::string whole(const char (&f)[N]) { return whole(f, N); }

inline bool blank_name(const char *p) { return p[0] == ' ' || p[0] == '\0'; }

// The work's queue-manager connection for one call: connects when the work
// has none, and lets go at the end only of a connection this call made.
class Connection {
 public:
  Connection() = default;
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  ~Connection() { close(); }
  // 0, or 0x20009508 recorded (reason; queue-manager name).
  uint32_t open(cccWORK *work);
  void close();
  bool owned() const { return owned_; }
  // Keeps the connection past the end of the call.
  void release() { owned_ = false; }

 private:
  cccWORK *work_ = nullptr;
  bool owned_ = false;
};

// Connects a work that has no connection and marks it cccWF_DISCONNECT when
// the connection is its own; 0, or 0x20009508 recorded.
uint32_t connect_marked(cccWORK *work);

// Ends the connection connect_marked made (cccWF_DISCONNECT set).
void disconnect_marked(cccWORK *work);

// One queue opened for one call, closed at the end.
class Queue {
 public:
  Queue() = default;
  Queue(const Queue &) = delete;
  Queue &operator=(const Queue &) = delete;
  ~Queue() { close(); }
  // KVOPEN of queue name (48 bytes, or shorter NUL-terminated text) on the
  // named queue manager (null: this one); the completion code is returned.
  int32_t open(cccWORK *work, const char *name, size_t name_len, const char *qm, int32_t options,
               int32_t *reason);
  // Sets integer attributes; the completion code is returned.
  int32_t set(const int32_t *selectors, const int32_t *values, int32_t count, int32_t *reason);
  KVHOBJ handle() const { return h_; }
  bool is_open() const { return h_ != KVHO_UNUSABLE_HOBJ; }
  void close();

 private:
  cccWORK *work_ = nullptr;
  KVHOBJ h_ = KVHO_UNUSABLE_HOBJ;
};

// Learns the connected queue manager's name into the work when it begins
// with a blank or is empty. 0, 0x20009509 or 0x20009530 recorded (reason;
// the name twice).
uint32_t learn_qm_name(cccWORK *work);

// A definition read into the buffer every read uses.
struct DefBuffer {
  rrxCHANNEL_DEF def;
  unsigned char lists[rrxCHANNEL_DEF_BUFFER - rrxCHANNEL_DEF_FIXED];
};
static_assert(sizeof(DefBuffer) == rrxCHANNEL_DEF_BUFFER);

// Reads a channel's definition from the file (opened in mode for the read).
// found is set when the read gave no error of class 0x20/0x40; the error
// block's pending code is cleared afterwards. A failed open is returned.
uint32_t read_definition(cccWORK *work, const char *name, uint8_t mode, DefBuffer *buf, bool *found);

// Clears the work flag at the end when this call set it.
class ClusterDefFlag {
 public:
  explicit ClusterDefFlag(cccWORK *w) : w_(w) {}
  ~ClusterDefFlag() {
    if (set_) std::atomic_ref<uint32_t>(w_->WorkFlags).fetch_and(~cccWF_CLUSTER_DEF);
  }
  void set() {
    uint32_t before = std::atomic_ref<uint32_t>(w_->WorkFlags).fetch_or(cccWF_CLUSTER_DEF);
    if (!(before & cccWF_CLUSTER_DEF)) set_ = true;
  }
  bool on() const { return (std::atomic_ref<uint32_t>(w_->WorkFlags).load() & cccWF_CLUSTER_DEF) != 0; }

 private:
  cccWORK *w_;
  bool set_ = false;
};

// A channel's queue-manager object in the cluster cache, looked up for one
// call: the cache is connected for the call unless the caller gave a
// handle, and the object stays registered to the call until its end.
class ClusterLookup {
 public:
  ClusterLookup(cccWORK *work, void *given) : work_(work), h_(given) {}
  ClusterLookup(const ClusterLookup &) = delete;
  ClusterLookup &operator=(const ClusterLookup &) = delete;
  ~ClusterLookup();
  // 0 when the cache could be connected (the error block keeps the
  // failure otherwise).
  uint32_t connect();
  // The newest live object of the channel with a queue-manager flag of
  // qm_flags (TBD objects with include_tbd): 0 with object() set or null,
  // or the query's failure.
  uint32_t find(const char *name, uint32_t qm_flags, bool include_tbd);
  rfxCLUSTER_Q_MGR *object() const { return object_; }
  // Counts the channel's objects; the query's failure, or 0.
  uint32_t count(const char *name, uint32_t qm_flags, uint32_t *n);
  void *handle() const { return h_; }

 private:
  cccWORK *work_;
  void *h_;
  bool own_ = false;
  int32_t set_ = 0;
  rfxCLUSTER_Q_MGR *object_ = nullptr;
};

// Copies the channel definition of a cluster object into buf (the fixed
// part; the exit lists as far as buf holds them).
void copy_cluster_def(const rfxCLUSTER_Q_MGR *o, DefBuffer *buf);

// The public state of a cluster channel written into its object, and into
// the channel's other records when the object is not the live one.
void cluster_state(cccWORK *work, rfxCLUSTER_Q_MGR *o, const char *name, uint8_t state);

// The cluster-cache state rule: a session with a cache object (not a ping)
// writes the channel's state into it.
void session_cluster_state(cccWORK *work, uint8_t state);

// The entry at offset off of an attached table.
inline rrxSTATUS_ENTRY *entry_at(const TableView &t, uint32_t off) {
  return reinterpret_cast<rrxSTATUS_ENTRY *>(t.base + off);
}
inline bool good_eye(const rrxSTATUS_ENTRY *e) {
  return e->EyeCatcher[0] == 'R' && e->EyeCatcher[1] == 'S' && e->EyeCatcher[2] == 'T' && e->EyeCatcher[3] == 'E';
}
inline uint32_t in_use(const rrxSTATUS_ENTRY *e) { return __atomic_load_n(&e->InUse, __ATOMIC_ACQUIRE); }
void free_entry(rrxSTATUS_ENTRY *e);
inline void set_states(rrxSTATUS_ENTRY *e, uint8_t s) {
  rrxSTATUS_SYNC(e)->State = s;
  e->SavedState = s;
}
inline uint8_t state_of(const rrxSTATUS_ENTRY *e) { return rrxSTATUS_SYNC(const_cast<rrxSTATUS_ENTRY *>(e))->State; }

// Attaches the work to the status table when it is not yet.
uint32_t attach(cccWORK *work, uint32_t create);

// Runs a program of the installation's program directory with the
// arguments after argv[0] (argv[0] is the path, or the name when asked);
// failures are recorded (the path as first text) and returned.
uint32_t run_program(cccWORK *work, const char *name, const std::vector<std::string> &args, bool name_as_argv0,
                     uint32_t *pid);

// The process id of this process through the common services.
uint32_t this_pid(cccWORK *work);

}  // namespace zvo::channel::ctl
