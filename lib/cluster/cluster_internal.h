// What the cluster-cache sources share: function numbers, error recording,
// the cache mutex guard, link helpers and the records behind objects.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "lib/cluster/cache_layout.h"  // create_cache, for the set-up outside
#include "lib/common/trace_ids.h"
#include "zvo/cluster.h"
#include "zvo/trace.h"

namespace zvo::cluster {

inline constexpr uint32_t kComponent = 20;

// Trace identifiers of the functions numbered in lib/common/trace_ids.h;
// the same numbers name their failure records.
constexpr uint32_t trace_id(uint32_t function) { return xtrFUNCTION_ID(kComponent, function); }
// rfiInitWLM's failure records of the common services' calls, component 29.
inline constexpr uint32_t kFnInitWLMCS = 355;

inline constexpr uint32_t kClqRecordObject = offsetof(rfxCLQ_RECORD, Object);
inline constexpr uint32_t kClqMgrRecordObject = offsetof(rfxCLQMGR_RECORD, Object);
inline constexpr uint32_t kClSubRecordObject = offsetof(rfxCLSUB_RECORD, Object);

// The first failure in the work's error block (rrxError); returns code.
uint32_t record(cccWORK *work, uint32_t code, int32_t rc1 = 0, int32_t rc2 = 0, const char *text1 = nullptr,
                int32_t len1 = 0, const char *text2 = nullptr, int32_t len2 = 0, const char *text3 = nullptr,
                int32_t len3 = 0);

// A failure record of component 20 with the areas given.
void failure(uint32_t function, uint32_t probe, uint32_t code, std::initializer_list<xcsDUMPPTR> areas = {});

inline bool debug_on(const rfxCACHE_HANDLE *h) {
  return h != nullptr && h->pHeader != nullptr && (h->pHeader->HeaderFlags & rfxHF_DEBUG) != 0;
}
// A debug line on standard output when the cache's debug flag is on.
void dbg(const rfxCACHE_HANDLE *h, const char *format, ...) __attribute__((format(printf, 2, 3)));

// Holds the cache mutex through the handle, unless the handle holds it
// already (then the outer holder releases it).
class CacheLock {
 public:
  explicit CacheLock(rfxCACHE_HANDLE *h);
  ~CacheLock();
  CacheLock(const CacheLock &) = delete;
  CacheLock &operator=(const CacheLock &) = delete;
  bool held() const { return held_; }

 private:
  rfxCACHE_HANDLE *h_;
  bool taken_ = false;
  bool held_ = false;
};

// Link (base the header) to address; null for 0 or a bad link.
void *at(rfxCACHE_HANDLE *h, uint32_t link);
template <typename T>
T *at(rfxCACHE_HANDLE *h, uint32_t link) {
  return static_cast<T *>(at(h, link));
}
// Address to link, base the header.
uint32_t link_of(rfxCACHE_HANDLE *h, const void *p);
// Link relative to base (objects' Clusters, entries' Next).
void *at_from(rfxCACHE_HANDLE *h, const void *base, uint32_t link);
uint32_t link_from(rfxCACHE_HANDLE *h, const void *base, const void *p);

// The record around an object in the cache.
inline rfxCLQ_RECORD *record_of(rfxCLUSTER_Q *o) {
  return reinterpret_cast<rfxCLQ_RECORD *>(reinterpret_cast<char *>(o) - kClqRecordObject);
}
inline rfxCLQMGR_RECORD *record_of(rfxCLUSTER_Q_MGR *o) {
  return reinterpret_cast<rfxCLQMGR_RECORD *>(reinterpret_cast<char *>(o) - kClqMgrRecordObject);
}
inline rfxCLSUB_RECORD *record_of(rfxCLUSTER_SUB *o) {
  return reinterpret_cast<rfxCLSUB_RECORD *>(reinterpret_cast<char *>(o) - kClSubRecordObject);
}

// Sizes of objects as stored.
inline uint32_t clqmgr_size(const rfxCLUSTER_Q_MGR *o) { return 1944u + o->ChannelDef.ExitListsLen; }

// Hash of a key of words 32-bit words, modulo size.
uint32_t hash_key(const void *key, uint32_t words, uint32_t size);
// The chain head of key in table t; null when the header's tables are bad.
uint32_t *bucket(rfxCACHE_HANDLE *h, uint32_t table, const void *key);
// Key length in bytes of each table.
inline constexpr uint32_t kKeyBytes[5] = {48, 48, 48, 20, 48};

// Registration and collection helpers.
void uncount_query(rfxCACHE_HANDLE *h);
bool is_owner(const rfxCACHE_HANDLE *h);
// Points the Qmgr link of every queue of uuid at record (null clears).
void set_queues(rfxCACHE_HANDLE *h, const char *uuid, rfxCLQMGR_RECORD *record);
// Walks the entries of an object, first Clusters relative to the object.
rfxCLUSTER *first_entry(rfxCACHE_HANDLE *h, const void *object, uint32_t clusters);
rfxCLUSTER *next_entry(rfxCACHE_HANDLE *h, rfxCLUSTER *e);

// True when some process's registration area holds the object.
bool registered_anywhere(rfxCACHE_HANDLE *h, const void *object);
// Under the cache lock: takes this handle's registration area out of the
// header's chain and frees it; false when the chain does not hold it.
// pRegs is left for the caller, who may still report it.
bool unlink_registration(cccWORK *work, rfxCACHE_HANDLE *h);
// An area this process has allocated and not yet linked from anything the
// collector walks (an entry waiting for its record): the collector's
// search for unreachable areas leaves it alone while this lives.
class InFlight {
 public:
  explicit InFlight(uint32_t link);
  ~InFlight();
  InFlight(const InFlight &) = delete;
  InFlight &operator=(const InFlight &) = delete;

 private:
  uint32_t link_;
};
std::vector<uint32_t> in_flight();

// Every area of every block in use, as links of their Size words in link
// order; false when a block's areas do not add up to what it used.
bool all_areas(rfxCACHE_HANDLE *h, std::vector<uint32_t> *out);
// The links of the areas on the offset chain and on the size chain.
void free_chain_members(rfxCACHE_HANDLE *h, std::vector<uint32_t> *by_offset, std::vector<uint32_t> *by_size);
// Under the cache lock: both free chains made anew from the given areas
// (links of Size words), neighbours in one block merged.
void rebuild_free_chains(rfxCACHE_HANDLE *h, std::vector<uint32_t> areas);
// Under the cache lock: frees every area that nothing reaches (left by a
// process killed between taking an area and linking it, or between
// unlinking and freeing it) and mends free chains a kill left unequal.
void reclaim_unreachable(rfxCACHE_HANDLE *h);

// Enumeration callback: clears ChannelState of a live queue manager.
uint32_t clear_chl_state(cccWORK *work, void *object, void *unused);

// The channel services the cache calls (no-ops in a build without them).
uint32_t delete_channel(cccWORK *work, const char *name, rrxCHANNEL_DEF *def, rfxCACHE_HANDLE *h);
uint32_t write_channel_command(cccWORK *work, const char *name, const char *queue, uint32_t command);

// Channel-state name as the dump prints it.
const char *channel_state_name(uint32_t state, char *buffer, size_t length);

// Replays one repository record of len bytes, checked before use.
uint32_t restore_object(cccWORK *work, rfxCACHE_HANDLE *h, uint32_t options, const unsigned char *rec, uint32_t len);

// Tests of the structures alone: a handle without the repository queue
// does not harden its changes.
void set_unhardened(bool on);
bool unhardened();

// The process's storage-warning state (tests reset it).
void reset_storage_warning();

}  // namespace zvo::cluster
