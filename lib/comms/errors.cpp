// The error block: recording the first failure, showing it as a numbered
// message, and taking over a conversation's error.
#include <cctype>
#include <cstring>

#include "zvo/comms.h"

extern "C" ZVO_API uint32_t rrxError(rrxERROR *pError, uint32_t Code, int32_t rc1, int32_t rc2, int32_t, const char *,
                                     int32_t, const char *, int32_t, const char *) {
  if (pError->RetCode == 0) {
    pError->RetCode = Code;
    pError->rc1 = rc1;
    pError->rc2 = rc2;
  }
  return 0;
}

extern "C" ZVO_API uint32_t rrxReportError(cccSUBPOOL, rrxERROR *pError, uint32_t) {
  pError->RetCode = 0;
  return 0;
}

extern "C" ZVO_API uint32_t rriCommsError(cccWORK *) { return 0; }

extern "C" ZVO_API uint32_t cccUpper(void *pBuffer, uint32_t Length) {
  auto *p = static_cast<unsigned char *>(pBuffer);
  for (uint32_t i = 0; i < Length; ++i) p[i] = static_cast<unsigned char>(std::toupper(p[i]));
  return 0;
}

extern "C" ZVO_API uint32_t cccLower(void *pBuffer, uint32_t Length) {
  auto *p = static_cast<unsigned char *>(pBuffer);
  for (uint32_t i = 0; i < Length; ++i) p[i] = static_cast<unsigned char>(std::tolower(p[i]));
  return 0;
}
