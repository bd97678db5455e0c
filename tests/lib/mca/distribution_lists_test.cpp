// The destinations of a distribution-list message that a list put could
// not reach, against a real queue manager: each failed one dead-lettered
// with its own reason and the ids of its own record, or put again on its
// own; the ones that were reached are left alone.
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/lib/mca/flow_support.h"

using namespace flowtest;

namespace {

// TARGET and OTHER can be reached and DLQ catches the rest. D0 to D4 and NOSUCH, which the tests
// also name, are not defined here, so a put to NOSUCH keeps failing however often it is tried.
class DistributionListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KVNOSTANZACACHE", "1", 1);
    for (const char *q : {"TARGET", "OTHER", "DLQ"}) ASSERT_EQ(qm_.kvqm({"define", "QM1", "qlocal", q}), 0);
    ASSERT_EQ(qm_.kvqm({"alter", "QM1", "QMGR", "DEADQ(DLQ)"}), 0);
    ::now = static_cast<int32_t>(::time(nullptr));
  }
  // TearDown runs before the fixture's members are destroyed, so the shared memory goes while the
  // qm_ object still exists.
  void TearDown() override { kvzRemoveQMSharedMem("QM1"); }
  zvo::test::QueueManagerProcess qm_{"QM1"};
};

KVOR object(const std::string &q) {
  KVOR o;
  zvo::set_field(o.ObjectName, q);
  zvo::set_field(o.ObjectQMgrName, "QM1");
  return o;
}

// Padding to exactly 24 characters lets the ids be laid end to end as fixed-width records:
// msg_id(3) is "ID-3" followed by 20 dots, and record i starts at byte 24 * i.
std::string msg_id(int i) {
  std::string id = "ID-" + std::to_string(i);
  id.resize(24, '.');
  return id;
}

// dest keeps the full 48 characters of the header field, padding included, so it has to be
// compared with a padded name.
struct DeadLetter {
  int32_t reason = 0;
  std::string dest, msg_id, data;
};

// Everything on the dead-letter queue, in order.
std::vector<DeadLetter> dead_letters(KVHCONN h) {
  // The loop ends at the first get that does not complete with KVCC_OK, so it drains the queue and
  // one case's dead letters cannot be counted in the next.
  std::vector<DeadLetter> all;
  for (;;) {
    Got g = get_message(h, "DLQ");
    if (g.cc != KVCC_OK) break;
    KVDLH dlh{};
    if (g.data.size() < sizeof dlh) break;
    std::memcpy(&dlh, g.data.data(), sizeof dlh);
    // The reason and the destination come from the dead-letter header, but the id comes from the
    // message descriptor; data is whatever follows the header.
    all.push_back({dlh.Reason, std::string(dlh.DestQName, 48), std::string(reinterpret_cast<const char *>(g.md.MsgId), 24),
                   std::string(g.data.begin() + sizeof dlh, g.data.end())});
  }
  return all;
}

TEST_F(DistributionListTest, OnlyTheFailedDestinationsAreDeadLetteredEachWithItsOwnReasonAndId) {
  const std::vector<std::string> queues{"D0", "D1", "D2", "D3", "D4"};
  std::vector<KVOR> objects;
  std::string put_records;
  for (size_t i = 0; i < queues.size(); ++i) {
    objects.push_back(object(queues[i]));
    put_records += msg_id(static_cast<int>(i));
  }
  // reason is the result of the list put as a whole. It decides how the response records are read:
  // with KVRC_MULTIPLE_REASONS each record speaks for its own destination, and with another reason
  // that one reason applies to all five, even where the records say 0. The last record of the
  // first case has completion code 1, not KVCC_FAILED, and counts as reached.
  struct Case {
    const char *name;
    std::vector<KVRR> responses;  // empty: none given
    int32_t reason;
    std::vector<int32_t> want;    // reason per destination, 0 = not dead-lettered
  } cases[] = {
      {"two of five failed",
       {{0, 0}, {KVCC_FAILED, KVRC_Q_FULL}, {0, 0}, {KVCC_FAILED, KVRC_UNKNOWN_OBJECT_NAME}, {1, 2049}},
       KVRC_MULTIPLE_REASONS,
       {0, KVRC_Q_FULL, 0, KVRC_UNKNOWN_OBJECT_NAME, 0}},
      {"no response records: all with the list's reason", {}, KVRC_Q_FULL,
       {KVRC_Q_FULL, KVRC_Q_FULL, KVRC_Q_FULL, KVRC_Q_FULL, KVRC_Q_FULL}},
      {"records given but one reason for all", {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}, KVRC_Q_FULL,
       {KVRC_Q_FULL, KVRC_Q_FULL, KVRC_Q_FULL, KVRC_Q_FULL, KVRC_Q_FULL}},
  };
  Work w("QM1");
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    KVMD md = KVMD_DEFAULT;
    std::memcpy(md.Format, KVFMT_STRING, 8);
    std::string data = "one for many";
    // The cases share one Work, so the flag is cleared first; otherwise the check after the loop
    // could pass on what an earlier case had set.
    w.work->WorkFlags &= ~cccWF_DLQ_USED;
    // KVPMRF_MSG_ID declares that a put record holds a message id and nothing else, which is how
    // put_records was built: 5 records of 24 bytes, 120 in all.
    ASSERT_EQ(rriAddDLQMessageList(w.work, &md, data.data(), static_cast<uint32_t>(data.size()),
                                   static_cast<uint32_t>(objects.size()), KVPMRF_MSG_ID, 0, objects.data(),
                                   put_records.data(), c.responses.empty() ? nullptr : c.responses.data(), c.reason),
              0u)
        << std::hex << w.code();
    w.commit();
    std::vector<DeadLetter> got = dead_letters(w.work->hConn);
    // The iterator moves only when a dead letter was expected, so this also checks that they
    // arrive in destination order. In the first case it stops on D1 and D3 and must then be at the
    // end; a surplus message would leave it short of that.
    std::vector<DeadLetter>::const_iterator it = got.begin();
    for (size_t i = 0; i < queues.size(); ++i) {
      if (c.want[i] == 0) continue;
      ASSERT_NE(it, got.end()) << "destination " << i << " was not dead-lettered";
      EXPECT_EQ(it->dest, padded(queues[i]));
      EXPECT_EQ(it->reason, c.want[i]);
      EXPECT_EQ(it->msg_id, msg_id(static_cast<int>(i))) << "the destination's own record gives the id";
      EXPECT_EQ(it->data, data);
      ++it;
    }
    EXPECT_EQ(it, got.end()) << "a destination that was reached was dead-lettered too";
    EXPECT_NE(w.work->WorkFlags & cccWF_DLQ_USED, 0u);
  }
}

// The first call claims one object record but passes no array, the second passes no message
// descriptor. Both must be refused before anything is put, which the depth of 0 confirms.
TEST_F(DistributionListTest, RecordsThatAreNotThereAreRefused) {
  Work w("QM1");
  KVMD md = KVMD_DEFAULT;
  char data[] = "x";
  EXPECT_EQ(rriAddDLQMessageList(w.work, &md, data, 1, 1, 0, 0, nullptr, nullptr, nullptr, KVRC_Q_FULL),
            cccRC_BAD_BLOCK);
  EXPECT_EQ(rriAddDLQMessageList(w.work, nullptr, data, 1, 0, 0, 0, nullptr, nullptr, nullptr, KVRC_Q_FULL),
            cccRC_BAD_BLOCK);
  EXPECT_EQ(depth(w.work->hConn, "DLQ"), 0);
}

// A transmission message of a list: transmission-queue header, embedded
// descriptor, distribution header with one object record per queue, data.
std::vector<uint8_t> list_message(const std::vector<std::string> &queues, const std::string &data) {
  // The formats form a chain: the embedded descriptor names the distribution header, and that
  // header names the format of the data behind it.
  KVXQH xqh = KVXQH_DEFAULT;
  KVMD1 md = KVMD1_DEFAULT;
  std::memcpy(md.Format, KVFMT_DIST_HEADER, 8);
  md.Persistence = KVPER_NOT_PERSISTENT;
  KVDH dh = KVDH_DEFAULT;
  std::memcpy(dh.Format, KVFMT_STRING, 8);
  dh.CodedCharSetId = 819;
  dh.RecsPresent = static_cast<int32_t>(queues.size());
  dh.ObjectRecOffset = KVDH_LENGTH;
  // The length covers the header and its object records but not the data. With three queues it is
  // KVDH_LENGTH + 3 * sizeof(KVOR), which is also where the data begins, since the records follow
  // the header directly.
  dh.StrucLength = static_cast<int32_t>(KVDH_LENGTH + queues.size() * sizeof(KVOR));
  std::vector<uint8_t> m(sizeof xqh + sizeof md);
  std::memcpy(m.data(), &xqh, sizeof xqh);
  std::memcpy(m.data() + sizeof xqh, &md, sizeof md);
  const auto *d = reinterpret_cast<const uint8_t *>(&dh);
  m.insert(m.end(), d, d + sizeof dh);
  for (const std::string &q : queues) {
    const KVOR o = object(q);
    const auto *p = reinterpret_cast<const uint8_t *>(&o);
    m.insert(m.end(), p, p + sizeof o);
  }
  m.insert(m.end(), data.begin(), data.end());
  return m;
}

std::vector<std::string> texts(KVHCONN h, const std::string &q) {
  std::vector<std::string> all;
  for (Got g = get_message(h, q); g.cc == KVCC_OK; g = get_message(h, q))
    all.emplace_back(g.data.begin(), g.data.end());
  return all;
}

TEST_F(DistributionListTest, FailedDestinationsArePutAgainOneByOneAndOnlyTheUnreachableOnesAreDeadLettered) {
  Work w("QM1");
  FakeSession session;
  // The put-again path takes its retry limits from the session's channel definition; a small count
  // and interval keep the retries for NOSUCH short.
  session.def.MsgRetryCount = 2;
  session.def.MsgRetryInterval = 1;
  w.work->pSess = &session.sess;
  const std::string data = "to each";
  struct Case {
    const char *name;
    std::vector<KVRR> responses;
    int32_t cc, reason;
    std::vector<std::string> on_target, on_other;
    std::set<std::string> dead;  // destination queues on the dead-letter queue
  } cases[] = {
      // TARGET was reached by the list put and is not put again; OTHER
      // failed for a reason that has passed and arrives now.
      {"per-destination results",
       {{0, 0}, {KVCC_FAILED, KVRC_Q_FULL}, {KVCC_FAILED, KVRC_UNKNOWN_OBJECT_NAME}},
       KVCC_WARNING, KVRC_MULTIPLE_REASONS, {}, {data}, {padded("NOSUCH")}},
      // Without response records every destination failed with the list
      // put's result.
      {"one result for all", {}, KVCC_FAILED, KVRC_Q_FULL, {data}, {data}, {padded("NOSUCH")}},
  };
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The message is built afresh for each case because the call is given a writable pointer to
    // it.
    std::vector<uint8_t> m = list_message({"TARGET", "OTHER", "NOSUCH"}, data);
    ASSERT_EQ(rriAddMessageListErr(w.work, m.data(), static_cast<uint32_t>(m.size()), rriPUTAUT_DEFAULT,
                                   c.responses.empty() ? nullptr : c.responses.data(), c.cc, c.reason),
              0u)
        << std::hex << w.code();
    w.commit();
    EXPECT_EQ(texts(w.work->hConn, "TARGET"), c.on_target);
    EXPECT_EQ(texts(w.work->hConn, "OTHER"), c.on_other);
    std::set<std::string> dead;
    for (const DeadLetter &d : dead_letters(w.work->hConn)) {
      dead.insert(d.dest);
      EXPECT_EQ(d.data, data) << "the distribution header does not travel with a single destination's message";
      // The reason is that of the new attempt, not of the list put: in the second case the list
      // failed with KVRC_Q_FULL, yet NOSUCH is dead-lettered as an unknown name.
      EXPECT_EQ(d.reason, KVRC_UNKNOWN_OBJECT_NAME);
    }
    EXPECT_EQ(dead, c.dead);
  }
}

TEST_F(DistributionListTest, AListWhoseRecordsDoNotFitIsKeptWholeOnTheDeadLetterQueue) {
  Work w("QM1");
  std::vector<uint8_t> m = list_message({"TARGET", "OTHER"}, "data");
  // Claims a third record that is not there.
  KVDH dh;
  // The distribution header starts right behind the transmission header and descriptor. It is
  // copied out, changed and copied back, with StrucLength still counting two records, so the
  // claimed third would reach past the header's own length.
  std::memcpy(&dh, m.data() + KVXMIT_HEADERS_LENGTH, sizeof dh);
  dh.RecsPresent = 3;
  std::memcpy(m.data() + KVXMIT_HEADERS_LENGTH, &dh, sizeof dh);
  ASSERT_EQ(rriAddMessageListErr(w.work, m.data(), static_cast<uint32_t>(m.size()), rriPUTAUT_DEFAULT, nullptr,
                                 KVCC_FAILED, KVRC_Q_FULL),
            0u);
  w.commit();
  EXPECT_EQ(depth(w.work->hConn, "TARGET"), 0);
  EXPECT_EQ(depth(w.work->hConn, "OTHER"), 0);
  Got g = get_message(w.work->hConn, "DLQ");
  ASSERT_EQ(g.cc, KVCC_OK);
  KVDLH dlh{};
  ASSERT_GE(g.data.size(), sizeof dlh);
  std::memcpy(&dlh, g.data.data(), sizeof dlh);
  EXPECT_EQ(dlh.Reason, KVRC_OBJECT_RECORDS_ERROR);
  // A dead-letter header takes the place of the transmission headers; the distribution header,
  // both object records and the four bytes of data must all follow it.
  EXPECT_EQ(g.data.size(), sizeof dlh + m.size() - KVXMIT_HEADERS_LENGTH) << "the message is kept whole";
}

}  // namespace
