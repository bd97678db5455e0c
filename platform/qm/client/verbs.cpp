// The queue API verbs: each checks its arguments, sends one request to the
// queue manager and copies the answer back into the caller's structures,
// never touching more of a structure than its version has.
#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>

#include "platform/qm/client/call.h"
#include "platform/qm/client/records.h"
#include "platform/qm/client/structs.h"
#include "zvo/kv.h"

using namespace zvo::qm;

namespace zvo::qm {

// Keeps a thread to one connection. A second connect returns the existing handle with a warning
// and ignores both the name and the options, so callers must treat KVRC_ALREADY_CONNECTED as a
// usable connection.
void connect_thread(const char *qmName, const ConnectOptions &options, KVHCONN *phConn, int32_t *cc,
                    int32_t *reason, std::shared_ptr<ClientConnection> *out) {
  KVHCONN existing = thread_connection();
  if (existing != KVHC_UNUSABLE_HCONN) {
    if (phConn) *phConn = existing;
    if (out) *out = find_connection(existing);
    set(cc, reason, KVCC_WARNING, KVRC_ALREADY_CONNECTED);
    return;
  }
  if (phConn) *phConn = KVHC_UNUSABLE_HCONN;
  // The name may fill its field without a terminator, so the scan is bounded; null is handed on as
  // an empty name.
  std::string name = qmName ? std::string(qmName, strnlen(qmName, KV_Q_MGR_NAME_LENGTH)) : std::string();
  int32_t c = 0, r = 0;
  auto conn = ClientConnection::open(name, options, c, r);
  set(cc, reason, c, r);
  // The codes from open are already set, and the handle was made unusable above, so a failure
  // leaves nothing to undo.
  if (!conn) return;
  // The connection is registered before the thread remembers its handle, so the thread's handle
  // can be looked up as soon as it is set.
  KVHCONN h = register_connection(conn);
  set_thread_connection(h);
  if (phConn) *phConn = h;
  if (out) *out = conn;
}

}  // namespace zvo::qm

extern "C" {

void zrtKVCONN(const char *qmName, KVHCONN *phConn, int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    // KVCONN forwards to this function, so a fault set for either name has to work here. The
    // second name is asked only when the first did not fire.
    if (injected("zrtKVCONN", pCompCode, pReason) || injected("KVCONN", pCompCode, pReason)) return;
    connect_thread(qmName, ConnectOptions{}, phConn, pCompCode, pReason, nullptr);
  });
}

void KVCONN(const char *qmName, KVHCONN *phConn, int32_t *pCompCode, int32_t *pReason) {
  zrtKVCONN(qmName, phConn, pCompCode, pReason);
}

void KVDISC(KVHCONN *phConn, int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    if (phConn == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_HCONN_ERROR);
    if (injected("KVDISC", pCompCode, pReason)) return;
    // Looks the handle up directly and tests for a broken connection itself, because a broken one
    // must still be removed and closed here.
    auto c = find_connection(*phConn);
    if (!c) return set(pCompCode, pReason, KVCC_FAILED, KVRC_HCONN_ERROR);
    // The handle is given up before the request is sent, so whatever the queue manager answers,
    // the caller cannot use it again. The pointer c keeps the connection alive for the rest of the
    // call.
    forget_connection(*phConn);
    *phConn = KVHC_UNUSABLE_HCONN;
    // Nothing can be sent on a broken connection, so it is closed without a request and the caller
    // is told of the break.
    if (c->broken()) {
      c->close();
      return set(pCompCode, pReason, KVCC_FAILED, KVRC_CONNECTION_BROKEN);
    }
    Reply rep;
    if (!exchange(*c, Op::Disconnect, Writer(), rep, pCompCode, pReason)) return;
    c->close();
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

void KVOPEN(KVHCONN hConn, KVOD *pObjDesc, int32_t options, KVHOBJ *phObj, int32_t *pCompCode,
            int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    // Done before the first check, so a failed open cannot leave an old handle in place.
    if (phObj) *phObj = KVHO_UNUSABLE_HOBJ;
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("KVOPEN", pCompCode, pReason)) return;
    // Work is done on a full-size copy. An older, shorter descriptor has defaults for the fields
    // it lacks, and the queue manager receives one layout whatever the version.
    KVOD od;
    size_t len = od_length(pObjDesc);
    if (len == 0) return set(pCompCode, pReason, KVCC_FAILED, KVRC_OD_ERROR);
    if (phObj == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_HOBJ_ERROR);
    load(od, pObjDesc, len);
    // A distribution list: its object records lie in the caller's
    // descriptor.
    ListRecords recs;
    int32_t rec_reason = 0;
    // Takes the caller's descriptor and not the copy, since record offsets count from the caller's
    // structure.
    if (!locate_records(pObjDesc, nullptr, recs, rec_reason)) return set(pCompCode, pReason, KVCC_FAILED, rec_reason);
    Writer w;
    w.block(od).i32(options);
    write_records(w, recs);
    Reply rep;
    if (!exchange(*c, Op::Open, w, rep, pCompCode, pReason)) return;
    // The reads follow the reply's order: handle, descriptor, then the answers for a list.
    // Changing one means changing the sender as well.
    KVHOBJ h = rep.r().u32();
    rep.r().block(od);
    read_answers(rep.r(), recs);
    // Only the first len bytes go back, so a version 1 descriptor is written for KVOD_LENGTH_1
    // bytes and what lies behind it is untouched.
    std::memcpy(pObjDesc, &od, len);
    if (rep.cc != KVCC_FAILED) *phObj = h;
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

void KVCLOSE(KVHCONN hConn, KVHOBJ *phObj, int32_t options, int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (phObj == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_HOBJ_ERROR);
    if (injected("KVCLOSE", pCompCode, pReason)) return;
    Writer w;
    w.u32(*phObj).i32(options);
    Reply rep;
    if (!exchange(*c, Op::Close, w, rep, pCompCode, pReason)) return;
    // After a failed close the object handle keeps its value, so the caller can try again.
    if (rep.cc != KVCC_FAILED) *phObj = KVHO_UNUSABLE_HOBJ;
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

}  // extern "C"

namespace zvo::qm {

// Shared by KVGET and lpiSPIGet. verb is the name under which a fault can be injected, and
// pQueueEmpty may be null when the caller does not ask.
void get_message(KVHCONN hConn, KVHOBJ hObj, KVMD *pMsgDesc, KVGMO *pGetMsgOpts, int32_t bufferLength,
                 void *pBuffer, int32_t *pDataLength, int32_t *pQueueEmpty, int32_t *pCompCode,
                 int32_t *pReason, const char *verb) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected(verb, pCompCode, pReason)) return;
    size_t md_len = md_length(pMsgDesc);
    if (md_len == 0) return set(pCompCode, pReason, KVCC_FAILED, KVRC_MD_ERROR);
    size_t gmo_len = gmo_length(pGetMsgOpts);
    if (gmo_len == 0) return set(pCompCode, pReason, KVCC_FAILED, KVRC_GMO_ERROR);
    if (bufferLength < 0) return set(pCompCode, pReason, KVCC_FAILED, KVRC_BUFFER_LENGTH_ERROR);
    // A null buffer is accepted with length 0, which lets a caller ask without room for data.
    if (bufferLength > 0 && pBuffer == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_BUFFER_ERROR);
    if (pDataLength == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_DATA_LENGTH_ERROR);
    KVMD md;
    KVGMO gmo;
    load(md, pMsgDesc, md_len);
    load(gmo, pGetMsgOpts, gmo_len);
    GetAnswer a;
    if (!c->get(hObj, md, gmo, bufferLength, a))
      return set(pCompCode, pReason, KVCC_FAILED, KVRC_CONNECTION_BROKEN);
    // The options are also returned when no message was found, the one failure that updates them.
    // Other failures leave the caller's structure as it was.
    if (a.cc != KVCC_FAILED || a.reason == KVRC_NO_MSG_AVAILABLE) {
      std::memcpy(pGetMsgOpts, &a.gmo, gmo_len);
    }
    if (a.cc != KVCC_FAILED) {
      // The version is put back to the caller's before the copy, as only md_len bytes are written.
      // A version 1 descriptor that came back marked 2 would claim fields it has no room for.
      a.md.Version = pMsgDesc->Version;
      std::memcpy(pMsgDesc, &a.md, md_len);
      if (!a.data.empty()) std::memcpy(pBuffer, a.data.data(), a.data.size());
      *pDataLength = a.data_length;
    } else {
      *pDataLength = 0;
    }
    // Stored on failure too, since an empty queue is just what a get without a message may need to
    // report.
    if (pQueueEmpty) *pQueueEmpty = a.queue_empty;
    set(pCompCode, pReason, a.cc, a.reason);
  });
}

// Shared by KVPUT and KVPUT1; a non-null pObjDesc is what makes it a KVPUT1. The checks run in a
// fixed order of descriptor, message descriptor, options, length and buffer, so the first bad
// argument decides the reason.
void put_message(KVHCONN hConn, KVHOBJ hObj, KVOD *pObjDesc, KVMD *pMsgDesc, KVPMO *pPutMsgOpts,
                 int32_t bufferLength, const void *pBuffer, int32_t *pCompCode, int32_t *pReason) {
  const char *verb = pObjDesc ? "KVPUT1" : "KVPUT";
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected(verb, pCompCode, pReason)) return;
    KVOD od;
    size_t od_len = 0;
    if (pObjDesc) {
      od_len = od_length(pObjDesc);
      if (od_len == 0) return set(pCompCode, pReason, KVCC_FAILED, KVRC_OD_ERROR);
      load(od, pObjDesc, od_len);
    }
    size_t md_len = md_length(pMsgDesc);
    if (md_len == 0) return set(pCompCode, pReason, KVCC_FAILED, KVRC_MD_ERROR);
    size_t pmo_len = pmo_length(pPutMsgOpts);
    if (pmo_len == 0) return set(pCompCode, pReason, KVCC_FAILED, KVRC_PMO_ERROR);
    if (bufferLength < 0) return set(pCompCode, pReason, KVCC_FAILED, KVRC_DATA_LENGTH_ERROR);
    if (bufferLength > 0 && pBuffer == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_BUFFER_ERROR);
    // Relies on the negative check above: cast to unsigned, a length of -1 would be 4294967295 and
    // give the wrong reason.
    if (static_cast<uint32_t>(bufferLength) > kMaxMessageLength)
      return set(pCompCode, pReason, KVCC_FAILED, KVRC_MSG_TOO_BIG_FOR_Q_MGR);
    KVMD md;
    KVPMO pmo;
    load(md, pMsgDesc, md_len);
    load(pmo, pPutMsgOpts, pmo_len);
    // A distribution list: its records lie in the caller's structures.
    ListRecords recs;
    int32_t rec_reason = 0;
    // Needs the caller's own structures, because offsets are relative to them. This runs before
    // the choice of path below, which depends on the count.
    if (!locate_records(pObjDesc, pPutMsgOpts, recs, rec_reason))
      return set(pCompCode, pReason, KVCC_FAILED, rec_reason);
    if (!pObjDesc && recs.count == 0) {
      // Granted: the server hears of the put, the caller does not wait.
      int32_t cc = 0, reason = 0;
      bool broken = false;
      // True means the put is settled here, with its codes in cc and reason. False without broken
      // means this path does not apply, and the put goes on as an ordinary request.
      if (c->put_granted(hObj, md, pmo, pBuffer, static_cast<size_t>(bufferLength), cc, reason, broken)) {
        md.Version = pMsgDesc->Version;
        std::memcpy(pMsgDesc, &md, md_len);
        std::memcpy(pPutMsgOpts, &pmo, pmo_len);
        return set(pCompCode, pReason, cc, reason);
      }
      if (broken) return set(pCompCode, pReason, KVCC_FAILED, KVRC_CONNECTION_BROKEN);
    }
    Writer w;
    // A KVPUT1 starts with the whole object descriptor, a KVPUT with the open handle; the rest of
    // the request is the same for both.
    if (pObjDesc)
      w.block(od);
    else
      w.u32(hObj);
    w.block(md).block(pmo).bytes(pBuffer, static_cast<size_t>(bufferLength));
    write_records(w, recs);
    Reply rep;
    if (pObjDesc) {
      if (!exchange(*c, Op::Put1, w, rep, pCompCode, pReason)) return;
    } else {
      // A KVPUT goes through the connection's own put, not exchange, and gets back raw bytes.
      if (!c->put(hObj, pmo.Options, md.Version, pmo.Version, w, rep.bytes))
        return set(pCompCode, pReason, KVCC_FAILED, KVRC_CONNECTION_BROKEN);
      // Opens the reply by hand: completion code first, reason second, so that the reads below
      // start at the same place for both verbs.
      rep.in.emplace(rep.bytes);
      rep.cc = rep.in->i32();
      rep.reason = rep.in->i32();
    }
    // Only a KVPUT1 reply begins with an object descriptor; reading one for a KVPUT would shift
    // everything after it.
    if (pObjDesc) rep.r().block(od);
    rep.r().block(md);
    rep.r().block(pmo);
    // Answers go to the caller's records before the completion code is looked at, so a list put
    // that failed can still show the reason for each destination.
    read_answers(rep.r(), recs);
    if (rep.cc != KVCC_FAILED) {
      // As for a get, the caller's version is kept because only the length for that version is
      // copied back.
      md.Version = pMsgDesc->Version;
      std::memcpy(pMsgDesc, &md, md_len);
      std::memcpy(pPutMsgOpts, &pmo, pmo_len);
      if (pObjDesc) std::memcpy(pObjDesc, &od, od_len);
    }
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

}  // namespace zvo::qm

namespace {

// The reason the selector and attribute arguments of KVINQ and KVSET are
// refused, or 0.
int32_t attr_args_reason(int32_t selectorCount, const int32_t *pSelectors, int32_t intAttrCount,
                         const int32_t *pIntAttrs, int32_t charAttrLength, const char *pCharAttrs) {
  // The first failing test gives the reason. A count or length of 0 allows its pointer to be null,
  // and 256 selectors are accepted where 257 are not. These limits also keep the callers' loops
  // and unsigned casts in range.
  if (selectorCount < 0 || selectorCount > 256) return KVRC_SELECTOR_COUNT_ERROR;
  if (selectorCount > 0 && pSelectors == nullptr) return KVRC_SELECTOR_ERROR;
  if (intAttrCount < 0) return KVRC_INT_ATTR_COUNT_ERROR;
  if (intAttrCount > 0 && pIntAttrs == nullptr) return KVRC_INT_ATTRS_ARRAY_ERROR;
  if (charAttrLength < 0) return KVRC_CHAR_ATTR_LENGTH_ERROR;
  if (charAttrLength > 0 && pCharAttrs == nullptr) return KVRC_CHAR_ATTRS_ERROR;
  return KVRC_NONE;
}

}  // namespace

extern "C" {

void KVGET(KVHCONN hConn, KVHOBJ hObj, KVMD *pMsgDesc, KVGMO *pGetMsgOpts, int32_t bufferLength,
           void *pBuffer, int32_t *pDataLength, int32_t *pCompCode, int32_t *pReason) {
  get_message(hConn, hObj, pMsgDesc, pGetMsgOpts, bufferLength, pBuffer, pDataLength, nullptr, pCompCode,
              pReason, "KVGET");
}

void KVPUT(KVHCONN hConn, KVHOBJ hObj, KVMD *pMsgDesc, KVPMO *pPutMsgOpts, int32_t bufferLength,
           const void *pBuffer, int32_t *pCompCode, int32_t *pReason) {
  put_message(hConn, hObj, nullptr, pMsgDesc, pPutMsgOpts, bufferLength, pBuffer, pCompCode, pReason);
}

void KVPUT1(KVHCONN hConn, KVOD *pObjDesc, KVMD *pMsgDesc, KVPMO *pPutMsgOpts, int32_t bufferLength,
            const void *pBuffer, int32_t *pCompCode, int32_t *pReason) {
  // Has to be refused here: put_message takes a null descriptor for a KVPUT and would put to
  // object handle 0.
  if (pObjDesc == nullptr) {
    set(pCompCode, pReason, KVCC_FAILED, KVRC_OD_ERROR);
    return;
  }
  put_message(hConn, 0, pObjDesc, pMsgDesc, pPutMsgOpts, bufferLength, pBuffer, pCompCode, pReason);
}

// The attribute arrays are output only, so the request carries the selectors and the room
// available, not the contents.
void KVINQ(KVHCONN hConn, KVHOBJ hObj, int32_t selectorCount, const int32_t *pSelectors, int32_t intAttrCount,
           int32_t *pIntAttrs, int32_t charAttrLength, char *pCharAttrs, int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("KVINQ", pCompCode, pReason)) return;
    int32_t why = attr_args_reason(selectorCount, pSelectors, intAttrCount, pIntAttrs, charAttrLength, pCharAttrs);
    if (why != KVRC_NONE) return set(pCompCode, pReason, KVCC_FAILED, why);
    Writer w;
    w.u32(hObj).u32(static_cast<uint32_t>(selectorCount));
    for (int32_t i = 0; i < selectorCount; ++i) w.i32(pSelectors[i]);
    w.i32(intAttrCount).i32(charAttrLength);
    Reply rep;
    if (!exchange(*c, Op::Inquire, w, rep, pCompCode, pReason)) return;
    uint32_t n = rep.r().u32();
    // The count comes from the reply and drives writes into the caller's array. With intAttrCount
    // 2, a reply of 3 throws before the first integer is stored.
    if (n > static_cast<uint32_t>(intAttrCount)) throw ProtocolError("too many integers");
    for (uint32_t i = 0; i < n; ++i) pIntAttrs[i] = rep.r().i32();
    std::string_view chars = rep.r().bytes(static_cast<size_t>(charAttrLength));
    // Skipped when empty, since pCharAttrs may be null with a length of 0.
    if (!chars.empty()) std::memcpy(pCharAttrs, chars.data(), chars.size());
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

// Unlike KVINQ, the values themselves travel: the integers follow their count one by one, and the
// characters go as one block. Nothing but the codes comes back.
void KVSET(KVHCONN hConn, KVHOBJ hObj, int32_t selectorCount, const int32_t *pSelectors, int32_t intAttrCount,
           const int32_t *pIntAttrs, int32_t charAttrLength, const char *pCharAttrs, int32_t *pCompCode,
           int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("KVSET", pCompCode, pReason)) return;
    int32_t why = attr_args_reason(selectorCount, pSelectors, intAttrCount, pIntAttrs, charAttrLength, pCharAttrs);
    if (why != KVRC_NONE) return set(pCompCode, pReason, KVCC_FAILED, why);
    Writer w;
    w.u32(hObj).u32(static_cast<uint32_t>(selectorCount));
    for (int32_t i = 0; i < selectorCount; ++i) w.i32(pSelectors[i]);
    w.u32(static_cast<uint32_t>(intAttrCount));
    for (int32_t i = 0; i < intAttrCount; ++i) w.i32(pIntAttrs[i]);
    w.bytes(pCharAttrs, static_cast<size_t>(charAttrLength));
    Reply rep;
    if (!exchange(*c, Op::Set, w, rep, pCompCode, pReason)) return;
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

void KVCMIT(KVHCONN hConn, int32_t *pCompCode, int32_t *pReason) {
  // There is no structure to check or copy back, so only the verb name, the operation and the
  // connection are handed on.
  plain_request("KVCMIT", Op::Commit, hConn, pCompCode, pReason);
}

void KVBACK(KVHCONN hConn, int32_t *pCompCode, int32_t *pReason) {
  plain_request("KVBACK", Op::Backout, hConn, pCompCode, pReason);
}

}  // extern "C"
