// What the processors share inside the library: trace identifiers,
// internal-failure replies and unaligned access to message words.
#pragma once

#include <cstdint>
#include <cstring>

#include "lib/common/fields.h"
#include "lib/common/trace_guard.h"
#include "lib/common/trace_ids.h"
#include "zvo/command.h"

namespace zvo::command {

inline constexpr uint32_t kComponent = 19;

constexpr uint32_t trace_id(uint32_t function) { return zvo::traceId(kComponent, function); }

// Message words are read and written through memcpy: a request may sit at
// any address and a parameter at any multiple of 4 from it.
inline int32_t get_i32(const void *p) {
  int32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
inline void put_i32(void *p, int32_t v) { std::memcpy(p, &v, sizeof v); }

// One error response (CompCode 2, Control 0), with one integer parameter
// when parameterId is nonzero.
void reply_error(pcmCOMMAND_CONTEXT *ctx, int32_t reason, int32_t parameterId = 0, int32_t value = 0);
// Records failure data for (function, probe) and answers 2195 with 1013 =
// function << 16 | probe.
void internal_failure(pcmCOMMAND_CONTEXT *ctx, uint32_t function, uint32_t probe);
// The reply descriptor's message identifier: the request's when its
// report options ask for it to be passed, else zeros (a new one).
void set_reply_msg_id(pcmCOMMAND_CONTEXT *ctx);
// Failure data only.
void record_failure(uint32_t function, uint32_t probe, uint32_t code);
// A response header at msg (which may sit at any address): the given
// command, the context's reply sequence number and the rest as given.
void put_response_header(uint8_t *msg, const pcmCOMMAND_CONTEXT *ctx, int32_t command, int32_t control, int32_t cc,
                         int32_t reason, int32_t parmCount);

// The outcome of a processor that has replied its errors.
inline void set_failed(int32_t *cc, int32_t *reason) {
  *cc = pcmCC_FAILED;
  *reason = pcmRC_COMMAND_FAILED;
}

}  // namespace zvo::command
