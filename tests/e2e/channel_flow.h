// The stage of the channel tests across processes: two real queue
// managers, the channel programs run in the background, a thread's
// connection for putting and draining, and the fixture that defines a
// sender on QM1 and a receiver on QM2 and starts QM2's listener.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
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

namespace e2eflow {

// resize works both ways: "QM1" grows to 48 characters with 45 blanks, while text longer than n is
// cut.
inline std::string padded(const std::string &s, size_t n = 48) {
  std::string r = s;
  r.resize(n, ' ');
  return r;
}

inline int free_port() { return zvo::test::free_loopback_port(); }

// A program of the stage run in the background; killed and reaped at the
// end if it is still there.
class Child {
 public:
  Child() = default;
  Child(const std::string &program, const std::vector<std::string> &args) { start(program, args); }
  ~Child() { kill(SIGKILL); }
  // Two copies would hold the same pid, and the second would signal and reap a process that is no
  // longer its own.
  Child(const Child &) = delete;
  Child &operator=(const Child &) = delete;
  // Overwrites pid_, so an earlier program must have been killed or waited for first, or nothing
  // will reap it. A failed fork leaves pid_ at -1, which running() reports as ended.
  void start(const std::string &program, const std::vector<std::string> &args) {
    const std::string path = std::string(ZVO_STAGE_DIR) + "/bin/" + program;
    pid_ = ::fork();
    if (pid_ == 0) {
      // The pointers refer to path and args, which stay alive until execv replaces the process. If
      // execv fails, _exit leaves with 127 without running the test process's exit handlers or
      // flushing its copied buffers.
      std::vector<char *> argv{const_cast<char *>(path.c_str())};
      for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
  }
  // Blocks until the program has ended, so sig should be one that ends it. The test of pid_
  // matters: a pid of -1 would send the signal to every process this user may signal.
  void kill(int sig) {
    if (pid_ <= 0) return;
    ::kill(pid_, sig);
    wait();
  }
  // Waits for the program's end; its exit code, or -signal.
  int wait() {
    if (pid_ <= 0) return status_;
    int st = 0;
    // A signal caught by the test process can interrupt the wait, which is then simply repeated.
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // Exit code 3 stays 3, while an end by SIGKILL becomes -9, so the two kinds cannot be
    // confused.
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return status_;
  }
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    const pid_t r = ::waitpid(pid_, &st, WNOHANG);
    // Zero from WNOHANG means the child has not ended. Otherwise it has been reaped by this call,
    // so its status is saved for a later wait().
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
    // A failed connection is recorded but does not stop the test; later calls on h then fail as
    // well.
    EXPECT_NE(cc, KVCC_FAILED) << qm << " " << reason;
  }
  ~Connection() {
    int32_t cc, reason;
    KVDISC(&h, &cc, &reason);
  }
  // With syncpoint the message stays uncommitted until the caller issues KVCMIT on h. format must
  // point to at least 8 characters, since exactly 8 are copied.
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
    // A queue that cannot be opened gives the same empty result as a queue without messages.
    if (cc == KVCC_FAILED) return out;
    for (;;) {
      KVMD md = KVMD_DEFAULT;
      KVGMO gmo = KVGMO_DEFAULT;
      // No wait is asked for, so the first get that finds nothing ends the loop. Messages leave
      // the queue outside any unit of work and cannot be put back.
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
  // The result is built first and assigned in the thread, so fn must return a
  // default-constructible value, not void. The join makes it safe for fn to capture the caller's
  // locals by reference.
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
    // Set only after the start succeeded, so TearDown does not try to stop a queue manager that
    // never ran.
    qm2_started_ = true;
    // These definitions lay the path of a test message: a put to TO.TARGET on QM1 is held on
    // QM2.XMIT until the channel moves it to TARGET on QM2. Each side also gets a dead-letter
    // queue.
    for (const std::vector<std::string> &d : std::vector<std::vector<std::string>>{
             {"define", "QM1", "qlocal", "QM2.XMIT", "USAGE(XMITQ)"},
             {"define", "QM1", "qremote", "TO.TARGET", "RNAME(TARGET)", "RQMNAME(QM2)", "XMITQ(QM2.XMIT)"},
             {"define", "QM1", "qlocal", "DLQ"},
             {"alter", "QM1", "QMGR", "DEADQ(DLQ)"},
             {"define", "QM2", "qlocal", "TARGET"},
             {"define", "QM2", "qlocal", "DLQ"},
             {"alter", "QM2", "QMGR", "DEADQ(DLQ)"}})
      ASSERT_EQ(qm1_.kvqm(d, &out), 0) << out;
    // The port has to be known before the channels are defined, because the sender's definition
    // contains it.
    port_ = free_port();
    ASSERT_NE(port_, 0);
    // The stanzas, like the other settings kept in members, are used during SetUp, so a test class
    // must fill them before this runs.
    if (!sender_stanza_.empty())
      std::ofstream(qm1_.root() + "/qmgrs/QM1/qm.ini", std::ios::app) << "CHANNELS:\n" << sender_stanza_;
    if (!receiver_stanza_.empty())
      std::ofstream(qm1_.root() + "/qmgrs/QM2/qm.ini", std::ios::app) << "CHANNELS:\n" << receiver_stanza_;
    define_channel("QM1", rrxCHLTYPE_SDR, sender_lists_);
    define_channel("QM2", rrxCHLTYPE_RCVR, receiver_lists_);
  }
  void TearDown() override {
    // The listener works for QM2, so it is ended before that queue manager is stopped.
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
    // Each item ends in \x02 and each list in \x01. With exit "E" and data "D" the result is E
    // \x02 \x01 D \x02 \x01 followed by four \x01. Empty lists still write their end mark, which
    // keeps the later lists in their places.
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
    // Builds the definition in memory from the automatic template and writes it through the
    // channel file calls, not through a kvqm command. The exit lists follow directly behind the
    // fixed part.
    rrxERROR err{};
    cccWORK *w = nullptr;
    ASSERT_EQ(cccAllocWork(&err, &w), 0u);
    zvo::set_field(w->QMName, qm);
    kvzSubpoolForQM(qm.c_str(), &w->Subpool);
    zvo::channel::AutoTemplate t = zvo::channel::auto_template_def();
    std::vector<unsigned char> bytes(rrxCHANNEL_DEF_FIXED + lists.size() + 8, 0);
    std::memcpy(bytes.data(), t.bytes, rrxCHANNEL_DEF_FIXED);
    std::memcpy(bytes.data() + rrxCHANNEL_DEF_FIXED, lists.data(), lists.size());
    // d points into bytes, so the vector must not be resized from here on.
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
    // Zero retry counts keep a failed channel from being tried again on its own, so a failure
    // stays visible to the test.
    d->ShortRetryCount = 0;
    d->LongRetryCount = 0;
    d->MsgRetryCount = 0;
    d->ExitListsLen = static_cast<uint32_t>(lists.size());
    // The long user and the retry exit apply to the receiver's definition only; a sender ignores
    // these members.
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
      if (zvo::test::loopback_accepts(port_)) return;
      // Checked on each round so that a listener that could not start fails the test at once
      // instead of after all 500 tries, about 5 seconds. The assertion leaves only this function,
      // and the caller goes on.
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
    // Returns once the sender program has ended, so the depth and the drained messages below are
    // final.
    EXPECT_EQ(run_sender(&out), 0) << out << logs();
    EXPECT_EQ(on_thread([] { return Connection("QM1").depth("QM2.XMIT"); }), 0) << logs();
    EXPECT_EQ(on_thread([] { return Connection("QM2").drain("TARGET"); }), expected(count)) << logs();
  }

  // Each of up to 40 rounds starts a sender, lets messages through and kills one side; kill_sender
  // chooses the sender or the listener. Rounds stop early once the transmission queue is empty.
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
      // With the default batch size of 10, 15 further arrivals reach past one whole batch: from a
      // depth of 30 the wait ends at 45. The 2000 tries bound the wait when nothing moves.
      for (int i = 0; i < 2000 && sender.running() && now < before + 15; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        now = target_depth();
      }
      // The sender ended by itself, so there was nothing to interrupt and the round does not count
      // as a kill.
      if (!sender.running()) continue;
      if (kill_sender) {
        sender.kill(SIGKILL);
      } else {
        // The sender is left to end after losing its partner before a new listener takes the same
        // port, which the sender's definition names.
        listener_.kill(SIGKILL);
        sender.wait();
        start_listener();
      }
      ++kills;
    }
    // A last clean run settles whatever the last kill left in doubt.
    std::string out;
    // The exit code is not checked here; the queue contents below decide.
    run_sender(&out);
    // Without at least one kill the checks below would pass without having tested recovery.
    EXPECT_GT(kills, 0);
    RecordProperty("kills", kills);
    EXPECT_EQ(on_thread([] { return Connection("QM1").depth("QM2.XMIT"); }), 0) << out << logs();
    const std::vector<std::string> got = on_thread([] { return Connection("QM2").drain("TARGET"); });
    // The size shows lost or extra messages, the set shows duplicates, and the last comparison
    // shows wrong order or text. With one message arriving twice, 301 would stand against 300
    // distinct ones.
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
      // The error_code form yields an empty range for a directory that does not exist, where the
      // other form would throw in the middle of a failure report.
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
    // An unset variable gives an empty map rather than an empty value. Programs started through
    // Child need no map, since execv passes the environment on.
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
    // The connection belongs to this thread, and the join means every put has been tried on
    // return. first 10 and count 3 give "message 10" to "message 12".
    std::thread([&] {
      Connection c("QM1");
      for (int i = first; i < first + count; ++i)
        c.put("TO.TARGET", "message " + std::to_string(i), persistent, one_commit);
      if (one_commit) {
        int32_t cc = 0, reason = 0;
        // Has to run on the same connection as the puts, before c is destroyed and disconnects.
        KVCMIT(c.h, &cc, &reason);
        EXPECT_EQ(cc, KVCC_OK) << reason;
      }
    }).join();
  }

  static std::vector<std::string> expected(int count) {
    // The text must match what put_messages writes, and numbering starts at 0, so it fits only
    // runs put with first 0.
    std::vector<std::string> v;
    for (int i = 0; i < count; ++i) v.push_back("message " + std::to_string(i));
    return v;
  }

  zvo::test::QueueManagerProcess qm1_{"QM1"};
  bool qm2_started_ = false;
  int port_ = 0;
  int32_t batch_size_ = 10;
  // A short interval lets a sender with nothing left to send end soon, which run_sender waits for.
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
  // Declared last and so destroyed first: a listener still running is killed before qm1_ goes
  // away.
  Child listener_;
};

}  // namespace e2eflow
