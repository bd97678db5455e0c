// The bodies of a channel instance: one this side starts (the channel
// program, or a thread of a channel process) and one a partner started
// (an inbound conversation handed over by the listener).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/common/trace_guard.h"
#include "lib/mca/session_common.h"
#include "zvo/cluster.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"

using namespace zvo;
using namespace zvo::mca;

namespace {

// Takes one channel from set-up to its end message. rriCallerEntry connects, finds the definition
// in the file or the cluster cache, initialises a session and moves messages; rriCallerThread
// gives it a work area of its own. rrxResponder accepts the conversation first and branches on the
// session type that results. Both entries choose the end message from ErrorBlock.RetCode, not from
// the body's return code, so a step that tolerates an error has to clear that field.
constexpr int32_t kCallerConnectOptions = 455;
constexpr int32_t kResponderAlterOptions = 263;
constexpr int32_t kSvrconnAlterOptions = 1;
// connect_qm leaves cccWF_DISCONNECT off for this reason, because the connection was there before
// it.
constexpr int32_t kReasonAlreadyConnected = 2002;
constexpr int32_t kLpiAlterOn = 1;

// The start block a channel thread is handed (malloc'd by its starter).
struct ThreadStart {
  char QMName[48];
  char ChannelName[20];
  uint16_t WorkFlags;
  uint16_t Reserved;
  uint32_t DebugOptions;
};
// Starter and thread share this block as raw memory, so its layout is pinned: 48 + 20 = 68 for the
// flags, two 2-byte fields to 72, and 4 more to 76.
static_assert(sizeof(ThreadStart) == 76);
static_assert(offsetof(ThreadStart, ChannelName) == 48);
static_assert(offsetof(ThreadStart, WorkFlags) == 68);
static_assert(offsetof(ThreadStart, DebugOptions) == 72);

// Gives exactly 30 characters, blank-padded. The buffer is blanked again when the query fails, so
// a partly written answer is not shown, and stays blank when CSCtrl is null.
std::string program_info() {
  char buf[30];
  std::memset(buf, ' ', sizeof buf);
  if (xihProcess.CSCtrl != nullptr) {
    uint32_t n = sizeof buf;
    if (xcsQueryValueForSubpool(xcsIC_SYSTEM_SUBPOOL, xcsQV_PROGRAM_INFO, buf, &n) != 0) std::memset(buf, ' ', 30);
  }
  return std::string(buf, sizeof buf);
}

void show(cccWORK *w, uint32_t dest) { rrxReportError(w->Subpool, &w->ErrorBlock, dest); }

// The start message: the channel name, or with KV_REPORT_CHANNEL_PID the
// name and the process id.
void start_message(cccWORK *w, const char *name) {
  // Only the presence of the variable counts; an empty value turns the process id on as well.
  if (std::getenv("KV_REPORT_CHANNEL_PID") != nullptr) {
    char text[64];
    // The precision of 20 stops the read at the end of the name, which need not hold a NUL. The
    // longest text is 20 + 5 + 20 digits, well inside 64.
    std::snprintf(text, sizeof text, "%.*s PID=%-8lu", 20, name, static_cast<unsigned long>(::getpid()));
    record(w, rriRC_STARTED, 0, 0, text);
  } else {
    record(w, rriRC_STARTED, 0, 0, name20(name));
  }
  show(w, xcsDEST_DEFAULT);
}

uint32_t connect_qm(cccWORK *w) {
  lpiCONNECT_BLOCK lcno = LPI_CONNECT_BLOCK_DEFAULT;
  lcno.Options = kCallerConnectOptions;
  lcno.Options2 = 1;
  lcno.ParmWord = 1;
  lpiCONNECT_OPTIONS cno = LPI_CONNECT_OPTIONS_DEFAULT;
  // The binding type comes from the configuration, so cccGetConfig has to have filled Config
  // before this.
  cno.Options = static_cast<int32_t>(w->Config.KVIBindType);
  int32_t cc = 0, reason = 0;
  KVHCONN h = KVHC_UNUSABLE_HCONN;
  lpiSPIKVConnect(w->QMName, &lcno, &cno, &h, &cc, &reason);
  // Tested on the block after the call and before cc is looked at, so the flag is set even when
  // the connect fails.
  if ((cno.Options & LPI_CNO_FASTPATH_BINDING) != 0) w->WorkFlags |= cccWF_FASTPATH;
  if (cc == KVCC_FAILED) return record(w, kRcQmConnect, reason, 0, {}, std::string_view(w->QMName, 48));
  w->hConn = h;
  if (reason != kReasonAlreadyConnected) w->WorkFlags |= cccWF_DISCONNECT;
  // A failed query does not fail the connect: Subpool is initialised only when reason is 0, and 0
  // is returned either way.
  lpiQueryHpool(h, &w->Subpool, &cc, &reason);
  if (reason == 0) xcsInitialize(64, 32768, nullptr, nullptr, &w->Subpool);
  return 0;
}

// Either of the two class bits marks a failure: 0x20009504 gives 0x20000000 and counts, while a
// small code such as 2033 gives 0 and does not.
bool class_failed(uint32_t rc) { return (rc & 0x60000000u) != 0; }

// A receiving channel's synchronisation record, or a fresh one.
uint32_t open_receiving(cccWORK *w) {
  RSES *s = w->pSess;
  uint32_t rc = rrxOpenSync(rrxOPEN_UPDATE, 1, &s->hSync, w);
  if (rc != 0) return rc;
  if (s->pStatus == nullptr) return 0;
  // The record is read straight into the status entry, so what is filled in here is at once the
  // channel's live synchronisation state.
  rrxSYNC *image = rrxSTATUS_SYNC(s->pStatus);
  rrxSYNC_KEY key;
  std::memset(&key, ' ', sizeof key);
  key.Key = 0;
  uint32_t len = rrxSYNC_FIXED_LENGTH;
  rc = rriAccessSync(s, &len, image, &key, w);
  if (rc == kRcNoRecord) {
    // The key is copied back after the call, so the fresh record carries whatever identity the key
    // holds by then.
    std::memcpy(image->XmitQ, key.XmitQ, sizeof key.XmitQ);
    std::memcpy(image->Channel, key.Channel, sizeof key.Channel);
    std::memcpy(image->Address, key.Address, sizeof key.Address);
    image->Key = key.Key;
    image->Indoubt = 'N';
    image->Length = static_cast<uint16_t>(rrxSYNC_FIXED_LENGTH);
    image->LstSeqNo = image->CurMsgs = image->CurSeqNo = 0;
    std::memset(image->LstLUWID, 0, sizeof image->LstLUWID);
    std::memset(image->CurLUWID, 0, sizeof image->CurLUWID);
    // Left in place, the code would be shown as a pending error when the channel ends, although a
    // first start without a record is normal.
    if (w->ErrorBlock.RetCode == kRcNoRecord) w->ErrorBlock.RetCode = 0;
  } else if (rc != 0 && rc != kRcRecordLonger) {
    return rc;
  }
  // Set for a found record as well as a fresh one, so the type follows the definition and not what
  // was stored.
  image->ChlType = s->pChannelDef->ChlType;
  return 0;
}

uint32_t run_sending(cccWORK *w, const char *name) {
  // The synchronisation check comes before raise_started, so a channel that fails it is not
  // announced as started.
  uint32_t rc = rriCheckSync(w);
  if (rc != 0) return rc;
  raise_started(w, name);
  return rriSendData(w);
}

uint32_t run_receiving(cccWORK *w, const char *name) {
  const uint32_t rc = open_receiving(w);
  if (rc != 0) return rc;
  raise_started(w, name);
  return rriReceiveData(w);
}

void free_def(cccWORK *w, rrxCHANNEL_DEF **def) {
  if (*def == nullptr) return;
  void *p = *def;
  cccFreeMemOwner(w, w, kComponent, &p);
  *def = nullptr;
}

// A cluster sender's definition as the cluster cache holds it; the
// session made here keeps the cache handle and the object. A definition
// from the file stays in use when the cache cannot say otherwise.
uint32_t from_cluster_cache(cccWORK *w, const char *name, rrxCHANNEL_DEF **def) {
  // Noted now because free_def below clears *def, and the answer decides whether a cache failure
  // ends the channel.
  const bool from_file = *def != nullptr;
  rfxCACHE_HANDLE *cache = nullptr;
  rfxCLUSTER_Q_MGR *obj = nullptr;
  // On input the number of objects wanted, on output the number found.
  uint32_t count = 1;
  int32_t set = 0;
  uint32_t rc = rfxConnectCache(w, &cache, 0);
  if (rc == 0) rc = rfxQueryCLQMGR(w, cache, 0, rfxQMF_IN_USE, rfxKEY_CHANNEL, name, &count, &obj, rfxQO_INCLUDE_TBD, &set);
  // Disconnects the cache on each way out. It holds the address of the pointer, so clearing the
  // pointer hands the handle over without a disconnect.
  struct Disconnect {
    cccWORK *w;
    rfxCACHE_HANDLE **cache;
    ~Disconnect() {
      if (*cache != nullptr) rfxDisconnectCache(w, *cache);
    }
  } disconnect{w, &cache};
  if (rc != 0) {
    if (!from_file) return rc;
    show(w, xcsDEST_DEFAULT);
    return 0;
  }
  // Neither the definition file nor the cache knows the channel; the
  // message names both places looked in.
  if (count == 0 || obj == nullptr)
    return from_file ? 0 : record(w, kRcNotFound, 0, 0, name20(name), "the channel definitions or the cluster cache");
  // The length sizes both the allocation and the copy, so it is checked against the maximum before
  // either.
  const uint32_t lists = obj->ChannelDef.ExitListsLen;
  if (lists > rrxEXIT_LISTS_MAX) return record(w, kRcBadBlock, static_cast<int32_t>(lists), 0, "ExitListsLen");
  free_def(w, def);
  void *p = nullptr;
  rc = cccGetMem(w, kComponent, rriMEM_SESS_CALLER, sizeof(rrxCHANNEL_DEF) + lists, 0, &p);
  if (rc != 0) return record(w, rc);
  // The exit lists lie directly behind the definition, so a single copy takes both.
  std::memcpy(p, &obj->ChannelDef, sizeof(rrxCHANNEL_DEF) + lists);
  *def = static_cast<rrxCHANNEL_DEF *>(p);
  // *def already points to the copy here, so the caller's free_def releases it on this error too.
  if ((*def)->ChlType != rrxCHLTYPE_CLUSSDR) return record(w, kRcWrongType, (*def)->ChlType, 0, name20(name));
  RSES *s = w->pSess;
  // An existing session is kept; one is made only to have somewhere to hold the cache handle.
  if (s == nullptr) {
    s = new_session(w, rriMEM_SESS_CALLER, &rc);
    if (s == nullptr) return rc;
  }
  s->hCache = cache;
  s->pCLQMGR = obj;
  s->CacheSet = set;
  cache = nullptr;  // the session's now
  return 0;
}

uint32_t caller_body(const char *name, cccWORK *w, rrxCHANNEL_DEF **def) {
  // An error left in the block before the start is returned at once, and the entry then reports it
  // as the reason for the end.
  if (w->ErrorBlock.RetCode != 0) return w->ErrorBlock.RetCode;
  uint32_t rc = cccGetConfig(w->QMName, &w->Config, &w->ErrorBlock);
  if (rc != 0) return rc;
  if (w->hConn == cccNO_CONNECTION) {
    rc = connect_qm(w);
    if (rc != 0) return rc;
  }
  start_message(w, name);
  if (w->pStatusTable == nullptr) {
    rc = rrxAccessStatusTable(1, w);
    if (rc != 0) return rc;
  }
  if ((w->WorkFlags & cccWF_CLUSTER_DEF) == 0) {
    rrxCHANNEL_FILE_HANDLE *file = nullptr;
    rc = rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, &file, w);
    if (rc != 0) return rc;
    rc = rriGetChannelDef(file, name, 0, nullptr, def, w);
    // Held aside so that the file is closed before a wrong type is reported. It is set only while
    // *def is not null, which the later use of *def relies on.
    uint32_t type_rc = 0;
    if (!class_failed(rc) && *def != nullptr) {
      const int32_t t = (*def)->ChlType;
      if (t != rrxCHLTYPE_SDR && t != rrxCHLTYPE_SVR && t != rrxCHLTYPE_RQSTR && t != rrxCHLTYPE_CLUSSDR)
        type_rc = kRcWrongType;
    } else {
      free_def(w, def);
    }
    // A definition missing from the file is not an error yet.
    w->ErrorBlock.RetCode = 0;
    const uint32_t rc_close = rrxCloseChannelDef(file, w);
    if (type_rc != 0) return record(w, kRcWrongType, (*def)->ChlType, 0, name20(name));
    if (rc_close != 0) return rc_close;
  }
  // The cache is asked when the file had no definition, when the file's definition is a cluster
  // sender, or when the caller flagged the channel as cluster-defined and the file was skipped.
  if (*def == nullptr || (*def)->ChlType == rrxCHLTYPE_CLUSSDR || (w->WorkFlags & cccWF_CLUSTER_DEF) != 0) {
    rc = from_cluster_cache(w, name, def);
    if (rc != 0) return rc;
  }
  // Has to happen before rriInitSess, which is handed the definition. A queue name that is already
  // filled in is kept.
  if ((*def)->ChlType == rrxCHLTYPE_CLUSSDR && blank_or_nul((*def)->XmitQ))
    pad_copy((*def)->XmitQ, sizeof (*def)->XmitQ, rrxCLUSTER_XMITQ);
  rc = static_cast<uint32_t>(rriInitSess(w, *def, rriINIT_CHANNEL));
  if (rc != 0) return rc;
  switch (w->pSess->SessType) {
    case rriST_SENDER:
    case rriST_SERVER:
      return run_sending(w, name);
    case rriST_RECEIVER:
    case rriST_REQUESTER:
      return run_receiving(w, name);
    default:
      return 0;
  }
}

}  // namespace

extern "C" ZVO_API int32_t rriCallerEntry(const char *pChannelName, cccWORK *pWork) {
  TraceGuard tg(trace_id(zvo::fn20::rriCallerEntry), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pChannelName == nullptr) return static_cast<int32_t>(tg.exit(rriRC_CHANNEL_FAILED));
  try {
    char name[20];
    // Copies 20 bytes whatever they hold, so the caller has to pass a full-width name field, not a
    // shorter string.
    std::memcpy(name, pChannelName, sizeof name);
    rrxCHANNEL_DEF *def = nullptr;
    const uint32_t rc = caller_body(name, pWork, &def);
    // Dumped while the session still exists; rriFreeSess comes next.
    if ((rc & 0x20000000u) != 0) rriDumpComms(name, pWork, static_cast<int32_t>(rc));
    uint32_t initiator = 0;
    rriFreeSess(name, pWork, &initiator);
    // Read after the session is freed, so an error raised while ending it counts as well.
    const uint32_t pending = pWork->ErrorBlock.RetCode;
    if (pending != 0) show(pWork, xcsDEST_DEFAULT);
    const uint32_t end = class_failed(pending) ? rriRC_CHANNEL_FAILED : rriRC_NORMAL_END;
    const std::string info = program_info();
    free_def(pWork, &def);
    record(pWork, end, 0, 0, name20(name), info);
    // A failed end goes to the queue manager log alone, unless rriFreeSess set initiator; a normal
    // end goes to the default destination.
    show(pWork, end == rriRC_NORMAL_END || initiator != 0 ? xcsDEST_DEFAULT : xcsDEST_QM_LOG);
    rriReleaseQMResources(pWork);
    return static_cast<int32_t>(tg.exit(end == rriRC_NORMAL_END ? 0 : rriRC_CHANNEL_FAILED));
  }
  ZVO_BOUNDARY_CATCH(return static_cast<int32_t>(tg.exit(rriRC_CHANNEL_FAILED)))
}

extern "C" ZVO_API void rriCallerThread(void *pStartParms) {
  {
    // The inner block lets the trace guard's destructor run before xcsExitThread is called.
    TraceGuard tg(trace_id(zvo::fn20::rriCallerThread));
    auto *start = static_cast<ThreadStart *>(pStartParms);
    try {
      // There is no work area yet, so cccAllocWork needs an error block from the stack to report
      // into.
      rrxERROR error;
      std::memset(&error, 0, sizeof error);
      std::memcpy(error.EyeCatcher, rrxERROR_EYECATCHER, 4);
      cccWORK *work = nullptr;
      if (start != nullptr && cccAllocWork(&error, &work) == 0) {
        std::memcpy(work->QMName, start->QMName, sizeof work->QMName);
        __atomic_fetch_or(&work->WorkFlags, static_cast<uint32_t>(start->WorkFlags) | cccWF_THREAD, __ATOMIC_ACQ_REL);
        __atomic_store_n(&work->DebugOptions, start->DebugOptions, __ATOMIC_RELEASE);
        // The result is dropped because the entry has already reported the outcome in its
        // messages. The start block is freed below, also after an exception.
        rriCallerEntry(start->ChannelName, work);
        cccFreeWork(&work);
      }
    }
    ZVO_BOUNDARY_CATCH()
    std::free(start);
  }
  xcsExitThread(0);
}

namespace {

uint32_t responder_body(cccWORK *w, char *name, ccxCONV *conv, bool *accepted) {
  uint32_t rc = cccGetConfig(w->QMName, &w->Config, &w->ErrorBlock);
  if (rc != 0) return rc;
  rc = static_cast<uint32_t>(rriAcceptSess(w, name, conv));
  *accepted = rc == 0;
  if (rc != 0) return rc;
  RSES *s = w->pSess;
  // The name is filled in by rriAcceptSess, so an empty one means there is no channel to announce.
  // Server connections get no start message.
  if (s->SessType != rriST_SVRCONN && name[0] != '\0') start_message(w, name);
  lpiCONNECT_BLOCK lcno = LPI_CONNECT_BLOCK_DEFAULT;
  lcno.Options = s->SessType == rriST_SVRCONN ? kSvrconnAlterOptions : kResponderAlterOptions;
  lcno.Options2 = 1;
  lcno.ParmWord = 1;
  int32_t cc = 0, reason = 0;
  lpiSPIAlter(w->hConn, kLpiAlterOn, &lcno, &cc, &reason);
  switch (s->SessType) {
    case rriST_SENDER: {
      // The partner requester asked for a call-back: end this conversation
      // and open one back to it, under the same status entry.
      ccxFreeConv(w, s->pConv, &s->RetryFlag, ccxFREE_TRANSPORT_2 | ccxFREE_RELEASE);
      // Cleared so that no later step uses the freed conversation.
      s->pConv = nullptr;
      rrxCHANNEL_FILE_HANDLE *file = nullptr;
      rc = rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, &file, w);
      if (rc != 0) return rc;
      rrxCHANNEL_DEF *fresh = nullptr;
      rc = rriGetChannelDef(file, name, 0, nullptr, &fresh, w);
      // The file is closed before either result is looked at, so a failed read does not leave it
      // open.
      const uint32_t rc_close = rrxCloseChannelDef(file, w);
      if (rc != 0) return rc;
      // The session has not taken the new definition yet, so it has to be freed here.
      if (rc_close != 0) {
        void *p = fresh;
        cccFreeMemOwner(w, w, kComponent, &p);
        return rc_close;
      }
      // The session is switched to the new definition and marked as its owner before the old one
      // is freed, so pChannelDef never points to freed memory.
      void *old = s->pChannelDef;
      s->pChannelDef = fresh;
      s->SessFlags |= rriSESS_OWN_DEF;
      if (old != nullptr) cccFreeMemOwner(w, w, kComponent, &old);
      rc = static_cast<uint32_t>(rriInitSess(w, fresh, rriINIT_CALLBACK));
      if (rc != 0) return rc;
      return run_sending(w, name);
    }
    case rriST_SERVER:
      return run_sending(w, name);
    case rriST_RECEIVER:
    case rriST_REQUESTER:
      if (s->pChannelDef->NewSeqNum != 0)
        xtr_parms(" ... NewSeqNum (non-zero) = %ld\n", static_cast<long>(s->pChannelDef->NewSeqNum));
      return run_receiving(w, name);
    case rriST_SVRCONN:
      if (s->pStatus != nullptr) rrxSTATUS_SYNC(s->pStatus)->ChlType = s->pChannelDef->ChlType;
      return rriKVIServer(w);
    default:
      return 0;
  }
}

// These four codes end the responder with kRcResponderFailed in place of the general failure,
// provided the channel name is known.
bool maps_to_responder_failed(uint32_t code) {
  return code == 0x20009209u || code == 0x20009513u || code == 0x20009525u || code == 0x20009573u;
}

const char *transport_name(uint32_t type) {
  switch (type) {
    case 2: return "TCP/IP";
    case 3: return "NETBIOS";
    case 1: return "APPC";
    default: return nullptr;
  }
}

}  // namespace

extern "C" ZVO_API int32_t rrxResponder(cccWORK *pWork, char *pQMName, ccxCONV *pConv, uint32_t Thread) {
  TraceGuard tg(trace_id(zvo::fn20::rrxResponder), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pConv == nullptr) return static_cast<int32_t>(tg.exit(rriRC_CHANNEL_FAILED));
  try {
    if (Thread != 0) __atomic_fetch_or(&pWork->WorkFlags, cccWF_THREAD, __ATOMIC_ACQ_REL);
    // Copies the full width of the field, so pQMName must have that many bytes; a null pointer
    // keeps the name already in the work area.
    if (pQMName != nullptr) std::memcpy(pWork->QMName, pQMName, sizeof pWork->QMName);
    // Kept now because the conversation may be freed by the time the message names its transport.
    const uint32_t transport = pConv->TransportType;
    // One byte more than a channel name and zeroed, so a 20-character name still ends in a NUL,
    // and an empty one shows that the name never became known.
    char name[21] = {};
    bool accepted = false;
    const uint32_t rc = responder_body(pWork, name, pConv, &accepted);
    if ((rc & 0x20000000u) != 0) rriDumpComms(name, pWork, static_cast<int32_t>(rc));
    RSES *s = pWork->pSess;
    const bool svrconn = s != nullptr && s->SessType == rriST_SVRCONN;
    // A disabled session keeps its state, and a call-back sender is left out too.
    if (accepted && s != nullptr && s->SessType != rriST_SENDER && state_of(s) != rriSTATE_DISABLED)
      set_state(pWork, rriSTATE_CLOSING);
    // A conversation the session never took is still ours to end.
    if (s == nullptr) ccxFreeConv(pWork, pConv, nullptr, ccxFREE_TRANSPORT_2 | ccxFREE_RELEASE);
    uint32_t initiator = 0;
    rriFreeSess(name, pWork, &initiator);
    const uint32_t pending = pWork->ErrorBlock.RetCode;
    const bool mapped = maps_to_responder_failed(pending);
    if (pending != 0) show(pWork, xcsDEST_DEFAULT);
    const std::string info = program_info();
    uint32_t end = rriRC_NORMAL_END;
    // The missing name is tested first, so it wins over a mapped code.
    if (class_failed(pending)) end = name[0] == '\0' ? kRcNoName : mapped ? kRcResponderFailed : rriRC_CHANNEL_FAILED;
    if (end == kRcNoName) {
      const char *tn = transport_name(transport);
      if (tn != nullptr)
        record(pWork, kRcNoName, 0, 0, {}, tn);
      else
        record(pWork, kRcBadTransport, static_cast<int32_t>(transport));
    } else if (end == kRcResponderFailed) {
      record(pWork, rriRC_CHANNEL_FAILED, 0, 0, name20(name), info);
    }
    record(pWork, end, 0, 0, name20(name), info);
    // Server connections come and go with each client, so their normal ends are not reported; a
    // failure still is, unless initiator is set.
    const bool quiet = svrconn && (end == rriRC_NORMAL_END || initiator != 0);
    if (!quiet) show(pWork, end == rriRC_NORMAL_END || initiator != 0 ? xcsDEST_DEFAULT : xcsDEST_QM_LOG);
    pWork->ErrorBlock.RetCode = 0;
    rriReleaseQMResources(pWork);
    // Unlike rriCallerEntry, this returns the particular end code and not one general failure.
    return static_cast<int32_t>(tg.exit(end == rriRC_NORMAL_END ? 0 : end));
  }
  ZVO_BOUNDARY_CATCH(return static_cast<int32_t>(tg.exit(rriRC_CHANNEL_FAILED)))
}
