// The channel initiator's engine inside the library: the bounded forms the
// initiator program calls with the lengths of the messages it got.
#pragma once

#include <cstdint>

#include "zvo/channel.h"
#include "zvo/kv.h"

namespace zvo::channel::ctl {

// The completion message a channel sends its initiator.
inline constexpr uint32_t kCompletionMessageLength = 852;

uint32_t trigger(cccWORK *work, const void *message, uint32_t length);
uint32_t completion(cccWORK *, const KVMD *md, const void *message, uint32_t length);
uint32_t scan(cccWORK *work, rriINITIATOR_ENTRY *entry, uint32_t *sleep_ms);
int32_t check_channel_start();
void set_performance_variables(uint32_t debug_flag);
// Back to the settings of a new process (tests).
void reset_engine();

}  // namespace zvo::channel::ctl
