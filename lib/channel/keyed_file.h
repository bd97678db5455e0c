// The keyed record file inside the library: the handle behind rflFILE and
// the open with a chosen creation mode.
//
// Every change is made crash-safe by the undo journal beside the file
// (undo_journal.h). Each operation holds an advisory lock of the file for
// its duration (shared to read, exclusive to change or to roll back a
// change cut off), so that a change cut off in another process is rolled
// back before anything is read, whichever process finds it. The callers'
// cross-process mutex still orders whole operations; this lock is always
// taken last and never held between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "lib/channel/undo_journal.h"
#include "zvo/channel.h"

struct rflFILE {
  int Descriptor = -1;
  uint32_t Mode = rflMODE_READ;
  uint32_t CurrentSlot = 0;  // slot of the record last read by key; 0 = none
  uint32_t LastSlot = 0;     // record the last search compared; 0 = start at the first slot
  uint32_t KeyLength = 0;
  uint32_t DebugWord = 0;
  unsigned char CurrentKey[rflMAX_KEY_LENGTH] = {};
  uint32_t SequentialPos = 4;  // where rflReadn reads next
  std::string Path;
  zvo::channel::UndoJournal Journal;
};

namespace zvo::channel {

// Creation permissions: rflOpen's, and the one for files that may hold
// secrets (the definition file and the client channel table).
inline constexpr mode_t kProductFileMode = 0660;
inline constexpr mode_t kSecretFileMode = 0600;

// rflOpen with the permissions a missing file is created with.
uint32_t open_keyed_file(const char *path, uint32_t key_length, uint32_t mode, mode_t create_mode,
                         rflFILE **file);

// Sets the key that rflREAD_NEXT continues after (KeyLength bytes; a
// shorter text is padded with NULs).
void set_current_key(rflFILE *file, const void *key, size_t length);
const unsigned char *current_key(const rflFILE *file);

}  // namespace zvo::channel
