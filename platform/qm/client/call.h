// What every verb and service of libzvo_r does around its request: find
// the connection, send, read the completion code and reason, and keep
// exceptions inside the library.
#pragma once

#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "platform/qm/client/connection.h"

namespace zvo::qm {

inline void set(int32_t *cc, int32_t *reason, int32_t c, int32_t r) {
  if (cc) *cc = c;
  if (reason) *reason = r;
}

// The connection of a handle, or the reason it cannot be used.
inline std::shared_ptr<ClientConnection> usable(KVHCONN h, int32_t *cc, int32_t *reason) {
  auto c = find_connection(h);
  if (!c) {
    set(cc, reason, KVCC_FAILED, KVRC_HCONN_ERROR);
    return nullptr;
  }
  if (c->broken()) {
    set(cc, reason, KVCC_FAILED, KVRC_CONNECTION_BROKEN);
    return nullptr;
  }
  return c;
}

// A reply: its completion code and reason, then what the verb returns.
struct Reply {
  std::vector<uint8_t> bytes;
  std::optional<Reader> in;
  int32_t cc = 0;
  int32_t reason = 0;
  Reader &r() { return *in; }
};

// Sends the request; false (with 2009) when the queue manager has gone.
inline bool exchange(ClientConnection &c, Op op, const Writer &w, Reply &rep, int32_t *cc, int32_t *reason) {
  if (!c.call(op, w, rep.bytes)) {
    set(cc, reason, KVCC_FAILED, KVRC_CONNECTION_BROKEN);
    return false;
  }
  rep.in.emplace(rep.bytes);
  rep.cc = rep.in->i32();
  rep.reason = rep.in->i32();
  return true;
}

template <class F> void guarded(int32_t *cc, int32_t *reason, F &&f) {
  try {
    f();
  } catch (const ProtocolError &) {
    set(cc, reason, KVCC_FAILED, KVRC_CONNECTION_BROKEN);
  } catch (const std::bad_alloc &) {
    set(cc, reason, KVCC_FAILED, KVRC_STORAGE_NOT_AVAILABLE);
  } catch (...) {
    set(cc, reason, KVCC_FAILED, KVRC_UNEXPECTED_ERROR);
  }
}

// A call whose request is its verb alone and whose answer is the reply's
// completion code and reason.
inline void plain_request(const char *verb, Op op, KVHCONN hConn, int32_t *cc, int32_t *reason) {
  guarded(cc, reason, [&] {
    auto c = usable(hConn, cc, reason);
    if (!c) return;
    if (injected(verb, cc, reason)) return;
    Reply rep;
    if (!exchange(*c, op, Writer(), rep, cc, reason)) return;
    set(cc, reason, rep.cc, rep.reason);
  });
}

// Connects the calling thread (a second connect answers 1/2002).
void connect_thread(const char *qmName, const ConnectOptions &options, KVHCONN *phConn, int32_t *cc,
                    int32_t *reason, std::shared_ptr<ClientConnection> *out);
void get_message(KVHCONN hConn, KVHOBJ hObj, KVMD *pMsgDesc, KVGMO *pGetMsgOpts, int32_t bufferLength,
                 void *pBuffer, int32_t *pDataLength, int32_t *pQueueEmpty, int32_t *pCompCode,
                 int32_t *pReason, const char *verb);

}  // namespace zvo::qm
