// Session start and end over real TCP on loopback with real queue
// managers: the two session starts negotiating with each other, refused
// starts with the partner's error data, and each side against a partner
// written by hand that sends what a real one would not.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/channel/channel_def.h"
#include "lib/comms/conv.h"
#include "lib/common/fields.h"
#include "tests/lib/mca/segment_partner.h"
#include "tests/support/qm_fixture.h"
#include "tests/support/transport_parms.h"
#include "zvo/channel.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"
#include "zvo/mca.h"
#include "zvo/transport.h"

namespace {

// These are unsigned like ErrorBlock.RetCode, whereas the session starts return int32_t; results
// are cast before they are compared.
constexpr uint32_t kWrongType = 0x20009502u, kNegotiation = 0x20009503u, kProtocol = 0x20009504u,
                   kSeqWrap = 0x20009505u, kNotFound = 0x20009519u, kNoChannel = 0x20009520u,
                   kPartnerType = 0x20009547u, kNoRecord = 0x20809901u;

using namespace partner;

// --- What a responder under test saw ------------------------------------

struct Accepted {
  // Guards the fields below, which the responder's thread fills and the test's thread reads.
  std::mutex m;
  bool done = false;
  int32_t rc = -1;
  // 0xFF stands for not filled in, so a start that left no session cannot pass for one of the
  // expected types.
  uint8_t sess_type = 0xFF;
  uint8_t fap = 0;
  uint8_t flags2 = 0;
  uint8_t state = 0xFF, entry_flags2 = 0;
  int32_t batch = 0, hb = 0, mml = 0;
  std::string name;
  bool got_close = false;
  // What the status lookup returned after the session had ended; kNoRecord means that the entry is
  // gone.
  uint32_t entry_after = 0;
};
// The responder entry is a plain function with no argument for the fixture, so it finds its
// results here. SessionTest sets this before a responder can run and clears it after joining the
// thread.
Accepted *g_accepted = nullptr;

// The responding side of the tests: the session start alone, then the
// partner's closing segment, then the session end.
int32_t accept_entry(cccWORK *w, char *qm, ccxCONV *conv, uint32_t) {
  std::memcpy(w->QMName, qm, 48);
  cccGetConfig(w->QMName, &w->Config, &w->ErrorBlock);
  // One byte more than the 20 character name, zeroed, so that a terminator always follows it.
  char name[21] = {};
  const int32_t rc = rriAcceptSess(w, name, conv);
  Accepted &a = *g_accepted;
  {
    // The session's values are copied now because rriFreeSess below ends the session, and the test
    // looks at them later still. Each pointer is checked, since a refused start can leave a
    // session that is only partly built.
    std::lock_guard l(a.m);
    a.rc = rc;
    a.name = trim(std::string(name, 20));
    if (RSES *s = w->pSess) {
      a.sess_type = s->SessType;
      a.fap = s->FapLevel;
      a.flags2 = s->Flags2;
      if (s->pStatus != nullptr) a.state = rrxSTATUS_SYNC(s->pStatus)->State;
      if (s->pStatus != nullptr) a.entry_flags2 = s->pStatus->EntryFlags2;
      if (s->pChannelDef != nullptr) {
        a.batch = s->pChannelDef->BatchSize;
        a.hb = s->pChannelDef->HeartbeatInterval;
        a.mml = s->pChannelDef->MaxMsgLength;
      }
    }
  }
  // In these two roles the partner is the sending side and closes the session with a STATUS, so
  // that segment is awaited before this side ends. A test that plays the partner must send it or
  // close the connection, or this thread stays in the receive.
  if (rc == 0 && w->pSess != nullptr && (w->pSess->SessType == rriST_RECEIVER || w->pSess->SessType == rriST_REQUESTER)) {
    uint32_t len = 0;
    void *buf = nullptr;
    if (ccxReceive(w, conv, &len, &buf, &w->pSess->RetryFlag) == 0) {
      const auto *b = static_cast<const unsigned char *>(buf);
      std::lock_guard l(a.m);
      // The length is checked first, as the type and flags at offsets 9 and 10 exist only in a
      // segment with a full header.
      a.got_close = len >= 28 && b[9] == rriSEG_STATUS && (b[10] & rriTSH_CLOSE) != 0;
      ccxFreeMem(w, conv, buf);
    }
    w->pSess->SendTurn = 0;
  }
  uint32_t initiator = 0;
  rriFreeSess(name, w, &initiator);
  rrxSTATUS_HANDLE *h = nullptr;
  // The lookup below works on the status table of w, so the table is opened when the session left
  // none behind.
  if (w->pStatusTable == nullptr) rrxAccessStatusTable(1, w);
  const uint32_t after = rrxAccessStatusEntry(name, &h, w);
  if (h != nullptr) rrxReleaseStatusEntry(h, w);
  // A missing entry is a normal answer here, so the code of the lookup must not stay pending in w.
  w->ErrorBlock.RetCode = 0;
  rriReleaseQMResources(w);
  std::lock_guard l(a.m);
  a.entry_after = after;
  // Set last, under the lock, so that done means every other field is final.
  a.done = true;
  return rc;
}

// A work of the test connected to a queue manager, as a channel program
// makes one.
struct ConnectedWork {
  cccWORK *w = nullptr;
  // The order matters: the name is what the connect and the configuration lookup go by, and the
  // connection handle is what the subpool query needs. The status table is opened last, once w
  // holds both.
  explicit ConnectedWork(const std::string &qm) {
    rrxERROR e{};
    EXPECT_EQ(cccAllocWork(&e, &w), 0u);
    zvo::set_field(w->QMName, qm);
    lpiCONNECT_BLOCK lcno = LPI_CONNECT_BLOCK_DEFAULT;
    lpiCONNECT_OPTIONS cno = LPI_CONNECT_OPTIONS_DEFAULT;
    int32_t cc = 0, reason = 0;
    KVHCONN h = KVHC_UNUSABLE_HCONN;
    lpiSPIKVConnect(w->QMName, &lcno, &cno, &h, &cc, &reason);
    // A warning passes, as the connection is usable then; just a failed connect is an error.
    EXPECT_NE(cc, KVCC_FAILED) << reason;
    w->hConn = h;
    w->WorkFlags |= cccWF_DISCONNECT;
    lpiQueryHpool(h, &w->Subpool, &cc, &reason);
    EXPECT_EQ(cccGetConfig(w->QMName, &w->Config, &w->ErrorBlock), 0u);
    EXPECT_EQ(rrxAccessStatusTable(1, w), 0u);
  }
  // The release works through the work, so the work itself is freed after it.
  ~ConnectedWork() {
    rriReleaseQMResources(w);
    cccFreeWork(&w);
  }
  cccWORK *operator->() const { return w; }
};

// Each test starts from the library's defaults and overrides what it is about. XQ is the
// transmission queue that SessionTest defines on QM1; a responder's definition can leave conname
// empty.
rrxCHANNEL_DEF channel(const std::string &name, int32_t type, const std::string &conname = "") {
  rrxCHANNEL_DEF d = zvo::channel::default_channel_def();
  zvo::set_field(d.ChannelName, name);
  d.ChlType = type;
  d.TransportType = rrxTRPTYPE_TCP;
  zvo::set_field(d.ConName, conname);
  zvo::set_field(d.XmitQ, "XQ");
  return d;
}

// Stores the definition without connecting: the subpool is found by the queue manager's name
// alone. It has to run before the partner's offer arrives, since the responder looks the channel
// up then.
void write_def(const std::string &qm, rrxCHANNEL_DEF d) {
  rrxERROR e{};
  cccWORK *w = nullptr;
  ASSERT_EQ(cccAllocWork(&e, &w), 0u);
  zvo::set_field(w->QMName, qm);
  ASSERT_EQ(kvzSubpoolForQM(qm.c_str(), &w->Subpool), 0u);
  rrxCHANNEL_FILE_HANDLE *h = nullptr;
  ASSERT_EQ(rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &h, w), 0u) << std::hex << w->ErrorBlock.RetCode;
  EXPECT_EQ(rrxWriteChannelDef(h, &d, w), 0u) << std::hex << w->ErrorBlock.RetCode;
  rrxCloseChannelDef(h, w);
  cccFreeWork(&w);
}

// Returns the code of the lookup, kNoRecord when there is no entry. state is written only when the
// entry was found and could be read, so callers preset it.
uint32_t entry_of(cccWORK *w, const char *name20, uint8_t *state = nullptr) {
  rrxSTATUS_HANDLE *h = nullptr;
  const uint32_t rc = rrxAccessStatusEntry(name20, &h, w);
  if (h != nullptr) {
    unsigned char data[rrxSTATUS_DATA_LENGTH];
    // The copy does not start at the head of the entry but rrxSTATUS_DATA_OFFSET bytes into it, so
    // that amount is taken off the offset of Sync before the place of State within Sync is added.
    if (state != nullptr && rrxQueryStatusEntry(h, data, w) == 0)
      *state = data[offsetof(rrxSTATUS_ENTRY, Sync) - rrxSTATUS_DATA_OFFSET + offsetof(rrxSYNC, State)];
    rrxReleaseStatusEntry(h, w);
  }
  // Looking for an entry that may be missing must not leave an error pending in the caller's work.
  w->ErrorBlock.RetCode = 0;
  return rc;
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KVNOSTANZACACHE", "1", 1);
    g_accepted = &accepted_;
    // Replaces what the library runs for an incoming connection; a null pointer puts the library's
    // own responder back.
    zvo::comms::set_responder_entry(accept_entry);
    ASSERT_EQ(qm1_.kvqm({"define", "QM1", "qlocal", "XQ", "USAGE(XMITQ)"}), 0);
  }
  void TearDown() override {
    // A test that stopped at a failed ASSERT has not joined its responder. The join must come
    // before the two resets below, because the thread still uses the entry and g_accepted, and
    // destroying a std::thread that is still joinable ends the program.
    if (listener_.joinable()) listener_.join();
    zvo::comms::set_responder_entry(nullptr);
    g_accepted = nullptr;
  }

  // Accepts one connection on the socket and runs the responder of the
  // library on it for queue manager qm.
  void respond(ListenSocket &ls, const std::string &qm) {
    // The socket is captured by reference and must outlive the thread, while the name is copied.
    // An earlier responder must have been joined, since assigning to a running std::thread ends
    // the program.
    listener_ = std::thread([this, &ls, qm] {
      const int fd = ls.accept_one();
      if (fd < 0) return;
      rrxERROR e{};
      cccWORK *w = nullptr;
      if (cccAllocWork(&e, &w) != 0) return;
      ccxTRANSPORT_PARMS p = zvo::test::tcp_parms();
      zvo::set_field(p.QMName, qm);
      // The accepted descriptor is handed over inside the transport parameters, at the offset the
      // TCP part keeps its socket. Nothing here closes it afterwards.
      std::memcpy(reinterpret_cast<unsigned char *>(&p) + ccxTCP_PARMS_SOCKET_OFFSET, &fd, sizeof fd);
      last_responder_rc_ = ccxResponder(w, &p, 0);
      cccFreeWork(&w);
    });
  }

  // Declared first and so destroyed after the other members here, which keeps the queue manager in
  // place while they go.
  zvo::test::QueueManagerProcess qm1_{"QM1"};
  Accepted accepted_;
  std::thread listener_;
  // Written by the responder's thread and read by the test's, hence atomic. It is meaningful after
  // the join.
  std::atomic<uint32_t> last_responder_rc_{0};
};

// Both session starts of the library, each on its own queue manager.
class TwoQueueManagerTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    ASSERT_EQ(qm1_.kvqm({"create", "QM2"}), 0);
    ASSERT_EQ(qm1_.kvqm({"start", "QM2"}), 0);
  }
  void TearDown() override {
    // The base joins the responder first, which may still be working on QM2, and only then is QM2
    // stopped.
    SessionTest::TearDown();
    qm1_.kvqm({"stop", "-i", "QM2"});
  }
};

TEST_F(TwoQueueManagerTest, SenderAndReceiverAgreeOnTheSmallerValuesAndEndCleanly) {
  ListenSocket ls;
  rrxCHANNEL_DEF rcv = channel("QM1.TO.QM2", rrxCHLTYPE_RCVR);
  rcv.BatchSize = 20;
  rcv.HeartbeatInterval = 60;
  rcv.MaxMsgLength = 100000;
  // The definition must be stored before the sender connects, since the responder reads it as soon
  // as the offer comes.
  write_def("QM2", rcv);
  respond(ls, "QM2");

  ConnectedWork w("QM1");
  rrxCHANNEL_DEF sdr = channel("QM1.TO.QM2", rrxCHLTYPE_SDR, ls.conname());
  // The start changes sdr in place to the agreed values: the batch is the smaller of 50 and 20, so
  // 20, and the heartbeat the larger of 30 and 60, so 60.
  sdr.BatchSize = 50;
  sdr.HeartbeatInterval = 30;
  ASSERT_EQ(rriInitSess(w.w, &sdr, rriINIT_CHANNEL), 0) << std::hex << w->ErrorBlock.RetCode;
  RSES *s = w->pSess;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->SessType, rriST_SENDER);
  EXPECT_EQ(s->FapLevel, 7u);
  EXPECT_EQ(s->Initiator, 1u);
  EXPECT_EQ(sdr.BatchSize, 20);
  EXPECT_EQ(sdr.HeartbeatInterval, 60) << "an interval is the larger of two non-zero ones";
  EXPECT_EQ(sdr.MaxMsgLength, 100000) << "the receiver answers its own smaller maximum";
  EXPECT_EQ(trim(std::string(s->RemoteQMgr, 48)), "QM2");
  EXPECT_NE(s->hXmitQ, rriNO_HANDLE);
  EXPECT_EQ(s->pStatus->BatchSize, 20u);
  EXPECT_EQ(s->pStatus->EntryFlags2 & rriSF2_TCP, rriSF2_TCP) << "a TCP conversation is marked";
  uint8_t state = 0;
  EXPECT_EQ(entry_of(w.w, sdr.ChannelName, &state), 0u);
  EXPECT_EQ(state, rriSTATE_READY);

  // Preset to a value the call does not give, so that the 0 expected below proves it was written.
  uint32_t initiator = 7;
  EXPECT_EQ(rriFreeSess(sdr.ChannelName, w.w, &initiator), 0);
  EXPECT_EQ(w->pSess, nullptr);
  EXPECT_EQ(initiator, 0u);
  EXPECT_EQ(entry_of(w.w, sdr.ChannelName), kNoRecord) << "a normal end frees the status entry";

  // The join has to follow rriFreeSess: accept_entry waits for the closing STATUS that this call
  // sends, and joining earlier would leave both threads waiting.
  listener_.join();
  std::lock_guard l(accepted_.m);
  ASSERT_TRUE(accepted_.done);
  EXPECT_EQ(accepted_.rc, 0);
  EXPECT_EQ(accepted_.name, "QM1.TO.QM2");
  EXPECT_EQ(accepted_.sess_type, rriST_RECEIVER);
  EXPECT_EQ(accepted_.state, rriSTATE_READY);
  EXPECT_EQ(accepted_.entry_flags2 & rriSF2_TCP, rriSF2_TCP);
  EXPECT_EQ(accepted_.batch, 20);
  EXPECT_EQ(accepted_.hb, 60);
  EXPECT_EQ(accepted_.mml, 100000);
  EXPECT_TRUE(accepted_.got_close) << "the sender's session end sends a closing STATUS";
  EXPECT_EQ(accepted_.entry_after, kNoRecord);
}

TEST_F(TwoQueueManagerTest, RefusedStartsCarryTheResponderErrorToTheInitiator) {
  // Each side reports the refusal in its own terms. For an unknown channel the responder has
  // 0x20009519, wire code 1 crosses, and the initiator ends with 0x20009520. Different wraps are
  // the exception, with the same code on both sides.
  struct Case {
    const char *what;
    int32_t local_type;     // 0: not defined on QM2
    int32_t initiator_type;
    int32_t local_wrap;
    uint32_t initiator_rc, responder_rc;
  } cases[] = {
      {"unknown channel", 0, rrxCHLTYPE_SDR, 999999999, kNoChannel, kNotFound},
      {"sender to sender", rrxCHLTYPE_SDR, rrxCHLTYPE_SDR, 999999999, kPartnerType, kWrongType},
      {"requester to receiver", rrxCHLTYPE_RCVR, rrxCHLTYPE_RQSTR, 999999999, kPartnerType, kWrongType},
      {"different wraps", rrxCHLTYPE_RCVR, rrxCHLTYPE_SDR, 5000, kSeqWrap, kSeqWrap},
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A new name for each case keeps the definition and the Closing status entry of one case out
    // of the next.
    const std::string name = "REFUSED." + std::to_string(n++);
    if (c.local_type != 0) {
      rrxCHANNEL_DEF local = channel(name, c.local_type);
      local.SeqNumberWrap = c.local_wrap;
      write_def("QM2", local);
    }
    ListenSocket ls;
    // accepted_ is shared by all cases, so done is reset before the responder starts; otherwise a
    // responder that failed early would pass on the old value.
    accepted_.done = false;
    respond(ls, "QM2");
    ConnectedWork w("QM1");
    rrxCHANNEL_DEF d = channel(name, c.initiator_type, ls.conname());
    const uint32_t rc = static_cast<uint32_t>(rriInitSess(w.w, &d, rriINIT_CHANNEL));
    EXPECT_EQ(rc, c.initiator_rc) << std::hex << rc;
    EXPECT_EQ(w->ErrorBlock.RetCode, c.initiator_rc);
    if (c.initiator_rc == kSeqWrap) {
      EXPECT_EQ(w->ErrorBlock.rc1, 999999999) << "this side's own wrap";
      EXPECT_EQ(w->ErrorBlock.rc2, 5000) << "the partner's wrap";
    }
    uint8_t state = 0;
    EXPECT_EQ(entry_of(w.w, d.ChannelName, &state), 0u);
    EXPECT_EQ(state, rriSTATE_CLOSING) << "a failed start leaves the entry Closing";
    // The refusal has been checked, so it is cleared and the session end does not start with an
    // error pending.
    w->ErrorBlock.RetCode = 0;
    uint32_t initiator = 0;
    rriFreeSess(d.ChannelName, w.w, &initiator);
    listener_.join();
    std::lock_guard l(accepted_.m);
    EXPECT_TRUE(accepted_.done);
    EXPECT_EQ(static_cast<uint32_t>(accepted_.rc), c.responder_rc) << std::hex << accepted_.rc;
  }
}

TEST_F(TwoQueueManagerTest, ARequesterWhosePartnerWillCallBackEndsTheStartWithoutAnError) {
  write_def("QM2", channel("ASK.QM2", rrxCHLTYPE_SDR));
  ListenSocket ls;
  respond(ls, "QM2");
  ConnectedWork w("QM1");
  rrxCHANNEL_DEF d = channel("ASK.QM2", rrxCHLTYPE_RQSTR, ls.conname());
  ASSERT_EQ(rriInitSess(w.w, &d, rriINIT_CHANNEL), 0) << std::hex << w->ErrorBlock.RetCode;
  // A return of 0 does not by itself mean a session to send or receive on. Here the type is none
  // and the entry waits in Request for the partner's call, so a caller has to look at SessType
  // too.
  EXPECT_EQ(w->pSess->SessType, rriST_NONE);
  uint8_t state = 0;
  EXPECT_EQ(entry_of(w.w, d.ChannelName, &state), 0u);
  EXPECT_EQ(state, rriSTATE_REQUEST);
  uint32_t initiator = 0;
  rriFreeSess(d.ChannelName, w.w, &initiator);
  listener_.join();
  std::lock_guard l(accepted_.m);
  EXPECT_EQ(accepted_.rc, 0);
  EXPECT_EQ(accepted_.sess_type, rriST_SENDER) << "the responder is the sender that calls back";
}

// --- The initiating side against a partner written by hand --------------

class InitiatorTest : public SessionTest {
 protected:
  // Runs the session start in a thread against the socket; the test plays
  // the partner with peer(fd).
  uint32_t start(rrxCHANNEL_DEF d, const std::function<void(int)> &peer, RSES *out = nullptr) {
    // The listening socket exists before the thread starts, so the connect cannot come too early,
    // and the definition is pointed at its port here. Whatever ConName the caller put in d is
    // replaced.
    ListenSocket ls;
    zvo::set_field(d.ConName, ls.conname());
    uint32_t rc = 0xFFFFFFFF;
    // The start blocks until its partner answers, so it runs on a second thread while this one
    // plays the partner. Capturing locals by reference holds because the thread is joined before
    // the function returns.
    std::thread t([&] {
      ConnectedWork w("QM1");
      rc = static_cast<uint32_t>(rriInitSess(w.w, &d, rriINIT_CHANNEL));
      // The error block is saved before the code is cleared and the session ended, since both
      // would lose what the test wants to see.
      code_ = w->ErrorBlock;
      // A plain copy of the structure: its numbers and names stay good, but its pointers lead to
      // things the session end may release, so tests must not follow them.
      if (out != nullptr && w->pSess != nullptr) *out = *w->pSess;
      w->ErrorBlock.RetCode = 0;
      uint32_t initiator = 0;
      rriFreeSess(d.ChannelName, w.w, &initiator);
    });
    // When the library does not connect, this gives -1 after its time limit and the peer is
    // skipped; the join still takes place.
    const int fd = ls.accept_one();
    if (fd >= 0) {
      peer(fd);
      ::close(fd);
    }
    t.join();
    // The start works on this function's own d, so the negotiated values are kept in def_ for the
    // test.
    def_ = d;
    return rc;
  }
  rrxERROR code_{};
  rrxCHANNEL_DEF def_{};
};

TEST_F(InitiatorTest, DamagedOrUnexpectedAnswersEndTheStartWithAProtocolError) {
  // rc1 says what was wrong and rc2 gives the detail. With 11 the detail is the length received:
  // 40 is short of the 72 that the lowest level needs. With 10 it is the type of the segment that
  // did not belong there. An error status that cannot be read ends the negotiation with no detail.
  struct Case {
    const char *what;
    std::vector<unsigned char> answer;
    uint32_t rc;
    int32_t rc1, rc2;
  } cases[] = {
      {"initial data cut short", header(rriSEG_INITIAL, 0, 40), kProtocol, 11, 40},
      {"initial data shorter than its level says", [] {
         Offer o;
         auto s = initial(o, 0);
         // The level byte still says 7, which calls for 132 bytes, while the buffer and the length
         // field are cut to the 76 of level 3. The length fits one byte, so setting the last one
         // is enough.
         s.resize(76);
         s[4] = 0;
         s[7] = 76;
         return s;
       }(), kProtocol, 11, 76},
      {"a message segment", header(rriSEG_MESSAGE, rriTSH_FIRST | rriTSH_LAST, 48), kProtocol, 10, rriSEG_MESSAGE},
      {"an error status too short for its code", header(rriSEG_STATUS, rriTSH_ERROR, 30), kNegotiation, 0, 0},
      {"a closing status with an unknown code", [] {
         auto s = header(rriSEG_STATUS, rriTSH_CLOSE | rriTSH_ERROR, 36);
         put_le32(s.data() + 28, 8);
         // 24 is one of the wire codes that the analysis does not treat as an error, so the close
         // arrives without a usable reason and the start reports the failed negotiation itself.
         put_le32(s.data() + 32, 24);
         return s;
       }(), kNegotiation, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const uint32_t rc = start(channel("DAMAGED", rrxCHLTYPE_SDR), [&](int fd) {
      EXPECT_FALSE(read_segment(fd).empty());
      write_all(fd, c.answer);
    });
    EXPECT_EQ(rc, c.rc) << std::hex << rc;
    EXPECT_EQ(code_.rc1, c.rc1);
    EXPECT_EQ(code_.rc2, c.rc2);
  }
}

TEST_F(InitiatorTest, OfferAdoptsWhatTheResponderDemandsAndGivesUpAfterTenPasses) {
  rrxCHANNEL_DEF d = channel("DEMANDS", rrxCHLTYPE_SDR);
  d.HeartbeatInterval = 60;
  d.BatchSize = 50;
  std::vector<Offer> offers;
  RSES s{};
  const uint32_t rc = start(d, [&](int fd) {
    // First answer: lower level, batch and transfer size, a longer
    // heartbeat; every later answer repeats it unchanged.
    for (int pass = 0;; ++pass) {
      // The loop has no limit of its own: it ends when the initiator closes or sends something
      // other than initial data, so the number of offers collected is the initiator's doing.
      auto in = read_segment(fd);
      if (in.empty() || in[9] != rriSEG_INITIAL) break;
      offers.push_back(parse(in));
      Offer a = parse(in);
      a.fap = 5;
      a.batch = 10;
      a.mts = 8192;
      a.hb = 120;
      // The demanded values alone are not enough; these bits say which fields the initiator is to
      // look at again.
      a.err2 = rriIDE_FAP_LEVEL | rriIDE_BATCH_SIZE | rriIDE_TRANS_SIZE | rriIDE_HEARTBEAT;
      a.err3 = 0;
      // Pipelining belongs to level 7, so the answer at level 5 must not claim it.
      a.flags2 = static_cast<uint8_t>(a.flags2 & ~rriID2_PIPELINE);
      write_all(fd, initial(a, rriTSH_ERROR));
    }
  }, &s);
  EXPECT_EQ(rc, kNegotiation) << std::hex << rc;
  // The second offer already matches the demands, but every answer carries the error flag again,
  // so only the count of passes can stop the exchange.
  ASSERT_EQ(offers.size(), 10u) << "ten passes, then the start fails";
  EXPECT_EQ(offers[0].fap, 7u);
  EXPECT_EQ(offers[0].batch, 50u);
  EXPECT_EQ(offers[0].hb, 60u);
  EXPECT_NE(offers[0].flags1 & rriID1_SPLIT_MSGS, 0);
  EXPECT_EQ(offers[0].flags1 & rriID1_REQUESTER, 0);
  EXPECT_NE(offers[0].flags2 & rriID2_ACCEPTOR_CONVERTS, 0);
  EXPECT_EQ(trim(offers[0].name), "DEMANDS");
  EXPECT_EQ(trim(offers[0].qm), "QM1");
  EXPECT_EQ(offers[1].fap, 5u);
  EXPECT_EQ(offers[1].batch, 10u);
  EXPECT_EQ(offers[1].mts, 8192u);
  EXPECT_EQ(offers[1].hb, 120u) << "a longer partner interval is taken";
  EXPECT_EQ(offers[1].flags2 & rriID2_PIPELINE, 0) << "below level 7 there is no pipelining";
}

TEST_F(InitiatorTest, AResponderThatRefusesTheWrapEndsTheStart) {
  const uint32_t rc = start(channel("WRAPS", rrxCHLTYPE_SDR), [&](int fd) {
    Offer a = parse(read_segment(fd));
    a.wrap = 77;
    // The wrap is the one value the two sides do not settle by taking the smaller or larger: a
    // difference ends the start, with this side's own wrap in rc1 and the partner's in rc2.
    a.err2 = rriIDE_SEQ_WRAP;
    write_all(fd, initial(a, rriTSH_ERROR));
    // Takes in what the start still sends, so that the connection is not closed under it while it
    // is ending.
    read_segment(fd);
  });
  EXPECT_EQ(rc, kSeqWrap);
  EXPECT_EQ(code_.rc1, 999999999);
  EXPECT_EQ(code_.rc2, 77);
}

TEST_F(InitiatorTest, AResponderAtLevelThreeEndsTheNegotiationWithAStatus) {
  RSES s{};
  const uint32_t rc = start(channel("OLD.PARTNER", rrxCHLTYPE_SDR), [&](int fd) {
    Offer a = parse(read_segment(fd));
    a.fap = 3;
    a.err2 = rriIDE_FAP_LEVEL;
    write_all(fd, initial(a, rriTSH_ERROR));
    auto again = read_segment(fd);
    // 28 bytes of header and 48 of initial data: the queue manager name and the heartbeat have no
    // place at this level.
    EXPECT_EQ(again.size(), 76u) << "the offer is sent again at level 3";
    // At level 3 agreement is given by a bare STATUS without flags, where higher levels send the
    // initial data back once more.
    write_all(fd, header(rriSEG_STATUS, 0, 28));
    read_segment(fd);
  }, &s);
  EXPECT_EQ(rc, 0u) << std::hex << rc;
  EXPECT_EQ(s.FapLevel, 3u);
  EXPECT_EQ(s.Flags2 & ~rriID2_FAST_MSGS, 0) << "below level 4 only fast messages remain";
  // The level has no field for a heartbeat, so the start turns it off in the definition instead of
  // keeping the configured interval.
  EXPECT_EQ(def_.HeartbeatInterval, 0);
}

TEST_F(InitiatorTest, ATemplateChannelTakesThePartnersResolvedName) {
  RSES s{};
  const uint32_t rc = start(channel("TO.+QMNAME+", rrxCHLTYPE_CLUSSDR), [&](int fd) {
    Offer a = parse(read_segment(fd));
    // The answer accepts everything and changes the name alone, which the initiator must notice
    // without any error bit.
    a.name = "TO.QM9";
    write_all(fd, initial(a, 0));
    read_segment(fd);
  }, &s);
  // Not 0: the start does not go on under the new name but ends normally, leaving the name in
  // RealChannelName for its caller.
  EXPECT_EQ(rc, rriRC_NORMAL_END);
  EXPECT_EQ(trim(std::string(s.RealChannelName, 20)), "TO.QM9");
}

// --- The responding side against a partner written by hand --------------

class ResponderTest : public SessionTest {
 protected:
  // Connects to a library responder on QM1 and plays the initiator.
  int open() {
    // The new socket replaces the one of an earlier call, so that call's responder must have been
    // joined. Since the socket listens before the thread reaches its accept, the connect below can
    // complete at once. The result is -1 when it fails.
    ls_ = std::make_unique<ListenSocket>();
    respond(*ls_, "QM1");
    return connect_to(ls_->port());
  }
  std::unique_ptr<ListenSocket> ls_;
};

TEST_F(ResponderTest, AnswersStateWhatItChangedAndTheFinalAnswerFitsTheLevel) {
  rrxCHANNEL_DEF rcv = channel("TO.QM1", rrxCHLTYPE_RCVR);
  rcv.HeartbeatInterval = 60;
  write_def("QM1", rcv);
  const int fd = open();
  ASSERT_GE(fd, 0);
  Offer o;
  // Three refusals in one answer: level 9 is above the 7 this side knows, 30 is less than the
  // receiver's interval of 60, and bit 0x80 of flags2 is no capability it has. The first two are
  // reported in err2, the third in err3.
  o.fap = 9;
  o.hb = 30;
  o.flags2 |= 0x80;
  write_all(fd, initial(o, rriTSH_CONFIRM));
  auto ans = read_segment(fd);
  ASSERT_EQ(ans.size(), 132u);
  Offer a = parse(ans);
  EXPECT_EQ(ans[10], rriTSH_ERROR);
  EXPECT_EQ(a.fap, 7u);
  EXPECT_NE(a.err2 & rriIDE_FAP_LEVEL, 0);
  EXPECT_EQ(a.hb, 60u);
  EXPECT_NE(a.err2 & rriIDE_HEARTBEAT, 0);
  EXPECT_EQ(a.err3 & 0x80, 0x80) << "an unknown capability is refused";
  EXPECT_EQ(trim(a.qm), "QM1");
  // The same offer again is a partner that does not listen.
  o.fap = 7;
  // The values now equal those of the answer, so nothing is left to change and this pass ends the
  // negotiation.
  o.hb = 60;
  o.flags2 = rriID2_ACCEPTOR_CONVERTS;
  write_all(fd, initial(o, rriTSH_CONFIRM));
  ans = read_segment(fd);
  ASSERT_EQ(ans.size(), 132u);
  EXPECT_EQ(ans[9], rriSEG_INITIAL);
  EXPECT_EQ(ans[10], 0) << "the final answer has no flags";
  // The library's side is a receiver, so accept_entry waits for this closing segment and records
  // it in got_close.
  write_all(fd, header(rriSEG_STATUS, rriTSH_CLOSE, 28));
  ::close(fd);
  listener_.join();
  std::lock_guard l(accepted_.m);
  EXPECT_EQ(accepted_.rc, 0);
  EXPECT_EQ(accepted_.hb, 60);
  EXPECT_EQ(accepted_.fap, 7u);
  EXPECT_TRUE(accepted_.got_close);
}

TEST_F(ResponderTest, APartnerAtLevelThreeGetsAStatusAsFinalAnswer) {
  write_def("QM1", channel("TO.QM1", rrxCHLTYPE_RCVR));
  const int fd = open();
  Offer o;
  o.fap = 3;
  write_all(fd, initial(o, rriTSH_CONFIRM));
  auto ans = read_segment(fd);
  // Just the header: up to level 3 the final answer is a STATUS, so an initiator must not expect
  // its initial data back.
  ASSERT_EQ(ans.size(), 28u);
  EXPECT_EQ(ans[9], rriSEG_STATUS);
  write_all(fd, header(rriSEG_STATUS, rriTSH_CLOSE, 28));
  ::close(fd);
  listener_.join();
  std::lock_guard l(accepted_.m);
  EXPECT_EQ(accepted_.rc, 0);
  EXPECT_EQ(accepted_.fap, 3u);
  EXPECT_EQ(accepted_.hb, 0) << "below level 4 there is no heartbeat";
}

TEST_F(ResponderTest, AnOfferRepeatedUnchangedEndsTheStart) {
  write_def("QM1", channel("TO.QM1", rrxCHLTYPE_RCVR));
  const int fd = open();
  Offer o;
  o.fap = 9;  // always needs another pass
  write_all(fd, initial(o, rriTSH_CONFIRM));
  read_segment(fd);
  // The answer in between asked for a lower level. Level 9 again means that no further pass would
  // help, so the responder gives up at the second offer instead of counting passes.
  write_all(fd, initial(o, rriTSH_CONFIRM));
  auto end = read_segment(fd);
  ::close(fd);
  listener_.join();
  std::lock_guard l(accepted_.m);
  EXPECT_EQ(static_cast<uint32_t>(accepted_.rc), kNegotiation);
}

TEST_F(ResponderTest, DamagedFirstSegmentsAreRefusedWithoutAChannel) {
  // The first segment decides which code comes out. A wrong type is a failed negotiation; initial
  // data of 50 bytes leaves 22 after the header where at least 44 are needed, which is a protocol
  // error.
  struct Case {
    const char *what;
    std::vector<unsigned char> first;
    uint32_t rc;
  } cases[] = {
      {"not initial data", header(rriSEG_MESSAGE, 0, 48), kNegotiation},
      {"initial data cut short", header(rriSEG_INITIAL, rriTSH_CONFIRM, 50), kProtocol},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    accepted_.done = false;
    const int fd = open();
    ASSERT_GE(fd, 0);
    write_all(fd, c.first);
    // The content does not matter here: the read waits until the responder has answered or closed,
    // so that the close below does not cut it short.
    read_segment(fd);
    ::close(fd);
    listener_.join();
    std::lock_guard l(accepted_.m);
    // Shows that accept_entry ran through to its end even though there was no channel to clean up
    // after.
    EXPECT_TRUE(accepted_.done);
    EXPECT_EQ(static_cast<uint32_t>(accepted_.rc), c.rc) << std::hex << accepted_.rc;
    EXPECT_EQ(accepted_.name, "") << "no channel was named";
  }
}

TEST_F(ResponderTest, ATemplateNameResolvesToThisQueueManager) {
  // The placeholder is replaced by QM1 alone or inside a name. The third name has other plus signs
  // around it and comes back unchanged, so its channel is defined under the literal text.
  struct Case {
    const char *offered, *local;
  } cases[] = {{"+QMNAME+", "QM1"}, {"TO.+QMNAME+.X", "TO.QM1.X"}, {"A+B+QMNAME+", "A+B+QMNAME+"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.offered);
    // The definition exists under the resolved name, so the offer can succeed only if the
    // responder resolves before it looks the channel up.
    write_def("QM1", channel(c.local, rrxCHLTYPE_RCVR));
    accepted_.done = false;
    const int fd = open();
    Offer o;
    o.name = c.offered;
    write_all(fd, initial(o, rriTSH_CONFIRM));
    auto ans = read_segment(fd);
    ASSERT_GE(ans.size(), 132u);
    EXPECT_EQ(trim(parse(ans).name), c.local) << "the answer carries the local name";
    write_all(fd, header(rriSEG_STATUS, rriTSH_CLOSE, 28));
    ::close(fd);
    listener_.join();
    std::lock_guard l(accepted_.m);
    EXPECT_EQ(accepted_.name, c.local);
  }
}

}  // namespace

// --- The end of a session: retry, final state, completion message -------

namespace {

class CompletionTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The completion messages go to this queue, so it must exist before a case opens an initiator
    // entry for it.
    ASSERT_EQ(qm1_.kvqm({"define", "QM1", "qlocal", "TEST.INITQ"}), 0);
  }
  // The next completion message on the initiation queue, if any.
  bool next_message(cccWORK *w, KVMD *md, rriCOMP_MSG *msg) {
    // The queue is opened and closed for each call, and the get removes the message, so each case
    // finds just what it caused. Without a wait an empty queue gives false at once, which is the
    // expected result for a case without an initiator.
    KVOD od = KVOD_DEFAULT;
    zvo::set_field(od.ObjectName, "TEST.INITQ");
    KVHOBJ h = KVHO_UNUSABLE_HOBJ;
    int32_t cc = 0, reason = 0, len = 0;
    KVOPEN(w->hConn, &od, KVOO_INPUT_SHARED, &h, &cc, &reason);
    if (cc == KVCC_FAILED) return false;
    KVMD d = KVMD_DEFAULT;
    d.Version = KVMD_VERSION_2;
    KVGMO gmo = KVGMO_DEFAULT;
    gmo.Options = KVGMO_NO_WAIT;
    KVGET(w->hConn, h, &d, &gmo, sizeof *msg, msg, &len, &cc, &reason);
    // The close gets its own codes, since the return value below still needs the outcome of the
    // get.
    int32_t cc2 = 0, r2 = 0;
    KVCLOSE(w->hConn, &h, 0, &cc2, &r2);
    *md = d;
    // A message of another length is not taken for a completion message, even if the get
    // succeeded.
    return cc != KVCC_FAILED && len == static_cast<int32_t>(sizeof *msg);
  }
};

TEST_F(CompletionTest, TheEndDecidesRetryTheFinalStateAndTheInitiatorsMessage) {
  // The cases come in pairs that differ in one input. A sender without a code goes to Retry with
  // feedback 262 when there is an initiator, but stays Closing without a message when there is
  // none. A receiver with 0x20009526 is Disabled, feedback 264, only under no_retry_all. For a
  // requester with 0x20009509 it is rc1 that decides: 2042 still gives 263, while 2035 gives 264
  // and Disabled.
  struct Case {
    const char *what;
    int32_t type;
    uint32_t pending;
    int32_t rc1;
    bool no_retry_all, initiator;
    uint8_t state;
    int32_t feedback;  // 0: no message
    const char *number;
  } cases[] = {
      {"sender wanting a retry without an initiator", rrxCHLTYPE_SDR, 0, 0, false, false, rriSTATE_CLOSING, 0, ""},
      {"receiver out of sequence", rrxCHLTYPE_RCVR, 0x20009526u, 0, false, true, rriSTATE_CLOSING, 263, "DZO9526"},
      {"receiver out of sequence, no retry of all", rrxCHLTYPE_RCVR, 0x20009526u, 0, true, true, rriSTATE_DISABLED,
       264, "DZO9526"},
      {"sender at its disconnect interval", rrxCHLTYPE_SDR, 0x00009545u, 0, false, true, rriSTATE_CLOSING, 262,
       "        "},
      {"sender ending without a code", rrxCHLTYPE_SDR, 0, 0, false, true, rriSTATE_RETRY, 262, "        "},
      {"requester whose queue was not there", rrxCHLTYPE_RQSTR, 0x20009509u, 2042, true, true, rriSTATE_CLOSING, 263,
       "DZO9509"},
      {"requester not authorised", rrxCHLTYPE_RQSTR, 0x20009509u, 2035, true, true, rriSTATE_DISABLED, 264,
       "DZO9509"},
  };
  ConnectedWork w("QM1");
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rriINITIATOR_ENTRY *ie = nullptr;
    if (c.initiator) {
      char iq[48];
      zvo::set_field(iq, "TEST.INITQ");
      // This entry is what makes an initiator known: without it rriWriteCompMsg reports 0 and
      // sends nothing.
      ASSERT_EQ(rriAccessInitEntry(iq, 1, &ie, w.w), 0u) << std::hex << w->ErrorBlock.RetCode;
    }
    rrxCHANNEL_DEF d = channel("END." + std::to_string(n++), c.type, "partner(1414)");
    d.ShortRetryCount = 3;
    d.ShortRetryInterval = 60;
    // The session is put together by hand, with no connection behind it, because the decision
    // rests on the definition, the status entry, the configuration and the pending error. The
    // address in d is not contacted by this test.
    RSES s{};
    std::memcpy(s.EyeCatcher, "RSES", 4);
    s.pChannelDef = &d;
    s.hXmitQ = rriNO_HANDLE;
    // A receiver's entry is added the way a responder adds one, the other types as a started
    // channel would.
    ASSERT_EQ(rriAddStatusEntry(&d, c.type == rrxCHLTYPE_RCVR ? rriADD_RESPONDER : rriADD_CHANNEL, &s.pStatus, w.w),
              0u)
        << std::hex << w->ErrorBlock.RetCode;
    // Both state fields start at Closing, so an expected Closing means that the call left the
    // state alone, while Retry and Disabled are its own decision.
    rrxSTATUS_SYNC(s.pStatus)->State = s.pStatus->SavedState = rriSTATE_CLOSING;
    w->pSess = &s;
    w->Config.Flags = c.no_retry_all ? cccCFG_NO_RETRY_ALL : 0;
    w->ErrorBlock = rrxERROR{};
    // Fills the block through the library's own function, as a failing channel would; with no
    // pending code the block stays empty.
    if (c.pending != 0) rrxError(&w->ErrorBlock, c.pending, c.rc1, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    // Neither 0 nor 1, so that either result shows the call wrote it.
    uint32_t initiator = 9;
    EXPECT_EQ(rriWriteCompMsg(w.w, d.ChannelName, &initiator), 0u);
    EXPECT_EQ(initiator, c.initiator ? 1u : 0u);
    EXPECT_EQ(rrxSTATUS_SYNC(s.pStatus)->State, c.state);
    KVMD md{};
    rriCOMP_MSG msg{};
    const bool got = next_message(w.w, &md, &msg);
    EXPECT_EQ(got, c.feedback != 0);
    if (got) {
      EXPECT_EQ(md.Feedback, c.feedback);
      EXPECT_EQ(std::string(md.Format, 8), "KVCHCOM ");
      EXPECT_EQ(md.MsgType, KVMT_REPORT);
      EXPECT_EQ(std::string(msg.ChannelName, 20), std::string(d.ChannelName, 20));
      // Compares as many characters as the case gives: seven for DZO9526, so what follows the
      // number is left open, and eight blanks where the end had no error.
      EXPECT_EQ(std::string(msg.MsgNumber, std::strlen(c.number)), c.number);
      EXPECT_EQ(msg.ErrorBlock.RetCode, c.pending);
    }
    // s and d are gone at the end of this pass, while w lives on to its destructor, so w must not
    // keep pointing to them.
    w->pSess = nullptr;
    w->ErrorBlock = rrxERROR{};
    // Clears the owned bit and leaves the entry's other flags, in one atomic step, before the
    // entry is deleted. No session end does this here, as the session was made by hand.
    __atomic_fetch_and(&s.pStatus->EntryFlags, static_cast<uint8_t>(~rriSF_OWNED), __ATOMIC_ACQ_REL);
    rriDeleteStatusEntry(s.pStatus, w.w);
    // Empties the queue name of the entry, so that the next case sets up its own initiator instead
    // of finding this one.
    if (ie != nullptr) ie->IQ[0] = '\0';
  }
}

}  // namespace

// --- The channel program -------------------------------------------------

namespace {

// Every message log line the data root holds.
std::string all_logs(const std::string &root) {
  std::string text;
  std::error_code ec;
  // With the error code overloads a directory that cannot be read ends the walk instead of
  // throwing, and the text gathered so far is returned.
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The extension is compared exactly, so a file ending in .log, such as an exit's own log, is
    // left out.
    if (!it->is_regular_file() || it->path().extension() != ".LOG") continue;
    std::ifstream in(it->path());
    text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return text;
}

TEST_F(SessionTest, TheChannelProgramReportsItsStartAndAFailedEnd) {
  write_def("QM1", channel("RECEIVES", rrxCHLTYPE_RCVR));
  // The definition is a receiver, which cannot start a channel, so both runs fail with exit code
  // 20. The second differs in its environment alone, which adds the line with the process number.
  struct Case {
    const char *channel;
    std::map<std::string, std::string> env;
    const char *expect;
  } cases[] = {
      {"RECEIVES", {}, "DZO9502"},  // a receiver cannot be started from here
      {"RECEIVES", {{"KV_REPORT_CHANNEL_PID", "1"}}, "RECEIVES             PID="},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.channel);
    std::string out;
    const int rc = zvo::test::run_program("runkvchl", {"-c", c.channel, "-m", "QM1"}, &out, c.env);
    EXPECT_EQ(rc, 20) << out;
    // The logs add up over the cases: in the second pass the start and end messages of the first
    // are there too, and only its own expected text is new.
    const std::string logs = all_logs(qm1_.root());
    EXPECT_NE(logs.find("DZO9002"), std::string::npos) << logs;
    EXPECT_NE(logs.find(c.expect), std::string::npos) << logs;
    EXPECT_NE(logs.find("DZO9999"), std::string::npos) << logs;
  }
  std::string out;
  // Exit code 1 sets a wrong command line apart from the 20 of a channel that was started and
  // failed.
  EXPECT_EQ(zvo::test::run_program("runkvchl", {"-m", "QM1"}, &out), 1) << "no channel name is a usage error";
}

}  // namespace

// --- The security exchange -------------------------------------------------

namespace {

// The copy of the definition is changed and handed back, so the call can be wrapped round
// channel(). The data string tells the test exit how to behave and is the one thing that differs
// between tests.
rrxCHANNEL_DEF with_security_exit(rrxCHANNEL_DEF d, const std::string &data) {
  zvo::set_field(d.ScyExit, "zvotstexit(TestExit)");
  zvo::set_field(d.ScyData, data);
  return d;
}

// The partner's part of a negotiation that agrees at once.
void agree(int fd, uint8_t fap = 7) {
  Offer a = parse(read_segment(fd));
  // At the level offered, the offer is sent straight back without the error flag, which is
  // agreement. For a lower one, such as 4 against 7, the first answer demands it and the second
  // returns the new offer. Levels below 4 would not do, as they expect a STATUS at the end.
  if (fap != a.fap) {
    a.fap = fap;
    a.err2 = rriIDE_FAP_LEVEL;
    write_all(fd, initial(a, rriTSH_ERROR));
    a = parse(read_segment(fd));
  }
  write_all(fd, initial(a, 0));
}

TEST_F(InitiatorTest, ASecurityExitsOwnBufferIsSentInASegmentOfItsSize) {
  std::vector<unsigned char> flow;
  const uint32_t rc = start(with_security_exit(channel("SECURED", rrxCHLTYPE_SDR), "mR-4 mB5000"), [&](int fd) {
    agree(fd);
    flow = read_segment(fd);
    write_all(fd, header(rriSEG_STATUS, rriTSH_CLOSE, 28));
  });
  // 28 bytes of header, 4 for the length of the data and the exit's 5000.
  ASSERT_EQ(flow.size(), 5032u);
  EXPECT_EQ(flow[9], rriSEG_SECURITY);
  EXPECT_EQ(flow[10], rriTSH_CONFIRM);
  EXPECT_EQ(le32(flow.data() + 28), 5000u);
  EXPECT_EQ(std::string(flow.begin() + 32, flow.end()), std::string(5000, 'b'));
  // The closing STATUS has no error flag and so no code to pass on; the start reports the broken
  // exchange itself.
  EXPECT_EQ(rc, kNegotiation) << "the partner closed without an error";
}

TEST_F(InitiatorTest, ASecurityExitWithAnUnknownResponseEndsTheChannel) {
  // Starts true, so that the check below also fails when the peer did not get as far as its last
  // read.
  bool more = true;
  const uint32_t rc = start(with_security_exit(channel("BAD.EXIT", rrxCHLTYPE_SDR), "mR7"), [&](int fd) {
    agree(fd);
    auto next = read_segment(fd);
    more = !next.empty() && next[9] == rriSEG_SECURITY;
  });
  EXPECT_FALSE(more) << "nothing of the exit's is sent";
  EXPECT_EQ(rc, 0x20009190u) << std::hex << rc;
  // rc1 names the kind of exit and rc2 the reason it was called for, which shows that the very
  // first security call is the one that failed.
  EXPECT_EQ(code_.rc1, rriXK_SECURITY);
  EXPECT_EQ(code_.rc2, rriXR_INIT_SEC);
}

TEST_F(InitiatorTest, AClientWithoutAnExitTellsItsUserOnce) {
  // The segment's length depends on the level: 28 of header, 4 for the identifier, 12 for the user
  // and 12 for the password make the 56 of level 4, and level 7 sends 104 bytes more.
  struct Case {
    uint8_t fap;
    size_t length;
  } cases[] = {{7, 160}, {4, 56}};
  for (const Case &c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fap));
    std::vector<unsigned char> flow;
    const uint32_t rc = start(channel("CLIENT.CONN", rrxCHLTYPE_CLNTCONN), [&](int fd) {
      agree(fd, c.fap);
      flow = read_segment(fd);
    });
    // The peer closes after reading the user segment without sending a reply. A start that waited
    // for one would end with an error, so 0 shows that it does not.
    EXPECT_EQ(rc, 0u) << std::hex << rc;
    ASSERT_EQ(flow.size(), c.length);
    EXPECT_EQ(flow[9], rriSEG_USERID);
    EXPECT_EQ(std::string(flow.begin() + 28, flow.begin() + 32), "UID ");
    EXPECT_EQ(std::string(flow.begin() + 44, flow.begin() + 56), std::string(12, ' ')) << "no password";
    std::string user(reinterpret_cast<const char *>(flow.data() + 32), 12);
    // Whatever user runs the test, its name must arrive without lower case letters; the name
    // itself is not checked beyond being there.
    for (char ch : user) EXPECT_FALSE(ch >= 'a' && ch <= 'z') << user;
    EXPECT_FALSE(trim(user).empty());
  }
}

}  // namespace

namespace {

TEST_F(InitiatorTest, TheOfferedBatchLeavesRoomInTheQueueManagersUncommittedMessages) {
  // The channel asks for 50 each time. A limit of 10 lowers the offer to 7, a limit of 3 still
  // leaves a batch of 1, since an offer of 0 could move nothing, and 10000 does not restrict it.
  struct Case {
    int max_uncommitted, offered;
  } cases[] = {{10, 7}, {3, 1}, {10000, 50}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.max_uncommitted);
    // Changed before each start, because the start works out its offer on a connection made
    // afterwards.
    ASSERT_EQ(qm1_.kvqm({"alter", "QM1", "QMGR", "MAXUMSGS(" + std::to_string(c.max_uncommitted) + ")"}), 0);
    rrxCHANNEL_DEF d = channel("BATCHES", rrxCHLTYPE_SDR);
    d.BatchSize = 50;
    Offer first;
    // The result is ignored: the peer closes after the first offer, so the start has to fail, and
    // the offer is all that counts.
    start(d, [&](int fd) {
      first = parse(read_segment(fd));
      write_all(fd, header(rriSEG_STATUS, rriTSH_CLOSE, 28));
    });
    EXPECT_EQ(first.batch, c.offered);
  }
}

}  // namespace

namespace {

// The library's own responder, end message included.
TEST_F(ResponderTest, APartnerThatNamesNoChannelEndsWithTheTransportNamed) {
  // With the test's entry taken out, accepted_ stays untouched, and the outcome is seen through
  // last_responder_rc_ and the message log.
  zvo::comms::set_responder_entry(nullptr);
  const int fd = open();
  ASSERT_GE(fd, 0);
  write_all(fd, header(rriSEG_MESSAGE, 0, 48));
  read_segment(fd);
  ::close(fd);
  listener_.join();
  EXPECT_EQ(last_responder_rc_.load(), 0x20009228u);
  const std::string logs = all_logs(qm1_.root());
  EXPECT_NE(logs.find("DZO9228"), std::string::npos) << logs;
  EXPECT_NE(logs.find("TCP/IP"), std::string::npos) << logs;
}

}  // namespace

namespace {

TEST_F(ResponderTest, AServerWithAnExitLetsTheRequesterSpeakFirst) {
  // The exit runs inside this process, so it finds its log through the environment. The variable
  // is set before the responder's thread starts and removed after the join, so that it does not
  // change under a running thread.
  const std::string log = qm1_.root() + "/exit.log";
  ::setenv("ZVO_EXIT_LOG", log.c_str(), 1);
  rrxCHANNEL_DEF svr = channel("SECURE.SVR", rrxCHLTYPE_SVR, "partner(1414)");
  zvo::set_field(svr.ScyExit, "zvotstexit(TestExit)");
  zvo::set_field(svr.ScyData, "mR0");
  write_def("QM1", svr);
  const int fd = open();
  ASSERT_GE(fd, 0);
  Offer o;
  o.name = "SECURE.SVR";
  o.flags1 |= rriID1_REQUESTER | rriID1_SECURITY;
  write_all(fd, initial(o, rriTSH_CONFIRM));
  std::vector<unsigned char> in;
  // Sends each demand back as the new offer until an answer comes without the error flag or of
  // another type. Five passes bound the loop, so a responder that keeps asking fails the checks
  // below.
  for (int pass = 0; pass < 5; ++pass) {
    in = read_segment(fd);
    if (in.size() < 28 || in[9] != rriSEG_INITIAL || (in[10] & rriTSH_ERROR) == 0) break;
    Offer a = parse(in);
    // The answer's error bits are this side's to clear, and the two request flags are set again in
    // case the answer dropped them.
    a.err1 = a.err2 = a.err3 = 0;
    a.flags1 |= rriID1_REQUESTER | rriID1_SECURITY;
    write_all(fd, initial(a, rriTSH_CONFIRM));
  }
  ASSERT_GE(in.size(), 28u);
  EXPECT_EQ(in[9], rriSEG_SECURITY) << "the server's first security flow comes before any exit data";
  // The header and a 4 byte length with no room for data behind it. The server opens the exchange
  // with this in place of a final answer and leaves the first word to the requester.
  EXPECT_EQ(in.size(), 32u);
  // 28 of header, 4 for the length and 5 for the text make 37.
  auto mine = header(rriSEG_SECURITY, rriTSH_CONFIRM, 37);
  put_le32(mine.data() + 28, 5);
  std::memcpy(mine.data() + 32, "hello", 5);
  write_all(fd, mine);
  auto answer = read_segment(fd);
  ASSERT_GE(answer.size(), 32u);
  EXPECT_EQ(answer[9], rriSEG_SECURITY);
  // A STATUS without flags after the server's answer brings the exchange to its end, and the start
  // returns 0.
  write_all(fd, header(rriSEG_STATUS, 0, 28));
  read_segment(fd);  // the server's end
  ::close(fd);
  listener_.join();
  ::unsetenv("ZVO_EXIT_LOG");
  {
    std::lock_guard l(accepted_.m);
    EXPECT_EQ(accepted_.rc, 0) << std::hex << accepted_.rc;
    EXPECT_EQ(accepted_.sess_type, rriST_SERVER);
  }
  std::ifstream f(log);
  std::vector<int> reasons;
  // Each line begins with a word, the kind of exit and the reason. Only calls of the security kind
  // are kept, in the order they were made.
  for (std::string line; std::getline(f, line);) {
    std::istringstream words(line);
    std::string entry;
    int kind = 0, reason = 0;
    words >> entry >> kind >> reason;
    if (kind == rriXK_SECURITY) reasons.push_back(reason);
  }
  ASSERT_GE(reasons.size(), 2u);
  EXPECT_EQ(reasons.front(), rriXR_INIT);
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), rriXR_SEC_MSG), 1) << "called once, with the requester's data";
  // The server did not ask its exit to begin, which is what letting the requester speak first
  // means on this side.
  EXPECT_EQ(std::count(reasons.begin(), reasons.end(), rriXR_INIT_SEC), 0);
}

}  // namespace

namespace {

TEST_F(ResponderTest, AClientAndAChannelMustMeetTheirOwnKind) {
  write_def("QM1", channel("FOR.CLIENTS", rrxCHLTYPE_SVRCONN));
  write_def("QM1", channel("FOR.CHANNELS", rrxCHLTYPE_RCVR));
  // Each case breaks the rule from one side: an ordinary channel asks for a client's definition,
  // and a client asks for an ordinary receiver. Both must be refused alike.
  struct Case {
    const char *name;
    uint8_t flags1;
  } cases[] = {{"FOR.CLIENTS", rriID1_SEQ_NUMBERS}, {"FOR.CHANNELS", rriID1_SEQ_NUMBERS | rriID1_CLIENT}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    accepted_.done = false;
    const int fd = open();
    Offer o;
    o.name = c.name;
    o.flags1 = c.flags1;
    write_all(fd, initial(o, rriTSH_CONFIRM));
    auto end = read_segment(fd);
    ::close(fd);
    listener_.join();
    // 28 of header and 8 of error data, the least that can hold the code read at offset 32.
    ASSERT_GE(end.size(), 36u) << "the refusal carries its error";
    EXPECT_EQ(end[10] & (rriTSH_CLOSE | rriTSH_ERROR), rriTSH_CLOSE | rriTSH_ERROR);
    EXPECT_EQ(le32(end.data() + 32), 2u) << "the wire code of a type that does not fit";
    std::lock_guard l(accepted_.m);
    EXPECT_EQ(static_cast<uint32_t>(accepted_.rc), kWrongType);
  }
}

TEST_F(ResponderTest, AnOfferInACodePageThisSideCannotReadIsAnsweredWithItsOwn) {
  write_def("QM1", channel("TO.QM1", rrxCHLTYPE_RCVR));
  const int fd = open();
  Offer o;
  // Just the code page in the header changes; the one inside the initial data stays 819. Without a
  // code page it can read, the responder cannot trust the names in the offer.
  write_all(fd, initial(o, rriTSH_CONFIRM, 65000));
  auto ans = read_segment(fd);
  ASSERT_GE(ans.size(), 72u);
  EXPECT_EQ(ans[9], rriSEG_INITIAL);
  EXPECT_EQ(ans[10], rriTSH_ERROR);
  EXPECT_EQ(le16(ans.data() + 24), 819u) << "the answer is in this side's code page";
  // Offset 7 of the initial data is err2, the same byte that parse would give; it lies 28 bytes
  // further on in the segment.
  EXPECT_NE(ans[28 + 7] & rriIDE_CCSID, 0);
  // In this side's code page the offer is taken.
  write_all(fd, initial(o, rriTSH_CONFIRM));
  ans = read_segment(fd);
  ASSERT_EQ(ans.size(), 132u);
  EXPECT_EQ(ans[10], 0);
  write_all(fd, header(rriSEG_STATUS, rriTSH_CLOSE, 28));
  ::close(fd);
  listener_.join();
  std::lock_guard l(accepted_.m);
  EXPECT_EQ(accepted_.rc, 0) << std::hex << accepted_.rc;
  EXPECT_EQ(accepted_.name, "TO.QM1");
}

}  // namespace
