// The TCP, LU 6.2 and CHANNELS stanzas.
#include <cstring>

#include "zvo/comms.h"

extern "C" {
const cccKEYWORD AdoptNewMCAValues[] = {
    {"NO", 0x0000}, {"SVR", 0x0002}, {"SDR", 0x0001}, {"RCVR", 0x0004},
    {"CLUSRCVR", 0x0008}, {"FASTPATH", 0x0010}, {"ALL", 0x000F}, {"", 0},
};
const cccKEYWORD AdoptNewMCACheckValues[] = {
    {"QM", 0x0002}, {"ADDRESS", 0x0004}, {"NAME", 0x0008}, {"ALL", 0xFFFF}, {"", 0},
};
}

extern "C" ZVO_API uint32_t ccxParseIni(ccxTRANSPORT_PARMS *, rrxERROR *) { return 0; }
extern "C" ZVO_API uint32_t cccGetConfig(const char *, cccCONFIG *, rrxERROR *) { return 0; }
extern "C" ZVO_API void getint(uint32_t *, const char *) {}
extern "C" ZVO_API void getpsz(char *, const char *, uint32_t) {}
extern "C" ZVO_API void getstr(char *, const char *, uint32_t) {}
extern "C" ZVO_API void gethex(uint16_t *, const char *) {}
extern "C" ZVO_API uint32_t ParseList(const cccKEYWORD *, char *, uint16_t *pResult, rrxERROR *) {
  *pResult = 0;
  return 0;
}
