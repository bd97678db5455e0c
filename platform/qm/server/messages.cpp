// Putting and getting messages.
#include <algorithm>
#include <cstring>

#include "platform/qm/common/convert.h"
#include "platform/qm/common/text.h"
#include "platform/qm/server/actions.h"
#include "zvo/fault.h"

namespace zvo::qm {

namespace {

// A bit outside this set makes put_message answer KVRC_OPTIONS_ERROR, so an option has to be added
// here before code that handles it can be reached.
constexpr int32_t kPutOptionsKnown =
    KVPMO_SYNCPOINT | KVPMO_NO_SYNCPOINT | KVPMO_DEFAULT_CONTEXT | KVPMO_NEW_MSG_ID |
    KVPMO_NEW_CORREL_ID | KVPMO_PASS_IDENTITY_CONTEXT | KVPMO_PASS_ALL_CONTEXT |
    KVPMO_SET_IDENTITY_CONTEXT | KVPMO_SET_ALL_CONTEXT | KVPMO_ALTERNATE_USER_AUTHORITY |
    KVPMO_FAIL_IF_QUIESCING | KVPMO_NO_CONTEXT | KVPMO_LOGICAL_ORDER;
// A put may set at most one of these. put_message counts the bits; grant_puts compares the masked
// value with single options, which works because a put with two has failed by then.
constexpr int32_t kContextOptions = KVPMO_DEFAULT_CONTEXT | KVPMO_PASS_IDENTITY_CONTEXT |
                                    KVPMO_PASS_ALL_CONTEXT | KVPMO_SET_IDENTITY_CONTEXT |
                                    KVPMO_SET_ALL_CONTEXT | KVPMO_NO_CONTEXT;
constexpr int32_t kGetOptionsKnown =
    KVGMO_WAIT | KVGMO_SYNCPOINT | KVGMO_NO_SYNCPOINT | KVGMO_SET_SIGNAL | KVGMO_BROWSE_FIRST |
    KVGMO_BROWSE_NEXT | KVGMO_ACCEPT_TRUNCATED_MSG | KVGMO_MARK_SKIP_BACKOUT |
    KVGMO_MSG_UNDER_CURSOR | KVGMO_LOCK | KVGMO_UNLOCK | KVGMO_BROWSE_MSG_UNDER_CURSOR |
    KVGMO_SYNCPOINT_IF_PERSISTENT | KVGMO_FAIL_IF_QUIESCING | KVGMO_CONVERT | KVGMO_LOGICAL_ORDER |
    KVGMO_COMPLETE_MSG | KVGMO_ALL_MSGS_AVAILABLE | KVGMO_ALL_SEGMENTS_AVAILABLE;

int count_bits(int32_t v) { return __builtin_popcount(static_cast<unsigned>(v)); }

// Keys sort ascending, so the priority is negated to bring high ones first: priority 7 with
// sequence 40 gives {-7, 40}, ahead of {-4, 12}. Equal priorities follow the sequence number. On a
// FIFO queue the first part is 0 for every message and the sequence alone decides.
OrderKey order_key(const Object &q, const Message &m) {
  if (q.get_int(KVIA_MSG_DELIVERY_SEQUENCE) == KVMDS_FIFO) return {0, m.seq};
  // Only the key is clamped: a message of priority 12 sorts among those of 9, and m.priority
  // itself stays as it was.
  int32_t p = std::clamp(m.priority, 0, 9);
  return {-p, m.seq};
}

}  // namespace

// Takes ownership and files the message under a key worked out from the queue's present delivery
// sequence. The sequence number must be set and unique in the queue, as a second message with an
// equal key would replace and destroy the first.
void QueueManager::insert_message(Object &q, std::unique_ptr<Message> m) {
  m->key = order_key(q, *m);
  Message *raw = m.get();
  // The scan start never stays above a newly inserted key, so a search that begins there can't
  // miss the message.
  q.q->scan_from = std::min(q.q->scan_from, raw->key);
  q.q->messages[raw->key] = std::move(m);
  q.q->high_depth = std::max(q.q->high_depth, q.depth());
}

// Rebuilds the map when the basis of the keys has changed, such as the delivery sequence: the
// messages go back one by one through insert_message, which works out their keys anew. Only the
// owning pointers move, so raw Message pointers held by units of work and prefetched entries stay
// valid.
void QueueManager::rekey(Object &q) {
  std::map<OrderKey, std::unique_ptr<Message>> old;
  old.swap(q.q->messages);
  // The old scan start is a key of the old ordering and means nothing in the new one.
  q.q->scan_from = QueueState().scan_from;
  for (auto &[k, m] : old) insert_message(q, std::move(m));
  // Browse cursors keep their place in the new order.
  for (Connection *c : connections_) {
    for (auto &[id, h] : c->handles) {
      if (h->queue.get() != &q || !h->has_cursor) continue;
      // Looked up by sequence number, the part of a message that a new key leaves unchanged.
      auto it = std::find_if(q.q->messages.begin(), q.q->messages.end(),
                             [&](const auto &e) { return e.second->seq == h->cursor_seq; });
      if (it != q.q->messages.end()) h->cursor = it->first;
    }
  }
}

// The 16 bytes are a 4-byte tag and 12 bytes for the name. grant_puts hands out the same prefix,
// so that ids built by the client equal those put_message makes.
void QueueManager::id_prefix(uint8_t (&prefix)[16]) const {
  std::memcpy(prefix, "KVQM", 4);
  set_field(reinterpret_cast<char *>(prefix + 4), 12, name_);
}

// The counter is raised before use, so id_base_ + id_counter_ is the last value handed out.
// grant_puts relies on this when it sets a block aside, and open_model draws its name suffixes
// from the same counter.
void QueueManager::new_id(uint8_t *id) {
  uint8_t prefix[16];
  id_prefix(prefix);
  write_id(id, prefix, id_base_ + ++id_counter_);
}

// An expires_at of 0 means that the message doesn't expire. The comparison is inclusive, so a
// message is gone at its exact millisecond.
bool QueueManager::expired(const Message &m, int64_t now) const {
  return m.expires_at != 0 && m.expires_at <= now;
}

void QueueManager::context_of(const Connection &c, char (&user)[12], char (&appl)[28]) const {
  set_field(user, c.adopted_user.empty() ? c.user : c.adopted_user);
  std::string name = c.adopted_appl.empty() ? c.program : c.adopted_appl;
  // A name of 40 characters loses its first 12, so what survives of a long path is its end, with
  // the program's file name.
  if (name.size() > 28) name = name.substr(name.size() - 28);
  set_field(appl, name);
}

// With KVPMO_SET_ALL_CONTEXT the caller's descriptor already holds the whole context and is left
// alone; otherwise make_context works from the connection's user and application names.
void QueueManager::fill_context(Connection &c, Handle &, KVMD &md, const KVPMO &pmo, bool stamped) {
  if (pmo.Options & KVPMO_SET_ALL_CONTEXT) return;
  char user[12], appl[28];
  context_of(c, user, appl);
  // What the caller of a granted put was told it was put at is what it
  // was put at.
  make_context(md, pmo.Options, user, appl, KVAT_DEFAULT, stamped);
}

// A handle with members is a distribution list and goes to put_to_list, never earning a grant; any
// other goes to put_message. grant may be null when the caller wants none.
Result QueueManager::put(Connection &c, uint32_t hobj, KVMD &md, KVPMO &pmo, std::vector<uint8_t> &&data,
                         GrantOut *grant) {
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  Result r;
  Handle *h = handle(c, hobj, r);
  if (!h) return r;
  if (!h->output) return Result::fail(KVRC_NOT_OPEN_FOR_OUTPUT);
  if (!h->members.empty()) {
    std::vector<uint8_t> none;
    std::vector<KVRR> responses;
    return put_to_list(c, hobj, md, pmo, KVPMRF_NONE, none, data, responses);
  }
  r = put_message(c, *h, md, pmo, std::move(data));
  // KVRC_PRIORITY_EXCEEDS_MAXIMUM is a warning about a message that was put all the same, so it
  // can still earn a grant.
  if (grant && (r.cc == KVCC_OK || r.reason == KVRC_PRIORITY_EXCEEDS_MAXIMUM)) grant_puts(c, hobj, *h, md, pmo, *grant);
  return r;
}

// Sets aside room for further puts on this handle and tells the client what it needs to answer
// them itself: ids, context, limits and defaults. The reservation lives in c.grant; put_granted
// uses it up one by one and settle returns the rest. An early return leaves both c.grant and out
// as they were.
void QueueManager::grant_puts(Connection &c, uint32_t hobj, Handle &h, const KVMD &md, const KVPMO &pmo,
                              GrantOut &out) {
  // Only a put whose answer the client can work out itself. Under
  // syncpoint its context is given whole or made as here (from what the
  // grant tells), its ids taken from a block kept for the grant; outside
  // syncpoint only a non-persistent message with its context and ids given
  // (as a receiving channel puts its fast messages), as a made context
  // tells nothing the caller did not know.
  const int32_t o = pmo.Options;
  const bool syncpoint = (o & KVPMO_SYNCPOINT) != 0;
  const int32_t context = o & kContextOptions;
  const bool context_known = syncpoint ? (context == 0 || context == KVPMO_DEFAULT_CONTEXT ||
                                          context == KVPMO_SET_IDENTITY_CONTEXT || context == KVPMO_NO_CONTEXT ||
                                          context == KVPMO_SET_ALL_CONTEXT)
                                       : context == KVPMO_SET_ALL_CONTEXT &&
                                             !(o & (KVPMO_NEW_MSG_ID | KVPMO_NEW_CORREL_ID)) &&
                                             md.Persistence == KVPER_NOT_PERSISTENT;
  if (!grants_allowed_ || state_ != QmState::Running || !context_known) return;
  Object &q = *h.queue;
  const Object &first = *h.object;
  // Both ends are tested, as in put_message: the definition the name first led to can be inhibited
  // while the queue behind it isn't.
  if (first.get_int(KVIA_INHIBIT_PUT) == KVQA_PUT_INHIBITED || q.get_int(KVIA_INHIBIT_PUT) == KVQA_PUT_INHIBITED)
    return;
  constexpr int32_t kMaxGrant = 256;
  int32_t room = q.get_int(KVIA_MAX_Q_DEPTH) - q.depth() - q.q->reserved;
  // The other half of the room stays open to other putters. With a maximum depth of 5000, 4700
  // messages and 100 slots reserved, room is 200 and n becomes 100; a room of 1 gives 0 and so no
  // grant.
  int32_t n = std::min(kMaxGrant, room / 2);
  const int32_t max_umsgs = qmgr_->get_int(KVIA_MAX_UNCOMMITTED_MSGS);
  // put_message skips check_uow_room for a granted put, so the limit has to be kept here: with a
  // limit of 100 and 97 messages in the unit of work, at most 3 are granted.
  if (syncpoint && max_umsgs > 0) n = std::min(n, max_umsgs - (c.uow ? c.uow->message_count : 0));
  if (n <= 0) return;
  // next_seq_ is captured before it is advanced below. With next_seq_ at 501 and n at 10 the grant
  // owns 501 to 510, and the next ordinary put gets 511. Outside syncpoint none are set aside, and
  // a message takes its number when it arrives.
  c.grant = PutGrant{hobj, h.queue, n, syncpoint, syncpoint ? next_seq_ : 0};
  if (syncpoint) {
    next_seq_ += static_cast<uint64_t>(n);
    // A message id and, when asked, a correlation id for each.
    const int32_t ids = n * ((o & KVPMO_NEW_CORREL_ID) ? 2 : 1);
    // The id new_id would make next. The counter then jumps over the whole block so that no other
    // put can take an id from it; 10 puts with new correlation ids keep 20.
    c.grant.next_id = id_base_ + id_counter_ + 1;
    c.grant.ids = ids;
    id_counter_ += static_cast<uint64_t>(ids);
    out.first_id = c.grant.next_id;
    out.id_count = ids;
    id_prefix(out.id_prefix);
    // The context this connection's puts are given here.
    context_of(c, out.user, out.appl);
    out.appl_type = KVAT_DEFAULT;
  }
  // put_message's full test and later grants count reserved slots as used, which is why a granted
  // put needn't be tested for depth again.
  q.q->reserved += n;
  // The headers put_message adds on a transmission queue count against the queue's limit but not
  // against the queue manager's, so only the queue's side is reduced.
  int64_t limit = std::min<int64_t>(qmgr_->get_int(KVIA_MAX_MSG_LENGTH),
                                    int64_t{q.get_int(KVIA_MAX_MSG_LENGTH)} - (h.remote ? KVXMIT_HEADERS_LENGTH : 0));
  out.count = n;
  // A queue limit below the length of the headers would come out negative; the client is told 0
  // instead.
  out.max_length = static_cast<int32_t>(std::max<int64_t>(limit, 0));
  out.max_priority = qmgr_->get_int(KVIA_MAX_PRIORITY);
  out.ccsid = ccsid();
  out.persistent_allowed = syncpoint && q.q->dynamic_type != KVQDT_TEMPORARY_DYNAMIC;
  // Defaults come from the first definition on the way, the one put_message consults, so that
  // client and server resolve them alike.
  out.def_priority = first.get_int(KVIA_DEF_PRIORITY);
  out.def_persistence = first.get_int(KVIA_DEF_PERSISTENCE);
}

// Carries out a put that the client has already answered for itself. False means that the grant
// doesn't cover it and nothing has changed; true means that it was dealt with, even if it failed,
// as the failure can no longer be given as the put's answer.
bool QueueManager::put_granted(Connection &c, uint32_t hobj, KVMD &md, KVPMO &pmo, std::vector<uint8_t> &&data) {
  PutGrant &g = c.grant;
  if (g.remaining <= 0 || g.hobj != hobj || ((pmo.Options & KVPMO_SYNCPOINT) != 0) != g.syncpoint ||
      (!g.syncpoint && md.Persistence != KVPER_NOT_PERSISTENT))
    return false;
  // The slot is given up before the put runs, or it would be counted beside the message that fills
  // it.
  --g.remaining;
  --g.queue->q->reserved;
  Result r;
  Handle *h = handle(c, hobj, r);
  // The handle number may be closed or stand for another queue by now; a granted message may go
  // only where its slot was reserved.
  if (h != nullptr && h->queue == g.queue)
    r = put_message(c, *h, md, pmo, std::move(data), &g);
  else if (!r.failed())
    r = Result::fail(KVRC_HOBJ_ERROR);
  if (r.failed() && !g.syncpoint) {
    // Told it was done, the client goes on: the message is lost, as a
    // non-persistent message may be.
    log("a non-persistent put granted to connection " + std::to_string(c.id) + " failed with reason " +
        std::to_string(r.reason) + "; the message is lost");
  } else if (r.failed()) {
    // The client told its caller the put was done: the unit of work cannot
    // be committed without it.
    log("a put granted to connection " + std::to_string(c.id) + " failed with reason " + std::to_string(r.reason) +
        "; its unit of work will be backed out");
    // c.uow can still be null when the first put of a unit of work fails, so the flag is set
    // through uow_of.
    uow_of(c).rollback_only = true;
  }
  return true;
}

// Gives back what the connection holds in advance: prefetched messages become available again, and
// unused slots leave the queue's reserved count. Of a grant of 100 with 30 used, 70 are returned.
// A second call finds nothing left to do.
void QueueManager::settle(Connection &c) {
  if (!c.prefetched.empty()) release_prefetched(c);
  if (c.grant.queue) {
    if (c.grant.queue->q) c.grant.queue->q->reserved -= c.grant.remaining;
    c.grant = PutGrant{};
  }
}

// Opens, puts and closes in one call, without a grant. Put options that need a counterpart at open
// are carried over first, because put_message checks context options against those of the handle.
Result QueueManager::put1(Connection &c, KVOD &od, KVMD &md, KVPMO &pmo, std::vector<uint8_t> &&data) {
  if (state_ == QmState::Stopping) return Result::fail(KVRC_Q_MGR_STOPPING);
  int32_t options = KVOO_OUTPUT;
  if (pmo.Options & KVPMO_SET_ALL_CONTEXT) options |= KVOO_SET_ALL_CONTEXT;
  if (pmo.Options & KVPMO_SET_IDENTITY_CONTEXT) options |= KVOO_SET_IDENTITY_CONTEXT;
  if (pmo.Options & KVPMO_FAIL_IF_QUIESCING) options |= KVOO_FAIL_IF_QUIESCING;
  if (pmo.Options & KVPMO_ALTERNATE_USER_AUTHORITY) options |= KVOO_ALTERNATE_USER_AUTHORITY;
  uint32_t hobj = 0;
  Result r = open(c, od, options, hobj);
  if (r.failed()) return r;
  Handle *h = c.handles[hobj].get();
  Result p = put_message(c, *h, md, pmo, std::move(data));
  // Closed whether or not the put worked, or the handle would go on counting against
  // KVIA_MAX_HANDLES. The caller hears the result of the put, not of the close.
  close(c, hobj, KVCO_NONE);
  return p;
}

// Common to put, put1 and put_granted, the last being the one that passes granted_by. A failure
// leaves no message in the queue, since the checks and the store come before the insertion. md is
// input and output: defaults, ids and context are written back into it, some before a later check
// can still fail.
Result QueueManager::put_message(Connection &c, Handle &h, KVMD &md, KVPMO &pmo, std::vector<uint8_t> &&data,
                                 PutGrant *granted_by) {
  const bool granted = granted_by != nullptr;
  int32_t o = pmo.Options;
  // A granted put was made when its grant was: what changed since (a
  // quiesce, an inhibit, other puts filling the queue) comes after it.
  if (!granted && state_ == QmState::Quiescing && (o & KVPMO_FAIL_IF_QUIESCING))
    return Result::fail(KVRC_Q_MGR_QUIESCING);
  if ((o & ~kPutOptionsKnown) != 0 || count_bits(o & kContextOptions) > 1 ||
      (o & KVPMO_SYNCPOINT && o & KVPMO_NO_SYNCPOINT))
    return Result::fail(KVRC_OPTIONS_ERROR);
  if ((o & KVPMO_SET_ALL_CONTEXT) && !(h.options & KVOO_SET_ALL_CONTEXT))
    return Result::fail(KVRC_NOT_OPEN_FOR_SET_ALL);
  // A handle opened for setting all context may set the identity part too; the test above doesn't
  // allow the reverse.
  if ((o & KVPMO_SET_IDENTITY_CONTEXT) && !(h.options & (KVOO_SET_IDENTITY_CONTEXT | KVOO_SET_ALL_CONTEXT)))
    return Result::fail(KVRC_NOT_OPEN_FOR_SET_IDENT);
  int32_t cc = 0, reason = 0;
  if (kvzFaultCheck("kvqmd.put", &cc, &reason) == KVZ_FAULT_CC_REASON && cc != 0) return {cc, reason};

  Object &q = *h.queue;
  // The first definition on the way (an alias or remote definition) gives
  // the defaults and its own inhibit.
  const Object &first = *h.object;
  if (!granted &&
      (first.get_int(KVIA_INHIBIT_PUT) == KVQA_PUT_INHIBITED || q.get_int(KVIA_INHIBIT_PUT) == KVQA_PUT_INHIBITED))
    return Result::fail(KVRC_PUT_INHIBITED);
  // Resolved in md itself, so that the checks below test the real value and the caller sees what
  // was used.
  if (md.Persistence == KVPER_PERSISTENCE_AS_Q_DEF) md.Persistence = first.get_int(KVIA_DEF_PERSISTENCE);
  if (md.Persistence != KVPER_PERSISTENT && md.Persistence != KVPER_NOT_PERSISTENT)
    return Result::fail(KVRC_PERSISTENCE_ERROR);
  if (md.Priority == KVPRI_PRIORITY_AS_Q_DEF) md.Priority = first.get_int(KVIA_DEF_PRIORITY);
  if (md.Priority < 0) return Result::fail(KVRC_PRIORITY_ERROR);
  if (md.Expiry <= 0 && md.Expiry != KVEI_UNLIMITED) return Result::fail(KVRC_EXPIRY_ERROR);
  if (md.Persistence == KVPER_PERSISTENT && q.q->dynamic_type == KVQDT_TEMPORARY_DYNAMIC)
    return Result::fail(KVRC_PERSISTENT_NOT_ALLOWED);
  // The queue manager's limit applies to the caller's data, the queue's to what is stored, headers
  // included. With a queue limit of 1000, data of 1000 bytes fits a local queue but not a
  // transmission queue.
  size_t stored_length = data.size() + (h.remote ? KVXMIT_HEADERS_LENGTH : 0);
  if (data.size() > static_cast<size_t>(qmgr_->get_int(KVIA_MAX_MSG_LENGTH)))
    return Result::fail(KVRC_MSG_TOO_BIG_FOR_Q_MGR);
  if (stored_length > static_cast<size_t>(q.get_int(KVIA_MAX_MSG_LENGTH)))
    return Result::fail(KVRC_MSG_TOO_BIG_FOR_Q);
  // With a maximum of 100, 90 messages and 10 slots reserved, an ordinary put gets KVRC_Q_FULL
  // while the holder of those slots can still put.
  if (!granted && q.depth() + q.q->reserved >= q.get_int(KVIA_MAX_Q_DEPTH)) return Result::fail(KVRC_Q_FULL);
  bool syncpoint = (o & KVPMO_SYNCPOINT) != 0;
  if (syncpoint && !granted) {
    Result room = check_uow_room(c);
    if (room.failed()) return room;
  }

  if (md.CodedCharSetId == KVCCSI_Q_MGR) md.CodedCharSetId = ccsid();
  // A granted put's ids come from its grant's block, in the order the
  // client handed them out.
  auto make_id = [&](uint8_t *id) {
    // Without a grant, or once its block is empty, the id comes from the common counter.
    if (!granted || granted_by->ids <= 0) return new_id(id);
    uint8_t prefix[16];
    id_prefix(prefix);
    write_id(id, prefix, granted_by->next_id++);
    --granted_by->ids;
  };
  // The message id is drawn before the correlation id. Swapping these lines would give granted
  // messages other ids than the client has already reported.
  if (makes_msg_id(md, o)) make_id(md.MsgId);
  if (o & KVPMO_NEW_CORREL_ID) make_id(md.CorrelId);
  md.BackoutCount = 0;
  fill_context(c, h, md, pmo, granted);

  auto m = std::make_unique<Message>();
  // A message granted under syncpoint takes the place it was given at the time of the grant, ahead
  // of messages of equal priority that others have put since.
  m->seq = granted && granted_by->syncpoint ? granted_by->next_seq++ : next_seq_++;
  m->persistent = md.Persistence == KVPER_PERSISTENT;
  // Expiry counts tenths of a second and expires_at milliseconds: 50 means 5000 ms from now.
  if (md.Expiry > 0) m->expires_at = now_ms() + int64_t{md.Expiry} * 100;
  // A separate copy, because the changes made for a transmission queue must not show in the
  // descriptor the caller gets back.
  KVMD stored_md = md;
  stored_md.Version = KVMD_VERSION_2;
  if (h.remote) {
    // The transmission header, the original descriptor and the data.
    KVXQH x = KVXQH_DEFAULT;
    set_field(x.RemoteQName, h.remote_q);
    set_field(x.RemoteQMgrName, h.remote_qm);
    KVMD1 inner;
    // Copies just the leading part that the version 1 layout covers; the version is then set to
    // match.
    std::memcpy(&inner, &md, sizeof inner);
    inner.Version = KVMD_VERSION_1;
    // The data is placed at KVXMIT_HEADERS_LENGTH, which must therefore equal the sizes of x and
    // inner together.
    std::vector<uint8_t> wrapped(stored_length);
    std::memcpy(wrapped.data(), &x, sizeof x);
    std::memcpy(wrapped.data() + sizeof x, &inner, sizeof inner);
    if (!data.empty()) std::memcpy(wrapped.data() + KVXMIT_HEADERS_LENGTH, data.data(), data.size());
    // The outer descriptor now describes the wrapped bytes, which begin with the header in native
    // form. The format, encoding and code page of the data itself live on in the inner one.
    std::memcpy(stored_md.Format, KVFMT_XMIT_Q_HEADER, 8);
    stored_md.Encoding = KVENC_NATIVE;
    stored_md.CodedCharSetId = ccsid();
    m->set_body(stored_md, std::move(wrapped));
  } else {
    m->set_body(stored_md, std::move(data));
  }
  // m gives up ownership to insert_message while the object is still needed below.
  Message *raw = m.get();
  if (syncpoint) {
    // The message enters the queue at once, marked by put_uow; this path itself neither stores it
    // nor notifies. The action holds a raw pointer, as the queue's map owns the message.
    UnitOfWork &u = uow_of(c);
    raw->put_uow = &u;
    insert_message(q, std::move(m));
    u.actions.push_back(std::make_unique<PutAction>(h.queue, raw));
    ++u.message_count;
  } else {
    if (raw->persistent) {
      // Stored before it enters the queue: if the store refuses, the message is destroyed on
      // return and no getter has seen it. The stored flag tells a later removal that there is a
      // row to delete.
      if (!store_change([&] { store_->insert_message(row_of(q, *raw)); }, "a persistent message for ", q.name,
                        " could not be stored"))
        return Result::fail(KVRC_RESOURCE_PROBLEM);
      raw->stored = true;
    }
    insert_message(q, std::move(m));
    keep_body(*raw);
    notify(q, raw->key);
    arrived(q, *raw);
  }
  ++q.q->enq_count;
  set_field(pmo.ResolvedQName, h.resolved_q);
  set_field(pmo.ResolvedQMgrName, h.resolved_qm);
  // A warning and not a failure, since the message is in the queue by now with its priority
  // unchanged.
  if (md.Priority > qmgr_->get_int(KVIA_MAX_PRIORITY)) return Result::warn(KVRC_PRIORITY_EXCEEDS_MAXIMUM);
  return Result::ok();
}

// Returns the first available message that matches, or null. The queue keeps ownership; holding,
// removing or moving the cursor is left to the caller. The two cursor options don't search: they
// answer with the cursor's message or set under_cursor_missing. A search discards expired messages
// on its way, even for a browse.
Message *QueueManager::find_message(Connection &, Handle &h, const KVGMO &gmo, const KVMD &md, bool browse,
                                    bool &under_cursor_missing, const OrderKey *after) {
  QueueState &qs = *h.queue->q;
  under_cursor_missing = false;
  int32_t o = gmo.Options;
  if (o & (KVGMO_MSG_UNDER_CURSOR | KVGMO_BROWSE_MSG_UNDER_CURSOR)) {
    auto it = h.has_cursor ? qs.messages.find(h.cursor) : qs.messages.end();
    if (it == qs.messages.end() || it->second->seq != h.cursor_seq || !it->second->available()) {
      under_cursor_missing = true;
      return nullptr;
    }
    return it->second.get();
  }
  // Below version 2 MatchOptions isn't read and both ids apply. An id of all zeros switches its
  // own test off.
  int32_t match = gmo.Version >= KVGMO_VERSION_2 ? gmo.MatchOptions : (KVMO_MATCH_MSG_ID | KVMO_MATCH_CORREL_ID);
  bool by_msg_id = (match & KVMO_MATCH_MSG_ID) && !all_zero(md.MsgId, sizeof md.MsgId);
  bool by_correl_id = (match & KVMO_MATCH_CORREL_ID) && !all_zero(md.CorrelId, sizeof md.CorrelId);
  // upper_bound starts just past a key and works even when that key's message has left the map.
  // get relies on this when it looks beyond a message it has just removed.
  auto it = after ? qs.messages.upper_bound(*after)
                  : browse && (o & KVGMO_BROWSE_NEXT) && h.has_cursor ? qs.messages.upper_bound(h.cursor)
                                                                      : qs.skip_held();
  int64_t now = now_ms();
  while (it != qs.messages.end()) {
    Message &m = *it->second;
    // Tested before expiry, so that a message held by a unit of work isn't erased while an action
    // still points to it.
    if (!m.available()) {
      ++it;
      continue;
    }
    if (expired(m, now)) {
      // An expired message is discarded when a get finds it.
      if (m.stored) {
        try {
          store_->delete_message(static_cast<int64_t>(m.seq));
        } catch (const StoreError &e) {
          log("an expired message of " + h.queue->name + " stays in the store: " + e.what());
        }
      }
      // erase destroys the message and returns the next position; advancing the old iterator would
      // be undefined.
      it = qs.messages.erase(it);
      continue;
    }
    if ((!by_msg_id || std::memcmp(m.msg_id, md.MsgId, sizeof md.MsgId) == 0) &&
        (!by_correl_id || std::memcmp(m.correl_id, md.CorrelId, sizeof md.CorrelId) == 0))
      return &m;
    ++it;
  }
  return nullptr;
}

// Checks the request, finds one message, copies it out and then moves the cursor, holds the
// message or removes it. It doesn't wait itself: with KVGMO_WAIT and nothing found it sets
// must_wait and leaves the result unset, so the caller has to look at must_wait first.
GetOutcome QueueManager::get(Connection &c, uint32_t hobj, const GetRequest &req) {
  GetOutcome out;
  out.md = req.md;
  out.gmo = req.gmo;
  if (state_ == QmState::Stopping) {
    out.result = Result::fail(KVRC_Q_MGR_STOPPING);
    return out;
  }
  int32_t o = req.gmo.Options;
  if (state_ == QmState::Quiescing && (o & KVGMO_FAIL_IF_QUIESCING)) {
    out.result = Result::fail(KVRC_Q_MGR_QUIESCING);
    return out;
  }
  // A pending cancel is reported once and cleared, so the get after it runs as usual.
  if (c.cancel_reason != 0) {
    out.result = Result::fail(c.cancel_reason);
    c.cancel_reason = 0;
    return out;
  }
  Result r;
  Handle *h = handle(c, hobj, r);
  if (!h) {
    out.result = r;
    return out;
  }
  // KVGMO_MSG_UNDER_CURSOR takes the message away and so isn't a browse, though it may not be
  // combined with the three browse options either.
  bool browse = (o & (KVGMO_BROWSE_FIRST | KVGMO_BROWSE_NEXT | KVGMO_BROWSE_MSG_UNDER_CURSOR)) != 0;
  if ((o & ~kGetOptionsKnown) != 0 || (o & KVGMO_SYNCPOINT && o & KVGMO_NO_SYNCPOINT) ||
      count_bits(o & (KVGMO_BROWSE_FIRST | KVGMO_BROWSE_NEXT | KVGMO_BROWSE_MSG_UNDER_CURSOR |
                      KVGMO_MSG_UNDER_CURSOR)) > 1 ||
      (browse && (o & (KVGMO_SYNCPOINT | KVGMO_SYNCPOINT_IF_PERSISTENT)))) {
    out.result = Result::fail(KVRC_OPTIONS_ERROR);
    return out;
  }
  if ((o & KVGMO_WAIT) && req.gmo.WaitInterval < KVWI_UNLIMITED) {
    out.result = Result::fail(KVRC_WAIT_INTERVAL_ERROR);
    return out;
  }
  if (req.buffer_length < 0) {
    out.result = Result::fail(KVRC_BUFFER_LENGTH_ERROR);
    return out;
  }
  if (browse && !(h->options & KVOO_BROWSE)) {
    out.result = Result::fail(KVRC_NOT_OPEN_FOR_BROWSE);
    return out;
  }
  if (!browse && !h->input) {
    out.result = Result::fail(KVRC_NOT_OPEN_FOR_INPUT);
    return out;
  }
  if (!h->queue || !h->queue->q) {
    out.result = Result::fail(KVRC_NOT_OPEN_FOR_INPUT);
    return out;
  }
  if (h->object->get_int(KVIA_INHIBIT_GET) == KVQA_GET_INHIBITED ||
      h->queue->get_int(KVIA_INHIBIT_GET) == KVQA_GET_INHIBITED) {
    out.result = Result::fail(KVRC_GET_INHIBITED);
    return out;
  }
  int32_t fc = 0, fr = 0;
  if (kvzFaultCheck("kvqmd.get", &fc, &fr) == KVZ_FAULT_CC_REASON && fc != 0) {
    out.result = {fc, fr};
    return out;
  }

  bool cursor_missing = false;
  Message *m = find_message(c, *h, req.gmo, req.md, browse, cursor_missing);
  if (m == nullptr) {
    if (cursor_missing) {
      out.result = Result::fail(KVRC_NO_MSG_UNDER_CURSOR);
    } else if (o & KVGMO_WAIT) {
      out.must_wait = true;
    } else {
      out.result = Result::fail(KVRC_NO_MSG_AVAILABLE);
    }
    return out;
  }
  // KVGMO_SYNCPOINT_IF_PERSISTENT can be decided only once the message is known, so the check for
  // room in the unit of work has to follow the search.
  bool syncpoint = !browse && ((o & KVGMO_SYNCPOINT) || ((o & KVGMO_SYNCPOINT_IF_PERSISTENT) && m->persistent));
  if (syncpoint) {
    Result room = check_uow_room(c);
    if (room.failed()) {
      out.result = room;
      return out;
    }
  }
  Object &q = *h->queue;
  MessageBody *stored = body_of(q, *m);
  if (stored == nullptr) {
    out.result = Result::fail(KVRC_RESOURCE_PROBLEM);
    return out;
  }
  // With the convert option the reader gets the data in its code page,
  // when it fits; a message that fits only as it is comes back whole and
  // unconverted (removed all the same), to be converted into a larger
  // buffer by vpiConvertData.
  const std::vector<uint8_t> *body = &stored->data;
  Conversion conv;
  int32_t conv_warning = 0;
  if (o & KVGMO_CONVERT) {
    conv = convert_message(stored->md, stored->data.data(), stored->data.size(), req.md.CodedCharSetId,
                           req.md.Encoding, ccsid());
    auto room = static_cast<size_t>(req.buffer_length);
    // With a buffer of 100, data of 80 that converts to 90 comes back converted, and 80 that
    // converts to 120 comes back as it is with a warning. If 110 converts to 120 neither fits: the
    // unconverted data is kept and the truncation rules below apply.
    if (!conv.changed)
      conv_warning = conv.reason;
    else if (conv.data.size() <= room)
      body = &conv.data;
    else if (stored->data.size() <= room)
      conv_warning = KVRC_CONVERTED_MSG_TOO_BIG;
  }
  int32_t length = static_cast<int32_t>(body->size());
  bool truncated = length > req.buffer_length;
  bool accept = (o & KVGMO_ACCEPT_TRUNCATED_MSG) != 0;
  // The descriptor must go with the bytes chosen above, or it would name the wrong code page for
  // them.
  out.md = body == &conv.data ? conv.md : stored->md;
  // The caller's version decides how much of the descriptor it sees.
  out.md.Version = req.md.Version;
  if (m->expires_at != 0) {
    // What is left goes back in tenths of a second, rounded down but at least 1: a message with 40
    // ms to live would otherwise show 0.
    int64_t left = (m->expires_at - now_ms()) / 100;
    out.md.Expiry = static_cast<int32_t>(std::max<int64_t>(left, 1));
  }
  // The full length even when less is copied, so that the caller can tell how large a buffer it
  // needs.
  out.data_length = length;
  size_t copy = static_cast<size_t>(std::min(length, req.buffer_length));
  out.data.assign(body->begin(), body->begin() + static_cast<ptrdiff_t>(copy));
  set_field(out.gmo.ResolvedQName, h->queue->name);
  if (out.gmo.Version >= KVGMO_VERSION_3) out.gmo.ReturnedLength = static_cast<int32_t>(copy);
  if (truncated && !accept) {
    // The message stays where it is, and so does the browse cursor.
    out.result = Result::warn(KVRC_TRUNCATED_MSG_FAILED);
    return out;
  }
  if (truncated)
    out.result = Result::warn(KVRC_TRUNCATED_MSG_ACCEPTED);
  else if (conv_warning != 0)
    out.result = Result::warn(conv_warning);
  // Whatever comes next for this handle comes after this message.
  const OrderKey key = m->key;
  if (browse) {
    // The sequence number is kept with the key so that rekey can find the message again and
    // find_message can tell it from another.
    h->has_cursor = true;
    h->cursor = m->key;
    h->cursor_seq = m->seq;
  } else if (syncpoint) {
    UnitOfWork &u = uow_of(c);
    m->get_uow = &u;
    u.actions.push_back(std::make_unique<GetAction>(h->queue, m));
    ++u.message_count;
    ++q.q->deq_count;
    // Its unit of work needs no more of it than the store has.
    drop_body(*m);
  } else {
    if (m->stored) {
      // The row goes first. If that fails the message stays in the queue, so the data already
      // copied out is withdrawn to keep it from being delivered twice.
      if (!store_change([&] { store_->delete_message(static_cast<int64_t>(m->seq)); }, "a persistent message of ",
                        q.name, " could not be removed from the store")) {
        out.result = Result::fail(KVRC_RESOURCE_PROBLEM);
        out.data.clear();
        out.data_length = 0;
        return out;
      }
    }
    // m must not be used after this; the search below starts from the key copied earlier.
    remove_message(q, m);
    ++q.q->deq_count;
  }
  // Whether another message of the same selection is there for this handle.
  KVGMO next = req.gmo;
  // Turns the request into one for what follows: the cursor options would answer with a fixed
  // message instead of searching, and a browse goes on as KVGMO_BROWSE_NEXT.
  next.Options = (o & ~(KVGMO_BROWSE_FIRST | KVGMO_MSG_UNDER_CURSOR | KVGMO_BROWSE_MSG_UNDER_CURSOR)) |
                 (browse ? KVGMO_BROWSE_NEXT : 0);
  bool dummy = false;
  if (!browse && req.prefetch_count > 0) {
    prefetch(c, *h, req, key, out);
    // queue_empty is then set on the last entry of out.more, as it holds only after the client has
    // used up those before it.
    if (!out.more.empty()) return out;
  }
  out.queue_empty = find_message(c, *h, next, req.md, browse, dummy, &key) == nullptr;
  return out;
}

// Adds further matching messages to out.more for the client to hand out unasked, and lists them in
// the same order in c.prefetched. take_prefetched settles those the client has used and
// release_prefetched gives back the rest. Whatever ends the loop, the messages gathered so far are
// kept.
void QueueManager::prefetch(Connection &c, Handle &h, const GetRequest &req, const OrderKey &from, GetOutcome &out) {
  // Only a get that says no more than which messages and in which unit of
  // work can be repeated by the client itself.
  constexpr int32_t kRepeatable = KVGMO_WAIT | KVGMO_SYNCPOINT | KVGMO_NO_SYNCPOINT | KVGMO_SYNCPOINT_IF_PERSISTENT |
                                  KVGMO_FAIL_IF_QUIESCING | KVGMO_ACCEPT_TRUNCATED_MSG;
  const int32_t o = req.gmo.Options;
  if ((o & ~kRepeatable) != 0) return;
  // Only a handle that has the queue to itself may hold messages for later:
  // a getter that opened beside it, even after its get, would pass over what
  // it holds, and getters that take turns (a pipelining channel) would see
  // the queue out of order, unless each gives back what it holds before the
  // next one gets.
  if (!h.exclusive && (h.options & LPI_OO_GETTERS_TAKE_TURNS) == 0) return;
  const int32_t max = qmgr_->get_int(KVIA_MAX_UNCOMMITTED_MSGS);
  int32_t used = c.uow ? c.uow->message_count : 0;
  // Messages fetched earlier and not yet taken will join the unit of work too, so they count
  // against its limit.
  for (const auto &p : c.prefetched) used += p.syncpoint ? 1 : 0;
  size_t bytes = 0;
  OrderKey key = from;
  bool dummy = false;
  const int64_t now = now_ms();
  while (out.more.size() < req.prefetch_count) {
    Message *n = find_message(c, h, req.gmo, req.md, false, dummy, &key);
    if (n == nullptr) break;
    const bool syncpoint = (o & KVGMO_SYNCPOINT) || ((o & KVGMO_SYNCPOINT_IF_PERSISTENT) && n->persistent);
    // A persistent message got outside syncpoint leaves the store before
    // the get answers; a message too long for the buffer answers with a
    // warning of its own; both are for the server to hand out.
    if (!syncpoint && n->persistent) break;
    if (n->length > static_cast<uint32_t>(req.buffer_length)) break;
    // The byte budget applies from the second message on. With a budget of 1000, messages of 1200
    // and 100 give just the first.
    if (!out.more.empty() && bytes + n->length > req.prefetch_bytes) break;
    if (syncpoint && max > 0 && used >= max) break;
    MessageBody *body = body_of(*h.queue, *n);
    if (body == nullptr) break;
    used += syncpoint ? 1 : 0;
    bytes += n->length;
    // A placeholder for the real unit of work, which take_prefetched puts in its place once the
    // client has used the message.
    n->get_uow = &c.prefetch_hold;
    c.prefetched.push_back(Prefetched{h.queue, n, syncpoint});
    PrefetchedOut p;
    p.seq = n->seq;
    p.md = body->md;
    p.md.Version = req.md.Version;
    if (n->expires_at != 0) p.md.Expiry = static_cast<int32_t>(std::max<int64_t>((n->expires_at - now) / 100, 1));
    p.data = body->data;
    out.more.push_back(std::move(p));
    key = n->key;
  }
  if (!out.more.empty()) out.more.back().queue_empty = find_message(c, h, req.gmo, req.md, false, dummy, &key) == nullptr;
}

// Settles a prefetched message the client has used. Only the front of the list is compared, so
// messages must be reported in the order they were handed out; false means that seq isn't the next
// one and nothing has changed.
bool QueueManager::take_prefetched(Connection &c, uint64_t seq) {
  if (c.prefetched.empty() || c.prefetched.front().msg->seq != seq) return false;
  Prefetched p = std::move(c.prefetched.front());
  c.prefetched.pop_front();
  Message *m = p.msg;
  Object &q = *p.queue;
  // The queue was deleted while the client held the message: it is dropped without joining a unit
  // of work, and the answer is still true.
  if (q.deleted) {
    remove_message(q, m);
    return true;
  }
  if (p.syncpoint) {
    UnitOfWork &u = uow_of(c);
    // The limit was allowed for in prefetch, so check_uow_room isn't asked again.
    m->get_uow = &u;
    u.actions.push_back(std::make_unique<GetAction>(p.queue, m));
    ++u.message_count;
    // Kept while the client held it: it may have been given back.
    drop_body(*m);
  } else {
    // No store row is involved, as prefetch stops at a persistent message outside syncpoint.
    remove_message(q, m);
  }
  ++q.q->deq_count;
  return true;
}

void QueueManager::release_prefetched(Connection &c) {
  // Each queue's first message given back, in the queue's order.
  std::vector<std::pair<Object *, OrderKey>> woken;
  for (auto &p : c.prefetched) {
    Object &q = *p.queue;
    if (q.deleted) {
      remove_message(q, p.msg);
      continue;
    }
    p.msg->get_uow = nullptr;
    auto w = std::find_if(woken.begin(), woken.end(), [&](const auto &e) { return e.first == &q; });
    if (w == woken.end())
      woken.emplace_back(&q, p.msg->key);
    else
      w->second = std::min(w->second, p.msg->key);
  }
  c.prefetched.clear();
  // Done after all holds are lifted and the list is cleared, so that what notify sets going finds
  // them free. Each queue is notified once, with its lowest key.
  for (auto &[q, key] : woken) notify(*q, key);
}

}  // namespace zvo::qm
