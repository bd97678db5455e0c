// The chain of message headers at the front of a message: each header
// names the format and gives the encoding and CCSID of what follows it.
// Each known header is converted in place; the application data behind
// the last header is left alone.
#include <cstring>

#include "lib/common/trace_guard.h"
#include "lib/common/trace_ids.h"
#include "lib/mca/convert_internal.h"

namespace zvo::mca::conv {
namespace {

constexpr size_t kXqhLength = 104;
constexpr size_t kDlhLength = 172;
// The fixed fields each header with a structure length must hold.
constexpr size_t kDhFixed = 48;
constexpr size_t kMdeFixed = 72;
constexpr size_t kWihFixed = 120;
constexpr size_t kHeaderFixed = 28;

// What one member knows about the header it is on.
struct Step {
  Area a;
  bool is_native;  // its integers are readable as they are
  bool swap;       // its integers go to the other order
  bool text;       // its text goes to another CCSID
  bool convert;    // the member converts at all
};

Step begin(const rriCONVERT_CONTEXT *ctx, uint32_t convert, unsigned char *p, size_t len) {
  Step s{{p, len}, native(ctx->CurEncoding), false, false, convert != 0};
  if (s.convert) {
    s.swap = !same_integers(ctx->CurEncoding, ctx->TargetEncoding);
    s.text = ctx->CurCCSID != ctx->TargetCCSID;
  }
  return s;
}

void advance(int32_t *remaining, unsigned char *p, size_t by, unsigned char **next) {
  *next = p + by;
  *remaining -= static_cast<int32_t>(by);
}

// The next header's format name into the context, in the local CCSID. The
// name is in from_ccsid now; a name that cannot be converted is copied
// as it is (and then ends the walk, for it names nothing known). The
// result is that of the conversion, for the members that hand it on.
uint32_t take_format(rriCONVERT_CONTEXT *ctx, const unsigned char *name, uint32_t from_ccsid) {
  std::memcpy(ctx->Format, name, 8);
  if (from_ccsid == ctx->LocalCCSID) return 0;
  unsigned char local[8];
  std::memcpy(local, name, 8);
  uint32_t out = 8;
  uint32_t rc = xcsConvertString(from_ccsid, ctx->LocalCCSID, local, 8, local, &out, xcsCS_SAME_LENGTH);
  if (!failed(rc)) std::memcpy(ctx->Format, local, 8);
  return rc;
}

void put_field(void *field, uint32_t value, uint32_t fields_encoding) {
  put_word(static_cast<unsigned char *>(field), value, native(fields_encoding));
}

// Links a converted header into the chain: the previous header's fields
// now describe this header as converted, and the context moves on to what
// this header describes.
void chain_step(rriCONVERT_CONTEXT *ctx, const Step &s, size_t enc_off, size_t ccsid_off) {
  if (s.text && ctx->pPrevCCSID != nullptr) put_field(ctx->pPrevCCSID, ctx->TargetCCSID, ctx->PrevFieldsEncoding);
  if (s.convert && ctx->pPrevEncoding != nullptr)
    put_field(ctx->pPrevEncoding, ctx->TargetEncoding, ctx->PrevFieldsEncoding);
  ctx->pPrevCCSID = s.a.p + ccsid_off;
  ctx->pPrevEncoding = s.a.p + enc_off;
  ctx->PrevFieldsEncoding = s.swap ? ctx->TargetEncoding : ctx->CurEncoding;
  ctx->CurCCSID = word(s.a.p + ccsid_off, s.is_native);
  ctx->CurEncoding = word(s.a.p + enc_off, s.is_native);
}

// A header that is stepped over, never converted: the context takes what
// it describes; the header before it is not rewritten.
uint32_t step_over(rriCONVERT_CONTEXT *ctx, const Step &s, size_t enc_off, size_t ccsid_off, size_t format_off) {
  uint32_t rc = take_format(ctx, s.a.p + format_off, ctx->CurCCSID);
  ctx->pPrevCCSID = s.a.p + ccsid_off;
  ctx->pPrevEncoding = s.a.p + enc_off;
  ctx->PrevFieldsEncoding = ctx->CurEncoding;
  ctx->CurCCSID = word(s.a.p + ccsid_off, s.is_native);
  ctx->CurEncoding = word(s.a.p + enc_off, s.is_native);
  return rc;
}

// The format name of a converting header, before and after its text step.
// Returns the result of the conversion into the local CCSID, if one was
// made.
uint32_t format_after_text(rriCONVERT_CONTEXT *ctx, const Step &s, const unsigned char *name, bool name_converted) {
  if (s.text && ctx->TargetCCSID == ctx->LocalCCSID) {
    std::memcpy(ctx->Format, name, 8);
    return 0;
  }
  if (ctx->CurCCSID == ctx->LocalCCSID) return 0;  // copied before the text step
  return take_format(ctx, name, name_converted ? ctx->TargetCCSID : ctx->CurCCSID);
}

// The header length word of a header with its own structure length: the
// version and the length must fit, and the length must hold its fixed
// fields.
bool sized_header(const Step &s, int32_t remaining, uint32_t version, size_t fixed, uint32_t *length) {
  if (remaining < 12) return false;
  if (word(s.a.p + 4, s.is_native) != version) return false;
  *length = word(s.a.p + 8, s.is_native);
  return *length >= fixed && *length <= static_cast<uint32_t>(remaining);
}

// The eye-catcher and format name of a header converted when the pair is
// not compatible. Returns the failure, or the last conversion's result.
uint32_t eye_and_format(cccWORK *work, const rriCONVERT_CONTEXT *ctx, const Step &s, size_t format_off,
                        bool *name_converted, uint32_t *last) {
  *name_converted = false;
  if (!s.text) return 0;
  if (uint32_t rc = pair_check(work, ctx->CurCCSID, ctx->TargetCCSID); rc != 0) return rc;
  if (work->pSess->CCSIDCompatible) return 0;
  uint32_t rc = convert_text(work, ctx->CurCCSID, ctx->TargetCCSID, s.a.p, 4);
  if (failed(rc)) return rc;
  *last = rc;
  rc = convert_text(work, ctx->CurCCSID, ctx->TargetCCSID, s.a.p + format_off, 8);
  if (failed(rc)) return rc;
  *last = rc;
  *name_converted = true;
  return 0;
}

}  // namespace

uint32_t ConvertKVXQH(cccWORK *work, uint32_t convert, rriCONVERT_CONTEXT *ctx, int32_t *remaining, unsigned char *p,
                      unsigned char **next) {
  if (*remaining < static_cast<int32_t>(kXqhLength)) return kRcXqhError;
  Step s = begin(ctx, convert, p, kXqhLength);
  if (word(p + 4, s.is_native) != 1) return kRcXqhError;
  advance(remaining, p, kXqhLength, next);
  if (s.text) {
    if (uint32_t rc = pair_check(work, ctx->CurCCSID, ctx->TargetCCSID); rc != 0) return rc;
    if (!work->pSess->CCSIDCompatible) {
      uint32_t rc = convert_text(work, ctx->CurCCSID, ctx->TargetCCSID, p, 4);
      if (!failed(rc)) rc = convert_text(work, ctx->CurCCSID, ctx->TargetCCSID, p + 8, 96);
      if (failed(rc)) return rc;
    }
  }
  if (s.swap) s.a.swap_word(4);
  return ConvertKVMD(work, 0, convert, ctx, remaining, *next, next);
}

uint32_t ConvertKVMD(cccWORK *work, uint32_t request, uint32_t convert, rriCONVERT_CONTEXT *ctx, int32_t *remaining,
                     unsigned char *p, unsigned char **next) {
  if (*remaining < 8) return KVRC_MD_ERROR;
  Step s = begin(ctx, convert, p, static_cast<size_t>(*remaining));
  int32_t reason = 0;
  uint32_t version = word(p + 4, s.is_native);
  uint32_t size = size_of_md(work->pSess, version, &reason);
  if (size == 0) return static_cast<uint32_t>(reason);
  if (size > static_cast<uint32_t>(*remaining)) return KVRC_MD_ERROR;
  s.a.len = size;
  advance(remaining, p, size, next);

  if (ctx->CurCCSID == ctx->LocalCCSID) std::memcpy(ctx->Format, p + 32, 8);
  bool name_converted = false;
  if (s.text) {
    const uint32_t from = ctx->CurCCSID, to = ctx->TargetCCSID;
    if (uint32_t rc = pair_check(work, from, to); rc != 0) return rc;
    if (request != 0) {
      static constexpr struct { size_t off, len; } kClean[] = {{100, 48}, {148, 48}, {196, 12}, {240, 32},
                                                                 {276, 28}, {304, 8},  {312, 8},  {320, 4}};
      for (const auto &f : kClean) clear_after_nul(p + f.off, f.len);
    }
    // Fields converted together are gathered into one text and put back.
    struct Piece {
      size_t off, len;
    };
    auto gathered = [&](const Piece *pieces, size_t count, size_t total, uint32_t option) -> uint32_t {
      unsigned char text[124];
      size_t at = 0;
      for (size_t i = 0; i < count; ++i) {
        std::memcpy(text + at, p + pieces[i].off, pieces[i].len);
        at += pieces[i].len;
      }
      uint32_t rc = convert_text(work, from, to, text, total, option);
      if (failed(rc)) return rc;
      at = 0;
      for (size_t i = 0; i < count; ++i) {
        std::memcpy(p + pieces[i].off, text + at, pieces[i].len);
        at += pieces[i].len;
      }
      return 0;
    };
    if (!work->pSess->CCSIDCompatible) {
      static constexpr Piece kNames[] = {{0, 4}, {32, 8}, {100, 48}, {148, 48}, {304, 8}, {312, 8}};
      if (uint32_t rc = gathered(kNames, 6, 124, xcsCS_SAME_LENGTH); rc != 0) return rc;
      name_converted = true;
    }
    static constexpr Piece kIdentity[] = {{196, 12}, {240, 32}, {276, 28}, {320, 4}};
    if (work->pSess->CCSIDTypes[2]) {
      // A multi-byte source: each field by itself, so that no character is
      // split across two fields.
      for (const Piece &f : kIdentity) {
        uint32_t rc = convert_text(work, from, to, p + f.off, f.len, 3);
        if (failed(rc)) return rc;
      }
    } else if (uint32_t rc = gathered(kIdentity, 4, 76, xcsCS_SAME_LENGTH); rc != 0) {
      return rc;
    }
  }
  format_after_text(ctx, s, p + 32, name_converted);
  chain_step(ctx, s, 24, 28);
  if (s.swap) {
    s.a.swap_word(4);
    s.a.swap_words(8, 6);
    s.a.swap_words(40, 2);
    s.a.swap_word(96);
    s.a.swap_word(272);
    if (version == 2) s.a.swap_words(348, 4);
  }
  return 0;
}

uint32_t ConvertKVDH(cccWORK *work, uint32_t convert, rriCONVERT_CONTEXT *ctx, int32_t *remaining, unsigned char *p,
                     unsigned char **next) {
  Step s = begin(ctx, convert, p, static_cast<size_t>(*remaining > 0 ? *remaining : 0));
  uint32_t length = 0;
  if (!sized_header(s, *remaining, 1, kDhFixed, &length)) return kRcDhError;
  s.a.len = length;
  // Records lie inside the header, at their offsets from its start.
  const uint32_t put_fields = word(p + 32, s.is_native);
  const int32_t count = static_cast<int32_t>(word(p + 36, s.is_native));
  const uint32_t or_offset = word(p + 40, s.is_native), pmr_offset = word(p + 44, s.is_native);
  const uint32_t pmr_len = pmr_length(put_fields);
  if (count < 0) return kRcDhError;
  const size_t n = static_cast<size_t>(count);
  if (n > 0 && (!s.a.has(or_offset, n * 96) || (pmr_len > 0 && !s.a.has(pmr_offset, n * pmr_len))))
    return kRcDhError;
  advance(remaining, p, length, next);

  if (ctx->CurCCSID == ctx->LocalCCSID) std::memcpy(ctx->Format, p + 20, 8);
  uint32_t last = 0;
  bool name_converted = false;
  if (uint32_t rc = eye_and_format(work, ctx, s, 20, &name_converted, &last); rc != 0) return rc;
  if (s.text && n > 0) {
    uint32_t rc = convert_text(work, ctx->CurCCSID, ctx->TargetCCSID, p + or_offset, n * 96);
    if (failed(rc)) return rc;
    last = rc;
  }
  if (s.swap && (put_fields & 0x08) != 0) {
    const size_t feedback_at = 24 * static_cast<size_t>(__builtin_popcount(put_fields & 0x07));
    for (size_t i = 0; i < n; ++i) s.a.swap_word(pmr_offset + i * pmr_len + feedback_at);
  }
  if (uint32_t rc = format_after_text(ctx, s, p + 20, name_converted); rc != 0) last = rc;
  chain_step(ctx, s, 12, 16);
  if (s.swap) {
    s.a.swap_words(4, 4);
    s.a.swap_words(28, 5);
  }
  return last;
}

namespace {

// A converting header whose only text beyond its eye-catcher and format
// name is one field, and whose integers are a few runs of words.
struct Linked {
  uint32_t version;
  size_t fixed;
  uint32_t error;
  size_t text_off, text_len;  // 0 length: none
  struct Run {
    size_t off, count;
  } swaps[3];
};

uint32_t convert_linked(cccWORK *work, uint32_t convert, rriCONVERT_CONTEXT *ctx, int32_t *remaining,
                        unsigned char *p, unsigned char **next, const Linked &m) {
  Step s = begin(ctx, convert, p, static_cast<size_t>(*remaining > 0 ? *remaining : 0));
  uint32_t length = 0;
  if (!sized_header(s, *remaining, m.version, m.fixed, &length)) return m.error;
  s.a.len = length;
  advance(remaining, p, length, next);
  if (ctx->CurCCSID == ctx->LocalCCSID) std::memcpy(ctx->Format, p + 20, 8);
  uint32_t last = 0;
  bool name_converted = false;
  if (uint32_t rc = eye_and_format(work, ctx, s, 20, &name_converted, &last); rc != 0) return rc;
  if (name_converted && m.text_len > 0) {
    uint32_t rc = convert_text(work, ctx->CurCCSID, ctx->TargetCCSID, p + m.text_off, m.text_len);
    if (failed(rc)) return rc;
    last = rc;
  }
  if (uint32_t rc = format_after_text(ctx, s, p + 20, name_converted); rc != 0) last = rc;
  chain_step(ctx, s, 12, 16);
  if (s.swap)
    for (const Linked::Run &r : m.swaps) s.a.swap_words(r.off, r.count);
  return last;
}

}  // namespace

uint32_t ConvertKVMDE(cccWORK *work, uint32_t convert, rriCONVERT_CONTEXT *ctx, int32_t *remaining, unsigned char *p,
                      unsigned char **next) {
  static constexpr Linked kMde{2, kMdeFixed, kRcMdeError, 0, 0, {{4, 4}, {28, 1}, {56, 4}}};
  return convert_linked(work, convert, ctx, remaining, p, next, kMde);
}

uint32_t ConvertKVWIH(cccWORK *work, uint32_t convert, rriCONVERT_CONTEXT *ctx, int32_t *remaining, unsigned char *p,
                      unsigned char **next) {
  // The message token and the reserved field are bytes.
  static constexpr Linked kWih{1, kWihFixed, kRcWihError, 32, 40, {{4, 4}, {28, 1}, {0, 0}}};
  return convert_linked(work, convert, ctx, remaining, p, next, kWih);
}

uint32_t ConvertKVDLH(cccWORK * /*work*/, rriCONVERT_CONTEXT *ctx, int32_t *remaining, unsigned char *p,
                      unsigned char **next) {
  if (*remaining < static_cast<int32_t>(kDlhLength)) return KVRC_DLH_ERROR;
  Step s = begin(ctx, 0, p, kDlhLength);
  if (word(p + 4, s.is_native) != 1) return KVRC_DLH_ERROR;
  advance(remaining, p, kDlhLength, next);
  step_over(ctx, s, 108, 112, 116);
  return 0;
}

uint32_t ConvertHeader(cccWORK * /*work*/, rriCONVERT_CONTEXT *ctx, int32_t *remaining, unsigned char *p,
                       unsigned char **next) {
  Step s = begin(ctx, 0, p, static_cast<size_t>(*remaining > 0 ? *remaining : 0));
  if (*remaining < 12) return KVRC_HEADER_ERROR;
  uint32_t length = word(p + 8, s.is_native);
  if (length < kHeaderFixed || length > static_cast<uint32_t>(*remaining)) return KVRC_HEADER_ERROR;
  advance(remaining, p, length, next);
  return step_over(ctx, s, 12, 16, 20);
}

}  // namespace zvo::mca::conv

using namespace zvo::mca::conv;

extern "C" ZVO_API uint32_t rriConvertMsgHdrs(cccWORK *pWork, uint32_t Mode, rriCONVERT_CONTEXT *pContext,
                                              uint32_t Length, void *pData) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriConvertMsgHdrs), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pWork->pSess == nullptr || pContext == nullptr || (pData == nullptr && Length != 0))
    return tg.exit(KVRC_HEADER_ERROR);
  try {
    // Lengths above what a signed remaining length can say are cut to it:
    // no message is that long.
    int32_t remaining = Length > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(Length);
    auto *p = static_cast<unsigned char *>(pData);
    rriCONVERT_CONTEXT &ctx = *pContext;
    while (ctx.Format[0] == 'K' && ctx.Format[1] == 'V') {
      unsigned char *next = p;
      uint32_t rc;
      if (std::memcmp(ctx.Format, KVFMT_XMIT_Q_HEADER, 8) == 0)
        rc = ConvertKVXQH(pWork, Mode == rriHDRS_CLIENT ? 1 : 0, &ctx, &remaining, p, &next);
      else if (std::memcmp(ctx.Format, KVFMT_DIST_HEADER, 8) == 0)
        rc = ConvertKVDH(pWork, 1, &ctx, &remaining, p, &next);
      else if (std::memcmp(ctx.Format, KVFMT_MD_EXTENSION, 8) == 0)
        rc = ConvertKVMDE(pWork, 1, &ctx, &remaining, p, &next);
      else if (std::memcmp(ctx.Format, KVFMT_WORK_INFO_HEADER, 8) == 0)
        rc = ConvertKVWIH(pWork, 1, &ctx, &remaining, p, &next);
      else if (std::memcmp(ctx.Format, KVFMT_DEAD_LETTER_HEADER, 8) == 0)
        rc = ConvertKVDLH(pWork, &ctx, &remaining, p, &next);
      else if (std::memcmp(ctx.Format, KVFMT_HEADER_PREFIX, 3) == 0)
        rc = ConvertHeader(pWork, &ctx, &remaining, p, &next);
      else
        break;
      if (rc != 0) return tg.exit(rc);
      p = next;
    }
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(KVRC_HEADER_ERROR))
}
