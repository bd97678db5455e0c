// The repository dump tool's commands: connecting, listing and printing
// cache objects, the free chains, registrations and raw areas, menus of
// filters and detail, and the cluster transmission queue's contents.
// Everything shown or asked goes through the request's callback.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "lib/cluster/cluster_internal.h"
#include "lib/common/trace_guard.h"
#include "zvo/lpi.h"

namespace zvo::cluster::dump {

// A line of output; true when the operator asked to stop.
bool say(rfdREQUEST *r, const std::string &text) { return r->pfnOutput(r, text.c_str(), nullptr) != 0; }
// Passes the callback a zero-filled 256-byte buffer for the reply, where say passes null. The
// answer is stored even when the callback asks to stop, so callers test the result first and treat
// an empty answer as the end of a menu.
bool ask(rfdREQUEST *r, const std::string &text, std::string *answer) {
  char buf[256] = {};
  int stop = r->pfnOutput(r, text.c_str(), buf);
  // Forces a terminator in the last byte, so a reply that fills the buffer is cut to 255
  // characters instead of running on.
  buf[255] = 0;
  *answer = buf;
  return stop != 0;
}

std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
// Output longer than 1023 characters is cut by vsnprintf. Names of fixed width are printed with a
// precision such as %.48s, which lets a blank-padded field without a terminator be passed as it
// is.
std::string fmt(const char *f, ...) {
  char buf[1024];
  va_list ap;
  va_start(ap, f);
  std::vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

namespace {

// Compares the first length bytes only, which is how a prefix filter works: with length 3 and
// filter "PAY*", the field "PAYROLL" passes. At full width the trailing blanks take part, so the
// name has to match exactly.
bool filter_match(int32_t length, const char *filter, const char *field, int32_t width) {
  // A filter of "*" alone leaves length 0 and therefore lets every field through.
  if (length <= 0) return true;
  if (length > width) length = width;
  return std::memcmp(filter, field, static_cast<size_t>(length)) == 0;
}

// Gives one padded word or an empty string. Callers join several calls, so an object with more
// than one state bit shows several words.
const char *state_words(uint32_t f, int which) {
  // which: 0 "Live", 1 "Removed", 2 "Changed", 3 "Deleted"
  static const uint32_t bits[4] = {rfxCF_LIVE, rfxCF_REMOVED, rfxCF_CHANGED, rfxCF_DELETED};
  static const char *names[4] = {"Live    ", "Removed ", "Changed ", "Deleted "};
  return (f & bits[which]) ? names[which] : "";
}

// A mask may hold more than one bit; flags_line adds the text when the word shares at least one
// bit with it.
struct Label {
  uint32_t mask;
  const char *text;
};

// A zero word gives an empty string, which callers take as a reason to print no line. A nonzero
// word that matches no label still gives a line with empty brackets.
std::string flags_line(uint32_t word, const Label *labels, size_t n) {
  if (word == 0) return "";
  std::string s = "  Flags(";
  for (size_t i = 0; i < n; ++i)
    if (word & labels[i].mask) s += labels[i].text;
  return s + ")\n";
}

const Label kQueueFlags[] = {{0x1, "Local "}, {0x80000000u, "Not Reconciled "}, {0x4, "QMGR_ALIAS "}, {0x2, "Refresh "}};
const Label kQmgrFlags[] = {{0x1, "Local "},       {0x2, "Repos "},        {0x4, "CLUSRCVR Def "},
                            {0x8, "CLUSSDR Def "}, {0x10, "CLUSSDR Auto "}, {0x20, "Joined "},
                            {0x80000000u, "Not Reconciled "}, {0x40, "InUse "}, {0x80, "Duplicate "},
                            {0x100, "Unmerged "},  {0x200, "Refresh "},     {0x400, "AwaitsRepos "},
                            {0x800, "TBD "}};
const Label kSubFlags[] = {{0x1, "Local "},          {0x2, "Repos "},         {0x20, "No Ack "},
                           {0x1040, "Ack/No Pubs  "}, {0x1080, "Ack/Pubs "},     {0x1100, "Ack/Not Rep "},
                           {0x200, "Refresh "},       {0x400, "Q all DB  "},     {0x800, "Qmgr all DB  "},
                           {0x4, "ClusQ "},           {0x8, "ClusQMgrUuid "},    {0x10, "ClusQMgrName "},
                           {0x1000, "Ack "},          {0x2020, "NoAckQMgrSub "}, {0x4000, "NoClussdrAutos "}};

// Takes seconds since 1970 and formats them in UTC, so zero prints as the first of January 1970.
// gmtime_r fills a local structure rather than the static one that gmtime shares between threads.
std::string utc(uint32_t t) {
  char buf[100] = {};
  time_t tt = static_cast<time_t>(t);
  struct tm tmv {};
  gmtime_r(&tt, &tmv);
  std::strftime(buf, sizeof buf, "%c", &tmv);
  return buf;
}

std::string times_line(uint32_t exp, uint32_t upd) { return "  Exp(" + utc(exp) + ") Upd(" + utc(upd) + ")\n"; }

// Prints the message identifier as two hexadecimal digits for each byte, since it is binary and
// may hold zeros.
std::string state_line(const rfxRECORD_STATE *s) {
  std::string l = fmt(" Flags(%hX) MsgId(", s->Flags);
  for (unsigned char c : s->MsgId) l += fmt("%02X", c);
  return l + ")\n";
}

// With the cluster filter on, one matching entry is enough to pass the object, and an object
// without entries is rejected. print_entries repeats the test for each entry, so the two must use
// the same comparison.
template <typename Obj>
bool clusters_pass(rfdREQUEST *r, Obj *o) {
  if (!(r->Filter & rfdFILTER_CLUSTER)) return true;
  // Ends the walk after 99,999 entries, so a chain that links back to itself can't hold the tool
  // in a loop.
  uint32_t guard = 0;
  for (rfxCLUSTER *e = first_entry(r->hCache, o, o->Clusters); e != nullptr && ++guard < 100000;
       e = next_entry(r->hCache, e))
    if (filter_match(r->ClusterFilterLength, r->ClusterFilter, e->Cluster, 48)) return true;
  return false;
}

// Prints the cluster entries of a queue or queue manager and returns true when the operator stops.
// The label table comes from the caller because the entry's flags use the same meanings as the
// flags of the object that owns it.
template <typename Obj>
bool print_entries(rfdREQUEST *r, Obj *o, const Label *labels, size_t n) {
  if (!(r->Detail & rfdDETAIL_CLUSTERS)) return false;
  uint32_t guard = 0;
  for (rfxCLUSTER *e = first_entry(r->hCache, o, o->Clusters); e != nullptr && ++guard < 100000;
       e = next_entry(r->hCache, e)) {
    // The object got here because at least one entry matched; this leaves out its entries for
    // other clusters.
    if ((r->Filter & rfdFILTER_CLUSTER) && !filter_match(r->ClusterFilterLength, r->ClusterFilter, e->Cluster, 48))
      continue;
    if (say(r, fmt(" Cluster(%.48s) %s%s%s%sSeq(%d)\n", e->Cluster, state_words(e->CacheFlags, 0),
                   state_words(e->CacheFlags, 1), state_words(e->CacheFlags, 2), state_words(e->CacheFlags, 3),
                   e->Seq)))
      return true;
    if ((r->Detail & rfdDETAIL_OFFSETS) &&
        say(r, fmt("  @%-8X Next(%-8X)\n", link_of(r->hCache, e), e->Next)))
      return true;
    if ((r->Detail & rfdDETAIL_TIMES) && say(r, times_line(e->Exp, e->Upd))) return true;
    if (r->Detail & rfdDETAIL_FLAGS) {
      std::string l = flags_line(e->ClusFlags, labels, n);
      if (!l.empty() && say(r, l)) return true;
    }
  }
  return false;
}

// Types 1 to 4 index the table, so 3 gives "QREMOTE". Another value, say 7, is written to the
// caller's buffer as "Q?[7]", and the returned pointer is then good only as long as that buffer.
const char *queue_type(uint32_t t, char *buf, size_t n) {
  static const char *names[] = {"QLOCAL", "QALIAS", "QREMOTE", "QMGR_ALIAS"};
  if (t >= 1 && t <= 4) return names[t - 1];
  std::snprintf(buf, n, "Q?[%d]", static_cast<int>(t));
  return buf;
}

}  // namespace

// Has the signature of an enumeration callback, with the request passed through user, and is also
// called directly for a single object. Returns 0 on each path, whether the object was filtered
// out, printed or cut short by a stop.
uint32_t dump_clq(cccWORK *, void *object, void *user) {
  auto *r = static_cast<rfdREQUEST *>(user);
  auto *q = static_cast<rfxCLUSTER_Q *>(object);
  // The filters combine as "and": the first one that is on and doesn't match drops the object
  // before anything is printed.
  if ((r->Filter & rfdFILTER_QUEUE) && !filter_match(r->QueueFilterLength, r->QueueFilter, q->QueueName, 48)) return 0;
  if ((r->Filter & rfdFILTER_UUID) && !filter_match(r->UUIDFilterLength, r->UUIDFilter, q->UUID, 48)) return 0;
  if ((r->Filter & rfdFILTER_QMNAME) && !filter_match(r->QMNameFilterLength, r->QMNameFilter, q->QMName, 48)) return 0;
  if (!clusters_pass(r, q)) return 0;
  // Must stay in scope until fmt has run, as queue_type may return a pointer into it.
  char tb[32];
  uint32_t f = q->CacheFlags;
  if (say(r, fmt("%s(%.48s) %s%s%s%sSeq(%d)\n", queue_type(q->QueueType, tb, sizeof tb), q->QueueName,
                 state_words(f, 0), state_words(f, 1), state_words(f, 2), state_words(f, 3), q->Seq)))
    return 0;
  if ((r->Detail & rfdDETAIL_OFFSETS) && say(r, fmt(" @%-8X Clusters @%-8X\n", link_of(r->hCache, q), q->Clusters)))
    return 0;
  if ((r->Detail & rfdDETAIL_DESCRIPTION) && say(r, fmt(" QDesc(%.64s)\n", q->QDesc))) return 0;
  if ((r->Detail & rfdDETAIL_UUID) && say(r, fmt(" UUID(%.48s)\n", q->UUID))) return 0;
  if ((r->Detail & rfdDETAIL_ATTRIBUTES) &&
      say(r, fmt(" DefBind(%d) DefPersistence(%d) DefPriority(%d) InhibitPut(%d)\n", q->DefBind, q->DefPersistence,
                 q->DefPriority, q->InhibitPut)))
    return 0;
  if (r->Detail & rfdDETAIL_FLAGS) {
    std::string l = flags_line(q->QueueFlags, kQueueFlags, 4);
    if (!l.empty() && say(r, l)) return 0;
  }
  if (r->Detail & rfdDETAIL_STATE) {
    // The chain links and the message state belong to the record around the object, so they are
    // reached by stepping back from the object with record_of.
    rfxCLQ_RECORD *rec = record_of(q);
    if (say(r, state_line(&rec->State))) return 0;
    if (say(r, fmt(" Prev(%-8X) Next(%-8X) Ascii(%-8X) Qmgr(%-8X)\n", rec->Prev, rec->Next, rec->Ascii, rec->Qmgr)))
      return 0;
  }
  print_entries(r, q, kQueueFlags, 4);
  return 0;
}

// Works like dump_clq for queue managers, but the first line depends on the detail chosen: the
// manager line, the channel line, both or neither.
uint32_t dump_clqmgr(cccWORK *, void *object, void *user) {
  auto *r = static_cast<rfdREQUEST *>(user);
  auto *m = static_cast<rfxCLUSTER_Q_MGR *>(object);
  // Channel names are 20 characters wide, not 48, so the comparison has to be limited to 20.
  if ((r->Filter & rfdFILTER_CHANNEL) &&
      !filter_match(r->ChannelFilterLength, r->ChannelFilter, m->ChannelDef.ChannelName, 20))
    return 0;
  if ((r->Filter & rfdFILTER_UUID) && !filter_match(r->UUIDFilterLength, r->UUIDFilter, m->UUID, 48)) return 0;
  if ((r->Filter & rfdFILTER_QMNAME) && !filter_match(r->QMNameFilterLength, r->QMNameFilter, m->QMName, 48)) return 0;
  // With the active filter on, a channel in state 0 is left out and the other states pass.
  if ((r->Filter & rfdFILTER_ACTIVE) && m->ChannelState == 0) return 0;
  if (!clusters_pass(r, m)) return 0;
  uint32_t f = m->CacheFlags;
  // Built once because it goes on one of two lines: the manager line if that detail is on,
  // otherwise the channel line. The state is thus not shown twice.
  std::string st = std::string(state_words(f, 0)) + state_words(f, 1) + state_words(f, 2) + state_words(f, 3);
  bool qm_line = (r->Detail & rfdDETAIL_QMNAME) != 0;
  if (qm_line && say(r, fmt("Qm(%.48s) %sSeq(%d)\n", m->QMName, st.c_str(), m->Seq))) return 0;
  char sb[32];
  if ((r->Detail & rfdDETAIL_CHANNEL) &&
      say(r, fmt(" Channel(%.20s) %s ChlSeq(%ld) %s\n", m->ChannelDef.ChannelName,
                 channel_state_name(m->ChannelState, sb, sizeof sb), static_cast<long>(m->ChlSeq),
                 qm_line ? "" : st.c_str())))
    return 0;
  if ((r->Detail & rfdDETAIL_OFFSETS) && say(r, fmt(" @%-8X Clusters @%-8X\n", link_of(r->hCache, m), m->Clusters)))
    return 0;
  if ((r->Detail & rfdDETAIL_DESCRIPTION) && say(r, fmt(" Desc(%.64s)\n", m->ChannelDef.Desc))) return 0;
  if ((r->Detail & rfdDETAIL_UUID) && say(r, fmt(" UUID(%.48s)\n", m->UUID))) return 0;
  if (r->Detail & rfdDETAIL_FLAGS) {
    std::string l = flags_line(m->QMFlags, kQmgrFlags, sizeof kQmgrFlags / sizeof kQmgrFlags[0]);
    if (!l.empty() && say(r, l)) return 0;
  }
  if (r->Detail & rfdDETAIL_STATE) {
    rfxCLQMGR_RECORD *rec = record_of(m);
    if (say(r, state_line(&rec->State))) return 0;
    if (say(r, fmt(" Prev(%-8X) nQmgr(%-8X) nUUID(%-8X) nCh(%-8X) Ascii(%-8X)\n", rec->Prev, rec->nQmgr, rec->nUUID,
                   rec->nCh, rec->Ascii)))
      return 0;
  }
  print_entries(r, m, kQmgrFlags, sizeof kQmgrFlags / sizeof kQmgrFlags[0]);
  return 0;
}

// A subscription holds its cluster name in the object itself, so the cluster filter is a plain
// comparison and no entry chain is walked.
uint32_t dump_clsub(cccWORK *, void *object, void *user) {
  auto *r = static_cast<rfdREQUEST *>(user);
  auto *s = static_cast<rfxCLUSTER_SUB *>(object);
  if ((r->Filter & rfdFILTER_CLUSTER) && !filter_match(r->ClusterFilterLength, r->ClusterFilter, s->Cluster, 48))
    return 0;
  if ((r->Filter & rfdFILTER_UUID) && !filter_match(r->UUIDFilterLength, r->UUIDFilter, s->UUID, 48)) return 0;
  std::string label;
  // Only one label is printed, so the order of the tests decides when several bits are set:
  // SubFlags 0x220 gives "No Ack", because 0x20 is tested before 0x200. The flags detail below
  // lists the rest.
  if (s->SubFlags & 0x04)
    label = "  Q";
  else if (s->SubFlags & 0x10)
    label = "  Qmgr";
  else if (s->SubFlags & 0x08)
    label = "  Uuid";
  else if (s->SubFlags & 0x20)
    label = "  No Ack";
  else if (s->SubFlags & 0x200)
    label = "  Ref";
  else
    label = fmt("  Unknown(0x%X)", s->SubFlags);
  // The live state is not asked for here, so a subscription that is merely live prints no state
  // word.
  uint32_t f = s->CacheFlags;
  if (say(r, fmt("%s(%.48s) %s%s%sSeq(%d)\n", label.c_str(), s->SubName, state_words(f, 1), state_words(f, 2),
                 state_words(f, 3), s->Seq)))
    return 0;
  if (say(r, fmt(" Cluster(%.48s)\n", s->Cluster))) return 0;
  if ((r->Detail & rfdDETAIL_UUID) && say(r, fmt(" UUID(%.48s)\n", s->UUID))) return 0;
  // Both lines go to the callback in one call, so a stop can't fall between the identifier and its
  // times.
  if ((r->Detail & rfdDETAIL_TIMES) &&
      say(r, fmt(" SubID(%-8X %-8X)\n", s->SubID[0], s->SubID[1]) + times_line(s->Exp, s->Upd).substr(0)))
    return 0;
  if (r->Detail & rfdDETAIL_FLAGS) {
    std::string l = flags_line(s->SubFlags, kSubFlags, sizeof kSubFlags / sizeof kSubFlags[0]);
    if (!l.empty() && say(r, l)) return 0;
  }
  return 0;
}

namespace {

// Requests whose connection the calling thread had already: a connect on
// such a thread hands back that connection, which is the caller's to end.
std::mutex g_borrowed_lock;
// Keyed by the request's address, so a request has to be disconnected at the address it was
// connected with. The lock is needed because requests on different threads share the set.
std::set<const rfdREQUEST *> g_borrowed;

// Builds what the other commands need in steps: a connection, a work area, the subpool and then
// the cache. Steps already done are reused through Hconn and pWork. After a failure, whatever was
// obtained stays in the request, so a disconnect is still needed to release it.
uint32_t connect(rfdREQUEST *r) {
  if (r->Hconn == -1) {
    char qm[49] = {};
    // Copies 48 bytes whatever they hold, so when a connection is to be opened the argument must
    // have 48 readable bytes. The extra byte in qm keeps it terminated.
    if (r->Argument != nullptr) std::memcpy(qm, r->Argument, 48);
    KVHCONN hc = 0;
    int32_t cc = 0, reason = 0;
    zrtKVCONN(qm, &hc, &cc, &reason);
    if (cc == KVCC_FAILED) {
      say(r, fmt("KVCONN to Queue Manager '%.48s' failed. Reason=%d\n", qm, reason));
      return static_cast<uint32_t>(reason);
    }
    r->Hconn = static_cast<int32_t>(hc);
    std::lock_guard<std::mutex> g(g_borrowed_lock);
    // A thread that was already connected gets its existing handle back. The other branch erases
    // the key, in case an earlier request at the same address left it there.
    if (reason == KVRC_ALREADY_CONNECTED)
      g_borrowed.insert(r);
    else
      g_borrowed.erase(r);
  }
  if (r->pWork == nullptr) {
    void *mem = nullptr;
    if (xcsGetMem(kComponent, 0, sizeof(cccWORK), xcsGM_ZERO, &mem) != 0) {
      // The result is 2071, or 0 if the operator answers the message with a stop.
      return say(r, "Storage not available.") ? 0 : 2071;
    }
    r->pWork = static_cast<cccWORK *>(mem);
  }
  cccWORK *w = r->pWork;
  // Cleared on each connect, because a work area kept from an earlier connect still holds old
  // values. The fields below must be set after this.
  std::memset(w, 0, sizeof *w);
  std::memcpy(w->EyeCatcher, "RWRK", 4);
  w->pThreadEntry = xihGetThreadEntry();
  // The name is padded with blanks to 48 and has no terminator: "QM1" is stored as three letters
  // and 45 blanks.
  std::memset(w->QMName, ' ', 48);
  if (r->Argument != nullptr) {
    const char *a = static_cast<const char *>(r->Argument);
    for (size_t i = 0; i < 48 && a[i] != 0; ++i) w->QMName[i] = a[i];
  }
  w->hConn = static_cast<uint32_t>(r->Hconn);
  // The system subpool serves until lpiQueryHpool returns the one for this connection, which
  // replaces it before the cache is connected.
  w->Subpool = xcsIC_SYSTEM_SUBPOOL;
  std::memset(&w->Config, 0xFF, sizeof w->Config);
  w->DebugOptions = 1;
  int32_t cc = 0, reason = 0;
  HSUBPOOL sp{};
  lpiQueryHpool(w->hConn, &sp, &cc, &reason);
  if (cc == KVCC_FAILED) {
    say(r, fmt("Failed to access subppool. Reason=%d\n", reason));
    return static_cast<uint32_t>(reason);
  }
  w->Subpool = sp;
  uint32_t rc = rfxConnectCache(w, &r->hCache, 0);
  if (rc != 0) {
    // A null handle makes rfdRepository refuse the commands that need the cache, and makes
    // disconnect skip the cache step.
    r->hCache = nullptr;
    say(r, fmt("Failed to access repository. Reason=%d\n", static_cast<int>(rc)));
    return rc;
  }
  return 0;
}

// Undoes connect in reverse order. The cache goes first because rfxDisconnectCache still needs the
// work area, which is freed last. Parts that are absent are skipped, so a half-finished connect or
// a second disconnect can pass through here.
uint32_t disconnect(rfdREQUEST *r) {
  if (r->hCache != nullptr) rfxDisconnectCache(r->pWork, r->hCache);
  r->hCache = nullptr;
  bool borrowed = false;
  {
    std::lock_guard<std::mutex> g(g_borrowed_lock);
    // Erasing tells in one step whether the connection was borrowed and forgets the request, so a
    // later connect starts afresh.
    borrowed = g_borrowed.erase(r) != 0;
  }
  // Ending a borrowed connection would cut off the caller that opened it. Hconn is still reset to
  // -1 below, so the next connect asks for a handle again.
  if (r->Hconn != -1 && !borrowed) {
    KVHCONN hc = static_cast<KVHCONN>(r->Hconn);
    int32_t cc = 0, reason = 0;
    KVDISC(&hc, &cc, &reason);
  }
  r->Hconn = -1;
  if (r->pWork != nullptr) xcsFreeMem(kComponent, r->pWork);
  r->pWork = nullptr;
  return 0;
}

// Prints the two orderings of the free areas side by side, one row per step. Each free area
// carries a link for both chains, NextOffset and NextSize.
uint32_t free_chain(rfdREQUEST *r) {
  rfxCACHE_HANDLE *h = r->hCache;
  if (say(r, "   FreeOffsetChain                  FreeSizeChain")) return 0;
  if (say(r, "   area          size next          area          size next")) return 0;
  uint32_t a = h->pHeader->FreeOffsetChain, b = h->pHeader->FreeSizeChain;
  uint32_t guard = 0;
  // Goes on until both chains have ended. If one ends first, its text stays empty and its column
  // is filled with blanks.
  while ((a != 0 || b != 0) && ++guard < 10000000) {
    std::string ca, cb;
    if (a != 0) {
      auto *x = at<rfxAREA>(h, a);
      // A link that doesn't resolve to an address in the cache ends the whole table, as nothing
      // beyond it can be followed.
      if (x == nullptr) break;
      ca = fmt("%.8lX  %8ld %.8lX", static_cast<unsigned long>(a), static_cast<long>(x->Size),
               static_cast<unsigned long>(x->NextOffset));
      a = x->NextOffset;
    }
    if (b != 0) {
      auto *y = at<rfxAREA>(h, b);
      if (y == nullptr) break;
      cb = fmt("%.8lX  %8ld %.8lX", static_cast<unsigned long>(b), static_cast<long>(y->Size),
               static_cast<unsigned long>(y->NextSize));
      b = y->NextSize;
    }
    if (say(r, fmt("   %-32s %-32s", ca.c_str(), cb.c_str()))) return 0;
  }
  return 0;
}

// Walks the registration chain and prints a heading for each, then its nonzero slots, six to a
// line.
uint32_t registrations(rfdREQUEST *r) {
  rfxCACHE_HANDLE *h = r->hCache;
  uint32_t guard = 0;
  for (uint32_t l = h->pHeader->Registrations; l != 0 && ++guard < 100000;) {
    auto *g = at<rfxREGISTRATION>(h, l);
    if (g == nullptr) break;
    if (say(r, fmt("@%.8lX PID=%-8ld Max=%-4ld No.=%-4ld Queries=%-4ld\n", static_cast<unsigned long>(l),
                   static_cast<long>(g->Pid), static_cast<long>(g->MaxRegs), static_cast<long>(g->NoRegs),
                   static_cast<long>(g->Queries))))
      return 0;
    std::string line;
    int n = 0;
    // Takes the smaller of the two counts, so the loop stays within the slots the registration
    // has: with MaxRegs 10 and Size 8, eight are read.
    uint32_t max = g->MaxRegs <= g->Size ? g->MaxRegs : g->Size;
    for (uint32_t i = 0; i < max; ++i) {
      if (g->Slots[i] == 0) continue;
      line += fmt("%.8lX ", static_cast<unsigned long>(g->Slots[i]));
      if (++n == 6) {
        if (say(r, line)) return 0;
        line.clear();
        n = 0;
      }
    }
    // Prints the last line when it holds fewer than six slots.
    if (!line.empty() && say(r, line)) return 0;
    l = g->Next;
  }
  return 0;
}

// Applies an answer to a filter field: padded or cut to the width, a "*"
// making a prefix.
void set_filter(const std::string &answer, char *field, int32_t *length, int32_t width) {
  // "PAY*" gives length 3 and a field that reads "PAY*". An answer without a star is padded with
  // blanks and gets the full width as its length, which makes it an exact match.
  std::string v = answer.substr(0, static_cast<size_t>(width));
  v.resize(static_cast<size_t>(width), ' ');
  std::memcpy(field, v.data(), static_cast<size_t>(width));
  size_t star = v.find('*');
  if (star != std::string::npos) {
    *length = static_cast<int32_t>(star);
    // The zero ends the text after the star when the menu prints it. A star in the last position
    // leaves no room for one, and the width in the format ends it instead.
    if (star + 1 < static_cast<size_t>(width)) field[star + 1] = 0;
  } else {
    *length = width;
  }
}

// Shows the menu again after each answer until the operator stops or enters nothing. The
// characters of an answer are applied in turn, so "mQ" turns the manager filter off and then asks
// for a queue filter.
uint32_t set_filters(rfdREQUEST *r) {
  for (;;) {
    auto onoff = [&](uint32_t bit) { return (r->Filter & bit) ? "On " : "Off"; };
    if (say(r, fmt("m/M) %s QMName  [%.48s]\n", onoff(rfdFILTER_QMNAME), r->QMNameFilter)) ||
        say(r, fmt("q/Q) %s Queue   [%.48s]\n", onoff(rfdFILTER_QUEUE), r->QueueFilter)) ||
        say(r, fmt("c/C) %s Channel [%.20s]\n", onoff(rfdFILTER_CHANNEL), r->ChannelFilter)) ||
        say(r, fmt("u/U) %s UUID    [%.48s]\n", onoff(rfdFILTER_UUID), r->UUIDFilter)) ||
        say(r, fmt("l/L) %s Cluster [%.48s]\n", onoff(rfdFILTER_CLUSTER), r->ClusterFilter)) ||
        say(r, fmt("a/A) %s Active Channels\n", onoff(rfdFILTER_ACTIVE))) || say(r, "<  ) All filters off\n"))
      return 0;
    std::string answer;
    if (ask(r, "Enter option character  (lowercase = off,uppercase = on)", &answer) || answer.empty()) return 0;
    for (char c : answer) {
      struct F {
        char lower;
        uint32_t bit;
        const char *name;
        char *field;
        int32_t *length;
        int32_t width;
      } fs[] = {{'m', rfdFILTER_QMNAME, "QMName", r->QMNameFilter, &r->QMNameFilterLength, 48},
                {'q', rfdFILTER_QUEUE, "Queue", r->QueueFilter, &r->QueueFilterLength, 48},
                {'c', rfdFILTER_CHANNEL, "Channel", r->ChannelFilter, &r->ChannelFilterLength, 20},
                {'u', rfdFILTER_UUID, "UUID", r->UUIDFilter, &r->UUIDFilterLength, 48},
                {'l', rfdFILTER_CLUSTER, "Cluster", r->ClusterFilter, &r->ClusterFilterLength, 48}};
      // Clears the switches but leaves the texts, so a filter can be turned on again with its old
      // value.
      if (c == '<') {
        r->Filter = 0;
        continue;
      }
      // The active filter is a switch without text, so it is handled outside the table.
      if (c == 'a') r->Filter &= ~rfdFILTER_ACTIVE;
      if (c == 'A') r->Filter |= rfdFILTER_ACTIVE;
      for (F &f : fs) {
        if (c == f.lower) r->Filter &= ~f.bit;
        if (c == std::toupper(f.lower)) {
          // The bit is set before the text is asked for, so an empty answer turns the filter on
          // with the text it already had.
          r->Filter |= f.bit;
          std::string v;
          if (ask(r, fmt("Enter new %s filter [%.48s]\n", f.name, f.field), &v)) return 0;
          if (!v.empty()) set_filter(v, f.field, f.length, f.width);
        }
      }
    }
  }
}

// Runs the same kind of loop as set_filters, but the options are switches only. Each text in the
// table is itself a format for fmt and must contain exactly one %s.
uint32_t set_detail(rfdREQUEST *r) {
  struct D {
    char lower;
    uint32_t bit;
    const char *text;
  } ds[] = {{'m', rfdDETAIL_QMNAME, "m/M) QMName         %s\n"},     {'q', rfdDETAIL_QUEUE, "q/Q) Queue          %s\n"},
            {'c', rfdDETAIL_CHANNEL, "c/C) Channel        %s\n"},    {'s', rfdDETAIL_STATE, "s/S) State          %s\n"},
            {'l', rfdDETAIL_CLUSTERS, "l/L) Cluster Info   %s\n"},   {'f', rfdDETAIL_FLAGS, "f/F) Flags          %s\n"},
            {'u', rfdDETAIL_UUID, "u/U) UUID           %s\n"},       {'o', rfdDETAIL_OFFSETS, "o/O) Offsets        %s\n"},
            {'a', rfdDETAIL_ATTRIBUTES, "a/A) Attributes     %s\n"}, {'d', rfdDETAIL_DESCRIPTION, "d/D) Description    %s\n"},
            {'t', rfdDETAIL_TIMES, "t/T) Times          %s\n"}};
  for (;;) {
    for (const D &d : ds)
      if (say(r, fmt(d.text, (r->Detail & d.bit) ? "On" : "Off"))) return 0;
    // Shows On only while all 32 bits are set, as ">" leaves them, so turning off a single option
    // changes it to Off.
    if (say(r, fmt("</>) All options    %s\n", r->Detail == 0xFFFFFFFFu ? "On" : "Off"))) return 0;
    std::string answer;
    if (ask(r, "Enter option character  (lowercase = off,uppercase = on)", &answer) || answer.empty()) return 0;
    for (char c : answer) {
      if (c == '<') r->Detail = 0;
      if (c == '>') r->Detail = 0xFFFFFFFFu;
      for (const D &d : ds) {
        if (c == d.lower) r->Detail &= ~d.bit;
        if (c == std::toupper(d.lower)) r->Detail |= d.bit;
      }
    }
  }
}

// Hexadecimal lines of 20 bytes, to the callback or to a file.
bool dump_hex(rfdREQUEST *r, const unsigned char *p, uint32_t link, int32_t length, int fd) {
  // Returns true if the operator stops or a write fails. The address column adds the offset to the
  // starting link, so each line shows where its first byte lies in the cache.
  for (int32_t off = 0; off < length; off += 20) {
    // Holds 77 columns and one more byte, which is a terminator for the callback and becomes a
    // newline for a file.
    char line[78];
    std::memset(line, ' ', 77);
    line[77] = 0;
    char head[16];
    std::snprintf(head, sizeof head, "%.8X", link + static_cast<uint32_t>(off));
    std::memcpy(line, head, 8);
    line[8] = ':';
    for (int i = 0; i < 20 && off + i < length; ++i) {
      char hx[3];
      std::snprintf(hx, sizeof hx, "%02X", p[off + i]);
      // Groups the digits by four bytes with a blank between groups: byte 5 goes to column 10 + 9
      // + 2 = 21. The last byte, 19, ends in column 53, which leaves two blanks before the
      // characters at 56.
      int col = 10 + 9 * (i / 4) + 2 * (i % 4);
      line[col] = hx[0];
      line[col + 1] = hx[1];
      // Unsigned, because isprint takes values from 0 to 255 and a negative char would be outside
      // its range.
      unsigned char c = p[off + i];
      line[56 + i] = std::isprint(c) ? static_cast<char>(c) : '.';
    }
    if (fd >= 0) {
      line[77] = '\n';
      // A short write counts as a failure, just like an error.
      if (write(fd, line, 78) != 78) return true;
    } else if (say(r, line)) {
      return true;
    }
  }
  return false;
}

// Settles the start, the length and the destination in that order, asking for whatever the request
// leaves open, and then calls dump_hex. Link 0 means the cache header and -1 means that no address
// has been given.
uint32_t dump_area(rfdREQUEST *r) {
  rfxCACHE_HANDLE *h = r->hCache;
  int32_t link = r->AreaLink;
  unsigned char *p = nullptr;
  for (;;) {
    if (link == 0) {
      p = reinterpret_cast<unsigned char *>(h->pHeader);
      break;
    }
    if (link != -1) {
      p = at<unsigned char>(h, static_cast<uint32_t>(link));
      if (p != nullptr) break;
    }
    std::string v;
    if (ask(r, "Enter hex offset ", &v)) return 0;
    char *end = nullptr;
    unsigned long x = std::strtoul(v.c_str(), &end, 16);
    // The test for an empty string is needed because strtoul leaves end on the terminator there
    // too and returns 0, which would select the header. "1F4G" is refused because parsing stops at
    // the G.
    if (v.empty() || *end != 0) {
      if (say(r, "Bad hex offset, try again !")) return 0;
      link = -1;
      continue;
    }
    link = static_cast<int32_t>(x);
    // A link that doesn't resolve is only reported here; the top of the loop finds the same null
    // and asks again.
    if (link != 0 && at(h, static_cast<uint32_t>(link)) == nullptr && say(r, "Bad hex offset, try again !")) return 0;
  }
  int32_t length = r->AreaLength;
  bool given = length != -1;
  if (!given) {
    // These are proposals for the prompt below, used when the request gives no length.
    length = link == 0 ? 1024 : 200;
    if (link != 0 && at(h, static_cast<uint32_t>(link) + 4) != nullptr && rfiPointerInCache(h, p + 4)) {
      // An object may begin at the link itself or, when the link points to what precedes it, 0x30
      // bytes on for a queue manager or 0x2C for a queue. The type picks the dump function.
      struct K {
        const char *eye;
        uint32_t off;
        const char *question;
        int type;
      } ks[] = {{"WDR ", 0, "Cluster Queue Manager. Formatted output ? (y/n)", 2},
                {"WDR ", 0x30, "Cluster Queue Manager. Formatted output ? (y/n)", 2},
                {"WQR ", 0, "Cluster Queue. Formatted output ? (y/n)", 1},
                {"WQR ", 0x2C, "Cluster Queue. Formatted output ? (y/n)", 1},
                {"RFSB", 0, "Subscription. Formatted output ? (y/n)", 3}};
      for (const K &k : ks) {
        // The bounds are tested first, so neither the eye-catcher nor the length after it is read
        // outside the cache.
        if (!rfiPointerInCache(h, p + k.off + 12) || std::memcmp(p + k.off, k.eye, 4) != 0) continue;
        std::string v;
        if (ask(r, k.question, &v)) return 0;
        void *obj = p + k.off;
        if (v == "y") {
          if (k.type == 1) dump_clq(r->pWork, obj, r);
          if (k.type == 2) dump_clqmgr(r->pWork, obj, r);
          if (k.type == 3) dump_clsub(r->pWork, obj, r);
          return 0;
        }
        uint32_t len = 0;
        // The object's own length, 8 bytes after the start of its eye-catcher, becomes the
        // proposed length when formatted output is declined. It is copied with memcpy, so the
        // address needs no particular alignment.
        std::memcpy(&len, p + k.off + 8, 4);
        length = static_cast<int32_t>(len);
        break;
      }
    }
  }
  // Tests the last byte of the range, and refuses zero and negative lengths before the address is
  // formed.
  auto inside = [&](int32_t n) { return n > 0 && rfiPointerInCache(h, p + n - 1); };
  // A length from the request is used without a question if it fits. Otherwise the operator is
  // asked until a length fits, and an empty answer accepts the one in brackets.
  while (!given || !inside(length)) {
    std::string v;
    if (ask(r, fmt("Enter Length [%d]", length), &v)) return 0;
    int32_t n = v.empty() ? length : static_cast<int32_t>(std::strtol(v.c_str(), nullptr, 10));
    if (n < 0) {
      if (say(r, "Length can not be negative")) return 0;
      continue;
    }
    if (!inside(n)) {
      if (say(r, "Area extends beyond the end of a cache block")) return 0;
      continue;
    }
    length = n;
    given = true;
  }
  int fd = -1;
  std::string file = r->Argument ? static_cast<const char *>(r->Argument) : "";
  for (;;) {
    // Short output without a file name goes straight to the screen; beyond 3000 bytes the operator
    // has to choose. Answering "screen" selects the callback.
    if (file.empty() && length > 3000) {
      if (ask(r, "Enter filename (or screen for output to screen)", &file)) return 0;
      if (file.empty()) return 0;
    }
    if (file.empty() || file == "screen") break;
    // An existing file is emptied first, and a new one can be read and written by its owner alone.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) break;
    if (say(r, fmt("Can't open file rc(%d)", errno))) return 0;
    file.clear();
    length = length > 3000 ? length : 3001;  // ask again
  }
  dump_hex(r, p, static_cast<uint32_t>(link), length, fd);
  if (fd >= 0) ::close(fd);
  return 0;
}

// Browses the cluster transmission queue and adds up messages and bytes per channel. It needs a
// connection but not the cache.
uint32_t browse_xmitq(rfdREQUEST *r) {
  KVOD od = KVOD_DEFAULT;
  od.Version = 3;
  std::memset(od.ObjectName, ' ', 48);
  // Leaves out the terminator of the constant, so the name stays padded with blanks.
  std::memcpy(od.ObjectName, rfxTRANSMIT_QUEUE, sizeof(rfxTRANSMIT_QUEUE) - 1);
  KVHOBJ q = 0;
  int32_t cc = 0, reason = 0;
  KVHCONN hc = static_cast<KVHCONN>(r->Hconn);
  KVOPEN(hc, &od, 10, &q, &cc, &reason);
  if (cc == KVCC_FAILED) {
    say(r, fmt("KVOPEN of '%.48s' failed. Reason=%d\n", od.ObjectName, reason));
    return 0;
  }
  struct Row {
    char channel[20];
    int32_t msgs;
    int32_t bytes;
  };
  std::vector<Row> rows;
  int32_t options = 0x50;
  for (;;) {
    // The descriptor and options are made anew for each message, so the identifiers returned by
    // one get don't carry over into the next.
    KVMD md = KVMD_DEFAULT;
    md.Version = 2;
    KVGMO gmo = KVGMO_DEFAULT;
    gmo.Version = 2;
    gmo.Options = options;
    gmo.MatchOptions = 3;
    int32_t len = 0;
    // With no buffer and a length of 0, only the descriptor and the message length come back. A
    // result short of KVCC_FAILED, such as a warning, is still counted.
    KVGET(hc, q, &md, &gmo, 0, nullptr, &len, &cc, &reason);
    if (reason == KVRC_NO_MSG_AVAILABLE) break;
    if (cc == KVCC_FAILED) {
      say(r, fmt("KVGET of '%.48s' failed. Reason=%d\n", od.ObjectName, reason));
      break;
    }
    // After the first message bit 0x10 gives way to 0x20, so 0x50 becomes 0x60 and stays that way
    // for the rest of the loop.
    options = (options & ~0x10) | 0x20;
    Row *row = nullptr;
    for (Row &x : rows)
      if (std::memcmp(x.channel, md.CorrelId, 20) == 0) row = &x;
    if (row == nullptr) {
      rows.push_back({});
      // Taken after the insertion, as a growing vector moves its rows. The new row starts with
      // zero counts.
      row = &rows.back();
      std::memcpy(row->channel, md.CorrelId, 20);
    }
    row->msgs++;
    row->bytes += len;
  }
  if (rows.empty()) {
    say(r, "No messages found.");
  } else if (!say(r, "Channel              Msgs  Bytes ") && !say(r, "-------------------- ----- --------")) {
    for (const Row &x : rows)
      if (say(r, fmt("%.20s %5d %8d", x.channel, x.msgs, x.bytes))) break;
  }
  // Reached after a failed get as well, so the queue is closed whenever it was opened.
  KVCLOSE(hc, &q, 0, &cc, &reason);
  return 0;
}

}  // namespace

// Summary, consistency check and dump of everything (repository_summary.cpp).
uint32_t summary(rfdREQUEST *r);
uint32_t check_consistency(rfdREQUEST *r);
uint32_t dump_all(rfdREQUEST *r);

}  // namespace zvo::cluster::dump

using namespace zvo::cluster;
using namespace zvo::cluster::dump;

// Checks the request, then hands it to the function for its command. A caller connects first, runs
// the other commands with the same request, and disconnects last. A missing request or callback
// gives 0 without output, since there is nowhere to write.
extern "C" uint32_t rfdRepository(rfdREQUEST *pRequest) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rfdRepository));
  try {
    rfdREQUEST *r = pRequest;
    if (r == nullptr || r->pfnOutput == nullptr) return tg.exit(0);
    if (r->Version != 1) {
      say(r, "Command Version not supported.");
      return tg.exit(0);
    }
    // Filters and detail only change the request, and the queue browse needs just the connection,
    // so these three run without a cache.
    bool needs_cache = r->Command >= rfdCMD_SUMMARY && r->Command != rfdCMD_SET_FILTERS &&
                       r->Command != rfdCMD_SET_DETAIL && r->Command != rfdCMD_BROWSE_XMITQ;
    // The upper limit lets command numbers beyond the last known one reach the default case, which
    // says that they are not supported.
    if (needs_cache && r->Command <= rfdCMD_BROWSE_XMITQ && (r->hCache == nullptr || r->pWork == nullptr)) {
      say(r, "Failed to access repository. Reason=0\n");
      return tg.exit(0);
    }
    switch (r->Command) {
      case rfdCMD_CONNECT: return tg.exit(connect(r));
      case rfdCMD_DISCONNECT: return tg.exit(disconnect(r));
      case rfdCMD_SUMMARY: return tg.exit(summary(r));
      // The request goes in as the user pointer, which the dump function casts back.
      case rfdCMD_ENUM_CLQ: return tg.exit(rfxEnumCLQ(r->pWork, r->hCache, r->EnumMask, dump_clq, r, 0));
      case rfdCMD_ENUM_CLSUB: return tg.exit(rfxEnumCLSUB(r->pWork, r->hCache, r->EnumMask, dump_clsub, r, 0));
      case rfdCMD_ENUM_CLQMGR: return tg.exit(rfxEnumCLQMGR(r->pWork, r->hCache, r->EnumMask, dump_clqmgr, r, 0));
      // The meaning of Argument depends on the command: here it is the object itself, for connect
      // the queue manager's name and for an area dump the file name.
      case rfdCMD_DUMP_CLQ: return tg.exit(r->Argument ? dump_clq(r->pWork, r->Argument, r) : 0);
      case rfdCMD_DUMP_CLSUB: return tg.exit(r->Argument ? dump_clsub(r->pWork, r->Argument, r) : 0);
      case rfdCMD_DUMP_CLQMGR: return tg.exit(r->Argument ? dump_clqmgr(r->pWork, r->Argument, r) : 0);
      case rfdCMD_FREE_CHAIN: return tg.exit(free_chain(r));
      case rfdCMD_REGISTRATIONS: return tg.exit(registrations(r));
      case rfdCMD_DUMP_AREA: return tg.exit(dump_area(r));
      case rfdCMD_SET_FILTERS: return tg.exit(set_filters(r));
      case rfdCMD_SET_DETAIL: return tg.exit(set_detail(r));
      case rfdCMD_CHECK: return tg.exit(check_consistency(r));
      case rfdCMD_DUMP_ALL: return tg.exit(dump_all(r));
      case rfdCMD_BROWSE_XMITQ: return tg.exit(r->Hconn == -1 ? 0 : browse_xmitq(r));
      default: say(r, "Command not supported."); return tg.exit(0);
    }
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(0))
}
