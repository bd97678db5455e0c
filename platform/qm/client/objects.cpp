// Object services of the command processors. Every array and area the
// caller gives is read only as far as its count or length says; the queue
// manager checks the object block and unpacks the string area.
#include <algorithm>
#include <cstring>

#include "platform/qm/client/call.h"
#include "platform/qm/common/text.h"
#include "zvo/lpi.h"

using namespace zvo::qm;

namespace {

// Turns each object call into one request and one reply. Inside guarded, a call finds its
// connection, lets an armed fault answer in its place, checks its arguments, packs the object
// block first and then its own fields, and exchanges them. Outputs are filled from the reply
// before its completion code and reason are set. The fields must be read back in the order the
// reply holds them, since the reader moves forward with each read. The limits here bound what a
// caller's count or length can make the client pack or expect.
constexpr int32_t kMaxAttrs = 4096;
// In bytes: 1,048,576, and a length of exactly that is still accepted.
constexpr int32_t kMaxStringArea = 1 << 20;

// The arguments of a define or set, checked and packed.
bool pack_attrs(Writer &w, int32_t attrCount, const int32_t *pAttrIds, int32_t intCount, const int32_t *pIntValues,
                int32_t stringLength, const char *pStrings, int32_t *cc, int32_t *reason) {
  // The first check that fails decides the reason: an attrCount of -1 together with a null
  // pStrings gives the selector count error. All checks come before this function packs anything.
  // A null array is accepted when its count is 0.
  if (attrCount < 0 || attrCount > kMaxAttrs) return set(cc, reason, KVCC_FAILED, KVRC_SELECTOR_COUNT_ERROR), false;
  if (attrCount > 0 && pAttrIds == nullptr) return set(cc, reason, KVCC_FAILED, KVRC_SELECTOR_ERROR), false;
  if (intCount < 0 || intCount > kMaxAttrs) return set(cc, reason, KVCC_FAILED, KVRC_INT_ATTR_COUNT_ERROR), false;
  if (intCount > 0 && pIntValues == nullptr)
    return set(cc, reason, KVCC_FAILED, KVRC_INT_ATTRS_ARRAY_ERROR), false;
  if (stringLength < 0 || stringLength > kMaxStringArea)
    return set(cc, reason, KVCC_FAILED, KVRC_CHAR_ATTR_LENGTH_ERROR), false;
  if (stringLength > 0 && pStrings == nullptr) return set(cc, reason, KVCC_FAILED, KVRC_CHAR_ATTRS_ERROR), false;
  // Each count goes before its values so that the reader knows where the next list starts. The two
  // counts are independent, as string attributes have an id but need no integer value.
  w.u32(static_cast<uint32_t>(attrCount));
  for (int32_t i = 0; i < attrCount; ++i) w.i32(pAttrIds[i]);
  w.u32(static_cast<uint32_t>(intCount));
  for (int32_t i = 0; i < intCount; ++i) w.i32(pIntValues[i]);
  w.bytes(pStrings, static_cast<size_t>(stringLength));
  return true;
}

// Copies the reason of each attribute to the caller's array, which is taken to have attrCount
// entries. For an attrCount of 3, a reply with 2 reasons fills the first two and leaves the third
// as it was, and one with 4 throws before anything is written. With a null array the values are
// still read, to move past them.
void read_reasons(Reply &rep, int32_t attrCount, int32_t *pAttrReasons) {
  uint32_t n = rep.r().u32();
  if (n > static_cast<uint32_t>(std::max(attrCount, 0))) throw ProtocolError("too many reasons");
  for (uint32_t i = 0; i < n; ++i) {
    int32_t v = rep.r().i32();
    if (pAttrReasons) pAttrReasons[i] = v;
  }
}

// Needed before any packing, because the callers dereference the pointer to copy the whole block.
bool check_object(const pcmSPI_OBJECT *p, int32_t *cc, int32_t *reason) {
  if (p == nullptr) return set(cc, reason, KVCC_FAILED, KVRC_OD_ERROR), false;
  return true;
}

}  // namespace

extern "C" {

void lpiSPIDefine(KVHCONN hConn, int32_t replace, pcmSPI_OBJECT *pObject, const char *likeName, int32_t attrCount,
                  const int32_t *pAttrIds, int32_t intCount, const int32_t *pIntValues, int32_t stringLength,
                  const char *pStrings, int32_t *pAttrReasons, int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPIDefine", pCompCode, pReason)) return;
    if (!check_object(pObject, pCompCode, pReason)) return;
    Writer w;
    w.block(*pObject).i32(replace);
    // The name need not end in a null byte: at most KV_OBJECT_NAME_LENGTH bytes are looked at. A
    // null likeName is sent as an empty string, so the field is present in every request.
    w.str(likeName ? field(likeName, strnlen(likeName, KV_OBJECT_NAME_LENGTH)) : std::string());
    // A refused argument returns here with its reason already set, before anything is sent.
    if (!pack_attrs(w, attrCount, pAttrIds, intCount, pIntValues, stringLength, pStrings, pCompCode, pReason)) return;
    Reply rep;
    if (!exchange(*c, Op::ObjDefine, w, rep, pCompCode, pReason)) return;
    // Done without looking at rep.cc, so the reasons in a failed reply reach the caller too.
    read_reasons(rep, attrCount, pAttrReasons);
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

// Works as lpiSPIDefine does, with force in the place of replace and no like name between it and
// the attributes.
void lpiSPISet1(KVHCONN hConn, pcmSPI_OBJECT *pObject, int32_t force, int32_t attrCount, const int32_t *pAttrIds,
                int32_t intCount, const int32_t *pIntValues, int32_t stringLength, const char *pStrings,
                int32_t *pAttrReasons, int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPISet1", pCompCode, pReason)) return;
    if (!check_object(pObject, pCompCode, pReason)) return;
    Writer w;
    w.block(*pObject).i32(force);
    if (!pack_attrs(w, attrCount, pAttrIds, intCount, pIntValues, stringLength, pStrings, pCompCode, pReason)) return;
    Reply rep;
    if (!exchange(*c, Op::ObjSet, w, rep, pCompCode, pReason)) return;
    read_reasons(rep, attrCount, pAttrReasons);
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

// The purge flag is passed on as given; what it means is decided by the receiver of the request.
void lpiSPIDelete(KVHCONN hConn, pcmSPI_OBJECT *pObject, int32_t purge, int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPIDelete", pCompCode, pReason)) return;
    if (!check_object(pObject, pCompCode, pReason)) return;
    Writer w;
    w.block(*pObject).i32(purge);
    Reply rep;
    if (!exchange(*c, Op::ObjDelete, w, rep, pCompCode, pReason)) return;
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

void lpiSPIPurge(KVHCONN hConn, pcmSPI_OBJECT *pObject, int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPIPurge", pCompCode, pReason)) return;
    if (!check_object(pObject, pCompCode, pReason)) return;
    Writer w;
    w.block(*pObject);
    Reply rep;
    if (!exchange(*c, Op::ObjPurge, w, rep, pCompCode, pReason)) return;
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

void lpiSPIInq1(KVHCONN hConn, pcmSPI_OBJECT *pObject, int32_t selectorCount, const int32_t *pSelectors,
                int32_t intCount, int32_t charLength, void *pBuffer, int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPIInq1", pCompCode, pReason)) return;
    if (!check_object(pObject, pCompCode, pReason)) return;
    if (selectorCount < 0 || selectorCount > kMaxAttrs)
      return set(pCompCode, pReason, KVCC_FAILED, KVRC_SELECTOR_COUNT_ERROR);
    if (selectorCount > 0 && pSelectors == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_SELECTOR_ERROR);
    if (intCount < 0 || intCount > kMaxAttrs) return set(pCompCode, pReason, KVCC_FAILED, KVRC_INT_ATTR_COUNT_ERROR);
    if (charLength < 0 || charLength > kMaxStringArea)
      return set(pCompCode, pReason, KVCC_FAILED, KVRC_CHAR_ATTR_LENGTH_ERROR);
    // The buffer must hold 4 bytes for each integer plus the characters: an intCount of 3 and a
    // charLength of 48 need 60. The limits checked above keep the sum far from overflow.
    size_t room = static_cast<size_t>(charLength) + 4 * static_cast<size_t>(intCount);
    if (room > 0 && pBuffer == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_CHAR_ATTRS_ERROR);
    Writer w;
    w.block(*pObject).u32(static_cast<uint32_t>(selectorCount));
    for (int32_t i = 0; i < selectorCount; ++i) w.i32(pSelectors[i]);
    w.i32(intCount).i32(charLength);
    Reply rep;
    if (!exchange(*c, Op::ObjInquire, w, rep, pCompCode, pReason)) return;
    // The copy below takes its size from the reply, so passing room here is what ties it to the
    // caller's buffer.
    std::string_view values = rep.r().bytes(room);
    // On failure the buffer is left alone. The empty test also covers a room of 0, where pBuffer
    // may be null.
    if (rep.cc != KVCC_FAILED && !values.empty()) std::memcpy(pBuffer, values.data(), values.size());
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

void lpiSPIPerf1(KVHCONN hConn, pcmSPI_OBJECT *pObject, lpiPERF_STATS *pStats, int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPIPerf1", pCompCode, pReason)) return;
    if (!check_object(pObject, pCompCode, pReason)) return;
    if (pStats == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_BUFFER_ERROR);
    Writer w;
    w.block(*pObject);
    Reply rep;
    if (!exchange(*c, Op::ObjPerf, w, rep, pCompCode, pReason)) return;
    // Read into a local first, so the caller's block changes only after the whole block has been
    // read and the reply is not a failure.
    lpiPERF_STATS stats;
    rep.r().block(stats);
    if (rep.cc != KVCC_FAILED) *pStats = stats;
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

// The string argument is ignored; the request carries the object block alone.
void lpiSPIRefreshCache(KVHCONN hConn, pcmSPI_OBJECT *pObject, const char *, int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPIRefreshCache", pCompCode, pReason)) return;
    if (!check_object(pObject, pCompCode, pReason)) return;
    Writer w;
    w.block(*pObject);
    Reply rep;
    if (!exchange(*c, Op::ObjRefresh, w, rep, pCompCode, pReason)) return;
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

}  // extern "C"
