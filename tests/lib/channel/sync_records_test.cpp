// Synchronisation records against a real queue manager: pads and the index
// file, in-doubt batches that outlive their process and the server, the
// resolve rules, walks in key order, deletion, several processes giving
// out pad numbers at once, and the index surviving a process killed in the
// middle of a change.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/channel/channel_def.h"
#include "lib/channel/sync_records.h"
#include "lib/channel/undo_journal.h"
#include "lib/common/fields.h"
#include "tests/lib/channel/test_support.h"
#include "tests/support/qm_fixture.h"
#include "zvo/channel.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"

namespace {

// The codes the calls below return. kBufferShort comes with the length set to what is needed or
// what was delivered, so callers look at the length as well.
constexpr uint32_t kNoMore = 0x20809901, kBadBlock = 0x20809700, kBufferShort = 0x10809902;
constexpr uint32_t kNoControl = 0x20009556, kPadUpdate = 0x20009588, kResolve = 0x20009592;
constexpr uint32_t kPadInUse = 0x20009514, kNoFile = 0x20009518;

// One thread's channel work: connected, attached to the status table.
struct Session {
  cccWORK *work = nullptr;
  // With connect false the work is only allocated and named; it has neither a connection nor a
  // status table, which the test of refused calls needs.
  explicit Session(bool connect = true) {
    rrxERROR err{};
    // Google Test's fatal assertions cannot be used in a constructor, and every later line needs
    // the work, so a failure ends the process.
    if (cccAllocWork(&err, &work) != 0) std::abort();
    zvo::set_field(work->QMName, "QM1");
    kvzSubpoolForQM("QM1", &work->Subpool);
    if (!connect) return;
    char name[48];
    zvo::set_field(name, "QM1");
    int32_t cc = 0, reason = 0;
    KVHCONN h = KVHC_UNUSABLE_HCONN;
    zrtKVCONN(name, &h, &cc, &reason);
    EXPECT_EQ(cc, 0) << reason;
    work->hConn = h;
    // Create is 1, so whichever session comes first makes the table and the others attach to it.
    EXPECT_EQ(rrxAccessStatusTable(1, work), 0u) << std::hex << work->ErrorBlock.RetCode;
  }
  // Undone in reverse: table, connection, then the work that holds both. The handle is copied
  // because KVDISC takes it by pointer.
  ~Session() {
    if (work->pStatusTable != nullptr) rrxReleaseStatusTable(work);
    if (work->hConn != cccNO_CONNECTION) {
      int32_t cc, reason;
      KVHCONN h = work->hConn;
      KVDISC(&h, &cc, &reason);
    }
    cccFreeWork(&work);
  }
  // A copy would free the same work twice.
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  void commit() {
    // Starting from -1, a call that sets nothing fails the check too.
    int32_t cc = -1, reason = -1;
    KVCMIT(work->hConn, &cc, &reason);
    EXPECT_EQ(cc, 0) << reason;
  }
  void backout() {
    int32_t cc = -1, reason = -1;
    KVBACK(work->hConn, &cc, &reason);
    EXPECT_EQ(cc, 0) << reason;
  }
};

rrxSYNC record(const std::string &xmitq, const std::string &channel, const std::string &address) {
  // Zeroed, so Key is 0, meaning that no number has been given yet. The library fills it in when
  // the record is written.
  rrxSYNC r{};
  zvo::set_field(r.XmitQ, xmitq);
  zvo::set_field(r.Channel, channel);
  zvo::set_field(r.Address, address);
  r.Indoubt = 'N';
  r.Length = rrxSYNC_FIXED_LENGTH;
  return r;
}

// The key is the start of the record itself: 332 bytes of names, then the 4-byte number.
rrxSYNC_KEY key_of(const rrxSYNC &r) {
  rrxSYNC_KEY k;
  std::memcpy(&k, &r, sizeof k);
  return k;
}

std::string pad_name(uint32_t n) {
  // Pad 4 is "%CHLBATCH.4" filled with blanks to 48 characters, the full width of an object name.
  std::string s = "%CHLBATCH." + std::to_string(n);
  s.resize(48, ' ');
  return s;
}

// Whether pad n exists, looked at past the library.
bool pad_exists(cccWORK *w, uint32_t n) {
  uint32_t pad = 0;
  int32_t cc = 0, reason = 0;
  lpiSPIOpenScratchPad(w->hConn, pad_name(n).c_str(), &pad, &cc, &reason);
  if (cc == 0) lpiSPICloseScratchPad(w->hConn, &pad, &cc, &reason);
  // Only an unknown name counts as absent. A pad that cannot be opened for another reason, such as
  // being in use, still exists.
  return reason != KVRC_UNKNOWN_OBJECT_NAME;
}

// Each test gets a queue manager of its own, so its index starts empty and the first number given
// out is 4. Sessions are local to the test bodies and end before TearDown removes the shared
// memory; the server stops after that, with the member.
class SyncRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KVNOSTANZACACHE", "1", 1); }
  void TearDown() override { kvzRemoveQMSharedMem("QM1"); }
  std::string index_path() const { return qm_.root() + "/qmgrs/QM1/DZORSYNA.DAT"; }

  // Update mode, the default, creates the index if it is absent. On failure the test is marked
  // failed and the handle comes back null.
  rrxSYNC_HANDLE *open(Session &s, uint8_t mode = rrxOPEN_UPDATE) {
    rrxSYNC_HANDLE *h = nullptr;
    EXPECT_EQ(rrxOpenSync(mode, 0, &h, s.work), 0u) << std::hex << s.work->ErrorBlock.RetCode;
    return h;
  }
  uint32_t read(Session &s, rrxSYNC_HANDLE *h, const rrxSYNC &key, rrxSYNC *out) {
    rrxSYNC_KEY k = key_of(key);
    uint16_t len = sizeof *out;
    // Cleared so that values left from an earlier read cannot satisfy a check.
    std::memset(out, 0, sizeof *out);
    return rrxReadSync(h, rrxRS_KEY, 336, &k, nullptr, 0, &len, out, s.work);
  }

  zvo::test::QueueManagerProcess qm_{"QM1"};
};

TEST_F(SyncRecordsTest, PadNumbersAreGivenOutFromTheControlRecord) {
  Session s;
  rrxSYNC_HANDLE *h = open(s);
  ASSERT_NE(h, nullptr);
  rrxSYNC a = record("XQ", "TO.B", "QMB"), b = record("XQ", "TO.C", "QMC"), c = record("XQ", "TO.D", "QMD");
  a.LstSeqNo = 17;
  // One write does three things: it takes a number from the control record, adds the key to the
  // index and stores the record in a pad. The number comes back in a.Key.
  ASSERT_EQ(rrxWriteSync(h, &a, rrxSW_RECEIVER, s.work), 0u) << std::hex << s.work->ErrorBlock.RetCode;
  s.commit();
  EXPECT_EQ(a.Key, 4u);
  EXPECT_EQ(a.Version, 3);
  ASSERT_EQ(rrxWriteSync(h, &b, rrxSW_STATUS, s.work), 0u);
  // Numbers go up in twos: 4, 6, 8. The odd number after each stays free; the takeover test below
  // uses it as a message id.
  EXPECT_EQ(b.Key, 6u);
  // Action 0 only gives the record its number; it makes no pad.
  ASSERT_EQ(rrxWriteSync(h, &c, rrxSW_ANY, s.work), 0u);
  EXPECT_EQ(c.Key, 8u);
  EXPECT_TRUE(pad_exists(s.work, 4));
  EXPECT_TRUE(pad_exists(s.work, 6));
  EXPECT_FALSE(pad_exists(s.work, 8));
  // A record that has its number keeps it; a repeat lookup finds the same.
  rrxSYNC again = record("XQ", "TO.B", "QMB");
  // This copy starts with Key 0 and gets 4 from the index, not a new number.
  ASSERT_EQ(rrxWriteSync(h, &again, rrxSW_ANY, s.work), 0u);
  EXPECT_EQ(again.Key, 4u);

  rrxSYNC got;
  ASSERT_EQ(read(s, h, a, &got), 0u);
  EXPECT_EQ(got.Key, 4u);
  EXPECT_EQ(got.LstSeqNo, 17u);
  EXPECT_EQ(got.Indoubt, 'N');
  EXPECT_EQ(got.Length, 436u);
  // The index knows c, but only a pad holds a record.
  EXPECT_EQ(read(s, h, c, &got), kNoMore) << "a key without a pad has no record";
  EXPECT_EQ(s.work->ErrorBlock.RetCode, 0u);
  EXPECT_EQ(rrxCloseSync(h, s.work), 0u);

  // The index as its file format says: the control record first.
  auto recs = chtest::sound_records(index_path(), 332);
  // Three keys and the control record.
  ASSERT_EQ(recs.size(), 4u);
  std::string blank(332, ' ');
  ASSERT_EQ(recs.count(blank), 1u);
  // Each index record is its 332-byte key followed by a number. In the control record, whose key
  // is all blanks, that is the next number to give out: 10 after 4, 6 and 8.
  EXPECT_EQ(chtest::le32(std::vector<unsigned char>(recs[blank].begin(), recs[blank].end()), 332), 10u);
  for (auto &[k, v] : recs) EXPECT_EQ(v.size(), 336u);
}

TEST_F(SyncRecordsTest, APreparedBatchReadsInDoubtUntilResolved) {
  // The batch is prepared with LstSeqNo 5 and CurSeqNo 8. rrxSW_RESET compares the caller's
  // LstSeqNo with the two: 8 means the batch went through, 5 that it did not, and 6 fits neither,
  // so the batch is left as it is.
  struct Case {
    const char *name;
    uint32_t caller_lst;  // LstSeqNo of the resolving caller
    uint32_t rc;
    uint32_t lst_after;   // LstSeqNo read afterwards
    char indoubt_after;
  };
  const Case cases[] = {
      {"names the batch as committed: commit", 8, 0, 8, 'N'},
      {"names the batch before: back out", 5, 0, 5, 'N'},
      {"names neither: refused", 6, kResolve, 5, 'Y'},
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Session s;
    rrxSYNC_HANDLE *h = open(s);
    // A channel per case gives each its own pad, so a batch left in doubt by one cannot disturb
    // the next.
    rrxSYNC r = record("XQ", "CASE." + std::to_string(i++), "QMB");
    r.LstSeqNo = 5;
    // Committed first, so that there is an earlier state to go back to when the batch is backed
    // out.
    ASSERT_EQ(rrxWriteSync(h, &r, rrxSW_RECEIVER, s.work), 0u);
    s.commit();
    r.Indoubt = 'Y';
    r.CurSeqNo = 8;
    r.CurMsgs = 3;
    r.Msgids = 24;
    ASSERT_EQ(rrxWriteSync(h, &r, rrxSW_PREPARE, s.work), 0u) << std::hex << s.work->ErrorBlock.RetCode;

    // Another process sees the batch in doubt.
    rrxSYNC key = r;
    // A child with its own connection sees only what the queue manager shows others, not this
    // session's view. Codes 2 to 4 tell the failing step.
    int status = chtest::run_child([&] {
      Session other;
      rrxSYNC_HANDLE *oh = nullptr;
      if (rrxOpenSync(1, 0, &oh, other.work) != 0) return 2;
      rrxSYNC got{};
      rrxSYNC_KEY k = key_of(key);
      uint16_t len = sizeof got;
      if (rrxReadSync(oh, 0, 336, &k, nullptr, 0, &len, &got, other.work) != 0) return 3;
      return got.Indoubt == 'Y' && got.CurSeqNo == 8 && got.CurMsgs == 3 ? 0 : 4;
    });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;

    // Only the copy gets the caller's number. r keeps the prepared values and serves as the key
    // below.
    rrxSYNC resolver = r;
    resolver.LstSeqNo = c.caller_lst;
    s.work->ErrorBlock.RetCode = 0;
    EXPECT_EQ(rrxWriteSync(h, &resolver, rrxSW_RESET, s.work), c.rc);
    if (c.rc == kResolve) {
      EXPECT_EQ(s.work->ErrorBlock.rc1, 2195);
    }
    rrxSYNC got;
    ASSERT_EQ(read(s, h, r, &got), 0u);
    EXPECT_EQ(got.Indoubt, c.indoubt_after);
    EXPECT_EQ(got.LstSeqNo, c.lst_after);
    if (c.indoubt_after == 'N') {
      EXPECT_EQ(got.CurMsgs, 0u);
      EXPECT_EQ(got.Msgids, 0u);
      // Nothing is prepared any more.
      s.work->ErrorBlock.RetCode = 0;
      // Once resolved there is nothing left to back out, so a second resolve is refused with the
      // same code and rc1.
      EXPECT_EQ(rrxWriteSync(h, &resolver, rrxSW_IND_BACK, s.work), kResolve);
      EXPECT_EQ(s.work->ErrorBlock.rc1, 2195);
    } else {
      // An explicit back-out does not weigh LstSeqNo: the resolver still says 6 and it succeeds.
      EXPECT_EQ(rrxWriteSync(h, &resolver, rrxSW_IND_BACK, s.work), 0u);
    }
    EXPECT_EQ(rrxCloseSync(h, s.work), 0u);
  }
}

TEST_F(SyncRecordsTest, AnInDoubtBatchOutlivesItsKilledProcessAndTheServer) {
  // The child fills in its own copy after this. In the parent only the names stay set and Key
  // remains 0, so the reads below must find the number through the index.
  rrxSYNC r = record("XQ", "TO.KILLED", "QMB");
  int status = chtest::run_child([&] {
    Session s;
    rrxSYNC_HANDLE *h = nullptr;
    if (rrxOpenSync(2, 0, &h, s.work) != 0) return 2;
    r.LstSeqNo = 41;
    if (rrxWriteSync(h, &r, rrxSW_RECEIVER, s.work) != 0) return 3;
    s.commit();
    r.Indoubt = 'Y';
    r.CurSeqNo = 42;
    r.CurMsgs = 10;
    if (rrxWriteSync(h, &r, rrxSW_PREPARE, s.work) != 0) return 4;
    ::raise(SIGKILL);
    return 5;
  });
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
  // With the shared memory gone and the server killed and started again, what is read next can
  // only come from disk.
  kvzRemoveQMSharedMem("QM1");
  qm_.kill_server();
  qm_.start();

  Session s;
  rrxSYNC_HANDLE *h = open(s);
  rrxSYNC got;
  ASSERT_EQ(read(s, h, r, &got), 0u) << std::hex << s.work->ErrorBlock.RetCode;
  // The same pad as before the kill; the number was not given out anew.
  EXPECT_EQ(got.Key, 4u);
  EXPECT_EQ(got.Indoubt, 'Y');
  EXPECT_EQ(got.CurSeqNo, 42u);
  EXPECT_EQ(got.LstSeqNo, 41u);
  // The partner says the batch never arrived: back it out.
  ASSERT_EQ(rrxWriteSync(h, &got, rrxSW_IND_BACK, s.work), 0u) << std::hex << s.work->ErrorBlock.RetCode;
  ASSERT_EQ(read(s, h, r, &got), 0u);
  EXPECT_EQ(got.Indoubt, 'N');
  // Backing out clears the batch and leaves 41 as the last committed number.
  EXPECT_EQ(got.LstSeqNo, 41u);
  EXPECT_EQ(got.CurMsgs, 0u);
  EXPECT_EQ(rrxCloseSync(h, s.work), 0u);
}

TEST_F(SyncRecordsTest, APadInUseByAnotherUnitOfWork) {
  Session s;
  rrxSYNC_HANDLE *h = open(s);
  rrxSYNC r = record("XQ", "BUSY", "QMB");
  // The open unit of work keeps the pad in use until s.commit() below.
  ASSERT_EQ(rrxWriteSync(h, &r, rrxSW_RECEIVER, s.work), 0u);  // not committed
  std::atomic<int> step{0};
  // A Session is one thread's work, so the competing unit of work runs on a second thread.
  std::thread other([&] {
    Session t;
    rrxSYNC_HANDLE *th = nullptr;
    ASSERT_EQ(rrxOpenSync(2, 0, &th, t.work), 0u);
    rrxSYNC mine = r;
    // Two actions meet the same busy pad. This one reports it quietly; rrxSW_RECEIVER below treats
    // it as an error, records it and keeps the queue manager's reason in rc1. It comes first so
    // that the check for an empty error block means something.
    EXPECT_EQ(rrxWriteSync(th, &mine, rrxSW_CONUPALL, t.work), kPadInUse);
    EXPECT_EQ(t.work->ErrorBlock.RetCode, 0u) << "nothing recorded";
    EXPECT_EQ(rrxWriteSync(th, &mine, rrxSW_RECEIVER, t.work), kPadUpdate);
    EXPECT_EQ(t.work->ErrorBlock.RetCode, kPadUpdate);
    EXPECT_EQ(t.work->ErrorBlock.rc1, KVRC_OBJECT_IN_USE);
    EXPECT_EQ(rrxCloseSync(th, t.work), 0u);
    // A fatal assertion only leaves the lambda, so step stays 0 and the check after the join shows
    // that the thread stopped early.
    step = 1;
  });
  // Joined before the commit: the pad has to be in use for as long as the other thread tries it.
  other.join();
  EXPECT_EQ(step.load(), 1);
  s.commit();
  EXPECT_EQ(rrxCloseSync(h, s.work), 0u);
}

TEST_F(SyncRecordsTest, WalkingInKeyOrderWithAChannelFilter) {
  Session s;
  rrxSYNC_HANDLE *h = open(s);
  // Written out of key order, so a walk in order of writing would fail.
  const char *recs[][3] = {{"XQ1", "ALPHA", "QMZ"}, {"XQ1", "BETA", "QMA"}, {"XQ2", "ALPHA", "QMA"},
                           {"XQ0", "GAMMA", "QMA"}, {"XQ3", "ALPHA", "QMB"}};
  for (auto &x : recs) {
    rrxSYNC r = record(x[0], x[1], x[2]);
    ASSERT_EQ(rrxWriteSync(h, &r, rrxSW_RECEIVER, s.work), 0u);
  }
  s.commit();
  // A key with no pad is passed over by a walk.
  rrxSYNC nopad = record("XQ1", "ALPHA", "QMA");
  ASSERT_EQ(rrxWriteSync(h, &nopad, rrxSW_ANY, s.work), 0u);

  auto walk = [&](const char *filter) {
    std::vector<std::string> seen;
    rrxSYNC buf{};  // key and record in one buffer, as the callers walk
    // Blanks are the key of the control record, which sorts before the others, so the first step
    // lands on the first real key. The fill also covers the number at 332, which is therefore set
    // to 0 afterwards.
    std::memset(&buf, ' ', 336);
    buf.Key = 0;
    char f[20];
    if (filter) zvo::set_field(f, filter);
    // Five records need six calls. The bound ends a walk that fails to advance.
    for (int i = 0; i < 20; ++i) {
      uint16_t len = sizeof buf;
      // Each record returned overwrites the buffer and so becomes the key the next step starts
      // from. The length is both input and output and has to be set again each time.
      uint32_t rc = rrxReadSync(h, rrxRS_NEXT, 336, reinterpret_cast<rrxSYNC_KEY *>(&buf), filter ? f : nullptr,
                                1, &len, &buf, s.work);
      if (rc == kNoMore) break;
      EXPECT_EQ(rc, 0u) << std::hex << rc;
      if (rc != 0) break;
      EXPECT_EQ(len, 436u);
      seen.push_back(zvo::field_text(buf.XmitQ) + "/" + zvo::field_text(buf.Channel) + "/" +
                     zvo::field_text(buf.Address, 48));
    }
    return seen;
  };
  EXPECT_EQ(walk("ALPHA"), (std::vector<std::string>{"XQ1/ALPHA/QMZ", "XQ2/ALPHA/QMA", "XQ3/ALPHA/QMB"}));
  EXPECT_EQ(walk(nullptr).size(), 5u) << "the control record is never returned";
  EXPECT_EQ(walk("NONE"), std::vector<std::string>{});
  EXPECT_EQ(s.work->ErrorBlock.RetCode, 0u);

  // A key whose pad holds another key's record has no record.
  rrxSYNC wrong = record("XQ9", "OTHER", "QMA");
  // Pad 4 belongs to XQ1/ALPHA/QMZ, the first record written above.
  wrong.Key = 4;
  rrxSYNC got;
  EXPECT_EQ(read(s, h, wrong, &got), kNoMore);
  EXPECT_EQ(rrxCloseSync(h, s.work), 0u);
}

TEST_F(SyncRecordsTest, DeletingARecordRemovesItsPadAndItsIndexRecord) {
  Session s;
  rrxSYNC_HANDLE *h = open(s);
  rrxSYNC a = record("XQ", "DEL.A", "QMB"), b = record("XQ", "DEL.B", "QMB");
  ASSERT_EQ(rrxWriteSync(h, &a, rrxSW_RECEIVER, s.work), 0u);
  s.commit();
  b.Indoubt = 'Y';
  b.CurSeqNo = 3;
  // b is left prepared on purpose, so that the delete has a batch to back out first.
  ASSERT_EQ(rrxWriteSync(h, &b, rrxSW_PREPARE, s.work), 0u);

  // A prepared record is backed out and deleted, through a read handle.
  rrxSYNC_HANDLE *rh = open(s, 1);
  rrxSYNC kb = record("XQ", "DEL.B", "QMB");
  // kb holds names only; the delete finds the number and returns it in kb.Key. A handle opened for
  // reading is enough.
  ASSERT_EQ(rriDeleteSync(rh, &kb, s.work), 0u) << std::hex << s.work->ErrorBlock.RetCode;
  EXPECT_EQ(kb.Key, 6u);
  EXPECT_FALSE(pad_exists(s.work, 6));
  EXPECT_EQ(rrxCloseSync(rh, s.work), 0u);

  ASSERT_EQ(rriDeleteSync(h, &a, s.work), 0u) << std::hex << s.work->ErrorBlock.RetCode;
  EXPECT_FALSE(pad_exists(s.work, 4));
  rrxSYNC got;
  EXPECT_EQ(read(s, h, record("XQ", "DEL.A", "QMB"), &got), kNoMore);
  auto recs = chtest::sound_records(index_path(), 332);
  EXPECT_EQ(recs.size(), 1u) << "only the control record is left";

  // A record whose pad went already loses its index record all the same;
  // numbers are never given out again.
  rrxSYNC c = record("XQ", "DEL.C", "QMB");
  ASSERT_EQ(rrxWriteSync(h, &c, rrxSW_ANY, s.work), 0u);
  // 4 and 6 are free again, yet the next number is 8: the control record only moves forward.
  EXPECT_EQ(c.Key, 8u);
  EXPECT_EQ(rriDeleteSync(h, &c, s.work), 0u);
  EXPECT_EQ(chtest::sound_records(index_path(), 332).size(), 1u);
  rrxSYNC missing = record("XQ", "NEVER", "QMB");
  // A key that is not in the index is reported as kNoMore, unlike c above, which lacked only its
  // pad.
  EXPECT_EQ(rriDeleteSync(h, &missing, s.work), kNoMore);
  EXPECT_EQ(rrxCloseSync(h, s.work), 0u);
}

TEST_F(SyncRecordsTest, ALostIndexWhilePadsRemainIsRefused) {
  Session s;
  rrxSYNC_HANDLE *h = open(s);
  rrxSYNC a = record("XQ", "LOST", "QMB");
  ASSERT_EQ(rrxWriteSync(h, &a, rrxSW_RECEIVER, s.work), 0u);
  s.commit();
  EXPECT_EQ(rrxCloseSync(h, s.work), 0u);
  // Pad 4 still exists. A new index counting from 4 would hand out a number whose pad holds
  // another channel's record.
  std::filesystem::remove(index_path());
  // The open succeeds with a new, empty index. The refusal comes with the first write that needs a
  // number, and b.Key stays 0.
  h = open(s);
  rrxSYNC b = record("XQ", "NEW", "QMB");
  EXPECT_EQ(rrxWriteSync(h, &b, rrxSW_RECEIVER, s.work), kNoControl);
  EXPECT_EQ(s.work->ErrorBlock.RetCode, kNoControl);
  EXPECT_EQ(b.Key, 0u);
  EXPECT_EQ(rrxCloseSync(h, s.work), 0u);
}

TEST_F(SyncRecordsTest, RefusedCalls) {
  {
    Session none(false);
    // Set to a non-null value so that the null check shows that a failed open clears the handle.
    rrxSYNC_HANDLE *h = reinterpret_cast<rrxSYNC_HANDLE *>(1);
    // The reason comes back as it is, not wrapped in one of the codes at the top.
    EXPECT_EQ(rrxOpenSync(2, 0, &h, none.work), 2018u);
    EXPECT_EQ(h, nullptr);
  }
  Session s;
  rrxSYNC_HANDLE *h = nullptr;
  EXPECT_EQ(rrxOpenSync(1, 0, &h, s.work), kNoFile) << "reading does not create the index";
  EXPECT_EQ(h, nullptr);
  EXPECT_FALSE(std::filesystem::exists(index_path()));
  h = open(s);
  ASSERT_NE(h, nullptr);
  EXPECT_EQ((std::filesystem::status(index_path()).permissions() & std::filesystem::perms::others_all),
            std::filesystem::perms::none);
  rrxSYNC r = record("XQ", "SHORT", "QMB");
  rrxSYNC_KEY k = key_of(r);
  // 200 is less than the fixed part of 436. The key is not in the index either, so the result
  // shows that the size is checked before the lookup, and the length needed comes back.
  uint16_t len = 200;
  EXPECT_EQ(rrxReadSync(h, 0, 336, &k, nullptr, 0, &len, &r, s.work), kBufferShort);
  EXPECT_EQ(len, 436u);
  // A bad handle never reaches the file.
  char junk[64] = "XXXX";
  auto *bad = reinterpret_cast<rrxSYNC_HANDLE *>(junk);
  EXPECT_EQ(rrxWriteSync(bad, &r, rrxSW_RECEIVER, s.work), kBadBlock);
  EXPECT_EQ(rrxReadSync(nullptr, 0, 336, &k, nullptr, 0, &len, &r, s.work), kBadBlock);
  EXPECT_EQ(rriDeleteSync(bad, &r, s.work), kBadBlock);
  EXPECT_EQ(rrxCloseSync(bad, s.work), kBadBlock);
  // Actions outside the table do nothing.
  EXPECT_EQ(rrxWriteSync(h, &r, 99, s.work), 0u);
  EXPECT_FALSE(pad_exists(s.work, r.Key));
  EXPECT_EQ(rrxCloseSync(h, s.work), 0u);
}

TEST_F(SyncRecordsTest, ProcessesCreatingKeysAtOnceGetDistinctNumbers) {
  constexpr int kProcs = 4, kKeys = 12;
  {
    // Stays attached while the children run, so that all of them share one file mutex. It is gone
    // before the file is examined.
    Session s;  // creates the status table and its file mutex
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
      kids.push_back(chtest::start_child([p] {
        Session c;
        rrxSYNC_HANDLE *h = nullptr;
        if (rrxOpenSync(2, 0, &h, c.work) != 0) return 2;
        for (int i = 0; i < kKeys; ++i) {
          // The names differ by process and index, so each write asks for a new number.
          rrxSYNC r = record("XQ", "P" + std::to_string(p) + "." + std::to_string(i), "QMB");
          if (rrxWriteSync(h, &r, rrxSW_ANY, c.work) != 0) return 3;
        }
        return rrxCloseSync(h, c.work) == 0 ? 0 : 4;
      }));
    }
    for (pid_t k : kids) EXPECT_EQ(chtest::wait_child(k), 0);
  }
  auto recs = chtest::sound_records(index_path(), 332);
  // 4 * 12 keys and the control record: 49.
  ASSERT_EQ(recs.size(), size_t{kProcs * kKeys + 1});
  std::set<uint32_t> numbers;
  uint32_t control = 0;
  for (auto &[k, v] : recs) {
    uint32_t n = chtest::le32(std::vector<unsigned char>(v.begin(), v.end()), 332);
    if (k == std::string(332, ' ')) {
      control = n;
    } else {
      numbers.insert(n);
    }
  }
  EXPECT_EQ(numbers.size(), size_t{kProcs * kKeys});
  EXPECT_EQ(*numbers.begin(), 4u);
  // 48 numbers from 4 in steps of two end at 4 + 2 * 47 = 98, and the control record holds 100. A
  // lost update would show as a repeated number, a wasted one as a higher end.
  EXPECT_EQ(*numbers.rbegin(), 4u + 2 * (kProcs * kKeys - 1));
  EXPECT_EQ(control, *numbers.rbegin() + 2);
}

// --- The index through a process killed inside a change --------------------

unsigned g_kill_at = 0, g_steps = 0;
void kill_at(unsigned, size_t *length) {
  // Calls without a length are not counted, so a step number here stands for one write.
  if (length == nullptr) return;
  if (++g_steps == g_kill_at) ::raise(SIGKILL);
}

TEST_F(SyncRecordsTest, TheIndexSurvivesAProcessKilledWhileGivingOutANumber) {
  Session s;
  rrxSYNC_HANDLE *h = open(s);
  rrxSYNC base = record("XQ", "BASE", "QMB");
  // BASE takes number 4 and the counting child below takes 6, which is what the set of given
  // numbers starts with.
  ASSERT_EQ(rrxWriteSync(h, &base, rrxSW_ANY, s.work), 0u);
  ASSERT_EQ(rrxCloseSync(h, s.work), 0u);

  // How many writes a new key takes, counted in a child left to finish.
  auto create_in_child = [&](const std::string &channel, unsigned kill) {
    return chtest::run_child([&] {
      Session c;
      rrxSYNC_HANDLE *ch = nullptr;
      if (rrxOpenSync(2, 0, &ch, c.work) != 0) return 2;
      g_steps = 0;
      g_kill_at = kill;
      // Set after the open, so that only the writes made for the new key are counted.
      zvo::channel::set_write_step_hook(kill_at);
      rrxSYNC r = record("XQ", channel, "QMB");
      uint32_t rc = rrxWriteSync(ch, &r, rrxSW_ANY, c.work);
      zvo::channel::set_write_step_hook(nullptr);
      // An exit code has 8 bits, so the count is capped at 200 and a failure is 255. The check for
      // fewer than 200 below catches both.
      return rc == 0 ? static_cast<int>(std::min(g_steps, 200u)) : 255;
    });
  };
  int status = create_in_child("COUNT", 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  const unsigned steps = static_cast<unsigned>(WEXITSTATUS(status));
  ASSERT_GT(steps, 1u);
  ASSERT_LT(steps, 200u);

  std::set<uint32_t> given = {4, 6};
  // The child dies once at each write of the change, each time with a new channel name so that a
  // number really has to be given out.
  for (unsigned k = 1; k <= steps; ++k) {
    SCOPED_TRACE("killed at write " + std::to_string(k));
    std::string channel = "K" + std::to_string(k);
    status = create_in_child(channel, k);
    // A child that finished instead would mean that this change took fewer writes than the one
    // counted.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The next user of the index finds it whole, whatever was cut off,
    // and never gives a number out twice.
    h = open(s);
    ASSERT_NE(h, nullptr);
    // The killed child may or may not have got its key into the index. Either way this write must
    // succeed and yield a number not seen in earlier rounds, and the next key a different one.
    rrxSYNC again = record("XQ", channel, "QMB"), fresh = record("XQ", channel + ".N", "QMB");
    ASSERT_EQ(rrxWriteSync(h, &again, rrxSW_ANY, s.work), 0u) << std::hex << s.work->ErrorBlock.RetCode;
    ASSERT_EQ(rrxWriteSync(h, &fresh, rrxSW_ANY, s.work), 0u);
    EXPECT_NE(again.Key, fresh.Key);
    EXPECT_EQ(given.count(again.Key), 0u) << again.Key;
    EXPECT_EQ(given.count(fresh.Key), 0u) << fresh.Key;
    given.insert(again.Key);
    given.insert(fresh.Key);
    rrxSYNC b = record("XQ", "BASE", "QMB");
    ASSERT_EQ(rrxWriteSync(h, &b, rrxSW_ANY, s.work), 0u);
    // A key from before the kills keeps its number.
    EXPECT_EQ(b.Key, 4u);
    ASSERT_EQ(rrxCloseSync(h, s.work), 0u);
    // Called for the checks it makes while reading the file; the records themselves are not
    // needed.
    chtest::sound_records(index_path(), 332);
  }
}

// --- Records of earlier releases ------------------------------------------

namespace older {

// Offsets of the fields that moved between layouts. size includes one 24-byte message id, so
// layout 1 without ids is 372 bytes.
struct Layout {
  int version;
  uint32_t size, indoubt, length, msgids;
};
// Layouts 3 and 4 have the same size, so size alone cannot tell them apart. The place of the
// in-doubt byte can: 336 in the first three, 340 in the last two.
constexpr Layout kLayouts[] = {
    {1, 396, 336, 338, 368}, {2, 448, 336, 338, 420}, {3, 452, 336, 338, 424},
    {4, 452, 340, 342, 424}, {5, 456, 340, 342, 428},
};

void put16(std::vector<unsigned char> &b, size_t off, uint16_t v) { std::memcpy(&b[off], &v, 2); }
void put32(std::vector<unsigned char> &b, size_t off, uint32_t v) { std::memcpy(&b[off], &v, 4); }

// A record of an older layout with the given number of message ids.
std::vector<unsigned char> make(const Layout &l, const std::string &channel, int ids, size_t buffer = 460) {
  // Room for the converted record, which is longer than any of these: 460 with one id. A caller
  // with more ids must ask for more.
  std::vector<unsigned char> b(std::max<size_t>(buffer, l.size), 0);
  rrxSYNC key = record("XQ", channel, "QMB");
  std::memcpy(b.data(), &key, 332);
  put32(b, 332, 4);
  b[l.indoubt] = 'Y';
  // Layout 5 with two ids: 456 - 24 + 48 = 480.
  put16(b, l.length, static_cast<uint16_t>(l.size - 24 + 24 * ids));
  // From the in-doubt byte on, these fields keep the same distances in all five layouts.
  put32(b, l.indoubt + 4, 70);  // LstSeqNo
  put32(b, l.indoubt + 16, 2);  // CurMsgs
  put32(b, l.indoubt + 20, 71); // CurSeqNo
  put16(b, l.msgids, static_cast<uint16_t>(24 * ids));
  // Each id is one repeated letter, 'a' for the first, so a misplaced or cut id is easy to see.
  for (int i = 0; i < ids; ++i) std::memset(&b[l.msgids + 2 + 24 * i], 'a' + i, 24);
  // Whatever the old release kept between the fixed part and the ids.
  for (uint32_t off = l.indoubt + 32; off < l.msgids; ++off) b[off] = 0x5A;
  return b;
}

}  // namespace older

class SyncMigrationTest : public SyncRecordsTest {
 protected:
  // Defines channel name (receiver) in the definition file.
  void define(Session &s, const std::string &name) {
    rrxCHANNEL_FILE_HANDLE *f = nullptr;
    ASSERT_EQ(rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &f, s.work), 0u);
    std::vector<unsigned char> buf(rrxCHANNEL_DEF_BUFFER, 0);
    auto *d = reinterpret_cast<rrxCHANNEL_DEF *>(buf.data());
    std::memcpy(d, &zvo::channel::default_channel_def(), sizeof *d);
    zvo::set_field(d->ChannelName, name);
    d->ChlType = rrxCHLTYPE_RCVR;
    ASSERT_EQ(rrxWriteChannelDef(f, d, s.work), 0u) << std::hex << s.work->ErrorBlock.RetCode;
    rrxCloseChannelDef(f, s.work);
  }
  std::string error_records() const {
    std::string all;
    std::string dir = qm_.root() + "/errors";
    // The directory may not exist if nothing was reported; the result is then empty. Files come in
    // no fixed order, so the text is good for searching only.
    if (!std::filesystem::exists(dir)) return all;
    for (const auto &f : std::filesystem::directory_iterator(dir)) {
      auto b = chtest::read_bytes(f.path());
      all.append(b.begin(), b.end());
    }
    return all;
  }
};

TEST_F(SyncMigrationTest, EachOlderLayoutConvertsToTheCurrentOne) {
  Session s;
  define(s, "CONV.CHL");
  for (const auto &l : older::kLayouts) {
    SCOPED_TRACE("layout " + std::to_string(l.version));
    auto b = older::make(l, "CONV.CHL", 1);
    uint16_t max = 460;
    // Converts in place. max goes in as the size of the buffer and comes out as the length of the
    // record: 436 + 24 = 460 for each layout.
    ASSERT_EQ(zvo::channel::ConvertSyncRecord(s.work, l.size, &max, b.data()), 0u)
        << std::hex << s.work->ErrorBlock.RetCode;
    EXPECT_EQ(max, 460u);
    rrxSYNC r;
    std::memcpy(&r, b.data(), sizeof r);
    EXPECT_EQ(r.Version, 3);
    EXPECT_EQ(r.Key, 4u);
    EXPECT_EQ(r.Indoubt, 'Y');
    EXPECT_EQ(r.Migrated, 0);
    EXPECT_EQ(r.Length, 460u);
    EXPECT_EQ(r.LstSeqNo, 70u);
    EXPECT_EQ(r.CurMsgs, 2u);
    EXPECT_EQ(r.CurSeqNo, 71u);
    EXPECT_EQ(r.ChlType, rrxCHLTYPE_RCVR);
    EXPECT_EQ(r.Msgids, 24u);
    EXPECT_EQ(std::string(r.MsgidsArray, 24), std::string(24, 'a'));
    // These offsets hold status fields the old layouts did not have, so they must be zero and not
    // the 0x5A filler.
    for (size_t off = 376; off < 432; ++off) EXPECT_EQ(b[off], 0) << "status field at " << off;
  }
  // A record of the current layout needs only its version.
  rrxSYNC cur = record("XQ", "CONV.CHL", "QMB");
  cur.Version = 2;
  cur.Length = 436;
  cur.LstSeqNo = 9;
  uint16_t max = 460;
  EXPECT_EQ(zvo::channel::ConvertSyncRecord(s.work, 436, &max, &cur), 0u);
  EXPECT_EQ(cur.Version, 3);
  EXPECT_EQ(cur.LstSeqNo, 9u);
  // Shortened to the record's real length although the buffer is larger.
  EXPECT_EQ(max, 436u);
}

TEST_F(SyncMigrationTest, ConversionEdges) {
  Session s;
  define(s, "CONV.CHL");
  // Too small a buffer: nothing converted, the space needed returned.
  auto b = older::make(older::kLayouts[0], "CONV.CHL", 1);
  auto before = b;
  // One byte less than the fixed part. The length returned includes the id, 436 + 24, and the
  // buffer must be untouched so that the caller can try again.
  uint16_t max = 435;
  EXPECT_EQ(zvo::channel::ConvertSyncRecord(s.work, 396, &max, b.data()), kBufferShort);
  EXPECT_EQ(max, 460u);
  EXPECT_EQ(b, before);

  // Two ids in a buffer with room for one: converted as far as it fits.
  b = older::make(older::kLayouts[4], "CONV.CHL", 2, 480);
  // Two ids need 436 + 48 = 484. Here the fixed part does fit, so the record is converted with its
  // first id, and the code and length say what is missing.
  max = 460;
  EXPECT_EQ(zvo::channel::ConvertSyncRecord(s.work, 480, &max, b.data()), kBufferShort);
  EXPECT_EQ(max, 484u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(&b[434]), 24), std::string(24, 'a'));

  // A channel deleted since: no error left pending.
  b = older::make(older::kLayouts[0], "GONE.CHL", 1);
  max = 460;
  // The code is returned but not recorded, so a caller can treat the record as stale without
  // clearing an error.
  EXPECT_EQ(zvo::channel::ConvertSyncRecord(s.work, 396, &max, b.data()), 0x20009519u);
  EXPECT_EQ(s.work->ErrorBlock.RetCode, 0u);

  // A layout that fits none is guessed from the word at 336...
  b = older::make(older::kLayouts[3], "CONV.CHL", 1);
  // Spoils the in-doubt byte of layout 4, so no layout is recognised by it.
  b[340] = 'X';
  max = 460;
  EXPECT_EQ(zvo::channel::ConvertSyncRecord(s.work, 452, &max, b.data()), 0u);
  EXPECT_EQ(b[432] | b[433], 0) << "guessed layout 4: no ids kept";
  EXPECT_EQ(error_records().find("Invalid Synchronisation Record"), std::string::npos);
  // ... unless a failure record is asked for.
  b = older::make(older::kLayouts[3], "CONV.CHL", 1);
  b[340] = 'X';
  ::setenv("KVSYNCPRDC", "1", 1);
  // Set again because the call before changed it.
  max = 460;
  EXPECT_EQ(zvo::channel::ConvertSyncRecord(s.work, 452, &max, b.data()), kNoControl);
  ::unsetenv("KVSYNCPRDC");
  std::string records = error_records();
  EXPECT_NE(records.find("Invalid Synchronisation Record"), std::string::npos);
  EXPECT_NE(records.find("Record Parameters"), std::string::npos);
}

TEST_F(SyncMigrationTest, ReadingAPadOfAnOlderLayout) {
  Session s;
  define(s, "OLD.CHL");
  rrxSYNC_HANDLE *h = open(s);
  rrxSYNC a = record("XQ", "OLD.CHL", "QMB"), g = record("XQ", "GONE.CHL", "QMB");
  // Gives the two keys their numbers, 4 and 6, without pads. The pads are then made by hand.
  ASSERT_EQ(rrxWriteSync(h, &a, rrxSW_ANY, s.work), 0u);
  ASSERT_EQ(rrxWriteSync(h, &g, rrxSW_ANY, s.work), 0u);
  // Pads written by an earlier release: layout 4, no ids, as they fit a pad.
  for (auto [rec, name] : {std::pair{&a, "OLD.CHL"}, {&g, "GONE.CHL"}}) {
    // Without ids layout 4 is 428 bytes, which fits the 436 bytes of a pad.
    auto b = older::make(older::kLayouts[3], name, 0);
    // make() puts 4 there; the pad has to carry the number it is stored under, or it would pass
    // for another key's record.
    older::put32(b, 332, rec->Key);
    b[340] = 'N';
    uint32_t pad = 0;
    int32_t cc = 0, reason = 0;
    lpiSPICreateScratchPad(s.work->hConn, pad_name(rec->Key).c_str(), 436, 2, &cc, &reason);
    ASSERT_EQ(cc, 0) << reason;
    lpiSPIOpenScratchPad(s.work->hConn, pad_name(rec->Key).c_str(), &pad, &cc, &reason);
    lpiPAD_BUFFER pb{};
    pb.DataLength = 436;
    std::memcpy(pb.Data, b.data(), 436);
    lpiSPIUpdateScratchPad(s.work->hConn, pad, 0, sizeof pb, &pb, &cc, &reason);
    ASSERT_EQ(cc, 0) << reason;
    lpiSPICloseScratchPad(s.work->hConn, &pad, &cc, &reason);
  }
  rrxSYNC got;
  // The caller sees the current layout: the version and length are new and the type comes from the
  // definition.
  ASSERT_EQ(read(s, h, a, &got), 0u) << std::hex << s.work->ErrorBlock.RetCode;
  EXPECT_EQ(got.Version, 3);
  EXPECT_EQ(got.LstSeqNo, 70u);
  EXPECT_EQ(got.ChlType, rrxCHLTYPE_RCVR);
  EXPECT_EQ(got.Length, 436u);
  // The record of a channel no longer defined goes, pad and index record.
  EXPECT_EQ(read(s, h, g, &got), kNoMore);
  EXPECT_FALSE(pad_exists(s.work, g.Key));
  EXPECT_EQ(chtest::sound_records(index_path(), 332).count(std::string(reinterpret_cast<char *>(&g), 332)), 0u);
  EXPECT_EQ(rrxCloseSync(h, s.work), 0u);
}

TEST_F(SyncMigrationTest, ARecordStillKeptAsAMessageIsTakenOver) {
  Session s;
  define(s, "MSG.CHL");
  rrxSYNC_HANDLE *h = open(s);
  rrxSYNC a = record("XQ", "MSG.CHL", "QMB");
  ASSERT_EQ(rrxWriteSync(h, &a, rrxSW_ANY, s.work), 0u);
  ASSERT_EQ(a.Key, 4u);
  // An earlier release kept the record as a message with the number + 1.
  auto b = older::make(older::kLayouts[4], "MSG.CHL", 1);
  KVOD od = KVOD_DEFAULT;
  zvo::set_field(od.ObjectName, "SYSTEM.CHANNEL.SYNCQ");
  KVMD md = KVMD_DEFAULT;
  std::memset(md.MsgId, 0, sizeof md.MsgId);
  // The first four bytes of the message id are the number, here 4 + 1 = 5; the rest is zero. The
  // second part of the test uses the number itself, so both forms must be found.
  uint32_t id = a.Key + 1;
  std::memcpy(md.MsgId, &id, 4);
  std::memset(md.CorrelId, 0, sizeof md.CorrelId);
  KVPMO pmo = KVPMO_DEFAULT;
  // Outside any unit of work, so the message can be read at once.
  pmo.Options = KVPMO_NO_SYNCPOINT;
  int32_t cc = 0, reason = 0;
  KVPUT1(s.work->hConn, &od, &md, &pmo, 456, b.data(), &cc, &reason);
  ASSERT_EQ(cc, 0) << reason;

  rrxSYNC_KEY k = key_of(a);
  // Larger than needed, so that the id is delivered as well; the length comes back as 460.
  std::vector<unsigned char> out(600, 0);
  uint16_t len = static_cast<uint16_t>(out.size());
  ASSERT_EQ(rrxReadSync(h, 0, 336, &k, nullptr, 0, &len, reinterpret_cast<rrxSYNC *>(out.data()), s.work), 0u)
      << std::hex << s.work->ErrorBlock.RetCode;
  rrxSYNC got;
  std::memcpy(&got, out.data(), sizeof got);
  EXPECT_EQ(got.Migrated, 1);
  EXPECT_EQ(got.Key, 4u);
  EXPECT_EQ(got.Indoubt, 'Y');
  EXPECT_EQ(got.CurSeqNo, 71u);
  EXPECT_EQ(len, 460u);
  EXPECT_EQ(std::string(got.MsgidsArray, 24), std::string(24, 'a')) << "the ids come with it";
  // The record now lives in a pad under its own number, which the index already had.
  EXPECT_TRUE(pad_exists(s.work, 4));
  // The message is gone.
  {
    KVHOBJ q = KVHO_UNUSABLE_HOBJ;
    KVOPEN(s.work->hConn, &od, KVOO_BROWSE, &q, &cc, &reason);
    ASSERT_EQ(cc, 0) << reason;
    KVMD bmd = KVMD_DEFAULT;
    KVGMO gmo = KVGMO_DEFAULT;
    // Truncation is accepted so that a message of any length would be returned in the 8-byte
    // buffer with another reason. Only an empty queue gives KVRC_NO_MSG_AVAILABLE.
    gmo.Options = KVGMO_BROWSE_FIRST | KVGMO_ACCEPT_TRUNCATED_MSG;
    char buf[8];
    int32_t dl = 0;
    KVGET(s.work->hConn, q, &bmd, &gmo, sizeof buf, buf, &dl, &cc, &reason);
    EXPECT_EQ(reason, KVRC_NO_MSG_AVAILABLE);
    KVCLOSE(s.work->hConn, &q, KVCO_NONE, &cc, &reason);
  }
  // Until written back it reads as taken over; resolving writes it back.
  len = 460;
  k = key_of(a);
  ASSERT_EQ(rrxReadSync(h, 0, 336, &k, nullptr, 0, &len, &got, s.work), 0u);
  EXPECT_EQ(got.Migrated, 1);
  // The batch is in doubt only by its record, as the queue manager has nothing prepared for it.
  // Migrated lets the resolve succeed where an ordinary record would be refused, and the write
  // clears the flag.
  ASSERT_EQ(rrxWriteSync(h, &got, rrxSW_RESET, s.work), 0u) << std::hex << s.work->ErrorBlock.RetCode;
  ASSERT_EQ(read(s, h, a, &got), 0u);
  EXPECT_EQ(got.Migrated, 0);
  EXPECT_EQ(got.Indoubt, 'N') << "nothing is prepared for the taken-over batch";
  EXPECT_EQ(rrxCloseSync(h, s.work), 0u);

  // A caller with room for the fixed part only gets it, told of the ids
  // that did not fit.
  define(s, "MSG.SMALL");
  h = open(s);
  rrxSYNC small = record("XQ", "MSG.SMALL", "QMB");
  ASSERT_EQ(rrxWriteSync(h, &small, rrxSW_ANY, s.work), 0u);
  b = older::make(older::kLayouts[4], "MSG.SMALL", 2, 480);
  id = small.Key;
  std::memcpy(md.MsgId, &id, 4);
  KVPUT1(s.work->hConn, &od, &md, &pmo, 480, b.data(), &cc, &reason);
  ASSERT_EQ(cc, 0) << reason;
  // Eight guard bytes of 0xEE follow the 436 the call is told about.
  std::vector<unsigned char> fixed(436 + 8, 0xEE);
  len = 436;
  k = key_of(small);
  EXPECT_EQ(rrxReadSync(h, 0, 336, &k, nullptr, 0, &len, reinterpret_cast<rrxSYNC *>(fixed.data()), s.work),
            kBufferShort);
  // The length is what was delivered, not the 484 bytes the whole record would need.
  EXPECT_EQ(len, 436u);
  EXPECT_EQ(fixed[436], 0xEE) << "nothing written past the caller's buffer";
  EXPECT_EQ(fixed[341], 1) << "taken over";
  // The takeover is completed even though the caller's buffer was short.
  EXPECT_TRUE(pad_exists(s.work, small.Key));

  // No message for a key: no record, nothing recorded.
  rrxSYNC none = record("XQ", "MSG.NONE", "QMB");
  ASSERT_EQ(rrxWriteSync(h, &none, rrxSW_ANY, s.work), 0u);
  // Cleared so that the check below shows that the failed search for a message recorded nothing.
  s.work->ErrorBlock.RetCode = 0;
  EXPECT_EQ(read(s, h, none, &got), kNoMore);
  EXPECT_EQ(s.work->ErrorBlock.RetCode, 0u);
  EXPECT_EQ(rrxCloseSync(h, s.work), 0u);
}

}  // namespace
