// The session starts' shared steps (see session_common.cpp).
#pragma once

#include <cstdint>

#include "lib/mca/session_internal.h"

namespace zvo::mca {

// Initial data as the session reads and writes it; the wire form is ID.
struct IdFields {
  uint8_t FapLevel = 0;
  uint8_t Flags1 = 0;
  uint8_t ErrFlags1 = 0;
  uint8_t ErrFlags2 = 0;
  uint16_t BatchSize = 0;
  uint32_t MaxTransSize = 0;
  uint32_t MaxMsgLength = 0;
  uint32_t SeqNumberWrap = 0;
  char ChannelName[20] = {};
  uint8_t Flags2 = 0;
  uint8_t ErrFlags3 = 0;
  uint16_t CCSID = 0;
  char QMName[48] = {};
  uint32_t HeartbeatInterval = 0;
};

// The queue manager's values a session start asks for.
struct QmValues {
  int32_t CCSID = 0;
  int32_t DistLists = 0;
  int32_t MaxUncommitted = 0;
  int32_t AutoDef = 0;
  int32_t AutoDefEvents = 0;
  char ChadExit[128] = {};
};

// A new zeroed session block hung from the work (owner identifier owner);
// null with *rc recorded when no memory.
RSES *new_session(cccWORK *w, uint32_t owner, uint32_t *rc);

// Writes the public state into the session's cluster-cache object.
void cache_rule(cccWORK *w);

uint32_t id_length(uint8_t fap);
// False when the segment is too short for the initial data its level says.
bool read_id(const void *seg, uint32_t length, IdFields *id);
// Writes the initial data in this side's byte order after the header.
void write_id(void *seg, const IdFields &id);

// Opens, inquires and closes the queue-manager object; the returned name
// goes into the work's QMName. Failures are recorded and returned.
uint32_t inquire_qm(cccWORK *w, bool responder, QmValues *v);
int32_t clamp_batch(int32_t batch, int32_t max_uncommitted);
bool pipeline_possible(cccWORK *w, const rrxCHANNEL_DEF *def, const ccxCONV *conv);
// A conversation failure: the conversation's error taken into the work.
uint32_t comms_failure(cccWORK *w, uint32_t rc);
// Opens the transmission queue into hXmitQ and allows gets and triggers.
uint32_t open_xmitq(cccWORK *w, rrxCHANNEL_DEF *def, int32_t options);
void set_buffers(cccWORK *w, ccxCONV *conv, uint32_t sending);
// Loads, calls and ends the queue manager's auto-definition exit on a
// cluster channel's definition, which the exit may change.
uint32_t run_chad_exit(cccWORK *w, const char *exit_name, rrxCHANNEL_DEF **def);
// Raises the channel-started event and marks the session for its stopped
// event.
void raise_started(cccWORK *w, const char *name);

}  // namespace zvo::mca
