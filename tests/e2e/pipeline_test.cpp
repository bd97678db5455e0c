// A pipelined channel whose two threads wait for each other: a receiver
// against a sending partner written by hand that sends its batches out of
// turn, and a receiving queue manager killed with SIGKILL while batches
// cross. What must hold: the session ends and tells the partner, the
// channel can start again at once, and every message arrives once.
#include <signal.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/e2e/channel_flow.h"
#include "tests/lib/mca/segment_partner.h"

namespace {

using namespace e2eflow;
using namespace partner;

constexpr uint32_t kSeqFlags = rriID1_SEQ_NUMBERS | rriID1_SPLIT_MSGS;

std::vector<unsigned char> with_luwid(std::vector<unsigned char> s, char luwid) {
  std::memset(s.data() + 12, luwid, 8);
  return s;
}

// A whole message for queue TARGET of QM2 in one segment.
std::vector<unsigned char> message(uint32_t seq, char luwid, const std::string &text, uint8_t flags = 0) {
  const uint32_t msg_length = static_cast<uint32_t>(KVXQH_LENGTH + sizeof(KVMD1) + text.size());
  std::vector<unsigned char> s =
      with_luwid(header(rriSEG_MESSAGE, static_cast<uint8_t>(rriTSH_FIRST | rriTSH_LAST | flags),
                        rriMESSAGE_DATA_OFFSET + msg_length),
                 luwid);
  unsigned char *msh = s.data() + rriTSH_LENGTH;
  std::memcpy(msh, "MSH ", 4);
  put_le32(msh + 4, seq);
  put_le32(msh + 8, msg_length - rriXMIT_HEADER_LENGTH);
  put_le32(msh + 12, 0);
  put_le32(msh + 16, msg_length);
  KVXQH xqh = KVXQH_DEFAULT;
  zvo::set_field(xqh.RemoteQName, "TARGET");
  zvo::set_field(xqh.RemoteQMgrName, "QM2");
  KVMD1 md = KVMD1_DEFAULT;
  md.Persistence = KVPER_PERSISTENT;
  std::memcpy(md.Format, KVFMT_STRING, 8);
  unsigned char *data = s.data() + rriMESSAGE_DATA_OFFSET;
  std::memcpy(data, &xqh, sizeof xqh);
  std::memcpy(data + KVXQH_LENGTH, &md, sizeof md);
  std::memcpy(data + KVXQH_LENGTH + sizeof md, text.data(), text.size());
  return s;
}

std::vector<unsigned char> confirm_request(char luwid) {
  return with_luwid(header(rriSEG_STATUS, rriTSH_CONFIRM, rriTSH_LENGTH), luwid);
}

// The sending end of QM1.TO.QM2, played by hand over one connection.
class HandSender {
 public:
  explicit HandSender(int port) : fd_(connect_to(static_cast<uint16_t>(port))) {}
  ~HandSender() {
    if (fd_ >= 0) ::close(fd_);
  }
  HandSender(const HandSender &) = delete;
  HandSender &operator=(const HandSender &) = delete;

  // Offers pipelining and takes what the receiver asks for until it
  // agrees; the final answer, or the refusal.
  std::vector<unsigned char> start() {
    Offer o;
    o.name = "QM1.TO.QM2";
    o.qm = "QM1";
    o.batch = 10;
    o.hb = 0;
    o.flags1 = kSeqFlags;
    o.flags2 = rriID2_ACCEPTOR_CONVERTS | rriID2_PIPELINE;
    std::vector<unsigned char> answer;
    for (int pass = 0; pass < 5 && fd_ >= 0; ++pass) {
      send(initial(o, rriTSH_CONFIRM));
      answer = read_segment(fd_);
      if (answer.size() < initial_length(7) || answer[9] != rriSEG_INITIAL || answer[10] == 0) return answer;
      const Offer a = parse(answer);
      o.fap = a.fap;
      o.batch = a.batch;
      o.mts = a.mts;
      o.mml = a.mml;
      o.wrap = a.wrap;
      o.hb = a.hb;
      o.flags1 = a.flags1;
      o.flags2 = a.flags2;
    }
    return answer;
  }
  // Sends without asking whether the receiver still listens: it may have
  // given up on an earlier segment.
  void send(const std::vector<unsigned char> &s) {
    if (fd_ >= 0) (void)::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
  }
  std::vector<unsigned char> next() { return read_segment(fd_); }

 private:
  int fd_;
};

bool agreed(const std::vector<unsigned char> &answer) {
  return answer.size() >= initial_length(7) && answer[9] == rriSEG_INITIAL && answer[10] == 0;
}

class PipelinedReceiver : public ChannelFlow {
 protected:
  PipelinedReceiver() { receiver_stanza_ = "  PipeLineLength=2\n"; }

  // A new conversation for the channel, once the receiver takes one: an
  // instance still ending refuses it for a moment, one that never ends
  // for good.
  std::unique_ptr<HandSender> started() {
    for (int attempt = 0; attempt < 200; ++attempt) {
      auto p = std::make_unique<HandSender>(port_);
      const std::vector<unsigned char> answer = p->start();
      if (agreed(answer)) {
        EXPECT_NE(parse(answer).flags2 & rriID2_PIPELINE, 0) << "pipelining was not agreed";
        return p;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ADD_FAILURE() << "the receiver refused every new conversation\n" << logs();
    return nullptr;
  }
};

// Two batches open on the two receiving threads (A on the first, B handed
// to the second), then a segment that fits neither thread's turn.
TEST_F(PipelinedReceiver, ABatchOutOfTurnEndsTheSessionWithAProtocolError) {
  struct Case {
    const char *what;
    std::vector<std::vector<unsigned char>> then;
  } cases[] = {
      {"B's confirm request before A's", {confirm_request('B'), confirm_request('A')}},
      {"a heartbeat", {with_luwid(header(rriSEG_HEARTBEAT, rriTSH_CONFIRM, rriTSH_LENGTH), 'B')}},
      {"a third batch", {message(3, 'C', "third"), confirm_request('A')}},
  };
  start_listener();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<HandSender> p = started();
    ASSERT_TRUE(p);
    p->send(message(1, 'A', "first"));
    p->send(message(2, 'B', "second"));
    for (const auto &s : c.then) p->send(s);
    // The session ends and its closing segment says why.
    const std::vector<unsigned char> closing = p->next();
    ASSERT_GE(closing.size(), sizeof(rriERROR_SEGMENT)) << "no answer came\n" << logs();
    EXPECT_EQ(closing[9], rriSEG_STATUS);
    EXPECT_EQ(closing[10] & (rriTSH_CLOSE | rriTSH_ERROR), rriTSH_CLOSE | rriTSH_ERROR);
    EXPECT_TRUE(p->next().empty()) << "the conversation stayed open";
  }
  // The channel starts again, and no message of the broken batches was
  // committed.
  std::unique_ptr<HandSender> p = started();
  ASSERT_TRUE(p);
  p->send(message(1, 'D', "after", rriTSH_CONFIRM));
  const std::vector<unsigned char> answer = p->next();
  ASSERT_GE(answer.size(), rriTSH_LENGTH) << logs();
  EXPECT_EQ(answer[9], rriSEG_STATUS);
  EXPECT_EQ(answer[10] & rriTSH_ERROR, 0) << logs();
  p->send(header(rriSEG_STATUS, rriTSH_CLOSE, rriTSH_LENGTH));
  EXPECT_TRUE(p->next().empty());
  EXPECT_EQ(on_thread([] { return Connection("QM2").drain("TARGET"); }), std::vector<std::string>{"after"});
  EXPECT_NE(logs().find("DZO9504"), std::string::npos) << logs();
}

// The partner goes quiet with two batches open: the first receiving
// thread waits for the confirm request of its batch, the second for the
// next segment. STOP CHANNEL MODE(FORCE) ends the session, and the channel
// starts again.
TEST_F(PipelinedReceiver, StopInForceModeEndsASessionWithBothBatchesOpen) {
  start_listener();
  std::unique_ptr<HandSender> p = started();
  ASSERT_TRUE(p);
  p->send(message(1, 'A', "first"));
  p->send(message(2, 'B', "second"));
  // Both are put, neither committed.
  for (int i = 0; i < 30000 && on_thread([] { return Connection("QM2").depth("TARGET"); }) < 2; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // What the operator's STOP CHANNEL and START CHANNEL do on QM2.
  auto control = [](bool stop) {
    return on_thread([stop] {
      rrxERROR err{};
      cccWORK *w = nullptr;
      if (cccAllocWork(&err, &w) != 0) return 0xFFFFFFFFu;
      zvo::set_field(w->QMName, "QM2");
      const std::string name = padded("QM1.TO.QM2", 20);
      const uint32_t r = stop ? rrxStopChannel(name.c_str(), 0, rriSTOP_FORCE, nullptr, 0, w, 0)
                              : rrxStartChannel(name.c_str(), 1, w, nullptr);
      rriReleaseQMResources(w);
      cccFreeWork(&w);
      return r;
    });
  };
  EXPECT_EQ(control(true), 0u) << logs();
  // The conversation ends.
  for (std::vector<unsigned char> s = p->next(); !s.empty(); s = p->next()) {
  }
  p.reset();
  // Started again, the channel takes a conversation: the stopped session
  // left its status entry.
  EXPECT_EQ(control(false), 0u) << logs();
  p = started();
  ASSERT_TRUE(p);
  p->send(message(1, 'D', "after", rriTSH_CONFIRM));
  const std::vector<unsigned char> answer = p->next();
  ASSERT_GE(answer.size(), rriTSH_LENGTH) << logs();
  EXPECT_EQ(answer[10] & rriTSH_ERROR, 0) << logs();
  EXPECT_EQ(on_thread([] { return Connection("QM2").drain("TARGET"); }), std::vector<std::string>{"after"});
}

}  // namespace

namespace {

using namespace e2eflow;

// Both sides pipeline: two sending threads and two receiving threads on
// one conversation.
class PipelinedChannel : public ChannelFlow {
 protected:
  PipelinedChannel() {
    sender_stanza_ = receiver_stanza_ = "  PipeLineLength=2\n";
    batch_size_ = 10;
  }

  static int32_t depth_of(const char *qm, const char *q) {
    return on_thread([qm, q] { return Connection(qm).depth(q); });
  }

  // Restarts the receiving queue manager, with faults armed in its server
  // when asked, and its listener. A listener ends when its queue manager
  // does, once its channels have ended: one that stays is a channel that
  // never ends.
  void restart_qm2(const std::map<std::string, std::string> &env = {}) {
    zvo::test::kill_qm_server(qm1_.root(), "QM2");
    for (int i = 0; i < 60000 && listener_.running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    EXPECT_FALSE(listener_.running()) << "the listener did not end with its queue manager\n" << logs();
    listener_.kill(SIGKILL);
    std::string out;
    ASSERT_EQ(zvo::test::run_program("kvqm", {"start", "QM2"}, &out, env), 0) << out;
    start_listener();
  }

  // Polls until done() holds or the sender has ended; false when neither
  // came within a bound no healthy run comes near.
  static bool wait_until(Child &sender, const std::function<bool()> &done) {
    for (int i = 0; i < 60000; ++i) {
      if (done() || !sender.running()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }

  // A sender started until one is let in and moves messages again: a
  // receiving instance still ending refuses a start for a moment, one that
  // never ends for good.
  std::unique_ptr<Child> running_again() {
    for (int attempt = 0; attempt < 100; ++attempt) {
      const int32_t before = depth_of("QM2", "TARGET");
      auto sender = std::make_unique<Child>("runkvchl", std::vector<std::string>{"-c", "QM1.TO.QM2", "-m", "QM1"});
      wait_until(*sender, [&] { return depth_of("QM2", "TARGET") > before; });
      if (depth_of("QM2", "TARGET") > before) return sender;
      sender->kill(SIGKILL);
      if (depth_of("QM1", "QM2.XMIT") == 0) return nullptr;
    }
    ADD_FAILURE() << "the channel did not run again\n" << logs();
    return nullptr;
  }

  // Kills the receiving queue manager in the middle of a batch, kills
  // times, restarting it each time; the channel must run again after each
  // restart and every message arrive once.
  void kill_receiving_qm(int kills) {
    int total = 0;
    start_listener();
    int done = 0;
    for (int round = 0; done < kills && round < 10 * kills; ++round) {
      // A channel that moved all there was before the kill came gets more:
      // a loaded machine polls slower than the channel moves.
      if (depth_of("QM1", "QM2.XMIT") < 60) {
        put_messages(total, 120);
        total += 120;
      }
      std::unique_ptr<Child> sender = running_again();
      if (HasFailure()) break;
      if (!sender) continue;
      const int32_t before = depth_of("QM2", "TARGET");
      wait_until(*sender, [&] { return depth_of("QM2", "TARGET") >= before + 15; });
      if (!sender->running()) continue;
      // Killed in the middle of a batch.
      restart_qm2();
      ++done;
      if (HasFailure()) break;
      // The receiver tells the sender the session ends, or the
      // conversation breaks: either way the sender does not wait on.
      ASSERT_TRUE(wait_until(*sender, [] { return false; })) << "the sender never ended\n" << logs();
      sender->wait();
    }
    RecordProperty("kills", done);
    EXPECT_EQ(done, kills) << "the channel outran the kills";
    // What is left moves, and whatever a kill left in doubt is settled.
    for (int run = 0; run < 20 && depth_of("QM1", "QM2.XMIT") > 0; ++run) run_sender();
    EXPECT_EQ(depth_of("QM1", "QM2.XMIT"), 0) << logs();
    const std::vector<std::string> got = on_thread([] { return Connection("QM2").drain("TARGET"); });
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "duplicates arrived";
    EXPECT_EQ(got, expected(total)) << logs();
    EXPECT_EQ(depth_of("QM2", "DLQ"), 0);
  }
};

// One receiving thread's commit fails while the other waits for the next
// segment, and the sender's two threads wait for the answer and for the
// confirm token: the failing thread ends the session at once, the sender
// hears of it, and the channel runs again.
TEST_F(PipelinedChannel, AReceivingThreadsFailedCommitEndsTheSessionAndTheChannelRunsAgain) {
  restart_qm2({{"KVZ_FAULTS", "kvqmd.store.commit#5*1=2/2102"}});
  if (HasFailure()) return;
  put_messages(0, 200);
  {
    Child sender("runkvchl", {"-c", "QM1.TO.QM2", "-m", "QM1"});
    ASSERT_TRUE(wait_until(sender, [] { return false; })) << "the sender waits for an answer\n" << logs();
    EXPECT_NE(sender.wait(), 0) << "the failed batch went unnoticed\n" << logs();
  }
  EXPECT_GT(depth_of("QM1", "QM2.XMIT"), 0) << "the commit did not fail";
  EXPECT_TRUE(running_again()) << logs();
  for (int run = 0; run < 20 && depth_of("QM1", "QM2.XMIT") > 0; ++run) run_sender();
  EXPECT_EQ(on_thread([] { return Connection("QM2").drain("TARGET"); }), expected(200)) << logs();
}

TEST_F(PipelinedChannel, TheReceivingQueueManagerKilledMidBatchLosesNothingAndTheChannelRunsAgain) {
  kill_receiving_qm(3);
}

// The same, many times over; among the disabled tests (run with
// --gtest_also_run_disabled_tests).
TEST_F(PipelinedChannel, DISABLED_LongTheReceivingQueueManagerKilledMidBatchTwentyTimes) {
  kill_receiving_qm(20);
}

}  // namespace
