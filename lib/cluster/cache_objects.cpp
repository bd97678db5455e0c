// The objects of the cluster cache: hashing, identity, the queue-to-queue-
// manager links and the walk of an object's cluster entries.
#include <cstdio>

#include "lib/cluster/cluster_internal.h"

namespace zvo::cluster {

// Gives the cache code its ways to reach and compare objects in shared memory. A key is hashed to
// a chain head in block 0, and the links from there on are turned into pointers in this process.
// Identity is decided by comparing fixed-length fields byte by byte. Nothing here takes a lock.
uint32_t hash_key(const void *key, uint32_t words, uint32_t size) {
  uint32_t aligned[13];
  if (words > 13) words = 13;
  // Copied so that the key may have any alignment. The sum wraps at 32 bits: words 5, 7 and 100
  // with size 53 give 112 % 53 = 6.
  std::memcpy(aligned, key, words * 4);
  uint32_t sum = 0;
  for (uint32_t i = 0; i < words; ++i) sum += aligned[i];
  return size == 0 ? 0 : sum % size;
}

// Returns the address of the chain head, or null when the table is unknown, empty or not within
// the block, so callers test it before reading.
uint32_t *bucket(rfxCACHE_HANDLE *h, uint32_t table, const void *key) {
  rfxCACHE_HEADER *hdr = h->pHeader;
  if (table >= rfxHASH_TABLES || hdr->HashSize[table] == 0) return nullptr;
  uint64_t index = static_cast<uint64_t>(hdr->HashOffs[table]) +
                   hash_key(key, kKeyBytes[table] / 4, hdr->HashSize[table]);
  // The heads must lie in the used part of block 0.
  if (sizeof(rfxCACHE_HEADER) + 4 * (index + 1) > hdr->BlockTable[0].Used) return nullptr;
  return &hdr->ChainHeads[index];
}

rfxCLUSTER *first_entry(rfxCACHE_HANDLE *h, const void *object, uint32_t clusters) {
  return static_cast<rfxCLUSTER *>(at_from(h, object, clusters));
}

rfxCLUSTER *next_entry(rfxCACHE_HANDLE *h, rfxCLUSTER *e) {
  return static_cast<rfxCLUSTER *>(at_from(h, e, e->Next));
}

void set_queues(rfxCACHE_HANDLE *h, const char *uuid, rfxCLQMGR_RECORD *rec) {
  dbg(h, "SetQueues %10.10s to %p\n", uuid, static_cast<void *>(rec));
  uint32_t target = rec ? link_of(h, rec) : 0;
  rfxCACHE_HEADER *hdr = h->pHeader;
  // Queue chains are hashed by queue name, so a UUID cannot pick a bucket and every one is walked.
  // A null record stores link 0, which unlinks the queues.
  for (uint32_t b = 0; b < hdr->HashSize[rfxHT_CLQ]; ++b) {
    uint32_t guard = 0;
    for (uint32_t l = hdr->ChainHeads[hdr->HashOffs[rfxHT_CLQ] + b]; l != 0 && ++guard < (1u << 24);) {
      auto *r = at<rfxCLQ_RECORD>(h, l);
      if (r == nullptr) break;
      if (std::memcmp(r->Object.UUID, uuid, 48) == 0) r->Qmgr = target;
      l = r->Next;
    }
  }
}

// Known names are padded to 12 characters so that columns line up. The buffer is used only for an
// unknown state, and the result then lives no longer than the buffer.
const char *channel_state_name(uint32_t state, char *buffer, size_t length) {
  switch (state) {
    case 0: return "Inactive    ";
    case 1: return "Binding     ";
    case 2: return "Starting    ";
    case 3: return "Running     ";
    case 4: return "Stopping    ";
    case 5: return "Retrying    ";
    case 6: return "Stopped     ";
    case 7: return "Requesting  ";
    case 8: return "Paused      ";
    case 13: return "Initializing";
    default: std::snprintf(buffer, length, "Unknown(%ld)", static_cast<long>(state)); return buffer;
  }
}

}  // namespace zvo::cluster

extern "C" {

uint32_t rfiSameClq(const rfxCLUSTER_Q *a, const rfxCLUSTER_Q *b) {
  return std::memcmp(a->QueueName, b->QueueName, 48) == 0 && std::memcmp(a->UUID, b->UUID, 48) == 0;
}

uint32_t rfiSameClqMgr(const rfxCLUSTER_Q_MGR *a, const rfxCLUSTER_Q_MGR *b) {
  return std::memcmp(a->UUID, b->UUID, 48) == 0 && std::memcmp(a->ChannelDef.ChannelName, b->ChannelDef.ChannelName, 20) == 0;
}

uint32_t rfiSameClSub(const rfxCLUSTER_SUB *a, const rfxCLUSTER_SUB *b) {
  // Only the kind bits are compared, so a change in other flags leaves it the same subscription.
  return std::memcmp(a->SubName, b->SubName, 48) == 0 && (a->SubFlags & rfxSF_KIND) == (b->SubFlags & rfxSF_KIND) &&
         std::memcmp(a->UUID, b->UUID, 48) == 0 && std::memcmp(a->Cluster, b->Cluster, 48) == 0;
}

}  // extern "C"
