// What the queue manager does on the way of a message, against a real
// queue manager: trigger messages, distribution lists and conversion on get.
#include <cstddef>

#include "tests/platform/qm/qm_helpers.h"
#include "tests/support/qm_fixture.h"
#include "zvo/cs.h"
#include "zvo/lpi.h"

namespace zvo::test {
namespace {

std::string in_ccsid(const std::string &text, uint32_t ccsid) {
  std::string out(text.size() * 4 + 8, '\0');
  uint32_t len = static_cast<uint32_t>(out.size());
  EXPECT_EQ(xcsConvertString(819, ccsid, text.data(), static_cast<uint32_t>(text.size()), out.data(), &len, 0),
            xcsRC_OK);
  out.resize(len);
  return out;
}

std::string field_text(const char *p, size_t n) {
  std::string s(p, n);
  return s.substr(0, s.find_last_not_of(' ') + 1);
}

class Delivery : public ::testing::Test {
 protected:
  void SetUp() override {
    qm_ = std::make_unique<QueueManagerProcess>("QMD");
    std::string out;
    for (auto args : std::vector<std::vector<std::string>>{
             {"define", "QMD", "qlocal", "Q1"},
             {"define", "QMD", "qlocal", "Q2"},
             {"define", "QMD", "qlocal", "XQ", "USAGE(XMITQ)", "INITQ(SYSTEM.CHANNEL.INITQ)", "TRIGDATA(TO.QM2)"},
             {"define", "QMD", "qremote", "RQ", "RNAME(FAR.Q)", "RQMNAME(QM2)", "XMITQ(XQ)"}})
      ASSERT_EQ(qm_->kvqm(args, &out), 0) << out;
  }
  int alter(const std::vector<std::string> &attrs) {
    std::vector<std::string> args{"alter", "QMD", "XQ"};
    args.insert(args.end(), attrs.begin(), attrs.end());
    std::string out;
    int rc = qm_->kvqm(args, &out);
    EXPECT_EQ(rc, 0) << out;
    return rc;
  }
  std::unique_ptr<QueueManagerProcess> qm_;
};

// Counts the trigger messages waiting on the initiation queue (and takes
// them off).
int triggers(Conn &c, KVHOBJ initq, std::string *queue = nullptr, std::string *data = nullptr) {
  int n = 0;
  for (;;) {
    auto g = c.get(initq, KVGMO_NO_SYNCPOINT, 1000);
    if (g.cc != KVCC_OK) break;
    ++n;
    EXPECT_EQ(std::string(g.md.Format, 8), KVFMT_TRIGGER);
    EXPECT_EQ(g.length, static_cast<int32_t>(sizeof(KVTM)));
    KVTM tm;
    std::memcpy(&tm, g.data.data(), std::min(g.data.size(), sizeof tm));
    if (queue) *queue = field_text(tm.QName, 48);
    if (data) *data = field_text(tm.TriggerData, 64);
  }
  return n;
}

TEST_F(Delivery, FirstTriggerGoesToTheInitiationQueueOnTheFirstMessageOnly) {
  alter({"TRIGGER(YES)", "TRIGTYPE(FIRST)"});
  Conn c("QMD");
  // Trigger messages go only to an initiation queue someone serves; what
  // waited for it triggers when it is opened.
  KVHOBJ xq = c.open("XQ", KVOO_OUTPUT | KVOO_INPUT_SHARED);
  ASSERT_EQ(c.put(xq, "waited").cc, KVCC_OK);
  EXPECT_EQ(c.depth("SYSTEM.CHANNEL.INITQ"), 0);
  KVHOBJ initq = c.open("SYSTEM.CHANNEL.INITQ", KVOO_INPUT_EXCLUSIVE | KVOO_FAIL_IF_QUIESCING);
  ASSERT_EQ(c.last.cc, KVCC_OK);
  EXPECT_EQ(triggers(c, initq), 1);
  ASSERT_EQ(c.get(xq).cc, KVCC_OK);

  ASSERT_EQ(c.put(xq, "first").cc, KVCC_OK);
  std::string queue, data;
  EXPECT_EQ(triggers(c, initq, &queue, &data), 1);
  EXPECT_EQ(queue, "XQ");
  EXPECT_EQ(data, "TO.QM2");
  ASSERT_EQ(c.put(xq, "second").cc, KVCC_OK);
  EXPECT_EQ(triggers(c, initq), 0);

  // Emptied, the queue triggers again; a put under syncpoint at its commit.
  while (c.get(xq).cc == KVCC_OK) {
  }
  ASSERT_EQ(c.put(xq, "third", KVPMO_SYNCPOINT).cc, KVCC_OK);
  EXPECT_EQ(triggers(c, initq), 0);
  c.commit();
  EXPECT_EQ(triggers(c, initq), 1);
  // Switching the trigger on while messages wait triggers too.
  alter({"TRIGGER(NO)"});
  alter({"TRIGGER(YES)"});
  EXPECT_EQ(triggers(c, initq), 1);
}

TEST_F(Delivery, EveryDepthAndPriorityTriggers) {
  Conn c("QMD");
  KVHOBJ initq = c.open("SYSTEM.CHANNEL.INITQ", KVOO_INPUT_SHARED);
  KVHOBJ xq = c.open("XQ", KVOO_OUTPUT | KVOO_INPUT_SHARED);
  struct Case {
    std::vector<std::string> attrs;
    std::vector<int32_t> priorities;  // of the messages put, one after the other
    std::vector<int> triggers_after;  // trigger messages after each put
  };
  // A depth trigger fires once: it switches the trigger off.
  const Case cases[] = {
      {{"TRIGGER(YES)", "TRIGTYPE(EVERY)"}, {0, 0, 0}, {1, 1, 1}},
      {{"TRIGGER(YES)", "TRIGTYPE(DEPTH)", "TRIGDPTH(2)"}, {0, 0, 0}, {0, 1, 0}},
      {{"TRIGGER(YES)", "TRIGTYPE(FIRST)", "TRIGMPRI(5)"}, {3, 6, 7}, {0, 1, 0}},
  };
  for (const auto &cs : cases) {
    SCOPED_TRACE(cs.attrs[1]);
    while (c.get(xq).cc == KVCC_OK) {
    }
    alter({"TRIGMPRI(0)"});
    alter(cs.attrs);
    for (size_t i = 0; i < cs.priorities.size(); ++i) {
      KVMD md = KVMD_DEFAULT;
      md.Priority = cs.priorities[i];
      ASSERT_EQ(c.put(xq, "m", KVPMO_NO_SYNCPOINT, &md).cc, KVCC_OK);
      EXPECT_EQ(triggers(c, initq), cs.triggers_after[i]) << "after put " << i;
    }
  }
}

// One list put to three destinations, one of which does not exist.
TEST_F(Delivery, DistributionListAnswersEachDestination) {
  struct PutRecord {
    uint8_t msg_id[24];
    uint8_t correl_id[24];
  };
  struct List {
    KVOD od;
    KVOR objects[3];
    KVRR responses[3];
  } list{};
  struct Options {
    KVPMO pmo;
    PutRecord records[3];
  } opts{};
  list.od = KVOD_DEFAULT;
  list.od.Version = KVOD_VERSION_2;
  list.od.RecsPresent = 3;
  list.od.ObjectRecOffset = offsetof(List, objects);
  list.od.ResponseRecOffset = offsetof(List, responses);
  const char *names[3] = {"Q1", "NO.SUCH.QUEUE", "Q2"};
  for (int i = 0; i < 3; ++i) {
    fill(list.objects[i].ObjectName, 48, names[i]);
    fill(list.objects[i].ObjectQMgrName, 48, "");
    std::memset(opts.records[i].correl_id, 'a' + i, 24);
  }
  opts.pmo = KVPMO_DEFAULT;
  opts.pmo.Version = KVPMO_VERSION_2;
  opts.pmo.Options = KVPMO_NO_SYNCPOINT;
  opts.pmo.RecsPresent = 3;
  opts.pmo.PutMsgRecFields = KVPMRF_MSG_ID | KVPMRF_CORREL_ID;
  opts.pmo.PutMsgRecOffset = offsetof(Options, records);
  Conn c("QMD");
  KVMD md = KVMD_DEFAULT;
  Outcome r;
  KVPUT1(c.h, &list.od, &md, &opts.pmo, 4, "list", &r.cc, &r.reason);
  EXPECT_RESULT(r, KVCC_WARNING, KVRC_MULTIPLE_REASONS);
  EXPECT_RESULT((Outcome{list.responses[0].CompCode, list.responses[0].Reason}), KVCC_OK, 0);
  EXPECT_RESULT((Outcome{list.responses[1].CompCode, list.responses[1].Reason}), KVCC_FAILED,
                KVRC_UNKNOWN_OBJECT_NAME);
  EXPECT_RESULT((Outcome{list.responses[2].CompCode, list.responses[2].Reason}), KVCC_OK, 0);
  EXPECT_EQ(list.od.KnownDestCount, 2);
  EXPECT_EQ(list.od.InvalidDestCount, 1);
  for (int i : {0, 2}) {
    KVHOBJ in = c.open(names[i], KVOO_INPUT_SHARED);
    auto g = c.get(in);
    EXPECT_EQ(g.data, "list");
    // Each destination has its record's correlation id, and its record
    // the message id the message got.
    EXPECT_EQ(std::memcmp(g.md.CorrelId, opts.records[i].correl_id, 24), 0);
    EXPECT_EQ(std::memcmp(g.md.MsgId, opts.records[i].msg_id, 24), 0);
    EXPECT_NE(opts.records[i].msg_id[0], 0);
  }
  // Every destination failing for one reason is that reason.
  list.od.RecsPresent = opts.pmo.RecsPresent = 2;
  fill(list.objects[0].ObjectName, 48, "NO.SUCH.ONE");
  KVPUT1(c.h, &list.od, &md, &opts.pmo, 4, "list", &r.cc, &r.reason);
  EXPECT_RESULT(r, KVCC_FAILED, KVRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(list.responses[0].Reason, KVRC_UNKNOWN_OBJECT_NAME);
  // Records that cannot be found are refused before anything is put.
  list.od.ObjectRecOffset = 0;
  KVPUT1(c.h, &list.od, &md, &opts.pmo, 4, "list", &r.cc, &r.reason);
  EXPECT_RESULT(r, KVCC_FAILED, KVRC_OBJECT_RECORDS_ERROR);

  // A list opened once and put to: the failed open answers for its
  // destination at every put.
  list.od.RecsPresent = opts.pmo.RecsPresent = 3;
  list.od.ObjectRecOffset = offsetof(List, objects);
  fill(list.objects[0].ObjectName, 48, "Q1");
  KVHOBJ h = KVHO_UNUSABLE_HOBJ;
  KVOPEN(c.h, &list.od, KVOO_OUTPUT, &h, &r.cc, &r.reason);
  EXPECT_RESULT(r, KVCC_WARNING, KVRC_MULTIPLE_REASONS);
  EXPECT_EQ(list.responses[1].Reason, KVRC_UNKNOWN_OBJECT_NAME);
  ASSERT_NE(h, KVHO_UNUSABLE_HOBJ);
  struct PutOptions {
    KVPMO pmo;
    PutRecord records[3];
    KVRR responses[3];
  } popts{};
  popts.pmo = opts.pmo;
  popts.pmo.PutMsgRecOffset = offsetof(PutOptions, records);
  popts.pmo.ResponseRecOffset = offsetof(PutOptions, responses);
  for (int i = 0; i < 3; ++i) std::memset(popts.records[i].correl_id, 'x' + i, 24);
  KVPUT(c.h, h, &md, &popts.pmo, 6, "opened", &r.cc, &r.reason);
  EXPECT_RESULT(r, KVCC_WARNING, KVRC_MULTIPLE_REASONS);
  EXPECT_EQ(popts.responses[0].CompCode, KVCC_OK);
  EXPECT_EQ(popts.responses[1].Reason, KVRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(popts.responses[2].CompCode, KVCC_OK);
  for (int i : {0, 2}) {
    KVHOBJ in = c.open(names[i], KVOO_INPUT_SHARED);
    auto g = c.get(in);
    EXPECT_EQ(g.data, "opened");
    EXPECT_EQ(std::memcmp(g.md.CorrelId, popts.records[i].correl_id, 24), 0);
  }
  EXPECT_RESULT(c.close(h), KVCC_OK, 0);
}

TEST_F(Delivery, ConversionOnGetAndOfMessagesThatGrew) {
  Conn c("QMD");
  KVHOBJ q1 = c.open("Q1", KVOO_OUTPUT | KVOO_INPUT_SHARED | KVOO_BROWSE);
  auto put = [&](KVHOBJ o, const std::string &data, int32_t ccsid, const char *format) {
    KVMD md = KVMD_DEFAULT;
    md.CodedCharSetId = ccsid;
    std::memcpy(md.Format, format, 8);
    ASSERT_EQ(c.put(o, data, KVPMO_NO_SYNCPOINT, &md).cc, KVCC_OK);
  };
  auto get = [&](KVHOBJ o, int32_t ccsid, int32_t buffer, int32_t options = KVGMO_CONVERT) {
    KVMD want = KVMD_DEFAULT;
    want.CodedCharSetId = ccsid;
    return c.get(o, options, buffer, &want);
  };

  put(q1, in_ccsid("Hello, World", 500), 500, KVFMT_STRING);
  auto g = get(q1, 819, 100);
  EXPECT_RESULT(g, KVCC_OK, 0);
  EXPECT_EQ(g.data, "Hello, World");
  EXPECT_EQ(g.md.CodedCharSetId, 819);

  // A format the queue manager cannot convert, a code page without a
  // conversion: the data as it is, with a warning.
  put(q1, in_ccsid("bytes", 500), 500, KVFMT_NONE);
  g = get(q1, 819, 100);
  EXPECT_RESULT(g, KVCC_WARNING, KVRC_FORMAT_ERROR);
  EXPECT_EQ(g.data, in_ccsid("bytes", 500));
  EXPECT_EQ(g.md.CodedCharSetId, 500);
  put(q1, in_ccsid("text", 500), 500, KVFMT_STRING);
  g = get(q1, 4242, 100);
  EXPECT_RESULT(g, KVCC_WARNING, KVRC_NOT_CONVERTED);

  // A message that fits only unconverted comes back whole and unconverted,
  // and off the queue, for vpiConvertData with a larger buffer.
  std::string ebcdic = in_ccsid("d\xE9j\xE0 vu", 500);
  put(q1, ebcdic, 500, KVFMT_STRING);
  g = get(q1, 1208, static_cast<int32_t>(ebcdic.size()));
  EXPECT_RESULT(g, KVCC_WARNING, KVRC_CONVERTED_MSG_TOO_BIG);
  EXPECT_EQ(g.data, ebcdic);
  EXPECT_EQ(c.depth("Q1"), 0);
  std::vector<char> big(64);
  std::memcpy(big.data(), g.data.data(), g.data.size());
  int32_t length = g.length, warning = -1;
  Outcome r;
  vpiConvertData(c.h, KVENC_NATIVE, 1208, KVGMO_CONVERT, &g.md, big.data(), &length, 64, &r.cc, &r.reason, &warning);
  EXPECT_RESULT(r, KVCC_OK, 0);
  EXPECT_EQ(warning, 0);
  EXPECT_EQ(std::string(big.data(), static_cast<size_t>(length)), "d\xC3\xA9j\xC3\xA0 vu");
  EXPECT_EQ(g.md.CodedCharSetId, 1208);

  // A transmission message keeps its headers; only the data behind them is
  // converted, and the embedded descriptor tells so.
  KVHOBJ rq = c.open("RQ", KVOO_OUTPUT);
  put(rq, in_ccsid("remote text", 500), 500, KVFMT_STRING);
  KVHOBJ xq = c.open("XQ", KVOO_INPUT_SHARED | KVOO_BROWSE);
  auto raw = c.get(xq, KVGMO_BROWSE_FIRST, 1000);
  ASSERT_EQ(raw.cc, KVCC_OK);
  g = get(xq, 819, 1000);
  ASSERT_EQ(g.cc, KVCC_OK) << g.reason;
  EXPECT_EQ(std::string(g.md.Format, 8), KVFMT_XMIT_Q_HEADER);
  ASSERT_EQ(g.data.size(), KVXMIT_HEADERS_LENGTH + std::string("remote text").size());
  EXPECT_EQ(g.data.substr(0, KVXQH_LENGTH), raw.data.substr(0, KVXQH_LENGTH));
  KVMD1 inner;
  std::memcpy(&inner, g.data.data() + KVXQH_LENGTH, sizeof inner);
  EXPECT_EQ(inner.CodedCharSetId, 819);
  EXPECT_EQ(std::string(inner.Format, 8), KVFMT_STRING);
  EXPECT_EQ(g.data.substr(KVXMIT_HEADERS_LENGTH), "remote text");
  // The rest of the embedded descriptor is as it was put.
  inner.CodedCharSetId = 500;
  EXPECT_EQ(std::memcmp(&inner, raw.data.data() + KVXQH_LENGTH, sizeof inner), 0);
}

}  // namespace
}  // namespace zvo::test
