// What the frame reads of a session block: its conversation. The session
// block belongs to the message channel agent; until its full layout is in
// the chief header the frame reads the one field it needs through the
// block's leading fields, which that layout keeps.
#pragma once

#include <cstddef>
#include <cstring>

#include "zvo/comms.h"

namespace zvo::comms {

struct SessionHead {
  char EyeCatcher[4];
  uint8_t SessFlags;
  uint8_t XferFlags;
  void *pStatus;
  void *pChannelDef;
  ccxCONV *pConv;
};

inline ccxCONV *session_conversation(const RSES *session) {
  if (session == nullptr) return nullptr;
  ccxCONV *conv = nullptr;
  std::memcpy(&conv, reinterpret_cast<const char *>(session) + offsetof(SessionHead, pConv), sizeof conv);
  return conv;
}

// The status entry of a session, or null.
inline void *session_status(const RSES *session) {
  if (session == nullptr) return nullptr;
  void *status = nullptr;
  std::memcpy(&status, reinterpret_cast<const char *>(session) + offsetof(SessionHead, pStatus), sizeof status);
  return status;
}

}  // namespace zvo::comms
