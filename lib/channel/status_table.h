// The status table inside the library: the set mutex taken through the
// work's hold count, the fields of a status entry the table's own walks
// read, and the walk itself. The functions of the status entries, the
// initiator and channel control build on these.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lib/channel/channel_internal.h"
#include "zvo/channel.h"
#include "zvo/cs.h"
#include "zvo/trace.h"

namespace zvo::channel {

// Offsets in a status entry used by the walks (the entry's full layout is
// the status entries' own).
namespace entry {
inline constexpr size_t kEyeCatcher = 0;   // "RSTE"
inline constexpr size_t kInUse = 8;        // u32
inline constexpr size_t kGeneration = 28;  // u16
inline constexpr size_t kSendEnd = 30;     // u16
inline constexpr size_t kRecvEnd = 32;     // u16
inline constexpr size_t kSendBegin = 34;   // u16
inline constexpr size_t kRecvBegin = 36;   // u16
inline constexpr size_t kEntryFlags = 60;  // u8
inline constexpr size_t kChannel = 396;    // char[20] of the synchronisation image
inline constexpr size_t kOwnerPid = 772;   // u32
inline constexpr uint8_t kOwned = 0x01;    // rriSF_OWNED
inline constexpr char kEyeCatcherText[4] = {'R', 'S', 'T', 'E'};
}  // namespace entry

// Takes and releases the status table's set mutex for one function, through
// the work's hold count, so nested calls with the same work take it once.
// Never held across a sleep: see sleep_with_set_mutex.
class SetMutexHold {
 public:
  SetMutexHold() = default;
  SetMutexHold(const SetMutexHold &) = delete;
  SetMutexHold &operator=(const SetMutexHold &) = delete;
  ~SetMutexHold() { release(); }
  // 0, or 0x20009522 recorded in the work's error block.
  uint32_t take(cccWORK *work);
  void release();

 private:
  cccWORK *work_ = nullptr;
};

// Sleeps; when the work holds the set mutex, lets go of it for the sleep
// and takes it again after (the caller re-checks what it waited for).
// 0, or 0x20009522 when the mutex could not be taken again.
uint32_t sleep_with_set_mutex(cccWORK *work, uint32_t microseconds);

// The two halves of a wait without the set mutex: the first lets go of it
// when the work holds it (true then), the second takes it again; 0, or
// 0x20009522 when it could not be taken again.
bool let_go_set_mutex(cccWORK *work);
uint32_t take_back_set_mutex(cccWORK *work, bool held);

// Runs call, which may wait on another process, with the set mutex let go
// so that other commands can use the table meanwhile; the caller re-checks
// what it holds pointers to. 0, or 0x20009522 as take_back_set_mutex.
template <typename Call> uint32_t without_set_mutex(cccWORK *work, Call call) {
  bool held = let_go_set_mutex(work);
  call();
  return take_back_set_mutex(work, held);
}

// The attached table of a work, with the bounds every walk keeps to.
struct TableView {
  unsigned char *base = nullptr;
  uint32_t first = 0;
  uint32_t end = 0;  // EndEntry, cut to what is mapped
};
TableView table_view(const cccWORK *work);

// True when p is the start of a status entry in the table.
bool is_entry(const TableView &t, const void *p);

// An instance whose process died without ending it (killed, say) leaves a
// trace on this side: its end is logged (number is the message's integer
// insert), and its status is saved as it was left, in doubt or not.
void report_dead_instance(cccWORK *work, unsigned char *e, int32_t number);

// Reclaims the entry of an owner process that no longer exists; true when
// the entry is (still) in use afterwards. With a work, the dead instance is
// logged and its status saved as it was left. Under the set mutex.
bool in_use_after_owner_check(unsigned char *e, cccWORK *work = nullptr);

// The damaged entry at offset off: DZO9543 recorded, a failure record with
// the entry (function, probe 0).
uint32_t corrupt_entry(cccWORK *work, uint32_t function, const unsigned char *e);

// The cross-process mutex of the keyed files, held for one operation when
// the work is attached to the status table. A holder that died leaves the
// mutex to the next taker; the keyed file itself rolls back a change the
// holder left unfinished.
class FileMutexGuard {
 public:
  FileMutexGuard() = default;
  FileMutexGuard(const FileMutexGuard &) = delete;
  FileMutexGuard &operator=(const FileMutexGuard &) = delete;
  ~FileMutexGuard() {
    if (held_ != nullptr) xcsReleaseMutexSemFn(&held_->FileMutex);
  }
  uint32_t take(cccWORK *work) {
    if (work == nullptr || work->pStatusTable == nullptr) return 0;
    uint32_t rc = xcsRequestMutexSemFn(&work->FileMutex, -1);
    if (rc != 0 && rc != xcsRC_MUTEX_OWNER_DIED) {
      record(work, rc);
      return rc;
    }
    if (rc == xcsRC_MUTEX_OWNER_DIED) xtr_text("FileMutex recovered from a holder that ended\n");
    held_ = work;
    return 0;
  }

 private:
  cccWORK *held_ = nullptr;
};

}  // namespace zvo::channel
