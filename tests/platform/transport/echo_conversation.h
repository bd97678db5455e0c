// The test responder's conversation: every segment received is sent back
// until a receive fails; then the conversation ends.
#pragma once

#include <cstdint>
#include <vector>

#include "zvo/comms.h"

namespace transporttest {

struct EchoOutcome {
  std::vector<uint32_t> lengths;  // of the segments echoed
  rrxERROR error{};               // the conversation's, after the receive that ended it
};

EchoOutcome echo_conversation(cccWORK *work, ccxCONV *conv);

}  // namespace transporttest
