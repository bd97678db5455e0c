// A cluster workload exit for the tests, loaded as a module. What it does
// is told by the bytes the caller keeps in the context's user area:
//   [0..3] calls made (the exit counts them),
//   [4]    'L' choose the last destination, 'S' switch the exit off,
//          'F' end the choice, 'Q' choose the destination whose queue
//          manager name begins with [5..7], anything else: no change,
//   [8]    'N': the initialisation answer lacks the dynamic-cache bit.
#include <cstring>

#include "zvo/cluster.h"

extern "C" ZVO_API void TestWorkloadExit(rfxWLM_PARMS *p) {
  uint32_t calls = 0;
  std::memcpy(&calls, p->UserArea, 4);
  ++calls;
  std::memcpy(p->UserArea, &calls, 4);
  if (p->CallReason == rfxWLM_CALL_INIT) {
    p->ExitResponse2 = p->UserArea[8] == 'N' ? 0 : rfxWLM_RESPONSE2_DYNAMIC;
    return;
  }
  switch (p->UserArea[4]) {
    case 'L': p->DestinationChosen = static_cast<int32_t>(p->DestinationCount); break;
    case 'S': p->ExitResponse = rfxWLM_RESPONSE_SUPPRESS; break;
    case 'F': p->ExitResponse = rfxWLM_RESPONSE_FAIL; break;
    case 'Q':
      for (uint32_t i = 0; i < p->DestinationCount; ++i)
        if (std::memcmp(p->DestinationArray[i]->QMName, p->UserArea + 5, 3) == 0)
          p->DestinationChosen = static_cast<int32_t>(i + 1);
      break;
    default: break;
  }
}
