// Putting received messages against a real queue manager: the cache of
// open queues, retries while the channel shows Paused, dead letters behind
// their header, and exception reports with the data their sender asked for.
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "tests/lib/mca/flow_support.h"

using namespace flowtest;

namespace {

// The first two are returned by rriAddMessage when the open or the put of the target queue fails
// and there is no dead-letter queue to take the message. kQuiescing differs: the put succeeds and
// returns 0, and the code is just left in the work's ErrorBlock.
constexpr uint32_t kOpenFinal = 0x20009599, kPutFinal = 0x20009511, kQuiescing = 0x10009542;

// qm_ is a member, so each test runs against its own QM1 process and may alter queues or the DEADQ
// attribute without disturbing the next test.
class PutMessagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KVNOSTANZACACHE", "1", 1);
    for (const char *q : {"TARGET", "OTHER", "DLQ", "REPLYQ"}) ASSERT_EQ(qm_.kvqm({"define", "QM1", "qlocal", q}), 0);
    // The fixture names DLQ as the dead-letter queue, so a failing put in these tests normally
    // still returns 0 and the message turns up there. A test that wants to see the failure code
    // itself must first blank DEADQ.
    ASSERT_EQ(qm_.kvqm({"alter", "QM1", "QMGR", "DEADQ(DLQ)"}), 0);
    ::now = static_cast<int32_t>(::time(nullptr));
  }
  // Runs after the Work objects local to the test body are destroyed, and so have released their
  // connections, but before the destructor of qm_.
  void TearDown() override { kvzRemoveQMSharedMem("QM1"); }

  // Puts text to queue q of QM1 as a received message would be put.
  uint32_t put(Work &w, const std::string &q, const std::string &text, KVMD md = KVMD_DEFAULT,
               uint32_t authority = rriPUTAUT_DEFAULT, uint32_t syncpoint = 0) {
    // rriAddMessage takes the names and the data through writable pointers, so it gets local
    // copies, the names blank-padded to 48 characters. md is passed by value for the same reason:
    // callers compare what arrived with their own descriptor afterwards.
    std::string qmgr = padded("QM1"), qname = padded(q);
    std::string data = text;
    // The last two arguments are a completion code and reason from an earlier attempt. Zero for
    // both means nothing has failed yet, so the message is really put to q.
    return rriAddMessage(w.work, 1, 1, qmgr.data(), qname.data(), &md, data.data(),
                         static_cast<uint32_t>(data.size()), authority, syncpoint, nullptr, 0, 0);
  }

  zvo::test::QueueManagerProcess qm_{"QM1"};
};

// Null until a put has built the cache and again after rriFreeQueueArray, so entry() and
// open_entries() may be called only in between.
rriQUEUE_CACHE *cache(Work &w) { return static_cast<rriQUEUE_CACHE *>(w.work->pQueueCache); }
// The entries form one array directly behind the cache header, and the LRU links are indexes into
// it, not pointers.
rriQUEUE_CACHE_ENTRY *entry(Work &w, int i) {
  return reinterpret_cast<rriQUEUE_CACHE_ENTRY *>(reinterpret_cast<char *>(cache(w)) + sizeof(rriQUEUE_CACHE)) + i;
}
// Follows the LRU chain from its head until the index -1. An entry on the chain whose Hobj is -1
// holds no open queue and is not counted.
int open_entries(Work &w) {
  int n = 0;
  for (int16_t i = cache(w)->LruHead; i != -1; i = entry(w, i)->LruNext) n += entry(w, i)->Hobj != -1;
  return n;
}

// Copies the header out because the bytes of the vector are not a KVDLH object. A message too
// short to hold one yields a zeroed header, so the caller's comparisons fail instead of reading
// past the data.
KVDLH dlh_of(const Got &g) {
  KVDLH h{};
  if (g.data.size() >= sizeof h) std::memcpy(&h, g.data.data(), sizeof h);
  return h;
}

// Two puts to TARGET must share one entry, and OTHER adds the second. get_message opens and closes
// a handle of its own, so reading the queue leaves the counted entries alone.
TEST_F(PutMessagesTest, QueuesStayOpenAcrossPutsAndTheLeastRecentlyUsedMakesRoom) {
  Work w("QM1");
  ASSERT_EQ(put(w, "TARGET", "one"), 0u);
  ASSERT_EQ(put(w, "TARGET", "two"), 0u);
  ASSERT_NE(cache(w), nullptr);
  EXPECT_EQ(std::memcmp(cache(w)->EyeCatcher, "RQUC", 4), 0);
  EXPECT_EQ(open_entries(w), 1);
  ASSERT_EQ(put(w, "OTHER", "three"), 0u);
  EXPECT_EQ(open_entries(w), 2);
  EXPECT_EQ(depth(w.work->hConn, "TARGET"), 2);
  Got g = get_message(w.work->hConn, "TARGET");
  EXPECT_EQ(std::string(g.data.begin(), g.data.end()), "one");
  // Freeing must also clear pQueueCache, because the destructor of Work calls rriFreeQueueArray
  // again on the same work.
  EXPECT_EQ(rriFreeQueueArray(w.work), 0u);
  EXPECT_EQ(w.work->pQueueCache, nullptr);
}

TEST_F(PutMessagesTest, ACacheOfOneEntryClosesEachQueueForTheNext) {
  // A size below 1 counts as 1.
  Work small("QM1");
  // Has to be set before the first put, which builds the cache; that put also writes the corrected
  // size 1 back to the configuration.
  small.work->Config.QueueCacheSize = 0;
  ASSERT_EQ(put(small, "TARGET", "a"), 0u);
  EXPECT_EQ(small.work->Config.QueueCacheSize, 1);
  ASSERT_EQ(put(small, "OTHER", "b"), 0u);
  // TARGET was closed to make room for OTHER and has to be opened a second time. The final depths
  // of 2 and 1 show that no message was lost in the switching.
  ASSERT_EQ(put(small, "TARGET", "c"), 0u);
  EXPECT_EQ(cache(small)->EntryCount, 1u);
  EXPECT_EQ(open_entries(small), 1);
  EXPECT_EQ(depth(small.work->hConn, "TARGET"), 2);
  EXPECT_EQ(depth(small.work->hConn, "OTHER"), 1);
}

TEST_F(PutMessagesTest, AWorkWithoutAConnectionConnectsAndReleasesItAtTheEnd) {
  // With connect false the constructor returns early, leaving hConn unset and owns_connection
  // false. The destructor will therefore not disconnect, and rriReleaseQMResources has to do it.
  Work w("QM1", false);
  ASSERT_EQ(put(w, "TARGET", "x"), 0u);
  EXPECT_NE(w.work->hConn, cccNO_CONNECTION);
  EXPECT_NE(w.work->WorkFlags & cccWF_DISCONNECT, 0u);
  EXPECT_EQ(rriReleaseQMResources(w.work), 0u);
  EXPECT_EQ(w.work->hConn, cccNO_CONNECTION);
  EXPECT_EQ(w.work->pQueueCache, nullptr);
  Work check("QM1");
  EXPECT_EQ(depth(check.work->hConn, "TARGET"), 1);
}

TEST_F(PutMessagesTest, UndeliverableMessagesGoToTheDeadLetterQueueWithTheirReason) {
  ASSERT_EQ(qm_.kvqm({"define", "QM1", "qlocal", "SMALL", "MAXDEPTH(1)"}), 0);
  ASSERT_EQ(qm_.kvqm({"define", "QM1", "qmodel", "MODEL"}), 0);
  struct Case {
    const char *queue;
    int32_t reason;
  } cases[] = {{"NOSUCH", KVRC_UNKNOWN_OBJECT_NAME}, {"SMALL", KVRC_Q_FULL}, {"MODEL", KVRC_Q_TYPE_ERROR}};
  Work w("QM1");
  // SMALL holds one message at most, so this put makes the later one in the loop fail with
  // KVRC_Q_FULL.
  ASSERT_EQ(put(w, "SMALL", "fills it"), 0u);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.queue);
    // The flag stays set once a message was dead-lettered, so it is cleared to prove that this
    // case's own put sets it again.
    w.work->WorkFlags &= ~cccWF_DLQ_USED;
    KVMD md = KVMD_DEFAULT;
    std::memcpy(md.Format, KVFMT_STRING, 8);
    md.CodedCharSetId = 819;
    ASSERT_EQ(put(w, c.queue, "payload", md), 0u) << std::hex << w.code();
    EXPECT_NE(w.work->WorkFlags & cccWF_DLQ_USED, 0u);
    Got g = get_message(w.work->hConn, "DLQ");
    ASSERT_EQ(g.cc, 0) << g.reason;
    EXPECT_EQ(std::string(g.md.Format, 8), "KVDEAD  ");
    const KVDLH h = dlh_of(g);
    EXPECT_EQ(std::string(h.StrucId, 4), "DLH ");
    EXPECT_EQ(h.Reason, c.reason);
    EXPECT_EQ(std::string(h.DestQName, 48), padded(c.queue));
    EXPECT_EQ(std::string(h.DestQMgrName, 48), padded("QM1"));
    // The dead-letter header takes over the format and character set of the message, since the
    // descriptor's own Format now names the header.
    EXPECT_EQ(std::string(h.Format, 8), "KVSTR   ");
    EXPECT_EQ(h.CodedCharSetId, 819);
    EXPECT_EQ(h.PutApplType, KVAT_UNIX);
    ASSERT_EQ(g.data.size(), sizeof(KVDLH) + 7);
    EXPECT_EQ(std::string(g.data.begin() + sizeof(KVDLH), g.data.end()), "payload");
  }
}

TEST_F(PutMessagesTest, WithoutADeadLetterQueueTheFailureIsReturnedAndNothingIsLost) {
  ASSERT_EQ(qm_.kvqm({"alter", "QM1", "QMGR", "DEADQ()"}), 0);
  ASSERT_EQ(qm_.kvqm({"define", "QM1", "qlocal", "SMALL", "MAXDEPTH(1)"}), 0);
  Work w("QM1");
  EXPECT_EQ(put(w, "NOSUCH", "x"), kOpenFinal);
  EXPECT_EQ(w.code(), kOpenFinal);
  EXPECT_EQ(w.work->ErrorBlock.rc1, KVRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(std::string(w.work->ErrorBlock.Comment2, w.work->ErrorBlock.Comment2Len).substr(0, 6), "NOSUCH");
  // Clears the result of the failed open, so that the values checked below can come only from the
  // puts to SMALL.
  std::memset(&w.work->ErrorBlock, 0, sizeof w.work->ErrorBlock);
  ASSERT_EQ(put(w, "SMALL", "first"), 0u);
  EXPECT_EQ(put(w, "SMALL", "second"), kPutFinal);
  EXPECT_EQ(w.work->ErrorBlock.rc1, KVRC_Q_FULL);
  EXPECT_EQ(depth(w.work->hConn, "SMALL"), 1);
  EXPECT_EQ(w.work->WorkFlags & cccWF_DLQ_USED, 0u);
}

TEST_F(PutMessagesTest, SyncpointPutsAreVisibleOnlyAfterTheCommit) {
  Work w("QM1");
  ASSERT_EQ(put(w, "TARGET", "in a batch", KVMD_DEFAULT, rriPUTAUT_DEFAULT, 1), 0u);
  // The reader needs a thread of its own: a second Work on this thread would share w's connection
  // and with it the uncommitted unit of work. The get is destructive, so the call after the commit
  // also removes the message.
  auto elsewhere = [] {
    int32_t reason = 0;
    std::thread([&] {
      Work other("QM1");
      reason = get_message(other.work->hConn, "TARGET").reason;
    }).join();
    return reason;
  };
  EXPECT_EQ(elsewhere(), KVRC_NO_MSG_AVAILABLE);
  w.commit();
  EXPECT_EQ(elsewhere(), KVRC_NONE);
}

TEST_F(PutMessagesTest, ARetriedPutShowsTheChannelPausedAndRestoresItsState) {
  ASSERT_EQ(qm_.kvqm({"define", "QM1", "qlocal", "HELD", "PUT(DISABLED)"}), 0);
  Work w("QM1");
  FakeSession s;
  // The count is generous so that the retries last until the other thread has enabled the queue.
  s.def.MsgRetryCount = 1000;
  s.def.MsgRetryInterval = 20;
  w.work->pSess = &s.sess;
  std::atomic<bool> seen_paused{false};
  // Enables the queue only after Paused was seen, so the first attempt is sure to have failed. It
  // runs beside the put because put() does not return while it is still retrying.
  std::thread enabler([&] {
    while (s.state() != rriSTATE_PAUSED) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    seen_paused = true;
    EXPECT_EQ(qm_.kvqm({"alter", "QM1", "HELD", "PUT(ENABLED)"}), 0);
  });
  const uint32_t rc = put(w, "HELD", "eventually");
  enabler.join();
  EXPECT_EQ(rc, 0u) << std::hex << w.code();
  EXPECT_TRUE(seen_paused);
  EXPECT_EQ(s.state(), rriSTATE_READY);
  EXPECT_EQ(s.status.SavedState, rriSTATE_READY);
  EXPECT_EQ(depth(w.work->hConn, "HELD"), 1);
  EXPECT_EQ(depth(w.work->hConn, "DLQ"), 0);

  // A stop that comes while it waits is not overwritten; the retries run
  // out and the message is dead-lettered.
  ASSERT_EQ(qm_.kvqm({"alter", "QM1", "HELD", "PUT(DISABLED)"}), 0);
  // The queue now stays disabled, so a small count lets the retries run out soon.
  s.def.MsgRetryCount = 3;
  rrxSTATUS_SYNC(&s.status)->State = rriSTATE_DISABLED;
  EXPECT_EQ(put(w, "HELD", "stopped"), 0u);
  EXPECT_EQ(s.state(), rriSTATE_DISABLED);
  Got g = get_message(w.work->hConn, "DLQ");
  ASSERT_EQ(g.cc, 0);
  EXPECT_EQ(dlh_of(g).Reason, KVRC_PUT_INHIBITED);
}

// The user is part of what identifies a cache entry when the message's context is used. alice and
// bob each get an entry for TARGET, the third put finds alice's again, and the count stays at 2;
// OTHER then adds a single one for both users.
TEST_F(PutMessagesTest, UserContextKeepsOneEntryPerUser) {
  Work w("QM1");
  FakeSession s;
  s.def.PutAuthority = 2;
  w.work->pSess = &s.sess;
  KVMD a = KVMD_DEFAULT, b = KVMD_DEFAULT;
  zvo::set_field(a.UserIdentifier, "alice");
  zvo::set_field(b.UserIdentifier, "bob");
  ASSERT_EQ(put(w, "TARGET", "1", a, rriPUTAUT_CHANNEL), 0u) << std::hex << w.code();
  ASSERT_EQ(put(w, "TARGET", "2", b, rriPUTAUT_CHANNEL), 0u);
  ASSERT_EQ(put(w, "TARGET", "3", a, rriPUTAUT_CHANNEL), 0u);
  EXPECT_EQ(open_entries(w), 2);
  // Put authority 1 never uses the message's context: one shared entry.
  ASSERT_EQ(put(w, "OTHER", "4", a, rriPUTAUT_DEFAULT), 0u);
  ASSERT_EQ(put(w, "OTHER", "5", b, rriPUTAUT_DEFAULT), 0u);
  EXPECT_EQ(open_entries(w), 3);
}

// TARGET exists and could take the message. Its depth of 0 proves that a failed result handed in
// skips the put, and the given reason ends up in the dead-letter header.
TEST_F(PutMessagesTest, AGivenFailedResultStartsTheDeadLetterPathAtOnce) {
  Work w("QM1");
  std::string qmgr = padded("QM1"), qname = padded("TARGET");
  KVMD md = KVMD_DEFAULT;
  char data[] = "from a list put";
  ASSERT_EQ(rriAddMessage(w.work, 1, 1, qmgr.data(), qname.data(), &md, data, sizeof data - 1, 1, 0, nullptr,
                          KVCC_FAILED, KVRC_Q_FULL),
            0u);
  EXPECT_EQ(depth(w.work->hConn, "TARGET"), 0);
  Got g = get_message(w.work->hConn, "DLQ");
  ASSERT_EQ(g.cc, 0);
  EXPECT_EQ(dlh_of(g).Reason, KVRC_Q_FULL);
}

TEST_F(PutMessagesTest, QueueManagerNameAndDeadLetterQueue) {
  Work w("QM1");
  std::memset(w.work->QMName, ' ', 48);
  ASSERT_EQ(rrxQueryQMName(w.work), 0u);
  EXPECT_EQ(std::string(w.work->QMName, 48), padded("QM1"));
  // Starts as neither 0 nor 1, so the checks show that both answers are really written.
  uint32_t flag = 7;
  EXPECT_EQ(rriIsQtheDlq(w.work, padded("DLQ").c_str(), &flag), 0u);
  EXPECT_EQ(flag, 1u);
  EXPECT_EQ(rriIsQtheDlq(w.work, padded("TARGET").c_str(), &flag), 0u);
  EXPECT_EQ(flag, 0u);
}

// A message with a descriptor extension in front of its data.
std::string with_extension(size_t data_length) {
  // The extension's Format describes the data behind it, while the message descriptor names the
  // extension itself. A message is thus the extension followed by data_length letters.
  KVMDE mde = KVMDE_DEFAULT;
  std::memcpy(mde.Format, KVFMT_STRING, 8);
  std::string s(reinterpret_cast<const char *>(&mde), sizeof mde);
  for (size_t i = 0; i < data_length; ++i) s.push_back(static_cast<char>('a' + i % 26));
  return s;
}

TEST_F(PutMessagesTest, ExceptionReportsCarryWhatTheSenderAskedFor) {
  struct Case {
    const char *name;
    int32_t report;
    size_t data;
    // The extension is carried in full, followed by as much data as was asked for and exists:
    // asked for 100 bytes, a message with 300 yields 100 and one with 50 yields 50.
    size_t report_length;
    bool dead_lettered;
  } cases[] = {
      {"headers only", KVRO_EXCEPTION, 300, KVMDE_LENGTH, true},
      {"headers and 100 bytes", 0x03000000, 300, KVMDE_LENGTH + 100, true},
      {"whole message", 0x07000000, 300, KVMDE_LENGTH + 300, true},
      {"short message carried whole", 0x03000000, 50, KVMDE_LENGTH + 50, true},
      {"discarded, report only", KVRO_EXCEPTION | KVRO_DISCARD_MSG, 10, KVMDE_LENGTH, false},
  };
  Work w("QM1");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    w.work->WorkFlags &= ~cccWF_DLQ_USED;
    KVMD md = KVMD_DEFAULT;
    md.Version = KVMD_VERSION_2;
    md.Report = c.report;
    std::memcpy(md.Format, KVFMT_MD_EXTENSION, 8);
    std::memcpy(md.MsgId, "ORIGINAL-MESSAGE-ID-0001", 24);
    zvo::set_field(md.ReplyToQ, "REPLYQ");
    zvo::set_field(md.ReplyToQMgr, "QM1");
    zvo::set_field(md.UserIdentifier, "sender");
    ASSERT_EQ(put(w, "NOSUCH", with_extension(c.data), md), 0u) << std::hex << w.code();
    EXPECT_EQ((w.work->WorkFlags & cccWF_DLQ_USED) != 0, c.dead_lettered);
    // Read in the discard case too, where it must find nothing. Taking the message off also leaves
    // DLQ empty for the next case.
    Got dl = get_message(w.work->hConn, "DLQ");
    EXPECT_EQ(dl.cc == 0, c.dead_lettered) << dl.reason;
    Got r = get_message(w.work->hConn, "REPLYQ");
    ASSERT_EQ(r.cc, 0) << r.reason;
    EXPECT_EQ(r.md.MsgType, KVMT_REPORT);
    // The feedback of the report is the reason why the original could not be delivered, here the
    // failed open of NOSUCH.
    EXPECT_EQ(r.md.Feedback, KVRC_UNKNOWN_OBJECT_NAME);
    EXPECT_EQ(r.md.Report, 0);
    EXPECT_EQ(std::string(r.md.Format, 8), "KVHMDE  ");
    // Without pass-message-id the report gets a new id; its correlation id
    // is the original's message id.
    EXPECT_NE(std::memcmp(r.md.MsgId, md.MsgId, 24), 0);
    EXPECT_EQ(std::memcmp(r.md.CorrelId, md.MsgId, 24), 0);
    EXPECT_EQ(std::string(r.md.UserIdentifier, 6), "sender");
    EXPECT_EQ(r.data.size(), c.report_length);
  }
}

TEST_F(PutMessagesTest, AReportThatCannotBeDeliveredIsDeadLetteredItself) {
  Work w("QM1");
  KVMD md = KVMD_DEFAULT;
  md.Report = KVRO_EXCEPTION | KVRO_PASS_MSG_ID | KVRO_PASS_CORREL_ID;
  std::memcpy(md.MsgId, "MSGID-MSGID-MSGID-MSGID-", 24);
  std::memcpy(md.CorrelId, "CORREL-CORREL-CORREL-CO-", 24);
  zvo::set_field(md.ReplyToQ, "NOREPLY");
  zvo::set_field(md.ReplyToQMgr, "QM1");
  ASSERT_EQ(put(w, "NOSUCH", "data", md), 0u) << std::hex << w.code();
  // The original is dead-lettered before its report, so the two gets return them in that order.
  // The DestQName of the second is the reply queue, where the report was meant to go.
  Got first = get_message(w.work->hConn, "DLQ");
  Got second = get_message(w.work->hConn, "DLQ");
  ASSERT_EQ(first.cc, 0);
  ASSERT_EQ(second.cc, 0);
  EXPECT_EQ(std::string(dlh_of(first).DestQName, 6), "NOSUCH");
  EXPECT_EQ(std::string(dlh_of(second).DestQName, 7), "NOREPLY");
  // The dead-lettered report keeps the ids it was asked to pass on.
  EXPECT_EQ(std::memcmp(second.md.MsgId, md.MsgId, 24), 0);
  EXPECT_EQ(std::memcmp(second.md.CorrelId, md.CorrelId, 24), 0);
}

TEST_F(PutMessagesTest, AQuiescingQueueManagerTurnsTheChannelClosing) {
  // The queue manager answers the first put with 2161 and then lets it
  // through: the put is repeated without asking to fail on quiescing.
  qm_.stop();
  // The environment is handed over when the process starts, hence the stop before and the start
  // after. The queues defined in SetUp outlive the restart.
  qm_.set_env({{"KVZ_FAULTS", "kvqmd.put#1*1=2/2161"}});
  qm_.start();
  Work w("QM1");
  FakeSession s;
  w.work->pSess = &s.sess;
  ASSERT_EQ(put(w, "TARGET", "x"), 0u) << std::hex << w.code();
  // The put succeeded, yet the work keeps the quiescing code, so a caller cannot take a non-zero
  // ErrorBlock for a lost message.
  EXPECT_EQ(w.code(), kQuiescing);
  EXPECT_NE(w.work->WorkFlags & cccWF_QUIESCING, 0u);
  EXPECT_EQ(s.state(), rriSTATE_CLOSING);
  EXPECT_EQ(depth(w.work->hConn, "TARGET"), 1);
}

}  // namespace

namespace {

// The part of a message an exception report carries: the chain of "KVH"
// headers at its start, read in the encoding each one is in.
TEST(ReportLength, TheLeadingHeaderChainIsMeasuredInItsOwnEncoding) {
  // Builds a header with its length at offset 8, and the encoding, character set and format of
  // what follows at 12, 16 and 20. The bytes between and behind these stay zero.
  auto header = [](const char *format_of_next, int32_t length, bool big_endian, const char *strucid = "MDE ") {
    std::string h(static_cast<size_t>(length), '\0');
    std::memcpy(h.data(), strucid, 4);
    auto put32 = [&](size_t at, uint32_t v) {
      // The numbers are swapped from the little-endian order of the host, so the length can be
      // read correctly only by honouring the encoding in the message descriptor.
      if (big_endian) v = __builtin_bswap32(v);
      std::memcpy(h.data() + at, &v, 4);
    };
    put32(8, static_cast<uint32_t>(length));
    put32(12, big_endian ? 0x111 : 546);
    put32(16, 819);
    std::memcpy(h.data() + 20, format_of_next, 8);
    return h;
  };
  const std::string data(300, 'd');
  struct Case {
    const char *name;
    const char *format;
    int32_t encoding;
    std::string message;
    // The number of data bytes wanted behind the headers goes in, and the total to carry comes
    // out, capped at the message size. One 72-byte header with 100 gives 172, headers of 72 and
    // 120 give 192, and 100 wanted of a 50-byte message gives 50.
    uint32_t start;
    uint32_t want;
  } cases[] = {
      {"one header", "KVHMDE  ", 546, header("KVSTR   ", 72, false) + data, 0, 72},
      {"one header and 100 bytes", "KVHMDE  ", 546, header("KVSTR   ", 72, false) + data, 100, 172},
      {"big-endian header", "KVHMDE  ", 0x111, header("KVSTR   ", 72, true) + data, 0, 72},
      {"two headers", "KVHMDE  ", 546, header("KVHWIH  ", 72, false) + header("KVSTR   ", 120, false, "WIH ") + data,
       0, 192},
      {"no header", "KVSTR   ", 546, data, 0, 0},
      {"header longer than the message", "KVHMDE  ", 546, header("KVSTR   ", 72, false).substr(0, 40), 0, 40},
      {"headers use it all up", "KVHMDE  ", 546, header("KVSTR   ", 72, false), 0, 72},
      {"start beyond the data", "KVSTR   ", 546, std::string(50, 'x'), 100, 50},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    KVMD md = KVMD_DEFAULT;
    std::memcpy(md.Format, c.format, 8);
    md.Encoding = c.encoding;
    md.CodedCharSetId = 819;
    // The same variable is input and output, so it is set afresh from start for each case.
    uint32_t length = c.start;
    ASSERT_EQ(GetKVHdrsLen(nullptr, &md, static_cast<uint32_t>(c.message.size()), c.message.data(), &length), 0u);
    EXPECT_EQ(length, c.want);
  }
}

}  // namespace
