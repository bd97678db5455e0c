/*
 * Keeps the old bytes of a file in one record at the start of a journal beside it, so that a
 * change cut off half way can be taken back. A caller opens the journal, calls save before it
 * overwrites, and clear once its change is durable; roll_back serves a record found later,
 * undo_saved the one still in memory. Both go through apply, which rewrites the old bytes,
 * restores the length, syncs the file and then clears. Record writes and syncs pass through
 * step_write and step_sync, which share a process-wide hook and step counter.
 */
#include "lib/channel/undo_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "lib/common/byte_order.h"
#include "zvo/fault.h"

namespace zvo::channel {

namespace {

std::atomic<WriteStepHook> g_hook{nullptr};
// Counts on whether or not a hook is set; set_write_step_hook puts it back to 0, so the first step
// a new hook sees is 1.
std::atomic<unsigned> g_steps{0};

// Record layout: magic, version, entry count, body length, old file
// length, reserved, the file's inode (64 bits), a 64-bit checksum of
// everything else; then the entries (offset, length, the bytes). The inode
// keeps a record from being rolled back into a file put in the other's
// place (a restored copy).
constexpr char kMagic[4] = {'D', 'Z', 'O', 'U'};
constexpr uint32_t kVersion = 1;
// Magic and five 32-bit fields make 24 bytes, the inode ends at 32 and the checksum at 40.
constexpr size_t kHeaderSize = 40;
constexpr size_t kInodeOffset = 24;
constexpr size_t kChecksumOffset = 32;

uint64_t inode_of(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;
}

uint64_t load_u64(const unsigned char *p) {
  return static_cast<uint64_t>(load_le32(p)) | (static_cast<uint64_t>(load_le32(p + 4)) << 32);
}

void store_u64(unsigned char *p, uint64_t v) {
  store_le32(p, static_cast<uint32_t>(v));
  store_le32(p + 4, static_cast<uint32_t>(v >> 32));
}

uint64_t fnv1a(uint64_t h, const unsigned char *p, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    h ^= p[i];
    h *= 0x100000001b3ull;
  }
  return h;
}

// Hashes bytes 0 to 31 and then everything from 40 on, leaving out its own field, so the result is
// the same before and after the checksum is stored. The record must hold at least the header, or
// the size subtraction wraps.
uint64_t checksum(const std::vector<unsigned char> &record) {
  uint64_t h = fnv1a(0xcbf29ce484222325ull, record.data(), kChecksumOffset);
  return fnv1a(h, record.data() + kHeaderSize, record.size() - kHeaderSize);
}

// A fault armed on "rflWriteStep" fails the step with its reason as the
// system error (EIO when the reason is not one).
int injected_fault() {
  int32_t cc = 0, reason = 0;
  if (kvzFaultCheck("rflWriteStep", &cc, &reason) == KVZ_FAULT_NONE) return 0;
  return (reason > 0 && reason < 1000) ? reason : EIO;
}

size_t before_step(size_t length) {
  unsigned step = ++g_steps;
  WriteStepHook hook = g_hook.load();
  if (hook != nullptr) hook(step, &length);
  return length;
}

void after_step() {
  WriteStepHook hook = g_hook.load();
  if (hook != nullptr) hook(g_steps.load(), nullptr);
}

}  // namespace

void set_write_step_hook(WriteStepHook hook) {
  g_steps = 0;
  g_hook = hook;
}

int step_write(int fd, const void *data, size_t length, off_t offset) {
  size_t allowed = before_step(length);
  if (int e = injected_fault()) return e;
  const auto *p = static_cast<const unsigned char *>(data);
  size_t done = 0;
  int err = 0;
  while (done < allowed) {
    ssize_t n = ::pwrite(fd, p + done, allowed - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      break;
    }
    if (n == 0) {
      err = EIO;
      break;
    }
    done += static_cast<size_t>(n);
  }
  after_step();
  // A hook that lowers 40 bytes to 10 lets those 10 reach the file, and the caller still gets EIO.
  if (err == 0 && done < length) err = EIO;
  return err;
}

int step_sync(int fd, bool data_only) {
  before_step(0);
  if (int e = injected_fault()) return e;
  int rc = data_only ? ::fdatasync(fd) : ::fsync(fd);
  // Taken before after_step, as the hook may make calls that change errno.
  int err = rc == 0 ? 0 : errno;
  after_step();
  return err;
}

// The end of the file is no error: the result is 0 and *got falls short of length, which callers
// must compare.
int read_fully(int fd, void *data, size_t length, off_t offset, size_t *got) {
  auto *p = static_cast<unsigned char *>(data);
  size_t done = 0;
  while (done < length) {
    ssize_t n = ::pread(fd, p + done, length - done, offset + static_cast<off_t>(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      *got = done;
      return errno;
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  *got = done;
  return 0;
}

int sync_directory(const std::string &path) {
  std::string dir = path;
  auto slash = dir.find_last_of('/');
  if (slash == std::string::npos) {
    dir = ".";
  } else if (slash == 0) {
    dir = "/";
  } else {
    dir.resize(slash);
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  int err = step_sync(fd, false);
  ::close(fd);
  return err;
}

UndoJournal::~UndoJournal() {
  if (fd_ >= 0) ::close(fd_);
}

std::string UndoJournal::path_for(const std::string &file) { return file + ".undo"; }

int UndoJournal::open(const std::string &file, bool create, mode_t mode, gid_t group) {
  if (fd_ >= 0) return 0;
  std::string path = path_for(file);
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  // A read-only journal is enough for pending; save and clear write through the same descriptor
  // and fail on it.
  if (fd < 0 && errno == EACCES) fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    fd_ = fd;
    return 0;
  }
  if (errno != ENOENT || !create) return errno;
  fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
  if (fd < 0) return errno;
  // The journal holds old bytes of the file: the same permissions.
  ::fchmod(fd, mode);
  if (group != static_cast<gid_t>(-1)) (void)::fchown(fd, static_cast<uid_t>(-1), group);
  fd_ = fd;
  return sync_directory(path);
}

// A record that is short, of another version or cut off gives 0 with *complete false; an errno
// comes back just for failing calls.
int UndoJournal::read_record(int file_fd, std::vector<unsigned char> *record, bool *complete) {
  *complete = false;
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return errno;
  if (st.st_size < static_cast<off_t>(kHeaderSize)) return 0;
  unsigned char header[kHeaderSize];
  size_t got = 0;
  if (int e = read_fully(fd_, header, kHeaderSize, 0, &got)) return e;
  if (got < kHeaderSize || std::memcmp(header, kMagic, 4) != 0) return 0;
  if (load_le32(header + 4) != kVersion) return 0;
  uint32_t body = load_le32(header + 12);
  // Checked before the resize, so that a garbled length cannot ask for gigabytes. A journal of 500
  // bytes admits a body of up to 460; bytes behind the body may be left from a longer, earlier
  // record and are ignored.
  if (body > static_cast<uint64_t>(st.st_size) - kHeaderSize) return 0;
  record->assign(header, header + kHeaderSize);
  record->resize(kHeaderSize + body);
  if (int e = read_fully(fd_, record->data() + kHeaderSize, body, kHeaderSize, &got)) return e;
  if (got < body) return 0;
  *complete = load_u64(header + kChecksumOffset) == checksum(*record) &&
              load_u64(header + kInodeOffset) == inode_of(file_fd);
  return 0;
}

int UndoJournal::pending(int file_fd, bool *pending) {
  *pending = false;
  if (fd_ < 0) return 0;
  std::vector<unsigned char> record;
  return read_record(file_fd, &record, pending);
}

int UndoJournal::apply(int fd, const std::vector<unsigned char> &record) {
  uint32_t count = load_le32(record.data() + 8);
  uint32_t old_size = load_le32(record.data() + 16);
  size_t pos = kHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (!in_bounds(record.size(), pos, 8)) return EIO;
    uint32_t off = load_le32(record.data() + pos);
    uint32_t len = load_le32(record.data() + pos + 4);
    pos += 8;
    if (!in_bounds(record.size(), pos, len)) return EIO;
    if (int e = step_write(fd, record.data() + pos, len, off)) return e;
    pos += len;
  }
  // Cuts off what the change appended: a file of 1000 bytes grown to 1400 is 1000 long again.
  if (::ftruncate(fd, old_size) != 0) return errno;
  // The file must be durable before the record goes. A crash up to here finds the record again and
  // repeats the same writes at the same offsets.
  if (int e = step_sync(fd, false)) return e;
  return clear();
}

int UndoJournal::roll_back(int fd) {
  std::vector<unsigned char> record;
  bool complete = false;
  if (int e = read_record(fd, &record, &complete)) return e;
  return complete ? apply(fd, record) : clear();
}

int UndoJournal::undo_saved(int fd) {
  if (saved_.size() < kHeaderSize) return EIO;
  return apply(fd, saved_);
}

int UndoJournal::save(int fd, uint32_t old_size, const std::vector<FileRange> &ranges) {
  std::vector<unsigned char> record(kHeaderSize);
  uint32_t count = 0;
  for (const FileRange &r : ranges) {
    // Bytes past the old end need no copy, as apply cuts them off. With old_size 100, a range at
    // 90 of length 20 saves 10 bytes and one at 100 is skipped.
    if (r.offset >= old_size) continue;
    uint32_t len = std::min<uint32_t>(r.length, old_size - r.offset);
    size_t pos = record.size();
    record.resize(pos + 8 + len);
    store_le32(record.data() + pos, r.offset);
    store_le32(record.data() + pos + 4, len);
    size_t got = 0;
    if (int e = read_fully(fd, record.data() + pos + 8, len, r.offset, &got)) return e;
    if (got < len) return EIO;
    ++count;
  }
  std::memcpy(record.data(), kMagic, 4);
  store_le32(record.data() + 4, kVersion);
  store_le32(record.data() + 8, count);
  store_le32(record.data() + 12, static_cast<uint32_t>(record.size() - kHeaderSize));
  store_le32(record.data() + 16, old_size);
  store_le32(record.data() + 20, 0);
  store_u64(record.data() + kInodeOffset, inode_of(fd));
  store_u64(record.data() + kChecksumOffset, checksum(record));
  // One write: a record cut off anywhere fails its checksum.
  saved_ = record;
  if (int e = step_write(fd_, record.data(), record.size(), 0)) return e;
  return step_sync(fd_, true);
}

// Zeroing the header is enough, since read_record then misses the magic; the body stays until a
// later save writes over it.
int UndoJournal::clear() {
  unsigned char zeros[kHeaderSize] = {};
  if (int e = step_write(fd_, zeros, sizeof zeros, 0)) return e;
  return step_sync(fd_, true);
}

}  // namespace zvo::channel
