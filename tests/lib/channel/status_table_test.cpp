// The shared status table: creation and attachment from several processes,
// the set mutex and the file mutex surviving a holder killed with SIGKILL,
// lookups, the lock-free query, iteration, dead owners and damaged entries.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/channel/channel_def.h"
#include "lib/channel/keyed_file.h"
#include "lib/channel/status_table.h"
#include "lib/common/fields.h"
#include "tests/lib/channel/test_support.h"
#include "zvo/channel.h"
#include "zvo/fault.h"

namespace {

namespace entry = zvo::channel::entry;
// Searches and walks return kNoMore when nothing matches, and leave the work's error block alone
// unless they met damage. kBadBlock is the refusal of a handle that fails its checks.
constexpr uint32_t kNoMore = 0x20809901, kBadBlock = 0x20809700;

class StatusTableTest : public ::testing::Test {
 protected:
  // The limits written to qm.ini decide the size of the table: 2 initiators and 8 channels give
  // FirstEntry 200 and TableSize 6472 in the first test. Changing them means changing those sums.
  void SetUp() override {
    ::setenv("KVNOSTANZACACHE", "1", 1);
    std::filesystem::create_directories(root_.file("qmgrs/QM1"));
    std::ofstream(root_.file("qmgrs/QM1/qm.ini")) << "CHANNELS:\n  MaxChannels=8\n  MaxInitiators=2\n";
    work_ = new_work();
  }
  // Removing the shared memory lets the next test start with no table, which the first test
  // depends on. Faults are cleared so that one still armed cannot reach a later test in the same
  // process.
  void TearDown() override {
    works_.release();
    kvzFaultClear();
    kvzRemoveQMSharedMem("QM1");
  }
  cccWORK *new_work() { return works_.make(); }
  // Valid only while the work is attached; after a release pStatusTable is null.
  rrxSTATUS_HEADER *header(cccWORK *w) { return static_cast<rrxSTATUS_HEADER *>(w->pStatusTable); }
  // Appends an entry as a claim would: owned by pid, in use.
  unsigned char *add_entry(cccWORK *w, const std::string &channel, int32_t pid, bool owned = true) {
    // Held until the function returns, so that reading EndEntry and moving it on are one step to
    // other holders of the mutex.
    zvo::channel::SetMutexHold hold;
    EXPECT_EQ(hold.take(w), 0u);
    rrxSTATUS_HEADER *h = header(w);
    // EndEntry is an offset from the header, so the first entry of a fresh table lands at 200.
    // Nothing here checks TableSize; a test must stay within the eight channels of qm.ini.
    auto *e = reinterpret_cast<unsigned char *>(h) + h->EndEntry;
    std::memset(e, 0, rrxSTATUS_ENTRY_LENGTH);
    std::memcpy(e, "RSTE", 4);
    uint32_t four = 4, one = 1;
    std::memcpy(e + 4, &four, 4);
    std::memcpy(e + entry::kInUse, &one, 4);
    // Each entry takes the next generation of the table. The header starts at 123, so the first
    // entry gets 124; a handle can thus tell an entry from a later use of the same slot.
    uint16_t gen = ++h->Generation;
    std::memcpy(e + entry::kGeneration, &gen, 2);
    // The name goes in twice. Offset 40 is where the data handed to callers begins, so this copy
    // shows at data offset 0; the kChannel copy is the one the iteration test reads at data offset
    // 356.
    zvo::set_field(reinterpret_cast<char *>(e + 40), 20, channel);
    zvo::set_field(reinterpret_cast<char *>(e + entry::kChannel), 20, channel);
    e[entry::kEntryFlags] = owned ? entry::kOwned : 0;
    std::memcpy(e + entry::kOwnerPid, &pid, 4);
    // Moved last: walks stop at EndEntry, so the entry is not reached before it is filled.
    h->EndEntry += rrxSTATUS_ENTRY_LENGTH;
    return e;
  }
  // Returns the caller's array so that a lookup can pad the name to its 20-byte field inside the
  // argument list.
  static char *name20(const std::string &n, char (&out)[20]) {
    zvo::set_field(out, n);
    return out;
  }
  // Declared before works_, so it is built first and destroyed after it.
  chtest::TempRoot root_;
  chtest::QmWorks works_;
  cccWORK *work_ = nullptr;
};

TEST_F(StatusTableTest, TheFirstProcessCreatesAndOthersAttach) {
  // With create 0 an absent table gives kNoMore and nothing is made, so the next call with create
  // 1 is a true creation.
  EXPECT_EQ(rrxAccessStatusTable(0, work_), kNoMore);
  EXPECT_EQ(work_->ErrorBlock.RetCode, 0u) << "an absent table is not an error";
  ASSERT_EQ(rrxAccessStatusTable(1, work_), 0u) << std::hex << work_->ErrorBlock.RetCode;
  rrxSTATUS_HEADER *h = header(work_);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(std::string(h->EyeCatcher, 4), "RSTH");
  EXPECT_EQ(h->Version, 4u);
  // The 72-byte header plus 2 initiators of 64 bytes: 200.
  EXPECT_EQ(h->FirstEntry, 72u + 2 * 64);
  EXPECT_EQ(h->Generation, 123u);
  // 8 * 784 + 128 + 72 = 6472. The channel entries fill everything from FirstEntry to the end.
  EXPECT_EQ(h->TableSize, 8u * 784 + 2 * 64 + 72);
  EXPECT_EQ(h->EndEntry, h->FirstEntry);
  EXPECT_EQ(h->NumWaiting, 0u);
  EXPECT_TRUE(xcsHANDLE_CREATED(work_->FileMutex));
  // The header keeps the handle of the file mutex and each attaching work copies it, so equal
  // bytes mean the same mutex.
  EXPECT_EQ(std::memcmp(&h->FileMutex, &work_->FileMutex, sizeof(HMTX)), 0);
  EXPECT_EQ(StatusTable, h);
  EXPECT_EQ(std::memcmp(&hStatusSem, &work_->StatusTableMutex, sizeof(HMTX)), 0);

  // Another process attaches without create and finds the same file mutex.
  HMTX mine = work_->FileMutex;
  // Expectations that fail in a child would not fail the parent's test, so the child reports
  // through its exit code, with a different number for each step.
  int status = chtest::run_child([&] {
    cccWORK *w = new_work();
    if (rrxAccessStatusTable(0, w) != 0) return 2;
    return std::memcmp(&w->FileMutex, &mine, sizeof mine) == 0 ? 0 : 3;
  });
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

  // An empty table answers every search with "none".
  char name[20];
  rrxSTATUS_HANDLE *handle = nullptr;
  std::vector<unsigned char> data(rrxSTATUS_DATA_LENGTH);
  EXPECT_EQ(rrxAccessStatusEntry(name20("ANY", name), &handle, work_), kNoMore);
  // A null handle starts a walk, and it stays null when there is no first entry.
  EXPECT_EQ(rrxGetNextStatusEntry(&handle, data.data(), work_), kNoMore);
  EXPECT_EQ(handle, nullptr);

  EXPECT_EQ(rrxReleaseStatusTable(work_), 0u);
  EXPECT_EQ(work_->pStatusTable, nullptr);
  EXPECT_EQ(StatusTable, nullptr);
}

TEST_F(StatusTableTest, ProcessesCreatingAtTheSameMomentShareOneTable) {
  for (int round = 0; round < 8; ++round) {
    // Each round starts with no table, so all four children race to create it again. The parent
    // does not attach itself.
    kvzRemoveQMSharedMem("QM1");
    std::string out = root_.file("mutex." + std::to_string(round));
    std::vector<pid_t> kids;
    for (int p = 0; p < 4; ++p) {
      kids.push_back(chtest::start_child([&, p] {
        cccWORK *w = new_work();
        if (rrxAccessStatusTable(1, w) != 0) return 2;
        // The temporary stream is closed at the end of this statement, so the bytes are in the
        // file before the child ends.
        std::ofstream(out + "." + std::to_string(p), std::ios::binary)
            .write(reinterpret_cast<const char *>(&w->FileMutex), sizeof(HMTX));
        return 0;
      }));
    }
    for (pid_t k : kids) ASSERT_EQ(chtest::wait_child(k), 0);
    auto first = chtest::read_bytes(out + ".0");
    // Without the size check, files that were all empty would compare equal and pass.
    ASSERT_EQ(first.size(), sizeof(HMTX));
    for (int p = 1; p < 4; ++p) EXPECT_EQ(chtest::read_bytes(out + "." + std::to_string(p)), first);
  }
}

TEST_F(StatusTableTest, AFailedCreationLeavesNoHalfMadeTable) {
  // The creation fails part way, at the memory block. The caller gets the table's own code, and
  // the cause is kept in rc1. The last line creates a table without clearing the fault, so the
  // test needs the fault to be spent by this first failure.
  kvzFault("xcsAllocateMemBlock", 1, 1, -1, static_cast<int32_t>(xcsRC_SET_FULL));
  EXPECT_EQ(rrxAccessStatusTable(1, work_), 0x20009522u);
  EXPECT_EQ(work_->ErrorBlock.rc1, static_cast<int32_t>(xcsRC_SET_FULL));
  EXPECT_EQ(work_->pStatusTable, nullptr);
  cccWORK *other = new_work();
  EXPECT_EQ(rrxAccessStatusTable(0, other), kNoMore) << "the set was destroyed";
  EXPECT_EQ(rrxAccessStatusTable(1, other), 0u);
}

TEST_F(StatusTableTest, EntriesAreFoundQueriedAndIteratedInTableOrder) {
  ASSERT_EQ(rrxAccessStatusTable(1, work_), 0u);
  // Added as B, A, C so that table order and name order differ. C has no owner flag, and the walk
  // must return it all the same.
  add_entry(work_, "CHL.B", ::getpid());
  unsigned char *a = add_entry(work_, "CHL.A", ::getpid());
  add_entry(work_, "CHL.C", ::getpid(), false);
  a[40 + 100] = 'x';

  char name[20];
  rrxSTATUS_HANDLE *h = nullptr;
  ASSERT_EQ(rrxAccessStatusEntry(name20("CHL.A", name), &h, work_), 0u);
  EXPECT_EQ(std::string(h->EyeCatcher, 4), "RHST");
  EXPECT_EQ(reinterpret_cast<unsigned char *>(h->pEntry), a);
  std::vector<unsigned char> data(rrxSTATUS_DATA_LENGTH);
  // The copy starts at offset 40 of the entry, so the mark set at a[140] arrives as data[100].
  ASSERT_EQ(rrxQueryStatusEntry(h, data.data(), work_), 0u);
  EXPECT_EQ(std::string(data.begin(), data.begin() + 5), "CHL.A");
  EXPECT_EQ(data[100], 'x');
  EXPECT_EQ(rrxReleaseStatusEntry(h, work_), 0u);
  EXPECT_EQ(rrxAccessStatusEntry(name20("CHL.Z", name), &h, work_), kNoMore);

  std::vector<std::string> seen;
  rrxSTATUS_HANDLE *it = nullptr;
  for (;;) {
    // A step puts a new handle into it and leaves the old one to the caller, hence the copy. In
    // the first round prev is null, which the release accepts.
    rrxSTATUS_HANDLE *prev = it;
    uint32_t rc = rrxGetNextStatusEntry(&it, data.data(), work_);
    if (rc == kNoMore) break;
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(rrxReleaseStatusEntry(prev, work_), 0u);
    seen.push_back(std::string(data.begin() + 356, data.begin() + 361));
  }
  EXPECT_EQ(rrxReleaseStatusEntry(it, work_), 0u);
  EXPECT_EQ(seen, (std::vector<std::string>{"CHL.B", "CHL.A", "CHL.C"}));

  // Handles are checked.
  rrxSTATUS_HANDLE fake{};
  EXPECT_EQ(rrxReleaseStatusEntry(nullptr, work_), 0u);
  EXPECT_EQ(rrxReleaseStatusEntry(&fake, work_), kBadBlock);
  EXPECT_EQ(rrxQueryStatusEntry(&fake, data.data(), work_), kBadBlock);
  std::memcpy(fake.EyeCatcher, "RHST", 4);
  // Now the eye-catcher is right but the pointer is 8 bytes into an entry. The check must also
  // tell whether the address is the start of an entry.
  fake.pEntry = reinterpret_cast<rrxSTATUS_ENTRY *>(a + 8);
  EXPECT_EQ(rrxQueryStatusEntry(&fake, data.data(), work_), kBadBlock) << "not an entry of the table";
}

TEST_F(StatusTableTest, EntriesOfDeadOwnersAreReclaimedByTheWalks) {
  ASSERT_EQ(rrxAccessStatusTable(1, work_), 0u);
  pid_t gone = chtest::start_child([] { return 0; });
  // Once waited for, the child is gone and its pid no longer stands for a live owner.
  chtest::wait_child(gone);
  unsigned char *e = add_entry(work_, "DEAD.CHL", gone);
  uint16_t gen;
  std::memcpy(&gen, e + entry::kGeneration, 2);
  char name[20];
  rrxSTATUS_HANDLE *h = nullptr;
  // The lookup itself frees the entry it passes: in-use goes to 0 and the generation moves on, so
  // handles from before no longer fit it.
  EXPECT_EQ(rrxAccessStatusEntry(name20("DEAD.CHL", name), &h, work_), kNoMore);
  uint32_t in_use;
  std::memcpy(&in_use, e + entry::kInUse, 4);
  EXPECT_EQ(in_use, 0u);
  uint16_t after;
  std::memcpy(&after, e + entry::kGeneration, 2);
  // The cast keeps the sum in 16 bits, as the field does: after 65535 comes 0.
  EXPECT_EQ(after, static_cast<uint16_t>(gen + 1));
}

TEST_F(StatusTableTest, AQueryFollowsTheChannelToItsNewEntry) {
  ASSERT_EQ(rrxAccessStatusTable(1, work_), 0u);
  unsigned char *old_entry = add_entry(work_, "MOVING", ::getpid());
  char name[20];
  rrxSTATUS_HANDLE *h = nullptr;
  ASSERT_EQ(rrxAccessStatusEntry(name20("MOVING", name), &h, work_), 0u);
  // The instance ends (its entry freed) and a new one claims another entry.
  uint32_t zero = 0;
  std::memcpy(old_entry + entry::kInUse, &zero, 4);
  // The handle still points at this entry; the changed generation shows the query that its
  // instance has ended.
  ++*reinterpret_cast<uint16_t *>(old_entry + entry::kGeneration);
  unsigned char *new_entry = add_entry(work_, "MOVING", ::getpid());
  new_entry[40 + 200] = 'n';
  std::vector<unsigned char> data(rrxSTATUS_DATA_LENGTH);
  // A non-zero code that still delivers data: the query searched by channel name, copied the new
  // entry and moved the handle to it.
  EXPECT_EQ(rrxQueryStatusEntry(h, data.data(), work_), 0x10009515u);
  EXPECT_EQ(data[200], 'n');
  EXPECT_EQ(reinterpret_cast<unsigned char *>(h->pEntry), new_entry);
  // The channel ends.
  std::memcpy(new_entry + entry::kInUse, &zero, 4);
  ++*reinterpret_cast<uint16_t *>(new_entry + entry::kGeneration);
  EXPECT_EQ(rrxQueryStatusEntry(h, data.data(), work_), kNoMore);
  rrxReleaseStatusEntry(h, work_);
}

TEST_F(StatusTableTest, AQueryOfAnEntryAlwaysBeingChangedEndsWithTheLastCopy) {
  ASSERT_EQ(rrxAccessStatusTable(1, work_), 0u);
  unsigned char *e = add_entry(work_, "BUSY", ::getpid());
  // The entry was zeroed, so SendEnd is 0 against a SendBegin of 5. A reader waiting for the two
  // to agree would never finish; the query must give up and hand out what it copied, with return
  // code 0.
  uint16_t begin = 5;  // an update that never finishes: SendBegin ahead of SendEnd
  std::memcpy(e + entry::kSendBegin, &begin, 2);
  char name[20];
  rrxSTATUS_HANDLE *h = nullptr;
  ASSERT_EQ(rrxAccessStatusEntry(name20("BUSY", name), &h, work_), 0u);
  std::vector<unsigned char> data(rrxSTATUS_DATA_LENGTH);
  EXPECT_EQ(rrxQueryStatusEntry(h, data.data(), work_), 0u);
  EXPECT_EQ(std::string(data.begin(), data.begin() + 4), "BUSY");
  rrxReleaseStatusEntry(h, work_);
}

TEST_F(StatusTableTest, ADamagedEntryCutsTheTableThere) {
  ASSERT_EQ(rrxAccessStatusTable(1, work_), 0u);
  add_entry(work_, "GOOD", ::getpid());
  unsigned char *bad = add_entry(work_, "BAD", ::getpid());
  add_entry(work_, "AFTER", ::getpid());
  std::memcpy(bad, "XXXX", 4);
  char name[20];
  rrxSTATUS_HANDLE *h = nullptr;
  EXPECT_EQ(rrxAccessStatusEntry(name20("AFTER", name), &h, work_), 0x20009543u);
  // Cleared so that the code found after the walk below can only come from the walk.
  work_->ErrorBlock.RetCode = 0;

  std::vector<unsigned char> data(rrxSTATUS_DATA_LENGTH);
  rrxSTATUS_HANDLE *it = nullptr;
  ASSERT_EQ(rrxGetNextStatusEntry(&it, data.data(), work_), 0u);
  rrxSTATUS_HANDLE *first = it;
  // The walk gives GOOD first, then meets the damaged entry: it records the error, moves EndEntry
  // back to that entry and ends as if the table were finished. The failed lookup before had not
  // cut the table, or this step would have recorded nothing.
  EXPECT_EQ(rrxGetNextStatusEntry(&it, data.data(), work_), kNoMore);
  EXPECT_EQ(work_->ErrorBlock.RetCode, 0x20009543u);
  EXPECT_EQ(header(work_)->EndEntry, static_cast<uint32_t>(bad - reinterpret_cast<unsigned char *>(header(work_))));
  work_->ErrorBlock.RetCode = 0;
  // AFTER is intact but lies behind the cut, so it is lost to lookups.
  EXPECT_EQ(rrxAccessStatusEntry(name20("AFTER", name), &h, work_), kNoMore) << "later walks stop before it";
  rrxReleaseStatusEntry(first, work_);
}

TEST_F(StatusTableTest, TheSetMutexIsTakenOncePerWorkAndNotHeldAcrossASleep) {
  ASSERT_EQ(rrxAccessStatusTable(1, work_), 0u);
  cccWORK *other = new_work();
  ASSERT_EQ(rrxAccessStatusTable(0, other), 0u);
  // Tries the mutex with no wait, through another work and on another thread, and gives it
  // straight back. Non-zero means it is held; rc is read only after the join.
  auto taken_elsewhere = [&] {
    uint32_t rc = 0;
    std::thread t([&] {
      rc = xcsRequestMutexSemFn(&other->StatusTableMutex, 0);
      if (rc == 0) xcsReleaseMutexSemFn(&other->StatusTableMutex);
    });
    t.join();
    return rc;
  };
  {
    // The count lives in the work, so a second take by the same work only raises it. inner is
    // released by hand and outer by its destructor; the count must end at exactly 0.
    zvo::channel::SetMutexHold outer, inner;
    ASSERT_EQ(outer.take(work_), 0u);
    ASSERT_EQ(inner.take(work_), 0u);
    EXPECT_EQ(work_->StatusTableMutexCount, 2u);
    inner.release();
    EXPECT_EQ(work_->StatusTableMutexCount, 1u);
    EXPECT_NE(taken_elsewhere(), 0u) << "still held by the outer hold";
    // A nested lookup with the same work does not wait for itself.
    char name[20];
    rrxSTATUS_HANDLE *h = nullptr;
    EXPECT_EQ(rrxAccessStatusEntry(name20("NONE", name), &h, work_), kNoMore);
    EXPECT_EQ(zvo::channel::sleep_with_set_mutex(work_, 1000), 0u);
    EXPECT_EQ(work_->StatusTableMutexCount, 1u);
    EXPECT_NE(taken_elsewhere(), 0u) << "taken again after the sleep";
  }
  EXPECT_EQ(work_->StatusTableMutexCount, 0u);
  EXPECT_EQ(taken_elsewhere(), 0u);
}

TEST_F(StatusTableTest, MutexesSurviveAHolderKilledWithSigkill) {
  ASSERT_EQ(rrxAccessStatusTable(1, work_), 0u);
  // A holder of the set mutex dies.
  int status = chtest::run_child([&] {
    cccWORK *w = new_work();
    if (rrxAccessStatusTable(0, w) != 0) return 2;
    zvo::channel::SetMutexHold hold;
    if (hold.take(w) != 0) return 3;
    ::raise(SIGKILL);
    return 4;
  });
  // Exit codes 2 to 4 mean that the child never got as far as dying with the mutex, so they fail
  // here.
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  char name[20];
  rrxSTATUS_HANDLE *h = nullptr;
  // This lookup needs the mutex whose holder is dead. It must get it, neither hanging nor failing.
  EXPECT_EQ(rrxAccessStatusEntry(name20("ANY", name), &h, work_), kNoMore);

  // A writer of the definition file dies holding the file mutex in the
  // middle of a change; the next reader gets the old record.
  rrxCHANNEL_FILE_HANDLE *f = nullptr;
  ASSERT_EQ(rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &f, work_), 0u);
  alignas(8) unsigned char buf[2288] = {};
  auto *def = reinterpret_cast<rrxCHANNEL_DEF *>(buf);
  std::memcpy(def, &zvo::channel::default_channel_def(), rrxCHANNEL_DEF_STRUCLEN);
  zvo::set_field(def->ChannelName, "KEPT");
  def->ExitListsLen = 6;
  std::memset(buf + 1780, 1, 6);
  // The old value, 11, is committed to the file before the child tries to make it 22.
  def->BatchSize = 11;
  ASSERT_EQ(rrxWriteChannelDef(f, def, work_), 0u);
  status = chtest::run_child([&] {
    cccWORK *w = new_work();
    if (rrxAccessStatusTable(0, w) != 0) return 2;
    rrxCHANNEL_FILE_HANDLE *cf = nullptr;
    if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &cf, w) != 0) return 3;
    uint16_t len = sizeof buf;
    if (rrxReadChannelDef(cf, def->ChannelName, 0, &len, def, w) != 0) return 4;
    def->BatchSize = 22;
    // The hook is set in the child's memory only and goes with it.
    zvo::channel::set_write_step_hook([](unsigned step, size_t *length) {
      // The record's header rewritten, its data not yet.
      if (step == 4 && length != nullptr) ::raise(SIGKILL);
    });
    rrxWriteChannelDef(cf, def, w);
    return 5;
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  uint16_t len = sizeof buf;
  // The parent's handle was open throughout. The read has to take over the dead writer's file
  // mutex and undo the half-made change before it looks for the record.
  ASSERT_EQ(rrxReadChannelDef(f, def->ChannelName, 0, &len, def, work_), 0u);
  EXPECT_EQ(def->BatchSize, 11);
  rrxCloseChannelDef(f, work_);
}

}  // namespace
