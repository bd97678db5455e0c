// The reply side of the channel inquiries, shared with the repository
// notices and the cluster-queue-manager inquiry: the selector tables of a
// stored definition, the companions' appenders and the one-behind sending
// of data responses.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvo/channel.h"
#include "zvo/command.h"

namespace zvo::command::chl {

inline constexpr size_t kChannelPositions = 48;

// The 48 selectors of a stored definition and their lengths, in record
// order; the table of one channel type (0 where it has no such
// attribute), null for a type without one; the nonzero selectors.
const int32_t *channel_selectors();
const int32_t *channel_attr_lengths();
const int32_t *channel_type_table(int32_t type);
const int32_t *channel_valid_selectors(int32_t *count);

inline bool type_bit_known(int32_t type) { return type >= 1 && type <= 9 && type != 5; }

// A stored password never leaves a processor.
void mask_password(rrxCHANNEL_DEF *def);

// Alteration date and time, cluster name or namelist, MCA user and network
// priority of a definition.
void append_kelvane(int32_t table_count, const int32_t *type_table, int32_t request_count,
                    const int32_t *request_list, const rrxCHANNEL_DEF *def, uint8_t *out, int32_t *added_length,
                    int32_t *added_count);

// The six exit attributes from a definition's exit lists (lists_available
// bytes of them in memory), never more than room bytes.
void append_exits(int32_t table_count, const int32_t *type_table, int32_t request_count,
                  const int32_t *request_list, const rrxCHANNEL_DEF *def, size_t lists_available, uint8_t *out,
                  size_t room, int32_t *added_length, int32_t *added_count);

// Sends a data response with the message identifier the request asks for.
void send_data_response(pcmCOMMAND_CONTEXT *ctx, uint8_t *msg, int32_t length, int32_t *cc, int32_t *reason);

// The header of a data response: Type 2, the context's command and
// sequence number, the rest 0.
void start_response(pcmCOMMAND_CONTEXT *ctx, uint8_t *buf);

// Attaches a work to an existing status table, trying once more after ten
// seconds when there is none yet.
uint32_t attach_existing_table(cccWORK *work);

}  // namespace zvo::command::chl
