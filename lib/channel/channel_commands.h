// Channel command messages inside the library.
#pragma once

#include <cstdint>

#include "zvo/channel.h"
#include "zvo/kv.h"

namespace zvo::channel::ctl {

// The descriptor of every channel command message (format "KVADMIN ").
KVMD command_descriptor();

uint32_t write_command(const char *name, const char *queue, int32_t command, cccWORK *work);

// Carries out a start request of length bytes (bounds checked).
uint32_t read_command(const void *message, uint32_t length, cccWORK *work);

// Wakes a cluster sender with the stop request on the cluster transmission
// queue; 0 or 0x20009511 recorded.
uint32_t stop_cluster_sender(const char *name, cccWORK *work);

}  // namespace zvo::channel::ctl
