// The channel exits of a session: the definition's exit lists unpacked
// into the session, each exit loaded by name and called with INIT and
// TERM, and the checks every exit answer goes through.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "lib/common/trace_guard.h"
#include "lib/mca/exits_internal.h"
#include "zvo/cs.h"
#include "zvo/lpi.h"

namespace zvo::mca::exits {
namespace {

constexpr uint32_t kExitLoadOptions = 0x40000u;
// The default destination of a message shown at once.
constexpr uint32_t kShowDefault = xcsDEST_DEFAULT;

const int32_t Zero = 0;

// Takes a block from the work and fills every byte with fill. On failure it returns null and
// leaves the reason in rc, so callers test the pointer first and then report rc.
void *owned(cccWORK *work, uint32_t function, uint32_t size, uint32_t *rc, int fill) {
  void *p = nullptr;
  *rc = cccGetMem(work, kComponent, function, size, 0, &p);
  if (*rc != 0) return nullptr;
  std::memset(p, fill, size);
  return p;
}

// Accepts an already null block and sets the caller's pointer to null afterwards, so a second call
// on the same pointer does nothing.
void free_owned(cccWORK *work, void **block) {
  if (*block != nullptr) cccFreeMemOwner(work, work, kComponent, block);
  *block = nullptr;
}

// Gives the length without trailing blanks and nulls by counting back from the end; blanks inside
// the text stay, and a field of nothing but blanks gives 0.
size_t trimmed(const char *p, size_t n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return n;
}

}  // namespace

// Passes each text with its explicit length, because the name fields are blank-padded and need not
// end in a null. Returning code lets a caller record and return in one statement.
uint32_t record(cccWORK *work, uint32_t code, int32_t rc1, int32_t rc2, std::string_view t1, std::string_view t2,
                std::string_view t3) {
  rrxError(&work->ErrorBlock, code, rc1, rc2, static_cast<int32_t>(t1.size()), t1.data(),
           static_cast<int32_t>(t2.size()), t2.data(), static_cast<int32_t>(t3.size()), t3.data());
  return code;
}

void report_now(cccWORK *work) { rrxReportError(work->Subpool, &work->ErrorBlock, kShowDefault); }

// The view covers the full 20 characters of the field, padding included, and is empty when there
// is no session or no definition.
std::string_view channel_name(const RSES *sess) {
  if (sess != nullptr && sess->pChannelDef != nullptr) return {sess->pChannelDef->ChannelName, 20};
  return {};
}

uint32_t exit_failed(cccWORK *work, const char *exit_name, const CXP *cxp) {
  return record(work, kRcExitFailed, cxp->ExitKind, cxp->CallReason, exit_name_text(exit_name),
                channel_name(work->pSess));
}

// Two errors are raised in order: the first names the faulty response and is shown at once, which
// clears the error block; the second is then left pending there for the caller, matching the
// returned code. The checks below follow the same pattern.
uint32_t bad_response(cccWORK *work, const char *exit_name, const CXP *cxp) {
  record(work, kRcBadResponse, cxp->Response, 0, exit_name_text(exit_name));
  report_now(work);
  return exit_failed(work, exit_name, cxp);
}

// Builds a view into storage owned by the session and the definition; nothing is copied, so a
// Chain is valid only while both stay in place. With no entries unpacked, defined stays 0 and
// loops over the chain do nothing.
Chain chain(RSES *sess, rrxCHANNEL_DEF *def, ChainKind kind) {
  Chain c;
  if (sess == nullptr || def == nullptr) return c;
  static constexpr int32_t kKinds[] = {rriXK_MESSAGE, rriXK_SEND, rriXK_RECEIVE};
  c.exit_kind = kKinds[kind];
  // A negative count in the definition is taken as 0, so it can neither move the names pointer
  // backwards nor give a negative chain length.
  const int32_t counts[] = {std::max(def->MsgExitsDefined, 0), std::max(def->SendExitsDefined, 0),
                            std::max(def->ReceiveExitsDefined, 0)};
  rriEXIT_ENTRY *heads[] = {sess->pMsgExits, sess->pSendExits, sess->pRcvExits};
  uint16_t *actives[] = {&sess->MsgExitCount, &sess->SendExitCount, &sess->RcvExitCount};
  char *singles[] = {def->MsgExit, def->SendExit, def->RcvExit};
  char *single_data[] = {def->MsgData, def->SendData, def->RcvData};
  // These are set before the test for missing blocks, so the active count and the single-exit
  // fields can be reached even when the chain has no entries.
  c.active = actives[kind];
  c.single_name = singles[kind];
  c.single_data = single_data[kind];
  if (sess->pExitNames == nullptr || sess->pExitEntries == nullptr || heads[kind] == nullptr) return c;
  // The names block holds each chain's names, then its data items, in the
  // order message, send, receive.
  char *p = static_cast<char *>(sess->pExitNames);
  // Steps over the chains that come first, at 128 + 32 bytes an exit. With two message exits
  // defined, the send chain's names start at 2 x 160 = 320. This relies on the definition's counts
  // being the ones rriParseExits used to lay out the block.
  for (int k = 0; k < kind; ++k) p += static_cast<size_t>(counts[k]) * (kNameLength + kDataLength);
  c.entries = heads[kind];
  c.defined = counts[kind];
  c.names = p;
  c.data = p + static_cast<size_t>(c.defined) * kNameLength;
  return c;
}

// All fields not set here start as zero. The partner name stays blank, not null, until the session
// knows the remote queue manager.
CXP fresh_cxp(const RSES *sess, int32_t kind, int32_t reason) {
  CXP x{};
  std::memcpy(x.EyeCatcher, rriCXP_EYECATCHER, 4);
  x.Version = rriCXP_VERSION;
  x.ExitIndex = 1;
  x.ExitKind = kind;
  x.CallReason = reason;
  std::memset(x.PartnerQMgr, ' ', sizeof x.PartnerQMgr);
  if (sess != nullptr) {
    if (sess->RemoteQMgr[0] != '\0') std::memcpy(x.PartnerQMgr, sess->RemoteQMgr, sizeof x.PartnerQMgr);
    x.FapLevel = sess->FapLevel;
    x.Capabilities = (sess->Flags2 & rriID2_DIST_LISTS) != 0 ? rriXCAP_DIST_LISTS : 0;
  }
  return x;
}

// The entry's own-buffer length and address are passed by reference, so a buffer the exit supplies
// is remembered in its entry from one call to the next.
void call_exit(cccWORK *work, rriEXIT_ENTRY *entry, CXP *cxp, rrxCHANNEL_DEF *def, int32_t *data_length,
               int32_t *agent_length, void *agent_buffer) {
  TraceGuard tg(zvo::fn20::id(zvo::fn20::CallExit), work->pThreadEntry);
  auto fn = reinterpret_cast<rriEXIT_FN>(entry->pEntry);
  fn(cxp, def, data_length, agent_length, agent_buffer, &entry->OwnBufferLength, &entry->pOwnBuffer);
  tg.exit(static_cast<uint32_t>(cxp->Response));
}

// The limit depends on whose buffer the exit chose. A length of 5000 with an agent buffer of 4096
// and an exit buffer of 8192 passes when rriX2_USE_EXIT_BUFFER is set and fails with
// kRcOverAgentBuffer when it is not. A length equal to the limit passes, and so does 0.
uint32_t CheckExitLengths(cccWORK *work, const char *exit_name, const CXP *cxp, int32_t data_length,
                          int32_t agent_length, int32_t exit_length) {
  if (data_length < 0) {
    record(work, kRcNegativeLength, data_length, 0, exit_name_text(exit_name));
  } else if ((cxp->Response2 & rriX2_USE_EXIT_BUFFER) != 0) {
    if (data_length <= exit_length) return 0;
    record(work, kRcOverExitBuffer, data_length, exit_length, exit_name_text(exit_name));
  } else {
    if (data_length <= agent_length) return 0;
    record(work, kRcOverAgentBuffer, data_length, agent_length, exit_name_text(exit_name));
  }
  report_now(work);
  return exit_failed(work, exit_name, cxp);
}

uint32_t CheckExitBuffer(cccWORK *work, const char *exit_name, const CXP *cxp, const void *exit_buffer) {
  if (exit_buffer != nullptr) return 0;
  record(work, kRcNoExitBuffer, 0, 0, exit_name_text(exit_name));
  report_now(work);
  return exit_failed(work, exit_name, cxp);
}

// Each call reason has its own set of permitted bits, and one bit outside the set rejects the
// whole answer. Reasons not listed, INIT and TERM among them, permit none, so Response2 must then
// be 0.
uint32_t CheckExitResponse2(cccWORK *work, const char *exit_name, const CXP *cxp) {
  int32_t allowed = 0;
  switch (cxp->CallReason) {
    case rriXR_MESSAGE:
      allowed = 0x1F;
      break;
    case rriXR_TRANSMISSION:
      allowed = rriX2_USE_EXIT_BUFFER | rriX2_CONTINUE_CHAIN | rriX2_STOP_CHAIN;
      break;
    case rriXR_SEC_MSG:
    case rriXR_INIT_SEC:
    case rriXR_RETRY:
      allowed = rriX2_USE_EXIT_BUFFER;
      break;
    default:
      break;
  }
  const int32_t r2 = cxp->Response2;
  // The two user id bits exclude each other, as do the two chain bits, even where the mask permits
  // both.
  const bool both_ids = (r2 & rriX2_DEFAULT_USERID) != 0 && (r2 & rriX2_MSG_USERID) != 0;
  const bool both_chain = (r2 & rriX2_CONTINUE_CHAIN) != 0 && (r2 & rriX2_STOP_CHAIN) != 0;
  if ((r2 & ~allowed) == 0 && !both_ids && !both_chain) return 0;
  record(work, kRcBadResponse2, r2, 0, exit_name_text(exit_name));
  report_now(work);
  return exit_failed(work, exit_name, cxp);
}

// Taken before an exit is called, so that TidyMCAUser can tell afterwards which of the user fields
// the exit changed.
void SaveMCAUser(rriMCAUSER_SAVE *save, rrxCHANNEL_DEF *def) {
  std::memcpy(save->McaUser, def->McaUser, 12);
  save->LongMcaUserLen = def->LongMcaUserLen;
  // Keeps the address as well as the text, so that an exit which points to a different long user
  // id is noticed even if the characters are the same.
  save->LongMcaUserPtr = def->LongMcaUser;
  std::memcpy(save->LongMcaUser, def->LongMcaUser, 64);
  std::memcpy(save->McaSecurityId, def->McaSecurityId, 40);
}

// Brings the short and long user ids back into agreement after an exit. A changed long id wins
// over a changed short one; if only the short id changed, the long one is rebuilt from it; if
// neither changed, nothing is touched.
void TidyMCAUser(const rriMCAUSER_SAVE *save, rrxCHANNEL_DEF *def, const char *long_ptr) {
  const int32_t len = def->LongMcaUserLen;
  // The range test on len comes before the compare, which keeps memcmp within the 64 saved bytes.
  const bool long_unchanged = long_ptr == save->LongMcaUserPtr && len == save->LongMcaUserLen && len >= 0 &&
                              len <= 64 && std::memcmp(long_ptr, save->LongMcaUser, static_cast<size_t>(len)) == 0;
  auto clear_security_id = [&] {
    // A security id the exit left alone belonged to the previous user, so it is zeroed once the
    // user changes. One the exit set itself differs from the saved copy and is kept.
    if (std::memcmp(def->McaSecurityId, save->McaSecurityId, 40) == 0) std::memset(def->McaSecurityId, 0, 40);
  };
  if (long_unchanged) {
    if (std::memcmp(def->McaUser, save->McaUser, 12) == 0) return;
    // A short id of "bob" padded to 12 gives n = 3: the long field becomes "bob" followed by
    // blanks, with length 3.
    size_t n = trimmed(def->McaUser, 12);
    std::memset(def->LongMcaUser, ' ', 64);
    std::memcpy(def->LongMcaUser, def->McaUser, n);
    def->LongMcaUserLen = static_cast<int32_t>(n);
    clear_security_id();
    return;
  }
  // The exit named another long user id: it becomes the MCA user, as far
  // as the short field can hold it.
  size_t n = len <= 0 || long_ptr == nullptr ? 0 : std::min<size_t>(static_cast<size_t>(len), 12);
  char id[12];
  // Copied aside first because long_ptr may be the definition's own LongMcaUser, as it is when
  // rriInitExit calls, and the blanking below would wipe the source.
  if (n > 0) std::memcpy(id, long_ptr, n);
  n = trimmed(id, n);
  std::memset(def->LongMcaUser, ' ', 64);
  std::memcpy(def->LongMcaUser, id, n);
  def->LongMcaUserLen = static_cast<int32_t>(n);
  clear_security_id();
  std::memset(def->McaUser, ' ', 12);
  const void *at = std::memchr(def->LongMcaUser, '@', 12);
  size_t short_len = at != nullptr ? static_cast<size_t>(static_cast<const char *>(at) - def->LongMcaUser) : 12;
  std::memcpy(def->McaUser, def->LongMcaUser, short_len);
}

// Splits a name of the form library(function), loads the library and looks up the function. A
// blank name is no error: it returns 0 with the entry marked neither active nor loaded, and later
// INIT and TERM calls pass over it.
uint32_t LoadExit(cccWORK *work, const char *exit_name, rriEXIT_ENTRY *entry) {
  entry->Active = entry->Loaded = 0;
  if (!names_exit(exit_name)) return 0;
  // A name that fills the whole field has no null at its end, so the search for one is bounded by
  // the field length.
  std::string_view field(exit_name, strnlen(exit_name, kNameLength));
  std::string library, point;
  if (size_t open = field.find('('); open != std::string_view::npos) {
    library = std::string(field.substr(0, open));
    std::string_view rest = field.substr(open + 1);
    // For "mylib(Entry )" this gives library "mylib" and point "Entry" once trailing blanks go. If
    // the closing bracket is missing, the rest of the field is taken. Without an opening bracket
    // the library ends at the first blank and point stays empty.
    point = std::string(rest.substr(0, rest.find(')')));
    while (!point.empty() && point.back() == ' ') point.pop_back();
  } else {
    library = std::string(field.substr(0, field.find(' ')));
  }
  while (!library.empty() && library.back() == ' ') library.pop_back();
  // A library is found only where the common services look for exits: the
  // configured directory, or a full path given in the definition.
  HLIB h = 0;
  uint32_t rc = xcsLoadFunction(library.c_str(), work->Subpool, nullptr, &h, kExitLoadOptions);
  if (rc == 0) {
    // Stored before the function is looked up, because the unload pass of rriTermExit goes by this
    // handle alone; a library whose function was not found can still be unloaded.
    entry->hLibrary = h;
    void *fn = nullptr;
    rc = xcsQueryProcAddr(h, point.c_str(), &fn);
    if (rc == 0 && fn == nullptr) rc = kRcNotLoaded;
    if (rc == 0) {
      entry->pEntry = reinterpret_cast<void (*)(void)>(fn);
      entry->Active = entry->Loaded = 1;
      return 0;
    }
  }
  // Without a session status nothing is recorded, and only the quiet code tells the caller of the
  // failure.
  if (work->pSess == nullptr || work->pSess->pStatus == nullptr) return kRcNotLoadedQuiet;
  return record(work, kRcNotLoaded, static_cast<int32_t>(rc), 0, channel_name(work->pSess), exit_name_text(exit_name));
}

namespace {

// Does nothing without a connection. The outcome of the call is not handed back, so callers carry
// on the same way whatever it was.
void trust(cccWORK *work, int32_t function) {
  if (work->hConn == cccNO_CONNECTION) return;
  lpiCONNECT_BLOCK block = LPI_CONNECT_BLOCK_DEFAULT;
  const bool server_connection = work->pSess != nullptr && work->pSess->SessType == rriST_SVRCONN;
  // Only turning on for a server-connection session uses option 1; turning off, and every other
  // session type, uses 7.
  block.Options = function == LPI_ALTER_ON && server_connection ? 1 : 7;
  int32_t cc = 0, reason = 0;
  lpiSPIAlter(work->hConn, function, &block, &cc, &reason);
}

}  // namespace

void TrustOff(cccWORK *work) { trust(work, LPI_ALTER_OFF); }
void TrustOn(cccWORK *work) { trust(work, LPI_ALTER_ON); }

}  // namespace zvo::mca::exits

using namespace zvo::mca::exits;

namespace {

// Without a work block there is no error block to write to, so the code is only returned.
uint32_t bad_block(cccWORK *work) {
  return work != nullptr ? record(work, 0x20809700u) : 0x20809700u;
}

// The lists of one chain read from the packed form: names, then data items.
struct Unpacked {
  // For each chain kind, names[k][i] and data[k][i] belong to the same exit, and both vectors keep
  // the same length, which count[k] repeats.
  std::vector<std::string> names[3], data[3];
  int32_t count[3] = {0, 0, 0};
};

// Reads the six packed lists: each item ended by 0x02, each list by 0x01.
// An empty name takes no entry and skips the data item in its place.
// Reading stops where the lists end early, keeping what was counted.
void unpack(const unsigned char *p, size_t len, Unpacked *u) {
  size_t at = 0;
  // An item is added only when its 0x02 is read, so characters left over at a list end or at the
  // end of the input are dropped. The result is true only if the list's own 0x01 was found.
  auto read_list = [&](std::vector<std::string> *items) -> bool {
    std::string cur;
    while (at < len) {
      unsigned char c = p[at++];
      if (c == rrxEXIT_LIST_END) return true;
      if (c == rrxEXIT_ITEM_END) {
        items->push_back(cur);
        cur.clear();
      } else {
        cur.push_back(static_cast<char>(c));
      }
    }
    return false;
  };
  for (int k = 0; k < 3; ++k) {
    std::vector<std::string> names, data;
    bool whole = read_list(&names);
    if (whole) whole = read_list(&data);
    // Pairing uses the position before empty names are removed. Names A, empty, B with data x, y,
    // z give A with x and B with z; y is dropped. A name with no data item gets an empty one.
    for (size_t i = 0; i < names.size(); ++i) {
      if (names[i].empty()) continue;
      u->names[k].push_back(names[i]);
      u->data[k].push_back(i < data.size() ? data[i] : std::string());
    }
    u->count[k] = static_cast<int32_t>(u->names[k].size());
    if (!whole) return;
  }
}

// Text longer than the slot is cut, and a full slot carries no null, so readers must go by the
// slot length.
void put_padded(char *slot, size_t n, const std::string &s) {
  std::memset(slot, ' ', n);
  std::memcpy(slot, s.data(), std::min(n, s.size()));
}

// Calls INIT of one chain's exits.
uint32_t init_chain(cccWORK *work, rrxCHANNEL_DEF *def, ChainKind kind, CXP *cxp) {
  // Runs in chain order and stops at the first failure, so the later exits of the chain get no
  // INIT. The one cxp passes through all of them, which means a value such as a changed FapLevel
  // is seen by the next exit.
  Chain c = chain(work->pSess, def, kind);
  cxp->ExitKind = c.exit_kind;
  for (int32_t i = 0; i < c.defined; ++i) {
    rriEXIT_ENTRY *e = &c.entries[i];
    show_exit(c, i);
    // Must come before rriInitExit, which fills the block's user data from the entry, not from the
    // names block.
    std::memcpy(e->UserData, exit_data(c, i), kDataLength);
    cxp->ExitIndex = i + 1;
    cxp->ReservedSpace = 0;
    uint32_t rc = rriInitExit(work, exit_name(c, i), cxp, e);
    if (kind == kSend && e->Loaded) {
      // The entry keeps its own share, since term_chain shows it to the exit again at TERM, while
      // the session adds the shares up: exits asking for 16 and 8 raise SendExitReserve by 24.
      e->ReservedSpace = cxp->ReservedSpace;
      if (cxp->ReservedSpace > 0) work->pSess->SendExitReserve += static_cast<uint32_t>(cxp->ReservedSpace);
    }
    if (rc != 0) return rc;
  }
  return 0;
}

// TERM or unload of one chain's exits.
void term_chain(cccWORK *work, rrxCHANNEL_DEF *def, ChainKind kind, CXP *cxp, uint32_t pass) {
  Chain c = chain(work->pSess, def, kind);
  cxp->ExitKind = c.exit_kind;
  for (int32_t i = 0; i < c.defined; ++i) {
    rriEXIT_ENTRY *e = &c.entries[i];
    show_exit(c, i);
    cxp->ExitIndex = i + 1;
    if (kind == kSend) cxp->ReservedSpace = e->ReservedSpace;
    if (rriTermExit(work, exit_name(c, i), cxp, e, pass) != 0) report_now(work);
  }
}

}  // namespace

// Must run before rriInitExits, which finds the chains through the pointers and counts set here.
// The session's blocks hold the entries and names; the definition receives the counts that chain()
// later uses to find its way through them.
extern "C" ZVO_API uint32_t rriParseExits(rrxCHANNEL_DEF *pDef, cccWORK *pWork) {
  zvo::TraceGuard tg(zvo::traceId(kComponent, zvo::fn20::rriParseExits),
                     pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pDef == nullptr || pWork->pSess == nullptr) return tg.exit(bad_block(pWork));
  try {
    RSES *s = pWork->pSess;
    // Entries already present mean the lists were unpacked earlier; doing it again would replace
    // blocks that may hold loaded exits.
    if (s->pExitEntries != nullptr) return tg.exit(0);
    if (uint32_t rc = rriClusterFields(pDef, pWork); rc != 0) return tg.exit(rc);
    s->MsgExitCount = s->SendExitCount = s->RcvExitCount = 0;
    Unpacked u;
    // The packed lists follow the fixed part of the definition, and the length is capped so that
    // no more than rrxEXIT_LISTS_MAX bytes are read.
    const uint32_t lists = std::min(pDef->ExitListsLen, rrxEXIT_LISTS_MAX);
    if (lists > 0) unpack(reinterpret_cast<const unsigned char *>(pDef) + rrxCHANNEL_DEF_FIXED, lists, &u);
    const uint32_t n = static_cast<uint32_t>(u.count[0] + u.count[1] + u.count[2]);
    if (n > 0) {
      uint32_t rc = 0;
      // The zero fill matters: Loaded, Active and hLibrary start as 0, so an entry that is never
      // loaded is skipped by INIT, TERM and unload.
      void *entries = owned(pWork, kMemExitBlocks, n * kEntryLength, &rc, 0);
      if (entries == nullptr) return tg.exit(record(pWork, rc));
      void *names = owned(pWork, kMemExitBlocks, n * (kNameLength + kDataLength), &rc, ' ');
      if (names == nullptr) {
        // The session's pointers are set only once both blocks exist, so a failure here leaves the
        // session as if it had no exits.
        free_owned(pWork, &entries);
        return tg.exit(record(pWork, rc));
      }
      s->pExitEntries = entries;
      s->pExitNames = names;
      auto *e = static_cast<rriEXIT_ENTRY *>(entries);
      s->pMsgExits = e;
      // All three chains share one array. With counts 2, 1 and 0 the message exits start at index
      // 0, the send exit is at 2, and the receive head points just past the end, which does no
      // harm as its count is 0.
      s->pSendExits = e + u.count[0];
      s->pRcvExits = e + u.count[0] + u.count[1];
      char *p = static_cast<char *>(names);
      for (int k = 0; k < 3; ++k) {
        for (size_t i = 0; i < u.names[k].size(); ++i) put_padded(p + i * kNameLength, kNameLength, u.names[k][i]);
        p += static_cast<size_t>(u.count[k]) * kNameLength;
        for (size_t i = 0; i < u.data[k].size(); ++i) put_padded(p + i * kDataLength, kDataLength, u.data[k][i]);
        p += static_cast<size_t>(u.count[k]) * kDataLength;
      }
      s->MsgExitCount = static_cast<uint16_t>(u.count[0]);
      s->SendExitCount = static_cast<uint16_t>(u.count[1]);
      s->RcvExitCount = static_cast<uint16_t>(u.count[2]);
    }
    // Clears what the single-exit fields held before; rriInitExits and show_exit fill them again
    // from the names block.
    for (char *f : {pDef->MsgExit, pDef->SendExit, pDef->RcvExit}) std::memset(f, ' ', kNameLength);
    for (char *f : {pDef->MsgData, pDef->SendData, pDef->RcvData}) std::memset(f, ' ', kDataLength);
    // These count the exits defined and set the layout of the blocks. The session's counts start
    // equal but fall as exits are suppressed, so the two must not be exchanged.
    pDef->MsgExitsDefined = u.count[0];
    pDef->SendExitsDefined = u.count[1];
    pDef->ReceiveExitsDefined = u.count[2];
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(bad_block(pWork)))
}

// Calls one exit with INIT and applies its answer to the entry, the definition and the session. An
// entry that is not loaded counts as success.
extern "C" ZVO_API uint32_t rriInitExit(cccWORK *pWork, const char *pExitName, CXP *pCxp, rriEXIT_ENTRY *pEntry) {
  if (pWork == nullptr || pExitName == nullptr || pCxp == nullptr || pEntry == nullptr) return bad_block(pWork);
  if (!pEntry->Loaded) return 0;
  RSES *s = pWork->pSess;
  pEntry->OwnBufferLength = 0;
  pEntry->pOwnBuffer = nullptr;
  // The block is reused from exit to exit, so the previous exit's answer, user area and reserve
  // are cleared before the call.
  pCxp->Response = pCxp->Response2 = pCxp->FeedbackCode = 0;
  std::memset(pCxp->UserArea, 0, sizeof pCxp->UserArea);
  pCxp->ReservedSpace = 0;
  std::memcpy(pCxp->UserData, pEntry->UserData, sizeof pCxp->UserData);
  rrxCHANNEL_DEF *def = s != nullptr ? s->pChannelDef : nullptr;
  rriMCAUSER_SAVE save{};
  if (def != nullptr) SaveMCAUser(&save, def);
  int32_t zero_length = 0;
  call_exit(pWork, pEntry, pCxp, def, &zero_length, const_cast<int32_t *>(&Zero), nullptr);
  // Saved before the answer is checked, so the exit gets its own area back at TERM even if its
  // INIT answer is refused.
  std::memcpy(pEntry->UserArea, pCxp->UserArea, sizeof pEntry->UserArea);
  if (uint32_t rc = CheckExitResponse2(pWork, pExitName, pCxp); rc != 0) return rc;
  if (def != nullptr) TidyMCAUser(&save, def, def->LongMcaUser);
  switch (pCxp->Response) {
    case rriXC_OK:
      if (pCxp->ReservedSpace < 0) {
        record(pWork, kRcBadReserve, pCxp->ReservedSpace, 0, exit_name_text(pExitName));
        report_now(pWork);
        return exit_failed(pWork, pExitName, pCxp);
      }
      break;
    case rriXC_SUPPRESS_FUNCTION:
    case rriXC_CLOSE_CHANNEL:
      return record(pWork, kRcClosed, 0, 0, channel_name(s), exit_name_text(pExitName));
    // The exit asks not to be called again: it goes inactive but stays loaded, and INIT still
    // succeeds.
    case rriXC_SUPPRESS_EXIT:
      pEntry->Active = 0;
      if (s != nullptr) {
        uint16_t *counts[] = {&s->MsgExitCount, &s->SendExitCount, &s->RcvExitCount};
        int k = pCxp->ExitKind - rriXK_MESSAGE;
        // The distance from rriXK_MESSAGE picks the count. The range test keeps other kinds from
        // indexing outside the array, and the test for 0 keeps the unsigned count from wrapping
        // round to 65535.
        if (k >= 0 && k < 3 && *counts[k] > 0) --*counts[k];
      }
      break;
    default:
      return bad_response(pWork, pExitName, pCxp);
  }
  // An exit can lower the session's level but not raise it: with the session at 10, an answer of 8
  // sets 8, while 12 or 0 changes nothing.
  if (s != nullptr && pCxp->FapLevel > 0 && pCxp->FapLevel < s->FapLevel) s->FapLevel = static_cast<uint8_t>(pCxp->FapLevel);
  return 0;
}

// Loads every exit before the first INIT, so a library that cannot be loaded ends the start before
// any exit has run. INIT then goes to the message, send and receive chains, then to the security
// exit and the retry exit. The first failure is returned, and exits loaded by then stay loaded.
extern "C" ZVO_API uint32_t rriInitExits(rrxCHANNEL_DEF *pDef, cccWORK *pWork) {
  zvo::TraceGuard tg(zvo::traceId(kComponent, zvo::fn20::rriInitExits),
                     pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pDef == nullptr || pWork->pSess == nullptr) return tg.exit(bad_block(pWork));
  try {
    RSES *s = pWork->pSess;
    TrustOff(pWork);
    // The destructor turns the setting back on at every way out after this point, early returns
    // and exceptions included.
    struct TrustBack {
      cccWORK *w;
      ~TrustBack() { TrustOn(w); }
    } trust_back{pWork};
    for (ChainKind k : {kMessage, kSend, kReceive}) {
      Chain c = chain(s, pDef, k);
      for (int32_t i = 0; i < c.defined; ++i)
        if (uint32_t rc = LoadExit(pWork, c.names + static_cast<size_t>(i) * kNameLength, &c.entries[i]); rc != 0)
          return tg.exit(rc);
    }
    if (uint32_t rc = LoadExit(pWork, pDef->ScyExit, &s->SecExit); rc != 0) return tg.exit(rc);
    std::memcpy(s->SecExit.UserData, pDef->ScyData, sizeof s->SecExit.UserData);
    // Only receiver and requester channels load a message-retry exit; for other types RetryExit is
    // left as it was.
    if (pDef->ChlType == rrxCHLTYPE_RCVR || pDef->ChlType == rrxCHLTYPE_RQSTR) {
      if (uint32_t rc = LoadExit(pWork, pDef->MrExit, &s->RetryExit); rc != 0) return tg.exit(rc);
      std::memcpy(s->RetryExit.UserData, pDef->MrData, sizeof s->RetryExit.UserData);
    }
    CXP cxp = fresh_cxp(s, 0, rriXR_INIT);
    // A chain of one exit shows it in the definition's single-exit fields.
    for (ChainKind k : {kMessage, kSend, kReceive}) {
      Chain c = chain(s, pDef, k);
      // Data must be copied here because show_exit copies only the name when a chain has a single
      // exit.
      if (c.defined == 1) {
        std::memcpy(c.single_name, c.names, kNameLength);
        std::memcpy(c.single_data, c.data, kDataLength);
      }
    }
    for (ChainKind k : {kMessage, kSend, kReceive})
      if (uint32_t rc = init_chain(pWork, pDef, k, &cxp); rc != 0) return tg.exit(rc);
    if (s->SecExit.Active) {
      cxp.ExitKind = rriXK_SECURITY;
      cxp.ExitIndex = 1;
      if (uint32_t rc = rriInitExit(pWork, pDef->ScyExit, &cxp, &s->SecExit); rc != 0) return tg.exit(rc);
    }
    if (s->RetryExit.Active) {
      cxp.ExitKind = rriXK_MSG_RETRY;
      cxp.ExitIndex = 1;
      if (uint32_t rc = rriInitExit(pWork, pDef->MrExit, &cxp, &s->RetryExit); rc != 0) return tg.exit(rc);
    }
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(bad_block(pWork)))
}

// Pass 0 calls the exit with TERM; any other pass unloads its library and resets the entry. The
// unload goes by the handle and not by Loaded, and clearing the handle makes a repeated unload
// harmless.
extern "C" ZVO_API uint32_t rriTermExit(cccWORK *pWork, const char *pExitName, CXP *pCxp, rriEXIT_ENTRY *pEntry,
                                        uint32_t Pass) {
  if (pWork == nullptr || pExitName == nullptr || pCxp == nullptr || pEntry == nullptr) return bad_block(pWork);
  if (Pass != 0) {
    if (pEntry->hLibrary != 0) xcsUnloadFunction(pEntry->hLibrary);
    pEntry->hLibrary = 0;
    pEntry->Loaded = pEntry->Active = 0;
    pEntry->pEntry = nullptr;
    return 0;
  }
  if (!pEntry->Loaded) return 0;
  // Gives the exit back the user data and area kept in its entry, since the shared block still
  // holds those of the exit called before it.
  std::memcpy(pCxp->UserData, pEntry->UserData, sizeof pCxp->UserData);
  std::memcpy(pCxp->UserArea, pEntry->UserArea, sizeof pCxp->UserArea);
  pCxp->Response = pCxp->Response2 = pCxp->FeedbackCode = 0;
  RSES *s = pWork->pSess;
  int32_t zero_length = 0;
  call_exit(pWork, pEntry, pCxp, s != nullptr ? s->pChannelDef : nullptr, &zero_length, const_cast<int32_t *>(&Zero),
            nullptr);
  std::memcpy(pEntry->UserArea, pCxp->UserArea, sizeof pEntry->UserArea);
  if (uint32_t rc = CheckExitResponse2(pWork, pExitName, pCxp); rc != 0) return rc;
  if (pCxp->Response != rriXC_OK) return bad_response(pWork, pExitName, pCxp);
  return 0;
}

// Every path hands back 0; failures of single exits are shown through report_now instead. Without
// a session, a status or a definition there is nothing to end.
extern "C" ZVO_API uint32_t rriTermExits(cccWORK *pWork) {
  zvo::TraceGuard tg(zvo::traceId(kComponent, zvo::fn20::rriTermExits),
                     pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pWork->pSess == nullptr) return tg.exit(0);
  try {
    RSES *s = pWork->pSess;
    rrxCHANNEL_DEF *def = s->pChannelDef;
    if (s->pStatus == nullptr || def == nullptr) return tg.exit(0);
    TrustOff(pWork);
    const bool sec_active = s->SecExit.Active != 0, retry_active = s->RetryExit.Active != 0;
    // Two full passes, so that every TERM call is made while all the libraries are still loaded;
    // the second pass then unloads them.
    for (uint32_t pass = 0; pass < 2; ++pass) {
      CXP cxp = fresh_cxp(s, 0, rriXR_TERM);
      for (ChainKind k : {kMessage, kSend, kReceive}) term_chain(pWork, def, k, &cxp, pass);
      cxp.ExitIndex = 1;
      if (sec_active) {
        cxp.ExitKind = rriXK_SECURITY;
        if (rriTermExit(pWork, def->ScyExit, &cxp, &s->SecExit, pass) != 0) report_now(pWork);
      }
      if (retry_active) {
        cxp.ExitKind = rriXK_MSG_RETRY;
        if (rriTermExit(pWork, def->MrExit, &cxp, &s->RetryExit, pass) != 0) report_now(pWork);
      }
    }
    TrustOn(pWork);
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(0))
}

// Stops the send exits without ending them: Loaded is untouched, so rriTermExits still calls them
// with TERM and unloads them.
extern "C" ZVO_API uint32_t rriSuppressSendExits(cccWORK *pWork) {
  if (pWork == nullptr || pWork->pSess == nullptr) return 0;
  RSES *s = pWork->pSess;
  Chain c = chain(s, s->pChannelDef, kSend);
  for (int32_t i = 0; i < c.defined; ++i) c.entries[i].Active = 0;
  s->SendExitCount = 0;
  return 0;
}
