// The keyed record file: records in slots, a doubly linked list in key
// order, free slots reused whole. See keyed_file.h for the locking and the
// undo journal that make each change all or nothing.
#include "lib/channel/keyed_file.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/channel/platform.h"
#include "lib/common/byte_order.h"

namespace zvo::channel {
namespace {

constexpr uint32_t kHeader = sizeof(rflSLOT_HEADER);
constexpr uint32_t kFirstSlot = 4;
constexpr uint32_t kMarker = 4;
// Largest file the 32-bit slot offsets can address.
constexpr uint64_t kMaxFileSize = 0xFFFFFFFFull;

// The advisory lock of one operation. A process killed while holding it
// loses it with its descriptors, so it never needs recovering.
class FileLock {
 public:
  FileLock() = default;
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
  ~FileLock() { unlock(); }
  int lock(int fd, bool exclusive) {
    unlock();
    while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
      if (errno != EINTR) return errno;
    }
    fd_ = fd;
    return 0;
  }
  void unlock() {
    if (fd_ >= 0) ::flock(fd_, LOCK_UN);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Slot {
  uint32_t off = 0;
  rflSLOT_HEADER h{};
};

void encode(const rflSLOT_HEADER &h, unsigned char out[kHeader]) {
  store_le32(out, h.SlotLength);
  store_le32(out + 4, h.DataLength);
  store_le32(out + 8, h.Reserved);
  store_le32(out + 12, h.Prev);
  store_le32(out + 16, h.Next);
}

// One write of a change, in the order the change makes them.
struct Write {
  uint32_t off;
  std::vector<unsigned char> bytes;
};

Write header_write(uint32_t off, const rflSLOT_HEADER &h) {
  Write w{off, std::vector<unsigned char>(kHeader)};
  encode(h, w.bytes.data());
  return w;
}

Write marker_write(uint32_t off) { return Write{off, std::vector<unsigned char>(kMarker, 0)}; }

Write data_write(uint32_t off, const void *data, uint32_t length) {
  const auto *p = static_cast<const unsigned char *>(data);
  return Write{off, std::vector<unsigned char>(p, p + length)};
}

enum class Cmp { None, Lower, Higher };

// One operation on an open file: takes the lock, rolls back a change cut
// off, and reads slots with every offset and length checked against the
// file's size, so a damaged file ends in rflRC_EOF rather than an overrun
// or an endless walk.
class Op {
 public:
  explicit Op(rflFILE *f) : f_(f) {}

  uint32_t begin(bool exclusive) {
    exclusive_ = exclusive;
    for (;;) {
      if (int e = lock_.lock(f_->Descriptor, exclusive_)) return static_cast<uint32_t>(e);
      bool pending = false;
      if (!f_->Journal.is_open()) {
        int e = f_->Journal.open(f_->Path, false, 0);
        if (e != 0 && e != ENOENT) return static_cast<uint32_t>(e);
      }
      if (int e = f_->Journal.pending(f_->Descriptor, &pending)) return static_cast<uint32_t>(e);
      if (pending) {
        if (!exclusive_) {
          // Roll back under the exclusive lock, then look again.
          if (int e = lock_.lock(f_->Descriptor, true)) return static_cast<uint32_t>(e);
          if (uint32_t rc = roll_back()) return rc;
          lock_.unlock();
          continue;
        }
        if (uint32_t rc = roll_back()) return rc;
      }
      return stat_size();
    }
  }

  uint32_t size() const { return size_; }

  // Reads the slot header at off. end is set at the end marker, which must
  // be the file's last word.
  uint32_t read_slot(uint32_t off, Slot *slot, bool *end) {
    *end = false;
    if (off < kFirstSlot || static_cast<uint64_t>(off) + kMarker > size_) return rflRC_EOF;
    unsigned char raw[kHeader];
    size_t got = 0;
    if (int e = read_fully(f_->Descriptor, raw, kHeader, off, &got)) return static_cast<uint32_t>(e);
    if (got < kMarker) return rflRC_EOF;
    slot->off = off;
    slot->h.SlotLength = load_le32(raw);
    if (slot->h.SlotLength == 0) {
      if (static_cast<uint64_t>(off) + kMarker != size_) return rflRC_EOF;
      *end = true;
      return 0;
    }
    if (got < kHeader) return rflRC_EOF;
    slot->h.DataLength = load_le32(raw + 4);
    slot->h.Reserved = load_le32(raw + 8);
    slot->h.Prev = load_le32(raw + 12);
    slot->h.Next = load_le32(raw + 16);
    const rflSLOT_HEADER &h = slot->h;
    if (h.SlotLength < kHeader || h.DataLength > h.SlotLength - kHeader) return rflRC_EOF;
    if (static_cast<uint64_t>(off) + h.SlotLength + kMarker > size_) return rflRC_EOF;
    if (h.DataLength != 0 && h.DataLength < f_->KeyLength) return rflRC_EOF;
    return 0;
  }

  // A record in use reached through a Prev or Next link.
  uint32_t read_linked(uint32_t off, Slot *slot) {
    bool end = false;
    if (uint32_t rc = read_slot(off, slot, &end)) return rc;
    if (end || slot->h.DataLength == 0) return rflRC_EOF;
    return 0;
  }

  uint32_t read_key(const Slot &slot, unsigned char *key) {
    size_t got = 0;
    if (int e = read_fully(f_->Descriptor, key, f_->KeyLength, slot.off + kHeader, &got))
      return static_cast<uint32_t>(e);
    return got < f_->KeyLength ? rflRC_EOF : 0;
  }

  // Upper bound of the slots a walk can visit in a sound file.
  uint64_t step_budget() const { return size_ / kHeader + 2; }

  // The search of the file: enters the list at the remembered record (or
  // the first record in use) and walks towards the key.
  uint32_t find_record(const unsigned char *key, Slot *found) {
    uint32_t start = f_->LastSlot != 0 ? f_->LastSlot : kFirstSlot;
    uint32_t rc = walk(key, start, found);
    if (rc == kRestart && start != kFirstSlot) {
      // The remembered slot was freed, cut off by a rolled-back change, or
      // is no slot start any more: begin again at the first slot.
      f_->LastSlot = 0;
      rc = walk(key, kFirstSlot, found);
    }
    return rc == kRestart ? rflRC_EOF : rc;
  }

  // First free slot of at least length + 20 bytes, or the end marker.
  uint32_t find_space(uint32_t length, Slot *slot) {
    uint64_t need = static_cast<uint64_t>(length) + kHeader;
    uint32_t pos = kFirstSlot;
    for (uint64_t n = 0; n <= step_budget(); ++n) {
      bool end = false;
      if (uint32_t rc = read_slot(pos, slot, &end)) return rc;
      if (end) return rflRC_APPEND;
      if (slot->h.DataLength == 0 && slot->h.SlotLength >= need) return 0;
      pos += slot->h.SlotLength;
    }
    return rflRC_EOF;
  }

  // The current record, read again under the lock: the remembered slot if
  // it still holds the current key, else wherever a search finds the key.
  uint32_t locate_current(Slot *cur) {
    bool end = false;
    if (read_slot(f_->CurrentSlot, cur, &end) == 0 && !end && cur->h.DataLength != 0) {
      std::vector<unsigned char> key(f_->KeyLength);
      if (uint32_t rc = read_key(*cur, key.data())) return rc;
      if (std::memcmp(key.data(), f_->CurrentKey, f_->KeyLength) == 0) return 0;
    }
    uint32_t rc = find_record(f_->CurrentKey, cur);
    if (rc == rflRC_BEFORE || rc == rflRC_AFTER) rc = rflRC_NOT_FOUND;
    return rc;
  }

  // Makes the change: saves what it overwrites in the journal, writes in
  // order, syncs, and clears the journal. A failure rolls the change back
  // at once; if even that fails, the next operation rolls it back.
  uint32_t commit(const std::vector<Write> &writes) {
    mode_t mode = kProductFileMode;
    gid_t group = static_cast<gid_t>(-1);
    struct stat st {};
    if (::fstat(f_->Descriptor, &st) == 0) {
      mode = st.st_mode & 0777;
      group = st.st_gid;
    }
    if (int e = f_->Journal.open(f_->Path, true, mode, group)) return static_cast<uint32_t>(e);
    std::vector<FileRange> ranges;
    ranges.reserve(writes.size());
    for (const Write &w : writes) ranges.push_back({w.off, static_cast<uint32_t>(w.bytes.size())});
    int err = f_->Journal.save(f_->Descriptor, size_, ranges);
    if (err != 0) {
      // Nothing of the file was written yet; a record left behind would
      // only put back the bytes that are there.
      f_->Journal.clear();
      return static_cast<uint32_t>(err);
    }
    for (const Write &w : writes) {
      err = step_write(f_->Descriptor, w.bytes.data(), w.bytes.size(), w.off);
      if (err != 0) break;
    }
    if (err == 0) err = step_sync(f_->Descriptor, false);
    if (err == 0) err = f_->Journal.clear();
    if (err != 0) {
      f_->Journal.undo_saved(f_->Descriptor);
      f_->LastSlot = 0;
      return static_cast<uint32_t>(err);
    }
    return 0;
  }

 private:
  static constexpr uint32_t kRestart = 0xFFFFFFFFu;

  uint32_t stat_size() {
    struct stat st {};
    if (::fstat(f_->Descriptor, &st) != 0) return static_cast<uint32_t>(errno);
    if (st.st_size < static_cast<off_t>(kFirstSlot + kMarker) ||
        static_cast<uint64_t>(st.st_size) > kMaxFileSize)
      return rflRC_EOF;
    size_ = static_cast<uint32_t>(st.st_size);
    return 0;
  }

  uint32_t roll_back() {
    int fd = f_->Descriptor;
    int own = -1;
    if (f_->Mode != rflMODE_UPDATE) {
      own = ::open(f_->Path.c_str(), O_RDWR | O_CLOEXEC);
      if (own < 0) return static_cast<uint32_t>(errno);
      fd = own;
    }
    int e = f_->Journal.roll_back(fd);
    if (own >= 0) ::close(own);
    f_->LastSlot = 0;
    return static_cast<uint32_t>(e);
  }

  uint32_t walk(const unsigned char *key, uint32_t pos, Slot *found) {
    const bool from_first = pos == kFirstSlot;
    std::vector<unsigned char> stored(f_->KeyLength);
    Cmp last = Cmp::None;
    bool linked = false;  // pos came from a Prev or Next link
    for (uint64_t n = 0; n <= step_budget(); ++n) {
      Slot slot;
      bool end = false;
      uint32_t rc = read_slot(pos, &slot, &end);
      if (rc == rflRC_EOF && !linked && last == Cmp::None) return kRestart;
      if (rc != 0) return rc;
      if (end || slot.h.DataLength == 0) {
        if (linked) return rflRC_EOF;  // a link to a slot not in use
        if (end) {
          if (last == Cmp::None) return from_first ? rflRC_NOT_FOUND : kRestart;
          return last == Cmp::Higher ? rflRC_BEFORE : rflRC_AFTER;
        }
        pos += slot.h.SlotLength;
        continue;
      }
      *found = slot;
      f_->LastSlot = slot.off;
      if ((rc = read_key(slot, stored.data()))) return rc;
      int c = std::memcmp(stored.data(), key, f_->KeyLength);
      if (c == 0) return 0;
      if (c > 0) {
        if (last == Cmp::Lower || slot.h.Prev == 0) return rflRC_BEFORE;
        last = Cmp::Higher;
        pos = slot.h.Prev;
      } else {
        if (last == Cmp::Higher || slot.h.Next == 0) return rflRC_AFTER;
        last = Cmp::Lower;
        pos = slot.h.Next;
      }
      linked = true;
    }
    return rflRC_EOF;  // longer than any sound list: a cycle
  }

  rflFILE *f_;
  FileLock lock_;
  bool exclusive_ = false;
  uint32_t size_ = 0;
};

// The checks every change begins with, in the order whose last failure
// wins.
uint32_t change_checks(const rflFILE *f, const void *record, uint32_t length, bool key_check) {
  uint32_t rc = 0;
  if (length < f->KeyLength) {
    rc = rflRC_DATA_SHORT;
  } else if (key_check && std::memcmp(record, f->CurrentKey, f->KeyLength) != 0) {
    rc = rflRC_KEY_CHANGED;
  }
  if (f->Mode != rflMODE_UPDATE) rc = rflRC_NOT_UPDATE;
  if (key_check && f->CurrentSlot == 0) rc = rflRC_NO_CURRENT;
  return rc;
}

bool fits(const Op &op, uint32_t length) {
  return static_cast<uint64_t>(op.size()) + length + kHeader + kMarker <= kMaxFileSize;
}

// The writes that put a record into a slot found by find_space: its
// header, the record and, when appended, the new end marker.
void place_record(std::vector<Write> *writes, uint32_t space_rc, const Slot &space,
                  const void *record, uint32_t length, uint32_t prev, uint32_t next) {
  bool append = space_rc == rflRC_APPEND;
  rflSLOT_HEADER h{append ? length + kHeader : space.h.SlotLength, length, 0, prev, next};
  writes->push_back(header_write(space.off, h));
  writes->push_back(data_write(space.off + kHeader, record, length));
  if (append) writes->push_back(marker_write(space.off + kHeader + length));
}

// The writes that point the record before a place (at prev) forward to
// prev_next and the record after it (at next) back to next_prev.
uint32_t relink(Op &op, uint32_t prev, uint32_t next, uint32_t prev_next, uint32_t next_prev,
                std::vector<Write> *writes) {
  Slot s;
  if (prev != 0) {
    if (uint32_t rc = op.read_linked(prev, &s)) return rc;
    s.h.Next = prev_next;
    writes->push_back(header_write(s.off, s.h));
  }
  if (next != 0) {
    if (uint32_t rc = op.read_linked(next, &s)) return rc;
    s.h.Prev = next_prev;
    writes->push_back(header_write(s.off, s.h));
  }
  return 0;
}

// The writes that put a record into free space, or at the end, linked
// between the records at prev and next.
uint32_t place_between(Op &op, uint32_t prev, uint32_t next, const void *record, uint32_t length,
                       std::vector<Write> *writes) {
  Slot space;
  uint32_t space_rc = op.find_space(length, &space);
  if (space_rc != 0 && space_rc != rflRC_APPEND) return space_rc;
  if (uint32_t rc = relink(op, prev, next, space.off, space.off, writes)) return rc;
  place_record(writes, space_rc, space, record, length, prev, next);
  return 0;
}

// A change of the current record starts by finding it again under the
// lock; the handle has no current record afterwards, whatever happens.
uint32_t begin_on_current(Op &op, rflFILE *f, Slot *cur) {
  uint32_t rc = op.begin(true);
  if (rc == 0) rc = op.locate_current(cur);
  f->CurrentSlot = 0;
  return rc;
}

// The header that frees a record's slot.
Write freed_write(const Slot &cur) {
  rflSLOT_HEADER freed = cur.h;
  freed.DataLength = 0;
  return header_write(cur.off, freed);
}

// A new file appears whole or not at all: it is made under a temporary
// name and linked into place, which fails if another process got there
// first (then that process's file is used).
int create_exclusive(const std::string &path, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::string tmp = path + ".new." + std::to_string(::getpid()) + "." + std::to_string(++counter);
  int fd = ::open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  int err = 0;
  if (::fchmod(fd, mode) != 0) err = errno;
  if (err == 0) {
    gid_t gid = 0;
    if (product_group(&gid)) (void)::fchown(fd, static_cast<uid_t>(-1), gid);
    unsigned char init[kFirstSlot + kMarker] = {'D', 'Z', 'O', 'R', 0, 0, 0, 0};
    err = step_write(fd, init, sizeof init, 0);
  }
  if (err == 0) err = step_sync(fd, false);
  ::close(fd);
  if (err == 0 && ::link(tmp.c_str(), path.c_str()) != 0) err = errno;
  ::unlink(tmp.c_str());
  if (err == 0) err = sync_directory(path);
  return err;
}

}  // namespace

uint32_t open_keyed_file(const char *path, uint32_t key_length, uint32_t mode, mode_t create_mode,
                         rflFILE **file) {
  if (file != nullptr) *file = nullptr;
  if (key_length > rflMAX_KEY_LENGTH) return rflRC_KEY_TOO_LONG;
  if (path == nullptr || file == nullptr) return EINVAL;
  bool update = mode == rflMODE_UPDATE;
  int flags = (update ? O_RDWR : O_RDONLY) | O_CLOEXEC;
  int fd = ::open(path, flags);
  if (fd < 0 && errno == ENOENT && update) {
    int e = create_exclusive(path, create_mode);
    if (e != 0 && e != EEXIST) {
      trace_open_failure(e, path);
      return static_cast<uint32_t>(e);
    }
    fd = ::open(path, flags);
  }
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT) return rflRC_NO_FILE;
    if (e != EEXIST) trace_open_failure(e, path);
    return static_cast<uint32_t>(e);
  }
  std::unique_ptr<rflFILE> f;
  try {
    f = std::make_unique<rflFILE>();
  } catch (const std::bad_alloc &) {
    ::close(fd);
    return rflRC_NO_MEMORY;
  }
  f->Descriptor = fd;
  f->Mode = update ? rflMODE_UPDATE : rflMODE_READ;
  f->KeyLength = key_length;
  f->Path = path;
  auto fail = [&](uint32_t rc) {
    ::close(fd);
    f->Descriptor = -1;
    return rc;
  };
  {
    // A change another process left cut off is rolled back before the
    // file is looked at.
    Op op(f.get());
    uint32_t rc = op.begin(false);
    unsigned char magic[4];
    size_t got = 0;
    if (int e = read_fully(fd, magic, 4, 0, &got)) return fail(static_cast<uint32_t>(e));
    if (got == 0) return fail(rflRC_EOF);
    if (got < 4 || std::memcmp(magic, rflMAGIC, 4) != 0) return fail(rflRC_BAD_MAGIC);
    if (rc != 0) return fail(rc);
  }
  *file = f.release();
  return 0;
}

void set_current_key(rflFILE *file, const void *key, size_t length) {
  std::memset(file->CurrentKey, 0, sizeof file->CurrentKey);
  if (key != nullptr) std::memcpy(file->CurrentKey, key, std::min<size_t>(length, file->KeyLength));
}

const unsigned char *current_key(const rflFILE *file) { return file->CurrentKey; }

}  // namespace zvo::channel

using zvo::channel::Op;
using zvo::channel::Slot;
using zvo::channel::Write;

extern "C" {

ZVO_API uint32_t rflOpen(const char *pPath, uint32_t KeyLength, uint32_t Mode, rflFILE **ppFile) {
  try {
    return zvo::channel::open_keyed_file(pPath, KeyLength, Mode, zvo::channel::kProductFileMode,
                                         ppFile);
  } catch (...) {
    return rflRC_NO_MEMORY;
  }
}

ZVO_API uint32_t rflClose(rflFILE *pFile) {
  if (pFile == nullptr) return rflRC_NULL_HANDLE;
  std::unique_ptr<rflFILE> f(pFile);
  uint32_t rc = 0;
  if (f->Descriptor >= 0 && ::close(f->Descriptor) != 0) rc = static_cast<uint32_t>(errno);
  f->Descriptor = -1;
  return rc;
}

ZVO_API uint32_t rflWrite(rflFILE *pFile, const void *pRecord, uint32_t Length) {
  if (pFile == nullptr) return rflRC_NULL_HANDLE;
  if (uint32_t rc = zvo::channel::change_checks(pFile, pRecord, Length, false)) return rc;
  try {
    Op op(pFile);
    if (uint32_t rc = op.begin(true)) return rc;
    if (!zvo::channel::fits(op, Length)) return EFBIG;
    const auto *key = static_cast<const unsigned char *>(pRecord);
    Slot stop;
    uint32_t pred = 0, succ = 0;
    uint32_t rc = op.find_record(key, &stop);
    if (rc == 0) return rflRC_DUPLICATE;
    if (rc == rflRC_BEFORE) {
      succ = stop.off;
      pred = stop.h.Prev;
    } else if (rc == rflRC_AFTER) {
      pred = stop.off;
      succ = stop.h.Next;
    } else if (rc != rflRC_NOT_FOUND) {
      return rc;
    }
    std::vector<Write> writes;
    if ((rc = zvo::channel::place_between(op, pred, succ, pRecord, Length, &writes))) return rc;
    return op.commit(writes);
  } catch (...) {
    return rflRC_NO_MEMORY;
  }
}

ZVO_API uint32_t rflUpdate(rflFILE *pFile, const void *pRecord, uint32_t Length) {
  if (pFile == nullptr) return rflRC_NULL_HANDLE;
  if (uint32_t rc = zvo::channel::change_checks(pFile, pRecord, Length, true)) return rc;
  try {
    Op op(pFile);
    Slot cur;
    uint32_t rc = zvo::channel::begin_on_current(op, pFile, &cur);
    if (rc != 0) return rc;
    std::vector<Write> writes;
    if (cur.h.SlotLength - zvo::channel::kHeader >= Length) {
      rflSLOT_HEADER h = cur.h;
      h.DataLength = Length;
      h.Reserved = 0;
      writes.push_back(zvo::channel::header_write(cur.off, h));
      writes.push_back(zvo::channel::data_write(cur.off + zvo::channel::kHeader, pRecord, Length));
      return op.commit(writes);
    }
    if (!zvo::channel::fits(op, Length)) return EFBIG;
    if ((rc = zvo::channel::place_between(op, cur.h.Prev, cur.h.Next, pRecord, Length, &writes))) return rc;
    writes.push_back(zvo::channel::freed_write(cur));
    pFile->LastSlot = 0;
    return op.commit(writes);
  } catch (...) {
    return rflRC_NO_MEMORY;
  }
}

ZVO_API uint32_t rflDelete(rflFILE *pFile, const void *pRecord, uint32_t Length) {
  if (pFile == nullptr) return rflRC_NULL_HANDLE;
  if (uint32_t rc = zvo::channel::change_checks(pFile, pRecord, Length, true)) return rc;
  try {
    Op op(pFile);
    Slot cur;
    uint32_t rc = zvo::channel::begin_on_current(op, pFile, &cur);
    if (rc != 0) return rc;
    std::vector<Write> writes;
    if ((rc = zvo::channel::relink(op, cur.h.Prev, cur.h.Next, cur.h.Next, cur.h.Prev, &writes))) return rc;
    writes.push_back(zvo::channel::freed_write(cur));
    pFile->LastSlot = 0;
    rc = op.commit(writes);
    if (rc == 0) std::memset(pFile->CurrentKey, ' ', pFile->KeyLength);
    return rc;
  } catch (...) {
    return rflRC_NO_MEMORY;
  }
}

ZVO_API uint32_t rflReadK(rflFILE *pFile, const void *pKey, void *pBuffer, uint32_t *pLength,
                          uint32_t ReadMode) {
  if (pFile == nullptr) return rflRC_NULL_HANDLE;
  if (pKey == nullptr || pLength == nullptr || (pBuffer == nullptr && *pLength != 0)) return EINVAL;
  try {
    Op op(pFile);
    if (uint32_t rc = op.begin(false)) return rc;
    // The key may be the handle's own CurrentKey, which the read replaces.
    std::vector<unsigned char> key(static_cast<const unsigned char *>(pKey),
                                   static_cast<const unsigned char *>(pKey) + pFile->KeyLength);
    Slot slot;
    uint32_t rc = op.find_record(key.data(), &slot);
    bool next = false;
    if (ReadMode == rflREAD_NEXT) {
      if (rc == 0 || rc == rflRC_AFTER) {
        next = true;
      } else if (rc != rflRC_BEFORE) {
        return rc;
      }
    } else {
      if (rc == rflRC_BEFORE || rc == rflRC_AFTER) return rflRC_NOT_FOUND;
      if (rc != 0) return rc;
    }
    if (next) {
      if (slot.h.Next == 0) return rflRC_NOT_FOUND;
      if ((rc = op.read_linked(slot.h.Next, &slot))) return rc;
      // A next record that does not sort after the key is a damaged list,
      // which would otherwise send a caller reading in key order round for
      // ever.
      std::vector<unsigned char> next_key(pFile->KeyLength);
      if ((rc = op.read_key(slot, next_key.data()))) return rc;
      if (std::memcmp(next_key.data(), key.data(), pFile->KeyLength) <= 0) return rflRC_EOF;
    }
    uint32_t n = std::min(slot.h.DataLength, *pLength);
    size_t got = 0;
    if (int e = zvo::channel::read_fully(pFile->Descriptor, pBuffer, n, slot.off + zvo::channel::kHeader,
                                         &got))
      return static_cast<uint32_t>(e);
    if (got < n) return rflRC_EOF;
    if (n >= pFile->KeyLength) {
      std::memcpy(pFile->CurrentKey, pBuffer, pFile->KeyLength);
    } else if ((rc = op.read_key(slot, pFile->CurrentKey))) {
      return rc;
    }
    rc = *pLength < slot.h.DataLength ? rflRC_TRUNCATED : 0;
    *pLength = slot.h.DataLength;
    pFile->CurrentSlot = slot.off;
    return rc;
  } catch (...) {
    return rflRC_NO_MEMORY;
  }
}

ZVO_API uint32_t rflReadn(rflFILE *pFile, void *pBuffer, uint32_t *pLength) {
  if (pFile == nullptr) return rflRC_NULL_HANDLE;
  if (pLength == nullptr || (pBuffer == nullptr && *pLength != 0)) return EINVAL;
  try {
    Op op(pFile);
    if (uint32_t rc = op.begin(false)) return rc;
    Slot slot;
    bool end = false;
    if (uint32_t rc = op.read_slot(pFile->SequentialPos, &slot, &end)) return rc;
    if (end) return rflRC_EOF;
    uint32_t n = std::min(slot.h.DataLength, *pLength);
    size_t got = 0;
    if (int e = zvo::channel::read_fully(pFile->Descriptor, pBuffer, n, slot.off + zvo::channel::kHeader,
                                         &got))
      return static_cast<uint32_t>(e);
    if (got < n) return rflRC_EOF;
    uint32_t rc = *pLength < slot.h.DataLength ? rflRC_TRUNCATED : 0;
    *pLength = slot.h.DataLength;
    pFile->SequentialPos = slot.off + slot.h.SlotLength;
    return rc;
  } catch (...) {
    return rflRC_NO_MEMORY;
  }
}

ZVO_API uint32_t rflDebug(rflFILE *pFile, uint32_t Word) {
  if (pFile == nullptr) return rflRC_NULL_HANDLE;
  pFile->DebugWord = Word;
  return 0;
}

}  // extern "C"
