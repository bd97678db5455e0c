// Channel definitions defined, changed, copied, inquired and listed by real
// command messages against a real queue manager and its definition file;
// every refused request answered with its reason and nothing written.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "lib/common/fields.h"
#include "tests/lib/command/command_fixture.h"
#include "zvo/channel.h"
#include "zvo/command.h"

namespace zvo::test {
namespace {

constexpr int32_t kName = 3501, kType = 1511, kConName = 3506, kXmitQ = 3505, kBatch = 1502, kHeartbeat = 1563;

class ChannelDefinitions : public ::testing::Test {
 protected:
  CommandBench bench{"CHLDEFQM"};

  void SetUp() override {
    // The requester "tester" is an administrator through the product group.
    std::ofstream(bench.qm().root() + "/groups") << "zvo:x:4711:tester\n";
  }

  static Msg define(int32_t command, const std::string &name, int32_t type) {
    Msg m(command);
    m.string(kName, name).integer(kType, type);
    return m;
  }

  CommandBench::Outcome run(pcmPROCESSOR_FN fn, Msg &m) { return bench.run(fn, m); }

  // The definition as Inquire Channel answers it.
  Response inquire(const std::string &name, int32_t type = rrxCHLTYPE_SDR) {
    Msg q(pcmCMD_INQUIRE_CHANNEL);
    q.string(kName, name).integer(kType, type);
    auto o = run(pcmInquireChannel, q);
    EXPECT_EQ(o.result, 1u);
    EXPECT_EQ(o.responses.size(), 1u) << name;
    return o.responses.empty() ? Response{} : o.responses.back();
  }

  // The stored record, read from the file through the channel services.
  std::vector<unsigned char> stored(const std::string &name, const char *file = nullptr) {
    rrxERROR err{};
    cccWORK *w = nullptr;
    EXPECT_EQ(cccAllocWork(&err, &w), 0u);
    zvo::set_field(w->QMName, bench.qm().name());
    w->hConn = bench.hconn();
    rrxCHANNEL_FILE_HANDLE *h = nullptr;
    std::vector<unsigned char> buf(8000, 0);
    if (rrxOpenChannelDef(rrxOPEN_READ, 0, file, &h, w) == 0) {
      char key[20];
      zvo::set_field(key, name);
      uint16_t len = static_cast<uint16_t>(buf.size());
      if (rrxReadChannelDef(h, key, 0, &len, reinterpret_cast<rrxCHANNEL_DEF *>(buf.data()), w) != 0)
        buf.clear();
      else
        buf.resize(len);
      rrxCloseChannelDef(h, w);
    } else {
      buf.clear();
    }
    cccFreeWork(&w);
    return buf;
  }

  void create_sender(const std::string &name) {
    Msg m = define(pcmCMD_CREATE_CHANNEL, name, rrxCHLTYPE_SDR);
    m.string(kConName, "host.example(1414)").string(kXmitQ, "XMITQ.ONE");
    auto o = run(pcmCreateChannel, m);
    ASSERT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
    ASSERT_TRUE(o.responses.empty());
  }
};

TEST_F(ChannelDefinitions, CreateOnBuiltInDefaultsThenChangeCopyAndList) {
  // No default channels are in the file: the built-in defaults are the base.
  create_sender("TO.QM2");
  Response r = inquire("TO.QM2");
  EXPECT_EQ(r.header.Control, pcmCONTROL_LAST);
  EXPECT_EQ(r.text_of(kName), "TO.QM2");
  EXPECT_EQ(r.int_of(kType), rrxCHLTYPE_SDR);
  EXPECT_EQ(r.int_of(kBatch), 50);
  EXPECT_EQ(r.int_of(kHeartbeat), 300);
  EXPECT_EQ(r.int_of(1501), rrxTRPTYPE_LU62);
  EXPECT_EQ(r.text_of(kConName), "host.example(1414)");
  EXPECT_EQ(r.text_of(kXmitQ), "XMITQ.ONE");
  EXPECT_EQ(r.find(1508), nullptr) << "a sender has no put authority";
  EXPECT_EQ(r.text_of(3510), "") << "no send exits: a single blank";

  Msg ch = define(pcmCMD_CHANGE_CHANNEL, "TO.QM2", rrxCHLTYPE_SDR);
  ch.integer(kBatch, 75).integer(1562, 1);
  auto o = run(pcmChangeChannel, ch);
  ASSERT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  r = inquire("TO.QM2");
  EXPECT_EQ(r.int_of(kBatch), 75);
  EXPECT_EQ(r.int_of(1562), 1);
  EXPECT_EQ(r.text_of(kConName), "host.example(1414)") << "what was not given stays";

  Msg cp(pcmCMD_COPY_CHANNEL);
  cp.string(3007, "TO.QM2").string(3008, "TO.QM3").integer(kType, rrxCHLTYPE_SDR).string(kConName, "other(1)");
  o = run(pcmCopyChannel, cp);
  ASSERT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  r = inquire("TO.QM3");
  EXPECT_EQ(r.int_of(kBatch), 75);
  EXPECT_EQ(r.text_of(kConName), "other(1)");

  Msg names(pcmCMD_INQUIRE_CHANNEL_NAMES);
  names.string(kName, "TO.*");
  o = run(pcmInquireChannelNames, names);
  ASSERT_EQ(o.responses.size(), 1u);
  ASSERT_NE(o.responses[0].find(pcmPI_CHANNEL_NAMES), nullptr);
  EXPECT_EQ(o.responses[0].find(pcmPI_CHANNEL_NAMES)->items, (std::vector<std::string>{"TO.QM2", "TO.QM3"}));
  EXPECT_EQ(o.responses[0].header.Control, pcmCONTROL_LAST);

  // A generic inquiry answers one response per channel, the last one last.
  Msg q(pcmCMD_INQUIRE_CHANNEL);
  q.string(kName, "TO.*").int_list(pcmPI_CHANNEL_ATTRS, {kBatch}).integer(kType, rrxCHLTYPE_SDR);
  o = run(pcmInquireChannel, q);
  ASSERT_EQ(o.responses.size(), 2u);
  EXPECT_EQ(o.responses[0].header.Control, pcmCONTROL_NOT_LAST);
  EXPECT_EQ(o.responses[1].header.Control, pcmCONTROL_LAST);
  EXPECT_EQ(o.responses[1].header.SeqNumber, o.responses[0].header.SeqNumber + 1);
  EXPECT_EQ(o.responses[0].parms.size(), 2u) << "the selection and the name";
}

TEST_F(ChannelDefinitions, RefusedRequestsAnswerTheirReasonAndWriteNothing) {
  create_sender("EXISTING");
  struct Case {
    const char *what;
    pcmPROCESSOR_FN fn;
    Msg msg;
    std::vector<int32_t> reasons;
    int32_t parameter;  // 1012 of the first response, 0 for none
  };
  auto sdr = [](int32_t cmd, const char *name) { return define(cmd, name, rrxCHLTYPE_SDR); };
  std::vector<Case> cases;
  cases.push_back({"change of a channel that does not exist", pcmChangeChannel,
                   sdr(pcmCMD_CHANGE_CHANNEL, "NOT.THERE"), {4032}, 0});
  {
    Msg m(pcmCMD_CHANGE_CHANNEL);
    m.integer(kType, 1).string(kName, "EXISTING");
    cases.push_back({"type before name", pcmChangeChannel, m, {3035}, kName});
  }
  cases.push_back({"receiver attribute on a sender", pcmChangeChannel,
                   sdr(pcmCMD_CHANGE_CHANNEL, "EXISTING").integer(1544, 3), {4070}, 1544});
  cases.push_back({"client attribute on a sender", pcmChangeChannel,
                   sdr(pcmCMD_CHANGE_CHANNEL, "EXISTING").string(2015, "QM9"), {3015}, 2015});
  cases.push_back({"type 5 has no table", pcmCreateChannel, define(pcmCMD_CREATE_CHANNEL, "NEW.ONE", 5), {3034},
                   kType});
  cases.push_back({"replace of 2", pcmCreateChannel,
                   sdr(pcmCMD_CREATE_CHANNEL, "NEW.ONE").string(kConName, "h").string(kXmitQ, "Q").integer(1006, 2),
                   {3025}, 1006});
  cases.push_back({"create of an existing channel", pcmCreateChannel,
                   sdr(pcmCMD_CREATE_CHANNEL, "EXISTING").string(kConName, "h").string(kXmitQ, "Q"), {4042}, 0});
  cases.push_back({"replace by another type", pcmCreateChannel,
                   define(pcmCMD_CREATE_CHANNEL, "EXISTING", rrxCHLTYPE_RCVR).integer(1006, 1), {3034}, 0});
  cases.push_back({"two bad values draw two responses", pcmChangeChannel,
                   sdr(pcmCMD_CHANGE_CHANNEL, "EXISTING").integer(kBatch, 0).integer(1509, 99), {3037, 3043},
                   kBatch});
  cases.push_back({"negative values fail the range", pcmChangeChannel,
                   sdr(pcmCMD_CHANGE_CHANNEL, "EXISTING").integer(1505, -1), {3039}, 1505});
  cases.push_back({"mca name must be blank", pcmChangeChannel,
                   sdr(pcmCMD_CHANGE_CHANNEL, "EXISTING").string(3507, "X"), {4047}, 3507});
  cases.push_back({"blank connection name of a sender", pcmChangeChannel,
                   sdr(pcmCMD_CHANGE_CHANNEL, "EXISTING").string(kConName, " "), {4062}, kConName});
  cases.push_back({"sender without connection name", pcmCreateChannel,
                   sdr(pcmCMD_CREATE_CHANNEL, "NEW.ONE").string(kXmitQ, "Q"), {4061}, 0});
  cases.push_back({"sender without transmission queue", pcmCreateChannel,
                   sdr(pcmCMD_CREATE_CHANNEL, "NEW.ONE").string(kConName, "h"), {4045}, 0});
  cases.push_back({"generic transmission queue", pcmChangeChannel,
                   sdr(pcmCMD_CHANGE_CHANNEL, "EXISTING").string(kXmitQ, "Q*"), {4045}, kXmitQ});
  {
    Msg m(pcmCMD_COPY_CHANNEL);
    m.string(3007, "EXISTING").string(3008, "BAD NAME").integer(kType, 1);
    cases.push_back({"copy to a name that is not valid", pcmCopyChannel, m, {4044}, 3008});
  }
  {
    std::vector<std::string> items(10, std::string(100, 'E'));
    cases.push_back({"exit list of 1000 characters", pcmChangeChannel,
                     sdr(pcmCMD_CHANGE_CHANNEL, "EXISTING").string_list(3510, items, 100), {3067}, 3510});
  }
  {
    Msg m = define(pcmCMD_CHANGE_CHANNEL, "EXISTING", rrxCHLTYPE_RCVR);
    for (int i = 0; i < 22; ++i) m.integer(1544 + (i % 2), 1);
    cases.push_back({"receiver with 24 parameters", pcmChangeChannel, m, {3020}, 0});
  }
  const auto before = stored("EXISTING");
  ASSERT_FALSE(before.empty());
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto o = run(c.fn, c.msg);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.cc, pcmCC_FAILED);
    EXPECT_EQ(o.reason, pcmRC_COMMAND_FAILED);
    EXPECT_EQ(reasons(o), c.reasons);
    if (!o.responses.empty()) {
      EXPECT_EQ(o.responses[0].header.CompletionCode, pcmCC_FAILED);
      EXPECT_EQ(o.responses[0].int_of(pcmPI_PARAMETER_ID, 0), c.parameter);
    }
  }
  EXPECT_EQ(stored("EXISTING"), before) << "a refused request changed the definition";
  EXPECT_TRUE(stored("NEW.ONE").empty());
}

TEST_F(ChannelDefinitions, ExitListsMcaUserAndPasswordAsStoredAndAnswered) {
  Msg m = define(pcmCMD_CREATE_CHANNEL, "WITH.EXITS", rrxCHLTYPE_SDR);
  m.string(kConName, "h(1)")
      .string(kXmitQ, "XQ")
      .string_list(3509, {"exitA", " ", "exitC"}, 8)
      .string(3510, "sendx")
      .string_list(3511, {"rcv1", "receive2"}, 10)
      .string(3527, "abcd@efgh")
      .string(3517, "user1")
      .string(3518, "secret");
  auto o = run(pcmCreateChannel, m);
  ASSERT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));

  auto rec = stored("WITH.EXITS");
  ASSERT_GE(rec.size(), rrxCHANNEL_DEF_FIXED);
  const auto *d = reinterpret_cast<const rrxCHANNEL_DEF *>(rec.data());
  const std::string lists(reinterpret_cast<const char *>(rec.data()) + rrxCHANNEL_DEF_FIXED, d->ExitListsLen);
  EXPECT_EQ(lists, std::string("exitA\x02"
                               "exitC\x02\x01\x01"
                               "sendx\x02\x01\x01"
                               "rcv1\x02receive2\x02\x01\x01"));
  EXPECT_EQ(std::string(d->McaUser, 12), "abcd        ");
  EXPECT_EQ(d->LongMcaUserLen, 9);
  EXPECT_EQ(std::string(d->LongMcaUser, 9), "abcd@efgh");
  EXPECT_EQ(std::string(d->Password, 6), "secret") << "the service deciphers what it reads";

  Response r = inquire("WITH.EXITS");
  ASSERT_NE(r.find(3509), nullptr);
  EXPECT_EQ(r.find(3509)->items, (std::vector<std::string>{"exitA", "exitC"}));
  EXPECT_EQ(r.text_of(3510), "sendx");
  EXPECT_EQ(r.find(3511)->items, (std::vector<std::string>{"rcv1", "receive2"}));
  EXPECT_EQ(r.text_of(3518), "************") << "a stored password never leaves";
  EXPECT_EQ(r.text_of(3517), "user1");
  EXPECT_EQ(r.text_of(3527), "abcd@efgh");
  EXPECT_NE(r.text_of(2027), "") << "alteration date";

  // A change without exit parameters keeps the lists; an exit given as a
  // blank string empties its list.
  Msg ch = define(pcmCMD_CHANGE_CHANNEL, "WITH.EXITS", rrxCHLTYPE_SDR);
  ch.string(3510, " ").integer(kBatch, 9);
  o = run(pcmChangeChannel, ch);
  ASSERT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  rec = stored("WITH.EXITS");
  d = reinterpret_cast<const rrxCHANNEL_DEF *>(rec.data());
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.data()) + rrxCHANNEL_DEF_FIXED, d->ExitListsLen),
            std::string("exitA\x02"
                        "exitC\x02\x01\x01\x01\x01"
                        "rcv1\x02receive2\x02\x01\x01"));
}

TEST_F(ChannelDefinitions, TypesOfTheirOwnFileAndDefaults) {
  // A receiver needs no connection name; a client connection lives in the
  // client channel table only.
  Msg rcv = define(pcmCMD_CREATE_CHANNEL, "FROM.QM2", rrxCHLTYPE_RCVR);
  auto o = run(pcmCreateChannel, rcv);
  ASSERT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  Response r = inquire("FROM.QM2", rrxCHLTYPE_RCVR);
  EXPECT_EQ(r.int_of(1508), 1);
  EXPECT_EQ(r.int_of(1544), 10);

  Msg cl = define(pcmCMD_CREATE_CHANNEL, "CLIENT.ONE", rrxCHLTYPE_CLNTCONN);
  cl.string(kConName, "server(1414)").string(2015, "CHLDEFQM");
  o = run(pcmCreateChannel, cl);
  ASSERT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  EXPECT_TRUE(stored("CLIENT.ONE").empty());
  EXPECT_FALSE(stored("CLIENT.ONE", "*").empty());
  r = inquire("CLIENT.ONE", rrxCHLTYPE_CLNTCONN);
  EXPECT_EQ(r.text_of(2015), "CHLDEFQM");

  // The default sender itself may be stored without connection name and
  // transmission queue, and is then the base of new senders.
  Msg def = define(pcmCMD_CREATE_CHANNEL, "SYSTEM.DEF.SENDER", rrxCHLTYPE_SDR);
  def.integer(kBatch, 20).integer(kHeartbeat, 60);
  o = run(pcmCreateChannel, def);
  ASSERT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  create_sender("BASED.ON.DEF");
  r = inquire("BASED.ON.DEF");
  EXPECT_EQ(r.int_of(kBatch), 20);
  EXPECT_EQ(r.int_of(kHeartbeat), 60);

  // Inquire Channel Names of type 5 lists the definition file only.
  Msg names(pcmCMD_INQUIRE_CHANNEL_NAMES);
  names.string(kName, "*").integer(kType, 5);
  o = run(pcmInquireChannelNames, names);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].find(pcmPI_CHANNEL_NAMES)->items,
            (std::vector<std::string>{"BASED.ON.DEF", "FROM.QM2", "SYSTEM.DEF.SENDER"}));
}

TEST_F(ChannelDefinitions, InquiryRefusals) {
  create_sender("KNOWN");
  struct Case {
    const char *what;
    pcmPROCESSOR_FN fn;
    Msg msg;
    int32_t reason;
    int32_t parameter;
  };
  std::vector<Case> cases;
  {
    Msg m(pcmCMD_INQUIRE_CHANNEL);
    m.string(kName, "UNKNOWN").integer(kType, rrxCHLTYPE_SDR);
    cases.push_back({"exact name not there", pcmInquireChannel, m, 2085, 0});
  }
  {
    Msg m(pcmCMD_INQUIRE_CHANNEL_NAMES);
    m.string(kName, "UNKNOWN");
    cases.push_back({"exact name not there (names)", pcmInquireChannelNames, m, 4032, 0});
  }
  {
    Msg m(pcmCMD_INQUIRE_CHANNEL_NAMES);
    m.string(kName, "A+QMNAME+");
    cases.push_back({"placeholder refused by names", pcmInquireChannelNames, m, 4044, kName});
  }
  {
    Msg m(pcmCMD_INQUIRE_CHANNEL);
    m.string(kName, "KNOWN").integer(kType, 5).integer(kType, 5).integer(kType, 5);
    cases.push_back({"four parameters", pcmInquireChannel, m, 3020, 0});
  }
  {
    Msg m(pcmCMD_INQUIRE_CHANNEL);
    m.string(kName, "KNOWN").integer(kType, 12);
    cases.push_back({"unknown type", pcmInquireChannel, m, 3034, kType});
  }
  {
    Msg m(pcmCMD_INQUIRE_CHANNEL);
    m.string(kName, "KNOWN").int_list(pcmPI_CHANNEL_ATTRS, {kBatch, kBatch});
    cases.push_back({"duplicate selector", pcmInquireChannel, m, 3026, 0});
  }
  {
    Msg m(pcmCMD_INQUIRE_CHANNEL);
    m.string(kName, "KNOWN").raw({0, 0, 0, 0}, false);
    cases.push_back({"bytes left over", pcmInquireChannel, m, 3016, 0});
  }
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto o = run(c.fn, c.msg);
    EXPECT_EQ(o.result, 1u);
    EXPECT_EQ(o.cc, pcmCC_FAILED);
    ASSERT_EQ(o.responses.size(), 1u) << ::testing::PrintToString(reasons(o));
    EXPECT_EQ(o.responses[0].header.Reason, c.reason);
    EXPECT_EQ(o.responses[0].int_of(pcmPI_PARAMETER_ID, 0), c.parameter);
  }
  // A name with the placeholder is accepted by Inquire Channel (and matches
  // nothing here).
  Msg m(pcmCMD_INQUIRE_CHANNEL);
  m.string(kName, "A+QMNAME+").integer(kType, rrxCHLTYPE_CLUSSDR);
  auto o = run(pcmInquireChannel, m);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].header.Reason, 2085);
}

TEST_F(ChannelDefinitions, OnlyAdministratorsChangeChannels) {
  zvo::set_field(bench.request_md().UserIdentifier, "outsider");
  Msg m = define(pcmCMD_CREATE_CHANNEL, "NOT.ALLOWED", rrxCHLTYPE_RCVR);
  auto o = run(pcmCreateChannel, m);
  EXPECT_EQ(reasons(o), std::vector<int32_t>{pcmRC_NOT_AUTHORIZED});
  EXPECT_EQ(o.cc, pcmCC_FAILED);
  EXPECT_TRUE(stored("NOT.ALLOWED").empty());
  // A command script is not checked.
  bench.context().Flags |= pcmCTX_SCRIPT;
  o = run(pcmCreateChannel, m);
  EXPECT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  EXPECT_FALSE(stored("NOT.ALLOWED").empty());
}

TEST_F(ChannelDefinitions, DeleteFromEitherFile) {
  create_sender("GOING");
  Msg cl = define(pcmCMD_CREATE_CHANNEL, "CLIENT.GOING", rrxCHLTYPE_CLNTCONN);
  cl.string(kConName, "server(1414)");
  ASSERT_EQ(run(pcmCreateChannel, cl).cc, 0);

  Msg bad(pcmCMD_DELETE_CHANNEL);
  bad.string(kName, "GOING").integer(1526, 3);
  auto o = run(pcmDeleteChannel, bad);
  EXPECT_EQ(reasons(o), std::vector<int32_t>{3062});
  EXPECT_EQ(o.responses[0].int_of(pcmPI_PARAMETER_ID), 1526);
  EXPECT_FALSE(stored("GOING").empty());

  Msg del(pcmCMD_DELETE_CHANNEL);
  del.string(kName, "GOING");
  o = run(pcmDeleteChannel, del);
  EXPECT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  EXPECT_TRUE(o.responses.empty());
  EXPECT_TRUE(stored("GOING").empty());
  o = run(pcmDeleteChannel, del);
  EXPECT_EQ(o.cc, pcmCC_FAILED);
  EXPECT_EQ(reasons(o), std::vector<int32_t>{4032}) << "deleted once only";

  // The client channel table is chosen by the channel table parameter.
  Msg in_qm(pcmCMD_DELETE_CHANNEL);
  in_qm.string(kName, "CLIENT.GOING");
  EXPECT_EQ(run(pcmDeleteChannel, in_qm).cc, pcmCC_FAILED);
  EXPECT_FALSE(stored("CLIENT.GOING", "*").empty());
  Msg in_client(pcmCMD_DELETE_CHANNEL);
  in_client.string(kName, "CLIENT.GOING").integer(1526, 2);
  o = run(pcmDeleteChannel, in_client);
  EXPECT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  EXPECT_TRUE(stored("CLIENT.GOING", "*").empty());
}

TEST_F(ChannelDefinitions, ADefinitionWithExitListsIsDeletedWhole) {
  // Exit lists make the record longer than the fixed read buffer.
  Msg m = define(pcmCMD_CREATE_CHANNEL, "LONG.GOING", rrxCHLTYPE_SDR);
  m.string(kConName, "h(1)")
      .string(kXmitQ, "XQ")
      .string_list(3509, {"sendexit.one", "sendexit.two", "sendexit.three"}, 20)
      .string(3510, "msgexit.one")
      .string_list(3511, {"rcvexit.one", "rcvexit.two"}, 20);
  ASSERT_EQ(run(pcmCreateChannel, m).cc, 0);
  ASSERT_GT(stored("LONG.GOING").size(), rrxCHANNEL_DEF_BUFFER);

  Msg del(pcmCMD_DELETE_CHANNEL);
  del.string(kName, "LONG.GOING");
  auto o = run(pcmDeleteChannel, del);
  EXPECT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  EXPECT_TRUE(stored("LONG.GOING").empty()) << "a delete that answers success has deleted";
  o = run(pcmDeleteChannel, del);
  EXPECT_EQ(o.cc, pcmCC_FAILED);
  EXPECT_EQ(reasons(o), std::vector<int32_t>{4032});
}

TEST_F(ChannelDefinitions, ResetAndResolveRefusals) {
  struct Case {
    const char *what;
    pcmPROCESSOR_FN fn;
    Msg msg;
    int32_t reason, parameter;
  };
  std::vector<Case> cases;
  cases.push_back({"sequence number 0", pcmResetChannel,
                   std::move(Msg(pcmCMD_RESET_CHANNEL).string(kName, "ANY").integer(1514, 0)), 3030, 1514});
  cases.push_back({"sequence number 1000000000", pcmResetChannel,
                   std::move(Msg(pcmCMD_RESET_CHANNEL).string(kName, "ANY").integer(1514, 1000000000)), 3030, 1514});
  cases.push_back({"in doubt first", pcmResolveChannel,
                   std::move(Msg(pcmCMD_RESOLVE_CHANNEL).integer(1516, 1).string(kName, "ANY")), 3035, kName});
  cases.push_back({"in doubt 3", pcmResolveChannel,
                   std::move(Msg(pcmCMD_RESOLVE_CHANNEL).string(kName, "ANY").integer(1516, 3)), 3053, 1516});
  cases.push_back({"resolve without in doubt", pcmResolveChannel,
                   std::move(Msg(pcmCMD_RESOLVE_CHANNEL).string(kName, "ANY")), 3019, 0});
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto o = run(c.fn, c.msg);
    EXPECT_EQ(o.cc, pcmCC_FAILED);
    ASSERT_EQ(o.responses.size(), 1u) << ::testing::PrintToString(reasons(o));
    EXPECT_EQ(o.responses[0].header.Reason, c.reason);
    EXPECT_EQ(o.responses[0].int_of(pcmPI_PARAMETER_ID, 0), c.parameter);
  }
  // A reset of a defined channel is recorded for its next start.
  create_sender("TO.RESET");
  Msg reset(pcmCMD_RESET_CHANNEL);
  reset.string(kName, "TO.RESET").integer(1514, 5);
  auto o = run(pcmResetChannel, reset);
  EXPECT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  EXPECT_EQ(bench.context().LastReason, 0u);
}

TEST_F(ChannelDefinitions, DamagedExitListsCostOnlyTheExitAttributes) {
  create_sender("DAMAGED");
  // The stored lists lose their end bytes: six bytes, only five ends.
  rrxERROR err{};
  cccWORK *w = nullptr;
  ASSERT_EQ(cccAllocWork(&err, &w), 0u);
  zvo::set_field(w->QMName, bench.qm().name());
  w->hConn = bench.hconn();
  rrxCHANNEL_FILE_HANDLE *h = nullptr;
  ASSERT_EQ(rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &h, w), 0u);
  std::vector<unsigned char> rec(4000, 0);
  auto *d = reinterpret_cast<rrxCHANNEL_DEF *>(rec.data());
  char key[20];
  zvo::set_field(key, "DAMAGED");
  uint16_t len = static_cast<uint16_t>(rec.size());
  // A replacing write follows a read of the same record.
  ASSERT_EQ(rrxReadChannelDef(h, key, 0, &len, d, w), 0u);
  d->ExitListsLen = 6;
  std::memcpy(rec.data() + rrxCHANNEL_DEF_FIXED, "x\x01\x01\x01\x01\x01", 6);
  ASSERT_EQ(rrxWriteChannelDef(h, d, w), 0u);
  rrxCloseChannelDef(h, w);
  cccFreeWork(&w);

  Response r = inquire("DAMAGED");
  EXPECT_EQ(r.text_of(kConName), "host.example(1414)");
  EXPECT_EQ(r.find(3509), nullptr);
  EXPECT_EQ(r.find(3516), nullptr);
  // A change cannot rebuild lists it cannot split: an internal failure.
  Msg ch = define(pcmCMD_CHANGE_CHANNEL, "DAMAGED", rrxCHLTYPE_SDR);
  ch.integer(kBatch, 3);
  auto o = run(pcmChangeChannel, ch);
  ASSERT_EQ(reasons(o), std::vector<int32_t>{pcmRC_UNEXPECTED_ERROR});
  EXPECT_EQ(o.responses[0].int_of(pcmPI_ERROR_ID), (43 << 16) | 4);
  EXPECT_EQ(inquire("DAMAGED").int_of(kBatch), 50) << "nothing written";
}

TEST_F(ChannelDefinitions, ARecordLongerThanTheLocalBufferIsReadWhole) {
  // Nine receive exits of 100 characters: the record is far beyond 1788
  // bytes, so every read of it takes a buffer of the size reported.
  std::vector<std::string> exits;
  for (char c = 'a'; c < 'a' + 9; ++c) exits.push_back(std::string(100, c));
  Msg m = define(pcmCMD_CREATE_CHANNEL, "LONG.ONE", rrxCHLTYPE_SDR);
  m.string(kConName, "h(1)").string(kXmitQ, "XQ").string_list(3511, exits, 100);
  auto o = run(pcmCreateChannel, m);
  ASSERT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  ASSERT_GT(stored("LONG.ONE").size(), 2000u);

  Response r = inquire("LONG.ONE");
  ASSERT_NE(r.find(3511), nullptr);
  EXPECT_EQ(r.find(3511)->items, exits);

  // A change and a copy start from the whole record.
  Msg ch = define(pcmCMD_CHANGE_CHANNEL, "LONG.ONE", rrxCHLTYPE_SDR);
  ch.integer(kBatch, 7);
  ASSERT_EQ(run(pcmChangeChannel, ch).cc, 0);
  Msg cp(pcmCMD_COPY_CHANNEL);
  cp.string(3007, "LONG.ONE").string(3008, "LONG.TWO").integer(kType, rrxCHLTYPE_SDR);
  ASSERT_EQ(run(pcmCopyChannel, cp).cc, 0);
  r = inquire("LONG.TWO");
  EXPECT_EQ(r.int_of(kBatch), 7);
  ASSERT_NE(r.find(3511), nullptr);
  EXPECT_EQ(r.find(3511)->items, exits);

  // Walked by prefix, each long record is read again whole.
  Msg q(pcmCMD_INQUIRE_CHANNEL);
  q.string(kName, "LONG*").integer(kType, rrxCHLTYPE_SDR).int_list(pcmPI_CHANNEL_ATTRS, {3511});
  o = run(pcmInquireChannel, q);
  ASSERT_EQ(o.responses.size(), 2u) << ::testing::PrintToString(reasons(o));
  for (const auto &resp : o.responses) {
    ASSERT_NE(resp.find(3511), nullptr);
    EXPECT_EQ(resp.find(3511)->items, exits);
  }
  Msg names(pcmCMD_INQUIRE_CHANNEL_NAMES);
  names.string(kName, "LONG*");
  o = run(pcmInquireChannelNames, names);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].find(pcmPI_CHANNEL_NAMES)->items, (std::vector<std::string>{"LONG.ONE", "LONG.TWO"}));
}

}  // namespace
}  // namespace zvo::test
