/*
 * Sets faults by call name with kvzFault and checks which later kvzFaultCheck calls report them.
 * The registry is shared by the process, so each test clears it before and after.
 */
#include <gtest/gtest.h>

#include "zvo/fault.h"

namespace {

TEST(Fault, FailsExactlyTheNthCall) {
  kvzFaultClear();
  kvzFault("xcsGetMem", 3, 1, 2, 2071);
  int32_t cc = 0, reason = 0;
  std::vector<int> hits;
  for (int call = 1; call <= 5; ++call) hits.push_back(kvzFaultCheck("xcsGetMem", &cc, &reason));
  EXPECT_EQ(hits, (std::vector<int>{0, 0, KVZ_FAULT_CC_REASON, 0, 0}));
  EXPECT_EQ(cc, 2);
  EXPECT_EQ(reason, 2071);
  EXPECT_EQ(kvzFaultCheck("KVPUT", &cc, &reason), KVZ_FAULT_NONE);
  kvzFaultClear();
}

TEST(Fault, CountAndCodeForms) {
  kvzFaultClear();
  // From call 2, twice: calls 2 and 3 fail, 1 and 4 pass. The -1 in place of a cc makes the last
  // argument come back as a whole code.
  kvzFault("xcsCreateThread", 2, 2, -1, static_cast<int32_t>(0x20806059u));
  int32_t cc = -7, reason = 0;
  EXPECT_EQ(kvzFaultCheck("xcsCreateThread", &cc, &reason), KVZ_FAULT_NONE);
  EXPECT_EQ(kvzFaultCheck("xcsCreateThread", &cc, &reason), KVZ_FAULT_CODE);
  EXPECT_EQ(static_cast<uint32_t>(reason), 0x20806059u);
  EXPECT_EQ(kvzFaultCheck("xcsCreateThread", &cc, &reason), KVZ_FAULT_CODE);
  EXPECT_EQ(kvzFaultCheck("xcsCreateThread", &cc, &reason), KVZ_FAULT_NONE);
  // A count of 0 sets no limit.
  kvzFault("forever", 1, 0, 2, 2009);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(kvzFaultCheck("forever", &cc, &reason), KVZ_FAULT_CC_REASON);
  kvzFaultClear();
}

}  // namespace
