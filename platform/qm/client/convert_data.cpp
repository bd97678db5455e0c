// vpiConvertData: converts, in the caller's larger buffer, a message that a
// get with the convert option returned unconverted because it grew too big.
#include <cstring>

#include "platform/qm/client/call.h"
#include "platform/qm/common/convert.h"
#include "platform/qm/client/structs.h"
#include "zvo/lpi.h"

using namespace zvo::qm;

extern "C" {

// Checks the caller's descriptor, length and buffer, then runs convert_message over the data and
// hands back data, length and descriptor only when the result fits. Bad arguments fail the call,
// while trouble in the conversion itself ends as a warning, given in both pWarning and the reason.
// The connection is used here for its ccsid.
void vpiConvertData(KVHCONN hConn, int32_t encoding, int32_t ccsid, int32_t getOptions, KVMD *pMsgDesc,
                    void *pBuffer, int32_t *pDataLength, int32_t bufferSize, int32_t *pCompCode, int32_t *pReason,
                    int32_t *pWarning) {
  if (pWarning) *pWarning = 0;
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("vpiConvertData", pCompCode, pReason)) return;
    size_t md_len = md_length(pMsgDesc);
    if (md_len == 0) return set(pCompCode, pReason, KVCC_FAILED, KVRC_MD_ERROR);
    if (pDataLength == nullptr || *pDataLength < 0 || bufferSize < *pDataLength)
      return set(pCompCode, pReason, KVCC_FAILED, KVRC_DATA_LENGTH_ERROR);
    if (*pDataLength > 0 && pBuffer == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_BUFFER_ERROR);
    set(pCompCode, pReason, KVCC_OK, KVRC_NONE);
    if ((getOptions & KVGMO_CONVERT) == 0) return;
    KVMD md;
    load(md, pMsgDesc, md_len);
    auto *buf = static_cast<uint8_t *>(pBuffer);
    Conversion conv = convert_message(md, buf, static_cast<size_t>(*pDataLength), ccsid, encoding, c->ccsid());
    int32_t warning = conv.reason;
    // With a bufferSize of 100, 80 bytes that grow to 90 are copied back and the length becomes
    // 90; growing to 120 leaves data, length and descriptor unchanged.
    if (conv.changed && conv.data.size() > static_cast<size_t>(bufferSize)) {
      warning = KVRC_CONVERTED_MSG_TOO_BIG;
    } else if (conv.changed) {
      if (!conv.data.empty()) std::memcpy(buf, conv.data.data(), conv.data.size());
      *pDataLength = static_cast<int32_t>(conv.data.size());
      // Only md_len bytes go back, so the descriptor keeps the version its caller declared.
      conv.md.Version = pMsgDesc->Version;
      std::memcpy(pMsgDesc, &conv.md, md_len);
    }
    if (warning != 0) {
      if (pWarning) *pWarning = warning;
      set(pCompCode, pReason, KVCC_WARNING, warning);
    }
  });
}

}  // extern "C"
