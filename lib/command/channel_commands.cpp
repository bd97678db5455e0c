// Change, Copy, Create and Delete Channel: the parameter checks in front of
// the definition update, and the removal of a definition.
#include <cstring>
#include <vector>

#include "lib/command/channel_attributes.h"
#include "lib/command/channel_support.h"
#include "lib/command/frame.h"
#include "zvo/channel.h"
#include "zvo/command.h"

using namespace zvo::command;
using namespace zvo::command::chl;

namespace {

// Turns the requests that define or delete a channel into calls of the definition update and the
// delete service. Change, Copy and Create share define_command, which unpacks the required
// parameters first, since the channel type among them selects the attribute table for unpacking
// the rest. One cursor and one count of remaining bytes run through both unpackings, and the count
// must end at 0. Delete notes the channel's type and cluster membership before it removes the
// definition, and tells the repository only after the removal succeeded. Failures are reported
// through the completion code and reason, while the functions themselves return 0.
constexpr int32_t kStringRoom = 1648;
// Must not be less than the longest type table, which has 35 rows; it sizes both the table copies
// and the arrays of found values.
constexpr int32_t kMaxParms = 64;

// The checks of Change, Copy and Create in front of the update.
uint32_t define_command(pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *req, int32_t *pCompCode,
                        int32_t *pReason, int32_t command, uint32_t function) {
  zvo::TraceGuard tg(trace_id(function));
  *pCompCode = pcmCC_OK;
  *pReason = 0;
  try {
    const bool copy = command == pcmCMD_COPY_CHANNEL;
    const bool change = command == pcmCMD_CHANGE_CHANNEL;
    const int32_t required = copy ? 3 : 2;
    const int32_t parm_count = req->ParmCount;
    if (msgLength < sizeof(pcmCMD_HEADER)) {
      reply_error(ctx, pcmRC_MSG_LENGTH_ERROR);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    if (parm_count < required) {
      reply_error(ctx, pcmRC_PARM_COUNT_TOO_SMALL);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    // The check gets both result fields itself, so a refusal returns at once without set_failed.
    // It comes before any parameter is unpacked.
    pcmCheckChannelCmdAut(ctx, pCompCode, pReason);
    if (*pCompCode != pcmCC_OK) return tg.exit(0);

    // The required leading parameters, in their order.
    auto *cur = reinterpret_cast<uint8_t *>(req) + sizeof(pcmCMD_HEADER);
    // The length test above keeps this subtraction from wrapping. Unpacking moves cur forward and
    // lowers remaining, so the second call goes on where the first one stopped.
    auto remaining = static_cast<int32_t>(msgLength - sizeof(pcmCMD_HEADER));
    // The third entry counts only for Copy; with required at 2 the other commands end after name
    // and type.
    const int32_t lead_ids[3] = {copy ? pcmPI_FROM_CHANNEL_NAME : pcmPI_CHANNEL_NAME,
                                 copy ? pcmPI_TO_CHANNEL_NAME : pcmPI_CHANNEL_TYPE, pcmPI_CHANNEL_TYPE};
    const int32_t lead_max[3] = {20, copy ? 20 : 4, 4};
    // bytes goes in as the room in names and comes back as the length used, so it is 40 for Copy
    // and 20 for the others when all is well.
    int32_t force = 0, replace = 0, found = 0, ints = 0, bytes = 40, cc = 0, reason = 0;
    int32_t ids[3] = {}, values[3] = {};
    char names[40];
    std::memset(names, ' ', sizeof names);
    pcmUnpackMsgParms(ctx, required, &remaining, &cur, required, lead_ids, nullptr, lead_max, &force, &replace,
                      &found, ids, &ints, values, &bytes, names, &cc, &reason);
    if (cc != pcmCC_OK) {
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    // Unpacking has already reported success here, so a mismatch in its counts is an internal
    // failure and not the requester's error. The probe number tells which count was off.
    uint32_t probe = 0;
    if (bytes != (copy ? 40 : 20))
      probe = 1;
    else if (found != required)
      probe = 2;
    else if (ints != 1)
      probe = 3;
    if (probe != 0) {
      internal_failure(ctx, function, probe);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    // The counts do not show the order, so each identifier is compared with its place. The reply
    // names the one that was expected.
    for (int32_t i = 0; i < required; ++i) {
      if (ids[i] != lead_ids[i]) {
        reply_error(ctx, pcmRC_PARM_SEQUENCE_ERROR, pcmPI_PARAMETER_ID, lead_ids[i]);
        set_failed(pCompCode, pReason);
        return tg.exit(0);
      }
    }
    const int32_t type = values[0];

    // The type's table and limit.
    if (type_bit(type) == 0 || type == 5) {
      answer_type_error(ctx, type, nullptr, 0, 1, pcmPI_PARAMETER_ID, pcmPI_CHANNEL_TYPE);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    // The addition is the required parameters plus one for REPLACE, which Change does not take. A
    // sender with its 31 attributes may thus have 33 parameters on Change, 34 on Create and 35 on
    // Copy.
    const int32_t limit = allowed_count(type) + (change ? 2 : copy ? 4 : 3);
    if (parm_count > limit) {
      reply_error(ctx, pcmRC_PARM_COUNT_TOO_BIG);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }

    // The optional attributes.
    int32_t table_ids[kMaxParms], table_max[kMaxParms];
    const auto table_count = static_cast<int32_t>(type_table(type, table_ids, table_max, kMaxParms));
    std::vector<int32_t> found_ids(kMaxParms), int_values(kMaxParms);
    std::vector<char> strings(kStringRoom, ' ');
    // Kept because unpacking moves cur, and the search for REPLACE has to start again from the
    // first optional parameter.
    const uint8_t *first_optional = cur;
    const int32_t optional = parm_count - required;
    // The first unpacking used the same variables, so they are set anew; bytes again states the
    // room, now that of strings.
    force = 0;
    replace = change ? 0 : 1;
    found = ints = 0;
    bytes = kStringRoom;
    pcmUnpackMsgParms(ctx, optional, &remaining, &cur, table_count, table_ids, wrong_type_reasons(), table_max,
                      &force, &replace, &found, found_ids.data(), &ints, int_values.data(), &bytes,
                      strings.data(), &cc, &reason);
    if (cc != pcmCC_OK) {
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    // Whether REPLACE was among them (its value may be 0).
    int32_t replace_given = 0;
    // REPLACE is not part of found, and its value cannot show whether it was sent, so the
    // parameters are walked once more. Each has its type at 0, its length at 4 and its identifier
    // at 8, and the length leads to the next. The walk relies on the unpacking above having
    // accepted these lengths.
    if (!change) {
      const uint8_t *p = first_optional;
      for (int32_t i = 0; i < optional; ++i) {
        if (get_i32(p) == KVCFT_INTEGER && get_i32(p + 8) == pcmPI_REPLACE) replace_given = 1;
        p += get_i32(p + 4);
      }
    }
    // A Create with name, type, two attributes and REPLACE has 5 parameters: 2 required, 2 found
    // and 1 for REPLACE.
    if (found + required + replace_given != parm_count) {
      internal_failure(ctx, function, 4);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    if (remaining != 0) {
      reply_error(ctx, pcmRC_MSG_LENGTH_ERROR);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }

    char base[20], target[20];
    std::memcpy(base, names, 20);
    std::memcpy(target, copy ? names + 20 : names, 20);
    // Create starts from the type's default channel, Copy from the first name, and Change from the
    // target itself. This copy must follow the general one, which it overwrites. The type was
    // checked above, so the default name is not null.
    if (command == pcmCMD_CREATE_CHANNEL) std::memcpy(base, default_channel_name(type), 20);
    // The unpacked values are passed together with the raw parameters, because exit lists are read
    // from the request itself. That is why parm_count here includes the required ones.
    pcmChlDefUpd(ctx, command, change ? 0 : replace, base, target, type, found, found_ids.data(), ints,
                 int_values.data(), bytes, strings.data(), pCompCode, pReason,
                 reinterpret_cast<const uint8_t *>(req) + sizeof(pcmCMD_HEADER), parm_count);
    ctx->LastReason = static_cast<uint32_t>(*pReason);
    return tg.exit(0);
  } ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason); return tg.exit(0))
}

}  // namespace

extern "C" {

ZVO_API uint32_t pcmChangeChannel(pcmPROCESSOR_ARGS) {
  return define_command(pContext, msgLength, pRequest, pCompCode, pReason, pcmCMD_CHANGE_CHANNEL,
                        zvo::fn19::pcmChangeChannel);
}

ZVO_API uint32_t pcmCopyChannel(pcmPROCESSOR_ARGS) {
  return define_command(pContext, msgLength, pRequest, pCompCode, pReason, pcmCMD_COPY_CHANNEL,
                        zvo::fn19::pcmCopyChannel);
}

ZVO_API uint32_t pcmCreateChannel(pcmPROCESSOR_ARGS) {
  return define_command(pContext, msgLength, pRequest, pCompCode, pReason, pcmCMD_CREATE_CHANNEL,
                        zvo::fn19::pcmCreateChannel);
}

// Fills in the parameters behind the header space of the reply buffer and sets their number in the
// header. It sends nothing; the caller starts the header before and sends the result after.
ZVO_API void pcmBuildDeleteReposChannel(pcmCOMMAND_CONTEXT *pContext, const char *pChannelName,
                                        int32_t channelType) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmBuildDeleteReposChannel));
  uint8_t *buf = pContext->pReplyBuffer;
  size_t at = pcmCMD_HEADER_LENGTH;
  at += append_string(buf + at, pcmPI_CHANNEL_NAME, pChannelName, 20);
  append_int(buf + at, pcmPI_CHANNEL_TYPE, channelType);
  put_i32(buf + offsetof(pcmCMD_HEADER, ParmCount), 2);
}

}  // extern "C"

extern "C" ZVO_API uint32_t pcmDeleteChannel(pcmPROCESSOR_ARGS) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmDeleteChannel));
  *pCompCode = pcmCC_OK;
  *pReason = 0;
  try {
    const int32_t parm_count = pRequest->ParmCount;
    if (parm_count < 1 || parm_count > 2) {
      reply_error(pContext, parm_count < 1 ? pcmRC_PARM_COUNT_TOO_SMALL : pcmRC_PARM_COUNT_TOO_BIG);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    pcmCheckChannelCmdAut(pContext, pCompCode, pReason);
    if (*pCompCode != pcmCC_OK) return tg.exit(0);
    auto *cur = reinterpret_cast<uint8_t *>(pRequest) + sizeof(pcmCMD_HEADER);
    auto remaining = static_cast<int32_t>(msgLength - sizeof(pcmCMD_HEADER));
    char name[20];
    if (!unpack_channel_name(pContext, &remaining, &cur, zvo::fn19::pcmDeleteChannel, 1, name)) {
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    // Without the parameter the table is 1, which gives the delete service a null first argument;
    // 2 gives it "*".
    int32_t table = 1;
    if (parm_count > 1) {
      const int32_t id[1] = {pcmPI_CHANNEL_TABLE}, max[1] = {4};
      int32_t force = 0, replace = 0, found = 0, ints = 0, bytes = 0, cc = 0, reason = 0;
      int32_t ids[2] = {}, values[2] = {};
      pcmUnpackMsgParms(pContext, parm_count - 1, &remaining, &cur, 1, id, nullptr, max, &force, &replace, &found,
                        ids, &ints, values, &bytes, nullptr, &cc, &reason);
      if (cc != pcmCC_OK) {
        set_failed(pCompCode, pReason);
        return tg.exit(0);
      }
      // The name was unpacked separately, so one parameter fewer is expected here: with parm_count
      // at 2, found must be 1.
      const uint32_t probe = found + 1 != parm_count            ? 5
                             : ids[0] != pcmPI_CHANNEL_TABLE    ? 6
                             : (found == 1 && ints != 1)        ? 7
                             : bytes != 0                       ? 8
                                                                : 0;
      if (probe != 0) {
        internal_failure(pContext, zvo::fn19::pcmDeleteChannel, probe);
        set_failed(pCompCode, pReason);
        return tg.exit(0);
      }
      table = values[0];
    }
    if (table != 1 && table != 2) {
      reply_error(pContext, 3062, pcmPI_PARAMETER_ID, pcmPI_CHANNEL_TABLE);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    if (remaining != 0) {
      reply_error(pContext, pcmRC_MSG_LENGTH_ERROR);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    // Whether the channel is in a cluster, from its present definition.
    int32_t type = 0, in_cluster = 0;
    // This has to happen before the delete, while there is still a definition to read. If it
    // cannot be read, both values stay 0: the delete is still tried, but the repository is not
    // told.
    if (pcmGetObjectData(pContext, name) == 0) {
      pcmFindChlType(pContext, nullptr, &type);
      char clus[48], nl[48];
      pcmFindClusterNames(pContext, &in_cluster, clus, nl, nullptr);
    }
    CommandWork work(pContext);
    if (!work.ok()) {
      reply_error(pContext, pcmRC_STORAGE_NOT_AVAILABLE);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    const uint32_t rc = rrxDeleteChannel(table == 2 ? "*" : nullptr, name, nullptr, work.get(), nullptr);
    pContext->LastReason = rc;
    // Every path of the delete that removes the channel ends with 0; a
    // warning means it stopped before deleting, and is no success.
    if (rc != 0) {
      answer_service_failure(pContext, rc, work.get());
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    // Reached only after a successful delete, so the repository does not hear of a channel that
    // still exists.
    if (in_cluster != 0) {
      fresh_header(pContext, pcmCMD_DELETE_CHANNEL);
      pcmBuildDeleteReposChannel(pContext, name, type);
      pcmSendDataToRepository(pContext, nullptr);
    }
    return tg.exit(0);
  } ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason); return tg.exit(0))
}
