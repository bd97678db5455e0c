// Enciphering of saved channel data: the cipher against the standard's
// values, the product's key schedule, the NUL rules and the key setting.
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/channel/channel_internal.h"
#include "lib/channel/cipher.h"
#include "lib/comms/work.h"
#include "tests/lib/channel/test_support.h"
#include "tests/support/qm_fixture.h"
#include "zvo/channel.h"

namespace {

using Block = std::array<unsigned char, 8>;

// Sixteen hex digits become eight bytes, two digits to a byte: "1334..." starts with 0x13, 0x34.
// The text must hold at least 16 characters, because each pair is copied without looking for the
// end of the string.
Block hex_block(const char *hex) {
  Block b{};
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(std::stoul(std::string(hex + 2 * i, 2), nullptr, 16));
  return b;
}

// The tests below share the process-wide Key and one of them overwrites it, so the fixture copies
// it before each test and puts it back afterwards, even when an assertion ends the test early.
class Enciphering : public ::testing::Test {
 protected:
  void SetUp() override {
    zvo::comms::init_work(&work_);
    std::memcpy(saved_key_, Key, 8);
  }
  void TearDown() override { std::memcpy(Key, saved_key_, 8); }
  chtest::TempRoot root_;
  cccWORK work_;
  unsigned char saved_key_[8];
};

TEST_F(Enciphering, TheCipherIsTheStandardOneWithTheProductsKeySchedule) {
  // The standard's worked example, with the published key schedule.
  Block key = hex_block("133457799BBCDFF1"), plain = hex_block("0123456789ABCDEF"), out{}, back{};
  auto published = zvo::channel::make_round_keys(key.data(), zvo::channel::published_pc1());
  zvo::channel::encipher_block(published, plain.data(), out.data());
  EXPECT_EQ(out, hex_block("85E813540F0AB405"));
  zvo::channel::decipher_block(published, out.data(), back.data());
  EXPECT_EQ(back, plain);

  // The product's table reads key bit 12 where the published one reads
  // bit 4: with the default key (bit 4 clear, bit 12 set) the ciphertext
  // differs, and bit 4 is never used.
  key = hex_block("4c91a07be3d25f68");
  // Bits are counted from 1 at the top of the first byte. 0x4c is 0100 1100, so bit 4 is 0; 0x91
  // is 1001 0001, so bit 12 is 1. The two tables therefore pick different values from this key.
  published = zvo::channel::make_round_keys(key.data(), zvo::channel::published_pc1());
  auto product = zvo::channel::make_round_keys(key.data(), zvo::channel::product_pc1());
  Block other{};
  zvo::channel::encipher_block(published, plain.data(), out.data());
  zvo::channel::encipher_block(product, plain.data(), other.data());
  EXPECT_NE(other, out);
  Block key_bit4 = key;
  // 0x10 in the first byte is bit 4. Comparing the round keys instead of one ciphertext shows that
  // the bit has no effect for any plaintext.
  key_bit4[0] ^= 0x10;
  auto same = zvo::channel::make_round_keys(key_bit4.data(), zvo::channel::product_pc1());
  EXPECT_EQ(same.k, product.k);
}

TEST_F(Enciphering, SaveAndRestoreWorkInPlaceBlockByBlock) {
  // Three blocks of eight. "secret" starts at byte 12, so it straddles the second and third blocks
  // and the search below covers both.
  std::string data = "USER1       secret12    ";
  ASSERT_EQ(data.size(), 24u);
  std::string buf = data;
  ASSERT_EQ(raiSaveData(buf.data(), 24, &work_), 0u);
  EXPECT_NE(buf, data);
  EXPECT_EQ(buf.find("secret"), std::string::npos);
  // Blocks are independent: changing the last block changes only it.
  std::string buf2 = data;
  // Byte 23 lies in the third block, bytes 16 to 23, so the first 16 bytes of both ciphertexts
  // must agree.
  buf2[23] = 'X';
  ASSERT_EQ(raiSaveData(buf2.data(), 24, &work_), 0u);
  EXPECT_EQ(buf.substr(0, 16), buf2.substr(0, 16));
  EXPECT_NE(buf.substr(16), buf2.substr(16));
  ASSERT_EQ(raiRestoreData(buf.data(), 24, &work_), 0u);
  EXPECT_EQ(buf, data);

  // A length of zero succeeds and leaves the buffer as it was.
  EXPECT_EQ(raiSaveData(buf.data(), 0, &work_), 0u);
  EXPECT_EQ(buf, data);
}

TEST_F(Enciphering, ALengthNotAMultipleOfEightChangesNothing) {
  // 20 and 7 leave part of a block over; -8 divides evenly but is refused as well, because it is
  // negative.
  for (int32_t len : {20, 7, -8}) {
    std::string buf = "USER1       secret12    ";
    // A fresh work area for each length keeps an error code left by the previous round from
    // satisfying the last check.
    zvo::comms::init_work(&work_);
    EXPECT_EQ(raiSaveData(buf.data(), len, &work_), 0x20809700u) << len;
    EXPECT_EQ(raiRestoreData(buf.data(), len, &work_), 0x20809700u) << len;
    EXPECT_EQ(buf, "USER1       secret12    ");
    EXPECT_EQ(work_.ErrorBlock.RetCode, 0x20809700u);
  }
}

TEST_F(Enciphering, BytesAfterANulAreEncipheredAsZeros) {
  Block with_nul = {'a', 'b', 0, 'c', 'd', 'e', 'f', 'g'};
  Block b = with_nul;
  ASSERT_EQ(raiSaveData(b.data(), 8, &work_), 0u);
  ASSERT_EQ(raiRestoreData(b.data(), 8, &work_), 0u);
  // The letters c to g behind the NUL are lost for good: they went into the cipher as zeros, so
  // zeros come back.
  EXPECT_EQ(b, (Block{'a', 'b', 0, 0, 0, 0, 0, 0}));

  Block blanks;
  blanks.fill(' ');
  b = blanks;
  ASSERT_EQ(raiSaveData(b.data(), 8, &work_), 0u);
  // A block of blanks is enciphered like other data, not passed over as empty.
  EXPECT_NE(b, blanks);
  ASSERT_EQ(raiRestoreData(b.data(), 8, &work_), 0u);
  EXPECT_EQ(b, blanks);

  // A ciphertext holding a zero byte still deciphers from all 8 bytes.
  bool found = false;
  // Roughly one ciphertext in 32 has a zero among its eight bytes, so 2000 plaintexts are ample.
  // "pw100000" to "pw101999" are exactly eight characters long, which the copy below relies on.
  for (int i = 0; i < 2000 && !found; ++i) {
    std::string plain = "pw" + std::to_string(100000 + i);
    Block p{};
    std::memcpy(p.data(), plain.data(), 8);
    Block c = p;
    ASSERT_EQ(raiSaveData(c.data(), 8, &work_), 0u);
    if (std::memchr(c.data(), 0, 8) == nullptr) continue;
    found = true;
    // The NUL rule belongs to saving only. If restoring applied it too, the bytes after the zero
    // would be dropped and the plaintext could not come back.
    ASSERT_EQ(raiRestoreData(c.data(), 8, &work_), 0u);
    EXPECT_EQ(c, p);
  }
  EXPECT_TRUE(found);
}

TEST_F(Enciphering, DataReadsBackOnlyWithTheSameKey) {
  std::string data = "USER1   ", buf = data;
  ASSERT_EQ(raiSaveData(buf.data(), 8, &work_), 0u);
  Key[7] ^= 0x02;  // the lowest bit of each byte is never used
  std::string other = buf;
  // Restoring with a different key still returns 0; the change of key shows only in the data.
  ASSERT_EQ(raiRestoreData(other.data(), 8, &work_), 0u);
  EXPECT_NE(other, data);
  Key[7] ^= 0x02;
  ASSERT_EQ(raiRestoreData(buf.data(), 8, &work_), 0u);
  EXPECT_EQ(buf, data);

  // A key with a zero byte is refused, and the data left alone.
  Key[3] = 0;
  buf = data;
  // The refusal comes from the save itself, so a key that turns bad after loading is caught too.
  EXPECT_EQ(raiSaveData(buf.data(), 8, &work_), 0x20009580u);
  EXPECT_EQ(buf, data);
}

TEST(KeySetting, ParsesSixteenHexDigitsWithoutAZeroByte) {
  struct Case {
    const char *text;
    bool ok;
  } cases[] = {
      {"4c91a07be3d25f68", true}, {"4C91A07BE3D25F68", true}, {"4c91a07be3d25f6", false},
      {"4c91a07be3d25f681", false}, {"4c91a07be3d25fg8", false}, {"4c91a000e3d25f68", false},
      {"", false},
  };
  for (const Case &c : cases) {
    // The array is filled with ones to expose a partial result. In "4c91a07be3d25fg8" the bad
    // digit is in the last byte, so storing bytes while parsing would already have put 0x4c into
    // key[0].
    unsigned char key[8] = {1, 1, 1, 1, 1, 1, 1, 1};
    EXPECT_EQ(zvo::channel::parse_key(c.text, key), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(key[0], 1) << "a refused key changes nothing";
    }
  }
  unsigned char key[8];
  ASSERT_TRUE(zvo::channel::parse_key(raiKEY_DEFAULT, key));
  const unsigned char expected[8] = {0x4c, 0x91, 0xa0, 0x7b, 0xe3, 0xd2, 0x5f, 0x68};
  EXPECT_EQ(std::memcmp(key, expected, 8), 0);
}

// Run in a new process by the test below, with the setting in its
// environment from the start.
TEST(KeySettingChild, KeyIsTheSettings) {
  const char *expect = std::getenv("CHTEST_EXPECT_KEY");
  // In an ordinary run of the whole binary the variable is absent and the test skips itself.
  if (expect == nullptr) GTEST_SKIP() << "only run by KeySetting.ComesFromTheEnvironmentAtLoad";
  cccWORK work;
  zvo::comms::init_work(&work);
  unsigned char buf[8] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
  if (std::string(expect) == "refused") {
    EXPECT_EQ(raiSaveData(buf, 8, &work), 0x20009580u);
    return;
  }
  unsigned char key[8];
  ASSERT_TRUE(zvo::channel::parse_key(expect, key));
  // Key is compared before the first save, so it must already hold the setting by then.
  EXPECT_EQ(std::memcmp(Key, key, 8), 0);
  EXPECT_EQ(raiSaveData(buf, 8, &work), 0u);
}

TEST(KeySetting, ComesFromTheEnvironmentAtLoad) {
  for (auto [setting, expect] : {std::pair{"0102030405060708", "0102030405060708"},
                                 std::pair{"01020304050607", "refused"},
                                 std::pair{"0102030400060708", "refused"}}) {
    std::string output;
    // The program starts itself again with only the child test selected. A skipped test also exits
    // with 0, so CHTEST_EXPECT_KEY has to be passed or the child would check nothing. The refused
    // settings are one byte short and one with a zero fifth byte.
    EXPECT_EQ(zvo::test::run_program("/proc/self/exe", {"--gtest_filter=KeySettingChild.*"}, &output,
                                     {{raiKEY_VARIABLE, setting}, {"CHTEST_EXPECT_KEY", expect}}),
              0)
        << setting << "\n"
        << output;
  }
}

}  // namespace
