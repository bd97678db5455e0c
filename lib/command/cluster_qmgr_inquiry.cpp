// Inquire Cluster Queue Manager: the queue managers the cluster cache
// knows, one response per queue manager and matching cluster, built by the
// enumeration callback.
#include <algorithm>
#include <cstring>
#include <vector>

#include "lib/command/channel_inquiry.h"
#include "lib/command/channel_support.h"
#include "lib/command/frame.h"
#include "zvo/cluster.h"
#include "zvo/command.h"

using namespace zvo::command;
using namespace zvo::command::chl;

namespace {

constexpr int32_t kRcNoCache = 33844;
// The two tables below and the record written by fill go by the same 49 rows in the same order, so
// a row cannot be added, moved or resized in one of them alone.
constexpr size_t kSelectors = 49;
// The sum of the widths in kClusQMgrLengths. fill writes the first 43 rows, 1168 bytes; the last
// six rows, 480 bytes, keep the zeros set by the constructor.
constexpr size_t kRecord = 1648;

constexpr int32_t kClusQMgrSelectors[kSelectors] = {
    2031, 2029, 3501, 3506, 2032, 3502, 3505, 2038, 2037, 2028, 2027, 1501, 1084, 1085, 3507, 3503, 3504,
    1502, 1503, 1505, 1504, 1507, 1506, 3508, 3513, 1509, 1510, 1508, 1515, 3517, 3518, 3527, 1517, 3534,
    3535, 1544, 1545, 1563, 1564, 1562, 1565, 1087, 1527, 3510, 3515, 3509, 3514, 3511, 3516};
constexpr int32_t kClusQMgrLengths[kSelectors] = {48, 48, 20, 264, 48, 64, 48, 8,   12, 8,  12, 4,  4,
                                                  4,  20, 8,  64,  4,  4,  4,  4,   4,  4,  128, 32, 4,
                                                  4,  4,  4,  12,  12, 64, 4,  128, 32, 4,  4,  4,  4,
                                                  4,  4,  4,  4,   128, 32, 128, 32, 128, 32};

// Whether a row (1-based) applies to a sender-type or receiver-type entry.
bool row_applies(size_t row, bool receiver) {
  // Row 7 is the transmission queue name, which is written to the record but offered for neither
  // kind. A receiver leaves out user id, password and channel state, rows 30, 31 and 43; the
  // others leave out put authority, row 28, and the message-retry rows 34 to 37.
  if (row == 7) return false;
  if (receiver) return row != 30 && row != 31 && row != 43;
  if (row == 28 || row == 34 || row == 35 || row == 36 || row == 37) return false;
  return true;
}

// The state of one command, shared with the callback.
struct ClusQMgrState {
  pcmCOMMAND_CONTEXT *ctx = nullptr;
  rfxCACHE_HANDLE *cache = nullptr;
  NamePrefix qmgr, cluster, channel;
  std::vector<int32_t> selectors;
  // The number of responses built so far. Once it is above 0, the reply buffer holds one that is
  // finished but not yet sent, of the size in length.
  int32_t name_count = 0;
  int32_t length = 0;
  bool put_failed = false;
};

// A prefix of a 48-byte name, as the channel prefix is of a 20-byte one.
NamePrefix name_prefix(const char *name, size_t n) {
  NamePrefix p;
  size_t len = up_to_blank(name, n);
  // PAY* gives a generic prefix with cut 3, and whatever follows the star is ignored; PAYROLL
  // gives an exact name with cut 7.
  const void *star = std::memchr(name, '*', len);
  p.generic = star != nullptr;
  if (star != nullptr) len = static_cast<size_t>(static_cast<const char *>(star) - name);
  p.length = p.generic ? len : n;
  p.cut = len;
  std::memcpy(p.text, name, std::min<size_t>(len, sizeof p.text - 1));
  return p;
}

// A lone star has cut 0 and so matches any name. An exact name must agree in length as well, so
// PAY does not match PAYROLL.
bool matches48(const NamePrefix &p, const char *name, size_t n) {
  const size_t len = up_to_blank(name, n);
  if (p.generic) return len >= p.cut && std::memcmp(name, p.text, p.cut) == 0;
  return len == p.cut && std::memcmp(name, p.text, p.cut) == 0;
}

// The order of the tests settles flags that occur together: CLUSSDR_DEF with CLUSSDR_AUTO gives 4,
// and CLUSRCVR_DEF with CLUSSDR_AUTO gives 3, not 2.
int32_t definition_type(uint32_t flags) {
  const bool def = (flags & rfxQMF_CLUSSDR_DEF) != 0, automatic = (flags & rfxQMF_CLUSSDR_AUTO) != 0;
  if (def && automatic) return 4;
  if (def) return 1;
  if ((flags & rfxQMF_CLUSRCVR_DEF) != 0) return 3;
  if (automatic) return 2;
  return 0;  // none of the three: not a defined kind
}

// Builds the flat record handed to pcmBuildMsgParms, one value straight after the other. The
// widths must follow kClusQMgrLengths exactly, since a wrong one would shift the values after it.
class Values {
 public:
  Values() { std::memset(b_, 0, sizeof b_); }
  void text(const char *p, size_t width) {
    std::memcpy(b_ + at_, p, width);
    at_ += width;
  }
  void number(int32_t v) {
    std::memcpy(b_ + at_, &v, 4);
    at_ += 4;
  }
  // Fills two rows, a time of 8 and a date of 12 characters; a time of 0 gives blanks.
  void stamp(int32_t t) {
    char tt[8], dt[12];
    std::memset(tt, ' ', 8);
    std::memset(dt, ' ', 12);
    if (t != 0) FormatTimeAndDate(&t, tt, dt);
    text(tt, 8);
    text(dt, 12);
  }
  const uint8_t *data() const { return b_; }

 private:
  uint8_t b_[kRecord];
  size_t at_ = 0;
};

// The enumeration hands the callback the command context as its user data, so the state reaches it
// through this pointer, which is set just before the enumeration and cleared after it.
ClusQMgrState *g_state = nullptr;

void fill(Values &v, const rfxCLUSTER_Q_MGR &q, const rfxCLUSTER &entry) {
  const rrxCHANNEL_DEF &d = q.ChannelDef;
  v.text(q.QMName, 48);
  v.text(entry.Cluster, 48);
  v.text(d.ChannelName, 20);
  v.text(d.ConName, 264);
  v.text(q.UUID, 48);
  v.text(d.Desc, 64);
  v.text(d.XmitQ, 48);
  v.stamp(static_cast<int32_t>(entry.Upd));
  v.stamp(d.AlterTime);
  v.number(d.TransportType);
  v.number(definition_type(q.QMFlags));
  v.number((entry.ClusFlags & rfxQMF_REPOS) != 0 ? 1 : 0);
  v.text(d.McaName, 20);
  v.text(d.ModeName, 8);
  v.text(d.TpName, 64);
  for (int32_t n : {d.BatchSize, d.DiscInterval, d.ShortRetryCount, d.ShortRetryInterval, d.LongRetryCount,
                    d.LongRetryInterval})
    v.number(n);
  v.text(d.ScyExit, 128);
  v.text(d.ScyData, 32);
  v.number(d.SeqNumberWrap);
  v.number(d.MaxMsgLength);
  v.number(d.PutAuthority);
  v.number(d.DataConversion);
  v.text(d.UserId, 12);
  char pw[12];
  std::memcpy(pw, d.Password, 12);
  // A password that is set shows as 12 asterisks whatever its length; an empty or blank one passes
  // as it is, so a reader can still tell that none is set.
  if (pw[0] != '\0' && !blank_field(pw, 12)) std::memset(pw, '*', 12);
  v.text(pw, 12);
  v.text(d.LongMcaUser, 64);
  v.number(d.MCAType);
  v.text(d.MrExit, 128);
  v.text(d.MrData, 32);
  for (int32_t n : {d.MsgRetryCount, d.MsgRetryInterval, d.HeartbeatInterval, d.BatchInterval,
                    d.NonPersistentMsgSpeed, d.NetworkPriority})
    v.number(n);
  // This value is turned round: 0 for a queue manager that has joined, 1 for one that has not.
  v.number((q.QMFlags & rfxQMF_JOINED) != 0 ? 0 : 1);
  v.number(static_cast<int32_t>(q.ChannelState));
}

// Sends the response waiting in the reply buffer. The callback uses it only when a further one is
// about to be built, so the last is still unsent when the enumeration ends. put_failed carries a
// failure to the command, because the callback returns 0 in any case.
bool flush(ClusQMgrState &st) {
  int32_t cc = 0, reason = 0;
  send_data_response(st.ctx, st.ctx->pReplyBuffer, st.length, &cc, &reason);
  if (cc != pcmCC_OK) {
    reply_error(st.ctx, reason);
    st.put_failed = true;
    return false;
  }
  ++st.ctx->ReplySeqNumber;
  return true;
}

}  // namespace

// Checks the queue manager and channel names once, then walks the chain of cluster entries, linked
// by Next and resolved through rfxLINK.
extern "C" ZVO_API uint32_t pcmDisplayClusQmgr(cccWORK *, void *pObject, void *pUserData) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmDisplayClusQmgr));
  try {
    ClusQMgrState *st = g_state;
    auto *ctx = static_cast<pcmCOMMAND_CONTEXT *>(pUserData);
    if (st == nullptr || st->ctx != ctx || pObject == nullptr) return tg.exit(0);
    const auto &q = *static_cast<const rfxCLUSTER_Q_MGR *>(pObject);
    if (!matches48(st->qmgr, q.QMName, 48) || !prefix_matches(st->channel, q.ChannelDef.ChannelName, 20))
      return tg.exit(0);
    const rfxCLUSTER *entry = nullptr;
    if (rfxLINK(st->cache, &q, q.Clusters, &entry) != 0) entry = nullptr;
    // guard bounds the walk at 10000 entries, so a chain that closes on itself still ends.
    for (int guard = 0; entry != nullptr && guard < 10000; ++guard) {
      if (matches48(st->cluster, entry->Cluster, 48) && (entry->CacheFlags & rfxCF_LIVE) != 0) {
        // The waiting response has to go out first, since the new one is built in the same buffer.
        if (st->name_count > 0 && !flush(*st)) return tg.exit(0);
        uint8_t *buf = ctx->pReplyBuffer;
        put_i32(buf + offsetof(pcmCMD_HEADER, SeqNumber), ctx->ReplySeqNumber);
        put_i32(buf + offsetof(pcmCMD_HEADER, ParmCount), 0);
        Values v;
        fill(v, q, *entry);
        int32_t table[kSelectors];
        const bool receiver = definition_type(q.QMFlags) == 3;
        // A row that does not apply gets selector 0, while its width and its bytes in the record
        // stay, so the positions of the other rows do not change.
        for (size_t i = 0; i < kSelectors; ++i) table[i] = row_applies(i + 1, receiver) ? kClusQMgrSelectors[i] : 0;
        int32_t length = pcmCMD_HEADER_LENGTH, added = 0;
        pcmBuildMsgParms(static_cast<int32_t>(kSelectors), table, kClusQMgrLengths,
                         static_cast<int32_t>(st->selectors.size()), st->selectors.data(),
                         pcmCMD_INQUIRE_CLUSTER_Q_MGR, v.data(), &added, &length, buf + length);
        int32_t more_len = 0, more_count = 0;
        // Writes behind the parameters just built and gets the full selector table, not the
        // filtered one. Its count and length are added to those of the first call.
        append_exits(static_cast<int32_t>(kSelectors), kClusQMgrSelectors, static_cast<int32_t>(st->selectors.size()),
                     st->selectors.data(), &q.ChannelDef, q.ChannelDef.ExitListsLen, buf + length,
                     pcmMSG_BUFFER_SIZE - static_cast<size_t>(length), &more_len, &more_count);
        put_i32(buf + offsetof(pcmCMD_HEADER, ParmCount), added + more_count);
        st->length = length + more_len;
        ++st->name_count;
      }
      const rfxCLUSTER *next = nullptr;
      if (entry->Next == 0 || rfxLINK(st->cache, entry, entry->Next, &next) != 0) break;
      entry = next;
    }
    return tg.exit(0);
  } ZVO_BOUNDARY_CATCH(return tg.exit(0))
}

// Reads the filters and the selection, runs the enumeration and sends the last response itself.
// Returns 1 whether it succeeds or not; the outcome is in pCompCode.
extern "C" ZVO_API uint32_t pcmInquireClusterQueueManager(pcmPROCESSOR_ARGS) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmInquireClusterQueueManager));
  *pCompCode = pcmCC_OK;
  *pReason = 0;
  try {
    CommandWork work(pContext);
    if (!work.ok()) {
      reply_error(pContext, pcmRC_STORAGE_NOT_AVAILABLE);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    ClusQMgrState st;
    st.ctx = pContext;
    if (rfxConnectCache(work.get(), &st.cache, 0) != 0 || st.cache == nullptr) {
      reply_error(pContext, kRcNoCache);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    // Undoes the connection on each return below. Declared after work and st, it is destroyed
    // before them, so the work area is still there when the cache is disconnected.
    struct Disconnect {
      cccWORK *w;
      rfxCACHE_HANDLE *h;
      pcmCOMMAND_CONTEXT *ctx;
      ~Disconnect() {
        rfxDisconnectCache(w, h);
        ctx->hCache = 0;
        g_state = nullptr;
      }
    } disconnect{work.get(), st.cache, pContext};
    pContext->hCache = 1;

    const int32_t parm_count = pRequest->ParmCount;
    if (!check_counts(pContext, parm_count, 1, 4)) {
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    auto *cur = reinterpret_cast<uint8_t *>(pRequest) + sizeof(pcmCMD_HEADER);
    auto remaining = static_cast<int32_t>(msgLength - sizeof(pcmCMD_HEADER));
    const int32_t qm_id[1] = {pcmPI_CLUSTER_Q_MGR_NAME}, qm_max[1] = {48};
    int32_t force = 0, replace = 0, found = 0, ints = 0, bytes = 48, cc = 0, reason = 0;
    int32_t ids[2] = {}, values[2] = {};
    char qm[48];
    std::memset(qm, ' ', 48);
    pcmUnpackMsgParms(pContext, 1, &remaining, &cur, 1, qm_id, nullptr, qm_max, &force, &replace, &found, ids,
                      &ints, values, &bytes, qm, pCompCode, pReason);
    if (*pCompCode != pcmCC_OK) return tg.exit(1);
    // The first check that fails picks the probe number; a byte count of 48 with two parameters
    // found, for example, gives 3.
    const uint32_t probe = bytes != 48 ? 2 : found != 1 ? 3 : ints != 0 ? 4 : ids[0] != pcmPI_CLUSTER_Q_MGR_NAME ? 5 : 0;
    if (probe != 0) {
      record_failure(zvo::fn19::pcmInquireClusterQueueManager, probe, 0x20809700u);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    st.qmgr = name_prefix(qm, 48);
    char clus[48], chl[20];
    std::memset(clus, ' ', 48);
    std::memset(chl, ' ', 20);
    clus[0] = '*';
    chl[0] = '*';
    std::vector<int32_t> selection;
    bool have_list = false;
    for (int32_t left = parm_count - 1; left > 0 && remaining >= 16; --left) {
      const int32_t type = get_i32(cur), id = get_i32(cur + 8), length = get_i32(cur + 4);
      if (length < 16 || length > remaining) break;
      if (type == pcmTYPE_INTEGER_LIST) {
        int32_t count = 0;
        const int32_t *vals = nullptr;
        pcmUnpackIntList(pContext, &remaining, &cur, pcmPI_ALL, pcmPI_CLUSQMGR_ATTRS, static_cast<int32_t>(kSelectors),
                         kClusQMgrSelectors, &count, &vals, &cc, &reason);
        if (cc != pcmCC_OK) {
          set_failed(pCompCode, pReason);
          return tg.exit(1);
        }
        have_list = true;
        for (int32_t i = 0; i < count; ++i) selection.push_back(get_i32(vals + i));
      } else if (type == KVCFT_STRING && (id == pcmPI_CLUSTER_NAME || id == pcmPI_CHANNEL_NAME)) {
        const int32_t one_id[1] = {id}, one_max[1] = {id == pcmPI_CLUSTER_NAME ? 48 : 20};
        char text[48];
        std::memset(text, ' ', sizeof text);
        found = ints = 0;
        bytes = 48;
        pcmUnpackMsgParms(pContext, 1, &remaining, &cur, 1, one_id, nullptr, one_max, &force, &replace, &found, ids,
                          &ints, values, &bytes, text, &cc, &reason);
        if (cc != pcmCC_OK) {
          set_failed(pCompCode, pReason);
          return tg.exit(1);
        }
        std::memcpy(id == pcmPI_CLUSTER_NAME ? clus : chl, text, id == pcmPI_CLUSTER_NAME ? 48 : 20);
      } else {
        // Other parameters are passed over.
        cur += length;
        remaining -= length;
      }
    }
    st.cluster = name_prefix(clus, 48);
    st.channel = channel_prefix(chl);
    // A selection equal to the full table, in the same order, is treated as all. Otherwise the
    // three identifying names come first, ahead of the attributes asked for.
    const bool all = !have_list || (selection.size() == kSelectors &&
                                    std::equal(selection.begin(), selection.end(), kClusQMgrSelectors));
    if (all) {
      st.selectors.assign(kClusQMgrSelectors, kClusQMgrSelectors + kSelectors);
    } else {
      st.selectors = {pcmPI_CLUSTER_Q_MGR_NAME, pcmPI_CLUSTER_NAME, pcmPI_CHANNEL_NAME};
      st.selectors.insert(st.selectors.end(), selection.begin(), selection.end());
    }

    start_response(pContext, pContext->pReplyBuffer);
    g_state = &st;
    rfxEnumCLQMGR(work.get(), st.cache, 0, pcmDisplayClusQmgr, pContext, 0);
    g_state = nullptr;
    if (st.put_failed) {
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    if (st.name_count == 0) {
      reply_error(pContext, kRcObjectNotFound);
      set_failed(pCompCode, pReason);
      return tg.exit(1);
    }
    // Only now is it known that the waiting response is the last one, so its control field is
    // changed just before it is sent.
    put_i32(pContext->pReplyBuffer + offsetof(pcmCMD_HEADER, Control), pcmCONTROL_LAST);
    send_data_response(pContext, pContext->pReplyBuffer, st.length, pCompCode, pReason);
    ++pContext->ReplySeqNumber;
    return tg.exit(1);
  } ZVO_BOUNDARY_CATCH(g_state = nullptr; set_failed(pCompCode, pReason); return tg.exit(1))
}
