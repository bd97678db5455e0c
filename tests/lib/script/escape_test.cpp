// Escape messages on real queues: the request's layout, a reply set that
// arrives out of order, late replies, and the escape response a serving
// command server sends back.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/lib/script/script_context.h"
#include "tests/support/qm_fixture.h"
#include "zvo/command.h"
#include "zvo/kv.h"
#include "zvo/script.h"

namespace zvo::test {
namespace {

// Each test gets a fresh fixture, and with it its own queue manager object, connection and pair of
// queues. SetUp defines the queues, opens them and points ctx and env at the fixture's members, so
// what the script functions write to the descriptors is visible to the helpers here.
class Escape : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string path = qm.root() + "/define.txt";
    FILE *f = std::fopen(path.c_str(), "w");
    std::fputs("DEFINE QLOCAL(ESC.CMD)\nDEFINE QLOCAL(ESC.REPLY)\n", f);
    std::fclose(f);
    // The queues must be defined before the opens below; the shell is there to perform the input
    // redirection.
    ASSERT_EQ(run_program("/bin/sh", {"-c", std::string(ZVO_STAGE_DIR) + "/bin/runkvsc -e QMS < " + path}), 0);
    int32_t cc = 0, reason = 0;
    KVCONN(qm.padded_name().c_str(), &hConn, &cc, &reason);
    ASSERT_EQ(cc, 0) << reason;
    cmdQ = open("ESC.CMD", KVOO_OUTPUT | KVOO_INPUT_AS_Q_DEF);
    replyQ = open("ESC.REPLY", KVOO_OUTPUT | KVOO_INPUT_AS_Q_DEF | KVOO_BROWSE);
    requestMD = KVMD_DEFAULT;
    requestMD.Version = KVMD_VERSION_2;
    // Copied after the version is set, so that both descriptors are version 2.
    replyMD = requestMD;
    pmo = KVPMO_DEFAULT;
    env.hCommandQ = static_cast<int32_t>(cmdQ);
    env.hReplyQ = static_cast<int32_t>(replyQ);
    env.WaitInterval = 200;
    ctx.hConn = hConn;
    // ctx keeps pointers, not copies. putResponse relies on this: it reads from requestMD the
    // MsgId of the request sent last.
    ctx.pRequestMD = &requestMD;
    ctx.pReplyMD = &replyMD;
    ctx.pReplyPMO = &pmo;
  }
  void TearDown() override {
    int32_t cc = 0, reason = 0;
    // TearDown runs even when an assertion stopped SetUp, in which case hConn may still be 0 and
    // there is nothing to disconnect.
    if (hConn != 0) KVDISC(&hConn, &cc, &reason);
  }
  KVHOBJ open(const char *name, int32_t options) {
    KVOD od = KVOD_DEFAULT;
    // The name field is 48 characters padded with blanks and has no terminator, so only the
    // characters of name are copied over the blanks.
    std::memset(od.ObjectName, ' ', 48);
    std::memcpy(od.ObjectName, name, std::strlen(name));
    KVHOBJ h = 0;
    int32_t cc = 0, reason = 0;
    KVOPEN(hConn, &od, options, &h, &cc, &reason);
    EXPECT_EQ(cc, 0) << name << " " << reason;
    return h;
  }
  std::vector<uint8_t> get(KVHOBJ q, KVMD *md = nullptr) {
    KVMD local = KVMD_DEFAULT;
    KVMD *m = md != nullptr ? md : &local;
    KVGMO gmo = KVGMO_DEFAULT;
    // Without match options the ids in the descriptor select nothing, and the next message is
    // taken whichever request it belongs to.
    gmo.MatchOptions = KVMO_NONE;
    std::vector<uint8_t> buf(pcmMSG_BUFFER_SIZE);
    int32_t length = 0, cc = 0, reason = 0;
    KVGET(hConn, q, m, &gmo, static_cast<int32_t>(buf.size()), buf.data(), &length, &cc, &reason);
    // An empty queue also ends here, which lets a test use an empty result to show that nothing is
    // left.
    if (cc != 0) return {};
    buf.resize(static_cast<size_t>(length));
    return buf;
  }
  // An escape response of the set of the last request.
  void putResponse(int32_t seq, int32_t control, const std::string &body) {
    // The text starts at 72: 36 bytes of header, 16 of the integer parameter and 20 of the string
    // parameter's fixed part. The four spare zero bytes leave room for padding after the text, as
    // the length put below may exceed 72 plus the text.
    std::vector<uint8_t> msg(72 + body.size() + 4, 0);
    // seq is the response's place in its set and control is 1 on the last one, so that response
    // also tells how many belong to the set.
    pcmCMD_HEADER h{pcmTYPE_RESPONSE, 36, 1, pcmCMD_ESCAPE, seq, control, 0, 0, 2};
    pcmINT_PARM t{KVCFT_INTEGER, 16, pcmPI_ESCAPE_TYPE, pcmET_TEXT};
    pcmSTR_PARM s{KVCFT_STRING, pcmSTR_PARM_LEN(body.size()), pcmPI_ESCAPE_TEXT, 0, static_cast<int32_t>(body.size())};
    std::memcpy(msg.data(), &h, sizeof h);
    std::memcpy(msg.data() + 36, &t, sizeof t);
    std::memcpy(msg.data() + 52, &s, sizeof s);
    std::memcpy(msg.data() + 72, body.data(), body.size());
    KVMD md = KVMD_DEFAULT;
    // The response is tied to the latest request, so a send has to come first, and a response
    // meant for an older set must be put before the next send.
    std::memcpy(md.CorrelId, requestMD.MsgId, sizeof md.CorrelId);
    KVPMO p = KVPMO_DEFAULT;
    int32_t cc = 0, reason = 0;
    KVPUT(hConn, replyQ, &md, &p, static_cast<int32_t>(36 + 16 + s.Length), msg.data(), &cc, &reason);
    ASSERT_EQ(cc, 0) << reason;
  }
  std::vector<std::string> report() { return sc.lines(); }

  QueueManagerProcess qm{"QMS"};
  KVHCONN hConn = 0;
  KVHOBJ cmdQ = 0, replyQ = 0;
  KVMD requestMD{}, replyMD{};
  KVPMO pmo{};
  // Must stay declared before the four references below, which bind to its members in declaration
  // order.
  ScriptContext sc;
  uscENV &env = sc.env;
  pcmCOMMAND_CONTEXT &ctx = sc.ctx;
  std::vector<uint8_t> &reply = sc.reply;
  std::vector<char> &text = sc.text;
};

TEST_F(Escape, RequestLayout) {
  for (const std::string t : {"ABCDE", "ABCDEFGH"}) {
    ASSERT_EQ(uscSendEscape(&ctx, t.c_str()), 0);
    KVMD md = KVMD_DEFAULT;
    std::vector<uint8_t> m = get(cmdQ, &md);
    // Both texts give 80 bytes: 72 plus 8 characters, or 72 plus 5 characters and 3 bytes of
    // padding. StrLength still holds the unpadded 5 or 8.
    ASSERT_EQ(m.size(), 80u) << t;
    pcmCMD_HEADER h;
    std::memcpy(&h, m.data(), sizeof h);
    EXPECT_EQ(h.Command, pcmCMD_ESCAPE);
    EXPECT_EQ(h.ParmCount, 2);
    pcmINT_PARM ip;
    std::memcpy(&ip, m.data() + 36, sizeof ip);
    EXPECT_EQ(ip.Parameter, pcmPI_ESCAPE_TYPE);
    EXPECT_EQ(ip.Value, pcmET_TEXT);
    pcmSTR_PARM sp;
    std::memcpy(&sp, m.data() + 52, sizeof sp);
    EXPECT_EQ(sp.Parameter, pcmPI_ESCAPE_TEXT);
    EXPECT_EQ(sp.StrLength, static_cast<int32_t>(t.size()));
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.data() + 72), t.size()), t);
    EXPECT_EQ(md.MsgType, 1);
    EXPECT_EQ(md.Report, 0x01000000);
  }
}

TEST_F(Escape, ReplySetOutOfOrderAndLateReplies) {
  ASSERT_EQ(uscSendEscape(&ctx, "DISPLAY QMGR"), 0);
  // The last response first: the set is complete only once all three came.
  putResponse(3, 1, "third");
  putResponse(1, 0, "first");
  putResponse(2, 0, "second");
  EXPECT_EQ(uscReportEscapeReply(&ctx, 0), 0u);
  // Lines appear in order of arrival, not of sequence number.
  EXPECT_EQ(report(), (std::vector<std::string>{"third", "first", "second"}));

  // A set without its Control-1 response waits out; its late rest is shown
  // at the end but, still incomplete, not counted. A set none of whose
  // responses came in time is counted once it is whole.
  ASSERT_EQ(uscSendEscape(&ctx, "DISPLAY QMGR"), 0);
  putResponse(1, 0, "only");
  EXPECT_EQ(uscReportEscapeReply(&ctx, 0), 0x8416u);
  EXPECT_EQ(env.ReturnCode, 10);
  // Put before the next send, while requestMD still holds the id of the second request; one step
  // later it would join the third set.
  putResponse(2, 1, "late");
  ASSERT_EQ(uscSendEscape(&ctx, "DISPLAY QMGR"), 0);
  EXPECT_EQ(uscReportEscapeReply(&ctx, 0), 0x8416u);
  // Number 1 with control 1 is a complete set by itself, and the only one that the count of 1
  // below stands for.
  putResponse(1, 1, "whole");
  EXPECT_EQ(uscTidyUpReplyQ(&ctx), 1);
  const std::string heading = "Replies that came after their command stopped waiting:";
  std::vector<std::string> lines = report();
  ASSERT_GE(lines.size(), 5u);
  // Only the tail is compared, so lines reported earlier do not matter. The heading is repeated
  // for each late set.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
            (std::vector<std::string>{"only", heading, "late", heading, "whole"}));
  // Nothing is left on the reply queue.
  EXPECT_TRUE(get(replyQ).empty());
}

TEST_F(Escape, ResponseSentBackByAServer) {
  // The header starts with a parameter count of 0, while the message sent carries 2: sending adds
  // the escape type and the text but keeps the command and sequence number 4.
  pcmCMD_HEADER h{pcmTYPE_RESPONSE, 36, 1, pcmCMD_CREATE_Q, 4, 0, 0, 0, 0};
  std::memcpy(reply.data(), &h, sizeof h);
  std::strcpy(text.data(), "DZO8006: Queue created.");
  ctx.Flags = pcmCTX_TEXT_REPLY;
  ctx.hReplyQ = replyQ;
  // Starting from -1 shows that the call itself stored the completion code.
  int32_t cc = -1, reason = -1;
  uscSendEscapeReply(&ctx, &cc, &reason);
  ASSERT_EQ(cc, 0) << reason;
  std::vector<uint8_t> m = get(replyQ);
  std::string body = "DZO8006: Queue created.";
  ASSERT_EQ(m.size(), 36u + 16u + static_cast<size_t>(pcmSTR_PARM_LEN(body.size())));
  pcmCMD_HEADER got;
  std::memcpy(&got, m.data(), sizeof got);
  EXPECT_EQ(got.Command, pcmCMD_CREATE_Q);
  EXPECT_EQ(got.SeqNumber, 4);
  EXPECT_EQ(got.ParmCount, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(m.data() + 72), body.size()), body);
}

TEST_F(Escape, PlainTextCommandAndItsReplySet) {
  env.Flags |= uscENV_TEXT_TARGET;
  ASSERT_EQ(uscSendNembCmd(&ctx, "DISPLAY QMGR"), 0);
  KVMD md = KVMD_DEFAULT;
  std::vector<uint8_t> m = get(cmdQ, &md);
  EXPECT_EQ(std::string(m.begin(), m.end()), "DISPLAY QMGR");
  // Format is eight characters without a terminator, hence the explicit length.
  EXPECT_EQ(std::string(md.Format, 8), "KVSTR   ");

  // The set: a reply that says how many replies it has, and a reply of text.
  auto putText = [&](const std::string &body, const char *format) {
    KVMD rmd = KVMD_DEFAULT;
    std::memcpy(rmd.Format, format, 8);
    std::memcpy(rmd.CorrelId, requestMD.MsgId, sizeof rmd.CorrelId);
    KVPMO p = KVPMO_DEFAULT;
    int32_t cc = 0, reason = 0;
    KVPUT(hConn, replyQ, &rmd, &p, static_cast<int32_t>(body.size()), body.data(), &cc, &reason);
    ASSERT_EQ(cc, 0) << reason;
  };
  // The three values sit at offsets 18, 35 and 52. Each replaces a single blank, so they must be
  // single digits: a longer one would shift the fields after it.
  auto summary = [](int count, int rc, int reason) {
    std::string s(60, ' ');
    s.replace(0, 7, "SUMMARY");
    s.replace(18, 1, std::to_string(count));
    s.replace(35, 1, std::to_string(rc));
    s.replace(52, 1, std::to_string(reason));
    return s;
  };
  putText("QMNAME(QMS)", "KVSTR   ");
  // The count of 2 includes the summary itself, so with the text reply before it the set is
  // complete.
  putText(summary(2, 0, 0), "KVCMD1  ");
  EXPECT_EQ(uscReportNembReply(&ctx, 0), 0);
  // Plain text ends the run at 10 at least, whatever the replies said.
  EXPECT_EQ(env.ReturnCode, 10);
  std::vector<std::string> lines = report();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "QMNAME(QMS)");
  // rfind from position 0 can match only at the start, which makes this a prefix check.
  EXPECT_EQ(lines[1].rfind("SUMMARY", 0), 0u);

  // Return code 0 with reason 4: a further set follows for the command.
  putText(summary(1, 0, 4), "KVCMD1  ");
  // A count of 1 means the summary is the whole set. The result 2 announces the further set; none
  // is put, so the next call ends with 0x8416.
  EXPECT_EQ(uscReportNembReply(&ctx, 0), 2);
  EXPECT_EQ(uscReportNembReply(&ctx, 0), static_cast<int32_t>(0x8416));
}

}  // namespace
}  // namespace zvo::test
