// Messages a channel cannot deliver: the dead-letter queue behind a header
// that says why, unless the message asks to be discarded, and the
// exception report its sender asked for.
#include <cstring>
#include <limits>

#include "lib/common/trace_guard.h"
#include "lib/common/trace_ids.h"
#include "lib/mca/flow_internal.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/mca.h"

namespace zvo::mca::flow {

namespace {

// Builds the dead-letter message and the exception report in one buffer, with the data at a fixed
// place behind room for headers. add_dlq_message first puts the dead-letter header and data,
// unless the sender asked for discard, and then, if an exception report was asked for, writes the
// transmission headers over the same room and puts the report. headers_length decides how much of
// the data the report carries. The exported functions check pointers and turn exceptions into
// return codes; rriIsQtheDlq builds on GetDLQName.
constexpr uint32_t kDlhOffset = 256;  // KVXMIT_HEADERS_LENGTH - KVDLH_LENGTH
constexpr uint32_t kDataOffset = KVXMIT_HEADERS_LENGTH;
// The dead-letter header must end exactly where the data begins, since both are put as one
// contiguous piece.
static_assert(kDlhOffset + KVDLH_LENGTH == kDataOffset);

constexpr int32_t kReportWithData = 0x03000000;
constexpr int32_t kReportWithFullData = 0x07000000;
constexpr uint32_t kReportDataLength = 100;

// The two report masks share bits, so a test for any common bit would not do: 0x03000000 overlaps
// 0x07000000 without asking for full data.
bool all_set(int32_t word, int32_t bits) { return (word & bits) == bits; }

// The result is padded with blanks and has no terminator; if the query fails it is all blank.
void application_name(char out[28]) {
  blank(out, 28);
  char buf[28];
  uint32_t len = sizeof buf;
  if (xcsQueryValueForSubpool(xcsIC_SYSTEM_SUBPOOL, xcsQV_APPLICATION_NAME, buf, &len) == 0) {
    if (len > sizeof buf) len = sizeof buf;
    for (uint32_t i = 0; i < len && buf[i] != '\0'; ++i) out[i] = buf[i];
  }
}

// The message's descriptor laid over a version-2 template.
KVMD copy_descriptor(const KVMD *md) {
  KVMD out = KVMD_DEFAULT;
  out.Version = KVMD_VERSION_2;
  // For version 1 only the shorter length is read from the caller's descriptor, and the fields
  // behind it keep the template's defaults.
  std::memcpy(&out, md, md->Version == KVMD_VERSION_1 ? KVMD_LENGTH_1 : KVMD_LENGTH_2);
  return out;
}

uint32_t local_ccsid() {
  return xihProcess.CSCtrl != nullptr && xihProcess.CSCtrl->CCSID != 0 ? xihProcess.CSCtrl->CCSID : rriDEFAULT_CCSID;
}

// Copied bytewise because a header can start at an unaligned offset. A low encoding digit of 0 or
// 2 is taken as stored, others are swapped.
int32_t read_int(const uint8_t *p, uint32_t encoding) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  const uint32_t low = encoding & 0x0F;
  if (low != 0 && low != 2) v = __builtin_bswap32(v);
  return static_cast<int32_t>(v);
}

}  // namespace

// Gives the length of the chained headers at the front of the data plus start bytes of what
// follows, at most the whole length. With one header of 172 bytes and start 100, a length of 500
// gives 272, while a length of 250 is returned whole.
uint32_t headers_length(const KVMD *md, uint32_t length, const uint8_t *data, uint32_t start) {
  // Signed 64-bit arithmetic makes a start beyond the length negative instead of a huge unsigned
  // value.
  const int64_t remaining0 = static_cast<int64_t>(length) - start;
  if (remaining0 <= 0) return length;
  int64_t remaining = remaining0;
  uint32_t result = 0;
  uint32_t encoding = static_cast<uint32_t>(md->Encoding);
  int32_t ccsid = md->CodedCharSetId;
  char format[8];
  std::memcpy(format, md->Format, 8);
  uint32_t offset = 0;
  const uint32_t local = local_ccsid();
  while (std::memcmp(format, KVFMT_HEADER_PREFIX, 3) == 0) {
    // A header that does not lie whole in the message ends the walk with
    // the whole message, as one that uses up the remaining length does.
    if (offset + 28 > length) return length;
    const int32_t struc_length = read_int(data + offset + 8, encoding);
    // 28 bytes are the part read here, up to the end of the format at offset 20. The minimum also
    // makes each round move forward.
    if (struc_length < 28 || static_cast<uint32_t>(struc_length) > length - offset) return length;
    remaining -= struc_length;
    if (remaining <= 0) return length;
    result += static_cast<uint32_t>(struc_length);
    char next[8];
    std::memcpy(next, data + offset + 20, 8);
    // The format name is in the header's own character set and must be in the local one for the
    // prefix comparison. If conversion fails, the bytes are compared as they are.
    if (ccsid != 0 && static_cast<uint32_t>(ccsid) != local) {
      char converted[8];
      uint32_t out_len = sizeof converted;
      if (xcsConvertString(static_cast<uint32_t>(ccsid), local, next, 8, converted, &out_len, xcsCS_SAME_LENGTH) == 0)
        std::memcpy(next, converted, 8);
    }
    // These words describe what follows this header but are themselves stored in the current
    // encoding, so both are read before encoding is replaced. A CCSID of -2 keeps the current one.
    const int32_t next_ccsid = read_int(data + offset + 16, encoding);
    const uint32_t next_encoding = static_cast<uint32_t>(read_int(data + offset + 12, encoding));
    if (next_ccsid != -2) ccsid = next_ccsid;
    encoding = next_encoding;
    std::memcpy(format, next, 8);
    offset += static_cast<uint32_t>(struc_length);
  }
  return start + result;
}

uint32_t add_dlq_message(cccWORK *w, char *qmgr, char *qname, KVMD *md, void *data, uint32_t length,
                         uint32_t reason, uint32_t syncpoint) {
  if (w == nullptr || md == nullptr || (data == nullptr && length != 0)) return cccRC_BAD_BLOCK;
  // Keeps the length with headers within a signed 32-bit value, so the allocation size below
  // cannot wrap.
  if (length > static_cast<uint32_t>(std::numeric_limits<int32_t>::max()) - kDataOffset) return cccRC_BAD_BLOCK;
  void *block = nullptr;
  uint32_t rc = cccGetMem(w, kComponent, kMemDeadLetter, length + kDataOffset, 0, &block);
  if (rc != 0 || block == nullptr) return record(w, rc != 0 ? rc : cccRC_NO_WORK);
  auto *buf = static_cast<uint8_t *>(block);
  // Frees the block on each return from here on, including a failed put.
  struct Free {
    cccWORK *w;
    void *p;
    ~Free() { cccFreeMemOwner(w, w, kComponent, &p); }
  } release{w, block};

  char put_appl_name[28];
  application_name(put_appl_name);
  char date[8], time[8];
  xcsQueryPutDateTime(date, time);

  KVDLH dlh = KVDLH_DEFAULT;
  dlh.Reason = static_cast<int32_t>(reason);
  if (qname != nullptr) std::memcpy(dlh.DestQName, qname, 48);
  if (qmgr != nullptr) std::memcpy(dlh.DestQMgrName, qmgr, 48);
  // The dead-letter header takes over the description of the data, because the outgoing descriptor
  // has to describe the header instead.
  dlh.Encoding = md->Encoding;
  dlh.CodedCharSetId = md->CodedCharSetId;
  std::memcpy(dlh.Format, md->Format, 8);
  dlh.PutApplType = KVAT_UNIX;
  std::memcpy(dlh.PutApplName, put_appl_name, 28);
  std::memcpy(dlh.PutDate, date, 8);
  std::memcpy(dlh.PutTime, time, 8);
  std::memcpy(buf + kDlhOffset, &dlh, sizeof dlh);
  if (length != 0) std::memmove(buf + kDataOffset, data, length);

  KVMD dlmd = copy_descriptor(md);
  std::memcpy(dlmd.Format, KVFMT_DEAD_LETTER_HEADER, 8);
  // The header was filled in by this process, so its integers are in native order whatever the
  // message's encoding was.
  dlmd.Encoding = KVENC_NATIVE;
  dlmd.CodedCharSetId = 0;

  // Discarding skips only the dead-letter queue; an exception report can still follow.
  if ((md->Report & KVRO_DISCARD_MSG) == 0) {
    char dlq_qmgr[48], dlq_name[48];
    std::memcpy(dlq_qmgr, w->QMName, 48);
    blank(dlq_name, 48);
    rc = rriAddMessage(w, 0, 0, dlq_qmgr, dlq_name, &dlmd, buf + kDlhOffset, length + KVDLH_LENGTH,
                       rriPUTAUT_DEFAULT, syncpoint, nullptr, 0, 0);
    // A failed put ends here: the flag is not set, and no report goes out for a message that was
    // not stored.
    if (rc != 0) return rc;
    set_flag(w, cccWF_DLQ_USED);
  }

  if ((md->Report & KVRO_EXCEPTION) == 0) return 0;

  // Full data keeps the whole length; otherwise the report carries the chained headers plus 100
  // bytes or none. For 500 bytes without chained headers that is 100 or 0, and for 80 bytes with
  // data requested it is all 80.
  uint32_t report_length = length;
  if (!all_set(md->Report, kReportWithFullData))
    report_length = headers_length(md, length, buf + kDataOffset,
                                   all_set(md->Report, kReportWithData) ? kReportDataLength : 0);
  if (report_length > length) report_length = length;

  KVMD rmd = dlmd;
  // The copy describes a dead-letter header, which the report does not carry, so the data's own
  // format, encoding and CCSID are put back.
  std::memcpy(rmd.Format, md->Format, 8);
  rmd.Encoding = md->Encoding;
  rmd.CodedCharSetId = md->CodedCharSetId;
  rmd.MsgType = KVMT_REPORT;
  rmd.Report = KVRO_NONE;
  rmd.Expiry = KVEI_UNLIMITED;
  rmd.Feedback = static_cast<int32_t>(reason);
  rmd.Priority = md->Priority;
  rmd.Persistence = md->Persistence;
  blank(rmd.ReplyToQ, 48);
  if ((md->Report & KVRO_PASS_MSG_ID) != 0)
    std::memcpy(rmd.MsgId, md->MsgId, 24);
  else
    std::memset(rmd.MsgId, 0, 24);
  // Unless the sender wants its correlation identifier passed on, the original message identifier
  // goes here, so that the report can be matched to the message.
  std::memcpy(rmd.CorrelId, (md->Report & KVRO_PASS_CORREL_ID) != 0 ? md->CorrelId : md->MsgId, 24);
  std::memcpy(rmd.UserIdentifier, md->UserIdentifier, 12);
  std::memcpy(rmd.AccountingToken, md->AccountingToken, 32);
  std::memcpy(rmd.ApplIdentityData, md->ApplIdentityData, 32);
  rmd.PutApplType = KVAT_UNIX;
  std::memcpy(rmd.PutApplName, put_appl_name, 28);
  std::memcpy(rmd.PutDate, date, 8);
  std::memcpy(rmd.PutTime, time, 8);

  // The transmission header and the report's descriptor go over the
  // dead-letter header, so that the data still follows at 428 for the
  // message-retry exit.
  KVXQH xqh = KVXQH_DEFAULT;
  std::memcpy(xqh.RemoteQName, md->ReplyToQ, 48);
  std::memcpy(xqh.RemoteQMgrName, md->ReplyToQMgr, 48);
  // This overwrites the dead-letter header, so it has to come after the put to the dead-letter
  // queue.
  std::memcpy(buf, &xqh, sizeof xqh);
  std::memcpy(buf + KVXQH_LENGTH, &rmd, KVMD_LENGTH_1);

  char reply_qmgr[48], reply_q[48];
  std::memcpy(reply_qmgr, md->ReplyToQMgr, 48);
  std::memcpy(reply_q, md->ReplyToQ, 48);
  // The report goes to the sender's reply queue. Its data starts behind the headers, and the start
  // of the buffer is passed separately for the headers.
  return rriAddMessage(w, 1, 1, reply_qmgr, reply_q, &rmd, buf + kDataOffset, report_length, rriPUTAUT_CHANNEL,
                       syncpoint, buf, 0, 0);
}

}  // namespace zvo::mca::flow

using namespace zvo::mca::flow;

extern "C" ZVO_API uint32_t rriAddDLQMessage(cccWORK *pWork, char *pQMgrName, char *pQName, KVMD *pMsgDesc,
                                             void *pData, uint32_t DataLength, uint32_t Reason, uint32_t Syncpoint) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriAddDLQMessage), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    return tg.exit(add_dlq_message(pWork, pQMgrName, pQName, pMsgDesc, pData, DataLength, Reason, Syncpoint));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

// pLength goes both ways: on entry the number of bytes wanted after the headers, on return the
// resulting length. It is left unchanged when an argument is refused.
extern "C" ZVO_API uint32_t GetKVHdrsLen(cccWORK *, KVMD *pMsgDesc, uint32_t DataLength, void *pData,
                                         uint32_t *pLength) {
  try {
    if (pMsgDesc == nullptr || pLength == nullptr || (pData == nullptr && DataLength != 0)) return cccRC_BAD_BLOCK;
    *pLength = headers_length(pMsgDesc, DataLength, static_cast<const uint8_t *>(pData), *pLength);
    return 0;
  }
  ZVO_BOUNDARY_CATCH(return cccRC_BAD_BLOCK)
}

extern "C" ZVO_API uint32_t GetDLQName(cccWORK *pWork, char *pName) {
  try {
    if (pWork == nullptr || pName == nullptr) return cccRC_BAD_BLOCK;
    return inquire_qm_name(pWork, pWork->QMName, KVCA_DEAD_LETTER_Q_NAME, pName);
  }
  ZVO_BOUNDARY_CATCH(return cccRC_BAD_BLOCK)
}

// All 48 characters are compared, so pQName must be a full field padded like the queue manager's
// answer. The flag is written only when the name could be inquired.
extern "C" ZVO_API uint32_t rriIsQtheDlq(cccWORK *pWork, const char *pQName, uint32_t *pFlag) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriIsQtheDlq), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr || pQName == nullptr || pFlag == nullptr) return tg.exit(cccRC_BAD_BLOCK);
    char dlq[48];
    const uint32_t rc = GetDLQName(pWork, dlq);
    if (rc != 0) return tg.exit(rc);
    *pFlag = std::memcmp(dlq, pQName, 48) == 0 ? 1 : 0;
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}
