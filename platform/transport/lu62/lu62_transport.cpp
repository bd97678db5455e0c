// The LU 6.2 transport. There is no LU 6.2 stack on this platform: the
// libraries load and resolve like any transport, and every conversation
// and listener start fails with a transport error that says so.
#include <cstring>
#include <string>

#include "lib/common/fields.h"
#include "zvo/transport.h"

namespace {

// Stands in for a transport by giving each entry point a fixed outcome. Calls that would open,
// accept, listen for or move data on a conversation go through not_available, which records the
// error in the conversation and returns ccxRC_ALLOC_FAILED. Release and query calls mostly return
// 0, and the memory calls pass on to the common allocator. No state is kept between calls.
constexpr const char *kTransport = "APPC";
constexpr const char *kNotAvailable = "LU 6.2 is not available on this platform";

uint32_t not_available(ccxCONV *conv, const std::string &partner) {
  cciReportError(conv, ccxRC_ALLOC_FAILED, 0, 0, partner.c_str(), kTransport, kNotAvailable);
  // The error block is optional, so the flag that marks a transport error is set only when there
  // is one.
  if (conv->pError != nullptr) conv->pError->ErrFlags |= rrxEF_TRANSPORT;
  return ccxRC_ALLOC_FAILED;
}

}  // namespace

// The last parameter, the retry indicator in the TCP transport, is left unwritten, so the caller's
// value stands.
extern "C" ZVO_API uint32_t cciLu62AllocConv(cccWORK *, ccxTRANSPORT_PARMS *pParms, ccxCONV *pConv, uint32_t *) {
  return not_available(pConv, zvo::field_text(pParms->ConName, sizeof pParms->ConName));
}
extern "C" ZVO_API uint32_t cciLu62AcceptConv(cccWORK *, ccxTRANSPORT_PARMS *, ccxCONV *pConv) {
  return not_available(pConv, "");
}
extern "C" ZVO_API uint32_t cciLu62Send(cccWORK *, ccxCONV *pConv, uint32_t, void *, uint32_t *) {
  return not_available(pConv, zvo::field_text(pConv->ConName, sizeof pConv->ConName));
}
// Length and buffer are cleared before the failure is reported, so a caller never sees stale data
// from an earlier receive.
extern "C" ZVO_API uint32_t cciLu62Receive(cccWORK *, ccxCONV *pConv, uint32_t *pLength, void **ppBuffer,
                                          uint32_t *) {
  *pLength = 0;
  *ppBuffer = nullptr;
  return not_available(pConv, zvo::field_text(pConv->ConName, sizeof pConv->ConName));
}
// Succeeds without doing anything, as no call here gives the conversation a resource to release.
extern "C" ZVO_API uint32_t cciLu62FreeConv(cccWORK *, ccxCONV *, uint32_t *, uint32_t) { return 0; }
extern "C" ZVO_API uint32_t cciLu62SetBuffers(cccWORK *, ccxCONV *, uint32_t) { return 0; }
extern "C" ZVO_API uint32_t cciLu62GetNameandAddress(cccWORK *, ccxCONV *) { return 0; }
extern "C" ZVO_API uint32_t cciLu62GetUniversalAddress(cccWORK *, ccxCONV *) { return 0; }
extern "C" ZVO_API uint32_t cciLu62AllocMem(cccWORK *pWork, ccxCONV *pConv, uint32_t Direction, uint32_t Size,
                                           void **ppBuffer) {
  return cciAllocMem(pWork, pConv, Direction, Size, ppBuffer);
}
extern "C" ZVO_API uint32_t cciLu62FreeMem(cccWORK *pWork, ccxCONV *pConv, void *pBuffer) {
  return cciFreeMem(pWork, pConv, pBuffer);
}
// The two checks have no conversation to report into, so the return code alone carries the
// failure.
extern "C" ZVO_API uint32_t cciLu62CheckComms(void) { return ccxRC_ALLOC_FAILED; }
extern "C" ZVO_API uint32_t cciLu62CheckConfig(ccxTRANSPORT_PARMS *) { return ccxRC_ALLOC_FAILED; }


extern "C" ZVO_API uint32_t cciLu62ListenConv(cccWORK *, ccxCONV *, uint32_t) { return 0; }
extern "C" ZVO_API uint32_t cciLu62StartListener(cccWORK *, ccxCONV *pConv, ccxTRANSPORT_PARMS *) {
  return not_available(pConv, "");
}
extern "C" ZVO_API uint32_t cciLu62GiveConv(cccWORK *, ccxCONV *, ccxTRANSPORT_PARMS *) { return 0; }

