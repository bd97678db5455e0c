// Status entries and initiator entries inside the library: what the claim
// reads of a work's session.
#pragma once

#include <cstdint>

#include "lib/channel/channel_internal.h"
#include "zvo/channel.h"

namespace zvo::channel {

// Result codes of the claims
inline constexpr uint32_t kRcTableFull = 0x20009513u;      // DZO9513
inline constexpr uint32_t kRcInUse = 0x20009514u;          // DZO9514 channel already running
inline constexpr uint32_t kRcDisabled = 0x20009534u;       // DZO9534
inline constexpr uint32_t kRcNoSlot = 0x20009573u;         // DZO9573
inline constexpr uint32_t kRcInitiatorsFull = 0x20009585u; // DZO9585
inline constexpr uint32_t kRcAlreadyStarted = 0x10809908u;
inline constexpr uint32_t kRcNoInitiator = 0x20809907u;
inline constexpr uint32_t kRcXmitQueue = 0x20009509u;     // DZO9509 transmission queue

// What a claim needs of the work's session. The session block's layout
// belongs to the message channel agent; until it is in a chief header a
// work with a session is read for its flags only, as an initiating side
// with no partner name.
struct SessionFacts {
  bool present = false;
  uint32_t initiator = 1;
  uint8_t flags = 0;
  char remote_qmgr[48] = {};
};
SessionFacts session_facts(const cccWORK *work);

// This process's id as the common services give it.
uint32_t own_pid(cccWORK *work);

inline constexpr uint8_t kSessPing = 0x02;       // rriSESS_PING
inline constexpr uint8_t kSessNoConName = 0x10;  // rriSESS_NO_CONNAME

}  // namespace zvo::channel
