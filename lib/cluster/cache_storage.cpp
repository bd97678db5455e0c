// The storage under the cluster cache: connection handles, links between
// processes that map the set at different addresses, and the best-fit
// allocator with its two free chains.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <vector>

#include "lib/cluster/cluster_internal.h"
#include "lib/common/trace_guard.h"
#include "zvo/lpi.h"

namespace zvo::cluster {

// Hands out and takes back areas in shared memory, which are named by 32-bit links so that
// processes with different mappings can share them. A process connects first, which gives it a
// handle, a mapped header and a registration area that is itself allocated here. Allocation
// searches the free chains, then unused space in the blocks, then adds a block in a dynamic cache;
// freeing merges neighbours back into the chains. The header, block table and chains are shared,
// and the allocate and free calls change them under CacheLock. Disconnecting frees the
// registration before it detaches the set.
uint32_t record(cccWORK *work, uint32_t code, int32_t rc1, int32_t rc2, const char *text1, int32_t len1,
                const char *text2, int32_t len2, const char *text3, int32_t len3) {
  // The code goes back to the caller even without a work area, so a call can stand directly in a
  // return. A null text is passed with length 0, whatever length came with it.
  if (work != nullptr) {
    rrxError(&work->ErrorBlock, code, rc1, rc2, text1 ? len1 : 0, text1, text2 ? len2 : 0, text2,
             text3 ? len3 : 0, text3);
  }
  return code;
}

void failure(uint32_t function, uint32_t probe, uint32_t code, std::initializer_list<xcsDUMPPTR> areas) {
  rrxMSG_INSERTS ins{};
  std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
  xcsPRDC(kComponent, function, probe, code, ins, areas.size() ? areas.begin() : nullptr,
          static_cast<uint32_t>(areas.size()));
}

// Flushes after each line, so that output already written survives if the process ends abruptly.
void dbg(const rfxCACHE_HANDLE *h, const char *format, ...) {
  if (!debug_on(h)) return;
  va_list ap;
  va_start(ap, format);
  std::vfprintf(stdout, format, ap);
  va_end(ap);
  std::fflush(stdout);
}

namespace {
void mend_free_chains(rfxCACHE_HANDLE *h);
}

// Nests through a flag in the handle: if the flag is already set, this object only notes that the
// lock is held and leaves the release to the outer one. That lets rfiFreeCacheArea run inside
// unlink_registration, for example.
CacheLock::CacheLock(rfxCACHE_HANDLE *h) : h_(h) {
  if (h_ == nullptr) return;
  if (h_->HandleFlags & rfxHDL_MUTEX_HELD) {
    held_ = true;
    return;
  }
  uint32_t rc = xcsRequestMutexSemFn(&h_->hCacheMutex, -1);
  if (rc == 0 || rc == xcsRC_MUTEX_OWNER_DIED) {
    h_->HandleFlags |= rfxHDL_MUTEX_HELD;
    taken_ = held_ = true;
  }
  // The holder died in the middle of something: an area it was taking off
  // or putting on the free chains may be on one of them only.
  if (rc == xcsRC_MUTEX_OWNER_DIED && h_->pHeader != nullptr) mend_free_chains(h_);
}

// The flag is cleared while the mutex is still held. Cleared after the release, it could wipe out
// the flag of the next thread to take the lock through this handle.
CacheLock::~CacheLock() {
  if (!taken_) return;
  h_->HandleFlags &= ~rfxHDL_MUTEX_HELD;
  xcsReleaseMutexSemFn(&h_->hCacheMutex);
}

// The value -1 means no repository object is open; rfxConnectCache starts with it and
// rfxDisconnectCache goes back to it.
bool is_owner(const rfxCACHE_HANDLE *h) { return h->hObjRepository != -1; }

namespace {

bool dynamic(const rfxCACHE_HANDLE *h) { return h->pHeader->CacheType == rfxCT_DYNAMIC; }

// The count comes from shared memory, so it is capped here to keep loops and link checks within
// BlockTable and PointerTable.
uint32_t blocks_in_use(const rfxCACHE_HEADER *hdr) {
  return hdr->NumberOfBlocksInUse < rfxMAX_BLOCKS ? hdr->NumberOfBlocksInUse : rfxMAX_BLOCKS;
}

// This process's address of block i, mapped on first use; null when the
// block cannot be mapped or is smaller than the header says.
unsigned char *block_base(rfxCACHE_HANDLE *h, uint32_t i) {
  // Block 0 is found here from the start, because rfxConnectCache enters the header address. A
  // failed mapping is not remembered, so the next call tries again.
  if (h->PointerTable[i] != nullptr) return static_cast<unsigned char *>(h->PointerTable[i]);
  const rfxBLOCK &b = h->pHeader->BlockTable[i];
  void *p = xcsHSHMEMBtoPTRFn(b.hMemBlock);
  if (p == nullptr || xcsQueryMemBlockSize(b.hMemBlock) < b.Size) return nullptr;
  xtr_text("rfxLINK <4>: Full conversion required: index:%d, BlockBase:%p", static_cast<int>(i), p);
  h->PointerTable[i] = p;
  return static_cast<unsigned char *>(p);
}

}  // namespace

// Gives null both for link 0 and for a link that rfxLINK rejects, so one null test covers both.
void *at(rfxCACHE_HANDLE *h, uint32_t link) {
  void *p = nullptr;
  rfxLINK(h, h->pHeader, link, &p);
  return p;
}

// Gives 0 when p is null or, in a dynamic cache, lies outside the used part of every block.
uint32_t link_of(rfxCACHE_HANDLE *h, const void *p) {
  uint32_t link = 0;
  rfxSETLINK(h, h->pHeader, p, &link);
  return link;
}

void *at_from(rfxCACHE_HANDLE *h, const void *base, uint32_t link) {
  void *p = nullptr;
  rfxLINK(h, base, link, &p);
  return p;
}

uint32_t link_from(rfxCACHE_HANDLE *h, const void *base, const void *p) {
  uint32_t link = 0;
  rfxSETLINK(h, base, p, &link);
  return link;
}

namespace {

bool g_no_storage = false;  // DZO9500 shown since the last successful allocation

// Orders two free-area links by block and offset (static links are signed
// offsets from the header).
bool link_less(const rfxCACHE_HANDLE *h, uint32_t a, uint32_t b) {
  if (h->pHeader->CacheType == rfxCT_DYNAMIC) return a < b;
  return static_cast<int32_t>(a) < static_cast<int32_t>(b);
}

// The link of the byte just after an area, when it is in the same block.
uint32_t end_link(const rfxCACHE_HANDLE *h, uint32_t link, const rfxAREA *a) {
  uint64_t end = static_cast<uint64_t>(link & (dynamic(h) ? 0xFFFFFFu : 0xFFFFFFFFu)) + 4u + a->Size;
  if (dynamic(h)) {
    if (end > 0xFFFFFFu) return 0;
    return (link & 0xFF000000u) | static_cast<uint32_t>(end);
  }
  return static_cast<uint32_t>(static_cast<int64_t>(static_cast<int32_t>(link)) + 4 + a->Size);
}

// Unchains the area at link from one chain; false when it is not there.
bool unchain(rfxCACHE_HANDLE *h, uint32_t *head, uint32_t link, size_t next_offset) {
  uint32_t *prev = head;
  uint64_t guard = 0;
  while (*prev != 0 && ++guard < (1u << 26)) {
    if (*prev == link) {
      auto *a = at<unsigned char>(h, link);
      if (a == nullptr) return false;
      *prev = *reinterpret_cast<uint32_t *>(a + next_offset);
      return true;
    }
    auto *p = at<unsigned char>(h, *prev);
    if (p == nullptr) return false;
    prev = reinterpret_cast<uint32_t *>(p + next_offset);
  }
  return false;
}

// An area must be on both chains to be removed. If it is missing from either, the error is
// recorded and the area is dumped with its Size word, limited to 65535 bytes.
uint32_t remove_free_chain(cccWORK *work, rfxCACHE_HANDLE *h, rfxAREA *area) {
  TraceGuard tg(trace_id(zvo::fn20::RemoveFreeChain), work ? work->pThreadEntry : nullptr);
  rfxCACHE_HEADER *hdr = h->pHeader;
  uint32_t link = link_of(h, area);
  const char *missing = nullptr;
  if (!unchain(h, &hdr->FreeOffsetChain, link, offsetof(rfxAREA, NextOffset))) {
    missing = "Not found in free offset chain";
  } else if (!unchain(h, &hdr->FreeSizeChain, link, offsetof(rfxAREA, NextSize))) {
    missing = "Not found in free size chain";
  }
  if (missing == nullptr) return tg.exit(0);
  record(work, rfxRC_CACHE_ERROR);
  uint32_t len = area->Size + 4 < 65535u ? area->Size + 4 : 65535u;
  xcsDUMPPTR d{};
  xcsBuildDumpPtr(&d, missing, area, len);
  failure(zvo::fn20::RemoveFreeChain, 0, rfxRC_CACHE_ERROR, {d});
  return tg.exit(rfxRC_CACHE_ERROR);
}

// Merges the area with free neighbours that touch it, then chains the result. With 20 bytes at
// offset 100, a free area at 60 of size 36 ends at 100 and one at 124 of size 12 begins at its
// end. The result starts at 60 with size 36+4+20+4+12 = 76 and ends at 140, as the last one did.
uint32_t add_free_chain(cccWORK *work, rfxCACHE_HANDLE *h, rfxAREA *area) {
  rfxCACHE_HEADER *hdr = h->pHeader;
  uint32_t link = link_of(h, area);
  uint32_t end = end_link(h, link, area);
  rfxAREA *before = nullptr;
  rfxAREA *after = nullptr;
  uint32_t guard = 0;
  for (uint32_t l = hdr->FreeOffsetChain; l != 0 && ++guard < (1u << 26);) {
    auto *a = at<rfxAREA>(h, l);
    if (a == nullptr) break;
    if (!link_less(h, link, l)) {
      if (end_link(h, l, a) == link) before = a;
    } else {
      // The chain is in offset order, so only the first area above this one can touch its end and
      // the walk can stop here.
      if (l == end) after = a;
      break;
    }
    l = a->NextOffset;
  }
  if (before != nullptr) {
    // Neighbours leave both chains before any Size changes, because the size chain is ordered by
    // that value and would otherwise hold an area in the wrong place.
    if (uint32_t rc = remove_free_chain(work, h, before)) return rc;
  }
  if (after != nullptr) {
    if (uint32_t rc = remove_free_chain(work, h, after)) return rc;
  }
  if (before != nullptr) {
    before->Size += 4 + area->Size;
    if (after != nullptr) before->Size += 4 + after->Size;
    area = before;
  } else if (after != nullptr) {
    area->Size += 4 + after->Size;
  }
  link = link_of(h, area);
  // Offset chain: behind every area at or below this one.
  uint32_t *prev = &hdr->FreeOffsetChain;
  guard = 0;
  while (*prev != 0 && !link_less(h, link, *prev) && ++guard < (1u << 26)) {
    auto *a = at<rfxAREA>(h, *prev);
    if (a == nullptr) break;
    prev = &a->NextOffset;
  }
  // The new area gets its successor before the chain points to it; the other way round, the rest
  // of the chain would be lost.
  area->NextOffset = *prev;
  *prev = link;
  // Size chain: behind every area of at most this size.
  prev = &hdr->FreeSizeChain;
  guard = 0;
  while (*prev != 0 && ++guard < (1u << 26)) {
    auto *a = at<rfxAREA>(h, *prev);
    if (a == nullptr || a->Size > area->Size) break;
    prev = &a->NextSize;
  }
  area->NextSize = *prev;
  *prev = link;
  return 0;
}

// Carves whole bytes at the Used mark of block i; 0 when there is no room.
uint32_t carve(rfxCACHE_HANDLE *h, uint32_t i, uint32_t rounded) {
  rfxBLOCK &b = h->pHeader->BlockTable[i];
  uint64_t whole = static_cast<uint64_t>(rounded) + 4;
  // Used is compared with Size first, since the unsigned subtraction would wrap to a huge amount
  // of room if Used were larger.
  if (b.Used > b.Size || b.Size - b.Used < whole) return 0;
  unsigned char *base = block_base(h, i);
  if (base == nullptr) return 0;
  auto *a = reinterpret_cast<rfxAREA *>(base + b.Used);
  a->Size = rounded;
  // Used has to go up before link_of is called: in a dynamic cache rfxSETLINK only recognises
  // addresses below Used and would give 0 for the new area.
  b.Used += static_cast<uint32_t>(whole);
  return link_of(h, a) + 4;
}

// One attempt: best fit, then fresh space. *link 0 when nothing fits.
uint32_t try_alloc(cccWORK *work, rfxCACHE_HANDLE *h, uint32_t rounded, uint32_t *link) {
  rfxCACHE_HEADER *hdr = h->pHeader;
  *link = 0;
  uint32_t guard = 0;
  // The chain runs from small to large, so the first area that is big enough is also the best fit.
  for (uint32_t l = hdr->FreeSizeChain; l != 0 && ++guard < (1u << 26);) {
    auto *a = at<rfxAREA>(h, l);
    if (a == nullptr) break;
    if (a->Size >= rounded) {
      if (uint32_t rc = remove_free_chain(work, h, a)) return rc;
      // Splits only when more than 100 bytes are left over, which keeps tiny remnants off the
      // chains. For 40 bytes, an area of 140 is handed out whole, while one of 144 leaves a free
      // area of 144-40-4 = 100.
      if (a->Size > rounded + 100) {
        auto *rest = reinterpret_cast<rfxAREA *>(reinterpret_cast<unsigned char *>(a) + 4 + rounded);
        // The remnant's size is taken from the old Size, so this must come before the area itself
        // is cut down.
        rest->Size = a->Size - rounded - 4;
        a->Size = rounded;
        add_free_chain(work, h, rest);  // a failure here still hands the area out
      }
      *link = l + 4;
      return 0;
    }
    l = a->NextSize;
  }
  // A static cache lives in block 0 alone and cannot grow.
  if (!dynamic(h)) {
    *link = carve(h, 0, rounded);
    return 0;
  }
  uint32_t n = blocks_in_use(hdr);
  for (uint32_t i = 0; i < n; ++i) {
    if ((*link = carve(h, i, rounded)) != 0) return 0;
  }
  uint64_t whole = static_cast<uint64_t>(rounded) + 4;
  // A link has 24 bits for the offset, so a block can have at most 0x1000000 bytes, and a request
  // that needs more with its Size word cannot be met by a new block.
  if (n >= rfxMAX_BLOCKS || n == 0 || whole > 0x1000000u) return 0;
  // A new block is twice the last one or as large as the request, within 1 MiB and 16 MiB. After a
  // 512 KiB block comes 1 MiB, or 3 MiB if the request needs that; after 12 MiB the doubled 24 MiB
  // is cut to 16 MiB.
  uint64_t size = std::max<uint64_t>(whole, 2ull * hdr->BlockTable[n - 1].Size);
  size = std::max<uint64_t>(size, 0x100000u);
  size = std::min<uint64_t>(size, 0x1000000u);
  HSHMEMB hb = NULL_HSHMEMB;
  // Failing to get a block is not an error here: the link stays 0 and rfiAllocCacheArea reports
  // the shortage.
  if (xcsAllocateMemBlock(h->hSharedMemSet, static_cast<uint32_t>(size), xcsAMB_BLOCK, &hb) != 0) return 0;
  rfxBLOCK &b = hdr->BlockTable[n];
  b.Size = static_cast<uint32_t>(size);
  b.Used = 0;
  b.hMemBlock = hb;
  // Counted only once its table entry is filled in, but before the carve, because link_of looks no
  // further than the counted blocks.
  hdr->NumberOfBlocksInUse = n + 1;
  *link = carve(h, n, rounded);
  return 0;
}

// Shown once per shortage in this process. The next successful allocation or reset_storage_warning
// lets it appear again.
void storage_warning(cccWORK *work, rfxCACHE_HANDLE *h) {
  if (g_no_storage) return;
  g_no_storage = true;
  uint32_t used = 0;
  for (uint32_t i = 0; i < rfxMAX_BLOCKS; ++i)
    for (uint32_t w : h->pHeader->BlockTable[i].hMemBlock.Words)
      if (w != 0) {
        // Any nonzero word in the handle marks the entry as used; the break keeps it from being
        // counted once per word.
        ++used;
        break;
      }
  char text[128];
  std::snprintf(text, sizeof text, "Pid(%d) RepositoryType(%d), UsedBlocks(%d)", static_cast<int>(getpid()),
                static_cast<int>(h->pHeader->CacheType), static_cast<int>(used));
  rrxMSG_INSERTS ins{};
  std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
  ins.pText1 = text;
  xcsDisplayMessageForSubpool(work ? work->Subpool : xcsIC_SYSTEM_SUBPOOL, rfxRC_STORAGE_WARNING, ins,
                              xcsDEST_DEFAULT);
}

}  // namespace

void reset_storage_warning() { g_no_storage = false; }

namespace {

std::mutex g_in_flight_lock;
std::vector<uint32_t> g_in_flight;

// The first area in block 0 starts behind the header and its hash heads, at 4 bytes per head. The
// sum is kept in 64 bits so that it is capped rather than wrapped.
uint32_t header_bytes(const rfxCACHE_HEADER *hdr) {
  uint64_t heads = 0;
  for (uint32_t s : hdr->HashSize) heads += s;
  return static_cast<uint32_t>(std::min<uint64_t>(sizeof(rfxCACHE_HEADER) + 4 * heads, 0xFFFFFFFFu));
}

std::vector<uint32_t> chain_members(rfxCACHE_HANDLE *h, uint32_t head, size_t next_offset) {
  std::vector<uint32_t> out;
  uint32_t guard = 0;
  for (uint32_t l = head; l != 0 && ++guard < (1u << 26);) {
    auto *a = at<unsigned char>(h, l);
    if (a == nullptr) break;
    out.push_back(l);
    l = *reinterpret_cast<uint32_t *>(a + next_offset);
  }
  return out;
}

// Compares the two chains as sets and rebuilds both if they differ. With 256 and 512 on the offset
// chain but only 512 on the size chain, 256 is in the union and ends up free on both.
void mend_free_chains(rfxCACHE_HANDLE *h) {
  std::vector<uint32_t> areas, by_offset, by_size;
  // If the areas cannot be walked from end to end, there is no list to check the links against,
  // and the chains stay as they are.
  if (!all_areas(h, &areas)) return;
  free_chain_members(h, &by_offset, &by_size);
  std::sort(by_offset.begin(), by_offset.end());
  std::sort(by_size.begin(), by_size.end());
  if (by_offset == by_size) return;
  std::vector<uint32_t> both;
  std::set_union(by_offset.begin(), by_offset.end(), by_size.begin(), by_size.end(), std::back_inserter(both));
  // Only what really starts an area.
  std::vector<uint32_t> free_areas;
  // The binary search relies on all_areas listing links in ascending order, block by block and by
  // rising offset.
  for (uint32_t l : both)
    if (std::binary_search(areas.begin(), areas.end(), l)) free_areas.push_back(l);
  rebuild_free_chains(h, std::move(free_areas));
}

}  // namespace

// Lists the link for as long as this object lives. Link 0 is never listed.
InFlight::InFlight(uint32_t link) : link_(link) {
  if (link_ == 0) return;
  std::lock_guard<std::mutex> g(g_in_flight_lock);
  g_in_flight.push_back(link_);
}

InFlight::~InFlight() {
  if (link_ == 0) return;
  std::lock_guard<std::mutex> g(g_in_flight_lock);
  // The same link may be listed by several objects, so just one entry is removed for each that
  // ends.
  auto it = std::find(g_in_flight.begin(), g_in_flight.end(), link_);
  if (it != g_in_flight.end()) g_in_flight.erase(it);
}

// Returns a copy made under the lock, so the caller can go through it while other threads add and
// remove links.
std::vector<uint32_t> in_flight() {
  std::lock_guard<std::mutex> g(g_in_flight_lock);
  return g_in_flight;
}

// Steps from Size word to Size word and collects their links, which are 4 below the links callers
// hold. If the first area starts at 1000 with size 40 and the next has size 8, the links are 1000
// and 1044 and Used must be exactly 1056. False means the walk did not add up, and the list may
// then be incomplete.
bool all_areas(rfxCACHE_HANDLE *h, std::vector<uint32_t> *out) {
  out->clear();
  rfxCACHE_HEADER *hdr = h->pHeader;
  uint32_t n = dynamic(h) ? blocks_in_use(hdr) : 1;
  for (uint32_t i = 0; i < n; ++i) {
    const rfxBLOCK &b = hdr->BlockTable[i];
    if (b.Used > b.Size || (dynamic(h) && b.Used > 0x1000000u)) return false;
    if (block_base(h, i) == nullptr) return false;
    unsigned char *base = block_base(h, i);
    uint64_t off = i == 0 ? header_bytes(hdr) : 0;
    while (off + 4 <= b.Used) {
      auto *a = reinterpret_cast<rfxAREA *>(base + off);
      // A Size of 0 or one that is not a multiple of 4 cannot come from the allocator, which
      // rounds up to 4 and gives at least 8.
      if (a->Size == 0 || (a->Size & 3) != 0) return false;
      out->push_back(dynamic(h) ? (i << 24) | static_cast<uint32_t>(off) : static_cast<uint32_t>(off));
      off += 4ull + a->Size;
    }
    if (off != b.Used) return false;
  }
  return true;
}

// Lists links in chain order without checking that the two chains agree; mend_free_chains does
// that.
void free_chain_members(rfxCACHE_HANDLE *h, std::vector<uint32_t> *by_offset, std::vector<uint32_t> *by_size) {
  *by_offset = chain_members(h, h->pHeader->FreeOffsetChain, offsetof(rfxAREA, NextOffset));
  *by_size = chain_members(h, h->pHeader->FreeSizeChain, offsetof(rfxAREA, NextSize));
}

// Builds both chains anew from a list of free areas, which may be unsorted and hold duplicates.
// The old chain links are not read.
void rebuild_free_chains(rfxCACHE_HANDLE *h, std::vector<uint32_t> areas) {
  std::sort(areas.begin(), areas.end(), [&](uint32_t a, uint32_t b) { return link_less(h, a, b); });
  areas.erase(std::unique(areas.begin(), areas.end()), areas.end());
  std::vector<rfxAREA *> merged;
  std::vector<uint32_t> links;
  for (uint32_t l : areas) {
    auto *a = at<rfxAREA>(h, l);
    if (a == nullptr) continue;
    // The merged area's Size grows as it goes, so a whole run collapses into one. Areas at 0x100
    // (size 28) and 0x120 (size 12) become one of size 44, whose end 0x130 is then compared with
    // the next link.
    if (!merged.empty() && end_link(h, links.back(), merged.back()) == l) {
      merged.back()->Size += 4 + a->Size;
      continue;
    }
    merged.push_back(a);
    links.push_back(l);
  }
  // The areas' own links first, the heads last.
  for (size_t i = 0; i < merged.size(); ++i) merged[i]->NextOffset = i + 1 < merged.size() ? links[i + 1] : 0;
  std::vector<size_t> by_size(merged.size());
  for (size_t i = 0; i < by_size.size(); ++i) by_size[i] = i;
  // The stable sort works on positions, so links and pointers stay paired and areas of equal size
  // remain in offset order.
  std::stable_sort(by_size.begin(), by_size.end(), [&](size_t a, size_t b) { return merged[a]->Size < merged[b]->Size; });
  for (size_t k = 0; k < by_size.size(); ++k)
    merged[by_size[k]]->NextSize = k + 1 < by_size.size() ? links[by_size[k + 1]] : 0;
  h->pHeader->FreeOffsetChain = links.empty() ? 0 : links[0];
  h->pHeader->FreeSizeChain = by_size.empty() ? 0 : links[by_size[0]];
}

// Returns false when the registration is not on the chain, which includes a null pRegs, as its
// link is 0.
bool unlink_registration(cccWORK *work, rfxCACHE_HANDLE *h) {
  const uint32_t mine = link_of(h, h->pRegs);
  uint32_t *prev = &h->pHeader->Registrations;
  uint32_t guard = 0;
  while (mine != 0 && *prev != 0 && ++guard < 1000000) {
    auto *r = at<rfxREGISTRATION>(h, *prev);
    if (r == nullptr) break;
    if (*prev == mine) {
      *prev = r->Next;
      // Freed only after the chain has skipped it, since freeing puts the area on the free chains
      // and may overwrite its contents. The lock is then taken nested if the caller holds it.
      rfiFreeCacheArea(work, h, 1, mine);
      return true;
    }
    prev = &r->Next;
  }
  return false;
}

}  // namespace zvo::cluster

using namespace zvo::cluster;
using zvo::TraceGuard;

extern "C" {

// Link 0 is the null link and gives a null pointer with return code 0. Bad links also leave null
// in the output, but return rfxRC_BAD_LINK.
uint32_t rfxLINK(rfxCACHE_HANDLE *hCache, const void *Base, uint32_t Link, void *pPtr) {
  void **out = static_cast<void **>(pPtr);
  if (out != nullptr) *out = nullptr;
  if (Link == 0) return 0;
  if (hCache == nullptr || hCache->pHeader == nullptr) return rfxRC_BAD_LINK;
  const rfxCACHE_HEADER *hdr = hCache->pHeader;
  if (hdr->CacheType != rfxCT_DYNAMIC) {
    int32_t off = static_cast<int32_t>(Link);
    if (off >= 0 && static_cast<uint32_t>(off) >= hdr->BlockTable[0].Size) {
      xtr_text("rfxLINK <1>: Bad offset: LongOffset:%d, Block->size:%d", off,
               static_cast<int>(hdr->BlockTable[0].Size));
      return rfxRC_BAD_LINK;
    }
    // Static links are signed distances from Base, so a link stored in an area can point
    // backwards.
    if (out != nullptr) *out = const_cast<unsigned char *>(static_cast<const unsigned char *>(Base)) + off;
    return 0;
  }
  // Dynamic links ignore Base: 0x02000140 is offset 0x140 in block 2, wherever this process has
  // mapped that block.
  uint32_t index = Link >> 24;
  uint32_t offset = Link & 0xFFFFFFu;
  if (index >= blocks_in_use(hdr)) {
    xtr_text("rfxLINK <2>: Bad index: index:%d, NumberOfBlocksInUse:%d", static_cast<int>(index),
             static_cast<int>(hdr->NumberOfBlocksInUse));
    return rfxRC_BAD_LINK;
  }
  if (offset > hdr->BlockTable[index].Size) {
    xtr_text("rfxLINK <3>: Bad offset: index: %d, offset:%d, size:%d", static_cast<int>(index),
             static_cast<int>(offset), static_cast<int>(hdr->BlockTable[index].Size));
    return rfxRC_BAD_LINK;
  }
  unsigned char *base = block_base(hCache, index);
  if (base == nullptr) {
    xtr_text("rfxLINK <5>: Bad BlockBase, index:%d", static_cast<int>(index));
    return rfxRC_BAD_LINK;
  }
  if (out != nullptr) *out = base + offset;
  return 0;
}

// The reverse of rfxLINK. The return code is 0 even when no link can be made, so callers have to
// test the link itself for 0.
uint32_t rfxSETLINK(rfxCACHE_HANDLE *hCache, const void *Base, const void *Ptr, uint32_t *pLink) {
  if (pLink == nullptr) return 0;
  *pLink = 0;
  if (Ptr == nullptr || hCache == nullptr || hCache->pHeader == nullptr) return 0;
  const rfxCACHE_HEADER *hdr = hCache->pHeader;
  auto p = reinterpret_cast<uintptr_t>(Ptr);
  if (hdr->CacheType != rfxCT_DYNAMIC) {
    *pLink = static_cast<uint32_t>(p - reinterpret_cast<uintptr_t>(Base));
    return 0;
  }
  uint32_t n = blocks_in_use(hdr);
  for (uint32_t i = 0; i < n; ++i) {
    unsigned char *base = block_base(hCache, i);
    // A block this process cannot map is skipped, as the pointer may still lie in another one.
    if (base == nullptr) continue;
    auto b = reinterpret_cast<uintptr_t>(base);
    if (b <= p && p < b + hdr->BlockTable[i].Used) {
      *pLink = (i << 24) + (static_cast<uint32_t>(p - b) & 0xFFFFFFu);
      return 0;
    }
  }
  return 0;
}

// Looks only at blocks already mapped through this handle and maps none itself, so the question
// has no side effects.
uint32_t rfiPointerInCache(rfxCACHE_HANDLE *hCache, const void *Ptr) {
  if (hCache == nullptr || hCache->pHeader == nullptr || Ptr == nullptr) return 0;
  auto p = reinterpret_cast<uintptr_t>(Ptr);
  uint32_t n = blocks_in_use(hCache->pHeader);
  for (uint32_t i = 0; i < n; ++i) {
    auto b = reinterpret_cast<uintptr_t>(hCache->PointerTable[i]);
    if (b != 0 && b <= p && p < b + hCache->pHeader->BlockTable[i].Used) return 1;
  }
  return 0;
}

uint32_t rfiAllocCacheArea(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t /*AreaType*/, uint32_t Size,
                           uint32_t *pLink) {
  TraceGuard tg(trace_id(zvo::fn20::rfiAllocCacheArea), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pLink != nullptr) *pLink = 0;
    if (hCache == nullptr || hCache->pHeader == nullptr || pLink == nullptr)
      return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    // Rounds up to a multiple of 4, so 10 becomes 12. Sizes above 0x1000000 become 0x1000004,
    // which avoids overflow in the addition and is too large for the attempts below.
    uint32_t rounded = Size > 0x1000000u ? 0x1000004u : ((Size + 3u) & ~3u);
    // A freed area must hold its two 4-byte chain links, so even a 1-byte request gets 8.
    if (rounded < 8) rounded = 8;
    CacheLock lock(hCache);
    uint32_t link = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (rounded <= 0x1000000u) {
        // A damaged chain is returned as its own error and not reported as a lack of storage.
        if (uint32_t rc = try_alloc(pWork, hCache, rounded, &link)) return tg.exit(rc);
      }
      // Only an owner gets a second attempt, and only if rfxCheckRegister returns 0. The lock
      // stays held across that call.
      if (link != 0 || attempt > 0 || !is_owner(hCache)) break;
      if (rfxCheckRegister(pWork, hCache) != 0) break;
    }
    if (link == 0) {
      dbg(hCache, "rfiAllocCacheArea : Failed to allocate %d bytes\n", static_cast<int>(rounded));
      record(pWork, rfxRC_NO_STORAGE);
      storage_warning(pWork, hCache);
      return tg.exit(rfxRC_NO_STORAGE);
    }
    g_no_storage = false;
    auto *a = at<rfxAREA>(hCache, link - 4);
    dbg(hCache, "rfiAllocCacheArea : %8ld @ %8x\n", static_cast<long>(a ? a->Size : 0), link);
    *pLink = link;
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(rfxRC_CACHE_ERROR))
}

uint32_t rfiFreeCacheArea(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t /*AreaType*/, uint32_t Link) {
  TraceGuard tg(trace_id(zvo::fn20::rfiFreeCacheArea), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (hCache == nullptr || hCache->pHeader == nullptr) return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    // Callers hold the link behind the Size word, so the area starts 4 bytes earlier and its
    // length need not be passed in. The pointer is not used until Link has been checked to be at
    // least 4.
    auto *a = at<rfxAREA>(hCache, Link - 4);
    if (Link < 4 || a == nullptr) return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    dbg(hCache, "rfiFreeCacheArea : %8ld @ %8ld\n", static_cast<long>(a->Size), static_cast<long>(Link));
    CacheLock lock(hCache);
    return tg.exit(add_free_chain(pWork, hCache, a));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(rfxRC_CACHE_ERROR))
}

// Until the end, each failure frees the handle through the unique_ptr, but the shared memory set
// has to be disconnected by hand. The caller's pointer is set only on success.
uint32_t rfxConnectCache(cccWORK *pWork, rfxCACHE_HANDLE **phCache, uint32_t Owner) {
  TraceGuard tg(trace_id(zvo::fn20::rfxConnectCache), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr || phCache == nullptr) return tg.exit(rfxRC_CACHE_ERROR);
    void *mem = nullptr;
    if (uint32_t rc = xcsGetMem(kComponent, zvo::fn20::rfxConnectCache, sizeof(rfxCACHE_HANDLE), xcsGM_ZERO, &mem))
      return tg.exit(record(pWork, rc));
    std::unique_ptr<rfxCACHE_HANDLE, void (*)(rfxCACHE_HANDLE *)> h(
        static_cast<rfxCACHE_HANDLE *>(mem), [](rfxCACHE_HANDLE *p) { xcsFreeMem(kComponent, p); });
    std::memset(h.get(), 0, sizeof(rfxCACHE_HANDLE));
    h->hSharedMemSet = NULL_HSHMEMS;
    h->hObjRepository = -1;
    // With a system or null subpool, the connection's own subpool is used if it can be queried,
    // and pWork keeps it after this call.
    if ((xcsIsSystemSubpool(pWork->Subpool) || xcsIsNullSubpool(pWork->Subpool)) &&
        pWork->hConn != cccNO_CONNECTION) {
      int32_t cc = 0, reason = 0;
      HSUBPOOL sp{};
      lpiQueryHpool(pWork->hConn, &sp, &cc, &reason);
      if (cc != KVCC_FAILED) pWork->Subpool = sp;
    }
    HSHMEMB block0 = NULL_HSHMEMB;
    uint32_t rc = xcsConnectSharedMem(pWork->Subpool, rfxCACHE_SET_NAME, 3, &h->hSharedMemSet, &block0,
                                      &h->hCacheMutex);
    if (rc != 0 && rc != xcsRC_ALREADY_CONNECTED)
      return tg.exit(record(pWork, rfxRC_CACHE_ERROR, static_cast<int32_t>(rc)));
    h->pHeader = static_cast<rfxCACHE_HEADER *>(xcsHSHMEMBtoPTRFn(block0));
    // The block must be large enough for a whole header before any field of it is read.
    if (h->pHeader == nullptr || xcsQueryMemBlockSize(block0) < sizeof(rfxCACHE_HEADER)) {
      xcsDisconnectSharedMem(h->hSharedMemSet);
      return tg.exit(record(pWork, rfxRC_CACHE_ERROR, static_cast<int32_t>(xcsRC_SET_DAMAGED)));
    }
    // Anyone but an owner is turned away until the header is marked available.
    if (Owner == 0 && (h->pHeader->HeaderFlags & rfxHF_AVAILABLE) == 0) {
      xcsDisconnectSharedMem(h->hSharedMemSet);
      return tg.exit(rfxRC_CACHE_ERROR);
    }
    // Must be set before the allocation below, which finds block 0 through this table.
    h->PointerTable[0] = h->pHeader;
    // The flag goes into the shared header, where other processes may be changing other bits,
    // hence the atomic update.
    if (std::getenv("KELVANEDBG") != nullptr) __atomic_fetch_or(&h->pHeader->HeaderFlags, rfxHF_DEBUG, __ATOMIC_SEQ_CST);
    {
      CacheLock lock(h.get());
      uint32_t link = 0;
      rc = rfiAllocCacheArea(pWork, h.get(), 1, 28 + 4 * rfxREG_INITIAL_SLOTS, &link);
      if (rc == 0) {
        auto *r = at<rfxREGISTRATION>(h.get(), link);
        std::memset(r, 0, 28 + 4 * rfxREG_INITIAL_SLOTS);
        uint32_t pid = 0, len = sizeof pid;
        if (xcsQueryValueForSubpool(pWork->Subpool, xcsQV_PROCESS_ID, &pid, &len) != 0)
          pid = static_cast<uint32_t>(getpid());
        r->Pid = pid;
        r->Size = rfxREG_INITIAL_SLOTS;
        r->MaxRegs = rfxREG_INITIAL_MAX;
        // The three list heads: empty circular lists.
        for (int32_t head = -1; head >= -3; --head) {
          // The heads sit at the end of the slots, four apart: -1 is at Size-4 and -3 at Size-12.
          // An empty list points to its own head in both directions.
          auto *s = reinterpret_cast<rfxSET *>(&r->Slots[r->Size + 4 * head]);
          s->Start = s->End = 0;
          s->Next = s->Prev = head;
        }
        // Takes over the old head before the header points here, so the registrations already
        // chained stay reachable.
        r->Next = h->pHeader->Registrations;
        h->pHeader->Registrations = link;
        h->pRegs = r;
      }
    }
    if (rc != 0) {
      xcsDisconnectSharedMem(h->hSharedMemSet);
      return tg.exit(rc);
    }
    *phCache = h.release();
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, rfxRC_CACHE_ERROR)))
}

uint32_t rfxDisconnectCache(cccWORK *pWork, rfxCACHE_HANDLE *hCache) {
  TraceGuard tg(trace_id(zvo::fn20::rfxDisconnectCache), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (hCache == nullptr) return tg.exit(rfxRC_CACHE_ERROR);
    if (hCache->hObjRepository != -1 && pWork != nullptr) {
      int32_t cc = 0, reason = 0;
      KVHOBJ obj = static_cast<KVHOBJ>(hCache->hObjRepository);
      KVCLOSE(pWork->hConn, &obj, 0, &cc, &reason);
      hCache->hObjRepository = -1;
    }
    {
      // The lock has its own scope because its destructor uses the handle and the mutex, so it
      // must end before the set is disconnected and the handle freed.
      CacheLock lock(hCache);
      // A lost registration is reported with dumps, but the disconnect goes on so that the process
      // still gives up its resources.
      if (!unlink_registration(pWork, hCache)) {
        xcsDUMPPTR d[2]{};
        xcsBuildDumpPtr(&d[0], "Cache Handle", hCache, sizeof *hCache);
        xcsBuildDumpPtr(&d[1], "Registration Area (not in chain)", hCache->pRegs,
                        hCache->pRegs ? 28 + 4 * rfxREG_INITIAL_SLOTS : 0);
        failure(zvo::fn20::rfxDisconnectCache, 0, rfxRC_REGISTRATION_LOST, {d[0], d[1]});
      }
      hCache->pRegs = nullptr;
    }
    // This code is returned at the end, but the message buffer and handle are freed whatever it
    // is, so the caller must not use the handle again.
    uint32_t rc = xcsDisconnectSharedMem(hCache->hSharedMemSet);
    rfiFreeMsgBuffer(pWork, hCache);
    xcsFreeMem(kComponent, hCache);
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(rfxRC_CACHE_ERROR))
}

}  // extern "C"
