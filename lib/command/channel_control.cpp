// The commands that act on running channels: Start and Stop Channel, Start
// Channel Initiator and Start Listener. Each checks its parameters and the
// requester's authority and hands the work to one channel service.
#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "lib/channel/control_internal.h"
#include "lib/command/channel_control.h"
#include "lib/command/channel_support.h"
#include "lib/common/fields.h"
#include "lib/command/frame.h"
#include "zvo/channel.h"
#include "zvo/command.h"
#include "zvo/comms.h"

using namespace zvo::command;
using namespace zvo::command::chl;

namespace zvo::command::chl {

namespace {
// Runs the control commands through common helpers, so that they differ mainly in their parameters
// and in the service they call. A command checks the parameter count and the authority, unpacks
// the values over its defaults, checks their range and passes a callable to call_service. That
// helper refuses leftover bytes, creates the work area, makes the call and turns its result into
// completion code and reason. A helper that returns false expects its caller to finish with
// finish_control. Ping goes further than the others and compares the returned data itself.
constexpr const char *kListenerProgram = "runkvlsr";
}  // namespace

// Unpacks the name first and then the one optional integer, continuing with the same cursor. An
// option that was not sent leaves the caller's value alone, so the caller must set its default
// beforehand. An option_id of 0 means that the command has no option. On failure remaining_out is
// not written.
bool unpack_channel_and_option(pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *req, uint32_t function,
                               int32_t option_id, char name[20], int32_t *option,
                               int32_t *remaining_out) {
  const int32_t parm_count = req->ParmCount;
  auto *cur = reinterpret_cast<uint8_t *>(req) + sizeof(pcmCMD_HEADER);
  auto remaining = static_cast<int32_t>(msgLength - sizeof(pcmCMD_HEADER));
  if (!unpack_channel_name(ctx, &remaining, &cur, function, 1, name)) return false;
  int32_t force = 0, replace = 0, found = 0, ints = 0, bytes = 0, cc = 0, reason = 0;
  int32_t ids[2] = {}, values[2] = {};
  uint32_t probe = 0;
  if (option_id != 0 && parm_count > 1) {
    const int32_t opt_id[1] = {option_id}, opt_max[1] = {4};
    found = ints = bytes = 0;
    pcmUnpackMsgParms(ctx, parm_count - 1, &remaining, &cur, 1, opt_id, nullptr, opt_max, &force, &replace, &found,
                      ids, &ints, values, &bytes, nullptr, &cc, &reason);
    if (cc != pcmCC_OK) return false;
    // With parm_count at 2 one option must have been found, with the right identifier, exactly one
    // integer and no string bytes. Anything else after a successful unpacking is an internal
    // failure, and the number says which test it was.
    probe = found + 1 != parm_count      ? 5
            : ids[0] != option_id        ? 6
            : (found == 1 && ints != 1)  ? 7
            : bytes != 0                 ? 8
                                         : 0;
    if (probe != 0) {
      internal_failure(ctx, function, probe);
      return false;
    }
    *option = values[0];
  }
  *remaining_out = remaining;
  return true;
}

// Other warnings pass as success here; a command that must fail on one lists it in
// failing_warnings of call_service.
bool service_failed(uint32_t rc) { return ZVO_CLASS(rc) == ZVO_CLASS_ERROR || ZVO_CLASS(rc) == ZVO_CLASS_SEVERE; }

// Success clears LastReason, but failure leaves it as it stands, so a reason stored earlier
// survives. The function result is 0 either way; the outcome is in the two output fields.
uint32_t finish_control(pcmCOMMAND_CONTEXT *ctx, zvo::TraceGuard &tg, bool ok, int32_t *pCompCode,
                        int32_t *pReason) {
  if (ok) {
    *pCompCode = pcmCC_OK;
    *pReason = 0;
    ctx->LastReason = 0;
  } else {
    set_failed(pCompCode, pReason);
  }
  return tg.exit(0);
}

// The last steps every control command shares: nothing may be left of the
// request, then one service call on a work of the command, its failure
// (or a warning that counts as one) answered with its mapped reason.
// A result of a call that has answered its own failure.
constexpr uint32_t kAnswered = 0x20FFFFFFu;

// The callable runs at most once, and only when the request is used up and the work area exists.
// Captured references are good enough, since it is not kept after the return.
template <typename Call>
uint32_t call_service(pcmCOMMAND_CONTEXT *ctx, zvo::TraceGuard &tg, int32_t remaining, int32_t *pCompCode,
                      int32_t *pReason, Call call, std::initializer_list<uint32_t> failing_warnings = {}) {
  // Tested before the service is called, so a request with surplus bytes changes nothing.
  if (remaining != 0) {
    reply_error(ctx, pcmRC_MSG_LENGTH_ERROR);
    return finish_control(ctx, tg, false, pCompCode, pReason);
  }
  CommandWork work(ctx);
  if (!work.ok()) {
    reply_error(ctx, pcmRC_STORAGE_NOT_AVAILABLE);
    return finish_control(ctx, tg, false, pCompCode, pReason);
  }
  const uint32_t rc = call(work.get());
  // Must come before the general test, or the failure would be answered a second time.
  if (rc == kAnswered) return finish_control(ctx, tg, false, pCompCode, pReason);
  // The list is compared by full value, not by class, so one warning can fail a command while the
  // others still count as success.
  if (service_failed(rc) || std::find(failing_warnings.begin(), failing_warnings.end(), rc) != failing_warnings.end()) {
    // The answer takes the work area as well, so it has to be given before work goes out of scope.
    answer_service_failure(ctx, rc, work.get());
    return finish_control(ctx, tg, false, pCompCode, pReason);
  }
  return finish_control(ctx, tg, true, pCompCode, pReason);
}

}  // namespace zvo::command::chl

extern "C" {

// Takes the name alone: option_id 0 skips the option, and the count check has already limited the
// request to one parameter.
ZVO_API uint32_t pcmStartChannel(pcmPROCESSOR_ARGS) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmStartChannel));
  *pCompCode = pcmCC_OK;
  *pReason = 0;
  try {
    if (!check_counts(pContext, pRequest->ParmCount, 1, 1)) return finish_control(pContext, tg, false, pCompCode, pReason);
    pcmCheckChannelCmdAut(pContext, pCompCode, pReason);
    if (*pCompCode != pcmCC_OK) return tg.exit(0);
    char name[20];
    int32_t unused = 0, remaining = 0;
    if (!unpack_channel_and_option(pContext, msgLength, pRequest, zvo::fn19::pcmStartChannel, 0, name, &unused,
                                   &remaining))
      return finish_control(pContext, tg, false, pCompCode, pReason);
    return call_service(pContext, tg, remaining, pCompCode, pReason,
                        [&](cccWORK *w) { return rrxStartChannel(name, 1, w, nullptr); });
  } ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason); return tg.exit(0))
}

ZVO_API uint32_t pcmStopChannel(pcmPROCESSOR_ARGS) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmStopChannel));
  *pCompCode = pcmCC_OK;
  *pReason = 0;
  try {
    if (!check_counts(pContext, pRequest->ParmCount, 1, 2)) return finish_control(pContext, tg, false, pCompCode, pReason);
    pcmCheckChannelCmdAut(pContext, pCompCode, pReason);
    if (*pCompCode != pcmCC_OK) return tg.exit(0);
    char name[20];
    // The default for a request without a mode is 1, which leads to the quiescing stop below.
    int32_t mode = 1, remaining = 0;
    if (!unpack_channel_and_option(pContext, msgLength, pRequest, zvo::fn19::pcmStopChannel, pcmPI_MODE, name, &mode,
                                   &remaining))
      return finish_control(pContext, tg, false, pCompCode, pReason);
    // Checked before the call because the choice below treats any value but 0 as quiesce; a mode
    // of 2 would otherwise pass as 1.
    if (mode != 0 && mode != 1) {
      reply_error(pContext, 3029, pcmPI_PARAMETER_ID, pcmPI_MODE);
      return finish_control(pContext, tg, false, pCompCode, pReason);
    }
    // A channel that was not running is a failure of the command too.
    return call_service(pContext, tg, remaining, pCompCode, pReason,
                        [&](cccWORK *w) {
                          return rrxStopChannel(name, 0, mode == 0 ? rriSTOP_FORCE : rriSTOP_QUIESCE, nullptr, 0, w,
                                                nullptr);
                        },
                        {0x10009533u});
  } ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason); return tg.exit(0))
}

ZVO_API uint32_t pcmStartChannelInit(pcmPROCESSOR_ARGS) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmStartChannelInit));
  *pCompCode = pcmCC_OK;
  *pReason = 0;
  try {
    const int32_t parm_count = pRequest->ParmCount;
    if (!check_counts(pContext, parm_count, 0, 1)) return finish_control(pContext, tg, false, pCompCode, pReason);
    pcmCheckChannelCmdAut(pContext, pCompCode, pReason);
    if (*pCompCode != pcmCC_OK) return tg.exit(0);
    char iq[48];
    // The default queue name is copied without its terminator and padded to the full 48
    // characters, the form in which a name from the request arrives too.
    pad(iq, 48, rriCHANNEL_INITQ, sizeof rriCHANNEL_INITQ - 1);
    auto *cur = reinterpret_cast<uint8_t *>(pRequest) + sizeof(pcmCMD_HEADER);
    auto remaining = static_cast<int32_t>(msgLength - sizeof(pcmCMD_HEADER));
    if (parm_count == 1) {
      const int32_t id[1] = {pcmPI_INITIATION_Q_NAME}, max[1] = {48};
      int32_t force = 0, replace = 0, found = 0, ints = 0, bytes = 48, cc = 0, reason = 0;
      int32_t ids[2] = {}, values[2] = {};
      // Clears the default before the given name is written, so that a shorter name is not
      // followed by the end of the default one.
      std::memset(iq, ' ', 48);
      pcmUnpackMsgParms(pContext, 1, &remaining, &cur, 1, id, nullptr, max, &force, &replace, &found, ids, &ints,
                        values, &bytes, iq, &cc, &reason);
      if (cc != pcmCC_OK) return finish_control(pContext, tg, false, pCompCode, pReason);
      // One string is expected and no integer. bytes must be the full 48 even for a short name, as
      // the field is counted with its padding.
      const uint32_t probe = bytes != 48                         ? 1
                             : found != parm_count               ? 2
                             : ints != 0                         ? 3
                             : ids[0] != pcmPI_INITIATION_Q_NAME ? 4
                                                                 : 0;
      if (probe != 0) {
        internal_failure(pContext, zvo::fn19::pcmStartChannelInit, probe);
        return finish_control(pContext, tg, false, pCompCode, pReason);
      }
    }
    int32_t pos = -1;
    // Covers the default and the given name alike. Any result but 1 refuses the command before the
    // service sees the name.
    if (pcmCheckValidNameZVO(iq, 48, 0, 0, &pos) != 1) {
      reply_error(pContext, 4008, pcmPI_PARAMETER_ID, pcmPI_INITIATION_Q_NAME);
      return finish_control(pContext, tg, false, pCompCode, pReason);
    }
    // A request without parameters skips the unpacking, so remaining is then all that follows the
    // header; anything but 0 is refused by call_service.
    return call_service(pContext, tg, remaining, pCompCode, pReason,
                        [&](cccWORK *w) { return rrxStartChannelInitiator(iq, w); });
  } ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason); return tg.exit(0))
}

ZVO_API uint32_t pcmStartListener(pcmPROCESSOR_ARGS) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmStartListener));
  *pCompCode = pcmCC_OK;
  *pReason = 0;
  try {
    // One of the two flags is enough. Without either the command is refused before its parameters
    // are looked at.
    if ((pContext->Flags & (pcmCTX_TEXT_REPLY | pcmCTX_ALL_STATUS)) == 0) {
      reply_error(pContext, 3007, pcmPI_COMMAND, pcmCMD_START_CHANNEL_LISTENER);
      return finish_control(pContext, tg, false, pCompCode, pReason);
    }
    const int32_t parm_count = pRequest->ParmCount;
    if (!check_counts(pContext, parm_count, 0, 1)) return finish_control(pContext, tg, false, pCompCode, pReason);
    pcmCheckChannelCmdAut(pContext, pCompCode, pReason);
    if (*pCompCode != pcmCC_OK) return tg.exit(0);
    auto *cur = reinterpret_cast<uint8_t *>(pRequest) + sizeof(pcmCMD_HEADER);
    auto remaining = static_cast<int32_t>(msgLength - sizeof(pcmCMD_HEADER));
    const int32_t id[1] = {pcmPI_TRANSPORT_TYPE}, max[1] = {4};
    int32_t force = 0, replace = 0, found = 0, ints = 0, bytes = 0, cc = 0, reason = 0;
    int32_t ids[2] = {}, values[2] = {};
    pcmUnpackMsgParms(pContext, parm_count, &remaining, &cur, 1, id, nullptr, max, &force, &replace, &found, ids,
                      &ints, values, &bytes, nullptr, &cc, &reason);
    if (cc != pcmCC_OK) return finish_control(pContext, tg, false, pCompCode, pReason);
    // The identifier is compared only when a parameter was found, since ids[0] is still 0 in a
    // request without one.
    if (found != parm_count || (found == 1 && (ids[0] != pcmPI_TRANSPORT_TYPE || ints != 1)) || bytes != 0) {
      record_failure(zvo::fn19::pcmStartListener, 1, 0x20809700u);
      return finish_control(pContext, tg, false, pCompCode, pReason);
    }
    // The callable is not run here, because call_service refuses leftover bytes first. Testing
    // this early makes a length error win over an invalid transport type.
    if (remaining != 0) return call_service(pContext, tg, remaining, pCompCode, pReason, [](cccWORK *) { return 0u; });
    ccxTRANSPORT_PARMS parms;
    // Must come before the assignments below, which it would wipe out. Fields that are not set
    // afterwards keep all bits set.
    std::memset(&parms, 0xFF, sizeof parms);
    std::memcpy(parms.EyeCatcher, ccxTRANSPORT_PARMS_EYECATCHER, 4);
    std::memset(parms.QMName, ' ', sizeof parms.QMName);
    // TCP is the transport of a request that names none.
    uint32_t type = ccxTT_TCP;
    if (found == 1) {
      // As an unsigned number a negative value becomes very large, -1 for example 4294967295, so
      // the one comparison with 6 refuses both ends. It also makes the narrowing to 16 bits below
      // lossless.
      type = static_cast<uint32_t>(values[0]);
      if (type > 6) {
        reply_error(pContext, 4005, pcmPI_PARAMETER_ID, pcmPI_TRANSPORT_TYPE);
        return finish_control(pContext, tg, false, pCompCode, pReason);
      }
    }
    parms.TransportType = static_cast<uint16_t>(type);
    if (type == ccxTT_TCP) {
      // The transport's listener runs until it is ended, so serving it here
      // would hold the command server (or the script) for as long: the
      // listener program serves it instead, in a process of its own that
      // outlives the command, for the same queue manager.
      return call_service(pContext, tg, remaining, pCompCode, pReason, [](cccWORK *w) {
        std::vector<std::string> args{"-t", "TCP"};
        const std::string qm = zvo::field_text(w->QMName);
        // The option and its value are added together or not at all, so an empty queue manager
        // name does not leave -m without an argument.
        if (!qm.empty()) {
          args.push_back("-m");
          args.push_back(qm);
        }
        uint32_t pid = 0;
        return zvo::channel::ctl::run_program(w, kListenerProgram, args, true, &pid);
      });
    }
    // The other transports' listeners on this platform answer their start
    // at once (with their failure), so they are started in place.
    return call_service(pContext, tg, remaining, pCompCode, pReason,
                        [&](cccWORK *w) { return ccxStartListener(&parms, w); });
  } ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason); return tg.exit(0))
}

// Goes the way of Stop Channel, with the sequence number as its option and 1 as the default.
ZVO_API uint32_t pcmResetChannel(pcmPROCESSOR_ARGS) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmResetChannel));
  *pCompCode = pcmCC_OK;
  *pReason = 0;
  try {
    if (!check_counts(pContext, pRequest->ParmCount, 1, 2)) return finish_control(pContext, tg, false, pCompCode, pReason);
    pcmCheckChannelCmdAut(pContext, pCompCode, pReason);
    if (*pCompCode != pcmCC_OK) return tg.exit(0);
    char name[20];
    int32_t seq = 1, remaining = 0;
    if (!unpack_channel_and_option(pContext, msgLength, pRequest, zvo::fn19::pcmResetChannel, pcmPI_MSG_SEQ_NUMBER,
                                   name, &seq, &remaining))
      return finish_control(pContext, tg, false, pCompCode, pReason);
    // The lower limit also keeps out negative numbers, which the cast to unsigned below would turn
    // into large ones.
    if (seq < 1 || seq > 999999999) {
      reply_error(pContext, 3030, pcmPI_PARAMETER_ID, pcmPI_MSG_SEQ_NUMBER);
      return finish_control(pContext, tg, false, pCompCode, pReason);
    }
    return call_service(pContext, tg, remaining, pCompCode, pReason,
                        [&](cccWORK *w) { return rrxResetChannel(name, static_cast<uint32_t>(seq), w); });
  } ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason); return tg.exit(0))
}

// Both parameters are required, so they are unpacked in one call and not through
// unpack_channel_and_option, which allows its option to be absent.
ZVO_API uint32_t pcmResolveChannel(pcmPROCESSOR_ARGS) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmResolveChannel));
  *pCompCode = pcmCC_OK;
  *pReason = 0;
  try {
    if (!check_counts(pContext, pRequest->ParmCount, 2, 2)) return finish_control(pContext, tg, false, pCompCode, pReason);
    pcmCheckChannelCmdAut(pContext, pCompCode, pReason);
    if (*pCompCode != pcmCC_OK) return tg.exit(0);
    auto *cur = reinterpret_cast<uint8_t *>(pRequest) + sizeof(pcmCMD_HEADER);
    auto remaining = static_cast<int32_t>(msgLength - sizeof(pcmCMD_HEADER));
    const int32_t allowed[2] = {pcmPI_CHANNEL_NAME, pcmPI_IN_DOUBT}, max[2] = {20, 4};
    int32_t force = 0, replace = 0, found = 0, ints = 0, bytes = 20, cc = 0, reason = 0;
    int32_t ids[2] = {}, values[2] = {};
    char name[20];
    std::memset(name, ' ', sizeof name);
    pcmUnpackMsgParms(pContext, 2, &remaining, &cur, 2, allowed, nullptr, max, &force, &replace, &found, ids, &ints,
                      values, &bytes, name, &cc, &reason);
    if (cc != pcmCC_OK) return finish_control(pContext, tg, false, pCompCode, pReason);
    const uint32_t probe = bytes != 20 ? 1 : found != 2 ? 2 : ints != 1 ? 3 : 0;
    if (probe != 0) {
      internal_failure(pContext, zvo::fn19::pcmResolveChannel, probe);
      return finish_control(pContext, tg, false, pCompCode, pReason);
    }
    // Unpacking is given the two identifiers as a set, so their order is tested here. The reply
    // names the one that belonged in the place.
    for (int i = 0; i < 2; ++i) {
      if (ids[i] != allowed[i]) {
        reply_error(pContext, pcmRC_PARM_SEQUENCE_ERROR, pcmPI_PARAMETER_ID, allowed[i]);
        return finish_control(pContext, tg, false, pCompCode, pReason);
      }
    }
    // The name is a string, so the only integer, and thus values[0], is the in-doubt decision.
    if (values[0] != 1 && values[0] != 2) {
      reply_error(pContext, 3053, pcmPI_PARAMETER_ID, pcmPI_IN_DOUBT);
      return finish_control(pContext, tg, false, pCompCode, pReason);
    }
    // The request's 1 and 2 become the service's 1 and 0: a decision of 2 is passed as 0.
    const uint32_t commit = values[0] == 1 ? 1 : 0;
    return call_service(pContext, tg, remaining, pCompCode, pReason,
                        [&](cccWORK *w) { return rrxResolveChannel(name, commit, w); });
  } ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason); return tg.exit(0))
}

ZVO_API uint32_t pcmPingChannel(pcmPROCESSOR_ARGS) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmPingChannel));
  *pCompCode = pcmCC_OK;
  *pReason = 0;
  try {
    if (!check_counts(pContext, pRequest->ParmCount, 1, 2)) return finish_control(pContext, tg, false, pCompCode, pReason);
    pcmCheckChannelCmdAut(pContext, pCompCode, pReason);
    if (*pCompCode != pcmCC_OK) return tg.exit(0);
    char name[20];
    int32_t length = 64, remaining = 0;
    if (!unpack_channel_and_option(pContext, msgLength, pRequest, zvo::fn19::pcmPingChannel, pcmPI_DATA_COUNT, name,
                                   &length, &remaining))
      return finish_control(pContext, tg, false, pCompCode, pReason);
    // With at least 16 bytes the areas hold the length word and three words of data. The upper
    // limit bounds the storage for both areas to 65536 bytes.
    if (length < 16 || length > 32768) {
      reply_error(pContext, 3031, pcmPI_PARAMETER_ID, pcmPI_DATA_COUNT);
      return finish_control(pContext, tg, false, pCompCode, pReason);
    }
    // Two areas of the rounded length: what goes out, and what comes back.
    const auto area = static_cast<size_t>((length + 3) & ~3);
    // Declared outside the callable because send and recv may point into it until the comparison
    // is done.
    std::vector<uint8_t> heap;
    uint8_t *send = pContext->pReplyBuffer;
    // The length is rounded up to whole words, 17 becoming 20. The reply buffer serves when both
    // areas fit into it, and the heap is used only for longer pings.
    if (2 * area > pcmMSG_BUFFER_SIZE) {
      // Caught here so that a lack of storage is answered with its own reason and not by the
      // general handler at the end.
      try {
        heap.assign(2 * area, 0);
      } catch (...) {
        reply_error(pContext, pcmRC_STORAGE_NOT_AVAILABLE);
        return finish_control(pContext, tg, false, pCompCode, pReason);
      }
      send = heap.data();
    }
    uint8_t *recv = send + area;
    // The first word holds the number of bytes after it, and the words behind it count up from 0.
    // A length of 16 gives 12, 0, 1, 2.
    put_i32(send, static_cast<int32_t>(area - 4));
    for (size_t i = 4, n = 0; i + 4 <= area; i += 4, ++n) put_i32(send + i, static_cast<int32_t>(n));
    // Clears what an earlier use left in the buffer, so old bytes cannot pass for an echo. The
    // length word is set after it, as the clearing covers that too.
    std::memset(recv, 0, area);
    put_i32(recv, static_cast<int32_t>(area - 4));
    // The echo must come back unchanged, byte for byte, as far as it came.
    return call_service(
        pContext, tg, remaining, pCompCode, pReason,
        [&](cccWORK *w) -> uint32_t {
          uint32_t rc = rrxPingChannel(name, send, recv, w);
          // On these results the echo is not compared. The two warnings must also stand in the
          // list at the end, or call_service would take them for success.
          if (service_failed(rc) || rc == 0x10809904u || rc == 0x10009528u) return rc;
          // The length comes from the received area, so it is held between 0 and the area's size.
          // Without this a negative value would become a huge size and the comparison would read
          // past the area. A length of 4 or less compares nothing.
          const auto copied = static_cast<size_t>(std::clamp(get_i32(recv), 0, static_cast<int32_t>(area)));
          for (size_t i = 4; i < copied; ++i) {
            if (send[i] != recv[i]) {
              // The offset counts from the first data byte behind the length word: a difference at
              // byte 6 is reported as 2.
              reply_error(pContext, 3032, pcmPI_ERROR_OFFSET, static_cast<int32_t>(i - 4));
              // The call itself returned no failure, so the reason is stored here; finish_control
              // leaves it in place when a command fails.
              pContext->LastReason = 3032;
              return kAnswered;
            }
          }
          return 0u;
        },
        {0x10809904u, 0x10009528u});
  } ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason); return tg.exit(0))
}

}  // extern "C"
