// Resolve, delete and reset of channels against a running queue manager,
// with a batch left in doubt by a channel process killed after it prepared.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/lib/channel/control_support.h"

namespace {

using chtest::pad;

// Expected results of the control calls. Where a test also checks work_->ErrorBlock.RetCode, it
// looks for the same value there, because a refusal is reported both ways.
constexpr uint32_t kInUse = 0x20009514, kInDoubt = 0x20009507, kNotFound = 0x20009519, kWrongType = 0x20009502;

// The calls below take the channel name as a 20-byte field, and record() copies exactly 20 bytes
// out of the result. A pointer from c_str() on the returned temporary lasts until the end of the
// call it is passed to, so it must not be kept.
std::string name20(const std::string &s) { return pad(s, 20); }

// Each test builds its starting state with committed() or in_doubt(), makes the control call
// through work_, then reads the records and definitions back instead of relying on the return code
// alone.
class ResolveDeleteTest : public chtest::ControlTest {
 protected:
  // The base fixture goes first because the later steps use work_. XQ is the queue that every
  // record built by record() names.
  void SetUp() override {
    ControlTest::SetUp();
    xmitq("XQ");
    ASSERT_EQ(rrxAccessStatusTable(1, work_), 0u);
  }
  // Builds a record in memory only; committed() or in_doubt() stores it. The two LUWIDs get
  // different fill letters, L for the last batch and C for the current one, so a test can tell
  // from the bytes which of them a resolve kept.
  static rrxSYNC record(const std::string &channel, const std::string &address, char indoubt, uint32_t lst,
                        uint32_t cur) {
    rrxSYNC r{};
    // The field is filled with blanks and the name is laid over its start, so it holds no
    // terminating null.
    std::memset(r.XmitQ, ' ', 48);
    std::memcpy(r.XmitQ, "XQ", 2);
    std::memcpy(r.Channel, name20(channel).data(), 20);
    std::memcpy(r.Address, pad(address, 264).data(), 264);
    r.Version = rrxSYNC_VERSION;
    r.Indoubt = indoubt;
    // Only the fixed part counts towards the length, although the whole structure is zeroed and
    // passed.
    r.Length = static_cast<uint16_t>(rrxSYNC_FIXED_LENGTH);
    r.LstSeqNo = lst;
    r.CurSeqNo = cur;
    std::memset(r.LstLUWID, 'L', 8);
    std::memset(r.CurLUWID, 'C', 8);
    return r;
  }
  // A committed record, as a channel leaves it after a good batch.
  void committed(rrxSYNC r) {
    rrxSYNC_HANDLE *h = nullptr;
    ASSERT_EQ(rrxOpenSync(rrxOPEN_UPDATE, 0, &h, work_), 0u);
    ASSERT_EQ(rrxWriteSync(h, &r, rrxSW_RECEIVER, work_), 0u) << std::hex << work_->ErrorBlock.RetCode;
    int32_t cc = 0, reason = 0;
    // The write is made under work_'s connection and becomes lasting with this commit, so the
    // handle is closed only after the commit has succeeded.
    KVCMIT(work_->hConn, &cc, &reason);
    ASSERT_EQ(cc, KVCC_OK);
    rrxCloseSync(h, work_);
  }
  // A record left in doubt: after a committed batch, a channel process
  // prepares the next one and is killed before it learns the outcome.
  void in_doubt(rrxSYNC r) {
    // The state before the doubtful batch: not in doubt, with the current number and LUWID equal
    // to the last ones. For a record with 4 and 5, this stores 4 and 4 first, and the child then
    // prepares the change to 4 and 5.
    rrxSYNC before = r;
    before.Indoubt = 'N';
    before.CurSeqNo = before.LstSeqNo;
    std::memcpy(before.CurLUWID, before.LstLUWID, 8);
    committed(before);
    int fds[2];
    // The pipe must exist before the child starts, so that both processes hold its ends.
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = chtest::start_child([&] {
      chtest::QmWorks works("QM1");
      cccWORK *w = works.make();
      KVHCONN h = KVHC_UNUSABLE_HCONN;
      int32_t cc = 0, reason = 0;
      // The child connects for itself, so the prepared unit of work belongs to a process that can
      // be killed without disturbing work_'s connection.
      zrtKVCONN(w->QMName, &h, &cc, &reason);
      w->hConn = h;
      rrxSYNC_HANDLE *sh = nullptr;
      uint32_t rc = rrxOpenSync(rrxOPEN_UPDATE, 0, &sh, w);
      if (rc == 0) rc = rrxWriteSync(sh, &r, rrxSW_PREPARE, w);
      if (::write(fds[1], &rc, sizeof rc) != sizeof rc) return 2;
      // The child must neither commit, back out nor disconnect, since an orderly end could settle
      // the batch. It sleeps until the parent's SIGKILL.
      for (;;) ::pause();
      return 0;
    });
    // Starts as a value that cannot pass for success, should the read deliver nothing.
    uint32_t rc = 0xFFFFFFFF;
    // Blocks until the child has reported, so the kill cannot come before the prepare has
    // returned.
    ASSERT_EQ(::read(fds[0], &rc, sizeof rc), static_cast<ssize_t>(sizeof rc));
    ::kill(pid, SIGKILL);
    chtest::wait_child(pid);
    ::close(fds[0]);
    ::close(fds[1]);
    // Checked only after the child is killed and reaped, so a failed prepare leaves no process
    // behind.
    ASSERT_EQ(rc, 0u);
  }
  // The channel's records, read back.
  std::vector<rrxSYNC> records(const std::string &channel) {
    std::vector<rrxSYNC> out;
    rrxSYNC_HANDLE *h = nullptr;
    EXPECT_EQ(rrxOpenSync(rrxOPEN_UPDATE, 0, &h, work_), 0u);
    rrxSYNC_KEY key;
    // The scan starts from a blank key numbered 0. After each hit the key is copied from the head
    // of the record just read, so the next read carries on behind it.
    std::memset(&key, ' ', sizeof key);
    key.Key = 0;
    std::string n = name20(channel);
    for (;;) {
      rrxSYNC r{};
      uint16_t len = sizeof r;
      uint32_t rc = rrxReadSync(h, rrxRS_NEXT, 0, &key, n.c_str(), 1, &len, &r, work_);
      // This one nonzero code still delivers a record, which is kept. Anything else nonzero ends
      // the loop, including the ordinary end of the records.
      if (rc != 0 && rc != 0x10809902u) break;
      std::memcpy(&key, &r, sizeof key);
      out.push_back(r);
    }
    // Clears the code that ended the scan, so a later check of the error block does not see it.
    work_->ErrorBlock.RetCode = 0;
    rrxCloseSync(h, work_);
    return out;
  }
};

TEST_F(ResolveDeleteTest, DeleteRemovesDefinitionStatusRecordsAndSavedStatus) {
  rrxCHANNEL_DEF d = def("GOING", rrxCHLTYPE_SDR);
  define(d);
  define(def("STAYING", rrxCHLTYPE_SDR));
  committed(record("GOING", "QM2", 'N', 3, 3));
  committed(record("STAYING", "QM2", 'N', 1, 1));
  rrxSTATUS_ENTRY *e = nullptr;
  ASSERT_EQ(rriAddStatusEntry(&d, rriADD_CHANNEL, &e, work_), 0u);
  // Saves a status as well, so the delete has four things to remove: definition, sync record,
  // table entry and saved status. The drain of rriSTATUS_QUEUE further down shows that the last is
  // gone.
  ASSERT_EQ(rriSaveChannelStatus(work_, d.ChannelName, e->Sync), 0u);

  // Running: refused, and nothing is touched.
  EXPECT_EQ(rrxDeleteChannel(nullptr, name20("GOING").c_str(), nullptr, work_, nullptr), kInUse);
  EXPECT_EQ(records("GOING").size(), 1u);

  // Without its owner flag and in the retry state, the entry no longer counts as a running
  // channel, and the same delete call now goes through.
  e->EntryFlags &= static_cast<uint8_t>(~rriSF_OWNED);
  rrxSTATUS_SYNC(e)->State = e->SavedState = rriSTATE_RETRY;
  work_->ErrorBlock = rrxERROR{};
  ASSERT_EQ(rrxDeleteChannel(nullptr, name20("GOING").c_str(), nullptr, work_, nullptr), 0u)
      << std::hex << work_->ErrorBlock.RetCode;
  EXPECT_EQ(entry("GOING"), nullptr);
  EXPECT_TRUE(records("GOING").empty());
  EXPECT_EQ(records("STAYING").size(), 1u);
  EXPECT_TRUE(drain(rriSTATUS_QUEUE, true).empty());
  rrxCHANNEL_FILE_HANDLE *f = nullptr;
  ASSERT_EQ(rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, &f, work_), 0u);
  chtest::ControlTest::DefRead got{};
  uint16_t len = sizeof got;
  EXPECT_EQ(rrxReadChannelDef(f, name20("GOING").c_str(), 0, &len, &got.def, work_), kNotFound);
  // The length is passed by address, so it is set to the full buffer size again before the second
  // read.
  len = sizeof got;
  EXPECT_EQ(rrxReadChannelDef(f, name20("STAYING").c_str(), 0, &len, &got.def, work_), 0u);
  rrxCloseChannelDef(f, work_);
}

TEST_F(ResolveDeleteTest, AChannelInDoubtIsResolvedByHandAndOnlyThenDeleted) {
  rrxCHANNEL_DEF d = def("DOUBT", rrxCHLTYPE_SDR);
  define(d);
  in_doubt(record("DOUBT", "QM2", 'Y', 4, 5));
  // One channel name with two partner addresses gives two records, each with its own numbers: 4
  // and 5 for QM2, 7 and 8 for QM3.
  in_doubt(record("DOUBT", "QM3", 'Y', 7, 8));
  rrxSTATUS_ENTRY *e = nullptr;
  ASSERT_EQ(rriAddStatusEntry(&d, rriADD_CHANNEL, &e, work_), 0u);
  e->EntryFlags &= static_cast<uint8_t>(~rriSF_OWNED);
  rrxSTATUS_SYNC(e)->State = e->SavedState = rriSTATE_RETRY;

  EXPECT_EQ(rrxDeleteChannel(nullptr, name20("DOUBT").c_str(), nullptr, work_, nullptr), kInDoubt);
  EXPECT_EQ(entry("DOUBT"), nullptr) << "its free entries went before the refusal";
  work_->ErrorBlock = rrxERROR{};

  // Back out: both partners' batches are forgotten, to be sent again.
  ASSERT_EQ(rrxResolveChannel(name20("DOUBT").c_str(), 0, work_), 0u) << std::hex << work_->ErrorBlock.RetCode;
  auto recs = records("DOUBT");
  ASSERT_EQ(recs.size(), 2u);
  for (const rrxSYNC &r : recs) {
    EXPECT_EQ(r.Indoubt, 'N');
    // The third character of the address tells the records apart: QM2 must still show 4 and QM3
    // must show 7, whatever order the scan returns them in.
    EXPECT_EQ(r.LstSeqNo, r.Address[2] == '2' ? 4u : 7u);
    EXPECT_EQ(std::memcmp(r.LstLUWID, "LLLLLLLL", 8), 0);
  }
  // Nothing left in doubt: resolving again changes nothing.
  EXPECT_EQ(rrxResolveChannel(name20("DOUBT").c_str(), 1, work_), 0u);
  // The argument is 1 this time, which would move the number on if a batch were in doubt. As both
  // records are already 'N', the first one keeps its number.
  EXPECT_EQ(records("DOUBT")[0].LstSeqNo, recs[0].LstSeqNo);

  ASSERT_EQ(rrxDeleteChannel(nullptr, name20("DOUBT").c_str(), nullptr, work_, nullptr), 0u)
      << std::hex << work_->ErrorBlock.RetCode;
  EXPECT_TRUE(records("DOUBT").empty());
}

TEST_F(ResolveDeleteTest, ACommitTakesTheBatchAsDelivered) {
  define(def("SENT", rrxCHLTYPE_SDR));
  in_doubt(record("SENT", "QM2", 'Y', 4, 5));
  // With 1 instead of 0 the current batch becomes the last one: the number goes from 4 to 5 and
  // the LUWID from the L bytes to the C bytes.
  ASSERT_EQ(rrxResolveChannel(name20("SENT").c_str(), 1, work_), 0u) << std::hex << work_->ErrorBlock.RetCode;
  auto recs = records("SENT");
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].Indoubt, 'N');
  EXPECT_EQ(recs[0].LstSeqNo, 5u);
  EXPECT_EQ(std::memcmp(recs[0].LstLUWID, "CCCCCCCC", 8), 0);
}

TEST_F(ResolveDeleteTest, ResolveAndResetRefuseWhatTheyCannotDo) {
  rrxCHANNEL_DEF run = def("RUNNING", rrxCHLTYPE_SDR);
  define(run);
  define(def("RECEIVER", rrxCHLTYPE_RCVR));
  define(def("SVRCONN", rrxCHLTYPE_SVRCONN));
  rrxSTATUS_ENTRY *e = nullptr;
  // The owner flag is left set here, unlike in the delete tests, so the channel counts as running.
  ASSERT_EQ(rriAddStatusEntry(&run, rriADD_CHANNEL, &e, work_), 0u);
  struct Case {
    uint32_t rc;
    std::function<uint32_t()> call;
  } cases[] = {
      {kInUse, [&] { return rrxResolveChannel(name20("RUNNING").c_str(), 1, work_); }},
      {kWrongType, [&] { return rrxResolveChannel(name20("RECEIVER").c_str(), 1, work_); }},
      {kNotFound, [&] { return rrxResolveChannel(name20("NONE").c_str(), 1, work_); }},
      {kWrongType, [&] { return rrxResetChannel(name20("SVRCONN").c_str(), 5, work_); }},
      {kNotFound, [&] { return rrxResetChannel(name20("NONE").c_str(), 5, work_); }},
  };
  // The error block is emptied before each call, so the second check proves that this call
  // recorded its own code and did not inherit one from the case before.
  for (auto &c : cases) {
    work_->ErrorBlock = rrxERROR{};
    EXPECT_EQ(c.call(), c.rc);
    EXPECT_EQ(work_->ErrorBlock.RetCode, c.rc);
  }
}

TEST_F(ResolveDeleteTest, ResetStoresTheNextSequenceNumberAndZeroClearsIt) {
  define(def("RCV", rrxCHLTYPE_RCVR));
  // Opens and reads the definition afresh on each use, so the value comes from what the reset
  // stored and not from an earlier copy.
  auto seq = [&] {
    rrxCHANNEL_FILE_HANDLE *f = nullptr;
    EXPECT_EQ(rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, &f, work_), 0u);
    chtest::ControlTest::DefRead got{};
    uint16_t len = sizeof got;
    EXPECT_EQ(rrxReadChannelDef(f, name20("RCV").c_str(), 0, &len, &got.def, work_), 0u);
    rrxCloseChannelDef(f, work_);
    return got.def.NewSeqNum;
  };
  ASSERT_EQ(rrxResetChannel(name20("RCV").c_str(), 999999999, work_), 0u) << std::hex << work_->ErrorBlock.RetCode;
  EXPECT_EQ(seq(), 999999999);
  ASSERT_EQ(rrxResetChannel(name20("RCV").c_str(), 0, work_), 0u);
  EXPECT_EQ(seq(), 0);
}

TEST_F(ResolveDeleteTest, DeletingFromTheClientTableLeavesStatusAlone) {
  rrxCHANNEL_DEF c = def("CLIENT", rrxCHLTYPE_CLNTCONN);
  rrxCHANNEL_FILE_HANDLE *f = nullptr;
  // The name "*" selects the client table. The same name must be given to the write, the delete
  // and the final read, or they would work on the queue manager's own definitions.
  ASSERT_EQ(rrxOpenChannelDef(rrxOPEN_UPDATE, 0, "*", &f, work_), 0u) << std::hex << work_->ErrorBlock.RetCode;
  ASSERT_EQ(rrxWriteChannelDef(f, &c, work_), 0u);
  rrxCloseChannelDef(f, work_);
  // A queue manager's channel of the same name keeps its entry.
  rrxCHANNEL_DEF same = def("CLIENT", rrxCHLTYPE_SDR);
  rrxSTATUS_ENTRY *e = nullptr;
  ASSERT_EQ(rriAddStatusEntry(&same, rriADD_CHANNEL, &e, work_), 0u);
  // Ownership is dropped so that a running channel cannot be the reason the entry survives. An
  // unowned entry is removed by a delete from the queue manager's table.
  e->EntryFlags &= static_cast<uint8_t>(~rriSF_OWNED);
  ASSERT_EQ(rrxDeleteChannel("*", name20("CLIENT").c_str(), nullptr, work_, nullptr), 0u)
      << std::hex << work_->ErrorBlock.RetCode;
  EXPECT_NE(entry("CLIENT"), nullptr);
  ASSERT_EQ(rrxOpenChannelDef(rrxOPEN_READ, 0, "*", &f, work_), 0u);
  chtest::ControlTest::DefRead got{};
  uint16_t len = sizeof got;
  EXPECT_EQ(rrxReadChannelDef(f, name20("CLIENT").c_str(), 0, &len, &got.def, work_), kNotFound);
  rrxCloseChannelDef(f, work_);
}

}  // namespace
