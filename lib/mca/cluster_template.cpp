// A cluster-sender channel defined under a "+QMNAME+" template name is
// made real once the partner has resolved the name: the resolved channel
// is defined like the template, then the template is deleted, both
// through the command-script engine.
#include <cstring>
#include <string>
#include <string_view>

#include "lib/common/trace_guard.h"
#include "lib/mca/exits_internal.h"
#include "zvo/command.h"
#include "zvo/kv.h"
#include "zvo/script.h"

using namespace zvo::mca::exits;

namespace {

// Replaces a template channel by a real one with two text commands, DEFINE with LIKE and then
// DELETE, run through uscRunCommand on the same context. The order matters: the template is the
// model for the definition, and it is deleted only once that has succeeded. A failing step is
// recorded in the work's error block, reported, and ends the function with its code. The context
// points into three work-owned buffers, which have to outlive both commands.
constexpr uint32_t kMemTemplate = 408;
constexpr uint32_t kBufferSize = 16384;
constexpr uint32_t kRcNotDefined = 0x20009445u;  // DZO9445
constexpr uint32_t kRcNotDeleted = 0x20009446u;  // DZO9446

// The three buffers of the command engine, owned by the work and freed on
// every way out.
struct Buffers {
  cccWORK *work;
  void *p[3] = {nullptr, nullptr, nullptr};
  explicit Buffers(cccWORK *w) : work(w) {}
  // Entries still null were not obtained, so this also cleans up after a get that failed halfway.
  ~Buffers() {
    for (void *&b : p)
      if (b != nullptr) cccFreeMemOwner(work, work, kComponent, &b);
  }
  Buffers(const Buffers &) = delete;
  Buffers &operator=(const Buffers &) = delete;
  uint32_t get() {
    for (void *&b : p) {
      if (uint32_t rc = cccGetMem(work, kComponent, kMemTemplate, kBufferSize, 0, &b); rc != 0) return rc;
      std::memset(b, 0, kBufferSize);
    }
    return 0;
  }
};

// The length is bounded by the buffer size, so reply text without a terminator is not read past
// its end.
std::string_view reply_text(const pcmCOMMAND_CONTEXT &ctx) {
  if (ctx.pReplyText == nullptr) return {};
  return {ctx.pReplyText, strnlen(ctx.pReplyText, ctx.ReplyTextSize)};
}

}  // namespace

extern "C" ZVO_API int32_t rriRealChlFromTemplate(cccWORK *pWork, const char *pRealName, const char *pTemplateName) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriRealChlFromTemplate),
                     pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pRealName == nullptr || pTemplateName == nullptr) return static_cast<int32_t>(tg.exit(0x20809700u));
  try {
    // Reports what the error block holds, so record has to be called before it.
    auto show = [&](uint32_t rc) {
      rrxReportError(pWork->Subpool, &pWork->ErrorBlock, xcsDEST_DEFAULT);
      return static_cast<int32_t>(tg.exit(rc));
    };
    Buffers buffers(pWork);
    if (uint32_t rc = buffers.get(); rc != 0) {
      record(pWork, rc);
      return show(rc);
    }
    KVMD reply_md = KVMD_DEFAULT, request_md = KVMD_DEFAULT;
    reply_md.Version = request_md.Version = KVMD_VERSION_2;
    KVPMO reply_pmo = KVPMO_DEFAULT;
    uscENV env{};
    std::memcpy(env.StrucId, "uENV", 4);
    env.Version = 1;
    env.hCommandQ = env.hReplyQ = -1;
    std::memcpy(env.QMName, pWork->QMName, sizeof env.QMName);
    // The command is handed over as text; no stream is read.
    env.pInput = nullptr;

    pcmCOMMAND_CONTEXT ctx{};
    ctx.hConn = pWork->hConn;
    ctx.pReplyMD = &reply_md;
    ctx.pRequestMD = &request_md;
    ctx.pReplyPMO = &reply_pmo;
    ctx.Flags = pcmCTX_SCRIPT | pcmCTX_TEXT_REPLY;
    ctx.pReplyBuffer = static_cast<uint8_t *>(buffers.p[0]);
    ctx.pReplyText = static_cast<char *>(buffers.p[1]);
    ctx.pCommandBuffer = static_cast<uint8_t *>(buffers.p[2]);
    ctx.MsgWorkOffset = 0;
    ctx.ReplyTextSize = kBufferSize;
    ctx.pEnv = &env;
    ctx.pErrorInserts = nullptr;
    std::memcpy(ctx.QMName, pWork->QMName, 48);
    std::memset(ctx.QMIdentifier, ' ', 48);

    // Both names are read as fixed fields of 20 characters, with no search for a terminator; the
    // caller must supply that many bytes, and padding goes into the command as it is.
    const std::string_view real(pRealName, 20), tmpl(pTemplateName, 20);
    char text[100];
    std::memset(text, 0, sizeof text);
    std::string define = "DEFINE CHANNEL('" + std::string(real) + "') CHLTYPE(CLUSSDR) LIKE('" + std::string(tmpl) + "')";
    // The command is 84 characters long with two 20-character names, which leaves zero bytes
    // behind it in the 100-byte array as its terminator.
    std::memcpy(text, define.data(), define.size());
    if (uscRunCommand(&ctx, text) != 0) {
      record(pWork, kRcNotDefined, 0, 0, real, tmpl, reply_text(ctx));
      return show(kRcNotDefined);
    }
    // The DELETE command has only 38 characters; without clearing, the tail of the DEFINE command
    // would follow it.
    std::memset(text, 0, sizeof text);
    std::string remove = "DELETE CHANNEL('" + std::string(tmpl) + "')";
    std::memcpy(text, remove.data(), remove.size());
    if (uscRunCommand(&ctx, text) != 0) {
      // The new channel stays defined when the deletion fails. The inserts are in the opposite
      // order from above, so that the channel the command failed on comes first.
      record(pWork, kRcNotDeleted, 0, 0, tmpl, real, reply_text(ctx));
      return show(kRcNotDeleted);
    }
    return static_cast<int32_t>(tg.exit(0));
  }
  ZVO_BOUNDARY_CATCH(return static_cast<int32_t>(tg.exit(0x20809700u)))
}
