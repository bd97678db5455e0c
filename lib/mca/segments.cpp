// Error data in STATUS and HEARTBEAT segments: the pending error of this
// side going out, and the partner's error coming back as a return code.
#include <cstring>

#include "lib/mca/session_internal.h"

using namespace zvo;
using namespace zvo::mca;

namespace {

// Translates errors between this side's return codes and the small numbers carried in STATUS and
// HEARTBEAT segments. Going out, the pending code is looked up in a table and written into the
// segment; coming in, the number is turned into a code and recorded with its values. The two
// directions are not mirror images: 0x20009519 goes out as 1, and a received 1 becomes 0x20009520.
// Both use the byte order of the segment itself.
struct OutMap {
  uint32_t pending;
  uint32_t wire;      // 0: taken from rc1
  int value;          // 0 none, 1 rc1, 2 rc2
};

// The pending code of this side and what the partner is told.
constexpr OutMap kOut[] = {
    {0x00009545u, 8, 0},  {0x10009528u, 7, 0},  {0x10009542u, 5, 0},  {0x20009190u, 23, 0},
    {0x20009494u, 0, 2},  {0x20009502u, 2, 0},  {0x20009504u, 0, 2},  {0x20009505u, 21, 1},
    {0x20009508u, 3, 0},  {0x20009509u, 6, 0},  {0x20009511u, 6, 0},  {0x20009513u, 22, 0},
    {0x20009514u, 22, 0}, {0x20009519u, 1, 0},  {0x20009526u, 4, 2},  {0x20009534u, 22, 0},
    {0x20009536u, 23, 0}, {0x20009565u, 6, 0},  {0x20009573u, 22, 0},
};

bool is_status_or_heartbeat(uint8_t type) { return type == rriSEG_STATUS || type == rriSEG_HEARTBEAT; }

}  // namespace

// Adds the pending error to a segment the caller has already built. It returns 0 on every path, so
// a caller sees from the grown length whether anything was added.
extern "C" ZVO_API uint32_t rriMakeErrorSegment(cccWORK *pWork, uint32_t *pLength, void *pSegment) {
  if (pWork == nullptr || pLength == nullptr || pSegment == nullptr) return 0;
  auto *seg = static_cast<unsigned char *>(pSegment);
  if (!is_status_or_heartbeat(seg_type(seg))) return 0;
  const bool be = seg_big_endian(seg);
  // Cleared before the search, so a segment without an error value does not carry stale bytes
  // there.
  store32(seg + offsetof(rriERROR_SEGMENT, ErrorValue), 0, be);
  const rrxERROR &e = pWork->ErrorBlock;
  for (const OutMap &m : kOut) {
    if (m.pending != e.RetCode) continue;
    // A row with wire number 0 passes on the first value of the error as the number.
    const uint32_t wire = m.wire != 0 ? m.wire : static_cast<uint32_t>(e.rc1);
    const uint32_t length = m.value != 0 ? rriERROR_LENGTH_VALUE : rriERROR_LENGTH_CODE;
    store32(seg + offsetof(rriERROR_SEGMENT, ErrorLength), length, be);
    store32(seg + offsetof(rriERROR_SEGMENT, ErrorCode), wire, be);
    // With 0x20009526 pending and a second value of 17, the partner gets number 4, value 17 and
    // the longer length.
    if (m.value != 0)
      store32(seg + offsetof(rriERROR_SEGMENT, ErrorValue), static_cast<uint32_t>(m.value == 1 ? e.rc1 : e.rc2), be);
    *pLength += length;
    return 0;
  }
  return 0;
}

// Turns the partner's error into a recorded return code. It returns 0 without recording when the
// segment is too short, has another type or carries an unlisted number.
extern "C" ZVO_API uint32_t rriAnalyseErrorSegment(cccWORK *pWork, uint32_t Length, const void *pSegment) {
  if (pWork == nullptr || pSegment == nullptr) return 0;
  const auto *seg = static_cast<const unsigned char *>(pSegment);
  // The code itself must lie inside the segment: a partner's short segment
  // is no error report, and is never read past its end.
  if (Length < rriTSH_LENGTH + 1 || !is_status_or_heartbeat(seg_type(seg))) return 0;
  if (Length < offsetof(rriERROR_SEGMENT, ErrorValue)) return 0;
  const bool be = seg_big_endian(seg);
  const uint32_t err_len = load32(seg + offsetof(rriERROR_SEGMENT, ErrorLength), be);
  const uint32_t code = load32(seg + offsetof(rriERROR_SEGMENT, ErrorCode), be);
  uint32_t value = 0;
  // The value counts only when the partner's length announces it and the segment really holds it;
  // otherwise it stays 0.
  if (err_len >= rriERROR_LENGTH_VALUE && Length >= sizeof(rriERROR_SEGMENT))
    value = load32(seg + offsetof(rriERROR_SEGMENT, ErrorValue), be);
  RSES *s = session(pWork);
  const rrxCHANNEL_DEF *def = s != nullptr ? s->pChannelDef : nullptr;
  uint32_t rc = 0;
  int32_t rc1 = 0, rc2 = 0;
  switch (code) {
    case 1: rc = 0x20009520u; break;
    case 2: rc = 0x20009547u; break;
    case 3: rc = 0x20009524u; break;
    case 4: {
      rc = 0x20009526u;
      int32_t expected = 0;
      if (s != nullptr && s->pStatus != nullptr)
        expected = static_cast<int32_t>(rrxSTATUS_SYNC(s->pStatus)->CurSeqNo - s->MsgsSent + 1);
      // A result of 0 means the batch began on the last number before the wrap: 5 messages ending
      // at 4 started there.
      if (expected == 0 && def != nullptr) expected = def->SeqNumberWrap;
      rc1 = expected;
      rc2 = static_cast<int32_t>(value);
      break;
    }
    case 5: rc = 0x20009525u; break;
    case 6: case 9: rc = 0x20009527u; break;
    case 7: case 23: rc = 0x10009528u; break;
    case 8: rc = 0x00009545u; break;
    case 21:
      rc = 0x20009505u;
      rc1 = def != nullptr ? def->SeqNumberWrap : 0;
      rc2 = static_cast<int32_t>(value);
      break;
    case 22: rc = 0x20009558u; break;
    default:
      // Numbers in the protocol range are passed on as the first value under one common code.
      if (code >= rriWE_PROTOCOL_FIRST && code <= rriWE_PROTOCOL_LAST) {
        rc = 0x20009523u;
        rc1 = static_cast<int32_t>(code);
        rc2 = static_cast<int32_t>(value);
      }
      break;
  }
  if (rc == 0) return 0;
  return record(pWork, rc, rc1, rc2, status_name(pWork));
}
