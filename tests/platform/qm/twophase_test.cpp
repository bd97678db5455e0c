// Two-phase units of work with scratch pads and XA branches, against a
// real queue manager: prepared work outlives its process and the server,
// and ends only when it is resolved.
#include <signal.h>

#include <array>
#include <cstdio>
#include <thread>

#include "tests/platform/qm/qm_helpers.h"
#include "tests/support/qm_fixture.h"
#include "zvo/lpi.h"

namespace zvo::test {
namespace {

// The tests that use this pad create it themselves and expect the create to succeed, so it must
// not exist when a test starts.
const std::string kPad = "%CHLBATCH.4";

// What query_pad read. The result is that of the open if the open failed, else that of the query;
// after a failed open the other fields keep their defaults, and the -1 keeps a check for 0 from
// passing by accident.
struct PadState {
  Outcome result;
  std::string data;
  std::array<uint8_t, 16> txid{};
  int32_t prepared = -1;
};

// The calls take names as fixed fields of 48 characters, so the 11 characters of kPad get 37
// blanks after them. A name longer than 48 would be cut.
std::string pad_name(const std::string &n) {
  std::string s = n;
  s.resize(48, ' ');
  return s;
}

// A caller that passes no Outcome does not see a failed open here, only through the calls it then
// makes with the handle.
uint32_t open_pad(KVHCONN h, const std::string &name, Outcome *o = nullptr) {
  Outcome r;
  uint32_t pad = 0;
  // The padded name is a temporary that lives until the call returns, which is long enough for the
  // pointer taken from it.
  lpiSPIOpenScratchPad(h, pad_name(name).c_str(), &pad, &r.cc, &r.reason);
  if (o) *o = r;
  return pad;
}

PadState query_pad(KVHCONN h, const std::string &name) {
  PadState s;
  uint32_t pad = open_pad(h, name, &s.result);
  if (s.result.cc != KVCC_OK) return s;
  lpiPAD_BUFFER buf{};
  int32_t len = sizeof buf;
  lpiSPIQueryScratchPad(h, pad, 1, &len, &buf, &s.result.cc, &s.result.reason);
  // The length comes from the pad, not from a terminator, so the tests can compare the data with a
  // plain string.
  s.data.assign(reinterpret_cast<const char *>(buf.Data), static_cast<size_t>(buf.DataLength));
  std::memcpy(s.txid.data(), buf.TxnId, 16);
  s.prepared = buf.Prepared;
  // The close has an outcome of its own so that it cannot write over the result of the query.
  Outcome closed;
  lpiSPICloseScratchPad(h, &pad, &closed.cc, &closed.reason);
  return s;
}

// The option decides whether the write stands at once or waits for the connection's unit of work
// to end.
Outcome update_pad(KVHCONN h, uint32_t pad, int32_t option, const std::string &data) {
  lpiPAD_BUFFER buf{};
  buf.DataLength = LPI_PAD_DATA_LENGTH;
  std::memset(buf.Data, 0, sizeof buf.Data);
  std::memcpy(buf.Data, data.data(), std::min(data.size(), sizeof buf.Data));
  // The length is that of the text, 6 for "before", so a later query gives back those 6 bytes
  // without the zeros behind them. It is taken from the whole string, so data must fit in the
  // buffer.
  buf.DataLength = static_cast<int32_t>(data.size());
  Outcome r;
  lpiSPIUpdateScratchPad(h, pad, option, sizeof buf, &buf, &r.cc, &r.reason);
  return r;
}

Outcome create_pad(KVHCONN h, const std::string &name) {
  Outcome r;
  lpiSPICreateScratchPad(h, pad_name(name).c_str(), LPI_PAD_DATA_LENGTH, LPI_PAD_CREATE_DEFAULT, &r.cc, &r.reason);
  return r;
}

// Prepares whatever unit of work the connection has and returns no id: the tests learn the id from
// the pad updated in that work, through query_pad.
Outcome prepare(KVHCONN h) {
  Outcome r;
  lpiSPIPrepare(h, &r.cc, &r.reason);
  return r;
}

// Needs only the id, so it can be called on a connection that had no part in the work.
Outcome resolve(KVHCONN h, const std::array<uint8_t, 16> &txid, int32_t action) {
  Outcome r;
  lpiSPIResolveTransaction(h, txid.data(), action, &r.cc, &r.reason);
  return r;
}

// Two upper-case digits a byte, so 0x0A gives "0A" and an id gives 32 digits, the form looked for
// in the output of "txn list". The buffer's third byte is for the terminator.
std::string hex(const std::array<uint8_t, 16> &t) {
  std::string s;
  char b[3];
  for (uint8_t v : t) {
    std::snprintf(b, sizeof b, "%02X", v);
    s += b;
  }
  return s;
}

class TwoPhase : public ::testing::Test {
 protected:
  void SetUp() override {
    qm_ = std::make_unique<QueueManagerProcess>("QMT");
    std::string out;
    // The tests look for messages again after kill_server, so the queue makes them persistent by
    // default.
    ASSERT_EQ(qm_->kvqm({"define", "QMT", "qlocal", "Q1", "DEFPSIST(YES)"}, &out), 0) << out;
  }
  std::unique_ptr<QueueManagerProcess> qm_;
};

class Resolution : public TwoPhase, public ::testing::WithParamInterface<int32_t> {};

// A channel's batch: three messages got and the pad written in one unit of
// work, prepared, and the process gone. Only a resolve by id ends it.
TEST_P(Resolution, PreparedWorkOutlivesItsProcessAndTheServerUntilResolved) {
  const int32_t action = GetParam();
  {
    // The scope ends this connection before the child starts, so the unit of work to come belongs
    // to the child alone.
    Conn c("QMT");
    KVHOBJ o = c.open("Q1", KVOO_OUTPUT);
    for (const char *text : {"m1", "m2", "m3"}) ASSERT_EQ(c.put(o, text).cc, KVCC_OK);
    ASSERT_EQ(create_pad(c.h, kPad).cc, KVCC_OK);
    uint32_t pad = open_pad(c.h, kPad);
    // Written outside any unit of work, so that a backout has a value to go back to.
    ASSERT_EQ(update_pad(c.h, pad, LPI_PAD_UPDATE_NOW, "before").cc, KVCC_OK);
  }
  // The parent waits on this pipe, so the kill cannot come before the prepare has finished.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  pid_t pid = child([&] {
    Conn c("QMT");
    KVHOBJ in = c.open("Q1", KVOO_INPUT_SHARED);
    // The parent would not see a failed expectation in the child, so failures are counted and
    // reported as one line of text.
    int bad = 0;
    for (int i = 0; i < 3; ++i) bad += c.get(in, KVGMO_SYNCPOINT).cc != KVCC_OK;
    uint32_t pad = open_pad(c.h, kPad);
    bad += update_pad(c.h, pad, LPI_PAD_UPDATE_IN_UOW, "prepared").cc != KVCC_OK;
    bad += prepare(c.h).cc != KVCC_OK;
    write_line(ready[1], bad == 0 ? "prepared" : "failed");
    ::pause();
    return 0;
  });
  ASSERT_EQ(read_line(ready[0]), "prepared");
  ::kill(pid, SIGKILL);
  // A negative result is the signal that ended the child: it was killed and did not leave in an
  // orderly way.
  ASSERT_EQ(wait_child(pid), -SIGKILL);

  // In doubt: the messages stay locked, the pad reads prepared.
  auto in_doubt = [&] {
    Conn c("QMT");
    // The depth still counts the three locked messages, while the get below finds none it may
    // take.
    EXPECT_EQ(c.depth("Q1"), 3);
    KVHOBJ in = c.open("Q1", KVOO_INPUT_SHARED);
    EXPECT_EQ(c.get(in).reason, KVRC_NO_MSG_AVAILABLE);
    PadState p = query_pad(c.h, kPad);
    EXPECT_EQ(p.result.cc, KVCC_OK) << p.result.reason;
    EXPECT_EQ(p.data, "prepared");
    EXPECT_NE(p.prepared, 0);
    EXPECT_NE(p.txid, (std::array<uint8_t, 16>{}));
    return p.txid;
  };
  std::array<uint8_t, 16> txid = in_doubt();
  qm_->kill_server();
  qm_->start();
  // The id must be the same after the restart, since it is all a resolver has to name the work by.
  EXPECT_EQ(in_doubt(), txid);
  std::string out;
  EXPECT_EQ(qm_->kvqm({"txn", "list", "QMT"}, &out), 0) << out;
  EXPECT_NE(out.find(hex(txid)), std::string::npos) << out;

  // A third process, neither the one that did the work nor the test itself, resolves it; the
  // completion code comes back as its exit status.
  pid_t resolver = child([&] {
    Conn c("QMT");
    return resolve(c.h, txid, action).cc;
  });
  ASSERT_EQ(wait_child(resolver), KVCC_OK);

  // Called before and after a restart, so it must change nothing: the messages are browsed, not
  // got.
  auto outcome = [&] {
    Conn c("QMT");
    PadState p = query_pad(c.h, kPad);
    EXPECT_EQ(p.prepared, 0);
    KVHOBJ in = c.open("Q1", KVOO_BROWSE);
    if (action == LPI_RESOLVE_COMMIT) {
      EXPECT_EQ(p.data, "prepared");
      EXPECT_EQ(c.depth("Q1"), 0);
      return;
    }
    EXPECT_EQ(p.data, "before");
    for (const char *text : {"m1", "m2", "m3"}) {
      auto g = c.get(in, KVGMO_BROWSE_NEXT);
      EXPECT_EQ(g.data, text);
      // The backout counts once against each message, and neither the browse nor the restart may
      // add to it.
      EXPECT_EQ(g.md.BackoutCount, 1);
    }
  };
  outcome();
  // The outcome is in the store, and the id is spent.
  qm_->kill_server();
  qm_->start();
  outcome();
  Conn c("QMT");
  EXPECT_EQ(resolve(c.h, txid, action).cc, KVCC_FAILED);
}

INSTANTIATE_TEST_SUITE_P(ByAction, Resolution, ::testing::Values(LPI_RESOLVE_COMMIT, LPI_RESOLVE_BACKOUT),
                         [](const auto &info) { return info.param == LPI_RESOLVE_COMMIT ? "Commit" : "Backout"; });

TEST_F(TwoPhase, PadUpdatesBelongToTheirUnitOfWork) {
  Conn a("QMT");
  ASSERT_EQ(create_pad(a.h, kPad).cc, KVCC_OK);
  EXPECT_EQ(create_pad(a.h, kPad).cc, KVCC_FAILED);
  Outcome missing;
  open_pad(a.h, "%CHLBATCH.6", &missing);
  EXPECT_RESULT(missing, KVCC_FAILED, KVRC_UNKNOWN_OBJECT_NAME);

  uint32_t pa = open_pad(a.h, kPad);
  ASSERT_EQ(update_pad(a.h, pa, LPI_PAD_UPDATE_NOW, "one").cc, KVCC_OK);
  ASSERT_EQ(update_pad(a.h, pa, LPI_PAD_UPDATE_IN_UOW, "two").cc, KVCC_OK);

  // Filled in on the thread and read only after the join, so it needs no lock.
  std::array<uint8_t, 16> unprepared{};
  std::thread([&] {
    // Another unit of work sees the update and may not write over it.
    Conn b("QMT");
    PadState p = query_pad(b.h, kPad);
    EXPECT_EQ(p.data, "two");
    EXPECT_EQ(p.prepared, 0);
    unprepared = p.txid;
    uint32_t pb = open_pad(b.h, kPad);
    // Both ways of writing are refused while the first update is open, the immediate one too.
    EXPECT_RESULT(update_pad(b.h, pb, LPI_PAD_UPDATE_IN_UOW, "three"), KVCC_FAILED, KVRC_OBJECT_IN_USE);
    EXPECT_RESULT(update_pad(b.h, pb, LPI_PAD_UPDATE_NOW, "three"), KVCC_FAILED, KVRC_OBJECT_IN_USE);
    // Only prepared work can be resolved.
    EXPECT_EQ(resolve(b.h, p.txid, LPI_RESOLVE_COMMIT).cc, KVCC_FAILED);
  }).join();

  // A backout returns the pad to what it held before.
  EXPECT_EQ(a.backout().cc, KVCC_OK);
  // "one" was written outside the unit of work, so the backout takes away only "two". The handle
  // stays good and is used again below.
  EXPECT_EQ(query_pad(a.h, kPad).data, "one");

  ASSERT_EQ(update_pad(a.h, pa, LPI_PAD_UPDATE_IN_UOW, "four").cc, KVCC_OK);
  ASSERT_EQ(prepare(a.h).cc, KVCC_OK);
  PadState p = query_pad(a.h, kPad);
  EXPECT_NE(p.prepared, 0);
  // The work backed out and the work now prepared are different units, so their ids must differ.
  EXPECT_NE(p.txid, unprepared);
  // No more syncpoint work until the prepared unit of work ends.
  KVHOBJ o = a.open("Q1", KVOO_OUTPUT);
  EXPECT_EQ(a.put(o, "more", KVPMO_SYNCPOINT).cc, KVCC_FAILED);
  EXPECT_EQ(update_pad(a.h, pa, LPI_PAD_UPDATE_IN_UOW, "five").cc, KVCC_FAILED);
  // A made-up id must not end the prepared work of the connection that passes it.
  EXPECT_EQ(resolve(a.h, std::array<uint8_t, 16>{1, 2, 3}, LPI_RESOLVE_COMMIT).cc, KVCC_FAILED);
  // Its own commit ends it.
  EXPECT_EQ(a.commit().cc, KVCC_OK);
  p = query_pad(a.h, kPad);
  EXPECT_EQ(p.data, "four");
  EXPECT_EQ(p.prepared, 0);

  // Prepared work stays over a disconnect, in doubt, for anyone to resolve.
  std::thread([&] {
    Conn d("QMT");
    uint32_t pd = open_pad(d.h, kPad);
    EXPECT_EQ(update_pad(d.h, pd, LPI_PAD_UPDATE_IN_UOW, "six").cc, KVCC_OK);
    EXPECT_EQ(prepare(d.h).cc, KVCC_OK);
  }).join();
  p = query_pad(a.h, kPad);
  EXPECT_EQ(p.data, "six");
  EXPECT_NE(p.prepared, 0);
  Outcome del;
  lpiSPIDeleteScratchPad(a.h, pad_name(kPad).c_str(), &del.cc, &del.reason);
  EXPECT_RESULT(del, KVCC_FAILED, KVRC_OBJECT_IN_USE);
  EXPECT_RESULT(resolve(a.h, p.txid, LPI_RESOLVE_BACKOUT), KVCC_OK, 0);
  // "four" and not "one": the backout goes back to the last committed value, and a's commit made
  // that "four".
  EXPECT_EQ(query_pad(a.h, kPad).data, "four");
  lpiSPIDeleteScratchPad(a.h, pad_name(kPad).c_str(), &del.cc, &del.reason);
  EXPECT_RESULT(del, KVCC_OK, 0);
  EXPECT_EQ(query_pad(a.h, kPad).result.reason, KVRC_UNKNOWN_OBJECT_NAME);
}

// A channel's sender commits a batch its partner has confirmed without a
// sync of its own: the commit ends the prepared work as KVCMIT does, is
// in the store the killed server leaves, and work never prepared commits
// as ever.
TEST_F(TwoPhase, CommitOfPreparedWorkEndsItAsKvcmitDoes) {
  Conn a("QMT");
  KVHOBJ out = a.open("Q1", KVOO_OUTPUT);
  for (const char *text : {"m1", "m2"}) ASSERT_EQ(a.put(out, text).cc, KVCC_OK);
  ASSERT_EQ(create_pad(a.h, kPad).cc, KVCC_OK);
  uint32_t pad = open_pad(a.h, kPad);
  KVHOBJ in = a.open("Q1", KVOO_INPUT_SHARED);
  // Both messages are got under syncpoint, so once the prepared work is committed Q1 is empty and
  // only "m3" can be found later.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(a.get(in, KVGMO_SYNCPOINT).cc, KVCC_OK);
  ASSERT_EQ(update_pad(a.h, pad, LPI_PAD_UPDATE_IN_UOW, "batch").cc, KVCC_OK);
  ASSERT_EQ(prepare(a.h).cc, KVCC_OK);
  Outcome committed;
  lpiSPICommitPrepared(a.h, &committed.cc, &committed.reason);
  EXPECT_RESULT(committed, KVCC_OK, 0);
  // Unprepared work: a put under syncpoint.
  ASSERT_EQ(a.put(out, "m3", KVPMO_SYNCPOINT).cc, KVCC_OK);
  lpiSPICommitPrepared(a.h, &committed.cc, &committed.reason);
  EXPECT_RESULT(committed, KVCC_OK, 0);
  auto outcome = [&] {
    Conn c("QMT");
    PadState p = query_pad(c.h, kPad);
    EXPECT_EQ(p.data, "batch");
    EXPECT_EQ(p.prepared, 0);
    KVHOBJ q = c.open("Q1", KVOO_BROWSE);
    EXPECT_EQ(c.get(q, KVGMO_BROWSE_FIRST).data, "m3");
    EXPECT_EQ(c.depth("Q1"), 1);
    std::string list;
    EXPECT_EQ(qm_->kvqm({"txn", "list", "QMT"}, &list), 0) << list;
    // The list is not judged by its text but compared over the restart: a unit of work that came
    // back in doubt would change it.
    return list;
  };
  const std::string before = outcome();
  qm_->kill_server();
  qm_->start();
  EXPECT_EQ(outcome(), before);
}

// The two parts lie end to end without terminators: "global-1" and "b1" fill bytes 0 to 7 and 8 to
// 9. The rest is zero, which lets the recovery check compare whole structures.
zstXID make_xid(const char *gtrid, const char *bqual) {
  zstXID x{};
  x.formatID = 0x5A564F;
  x.gtrid_length = static_cast<int32_t>(std::strlen(gtrid));
  x.bqual_length = static_cast<int32_t>(std::strlen(bqual));
  std::memcpy(x.data, gtrid, std::strlen(gtrid));
  std::memcpy(x.data + x.gtrid_length, bqual, std::strlen(bqual));
  return x;
}

TEST_F(TwoPhase, XaBranchesArePreparedRecoveredAndCompletedByXid) {
  zstXID one = make_xid("global-1", "b1"), two = make_xid("global-2", "b1"), empty = make_xid("global-3", "");
  {
    Conn c("QMT");
    KVHOBJ o = c.open("Q1", KVOO_OUTPUT);
    ASSERT_EQ(zstXAOpen("", 1, ZST_TMNOFLAGS, 8, 0, 1), ZST_XA_OK);
    ASSERT_EQ(zstXAStart(&one, 1, ZST_TMNOFLAGS, 1), ZST_XA_OK);
    EXPECT_EQ(c.put(o, "branch one", KVPMO_SYNCPOINT).cc, KVCC_OK);
    // The branch ends through XA, not through the connection.
    EXPECT_EQ(c.commit().cc, KVCC_FAILED);
    ASSERT_EQ(zstXAEnd(&one, 1, ZST_TMSUCCESS), ZST_XA_OK);
    // An ended branch still exists, so its id cannot start a new one.
    EXPECT_EQ(zstXAStart(&one, 1, ZST_TMNOFLAGS, 1), ZST_XAER_DUPID);
    ASSERT_EQ(zstXAPrepare(&one, 1, ZST_TMNOFLAGS), ZST_XA_OK);

    ASSERT_EQ(zstXAStart(&two, 1, ZST_TMNOFLAGS, 1), ZST_XA_OK);
    EXPECT_EQ(c.put(o, "branch two", KVPMO_SYNCPOINT).cc, KVCC_OK);
    ASSERT_EQ(zstXAEnd(&two, 1, ZST_TMSUCCESS), ZST_XA_OK);
    ASSERT_EQ(zstXAPrepare(&two, 1, ZST_TMNOFLAGS), ZST_XA_OK);

    ASSERT_EQ(zstXAStart(&empty, 1, ZST_TMNOFLAGS, 1), ZST_XA_OK);
    ASSERT_EQ(zstXAEnd(&empty, 1, ZST_TMSUCCESS), ZST_XA_OK);
    // A branch that did no work is finished by its prepare, so it is neither recovered nor open to
    // a commit after the restart.
    EXPECT_EQ(zstXAPrepare(&empty, 1, ZST_TMNOFLAGS), ZST_XA_RDONLY);
    qm_->kill_server();
  }
  qm_->start();
  Conn c("QMT");
  ASSERT_EQ(zstXAOpen("", 1, ZST_TMNOFLAGS, 8, 0, 1), ZST_XA_OK);
  zstXID found[4];
  // Both flags together make the whole scan one call. The array has room for four, so a branch too
  // many would show in the count.
  ASSERT_EQ(zstXARecover(found, 4, 1, ZST_TMSTARTRSCAN | ZST_TMENDRSCAN), 2);
  EXPECT_EQ(std::memcmp(&found[0], &one, sizeof one), 0);
  EXPECT_EQ(std::memcmp(&found[1], &two, sizeof two), 0);
  EXPECT_EQ(zstXACommit(&empty, 1, ZST_TMNOFLAGS), ZST_XAER_NOTA);
  // A prepared branch is committed in two phases, not one.
  EXPECT_EQ(zstXACommit(&one, 1, ZST_TMONEPHASE), ZST_XAER_PROTO);
  EXPECT_EQ(zstXACommit(&one, 1, ZST_TMNOFLAGS), ZST_XA_OK);
  EXPECT_EQ(zstXARollback(&two, 1, ZST_TMNOFLAGS), ZST_XA_OK);
  EXPECT_EQ(zstXARecover(found, 4, 1, ZST_TMSTARTRSCAN | ZST_TMENDRSCAN), 0);
  KVHOBJ in = c.open("Q1", KVOO_INPUT_SHARED);
  // Only the committed branch left a message; the next get shows that the put rolled back is gone.
  EXPECT_EQ(c.get(in).data, "branch one");
  EXPECT_EQ(c.get(in).reason, KVRC_NO_MSG_AVAILABLE);
  EXPECT_EQ(zstXAClose("", 1, ZST_TMNOFLAGS), ZST_XA_OK);
}

}  // namespace
}  // namespace zvo::test
