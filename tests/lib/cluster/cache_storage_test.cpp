// The storage layer: connecting, links, the allocator and block growth.
#include <filesystem>
#include <fstream>

#include "tests/lib/cluster/cluster_support.h"

using namespace clutest;
using zvo::cluster::CacheLayout;

namespace {

// Checks the cluster cache's storage layer through real connections. A test makes a private cache
// set with CacheEnv, a Work structure and usually a Connection, then calls the link, allocation
// and free functions and reads the cache header to see what they did. The declaration order
// matters, because destructors run in reverse: the connection goes first, then the work structure,
// then the set. In a dynamic cache a link holds the block number in its top byte and the offset in
// the low 24 bits. An area's link points just past its 4-byte size word.
TEST(CacheConnect, NonOwnerWaitsForAvailabilityOwnerDoesNot) {
  CacheLayout layout;
  layout.available = false;
  CacheEnv env("QMC", layout);
  ASSERT_EQ(env.rc(), 0u);
  Work w(env.qm());
  rfxCACHE_HANDLE *h = nullptr;
  EXPECT_EQ(rfxConnectCache(w, &h, 0), rfxRC_CACHE_ERROR);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(w->ErrorBlock.RetCode, 0u);  // refused quietly
  Connection owner(w, 1);
  ASSERT_EQ(owner.rc, 0u);
  ASSERT_NE(owner.h->pRegs, nullptr);
  EXPECT_EQ(owner.h->pRegs->Size, 64u);
  EXPECT_EQ(owner.h->pRegs->MaxRegs, 52u);
  EXPECT_EQ(owner.h->pRegs->Pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(zvo::cluster::link_of(owner.h, owner.h->pRegs), owner.h->pHeader->Registrations);
}

TEST(CacheConnect, MissingSetIsReportedWithThePlatformCode) {
  // A data root without a CacheEnv, so connecting finds no set; unlike the quiet refusal above,
  // this failure must fill the error block.
  zvo::test::TempRoot root;
  Work w("QMNONE");
  rfxCACHE_HANDLE *h = nullptr;
  EXPECT_EQ(rfxConnectCache(w, &h, 0), rfxRC_CACHE_ERROR);
  EXPECT_EQ(w->ErrorBlock.RetCode, rfxRC_CACHE_ERROR);
  EXPECT_EQ(static_cast<uint32_t>(w->ErrorBlock.rc1), xcsRC_NO_SUCH_SET);
}

TEST(CacheConnect, DisconnectUnchainsTheRegistrationArea) {
  CacheEnv env;
  Work w(env.qm());
  Connection a(w, 0);
  uint32_t first = a.h->pHeader->Registrations;
  {
    Connection b(w, 0);
    ASSERT_EQ(b.rc, 0u);
    // A new registration area goes in at the head of the chain, and b's destructor at the closing
    // brace must bring the head back to a's area.
    EXPECT_NE(a.h->pHeader->Registrations, first);
  }
  EXPECT_EQ(a.h->pHeader->Registrations, first);
}

TEST(CacheLinks, DynamicLinkBounds) {
  CacheEnv env;
  Work w(env.qm());
  Connection c(w, 1);
  ASSERT_EQ(c.rc, 0u);
  rfxCACHE_HEADER *hdr = c.h->pHeader;
  // Starts non-null so that the null expected below can only have been written by rfxLINK.
  void *p = reinterpret_cast<void *>(1);
  EXPECT_EQ(rfxLINK(c.h, hdr, 0, &p), 0u);
  EXPECT_EQ(p, nullptr);
  uint32_t size = hdr->BlockTable[0].Size;
  // A link just past the last byte of the block is still accepted; one byte more is refused and
  // clears the pointer.
  EXPECT_EQ(rfxLINK(c.h, hdr, size, &p), 0u);
  EXPECT_EQ(p, reinterpret_cast<unsigned char *>(hdr) + size);
  EXPECT_EQ(rfxLINK(c.h, hdr, size + 1, &p), rfxRC_BAD_LINK);
  EXPECT_EQ(p, nullptr);
  // Blocks count from 0, so the number in use is the first block number that does not exist. With
  // one block the link is 0x01000004.
  EXPECT_EQ(rfxLINK(c.h, hdr, hdr->NumberOfBlocksInUse << 24 | 4, &p), rfxRC_BAD_LINK);
  uint32_t link = 7;
  EXPECT_EQ(rfxSETLINK(c.h, hdr, nullptr, &link), 0u);
  EXPECT_EQ(link, 0u);
  int outside = 0;
  rfxSETLINK(c.h, hdr, &outside, &link);
  EXPECT_EQ(link, 0u);
  uint32_t area = 0;
  ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, 100, &area), 0u);
  void *q = nullptr;
  ASSERT_EQ(rfxLINK(c.h, hdr, area, &q), 0u);
  rfxSETLINK(c.h, hdr, q, &link);
  EXPECT_EQ(link, area);
  EXPECT_TRUE(rfiPointerInCache(c.h, q));
  EXPECT_FALSE(rfiPointerInCache(c.h, &outside));
}

TEST(CacheLinks, StaticLinksAreSignedOffsetsFromTheBase) {
  CacheLayout layout;
  layout.cache_type = rfxCT_STATIC;
  CacheEnv env("QMC", layout);
  Work w(env.qm());
  Connection c(w, 1);
  ASSERT_EQ(c.rc, 0u);
  rfxCACHE_HEADER *hdr = c.h->pHeader;
  void *p = nullptr;
  // Here the link is an offset from the base passed in, and the end of the block is refused, where
  // a dynamic cache accepts it.
  EXPECT_EQ(rfxLINK(c.h, hdr, hdr->BlockTable[0].Size, &p), rfxRC_BAD_LINK);
  // The base lies 4096 bytes into the block so that -16 stays inside it, at offset 4080.
  unsigned char *base = reinterpret_cast<unsigned char *>(hdr) + 4096;
  EXPECT_EQ(rfxLINK(c.h, base, static_cast<uint32_t>(-16), &p), 0u);
  EXPECT_EQ(p, base - 16);
  uint32_t link = 0;
  rfxSETLINK(c.h, base, base - 16, &link);
  EXPECT_EQ(static_cast<int32_t>(link), -16);
}

TEST(CacheAllocator, SizesRoundToWordsAndSmallLeftoversStayInside) {
  CacheEnv env;
  Work w(env.qm());
  Connection c(w, 1);
  rfxCACHE_HEADER *hdr = c.h->pHeader;
  uint32_t a = 0;
  ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, 229, &a), 0u);
  EXPECT_EQ(zvo::cluster::at<rfxAREA>(c.h, a - 4)->Size, 232u);

  // One pass frees an area of free_size bytes and asks for request bytes. It expects an area whose
  // Size is handed, and a new free area of remainder bytes, 0 meaning none.
  struct Case {
    uint32_t free_size, request, handed, remainder;
  } cases[] = {
      {400, 300, 400, 0},    // 100 more than asked: handed out whole
      {404, 300, 300, 100},  // 104 more: split, the rest keeps 104 - 4 = 100 data bytes
  };
  for (const Case &k : cases) {
    // A pass must leave the free chains empty, or the next could be served from an older area than
    // the one it freed.
    uint32_t area = 0, fence = 0;
    ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, k.free_size, &area), 0u);
    ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, 16, &fence), 0u);  // keeps it from merging with the high-water mark
    ASSERT_EQ(rfiFreeCacheArea(w, c.h, 0, area), 0u);
    uint32_t again = 0;
    ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, k.request, &again), 0u);
    EXPECT_EQ(again, area) << k.free_size;
    EXPECT_EQ(zvo::cluster::at<rfxAREA>(c.h, again - 4)->Size, k.handed) << k.free_size;
    if (k.remainder) {
      // The free chains link to the size word itself, so 4 is not subtracted here as it is for an
      // allocated area.
      auto *rest = zvo::cluster::at<rfxAREA>(c.h, hdr->FreeSizeChain);
      ASSERT_NE(rest, nullptr);
      EXPECT_EQ(rest->Size, k.remainder);
      EXPECT_GE(rest->Size, 100u);
      uint32_t tmp = 0;
      rfiAllocCacheArea(w, c.h, 0, rest->Size, &tmp);  // take it out of the way
    } else {
      EXPECT_EQ(hdr->FreeSizeChain, 0u);
    }
  }
}

TEST(CacheAllocator, FreeingBetweenTwoFreeAreasMergesAllThree) {
  CacheEnv env;
  Work w(env.qm());
  Connection c(w, 1);
  rfxCACHE_HEADER *hdr = c.h->pHeader;
  // The fourth area stays allocated, which keeps the merged one apart from the unused space behind
  // it.
  uint32_t l[4];
  for (uint32_t &x : l) ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, 200, &x), 0u);
  ASSERT_EQ(rfiFreeCacheArea(w, c.h, 0, l[0]), 0u);
  ASSERT_EQ(rfiFreeCacheArea(w, c.h, 0, l[2]), 0u);
  ASSERT_EQ(rfiFreeCacheArea(w, c.h, 0, l[1]), 0u);
  auto *a = zvo::cluster::at<rfxAREA>(c.h, hdr->FreeOffsetChain);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(hdr->FreeOffsetChain, l[0] - 4);
  // The size words of the second and third areas become data bytes: 600 + 8 = 608.
  EXPECT_EQ(a->Size, 3u * 200 + 2 * 4);
  EXPECT_EQ(a->NextOffset, 0u);
  EXPECT_EQ(hdr->FreeSizeChain, hdr->FreeOffsetChain);
}

TEST(CacheAllocator, DynamicBlocksGrowGeometricallyWithinLimits) {
  CacheLayout layout;
  layout.block0_size = 0x10000;
  CacheEnv env("QMC", layout);
  Work w(env.qm());
  Connection c(w, 1);
  rfxCACHE_HEADER *hdr = c.h->pHeader;
  uint32_t link = 0;
  // Each request is too big for what is left: a new block each time.
  ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, 0x20000, &link), 0u);
  // Block 1 has 0x100000 - 0x20004 = 0xDFFFC bytes left, too few for 0xF0000. Block 2 then has
  // 0x10FFFC left, too few for 0x1F0000.
  ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, 0xF0000, &link), 0u);
  ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, 0x1F0000, &link), 0u);
  EXPECT_EQ(hdr->NumberOfBlocksInUse, 4u);
  EXPECT_EQ(hdr->BlockTable[1].Size, 0x100000u);
  EXPECT_EQ(hdr->BlockTable[2].Size, 0x200000u);
  EXPECT_EQ(hdr->BlockTable[3].Size, 0x400000u);
  EXPECT_EQ(link >> 24, 3u);
  // A request larger than any block can never be served, and adds nothing.
  EXPECT_EQ(rfiAllocCacheArea(w, c.h, 0, 0x1000000, &link), rfxRC_NO_STORAGE);
  EXPECT_EQ(link, 0u);
  EXPECT_EQ(w->ErrorBlock.RetCode, rfxRC_NO_STORAGE);
  EXPECT_EQ(hdr->NumberOfBlocksInUse, 4u);
  // One just big enough for a 16 MiB block fits in a new one.
  ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, 0x1000000 - 4, &link), 0u);
  // With its size word the request fills the block exactly, so growth goes straight from 4 MiB to
  // 16 MiB.
  EXPECT_EQ(hdr->BlockTable[4].Size, 0x1000000u);
}

TEST(CacheAllocator, StaticCacheFailsWhenBlockZeroIsFull) {
  CacheLayout layout;
  layout.cache_type = rfxCT_STATIC;
  layout.block0_size = 0x8000;
  CacheEnv env("QMC", layout);
  Work w(env.qm());
  Connection c(w, 0);
  uint32_t link = 0;
  // Read after connecting, because the connection's registration area already takes space in block
  // 0. A request for all of left fails for want of the 4-byte size word; left - 4 fills the block
  // to its end.
  uint32_t left = c.h->pHeader->BlockTable[0].Size - c.h->pHeader->BlockTable[0].Used;
  EXPECT_EQ(rfiAllocCacheArea(w, c.h, 0, left, &link), rfxRC_NO_STORAGE);
  ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, left - 4, &link), 0u);
  EXPECT_EQ(c.h->pHeader->BlockTable[0].Used, c.h->pHeader->BlockTable[0].Size);
  EXPECT_EQ(c.h->pHeader->NumberOfBlocksInUse, 1u);
}

}  // namespace

namespace {

// Lines naming a message in every log under the data root.
int logged(const std::string &root, const std::string &id) {
  int n = 0;
  std::error_code ec;
  // With ec passed, a root that cannot be opened gives an empty walk and a count of 0.
  for (auto &f : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (!f.is_regular_file() || f.path().extension() != ".LOG") continue;
    std::ifstream in(f.path());
    std::string line;
    while (std::getline(in, line))
      if (line.find(id) != std::string::npos) ++n;
  }
  return n;
}

TEST(CacheAllocator, TheFullCacheWarningIsShownOncePerRunOfFailures) {
  CacheLayout layout;
  layout.cache_type = rfxCT_STATIC;
  layout.block0_size = 0x8000;
  CacheEnv env("QMC", layout);
  Work w(env.qm());
  Connection c(w, 0);
  uint32_t link = 0;
  // 0x8000 bytes is the size of the whole block, so this can never fit. The second failure adds no
  // warning; the small allocation that succeeds ends the run, and the next failure warns again.
  // CacheEnv resets the warning state, so earlier tests have no effect on the counts.
  EXPECT_EQ(rfiAllocCacheArea(w, c.h, 0, 0x8000, &link), rfxRC_NO_STORAGE);
  EXPECT_EQ(rfiAllocCacheArea(w, c.h, 0, 0x8000, &link), rfxRC_NO_STORAGE);
  EXPECT_EQ(logged(env.root(), "DZO9500"), 1);
  ASSERT_EQ(rfiAllocCacheArea(w, c.h, 0, 16, &link), 0u);
  EXPECT_EQ(rfiAllocCacheArea(w, c.h, 0, 0x8000, &link), rfxRC_NO_STORAGE);
  EXPECT_EQ(logged(env.root(), "DZO9500"), 2);
}

}  // namespace
