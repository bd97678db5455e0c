// The security exchange after the channel values are agreed: SECURITY
// flows between the two sides' security exits, and the USERID flow of a
// client connection that tells the server who it runs as.
#include <algorithm>
#include <cstring>

#include "lib/common/trace_guard.h"
#include "lib/mca/exits_internal.h"
#include "lib/mca/session_buffers.h"
#include "lib/mca/session_common.h"

using namespace zvo;
using namespace zvo::mca;

namespace {

// The least size used for a buffer, and the size assumed for a shorter one handed in.
constexpr uint32_t kSecurityBuffer = 4000;
constexpr uint32_t kRcExitClosed = 0x20009536u;
constexpr uint32_t kRcPartnerEndedEarly = 0x20009552u;
// Two sides without exits answer each other's empty flows; a partner that
// never ends the exchange is not answered for ever.
constexpr int kMaxFlows = 64;

// Trust off before the security exit runs, on again on every way out.
struct TrustRun {
  cccWORK *w;
  explicit TrustRun(cccWORK *work) : w(work) { exits::TrustOff(w); }
  ~TrustRun() { exits::TrustOn(w); }
  // A copy would turn trust on again when it was destroyed, while the exit might still be running
  // under the first one.
  TrustRun(const TrustRun &) = delete;
  TrustRun &operator=(const TrustRun &) = delete;
};

// What the security exit asked for.
struct ExitAnswer {
  // Also the answer when no exit is active: nothing to send and no complaint.
  int32_t response = rriXC_OK;
  bool send = false;     // exit data to send
  uint32_t length = 0;   // its length
};

// Runs one side of the exchange over a single buffer. init leads and accept answers, and both loop
// through call_exit, a send and a receive. The buffer belongs to the caller through ppBuffer but
// is freed and replaced on the way, so pointers from bytes() do not last beyond ensure or receive.
struct Exchange {
  cccWORK *w;
  RSES *s;
  void **ppBuffer;
  uint32_t size = 0;  // usable bytes of the buffer in hand

  rrxCHANNEL_DEF *def() const { return s->pChannelDef; }
  std::string_view name() const { return def() != nullptr ? name20(def()->ChannelName) : std::string_view{}; }
  unsigned char *bytes() const { return static_cast<unsigned char *>(*ppBuffer); }

  uint32_t protocol_error(uint8_t type) {
    // A protocol error is reported under the transport's code when the conversation already has a
    // transport error noted.
    const bool transport = s->pConv != nullptr && s->pConv->pError != nullptr &&
                           (s->pConv->pError->ErrFlags & rrxEF_TRANSPORT) != 0;
    return record(w, transport ? kRcTransportProtocol : kRcProtocol, rriWE_UNEXPECTED_SEGMENT, type, name());
  }
  uint32_t partner_error(uint32_t len, uint8_t flags) {
    if ((flags & rriTSH_ERROR) != 0) {
      // A zero from the analysis is not passed on, since the partner has ended the exchange. The
      // general negotiation error is recorded instead.
      const uint32_t rc = rriAnalyseErrorSegment(w, len, *ppBuffer);
      if (rc != 0) return rc;
    }
    return record(w, kRcNegotiation, 0, 0, name());
  }

  // Clears the pointer and size along with the storage, so that a later ensure allocates again and
  // nothing is freed twice.
  void give_back() {
    if (*ppBuffer != nullptr) ccxFreeMem(w, s->pConv, *ppBuffer);
    *ppBuffer = nullptr;
    size = 0;
  }

  // A buffer in hand of at least n bytes; one that is shorter is replaced.
  uint32_t ensure(uint32_t n) {
    // The contents are lost when the buffer is replaced. With 4000 bytes in hand a request for 100
    // keeps it, while one for 5000 frees it and allocates 5000.
    if (*ppBuffer != nullptr && n <= size) return 0;
    give_back();
    const uint32_t want = std::max(n, kSecurityBuffer);
    const uint32_t rc = ccxAllocMem(w, s->pConv, ccxMEM_SEND, want, ppBuffer);
    if (rc != 0) return comms_failure(w, rc);
    size = want;
    return 0;
  }

  uint32_t send(uint32_t len, uint8_t type, uint8_t flags) {
    build_tsh(bytes(), len, type, flags, nullptr, s->LocalCCSID);
    // Conversion is done in place after the header is built, so from here the buffer holds the
    // partner's format and must not be read as ours.
    if (s->DoConvert != 0) {
      uint8_t bo = 0;
      uint16_t cc = 0;
      const uint32_t rc = rriConvert(w, bytes(), len, s->RemoteByteOrder, s->RemoteCCSID, &bo, &cc);
      if (rc != 0) return rc;
    }
    const uint32_t rc = ccxSend(w, s->pConv, len, bytes(), &s->RetryFlag);
    if (rc != 0) return comms_failure(w, rc);
    s->SendTurn = 0;
    count_send(s, len);
    return 0;
  }

  // Any data must already lie behind the header in a buffer that is large enough, because ensure
  // would replace a shorter one and lose it. A length of zero sends an empty flow, which keeps the
  // exchange going.
  uint32_t send_security(uint32_t data_length) {
    uint32_t rc = ensure(rriSECURITY_HEADER_LENGTH + data_length);
    if (rc != 0) return rc;
    store_le32(bytes() + offsetof(rriSECURITY_DATA, DataLength), data_length);
    return send(rriSECURITY_HEADER_LENGTH + data_length, rriSEG_SECURITY, rriTSH_CONFIRM);
  }

  uint32_t send_status() {
    const uint32_t rc = ensure(rriTSH_LENGTH);
    if (rc != 0) return rc;
    return send(rriTSH_LENGTH, rriSEG_STATUS, 0);
  }

  // The user this process runs as, for a server that has no exit to ask.
  uint32_t send_userid() {
    // Partners below level 5 get the short form, without the long user id and security id.
    const uint32_t len = s->FapLevel < 5 ? rriUSERID_LENGTH_L4 : rriUSERID_LENGTH_L5;
    uint32_t rc = ensure(len);
    if (rc != 0) return rc;
    unsigned char *u = bytes() + rriTSH_LENGTH;
    // The long form's size is cleared at either level, which relies on the buffer having at least
    // kSecurityBuffer bytes.
    std::memset(u, 0, rriUID_LENGTH_L5);
    std::memcpy(u, rriUID_EYECATCHER, 4);
    char longid[64];
    uint32_t n = sizeof longid;
    if (xcsQueryValueForSubpool(w->Subpool, xcsQV_USER_ID, longid, &n) != 0) n = 0;
    // Pads with blanks from the end of the name: 5 characters blank positions 5 to 63. A failed
    // query leaves n at 0 and so an all-blank id.
    std::memset(longid + std::min<uint32_t>(n, sizeof longid), ' ', sizeof longid - std::min<uint32_t>(n, sizeof longid));
    uint8_t sid[40] = {};
    n = sizeof sid;
    // Cleared again on failure, as the query may have written part of the field.
    if (xcsQueryValueForSubpool(w->Subpool, xcsQV_SECURITY_ID, sid, &n) != 0) std::memset(sid, 0, sizeof sid);
    char user[12];
    // The short id is the first 12 characters in upper case, while the long one keeps its case and
    // full length.
    std::memcpy(user, longid, sizeof user);
    cccUpper(user, sizeof user);
    std::memcpy(u + offsetof(UID, UserId), user, 12);
    // No password is sent. The field is filled with blanks.
    std::memset(u + offsetof(UID, Password), ' ', 12);
    if (len == rriUSERID_LENGTH_L5) {
      std::memcpy(u + offsetof(UID, LongUserId), longid, 64);
      std::memcpy(u + offsetof(UID, SecurityId), sid, 40);
    }
    return send(len, rriSEG_USERID, rriTSH_CONFIRM);
  }

  // Receives the partner's next flow into the buffer in hand.
  uint32_t receive(uint32_t *len) {
    // ccxReceive supplies a buffer of its own, so the old one has to go first.
    give_back();
    uint32_t rc = ccxReceive(w, s->pConv, len, ppBuffer, &s->RetryFlag);
    if (rc != 0) {
      *ppBuffer = nullptr;
      return comms_failure(w, rc);
    }
    size = std::max(*len, kSecurityBuffer);
    s->SendTurn = 1;
    count_receive(s, *len);
    // Anything shorter than the header has no flags or type to look at.
    if (*len < rriTSH_LENGTH)
      return record(w, kRcProtocol, rriWE_UNEXPECTED_SEGMENT + 1, static_cast<int32_t>(*len), name());
    // The byte order is a single byte and is read first, because it tells how to read the two-byte
    // CCSID.
    const uint8_t bo = bytes()[offsetof(TSH, ByteOrder)];
    const uint16_t ccsid = load16(bytes() + offsetof(TSH, CCSID), bo == rriBO_BIG);
    if (bo != rriBO_LITTLE || ccsid != s->LocalCCSID) {
      uint8_t had_bo = 0;
      uint16_t had_ccsid = 0;
      // Brings the segment to little-endian and the local CCSID, which the later length reads
      // depend on.
      rc = rriConvert(w, bytes(), *len, rriBO_LITTLE, s->LocalCCSID, &had_bo, &had_ccsid);
      if (rc != 0) return rc;
    }
    return 0;
  }

  // The partner's security data length, within the segment.
  uint32_t partner_length(uint32_t len, uint32_t *data) {
    *data = 0;
    // A USERID flow has no security data length and counts as carrying no data.
    if (seg_type(bytes()) == rriSEG_USERID) return 0;
    if (len < rriSECURITY_HEADER_LENGTH) return protocol_error(seg_type(bytes()));
    *data = load_le32(bytes() + offsetof(rriSECURITY_DATA, DataLength));
    // The test on len above keeps this subtraction from wrapping. With 20 bytes behind the header,
    // a stated length of 21 is refused.
    if (*data > len - rriSECURITY_HEADER_LENGTH) return protocol_error(seg_type(bytes()));
    return 0;
  }

  // Calls the security exit on the data in hand (partner bytes at offset
  // 32); on return the answer says what, if anything, to send.
  uint32_t call_exit(int32_t reason, uint32_t partner, uint32_t agent_size, ExitAnswer *ans) {
    rriEXIT_ENTRY *e = &s->SecExit;
    const char *exit_name = def()->ScyExit;
    CXP cxp = exits::fresh_cxp(s, rriXK_SECURITY, reason);
    // The exit is told the largest data that fits one transmission once the header is taken off.
    cxp.MaxSegLength = static_cast<int32_t>(s->MaxTransSize) - static_cast<int32_t>(rriTSH_LENGTH);
    std::memcpy(cxp.UserData, e->UserData, sizeof cxp.UserData);
    std::memcpy(cxp.UserArea, e->UserArea, sizeof cxp.UserArea);
    // Goes in as the partner's data length and comes back as the length the exit wants to send.
    int32_t data_length = static_cast<int32_t>(partner);
    int32_t agent_length = static_cast<int32_t>(agent_size - rriSECURITY_HEADER_LENGTH);
    exits::rriMCAUSER_SAVE save;
    exits::SaveMCAUser(&save, def());
    exits::call_exit(w, e, &cxp, def(), &data_length, &agent_length, bytes() + rriSECURITY_HEADER_LENGTH);
    // Set before the response is checked, so it marks that the exit has run, whatever it answered.
    // accept tests it to recognise the first flow.
    s->SecDone = 1;
    // The user area goes back to the entry so that the exit finds its own state on the next call.
    std::memcpy(e->UserArea, cxp.UserArea, sizeof e->UserArea);
    // The exit can set the partner's name here, and this is the name access_sync looks up records
    // by.
    std::memcpy(s->RemoteQMgr, cxp.PartnerQMgr, sizeof s->RemoteQMgr);
    uint32_t rc = exits::CheckExitResponse2(w, exit_name, &cxp);
    // Comes before the test of rc so that the user fields are tidied on a bad response as well.
    exits::TidyMCAUser(&save, def(), def()->LongMcaUser);
    if (rc != 0) return rc;
    ans->response = cxp.Response;
    switch (cxp.Response) {
      case rriXC_OK:
        return 0;
      case rriXC_SUPPRESS_FUNCTION:
      case rriXC_CLOSE_CHANNEL:
        return record(w, kRcExitClosed, 0, 0, name(), exits::exit_name_text(exit_name));
      case rriXC_SEND_SEC_MSG:
      case rriXC_SEND_AND_REQUEST_SEC_MSG: {
        // An exit may leave its reply in its own buffer. That buffer is checked first, then copied
        // behind the header once ensure has made room, which may discard the partner's data.
        const bool own = (cxp.Response2 & rriX2_USE_EXIT_BUFFER) != 0;
        if (own && (rc = exits::CheckExitBuffer(w, exit_name, &cxp, e->pOwnBuffer)) != 0) return rc;
        rc = exits::CheckExitLengths(w, exit_name, &cxp, data_length,
                                     static_cast<int32_t>(size - rriSECURITY_HEADER_LENGTH), e->OwnBufferLength);
        if (rc != 0) return rc;
        const uint32_t n = static_cast<uint32_t>(data_length);
        if (own) {
          if ((rc = ensure(rriSECURITY_HEADER_LENGTH + n)) != 0) return rc;
          std::memcpy(bytes() + rriSECURITY_HEADER_LENGTH, e->pOwnBuffer, n);
        }
        ans->send = true;
        ans->length = n;
        return 0;
      }
      default:
        return exits::bad_response(w, exit_name, &cxp);
    }
  }

  // Returns 0 when the exchange ends without a status flow and rriRC_SEC_COMPLETE when the partner
  // ends it with one, so zero is not the only good result. Without any exit, and with client zero,
  // nothing is sent at all.
  uint32_t init(uint32_t given, uint32_t partner_exit, uint32_t client) {
    if (*ppBuffer == nullptr) {
      const uint32_t rc = ensure(kSecurityBuffer);
      if (rc != 0) return rc;
    } else {
      size = std::max(given, kSecurityBuffer);
    }
    int32_t reason = rriXR_INIT_SEC;
    uint32_t partner = 0, seg_length = given;
    int32_t last = rriXC_OK;
    for (int flow = 0; flow < kMaxFlows; ++flow) {
      ExitAnswer ans;
      // If the partner has an exit, our own is passed over on the first flow and an empty SECURITY
      // flow goes out. Our exit is then first called with the partner's reply.
      if (s->SecExit.Active != 0 && !(partner_exit != 0 && flow == 0)) {
        const uint32_t rc = call_exit(reason, partner, std::max(seg_length, kSecurityBuffer), &ans);
        if (rc != 0) return rc;
        last = ans.response;
      }
      bool userid = false;
      uint32_t rc = 0;
      if (ans.send) {
        rc = send_security(ans.length);
      } else {
        if (partner_exit == 0 && client == 0) return 0;
        // The user id goes out once, on the first flow, and only for a client without an active
        // exit of its own.
        userid = client != 0 && flow == 0 && s->SecExit.Active == 0;
        rc = userid ? send_userid() : send_security(0);
      }
      if (rc != 0) return rc;
      // A server without an exit sends no answer to the user id, so a receive here would wait for
      // nothing.
      if (userid && s->RemoteSecExit == 0) return 0;
      uint32_t len = 0;
      if ((rc = receive(&len)) != 0) return rc;
      const uint8_t flags = seg_flags(bytes());
      const uint8_t type = seg_type(bytes());
      if ((flags & rriTSH_CLOSE) != 0) {
        s->SessType = rriST_NONE;
        return partner_error(len, flags);
      }
      if (type == rriSEG_STATUS) {
        if ((flags & rriTSH_ERROR) != 0) return partner_error(len, flags);
        if (last == rriXC_SEND_SEC_MSG) return record(w, kRcPartnerEndedEarly, 0, 0, name());
        if (partner_exit != 0 || client != 0) return rriRC_SEC_COMPLETE;
        return protocol_error(rriSEG_STATUS);
      }
      if (type != rriSEG_SECURITY) return protocol_error(type);
      // The length, the segment size and the reason are carried into the next round, where the
      // exit gets this data.
      if ((rc = partner_length(len, &partner)) != 0) return rc;
      seg_length = len;
      reason = rriXR_SEC_MSG;
    }
    // Reached after 64 flows without an end, which fails the negotiation.
    return record(w, kRcNegotiation, 0, 0, name());
  }

  // Starts from a segment already received and in local format. Depending on go_on it either sees
  // the exchange through or sends one answer and returns, leaving the next flow to another call.
  uint32_t accept(uint32_t len) {
    if (*ppBuffer == nullptr || len < rriTSH_LENGTH) return record(w, kRcBadBlock, 0, 0, "security flow");
    size = std::max(len, kSecurityBuffer);
    uint32_t partner = 0;
    uint32_t rc = partner_length(len, &partner);
    if (rc != 0) return rc;
    // Worked out before the loop because call_exit sets SecDone. A server connection goes on in
    // any case, other sessions only for an empty first flow.
    const bool go_on = s->SessType == rriST_SVRCONN || (partner == 0 && s->SecDone == 0);
    int32_t reason = partner == 0 ? rriXR_INIT_SEC : rriXR_SEC_MSG;
    int32_t last = rriXC_OK;
    for (int flow = 0; flow < kMaxFlows; ++flow) {
      bool status = false;
      if (s->SecExit.Active == 0) {
        // Without an exit, an empty flow is answered with a status, which ends the exchange, and a
        // flow with data gets an empty SECURITY flow.
        status = partner == 0;
        rc = status ? send_status() : send_security(0);
      } else {
        ExitAnswer ans;
        const uint32_t agent = std::max(std::max(s->pConv->AgentBufferLength, len), kSecurityBuffer);
        if ((rc = call_exit(reason, partner, agent, &ans)) != 0) return rc;
        last = ans.response;
        if (ans.send) {
          rc = send_security(ans.length);
        } else {
          // The exit has nothing to send. A status ends the exchange if this call is to see it
          // through, otherwise an empty flow hands the turn back.
          status = go_on;
          rc = status ? send_status() : send_security(0);
        }
      }
      if (rc != 0) return rc;
      // A status just sent means complete. Zero means that one answer has gone out and the
      // exchange is still open.
      if (!go_on || status) return status ? rriRC_SEC_COMPLETE : 0;
      if ((rc = receive(&len)) != 0) return rc;
      const uint8_t flags = seg_flags(bytes());
      const uint8_t type = seg_type(bytes());
      if ((flags & rriTSH_CLOSE) != 0) {
        s->SessType = rriST_NONE;
        return partner_error(len, flags);
      }
      if (type == rriSEG_STATUS) {
        if ((flags & rriTSH_ERROR) != 0) return partner_error(len, flags);
        if (last == rriXC_SEND_SEC_MSG) return record(w, kRcPartnerEndedEarly, 0, 0, name());
        return rriRC_SEC_COMPLETE;
      }
      if (type != rriSEG_SECURITY) return protocol_error(type);
      if ((rc = partner_length(len, &partner)) != 0) return rc;
      reason = rriXR_SEC_MSG;
    }
    return record(w, kRcNegotiation, 0, 0, name());
  }
};

}  // namespace

extern "C" ZVO_API int32_t rriInitSecurity(cccWORK *pWork, uint32_t Length, void **ppBuffer, uint32_t PartnerExit,
                                           uint32_t Client) {
  TraceGuard tg(trace_id(zvo::fn20::rriInitSecurity), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  // Checked before TrustRun and Exchange are built, since both use these pointers without testing
  // them.
  if (pWork == nullptr || pWork->pSess == nullptr || ppBuffer == nullptr || pWork->pSess->pConv == nullptr ||
      pWork->pSess->pChannelDef == nullptr)
    return static_cast<int32_t>(tg.exit(kRcBadBlock));
  try {
    TrustRun trust(pWork);
    // Exchange works on the caller's own pointer, so afterwards *ppBuffer may be another buffer or
    // null, and the caller must read it again.
    Exchange x{pWork, pWork->pSess, ppBuffer};
    return static_cast<int32_t>(tg.exit(x.init(Length, PartnerExit, Client)));
  }
  ZVO_BOUNDARY_CATCH(return static_cast<int32_t>(tg.exit(kRcBadBlock)))
}

extern "C" ZVO_API int32_t rriAcceptSecurity(cccWORK *pWork, uint32_t Length, void **ppBuffer) {
  TraceGuard tg(trace_id(zvo::fn20::rriAcceptSecurity), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pWork->pSess == nullptr || ppBuffer == nullptr || pWork->pSess->pConv == nullptr ||
      pWork->pSess->pChannelDef == nullptr)
    return static_cast<int32_t>(tg.exit(kRcBadBlock));
  try {
    // Declared inside the try block, so trust is on again before a caught exception is turned into
    // a return code.
    TrustRun trust(pWork);
    Exchange x{pWork, pWork->pSess, ppBuffer};
    return static_cast<int32_t>(tg.exit(x.accept(Length)));
  }
  ZVO_BOUNDARY_CATCH(return static_cast<int32_t>(tg.exit(kRcBadBlock)))
}
