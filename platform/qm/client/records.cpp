/*
 * Gathers the record areas a caller attached to its KVOD and KVPMO into one ListRecords, sends
 * them, and stores the answers back in the same areas. locate_records checks counts and resolves
 * pointers, write_records puts them after a request, and read_answers takes the reply apart. The
 * same ListRecords must pass through the three in that order, and since it points into the
 * caller's memory, that memory has to stay in place until the answers are read. A count of 0 means
 * no list, and only the zero is sent.
 */
#include "platform/qm/client/records.h"

#include <cstring>

namespace zvo::qm {

namespace {

// A list of more destinations is refused rather than sent.
constexpr int32_t kMaxDestinations = 10000;
// A bit outside this mask is refused, because the size of a put-message record is worked out from
// its fields.
constexpr int32_t kKnownFields =
    KVPMRF_MSG_ID | KVPMRF_CORREL_ID | KVPMRF_GROUP_ID | KVPMRF_FEEDBACK | KVPMRF_ACCOUNTING_TOKEN;

// Records given by offset from base or by address; both, or an address
// that cannot be one on this build, is an error.
template <class T> bool find(void *base, int32_t offset, uint32_t address, T *&out) {
  out = nullptr;
  if (offset != 0 && address != 0) return false;
  if (offset != 0) {
    if (offset < 0) return false;
    out = reinterpret_cast<T *>(static_cast<uint8_t *>(base) + offset);
    return true;
  }
  if (address != 0) {
    if constexpr (sizeof(void *) == sizeof(uint32_t)) {
      out = reinterpret_cast<T *>(static_cast<uintptr_t>(address));
      return true;
    } else {
      return false;
    }
  }
  // Neither was given: that is valid here and leaves out null. The caller decides whether it may
  // be absent, as responses may and object records may not.
  return true;
}

}  // namespace

bool locate_records(KVOD *od, KVPMO *pmo, ListRecords &r, int32_t &reason) {
  r = ListRecords{};
  bool od_list = od && od->Version >= KVOD_VERSION_2 && od->RecsPresent != 0;
  bool pmo_list = pmo && pmo->Version >= KVPMO_VERSION_2 && pmo->RecsPresent != 0;
  if (!od_list && !pmo_list) return true;
  // A KVPUT1 names its destinations in the object descriptor; a KVPUT's
  // handle has them from its open.
  if ((od && !od_list) || (od_list && (od->RecsPresent < 0 || od->RecsPresent > kMaxDestinations))) {
    // Also reached when a KVPUT1 has records in its KVPMO but none in its KVOD, as nothing would
    // name the destinations.
    reason = KVRC_RECS_PRESENT_ERROR;
    return false;
  }
  if (od_list) {
    r.count = od->RecsPresent;
    KVOR *objects = nullptr;
    if (!find(od, od->ObjectRecOffset, od->ObjectRecPtr, objects) || objects == nullptr) {
      reason = KVRC_OBJECT_RECORDS_ERROR;
      return false;
    }
    r.objects = objects;
    KVRR *od_responses = nullptr;
    if (!find(od, od->ResponseRecOffset, od->ResponseRecPtr, od_responses)) {
      reason = KVRC_RESPONSE_RECORDS_ERROR;
      return false;
    }
    r.responses = od_responses;
  }
  if (pmo_list) {
    // With both lists present the counts must agree, since record i of each belongs to the same
    // destination.
    if (pmo->RecsPresent < 0 || pmo->RecsPresent > kMaxDestinations || (od_list && pmo->RecsPresent != r.count)) {
      reason = KVRC_RECS_PRESENT_ERROR;
      return false;
    }
    r.count = pmo->RecsPresent;
    if ((pmo->PutMsgRecFields & ~kKnownFields) != 0) {
      reason = KVRC_PMO_RECORD_FLAGS_ERROR;
      return false;
    }
    r.fields = pmo->PutMsgRecFields;
    uint8_t *put_records = nullptr;
    if (!find(pmo, pmo->PutMsgRecOffset, pmo->PutMsgRecPtr, put_records) ||
        (r.fields != 0 && put_records == nullptr)) {
      reason = KVRC_PUT_MSG_RECORDS_ERROR;
      return false;
    }
    r.put_records = r.fields != 0 ? put_records : nullptr;
    KVRR *pmo_responses = nullptr;
    if (!find(pmo, pmo->ResponseRecOffset, pmo->ResponseRecPtr, pmo_responses)) {
      reason = KVRC_RESPONSE_RECORDS_ERROR;
      return false;
    }
    // Response records in the KVPMO take precedence over those in the KVOD; without them the
    // earlier ones stay.
    if (pmo_responses) r.responses = pmo_responses;
  }
  return true;
}

void write_records(Writer &w, const ListRecords &r) {
  w.u32(static_cast<uint32_t>(r.count));
  if (r.count == 0) return;
  w.u32(r.objects ? 1 : 0);
  if (r.objects) w.raw(r.objects, sizeof(KVOR) * static_cast<size_t>(r.count));
  w.i32(r.put_records ? r.fields : 0);
  if (r.put_records)
    w.bytes(r.put_records, put_record_size(r.fields) * static_cast<size_t>(r.count));
  else
    w.bytes(nullptr, 0);
}

void read_answers(Reader &in, ListRecords &r) {
  uint32_t n = in.u32();
  if (n == 0) return;
  // Checked before the loop, as n indexes the caller's array, which has room for r.count records
  // only.
  if (n != static_cast<uint32_t>(r.count)) throw ProtocolError("responses for another list");
  for (uint32_t i = 0; i < n; ++i) {
    KVRR rr;
    in.block(rr);
    if (r.responses) r.responses[i] = rr;
  }
  std::string_view recs = in.bytes();
  if (r.put_records) {
    // An exact match is needed, since the whole block is copied over the caller's records.
    if (recs.size() != put_record_size(r.fields) * n) throw ProtocolError("put-message records of another size");
    std::memcpy(r.put_records, recs.data(), recs.size());
  }
}

}  // namespace zvo::qm
