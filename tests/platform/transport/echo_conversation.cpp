/*
 * Runs one echo loop on a conversation: it receives a segment, notes its length, sends it back and
 * frees the buffer. The first failing call ends the loop, and the error is copied out before the
 * conversation is freed.
 */
#include "tests/platform/transport/echo_conversation.h"

namespace transporttest {

EchoOutcome echo_conversation(cccWORK *work, ccxCONV *conv) {
  EchoOutcome out;
  // A broken test ends in seconds, not never.
  ccxSetTimeOut(work, &conv, 5);
  uint32_t retry = 0;
  for (;;) {
    uint32_t len = 0;
    void *buf = nullptr;
    if (ccxReceive(work, conv, &len, &buf, &retry) != 0) break;
    out.lengths.push_back(len);
    const uint32_t rc = ccxSend(work, conv, len, buf, &retry);
    ccxFreeMem(work, conv, buf);
    if (rc != 0) break;
  }
  out.error = *conv->pError;
  ccxFreeConv(work, conv, &retry, ccxFREE_TRANSPORT_2 | ccxFREE_RELEASE);
  return out;
}

}  // namespace transporttest
