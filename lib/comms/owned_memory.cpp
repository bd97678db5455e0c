// Memory owned by a work structure.
#include <cstdlib>

#include "zvo/comms.h"

extern "C" ZVO_API uint32_t cccGetMem(cccWORK *pOwner, uint16_t, uint32_t Function, uint32_t Size, uint16_t,
                                      void **ppBlock) {
  auto *h = static_cast<cccMEM_HEADER *>(std::malloc(Size + cccMEM_HEADER_SIZE));
  if (h == nullptr) return 0x20006000u;
  h->OwnerId = Function;
  h->Size = Size + cccMEM_HEADER_SIZE;
  h->pNext = nullptr;
  if (pOwner != nullptr) {
    h->pNext = pOwner->pMemChain;
    pOwner->pMemChain = h;
  }
  *ppBlock = h + 1;
  return 0;
}

extern "C" ZVO_API uint32_t cccFreeMemOwner(cccWORK *, cccWORK *pOwner, uint16_t, void **ppBlock) {
  if (*ppBlock != nullptr) {
    auto *h = static_cast<cccMEM_HEADER *>(*ppBlock) - 1;
    if (pOwner != nullptr) {
      for (cccMEM_HEADER **pp = &pOwner->pMemChain; *pp != nullptr; pp = &(*pp)->pNext) {
        if (*pp == h) {
          *pp = h->pNext;
          break;
        }
      }
    }
    std::free(h);
  }
  *ppBlock = nullptr;
  return 0;
}
