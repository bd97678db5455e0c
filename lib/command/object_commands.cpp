// Change of the queue manager; change, copy, create and delete of
// processes and namelists; the repository notices of the queue manager's
// repository role and of namelists.
#include <cstring>
#include <iterator>

#include "lib/command/object_services.h"

namespace zvo::command {
namespace {

// Changes the queue manager and changes, copies, creates and deletes processes and namelists, then
// tells the repository manager about the results that concern it. The process and namelist updates
// share one path: a constant Family row and an update kind become an UpdateSpec, which update
// passes to run_update. Deletes share a path of their own, and the queue manager change unpacks
// its attributes itself. Notices are built in the same reply buffer as the answers, so they come
// after the service call has been dealt with. The change of the queue manager compares its
// repository settings before and after to decide which notice is due.
constexpr int32_t kReasonRepositoryRefused = 3086;

// Runs parallel to kQmgrMax: entry i there is the greatest length of parameter i here, so 2014 may
// have 64 bytes. A new id needs an entry in both tables, and the 22 in the static_assert and in
// the unpack call must follow.
constexpr int32_t kQmgrIds[] = {2014, 2006, 2025, 2026, 2033, 2034, 2035, 2036, 25, 11, 33,
                                47,   48,   49,   50,   53,   52,   55,   56,   58, 13, 2};
constexpr int32_t kQmgrMax[] = {64, 48, 48, 128, 128, 32, 48, 48, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
constexpr int32_t kProcessIds[] = {2011, 2001, 2021, 2007, 1};
constexpr int32_t kProcessMax[] = {64, 256, 128, 128, 4};
constexpr int32_t kNamelistIds[] = {2009, pcmPI_NAMES};
// The second limit, 12288 bytes, holds 256 names of 48 bytes.
constexpr int32_t kNamelistMax[] = {64, 12288};
static_assert(std::size(kQmgrIds) == 22 && std::size(kQmgrMax) == 22);

constexpr UpdateProbes kChangeProbes{1, 2, 3, 4, 5, 6};
// Copy has 0 in the fourth place, and its last two numbers are therefore one lower than those of
// change and create.
constexpr UpdateProbes kCopyProbes{1, 2, 3, 0, 4, 5};
constexpr UpdateProbes kCreateProbes{1, 2, 3, 4, 5, 6};

// What a change, copy or create of one object family needs.
struct Family {
  int32_t objectType;
  AttributeTable table;
  bool namelist;
  int32_t attributeArea;
  const char *likeName;
  int32_t nameId, fromId, toId;
  uint32_t functions[3];  // change, copy, create
  // Indexed like functions: change, copy, create.
  int32_t maxParms[3];
};

// The parameter limits follow from the table of five attributes. Change allows those and the name,
// 6; create allows one more, 7; copy has two names and the one more, 8. The namelist row counts
// the same way from two attributes: 3, 4 and 5.
constexpr Family kProcessFamily{LPI_OT_PROCESS, {kProcessIds, kProcessMax, 5}, false, 648, "SYSTEM.DEFAULT.PROCESS",
                                pcmPI_PROCESS_NAME, pcmPI_FROM_PROCESS_NAME, pcmPI_TO_PROCESS_NAME,
                                {zvo::fn19::pcmChangeProcess, zvo::fn19::pcmCopyProcess, zvo::fn19::pcmCreateProcess},
                                {6, 8, 7}};
constexpr Family kNamelistFamily{LPI_OT_NAMELIST, {kNamelistIds, kNamelistMax, 2}, true, 12432,
                                 "SYSTEM.DEFAULT.NAMELIST", pcmPI_NAMELIST_NAME, pcmPI_FROM_NAMELIST_NAME,
                                 pcmPI_TO_NAMELIST_NAME,
                                 {zvo::fn19::pcmChangeNamelist, zvo::fn19::pcmCopyNamelist,
                                  zvo::fn19::pcmCreateNamelist},
                                 {3, 5, 4}};

UpdateSpec spec_of(const Family &f, UpdateKind kind) {
  // The kind serves as an index into the Family arrays, so the enumerators must keep the values
  // change 0, copy 1 and create 2.
  const int k = static_cast<int>(kind);
  UpdateSpec s{};
  s.kind = kind;
  s.objectType = f.objectType;
  s.table = f.table;
  s.namelist = f.namelist;
  s.attributeArea = f.attributeArea;
  s.likeName = f.likeName;
  s.function = f.functions[k];
  s.maxParms = f.maxParms[k];
  s.probes = kind == UpdateKind::Copy ? kCopyProbes : kind == UpdateKind::Change ? kChangeProbes : kCreateProbes;
  if (kind == UpdateKind::Copy) {
    // A copy begins with two names, the source before the target; the other kinds begin with one.
    s.leadingIds[0] = f.fromId;
    s.leadingIds[1] = f.toId;
    s.leadingCount = 2;
  } else {
    s.leadingIds[0] = f.nameId;
    s.leadingCount = 1;
  }
  // The leading names are the mandatory part, so the minimum is 2 for a copy and 1 otherwise.
  s.minParms = s.leadingCount;
  return s;
}
UpdateSpec process_spec(UpdateKind kind) { return spec_of(kProcessFamily, kind); }
UpdateSpec namelist_spec(UpdateKind kind) { return spec_of(kNamelistFamily, kind); }

// The namelist as an inquiry gives it, its names relabelled as the
// cluster-name list, goes to the repository manager.
void namelist_notice(pcmCOMMAND_CONTEXT *ctx, const char *name48) {
  // A successful inquiry leaves the namelist as a message in the reply buffer, which is then
  // edited in place. Without it no notice goes out.
  if (pcmGetObjectData(ctx, name48) != 0) return;
  uint8_t *msg = ctx->pReplyBuffer;
  const int32_t count = get_i32(msg + offsetof(pcmCMD_HEADER, ParmCount));
  int32_t at = get_i32(msg + offsetof(pcmCMD_HEADER, Length));
  for (int32_t i = 0; i < count; ++i) {
    // Tested before each read, so that type, length and id are taken from inside the buffer.
    if (at < pcmCMD_HEADER_LENGTH || at > pcmMSG_BUFFER_SIZE - pcmINT_PARM_LENGTH) return;
    const int32_t type = get_i32(msg + at);
    const int32_t length = get_i32(msg + at + 4);
    if (type == KVCFT_STRING_LIST && get_i32(msg + at + 8) == pcmPI_NAMES) {
      // Only the id changes; the names and lengths stay where they are. If no such list is met,
      // the message goes out as the inquiry left it.
      put_i32(msg + at + 8, pcmPI_CLUSTER_NAMES);
      break;
    }
    // A zero or negative length would stall the walk or turn it back, so a parameter shorter than
    // the smallest expected size ends it without a notice.
    if (length < pcmINT_PARM_LENGTH) return;
    at += length;
  }
  pcmSendDataToRepository(ctx, nullptr);
}

uint32_t update(const UpdateSpec &spec, pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *request,
                int32_t *cc, int32_t *reason) {
  TraceGuard tg(trace_id(spec.function));
  try {
    if (!request_ok(ctx, msgLength, request, cc, reason)) return tg.exit(0);
    UpdateOutcome o = run_update(ctx, msgLength, request, spec, nullptr, nullptr, cc, reason);
    // A request refused before the service was called has changed nothing, so it causes no notice.
    if (spec.namelist && o.serviceCalled && !o.failed) namelist_notice(ctx, o.name);
  }
  ZVO_BOUNDARY_CATCH(set_failed(cc, reason))
  return tg.exit(0);
}

uint32_t remove(uint32_t function, int32_t nameId, int32_t objectType, bool namelist, pcmCOMMAND_CONTEXT *ctx,
                uint32_t msgLength, pcmCMD_HEADER *request, int32_t *cc, int32_t *reason) {
  TraceGuard tg(trace_id(function));
  try {
    if (!request_ok(ctx, msgLength, request, cc, reason)) return tg.exit(0);
    char name[48];
    if (!unpack_only_name(ctx, msgLength, request, function, nameId, name, cc, reason)) return tg.exit(0);
    pcmSPI_OBJECT object = object_block(ctx, objectType, name);
    int32_t scc = 0, sreason = 0;
    lpiSPIDelete(ctx->hConn, &object, 0, &scc, &sreason);
    // Stored before the outcome is examined, so the context holds the reason of a successful
    // delete too.
    ctx->LastReason = static_cast<uint32_t>(sreason);
    answer_service(ctx, scc, sreason, name, cc, reason);
    // A delete that ended with a warning is announced as well. The header must be set first,
    // because pcmBuildDeleteReposNL reads the header's length to find where its parameters go.
    if (namelist && scc != KVCC_FAILED) {
      set_reply_header(ctx, pcmCMD_DELETE_NAMELIST, 0, true);
      pcmBuildDeleteReposNL(ctx, name);
      pcmSendDataToRepository(ctx, nullptr);
    }
  }
  ZVO_BOUNDARY_CATCH(set_failed(cc, reason))
  return tg.exit(0);
}

// The queue manager's repository name and namelist as an inquiry gives
// them; true when either is set.
bool repository(pcmCOMMAND_CONTEXT *ctx, char *name48, char *namelist48) {
  // Both fields are blanked first, so the later comparison of before and after has defined bytes
  // even when the inquiry fails.
  std::memset(name48, ' ', 48);
  std::memset(namelist48, ' ', 48);
  if (pcmGetObjectData(ctx, nullptr) != 0) return false;
  int32_t found = 0;
  pcmFindClusterNames(ctx, &found, name48, namelist48, nullptr);
  return found != 0;
}

}  // namespace
}  // namespace zvo::command

using namespace zvo::command;

// Generates an exported entry whose body builds the spec for its family and kind on each call and
// passes it to update.
#define ZVO_UPDATE_PROCESSOR(fn, specOf, kind)                                                             \
  extern "C" ZVO_API uint32_t fn(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength, pcmCMD_HEADER *pRequest, \
                                 int32_t *pCompCode, int32_t *pReason) {                                    \
    return update(specOf(kind), pContext, msgLength, pRequest, pCompCode, pReason);                         \
  }

ZVO_UPDATE_PROCESSOR(pcmChangeProcess, process_spec, UpdateKind::Change)
ZVO_UPDATE_PROCESSOR(pcmCopyProcess, process_spec, UpdateKind::Copy)
ZVO_UPDATE_PROCESSOR(pcmCreateProcess, process_spec, UpdateKind::Create)
ZVO_UPDATE_PROCESSOR(pcmChangeNamelist, namelist_spec, UpdateKind::Change)
ZVO_UPDATE_PROCESSOR(pcmCopyNamelist, namelist_spec, UpdateKind::Copy)
ZVO_UPDATE_PROCESSOR(pcmCreateNamelist, namelist_spec, UpdateKind::Create)

extern "C" ZVO_API uint32_t pcmDeleteProcess(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength,
                                             pcmCMD_HEADER *pRequest, int32_t *pCompCode, int32_t *pReason) {
  return remove(zvo::fn19::pcmDeleteProcess, pcmPI_PROCESS_NAME, LPI_OT_PROCESS, false, pContext, msgLength, pRequest,
                pCompCode, pReason);
}

extern "C" ZVO_API uint32_t pcmDeleteNamelist(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength,
                                              pcmCMD_HEADER *pRequest, int32_t *pCompCode, int32_t *pReason) {
  // The true argument is what makes a namelist delete send a notice; process deletes pass false.
  return remove(zvo::fn19::pcmDeleteNamelist, pcmPI_NAMELIST_NAME, LPI_OT_NAMELIST, true, pContext, msgLength, pRequest,
                pCompCode, pReason);
}

extern "C" ZVO_API uint32_t pcmChangeQueueManager(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength,
                                                  pcmCMD_HEADER *pRequest, int32_t *pCompCode, int32_t *pReason) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmChangeQueueManager));
  try {
    if (!request_ok(pContext, msgLength, pRequest, pCompCode, pReason)) return tg.exit(0);
    const int32_t parmCount = pRequest->ParmCount;
    // The limit is one above the 22 ids of the table, and a request without parameters is allowed.
    if (!parm_count_within(pContext, parmCount, 0, 23, pCompCode, pReason)) return tg.exit(0);
    // There is no leading name, so unpacking starts directly behind the header.
    int32_t remaining = static_cast<int32_t>(msgLength) - pcmCMD_HEADER_LENGTH;
    uint8_t *cursor = reinterpret_cast<uint8_t *>(pRequest) + pcmCMD_HEADER_LENGTH;
    // bytes enters the unpack call as the size of area, so the two 804s must be changed together.
    // Afterwards it is handed to the set call as the length of the string data.
    int32_t force = 1, replace = 0, found = 0, ints = 0, bytes = 804;
    int32_t ids[23] = {}, values[23] = {};
    char area[804];
    pcmUnpackMsgParms(pContext, parmCount, &remaining, &cursor, 22, kQmgrIds, nullptr, kQmgrMax, &force, &replace,
                      &found, ids, &ints, values, &bytes, area, pCompCode, pReason);
    if (*pCompCode != pcmCC_OK) return tg.exit(0);
    // One parameter may be consumed without being counted as found. With five sent, 5 or 4 found
    // is accepted and 3 is an internal failure.
    if (found != parmCount && found + 1 != parmCount) {
      internal_failure(pContext, zvo::fn19::pcmChangeQueueManager, 1);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    if (remaining != 0) {
      reply_error(pContext, pcmRC_MSG_LENGTH_ERROR);
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    char reposBefore[48], reposListBefore[48];
    // The old settings have to be read before the set call, as they cannot be inquired once it has
    // replaced them.
    const bool before = repository(pContext, reposBefore, reposListBefore);

    char blanks[48];
    std::memset(blanks, ' ', sizeof blanks);
    pcmSPI_OBJECT object = object_block(pContext, LPI_OT_Q_MGR, blanks);
    // Filled by the set call in step with ids: a nonzero entry i is the reason attribute i was
    // refused.
    int32_t reasons[23] = {};
    int32_t scc = 0, sreason = 0;
    lpiSPISet1(pContext->hConn, &object, force, found, ids, ints, values, bytes, area, reasons, &scc, &sreason);
    pContext->LastReason = static_cast<uint32_t>(sreason);
    if (scc == KVCC_FAILED) {
      if (sreason == KVRC_ATTR_VALUE_ERROR || sreason == KVRC_SELECTOR_NOT_FOR_TYPE) {
        bool named = false;
        // Each refused attribute gets its own error reply naming its id, so one request can
        // produce several. If the service blames no attribute, an internal failure is reported
        // instead.
        for (int32_t i = 0; i < found; ++i) {
          if (reasons[i] != 0) {
            reply_error(pContext, reasons[i], pcmPI_PARAMETER_ID, ids[i]);
            named = true;
          }
        }
        if (!named) internal_failure(pContext, zvo::fn19::pcmChangeQueueManager, 2);
      } else if (static_cast<uint32_t>(sreason) == 0x20007090u || sreason == 0x7090) {
        // The two reason values tested share the same low 16 bits, and both are answered with this
        // one reason.
        reply_error(pContext, kReasonRepositoryRefused);
      } else {
        reply_error(pContext, sreason);
      }
      set_failed(pCompCode, pReason);
      return tg.exit(0);
    }
    *pCompCode = pcmCC_OK;
    *pReason = scc == KVCC_WARNING ? sreason : 0;

    char reposAfter[48], reposListAfter[48];
    // Four cases follow. Set before but not now sends the removal; newly set, or set with a
    // different name or namelist, sends the new role; unchanged settings and settings absent both
    // times send nothing. A change of other attributes alone is thus silent.
    const bool after = repository(pContext, reposAfter, reposListAfter);
    if (before && !after) {
      set_reply_header(pContext, pcmCMD_REPOS_QMGR_REMOVED, 0, false);
      pcmSendDataToRepository(pContext, nullptr);
    } else if (after && (!before || std::memcmp(reposBefore, reposAfter, 48) != 0 ||
                         std::memcmp(reposListBefore, reposListAfter, 48) != 0)) {
      set_reply_header(pContext, pcmCMD_REPOS_QMGR, 0, false);
      pcmNotifyRepository(pContext, nullptr);
    }
  }
  ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason))
  return tg.exit(0);
}
