// The queue manager's durable state in SQLite: object definitions and
// persistent messages (and, beside them, what later parts keep: prepared
// units of work and scratch pads). One store transaction per commit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace zvo::qm {

// A failed store operation; what() says what failed and why.
struct StoreError : std::runtime_error {
  explicit StoreError(const std::string &what, int code = 0) : std::runtime_error(what), code(code) {}
  int code;
};

// One prepared statement, reset after each use.
class Statement {
 public:
  Statement(sqlite3 *db, const char *sql);
  ~Statement();
  Statement(const Statement &) = delete;
  Statement &operator=(const Statement &) = delete;
  Statement &bind(int n, int64_t v);
  // Without copy, what is bound must stay as it is until the step.
  Statement &bind(int n, const std::string &v, bool copy = true);
  Statement &bind_blob(int n, const void *p, size_t len, bool copy = true);
  Statement &bind_null(int n);
  // Steps once: true while a row is there.
  bool step();
  void run();  // steps to the end
  int64_t column_int(int n);
  std::string column_text(int n);
  std::vector<uint8_t> column_blob(int n);
  bool column_is_null(int n);
  void reset();

 private:
  sqlite3 *db_;
  sqlite3_stmt *stmt_ = nullptr;
};

struct StoredMessage {
  int64_t seq;
  std::string queue;
  std::vector<uint8_t> md;
  std::vector<uint8_t> data;  // written; a load leaves it in the store
  int64_t length = 0;         // of data, as a load finds it
  int64_t expires_at;  // epoch ms, 0 none
  std::vector<uint8_t> put_txn;  // empty: committed
  std::vector<uint8_t> get_txn;  // empty: not held by a prepared unit of work
};

// A message row to write, pointing at what its message holds for the
// length of the call.
struct MessageRow {
  int64_t seq;
  const std::string &queue;
  const void *md;
  size_t md_length;
  const std::vector<uint8_t> &data;
  int64_t expires_at;                // epoch ms, 0 none
  const uint8_t *put_txn = nullptr;  // 16 bytes; null: committed
};

class Store {
 public:
  enum class Sync { Full, Normal, Off };
  // Opens the store at path; with create, makes it. Throws StoreError.
  static std::unique_ptr<Store> open(const std::string &path, bool create, Sync sync);
  ~Store();
  Store(const Store &) = delete;
  Store &operator=(const Store &) = delete;

  // A store transaction. Nested begins join the outer one.
  void begin();
  void commit();
  void rollback();
  bool in_transaction() const { return depth_ > 0; }

  // With Sync::Full a commit is written, not yet synced: the calling thread
  // makes its commits lasting with make_durable(), after it has given up the
  // queue manager's lock, so others' work goes on meanwhile and one sync of
  // the log serves every commit made before it started. False when the sync
  // failed: what was committed may then be lost, and the store must not be
  // used on.
  bool make_durable();
  // Makes every commit so far lasting, whichever thread made it.
  bool make_all_durable();
  // The calling thread's last commit is left to the next sync, whoever
  // makes it: its answer does not wait for one.
  void leave_to_next_sync();

  void exec(const char *sql);
  sqlite3 *handle() { return db_; }

  std::optional<std::string> meta(const std::string &key);
  void set_meta(const std::string &key, const std::string &value);

  void put_object(int32_t kind, const std::string &name, const std::vector<uint8_t> &attrs);
  void delete_object(int32_t kind, const std::string &name);
  void load_objects(const std::function<void(int32_t, const std::string &, const std::vector<uint8_t> &)> &fn);

  void insert_message(const MessageRow &m);
  void delete_message(int64_t seq);
  void update_message_md(int64_t seq, const void *md, size_t len);
  // Marks a message as put (put_txn) or held (get_txn) by the prepared
  // unit of work of a 16-byte transaction id; null clears the mark.
  void set_put_txn(int64_t seq, const uint8_t *txid);
  void set_get_txn(int64_t seq, const uint8_t *txid);
  // Every stored message: all but its data, which stays in the store until
  // read_message asks for it.
  void load_messages(const std::function<void(StoredMessage &&)> &fn);
  // The descriptor and (when data is given) the data of a stored message;
  // false when the store has no such message.
  bool read_message(int64_t seq, std::vector<uint8_t> &md, std::vector<uint8_t> *data);
  // The stored messages from seq lo to hi that wanted picks, in one pass
  // and in seq order: fn gets each one's seq, descriptor and data.
  void read_messages(int64_t lo, int64_t hi, const std::function<bool(int64_t)> &wanted,
                     const std::function<void(int64_t, std::vector<uint8_t> &&, std::vector<uint8_t> &&)> &fn);
  int64_t max_message_seq();

  // Prepared units of work: their transaction id, for XA branches the XID,
  // and the stored messages they got (their seqs), so a prepare writes one
  // row whatever it holds. Deleting one deletes its pad updates too.
  int64_t insert_txn(const std::vector<uint8_t> &txid, const std::vector<uint8_t> &xid,
                     const std::vector<int64_t> &gets);
  void delete_txn(int64_t id, const std::vector<uint8_t> &txid);
  void load_txns(const std::function<void(int64_t, std::vector<uint8_t> &&, std::vector<uint8_t> &&,
                                          std::vector<int64_t> &&)> &fn);

  // Scratch pads: their committed contents, and the updates prepared units
  // of work hold.
  void put_pad(const std::string &name, int32_t size, const std::vector<uint8_t> &data,
               const std::vector<uint8_t> &txid);
  void delete_pad(const std::string &name);
  void load_pads(const std::function<void(std::string &&, int32_t, std::vector<uint8_t> &&,
                                          std::vector<uint8_t> &&)> &fn);
  void put_pad_update(const std::vector<uint8_t> &txid, const std::string &name,
                      const std::vector<uint8_t> &data);
  void load_pad_updates(
      const std::function<void(std::vector<uint8_t> &&, std::string &&, std::vector<uint8_t> &&)> &fn);

 private:
  explicit Store(sqlite3 *db) : db_(db) {}
  void prepare_statements();
  bool sync_to(uint64_t target);
  void start_checkpointer(const std::string &path, Sync sync);
  static int wal_grew(void *store, sqlite3 *db, const char *name, int pages);
  void checkpoint_loop();
  sqlite3 *db_;
  int depth_ = 0;
  int64_t changes_at_begin_ = 0;
  std::unique_ptr<Statement> begin_, commit_, put_object_, delete_object_, insert_message_, delete_message_,
      update_md_, read_message_, read_messages_, set_put_txn_, set_get_txn_, insert_txn_, delete_txn_, delete_pad_updates_, put_pad_, pad_update_;
  // The log the commits are synced in (Sync::Full), how many commits were
  // made and how many are known lasting.
  int wal_fd_ = -1;
  std::atomic<uint64_t> committed_{0};
  std::mutex sync_lock_;
  std::condition_variable synced_cv_;
  uint64_t synced_ = 0;
  bool syncing_ = false;
  // The log is copied back into the store by a thread of its own, on its
  // own connection, so no commit waits under the queue manager's lock for
  // that copy and its syncs; a commit does it itself only once the log has
  // grown long.
  sqlite3 *checkpoint_db_ = nullptr;
  std::thread checkpointer_;
  std::mutex checkpoint_lock_;
  std::condition_variable checkpoint_cv_;
  bool checkpoint_wanted_ = false;  // these four under checkpoint_lock_
  bool checkpoint_stop_ = false;
  int log_pages_ = 0;     // the log's length at the last commit
  int copied_pages_ = 0;  // of them, copied back
  // The thresholds in the store's own pages; set before the hook is.
  int checkpoint_pages_ = 0;
  int own_checkpoint_pages_ = 0;
};

}  // namespace zvo::qm
