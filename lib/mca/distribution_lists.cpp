// Distribution lists: one message for many destinations. Between two sides
// that both take them it crosses once and is put to every destination with
// one list put; for a partner that does not, the sending side expands it
// into one message per destination. Destinations that cannot be reached
// are retried one by one or dead-lettered each with its own reason.
#include <cstring>
#include <limits>
#include <vector>

#include "lib/common/trace_guard.h"
#include "lib/common/trace_ids.h"
#include "lib/mca/flow_segments.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"
#include "zvo/mca.h"

namespace zvo::mca::flow {

namespace {

// Recorded by init_dist_list when the KVSET of the transmission queue's distribution-list
// attribute fails.
constexpr uint32_t kRcSetFailed = 0x20009532u;
constexpr int32_t kAlterOptions = 16;
constexpr int32_t kAlterFunction = 1;
constexpr int32_t kReasonBadRecords = KVRC_OBJECT_RECORDS_ERROR;

// Adds up the lengths of the fields whose flags are set, so kvPMRF_MSG_ID with KVPMRF_FEEDBACK
// gives 24 + 4 = 28, and all five give 108. Flags outside these five add nothing, and a result of
// 0 means there are no records to read. The lengths must match the steps put_record takes, or
// every record after the first is read from the wrong place.
uint32_t record_size(int32_t fields) {
  uint32_t n = 0;
  if (fields & KVPMRF_MSG_ID) n += 24;
  if (fields & KVPMRF_CORREL_ID) n += 24;
  if (fields & KVPMRF_GROUP_ID) n += 24;
  if (fields & KVPMRF_FEEDBACK) n += 4;
  if (fields & KVPMRF_ACCOUNTING_TOKEN) n += 32;
  return n;
}

// The fields of one put-message record.
struct PutRecord {
  // These point into the caller's record and own nothing, so that memory must outlive them. A null
  // pointer means the record does not carry the field. The fields may be unaligned, which is why
  // users copy them out with memcpy.
  const uint8_t *msg_id = nullptr, *correl_id = nullptr, *group_id = nullptr, *accounting = nullptr;
  const uint8_t *feedback = nullptr;
};

// Walks the record in a fixed field order, moving p on only past fields that are present. With a
// correlation id and feedback alone, the correlation id is at offset 0 and the feedback at 24. A
// null record gives null pointers throughout, so callers need no separate case for lists without
// put-message records.
PutRecord put_record(const uint8_t *p, int32_t fields) {
  PutRecord r;
  if (p == nullptr) return r;
  if (fields & KVPMRF_MSG_ID) r.msg_id = p, p += 24;
  if (fields & KVPMRF_CORREL_ID) r.correl_id = p, p += 24;
  if (fields & KVPMRF_GROUP_ID) r.group_id = p, p += 24;
  if (fields & KVPMRF_FEEDBACK) r.feedback = p, p += 4;
  if (fields & KVPMRF_ACCOUNTING_TOKEN) r.accounting = p;
  return r;
}

// A distribution header checked against the message it lies in.
struct DistHeader {
  // A copy, so its integers can be read whatever the alignment of the message. The pointers below
  // still refer to the message buffer, which has to stay in place as long as this struct is used.
  KVDH dh{};
  const uint8_t *base = nullptr;     // the header in the message
  const KVOR *objects = nullptr;     // RecsPresent records, unaligned
  const uint8_t *put_records = nullptr;
  uint32_t put_record_size = 0;
  const uint8_t *data = nullptr;     // after the header
  uint32_t data_length = 0;
  bool new_ids() const { return (dh.Flags & KVDHF_NEW_MSG_IDS) != 0; }
  uint32_t count() const { return static_cast<uint32_t>(dh.RecsPresent); }
  // Copies the record out because the array may start at any byte offset; reading through the KVOR
  // pointer directly would assume an alignment nobody checked. The index must be below count().
  KVOR object(uint32_t i) const {
    KVOR o;
    std::memcpy(&o, reinterpret_cast<const uint8_t *>(objects) + sizeof(KVOR) * i, sizeof o);
    return o;
  }
  // Null when the list has no put-message records, which put_record turns into a record without
  // fields.
  const uint8_t *put(uint32_t i) const { return put_records ? put_records + put_record_size * i : nullptr; }
};

// Reads the header after the 428 bytes of a transmission message; false
// when it or its records do not lie inside it.
bool read_header(const uint8_t *msg, uint32_t length, DistHeader *h) {
  // Checked before anything is read: the copy of the fixed header below and the subtraction that
  // gives room both depend on it.
  if (length < rriXMIT_HEADER_LENGTH + KVDH_LENGTH) return false;
  h->base = msg + rriXMIT_HEADER_LENGTH;
  std::memcpy(&h->dh, h->base, sizeof h->dh);
  const uint32_t room = length - rriXMIT_HEADER_LENGTH;
  const KVDH &d = h->dh;
  // StrucLength is compared as a signed number first, so a negative one fails there and the cast
  // that follows is harmless. At least one record is required, and the cap of 100000 bounds the
  // block sizes computed from the count later on.
  if (std::memcmp(d.StrucId, KVDH_STRUC_ID, 4) != 0 || d.StrucLength < static_cast<int32_t>(KVDH_LENGTH) ||
      static_cast<uint32_t>(d.StrucLength) > room || d.RecsPresent < 1 || d.RecsPresent > 100000)
    return false;
  const uint64_t strucl = static_cast<uint32_t>(d.StrucLength);
  // The sum is done in 64 bits, so a large offset plus a large record array cannot wrap round and
  // look small. Records must end within StrucLength, not merely within the message.
  if (d.ObjectRecOffset < 0 ||
      uint64_t{static_cast<uint32_t>(d.ObjectRecOffset)} + uint64_t{sizeof(KVOR)} * h->count() > strucl)
    return false;
  h->objects = reinterpret_cast<const KVOR *>(h->base + d.ObjectRecOffset);
  h->put_record_size = record_size(d.PutMsgRecFields);
  // Field flags that add up to no length are treated like no records at all: put_records stays
  // null and the offset is not examined.
  if (d.PutMsgRecFields != 0 && h->put_record_size != 0) {
    if (d.PutMsgRecOffset <= 0 ||
        uint64_t{static_cast<uint32_t>(d.PutMsgRecOffset)} + uint64_t{h->put_record_size} * h->count() > strucl)
      return false;
    h->put_records = h->base + d.PutMsgRecOffset;
  }
  // The data starts where StrucLength says the header ends, not after the last record, so padding
  // between them is skipped. When StrucLength equals room, the data is empty and data_length is 0.
  h->data = h->base + d.StrucLength;
  h->data_length = room - static_cast<uint32_t>(d.StrucLength);
  return true;
}

// Group ids need the descriptor extension a version-1 descriptor keeps
// them in: without one, a failure-data record and 0x20009572.
uint32_t no_extension(int32_t fields, const void *md) {
  // The record carries the field flags and a dump of the descriptor. The code is handed back so
  // that callers can report and return in one statement.
  rrxMSG_INSERTS ins{};
  std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
  ins.Int1 = static_cast<uint32_t>(fields);
  xcsDUMPPTR dump[1];
  xcsBuildDumpPtr(&dump[0], "MD", md, KVMD_LENGTH_1);
  xcsPRDC(kComponent, 118, 0, rriRC_BAD_XMIT_HEADER, ins, dump, 1);
  return rriRC_BAD_XMIT_HEADER;
}

// The format has to name the extension and the data has to hold a whole one. Callers write the
// group id at a fixed offset in it, and the length test is what keeps that write inside the data.
bool has_extension(const char *format, uint32_t data_length) {
  return std::memcmp(format, KVFMT_MD_EXTENSION, 8) == 0 && data_length >= KVMDE_LENGTH;
}

// The message of one destination: transmission header with its names,
// the descriptor with the record's ids, and the data. 0 or 0x20009572 when
// a group id has no descriptor extension to go into.
uint32_t build_single(cccWORK *w, const uint8_t *msg, const DistHeader &h, uint32_t i, std::vector<uint8_t> *out) {
  // Leaves the distribution header out by joining the first 428 bytes to the data behind it. A
  // 1000-byte message with a StrucLength of 200 has 1000 - 428 - 200 = 372 data bytes and gives a
  // single message of 800.
  out->assign(msg, msg + rriXMIT_HEADER_LENGTH);
  out->insert(out->end(), h.data, h.data + h.data_length);
  // Taken only after both parts are in place, since the insert may move the vector's storage.
  uint8_t *m = out->data();
  const KVOR o = h.object(i);
  std::memcpy(m + offsetof(KVXQH, RemoteQName), o.ObjectName, 48);
  std::memcpy(m + offsetof(KVXQH, RemoteQMgrName), o.ObjectQMgrName, 48);
  uint8_t *md = m + KVXQH_LENGTH;
  // The embedded descriptor described the distribution header. With that gone, it must take over
  // the format, encoding and character set the header gave for the data, or the receiver would
  // misread the data.
  std::memcpy(md + offsetof(KVMD1, Format), h.dh.Format, 8);
  store_le32(md + offsetof(KVMD1, Encoding), static_cast<uint32_t>(h.dh.Encoding));
  store_le32(md + offsetof(KVMD1, CodedCharSetId), static_cast<uint32_t>(h.dh.CodedCharSetId));
  const PutRecord r = put_record(h.put(i), h.dh.PutMsgRecFields);
  // The record's own id comes first; failing that, a list asking for new ids has the field
  // cleared; otherwise the destination keeps the id of the list message.
  if (r.msg_id != nullptr)
    std::memcpy(md + offsetof(KVMD1, MsgId), r.msg_id, 24);
  else if (h.new_ids())
    std::memset(md + offsetof(KVMD1, MsgId), 0, 24);
  if (r.correl_id != nullptr) std::memcpy(md + offsetof(KVMD1, CorrelId), r.correl_id, 24);
  if (r.feedback != nullptr) std::memcpy(md + offsetof(KVMD1, Feedback), r.feedback, 4);
  if (r.accounting != nullptr) std::memcpy(md + offsetof(KVMD1, AccountingToken), r.accounting, 32);
  // A version-1 descriptor has no room for a group id, so it goes into the extension at the front
  // of the data. On failure the output is already partly filled in, and callers discard it.
  if (r.group_id != nullptr) {
    if (!has_extension(h.dh.Format, h.data_length)) return no_extension(h.dh.PutMsgRecFields, md);
    std::memcpy(m + rriXMIT_HEADER_LENGTH + offsetof(KVMDE, GroupId), r.group_id, 24);
  }
  (void)w;
  return 0;
}

// True only for channel speed 2 and a message not marked KVPER_PERSISTENT. Callers turn the answer
// round to decide on syncpoint, so a missing session or channel definition leads to the put being
// made under syncpoint.
bool fast_non_persistent(cccWORK *w, const KVMD &md) {
  const RSES *s = w->pSess;
  return s != nullptr && s->pChannelDef != nullptr && s->pChannelDef->NonPersistentMsgSpeed == 2 &&
         md.Persistence != KVPER_PERSISTENT;
}

// The destinations a list put could not reach: from the response records
// with 2136, else all.
std::vector<uint32_t> failed_destinations(uint32_t count, const KVRR *responses, int32_t reason) {
  // With three destinations, reason 2136 and responses failed, OK, failed, the result is 0 and 2.
  // With another reason it is 0, 1 and 2, whatever the responses hold, so this must be called only
  // after a put that did not succeed.
  std::vector<uint32_t> f;
  for (uint32_t i = 0; i < count; ++i)
    if (reason != KVRC_MULTIPLE_REASONS || responses == nullptr || responses[i].CompCode == KVCC_FAILED) f.push_back(i);
  return f;
}

// The response record counts only with 2136; any other reason applies to the whole list and is
// returned for each destination.
int32_t reason_of(uint32_t i, const KVRR *responses, int32_t reason) {
  return reason == KVRC_MULTIPLE_REASONS && responses != nullptr ? responses[i].Reason : reason;
}

// The records of a list that travel apart from the message.
struct ListRecords {
  // Lets dlq_records serve both a list still inside its message and one whose arrays the caller
  // passes separately. It only borrows the arrays; put_records and responses may be null.
  uint32_t count = 0;
  int32_t fields = 0;
  bool new_ids = false;
  const uint8_t *objects = nullptr;  // count KVOR, unaligned
  const uint8_t *put_records = nullptr;
  const KVRR *responses = nullptr;
};

// Dead-letters each failed destination of a list: the descriptor describes
// the data after the distribution header, and takes the ids of the
// destination's put-message record.
uint32_t dlq_records(cccWORK *w, const KVMD &md, const uint8_t *data, uint32_t data_length, const ListRecords &l,
                     int32_t reason) {
  // Stays 0 when there are no records or no known fields, and then every destination is handled as
  // having no record of its own.
  const uint32_t rsize = l.put_records != nullptr ? record_size(l.fields) : 0;
  for (uint32_t i : failed_destinations(l.count, l.responses, reason)) {
    KVOR o;
    std::memcpy(&o, l.objects + sizeof(KVOR) * i, sizeof o);
    // Each destination starts from an untouched descriptor, so ids set for one never carry over to
    // the next.
    KVMD m = md;
    const PutRecord r = put_record(rsize != 0 ? l.put_records + rsize * i : nullptr, l.fields);
    if (r.msg_id != nullptr)
      std::memcpy(m.MsgId, r.msg_id, 24);
    else if (l.new_ids)
      std::memset(m.MsgId, 0, 24);
    if (r.correl_id != nullptr) std::memcpy(m.CorrelId, r.correl_id, 24);
    if (r.feedback != nullptr) std::memcpy(&m.Feedback, r.feedback, 4);
    if (r.accounting != nullptr) std::memcpy(m.AccountingToken, r.accounting, 32);
    // The group id is written into the data itself, so every destination gets its own copy and the
    // caller's buffer stays as it was.
    std::vector<uint8_t> copy(data, data + data_length);
    if (r.group_id != nullptr) {
      if (!has_extension(m.Format, data_length)) return no_extension(l.fields, &m);
      // The data here begins with the extension, with no transmission header in front, so the
      // offset is counted from the start of the copy.
      std::memcpy(copy.data() + offsetof(KVMDE, GroupId), r.group_id, 24);
    }
    const uint32_t rc = rriAddDLQMessage(w, o.ObjectQMgrName, o.ObjectName, &m, copy.data(), data_length,
                                         static_cast<uint32_t>(reason_of(i, l.responses, reason)),
                                         fast_non_persistent(w, m) ? 0 : 1);
    // The first failure ends the loop. Destinations before it have already been passed to the
    // dead-letter queue, those after it have not.
    if (rc != 0) return rc;
  }
  return 0;
}

uint32_t dlq_list(cccWORK *w, const uint8_t *msg, const DistHeader &h, const KVRR *responses, int32_t reason) {
  // Works on a copy of the embedded descriptor and changes it to describe the data after the
  // distribution header, as dlq_records expects. The message itself is not altered.
  KVMD md = xmit_parts(msg).md;
  std::memcpy(md.Format, h.dh.Format, 8);
  md.Encoding = h.dh.Encoding;
  md.CodedCharSetId = h.dh.CodedCharSetId;
  ListRecords l;
  l.count = h.count();
  l.fields = h.dh.PutMsgRecFields;
  l.new_ids = h.new_ids();
  l.objects = reinterpret_cast<const uint8_t *>(h.objects);
  l.put_records = h.put_records;
  l.responses = responses;
  return dlq_records(w, md, h.data, h.data_length, l, reason);
}

// Records that do not lie inside their header cannot be followed: the
// message is kept whole on the dead-letter queue.
uint32_t whole_to_dlq(cccWORK *w, uint8_t *msg, uint32_t length) {
  // Without this test the subtraction below would wrap to a huge length. Too short a message has
  // no names or descriptor to dead-letter it with, so it is only recorded.
  if (length < rriXMIT_HEADER_LENGTH) return record(w, rriRC_BAD_XMIT_HEADER, 0, 0, Text(channel_name(w), 20));
  XmitParts p = xmit_parts(msg);
  // The descriptor is passed unchanged because the distribution header stays in front of the data,
  // and its format still names that header.
  return rriAddDLQMessage(w, p.qmgr, p.qname, &p.md, msg + rriXMIT_HEADER_LENGTH, length - rriXMIT_HEADER_LENGTH,
                          kReasonBadRecords, fast_non_persistent(w, p.md) ? 0 : 1);
}

uint32_t add_list_err(cccWORK *w, const uint8_t *msg, const DistHeader &h, uint32_t put_authority,
                      const KVRR *responses, int32_t cc, int32_t reason) {
  // Turns each failed destination into a message of its own and passes it to rriAddMessage
  // together with the result it already had. With 2136 and responses at hand, each response
  // decides; otherwise cc decides for the whole list, so a warning with another reason puts
  // nothing again.
  for (uint32_t i = 0; i < h.count(); ++i) {
    const bool failed = reason == KVRC_MULTIPLE_REASONS && responses != nullptr ? responses[i].CompCode == KVCC_FAILED
                                                                                 : cc == KVCC_FAILED;
    if (!failed) continue;
    std::vector<uint8_t> single;
    uint32_t rc = build_single(w, msg, h, i, &single);
    if (rc != 0) return rc;
    XmitParts p = xmit_parts(single.data());
    const int32_t dest_reason = reason_of(i, responses, reason);
    rc = rriAddMessage(w, 1, 1, p.qmgr, p.qname, &p.md, single.data() + rriXMIT_HEADER_LENGTH,
                       static_cast<uint32_t>(single.size()) - rriXMIT_HEADER_LENGTH, put_authority,
                       fast_non_persistent(w, p.md) ? 0 : 1, single.data(), KVCC_FAILED, dest_reason);
    if (rc != 0) return rc;
  }
  return 0;
}

// Puts the message to all its destinations with one KVPUT1, then deals with those that failed: one
// by one when the channel has retry set up, otherwise straight to the dead-letter queue.
uint32_t add_message_list(cccWORK *w, uint8_t *msg, uint32_t length, uint32_t put_authority) {
  DistHeader h;
  if (!read_header(msg, length, &h)) return whole_to_dlq(w, msg, length);
  XmitParts p = xmit_parts(msg);
  KVMD md = p.md;
  // Clears the id all destinations share; an id in a destination's put-message record is passed on
  // separately with the records.
  if (h.new_ids()) std::memset(md.MsgId, 0, 24);
  std::memcpy(md.Format, h.dh.Format, 8);
  md.Encoding = h.dh.Encoding;
  md.CodedCharSetId = h.dh.CodedCharSetId;

  const uint32_t n = h.count();
  // The object descriptor with its records behind it, given by offset.
  std::vector<uint8_t> od_block(sizeof(KVOD) + n * (sizeof(KVOR) + sizeof(KVRR)));
  KVOD od = KVOD_DEFAULT;
  od.Version = KVOD_VERSION_3;
  od.RecsPresent = static_cast<int32_t>(n);
  od.ObjectRecOffset = static_cast<int32_t>(sizeof(KVOD));
  od.ResponseRecOffset = static_cast<int32_t>(sizeof(KVOD) + n * sizeof(KVOR));
  std::memcpy(od_block.data() + sizeof(KVOD), h.objects, n * sizeof(KVOR));
  std::vector<uint8_t> pmo_block(sizeof(KVPMO) + n * h.put_record_size);
  KVPMO pmo = KVPMO_DEFAULT;
  pmo.Version = KVPMO_VERSION_2;
  // Without put-message records put_record_size is 0, so the block holds just the options and
  // their record fields keep the default values.
  if (h.put_records != nullptr) {
    pmo.RecsPresent = static_cast<int32_t>(n);
    pmo.PutMsgRecFields = h.dh.PutMsgRecFields;
    pmo.PutMsgRecOffset = static_cast<int32_t>(sizeof(KVPMO));
    std::memcpy(pmo_block.data() + sizeof(KVPMO), h.put_records, n * h.put_record_size);
  }
  const SessionFacts s = session_facts(w);
  // True when puts are to be authorised under the user in the message: either the caller asks for
  // it, or the caller leaves it to the channel and the channel's own setting is 2.
  const bool user_context = s.present && (put_authority == rriPUTAUT_CONTEXT ||
                                          (put_authority == rriPUTAUT_CHANNEL && s.put_authority == 2));
  if (user_context) {
    std::memcpy(od.AlternateUserId, md.UserIdentifier, 12);
    security_id_from_token(md.AccountingToken, od.AlternateSecurityId);
  } else if (s.present) {
    // One descriptor serves the whole list: a list that names the command
    // queue carries the channel's identity to each of its destinations.
    for (uint32_t i = 0; i < n; ++i) {
      const KVOR o = h.object(i);
      // One match is enough, since the descriptor changed here is shared by the whole list; going
      // on would only repeat the same change.
      if (for_command_queue(w, o.ObjectQMgrName, o.ObjectName)) {
        take_channel_identity(s, md);
        break;
      }
    }
  }
  const bool sync = !fast_non_persistent(w, md);
  int32_t cc = 0, reason = 0;
  // Normally makes one pass. If the queue manager answers that it is quiescing, the flag is set
  // and the put is made again without KVPMO_FAIL_IF_QUIESCING, so the message in hand can still be
  // delivered. A work block already flagged leaves the option out from the start.
  for (;;) {
    pmo.Options = (sync ? KVPMO_SYNCPOINT : KVPMO_NO_SYNCPOINT) | KVPMO_SET_ALL_CONTEXT;
    if (user_context) pmo.Options |= KVPMO_ALTERNATE_USER_AUTHORITY;
    if (!has_flag(w, cccWF_QUIESCING)) pmo.Options |= KVPMO_FAIL_IF_QUIESCING;
    // Both structures are copied in afresh on each pass, so the second put does not start from
    // anything the first wrote into them.
    std::memcpy(od_block.data(), &od, sizeof od);
    std::memcpy(pmo_block.data(), &pmo, sizeof pmo);
    KVPUT1(w->hConn, reinterpret_cast<KVOD *>(od_block.data()), &md, reinterpret_cast<KVPMO *>(pmo_block.data()),
           static_cast<int32_t>(h.data_length), h.data, &cc, &reason);
    if (reason != KVRC_Q_MGR_QUIESCING) break;
    if (s.present) set_channel_state(w, rriSTATE_CLOSING);
    set_flag(w, cccWF_QUIESCING);
    record(w, rriRC_QUIESCING);
  }
  // Both values are needed: a list put that reached some destinations can end with a warning, and
  // then only the reason shows that others failed.
  if (cc != KVCC_FAILED && reason != KVRC_MULTIPLE_REASONS) return 0;
  std::vector<KVRR> responses(n);
  // Copied into a vector of KVRR because their place in the byte block need not be aligned for
  // direct use.
  std::memcpy(responses.data(), od_block.data() + sizeof(KVOD) + n * sizeof(KVOR), n * sizeof(KVRR));
  if (s.retry_exit || s.msg_retry_count != 0)
    return add_list_err(w, msg, h, put_authority, responses.data(), cc, reason);
  // No completion code is needed here: any reason other than 2136 that gets this far came with a
  // failed call, so the whole list is dead-lettered.
  return dlq_list(w, msg, h, responses.data(), reason);
}

// Puts one message per destination back on the transmission queue, so a partner without list
// support sees only ordinary messages. The caller has to ensure a session and a length covering
// the transmission header, as rriExpandMsgList does.
uint32_t expand_list(cccWORK *w, KVMD *get_md, uint8_t *msg, uint32_t length) {
  RSES *s = w->pSess;
  DistHeader h;
  if (!read_header(msg, length, &h)) {
    XmitParts p = xmit_parts(msg);
    return rriAddDLQMessage(w, p.qmgr, p.qname, &p.md, msg + rriXMIT_HEADER_LENGTH, length - rriXMIT_HEADER_LENGTH,
                            kReasonBadRecords, 1);
  }
  // The second thread has its own handle for the transmission queue, and the puts must go through
  // the one belonging to the running thread.
  const KVHOBJ xmitq = has_flag(w, cccWF_SECOND_THREAD) ? s->hXmitQ2 : s->hXmitQ;
  for (uint32_t i = 0; i < h.count(); ++i) {
    std::vector<uint8_t> single;
    uint32_t rc = build_single(w, msg, h, i, &single);
    if (rc != 0) return rc;
    // A fresh copy per destination, since the put writes into the descriptor. The cleared id keeps
    // the expanded messages from all sharing the id of the list message on the transmission queue;
    // the ids meant for the destination are in the embedded descriptor.
    KVMD md = *get_md;
    std::memset(md.MsgId, 0, 24);
    KVPMO pmo = KVPMO_DEFAULT;
    // Under syncpoint the expanded messages become visible together at commit, and a failure
    // halfway can be backed out without leaving part of the list behind.
    pmo.Options = KVPMO_SET_ALL_CONTEXT | KVPMO_SYNCPOINT;
    int32_t cc = 0, reason = 0;
    KVPUT(w->hConn, xmitq, &md, &pmo, static_cast<int32_t>(single.size()), single.data(), &cc, &reason);
    // A warning counts as put. A failed put sends only this destination to the dead-letter queue,
    // and the loop goes on with the rest; the function fails only if dead-lettering does.
    if (cc != KVCC_FAILED) continue;
    XmitParts p = xmit_parts(single.data());
    rc = rriAddDLQMessage(w, p.qmgr, p.qname, &p.md, single.data() + rriXMIT_HEADER_LENGTH,
                          static_cast<uint32_t>(single.size()) - rriXMIT_HEADER_LENGTH, static_cast<uint32_t>(reason),
                          1);
    if (rc != 0) return rc;
  }
  return 0;
}

// On the sending side, brings the queue's distribution-list attribute into line with what the
// session flags say about list support. The alter call on the connection follows for either side.
uint32_t init_dist_list(cccWORK *w, const char *xmitq, uint32_t sending) {
  RSES *s = w->pSess;
  if (sending != 0 && s != nullptr && s->hXmitQ != rriNO_HANDLE) {
    int32_t sel = KVIA_DIST_LISTS, value = 0, cc = 0, reason = 0;
    KVINQ(w->hConn, s->hXmitQ, 1, &sel, 1, &value, 0, nullptr, &cc, &reason);
    if (cc == KVCC_FAILED)
      return record(w, rriRC_INQUIRE_FAILED, reason, 0, Text(), Text(w->QMName, 48), Text(w->QMName, 48));
    const int32_t want = (s->Flags2 & rriID2_DIST_LISTS) != 0 ? 1 : 0;
    // The attribute is set only when it differs, so a channel restarting with the same kind of
    // partner leaves the queue untouched.
    if (value != want) {
      KVSET(w->hConn, s->hXmitQ, 1, &sel, 1, &want, 0, nullptr, &cc, &reason);
      if (cc == KVCC_FAILED)
        return record(w, kRcSetFailed, reason, 0, Text(), Text(xmitq != nullptr ? xmitq : w->QMName, 48),
                      Text(w->QMName, 48));
    }
  }
  lpiCONNECT_BLOCK cno = LPI_CONNECT_BLOCK_DEFAULT;
  cno.Options = kAlterOptions;
  int32_t cc = 0, reason = 0;
  lpiSPIAlter(w->hConn, kAlterFunction, &cno, &cc, &reason);
  if (cc == KVCC_FAILED) return record(w, rriRC_CONNECT_FAILED, cc, reason);
  return 0;
}

}  // namespace

// Dead-letters every destination under one reason, as no response records are passed on. If the
// header is unusable, the message is kept whole under the caller's reason. The length must cover
// the transmission header, because it is subtracted here without a test.
uint32_t dead_letter_list(cccWORK *w, uint8_t *msg, uint32_t length, int32_t reason) {
  DistHeader h;
  if (!read_header(msg, length, &h)) {
    XmitParts p = xmit_parts(msg);
    return rriAddDLQMessage(w, p.qmgr, p.qname, &p.md, msg + rriXMIT_HEADER_LENGTH, length - rriXMIT_HEADER_LENGTH,
                            static_cast<uint32_t>(reason), fast_non_persistent(w, p.md) ? 0 : 1);
  }
  return dlq_list(w, msg, h, nullptr, reason);
}

// Looks only at the format in the embedded descriptor. A true answer does not mean the header is
// well formed; read_header decides that.
bool is_dist_list(const uint8_t *msg, uint32_t length) {
  return length >= rriXMIT_HEADER_LENGTH &&
         std::memcmp(msg + KVXQH_LENGTH + offsetof(KVMD1, Format), KVFMT_DIST_HEADER, 8) == 0;
}

}  // namespace zvo::mca::flow

using namespace zvo::mca::flow;

extern "C" ZVO_API uint32_t rriInitDistList(cccWORK *pWork, const char *pXmitQ, uint32_t Sending) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriInitDistList), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  // The vectors used below may throw, and an exception must not leave through a C interface, so it
  // ends as a return code here as in the other entry points.
  try {
    if (pWork == nullptr) return tg.exit(cccRC_BAD_BLOCK);
    return tg.exit(init_dist_list(pWork, pXmitQ, Sending));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t rriExpandMsgList(cccWORK *pWork, KVMD *pGetMsgDesc, void *pMsg, uint32_t Length) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriExpandMsgList), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    // expand_list uses the session and the descriptor without testing them, and its fallback
    // subtracts the header length, so all of this has to hold beforehand.
    if (pWork == nullptr || pWork->pSess == nullptr || pGetMsgDesc == nullptr || pMsg == nullptr ||
        Length < rriXMIT_HEADER_LENGTH)
      return tg.exit(cccRC_BAD_BLOCK);
    return tg.exit(expand_list(pWork, pGetMsgDesc, static_cast<uint8_t *>(pMsg), Length));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t rriAddMessageList(cccWORK *pWork, void *pMsg, uint32_t Length, uint32_t PutAuthority) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriAddMessageList), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    // A missing session is allowed here: the work below checks for one before relying on it.
    if (pWork == nullptr || pMsg == nullptr || Length < rriXMIT_HEADER_LENGTH) return tg.exit(cccRC_BAD_BLOCK);
    return tg.exit(add_message_list(pWork, static_cast<uint8_t *>(pMsg), Length, PutAuthority));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t rriAddMessageListErr(cccWORK *pWork, void *pMsg, uint32_t Length, uint32_t PutAuthority,
                                                KVRR *pResponses, int32_t CompCode, int32_t Reason) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriAddMessageListErr), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    if (pWork == nullptr || pMsg == nullptr || Length < rriXMIT_HEADER_LENGTH) return tg.exit(cccRC_BAD_BLOCK);
    auto *msg = static_cast<uint8_t *>(pMsg);
    DistHeader h;
    // An unusable header means the responses cannot be matched to destinations, so they are
    // ignored and the message is kept whole.
    if (!read_header(msg, Length, &h)) return tg.exit(whole_to_dlq(pWork, msg, Length));
    return tg.exit(add_list_err(pWork, msg, h, PutAuthority, pResponses, CompCode, Reason));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t rriAddDLQMessageList(cccWORK *pWork, KVMD *pMsgDesc, void *pData, uint32_t DataLength,
                                                uint32_t RecCount, int32_t PutMsgRecFields, uint32_t NewMsgIds,
                                                KVOR *pObjectRecs, void *pPutMsgRecs, KVRR *pResponses,
                                                int32_t Reason) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriAddDLQMessageList), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    // Empty data may come with a null pointer, but the object records are required even for a
    // count of 0, which then does nothing and returns 0. Responses, when given, must hold one
    // entry per record.
    if (pWork == nullptr || pMsgDesc == nullptr || (pData == nullptr && DataLength != 0) || pObjectRecs == nullptr ||
        RecCount > 100000 || DataLength > 0x7FFFFFFF)
      return tg.exit(cccRC_BAD_BLOCK);
    ListRecords l;
    l.count = RecCount;
    l.fields = PutMsgRecFields;
    l.new_ids = NewMsgIds != 0;
    l.objects = reinterpret_cast<const uint8_t *>(pObjectRecs);
    l.put_records = static_cast<const uint8_t *>(pPutMsgRecs);
    l.responses = pResponses;
    return tg.exit(dlq_records(pWork, *pMsgDesc, static_cast<const uint8_t *>(pData), DataLength, l, Reason));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t rriSetMsgId(cccWORK *pWork, uint8_t *pMsgId) {
  try {
    // An id that is already set is left alone, so calling this again does not change it.
    if (pWork == nullptr || pMsgId == nullptr || !all_zero(pMsgId, 24)) return 0;
    // The 24 bytes are made up of the 4-byte tag, the first 12 characters of the queue manager
    // name, and a unique part from offset 16. Longer names that agree in their first 12 characters
    // differ only in the unique part.
    std::memcpy(pMsgId, "DZO ", 4);
    std::memcpy(pMsgId + 4, pWork->QMName, 12);
    HSUBPOOL pool = pWork->Subpool;
    if (pWork->hConn != cccNO_CONNECTION) {
      int32_t cc = 0, reason = 0;
      lpiQueryHpool(pWork->hConn, &pool, &cc, &reason);
      // The query may have changed pool before failing, so the work block's subpool is put back
      // before the tag is made.
      if (cc == KVCC_FAILED) pool = pWork->Subpool;
    }
    xcsGetUniqueTag(pMsgId + 16, pool);
    return 0;
  }
  ZVO_BOUNDARY_CATCH(return 0)
}
