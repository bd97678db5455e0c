// Converting one whole transmission segment in place, field by field by
// its segment type, to a target byte order and CCSID; and the client's
// option and object descriptor structures its API flows carry.
#include <cstring>

#include "lib/common/trace_guard.h"
#include "lib/common/trace_ids.h"
#include "lib/mca/convert_internal.h"

namespace zvo::mca::conv {
namespace {

// Rewrites a received segment in place so that its integers and text suit a target byte order and
// CCSID. The entry point at the end checks the header, records and replaces its byte order and
// CCSID, then hands the rest to the client API path or to the path for the other segment types.
// API flows are walked structure by structure: a converter moves the next pointer and the
// remaining length past what it handled, and the following one starts there. Counts, versions and
// lengths must be read in the source order before they are swapped, so the order of steps matters
// throughout.
constexpr size_t kApiData = 44;  // verb data starts behind the API header

// What a client structure converter knows about its structure.
struct Api {
  // The structure's start and the bytes remaining in the flow. ConvertGMO narrows the length to
  // the structure itself; the PMO and OD converters keep the full length because their records lie
  // behind the structure.
  Area a;
  bool is_native;
  bool swap;
  bool text;
};

// Sets up the view of one client structure. A negative remaining length becomes 0, so the size
// check in sized() refuses the structure instead of seeing a huge unsigned length.
Api api_begin(const rriCONVERT_CONTEXT *ctx, unsigned char *p, int32_t remaining) {
  Api s{{p, static_cast<size_t>(remaining > 0 ? remaining : 0)}, native(ctx->OuterEncoding), false, false};
  s.swap = !same_integers(ctx->OuterEncoding, ctx->TargetEncoding);
  s.text = ctx->OuterCCSID != ctx->TargetCCSID;
  return s;
}

// Converts one field and maps a result that is not a failure to 0, so callers can stop on any
// nonzero value.
uint32_t text(cccWORK *work, const rriCONVERT_CONTEXT *ctx, unsigned char *p, size_t len) {
  uint32_t rc = convert_text(work, ctx->OuterCCSID, ctx->TargetCCSID, p, len);
  return failed(rc) ? rc : 0;
}

// The version and size of a client structure, which must fit in what
// remains; 0, or the reason.
uint32_t sized(cccWORK *work, const Api &s, uint32_t (*size_of)(const RSES *, uint32_t, int32_t *), uint32_t error,
               uint32_t *version, uint32_t *size) {
  // The version at offset 4 may be read only when the first 8 bytes are there.
  if (!s.a.has(0, 8)) return error;
  *version = word(s.a.p + 4, s.is_native);
  int32_t reason = 0;
  *size = size_of(work->pSess, *version, &reason);
  if (*size == 0) return static_cast<uint32_t>(reason);
  // After this check the converters may use fixed offsets within the structure's size without
  // testing each field again.
  return *size > s.a.len ? error : 0;
}

// Where a kind of records lies: at its offset from the structure, or (when
// located by the client's pointer) behind what precedes it.
struct RecordArea {
  // The offset counts from the start of the structure. A length of 0 means there are no records to
  // convert, either because none are present or because the count is 0.
  size_t off = 0, len = 0;
};

// Locates the records of a structure of the given size and checks that
// the structure and its records fit in what remains. Returns the offset
// behind everything, or 0 when something does not fit.
size_t place_records(const Records &r, size_t size, size_t first_len, size_t remaining, RecordArea *first,
                     RecordArea *response) {
  size_t n = static_cast<size_t>(r.count > 0 ? r.count : 0);
  // Tracks the end of everything. With size 200, two records of 96 bytes and no offsets given, the
  // records lie at 200, the 8-byte responses at 392, and the result is 408.
  size_t end = size;
  *first = {};
  *response = {};
  if (r.first_present) {
    first->off = r.first_offset != 0 ? r.first_offset : end;
    first->len = n * first_len;
    // The end grows by the record length even when the client gave an offset, so the total is the
    // structure plus its records wherever the offsets point.
    end += first->len;
  }
  if (r.response_present) {
    response->off = r.response_offset != 0 ? r.response_offset : end;
    response->len = n * 8;
    end += response->len;
  }
  // Offsets come from the client and may point anywhere, so both areas are tested on their own
  // besides the running total.
  if (end > remaining || !in_bounds(remaining, first->off, first->len) ||
      !in_bounds(remaining, response->off, response->len))
    return 0;
  // Cannot be confused with the failure value 0, because sized() has already refused a size of 0.
  return end;
}

// Text of an INITIAL segment is left as received when the segment is the
// answer that refuses this side's CCSID.
bool refuses_ccsid(const Area &seg) {
  // The flag byte at 10 lies inside the header that rriConvert has checked; the byte at 35 lies in
  // the body and needs its own length test first.
  return (seg.p[10] & rriTSH_ERROR) != 0 && seg.has(28 + 7, 1) && (seg.p[28 + 7] & rriIDE_CCSID) != 0;
}

// The body of a segment by its type (everything except client API flows).
uint32_t convert_body(cccWORK *work, rriCONVERT_CONTEXT *ctx, const Area &seg, bool swap, bool text_on) {
  RSES *sess = work->pSess;
  const uint32_t from = ctx->OuterCCSID, to = ctx->TargetCCSID;
  // The subtraction relies on rriConvert having refused a segment shorter than its header.
  const Area body{seg.p + 28, seg.len - 28};
  auto conv = [&](size_t off, size_t len) -> uint32_t {
    // A field that is not wholly inside the body is skipped and counts as success, so a shorter
    // segment converts as far as it goes.
    if (!body.has(off, len)) return 0;
    uint32_t rc = convert_text(work, from, to, body.p + off, len);
    return failed(rc) ? rc : 0;
  };
  switch (seg.p[9]) {
    case rriSEG_INITIAL: {
      if (!body.has(4, 1)) return 0;
      // The level is a single byte, so it reads the same in either byte order and can steer the
      // swaps below.
      const uint8_t fap = body.p[4];
      if (swap) {
        body.swap_half(10);
        body.swap_words(12, 3);
        // Later levels add fields: a level 3 segment has the halfword at 46 swapped but not the
        // fields at 96 and 100, which need level 4.
        if (fap > 2) body.swap_half(46);
        if (fap > 3) {
          body.swap_word(96);
          body.swap_half(100);
        }
      }
      if (text_on && !refuses_ccsid(seg)) {
        // These 20 bytes stay as received when this side is the initiator and does not convert.
        if (sess->Initiator == 0 || sess->DoConvert != 0)
          if (uint32_t rc = conv(24, 20); rc != 0) return rc;
        write_eyecatcher(sess, body, 0, rriID_EYECATCHER, "\xC9\xC4\x40\x40");
        // The 48 bytes end at 95, directly before the word at 96 that was swapped above, so
        // integers and text do not overlap.
        if (fap > 3 && !sess->CCSIDCompatible)
          if (uint32_t rc = conv(48, 48); rc != 0) return rc;
      }
      return 0;
    }
    case rriSEG_RESYNC:
    case rriSEG_RESET:
      if (swap) body.swap_words(0, 2);
      return 0;
    case rriSEG_MESSAGE: {
      // The four words behind the eyecatcher are the sequence number, message length, segment
      // index and data length that the sending side fills in.
      if (swap) body.swap_words(4, 4);
      if (text_on && !sess->CCSIDCompatible) write_eyecatcher(sess, body, 0, rriMSH_EYECATCHER, "\xD4\xE2\xC8\x40");
      // A segment without the first flag continues message data and has no transmission header, so
      // its data is left alone.
      if ((seg.p[10] & rriTSH_FIRST) == 0 || seg.len <= rriMESSAGE_DATA_OFFSET) return 0;
      int32_t remaining = static_cast<int32_t>(seg.len - rriMESSAGE_DATA_OFFSET);
      unsigned char *next = nullptr;
      return ConvertKVXQH(work, 1, ctx, &remaining, seg.p + rriMESSAGE_DATA_OFFSET, &next);
    }
    case rriSEG_STATUS:
    case rriSEG_HEARTBEAT:
      // Swaps whole words only: a body of 14 bytes has 3 words swapped and its last 2 bytes left.
      if (swap) body.swap_words(0, body.len / 4);
      return 0;
    case rriSEG_SECURITY:
      if (swap) body.swap_word(0);
      return 0;
    case rriSEG_USERID:
      if (text_on) {
        if (uint32_t rc = conv(4, 24); rc != 0) return rc;
        write_eyecatcher(sess, body, 0, rriUID_EYECATCHER, "\xE4\xC9\xC4\x40");
        // The second field of 64 bytes follows directly behind the first, which ends at 27, and is
        // converted only above level 4.
        if (sess->FapLevel > 4)
          if (uint32_t rc = conv(28, 64); rc != 0) return rc;
      }
      return 0;
    default:
      return 0;
  }
}

bool is_api_type(uint8_t t) {
  // The ranges include both ends. A type between them, such as 140, goes to convert_body instead.
  return (t >= 129 && t <= 139) || (t >= 145 && t <= 155) || (t >= 161 && t <= 170) || (t >= 177 && t <= 186);
}

// KVSET and KVINQ: three counts, the selectors and integer attributes,
// then the character attributes.
uint32_t convert_attributes(cccWORK *work, rriCONVERT_CONTEXT *ctx, const Area &seg, bool swap, bool text_on,
                            bool chars) {
  // The three counts take bytes 44 to 55. A flow too short for them is left as it is and reported
  // as success.
  if (!seg.has(44, 12)) return 0;
  const bool src_native = native(ctx->OuterEncoding);
  // All three counts are read before the swap below overwrites them with the target order.
  uint32_t sel = word(seg.p + 44, src_native), ints = word(seg.p + 48, src_native);
  uint32_t char_len = word(seg.p + 52, src_native);
  if (swap) seg.swap_words(44, 3);
  // Counts that reach beyond the flow locate nothing: only what lies
  // inside it is touched.
  size_t words = static_cast<size_t>(sel) + ints;
  // Cannot go below zero, since the check above proved at least 56 bytes. A segment of 100 bytes
  // has room for 11 words.
  size_t avail = (seg.len - 56) / 4;
  if (words > avail) words = avail;
  if (swap) seg.swap_words(56, words);
  // Uses the counts as sent, not the limited number. With 2 selectors and 1 integer the text
  // starts at 68; with counts that reach too far it lands behind the segment, and the test below
  // skips it.
  size_t chars_at = 56 + 4 * (static_cast<size_t>(sel) + ints);
  if (chars && text_on && char_len > 0 && seg.has(chars_at, char_len)) {
    uint32_t rc = convert_text(work, ctx->OuterCCSID, ctx->TargetCCSID, seg.p + chars_at, char_len);
    if (failed(rc)) return rc;
  }
  return 0;
}

// The message data of a KVGET reply or a KVPUT/KVPUT1 request: the
// headers at its front, from the descriptor just converted.
uint32_t convert_message_data(cccWORK *work, rriCONVERT_CONTEXT *ctx, const Area &seg, unsigned char *length_word,
                              bool src_native) {
  // The data starts right behind its length word, which must still be in the source order here;
  // both callers swap it afterwards.
  size_t at = static_cast<size_t>(length_word - seg.p) + 4;
  if (at >= seg.len) return 0;
  uint32_t data_len = word(length_word, src_native);
  size_t have = seg.len - at;
  // A length that reaches past this segment is cut to what is here: 5000 announced with 1000 bytes
  // present passes on 1000.
  if (data_len > have) data_len = static_cast<uint32_t>(have);
  return rriConvertMsgHdrs(work, rriHDRS_CLIENT, ctx, data_len, seg.p + at);
}

// A client API flow: the API header, then the verb data by type.
uint32_t convert_api(cccWORK *work, rriCONVERT_CONTEXT *ctx, const Area &seg, bool swap, bool text_on) {
  const uint8_t type = seg.p[9];
  const bool src_native = native(ctx->OuterEncoding);
  RSES *sess = work->pSess;
  uint32_t rc = 0;
  if (seg.len > kApiData) {
    int32_t remaining = static_cast<int32_t>(seg.len - kApiData);
    // Starts at the first structure so that KVPUT, which has no object descriptor in front, can
    // begin its chain from next as KVPUT1 does.
    unsigned char *p = seg.p + kApiData, *next = p;
    // A word behind the structures just converted, when it is inside.
    auto swap_word_at = [&](unsigned char *w) {
      if (swap && w != nullptr && in_bounds(seg.len, static_cast<size_t>(w - seg.p), 4)) swap4(w);
    };
    switch (type) {
      case rriSEG_KVCONN:
        if (text_on) {
          // A short flow limits the clearing to what it holds: a segment of 60 bytes has 16 bytes
          // from offset 44.
          clear_after_nul(p, seg.has(44, 48) ? 48 : seg.len - 44);
          // The 76 bytes up to offset 119 are converted together or not at all; the word at 120
          // behind them is an integer.
          if (seg.has(44, 76)) {
            uint32_t r = convert_text(work, ctx->OuterCCSID, ctx->TargetCCSID, p, 76);
            if (failed(r)) return r;
          }
        }
        if (swap) {
          seg.swap_word(120);
          if (seg.len > 159) seg.swap_words(156, 2);
        }
        break;
      case rriSEG_KVOPEN:
      case rriSEG_KVOPEN + rriSEG_API_REPLY:
        rc = ConvertKVOD(work, type == rriSEG_KVOPEN, ctx, &remaining, p, &next);
        // On success next stands behind the descriptor and its records, so the word swapped here
        // is the one that follows them.
        if (rc == 0) swap_word_at(next);
        break;
      case rriSEG_KVCLOSE:
      case rriSEG_XA_START:
      case rriSEG_XA_END:
      case rriSEG_XA_PREPARE:
      case rriSEG_XA_COMMIT:
      case rriSEG_XA_ROLLBACK:
      case rriSEG_XA_FORGET:
      case rriSEG_XA_RECOVER:
        if (swap) seg.swap_word(44);
        break;
      case rriSEG_KVGET:
      case rriSEG_KVGET + rriSEG_API_REPLY: {
        const bool request = type == rriSEG_KVGET;
        rc = ConvertKVMD(work, request, 1, ctx, &remaining, p, &next);
        // The start is passed by value and the end comes back through the address, so one variable
        // can walk along the chain.
        if (rc == 0) rc = ConvertGMO(work, ctx, &remaining, next, &next);
        // Leaves the switch, not the function, so the three header words are still swapped before
        // the error is returned.
        if (rc != 0) break;
        unsigned char *length_word = next;
        if (!request && in_bounds(seg.len, static_cast<size_t>(length_word - seg.p), 4)) {
          // Still in the source order, because the header words are swapped at the very end of
          // this function.
          int32_t cc = static_cast<int32_t>(word(seg.p + 32, src_native));
          if (cc != 2) {
            rrxERROR saved = work->ErrorBlock;
            uint32_t hr = convert_message_data(work, ctx, seg, length_word, src_native);
            // Headers that failed to convert turn a clean completion into a warning. A reply
            // already carrying a warning keeps its own reason. The new values are stored in the
            // source order, as the final swap will turn them too.
            if (hr != 0 && cc == 0) {
              put_word(seg.p + 32, 1, src_native);
              put_word(seg.p + 36, KVRC_NOT_CONVERTED, src_native);
            }
            // The reply carries the failure; the session goes on.
            work->ErrorBlock = saved;
          }
        }
        // Must come after convert_message_data, which reads this length in the source order.
        swap_word_at(length_word);
        break;
      }
      case rriSEG_KVPUT:
      case rriSEG_KVPUT + rriSEG_API_REPLY:
      case rriSEG_KVPUT1:
      case rriSEG_KVPUT1 + rriSEG_API_REPLY: {
        const bool put1 = type == rriSEG_KVPUT1 || type == rriSEG_KVPUT1 + rriSEG_API_REPLY;
        const bool request = type == rriSEG_KVPUT || type == rriSEG_KVPUT1;
        // Only the KVPUT1 flows have an object descriptor in front of the message descriptor.
        if (put1) rc = ConvertKVOD(work, request, ctx, &remaining, p, &next);
        if (rc == 0) rc = ConvertKVMD(work, request, 1, ctx, &remaining, next, &next);
        if (rc == 0) rc = ConvertPMO(work, ctx, &remaining, next, &next);
        if (rc != 0) break;
        unsigned char *length_word = next;
        // Only the request carries message data; a reply has just its structures and the length
        // word handled.
        if (request && in_bounds(seg.len, static_cast<size_t>(length_word - seg.p), 4)) {
          // A header the client sent that cannot be converted goes to the
          // queue as it is.
          rrxERROR saved = work->ErrorBlock;
          (void)convert_message_data(work, ctx, seg, length_word, src_native);
          work->ErrorBlock = saved;
        }
        swap_word_at(length_word);
        break;
      }
      case rriSEG_KVSET:
        rc = convert_attributes(work, ctx, seg, swap, text_on, true);
        break;
      case rriSEG_KVINQ:
      case rriSEG_KVINQ + rriSEG_API_REPLY:
        // The request for an inquiry passes false, so its character attributes are not converted;
        // the reply's are.
        rc = convert_attributes(work, ctx, seg, swap, text_on, type != rriSEG_KVINQ);
        break;
      case rriSEG_XA_OPEN:
      case rriSEG_XA_CLOSE:
        if (text_on && !sess->CCSIDCompatible && seg.has(44, 1)) {
          // One byte gives the length of the text that starts at 45, and text reaching past the
          // segment is left alone.
          size_t len = seg.p[44];
          if (seg.has(45, len)) {
            uint32_t r = convert_text(work, ctx->OuterCCSID, ctx->TargetCCSID, seg.p + 45, len);
            if (failed(r)) return r;
          }
        }
        break;
      case rriSEG_XA_COMPLETE:
      case rriSEG_XA_COMPLETE + rriSEG_API_REPLY:
      case rriSEG_XA_COMPLETE_REPLY:
        // The complete reply goes out as type 183 (52 bytes); a rollback
        // reply of that type has no verb data, so only a longer flow
        // carries the handle and the returned value.
        if (swap) seg.swap_words(44, 2);
        break;
      case rriSEG_XA_RECOVER + rriSEG_API_REPLY: {
        if (!seg.has(44, 4)) break;
        // Read before its own swap on the next line. A negative count makes the loop below do
        // nothing.
        int32_t count = static_cast<int32_t>(word(seg.p + 44, src_native));
        if (swap) seg.swap_word(44);
        size_t at = 48;
        // The length test ends the walk when the count promises more entries than the flow holds.
        for (int32_t i = 0; i < count && seg.has(at, 6); ++i) {
          if (swap) seg.swap_word(at);
          size_t l1 = seg.p[at + 4], l2 = seg.p[at + 5];
          // An entry is 6 bytes plus its two variable parts, rounded up to a multiple of 4. Parts
          // of 5 and 3 bytes make 14, so the next entry starts 16 bytes on.
          at += (l1 + l2 + 9) & ~size_t{3};
        }
        break;
      }
      default:
        break;
    }
  }
  // These words hold the completion and reason codes read and perhaps replaced above. Swapping
  // them earlier would make those steps work on the wrong byte order.
  if (swap) seg.swap_words(32, 3);
  return rc;
}

}  // namespace

// Converts one get-options structure and moves next and remaining past it. The size follows from
// the version, so fields added by version 2 are touched only when the structure has them.
uint32_t ConvertGMO(cccWORK *work, rriCONVERT_CONTEXT *ctx, int32_t *remaining, unsigned char *p,
                    unsigned char **next) {
  Api s = api_begin(ctx, p, *remaining);
  uint32_t version = 0, size = 0;
  if (uint32_t rc = sized(work, s, size_of_gmo, KVRC_GMO_ERROR, &version, &size); rc != 0) return rc;
  // Confines the swaps to this structure; what follows it in the flow belongs to the next step.
  s.a.len = size;
  *next = p + size;
  *remaining -= static_cast<int32_t>(size);
  if (s.text) {
    if (uint32_t rc = pair_check(work, ctx->OuterCCSID, ctx->TargetCCSID); rc != 0) return rc;
    // The pair of CCSIDs is checked even for a compatible pair, but the fields are converted only
    // when the session does not count them as compatible.
    if (!work->pSess->CCSIDCompatible) {
      uint32_t rc = text(work, ctx, p, 4);
      if (rc == 0) rc = text(work, ctx, p + 24, 48);
      if (rc == 0 && version >= 2) rc = text(work, ctx, p + 76, 4);
      if (rc != 0) return rc;
    }
  }
  if (s.swap) {
    s.a.swap_words(8, 4);
    if (version >= 2) s.a.swap_word(72);
    s.a.swap_word(4);
  }
  return 0;
}

// Converts one put-options structure with its put and response records. The record layout depends
// on a flag word, so count, flags and offsets are all taken in the source order before anything is
// swapped.
uint32_t ConvertPMO(cccWORK *work, rriCONVERT_CONTEXT *ctx, int32_t *remaining, unsigned char *p,
                    unsigned char **next) {
  Api s = api_begin(ctx, p, *remaining);
  uint32_t version = 0, size = 0;
  if (uint32_t rc = sized(work, s, size_of_pmo, KVRC_PMO_ERROR, &version, &size); rc != 0) return rc;
  Records r;
  uint32_t flags = 0;
  // Version 1 has no record fields; the records then stay at their defaults and the flags at 0.
  if (version >= 2) {
    flags = word(p + 132, s.is_native);
    // The words are not passed in the order they lie in: 136 goes with 144 and 140 goes with 148.
    int32_t why = check_records(static_cast<int32_t>(word(p + 128, s.is_native)), word(p + 136, s.is_native),
                                word(p + 144, s.is_native), word(p + 140, s.is_native), word(p + 148, s.is_native), &r);
    if (why != 0) return static_cast<uint32_t>(why);
  }
  const size_t rec_len = pmr_length(flags);
  RecordArea put, resp;
  size_t end = place_records(r, size, rec_len, s.a.len, &put, &resp);
  if (end == 0) return KVRC_PMO_ERROR;
  *next = p + end;
  *remaining -= static_cast<int32_t>(end);
  if (s.text) {
    if (uint32_t rc = pair_check(work, ctx->OuterCCSID, ctx->TargetCCSID); rc != 0) return rc;
    if (!work->pSess->CCSIDCompatible) {
      uint32_t rc = text(work, ctx, p, 4);
      if (rc == 0) rc = text(work, ctx, p + 32, 96);
      if (rc != 0) return rc;
    }
  }
  if (s.swap) {
    const size_t n = static_cast<size_t>(r.count > 0 ? r.count : 0);
    if ((flags & 0x08) != 0 && put.len > 0) {
      // Each of the three low flags puts a 24-byte field in front of this word. With flags 0x0B
      // two of them are set, so the word lies 48 bytes into the record.
      const size_t feedback_at = 24 * static_cast<size_t>(__builtin_popcount(flags & 0x07));
      for (size_t i = 0; i < n; ++i) s.a.swap_word(put.off + i * rec_len + feedback_at);
    }
    // A response record is two words of 4 bytes, so 3 records give 6 swaps.
    if (resp.len > 0) s.a.swap_words(resp.off, 2 * n);
    s.a.swap_words(8, 6);
    s.a.swap_word(4);
    if (version >= 2) s.a.swap_words(128, 4);
  }
  return 0;
}

// Converts one object descriptor with its object and response records. A nonzero request marks a
// descriptor coming from the client, whose names are cleaned before their text is converted.
uint32_t ConvertKVOD(cccWORK *work, uint32_t request, rriCONVERT_CONTEXT *ctx, int32_t *remaining, unsigned char *p,
                     unsigned char **next) {
  Api s = api_begin(ctx, p, *remaining);
  if (s.text)
    if (uint32_t rc = pair_check(work, ctx->OuterCCSID, ctx->TargetCCSID); rc != 0) return rc;
  uint32_t version = 0, size = 0;
  if (uint32_t rc = sized(work, s, size_of_od, KVRC_OD_ERROR, &version, &size); rc != 0) return rc;
  Records r;
  if (version >= 2) {
    int32_t why = check_records(static_cast<int32_t>(word(p + 168, s.is_native)), word(p + 184, s.is_native),
                                word(p + 192, s.is_native), word(p + 188, s.is_native), word(p + 196, s.is_native), &r);
    if (why != 0) return static_cast<uint32_t>(why);
  }
  RecordArea objects, resp;
  // An object record is 96 bytes long, two names of 48.
  size_t end = place_records(r, size, 96, s.a.len, &objects, &resp);
  if (end == 0) return KVRC_OD_ERROR;
  *next = p + end;
  *remaining -= static_cast<int32_t>(end);
  const size_t n = static_cast<size_t>(r.count > 0 ? r.count : 0);
  if (s.text && !work->pSess->CCSIDCompatible) {
    uint32_t rc = text(work, ctx, p, 4);
    if (rc != 0) return rc;
    // Clearing works on the text as it was sent and so has to precede its conversion.
    if (request != 0) {
      clear_after_nul(p + 12, 48);
      clear_after_nul(p + 60, 48);
      clear_after_nul(p + 108, 48);
      clear_after_nul(p + 156, 12);
    }
    // Covers the four adjacent fields in one call: 48 + 48 + 48 + 12 bytes.
    if ((rc = text(work, ctx, p + 12, 156)) != 0) return rc;
    // These 96 bytes need both a version 3 structure and a session level of at least 6.
    if (version >= 3 && work->pSess->FapLevel >= 6 && (rc = text(work, ctx, p + 240, 96)) != 0) return rc;
    if (objects.len > 0) {
      // Walks over names rather than records, hence twice the count in steps of 48.
      if (request != 0)
        for (size_t i = 0; i < 2 * n; ++i) clear_after_nul(p + objects.off + 48 * i, 48);
      if ((rc = text(work, ctx, p + objects.off, objects.len)) != 0) return rc;
    }
  }
  if (s.swap) {
    if (resp.len > 0) s.a.swap_words(resp.off, 2 * n);
    s.a.swap_word(8);
    s.a.swap_word(4);
    if (version >= 2) s.a.swap_words(168, 8);
  }
  return 0;
}

}  // namespace zvo::mca::conv

using namespace zvo::mca::conv;

// Works in place, so a call that fails does not put the segment back as it was. The prior byte
// order and CCSID are handed out for a caller that wants them; either pointer may be null.
extern "C" ZVO_API uint32_t rriConvert(cccWORK *pWork, void *pSegment, uint32_t Length, uint8_t ByteOrder,
                                       uint16_t CCSID, uint8_t *pPriorByteOrder, uint16_t *pPriorCCSID) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriConvert), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pWork->pSess == nullptr || pSegment == nullptr) return tg.exit(KVRC_HEADER_ERROR);
  try {
    RSES *sess = pWork->pSess;
    Area seg{static_cast<unsigned char *>(pSegment), Length};
    // A segment too short for its own header is not a segment.
    if (Length < rriTSH_LENGTH) return tg.exit(KVRC_HEADER_ERROR);
    const uint8_t order = seg.p[8];
    const bool swap = order != ByteOrder;
    const bool src_big = order != rriBO_LITTLE;
    // The CCSID in the header is itself an integer in the sender's order, so that order must be
    // known first.
    uint16_t prior = zvo::load16(seg.p + 24, src_big);
    if (pPriorByteOrder != nullptr) *pPriorByteOrder = order;
    if (pPriorCCSID != nullptr) *pPriorCCSID = prior;
    const bool dst_big = swap ? ByteOrder != rriBO_LITTLE : src_big;
    // Stored directly in the target order, which is why the swap below leaves this halfword out.
    zvo::store16(seg.p + 24, CCSID, dst_big);
    if (swap) {
      swap4(seg.p + 20);
      seg.p[8] = ByteOrder;
    }
    const bool text_on = prior != CCSID;
    if (text_on) {
      if (uint32_t rc = pair_check(pWork, prior, CCSID); rc != 0) return tg.exit(rc);
      write_eyecatcher(sess, seg, 0, rriTSH_EYECATCHER, rriTSH_EYECATCHER_EBCDIC);
    }

    rriCONVERT_CONTEXT ctx{};
    ctx.LocalCCSID = sess->LocalCCSID;
    ctx.OuterCCSID = ctx.CurCCSID = prior;
    const bool to_little = order == rriBO_BIG && ByteOrder == rriBO_LITTLE;
    const bool to_big = order == rriBO_LITTLE && ByteOrder == rriBO_BIG;
    // When the order changes between big and little, one side of the context gets the partner's
    // encoding and the other the native one. When it stays, both are native and the structure
    // converters find nothing to swap.
    ctx.OuterEncoding = ctx.CurEncoding = to_little ? sess->RemoteEncoding : rriENCODING_NATIVE;
    ctx.TargetCCSID = CCSID;
    ctx.TargetEncoding = to_big ? sess->RemoteEncoding : rriENCODING_NATIVE;

    uint32_t rc = is_api_type(seg.p[9]) ? convert_api(pWork, &ctx, seg, swap, text_on)
                                        : convert_body(pWork, &ctx, seg, swap, text_on);
    return tg.exit(rc);
  }
  // An exception must not leave through the C interface, so it ends as a return code.
  ZVO_BOUNDARY_CATCH(return tg.exit(KVRC_HEADER_ERROR))
}
