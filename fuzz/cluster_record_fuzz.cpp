// Repository records as a restore reads them back from the queue: any
// bytes must be replayed into the cache or refused, never overrun.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/cluster/cluster_internal.h"
#include "zvo/cluster.h"

namespace {

struct Cache {
  cccWORK *work = nullptr;
  rfxCACHE_HANDLE *h = nullptr;
  Cache() {
    fuzz::data_root();
    rrxERROR err{};
    cccAllocWork(&err, &work);
    std::memset(work->QMName, ' ', 48);
    std::memcpy(work->QMName, "QMFUZZ", 6);
    kvzSubpoolForQM("QMFUZZ", &work->Subpool);
    HSHMEMS set{};
    zvo::cluster::CacheLayout layout;
    layout.block0_size = 0x100000;
    zvo::cluster::create_cache(work->Subpool, layout, &set);
    rfxConnectCache(work, &h, 1);
    atexit([] { kvzRemoveQMSharedMem("QMFUZZ"); });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  static Cache cache;
  if (cache.h == nullptr || size > 0x20000) return 0;
  // Replayed as a restore does: adds keep the states of their images and
  // harden nothing.
  cache.h->pHeader->HeaderFlags |= rfxHF_RESTORING;
  std::vector<unsigned char> copy(data, data + size);
  // As one object message, then as a checkpoint's run of records.
  zvo::cluster::restore_object(cache.work, cache.h, rfxAO_SET_MSGID, copy.data(), static_cast<uint32_t>(size));
  uint32_t pos = 0;
  while (pos + 4 <= size) {
    uint16_t rl = 0;
    std::memcpy(&rl, copy.data() + pos, 2);
    if (rl < 4 || pos + rl > size) break;
    if (zvo::cluster::restore_object(cache.work, cache.h, rfxAO_FROM_CHECKPOINT, copy.data() + pos, rl) != 0) break;
    pos += rl;
  }
  cache.work->ErrorBlock.RetCode = 0;
  return 0;
}
