// The channel auto-definition exit: loaded and called with INIT, called
// once on a definition made automatically (which it may change or refuse),
// then called with TERM and unloaded. And the names of the clusters a
// channel belongs to.
#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/common/byte_order.h"
#include "lib/channel/definition_file.h"
#include "lib/common/trace_guard.h"
#include "lib/mca/exits_internal.h"
#include "zvo/cluster.h"
#include "zvo/cs.h"
#include "zvo/kv.h"

using namespace zvo::mca::exits;

namespace {

// Reported as the feedback when the exit refuses a definition but leaves FeedbackCode at 0, so a
// refusal is not recorded with an empty reason.
constexpr int32_t kDefaultRefusal = 277;
constexpr int32_t kSelectorNameCount = 19;
constexpr int32_t kSelectorNames = 2020;

// Whether the exit is called with INIT and TERM: undetermined until first
// needed, then fixed for the process by KVNOCHADINIT.
std::atomic<int> g_init_chad{-1};
// Only the presence of the variable counts: KVNOCHADINIT set to an empty value still switches INIT
// and TERM off. Two threads may both find -1 on first use, which does no harm because both work
// out the same answer from the same environment. INIT and TERM both ask this function, so an exit
// that was not called with one is not called with the other.
bool init_chad_exit() {
  int v = g_init_chad.load();
  if (v < 0) {
    v = std::getenv("KVNOCHADINIT") == nullptr ? 1 : 0;
    g_init_chad.store(v);
  }
  return v == 1;
}

// Gives the same code with or without a work block. With one, the error is also recorded in it;
// without one, there is nowhere to record it and the bare code is returned.
uint32_t bad_block(cccWORK *work) { return work != nullptr ? record(work, 0x20809700u) : 0x20809700u; }

// Chooses the reason passed to the exit. Any type other than server connection, cluster receiver
// and cluster sender falls to the receiver reason, so a new channel type needs its own case here.
int32_t chad_reason(int32_t chl_type) {
  switch (chl_type) {
    case rrxCHLTYPE_SVRCONN:
      return rriXR_AUTO_SVRCONN;
    case rrxCHLTYPE_CLUSRCVR:
      return rriXR_AUTO_CLUSRCVR;
    case rrxCHLTYPE_CLUSSDR:
      return rriXR_AUTO_CLUSSDR;
    default:
      return rriXR_AUTO_RCVR;
  }
}

// The names of the clusters of a definition: from the channel's object in
// the cluster cache, the definition's cluster name, or its cluster
// namelist. 0, or the failure recorded.
uint32_t cluster_names(cccWORK *work, const rrxCHANNEL_DEF *def, std::vector<char> *names) {
  // Cleared first, so each early return and each failure leaves the caller with an empty list. The
  // sources are tried in order and the first that applies ends the search, even when it yields no
  // names.
  names->clear();
  RSES *s = work->pSess;
  if (s != nullptr && s->pCLQMGR != nullptr && s->hCache != nullptr) {
    auto *cache = static_cast<rfxCACHE_HANDLE *>(s->hCache);
    const auto *qm = static_cast<const rfxCLUSTER_Q_MGR *>(s->pCLQMGR);
    // Other processes change the cache: the copy never exceeds the count.
    auto walk = [&](const std::function<void(const rfxCLUSTER *)> &each) {
      const rfxCLUSTER *e = nullptr;
      rfxLINK(cache, qm, qm->Clusters, &e);
      // The guard bounds the walk. The chain can change while it is followed, and a link that led
      // back to an earlier entry would otherwise keep the loop running for good.
      for (int guard = 0; e != nullptr && guard < 100000; ++guard) {
        each(e);
        const rfxCLUSTER *next = nullptr;
        rfxLINK(cache, e, e->Next, &next);
        e = next;
      }
    };
    // Two walks: the first counts the live entries, the second copies them and stops adding at
    // that count. If 3 are counted and a fourth appears in between, only 3 names (144 bytes) are
    // copied. If one goes away, 2 are copied, and callers take the number from the size divided by
    // 48, not from the count.
    size_t count = 0;
    walk([&](const rfxCLUSTER *e) { count += (e->CacheFlags & rfxCF_LIVE) != 0 ? 1 : 0; });
    walk([&](const rfxCLUSTER *e) {
      if ((e->CacheFlags & rfxCF_LIVE) != 0 && names->size() < count * 48)
        names->insert(names->end(), e->Cluster, e->Cluster + 48);
    });
    return 0;
  }
  // The flag decides how ClusterName is read: set, it is the one cluster; clear, it names a
  // namelist that is opened below. A leading blank or null means no name in both cases and gives
  // an empty list with return code 0.
  if ((def->ClusterFlags & rrxCF_CLUSTER_NAME) != 0) {
    if (def->ClusterName[0] != ' ' && def->ClusterName[0] != '\0')
      names->assign(def->ClusterName, def->ClusterName + 48);
    return 0;
  }
  if (def->ClusterName[0] == ' ' || def->ClusterName[0] == '\0') return 0;
  const std::string_view list(def->ClusterName, 48), qm(work->QMName, 48);
  KVOD od = KVOD_DEFAULT;
  od.Version = 3;
  od.ObjectType = KVOT_NAMELIST;
  std::memcpy(od.ObjectName, def->ClusterName, 48);
  std::memcpy(od.ObjectQMgrName, work->QMName, 48);
  KVHOBJ h = 0;
  int32_t cc = 0, reason = 0;
  KVOPEN(work->hConn, &od, KVOO_INQUIRE | KVOO_FAIL_IF_QUIESCING, &h, &cc, &reason);
  if (cc == KVCC_FAILED) return record(work, kRcNoNamelist, reason, 0, list, list, qm);
  // Closes the namelist on each way out after the open. It uses a completion and reason code of
  // its own, so closing cannot overwrite the reason of a failed inquiry.
  struct Close {
    cccWORK *w;
    KVHOBJ *h;
    ~Close() {
      int32_t c, r;
      KVCLOSE(w->hConn, h, 0, &c, &r);
    }
  } close{work, &h};
  // The count is asked for first, to size the buffer, and then count and names together. A count
  // of 3 gives a buffer of 144 characters. The buffer starts as blanks, so a part the second
  // inquiry does not fill reads as blank names. The caller's list is set only after both inquiries
  // have succeeded.
  int32_t selectors[2] = {kSelectorNameCount, kSelectorNames};
  int32_t count = 0;
  KVINQ(work->hConn, h, 1, selectors, 1, &count, 0, nullptr, &cc, &reason);
  if (cc == KVCC_FAILED) return record(work, kRcNamelistInquire, reason, 0, {}, list, qm);
  if (count <= 0) return 0;
  std::vector<char> chars(static_cast<size_t>(count) * 48, ' ');
  int32_t again = 0;
  KVINQ(work->hConn, h, 2, selectors, 1, &again, static_cast<int32_t>(chars.size()), chars.data(), &cc, &reason);
  if (cc == KVCC_FAILED) return record(work, kRcNamelistInquire, reason, 0, {}, list, qm);
  *names = std::move(chars);
  return 0;
}

// The session's exit blocks are replaced: the old ones go.
void drop_exit_blocks(cccWORK *work) {
  RSES *s = work->pSess;
  // Both blocks are freed before the pointers are cleared. The three chain pointers point into the
  // entries block, so they and the counts must be reset with it, or later code would walk freed
  // entries.
  for (void **b : {&s->pExitEntries, &s->pExitNames})
    if (*b != nullptr) cccFreeMemOwner(work, work, kComponent, b);
  s->pExitEntries = s->pExitNames = nullptr;
  s->pMsgExits = s->pSendExits = s->pRcvExits = nullptr;
  s->MsgExitCount = s->SendExitCount = s->RcvExitCount = 0;
}

}  // namespace

// Sets just the number of cluster names in the definition. A client connection is left as it is.
// When the lookup fails the list is empty, so the count becomes 0 and the failure code is still
// returned.
extern "C" ZVO_API uint32_t rriClusterFields(rrxCHANNEL_DEF *pDef, cccWORK *pWork) {
  if (pDef == nullptr || pWork == nullptr) return bad_block(pWork);
  try {
    if (pDef->ChlType == rrxCHLTYPE_CLNTCONN) return 0;
    std::vector<char> names;
    uint32_t rc = cluster_names(pWork, pDef, &names);
    // The stored form holds the count; the names themselves are handed to
    // the exits that look at them, with the definition they are given.
    pDef->ClusterNameCount = static_cast<int32_t>(names.size() / 48);
    return rc;
  }
  ZVO_BOUNDARY_CATCH(return bad_block(pWork))
}

// Loads the exit and, unless that is switched off, calls it with INIT. The entry is cleared first,
// so after any failure rriTermChadExit can be given it and will find nothing loaded. A successful
// return may still leave Loaded unset; rriCallChadExit then skips the exit.
extern "C" ZVO_API uint32_t rriInitChadExit(cccWORK *pWork, const char *pExitName, rriEXIT_ENTRY *pEntry) {
  zvo::TraceGuard tg(zvo::traceId(kComponent, zvo::fn20::rriInitChadExit),
                     pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pExitName == nullptr || pEntry == nullptr) return tg.exit(bad_block(pWork));
  try {
    *pEntry = rriEXIT_ENTRY{};
    if (uint32_t rc = LoadExit(pWork, pExitName, pEntry); rc != 0) return tg.exit(rc);
    if (!pEntry->Loaded || !init_chad_exit()) return tg.exit(0);
    CXP cxp = fresh_cxp(pWork->pSess, rriXK_AUTO_DEFINITION, rriXR_INIT);
    uint32_t rc = rriInitExit(pWork, pExitName, &cxp, pEntry);
    if (rc != 0) {
      // INIT failed, so the exit is unloaded here. Handle and flags are zeroed because
      // run_for_definition_file calls rriTermChadExit even after this failure, and it must neither
      // call TERM nor unload a second time.
      if (pEntry->hLibrary != 0) xcsUnloadFunction(pEntry->hLibrary);
      pEntry->hLibrary = 0;
      pEntry->Active = pEntry->Loaded = 0;
      return tg.exit(rc);
    }
    // What INIT left in the user data is kept in the entry, from where rriCallChadExit hands it to
    // the exit again.
    std::memcpy(pEntry->UserData, cxp.UserData, sizeof pEntry->UserData);
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(bad_block(pWork)))
}

// Calls TERM under the same conditions as INIT, then unloads whatever TERM returned; the failure
// of TERM is only passed back. An entry that was never loaded goes through unchanged, and the
// cleared fields make a second call harmless.
extern "C" ZVO_API uint32_t rriTermChadExit(cccWORK *pWork, const char *pExitName, rriEXIT_ENTRY *pEntry) {
  zvo::TraceGuard tg(zvo::traceId(kComponent, zvo::fn20::rriTermChadExit),
                     pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pExitName == nullptr || pEntry == nullptr) return tg.exit(bad_block(pWork));
  uint32_t rc = 0;
  if (init_chad_exit() && pEntry->Loaded) {
    CXP cxp = fresh_cxp(pWork->pSess, rriXK_AUTO_DEFINITION, rriXR_TERM);
    rc = rriTermExit(pWork, pExitName, &cxp, pEntry, 0);
  }
  if (pEntry->hLibrary != 0) xcsUnloadFunction(pEntry->hLibrary);
  pEntry->hLibrary = 0;
  pEntry->Active = pEntry->Loaded = 0;
  pEntry->pEntry = nullptr;
  return tg.exit(rc);
}

namespace {

// The six lists of a definition (message names and data, send names and
// data, receive names and data), as the native form points at them.
struct Lists {
  // Even positions hold exit names and odd ones the user data of the same exits, so positions 0
  // and 1 belong together, as do 2 and 3, and 4 and 5. copy_lists, pack and the rebuilding in
  // rriCallChadExit all rely on this order.
  const char *ptr[6];
  int32_t count[6];
};

// Each count appears twice because an exit has one name and one item of user data. The pointers
// are taken over, not the items, so the result is good only while the blocks behind them exist.
Lists lists_of(const rrxCHANNEL_DEF_NATIVE &d) {
  return {{d.MsgExitPtr, d.MsgUserDataPtr, d.SendExitPtr, d.SendUserDataPtr, d.ReceiveExitPtr, d.ReceiveUserDataPtr},
          {d.MsgExitsDefined, d.MsgExitsDefined, d.SendExitsDefined, d.SendExitsDefined, d.ReceiveExitsDefined,
           d.ReceiveExitsDefined}};
}

// Even lists hold names and odd lists hold data, so the item length follows from the position
// alone.
size_t item_length(int k) { return k % 2 == 0 ? kNameLength : kDataLength; }

// The items of each list copied out, so that the blocks they may point
// into can go. False when a list pointing into the session's own names
// block claims more items than the block holds, or a count is negative.
bool copy_lists(const Lists &l, const RSES *s, size_t names_size, std::vector<std::string> out[6]) {
  const char *block = static_cast<const char *>(s->pExitNames);
  for (int k = 0; k < 6; ++k) {
    out[k].clear();
    // The upper limit keeps the size computed below from overflowing, and lets the counts fit the
    // session's 16-bit fields later.
    if (l.count[k] < 0 || l.count[k] > 10000) return false;
    // A list without an address is taken as empty whatever its count says, which is why the counts
    // are later recomputed from the copies.
    if (l.ptr[k] == nullptr) continue;
    const size_t n = item_length(k), bytes = static_cast<size_t>(l.count[k]) * n;
    // Only a pointer into the session's names block can be measured against a known size. The test
    // takes the offset of the pointer within the block, so a list that starts near the end may
    // hold fewer items than one at the start.
    if (block != nullptr && l.ptr[k] >= block && l.ptr[k] < block + names_size &&
        !zvo::in_bounds(names_size, static_cast<size_t>(l.ptr[k] - block), bytes))
      return false;
    for (int32_t i = 0; i < l.count[k]; ++i) out[k].emplace_back(l.ptr[k] + static_cast<size_t>(i) * n, n);
  }
  return true;
}

// Packs the lists in the stored format: trailing blanks removed, each item
// ended by 0x02, each list by 0x01.
std::vector<unsigned char> pack(const std::vector<std::string> lists[6]) {
  // An empty list still writes its end byte, so the reader can tell the six lists apart by
  // position. One message exit "A" with blank data gives A 02 01, then 02 01, then four times 01:
  // nine bytes. The blank item keeps its own end byte, so names and data stay paired.
  std::vector<unsigned char> out;
  for (int k = 0; k < 6; ++k) {
    for (const std::string &item : lists[k]) {
      size_t n = item.size();
      while (n > 0 && (item[n - 1] == ' ' || item[n - 1] == '\0')) --n;
      out.insert(out.end(), item.begin(), item.begin() + static_cast<std::ptrdiff_t>(n));
      out.push_back(rrxEXIT_ITEM_END);
    }
    out.push_back(rrxEXIT_LIST_END);
  }
  return out;
}

// Returns storage that the caller must attach to something or free with cccFreeMemOwner. A null
// result means that *rc holds the allocation failure; the callers record it.
void *owned(cccWORK *work, uint32_t size, uint32_t *rc, int fill) {
  void *p = nullptr;
  *rc = cccGetMem(work, kComponent, kMemChadBlocks, size, 0, &p);
  if (*rc == 0) std::memset(p, fill, size);
  return *rc == 0 ? p : nullptr;
}

}  // namespace

// Runs the exit on a native copy of the definition and takes its changes over only after the
// response and the validation allow it. Changed exit lists are then rebuilt: for cluster channels
// in the session's blocks, for the others in a new stored definition. In that last case *ppDef is
// replaced and the old definition freed, so a caller must keep no other pointer to it.
extern "C" ZVO_API uint32_t rriCallChadExit(cccWORK *pWork, const char *pExitName, rriEXIT_ENTRY *pEntry,
                                            rrxCHANNEL_DEF **ppDef) {
  zvo::TraceGuard tg(zvo::traceId(kComponent, zvo::fn20::rriCallChadExit),
                     pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pExitName == nullptr || pEntry == nullptr || ppDef == nullptr || *ppDef == nullptr ||
      pWork->pSess == nullptr)
    return tg.exit(bad_block(pWork));
  try {
    RSES *s = pWork->pSess;
    rrxCHANNEL_DEF *def = *ppDef;
    // Done before the test for a loaded exit, so the exit lists are parsed even when there is no
    // exit to call.
    if (uint32_t rc = rriParseExits(def, pWork); rc != 0) return tg.exit(rc);
    if (!pEntry->Loaded) return tg.exit(0);
    const int32_t reason = chad_reason(def->ChlType);
    // Decides below where changed exit lists go: into the session's blocks for the two cluster
    // types, into the stored definition for the rest.
    const bool cluster = def->ChlType == rrxCHLTYPE_CLUSRCVR || def->ChlType == rrxCHLTYPE_CLUSSDR;
    if (cluster && s->pCLQMGR != nullptr)
      std::memcpy(s->RemoteQMgr, static_cast<const rfxCLUSTER_Q_MGR *>(s->pCLQMGR)->QMName, 48);
    CXP cxp = fresh_cxp(s, rriXK_AUTO_DEFINITION, reason);
    // User data and user area travel through the entry: copied in here and back after the call, so
    // they outlast this CXP.
    std::memcpy(cxp.UserData, pEntry->UserData, sizeof cxp.UserData);
    std::memcpy(cxp.UserArea, pEntry->UserArea, sizeof cxp.UserArea);

    // The exit sees the definition with the addresses of its exit lists,
    // cluster names and long MCA user id.
    std::vector<char> clusters;
    if (uint32_t rc = cluster_names(pWork, def, &clusters); rc != 0) return tg.exit(rc);
    rrxCHANNEL_DEF_NATIVE native{};
    rrxChannelDefToNative(def, &native);
    Chain m = chain(s, def, kMessage), snd = chain(s, def, kSend), rcv = chain(s, def, kReceive);
    native.MsgExitPtr = m.names;
    native.MsgUserDataPtr = m.data;
    native.SendExitPtr = snd.names;
    native.SendUserDataPtr = snd.data;
    native.ReceiveExitPtr = rcv.names;
    native.ReceiveUserDataPtr = rcv.data;
    // The exit gets the address of the vector's storage, so the vector must live until the call is
    // over. With no clusters the pointer is null and the count 0.
    native.ClusterNamePtr = clusters.empty() ? nullptr : clusters.data();
    native.ClusterNameCount = static_cast<int32_t>(clusters.size() / 48);
    native.LongMcaUserPtr = native.LongMcaUser;
    // Remembers the addresses and counts handed out, to tell afterwards whether the exit changed
    // them.
    const Lists before = lists_of(native);
    rriMCAUSER_SAVE save{};
    // Must be taken before the exit runs: TidyMCAUser gets it afterwards together with the changed
    // definition. Its long pointer is set to the same address the exit is shown.
    SaveMCAUser(&save, def);
    save.LongMcaUserPtr = native.LongMcaUser;
    {
      TrustOff(pWork);
      zvo::TraceGuard call(zvo::fn20::id(zvo::fn20::CallChadExit), pWork->pThreadEntry);
      reinterpret_cast<rriCHAD_EXIT_FN>(pEntry->pEntry)(&cxp, &native);
      call.exit(static_cast<uint32_t>(cxp.Response));
      TrustOn(pWork);
    }
    // Saved before the response is looked at, so what the exit leaves here is kept even when it
    // refuses the definition.
    std::memcpy(pEntry->UserData, cxp.UserData, sizeof pEntry->UserData);
    std::memcpy(pEntry->UserArea, cxp.UserArea, sizeof pEntry->UserArea);
    // The exit worked on a copy: a refusal or an invalid change leaves the
    // definition as it was.
    if (cxp.Response != rriXC_OK)
      return tg.exit(record(pWork, kRcChadRefused, cxp.FeedbackCode != 0 ? cxp.FeedbackCode : kDefaultRefusal, 0,
                            std::string_view(def->ChannelName, 20), exit_name_text(pExitName)));
    // Taken now because the list addresses are set by hand and do not come from the stored form.
    // They may point into the session's blocks or at storage of the exit, and nothing they point
    // at may be freed before copy_lists has run.
    const Lists after = lists_of(native);
    // What the exit may not change is put back.
    std::memcpy(native.ChannelName, def->ChannelName, 20);
    native.Version = def->Version;
    native.ChlType = def->ChlType;
    native.StrucLen = def->StrucLen;
    native.ExitNameLength = def->ExitNameLength;
    native.ExitDataLength = def->ExitDataLength;
    // Starts as a copy of the old definition, so a field the conversion does not write keeps its
    // old value. The caller's definition stays untouched until the checks below are passed.
    rrxCHANNEL_DEF changed = *def;
    const char *long_ptr = native.LongMcaUserPtr;
    rrxChannelDefToStored(&native, &changed);
    // If the exit left the pointer on the array inside the native form, that text has just been
    // converted into the changed definition and is taken from there. Otherwise the exit's own
    // pointer is passed on.
    TidyMCAUser(&save, &changed, long_ptr == native.LongMcaUser ? changed.LongMcaUser : long_ptr);
    // Both values describe what is stored with the definition and are not for the exit to set, so
    // the old ones are restored after the conversion.
    changed.ExitListsLen = def->ExitListsLen;
    changed.ClusterNameCount = def->ClusterNameCount;
    // Validation looks at the definition as converted back from its stored form, so it judges what
    // would really be kept. The list addresses the exit left are added by hand for this check.
    rrxCHANNEL_DEF_NATIVE check{};
    rrxChannelDefToNative(&changed, &check);
    check.MsgExitPtr = const_cast<char *>(after.ptr[0]);
    check.MsgUserDataPtr = const_cast<char *>(after.ptr[1]);
    check.SendExitPtr = const_cast<char *>(after.ptr[2]);
    check.SendUserDataPtr = const_cast<char *>(after.ptr[3]);
    check.ReceiveExitPtr = const_cast<char *>(after.ptr[4]);
    check.ReceiveUserDataPtr = const_cast<char *>(after.ptr[5]);
    // The common end for a result that cannot be used. The exit counts of the session go to 0, so
    // no chain is run from blocks that no longer match, and the failure is recorded with the exit
    // and channel names.
    auto invalid = [&] {
      s->MsgExitCount = s->SendExitCount = s->RcvExitCount = 0;
      return record(pWork, kRcExitFailed, rriXK_AUTO_DEFINITION, reason, exit_name_text(pExitName),
                    std::string_view(def->ChannelName, 20));
    };
    if (rrxValidateChannel(&check, pWork) != 0) {
      // Reports the error found by the validation before invalid() records the more general one.
      report_now(pWork);
      return tg.exit(invalid());
    }
    // The size of the names block as it was unpacked, one name and one data item for each exit.
    // With 2 message exits, 1 send exit and no receive exit it is three such pairs. It must use
    // the counts from before the call, not those the exit left.
    const size_t names_size = static_cast<size_t>(m.defined + snd.defined + rcv.defined) * (kNameLength + kDataLength);
    std::vector<std::string> lists[6];
    // Copies the items while the old blocks still exist. It comes before the definition is
    // written, so a bad list leaves the definition unchanged.
    if (!copy_lists(after, s, names_size, lists)) return tg.exit(invalid());
    std::memcpy(def, &changed, sizeof changed);

    bool pointers_same = true, counts_same = true;
    for (int k = 0; k < 5; ++k) pointers_same = pointers_same && before.ptr[k] == after.ptr[k];
    // Steps by two because the names and the data of a kind share one count.
    for (int k = 0; k < 6; k += 2) counts_same = counts_same && before.count[k] == after.count[k];
    if (pointers_same && counts_same) return tg.exit(0);
    if (def->ChlType == rrxCHLTYPE_CLUSSDR && pointers_same) {
      // The same blocks, with the counts the exit left (inside them: checked
      // above).
      s->MsgExitCount = static_cast<uint16_t>(std::max(def->MsgExitsDefined, 0));
      s->SendExitCount = static_cast<uint16_t>(std::max(def->SendExitsDefined, 0));
      s->RcvExitCount = static_cast<uint16_t>(std::max(def->ReceiveExitsDefined, 0));
      return tg.exit(0);
    }
    // Rebuild from the lists the exit left.
    const int32_t counts[3] = {static_cast<int32_t>(lists[0].size()), static_cast<int32_t>(lists[2].size()),
                               static_cast<int32_t>(lists[4].size())};
    // Only possible now that the items are copied, since the exit may have left pointers into
    // these very blocks.
    drop_exit_blocks(pWork);
    def->MsgExitsDefined = counts[0];
    def->SendExitsDefined = counts[1];
    def->ReceiveExitsDefined = counts[2];
    const uint32_t total = static_cast<uint32_t>(counts[0] + counts[1] + counts[2]);
    if (cluster) {
      if (total == 0) return tg.exit(0);
      uint32_t rc = 0;
      // For cluster channels the new lists live in the session only. Both blocks are allocated
      // before either is attached, so a failure of the second frees the first and leaves the
      // session with no exits, not with half a set.
      void *names = owned(pWork, total * (kNameLength + kDataLength), &rc, ' ');
      if (names == nullptr) return tg.exit(record(pWork, rc));
      void *entries = owned(pWork, total * kEntryLength, &rc, 0);
      if (entries == nullptr) {
        cccFreeMemOwner(pWork, pWork, kComponent, &names);
        return tg.exit(record(pWork, rc));
      }
      s->pExitNames = names;
      s->pExitEntries = entries;
      char *p = static_cast<char *>(names);
      // The items are laid end to end in list order. With counts 2, 1 and 0 the block holds two
      // message names, two message data items, one send name and one send data item.
      for (int k = 0; k < 6; ++k)
        for (const std::string &item : lists[k]) {
          std::memcpy(p, item.data(), item.size());
          p += item.size();
        }
      auto *e = static_cast<rriEXIT_ENTRY *>(entries);
      // One array serves the three chains. With counts 2, 1 and 0 the message chain starts at
      // entry 0, the send chain at entry 2, and the receive chain at entry 3 with a count of 0.
      s->pMsgExits = e;
      s->pSendExits = e + counts[0];
      s->pRcvExits = e + counts[0] + counts[1];
      s->MsgExitCount = static_cast<uint16_t>(counts[0]);
      s->SendExitCount = static_cast<uint16_t>(counts[1]);
      s->RcvExitCount = static_cast<uint16_t>(counts[2]);
      return tg.exit(0);
    }
    // Other channel types carry their lists behind the fixed part of the stored definition. Since
    // the packed length may differ from the old one, a new block is allocated instead of writing
    // over the old.
    std::vector<unsigned char> packed = pack(lists);
    if (packed.size() > rrxEXIT_LISTS_MAX) return tg.exit(invalid());
    uint32_t rc = 0;
    void *fresh = owned(pWork, static_cast<uint32_t>(rrxCHANNEL_DEF_FIXED + packed.size()), &rc, 0);
    // The old definition is still in place and owned as before when this allocation fails.
    if (fresh == nullptr) return tg.exit(record(pWork, rc));
    std::memcpy(fresh, def, rrxCHANNEL_DEF_FIXED);
    std::memcpy(static_cast<char *>(fresh) + rrxCHANNEL_DEF_FIXED, packed.data(), packed.size());
    auto *fresh_def = static_cast<rrxCHANNEL_DEF *>(fresh);
    fresh_def->ExitListsLen = static_cast<uint32_t>(packed.size());
    // The next unpacking reads the new lists.
    fresh_def->MsgExitsDefined = fresh_def->SendExitsDefined = fresh_def->ReceiveExitsDefined = 0;
    // A session that uses this definition has to follow it to the new block before the old one is
    // freed.
    if (s->pChannelDef == def) s->pChannelDef = fresh_def;
    void *old = def;
    cccFreeMemOwner(pWork, pWork, kComponent, &old);
    *ppDef = fresh_def;
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(bad_block(pWork)))
}

namespace {

// The automatic definition of a channel from its template runs the exit
// through the same calls; a definition made before any session exists is
// given a session of its own for the call.
uint32_t run_for_definition_file(cccWORK *work, const char exit_name[128], rrxCHANNEL_DEF **def) {
  // The stand-by session lives on this function's stack, so the work block must not keep its
  // address after the return.
  RSES own{};
  const bool borrowed = work->pSess == nullptr;
  if (borrowed) {
    std::memcpy(own.EyeCatcher, rriRSES_EYECATCHER, 4);
    // With this set, rriCallChadExit also moves the session's pointer if it replaces the
    // definition.
    own.pChannelDef = *def;
    own.FapLevel = rriFAP_LEVEL_OFFERED;
    work->pSess = &own;
  }
  rriEXIT_ENTRY entry{};
  uint32_t rc = rriInitChadExit(work, exit_name, &entry);
  if (rc == 0) rc = rriCallChadExit(work, exit_name, &entry, def);
  // Called whatever happened before; after a failed INIT the entry is already cleared and nothing
  // is left to do. Its result is dropped, so the caller sees the outcome of INIT or of the
  // definition call.
  rriTermChadExit(work, exit_name, &entry);
  if (borrowed) {
    // Nothing else refers to the blocks of the local session, so they must be freed here. The
    // chain pointers into them vanish with the session itself.
    for (void **b : {&own.pExitEntries, &own.pExitNames})
      if (*b != nullptr) cccFreeMemOwner(work, work, kComponent, b);
    work->pSess = nullptr;
  }
  return rc;
}

// The variable exists for its initializer, which registers the function when the library's static
// objects are set up, without any call from elsewhere.
const bool g_registered = [] {
  zvo::channel::set_autodef_exit(&run_for_definition_file);
  return true;
}();

}  // namespace
