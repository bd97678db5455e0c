// Stanza readers inside the library: the handlers of one key = value line,
// so the readers and their tests share one table of keys.
#pragma once

#include <cstdint>

#include "zvo/comms.h"

namespace zvo::comms {

// Every byte 0xFF (not set), QMName blanks, the eye-catcher: what a builder
// of a transport parameter block starts with.
void preset_transport_parms(ccxTRANSPORT_PARMS *parms);

// Key comparison of the ini files (the platform's, case-insensitive).
bool keys_equal(const char *a, const char *b);

// One key of a stanza. 0: taken (or ignored as the key's rule says);
// cccRC_BAD_INI_VALUE: recorded in the error block with the key (or the
// bad keyword) as insert, and the rest of the stanza is skipped.
uint32_t tcp_stanza_key(ccxTRANSPORT_PARMS *parms, rrxERROR *error, const char *key, const char *value);
uint32_t lu62_stanza_key(ccxTRANSPORT_PARMS *parms, rrxERROR *error, const char *key, const char *value);
uint32_t channels_stanza_key(cccCONFIG *config, rrxERROR *error, const char *key, const char *value);

// Before and after the TCP stanza is browsed.
void tcp_presets(ccxTRANSPORT_PARMS *parms);
void tcp_defaults(ccxTRANSPORT_PARMS *parms);
// Copies the stanza's 17 words into a block: the switches the stanza
// always decides (KeepAlive, Blocking, RcvTimeOut) and every other field
// the block has not set yet; the reserved word at offset 360 is kept.
void merge_tcp_stanza(ccxTRANSPORT_PARMS *into, const ccxTRANSPORT_PARMS &stanza);

// Before and after the CHANNELS stanza is browsed.
void channels_presets(cccCONFIG *config);
void channels_defaults(cccCONFIG *config);

}  // namespace zvo::comms
