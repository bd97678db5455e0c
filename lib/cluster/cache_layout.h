// The set-up the creator of the cluster cache does outside the library, by
// the queue manager's own start and by tests that play it: the set, block 0
// and its header. Header-only, so that the queue manager's server, which
// does not load the channel library, makes the same layout the library
// reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zvo/cluster.h"
#include "zvo/cs.h"

namespace zvo::cluster {

struct CacheLayout {
  uint32_t cache_type = rfxCT_DYNAMIC;
  uint32_t block0_size = 0x40000;
  uint32_t hash_sizes[5] = {53, 53, 53, 53, 53};
  bool available = true;
};

// A set left behind by a creator that has gone (a queue manager killed, a
// test that ended early) is replaced: a new cache starts empty. Processes
// still attached to the old one keep their own view of it until they let
// go.
inline uint32_t create_cache(HSUBPOOL subpool, const CacheLayout &layout, HSHMEMS *set) {
  if (set == nullptr) return xcsRC_BAD_PARAMETER;
  uint64_t heads = 0;
  for (uint32_t s : layout.hash_sizes) {
    if (s == 0) return xcsRC_BAD_PARAMETER;
    heads += s;
  }
  uint64_t header = sizeof(rfxCACHE_HEADER) + 4 * heads;
  if (header + 64 > layout.block0_size || layout.block0_size > 0x1000000u) return xcsRC_BAD_PARAMETER;
  HSHMEMB block = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  uint32_t rc = xcsCreateSharedMemSet2(subpool, rfxCACHE_SET_NAME, 0, 0, layout.block0_size, layout.block0_size,
                                       0, set, &block, &mutex);
  if (rc == xcsRC_SET_EXISTS) {
    HSHMEMS old = NULL_HSHMEMS;
    HSHMEMB old_block = NULL_HSHMEMB;
    HMTX old_mutex = NULL_HMTX;
    rc = xcsConnectSharedMem(subpool, rfxCACHE_SET_NAME, 0, &old, &old_block, &old_mutex);
    if (rc != xcsRC_OK && rc != xcsRC_ALREADY_CONNECTED) return rc;
    if ((rc = xcsDestroySharedMemSet(old, 0)) != xcsRC_OK) return rc;
    rc = xcsCreateSharedMemSet2(subpool, rfxCACHE_SET_NAME, 0, 0, layout.block0_size, layout.block0_size, 0, set,
                                &block, &mutex);
  }
  if (rc != xcsRC_OK) return rc;
  auto *h = static_cast<rfxCACHE_HEADER *>(xcsHSHMEMBtoPTRFn(block));
  if (h == nullptr) {
    xcsReleaseMutexSemFn(&mutex);
    return xcsRC_BAD_HANDLE;
  }
  // A new block may be fresh memory or one reused by the platform: every
  // chain, link and counter starts from 0 either way.
  std::memset(static_cast<void *>(h), 0, static_cast<size_t>(header));
  h->CacheType = layout.cache_type;
  h->NumberOfBlocksInUse = 1;
  h->BlockTable[0].Size = layout.block0_size;
  h->BlockTable[0].Used = static_cast<uint32_t>(header);
  h->BlockTable[0].hMemBlock = block;
  uint32_t offs = 0;
  for (uint32_t t = 0; t < rfxHASH_TABLES; ++t) {
    h->HashSize[t] = layout.hash_sizes[t];
    h->HashOffs[t] = offs;
    offs += layout.hash_sizes[t];
  }
  if (layout.available) h->HeaderFlags |= rfxHF_AVAILABLE;
  xcsReleaseMutexSemFn(&mutex);
  return xcsRC_OK;
}

}  // namespace zvo::cluster
