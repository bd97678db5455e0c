// Conversations inside the library: what the conversation, buffer, trace
// and listener files share.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/common/trace_ids.h"
#include "zvo/comms.h"

namespace zvo::comms {

// Debug letters the conversation layer tests.
inline constexpr uint32_t kDebugGeneral = 0x01;     // g
inline constexpr uint32_t kDebugBuffers = 0x08;     // only "a" sets it
inline constexpr uint32_t kDebugRing = 0x20;        // b
inline constexpr uint32_t kDebugRingCheck = 0x40;   // d
inline constexpr uint32_t kDebugComms = 0x400;      // c
inline constexpr uint32_t kDebugFap = 0x800;        // f

// The traced functions trace under component 8 (lib/common/trace_ids.h).
// The ring's allocation is charged to the channels component.
inline constexpr uint32_t kFnRingAlloc = 206;

// Words two threads touch.
inline uint32_t load_flags(const uint32_t &word) {
  return std::atomic_ref<const uint32_t>(word).load(std::memory_order_acquire);
}
inline void or_flags(uint32_t &word, uint32_t bits) {
  std::atomic_ref<uint32_t>(word).fetch_or(bits, std::memory_order_acq_rel);
}
inline void clear_flags(uint32_t &word, uint32_t bits) {
  std::atomic_ref<uint32_t>(word).fetch_and(~bits, std::memory_order_acq_rel);
}

// Debug output is on for the letter: cccWF_DEBUG and the letter's bit.
bool debug_on(const cccWORK *work, uint32_t letter);
// printf to standard output when debug_on(work, letter).
void debug_print(const cccWORK *work, uint32_t letter, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
// A trace text line of the calling function.
void trace_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
// A trace text line of the given component and function.
void trace_text_of(uint16_t component, uint16_t function, const char *text);
// The thread number of the thread that made the work.
int thread_number(const cccWORK *work);
// Both: the trace always, standard output under the debug letter.
void trace_and_debug(const cccWORK *work, uint32_t letter, const char *format, ...)
    __attribute__((format(printf, 3, 4)));

// A failure-data record of the conversation layer.
void failure_record(uint16_t component, uint16_t function, uint32_t probe, uint32_t code,
                    const rrxERROR *inserts);

// True when the handle carries "CONV"; otherwise raises the failure record
// (component 8, the function, probe 0) and the caller returns
// cccRC_BAD_BLOCK without reading anything else through it.
bool check_conv(const ccxCONV *conv, uint16_t function);

// The process's live conversations (ConvCount).
int32_t conversation_count();
// This layer's thread mutex (HTMTX), for the transports.
void *conversation_thread_mutex();

// The comms trace ring's record step on an existing ring (steps 4 to 8 of
// the recording), exposed for tests. The data must already be made safe.
void ring_record(const cccWORK *work, cciCOMMS_TRACE *ring, uint32_t type, const uint8_t *data,
                 uint32_t length);
// A copy of the data with a USERID segment's password or a security
// flow's data blanked; false (and no copy) when there is nothing secret.
bool blank_secrets(const uint8_t *data, size_t n, std::vector<uint8_t> *copy);
// The FAP trace line of a segment.
std::string fap_line(const cccWORK *work, uint32_t sent, const void *segment, uint32_t length);
// The chain check of the ring (debug letter d): its line, and whether the
// chain was sound.
std::string ring_check(const cciCOMMS_TRACE *ring, bool *sound);

// Who gets an accepted inbound conversation. The message channel agent's
// rrxResponder is the default once it is part of the library; a test
// puts its own responder here to run real exchanges over a real listener.
// Closes the inbound TCP connection still waiting in a responder's block.
void close_handed_connection(ccxTRANSPORT_PARMS *parms);

using ResponderEntry = int32_t (*)(cccWORK *work, char *qm_name, ccxCONV *conv, uint32_t thread);
void set_responder_entry(ResponderEntry entry);

}  // namespace zvo::comms
