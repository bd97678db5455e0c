// Layouts that cross a library or a process boundary.
#include <gtest/gtest.h>

#include <cstddef>

#include "zvo/comms.h"

// Pins sizes and offsets to literal byte counts, so a changed member fails here before separately
// built code misreads a block. Sizes that depend on pointers are tested apart.
TEST(FrameLayout, FixedBlocksAreTheSameOnEveryBuild) {
  EXPECT_EQ(sizeof(rrxERROR), 792u);
  EXPECT_EQ(sizeof(ccxTRANSPORT_PARMS), 524u);
  EXPECT_EQ(sizeof(cccCONFIG), 64u);
  EXPECT_EQ(offsetof(ccxTRANSPORT_PARMS, Lu62.Password), 508u);
  EXPECT_EQ(ccxTCP_STANZA_OFFSET + 4 * ccxTCP_STANZA_WORDS, offsetof(ccxTRANSPORT_PARMS, Tcp.Reserved2));
}

TEST(FrameLayout, HeaderSizeFollowsThePointerWidth) {
  EXPECT_EQ(cccMEM_HEADER_SIZE, sizeof(void *) == 4 ? 12u : 16u);
  if (sizeof(void *) == 4) {
    EXPECT_EQ(sizeof(cccWORK), 1120u);
    EXPECT_EQ(sizeof(rrxMSG_INSERTS), 24u);
  }
}
