// The put-message records of a distribution list: the fields a record
// holds, in their fixed order, each only when its flag is set.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvo/kv.h"

namespace zvo::qm {

inline size_t put_record_size(int32_t fields) {
  size_t n = 0;
  if (fields & KVPMRF_MSG_ID) n += KV_MSG_ID_LENGTH;
  if (fields & KVPMRF_CORREL_ID) n += KV_CORREL_ID_LENGTH;
  if (fields & KVPMRF_GROUP_ID) n += KV_GROUP_ID_LENGTH;
  if (fields & KVPMRF_FEEDBACK) n += 4;
  if (fields & KVPMRF_ACCOUNTING_TOKEN) n += KV_ACCOUNTING_TOKEN_LENGTH;
  return n;
}

}  // namespace zvo::qm
