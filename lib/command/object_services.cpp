// The shared sequence of the object commands.
#include "lib/command/object_services.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace zvo::command {
namespace {

// Turns object command requests into service calls and the results into replies. A processor calls
// request_ok first, then either unpacks one name or hands the request to run_update, which unpacks
// and checks the parameters, calls the set or define service and replies. object_block builds the
// block those services receive. The context is the shared state: it carries the connection, the
// reply buffer, the error inserts and the last reason. NameQuery wraps a temporary object whose
// calls run in the order define, count, names, remove.
constexpr int32_t kTokenTypeSecurityId = 11;

}  // namespace

pcmSPI_OBJECT object_block(const pcmCOMMAND_CONTEXT *ctx, int32_t objectType, const char *name48) {
  pcmSPI_OBJECT o{};
  std::memcpy(o.StrucId, LPI_SPI_OBJECT_STRUC_ID, 4);
  o.Version = 1;
  o.ObjectType = objectType;
  // The copy takes the full width of ObjectName, so the caller must pass a whole padded area and
  // not a short C string. With null, the one blank is followed by the zero bytes of the
  // initialised block.
  if (name48 != nullptr) {
    std::memcpy(o.ObjectName, name48, sizeof o.ObjectName);
  } else {
    o.ObjectName[0] = ' ';
  }
  // Blanks are the fallback identity when there is no context or no descriptor; the security
  // identifier then stays all zero.
  std::memset(o.UserIdentifier, ' ', sizeof o.UserIdentifier);
  const KVMD *md = ctx != nullptr ? ctx->pRequestMD : nullptr;
  if (md != nullptr) {
    std::memcpy(o.UserIdentifier, md->UserIdentifier, sizeof o.UserIdentifier);
    const uint8_t *token = md->AccountingToken;
    const int length = token[0];
    // The type sits in the last byte, token[31]. The upper bound of 30 keeps the copy below from
    // running into it, and the lower bound of 3 leaves at least one byte to copy.
    if (token[31] == kTokenTypeSecurityId && length >= 3 && length <= 30) {
      // The first byte counts the bytes that follow it. For length 28 it is 35: 26 bytes are
      // copied to index 10 onwards, so the last one lands at index 35.
      o.SecurityId[0] = static_cast<uint8_t>(length + 7);
      o.SecurityId[1] = 1;
      o.SecurityId[2] = token[1];
      o.SecurityId[3] = token[2];
      o.SecurityId[9] = 5;  // the identifier authority
      std::memcpy(o.SecurityId + 10, token + 3, static_cast<size_t>(length - 2));
    }
  }
  return o;
}

// The name ends at its first blank or zero byte or after 48 bytes, so "ABC" padded with blanks
// gives an insert of length 3.
void reply_with_name(pcmCOMMAND_CONTEXT *ctx, int32_t reason, const char *name48) {
  rrxERROR inserts{};
  std::memcpy(inserts.EyeCatcher, rrxERROR_EYECATCHER, 4);
  size_t n = 0;
  while (n < 48 && name48[n] != ' ' && name48[n] != '\0') ++n;
  std::memcpy(inserts.Comment1, name48, n);
  inserts.Comment1Len = static_cast<uint8_t>(n);
  // The context borrows a pointer to a local, so it is set just for this reply and cleared before
  // the local goes out of scope.
  ctx->pErrorInserts = &inserts;
  reply_error(ctx, reason);
  ctx->pErrorInserts = nullptr;
}

// Writes cc and reason in each of the three outcomes. It leaves LastReason alone, so callers
// record the service's reason themselves.
void answer_service(pcmCOMMAND_CONTEXT *ctx, int32_t serviceCc, int32_t serviceReason, const char *insertName48,
                    int32_t *cc, int32_t *reason) {
  if (serviceCc == KVCC_FAILED) {
    if (insertName48 != nullptr && serviceReason == KVRC_UNKNOWN_OBJECT_NAME) {
      reply_with_name(ctx, serviceReason, insertName48);
    } else {
      reply_error(ctx, serviceReason);
    }
    set_failed(cc, reason);
  } else if (serviceCc == KVCC_WARNING) {
    *cc = pcmCC_OK;
    *reason = serviceReason;
  } else {
    *cc = pcmCC_OK;
    *reason = 0;
  }
}

// The header is built in a local and copied back whole. Without fresh, the buffer must already
// hold a header, because everything but the command and the count is taken from it; with fresh,
// its old content is ignored.
void set_reply_header(pcmCOMMAND_CONTEXT *ctx, int32_t command, int32_t parmCount, bool fresh) {
  pcmCMD_HEADER h{};
  if (!fresh) std::memcpy(&h, ctx->pReplyBuffer, sizeof h);
  if (fresh) {
    h.Type = pcmTYPE_COMMAND;
    h.Length = pcmCMD_HEADER_LENGTH;
    h.Version = pcmCMD_HEADER_VERSION;
    h.SeqNumber = 1;
    h.Control = pcmCONTROL_LAST;
  }
  h.Command = command;
  h.ParmCount = parmCount;
  std::memcpy(ctx->pReplyBuffer, &h, sizeof h);
}

// Both bounds are inclusive: with 1 and 3, a count of 0 is too small and 4 is too big.
bool parm_count_within(pcmCOMMAND_CONTEXT *ctx, int32_t parmCount, int32_t min, int32_t max, int32_t *cc,
                       int32_t *reason) {
  if (parmCount >= min && parmCount <= max) return true;
  reply_error(ctx, parmCount < min ? pcmRC_PARM_COUNT_TOO_SMALL : pcmRC_PARM_COUNT_TOO_BIG);
  set_failed(cc, reason);
  return false;
}

// Must run before the other helpers, which dereference these pointers unchecked and subtract the
// header length from msgLength. cc and reason are set when both are given, even if the context is
// null.
bool request_ok(pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *request, int32_t *cc, int32_t *reason) {
  if (ctx == nullptr || request == nullptr || cc == nullptr || reason == nullptr ||
      msgLength < static_cast<uint32_t>(pcmCMD_HEADER_LENGTH)) {
    if (cc != nullptr && reason != nullptr) set_failed(cc, reason);
    return false;
  }
  return true;
}

bool unpack_single_name(pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *request, uint32_t function,
                        int32_t nameId, int32_t parmCount, char *name48, int32_t *remaining, uint8_t **cursor,
                        int32_t *cc, int32_t *reason, uint32_t firstProbe) {
  *remaining = static_cast<int32_t>(msgLength) - pcmCMD_HEADER_LENGTH;
  *cursor = reinterpret_cast<uint8_t *>(request) + pcmCMD_HEADER_LENGTH;
  // One identifier is allowed, so the arrays for identifiers and values need one element, and the
  // area holds exactly one 48-byte name.
  const int32_t allowed[] = {nameId};
  const int32_t maxLengths[] = {48};
  int32_t force = 0, replace = 0, found = 0, ints = 0, bytes = 48;
  int32_t ids[1] = {}, values[1] = {};
  char area[48];
  pcmUnpackMsgParms(ctx, parmCount, remaining, cursor, 1, allowed, nullptr, maxLengths, &force, &replace, &found,
                    ids, &ints, values, &bytes, area, cc, reason);
  if (*cc != pcmCC_OK) return false;
  // The first check that fails decides the probe. With firstProbe 1, a wrong identifier reports 4,
  // and a caller can number its own checks from 5.
  uint32_t probe = 0;
  if (bytes != 48) {
    probe = firstProbe;
  } else if (found != 1) {
    probe = firstProbe + 1;
  } else if (ints != 0) {
    probe = firstProbe + 2;
  } else if (ids[0] != nameId) {
    probe = firstProbe + 3;
  }
  if (probe != 0) {
    internal_failure(ctx, function, probe);
    set_failed(cc, reason);
    return false;
  }
  // The name is handed over after the last check, so a refused request leaves the caller's area
  // untouched. remaining and cursor belong to the caller, who can go on unpacking from there.
  std::memcpy(name48, area, 48);
  return true;
}

bool unpack_only_name(pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *request, uint32_t function,
                      int32_t nameId, char *name48, int32_t *cc, int32_t *reason, uint32_t firstProbe) {
  int32_t remaining = 0;
  uint8_t *cursor = nullptr;
  if (!parm_count_within(ctx, request->ParmCount, 1, 1, cc, reason) ||
      !unpack_single_name(ctx, msgLength, request, function, nameId, 1, name48, &remaining, &cursor, cc, reason,
                          firstProbe)) {
    return false;
  }
  // One parameter was announced and read, so bytes left over mean that the message length and the
  // count disagree.
  if (remaining != 0) {
    reply_error(ctx, pcmRC_MSG_LENGTH_ERROR);
    set_failed(cc, reason);
    return false;
  }
  return true;
}

UpdateOutcome run_update(pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *request,
                         const UpdateSpec &spec, QueueTypeChoice chooseType, BeforeState before,
                         int32_t *cc, int32_t *reason) {
  UpdateOutcome out;
  // Starts as failed so that each early return below reports a failure; it is cleared once the
  // service has succeeded or warned.
  out.failed = true;
  const int32_t parmCount = request->ParmCount;
  if (parmCount < spec.minParms) {
    reply_error(ctx, pcmRC_PARM_COUNT_TOO_SMALL);
    set_failed(cc, reason);
    return out;
  }
  // A limit of 0 postpones this check for queues, whose limit depends on a type that has not been
  // unpacked yet.
  if (spec.maxParms > 0 && parmCount > spec.maxParms) {
    reply_error(ctx, pcmRC_PARM_COUNT_TOO_BIG);
    set_failed(cc, reason);
    return out;
  }

  // The leading parameters, in their fixed order.
  int32_t remaining = static_cast<int32_t>(msgLength) - pcmCMD_HEADER_LENGTH;
  uint8_t *cursor = reinterpret_cast<uint8_t *>(request) + pcmCMD_HEADER_LENGTH;
  const int32_t leadingMax[] = {48, 48, 48};
  int32_t leadingLengths[3];
  for (int32_t i = 0; i < spec.leadingCount; ++i) {
    // For queues the last leading parameter is the integer type, so Copy gets lengths 48, 48, 4
    // and the other kinds 48, 4.
    leadingLengths[i] = (spec.queue && i == spec.leadingCount - 1) ? 4 : leadingMax[i];
  }
  const int32_t nameCount = spec.queue ? spec.leadingCount - 1 : spec.leadingCount;
  const int32_t leadingArea = spec.kind == UpdateKind::Copy ? 144 : 48;
  std::vector<char> leadStrings(static_cast<size_t>(leadingArea));
  int32_t leadIds[3] = {}, leadValues[3] = {};
  int32_t force = 0, replace = 0, found = 0, ints = 0, bytes = leadingArea;
  pcmUnpackMsgParms(ctx, spec.leadingCount, &remaining, &cursor, spec.leadingCount, spec.leadingIds, nullptr,
                    leadingLengths, &force, &replace, &found, leadIds, &ints, leadValues, &bytes,
                    leadStrings.data(), cc, reason);
  if (*cc != pcmCC_OK) return out;
  bool sequence = true;
  // Runs before the probes so that parameters in the wrong order are answered as the requester's
  // error, one reply for each misplaced one, and not as an internal failure.
  for (int32_t i = 0; i < found && i < spec.leadingCount; ++i) {
    if (leadIds[i] != spec.leadingIds[i]) {
      reply_error(ctx, pcmRC_PARM_SEQUENCE_ERROR, pcmPI_PARAMETER_ID, spec.leadingIds[i]);
      sequence = false;
    }
  }
  if (!sequence) {
    set_failed(cc, reason);
    return out;
  }
  uint32_t probe = 0;
  // A queue Copy must yield 96 string bytes, three identifiers and one integer; a queue Change 48,
  // two and one.
  if (bytes != 48 * nameCount) {
    probe = spec.probes.leadingBytes;
  } else if (found != spec.leadingCount) {
    probe = spec.probes.leadingFound;
  } else if (ints != (spec.queue ? 1 : 0)) {
    probe = spec.probes.leadingIntegers;
  } else if (spec.probes.leadingId != 0 && leadIds[0] != spec.leadingIds[0]) {
    probe = spec.probes.leadingId;
  }
  if (probe != 0) {
    internal_failure(ctx, spec.function, probe);
    set_failed(cc, reason);
    return out;
  }

  const char *firstName = leadStrings.data();
  // Meaningful for Copy alone, where the area is 144 bytes; otherwise it points at the end of the
  // area and is not read.
  const char *secondName = leadStrings.data() + 48;
  std::memcpy(out.name, spec.kind == UpdateKind::Copy ? secondName : firstName, 48);

  int32_t objectType = spec.objectType;
  AttributeTable table = spec.table;
  const char *likeName = spec.kind == UpdateKind::Copy ? firstName : spec.likeName;
  if (spec.queue) {
    // Integers are collected apart from the strings, so the type is the first value even though it
    // is the last identifier.
    out.queueType = leadValues[0];
    int32_t maxParms = 0;
    const char *defaultName = nullptr;
    if (!chooseType(out.queueType, &objectType, &table, &maxParms, &defaultName)) {
      reply_error(ctx, pcmRC_Q_TYPE_ERROR, pcmPI_PARAMETER_ID, pcmPI_Q_TYPE);
      set_failed(cc, reason);
      return out;
    }
    if (parmCount > maxParms) {
      reply_error(ctx, pcmRC_PARM_COUNT_TOO_BIG);
      set_failed(cc, reason);
      return out;
    }
    if (spec.kind == UpdateKind::Create) likeName = defaultName;
  }
  // FORCE is accepted for changing a queue other than a model queue, REPLACE for Copy and Create,
  // so at most one of them can occur in a request.
  const bool forceAccepted = spec.kind == UpdateKind::Change && spec.queue && out.queueType != pcmQT_MODEL;
  const bool replaceAccepted = spec.kind != UpdateKind::Change;

  // The attributes.
  std::unique_ptr<char, MemFree> allocated;
  std::vector<char> local;
  char *area = nullptr;
  if (spec.namelist) {
    void *p = nullptr;
    // The block is owned by allocated as soon as it exists, so each later return frees it.
    if (xcsGetMem(kComponent, spec.function, static_cast<uint32_t>(spec.attributeArea), xcsGM_ZERO, &p) != 0 ||
        p == nullptr) {
      reply_error(ctx, pcmRC_STORAGE_NOT_AVAILABLE);
      set_failed(cc, reason);
      return out;
    }
    allocated.reset(static_cast<char *>(p));
    area = allocated.get();
  } else {
    local.assign(static_cast<size_t>(spec.attributeArea), '\0');
    area = local.data();
  }
  // The extra element keeps data() on real storage even for an empty table.
  std::vector<int32_t> attrIds(static_cast<size_t>(table.count) + 1);
  std::vector<int32_t> attrValues(static_cast<size_t>(table.count) + 1);
  int32_t attrFound = 0, attrInts = 0, attrBytes = spec.attributeArea;
  force = forceAccepted ? 1 : 0;
  replace = replaceAccepted ? 1 : 0;
  pcmUnpackMsgParms(ctx, parmCount - spec.leadingCount, &remaining, &cursor, table.count, table.ids, nullptr,
                    table.maxLengths, &force, &replace, &attrFound, attrIds.data(), &attrInts, attrValues.data(),
                    &attrBytes, area, cc, reason);
  if (*cc != pcmCC_OK) return out;
  const int32_t counted = attrFound + spec.leadingCount;
  const bool optionPossible = forceAccepted || replaceAccepted;
  // An accepted option counts in ParmCount but not in attrFound. A queue change with name, type,
  // two attributes and FORCE has ParmCount 5 and counted 4, which passes through the second
  // condition.
  if (!(counted == parmCount || (optionPossible && counted + 1 == parmCount))) {
    internal_failure(ctx, spec.function, spec.probes.attributeCount);
    set_failed(cc, reason);
    return out;
  }
  if (remaining != 0) {
    reply_error(ctx, pcmRC_MSG_LENGTH_ERROR);
    set_failed(cc, reason);
    return out;
  }

  // Has to come before the service call, which may change the state being asked for, and after the
  // unpack, which settles replace.
  if (before != nullptr) out.clusteredBefore = before(ctx, spec, out.queueType, replace, out.name);

  pcmSPI_OBJECT object = object_block(ctx, objectType, out.name);
  std::vector<int32_t> attrReasons(static_cast<size_t>(attrFound) + 1, 0);
  int32_t serviceCc = 0, serviceReason = 0;
  const int32_t intCount = spec.namelist ? 0 : attrInts;
  const int32_t *intValues = spec.namelist ? nullptr : attrValues.data();
  if (spec.kind == UpdateKind::Change) {
    lpiSPISet1(ctx->hConn, &object, spec.queue ? force : 0, attrFound, attrIds.data(), intCount, intValues,
               attrBytes, area, attrReasons.data(), &serviceCc, &serviceReason);
  } else {
    char like[49] = {};
    std::memset(like, ' ', 48);
    // The name may be a literal or 48 unterminated bytes from the request; strnlen handles both,
    // and the blanks pad the rest.
    if (likeName != nullptr) std::memcpy(like, likeName, strnlen(likeName, 48));
    lpiSPIDefine(ctx->hConn, replace, &object, like, attrFound, attrIds.data(), intCount, intValues, attrBytes,
                 area, attrReasons.data(), &serviceCc, &serviceReason);
  }
  out.serviceCalled = true;
  out.serviceCc = serviceCc;
  ctx->LastReason = static_cast<uint32_t>(serviceReason);

  if (serviceCc == KVCC_FAILED) {
    // For these two reasons the service gives a reason per attribute, in the order of attrIds.
    // Each nonzero one gets its own reply; if there is none, the refusal is reported as an
    // internal failure.
    if (serviceReason == KVRC_ATTR_VALUE_ERROR || serviceReason == KVRC_SELECTOR_NOT_FOR_TYPE) {
      bool named = false;
      for (int32_t i = 0; i < attrFound; ++i) {
        if (attrReasons[static_cast<size_t>(i)] != 0) {
          reply_error(ctx, attrReasons[static_cast<size_t>(i)], pcmPI_PARAMETER_ID, attrIds[static_cast<size_t>(i)]);
          named = true;
        }
      }
      if (!named) internal_failure(ctx, spec.function, spec.probes.unnamedRefusal);
    } else if (spec.kind == UpdateKind::Create) {
      reply_error(ctx, serviceReason);
    } else {
      // For Copy this is the name copied from, not the new one kept in out.name.
      reply_with_name(ctx, serviceReason, firstName);
    }
    set_failed(cc, reason);
    return out;
  }
  out.failed = false;
  *cc = pcmCC_OK;
  *reason = serviceCc == KVCC_WARNING ? serviceReason : 0;
  return out;
}

namespace {
constexpr uint32_t kMsgQueryNotDeleted = 0x20008508u;
constexpr int32_t kSelQueryType = 1;
constexpr int32_t kSelQueryCount = 2;
constexpr int32_t kSelQueryNames = 2001;
}  // namespace

NameQuery::NameQuery(pcmCOMMAND_CONTEXT *ctx, const char *queryName) : ctx_(ctx) {
  std::memset(name_, ' ', sizeof name_);
  std::memcpy(name_, queryName, std::min(std::strlen(queryName), sizeof name_));
}

bool NameQuery::define(int32_t objectType, const char *pattern48, int32_t *cc, int32_t *reason) {
  const int32_t ids[] = {kSelQueryType, kSelQueryNames};
  const int32_t values[] = {objectType};
  int32_t reasons[2] = {};
  pcmSPI_OBJECT block = object_block(ctx_, LPI_OT_NAME_QUERY, name_);
  lpiSPIDefine(ctx_->hConn, 0, &block, " ", 2, ids, 1, values, 48, pattern48, reasons, cc, reason);
  // A warning still counts as defined, so the object gets deleted later.
  defined_ = *cc != KVCC_FAILED;
  return defined_;
}

// Starts from 0 and does not look at cc, so the caller must check cc before relying on the number.
int32_t NameQuery::count(int32_t *cc, int32_t *reason) {
  const int32_t sel = kSelQueryCount;
  int32_t value[1] = {0};
  pcmSPI_OBJECT block = object_block(ctx_, LPI_OT_NAME_QUERY, name_);
  lpiSPIInq1(ctx_->hConn, &block, 1, &sel, 1, 0, value, cc, reason);
  return value[0];
}

// out must have room for count times 48 bytes; the names arrive without terminators.
void NameQuery::names(int32_t count, char *out, int32_t *cc, int32_t *reason) {
  const int32_t sel = kSelQueryNames;
  pcmSPI_OBJECT block = object_block(ctx_, LPI_OT_NAME_QUERY, name_);
  lpiSPIInq1(ctx_->hConn, &block, 1, &sel, 0, count * 48, out, cc, reason);
}

void NameQuery::remove(bool quiet) {
  if (!defined_) return;
  // Cleared before the delete, so the destructor does not try again after a failure. Call this
  // with quiet false before destruction if a failure should be logged.
  defined_ = false;
  int32_t cc = 0, reason = 0;
  pcmSPI_OBJECT block = object_block(ctx_, LPI_OT_NAME_QUERY, name_);
  lpiSPIDelete(ctx_->hConn, &block, 0, &cc, &reason);
  if (cc == KVCC_FAILED && !quiet) pcmHandleReasonCodeError(ctx_->Subpool, kMsgQueryNotDeleted, 2, reason);
}

bool NameArea::get(int32_t count, uint32_t function) {
  // Ten names of 48 bytes fill the 480-byte local area exactly; 11 need 528 bytes from the
  // allocator. Neither area is cleared, and the data lives as long as this object.
  if (count <= 10) {
    data_ = local_;
    return true;
  }
  void *p = nullptr;
  if (xcsGetMem(kComponent, function, static_cast<uint32_t>(count) * 48u, 0, &p) != 0 || p == nullptr) return false;
  heap_.reset(static_cast<char *>(p));
  data_ = heap_.get();
  return true;
}

}  // namespace zvo::command
