// Reading command messages: the walk over a request's parameters against
// a command's table, integer lists, and the appending of attribute
// records to a response.
#include <algorithm>
#include <cstring>

#include "lib/command/frame.h"

namespace zvo::command {
namespace {

// Probe numbers tell which of the caller's output areas was missing or too small. They travel in
// the low half of the error identifier and must differ from each other.
constexpr uint32_t kProbeIntegers = 1;
constexpr uint32_t kProbeIdentifiers = 2;
constexpr uint32_t kProbeStrings = 3;

// Parameters that are accepted but whose text is not handled here: pcmUnpackMsgParms lists them as
// found without copying a value, and pcmBuildMsgParms leaves them out.
bool is_exit_id(int32_t id) {
  switch (id) {
    case pcmPI_MSG_EXIT:
    case pcmPI_SEND_EXIT:
    case pcmPI_RCV_EXIT:
    case pcmPI_MSG_USER_DATA:
    case pcmPI_SEND_USER_DATA:
    case pcmPI_RCV_USER_DATA:
      return true;
    default:
      return false;
  }
}

// Index of id in the allowed list, or -1.
int32_t allowed_index(int32_t id, int32_t allowedCount, const int32_t *allowedIds) {
  // Without a list nothing is allowed. The index also selects the entry in pMaxLengths, so both
  // arrays must be in the same order.
  if (allowedIds == nullptr) return -1;
  for (int32_t i = 0; i < allowedCount; ++i) {
    if (allowedIds[i] == id) return i;
  }
  return -1;
}

// The reason a type-pairs table gives for an identifier another object
// type accepts, else the general one.
int32_t refusal_reason(int32_t id, const int32_t *typePairs, int32_t general) {
  if (typePairs != nullptr) {
    // The table is a row of identifier and reason pairs, ended by an identifier below 1. With {20,
    // 300, 0}, identifier 20 gives 300, while 21 runs into the 0 and gets the general reason.
    for (const int32_t *p = typePairs; p[0] >= 1; p += 2) {
      if (p[0] == id) return p[1];
    }
  }
  return general;
}

bool seen(int32_t id, const int32_t *ids, int32_t count) {
  return ids != nullptr && std::find(ids, ids + count, id) != ids + count;
}

// State of one pass over the parameters. errorSent decides the final completion code; probe keeps
// the first internal failure.
struct Walk {
  pcmCOMMAND_CONTEXT *ctx;
  bool errorSent = false;
  uint32_t probe = 0;

  void error(int32_t reason, int32_t parameterId = 0, int32_t value = 0) {
    reply_error(ctx, reason, parameterId, value);
    errorSent = true;
  }
  // Each internal failure is recorded at once, but the requester is told after the walk, in a
  // single response carrying the first probe.
  void fail_probe(uint32_t p) {
    record_failure(zvo::fn19::pcmUnpackMsgParms, p, 0x20809700u);
    if (probe == 0) probe = p;
  }
};

}  // namespace
}  // namespace zvo::command

using namespace zvo::command;

// Walks the parameters and reports each bad one, going on as long as the next structure can be
// located. Several arguments work both ways: pForce and pReplace say on entry whether the option
// is accepted and return its value, and pStringBytes brings the capacity and returns the bytes
// used. Found identifiers, integers and strings are each stored in message order, so the caller
// pairs values with identifiers by going through pFoundIds.
extern "C" ZVO_API void pcmUnpackMsgParms(pcmCOMMAND_CONTEXT *pContext, int32_t parmCount, int32_t *pRemaining,
                                          uint8_t **ppCurrent, int32_t allowedCount, const int32_t *pAllowedIds,
                                          const int32_t *pTypePairs, const int32_t *pMaxLengths, int32_t *pForce,
                                          int32_t *pReplace, int32_t *pFoundCount, int32_t *pFoundIds,
                                          int32_t *pIntCount, int32_t *pIntValues, int32_t *pStringBytes,
                                          char *pStringBuffer, int32_t *pCompCode, int32_t *pReason) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmUnpackMsgParms));
  Walk w{pContext};
  int32_t foundCount = 0;
  int32_t intCount = 0;
  int32_t used = 0;
  try {
    // Must be read before the two lines below clear the same variables for output.
    const bool forceAccepted = pForce != nullptr && *pForce != 0;
    const bool replaceAccepted = pReplace != nullptr && *pReplace != 0;
    if (pForce != nullptr) *pForce = 0;
    if (pReplace != nullptr) *pReplace = 0;
    bool forceSeen = false;
    bool replaceSeen = false;
    // A missing buffer or a negative size counts as no room.
    const int32_t capacity = (pStringBytes != nullptr && pStringBuffer != nullptr) ? std::max(*pStringBytes, 0) : 0;

    for (int32_t n = 0; n < parmCount; ++n) {
      const int32_t remaining = *pRemaining;
      uint8_t *cur = *ppCurrent;
      // The integer parameter is the shortest structure accepted, so this check covers the type,
      // length and identifier read next.
      if (remaining < pcmINT_PARM_LENGTH) {
        w.error(pcmRC_MSG_LENGTH_ERROR);
        break;
      }
      const int32_t type = get_i32(cur);
      const int32_t length = get_i32(cur + 4);
      const int32_t id = get_i32(cur + 8);
      // This catches a structure reaching past the message. A length that is too small or negative
      // passes here and is caught by the lower bound in each case below.
      if (length > remaining) {
        w.error(pcmRC_MSG_LENGTH_ERROR);
        break;
      }
      bool stop = false;
      switch (type) {
        case KVCFT_INTEGER: {
          if (length != pcmINT_PARM_LENGTH) {
            w.error(pcmRC_INT_LENGTH_ERROR, pcmPI_PARAMETER_ID, id);
            // With a wrong length the start of the next parameter is unknown, so the walk ends
            // instead of reading from a false position.
            stop = true;
            break;
          }
          const int32_t value = get_i32(cur + 12);
          // FORCE and REPLACE are not entered in pFoundIds, so each has its own flag for
          // duplicates. If the caller does not accept them they fall through to the allowed list
          // like other identifiers.
          if (id == pcmPI_FORCE && forceAccepted) {
            if (forceSeen) {
              w.error(pcmRC_INT_PARM_DUPLICATE, pcmPI_PARAMETER_ID, pcmPI_FORCE);
            } else if (value == 0 || value == 1) {
              forceSeen = true;
              *pForce = value;
            } else {
              // A bad value also counts as seen. FORCE 2 followed by FORCE 1 gives a value error
              // and then a duplicate error, and *pForce stays 0.
              forceSeen = true;
              w.error(pcmRC_FORCE_VALUE_ERROR, pcmPI_PARAMETER_ID, pcmPI_FORCE);
            }
          } else if (id == pcmPI_REPLACE && replaceAccepted) {
            if (replaceSeen) {
              w.error(pcmRC_INT_PARM_DUPLICATE, pcmPI_PARAMETER_ID, pcmPI_REPLACE);
            } else if (value == 0 || value == 1) {
              replaceSeen = true;
              *pReplace = value;
            } else {
              replaceSeen = true;
              w.error(pcmRC_REPLACE_VALUE_ERROR, pcmPI_PARAMETER_ID, pcmPI_REPLACE);
            }
          } else if (allowed_index(id, allowedCount, pAllowedIds) < 0) {
            // The structure itself is sound, so the walk goes on and later parameters are still
            // checked.
            w.error(refusal_reason(id, pTypePairs, pcmRC_INT_PARM_ID_ERROR), pcmPI_PARAMETER_ID, id);
          } else if (seen(id, pFoundIds, foundCount)) {
            w.error(pcmRC_INT_PARM_DUPLICATE, pcmPI_PARAMETER_ID, id);
          } else if (intCount >= allowedCount || pIntValues == nullptr) {
            // Both output arrays need room for allowedCount entries. Duplicates and identifiers
            // outside the list are refused earlier, so with a list of that size these two tests
            // come down to an array that is null.
            w.fail_probe(kProbeIntegers);
          } else if (foundCount >= allowedCount || pFoundIds == nullptr) {
            w.fail_probe(kProbeIdentifiers);
          } else {
            pFoundIds[foundCount++] = id;
            pIntValues[intCount++] = value;
          }
          break;
        }
        case KVCFT_STRING: {
          if (length < pcmSTR_PARM_FIXED_LENGTH || length % 4 != 0) {
            w.error(pcmRC_STR_LENGTH_ERROR, pcmPI_PARAMETER_ID, id);
            stop = true;
            break;
          }
          const int32_t strLength = get_i32(cur + 16);
          // The structure must hold 20 fixed bytes plus the text, rounded up to a multiple of 4.
          // Text of 5 bytes needs 25, so (5 + 23) & ~3 = 28; text of 4 needs 24. The 64-bit sum
          // keeps a huge strLength from wrapping round to a small one. A negative one passes here
          // and is refused below.
          if (static_cast<int64_t>(length) < ((static_cast<int64_t>(strLength) + 23) & ~int64_t{3})) {
            w.error(pcmRC_STR_LENGTH_ERROR, pcmPI_PARAMETER_ID, id);
            stop = true;
            break;
          }
          const int32_t idx = allowed_index(id, allowedCount, pAllowedIds);
          if (idx < 0) {
            w.error(refusal_reason(id, pTypePairs, pcmRC_STR_PARM_ID_ERROR), pcmPI_PARAMETER_ID, id);
            break;
          }
          if (seen(id, pFoundIds, foundCount)) {
            w.error(pcmRC_STR_PARM_DUPLICATE, pcmPI_PARAMETER_ID, id);
            break;
          }
          // Without a table of maximum lengths the limit is 0, which refuses each string.
          const int32_t maxLength = pMaxLengths != nullptr ? pMaxLengths[idx] : 0;
          if (strLength < 1 || strLength > maxLength) {
            w.error(pcmRC_STRING_LENGTH_ERROR, pcmPI_PARAMETER_ID, id);
            break;
          }
          if (foundCount >= allowedCount || pFoundIds == nullptr) {
            w.fail_probe(kProbeIdentifiers);
            break;
          }
          pFoundIds[foundCount++] = id;
          // Exit identifiers are listed as found but add nothing to the string buffer, so a caller
          // stepping through it must skip them.
          if (pStringBuffer == nullptr || is_exit_id(id)) break;
          const char *text = reinterpret_cast<const char *>(cur + pcmSTR_PARM_FIXED_LENGTH);
          // A single name is stored as a list of one: count, length, then the text. This is the
          // layout of the list case below, so the caller needs one way to read names. A name of 5
          // bytes takes 13, with no rounding before the next entry.
          if (id == pcmPI_NAMES) {
            if (capacity - used < maxLength + 8) {
              w.fail_probe(kProbeStrings);
              break;
            }
            put_i32(pStringBuffer + used, 1);
            put_i32(pStringBuffer + used + 4, strLength);
            std::memcpy(pStringBuffer + used + 8, text, static_cast<size_t>(strLength));
            used += 8 + strLength;
          } else {
            if (capacity - used < maxLength) {
              w.fail_probe(kProbeStrings);
              break;
            }
            // Other strings fill a field of their maximum length, padded with blanks: 5 characters
            // with a maximum of 48 give 43 blanks and move used by 48. The caller can then find
            // the next field from the length table alone.
            std::memset(pStringBuffer + used, ' ', static_cast<size_t>(maxLength));
            std::memcpy(pStringBuffer + used, text, static_cast<size_t>(strLength));
            used += maxLength;
          }
          break;
        }
        case KVCFT_STRING_LIST: {
          if (length < pcmSTR_LIST_PARM_FIXED_LENGTH || length % 4 != 0) {
            w.error(pcmRC_STR_LENGTH_ERROR, pcmPI_PARAMETER_ID, id);
            stop = true;
            break;
          }
          const int32_t count = get_i32(cur + 16);
          const int32_t strLength = get_i32(cur + 20);
          // Multiplied in 64 bits, since two large 32-bit factors would overflow and could pass as
          // a small size.
          const int64_t bytes = static_cast<int64_t>(count) * strLength;
          // A negative count can make a short structure look long enough;
          // it is refused as the length fault it is.
          if (count < 0 || static_cast<int64_t>(length) < ((bytes + 27) & ~int64_t{3})) {
            w.error(pcmRC_STR_LENGTH_ERROR, pcmPI_PARAMETER_ID, id);
            stop = true;
            break;
          }
          const int32_t idx = allowed_index(id, allowedCount, pAllowedIds);
          // Being in the allowed list is not enough: a list form is taken for names and exit
          // identifiers, and others are refused as if unknown.
          if (idx < 0 || !(id == pcmPI_NAMES || is_exit_id(id))) {
            w.error(refusal_reason(id, pTypePairs, pcmRC_STR_PARM_ID_ERROR), pcmPI_PARAMETER_ID, id);
            break;
          }
          if (seen(id, pFoundIds, foundCount)) {
            w.error(pcmRC_STR_PARM_DUPLICATE, pcmPI_PARAMETER_ID, id);
            break;
          }
          const int32_t maxLength = pMaxLengths != nullptr ? pMaxLengths[idx] : 0;
          // Zero-length names are let through for pcmPI_NAMES alone; they are stored as just the
          // count and length words.
          if (strLength > maxLength || strLength < 0 || (strLength == 0 && id != pcmPI_NAMES)) {
            w.error(pcmRC_STRING_LENGTH_ERROR, pcmPI_PARAMETER_ID, id);
            break;
          }
          if (foundCount >= allowedCount || pFoundIds == nullptr) {
            w.fail_probe(kProbeIdentifiers);
            break;
          }
          pFoundIds[foundCount++] = id;
          if (pStringBuffer == nullptr || id != pcmPI_NAMES) break;
          if (static_cast<int64_t>(capacity - used) < bytes + 8) {
            w.fail_probe(kProbeStrings);
            break;
          }
          put_i32(pStringBuffer + used, count);
          put_i32(pStringBuffer + used + 4, strLength);
          std::memcpy(pStringBuffer + used + 8, cur + pcmSTR_LIST_PARM_FIXED_LENGTH, static_cast<size_t>(bytes));
          // The cast loses nothing, because bytes has been checked to fit within the structure's
          // 32-bit length.
          used += 8 + static_cast<int32_t>(bytes);
          break;
        }
        default:
          w.error(pcmRC_STRUCTURE_TYPE_ERROR, pcmPI_PARAMETER_ID, id);
          // A structure too short to step over cannot be walked past.
          if (length < pcmINT_PARM_LENGTH || length % 4 != 0) stop = true;
          break;
      }
      // On a stop the position stays at the offending structure. Otherwise it moves past the
      // parameter, even one that was refused.
      if (stop) break;
      *ppCurrent = cur + length;
      *pRemaining = remaining - length;
    }
    // Sent last, so errors in the request itself reach the requester before the internal one.
    if (w.probe != 0) {
      reply_error(pContext, pcmRC_UNEXPECTED_ERROR, pcmPI_ERROR_ID,
                  static_cast<int32_t>((zvo::fn19::pcmUnpackMsgParms << 16) | w.probe));
      w.errorSent = true;
    }
  }
  ZVO_BOUNDARY_CATCH(w.errorSent = true)
  if (pFoundCount != nullptr) *pFoundCount = foundCount;
  // Counts are returned on failure too and describe what was stored before it.
  if (pIntCount != nullptr) *pIntCount = intCount;
  if (pStringBytes != nullptr) *pStringBytes = used;
  if (w.errorSent) {
    set_failed(pCompCode, pReason);
  } else {
    *pCompCode = pcmCC_OK;
    *pReason = 0;
  }
  tg.exit(static_cast<uint32_t>(*pReason));
}

// Takes one integer list whole or not at all: the position moves on success and stays put on
// failure. *ppValues is not a copy but points into the message or at pValidValues, so that memory
// must outlive its use.
extern "C" ZVO_API void pcmUnpackIntList(pcmCOMMAND_CONTEXT *pContext, int32_t *pRemaining, uint8_t **ppCurrent,
                                         int32_t allValue, int32_t expectedId, int32_t validCount,
                                         const int32_t *pValidValues, int32_t *pCount, const int32_t **ppValues,
                                         int32_t *pCompCode, int32_t *pReason) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmUnpackIntList));
  bool failed = false;
  try {
    const int32_t remaining = *pRemaining;
    uint8_t *cur = *ppCurrent;
    // The length word is read after the first test has shown that it lies within the message.
    if (remaining < pcmINT_LIST_PARM_FIXED_LENGTH || get_i32(cur + 4) > remaining) {
      reply_error(pContext, pcmRC_MSG_LENGTH_ERROR);
      failed = true;
    } else {
      const int32_t type = get_i32(cur);
      const int32_t length = get_i32(cur + 4);
      const int32_t id = get_i32(cur + 8);
      const int32_t count = get_i32(cur + 12);
      if (type != pcmTYPE_INTEGER_LIST) {
        reply_error(pContext, pcmRC_STRUCTURE_TYPE_ERROR, pcmPI_PARAMETER_ID, id);
        failed = true;
      } else if (id != expectedId) {
        reply_error(pContext, pcmRC_LIST_PARM_ID_ERROR, pcmPI_PARAMETER_ID, id);
        failed = true;
      } else if (count < 0) {
        reply_error(pContext, pcmRC_LIST_COUNT_ERROR, pcmPI_PARAMETER_ID, id);
        failed = true;
      } else if (static_cast<int64_t>(length) < 16 + 4 * static_cast<int64_t>(count) || length % 4 != 0) {
        // A length off the 4-byte grid would leave every later parameter
        // misaligned; it is refused like a short one.
        reply_error(pContext, pcmRC_LIST_LENGTH_ERROR, pcmPI_PARAMETER_ID, id);
        failed = true;
      } else {
        // This pointer is what the caller receives; the checks below read the values by offset
        // through get_i32.
        const int32_t *values = reinterpret_cast<const int32_t *>(cur + pcmINT_LIST_PARM_FIXED_LENGTH);
        auto value_at = [&](int32_t i) { return get_i32(cur + pcmINT_LIST_PARM_FIXED_LENGTH + 4 * i); };
        // The value meaning everything counts when it stands alone, and is replaced by the whole
        // valid table without further checks. In a longer list it is tested like other values. An
        // allValue of 0 turns this off.
        if (allValue != 0 && count == 1 && value_at(0) == allValue) {
          *pCount = validCount;
          *ppValues = pValidValues;
        } else {
          for (int32_t i = 0; i < count; ++i) {
            const int32_t v = value_at(i);
            bool twin = false;
            // Looks forward from each entry, so the last of a group is not reported: {7, 7, 7}
            // sends two duplicate errors. The outer loop goes on after a failure so that other
            // duplicated values are reported as well.
            for (int32_t j = i + 1; j < count && !twin; ++j) twin = value_at(j) == v;
            if (twin) {
              reply_error(pContext, pcmRC_LIST_DUPLICATE_VALUE, pcmPI_SELECTOR, v);
              failed = true;
            }
            // After the first error validity is no longer tested, so at most one selector error is
            // sent, while duplicates are still looked for.
            if (!failed) {
              // Zero is refused even if the table contains it, and without a table no value is
              // valid.
              bool valid = v != 0 && pValidValues != nullptr &&
                           std::find(pValidValues, pValidValues + validCount, v) != pValidValues + validCount;
              if (!valid) {
                reply_error(pContext, pcmRC_SELECTOR_ERROR, pcmPI_SELECTOR, v);
                failed = true;
              }
            }
          }
          if (!failed) {
            *pCount = count;
            *ppValues = values;
          }
        }
        if (!failed) {
          *ppCurrent = cur + length;
          *pRemaining = remaining - length;
        }
      }
    }
  }
  ZVO_BOUNDARY_CATCH(failed = true)
  if (failed) {
    set_failed(pCompCode, pReason);
  } else {
    *pCompCode = pcmCC_OK;
    *pReason = 0;
  }
  tg.exit(static_cast<uint32_t>(*pReason));
}

// Appends the selected attributes at pOutput. No output size is passed, so the caller must provide
// room for the converted parameters, which are longer than the packed values. pPackedValues holds
// the values one after another in the order of pIds, with pLengths giving their widths.
extern "C" ZVO_API void pcmBuildMsgParms(int32_t count, const int32_t *pIds, const int32_t *pLengths,
                                         int32_t selectorCount, const int32_t *pSelectors, int32_t command,
                                         const uint8_t *pPackedValues, int32_t *pAdded, int32_t *pMessageLength,
                                         uint8_t *pOutput) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmBuildMsgParms));
  int32_t added = 0;
  int32_t appended = 0;
  try {
    const uint8_t *value = pPackedValues;
    uint8_t *out = pOutput;
    for (int32_t i = 0; i < count; ++i) {
      const int32_t id = pIds[i];
      const int32_t length = std::max(pLengths[i], 0);
      const uint8_t *v = value;
      // Moves on before any of the skips below; otherwise the next identifier would be given this
      // one's value. Negative lengths were raised to 0 so that the position cannot go backwards.
      value += length;
      // Without a selector list nothing is appended.
      if (id == 0 || pSelectors == nullptr ||
          std::find(pSelectors, pSelectors + selectorCount, id) == pSelectors + selectorCount) {
        continue;
      }
      if (command == pcmCMD_INQUIRE_CHANNEL &&
          (id == 2027 || id == 2028 || id == 2029 || id == 2030 || id == 1565 || id == 3527)) {
        continue;
      }
      if (is_exit_id(id)) continue;
      if (id == pcmPI_NAMES) {
        // Names lie in 48-byte fields, so a length of 144 gives 3 items and 0 gives an empty list.
        const int32_t items = length / 48;
        pcmSTR_LIST_PARM p{KVCFT_STRING_LIST, pcmSTR_LIST_PARM_LEN(length, 1), id, 0, items, 48};
        std::memcpy(out, &p, sizeof p);
        // The whole area behind the fixed part is cleared first, so padding after the names goes
        // out as zeros and not as old buffer contents.
        std::memset(out + sizeof p, 0, static_cast<size_t>(p.Length) - sizeof p);
        std::memcpy(out + sizeof p, v, static_cast<size_t>(length));
        out += p.Length;
        appended += p.Length;
      } else if (id < 2001) {
        // Identifiers below 2001 are taken as integers. A full integer is read whatever pLengths
        // says, so the entry must be at least that wide or the read runs into the next value.
        pcmINT_PARM p{KVCFT_INTEGER, pcmINT_PARM_LENGTH, id, get_i32(v)};
        std::memcpy(out, &p, sizeof p);
        out += pcmINT_PARM_LENGTH;
        appended += pcmINT_PARM_LENGTH;
      } else {
        const int32_t textLength = static_cast<int32_t>(strnlen(reinterpret_cast<const char *>(v), length));
        // Text ends at the first null or at the field's width and is rounded up to a multiple of
        // 4. Five characters give strLength 8, so the parameter reports 8 and ends in three zeros;
        // an empty text gives just the fixed part.
        const int32_t strLength = (textLength + 3) & ~3;
        pcmSTR_PARM p{KVCFT_STRING, strLength + pcmSTR_PARM_FIXED_LENGTH, id, 0, strLength};
        std::memcpy(out, &p, sizeof p);
        std::memset(out + sizeof p, 0, static_cast<size_t>(strLength));
        std::memcpy(out + sizeof p, v, static_cast<size_t>(textLength));
        out += p.Length;
        appended += p.Length;
      }
      ++added;
    }
  }
  ZVO_BOUNDARY_CATCH()
  if (pAdded != nullptr) *pAdded = added;
  // Added to the length already there, so the caller must have set it to the size of what precedes
  // pOutput, while pAdded covers this call alone.
  if (pMessageLength != nullptr) *pMessageLength += appended;
}
