// Distribution lists: KVPUT1 with object records puts the message to each
// destination on its own, with the fields of that destination's
// put-message record, and answers each destination in its response record.
#include <cstring>

#include "platform/qm/common/put_records.h"
#include "platform/qm/common/text.h"
#include "platform/qm/server/queue_manager.h"

namespace zvo::qm {

namespace {

// The fields of one put-message record, in their fixed order.
struct RecordFields {
  // A null pointer means the record does not carry that field. The others point into the caller's
  // own record bytes, so writing through one changes what the caller gets back.
  uint8_t *msg_id = nullptr;
  uint8_t *correl_id = nullptr;
  uint8_t *group_id = nullptr;
  uint8_t *feedback = nullptr;
  uint8_t *accounting = nullptr;
};

// The cursor moves on only past fields whose bit is set, so the order of the calls below is the
// record's layout. With just the message id and feedback bits set, feedback starts directly after
// the message id. Nothing here checks the record's end; put_each compares the total size first.
RecordFields fields_of(uint8_t *rec, int32_t fields) {
  RecordFields f;
  auto take = [&](int32_t bit, uint8_t *&out, size_t n) {
    if (!(fields & bit)) return;
    out = rec;
    rec += n;
  };
  take(KVPMRF_MSG_ID, f.msg_id, KV_MSG_ID_LENGTH);
  take(KVPMRF_CORREL_ID, f.correl_id, KV_CORREL_ID_LENGTH);
  take(KVPMRF_GROUP_ID, f.group_id, KV_GROUP_ID_LENGTH);
  take(KVPMRF_FEEDBACK, f.feedback, 4);
  take(KVPMRF_ACCOUNTING_TOKEN, f.accounting, KV_ACCOUNTING_TOKEN_LENGTH);
  return f;
}

// How the destinations of a list went, as a list's result: all good 0; all
// failed for one reason that reason; else 1 (or 2, when all failed) with
// 2136.
class Tally {
 public:
  // A failure counts as invalid whether its destination is local or remote. The first one always
  // passes the reason test, as there is nothing yet to compare it with; after reasons A, A, B
  // one_reason is false and stays so.
  void add(const Result &r, bool remote) {
    if (r.failed()) {
      ++invalid;
      one_reason = one_reason && (invalid == 1 || r.reason == reason);
      reason = r.reason;
      return;
    }
    warned = warned || r.cc == KVCC_WARNING;
    ++(remote ? unknown : known);
  }
  // Without the n > 0 test an empty list would match its zero failures and fail with reason 0; it
  // ends as ok instead. A destination that merely warned also turns the list's result into 2136,
  // and its own reason is then found only in its response record.
  Result result(size_t n) const {
    if (n > 0 && invalid == static_cast<int32_t>(n)) return Result::fail(one_reason ? reason : KVRC_MULTIPLE_REASONS);
    if (invalid > 0 || warned) return Result::warn(KVRC_MULTIPLE_REASONS);
    return Result::ok();
  }
  // A template because both the put options and the object descriptor carry these three counts.
  template <class T> void counts(T &s) const {
    s.KnownDestCount = known;
    s.UnknownDestCount = unknown;
    s.InvalidDestCount = invalid;
  }

 private:
  int32_t known = 0, unknown = 0, invalid = 0, reason = 0;
  bool one_reason = true, warned = false;
};

// Puts the message to n destinations, each with the fields of its
// put-message record; put_one puts destination i.
template <class PutOne>
Result put_each(size_t n, const std::string &qm, KVMD &md, KVPMO &pmo, int32_t fields, std::vector<uint8_t> &records,
                std::vector<KVRR> &responses, PutOne &&put_one) {
  // Filled in before any check, so an early return still leaves a failed answer for every
  // destination.
  responses.assign(n, KVRR{KVCC_FAILED, KVRC_UNEXPECTED_ERROR});
  size_t size = put_record_size(fields);
  if (records.empty()) fields = 0;
  // This exact match keeps the record pointer computed in the loop inside the buffer: 3
  // destinations need 3 * size bytes, no more and no less.
  if (fields != 0 && records.size() != size * n) return Result::fail(KVRC_PUT_MSG_RECORDS_ERROR);
  Tally tally;
  bool first = true;
  KVMD first_md = md;
  KVPMO first_pmo = pmo;
  for (size_t i = 0; i < n; ++i) {
    // A fresh copy for each destination, so that what one put writes into its descriptor does not
    // reach the next one.
    KVMD m = md;
    RecordFields f = fields ? fields_of(records.data() + i * size, fields) : RecordFields{};
    if (f.msg_id) std::memcpy(m.MsgId, f.msg_id, KV_MSG_ID_LENGTH);
    if (f.correl_id) std::memcpy(m.CorrelId, f.correl_id, KV_CORREL_ID_LENGTH);
    if (f.group_id) std::memcpy(m.GroupId, f.group_id, KV_GROUP_ID_LENGTH);
    if (f.feedback) std::memcpy(&m.Feedback, f.feedback, 4);
    if (f.accounting) std::memcpy(m.AccountingToken, f.accounting, KV_ACCOUNTING_TOKEN_LENGTH);
    KVPMO p = pmo;
    // The put below is for a single destination, so its options must no longer announce or point
    // to any records.
    p.RecsPresent = 0;
    p.PutMsgRecOffset = p.ResponseRecOffset = 0;
    p.PutMsgRecPtr = p.ResponseRecPtr = 0;
    Result r = put_one(i, m, p);
    responses[i] = KVRR{r.cc, r.reason};
    std::string resolved_qm = field(p.ResolvedQMgrName);
    // An empty resolved queue manager name counts as local, the same as this queue manager's own
    // name.
    tally.add(r, !resolved_qm.empty() && resolved_qm != qm);
    if (r.failed()) continue;
    // The message id the put ended with goes back into the caller's record. The other record
    // fields are inputs only and stay as they were.
    if (f.msg_id) std::memcpy(f.msg_id, m.MsgId, KV_MSG_ID_LENGTH);
    if (first) {
      first_md = m;
      first_pmo = p;
      first = false;
    }
  }
  // The descriptor comes back as the first destination had it.
  if (!first) {
    // First means the first that did not fail: after failed, good, good it is the second. When all
    // failed, the caller's descriptor and resolved names are left untouched.
    md = first_md;
    std::memcpy(pmo.ResolvedQName, first_pmo.ResolvedQName, sizeof pmo.ResolvedQName);
    std::memcpy(pmo.ResolvedQMgrName, first_pmo.ResolvedQMgrName, sizeof pmo.ResolvedQMgrName);
  }
  tally.counts(pmo);
  return tally.result(n);
}

// Everything but the two names is shared by the whole list. Since the result is a copy, what a put
// or open resolves in it does not show in the caller's descriptor.
KVOD destination(const KVOD &od, const KVOR &rec) {
  KVOD one = od;
  one.RecsPresent = 0;
  one.ObjectRecOffset = one.ResponseRecOffset = 0;
  one.ObjectRecPtr = one.ResponseRecPtr = 0;
  std::memcpy(one.ObjectName, rec.ObjectName, sizeof one.ObjectName);
  std::memcpy(one.ObjectQMgrName, rec.ObjectQMgrName, sizeof one.ObjectQMgrName);
  return one;
}

}  // namespace

Result QueueManager::put_list(Connection &c, KVOD &od, const std::vector<KVOR> &objects, KVMD &md, KVPMO &pmo,
                              int32_t fields, std::vector<uint8_t> &put_records, const std::vector<uint8_t> &data,
                              std::vector<KVRR> &responses) {
  Result r = put_each(objects.size(), name_, md, pmo, fields, put_records, responses, [&](size_t i, KVMD &m, KVPMO &p) {
    KVOD one = destination(od, objects[i]);
    // Each put gets its own copy of the data, which leaves the original whole for the destinations
    // after it.
    return put1(c, one, m, p, std::vector<uint8_t>(data));
  });
  od.KnownDestCount = pmo.KnownDestCount;
  od.UnknownDestCount = pmo.UnknownDestCount;
  od.InvalidDestCount = pmo.InvalidDestCount;
  return r;
}

// Opens each destination as an ordinary handle and ties them together under one list handle. The
// list opens if at least one destination did, with a warning when others failed.
Result QueueManager::open_list(Connection &c, KVOD &od, int32_t options, const std::vector<KVOR> &objects,
                               uint32_t &hobj, std::vector<KVRR> &responses) {
  hobj = KVHO_UNUSABLE_HOBJ;
  responses.assign(objects.size(), KVRR{KVCC_FAILED, KVRC_UNEXPECTED_ERROR});
  // A list is for putting only.
  constexpr int32_t kListOptions = KVOO_OUTPUT | KVOO_PASS_IDENTITY_CONTEXT | KVOO_PASS_ALL_CONTEXT |
                                   KVOO_SET_IDENTITY_CONTEXT | KVOO_SET_ALL_CONTEXT |
                                   KVOO_ALTERNATE_USER_AUTHORITY | KVOO_FAIL_IF_QUIESCING;
  if ((options & KVOO_OUTPUT) == 0 || (options & ~kListOptions) != 0) return Result::fail(KVRC_OPTIONS_ERROR);
  auto list = std::make_unique<Handle>();
  list->options = options;
  list->output = true;
  Tally tally;
  for (size_t i = 0; i < objects.size(); ++i) {
    KVOD one = destination(od, objects[i]);
    uint32_t h = KVHO_UNUSABLE_HOBJ;
    Result r = open(c, one, options, h);
    responses[i] = KVRR{r.cc, r.reason};
    std::string resolved_qm = field(one.ResolvedQMgrName);
    tally.add(r, !resolved_qm.empty() && resolved_qm != name_);
    // A failed open keeps its place as 0, so that index i means the same destination in members,
    // member_results and the put-message records.
    list->members.push_back(r.failed() ? 0 : h);
    list->member_results.push_back(responses[i]);
  }
  tally.counts(od);
  Result r = tally.result(objects.size());
  // A list fails only when every destination failed, so no member handle is left open when it is
  // dropped here.
  if (r.failed()) return r;
  list->id = c.next_handle++;
  // Numbering wraps to 1, passing over both the unusable handle value and 0, which marks a member
  // that did not open.
  if (c.next_handle == KVHO_UNUSABLE_HOBJ) c.next_handle = 1;
  hobj = list->id;
  c.handles[hobj] = std::move(list);
  return r;
}

Result QueueManager::put_to_list(Connection &c, uint32_t hobj, KVMD &md, KVPMO &pmo, int32_t fields,
                                 std::vector<uint8_t> &put_records, const std::vector<uint8_t> &data,
                                 std::vector<KVRR> &responses) {
  Result r;
  Handle *h = handle(c, hobj, r);
  if (!h) return r;
  // Only open_list fills members, so an ordinary handle is turned away here.
  if (h->members.empty()) return Result::fail(KVRC_RECS_PRESENT_ERROR);
  if (pmo.Version >= KVPMO_VERSION_2 && pmo.RecsPresent != 0 &&
      pmo.RecsPresent != static_cast<int32_t>(h->members.size()))
    return Result::fail(KVRC_RECS_PRESENT_ERROR);
  std::vector<uint32_t> members = h->members;
  std::vector<KVRR> opened = h->member_results;
  return put_each(members.size(), name_, md, pmo, fields, put_records, responses, [&](size_t i, KVMD &m, KVPMO &p) {
    // A destination that did not open answers as its open did.
    if (members[i] == 0) return Result{opened[i].CompCode, opened[i].Reason};
    // Goes through the member's own handle, opened by open_list with the list's options.
    return put(c, members[i], m, p, std::vector<uint8_t>(data));
  });
}

}  // namespace zvo::qm
