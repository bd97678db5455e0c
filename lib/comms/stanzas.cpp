// The TCP, LU 6.2 and CHANNELS stanzas: one key = value line at a time.
#include "lib/comms/stanzas.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/common/fields.h"
#include "lib/comms/errors.h"
#include "lib/comms/frame_ids.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"
#include "zvo/transport.h"

namespace zvo::comms {

namespace {

// Only the first letter counts, in either case; a null value is neither yes nor no.
bool starts_yes(const char *v) { return v != nullptr && (v[0] == 'Y' || v[0] == 'y'); }
bool starts_no(const char *v) { return v != nullptr && (v[0] == 'N' || v[0] == 'n'); }

// The nonzero return is what makes each_key stop reading the stanza.
uint32_t bad_key(rrxERROR *error, const char *key) {
  record_text(error, cccRC_BAD_INI_VALUE, key);
  return cccRC_BAD_INI_VALUE;
}

// A decimal key whose first occurrence wins; a value that is not a number
// is refused like an unknown key.
uint32_t decimal_key(void *field, rrxERROR *error, const char *key, const char *value) {
  // The field comes as void * so that the unsigned transport fields and the signed configuration
  // fields share this path; both must be 32 bits wide.
  if (getint(static_cast<uint32_t *>(field), value) != 0) return bad_key(error, key);
  return 0;
}

uint32_t comms_library_key(ccxTRANSPORT_PARMS *parms, rrxERROR *error, const char *key, const char *value) {
  // A name cut to fit would load some other library.
  if (value == nullptr || std::strlen(value) >= sizeof parms->KVCommLibrary) return bad_key(error, key);
  // getpsz leaves a name that is already set, so the first accepted line wins here too.
  getpsz(parms->KVCommLibrary, value, sizeof parms->KVCommLibrary);
  return 0;
}

// A list key: the field changes only when the whole list is good.
uint32_t list_key(const cccKEYWORD *table, uint16_t *field, rrxERROR *error, const char *value) {
  // ParseList upper-cases its input, so it works on a copy and the browse's own text stays as it
  // was.
  char buf[1024];
  const size_t n = value == nullptr ? 0 : strnlen(value, sizeof buf - 1);
  // strnlen stopped at 1023 characters with text still to come; the list is refused, as a cut one
  // could end in half a keyword.
  if (value != nullptr && value[n] != '\0') return bad_key(error, value);
  std::memcpy(buf, value == nullptr ? "" : value, n);
  buf[n] = '\0';
  uint16_t result = 0;
  const uint32_t rc = ParseList(table, buf, &result, error);
  // Unlike a decimal key, a repeated list key replaces the earlier value.
  if (rc == 0) *field = result;
  return rc;
}

}  // namespace

// Fills the block with 0xFF, the state that getint, getpsz and merge_tcp_stanza take as not set.
// It overwrites everything, TransportType included, so callers set their own values afterwards.
// The blank QMName is what choose_ini reads as the default queue manager.
void preset_transport_parms(ccxTRANSPORT_PARMS *parms) {
  std::memset(parms, 0xFF, sizeof *parms);
  std::memset(parms->QMName, ' ', sizeof parms->QMName);
  std::memcpy(parms->EyeCatcher, ccxTRANSPORT_PARMS_EYECATCHER, 4);
}

bool keys_equal(const char *a, const char *b) { return xcsCompareKeyStrings(a, b) == 0; }

// Holds the keys common to both transports. tcp_stanza_key ends here as well, so an unknown key of
// either stanza is refused at this point.
uint32_t lu62_stanza_key(ccxTRANSPORT_PARMS *parms, rrxERROR *error, const char *key, const char *value) {
  if (keys_equal(key, "CommsTraceBufferSize")) return decimal_key(&parms->CommsTraceBufferSize, error, key, value);
  if (keys_equal(key, "KVCommLibrary")) return comms_library_key(parms, error, key, value);
  return bad_key(error, key);
}

uint32_t tcp_stanza_key(ccxTRANSPORT_PARMS *parms, rrxERROR *error, const char *key, const char *value) {
  ccxTCP_PARMS &t = parms->Tcp;
  struct Decimal {
    const char *key;
    uint32_t *field;
  };
  // Each entry points into the caller's block, so a match stores straight into the right field.
  const Decimal decimals[] = {
      {"Port", &t.Port},
      {"ListenerBacklog", &t.ListenerBacklog},
      {"ListenerMaxPending", &t.ListenerMaxPending},
      {"StrPort", &t.StrPort},
      {"EndPort", &t.EndPort},
      {"SndBuffSize", &t.SndBuffSize},
      {"RcvBuffSize", &t.RcvBuffSize},
      {"RcvSndBuffSize", &t.RcvSndBuffSize},
      {"RcvRcvBuffSize", &t.RcvRcvBuffSize},
  };
  for (const Decimal &d : decimals) {
    if (keys_equal(key, d.key)) return decimal_key(d.field, error, key, value);
  }
  if (keys_equal(key, "KeepAlive")) {
    // Only a yes is acted on; other values leave the 0 from tcp_presets, or an earlier yes, in
    // place.
    if (starts_yes(value)) t.KeepAlive = 1;
    return 0;
  }
  if (keys_equal(key, "Blocking")) {
    // The last line wins here, and whatever does not start with y means 0.
    t.Blocking = starts_yes(value) ? 1 : 0;
    return 0;
  }
  if (keys_equal(key, "RcvTimeOut")) {
    t.RcvTimeOut = starts_yes(value) ? 1 : 0;
    return 0;
  }
  return lu62_stanza_key(parms, error, key, value);
}

uint32_t channels_stanza_key(cccCONFIG *c, rrxERROR *error, const char *key, const char *value) {
  struct Decimal {
    const char *key;
    int32_t *field;
  };
  const Decimal decimals[] = {
      {"MaxChannels", &c->MaxChannels},
      {"MaxTries", &c->MaxTries},
      {"MaxTriesIntvl", &c->MaxTriesIntvl},
      {"ChinitDiscint", &c->ChinitDiscint},
      {"MaxInitiators", &c->MaxInitiators},
      {"AdoptNewMCATimeout", &c->AdoptNewMCATimeout},
      {"QueueCacheSize", &c->QueueCacheSize},
  };
  for (const Decimal &d : decimals) {
    if (keys_equal(key, d.key)) return decimal_key(d.field, error, key, value);
  }
  if (keys_equal(key, "MaxActiveChannels")) {
    const uint32_t rc = decimal_key(&c->MaxActiveChannels, error, key, value);
    // channels_defaults may fill this limit from MaxChannels, so the number alone cannot show that
    // the stanza gave it; this mark can.
    if (rc == 0) c->MaxActiveChannelsGiven = 1;
    return rc;
  }
  if (keys_equal(key, "RetryAll")) {
    // Only a no changes the flag; a later yes does not take it back.
    if (starts_no(value)) c->Flags |= cccCFG_NO_RETRY_ALL;
    return 0;
  }
  if (keys_equal(key, "Convert")) {
    if (starts_no(value)) c->Convert = 0;
    return 0;
  }
  if (keys_equal(key, "AdoptNewMCA")) return list_key(AdoptNewMCAValues, &c->AdoptNewMCA, error, value);
  if (keys_equal(key, "AdoptNewMCACheck")) return list_key(AdoptNewMCACheckValues, &c->AdoptNewMCACheck, error, value);
  if (keys_equal(key, "KVIBindType")) {
    // The whole word has to match here, and another value is refused instead of ignored.
    if (value != nullptr && keys_equal(value, "STANDARD")) {
      c->KVIBindType = cccBIND_STANDARD;
    } else if (value != nullptr && keys_equal(value, "FASTPATH")) {
      c->KVIBindType = cccBIND_FASTPATH;
    } else {
      return bad_key(error, key);
    }
    return 0;
  }
  if (keys_equal(key, "PipeLineLength")) {
    // getint stores only into a field marked not set, so the local starts that way. Since the
    // configuration is then written directly, the last line wins.
    uint32_t n = ccxNOT_SET32;
    if (getint(&n, value) != 0) return bad_key(error, key);
    // The cast brings back the sign: "-1" arrives as 4294967295 and reads as -1 again. So 2 or
    // more turns pipelining on, and 1, 0 or a negative number turns it off.
    if (static_cast<int32_t>(n) > 1) {
      c->Flags &= ~cccCFG_NO_PIPELINE;
    } else {
      c->Flags |= cccCFG_NO_PIPELINE;
    }
    return 0;
  }
  if (keys_equal(key, "PipeLineAnyway")) {
    if (starts_yes(value)) c->Flags |= cccCFG_PIPELINE_ANYWAY;
    return 0;
  }
  if (keys_equal(key, "PipeLineDelay")) {
    // Only a leading 1 to 9 makes it a number; "0" and "-5" fall through to the AUTO test and are
    // refused there.
    if (value != nullptr && value[0] >= '1' && value[0] <= '9') {
      uint32_t n = ccxNOT_SET32;
      // A value above 2147483647, such as 3000000000, turns negative in the cast and is refused.
      if (getint(&n, value) != 0 || static_cast<int32_t>(n) <= 0) return bad_key(error, key);
      c->PipeLineDelay = static_cast<int32_t>(n);
      c->Flags &= ~cccCFG_PIPELINE_DELAY_AUTO;
      return 0;
    }
    if (value != nullptr && keys_equal(value, "AUTO")) {
      // Only the flag changes; PipeLineDelay keeps its number.
      c->Flags |= cccCFG_PIPELINE_DELAY_AUTO;
      return 0;
    }
    return bad_key(error, key);
  }
  return bad_key(error, key);
}

// Must follow preset_transport_parms, whose 0xFF bytes would otherwise read as nonzero in these
// yes/no fields, and must come before the browse, which may set them.
void tcp_presets(ccxTRANSPORT_PARMS *parms) {
  parms->Tcp.KeepAlive = 0;
  parms->Tcp.Blocking = 0;
  parms->Tcp.RcvTimeOut = 0;
}

// Fills only what the stanza left open. Port and the two buffer sizes RcvSndBuffSize and
// RcvRcvBuffSize get no default here and can stay not set.
void tcp_defaults(ccxTRANSPORT_PARMS *parms) {
  ccxTCP_PARMS &t = parms->Tcp;
  auto dflt = [](uint32_t &f, uint32_t v) {
    if (f == ccxNOT_SET32) f = v;
  };
  dflt(t.SndBuffSize, ccxTCP_DEFAULT_SNDBUFF_SIZE);
  dflt(t.RcvBuffSize, ccxTCP_DEFAULT_RCVBUFF_SIZE);
  dflt(t.StrPort, 0);
  dflt(t.EndPort, 0);
  dflt(t.ListenerBacklog, 100);
  dflt(t.ListenerMaxPending, 100);
}

// The caller's values have priority: a Port of 5000 already in the block stays when the stanza
// says 6000, and a Port not set becomes 6000.
void merge_tcp_stanza(ccxTRANSPORT_PARMS *into, const ccxTRANSPORT_PARMS &s) {
  auto first = [](uint32_t &f, uint32_t v) {
    if (f == ccxNOT_SET32) f = v;
  };
  if (static_cast<uint32_t>(into->CommsTraceBufferSize) == ccxNOT_SET32) {
    into->CommsTraceBufferSize = s.CommsTraceBufferSize;
  }
  // The whole array is copied, so a stanza without a library name passes on its own not-set mark.
  if (static_cast<unsigned char>(into->KVCommLibrary[0]) == 0xFF) {
    std::memcpy(into->KVCommLibrary, s.KVCommLibrary, sizeof into->KVCommLibrary);
  }
  ccxTCP_PARMS &t = into->Tcp;
  const ccxTCP_PARMS &f = s.Tcp;
  first(t.Port, f.Port);
  first(t.ListenerBacklog, f.ListenerBacklog);
  first(t.ListenerMaxPending, f.ListenerMaxPending);
  // These three are taken from the stanza in every case, whatever the block held before.
  t.KeepAlive = f.KeepAlive;
  t.Blocking = f.Blocking;
  t.RcvTimeOut = f.RcvTimeOut;
  first(t.StrPort, f.StrPort);
  first(t.EndPort, f.EndPort);
  first(t.SndBuffSize, f.SndBuffSize);
  first(t.RcvBuffSize, f.RcvBuffSize);
  first(t.RcvSndBuffSize, f.RcvSndBuffSize);
  first(t.RcvRcvBuffSize, f.RcvRcvBuffSize);
}

void channels_presets(cccCONFIG *c) {
  c->AdoptNewMCA = 0;
  c->AdoptNewMCACheck = 0x000D;
  // OR keeps the other flag bits. Pipelining starts off and the delay automatic; PipeLineLength
  // and PipeLineDelay clear these bits when the stanza asks for it.
  c->Flags |= cccCFG_NO_PIPELINE | cccCFG_PIPELINE_DELAY_AUTO;
  c->PipeLineDelay = 50;
}

void channels_defaults(cccCONFIG *c) {
  auto dflt = [](int32_t &f, int32_t v) {
    // A negative number counts as not set, so "-5" in the stanza also ends as the default.
    if (f < 0) f = v;
  };
  dflt(c->MaxChannels, 100);
  dflt(c->MaxInitiators, 3);
  dflt(c->MaxTries, 2);
  dflt(c->MaxTriesIntvl, 1);
  dflt(c->ChinitDiscint, 600);
  // Has to come after MaxChannels is settled: with MaxChannels at 40 and no limit of its own this
  // becomes 40, with neither given 100.
  dflt(c->MaxActiveChannels, c->MaxChannels);
  if (static_cast<int32_t>(c->KVIBindType) < 0) c->KVIBindType = cccBIND_STANDARD;
  dflt(c->AdoptNewMCATimeout, 60);
  dflt(c->RequestWait, 15);
  dflt(c->QueueCacheSize, 200);
}

}  // namespace zvo::comms

namespace {

using namespace zvo::comms;

constexpr size_t kPathMax = 4096;

// The variable only has to exist; its value is not looked at, and even an empty one makes the
// callers skip the cache lookup.
bool no_stanza_cache() { return std::getenv("KVNOSTANZACACHE") != nullptr; }

// Values read once per process; every thread copies them under the lock,
// so none sees the flag before the values.
struct TcpCache {
  std::mutex lock;
  bool filled = false;
  ccxTRANSPORT_PARMS stanza{};
};
// Built on the first call; the language makes sure that threads arriving together construct it
// only once.
TcpCache &tcp_cache() {
  static TcpCache c;
  return c;
}
struct ChannelCache {
  std::mutex lock;
  bool filled = false;
  cccCONFIG config{};
};
ChannelCache &channel_cache() {
  static ChannelCache c;
  return c;
}

std::string qm_insert(const char *qm_name) { return zvo::field_text(qm_name, 48); }

// Keeps a missing default queue manager apart from a missing file. ccxParseIni reports them with
// different codes, cccGetConfig with the same one.
enum class IniChoice { kFound, kNoDefault, kNoFile };

// The ini file of a queue-manager name: "*" the product-wide file, blank
// the default queue manager (whose name is then given back), else the
// named one up to its first blank.
IniChoice choose_ini(char *qm_name, bool write_default, std::string *path) {
  char file[kPathMax];
  char name[49];
  if (qm_name[0] == '*') {
    if (ZVO_FAILED(xcsGetIniFilename(nullptr, file, sizeof file))) return IniChoice::kNoFile;
    *path = file;
    return IniChoice::kFound;
  }
  if (qm_name[0] == ' ' || qm_name[0] == '\0') {
    char dflt[48];
    int32_t cc = 0, reason = 0;
    lpiGetDefaultQmgrName(dflt, &cc, &reason);
    if (cc == KVCC_FAILED) return IniChoice::kNoDefault;
    // ccxParseIni wants the real name in its block; cccGetConfig passes false and keeps only the
    // path.
    if (write_default) std::memcpy(qm_name, dflt, sizeof dflt);
    std::memcpy(name, dflt, sizeof dflt);
  } else {
    std::memcpy(name, qm_name, 48);
  }
  // A queue-manager name may fill all 48 bytes without a terminator, so the 49th byte supplies it
  // before strchr runs.
  name[48] = '\0';
  if (char *blank = std::strchr(name, ' ')) *blank = '\0';
  // A default name that came back blank is empty by now and counts as no file.
  if (name[0] == '\0' || ZVO_FAILED(xcsGetIniFilename(name, file, sizeof file))) return IniChoice::kNoFile;
  *path = file;
  return IniChoice::kFound;
}

// The browse's errors go to the caller's block by the usual precedence.
void pass_on(rrxERROR *to, const rrxERROR &from) {
  if (from.RetCode == 0) return;
  rrxError(to, from.RetCode, from.rc1, from.rc2, from.Comment1Len, from.Comment1, from.Comment2Len, from.Comment2,
           from.Comment3Len, from.Comment3);
}

void trace_transport_block(const ccxTRANSPORT_PARMS *parms) {
  if (!xtrOn()) return;
  // The password is masked in a copy, because the caller still needs the real one in its own
  // block.
  ccxTRANSPORT_PARMS shown = *parms;
  if (shown.TransportType != ccxTT_TCP) std::memset(shown.Lu62.Password, '*', sizeof shown.Lu62.Password);
  xtr_data_detail("Transport Parameter Block", &shown, sizeof shown);
}

using KeyHandler = uint32_t (*)(cccINI_CONTEXT *, const char *, const char *);

// Every key = value line of a stanza until one is refused.
uint32_t each_key(cccINI_CONTEXT *ctx, const xcsINI_STANZA *stanza, KeyHandler handler) {
  for (const xcsINI_KEY *k = stanza->pFirstKey; k != nullptr; k = k->pNext) {
    // Lines that are not key = value, and those without a key, are passed over without an error.
    if (k->Kind != xcsINI_KIND_KEYVALUE || k->pKey == nullptr) continue;
    // A missing value becomes "", so handlers need not expect null; a decimal key then refuses it.
    if (handler(ctx, k->pKey, k->pValue != nullptr ? k->pValue : "") != 0) break;
  }
  // The stanza counts as taken even after a refused key. The refusal shows only in the error
  // block, so callers must look at RetCode as well as at the browse's result.
  return xcsINI_STANZA_TAKEN;
}

bool named(const xcsINI_STANZA *stanza, const char *name) {
  return stanza->pName != nullptr && keys_equal(stanza->pName, name);
}

}  // namespace

// Browse callback for the TCP stanza. The keys go into the block named by the context, which
// ccxParseIni points at its local stanza block.
extern "C" ZVO_API uint32_t cciTcpParseIni(void *pContext, void *, const xcsINI_STANZA *pStanza) {
  zvo::TraceGuard tg(frame::id(zvo::fn20::cciTcpParseIni));
  try {
    auto *ctx = static_cast<cccINI_CONTEXT *>(pContext);
    if (ctx == nullptr || ctx->pParms == nullptr || pStanza == nullptr || !named(pStanza, "TCP")) {
      return tg.exit(xcsINI_NEXT_STANZA9);
    }
    // The lambda captures nothing, so it converts to the plain function pointer each_key takes;
    // all it needs comes through the context.
    return tg.exit(each_key(ctx, pStanza, [](cccINI_CONTEXT *c, const char *key, const char *value) {
      return tcp_stanza_key(c->pParms, c->pError, key, value);
    }));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(xcsINI_STANZA_TAKEN))
}

// ccxParseIni browses for this one without a stanza name, so the callback picks out the stanza
// itself, under either spelling.
extern "C" ZVO_API uint32_t cciLu62ParseIni(void *pContext, void *, const xcsINI_STANZA *pStanza) {
  zvo::TraceGuard tg(frame::id(zvo::fn20::cciLu62ParseIni));
  try {
    auto *ctx = static_cast<cccINI_CONTEXT *>(pContext);
    if (ctx == nullptr || ctx->pParms == nullptr || pStanza == nullptr ||
        !(named(pStanza, "LU6.2") || named(pStanza, "LU62"))) {
      return tg.exit(xcsINI_NEXT_STANZA);
    }
    return tg.exit(each_key(ctx, pStanza, [](cccINI_CONTEXT *c, const char *key, const char *value) {
      return lu62_stanza_key(c->pParms, c->pError, key, value);
    }));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(xcsINI_STANZA_TAKEN))
}

// Fills pConfig directly. cccGetConfig must have run channels_presets before, as several keys only
// set or clear bits of Flags.
extern "C" ZVO_API uint32_t cciGetConfigCallback(void *pContext, void *, const xcsINI_STANZA *pStanza) {
  zvo::TraceGuard tg(frame::id(zvo::fn20::cciGetConfigCallback));
  try {
    auto *ctx = static_cast<cccINI_CONTEXT *>(pContext);
    if (ctx == nullptr || ctx->pConfig == nullptr || pStanza == nullptr || !named(pStanza, "CHANNELS")) {
      return tg.exit(xcsINI_NEXT_STANZA9);
    }
    return tg.exit(each_key(ctx, pStanza, [](cccINI_CONTEXT *c, const char *key, const char *value) {
      return channels_stanza_key(c->pConfig, c->pError, key, value);
    }));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(xcsINI_STANZA_TAKEN))
}

// Completes a transport block from the cache or the ini file. Values already set in it are kept,
// apart from the TCP yes/no fields. pParms and pError must not be null.
extern "C" ZVO_API uint32_t ccxParseIni(ccxTRANSPORT_PARMS *pParms, rrxERROR *pError) {
  zvo::TraceGuard tg(frame::id(zvo::fn20::ccxParseIni));
  try {
    uint32_t rc = 0;
    const bool tcp = pParms->TransportType == ccxTT_TCP;
    bool cached = false;
    // Only the TCP stanza is cached; an LU 6.2 call reads the file each time.
    if (tcp && !no_stanza_cache()) {
      TcpCache &c = tcp_cache();
      std::lock_guard lock(c.lock);
      if (c.filled) {
        merge_tcp_stanza(pParms, c.stanza);
        cached = true;
      }
    }
    if (!cached) {
      std::string path;
      // With true, a blank QMName is replaced by the default name, which the caller then finds in
      // its block.
      switch (choose_ini(pParms->QMName, true, &path)) {
        case IniChoice::kNoDefault:
          record_text(pError, cccRC_NO_DEFAULT_QM, qm_insert(pParms->QMName));
          return tg.exit(cccRC_NO_DEFAULT_QM);
        case IniChoice::kNoFile:
          record_text(pError, cccRC_NO_INI_FILE, qm_insert(pParms->QMName));
          return tg.exit(cccRC_NO_INI_FILE);
        case IniChoice::kFound: break;
      }
      const bool product_wide = pParms->QMName[0] == '*';
      if (product_wide) {
        // A process without a queue manager takes its transport stanzas
        // from the qm.ini beside the product-wide file.
        const size_t at = path.rfind("kvz.ini");
        if (at != std::string::npos) path.replace(at, 7, "qm.ini");
      }
      // Stanza errors are kept apart from those already in pError, so the caching test below
      // judges this file alone.
      rrxERROR browse_error{};
      ccxTRANSPORT_PARMS stanza;
      cccINI_CONTEXT ctx{nullptr, nullptr, &browse_error};
      uint32_t browse = 0;
      if (pParms->TransportType == ccxTT_LU62) {
        // Keys go straight into the caller's block; nothing is merged, as getint and getpsz leave
        // set fields alone.
        ctx.pParms = pParms;
        browse = xcsBrowseIniCallback(path.c_str(), nullptr, cciLu62ParseIni, &ctx);
      } else if (tcp) {
        // TCP keys go into a separate block, so that the caller's own options never reach the
        // cache.
        preset_transport_parms(&stanza);
        stanza.TransportType = ccxTT_TCP;
        tcp_presets(&stanza);
        ctx.pParms = &stanza;
        browse = xcsBrowseIniCallback(path.c_str(), "TCP", cciTcpParseIni, &ctx);
      } else {
        record(pError, cccRC_BAD_TRANSPORT_TYPE);
        return tg.exit(cccRC_BAD_TRANSPORT_TYPE);
      }
      // Without a queue manager a missing file is treated like a missing stanza and the defaults
      // apply; for a named queue manager it stays an error.
      if (product_wide && browse == cccRC_INI_NOT_FOUND) browse = cccRC_STANZA_ABSENT;
      if (browse == cccRC_STANZA_ABSENT) {
        xtr_text("QM.INI stanza not found");
        browse = 0;
      }
      if (browse != 0) {
        pass_on(pError, browse_error);
        record(pError, browse);
        return tg.exit(browse);
      }
      if (tcp) {
        // Defaults come before the merge, so they reach the fields the caller left open and are
        // part of what is cached.
        tcp_defaults(&stanza);
        merge_tcp_stanza(pParms, stanza);
        // A stanza with a bad key is not kept: every conversation of the
        // process reports it the same way.
        if (browse_error.RetCode == 0) {
          TcpCache &c = tcp_cache();
          std::lock_guard lock(c.lock);
          // Another thread may have read the file meanwhile; the first stored stanza stays.
          if (!c.filled) {
            c.stanza = stanza;
            c.filled = true;
          }
        }
      }
      pass_on(pError, browse_error);
    }
    // A refused key leaves browse at 0, so the result comes from the error block, and that
    // includes an error it held on entry.
    if (rc == 0) rc = pError->RetCode;
    trace_transport_block(pParms);
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t cccGetConfig(const char *pQMName, cccCONFIG *pConfig, rrxERROR *pError) {
  zvo::TraceGuard tg(frame::id(zvo::fn20::cccGetConfig));
  try {
    uint32_t rc = 0;
    // A configuration already marked as read is neither looked up nor read again.
    bool have = pConfig->StanzaRead == 1;
    if (!have && !no_stanza_cache()) {
      ChannelCache &c = channel_cache();
      std::lock_guard lock(c.lock);
      if (c.filled) {
        *pConfig = c.config;
        have = true;
      }
    }
    if (!have) {
      // Works on a copy, as the caller's name is const. All 48 bytes are read, so a shorter name
      // must be padded.
      char qm[48];
      std::memcpy(qm, pQMName, sizeof qm);
      std::string path;
      if (choose_ini(qm, false, &path) != IniChoice::kFound) {
        record_text(pError, cccRC_NO_INI_FILE, qm_insert(pQMName));
        return tg.exit(cccRC_NO_INI_FILE);
      }
      channels_presets(pConfig);
      cccINI_CONTEXT ctx{nullptr, pConfig, pError};
      rc = xcsBrowseIniCallback(path.c_str(), "CHANNELS", cciGetConfigCallback, &ctx);
      // On other failures no defaults are set and StanzaRead stays as it was, so the next call
      // tries the file again.
      if (rc != 0 && rc != cccRC_STANZA_ABSENT) {
        record(pError, rc);
      } else {
        channels_defaults(pConfig);
        // Applied after the browse, so the variable overrides the stanza: "4" turns pipelining on,
        // while "1" or text that is no number turns it off.
        if (const char *len = std::getenv("KVPIPELINELENGTH")) {
          uint32_t n = ccxNOT_SET32;
          if (getint(&n, len) == 0 && static_cast<int32_t>(n) > 1) {
            pConfig->Flags &= ~cccCFG_NO_PIPELINE;
          } else {
            pConfig->Flags |= cccCFG_NO_PIPELINE;
          }
        }
        pConfig->StanzaRead = 1;
      }
    }
    if (rc == cccRC_STANZA_ABSENT) {
      xtr_text("QM.INI stanza not found");
      // A file without the stanza is no error; the defaults were filled in above.
      rc = 0;
    }
    if (rc == 0) rc = pError->RetCode;
    // A configuration with a refused key is not cached for other callers, though this one is
    // marked as read.
    if (rc == 0) {
      ChannelCache &c = channel_cache();
      std::lock_guard lock(c.lock);
      if (!c.filled) {
        c.config = *pConfig;
        c.filled = true;
      }
    }
    if (xtrOn()) xtr_data_detail("Configuration Block", pConfig, sizeof *pConfig);
    return tg.exit(rc);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}
