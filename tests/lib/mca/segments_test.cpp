// Error data of STATUS and HEARTBEAT segments: what this side tells its
// partner for each pending code, and what a partner's error data becomes
// here, read in the partner's byte order and never past the segment.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "zvo/comms.h"
#include "zvo/mca.h"

namespace {

// Bytes of a segment built by hand, independently of the library.
struct Seg {
  std::vector<unsigned char> b;
  bool be = false;
  // The buffer is 64 bytes whatever length says, so a test can place data behind the segment's
  // stated end. The length field is high byte first even in a little-endian segment; big_endian
  // governs just put and get.
  Seg(uint8_t type, uint32_t length, bool big_endian = false) : b(64, 0), be(big_endian) {
    std::memcpy(b.data(), "TSH ", 4);
    b[4] = static_cast<unsigned char>(length >> 24);
    b[5] = static_cast<unsigned char>(length >> 16);
    b[6] = static_cast<unsigned char>(length >> 8);
    b[7] = static_cast<unsigned char>(length);
    b[8] = big_endian ? 1 : 2;
    b[9] = type;
  }
  void put(size_t off, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[off + i] = static_cast<unsigned char>(be ? v >> (24 - 8 * i) : v >> (8 * i));
  }
  uint32_t get(size_t off) const {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= uint32_t{b[off + i]} << (be ? 24 - 8 * i : 8 * i);
    return v;
  }
};

class ErrorSegmentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rrxERROR e{};
    ASSERT_EQ(cccAllocWork(&e, &work_), 0u);
  }
  void TearDown() override { cccFreeWork(&work_); }
  // Sets up the error that rriMakeErrorSegment is to report. Other fields of the block keep their
  // values.
  void pending(uint32_t code, int32_t rc1 = 0, int32_t rc2 = 0) {
    work_->ErrorBlock.RetCode = code;
    work_->ErrorBlock.rc1 = rc1;
    work_->ErrorBlock.rc2 = rc2;
  }
  cccWORK *work_ = nullptr;
};

TEST_F(ErrorSegmentTest, PendingCodesBecomeTheWireCodesThePartnerKnows) {
  // Lengths are 28 plus the error data: 8 bytes for its own length and the code, or 12 with a
  // value. Where the value comes from depends on the code: 0x20009505 with 999 and 5 sends rc1,
  // giving 21 and 999, while 0x20009526 with 17 and 42 sends rc2, giving 4 and 42. For 0x20009504
  // even the wire code is rc1.
  struct Case {
    uint32_t pending;
    int32_t rc1, rc2;
    uint32_t length, code, value;
  } cases[] = {
      {0x00009545u, 0, 0, 36, 8, 0},      {0x10009528u, 0, 0, 36, 7, 0},   {0x10009542u, 0, 0, 36, 5, 0},
      {0x20009190u, 0, 0, 36, 23, 0},     {0x20009494u, 12, 77, 40, 12, 77}, {0x20009502u, 0, 0, 36, 2, 0},
      {0x20009504u, 10, 4, 40, 10, 4},    {0x20009505u, 999, 5, 40, 21, 999}, {0x20009508u, 0, 0, 36, 3, 0},
      {0x20009509u, 0, 0, 36, 6, 0},      {0x20009511u, 0, 0, 36, 6, 0},   {0x20009513u, 0, 0, 36, 22, 0},
      {0x20009514u, 0, 0, 36, 22, 0},     {0x20009519u, 0, 0, 36, 1, 0},   {0x20009526u, 17, 42, 40, 4, 42},
      {0x20009534u, 0, 0, 36, 22, 0},     {0x20009536u, 0, 0, 36, 23, 0},  {0x20009565u, 0, 0, 36, 6, 0},
      {0x20009573u, 0, 0, 36, 22, 0},
  };
  for (const Case &c : cases) {
    for (uint8_t type : {rriSEG_STATUS, rriSEG_HEARTBEAT}) {
      Seg s(type, 28);
      s.put(36, 0xDEADBEEF);  // ErrorValue is cleared whatever follows
      pending(c.pending, c.rc1, c.rc2);
      // len goes in as the bare header's length and comes back grown by the error data.
      uint32_t len = 28;
      EXPECT_EQ(rriMakeErrorSegment(work_, &len, s.b.data()), 0u);
      EXPECT_EQ(len, c.length) << std::hex << c.pending;
      EXPECT_EQ(s.get(28), c.length - 28) << std::hex << c.pending;
      EXPECT_EQ(s.get(32), c.code) << std::hex << c.pending;
      EXPECT_EQ(s.get(36), c.value) << std::hex << c.pending;
    }
  }
}

TEST_F(ErrorSegmentTest, OtherSegmentsAndOtherCodesAreLeftAsTheyAre) {
  // The pending code does have a wire code, so the segment type alone must be what stops the error
  // data.
  for (uint8_t type : {rriSEG_INITIAL, rriSEG_MESSAGE, rriSEG_SECURITY, rriSEG_PING}) {
    Seg s(type, 28);
    pending(0x20009519u);
    uint32_t len = 28;
    rriMakeErrorSegment(work_, &len, s.b.data());
    EXPECT_EQ(len, 28u);
    EXPECT_EQ(s.get(32), 0u);
  }
  Seg s(rriSEG_STATUS, 28);
  // Here the type is right but this code has no wire form, so the segment stays a bare header.
  pending(0x20009503u);
  uint32_t len = 28;
  rriMakeErrorSegment(work_, &len, s.b.data());
  EXPECT_EQ(len, 28u);
}

TEST_F(ErrorSegmentTest, PartnerErrorsMapToThisSidesCodes) {
  // The partner's code and value normally land in rc1 and rc2, as 10 and 4 do for 0x20009523. Code
  // 21 differs: rc1 stays 0 for this side's own wrap and the partner's goes to rc2. Several wire
  // codes share one result, such as 6 and 9, so the mapping cannot be turned round.
  struct Case {
    uint32_t code, value, error_length, rc;
    int32_t rc1, rc2;
  } cases[] = {
      {1, 0, 8, 0x20009520u, 0, 0},   {2, 0, 8, 0x20009547u, 0, 0},   {3, 0, 8, 0x20009524u, 0, 0},
      {5, 0, 8, 0x20009525u, 0, 0},   {6, 0, 8, 0x20009527u, 0, 0},   {9, 0, 8, 0x20009527u, 0, 0},
      {7, 0, 8, 0x10009528u, 0, 0},   {23, 0, 8, 0x10009528u, 0, 0},  {8, 0, 8, 0x00009545u, 0, 0},
      {10, 4, 12, 0x20009523u, 10, 4}, {19, 7, 12, 0x20009523u, 19, 7}, {22, 0, 8, 0x20009558u, 0, 0},
      // The value counts only when the error length says it is there.
      {15, 9, 8, 0x20009523u, 15, 0}, {21, 500, 8, 0x20009505u, 0, 0}, {21, 500, 12, 0x20009505u, 0, 500},
      // Not errors.
      {0, 0, 8, 0, 0, 0},             {20, 0, 8, 0, 0, 0},            {24, 0, 8, 0, 0, 0},
  };
  // Each case runs in both byte orders; an analysis that ignored the marker at offset 8 would see
  // code 1 as 0x01000000.
  for (bool be : {false, true}) {
    for (const Case &c : cases) {
      Seg s(rriSEG_STATUS, 40, be);
      s.b[10] = rriTSH_ERROR | rriTSH_CLOSE;
      s.put(28, c.error_length);
      s.put(32, c.code);
      s.put(36, c.value);
      // The block is emptied first, since a case that is no error expects RetCode 0 and would
      // otherwise see the code of the case before.
      work_->ErrorBlock = rrxERROR{};
      EXPECT_EQ(rriAnalyseErrorSegment(work_, 40, s.b.data()), c.rc) << c.code << (be ? " big" : " little");
      EXPECT_EQ(work_->ErrorBlock.RetCode, c.rc) << c.code;
      if (c.rc != 0) {
        EXPECT_EQ(work_->ErrorBlock.rc1, c.rc1) << c.code;
        EXPECT_EQ(work_->ErrorBlock.rc2, c.rc2) << c.code;
      }
    }
  }
}

TEST_F(ErrorSegmentTest, ShortOrForeignSegmentsCarryNoError) {
  Seg s(rriSEG_STATUS, 28);
  s.b[10] = rriTSH_ERROR;
  s.put(28, 8);
  s.put(32, 1);
  // Only the header, or too little to hold the code: nothing read past the
  // segment's own length.
  for (uint32_t len : {28u, 29u, 33u, 35u}) {
    work_->ErrorBlock = rrxERROR{};
    EXPECT_EQ(rriAnalyseErrorSegment(work_, len, s.b.data()), 0u) << len;
    EXPECT_EQ(work_->ErrorBlock.RetCode, 0u);
  }
  // 36 is the first length that holds the whole code, 28 plus 8, so the very bytes ignored above
  // now count.
  EXPECT_EQ(rriAnalyseErrorSegment(work_, 36, s.b.data()), 0x20009520u);
  Seg m(rriSEG_MESSAGE, 40);
  m.put(28, 8);
  m.put(32, 1);
  work_->ErrorBlock = rrxERROR{};
  EXPECT_EQ(rriAnalyseErrorSegment(work_, 40, m.b.data()), 0u);
}

TEST_F(ErrorSegmentTest, EachSideReportsAFailureInItsOwnTerms) {
  // Runs the two functions back to back: 0x20009519 goes out as wire code 1 and comes back as
  // 0x20009520. A change to one table without the other breaks a pair here.
  const struct {
    uint32_t here, there;
  } pairs[] = {{0x20009519u, 0x20009520u}, {0x20009508u, 0x20009524u}, {0x10009542u, 0x20009525u},
               {0x20009502u, 0x20009547u}, {0x20009513u, 0x20009558u}, {0x20009536u, 0x10009528u}};
  for (const auto &p : pairs) {
    Seg s(rriSEG_STATUS, 28);
    pending(p.here);
    uint32_t len = 28;
    rriMakeErrorSegment(work_, &len, s.b.data());
    // One work plays both sides, so the sender's code must go before the receiving half runs.
    work_->ErrorBlock = rrxERROR{};
    EXPECT_EQ(rriAnalyseErrorSegment(work_, len, s.b.data()), p.there) << std::hex << p.here;
  }
}

}  // namespace
