// What the code that moves messages shares inside the library: the work's
// flag word, error recording, blank fields, the session facts the putting
// and dead-letter code reads, and the state changes of a channel.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "zvo/channel.h"
#include "zvo/comms.h"
#include "zvo/kv.h"

namespace zvo::mca::flow {

inline constexpr uint16_t kComponent = 20;

// Memory ids of the blocks this area takes from a work.
inline constexpr uint32_t kMemQueueCache = 37;
inline constexpr uint32_t kMemDeadLetter = 38;
inline constexpr uint32_t kMemLargeBuffer = 39;
inline constexpr uint32_t kMemRecvBuffer = 40;
inline constexpr uint32_t kMemSyncCopy = 41;

inline uint32_t work_flags(cccWORK *w) { return std::atomic_ref<uint32_t>(w->WorkFlags).load(); }
inline bool has_flag(cccWORK *w, uint32_t f) { return (work_flags(w) & f) != 0; }
inline void set_flag(cccWORK *w, uint32_t f) { std::atomic_ref<uint32_t>(w->WorkFlags).fetch_or(f); }
inline void clear_flag(cccWORK *w, uint32_t f) { std::atomic_ref<uint32_t>(w->WorkFlags).fetch_and(~f); }

// A text insert of a fixed-width field: its whole width.
struct Text {
  const char *p = nullptr;
  int32_t len = 0;
  Text() = default;
  Text(const char *ptr, int32_t n) : p(ptr), len(n) {}
};

// Records code in the work's error block and hands it back.
uint32_t record(cccWORK *w, uint32_t code, int32_t rc1 = 0, int32_t rc2 = 0, Text t1 = {}, Text t2 = {},
                Text t3 = {});

inline uint32_t error_class(uint32_t code) { return code >> 24; }
inline bool is_severe(uint32_t code) { return error_class(code) == 0x20 || error_class(code) == 0x40; }

inline void blank(char *p, size_t n) { std::memset(p, ' ', n); }
inline bool blank_or_empty(const char *p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != ' ' && p[i] != '\0') return false;
  return true;
}
inline bool all_zero(const void *p, size_t n) {
  const auto *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; ++i)
    if (b[i] != 0) return false;
  return true;
}

// The process-wide seconds clock the loops refresh and the queue cache reads.
uint32_t clock_now();
void refresh_now();

// What the putting and dead-letter code reads of the work's session. Every
// field is empty when the work has no session.
struct SessionFacts {
  bool present = false;
  rrxSTATUS_ENTRY *status = nullptr;
  int32_t put_authority = 1;      // the definition's PutAuthority
  int32_t msg_retry_count = 0;
  int32_t msg_retry_interval = 0; // ms
  int32_t np_speed = 1;           // NonPersistentMsgSpeed
  const char *mca_user = nullptr; // 12 characters
  const char *channel_name = nullptr;
  bool retry_exit = false;        // a message-retry exit is active
};
SessionFacts session_facts(cccWORK *w);

// State and SavedState of the session's status entry, never over Disabled,
// with the cluster cache told unless the session is a ping or has no
// cluster object.
void set_channel_state(cccWORK *w, uint8_t state);
uint8_t channel_state(cccWORK *w);
// The cluster cache's view of the state alone (the status entry unchanged).
void publish_cluster_state(cccWORK *w, uint8_t state);

// The command server authorises a request by the user identifier it
// carries. A partner's word for who sent a message is taken only under
// user context (PutAuthority 2); otherwise a request for this queue
// manager's command queue carries the receiving channel's own user, its
// McaUser (blank when the definition names none, which the command server
// refuses), so that a partner cannot run commands here by claiming to be
// one of this queue manager's administrators.
bool for_command_queue(const cccWORK *w, const char *qmgr48, const char *qname48);
void take_channel_identity(const SessionFacts &s, KVMD &md);

// The security id a put under the message's user context is opened with,
// from its accounting token.
void security_id_from_token(const uint8_t token[32], uint8_t id[40]);

// Reads a 48-byte name attribute of the queue manager (qmgr may be null).
uint32_t inquire_qm_name(cccWORK *w, const char *qmgr, int32_t selector, char *out);

// Sleeps for ms milliseconds, in slices the platform's sleep can take.
void sleep_ms(uint32_t ms);

}  // namespace zvo::mca::flow
