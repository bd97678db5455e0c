// kvqm: control of the stand-in queue manager. The subcommands, their
// usage and their options are in one table at the end (kvqm --help).
// Exit codes: 0 done, 1 failed, 2 usage error, 3 a controlled stop that
// did not end within its time-out.
#include <dirent.h>
#include <dlfcn.h>
#include <getopt.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ftw.h>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/qm/client/connection.h"
#include "platform/qm/common/paths.h"
#include "platform/qm/common/text.h"
#include "platform/qm/server/attributes.h"
#include "platform/qm/server/queue_manager.h"
#include "zvo/channel.h"
#include "zvo/comms.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"

// Runs one subcommand per process and turns its outcome into the exit code. Control goes from main
// to run, which picks a row of kSubcommands, has getopt split the words into an Args and calls the
// row's function. Server-side work is a Writer request and a Reader reply over an administration
// connection, each reply beginning with a completion code and a reason; putting, reading and depth
// go through the queue API in a Session. Starting spawns the kvqmd server and waits on a pipe for
// its answer. The channel library is loaded at run time and does the channel work around create,
// start, stop and status.
extern char **environ;

using namespace zvo::qm;

namespace {

// Returns the code it was given, so a caller prints the message and leaves in one statement:
// return error(text, 2) ends as a usage error, return error(text) as a failure.
int error(const std::string &text, int code = 1) {
  std::fprintf(stderr, "kvqm: %s\n", text.c_str());
  return code;
}

// What was wrong with the command line, the subcommand's usage, and 2.
int usage_error(const std::string &text);

// The store is the test, not the directory. A directory left by a create that failed before its
// store was made counts as absent, so the create can be run again over it.
bool exists(const std::string &qm) {
  struct stat st;
  return ::stat(qm_store_path(qm).c_str(), &st) == 0;
}

// Why a queue manager cannot be found: not there, or not readable.
int no_qm(const std::string &qm) {
  struct stat st;
  // ENOENT and ENOTDIR mean that nothing is there. Another errno, such as EACCES, means the store
  // may exist but is out of reach, and that gets its own message. errno is read straight after the
  // stat, before a later call can change it.
  if (::stat(qm_store_path(qm).c_str(), &st) != 0 && errno != ENOENT && errno != ENOTDIR)
    return error("queue manager " + qm + " cannot be read under " + data_root() + ": " + std::strerror(errno) +
                 " (set KVZ_ROOT to the data root you use)");
  return error("queue manager " + qm + " does not exist under " + data_root());
}

// An administration connection, or null when the queue manager is not
// running.
std::shared_ptr<ClientConnection> admin(const std::string &qm) {
  ConnectOptions o;
  o.admin = true;
  int32_t cc = 0, reason = 0;
  // The completion code and reason stay in here: a caller sees a null pointer, not why the
  // connection could not be opened.
  return ClientConnection::open(qm, o, cc, reason);
}

// False means the exchange itself failed and cc and reason were not set. A request the server
// refused still gives true, with KVCC_FAILED in cc, so callers have to look at both. The reply is
// left whole: a caller that wants what follows the two codes makes its own Reader and skips two
// integers first.
bool admin_call(ClientConnection &c, Op op, const Writer &w, std::vector<uint8_t> &reply, int32_t &cc,
                int32_t &reason) {
  if (!c.call(op, w, reply)) return false;
  Reader r(reply);
  cc = r.i32();
  reason = r.i32();
  return true;
}

std::string text_of(int32_t reason) {
  switch (reason) {
    case KVRC_UNKNOWN_OBJECT_NAME: return "no such object";
    case KVRC_OBJECT_EXISTS: return "the object exists (give REPLACE to replace it)";
    case KVRC_ATTR_VALUE_ERROR: return "an attribute has a bad value";
    case KVRC_SELECTOR_NOT_FOR_TYPE: return "an attribute is not valid for this object";
    case KVRC_Q_NOT_EMPTY: return "the queue is not empty";
    case KVRC_OBJECT_IN_USE: return "the object is in use";
    case KVRC_OBJECT_NAME_ERROR: return "the name is not valid";
    case KVRC_Q_MGR_NAME_ERROR: return "no such queue manager";
    case KVRC_Q_MGR_NOT_AVAILABLE: return "the queue manager is not running";
    case KVRC_Q_MGR_QUIESCING: return "the queue manager is ending";
    case KVRC_Q_MGR_STOPPING: return "the queue manager is stopping";
    case KVRC_CONNECTION_BROKEN: return "the connection to the queue manager was lost";
    case KVRC_NO_MSG_AVAILABLE: return "no message available";
    case KVRC_PUT_INHIBITED: return "puts are inhibited";
    case KVRC_GET_INHIBITED: return "gets are inhibited";
    case KVRC_Q_FULL: return "the queue is full";
    case KVRC_RESOURCE_PROBLEM: return "the queue manager could not store the change";
    default: return "reason " + std::to_string(reason);
  }
}

// A kvqmd beside the running executable wins over the installed one: /a/bin/kvqm starts
// /a/bin/kvqmd when that can be executed. readlink writes no terminating zero, which is why one
// byte of the buffer is held back for it.
std::string kvqmd_path() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    buf[n] = '\0';
    std::string dir(buf);
    dir = dir.substr(0, dir.rfind('/'));
    std::string p = dir + "/kvqmd";
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  const char *install = std::getenv("KVZ_INSTALL");
  // An empty KVZ_INSTALL counts as unset. This path is not tested here; cmd_start reports it when
  // the spawn fails.
  return std::string(install && *install ? install : "/opt/zvo") + "/bin/kvqmd";
}

// What the channel library asks of a queue manager's start and end: the
// saved channel status goes back into the status table when it starts, and
// every channel is ended before it ends. The library is loaded when it is
// installed; without it there are no channels to look after.
namespace channel_hooks {

void *library() {
  // The initialiser of a static local runs once, so a failed load is remembered just as a good one
  // is and the search is not repeated. The handle is not closed, which keeps the function pointers
  // taken from it valid until the process ends.
  static void *handle = [] {
    std::vector<std::string> names;
    if (const char *i = std::getenv("KVZ_INSTALL"); i != nullptr && *i != '\0')
      names.push_back(std::string(i) + "/lib/libzvochl_r.so");
    names.push_back("libzvochl_r.so");
    for (const std::string &n : names) {
      if (void *h = ::dlopen(n.c_str(), RTLD_NOW | RTLD_LOCAL)) return h;
    }
    return static_cast<void *>(nullptr);
  }();
  return handle;
}

// Null stands both for a library that is not loaded and for a symbol it lacks, so callers test the
// pointer before using it. The cast to F is unchecked: a signature that differs from the library's
// compiles and goes wrong at the call. dlsym on a handle also searches the libraries that one
// depends on.
template <typename F> F fn(const char *name) {
  void *h = library();
  return h != nullptr ? reinterpret_cast<F>(::dlsym(h, name)) : nullptr;
}

// A work of the channel library connected to the queue manager, for one call.
class ChannelWork {
 public:
  // Without connect the work has no connection: for the files of a queue
  // manager that is not running.
  explicit ChannelWork(const std::string &qm, bool connect = true) {
    auto alloc = fn<uint32_t (*)(rrxERROR *, cccWORK **)>("cccAllocWork");
    auto subpool = fn<uint32_t (*)(const char *, HSUBPOOL *)>("kvzSubpoolForQM");
    conn_ = fn<void (*)(const char *, KVHCONN *, int32_t *, int32_t *)>("zrtKVCONN");
    disc_ = fn<void (*)(KVHCONN *, int32_t *, int32_t *)>("KVDISC");
    free_ = fn<uint32_t (*)(cccWORK **)>("cccFreeWork");
    release_ = fn<uint32_t (*)(cccWORK *)>("rrxReleaseStatusTable");
    // The functions the destructor needs are looked up before anything is allocated. When one is
    // missing work_ stays null, and the destructor then returns before it would call through a
    // null pointer.
    if (!alloc || !subpool || !conn_ || !disc_ || !free_ || !release_) return;
    rrxERROR err{};
    if (alloc(&err, &work_) != 0) {
      work_ = nullptr;
      return;
    }
    // The name field is filled with blanks and has no terminating zero; a name longer than the
    // field is cut to its size.
    std::memset(work_->QMName, ' ', sizeof work_->QMName);
    std::memcpy(work_->QMName, qm.data(), std::min(qm.size(), sizeof work_->QMName));
    // An unconnected work stays out of the queue manager's shared memory,
    // which belongs to the server once it runs.
    if (!connect) return;
    subpool(qm.c_str(), &work_->Subpool);
    KVHCONN h = KVHC_UNUSABLE_HCONN;
    int32_t cc = 0, reason = 0;
    conn_(work_->QMName, &h, &cc, &reason);
    // After a failed connect the work stays allocated and hConn is left as it was. The two
    // accessors tell these cases apart, and the destructor still frees the work.
    if (cc != KVCC_FAILED) work_->hConn = h;
  }
  ~ChannelWork() {
    if (work_ == nullptr) return;
    // The order matters: the status table is given back while the connection still stands, then
    // the connection is ended, and last the work that holds both is freed. The disconnect gets a
    // copy of the handle, so work_->hConn itself is not changed by it.
    release_(work_);
    if (work_->hConn != cccNO_CONNECTION) {
      KVHCONN h = work_->hConn;
      int32_t cc = 0, reason = 0;
      disc_(&h, &cc, &reason);
    }
    free_(&work_);
  }
  ChannelWork(const ChannelWork &) = delete;
  ChannelWork &operator=(const ChannelWork &) = delete;
  // Null unless the work has a connection, so code that needs the running queue manager tests this
  // one. unconnected() below returns the work in either state and is null just when none was
  // allocated.
  cccWORK *get() const { return work_ != nullptr && work_->hConn != cccNO_CONNECTION ? work_ : nullptr; }
  cccWORK *unconnected() const { return work_; }

 private:
  cccWORK *work_ = nullptr;
  void (*conn_)(const char *, KVHCONN *, int32_t *, int32_t *) = nullptr;
  void (*disc_)(KVHCONN *, int32_t *, int32_t *) = nullptr;
  uint32_t (*free_)(cccWORK **) = nullptr;
  uint32_t (*release_)(cccWORK *) = nullptr;
};

// Whether any channel status was saved: without, the restore has nothing
// to put back and the status table is made by the first channel.
bool status_saved(cccWORK *w) {
  auto open = fn<void (*)(KVHCONN, KVOD *, int32_t, KVHOBJ *, int32_t *, int32_t *)>("KVOPEN");
  auto inq = fn<void (*)(KVHCONN, KVHOBJ, int32_t, const int32_t *, int32_t, int32_t *, int32_t, char *, int32_t *,
                         int32_t *)>("KVINQ");
  auto close = fn<void (*)(KVHCONN, KVHOBJ *, int32_t, int32_t *, int32_t *)>("KVCLOSE");
  if (!open || !inq || !close) return false;
  KVOD od = KVOD_DEFAULT;
  std::memset(od.ObjectName, 0, sizeof od.ObjectName);
  // The minus 1 leaves out the literal's terminating zero; the rest of the field is already zero
  // from the memset above.
  std::memcpy(od.ObjectName, rriSTATUS_QUEUE, sizeof rriSTATUS_QUEUE - 1);
  KVHOBJ h = KVHO_UNUSABLE_HOBJ;
  int32_t cc = 0, reason = 0;
  open(w->hConn, &od, KVOO_INQUIRE, &h, &cc, &reason);
  if (cc == KVCC_FAILED) return false;
  // depth starts at 0 and is what decides, so an inquire that stores nothing reads as nothing
  // saved and at_start then skips the restore.
  int32_t selector = KVIA_CURRENT_Q_DEPTH, depth = 0;
  inq(w->hConn, h, 1, &selector, 1, &depth, 0, nullptr, &cc, &reason);
  close(w->hConn, &h, KVCO_NONE, &cc, &reason);
  return depth > 0;
}

// The client channel table, made empty when it is missing: the channel
// inquiries read it after the definition file and fail without it. Opening
// it for update makes it.
bool make_client_table(cccWORK *w) {
  auto open = fn<uint32_t (*)(uint8_t, uint32_t, const char *, rrxCHANNEL_FILE_HANDLE **, cccWORK *)>(
      "rrxOpenChannelDef");
  auto close = fn<uint32_t (*)(rrxCHANNEL_FILE_HANDLE *, cccWORK *)>("rrxCloseChannelDef");
  // A missing library or work counts as success: there is then no channel code to read the table,
  // and creating a queue manager must not fail for it.
  if (open == nullptr || close == nullptr || w == nullptr) return true;
  rrxCHANNEL_FILE_HANDLE *h = nullptr;
  if (open(rrxOPEN_UPDATE, 0, "*", &h, w) != 0) return false;
  close(h, w);
  return true;
}

// While the queue manager does not run, a work without a connection finds
// the files given by name in KVCHLLIB's directory; this sets it to the
// queue manager's own for a while. keep leaves a KVCHLLIB that names one.
class ChannelDirectory {
 public:
  // The old value is copied into a string before setenv runs, because the pointer getenv returns
  // may no longer hold it afterwards. With keep and a KVCHLLIB that is set, the constructor
  // returns while set_ is still false, and the destructor then leaves the environment alone.
  ChannelDirectory(const std::string &qm, bool keep) {
    if (const char *v = std::getenv("KVCHLLIB")) {
      old_ = v;
      if (keep) return;
    }
    ::setenv("KVCHLLIB", qm_data_path(qm).c_str(), 1);
    set_ = true;
  }
  // Puts back what was there: the old value when there was one, no variable at all when there was
  // none. The environment belongs to the whole process, so an instance should live no longer than
  // the calls that need the changed directory.
  ~ChannelDirectory() {
    if (!set_) return;
    if (old_)
      ::setenv("KVCHLLIB", old_->c_str(), 1);
    else
      ::unsetenv("KVCHLLIB");
  }
  ChannelDirectory(const ChannelDirectory &) = delete;
  ChannelDirectory &operator=(const ChannelDirectory &) = delete;

 private:
  std::optional<std::string> old_;
  bool set_ = false;
};

// At creation nothing runs: the table goes where a connected work finds it,
// the queue manager's directory unless KVCHLLIB names another.
bool create_client_table(const std::string &qm) {
  // Declared before the work so that it is destroyed after it: KVCHLLIB stays in place for the
  // whole life of the work, including its release.
  ChannelDirectory dir(qm, true);
  ChannelWork w(qm, false);
  return make_client_table(w.unconnected());
}

// Called once the server has answered that it is up. Trouble in here is printed as a warning and
// nothing is returned, since the queue manager already runs and the start has succeeded. The steps
// build on each other: the client table is made through an unconnected work, then the status table
// is attached, then the saved status is restored into it.
void at_start(const std::string &qm) {
  if (!create_client_table(qm))
    std::fprintf(stderr, "kvqm: the client channel table of %s could not be made\n", qm.c_str());
  ChannelWork w(qm);
  if (w.get() == nullptr) return;
  // A running queue manager has a status table: the channel inquiries
  // attach it without making it, and fail when it is missing.
  auto attach = fn<uint32_t (*)(uint32_t, cccWORK *)>("rrxAccessStatusTable");
  if (attach != nullptr && attach(1, w.get()) != 0)
    std::fprintf(stderr, "kvqm: the channel status table of %s could not be made\n", qm.c_str());
  auto restore = fn<uint32_t (*)(cccWORK *)>("rrxRestoreChannelStatus");
  if (restore == nullptr || !status_saved(w.get())) return;
  uint32_t rc = restore(w.get());
  if (rc != 0)
    std::fprintf(stderr, "kvqm: the saved channel status of %s was not all restored (code %08X)\n", qm.c_str(), rc);
}

// Has to run while the queue manager still accepts connections, so cmd_stop calls it before it
// sends the stop request. It gives up quietly when there is no library, no connection or no status
// table, because there are then no channels to end.
void at_end(const std::string &qm, bool immediate) {
  auto stop_all = fn<uint32_t (*)(const char *, HSUBPOOL, uint32_t, uint32_t)>("rrxStopAllChannels");
  if (stop_all == nullptr) return;
  ChannelWork w(qm);
  if (w.get() == nullptr) return;
  if (w.get()->pStatusTable == nullptr) {
    // Only a queue manager whose channels made the table has any to end.
    auto attach = fn<uint32_t (*)(uint32_t, cccWORK *)>("rrxAccessStatusTable");
    if (attach == nullptr || attach(0, w.get()) != 0) return;
  }
  // An immediate stop asks for rrxKILL_ALL, a controlled one for rrxKILL_NONE. The return code is
  // dropped, so the stop of the queue manager goes on whatever the channels do.
  stop_all(w.get()->QMName, w.get()->Subpool, w.get()->hConn, immediate ? rrxKILL_ALL : rrxKILL_NONE);
}

// One channel of the definition file as kvqm status lists it.
struct ChannelRow {
  // The defaults of the fields below are what a channel shows when channel_status finds nothing
  // about it: INACTIVE and not in doubt.
  std::string name;
  int32_t type = 0;
  std::string status = "INACTIVE";  // no instance has status
  bool indoubt = false;
};

// The channels defined, in the definition file's order; SYSTEM.* ones only
// with all. False when the file cannot be read. A work without a
// connection reads the file of the queue manager's directory.
bool defined_channels(const std::string &qm, cccWORK *w, bool all, std::vector<ChannelRow> &out) {
  auto open = fn<uint32_t (*)(uint8_t, uint32_t, const char *, rrxCHANNEL_FILE_HANDLE **, cccWORK *)>(
      "rrxOpenChannelDef");
  auto first = fn<uint32_t (*)(rrxCHANNEL_FILE_HANDLE *, const char *, uint16_t *, rrxCHANNEL_DEF *, cccWORK *)>(
      "rrxGetFirstChannelDef");
  auto next = fn<uint32_t (*)(rrxCHANNEL_FILE_HANDLE *, uint16_t *, rrxCHANNEL_DEF *, cccWORK *)>(
      "rrxGetNextChannelDef");
  auto close = fn<uint32_t (*)(rrxCHANNEL_FILE_HANDLE *, cccWORK *)>("rrxCloseChannelDef");
  if (!open || !first || !next || !close || w == nullptr) return false;
  rrxCHANNEL_FILE_HANDLE *h = nullptr;
  // A connected work passes no file name. One without a connection passes the name and relies on
  // KVCHLLIB for the directory, which the ChannelDirectory in the block below sets just for the
  // open; later reads go through the handle, so the variable can be put back at once.
  const bool connected = w->hConn != cccNO_CONNECTION;
  {
    std::optional<ChannelDirectory> dir;
    if (!connected) dir.emplace(qm, false);
    if (open(rrxOPEN_READ, 0, connected ? nullptr : rrxCHANNEL_FILE_NAME, &h, w) != 0) return false;
  }
  // Room for the longest record a definition can have.
  std::vector<uint64_t> buffer(UINT16_MAX / sizeof(uint64_t) + 1);
  // The vector has 65535 / 8 + 1 = 8192 elements of 8 bytes, 65536 in all, so a length that fits
  // in 16 bits cannot run past it. Elements of 64 bits also give the record the alignment this
  // cast needs, which a vector of bytes does not promise by its type.
  auto *def = reinterpret_cast<rrxCHANNEL_DEF *>(buffer.data());
  uint16_t len = UINT16_MAX;
  // len goes in as the room in the buffer and is passed by pointer, so it is set back to 65535
  // before the next read. The comma keeps that order: without the reset a short record could leave
  // too little room for a longer one after it.
  for (uint32_t rc = first(h, nullptr, &len, def, w); rc == 0; len = UINT16_MAX, rc = next(h, &len, def, w)) {
    ChannelRow row;
    row.name = field(def->ChannelName, sizeof def->ChannelName);
    row.type = def->ChlType;
    if (all || row.name.rfind("SYSTEM.", 0) != 0) out.push_back(std::move(row));
  }
  close(h, w);
  return true;
}

// The status word of an instance, as the channel-status display gives it.
std::string status_word(uint8_t state, bool owned) {
  switch (state) {
    case rriSTATE_STOPPED: return "STOPPED";
    case rriSTATE_BINDING: return "BINDING";
    case rriSTATE_READY: return "RUNNING";
    case rriSTATE_CLOSING: return "STOPPING";
    case rriSTATE_RETRY: return "RETRYING";
    case rriSTATE_DISABLED: return owned ? "STOPPING" : "STOPPED";
    case rriSTATE_REQUEST: return "REQUESTING";
    case rriSTATE_STARTING:
    case rriSTATE_RESTART: return "STARTING";
    case rriSTATE_PAUSED: return "PAUSED";
    case rriSTATE_STARTED: return "INITIALIZING";
    case rriSTATE_NO_STAT: return "INACTIVE";
    default: return "state " + std::to_string(state);
  }
}

// The result points into rows, so it holds as long as the vector does not grow; channel_status
// changes rows in place and adds none. The name comes from a fixed field of 20 characters and need
// not end in a zero.
ChannelRow *row_of(std::vector<ChannelRow> &rows, const char *name) {
  const std::string n = field(name, 20);
  for (ChannelRow &r : rows)
    if (r.name == n) return &r;
  return nullptr;
}

// Each channel's current status from the status table; a channel without
// an instance is in doubt when its saved status says so.
void channel_status(cccWORK *w, std::vector<ChannelRow> &rows) {
  // Works in two passes. The first walks the status table and notes in current which channels have
  // an instance; the second reads the saved records and uses them just for channels not in
  // current. If one of the functions is missing, the rows keep their defaults.
  auto attach = fn<uint32_t (*)(uint32_t, cccWORK *)>("rrxAccessStatusTable");
  auto next_entry = fn<uint32_t (*)(rrxSTATUS_HANDLE **, void *, cccWORK *)>("rrxGetNextStatusEntry");
  auto release_entry = fn<uint32_t (*)(rrxSTATUS_HANDLE *, cccWORK *)>("rrxReleaseStatusEntry");
  auto open_sync = fn<uint32_t (*)(uint8_t, uint32_t, rrxSYNC_HANDLE **, cccWORK *)>("rrxOpenSync");
  auto read_sync = fn<uint32_t (*)(rrxSYNC_HANDLE *, uint8_t, uint32_t, rrxSYNC_KEY *, const char *, uint32_t,
                                   uint16_t *, rrxSYNC *, cccWORK *)>("rrxReadSync");
  auto close_sync = fn<uint32_t (*)(rrxSYNC_HANDLE *, cccWORK *)>("rrxCloseSync");
  if (!attach || !next_entry || !release_entry || !open_sync || !read_sync || !close_sync || w == nullptr) return;
  std::vector<std::string> current;
  if (attach(0, w) == 0) {
    rrxSTATUS_HANDLE *handle = nullptr;
    for (;;) {
      rrxSTATUS_ENTRY e;
      std::memset(&e, 0, sizeof e);
      // The entry before is kept until the next one has been asked for, since the step starts from
      // its handle, and is released right after. The release stands ahead of the test of rc so
      // that the last entry is given back too when the walk ends.
      rrxSTATUS_HANDLE *prev = handle;
      // The library fills the entry from rrxSTATUS_DATA_OFFSET on; the bytes in front of that stay
      // zero from the memset.
      const uint32_t rc = next_entry(&handle, reinterpret_cast<uint8_t *>(&e) + rrxSTATUS_DATA_OFFSET, w);
      if (prev != nullptr) release_entry(prev, w);
      if (rc != 0) break;
      ChannelRow *r = row_of(rows, e.ChannelName);
      // The first instance of a channel stands for it.
      if (r == nullptr || std::find(current.begin(), current.end(), r->name) != current.end()) continue;
      // Remembering the name does two things: further instances of the channel are passed over,
      // and the saved records below cannot override what a live instance said.
      current.push_back(r->name);
      const rrxSYNC *s = rrxSTATUS_SYNC(&e);
      r->status = status_word(s->State, (e.EntryFlags & rriSF_OWNED) != 0);
      r->indoubt = s->Indoubt == 'Y';
    }
    // The walk ends on a nonzero code even when it simply reached the end of the table, so the
    // error left in the work is cleared before the work is used again.
    w->ErrorBlock.RetCode = 0;
  }
  rrxSYNC_HANDLE *h = nullptr;
  if (open_sync(rrxOPEN_READ, 0, &h, w) != 0) {
    w->ErrorBlock.RetCode = 0;
    return;
  }
  // A key of zeros starts the reading at the beginning of the saved records.
  rrxSYNC_KEY key;
  std::memset(&key, 0, sizeof key);
  for (;;) {
    rrxSYNC rec;
    uint16_t len = sizeof rec;
    const uint32_t rc = read_sync(h, rrxRS_NEXT, sizeof key, &key, nullptr, 0, &len, &rec, w);
    // Just the top byte of the code decides: 0x10000001 masks to 0x10000000 and the record is
    // used, while 0x20000001 masks to 0x20000000 and ends the loop, as does the code that says
    // there are no more records.
    if (rc != 0 && (rc & 0xFF000000u) != 0x10000000u) break;
    // The record just read becomes the key from which the next read goes on; without this the loop
    // would stay at the same place. The copy relies on rrxSYNC beginning with the fields of
    // rrxSYNC_KEY.
    std::memcpy(&key, &rec, sizeof key);
    ChannelRow *r = row_of(rows, rec.Channel);
    if (r != nullptr && std::find(current.begin(), current.end(), r->name) == current.end() && rec.Indoubt == 'Y')
      r->indoubt = true;
  }
  close_sync(h, w);
  w->ErrorBlock.RetCode = 0;
}

}  // namespace channel_hooks

// The steps run from directory to settings file, store, registry and client table. Since exists()
// looks for the store, a failure before the store is made leaves nothing that blocks a second try.
int cmd_create(const std::string &qm) {
  if (!valid_qm_name(qm)) return error("'" + qm + "' is not a valid queue manager name", 2);
  if (exists(qm)) return error("queue manager " + qm + " already exists");
  std::string dir = qm_data_path(qm);
  if (!make_dirs(dir + "/errors")) {
    // errno is saved first, because building the message allocates memory and may change it before
    // the comparisons below.
    const int err = errno;
    std::string text = "cannot make " + dir + ": " + std::strerror(err);
    if (err == EACCES || err == EROFS || err == EPERM)
      text += "; set KVZ_ROOT to a directory of your own (the data root is /var/zvo unless KVZ_ROOT names another)";
    return error(text);
  }
  std::string ini = qm_ini_path(qm);
  // The x in the mode refuses a file that exists, so settings kept from an earlier attempt are not
  // overwritten; e closes the descriptor in programs started from here.
  if (FILE *f = std::fopen(ini.c_str(), "wxe")) {
    std::fprintf(f,
                 "# Settings of queue manager %s.\n"
                 "Store:\n"
                 "   # FULL (every commit is on disk before it is answered), NORMAL or OFF\n"
                 "   Synchronous=FULL\n"
                 "   # stored messages' data kept in memory, in bytes or with K, M or G\n"
                 "   MessageCacheSize=64M\n",
                 qm.c_str());
    std::fclose(f);
    ::chmod(ini.c_str(), 0660);
  }
  try {
    // The sync level given here matches the Synchronous=FULL written to the settings file above.
    QueueManager::create(qm, qm_store_path(qm), Store::Sync::Full);
  } catch (const std::exception &e) {
    return error("queue manager " + qm + " could not be created: " + e.what());
  }
  if (!register_qm(qm)) return error("queue manager " + qm + " was created but kvz.ini could not be written");
  if (!channel_hooks::create_client_table(qm))
    return error("queue manager " + qm + " was created but its client channel table could not be made");
  std::printf("queue manager %s created\n", qm.c_str());
  return 0;
}

// Spawns the server and blocks until it has said on a pipe whether it came up. The server writes
// OK, or a text that is shown to the user as the error.
int cmd_start(const std::string &qm) {
  if (!exists(qm)) return no_qm(qm);
  if (admin(qm)) return error("queue manager " + qm + " is already running");
  int fds[2];
  // O_CLOEXEC keeps both ends of the pipe out of the spawned server. The copy made by adddup2
  // below does not carry the flag, so the server gets the write end as descriptor 3 and nothing
  // else of the pipe, which is the number passed with --ready-fd.
  if (::pipe2(fds, O_CLOEXEC) != 0) return error(std::string("pipe: ") + std::strerror(errno));
  std::string path = kvqmd_path();
  std::string fd_text = "3";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  // The server keeps none of this program's descriptors: whoever reads
  // kvqm's output sees its end when kvqm ends.
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string log = qm_stderr_path(qm);
  posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0660);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A session of its own detaches the server from the terminal of kvqm, so an interrupt typed
  // there does not reach it.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<char *> argv = {const_cast<char *>(path.c_str()), const_cast<char *>(qm.c_str()),
                              const_cast<char *>("--ready-fd"), fd_text.data(), nullptr};
  pid_t pid = 0;
  // posix_spawn returns the error number and need not set errno, which is why rc is what goes to
  // strerror below.
  int rc = posix_spawn(&pid, path.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return error("cannot run " + path + ": " + std::strerror(rc));
  }
  std::string said;
  char buf[512];
  ssize_t n;
  // Reads to the end of the file, which comes when the last write end is closed. That is why this
  // program closed its own copy above: with it open the loop would not end. A server that dies
  // without a word also closes its end, and said is then empty. A read broken off by a signal is
  // tried again.
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR))
    if (n > 0) said.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  while (!said.empty() && (said.back() == '\n' || said.back() == '\r')) said.pop_back();
  if (said != "OK") {
    // A server that did not report OK is waited for here, so that it is collected before the error
    // is returned; this blocks until that process has ended.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return error(said.empty() ? "queue manager " + qm + " did not start; see " + qm_log_path(qm) : said);
  }
  // Comes after OK because the hooks connect to the queue manager, and before the message so that
  // the channel tables are there when the user reads that it has started.
  channel_hooks::at_start(qm);
  std::printf("queue manager %s started (pid %d)\n", qm.c_str(), static_cast<int>(pid));
  return 0;
}

struct ServerStatus {
  int32_t pid = 0;
  int32_t state = 0;  // 0 running, 1 quiescing, 2 stopping
  uint32_t connections = 0;
  uint32_t waiting = 0;
};

// Fields are taken from the reply in the order the server wrote them. The first two integers are
// the codes admin_call has already decoded, and the 48 characters are read just to get past them
// to the count of waiting gets.
bool server_status(ClientConnection &c, ServerStatus &out) {
  std::vector<uint8_t> reply;
  int32_t cc = 0, reason = 0;
  if (!admin_call(c, Op::AdminStatus, Writer(), reply, cc, reason)) return false;
  Reader r(reply);
  r.i32();
  r.i32();
  out.pid = r.i32();
  out.state = r.i32();
  out.connections = r.u32();
  r.str(48);
  out.waiting = r.u32();
  return true;
}

std::string connections_text(uint32_t n) {
  return std::to_string(n) + (n == 1 ? " connection" : " connections");
}

// Goes through four stages: end the channels, send the stop request, poll until the server is
// ending, then wait for its lock to be released. Both kinds of stop poll in the same loop; the
// difference is the flag sent and how the channels are ended.
int cmd_stop(const std::string &qm, bool immediate, int timeout_s) {
  if (!exists(qm)) return no_qm(qm);
  // This connection is a test and is dropped at the end of the statement, so it is not open while
  // the channels are being ended. A new one is taken afterwards for the request, and is tested
  // again because the server may have gone in between.
  if (!admin(qm)) return error("queue manager " + qm + " is not running");
  channel_hooks::at_end(qm, immediate);
  auto c = admin(qm);
  if (!c) return error("queue manager " + qm + " is not running");
  Writer w;
  w.u32(immediate ? 1u : 0u);
  std::vector<uint8_t> reply;
  // A server with nothing to wait for may end, closing this connection,
  // before its answer is written: a lost answer is the stop under way, and
  // the end is known below by the server letting go of its lock.
  (void)c->call(Op::AdminStop, w, reply);
  // A controlled stop waits for the programs connected to end; it says
  // what it waits for and gives up after the time-out rather than hang.
  uint32_t shown = 0;
  for (int waited = 0;; ++waited) {
    auto s = admin(qm);
    ServerStatus st;
    // Three things end the polling: no connection can be made, the status call gets no answer, or
    // the server says it is stopping. While it is quiescing the loop goes on.
    if (!s || !server_status(*s, st) || st.state == 2) break;
    // Prints when the count has changed and not at each poll: counts of 3, 3 and 2 give two lines.
    if (st.connections != shown && st.connections != 0) {
      std::printf("queue manager %s is quiescing: waiting for %s to end\n", qm.c_str(),
                  connections_text(st.connections).c_str());
      std::fflush(stdout);
      shown = st.connections;
    }
    // waited counts the one-second sleeps made so far. With -t 0 the state is looked at once and
    // the stop gives up at once; with -t 2 it is looked at three times, with two sleeps between.
    if (waited >= timeout_s)
      return error("queue manager " + qm + " did not end within " + std::to_string(timeout_s) + " seconds: " +
                       connections_text(st.connections) +
                       " still open. It goes on quiescing; end the programs connected to it, or end it at once "
                       "with: kvqm stop -i " + qm,
                   3);
    ::sleep(1);
  }
  // The server closes its connections before it has finished ending; the
  // queue manager has ended when the server lets go of its lock.
  int lock_fd = ::open((zvo::qm::qm_data_path(qm) + "/kvqmd.lock").c_str(), O_RDONLY | O_CLOEXEC);
  if (lock_fd >= 0) {
    // Tries for the lock without blocking, at most 600 times with 50000 microseconds between,
    // which is 30 seconds. The lock is taken just to learn that the server has let go, and closing
    // the descriptor gives it back. If the lock file cannot be opened there is nothing to wait on.
    for (int i = 0; i < 600 && ::flock(lock_fd, LOCK_EX | LOCK_NB) != 0; ++i) ::usleep(50000);
    ::close(lock_fd);
  }
  // Comes after the wait for the lock, because until then the server may still be using the shared
  // memory.
  kvzRemoveQMSharedMem(qm.c_str());
  std::printf("queue manager %s ended\n", qm.c_str());
  return 0;
}

int cmd_delete(const std::string &qm) {
  if (!exists(qm)) return no_qm(qm);
  if (admin(qm)) return error("queue manager " + qm + " is running; stop it first");
  std::string dir = qm_data_path(qm);
  // FTW_DEPTH hands over the contents of a directory before the directory, which remove needs
  // since it takes just empty ones. FTW_PHYS does not follow symbolic links, so a link is removed
  // and its target is left. A nonzero result from the lambda ends the walk; 16 is the number of
  // directories nftw may hold open.
  int rc = ::nftw(
      dir.c_str(),
      [](const char *p, const struct stat *, int, struct FTW *) { return ::remove(p); }, 16,
      FTW_DEPTH | FTW_PHYS);
  if (rc != 0) return error("cannot remove " + dir + ": " + std::strerror(errno));
  // The registry entry goes last: when the files cannot all be removed, the queue manager stays
  // listed and the delete can be repeated.
  unregister_qm(qm);
  std::printf("queue manager %s deleted\n", qm.c_str());
  return 0;
}

// Gives 0 when the server answers, whatever its state, and 1 when it does not run, so a script can
// test the exit code. status_listing also uses that value to decide whether queues can be asked
// for.
int status_of(const std::string &qm) {
  if (!exists(qm)) return no_qm(qm);
  auto c = admin(qm);
  ServerStatus st;
  if (!c || !server_status(*c, st)) {
    std::printf("queue manager %s is not running\n", qm.c_str());
    return 1;
  }
  const char *what = st.state == 0 ? "running" : st.state == 1 ? "quiescing" : "stopping";
  std::printf("queue manager %s is %s (pid %d, %s, %u waiting gets)\n", qm.c_str(), what, st.pid,
              connections_text(st.connections).c_str(), st.waiting);
  return 0;
}

// Queue work through the queue API itself.
struct Session {
  KVHCONN hconn = KVHC_UNUSABLE_HCONN;
  KVHOBJ hobj = KVHO_UNUSABLE_HOBJ;
  // Closes the queue before it ends the connection, since the close needs the connection handle.
  // Each handle is compared with its unusable value, so a Session whose open stopped halfway
  // undoes just what was done.
  ~Session() {
    int32_t cc, r;
    if (hobj != KVHO_UNUSABLE_HOBJ) KVCLOSE(hconn, &hobj, KVCO_NONE, &cc, &r);
    if (hconn != KVHC_UNUSABLE_HCONN) KVDISC(&hconn, &cc, &r);
  }
};

// Returns 0, or the exit code of an error it has already printed. Handles are stored in the
// caller's Session as soon as they are obtained, so when the connect works and the open fails, the
// caller just returns and the destructor disconnects.
int open_queue(Session &s, const std::string &qm, const std::string &q, int32_t options) {
  if (!exists(qm)) return no_qm(qm);
  char name[48];
  set_field(name, qm);
  int32_t cc = 0, reason = 0;
  zrtKVCONN(name, &s.hconn, &cc, &reason);
  if (cc == KVCC_FAILED) {
    if (reason == KVRC_Q_MGR_NOT_AVAILABLE) return error("queue manager " + qm + " is not running");
    return error("cannot connect to queue manager " + qm + ": " + text_of(reason));
  }
  KVOD od = KVOD_DEFAULT;
  set_field(od.ObjectName, q);
  KVOPEN(s.hconn, &od, options, &s.hobj, &cc, &reason);
  if (cc == KVCC_FAILED) return error("cannot open queue " + q + ": " + text_of(reason));
  return 0;
}

// Two digits for each byte, the high half first: 0x3F gives 3F. unhex reads the same form back, so
// an id shown by txn list can be given to txn commit.
std::string hex(const uint8_t *p, size_t n) {
  static const char *d = "0123456789ABCDEF";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    s += d[p[i] >> 4];
    s += d[p[i] & 15];
  }
  return s;
}

// args holds the flags as run_put rebuilt them, followed by the text when there is one. Without a
// text, or with -, each line of standard input becomes a message of its own, and empty input puts
// nothing and still returns 0.
int cmd_put(const std::string &qm, const std::string &q, const std::vector<std::string> &args) {
  bool persistent = false, syncpoint = false;
  std::optional<std::string> text;
  for (const auto &a : args) {
    if (a == "-p")
      persistent = true;
    else if (a == "-s")
      syncpoint = true;
    else if (!text)
      text = a;
    else
      return usage_error("put takes one text (or - for standard input)");
  }
  Session s;
  if (int rc = open_queue(s, qm, q, KVOO_OUTPUT | KVOO_FAIL_IF_QUIESCING)) return rc;
  std::vector<std::string> messages;
  if (!text || *text == "-") {
    std::string line;
    while (std::getline(std::cin, line)) messages.push_back(line);
  } else {
    messages.push_back(*text);
  }
  for (const auto &m : messages) {
    KVMD md = KVMD_DEFAULT;
    std::memcpy(md.Format, KVFMT_STRING, 8);
    // Without -p the message asks for the persistence the queue defines, which may itself be
    // persistent; the flag can demand persistence but not refuse it.
    md.Persistence = persistent ? KVPER_PERSISTENT : KVPER_PERSISTENCE_AS_Q_DEF;
    KVPMO pmo = KVPMO_DEFAULT;
    pmo.Options = (syncpoint ? KVPMO_SYNCPOINT : KVPMO_NO_SYNCPOINT) | KVPMO_FAIL_IF_QUIESCING;
    int32_t cc = 0, reason = 0;
    KVPUT(s.hconn, s.hobj, &md, &pmo, static_cast<int32_t>(m.size()), m.data(), &cc, &reason);
    if (cc == KVCC_FAILED) return error("put to " + q + " failed: " + text_of(reason));
  }
  // One commit covers all the messages: with -s, three lines of input become visible to other
  // programs together.
  if (syncpoint) {
    int32_t cc = 0, reason = 0;
    KVCMIT(s.hconn, &cc, &reason);
    if (cc == KVCC_FAILED) return error("commit failed: " + text_of(reason));
  }
  return 0;
}

// Shared by get and browse. A get returns after its first message, while a browse loops until the
// queue has no more. Reading takes place outside syncpoint, so a message that was got is gone from
// the queue once the call returns.
int read_messages(const std::string &qm, const std::string &q, bool browse, int32_t wait_ms) {
  Session s;
  if (int rc = open_queue(s, qm, q, (browse ? KVOO_BROWSE : KVOO_INPUT_AS_Q_DEF) | KVOO_FAIL_IF_QUIESCING))
    return rc;
  std::vector<uint8_t> buf(64 * 1024);
  int count = 0;
  for (;;) {
    KVMD md = KVMD_DEFAULT;
    KVGMO gmo = KVGMO_DEFAULT;
    gmo.Options = KVGMO_NO_SYNCPOINT | KVGMO_FAIL_IF_QUIESCING |
                  (browse ? (count == 0 ? KVGMO_BROWSE_FIRST : KVGMO_BROWSE_NEXT) : 0);
    // A wait of 0 leaves KVGMO_WAIT off and the get returns at once; -1 is passed on as it is and
    // means no limit. A browse does not wait.
    if (!browse && wait_ms != 0) {
      gmo.Options |= KVGMO_WAIT;
      gmo.WaitInterval = wait_ms;
    }
    int32_t length = 0, cc = 0, reason = 0;
    KVGET(s.hconn, s.hobj, &md, &gmo, static_cast<int32_t>(buf.size()), buf.data(), &length, &cc, &reason);
    if (reason == KVRC_TRUNCATED_MSG_FAILED) {
      // length holds the full size of the message although the data did not fit, so one resize is
      // enough: a message of 100000 bytes takes the buffer from 65536 to 100000. It stays that
      // large for the messages after it.
      buf.resize(static_cast<size_t>(length));
      if (!browse) continue;
      // Browse the same message again into the larger buffer.
      gmo.Options = (gmo.Options & ~KVGMO_BROWSE_NEXT) | (count == 0 ? KVGMO_BROWSE_FIRST : KVGMO_BROWSE_NEXT);
      continue;
    }
    if (cc == KVCC_FAILED) {
      // An empty queue is the normal end of a browse, even when nothing was printed, but for a get
      // it means there was nothing to return, which is a failure.
      if (reason == KVRC_NO_MSG_AVAILABLE) {
        if (count == 0 && !browse) return error("no message on " + q);
        return 0;
      }
      return error((browse ? "browse of " : "get from ") + q + " failed: " + text_of(reason));
    }
    std::string data(reinterpret_cast<char *>(buf.data()), static_cast<size_t>(length));
    // A message on a transmission queue: where it goes, then its data.
    if (browse && std::memcmp(md.Format, KVFMT_XMIT_Q_HEADER, 8) == 0 && data.size() >= KVXMIT_HEADERS_LENGTH &&
        data.compare(0, 4, KVXQH_STRUC_ID) == 0) {
      KVXQH xqh;
      // The header is copied into a structure instead of being read in place, since the characters
      // of a string need not be aligned for it. The size test above has made sure the headers are
      // there.
      std::memcpy(&xqh, data.data(), sizeof xqh);
      data = "to " + field(xqh.RemoteQName, sizeof xqh.RemoteQName) + " at " +
             field(xqh.RemoteQMgrName, sizeof xqh.RemoteQMgrName) + ": " + data.substr(KVXMIT_HEADERS_LENGTH);
    }
    if (browse)
      std::printf("%s %s\n", hex(md.MsgId, sizeof md.MsgId).c_str(), data.c_str());
    else
      std::printf("%s\n", data.c_str());
    ++count;
    if (!browse) return 0;
  }
}

// The argument is a copy, so it can be lowered in place and case does not matter. Note that qm
// means a model queue here; the queue manager as an object is recognised by is_qmgr_word.
std::optional<Kind> kind_word(std::string w) {
  for (char &ch : w) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  if (w == "qlocal" || w == "ql") return Kind::Local;
  if (w == "qmodel" || w == "qm") return Kind::Model;
  if (w == "qalias" || w == "qa") return Kind::Alias;
  if (w == "qremote" || w == "qr") return Kind::Remote;
  if (w == "process") return Kind::Process;
  if (w == "namelist") return Kind::Namelist;
  return std::nullopt;
}

// ATTR(value) or ATTR=value; values are numbers, value words or text.
bool parse_attr(Kind k, const std::string &arg, AttrChange &out, std::string &why) {
  std::string key, value;
  auto open = arg.find('(');
  if (open != std::string::npos && arg.back() == ')') {
    key = arg.substr(0, open);
    // The length leaves out the name and both brackets: for ATTR(12) the bracket is at 4 and the
    // size is 8, so 8 - 4 - 2 = 2 characters are taken from position 5. Only the first bracket and
    // the last character count, so a value may contain brackets itself.
    value = arg.substr(open + 1, arg.size() - open - 2);
  } else if (auto eq = arg.find('='); eq != std::string::npos) {
    key = arg.substr(0, eq);
    value = arg.substr(eq + 1);
  } else {
    why = "'" + arg + "' is not ATTR(value)";
    return false;
  }
  // The kind takes part in the lookup, so the same word can be accepted for one kind of object and
  // refused for another.
  auto id = keyword_selector(k, key);
  if (!id) {
    why = "'" + key + "' is not an attribute of a " + kind_name(k);
    return false;
  }
  out.id = *id;
  out.is_int = is_int_selector(*id);
  if (!out.is_int) {
    if (*id == KVCA_NAMES) {
      // NAMES(a,b,c)
      std::string names;
      size_t start = 0;
      // The test for an empty value makes NAMES() an empty list instead of a list with one blank
      // name. Otherwise each part between commas is padded to 48, so NAMES(a,b) gives 96
      // characters, the layout cmd_show cuts up again.
      while (start <= value.size() && !value.empty()) {
        size_t comma = value.find(',', start);
        std::string n = value.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        names += padded(n, 48);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
      out.s = names;
    } else {
      out.s = value;
    }
    return true;
  }
  // Value words are tried before numbers, so an attribute that has words takes either form. Text
  // that is neither is refused below, because strtol then stops before the end of the string.
  if (auto w = value_word(*id, value)) {
    out.i = *w;
    return true;
  }
  char *end = nullptr;
  long v = std::strtol(value.c_str(), &end, 10);
  if (value.empty() || *end != '\0') {
    why = "'" + value + "' is not a value of " + key;
    return false;
  }
  out.i = static_cast<int32_t>(v);
  return true;
}

// Prints the success line, or the reason for each attribute that was refused and then the overall
// one. The server's list of reasons is matched to changes by position, so changes must be the same
// vector, in the same order, that was written into the request. The bound on changes.size() keeps
// a longer list from reading past it.
int report_changes(const std::vector<uint8_t> &reply, int32_t cc, int32_t reason, Kind k,
                   const std::vector<AttrChange> &changes, const std::string &what) {
  if (cc != KVCC_FAILED) {
    std::printf("%s\n", what.c_str());
    return 0;
  }
  Reader r(reply);
  r.i32();
  r.i32();
  uint32_t n = r.u32();
  for (uint32_t i = 0; i < n && i < changes.size(); ++i) {
    int32_t why = r.i32();
    if (why != 0)
      std::fprintf(stderr, "kvqm: %s: %s\n", selector_keyword(k, changes[i].id).c_str(), text_of(why).c_str());
  }
  return error(text_of(reason));
}

// Returns 0 with c set, or the exit code of an error already printed; c may be used just after a
// 0.
int need_running(const std::string &qm, std::shared_ptr<ClientConnection> &c) {
  if (!exists(qm)) return no_qm(qm);
  c = admin(qm);
  if (!c) return error("queue manager " + qm + " is not running");
  return 0;
}

// args starts with the kind and the name, which the table's minimum of three words guarantees.
// Attributes are parsed before the connection is made, so a mistake in one ends with code 2 and
// nothing is sent.
int cmd_define(const std::string &qm, const std::vector<std::string> &args) {
  auto k = kind_word(args[0]);
  if (!k) return error("'" + args[0] + "' is not qlocal, qmodel, qalias, qremote, process or namelist", 2);
  std::string name = args[1], like;
  bool replace = false;
  std::vector<AttrChange> changes;
  for (size_t i = 2; i < args.size(); ++i) {
    std::string up = args[i];
    for (char &ch : up) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    if (up == "REPLACE") {
      replace = true;
      continue;
    }
    if (up.rfind("LIKE(", 0) == 0 && up.back() == ')') {
      // The keyword was compared in upper case, but the name is cut from the word as typed, so its
      // case is kept. For LIKE(abc) the size is 9 and 9 - 6 = 3 characters are taken from position
      // 5.
      like = args[i].substr(5, args[i].size() - 6);
      continue;
    }
    AttrChange c;
    std::string why;
    if (!parse_attr(*k, args[i], c, why)) return error(why, 2);
    changes.push_back(c);
  }
  std::shared_ptr<ClientConnection> c;
  if (int rc = need_running(qm, c)) return rc;
  Writer w;
  w.i32(static_cast<int32_t>(*k)).str(name).str(like).u32(replace ? 1u : 0u);
  write_changes(w, changes);
  std::vector<uint8_t> reply;
  int32_t cc = 0, reason = 0;
  if (!admin_call(*c, Op::AdminDefine, w, reply, cc, reason)) return error("queue manager " + qm + " ended");
  return report_changes(reply, cc, reason, *k, changes, std::string(kind_name(*k)) + " " + name + " defined");
}

struct Shown {
  Kind kind;
  std::string name;
  std::vector<std::pair<int32_t, Value>> attrs;
};

// Sends a kind and a name or pattern and adds what comes back to out; a kind of 0 leaves the kind
// open, as kind_of and cmd_alter do. The reply is a count of objects, each with its kind, its name
// of 48 characters, a count of attributes and then pairs of id and value. These must be read in
// full and in order, since nothing marks where an object starts.
bool show(ClientConnection &c, int32_t kind, const std::string &pattern, std::vector<Shown> &out, int32_t &reason) {
  Writer w;
  w.i32(kind).str(pattern);
  std::vector<uint8_t> reply;
  int32_t cc = 0;
  if (!admin_call(c, Op::AdminShow, w, reply, cc, reason)) return false;
  if (cc == KVCC_FAILED) return false;
  Reader r(reply);
  r.i32();
  r.i32();
  uint32_t n = r.u32();
  for (uint32_t i = 0; i < n; ++i) {
    Shown s;
    s.kind = static_cast<Kind>(r.i32());
    s.name = r.str(48);
    uint32_t na = r.u32();
    for (uint32_t j = 0; j < na; ++j) {
      int32_t id = r.i32();
      s.attrs.emplace_back(id, read_value(r));
    }
    out.push_back(std::move(s));
  }
  return true;
}

// The kind of a named object, when the queue manager knows it.
std::optional<Kind> kind_of(const std::string &qm, const std::string &name) {
  auto c = admin(qm);
  std::vector<Shown> found;
  int32_t reason = 0;
  // The first object found must have exactly this name: a word that is a pattern could match
  // something else, and its kind must not be taken for that of the name given.
  if (!c || !show(*c, 0, name, found, reason) || found.empty() || found[0].name != name) return std::nullopt;
  return found[0].kind;
}

const char *channel_type_word(int32_t type) {
  switch (type) {
    case rrxCHLTYPE_SDR: return "SDR";
    case rrxCHLTYPE_SVR: return "SVR";
    case rrxCHLTYPE_RCVR: return "RCVR";
    case rrxCHLTYPE_RQSTR: return "RQSTR";
    case rrxCHLTYPE_CLNTCONN: return "CLNTCONN";
    case rrxCHLTYPE_SVRCONN: return "SVRCONN";
    case rrxCHLTYPE_CLUSRCVR: return "CLUSRCVR";
    case rrxCHLTYPE_CLUSSDR: return "CLUSSDR";
    default: return "?";
  }
}

// A table under a blank line, each column as wide as its widest cell;
// the columns named in numeric are aligned right.
void print_table(const std::vector<std::vector<std::string>> &rows, size_t numeric = SIZE_MAX) {
  std::vector<size_t> width;
  for (const auto &r : rows)
    for (size_t i = 0; i < r.size(); ++i) {
      // The list of widths grows as longer rows are met, so rows need not have the same number of
      // cells. The heading is a row like the others and counts for the width too.
      if (width.size() <= i) width.push_back(0);
      width[i] = std::max(width[i], r[i].size());
    }
  std::printf("\n");
  for (const auto &r : rows) {
    std::string line;
    for (size_t i = 0; i < r.size(); ++i) {
      const std::string gap(width[i] - r[i].size(), ' ');
      // Blanks go in front of a cell in the numeric column and behind the others. The last cell of
      // a row gets none behind it, so lines do not end in blanks. The default of numeric is larger
      // than an index can be, which leaves all columns aligned left.
      line += i == numeric ? gap + r[i] : r[i] + (i + 1 < r.size() ? gap : "");
      if (i + 1 < r.size()) line += "  ";
    }
    std::printf("%s\n", line.c_str());
  }
}

bool system_name(const std::string &name) { return name.rfind("SYSTEM.", 0) == 0; }

// The local queues with their depths, transmission queues marked.
void list_queues(ClientConnection &c, bool all) {
  std::vector<Shown> found;
  int32_t reason = 0;
  show(c, static_cast<int32_t>(Kind::Local), "*", found, reason);
  std::vector<std::vector<std::string>> rows{{"QUEUE", "TYPE", "DEPTH"}};
  for (const Shown &q : found) {
    if (!all && system_name(q.name)) continue;
    int32_t depth = 0, usage = 0;
    for (const auto &[id, v] : q.attrs) {
      if (id == KVIA_CURRENT_Q_DEPTH) depth = v.i;
      if (id == KVIA_USAGE) usage = v.i;
    }
    rows.push_back({q.name, usage == KVUS_TRANSMISSION ? "xmitq" : "local", std::to_string(depth)});
  }
  if (rows.size() == 1)
    std::printf("\nno local queues%s\n", all ? "" : " but SYSTEM.* ones (kvqm status -a lists them)");
  else
    print_table(rows, 2);
}

// The channels of the definition file; with the queue manager running,
// each one's status and whether a batch of it is in doubt.
void list_channels(const std::string &qm, bool running, bool all) {
  // When the queue manager does not run, the work is made without a connection and the definitions
  // are read from its directory. If a connection was wanted but not obtained, the same fallback is
  // used, and running is cleared so that the status columns are left out instead of being filled
  // with defaults.
  channel_hooks::ChannelWork w(qm, running);
  cccWORK *work = w.get() != nullptr ? w.get() : w.unconnected();
  running = running && w.get() != nullptr;
  std::vector<channel_hooks::ChannelRow> channels;
  if (!channel_hooks::defined_channels(qm, work, all, channels)) {
    std::printf("\nthe channel definitions of %s cannot be read\n", qm.c_str());
    return;
  }
  if (running) channel_hooks::channel_status(work, channels);
  if (channels.empty()) {
    std::printf("\nno channels%s\n", all ? "" : " but SYSTEM.* ones (kvqm status -a lists them)");
    return;
  }
  std::vector<std::vector<std::string>> rows;
  rows.push_back(running ? std::vector<std::string>{"CHANNEL", "TYPE", "STATUS", "INDOUBT"}
                         : std::vector<std::string>{"CHANNEL", "TYPE"});
  for (const auto &c : channels) {
    rows.push_back({c.name, channel_type_word(c.type)});
    if (running) {
      rows.back().push_back(c.status);
      rows.back().push_back(c.indoubt ? "YES" : "NO");
    }
  }
  print_table(rows);
}

// One queue manager at a glance: whether it runs, its local queues and
// its channels.
int status_listing(const std::string &qm, bool all) {
  if (!exists(qm)) return no_qm(qm);
  const int rc = status_of(qm);
  // The second connection may fail although status_of had an answer a moment ago. The queues are
  // then skipped and the channels are listed as for a stopped queue manager, while the exit code
  // stays the one of status_of.
  auto c = rc == 0 ? admin(qm) : nullptr;
  if (c) list_queues(*c, all);
  list_channels(qm, c != nullptr, all);
  return rc;
}

int cmd_status(const std::optional<std::string> &qm, bool all) {
  if (qm) return status_listing(*qm, all);
  if (all) return usage_error("-a lists the queues and channels of one queue manager: name it");
  // A data root that is not there at all is no error: the registry is then empty and the answer is
  // that there are no queue managers.
  if (::access(data_root().c_str(), R_OK | X_OK) != 0 && errno != ENOENT)
    return error("the data root " + data_root() + " cannot be read: " + std::strerror(errno) +
                 " (set KVZ_ROOT to the data root you use)");
  Registry reg = read_registry();
  if (reg.qms.empty()) {
    std::printf("no queue managers\n");
    return 0;
  }
  for (const auto &q : reg.qms) {
    // The result is dropped on purpose here: in a list of several, one that is not running does
    // not make the command fail.
    status_of(q);
    if (reg.default_qm && *reg.default_qm == q) std::printf("  (the default queue manager)\n");
  }
  return 0;
}

int cmd_depth(const std::string &qm, const std::string &q) {
  // kind_of gives nullopt when the queue manager does not run or the name is unknown. That is not
  // equal to Remote, so the code goes on and open_queue prints the fitting message.
  if (kind_of(qm, q) == Kind::Remote)
    return error(q + " is a remote queue: it has no depth (its messages wait on its transmission queue)");
  Session s;
  if (int rc = open_queue(s, qm, q, KVOO_INQUIRE)) return rc;
  int32_t sel = KVIA_CURRENT_Q_DEPTH, depth = 0, cc = 0, reason = 0;
  KVINQ(s.hconn, s.hobj, 1, &sel, 1, &depth, 0, nullptr, &cc, &reason);
  if (cc == KVCC_FAILED) return error("inquire of " + q + " failed: " + text_of(reason));
  std::printf("%d\n", depth);
  return 0;
}

bool is_qmgr_word(std::string w) {
  for (char &ch : w) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  return w == "QMGR";
}

// The order differs from cmd_define: the kind of the object must be known before its attributes
// can be parsed, so the connection and the lookup come first. For the queue manager itself the
// lookup is skipped and the name is sent empty.
int cmd_alter(const std::string &qm, const std::vector<std::string> &args) {
  std::shared_ptr<ClientConnection> c;
  if (int rc = need_running(qm, c)) return rc;
  Kind k = Kind::QMgr;
  std::string name = args[0];
  if (!is_qmgr_word(name)) {
    std::vector<Shown> found;
    int32_t reason = 0;
    if (!show(*c, 0, name, found, reason) || found.empty()) return error("no object named " + name);
    k = found[0].kind;
  }
  std::vector<AttrChange> changes;
  for (size_t i = 1; i < args.size(); ++i) {
    AttrChange ch;
    std::string why;
    if (!parse_attr(k, args[i], ch, why)) return error(why, 2);
    changes.push_back(ch);
  }
  Writer w;
  w.i32(static_cast<int32_t>(k)).str(k == Kind::QMgr ? "" : name);
  write_changes(w, changes);
  std::vector<uint8_t> reply;
  int32_t cc = 0, reason = 0;
  if (!admin_call(*c, Op::AdminAlter, w, reply, cc, reason)) return error("queue manager " + qm + " ended");
  return report_changes(reply, cc, reason, k, changes,
                        k == Kind::QMgr ? "queue manager " + qm + " altered" : std::string(kind_name(k)) + " " + name + " altered");
}

int cmd_show(const std::string &qm, const std::vector<std::string> &args) {
  std::shared_ptr<ClientConnection> c;
  if (int rc = need_running(qm, c)) return rc;
  std::string pattern = args.empty() ? "*" : args[0];
  // The word QMGR, in any case, asks for the queue manager's own attributes. Anything else is sent
  // with kind 0 as a name or pattern, and no argument at all means *.
  int32_t kind = is_qmgr_word(pattern) ? static_cast<int32_t>(Kind::QMgr) : 0;
  std::vector<Shown> found;
  int32_t reason = 0;
  if (!show(*c, kind, pattern, found, reason)) return error("no object matches " + pattern);
  for (const auto &s : found) {
    std::printf("%s %s\n", kind_name(s.kind), s.name.c_str());
    for (const auto &[id, v] : s.attrs) {
      std::string value;
      if (v.is_int) {
        value = word_of_value(id, v.i).value_or(std::to_string(v.i));
      } else if (id == KVCA_NAMES) {
        // Names lie side by side in fields of 48 characters: a value of 96 gives two names joined
        // by a comma. The test on p + 48 leaves out an incomplete field at the end.
        for (size_t p = 0; p + 48 <= v.s.size(); p += 48) value += (value.empty() ? "" : ",") + field(v.s.data() + p, 48);
      } else {
        value = field(v.s.data(), v.s.size());
      }
      std::printf("   %s(%s)\n", selector_keyword(s.kind, id).c_str(), value.c_str());
    }
  }
  return 0;
}

// Wants exactly 32 digits, two for each of the 16 bytes, in either case; 3f becomes 3 * 16 + 15 =
// 63. On false some bytes of out may already have been changed, so the caller must not use it.
bool unhex(const std::string &text, std::array<uint8_t, 16> &out) {
  if (text.size() != 32) return false;
  for (size_t i = 0; i < 16; ++i) {
    unsigned v = 0;
    for (size_t j = 0; j < 2; ++j) {
      char ch = static_cast<char>(std::toupper(static_cast<unsigned char>(text[2 * i + j])));
      if (ch >= '0' && ch <= '9')
        v = v * 16 + static_cast<unsigned>(ch - '0');
      else if (ch >= 'A' && ch <= 'F')
        v = v * 16 + static_cast<unsigned>(ch - 'A' + 10);
      else
        return false;
    }
    out[i] = static_cast<uint8_t>(v);
  }
  return true;
}

// The prepared units of work: id, who holds them, what they hold.
int cmd_txn_list(const std::string &qm) {
  std::shared_ptr<ClientConnection> c;
  if (int rc = need_running(qm, c)) return rc;
  std::vector<uint8_t> reply;
  int32_t cc = 0, reason = 0;
  if (!admin_call(*c, Op::TxnList, Writer(), reply, cc, reason)) return error("queue manager " + qm + " ended");
  Reader r(reply);
  r.i32();
  r.i32();
  uint32_t n = r.u32();
  if (n == 0) std::printf("no prepared units of work\n");
  for (uint32_t i = 0; i < n; ++i) {
    uint8_t txid[16];
    r.raw(txid, sizeof txid);
    bool has_xid = r.u32() != 0;
    zstXID xid;
    r.block(xid);
    // Declarations separated by commas are initialised from left to right, so the three reads
    // happen in the order of the reply. As arguments of one call their order would not be fixed.
    int32_t pid = r.i32(), messages = r.i32(), pads = r.i32();
    std::printf("%s  messages %d  pads %d  %s", hex(txid, 16).c_str(), messages, pads,
                pid ? ("connection of pid " + std::to_string(pid)).c_str() : "in doubt");
    if (has_xid) {
      // The two lengths come from the reply, so their sum is limited to 0 to 128, the size of the
      // data part of an XA transaction id, before it is used to read from xid.data.
      size_t len = static_cast<size_t>(std::clamp(xid.gtrid_length + xid.bqual_length, 0, 128));
      std::printf("  xid %d:%s", xid.formatID, hex(reinterpret_cast<const uint8_t *>(xid.data), len).c_str());
    }
    std::printf("\n");
  }
  return 0;
}

int cmd_txn_resolve(const std::string &qm, bool commit, const std::string &id) {
  std::array<uint8_t, 16> txid{};
  // The id is checked before the connection is made, so a mistyped one ends with the usage code
  // whether or not the queue manager runs.
  if (!unhex(id, txid)) return error("'" + id + "' is not a transaction id (32 hexadecimal digits)", 2);
  std::shared_ptr<ClientConnection> c;
  if (int rc = need_running(qm, c)) return rc;
  Writer w;
  w.raw(txid.data(), txid.size()).i32(commit ? LPI_RESOLVE_COMMIT : LPI_RESOLVE_BACKOUT);
  std::vector<uint8_t> reply;
  int32_t cc = 0, reason = 0;
  if (!admin_call(*c, Op::Resolve, w, reply, cc, reason)) return error("queue manager " + qm + " ended");
  if (cc == KVCC_FAILED)
    return error(reason == KVRC_UOW_NOT_AVAILABLE ? "no prepared unit of work has the id " + id
                                                  : "the unit of work was not resolved: " + text_of(reason));
  std::printf("unit of work %s %s\n", id.c_str(), commit ? "committed" : "backed out");
  return 0;
}

// The command line of one subcommand after getopt: its options and the
// words that are not options.
struct Args {
  std::vector<std::string> words;
  std::vector<std::pair<char, std::string>> options;
  bool has(char c) const {
    return std::any_of(options.begin(), options.end(), [c](const auto &o) { return o.first == c; });
  }
  // Searches from the end, so of an option given twice the last counts: -t 5 -t 9 gives 9. An
  // option that was not given yields an empty string, so callers ask has() first.
  std::string value(char c) const {
    for (auto it = options.rbegin(); it != options.rend(); ++it)
      if (it->first == c) return it->second;
    return {};
  }
  std::vector<std::string> from(size_t first) const {
    // The minimum with the number of words makes a start beyond the end give an empty list; kvqm
    // show QM relies on this, with one word and from(1).
    return std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(std::min(first, words.size())),
                                    words.end());
  }
};

// A whole number in [low, high]; nullopt for anything else.
std::optional<long> number(const std::string &text, long low, long high) {
  char *end = nullptr;
  // strtol reports a value out of range through errno alone and leaves it unchanged on success, so
  // it must be cleared first.
  errno = 0;
  long v = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || v < low || v > high) return std::nullopt;
  return v;
}

int run_stop(const Args &a) {
  long timeout = 60;
  if (a.has('t')) {
    auto t = number(a.value('t'), 0, 86400);
    if (!t) return usage_error("-t takes a number of seconds (0 to 86400), not '" + a.value('t') + "'");
    timeout = *t;
  }
  // The last of -c and -i given counts.
  bool immediate = false;
  // The options are walked in the order typed, and each c or i overwrites the one before: -i -c
  // ends as a controlled stop.
  for (const auto &[c, v] : a.options)
    if (c == 'i' || c == 'c') immediate = c == 'i';
  return cmd_stop(a.words[0], immediate, static_cast<int>(timeout));
}

int run_get(const Args &a) {
  long wait = 0;
  if (a.has('w')) {
    auto w = number(a.value('w'), -1, INT32_MAX);
    if (!w) return usage_error("-w takes a wait in milliseconds (-1 for no limit), not '" + a.value('w') + "'");
    wait = *w;
  }
  return read_messages(a.words[0], a.words[1], false, static_cast<int32_t>(wait));
}

int run_put(const Args &a) {
  // The flags are put in front again because getopt has taken them out of the words; from(2) skips
  // the queue manager and the queue.
  std::vector<std::string> rest;
  if (a.has('p')) rest.push_back("-p");
  if (a.has('s')) rest.push_back("-s");
  for (const auto &w : a.from(2)) rest.push_back(w);
  return cmd_put(a.words[0], a.words[1], rest);
}

int run_txn(const Args &a) {
  const std::string &what = a.words[0];
  // The table allows two or three words for txn as a whole, so the exact number is checked here
  // for each form: list needs two, commit and backout need three.
  if (what == "list" && a.words.size() == 2) return cmd_txn_list(a.words[1]);
  if ((what == "commit" || what == "backout") && a.words.size() == 3)
    return cmd_txn_resolve(a.words[1], what == "commit", a.words[2]);
  return usage_error("txn takes list QM, or commit or backout with QM and ID");
}

struct Subcommand {
  // A row is all that run needs to know of a subcommand. Word limits are checked before run is
  // called, so the functions may index words up to min_words - 1 without a test of their own.
  const char *name;
  const char *synopsis;  // what follows the name
  const char *options;   // getopt's letters
  size_t min_words, max_words;
  int (*run)(const Args &);
};

constexpr size_t kAny = SIZE_MAX;

const Subcommand kSubcommands[] = {
    {"create", "QM", "", 1, 1, [](const Args &a) { return cmd_create(a.words[0]); }},
    {"start", "QM", "", 1, 1, [](const Args &a) { return cmd_start(a.words[0]); }},
    {"stop", "[-c|-i] [-t seconds] QM", "cit:", 1, 1, run_stop},
    {"delete", "QM", "", 1, 1, [](const Args &a) { return cmd_delete(a.words[0]); }},
    {"status",
     "[-a] [QM]\n"
     "            with QM: also its local queues with their depths and its channels with their status\n"
     "            (-a: the SYSTEM.* ones too)",
     "a", 0, 1,
     [](const Args &a) {
       return cmd_status(a.words.empty() ? std::nullopt : std::optional(a.words[0]), a.has('a'));
     }},
    {"put", "QM Q [-p] [-s] [text|-]", "ps", 2, 3, run_put},
    {"get", "QM Q [-w ms]", "w:", 2, 2, run_get},
    {"browse", "QM Q", "", 2, 2, [](const Args &a) { return read_messages(a.words[0], a.words[1], true, 0); }},
    {"depth", "QM Q", "", 2, 2, [](const Args &a) { return cmd_depth(a.words[0], a.words[1]); }},
    {"define", "QM qlocal|qmodel|qalias|qremote|process|namelist NAME [ATTR(value)...] [LIKE(name)] [REPLACE]", "",
     3, kAny, [](const Args &a) { return cmd_define(a.words[0], a.from(1)); }},
    {"alter", "QM NAME|QMGR ATTR(value)...", "", 3, kAny, [](const Args &a) { return cmd_alter(a.words[0], a.from(1)); }},
    {"show", "QM [NAME|PREFIX*|QMGR]", "", 1, 2, [](const Args &a) { return cmd_show(a.words[0], a.from(1)); }},
    {"txn", "list QM | commit QM ID | backout QM ID", "", 2, 3, run_txn},
};

// Set by run once the subcommand is known. Until then it is null, and usage_error prints the usage
// of all subcommands instead of one.
const Subcommand *g_current = nullptr;

void print_usage(FILE *to, const Subcommand *only) {
  bool first = true;
  for (const Subcommand &c : kSubcommands) {
    // Compares addresses, not names, so only has to point to a row of kSubcommands itself and not
    // to a copy.
    if (only != nullptr && only != &c) continue;
    std::fprintf(to, "%s kvqm %s %s\n", first ? "usage:" : "      ", c.name, c.synopsis);
    first = false;
  }
  if (only == nullptr)
    std::fprintf(to, "       kvqm --version | kvqm [SUBCOMMAND] --help\n"
                     "The data root is KVZ_ROOT (default /var/zvo).\n");
}

int usage_error(const std::string &text) {
  std::fprintf(stderr, "kvqm: %s\n", text.c_str());
  print_usage(stderr, g_current);
  return 2;
}

int run(int argc, char **argv) {
  if (argc < 2) return usage_error("no subcommand given");
  const std::string first = argv[1];
  if (first == "-h" || first == "--help") {
    print_usage(stdout, nullptr);
    return 0;
  }
  if (first == "--version") {
    std::printf("kvqm %s\n", ZVO_VERSION);
    return 0;
  }
  for (const Subcommand &c : kSubcommands)
    if (first == c.name) g_current = &c;
  if (g_current == nullptr) return usage_error("'" + first + "' is not a subcommand");
  static const option kLong[] = {{"help", no_argument, nullptr, 'h'}, {nullptr, 0, nullptr, 0}};
  // The leading colon makes getopt return ':' for an option without its value and '?' for an
  // unknown one, which is how the two messages below are told apart. The h gives each subcommand
  // its -h.
  const std::string letters = std::string(":h") + g_current->options;
  Args args;
  optind = 1;
  opterr = 0;
  // getopt gets the arguments from the subcommand on, so the subcommand takes the place of the
  // program name. Its optind therefore counts from argv + 1, one less than the index in argv.
  // Options and words may be mixed, because GNU getopt moves the words behind the options.
  for (int c; (c = getopt_long(argc - 1, argv + 1, letters.c_str(), kLong, nullptr)) != -1;) {
    if (c == 'h') {
      print_usage(stdout, g_current);
      return 0;
    }
    if (c == ':') return usage_error(std::string("-") + static_cast<char>(optopt) + " needs a value");
    if (c == '?')
      return usage_error(optopt != 0 ? std::string("-") + static_cast<char>(optopt) + " is not an option of " +
                                           g_current->name
                                     : std::string("'") + argv[optind] + "' is not an option of " + g_current->name);
    args.options.emplace_back(static_cast<char>(c), optarg != nullptr ? optarg : "");
  }
  // The extra 1 undoes that shift. In kvqm stop -i QM getopt sees stop, -i, QM and ends with
  // optind 2, so the words start at argv[3], which is QM.
  for (int i = optind + 1; i < argc; ++i) args.words.emplace_back(argv[i]);
  if (args.words.size() < g_current->min_words) return usage_error(std::string(g_current->name) + " needs more arguments");
  if (args.words.size() > g_current->max_words)
    return usage_error(std::string(g_current->name) + " takes no argument '" + args.words[g_current->max_words] + "'");
  return g_current->run(args);
}

}  // namespace

// An exception that no subcommand handled, such as one from running out of memory, ends as a
// printed message and code 1 instead of aborting the process.
int main(int argc, char **argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception &e) {
    return error(e.what());
  }
}
