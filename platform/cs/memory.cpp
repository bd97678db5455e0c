// Memory by component and function.
#include <cstdlib>
#include <cstring>

#include "platform/cs/internal.h"

namespace {

// Each block carries a header so that a free of something that is not one
// of ours, or a second free, is refused instead of corrupting the heap.
constexpr uint32_t kLive = 0x584D454Du;  // "XMEM"
constexpr uint32_t kFreed = 0x78667265u;
struct alignas(16) Header {
  uint32_t magic;
  uint32_t component;
  uint32_t function;
  uint32_t size;
};
static_assert(sizeof(Header) == 16);

}  // namespace

extern "C" {

uint32_t xcsGetMem(uint32_t Component, uint32_t Function, uint32_t Size, uint32_t Options, void **ppBlock) {
  if (ppBlock == nullptr) return xcsRC_BAD_PARAMETER;
  if (uint32_t rc = zvo::cs::injected("xcsGetMem"); rc != 0) return rc;
  if (Size > 0x7FFFFFF0u) return xcsRC_NO_RESOURCES;
  size_t total = sizeof(Header) + (Size == 0 ? 1u : Size);
  void *p = (Options & xcsGM_ZERO) != 0 ? std::calloc(1, total) : std::malloc(total);
  if (p == nullptr) return xcsRC_NO_RESOURCES;
  auto *h = static_cast<Header *>(p);
  h->magic = kLive;
  h->component = Component;
  h->function = Function;
  h->size = Size;
  *ppBlock = h + 1;
  return xcsRC_OK;
}

uint32_t xcsFreeMem(uint32_t /*Component*/, void *pBlock) {
  if (pBlock == nullptr) return xcsRC_BAD_PARAMETER;
  if (uint32_t rc = zvo::cs::injected("xcsFreeMem"); rc != 0) return rc;
  auto *h = static_cast<Header *>(pBlock) - 1;
  if (h->magic != kLive) return xcsRC_BAD_POINTER;
  h->magic = kFreed;
  std::free(h);
  return xcsRC_OK;
}

}  // extern "C"
