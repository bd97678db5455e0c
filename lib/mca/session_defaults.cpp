// What a session needs of the agent's areas that this library does not
// have yet, in the plain form a session has without them: no second
// pipelining thread to wait for, no client-connection server. Each is a
// weak definition: the area's own definition replaces it.
#include "lib/mca/session_internal.h"

using namespace zvo;
using namespace zvo::mca;

#define ZVO_DEFAULT extern "C" ZVO_API __attribute__((weak))

ZVO_DEFAULT uint32_t rriWaitSecondary(cccWORK *) { return 0; }

// A server connection cannot be served: said, not pretended.
ZVO_DEFAULT uint32_t rriKVIServer(cccWORK *pWork) {
  if (pWork == nullptr) return kRcBadBlock;
  return record(pWork, kRcBadBlock, 0, 0, "client-connection server");
}
