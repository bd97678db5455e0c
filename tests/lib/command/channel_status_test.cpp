// Inquire Channel Status against real entries of the shared status table:
// which attributes each instance answers, the public status, the filters
// and the refusals.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/common/fields.h"
#include "tests/lib/command/command_fixture.h"
#include "zvo/channel.h"
#include "zvo/command.h"

namespace zvo::test {
namespace {

// Puts real entries into the shared status table, sets their fields directly and checks what
// Inquire Channel Status answers for them. claim() builds a channel definition in memory, adds an
// entry for it and keeps the entry together with its work; status() then runs the command through
// the bench. ids_of() reduces a response to its parameter ids, so that a comparison checks their
// order as well as their presence. The last test claims nothing: it writes synchronisation records
// and asks for saved instances. TearDown must end the claimed entries before it releases the works
// that added them.
std::vector<int32_t> ids_of(const Response &r) {
  std::vector<int32_t> out;
  for (const auto &p : r.parms) out.push_back(p.id);
  return out;
}

class ChannelStatus : public ::testing::Test {
 protected:
  CommandBench bench{"STATQM"};
  // The fixture's own work; the saved-instances test also writes its records through it.
  cccWORK *work_ = nullptr;
  // Holds each work made by claim(), even one whose entry could not be added, so that TearDown
  // frees them all. claimed_ has only the entries that were really added.
  std::vector<cccWORK *> owners_;
  std::vector<std::pair<rrxSTATUS_ENTRY *, cccWORK *>> claimed_;

  void SetUp() override {
    rrxERROR err{};
    ASSERT_EQ(cccAllocWork(&err, &work_), 0u);
    // The name and the subpool are put into the work before it is used to reach the status table,
    // and claim() keeps the same order.
    zvo::set_field(work_->QMName, bench.qm().name());
    ASSERT_EQ(kvzSubpoolForQM(bench.qm().name().c_str(), &work_->Subpool), 0u);
    ASSERT_EQ(rrxAccessStatusTable(1, work_), 0u);
  }
  void TearDown() override {
    // The instances end, so that the queue manager's stop has none to end.
    for (auto [e, w] : claimed_) {
      // A test may leave the entry ready or disabled, so its state is set to stopped before the
      // delete, which gets the same work that added it.
      rrxSTATUS_SYNC(e)->State = rriSTATE_STOPPED;
      rriDeleteStatusEntry(e, w);
    }
    for (cccWORK *w : owners_) {
      // The table is released through the work, so this has to come before the work is freed.
      rrxReleaseStatusTable(w);
      cccFreeWork(&w);
    }
    rrxReleaseStatusTable(work_);
    cccFreeWork(&work_);
  }

  // Returns the new entry, or null when it could not be added. The checks inside are EXPECT
  // because ASSERT cannot be used in a function that returns a value, so callers test the pointer
  // before they use it.
  rrxSTATUS_ENTRY *claim(const std::string &name, int32_t type, const std::string &xmitq) {
    // A sender's claim waits until its transmission queue can be opened.
    if (!xmitq.empty() && !bench.queue_exists(xmitq)) bench.define_local(xmitq);
    // A plain byte array has no alignment of its own, and the definition structure is laid over
    // it.
    alignas(8) unsigned char buf[rrxCHANNEL_DEF_BUFFER] = {};
    auto *d = reinterpret_cast<rrxCHANNEL_DEF *>(buf);
    d->Version = rrxCHANNEL_DEF_VERSION;
    zvo::set_field(d->ChannelName, name);
    d->ChlType = type;
    d->TransportType = rrxTRPTYPE_TCP;
    zvo::set_field(d->XmitQ, xmitq);
    zvo::set_field(d->ConName, "partner(1414)");
    zvo::set_field(d->QMName, "");
    // The batch size 40 and the heartbeat 120 come back as attributes 1502 and 1563 in the first
    // test, so change them together.
    d->BatchSize = 40;
    d->HeartbeatInterval = 120;
    d->NonPersistentMsgSpeed = 2;
    d->ShortRetryCount = 10;
    d->LongRetryCount = 20;
    d->SeqNumberWrap = 999999999;
    d->MCAType = rrxMCATYPE_THREAD;
    // Six end marks follow the fixed part, and this length has to match them.
    d->ExitListsLen = 6;
    std::memset(buf + rrxCHANNEL_DEF_FIXED, rrxEXIT_LIST_END, 6);
    // Each instance has a work of its own, as each channel thread does.
    rrxERROR err{};
    cccWORK *w = nullptr;
    EXPECT_EQ(cccAllocWork(&err, &w), 0u);
    owners_.push_back(w);
    zvo::set_field(w->QMName, bench.qm().name());
    EXPECT_EQ(kvzSubpoolForQM(bench.qm().name().c_str(), &w->Subpool), 0u);
    EXPECT_EQ(rrxAccessStatusTable(1, w), 0u);
    rrxSTATUS_ENTRY *e = nullptr;
    EXPECT_EQ(rriAddStatusEntry(d, rriADD_CHANNEL, &e, w), 0u) << std::hex << w->ErrorBlock.RetCode;
    if (e != nullptr) claimed_.emplace_back(e, w);
    return e;
  }

  CommandBench::Outcome status(Msg &m) { return bench.run(pcmInquireChannelStatus, m); }
};

TEST_F(ChannelStatus, CurrentInstancesAnswerTheirAttributes) {
  rrxSTATUS_ENTRY *sdr = claim("TO.QM2", rrxCHLTYPE_SDR, "XQ.TWO");
  rrxSTATUS_ENTRY *svc = claim("CLIENTS", rrxCHLTYPE_SVRCONN, "");
  ASSERT_NE(sdr, nullptr);
  ASSERT_NE(svc, nullptr);
  // This points into the shared entry itself, so the next inquiry sees each value written here
  // without any channel program running.
  rrxSYNC *s = rrxSTATUS_SYNC(sdr);
  s->State = rriSTATE_READY;
  s->Msgs = 17;
  s->BytesSent = 4096;
  s->Indoubt = 'Y';
  // The owner must be alive, or the walk frees the entry.
  ASSERT_EQ(s->OwnerPid, ::getpid());
  s->OwnerTid = 3;
  // Eight hexadecimal digits for the process, eight for the thread and the closing null make 17.
  // Process 4660 with thread 3 gives 0000123400000003.
  char owner[17];
  std::snprintf(owner, sizeof owner, "%08X%08X", static_cast<unsigned>(::getpid()), 3u);
  // Each byte is answered as two digits, so these eight come back as the text 0123456789ABCDEF
  // under 3532.
  const uint8_t luwid[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  std::memcpy(s->CurLUWID, luwid, 8);

  // Without a selection: the identity of each instance and its status.
  Msg all(pcmCMD_INQUIRE_CHANNEL_STATUS);
  all.string(3501, "*");
  auto o = status(all);
  EXPECT_EQ(o.result, 1u);
  EXPECT_EQ(o.cc, 0);
  ASSERT_EQ(o.responses.size(), 2u);
  EXPECT_EQ(o.responses[0].header.Control, pcmCONTROL_NOT_LAST);
  EXPECT_EQ(o.responses[1].header.Control, pcmCONTROL_LAST);
  // The order of the two instances is not assumed, so the sender is looked up by name. The pointer
  // leads into o.responses and must not be used once o is assigned again.
  const Response *to = nullptr;
  for (const auto &r : o.responses) {
    // The server connection was claimed without a transmission queue, yet it must answer 3505 like
    // the sender.
    EXPECT_EQ(ids_of(r), (std::vector<int32_t>{3501, 3505, 3506, 1523, 1511, 1527}));
    EXPECT_EQ(r.int_of(1523), pcmINSTANCE_CURRENT);
    if (r.text_of(3501) == "TO.QM2") to = &r;
  }
  ASSERT_NE(to, nullptr);
  EXPECT_EQ(to->text_of(3505), "XQ.TWO");
  EXPECT_EQ(to->text_of(3506), "partner(1414)");
  EXPECT_EQ(to->int_of(1527), 3) << "running";

  // A selection of two: the identity, the two, and the status.
  Msg two(pcmCMD_INQUIRE_CHANNEL_STATUS);
  two.string(3501, "TO.QM2").int_list(1524, {1534, 3532});
  o = status(two);
  ASSERT_EQ(o.responses.size(), 1u);
  // The answer keeps the command's own order, not that of the selection: 1534 was asked for first
  // but comes last, and 3532 stands before the status 1527.
  EXPECT_EQ(ids_of(o.responses[0]), (std::vector<int32_t>{3501, 3505, 3506, 1523, 1511, 3532, 1527, 1534}));
  EXPECT_EQ(o.responses[0].int_of(1534), 17);
  EXPECT_EQ(o.responses[0].text_of(3532), "0123456789ABCDEF");

  // Everything: the owner in hexadecimal; a server connection answers only
  // the rows it has.
  Msg every(pcmCMD_INQUIRE_CHANNEL_STATUS);
  every.string(3501, "*").int_list(1524, {pcmPI_ALL});
  o = status(every);
  ASSERT_EQ(o.responses.size(), 2u);
  for (const auto &r : o.responses) {
    if (r.text_of(3501) == "TO.QM2") {
      // The sender answers 30 parameters where the server connection below answers 19, so a new
      // attribute changes one or both of these checks.
      EXPECT_EQ(r.parms.size(), 30u);
      EXPECT_EQ(r.int_of(1528), 1) << "in doubt";
      EXPECT_EQ(r.int_of(1535), 4096);
      EXPECT_EQ(r.int_of(1502), 40);
      EXPECT_EQ(r.int_of(1563), 120);
      EXPECT_EQ(r.text_of(3530), owner);
      EXPECT_EQ(r.int_of(1542), 3) << "owned";
    } else {
      EXPECT_EQ(ids_of(r), (std::vector<int32_t>{3501, 3505, 3506, 1523, 1511, 1527, 3524, 3525, 1534, 1535, 1536,
                                                  1563, 3528, 3529, 1538, 1539, 3530, 1542, 1543}));
    }
  }

  // A disabled instance is answered as retrying while it is owned.
  s->State = rriSTATE_DISABLED;
  Msg one(pcmCMD_INQUIRE_CHANNEL_STATUS);
  one.string(3501, "TO.QM2");
  o = status(one);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].int_of(1527), 4);
  // The state stays DISABLED and only the owned flag goes, which turns the public status from 4
  // into 6. The cast is there because the complement is an int.
  sdr->EntryFlags &= static_cast<uint8_t>(~rriSF_OWNED);
  o = status(one);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].int_of(1527), 6);
}

TEST_F(ChannelStatus, FiltersAndRefusals) {
  // With one current instance in the table, the cases that end in 3065 show that the request
  // excluded it, not that the table was empty.
  ASSERT_NE(claim("TO.QM2", rrxCHLTYPE_SDR, "XQ.TWO"), nullptr);
  struct Case {
    const char *what;
    Msg msg;
    // The parameter is the id that the refusal must name. 0 stands for a response that names none,
    // as it is the default given to int_of below.
    int32_t reason, parameter;
  };
  std::vector<Case> cases;
  cases.push_back({"transmission queue filter that does not match",
                   std::move(Msg(pcmCMD_INQUIRE_CHANNEL_STATUS).string(3501, "*").string(3505, "XQ.OTHER")), 3065,
                   0});
  cases.push_back({"name that matches nothing", std::move(Msg(pcmCMD_INQUIRE_CHANNEL_STATUS).string(3501, "NONE*")),
                   3065, 0});
  cases.push_back({"instance type not known",
                   std::move(Msg(pcmCMD_INQUIRE_CHANNEL_STATUS).string(3501, "*").integer(1523, 1013)), 3064, 1523});
  // 1502 is answered as an attribute in the test above, but it is not accepted as a parameter of
  // the request.
  cases.push_back({"a parameter of another command",
                   std::move(Msg(pcmCMD_INQUIRE_CHANNEL_STATUS).string(3501, "*").integer(1502, 5)), 3035, 1502});
  // A blank inside the name makes it invalid, so 3501 is named as the fault. NONE* is a valid name
  // that just matches nothing and gets 3065.
  cases.push_back({"name that is not valid", std::move(Msg(pcmCMD_INQUIRE_CHANNEL_STATUS).string(3501, "A B")),
                   4044, 3501});
  cases.push_back({"no saved status yet",
                   std::move(Msg(pcmCMD_INQUIRE_CHANNEL_STATUS).string(3501, "*").integer(1523, 1012)), 3065, 0});
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto o = status(c.msg);
    EXPECT_EQ(o.cc, pcmCC_FAILED);
    ASSERT_EQ(o.responses.size(), 1u);
    EXPECT_EQ(o.responses[0].header.Reason, c.reason);
    EXPECT_EQ(o.responses[0].int_of(pcmPI_PARAMETER_ID, 0), c.parameter);
  }
  // The filter that matches.
  Msg m(pcmCMD_INQUIRE_CHANNEL_STATUS);
  // Both filters have to match the instance: the generic name and the exact transmission queue.
  m.string(3501, "TO.*").string(3505, "XQ.TWO");
  auto o = status(m);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].header.Reason, 0);
}


TEST_F(ChannelStatus, SavedInstancesComeFromTheSynchronisationRecords) {
  // The records are written with the bench's connection, so the KVCMIT on that connection below
  // covers them.
  work_->hConn = bench.hconn();
  rrxSYNC_HANDLE *h = nullptr;
  ASSERT_EQ(rrxOpenSync(rrxOPEN_UPDATE, 0, &h, work_), 0u) << std::hex << work_->ErrorBlock.RetCode;
  auto record = [](const char *xq, const char *chl, const char *addr, int32_t type, uint8_t state) {
    rrxSYNC r;
    // Clears the whole record, so that fields not set here are 0 and no stray bytes are written.
    std::memset(&r, 0, sizeof r);
    zvo::set_field(r.XmitQ, xq);
    zvo::set_field(r.Channel, chl);
    zvo::set_field(r.Address, addr);
    r.Indoubt = 'N';
    r.Length = rrxSYNC_FIXED_LENGTH;
    r.ChlType = type;
    r.State = state;
    r.LstSeqNo = 41;
    return r;
  };
  rrxSYNC sdr = record("XQ.TWO", "TO.QM2", "QM2", rrxCHLTYPE_SDR, rriSTATE_DISABLED);
  rrxSYNC svc = record("", "CLIENTS", "client.host", rrxCHLTYPE_SVRCONN, rriSTATE_READY);
  ASSERT_EQ(rrxWriteSync(h, &sdr, rrxSW_RECEIVER, work_), 0u) << std::hex << work_->ErrorBlock.RetCode;
  ASSERT_EQ(rrxWriteSync(h, &svc, rrxSW_RECEIVER, work_), 0u) << std::hex << work_->ErrorBlock.RetCode;
  int32_t cc = 0, reason = 0;
  KVCMIT(bench.hconn(), &cc, &reason);
  ASSERT_EQ(cc, 0);
  ASSERT_EQ(rrxCloseSync(h, work_), 0u);

  Msg m(pcmCMD_INQUIRE_CHANNEL_STATUS);
  // The type has to be asked for: without 1523 the first test gets current instances.
  m.string(3501, "*").integer(1523, pcmINSTANCE_SAVED).int_list(1524, {pcmPI_ALL});
  auto o = status(m);
  ASSERT_EQ(o.cc, 0);
  ASSERT_EQ(o.responses.size(), 2u);
  EXPECT_EQ(o.responses[1].header.Control, pcmCONTROL_LAST);
  for (const auto &r : o.responses) {
    EXPECT_EQ(r.int_of(1523), pcmINSTANCE_SAVED);
    if (r.text_of(3501) == "TO.QM2") {
      // Even with all attributes asked for, a saved sender answers these twelve, without the
      // message and byte counts 1534 and 1535 of a current one.
      EXPECT_EQ(ids_of(r), (std::vector<int32_t>{3501, 3505, 3506, 1523, 1511, 1528, 1529, 3531, 1531, 1532, 3532,
                                                  1527}));
      // This is the same answer that a current disabled entry gives once it is no longer owned.
      EXPECT_EQ(r.int_of(1527), 6) << "a saved disabled channel is stopped";
      EXPECT_EQ(r.int_of(1529), 41);
      EXPECT_EQ(r.text_of(3506), "QM2");
    } else {
      // For a saved server connection the request for everything adds nothing to the six identity
      // and status parameters.
      EXPECT_EQ(ids_of(r), (std::vector<int32_t>{3501, 3505, 3506, 1523, 1511, 1527}));
    }
  }
}

}  // namespace
}  // namespace zvo::test
