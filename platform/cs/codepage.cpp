// Code pages: the CCSID table and conversions through iconv.
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/cs/internal.h"

namespace zvo::cs {
namespace {

// Looks up code pages in a fixed table and converts byte strings between them with iconv. The
// exported calls resolve each CCSID through page(), so a number the table lacks is refused before
// iconv is asked. converter() hands out one descriptor per ordered pair from a thread-local cache,
// and convert() drives it over the input, putting in a substitute wherever iconv stops at a
// character. xcsConvertString builds the whole result in a string of its own and only then fits it
// to the caller's buffer.
struct CodePage {
  uint32_t ccsid;
  const char *iconvName;
  uint32_t kind;
  // Reported through xcsQueryCCSIDType alone; convert() takes its step sizes from kind.
  uint32_t width;
};

constexpr CodePage kPages[] = {
    {37, "IBM037", xcsCCSID_EBCDIC, 1},      {273, "IBM273", xcsCCSID_EBCDIC, 1},
    {277, "IBM277", xcsCCSID_EBCDIC, 1},     {278, "IBM278", xcsCCSID_EBCDIC, 1},
    {280, "IBM280", xcsCCSID_EBCDIC, 1},     {284, "IBM284", xcsCCSID_EBCDIC, 1},
    {285, "IBM285", xcsCCSID_EBCDIC, 1},     {297, "IBM297", xcsCCSID_EBCDIC, 1},
    {367, "ANSI_X3.4-1968", xcsCCSID_ASCII, 1}, {437, "IBM437", xcsCCSID_ASCII, 1},
    {500, "IBM500", xcsCCSID_EBCDIC, 1},     {819, "ISO-8859-1", xcsCCSID_ASCII, 1},
    {850, "IBM850", xcsCCSID_ASCII, 1},      {871, "IBM871", xcsCCSID_EBCDIC, 1},
    {912, "ISO-8859-2", xcsCCSID_ASCII, 1},  {923, "ISO-8859-15", xcsCCSID_ASCII, 1},
    {1047, "IBM1047", xcsCCSID_EBCDIC, 1},   {1200, "UTF-16BE", xcsCCSID_UTF16, 2},
    {1208, "UTF-8", xcsCCSID_UTF8, 3},       {1250, "CP1250", xcsCCSID_ASCII, 1},
    {1251, "CP1251", xcsCCSID_ASCII, 1},     {1252, "CP1252", xcsCCSID_ASCII, 1},
};

const CodePage *page(uint32_t ccsid) {
  for (const auto &p : kPages)
    if (p.ccsid == ccsid) return &p;
  return nullptr;
}

// Converters of this thread, by pair (an iconv_t is not for two threads).
struct Converters {
  // The key is ordered: 819 to 1208 and 1208 to 819 are two descriptors.
  std::map<std::pair<uint32_t, uint32_t>, iconv_t> byPair;
  ~Converters() {
    for (auto &[pair, cd] : byPair)
      if (cd != reinterpret_cast<iconv_t>(-1)) iconv_close(cd);
  }
};
thread_local Converters t_converters;

iconv_t converter(const CodePage *from, const CodePage *to) {
  auto key = std::make_pair(from->ccsid, to->ccsid);
  auto it = t_converters.byPair.find(key);
  if (it != t_converters.byPair.end()) {
    // A cached descriptor may still hold the shift state of its last conversion, so it is reset
    // before it is used again.
    if (it->second != reinterpret_cast<iconv_t>(-1)) iconv(it->second, nullptr, nullptr, nullptr, nullptr);
    return it->second;
  }
  iconv_t cd = iconv_open(to->iconvName, from->iconvName);
  // A failed open is kept too, so this thread does not ask iconv again for a pair it refused.
  t_converters.byPair[key] = cd;
  return cd;
}

// One character of the target page: the substitute for a character it
// lacks, and the blank that pads.
std::string unit(const CodePage *to, bool blank) {
  switch (to->kind) {
    case xcsCCSID_EBCDIC:
      return std::string(1, blank ? '\x40' : '\x3F');
    case xcsCCSID_UTF16:
      // The length is given because the first byte is zero; without it the string would come out
      // empty. The high byte goes first, as in UTF-16BE.
      return blank ? std::string("\0\x20", 2) : std::string("\0\x1A", 2);
    default:
      return std::string(1, blank ? '\x20' : '\x1A');
  }
}

// Converts the whole input; characters without an equivalent (or a cut
// multi-byte character at the end) become the substitute and count.
uint32_t convert(const CodePage *from, const CodePage *to, const char *in, size_t len, std::string &out,
                 bool &lossy) {
  iconv_t cd = converter(from, to);
  if (cd == reinterpret_cast<iconv_t>(-1)) return xcsRC_PAIR_UNSUPPORTED;
  // A first guess, 10 input bytes giving 56; E2BIG below doubles it when it is too small.
  out.assign(len * 4 + 16, '\0');
  char *src = const_cast<char *>(in);
  size_t srcLeft = len;
  size_t done = 0;
  const size_t step = from->kind == xcsCCSID_UTF16 ? 2 : 1;
  while (srcLeft > 0) {
    // Worked out anew on each pass, since a resize may have moved the buffer.
    char *dst = out.data() + done;
    size_t dstLeft = out.size() - done;
    size_t r = iconv(cd, &src, &srcLeft, &dst, &dstLeft);
    // Counts what iconv wrote before it stopped as well, so output ahead of a bad character is
    // kept.
    done = out.size() - dstLeft;
    if (r != static_cast<size_t>(-1)) {
      if (r > 0) lossy = true;  // converted irreversibly
      break;
    }
    if (errno == E2BIG) {
      // iconv has already moved src and srcLeft past what it converted, so the next pass carries
      // on from there.
      out.resize(out.size() * 2);
      continue;
    }
    if (errno != EILSEQ && errno != EINVAL) return xcsRC_SYSTEM_ERROR;
    lossy = true;
    size_t skip = step;
    if (from->kind == xcsCCSID_UTF8) {
      // The whole character: its lead byte tells how long it is.
      unsigned char lead = static_cast<unsigned char>(*src);
      // A euro sign (E2 82 AC) that the target lacks is skipped as 3 bytes and leaves one
      // substitute, not three.
      skip = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    } else if (from->kind == xcsCCSID_UTF16 && srcLeft >= 2) {
      unsigned char hi = static_cast<unsigned char>(src[0]);
      // A high surrogate, D8 to DB in the first byte, starts a pair of 4 bytes: D8 3D DE 00
      // becomes one substitute.
      skip = hi >= 0xD8 && hi <= 0xDB ? 4 : 2;
    }
    // For a character cut off at the end, such as E2 82, skip is 3 but only 2 bytes are left;
    // without the limit srcLeft would wrap round.
    if (skip > srcLeft) skip = srcLeft;
    src += skip;
    srcLeft -= skip;
    std::string sub = unit(to, false);
    // One doubling is enough: the buffer has at least 16 bytes and a substitute at most 2.
    if (out.size() - done < sub.size()) out.resize(out.size() * 2);
    std::memcpy(out.data() + done, sub.data(), sub.size());
    done += sub.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
  }
  char *dst = out.data() + done;
  size_t dstLeft = out.size() - done;
  // With no input, iconv writes whatever sequence returns the target to its initial state; the
  // string is then cut to the bytes really written.
  iconv(cd, nullptr, nullptr, &dst, &dstLeft);
  out.resize(out.size() - dstLeft);
  return xcsRC_OK;
}

}  // namespace
}  // namespace zvo::cs

using namespace zvo::cs;

extern "C" {

// Kind needs room for two values and is written only on success.
uint32_t xcsQueryCCSIDType(uint32_t CCSID, uint32_t Kind[2]) {
  if (Kind == nullptr) return xcsRC_BAD_PARAMETER;
  const CodePage *p = page(CCSID);
  if (p == nullptr) return xcsRC_CONVERSION_UNSUPPORTED;
  Kind[0] = p->kind;
  Kind[1] = p->width;
  return xcsRC_OK;
}

// Equal numbers give xcsRC_OK and a pair that iconv can convert gives xcsRC_CCSIDS_DIFFER. The
// descriptor opened here stays cached, so a later conversion of the pair on this thread finds it.
uint32_t xcsCCSIDCompatible(uint32_t FromCCSID, uint32_t ToCCSID) {
  if (uint32_t rc = injected("xcsCCSIDCompatible"); rc != 0) return rc;
  const CodePage *from = page(FromCCSID), *to = page(ToCCSID);
  if (from == nullptr || to == nullptr) return xcsRC_CONVERSION_UNSUPPORTED;
  if (FromCCSID == ToCCSID) return xcsRC_OK;
  try {
    return converter(from, to) == reinterpret_cast<iconv_t>(-1) ? xcsRC_PAIR_UNSUPPORTED : xcsRC_CCSIDS_DIFFER;
  } catch (...) {
    return xcsRC_NO_RESOURCES;
  }
}

// Without xcsCS_SAME_LENGTH, *pOutLength holds the room in pOut on entry and the result's length
// on return. With it, the value on entry is not read and pOut must have room for InLength bytes.
uint32_t xcsConvertString(uint32_t FromCCSID, uint32_t ToCCSID, const void *pIn, uint32_t InLength, void *pOut,
                          uint32_t *pOutLength, uint32_t Options) {
  if ((pIn == nullptr && InLength > 0) || pOut == nullptr || pOutLength == nullptr) return xcsRC_BAD_PARAMETER;
  if (uint32_t rc = injected("xcsConvertString"); rc != 0) return rc;
  const CodePage *from = page(FromCCSID), *to = page(ToCCSID);
  if (from == nullptr || to == nullptr) return xcsRC_CONVERSION_UNSUPPORTED;
  try {
    std::string out;
    bool lossy = false;
    // Equal code pages are copied byte for byte without iconv, so malformed input passes
    // unchanged.
    if (FromCCSID == ToCCSID) {
      out.assign(static_cast<const char *>(pIn), InLength);
    } else if (uint32_t rc = convert(from, to, static_cast<const char *>(pIn), InLength, out, lossy);
               rc != xcsRC_OK) {
      return rc;
    }
    if ((Options & xcsCS_SAME_LENGTH) != 0) {
      if (out.size() != InLength) lossy = true;
      if (out.size() > InLength) out.resize(InLength);
      // Padding uses the blank of the target page: 4 bytes that shrink to 3 in page 819 get one
      // 0x20.
      std::string blank = unit(to, true);
      while (out.size() + blank.size() <= InLength) out += blank;
      // Matters for UTF-16 with an odd InLength: at 5 bytes the two-byte blanks stop at 4, and the
      // last byte is filled with 0x20.
      out.resize(InLength, blank[blank.size() - 1]);
      std::memmove(pOut, out.data(), InLength);
      *pOutLength = InLength;
    } else {
      // Neither pOut nor *pOutLength has been changed at this point.
      if (out.size() > *pOutLength) return xcsRC_VALUE_TOO_LONG;
      std::memmove(pOut, out.data(), out.size());
      *pOutLength = static_cast<uint32_t>(out.size());
    }
    // The output is complete in both cases; the lossy code is a warning about its content.
    return lossy ? xcsRC_CONVERSION_LOSSY : xcsRC_OK;
  } catch (...) {
    return xcsRC_NO_RESOURCES;
  }
}

}  // extern "C"
