// The records of a distribution list in the caller's KVOD and KVPMO: where
// they are (by offset from the structure, or by address on the 32-bit
// build where an address fits the word), how they travel to the queue
// manager, and the answers written back.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/qm/common/protocol.h"
#include "platform/qm/common/put_records.h"
#include "zvo/kv.h"

namespace zvo::qm {

struct ListRecords {
  int32_t count = 0;              // destinations; 0: not a list
  const KVOR *objects = nullptr;  // of a KVOPEN or KVPUT1; none for a KVPUT
  KVRR *responses = nullptr;      // where the answers go, or none
  int32_t fields = 0;             // KVPMRF_* of the put-message records
  uint8_t *put_records = nullptr; // count records of put_record_size(fields) bytes, or none
};

// Finds the records of a KVOPEN (od), a KVPUT1 (od and pmo) or a KVPUT
// (pmo only); false with the reason when they are not valid.
bool locate_records(KVOD *od, KVPMO *pmo, ListRecords &r, int32_t &reason);

// After the request: the count, the object records when there are, the
// fields and the put-message records.
void write_records(Writer &w, const ListRecords &r);
// The responses and the put-message records as the queue manager filled
// them.
void read_answers(Reader &in, ListRecords &r);

}  // namespace zvo::qm
