// The TCP, LU 6.2 and CHANNELS stanzas: one key = value line at a time.
#include "lib/comms/stanzas.h"

#include <strings.h>

#include <cctype>
#include <cstring>

#include "lib/comms/errors.h"

namespace zvo::comms {

namespace {

bool starts_yes(const char *v) { return v != nullptr && (v[0] == 'Y' || v[0] == 'y'); }
bool starts_no(const char *v) { return v != nullptr && (v[0] == 'N' || v[0] == 'n'); }

uint32_t bad_key(rrxERROR *error, const char *key) {
  record_text(error, cccRC_BAD_INI_VALUE, key);
  return cccRC_BAD_INI_VALUE;
}

// A decimal key whose first occurrence wins; a value that is not a number
// is refused like an unknown key.
uint32_t decimal_key(void *field, rrxERROR *error, const char *key, const char *value) {
  if (getint(static_cast<uint32_t *>(field), value) != 0) return bad_key(error, key);
  return 0;
}

uint32_t comms_library_key(ccxTRANSPORT_PARMS *parms, rrxERROR *error, const char *key, const char *value) {
  // A name cut to fit would load some other library.
  if (value == nullptr || std::strlen(value) >= sizeof parms->KVCommLibrary) return bad_key(error, key);
  getpsz(parms->KVCommLibrary, value, sizeof parms->KVCommLibrary);
  return 0;
}

// A list key: the field changes only when the whole list is good.
uint32_t list_key(const cccKEYWORD *table, uint16_t *field, rrxERROR *error, const char *value) {
  char buf[1024];
  const size_t n = value == nullptr ? 0 : strnlen(value, sizeof buf - 1);
  if (value != nullptr && value[n] != '\0') return bad_key(error, value);
  std::memcpy(buf, value == nullptr ? "" : value, n);
  buf[n] = '\0';
  uint16_t result = 0;
  const uint32_t rc = ParseList(table, buf, &result, error);
  if (rc == 0) *field = result;
  return rc;
}

}  // namespace

void preset_transport_parms(ccxTRANSPORT_PARMS *parms) {
  std::memset(parms, 0xFF, sizeof *parms);
  std::memset(parms->QMName, ' ', sizeof parms->QMName);
  std::memcpy(parms->EyeCatcher, ccxTRANSPORT_PARMS_EYECATCHER, 4);
}

bool keys_equal(const char *a, const char *b) { return strcasecmp(a, b) == 0; }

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
  const Decimal decimals[] = {
      {"Port", &t.Port},
      {"ListenerBacklog", &t.ListenerBacklog},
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
    if (starts_yes(value)) t.KeepAlive = 1;
    return 0;
  }
  if (keys_equal(key, "Blocking")) {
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
    if (rc == 0) c->MaxActiveChannelsGiven = 1;
    return rc;
  }
  if (keys_equal(key, "RetryAll")) {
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
    uint32_t n = ccxNOT_SET32;
    if (getint(&n, value) != 0) return bad_key(error, key);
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
    if (value != nullptr && value[0] >= '1' && value[0] <= '9') {
      uint32_t n = ccxNOT_SET32;
      if (getint(&n, value) != 0 || static_cast<int32_t>(n) <= 0) return bad_key(error, key);
      c->PipeLineDelay = static_cast<int32_t>(n);
      c->Flags &= ~cccCFG_PIPELINE_DELAY_AUTO;
      return 0;
    }
    if (value != nullptr && keys_equal(value, "AUTO")) {
      c->Flags |= cccCFG_PIPELINE_DELAY_AUTO;
      return 0;
    }
    return bad_key(error, key);
  }
  return bad_key(error, key);
}

void tcp_presets(ccxTRANSPORT_PARMS *parms) {
  parms->Tcp.KeepAlive = 0;
  parms->Tcp.Blocking = 0;
  parms->Tcp.RcvTimeOut = 0;
}

void tcp_defaults(ccxTRANSPORT_PARMS *parms) {
  ccxTCP_PARMS &t = parms->Tcp;
  auto dflt = [](uint32_t &f, uint32_t v) {
    if (f == ccxNOT_SET32) f = v;
  };
  dflt(t.SndBuffSize, 32766);
  dflt(t.RcvBuffSize, 4096);
  dflt(t.StrPort, 0);
  dflt(t.EndPort, 0);
  dflt(t.ListenerBacklog, 100);
}

void merge_tcp_stanza(ccxTRANSPORT_PARMS *into, const ccxTRANSPORT_PARMS &s) {
  auto first = [](uint32_t &f, uint32_t v) {
    if (f == ccxNOT_SET32) f = v;
  };
  if (static_cast<uint32_t>(into->CommsTraceBufferSize) == ccxNOT_SET32) {
    into->CommsTraceBufferSize = s.CommsTraceBufferSize;
  }
  if (static_cast<unsigned char>(into->KVCommLibrary[0]) == 0xFF) {
    std::memcpy(into->KVCommLibrary, s.KVCommLibrary, sizeof into->KVCommLibrary);
  }
  ccxTCP_PARMS &t = into->Tcp;
  const ccxTCP_PARMS &f = s.Tcp;
  first(t.Port, f.Port);
  first(t.ListenerBacklog, f.ListenerBacklog);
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
  c->Flags |= cccCFG_NO_PIPELINE | cccCFG_PIPELINE_DELAY_AUTO;
  c->PipeLineDelay = 50;
}

void channels_defaults(cccCONFIG *c) {
  auto dflt = [](int32_t &f, int32_t v) {
    if (f < 0) f = v;
  };
  dflt(c->MaxChannels, 100);
  dflt(c->MaxInitiators, 3);
  dflt(c->MaxTries, 2);
  dflt(c->MaxTriesIntvl, 1);
  dflt(c->ChinitDiscint, 600);
  dflt(c->MaxActiveChannels, c->MaxChannels);
  if (static_cast<int32_t>(c->KVIBindType) < 0) c->KVIBindType = cccBIND_STANDARD;
  dflt(c->AdoptNewMCATimeout, 60);
  dflt(c->RequestWait, 15);
  dflt(c->QueueCacheSize, 200);
}

}  // namespace zvo::comms

extern "C" ZVO_API uint32_t ccxParseIni(ccxTRANSPORT_PARMS *, rrxERROR *) { return 0; }
extern "C" ZVO_API uint32_t cccGetConfig(const char *, cccCONFIG *, rrxERROR *) { return 0; }
