// Repository notices: what the command processors tell the cluster
// repository manager on SYSTEM.CLUSTER.COMMAND.QUEUE when a clustered
// object changes, and the four commands that only send such a notice
// (Resume and Suspend Queue Manager Cluster, Refresh and Reset Cluster).
#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/command/channel_support.h"
#include "lib/command/frame.h"
#include "zvo/command.h"
#include "zvo/cs.h"
#include "zvo/kv.h"

using namespace zvo::command;
using namespace zvo::command::chl;

namespace {

constexpr int32_t kScratchRequest = 1000;
constexpr int32_t kNamesRoom = 256;
constexpr int32_t kRcOpenFailed = 4027;
constexpr int32_t kRcInquireFailed = 4036;
constexpr int32_t kExpiry = 432000;  // tenths of a second: twelve hours

// Finds the first free byte of a message by stepping over ParmCount parameters, each by its own
// length field. Two parameters of 24 and 16 bytes give the header length plus 40. The result holds
// only while ParmCount matches what has been written, so an append needs add_parm_count before the
// next call.
size_t message_end(const uint8_t *buf) {
  size_t pos = pcmCMD_HEADER_LENGTH;
  const int32_t count = get_i32(buf + offsetof(pcmCMD_HEADER, ParmCount));
  for (int32_t i = 0; i < count && pos + 12 <= pcmMSG_BUFFER_SIZE; ++i) {
    const int32_t length = get_i32(buf + pos + 4);
    // The signed test against 12 comes before the cast, so a negative length cannot turn into a
    // huge size and a zero length cannot hold the walk in place. A bad parameter ends the walk,
    // and its start becomes the end returned.
    if (length < 12 || pos + static_cast<size_t>(length) > pcmMSG_BUFFER_SIZE) break;
    pos += static_cast<size_t>(length);
  }
  return pos;
}

void add_parm_count(uint8_t *buf, int32_t n) {
  put_i32(buf + offsetof(pcmCMD_HEADER, ParmCount), get_i32(buf + offsetof(pcmCMD_HEADER, ParmCount)) + n);
}

// The rule for a failed queue-manager call of the notices: some reasons
// are silent, some are answered with the result, the rest are unexpected.
void answer_notice_failure(pcmCOMMAND_CONTEXT *ctx, int32_t call_reason, int32_t result, bool silent_2085) {
  // 2009 gets no reply in either lookup. 2085 is silent only for the namelist, which passes true;
  // the queue manager lookup passes false and lets it fall to the unexpected error below.
  if ((silent_2085 && call_reason == 2085) || call_reason == 2009) return;
  switch (call_reason) {
    case 2071:
    case 2017:
    case 2035:
    case 2102:
    case 2161:
    case 2162: reply_error(ctx, result); break;
    default: reply_error(ctx, pcmRC_UNEXPECTED_ERROR); break;
  }
}

// A cluster-name list of one name, at out.
size_t one_name_list(uint8_t *out, const char name[48]) {
  // The length 72 is 24 bytes of fixed fields plus one name of 48. The name is copied in full, so
  // the caller has to pass a field already padded to 48 bytes.
  const pcmSTR_LIST_PARM h{KVCFT_STRING_LIST, 72, pcmPI_CLUSTER_NAMES, 0, 1, 48};
  std::memcpy(out, &h, sizeof h);
  std::memcpy(out + sizeof h, name, 48);
  return 72;
}

// A list area for an expanded namelist.
struct ListArea {
  std::vector<uint8_t> bytes;
  // Catches the allocation failure here so that callers can answer it with the storage reason. The
  // zero fill leaves Count at 0, which together with the fixed length makes a well-formed empty
  // list.
  bool make() {
    try {
      bytes.assign(pcmCLUSTER_NAME_LIST_AREA, 0);
    } catch (...) {
      return false;
    }
    auto *l = list();
    l->Type = KVCFT_STRING_LIST;
    l->Length = pcmSTR_LIST_PARM_FIXED_LENGTH;
    l->Parameter = pcmPI_CLUSTER_NAMES;
    l->StrLength = 48;
    return true;
  }
  pcmSTR_LIST_PARM *list() { return reinterpret_cast<pcmSTR_LIST_PARM *>(bytes.data()); }
};

// A parameter of a cluster command's request, read where it lies.
struct Parm {
  int32_t type = 0, id = 0, value = 0;
  char text[48];
  int32_t text_length = 0;
  bool too_long = false;
};

// Reads the next parameter; false (after a 3016 reply) when it does not
// lie wholly within the message.
bool next_parm(pcmCOMMAND_CONTEXT *ctx, const uint8_t *&cur, int32_t &remaining, Parm *p) {
  // remaining is tested first because the length field may be read only once 16 bytes are known to
  // be there. The length tests then refuse a parameter shorter than its fixed part or reaching
  // past the request.
  if (remaining < 16 || get_i32(cur + 4) < 16 || get_i32(cur + 4) > remaining) {
    reply_error(ctx, pcmRC_MSG_LENGTH_ERROR);
    return false;
  }
  const int32_t length = get_i32(cur + 4);
  p->type = get_i32(cur);
  p->id = get_i32(cur + 8);
  std::memset(p->text, ' ', sizeof p->text);
  p->text_length = 0;
  p->too_long = false;
  if (p->type == KVCFT_STRING) {
    const int32_t sl = length >= 20 ? get_i32(cur + 16) : -1;
    if (sl < 0 || sl > length - 20) {
      reply_error(ctx, pcmRC_MSG_LENGTH_ERROR);
      return false;
    }
    // An overlong text is cut and marked, not refused here, so that check_cluster_name can give
    // its own reason. A string length of 60 copies 48 bytes and sets too_long.
    p->too_long = sl > 48;
    p->text_length = std::min(sl, 48);
    std::memcpy(p->text, cur + 20, static_cast<size_t>(p->text_length));
  } else {
    p->value = get_i32(cur + 12);
  }
  // The step is the declared length, not the text length, so padding is passed over: a name of 10
  // characters in a parameter of 32 bytes uses 30 and still moves the cursor by 32.
  cur += length;
  remaining -= length;
  return true;
}

// A cluster or namelist name of a cluster command: at most 48, valid,
// neither blank nor generic (an empty one passes).
int32_t check_cluster_name(const Parm &p) {
  if (p.type != KVCFT_STRING || p.too_long) return pcmRC_STRING_LENGTH_ERROR;
  int32_t pos = -1;
  if (pcmCheckValidNameZVO(p.text, p.text_length, 0, 0, &pos) != 1) return 4008;
  return 0;
}

// The frame of the four cluster commands: a fresh notice header, the walk
// over the request's parameters where they lie, the refusals and the end.
class ClusterCommand {
 public:
  // Reports success before anything is checked, so a command has to go through refuse or fail to
  // report anything else. The cursor starts right behind the request header, and the request is
  // read in place, not copied.
  ClusterCommand(zvo::fn19::Function function, pcmCOMMAND_CONTEXT *ctx, pcmCMD_HEADER *req, uint32_t msgLength,
                 int32_t *cc, int32_t *reason, int32_t repos_command)
      : tg_(trace_id(function)), ctx_(ctx), req_(req), cc_(cc), reason_(reason),
        cur_(reinterpret_cast<const uint8_t *>(req) + pcmCMD_HEADER_LENGTH),
        remaining_(static_cast<int32_t>(msgLength) - pcmCMD_HEADER_LENGTH) {
    *cc_ = pcmCC_OK;
    *reason_ = 0;
    // pcmSendDataToRepository reads this code back from the reply buffer. Its switch has no case
    // for refresh, resume, suspend or reset, so the code goes out unchanged.
    fresh_header(ctx, repos_command);
  }
  // A refusal: one error reply, naming the parameter when given;
  // LastReason the refusal's reason, or the command's failure.
  uint32_t refuse(int32_t reason, int32_t parameter, bool reason_as_last = true) {
    reply_error(ctx_, reason, parameter != 0 ? pcmPI_PARAMETER_ID : 0, parameter);
    ctx_->LastReason = static_cast<uint32_t>(reason_as_last ? reason : pcmRC_COMMAND_FAILED);
    return fail();
  }
  // The return value is 0 here just as in end; the failure reaches the caller through the
  // completion code and reason given to set_failed.
  uint32_t fail() {
    failed_ = true;
    set_failed(cc_, reason_);
    return tg_.exit(0);
  }
  bool counts(int32_t min, int32_t max, bool reason_as_last = true) {
    if (req_->ParmCount < min) refuse(pcmRC_PARM_COUNT_TOO_SMALL, 0, reason_as_last);
    else if (req_->ParmCount > max) refuse(pcmRC_PARM_COUNT_TOO_BIG, 0, reason_as_last);
    return !failed_;
  }
  bool next(Parm *p, bool reason_as_last = true) {
    if (next_parm(ctx_, cur_, remaining_, p)) return true;
    // next_parm has already sent the error reply, so this sets only LastReason and the failed
    // state; going through refuse would answer twice.
    ctx_->LastReason = reason_as_last ? pcmRC_MSG_LENGTH_ERROR : pcmRC_COMMAND_FAILED;
    fail();
    return false;
  }
  // Sends the notice whose body (count parameters) is in the reply buffer.
  void send(int32_t count, pcmSTR_LIST_PARM *list) {
    // The count has to be in the header before the call, because the send finds the end of the
    // body by walking that many parameters. A separate list is not included in it, since the send
    // counts that list itself.
    put_i32(ctx_->pReplyBuffer + offsetof(pcmCMD_HEADER, ParmCount), count);
    pcmSendDataToRepository(ctx_, list);
  }
  // The same with the names of a cluster namelist appended.
  bool send_namelist(int32_t count, const char namelist[48]) {
    ListArea area;
    if (!area.make()) {
      refuse(pcmRC_STORAGE_NOT_AVAILABLE, 0);
      return false;
    }
    pcmGetClusterNameListNames(ctx_, namelist, area.list());
    send(count, area.list());
    return true;
  }
  uint32_t end() {
    // After a refusal LastReason must keep what was stored there, so it is cleared only when
    // nothing failed. Callers can therefore leave through end in both cases.
    if (!failed_) ctx_->LastReason = 0;
    return tg_.exit(0);
  }

 private:
  zvo::TraceGuard tg_;
  pcmCOMMAND_CONTEXT *ctx_;
  pcmCMD_HEADER *req_;
  int32_t *cc_, *reason_;
  const uint8_t *cur_;
  int32_t remaining_;
  bool failed_ = false;
};

}  // namespace

extern "C" {

// Builds a small inquiry request for the changed object and calls the matching inquiry processor
// directly, choosing it by the context's command. pcmNotifyRepository then has the reply buffer
// searched for cluster names. Returns the inquiry's reason, or 0 when the command has no inquiry
// here.
ZVO_API uint32_t pcmGetObjectData(pcmCOMMAND_CONTEXT *pContext, const char *pObjectName) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmGetObjectData));
  try {
    std::vector<uint8_t> req;
    try {
      req.assign(kScratchRequest, 0);
    } catch (...) {
      reply_error(pContext, pcmRC_STORAGE_NOT_AVAILABLE);
      return tg.exit(pcmRC_STORAGE_NOT_AVAILABLE);
    }
    pcmCMD_HEADER h{};
    if (pContext->pCommandBuffer != nullptr) std::memcpy(&h, pContext->pCommandBuffer, sizeof h);
    h.Type = pcmTYPE_COMMAND;
    h.Length = pcmCMD_HEADER_LENGTH;
    h.Version = pcmCMD_HEADER_VERSION;
    h.Command = pContext->Command;
    h.SeqNumber = 1;
    h.Control = pcmCONTROL_LAST;
    uint8_t *p = req.data() + sizeof h;
    pcmPROCESSOR_FN inquiry = nullptr;
    // Appends an integer list and moves p behind it. The length is 16 plus 4 for each value, so
    // one value takes 20 bytes and two take 24.
    auto list_of = [&](int32_t id, std::initializer_list<int32_t> values) {
      put_i32(p, pcmTYPE_INTEGER_LIST);
      put_i32(p + 4, static_cast<int32_t>(16 + 4 * values.size()));
      put_i32(p + 8, id);
      put_i32(p + 12, static_cast<int32_t>(values.size()));
      int k = 0;
      for (int32_t v : values) put_i32(p + 16 + 4 * k++, v);
      p += 16 + 4 * values.size();
    };
    switch (pContext->Command) {
      case pcmCMD_CHANGE_Q:
      case pcmCMD_COPY_Q:
      case pcmCMD_CREATE_Q:
      case pcmCMD_DELETE_Q:
        p += append_string(p, pcmPI_Q_NAME, pObjectName, 48);
        list_of(pcmPI_Q_ATTRS, {pcmPI_ALL});
        h.ParmCount = 2;
        inquiry = pcmInquireQ;
        break;
      case pcmCMD_CHANGE_CHANNEL:
      case pcmCMD_COPY_CHANNEL:
      case pcmCMD_CREATE_CHANNEL:
      case pcmCMD_DELETE_CHANNEL:
        p += append_string(p, pcmPI_CHANNEL_NAME, pObjectName, 20);
        list_of(pcmPI_CHANNEL_ATTRS, {pcmPI_ALL});
        h.ParmCount = 2;
        inquiry = pcmInquireChannel;
        break;
      case pcmCMD_CHANGE_NAMELIST:
      case pcmCMD_COPY_NAMELIST:
      case pcmCMD_CREATE_NAMELIST:
        p += append_string(p, pcmPI_NAMELIST_NAME, pObjectName, 48);
        list_of(pcmPI_NAMELIST_ATTRS, {pcmPI_ALL});
        h.ParmCount = 2;
        inquiry = pcmInquireNamelist;
        break;
      case pcmCMD_CHANGE_Q_MGR:
      case pcmCMD_REPOS_QMGR:
      case pcmCMD_REPOS_QMGR_REMOVED:
        // pcmFindClusterNames accepts these two ids besides the cluster name and namelist
        // parameters, so the queue manager's answer is searched in the same way as an object's.
        list_of(pcmPI_QMGR_ATTRS, {2035, 2036});
        h.ParmCount = 1;
        inquiry = pcmInquireQueueManager;
        break;
      default: return tg.exit(0);
    }
    std::memcpy(req.data(), &h, sizeof h);
    const auto length = static_cast<uint32_t>(p - req.data());
    // The context points at the scratch request only while the inquiry runs. The old pointer has
    // to go back before this function returns, since req is freed then and the context would be
    // left with a dangling one.
    uint8_t *saved = pContext->pCommandBuffer;
    pContext->pCommandBuffer = req.data();
    int32_t cc = 0, reason = 0;
    inquiry(pContext, length, reinterpret_cast<pcmCMD_HEADER *>(req.data()), &cc, &reason);
    pContext->pCommandBuffer = saved;
    return tg.exit(static_cast<uint32_t>(reason));
  } ZVO_BOUNDARY_CATCH(return tg.exit(pcmRC_UNEXPECTED_ERROR))
}

// Searches the reply buffer for a cluster name or cluster namelist and stops at the first that is
// not blank. pFound is read as well as written: the caller has to set it to 0, and a nonzero value
// skips the search. The three outputs after it may each be null; the list needs room for 256
// names.
ZVO_API void pcmFindClusterNames(pcmCOMMAND_CONTEXT *pContext, int32_t *pFound, char *pClusterName,
                                 char *pClusterNamelist, pcmSTR_LIST_PARM *pClusterNames) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmFindClusterNames));
  try {
    char clus[48], nl[48];
    std::memset(clus, ' ', 48);
    std::memset(nl, ' ', 48);
    const uint8_t *buf = pContext->pReplyBuffer;
    for (const ParmView &v : parameters_of(buf, pcmMSG_BUFFER_SIZE)) {
      if (*pFound != 0) break;
      if (v.type != KVCFT_STRING || v.length < 20) continue;
      const int32_t sl = get_i32(v.at + 16);
      if (sl <= 0 || sl > v.length - 20) continue;
      const char *text = reinterpret_cast<const char *>(v.at + 20);
      if (text[0] == ' ') continue;
      char *target = nullptr;
      if (v.parameter == pcmPI_CLUSTER_NAME || v.parameter == 2035) target = clus;
      if (v.parameter == pcmPI_CLUSTER_NAMELIST || v.parameter == 2036) target = nl;
      if (target == nullptr) continue;
      pad(target, 48, text, static_cast<size_t>(sl));
      *pFound = 1;
    }
    if (pClusterName != nullptr) std::memcpy(pClusterName, clus, 48);
    if (pClusterNamelist != nullptr) std::memcpy(pClusterNamelist, nl, 48);
    if (*pFound != 0 && pClusterNames != nullptr) {
      pClusterNames->Type = KVCFT_STRING_LIST;
      pClusterNames->Parameter = pcmPI_CLUSTER_NAMES;
      pClusterNames->Ccsid = 0;
      pClusterNames->StrLength = 48;
      if (!blank_field(clus, 48)) {
        pClusterNames->Count = 1;
        pClusterNames->Length = 72;
        std::memcpy(reinterpret_cast<uint8_t *>(pClusterNames) + sizeof(pcmSTR_LIST_PARM), clus, 48);
      } else {
        pcmGetClusterNameListNames(pContext, nl, pClusterNames);
      }
    }
  } ZVO_BOUNDARY_CATCH()
}

// Takes the first channel type in the reply buffer. Without one pChannelType is left untouched, so
// the caller has to give it a starting value.
ZVO_API void pcmFindChlType(pcmCOMMAND_CONTEXT *pContext, void *, int32_t *pChannelType) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmFindChlType));
  for (const ParmView &v : parameters_of(pContext->pReplyBuffer, pcmMSG_BUFFER_SIZE)) {
    if (v.type == KVCFT_INTEGER && v.parameter == pcmPI_CHANNEL_TYPE && v.length == 16) {
      *pChannelType = get_i32(v.at + 12);
      return;
    }
  }
}

// Reads the names in two inquiries, the first for their number, so that the buffer of the second
// can be sized. Returns 4027 for a failed open, 4036 for a failed inquiry, or the reason of a
// failed close.
ZVO_API uint32_t pcmGetClusterNameListNames(pcmCOMMAND_CONTEXT *pContext, const char *pNamelistName,
                                            pcmSTR_LIST_PARM *pClusterNames) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmGetClusterNameListNames));
  try {
    // Length and Count are reset before anything can fail, so a failed open or inquiry leaves a
    // well-formed empty list.
    pClusterNames->Length = pcmSTR_LIST_PARM_FIXED_LENGTH;
    pClusterNames->Count = 0;
    KVOD od = KVOD_DEFAULT;
    od.ObjectType = KVOT_NAMELIST;
    std::memcpy(od.ObjectName, pNamelistName, 48);
    KVHOBJ h = -1;
    int32_t cc = 0, reason = 0, result = 0, failed_reason = 0;
    KVOPEN(pContext->hConn, &od, KVOO_INQUIRE, &h, &cc, &reason);
    if (cc != 0) {
      answer_notice_failure(pContext, reason, kRcOpenFailed, true);
      return tg.exit(kRcOpenFailed);
    }
    const int32_t count_sel[1] = {KVIA_NAME_COUNT};
    int32_t count = 0;
    KVINQ(pContext->hConn, h, 1, count_sel, 1, &count, 0, nullptr, &cc, &reason);
    if (cc != 0 || count < 0) {
      result = kRcInquireFailed;
      failed_reason = reason;
    } else {
      // The area holds 256 names; a longer namelist gives its first 256.
      std::vector<char> names(static_cast<size_t>(count) * 48 + 1, ' ');
      const int32_t names_sel[1] = {KVCA_NAMES};
      KVINQ(pContext->hConn, h, 1, names_sel, 0, nullptr, count * 48, names.data(), &cc, &reason);
      if (cc != 0) {
        result = kRcInquireFailed;
        failed_reason = reason;
      } else {
        // With 300 names all 300 are read, 256 are kept and the length becomes the fixed part plus
        // 12288.
        const int32_t kept = std::min(count, kNamesRoom);
        pClusterNames->Count = kept;
        pClusterNames->Length = pcmSTR_LIST_PARM_FIXED_LENGTH + 48 * kept;
        std::memcpy(reinterpret_cast<uint8_t *>(pClusterNames) + sizeof(pcmSTR_LIST_PARM), names.data(),
                    static_cast<size_t>(kept) * 48);
      }
    }
    // The handle is closed after a failed inquiry too. The call overwrites cc and reason, which is
    // why the inquiry's reason was put aside in failed_reason; a failed close counts only when
    // nothing failed earlier.
    KVCLOSE(pContext->hConn, &h, 0, &cc, &reason);
    if (cc != 0 && result == 0) {
      result = reason;
      failed_reason = reason;
    }
    if (result != 0) answer_notice_failure(pContext, failed_reason, result, true);
    return tg.exit(static_cast<uint32_t>(result));
  } ZVO_BOUNDARY_CATCH(return tg.exit(pcmRC_UNEXPECTED_ERROR))
}

// Keeps the queue manager's identifier in the context for later notices as well:
// pcmSendDataToRepository calls this only while the field is empty.
ZVO_API uint32_t pcmFillInUUID(pcmCOMMAND_CONTEXT *pContext) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmFillInUUID));
  try {
    KVOD od = KVOD_DEFAULT;
    od.ObjectType = KVOT_Q_MGR;
    std::memset(od.ObjectName, ' ', sizeof od.ObjectName);
    KVHOBJ h = -1;
    int32_t cc = 0, reason = 0, result = 0, failed_reason = 0;
    KVOPEN(pContext->hConn, &od, KVOO_INQUIRE, &h, &cc, &reason);
    if (cc != 0) {
      answer_notice_failure(pContext, reason, kRcOpenFailed, false);
      return tg.exit(kRcOpenFailed);
    }
    const int32_t sel[1] = {KVCA_Q_MGR_IDENTIFIER};
    char id[48];
    KVINQ(pContext->hConn, h, 1, sel, 0, nullptr, 48, id, &cc, &reason);
    if (cc != 0) {
      result = kRcInquireFailed;
      failed_reason = reason;
    } else {
      std::memcpy(pContext->QMIdentifier, id, 48);
      pContext->QMIdentifier[48] = '\0';
    }
    KVCLOSE(pContext->hConn, &h, 0, &cc, &reason);
    if (cc != 0 && result == 0) {
      result = reason;
      failed_reason = reason;
    }
    if (result != 0) answer_notice_failure(pContext, failed_reason, result, false);
    return tg.exit(static_cast<uint32_t>(result));
  } ZVO_BOUNDARY_CATCH(return tg.exit(pcmRC_UNEXPECTED_ERROR))
}

// Adds a parameter with the queue's kind to the message in the reply buffer: 1 local, 2 alias, 3
// remote, 4 remote whose parameter 2018 is blank or absent, and 0 when no known queue type is
// present.
ZVO_API void pcmFillInClusterQType(pcmCOMMAND_CONTEXT *pContext) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmFillInClusterQType));
  uint8_t *buf = pContext->pReplyBuffer;
  int32_t result = 0;
  char remote[48];
  std::memset(remote, ' ', 48);
  bool remote_seen = false;
  for (const ParmView &v : parameters_of(buf, pcmMSG_BUFFER_SIZE)) {
    if (v.type == KVCFT_INTEGER && v.parameter == pcmPI_Q_TYPE && v.length == 16) {
      switch (get_i32(v.at + 12)) {
        case pcmQT_LOCAL: result = 1; break;
        case pcmQT_ALIAS: result = 2; break;
        case pcmQT_REMOTE: result = 3; break;
        default: break;
      }
    } else if (v.type == KVCFT_STRING && v.parameter == 2018 && v.length >= 20) {
      // The length is held to what the parameter contains: a claimed 48 in a parameter of 44 bytes
      // is cut to 24, and a negative one becomes 0.
      const int32_t sl = std::clamp(get_i32(v.at + 16), 0, std::min(48, v.length - 20));
      pad(remote, 48, reinterpret_cast<const char *>(v.at + 20), static_cast<size_t>(sl));
      remote_seen = true;
    }
  }
  // This waits until the loop is over because the type and parameter 2018 may come in either
  // order.
  if (result == 3 && (!remote_seen || blank_field(remote, 48))) result = 4;
  const size_t end = message_end(buf);
  if (end + 16 > pcmMSG_BUFFER_SIZE) return;
  append_int(buf + end, pcmPI_CLUSTER_Q_TYPE, result);
  add_parm_count(buf, 1);
}

ZVO_API void pcmFillInClusterChannelType(pcmCOMMAND_CONTEXT *pContext) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmFillInClusterChannelType));
  uint8_t *buf = pContext->pReplyBuffer;
  int32_t result = 0;
  for (const ParmView &v : parameters_of(buf, pcmMSG_BUFFER_SIZE)) {
    if (v.type == KVCFT_INTEGER && v.parameter == pcmPI_CHANNEL_TYPE && v.length == 16) {
      const int32_t t = get_i32(v.at + 12);
      // Channel type 8 gives 3, type 9 gives 1 and others give 0. The loop does not stop here, so
      // a later channel type parameter would replace an earlier result.
      result = t == 8 ? 3 : t == 9 ? 1 : 0;
    }
  }
  const size_t end = message_end(buf);
  if (end + 16 > pcmMSG_BUFFER_SIZE) return;
  append_int(buf + end, pcmPI_DEF_TYPE, result);
  add_parm_count(buf, 1);
}

// Turns the message in the reply buffer, in place, into a command for the repository manager and
// puts it on the cluster command queue. On entry the buffer must hold a header whose count matches
// its parameters. pClusterNames may be null, as when the body already has its list. LastReason
// holds the result of the put.
ZVO_API void pcmSendDataToRepository(pcmCOMMAND_CONTEXT *pContext, pcmSTR_LIST_PARM *pClusterNames) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmSendDataToRepository));
  try {
    if (pContext->QMIdentifier[0] == ' ' || pContext->QMIdentifier[0] == '\0') pcmFillInUUID(pContext);
    if (pContext->QMIdentifier[0] == ' ' || pContext->QMIdentifier[0] == '\0') return;
    if (pContext->QMName[0] == ' ' || pContext->QMName[0] == '\0') return;
    uint8_t *buf = pContext->pReplyBuffer;
    const int32_t found = get_i32(buf + offsetof(pcmCMD_HEADER, Command));
    int32_t command = found;
    switch (found) {
      case pcmCMD_CHANGE_Q:
      case pcmCMD_COPY_Q:
      case pcmCMD_CREATE_Q:
        command = pcmCMD_REPOS_QUEUE;
        // Must come before the end of the message is taken below, because it appends a parameter
        // and raises the count.
        pcmFillInClusterQType(pContext);
        break;
      case pcmCMD_DELETE_Q: command = pcmCMD_REPOS_QUEUE_DELETED; break;
      case pcmCMD_CHANGE_CHANNEL:
      case pcmCMD_COPY_CHANNEL:
      case pcmCMD_CREATE_CHANNEL:
        command = pcmCMD_REPOS_CHANNEL;
        pcmFillInClusterChannelType(pContext);
        break;
      case pcmCMD_DELETE_CHANNEL:
      case pcmCMD_REPOS_CHANNEL_DELETED:
        command = pcmCMD_REPOS_CHANNEL_DELETED;
        pcmFillInClusterChannelType(pContext);
        break;
      case pcmCMD_CHANGE_NAMELIST:
      case pcmCMD_COPY_NAMELIST:
      case pcmCMD_CREATE_NAMELIST:
      case pcmCMD_DELETE_NAMELIST: command = pcmCMD_REPOS_NAMELIST; break;
      default: break;
    }
    put_i32(buf + offsetof(pcmCMD_HEADER, Command), command);
    // The header may still be that of a response, so type, sequence number and control are set to
    // make it a single complete command.
    put_i32(buf + offsetof(pcmCMD_HEADER, Type), pcmTYPE_COMMAND);
    put_i32(buf + offsetof(pcmCMD_HEADER, SeqNumber), 1);
    put_i32(buf + offsetof(pcmCMD_HEADER, Control), pcmCONTROL_LAST);
    size_t end = message_end(buf);
    const size_t list_length =
        pClusterNames != nullptr ? static_cast<size_t>(std::max(pClusterNames->Length, 0)) : 0;
    // 372 is what the fixed appends need: five strings of 68 bytes and two integers of 16. The
    // test precedes them, so a message that would not fit is refused before any of them is
    // written.
    if (end + 372 + list_length > pcmMSG_BUFFER_SIZE) {
      reply_error(pContext, pcmRC_UNEXPECTED_ERROR);
      return;
    }
    char qm[48];
    pad(qm, 48, pContext->QMName, strnlen(pContext->QMName, 48));
    char qmid[48];
    pad(qmid, 48, pContext->QMIdentifier, strnlen(pContext->QMIdentifier, 48));
    end += append_string(buf + end, 2015, qm, 48);
    end += append_string(buf + end, 2032, qmid, 48);
    end += append_string(buf + end, 5514, qmid, 48);
    end += append_string(buf + end, 5515, qmid, 48);
    end += append_string(buf + end, 5502, qmid, 48);
    xcsTIME now{};
    xcsQueryTime(&now);
    const auto stamp = static_cast<int32_t>(static_cast<uint32_t>(
        static_cast<uint64_t>(now.High) * 4294967u + now.Low / 1000u));
    end += append_int(buf + end, 5007, stamp);
    end += append_int(buf + end, 5001, 0);
    add_parm_count(buf, 7);
    if (list_length > 0) {
      std::memcpy(buf + end, pClusterNames, list_length);
      end += list_length;
      add_parm_count(buf, 1);
    }
    KVOD od = KVOD_DEFAULT;
    od.Version = KVOD_VERSION_3;
    pad(od.ObjectName, 48, pcmCLUSTER_COMMAND_QUEUE, sizeof pcmCLUSTER_COMMAND_QUEUE - 1);
    KVMD md = KVMD_DEFAULT;
    md.Version = KVMD_VERSION_2;
    std::memcpy(md.Format, pcmFORMAT_ADMIN, 8);
    md.Expiry = kExpiry;
    md.Persistence = KVPER_PERSISTENT;
    KVPMO pmo = KVPMO_DEFAULT;
    pmo.Version = KVPMO_VERSION_2;
    int32_t cc = 0, reason = 0;
    KVPUT1(pContext->hConn, &od, &md, &pmo, static_cast<int32_t>(end), buf, &cc, &reason);
    if (cc == 0) {
      pContext->LastReason = 0;
    } else {
      pContext->LastReason = static_cast<uint32_t>(reason);
      reply_error(pContext, reason);
    }
  } ZVO_BOUNDARY_CATCH()
}

// Runs the whole notice for a changed object: inquire it, search the answer for a cluster, and
// send only if there is one. The three steps share the reply buffer, so nothing else may write to
// it between them.
ZVO_API void pcmNotifyRepository(pcmCOMMAND_CONTEXT *pContext, const char *pObjectName) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmNotifyRepository));
  try {
    ListArea area;
    if (!area.make()) {
      reply_error(pContext, pcmRC_STORAGE_NOT_AVAILABLE);
      return;
    }
    pcmGetObjectData(pContext, pObjectName);
    int32_t found = 0;
    pcmFindClusterNames(pContext, &found, nullptr, nullptr, area.list());
    if (found != 0) pcmSendDataToRepository(pContext, area.list());
  } ZVO_BOUNDARY_CATCH()
}

ZVO_API uint32_t pcmRefreshCluster(pcmPROCESSOR_ARGS) {
  ClusterCommand c(zvo::fn19::pcmRefreshCluster, pContext, pRequest, msgLength, pCompCode, pReason,
                   pcmCMD_REPOS_REFRESH);
  try {
    // Refusals of Refresh leave the command's own failure as LastReason.
    if (!c.counts(1, 1, false)) return c.end();
    Parm p;
    if (!c.next(&p, false)) return c.end();
    if (p.id != pcmPI_CLUSTER_NAME || p.type != KVCFT_STRING) return c.refuse(pcmRC_STR_PARM_ID_ERROR, 0, false);
    if (int32_t r = check_cluster_name(p)) return c.refuse(r, 0, false);
    one_name_list(pContext->pReplyBuffer + pcmCMD_HEADER_LENGTH, p.text);
    c.send(1, nullptr);
    return c.end();
  } ZVO_BOUNDARY_CATCH(return c.fail())
}

// Takes one parameter, either a cluster or a namelist. A cluster is written into the body as a
// list of one; a namelist starts with an empty body, count 0, and its names are appended by the
// send.
ZVO_API uint32_t pcmResumeQmgrCluster(pcmPROCESSOR_ARGS) {
  ClusterCommand c(zvo::fn19::pcmResumeQmgrCluster, pContext, pRequest, msgLength, pCompCode, pReason,
                   pcmCMD_REPOS_RESUME);
  try {
    if (!c.counts(1, 1)) return c.end();
    Parm p;
    if (!c.next(&p)) return c.end();
    if (p.type != KVCFT_STRING || (p.id != pcmPI_CLUSTER_NAME && p.id != pcmPI_CLUSTER_NAMELIST))
      return c.refuse(pcmRC_STR_PARM_ID_ERROR, 0);
    if (int32_t r = check_cluster_name(p)) return c.refuse(r, 0);
    if (p.id == pcmPI_CLUSTER_NAME) {
      one_name_list(pContext->pReplyBuffer + pcmCMD_HEADER_LENGTH, p.text);
      c.send(1, nullptr);
    } else if (!c.send_namelist(0, p.text)) {
      return c.end();
    }
    return c.end();
  } ZVO_BOUNDARY_CATCH(return c.fail())
}

ZVO_API uint32_t pcmSuspendQmgrCluster(pcmPROCESSOR_ARGS) {
  ClusterCommand c(zvo::fn19::pcmSuspendQmgrCluster, pContext, pRequest, msgLength, pCompCode, pReason,
                   pcmCMD_REPOS_SUSPEND);
  try {
    if (!c.counts(1, 2)) return c.end();
    char clus[48], nl[48];
    std::memset(clus, ' ', 48);
    std::memset(nl, ' ', 48);
    bool have_clus = false, have_nl = false;
    int32_t mode = 1;
    for (int32_t i = 0; i < pRequest->ParmCount; ++i) {
      Parm p;
      if (!c.next(&p)) return c.end();
      if ((p.id == pcmPI_CLUSTER_NAME || p.id == pcmPI_CLUSTER_NAMELIST) && p.type == KVCFT_STRING) {
        if (int32_t r = check_cluster_name(p)) return c.refuse(r, p.id);
        std::memcpy(p.id == pcmPI_CLUSTER_NAME ? clus : nl, p.text, 48);
        (p.id == pcmPI_CLUSTER_NAME ? have_clus : have_nl) = true;
      } else if (p.id == pcmPI_MODE && p.type == KVCFT_INTEGER) {
        // The unsigned comparison refuses negative values along with those above 1, since -1
        // becomes 4294967295.
        if (static_cast<uint32_t>(p.value) > 1) return c.refuse(3029, pcmPI_MODE);
        mode = p.value;
      } else {
        return c.refuse(pcmRC_STR_PARM_ID_ERROR, p.id);
      }
    }
    if (have_clus && have_nl) return c.refuse(pcmRC_STR_PARM_ID_ERROR, pcmPI_CLUSTER_NAMELIST);
    uint8_t *buf = pContext->pReplyBuffer;
    // The mode is the first body parameter, so the list of a single cluster starts 16 bytes
    // further on. With that list the count is 2; with a namelist it is 1, because the send adds
    // the names.
    const size_t at = pcmCMD_HEADER_LENGTH + append_int(buf + pcmCMD_HEADER_LENGTH, pcmPI_MODE, mode);
    if (have_clus) {
      one_name_list(buf + at, clus);
      c.send(2, nullptr);
    } else {
      c.send_namelist(1, nl);
    }
    return c.end();
  } ZVO_BOUNDARY_CATCH(return c.fail())
}

ZVO_API uint32_t pcmResetCluster(pcmPROCESSOR_ARGS) {
  ClusterCommand c(zvo::fn19::pcmResetCluster, pContext, pRequest, msgLength, pCompCode, pReason, pcmCMD_REPOS_RESET);
  try {
    if (!c.counts(3, 3)) return c.end();
    char clus[48], qm[48];
    std::memset(clus, ' ', 48);
    std::memset(qm, ' ', 48);
    for (int32_t i = 0; i < pRequest->ParmCount; ++i) {
      Parm p;
      if (!c.next(&p)) return c.end();
      if ((p.id == pcmPI_CLUSTER_NAME || p.id == 2015) && p.type == KVCFT_STRING) {
        if (int32_t r = check_cluster_name(p)) return c.refuse(r, p.id);
        std::memcpy(p.id == pcmPI_CLUSTER_NAME ? clus : qm, p.text, 48);
      } else if (p.id == pcmPI_ACTION && p.type == KVCFT_INTEGER) {
        // The action is only checked; it is not carried into the notice.
        if (p.value != 1) return c.refuse(3091, pcmPI_ACTION);
      } else {
        return c.refuse(pcmRC_STR_PARM_ID_ERROR, p.id);
      }
    }
    uint8_t *buf = pContext->pReplyBuffer;
    const size_t at =
        pcmCMD_HEADER_LENGTH + append_string(buf + pcmCMD_HEADER_LENGTH, pcmPI_REPOS_QMGR_NAME, qm, 48);
    // If no send follows, the header still matches the one parameter in the buffer; otherwise send
    // replaces the count with 2.
    put_i32(buf + offsetof(pcmCMD_HEADER, ParmCount), 1);
    // Without a cluster there is nothing to reset.
    if (!blank_field(clus, 48)) {
      one_name_list(buf + at, clus);
      c.send(2, nullptr);
    }
    return c.end();
  } ZVO_BOUNDARY_CATCH(return c.fail())
}

}  // extern "C"
