// Channel process start and end.
#include <cstdio>
#include <cstring>

#include "zvo/comms.h"

extern "C" ZVO_API uint32_t cccJobStart(uint32_t, uint32_t, rrxERROR *pError, uint32_t, cccLISTENER_INFO_FN,
                                        cccWORK **ppWork) {
  std::memset(pError, 0, sizeof *pError);
  return cccAllocWork(pError, ppWork);
}

extern "C" ZVO_API uint32_t cccJobEnd(cccWORK **ppWork, uint32_t, uint32_t FinalCode) {
  cccFreeWork(ppWork);
  switch (ZVO_CLASS(FinalCode)) {
    case ZVO_CLASS_INFO: return 0;
    case ZVO_CLASS_WARNING: return 10;
    default: return 20;
  }
}

extern "C" ZVO_API void cccExitHandler(void) {}

extern "C" ZVO_API void GetPipeName(int32_t ProcessId, char *pBuffer) {
  std::snprintf(pBuffer, cccPIPE_NAME_SIZE, cccPIPE_NAME_FORMAT, static_cast<long>(ProcessId));
}
