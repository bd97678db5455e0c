// XA on the calling thread's connection: each verb is one request; the
// queue manager keeps the branches, named by their XIDs.
#include <cstring>
#include <exception>

#include "platform/qm/client/call.h"
#include "zvo/lpi.h"

using namespace zvo::qm;

namespace {

// One XA request; its reply's completion code is the XA result.
template <class Fill, class Read>
int32_t xa_request(const char *verb, Op op, Fill &&fill, Read &&read) {
  try {
    int32_t cc = 0, reason = 0;
    // When injected returns true, nothing is sent: the reason it set becomes the XA result, and a
    // zero reason still fails, as ZST_XAER_RMERR.
    if (injected(verb, &cc, &reason)) return reason != 0 ? reason : ZST_XAER_RMERR;
    KVHCONN h = thread_connection();
    // An unusable handle and one that find_connection does not know both leave c null and share
    // ZST_XAER_RMERR; a connection that is found but broken gives ZST_XAER_RMFAIL instead.
    auto c = h == KVHC_UNUSABLE_HCONN ? nullptr : find_connection(h);
    if (!c) return ZST_XAER_RMERR;
    if (c->broken()) return ZST_XAER_RMFAIL;
    Writer w;
    fill(w);
    Reply rep;
    if (!exchange(*c, op, w, rep, &cc, &reason)) return ZST_XAER_RMFAIL;
    // read runs whatever rep.cc says, and a ProtocolError thrown by it replaces that code with
    // ZST_XAER_RMFAIL.
    read(rep);
    return rep.cc;
  } catch (const ProtocolError &) {
    return ZST_XAER_RMFAIL;
  } catch (...) {
    // Catching the rest keeps exceptions from passing through the extern "C" verbs to their
    // callers.
    return ZST_XAER_RMERR;
  }
}

int32_t branch_verb(const char *verb, Op op, const zstXID *pXid, int32_t flags) {
  if (pXid == nullptr) return ZST_XAER_INVAL;
  return xa_request(
      verb, op, [&](Writer &w) { w.block(*pXid).i32(flags); }, [](Reply &) {});
}

}  // namespace

extern "C" {

int32_t zstXAOpen(const char *, int32_t, int32_t, int32_t, int32_t, int32_t) {
  return xa_request(
      "zstXAOpen", Op::XaOpen, [](Writer &) {}, [](Reply &) {});
}

int32_t zstXAClose(const char *, int32_t, int32_t) {
  return xa_request(
      "zstXAClose", Op::XaClose, [](Writer &) {}, [](Reply &) {});
}

int32_t zstXAStart(zstXID *pXid, int32_t, int32_t flags, int32_t) {
  return branch_verb("zstXAStart", Op::XaStart, pXid, flags);
}

int32_t zstXAEnd(zstXID *pXid, int32_t, int32_t flags) { return branch_verb("zstXAEnd", Op::XaEnd, pXid, flags); }

int32_t zstXAPrepare(zstXID *pXid, int32_t, int32_t flags) {
  return branch_verb("zstXAPrepare", Op::XaPrepare, pXid, flags);
}

int32_t zstXACommit(zstXID *pXid, int32_t, int32_t flags) {
  return branch_verb("zstXACommit", Op::XaCommit, pXid, flags);
}

int32_t zstXARollback(zstXID *pXid, int32_t, int32_t flags) {
  return branch_verb("zstXARollback", Op::XaRollback, pXid, flags);
}

int32_t zstXAForget(zstXID *pXid, int32_t, int32_t flags) {
  return branch_verb("zstXAForget", Op::XaForget, pXid, flags);
}

int32_t zstXARecover(zstXID *pXids, int32_t count, int32_t, int32_t flags) {
  // A null array is accepted with a count of 0. A negative count has to stop here, since the cast
  // below would turn -1 into 4294967295 and the limit on n would hold nothing back.
  if (count < 0 || (count > 0 && pXids == nullptr)) return ZST_XAER_INVAL;
  return xa_request(
      "zstXARecover", Op::XaRecover, [&](Writer &w) { w.i32(count).i32(flags); },
      [&](Reply &rep) {
        uint32_t n = rep.r().u32();
        // Checked before the first XID is stored, so the caller's array is not overrun: with count
        // 10, a reply announcing 11 gives ZST_XAER_RMFAIL and leaves pXids untouched.
        if (n > static_cast<uint32_t>(count)) throw ProtocolError("too many XIDs");
        for (uint32_t i = 0; i < n; ++i) rep.r().block(pXids[i]);
      });
}

int32_t zstXAComplete(int32_t *, int32_t *, int32_t, int32_t) {
  // No verb runs asynchronously, so there is never one to complete.
  return ZST_XAER_PROTO;
}

}  // extern "C"
