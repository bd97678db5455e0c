// Change, copy, create, clear and delete of queues, and the cluster
// notices they send.
#include <cstring>
#include <iterator>

#include "lib/command/object_services.h"

namespace zvo::command {
namespace {

// Attribute tables by queue type: identifier and maximum string length
// (4 for integers).
constexpr int32_t kLocalIds[] = {2013, 2012, 2019, 2008, 2023, 2029, 2030, 9,  10, 6,  5,  15, 13, 22, 23, 4,  8,
                                 16,   21,   12,   24,   28,   29,   26,   40, 41, 42, 43, 44, 54, 46, 34, 45, 61};
// Each length belongs to the identifier at the same position above, so an attribute must be added
// or removed in both arrays at once. The string attributes come first; here they add up to 368
// bytes.
constexpr int32_t kLocalMax[] = {64, 48, 48, 48, 64, 48, 48, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                 4,  4,  4,  4,  4,  4,  4,  4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
constexpr int32_t kModelIds[] = {2013, 2012, 2019, 2008, 2023, 9,  10, 6,  5,  15, 13, 22, 23, 4,  8, 16,
                                 21,   12,   24,   28,   29,   26, 40, 41, 42, 43, 44, 54, 46, 34, 7};
constexpr int32_t kModelMax[] = {64, 48, 48, 48, 64, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                 4,  4,  4,  4,  4,  4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
constexpr int32_t kAliasIds[] = {2013, 2002, 2029, 2030, 9, 10, 6, 5, 45, 61};
constexpr int32_t kAliasMax[] = {64, 48, 48, 48, 4, 4, 4, 4, 4, 4};
constexpr int32_t kRemoteIds[] = {2013, 2018, 2017, 2024, 2029, 2030, 10, 6, 5, 45, 61};
constexpr int32_t kRemoteMax[] = {64, 48, 48, 48, 48, 48, 4, 4, 4, 4, 4};
// Catch a pair of arrays that has drifted apart, and tie their sizes to the literal counts in
// choose_type_with. They cannot notice two entries swapped within one array.
static_assert(std::size(kLocalIds) == 34 && std::size(kLocalMax) == 34);
static_assert(std::size(kModelIds) == 31 && std::size(kModelMax) == 31);
static_assert(std::size(kAliasIds) == 10 && std::size(kAliasMax) == 10);
static_assert(std::size(kRemoteIds) == 11 && std::size(kRemoteMax) == 11);

// Change and Create allow the leading two and FORCE or REPLACE beyond
// the table; Copy one more name.
bool choose_type_with(int32_t extra, int32_t type, int32_t *objectType, AttributeTable *table, int32_t *maxParms,
                      const char **likeName) {
  // The limit is the table's count plus name, type and one option. A local queue has 34
  // attributes, so Change and Create allow 37 parameters and Copy, with its second name, 38.
  switch (type) {
    case pcmQT_LOCAL:
      *objectType = LPI_OT_LOCAL_Q;
      *table = {kLocalIds, kLocalMax, 34};
      *maxParms = 37 + extra;
      *likeName = "SYSTEM.DEFAULT.LOCAL.QUEUE";
      return true;
    case pcmQT_MODEL:
      *objectType = LPI_OT_MODEL_Q;
      *table = {kModelIds, kModelMax, 31};
      *maxParms = 34 + extra;
      *likeName = "SYSTEM.DEFAULT.MODEL.QUEUE";
      return true;
    case pcmQT_ALIAS:
      *objectType = LPI_OT_ALIAS_Q;
      *table = {kAliasIds, kAliasMax, 10};
      *maxParms = 13 + extra;
      *likeName = "SYSTEM.DEFAULT.ALIAS.QUEUE";
      return true;
    case pcmQT_REMOTE:
      *objectType = LPI_OT_REMOTE_Q;
      *table = {kRemoteIds, kRemoteMax, 11};
      *maxParms = 14 + extra;
      *likeName = "SYSTEM.DEFAULT.REMOTE.QUEUE";
      return true;
    default:
      // The outputs stay as they were; run_update answers this with a queue type error.
      return false;
  }
}

// The hook's signature has no place for the extra count, so this function and the next fix it at 0
// and 1.
bool choose_type(int32_t type, int32_t *objectType, AttributeTable *table, int32_t *maxParms, const char **likeName) {
  return choose_type_with(0, type, objectType, table, maxParms, likeName);
}
bool choose_type_copy(int32_t type, int32_t *objectType, AttributeTable *table, int32_t *maxParms,
                      const char **likeName) {
  return choose_type_with(1, type, objectType, table, maxParms, likeName);
}

// Reads the queue's current attributes through the reply buffer, so whatever the buffer held
// before is gone. Call it when no reply content still has to be kept.
bool clustered(pcmCOMMAND_CONTEXT *ctx, const char *name48) {
  // Only a queue that was found leaves its attributes in the reply buffer.
  if (pcmGetObjectData(ctx, name48) != 0) return false;
  int32_t found = 0;
  char cluster[48];
  char namelist[48];
  std::memset(cluster, ' ', 48);
  std::memset(namelist, ' ', 48);
  // The names are not used here; the count alone decides.
  pcmFindClusterNames(ctx, &found, cluster, namelist, nullptr);
  return found != 0;
}

bool before_state(pcmCOMMAND_CONTEXT *ctx, const UpdateSpec &spec, int32_t queueType, int32_t replace,
                  const char *name48) {
  // Model queues get no notice afterwards either, so the look-up is spared.
  if (queueType == pcmQT_MODEL) return false;
  // A copy or create that does not replace has no earlier queue whose cluster membership could be
  // lost.
  if (spec.kind != UpdateKind::Change && replace != 1) return false;
  return clustered(ctx, name48);
}

// The notice after a change, copy or create that did not fail.
void queue_notice(pcmCOMMAND_CONTEXT *ctx, const UpdateOutcome &o) {
  // A failed update changed nothing that needs announcing.
  if (o.failed || o.queueType == pcmQT_MODEL) return;
  // Asks again after the service call, since the update may have put the queue into a cluster or
  // taken it out. A queue still or newly clustered is announced; one that was clustered before and
  // no longer is gets a deletion notice; otherwise nothing is sent.
  const bool after = clustered(ctx, o.name);
  if (after) {
    pcmNotifyRepository(ctx, o.name);
  } else if (o.clusteredBefore) {
    // Turns the header in the reply buffer into that of the deletion notice before the notice is
    // built and sent, so these three calls must keep their order.
    set_reply_header(ctx, pcmCMD_REPOS_QUEUE_DELETED, 0, false);
    pcmBuildDeleteReposQueue(ctx, o.name);
    pcmSendDataToRepository(ctx, nullptr);
  }
}

// The 0 switches off the separate check of the first identifier; the sequence check in run_update
// has already compared it.
constexpr UpdateProbes kQueueProbes{1, 2, 3, 0, 4, 5};

// Describes the request in an UpdateSpec and leaves the work to run_update. The result goes out
// through cc and reason, while the function itself returns 0 after a refusal too.
uint32_t update_queue(UpdateKind kind, uint32_t function, pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength,
                      pcmCMD_HEADER *request, int32_t *cc, int32_t *reason) {
  TraceGuard tg(trace_id(function));
  try {
    if (!request_ok(ctx, msgLength, request, cc, reason)) return tg.exit(0);
    // Object type, attribute table, upper limit and default object stay empty here, because the
    // type hook supplies them once the queue type is known.
    UpdateSpec spec{};
    spec.kind = kind;
    spec.function = function;
    spec.probes = kQueueProbes;
    spec.queue = true;
    // Shared by the four queue types, so it must hold the strings of the largest table, the 368
    // bytes of a local queue.
    spec.attributeArea = 584;
    if (kind == UpdateKind::Copy) {
      // The order is binding: names first and the type last, since run_update treats the last
      // leading parameter as the integer.
      spec.leadingIds[0] = pcmPI_FROM_Q_NAME;
      spec.leadingIds[1] = pcmPI_TO_Q_NAME;
      spec.leadingIds[2] = pcmPI_Q_TYPE;
      spec.leadingCount = 3;
      spec.minParms = 3;
    } else {
      spec.leadingIds[0] = pcmPI_Q_NAME;
      spec.leadingIds[1] = pcmPI_Q_TYPE;
      spec.leadingCount = 2;
      spec.minParms = 2;
    }
    UpdateOutcome o = run_update(ctx, msgLength, request, spec, kind == UpdateKind::Copy ? choose_type_copy : choose_type,
                                 before_state, cc, reason);
    // Requests refused before the service call have no effect on the cluster and skip the notice.
    if (o.serviceCalled) queue_notice(ctx, o);
  }
  ZVO_BOUNDARY_CATCH(set_failed(cc, reason))
  return tg.exit(0);
}

}  // namespace
}  // namespace zvo::command

using namespace zvo::command;

extern "C" ZVO_API uint32_t pcmChangeQ(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength, pcmCMD_HEADER *pRequest,
                                       int32_t *pCompCode, int32_t *pReason) {
  return update_queue(UpdateKind::Change, zvo::fn19::pcmChangeQ, pContext, msgLength, pRequest, pCompCode, pReason);
}

extern "C" ZVO_API uint32_t pcmCopyQ(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength, pcmCMD_HEADER *pRequest,
                                     int32_t *pCompCode, int32_t *pReason) {
  return update_queue(UpdateKind::Copy, zvo::fn19::pcmCopyQ, pContext, msgLength, pRequest, pCompCode, pReason);
}

extern "C" ZVO_API uint32_t pcmCreateQ(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength, pcmCMD_HEADER *pRequest,
                                       int32_t *pCompCode, int32_t *pReason) {
  return update_queue(UpdateKind::Create, zvo::fn19::pcmCreateQ, pContext, msgLength, pRequest, pCompCode, pReason);
}

// Takes exactly one name and purges that queue. The block carries the general queue type, so the
// request need not state one, and no cluster notice follows.
extern "C" ZVO_API uint32_t pcmClearQ(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength, pcmCMD_HEADER *pRequest,
                                      int32_t *pCompCode, int32_t *pReason) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmClearQ));
  try {
    if (!request_ok(pContext, msgLength, pRequest, pCompCode, pReason)) return tg.exit(0);
    char name[48];
    if (!unpack_only_name(pContext, msgLength, pRequest, zvo::fn19::pcmClearQ, pcmPI_Q_NAME, name, pCompCode,
                          pReason)) {
      return tg.exit(0);
    }
    pcmSPI_OBJECT object = object_block(pContext, LPI_OT_Q, name);
    // The service writes into locals, and answer_service translates them into the command's own
    // completion code and reason.
    int32_t cc = 0, reason = 0;
    lpiSPIPurge(pContext->hConn, &object, &cc, &reason);
    pContext->LastReason = static_cast<uint32_t>(reason);
    answer_service(pContext, cc, reason, name, pCompCode, pReason);
  }
  ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason))
  return tg.exit(0);
}

extern "C" ZVO_API uint32_t pcmDeleteQ(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength, pcmCMD_HEADER *pRequest,
                                       int32_t *pCompCode, int32_t *pReason) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmDeleteQ));
  try {
    if (!request_ok(pContext, msgLength, pRequest, pCompCode, pReason)) return tg.exit(0);
    const int32_t parmCount = pRequest->ParmCount;
    char name[48];
    int32_t remaining = 0;
    uint8_t *cursor = nullptr;
    // Up to three parameters may come, but just the first is unpacked here; remaining and cursor
    // then stand at the optional ones.
    if (!parm_count_within(pContext, parmCount, 1, 3, pCompCode, pReason) ||
        !unpack_single_name(pContext, msgLength, pRequest, zvo::fn19::pcmDeleteQ, pcmPI_Q_NAME, 1, name, &remaining,
                            &cursor, pCompCode, pReason)) {
      return tg.exit(0);
    }
    const int32_t allowed[] = {pcmPI_Q_TYPE, pcmPI_PURGE};
    const int32_t maxLengths[] = {4, 4};
    // Both optional parameters are integers, so there is no string area and its size is 0.
    int32_t force = 0, replace = 0, found = 0, ints = 0, bytes = 0;
    int32_t ids[2] = {}, values[2] = {};
    pcmUnpackMsgParms(pContext, parmCount - 1, &remaining, &cursor, 2, allowed, nullptr, maxLengths, &force, &replace,
                      &found, ids, &ints, values, &bytes, nullptr, pCompCode, pReason);
    if (*pCompCode != pcmCC_OK) return tg.exit(0);
    // The name was unpacked separately, so a request with ParmCount 3 must give two more here. The
    // probes 5 and 6 continue after the four of unpack_single_name.
    if (found + 1 != parmCount) {
      internal_failure(pContext, zvo::fn19::pcmDeleteQ, 5);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    if (found != ints) {
      internal_failure(pContext, zvo::fn19::pcmDeleteQ, 6);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    // Order matters when both are present; either one may also come alone.
    if (found == 2 && ids[0] != pcmPI_Q_TYPE) {
      reply_error(pContext, pcmRC_PARM_SEQUENCE_ERROR, pcmPI_PARAMETER_ID, pcmPI_Q_TYPE);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    // Without a type the delete applies to a queue of whatever type, and without a purge value to
    // 0.
    int32_t queueType = pcmQT_ALL;
    int32_t purge = 0;
    for (int32_t i = 0; i < found; ++i) {
      if (ids[i] == pcmPI_Q_TYPE) queueType = values[i];
      if (ids[i] == pcmPI_PURGE) purge = values[i];
    }
    // Stays 0 for an unknown type, which the check below uses as its mark.
    int32_t objectType = 0;
    switch (queueType) {
      case pcmQT_ALL: objectType = LPI_OT_Q; break;
      case pcmQT_LOCAL: objectType = LPI_OT_LOCAL_Q; break;
      case pcmQT_MODEL: objectType = LPI_OT_MODEL_Q; break;
      case pcmQT_ALIAS: objectType = LPI_OT_ALIAS_Q; break;
      case pcmQT_REMOTE: objectType = LPI_OT_REMOTE_Q; break;
      default: break;
    }
    // Collects the verdict so that a request with both a wrong type and a wrong purge value gets a
    // reply for each.
    bool refused = false;
    if (objectType == 0) {
      reply_error(pContext, pcmRC_Q_TYPE_ERROR, pcmPI_PARAMETER_ID, pcmPI_Q_TYPE);
      refused = true;
    }
    if (purge != 0 && purge != 1) {
      reply_error(pContext, pcmRC_PURGE_VALUE_ERROR, pcmPI_PARAMETER_ID, pcmPI_PURGE);
      refused = true;
    }
    if (refused) {
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    if (remaining != 0) {
      reply_error(pContext, pcmRC_MSG_LENGTH_ERROR);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    // Must be asked before the delete, because afterwards the queue's attributes can no longer be
    // read. It also comes after the refusals, as it overwrites the reply buffer.
    const bool clusteredBefore = clustered(pContext, name);
    pcmSPI_OBJECT object = object_block(pContext, objectType, name);
    int32_t cc = 0, reason = 0;
    lpiSPIDelete(pContext->hConn, &object, purge, &cc, &reason);
    pContext->LastReason = static_cast<uint32_t>(reason);
    answer_service(pContext, cc, reason, name, pCompCode, pReason);
    // A warning counts as deleted, so the notice goes out then as well; a failed delete leaves the
    // cluster uninformed.
    if (cc != KVCC_FAILED && clusteredBefore) {
      pcmBuildDeleteReposQueue(pContext, name);
      pcmSendDataToRepository(pContext, nullptr);
    }
  }
  ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason))
  return tg.exit(0);
}
