// Creating the cache set and its header, as the queue manager's set-up
// does before any process connects.
#include "lib/cluster/cluster_internal.h"

namespace zvo::cluster {

// Builds a new cache set and the header in its block 0. The layout is checked before anything is
// created, so a rejected one leaves no set behind. Once creation succeeds, the mutex it returns is
// released on both ways out.
uint32_t create_cache(HSUBPOOL subpool, const CacheLayout &layout, HSHMEMS *set) {
  uint64_t heads = 0;
  for (uint32_t s : layout.hash_sizes) {
    if (s == 0) return xcsRC_BAD_PARAMETER;
    heads += s;
  }
  // Each chain head takes 4 bytes after the header, so five tables of 53 need 265 heads, or 1060
  // bytes.
  uint64_t header = sizeof(rfxCACHE_HEADER) + 4 * heads;
  if (header + 64 > layout.block0_size || layout.block0_size > 0x1000000u) return xcsRC_BAD_PARAMETER;
  HSHMEMB block = NULL_HSHMEMB;
  HMTX mutex = NULL_HMTX;
  uint32_t rc = xcsCreateSharedMemSet2(subpool, rfxCACHE_SET_NAME, 0, 0, layout.block0_size, layout.block0_size,
                                       0, set, &block, &mutex);
  if (rc != 0) return rc;
  auto *h = static_cast<rfxCACHE_HEADER *>(xcsHSHMEMBtoPTRFn(block));
  if (h == nullptr) {
    xcsReleaseMutexSemFn(&mutex);
    return xcsRC_BAD_HANDLE;
  }
  h->CacheType = layout.cache_type;
  h->NumberOfBlocksInUse = 1;
  h->BlockTable[0].Size = layout.block0_size;
  h->BlockTable[0].Used = static_cast<uint32_t>(header);
  h->BlockTable[0].hMemBlock = block;
  uint32_t offs = 0;
  for (uint32_t t = 0; t < rfxHASH_TABLES; ++t) {
    h->HashSize[t] = layout.hash_sizes[t];
    // Offsets count heads, not bytes: sizes of 53 give 0, 53, 106.
    h->HashOffs[t] = offs;
    offs += layout.hash_sizes[t];
  }
  if (layout.available) h->HeaderFlags |= rfxHF_AVAILABLE;
  xcsReleaseMutexSemFn(&mutex);
  return 0;
}

}  // namespace zvo::cluster
