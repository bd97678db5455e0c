// dzopcsea QMNAME
//
// The command server of one queue manager. It connects, tells a starter
// waiting in the command-server block how the connect went, holds the
// server mutex while it runs, and then takes each message from
// SYSTEM.ADMIN.COMMAND.QUEUE, runs it through the processor of its command
// and answers on the message's reply-to queue. It ends when the queue
// manager ends, or on SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "lib/common/fields.h"
#include "zvo/command.h"
#include "programs/common_help.h"

namespace {

constexpr const char *kCommandQueue = "SYSTEM.ADMIN.COMMAND.QUEUE";
constexpr int32_t kWaitMs = 1000;
constexpr int32_t kReasonCommandRefused = 3007;

volatile std::sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// The command-server block, when a starter made one: the connect's outcome
// goes there, and the server mutex is held while the server runs.
class ServerBlock {
 public:
  void attach(HSUBPOOL subpool) {
    HSHMEMB block{};
    HMTX setMutex{};
    uint32_t rc = xcsConnectSharedMem(subpool, pcmCMDSVR_SET_NAME, 0, &set_, &block, &setMutex);
    if (rc != 0 && rc != xcsRC_ALREADY_CONNECTED) return;
    connected_ = true;
    block_ = static_cast<pcmCMDSVR_BLOCK *>(xcsHSHMEMBtoPTRFn(block));
  }
  // Takes the server mutex; false when another server holds it.
  bool claim(HSUBPOOL subpool) {
    if (block_ == nullptr) return true;
    HSHMEMB block{};
    HMTX setMutex{};
    uint32_t rc = xcsConnectSharedMem(subpool, pcmCMDSVR_SEM_SET_NAME, 0, &semSet_, &block, &setMutex);
    if (rc == xcsRC_NO_SUCH_SET) {
      rc = xcsCreateSharedMemSet2(subpool, pcmCMDSVR_SEM_SET_NAME, 0, 3, 64, 64, 5, &semSet_, &block, &setMutex);
      if (rc == 0) {
        semConnected_ = true;
        HMTX m{};
        if (xcsAllocateMemBlock(semSet_, 0, xcsAMB_MUTEX, &m) == 0) block_->Mutex = m;
        xcsReleaseMutexSemFn(&setMutex);
      }
    } else if (rc == 0 || rc == xcsRC_ALREADY_CONNECTED) {
      semConnected_ = true;
      if (block_->Mutex.Words[4] == 0) {
        HMTX m{};
        if (xcsAllocateMemBlock(semSet_, 0, xcsAMB_MUTEX, &m) == 0) block_->Mutex = m;
      }
    }
    if (!semConnected_ || block_->Mutex.Words[4] == 0) return true;
    mutex_ = block_->Mutex;
    rc = xcsRequestMutexSemFn(&mutex_, 0);
    held_ = rc == 0 || rc == xcsRC_MUTEX_OWNER_DIED;
    return held_;
  }
  void report(int32_t failed, int32_t reason) {
    if (block_ == nullptr) return;
    block_->ConnectFailed = failed;
    block_->ConnectReason = reason;
    if (!failed) {
      block_->State = pcmCMDSVR_STATE_SERVING;
      block_->Phase = pcmCMDSVR_PHASE_SERVER;
    }
    if (block_->StartedEvent.Words[4] != 0) xcsPostEventSem(&block_->StartedEvent);
  }
  ~ServerBlock() {
    if (held_) xcsReleaseMutexSemFn(&mutex_);
    if (semConnected_) xcsDisconnectSharedMem(semSet_);
    if (connected_) xcsDisconnectSharedMem(set_);
  }

 private:
  HSHMEMS set_{};
  HSHMEMS semSet_{};
  HMTX mutex_{};
  pcmCMDSVR_BLOCK *block_ = nullptr;
  bool connected_ = false;
  bool semConnected_ = false;
  bool held_ = false;
};

void send_completion(pcmCOMMAND_CONTEXT *ctx, int32_t cc, int32_t reason) {
  int32_t o1 = 0, o2 = 0;
  pcmSendNonDataReplyMsg(ctx, cc, reason, 0, 0, pcmCONTROL_LAST, &o1, &o2);
}

// One request: opens its reply queue, runs its processor and closes the
// reply set.
void serve(KVHCONN hConn, pcmCOMMAND_CONTEXT *ctx, KVMD *requestMd, std::vector<uint8_t> &request,
           int32_t length, bool truncated) {
  if (zvo::field_text(requestMd->ReplyToQ).empty()) return;  // nobody to answer
  KVOD od = KVOD_DEFAULT;
  std::memcpy(od.ObjectName, requestMd->ReplyToQ, 48);
  std::memcpy(od.ObjectQMgrName, requestMd->ReplyToQMgr, 48);
  KVHOBJ hReply = 0xFFFFFFFFu;
  int32_t cc = 0, reason = 0;
  KVOPEN(hConn, &od, KVOO_OUTPUT | KVOO_FAIL_IF_QUIESCING, &hReply, &cc, &reason);

  KVMD replyMd = KVMD_DEFAULT;
  replyMd.MsgType = KVMT_REPLY;
  std::memcpy(replyMd.Format, KVFMT_ADMIN, 8);
  replyMd.Persistence = requestMd->Persistence;
  replyMd.Priority = requestMd->Priority;
  replyMd.Expiry = requestMd->Expiry;
  std::memcpy(replyMd.CorrelId, (requestMd->Report & KVRO_PASS_CORREL_ID) != 0 ? requestMd->CorrelId : requestMd->MsgId,
              sizeof replyMd.CorrelId);
  KVPMO pmo = KVPMO_DEFAULT;
  pmo.Options = KVPMO_NO_SYNCPOINT;

  ctx->hReplyQ = hReply;
  ctx->pReplyMD = &replyMd;
  ctx->pReplyPMO = &pmo;
  ctx->pRequestMD = requestMd;
  ctx->ReplySeqNumber = 1;
  ctx->ReplyPutFailed = 0;
  ctx->pErrorInserts = nullptr;
  ctx->Command = 0;

  if (cc == KVCC_FAILED) {
    // The response cannot reach the requester: it goes to the dead-letter
    // queue like any response that cannot be put.
    uint8_t msg[pcmCMD_HEADER_LENGTH] = {};
    pcmCMD_HEADER h{pcmTYPE_RESPONSE, pcmCMD_HEADER_LENGTH, 1, 0, 1, pcmCONTROL_LAST, pcmCC_FAILED, reason, 0};
    if (length >= pcmCMD_HEADER_LENGTH) std::memcpy(&h.Command, request.data() + 12, 4);
    std::memcpy(msg, &h, sizeof h);
    pcmHandlePutError(hConn, ctx, sizeof msg, msg, reason);
    return;
  }

  pcmCMD_HEADER header{};
  bool valid = length >= pcmCMD_HEADER_LENGTH;
  if (valid) std::memcpy(&header, request.data(), sizeof header);
  ctx->Command = header.Command;
  // The parameters start where the header says it ends.
  if (!valid || header.Type != pcmTYPE_COMMAND || header.Version != pcmCMD_HEADER_VERSION ||
      header.Length != pcmCMD_HEADER_LENGTH || std::memcmp(requestMd->Format, KVFMT_ADMIN, 8) != 0) {
    int32_t o1 = 0, o2 = 0;
    pcmSendNonDataReplyMsg(ctx, pcmCC_FAILED, pcmRC_STRUCTURE_TYPE_ERROR, 0, 0, pcmCONTROL_LAST, &o1, &o2);
  } else if (truncated) {
    int32_t o1 = 0, o2 = 0;
    pcmSendNonDataReplyMsg(ctx, pcmCC_FAILED, pcmRC_MSG_LENGTH_ERROR, 0, 0, pcmCONTROL_LAST, &o1, &o2);
  } else if (const pcmPROCESSOR_ENTRY *e = zvo::command::find_processor(header.Command); e == nullptr) {
    int32_t o1 = 0, o2 = 0;
    pcmSendNonDataReplyMsg(ctx, pcmCC_FAILED, kReasonCommandRefused, pcmPI_COMMAND, header.Command,
                           pcmCONTROL_LAST, &o1, &o2);
  } else {
    std::memcpy(ctx->pCommandBuffer, request.data(), static_cast<size_t>(length));
    int32_t pcc = 0, preason = 0;
    const uint32_t result = e->pProcessor(ctx, static_cast<uint32_t>(length),
                                          reinterpret_cast<pcmCMD_HEADER *>(ctx->pCommandBuffer), &pcc, &preason);
    // A processor that sent its own last response is done, unless it
    // failed: then the set is closed here.
    if (result == 0 || pcc == pcmCC_FAILED) send_completion(ctx, pcc, preason);
  }
  KVCLOSE(hConn, &hReply, 0, &cc, &reason);
}

}  // namespace

int main(int argc, char **argv) {
  if (zvo::programs::answered_help(argc, argv, "dzopcsea", "QMNAME")) return 0;
  if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-' || std::strlen(argv[1]) > 48) {
    std::fprintf(stderr, "usage: dzopcsea QMNAME\n");
    return 20;
  }
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  char qmName[49];
  std::memset(qmName, ' ', 48);
  qmName[48] = '\0';
  const size_t n = strnlen(argv[1], 48);
  std::memcpy(qmName, argv[1], n);

  KVHCONN hConn = 0xFFFFFFFFu;
  int32_t cc = 0, reason = 0;
  zrtKVCONN(qmName, &hConn, &cc, &reason);
  HSUBPOOL subpool = xcsIC_SYSTEM_SUBPOOL;
  if (cc != KVCC_FAILED) {
    int32_t qcc = 0, qreason = 0;
    lpiQueryHpool(hConn, &subpool, &qcc, &qreason);
  } else {
    kvzSubpoolForQM(qmName, &subpool);
  }
  ServerBlock block;
  block.attach(subpool);
  if (cc == KVCC_FAILED) {
    block.report(1, reason);
    std::fprintf(stderr, "dzopcsea: cannot connect to queue manager %s: reason %d\n", argv[1], reason);
    return 20;
  }
  if (!block.claim(subpool)) {
    block.report(1, KVRC_OBJECT_IN_USE);
    std::fprintf(stderr, "dzopcsea: a command server for %s is running already\n", argv[1]);
    KVDISC(&hConn, &cc, &reason);
    return 20;
  }
  KVOD od = KVOD_DEFAULT;
  zvo::set_field(od.ObjectName, kCommandQueue);
  KVHOBJ hCommands = 0xFFFFFFFFu;
  // Exclusive input: a second command server of the queue manager, however
  // started, is refused here.
  KVOPEN(hConn, &od, KVOO_INPUT_EXCLUSIVE | KVOO_FAIL_IF_QUIESCING, &hCommands, &cc, &reason);
  if (cc == KVCC_FAILED && reason == KVRC_OBJECT_IN_USE) {
    block.report(1, reason);
    std::fprintf(stderr, "dzopcsea: a command server for %s is running already\n", argv[1]);
    int32_t dcc = 0, dreason = 0;
    KVDISC(&hConn, &dcc, &dreason);
    return 20;
  }
  if (cc == KVCC_FAILED) {
    block.report(1, reason);
    std::fprintf(stderr, "dzopcsea: cannot open %s: reason %d\n", kCommandQueue, reason);
    int32_t dcc = 0, dreason = 0;
    KVDISC(&hConn, &dcc, &dreason);
    return 20;
  }
  block.report(0, 0);

  std::vector<uint8_t> replyBuffer(pcmMSG_BUFFER_SIZE), commandBuffer(pcmMSG_BUFFER_SIZE);
  pcmCOMMAND_CONTEXT ctx{};
  ctx.hConn = hConn;
  ctx.Subpool = subpool;
  ctx.Flags = pcmCTX_ALL_STATUS | pcmCTX_ALT_MSG_FORMAT;
  ctx.pReplyBuffer = replyBuffer.data();
  ctx.pCommandBuffer = commandBuffer.data();
  std::memcpy(ctx.QMName, qmName, 49);
  std::memset(ctx.QMIdentifier, ' ', 48);

  int status = 0;
  std::vector<uint8_t> request(pcmMSG_BUFFER_SIZE);
  while (g_stop == 0) {
    KVMD md = KVMD_DEFAULT;
    KVGMO gmo = KVGMO_DEFAULT;
    gmo.Options = KVGMO_WAIT | KVGMO_NO_SYNCPOINT | KVGMO_FAIL_IF_QUIESCING | KVGMO_ACCEPT_TRUNCATED_MSG;
    gmo.WaitInterval = kWaitMs;
    int32_t length = 0;
    KVGET(hConn, hCommands, &md, &gmo, static_cast<int32_t>(request.size()), request.data(), &length, &cc, &reason);
    if (cc == KVCC_FAILED) {
      if (reason == KVRC_NO_MSG_AVAILABLE) continue;
      if (reason != 2161 && reason != 2162) {
        std::fprintf(stderr, "dzopcsea: getting from %s failed: reason %d\n", kCommandQueue, reason);
        status = 20;
      }
      break;
    }
    // Longer than any command: answered as the message-length fault it is.
    const bool truncated = reason == KVRC_TRUNCATED_MSG_ACCEPTED;
    serve(hConn, &ctx, &md, request, std::min<int32_t>(length, static_cast<int32_t>(request.size())), truncated);
  }
  KVCLOSE(hConn, &hCommands, 0, &cc, &reason);
  KVDISC(&hConn, &cc, &reason);
  return status;
}
