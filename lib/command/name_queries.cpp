// The name lists of queues, processes and namelists, the reset of queue
// statistics, and the ping and security refresh of the queue manager.
#include <cstring>
#include <vector>

#include "lib/command/object_services.h"

namespace zvo::command {
namespace {

// Answers queue manager commands that either list object names, reset queue statistics, or ping
// and refresh the queue manager. Each exported entry hands over to a shared routine, except the
// statistics reset, which carries its own loop. A Listing is the constant row that turns
// list_names into a queue, process or namelist inquiry. Requests are checked and unpacked before a
// service is called, and a NameQuery is then defined, counted and read in that order. Replies are
// built in the context's reply buffer, or on the heap when a name list outgrows it. Completion
// code and reason go back through the two out parameters.
struct Listing {
  uint32_t function;
  int32_t nameId;
  int32_t listId;
  const char *queryName;
  int32_t objectType;
  bool queues;  // a queue type may follow the name
};

uint32_t list_names(const Listing &l, pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *request,
                    int32_t *cc, int32_t *reason) {
  TraceGuard tg(trace_id(l.function));
  try {
    if (!request_ok(ctx, msgLength, request, cc, reason)) return tg.exit(1);
    const int32_t parmCount = request->ParmCount;
    char name[48];
    int32_t remaining = 0;
    uint8_t *cursor = nullptr;
    // A queue inquiry takes one or two parameters, the others exactly one. The name must come
    // first, and remaining and cursor are left standing behind it for the optional queue type.
    if (!parm_count_within(ctx, parmCount, 1, l.queues ? 2 : 1, cc, reason) ||
        !unpack_single_name(ctx, msgLength, request, l.function, l.nameId, 1, name, &remaining, &cursor, cc,
                            reason)) {
      return tg.exit(1);
    }
    int32_t objectType = l.objectType;
    if (l.queues) {
      const int32_t allowed[] = {pcmPI_Q_TYPE};
      const int32_t maxLengths[] = {4};
      int32_t force = 0, replace = 0, found = 0, ints = 0, bytes = 0, ids[1] = {}, values[1] = {};
      pcmUnpackMsgParms(ctx, parmCount - 1, &remaining, &cursor, 1, allowed, nullptr, maxLengths, &force, &replace,
                        &found, ids, &ints, values, &bytes, nullptr, cc, reason);
      if (*cc != pcmCC_OK) return tg.exit(1);
      // With a count of 2 exactly one further parameter must be found, with a count of 1 none. A
      // queue type is an integer, so string bytes coming back are refused as well. The chosen
      // number tells internal_failure which check tripped.
      uint32_t probe = found != parmCount - 1 ? 5 : (found == 1 && ids[0] != pcmPI_Q_TYPE) ? 6 : bytes != 0 ? 9 : 0;
      if (probe != 0) {
        internal_failure(ctx, l.function, probe);
        set_failed(cc, reason);
        return tg.exit(1);
      }
      if (found == 1 && ints != 1) record_failure(l.function, 8, 0x20809700u);
      // Leaving out the queue type means the same as asking for pcmQT_ALL.
      const int32_t queueType = found == 1 ? values[0] : pcmQT_ALL;
      switch (queueType) {
        case pcmQT_ALL: objectType = LPI_OT_Q; break;
        case pcmQT_LOCAL: objectType = LPI_OT_LOCAL_Q; break;
        case pcmQT_MODEL: objectType = LPI_OT_MODEL_Q; break;
        case pcmQT_ALIAS: objectType = LPI_OT_ALIAS_Q; break;
        case pcmQT_REMOTE: objectType = LPI_OT_REMOTE_Q; break;
        // Zero marks an unknown queue type. The refusal waits until the leftover length has been
        // checked, so a request with both faults is answered with the length error.
        default: objectType = 0; break;
      }
    }
    if (remaining != 0) {
      reply_error(ctx, pcmRC_MSG_LENGTH_ERROR);
      set_failed(cc, reason);
      return tg.exit(1);
    }
    if (objectType == 0) {
      reply_error(ctx, pcmRC_Q_TYPE_ERROR, pcmPI_PARAMETER_ID, pcmPI_Q_TYPE);
      set_failed(cc, reason);
      return tg.exit(1);
    }
    NameQuery query(ctx, l.queryName);
    int32_t scc = 0, sreason = 0, warnCc = 0, warnReason = 0;
    // Each service call overwrites scc and sreason, so a warning has to be saved before the next
    // call. If define warns and count succeeds, the reply still carries define's warning; a later
    // warning replaces an earlier one.
    auto note = [&] {
      if (scc == KVCC_WARNING) warnCc = scc, warnReason = sreason;
    };
    auto service_failed = [&] {
      reply_error(ctx, sreason);
      set_failed(cc, reason);
      return tg.exit(1);
    };
    if (!query.define(objectType, name, &scc, &sreason)) return service_failed();
    note();
    // A count below zero is treated as an empty list, which keeps the size calculation below from
    // going under 60. Finding no names is a normal answer here, unlike in pcmResetQStats.
    const int32_t count = std::max(query.count(&scc, &sreason), 0);
    if (scc == KVCC_FAILED) return service_failed();
    note();
    // The names start after 36 bytes of header and 24 bytes of list description. Two names give 60
    // + 96 = 156 bytes.
    const int32_t length = 60 + 48 * count;
    // Declared outside the branch because msg may point into it until the reply has been sent.
    std::vector<uint8_t> heap;
    uint8_t *msg = ctx->pReplyBuffer;
    if (length > pcmMSG_BUFFER_SIZE) {
      try {
        heap.resize(static_cast<size_t>(length));
      } catch (const std::bad_alloc &) {
        reply_error(ctx, pcmRC_STORAGE_NOT_AVAILABLE);
        set_failed(cc, reason);
        return tg.exit(1);
      }
      msg = heap.data();
    }
    if (count > 0) {
      // The names are read straight into their final place in the message, so no second copy is
      // needed. The header and the list description are filled in afterwards and end at byte 60,
      // just before them.
      query.names(count, reinterpret_cast<char *>(msg + 60), &scc, &sreason);
      if (scc == KVCC_FAILED) return service_failed();
      note();
    }
    // The saved warning travels in the response header, while cc and reason later receive the
    // outcome of the send.
    put_response_header(msg, ctx, ctx->Command, pcmCONTROL_LAST, warnCc, warnReason, 1);
    // The parameter's own length leaves out the message header: two names make 24 + 96 = 120, and
    // 36 + 120 agrees with the 156 bytes sent.
    pcmSTR_LIST_PARM list{KVCFT_STRING_LIST, 24 + 48 * count, l.listId, 0, count, 48};
    std::memcpy(msg + 36, &list, sizeof list);
    ctx->ReplySeqNumber++;
    set_reply_msg_id(ctx);
    int32_t pcc = 0, preason = 0;
    pcmSendReplyMsg(ctx, length, msg, &pcc, &preason);
    // Placed ahead of the test of pcc so that the query is removed whether or not the reply could
    // be sent.
    query.remove(false);
    if (pcc == KVCC_FAILED) {
      reply_error(ctx, preason);
      set_failed(cc, reason);
      return tg.exit(1);
    }
    *cc = pcc;
    *reason = preason;
  }
  ZVO_BOUNDARY_CATCH(set_failed(cc, reason))
  return tg.exit(1);
}

// Ping and refresh take no parameters and nothing after the header.
bool no_parameters(pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *request, int32_t *cc,
                   int32_t *reason) {
  if (!parm_count_within(ctx, request->ParmCount, 0, 0, cc, reason)) return false;
  // The length must equal the header exactly, so trailing bytes are refused even when the header
  // announces no parameters.
  if (msgLength != static_cast<uint32_t>(pcmCMD_HEADER_LENGTH)) {
    reply_error(ctx, pcmRC_MSG_LENGTH_ERROR);
    set_failed(cc, reason);
    return false;
  }
  return true;
}

// Ping proves the queue manager answers an inquiry of all its attributes;
// refresh asks it to refresh its security cache.
uint32_t qm_service(uint32_t function, pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *request,
                    int32_t *cc, int32_t *reason) {
  // Success and failure both leave through tg.exit(0), so a caller has to look at cc and reason to
  // tell them apart.
  TraceGuard tg(trace_id(function));
  try {
    if (!request_ok(ctx, msgLength, request, cc, reason) || !no_parameters(ctx, msgLength, request, cc, reason)) {
      return tg.exit(0);
    }
    int32_t scc = 0, sreason = 0;
    if (function == zvo::fn19::pcmPingQueueManager) {
      // The attribute values are dropped at the end of this block; what counts for the ping is the
      // completion code of the inquiry.
      std::vector<uint8_t> values;
      inquire_queue_manager(ctx, &values, &scc, &sreason);
    } else {
      char blanks[48];
      // The queue manager object is addressed with a name of 48 blanks, not with a terminated
      // empty string.
      std::memset(blanks, ' ', sizeof blanks);
      pcmSPI_OBJECT object = object_block(ctx, LPI_OT_Q_MGR, blanks);
      const char area[48] = {};
      lpiSPIRefreshCache(ctx->hConn, &object, area, &scc, &sreason);
      ctx->LastReason = static_cast<uint32_t>(sreason);
    }
    // A warning counts as success, and its reason is not passed on: both out parameters become 0.
    if (scc == KVCC_FAILED) {
      reply_error(ctx, sreason);
      set_failed(cc, reason);
      return tg.exit(0);
    }
    *cc = 0;
    *reason = 0;
  }
  ZVO_BOUNDARY_CATCH(set_failed(cc, reason))
  return tg.exit(0);
}

}  // namespace
}  // namespace zvo::command

using namespace zvo::command;

extern "C" ZVO_API uint32_t pcmInquireQNames(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength,
                                             pcmCMD_HEADER *pRequest, int32_t *pCompCode, int32_t *pReason) {
  // This is the one row that lets a queue type follow the name. The object type given here is
  // replaced in list_names once the queue type is known.
  static const Listing l{zvo::fn19::pcmInquireQNames, pcmPI_Q_NAME, pcmPI_Q_NAMES, "pcmInquireQNames", LPI_OT_Q, true};
  return list_names(l, pContext, msgLength, pRequest, pCompCode, pReason);
}

extern "C" ZVO_API uint32_t pcmInquireProcessNames(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength,
                                                   pcmCMD_HEADER *pRequest, int32_t *pCompCode, int32_t *pReason) {
  static const Listing l{zvo::fn19::pcmInquireProcessNames, pcmPI_PROCESS_NAME, pcmPI_PROCESS_NAMES,
                         "pcmInquireProcessNames", LPI_OT_PROCESS, false};
  return list_names(l, pContext, msgLength, pRequest, pCompCode, pReason);
}

extern "C" ZVO_API uint32_t pcmInquireNamelistNames(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength,
                                                    pcmCMD_HEADER *pRequest, int32_t *pCompCode, int32_t *pReason) {
  static const Listing l{zvo::fn19::pcmInquireNamelistNames, pcmPI_NAMELIST_NAME, pcmPI_NAMELIST_NAMES,
                         "pcmInquireNamelistNames", LPI_OT_NAMELIST, false};
  return list_names(l, pContext, msgLength, pRequest, pCompCode, pReason);
}

// Sends one response per matching local queue, not one list. The names are collected first, then
// each queue is read and answered in turn; the first failure ends the loop, and replies already
// sent stand.
extern "C" ZVO_API uint32_t pcmResetQStats(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength, pcmCMD_HEADER *pRequest,
                                           int32_t *pCompCode, int32_t *pReason) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmResetQStats));
  try {
    if (!request_ok(pContext, msgLength, pRequest, pCompCode, pReason)) return tg.exit(1);
    char name[48];
    if (!unpack_only_name(pContext, msgLength, pRequest, zvo::fn19::pcmResetQStats, pcmPI_Q_NAME, name, pCompCode,
                          pReason, 2)) {
      return tg.exit(1);
    }
    NameQuery query(pContext, "pcmResetQStats");
    int32_t scc = 0, sreason = 0, warnCc = 0, warnReason = 0;
    auto note = [&] {
      if (scc == KVCC_WARNING) warnCc = scc, warnReason = sreason;
    };
    auto failed = [&](int32_t why) {
      reply_error(pContext, why);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    };
    if (!query.define(LPI_OT_LOCAL_Q, name, &scc, &sreason)) return failed(sreason);
    note();
    const int32_t count = query.count(&scc, &sreason);
    if (scc == KVCC_FAILED) return failed(sreason);
    note();
    // No matching queue is an error here. The query has been defined by now, so it is removed
    // before the error goes out.
    if (count <= 0) {
      query.remove(false);
      return failed(KVRC_UNKNOWN_OBJECT_NAME);
    }
    NameArea names;
    if (!names.get(count, zvo::fn19::pcmResetQStats)) return failed(pcmRC_STORAGE_NOT_AVAILABLE);
    query.names(count, names.data(), &scc, &sreason);
    if (scc == KVCC_FAILED) return failed(sreason);
    note();
    // The order of the ids and lengths must match the layout of record below: the name at 0, then
    // four integers at 48, 52, 56 and 60, which makes 64 bytes.
    static const int32_t kIds[] = {pcmPI_Q_NAME, KVIA_MSG_ENQ_COUNT, KVIA_MSG_DEQ_COUNT, KVIA_HIGH_Q_DEPTH,
                                   KVIA_TIME_SINCE_RESET};
    static const int32_t kLengths[] = {48, 4, 4, 4, 4};
    bool fail = false;
    for (int32_t i = 0; i < count && !fail; ++i) {
      const char *qname = names.data() + 48 * i;
      pcmSPI_OBJECT object = object_block(pContext, LPI_OT_LOCAL_Q, qname);
      lpiPERF_STATS stats = LPI_PERF_STATS_DEFAULT;
      lpiSPIPerf1(pContext->hConn, &object, &stats, &scc, &sreason);
      if (scc == KVCC_FAILED) {
        reply_error(pContext, sreason);
        fail = true;
        break;
      }
      note();
      uint8_t record[48 + 16];
      std::memcpy(record, qname, 48);
      std::memcpy(record + 48, &stats.MsgEnqCount, 4);
      std::memcpy(record + 52, &stats.MsgDeqCount, 4);
      std::memcpy(record + 56, &stats.HighQDepth, 4);
      std::memcpy(record + 60, &stats.TimeSinceReset, 4);
      uint8_t *msg = pContext->pReplyBuffer;
      // With three queues, the replies for i = 0 and 1 are marked as not last and the one for i =
      // 2 as last. The header carries the latest warning seen so far, which may stem from an
      // earlier queue.
      put_response_header(msg, pContext, pContext->Command, i == count - 1 ? pcmCONTROL_LAST : pcmCONTROL_NOT_LAST,
                          warnCc, warnReason, 0);
      int32_t added = 0, length = pcmCMD_HEADER_LENGTH;
      pcmBuildMsgParms(5, kIds, kLengths, 5, kIds, pcmCMD_RESET_Q_STATS, record, &added, &length, msg + 36);
      // The parameter count is known only after the parameters are built, so it is patched into a
      // header that was written with 0.
      put_i32(msg + offsetof(pcmCMD_HEADER, ParmCount), added);
      set_reply_msg_id(pContext);
      int32_t pcc = 0, preason = 0;
      pcmSendReplyMsg(pContext, length, msg, &pcc, &preason);
      if (pcc == KVCC_FAILED) {
        reply_error(pContext, preason);
        fail = true;
        break;
      }
      // The sequence number moves on only after a successful send; a failed one leaves the loop
      // before this line.
      pContext->ReplySeqNumber++;
    }
    // Both the completed and the broken-off loop pass through here, so the query is removed in
    // either case.
    query.remove(false);
    if (fail) {
      set_failed(pCompCode, pReason);
    } else {
      *pCompCode = warnCc;
      *pReason = warnReason;
    }
  }
  ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason))
  return tg.exit(1);
}

extern "C" ZVO_API uint32_t pcmPingQueueManager(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength,
                                                pcmCMD_HEADER *pRequest, int32_t *pCompCode, int32_t *pReason) {
  return qm_service(zvo::fn19::pcmPingQueueManager, pContext, msgLength, pRequest, pCompCode, pReason);
}

extern "C" ZVO_API uint32_t pcmRefreshSecurity(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength,
                                               pcmCMD_HEADER *pRequest, int32_t *pCompCode, int32_t *pReason) {
  return qm_service(zvo::fn19::pcmRefreshSecurity, pContext, msgLength, pRequest, pCompCode, pReason);
}
