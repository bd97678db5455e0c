// Messages moving between two real queue managers over a real TCP channel
// on loopback: a sender channel process on one side, a listener and its
// receiving channel on the other, confirmed batches, and processes killed
// with SIGKILL in the middle of a batch. What must hold: every message
// arrives once, in order, and none is left behind.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/channel/channel_def.h"
#include "lib/common/fields.h"
#include "tests/lib/mca/flow_support.h"
#include "tests/support/background.h"
#include "tests/support/qm_fixture.h"
#include "zvo/channel.h"
#include "zvo/comms.h"
#include "zvo/cs.h"
#include "zvo/kv.h"

namespace {

std::string padded(const std::string &s, size_t n = 48) {
  std::string r = s;
  r.resize(n, ' ');
  return r;
}

int free_port() { return zvo::test::free_loopback_port(); }

// A program of the stage run in the background; killed and reaped at the
// end if it is still there.
class Child {
 public:
  Child() = default;
  Child(const std::string &program, const std::vector<std::string> &args) { start(program, args); }
  ~Child() { kill(SIGKILL); }
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  void start(const std::string &program, const std::vector<std::string> &args) {
    const std::string path = std::string(ZVO_STAGE_DIR) + "/bin/" + program;
    pid_ = ::fork();
    if (pid_ == 0) {
      std::vector<char *> argv{const_cast<char *>(path.c_str())};
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
  }
  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    wait();
  }
  // Waits for the program's end; its exit code, or -signal.
  int wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return status_;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == 0) return true;
    pid_ = -1;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return false;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int status_ = 0;
};

// A thread's connection to one queue manager.
struct Connection {
  KVHCONN h = KVHC_UNUSABLE_HCONN;
  explicit Connection(const std::string &qm) {
    int32_t cc = 0, reason = 0;
    zrtKVCONN(padded(qm).c_str(), &h, &cc, &reason);
    EXPECT_NE(cc, KVCC_FAILED) << qm << " " << reason;
  }
  ~Connection() {
    int32_t cc, reason;
    KVDISC(&h, &cc, &reason);
  }
  void put(const std::string &q, const std::string &text, bool persistent = true, bool syncpoint = false,
           const char *format = KVFMT_STRING, int32_t ccsid = KVCCSI_Q_MGR) {
    KVOD od = KVOD_DEFAULT;
    zvo::set_field(od.ObjectName, q);
    KVMD md = KVMD_DEFAULT;
    md.Persistence = persistent ? KVPER_PERSISTENT : KVPER_NOT_PERSISTENT;
    std::memcpy(md.Format, format, 8);
    md.CodedCharSetId = ccsid;
    KVPMO pmo = KVPMO_DEFAULT;
    pmo.Options = syncpoint ? KVPMO_SYNCPOINT : KVPMO_NO_SYNCPOINT;
    int32_t cc = 0, reason = 0;
    KVPUT1(h, &od, &md, &pmo, static_cast<int32_t>(text.size()), text.data(), &cc, &reason);
    ASSERT_EQ(cc, KVCC_OK) << reason;
  }
  int32_t depth(const std::string &q) { return flowtest::depth(h, q); }
  // Every message of q, taken off in order.
  std::vector<std::string> drain(const std::string &q) {
    std::vector<std::string> out;
    KVOD od = KVOD_DEFAULT;
    zvo::set_field(od.ObjectName, q);
    KVHOBJ o = 0;
    int32_t cc, reason;
    KVOPEN(h, &od, KVOO_INPUT_SHARED, &o, &cc, &reason);
    if (cc == KVCC_FAILED) return out;
    for (;;) {
      KVMD md = KVMD_DEFAULT;
      KVGMO gmo = KVGMO_DEFAULT;
      gmo.Options = KVGMO_NO_SYNCPOINT;
      std::vector<char> buf(1 << 20);
      int32_t len = 0;
      KVGET(h, o, &md, &gmo, static_cast<int32_t>(buf.size()), buf.data(), &len, &cc, &reason);
      if (cc == KVCC_FAILED) break;
      out.emplace_back(buf.data(), static_cast<size_t>(len));
    }
    KVCLOSE(h, &o, 0, &cc, &reason);
    return out;
  }
};

// Runs fn on a thread of its own (a thread has one connection).
template <typename F> auto on_thread(F fn) {
  decltype(fn()) result{};
  std::thread([&] { result = fn(); }).join();
  return result;
}

class ChannelFlow : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("KVNOSTANZACACHE", "1", 1);
    std::string out;
    ASSERT_EQ(qm1_.kvqm({"create", "QM2"}, &out), 0) << out;
    ASSERT_EQ(qm1_.kvqm({"start", "QM2"}, &out), 0) << out;
    qm2_started_ = true;
    for (const std::vector<std::string> &d : std::vector<std::vector<std::string>>{
             {"define", "QM1", "qlocal", "QM2.XMIT", "USAGE(XMITQ)"},
             {"define", "QM1", "qremote", "TO.TARGET", "RNAME(TARGET)", "RQMNAME(QM2)", "XMITQ(QM2.XMIT)"},
             {"define", "QM1", "qlocal", "DLQ"},
             {"alter", "QM1", "QMGR", "DEADQ(DLQ)"},
             {"define", "QM2", "qlocal", "TARGET"},
             {"define", "QM2", "qlocal", "DLQ"},
             {"alter", "QM2", "QMGR", "DEADQ(DLQ)"}})
      ASSERT_EQ(qm1_.kvqm(d, &out), 0) << out;
    port_ = free_port();
    ASSERT_NE(port_, 0);
    if (!sender_stanza_.empty())
      std::ofstream(qm1_.root() + "/qmgrs/QM1/qm.ini", std::ios::app) << "CHANNELS:\n" << sender_stanza_;
    if (!receiver_stanza_.empty())
      std::ofstream(qm1_.root() + "/qmgrs/QM2/qm.ini", std::ios::app) << "CHANNELS:\n" << receiver_stanza_;
    define_channel("QM1", rrxCHLTYPE_SDR, sender_lists_);
    define_channel("QM2", rrxCHLTYPE_RCVR, receiver_lists_);
  }
  void TearDown() override {
    listener_.kill(SIGKILL);
    if (qm2_started_) {
      std::string out;
      qm1_.kvqm({"stop", "-i", "QM2"}, &out);
    }
    kvzRemoveQMSharedMem("QM1");
    kvzRemoveQMSharedMem("QM2");
  }

  // Six packed exit lists: message names and data, send, receive.
  static std::string exit_lists(const std::string &msg_exit, const std::string &msg_data) {
    std::string l;
    auto list = [&](const std::string &item) {
      if (!item.empty()) l += item + '\x02';
      l += '\x01';
    };
    list(msg_exit);
    list(msg_data);
    for (int i = 0; i < 4; ++i) list("");
    return l;
  }

  void define_channel(const std::string &qm, int32_t type, const std::string &lists = {},
                      const std::string &name = "QM1.TO.QM2") {
    rrxERROR err{};
    cccWORK *w = nullptr;
    ASSERT_EQ(cccAllocWork(&err, &w), 0u);
    zvo::set_field(w->QMName, qm);
    kvzSubpoolForQM(qm.c_str(), &w->Subpool);
    zvo::channel::AutoTemplate t = zvo::channel::auto_template_def();
    std::vector<unsigned char> bytes(rrxCHANNEL_DEF_FIXED + lists.size() + 8, 0);
    std::memcpy(bytes.data(), t.bytes, rrxCHANNEL_DEF_FIXED);
    std::memcpy(bytes.data() + rrxCHANNEL_DEF_FIXED, lists.data(), lists.size());
    auto *d = reinterpret_cast<rrxCHANNEL_DEF *>(bytes.data());
    zvo::set_field(d->ChannelName, name);
    d->ChlType = type;
    d->TransportType = rrxTRPTYPE_TCP;
    zvo::set_field(d->QMName, "");
    zvo::set_field(d->XmitQ, type == rrxCHLTYPE_SDR ? "QM2.XMIT" : "");
    zvo::set_field(d->ConName, type == rrxCHLTYPE_SDR ? "127.0.0.1(" + std::to_string(port_) + ")" : "");
    zvo::set_field(d->ShortConName, zvo::field_text(d->ConName));
    d->BatchSize = batch_size_;
    d->DiscInterval = disc_interval_;
    d->HeartbeatInterval = heartbeat_;
    d->MaxMsgLength = max_msg_length_;
    if (type == rrxCHLTYPE_SDR) d->NewSeqNum = new_seq_num_;
    if (type == rrxCHLTYPE_SDR) d->DataConversion = data_conversion_;
    d->ShortRetryCount = 0;
    d->LongRetryCount = 0;
    d->MsgRetryCount = 0;
    d->ExitListsLen = static_cast<uint32_t>(lists.size());
    if (type == rrxCHLTYPE_RCVR && !long_mca_user_.empty()) {
      zvo::set_field(d->LongMcaUser, long_mca_user_);
      d->LongMcaUserLen = static_cast<int32_t>(long_mca_user_.size());
    }
    if (type == rrxCHLTYPE_RCVR && !retry_exit_.empty()) {
      zvo::set_field(d->MrExit, retry_exit_);
      zvo::set_field(d->MrData, retry_data_);
      d->MsgRetryInterval = 10;
    }
    rrxCHANNEL_FILE_HANDLE *h = nullptr;
    ASSERT_EQ(rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &h, w), 0u) << std::hex << w->ErrorBlock.RetCode;
    ASSERT_EQ(rrxWriteChannelDef(h, d, w), 0u) << std::hex << w->ErrorBlock.RetCode;
    rrxCloseChannelDef(h, w);
    cccFreeWork(&w);
  }

  void start_listener() {
    listener_.start("runkvlsr", {"-t", "tcp", "-p", std::to_string(port_), "-m", "QM2"});
    // The listener is ready once its port takes connections.
    for (int i = 0; i < 500; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
      ::close(fd);
      if (ok) return;
      ASSERT_TRUE(listener_.running()) << "the listener ended";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "the listener never listened";
  }

  // Kills one side with SIGKILL while batches flow, again and again, and
  // checks that every message arrives once.
  // One run of the channel moves count messages, in order, once.
  void moves_all_in_order(int count) {
    start_listener();
    put_messages(0, count);
    std::string out;
    EXPECT_EQ(run_sender(&out), 0) << out << logs();
    EXPECT_EQ(on_thread([] { return Connection("QM1").depth("QM2.XMIT"); }), 0) << logs();
    EXPECT_EQ(on_thread([] { return Connection("QM2").drain("TARGET"); }), expected(count)) << logs();
  }

  void kill_mid_batch(bool kill_sender) {
    constexpr int kTotal = 300;
    start_listener();
    put_messages(0, kTotal);
    auto target_depth = [] { return on_thread([] { return Connection("QM2").depth("TARGET"); }); };
    int kills = 0;
    for (int round = 0; round < 40; ++round) {
      if (on_thread([] { return Connection("QM1").depth("QM2.XMIT"); }) == 0) break;
      Child sender("runkvchl", {"-c", "QM1.TO.QM2", "-m", "QM1"});
      // Let some batches through, then kill in the middle of the next ones.
      const int32_t before = target_depth();
      int32_t now = before;
      for (int i = 0; i < 2000 && sender.running() && now < before + 15; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = target_depth();
      }
      if (!sender.running()) continue;
      if (kill_sender) {
        sender.kill(SIGKILL);
      } else {
        listener_.kill(SIGKILL);
        sender.wait();
        start_listener();
      }
      ++kills;
    }
    // A last clean run settles whatever the last kill left in doubt.
    std::string out;
    run_sender(&out);
    EXPECT_GT(kills, 0);
    RecordProperty("kills", kills);
    EXPECT_EQ(on_thread([] { return Connection("QM1").depth("QM2.XMIT"); }), 0) << out << logs();
    const std::vector<std::string> got = on_thread([] { return Connection("QM2").drain("TARGET"); });
    EXPECT_EQ(got.size(), static_cast<size_t>(kTotal)) << out;
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size()) << "duplicates arrived";
    EXPECT_EQ(got, expected(kTotal));
    EXPECT_EQ(on_thread([] { return Connection("QM2").depth("DLQ"); }), 0);
  }

  // The error logs of both queue managers, to show with a failure.
  std::string logs() const {
    std::string all;
    for (const std::string &dir : {qm1_.root() + "/qmgrs/QM1/errors", qm1_.root() + "/qmgrs/QM2/errors",
                                   qm1_.root() + "/trace"}) {
      std::error_code ec;
      for (const auto &f : std::filesystem::directory_iterator(dir, ec)) {
        std::ifstream in(f.path());
        all += "--- " + f.path().string() + "\n";
        all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      }
    }
    return all;
  }

  // KVZ_TRACE given to the test is handed to the channel programs, whose
  // trace files the failure output then shows.
  static std::map<std::string, std::string> trace_env() {
    const char *t = std::getenv("KVZ_TRACE");
    if (t == nullptr) return {};
    return {{"KVZ_TRACE", t}};
  }

  // Runs the sender channel to its end; its exit code.
  int run_sender(std::string *output = nullptr) {
    return zvo::test::run_program("runkvchl", {"-c", "QM1.TO.QM2", "-m", "QM1"}, output, trace_env());
  }

  // Puts messages first.. to the remote queue; with one_commit they become
  // available all at once.
  void put_messages(int first, int count, bool persistent = true, bool one_commit = false) {
    std::thread([&] {
      Connection c("QM1");
      for (int i = first; i < first + count; ++i)
        c.put("TO.TARGET", "message " + std::to_string(i), persistent, one_commit);
      if (one_commit) {
        int32_t cc = 0, reason = 0;
        KVCMIT(c.h, &cc, &reason);
        EXPECT_EQ(cc, KVCC_OK) << reason;
      }
    }).join();
  }

  static std::vector<std::string> expected(int count) {
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) v.push_back("message " + std::to_string(i));
    return v;
  }

  zvo::test::QueueManagerProcess qm1_{"QM1"};
  bool qm2_started_ = false;
  int port_ = 0;
  int32_t batch_size_ = 10;
  int32_t disc_interval_ = 1;
  int32_t max_msg_length_ = 4194304;
  int32_t heartbeat_ = 0;
  int32_t new_seq_num_ = 0;
  int32_t data_conversion_ = 0;
  std::string sender_lists_, receiver_lists_;
  std::string retry_exit_, retry_data_;
  std::string long_mca_user_;
  std::string sender_stanza_;
  std::string receiver_stanza_;
  Child listener_;
};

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

// A message the receiver cannot put yet: its message-retry exit asks for
// retries until the queue takes it; told to give up, it dead-letters it.
class RetryExit : public ChannelFlow, public ::testing::WithParamInterface<bool> {
 protected:
  RetryExit() {
    retry_exit_ = "zvotstexit(TestExit)";
    retry_data_ = GetParam() ? "mR0" : "mR-1";
    log_ = qm1_.root() + "/exit.log";
    ::setenv("ZVO_EXIT_LOG", log_.c_str(), 1);
  }
  ~RetryExit() override { ::unsetenv("ZVO_EXIT_LOG"); }
  int retry_calls() const {
    std::ifstream in(log_);
    int n = 0;
    for (std::string line; std::getline(in, line);)
      if (line.rfind("TestExit 15 17", 0) == 0) ++n;  // message-retry exit, its retry call
    return n;
  }
  std::string log_;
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
};

TEST_F(Quiet, HeartbeatsKeepAnIdleChannelAndAResetNumbersTheFirstMessage) {
  start_listener();
  Child sender("runkvchl", {"-c", "QM1.TO.QM2", "-m", "QM1"});
  // A message that arrives after a heartbeat or two still crosses.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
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
  EXPECT_NE(logs().find("DZO9557"), std::string::npos) << logs();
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
  EXPECT_NE(logs().find("DZO9526"), std::string::npos) << logs();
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
  // The frozen batch in one; the session waits between batches.
  InDoubt() {
    batch_size_ = 50;
    disc_interval_ = 3;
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
  ASSERT_EQ(::kill(listener_.pid(), SIGSTOP), 0);
  put_messages(1, 20, true, true);
  rrxSYNC r{};
  for (int i = 0; i < 3000 && !(r.Indoubt == 'Y' && r.CurMsgs == 20); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    r = sender_record();
  }
  ASSERT_EQ(r.Indoubt, 'Y') << logs();
  EXPECT_EQ(r.CurMsgs, 20u);
  sender.kill(SIGKILL);
  if (receiver_commits) {
    ASSERT_EQ(::kill(listener_.pid(), SIGCONT), 0);
    // It commits, then finds the conversation gone.
    for (int i = 0; i < 3000 && target_depth() < 21; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  } else {
    listener_.kill(SIGKILL);
    start_listener();
  }
  EXPECT_EQ(target_depth(), receiver_commits ? 21 : 1);
  // Still in doubt until the channel runs again.
  EXPECT_EQ(sender_record().Indoubt, 'Y');
  std::string out;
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
