// Segments and message headers converted between this side's form
// (little-endian, CCSID 850) and a big-endian EBCDIC partner's (CCSID 500,
// encoding 273), checked field by field against bytes written by hand and
// then converted back to the bytes they started as.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "lib/common/byte_order.h"
#include "zvo/comms.h"
#include "zvo/cs.h"
#include "zvo/fault.h"
#include "zvo/kv.h"
#include "zvo/mca.h"

namespace {

using Bytes = std::vector<unsigned char>;

// This side is little-endian in CCSID 850, the partner big-endian in 500. The two differ in byte
// order and in code page, so a field missed by either kind of conversion shows up in a comparison.
constexpr uint16_t kLocal = 850, kRemote = 500;
constexpr uint32_t kRemoteEncoding = 273;

// CCSID 500 for the characters the fixtures use.
Bytes ebcdic(const std::string &s) {
  Bytes out;
  for (char c : s) {
    // A character with no branch below comes out as 0x40, the EBCDIC blank. That is right for a
    // blank, but any other unlisted character, such as the '*' in od(), would give a wrong
    // expected value without warning.
    unsigned char e = 0x40;
    // EBCDIC letters lie in three runs with gaps between them: 'I' is 0xC9 but 'J' is 0xD1, and
    // 'S' starts at 0xE2. Each run therefore needs its own base.
    if (c >= 'A' && c <= 'I') e = static_cast<unsigned char>(0xC1 + (c - 'A'));
    else if (c >= 'J' && c <= 'R') e = static_cast<unsigned char>(0xD1 + (c - 'J'));
    else if (c >= 'S' && c <= 'Z') e = static_cast<unsigned char>(0xE2 + (c - 'S'));
    else if (c >= 'a' && c <= 'i') e = static_cast<unsigned char>(0x81 + (c - 'a'));
    else if (c >= 'j' && c <= 'r') e = static_cast<unsigned char>(0x91 + (c - 'j'));
    else if (c >= 's' && c <= 'z') e = static_cast<unsigned char>(0xA2 + (c - 's'));
    else if (c >= '0' && c <= '9') e = static_cast<unsigned char>(0xF0 + (c - '0'));
    else if (c == '.') e = 0x4B;
    else if (c == '\0') e = 0x00;
    out.push_back(e);
  }
  return out;
}
// Longer text is cut to n as well as shorter text being filled, so a field built with this always
// has its exact width and the offsets behind it hold.
std::string pad(const std::string &s, size_t n) {
  std::string r = s;
  r.resize(n, ' ');
  return r;
}
// There is no bounds check: off + n must lie within b, or the iterators run past its end.
Bytes at(const Bytes &b, size_t off, size_t n) { return Bytes(b.begin() + off, b.begin() + off + n); }
Bytes ascii(const std::string &s) { return Bytes(s.begin(), s.end()); }

// A buffer written in this side's form.
struct Builder {
  // Fields are appended with no alignment padding, so the offset of a field is the sum of the
  // sizes before it. Every gap has to be written out with fill. The methods return the builder
  // itself, which lets a whole structure be one chain.
  Bytes b;
  size_t size() const { return b.size(); }
  Builder &text(const std::string &s, size_t n) {
    std::string p = pad(s, n);
    b.insert(b.end(), p.begin(), p.end());
    return *this;
  }
  Builder &raw(const Bytes &r) {
    b.insert(b.end(), r.begin(), r.end());
    return *this;
  }
  Builder &fill(size_t n, unsigned char v) {
    b.insert(b.end(), n, v);
    return *this;
  }
  // Stored byte by byte as little-endian, so the fixtures do not depend on the byte order of the
  // machine that runs the test.
  Builder &w(uint32_t v) {
    unsigned char x[4];
    zvo::store_le32(x, v);
    return raw(Bytes(x, x + 4));
  }
  Builder &h(uint16_t v) {
    unsigned char x[2];
    zvo::store_le16(x, v);
    return raw(Bytes(x, x + 2));
  }
  Builder &u8(uint8_t v) { return raw(Bytes{v}); }
};

// A transmission segment header; the length is stamped when done.
Builder tsh(uint8_t type, uint8_t flags) {
  // The header takes 28 bytes: the length at 4, byte order at 8, type at 9, flags at 10, LUWID at
  // 12, encoding at 20 and CCSID at 24. Every segment body in these tests starts at offset 28.
  Builder t;
  t.text("TSH ", 4).fill(4, 0).u8(rriBO_LITTLE).u8(type).u8(flags).u8(0);
  // Eight different bytes, 0x11 to 0x88, so that swapping or translating any part of the LUWID
  // would be seen.
  for (int i = 0; i < 8; ++i) t.u8(static_cast<uint8_t>(0x11 * (i + 1)));
  t.w(546).h(kLocal).h(0);
  return t;
}
// The builder is taken by value, so the caller's copy keeps its zero length. The length goes in
// big-endian even though the rest is little-endian, and must be stamped after the last field has
// been added.
Bytes done(Builder t) {
  zvo::store_be32(t.b.data() + 4, static_cast<uint32_t>(t.size()));
  return t.b;
}
// An API flow: TSH, API header (ApiLength big-endian, then CC, reason and
// handle), verb data.
Builder api(uint8_t type, int32_t cc = 0, int32_t reason = 0, uint32_t handle = 0x01020304) {
  // The API header adds 16 bytes to the 28 of the TSH: ApiLength at 28, completion code at 32,
  // reason at 36 and handle at 40. Verb data therefore starts at 44, the base of the offsets in
  // the API cases.
  Builder t = tsh(type, rriTSH_FIRST | rriTSH_LAST);
  t.fill(4, 0).w(static_cast<uint32_t>(cc)).w(static_cast<uint32_t>(reason)).w(handle);
  return t;
}
Bytes done_api(Builder t) {
  // ApiLength counts the whole segment, TSH included, and so equals the segment length that done()
  // stamps next.
  zvo::store_be32(t.b.data() + 28, static_cast<uint32_t>(t.size()));
  return done(std::move(t));
}

// 104 bytes. With the 28 of the TSH and 20 of the message segment header in front, the descriptor
// behind it lands at 152.
void xqh(Builder &t) { t.text("XQH ", 4).w(1).text("TARGET.Q", 48).text("QM2", 48); }
// A version-1 descriptor of format fmt.
void md(Builder &t, const std::string &fmt, uint32_t version = 1) {
  // The sizes add up to 324 bytes for version 1, with the encoding at 24, the CCSID at 28 and the
  // format at 32. These three describe whatever follows the descriptor, so fmt names the next
  // header or the data.
  t.text("MD  ", 4).w(version).w(0).w(8).w(0xFFFFFFFF).w(0).w(546).w(kLocal).text(fmt, 8).w(4).w(1);
  t.fill(24, 0xA1).fill(24, 0xB2).w(0).text("REPLY.Q", 48).text("QM1", 48).text("alice", 12).fill(32, 0xC3);
  t.text("ident", 32).w(6).text("prog", 28).text("20261218", 8).text("12000000", 8).text("orig", 4);
  // The version-2 tail is a 24-byte group id and four integers, 40 bytes in all, which makes the
  // descriptor 364 long.
  if (version == 2) t.fill(24, 0xD4).w(1).w(0).w(0).w(0xFFFFFFFF);
}
void dh(Builder &t, const std::string &fmt) {
  // A fixed part of 48 bytes, then one 96-byte record of object and queue manager name. The length
  // field holds 48 + 96 = 144, and the record count of 1 and offset of 48 must agree with what is
  // appended next.
  t.text("DH  ", 4).w(1).w(48 + 96).w(546).w(kLocal).text(fmt, 8).w(0).w(0).w(1).w(48).w(0);
  t.text("DEST.Q", 48).text("QM3", 48);
}
void mde(Builder &t, const std::string &fmt) {
  // The 72 in the length field is the true size: 32 bytes up to the flags, a 24-byte group id and
  // four integers. A walk uses it to find the next header.
  t.text("MDE ", 4).w(2).w(72).w(546).w(kLocal).text(fmt, 8).w(0).fill(24, 0xE5).w(3).w(0).w(0).w(0xFFFFFFFF);
}
// Six 4-byte fields and a 48-byte name give 72 bytes, the wait interval of 5000 at offset 12 and
// the name at 24.
void gmo(Builder &t) { t.text("GMO ", 4).w(1).w(KVGMO_WAIT).w(5000).w(0).w(0).text("RESOLVED.Q", 48); }
// Eight 4-byte fields and two 48-byte names give 128 bytes, the names starting at 32.
void pmo(Builder &t) { t.text("PMO ", 4).w(1).w(KVPMO_SYNCPOINT).w(0).w(0).w(0).w(0).w(0).text("RQ", 48).text("RQM", 48); }
void od(Builder &t) {
  // 12 bytes, three 48-byte names and a blank 12-byte user field give 168, so the options of an
  // open request follow at 44 + 168 = 212.
  t.text("OD  ", 4).w(1).w(KVOT_Q).text("APP.Q", 48).text("QM1", 48).text("AMQ.*", 48).text("", 12);
}

struct Fixture : ::testing::Test {
  cccWORK *work = nullptr;
  RSES sess{};
  void SetUp() override {
    rrxERROR err{};
    ASSERT_EQ(cccAllocWork(&err, &work), 0u);
    std::memcpy(sess.EyeCatcher, "RSES", 4);
    // Both session CCSIDs are 850. What a segment is converted to is decided by the arguments of
    // each call, 500 in out() and 850 in back(), and not by these fields.
    sess.LocalCCSID = sess.RemoteCCSID = kLocal;
    sess.RemoteEncoding = kRemoteEncoding;
    sess.FapLevel = 7;
    work->pSess = &sess;
  }
  void TearDown() override {
    // A test may end with faults still armed, either by design or because an assertion stopped it
    // early. Clearing them here keeps them from failing later tests. The session is a member of
    // the fixture, so the work is detached from it before being freed.
    kvzFaultClear();
    work->pSess = nullptr;
    cccFreeWork(&work);
  }
  // To the partner's form, and back.
  uint32_t out(Bytes &seg, uint16_t *prior = nullptr) {
    // The segment is converted in place. The last two arguments receive the byte order and CCSID
    // it had before the call, and prior hands that CCSID to a caller who wants it.
    uint8_t bo = 0;
    uint16_t cc = 0;
    uint32_t rc = rriConvert(work, seg.data(), static_cast<uint32_t>(seg.size()), rriBO_BIG, kRemote, &bo, &cc);
    if (prior != nullptr) *prior = cc;
    return rc;
  }
  uint32_t back(Bytes &seg) {
    uint8_t bo = 0;
    uint16_t cc = 0;
    return rriConvert(work, seg.data(), static_cast<uint32_t>(seg.size()), rriBO_LITTLE, kLocal, &bo, &cc);
  }
};

uint32_t be32(const Bytes &b, size_t off) { return zvo::load_be32(b.data() + off); }
uint16_t be16(const Bytes &b, size_t off) { return zvo::load_be16(b.data() + off); }

// One row per segment type. check sees only the partner's form; the common header fields and the
// way back are verified by the test that runs the table. The rows here ignore the session passed
// to build.
struct Case {
  const char *name;
  std::function<Bytes(RSES &)> build;
  std::function<void(const Bytes &)> check;  // the partner's form
};

// Offsets of a first message segment: MSH at 28, the transmission header
// at 48, its descriptor at 152, then the chain.
constexpr size_t kXqh = 48, kMd = 152, kAfterMd = 152 + 324;

const Case kCases[] = {
    {"initial",
     [](RSES &) {
       Builder t = tsh(rriSEG_INITIAL, rriTSH_CONFIRM);
       // The ID starts at 28, which puts the sequence of integers at 38 to 51, the channel name at
       // 52, the CCSID at 74, the queue manager name at 76 and the heartbeat value of 300 at 124.
       t.text("ID  ", 4).u8(7).u8(rriID1_SEQ_NUMBERS).u8(0).u8(0).h(0).h(50).w(32768).w(4194304).w(999999999);
       t.text("TO.QM2", 20).u8(0).u8(0).h(kLocal).text("QM1", 48).w(300).h(0x0102).h(0);
       return done(t);
     },
     [](const Bytes &b) {
       EXPECT_EQ(be16(b, 38), 50);
       EXPECT_EQ(be32(b, 40), 32768u);
       EXPECT_EQ(be32(b, 44), 4194304u);
       EXPECT_EQ(be32(b, 48), 999999999u);
       EXPECT_EQ(be16(b, 74), kLocal) << "the ID's CCSID is a number, not rewritten";
       EXPECT_EQ(be32(b, 124), 300u);
       EXPECT_EQ(be16(b, 128), 0x0102);
       EXPECT_EQ(at(b, 28, 4), ebcdic("ID  "));
       EXPECT_EQ(at(b, 52, 20), ebcdic(pad("TO.QM2", 20)));
       EXPECT_EQ(at(b, 76, 48), ebcdic(pad("QM1", 48)));
     }},
    {"resync",
     [](RSES &) { return done(tsh(rriSEG_RESYNC, rriTSH_CONFIRM).w(16).w(5).fill(8, 0x5A)); },
     [](const Bytes &b) {
       EXPECT_EQ(be32(b, 28), 16u);
       EXPECT_EQ(be32(b, 32), 5u);
       EXPECT_EQ(at(b, 36, 8), Bytes(8, 0x5A));
     }},
    {"status with error data",
     [](RSES &) { return done(tsh(rriSEG_STATUS, rriTSH_ERROR).w(12).w(4).w(9)); },
     [](const Bytes &b) {
       EXPECT_EQ(be32(b, 28), 12u);
       EXPECT_EQ(be32(b, 32), 4u);
       EXPECT_EQ(be32(b, 36), 9u);
     }},
    {"heartbeat header only", [](RSES &) { return done(tsh(rriSEG_HEARTBEAT, 0)); }, [](const Bytes &) {}},
    {"security",
     [](RSES &) { return done(tsh(rriSEG_SECURITY, rriTSH_CONFIRM).w(6).text("secret", 6)); },
     [](const Bytes &b) {
       EXPECT_EQ(be32(b, 28), 6u);
       EXPECT_EQ(at(b, 32, 6), ascii("secret")) << "exit data is the exit's";
     }},
    {"ping body untouched",
     [](RSES &) { return done(tsh(rriSEG_PING, rriTSH_CONFIRM).w(7).text("ABC", 3)); },
     [](const Bytes &b) {
       // Even the length in front of the ping data stays little-endian, in contrast to the
       // security segment, whose length is swapped although its data is left alone.
       EXPECT_EQ(zvo::load_le32(b.data() + 28), 7u);
       EXPECT_EQ(at(b, 32, 3), ascii("ABC"));
     }},
    {"userid",
     [](RSES &) {
       return done(tsh(rriSEG_USERID, rriTSH_CONFIRM).text("UID ", 4).text("bob", 12).text("pw", 12).text("bob.long", 64).fill(40, 0x07));
     },
     [](const Bytes &b) {
       EXPECT_EQ(at(b, 28, 4), ebcdic("UID "));
       EXPECT_EQ(at(b, 32, 12), ebcdic(pad("bob", 12)));
       EXPECT_EQ(at(b, 44, 12), ebcdic(pad("pw", 12)));
       EXPECT_EQ(at(b, 56, 64), ebcdic(pad("bob.long", 64)));
       EXPECT_EQ(at(b, 120, 40), Bytes(40, 0x07));
     }},
    {"first message segment with a chain of headers",
     [](RSES &) {
       Builder t = tsh(rriSEG_MESSAGE, rriTSH_FIRST | rriTSH_LAST);
       // The message segment header is 20 bytes, from 28 to 48, which is where kXqh points.
       t.text("MSH ", 4).w(7).w(0).w(0).w(0);
       xqh(t);
       md(t, "KVHDIST ");
       dh(t, "KVHMDE  ");
       mde(t, "KVSTR   ");
       t.text("hello", 5);
       return done(t);
     },
     [](const Bytes &b) {
       EXPECT_EQ(at(b, 28, 4), ebcdic("MSH "));
       EXPECT_EQ(be32(b, 32), 7u);
       EXPECT_EQ(at(b, kXqh, 4), ebcdic("XQH "));
       EXPECT_EQ(be32(b, kXqh + 4), 1u);
       EXPECT_EQ(at(b, kXqh + 8, 48), ebcdic(pad("TARGET.Q", 48)));
       EXPECT_EQ(be32(b, kMd + 4), 1u);
       EXPECT_EQ(be32(b, kMd + 12), 8u);
       EXPECT_EQ(be32(b, kMd + 16), 0xFFFFFFFFu);
       EXPECT_EQ(at(b, kMd + 32, 8), ebcdic("KVHDIST "));
       EXPECT_EQ(at(b, kMd + 48, 24), Bytes(24, 0xA1)) << "message id is bytes";
       EXPECT_EQ(at(b, kMd + 196, 12), ebcdic(pad("alice", 12)));
       EXPECT_EQ(at(b, kMd + 208, 32), Bytes(32, 0xC3)) << "accounting token is bytes";
       EXPECT_EQ(be32(b, kMd + 272), 6u);
       // The descriptor's fields still describe what follows it: the
       // headers behind it are the loops' to convert, not the segment's.
       EXPECT_EQ(be32(b, kMd + 24), 546u);
       EXPECT_EQ(be32(b, kMd + 28), kLocal);
       // The distribution header is still little-endian with its format in ASCII: a message
       // segment is converted no further than its descriptor.
       EXPECT_EQ(zvo::load_le32(b.data() + kAfterMd + 4), 1u);
       EXPECT_EQ(at(b, kAfterMd + 20, 8), ascii("KVHMDE  "));
     }},
    {"connect request",
     [](RSES &) { return done_api(api(rriSEG_KVCONN).text("QM1", 48).text("app", 28).w(6).fill(32, 0x01).w(1).w(0)); },
     [](const Bytes &b) {
       // 44 bytes of headers, 48 + 28 for the two names, 4 + 32 and two integers of 4 make 164.
       EXPECT_EQ(be32(b, 28), 164u) << "ApiLength stays big-endian";
       EXPECT_EQ(be32(b, 40), 0x01020304u);
       EXPECT_EQ(at(b, 44, 48), ebcdic(pad("QM1", 48)));
       EXPECT_EQ(be32(b, 120), 6u);
       EXPECT_EQ(be32(b, 156), 1u);
     }},
    {"open request and reply",
     [](RSES &) {
       Builder t = api(rriSEG_KVOPEN);
       od(t);
       return done_api(t.w(KVOO_OUTPUT));
     },
     [](const Bytes &b) {
       EXPECT_EQ(at(b, 44, 4), ebcdic("OD  "));
       EXPECT_EQ(be32(b, 52), static_cast<uint32_t>(KVOT_Q));
       EXPECT_EQ(at(b, 56, 48), ebcdic(pad("APP.Q", 48)));
       EXPECT_EQ(be32(b, 44 + 168), static_cast<uint32_t>(KVOO_OUTPUT));
     }},
    {"get reply with message data",
     [](RSES &) {
       Builder t = api(rriSEG_KVGET + rriSEG_API_REPLY, 0, 0);
       md(t, "KVHMDE  ");
       gmo(t);
       Builder data;
       mde(data, "KVSTR   ");
       data.text("abc", 3);
       // The data length of 75 is the 72-byte extension and the 3 bytes of text. It is written in
       // front of the data, so the data is built separately to learn its size.
       return done_api(t.w(static_cast<uint32_t>(data.size())).raw(data.b));
     },
     [](const Bytes &b) {
       // The descriptor starts at 44, so the get options are at 368, the data length at 440 and
       // the data at 444.
       const size_t g = 44 + 324, len = g + 72, data = len + 4;
       EXPECT_EQ(be32(b, 32), 0u);
       EXPECT_EQ(be32(b, g + 12), 5000u);
       EXPECT_EQ(at(b, g + 24, 48), ebcdic(pad("RESOLVED.Q", 48)));
       EXPECT_EQ(be32(b, len), 75u);
       // Unlike a message segment, a get reply has the headers inside its data converted too. The
       // text behind the last header stays as it was, as the final check shows.
       EXPECT_EQ(at(b, data, 4), ebcdic("MDE "));
       EXPECT_EQ(be32(b, data + 4), 2u);
       EXPECT_EQ(at(b, data + 72, 3), ascii("abc"));
     }},
    {"put request",
     [](RSES &) {
       Builder t = api(rriSEG_KVPUT);
       md(t, "KVSTR   ");
       pmo(t);
       return done_api(t.w(3).text("xyz", 3));
     },
     [](const Bytes &b) {
       // The put options start at 368 and take 128 bytes, so the data length is at 496 and the
       // data, which is not converted, at 500.
       const size_t p = 44 + 324;
       EXPECT_EQ(at(b, p, 4), ebcdic("PMO "));
       EXPECT_EQ(be32(b, p + 8), static_cast<uint32_t>(KVPMO_SYNCPOINT));
       EXPECT_EQ(at(b, p + 32, 96), ebcdic(pad("RQ", 48) + pad("RQM", 48)));
       EXPECT_EQ(be32(b, p + 128), 3u);
       EXPECT_EQ(at(b, p + 132, 3), ascii("xyz"));
     }},
    {"inquire reply",
     [](RSES &) { return done_api(api(rriSEG_KVINQ + rriSEG_API_REPLY).w(2).w(1).w(8).w(2).w(2020).w(77).text("ABCDEFGH", 8)); },
     [](const Bytes &b) {
       EXPECT_EQ(be32(b, 44), 2u);
       EXPECT_EQ(be32(b, 60), 2020u);
       EXPECT_EQ(be32(b, 64), 77u);
       EXPECT_EQ(at(b, 68, 8), ebcdic("ABCDEFGH"));
     }},
    {"recover reply",
     [](RSES &) {
       Builder t = api(185, 2);
       t.w(2);
       // Each entry is 4 + 1 + 1 + 8 + 2 = 16 bytes, so the second starts at 48 + 16 = 64. The
       // eight id bytes of the first are at 54 and must not be touched.
       for (int i = 0; i < 2; ++i) t.w(0x100 + static_cast<uint32_t>(i)).u8(4).u8(4).fill(8, 0x33).fill(2, 0);
       return done_api(t);
     },
     [](const Bytes &b) {
       EXPECT_EQ(be32(b, 44), 2u);
       EXPECT_EQ(be32(b, 48), 0x100u);
       EXPECT_EQ(be32(b, 64), 0x101u);
       EXPECT_EQ(at(b, 54, 8), Bytes(8, 0x33));
     }},
    {"complete reply",
     [](RSES &) { return done_api(api(rriSEG_XA_COMPLETE_REPLY).w(5).w(6)); },
     [](const Bytes &b) {
       EXPECT_EQ(be32(b, 44), 5u);
       EXPECT_EQ(be32(b, 48), 6u);
     }},
};

TEST_F(Fixture, EachSegmentTypeGoesToThePartnersFormAndBackUnchanged) {
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // The session is shared by all rows, so its flags are reset before each.
    sess.SessFlags = 0;
    Bytes seg = c.build(sess), original = seg;
    uint16_t prior = 0;
    ASSERT_EQ(out(seg, &prior), 0u);
    EXPECT_EQ(prior, kLocal);
    EXPECT_EQ(at(seg, 0, 4), ebcdic("TSH "));
    EXPECT_EQ(be32(seg, 4), seg.size()) << "SegLength stays big-endian";
    EXPECT_EQ(seg[8], rriBO_BIG);
    EXPECT_EQ(at(seg, 12, 8), at(original, 12, 8)) << "LUWID untouched";
    EXPECT_EQ(be32(seg, 20), 546u);
    EXPECT_EQ(be16(seg, 24), kRemote);
    // Byte 9 is the segment type; types from 129 up carry the API header, whose completion code
    // and reason are at 32 and 36. They are compared by value, since the original holds them
    // little-endian. A header-only segment fails the size test and is left out.
    if (seg.size() > 40 && seg[9] >= 129) {
      EXPECT_EQ(be32(seg, 32), zvo::load_le32(original.data() + 32));
      EXPECT_EQ(be32(seg, 36), zvo::load_le32(original.data() + 36));
    }
    c.check(seg);
    ASSERT_EQ(back(seg), 0u);
    // Comparing every byte also catches fields that no check function names: one converted in just
    // one of the two directions would differ here.
    EXPECT_EQ(seg, original);
  }
}

TEST_F(Fixture, OnlyTheDifferenceThatExistsIsConverted) {
  Builder t = tsh(rriSEG_INITIAL, 0);
  t.text("ID  ", 4).u8(7).u8(0).u8(0).u8(0).h(0).h(50).w(32768).w(4194304).w(999999999);
  t.text("TO.QM2", 20).u8(0).u8(0).h(kLocal).text("QM1", 48).w(300).h(0).h(0);
  const Bytes original = done(t);

  // Byte order only: integers swapped, no text touched, no pair check.
  kvzFault("xcsCCSIDCompatible", 1, 0, -1, static_cast<int32_t>(xcsRC_PAIR_UNSUPPORTED));
  Bytes seg = original;
  uint8_t bo = 0;
  uint16_t ccsid = 0;
  // The target is big-endian but keeps CCSID 850. With the fault armed, a call to the pair check
  // would fail the conversion, so the return of 0 shows that none was made.
  ASSERT_EQ(rriConvert(work, seg.data(), static_cast<uint32_t>(seg.size()), rriBO_BIG, kLocal, &bo, &ccsid), 0u);
  EXPECT_EQ(at(seg, 0, 4), ascii("TSH "));
  EXPECT_EQ(be16(seg, 38), 50);
  EXPECT_EQ(at(seg, 52, 20), ascii(pad("TO.QM2", 20)));
  // The next conversion changes the CCSID and so depends on the pair check, which must work again.
  kvzFaultClear();

  // CCSID only: texts converted, integers left.
  seg = original;
  ASSERT_EQ(rriConvert(work, seg.data(), static_cast<uint32_t>(seg.size()), rriBO_LITTLE, kRemote, &bo, &ccsid), 0u);
  EXPECT_EQ(zvo::load_le16(seg.data() + 24), kRemote);
  EXPECT_EQ(zvo::load_le16(seg.data() + 38), 50);
  EXPECT_EQ(at(seg, 52, 20), ebcdic(pad("TO.QM2", 20)));

  // Neither: the segment comes back as it was.
  seg = original;
  ASSERT_EQ(rriConvert(work, seg.data(), static_cast<uint32_t>(seg.size()), rriBO_LITTLE, kLocal, &bo, &ccsid), 0u);
  EXPECT_EQ(seg, original);
  // The prior byte order and CCSID are reported even when there was nothing to convert.
  EXPECT_EQ(bo, rriBO_LITTLE);
  EXPECT_EQ(ccsid, kLocal);
}

TEST_F(Fixture, TheReverseDirectionOfACheckedPairAsksThePlatformNothing) {
  Bytes seg = done(tsh(rriSEG_STATUS, 0));
  ASSERT_EQ(out(seg), 0u);
  EXPECT_EQ(sess.TargetAscii, 0u);
  // The session keeps the last checked pair, here 850 to 500, together with whether the target is
  // ASCII. The rest of the test relies on this pair being usable in both directions.
  EXPECT_EQ(sess.CacheFromCCSID, kLocal);
  EXPECT_EQ(sess.CacheToCCSID, kRemote);
  // Any further platform check fails: the reply direction must not need one.
  kvzFault("xcsCCSIDCompatible", 1, 0, -1, static_cast<int32_t>(xcsRC_PAIR_UNSUPPORTED));
  kvzFault("xcsQueryCCSIDType", 1, 0, -1, static_cast<int32_t>(xcsRC_PAIR_UNSUPPORTED));
  ASSERT_EQ(back(seg), 0u);
  EXPECT_EQ(sess.TargetAscii, 1u);
  EXPECT_EQ(at(seg, 0, 4), ascii("TSH "));
  // The faults are still armed: after turning the pair round once, going forward again needs no
  // platform check either.
  ASSERT_EQ(out(seg), 0u);
  EXPECT_EQ(sess.TargetAscii, 0u);
}

TEST_F(Fixture, AnUnusablePairIsRecordedAndNotRemembered) {
  Bytes seg = done(tsh(rriSEG_STATUS, 0));
  uint8_t bo;
  uint16_t ccsid;
  // 4321 is no code page the services know.
  EXPECT_EQ(rriConvert(work, seg.data(), 28, rriBO_LITTLE, 4321, &bo, &ccsid), xcsRC_CONVERSION_UNSUPPORTED);
  EXPECT_EQ(work->ErrorBlock.RetCode, 0x20009541u);
  // The two reason fields hold the pair that failed, the CCSID converted from and the one
  // converted to.
  EXPECT_EQ(work->ErrorBlock.rc1, kLocal);
  EXPECT_EQ(work->ErrorBlock.rc2, 4321);
  // The pair is asked about again, not taken from the cache.
  work->ErrorBlock = rrxERROR{};
  // A fresh segment gives the second call the same input whatever the first did to the old one,
  // and the cleared error block proves that the code found afterwards comes from the second call.
  seg = done(tsh(rriSEG_STATUS, 0));
  EXPECT_EQ(rriConvert(work, seg.data(), 28, rriBO_LITTLE, 4321, &bo, &ccsid), xcsRC_CONVERSION_UNSUPPORTED);
  EXPECT_EQ(work->ErrorBlock.RetCode, 0x20009541u);
}

TEST_F(Fixture, AnInitialAnswerRefusingTheCcsidKeepsItsText) {
  Builder t = tsh(rriSEG_INITIAL, rriTSH_ERROR);
  // The byte at 35 holds the error flag that refuses the CCSID. Integers are still swapped, but
  // the text stays in this side's code page, since the partner has just been told that the pair
  // cannot be used.
  t.text("ID  ", 4).u8(7).u8(0).u8(0).u8(rriIDE_CCSID).h(0).h(50).w(32768).w(4194304).w(999999999);
  t.text("TO.QM2", 20).u8(0).u8(0).h(kLocal).text("QM1", 48).w(300).h(0).h(0);
  Bytes seg = done(t);
  ASSERT_EQ(out(seg), 0u);
  EXPECT_EQ(be16(seg, 38), 50);
  EXPECT_EQ(at(seg, 28, 4), ascii("ID  "));
  EXPECT_EQ(at(seg, 52, 20), ascii(pad("TO.QM2", 20)));
}

// Client structures that are not valid give their reasons, and a client
// of version 1 is held to version-1 structures.
TEST_F(Fixture, InvalidClientStructuresGiveTheirReasons) {
  struct Bad {
    const char *name;
    uint8_t flags;  // session flags
    std::function<Bytes()> build;
    uint32_t reason;
  } cases[] = {
      {"descriptor of version 2 from a version-1 client", 0,
       [] {
         // The descriptor is a complete 364 bytes, so the session's missing version-2 flag is the
         // one thing that makes it invalid.
         Builder t = api(rriSEG_KVGET);
         md(t, "KVSTR   ", 2);
         gmo(t);
         return done_api(t.w(100));
       },
       KVRC_MD_ERROR},
      {"get options of version 9", rriSESS_CLIENT_V2,
       [] {
         Builder t = api(rriSEG_KVGET);
         md(t, "KVSTR   ");
         // 72 bytes, as long as valid version-1 options, so the version number is what gets
         // refused and not the size.
         t.text("GMO ", 4).w(9).fill(64, 0);
         return done_api(t.w(100));
       },
       KVRC_GMO_ERROR},
      {"get options cut short", 0,
       [] {
         Builder t = api(rriSEG_KVGET);
         md(t, "KVSTR   ");
         // The options have 28 bytes where version 1 needs 72.
         return done_api(t.text("GMO ", 4).w(1).fill(20, 0));
       },
       KVRC_GMO_ERROR},
      {"object descriptor of version 2 from a version-1 client", 0,
       [] {
         Builder t = api(rriSEG_KVOPEN);
         t.text("OD  ", 4).w(2).fill(192, 0);
         return done_api(t.w(0));
       },
       KVRC_OD_ERROR},
      {"object records beyond the flow", rriSESS_CLIENT_V2,
       [] {
         Builder t = api(rriSEG_KVOPEN);
         // The first 168 bytes are followed by a count of 1000 at 168 and a record offset of 200
         // at 184. The structure itself ends at 200 and just 4 bytes come after it, so the records
         // cannot fit.
         t.text("OD  ", 4).w(2).w(1).fill(156, 0).w(1000).w(0).w(0).w(0).w(200).w(0).w(0).w(0);
         return done_api(t.w(0));
       },
       KVRC_OD_ERROR},
      {"object records by offset and pointer", rriSESS_CLIENT_V2,
       [] {
         Builder t = api(rriSEG_KVOPEN);
         // The records are given both by an offset of 200 and by a pointer of 0x8000. The 96 bytes
         // added next leave room for the one record, so the double location is the only fault.
         t.text("OD  ", 4).w(2).w(1).fill(156, 0).w(1).w(0).w(0).w(0).w(200).w(0).w(0x8000).w(0);
         return done_api(t.fill(96, 0x20).w(0));
       },
       KVRC_PUT_MSG_RECORDS_ERROR},
      {"negative record count", rriSESS_CLIENT_V2,
       [] {
         Builder t = api(rriSEG_KVPUT);
         md(t, "KVSTR   ");
         // The count at offset 128 is -1 when read as signed; read as unsigned it would be a huge
         // number of records.
         t.text("PMO ", 4).w(2).fill(120, 0).w(0xFFFFFFFF).w(0).w(0).w(0).w(0).w(0);
         return done_api(t.w(0));
       },
       KVRC_RECS_PRESENT_ERROR},
      {"transmission header of version 2", 0,
       [] {
         Builder t = tsh(rriSEG_MESSAGE, rriTSH_FIRST | rriTSH_LAST);
         t.text("MSH ", 4).w(1).w(0).w(0).w(0).text("XQH ", 4).w(2).fill(96, 0x20);
         md(t, "KVSTR   ");
         return done(t);
       },
       2260},
      {"descriptor of version 2 in a channel message", 0,
       [] {
         Builder t = tsh(rriSEG_MESSAGE, rriTSH_FIRST | rriTSH_LAST);
         t.text("MSH ", 4).w(1).w(0).w(0).w(0);
         xqh(t);
         md(t, "KVSTR   ", 2);
         return done(t);
       },
       KVRC_MD_ERROR},
  };
  for (const Bad &c : cases) {
    SCOPED_TRACE(c.name);
    sess.SessFlags = c.flags;
    Bytes seg = c.build();
    // The reason comes back as the return value, for the caller to pass on, while the error block
    // stays empty.
    EXPECT_EQ(out(seg), c.reason);
    EXPECT_EQ(work->ErrorBlock.RetCode, 0u) << "a malformed structure is not an error of the channel";
  }
}

TEST_F(Fixture, AGetReplyWhoseHeadersCannotBeConvertedSaysSo) {
  auto reply = [](int32_t cc) {
    Builder t = api(rriSEG_KVGET + rriSEG_API_REPLY, cc, cc == 2 ? 2033 : 0);
    md(t, "KVHMDE  ");
    gmo(t);
    // An extension of version 1 is not valid.
    Builder data;
    // The extension has its full 72 bytes and a matching length; just the version is wrong, so the
    // failure can't come from a size check.
    data.text("MDE ", 4).w(1).w(72).w(546).w(kLocal).text("KVSTR   ", 8).fill(44, 0);
    return done_api(t.w(static_cast<uint32_t>(data.size())).raw(data.b));
  };
  Bytes seg = reply(0);
  // The conversion itself succeeds. The trouble is reported inside the reply: completion code 0
  // becomes 1 and the reason says the data was not converted, so the client still gets its
  // message.
  ASSERT_EQ(out(seg), 0u);
  EXPECT_EQ(be32(seg, 32), 1u);
  EXPECT_EQ(be32(seg, 36), static_cast<uint32_t>(KVRC_NOT_CONVERTED));
  EXPECT_EQ(work->ErrorBlock.RetCode, 0u);

  // A failed get's data is never looked at.
  seg = reply(2);
  const size_t data = 44 + 324 + 72 + 4;
  // The bad extension is the same as before. Unchanged bytes, and the kept code 2 and reason 2033,
  // show that the header walk did not run for a failed get.
  Bytes before = at(seg, data, 72);
  ASSERT_EQ(out(seg), 0u);
  EXPECT_EQ(be32(seg, 32), 2u);
  EXPECT_EQ(be32(seg, 36), 2033u);
  EXPECT_EQ(at(seg, data, 72), before);
}

// The walk over the headers of a message's data, as the loops drive it.
struct Chain : Fixture {
  rriCONVERT_CONTEXT ctx{};
  Bytes data;
  KVMD1 mdesc{};
  // The receiving side: from the partner's form in data to this side's.
  void receiving(const char *format) {
    // A walk moves the context along, its format for one, so every walk starts from a fresh
    // context.
    ctx = rriCONVERT_CONTEXT{};
    ctx.LocalCCSID = kLocal;
    ctx.OuterCCSID = ctx.CurCCSID = kRemote;
    ctx.OuterEncoding = ctx.CurEncoding = kRemoteEncoding;
    std::memcpy(ctx.Format, format, 8);
    ctx.TargetCCSID = kLocal;
    ctx.TargetEncoding = 546;
    // These point at the fields that describe the first header, here in mdesc. When that header is
    // converted the walk writes the target encoding and CCSID through them.
    ctx.pPrevCCSID = &mdesc.CodedCharSetId;
    ctx.pPrevEncoding = &mdesc.Encoding;
    // The byte order in which the fields behind the two pointers are stored. The descriptor is
    // held in this side's order, 546, even when the data behind it is the partner's.
    ctx.PrevFieldsEncoding = 546;
  }
  uint32_t walk(uint32_t mode = rriHDRS_CHANNEL) {
    return rriConvertMsgHdrs(work, mode, &ctx, static_cast<uint32_t>(data.size()), data.data());
  }
};

// The sending side: from this side's form in data to the partner's, with
// the descriptor (in this side's form) in front.
void sending(Chain &c, const char *format) {
  c.ctx = rriCONVERT_CONTEXT{};
  c.ctx.LocalCCSID = kLocal;
  c.ctx.OuterCCSID = c.ctx.CurCCSID = kLocal;
  c.ctx.OuterEncoding = c.ctx.CurEncoding = 546;
  std::memcpy(c.ctx.Format, format, 8);
  c.ctx.TargetCCSID = kRemote;
  c.ctx.TargetEncoding = kRemoteEncoding;
  // The descriptor starts out describing this side's form, so that a rewrite to 273 and 500 by the
  // walk can be seen.
  c.mdesc.Encoding = 546;
  c.mdesc.CodedCharSetId = kLocal;
  c.ctx.pPrevCCSID = &c.mdesc.CodedCharSetId;
  c.ctx.pPrevEncoding = &c.mdesc.Encoding;
  c.ctx.PrevFieldsEncoding = 546;
}

TEST_F(Chain, EachConvertedHeaderIsDescribedByTheOneBeforeIt) {
  Builder t;
  dh(t, "KVHMDE  ");
  mde(t, "KVSTR   ");
  t.text("hello", 5);
  data = t.b;
  const Bytes original = data;
  sending(*this, KVFMT_DIST_HEADER);
  ASSERT_EQ(walk(), 0u);
  // The descriptor in front is stored in this side's order.
  EXPECT_EQ(static_cast<uint32_t>(mdesc.Encoding), kRemoteEncoding);
  EXPECT_EQ(static_cast<uint32_t>(mdesc.CodedCharSetId), kRemote);
  // The length of the distribution header: 48 bytes and one record of 96. The extension begins
  // here.
  const size_t e = 144;
  EXPECT_EQ(at(data, 0, 4), ebcdic("DH  "));
  EXPECT_EQ(be32(data, 8), 144u);
  // The distribution header now says 273 and 500 because the extension behind it was converted.
  // Its own fields are big-endian by then, so the description is stored in that order.
  EXPECT_EQ(be32(data, 12), kRemoteEncoding);
  EXPECT_EQ(be32(data, 16), kRemote);
  EXPECT_EQ(at(data, 20, 8), ebcdic("KVHMDE  "));
  EXPECT_EQ(be32(data, 36), 1u);
  EXPECT_EQ(at(data, 48, 96), ebcdic(pad("DEST.Q", 48) + pad("QM3", 48)));
  // The last header describes the data, which is not converted.
  EXPECT_EQ(be32(data, e + 12), 546u);
  EXPECT_EQ(be32(data, e + 16), kLocal);
  EXPECT_EQ(at(data, e + 20, 8), ebcdic("KVSTR   "));
  EXPECT_EQ(at(data, e + 32, 24), Bytes(24, 0xE5)) << "group id is bytes";
  EXPECT_EQ(be32(data, e + 56), 3u);
  EXPECT_EQ(at(data, e + 72, 5), ascii("hello"));

  // And back on the receiving side.
  receiving(KVFMT_DIST_HEADER);
  // The descriptor still says 273 and 500 from the first walk, so its return to 546 and 850 below
  // is the work of this one.
  ASSERT_EQ(walk(), 0u);
  EXPECT_EQ(data, original);
  EXPECT_EQ(mdesc.Encoding, 546);
  EXPECT_EQ(mdesc.CodedCharSetId, kLocal);
}

TEST_F(Chain, ADeadLetterHeaderIsSteppedOverAndDescribesTheConvertedHeaderBehindIt) {
  // A dead-letter header in the partner's form, written by hand: it is
  // never converted, so it is built big-endian in EBCDIC.
  Builder dlh;
  // 4 + 4 + 164 = 172 bytes. The encoding is at 108, the CCSID at 112 and the format at 116.
  dlh.raw(ebcdic("DLH ")).fill(4, 0).fill(164, 0);
  dlh.b[7] = 1;                                   // version 1, big-endian
  zvo::store_be32(dlh.b.data() + 108, kRemoteEncoding);
  zvo::store_be32(dlh.b.data() + 112, kRemote);
  Bytes fmt = ebcdic("KVHMDE  ");
  std::memcpy(dlh.b.data() + 116, fmt.data(), 8);
  Builder ext;
  mde(ext, "KVSTR   ");
  data = ext.b;
  // A sending walk over the extension alone produces its partner form, which is then put behind
  // the hand-made header.
  sending(*this, KVFMT_MD_EXTENSION);
  ASSERT_EQ(walk(), 0u);
  Bytes tail = data;
  data = dlh.b;
  data.insert(data.end(), tail.begin(), tail.end());
  const Bytes dlh_before = at(data, 0, 172);

  receiving(KVFMT_DEAD_LETTER_HEADER);
  mdesc.Encoding = 546;
  // 1208 is neither side's CCSID, so any write to the descriptor during the walk would replace it
  // visibly.
  mdesc.CodedCharSetId = 1208;
  ASSERT_EQ(walk(), 0u);
  EXPECT_EQ(mdesc.CodedCharSetId, 1208) << "the header before a dead-letter header is not rewritten";
  EXPECT_EQ(at(data, 0, 108), at(dlh_before, 0, 108));
  EXPECT_EQ(zvo::load_be32(data.data() + 108), 546u) << "stored in the dead-letter header's own order";
  EXPECT_EQ(zvo::load_be32(data.data() + 112), kLocal);
  EXPECT_EQ(at(data, 172, 4), ascii("MDE "));
  EXPECT_EQ(zvo::load_le32(data.data() + 172 + 4), 2u);
  // After the walk the context holds the format of the data behind the last header, which tells
  // the caller what remains.
  EXPECT_EQ(std::string(ctx.Format, 8), "KVSTR   ");
}

TEST_F(Chain, UnknownHeadersAreSteppedOverAndTheWalkStopsAtData) {
  // An unknown "KVH" header of 40 bytes, already in this side's form,
  // then an extension; the descriptor says the first is in 850/546.
  Builder t;
  // The fields add up to the 40 in the length field, which is all the walk has to step over a
  // header it does not know. Encoding, CCSID and format sit at 12, 16 and 20.
  t.text("XYZ ", 4).w(1).w(40).w(546).w(kLocal).text("KVHMDE  ", 8).fill(12, 0x44);
  mde(t, "KVSTR   ");
  t.text("data", 4);
  data = t.b;
  const Bytes before = data;
  // The two previous-field pointers stay null: this walk has no descriptor in front of the first
  // header to update.
  ctx = rriCONVERT_CONTEXT{};
  ctx.LocalCCSID = kLocal;
  ctx.OuterCCSID = ctx.CurCCSID = kLocal;
  ctx.OuterEncoding = ctx.CurEncoding = 546;
  std::memcpy(ctx.Format, "KVHXYZ  ", 8);
  ctx.TargetCCSID = kRemote;
  ctx.TargetEncoding = kRemoteEncoding;
  ASSERT_EQ(walk(), 0u);
  // Bytes 0 to 11 and 20 to 39 must be unchanged; the 8 between them are the encoding and CCSID
  // that the walk rewrites, little-endian as the header itself is.
  EXPECT_EQ(at(data, 0, 12), at(before, 0, 12)) << "an unknown header is never converted";
  EXPECT_EQ(at(data, 20, 20), at(before, 20, 20));
  // ... but its fields now describe the converted header behind it.
  EXPECT_EQ(zvo::load_le32(data.data() + 12), kRemoteEncoding);
  EXPECT_EQ(zvo::load_le32(data.data() + 16), kRemote);
  EXPECT_EQ(at(data, 40, 4), ebcdic("MDE "));
  EXPECT_EQ(zvo::load_be32(data.data() + 44), 2u);
  EXPECT_EQ(at(data, 112, 4), ascii("data"));

  // A format that does not begin with "KV" converts nothing.
  data = before;
  std::memcpy(ctx.Format, "MQSTR   ", 8);
  ASSERT_EQ(walk(), 0u);
  EXPECT_EQ(data, before);
}

TEST_F(Chain, InChannelModeAnEmbeddedTransmissionHeaderIsSteppedOver) {
  Builder t;
  xqh(t);
  md(t, "KVHMDE  ");
  mde(t, "KVSTR   ");
  data = t.b;
  const Bytes before = data;
  ctx = rriCONVERT_CONTEXT{};
  ctx.LocalCCSID = kLocal;
  ctx.OuterCCSID = ctx.CurCCSID = kLocal;
  ctx.OuterEncoding = ctx.CurEncoding = 546;
  std::memcpy(ctx.Format, KVFMT_XMIT_Q_HEADER, 8);
  ctx.TargetCCSID = kRemote;
  ctx.TargetEncoding = kRemoteEncoding;
  ASSERT_EQ(walk(rriHDRS_CHANNEL), 0u);
  // The transmission header is 104 bytes and the descriptor's encoding and CCSID lie 24 and 28
  // into it, at 128 and 132. Everything before 128 and from 136 up to the extension at 428 must be
  // unchanged.
  EXPECT_EQ(at(data, 0, 104 + 24), at(before, 0, 104 + 24)) << "transmission header and descriptor unconverted";
  EXPECT_EQ(at(data, 104 + 32, 428 - 136), at(before, 104 + 32, 428 - 136));
  EXPECT_EQ(zvo::load_le32(data.data() + 104 + 24), kRemoteEncoding);
  EXPECT_EQ(zvo::load_le32(data.data() + 104 + 28), kRemote);
  EXPECT_EQ(at(data, 428, 4), ebcdic("MDE "));
  EXPECT_EQ(zvo::load_be32(data.data() + 432), 2u);
}

TEST_F(Chain, HeadersThatDoNotFitTheirDataAreRefused) {
  struct Bad {
    const char *name;
    const char *format;
    std::function<void(Builder &)> build;
    uint32_t reason;
  } cases[] = {
      {"extension cut short", KVFMT_MD_EXTENSION, [](Builder &t) { t.text("MDE ", 4).w(2).w(72).fill(20, 0); }, 2248},
      {"extension shorter than its fields", KVFMT_MD_EXTENSION,
       [](Builder &t) { t.text("MDE ", 4).w(2).w(16).w(546).fill(100, 0); }, 2248},
      {"work header of version 2", KVFMT_WORK_INFO_HEADER,
       [](Builder &t) { t.text("WIH ", 4).w(2).w(120).fill(108, 0); }, 2333},
      {"distribution records beyond the header", KVFMT_DIST_HEADER,
       [](Builder &t) { t.text("DH  ", 4).w(1).w(48).w(546).w(kLocal).text("KVSTR", 8).w(0).w(0).w(3).w(48).w(0); },
       2135},
      {"distribution record count negative", KVFMT_DIST_HEADER,
       [](Builder &t) {
         // Times a 96-byte record, 0x80000000 is a multiple of 2^32, so a size worked out in 32
         // bits would be 0 and seem to fit. The count has to be refused before it is multiplied.
         t.text("DH  ", 4).w(1).w(48).w(546).w(kLocal).text("KVSTR", 8).w(0).w(0).w(0x80000000u).w(48).w(0);
       },
       2135},
      {"dead-letter header cut short", KVFMT_DEAD_LETTER_HEADER, [](Builder &t) { t.text("DLH ", 4).w(1).fill(100, 0); },
       KVRC_DLH_ERROR},
      {"other header longer than the data", "KVHABC  ", [](Builder &t) { t.text("ABC ", 4).w(1).w(4000).fill(40, 0); },
       KVRC_HEADER_ERROR},
      {"other header without room for its format", "KVHABC  ", [](Builder &t) { t.text("ABC ", 4).w(1).w(12); },
       KVRC_HEADER_ERROR},
  };
  for (const Bad &c : cases) {
    SCOPED_TRACE(c.name);
    Builder t;
    c.build(t);
    data = t.b;
    ctx = rriCONVERT_CONTEXT{};
    ctx.LocalCCSID = kLocal;
    ctx.OuterCCSID = ctx.CurCCSID = kLocal;
    ctx.OuterEncoding = ctx.CurEncoding = 546;
    std::memcpy(ctx.Format, c.format, 8);
    ctx.TargetCCSID = kRemote;
    ctx.TargetEncoding = kRemoteEncoding;
    EXPECT_EQ(walk(), c.reason);
  }
}

TEST(ClientSizes, SizesFollowVersionClientLevelAndProtocolLevel) {
  RSES v1{}, v2{};
  v2.SessFlags = rriSESS_CLIENT_V2;
  v1.FapLevel = v2.FapLevel = 5;
  // Just the version at offset 4 is set. 400 bytes is more than the largest size expected below,
  // 336, and the zeros mean that no records are present.
  auto with_version = [](uint32_t v) {
    std::vector<unsigned char> s(400, 0);
    zvo::store_le32(s.data() + 4, v);
    return s;
  };
  struct Row {
    const char *what;
    uint32_t version;
    RSES *sess;
    uint32_t size;
    int32_t reason;
  };
  auto run = [&](const char *family, const std::vector<Row> &rows,
                 const std::function<uint32_t(RSES *, const void *, int32_t *, int32_t *)> &fn) {
    for (const Row &r : rows) {
      SCOPED_TRACE(std::string(family) + " " + r.what);
      auto s = with_version(r.version);
      int32_t cc = 0, reason = 0;
      EXPECT_EQ(fn(r.sess, s.data(), &cc, &reason), r.size);
      // A size of 0 is the sign of a refused structure, and goes with completion code 2 and a
      // reason.
      EXPECT_EQ(cc, r.size == 0 ? 2 : 0);
      EXPECT_EQ(reason, r.reason);
    }
  };
  run("KVMD", {{"v1", 1, &v1, 324, 0}, {"v2 of a v1 client", 2, &v1, 0, 2026}, {"v2", 2, &v2, 364, 0}, {"v3", 3, &v2, 0, 2026}},
      rriSizeofKVMD);
  run("KVGMO", {{"v1", 1, &v1, 72, 0}, {"v2 of v1 client", 2, &v1, 0, 2186}, {"v2", 2, &v2, 80, 0}, {"v3", 3, &v2, 100, 0},
                {"v4", 4, &v2, 0, 2186}},
      rriSizeofKVGMO);
  run("KVOD", {{"v1", 1, &v1, 168, 0}, {"v2", 2, &v2, 200, 0}, {"v3 at level 5", 3, &v2, 240, 0}, {"v3 of v1 client", 3, &v1, 0, 2044}},
      [](RSES *s, const void *p, int32_t *cc, int32_t *r) { return rriSizeofKVOD(s, p, nullptr, nullptr, cc, r); });
  // The rows hold pointers to the sessions, so this change must come after the level 5 rows have
  // run. The same version-3 descriptor grows from 240 to 336 bytes at level 6.
  v2.FapLevel = 6;
  run("KVOD", {{"v3 at level 6", 3, &v2, 336, 0}},
      [](RSES *s, const void *p, int32_t *cc, int32_t *r) { return rriSizeofKVOD(s, p, nullptr, nullptr, cc, r); });
  run("KVPMO", {{"v1", 1, &v1, 128, 0}, {"v2", 2, &v2, 152, 0}, {"v2 of v1 client", 2, &v1, 0, 2173}, {"v0", 0, &v2, 0, 2173}},
      [](RSES *s, const void *p, int32_t *cc, int32_t *r) { return rriSizeofKVPMO(s, p, nullptr, nullptr, cc, r); });
}

TEST(ClientSizes, RecordsAreLocatedOnceAndFoundBehindTheStructure) {
  RSES v2{};
  v2.SessFlags = rriSESS_CLIENT_V2;
  struct Row {
    const char *what;
    int32_t count;
    uint32_t put_off, resp_off, put_ptr, resp_ptr;
    int32_t reason;
  } rows[] = {
      {"none", 0, 0, 0, 0, 0, 0},
      {"negative count", -1, 152, 0, 0, 0, 2154},
      {"count without records", 2, 0, 0, 0, 0, 2154},
      {"put records twice", 1, 152, 0, 0x1000, 0, 2159},
      {"response records twice", 1, 0, 160, 0, 0x1000, 2156},
      {"put records by pointer, responses by offset", 2, 0, 300, 0x1000, 0, 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<unsigned char> s(400, 0);
    zvo::store_le32(s.data() + 4, 2);
    // The record fields of version-2 put options begin at 128: count, field flags, the two offsets
    // and the two pointers, up to the end of the structure at 152.
    zvo::store_le32(s.data() + 128, static_cast<uint32_t>(r.count));
    zvo::store_le32(s.data() + 132, 0x01 | 0x08);  // message id and feedback: 28 bytes
    zvo::store_le32(s.data() + 136, r.put_off);
    zvo::store_le32(s.data() + 140, r.resp_off);
    zvo::store_le32(s.data() + 144, r.put_ptr);
    zvo::store_le32(s.data() + 148, r.resp_ptr);
    void *put = nullptr, *resp = nullptr;
    int32_t cc = 0, reason = 0;
    uint32_t n = rriSizeofKVPMO(&v2, s.data(), &put, &resp, &cc, &reason);
    EXPECT_EQ(reason, r.reason);
    if (r.reason != 0) continue;
    // The size is that of the structure alone; the records behind it are not counted.
    EXPECT_EQ(n, 152u);
    if (r.count == 0) continue;
    // The row gives the put records by pointer, 0x1000, yet they are found at 152, directly behind
    // the structure: a client's address means nothing here. The responses were given by offset and
    // are found at 300 from the start.
    EXPECT_EQ(put, s.data() + 152);
    EXPECT_EQ(resp, s.data() + 300);
  }
}

}  // namespace
