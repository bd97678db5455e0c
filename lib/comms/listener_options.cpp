// The listener program's command line.
#include "zvo/comms.h"

ZVO_API int32_t SaveArgc = 0;
ZVO_API char **SaveArgv = nullptr;

extern "C" ZVO_API uint32_t cciParseListenerParms(int32_t argc, char **argv, ccxTRANSPORT_PARMS *pParms, rrxERROR *,
                                                  cccWORK *) {
  SaveArgc = argc;
  SaveArgv = argv;
  pParms->DebugActive = 0;
  return 0;
}
