// What a session needs of the agent's other areas, in the plain form a
// session has without them: no exits, a partner that needs no conversion,
// no sending or receiving loop. Each is a weak definition: the area's own
// definition replaces it when the library has one.
#include <cstring>

#include "lib/mca/session_internal.h"
#include "zvo/kv.h"

using namespace zvo;
using namespace zvo::mca;

#define ZVO_DEFAULT extern "C" ZVO_API __attribute__((weak))

namespace {

bool names_exit(const char *field) { return !blank_or_nul(field); }

// A part of the agent that this library lacks: said, not pretended.
uint32_t missing(cccWORK *w, const char *what) {
  if (w == nullptr) return kRcBadBlock;
  return record(w, kRcBadBlock, 0, 0, what);
}

}  // namespace

ZVO_DEFAULT uint32_t rriParseExits(rrxCHANNEL_DEF *pDef, cccWORK *pWork) {
  if (pDef == nullptr) return 0;
  if (names_exit(pDef->ScyExit) || names_exit(pDef->MsgExit) || names_exit(pDef->SendExit) ||
      names_exit(pDef->RcvExit) || names_exit(pDef->MrExit) || pDef->ExitListsLen != 0)
    return missing(pWork, "channel exits");
  return 0;
}
ZVO_DEFAULT uint32_t rriInitExits(rrxCHANNEL_DEF *, cccWORK *) { return 0; }
ZVO_DEFAULT uint32_t rriTermExits(cccWORK *) { return 0; }
ZVO_DEFAULT uint32_t rriSuppressSendExits(cccWORK *) { return 0; }
ZVO_DEFAULT uint32_t rriCallSndExit(cccWORK *, uint32_t, uint32_t *, void **) { return 0; }

// Without the converter only a segment already in the target form passes.
ZVO_DEFAULT uint32_t rriConvert(cccWORK *, void *pSegment, uint32_t Length, uint8_t ByteOrder, uint16_t CCSID,
                                uint8_t *pPriorByteOrder, uint16_t *pPriorCCSID) {
  if (pSegment == nullptr || Length < rriTSH_LENGTH) return xcsRC_CONVERSION_UNSUPPORTED;
  const auto *b = static_cast<const unsigned char *>(pSegment);
  const uint8_t bo = b[offsetof(TSH, ByteOrder)];
  const uint16_t ccsid = load16(b + offsetof(TSH, CCSID), bo == rriBO_BIG);
  if (pPriorByteOrder != nullptr) *pPriorByteOrder = bo;
  if (pPriorCCSID != nullptr) *pPriorCCSID = ccsid;
  return bo == ByteOrder && ccsid == CCSID ? 0 : xcsRC_CONVERSION_UNSUPPORTED;
}

ZVO_DEFAULT uint32_t rriSendData(cccWORK *pWork) { return missing(pWork, "sender loop"); }
ZVO_DEFAULT uint32_t rriReceiveData(cccWORK *pWork) { return missing(pWork, "receiver loop"); }
ZVO_DEFAULT uint32_t rriCheckSync(cccWORK *) { return 0; }
ZVO_DEFAULT uint32_t rriAccessSync(RSES *, uint32_t *, rrxSYNC *, rrxSYNC_KEY *, cccWORK *) { return kRcNoRecord; }
ZVO_DEFAULT uint32_t rriWaitSecondary(cccWORK *) { return 0; }
ZVO_DEFAULT uint32_t rriKVIServer(cccWORK *pWork) { return missing(pWork, "client-connection server"); }

ZVO_DEFAULT uint32_t rriRollback(cccWORK *pWork) {
  if (pWork == nullptr || pWork->hConn == cccNO_CONNECTION) return 0;
  int32_t cc = 0, reason = 0;
  KVBACK(pWork->hConn, &cc, &reason);
  return cc == KVCC_OK ? 0 : static_cast<uint32_t>(reason);
}

ZVO_DEFAULT uint32_t rriReleaseQMResources(cccWORK *pWork) {
  if (pWork == nullptr) return 0;
  if (pWork->hConn != cccNO_CONNECTION && (pWork->WorkFlags & cccWF_DISCONNECT) != 0) {
    int32_t cc = 0, reason = 0;
    KVHCONN h = pWork->hConn;
    KVDISC(&h, &cc, &reason);
    pWork->hConn = cccNO_CONNECTION;
    pWork->WorkFlags &= ~cccWF_DISCONNECT;
  }
  if (pWork->pStatusTable != nullptr) rrxReleaseStatusTable(pWork);
  return 0;
}
