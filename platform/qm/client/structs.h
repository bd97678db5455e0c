// Reading the caller's structures by their versions: a version-1
// descriptor is 324 bytes, and only those are read or written.
#pragma once

#include <cstddef>
#include <cstring>

#include "zvo/kv.h"

namespace zvo::qm {

// The length of a structure by its eye-catcher and version; 0 when it is
// missing or not valid.
inline size_t md_length(const KVMD *p) {
  if (!p || std::memcmp(p->StrucId, KVMD_STRUC_ID, 4) != 0) return 0;
  return p->Version == 1 ? KVMD_LENGTH_1 : p->Version == 2 ? KVMD_LENGTH_2 : 0;
}
inline size_t od_length(const KVOD *p) {
  if (!p || std::memcmp(p->StrucId, KVOD_STRUC_ID, 4) != 0) return 0;
  switch (p->Version) {
    case 1: return KVOD_LENGTH_1;
    case 2: return KVOD_LENGTH_2;
    case 3: return KVOD_LENGTH_3;
    default: return 0;
  }
}
inline size_t gmo_length(const KVGMO *p) {
  if (!p || std::memcmp(p->StrucId, KVGMO_STRUC_ID, 4) != 0) return 0;
  switch (p->Version) {
    case 1: return KVGMO_LENGTH_1;
    case 2: return KVGMO_LENGTH_2;
    case 3: return KVGMO_LENGTH_3;
    default: return 0;
  }
}
inline size_t pmo_length(const KVPMO *p) {
  if (!p || std::memcmp(p->StrucId, KVPMO_STRUC_ID, 4) != 0) return 0;
  return p->Version == 1 ? KVPMO_LENGTH_1 : p->Version == 2 ? KVPMO_LENGTH_2 : 0;
}

// The whole structure: the caller's part over the defaults of the rest.
inline void load(KVMD &out, const KVMD *in, size_t len) {
  out = KVMD_DEFAULT;
  std::memcpy(&out, in, len);
}
inline void load(KVOD &out, const KVOD *in, size_t len) {
  out = KVOD_DEFAULT;
  std::memcpy(&out, in, len);
}
inline void load(KVGMO &out, const KVGMO *in, size_t len) {
  out = KVGMO_DEFAULT;
  std::memcpy(&out, in, len);
}
inline void load(KVPMO &out, const KVPMO *in, size_t len) {
  out = KVPMO_DEFAULT;
  std::memcpy(&out, in, len);
}

}  // namespace zvo::qm
