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

#include "lib/channel/undo_journal.h"
#include "lib/common/fields.h"
#include "tests/lib/channel/test_support.h"
#include "tests/support/qm_fixture.h"
#include "zvo/channel.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"

namespace {

constexpr uint32_t kNoMore = 0x20809901, kBadBlock = 0x20809700, kBufferShort = 0x10809902;
constexpr uint32_t kNoControl = 0x20009556, kPadUpdate = 0x20009588, kResolve = 0x20009592;
constexpr uint32_t kPadInUse = 0x20009514, kNoFile = 0x20009518;

// One thread's channel work: connected, attached to the status table.
struct Session {
  cccWORK *work = nullptr;
  explicit Session(bool connect = true) {
    rrxERROR err{};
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
    EXPECT_EQ(rrxAccessStatusTable(1, work), 0u) << std::hex << work->ErrorBlock.RetCode;
  }
  ~Session() {
    if (work->pStatusTable != nullptr) rrxReleaseStatusTable(work);
    if (work->hConn != cccNO_CONNECTION) {
      int32_t cc, reason;
      KVHCONN h = work->hConn;
      KVDISC(&h, &cc, &reason);
    }
    cccFreeWork(&work);
  }
  Session(const Session &) = delete;
  Session &operator=(const Session &) = delete;
  void commit() {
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
  rrxSYNC r{};
  zvo::set_field(r.XmitQ, xmitq);
  zvo::set_field(r.Channel, channel);
  zvo::set_field(r.Address, address);
  r.Indoubt = 'N';
  r.Length = rrxSYNC_FIXED_LENGTH;
  return r;
}

rrxSYNC_KEY key_of(const rrxSYNC &r) {
  rrxSYNC_KEY k;
  std::memcpy(&k, &r, sizeof k);
  return k;
}

std::string pad_name(uint32_t n) {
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
  return reason != KVRC_UNKNOWN_OBJECT_NAME;
}

class SyncRecordsTest : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv("KVNOSTANZACACHE", "1", 1); }
  void TearDown() override { kvzRemoveQMSharedMem("QM1"); }
  std::string index_path() const { return qm_.root() + "/qmgrs/QM1/DZORSYNA.DAT"; }

  rrxSYNC_HANDLE *open(Session &s, uint8_t mode = rrxOPEN_UPDATE) {
    rrxSYNC_HANDLE *h = nullptr;
    EXPECT_EQ(rrxOpenSync(mode, 0, &h, s.work), 0u) << std::hex << s.work->ErrorBlock.RetCode;
    return h;
  }
  uint32_t read(Session &s, rrxSYNC_HANDLE *h, const rrxSYNC &key, rrxSYNC *out) {
    rrxSYNC_KEY k = key_of(key);
    uint16_t len = sizeof *out;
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
  ASSERT_EQ(rrxWriteSync(h, &a, rrxSW_RECEIVER, s.work), 0u) << std::hex << s.work->ErrorBlock.RetCode;
  s.commit();
  EXPECT_EQ(a.Key, 4u);
  EXPECT_EQ(a.Version, 3);
  ASSERT_EQ(rrxWriteSync(h, &b, rrxSW_STATUS, s.work), 0u);
  EXPECT_EQ(b.Key, 6u);
  // Action 0 only gives the record its number; it makes no pad.
  ASSERT_EQ(rrxWriteSync(h, &c, rrxSW_ANY, s.work), 0u);
  EXPECT_EQ(c.Key, 8u);
  EXPECT_TRUE(pad_exists(s.work, 4));
  EXPECT_TRUE(pad_exists(s.work, 6));
  EXPECT_FALSE(pad_exists(s.work, 8));
  // A record that has its number keeps it; a repeat lookup finds the same.
  rrxSYNC again = record("XQ", "TO.B", "QMB");
  ASSERT_EQ(rrxWriteSync(h, &again, rrxSW_ANY, s.work), 0u);
  EXPECT_EQ(again.Key, 4u);

  rrxSYNC got;
  ASSERT_EQ(read(s, h, a, &got), 0u);
  EXPECT_EQ(got.Key, 4u);
  EXPECT_EQ(got.LstSeqNo, 17u);
  EXPECT_EQ(got.Indoubt, 'N');
  EXPECT_EQ(got.Length, 436u);
  EXPECT_EQ(read(s, h, c, &got), kNoMore) << "a key without a pad has no record";
  EXPECT_EQ(s.work->ErrorBlock.RetCode, 0u);
  EXPECT_EQ(rrxCloseSync(h, s.work), 0u);

  // The index as its file format says: the control record first.
  auto recs = chtest::sound_records(index_path(), 332);
  ASSERT_EQ(recs.size(), 4u);
  std::string blank(332, ' ');
  ASSERT_EQ(recs.count(blank), 1u);
  EXPECT_EQ(chtest::le32(std::vector<unsigned char>(recs[blank].begin(), recs[blank].end()), 332), 10u);
  for (auto &[k, v] : recs) EXPECT_EQ(v.size(), 336u);
}

TEST_F(SyncRecordsTest, APreparedBatchReadsInDoubtUntilResolved) {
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
    rrxSYNC r = record("XQ", "CASE." + std::to_string(i++), "QMB");
    r.LstSeqNo = 5;
    ASSERT_EQ(rrxWriteSync(h, &r, rrxSW_RECEIVER, s.work), 0u);
    s.commit();
    r.Indoubt = 'Y';
    r.CurSeqNo = 8;
    r.CurMsgs = 3;
    r.Msgids = 24;
    ASSERT_EQ(rrxWriteSync(h, &r, rrxSW_PREPARE, s.work), 0u) << std::hex << s.work->ErrorBlock.RetCode;

    // Another process sees the batch in doubt.
    rrxSYNC key = r;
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
      EXPECT_EQ(rrxWriteSync(h, &resolver, rrxSW_IND_BACK, s.work), kResolve);
      EXPECT_EQ(s.work->ErrorBlock.rc1, 2195);
    } else {
      EXPECT_EQ(rrxWriteSync(h, &resolver, rrxSW_IND_BACK, s.work), 0u);
    }
    EXPECT_EQ(rrxCloseSync(h, s.work), 0u);
  }
}

TEST_F(SyncRecordsTest, AnInDoubtBatchOutlivesItsKilledProcessAndTheServer) {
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
  kvzRemoveQMSharedMem("QM1");
  qm_.kill_server();
  qm_.start();

  Session s;
  rrxSYNC_HANDLE *h = open(s);
  rrxSYNC got;
  ASSERT_EQ(read(s, h, r, &got), 0u) << std::hex << s.work->ErrorBlock.RetCode;
  EXPECT_EQ(got.Key, 4u);
  EXPECT_EQ(got.Indoubt, 'Y');
  EXPECT_EQ(got.CurSeqNo, 42u);
  EXPECT_EQ(got.LstSeqNo, 41u);
  // The partner says the batch never arrived: back it out.
  ASSERT_EQ(rrxWriteSync(h, &got, rrxSW_IND_BACK, s.work), 0u) << std::hex << s.work->ErrorBlock.RetCode;
  ASSERT_EQ(read(s, h, r, &got), 0u);
  EXPECT_EQ(got.Indoubt, 'N');
  EXPECT_EQ(got.LstSeqNo, 41u);
  EXPECT_EQ(got.CurMsgs, 0u);
  EXPECT_EQ(rrxCloseSync(h, s.work), 0u);
}

TEST_F(SyncRecordsTest, APadInUseByAnotherUnitOfWork) {
  Session s;
  rrxSYNC_HANDLE *h = open(s);
  rrxSYNC r = record("XQ", "BUSY", "QMB");
  ASSERT_EQ(rrxWriteSync(h, &r, rrxSW_RECEIVER, s.work), 0u);  // not committed
  std::atomic<int> step{0};
  std::thread other([&] {
    Session t;
    rrxSYNC_HANDLE *th = nullptr;
    ASSERT_EQ(rrxOpenSync(2, 0, &th, t.work), 0u);
    rrxSYNC mine = r;
    EXPECT_EQ(rrxWriteSync(th, &mine, rrxSW_CONUPALL, t.work), kPadInUse);
    EXPECT_EQ(t.work->ErrorBlock.RetCode, 0u) << "nothing recorded";
    EXPECT_EQ(rrxWriteSync(th, &mine, rrxSW_RECEIVER, t.work), kPadUpdate);
    EXPECT_EQ(t.work->ErrorBlock.RetCode, kPadUpdate);
    EXPECT_EQ(t.work->ErrorBlock.rc1, KVRC_OBJECT_IN_USE);
    EXPECT_EQ(rrxCloseSync(th, t.work), 0u);
    step = 1;
  });
  other.join();
  EXPECT_EQ(step.load(), 1);
  s.commit();
  EXPECT_EQ(rrxCloseSync(h, s.work), 0u);
}

TEST_F(SyncRecordsTest, WalkingInKeyOrderWithAChannelFilter) {
  Session s;
  rrxSYNC_HANDLE *h = open(s);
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
    std::memset(&buf, ' ', 336);
    buf.Key = 0;
    char f[20];
    if (filter) zvo::set_field(f, filter);
    for (int i = 0; i < 20; ++i) {
      uint16_t len = sizeof buf;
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
  ASSERT_EQ(rrxWriteSync(h, &b, rrxSW_PREPARE, s.work), 0u);

  // A prepared record is backed out and deleted, through a read handle.
  rrxSYNC_HANDLE *rh = open(s, 1);
  rrxSYNC kb = record("XQ", "DEL.B", "QMB");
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
  EXPECT_EQ(c.Key, 8u);
  EXPECT_EQ(rriDeleteSync(h, &c, s.work), 0u);
  EXPECT_EQ(chtest::sound_records(index_path(), 332).size(), 1u);
  rrxSYNC missing = record("XQ", "NEVER", "QMB");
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
  std::filesystem::remove(index_path());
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
    rrxSYNC_HANDLE *h = reinterpret_cast<rrxSYNC_HANDLE *>(1);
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
    Session s;  // creates the status table and its file mutex
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
      kids.push_back(chtest::start_child([p] {
        Session c;
        rrxSYNC_HANDLE *h = nullptr;
        if (rrxOpenSync(2, 0, &h, c.work) != 0) return 2;
        for (int i = 0; i < kKeys; ++i) {
          rrxSYNC r = record("XQ", "P" + std::to_string(p) + "." + std::to_string(i), "QMB");
          if (rrxWriteSync(h, &r, rrxSW_ANY, c.work) != 0) return 3;
        }
        return rrxCloseSync(h, c.work) == 0 ? 0 : 4;
      }));
    }
    for (pid_t k : kids) EXPECT_EQ(chtest::wait_child(k), 0);
  }
  auto recs = chtest::sound_records(index_path(), 332);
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
  EXPECT_EQ(*numbers.rbegin(), 4u + 2 * (kProcs * kKeys - 1));
  EXPECT_EQ(control, *numbers.rbegin() + 2);
}

// --- The index through a process killed inside a change --------------------

unsigned g_kill_at = 0, g_steps = 0;
void kill_at(unsigned, size_t *length) {
  if (length == nullptr) return;
  if (++g_steps == g_kill_at) ::raise(SIGKILL);
}

TEST_F(SyncRecordsTest, TheIndexSurvivesAProcessKilledWhileGivingOutANumber) {
  Session s;
  rrxSYNC_HANDLE *h = open(s);
  rrxSYNC base = record("XQ", "BASE", "QMB");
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
      zvo::channel::set_write_step_hook(kill_at);
      rrxSYNC r = record("XQ", channel, "QMB");
      uint32_t rc = rrxWriteSync(ch, &r, rrxSW_ANY, c.work);
      zvo::channel::set_write_step_hook(nullptr);
      return rc == 0 ? static_cast<int>(std::min(g_steps, 200u)) : 255;
    });
  };
  int status = create_in_child("COUNT", 0);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  const unsigned steps = static_cast<unsigned>(WEXITSTATUS(status));
  ASSERT_GT(steps, 1u);
  ASSERT_LT(steps, 200u);

  std::set<uint32_t> given = {4, 6};
  for (unsigned k = 1; k <= steps; ++k) {
    SCOPED_TRACE("killed at write " + std::to_string(k));
    std::string channel = "K" + std::to_string(k);
    status = create_in_child(channel, k);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    // The next user of the index finds it whole, whatever was cut off,
    // and never gives a number out twice.
    h = open(s);
    ASSERT_NE(h, nullptr);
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
    EXPECT_EQ(b.Key, 4u);
    ASSERT_EQ(rrxCloseSync(h, s.work), 0u);
    chtest::sound_records(index_path(), 332);
  }
}

}  // namespace
