// The shared status table: attaching and detaching, the set mutex, the
// lookup of a channel's entry, the lock-free query and the iteration.
#include "lib/channel/status_table.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "lib/channel/channel_internal.h"
#include "lib/common/fields.h"
#include "lib/common/trace_guard.h"
#include "zvo/lpi.h"

// Connects works to the shared table of channel entries, or creates it, and gives callers handles
// to read entries with. Attaching leaves the table's address, set handle and mutex in the work,
// and the exported globals repeat those of the latest attach. The walks run under the set mutex,
// stay inside the range table_view allows, and free entries whose owning process has ended. A
// handle remembers an entry's address, channel name and generation. With these the query can copy
// data without the mutex, notice that the entry was freed or reused, and find the channel again.
ZVO_API rrxSTATUS_HEADER *StatusTable = nullptr;
ZVO_API HMTX hStatusSem = {};
ZVO_API HTMTX StatusTableThreadMutex = 0;

namespace zvo::channel {
namespace {

constexpr uint32_t kHeaderSize = sizeof(rrxSTATUS_HEADER);
constexpr uint32_t kEntry = rrxSTATUS_ENTRY_LENGTH;
// Fifteen waits of a tenth of a second, so a query spends about 1.5 seconds at most waiting for a
// steady copy.
constexpr uint32_t kQueryRetries = 15;
constexpr uint32_t kQueryWait = 100000;  // microseconds
constexpr uint32_t kSetOptions = 3;
constexpr uint32_t kCreateOptions2 = 12;

// Counts the successful attaches of this process; the exported globals are cleared when the last
// one is released.
std::atomic<uint32_t> g_use_count{0};

// The bytes mapped at each attached table's address in this process, so a
// walk never trusts the shared header beyond what is really there.
std::mutex g_mapped_mutex;
std::map<const void *, uint32_t> g_mapped;

// An address that was never recorded gives 0, which makes table_view return an empty range, so
// nothing is read.
uint32_t mapped_size(const void *base) {
  std::lock_guard g(g_mapped_mutex);
  auto it = g_mapped.find(base);
  return it == g_mapped.end() ? 0 : it->second;
}

// The acquire load pairs with the release store below: a reader that sees the new value also sees
// what was written before it.
template <typename T> T load(const unsigned char *p) {
  return __atomic_load_n(reinterpret_cast<const T *>(p), __ATOMIC_ACQUIRE);
}
template <typename T> void store(unsigned char *p, T v) {
  __atomic_store_n(reinterpret_cast<T *>(p), v, __ATOMIC_RELEASE);
}

bool header_sound(const rrxSTATUS_HEADER *h, uint32_t mapped) {
  // The order of the tests matters: EndEntry is known to be at least FirstEntry before the two are
  // subtracted, so the unsigned difference cannot wrap. The remainder test refuses an end that
  // falls inside an entry.
  return std::memcmp(h->EyeCatcher, rrxSTATUS_HEADER_EYECATCHER, 4) == 0 && h->TableSize <= mapped &&
         h->FirstEntry >= kHeaderSize && h->FirstEntry <= h->TableSize && h->EndEntry >= h->FirstEntry &&
         h->EndEntry <= h->TableSize && (h->EndEntry - h->FirstEntry) % kEntry == 0;
}

bool all_zero(const void *p, size_t n) {
  const auto *b = static_cast<const unsigned char *>(p);
  for (size_t i = 0; i < n; ++i) {
    if (b[i] != 0) return false;
  }
  return true;
}

// The detailed code goes into the error record only; callers get the one general code for trouble
// with the table.
uint32_t table_failure(cccWORK *work, uint32_t code) {
  record(work, kRcStatusTable, static_cast<int32_t>(code));
  return kRcStatusTable;
}

// The CHANNELS stanza's sizes, the table's size from them.
uint32_t table_size(const cccCONFIG &c, uint32_t *size, uint16_t *first) {
  // Computed in 64 bits so that large configured counts cannot overflow before they are compared
  // with the limits.
  int64_t channels = c.MaxChannels, initiators = c.MaxInitiators;
  if (channels < 0 || initiators < 0) return xcsRC_BAD_PARAMETER;
  int64_t f = kHeaderSize + initiators * rrxINITIATOR_ENTRY_LENGTH;
  int64_t t = f + channels * kEntry;
  // The offset of the first entry is kept in 16 bits, which limits the number of initiators. The
  // 512 bytes are the extra that attach asks for when it creates the set, so the sum must fit as
  // well.
  if (f > 0xFFFF || t + 512 > 0x7FFFFFFF) return xcsRC_BAD_PARAMETER;
  *first = static_cast<uint16_t>(f);
  *size = static_cast<uint32_t>(t);
  return 0;
}

// A new table: header, initiator entries and the file mutex. Run by the
// creator with the set mutex held, or by a process that took the mutex
// over from a creator that died before it was done.
uint32_t initialise(cccWORK *work, rrxSTATUS_HEADER *h, HSHMEMS set) {
  uint32_t size = 0;
  uint16_t first = 0;
  if (uint32_t rc = table_size(work->Config, &size, &first)) return rc;
  auto *b = reinterpret_cast<unsigned char *>(h);
  // Only the header and the initiator entries are cleared. The channel entries can wait, as
  // add_shared clears each one when it first appends it.
  std::memset(b, 0, first);
  h->Version = rrxSTATUS_VERSION;
  h->FirstEntry = first;
  h->Generation = rrxSTATUS_GENERATION_START;
  h->TableSize = size;
  h->MaxActive = static_cast<uint32_t>(work->Config.MaxActiveChannels);
  // End equal to first means an empty table: walks find nothing and the first claim appends at
  // this offset.
  h->EndEntry = first;
  if (uint32_t rc = xcsAllocateMemBlock(set, 2, xcsAMB_MUTEX, &work->FileMutex)) return rc;
  h->FileMutex = work->FileMutex;
  // Last: the header is valid from here on.
  std::memcpy(h->EyeCatcher, rrxSTATUS_HEADER_EYECATCHER, 4);
  return 0;
}

// Must run before the first table_view or header check for this address, because both are bounded
// by the size stored here.
void remember_mapping(const void *base, HSHMEMB block) {
  uint32_t n = xcsQueryMemBlockSize(block);
  std::lock_guard g(g_mapped_mutex);
  g_mapped[base] = n;
}

// Connected: take the set mutex once to copy the file mutex (and to finish
// a table whose creator died before it was done).
uint32_t adopt_connected(cccWORK *work, HSHMEMB block) {
  auto *h = static_cast<rrxSTATUS_HEADER *>(xcsHSHMEMBtoPTRFn(block));
  if (h == nullptr) return table_failure(work, xcsRC_BAD_HANDLE);
  remember_mapping(h, block);
  uint32_t rc = xcsRequestMutexSemFn(&work->StatusTableMutex, -1);
  // A mutex whose last owner died is still granted, so this goes on and lets the header check
  // below decide what state the table was left in.
  if (rc != 0 && rc != xcsRC_MUTEX_OWNER_DIED) return table_failure(work, rc);
  uint32_t result = 0;
  uint32_t mapped = mapped_size(h);
  if (!header_sound(h, mapped)) {
    // initialise writes the eye-catcher last, so an untouched header is all zeros and can be
    // filled in here. Anything else that is not sound is treated as damage and left as it is.
    if (mapped >= kHeaderSize && all_zero(h, kHeaderSize)) {
      // The creator ended between making the set and filling it.
      uint32_t cfg = work->Config.StanzaRead ? 0 : cccGetConfig(work->QMName, &work->Config, &work->ErrorBlock);
      if (ZVO_FAILED(cfg)) {
        result = cfg;
      } else if (uint32_t init = initialise(work, h, work->hStatusTableSet)) {
        result = table_failure(work, init);
      } else if (!header_sound(h, mapped)) {
        // The sizes came from this work's configuration, while the block was made by another
        // process; a table size larger than the mapped block fails this second check.
        result = table_failure(work, xcsRC_SET_DAMAGED);
      }
    } else {
      record(work, kRcCorruptTable);
      failure_record(zvo::fn20::rrxAccessStatusTable, 1, kRcCorruptTable, "Status Table corruption", h,
                     std::min<uint32_t>(mapped, kHeaderSize));
      result = kRcCorruptTable;
    }
  }
  // The work gets the table only after the header has passed. Until then pStatusTable stays as it
  // was, so later calls do not walk a bad table.
  if (result == 0) {
    work->FileMutex = h->FileMutex;
    work->pStatusTable = h;
  }
  xcsReleaseMutexSemFn(&work->StatusTableMutex);
  return result;
}

uint32_t attach(uint32_t create, cccWORK *work) {
  // The shared set belongs to the queue manager's subpool, so a work that has only the system
  // subpool or none asks for the right one through its connection.
  if (xcsIsSystemSubpool(work->Subpool) || xcsIsNullSubpool(work->Subpool)) {
    int32_t cc = 0, reason = 0;
    lpiQueryHpool(work->hConn, &work->Subpool, &cc, &reason);
    if (cc == 2) {
      std::string qm(work->QMName, sizeof work->QMName);
      record(work, kRcNoSubpool, reason, 0, nullptr, qm.c_str());
      return kRcNoSubpool;
    }
  }
  // Connecting and creating can each lose a race with another process, so both are tried in turn.
  // A set that appears between the failed connect and the create leads back to the connect.
  for (int tries = 0; tries < 100; ++tries) {
    work->hStatusTableSet = NULL_HSHMEMS;
    HSHMEMB block = NULL_HSHMEMB;
    uint32_t rc = xcsConnectSharedMem(work->Subpool, rrxSTATUS_SET_NAME, kSetOptions, &work->hStatusTableSet,
                                      &block, &work->StatusTableMutex);
    if (rc == 0 || rc == xcsRC_ALREADY_CONNECTED) return adopt_connected(work, block);
    if (rc != xcsRC_NO_SUCH_SET) return table_failure(work, rc);
    // Without permission to create, a missing table is no fault: no channel has a status yet, so
    // the answer is the same as for an empty one.
    if (!create) return kRcNoMore;
    rc = cccGetConfig(work->QMName, &work->Config, &work->ErrorBlock);
    if (ZVO_FAILED(rc)) return rc;
    uint32_t size = 0;
    uint16_t first = 0;
    if (uint32_t bad = table_size(work->Config, &size, &first)) return table_failure(work, bad);
    // The mutex of a new set comes back already held, so no other process gets past its own
    // request in adopt_connected until the header is complete.
    rc = xcsCreateSharedMemSet2(work->Subpool, rrxSTATUS_SET_NAME, kSetOptions, 0, size + 512, size,
                                kCreateOptions2, &work->hStatusTableSet, &block, &work->StatusTableMutex);
    if (rc == xcsRC_SET_EXISTS) continue;  // another process made it meanwhile: connect
    if (rc != 0) return table_failure(work, rc);
    auto *h = static_cast<rrxSTATUS_HEADER *>(xcsHSHMEMBtoPTRFn(block));
    uint32_t init = h == nullptr ? xcsRC_BAD_HANDLE : initialise(work, h, work->hStatusTableSet);
    if (init != 0) {
      // The set is destroyed after a failed start so that the next process creates a new one and
      // does not connect to a half-made table.
      xcsReleaseMutexSemFn(&work->StatusTableMutex);
      xcsDestroySharedMemSet(work->hStatusTableSet, xcsDSS_FORCE);
      work->hStatusTableSet = NULL_HSHMEMS;
      return table_failure(work, init);
    }
    remember_mapping(h, block);
    work->pStatusTable = h;
    xcsReleaseMutexSemFn(&work->StatusTableMutex);
    return 0;
  }
  // Reached only if the set was missing at each connect and present at each create for a hundred
  // rounds.
  return table_failure(work, xcsRC_SET_EXISTS);
}

// Connects but does not create, so a reader never brings an empty table into being.
uint32_t ensure_attached(cccWORK *work) {
  if (work->pStatusTable != nullptr) return 0;
  return rrxAccessStatusTable(0, work);
}

unsigned char *channel_of(unsigned char *e) { return e + entry::kChannel; }

// A new read handle for an entry, owned by the work.
uint32_t new_handle(cccWORK *work, uint32_t function, unsigned char *e, const char *name,
                    rrxSTATUS_HANDLE **out) {
  void *p = nullptr;
  uint32_t rc = cccGetMem(work, static_cast<uint16_t>(kComponent), function, sizeof(rrxSTATUS_HANDLE), 0, &p);
  if (rc != 0) {
    record(work, rc);
    return rc;
  }
  auto *h = static_cast<rrxSTATUS_HANDLE *>(p);
  std::memset(h, 0, sizeof *h);
  std::memcpy(h->EyeCatcher, rrxSTATUS_HANDLE_EYECATCHER, 4);
  h->Version = rrxSTATUS_VERSION;
  // Callers hold the set mutex, so the generation read here belongs to the same use of the entry
  // that they just found.
  h->Generation = load<uint16_t>(e + entry::kGeneration);
  // Twenty bytes without a closing NUL; the query passes this copy back to find_channel when the
  // entry has moved.
  std::memcpy(h->ChannelName, name, 20);
  h->pEntry = reinterpret_cast<rrxSTATUS_ENTRY *>(e);
  *out = h;
  return 0;
}

bool good_handle(const rrxSTATUS_HANDLE *h) {
  return h != nullptr && std::memcmp(h->EyeCatcher, rrxSTATUS_HANDLE_EYECATCHER, 4) == 0;
}

// The in-use entry of a channel, reclaiming dead owners on the way; null
// with *rc 0 when there is none. Under the set mutex.
unsigned char *find_channel(cccWORK *work, uint32_t function, const char *name, uint32_t *rc) {
  *rc = 0;
  TableView t = table_view(work);
  for (uint32_t off = t.first; off + kEntry <= t.end; off += kEntry) {
    unsigned char *e = t.base + off;
    if (std::memcmp(e, entry::kEyeCatcherText, 4) != 0) {
      *rc = corrupt_entry(work, function, e);
      return nullptr;
    }
    if (load<uint32_t>(e + entry::kInUse) == 0 || std::memcmp(channel_of(e), name, 20) != 0) continue;
    // If the owner is dead the entry has just been freed, and the walk goes on, because another
    // instance may hold an entry under the same name.
    if (in_use_after_owner_check(e, work)) return e;
  }
  return nullptr;
}

}  // namespace

uint32_t SetMutexHold::take(cccWORK *work) {
  if (work == nullptr) return kRcStatusTable;
  // Holds of one work can nest: only the first asks for the mutex, and the inner ones just raise
  // the count.
  if (work->StatusTableMutexCount == 0) {
    uint32_t rc = xcsRequestMutexSemFn(&work->StatusTableMutex, -1);
    if (ZVO_FAILED(rc)) {
      record(work, kRcStatusTable);
      return kRcStatusTable;
    }
    if (rc == xcsRC_MUTEX_OWNER_DIED) {
      // A holder died mid-change: keep the walks inside what is sound.
      auto *h = static_cast<rrxSTATUS_HEADER *>(work->pStatusTable);
      // An end inside an entry is cut back to the last whole one: two and a half entries after
      // FirstEntry become two. Otherwise the next append would start at a crooked offset.
      if (h != nullptr && h->EndEntry > h->FirstEntry && (h->EndEntry - h->FirstEntry) % kEntry != 0)
        h->EndEntry -= (h->EndEntry - h->FirstEntry) % kEntry;
    }
  }
  ++work->StatusTableMutexCount;
  // Remembered only after success, so release does nothing for a hold that was never obtained, nor
  // when it is called a second time.
  work_ = work;
  return 0;
}

void SetMutexHold::release() {
  if (work_ == nullptr) return;
  uint32_t rc = 0;
  // Only the outermost hold gives the mutex back. If that fails the count stays up, because the
  // mutex still has to be taken as held.
  if (work_->StatusTableMutexCount == 1) rc = xcsReleaseMutexSemFn(&work_->StatusTableMutex);
  if (rc == 0 && work_->StatusTableMutexCount > 0) --work_->StatusTableMutexCount;
  work_ = nullptr;
}

// The hold count is left as it is, so outer holds stay valid across the gap. The result must go to
// take_back_set_mutex, which asks for the mutex again only if it was held here.
bool let_go_set_mutex(cccWORK *work) {
  bool held = work != nullptr && work->StatusTableMutexCount > 0;
  if (held) xcsReleaseMutexSemFn(&work->StatusTableMutex);
  return held;
}

// Other processes can change the table during the sleep. Callers have to look at their entry again
// afterwards, and must stop if the result is not 0.
uint32_t sleep_with_set_mutex(cccWORK *work, uint32_t microseconds) {
  return without_set_mutex(work, [&] { xcsUSleep(microseconds); });
}

uint32_t take_back_set_mutex(cccWORK *work, bool held) {
  if (!held) return 0;
  uint32_t rc = xcsRequestMutexSemFn(&work->StatusTableMutex, -1);
  if (ZVO_FAILED(rc)) {
    // The hold count no longer matches a held mutex.
    work->StatusTableMutexCount = 0;
    record(work, kRcStatusTable);
    return kRcStatusTable;
  }
  return 0;
}

TableView table_view(const cccWORK *work) {
  TableView t;
  auto *h = static_cast<rrxSTATUS_HEADER *>(work->pStatusTable);
  if (h == nullptr) return t;
  uint32_t mapped = mapped_size(h);
  t.base = reinterpret_cast<unsigned char *>(h);
  t.first = h->FirstEntry;
  // The smallest of the three bounds wins, so a damaged header cannot lead a walk past the table
  // or past the mapped bytes.
  t.end = std::min({h->EndEntry, h->TableSize, mapped});
  // A first offset that makes no sense gives an empty range, so a walk does not start inside the
  // header.
  if (t.first < kHeaderSize || t.first > t.end) t.first = t.end;
  return t;
}

bool is_entry(const TableView &t, const void *p) {
  auto *b = static_cast<const unsigned char *>(p);
  if (t.base == nullptr || b < t.base + t.first || b >= t.base + t.end) return false;
  // The address must lie on an entry boundary, and the whole entry must fit: one and a half
  // entries after the first is refused even though it is inside the table.
  return static_cast<uint32_t>(b - t.base - t.first) % kEntry == 0 && b + kEntry <= t.base + t.end;
}

void report_dead_instance(cccWORK *work, unsigned char *e, int32_t number) {
  auto *x = reinterpret_cast<rrxSTATUS_ENTRY *>(e);
  const std::string name = field_text(x->ChannelName, sizeof x->ChannelName);
  const std::string why =
      "its process " + std::to_string(rrxSTATUS_SYNC(x)->OwnerPid) + " ended without ending the channel";
  // The status is saved while the entry still holds the dead instance's data, so this has to run
  // before the entry is marked free.
  rriSaveChannelStatus(work, x->ChannelName, x->Sync);
  rrxERROR err{};
  rrxError(&err, kRcDeadInstance, number, 0, rrxLEN_STRING, name.c_str(), rrxLEN_STRING, why.c_str(), 0, nullptr);
  rrxReportError(work->Subpool, &err, 0);
}

bool in_use_after_owner_check(unsigned char *e, cccWORK *work) {
  if (load<uint32_t>(e + entry::kInUse) == 0) return false;
  // An entry without an owner belongs to no process, so there is nothing to check, and it stays in
  // use for the channel that is to claim it.
  if ((e[entry::kEntryFlags] & entry::kOwned) == 0) return true;
  uint32_t pid;
  std::memcpy(&pid, e + entry::kOwnerPid, sizeof pid);
  if (xcsCheckProcess(static_cast<int32_t>(pid)) == 0) return true;
  // The owner may have let go of the entry while the process was being checked; without the owned
  // flag its end no longer matters and the entry is kept.
  if ((e[entry::kEntryFlags] & entry::kOwned) == 0) return true;
  if (work != nullptr) report_dead_instance(work, e, static_cast<int32_t>(pid));
  // The generation changes before InUse is cleared, so a handle is already stale by the time the
  // entry can be seen as free.
  store<uint16_t>(e + entry::kGeneration, static_cast<uint16_t>(load<uint16_t>(e + entry::kGeneration) + 1));
  store<uint32_t>(e + entry::kInUse, 0);
  return false;
}

uint32_t corrupt_entry(cccWORK *work, uint32_t function, const unsigned char *e) {
  record(work, kRcCorruptTable);
  failure_record(function, 0, kRcCorruptTable, "Status Table corruption", e, kEntry);
  return kRcCorruptTable;
}

}  // namespace zvo::channel

using namespace zvo::channel;

extern "C" {

ZVO_API uint32_t rrxAccessStatusTable(uint32_t Create, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxAccessStatusTable), thread_entry(pWork));
  if (pWork == nullptr) return tg.exit(kRcBadBlock);
  try {
    uint32_t rc = attach(Create, pWork);
    if (rc != 0) return tg.exit(rc);
    // Later attaches overwrite these, so they show the most recent table of the process and not
    // that of a particular work.
    StatusTable = static_cast<rrxSTATUS_HEADER *>(pWork->pStatusTable);
    hStatusSem = pWork->StatusTableMutex;
    ++g_use_count;
    return tg.exit(0);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rrxReleaseStatusTable(cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxReleaseStatusTable), thread_entry(pWork));
  // A work that is not attached returns here, so releasing twice does not lower the use count a
  // second time.
  if (pWork == nullptr || pWork->pStatusTable == nullptr) return tg.exit(0);
  bool threaded = (xihProcess.Flags & xihPF_THREADED) != 0;
  if (threaded) {
    if (StatusTableThreadMutex == 0) xcsCreateThreadMutexSem(&StatusTableThreadMutex, 0);
    xcsRequestThreadMutexSem(StatusTableThreadMutex, -1);
  }
  uint32_t rc = 0;
  // Without the control block of the common services there is nothing to disconnect through, so
  // only the local fields are cleared.
  if (xihProcess.CSCtrl != nullptr) rc = xcsDisconnectSharedMem(pWork->hStatusTableSet);
  pWork->pStatusTable = nullptr;
  pWork->hStatusTableSet = NULL_HSHMEMS;
  uint32_t uses = g_use_count.load();
  // Lowered only from above zero, since an unsigned count would otherwise wrap to a huge value and
  // the globals would never be cleared.
  if (uses > 0) uses = --g_use_count;
  if (uses == 0) {
    StatusTable = nullptr;
    hStatusSem = NULL_HMTX;
  }
  if (threaded) xcsReleaseThreadMutexSem(StatusTableThreadMutex);
  return tg.exit(rc);
}

ZVO_API uint32_t rrxAccessStatusEntry(const char *pChannelName, rrxSTATUS_HANDLE **ppHandle, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxAccessStatusEntry), thread_entry(pWork));
  if (pWork == nullptr || ppHandle == nullptr || pChannelName == nullptr)
    return tg.exit(bad_block(pWork, zvo::fn20::rrxAccessStatusEntry));
  try {
    if (uint32_t rc = ensure_attached(pWork)) return tg.exit(rc);
    // Held until the handle has been made; otherwise the entry could be freed and reused between
    // finding it and noting its generation.
    SetMutexHold hold;
    if (uint32_t rc = hold.take(pWork)) return tg.exit(rc);
    uint32_t rc = 0;
    unsigned char *e = find_channel(pWork, zvo::fn20::rrxAccessStatusEntry, pChannelName, &rc);
    if (rc != 0) return tg.exit(rc);
    if (e == nullptr) return tg.exit(kRcNoMore);
    return tg.exit(new_handle(pWork, zvo::fn20::rrxAccessStatusEntry, e, pChannelName, ppHandle));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rrxQueryStatusEntry(rrxSTATUS_HANDLE *pHandle, void *pStatusData, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxQueryStatusEntry), thread_entry(pWork));
  if (!good_handle(pHandle) || pStatusData == nullptr || pWork == nullptr)
    return tg.exit(bad_block(pWork, zvo::fn20::rrxQueryStatusEntry));
  try {
    if (uint32_t rc = ensure_attached(pWork)) return tg.exit(rc);
    // The handle's address may date from an earlier attach, so it must be an entry of the present
    // table before it is read.
    if (!is_entry(table_view(pWork), pHandle->pEntry)) return tg.exit(bad_block(pWork, zvo::fn20::rrxQueryStatusEntry));
    auto *out = static_cast<unsigned char *>(pStatusData);
    uint32_t result = 0;
    uint32_t budget = kQueryRetries;
    for (uint32_t moves = 0; moves <= kQueryRetries;) {
      auto *e = reinterpret_cast<unsigned char *>(pHandle->pEntry);
      if (load<uint16_t>(e + entry::kGeneration) == pHandle->Generation) {
        // The End counters are read before the copy and the Begin counters after it. If they are
        // equal the copy is steady; with 7 before and 8 after, an update came in between, and the
        // copy is made again after a wait.
        uint16_t send_end = load<uint16_t>(e + entry::kSendEnd);
        uint16_t recv_end = load<uint16_t>(e + entry::kRecvEnd);
        std::memcpy(out, e + rrxSTATUS_DATA_OFFSET, rrxSTATUS_DATA_LENGTH);
        // Keeps the copy ahead of the loads that follow; if those moved up, they could approve
        // bytes that were read later.
        std::atomic_thread_fence(std::memory_order_acquire);
        if (load<uint16_t>(e + entry::kGeneration) == pHandle->Generation) {
          // The generation is still the same, so the data belongs to this channel. Once the budget
          // is used up the copy is returned even if the counters differ, so a busy channel cannot
          // hold the caller forever.
          if ((load<uint16_t>(e + entry::kSendBegin) == send_end &&
               load<uint16_t>(e + entry::kRecvBegin) == recv_end) ||
              budget == 0)
            return tg.exit(result);
          if (uint32_t rc = sleep_with_set_mutex(pWork, kQueryWait)) return tg.exit(rc);
          --budget;
          continue;
        }
      }
      // The entry was freed, perhaps reused: find the channel's entry now.
      ++moves;
      // The hold ends with this round of the loop, so the next copy is again made without the
      // mutex.
      SetMutexHold hold;
      if (uint32_t rc = hold.take(pWork)) return tg.exit(rc);
      uint32_t rc = 0;
      unsigned char *found = find_channel(pWork, zvo::fn20::rrxQueryStatusEntry, pHandle->ChannelName, &rc);
      if (rc != 0) return tg.exit(rc);
      if (found == nullptr) return tg.exit(kRcNoMore);
      pHandle->Generation = load<uint16_t>(found + entry::kGeneration);
      pHandle->pEntry = reinterpret_cast<rrxSTATUS_ENTRY *>(found);
      // Tells the caller that the data is good but comes from another use of an entry than the
      // handle first referred to. It stays set even if the next copy succeeds at once.
      result = kRcEntryReused;
    }
    // Reached after the entry has been lost and found again sixteen times, when the query gives
    // up.
    return tg.exit(kRcNoMore);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rrxGetNextStatusEntry(rrxSTATUS_HANDLE **ppHandle, void *pStatusData, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxGetNextStatusEntry), thread_entry(pWork));
  if (ppHandle == nullptr || pStatusData == nullptr || pWork == nullptr ||
      (*ppHandle != nullptr && !good_handle(*ppHandle)))
    return tg.exit(bad_block(pWork, zvo::fn20::rrxGetNextStatusEntry));
  try {
    if (uint32_t rc = ensure_attached(pWork)) return tg.exit(rc);
    SetMutexHold hold;
    if (uint32_t rc = hold.take(pWork)) return tg.exit(rc);
    // Only the position of the previous entry counts, so the iteration can go on even if that
    // entry has been freed since. An entry claimed at a lower position meanwhile is not returned.
    const unsigned char *prev = *ppHandle ? reinterpret_cast<unsigned char *>((*ppHandle)->pEntry) : nullptr;
    TableView t = table_view(pWork);
    for (uint32_t off = t.first; off + rrxSTATUS_ENTRY_LENGTH <= t.end; off += rrxSTATUS_ENTRY_LENGTH) {
      unsigned char *e = t.base + off;
      if (std::memcmp(e, entry::kEyeCatcherText, 4) != 0) {
        corrupt_entry(pWork, zvo::fn20::rrxGetNextStatusEntry, e);
        // Drop the damaged entry and everything after it.
        static_cast<rrxSTATUS_HEADER *>(pWork->pStatusTable)->EndEntry = off;
        return tg.exit(kRcNoMore);
      }
      if (prev != nullptr && e <= prev) continue;
      if (!in_use_after_owner_check(e, pWork)) continue;
      rrxSTATUS_HANDLE *h = nullptr;
      if (uint32_t rc =
              new_handle(pWork, zvo::fn20::rrxGetNextStatusEntry, e, reinterpret_cast<char *>(channel_of(e)), &h))
        return tg.exit(rc);
      // Copied while the mutex is held, so the entry cannot be freed or given to another channel
      // during the copy.
      std::memcpy(pStatusData, e + rrxSTATUS_DATA_OFFSET, rrxSTATUS_DATA_LENGTH);
      *ppHandle = h;
      return tg.exit(0);
    }
    return tg.exit(kRcNoMore);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rrxReleaseStatusEntry(rrxSTATUS_HANDLE *pHandle, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxReleaseStatusEntry), thread_entry(pWork));
  if (pHandle == nullptr) return tg.exit(0);
  if (!good_handle(pHandle)) return tg.exit(bad_block(pWork, zvo::fn20::rrxReleaseStatusEntry));
  // Broken before the memory is given back, so that good_handle no longer accepts this block as a
  // handle.
  pHandle->EyeCatcher[0] = '?';
  void *p = pHandle;
  cccFreeMemOwner(pWork, pWork, static_cast<uint16_t>(kComponent), &p);
  return tg.exit(0);
}

}  // extern "C"
