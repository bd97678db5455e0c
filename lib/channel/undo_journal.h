// The undo journal beside a keyed record file. Before a change overwrites
// any byte of the file, the bytes it will overwrite and the file's length
// are saved here in one checksummed record and made durable; after the
// change is durable the record is cleared. A record found complete means a
// change may have been cut off: rolling it back restores the file as it
// was before that change. A record cut off itself (its checksum fails) was
// never followed by a write to the file and is dropped.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zvo::channel {

// A range of the file a change is about to overwrite.
struct FileRange {
  uint32_t offset;
  uint32_t length;
};

// Every write and sync a change makes goes through these, so tests can
// count the steps, cut a write short and kill the process at any of them.
// The hook is called before a step with the number of bytes it is about to
// write (0 for a sync) and may lower it; and after the step with null.
using WriteStepHook = void (*)(unsigned step, size_t *length);
void set_write_step_hook(WriteStepHook hook);

// pwrite of the whole buffer (fewer bytes written counts as EIO), and
// fsync/fdatasync, through the hook and the fault point "rflWriteStep".
int step_write(int fd, const void *data, size_t length, off_t offset);
int step_sync(int fd, bool data_only);

// pread of up to length bytes (fewer only at the end of the file).
int read_fully(int fd, void *data, size_t length, off_t offset, size_t *got);

// Flushes the directory that holds path, so that a new entry in it lasts.
int sync_directory(const std::string &path);

class UndoJournal {
 public:
  UndoJournal() = default;
  UndoJournal(const UndoJournal &) = delete;
  UndoJournal &operator=(const UndoJournal &) = delete;
  ~UndoJournal();

  static std::string path_for(const std::string &file);

  // Opens the journal of file; with create a missing one is made with the
  // file's permissions and group and the directory flushed. ENOENT: none
  // and no create.
  int open(const std::string &file, bool create, mode_t mode, gid_t group = static_cast<gid_t>(-1));
  bool is_open() const { return fd_ >= 0; }

  // Whether a complete undo record of the file open at file_fd is waiting
  // to be rolled back.
  int pending(int file_fd, bool *pending);
  // Rolls the record back into fd (opened for writing), syncs fd, clears.
  int roll_back(int fd);
  // Saves the ranges of fd below old_size and old_size itself; durable on
  // return.
  int save(int fd, uint32_t old_size, const std::vector<FileRange> &ranges);
  // Undoes the change of the last save from the copy kept in memory,
  // whatever became of the record in the journal; syncs fd, clears.
  int undo_saved(int fd);
  // Drops the record; durable on return.
  int clear();

 private:
  int read_record(int file_fd, std::vector<unsigned char> *record, bool *complete);
  int apply(int fd, const std::vector<unsigned char> &record);
  int fd_ = -1;
  std::vector<unsigned char> saved_;
};

}  // namespace zvo::channel
