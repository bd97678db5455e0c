// Channel events: one structured message per event on the channel event
// queue, for monitoring applications.
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/channel/control_internal.h"
#include "lib/comms/session_view.h"
#include "lib/common/trace_guard.h"
#include "zvo/kv.h"

namespace zvo::channel::ctl {
namespace {

// Parameter identifiers of channel events
constexpr int32_t kPiQMgrName = 2015;
constexpr int32_t kPiXmitQ = 3505;
constexpr int32_t kPiConName = 3506;
constexpr int32_t kPiChannelType = 1511;
constexpr int32_t kPiReason = 1013;
constexpr int32_t kPiErrorInt1 = 1070;
constexpr int32_t kPiErrorInt2 = 1071;
constexpr int32_t kPiReasonQualifier = 1020;
constexpr int32_t kPiConversionReason = 1072;
constexpr int32_t kPiFormat = 3533;
constexpr int32_t kPiErrorText1 = 3026;
constexpr int32_t kPiErrorText2 = 3027;
constexpr int32_t kPiErrorText3 = 3028;

constexpr uint32_t kRcAutoDefExit = 0x20009403u;

// Reason qualifiers of the stop events
constexpr uint32_t kQualNormal = 7;
constexpr uint32_t kQualError = 8;
constexpr uint32_t kQualRetry = 9;
constexpr uint32_t kQualDisabled = 10;

// Appends parameters to an event, never past its buffer.
class EventBuilder {
 public:
  // The builder keeps only the pointer, so the event must outlive it. Its offset starts at zero,
  // so an event takes one builder for all its parameters.
  explicit EventBuilder(rriCHANNEL_EVENT *ev) : ev_(ev) {}
  bool integer(int32_t parameter, int32_t value) {
    int32_t w[4] = {rriPCF_INTEGER, 16, parameter, value};
    return append(w, sizeof w, nullptr, 0, 16);
  }
  // An entry is 20 bytes of leading words plus the text, rounded up to a multiple of four: a
  // length of 5 gives 28, a length of 4 gives 24, and an empty text still gives an entry of 20.
  // The fifth word holds the length before rounding.
  bool string(int32_t parameter, const char *text, uint32_t len) {
    uint32_t total = (20 + len + 3) & ~3u;
    int32_t w[5] = {rriPCF_STRING, static_cast<int32_t>(total), parameter, 0, static_cast<int32_t>(len)};
    return append(w, sizeof w, text, len, total);
  }
  // GetLen cuts the trailing blanks and NULs first, so a 48-byte field holding 5 characters takes
  // 28 bytes of the event, not 68.
  bool blank_padded(int32_t parameter, const char *field, uint32_t n) {
    return string(parameter, field, GetLen(n, field));
  }
  uint32_t used() const { return used_; }

 private:
  // Copies a whole entry or nothing: one that would pass the end of Parms changes neither used_
  // nor ParmCount, so the count agrees with the entries in the buffer.
  bool append(const int32_t *words, size_t wlen, const char *text, uint32_t tlen, uint32_t total) {
    if (used_ + total > sizeof ev_->Parms) return false;
    unsigned char *p = ev_->Parms + used_;
    std::memset(p, 0, total);
    std::memcpy(p, words, wlen);
    if (tlen != 0) std::memcpy(p + wlen, text, tlen);
    used_ += total;
    ++ev_->ParmCount;
    return true;
  }
  rriCHANNEL_EVENT *ev_;
  uint32_t used_ = 0;
};

// Only the top byte decides: 0x20009514 gives KVCC_FAILED, 0x10809904 gives KVCC_WARNING, and 0
// gives KVCC_OK.
int32_t completion_of(uint32_t pending) {
  uint32_t c = pending & 0xFF000000u;
  if (c == 0x20000000u || c == 0x40000000u) return KVCC_FAILED;
  if (c == 0x10000000u) return KVCC_WARNING;
  return KVCC_OK;
}

// A qualifier from the caller wins. Otherwise a disabled or retrying entry decides, even when
// pending is a failure code, and only after that does pending choose between error and normal: a
// retrying entry with 0x20009514 gives 9, not 8.
uint32_t stop_qualifier(uint32_t qualifier, const rrxSTATUS_ENTRY *entry, uint32_t pending) {
  if (qualifier != 0) return qualifier;
  if (entry != nullptr) {
    uint8_t s = state_of(entry);
    if (s == rriSTATE_DISABLED) return kQualDisabled;
    if (s == rriSTATE_RETRY) return kQualRetry;
  }
  return failed(pending) ? kQualError : kQualNormal;
}

// The partner address of the work's session conversation, 264 bytes or
// none.
const char *partner_address(const cccWORK *work) {
  ccxCONV *conv = comms::session_conversation(work->pSess);
  return conv != nullptr ? conv->ConName : nullptr;
}

// The pointer is copied out of the session by its offset in SessionHead. The result is null
// without a session, and the event then goes without the parameters taken from an entry.
rrxSTATUS_ENTRY *session_entry(const cccWORK *work) {
  if (work->pSess == nullptr) return nullptr;
  void *p = nullptr;
  std::memcpy(&p, reinterpret_cast<const char *>(work->pSess) + offsetof(comms::SessionHead, pStatus), sizeof p);
  return static_cast<rrxSTATUS_ENTRY *>(p);
}

// Builds the event in a local buffer and puts it as one message. The header and the common
// parameters come first, the switch adds those of the reason, and the put comes last, so an
// earlier return leaves the queue untouched. Without a connection the result is 0 and there is no
// event.
uint32_t event(int32_t reason, uint32_t qualifier, const char *name, const char *format, cccWORK *work,
               rrxSTATUS_ENTRY *entry) {
  if (work->hConn == cccNO_CONNECTION) return 0;
  if (entry == nullptr) entry = session_entry(work);
  const rrxERROR &err = work->ErrorBlock;
  // This is a copy while err is a reference: if a later call records another code, the event still
  // reports this one, but err.rc1 and the texts are read as they then stand.
  uint32_t pending = err.RetCode;

  rriCHANNEL_EVENT ev{};
  ev.Type = rriPCF_TYPE_EVENT;
  // The header before Parms takes 36 bytes, the same figure that is added to b.used() for the
  // message length. ParmCount stays zero from the initialisation until the builder counts its
  // entries.
  ev.Length = 36;
  ev.Version = 1;
  ev.Command = rriCMD_CHANNEL_EVENT;
  ev.SeqNumber = 1;
  ev.Control = rriPCF_CONTROL_LAST;
  ev.CompletionCode = completion_of(pending);
  ev.Reason = reason;

  // This has to precede the builder, whose first parameter is taken from QMName.
  if (uint32_t rc = learn_qm_name(work)) return rc;

  EventBuilder b(&ev);
  b.blank_padded(kPiQMgrName, work->QMName, 48);
  b.blank_padded(rriPI_CHANNEL_NAME, name, 20);
  if (entry != nullptr) {
    rrxSYNC *s = rrxSTATUS_SYNC(entry);
    if (s->XmitQ[0] != ' ') b.blank_padded(kPiXmitQ, s->XmitQ, 48);
    if (entry->ConName[0] != ' ') b.blank_padded(kPiConName, entry->ConName, 264);
  }
  auto add_partner = [&] {
    const char *addr = partner_address(work);
    b.string(kPiConName, addr != nullptr ? addr : "", addr != nullptr ? GetLen(264, addr) : 0);
  };
  uint32_t qual_out = 0;
  switch (reason) {
    case rriEVT_AUTO_DEF_OK:
      b.integer(kPiChannelType, static_cast<int32_t>(qualifier));
      add_partner();
      break;
    case rriEVT_AUTO_DEF_ERROR:
      // This event carries the mapped reason, while the stopped event carries the code itself:
      // 0x20009403 appears here as 4085, together with rc1.
      b.integer(kPiReason, static_cast<int32_t>(MapChannelReason(pending)));
      if (pending == kRcAutoDefExit) b.integer(kPiErrorInt1, err.rc1);
      b.integer(kPiChannelType, static_cast<int32_t>(qualifier));
      add_partner();
      break;
    case rriEVT_STOPPED_BY_USER:
      qual_out = stop_qualifier(qualifier, entry, pending);
      b.integer(kPiReasonQualifier, static_cast<int32_t>(qual_out));
      break;
    case rriEVT_STARTED:
    case rriEVT_ACTIVATED:
    case rriEVT_NOT_ACTIVATED:
      break;
    case rriEVT_STOPPED:
      qual_out = stop_qualifier(qualifier, entry, pending);
      b.integer(kPiReasonQualifier, static_cast<int32_t>(qual_out));
      b.integer(kPiReason, static_cast<int32_t>(pending));
      b.integer(kPiErrorInt1, err.rc1);
      b.integer(kPiErrorInt2, err.rc2);
      b.string(kPiErrorText1, err.Comment1, err.Comment1Len);
      b.string(kPiErrorText2, err.Comment2, err.Comment2Len);
      b.string(kPiErrorText3, err.Comment3, err.Comment3Len);
      break;
    case rriEVT_CONVERSION_ERROR:
      b.integer(kPiConversionReason, static_cast<int32_t>(qualifier));
      b.string(kPiFormat, format != nullptr ? format : "", format != nullptr ? GetLen(8, format) : 0);
      break;
    default:
      // An unlisted reason ends here, ahead of the put, and the parameters already built are
      // dropped with the local buffer.
      record(work, kRcBadBlock);
      failure_record(zvo::fn20::rriEvent, 0, kRcBadBlock);
      return kRcBadBlock;
  }
  if (xtrOn()) {
    xtr_text("Event = %0ld, ReasonQualifier = %0ld", static_cast<long>(reason), static_cast<long>(qual_out));
    xtr_text("RetCode = %0lx, rc1 = %d, rc2 = %d, Comment1 = '%.*s', Comment2 = '%.*s', Comment3= '%.*s'",
             static_cast<unsigned long>(pending), err.rc1, err.rc2, static_cast<int>(err.Comment1Len),
             err.Comment1, static_cast<int>(err.Comment2Len), err.Comment2, static_cast<int>(err.Comment3Len),
             err.Comment3);
  }

  KVOD od = KVOD_DEFAULT;
  std::memset(od.ObjectName, 0, sizeof od.ObjectName);
  std::memcpy(od.ObjectName, rriEVENT_QUEUE, sizeof rriEVENT_QUEUE - 1);
  KVMD md = KVMD_DEFAULT;
  md.Version = KVMD_VERSION_2;
  md.MsgType = KVMT_DATAGRAM;
  md.Expiry = KVEI_UNLIMITED;
  md.Encoding = KVENC_NATIVE;
  md.CodedCharSetId = 0;
  std::memcpy(md.Format, rriFMT_EVENT, 8);
  md.Priority = KVPRI_PRIORITY_AS_Q_DEF;
  md.Persistence = KVPER_PERSISTENCE_AS_Q_DEF;
  md.PutApplType = KVAT_QMGR;
  md.MsgSeqNumber = 1;
  KVPMO pmo = KVPMO_DEFAULT;
  pmo.Version = KVPMO_VERSION_2;
  pmo.Options = KVPMO_NO_SYNCPOINT;
  int32_t cc = 0, put_reason = 0;
  KVPUT1(work->hConn, &od, &md, &pmo, static_cast<int32_t>(36 + b.used()), &ev, &cc, &put_reason);
  // A put that ends with a warning counts as done. A failed one returns the reason of the put
  // itself, which is not one of the channel result codes.
  if (cc == KVCC_FAILED) return static_cast<uint32_t>(put_reason);
  return 0;
}

struct ReasonMap {
  uint32_t code;
  uint32_t reason;
};
// The search is linear and exact, so the order of the rows does not matter. Codes may share a
// reason, as 0x20009519 and 0x20809901 do with 4032, and 0x20006026 maps to itself.
constexpr ReasonMap kReasons[] = {
    {0x10009533u, 4064}, {0x10809904u, 4043}, {0x20006026u, 0x20006026u}, {0x20009201u, 4009},
    {0x20009202u, 4010}, {0x20009203u, 4011}, {0x20009204u, 4012},       {0x20009205u, 4013},
    {0x20009206u, 4014}, {0x20009207u, 4015}, {0x20009208u, 4016},       {0x20009209u, 4017},
    {0x20009211u, 4018}, {0x20009215u, 4019}, {0x20009217u, 4020},       {0x20009403u, 4085},
    {0x20009502u, 3034}, {0x20009503u, 4024}, {0x20009507u, 4025},       {0x20009508u, 4026},
    {0x20009509u, 4027}, {0x20009510u, 4028}, {0x20009511u, 4029},       {0x20009512u, 4030},
    {0x20009514u, 4031}, {0x20009519u, 4032}, {0x20009520u, 4033},       {0x20009524u, 4034},
    {0x20009525u, 4035}, {0x20009530u, 4036}, {0x20009531u, 4037},       {0x20009532u, 4063},
    {0x20009534u, 4038}, {0x20009535u, 4039}, {0x20009536u, 4065},       {0x20009540u, 4040},
    {0x20009541u, 3049}, {0x20809901u, 4032}, {0x20809903u, 4042},
};
constexpr uint32_t kUnmappedReason = 2195;

}  // namespace
}  // namespace zvo::channel::ctl

using namespace zvo::channel;
using namespace zvo::channel::ctl;

extern "C" {

// Counts back from the end, so inner blanks stay: the four bytes "A B " give 3, and a field of
// blanks alone gives 0. The text needs no NUL, but FieldLength bytes of it must be readable.
ZVO_API uint32_t GetLen(uint32_t FieldLength, const char *pField) {
  if (pField == nullptr) return 0;
  uint32_t n = FieldLength;
  while (n > 0 && (pField[n - 1] == ' ' || pField[n - 1] == '\0')) --n;
  return n;
}

// A code without a row, 0 included, gives 2195.
ZVO_API uint32_t MapChannelReason(uint32_t ReturnCode) {
  for (const ReasonMap &m : kReasons) {
    if (m.code == ReturnCode) return m.reason;
  }
  return kUnmappedReason;
}

ZVO_API uint32_t rriEvent(int32_t Reason, uint32_t Qualifier, const char *pChannelName, const char *pFormat,
                          cccWORK *pWork, rrxSTATUS_ENTRY *pEntry) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriEvent), thread_entry(pWork));
  if (pWork == nullptr || pChannelName == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rriEvent));
  try {
    return tg.exit(event(Reason, Qualifier, pChannelName, pFormat, pWork, pEntry));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

}  // extern "C"
