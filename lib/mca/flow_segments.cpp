// The segment traffic of message transfer: one way to send, one way to
// receive, and the counters readers of the status entry rely on.
#include "lib/mca/flow_segments.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"
#include "zvo/trace.h"

namespace zvo::mca::flow {

namespace {

constexpr uint32_t kDlqUsedMessage = 0x10009544u;

// The counter wraps from 65535 to 0. Begin and end counters are compared for equality, not size,
// so a pair still matches after wrapping.
void bump16(uint16_t &field) { std::atomic_ref<uint16_t>(field).fetch_add(1); }
void add32(int32_t &field, uint32_t v) {
  std::atomic_ref<int32_t>(field).fetch_add(static_cast<int32_t>(v));
}

}  // namespace

// The begin counter moves before the fields and the end counter after them, so a reader that finds
// the two unequal knows an update is under way. Keep new counters between the two calls. A session
// without a status entry counts nothing.
void count_sent(cccWORK *w, uint32_t length, bool batch, bool message_end) {
  RSES *s = w->pSess;
  if (s == nullptr || s->pStatus == nullptr) return;
  rrxSTATUS_ENTRY *e = s->pStatus;
  rrxSYNC *img = rrxSTATUS_SYNC(e);
  bump16(e->SendBegin);
  add32(img->BytesSent, length);
  add32(img->BufsSent, 1);
  if (batch) add32(img->Batches, 1);
  if (message_end) {
    add32(img->Msgs, 1);
    img->LastMsgTime = static_cast<int32_t>(clock_now());
  }
  bump16(e->SendEnd);
}

void count_received(cccWORK *w, uint32_t length) {
  RSES *s = w->pSess;
  if (s == nullptr || s->pStatus == nullptr) return;
  rrxSTATUS_ENTRY *e = s->pStatus;
  rrxSYNC *img = rrxSTATUS_SYNC(e);
  bump16(e->RecvBegin);
  add32(img->BytesRcvd, length);
  add32(img->BufsRcvd, 1);
  bump16(e->RecvEnd);
}

uint32_t send_segment(cccWORK *w, void *seg, uint32_t length, uint32_t max, bool batch, bool message_end) {
  RSES *s = w->pSess;
  if (s == nullptr || s->pConv == nullptr || seg == nullptr || length < rriTSH_LENGTH) return cccRC_BAD_BLOCK;
  // Conversion comes before the send exit, so the exit sees the bytes in the partner's form.
  if (s->DoConvert != 0) {
    uint8_t bo = 0;
    uint16_t ccsid = 0;
    const uint32_t rc = rriConvert(w, seg, length, s->RemoteByteOrder, s->RemoteCCSID, &bo, &ccsid);
    // Only error classes 0x20 and 0x40 stop the send; a code such as 0x10009544 has class 0x10 and
    // the segment still goes out. A code already in the error block is returned in preference to
    // rc.
    if (is_severe(rc)) return w->ErrorBlock.RetCode != 0 ? w->ErrorBlock.RetCode : record(w, rc);
  }
  void *out = seg;
  uint32_t out_length = length;
  if (s->SendExitCount != 0) {
    // The length is written after conversion and big-endian, unlike the little-endian integers of
    // build_tsh, so rriConvert cannot disturb it.
    store_be32(static_cast<uint8_t *>(seg) + offsetof(TSH, SegLength), length);
    // The exit may hand back another buffer and another length. Both are used from here on, for
    // the send and for the count, while seg still belongs to the caller.
    const uint32_t rc = rriCallSndExit(w, max, &out_length, &out);
    if (rc != 0) return rc;
  }
  const uint32_t rc = ccxSend(w, s->pConv, out_length, out, &s->RetryFlag);
  if (rc != 0) {
    rriCommsError(w);
    return w->ErrorBlock.RetCode != 0 ? w->ErrorBlock.RetCode : rc;
  }
  // Reached after a successful send only, so the counters hold what went out, at the length the
  // exit left.
  count_sent(w, out_length, batch, message_end);
  return 0;
}

// The steps run in the reverse order of send_segment: receive, exit, header check, conversion. On
// a failure after ccxReceive the buffer may still be set, so the caller releases it on that path
// too.
uint32_t receive_segment(cccWORK *w, uint32_t *length, void **buffer) {
  RSES *s = w->pSess;
  *buffer = nullptr;
  *length = 0;
  if (s == nullptr || s->pConv == nullptr) return cccRC_BAD_BLOCK;
  const uint32_t rc = ccxReceive(w, s->pConv, length, buffer, &s->RetryFlag);
  if (rc != 0) {
    rriCommsError(w);
    return w->ErrorBlock.RetCode != 0 ? w->ErrorBlock.RetCode : rc;
  }
  // Counted before the exit runs, so BytesRcvd reflects the length that arrived and not the length
  // the exit returns.
  count_received(w, *length);
  if (s->RcvExitCount != 0) {
    void *result = *buffer;
    const uint32_t erc = rriCallRcvExit(w, *length, length, *buffer, &result);
    if (erc != 0) return erc;
    if (result != nullptr && result != *buffer) {
      // The exit's own buffer: its data is taken into the comms buffer,
      // which holds a whole segment of the conversation.
      if (*length > s->pConv->MaxDataLength) return protocol_error(w, 18, static_cast<int32_t>(*length));
      // The exit may return a pointer into the comms buffer itself, for example a few bytes past
      // its start, so the ranges can overlap and memcpy would not do.
      std::memmove(*buffer, result, *length);
    }
  }
  // A segment too short for its header is the partner's protocol fault.
  if (*length < rriTSH_LENGTH) return protocol_error(w, 18, static_cast<int32_t>(*length));
  const auto *b = static_cast<const uint8_t *>(*buffer);
  const uint8_t bo = b[offsetof(TSH, ByteOrder)];
  // The CCSID is in the sender's byte order, so ByteOrder must be read first. The bytes 03 33 are
  // 819 read big-endian but 13059 read little-endian, which would look like a different character
  // set.
  const uint16_t ccsid = load16(b + offsetof(TSH, CCSID), bo == rriBO_BIG);
  // A segment already little-endian and in the local CCSID is left as it came; a difference in
  // either one converts it in place.
  if (bo != rriBO_LITTLE || ccsid != s->LocalCCSID) {
    uint8_t pb = 0;
    uint16_t pc = 0;
    const uint32_t crc = rriConvert(w, *buffer, *length, rriBO_LITTLE, s->LocalCCSID, &pb, &pc);
    if (is_severe(crc)) return w->ErrorBlock.RetCode != 0 ? w->ErrorBlock.RetCode : record(w, crc);
  }
  return 0;
}

uint32_t alloc_buffer(cccWORK *w, uint32_t length, void **buffer) {
  RSES *s = w->pSess;
  *buffer = nullptr;
  if (s == nullptr || s->pConv == nullptr) return cccRC_BAD_BLOCK;
  const uint32_t rc = ccxAllocMem(w, s->pConv, ccxMEM_SEND, length, buffer);
  if (rc != 0) {
    rriCommsError(w);
    return w->ErrorBlock.RetCode != 0 ? w->ErrorBlock.RetCode : rc;
  }
  return 0;
}

// The pointer is taken by reference and cleared, so a second release of the same variable does
// nothing.
void release_buffer(cccWORK *w, void *&buffer) {
  if (buffer == nullptr) return;
  RSES *s = w->pSess;
  if (s != nullptr && s->pConv != nullptr) ccxFreeMem(w, s->pConv, buffer);
  buffer = nullptr;
}

// The caller supplies at least rriTSH_LENGTH bytes. Zeroing them first gives a null luwid eight
// zero bytes and leaves SegLength zero; send_segment fills that in when a send exit is to run.
void build_tsh(void *seg, uint8_t type, uint8_t flags1, const uint8_t luwid[8], uint16_t ccsid) {
  auto *b = static_cast<uint8_t *>(seg);
  std::memset(b, 0, rriTSH_LENGTH);
  std::memcpy(b, rriTSH_EYECATCHER, 4);
  b[offsetof(TSH, ByteOrder)] = rriBO_LITTLE;
  b[offsetof(TSH, SegType)] = type;
  b[offsetof(TSH, ControlFlags1)] = flags1;
  if (luwid != nullptr) std::memcpy(b + offsetof(TSH, LUWID), luwid, 8);
  store_le32(b + offsetof(TSH, Encoding), rriENCODING_NATIVE);
  store_le16(b + offsetof(TSH, CCSID), ccsid);
}

uint32_t protocol_error(cccWORK *w, int32_t rc1, int32_t rc2) {
  RSES *s = w->pSess;
  const bool transport = s != nullptr && s->pConv != nullptr && s->pConv->pError != nullptr &&
                         (s->pConv->pError->ErrFlags & rrxEF_TRANSPORT) != 0;
  return record(w, transport ? 0x20009494u : 0x20009504u, rc1, rc2, Text(channel_name(w), 20));
}

// The result is a fixed-width field, not a C string: callers copy or scan at most 20 bytes. It
// points into the status entry or the definition, so it must not be kept after either is freed.
const char *channel_name(cccWORK *w) {
  static const char kBlanks[21] = "                    ";
  RSES *s = w != nullptr ? w->pSess : nullptr;
  if (s != nullptr && s->pStatus != nullptr) return s->pStatus->ChannelName;
  if (s != nullptr && s->pChannelDef != nullptr) return s->pChannelDef->ChannelName;
  return kBlanks;
}

// The parts fall at offsets 0, 8, 28 and 48. The zeros left from 48 to 55 are where commit_batch
// later writes the LUWID.
void build_txn_id(cccWORK *w, const char prefix[8], char out[56]) {
  std::memset(out, 0, 56);
  std::memcpy(out, prefix, 8);
  std::memcpy(out + 8, channel_name(w), 20);
  RSES *s = w->pSess;
  if (s != nullptr && s->pStatus != nullptr)
    std::memcpy(out + 28, s->pStatus->ConName, 20);
  else
    std::memset(out + 28, ' ', 20);
}

int32_t xmitq_open_options(const rrxCHANNEL_DEF *def, int32_t options) {
  if ((options & KVOO_INPUT_MASK) != KVOO_INPUT_SHARED || def == nullptr || def->ChlType == rrxCHLTYPE_CLUSSDR)
    return options;
  return options | LPI_OO_GETTERS_TAKE_TURNS;
}

void give_back_brought(cccWORK *w) {
  RSES *s = w->pSess;
  if (s == nullptr) return;
  // Any call of the connection does it; an inquire is the cheapest.
  const KVHOBJ h = has_flag(w, cccWF_SECOND_THREAD) ? s->hXmitQ2 : s->hXmitQ;
  int32_t sel = KVIA_CURRENT_Q_DEPTH, depth = 0, cc = 0, reason = 0;
  KVINQ(w->hConn, h, 1, &sel, 1, &depth, 0, nullptr, &cc, &reason);
}

uint32_t commit_batch(cccWORK *w, const uint8_t luwid[8], bool prepared) {
  RSES *s = w->pSess;
  char txn[56] = {};
  if (s != nullptr) {
    // The LUWID is written into the session's own id as well as the copy, so the session goes on
    // naming the batch last committed. Without a session the commit gets an id of zeros.
    std::memcpy(s->TxnId + 48, luwid, 8);
    std::memcpy(txn, s->TxnId, sizeof txn);
  }
  return prepared ? commit_work(w, txn, true) : rriCommit(w, txn);
}

void debug_line(cccWORK *w, uint32_t letter, const char *fmt, ...) {
  const bool debug = w != nullptr && has_flag(w, cccWF_DEBUG) &&
                     (std::atomic_ref<uint32_t>(w->DebugOptions).load() & letter) != 0;
  const bool trace = xtrOn() != 0;
  // Said for every message: with neither reader on, nothing is formatted.
  if (!debug && !trace) return;
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  // A longer line is cut to 511 characters and a terminator.
  std::vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  // The finished line is passed as an argument, not as the format, so a percent sign in its text
  // is not read again.
  if (trace) xtr_text("%s", line);
  if (debug) {
    std::fputs(line, stdout);
    std::fflush(stdout);
  }
}

XmitParts xmit_parts(const uint8_t *msg) {
  XmitParts p{KVMD_DEFAULT, {}, {}};
  // Only the version-1 part is copied, and the fields beyond it keep their defaults. The version
  // is then set to 1, whatever the message claims, to match what was copied.
  std::memcpy(&p.md, msg + KVXQH_LENGTH, KVMD_LENGTH_1);
  p.md.Version = KVMD_VERSION_1;
  std::memcpy(p.qname, msg + offsetof(KVXQH, RemoteQName), 48);
  std::memcpy(p.qmgr, msg + offsetof(KVXQH, RemoteQMgrName), 48);
  return p;
}

void report_dlq_used(cccWORK *w, uint32_t which) {
  char name[21] = {};
  const char *c = channel_name(w);
  for (int i = 0; i < 20 && c[i] != ' ' && c[i] != '\0'; ++i) name[i] = c[i];
  char program[31] = {};
  // One byte less than the array, which leaves room for the terminator set below.
  uint32_t len = 30;
  if (xcsQueryValueForSubpool(xcsIC_SYSTEM_SUBPOOL, xcsQV_PROGRAM_INFO, program, &len) != 0) program[0] = '\0';
  program[30] = '\0';
  rrxMSG_INSERTS ins{};
  std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
  ins.Int1 = which;
  ins.pText1 = name;
  ins.pText2 = program;
  xcsDisplayMessageForSubpool(w->Subpool, kDlqUsedMessage, ins, xcsDEST_QM_LOG);
}

}  // namespace zvo::mca::flow
