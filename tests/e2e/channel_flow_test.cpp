// Messages moving between two real queue managers over a real TCP channel
// on loopback: a sender channel process on one side, a listener and its
// receiving channel on the other, confirmed batches, and processes killed
// with SIGKILL in the middle of a batch. What must hold: every message
// arrives once, in order, and none is left behind.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/channel_flow.h"

namespace {

using namespace e2eflow;

TEST_F(ChannelFlow, MessagesMoveInConfirmedBatchesToTheTargetQueue) {
  start_listener();
  put_messages(0, 25);
  std::string out;
  const int rc = run_sender(&out);
  EXPECT_EQ(rc, 0) << out << logs();
  EXPECT_EQ(on_thread([] { return Connection("QM1").depth("QM2.XMIT"); }), 0) << out;
  EXPECT_EQ(on_thread([] { return Connection("QM2").drain("TARGET"); }), expected(25)) << out;
  EXPECT_EQ(on_thread([] { return Connection("QM2").depth("DLQ"); }), 0);

  // The next session goes on from the committed sequence numbers.
  put_messages(25, 3);
  EXPECT_EQ(run_sender(&out), 0) << out;
  std::vector<std::string> rest = expected(28);
  rest.erase(rest.begin(), rest.begin() + 25);
  EXPECT_EQ(on_thread([] { return Connection("QM2").drain("TARGET"); }), rest) << out;
}

TEST_F(ChannelFlow, AMessageForAnUnknownQueueIsDeadLetteredAtTheReceiver) {
  ASSERT_EQ(qm1_.kvqm({"define", "QM1", "qremote", "TO.NOWHERE", "RNAME(NOWHERE)", "RQMNAME(QM2)",
                       "XMITQ(QM2.XMIT)"}),
            0);
  start_listener();
  put_messages(0, 2);
  std::thread([] { Connection("QM1").put("TO.NOWHERE", "lost?"); }).join();
  put_messages(2, 2);
  std::string out;
  EXPECT_EQ(run_sender(&out), 0) << out;
  EXPECT_EQ(on_thread([] { return Connection("QM2").drain("TARGET"); }), expected(4)) << out;
  const std::vector<std::string> dead = on_thread([] { return Connection("QM2").drain("DLQ"); });
  ASSERT_EQ(dead.size(), 1u) << out;
  ASSERT_GT(dead[0].size(), sizeof(KVDLH));
  KVDLH h;
  std::memcpy(&h, dead[0].data(), sizeof h);
  EXPECT_EQ(h.Reason, KVRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(dead[0].substr(sizeof(KVDLH)), "lost?");
}

// The log the test exit writes its calls to while this lives.
class ExitLog {
 public:
  explicit ExitLog(std::string path) : path_(std::move(path)) { ::setenv("ZVO_EXIT_LOG", path_.c_str(), 1); }
  ~ExitLog() { ::unsetenv("ZVO_EXIT_LOG"); }
  ExitLog(const ExitLog &) = delete;
  ExitLog &operator=(const ExitLog &) = delete;
  // The calls whose line begins with what (entry, exit kind, call reason).
  int calls(const std::string &what) const {
    std::ifstream in(path_);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.rfind(what, 0) == 0) ++n;
    return n;
  }

 private:
  std::string path_;
};

// A message the receiver cannot put yet: its message-retry exit asks for
// retries until the queue takes it; told to give up, it dead-letters it.
class RetryExit : public ChannelFlow, public ::testing::WithParamInterface<bool> {
 protected:
  RetryExit() {
    retry_exit_ = "zvotstexit(TestExit)";
    retry_data_ = GetParam() ? "mR0" : "mR-1";
  }
  // The message-retry exit's retry calls.
  int retry_calls() const { return exit_log_.calls("TestExit 15 17"); }
  ExitLog exit_log_{qm1_.root() + "/exit.log"};
};

TEST_P(RetryExit, TheExitDecidesWhetherAFailedPutIsTriedAgain) {
  const bool retries = GetParam();
  std::string out;
  ASSERT_EQ(qm1_.kvqm({"alter", "QM2", "TARGET", "PUT(DISABLED)"}, &out), 0) << out;
  start_listener();
  put_messages(0, 1);
  // While the exit keeps asking for retries, the queue is opened for puts.
  std::thread enabler([&] {
    if (!retries) return;
    for (int i = 0; i < 5000 && retry_calls() < 3; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_EQ(qm1_.kvqm({"alter", "QM2", "TARGET", "PUT(ENABLED)"}), 0);
  });
  EXPECT_EQ(run_sender(&out), 0) << out << logs();
  enabler.join();
  const std::vector<std::string> arrived = on_thread([] { return Connection("QM2").drain("TARGET"); });
  const std::vector<std::string> dead = on_thread([] { return Connection("QM2").drain("DLQ"); });
  if (retries) {
    EXPECT_GE(retry_calls(), 3);
    EXPECT_EQ(arrived, expected(1)) << logs();
    EXPECT_TRUE(dead.empty());
  } else {
    EXPECT_EQ(retry_calls(), 1);
    EXPECT_TRUE(arrived.empty());
    ASSERT_EQ(dead.size(), 1u) << logs();
    KVDLH h;
    std::memcpy(&h, dead[0].data(), sizeof h);
    EXPECT_EQ(h.Reason, KVRC_PUT_INHIBITED);
  }
}

INSTANTIATE_TEST_SUITE_P(ExitAnswer, RetryExit, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Retry" : "GiveUp"; });

// The sender's synchronisation record of the channel, read past the
// channel programs; Indoubt is ' ' when there is none.
rrxSYNC sender_record() {
  rrxSYNC r{};
  r.Indoubt = ' ';
  std::thread([&] {
    flowtest::Work w("QM1");
    rrxSYNC_HANDLE *h = nullptr;
    if (rrxOpenSync(rrxOPEN_READ, 0, &h, w.work) != 0) return;
    rrxSYNC_KEY k;
    std::memset(&k, ' ', sizeof k);
    zvo::set_field(k.XmitQ, "QM2.XMIT");
    k.Key = 0;
    uint16_t len = sizeof r;
    rrxSYNC got{};
    if (rrxReadSync(h, rrxRS_NEXT, 0, &k, nullptr, 0, &len, &got, w.work) == 0 &&
        std::memcmp(got.XmitQ, k.XmitQ, 48) == 0)
      r = got;
    rrxCloseSync(h, w.work);
  }).join();
  return r;
}

// The confirm requests the sending channel's session has handed to its
// transport, from its status entry; -1 while it has none.
int32_t sender_batches() {
  int32_t n = -1;
  std::thread([&] {
    flowtest::Work w("QM1");
    if (rrxAccessStatusTable(1, w.work) != 0) return;
    rrxSTATUS_HANDLE *h = nullptr;
    if (rrxAccessStatusEntry(padded("QM1.TO.QM2", 20).c_str(), &h, w.work) == 0 && h != nullptr) {
      unsigned char data[rrxSTATUS_DATA_LENGTH];
      if (rrxQueryStatusEntry(h, data, w.work) == 0)
        std::memcpy(&n, data + offsetof(rrxSTATUS_ENTRY, Sync) - rrxSTATUS_DATA_OFFSET + offsetof(rrxSYNC, Batches),
                    sizeof n);
      rrxReleaseStatusEntry(h, w.work);
    }
    rriReleaseQMResources(w.work);
  }).join();
  return n;
}

// The bytes the sender's end of the conversation to port has handed to
// TCP and the receiver's end has not acknowledged; -1 while there is no
// such conversation.
long unacknowledged_to(int port) {
  std::ifstream t("/proc/net/tcp");
  std::string line;
  std::getline(t, line);
  while (std::getline(t, line)) {
    std::istringstream in(line);
    std::string slot, local, remote, state, queues;
    in >> slot >> local >> remote >> state >> queues;
    if (state != "01" || remote.size() < 5 || std::stoi(remote.substr(remote.size() - 4), nullptr, 16) != port)
      continue;
    return std::stol(queues.substr(0, queues.find(':')), nullptr, 16);
  }
  return -1;
}

// The report of the commands run through runkvsc on qm.
std::string commands(const std::string &qm, const std::string &text) {
  std::string out;
  zvo::test::run_program("/bin/sh",
                         {"-c", "printf '%s' \"$1\" | exec \"$0\" \"$2\"",
                          std::string(ZVO_STAGE_DIR) + "/bin/runkvsc", text, qm},
                         &out);
  return out;
}

std::string error_log(const zvo::test::QueueManagerProcess &qm, const std::string &name) {
  std::ifstream in(qm.root() + "/qmgrs/" + name + "/errors/DZOERR01.LOG");
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A number QM1's status of the running channel shows, -1 while it has none.
long sender_status(const std::string &field) {
  const std::string report = commands("QM1", "DISPLAY CHSTATUS(QM1.TO.QM2) " + field + "\n");
  const size_t at = report.find(field + "(");
  return at == std::string::npos ? -1 : std::stol(report.substr(at + field.size() + 1));
}

constexpr const char *kDeadSender = "Channel 'QM1.TO.QM2' ended abnormally";

// The receiving side writes why it refused a batch as its channel ends,
// after its answer let the sender end: waits for that end in QM2's log.
std::string receiver_end_logged(const zvo::test::QueueManagerProcess &qm) {
  std::string log;
  for (int i = 0; i < 30000; ++i) {
    log = error_log(qm, "QM2");
    if (log.find("ended abnormally (runkvlsr") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return log;
}

// A sender that converts for its partner: a message in a format it cannot
// convert goes to its own dead-letter queue, and monitoring is told in a
// conversion-error event.
class ConvertingSender : public ChannelFlow {
 protected:
  ConvertingSender() { data_conversion_ = 1; }
};

// The bytes of a structured event as its layout fixes them, built apart
// from the library's writer.
struct EventBytes {
  std::string b;
  int32_t count = 0;
  void word(int32_t v) { b.append(reinterpret_cast<const char *>(&v), 4); }
  EventBytes(int32_t reason, int32_t cc) {
    for (int32_t v : {7, 36, 1, 46, 1, 1, cc, reason, 0}) word(v);
  }
  EventBytes &integer(int32_t id, int32_t value) {
    for (int32_t v : {3, 16, id, value}) word(v);
    ++count;
    return *this;
  }
  EventBytes &text(int32_t id, const std::string &t) {
    const int32_t length = static_cast<int32_t>((20 + t.size() + 3) / 4 * 4);
    for (int32_t v : {4, length, id, 0, static_cast<int32_t>(t.size())}) word(v);
    b += t;
    b.append(static_cast<size_t>(length) - 20 - t.size(), '\0');
    ++count;
    return *this;
  }
  std::string done() {
    std::memcpy(b.data() + 32, &count, 4);
    return b;
  }
};

TEST_F(ConvertingSender, AMessageThatCannotBeConvertedIsDeadLetteredWithAnEvent) {
  start_listener();
  std::thread([&] {
    Connection c("QM1");
    c.put("TO.TARGET", "first");
    // Another code page than the partner's, in a format without a
    // conversion.
    c.put("TO.TARGET", "opaque", true, false, "OPAQUE  ", 1208);
    c.put("TO.TARGET", "last");
  }).join();
  // What an earlier start may have left.
  on_thread([] { return Connection("QM1").drain(rriEVENT_QUEUE); });
  std::string out;
  EXPECT_EQ(run_sender(&out), 0) << out << logs();
  EXPECT_EQ(on_thread([] { return Connection("QM2").drain("TARGET"); }), (std::vector<std::string>{"first", "last"}));
  const std::vector<std::string> dead = on_thread([] { return Connection("QM1").drain("DLQ"); });
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_NE(dead[0].find("opaque"), std::string::npos);

  std::vector<std::string> conversion;
  for (const std::string &e : on_thread([] { return Connection("QM1").drain(rriEVENT_QUEUE); })) {
    int32_t reason = 0;
    if (e.size() >= 36) std::memcpy(&reason, e.data() + 28, 4);
    if (reason == rriEVT_CONVERSION_ERROR) conversion.push_back(e);
  }
  ASSERT_EQ(conversion.size(), 1u) << "one event for the one message";
  const std::string expected = EventBytes(rriEVT_CONVERSION_ERROR, 0)
                                   .text(2015, "QM1")
                                   .text(3501, "QM1.TO.QM2")
                                   .text(3505, "QM2.XMIT")
                                   .text(3506, "127.0.0.1(" + std::to_string(port_) + ")")
                                   .integer(1072, KVRC_FORMAT_ERROR)
                                   .text(3533, "OPAQUE")
                                   .done();
  const std::string &got = conversion[0];
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); i += 4)
    EXPECT_EQ(got.substr(i, 4), expected.substr(i, 4)) << "at byte " << i;
}

// A message of every size crosses: empty, one segment, one byte more than
// a segment holds, many segments; one longer than the channel allows stays
// behind on the sending side's dead-letter queue.
class Sizes : public ChannelFlow {
 protected:
  Sizes() { max_msg_length_ = 200000; }
};

TEST_F(Sizes, LongMessagesCrossInSegmentsAndTooLongOnesAreDeadLettered) {
  start_listener();
  // A segment of 32768 bytes carries 32720 after its headers, of which the
  // transmission header takes 428.
  const size_t sizes[] = {0, 1, 32292, 32293, 100000, 200000, 200001, 5};
  std::vector<std::string> sent;
  std::thread([&] {
    Connection c("QM1");
    for (size_t n : sizes) {
      std::string m(n, '\0');
      for (size_t i = 0; i < n; ++i) m[i] = static_cast<char>('A' + (i * 7 + n) % 26);
      c.put("TO.TARGET", m);
      sent.push_back(m);
    }
  }).join();
  std::string out;
  EXPECT_EQ(run_sender(&out), 0) << out << logs();
  std::vector<std::string> want = sent;
  want.erase(want.begin() + 6);
  const std::vector<std::string> got = on_thread([] { return Connection("QM2").drain("TARGET"); });
  ASSERT_EQ(got.size(), want.size()) << logs();
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "message " << i << " of " << want[i].size();
  const std::vector<std::string> dead = on_thread([] { return Connection("QM1").drain("DLQ"); });
  ASSERT_EQ(dead.size(), 1u);
  KVDLH h;
  std::memcpy(&h, dead[0].data(), sizeof h);
  EXPECT_EQ(h.Reason, 2218);
  EXPECT_EQ(zvo::field_text(h.DestQName), "TARGET");
  EXPECT_TRUE(dead[0].substr(sizeof(KVDLH)) == sent[6]);
}

// Heartbeats flow while the queue stays empty, and the channel still ends
// when its disconnect interval runs out; a reset sequence number asked for
// in the definition numbers the first message; the receiver acts for its
// long MCA user from the first message on.
class Quiet : public ChannelFlow {
 protected:
  Quiet() {
    heartbeat_ = 1;
    disc_interval_ = 3;
    new_seq_num_ = 500;
    long_mca_user_ = "mover@example.org";
  }
  void heartbeats_then_messages();
};

TEST_F(Quiet, HeartbeatsKeepAnIdleChannelAndAResetNumbersTheFirstMessage) { heartbeats_then_messages(); }

// The same with both sides pipelined: the thread that sends the first
// message need not be the one that sent the heartbeats before it.
class PipelinedQuiet : public Quiet {
 protected:
  PipelinedQuiet() { sender_stanza_ = receiver_stanza_ = "  PipeLineLength=2\n"; }
};

TEST_F(PipelinedQuiet, HeartbeatsKeepAnIdleChannelAndAResetNumbersTheFirstMessage) { heartbeats_then_messages(); }

void Quiet::heartbeats_then_messages() {
  start_listener();
  Child sender("runkvchl", {"-c", "QM1.TO.QM2", "-m", "QM1"});
  // A message that arrives after a heartbeat still crosses. Past the
  // session start's one answer, an idle sender receives nothing but its
  // partner's answers to heartbeats.
  for (int i = 0; i < 3000 && sender.running() && sender_status("BUFSRCVD") < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(sender_status("BUFSRCVD"), 2) << "no heartbeat was answered\n" << logs();
  put_messages(0, 2);
  EXPECT_EQ(sender.wait(), 0) << logs();
  EXPECT_EQ(on_thread([] { return Connection("QM2").drain("TARGET"); }), expected(2)) << logs();
  EXPECT_EQ(sender_record().LstSeqNo, 501u);
}

// The receiver cannot act for its MCA user: the batch is refused, the
// channel ends, and the next session delivers what the first could not.
TEST_F(Quiet, ARefusedMcaUserStopsTheBatchAndLosesNothing) {
  ::setenv("KVZ_FAULTS", "lpiSPIAdoptUser=2/2035", 1);
  start_listener();
  ::unsetenv("KVZ_FAULTS");
  put_messages(0, 2);
  std::string out;
  EXPECT_NE(run_sender(&out), 0) << logs();
  EXPECT_EQ(on_thread([] { return Connection("QM2").depth("TARGET"); }), 0);
  const std::string refused = receiver_end_logged(qm1_);
  EXPECT_NE(refused.find("DZO9557"), std::string::npos) << logs();
  // The refused first message took the reset number; the next one follows.
  EXPECT_EQ(refused.find("DZO9526"), std::string::npos) << logs();
  listener_.kill(SIGKILL);
  start_listener();
  EXPECT_EQ(run_sender(&out), 0) << logs();
  EXPECT_EQ(on_thread([] { return Connection("QM2").drain("TARGET"); }), expected(2)) << logs();
  EXPECT_EQ(on_thread([] { return Connection("QM2").depth("DLQ"); }), 0);
}

// A distribution-list message for three destinations of the partner,
// one of them unknown there: to a partner that takes lists it crosses once
// and is put with one list put; to one that does not, the sender expands
// it first. Either way each known queue gets it once and the unknown
// destination's copy is dead-lettered with its own reason.
class DistributionList : public ChannelFlow, public ::testing::WithParamInterface<bool> {};

TEST_P(DistributionList, EveryDestinationGetsItsCopyOnce) {
  const bool partner_takes_lists = GetParam();
  std::string out;
  ASSERT_EQ(qm1_.kvqm({"define", "QM2", "qlocal", "OTHER"}, &out), 0) << out;
  ASSERT_EQ(qm1_.kvqm({"alter", "QM2", "QMGR", partner_takes_lists ? "DISTL(YES)" : "DISTL(NO)"}, &out), 0) << out;
  start_listener();
  const std::string data = "to many";
  std::string msg(KVXMIT_HEADERS_LENGTH + KVDH_LENGTH + 3 * sizeof(KVOR), '\0');
  KVXQH xqh = KVXQH_DEFAULT;
  zvo::set_field(xqh.RemoteQName, "TARGET");
  zvo::set_field(xqh.RemoteQMgrName, "QM2");
  std::memcpy(msg.data(), &xqh, sizeof xqh);
  KVMD1 md = KVMD1_DEFAULT;
  std::memcpy(md.Format, KVFMT_DIST_HEADER, 8);
  md.Persistence = KVPER_PERSISTENT;
  std::memcpy(msg.data() + KVXQH_LENGTH, &md, sizeof md);
  KVDH dh = KVDH_DEFAULT;
  dh.StrucLength = static_cast<int32_t>(KVDH_LENGTH + 3 * sizeof(KVOR));
  dh.CodedCharSetId = 819;
  std::memcpy(dh.Format, KVFMT_STRING, 8);
  dh.RecsPresent = 3;
  dh.ObjectRecOffset = KVDH_LENGTH;
  std::memcpy(msg.data() + KVXMIT_HEADERS_LENGTH, &dh, sizeof dh);
  const char *names[] = {"TARGET", "NOWHERE", "OTHER"};
  for (int i = 0; i < 3; ++i) {
    KVOR o;
    zvo::set_field(o.ObjectName, names[i]);
    zvo::set_field(o.ObjectQMgrName, "QM2");
    std::memcpy(msg.data() + KVXMIT_HEADERS_LENGTH + KVDH_LENGTH + i * sizeof(KVOR), &o, sizeof o);
  }
  msg += data;
  std::thread([&] {
    Connection c("QM1");
    KVOD od = KVOD_DEFAULT;
    zvo::set_field(od.ObjectName, "QM2.XMIT");
    KVMD xmd = KVMD_DEFAULT;
    std::memcpy(xmd.Format, KVFMT_XMIT_Q_HEADER, 8);
    xmd.Persistence = KVPER_PERSISTENT;
    KVPMO pmo = KVPMO_DEFAULT;
    pmo.Options = KVPMO_NO_SYNCPOINT;
    int32_t cc = 0, reason = 0;
    KVPUT1(c.h, &od, &xmd, &pmo, static_cast<int32_t>(msg.size()), msg.data(), &cc, &reason);
    ASSERT_EQ(cc, KVCC_OK) << reason;
  }).join();
  EXPECT_EQ(run_sender(&out), 0) << out << logs();
  EXPECT_EQ(on_thread([] { return Connection("QM1").depth("QM2.XMIT"); }), 0);
  EXPECT_EQ(on_thread([] { return Connection("QM2").drain("TARGET"); }), std::vector<std::string>{data}) << logs();
  EXPECT_EQ(on_thread([] { return Connection("QM2").drain("OTHER"); }), std::vector<std::string>{data});
  const std::vector<std::string> dead = on_thread([] { return Connection("QM2").drain("DLQ"); });
  ASSERT_EQ(dead.size(), 1u) << logs();
  KVDLH h;
  std::memcpy(&h, dead[0].data(), sizeof h);
  EXPECT_EQ(h.Reason, KVRC_UNKNOWN_OBJECT_NAME);
  EXPECT_EQ(zvo::field_text(h.DestQName), "NOWHERE");
  EXPECT_EQ(std::string(h.Format, 8), "KVSTR   ");
  EXPECT_EQ(dead[0].substr(sizeof(KVDLH)), data);
}

INSTANTIATE_TEST_SUITE_P(Partner, DistributionList, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return i.param ? "TakesLists" : "WithoutLists";
                         });

// The sender's message exit marks each message; the receiver's gives each
// a feedback code and suppresses it, which sends it to the dead-letter queue
// instead.
class WithMessageExits : public ChannelFlow {
 protected:
  WithMessageExits() {
    sender_lists_ = exit_lists("zvotstexit(TestExit)", "mX!");
    receiver_lists_ = exit_lists("zvotstexit(TestExit)", "mK999 mR-1");
  }
};

TEST_F(WithMessageExits, BothSidesRunThemOnEveryMessage) {
  start_listener();
  put_messages(0, 3);
  std::string out;
  EXPECT_EQ(run_sender(&out), 0) << out << logs();
  const std::vector<std::string> arrived = on_thread([] { return Connection("QM2").drain("TARGET"); });
  EXPECT_TRUE(arrived.empty()) << arrived.front();
  const std::vector<std::string> dead = on_thread([] { return Connection("QM2").drain("DLQ"); });
  ASSERT_EQ(dead.size(), 3u) << logs();
  for (size_t i = 0; i < dead.size(); ++i) {
    KVDLH h;
    std::memcpy(&h, dead[i].data(), sizeof h);
    EXPECT_EQ(h.Reason, 999);
    EXPECT_EQ(dead[i].substr(sizeof(KVDLH)), "message " + std::to_string(i) + "!");
  }
}

// Drops the sender's synchronisation record, as if it had been lost.
void drop_sender_record() {
  std::thread([] {
    flowtest::Work w("QM1");
    rrxSYNC_HANDLE *h = nullptr;
    ASSERT_EQ(rrxOpenSync(rrxOPEN_UPDATE, 0, &h, w.work), 0u);
    rrxSYNC_KEY k;
    std::memset(&k, ' ', sizeof k);
    zvo::set_field(k.XmitQ, "QM2.XMIT");
    k.Key = 0;
    uint16_t len = sizeof(rrxSYNC);
    rrxSYNC got{};
    ASSERT_EQ(rrxReadSync(h, rrxRS_NEXT, 0, &k, nullptr, 0, &len, &got, w.work), 0u);
    EXPECT_EQ(rriDeleteSync(h, &got, w.work), 0u) << std::hex << w.work->ErrorBlock.RetCode;
    rrxCloseSync(h, w.work);
  }).join();
}

// The sender lost its record and numbers from 1 again: the receiver, which
// expects the next number, refuses the batch; nothing arrives twice and
// nothing is lost: the batch stays in doubt at the sender.
TEST_F(ChannelFlow, AWrongSequenceNumberIsRefusedAndTheBatchKept) {
  start_listener();
  put_messages(0, 3);
  std::string out;
  ASSERT_EQ(run_sender(&out), 0) << out << logs();
  ASSERT_EQ(on_thread([] { return Connection("QM2").depth("TARGET"); }), 3);
  drop_sender_record();
  put_messages(3, 2);
  EXPECT_NE(run_sender(&out), 0) << logs();
  EXPECT_NE(receiver_end_logged(qm1_).find("DZO9526"), std::string::npos) << logs();
  EXPECT_EQ(on_thread([] { return Connection("QM2").drain("TARGET"); }), expected(3));
  EXPECT_EQ(on_thread([] { return Connection("QM2").depth("DLQ"); }), 0);
  const rrxSYNC r = sender_record();
  EXPECT_EQ(r.Indoubt, 'Y');
  EXPECT_EQ(r.CurMsgs, 2u);
}

// A record the sender keeps under the partner's connection name (as one
// made before the partner's name was known) is moved under the partner's
// queue-manager name when the session learns it, and the channel goes on
// from the numbers it held.
TEST_F(ChannelFlow, ARecordUnderTheConnectionNameMovesUnderThePartnersName) {
  const std::string conname = "127.0.0.1(" + std::to_string(port_) + ")";
  std::thread([&] {
    flowtest::Work w("QM1");
    rrxSYNC_HANDLE *h = nullptr;
    ASSERT_EQ(rrxOpenSync(rrxOPEN_UPDATE, 0, &h, w.work), 0u);
    rrxSYNC r{};
    zvo::set_field(r.XmitQ, "QM2.XMIT");
    zvo::set_field(r.Channel, "QM1.TO.QM2");
    zvo::set_field(r.Address, conname);
    r.Indoubt = 'N';
    r.Length = rrxSYNC_FIXED_LENGTH;
    ASSERT_EQ(rrxWriteSync(h, &r, rrxSW_RECEIVER, w.work), 0u) << std::hex << w.work->ErrorBlock.RetCode;
    w.commit();
    rrxCloseSync(h, w.work);
  }).join();
  ASSERT_EQ(zvo::field_text(sender_record().Address), conname);
  start_listener();
  put_messages(0, 2);
  std::string out;
  EXPECT_EQ(run_sender(&out), 0) << out << logs();
  EXPECT_EQ(on_thread([] { return Connection("QM2").drain("TARGET"); }), expected(2)) << logs();
  const rrxSYNC after = sender_record();
  EXPECT_EQ(zvo::field_text(after.Address), "QM2");
  EXPECT_EQ(after.LstSeqNo, 2u);
  // Only the moved record is left for the channel.
  std::thread([&] {
    flowtest::Work w("QM1");
    rrxSYNC_HANDLE *h = nullptr;
    ASSERT_EQ(rrxOpenSync(rrxOPEN_READ, 0, &h, w.work), 0u);
    rrxSYNC_KEY k;
    std::memcpy(&k, &after, sizeof k);
    k.Key = 0;
    uint16_t len = sizeof(rrxSYNC);
    rrxSYNC next{};
    const uint32_t rc = rrxReadSync(h, rrxRS_NEXT, 0, &k, nullptr, 0, &len, &next, w.work);
    EXPECT_TRUE(rc != 0 || std::memcmp(next.XmitQ, after.XmitQ, 48) != 0) << zvo::field_text(next.Address);
    rrxCloseSync(h, w.work);
  }).join();
}

class InDoubt : public ChannelFlow, public ::testing::WithParamInterface<bool> {
 protected:
  // The frozen batch in one. The session to be killed waits between
  // batches for as long as the test takes to freeze the receiver and put
  // that batch: a disconnect interval would end it first on a slow day.
  InDoubt() {
    batch_size_ = 50;
    disc_interval_ = 0;
  }
  // The channels that run to their end from here stop when their queue
  // is empty.
  void end_runs_when_idle() {
    disc_interval_ = 1;
    rrxERROR err{};
    cccWORK *raw = nullptr;
    ASSERT_EQ(cccAllocWork(&err, &raw), 0u);
    std::unique_ptr<cccWORK, void (*)(cccWORK *)> w(raw, [](cccWORK *p) { cccFreeWork(&p); });
    zvo::set_field(w->QMName, "QM1");
    kvzSubpoolForQM("QM1", &w->Subpool);
    std::vector<uint64_t> buffer(UINT16_MAX / sizeof(uint64_t) + 1);
    auto *d = reinterpret_cast<rrxCHANNEL_DEF *>(buffer.data());
    uint16_t len = UINT16_MAX;
    rrxCHANNEL_FILE_HANDLE *h = nullptr;
    ASSERT_EQ(rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &h, w.get()), 0u) << std::hex << w->ErrorBlock.RetCode;
    std::unique_ptr<rrxCHANNEL_FILE_HANDLE, std::function<void(rrxCHANNEL_FILE_HANDLE *)>> file(
        h, [&](rrxCHANNEL_FILE_HANDLE *p) { rrxCloseChannelDef(p, w.get()); });
    ASSERT_EQ(rrxReadChannelDef(h, padded("QM1.TO.QM2", 20).c_str(), 0, &len, d, w.get()), 0u);
    d->DiscInterval = disc_interval_;
    ASSERT_EQ(rrxWriteChannelDef(h, d, w.get()), 0u) << std::hex << w->ErrorBlock.RetCode;
  }
};

// The receiver is frozen while the sender waits for the answer to its
// confirm request; the sender is killed there, with its batch in doubt.
// The receiver then either goes on (and commits the batch) or is killed
// (and its puts are backed out); the next start of the sender asks it
// which, and settles its own gets the same way.
TEST_P(InDoubt, TheNextStartSettlesTheBatchAsTheReceiverDid) {
  const bool receiver_commits = GetParam();
  start_listener();
  // A first message shows the session is up and moving.
  put_messages(0, 1);
  Child sender("runkvchl", {"-c", "QM1.TO.QM2", "-m", "QM1"});
  auto target_depth = [] { return on_thread([] { return Connection("QM2").depth("TARGET"); }); };
  for (int i = 0; i < 3000 && target_depth() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_EQ(target_depth(), 1) << logs();
  // The sender has the answer to that batch too.
  for (int i = 0; i < 3000; ++i) {
    const rrxSYNC first = sender_record();
    if (first.Indoubt == 'N' && first.LstSeqNo == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  const int32_t batches = sender_batches();
  ASSERT_EQ(::kill(listener_.pid(), SIGSTOP), 0);
  put_messages(1, 20, true, true);
  rrxSYNC r{};
  for (int i = 0; i < 30000 && !(r.Indoubt == 'Y' && r.CurMsgs == 20); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    r = sender_record();
  }
  ASSERT_EQ(r.Indoubt, 'Y') << logs();
  EXPECT_EQ(r.CurMsgs, 20u);
  // The record says in doubt before the confirm request goes, and what the
  // frozen receiver's end has not yet taken in may die with the killed
  // sender: the kill waits until the confirm request was handed to TCP and
  // the receiver's end has acknowledged every byte.
  bool delivered = false;
  for (int i = 0; i < 30000 && !delivered; ++i) {
    delivered = sender_batches() > batches && unacknowledged_to(port_) == 0;
    if (!delivered) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(delivered) << "the batch never reached the receiver: " << unacknowledged_to(port_) << " bytes\n"
                         << logs();
  sender.kill(SIGKILL);
  if (receiver_commits) {
    ASSERT_EQ(::kill(listener_.pid(), SIGCONT), 0);
    // It commits, then finds the conversation gone.
    for (int i = 0; i < 30000 && target_depth() < 21; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } else {
    listener_.kill(SIGKILL);
    start_listener();
  }
  EXPECT_EQ(target_depth(), receiver_commits ? 21 : 1) << logs();
  // Still in doubt until the channel runs again, as its saved status and
  // kvqm status say; the look at its status finds the dead instance.
  EXPECT_EQ(sender_record().Indoubt, 'Y');
  std::string report = commands("QM1", "DISPLAY CHSTATUS(QM1.TO.QM2) SAVED INDOUBT CURMSGS\n");
  for (const char *want : {"INDOUBT(YES)", "CURMSGS(20)"})
    EXPECT_NE(report.find(want), std::string::npos) << want << " in\n" << report;
  std::string out;
  ASSERT_EQ(qm1_.kvqm({"status", "QM1"}, &out), 0) << out;
  EXPECT_EQ(zvo::test::row_of(out, "QM1.TO.QM2"), (std::vector<std::string>{"QM1.TO.QM2", "SDR", "INACTIVE", "YES"}))
      << out;
  EXPECT_NE(error_log(qm1_, "QM1").find(kDeadSender), std::string::npos) << logs();
  ASSERT_NO_FATAL_FAILURE(end_runs_when_idle());
  // Another channel of the same transmission queue does not start while
  // this one has a batch in doubt there: its messages are not the other's.
  define_channel("QM1", rrxCHLTYPE_SDR, {}, "OTHER.TO.QM2");
  define_channel("QM2", rrxCHLTYPE_RCVR, {}, "OTHER.TO.QM2");
  EXPECT_NE(zvo::test::run_program("runkvchl", {"-c", "OTHER.TO.QM2", "-m", "QM1"}, &out), 0) << out << logs();
  EXPECT_NE(logs().find("DZO9507"), std::string::npos) << logs();
  EXPECT_EQ(target_depth(), receiver_commits ? 21 : 1);
  EXPECT_EQ(run_sender(&out), 0) << out << logs();
  const rrxSYNC after = sender_record();
  EXPECT_EQ(after.Indoubt, 'N');
  EXPECT_EQ(after.LstSeqNo, 21u) << "the batch's numbers are the last committed ones; current " << after.CurSeqNo;
  EXPECT_EQ(on_thread([] { return Connection("QM1").depth("QM2.XMIT"); }), 0);
  EXPECT_EQ(on_thread([] { return Connection("QM2").drain("TARGET"); }), expected(21)) << logs();
}

INSTANTIATE_TEST_SUITE_P(ReceiverOutcome, InDoubt, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) {
                           return i.param ? "Committed" : "BackedOut";
                         });

// The sender's message exit never returns from the third message of the
// first batch: the sender stays in the middle of that batch until it is
// killed.
class KilledInItsFirstBatch : public ChannelFlow {
 protected:
  KilledInItsFirstBatch() {
    batch_size_ = 50;
    sender_lists_ = exit_lists("zvotstexit(TestExit)", "mH3");
  }
  // The message exit's calls for a message.
  int message_calls() const { return exit_log_.calls("TestExit 12 13"); }
  ExitLog exit_log_{qm1_.root() + "/exit.log"};
};

// A sender killed before its first batch ended has written no record: its
// gets go back with its connection, nothing is in doubt and there is no
// saved status. The queue manager's end finds the dead instance, and its
// log says so after the next start.
TEST_F(KilledInItsFirstBatch, LeavesNothingInDoubtAndTheQueueManagerLogsIt) {
  start_listener();
  put_messages(0, 10);
  auto xmit_depth = [] { return on_thread([] { return Connection("QM1").depth("QM2.XMIT"); }); };
  {
    Child sender("runkvchl", {"-c", "QM1.TO.QM2", "-m", "QM1"});
    for (int i = 0; i < 30000 && message_calls() < 3 && sender.running(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_EQ(message_calls(), 3) << logs();
    std::string report = commands("QM1", "DISPLAY CHSTATUS(QM1.TO.QM2) INDOUBT\n");
    for (const char *want : {"STATUS(RUNNING)", "INDOUBT(NO)"})
      EXPECT_NE(report.find(want), std::string::npos) << want << " in\n" << report;
    sender.kill(SIGKILL);
  }
  for (int i = 0; i < 30000 && xmit_depth() < 10; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(xmit_depth(), 10);
  std::string report = commands("QM1", "DISPLAY CHSTATUS(QM1.TO.QM2) SAVED\n");
  EXPECT_NE(report.find("DZO8420"), std::string::npos) << report;
  EXPECT_EQ(error_log(qm1_, "QM1").find(kDeadSender), std::string::npos) << "nothing looked at it yet\n" << logs();

  qm1_.stop(false);
  qm1_.start();
  EXPECT_NE(error_log(qm1_, "QM1").find(kDeadSender), std::string::npos) << logs();
  std::string out;
  ASSERT_EQ(qm1_.kvqm({"status", "QM1"}, &out), 0) << out;
  EXPECT_EQ(zvo::test::row_of(out, "QM1.TO.QM2"), (std::vector<std::string>{"QM1.TO.QM2", "SDR", "INACTIVE", "NO"}))
      << out;
  EXPECT_EQ(zvo::test::row_of(out, "QM2.XMIT"), (std::vector<std::string>{"QM2.XMIT", "xmitq", "10"})) << out;

  // Once the receiving side has let its instance go, the channel, now
  // without the exit, moves them all once and in order.
  for (int i = 0; i < 30000 && commands("QM2", "DISPLAY CHSTATUS(QM1.TO.QM2)\n").find("STATUS(RUNNING)") !=
                                   std::string::npos;
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  report = commands("QM1", "ALTER CHANNEL(QM1.TO.QM2) CHLTYPE(SDR) MSGEXIT(' ') MSGDATA(' ')\n");
  ASSERT_NE(report.find("No commands failed."), std::string::npos) << report;
  EXPECT_EQ(run_sender(&out), 0) << out << logs();
  EXPECT_EQ(xmit_depth(), 0);
  EXPECT_EQ(on_thread([] { return Connection("QM2").drain("TARGET"); }), expected(10)) << logs();
}

// Kills one side of the channel with SIGKILL while batches flow, again and
// again, starting what was killed each time, until the queue is empty.
class ChannelKill : public ChannelFlow,
                    public ::testing::WithParamInterface<bool> {};

TEST_P(ChannelKill, NoMessageIsLostOrDuplicatedWhenASideIsKilledMidBatch) { kill_mid_batch(GetParam()); }

INSTANTIATE_TEST_SUITE_P(EitherSide, ChannelKill, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool> &i) { return i.param ? "Sender" : "Receiver"; });

}  // namespace

namespace {

// The sending side runs its loop in two threads: one moves the next batch
// while the other waits for its confirmation.
class PipelinedSender : public ChannelFlow {
 protected:
  PipelinedSender() { sender_stanza_ = "  PipeLineLength=2\n  PipeLineAnyway=YES\n"; }
};

TEST_F(PipelinedSender, BatchesOfBothThreadsArriveInOrderOnce) { moves_all_in_order(300); }

TEST_F(PipelinedSender, NoMessageIsLostOrDuplicatedWhenTheSenderIsKilledMidBatch) { kill_mid_batch(true); }

TEST_F(PipelinedSender, NoMessageIsLostOrDuplicatedWhenTheReceiverIsKilledMidBatch) { kill_mid_batch(false); }

}  // namespace

namespace {

// Both sides pipeline: the receiving side runs its loop in two threads as
// well, the one that meets the next batch before its confirm request
// leaving that batch to the other.
class PipelinedBothSides : public ChannelFlow {
 protected:
  PipelinedBothSides() { sender_stanza_ = receiver_stanza_ = "  PipeLineLength=2\n"; }
};

TEST_F(PipelinedBothSides, BatchesArriveInOrderOnce) { moves_all_in_order(300); }

// Every round restarts the channel; a receiving instance that stayed
// behind after its partner died would refuse it, and the last clean run
// would leave messages behind.
TEST_F(PipelinedBothSides, NoMessageIsLostOrDuplicatedWhenTheSenderIsKilledMidBatch) { kill_mid_batch(true); }

TEST_F(PipelinedBothSides, NoMessageIsLostOrDuplicatedWhenTheReceiverIsKilledMidBatch) { kill_mid_batch(false); }

}  // namespace
