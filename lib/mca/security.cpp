// The security exchange after the channel values are agreed: SECURITY
// flows between the two sides' security exits, and the USERID flow of a
// client connection that tells the server who it runs as.
#include <algorithm>
#include <cstring>

#include "lib/common/trace_guard.h"
#include "lib/mca/session_buffers.h"
#include "lib/mca/session_common.h"

using namespace zvo;
using namespace zvo::mca;

namespace {

constexpr uint32_t kSecurityBuffer = 4000;
// Two sides without exits of their own answer each other's empty flows;
// a partner that never ends the exchange is not answered for ever.
constexpr int kMaxFlows = 64;

struct Exchange {
  cccWORK *w;
  RSES *s;
  void **ppBuffer;

  std::string_view name() const {
    return s->pChannelDef != nullptr ? name20(s->pChannelDef->ChannelName) : std::string_view{};
  }

  uint32_t protocol_error(uint8_t type) {
    const bool transport = s->pConv != nullptr && s->pConv->pError != nullptr &&
                           (s->pConv->pError->ErrFlags & rrxEF_TRANSPORT) != 0;
    return record(w, transport ? kRcTransportProtocol : kRcProtocol, rriWE_UNEXPECTED_SEGMENT, type, name());
  }
  uint32_t partner_error(uint32_t len, uint8_t flags) {
    if ((flags & rriTSH_ERROR) != 0) {
      const uint32_t rc = rriAnalyseErrorSegment(w, len, *ppBuffer);
      if (rc != 0) return rc;
    }
    return record(w, kRcNegotiation, 0, 0, name());
  }

  // A buffer of at least n bytes in hand.
  uint32_t ensure(uint32_t n) {
    if (*ppBuffer != nullptr && n <= kSecurityBuffer) return 0;
    if (*ppBuffer != nullptr) {
      ccxFreeMem(w, s->pConv, *ppBuffer);
      *ppBuffer = nullptr;
    }
    const uint32_t rc = ccxAllocMem(w, s->pConv, ccxMEM_SEND, std::max(n, kSecurityBuffer), ppBuffer);
    return rc != 0 ? comms_failure(w, rc) : 0;
  }

  uint32_t send(uint32_t len, uint8_t type, uint8_t flags) {
    auto *b = static_cast<unsigned char *>(*ppBuffer);
    build_tsh(b, len, type, flags, nullptr, s->LocalCCSID);
    if (s->DoConvert != 0) {
      uint8_t bo = 0;
      uint16_t cc = 0;
      const uint32_t rc = rriConvert(w, b, len, s->RemoteByteOrder, s->RemoteCCSID, &bo, &cc);
      if (rc != 0) return rc;
    }
    const uint32_t rc = ccxSend(w, s->pConv, len, b, &s->RetryFlag);
    if (rc != 0) return comms_failure(w, rc);
    s->SendTurn = 0;
    count_send(s, len);
    return 0;
  }

  uint32_t send_empty_security() {
    uint32_t rc = ensure(rriSECURITY_HEADER_LENGTH);
    if (rc != 0) return rc;
    store_le32(static_cast<unsigned char *>(*ppBuffer) + offsetof(rriSECURITY_DATA, DataLength), 0);
    return send(rriSECURITY_HEADER_LENGTH, rriSEG_SECURITY, rriTSH_CONFIRM);
  }

  uint32_t send_status() {
    const uint32_t rc = ensure(rriTSH_LENGTH);
    if (rc != 0) return rc;
    return send(rriTSH_LENGTH, rriSEG_STATUS, 0);
  }

  // The user this process runs as, for a server that has no exit to ask.
  uint32_t send_userid() {
    const uint32_t len = s->FapLevel < 5 ? rriUSERID_LENGTH_L4 : rriUSERID_LENGTH_L5;
    uint32_t rc = ensure(len);
    if (rc != 0) return rc;
    unsigned char *u = static_cast<unsigned char *>(*ppBuffer) + rriTSH_LENGTH;
    std::memset(u, 0, rriUID_LENGTH_L5);
    std::memcpy(u, rriUID_EYECATCHER, 4);
    char longid[64];
    std::memset(longid, ' ', sizeof longid);
    uint32_t n = sizeof longid;
    if (xcsQueryValueForSubpool(w->Subpool, xcsQV_USER_ID, longid, &n) != 0) std::memset(longid, ' ', sizeof longid);
    uint8_t sid[40] = {};
    n = sizeof sid;
    if (xcsQueryValueForSubpool(w->Subpool, xcsQV_SECURITY_ID, sid, &n) != 0) std::memset(sid, 0, sizeof sid);
    char user[12];
    std::memcpy(user, longid, sizeof user);
    cccUpper(user, sizeof user);
    std::memcpy(u + offsetof(UID, UserId), user, 12);
    std::memset(u + offsetof(UID, Password), ' ', 12);
    if (len == rriUSERID_LENGTH_L5) {
      std::memcpy(u + offsetof(UID, LongUserId), longid, 64);
      std::memcpy(u + offsetof(UID, SecurityId), sid, 40);
    }
    return send(len, rriSEG_USERID, rriTSH_CONFIRM);
  }

  // Receives the partner's next flow into the buffer in hand.
  uint32_t receive(uint32_t *len) {
    if (*ppBuffer != nullptr) {
      ccxFreeMem(w, s->pConv, *ppBuffer);
      *ppBuffer = nullptr;
    }
    uint32_t rc = ccxReceive(w, s->pConv, len, ppBuffer, &s->RetryFlag);
    if (rc != 0) {
      *ppBuffer = nullptr;
      return comms_failure(w, rc);
    }
    s->SendTurn = 1;
    count_receive(s, *len);
    if (*len < rriTSH_LENGTH)
      return record(w, kRcProtocol, rriWE_UNEXPECTED_SEGMENT + 1, static_cast<int32_t>(*len), name());
    auto *b = static_cast<unsigned char *>(*ppBuffer);
    const uint8_t bo = b[offsetof(TSH, ByteOrder)];
    const uint16_t ccsid = load16(b + offsetof(TSH, CCSID), bo == rriBO_BIG);
    if (bo != rriBO_LITTLE || ccsid != s->LocalCCSID) {
      uint8_t had_bo = 0;
      uint16_t had_ccsid = 0;
      rc = rriConvert(w, b, *len, rriBO_LITTLE, s->LocalCCSID, &had_bo, &had_ccsid);
      if (rc != 0) return rc;
    }
    return 0;
  }

  // The security exit itself is the exit framework's to call.
  uint32_t exit_unavailable() { return record(w, kRcBadBlock, 0, 0, "security exit"); }

  uint32_t init(uint32_t partner_exit, uint32_t client) {
    if (s->SecExit.Active != 0) return exit_unavailable();
    for (int flow = 0; flow < kMaxFlows; ++flow) {
      if (partner_exit == 0 && client == 0) return 0;
      const bool userid = client != 0 && flow == 0;
      uint32_t rc = userid ? send_userid() : send_empty_security();
      if (rc != 0) return rc;
      if (userid && s->RemoteSecExit == 0) return 0;
      uint32_t len = 0;
      rc = receive(&len);
      if (rc != 0) return rc;
      const auto *b = static_cast<const unsigned char *>(*ppBuffer);
      const uint8_t flags = seg_flags(b);
      const uint8_t type = seg_type(b);
      if ((flags & rriTSH_CLOSE) != 0) {
        s->SessType = rriST_NONE;
        return partner_error(len, flags);
      }
      if (type == rriSEG_STATUS) {
        if ((flags & rriTSH_ERROR) != 0) return partner_error(len, flags);
        return rriRC_SEC_COMPLETE;
      }
      if (type != rriSEG_SECURITY) return protocol_error(type);
      if (len < rriSECURITY_HEADER_LENGTH) return protocol_error(type);
    }
    return record(w, kRcNegotiation, 0, 0, name());
  }

  uint32_t accept(uint32_t len) {
    if (s->SecExit.Active != 0) return exit_unavailable();
    for (int flow = 0; flow < kMaxFlows; ++flow) {
      const auto *b = static_cast<const unsigned char *>(*ppBuffer);
      if (b == nullptr || len < rriTSH_LENGTH) return record(w, kRcBadBlock, 0, 0, "security flow");
      uint32_t data = 0;
      if (seg_type(b) != rriSEG_USERID) {
        if (len < rriSECURITY_HEADER_LENGTH) return protocol_error(seg_type(b));
        data = load_le32(b + offsetof(rriSECURITY_DATA, DataLength));
      }
      const bool go_on = s->SessType == rriST_SVRCONN || (data == 0 && s->SecDone == 0);
      const bool status = data == 0;
      uint32_t rc = status ? send_status() : send_empty_security();
      if (rc != 0) return rc;
      if (!go_on || status) return status ? rriRC_SEC_COMPLETE : 0;
      rc = receive(&len);
      if (rc != 0) return rc;
      b = static_cast<const unsigned char *>(*ppBuffer);
      const uint8_t flags = seg_flags(b);
      if ((flags & rriTSH_CLOSE) != 0) {
        s->SessType = rriST_NONE;
        return partner_error(len, flags);
      }
      if (seg_type(b) == rriSEG_STATUS) {
        if ((flags & rriTSH_ERROR) != 0) return partner_error(len, flags);
        return rriRC_SEC_COMPLETE;
      }
      if (seg_type(b) != rriSEG_SECURITY) return protocol_error(seg_type(b));
    }
    return record(w, kRcNegotiation, 0, 0, name());
  }
};

}  // namespace

extern "C" ZVO_API int32_t rriInitSecurity(cccWORK *pWork, uint32_t Length, void **ppBuffer, uint32_t PartnerExit,
                                           uint32_t Client) {
  TraceGuard tg(trace_id(kFnInitSecurity), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  (void)Length;
  if (pWork == nullptr || pWork->pSess == nullptr || ppBuffer == nullptr || pWork->pSess->pConv == nullptr)
    return static_cast<int32_t>(tg.exit(kRcBadBlock));
  try {
    Exchange x{pWork, pWork->pSess, ppBuffer};
    return static_cast<int32_t>(tg.exit(x.init(PartnerExit, Client)));
  }
  ZVO_BOUNDARY_CATCH(return static_cast<int32_t>(tg.exit(kRcBadBlock)))
}

extern "C" ZVO_API int32_t rriAcceptSecurity(cccWORK *pWork, uint32_t Length, void **ppBuffer) {
  TraceGuard tg(trace_id(kFnAcceptSecurity), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pWork->pSess == nullptr || ppBuffer == nullptr || pWork->pSess->pConv == nullptr)
    return static_cast<int32_t>(tg.exit(kRcBadBlock));
  try {
    Exchange x{pWork, pWork->pSess, ppBuffer};
    return static_cast<int32_t>(tg.exit(x.accept(Length)));
  }
  ZVO_BOUNDARY_CATCH(return static_cast<int32_t>(tg.exit(kRcBadBlock)))
}
