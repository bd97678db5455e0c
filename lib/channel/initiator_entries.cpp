// The initiator entries of the status table: one per channel initiator,
// found or claimed by its initiation queue, and the choice of the
// initiator a completion message should wake.
#include <cstring>
#include <ctime>

#include "lib/channel/status_entries.h"
#include "lib/channel/status_table.h"
#include "lib/comms/conv.h"
#include "lib/common/trace_guard.h"
#include "zvo/cs.h"

namespace zvo::channel {
namespace {

constexpr uint32_t kHeaderLength = sizeof(rrxSTATUS_HEADER);

// The initiator entries of the attached table, bounded by what the header
// leaves before the first status entry.
struct Initiators {
  rriINITIATOR_ENTRY *first = nullptr;
  uint32_t count = 0;
};

// Yields an empty view, so that callers' loops simply do not run, when no table is attached or the
// first status entry would start inside the header. The division rounds down, so a partial entry
// at the end of the area is never touched.
Initiators initiators(const cccWORK *work) {
  Initiators v;
  auto *h = static_cast<rrxSTATUS_HEADER *>(work->pStatusTable);
  TableView t = table_view(work);
  if (h == nullptr || t.first < kHeaderLength) return v;
  v.first = reinterpret_cast<rriINITIATOR_ENTRY *>(t.base + kHeaderLength);
  v.count = (t.first - kHeaderLength) / rrxINITIATOR_ENTRY_LENGTH;
  return v;
}

uint32_t attach(cccWORK *work) {
  if (work->pStatusTable != nullptr) return 0;
  return rrxAccessStatusTable(1, work);
}

}  // namespace
}  // namespace zvo::channel

using namespace zvo::channel;

extern "C" {

ZVO_API uint32_t rriAccessInitEntry(const char *pIQ, uint32_t Create, rriINITIATOR_ENTRY **ppEntry, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriAccessInitEntry), thread_entry(pWork));
  if (pIQ == nullptr || ppEntry == nullptr || pWork == nullptr)
    return tg.exit(bad_block(pWork, zvo::fn20::rriAccessInitEntry));
  try {
    if (uint32_t rc = attach(pWork)) return tg.exit(rc);
    SetMutexHold hold;
    // Only a claim takes the mutex; a plain lookup walks the entries without it.
    if (Create) {
      if (uint32_t rc = hold.take(pWork)) return tg.exit(rc);
    }
    Initiators v = initiators(pWork);
    rriINITIATOR_ENTRY *free_entry = nullptr;
    for (uint32_t i = 0; i < v.count; ++i) {
      rriINITIATOR_ENTRY *e = v.first + i;
      // A NUL first byte marks an entry as free. The first free one is only remembered, because
      // the queue may still have its own entry further on, and claiming at once would give it two.
      if (e->IQ[0] == '\0') {
        if (free_entry == nullptr) free_entry = e;
        continue;
      }
      // The whole field is compared, so pIQ must be readable for that full width and padded as the
      // stored name is.
      if (std::memcmp(e->IQ, pIQ, sizeof e->IQ) != 0) continue;
      // Claiming a queue that already has an entry takes that entry over: this process becomes its
      // owner and the counters start again.
      if (Create) {
        e->Pid = own_pid(pWork);
        e->ScanTime = 0;
        e->CompMsgs = 0;
      }
      *ppEntry = e;
      return tg.exit(0);
    }
    if (!Create) return tg.exit(kRcNoInitiator);
    if (free_entry == nullptr) {
      record(pWork, kRcInitiatorsFull);
      return tg.exit(kRcInitiatorsFull);
    }
    // The queue name last: a reader without the mutex sees a whole entry.
    free_entry->Pid = own_pid(pWork);
    free_entry->ScanTime = 0;
    free_entry->CompMsgs = 0;
    std::memcpy(free_entry->IQ + 1, pIQ + 1, sizeof free_entry->IQ - 1);
    // Storing the first byte is what turns the entry from free to in use, so a NUL there is
    // replaced by a blank.
    __atomic_store_n(&free_entry->IQ[0], pIQ[0] == '\0' ? ' ' : pIQ[0], __ATOMIC_RELEASE);
    *ppEntry = free_entry;
    return tg.exit(0);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rriCheckInitiators(rriINITIATOR_ENTRY **ppEntry, int32_t RetryTime, uint32_t *pSend,
                                    cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriCheckInitiators), thread_entry(pWork));
  if (ppEntry == nullptr || pSend == nullptr || pWork == nullptr)
    return tg.exit(bad_block(pWork, zvo::fn20::rriCheckInitiators));
  try {
    int32_t t = static_cast<int32_t>(::time(nullptr));
    *pSend = 0;
    *ppEntry = nullptr;
    if (uint32_t rc = attach(pWork)) return tg.exit(rc);
    auto *h = static_cast<rrxSTATUS_HEADER *>(pWork->pStatusTable);
    uint16_t waiting = __atomic_load_n(&h->NumWaiting, __ATOMIC_ACQUIRE);
    // With messages waiting, the window tested below shrinks to the next few seconds: at t = 1000,
    // scan times 1001 to 1004 qualify. With none waiting and a RetryTime of 1060, 1001 to 1064 do.
    if (waiting != 0) RetryTime = t;
    zvo::comms::debug_print(pWork, cccDBG_INITIATION, "Now(%d) Retry(%d) NumWaiting(%d)\n", t, RetryTime, waiting);
    Initiators v = initiators(pWork);
    rriINITIATOR_ENTRY *chosen = nullptr, *latest = nullptr;
    for (uint32_t i = 0; i < v.count; ++i) {
      rriINITIATOR_ENTRY *e = v.first + i;
      if (__atomic_load_n(&e->IQ[0], __ATOMIC_ACQUIRE) == '\0') continue;
      int32_t scan = e->ScanTime;
      zvo::comms::debug_print(pWork, cccDBG_INITIATION, "IQ(%.48s) Scan(%d)\n", e->IQ, scan);
      if (waiting != 0) *pSend = 1;
      // The first entry in table order that fits wins, not the soonest. The sum is made in 64 bits
      // so that a RetryTime near the 32-bit maximum cannot overflow.
      if (scan > t && static_cast<int64_t>(scan) < static_cast<int64_t>(RetryTime) + 5) {
        chosen = e;
        break;
      }
      if (latest == nullptr || scan > latest->ScanTime) latest = e;
    }
    // No scan falls in the window, so the initiator with the latest scan time is chosen and must
    // be sent a message. With no entry in use, the call still returns 0, with a null entry and
    // nothing to send.
    if (chosen == nullptr && latest != nullptr) {
      chosen = latest;
      *pSend = 1;
    }
    *ppEntry = chosen;
    zvo::comms::debug_print(pWork, cccDBG_INITIATION, "Best(%.48s) Send(%s)\n",
                            chosen != nullptr ? chosen->IQ : "None", *pSend ? "Yes" : "No");
    return tg.exit(0);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

}  // extern "C"
