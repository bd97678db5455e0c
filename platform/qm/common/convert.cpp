#include "platform/qm/common/convert.h"

#include <cstring>

#include "zvo/cs.h"

namespace zvo::qm {

namespace {

bool is_format(const char *f, const char *name) { return std::memcmp(f, name, KV_FORMAT_LENGTH) == 0; }

// Converts text; false when the code pages have no conversion.
bool convert_text(int32_t from, int32_t to, const uint8_t *p, size_t n, std::vector<uint8_t> &out) {
  // Room for the widest growth a code page has (one byte to four).
  out.resize(n * 4 + 16);
  auto room = static_cast<uint32_t>(out.size());
  uint32_t rc = xcsConvertString(static_cast<uint32_t>(from), static_cast<uint32_t>(to), p,
                                 static_cast<uint32_t>(n), out.data(), &room, 0);
  if (rc != xcsRC_OK && rc != xcsRC_CONVERSION_LOSSY) return false;
  out.resize(room);
  return true;
}

// The data of one format; the headers of a transmission message are kept.
Conversion convert_body(const KVMD &md, const uint8_t *data, size_t length, int32_t ccsid, int32_t encoding,
                        int32_t qm_ccsid, bool nested) {
  Conversion c;
  c.md = md;
  int32_t from = md.CodedCharSetId == KVCCSI_Q_MGR ? qm_ccsid : md.CodedCharSetId;
  int32_t to = ccsid == KVCCSI_Q_MGR ? qm_ccsid : ccsid;
  if (!nested && is_format(md.Format, KVFMT_XMIT_Q_HEADER)) {
    if (length < KVXMIT_HEADERS_LENGTH || std::memcmp(data, KVXQH_STRUC_ID, 4) != 0) {
      c.reason = KVRC_FORMAT_ERROR;
      return c;
    }
    KVMD inner = KVMD_DEFAULT;
    std::memcpy(&inner, data + KVXQH_LENGTH, KVMD_LENGTH_1);
    Conversion body = convert_body(inner, data + KVXMIT_HEADERS_LENGTH, length - KVXMIT_HEADERS_LENGTH, ccsid,
                                   encoding, qm_ccsid, true);
    c.reason = body.reason;
    if (!body.changed) return c;
    c.changed = true;
    c.data.assign(data, data + KVXMIT_HEADERS_LENGTH);
    // The embedded descriptor now tells what the data behind it is.
    std::memcpy(c.data.data() + KVXQH_LENGTH, &body.md, KVMD_LENGTH_1);
    c.data.insert(c.data.end(), body.data.begin(), body.data.end());
    return c;
  }
  if (from == to && md.Encoding == encoding) return c;
  if (!is_format(md.Format, KVFMT_STRING)) {
    c.reason = KVRC_FORMAT_ERROR;
    return c;
  }
  if (from != to && !convert_text(from, to, data, length, c.data)) {
    c.reason = KVRC_NOT_CONVERTED;
    return c;
  }
  if (from == to) c.data.assign(data, data + length);
  c.changed = true;
  c.md.CodedCharSetId = to;
  c.md.Encoding = encoding;
  return c;
}

}  // namespace

Conversion convert_message(const KVMD &md, const uint8_t *data, size_t length, int32_t ccsid, int32_t encoding,
                           int32_t qm_ccsid) {
  return convert_body(md, data, length, ccsid, encoding, qm_ccsid, false);
}

}  // namespace zvo::qm
