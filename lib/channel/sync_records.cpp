// Synchronisation records: each channel instance keeps the outcome of its
// last batch in a queue-manager scratch pad of its own, updated inside the
// channel's units of work; the index file maps each key to its pad number
// under the cross-process file mutex.
#include "lib/channel/sync_records.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>
#include <algorithm>

#include "lib/channel/channel_internal.h"
#include "lib/channel/keyed_file.h"
#include "lib/channel/status_table.h"
#include "lib/common/fields.h"
#include "lib/common/trace_guard.h"

namespace zvo::channel {
namespace {

// Keeps the last batch state of a channel in a scratch pad and finds that pad through an index
// file. Opening yields a handle that holds the index, one open pad at a time and one pad buffer
// shared by queries and updates; the calls that follow all work through that state. A read or
// write looks up the pad number unless the key already has one, opens the pad, then queries or
// updates it. Records of older layouts are converted on the way in, and deletion removes the pad
// before its index entry. The index is looked up and changed under the file mutex.
constexpr uint32_t kRcNoConnection = 2018;
// The same number as kRcUnknownLayout in the migration code, where it is returned for a record
// that fits no layout.
constexpr uint32_t kRcNoControl = 0x20009556u;   // DZO9556
constexpr uint32_t kRcPadInUse = 0x20009514u;    // action 6 only; not recorded
constexpr uint32_t kRcPadCreate = 0x20009586u;   // DZO9586
constexpr uint32_t kRcPadOpen = 0x20009587u;     // DZO9587
constexpr uint32_t kRcPadUpdate = 0x20009588u;   // DZO9588
constexpr uint32_t kRcPadQuery = 0x20009589u;    // DZO9589
constexpr uint32_t kRcPadClose = 0x20009590u;    // DZO9590
constexpr uint32_t kRcPrepare = 0x20009591u;     // DZO9591
constexpr uint32_t kRcResolve = 0x20009592u;     // DZO9592
constexpr uint32_t kRcPadDelete = 0x20009593u;   // DZO9593
constexpr int32_t kNothingToResolve = 2195;
constexpr int32_t kReasonNoPad = 2085;
constexpr int32_t kReasonInUse = 2042;

constexpr size_t kKeySize = sizeof(rrxSYNC_KEY);
// The part of a record that a pad holds; the message ids behind it are not stored.
constexpr size_t kFixed = rrxSYNC_FIXED_LENGTH;
constexpr size_t kMaxPath = 4095;

using Handle = rrxSYNC_HANDLE;

// The eye-catcher is what tells a handle made by rrxOpenSync from other storage, and closing
// breaks it.
bool good_handle(const Handle *h) {
  return h != nullptr && std::memcmp(h->EyeCatcher, rrxSYNC_HANDLE_EYECATCHER, 4) == 0;
}

// The class is the top byte: 0x20009587 is of class 0x20 and counts, while a bare reason such as
// 2018 has class 0 and does not.
bool failed_class(uint32_t rc) {
  uint32_t cls = rc & 0xFF000000u;
  return cls == 0x20000000u || cls == 0x40000000u;
}

// Work-owned memory released unless kept.
class WorkBlock {
 public:
  // The block is cleared, which rrxOpenSync needs: the index path is copied into the handle
  // without its terminating zero. If the storage cannot be had, get() is null and rc() says why.
  WorkBlock(cccWORK *work, uint32_t function, uint32_t size) : work_(work) {
    rc_ = cccGetMem(work, static_cast<uint16_t>(kComponent), function, size, 0, &p_);
    if (rc_ != 0) p_ = nullptr;
    if (p_ != nullptr) std::memset(p_, 0, size);
  }
  WorkBlock(const WorkBlock &) = delete;
  WorkBlock &operator=(const WorkBlock &) = delete;
  ~WorkBlock() { free(work_, p_); }
  void *get() const { return p_; }
  uint32_t rc() const { return rc_; }
  // Passes ownership to the caller, after which the destructor frees nothing.
  void *release() {
    void *p = p_;
    p_ = nullptr;
    return p;
  }
  static void free(cccWORK *work, void *p) {
    if (p != nullptr) cccFreeMemOwner(work, work, static_cast<uint16_t>(kComponent), &p);
  }

 private:
  cccWORK *work_;
  void *p_ = nullptr;
  uint32_t rc_ = 0;
};

std::string qm_name(const cccWORK *work) { return field_text(work->QMName, 48); }

uint32_t index_failure(cccWORK *work, const Handle *h, uint32_t rfl_rc) {
  record(work, kRcFileFailure, static_cast<int32_t>(rfl_rc), 0, h->IndexPath);
  return kRcFileFailure;
}

// Opens the index and records a failure itself, so callers just pass the code on. A file of the
// wrong kind and an absent file have codes of their own; other failures share kRcFileFailure.
uint32_t open_index(cccWORK *work, const char *path, bool update, rflFILE **file) {
  uint32_t rc = open_keyed_file(path, rrxSYNC_KEY_LENGTH, update ? rflMODE_UPDATE : rflMODE_READ, kProductFileMode,
                                file);
  if (rc == 0) return 0;
  uint32_t code = rc == rflRC_BAD_MAGIC ? kRcNotKeyedFile : rc == rflRC_NO_FILE ? kRcNoFile : kRcFileFailure;
  record(work, code, static_cast<int32_t>(rc), 0, path);
  return code;
}

void close_index(Handle *h) {
  if (h->pIndex != nullptr) rflClose(h->pIndex);
  h->pIndex = nullptr;
}

// The blank-padded name of pad n.
void pad_name(uint32_t n, char (&name)[48]) {
  char text[49];
  std::snprintf(text, sizeof text, rrxSYNC_PAD_FORMAT, static_cast<int>(n));
  set_field(name, text);
}

uint32_t pad_failure(cccWORK *work, uint32_t code, int32_t reason, const char (&name)[48]) {
  std::string pad = field_text(name, 48), qm = qm_name(work);
  record(work, code, reason, 0, "", pad.c_str(), qm.c_str());
  return code;
}

// Closes the open pad; false when the queue manager refused.
bool close_pad(cccWORK *work, Handle *h, int32_t *reason) {
  // An empty PadName is the mark for no open pad, and *reason is then left as it was.
  if (h->PadName[0] == '\0') return true;
  int32_t cc = 0;
  *reason = 0;
  lpiSPICloseScratchPad(work->hConn, &h->hPad, &cc, reason);
  // The pad is forgotten even if the close was refused, so the handle does not go on using it.
  // PadName is cleared too: a caller that wants it for a message must copy it first.
  h->hPad = kNoPad;
  h->PadName[0] = '\0';
  return cc == 0;
}

// Makes pad n the handle's open pad, creating it if asked. 0, kRcPadOpen
// with *missing set when the pad does not exist and was not created
// (nothing recorded then), or a recorded pad code.
uint32_t open_pad(cccWORK *work, Handle *h, uint32_t n, bool create, bool *missing = nullptr) {
  if (missing != nullptr) *missing = false;
  char name[48];
  pad_name(n, name);
  // The wanted pad is already open, as in a run of writes for one channel, and is used as it is.
  if (h->PadName[0] != '\0' && std::memcmp(h->PadName, name, 48) == 0) return 0;
  int32_t reason = 0;
  // A refused close of the old pad is traced but does not keep the new one from being opened.
  if (!close_pad(work, h, &reason)) xtr_text("Close of the previous pad failed, reason %d\n", reason);
  int32_t cc = 0;
  uint32_t pad = kNoPad;
  lpiSPIOpenScratchPad(work->hConn, name, &pad, &cc, &reason);
  if (cc != 0 && reason == kReasonNoPad && create) {
    lpiSPICreateScratchPad(work->hConn, name, static_cast<int32_t>(kFixed), LPI_PAD_CREATE_DEFAULT, &cc, &reason);
    // Another instance of the same key may have created it a moment ago.
    if (cc != 0 && reason != KVRC_OBJECT_ALREADY_EXISTS) return pad_failure(work, kRcPadCreate, reason, name);
    lpiSPIOpenScratchPad(work->hConn, name, &pad, &cc, &reason);
  } else if (cc != 0 && reason == kReasonNoPad && missing != nullptr) {
    *missing = true;
    return kRcPadOpen;
  }
  if (cc != 0) return pad_failure(work, kRcPadOpen, reason, name);
  // Number and name are set together and only after success, so a failed open leaves the handle
  // with no open pad.
  h->hPad = pad;
  std::memcpy(h->PadName, name, 48);
  return 0;
}

// Fills the shared buffer with the pad's data and its transaction state. It is cleared first, so
// that a short pad does not show bytes of the one before.
uint32_t query_pad(cccWORK *work, Handle *h) {
  std::memset(h->pPadBuffer, 0, sizeof *h->pPadBuffer);
  int32_t len = sizeof *h->pPadBuffer, cc = 0, reason = 0;
  lpiSPIQueryScratchPad(work->hConn, h->hPad, LPI_PAD_QUERY_CONTENTS, &len, h->pPadBuffer, &cc, &reason);
  if (cc != 0) return pad_failure(work, kRcPadQuery, reason, h->PadName);
  return 0;
}

// Writes the record's fixed part into the open pad.
void update_pad(cccWORK *work, Handle *h, int32_t option, const rrxSYNC *rec, int32_t *cc, int32_t *reason) {
  // This is the same buffer that query_pad fills, so an update wipes out the queried state. The
  // record passed in must not lie in it, as it is cleared before the copy.
  lpiPAD_BUFFER &b = *h->pPadBuffer;
  std::memset(&b, 0, sizeof b);
  b.DataLength = static_cast<int32_t>(kFixed);
  std::memcpy(b.Data, rec, kFixed);
  lpiSPIUpdateScratchPad(work->hConn, h->hPad, option, sizeof b, &b, cc, reason);
}

// The fixed part held in the pad buffer, as a record.
const rrxSYNC *pad_record(const Handle *h) { return reinterpret_cast<const rrxSYNC *>(h->pPadBuffer->Data); }

// Commits or backs out the transaction whose id the last query_pad left in the buffer; the query
// of this pad must come first.
uint32_t resolve(cccWORK *work, Handle *h, int32_t action) {
  int32_t cc = 0, reason = 0;
  lpiSPIResolveTransaction(work->hConn, h->pPadBuffer->TxnId, action, &cc, &reason);
  if (cc != 0) return pad_failure(work, kRcResolve, reason, h->PadName);
  return 0;
}

bool debug_transactions(const cccWORK *work) {
  return work != nullptr && (work->WorkFlags & cccWF_DEBUG) != 0 && (work->DebugOptions & cccDBG_TRANSACTIONS) != 0;
}

void trace_key(cccWORK *work, const rrxSYNC_KEY *key, uint32_t rc) {
  if (!xtrOn() && !debug_transactions(work)) return;
  char line[512];
  std::snprintf(line, sizeof line,
                "Key : XmitQ   :'%.48s'\n      Channel :'%.20s'\n      Address :'%.48s...\nKey : %d\nRC(%X)\n",
                key->XmitQ, key->Channel, key->Address, static_cast<int>(key->Key), rc);
  if (xtrOn()) xtr_text("%s", line);
  if (debug_transactions(work)) std::fputs(line, stdout);
}

// The index record of a key (exact) or of the key after it (next); a
// record shorter than a key is damage.
uint32_t read_index(Handle *h, const void *key, rrxSYNC_KEY *out, uint32_t mode) {
  // Reads into a local record, so *out stays unchanged unless the read succeeds. An index record
  // longer than a key is accepted, and its first bytes are used.
  rrxSYNC_KEY got{};
  uint32_t len = kKeySize;
  uint32_t rc = rflReadK(h->pIndex, key, &got, &len, mode);
  if (rc == rflRC_TRUNCATED) rc = 0;
  if (rc == 0 && len < kKeySize) rc = rflRC_DATA_SHORT;
  if (rc == 0) *out = got;
  return rc;
}

// Looks up the pad number of a key in mode 0, or the entry after it in another mode, under the
// file mutex. With create set, an unknown key in mode 0 gets a new number and an index record; a
// walk does not create one.
uint32_t get_key(cccWORK *work, Handle *h, bool create, uint8_t mode, bool keep_open, rrxSYNC_KEY *key) {
  FileMutexGuard lock;
  if (uint32_t rc = lock.take(work)) return rc;
  if (h->pIndex == nullptr) {
    if (uint32_t rc = open_index(work, h->IndexPath, h->ForUpdate != 0, &h->pIndex)) return rc;
  }
  const uint32_t rmode = mode == 0 ? rflREAD_EXACT : rflREAD_NEXT;
  rrxSYNC_KEY found{};
  uint32_t rc = read_index(h, key, &found, rmode);
  if (rc == 0) {
    *key = found;
  } else if (rc != rflRC_NOT_FOUND) {
    rc = index_failure(work, h, rc);
  } else if (!create || mode != 0) {
    rc = kRcNoMore;
  } else {
    rrxSYNC_KEY control{};
    // The control record has an all-blank key, and its Key field holds the next number to give
    // out.
    std::memset(&control, ' ', rrxSYNC_KEY_LENGTH);
    rrxSYNC_KEY stored{};
    rc = read_index(h, &control, &stored, rflREAD_EXACT);
    bool have_control = rc == 0;
    uint32_t n = rrxSYNC_FIRST_PAD;
    if (have_control) {
      // The key gets the stored number and the control record moves on by two: if it holds 100,
      // this key gets 100 and the next one 102. The number between is left free, and the takeover
      // from the queue looks there as well.
      n = stored.Key;
    } else if (rc != rflRC_NOT_FOUND) {
      return index_failure(work, h, rc);
    } else {
      // Without its control record the index would give out numbers whose
      // pads still hold other channels' records.
      char name[48];
      pad_name(rrxSYNC_FIRST_PAD, name);
      int32_t cc = 0, reason = 0;
      uint32_t pad = kNoPad;
      lpiSPIOpenScratchPad(work->hConn, name, &pad, &cc, &reason);
      // The first pad exists although the index has no control record, so numbering from the start
      // would hand out pads already in use. The request is refused instead.
      if (cc == 0) {
        lpiSPICloseScratchPad(work->hConn, &pad, &cc, &reason);
        std::string qm = qm_name(work);
        record(work, kRcNoControl, 0, 0, rrxSYNC_FILE_NAME, qm.c_str());
        return kRcNoControl;
      }
    }
    // A number the pad names cannot hold is a damaged control record.
    if (n < rrxSYNC_FIRST_PAD || n > 0x7FFFFFF0u) return index_failure(work, h, rflRC_DATA_SHORT);
    key->Key = n;
    control.Key = n + 2;
    // The control record moves on first: a crash between the two writes
    // leaves a number unused, never one given twice.
    rc = have_control ? rflUpdate(h->pIndex, &control, kKeySize) : rflWrite(h->pIndex, &control, kKeySize);
    if (rc != 0) return index_failure(work, h, rc);
    // If the index does hold the key by now, its record wins and the number just taken stays
    // unused.
    rc = read_index(h, key, &found, rflREAD_EXACT);
    if (rc == 0) {
      *key = found;
    } else if (rc == rflRC_NOT_FOUND) {
      rc = rflWrite(h->pIndex, key, kKeySize);
      if (rc != 0) return index_failure(work, h, rc);
    } else {
      return index_failure(work, h, rc);
    }
  }
  // A walk keeps the index open from one step to the next and closes it on reaching the end, while
  // a single lookup closes it at once. A caller that needs the index afterwards sets keep_open.
  if (!keep_open && (mode == 0 || rc == kRcNoMore)) close_index(h);
  trace_key(work, key, rc);
  return rc;
}

// After a failure of class 0x20 or 0x40 the pad is closed.
uint32_t close_after_failure(cccWORK *work, Handle *h, uint32_t rc) {
  if (!failed_class(rc)) return rc;
  int32_t reason = 0;
  char name[48];
  // The name is saved for the failure record, because close_pad clears it. The caller gets its own
  // failure back, not that of the close.
  std::memcpy(name, h->PadName, 48);
  if (!close_pad(work, h, &reason)) pad_failure(work, kRcPadClose, reason, name);
  return rc;
}

// One step of a read: the record of the key in buf (room bytes, at least a
// whole record), *got the bytes of it the caller's cap bytes take; or a
// code; *next set when a walk passes on to the next key.
uint32_t read_one(cccWORK *work, Handle *h, uint8_t mode, bool keep_open, const char *filter, rrxSYNC_KEY *key,
                  unsigned char *buf, uint16_t room, uint16_t cap, uint16_t *got, bool *next) {
  *next = false;
  auto *rec = reinterpret_cast<rrxSYNC *>(buf);
  // A single read whose key already has its pad number skips the index altogether.
  if (key->Key == 0 || mode != 0) {
    if (uint32_t rc = get_key(work, h, false, mode, keep_open, key)) return rc;
    if (mode != 0) {
      // The control record turns up in a walk like any other entry and is passed over. The filter
      // is compared over 20 bytes, so it must be blank-padded to that length.
      bool control = key->Channel[0] == ' ';
      bool other = filter != nullptr && std::memcmp(key->Channel, filter, 20) != 0;
      if (control || other) {
        *next = true;
        return 0;
      }
    }
  }
  bool missing = false;
  uint32_t rc = open_pad(work, h, key->Key, false, &missing);
  if (missing) {
    // Never written to a pad: perhaps still a message of an earlier release.
    uint16_t size = room;
    rc = MigrateSyncQMsg(work, h, key->Key, &size, buf);
    if (rc == kRcNoMore && mode != 0) {
      key->Key = 0;
      *next = true;
      return 0;
    }
    if (ZVO_FAILED(rc)) return rc;
    // Length can be more than the buffer holds. With cap 500 and Length 532, room is 500 too, so
    // the length is held to 500 and the code is the one from the takeover. The test against cap
    // counts when cap is smaller than a whole record and room is therefore larger.
    uint32_t length = std::clamp<uint32_t>(rec->Length, kFixed, room);
    *got = static_cast<uint16_t>(std::min<uint32_t>(cap, length));
    return length > cap ? kRcBufferShort : rc;
  }
  if (rc != 0) return rc;
  if ((rc = query_pad(work, h)) != 0) return rc;
  // The pad holds another key's record, or nothing yet: rrxSW_STATUS creates a pad without writing
  // to it. Either way this key has no record.
  if (std::memcmp(h->pPadBuffer->Data, key, kKeySize) != 0) {
    if (mode == 0) return kRcNoMore;
    *next = true;
    return 0;
  }
  std::memcpy(buf, h->pPadBuffer->Data, kFixed);
  uint32_t warning = 0;
  if (rec->Version != rrxSYNC_VERSION) {
    // The data length comes from the pad and is held between 0 and the fixed part, which is what
    // was copied. The converted record stays in the buffer; the pad keeps its older layout until
    // it is next written.
    uint32_t held = static_cast<uint32_t>(std::clamp<int32_t>(h->pPadBuffer->DataLength, 0, kFixed));
    uint16_t size = room;
    rc = ConvertSyncRecord(work, held, &size, buf);
    if (rc == kRcNotFound) {
      // The channel has gone since: so does its record.
      rrxSYNC gone;
      std::memcpy(&gone, buf, kFixed);
      gone.Key = key->Key;
      // The deletion takes the file mutex itself, which get_key has released by now. Its result is
      // not used, because to this caller the record is gone in either case.
      rriDeleteSync(h, &gone, work);
      if (mode == 0) return kRcNoMore;
      *next = true;
      return 0;
    }
    if (ZVO_FAILED(rc)) return rc;
    warning = rc;
  }
  *got = static_cast<uint16_t>(kFixed);
  // Without a 'Y' or 'N' no batch state was ever stored here, so it counts as no record.
  if (rec->Indoubt != 'Y' && rec->Indoubt != 'N') {
    if (mode == 0) return kRcNoMore;
    *next = true;
    return 0;
  }
  // A record taken over from the queue was written outside a unit of work. Prepared says nothing
  // about it, and its own Indoubt stands.
  if (rec->Migrated != 0) return warning;
  rec->Length = static_cast<uint16_t>(kFixed);
  if (h->pPadBuffer->Prepared != 0) {
    rec->Indoubt = 'Y';
  } else if (rec->Indoubt == 'Y') {
    // Stored in doubt by a unit of work since committed.
    rec->Indoubt = 'N';
    // The current batch becomes the last one. Stored with LstSeqNo 100, CurSeqNo 150 and 'Y' but
    // no longer prepared, the record is returned with 'N' and LstSeqNo 150. Only the caller's copy
    // changes.
    rec->LstSeqNo = rec->CurSeqNo;
    std::memcpy(rec->LstLUWID, rec->CurLUWID, sizeof rec->LstLUWID);
    rec->CurMsgs = 0;
    rec->Msgids = 0;
  }
  return warning;
}

}  // namespace

uint32_t open_sync_pad(cccWORK *work, rrxSYNC_HANDLE *handle, uint32_t n, bool create) {
  return open_pad(work, handle, n, create);
}

uint32_t write_sync_pad(cccWORK *work, rrxSYNC_HANDLE *handle, int32_t option, const rrxSYNC *record) {
  int32_t cc = 0, reason = 0;
  update_pad(work, handle, option, record, &cc, &reason);
  return cc != 0 ? pad_failure(work, kRcPadUpdate, reason, handle->PadName) : 0;
}

uint32_t GetKey(cccWORK *work, rrxSYNC_HANDLE *handle, bool create, uint8_t mode, bool keep_open,
                rrxSYNC_KEY *key) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::GetKey), thread_entry(work));
  return tg.exit(get_key(work, handle, create, mode, keep_open, key));
}

}  // namespace zvo::channel

using namespace zvo::channel;

extern "C" {

// Opens the index and builds the handle, with no pad open yet. The pad buffer and the handle block
// are owned by local guards until the end, so an early return frees them.
ZVO_API uint32_t rrxOpenSync(uint8_t Mode, uint32_t, rrxSYNC_HANDLE **ppHandle, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxOpenSync), thread_entry(pWork));
  if (ppHandle == nullptr || pWork == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rrxOpenSync));
  // Strings and vectors can throw, and no exception may pass out of a function with C linkage.
  try {
    *ppHandle = nullptr;
    if (pWork->hConn == cccNO_CONNECTION) return tg.exit(kRcNoConnection);
    WorkBlock buffer(pWork, zvo::fn20::rrxOpenSync, sizeof(lpiPAD_BUFFER));
    if (buffer.get() == nullptr) {
      record(pWork, buffer.rc());
      return tg.exit(buffer.rc());
    }
    int32_t cc = 0, reason = 0;
    lpiQueryHpool(pWork->hConn, &pWork->Subpool, &cc, &reason);
    if (reason != 0) return tg.exit(static_cast<uint32_t>(reason));
    char dir[kMaxPath + 1] = {};
    uint32_t len = sizeof dir - 1;
    uint32_t rc = xcsQueryValueForSubpool(pWork->Subpool, xcsQV_DATA_DIR, dir, &len);
    if (ZVO_FAILED(rc)) {
      record(pWork, rc);
      return tg.exit(rc);
    }
    std::string path = std::string(dir, strnlen(dir, std::min<size_t>(len, kMaxPath))) + "/" + rrxSYNC_FILE_NAME;
    if (path.size() > kMaxPath) {
      record(pWork, kRcFileFailure, ENAMETOOLONG, 0, path.substr(0, 255).c_str());
      return tg.exit(kRcFileFailure);
    }
    FileMutexGuard lock;
    if ((rc = lock.take(pWork)) != 0) return tg.exit(rc);
    rflFILE *file = nullptr;
    const bool update = Mode == rrxOPEN_UPDATE;
    if ((rc = open_index(pWork, path.c_str(), update, &file)) != 0) return tg.exit(rc);
    WorkBlock block(pWork, zvo::fn20::rrxOpenSync, sizeof(Handle));
    auto *h = static_cast<Handle *>(block.get());
    if (h == nullptr) {
      // No handle owns the file yet, so it has to be closed here.
      rflClose(file);
      record(pWork, block.rc());
      return tg.exit(block.rc());
    }
    std::memcpy(h->EyeCatcher, rrxSYNC_HANDLE_EYECATCHER, 4);
    std::memcpy(h->IndexPath, path.data(), path.size());
    h->ForUpdate = update ? 1 : 0;
    h->pIndex = file;
    h->hPad = kNoPad;
    h->PadName[0] = '\0';
    // Both guards let go only now that nothing more can fail.
    h->pPadBuffer = static_cast<lpiPAD_BUFFER *>(buffer.release());
    *ppHandle = static_cast<Handle *>(block.release());
    return tg.exit(0);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rrxCloseSync(rrxSYNC_HANDLE *pHandle, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxCloseSync), thread_entry(pWork));
  if (!good_handle(pHandle) || pWork == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rrxCloseSync));
  int32_t reason = 0;
  // A refused close does not stop the rest: the buffer, the index and the handle are released in
  // any case.
  close_pad(pWork, pHandle, &reason);
  WorkBlock::free(pWork, pHandle->pPadBuffer);
  pHandle->pPadBuffer = nullptr;
  close_index(pHandle);
  // With its eye-catcher broken the block no longer passes for a handle.
  pHandle->EyeCatcher[0] = '?';
  WorkBlock::free(pWork, pHandle);
  return tg.exit(0);
}

// Reads the record of one key in mode 0, or walks on to the next record in another mode; a null
// pChannel means no filter. On failure the key, length and record of the caller stay as they were,
// since they are filled in at the end.
ZVO_API uint32_t rrxReadSync(rrxSYNC_HANDLE *pHandle, uint8_t Mode, uint32_t, rrxSYNC_KEY *pKey,
                             const char *pChannel, uint32_t KeepOpen, uint16_t *pLength, rrxSYNC *pSync,
                             cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxReadSync), thread_entry(pWork));
  if (!good_handle(pHandle) || pWork == nullptr || pKey == nullptr || pLength == nullptr || pSync == nullptr)
    return tg.exit(bad_block(pWork, zvo::fn20::rrxReadSync));
  try {
    // Every caller's buffer holds at least the fixed part; a smaller one
    // would be written past its end.
    if (*pLength < kFixed) {
      *pLength = static_cast<uint16_t>(kFixed);
      return tg.exit(kRcBufferShort);
    }
    // The key and the record may be the same buffer.
    rrxSYNC_KEY key = *pKey;
    const uint16_t cap = *pLength;
    // The work buffer takes a whole record even if the caller's does not, because converting an
    // older layout needs that room.
    std::vector<unsigned char> buf(std::max<size_t>(cap, sizeof(rrxSYNC)));
    uint16_t got = 0;
    uint32_t rc = 0;
    bool next = false;
    // Entries that a walk passes over set next. The key then holds the entry just seen, so the
    // following step moves on from there.
    do {
      rc = read_one(pWork, pHandle, Mode, KeepOpen != 0, pChannel, &key, buf.data(),
                    static_cast<uint16_t>(buf.size()), cap, &got, &next);
    } while (rc == 0 && next);
    if (ZVO_FAILED(rc)) return tg.exit(close_after_failure(pWork, pHandle, rc));
    // The key is stored after the record, so that it is the one that remains where both share a
    // buffer.
    std::memcpy(pSync, buf.data(), got);
    *pKey = key;
    *pLength = got;
    return tg.exit(rc);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

// Stores or resolves batch state, depending on Action. A record without a pad number gets one
// first, and the number is put into the caller's record, so later calls need no index lookup.
ZVO_API uint32_t rrxWriteSync(rrxSYNC_HANDLE *pHandle, rrxSYNC *pSync, uint32_t Action, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxWriteSync), thread_entry(pWork));
  if (!good_handle(pHandle) || pSync == nullptr || pWork == nullptr)
    return tg.exit(bad_block(pWork, zvo::fn20::rrxWriteSync));
  try {
    // Traced by position, so the order must follow the values of the actions: CONUPALL is entry 6.
    // A value beyond the table is not traced.
    static const char *const kActions[] = {"ANY     ", "IND-BACK", "RECEIVER", "PREPARE ",
                                           "RESET   ", "STATUS  ", "CONUPALL", "UPDTEALL"};
    if (Action < sizeof kActions / sizeof kActions[0]) xtr_text("Action : %s\n", kActions[Action]);
    pSync->Version = rrxSYNC_VERSION;
    if (pSync->Key == 0) {
      rrxSYNC_KEY key;
      // A record begins with its key, which is why the same bytes can be copied both ways.
      std::memcpy(&key, pSync, kKeySize);
      if (uint32_t rc = get_key(pWork, pHandle, true, 0, false, &key)) return tg.exit(rc);
      std::memcpy(pSync, &key, kKeySize);
    }
    int32_t cc = 0, reason = 0;
    uint32_t rc = 0;
    switch (Action) {
      case rrxSW_RECEIVER:
      case rrxSW_PREPARE:
      case rrxSW_STATUS:
      case rrxSW_CONUPALL:
      case rrxSW_UPDTEALL:
        if ((rc = open_pad(pWork, pHandle, pSync->Key, true)) != 0) return tg.exit(rc);
        pSync->Migrated = 0;
        // This action only makes sure that the pad exists and is open; nothing is written.
        if (Action == rrxSW_STATUS) return tg.exit(0);
        // The update belongs to the channel's unit of work and takes effect or is undone along
        // with it.
        update_pad(pWork, pHandle, LPI_PAD_UPDATE_IN_UOW, pSync, &cc, &reason);
        // This action treats a busy pad as an expected answer, so nothing is recorded.
        if (cc != 0 && reason == kReasonInUse && Action == rrxSW_CONUPALL) return tg.exit(kRcPadInUse);
        if (cc != 0) return tg.exit(pad_failure(pWork, kRcPadUpdate, reason, pHandle->PadName));
        if (Action == rrxSW_PREPARE) {
          lpiSPIPrepare(pWork->hConn, &cc, &reason);
          if (cc != 0) return tg.exit(pad_failure(pWork, kRcPrepare, reason, pHandle->PadName));
        }
        return tg.exit(0);
      case rrxSW_IND_BACK:
      case rrxSW_RESET: {
        // The pad is not created here, as a new one would have nothing to resolve; its absence is
        // recorded as a failure.
        if ((rc = open_pad(pWork, pHandle, pSync->Key, false)) != 0) return tg.exit(rc);
        if ((rc = query_pad(pWork, pHandle)) != 0) return tg.exit(rc);
        const rrxSYNC *stored = pad_record(pHandle);
        // There is no prepared transaction behind a record taken over from the queue, so the
        // caller's record is written at once in its place. The update clears the buffer stored
        // points into, so stored must not be read after it.
        if (stored->Migrated != 0) {
          pSync->Migrated = 0;
          update_pad(pWork, pHandle, LPI_PAD_UPDATE_NOW, pSync, &cc, &reason);
          if (cc != 0) return tg.exit(pad_failure(pWork, kRcPadUpdate, reason, pHandle->PadName));
          return tg.exit(0);
        }
        if (pHandle->pPadBuffer->Prepared == 0)
          return tg.exit(pad_failure(pWork, kRcResolve, kNothingToResolve, pHandle->PadName));
        int32_t how = LPI_RESOLVE_BACKOUT;
        // rrxSW_IND_BACK backs out without looking at numbers, while a reset compares them. With
        // LstSeqNo 100 and CurSeqNo 150 stored, a caller at 150 has the batch and it is committed,
        // one at 100 has it backed out, and one at 120 fits neither and is refused.
        if (Action == rrxSW_RESET) {
          if (stored->CurSeqNo == pSync->LstSeqNo) {
            how = LPI_RESOLVE_COMMIT;
          } else if (stored->LstSeqNo != pSync->LstSeqNo) {
            return tg.exit(pad_failure(pWork, kRcResolve, kNothingToResolve, pHandle->PadName));
          }
        }
        return tg.exit(resolve(pWork, pHandle, how));
      }
      default:
        return tg.exit(0);
    }
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

// Removes the pad first and its index record second. If it stops between the two, a repeated call
// finds no pad and goes on to the index record.
ZVO_API uint32_t rriDeleteSync(rrxSYNC_HANDLE *pHandle, rrxSYNC *pSync, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriDeleteSync), thread_entry(pWork));
  if (!good_handle(pHandle) || pSync == nullptr || pWork == nullptr)
    return tg.exit(bad_block(pWork, zvo::fn20::rriDeleteSync));
  try {
    rrxSYNC_KEY key;
    std::memcpy(&key, pSync, kKeySize);
    if (key.Key == 0) {
      // The index is kept open, because the deletion further down can use it.
      if (uint32_t rc = get_key(pWork, pHandle, false, 0, true, &key)) return tg.exit(rc);
      pSync->Key = key.Key;
    }
    bool missing = false;
    uint32_t rc = open_pad(pWork, pHandle, key.Key, false, &missing);
    // A pad already gone leaves only its index record to remove.
    if (rc != 0 && !missing) return tg.exit(rc);
    if (!missing) {
      if ((rc = query_pad(pWork, pHandle)) != 0) return tg.exit(rc);
      // A transaction still in doubt is backed out before its pad goes.
      if (pHandle->pPadBuffer->Prepared != 0 && (rc = resolve(pWork, pHandle, LPI_RESOLVE_BACKOUT)) != 0)
        return tg.exit(rc);
      char name[48];
      // The name is needed for the delete after close_pad has cleared it.
      std::memcpy(name, pHandle->PadName, 48);
      int32_t cc = 0, reason = 0;
      if (!close_pad(pWork, pHandle, &reason)) return tg.exit(pad_failure(pWork, kRcPadClose, reason, name));
      lpiSPIDeleteScratchPad(pWork->hConn, name, &cc, &reason);
      // A pad that has gone in the meantime counts as deleted.
      if (cc != 0 && reason != kReasonNoPad) return tg.exit(pad_failure(pWork, kRcPadDelete, reason, name));
    }
    FileMutexGuard lock;
    if ((rc = lock.take(pWork)) != 0) return tg.exit(rc);
    // The index of a handle for reading is changed through a second opening.
    rflFILE *own = nullptr;
    rflFILE *file = pHandle->ForUpdate != 0 ? pHandle->pIndex : nullptr;
    if (file == nullptr) {
      if ((rc = open_index(pWork, pHandle->IndexPath, true, &own)) != 0) return tg.exit(rc);
      file = own;
    }
    rrxSYNC_KEY found{};
    uint32_t len = kKeySize;
    // The stored record is read first and handed to the delete. If another caller has already
    // removed it, the result is the same and counts as success.
    rc = rflReadK(file, &key, &found, &len, rflREAD_EXACT);
    if (rc == rflRC_TRUNCATED) rc = 0;
    if (rc == 0) rc = rflDelete(file, &found, kKeySize);
    // The second opening is closed before the result is judged, so a failure does not leave it
    // open.
    if (own != nullptr) rflClose(own);
    if (rc != 0 && rc != rflRC_NOT_FOUND) return tg.exit(index_failure(pWork, pHandle, rc));
    return tg.exit(0);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

}  // extern "C"
