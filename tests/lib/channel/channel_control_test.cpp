// Channel control against a running queue manager: channel events read back
// from the event queue, channel command messages, channels started as real
// processes and stopped through their status entries and control pipes,
// the stop of all channels, and channel status saved across a restart.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "lib/channel/channel_commands.h"
#include "tests/lib/channel/control_support.h"
#include "zvo/mca.h"

namespace {

using chtest::ControlTest;
using chtest::Pcf;

// Two kinds of code meet here: kNotActive has the leading hex digit 1, the others 2. The stop
// event test below shows what that digit does, as a pending 0x10009533 gives an event with cc 1
// and a pending 0x20009206 one with cc 2.
constexpr uint32_t kBadBlock = 0x20809700, kInUse = 0x20009514, kNotFound = 0x20009519, kNotActive = 0x10009533,
                   kClientConn = 0x20009502;

using chtest::pad;

// The channel calls take a name as 20 bytes filled up with blanks. start_request and record copy
// exactly 20 bytes out of the result, so it must never come back shorter.
std::string name20(const std::string &s) { return pad(s, 20); }

// ---------------------------------------------------------------- events

TEST(ChannelEventHelpers, MapChannelReasonAndGetLen) {
  // Codes with an event reason of their own get that reason, and two different codes may share one
  // (4032). 0x20006026 passes through unchanged, while an unlisted code and 0 both end at 2195.
  struct {
    uint32_t code, reason;
  } map[] = {{0x20009403, 4085}, {0x20006026, 0x20006026}, {0x10009533, 4064}, {0x20809903, 4042},
             {0x20009519, 4032}, {0x20809901, 4032},       {0x20009999, 2195}, {0, 2195}};
  for (auto &m : map) EXPECT_EQ(MapChannelReason(m.code), m.reason) << std::hex << m.code;
  // The length stops after the last byte that is neither blank nor NUL, whatever the mix: the
  // eight bytes of "AB  \0\0 \0" give 2. A blank inside the text counts, so "A B     " gives 3,
  // and a full field with no terminator gives its whole size.
  struct {
    const char *field;
    uint32_t n, len;
  } lens[] = {{"        ", 8, 0}, {"AB  \0\0 \0", 8, 2}, {"A B     ", 8, 3}, {"ABCDEFGH", 8, 8}, {"", 0, 0}};
  for (auto &l : lens) EXPECT_EQ(GetLen(l.n, l.field), l.len) << l.field;
}

TEST_F(ControlTest, AnEventWithoutStatusEntryCarriesOnlyTheNames) {
  ASSERT_EQ(rriEvent(rriEVT_STARTED, 0, name20("TO.QM2").c_str(), nullptr, work_, nullptr), 0u);
  // events() takes the messages off the event queue, so each call sees just what was raised since
  // the last one. The loops in the tests below depend on that when they expect one event per
  // round.
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  const Pcf &p = ev[0];
  EXPECT_TRUE(p.well_formed);
  EXPECT_EQ(p.type, rriPCF_TYPE_EVENT);
  EXPECT_EQ(p.length, 36);
  EXPECT_EQ(p.command, rriCMD_CHANNEL_EVENT);
  EXPECT_EQ(p.control, rriPCF_CONTROL_LAST);
  EXPECT_EQ(p.reason, rriEVT_STARTED);
  EXPECT_EQ(p.cc, 0);
  EXPECT_EQ(p.ids(), (std::vector<int32_t>{2015, 3501}));
  EXPECT_EQ(p.parms[0].text, "QM1");
  EXPECT_EQ(p.parms[1].text, "TO.QM2");
}

// The parameter list itself shows which entry fields were set: 3505 appears for a transmission
// queue and 3506 for a connection name, and a field of blanks leaves its parameter out instead of
// sending an empty text.
TEST_F(ControlTest, AnEntrysQueueAndConnectionAreSentTrimmedAndOnlyWhenSet) {
  struct Case {
    std::string xmitq, conname;
    std::vector<int32_t> ids;
    std::string q_text, c_text;
  } cases[] = {
      {"", "host(1414)", {2015, 3501, 3506}, "", "host(1414)"},
      {"XQ", "", {2015, 3501, 3505}, "XQ", ""},
      {"XQ", "h", {2015, 3501, 3505, 3506}, "XQ", "h"},
  };
  for (const Case &c : cases) {
    // The entry lives on the stack and is not in the status table, which is enough because
    // rriEvent reads the one it is handed. Its text fields are filled with blanks first, since the
    // values copied in bring no terminator with them.
    rrxSTATUS_ENTRY e{};
    std::memset(rrxSTATUS_SYNC(&e)->XmitQ, ' ', 48);
    std::memset(e.ConName, ' ', 264);
    std::memcpy(rrxSTATUS_SYNC(&e)->XmitQ, c.xmitq.data(), c.xmitq.size());
    std::memcpy(e.ConName, c.conname.data(), c.conname.size());
    ASSERT_EQ(rriEvent(rriEVT_ACTIVATED, 0, name20("CH").c_str(), nullptr, work_, &e), 0u);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_TRUE(ev[0].well_formed);
    EXPECT_EQ(ev[0].ids(), c.ids) << c.xmitq << "/" << c.conname;
    if (auto *q = ev[0].find(3505)) {
      EXPECT_EQ(q->text, c.q_text);
    }
    if (auto *n = ev[0].find(3506)) {
      EXPECT_EQ(n->text, c.c_text);
    }
  }
}

// With qualifier 0 the event works one out. An entry in retry gives 9 and a disabled one 10;
// without an entry a pending 0x20009206 gives 8, while no error or 0x10009533 gives 7. A qualifier
// passed in wins over the entry: 10 stays 10 although the state is retry, which alone would give
// 9.
TEST_F(ControlTest, StopEventsCarryTheirQualifierAndTheWholePendingError) {
  struct Case {
    uint32_t qualifier;
    int state;  // entry state, -1 no entry
    uint32_t pending;
    int32_t want_qualifier, want_cc;
  } cases[] = {
      {0, rriSTATE_RETRY, 0, 9, 0},       {0, rriSTATE_DISABLED, 0, 10, 0}, {0, -1, 0, 7, 0},
      {0, -1, 0x20009206, 8, 2},          {0, -1, 0x10009533, 7, 1},        {10, rriSTATE_RETRY, 0, 10, 0},
  };
  for (const Case &c : cases) {
    rrxSTATUS_ENTRY e{};
    std::memset(e.ConName, ' ', 264);
    std::memset(rrxSTATUS_SYNC(&e)->XmitQ, ' ', 48);
    if (c.state >= 0) rrxSTATUS_SYNC(&e)->State = static_cast<uint8_t>(c.state);
    // The pending error is read from the work block, so it is emptied in each round. Otherwise the
    // 0x10009533 of the fifth case would still be there in the sixth, which expects 0 in parameter
    // 1013.
    work_->ErrorBlock = rrxERROR{};
    if (c.pending != 0) rrxError(&work_->ErrorBlock, c.pending, 11, 22, rrxLEN_STRING, "one", rrxLEN_STRING, "two", 0, nullptr);
    ASSERT_EQ(rriEvent(rriEVT_STOPPED, c.qualifier, name20("CH").c_str(), nullptr, work_, c.state >= 0 ? &e : nullptr), 0u);
    auto ev = events();
    ASSERT_EQ(ev.size(), 1u);
    const Pcf &p = ev[0];
    EXPECT_TRUE(p.well_formed);
    EXPECT_EQ(p.cc, c.want_cc);
    // The list is the same for every case: the error's code, two numbers and three texts are sent
    // even when nothing is pending. Parameters 3505 and 3506 are absent because the entry, where
    // there is one, has blank fields.
    EXPECT_EQ(p.ids(), (std::vector<int32_t>{2015, 3501, 1020, 1013, 1070, 1071, 3026, 3027, 3028}));
    EXPECT_EQ(p.find(1020)->value, c.want_qualifier) << c.state << " " << std::hex << c.pending;
    EXPECT_EQ(static_cast<uint32_t>(p.find(1013)->value), c.pending);
    if (c.pending != 0) {
      // The arguments of rrxError come back in order: 11 and 22 belong to 1070 and 1071, the three
      // texts to 3026 to 3028. The third was given as length 0 with a null pointer and arrives as
      // an empty text, not as a missing parameter.
      EXPECT_EQ(p.find(1070)->value, 11);
      EXPECT_EQ(p.find(3026)->text, "one");
      EXPECT_EQ(p.find(3028)->text, "");
    }
  }
  work_->ErrorBlock = rrxERROR{};

  // The longest event there is: every text at its full length.
  rrxSTATUS_ENTRY e{};
  // No field holds a blank, so nothing can be trimmed: 264 bytes of connection name, 48 of queue
  // name, three error texts of 255 and a channel name of exactly 20 characters.
  std::memset(e.ConName, 'c', 264);
  std::memset(rrxSTATUS_SYNC(&e)->XmitQ, 'q', 48);
  std::string t(255, 't');
  rrxError(&work_->ErrorBlock, 0x20009206, 1, 2, 255, t.c_str(), 255, t.c_str(), 255, t.c_str());
  ASSERT_EQ(rriEvent(rriEVT_STOPPED, 0, "CCCCCCCCCCCCCCCCCCCC", nullptr, work_, &e), 0u);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].well_formed);
  // As long as an event gets, but for the blanks after this queue
  // manager's short name.
  EXPECT_EQ(ev[0].bytes, 36u + rriEVENT_PARMS_MAX - (68 - 24));
  EXPECT_EQ(ev[0].find(3028)->text, t);
  EXPECT_EQ(ev[0].find(3506)->text.size(), 264u);
}

// The second argument of rriEvent changes its meaning with the reason: here it is the channel type
// sent as 1511, for a conversion error the reason sent as 1072. The pending codes go through the
// mapping tested above, so 0x20009403 arrives as 4085 and 0x20009519 as 4032. The number 77 is
// sent as 1070 with the first and left out with the second.
TEST_F(ControlTest, AutoDefinitionAndConversionEventsCarryTheirOwnParameters) {
  rrxError(&work_->ErrorBlock, 0x20009403, 77, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  ASSERT_EQ(rriEvent(rriEVT_AUTO_DEF_ERROR, rrxCHLTYPE_RCVR, name20("AUTO").c_str(), nullptr, work_, nullptr), 0u);
  work_->ErrorBlock = rrxERROR{};
  rrxError(&work_->ErrorBlock, 0x20009519, 77, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  ASSERT_EQ(rriEvent(rriEVT_AUTO_DEF_ERROR, rrxCHLTYPE_RCVR, name20("AUTO").c_str(), nullptr, work_, nullptr), 0u);
  work_->ErrorBlock = rrxERROR{};
  ASSERT_EQ(rriEvent(rriEVT_CONVERSION_ERROR, 2110, name20("CONV").c_str(), "KVSTR   ", work_, nullptr), 0u);
  auto ev = events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].ids(), (std::vector<int32_t>{2015, 3501, 1013, 1070, 1511, 3506}));
  EXPECT_EQ(ev[0].find(1013)->value, 4085);
  EXPECT_EQ(ev[0].find(1070)->value, 77);
  EXPECT_EQ(ev[0].find(1511)->value, rrxCHLTYPE_RCVR);
  EXPECT_EQ(ev[1].ids(), (std::vector<int32_t>{2015, 3501, 1013, 1511, 3506}));
  EXPECT_EQ(ev[1].find(1013)->value, 4032);
  EXPECT_EQ(ev[2].ids(), (std::vector<int32_t>{2015, 3501, 1072, 3533}));
  EXPECT_EQ(ev[2].find(1072)->value, 2110);
  EXPECT_EQ(ev[2].find(3533)->text, "KVSTR");
}

// The two cases end differently. An unknown reason is an error, both returned and left in the
// error block, while a missing connection is passed over with 0. The handle is put back before
// events() looks at the queue, which must have stayed empty in both cases.
TEST_F(ControlTest, NoEventWithoutConnectionOrForAReasonNotKnown) {
  EXPECT_EQ(rriEvent(9999, 0, name20("CH").c_str(), nullptr, work_, nullptr), kBadBlock);
  EXPECT_EQ(work_->ErrorBlock.RetCode, kBadBlock);
  work_->ErrorBlock = rrxERROR{};
  uint32_t h = work_->hConn;
  work_->hConn = cccNO_CONNECTION;
  EXPECT_EQ(rriEvent(rriEVT_STARTED, 0, name20("CH").c_str(), nullptr, work_, nullptr), 0u);
  work_->hConn = h;
  EXPECT_TRUE(events().empty());
}

// ------------------------------------------------------- command messages

TEST_F(ControlTest, StartRequestsAreWrittenAsOneNameOrAListOfOne) {
  std::string name = name20("TO.QM2");
  ASSERT_EQ(rriWriteChannelCommand(name.c_str(), rriCHANNEL_INITQ, rriCMD_START_CHANNEL, work_), 0u);
  // The caller passes the same command code both times; this flag alone turns the second request
  // into the cluster form with a list. It is cleared right after the call, since it stays in the
  // work block until somebody resets it.
  std::atomic_ref<uint32_t>(work_->WorkFlags).fetch_or(cccWF_CLUSTER_DEF);
  ASSERT_EQ(rriWriteChannelCommand(name.c_str(), rriCHANNEL_INITQ, rriCMD_START_CHANNEL, work_), 0u);
  std::atomic_ref<uint32_t>(work_->WorkFlags).fetch_and(~cccWF_CLUSTER_DEF);
  auto got = drain(rriCHANNEL_INITQ);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::string(got[0].md.Format, 8), "KVADMIN ");
  EXPECT_EQ(got[0].md.MsgType, KVMT_DATAGRAM);
  Pcf one = chtest::parse_pcf(got[0].data), list = chtest::parse_pcf(got[1].data);
  // 36 bytes of header, 20 of parameter head and 20 of name make 76. The list form below has one
  // more word in its head, the count of names, and so comes to 80.
  EXPECT_EQ(one.bytes, 76u);
  EXPECT_TRUE(one.well_formed);
  EXPECT_EQ(one.type, rriPCF_TYPE_COMMAND);
  EXPECT_EQ(one.command, rriCMD_START_CHANNEL);
  ASSERT_EQ(one.parms.size(), 1u);
  EXPECT_EQ(one.parms[0].id, rriPI_CHANNEL_NAME);
  EXPECT_EQ(one.parms[0].text, name) << "all 20 bytes, blanks included";
  EXPECT_EQ(list.bytes, 80u);
  EXPECT_EQ(list.command, rriCMD_START_CLUSTER_CHANNELS);
  ASSERT_EQ(list.parms.size(), 1u);
  EXPECT_EQ(list.parms[0].type, rriPCF_STRING_LIST);
  EXPECT_EQ(list.parms[0].value, 1);
  EXPECT_EQ(list.parms[0].text, name);
}

TEST_F(ControlTest, NoticesGoToTheClusterCommandQueueAndUnknownCodesPutNothing) {
  std::string name = name20("CL.SDR");
  for (int32_t code : {rriCMD_REPOS_CLUSSDR_ENDED, rriCMD_REPOS_RESET_CHANNEL, rriCMD_REPOS_CLQMGR_TBD})
    ASSERT_EQ(rriWriteChannelCommand(name.c_str(), rriCLUSTER_COMMAND_QUEUE, code, work_), 0u) << code;
  // Neither code may be written as a notice. The drain below finds just the three messages of the
  // first loop, which shows that a refused code is turned down before anything is put.
  for (int32_t code : {1009, rriCMD_STOP_CHANNEL}) {
    // The error block is emptied in each round so that the check of RetCode sees the error of this
    // code and not the one left by the code before.
    work_->ErrorBlock = rrxERROR{};
    EXPECT_EQ(rriWriteChannelCommand(name.c_str(), rriCLUSTER_COMMAND_QUEUE, code, work_), kBadBlock) << code;
    EXPECT_EQ(work_->ErrorBlock.RetCode, kBadBlock);
  }
  auto got = drain(rriCLUSTER_COMMAND_QUEUE);
  ASSERT_EQ(got.size(), 3u);
  std::vector<int32_t> codes;
  for (auto &g : got) {
    Pcf p = chtest::parse_pcf(g.data);
    EXPECT_EQ(p.bytes, 76u);
    codes.push_back(p.command);
  }
  EXPECT_EQ(codes, (std::vector<int32_t>{1006, 1007, 1027}));
  work_->ErrorBlock = rrxERROR{};
  EXPECT_EQ(rriWriteChannelCommand(name.c_str(), "NO.SUCH.QUEUE", rriCMD_REPOS_CLQMGR_TBD, work_), 0x20009511u);
}

// A start request as the initiator reads it: the parameter at the header's
// Length, which may be more than 36.
std::string start_request(const std::string &name, int32_t header_length, int32_t command = rriCMD_START_CHANNEL) {
  std::string m(static_cast<size_t>(header_length) + 40, '\0');
  int32_t words[9] = {1, header_length, 1, command, 1, 1, 0, 0, 1};
  std::memcpy(m.data(), words, sizeof words);
  int32_t parm[5] = {4, 40, 3501, 0, 20};
  std::memcpy(m.data() + header_length, parm, sizeof parm);
  std::memcpy(m.data() + header_length + 20, name20(name).data(), 20);
  return m;
}

TEST_F(ControlTest, ReadingAStartRequestStartsTheNamedChannel) {
  define(def("RCV1", rrxCHLTYPE_RCVR));
  // A receiver's start only tidies its status: 0 when the name was found.
  std::string at40 = start_request("RCV1", 40);
  EXPECT_EQ(rriReadChannelCommand(0, at40.data(), work_), 0u) << std::hex << work_->ErrorBlock.RetCode;
  std::string wrong = at40;
  int32_t len36 = 36;
  // This overwrites the header's Length word at offset 4. With 40 the name is found at 40 + 20 =
  // 60; with 36 the reader looks at 56 and takes the four bytes of the text length as the start of
  // the name, which no definition matches.
  std::memcpy(wrong.data() + 4, &len36, 4);  // now the name is read 4 bytes early
  EXPECT_EQ(rriReadChannelCommand(0, wrong.data(), work_), kNotFound);
  work_->ErrorBlock = rrxERROR{};

  // An empty list starts nothing and leaves the cluster flag clear, even
  // when it was set before.
  std::string list(36 + 24, '\0');
  int32_t words[9] = {1, 36, 1, rriCMD_START_CLUSTER_CHANNELS, 1, 1, 0, 0, 1};
  std::memcpy(list.data(), words, sizeof words);
  int32_t parm[6] = {6, 24, 3501, 0, 0, 20};
  std::memcpy(list.data() + 36, parm, sizeof parm);
  std::atomic_ref<uint32_t>(work_->WorkFlags).fetch_or(cccWF_CLUSTER_DEF);
  EXPECT_EQ(rriReadChannelCommand(0, list.data(), work_), 0u);
  EXPECT_EQ(work_->WorkFlags & cccWF_CLUSTER_DEF, 0u);

  EXPECT_EQ(rriReadChannelCommand(0, start_request("RCV1", 36, 5).data(), work_), kBadBlock);
  // A message cut short of its own parameter is refused, not read past.
  work_->ErrorBlock = rrxERROR{};
  // The message is 80 bytes long and its name starts at 60. With a length of 60 the header and the
  // parameter's head are complete and only the name is missing, so the reader has to compare the
  // parameter's own length with what it was given.
  EXPECT_EQ(zvo::channel::ctl::read_command(at40.data(), 60, work_), kBadBlock);
  std::string big_list = list;
  int32_t count = 1000000;
  // The count is the fifth word of the parameter, 16 bytes in. A million names of 20 bytes would
  // need 20,000,000 bytes in a message of 60, so the count has to be checked against the message
  // before the names are walked.
  std::memcpy(big_list.data() + 36 + 16, &count, 4);
  EXPECT_EQ(zvo::channel::ctl::read_command(big_list.data(), static_cast<uint32_t>(big_list.size()), work_), kBadBlock);
}

// ------------------------------------------------------- start and stop

class StartStopTest : public ControlTest {
 protected:
  // The base class comes first because the queue is defined on the queue manager it sets up. XQ is
  // the transmission queue the senders here use unless def() is given another.
  void SetUp() override {
    ControlTest::SetUp();
    xmitq("XQ");
  }
  // The default 1 is a start by an operator. With 0 the start is the initiator's own, which for a
  // thread channel runs it in this process instead of passing the request on.
  uint32_t start(const std::string &name, uint32_t op = 1) {
    return rrxStartChannel(name20(name).c_str(), op, work_, nullptr);
  }
  uint32_t stop(const std::string &name, int32_t mode) {
    return rrxStopChannel(name20(name).c_str(), 0, mode, nullptr, 0, work_, nullptr);
  }
  // Waits until the channel's program owns its entry in state Ready.
  bool running(const std::string &name) {
    // Both conditions are needed: an owner that ignores its stop keeps the entry owned while the
    // state is already disabled. The entry is looked up again at each try because it may not exist
    // yet when the start returns.
    return eventually([&] {
      rrxSTATUS_ENTRY *e = entry(name);
      return e != nullptr && (e->EntryFlags & rriSF_OWNED) && state(e) == rriSTATE_READY;
    });
  }
  // Reading the reasons also empties the event queue, so a caller gets them once, in the order
  // they were raised.
  std::vector<int32_t> event_reasons() {
    std::vector<int32_t> r;
    for (const Pcf &p : events()) r.push_back(p.reason);
    return r;
  }
};

TEST_F(StartStopTest, ASenderStartsAsAProcessAndAQuiesceStopEndsIt) {
  define(def("TO.QM2", rrxCHLTYPE_SDR));
  ASSERT_EQ(start("TO.QM2"), 0u) << std::hex << work_->ErrorBlock.RetCode;
  ASSERT_TRUE(running("TO.QM2"));
  auto lines = starts("TO.QM2");
  ASSERT_EQ(lines.size(), 1u);
  // Each start is one logged line with the arguments in brackets. The names are passed at full
  // width, 20 bytes for the channel and 48 for the queue manager, blanks included.
  EXPECT_NE(lines[0].find("[-c][" + name20("TO.QM2") + "][-m][" + pad("QM1", 48) + "]"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("[-f]"), std::string::npos);
  pid_t pid = pid_of(lines[0]);

  // Running already.
  EXPECT_EQ(start("TO.QM2"), kInUse);
  EXPECT_EQ(work_->ErrorBlock.RetCode, kInUse);
  work_->ErrorBlock = rrxERROR{};

  ASSERT_EQ(stop("TO.QM2", rriSTOP_QUIESCE), 0u) << std::hex << work_->ErrorBlock.RetCode;
  // xcsCheckProcess gives 0 while the process exists. The stop may return before the channel has
  // gone, so the entry, the queue and the events are looked at after this wait.
  ASSERT_TRUE(eventually([&] { return xcsCheckProcess(pid) != 0; })) << "the channel saw its stop request";
  rrxSTATUS_ENTRY *e = entry("TO.QM2");
  ASSERT_NE(e, nullptr) << "a stopped channel keeps its entry";
  EXPECT_EQ(state(e), rriSTATE_DISABLED);
  EXPECT_EQ(e->EntryFlags & rriSF_OWNED, 0);
  // The stop inhibits gets on the transmission queue and turns its triggering off, which keeps a
  // trigger from starting the channel again. The start further down must undo both, from {1, 0} to
  // {0, 1}.
  EXPECT_EQ(queue_ints("XQ", {KVIA_INHIBIT_GET, KVIA_TRIGGER_CONTROL}), (std::vector<int32_t>{1, 0}));
  auto reasons = event_reasons();
  // The start, the channel program's own start event, the stop.
  EXPECT_EQ(reasons, (std::vector<int32_t>{rriEVT_STARTED, rriEVT_STARTED, rriEVT_STOPPED_BY_USER}));
  // With true the drain leaves the messages on the queue; the saved status tests read the same
  // record twice that way. Each channel has one record, found by its name in the message id: 20
  // bytes and four blanks make 24.
  auto saved = drain(rriSTATUS_QUEUE, true);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(saved[0].md.MsgId), 24), name20("TO.QM2") + "    ");
  EXPECT_EQ(std::string(reinterpret_cast<char *>(saved[0].md.CorrelId), 24), rriSTATUS_CORREL_ID);
  ASSERT_EQ(saved[0].data.size(), rrxSYNC_FIXED_LENGTH);
  // Byte 422 of the record holds the state. After the new start the same byte must read NO_STAT in
  // a single record, so that a restart of the queue manager does not bring the old stop back.
  EXPECT_EQ(static_cast<uint8_t>(saved[0].data[422]), rriSTATE_DISABLED);

  // START of the stopped channel: the entry goes, its queue is enabled
  // again and the channel runs anew.
  ASSERT_EQ(start("TO.QM2"), 0u) << std::hex << work_->ErrorBlock.RetCode;
  EXPECT_EQ(queue_ints("XQ", {KVIA_INHIBIT_GET, KVIA_TRIGGER_CONTROL}), (std::vector<int32_t>{0, 1}));
  ASSERT_TRUE(running("TO.QM2"));
  EXPECT_EQ(starts("TO.QM2").size(), 2u);
  saved = drain(rriSTATUS_QUEUE, true);
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(static_cast<uint8_t>(saved[0].data[422]), rriSTATE_NO_STAT);
}

TEST_F(StartStopTest, StartOfAStoppedChannelThatStillRunsReEnablesItWithoutASecondProcess) {
  ::setenv("FAKE_CHANNEL_IGNORE_STOP", "1", 1);
  // The variable is set before the start because the channel process takes its environment over
  // when it is created. Unsetting it once the channel runs no longer changes that process, just
  // those started later.
  define(def("TO.QM2", rrxCHLTYPE_SDR));
  ASSERT_EQ(start("TO.QM2"), 0u);
  ASSERT_TRUE(running("TO.QM2"));
  ::unsetenv("FAKE_CHANNEL_IGNORE_STOP");
  ASSERT_EQ(stop("TO.QM2", rriSTOP_QUIESCE), 0u);
  rrxSTATUS_ENTRY *e = entry("TO.QM2");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(state(e), rriSTATE_DISABLED);
  EXPECT_NE(e->EntryFlags & rriSF_STOP_REQUESTED, 0);
  // The events of the first start and of the stop are thrown away here, so that the check below
  // sees what the second start alone raises.
  events();
  ASSERT_EQ(start("TO.QM2"), 0u);
  // e is still the pointer taken before the start: the entry is kept and changed in place. The
  // state comes back and the stop request is withdrawn, and the count of one logged start shows
  // that no second process was made.
  EXPECT_EQ(state(e), rriSTATE_READY) << "the state it had before the stop";
  EXPECT_EQ(e->EntryFlags & rriSF_STOP_REQUESTED, 0);
  EXPECT_EQ(queue_ints("XQ", {KVIA_INHIBIT_GET, KVIA_TRIGGER_CONTROL}), (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(event_reasons(), (std::vector<int32_t>{rriEVT_STARTED}));
  EXPECT_EQ(starts("TO.QM2").size(), 1u);
}

TEST_F(StartStopTest, AForceStopKillsAnOwnerThatIgnoresTheStop) {
  ::setenv("FAKE_CHANNEL_IGNORE_STOP", "1", 1);
  define(def("TO.QM2", rrxCHLTYPE_SDR));
  ASSERT_EQ(start("TO.QM2"), 0u);
  ASSERT_TRUE(running("TO.QM2"));
  pid_t pid = pid_of(starts("TO.QM2").at(0));
  ASSERT_EQ(stop("TO.QM2", rriSTOP_FORCE), 0u) << std::hex << work_->ErrorBlock.RetCode;
  EXPECT_TRUE(eventually([&] { return xcsCheckProcess(pid) != 0; }));
  rrxSTATUS_ENTRY *e = entry("TO.QM2");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(state(e), rriSTATE_DISABLED);
  // Unlike a quiesce, which leaves an ignoring owner running with its stop request set, a forced
  // stop cleans up after the process it ended: the entry stays, disabled, with neither an owner
  // nor a request.
  EXPECT_EQ(e->EntryFlags & (rriSF_OWNED | rriSF_STOP_REQUESTED), 0);
}

TEST_F(StartStopTest, AForceStopEndsAnOwnerThatDoesNotAnswerAndLeavesTheTableToOthersMeanwhile) {
  define(def("HUNG", rrxCHLTYPE_SDR));
  ASSERT_EQ(start("HUNG"), 0u);
  ASSERT_TRUE(running("HUNG"));
  pid_t pid = pid_of(starts("HUNG").at(0));
  // The owner's control pipe is made by a thread of its own, which may come
  // after the owner has claimed its entry: the process is stopped once the
  // pipe takes connections.
  ASSERT_TRUE(eventually([&] {
    int32_t sock = -1;
    if (cccProcessConnect(static_cast<int32_t>(pid), &sock) != 0) return false;
    cccProcessDisconnect(sock);
    return true;
  }));
  // A hung process: its control pipe takes connections and never answers.
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  rrxSTATUS_ENTRY *e = entry("HUNG");
  ASSERT_NE(e, nullptr);
  // Each thread gets a work block of its own, because the block carries the error and the table
  // lock count of its user. Sharing one would mix the results of the stop with those of the
  // display.
  cccWORK *stopper = works_.make(), *viewer = works_.make();
  connect(stopper);
  std::atomic<bool> stopped{false}, displayed{false};
  bool stop_ended_before_display = false;
  uint32_t rc = 0, display_rc = 0;
  std::thread stop_thread([&] {
    rc = rrxStopChannel(name20("HUNG").c_str(), 0, rriSTOP_FORCE, nullptr, 0, stopper, nullptr);
    stopped = true;
  });
  // The stop marks the entry before it asks the owner.
  EXPECT_TRUE(eventually([&] { return (e->EntryFlags & rriSF_STOP_REQUESTED) && state(e) == rriSTATE_DISABLED; }));
  // From here to the joins the checks are EXPECT and not ASSERT: an ASSERT would leave the
  // function with threads still joinable, and destroying such a thread ends the whole test
  // program.
  std::thread display_thread([&] {
    display_rc = rrxAccessStatusTable(0, viewer);
    rrxSTATUS_HANDLE *h = nullptr;
    rrxSTATUS_ENTRY copy{};
    if (display_rc == 0) display_rc = rrxGetNextStatusEntry(&h, reinterpret_cast<uint8_t *>(&copy) + rrxSTATUS_DATA_OFFSET, viewer);
    if (h != nullptr) rrxReleaseStatusEntry(h, viewer);
    // The stop cannot have ended yet: it gives the owner seconds to answer
    // each of its two requests.
    stop_ended_before_display = stopped.load();
    // This is set last. The main thread reads the two plain variables after it has seen this
    // atomic, so they are complete by then. The stopping thread does the same with rc and stopped.
    displayed = true;
  });
  EXPECT_TRUE(eventually([&] { return displayed.load(); }, 120));
  EXPECT_FALSE(stop_ended_before_display) << "the display waited for the stop";
  EXPECT_EQ(display_rc, 0u);
  EXPECT_TRUE(eventually([&] { return stopped.load(); }, 120)) << "the stop waits for ever";
  // Frees a stop the owner holds up (the old way), so the threads end.
  if (xcsCheckProcess(pid) == 0) ::kill(pid, SIGKILL);
  stop_thread.join();
  display_thread.join();

  EXPECT_EQ(rc, 0u) << std::hex << stopper->ErrorBlock.RetCode;
  EXPECT_TRUE(eventually([&] { return xcsCheckProcess(pid) != 0; }));
  EXPECT_EQ(e->EntryFlags & (rriSF_OWNED | rriSF_STOP_REQUESTED), 0);
  EXPECT_EQ(state(e), rriSTATE_DISABLED);
  std::ifstream log(qm_.root() + "/qmgrs/QM1/errors/DZOERR01.LOG");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("DZO9559"), std::string::npos) << "the end of the process is reported";
  EXPECT_NE(text.find(std::to_string(pid)), std::string::npos);
}

// A stop without an entry makes one that is disabled from the start, saves it and raises the
// stopped-by-user event with qualifier 10. A second stop finds that entry without an owner and
// returns kNotActive with no event, which is why the part with the old event style needs a fresh
// channel.
TEST_F(StartStopTest, StopOfAChannelWithoutRunningInstance) {
  define(def("FROM.QM2", rrxCHLTYPE_RCVR));
  // No entry: a stopped one is made so that nothing starts the channel.
  ASSERT_EQ(stop("FROM.QM2", rriSTOP_QUIESCE), 0u) << std::hex << work_->ErrorBlock.RetCode;
  rrxSTATUS_ENTRY *e = entry("FROM.QM2");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(state(e), rriSTATE_DISABLED);
  EXPECT_EQ(e->SavedState, rriSTATE_DISABLED);
  EXPECT_EQ(e->EntryFlags & rriSF_OWNED, 0);
  EXPECT_EQ(drain(rriSTATUS_QUEUE, true).size(), 1u);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].reason, rriEVT_STOPPED_BY_USER);
  EXPECT_EQ(ev[0].find(1020)->value, 10);
  // An entry without owner: nothing was active.
  EXPECT_EQ(stop("FROM.QM2", rriSTOP_QUIESCE), kNotActive);
  EXPECT_TRUE(events().empty());
  // With the old event style the stop raises the stopped event.
  ::setenv("KVCHLEV50", "1", 1);
  define(def("OTHER", rrxCHLTYPE_RCVR));
  work_->ErrorBlock = rrxERROR{};
  ASSERT_EQ(stop("OTHER", rriSTOP_FORCE), 0u);
  ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].reason, rriEVT_STOPPED);
  ::unsetenv("KVCHLEV50");

  work_->ErrorBlock = rrxERROR{};
  EXPECT_EQ(stop("UNKNOWN", rriSTOP_QUIESCE), kNotFound);
  work_->ErrorBlock = rrxERROR{};
  define(def("CLIENT", rrxCHLTYPE_CLNTCONN));
  EXPECT_EQ(stop("CLIENT", rriSTOP_QUIESCE), kClientConn);
  work_->ErrorBlock = rrxERROR{};
  EXPECT_EQ(start("CLIENT"), kClientConn);
  work_->ErrorBlock = rrxERROR{};
  EXPECT_EQ(start("UNKNOWN"), kNotFound);
}

// A receiver and a server without a connection name have nobody to call: their start returns 0 and
// makes no process. A missing transmission queue, or a queue of another usage, is an error
// instead, so 0 does not mean that something runs.
TEST_F(StartStopTest, OnlyChannelsThatCallOutAreStarted) {
  define(def("FROM.QM2", rrxCHLTYPE_RCVR));
  define(def("SVR.NOCON", rrxCHLTYPE_SVR, "XQ", ""));
  define(def("SVR.CON", rrxCHLTYPE_SVR));
  define(def("NOXQ", rrxCHLTYPE_SDR, ""));
  define(def("BADXQ", rrxCHLTYPE_SDR, "SYSTEM.CHANNEL.INITQ"));
  EXPECT_EQ(start("FROM.QM2"), 0u);
  EXPECT_EQ(start("SVR.NOCON"), 0u);
  EXPECT_EQ(start("SVR.CON"), 0u);
  EXPECT_EQ(start("NOXQ"), 0x20009531u);
  work_->ErrorBlock = rrxERROR{};
  EXPECT_EQ(start("BADXQ"), 0x20009531u) << "not a transmission queue";
  ASSERT_TRUE(running("SVR.CON"));
  EXPECT_TRUE(starts("FROM.QM2").empty());
  EXPECT_TRUE(starts("SVR.NOCON").empty());
}

TEST_F(StartStopTest, AThreadChannelStartedByAnOperatorIsHandedToTheInitiator) {
  // The partner of THR.A: a loopback listener of this test.
  int lsn = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(lsn, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t alen = sizeof addr;
  ASSERT_EQ(::bind(lsn, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(lsn, 1), 0);
  // The address was bound with port 0, so the system chose a free port. It is read back here
  // because the channel definition below needs the number.
  ASSERT_EQ(::getsockname(lsn, reinterpret_cast<sockaddr *>(&addr), &alen), 0);

  ASSERT_EQ(kvqm({"define", "QM1", "qlocal", "MY.INITQ"}), 0);
  // The request goes to the initiation queue named by the channel's transmission queue. XQ2 names
  // MY.INITQ, so THR.B is asked for there; XQ names none and THR.A goes to the default one.
  ASSERT_EQ(kvqm({"define", "QM1", "qlocal", "XQ2", "USAGE(XMITQ)", "INITQ(MY.INITQ)"}), 0);
  rrxCHANNEL_DEF a = def("THR.A", rrxCHLTYPE_SDR, "XQ", "127.0.0.1(" + std::to_string(ntohs(addr.sin_port)) + ")");
  a.MCAType = rrxMCATYPE_THREAD;
  // With no retries left the channel ends when the partner hangs up. Otherwise it would wait for
  // its next try and the last check would not see it end.
  a.ShortRetryCount = a.LongRetryCount = 0;
  rrxCHANNEL_DEF b = def("THR.B", rrxCHLTYPE_SDR, "XQ2");
  b.MCAType = rrxMCATYPE_THREAD;
  define(a);
  define(b);
  ASSERT_EQ(start("THR.A"), 0u) << std::hex << work_->ErrorBlock.RetCode;
  ASSERT_EQ(start("THR.B"), 0u) << std::hex << work_->ErrorBlock.RetCode;
  auto sys = drain(rriCHANNEL_INITQ), mine = drain("MY.INITQ");
  ASSERT_EQ(sys.size(), 1u);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(chtest::parse_pcf(sys[0].data).parms.at(0).text, name20("THR.A"));
  EXPECT_EQ(chtest::parse_pcf(mine[0].data).command, rriCMD_START_CHANNEL);
  EXPECT_TRUE(starts("THR.A").empty());

  // The initiator's own start (operator flag 0) runs the channel as a
  // thread of the starting process: it calls its partner from here, and no
  // channel program is started.
  ASSERT_EQ(start("THR.A", 0), 0u) << std::hex << work_->ErrorBlock.RetCode;
  // The poll puts a limit of two minutes on the wait. The accept alone would block for ever if the
  // channel never called.
  pollfd pf{lsn, POLLIN, 0};
  ASSERT_EQ(::poll(&pf, 1, 120000), 1) << "the channel called its partner";
  int conn = ::accept(lsn, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  rrxSTATUS_ENTRY *e = entry("THR.A");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(rrxSTATUS_SYNC(e)->OwnerPid, ::getpid());
  EXPECT_TRUE(starts("THR.A").empty()) << "no channel program";
  // The partner hangs up; the channel, without retries, ends.
  ::close(conn);
  ::close(lsn);
  // The end may show in two ways, the entry gone or still there without an owner, and either will
  // do. The wait also keeps the thread from running on in this process after the test.
  EXPECT_TRUE(eventually([&] {
    rrxSTATUS_ENTRY *x = entry("THR.A");
    return x == nullptr || (x->EntryFlags & rriSF_OWNED) == 0;
  })) << "the channel thread ends";
}

TEST_F(StartStopTest, StoppingAllChannelsEndsEveryOwner) {
  define(def("ONE", rrxCHLTYPE_SDR));
  xmitq("XQ.TWO");
  define(def("TWO", rrxCHLTYPE_SDR, "XQ.TWO"));
  ASSERT_EQ(start("ONE"), 0u);
  ASSERT_EQ(start("TWO"), 0u);
  ASSERT_TRUE(running("ONE"));
  ASSERT_TRUE(running("TWO"));
  pid_t p1 = pid_of(starts("ONE").at(0)), p2 = pid_of(starts("TWO").at(0));
  // All is passed as single values and not as a work block. rrxKILL_NONE does not rule out a kill:
  // the STUBBORN test makes the same call and its owner is killed after ignoring the stop.
  EXPECT_EQ(rrxStopAllChannels(work_->QMName, work_->Subpool, work_->hConn, rrxKILL_NONE), 0u);
  EXPECT_TRUE(eventually([&] { return xcsCheckProcess(p1) != 0 && xcsCheckProcess(p2) != 0; }));
  for (const char *n : {"ONE", "TWO"}) {
    for (rrxSTATUS_ENTRY *e : entries(n)) EXPECT_EQ(e->EntryFlags & rriSF_OWNED, 0) << n;
  }
  auto *h = static_cast<rrxSTATUS_HEADER *>(work_->pStatusTable);
  // The flag stays set in the table after the call has returned, so the table goes on showing that
  // the queue manager is ending.
  EXPECT_NE(h->TableFlags & rrxTF_QMGR_ENDING, 0);
}

TEST_F(StartStopTest, ANewInstanceOnTheAcceptingSideTakesTheChannelOver) {
  rrxCHANNEL_DEF d = def("TO.QM2", rrxCHLTYPE_SDR);
  define(d);
  ASSERT_EQ(start("TO.QM2"), 0u);
  ASSERT_TRUE(running("TO.QM2"));
  pid_t old = pid_of(starts("TO.QM2").at(0));
  // This side accepted a conversation for the channel.
  RSES sess{};
  std::memcpy(sess.EyeCatcher, "RSES", 4);
  sess.Initiator = 0;
  std::memset(sess.RemoteQMgr, ' ', sizeof sess.RemoteQMgr);
  // The session is a local variable and the work block keeps just its address. The pointer is
  // cleared straight after the call, before the first ASSERT that could leave the function with it
  // still set.
  work_->pSess = &sess;
  work_->Config.AdoptNewMCA = 0x01;
  work_->Config.AdoptNewMCACheck = 0x08;
  work_->Config.AdoptNewMCATimeout = 60;
  rrxSTATUS_ENTRY *e = nullptr;
  uint32_t rc = rriAddStatusEntry(&d, rriADD_RESPONDER, &e, work_);
  work_->pSess = nullptr;
  ASSERT_EQ(rc, 0u) << std::hex << work_->ErrorBlock.RetCode;
  ASSERT_NE(e, nullptr);
  EXPECT_TRUE(eventually([&] { return xcsCheckProcess(old) != 0; })) << "the old instance was asked to stop";
  EXPECT_EQ(rrxSTATUS_SYNC(e)->OwnerPid, ::getpid());
  EXPECT_NE(e->EntryFlags & rriSF_OWNED, 0);
  EXPECT_EQ(entries("TO.QM2").size(), 1u);
  // An ordinary stop would set this to 1. A take-over must leave the queue open for gets, as the
  // new instance goes on using it.
  EXPECT_EQ(queue_ints("XQ", {KVIA_INHIBIT_GET}), (std::vector<int32_t>{0})) << "the queue stays usable";
  for (const chtest::Pcf &p : events()) EXPECT_NE(p.reason, rriEVT_STOPPED_BY_USER) << "a take-over is no stop";
}

TEST_F(StartStopTest, StoppingAllChannelsEscalatesToAKillForAnOwnerThatDoesNotEnd) {
  ::setenv("FAKE_CHANNEL_IGNORE_STOP", "1", 1);
  define(def("STUBBORN", rrxCHLTYPE_SDR));
  ASSERT_EQ(start("STUBBORN"), 0u);
  ASSERT_TRUE(running("STUBBORN"));
  pid_t pid = pid_of(starts("STUBBORN").at(0));
  EXPECT_EQ(rrxStopAllChannels(work_->QMName, work_->Subpool, work_->hConn, rrxKILL_NONE), 0u);
  EXPECT_TRUE(eventually([&] { return xcsCheckProcess(pid) != 0; }));
  // This differs from a forced stop of one channel, which keeps a disabled entry. Here the entry
  // goes, as nobody asked for this channel to stay stopped.
  EXPECT_TRUE(entries("STUBBORN").empty()) << "the killed owner's entry is free";
}

TEST(TellListenerNames, ANulMatchesTrailingBlanks) {
  // A listener of another queue manager is left alone without a word on
  // its socket (-1 would fail any send).
  cccWORK w{};
  ccxLISTENER_INFO info{};
  std::memset(w.QMName, ' ', 48);
  std::memcpy(w.QMName, "QM1", 3);
  std::memset(info.QMName, ' ', 48);
  std::memcpy(info.QMName, "QM2", 3);
  EXPECT_EQ(TellListener(&w, &info, -1, 0), 0u);
  // QM10 begins with the three letters of QM1, so the names have to be compared over their full
  // width: a match on the shorter one would send the request to the wrong listener.
  std::memcpy(info.QMName, "QM10", 4);
  EXPECT_EQ(TellListener(&w, &info, -1, 0), 0u);
  // The same name, once ended by a NUL: the request is sent (and fails on
  // the closed socket).
  std::memset(info.QMName, 0, 48);
  std::memcpy(info.QMName, "QM1", 3);
  EXPECT_NE(TellListener(&w, &info, -1, 0), 0u);
}

// ------------------------------------------------------- saved status

class SavedStatusTest : public ControlTest {
 protected:
  // Builds the record as a channel would save it. The blanks matter because the text fields have
  // no terminator, and the result is cut at rrxSYNC_FIXED_LENGTH, the length that a real stop was
  // seen to save above. The retry counts and start time are odd values that a restore could not
  // produce by itself.
  std::string record(const std::string &name, uint8_t st, int32_t msgs = 0) {
    rrxSYNC s{};
    std::memset(s.XmitQ, ' ', 48);
    std::memcpy(s.Channel, name20(name).data(), 20);
    std::memset(s.Address, ' ', 264);
    s.State = st;
    s.Msgs = msgs;
    s.ShortRetriesLeft = 1;
    s.LongRetriesLeft = 7;
    s.StartTime = 1234;
    return std::string(reinterpret_cast<char *>(&s), rrxSYNC_FIXED_LENGTH);
  }
  // A null record removes what is saved for the channel and puts nothing in its place.
  uint32_t save(const std::string &name, const std::string *rec) {
    return rriSaveChannelStatus(work_, name20(name).c_str(), rec != nullptr ? rec->data() : nullptr);
  }
};

TEST_F(SavedStatusTest, ASaveReplacesTheChannelsRecordAndNoRecordRemovesIt) {
  std::string a = record("A", rriSTATE_RETRY, 1), a2 = record("A", rriSTATE_RETRY, 2), b = record("B", 5);
  ASSERT_EQ(save("A", &a), 0u);
  ASSERT_EQ(save("B", &b), 0u);
  ASSERT_EQ(save("A", &a2), 0u);
  auto got = drain(rriSTATUS_QUEUE, true);
  ASSERT_EQ(got.size(), 2u);
  // B comes first although A was saved before it: a save removes the old record and puts a new
  // one, which lands at the end of the queue.
  EXPECT_EQ(got[0].data, b);
  EXPECT_EQ(got[1].data, a2);
  EXPECT_EQ(got[1].md.Persistence, KVPER_PERSISTENT);
  ASSERT_EQ(save("A", nullptr), 0u);
  got = drain(rriSTATUS_QUEUE, true);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].data, b);
}

TEST_F(SavedStatusTest, RetryingAndStoppedChannelsAreBackAfterARestart) {
  define(def("RETRY", rrxCHLTYPE_SDR));
  define(def("STOPPED", rrxCHLTYPE_RCVR));
  define(def("RUNNING", rrxCHLTYPE_SDR));
  define(def("SVRCONN", rrxCHLTYPE_SVRCONN));
  std::string r = record("RETRY", rriSTATE_RETRY, 42), s = record("STOPPED", rriSTATE_DISABLED),
              n = record("RUNNING", rriSTATE_READY), c = record("SVRCONN", rriSTATE_DISABLED);
  // All four records are saved, but two come back. A record in retry or disabled state is
  // restored; a ready one is not, and a server-connection channel is not either, although its
  // state is disabled.
  for (auto [name, rec] : {std::pair{"RETRY", &r}, {"STOPPED", &s}, {"RUNNING", &n}, {"SVRCONN", &c}})
    ASSERT_EQ(save(name, rec), 0u);
  restart_qm();
  ASSERT_EQ(rrxRestoreChannelStatus(work_), 0u) << std::hex << work_->ErrorBlock.RetCode;
  rrxSTATUS_ENTRY *e = entry("RETRY");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(state(e), rriSTATE_RETRY);
  EXPECT_EQ(e->EntryFlags & rriSF_OWNED, 0);
  EXPECT_EQ(rrxSTATUS_SYNC(e)->Msgs, 42);
  EXPECT_EQ(rrxSTATUS_SYNC(e)->LongRetriesLeft, 7);
  EXPECT_EQ(rrxSTATUS_SYNC(e)->StartTime, 1234);
  e = entry("STOPPED");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(state(e), rriSTATE_DISABLED);
  // A restored stopped entry has BINDING as its saved state, whereas a stop without a running
  // instance leaves DISABLED there.
  EXPECT_EQ(e->SavedState, rriSTATE_BINDING);
  EXPECT_EQ(entry("RUNNING"), nullptr);
  EXPECT_EQ(entry("SVRCONN"), nullptr);
}

TEST_F(SavedStatusTest, ARecordOfAChannelNoLongerDefinedEndsTheRestore) {
  define(def("FIRST", rrxCHLTYPE_SDR));
  define(def("LATER", rrxCHLTYPE_SDR));
  std::string f = record("FIRST", rriSTATE_RETRY), g = record("GONE", rriSTATE_RETRY),
              l = record("LATER", rriSTATE_RETRY);
  ASSERT_EQ(save("FIRST", &f), 0u);
  ASSERT_EQ(save("GONE", &g), 0u);
  ASSERT_EQ(save("LATER", &l), 0u);
  // The records are restored in the order they were saved. FIRST is in the table before GONE fails
  // for want of a definition, and LATER is never reached, so an error here leaves the table partly
  // filled.
  EXPECT_EQ(rrxRestoreChannelStatus(work_), kNotFound);
  EXPECT_EQ(std::string(work_->ErrorBlock.Comment1, 4), "GONE");
  EXPECT_NE(entry("FIRST"), nullptr);
  EXPECT_EQ(entry("LATER"), nullptr);
  EXPECT_EQ(work_->StatusTableMutexCount, 0) << "the restore let go of the table";
}

TEST_F(StartStopTest, AStoppedChannelStaysStoppedAcrossARestart) {
  define(def("TO.QM2", rrxCHLTYPE_SDR));
  ASSERT_EQ(start("TO.QM2"), 0u);
  ASSERT_TRUE(running("TO.QM2"));
  pid_t pid = pid_of(starts("TO.QM2").at(0));
  ASSERT_EQ(stop("TO.QM2", rriSTOP_QUIESCE), 0u);
  // The process must be gone before the queue manager restarts, so that the entry seen afterwards
  // comes from the saved record and not from a channel still running.
  ASSERT_TRUE(eventually([&] { return xcsCheckProcess(pid) != 0; }));
  restart_qm();
  // The queue manager's start put the saved status back.
  rrxSTATUS_ENTRY *e = entry("TO.QM2");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(state(e), rriSTATE_DISABLED);
  EXPECT_EQ(e->EntryFlags & rriSF_OWNED, 0);
}

}  // namespace
