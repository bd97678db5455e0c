/*
 * Checks how text fields padded with blanks or NULs are compared, filled and cut, and how integers
 * are stored and loaded in either byte order.
 */
#include <gtest/gtest.h>

#include "lib/common/byte_order.h"
#include "lib/common/fields.h"

namespace {

TEST(Fields, BlankAndNulAreEqualAtTheEnd) {
  struct Case { const char *a; size_t na; const char *b; size_t nb; bool equal; };
  const Case cases[] = {
      {"TO.QM2              ", 20, "TO.QM2\0\0\0\0\0\0\0\0\0\0\0\0\0\0", 20, true},
      {"TO.QM2  ", 8, "TO.QM2", 6, true},
      {"TO.QM2", 6, "TO.QM3", 6, false},
      {"A B ", 4, "A", 1, false},
      {"    ", 4, "\0\0\0\0", 4, true},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(zvo::fields_equal(c.a, c.na, c.b, c.nb), c.equal) << c.a << " vs " << c.b;
  }
}

TEST(Fields, SetPadsAndTruncates) {
  char f[8];
  zvo::set_field(f, "ABC");
  EXPECT_EQ(std::string(f, 8), "ABC     ");
  zvo::set_field(f, "ABCDEFGHIJ");
  // Cut to eight characters, the field has no room for a NUL, so the string is built with an
  // explicit length.
  EXPECT_EQ(std::string(f, 8), "ABCDEFGH");
  EXPECT_EQ(zvo::field_text(f), "ABCDEFGH");
}

TEST(ByteOrder, RoundTripsBothOrders) {
  unsigned char b[4];
  zvo::store_be32(b, 0x01020304);
  EXPECT_EQ(b[0], 1);
  EXPECT_EQ(zvo::load_be32(b), 0x01020304u);
  EXPECT_EQ(zvo::load_le32(b), 0x04030201u);
  zvo::store32(b, 0xA1B2C3D4, false);
  EXPECT_EQ(zvo::load32(b, false), 0xA1B2C3D4u);
  EXPECT_TRUE(zvo::in_bounds(10, 4, 6));
  EXPECT_FALSE(zvo::in_bounds(10, 4, 7));
  EXPECT_FALSE(zvo::in_bounds(10, 11, 0));
  // Adding the two would wrap round to 1 and seem to fit into 10.
  EXPECT_FALSE(zvo::in_bounds(10, 2, SIZE_MAX));
}

}  // namespace
