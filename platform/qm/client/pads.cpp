// Scratch pads and two-phase units of work: the pad buffer the callers
// exchange (lpiPAD_BUFFER) is read and filled here; the queue manager keeps
// the pads, their updates and the prepared units of work.
#include <cstring>

#include "platform/qm/client/call.h"
#include "platform/qm/common/text.h"
#include "zvo/lpi.h"

using namespace zvo::qm;

namespace {

// Both pad buffer calls take the data to start at this offset, and *pLength or length counts these
// bytes too.
constexpr int32_t kPadHeaderLength = 32;  // the buffer's words before the data

// strnlen stops at LPI_PAD_NAME_LENGTH, so a name that fills its whole field needs no terminator.
// A null pointer would become an empty name, which is why the calls below refuse null before they
// come here.
std::string pad_name(const char *p) {
  return p ? field(p, strnlen(p, LPI_PAD_NAME_LENGTH)) : std::string();
}

}  // namespace

extern "C" {

// The connection is checked before the arguments, so a bad handle is reported ahead of a missing
// name. Size and options are sent as given; judging them is left to the reply.
void lpiSPICreateScratchPad(KVHCONN hConn, const char *padName, int32_t size, int32_t options,
                            int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPICreateScratchPad", pCompCode, pReason)) return;
    if (padName == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_OBJECT_NAME_ERROR);
    Writer w;
    w.str(pad_name(padName)).i32(size).i32(options);
    Reply rep;
    if (!exchange(*c, Op::PadCreate, w, rep, pCompCode, pReason)) return;
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

void lpiSPIOpenScratchPad(KVHCONN hConn, const char *padName, uint32_t *phPad, int32_t *pCompCode,
                          int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    // Set before the first check, so that each early return leaves the caller with a handle that
    // cannot be mistaken for an open pad.
    if (phPad) *phPad = KVHO_UNUSABLE_HOBJ;
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPIOpenScratchPad", pCompCode, pReason)) return;
    if (padName == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_OBJECT_NAME_ERROR);
    if (phPad == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_HOBJ_ERROR);
    Writer w;
    w.str(pad_name(padName));
    Reply rep;
    if (!exchange(*c, Op::PadOpen, w, rep, pCompCode, pReason)) return;
    // The handle is read whatever the completion code, but is stored only when the open did not
    // fail.
    uint32_t h = rep.r().u32();
    if (rep.cc != KVCC_FAILED) *phPad = h;
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

// *pLength is both input and output: the size of the whole buffer on entry, and the bytes filled,
// header included, on return. The unnamed third argument is ignored.
void lpiSPIQueryScratchPad(KVHCONN hConn, uint32_t hPad, int32_t, int32_t *pLength, void *pBuffer,
                           int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPIQueryScratchPad", pCompCode, pReason)) return;
    // Requiring room for the header keeps the subtraction below from going negative before it is
    // used as a size_t.
    if (pLength == nullptr || *pLength < kPadHeaderLength || pBuffer == nullptr)
      return set(pCompCode, pReason, KVCC_FAILED, KVRC_BUFFER_LENGTH_ERROR);
    Writer w;
    w.u32(hPad);
    Reply rep;
    if (!exchange(*c, Op::PadQuery, w, rep, pCompCode, pReason)) return;
    // The reads must follow the order of the reply: data, transaction id, prepared flag. The view
    // owns no bytes, so it is used up while rep is still alive.
    std::string_view data = rep.r().bytes(LPI_PAD_DATA_LENGTH);
    uint8_t txid[LPI_TXN_ID_LENGTH];
    rep.r().raw(txid, sizeof txid);
    int32_t prepared = rep.r().i32();
    if (rep.cc != KVCC_FAILED) {
      auto *b = static_cast<uint8_t *>(pBuffer);
      size_t room = static_cast<size_t>(*pLength) - kPadHeaderLength;
      // With *pLength 40 and 20 bytes held, room is 8 and 8 bytes are copied; DataLength says 20,
      // *pLength stays 40 and the call ends with the truncation warning.
      size_t copy = std::min(room, data.size());
      int32_t zero = 0, held = static_cast<int32_t>(data.size());
      // The fields are copied by offset with memcpy, so the caller's untyped buffer need not be
      // aligned for int32_t.
      std::memcpy(b + offsetof(lpiPAD_BUFFER, Reserved1), &zero, 4);
      std::memcpy(b + offsetof(lpiPAD_BUFFER, Reserved2), &zero, 4);
      std::memcpy(b + offsetof(lpiPAD_BUFFER, DataLength), &held, 4);
      std::memcpy(b + offsetof(lpiPAD_BUFFER, TxnId), txid, sizeof txid);
      std::memcpy(b + offsetof(lpiPAD_BUFFER, Prepared), &prepared, 4);
      if (copy) std::memcpy(b + kPadHeaderLength, data.data(), copy);
      *pLength = kPadHeaderLength + static_cast<int32_t>(copy);
      // The warning takes the place of the codes in the reply. DataLength still holds the full
      // size, so the caller can tell how large a buffer to bring next time.
      if (copy < data.size()) return set(pCompCode, pReason, KVCC_WARNING, KVRC_TRUNCATED_MSG_ACCEPTED);
    }
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

// The data length comes from the buffer's own DataLength field, while length only bounds it. With
// length 40, a DataLength of 8 passes and 9 is refused; with length 32, only 0 passes.
void lpiSPIUpdateScratchPad(KVHCONN hConn, uint32_t hPad, int32_t options, int32_t length, const void *pBuffer,
                            int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPIUpdateScratchPad", pCompCode, pReason)) return;
    if (pBuffer == nullptr || length < kPadHeaderLength)
      return set(pCompCode, pReason, KVCC_FAILED, KVRC_BUFFER_LENGTH_ERROR);
    const auto *b = static_cast<const uint8_t *>(pBuffer);
    int32_t held = 0;
    std::memcpy(&held, b + offsetof(lpiPAD_BUFFER, DataLength), 4);
    // The data must lie inside the buffer the caller gave.
    if (held < 0 || held > LPI_PAD_DATA_LENGTH || held > length - kPadHeaderLength)
      return set(pCompCode, pReason, KVCC_FAILED, KVRC_DATA_LENGTH_ERROR);
    Writer w;
    // Of the header only DataLength matters here: the transaction id and prepared flag a query
    // left in the buffer are not sent back.
    w.u32(hPad).i32(options).bytes(b + kPadHeaderLength, static_cast<size_t>(held));
    Reply rep;
    if (!exchange(*c, Op::PadUpdate, w, rep, pCompCode, pReason)) return;
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

void lpiSPICloseScratchPad(KVHCONN hConn, uint32_t *phPad, int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPICloseScratchPad", pCompCode, pReason)) return;
    if (phPad == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_HOBJ_ERROR);
    Writer w;
    w.u32(*phPad);
    Reply rep;
    if (!exchange(*c, Op::PadClose, w, rep, pCompCode, pReason)) return;
    // A failed close leaves the caller's handle as it was, so the call can be repeated with it.
    if (rep.cc != KVCC_FAILED) *phPad = KVHO_UNUSABLE_HOBJ;
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

// Works by name and not by handle, so no open is needed on this side first.
void lpiSPIDeleteScratchPad(KVHCONN hConn, const char *padName, int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPIDeleteScratchPad", pCompCode, pReason)) return;
    if (padName == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_OBJECT_NAME_ERROR);
    Writer w;
    w.str(pad_name(padName));
    Reply rep;
    if (!exchange(*c, Op::PadDelete, w, rep, pCompCode, pReason)) return;
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

void lpiSPIPrepare(KVHCONN hConn, int32_t *pCompCode, int32_t *pReason) {
  plain_request("lpiSPIPrepare", Op::Prepare, hConn, pCompCode, pReason);
}

void lpiSPICommitPrepared(KVHCONN hConn, int32_t *pCompCode, int32_t *pReason) {
  plain_request("lpiSPICommitPrepared", Op::CommitPrepared, hConn, pCompCode, pReason);
}

// Reads exactly LPI_TXN_ID_LENGTH bytes at pTxnId, the same length lpiSPIQueryScratchPad stores in
// TxnId. The id is binary and goes out raw; action is passed on unchecked.
void lpiSPIResolveTransaction(KVHCONN hConn, const uint8_t *pTxnId, int32_t action, int32_t *pCompCode,
                              int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPIResolveTransaction", pCompCode, pReason)) return;
    if (pTxnId == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_UOW_NOT_AVAILABLE);
    Writer w;
    w.raw(pTxnId, LPI_TXN_ID_LENGTH).i32(action);
    Reply rep;
    if (!exchange(*c, Op::Resolve, w, rep, pCompCode, pReason)) return;
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

}  // extern "C"
