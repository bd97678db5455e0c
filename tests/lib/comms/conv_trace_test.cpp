// The comms trace ring, its safety for secrets, the FAP trace line and
// the segment names.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "lib/comms/conv.h"
#include "tests/lib/comms/conv_support.h"
#include "zvo/comms.h"
#include "zvo/trace.h"

namespace {

using convtest::PrivateRoot;

// One decoded entry. offset is where its header starts in the ring's area. size is the room it
// takes, header and filler included, so it can exceed length + 12: 10 bytes of data take 24.
struct Entry {
  uint32_t offset, size, length, type;
  std::vector<unsigned char> data;
};

// Walks the chain from Oldest as a dump would, checking every rule of the
// layout on the way.
std::vector<Entry> walk(const cciCOMMS_TRACE *ring) {
  // Offsets in the ring count from the first byte after its header structure, so Oldest 0 is ring
  // + 1.
  const auto *a = reinterpret_cast<const unsigned char *>(ring + 1);
  const uint32_t n = ring->Capacity;
  const uint32_t end = ring->Used < n ? ring->Used : n;
  std::vector<Entry> out;
  uint32_t off = ring->Oldest, walked = 0;
  while (walked < end) {
    // Headers are read in one piece, without wrapping, so 12 bytes must remain before the end.
    // EXPECT does not stop the walk; the break keeps the copies inside the area.
    EXPECT_LE(off, n - 12) << "a header within the last 12 bytes";
    if (off > n - 12) break;
    Entry e{off, 0, 0, 0, {}};
    std::memcpy(&e.size, a + off, 4);
    std::memcpy(&e.length, a + off + 4, 4);
    std::memcpy(&e.type, a + off + 8, 4);
    EXPECT_GT(e.size, 12u);
    EXPECT_LE(e.length + 12, e.size);
    // A size of zero would leave off and walked where they are and loop forever, so a bad entry
    // ends the walk and the sum check below fails.
    if (e.size <= 12 || e.length + 12 > e.size) break;
    // Data, unlike the header, may run over the end, hence the modulo on each byte.
    for (uint32_t i = 0; i < e.length; ++i) e.data.push_back(a[(off + 12 + i) % n]);
    walked += e.size;
    off = (off + e.size) % n;
    out.push_back(e);
  }
  EXPECT_EQ(walked, end);
  // In a full ring the newest entry ends exactly where the oldest begins; a partly filled one has
  // free room there.
  if (ring->Used >= n) {
    EXPECT_EQ(off, ring->Oldest);
  }
  return out;
}

// The seed shifts the start, and i >> 8 changes the sequence every 256 bytes, so data shifted by a
// whole 256 does not compare equal.
std::vector<unsigned char> pattern(uint32_t seed, uint32_t len) {
  std::vector<unsigned char> v(len);
  for (uint32_t i = 0; i < len; ++i) v[i] = static_cast<unsigned char>(seed * 37 + i * 11 + (i >> 8));
  return v;
}

class Ring : public ::testing::Test {
 protected:
  // The conversation is a zeroed structure without a transport; the tests set nothing in it but
  // CommsTraceSize. The ring itself hangs from the work and is made by the first record.
  void SetUp() override {
    rrxERROR e{};
    ASSERT_EQ(cccAllocWork(&e, &work), 0u);
    std::memset(&conv, 0, sizeof conv);
  }
  void TearDown() override { cccFreeWork(&work); }
  uint32_t record(const std::vector<unsigned char> &data, uint32_t type = cciCT_SENT) {
    return cciCommsTrace(work, &conv, type, data.data(), static_cast<int32_t>(data.size()));
  }

  PrivateRoot root;
  cccWORK *work = nullptr;
  ccxCONV conv;
};

TEST_F(Ring, SmallSizeIsRaisedAndALargeEntryTakesTheWholeRing) {
  conv.CommsTraceSize = 50;
  ASSERT_EQ(record(pattern(1, 10)), 0u);
  ASSERT_NE(work->pCommsTrace, nullptr);
  EXPECT_EQ(std::memcmp(work->pCommsTrace->EyeCatcher, "CCTR", 4), 0);
  EXPECT_EQ(work->pCommsTrace->Capacity, 100u);
  // The raised size is written back to the conversation, so later records see 100 and not 50.
  EXPECT_EQ(conv.CommsTraceSize, 100);

  // 12 + 10 is rounded up to 24 and 12 + 40 makes 52, so 76 of the 100 bytes are in use.
  ASSERT_EQ(record(pattern(2, 40)), 0u);  // fits beside the first
  EXPECT_EQ(walk(work->pCommsTrace).size(), 2u);

  // 12 + 76 is 88, and the 12 bytes left could hold no more than a bare header. The entry takes
  // them as filler: size 100, length still 76.
  const auto big = pattern(3, 76);
  ASSERT_EQ(record(big), 0u);
  const auto entries = walk(work->pCommsTrace);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].size, 100u);
  EXPECT_EQ(entries[0].length, 76u);
  EXPECT_EQ(entries[0].data, big);

  const auto huge = pattern(4, 500);
  ASSERT_EQ(record(huge), 0u);
  const auto tail = walk(work->pCommsTrace);
  ASSERT_EQ(tail.size(), 1u);
  // Data larger than the ring keeps its end: 100 - 12 leaves room for the last 88 of 500 bytes.
  EXPECT_EQ(tail[0].data, std::vector<unsigned char>(huge.end() - 88, huge.end()));
}

TEST_F(Ring, WrappingEntryIsSplitAndTheOldestAreReclaimed) {
  conv.CommsTraceSize = 1000;
  std::vector<std::vector<unsigned char>> recorded;
  for (uint32_t i = 0; i < 9; ++i) {  // nine entries of 100 bytes: 900 in use
    recorded.push_back(pattern(i, 88));
    ASSERT_EQ(record(recorded.back()), 0u);
  }
  ASSERT_EQ(work->pCommsTrace->Used, 900u);
  recorded.push_back(pattern(99, 200));
  ASSERT_EQ(record(recorded.back(), cciCT_RECEIVED), 0u);

  const cciCOMMS_TRACE *ring = work->pCommsTrace;
  EXPECT_EQ(ring->Used, 1000u);
  // The new entry needs 212 bytes from 900 on and so ends at 112. The entry at 100 gets a new
  // header at 112, which costs it 12 more bytes: size 200 - 112 = 88, data 76.
  EXPECT_EQ(ring->Oldest, 112u);  // the first entry went, the second lost its front
  const auto entries = walk(ring);
  ASSERT_EQ(entries.size(), 9u);
  EXPECT_EQ(entries.front().size, 88u);
  EXPECT_EQ(entries.front().length, 76u);
  EXPECT_EQ(entries.front().data, std::vector<unsigned char>(recorded[1].end() - 76, recorded[1].end()));
  const Entry &newest = entries.back();
  EXPECT_EQ(newest.offset, 900u);
  EXPECT_EQ(newest.size, 212u);
  EXPECT_EQ(newest.type, cciCT_RECEIVED);
  EXPECT_EQ(newest.data, recorded.back());  // 88 bytes behind the header, 112 at the start
}

TEST_F(Ring, RandomSequenceKeepsTheMostRecentDataInOrder) {
  // The fixed seed lets a failing round be repeated with the same build.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 20; ++round) {
    const int32_t size = 100 + static_cast<int32_t>(rng() % 900);
    conv.CommsTraceSize = size;  // a new size replaces the ring on the next record
    std::vector<std::vector<unsigned char>> recorded;
    for (int i = 0; i < 200; ++i) {
      // Lengths run from 1 to the full ring size, so some records exceed the size - 12 bytes that
      // fit and are stored as a tail.
      const uint32_t len = 1 + rng() % static_cast<uint32_t>(size / ((rng() % 4) + 1));
      recorded.push_back(pattern(static_cast<uint32_t>(round * 1000 + i), len));
      ASSERT_EQ(record(recorded.back(), i % 2 ? cciCT_RECEIVED : cciCT_SENT), 0u);
      ASSERT_EQ(work->pCommsTrace->Capacity, static_cast<uint32_t>(size));
      const auto entries = walk(work->pCommsTrace);
      ASSERT_FALSE(entries.empty());
      // The chain is the latest records, oldest first; only the oldest may
      // have lost its front, and only the newest may be a tail of its data.
      const size_t k = entries.size();
      ASSERT_LE(k, recorded.size());
      for (size_t j = 0; j < k; ++j) {
        // Entry j of k is the record k - j places from the end: with 200 records and 3 entries,
        // entry 0 is record 197.
        const auto &want = recorded[recorded.size() - k + j];
        const auto &got = entries[j].data;
        // This has to stop the test: a longer entry would put the iterator below before the start
        // of want.
        ASSERT_LE(got.size(), want.size());
        if (j == 0 || j + 1 == k) {
          EXPECT_TRUE(std::equal(got.begin(), got.end(), want.end() - static_cast<long>(got.size())))
              << "round " << round << " record " << i << " entry " << j;
        } else {
          EXPECT_EQ(got, want) << "round " << round << " record " << i << " entry " << j;
        }
      }
    }
  }
}

TEST_F(Ring, SizeZeroReleasesTheRingAndEmptyDataRecordsNothing) {
  conv.CommsTraceSize = 200;
  ASSERT_EQ(record(pattern(1, 20)), 0u);
  ASSERT_NE(work->pCommsTrace, nullptr);
  const uint32_t used = work->pCommsTrace->Used;
  // Zero and negative lengths count as success but leave the ring untouched.
  EXPECT_EQ(cciCommsTrace(work, &conv, cciCT_SENT, "x", 0), 0u);
  EXPECT_EQ(cciCommsTrace(work, &conv, cciCT_SENT, "x", -5), 0u);
  EXPECT_EQ(work->pCommsTrace->Used, used);

  const uint32_t mem = work->MemUsed;
  conv.CommsTraceSize = 0;
  // Setting the size to zero frees nothing by itself; the next record call does, and the work's
  // memory count drops with it.
  EXPECT_EQ(record(pattern(2, 20)), 0u);
  EXPECT_EQ(work->pCommsTrace, nullptr);
  EXPECT_LT(work->MemUsed, mem);
  EXPECT_EQ(cciCommsTrace(nullptr, &conv, cciCT_SENT, "abc", 3), 0u);
}

TEST_F(Ring, PasswordsAndSecurityDataNeverReachTheRing) {
  conv.CommsTraceSize = 4000;
  std::vector<unsigned char> uid(56, 0);
  std::memcpy(uid.data(), "TSH ", 4);
  uid[9] = 8;  // USERID
  // The user id fills bytes 28 + 4 to 43 and the password bytes 44 to 55, twelve each.
  std::memcpy(uid.data() + 28, "UID alice       s3cretpass! ", 28);
  ASSERT_EQ(record(uid), 0u);
  std::vector<unsigned char> sec(48, 'K');
  std::memcpy(sec.data(), "TSH ", 4);
  sec[9] = 6;  // SECURITY
  ASSERT_EQ(record(sec), 0u);

  const auto entries = walk(work->pCommsTrace);
  ASSERT_EQ(entries.size(), 2u);
  const std::string u(entries[0].data.begin(), entries[0].data.end());
  EXPECT_EQ(u.find("s3cret"), std::string::npos);
  EXPECT_EQ(u.substr(28, 16), "UID alice       ");  // the user id stays
  EXPECT_EQ(u.substr(44, 12), std::string(12, ' '));
  EXPECT_EQ(std::string(entries[1].data.begin() + 32, entries[1].data.end()), std::string(16, ' '));
  // The blanking is done on the ring's copy, because the caller still has to send the real
  // password.
  EXPECT_EQ(std::string(uid.begin() + 44, uid.begin() + 50), "s3cret");  // the caller's data as it was
}

TEST_F(Ring, ChainCheckShowsTheEntries) {
  conv.CommsTraceSize = 200;
  work->WorkFlags |= cccWF_DEBUG;
  work->DebugOptions = 0x40;  // d
  testing::internal::CaptureStdout();
  record(pattern(1, 10));
  record(pattern(2, 20));
  const std::string out = testing::internal::GetCapturedStdout();
  // The check prints [Oldest,Used], then size(length)@offset for each entry, then the sum of the
  // sizes, which should equal Used: 24 + 32 = 56.
  EXPECT_NE(out.find("[0,24]24(10)@0,= 24\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[0,56]24(10)@0,32(20)@24,= 56\n"), std::string::npos) << out;
}

// Names are padded to 11 characters so trace columns line up. Codes 10 and 140 lie just past known
// ones, and 161 and 177 share one name, unlike 129 and 145, which differ in the arrow.
TEST(SegmentNames, ByType) {
  struct {
    int type;
    const char *name;
  } cases[] = {{1, "INITIAL    "}, {9, "HEARTBEAT  "}, {4, "MESSAGE    "}, {129, ">KVCONN    "},
               {139, ">KVBACK    "}, {145, "<KVCONN    "}, {155, "<KVBACK    "}, {161, ">XAStart   "},
               {177, ">XAStart   "}, {170, ">XAComplete"}, {186, ">XAComplete"}, {0, "????       "},
               {10, "????       "}, {140, "????       "}, {255, "????       "}};
  for (const auto &c : cases) EXPECT_STREQ(Segment(static_cast<uint8_t>(c.type)), c.name) << c.type;
}

TEST(FapLine, MessageSegmentOfTheSecondThread) {
  rrxERROR e{};
  cccWORK *work = nullptr;
  ASSERT_EQ(cccAllocWork(&e, &work), 0u);
  xihTHREAD_ENTRY entry{};
  entry.ThreadNumber = 12;
  work->pThreadEntry = &entry;
  work->WorkFlags |= cccWF_SECOND_THREAD | cccWF_DEBUG;
  work->DebugOptions = 0x800;
  // Byte 9 holds the type, 4 for MESSAGE, and bytes 12 to 19 come out as the LUWID.
  unsigned char seg[28] = {'T', 'S', 'H', ' ', 0, 0, 0x10, 0, 2, 4, 0x30, 0,
                           0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
  testing::internal::CaptureStdout();
  // The length printed is the one passed, not that of the array: 4096 for a 28-byte header. A
  // fourth argument of 1 gives the outward arrow, 0 the inward one.
  FapTrace(8, 7, work, 1, seg, 4096);
  FapTrace(8, 8, work, 0, seg, 28);
  work->DebugOptions = 0x01;
  FapTrace(8, 8, work, 0, seg, 28);  // without the letter f: nothing
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "[12s] --> MESSAGE     [ 4096] LUWID[0123456789ABCDEF] fl\n"
            "[12s] <-- MESSAGE     [   28] LUWID[0123456789ABCDEF] fl\n");
  // The entry is a local of this test, so the work must let go of it before it is freed.
  work->pThreadEntry = nullptr;
  cccFreeWork(&work);
}

}  // namespace
