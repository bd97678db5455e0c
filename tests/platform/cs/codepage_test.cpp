/*
 * Converts sample texts between numbered code pages with xcsConvertString and checks the bytes,
 * lengths and return codes. The round trips go through the local helper convert, which supplies a
 * roomy output buffer; the in-place and short-buffer cases call the function directly, because
 * there the buffer itself is under test. The last test asks for the kind and width of the pages
 * the round trips use.
 */
#include <string>

#include "tests/platform/cs/cs_fixture.h"

namespace {

std::string convert(uint32_t from, uint32_t to, const std::string &in, uint32_t *rc) {
  std::string out(in.size() * 4 + 8, '\0');
  // len goes in as the room available and comes back as the bytes written: three input bytes get 3
  // * 4 + 8 = 20 bytes of room. After any code but OK or lossy the result is cut to nothing.
  uint32_t len = static_cast<uint32_t>(out.size());
  *rc = xcsConvertString(from, to, in.data(), static_cast<uint32_t>(in.size()), out.data(), &len, 0);
  out.resize(*rc == xcsRC_OK || *rc == xcsRC_CONVERSION_LOSSY ? len : 0);
  return out;
}

TEST(CodePages, RoundTrips) {
  struct Case {
    uint32_t from, to;
    std::string text;
    std::string firstBytes;  // of the converted text
  } cases[] = {
      {819, 500, "Hello, World! \xE4\xF6\xFC 123 [x]", "\xC8\x85\x93"},
      {1208, 1200, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xE6\x97\xA5", std::string("\0G\0r\0\xFC", 6)},
      {850, 37, "ABC abc 0123", "\xC1\xC2\xC3"},
      {437, 1208, "caf\x82", "caf\xC3\xA9"},
  };
  for (const auto &c : cases) {
    uint32_t rc;
    std::string there = convert(c.from, c.to, c.text, &rc);
    ASSERT_EQ(rc, xcsRC_OK) << c.from << "->" << c.to;
    // Checks the forward bytes on their own, since a wrong but reversible mapping would still come
    // back as the same text.
    EXPECT_EQ(there.substr(0, c.firstBytes.size()), c.firstBytes) << c.from << "->" << c.to;
    std::string back = convert(c.to, c.from, there, &rc);
    ASSERT_EQ(rc, xcsRC_OK) << c.to << "->" << c.from;
    EXPECT_EQ(back, c.text) << c.from << "<->" << c.to;
  }
}

TEST(CodePages, InPlaceLossyAndUnsupported) {
  char text[] = "ABC xyz";
  uint32_t len = 7;
  ASSERT_EQ(xcsConvertString(819, 37, text, 7, text, &len, xcsCS_SAME_LENGTH), xcsRC_OK);
  EXPECT_EQ(std::string(text, 3), "\xC1\xC2\xC3");
  EXPECT_EQ(text[3], '\x40');
  ASSERT_EQ(xcsConvertString(37, 819, text, 7, text, &len, xcsCS_SAME_LENGTH), xcsRC_OK);
  EXPECT_EQ(std::string(text, 7), "ABC xyz");
  // The euro sign has no place in 819: replaced, and a warning.
  uint32_t rc;
  // The literal is split before b because a hex escape takes every hex digit that follows, and b
  // is one.
  std::string out = convert(1208, 819, "a\xE2\x82\xAC" "b", &rc);
  EXPECT_EQ(rc, xcsRC_CONVERSION_LOSSY);
  EXPECT_EQ(out, "a\x1A" "b");
  // UTF-8 into the same length as 1200: cut, with the warning.
  char same[4] = {'a', 'b', 'c', 'd'};
  // Four letters need eight bytes in 1200, so only a and b fit, as 00 61 00 62.
  len = 4;
  EXPECT_EQ(xcsConvertString(1208, 1200, same, 4, same, &len, xcsCS_SAME_LENGTH), xcsRC_CONVERSION_LOSSY);
  EXPECT_EQ(std::string(same, 4), std::string("\0a\0b", 4));
  char small[2];
  len = 2;
  // Three letters need six bytes and two are there; without xcsCS_SAME_LENGTH this is an error,
  // not a cut.
  EXPECT_EQ(xcsConvertString(819, 1200, "abc", 3, small, &len, 0), xcsRC_VALUE_TOO_LONG);
  EXPECT_EQ(xcsConvertString(819, 4711, "abc", 3, small, &len, 0), xcsRC_CONVERSION_UNSUPPORTED);
  EXPECT_EQ(xcsCCSIDCompatible(819, 819), xcsRC_OK);
  EXPECT_EQ(xcsCCSIDCompatible(819, 500), xcsRC_CCSIDS_DIFFER);
  EXPECT_EQ(xcsCCSIDCompatible(4711, 500), xcsRC_CONVERSION_UNSUPPORTED);
}

TEST(CodePages, Kinds) {
  struct Kind {
    uint32_t ccsid, kind, width;
  } kinds[] = {{37, xcsCCSID_EBCDIC, 1}, {500, xcsCCSID_EBCDIC, 1}, {819, xcsCCSID_ASCII, 1},
               {850, xcsCCSID_ASCII, 1}, {437, xcsCCSID_ASCII, 1},  {1200, xcsCCSID_UTF16, 2},
               {1208, xcsCCSID_UTF8, 3}};
  for (const auto &k : kinds) {
    uint32_t got[2] = {0, 0};
    ASSERT_EQ(xcsQueryCCSIDType(k.ccsid, got), xcsRC_OK) << k.ccsid;
    EXPECT_EQ(got[0], k.kind) << k.ccsid;
    EXPECT_EQ(got[1], k.width) << k.ccsid;
  }
  uint32_t got[2];
  EXPECT_EQ(xcsQueryCCSIDType(0, got), xcsRC_CONVERSION_UNSUPPORTED);
}

}  // namespace
