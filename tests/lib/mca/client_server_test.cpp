// A client connection served for real: a queue manager with a
// server-connection channel and its listener on loopback, and this test as
// the client, which starts its session with the library and then sends
// queue API flows over the conversation and reads the replies.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "lib/channel/channel_def.h"
#include "lib/common/byte_order.h"
#include "lib/common/fields.h"
#include "tests/lib/mca/flow_support.h"
#include "tests/support/background.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawn so that the listener
// runs with this process's environment.
extern char **environ;

namespace {

using namespace flowtest;
using Bytes = std::vector<unsigned char>;

// A result of 0 means that no port was found, which SetUp checks.
int free_port() { return zvo::test::free_loopback_port(); }

// The channel definition of name and type, written to the definition file
// of the work's queue manager (or, for the client, only built).
Bytes definition(int32_t type, const std::string &conname, int32_t max_msg = 4194304) {
  // Fields that are not set below keep the values of the automatic definition's template.
  zvo::channel::AutoTemplate t = zvo::channel::auto_template_def();
  Bytes bytes(rrxCHANNEL_DEF_FIXED + 8, 0);
  std::memcpy(bytes.data(), t.bytes, rrxCHANNEL_DEF_FIXED);
  auto *d = reinterpret_cast<rrxCHANNEL_DEF *>(bytes.data());
  zvo::set_field(d->ChannelName, "APP.SVRCONN");
  d->ChlType = type;
  d->TransportType = rrxTRPTYPE_TCP;
  zvo::set_field(d->ConName, conname);
  zvo::set_field(d->ShortConName, conname);
  d->MaxMsgLength = max_msg;
  // No exit lists follow the fixed part. A test that wants exits appends the lists and sets this
  // length itself.
  d->ExitListsLen = 0;
  return bytes;
}

// Each test gets its own queue manager, listener and client. The queue manager is declared before
// the client's work, so it is built first and destroyed last.
struct ClientServer : ::testing::Test {
  zvo::test::QueueManagerProcess qm_{"QM1"};
  int port_ = 0;
  // A value of -1 means there is no process to end: none was started, or listener_state() has
  // already collected it.
  pid_t listener_ = -1;
  Work client_{"QM1", false};
  int segments_ = 0;  // of the last reply
  Bytes client_def_;

  // The order matters: the queue and the channel definition are in place before the listener
  // starts, and the client's definition needs the port chosen here.
  void SetUp() override {
    std::string out;
    ASSERT_EQ(qm_.kvqm({"define", "QM1", "qlocal", "APP.Q"}, &out), 0) << out;
    port_ = free_port();
    ASSERT_NE(port_, 0);
    Work admin("QM1", false);
    // The server side takes messages of up to 65536 bytes and the client's definition 4194304, so
    // a test can tell which of the two applies.
    Bytes server = definition(rrxCHLTYPE_SVRCONN, "", 65536);
    rrxCHANNEL_FILE_HANDLE *h = nullptr;
    ASSERT_EQ(rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &h, admin.work), 0u);
    ASSERT_EQ(rrxWriteChannelDef(h, reinterpret_cast<rrxCHANNEL_DEF *>(server.data()), admin.work), 0u);
    rrxCloseChannelDef(h, admin.work);
    const std::string program = std::string(ZVO_STAGE_DIR) + "/bin/runkvlsr", p = std::to_string(port_);
    // The list must end with a null pointer. The strings behind it belong to program and p, which
    // outlive the call.
    const char *argv[] = {program.c_str(), "-t", "tcp", "-p", p.c_str(), "-m", "QM1", nullptr};
    ASSERT_EQ(posix_spawn(&listener_, program.c_str(), nullptr, nullptr, const_cast<char **>(argv), environ), 0);
    // posix_spawn returns once the process exists, not once it accepts connections, so a session
    // started right away could be turned down.
    ASSERT_TRUE(listening());
    client_def_ = definition(rrxCHLTYPE_CLNTCONN, "127.0.0.1(" + p + ")");
  }
  // The session is freed while its server can still be there, then the listener is ended, and the
  // shared memory goes last.
  void TearDown() override {
    // A test that never started a session, or whose start failed early, has nothing to free here.
    if (client_.work->pSess != nullptr) {
      uint32_t initiator = 0;
      rriFreeSess(reinterpret_cast<rrxCHANNEL_DEF *>(client_def_.data())->ChannelName, client_.work, &initiator);
    }
    // The test also guards the kill: kill(-1, ...) would signal every process this user may
    // signal.
    if (listener_ > 0) {
      ::kill(listener_, SIGKILL);
      // Waiting collects the ended child, and makes sure it is gone before the shared memory is
      // removed below.
      int st = 0;
      ::waitpid(listener_, &st, 0);
    }
    kvzRemoveQMSharedMem("QM1");
  }
  // The queue manager's error logs, to show with a failure.
  std::string logs() const {
    std::string all;
    std::error_code ec;
    // With an error code passed in, a missing directory gives an empty result instead of an
    // exception. This matters because the text is built while reporting another failure.
    for (const auto &f : std::filesystem::directory_iterator(qm_.root() + "/qmgrs/QM1/errors", ec)) {
      std::ifstream in(f.path());
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }
  // The failure records written under the data root (beside its error log).
  std::vector<std::string> failure_records() const {
    std::vector<std::string> all;
    std::error_code ec;
    for (const auto &f : std::filesystem::directory_iterator(qm_.root() + "/errors", ec)) {
      std::ifstream in(f.path());
      std::string text(std::istreambuf_iterator<char>(in), {});
      // The directory also holds the error log, so a record is recognised by how its text begins.
      if (text.rfind("Failure record", 0) == 0) all.push_back(text);
    }
    return all;
  }
  // Looks without blocking. An exit code is shown as it is and a signal as a negative number: exit
  // 3 gives "listener ended: 3", signal 9 gives "-9".
  std::string listener_state() {
    int st = 0;
    pid_t p = ::waitpid(listener_, &st, WNOHANG);
    if (p == 0) return "listener running";
    // waitpid has collected the child, so its number may be reused; TearDown must not signal it
    // any more.
    listener_ = -1;
    return "listener ended: " + std::to_string(WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st));
  }
  bool listening() {
    // Up to 500 attempts with 10 ms between them give the listener at least five seconds.
    for (int i = 0; i < 500; ++i) {
      if (zvo::test::loopback_accepts(port_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Starts a client's session with the server (the fixture's own client
  // unless another is given, with its own copy of the definition).
  void start_session() { start_session(client_, client_def_); }
  // This has to come before call() and flow_header(), which take the segment size and the CCSID
  // from the session it creates.
  void start_session(Work &c, Bytes &def) {
    ASSERT_EQ(rriInitSess(c.work, reinterpret_cast<rrxCHANNEL_DEF *>(def.data()), rriINIT_CHANNEL), 0)
        << std::hex << c.code();
    ASSERT_NE(c.work->pSess, nullptr);
    ASSERT_EQ(c.work->pSess->SessType, rriST_CLIENT);
  }
  // Ends the session of a client made inside a test; the fixture's own is ended by TearDown. The
  // error block is emptied because the conversation may have failed before.
  static void end_session(Work &c, Bytes &def) {
    uint32_t initiator = 0;
    rriFreeSess(reinterpret_cast<rrxCHANNEL_DEF *>(def.data())->ChannelName, c.work, &initiator);
    c.work->ErrorBlock = rrxERROR{};
  }
  // Sends one segment as it stands.
  static void send_segment(Work &c, const Bytes &seg) {
    RSES *s = c.work->pSess;
    void *buf = nullptr;
    // The buffer comes from the conversation and goes back to it after the send, whether or not
    // the send succeeded.
    ASSERT_EQ(ccxAllocMem(c.work, s->pConv, ccxMEM_SEND, static_cast<uint32_t>(seg.size()), &buf), 0u);
    std::memcpy(buf, seg.data(), seg.size());
    EXPECT_EQ(ccxSend(c.work, s->pConv, static_cast<uint32_t>(seg.size()), buf, &s->RetryFlag), 0u);
    ccxFreeMem(c.work, s->pConv, buf);
  }
  // The first segment of a flow of type: TSH and API header, native.
  static Bytes flow_header(RSES *s, uint8_t type, uint32_t handle = 0) {
    // The 44 bytes are a 28-byte TSH and a 16-byte API header, which holds the flow's length at
    // 28, the completion code at 32, the reason at 36 and the handle at 40.
    Bytes flow(44, 0);
    std::memcpy(flow.data(), "TSH ", 4);
    // This announces little-endian numbers for the rest of the flow, but the lengths at 4 and 28
    // are big-endian whatever it says.
    flow[8] = rriBO_LITTLE;
    flow[9] = type;
    flow[10] = rriTSH_FIRST | rriTSH_LAST;
    zvo::store_le32(flow.data() + 20, 546);
    zvo::store_le16(flow.data() + 24, s->LocalCCSID);
    zvo::store_le32(flow.data() + 40, handle);
    return flow;
  }

  // One request flow of type with verb data; the reply flow, whole.
  Bytes call(uint8_t type, const Bytes &verb, uint32_t handle = 0) { return call(client_, type, verb, handle); }
  // Builds the whole flow first, cuts it into segments, then joins the reply's segments into one
  // flow again. An empty result means that receiving failed.
  Bytes call(Work &c, uint8_t type, const Bytes &verb, uint32_t handle = 0) {
    RSES *s = c.work->pSess;
    Bytes flow = flow_header(s, type, handle);
    flow.insert(flow.end(), verb.begin(), verb.end());
    zvo::store_be32(flow.data() + 4, static_cast<uint32_t>(flow.size()));
    // The API length covers the whole flow with its headers and stays as set here, while the
    // length at 4 is rewritten for each segment.
    zvo::store_be32(flow.data() + 28, static_cast<uint32_t>(flow.size()));
    // Segments of at most the negotiated size, each behind its own header.
    const size_t max = s->MaxTransSize;
    // Example: with a flow of 100 bytes and a maximum of 60, the first segment carries bytes 0 to
    // 59, the second 28 + 32 and the third 28 + 8, so at runs 60, 92, 100.
    for (size_t at = 0; at < flow.size();) {
      Bytes seg;
      const bool first = at == 0;
      if (first) {
        const size_t n = std::min(flow.size(), max);
        seg.assign(flow.begin(), flow.begin() + static_cast<std::ptrdiff_t>(n));
        at = n;
      } else {
        // The negotiated size includes the header, so a later segment has room for 28 bytes less
        // of the flow.
        const size_t n = std::min(flow.size() - at, max - 28);
        // Every later segment begins with a copy of the flow's own TSH; only its flags and length
        // are changed below.
        seg.assign(flow.begin(), flow.begin() + 28);
        seg.insert(seg.end(), flow.begin() + static_cast<std::ptrdiff_t>(at),
                   flow.begin() + static_cast<std::ptrdiff_t>(at + n));
        at += n;
      }
      // at has already moved past this segment, so reaching the end means it is the last. A flow
      // that fits in one segment carries both flags.
      seg[10] = static_cast<unsigned char>((first ? rriTSH_FIRST : 0) | (at >= flow.size() ? rriTSH_LAST : 0));
      zvo::store_be32(seg.data() + 4, static_cast<uint32_t>(seg.size()));
      send_segment(c, seg);
    }
    Bytes reply;
    segments_ = 0;
    for (;;) {
      uint32_t len = 0;
      void *in = nullptr;
      // A reply that breaks off halfway is dropped whole, so callers see either a complete flow or
      // nothing.
      if (ccxReceive(c.work, s->pConv, &len, &in, &s->RetryFlag) != 0) return {};
      auto *p = static_cast<unsigned char *>(in);
      // The first segment is kept with its header; later ones lose their 28 bytes, so offsets in
      // the reply are the same however it was cut.
      if (reply.empty())
        reply.assign(p, p + len);
      else
        reply.insert(reply.end(), p + 28, p + len);
      // The flag is read before the buffer that holds it is given back.
      const bool last = (p[10] & rriTSH_LAST) != 0;
      ++segments_;
      ccxFreeMem(c.work, s->pConv, in);
      if (last) break;
    }
    return reply;
  }
  // Fields of a reply; -1 when there was no reply.
  static int32_t word_at(const Bytes &r, size_t off) {
    // The bounds check makes it usable on the empty reply of a lost conversation, where cc() and
    // reason() then give -1.
    return r.size() >= off + 4 ? static_cast<int32_t>(zvo::load_le32(r.data() + off)) : -1;
  }
  static int32_t cc(const Bytes &r) { return word_at(r, 32); }
  static int32_t reason(const Bytes &r) { return word_at(r, 36); }
  static uint32_t handle(const Bytes &r) { return static_cast<uint32_t>(word_at(r, 40)); }

  // The parts follow each other: the queue manager's name at 0, the application's at 48, a word at
  // 76, 32 zero bytes at 80 and two words at 112 and 116, 120 bytes in all.
  static Bytes connect_data(const std::string &qm) {
    Bytes v(120, ' ');
    std::string name = padded(qm);
    std::memcpy(v.data(), name.data(), 48);
    std::memcpy(v.data() + 48, padded("client test", 28).data(), 28);
    zvo::store_le32(v.data() + 76, 6);
    std::memset(v.data() + 80, 0, 32);
    zvo::store_le32(v.data() + 112, 1);  // version-2 structures
    zvo::store_le32(v.data() + 116, 0);
    return v;
  }
  template <class T>
  static void append(Bytes &b, const T &s, size_t n = sizeof(T)) {
    // Copies just the first n bytes, so a structure can be sent at the shorter length of an older
    // version. n must not exceed the structure's size.
    const auto *p = reinterpret_cast<const unsigned char *>(&s);
    b.insert(b.end(), p, p + n);
  }
  // Little-endian, to match the byte order announced in flow_header().
  static void append_word(Bytes &b, uint32_t v) {
    unsigned char w[4];
    zvo::store_le32(w, v);
    b.insert(b.end(), w, w + 4);
  }
  static KVOD object(const std::string &q) {
    KVOD od = KVOD_DEFAULT;
    zvo::set_field(od.ObjectName, q);
    return od;
  }
};

TEST_F(ClientServer, AClientPutsGetsAndInquiresThroughTheChannel) {
  // One message makes the full trip: connect, open, put, inquire, open again, get. Each handle
  // comes out of the reply to its open.
  start_session();
  Bytes r = call(rriSEG_KVCONN, connect_data("QM1"));
  ASSERT_EQ(r.size(), 44u);
  EXPECT_EQ(r[9], rriSEG_KVCONN + rriSEG_API_REPLY);
  EXPECT_EQ(zvo::load_be32(r.data() + 28), 44u) << "ApiLength big-endian";
  ASSERT_EQ(cc(r), KVCC_OK) << reason(r);

  // Open for output and put a message.
  Bytes open;
  append(open, object("APP.Q"), 168);
  append_word(open, KVOO_OUTPUT);
  r = call(rriSEG_KVOPEN, open);
  ASSERT_EQ(cc(r), KVCC_OK) << reason(r);
  // The reply returns the object descriptor and the options behind the header: 44 + 168 + 4 = 216
  // bytes.
  EXPECT_EQ(r.size(), 44u + 168 + 4);
  const uint32_t out_handle = handle(r);

  Bytes put;
  KVMD md = KVMD_DEFAULT;
  std::memcpy(md.Format, KVFMT_STRING, 8);
  append(put, md, 324);
  KVPMO pmo = KVPMO_DEFAULT;
  // No commit follows, so the message has to be put outside a unit of work for the get below to
  // find it.
  pmo.Options = KVPMO_NO_SYNCPOINT;
  append(put, pmo, 128);
  const std::string text = "hello from a client";
  append_word(put, static_cast<uint32_t>(text.size()));
  put.insert(put.end(), text.begin(), text.end());
  r = call(rriSEG_KVPUT, put, out_handle);
  ASSERT_EQ(cc(r), KVCC_OK) << reason(r);
  EXPECT_EQ(r.size(), 44u + 324 + 128 + 4) << "the reply stops at the data length";

  // Inquire the queue manager: the client's own CCSID and at most the
  // channel's message length.
  Bytes qmgr;
  KVOD qod = KVOD_DEFAULT;
  qod.ObjectType = KVOT_Q_MGR;
  append(qmgr, qod, 168);
  append_word(qmgr, KVOO_INQUIRE);
  r = call(rriSEG_KVOPEN, qmgr);
  ASSERT_EQ(cc(r), KVCC_OK) << reason(r);
  Bytes inq;
  // Three counts come first (two selectors, two integers, no characters), then selectors 2 and 13,
  // then room for the two integers.
  for (uint32_t v : {2u, 2u, 0u, 2u, 13u, 0u, 0u}) append_word(inq, v);
  r = call(rriSEG_KVINQ, inq, handle(r));
  ASSERT_EQ(cc(r), KVCC_OK) << reason(r);
  ASSERT_EQ(r.size(), 56u + 16);
  // The reply has the 44-byte header, the three counts up to 56 and the selectors up to 64, so the
  // integers are at 64 and 68.
  EXPECT_EQ(zvo::load_le32(r.data() + 64), client_.work->pSess->LocalCCSID);
  EXPECT_EQ(zvo::load_le32(r.data() + 68), 65536u);

  // Get it back into a buffer of 100 bytes.
  Bytes in_open;
  append(in_open, object("APP.Q"), 168);
  append_word(in_open, KVOO_INPUT_SHARED);
  r = call(rriSEG_KVOPEN, in_open);
  ASSERT_EQ(cc(r), KVCC_OK) << reason(r);
  Bytes get;
  KVMD get_md = KVMD_DEFAULT;
  append(get, get_md, 324);
  KVGMO gmo = KVGMO_DEFAULT;
  gmo.Options = KVGMO_NO_WAIT | KVGMO_NO_SYNCPOINT;
  append(get, gmo, 72);
  // The buffer's length is sent first and the buffer itself after it, here as 100 zero bytes.
  append_word(get, 100);
  get.resize(get.size() + 100, 0);
  // handle(r) is evaluated before r is overwritten by the new reply.
  r = call(rriSEG_KVGET, get, handle(r));
  ASSERT_EQ(cc(r), KVCC_OK) << reason(r);
  // Only the 19 bytes of the message come back, not the 100 of the buffer. The 48 is the header
  // plus the word with the data length, which stands at 440, in front of the text.
  ASSERT_EQ(r.size(), 48u + 324 + 72 + text.size());
  EXPECT_EQ(zvo::load_le32(r.data() + 44 + 324 + 72), text.size());
  EXPECT_EQ(std::string(r.begin() + 48 + 324 + 72, r.end()), text);
  // A second connection, not through the channel, confirms that the get really took the message
  // off the queue.
  Work direct("QM1");
  EXPECT_EQ(depth(direct.work->hConn, "APP.Q"), 0);

  // An empty queue answers 2033 with the header part only.
  r = call(rriSEG_KVGET, get, handle(r));
  EXPECT_EQ(cc(r), KVCC_FAILED);
  EXPECT_EQ(reason(r), 2033);
  EXPECT_EQ(r.size(), 48u + 324 + 72);
}

// A failure record means a failure: accepting a session is not one.
TEST_F(ClientServer, ANormalSessionLeavesNoFailureRecord) {
  // Three sessions one after another, each with its own work and definition and ended in its own
  // pass, so ending a session is covered too.
  for (int i = 0; i < 3; ++i) {
    Work c("QM1", false);
    Bytes def = client_def_;
    start_session(c, def);
    ASSERT_EQ(cc(call(c, rriSEG_KVCONN, connect_data("QM1"))), KVCC_OK);
    end_session(c, def);
  }
  const std::vector<std::string> records = failure_records();
  // The text after the check is evaluated only when it fails, so front() is never called on an
  // empty list.
  EXPECT_TRUE(records.empty()) << records.size() << " records, the first:\n" << records.front();
}

TEST_F(ClientServer, WrongNamesAndInvalidStructuresAreAnsweredNotFatal) {
  start_session();
  Bytes r = call(rriSEG_KVCONN, connect_data("OTHER.QM"));
  ASSERT_EQ(r.size(), 44u);
  EXPECT_EQ(cc(r), KVCC_FAILED);
  EXPECT_EQ(reason(r), 2058);
  // Sent over the same conversation: a refused connect must leave it usable for another one.
  r = call(rriSEG_KVCONN, connect_data("*"));
  EXPECT_EQ(cc(r), KVCC_OK) << reason(r);
  // A descriptor of version 9: the reason and the short error length of a
  // version-2 client.
  Bytes open;
  KVOD od = object("APP.Q");
  od.Version = 9;
  append(open, od, 168);
  append_word(open, KVOO_OUTPUT);
  r = call(rriSEG_KVOPEN, open);
  EXPECT_EQ(cc(r), KVCC_FAILED);
  EXPECT_EQ(reason(r), KVRC_OD_ERROR) << logs() << listener_state();
  // An invalid descriptor is not sent back, so the reply is the bare header.
  EXPECT_EQ(r.size(), 44u);
  // The session goes on.
  r = call(rriSEG_KVCMIT, {});
  EXPECT_EQ(cc(r), KVCC_OK);
}

TEST_F(ClientServer, AFlowOfAnUnservedTypeEndsTheConversation) {
  start_session();
  Bytes r = call(rriSEG_KVCONN, connect_data("QM1"));
  ASSERT_EQ(cc(r), KVCC_OK);
  r = call(150, {});
  EXPECT_TRUE(r.empty()) << "no answer: the server ended";
  // Empties the error block after the lost conversation, before TearDown frees the session.
  client_.work->ErrorBlock = rrxERROR{};
}

// A flow announcing more than the session takes (or so much that sizing
// a buffer for it wraps) ends its own conversation with a protocol error
// before anything is sized by it; the listener and a client beside it go on.
TEST_F(ClientServer, AFlowLongerThanTheSessionTakesEndsOnlyItsConversation) {
  // This client stays connected throughout the loop, to show that the other conversations end
  // alone.
  Work healthy("QM1", false);
  Bytes healthy_def = client_def_;
  start_session(healthy, healthy_def);
  ASSERT_EQ(cc(call(healthy, rriSEG_KVCONN, connect_data("QM1"))), KVCC_OK);
  // The limit is 65536 + 1048576 = 1114112 bytes, so the last length tried is one byte too long.
  const uint32_t negotiated = 65536 + (1u << 20);
  // The first two wrap when a little is added: 0xFFFFF001 + 0x1000 is 1 in 32 bits. The third is
  // negative when read as signed.
  for (uint32_t api_length : {0xFFFFFFFFu, 0xFFFFF001u, 0x80000000u, negotiated + 1}) {
    SCOPED_TRACE(api_length);
    Work attacker("QM1", false);
    Bytes def = client_def_;
    start_session(attacker, def);
    RSES *s = attacker.work->pSess;
    ASSERT_EQ(cc(call(attacker, rriSEG_KVCONN, connect_data("QM1"))), KVCC_OK);
    Bytes seg = flow_header(s, rriSEG_KVOPEN);
    seg.resize(std::min<size_t>(s->MaxTransSize, 16384), 'A');
    // The segment's own length is true; only the flow length at 28 is false. The segment is sent
    // directly because call() would fill in the right one.
    zvo::store_be32(seg.data() + 4, static_cast<uint32_t>(seg.size()));
    zvo::store_be32(seg.data() + 28, api_length);
    send_segment(attacker, seg);
    uint32_t len = 0;
    void *in = nullptr;
    // The client notices the server's end of the conversation as a receive that fails.
    EXPECT_NE(ccxReceive(attacker.work, s->pConv, &len, &in, &s->RetryFlag), 0u) << "the server ended it";
    if (in != nullptr) ccxFreeMem(attacker.work, s->pConv, in);
    end_session(attacker, def);
    ASSERT_EQ(listener_state(), "listener running");
    // A commit needs no open object, which makes it a short way to ask whether this conversation
    // still works.
    Bytes r = call(healthy, rriSEG_KVCMIT, {});
    ASSERT_EQ(r.size(), 44u) << logs();
    EXPECT_EQ(cc(r), KVCC_OK);
  }
  EXPECT_NE(logs().find("DZO9504"), std::string::npos) << logs();
  end_session(healthy, healthy_def);
}

// Counts of 0 are a request like any other.
TEST_F(ClientServer, AnInquiryAndASetWithNoAttributesAreServed) {
  start_session();
  ASSERT_EQ(cc(call(rriSEG_KVCONN, connect_data("QM1"))), KVCC_OK);
  Bytes qmgr;
  KVOD qod = KVOD_DEFAULT;
  qod.ObjectType = KVOT_Q_MGR;
  append(qmgr, qod, 168);
  append_word(qmgr, KVOO_INQUIRE);
  Bytes r = call(rriSEG_KVOPEN, qmgr);
  ASSERT_EQ(cc(r), KVCC_OK) << reason(r);
  // Kept apart because r is replaced in each pass of the loop, while both requests use this
  // handle.
  const uint32_t h = handle(r);
  for (uint8_t type : {uint8_t{rriSEG_KVINQ}, uint8_t{rriSEG_KVSET}}) {
    SCOPED_TRACE(int{type});
    // The 12 zero bytes are the three counts, with nothing behind them. Only the kind of reply is
    // checked, not its completion code.
    r = call(type, Bytes(12, 0), h);
    ASSERT_GE(r.size(), 44u) << logs() << listener_state();
    EXPECT_EQ(r[9], type + rriSEG_API_REPLY);
  }
}

TEST_F(ClientServer, AMessageLargerThanASegmentCrossesBothWays) {
  start_session();
  ASSERT_EQ(cc(call(rriSEG_KVCONN, connect_data("QM1"))), KVCC_OK);
  const uint32_t max = client_.work->pSess->MaxTransSize;
  // More than three full segments of text, so at least four are needed in either direction,
  // whatever size was negotiated.
  std::string text(3 * max + 123, 'x');
  // A repeating alphabet instead of one letter, so that lost, repeated or swapped pieces show up
  // in the comparison.
  for (size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);

  Bytes put;
  // KVPUT1 takes the object descriptor in front of the message descriptor, so the message goes out
  // without an open.
  append(put, object("APP.Q"), 168);
  KVMD md = KVMD_DEFAULT;
  std::memcpy(md.Format, KVFMT_STRING, 8);
  append(put, md, 324);
  KVPMO pmo = KVPMO_DEFAULT;
  pmo.Options = KVPMO_NO_SYNCPOINT;
  append(put, pmo, 128);
  append_word(put, static_cast<uint32_t>(text.size()));
  put.insert(put.end(), text.begin(), text.end());
  Bytes r = call(rriSEG_KVPUT1, put);
  ASSERT_EQ(cc(r), KVCC_OK) << reason(r);
  EXPECT_EQ(r.size(), 44u + 168 + 324 + 128 + 4);

  Bytes open;
  append(open, object("APP.Q"), 168);
  append_word(open, KVOO_INPUT_SHARED);
  r = call(rriSEG_KVOPEN, open);
  ASSERT_EQ(cc(r), KVCC_OK) << reason(r);
  Bytes get;
  KVMD get_md = KVMD_DEFAULT;
  append(get, get_md, 324);
  KVGMO gmo = KVGMO_DEFAULT;
  gmo.Options = KVGMO_NO_WAIT | KVGMO_NO_SYNCPOINT;
  append(get, gmo, 72);
  append_word(get, static_cast<uint32_t>(text.size()));
  // The request carries the whole empty buffer, so the get itself is also sent in several
  // segments.
  get.resize(get.size() + text.size(), 0);
  r = call(rriSEG_KVGET, get, handle(r));
  ASSERT_EQ(cc(r), KVCC_OK) << reason(r);
  EXPECT_GT(segments_, 3) << "the reply came in several segments";
  ASSERT_EQ(r.size(), 48u + 324 + 72 + text.size());
  EXPECT_EQ(std::string(r.begin() + 48 + 324 + 72, r.end()), text);
}

TEST_F(ClientServer, ARecoveryWithNothingPreparedAnswersACountOfNone) {
  start_session();
  ASSERT_EQ(cc(call(rriSEG_KVCONN, connect_data("QM1"))), KVCC_OK);
  Bytes recover;
  append_word(recover, 2);
  // Room for two entries of 140 bytes follows the count. With nothing prepared, the reply is just
  // the header and a count of 0.
  recover.resize(recover.size() + 2 * 140, 0);
  Bytes r = call(rriSEG_XA_RECOVER, recover);
  EXPECT_EQ(r[9], 185);
  ASSERT_EQ(r.size(), 48u);
  EXPECT_EQ(zvo::load_le32(r.data() + 44), 0u);
  // A complete is answered as type 183 in 52 bytes.
  Bytes complete(8, 0);
  r = call(rriSEG_XA_COMPLETE, complete);
  EXPECT_EQ(r[9], rriSEG_XA_COMPLETE_REPLY);
  EXPECT_EQ(r.size(), 52u);
}

// The send exits of the client's own session, run on a real conversation:
// an answer in the exit's buffer that does not fit the caller's comms
// buffer comes back in a new comms buffer of the conversation.
TEST_F(ClientServer, ASendExitsLongAnswerGetsANewCommsBuffer) {
  const std::string lists = std::string("\x01\x01") + "zvotstexit(TestExit)\x02\x01" + "mB6000\x02\x01" + "\x01\x01";
  // Only the fixed part is copied, without the spare bytes definition() adds, because the lists
  // must begin right behind it.
  Bytes def(client_def_.begin(), client_def_.begin() + rrxCHANNEL_DEF_FIXED);
  def.insert(def.end(), lists.begin(), lists.end());
  reinterpret_cast<rrxCHANNEL_DEF *>(def.data())->ExitListsLen = static_cast<uint32_t>(lists.size());
  // Replaced before the session starts, since start_session() and TearDown both use this member.
  client_def_ = def;
  start_session();
  RSES *s = client_.work->pSess;
  ASSERT_EQ(s->SendExitCount, 1);
  // The exit's answer of 6000 bytes must fit in one segment of the session, or the case can't be
  // tried.
  ASSERT_GE(s->MaxTransSize, 6000u);
  void *buf = nullptr;
  // The buffer holds 100 bytes, of which 28 are in use, so an answer of 6000 can't go back into
  // it.
  ASSERT_EQ(ccxAllocMem(client_.work, s->pConv, ccxMEM_SEND, 100, &buf), 0u);
  // A separate pointer, because the call replaces it with the address of the new buffer.
  void *seg = buf;
  uint32_t len = 28;
  ASSERT_EQ(rriCallSndExit(client_.work, 100, &len, &seg), 0u) << std::hex << client_.code();
  ASSERT_NE(seg, nullptr);
  EXPECT_EQ(len, 6000u);
  EXPECT_EQ(std::string(static_cast<char *>(seg), 6000), std::string(6000, 'b'));
  // Freeing it through the conversation shows that the new buffer is its memory and not the exit's
  // own.
  EXPECT_EQ(ccxFreeMem(client_.work, s->pConv, seg), 0u);
}

}  // namespace
