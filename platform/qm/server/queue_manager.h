// The queue manager's state and the operations of the queue API on it.
// Everything here runs under QueueManager::lock, taken by the server for
// each request; a waiting get gives the lock up while it waits.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cs/spin.h"
#include "platform/qm/common/context.h"
#include "platform/qm/common/protocol.h"
#include "platform/qm/server/attributes.h"
#include "platform/qm/server/store.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"

namespace zvo::qm {

class QueueManager;
struct Connection;
struct UnitOfWork;

// Delivery order on a queue: (-priority, or 0 for FIFO queues; arrival).
using OrderKey = std::pair<int32_t, uint64_t>;

// What a message carries besides its place on its queue. A stored message's
// body may be left in the store and read back when a get or browse needs it.
struct MessageBody {
  KVMD md{};  // always the whole version-2 layout
  std::vector<uint8_t> data;
};

struct Message;

// The bodies of stored messages kept in memory: at most budget bytes of
// them, beyond which the ones that came last are dropped first. A queue is
// read from its head: what was put last is needed last, and what a get
// reads back now is needed now. A body whose message is not (yet) stored
// is not here: it cannot be read back.
class BodyCache {
 public:
  static constexpr size_t kDefaultBudget = size_t{64} << 20;
  BodyCache() = default;
  BodyCache(const BodyCache &) = delete;
  BodyCache &operator=(const BodyCache &) = delete;
  ~BodyCache();
  // m's body, in memory, is in the store too: it may be dropped from now on,
  // but not to make room for it.
  void add(Message &m);
  // Whether bytes more fit without dropping any.
  bool room_for(size_t bytes) const { return bytes_ + bytes <= budget_; }
  // m leaves the cache (its body is dropped or its message goes).
  void remove(Message &m);
  void set_budget(size_t bytes);
  size_t budget() const { return budget_; }
  size_t bytes() const { return bytes_; }
  // What a body costs the budget.
  static size_t cost(const Message &m);

 private:
  void trim(const Message *keep);
  Message *oldest_ = nullptr;
  Message *newest_ = nullptr;
  size_t bytes_ = 0;
  size_t budget_ = kDefaultBudget;
};

struct Message {
  Message() = default;
  Message(const Message &) = delete;
  Message &operator=(const Message &) = delete;
  ~Message();
  uint64_t seq = 0;  // arrival order, unique in the queue manager; the store's key
  OrderKey key;
  // What selection, order and triggering need, kept whether or not the
  // body is in memory.
  uint8_t msg_id[24]{};
  uint8_t correl_id[24]{};
  int32_t priority = 0;
  int32_t backout_count = 0;  // the descriptor's, which a body read back takes
  uint32_t length = 0;        // of the data
  bool persistent = false;
  int64_t expires_at = 0;   // epoch ms; 0 never
  UnitOfWork *put_uow = nullptr;  // uncommitted put: seen by no one
  UnitOfWork *get_uow = nullptr;  // got under syncpoint: held until its unit of work ends
  bool stored = false;            // has a row in the store
  // Null while only the store has it (then stored is true).
  std::unique_ptr<MessageBody> body;
  // Its place in the body cache while it is there.
  BodyCache *cache = nullptr;
  Message *older = nullptr;
  Message *newer = nullptr;
  bool available() const { return put_uow == nullptr && get_uow == nullptr; }
  // Takes the index fields from md and keeps md and data as its body.
  void set_body(const KVMD &md, std::vector<uint8_t> &&data);
  // Takes the index fields (all but the length) from md.
  void take_index(const KVMD &md);
};

struct Object;

struct QueueState {
  std::map<OrderKey, std::unique_ptr<Message>> messages;
  // Every message before this key is held or uncommitted: a get starts
  // there instead of passing again over what units of work hold. Set back
  // to a message's key whenever that message may have become available
  // (see notify), and to the start when any may have.
  OrderKey scan_from{std::numeric_limits<int32_t>::min(), 0};
  // The first available message from scan_from on, which scan_from then
  // names (past every key when there is none): each held message is passed
  // over once, not by every get and every trigger's count.
  std::map<OrderKey, std::unique_ptr<Message>>::iterator skip_held() {
    auto it = messages.lower_bound(scan_from);
    while (it != messages.end() && !it->second->available()) ++it;
    scan_from = it != messages.end()
                    ? it->first
                    : OrderKey{std::numeric_limits<int32_t>::max(), std::numeric_limits<uint64_t>::max()};
    return it;
  }
  int32_t open_input = 0;
  int32_t open_output = 0;
  int32_t exclusive_input = 0;  // handles open for exclusive input
  std::list<Connection *> waiters;
  int32_t dynamic_type = KVQDT_PREDEFINED;
  uint32_t owner_connection = 0;  // a temporary dynamic queue's creator
  // Statistics since the last reset.
  int32_t enq_count = 0;
  int32_t deq_count = 0;
  int32_t high_depth = 0;
  // Room promised to puts that will not wait for their answers.
  int32_t reserved = 0;
  int64_t reset_time = 0;  // epoch seconds
};

struct Object {
  Kind kind;
  std::string name;
  Attrs attrs;
  uint64_t id = 0;       // unique while the queue manager runs
  bool deleted = false;  // handles to it answer 2052
  std::unique_ptr<QueueState> q;  // local queues only

  int32_t get_int(int32_t sel) const;
  std::string get_str(int32_t sel) const;  // trimmed
  void set_int(int32_t sel, int32_t v);
  void set_str(int32_t sel, const std::string &v);
  int32_t depth() const { return q ? static_cast<int32_t>(q->messages.size()) : 0; }
};
using ObjectPtr = std::shared_ptr<Object>;

struct Handle {
  uint32_t id = 0;
  int32_t options = 0;
  ObjectPtr object;  // what was opened
  ObjectPtr queue;   // the local queue messages go to or come from
  bool remote = false;  // queue is a transmission queue for remote_q at remote_qm
  std::string remote_q, remote_qm;
  std::string resolved_q, resolved_qm;
  bool input = false, exclusive = false, output = false;
  bool has_cursor = false;
  OrderKey cursor{};
  uint64_t cursor_seq = 0;
  bool created_dynamic = false;
  // A distribution list: the handles of its destinations (0 where the
  // open failed) and how each open went.
  std::vector<uint32_t> members;
  std::vector<KVRR> member_results;
};

// A change made in a unit of work, undone or made lasting at its end.
struct UowAction {
  virtual ~UowAction() = default;
  // Writes to the store at commit (inside the commit's store transaction).
  virtual void store_commit(Store &) {}
  // Writes to the store at backout.
  virtual void store_backout(Store &) {}
  // Makes the change visible (commit) or undoes it (backout), in memory.
  virtual void commit(QueueManager &) = 0;
  virtual void backout(QueueManager &) = 0;
  // Writes what must survive a restart while the unit of work is prepared
  // (inside the prepare's store transaction); commit and backout of a
  // prepared unit of work then finish what this wrote.
  virtual void store_prepare(Store &, const std::array<uint8_t, 16> &) {}
  // Whether it counts against the queue manager's MAXUMSGS.
  virtual bool counts_as_message() const { return true; }
  bool prepared = false;
};

struct UnitOfWork {
  enum class State { Active, Prepared };
  State state = State::Active;
  Connection *owner = nullptr;  // null once its owner has gone (prepared work only)
  std::vector<std::unique_ptr<UowAction>> actions;
  int32_t message_count = 0;
  std::array<uint8_t, 16> txid{};
  bool has_txid = false;
  int64_t store_id = 0;  // its row in the store while prepared
  // An XA branch is named by its XID; it may be ended (detached from the
  // connection) before it is prepared.
  bool has_xid = false;
  zstXID xid{};
  bool rollback_only = false;
  bool empty() const { return actions.empty(); }
};

// A scratch pad: a durable named record whose updates may belong to a
// unit of work. Every connection sees the latest update; a backout
// returns the contents (and the transaction id) from before it.
struct Pad {
  std::string name;
  int32_t size = 0;
  std::vector<uint8_t> data;
  std::array<uint8_t, 16> txid{};  // transaction of the last update
  std::vector<uint8_t> committed;  // what a backout of the pending update returns
  std::array<uint8_t, 16> committed_txid{};
  UnitOfWork *pending = nullptr;   // the unit of work whose update is unresolved
  bool deleted = false;
};
using PadPtr = std::shared_ptr<Pad>;

// A name-query object of the object services: a pattern and the type of
// object it lists, known only to the connection that defined it.
struct NameQuery {
  int32_t type = 0;
  std::string pattern;
};

// What lpiSPIQueryScratchPad returns.
struct PadView {
  std::vector<uint8_t> data;
  std::array<uint8_t, 16> txid{};
  bool prepared = false;
};

// A prepared unit of work, for kvqm.
struct TxnInfo {
  std::array<uint8_t, 16> txid{};
  bool has_xid = false;
  zstXID xid{};
  pid_t owner_pid = 0;  // 0 once its connection has gone
  int32_t messages = 0;
  int32_t pads = 0;
};

// A message a get brought with it for the client to hand out itself: held,
// seen by no other getter or browser, until the client says it took it or
// sends any other request (it is then available again where it was).
struct Prefetched {
  ObjectPtr queue;
  Message *msg = nullptr;
  bool syncpoint = false;  // taken under the unit of work (else removed when taken)
};

// Puts a client may make without waiting for their answers: on one handle,
// with the options and within the limits of the put that was granted them,
// until the client sends anything else. Their room on the queue and in the
// unit of work is kept for them, so they succeed as that put did. Outside
// syncpoint only non-persistent messages are granted: nothing of theirs
// has to last before the caller hears the put is done.
struct PutGrant {
  uint32_t hobj = 0;
  ObjectPtr queue;
  int32_t remaining = 0;
  bool syncpoint = false;
  // Under syncpoint, the places in arrival order kept for the granted puts:
  // each comes before whatever the server hears of after it granted them,
  // as it would had the client waited for each. Outside syncpoint a put
  // takes its place when it arrives, which is when others can see it.
  uint64_t next_seq = 0;
  // The ids kept for the granted puts, which the client hands out as they
  // are made here: the next one's counter and how many are left.
  uint64_t next_id = 0;
  int32_t ids = 0;
};

using GrantOut = PutGrantTerms;

struct Connection {
  uint32_t id = 0;
  int fd = -1;
  int event_fd = -1;  // written to wake this connection's waiting get
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  uint32_t os_tid = 0;
  uint32_t thread_number = 0;
  bool connected = false;
  bool admin = false;
  std::string program;        // the client's program name
  std::string user;           // the peer's user name
  std::string adopted_user;   // non-empty after lpiSPIAdoptUser
  std::string adopted_appl;
  std::vector<uint8_t> adopted_security_id;
  int32_t alter_options = 0;
  std::map<uint32_t, std::unique_ptr<Handle>> handles;
  uint32_t next_handle = 1;
  std::unique_ptr<UnitOfWork> uow;
  // The waiting get of this connection, while it waits.
  bool waiting = false;
  int32_t wait_options = 0;
  int32_t cancel_reason = 0;  // set to end the wait with 2/<reason>
  std::string log_once;       // the last bad request logged
  // Scratch pads open on this connection, and its name-query objects.
  std::map<uint32_t, PadPtr> pads;
  uint32_t next_pad = 1;
  std::map<std::string, NameQuery> name_queries;
  // XA: opened, and where a recover scan stands.
  bool xa_open = false;
  size_t xa_scan = 0;
  // Messages brought with this connection's last get, oldest first, and
  // what marks them held.
  std::deque<Prefetched> prefetched;
  UnitOfWork prefetch_hold;
  PutGrant grant;
  void wake();
};

// The result of a verb: completion code and reason.
struct Result {
  int32_t cc = KVCC_OK;
  int32_t reason = KVRC_NONE;
  static Result ok() { return {}; }
  static Result fail(int32_t r) { return {KVCC_FAILED, r}; }
  static Result warn(int32_t r) { return {KVCC_WARNING, r}; }
  bool failed() const { return cc == KVCC_FAILED; }
};

enum class QmState { Running, Quiescing, Stopping };

struct GetRequest {
  KVMD md;
  KVGMO gmo;
  int32_t buffer_length;
  // At most this many messages of the same selection (and bytes of their
  // data) may come with the reply, held for the client to hand out.
  uint32_t prefetch_count = 0;
  uint32_t prefetch_bytes = 0;
};

struct PrefetchedOut {
  uint64_t seq = 0;
  KVMD md{};
  std::vector<uint8_t> data;  // whole
  bool queue_empty = false;   // after this one
};

struct GetOutcome {
  Result result;
  KVMD md{};
  KVGMO gmo{};
  int32_t data_length = 0;
  std::vector<uint8_t> data;  // at most buffer_length bytes
  bool queue_empty = false;
  // No message yet and the caller may wait: the server waits and retries.
  bool must_wait = false;
  std::vector<PrefetchedOut> more;
};

class QueueManager {
 public:
  QueueManager(std::string name, std::unique_ptr<Store> store);
  ~QueueManager();

  // Makes the store of a new queue manager with its SYSTEM objects.
  static void create(const std::string &name, const std::string &store_path, Store::Sync sync);

  // Loads definitions and persistent messages.
  void load();

  zvo::SpinningMutex lock;
  const std::string &name() const { return name_; }
  QmState state() const { return state_; }
  void set_state(QmState s);
  Store &store() { return *store_; }
  ObjectPtr qmgr() const { return qmgr_; }
  int32_t ccsid() const;

  // Connections.
  Result connect(Connection &c, const std::string &qm_name);
  void end_connection(Connection &c);
  void add_connection(Connection *c);
  void remove_connection(Connection *c);
  Connection *find_connection(pid_t pid, uint32_t thread_number);
  size_t application_connections() const;
  size_t waiting_connections() const;
  // Wakes every waiting get (a state change, an inhibit).
  void wake_all();

  // Queue API.
  Result open(Connection &c, KVOD &od, int32_t options, uint32_t &hobj);
  Result close(Connection &c, uint32_t hobj, int32_t options);
  Result put(Connection &c, uint32_t hobj, KVMD &md, KVPMO &pmo, std::vector<uint8_t> &&data,
             GrantOut *grant = nullptr);
  // A put the client did not wait for; false when it had no grant for it.
  bool put_granted(Connection &c, uint32_t hobj, KVMD &md, KVPMO &pmo, std::vector<uint8_t> &&data);
  // What the client kept for itself ends: the messages its last get brought
  // are available again, and its put grant ends.
  void settle(Connection &c);
  Result put1(Connection &c, KVOD &od, KVMD &md, KVPMO &pmo, std::vector<uint8_t> &&data);
  // Distribution lists: an open of every destination, and a put that
  // goes to each destination on its own (KVPUT1, or KVPUT on a list's
  // handle) with the fields of its put-message record; responses gets
  // each one's outcome.
  Result open_list(Connection &c, KVOD &od, int32_t options, const std::vector<KVOR> &objects, uint32_t &hobj,
                   std::vector<KVRR> &responses);
  Result put_list(Connection &c, KVOD &od, const std::vector<KVOR> &objects, KVMD &md, KVPMO &pmo,
                  int32_t fields, std::vector<uint8_t> &put_records, const std::vector<uint8_t> &data,
                  std::vector<KVRR> &responses);
  Result put_to_list(Connection &c, uint32_t hobj, KVMD &md, KVPMO &pmo, int32_t fields,
                     std::vector<uint8_t> &put_records, const std::vector<uint8_t> &data,
                     std::vector<KVRR> &responses);
  GetOutcome get(Connection &c, uint32_t hobj, const GetRequest &req);
  Result inquire(Connection &c, uint32_t hobj, const std::vector<int32_t> &selectors,
                 int32_t int_count, int32_t char_length, std::vector<int32_t> &ints,
                 std::string &chars);
  Result set(Connection &c, uint32_t hobj, const std::vector<int32_t> &selectors,
             const std::vector<int32_t> &ints, const std::string &chars);
  Result commit(Connection &c);
  Result backout(Connection &c);
  Result cancel_waiter(pid_t pid, uint32_t thread_number);
  // The client handed out the oldest message its last get brought (seq);
  // false when that is not the one.
  bool take_prefetched(Connection &c, uint64_t seq);
  // The messages the client did not hand out are available again.
  void release_prefetched(Connection &c);

  // Registers or drops a waiting get on the handle's queue.
  void add_waiter(Connection &c, uint32_t hobj);
  void remove_waiter(Connection &c);

  // Objects, for kvqm and the object services.
  ObjectPtr find_queue(const std::string &name) const;
  ObjectPtr find_object(Kind k, const std::string &name) const;
  Result define(Kind k, const std::string &name, const std::string &like, bool replace,
                const std::vector<AttrChange> &changes, std::vector<int32_t> &reasons);
  Result alter(Kind k, const std::string &name, const std::vector<AttrChange> &changes,
               std::vector<int32_t> &reasons);
  Result remove(Kind k, const std::string &name, bool purge);
  std::vector<ObjectPtr> list(std::optional<Kind> k, const std::string &pattern) const;
  // The value of a selector of an object, the computed ones included.
  std::optional<Value> attribute(const Object &o, int32_t sel) const;

  // Used by units of work.
  void remove_message(Object &q, Message *m);
  void notify(Object &q);
  // Messages of q from key on may have become available.
  void notify(Object &q, const OrderKey &key);
  void log(const std::string &text);
  // Makes change as one transaction of the store. A store failure is rolled
  // back and logged as "<lead><name><tail>: <reason>"; false then.
  template <class F>
  bool store_change(F &&change, std::string_view lead, std::string_view name, std::string_view tail) {
    try {
      store_->begin();
      change();
      store_->commit();
      return true;
    } catch (const StoreError &e) {
      store_->rollback();
      log(std::string(lead).append(name).append(tail).append(": ").append(e.what()));
      return false;
    }
  }

  // Runs the unit of work's end; on a store failure the work is backed out,
  // unless it was prepared: then it stays prepared.
  Result end_uow(UnitOfWork &u, bool commit);

  // Two-phase units of work.
  Result prepare(Connection &c, std::array<uint8_t, 16> &txid);
  Result resolve(const std::array<uint8_t, 16> &txid, bool commit);
  // KVDISC: in-flight work is committed, prepared work is kept.
  Result disconnect(Connection &c);
  std::vector<TxnInfo> prepared_units() const;
  // In load(): the prepared units of work in the store, with their
  // messages (marked: the rows that name one) and pad updates.
  void recover_prepared(std::vector<StoredMessage> &&marked);

  // Scratch pads.
  Result pad_create(const std::string &name, int32_t size);
  Result pad_open(Connection &c, const std::string &name, uint32_t &hpad);
  Result pad_query(Connection &c, uint32_t hpad, PadView &view);
  Result pad_update(Connection &c, uint32_t hpad, int32_t options, std::vector<uint8_t> &&data);
  Result pad_close(Connection &c, uint32_t hpad);
  Result pad_delete(const std::string &name);

  // XA branches; the results are XA codes.
  int32_t xa_open(Connection &c);
  int32_t xa_close(Connection &c);
  int32_t xa_start(Connection &c, const zstXID &xid, int32_t flags);
  int32_t xa_end(Connection &c, const zstXID &xid, int32_t flags);
  int32_t xa_prepare(Connection &c, const zstXID &xid);
  int32_t xa_commit(Connection &c, const zstXID &xid, int32_t flags);
  int32_t xa_rollback(Connection &c, const zstXID &xid);
  int32_t xa_forget(Connection &c, const zstXID &xid);
  int32_t xa_recover(Connection &c, int32_t count, int32_t flags, std::vector<zstXID> &out);

  // Object services of the command processors.
  Result spi_define(Connection &c, const pcmSPI_OBJECT &obj, bool replace, const std::string &like,
                    const std::vector<int32_t> &ids, const std::vector<int32_t> &ints,
                    const std::string &strings, std::vector<int32_t> &reasons);
  Result spi_set(Connection &c, const pcmSPI_OBJECT &obj, const std::vector<int32_t> &ids,
                 const std::vector<int32_t> &ints, const std::string &strings,
                 std::vector<int32_t> &reasons);
  Result spi_delete(Connection &c, const pcmSPI_OBJECT &obj, bool purge);
  Result spi_purge(Connection &c, const pcmSPI_OBJECT &obj);
  Result spi_inquire(Connection &c, const pcmSPI_OBJECT &obj, const std::vector<int32_t> &sels,
                     int32_t int_count, int32_t char_length, std::vector<uint8_t> &buffer);
  Result spi_perf(Connection &c, const pcmSPI_OBJECT &obj, lpiPERF_STATS &stats);

  // Triggering: a message became available on q; q's trigger control was
  // switched on.
  void arrived(Object &q, const Message &m);
  void trigger_switched_on(Object &q);
  // An initiation queue was opened for input.
  void initiation_queue_served(const Object &initq);

  // For the services served from other files (registered handlers).
  // The handle of a connection, or null with the reason (2019, 2052).
  Handle *handle(Connection &c, uint32_t hobj, Result &r);
  // The connection's unit of work, made on first use.
  UnitOfWork &uow_of(Connection &c);
  // 2024 beyond MAXUMSGS, 2128 while the unit of work is prepared.
  Result check_uow_room(Connection &c);
  ObjectPtr make_object(Kind k, const std::string &name, Attrs attrs);
  void save_object(const Object &o);
  // Places a message on a local queue in delivery order.
  void insert_message(Object &q, std::unique_ptr<Message> m);
  void delete_queue(const ObjectPtr &q);
  // Prepared units of work whose connections have ended.
  std::vector<std::unique_ptr<UnitOfWork>> &detached() { return detached_; }
  uint64_t next_seq() { return next_seq_++; }

  // Message bodies. body_of gives m's body, read from the store when it is
  // not in memory (null, logged, when it cannot be); keep_body lets a stored
  // message's body be dropped when the cache is full; drop_body drops it
  // now, when it is in the store.
  MessageBody *body_of(Object &q, Message &m);
  void keep_body(Message &m);
  void drop_body(Message &m);
  // The bytes of stored messages' bodies kept in memory, at most.
  void set_body_budget(size_t bytes);
  const BodyCache &bodies() const { return bodies_; }

 private:
  friend struct PutAction;
  friend struct GetAction;
  friend struct PadAction;
  void rekey(Object &q);
  Result resolve_for_open(Connection &c, KVOD &od, int32_t options, Handle &h);
  Result open_model(Connection &c, ObjectPtr model, KVOD &od, Handle &h);
  // granted: the grant of a put the client did not wait for, whose place,
  // ids and put time were fixed when the client answered it.
  Result put_message(Connection &c, Handle &h, KVMD &md, KVPMO &pmo, std::vector<uint8_t> &&data,
                     PutGrant *granted = nullptr);
  void grant_puts(Connection &c, uint32_t hobj, Handle &h, const KVMD &md, const KVPMO &pmo, GrantOut &out);
  // stamped: the put time is the one already in md, when it is one.
  void fill_context(Connection &c, Handle &h, KVMD &md, const KVPMO &pmo, bool stamped = false);
  void new_id(uint8_t *id);
  void id_prefix(uint8_t (&prefix)[16]) const;
  // The user and put application name a connection's puts are given.
  void context_of(const Connection &c, char (&user)[12], char (&appl)[28]) const;
  bool expired(const Message &m, int64_t now) const;
  // The first message for the get, searched after the key *after when given.
  Message *find_message(Connection &c, Handle &h, const KVGMO &gmo, const KVMD &md, bool browse,
                        bool &under_cursor_missing, const OrderKey *after = nullptr);
  void prefetch(Connection &c, Handle &h, const GetRequest &req, const OrderKey &from, GetOutcome &out);
  void close_handle(Connection &c, Handle &h, int32_t options);
  void assign_txid(UnitOfWork &u);
  Result prepare_uow(UnitOfWork &u);
  // The unit of work of a transaction id or XID, wherever it is; owner_of
  // tells the connection it is current on (null when detached).
  UnitOfWork *find_txn(const std::array<uint8_t, 16> &txid, Connection **current);
  UnitOfWork *find_branch(const zstXID &xid, Connection **current);
  // The branch of xid that no connection is in (to prepare or end), or the
  // code that says why there is none.
  int32_t idle_branch(const zstXID &xid, UnitOfWork **u);
  // Ends a detached unit of work and forgets it.
  void drop_detached(UnitOfWork *u);
  void end_detached_of(Connection &c);
  int32_t xa_end_branch(UnitOfWork *u, bool commit);
  // The local queue an object block names for purge and statistics.
  ObjectPtr local_queue(const pcmSPI_OBJECT &obj, Result &r) const;
  bool fire_trigger(Object &q);
  void put_internal(Object &q, const KVMD &md, std::vector<uint8_t> &&data);
  bool read_body(Message &m);
  bool take_body(Message &m, std::vector<uint8_t> &&md, std::vector<uint8_t> &&data);

  std::string name_;
  // Not while a test makes the server's puts fail.
  bool grants_allowed_ = true;
  std::unique_ptr<Store> store_;
  QmState state_ = QmState::Running;
  ObjectPtr qmgr_;
  // Before the queues: it outlives the messages it holds.
  BodyCache bodies_;
  std::map<std::string, ObjectPtr> queues_, processes_, namelists_;
  std::set<Connection *> connections_;
  // Units of work no connection has as its current one: prepared work
  // whose connection has ended, in doubt until resolved, and ended XA
  // branches (with the connection that started them).
  std::vector<std::unique_ptr<UnitOfWork>> detached_;
  std::map<std::string, PadPtr> pads_;
  uint64_t txn_counter_ = 0;
  uint64_t next_seq_ = 1;
  uint64_t next_object_id_ = 1;
  uint64_t id_counter_ = 0;
  uint64_t id_base_ = 0;
};

// A persistent message as its row in the store has it (the row's
// descriptor is a whole KVMD).
std::unique_ptr<Message> stored_message(StoredMessage &&sm);

// Time helpers.
int64_t now_ms();

}  // namespace zvo::qm
