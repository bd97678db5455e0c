// Inquiries of the queue manager, processes, namelists and queues: a name
// query lists the objects that match, each is inquired with one service
// call, and one response per object goes back, the last with Control 1.
// Called under another command code (the re-inquiry of a repository
// notice) they leave the last response in the reply buffer and send none.
#include <algorithm>
#include <cstring>
#include <iterator>
#include <memory>
#include <vector>

#include "lib/command/channel_support.h"
#include "lib/command/object_services.h"
#include "zvo/cluster.h"

namespace zvo::command {
namespace {

constexpr int32_t kReasonObjectDamaged = 2101;

// A table pairs a selector list with the byte length of each value. Selectors of 2001 and up carry
// text and the lower ones a 4-byte integer. In a value area the texts come first, in selector
// order, and the integers follow from offset charBytes, so the order of the entries is also the
// layout.
struct Table {
  const int32_t *selectors;
  const int32_t *lengths;
  int32_t count;
  int32_t integers;
  int32_t charBytes;
};

constexpr int32_t kQmgrSel[] = {2014, 2006, 2025, 2026, 2033, 2034, 2035, 2036, 2003, 2015, 2004, 2005,
                                2027, 2028, 2032, 25,   11,   33,   47,   48,   49,   50,   53,   52,
                                55,   56,   58,   13,   2,    14,   31,   32,   30,   34};
constexpr int32_t kQmgrLen[] = {64, 48, 48, 128, 128, 32, 48, 48, 48, 48, 12, 8, 12, 8, 48, 4, 4,
                                4,  4,  4,  4,   4,   4,  4,  4,  4,  4,  4,  4, 4,  4, 4,  4, 4};
constexpr int32_t kNamelistSel[] = {2009, 2020, 2027, 2028, 2010, 19};
// The 12288 bytes are room for 256 names of 48 bytes. This is the largest size, needed for the
// service call; inquire_named replaces it with the real size before a response is built.
constexpr int32_t kNamelistLen[] = {64, 12288, 12, 8, 48, 4};
constexpr int32_t kProcessSel[] = {2011, 2001, 2021, 2007, 2012, 2027, 2028, 1};
constexpr int32_t kProcessLen[] = {64, 256, 128, 128, 48, 12, 8, 4};
constexpr int32_t kLocalSel[] = {2013, 2012, 2019, 2008, 2023, 2029, 2030, 2016, 2004, 2005, 2027, 2028, 9,  10, 6,
                                 5,    15,   13,   22,   23,   4,    8,    16,   21,   12,   24,   28,   29, 26, 40,
                                 41,   42,   43,   44,   54,   46,   34,   7,    20,   45,   61,   17,   18, 3};
constexpr int32_t kLocalLen[] = {64, 48, 48, 48, 64, 48, 48, 48, 12, 8, 12, 8, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                 4,  4,  4,  4,  4,  4,  4,  4,  4,  4, 4,  4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4};
constexpr int32_t kModelSel[] = {2013, 2012, 2019, 2008, 2023, 2016, 2004, 2005, 2027, 2028, 9,  10, 6,
                                 5,    15,   13,   22,   23,   4,    8,    16,   21,   12,   24, 28, 29,
                                 26,   40,   41,   42,   43,   44,   54,   46,   34,   7,    20};
constexpr int32_t kModelLen[] = {64, 48, 48, 48, 64, 48, 12, 8, 12, 8, 4, 4, 4, 4, 4, 4, 4, 4, 4,
                                 4,  4,  4,  4,  4,  4,  4,  4, 4,  4, 4, 4, 4, 4, 4, 4, 4, 4};
constexpr int32_t kAliasSel[] = {2013, 2002, 2029, 2030, 2016, 2027, 2028, 9, 10, 6, 5, 45, 61, 20};
constexpr int32_t kAliasLen[] = {64, 48, 48, 48, 48, 12, 8, 4, 4, 4, 4, 4, 4, 4};
constexpr int32_t kRemoteSel[] = {2013, 2018, 2017, 2024, 2029, 2030, 2016, 2027, 2028, 10, 6, 5, 45, 61, 20};
constexpr int32_t kRemoteLen[] = {64, 48, 48, 48, 48, 48, 48, 12, 8, 4, 4, 4, 4, 4, 4};
// These checks catch a selector added without its length, or the reverse. They do not cover the
// integer count and text size given in the Table constants below, which must be worked out again
// by hand after a change.
static_assert(std::size(kQmgrSel) == 34 && std::size(kQmgrLen) == 34);
static_assert(std::size(kLocalSel) == 44 && std::size(kLocalLen) == 44);
static_assert(std::size(kModelSel) == 37 && std::size(kModelLen) == 37);
static_assert(std::size(kAliasSel) == 14 && std::size(kAliasLen) == 14);
static_assert(std::size(kRemoteSel) == 15 && std::size(kRemoteLen) == 15);

// For example, the queue manager table has 15 text selectors whose lengths add up to 728, and the
// other 19 of its 34 entries are integers. Value areas are sized from these two numbers, so a
// figure that is too small would let the service call write past the end.
constexpr Table kQmgr{kQmgrSel, kQmgrLen, 34, 19, 728};
constexpr Table kNamelist{kNamelistSel, kNamelistLen, 6, 1, 12420};
constexpr Table kProcess{kProcessSel, kProcessLen, 8, 1, 644};
constexpr Table kLocal{kLocalSel, kLocalLen, 44, 32, 456};
constexpr Table kModel{kModelSel, kModelLen, 37, 27, 360};
constexpr Table kAlias{kAliasSel, kAliasLen, 14, 7, 276};
constexpr Table kRemote{kRemoteSel, kRemoteLen, 15, 6, 372};

// The valid selectors of a queue attribute list: the four tables, then
// the cluster queues' own five.
const std::vector<int32_t> &queue_valid_selectors() {
  // Built once and kept, because inquire_queue compares a returned list pointer with this vector's
  // data to learn that all attributes were asked for. Selectors shared by several tables stay in
  // it repeatedly: 44 + 37 + 15 + 14 + 5 gives 115 entries.
  static const std::vector<int32_t> v = [] {
    std::vector<int32_t> all;
    for (const Table *t : {&kLocal, &kModel, &kRemote, &kAlias}) all.insert(all.end(), t->selectors, t->selectors + t->count);
    for (int32_t s : {2031, 2032, 59, 2037, 2038}) all.push_back(s);
    return all;
  }();
  return v;
}

// Null means that no single table fits the type. inquire_queue relies on that both for a request
// of all types and for type 7, whose values come from the cluster cache.
const Table *queue_table(int32_t queueType) {
  switch (queueType) {
    case pcmQT_LOCAL: return &kLocal;
    case pcmQT_MODEL: return &kModel;
    case pcmQT_ALIAS: return &kAlias;
    case pcmQT_REMOTE: return &kRemote;
    default: return nullptr;
  }
}

// After one of these reasons the object loops stop instead of trying the next name; any other
// failure concerns just the object at hand.
bool fatal_reason(int32_t reason) {
  return reason == 2223 || reason == KVRC_CONNECTION_BROKEN || reason == KVRC_Q_MGR_NOT_AVAILABLE ||
         reason == 2161 || reason == 2162;
}

// The name's text before its first blank; generic when that ends in '*'.
bool generic_name(const char *name48) {
  size_t n = 0;
  while (n < 48 && name48[n] != ' ' && name48[n] != '\0') ++n;
  // The test of n comes first so that a blank name does not read the byte before the array. "PAY*"
  // gives n = 4 and is generic; "PAY*1" is not, since its last character is '1'.
  return n > 0 && name48[n - 1] == '*';
}

void write_response_header(pcmCOMMAND_CONTEXT *ctx, int32_t command, int32_t control, int32_t cc, int32_t reason,
                           int32_t parmCount) {
  put_response_header(ctx->pReplyBuffer, ctx, command, control, cc, reason, parmCount);
}

// Patches one word of a response already built, so a waiting response can become the last one
// without being built again.
void set_control(pcmCOMMAND_CONTEXT *ctx, int32_t control) {
  put_i32(ctx->pReplyBuffer + offsetof(pcmCMD_HEADER, Control), control);
}

// One command's inquiry: the requested selectors, the warning so far and
// the response being built.
struct Inquiry {
  pcmCOMMAND_CONTEXT *ctx;
  // The command code this inquiry answers. When the context carries another code, the run is a
  // re-inquiry and sending() is false. The callers initialise the first four fields by position,
  // so their order matters.
  int32_t ownCommand;
  uint32_t function;
  std::vector<int32_t> requested;
  // The latest warning met so far. It goes into the header of each response built afterwards and
  // becomes the command's outcome when nothing failed.
  int32_t warnCc = 0;
  int32_t warnReason = 0;
  int32_t messageLength = 0;
  // Set once the command must end as failed, and not reset. The error itself is replied where it
  // is found, so the callers only turn this flag into set_failed.
  bool failed = false;

  bool sending() const { return ctx->Command == ownCommand; }

  // Failures are ignored here because the call sites handle them themselves. A later warning
  // replaces an earlier one.
  void note(int32_t cc, int32_t reason) {
    if (cc == KVCC_WARNING) {
      warnCc = cc;
      warnReason = reason;
    }
  }

  // Rebuilds the reply buffer for one object from its values.
  void build(const Table &t, const int32_t *lengths, const uint8_t *values, int32_t control, int32_t command) {
    // The parameter count is written as 0 first, since it is known only after the parameters have
    // been built; the last line of this method fills it in.
    write_response_header(ctx, command, control, warnCc, warnReason, 0);
    int32_t added = 0;
    // The length starts at the header's size and the builder adds the parameters to it. send()
    // uses the result, so a build must come before each send.
    messageLength = pcmCMD_HEADER_LENGTH;
    // The builder gets the inquiry's own command code even when the header carries another one, as
    // it does in a re-inquiry.
    pcmBuildMsgParms(t.count, t.selectors, lengths, static_cast<int32_t>(requested.size()), requested.data(),
                     ownCommand, values, &added, &messageLength, ctx->pReplyBuffer + pcmCMD_HEADER_LENGTH);
    put_i32(ctx->pReplyBuffer + offsetof(pcmCMD_HEADER, ParmCount), added);
  }

  // Sends what the reply buffer holds; a failed put ends the command.
  bool send() {
    int32_t cc = 0, reason = 0;
    set_reply_msg_id(ctx);
    pcmSendReplyMsg(ctx, messageLength, ctx->pReplyBuffer, &cc, &reason);
    if (cc == KVCC_FAILED) {
      // The put's reason is reported as an error reply, and the false result tells the object loop
      // to stop.
      reply_error(ctx, reason);
      failed = true;
      return false;
    }
    return true;
  }
};

// Leading name, optional attribute list, nothing after.
struct Request {
  char name[48];
  bool generic = false;
};

bool unpack_name_and_list(Inquiry &q, uint32_t msgLength, pcmCMD_HEADER *request, int32_t nameId, int32_t listId,
                          const Table &t, Request *out, int32_t *cc, int32_t *reason) {
  // Errors found here are replied at once and then set as the failed outcome, so the caller just
  // returns when the result is false.
  pcmCOMMAND_CONTEXT *ctx = q.ctx;
  const int32_t parmCount = request->ParmCount;
  if (parmCount < 1) {
    reply_error(ctx, pcmRC_PARM_COUNT_TOO_SMALL);
    set_failed(cc, reason);
    return false;
  }
  if (parmCount > 2) {
    reply_error(ctx, pcmRC_PARM_COUNT_TOO_BIG);
    set_failed(cc, reason);
    return false;
  }
  int32_t remaining = 0;
  uint8_t *cursor = nullptr;
  if (!unpack_single_name(ctx, msgLength, request, q.function, nameId, 1, out->name, &remaining, &cursor, cc, reason,
                          2)) {
    return false;
  }
  // The whole table is the default, and it stands when no list was sent.
  q.requested.assign(t.selectors, t.selectors + t.count);
  if (parmCount == 2) {
    int32_t count = 0;
    const int32_t *list = nullptr;
    pcmUnpackIntList(ctx, &remaining, &cursor, pcmPI_ALL, listId, t.count, t.selectors, &count, &list, cc, reason);
    if (*cc != pcmCC_OK) return false;
    // The comparison is of addresses, not contents: getting the table's own selectors back means
    // that all attributes were asked for, and the default already set is right.
    if (list != t.selectors) {
      q.requested.assign(list, list + count);
      // The name is added when the requester left it out, so that each of several responses can be
      // matched to its object.
      if (std::find(q.requested.begin(), q.requested.end(), nameId) == q.requested.end()) {
        q.requested.push_back(nameId);
      }
    }
    out->generic = generic_name(out->name);
  }
  // Both unpack steps lower the remaining count as they advance the cursor. Bytes left over here
  // mean that the message length and the parameters disagree.
  if (remaining != 0) {
    reply_error(ctx, pcmRC_MSG_LENGTH_ERROR);
    set_failed(cc, reason);
    return false;
  }
  return true;
}

}  // namespace

void inquire_queue_manager(pcmCOMMAND_CONTEXT *ctx, std::vector<uint8_t> *values, int32_t *cc, int32_t *reason) {
  pcmSPI_OBJECT object = object_block(ctx, LPI_OT_Q_MGR, nullptr);
  // 728 text bytes and 19 integers make 804 bytes. The caller's vector is replaced, and an
  // allocation failure leaves as an exception.
  values->assign(static_cast<size_t>(kQmgr.charBytes) + 4 * kQmgr.integers, 0);
  lpiSPIInq1(ctx->hConn, &object, kQmgr.count, kQmgr.selectors, kQmgr.integers, kQmgr.charBytes, values->data(), cc,
             reason);
}

namespace {

// Namelists and processes share one course.
uint32_t inquire_named(pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *request, int32_t *cc,
                       int32_t *reason, bool namelist) {
  const uint32_t function = namelist ? zvo::fn19::pcmInquireNamelist : zvo::fn19::pcmInquireProcess;
  TraceGuard tg(trace_id(function));
  try {
    if (!request_ok(ctx, msgLength, request, cc, reason)) return tg.exit(1);
    const Table &t = namelist ? kNamelist : kProcess;
    const int32_t nameId = namelist ? pcmPI_NAMELIST_NAME : pcmPI_PROCESS_NAME;
    const int32_t objectType = namelist ? LPI_OT_NAMELIST : LPI_OT_PROCESS;
    Inquiry q{ctx, namelist ? pcmCMD_INQUIRE_NAMELIST : pcmCMD_INQUIRE_PROCESS, function, {}};
    Request r;
    if (!unpack_name_and_list(q, msgLength, request, nameId, namelist ? pcmPI_NAMELIST_ATTRS : pcmPI_PROCESS_ATTRS,
                              t, &r, cc, reason)) {
      return tg.exit(1);
    }
    NameQuery query(ctx, namelist ? "pcmInquireNamelistNames" : "pcmInquireProcessNames");
    int32_t scc = 0, sreason = 0;
    if (!query.define(objectType, r.name, &scc, &sreason)) {
      reply_error(ctx, sreason);
      set_failed(cc, reason);
      return tg.exit(1);
    }
    q.note(scc, sreason);
    // The count sizes the name area and is used as the loop bound, so a name that vanishes after
    // this point shows up as a failed inquiry below.
    const int32_t count = query.count(&scc, &sreason);
    if (scc == KVCC_FAILED) {
      reply_error(ctx, sreason);
      set_failed(cc, reason);
      return tg.exit(1);
    }
    q.note(scc, sreason);
    // No match is an error here, and the reply carries the requested name. inquire_queue differs,
    // because there the cluster cache may still supply an answer.
    if (count <= 0) {
      reply_with_name(ctx, KVRC_UNKNOWN_OBJECT_NAME, r.name);
      set_failed(cc, reason);
      return tg.exit(1);
    }
    NameArea names;
    std::vector<uint8_t> values;
    // Caught here so that a shortage of storage gets its own reply reason. The vector is left
    // empty as the sign of failure, which the next test reads together with the result for the
    // name area.
    try {
      values.assign(static_cast<size_t>(t.charBytes) + 16, 0);
    } catch (const std::bad_alloc &) {
      values.clear();
    }
    if (values.empty() || !names.get(count, function)) {
      reply_error(ctx, pcmRC_STORAGE_NOT_AVAILABLE);
      set_failed(cc, reason);
      return tg.exit(1);
    }
    query.names(count, names.data(), &scc, &sreason);
    if (scc == KVCC_FAILED) {
      reply_error(ctx, sreason);
      set_failed(cc, reason);
      return tg.exit(1);
    }
    q.note(scc, sreason);
    bool fatal = false;
    bool lastFailed = false;
    for (int32_t i = 0; i < count && !fatal; ++i) {
      const char *name = names.data() + 48 * i;
      const bool last = i == count - 1;
      pcmSPI_OBJECT object = object_block(ctx, objectType, name);
      // Cleared for each object so that nothing of the previous one can appear in this response.
      // This matters most for namelists, which go on to build a response even after a
      // damaged-object failure.
      std::fill(values.begin(), values.end(), 0);
      int32_t icc = 0, ireason = 0;
      lpiSPIInq1(ctx->hConn, &object, t.count, t.selectors, t.integers, t.charBytes, values.data(), &icc, &ireason);
      bool build = icc != KVCC_FAILED;
      if (icc == KVCC_FAILED) {
        // The object was deleted between the name query and this call. For a generic request that
        // is no error, but if it was the last name, lastFailed records that no response has closed
        // the set.
        if (ireason == KVRC_UNKNOWN_OBJECT_NAME && r.generic) {
          if (last) lastFailed = true;
          continue;
        }
        if (ireason == kReasonObjectDamaged) {
          int32_t o1 = 0, o2 = 0;
          // Sent as not last, since other objects, or the closing response, may still follow.
          pcmSendNonDataReplyMsgString(ctx, pcmCC_FAILED, ireason, nameId, 48, name, pcmCONTROL_NOT_LAST, &o1, &o2);
          build = namelist;
        } else {
          reply_error(ctx, ireason);
          if (fatal_reason(ireason)) {
            fatal = true;
            q.failed = true;
          }
        }
        if (!namelist) set_control(ctx, pcmCONTROL_NOT_LAST);
        if (last) lastFailed = true;
      } else {
        q.note(icc, ireason);
      }
      if (!build) continue;
      int32_t lengths[8];
      // The table is constant and shared, so the lengths are copied before a namelist changes one.
      // The array holds 8 entries, the size of the process table, the larger of the two; a longer
      // table needs more room here.
      std::copy(t.lengths, t.lengths + t.count, lengths);
      if (namelist) {
        // The names take only what the namelist holds: the count follows
        // them and the values behind them move up.
        int32_t nameCount = 0;
        std::memcpy(&nameCount, values.data() + t.charBytes, 4);
        // The count comes from the value area and is used to compute an offset, so it is held to 0
        // to 256. With that limit the copy below stays inside the area.
        nameCount = std::clamp(nameCount, 0, 256);
        lengths[1] = nameCount * 48;
        // With 3 names the list takes 144 bytes and packed is 64 + 144 + 12 + 8 + 48 = 276, so the
        // count is copied there from offset 12420. With 256 names both offsets are 12420 and the
        // count stays in place.
        const int32_t packed = 64 + lengths[1] + 12 + 8 + 48;
        std::memcpy(values.data() + packed, &nameCount, 4);
      }
      q.build(t, lengths, values.data(), last ? pcmCONTROL_LAST : pcmCONTROL_NOT_LAST, ctx->Command);
      // A response was built for this object, so the set is closed if it was the last one, even
      // where a failure had set the flag a few lines earlier.
      lastFailed = false;
      if (q.sending() && !q.send()) {
        fatal = true;
        break;
      }
      // The header takes its sequence number from the context at build time, so it must go up
      // before the next object is built. It is counted in a re-inquiry too.
      ctx->ReplySeqNumber++;
    }
    query.remove(fatal);
    if (lastFailed && !fatal) {
      // No response of the set carries Control 1: the caller closes it,
      // for a namelist as for a process.
      q.failed = true;
    }
    if (q.failed) {
      set_failed(cc, reason);
    } else {
      *cc = q.warnCc;
      *reason = q.warnReason;
    }
  }
  ZVO_BOUNDARY_CATCH(set_failed(cc, reason))
  return tg.exit(1);
}

}  // namespace
}  // namespace zvo::command

using namespace zvo::command;

extern "C" ZVO_API uint32_t pcmInquireNamelist(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength,
                                               pcmCMD_HEADER *pRequest, int32_t *pCompCode, int32_t *pReason) {
  return inquire_named(pContext, msgLength, pRequest, pCompCode, pReason, true);
}

extern "C" ZVO_API uint32_t pcmInquireProcess(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength,
                                              pcmCMD_HEADER *pRequest, int32_t *pCompCode, int32_t *pReason) {
  return inquire_named(pContext, msgLength, pRequest, pCompCode, pReason, false);
}

extern "C" ZVO_API uint32_t pcmInquireQueueManager(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength,
                                                   pcmCMD_HEADER *pRequest, int32_t *pCompCode, int32_t *pReason) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmInquireQueueManager));
  try {
    if (!request_ok(pContext, msgLength, pRequest, pCompCode, pReason)) return tg.exit(1);
    const int32_t parmCount = pRequest->ParmCount;
    if (parmCount < 0 || parmCount > 1) {
      reply_error(pContext, parmCount < 0 ? pcmRC_PARM_COUNT_TOO_SMALL : pcmRC_PARM_COUNT_TOO_BIG);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    Inquiry q{pContext, pcmCMD_INQUIRE_Q_MGR, zvo::fn19::pcmInquireQueueManager, {}};
    q.requested.assign(kQmgr.selectors, kQmgr.selectors + kQmgr.count);
    int32_t remaining = static_cast<int32_t>(msgLength) - pcmCMD_HEADER_LENGTH;
    // Unlike the other inquiries there is no leading name, so unpacking starts directly behind the
    // header.
    uint8_t *cursor = reinterpret_cast<uint8_t *>(pRequest) + pcmCMD_HEADER_LENGTH;
    if (parmCount == 1) {
      int32_t count = 0;
      const int32_t *list = nullptr;
      pcmUnpackIntList(pContext, &remaining, &cursor, pcmPI_ALL, pcmPI_QMGR_ATTRS, kQmgr.count, kQmgr.selectors,
                       &count, &list, pCompCode, pReason);
      if (*pCompCode != pcmCC_OK) return tg.exit(1);
      if (list != kQmgr.selectors) {
        q.requested.assign(list, list + count);
        // The name is added to a shorter list that lacks it; a list as long as the table is taken
        // as it stands.
        if (count < kQmgr.count &&
            std::find(q.requested.begin(), q.requested.end(), KVCA_Q_MGR_NAME) == q.requested.end()) {
          q.requested.push_back(KVCA_Q_MGR_NAME);
        }
      }
    }
    if (remaining != 0) {
      reply_error(pContext, pcmRC_MSG_LENGTH_ERROR);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    std::vector<uint8_t> values;
    int32_t scc = 0, sreason = 0;
    inquire_queue_manager(pContext, &values, &scc, &sreason);
    if (scc == KVCC_FAILED) {
      reply_error(pContext, sreason);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    q.note(scc, sreason);
    // A repository notice being prepared keeps its own command code.
    int32_t command = pContext->Command;
    // This must be read before the build, which overwrites the header in the reply buffer. The
    // header left there by the caller is the only sign that a notice is being prepared.
    const int32_t held = get_i32(pContext->pReplyBuffer + offsetof(pcmCMD_HEADER, Command));
    if (held == pcmCMD_REPOS_QMGR || held == pcmCMD_REPOS_QMGR_REMOVED) command = held;
    q.build(kQmgr, kQmgr.lengths, values.data(), pcmCONTROL_LAST, command);
    // The result can be ignored because a failed put also sets q.failed, which is tested next.
    if (q.sending()) q.send();
    if (q.failed) {
      set_failed(pCompCode, pReason);
    } else {
      *pCompCode = q.warnCc;
      *pReason = q.warnReason;
    }
  }
  ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason))
  return tg.exit(1);
}

namespace zvo::command {
namespace {

// A name or filter cut at its first blank and at a '*': the prefix and
// the length that is compared (48 when there is no '*').
struct Pattern {
  char text[49] = {};
  int32_t length = 48;
  void set(const char *field48) {
    size_t n = 0;
    while (n < 48 && field48[n] != ' ' && field48[n] != '\0') ++n;
    // At most 48 bytes are copied and text has 49, so there is room for the terminator even when
    // the name fills its field.
    std::memcpy(text, field48, n);
    text[n] = '\0';
    // Only the n copied bytes are searched. "PAY*" becomes "PAY" with length 3, and a lone '*'
    // becomes an empty text with length 0. A blank field has no '*' and keeps length 48 with an
    // empty text.
    const char *star = static_cast<const char *>(std::memchr(text, '*', n));
    if (star != nullptr) {
      length = static_cast<int32_t>(star - text);
      text[length] = '\0';
    } else {
      length = 48;
    }
  }
  // A value cut at the prefix length and its first blank equals the prefix.
  bool matches(const char *value, size_t width) const {
    size_t n = 0;
    // The value is read no further than the prefix length. For "PAY*" the value "PAYROLL" is cut
    // to "PAY" and matches, while "PA" stops at 2 and does not. Length 0 matches any value, and a
    // blank pattern matches only a blank value.
    const size_t limit = std::min(width, static_cast<size_t>(length));
    while (n < limit && value[n] != ' ' && value[n] != '\0') ++n;
    return n == std::strlen(text) && std::memcmp(value, text, n) == 0;
  }
};

// Where a character attribute's value lies in a table's value area, or -1.
int32_t char_offset(const Table &t, int32_t selector) {
  int32_t at = 0;
  for (int32_t i = 0; i < t.count; ++i) {
    // Only text lengths are added up, since the integers lie behind all texts. In the local table
    // selector 2029 follows 64 + 48 + 48 + 48 + 64 bytes and so gives 272; in the alias table it
    // gives 112. An integer selector gives -1.
    if (t.selectors[i] == selector) return t.selectors[i] >= 2001 ? at : -1;
    if (t.selectors[i] >= 2001) at += t.lengths[i];
  }
  return -1;
}

constexpr int32_t kReasonNoCache = 33844;
// Bounds the walk along one queue's chain of cluster entries, so that a chain that loops back on
// itself still ends.
constexpr int32_t kMaxClusterEntries = 4096;

// The cluster queues' own selector table, in the order their values are
// laid out.
constexpr int32_t kClusQSel[] = {2013, 2029, 2016, 2031, 2032, 2037, 2038, 2027, 2028, 59, 20, 10, 6, 5, 61};
constexpr int32_t kClusQLen[] = {64, 48, 48, 48, 48, 12, 8, 12, 8, 4, 4, 4, 4, 4, 4};
constexpr Table kClusQ{kClusQSel, kClusQLen, 15, 6, 296};

// What the cache walk of one Inquire Queue shares with its callback; one
// command runs at a time per process.
struct ClusterWalk {
  Inquiry *q;
  rfxCACHE_HANDLE *cache;
  Pattern name;
  Pattern cluster;
  int32_t queueType;  // 1001: any
  // Points at the counter in inquire_queue, so the callback goes on counting where the queue
  // manager's own queues stopped and knows whether a response is waiting.
  int32_t *nameCount;
};
// Points to a variable on the stack of inquire_queue and is set only around the cache enumeration.
// The callback does nothing while it is null.
ClusterWalk *g_walk = nullptr;

uint32_t inquire_queue(pcmCOMMAND_CONTEXT *ctx, uint32_t msgLength, pcmCMD_HEADER *request, int32_t *cc,
                       int32_t *reason) {
  const int32_t parmCount = request->ParmCount;
  if (parmCount < 1 || parmCount > 5) {
    reply_error(ctx, parmCount < 1 ? pcmRC_PARM_COUNT_TOO_SMALL : pcmRC_PARM_COUNT_TOO_BIG);
    set_failed(cc, reason);
    return 1;
  }
  Inquiry q{ctx, pcmCMD_INQUIRE_Q, zvo::fn19::pcmInquireQ, {}};
  int32_t remaining = 0;
  uint8_t *cursor = nullptr;
  char name[48];
  if (!unpack_single_name(ctx, msgLength, request, zvo::fn19::pcmInquireQ, pcmPI_Q_NAME, 1, name, &remaining, &cursor,
                          cc, reason, 2)) {
    return 1;
  }
  int32_t queueType = pcmQT_ALL;
  bool clusterInfo = false;
  char clusterName[48];
  char clusterNamelist[48];
  std::memset(clusterName, ' ', 48);
  std::memset(clusterNamelist, ' ', 48);
  // Both cluster filters start as a lone '*', which matches everything, so a filter that was not
  // sent excludes nothing.
  clusterName[0] = '*';
  clusterNamelist[0] = '*';
  const std::vector<int32_t> &valid = queue_valid_selectors();
  const int32_t *list = nullptr;
  int32_t listCount = 0;
  bool generic = false;
  for (int32_t n = 1; n < parmCount; ++n) {
    // Too few bytes for a parameter, or an unknown type further down, ends the loop with the bytes
    // still counted. The length check after the loop then refuses the message.
    if (remaining < pcmINT_PARM_LENGTH) break;
    const int32_t type = get_i32(cursor);
    if (type == KVCFT_INTEGER || type == KVCFT_STRING) {
      const int32_t allowed[] = {pcmPI_Q_TYPE, pcmPI_CLUSTER_INFO, pcmPI_CLUSTER_NAME, pcmPI_CLUSTER_NAMELIST};
      const int32_t maxLengths[] = {4, 4, 48, 48};
      int32_t force = 0, replace = 0, found = 0, ints = 0, bytes = 48, ids[4] = {}, values[4] = {};
      char area[48];
      // One parameter is unpacked per pass, so the optional ones may come in any order and the
      // first entry of ids tells which one arrived.
      pcmUnpackMsgParms(ctx, 1, &remaining, &cursor, 4, allowed, nullptr, maxLengths, &force, &replace, &found, ids,
                        &ints, values, &bytes, area, cc, reason);
      if (*cc != pcmCC_OK) return 1;
      // The probe number tells the failed checks apart in the internal-failure reply: 6 for not
      // exactly one parameter, 8 for a type without exactly one integer, 7 for a type outside the
      // accepted values.
      uint32_t probe = found != 1 ? 6 : 0;
      if (probe == 0 && ids[0] == pcmPI_Q_TYPE) {
        if (ints != 1) {
          probe = 8;
        } else if (!((values[0] >= 1 && values[0] <= 7) || values[0] == pcmQT_ALL)) {
          probe = 7;
        }
      }
      if (probe != 0) {
        internal_failure(ctx, zvo::fn19::pcmInquireQ, probe);
        set_failed(cc, reason);
        return 1;
      }
      if (ids[0] == pcmPI_Q_TYPE) queueType = values[0];
      // Being present is enough; the value sent with this parameter is not looked at.
      if (ids[0] == pcmPI_CLUSTER_INFO) clusterInfo = true;
      if (ids[0] == pcmPI_CLUSTER_NAME) std::memcpy(clusterName, area, 48);
      if (ids[0] == pcmPI_CLUSTER_NAMELIST) std::memcpy(clusterNamelist, area, 48);
    } else if (type == pcmTYPE_INTEGER_LIST) {
      pcmUnpackIntList(ctx, &remaining, &cursor, pcmPI_ALL, pcmPI_Q_ATTRS, static_cast<int32_t>(valid.size()),
                       valid.data(), &listCount, &list, cc, reason);
      if (*cc != pcmCC_OK) return 1;
      generic = generic_name(name);
    } else {
      break;
    }
  }
  if (remaining != 0) {
    reply_error(ctx, pcmRC_MSG_LENGTH_ERROR);
    set_failed(cc, reason);
    return 1;
  }
  // Types 4 and 5 pass the range check above and are refused here with a reason of their own,
  // which names the parameter at fault, instead of an internal failure.
  if (queueType == 4 || queueType == 5) {
    reply_error(ctx, pcmRC_Q_TYPE_ERROR, pcmPI_PARAMETER_ID, pcmPI_Q_TYPE);
    set_failed(cc, reason);
    return 1;
  }
  Pattern reqName, reqCluster, reqClusterList;
  reqName.set(name);
  reqCluster.set(clusterName);
  reqClusterList.set(clusterNamelist);

  const Table *fixed = queue_table(queueType);
  int32_t queryType = LPI_OT_Q;
  switch (queueType) {
    case pcmQT_LOCAL: queryType = LPI_OT_LOCAL_Q; break;
    case pcmQT_MODEL: queryType = LPI_OT_MODEL_Q; break;
    case pcmQT_ALIAS: queryType = LPI_OT_ALIAS_Q; break;
    case pcmQT_REMOTE: queryType = LPI_OT_REMOTE_Q; break;
    default: break;
  }
  // No list, or a pointer to the valid selectors themselves, means all attributes. The set is then
  // narrowed to the table of the requested type; for all types the full selector list is used, and
  // each queue's table decides what can be supplied.
  if (list == nullptr || list == valid.data()) {
    if (fixed != nullptr) {
      q.requested.assign(fixed->selectors, fixed->selectors + fixed->count);
    } else if (queueType == 7) {
      q.requested.assign(kClusQ.selectors, kClusQ.selectors + kClusQ.count);
    } else {
      q.requested = valid;
    }
  } else {
    q.requested.assign(list, list + listCount);
    if (std::find(q.requested.begin(), q.requested.end(), pcmPI_Q_NAME) == q.requested.end()) {
      q.requested.push_back(pcmPI_Q_NAME);
    }
  }

  // Puts a header without parameters into the reply buffer before any query runs, so that it holds
  // a response for this command even if no queue is built.
  write_response_header(ctx, ctx->Command, pcmCONTROL_NOT_LAST, 0, 0, 0);
  int32_t nameCount = 0;
  bool fatal = false;
  // Type 7 has no objects to query by name and is answered from the cluster cache alone.
  if (queueType != 7) {
    NameQuery query(ctx, "pcmInquireQNames");
    int32_t scc = 0, sreason = 0;
    if (!query.define(queryType, name, &scc, &sreason)) {
      if (q.sending()) reply_error(ctx, sreason);
      set_failed(cc, reason);
      return 1;
    }
    q.note(scc, sreason);
    const int32_t count = query.count(&scc, &sreason);
    if (scc == KVCC_FAILED) {
      reply_error(ctx, sreason);
      set_failed(cc, reason);
      return 1;
    }
    q.note(scc, sreason);
    NameArea names;
    if (count > 0) {
      if (!names.get(count, zvo::fn19::pcmInquireQ)) {
        reply_error(ctx, pcmRC_STORAGE_NOT_AVAILABLE);
        set_failed(cc, reason);
        return 1;
      }
      query.names(count, names.data(), &scc, &sreason);
      if (scc == KVCC_FAILED) {
        reply_error(ctx, sreason);
        set_failed(cc, reason);
        return 1;
      }
      q.note(scc, sreason);
    }
    // Sized for the largest queue table, the local one, with 456 text bytes and 32 integers. A
    // table that outgrows 512 bytes or 32 integers needs a larger area here.
    std::vector<uint8_t> values(512 + 4 * 32, 0);
    const Table *table = fixed;
    // A vanished object of a generic request is passed over; a damaged one
    // is named; a broken connection or queue manager ends the command.
    auto object_failed = [&](int32_t failReason, const char *qname, bool nameDamaged) {
      if (failReason == KVRC_UNKNOWN_OBJECT_NAME && generic) return;
      if (failReason == kReasonObjectDamaged) {
        if (nameDamaged) {
          int32_t o1 = 0, o2 = 0;
          pcmSendNonDataReplyMsgString(ctx, pcmCC_FAILED, failReason, pcmPI_Q_NAME, 48, qname, pcmCONTROL_NOT_LAST,
                                       &o1, &o2);
        }
        return;
      }
      // Other failures are replied and the loop goes on to the next queue, unless the reason is
      // one of the fatal ones.
      reply_error(ctx, failReason);
      if (fatal_reason(failReason)) {
        fatal = true;
        q.failed = true;
      }
    };
    for (int32_t i = 0; i < count && !fatal; ++i) {
      const char *qname = names.data() + 48 * i;
      pcmSPI_OBJECT object = object_block(ctx, LPI_OT_Q, qname);
      int32_t icc = 0, ireason = 0;
      // The attributes differ by type, and asking for one that a queue lacks would not fit its
      // table. So the type is read first, with a call for that single selector, and it picks the
      // table for the full inquiry.
      if (queueType == pcmQT_ALL) {
        const int32_t sel = pcmPI_Q_TYPE;
        int32_t kind[1] = {0};
        lpiSPIInq1(ctx->hConn, &object, 1, &sel, 1, 0, kind, &icc, &ireason);
        if (icc == KVCC_FAILED) {
          // Without its type a damaged queue cannot be read: it is passed over.
          object_failed(ireason, qname, q.sending());
          continue;
        }
        q.note(icc, ireason);
        table = queue_table(kind[0]);
        // A type without a table cannot be inquired, so the command ends here and the reply names
        // the type parameter.
        if (table == nullptr) {
          reply_error(ctx, pcmRC_UNEXPECTED_ERROR, pcmPI_PARAMETER_ID, pcmPI_Q_TYPE);
          q.failed = true;
          fatal = true;
          break;
        }
        object = object_block(ctx, LPI_OT_Q, qname);
      }
      std::fill(values.begin(), values.end(), 0);
      lpiSPIInq1(ctx->hConn, &object, table->count, table->selectors, table->integers, table->charBytes,
                 values.data(), &icc, &ireason);
      if (icc == KVCC_FAILED) {
        object_failed(ireason, qname, true);
        continue;
      }
      q.note(icc, ireason);
      const int32_t clusterAt = char_offset(*table, pcmPI_CLUSTER_NAME);
      const int32_t clusterListAt = char_offset(*table, pcmPI_CLUSTER_NAMELIST);
      bool passes;
      // A table without both cluster attributes cannot be tested against a filter. Its queues pass
      // only when both filters begin with '*', that is, when they ask for nothing in particular.
      if (clusterAt < 0 || clusterListAt < 0) {
        passes = reqCluster.length == 0 && reqClusterList.length == 0;
      } else {
        passes = reqCluster.matches(reinterpret_cast<const char *>(values.data() + clusterAt), 48) &&
                 reqClusterList.matches(reinterpret_cast<const char *>(values.data() + clusterListAt), 48);
      }
      if (!passes) continue;
      // One step behind: the waiting response goes now, this one waits.
      if (nameCount > 0 && q.sending()) {
        if (!q.send()) {
          fatal = true;
          break;
        }
        // Raised between the send and the next build, because the header copies the number when it
        // is built. With three matching queues, the second build follows the first send, and the
        // third is still waiting when the loop ends.
        ctx->ReplySeqNumber++;
      }
      // Built as not last, since later names may be filtered out and the cluster cache may add
      // more. Which response is the last is known only at the end of the function.
      q.build(*table, table->lengths, values.data(), pcmCONTROL_NOT_LAST, ctx->Command);
      ++nameCount;
    }
    query.remove(fatal);
  }
  if (!q.failed && (queueType == 7 || clusterInfo)) {
    chl::CommandWork work(ctx);
    rfxCACHE_HANDLE *cache = nullptr;
    if (!work.ok() || rfxConnectCache(work.get(), &cache, 0) != 0 || cache == nullptr) {
      reply_error(ctx, kReasonNoCache);
      set_failed(cc, reason);
      return 1;
    }
    // The cache numbers the queue types in its own way, so the request's type is translated before
    // the callback compares it; 1001 stays for any type.
    int32_t clusterType = 1001;
    if (queueType == pcmQT_LOCAL) clusterType = 1;
    if (queueType == pcmQT_ALIAS) clusterType = 2;
    if (queueType == pcmQT_REMOTE) clusterType = 3;
    if (queueType == pcmQT_MODEL) clusterType = 0;
    ClusterWalk walk{&q, cache, reqName, reqCluster, clusterType, &nameCount};
    // The walk must be in place before the enumeration starts, and is taken away before the cache
    // is released, because the callback follows links through that cache handle.
    g_walk = &walk;
    ctx->hCache = 1;  // the handle itself is the walk's; this says one is held
    rfxEnumCLQ(work.get(), cache, 0, pcmDisplayClusQ, ctx, 0);
    g_walk = nullptr;
    ctx->hCache = 0;
    rfxDisconnectCache(work.get(), cache);
  }
  if (!q.failed) {
    if (nameCount > 0) {
      // The response still waiting, from either source, is now known to be the last, so it is
      // marked and sent. A re-inquiry leaves it marked in the reply buffer for its caller.
      set_control(ctx, pcmCONTROL_LAST);
      if (q.sending()) q.send();
    } else {
      if (q.sending()) reply_with_name(ctx, KVRC_UNKNOWN_OBJECT_NAME, name);
      q.failed = true;
      if (!q.sending()) {
        // Nothing was found for a re-inquiry: its caller learns why.
        *cc = pcmCC_FAILED;
        *reason = KVRC_UNKNOWN_OBJECT_NAME;
        return 1;
      }
    }
  }
  if (q.failed) {
    set_failed(cc, reason);
  } else {
    *cc = q.warnCc;
    *reason = q.warnReason;
  }
  return 1;
}

}  // namespace
}  // namespace zvo::command

extern "C" ZVO_API uint32_t pcmDisplayClusQ(cccWORK *, void *pObject, void *pUserData) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmDisplayClusQ));
  try {
    ClusterWalk *w = g_walk;
    auto *ctx = static_cast<pcmCOMMAND_CONTEXT *>(pUserData);
    const auto *clq = static_cast<const rfxCLUSTER_Q *>(pObject);
    // Once a put has failed, later calls leave here, so the rest of the enumeration adds nothing.
    if (w == nullptr || ctx == nullptr || clq == nullptr || w->q->failed) return tg.exit(0);
    if (!w->name.matches(clq->QueueName, sizeof clq->QueueName)) return tg.exit(0);
    if (w->queueType != 1001 && static_cast<int32_t>(clq->QueueType) != w->queueType) return tg.exit(0);
    const rfxCLUSTER *entry = nullptr;
    const void *base = clq;
    uint32_t link = clq->Clusters;
    for (int32_t n = 0; link != 0 && n < kMaxClusterEntries; ++n) {
      // A link is resolved relative to the record that holds it: the queue for the first one, the
      // previous entry after that. So base and link move on before the filter below, and a skipped
      // entry does not stop the walk.
      if (rfxLINK(w->cache, base, link, &entry) != 0 || entry == nullptr) break;
      base = entry;
      link = entry->Next;
      // Entries that are not live are passed over. One queue yields a response for each live
      // cluster entry that matches, so the same queue name can come back several times.
      if ((entry->CacheFlags & rfxCF_LIVE) == 0 || !w->cluster.matches(entry->Cluster, sizeof entry->Cluster)) {
        continue;
      }
      // The same one-behind sending as for the queue manager's own queues. The first match here
      // sends the last response that loop left waiting.
      if (*w->nameCount > 0) {
        if (!w->q->send()) return tg.exit(0);
        ctx->ReplySeqNumber++;
      }
      // 296 text bytes and 6 integers of 4 bytes. The area is filled by hand in the order of
      // kClusQSel; changing the table, the copies below or this size means changing all three.
      uint8_t values[296 + 24] = {};
      uint8_t *at = values;
      auto text = [&](const char *p, size_t n) {
        std::memcpy(at, p, n);
        at += n;
      };
      char date[12], time[8];
      std::memset(date, ' ', sizeof date);
      std::memset(time, ' ', sizeof time);
      // An update time of 0 means there is none to format, and date and time stay blank.
      if (entry->Upd != 0) {
        const int32_t upd = static_cast<int32_t>(entry->Upd);
        FormatTimeAndDate(&upd, time, date);
      }
      text(clq->QDesc, 64);
      text(entry->Cluster, 48);
      text(clq->QueueName, 48);
      text(clq->QMName, 48);
      text(clq->UUID, 48);
      text(date, 12);
      text(time, 8);
      text(clq->AlterDate, 12);
      text(clq->AlterTime, 8);
      // The order follows selectors 59, 20, 10, 6, 5 and 61. The fixed 7 is the general queue
      // type, while the first value keeps the cache's own type number.
      for (int32_t v : {static_cast<int32_t>(clq->QueueType), 7, clq->InhibitPut, clq->DefPriority,
                        clq->DefPersistence, clq->DefBind}) {
        put_i32(at, v);
        at += 4;
      }
      w->q->build(kClusQ, kClusQ.lengths, values, pcmCONTROL_NOT_LAST, ctx->Command);
      ++*w->nameCount;
    }
  }
  ZVO_BOUNDARY_CATCH()
  return tg.exit(0);
}

extern "C" ZVO_API uint32_t pcmInquireQ(pcmCOMMAND_CONTEXT *pContext, uint32_t msgLength, pcmCMD_HEADER *pRequest,
                                        int32_t *pCompCode, int32_t *pReason) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmInquireQ));
  try {
    // The request is checked before inquire_queue reads its parameter count. The return value is 1
    // on success and failure alike, so the outcome is found only in the completion code and
    // reason.
    if (!request_ok(pContext, msgLength, pRequest, pCompCode, pReason)) return tg.exit(1);
    return tg.exit(inquire_queue(pContext, msgLength, pRequest, pCompCode, pReason));
  }
  ZVO_BOUNDARY_CATCH(set_failed(pCompCode, pReason))
  return tg.exit(1);
}
