// A TCP transport for tests that lacks one required entry point,
// cciTcpGetHostId: loading it must fail.
#include "zvo/transport.h"

extern "C" {
// C linkage exports each function under its plain name, which is what the loader looks up. The
// bodies do nothing, because the load is refused before a conversation could call them.
ZVO_API uint32_t cciTcpAllocConv(cccWORK *, ccxTRANSPORT_PARMS *, ccxCONV *, uint32_t *) { return 0; }
ZVO_API uint32_t cciTcpAcceptConv(cccWORK *, ccxTRANSPORT_PARMS *, ccxCONV *) { return 0; }
ZVO_API uint32_t cciTcpSend(cccWORK *, ccxCONV *, uint32_t, void *, uint32_t *) { return 0; }
ZVO_API uint32_t cciTcpReceive(cccWORK *, ccxCONV *, uint32_t *, void **, uint32_t *) { return 0; }
ZVO_API uint32_t cciTcpFreeConv(cccWORK *, ccxCONV *, uint32_t *, uint32_t) { return 0; }
ZVO_API uint32_t cciTcpSetBuffers(cccWORK *, ccxCONV *, uint32_t) { return 0; }
ZVO_API uint32_t cciTcpGetNameandAddress(cccWORK *, ccxCONV *) { return 0; }
ZVO_API uint32_t cciTcpAllocMem(cccWORK *, ccxCONV *, uint32_t, uint32_t, void **) { return 0; }
ZVO_API uint32_t cciTcpFreeMem(cccWORK *, ccxCONV *, void *) { return 0; }
ZVO_API uint32_t cciTcpGetUniversalAddress(cccWORK *, ccxCONV *) { return 0; }
ZVO_API uint32_t cciTcpCheckComms(void) { return 0; }
ZVO_API uint32_t cciTcpCheckConfig(ccxTRANSPORT_PARMS *) { return 0; }
// ListenConv, StartListener and GiveConv have no entry here either. The refusal test loads with
// its listener argument 0 and expects cciTcpGetHostId to be the name reported.
ZVO_API uint32_t cciTcpCheckSocketNumber(ccxTRANSPORT_PARMS *, ccxCONV *) { return 0; }
}
