// Arbitrary replies to a command a script sent to another queue manager in
// indirect mode: an escape response (a structured message with a text, or
// an error response to show) or a plain-text reply, put on the reply queue
// of a queue manager of this process with the request's correlation and
// reported as the script reports them. Whatever the reply holds, its
// lengths and counts included, the report ends without a crash, an
// overrun or a hang.
//
// Input: byte 0 chooses the kind (escape or plain text), whether the
// replies are late ones and the message format; the rest is the reply.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "fuzz/qm_support.h"
#include "zvo/command.h"
#include "zvo/kv.h"
#include "zvo/script.h"

namespace {

constexpr const char *kReplyQueue = "SYSTEM.DEFAULT.LOCAL.QUEUE";

struct Session {
  KVHCONN hconn = KVHC_UNUSABLE_HCONN;
  KVHOBJ hq = 0;
  FILE *output = nullptr;
};

const Session &session() {
  static const Session s = [] {
    (void)fuzz::running();
    fuzz::quiet_stdout();
    Session made;
    char qm[48];
    std::memset(qm, ' ', sizeof qm);
    std::memcpy(qm, fuzz::kQm, std::strlen(fuzz::kQm));
    int32_t cc = 0, reason = 0;
    zrtKVCONN(qm, &made.hconn, &cc, &reason);
    if (cc == KVCC_FAILED) fuzz::fault("no connection to the queue manager");
    KVOD od = KVOD_DEFAULT;
    std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
    std::memcpy(od.ObjectName, kReplyQueue, std::strlen(kReplyQueue));
    KVOPEN(made.hconn, &od, KVOO_INPUT_SHARED | KVOO_OUTPUT, &made.hq, &cc, &reason);
    if (cc == KVCC_FAILED) fuzz::fault("no reply queue");
    made.output = std::fopen("/dev/null", "we");
    if (made.output == nullptr) fuzz::fault("no report stream");
    return made;
  }();
  return s;
}

void drain(const Session &s, const KVMD &request) {
  for (;;) {
    KVMD md = KVMD_DEFAULT;
    std::memcpy(md.CorrelId, request.MsgId, sizeof md.CorrelId);
    KVGMO gmo = KVGMO_DEFAULT;
    gmo.Version = KVGMO_VERSION_2;
    gmo.Options = KVGMO_NO_WAIT | KVGMO_ACCEPT_TRUNCATED_MSG;
    gmo.MatchOptions = KVMO_MATCH_CORREL_ID;
    char byte;
    int32_t len = 0, cc = 0, reason = 0;
    KVGET(s.hconn, s.hq, &md, &gmo, 1, &byte, &len, &cc, &reason);
    if (cc == KVCC_FAILED && reason != KVRC_TRUNCATED_MSG_ACCEPTED) return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const Session &s = session();
  if (size < 1) return 0;
  const uint8_t how = data[0];
  ++data, --size;
  size = std::min<size_t>(size, pcmMSG_BUFFER_SIZE - 1);

  KVMD request = KVMD_DEFAULT;
  std::memcpy(request.MsgId, "FUZZ.REQUEST.MSGID......", sizeof request.MsgId);
  KVMD md = KVMD_DEFAULT;
  std::memcpy(md.CorrelId, request.MsgId, sizeof md.CorrelId);
  static const char *const kFormats[] = {KVFMT_ADMIN, "KVCMD1  ", KVFMT_STRING, "        "};
  std::memcpy(md.Format, kFormats[(how >> 2) & 0x03], 8);
  KVPMO pmo = KVPMO_DEFAULT;
  pmo.Options = KVPMO_NO_SYNCPOINT;
  int32_t cc = 0, reason = 0;
  std::vector<uint8_t> message(data, data + size);
  KVPUT(s.hconn, s.hq, &md, &pmo, static_cast<int32_t>(message.size()), message.empty() ? nullptr : message.data(),
        &cc, &reason);
  if (cc == KVCC_FAILED) fuzz::fault("the reply was not put");

  uscENV env{};
  std::memcpy(env.StrucId, "uENV", 4);
  env.Version = 1;
  env.Flags = (how & 0x01) != 0 ? uscENV_TEXT_TARGET : 0;
  env.pOutput = s.output;
  env.WaitInterval = 1;
  env.hCommandQ = -1;
  env.hReplyQ = static_cast<int32_t>(s.hq);
  std::vector<char> text(pcmMSG_BUFFER_SIZE, '\0');
  std::vector<uint8_t> buffer(pcmMSG_BUFFER_SIZE, 0), command(pcmMSG_BUFFER_SIZE, 0);
  KVMD reply_md = KVMD_DEFAULT;
  pcmCOMMAND_CONTEXT ctx{};
  ctx.hConn = s.hconn;
  ctx.hReplyQ = s.hq;
  ctx.pReplyMD = &reply_md;
  ctx.pRequestMD = &request;
  ctx.Flags = (how & 0x10) != 0 ? pcmCTX_ALT_MSG_FORMAT : 0;
  ctx.pReplyBuffer = buffer.data();
  ctx.pReplyText = text.data();
  ctx.ReplyTextSize = static_cast<uint32_t>(text.size());
  ctx.pEnv = &env;
  ctx.pCommandBuffer = command.data();
  const uint32_t late = (how >> 1) & 0x01;
  if ((how & 0x01) != 0)
    (void)uscReportNembReply(&ctx, late);
  else
    (void)uscReportEscapeReply(&ctx, late);
  drain(s, request);
  return 0;
}
