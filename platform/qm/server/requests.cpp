// The requests for scratch pads, two-phase units of work, object services
// and XA: each handler decodes its request and writes its whole reply.
#include "platform/qm/common/text.h"
#include "platform/qm/server/server.h"

namespace zvo::qm {

namespace {

// Pad names and the like-object of a define all come through here, so each is read with the same
// limit of 48 and put through field before the queue manager looks it up.
std::string read_name(Reader &in) {
  std::string n = in.str(48);
  return field(n.data(), n.size());
}

void pad_create(RequestContext &x, Reader &in, Writer &out) {
  std::string name = read_name(in);
  int32_t size = in.i32();
  in.i32();  // options: every pad is durable
  put_result(out, x.qm.pad_create(name, size));
}

void pad_open(RequestContext &x, Reader &in, Writer &out) {
  std::string name = read_name(in);
  uint32_t h = 0;
  Result r = x.qm.pad_open(x.conn, name, h);
  // The handle follows the result even when the open failed. Starting h at 0 means that word is
  // defined on every path, and the reply keeps one layout.
  put_result(out, r).u32(h);
}

void pad_query(RequestContext &x, Reader &in, Writer &out) {
  uint32_t h = in.u32();
  PadView v;
  Result r = x.qm.pad_query(x.conn, h, v);
  // The reply has the same parts whatever the result: the data, the 16 bytes of the transaction
  // id, then 1 or 0 for prepared. Since v starts out empty, a query that fills in nothing sends no
  // data, a zero id and 0.
  put_result(out, r).bytes(v.data.data(), v.data.size());
  out.raw(v.txid.data(), v.txid.size()).i32(v.prepared ? 1 : 0);
}

void pad_update(RequestContext &x, Reader &in, Writer &out) {
  uint32_t h = in.u32();
  int32_t options = in.i32();
  // The bytes come as a view, and pad_update wants a vector it can take over, hence the copy.
  std::string_view data = in.bytes(LPI_PAD_DATA_LENGTH);
  put_result(out, x.qm.pad_update(x.conn, h, options, std::vector<uint8_t>(data.begin(), data.end())));
}

void pad_close(RequestContext &x, Reader &in, Writer &out) { put_result(out, x.qm.pad_close(x.conn, in.u32())); }

void pad_delete(RequestContext &x, Reader &in, Writer &out) { put_result(out, x.qm.pad_delete(read_name(in))); }

void prepare(RequestContext &x, Reader &, Writer &out) {
  std::array<uint8_t, 16> txid{};
  Result r = x.qm.prepare(x.conn, txid);
  // The id is sent after a failure too; it is all zeros unless prepare wrote one.
  put_result(out, r).raw(txid.data(), txid.size());
}

// The outcome of a prepared unit of work is its owner's to find again
// after a crash, as after the owner's own end: its commit is made lasting
// by the queue manager's next sync instead of before the answer. The log
// is written in order, so that sync covers it before anything later.
void commit_prepared(RequestContext &x, Reader &, Writer &out) {
  // Must be read before the commit, which ends the unit of work and with it the state tested here.
  // The pointer is tested first because a connection has no unit of work until its first use.
  const bool prepared = x.conn.uow && x.conn.uow->state == UnitOfWork::State::Prepared;
  const Result r = x.qm.commit(x.conn);
  // Both conditions matter: an ordinary active unit of work, or a commit that ends in a warning or
  // failure, does not have its sync put off.
  if (prepared && r.cc == KVCC_OK) x.qm.store().leave_to_next_sync();
  put_result(out, r);
}

void resolve(RequestContext &x, Reader &in, Writer &out) {
  std::array<uint8_t, 16> txid{};
  in.raw(txid.data(), txid.size());
  int32_t action = in.i32();
  // Only the two known actions go further. Without this test any other value would reach resolve
  // as false and back the work out.
  if (action != LPI_RESOLVE_COMMIT && action != LPI_RESOLVE_BACKOUT)
    put_result(out, Result::fail(KVRC_OPTIONS_ERROR));
  else
    put_result(out, x.qm.resolve(txid, action == LPI_RESOLVE_COMMIT));
}

void txn_list(RequestContext &x, Reader &, Writer &out) {
  std::vector<TxnInfo> all = x.qm.prepared_units();
  // The count goes first so that the client knows how many records to read.
  put_result(out, Result::ok()).u32(static_cast<uint32_t>(all.size()));
  for (const auto &t : all) {
    // The XID is written even when the flag before it is 0, so every record has the same fields.
    // An owner_pid of 0 means the connection has gone.
    out.raw(t.txid.data(), t.txid.size()).u32(t.has_xid ? 1 : 0).block(t.xid);
    out.i32(t.owner_pid).i32(t.messages).i32(t.pads);
  }
}

// Define and set: the object block, the flag (REPLACE or FORCE), for a
// define the like-object, the identifiers, integers and string area.
void define_or_set(RequestContext &x, Reader &in, Writer &out, bool define) {
  pcmSPI_OBJECT obj;
  in.block(obj);
  int32_t flag = in.i32();
  // Only a define carries this name. Reading it for a set would eat into the identifiers that come
  // next and shift everything after them.
  std::string like = define ? read_name(in) : std::string();
  std::vector<int32_t> ids = read_ints(in);
  std::vector<int32_t> ints = read_ints(in);
  // The limit given for the string area is 1 << 20, or 1,048,576 bytes.
  std::string strings(in.bytes(1 << 20));
  std::vector<int32_t> reasons;
  Result r = define ? x.qm.spi_define(x.conn, obj, flag != 0, like, ids, ints, strings, reasons)
                    : x.qm.spi_set(x.conn, obj, ids, ints, strings, reasons);
  // The client gets exactly one reason for each identifier. With three identifiers and one reason
  // returned, two KVRC_NONE are added; with none returned, all three are KVRC_NONE.
  reasons.resize(ids.size(), KVRC_NONE);
  put_ints(put_result(out, r), reasons);
}

void obj_define(RequestContext &x, Reader &in, Writer &out) { define_or_set(x, in, out, true); }
void obj_set(RequestContext &x, Reader &in, Writer &out) { define_or_set(x, in, out, false); }

void obj_delete(RequestContext &x, Reader &in, Writer &out) {
  pcmSPI_OBJECT obj;
  in.block(obj);
  // Any value but 0 asks for the purge.
  int32_t purge = in.i32();
  put_result(out, x.qm.spi_delete(x.conn, obj, purge != 0));
}

void obj_purge(RequestContext &x, Reader &in, Writer &out) {
  pcmSPI_OBJECT obj;
  in.block(obj);
  put_result(out, x.qm.spi_purge(x.conn, obj));
}

void obj_inquire(RequestContext &x, Reader &in, Writer &out) {
  pcmSPI_OBJECT obj;
  in.block(obj);
  std::vector<int32_t> sels = read_ints(in);
  int32_t int_count = in.i32();
  int32_t char_length = in.i32();
  std::vector<uint8_t> buffer;
  Result r = x.qm.spi_inquire(x.conn, obj, sels, int_count, char_length, buffer);
  // The size sent is that of what spi_inquire left in buffer, so an inquiry that wrote nothing
  // sends zero bytes.
  put_result(out, r).bytes(buffer.data(), buffer.size());
}

void obj_perf(RequestContext &x, Reader &in, Writer &out) {
  pcmSPI_OBJECT obj;
  in.block(obj);
  lpiPERF_STATS stats;
  Result r = x.qm.spi_perf(x.conn, obj, stats);
  put_result(out, r).block(stats);
}

// Succeeds whatever object is named, and leaves the queue manager untouched.
void obj_refresh(RequestContext &, Reader &in, Writer &out) {
  pcmSPI_OBJECT obj;
  in.block(obj);
  // There is no security cache to refresh.
  put_result(out, Result::ok());
}

// XA: the completion code of the reply is the XA result.
void xa_open(RequestContext &x, Reader &, Writer &out) { put_result(out, Result{x.qm.xa_open(x.conn), 0}); }
void xa_close(RequestContext &x, Reader &, Writer &out) { put_result(out, Result{x.qm.xa_close(x.conn), 0}); }

// The verb is a template argument, so each instance is a function with the handlers' own signature
// and can stand in the table below. The request holds the XID, then the flags.
template <int32_t (QueueManager::*Verb)(Connection &, const zstXID &, int32_t)>
void xa_with_flags(RequestContext &x, Reader &in, Writer &out) {
  zstXID xid{};
  in.block(xid);
  int32_t flags = in.i32();
  put_result(out, Result{(x.qm.*Verb)(x.conn, xid, flags), 0});
}

// For the verbs that take no flags. The request still has a word after the XID, which is read and
// dropped.
template <int32_t (QueueManager::*Verb)(Connection &, const zstXID &)>
void xa_without_flags(RequestContext &x, Reader &in, Writer &out) {
  zstXID xid{};
  in.block(xid);
  in.i32();
  put_result(out, Result{(x.qm.*Verb)(x.conn, xid), 0});
}

void xa_recover(RequestContext &x, Reader &in, Writer &out) {
  int32_t count = in.i32();
  int32_t flags = in.i32();
  std::vector<zstXID> xids;
  int32_t rc = x.qm.xa_recover(x.conn, count, flags, xids);
  // The number of XIDs is sent apart from rc, which carries the XA result, so the client can read
  // the list without working its length out from the code.
  put_result(out, Result{rc, 0}).u32(static_cast<uint32_t>(xids.size()));
  for (const auto &id : xids) out.block(id);
}

// The initializer runs while the program's static objects are set up, which is how the handlers
// get registered without a call from elsewhere. The order of that set-up between source files is
// not fixed, so register_handler must work whenever it is first called. A new request needs its
// row here.
[[maybe_unused]] const bool registered = [] {
  const std::pair<Op, RequestHandler> all[] = {
      {Op::PadCreate, pad_create},
      {Op::PadOpen, pad_open},
      {Op::PadQuery, pad_query},
      {Op::PadUpdate, pad_update},
      {Op::PadClose, pad_close},
      {Op::PadDelete, pad_delete},
      {Op::Prepare, prepare},
      {Op::Resolve, resolve},
      {Op::TxnList, txn_list},
      {Op::CommitPrepared, commit_prepared},
      {Op::ObjDefine, obj_define},
      {Op::ObjSet, obj_set},
      {Op::ObjDelete, obj_delete},
      {Op::ObjPurge, obj_purge},
      {Op::ObjInquire, obj_inquire},
      {Op::ObjPerf, obj_perf},
      {Op::ObjRefresh, obj_refresh},
      {Op::XaOpen, xa_open},
      {Op::XaClose, xa_close},
      {Op::XaStart, xa_with_flags<&QueueManager::xa_start>},
      {Op::XaEnd, xa_with_flags<&QueueManager::xa_end>},
      {Op::XaPrepare, xa_without_flags<&QueueManager::xa_prepare>},
      {Op::XaCommit, xa_with_flags<&QueueManager::xa_commit>},
      {Op::XaRollback, xa_without_flags<&QueueManager::xa_rollback>},
      {Op::XaForget, xa_without_flags<&QueueManager::xa_forget>},
      {Op::XaRecover, xa_recover},
  };
  for (const auto &[op, h] : all) register_handler(op, h);
  return true;
}();

}  // namespace

}  // namespace zvo::qm
