// The listener program with the test responder in place of the message
// channel agent's: every inbound conversation echoes its segments.
#include "lib/comms/conv.h"
#include "programs/runkvlsr/listener_program.h"
#include "tests/platform/transport/echo_conversation.h"

namespace {

int32_t echo_responder(cccWORK *work, char *, ccxCONV *conv, uint32_t) {
  transporttest::echo_conversation(work, conv);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  zvo::comms::set_responder_entry(echo_responder);
  return zvo::programs::run_listener(argc, argv);
}
