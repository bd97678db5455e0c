// How long a client's descriptor and option structures are, by their
// version, the client's level and the protocol level; and where their
// records lie.
#include "lib/mca/convert_internal.h"

namespace zvo::mca::conv {
namespace {

// Works out how long a client's structure is from its version word, and for KVOD and KVPMO also
// where the record arrays lie. Each exported function reads the version, asks the matching size
// function for a length, and turns a zero length into completion code 2 with a reason. Versions
// above 1 need a session with rriSESS_CLIENT_V2, so a null session can use version 1 only. For
// record-bearing versions, records_of reads the record words and lets check_records judge them
// before a pointer is handed out.
bool client_v2(const RSES *sess) { return sess != nullptr && (sess->SessFlags & rriSESS_CLIENT_V2) != 0; }

}  // namespace

uint32_t size_of_md(const RSES *sess, uint32_t version, int32_t *reason) {
  if (version == 1) return 324;
  if (version == 2 && client_v2(sess)) return 364;
  *reason = KVRC_MD_ERROR;
  return 0;
}

uint32_t size_of_gmo(const RSES *sess, uint32_t version, int32_t *reason) {
  if (version == 1) return 72;
  if (client_v2(sess)) {
    if (version == 2) return 80;
    if (version == 3) return 100;
  }
  *reason = KVRC_GMO_ERROR;
  return 0;
}

uint32_t size_of_od(const RSES *sess, uint32_t version, int32_t *reason) {
  if (version == 1) return 168;
  if (client_v2(sess)) {
    if (version == 2) return 200;
    // The session can be dereferenced because client_v2 is true only when it is not null. FapLevel
    // 5 gives 240, FapLevel 6 gives 336.
    if (version == 3) return sess->FapLevel < 6 ? 240 : 336;
  }
  *reason = KVRC_OD_ERROR;
  return 0;
}

uint32_t size_of_pmo(const RSES *sess, uint32_t version, int32_t *reason) {
  if (version == 1) return 128;
  if (version == 2 && client_v2(sess)) return 152;
  *reason = KVRC_PMO_ERROR;
  return 0;
}

int32_t check_records(int32_t count, uint32_t first_offset, uint32_t first_ptr, uint32_t response_offset,
                      uint32_t response_ptr, Records *out) {
  *out = Records{};
  out->count = count;
  // A zero count is success whatever the other four words hold, and both arrays stay marked as
  // absent.
  if (count == 0) return 0;
  if (count < 0) return KVRC_RECS_PRESENT_ERROR;
  // An array is located by an offset or by a pointer; setting both is ambiguous and refused with
  // that array's own reason.
  if (first_offset != 0 && first_ptr != 0) return KVRC_PUT_MSG_RECORDS_ERROR;
  if (response_offset != 0 && response_ptr != 0) return KVRC_RESPONSE_RECORDS_ERROR;
  out->first_present = first_offset != 0 || first_ptr != 0;
  out->first_offset = first_offset;
  out->response_present = response_offset != 0 || response_ptr != 0;
  out->response_offset = response_offset;
  // A positive count needs at least one of the two arrays.
  if (!out->first_present && !out->response_present) return KVRC_RECS_PRESENT_ERROR;
  return 0;
}

// Each known flag adds the size of its field, so 0x03 gives 48 and 0x1F gives 108. Other bits add
// nothing, and no flags give a length of 0.
uint32_t pmr_length(uint32_t flags) {
  uint32_t n = 0;
  if (flags & 0x01) n += 24;
  if (flags & 0x02) n += 24;
  if (flags & 0x04) n += 24;
  if (flags & 0x08) n += 4;
  if (flags & 0x10) n += 32;
  return n;
}

}  // namespace zvo::mca::conv

using namespace zvo::mca::conv;

namespace {

// Returns 0 so that callers can pass the failure straight on as their own result; either output
// may be null.
uint32_t fail(int32_t *cc, int32_t *reason, int32_t why) {
  if (cc != nullptr) *cc = 2;
  if (reason != nullptr) *reason = why;
  return 0;
}

uint32_t version_of(const void *p) { return zvo::load_le32(static_cast<const unsigned char *>(p) + 4); }

// The records of a structure read natively: the count word, then at base
// two offset words and two pointer words. Records located by a pointer lie
// in the client's memory; this side finds them behind the structure.
uint32_t records_of(const void *structure, uint32_t size, size_t count_at, size_t base, uint32_t first_length,
                    void **first, void **response, int32_t *cc, int32_t *reason) {
  auto *p = static_cast<unsigned char *>(const_cast<void *>(structure));
  int32_t count = static_cast<int32_t>(zvo::load_le32(p + count_at));
  uint32_t first_off = zvo::load_le32(p + base), resp_off = zvo::load_le32(p + base + 4);
  uint32_t first_ptr = zvo::load_le32(p + base + 8), resp_ptr = zvo::load_le32(p + base + 12);
  Records r;
  if (int32_t why = check_records(count, first_off, first_ptr, resp_off, resp_ptr, &r); why != 0)
    return fail(cc, reason, why);
  if (count == 0) return 1;
  // Arrays given by pointer are laid one after the other from the end of the structure. A
  // version-2 KVOD of 200 bytes with three 96-byte object records has them at 200 and its response
  // records at 488.
  size_t behind = size;
  if (r.first_present) {
    // A nonzero offset counts from the start of the structure. The position behind moves on even
    // if the caller did not ask for this array, since the response array depends on it.
    if (first != nullptr) *first = p + (first_off != 0 ? first_off : behind);
    behind += static_cast<size_t>(count) * first_length;
  }
  if (r.response_present && response != nullptr) *response = p + (resp_off != 0 ? resp_off : behind);
  return 1;
}

}  // namespace

extern "C" ZVO_API uint32_t rriSizeofKVMD(RSES *pSess, const void *pMD, int32_t *pCompCode, int32_t *pReason) {
  if (pMD == nullptr) return fail(pCompCode, pReason, KVRC_MD_ERROR);
  int32_t why = 0;
  uint32_t n = size_of_md(pSess, version_of(pMD), &why);
  return n != 0 ? n : fail(pCompCode, pReason, why);
}

extern "C" ZVO_API uint32_t rriSizeofKVGMO(RSES *pSess, const void *pGMO, int32_t *pCompCode, int32_t *pReason) {
  if (pGMO == nullptr) return fail(pCompCode, pReason, KVRC_GMO_ERROR);
  int32_t why = 0;
  uint32_t n = size_of_gmo(pSess, version_of(pGMO), &why);
  return n != 0 ? n : fail(pCompCode, pReason, why);
}

extern "C" ZVO_API uint32_t rriSizeofKVOD(RSES *pSess, const void *pOD, void **ppObjectRecs, void **ppResponseRecs,
                                          int32_t *pCompCode, int32_t *pReason) {
  // Cleared before the first check, so a failure or a version without records leaves null
  // pointers.
  if (ppObjectRecs != nullptr) *ppObjectRecs = nullptr;
  if (ppResponseRecs != nullptr) *ppResponseRecs = nullptr;
  if (pOD == nullptr) return fail(pCompCode, pReason, KVRC_OD_ERROR);
  int32_t why = 0;
  uint32_t version = version_of(pOD);
  uint32_t n = size_of_od(pSess, version, &why);
  if (n == 0) return fail(pCompCode, pReason, why);
  // Version 1 is 168 bytes long and ends where the count word would begin, so its records are not
  // looked for. On a zero result records_of has already set the codes.
  if (version >= 2 && records_of(pOD, n, 168, 184, 96, ppObjectRecs, ppResponseRecs, pCompCode, pReason) == 0)
    return 0;
  return n;
}

extern "C" ZVO_API uint32_t rriSizeofKVPMO(RSES *pSess, const void *pPMO, void **ppPutRecs, void **ppResponseRecs,
                                           int32_t *pCompCode, int32_t *pReason) {
  if (ppPutRecs != nullptr) *ppPutRecs = nullptr;
  if (ppResponseRecs != nullptr) *ppResponseRecs = nullptr;
  if (pPMO == nullptr) return fail(pCompCode, pReason, KVRC_PMO_ERROR);
  int32_t why = 0;
  uint32_t version = version_of(pPMO);
  uint32_t n = size_of_pmo(pSess, version, &why);
  if (n == 0) return fail(pCompCode, pReason, why);
  uint32_t put_length = pmr_length(zvo::load_le32(static_cast<const unsigned char *>(pPMO) + 132));
  // Unlike the fixed 96 bytes of an object record, a put record's length follows from the flags.
  // With flags 0x03, two records and both arrays given by pointer, the response records start at
  // 152 + 2 * 48 = 248.
  if (version >= 2 &&
      records_of(pPMO, n, 128, 136, put_length, ppPutRecs, ppResponseRecs, pCompCode, pReason) == 0)
    return 0;
  return n;
}
