// Conversion of message data to a reader's code page and encoding, as a
// get with the convert option and vpiConvertData do it: text formats are
// converted whole; a transmission message keeps its headers as they are and
// has only the data behind them converted, as the embedded descriptor
// describes it (the channel converts the headers itself).
#pragma once

#include <cstdint>
#include <vector>

#include "zvo/kv.h"

namespace zvo::qm {

struct Conversion {
  // 0, or the warning: KVRC_FORMAT_ERROR (a format that cannot be
  // converted), KVRC_NOT_CONVERTED (a code page without a conversion).
  int32_t reason = 0;
  bool changed = false;       // data and md differ from the message's
  std::vector<uint8_t> data;  // the converted data, when changed
  KVMD md{};                  // the message's descriptor, converted
};

// Converts data described by md to ccsid and encoding (0 for ccsid: the
// queue manager's, qm_ccsid).
Conversion convert_message(const KVMD &md, const uint8_t *data, size_t length, int32_t ccsid, int32_t encoding,
                           int32_t qm_ccsid);

}  // namespace zvo::qm
