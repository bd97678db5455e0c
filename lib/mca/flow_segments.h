// Sending and receiving the segments of message transfer: conversion for
// the partner, the send exits, the conversation and the status entry's
// counters, in the one order every flow uses.
#pragma once

#include <cstdint>
#include <cstring>

#include "lib/common/byte_order.h"
#include "lib/mca/flow_internal.h"
#include "zvo/kv.h"
#include "zvo/mca.h"

namespace zvo::mca::flow {

// Counts one segment sent (or received) in the status entry, between its
// begin and end counters; batch adds one to Batches.
void count_sent(cccWORK *w, uint32_t length, bool batch = false, bool message_end = false);
void count_received(cccWORK *w, uint32_t length);

// Converts seg for the partner, runs the send exits with max as limit and
// sends it; the segment stays the caller's. 0 or the failure (recorded).
uint32_t send_segment(cccWORK *w, void *seg, uint32_t length, uint32_t max, bool batch = false,
                      bool message_end = false);

// Receives one segment into a comms buffer the caller frees with
// release_buffer, converted to this side's form. 0 or the failure.
uint32_t receive_segment(cccWORK *w, uint32_t *length, void **buffer);

// A comms buffer of length bytes for sending; 0 or the failure.
uint32_t alloc_buffer(cccWORK *w, uint32_t length, void **buffer);
void release_buffer(cccWORK *w, void *&buffer);

// The 28-byte header of a segment this side sends (integers in its own
// order, little-endian).
void build_tsh(void *seg, uint8_t type, uint8_t flags1, const uint8_t luwid[8], uint16_t ccsid);

inline uint8_t seg_type(const void *seg) { return static_cast<const uint8_t *>(seg)[offsetof(TSH, SegType)]; }
inline uint8_t seg_flags(const void *seg) { return static_cast<const uint8_t *>(seg)[offsetof(TSH, ControlFlags1)]; }
inline void set_seg_flags(void *seg, uint8_t f) { static_cast<uint8_t *>(seg)[offsetof(TSH, ControlFlags1)] = f; }
inline const uint8_t *seg_luwid(const void *seg) { return static_cast<const uint8_t *>(seg) + offsetof(TSH, LUWID); }
inline void set_seg_luwid(void *seg, const uint8_t l[8]) {
  std::memcpy(static_cast<uint8_t *>(seg) + offsetof(TSH, LUWID), l, 8);
}

// 0x20009504, or 0x20009494 when the transport reported the error; with
// the inserts given and the channel name.
uint32_t protocol_error(cccWORK *w, int32_t rc1, int32_t rc2);

// The channel name of the session, 20 characters (blanks when none).
const char *channel_name(cccWORK *w);

// Writes the LUWID into the last 8 bytes of the session's transaction id
// (offset 48) and commits. A prepared batch whose partner has committed
// it needs no sync of its own before the channel goes on: lost in a crash,
// it is found in doubt and resolved from the partner's record.
uint32_t commit_batch(cccWORK *w, const uint8_t luwid[8], bool prepared = false);
// The open options of the transmission queue: a shared one is shared by
// the channel's own pipelined threads only, which take turns (a cluster
// transmission queue is shared with other channels, and keeps the options).
int32_t xmitq_open_options(const rrxCHANNEL_DEF *def, int32_t options);
// Before the transfer goes to the other thread: what this thread's gets
// brought with them and it did not take goes back to the queue, in place.
void give_back_brought(cccWORK *w);
// The commit of rriCommit; prepared as for commit_batch.
uint32_t commit_work(cccWORK *w, const char *txn_id, bool prepared);

// The transaction id of a batch: prefix, the channel name, the first 20
// bytes of the connection name, then 8 bytes for the LUWID and a zero.
void build_txn_id(cccWORK *w, const char prefix[8], char out[56]);

// The debug line of a synchronisation write, with debug letter x.
void debug_line(cccWORK *w, uint32_t letter, const char *fmt, ...) __attribute__((format(printf, 3, 4)));

// The message that a batch put messages on the dead-letter queue.
void report_dlq_used(cccWORK *w, uint32_t which);

// What a transmission message (at least 428 bytes) says of the message it
// carries: its descriptor as a version-1 KVMD and where it goes.
struct XmitParts {
  KVMD md;
  char qname[48];
  char qmgr[48];
};
XmitParts xmit_parts(const uint8_t *msg);

// A distribution-list message (its embedded format "KVHDIST "), and the
// dead letters of all its destinations with one reason.
bool is_dist_list(const uint8_t *msg, uint32_t length);
uint32_t dead_letter_list(cccWORK *w, uint8_t *msg, uint32_t length, int32_t reason);

// Debug trace of a synchronisation write (letter x).
const char *protocol_name(uint32_t action);
void hex_luwid(const uint8_t l[8], char out[17]);
void txn_trace(cccWORK *w, uint32_t action, const rrxSYNC *r);

}  // namespace zvo::mca::flow
