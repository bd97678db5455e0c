// Claiming and freeing status entries across real processes: the decision
// that a channel already runs elsewhere, owners killed with SIGKILL, two
// claimers at once, active-channel slots, the initiator's claims, and the
// initiator entries.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/channel/channel_def.h"
#include "lib/channel/status_entries.h"
#include "lib/channel/status_table.h"
#include "lib/common/fields.h"
#include "tests/lib/channel/test_support.h"
#include "tests/support/qm_fixture.h"
#include "zvo/channel.h"
#include "zvo/fault.h"
#include "zvo/kv.h"

namespace {

constexpr uint32_t kInUse = 0x20009514, kNoSlot = 0x20009573, kFull = 0x20009513, kDisabled = 0x20009534,
                   kStarted = 0x10809908, kNoInit = 0x20809907, kInitFull = 0x20009585, kCorrupt = 0x20009543;

// A pipe a child reports on and a pipe it waits on, so it can hold its
// claim while the parent looks.
struct Signal {
  int fd[2] = {-1, -1};
  Signal() { EXPECT_EQ(::pipe(fd), 0); }
  ~Signal() {
    ::close(fd[0]);
    ::close(fd[1]);
  }
  // Values are four bytes, far below the size up to which pipe writes are atomic, so two children
  // can report on one pipe without mixing their bytes.
  void send(uint32_t v) { EXPECT_EQ(::write(fd[1], &v, sizeof v), static_cast<ssize_t>(sizeof v)); }
  // Blocks until a value arrives. A failed or short read gives 0xFFFFFFFF, which differs from
  // every result the tests wait for.
  uint32_t wait() {
    uint32_t v = 0xFFFFFFFF;
    if (::read(fd[0], &v, sizeof v) != static_cast<ssize_t>(sizeof v)) return 0xFFFFFFFF;
    return v;
  }
};

// Runs without a queue manager: a temporary root with a qm.ini is enough for the shared status
// table of QM1. Children claim entries in that table while the test process looks at it or
// competes for them.
class StatusEntriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KVNOSTANZACACHE", "1", 1);
    // The directory has to exist before stanza() can open the file for writing.
    std::filesystem::create_directories(root_.file("qmgrs/QM1"));
    // Small limits keep the refusals within reach: a fifth channel finds the table full, and so
    // does a third initiator.
    stanza("MaxChannels=4\n  MaxInitiators=2\n");
  }
  void TearDown() override {
    // The children pause for good, so they have to be killed and reaped. Only then are this
    // process's work areas released and the shared memory removed, so that no child is still using
    // it.
    for (pid_t p : children_) {
      ::kill(p, SIGKILL);
      chtest::wait_child(p);
    }
    works_.release();
    kvzRemoveQMSharedMem("QM1");
  }
  void stanza(const std::string &lines) {
    // Opening the stream truncates the file, so each call replaces all earlier settings. A test
    // that sets MaxActiveChannels therefore drops MaxInitiators. The first line is indented here;
    // further lines must bring their own indent.
    std::ofstream(root_.file("qmgrs/QM1/qm.ini")) << "CHANNELS:\n  " << lines;
  }
  cccWORK *new_work() { return works_.make(); }
  static rrxCHANNEL_DEF def(const std::string &name, int32_t type, const std::string &conname = "host(1414)") {
    rrxCHANNEL_DEF d = zvo::channel::default_channel_def();
    zvo::set_field(d.ChannelName, name);
    d.ChlType = type;
    zvo::set_field(d.ConName, conname);
    zvo::set_field(d.XmitQ, "XQ");
    // Claims copy these counts into the entry's remaining retries, so 10 and 20 are the values to
    // look for in an entry that has been filled anew.
    d.ShortRetryCount = 10;
    d.LongRetryCount = 20;
    d.TransportType = rrxTRPTYPE_TCP;
    return d;
  }
  // A child that claims the channel, reports the result and then holds
  // its claim until killed; the result is returned.
  uint32_t claim_in_child(rrxCHANNEL_DEF d, int32_t mode = rriADD_CHANNEL, uint8_t state_after = 0) {
    // Created before the child starts, so that both processes share the pipe.
    Signal s;
    pid_t pid = chtest::start_child([&] {
      cccWORK *w = new_work();
      rrxSTATUS_ENTRY *e = nullptr;
      uint32_t rc = rriAddStatusEntry(&d, mode, &e, w);
      // The state is changed before the result is sent, so it is already in place when the
      // parent's wait returns.
      if (e != nullptr && state_after != 0) rrxSTATUS_SYNC(e)->State = e->SavedState = state_after;
      s.send(rc);
      for (;;) ::pause();
      return 0;
    });
    // Recorded before the wait, so TearDown ends the child whatever it reports.
    children_.push_back(pid);
    return s.wait();
  }
  static uint8_t state(rrxSTATUS_ENTRY *e) { return rrxSTATUS_SYNC(e)->State; }
  // Valid only once this work area has attached the table, by a claim of a shared entry or by
  // rrxAccessStatusTable; until then the pointer may be null.
  rrxSTATUS_HEADER *header(cccWORK *w) { return static_cast<rrxSTATUS_HEADER *>(w->pStatusTable); }

  chtest::TempRoot root_;
  chtest::QmWorks works_;
  // Children still to be killed. A test that reaps one itself must take it out, or TearDown would
  // signal a process number that is no longer the child's.
  std::vector<pid_t> children_;
};

TEST_F(StatusEntriesTest, AClaimFillsTheEntryAndAnEndedChannelFreesIt) {
  cccWORK *w = new_work();
  rrxCHANNEL_DEF d = def("TO.QM2", rrxCHLTYPE_SDR);
  // Asks for a thread so that the flag check below covers two bits, ownership and thread, both set
  // by one claim.
  d.MCAType = rrxMCATYPE_THREAD;
  rrxSTATUS_ENTRY *e = nullptr;
  ASSERT_EQ(rriAddStatusEntry(&d, rriADD_CHANNEL, &e, w), 0u) << std::hex << w->ErrorBlock.RetCode;
  ASSERT_NE(e, nullptr);
  rrxSTATUS_HEADER *h = header(w);
  EXPECT_EQ(std::string(e->EyeCatcher, 4), "RSTE");
  EXPECT_EQ(e->InUse, 1u);
  EXPECT_EQ(e->Generation, h->Generation);
  EXPECT_EQ(e->EntryFlags & (rriSF_OWNED | rriSF_MCA_THREAD), rriSF_OWNED | rriSF_MCA_THREAD);
  EXPECT_EQ(state(e), rriSTATE_BINDING);
  EXPECT_EQ(e->SavedState, rriSTATE_BINDING);
  EXPECT_EQ(e->OwnerWork, w->WorkToken);
  EXPECT_EQ(rrxSTATUS_SYNC(e)->OwnerPid, ::getpid());
  EXPECT_EQ(std::memcmp(rrxSTATUS_SYNC(e)->Channel, d.ChannelName, 20), 0);
  EXPECT_EQ(std::memcmp(rrxSTATUS_SYNC(e)->XmitQ, d.XmitQ, 48), 0);
  EXPECT_EQ(std::memcmp(e->ConName, d.ConName, 264), 0);
  EXPECT_EQ(rrxSTATUS_SYNC(e)->ShortRetriesLeft, 10);
  EXPECT_EQ(rrxSTATUS_SYNC(e)->LongRetriesLeft, 20);
  EXPECT_EQ(rrxSTATUS_SYNC(e)->TransportType, rrxTRPTYPE_TCP);

  // The status table's own lookup finds it.
  rrxSTATUS_HANDLE *handle = nullptr;
  ASSERT_EQ(rrxAccessStatusEntry(d.ChannelName, &handle, w), 0u);
  EXPECT_EQ(handle->pEntry, e);
  rrxReleaseStatusEntry(handle, w);

  // A channel waiting for a retry keeps its entry, and its retry budget.
  rrxSTATUS_SYNC(e)->State = rriSTATE_RETRY;
  // 3 differs from the definition's 10, so the check after the next claim shows whether the budget
  // was kept or filled in again.
  rrxSTATUS_SYNC(e)->ShortRetriesLeft = 3;
  e->EntryFlags &= static_cast<uint8_t>(~rriSF_OWNED);
  EXPECT_EQ(rriDeleteStatusEntry(e, w), 0u);
  // The delete succeeds but leaves the entry in use, because its state is retry. The same call
  // further down frees it once the state is closing.
  EXPECT_EQ(e->InUse, 1u);
  rrxSTATUS_ENTRY *again = nullptr;
  ASSERT_EQ(rriAddStatusEntry(&d, rriADD_CHANNEL, &again, w), 0u);
  EXPECT_EQ(again, e) << "the channel's own entry is reused";
  EXPECT_EQ(rrxSTATUS_SYNC(e)->ShortRetriesLeft, 3);

  // A channel that ended normally frees it; the next claim takes the slot.
  uint16_t gen = e->Generation;
  rrxSTATUS_SYNC(e)->State = rriSTATE_CLOSING;
  EXPECT_EQ(rriDeleteStatusEntry(e, w), 0u);
  EXPECT_EQ(e->InUse, 0u);
  // The generation is 16 bits wide, so the expected value is cast back: after 65535 comes 0.
  EXPECT_EQ(e->Generation, static_cast<uint16_t>(gen + 1));
  // The end of the used part of the table is noted so that the next claim can be shown to fill the
  // freed slot and not to add one behind it.
  uint32_t end = h->EndEntry;
  rrxCHANNEL_DEF other = def("OTHER", rrxCHLTYPE_RCVR);
  ASSERT_EQ(rriAddStatusEntry(&other, rriADD_RESPONDER, &again, w), 0u);
  EXPECT_EQ(again, e);
  EXPECT_EQ(h->EndEntry, end);
  EXPECT_EQ(rrxSTATUS_SYNC(e)->ShortRetriesLeft, 10) << "a recycled entry gets the definition's budget";
}

TEST_F(StatusEntriesTest, AChannelRunningInAnotherProcessIsRefused) {
  ASSERT_EQ(claim_in_child(def("TO.QM2", rrxCHLTYPE_SDR)), 0u);
  ASSERT_EQ(claim_in_child(def("FROM.QM2", rrxCHLTYPE_RCVR, "hostA")), 0u);
  cccWORK *w = new_work();
  rrxSTATUS_ENTRY *e = nullptr;
  rrxCHANNEL_DEF sdr = def("TO.QM2", rrxCHLTYPE_SDR);
  EXPECT_EQ(rriAddStatusEntry(&sdr, rriADD_CHANNEL, &e, w), kInUse);
  EXPECT_EQ(w->ErrorBlock.RetCode, kInUse);
  EXPECT_EQ(std::string(w->ErrorBlock.Comment1, 6), "TO.QM2");
  EXPECT_EQ(e, nullptr);
  // A receiver instance from another partner address runs beside it.
  rrxCHANNEL_DEF rcv = def("FROM.QM2", rrxCHLTYPE_RCVR, "hostB");
  ASSERT_EQ(rriAddStatusEntry(&rcv, rriADD_RESPONDER, &e, w), 0u);
  rrxSTATUS_ENTRY *second = nullptr;
  // For a receiver the partner address counts as well as the name. hostA already runs in a child,
  // so this claim is refused, while hostB was accepted just before.
  rrxCHANNEL_DEF same = def("FROM.QM2", rrxCHLTYPE_RCVR, "hostA");
  EXPECT_EQ(rriAddStatusEntry(&same, rriADD_RESPONDER, &second, w), kInUse);
}

TEST_F(StatusEntriesTest, AnOwnerKilledWithSigkillLeavesAnEntryTheNextClaimTakes) {
  rrxCHANNEL_DEF d = def("TO.QM2", rrxCHLTYPE_SDR);
  ASSERT_EQ(claim_in_child(d), 0u);
  cccWORK *w = new_work();
  // Attaches the table without claiming anything, so the dead owner's entry can be looked at
  // before the claim changes it.
  ASSERT_EQ(rrxAccessStatusTable(0, w), 0u);
  rrxSTATUS_HEADER *h = header(w);
  // FirstEntry is an offset in bytes from the header, hence the cast to a byte pointer before
  // adding. The child made the only claim, so its entry is the first.
  auto *old = reinterpret_cast<rrxSTATUS_ENTRY *>(reinterpret_cast<unsigned char *>(h) + h->FirstEntry);
  uint16_t gen = old->Generation;
  uint32_t end = h->EndEntry;
  ::kill(children_.back(), SIGKILL);
  // A killed process keeps its number until it is reaped, so the wait makes sure that the owner is
  // really gone before the claim looks for it.
  chtest::wait_child(children_.back());
  children_.pop_back();
  rrxSTATUS_ENTRY *e = nullptr;
  ASSERT_EQ(rriAddStatusEntry(&d, rriADD_CHANNEL, &e, w), 0u) << std::hex << w->ErrorBlock.RetCode;
  EXPECT_EQ(e, old);
  EXPECT_EQ(h->EndEntry, end);
  // The slot is the same but its generation has moved on, so anyone who remembered the old
  // generation can tell that the entry changed hands.
  EXPECT_NE(e->Generation, gen);
  EXPECT_EQ(rrxSTATUS_SYNC(e)->OwnerPid, ::getpid());
  EXPECT_EQ(state(e), rriSTATE_BINDING);
}

TEST_F(StatusEntriesTest, OfTwoProcessesClaimingAtOnceOneWins) {
  rrxCHANNEL_DEF d = def("TO.QM2", rrxCHLTYPE_SDR);
  Signal go, results;
  for (int i = 0; i < 2; ++i) {
    children_.push_back(chtest::start_child([&] {
      // The work area is made before the wait, so that once released the children have nothing but
      // the claim left to do, which brings the two as close together as possible.
      cccWORK *w = new_work();
      go.wait();
      rrxSTATUS_ENTRY *e = nullptr;
      results.send(rriAddStatusEntry(&d, rriADD_CHANNEL, &e, w));
      for (;;) ::pause();
      return 0;
    }));
  }
  // One value for each child, as a read takes its value out of the pipe.
  go.send(1);
  go.send(1);
  std::vector<uint32_t> rc = {results.wait(), results.wait()};
  // Either child may win and either may report first. Sorting puts the winner's 0 ahead of the
  // loser's code.
  std::sort(rc.begin(), rc.end());
  EXPECT_EQ(rc[0], 0u);
  EXPECT_EQ(rc[1], kInUse);
}

TEST_F(StatusEntriesTest, WithoutAFreeSlotASenderWaitsUnownedAndAReceiverIsRefused) {
  // Written before the first claim, so the table is set up with a single active slot, which
  // channel A then takes.
  stanza("MaxChannels=4\n  MaxActiveChannels=1\n");
  cccWORK *w = new_work();
  rrxSTATUS_ENTRY *e = nullptr;
  rrxCHANNEL_DEF a = def("A", rrxCHLTYPE_SDR);
  ASSERT_EQ(rriAddStatusEntry(&a, rriADD_CHANNEL, &e, w), 0u);
  rrxCHANNEL_DEF b = def("B", rrxCHLTYPE_SDR);
  rrxSTATUS_ENTRY *eb = nullptr;
  // A refusal that still hands back an entry: the sender stays in the table as starting and
  // unowned. Callers must not take a nonzero code to mean that the pointer is null.
  EXPECT_EQ(rriAddStatusEntry(&b, rriADD_CHANNEL, &eb, w), kNoSlot);
  ASSERT_NE(eb, nullptr);
  EXPECT_EQ(state(eb), rriSTATE_STARTING);
  EXPECT_EQ(eb->EntryFlags & rriSF_OWNED, 0);
  EXPECT_EQ(eb->InUse, 1u);
  EXPECT_EQ(w->ErrorBlock.rc1, 1);
  EXPECT_EQ(std::string(w->ErrorBlock.Comment1, 1), "B");
  rrxCHANNEL_DEF c = def("C", rrxCHLTYPE_RCVR);
  rrxSTATUS_ENTRY *ec = nullptr;
  uint32_t end = header(w)->EndEntry;
  EXPECT_EQ(rriAddStatusEntry(&c, rriADD_RESPONDER, &ec, w), kNoSlot);
  EXPECT_EQ(ec, nullptr);
  rrxSTATUS_HANDLE *handle = nullptr;
  EXPECT_EQ(rrxAccessStatusEntry(c.ChannelName, &handle, w), 0x20809901u) << "the new entry stays free";
  // The table grew by one entry to look after C, but that entry was not left in use, which is why
  // the lookup above finds nothing.
  EXPECT_EQ(header(w)->EndEntry, end + rrxSTATUS_ENTRY_LENGTH);
  // A ping needs no slot.
  rrxCHANNEL_DEF p = def("P", rrxCHLTYPE_SDR);
  EXPECT_EQ(rriAddStatusEntry(&p, rriADD_PING, &ec, w), 0u);
}

TEST_F(StatusEntriesTest, WithoutMaxActiveChannelsOnlyAFullTableRefuses) {
  cccWORK *w = new_work();
  // C0 to C3 use up MaxChannels=4, and no active limit is set here, so each succeeds. The fifth,
  // C4, fails for want of an entry and not of a slot.
  for (int i = 0; i < 4; ++i) {
    rrxCHANNEL_DEF d = def("C" + std::to_string(i), rrxCHLTYPE_SDR);
    rrxSTATUS_ENTRY *e = nullptr;
    ASSERT_EQ(rriAddStatusEntry(&d, rriADD_CHANNEL, &e, w), 0u) << i;
  }
  rrxCHANNEL_DEF d = def("C4", rrxCHLTYPE_SDR);
  rrxSTATUS_ENTRY *e = nullptr;
  EXPECT_EQ(rriAddStatusEntry(&d, rriADD_CHANNEL, &e, w), kFull);
  EXPECT_EQ(w->ErrorBlock.RetCode, kFull);
}

TEST_F(StatusEntriesTest, InitiatorStartsPingsAndDisabledChannels) {
  cccWORK *w = new_work();
  rrxCHANNEL_DEF d = def("TO.QM2", rrxCHLTYPE_SDR);
  rrxSTATUS_ENTRY *e = nullptr;
  ASSERT_EQ(rriAddStatusEntry(&d, rriADD_INITIATOR, &e, w), 0u);
  EXPECT_EQ(state(e), rriSTATE_STARTED);
  EXPECT_EQ(e->EntryFlags & rriSF_OWNED, 0);
  rrxSTATUS_ENTRY *again = nullptr;
  // The entry is already started, so a second start by the initiator gets its own code and no
  // pointer. The channel program's claim of the same entry is accepted.
  EXPECT_EQ(rriAddStatusEntry(&d, rriADD_INITIATOR, &again, w), kStarted);
  EXPECT_EQ(again, nullptr);
  // The channel program takes the started entry over.
  ASSERT_EQ(rriAddStatusEntry(&d, rriADD_CHANNEL, &again, w), 0u);
  EXPECT_EQ(again, e);
  EXPECT_EQ(state(e), rriSTATE_BINDING);

  // Stopped: responders and the initiator are refused; a ping keeps the state.
  rrxSTATUS_SYNC(e)->State = rriSTATE_DISABLED;
  // All flags go, ownership included, so the refusals that follow come from the disabled state and
  // not from a running owner.
  e->EntryFlags = 0;
  EXPECT_EQ(rriAddStatusEntry(&d, rriADD_INITIATOR, &again, w), kDisabled);
  EXPECT_EQ(rriAddStatusEntry(&d, rriADD_RESPONDER, &again, w), kDisabled);
  EXPECT_EQ(w->ErrorBlock.RetCode, kDisabled);
  ASSERT_EQ(rriAddStatusEntry(&d, rriADD_PING, &again, w), 0u);
  EXPECT_EQ(state(e), rriSTATE_DISABLED);
}

TEST_F(StatusEntriesTest, AnInitiatorStartOfAClosingChannelAsksForARestart) {
  rrxCHANNEL_DEF d = def("TO.QM2", rrxCHLTYPE_SDR);
  // The child still owns the entry when it sets the closing state, so this is a channel on its way
  // out and not one that has ended.
  ASSERT_EQ(claim_in_child(d, rriADD_CHANNEL, rriSTATE_CLOSING), 0u);
  cccWORK *w = new_work();
  rrxSTATUS_ENTRY *e = nullptr;
  EXPECT_EQ(rriAddStatusEntry(&d, rriADD_INITIATOR, &e, w), kInUse);
  // The caller gets the in-use code, but the error block stays empty; the request lives on as the
  // restart state in the entry, checked below.
  EXPECT_EQ(w->ErrorBlock.RetCode, 0u) << "nothing recorded";
  rrxSTATUS_HEADER *h = header(w);
  auto *old = reinterpret_cast<rrxSTATUS_ENTRY *>(reinterpret_cast<unsigned char *>(h) + h->FirstEntry);
  EXPECT_EQ(state(old), rriSTATE_RESTART);
  EXPECT_EQ(old->SavedState, rriSTATE_RESTART);
}

TEST_F(StatusEntriesTest, ARequesterWaitsOnceForItsOldInstanceThenIsRefused) {
  rrxCHANNEL_DEF d = def("REQ", rrxCHLTYPE_RQSTR);
  ASSERT_EQ(claim_in_child(d), 0u);
  cccWORK *w = new_work();
  rrxSTATUS_ENTRY *e = nullptr;
  // The child never gives up its claim, so the wait for the old instance cannot succeed and the
  // refusal is the final answer.
  EXPECT_EQ(rriAddStatusEntry(&d, rriADD_CHANNEL, &e, w), kInUse);
}

TEST_F(StatusEntriesTest, ARequesterWhoseOldInstanceEndsDuringTheWaitTakesTheEntry) {
  rrxCHANNEL_DEF d = def("REQ", rrxCHLTYPE_RQSTR);
  // The claimed pipe is used twice, first for the result of the claim and later for that of the
  // delete. The other pipe tells the child when to let go.
  Signal claimed, end_now;
  children_.push_back(chtest::start_child([&] {
    cccWORK *w = new_work();
    rrxSTATUS_ENTRY *e = nullptr;
    claimed.send(rriAddStatusEntry(&d, rriADD_CHANNEL, &e, w));
    end_now.wait();
    ::sleep(1);  // the new instance is waiting by now
    // The closing state is what makes the delete free the entry; a channel in retry would keep it.
    rrxSTATUS_SYNC(e)->State = rriSTATE_CLOSING;
    claimed.send(rriDeleteStatusEntry(e, w));
    for (;;) ::pause();
    return 0;
  }));
  ASSERT_EQ(claimed.wait(), 0u);
  cccWORK *w = new_work();
  rrxSTATUS_ENTRY *e = nullptr;
  // Sent just before the blocking claim. The child's sleep of one second gives that claim time to
  // find the entry still owned and begin to wait.
  end_now.send(1);
  // The old instance can only let go while the waiting claim lets the
  // table's mutex go.
  EXPECT_EQ(rriAddStatusEntry(&d, rriADD_CHANNEL, &e, w), 0u) << std::hex << w->ErrorBlock.RetCode;
  EXPECT_EQ(claimed.wait(), 0u);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(rrxSTATUS_SYNC(e)->OwnerPid, ::getpid());
}

TEST_F(StatusEntriesTest, AClientConnectionGetsAPrivateEntry) {
  cccWORK *w = new_work();
  rrxCHANNEL_DEF d = def("CLIENT", rrxCHLTYPE_CLNTCONN);
  rrxSTATUS_ENTRY *e = nullptr;
  // The private entry is charged to the work area's own memory, so the delete has to bring the
  // count back to exactly this value.
  uint32_t before = w->MemUsed;
  ASSERT_EQ(rriAddStatusEntry(&d, rriADD_CHANNEL, &e, w), 0u);
  EXPECT_EQ(w->pStatusTable, nullptr) << "no shared table needed";
  EXPECT_EQ(e->InUse, 1u);
  EXPECT_EQ(rrxSTATUS_SYNC(e)->ChlType, rrxCHLTYPE_CLNTCONN);
  EXPECT_EQ(rriDeleteStatusEntry(e, w), 0u);
  EXPECT_EQ(w->MemUsed, before);
}

TEST_F(StatusEntriesTest, ADamagedEntryStopsTheClaim) {
  cccWORK *w = new_work();
  rrxCHANNEL_DEF d = def("A", rrxCHLTYPE_SDR);
  rrxSTATUS_ENTRY *e = nullptr;
  ASSERT_EQ(rriAddStatusEntry(&d, rriADD_CHANNEL, &e, w), 0u);
  // One spoiled byte in A's entry is enough. The claim is for B, yet it meets A's entry while
  // searching the table and stops there.
  e->EyeCatcher[0] = 'X';
  rrxCHANNEL_DEF b = def("B", rrxCHLTYPE_SDR);
  EXPECT_EQ(rriAddStatusEntry(&b, rriADD_CHANNEL, &e, w), kCorrupt);
  // The error path must give the table's mutex back, or other claimants would be locked out.
  EXPECT_EQ(w->StatusTableMutexCount, 0u);
}

TEST_F(StatusEntriesTest, PublicStatusOfEachState) {
  // Pairs of internal state and public status. The mapping is not one to one: 7 and 10 both give
  // 2, and the values 11 and 255 give 0, as state 0 does.
  const uint32_t expected[][2] = {{0, 0}, {1, 1}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7},
                                  {7, 2}, {8, 8}, {9, 13}, {10, 2}, {255, 0}, {11, 0}};
  for (auto &c : expected) EXPECT_EQ(rriCacheStatus(c[0]), c[1]) << c[0];
}

TEST_F(StatusEntriesTest, InitiatorEntriesAreClaimedByQueueAndChosenForCompletionMessages) {
  cccWORK *w = new_work();
  char q1[48], q2[48], q3[48];
  zvo::set_field(q1, "INITQ.1");
  zvo::set_field(q2, "INITQ.2");
  zvo::set_field(q3, "INITQ.3");
  rriINITIATOR_ENTRY *e = nullptr;
  // Starts at 7 so that the 0 expected below must have been written by the call.
  uint32_t send = 7;
  ASSERT_EQ(rriCheckInitiators(&e, 0, &send, w), 0u);
  EXPECT_EQ(e, nullptr);
  EXPECT_EQ(send, 0u);
  // A second argument of 0 only looks an entry up, and 1 claims one. A failed lookup returns its
  // code without recording an error.
  EXPECT_EQ(rriAccessInitEntry(q1, 0, &e, w), kNoInit);
  EXPECT_EQ(w->ErrorBlock.RetCode, 0u);

  // Claimed in another process, found by this one.
  int status = chtest::run_child([&] {
    cccWORK *c = new_work();
    rriINITIATOR_ENTRY *x = nullptr;
    return rriAccessInitEntry(q1, 1, &x, c) == 0 && x->Pid == static_cast<uint32_t>(::getpid()) ? 0 : 1;
  });
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  rriINITIATOR_ENTRY *e1 = nullptr, *e2 = nullptr;
  // The child that claimed INITQ.1 has already exited, but its entry is still there to be found.
  ASSERT_EQ(rriAccessInitEntry(q1, 0, &e1, w), 0u);
  ASSERT_EQ(rriAccessInitEntry(q2, 1, &e2, w), 0u);
  EXPECT_EQ(e2->Pid, static_cast<uint32_t>(::getpid()));
  // INITQ.1 and INITQ.2 fill MaxInitiators=2, so a third queue is refused, while a new claim for
  // INITQ.1 below needs no further entry.
  EXPECT_EQ(rriAccessInitEntry(q3, 1, &e, w), kInitFull);
  EXPECT_EQ(w->ErrorBlock.RetCode, kInitFull);
  // A later initiator of the same queue takes its entry over.
  ASSERT_EQ(rriAccessInitEntry(q1, 1, &e, w), 0u);
  EXPECT_EQ(e, e1);
  EXPECT_EQ(e1->Pid, static_cast<uint32_t>(::getpid()));

  // The initiator with the latest scan is told, unless one scans soon anyway.
  int32_t t = static_cast<int32_t>(::time(nullptr));
  // The scans lie 100 and 50 seconds back, so e2 has the later one and is chosen, and as neither
  // reaches t a message is asked for.
  e1->ScanTime = t - 100;
  e2->ScanTime = t - 50;
  ASSERT_EQ(rriCheckInitiators(&e, t, &send, w), 0u);
  EXPECT_EQ(e, e2);
  EXPECT_EQ(send, 1u);
  // Now e1 has the latest scan, at t + 1000, which is also the time asked about. An equal time
  // still counts as early enough, so no message is needed.
  e1->ScanTime = t + 1000;
  ASSERT_EQ(rriCheckInitiators(&e, t + 1000, &send, w), 0u);
  EXPECT_EQ(e, e1);
  EXPECT_EQ(send, 0u) << "that initiator scans in time by itself";
  // Channels waiting for a slot: always send.
  header(w)->NumWaiting = 1;
  ASSERT_EQ(rriCheckInitiators(&e, t + 1000, &send, w), 0u);
  EXPECT_EQ(send, 1u);
}

// Waiting for the transmission queue of a channel taken over, against a
// running queue manager.
TEST(CheckXmitQueue, OpensTheQueueExclusivelyAndReportsAFailedClose) {
  // Declared first, so it is destroyed last, after the connection and the work area have been
  // given up.
  zvo::test::QueueManagerProcess qm("QM1");
  rrxERROR err{};
  cccWORK *w = nullptr;
  ASSERT_EQ(cccAllocWork(&err, &w), 0u);
  zvo::set_field(w->QMName, "QM1");
  char name[48];
  zvo::set_field(name, "QM1");
  int32_t cc = 0, reason = 0;
  KVHCONN h = KVHC_UNUSABLE_HCONN;
  zrtKVCONN(name, &h, &cc, &reason);
  ASSERT_EQ(cc, 0) << reason;
  w->hConn = h;
  rrxCHANNEL_DEF d = zvo::channel::default_channel_def();
  zvo::set_field(d.ChannelName, "TO.QM2");
  zvo::set_field(d.XmitQ, "SYSTEM.DEFAULT.LOCAL.QUEUE");
  EXPECT_EQ(rriCheckXmitQueue(&d, w), 0u) << std::hex << w->ErrorBlock.RetCode;

  // Makes the close fail with reason 2019, the value expected in rc1 below. The queue name and the
  // queue manager name are expected in the two comment fields.
  kvzFault("KVCLOSE", 1, 1, 2, 2019);
  EXPECT_EQ(rriCheckXmitQueue(&d, w), 0x20009509u);
  // Cleared at once, so that the fault cannot touch the cleanup calls at the end.
  kvzFaultClear();
  EXPECT_EQ(w->ErrorBlock.RetCode, 0x20009509u);
  EXPECT_EQ(w->ErrorBlock.rc1, 2019);
  EXPECT_EQ(std::string(w->ErrorBlock.Comment2, 26), "SYSTEM.DEFAULT.LOCAL.QUEUE");
  EXPECT_EQ(std::string(w->ErrorBlock.Comment3, 3), "QM1");
  KVDISC(&h, &cc, &reason);
  cccFreeWork(&w);
}

}  // namespace
