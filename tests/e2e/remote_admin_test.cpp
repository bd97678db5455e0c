// A partner that sends administration commands over a channel: QMA's
// application puts, on a remote queue that leads to QMB's command queue, a
// request to define a sender channel with a message exit, claiming in its
// descriptor to be root, a member of QMB's administrator group. Only a
// receiver that takes the message's own user context (PutAuthority 2), or
// one whose McaUser the operator made an administrator, lets it run.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/fields.h"
#include "tests/support/background.h"
#include "tests/support/qm_fixture.h"
#include "zvo/command.h"
#include "zvo/cs.h"
#include "zvo/kv.h"

namespace {

using zvo::test::BackgroundProgram;
using zvo::test::run_program;

std::string read_file(const std::string &path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

template <typename T>
void append(std::vector<uint8_t> &out, const T &v) {
  const auto *p = reinterpret_cast<const uint8_t *>(&v);
  out.insert(out.end(), p, p + sizeof v);
}

// An escape request carrying one command's text.
std::vector<uint8_t> escape_request(const std::string &text) {
  std::vector<uint8_t> m;
  append(m, pcmCMD_HEADER{pcmTYPE_COMMAND, 36, 1, pcmCMD_ESCAPE, 1, 1, 0, 0, 2});
  for (int32_t w : {KVCFT_INTEGER, 16, 1017, 1}) append(m, w);
  const int32_t n = static_cast<int32_t>(text.size()), length = pcmSTR_PARM_LEN(n);
  for (int32_t w : {KVCFT_STRING, length, 3014, 0, n}) append(m, w);
  std::string body = text;
  body.resize(static_cast<size_t>(length - 20), '\0');
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

struct Case {
  const char *name;
  const char *receiver_attributes;  // of QMB's receiver definition
  bool runs;
};

class RemoteAdmin : public ::testing::TestWithParam<Case> {
 protected:
  void SetUp() override {
    port_ = zvo::test::free_loopback_port();
    ASSERT_NE(port_, 0);
    std::string out;
    ASSERT_EQ(qma_.kvqm({"create", "RAQMB"}, &out), 0) << out;
    ASSERT_EQ(qma_.kvqm({"start", "RAQMB"}, &out), 0) << out;
    qmb_started_ = true;
    // root administers QMB when it is QMB's own user.
    std::ofstream(qma_.root() + "/groups") << "zvo:x:4711:root\n";
  }
  void TearDown() override {
    channel_.reset();
    listener_.reset();
    server_.reset();
    if (qmb_started_) qma_.kvqm({"stop", "-i", "RAQMB"});
    kvzRemoveQMSharedMem("RAQMB");
  }

  int script(const std::string &qm, const std::string &text, std::string *report) {
    static int n = 0;
    const std::string in = qma_.root() + "/script" + std::to_string(++n) + ".in";
    const std::string out = qma_.root() + "/script" + std::to_string(n) + ".out";
    std::ofstream(in) << text;
    const int rc = run_program("/bin/sh", {"-c", "exec \"$0\" \"$1\" <\"$2\" >\"$3\" 2>&1",
                                           std::string(ZVO_STAGE_DIR) + "/bin/runkvsc", qm, in, out});
    *report = read_file(out);
    return rc;
  }

  // Puts the request on QMA with the given claimed user.
  void put_request(const std::vector<uint8_t> &request, const char *user) {
    char qm[48];
    zvo::set_field(qm, "RAQMA");
    KVHCONN h = KVHC_UNUSABLE_HCONN;
    int32_t cc = 0, reason = 0;
    zrtKVCONN(qm, &h, &cc, &reason);
    ASSERT_EQ(cc, KVCC_OK) << reason;
    KVOD od = KVOD_DEFAULT;
    zvo::set_field(od.ObjectName, "ADMIN.RAQMB");
    KVHOBJ q = KVHO_UNUSABLE_HOBJ;
    KVOPEN(h, &od, KVOO_OUTPUT | KVOO_SET_IDENTITY_CONTEXT, &q, &cc, &reason);
    ASSERT_EQ(cc, KVCC_OK) << reason;
    KVMD md = KVMD_DEFAULT;
    md.MsgType = KVMT_REQUEST;
    std::memcpy(md.Format, KVFMT_ADMIN, 8);
    zvo::set_field(md.ReplyToQ, "REPLIES");
    zvo::set_field(md.ReplyToQMgr, "RAQMB");
    zvo::set_field(md.UserIdentifier, user);
    KVPMO pmo = KVPMO_DEFAULT;
    pmo.Options = KVPMO_NO_SYNCPOINT | KVPMO_SET_IDENTITY_CONTEXT;
    KVPUT(h, q, &md, &pmo, static_cast<int32_t>(request.size()), const_cast<uint8_t *>(request.data()), &cc, &reason);
    EXPECT_EQ(cc, KVCC_OK) << reason;
    KVCLOSE(h, &q, 0, &cc, &reason);
    KVDISC(&h, &cc, &reason);
  }

  // The responses on QMB's REPLIES up to the last of the set.
  std::vector<pcmCMD_HEADER> responses() {
    std::vector<pcmCMD_HEADER> out;
    char qm[48];
    zvo::set_field(qm, "RAQMB");
    KVHCONN h = KVHC_UNUSABLE_HCONN;
    int32_t cc = 0, reason = 0;
    zrtKVCONN(qm, &h, &cc, &reason);
    if (cc != KVCC_OK) return out;
    KVOD od = KVOD_DEFAULT;
    zvo::set_field(od.ObjectName, "REPLIES");
    KVHOBJ q = KVHO_UNUSABLE_HOBJ;
    KVOPEN(h, &od, KVOO_INPUT_SHARED, &q, &cc, &reason);
    std::vector<uint8_t> buf(65536);
    while (cc == KVCC_OK) {
      KVMD md = KVMD_DEFAULT;
      KVGMO gmo = KVGMO_DEFAULT;
      gmo.Options = KVGMO_WAIT | KVGMO_NO_SYNCPOINT;
      gmo.WaitInterval = 60000;
      int32_t length = 0;
      KVGET(h, q, &md, &gmo, static_cast<int32_t>(buf.size()), buf.data(), &length, &cc, &reason);
      if (cc != KVCC_OK || length < 36) break;
      pcmCMD_HEADER r;
      std::memcpy(&r, buf.data(), sizeof r);
      out.push_back(r);
      if (r.Control == pcmCONTROL_LAST) break;
    }
    KVCLOSE(h, &q, 0, &cc, &reason);
    KVDISC(&h, &cc, &reason);
    return out;
  }

  zvo::test::QueueManagerProcess qma_{"RAQMA"};
  bool qmb_started_ = false;
  int port_ = 0;
  std::unique_ptr<BackgroundProgram> server_, listener_, channel_;
};

TEST_P(RemoteAdmin, ACommandFromAPartnerRunsOnlyWhenTheReceiverSaysSo) {
  const Case &c = GetParam();
  std::string report;
  ASSERT_EQ(script("RAQMA",
                   "DEFINE QLOCAL(RAQMB.XMIT) USAGE(XMITQ)\n"
                   "DEFINE QREMOTE(ADMIN.RAQMB) RNAME(SYSTEM.ADMIN.COMMAND.QUEUE) RQMNAME(RAQMB) XMITQ(RAQMB.XMIT)\n"
                   "DEFINE CHANNEL(RAQMA.TO.RAQMB) CHLTYPE(SDR) TRPTYPE(TCP) CONNAME('127.0.0.1(" +
                       std::to_string(port_) + ")') XMITQ(RAQMB.XMIT)\n",
                   &report),
            0)
      << report;
  ASSERT_EQ(script("RAQMB",
                   std::string("DEFINE QLOCAL(REPLIES)\n"
                               "DEFINE CHANNEL(RAQMA.TO.RAQMB) CHLTYPE(RCVR) TRPTYPE(TCP) ") +
                       c.receiver_attributes + "\n",
                   &report),
            0)
      << report;
  const std::string logs = qma_.root() + "/programs.log";
  server_ = std::make_unique<BackgroundProgram>("dzopcsea", std::vector<std::string>{"RAQMB"}, logs);
  listener_ = std::make_unique<BackgroundProgram>(
      "runkvlsr", std::vector<std::string>{"-t", "TCP", "-p", std::to_string(port_), "-m", "RAQMB"}, logs);
  for (int i = 0; i < 3000 && !zvo::test::loopback_accepts(port_); ++i) {
    ASSERT_TRUE(listener_->running()) << read_file(logs);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  put_request(escape_request("DEFINE CHANNEL(PLANTED) CHLTYPE(SDR) TRPTYPE(TCP) CONNAME('127.0.0.1(1)') "
                             "XMITQ(RAQMB.XMIT) MSGEXIT('/any/path/lib.so(Entry)')"),
              "root");
  channel_ = std::make_unique<BackgroundProgram>("runkvchl", std::vector<std::string>{"-c", "RAQMA.TO.RAQMB", "-m", "RAQMA"},
                                                 logs);
  const auto rs = responses();
  ASSERT_FALSE(rs.empty()) << read_file(logs);
  bool refused = false;
  for (const auto &r : rs) refused = refused || r.Reason == pcmRC_NOT_AUTHORIZED;
  EXPECT_EQ(refused, !c.runs);

  const int rc = script("RAQMB", "DISPLAY CHANNEL(PLANTED) MSGEXIT\n", &report);
  EXPECT_EQ(rc == 0, c.runs) << report;
}

INSTANTIATE_TEST_SUITE_P(
    PutAuthority, RemoteAdmin,
    ::testing::Values(
        // The default: the partner's claim is not believed; the channel's own
        // user (none) has no authority.
        Case{"default_refuses", "", false},
        // The operator trusts the partner's user ids.
        Case{"context_runs", "PUTAUT(CTX)", true},
        // The operator names the user whose authority the partner's commands get.
        Case{"mcauser_runs", "MCAUSER('root')", true}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
