// The parameter steps the channel control commands share.
#pragma once

#include <cstdint>

#include "lib/common/trace_guard.h"
#include "zvo/command.h"

namespace zvo::command::chl {

// Unpacks the channel name (required first) and, when option_id is
// nonzero, one optional integer into *option. False when a response has
// been sent; *remaining_out is what is left of the message.
bool unpack_channel_and_option(pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *req, uint32_t function,
                               int32_t option_id, char name[20], int32_t *option,
                               int32_t *remaining_out);

// A result of the error class.
bool service_failed(uint32_t rc);

// CompCode, Reason and LastReason at the end of a control command.
uint32_t finish_control(pcmCOMMAND_CONTEXT *ctx, zvo::TraceGuard &tg, bool ok, int32_t *pCompCode,
                        int32_t *pReason);

}  // namespace zvo::command::chl
