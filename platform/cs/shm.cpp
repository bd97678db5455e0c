// Named shared-memory sets with their mutexes, and events across processes.
//
// A set is a control object "/kvz.<namespace>.<set id>.ctl" (state, block
// table, users, mutex and event slots) and one object per block
// "/kvz.<namespace>.<set id>.<generation>.<n>", each mapped lazily at this
// process's own address. The namespace is a hash of the data root and the
// queue manager, so data roots side by side never meet. Handles name a set
// by its namespace, id and generation, never by an address, so they can be
// copied into shared memory and used by any process.
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cs/internal.h"

namespace zvo::cs {
namespace {

constexpr uint32_t kCtlMagic = 0x4B565343u;  // "KVSC"
constexpr uint32_t kVersion = 1;
constexpr uint32_t kMaxBlocks = 256;
constexpr uint32_t kMaxUsers = 256;
constexpr uint32_t kMaxMutexes = 256;  // slot 0 is the set mutex
constexpr uint32_t kMaxEvents = 1024;
constexpr uint32_t kSetHandle = 0x534D5358u;    // "XSMS"
constexpr uint32_t kBlockHandle = 0x424D5358u;  // "XSMB"
constexpr uint32_t kMutexHandle = 0x58544D58u;  // "XMTX"
constexpr uint32_t kEventHandle = 0x54564558u;  // "XEVT"
constexpr char kEventSet[] = "@EVENTS";

enum : uint32_t { kCreating = 0, kReady = 1, kDestroyed = 2 };

struct BlockEntry {
  uint32_t size;
  uint32_t present;
};
struct UserSlot {
  int32_t pid;
  uint32_t count;
};
struct MutexSlot {
  uint32_t inUse;
  uint32_t gen;
  uint64_t reserved;
  pthread_mutex_t mutex;
};
struct EventSlot {
  uint32_t inUse;
  uint32_t gen;
  uint32_t posted;
  int32_t creatorPid;
  pthread_mutex_t mutex;
  pthread_cond_t cond;
};

struct Ctl {
  uint32_t magic;
  uint32_t version;
  uint32_t abi;
  std::atomic<uint32_t> state;
  uint32_t setId;
  uint32_t generation;
  int32_t creatorPid;
  uint32_t maxSize;
  uint32_t initialSize;
  uint32_t options;
  uint64_t ns;
  char name[24];
  pthread_mutex_t tableLock;  // block table, users and slots
  uint32_t blockCount;
  uint32_t reserved;
  BlockEntry blocks[kMaxBlocks];
  UserSlot users[kMaxUsers];
  MutexSlot mutexes[kMaxMutexes];
  EventSlot events[kMaxEvents];
};

constexpr uint32_t abiWord() {
  return static_cast<uint32_t>(sizeof(void *) | (sizeof(pthread_mutex_t) << 8) | (sizeof(pthread_cond_t) << 16));
}

// This process's view of one set.
struct Mapping {
  uint64_t ns = 0;
  uint32_t setId = 0;
  uint32_t gen = 0;
  dev_t dev = 0;
  ino_t ino = 0;
  Ctl *ctl = nullptr;
  int connects = 0;  // xcsConnect/Create not yet matched by a disconnect
  void *blocks[kMaxBlocks] = {};
  size_t lengths[kMaxBlocks] = {};
};

std::mutex g_lock;
std::vector<std::unique_ptr<Mapping>> g_maps;  // never shrinks: pointers stay valid

// A child of fork has inherited the mappings but has connected nothing.
void forkPrepare() { g_lock.lock(); }
void forkParent() { g_lock.unlock(); }
void forkChild() {
  for (auto &m : g_maps) m->connects = 0;
  g_lock.unlock();
}
[[maybe_unused]] const int g_atfork = pthread_atfork(forkPrepare, forkParent, forkChild);

uint32_t setIdOf(std::string_view name) {
  uint32_t h = 2166136261u;
  for (char c : name) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h == 0 ? 1 : h;
}

bool validName(std::string_view name, bool internal) {
  if (name.empty() || name.size() > 16) return false;
  if (name[0] == '@' && !internal) return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '.' && c != '_' && c != '-' && c != '@') return false;
  }
  return true;
}

std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08x", v);
  return b;
}
std::string ctlName(uint64_t ns, uint32_t setId) { return shmName(ns, hex8(setId) + ".ctl"); }
std::string blockName(uint64_t ns, uint32_t setId, uint32_t gen, uint32_t index) {
  return shmName(ns, hex8(setId) + "." + hex8(gen) + "." + std::to_string(index));
}

size_t pageRound(size_t n) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return (n + page - 1) / page * page;
}

bool processAlive(int32_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

void initRobust(pthread_mutex_t *m) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  pthread_mutexattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_mutexattr_setrobust(&a, PTHREAD_MUTEX_ROBUST);
  pthread_mutexattr_settype(&a, PTHREAD_MUTEX_ERRORCHECK);
  pthread_mutex_init(m, &a);
  pthread_mutexattr_destroy(&a);
}

void initSharedCond(pthread_cond_t *c) {
  pthread_condattr_t a;
  pthread_condattr_init(&a);
  pthread_condattr_setpshared(&a, PTHREAD_PROCESS_SHARED);
  pthread_condattr_setclock(&a, CLOCK_MONOTONIC);
  pthread_cond_init(c, &a);
  pthread_condattr_destroy(&a);
}

// Takes a robust mutex: 0, owner died (made consistent), not obtained,
// unusable or already held.
uint32_t lockRobust(pthread_mutex_t *m, int32_t timeoutMs) {
  int err;
  if (timeoutMs < 0) {
    err = pthread_mutex_lock(m);
  } else if (timeoutMs == 0) {
    err = pthread_mutex_trylock(m);
  } else {
    struct timespec ts = deadlineAfter(timeoutMs, CLOCK_MONOTONIC);
    err = pthread_mutex_clocklock(m, CLOCK_MONOTONIC, &ts);
  }
  switch (err) {
    case 0:
      return xcsRC_OK;
    case EOWNERDEAD:
      pthread_mutex_consistent(m);
      return xcsRC_MUTEX_OWNER_DIED;
    case EBUSY:
    case ETIMEDOUT:
      return xcsRC_MUTEX_NOT_OBTAINED;
    case EDEADLK:
      return xcsRC_MUTEX_ALREADY_HELD;
    case ENOTRECOVERABLE:
      return xcsRC_MUTEX_UNUSABLE;
    default:
      return xcsRC_SYSTEM_ERROR;
  }
}

// The table lock: held only for short table changes, so a holder that died
// left nothing half done that matters; it is simply made consistent.
class TableLock {
 public:
  explicit TableLock(Ctl *c) : ctl_(c) {
    uint32_t rc = lockRobust(&c->tableLock, -1);
    held_ = rc == xcsRC_OK || rc == xcsRC_MUTEX_OWNER_DIED;
  }
  ~TableLock() {
    if (held_) pthread_mutex_unlock(&ctl_->tableLock);
  }
  bool held() const { return held_; }
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;

 private:
  Ctl *ctl_;
  bool held_;
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;

 private:
  int fd_;
};

// Checks a mapped control object against what its name promises.
bool validCtl(const Ctl *c, uint64_t ns, uint32_t setId) {
  return c->magic == kCtlMagic && c->version == kVersion && c->abi == abiWord() && c->ns == ns &&
         c->setId == setId && c->blockCount <= kMaxBlocks && c->name[sizeof c->name - 1] == '\0';
}

// Opens and maps an existing control object. rc: 0, no such set, damaged.
// A set that another process is making right now (the object still
// empty, or not yet marked ready by its live creator) is waited for.
Ctl *openCtl(uint64_t ns, uint32_t setId, uint32_t &rc, struct stat &st) {
  Fd fd(shm_open(ctlName(ns, setId).c_str(), O_RDWR | O_CLOEXEC, 0));
  if (fd.get() < 0) {
    rc = errno == ENOENT ? xcsRC_NO_SUCH_SET : xcsRC_SYSTEM_ERROR;
    return nullptr;
  }
  if (!trustedObject(fd.get(), "shared-memory object /dev/shm" + ctlName(ns, setId))) {
    rc = xcsRC_NOT_OURS;
    return nullptr;
  }
  Ctl *c = nullptr;
  // A set being made is waited for. A creator that is known and alive is
  // given long enough for any load; only an object whose creator never
  // became known, or has died, is taken for one left behind after a short
  // wait (it is then replaced, so mistaking a live creation for it would
  // split the set in two).
  const auto start = std::chrono::steady_clock::now();
  for (;; usleep(1000)) {
    if (fstat(fd.get(), &st) != 0) break;
    bool creatorAlive = false;
    if (static_cast<size_t>(st.st_size) >= sizeof(Ctl)) {
      if (c == nullptr) {
        void *p = mmap(nullptr, sizeof(Ctl), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
        if (p == MAP_FAILED) {
          rc = xcsRC_SYSTEM_ERROR;
          return nullptr;
        }
        c = static_cast<Ctl *>(p);
      }
      uint32_t state = c->state.load();
      if (state != kCreating) break;
      int32_t creator = __atomic_load_n(&c->creatorPid, __ATOMIC_ACQUIRE);
      if (creator != 0) {
        if (!processAlive(creator)) break;
        creatorAlive = true;
      }
    }
    auto waited = std::chrono::steady_clock::now() - start;
    if (waited > (creatorAlive ? std::chrono::seconds(30) : std::chrono::seconds(2))) break;
  }
  if (c == nullptr) {
    // Still empty: its creator ended before it could make it.
    rc = static_cast<size_t>(st.st_size) == 0 ? xcsRC_NO_SUCH_SET : xcsRC_SET_DAMAGED;
    return nullptr;
  }
  uint32_t state = c->state.load();
  if (state == kReady && validCtl(c, ns, setId)) {
    rc = xcsRC_OK;
    return c;
  }
  // Destroyed, or left half made by a creator that ended (or never
  // finished): no set. Anything else is damage.
  rc = state == kDestroyed || state == kCreating ? xcsRC_NO_SUCH_SET : xcsRC_SET_DAMAGED;
  munmap(c, sizeof(Ctl));
  return nullptr;
}

// The mapping of the set whose control object is c (taking over c's
// mapping), or an existing one of the same object. Under g_lock.
Mapping *adopt(Ctl *c, uint64_t ns, uint32_t setId, const struct stat &st) {
  for (auto &m : g_maps) {
    if (m->ns == ns && m->setId == setId && m->gen == c->generation && m->dev == st.st_dev && m->ino == st.st_ino) {
      munmap(c, sizeof(Ctl));
      return m.get();
    }
  }
  auto m = std::make_unique<Mapping>();
  m->ns = ns;
  m->setId = setId;
  m->gen = c->generation;
  m->dev = st.st_dev;
  m->ino = st.st_ino;
  m->ctl = c;
  g_maps.push_back(std::move(m));
  return g_maps.back().get();
}

// The set a handle names; it is mapped now when this process has not yet
// seen it. Under g_lock. Null for a handle of a set that is gone.
Mapping *resolve(uint32_t setId, uint32_t nsLo, uint32_t nsHi, uint32_t gen) {
  uint64_t ns = (static_cast<uint64_t>(nsHi) << 32) | nsLo;
  for (auto &m : g_maps)
    if (m->ns == ns && m->setId == setId && m->gen == gen) return m.get();
  uint32_t rc;
  struct stat st;
  Ctl *c = openCtl(ns, setId, rc, st);
  if (c == nullptr) return nullptr;
  if (c->generation != gen) {
    munmap(c, sizeof(Ctl));
    return nullptr;
  }
  return adopt(c, ns, setId, st);
}

void *mapBlock(Mapping *m, uint32_t index) {
  if (index >= kMaxBlocks) return nullptr;
  if (m->blocks[index] != nullptr) return m->blocks[index];
  Ctl *c = m->ctl;
  if (index >= c->blockCount || c->blocks[index].present == 0) return nullptr;
  size_t len = pageRound(c->blocks[index].size);
  std::string name = blockName(m->ns, m->setId, m->gen, index);
  Fd fd(shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0));
  if (fd.get() < 0 || !trustedObject(fd.get(), "shared-memory object /dev/shm" + name)) return nullptr;
  struct stat st;
  if (fstat(fd.get(), &st) != 0 || static_cast<size_t>(st.st_size) < len) return nullptr;
  void *p = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (p == MAP_FAILED) return nullptr;
  m->blocks[index] = p;
  m->lengths[index] = len;
  return p;
}

// A new block object of the set; its index is c->blockCount. Under the
// table lock.
uint32_t addBlock(Mapping *m, uint32_t size) {
  Ctl *c = m->ctl;
  if (c->blockCount >= kMaxBlocks) return xcsRC_SET_FULL;
  if (size == 0) return xcsRC_BAD_PARAMETER;
  uint32_t index = c->blockCount;
  std::string name = blockName(m->ns, m->setId, m->gen, index);
  shm_unlink(name.c_str());  // a leftover of a creator that died
  Fd fd(shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660));
  if (fd.get() < 0) return errno == ENOSPC || errno == EMFILE ? xcsRC_NO_RESOURCES : xcsRC_SYSTEM_ERROR;
  if (ftruncate(fd.get(), static_cast<off_t>(pageRound(size))) != 0) {
    shm_unlink(name.c_str());
    return xcsRC_NO_RESOURCES;
  }
  c->blocks[index].size = size;
  c->blocks[index].present = 1;
  c->blockCount = index + 1;
  return xcsRC_OK;
}

void addUser(Ctl *c, int32_t pid) {
  TableLock g(c);
  UserSlot *free = nullptr;
  for (auto &u : c->users) {
    if (u.pid == pid) {
      u.count++;
      return;
    }
    if (free == nullptr && (u.pid == 0 || !processAlive(u.pid))) free = &u;
  }
  if (free != nullptr) *free = UserSlot{pid, 1};
}

// Removes this process; true when no live process uses the set now.
bool removeUser(Ctl *c, int32_t pid) {
  TableLock g(c);
  bool others = false;
  for (auto &u : c->users) {
    if (u.pid == pid) {
      u = UserSlot{0, 0};
    } else if (u.pid != 0) {
      if (processAlive(u.pid))
        others = true;
      else
        u = UserSlot{0, 0};
    }
  }
  return !others;
}

HSHMEMS setHandle(const Mapping *m) {
  HSHMEMS h{};
  h.Words[0] = kSetHandle;
  h.Words[1] = m->setId;
  h.Words[2] = static_cast<uint32_t>(m->ns);
  h.Words[3] = static_cast<uint32_t>(m->ns >> 32);
  h.Words[4] = 1;
  h.Words[5] = m->gen;
  return h;
}

HSHMEMB blockHandle(const Mapping *m, uint32_t index) {
  HSHMEMB h{};
  h.Words[0] = kBlockHandle;
  h.Words[1] = m->setId;
  h.Words[2] = static_cast<uint32_t>(m->ns);
  h.Words[3] = static_cast<uint32_t>(m->ns >> 32);
  h.Words[4] = index + 1;
  h.Words[5] = 0;
  h.Words[6] = m->ctl->blocks[index].size;
  h.Words[7] = m->gen;
  return h;
}

template <class H> H slotHandle(uint32_t magic, const Mapping *m, uint32_t slot, uint32_t slotGen) {
  H h{};
  h.Words[0] = magic;
  h.Words[1] = m->setId;
  h.Words[2] = static_cast<uint32_t>(m->ns);
  h.Words[3] = static_cast<uint32_t>(m->ns >> 32);
  h.Words[4] = slot + 1;
  h.Words[5] = slotGen;
  h.Words[6] = m->gen;
  return h;
}

Mapping *resolveSet(const HSHMEMS &h) {
  if (h.Words[0] != kSetHandle) return nullptr;
  return resolve(h.Words[1], h.Words[2], h.Words[3], h.Words[5]);
}

MutexSlot *resolveMutex(const HMTX *h) {
  if (h == nullptr || h->Words[0] != kMutexHandle || h->Words[4] == 0 || h->Words[4] > kMaxMutexes) return nullptr;
  std::lock_guard g(g_lock);
  Mapping *m = resolve(h->Words[1], h->Words[2], h->Words[3], h->Words[6]);
  if (m == nullptr) return nullptr;
  MutexSlot *s = &m->ctl->mutexes[h->Words[4] - 1];
  return s->inUse != 0 && s->gen == h->Words[5] ? s : nullptr;
}

EventSlot *resolveEvent(const HEV *h) {
  if (h == nullptr || h->Words[0] != kEventHandle || h->Words[4] == 0 || h->Words[4] > kMaxEvents) return nullptr;
  std::lock_guard g(g_lock);
  Mapping *m = resolve(h->Words[1], h->Words[2], h->Words[3], h->Words[6]);
  if (m == nullptr) return nullptr;
  EventSlot *s = &m->ctl->events[h->Words[4] - 1];
  return s->inUse != 0 && s->gen == h->Words[5] ? s : nullptr;
}

uint32_t randomGeneration() {
  uint32_t g = 0;
  while (g == 0) {
    if (getrandom(&g, sizeof g, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof g))
      g = static_cast<uint32_t>(getpid()) ^ static_cast<uint32_t>(time(nullptr)) ^ 0x9E3779B9u;
  }
  return g;
}

// Makes a set; on success the calling thread holds its set mutex. Under
// g_lock. A control object left by a creator that died is replaced.
uint32_t createSet(uint64_t ns, const std::string &name, uint32_t maxSize, uint32_t initialSize, uint32_t options,
                   Mapping *&out) {
  uint32_t setId = setIdOf(name);
  std::string cname = ctlName(ns, setId);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd fd(shm_open(cname.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660));
    if (fd.get() < 0) {
      if (errno != EEXIST) return errno == ENOSPC || errno == EMFILE ? xcsRC_NO_RESOURCES : xcsRC_SET_NOT_CREATED;
      uint32_t rc;
      struct stat st;
      Ctl *c = openCtl(ns, setId, rc, st);
      if (c != nullptr) {
        bool same = std::strncmp(c->name, name.c_str(), sizeof c->name) == 0;
        munmap(c, sizeof(Ctl));
        return same ? xcsRC_SET_EXISTS : xcsRC_SET_NOT_CREATED;
      }
      if (rc == xcsRC_NO_SUCH_SET) {
        shm_unlink(cname.c_str());  // destroyed, or left half made
        continue;
      }
      return rc;
    }
    if (ftruncate(fd.get(), static_cast<off_t>(sizeof(Ctl))) != 0) {
      shm_unlink(cname.c_str());
      return xcsRC_NO_RESOURCES;
    }
    void *p = mmap(nullptr, sizeof(Ctl), PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
    struct stat st;
    if (p == MAP_FAILED || fstat(fd.get(), &st) != 0) {
      shm_unlink(cname.c_str());
      return xcsRC_NO_RESOURCES;
    }
    auto *c = static_cast<Ctl *>(p);
    // First the creator, so that others wait for it rather than take the
    // object for one left behind.
    __atomic_store_n(&c->creatorPid, static_cast<int32_t>(getpid()), __ATOMIC_RELEASE);
    c->magic = kCtlMagic;
    c->version = kVersion;
    c->abi = abiWord();
    c->setId = setId;
    c->generation = randomGeneration();
    c->maxSize = maxSize;
    c->initialSize = initialSize;
    c->options = options;
    c->ns = ns;
    std::snprintf(c->name, sizeof c->name, "%s", name.c_str());
    initRobust(&c->tableLock);
    initRobust(&c->mutexes[0].mutex);
    c->mutexes[0].inUse = 1;
    c->mutexes[0].gen = 1;
    Mapping *m = adopt(c, ns, setId, st);
    uint32_t size = maxSize > initialSize ? maxSize : initialSize;
    if (uint32_t rc = addBlock(m, size == 0 ? 1 : size); rc != xcsRC_OK) {
      c->state.store(kDestroyed);
      shm_unlink(cname.c_str());
      return rc == xcsRC_NO_RESOURCES ? rc : xcsRC_SET_NOT_CREATED;
    }
    pthread_mutex_lock(&c->mutexes[0].mutex);
    c->state.store(kReady);
    out = m;
    return xcsRC_OK;
  }
  return xcsRC_SET_NOT_CREATED;
}

// The event set of a namespace, made on first use. Under g_lock.
Mapping *eventSet(uint64_t ns) {
  uint32_t setId = setIdOf(kEventSet);
  for (int attempt = 0; attempt < 3; ++attempt) {
    uint32_t rc;
    struct stat st;
    if (Ctl *c = openCtl(ns, setId, rc, st); c != nullptr) return adopt(c, ns, setId, st);
    if (rc != xcsRC_NO_SUCH_SET) return nullptr;
    Mapping *m = nullptr;
    rc = createSet(ns, kEventSet, 4096, 4096, 0, m);
    if (rc == xcsRC_OK) {
      pthread_mutex_unlock(&m->ctl->mutexes[0].mutex);
      return m;
    }
    if (rc != xcsRC_SET_EXISTS) return nullptr;
  }
  return nullptr;
}

// The handles a create or connect hands out.
void handOut(const Mapping *m, HSHMEMS *phSet, HSHMEMB *phBlock, HMTX *phMutex) {
  *phSet = setHandle(m);
  if (phBlock != nullptr) *phBlock = blockHandle(m, 0);
  if (phMutex != nullptr) *phMutex = slotHandle<HMTX>(kMutexHandle, m, 0, m->ctl->mutexes[0].gen);
}

// A set name and its namespace from a create or connect.
uint32_t nameAndSpace(HSUBPOOL sp, const char *pName, std::string &name, uint64_t &ns);

bool nsOfSubpool(HSUBPOOL sp, uint64_t &ns) {
  std::string qm;
  if (!subpoolQM(sp, qm)) return false;
  ns = namespaceHash(qm);
  return true;
}

uint32_t nameAndSpace(HSUBPOOL sp, const char *pName, std::string &name, uint64_t &ns) {
  name = qmNameFrom(pName, 16);
  if (!validName(name, false)) return xcsRC_BAD_PARAMETER;
  return nsOfSubpool(sp, ns) ? xcsRC_OK : xcsRC_BAD_HANDLE;
}

// Takes an event's own mutex (a holder that died held it only briefly).
bool lockEvent(EventSlot *s) {
  uint32_t rc = lockRobust(&s->mutex, -1);
  return rc == xcsRC_OK || rc == xcsRC_MUTEX_OWNER_DIED;
}

}  // namespace
}  // namespace zvo::cs

using namespace zvo::cs;

extern "C" {

uint32_t xcsCreateSharedMemSet2(HSUBPOOL Subpool, const char *pName, uint32_t /*Flags*/, uint32_t /*Options*/,
                                uint32_t MaxSize, uint32_t InitialSize, uint32_t Options2, HSHMEMS *phSet,
                                HSHMEMB *phBlock, HMTX *phMutex) {
  if (pName == nullptr || phSet == nullptr) return xcsRC_BAD_PARAMETER;
  if (uint32_t rc = injected("xcsCreateSharedMemSet2"); rc != 0) return rc;
  try {
    std::string name;
    uint64_t ns;
    if (uint32_t rc = nameAndSpace(Subpool, pName, name, ns); rc != xcsRC_OK) return rc;
    std::lock_guard g(g_lock);
    Mapping *m = nullptr;
    if (uint32_t rc = createSet(ns, name, MaxSize, InitialSize, Options2, m); rc != xcsRC_OK) return rc;
    m->connects++;
    addUser(m->ctl, static_cast<int32_t>(getpid()));
    handOut(m, phSet, phBlock, phMutex);
    return xcsRC_OK;
  } catch (...) {
    return xcsRC_NO_RESOURCES;
  }
}

uint32_t xcsConnectSharedMem(HSUBPOOL Subpool, const char *pName, uint32_t /*Options*/, HSHMEMS *phSet,
                             HSHMEMB *phBlock, HMTX *phMutex) {
  if (pName == nullptr || phSet == nullptr) return xcsRC_BAD_PARAMETER;
  if (uint32_t rc = injected("xcsConnectSharedMem"); rc != 0) return rc;
  try {
    std::string name;
    uint64_t ns;
    if (uint32_t rc = nameAndSpace(Subpool, pName, name, ns); rc != xcsRC_OK) return rc;
    uint32_t setId = setIdOf(name);
    std::lock_guard g(g_lock);
    uint32_t rc;
    struct stat st;
    Ctl *c = openCtl(ns, setId, rc, st);
    if (c == nullptr) return rc;
    if (std::strncmp(c->name, name.c_str(), sizeof c->name) != 0) {
      munmap(c, sizeof(Ctl));
      return xcsRC_SET_DAMAGED;
    }
    Mapping *m = adopt(c, ns, setId, st);
    if (m->connects++ > 0) {
      rc = xcsRC_ALREADY_CONNECTED;
    } else {
      addUser(m->ctl, static_cast<int32_t>(getpid()));
      rc = xcsRC_OK;
    }
    handOut(m, phSet, phBlock, phMutex);
    return rc;
  } catch (...) {
    return xcsRC_NO_RESOURCES;
  }
}

uint32_t xcsDisconnectSharedMem(HSHMEMS hSet) {
  if (uint32_t rc = injected("xcsDisconnectSharedMem"); rc != 0) return rc;
  std::lock_guard g(g_lock);
  Mapping *m = resolveSet(hSet);
  if (m == nullptr) return xcsRC_BAD_HANDLE;
  if (m->connects <= 0) return xcsRC_NOT_CONNECTED;
  if (--m->connects > 0) return xcsRC_OK;
  bool last = removeUser(m->ctl, static_cast<int32_t>(getpid()));
  // The control object stays mapped: mutex handles of the set may still
  // be in use. The blocks go.
  for (uint32_t i = 0; i < kMaxBlocks; ++i) {
    if (m->blocks[i] != nullptr) munmap(m->blocks[i], m->lengths[i]);
    m->blocks[i] = nullptr;
    m->lengths[i] = 0;
  }
  return last ? xcsRC_LAST_USER_GONE : xcsRC_OK;
}

uint32_t xcsDestroySharedMemSet(HSHMEMS hSet, uint32_t /*Options*/) {
  if (uint32_t rc = injected("xcsDestroySharedMemSet"); rc != 0) return rc;
  std::lock_guard g(g_lock);
  Mapping *m = resolveSet(hSet);
  if (m == nullptr) return xcsRC_BAD_HANDLE;
  Ctl *c = m->ctl;
  {
    TableLock t(c);
    c->state.store(kDestroyed);
    for (uint32_t i = 0; i < c->blockCount && i < kMaxBlocks; ++i)
      shm_unlink(blockName(m->ns, m->setId, m->gen, i).c_str());
  }
  // Unlink only the control object of this generation.
  struct stat st;
  std::string cname = ctlName(m->ns, m->setId);
  int fd = shm_open(cname.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd >= 0) {
    if (fstat(fd, &st) == 0 && st.st_dev == m->dev && st.st_ino == m->ino) shm_unlink(cname.c_str());
    close(fd);
  }
  m->connects = 0;
  return xcsRC_OK;
}

uint32_t xcsAllocateMemBlock(HSHMEMS hSet, uint32_t Size, uint32_t Options, void *pHandle) {
  if (pHandle == nullptr || Options > xcsAMB_MUTEX) return xcsRC_BAD_PARAMETER;
  if (uint32_t rc = injected("xcsAllocateMemBlock"); rc != 0) return rc;
  try {
    std::lock_guard g(g_lock);
    Mapping *m = resolveSet(hSet);
    if (m == nullptr) return xcsRC_BAD_HANDLE;
    Ctl *c = m->ctl;
    TableLock t(c);
    if (!t.held()) return xcsRC_SYSTEM_ERROR;
    if (Options == xcsAMB_MUTEX) {
      for (uint32_t i = 1; i < kMaxMutexes; ++i) {
        MutexSlot &s = c->mutexes[i];
        if (s.inUse != 0) continue;
        initRobust(&s.mutex);
        s.gen++;
        if (s.gen == 0) s.gen = 1;
        s.inUse = 1;
        *static_cast<HMTX *>(pHandle) = slotHandle<HMTX>(kMutexHandle, m, i, s.gen);
        return xcsRC_OK;
      }
      return xcsRC_SET_FULL;
    }
    uint32_t index = c->blockCount;
    if (uint32_t rc = addBlock(m, Size); rc != xcsRC_OK) return rc;
    *static_cast<HSHMEMB *>(pHandle) = blockHandle(m, index);
    return xcsRC_OK;
  } catch (...) {
    return xcsRC_NO_RESOURCES;
  }
}

void *xcsHSHMEMBtoPTRFn(HSHMEMB hBlock) {
  if (hBlock.Words[0] != kBlockHandle || hBlock.Words[4] == 0) return nullptr;
  try {
    std::lock_guard g(g_lock);
    Mapping *m = resolve(hBlock.Words[1], hBlock.Words[2], hBlock.Words[3], hBlock.Words[7]);
    if (m == nullptr) return nullptr;
    uint32_t index = hBlock.Words[4] - 1;
    void *base = mapBlock(m, index);
    if (base == nullptr || hBlock.Words[5] >= m->ctl->blocks[index].size) return nullptr;
    return static_cast<char *>(base) + hBlock.Words[5];
  } catch (...) {
    return nullptr;
  }
}

uint32_t xcsQueryMemBlockSize(HSHMEMB hBlock) {
  if (hBlock.Words[0] != kBlockHandle || hBlock.Words[4] == 0 || hBlock.Words[4] > kMaxBlocks) return 0;
  std::lock_guard g(g_lock);
  Mapping *m = resolve(hBlock.Words[1], hBlock.Words[2], hBlock.Words[3], hBlock.Words[7]);
  if (m == nullptr || hBlock.Words[4] > m->ctl->blockCount) return 0;
  return m->ctl->blocks[hBlock.Words[4] - 1].size;
}

uint32_t xcsRequestMutexSemFn(HMTX *phMutex, int32_t Timeout) {
  if (uint32_t rc = injected("xcsRequestMutexSemFn"); rc != 0) return rc;
  MutexSlot *s = resolveMutex(phMutex);
  if (s == nullptr) return xcsRC_BAD_HANDLE;
  return lockRobust(&s->mutex, Timeout);
}

uint32_t xcsReleaseMutexSemFn(HMTX *phMutex) {
  MutexSlot *s = resolveMutex(phMutex);
  if (s == nullptr) return xcsRC_BAD_HANDLE;
  int err = pthread_mutex_unlock(&s->mutex);
  return err == 0 ? xcsRC_OK : err == EPERM ? xcsRC_NOT_OWNER : xcsRC_SYSTEM_ERROR;
}

uint32_t xcsCreateTypedEventSem(HSUBPOOL Subpool, uint32_t /*Type*/, uint32_t /*Options*/, HEV *phEvent) {
  if (phEvent == nullptr) return xcsRC_BAD_PARAMETER;
  if (uint32_t rc = injected("xcsCreateTypedEventSem"); rc != 0) return rc;
  try {
    uint64_t ns;
    if (!nsOfSubpool(Subpool, ns)) return xcsRC_BAD_HANDLE;
    std::lock_guard g(g_lock);
    Mapping *m = eventSet(ns);
    if (m == nullptr) return xcsRC_NO_RESOURCES;
    Ctl *c = m->ctl;
    TableLock t(c);
    if (!t.held()) return xcsRC_SYSTEM_ERROR;
    for (int pass = 0; pass < 2; ++pass) {
      for (uint32_t i = 0; i < kMaxEvents; ++i) {
        EventSlot &s = c->events[i];
        // A full table takes back events of processes that have ended.
        if (s.inUse != 0 && (pass == 0 || processAlive(s.creatorPid))) continue;
        initRobust(&s.mutex);
        initSharedCond(&s.cond);
        s.posted = 0;
        s.creatorPid = static_cast<int32_t>(getpid());
        s.gen++;
        if (s.gen == 0) s.gen = 1;
        s.inUse = 1;
        *phEvent = slotHandle<HEV>(kEventHandle, m, i, s.gen);
        return xcsRC_OK;
      }
    }
    return xcsRC_NO_RESOURCES;
  } catch (...) {
    return xcsRC_NO_RESOURCES;
  }
}

uint32_t xcsWaitEventSem(HEV *phEvent, int32_t Timeout) {
  if (uint32_t rc = injected("xcsWaitEventSem"); rc != 0) return rc;
  EventSlot *s = resolveEvent(phEvent);
  if (s == nullptr) return xcsRC_BAD_HANDLE;
  struct timespec deadline = deadlineAfter(Timeout < 0 ? 0 : Timeout, CLOCK_MONOTONIC);
  for (;;) {
    if (!lockEvent(s)) return xcsRC_MUTEX_UNUSABLE;
    if (s->posted != 0) {
      pthread_mutex_unlock(&s->mutex);
      return xcsRC_OK;
    }
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    bool expired = Timeout >= 0 && (now.tv_sec > deadline.tv_sec ||
                                    (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec));
    if (expired) {
      pthread_mutex_unlock(&s->mutex);
      return xcsRC_EVENT_TIMED_OUT;
    }
    // Waits in slices, so that a kill of this thread is taken soon.
    struct timespec slice = deadlineAfter(200, CLOCK_MONOTONIC);
    if (Timeout >= 0 && (deadline.tv_sec < slice.tv_sec ||
                         (deadline.tv_sec == slice.tv_sec && deadline.tv_nsec < slice.tv_nsec)))
      slice = deadline;
    int err = pthread_cond_timedwait(&s->cond, &s->mutex, &slice);
    if (err == EOWNERDEAD) pthread_mutex_consistent(&s->mutex);
    bool posted = s->posted != 0;
    pthread_mutex_unlock(&s->mutex);
    if (posted) return xcsRC_OK;
    killPoint();
  }
}

uint32_t xcsPostEventSem(HEV *phEvent) {
  if (uint32_t rc = injected("xcsPostEventSem"); rc != 0) return rc;
  EventSlot *s = resolveEvent(phEvent);
  if (s == nullptr) return xcsRC_BAD_HANDLE;
  if (!lockEvent(s)) return xcsRC_MUTEX_UNUSABLE;
  uint32_t rc = s->posted != 0 ? xcsRC_EVENT_ALREADY_POSTED : xcsRC_OK;
  s->posted = 1;
  pthread_cond_broadcast(&s->cond);
  pthread_mutex_unlock(&s->mutex);
  return rc;
}

uint32_t xcsResetEventSem(HEV *phEvent) {
  EventSlot *s = resolveEvent(phEvent);
  if (s == nullptr) return xcsRC_BAD_HANDLE;
  if (!lockEvent(s)) return xcsRC_MUTEX_UNUSABLE;
  s->posted = 0;
  pthread_mutex_unlock(&s->mutex);
  return xcsRC_OK;
}

uint32_t xcsCloseEventSem(HEV *phEvent) {
  EventSlot *s = resolveEvent(phEvent);
  if (s == nullptr) return xcsRC_BAD_HANDLE;
  {
    std::lock_guard g(g_lock);
    Mapping *m = resolve(phEvent->Words[1], phEvent->Words[2], phEvent->Words[3], phEvent->Words[6]);
    if (m == nullptr) return xcsRC_BAD_HANDLE;
    TableLock t(m->ctl);
    s->inUse = 0;
    s->gen++;
  }
  *phEvent = NULL_HEV;
  return xcsRC_OK;
}

uint32_t kvzRemoveQMSharedMem(const char *pQMName) {
  try {
    std::string qm = qmNameFrom(pQMName);
    std::string prefix = shmName(namespaceHash(qm), "").substr(1);  // "kvz.<ns>."
    DIR *d = opendir("/dev/shm");
    if (d == nullptr) return xcsRC_SYSTEM_ERROR;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.emplace_back(e->d_name);
    closedir(d);
    for (const auto &n : names) shm_unlink(("/" + n).c_str());
    return xcsRC_OK;
  } catch (...) {
    return xcsRC_SYSTEM_ERROR;
  }
}

}  // extern "C"
