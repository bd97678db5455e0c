// The keyed record file: format, operations, damaged files, crashes at
// every write step, and several processes at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "lib/channel/keyed_file.h"
#include "tests/lib/channel/test_support.h"
#include "zvo/channel.h"
#include "zvo/fault.h"

namespace {

using chtest::sound_records;
using chtest::TempRoot;

// Key length used throughout; shorter keys are padded with blanks to this width.
constexpr uint32_t kKey = 8;

// The first resize pads the key with blanks, the second fills the data: rec("A", 30) is "A", seven
// blanks and 22 times 'x'. A length below 8 would cut into the key.
std::string rec(const std::string &key, size_t length, char fill = 'x') {
  std::string r = key;
  r.resize(kKey, ' ');
  r.resize(length, fill);
  return r;
}

// Pads exactly as rec does, so a key built here matches the first eight bytes of the record.
std::string key8(const std::string &k) {
  std::string r = k;
  r.resize(kKey, ' ');
  return r;
}

// Handles opened through open() are remembered and closed in TearDown, so a failed assertion
// leaves none behind. Faults are cleared there as well, or they would reach the next test.
class KeyedFile : public ::testing::Test {
 protected:
  void TearDown() override {
    for (rflFILE *f : open_) rflClose(f);
    kvzFaultClear();
  }
  rflFILE *open(uint32_t mode = rflMODE_UPDATE, uint32_t key = kKey) {
    rflFILE *f = nullptr;
    EXPECT_EQ(rflOpen(path_.c_str(), key, mode, &f), 0u);
    if (f) open_.push_back(f);
    return f;
  }
  void close(rflFILE *f) {
    // Forgotten before it is closed, so that TearDown does not close the same handle a second
    // time.
    std::erase(open_, f);
    EXPECT_EQ(rflClose(f), 0u);
  }
  static uint32_t write(rflFILE *f, const std::string &r) {
    return rflWrite(f, r.data(), static_cast<uint32_t>(r.size()));
  }
  static uint32_t read(rflFILE *f, const std::string &key, std::string *out, uint32_t mode = rflREAD_EXACT,
                       uint32_t buflen = 4096) {
    std::vector<char> buf(buflen);
    uint32_t len = buflen;
    std::string k = key8(key);
    uint32_t rc = rflReadK(f, k.data(), buf.data(), &len, mode);
    // The length goes in as the buffer size and comes back as the record's full length. After a
    // truncated read it is larger than the buffer, hence the smaller of the two.
    if (rc == 0 || rc == rflRC_TRUNCATED) out->assign(buf.data(), std::min(len, buflen));
    return rc;
  }
  // Every record in key order through read-next.
  static std::vector<std::string> keys(rflFILE *f) {
    std::vector<std::string> out;
    // Eight zero bytes sort below the printable keys used here, so the first read-next returns the
    // lowest record.
    std::string k(kKey, '\0'), r;
    for (;;) {
      std::vector<char> buf(4096);
      uint32_t len = 4096;
      uint32_t rc = rflReadK(f, k.data(), buf.data(), &len, rflREAD_NEXT);
      if (rc == rflRC_NOT_FOUND) break;
      EXPECT_EQ(rc, 0u);
      if (rc != 0) break;
      // Read-next returns the first key greater than the one given, so passing back the key just
      // found moves one record on.
      k.assign(buf.data(), kKey);
      out.push_back(k.substr(0, k.find(' ')));
    }
    return out;
  }
  TempRoot root_;
  // Built from root_, so it must stay declared after it: members are initialized in the order of
  // their declaration.
  std::string path_ = root_.file("TEST.DAT");
  std::vector<rflFILE *> open_;
};

TEST_F(KeyedFile, OpenCreatesOnlyForUpdateAndChecksTheFile) {
  rflFILE *f = nullptr;
  EXPECT_EQ(rflOpen(path_.c_str(), kKey, rflMODE_READ, &f), rflRC_NO_FILE);
  EXPECT_EQ(f, nullptr);
  EXPECT_FALSE(std::filesystem::exists(path_));

  ::umask(077);
  // The umask of 077 would leave a new file with mode 0600. The file must get 0660 all the same,
  // so that other users of the group can open it.
  close(open());
  auto bytes = chtest::read_bytes(path_);
  // An empty keyed file is the four-byte magic followed by a four-byte end marker of zero.
  EXPECT_EQ(bytes, (std::vector<unsigned char>{'D', 'Z', 'O', 'R', 0, 0, 0, 0}));
  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  ::umask(022);

  struct Case {
    std::vector<unsigned char> content;
    uint32_t key;
    uint32_t rc;
  } cases[] = {
      {{}, kKey, rflRC_EOF},
      {{'D', 'Z', 'O'}, kKey, rflRC_BAD_MAGIC},
      {{'X', 'Z', 'O', 'R', 0, 0, 0, 0}, kKey, rflRC_BAD_MAGIC},
      {{'D', 'Z', 'O', 'R', 0, 0, 0, 0}, 350, 0},
      {{'D', 'Z', 'O', 'R', 0, 0, 0, 0}, 351, rflRC_KEY_TOO_LONG},
  };
  for (const Case &c : cases) {
    chtest::write_bytes(path_, c.content);
    // Both modes must give the same code. In particular an existing file of zero bytes is not set
    // up as a new one by an update open, but reported as ended. The longest key accepted is 350
    // bytes.
    for (uint32_t mode : {rflMODE_READ, rflMODE_UPDATE}) {
      f = nullptr;
      EXPECT_EQ(rflOpen(path_.c_str(), c.key, mode, &f), c.rc) << c.content.size() << " key " << c.key;
      EXPECT_EQ(f != nullptr, c.rc == 0);
      if (f) rflClose(f);
    }
  }
  EXPECT_EQ(rflClose(nullptr), rflRC_NULL_HANDLE);
}

TEST_F(KeyedFile, RecordsComeBackInKeyOrderWithTheDocumentedLayout) {
  rflFILE *f = open();
  for (const char *k : {"B", "A", "C"}) EXPECT_EQ(write(f, rec(k, 30)), 0u);
  EXPECT_EQ(keys(f), (std::vector<std::string>{"A", "B", "C"}));
  std::string r;
  EXPECT_EQ(read(f, "C", &r, rflREAD_NEXT), rflRC_NOT_FOUND);
  // "AA" is not in the file and falls between A and B, so read-next gives B while the exact read
  // below finds nothing.
  EXPECT_EQ(read(f, "AA", &r, rflREAD_NEXT), 0u);
  EXPECT_EQ(r.substr(0, 1), "B");
  EXPECT_EQ(read(f, "AA", &r), rflRC_NOT_FOUND);

  // Physical order is the order of insertion: B at 4, A at 54, C at 104.
  auto b = chtest::read_bytes(path_);
  // Each slot is a 20-byte header plus 30 bytes of record, so the size is 4 + 3 * 50 + 4 = 158.
  ASSERT_EQ(b.size(), 4u + 3 * 50 + 4);
  // Fields are four bytes each, counted from the slot's start: 0 is the slot length, 1 the data
  // length, 3 Prev and 4 Next. Links are file offsets, and 0 means there is no neighbour.
  auto hdr = [&](size_t off, int field) { return chtest::le32(b, off + 4 * field); };
  EXPECT_EQ(hdr(4, 0), 50u);
  EXPECT_EQ(hdr(4, 1), 30u);
  EXPECT_EQ(hdr(4, 3), 54u);   // B.Prev = A
  EXPECT_EQ(hdr(4, 4), 104u);  // B.Next = C
  EXPECT_EQ(hdr(54, 3), 0u);
  EXPECT_EQ(hdr(104, 4), 0u);
  EXPECT_EQ(chtest::le32(b, b.size() - 4), 0u);
  EXPECT_EQ(sound_records(path_, kKey).size(), 3u);

  auto before = chtest::read_bytes(path_);
  EXPECT_EQ(write(f, rec("A", 40, 'y')), rflRC_DUPLICATE);
  // A refused duplicate must not touch a single byte, although its data and length differ from the
  // stored record.
  EXPECT_EQ(chtest::read_bytes(path_), before);
}

TEST_F(KeyedFile, FreeSlotsAreReusedWholeAndMovedRecordsKeepTheirPlace) {
  // The slots are A at 4 with 120 bytes, B at 124 with 50 and C at 174 with 50.
  rflFILE *f = open();
  ASSERT_EQ(write(f, rec("A", 100)), 0u);
  ASSERT_EQ(write(f, rec("B", 30)), 0u);
  ASSERT_EQ(write(f, rec("C", 30)), 0u);
  std::string r;
  ASSERT_EQ(read(f, "A", &r), 0u);
  ASSERT_EQ(rflDelete(f, r.data(), static_cast<uint32_t>(r.size())), 0u);
  size_t size = chtest::read_bytes(path_).size();

  // A 60-byte record fits A's old 120-byte slot, which keeps its length.
  ASSERT_EQ(write(f, rec("D", 60)), 0u);
  auto b = chtest::read_bytes(path_);
  EXPECT_EQ(b.size(), size);
  EXPECT_EQ(chtest::le32(b, 4), 120u);
  EXPECT_EQ(chtest::le32(b, 8), 60u);

  // Growing B beyond its slot moves it behind the others.
  ASSERT_EQ(read(f, "B", &r), 0u);
  std::string big = rec("B", 200, 'z');
  ASSERT_EQ(rflUpdate(f, big.data(), static_cast<uint32_t>(big.size())), 0u);
  b = chtest::read_bytes(path_);
  // The moved record gets a new slot of 20 + 200 = 220 bytes at the end of the file.
  EXPECT_EQ(b.size(), size + 220);
  // A data length of zero marks a slot as free.
  EXPECT_EQ(chtest::le32(b, 124 + 4), 0u) << "B's old slot is free";
  EXPECT_EQ(keys(f), (std::vector<std::string>{"B", "C", "D"}));
  // Read again because the update before used up the current record, and the next update needs
  // one.
  ASSERT_EQ(read(f, "B", &r), 0u);
  EXPECT_EQ(r, big);
  // Shrinking stays in place.
  std::string small = rec("B", 10, 's');
  ASSERT_EQ(rflUpdate(f, small.data(), static_cast<uint32_t>(small.size())), 0u);
  EXPECT_EQ(chtest::read_bytes(path_).size(), size + 220);
  EXPECT_EQ(sound_records(path_, kKey)[key8("B")], small);
}

TEST_F(KeyedFile, ChangesNeedACurrentRecordOfTheSameKey) {
  rflFILE *f = open();
  std::string a = rec("A", 20), r;
  ASSERT_EQ(write(f, a), 0u);
  // Writing a record does not make it the current one; only a read does.
  EXPECT_EQ(rflUpdate(f, a.data(), 20), rflRC_NO_CURRENT);
  EXPECT_EQ(rflDelete(f, a.data(), 20), rflRC_NO_CURRENT);
  ASSERT_EQ(read(f, "A", &r), 0u);
  std::string b = rec("B", 20);
  EXPECT_EQ(rflUpdate(f, b.data(), 20), rflRC_KEY_CHANGED);
  // Four bytes cannot hold the eight-byte key. Neither this refusal nor the one before gives up
  // the current record, so the next update still succeeds.
  EXPECT_EQ(rflUpdate(f, a.data(), 4), rflRC_DATA_SHORT);
  EXPECT_EQ(rflUpdate(f, a.data(), 20), 0u);
  // A successful update ends the record's being current, so a second one needs a new read.
  EXPECT_EQ(rflUpdate(f, a.data(), 20), rflRC_NO_CURRENT);

  // A short buffer gets the first bytes and the full length; the record
  // becomes current.
  std::string part;
  EXPECT_EQ(read(f, "A", &part, rflREAD_EXACT, 10), rflRC_TRUNCATED);
  EXPECT_EQ(part, a.substr(0, 10));
  std::vector<char> buf(5);
  uint32_t len = 5;
  EXPECT_EQ(rflReadK(f, key8("A").data(), buf.data(), &len, rflREAD_EXACT), rflRC_TRUNCATED);
  EXPECT_EQ(len, 20u);
  // Deleting straight after a truncated read works, which shows that such a read also sets the
  // current record.
  EXPECT_EQ(rflDelete(f, a.data(), 20), 0u);
  EXPECT_EQ(read(f, "A", &r), rflRC_NOT_FOUND);

  rflFILE *ro = open(rflMODE_READ);
  // Three bytes are too short and the handle is read-only, so two refusals apply; this is the one
  // returned.
  EXPECT_EQ(rflWrite(ro, a.data(), 3), rflRC_NOT_UPDATE) << "the later check wins";
  EXPECT_EQ(rflWrite(nullptr, a.data(), 3), rflRC_NULL_HANDLE);
  EXPECT_EQ(rflDebug(ro, 7), 0u);
}

TEST_F(KeyedFile, ARememberedRecordIsCheckedAgainBeforeItIsChanged) {
  rflFILE *mine = open();
  rflFILE *other = open();
  ASSERT_EQ(write(mine, rec("K", 40)), 0u);
  std::string r;
  ASSERT_EQ(read(mine, "K", &r), 0u);
  // Meanwhile another handle deletes K and an L of the same size takes
  // K's slot.
  ASSERT_EQ(read(other, "K", &r), 0u);
  ASSERT_EQ(rflDelete(other, r.data(), 40), 0u);
  std::string l = rec("L", 40, 'l');
  ASSERT_EQ(write(other, l), 0u);
  std::string k2 = rec("K", 40, 'k');
  // The slot this handle remembers now holds L. The update must compare the key before it writes,
  // or it would replace L with K's data.
  EXPECT_EQ(rflUpdate(mine, k2.data(), 40), rflRC_NOT_FOUND);
  EXPECT_EQ(sound_records(path_, kKey).at(key8("L")), l);

  // K moved by the other handle is found where it went.
  ASSERT_EQ(write(other, rec("K", 40)), 0u);
  ASSERT_EQ(read(mine, "K", &r), 0u);
  ASSERT_EQ(read(other, "K", &r), 0u);
  std::string moved = rec("K", 300, 'm');
  // 300 bytes do not fit K's old slot of 60, so K moves and the place remembered by the first
  // handle is out of date.
  ASSERT_EQ(rflUpdate(other, moved.data(), 300), 0u);
  // Here the key still exists, so the update looks it up again and succeeds, unlike the case
  // above.
  EXPECT_EQ(rflUpdate(mine, k2.data(), 40), 0u);
  auto recs = sound_records(path_, kKey);
  EXPECT_EQ(recs.at(key8("K")), k2);
  EXPECT_EQ(recs.at(key8("L")), l);
}

TEST_F(KeyedFile, AStaleStartingPointDoesNotHideTheRecords) {
  rflFILE *mine = open();
  rflFILE *other = open();
  for (const char *k : {"A", "B", "C", "D"}) ASSERT_EQ(write(mine, rec(k, 20)), 0u);
  std::string r;
  ASSERT_EQ(read(mine, "D", &r), 0u);  // remembers D's slot, the last
  ASSERT_EQ(read(other, "D", &r), 0u);
  ASSERT_EQ(rflDelete(other, r.data(), 20), 0u);
  // The remembered slot is free now and its links lead nowhere useful. The search has to start
  // afresh, or A to C would seem to be missing.
  EXPECT_EQ(read(mine, "A", &r), 0u);
  EXPECT_EQ(keys(mine), (std::vector<std::string>{"A", "B", "C"}));
}

TEST_F(KeyedFile, DamagedFilesGiveTheEndOfFileCodeWithoutHangingOrOverrunning) {
  {
    rflFILE *f = open();
    for (const char *k : {"A", "B", "C"}) ASSERT_EQ(write(f, rec(k, 30)), 0u);
    close(f);
  }
  const auto good = chtest::read_bytes(path_);
  // Slots: B at 4, A at 54, C at 104; each 50 bytes.
  struct Damage {
    const char *what;
    // Offsets are a slot's start plus a field: +0 slot length, +4 data length, +12 Prev, +16 Next.
    // So 104 + 16 is C's Next, and 54 there points back to A.
    size_t off;
    // 0xFFFFFFF0 is chosen to sit near the top of 32 bits: adding a 20-byte header in 32-bit
    // arithmetic wraps round to 4, which would look like a valid offset.
    uint32_t value;
  } damages[] = {
      {"Next past the end", 4 + 16, 100000},
      {"Prev past the end", 104 + 12, 0xFFFFFFF0u},
      {"slot longer than the file", 54, 5000},
      {"slot shorter than its header and data", 4, 30},
      {"slot shorter than a header", 4, 8},
      {"data shorter than the key", 4 + 4, 3},
      {"cycle through Next", 104 + 16, 54},
      {"Next back to a lower key", 104 + 16, 4},
      {"cycle through Prev", 54 + 12, 104},
      {"link into the middle of a slot", 4 + 16, 110},
      {"end marker missing", good.size() - 4, 7},
  };
  for (const Damage &d : damages) {
    SCOPED_TRACE(d.what);
    auto bad = good;
    chtest::put_le32(bad, d.off, d.value);
    chtest::write_bytes(path_, bad);
    rflFILE *f = nullptr;
    // Opening succeeds, since the damage lies behind the magic; it has to be noticed by the
    // operations that follow.
    ASSERT_EQ(rflOpen(path_.c_str(), kKey, rflMODE_UPDATE, &f), 0u);
    std::string r;
    std::vector<uint32_t> rcs;
    // Keys that exist, one between two records and two past the last, so that the searches run
    // into the damage from different places.
    for (const char *k : {"A", "AB", "B", "C", "D", "Z"}) {
      rcs.push_back(read(f, k, &r));
      rcs.push_back(read(f, k, &r, rflREAD_NEXT));
    }
    rcs.push_back(write(f, rec("BB", 30)));
    bool any_damage = false;
    for (uint32_t rc : rcs) {
      // Not every operation meets the damaged spot, so normal results are allowed too, but at
      // least one must report it.
      EXPECT_TRUE(rc == 0 || rc == rflRC_NOT_FOUND || rc == rflRC_EOF || rc == rflRC_DUPLICATE) << rc;
      any_damage |= rc == rflRC_EOF;
    }
    EXPECT_TRUE(any_damage);
    // Reading in key order ends, whatever the links say.
    std::string k(kKey, '\0');
    int reads = 0;
    // The limit of ten stops the test itself if the links form a circle that is not detected.
    for (; reads < 10; ++reads) {
      std::vector<char> buf(4096);
      uint32_t len = 4096;
      if (rflReadK(f, k.data(), buf.data(), &len, rflREAD_NEXT) != 0) break;
      k.assign(buf.data(), kKey);
    }
    // A, B and C, plus BB if the write above went through.
    EXPECT_LE(reads, 4) << "at most the records there are";
    rflClose(f);
  }
}

// --- Crash injection ------------------------------------------------------

enum class Cut { Before, Torn };
// The step at which the hook acts. Zero matches no step, which lets count_steps use the same hook
// merely to count.
unsigned g_kill_step = 0;
Cut g_cut = Cut::Before;
unsigned g_steps_seen = 0;

// A step calls the hook with a length before writing and with a null pointer afterwards. Before
// kills in the first call, so nothing is written. Torn halves the length there and kills in the
// second, so a write of 80 bytes leaves 40 in the file.
void kill_at_step(unsigned step, size_t *length) {
  g_steps_seen = step;
  if (step != g_kill_step) return;
  if (length == nullptr) {
    if (g_cut == Cut::Torn) ::raise(SIGKILL);
    return;
  }
  if (g_cut == Cut::Before) ::raise(SIGKILL);
  *length /= 2;
}

struct Change {
  const char *name;
  std::function<uint32_t(rflFILE *)> run;
};

class KeyedFileCrash : public KeyedFile {
 protected:
  // The file before the change: records A..E, C deleted, so a free slot
  // exists.
  void SetUp() override {
    rflFILE *f = open();
    for (const char *k : {"A", "B", "C", "D", "E"}) ASSERT_EQ(write(f, rec(k, 40, k[0])), 0u);
    std::string r;
    ASSERT_EQ(read(f, "C", &r), 0u);
    ASSERT_EQ(rflDelete(f, r.data(), 40), 0u);
    close(f);
    old_ = chtest::read_bytes(path_);
  }
  static uint32_t update(rflFILE *f, const std::string &key, size_t length) {
    std::string r;
    // Update and delete work on the current record, so both helpers read it first and pass on the
    // code if that fails.
    if (uint32_t rc = read(f, key, &r)) return rc;
    std::string n = rec(key, length, 'u');
    return rflUpdate(f, n.data(), static_cast<uint32_t>(n.size()));
  }
  static uint32_t remove(rflFILE *f, const std::string &key) {
    std::string r;
    if (uint32_t rc = read(f, key, &r)) return rc;
    return rflDelete(f, r.data(), static_cast<uint32_t>(r.size()));
  }
  // The records have 60-byte slots. C with 30 bytes needs 50 and fits the free one; F needs 110
  // and is appended; "0" sorts before "A" and becomes the first record. B with 35 bytes needs 55
  // and stays, with 200 it moves. A later test picks "update moved" by its index 4, so the order
  // matters.
  std::vector<Change> changes() {
    return {
        {"insert into the free slot", [](rflFILE *f) { return write(f, rec("C", 30)); }},
        {"insert appended", [](rflFILE *f) { return write(f, rec("F", 90)); }},
        {"insert first", [](rflFILE *f) { return write(f, rec("0", 90)); }},
        {"update in place", [](rflFILE *f) { return update(f, "B", 35); }},
        {"update moved", [](rflFILE *f) { return update(f, "B", 200); }},
        {"delete inner", [](rflFILE *f) { return remove(f, "D"); }},
        {"delete last", [](rflFILE *f) { return remove(f, "E"); }},
    };
  }
  // Makes the change on the old file, counting its write steps; leaves
  // the new file.
  unsigned count_steps(const Change &change) {
    chtest::write_bytes(path_, old_);
    // An undo file left by an earlier killed run must go, or the next open could apply it to the
    // fresh copy.
    std::filesystem::remove(path_ + ".undo");
    rflFILE *f = open();
    g_kill_step = 0;
    g_steps_seen = 0;
    // Set only after the file is open, so that steps taken by opening are not counted; the crash
    // tests do the same and their step numbers agree.
    zvo::channel::set_write_step_hook(kill_at_step);
    EXPECT_EQ(change.run(f), 0u);
    zvo::channel::set_write_step_hook(nullptr);
    close(f);
    return g_steps_seen;
  }
  std::vector<unsigned char> old_;
};

TEST_F(KeyedFileCrash, AKillAtAnyWriteStepLeavesTheOldOrTheNewFile) {
  for (const Change &change : changes()) {
    SCOPED_TRACE(change.name);
    // The new file, and the number of steps the change takes.
    unsigned steps = count_steps(change);
    // Guards against a hook that is hardly called, which would leave the loop below with almost
    // nothing to test.
    ASSERT_GE(steps, 5u);
    auto new_records = sound_records(path_, kKey);
    chtest::write_bytes(path_, old_);
    auto old_records = sound_records(path_, kKey);
    // If both states were equal, the check after a crash could not fail.
    ASSERT_NE(new_records, old_records);

    for (Cut cut : {Cut::Before, Cut::Torn}) {
      for (unsigned n = 1; n <= steps; ++n) {
        SCOPED_TRACE(testing::Message() << "step " << n << (cut == Cut::Torn ? " torn" : ""));
        chtest::write_bytes(path_, old_);
        std::filesystem::remove(path_ + ".undo");
        // The kill has to hit a child process. Return codes 2 for a failed open and 3 for a change
        // that ran to its end are not signals, so either one fails the assertion below.
        int status = chtest::run_child([&] {
          rflFILE *f = nullptr;
          if (rflOpen(path_.c_str(), kKey, rflMODE_UPDATE, &f) != 0) return 2;
          g_kill_step = n;
          g_cut = cut;
          zvo::channel::set_write_step_hook(kill_at_step);
          change.run(f);
          return 3;
        });
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        // Reopening rolls back whatever the killed change left unfinished.
        rflFILE *f = open();
        std::vector<std::string> listed = keys(f);
        auto now = sound_records(path_, kKey);
        EXPECT_TRUE(now == old_records || now == new_records);
        // Following the links must list as many records as the separate check of the file finds.
        EXPECT_EQ(listed.size(), now.size());
        // And the file takes further changes.
        EXPECT_EQ(write(f, rec("G", 25)), 0u);
        EXPECT_EQ(sound_records(path_, kKey).size(), now.size() + 1);
        close(f);
      }
    }
  }
}

TEST_F(KeyedFileCrash, AnUnfinishedChangeIsNotRolledBackIntoAFilePutInItsPlace) {
  // Another file, restored in place of the damaged one.
  std::string other = root_.file("OTHER.DAT");
  {
    rflFILE *f = nullptr;
    ASSERT_EQ(rflOpen(other.c_str(), kKey, rflMODE_UPDATE, &f), 0u);
    for (const char *k : {"X", "Y"}) ASSERT_EQ(write(f, rec(k, 70, k[0])), 0u);
    rflClose(f);
  }
  const auto restored = chtest::read_bytes(other);
  // Only the number of steps is wanted. The call leaves the changed file behind, so the old
  // content is written back next.
  unsigned steps = count_steps(changes()[4]);
  chtest::write_bytes(path_, old_);
  int status = chtest::run_child([&] {
    rflFILE *f = nullptr;
    if (rflOpen(path_.c_str(), kKey, rflMODE_UPDATE, &f) != 0) return 2;
    g_kill_step = steps - 2;  // inside the change, its undo record saved
    g_cut = Cut::Before;
    zvo::channel::set_write_step_hook(kill_at_step);
    changes()[4].run(f);
    return 3;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  // The rename puts a different file under the same name while the undo record of the killed
  // change still lies beside it.
  std::filesystem::rename(other, path_);
  rflFILE *f = open();
  EXPECT_EQ(keys(f), (std::vector<std::string>{"X", "Y"}));
  // Compared byte by byte: opening must neither roll anything back into this file nor alter it in
  // another way.
  EXPECT_EQ(chtest::read_bytes(path_), restored);
}

TEST_F(KeyedFileCrash, AFailedWriteStepUndoesTheChangeAtOnce) {
  for (const Change &change : changes()) {
    SCOPED_TRACE(change.name);
    chtest::write_bytes(path_, old_);
    auto old_records = sound_records(path_, kKey);
    unsigned steps = count_steps(change);
    for (unsigned n = 1; n <= steps; ++n) {
      SCOPED_TRACE(testing::Message() << "step " << n);
      chtest::write_bytes(path_, old_);
      std::filesystem::remove(path_ + ".undo");
      rflFILE *f = open();
      // Makes step n of the change fail with ENOSPC, which the change must then return as its own
      // result.
      kvzFault("rflWriteStep", static_cast<int32_t>(n), 1, 2, ENOSPC);
      uint32_t rc = change.run(f);
      // Cleared before the checks and the close, so that the fault can hit nothing but the change.
      kvzFaultClear();
      if (rc == 0) {
        // A failure of the last step (clearing the journal) after the
        // change is durable undoes the change too, so it never succeeds.
        ADD_FAILURE() << "the change succeeded despite a failed step";
      } else {
        EXPECT_EQ(rc, static_cast<uint32_t>(ENOSPC));
        // Checked while the handle is still open: the old records must be back without a reopen to
        // roll the change back.
        EXPECT_EQ(sound_records(path_, kKey), old_records);
      }
      close(f);
    }
  }
}

// --- Several processes ------------------------------------------------------

TEST_F(KeyedFile, TwoProcessesCreatingTheFileShareOneFile) {
  // Who creates the file first is a matter of timing, so the race is run twenty times from an
  // empty directory entry.
  for (int round = 0; round < 20; ++round) {
    std::filesystem::remove(path_);
    std::filesystem::remove(path_ + ".undo");
    std::vector<pid_t> kids;
    for (int p = 0; p < 2; ++p) {
      kids.push_back(chtest::start_child([this, p] {
        rflFILE *f = nullptr;
        if (rflOpen(path_.c_str(), kKey, rflMODE_UPDATE, &f) != 0) return 2;
        // The children write different keys, P and Q. If each had created a file of its own, one
        // record would be missing at the end.
        std::string r = rec(std::string(1, static_cast<char>('P' + p)), 30);
        uint32_t rc = rflWrite(f, r.data(), 30);
        rflClose(f);
        return rc == 0 ? 0 : 3;
      }));
    }
    for (pid_t k : kids) EXPECT_EQ(chtest::wait_child(k), 0);
    EXPECT_EQ(sound_records(path_, kKey).size(), 2u) << "round " << round;
  }
}

TEST_F(KeyedFile, TwoProcessesChangingAtOnceLoseNothing) {
  // Created beforehand, so that this test is about changes at the same time and not about
  // creation.
  close(open());
  constexpr int kRounds = 150;
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    kids.push_back(chtest::start_child([this, p] {
      rflFILE *f = nullptr;
      if (rflOpen(path_.c_str(), kKey, rflMODE_UPDATE, &f) != 0) return 2;
      for (int i = 0; i < kRounds; ++i) {
        // One process uses a0 to a39, the other b0 to b39. As the keys never overlap, the final
        // content does not depend on how the two interleave.
        std::string key = std::string(1, static_cast<char>('a' + p)) + std::to_string(i % 40);
        std::string r;
        uint32_t rc = read(f, key, &r);
        if (rc == rflRC_NOT_FOUND) {
          rc = write(f, rec(key, 20 + (i * 7) % 90, static_cast<char>('0' + i % 10)));
        } else if (rc == 0 && i % 3 == 0) {
          // Forty keys over 150 rounds pass through insert, update and delete. Key a2 is written
          // at i = 2, deleted at 42 because 42 is divisible by 3, written again at 82 and updated
          // at 122.
          rc = rflDelete(f, r.data(), static_cast<uint32_t>(r.size()));
        } else if (rc == 0) {
          // Lengths from 20 to 169 make some updates stay in their slot and others move.
          std::string n = rec(key, 20 + (i * 13) % 150, static_cast<char>('0' + i % 10));
          rc = rflUpdate(f, n.data(), static_cast<uint32_t>(n.size()));
        }
        if (rc != 0) return 10;
      }
      rflClose(f);
      return 0;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(chtest::wait_child(k), 0);

  // Replay each process's own keys to know what must be there.
  std::map<std::string, std::string> expected;
  for (int p = 0; p < 2; ++p) {
    std::map<std::string, std::string> mine;
    // This loop must keep the same rules and formulas as the children's. For a2 it ends at i = 122
    // with 20 + 1586 % 150 = 106 bytes filled with '2'.
    for (int i = 0; i < kRounds; ++i) {
      std::string key = std::string(1, static_cast<char>('a' + p)) + std::to_string(i % 40);
      auto it = mine.find(key8(key));
      if (it == mine.end()) {
        mine[key8(key)] = rec(key, 20 + (i * 7) % 90, static_cast<char>('0' + i % 10));
      } else if (i % 3 == 0) {
        mine.erase(it);
      } else {
        it->second = rec(key, 20 + (i * 13) % 150, static_cast<char>('0' + i % 10));
      }
    }
    expected.insert(mine.begin(), mine.end());
  }
  // Comparing whole maps catches lost records, deleted ones that came back and stale data alike.
  EXPECT_EQ(sound_records(path_, kKey), expected);
}

}  // namespace
