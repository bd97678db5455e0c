// Processors and helpers declared in zvo/command.h whose code is not in
// this build yet. Each answers as an internal failure (reason 2195, its
// function number in parameter 1013), so a caller always gets a reply.
//
// Arrangement between the two engineers of the command processors: when
// you build one of the functions below in a file of your own, delete its
// stub here in the same commit. Nothing else lives in this file; when the
// last stub is gone, delete the file. The stubs are weak, so a real
// definition built before its stub is deleted takes its place.
#include "lib/command/frame.h"

using zvo::command::answer_not_built;

#define ZVO_PENDING_PROCESSOR(name, fn)                                                      \
  extern "C" __attribute__((weak)) uint32_t name(pcmCOMMAND_CONTEXT *pContext, uint32_t, pcmCMD_HEADER *, int32_t *pCompCode, \
                           int32_t *pReason) {                                               \
    return answer_not_built(pContext, fn, pCompCode, pReason);                               \
  }

// Channel and cluster commands

// Object commands

