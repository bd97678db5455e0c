#include "platform/qm/server/store.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "zvo/fault.h"

namespace zvo::qm {

namespace {

// 2: a prepared unit of work names the messages it got in its own row.
constexpr int kSchemaVersion = 2;

const char *kSchema = R"(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS objects (
  kind INTEGER NOT NULL, name TEXT NOT NULL, attrs BLOB NOT NULL, PRIMARY KEY (kind, name));
CREATE TABLE IF NOT EXISTS messages (
  seq INTEGER PRIMARY KEY, queue TEXT NOT NULL, md BLOB NOT NULL, data BLOB NOT NULL,
  expires_at INTEGER NOT NULL DEFAULT 0, put_txn BLOB, get_txn BLOB);
CREATE TABLE IF NOT EXISTS txns (
  id INTEGER PRIMARY KEY, txid BLOB NOT NULL UNIQUE, xid BLOB, prepared_at INTEGER NOT NULL, gets BLOB);
CREATE TABLE IF NOT EXISTS pads (
  name TEXT PRIMARY KEY, size INTEGER NOT NULL, data BLOB NOT NULL, txid BLOB);
CREATE TABLE IF NOT EXISTS pad_updates (
  txid BLOB NOT NULL, name TEXT NOT NULL, data BLOB NOT NULL, PRIMARY KEY (txid, name));
)";

// Log not yet copied back after which the checkpointer copies it (SQLite's
// own default for pages of 4 KiB), and the length of log after which a
// commit copies the rest itself.
constexpr int64_t kCheckpointBytes = int64_t{4} << 20;
constexpr int64_t kOwnCheckpointBytes = 8 * kCheckpointBytes;

// The last commit each thread made in a store, to be made lasting.
struct LastCommit {
  const void *store = nullptr;
  uint64_t number = 0;
};
thread_local LastCommit t_last_commit;

[[noreturn]] void fail(sqlite3 *db, const std::string &what, int rc) {
  throw StoreError(what + ": " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)), rc);
}

// Tests make a store write fail as a full disk would.
void check_fault(const char *name) {
  int32_t cc = 0, reason = 0;
  if (kvzFaultCheck(name, &cc, &reason) != KVZ_FAULT_NONE)
    throw StoreError(std::string(name) + ": injected failure", SQLITE_FULL);
}

}  // namespace

Statement::Statement(sqlite3 *db, const char *sql) : db_(db) {
  int rc = sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr);
  if (rc != SQLITE_OK) fail(db, std::string("prepare ") + sql, rc);
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

Statement &Statement::bind(int n, int64_t v) {
  sqlite3_bind_int64(stmt_, n, v);
  return *this;
}
Statement &Statement::bind(int n, const std::string &v, bool copy) {
  sqlite3_bind_text(stmt_, n, v.data(), static_cast<int>(v.size()), copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
  return *this;
}
Statement &Statement::bind_blob(int n, const void *p, size_t len, bool copy) {
  // An empty blob is still a value, not NULL.
  static const char empty = 0;
  sqlite3_bind_blob64(stmt_, n, len ? p : &empty, len, copy ? SQLITE_TRANSIENT : SQLITE_STATIC);
  return *this;
}
Statement &Statement::bind_null(int n) {
  sqlite3_bind_null(stmt_, n);
  return *this;
}

bool Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  std::string sql = sqlite3_sql(stmt_) ? sqlite3_sql(stmt_) : "";
  sqlite3_reset(stmt_);
  fail(db_, "store statement failed (" + sql.substr(0, 40) + ")", rc);
}

void Statement::run() {
  while (step()) {
  }
  reset();
}

int64_t Statement::column_int(int n) { return sqlite3_column_int64(stmt_, n); }
std::string Statement::column_text(int n) {
  const auto *p = sqlite3_column_text(stmt_, n);
  return p ? std::string(reinterpret_cast<const char *>(p), sqlite3_column_bytes(stmt_, n)) : "";
}
std::vector<uint8_t> Statement::column_blob(int n) {
  const auto *p = static_cast<const uint8_t *>(sqlite3_column_blob(stmt_, n));
  int len = sqlite3_column_bytes(stmt_, n);
  return p ? std::vector<uint8_t>(p, p + len) : std::vector<uint8_t>{};
}
bool Statement::column_is_null(int n) { return sqlite3_column_type(stmt_, n) == SQLITE_NULL; }
void Statement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

std::unique_ptr<Store> Store::open(const std::string &path, bool create, Sync sync) {
  struct stat st;
  if (!create && ::stat(path.c_str(), &st) != 0) throw StoreError("store " + path + " does not exist");
  sqlite3 *db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX | (create ? SQLITE_OPEN_CREATE : 0);
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close(db);
    throw StoreError("cannot open store " + path + ": " + msg, rc);
  }
  std::unique_ptr<Store> s(new Store(db));
  if (create) ::chmod(path.c_str(), 0660);
  sqlite3_busy_timeout(db, 5000);
  // A new store's pages hold several messages each: a commit writes fewer
  // of them to the log. An existing store keeps the size it was made with.
  if (create) s->exec("PRAGMA page_size=16384");
  s->exec("PRAGMA journal_mode=WAL");
  switch (sync) {
    case Sync::Full: s->exec("PRAGMA synchronous=FULL"); break;
    case Sync::Normal: s->exec("PRAGMA synchronous=NORMAL"); break;
    case Sync::Off: s->exec("PRAGMA synchronous=OFF"); break;
  }
  s->exec("PRAGMA foreign_keys=ON");
  s->exec(kSchema);
  // Messages are found by seq alone: an index by queue, which earlier
  // stores have, only costs every put and get a second row to write.
  s->exec("DROP INDEX IF EXISTS messages_queue");
  auto version = s->meta("schema");
  if (!version) {
    s->set_meta("schema", std::to_string(kSchemaVersion));
  } else if (std::stoi(*version) > kSchemaVersion) {
    throw StoreError("store " + path + " was written by a newer queue manager (schema " + *version + ")");
  } else if (std::stoi(*version) < 2) {
    s->begin();
    s->exec("ALTER TABLE txns ADD COLUMN gets BLOB");
    s->set_meta("schema", std::to_string(kSchemaVersion));
    s->commit();
  }
  if (sync == Sync::Full) {
    // The log is synced by make_durable(), outside the queue manager's lock
    // and once for all the commits waiting; SQLite itself syncs only around
    // checkpoints, which keeps the store whole. Where the log cannot be
    // opened SQLite syncs every commit as before.
    int fd = ::open((path + "-wal").c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      s->wal_fd_ = fd;
      s->exec("PRAGMA synchronous=NORMAL");
      // The log's name in its directory lasts too.
      std::string dir = path.substr(0, path.find_last_of('/') + 1);
      int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
      }
    }
  }
  s->prepare_statements();
  s->start_checkpointer(path, sync);
  return s;
}

void Store::start_checkpointer(const std::string &path, Sync sync) {
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK) {
    // SQLite's own copy after commits goes on.
    sqlite3_close(db);
    return;
  }
  sqlite3_busy_timeout(db, 5000);
  // A copy syncs the log before it and the store after it, unless the
  // store is never synced.
  sqlite3_exec(db, sync == Sync::Off ? "PRAGMA synchronous=OFF" : "PRAGMA synchronous=NORMAL", nullptr, nullptr,
               nullptr);
  checkpoint_db_ = db;
  int64_t page_size = 4096;
  {
    Statement st(db_, "PRAGMA page_size");
    if (st.step()) page_size = std::max<int64_t>(st.column_int(0), 512);
  }
  checkpoint_pages_ = static_cast<int>(kCheckpointBytes / page_size);
  own_checkpoint_pages_ = static_cast<int>(kOwnCheckpointBytes / page_size);
  checkpointer_ = std::thread([this] { checkpoint_loop(); });
  sqlite3_wal_hook(db_, &Store::wal_grew, this);
}

int Store::wal_grew(void *store, sqlite3 *db, const char *name, int pages) {
  auto *self = static_cast<Store *>(store);
  if (pages >= self->own_checkpoint_pages_) {
    // Commits came so fast that none found the log all copied back, which
    // is when the next one starts it again from its head: this commit
    // copies the rest itself, with no commit between. Busy while the
    // thread copies: the next commit tries again.
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
  }
  std::lock_guard g(self->checkpoint_lock_);
  // Fewer pages than before: the log was started again from its head.
  if (pages < self->log_pages_) self->copied_pages_ = 0;
  self->log_pages_ = pages;
  if (pages - self->copied_pages_ >= self->checkpoint_pages_ && !self->checkpoint_wanted_) {
    self->checkpoint_wanted_ = true;
    self->checkpoint_cv_.notify_one();
  }
  return SQLITE_OK;
}

void Store::checkpoint_loop() {
  std::unique_lock g(checkpoint_lock_);
  for (;;) {
    checkpoint_cv_.wait(g, [this] { return checkpoint_wanted_ || checkpoint_stop_; });
    if (checkpoint_stop_) return;
    checkpoint_wanted_ = false;
    g.unlock();
    // Passive: it copies what no reader needs and never holds a commit up.
    // A failure is tried again when the log has grown again.
    int log = 0, done = 0;
    const int rc = sqlite3_wal_checkpoint_v2(checkpoint_db_, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &done);
    g.lock();
    if (rc == SQLITE_OK && log_pages_ >= done) copied_pages_ = std::max(copied_pages_, done);
  }
}

bool Store::make_durable() {
  if (t_last_commit.store != this || t_last_commit.number == 0) return true;
  const uint64_t target = t_last_commit.number;
  t_last_commit.number = 0;
  return sync_to(target);
}

bool Store::make_all_durable() { return sync_to(committed_.load()); }

void Store::leave_to_next_sync() {
  if (t_last_commit.store == this) t_last_commit.number = 0;
}

bool Store::sync_to(uint64_t target) {
  if (wal_fd_ < 0) return true;
  std::unique_lock g(sync_lock_);
  while (synced_ < target) {
    if (syncing_) {
      synced_cv_.wait(g);
      continue;
    }
    // Every commit counted so far is written in the log: this one sync
    // makes them all lasting.
    syncing_ = true;
    const uint64_t upto = committed_.load();
    g.unlock();
    int rc;
    do {
      rc = ::fdatasync(wal_fd_);
    } while (rc != 0 && errno == EINTR);
    g.lock();
    syncing_ = false;
    synced_cv_.notify_all();
    if (rc != 0) return false;
    synced_ = std::max(synced_, upto);
  }
  return true;
}

Store::~Store() {
  make_all_durable();
  if (checkpointer_.joinable()) {
    {
      std::lock_guard g(checkpoint_lock_);
      checkpoint_stop_ = true;
      checkpoint_cv_.notify_one();
    }
    checkpointer_.join();
  }
  sqlite3_close(checkpoint_db_);
  for (auto *st : {&begin_, &commit_, &put_object_, &delete_object_, &insert_message_, &delete_message_, &update_md_, &read_message_, &read_messages_,
                   &set_put_txn_, &set_get_txn_, &insert_txn_, &delete_txn_, &delete_pad_updates_, &put_pad_, &pad_update_})
    st->reset();
  sqlite3_close(db_);
  // Closed only after the store: closing a descriptor of the store's files
  // earlier could drop SQLite's locks on them.
  if (wal_fd_ >= 0) ::close(wal_fd_);
}

void Store::prepare_statements() {
  begin_ = std::make_unique<Statement>(db_, "BEGIN IMMEDIATE");
  commit_ = std::make_unique<Statement>(db_, "COMMIT");
  put_object_ = std::make_unique<Statement>(
      db_, "INSERT OR REPLACE INTO objects (kind, name, attrs) VALUES (?1, ?2, ?3)");
  delete_object_ = std::make_unique<Statement>(db_, "DELETE FROM objects WHERE kind = ?1 AND name = ?2");
  insert_message_ = std::make_unique<Statement>(
      db_,
      "INSERT INTO messages (seq, queue, md, data, expires_at, put_txn, get_txn) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
  delete_message_ = std::make_unique<Statement>(db_, "DELETE FROM messages WHERE seq = ?1");
  // A message given back: a unit of work prepared by an older queue
  // manager marked it in its row.
  update_md_ = std::make_unique<Statement>(db_, "UPDATE messages SET md = ?2, get_txn = NULL WHERE seq = ?1");
  read_message_ = std::make_unique<Statement>(db_, "SELECT md, data FROM messages WHERE seq = ?1");
  read_messages_ = std::make_unique<Statement>(db_, "SELECT seq, md, data FROM messages WHERE seq BETWEEN ?1 AND ?2");
  set_put_txn_ = std::make_unique<Statement>(db_, "UPDATE messages SET put_txn = ?2 WHERE seq = ?1");
  set_get_txn_ = std::make_unique<Statement>(db_, "UPDATE messages SET get_txn = ?2 WHERE seq = ?1");
  insert_txn_ = std::make_unique<Statement>(
      db_, "INSERT INTO txns (txid, xid, prepared_at, gets) VALUES (?1, ?2, strftime('%s','now'), ?3)");
  delete_txn_ = std::make_unique<Statement>(db_, "DELETE FROM txns WHERE id = ?1");
  delete_pad_updates_ = std::make_unique<Statement>(db_, "DELETE FROM pad_updates WHERE txid = ?1");
  put_pad_ = std::make_unique<Statement>(
      db_, "INSERT OR REPLACE INTO pads (name, size, data, txid) VALUES (?1, ?2, ?3, ?4)");
  pad_update_ = std::make_unique<Statement>(
      db_, "INSERT OR REPLACE INTO pad_updates (txid, name, data) VALUES (?1, ?2, ?3)");
}

void Store::exec(const char *sql) {
  char *err = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw StoreError(std::string("store: ") + msg, rc);
  }
}

void Store::begin() {
  if (depth_++ == 0) {
    try {
      begin_->run();
      changes_at_begin_ = sqlite3_total_changes64(db_);
    } catch (...) {
      depth_ = 0;
      throw;
    }
  }
}

void Store::commit() {
  if (depth_ == 0) return;
  if (--depth_ > 0) return;
  try {
    check_fault("kvqmd.store.commit");
    commit_->run();
    // A transaction that changed nothing wrote nothing to sync.
    if (wal_fd_ >= 0 && sqlite3_total_changes64(db_) != changes_at_begin_) t_last_commit = {this, ++committed_};
  } catch (...) {
    // The transaction is gone either way: nothing of it is kept.
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    throw;
  }
}

void Store::rollback() {
  if (depth_ == 0) return;
  depth_ = 0;
  sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
}

std::optional<std::string> Store::meta(const std::string &key) {
  Statement st(db_, "SELECT value FROM meta WHERE key = ?1");
  st.bind(1, key);
  if (!st.step()) return std::nullopt;
  return st.column_text(0);
}

void Store::set_meta(const std::string &key, const std::string &value) {
  Statement st(db_, "INSERT OR REPLACE INTO meta (key, value) VALUES (?1, ?2)");
  st.bind(1, key).bind(2, value).run();
}

void Store::put_object(int32_t kind, const std::string &name, const std::vector<uint8_t> &attrs) {
  check_fault("kvqmd.store.object");
  put_object_->bind(1, kind).bind(2, name).bind_blob(3, attrs.data(), attrs.size()).run();
}

void Store::delete_object(int32_t kind, const std::string &name) {
  delete_object_->bind(1, kind).bind(2, name).run();
}

void Store::load_objects(
    const std::function<void(int32_t, const std::string &, const std::vector<uint8_t> &)> &fn) {
  Statement st(db_, "SELECT kind, name, attrs FROM objects ORDER BY kind, name");
  while (st.step()) fn(static_cast<int32_t>(st.column_int(0)), st.column_text(1), st.column_blob(2));
}

void Store::insert_message(const MessageRow &m) {
  check_fault("kvqmd.store.message");
  auto &st = *insert_message_;
  // The row's values are copied by the step, before the call returns.
  st.bind(1, m.seq).bind(2, m.queue, false).bind_blob(3, m.md, m.md_length, false);
  st.bind_blob(4, m.data.data(), m.data.size(), false).bind(5, m.expires_at);
  if (m.put_txn)
    st.bind_blob(6, m.put_txn, 16, false);
  else
    st.bind_null(6);
  st.bind_null(7);
  st.run();
}

void Store::delete_message(int64_t seq) { delete_message_->bind(1, seq).run(); }

void Store::update_message_md(int64_t seq, const void *md, size_t len) {
  update_md_->bind(1, seq).bind_blob(2, md, len).run();
}

namespace {

void mark_txn(Statement &st, int64_t seq, const uint8_t *txid) {
  st.bind(1, seq);
  if (txid)
    st.bind_blob(2, txid, 16);
  else
    st.bind_null(2);
  st.run();
}

}  // namespace

void Store::set_put_txn(int64_t seq, const uint8_t *txid) { mark_txn(*set_put_txn_, seq, txid); }

void Store::set_get_txn(int64_t seq, const uint8_t *txid) { mark_txn(*set_get_txn_, seq, txid); }

void Store::load_messages(const std::function<void(StoredMessage &&)> &fn) {
  // The data is not read: its length comes from the row's header.
  Statement st(db_, "SELECT seq, queue, md, length(data), expires_at, put_txn, get_txn FROM messages ORDER BY seq");
  while (st.step()) {
    StoredMessage m;
    m.seq = st.column_int(0);
    m.queue = st.column_text(1);
    m.md = st.column_blob(2);
    m.length = st.column_int(3);
    m.expires_at = st.column_int(4);
    if (!st.column_is_null(5)) m.put_txn = st.column_blob(5);
    if (!st.column_is_null(6)) m.get_txn = st.column_blob(6);
    fn(std::move(m));
  }
}

bool Store::read_message(int64_t seq, std::vector<uint8_t> &md, std::vector<uint8_t> *data) {
  check_fault("kvqmd.store.read");
  auto &st = *read_message_;
  st.bind(1, seq);
  bool found = st.step();
  if (found) {
    md = st.column_blob(0);
    if (data) *data = st.column_blob(1);
  }
  st.reset();
  return found;
}

void Store::read_messages(int64_t lo, int64_t hi, const std::function<bool(int64_t)> &wanted,
                          const std::function<void(int64_t, std::vector<uint8_t> &&, std::vector<uint8_t> &&)> &fn) {
  check_fault("kvqmd.store.read");
  auto &st = *read_messages_;
  st.bind(1, lo).bind(2, hi);
  try {
    // The rows of other queues between them are passed over unread.
    while (st.step()) {
      const int64_t seq = st.column_int(0);
      if (wanted(seq)) fn(seq, st.column_blob(1), st.column_blob(2));
    }
  } catch (...) {
    st.reset();
    throw;
  }
  st.reset();
}

int64_t Store::max_message_seq() {
  Statement st(db_, "SELECT COALESCE(MAX(seq), 0) FROM messages");
  return st.step() ? st.column_int(0) : 0;
}

namespace {

void bind_txid(Statement &st, int n, const std::vector<uint8_t> *txid) {
  if (txid == nullptr || txid->empty())
    st.bind_null(n);
  else
    st.bind_blob(n, txid->data(), txid->size());
}

}  // namespace

int64_t Store::insert_txn(const std::vector<uint8_t> &txid, const std::vector<uint8_t> &xid,
                          const std::vector<int64_t> &gets) {
  check_fault("kvqmd.store.txn");
  auto &st = *insert_txn_;
  st.bind_blob(1, txid.data(), txid.size());
  bind_txid(st, 2, &xid);
  st.bind_blob(3, gets.data(), gets.size() * sizeof(int64_t));
  st.run();
  return sqlite3_last_insert_rowid(db_);
}

void Store::delete_txn(int64_t id, const std::vector<uint8_t> &txid) {
  delete_txn_->bind(1, id).run();
  delete_pad_updates_->bind_blob(1, txid.data(), txid.size()).run();
}

void Store::load_txns(const std::function<void(int64_t, std::vector<uint8_t> &&, std::vector<uint8_t> &&,
                                               std::vector<int64_t> &&)> &fn) {
  Statement st(db_, "SELECT id, txid, xid, gets FROM txns ORDER BY id");
  while (st.step()) {
    std::vector<uint8_t> xid;
    if (!st.column_is_null(2)) xid = st.column_blob(2);
    // A damaged list names whole seqs only.
    std::vector<uint8_t> blob = st.column_blob(3);
    std::vector<int64_t> gets(blob.size() / sizeof(int64_t));
    if (!gets.empty()) std::memcpy(gets.data(), blob.data(), gets.size() * sizeof(int64_t));
    fn(st.column_int(0), st.column_blob(1), std::move(xid), std::move(gets));
  }
}

void Store::put_pad(const std::string &name, int32_t size, const std::vector<uint8_t> &data,
                    const std::vector<uint8_t> &txid) {
  check_fault("kvqmd.store.pad");
  auto &st = *put_pad_;
  st.bind(1, name).bind(2, size).bind_blob(3, data.data(), data.size());
  bind_txid(st, 4, &txid);
  st.run();
}

void Store::delete_pad(const std::string &name) {
  Statement st(db_, "DELETE FROM pads WHERE name = ?1");
  st.bind(1, name).run();
}

void Store::load_pads(
    const std::function<void(std::string &&, int32_t, std::vector<uint8_t> &&, std::vector<uint8_t> &&)> &fn) {
  Statement st(db_, "SELECT name, size, data, txid FROM pads ORDER BY name");
  while (st.step()) {
    std::vector<uint8_t> txid;
    if (!st.column_is_null(3)) txid = st.column_blob(3);
    fn(st.column_text(0), static_cast<int32_t>(st.column_int(1)), st.column_blob(2), std::move(txid));
  }
}

void Store::put_pad_update(const std::vector<uint8_t> &txid, const std::string &name,
                           const std::vector<uint8_t> &data) {
  check_fault("kvqmd.store.pad");
  auto &st = *pad_update_;
  st.bind_blob(1, txid.data(), txid.size()).bind(2, name).bind_blob(3, data.data(), data.size());
  st.run();
}

void Store::load_pad_updates(
    const std::function<void(std::vector<uint8_t> &&, std::string &&, std::vector<uint8_t> &&)> &fn) {
  Statement st(db_, "SELECT txid, name, data FROM pad_updates ORDER BY txid, name");
  while (st.step()) fn(st.column_blob(0), st.column_text(1), st.column_blob(2));
}

}  // namespace zvo::qm
