// Memory owned by a work structure: a header in front of every block keeps
// it on its owner's chain, so whatever the owner leaves behind is released
// with it.
#include <algorithm>
#include <limits>

#include "lib/comms/frame_ids.h"

using namespace zvo::comms;

namespace {

// Undoes block_of: steps back by the fixed header size. The pointer must be exactly the one
// cccGetMem handed out, since nothing here can tell a header from other bytes.
cccMEM_HEADER *header_of(void *block) {
  return reinterpret_cast<cccMEM_HEADER *>(static_cast<char *>(block) - cccMEM_HEADER_SIZE);
}

void *block_of(cccMEM_HEADER *header) { return reinterpret_cast<char *>(header) + cccMEM_HEADER_SIZE; }

}  // namespace

// Asks for header and data as one piece, fills in the header, links it to the owner if there is
// one, and hands back the address just past the header.
extern "C" ZVO_API uint32_t cccGetMem(cccWORK *pOwner, uint16_t Component, uint32_t Function, uint32_t Size,
                                      uint16_t Options, void **ppBlock) {
  zvo::TraceGuard tg(frame::id(zvo::fn20::cccGetMem), pOwner != nullptr ? pOwner->pThreadEntry : nullptr);
  try {
    if (ppBlock == nullptr) return tg.exit(xcsRC_BAD_PARAMETER);
    // A size the header cannot be added to is as good as no storage.
    if (Size > std::numeric_limits<uint32_t>::max() - cccMEM_HEADER_SIZE) return tg.exit(xcsRC_NO_RESOURCES);
    void *p = nullptr;
    const uint32_t rc = xcsGetMem(Component, Function, Size + cccMEM_HEADER_SIZE, Options, &p);
    // A good return code with no storage still counts as a failure, so later lines can write the
    // header without another test.
    if (ZVO_FAILED(rc) || p == nullptr) return tg.exit(rc != 0 ? rc : xcsRC_NO_RESOURCES);
    auto *h = static_cast<cccMEM_HEADER *>(p);
    h->pNext = nullptr;
    h->OwnerId = xtrFUNCTION_ID(Component, Function);
    h->Size = Size + cccMEM_HEADER_SIZE;
    if (pOwner != nullptr) {
      // The count includes the header, and h->Size holds that same total, so cccFreeMemOwner can
      // take off exactly what was added here.
      pOwner->MemUsed += h->Size;
      if (pOwner->MemUsed > pOwner->MemPeak) pOwner->MemPeak = pOwner->MemUsed;
      if (frame::memory_debug_on(pOwner)) {
        frame::memory_line("Memory[%d,%d] %d allocated @%p by %s\n", static_cast<int>(pOwner->MemUsed),
                           static_cast<int>(pOwner->MemPeak), static_cast<int>(h->Size), static_cast<void *>(h),
                           frame::owner_name(h->OwnerId));
      }
      // The new block must point at the old chain before the owner points at the new block; the
      // other way round the older blocks would be lost.
      h->pNext = pOwner->pMemChain;
      pOwner->pMemChain = h;
    }
    *ppBlock = block_of(h);
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(xcsRC_NO_RESOURCES))
}

extern "C" ZVO_API uint32_t cccFreeMemOwner(cccWORK *pWork, cccWORK *pOwner, uint16_t Component, void **ppBlock) {
  zvo::TraceGuard tg(frame::id(zvo::fn20::cccFreeMemOwner), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (ppBlock == nullptr || *ppBlock == nullptr) return tg.exit(0);
    // The caller's pointer is cleared next, so it is null on every later return, a refused block
    // included.
    cccMEM_HEADER *h = header_of(*ppBlock);
    *ppBlock = nullptr;
    // A block without an owner is on no chain and in no count, so it is released directly.
    if (pOwner == nullptr) return tg.exit(xcsFreeMem(Component, h));

    // link is the address of the pointer that leads to the current block, so head and middle
    // unlink alike: in A, B, C, freeing B stops at A's pNext, which then receives C.
    cccMEM_HEADER **link = &pOwner->pMemChain;
    while (*link != nullptr && *link != h) link = &(*link)->pNext;
    if (*link == nullptr) {
      // Not this owner's block: releasing it could free what another
      // chain still holds, so it is left alone.
      rrxMSG_INSERTS inserts{};
      std::copy_n(rrxMSG_INSERTS_EYECATCHER, 4, inserts.EyeCatcher);
      xcsPRDC(frame::kComponentComms, zvo::fn20::cccFreeMemOwner, 1, cccRC_BAD_BLOCK, inserts, nullptr, 0);
      return tg.exit(cccRC_BAD_BLOCK);
    }
    cccWORK *counted = pWork != nullptr ? pWork : pOwner;
    if (frame::memory_debug_on(counted)) {
      frame::memory_line("Memory[%d,%d] %d freed @%p owned by %s\n", static_cast<int>(counted->MemUsed),
                         static_cast<int>(counted->MemPeak), static_cast<int>(h->Size), static_cast<void *>(h),
                         frame::owner_name(h->OwnerId));
    }
    *link = h->pNext;
    // The count stops at zero: with 100 in use and a block of 160 the result is 0.
    counted->MemUsed = counted->MemUsed >= h->Size ? counted->MemUsed - h->Size : 0;
    // The header goes with the block, so the unlinking and the reading of its size have to come
    // first.
    return tg.exit(xcsFreeMem(Component, h));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}
