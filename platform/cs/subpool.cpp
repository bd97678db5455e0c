// Subpools, process initialisation and process values.
#include <fcntl.h>
#include <pwd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/cs/internal.h"

namespace zvo::cs {
namespace {

// Word 3 of a subpool handle: a check over the other words, so that a
// handle that is not one of ours is refused rather than misread.
constexpr uint32_t kCheck = 0x5350CAFEu;
// The multiplier is odd, so two different indexes never give the same product modulo 2^32: a
// handle whose index alone was altered fails the comparison in connectionIndex.
uint32_t checkWord(uint32_t kind, uint32_t index, uint32_t gen) { return kCheck ^ kind ^ (index * 2654435761u) ^ gen; }

// users counts the successful xcsInitialize calls not yet matched by xcsTerminate. An entry stays
// in the table at zero, so the handle can be initialised again.
struct QMEntry {
  std::string name;
  uint32_t users = 0;
};

// One per process, with lock guarding every field. Entries of qms are only ever appended, never
// removed or reordered, because handles already given out carry their position.
struct State {
  std::mutex lock;
  std::vector<QMEntry> qms;  // index + 1 is word 1 of a connection subpool
  uint32_t systemUsers = 0;
  // xcsInitialize sets this only while it is empty; kvzSetProcessQM replaces it at any time. It
  // outlives the last xcsTerminate.
  std::string systemQM;
  // xihProcess.CSCtrl points at this member while the system subpool is in use, so it has to live
  // in static storage.
  xcsCSCTRL ctl{};
};
State &state() {
  static State s;
  return s;
}

// Only connection handles carry a check word. The other kinds have zero in words 1 to 3, and
// subpoolQM tests word 1 of those.
HSUBPOOL makeHandle(uint32_t kind, uint32_t index) {
  HSUBPOOL h{};
  h.Words[0] = kind;
  h.Words[1] = index;
  h.Words[2] = 0;
  h.Words[3] = kind == xcsSP_CONNECTION ? checkWord(kind, index, 0) : 0;
  return h;
}

// The table index of a connection subpool, or 0.
uint32_t connectionIndex(const State &s, HSUBPOOL sp) {
  if (sp.Words[0] != xcsSP_CONNECTION) return 0;
  uint32_t i = sp.Words[1];
  // The range is tested before anyone indexes qms with i - 1. The caller holds the lock, as the
  // table may grow under another thread.
  if (i == 0 || i > s.qms.size() || sp.Words[3] != checkWord(sp.Words[0], i, sp.Words[2])) return 0;
  return i;
}

// Finds or adds the name, so one queue manager always yields the same index: the first name gets
// 1, the second 2, and asking for the first again gives 1. The caller holds the lock. A new entry
// starts with no users; counting is left to xcsInitialize.
uint32_t indexFor(State &s, const std::string &qm) {
  for (size_t i = 0; i < s.qms.size(); ++i)
    if (s.qms[i].name == qm) return static_cast<uint32_t>(i + 1);
  s.qms.push_back(QMEntry{qm, 0});
  return static_cast<uint32_t>(s.qms.size());
}

uint32_t localCCSID() {
  const char *v = std::getenv("KVZ_CCSID");
  if (v != nullptr && *v != '\0') {
    char *end = nullptr;
    unsigned long c = std::strtoul(v, &end, 10);
    // The whole value must be a decimal number from 1 to 65535: "1208" is taken, while "1208x",
    // "0" and "65536" fall through to the default.
    if (end != v && *end == '\0' && c > 0 && c < 65536) return static_cast<uint32_t>(c);
  }
  return 819;
}

// An empty result stands for no details, a wrong eye-catcher or a blank name alike. xcsInitialize
// ignores it for the process but refuses it for a connection.
std::string detailsQM(const void *pDetails) {
  if (pDetails == nullptr) return {};
  const auto *d = static_cast<const xcsQM_DETAILS *>(pDetails);
  if (std::memcmp(d->EyeCatcher, xcsQM_DETAILS_EYECATCHER, 4) != 0) return {};
  return qmNameFrom(d->QMName, sizeof d->QMName);
}

bool qmExists(const std::string &qm) {
  std::string dir = qmDirName(qm);
  if (dir.empty()) return false;
  struct stat st;
  return stat((dataRoot() + "/qmgrs/" + dir).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Fixed-width text, blank padded to the buffer (at most width bytes).
uint32_t putPadded(const std::string &text, size_t width, void *buf, uint32_t *len) {
  // On entry *len is the room in the buffer, on return the bytes filled. With width 28, room for
  // 10 and the text "abc", the result is three letters, seven blanks and a length of 10, with no
  // terminator. Text that does not fit is refused before anything is written.
  size_t n = std::min<size_t>(*len, width);
  if (text.size() > n) return xcsRC_VALUE_TOO_LONG;
  std::memset(buf, ' ', n);
  std::memcpy(buf, text.data(), text.size());
  *len = static_cast<uint32_t>(n);
  return xcsRC_OK;
}

uint32_t putText(const std::string &text, void *buf, uint32_t *len) {
  if (text.size() > *len || text.size() > 0xFFFFu) return xcsRC_VALUE_TOO_LONG;
  std::memcpy(buf, text.data(), text.size());
  // The terminator is a courtesy when there is room and is not counted: six characters into seven
  // bytes get one, into six bytes none, and *len is 6 both times.
  if (text.size() < *len) static_cast<char *>(buf)[text.size()] = '\0';
  *len = static_cast<uint32_t>(text.size());
  return xcsRC_OK;
}

std::string userName() {
  struct passwd pw, *res = nullptr;
  char buf[4096];
  // pw_name points into buf, so it is copied into the returned string before buf goes. A user
  // without an entry, or with one too large for buf, is given as the numeric id.
  if (getpwuid_r(geteuid(), &pw, buf, sizeof buf, &res) == 0 && res != nullptr) return pw.pw_name;
  return std::to_string(geteuid());
}

// This layout is shared between processes through the mapping, so fields cannot be moved or
// resized on one side only. Ending is atomic because writer and readers share no lock.
struct StatePage {
  char EyeCatcher[4];  // "KVQS"
  uint32_t Version;
  std::atomic<uint32_t> Ending;
  int32_t ServerPid;
};

// The state pages this process has read, kept mapped: a channel asks at
// every batch. A page is used again while its name still leads to the
// same object with the same owner and mode; one removed, made anew or
// changed is looked at afresh.
struct MappedState {
  dev_t dev;
  ino_t ino;
  uid_t uid;
  mode_t mode;
  const StatePage *page;
};

bool qmEnding(const std::string &qm) {
  std::string name = shmName(namespaceHash(qm), "@state");
  static std::mutex lock;
  static std::map<std::string, MappedState> mapped;
  // Held until the flag has been read, since another thread could otherwise unmap the page in the
  // middle of the read.
  std::lock_guard g(lock);
  auto it = mapped.find(name);
  struct stat st;
  // Shared memory objects are the files of /dev/shm.
  if (it != mapped.end()) {
    const MappedState &m = it->second;
    // A mapping outlives the removal of its name. Without this comparison a reader would go on
    // seeing the flag of a removed object after a new one took its place.
    if (stat(("/dev/shm" + name).c_str(), &st) != 0 || st.st_dev != m.dev || st.st_ino != m.ino ||
        st.st_uid != m.uid || st.st_mode != m.mode) {
      munmap(const_cast<StatePage *>(m.page), sizeof(StatePage));
      mapped.erase(it);
      it = mapped.end();
    }
  }
  if (it == mapped.end()) {
    int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
    // A missing page means "not ending". The failure is not remembered, so a page made later is
    // found by the next call.
    if (fd < 0) return false;
    // The server refused a planted page at its start; one planted since is
    // not believed (quietly: this is asked often).
    if (trustedObject(fd, name, qm, false) && fstat(fd, &st) == 0 &&
        static_cast<size_t>(st.st_size) >= sizeof(StatePage)) {
      // The size was tested first because touching a mapped page beyond the end of the object
      // raises SIGBUS.
      void *p = mmap(nullptr, sizeof(StatePage), PROT_READ, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED)
        it = mapped.emplace(name, MappedState{st.st_dev, st.st_ino, st.st_uid, st.st_mode, static_cast<StatePage *>(p)})
                 .first;
    }
    // The mapping stays valid without the descriptor.
    close(fd);
    if (it == mapped.end()) return false;
  }
  const StatePage *page = it->second.page;
  // A new page is all zeros until kvzSetQMEnding fills it, and its eye-catcher is written last;
  // until then the answer is false.
  return std::memcmp(page->EyeCatcher, "KVQS", 4) == 0 && page->Ending.load() != 0;
}

}  // namespace

// True means the handle is acceptable, not that there is a name: qm is empty for the null and mini
// kinds, and for the system kind when no name was set. Callers that need a name test for that. It
// takes the state lock, which is not recursive, so it must not be called with the lock held.
bool subpoolQM(HSUBPOOL sp, std::string &qm) {
  auto &s = state();
  std::lock_guard g(s.lock);
  qm.clear();
  switch (sp.Words[0]) {
    case xcsSP_SYSTEM:
      qm = s.systemQM;
      return sp.Words[1] == 0;
    case xcsSP_NULL:
    case xcsSP_MINI:
      return sp.Words[1] == 0;
    case xcsSP_CONNECTION: {
      uint32_t i = connectionIndex(s, sp);
      if (i == 0) return false;
      qm = s.qms[i - 1].name;
      return true;
    }
    default:
      return false;
  }
}

}  // namespace zvo::cs

using namespace zvo::cs;

extern "C" {

// Four cases in order: no handle pointer starts the process, a mini request gets an uncounted
// handle, details make a connection handle, and otherwise the handle passed in is used. Exceptions
// are turned into return codes, as none may cross the C interface.
uint32_t xcsInitialize(uint32_t Type, uint32_t Options, const char * /*pName*/, const void *pDetails,
                       HSUBPOOL *pSubpool) {
  ensureProcess();
  if (uint32_t rc = injected("xcsInitialize"); rc != 0) return rc;
  try {
    auto &s = state();
    std::lock_guard g(s.lock);
    if (pSubpool == nullptr) {
      // The process and its system subpool.
      std::string qm = detailsQM(pDetails);
      if (!qm.empty() && s.systemQM.empty()) s.systemQM = qm;
      // A repeated call is counted too, despite its different code, and needs its own
      // xcsTerminate.
      if (s.systemUsers++ > 0) return xcsRC_ALREADY_INITIALISED;
      std::memcpy(s.ctl.EyeCatcher, xcsCSCTRL_EYECATCHER, 4);
      s.ctl.CCSID = localCCSID();
      std::memset(s.ctl.QMName, ' ', sizeof s.ctl.QMName);
      std::memcpy(s.ctl.QMName, s.systemQM.data(), std::min(s.systemQM.size(), sizeof s.ctl.QMName));
      s.ctl.InitCount = s.systemUsers;
      xihProcess.CSCtrl = &s.ctl;
      return xcsRC_OK;
    }
    if (Type == 0x30u && (Options & 0x8000u) != 0) {
      *pSubpool = makeHandle(xcsSP_MINI, 0);
      return xcsRC_OK;
    }
    if (pDetails != nullptr) {
      // A queue manager named by its details.
      std::string qm = detailsQM(pDetails);
      if (qm.empty()) return xcsRC_BAD_PARAMETER;
      // Tested before indexFor, so that a name without a data directory adds nothing to the table.
      if (!qmExists(qm)) return xcsRC_QMGR_NOT_AVAILABLE;
      uint32_t i = indexFor(s, qm);
      *pSubpool = makeHandle(xcsSP_CONNECTION, i);
      // The count before the increment picks the code: the first user gets xcsRC_OK, the second
      // xcsRC_SUBPOOL_INITIALISED, and both are counted.
      return s.qms[i - 1].users++ > 0 ? xcsRC_SUBPOOL_INITIALISED : xcsRC_OK;
    }
    HSUBPOOL sp = *pSubpool;
    if (sp.Words[0] == xcsSP_SYSTEM || sp.Words[0] == xcsSP_MINI) return xcsRC_SUBPOOL_INITIALISED;
    uint32_t i = connectionIndex(s, sp);
    // The null kind ends here as well, since connectionIndex accepts connection handles only.
    if (i == 0) return xcsRC_BAD_HANDLE;
    return s.qms[i - 1].users++ > 0 ? xcsRC_SUBPOOL_INITIALISED : xcsRC_OK;
  } catch (...) {
    return xcsRC_NO_RESOURCES;
  }
}

uint32_t xcsTerminate(HSUBPOOL Subpool, uint32_t /*Options*/) {
  try {
    auto &s = state();
    std::lock_guard g(s.lock);
    switch (Subpool.Words[0]) {
      case xcsSP_SYSTEM:
        if (s.systemUsers == 0) return xcsRC_NOT_INITIALISED;
        s.ctl.InitCount = --s.systemUsers;
        // Only the pointer is withdrawn; a later xcsInitialize fills the same block again and
        // publishes it.
        if (s.systemUsers == 0) xihProcess.CSCtrl = nullptr;
        return xcsRC_OK;
      case xcsSP_MINI:
        return xcsRC_OK;
      case xcsSP_CONNECTION: {
        uint32_t i = connectionIndex(s, Subpool);
        if (i == 0) return xcsRC_BAD_HANDLE;
        // Keeps the unsigned count from wrapping when there are more terminations than
        // initialisations.
        if (s.qms[i - 1].users == 0) return xcsRC_NOT_INITIALISED;
        s.qms[i - 1].users--;
        return xcsRC_OK;
      }
      default:
        return xcsRC_BAD_HANDLE;
    }
  } catch (...) {
    return xcsRC_SYSTEM_ERROR;
  }
}

uint32_t xcsQueryValueForSubpool(HSUBPOOL Subpool, uint32_t Key, void *pBuffer, uint32_t *pLength) {
  if (pBuffer == nullptr) return xcsRC_BAD_PARAMETER;
  if (uint32_t rc = injected("xcsQueryValueForSubpool"); rc != 0) return rc;
  try {
    std::string qm;
    if (!subpoolQM(Subpool, qm)) return xcsRC_BAD_HANDLE;
    // Values of fixed size may be asked for without pLength, their own size then standing in for
    // it. The others have size 0 here and need the caller's length.
    uint32_t natural = Key == xcsQV_PROCESS_ID ? 4u : Key == xcsQV_QMGR_ENDING ? 1u : 0u;
    uint32_t defaultLength = natural;
    uint32_t *len = pLength != nullptr ? pLength : &defaultLength;
    if (natural == 0 && pLength == nullptr) return xcsRC_BAD_PARAMETER;
    switch (Key) {
      case xcsQV_USER_ID:
        return putPadded(userName(), 64, pBuffer, len);
      case xcsQV_PROCESS_ID: {
        if (*len < 4) return xcsRC_VALUE_TOO_LONG;
        uint32_t pid = static_cast<uint32_t>(getpid());
        // Copied bytewise, as the caller's buffer need not be aligned for an integer.
        std::memcpy(pBuffer, &pid, 4);
        *len = 4;
        return xcsRC_OK;
      }
      case xcsQV_PROGRAM_DIR:
        return putText(installRoot() + "/bin", pBuffer, len);
      case xcsQV_QMGR_ENDING: {
        if (qm.empty()) return xcsRC_NO_QMGR;
        if (*len < 1) return xcsRC_VALUE_TOO_LONG;
        *static_cast<uint8_t *>(pBuffer) = qmEnding(qm) ? 1 : 0;
        *len = 1;
        return xcsRC_OK;
      }
      case xcsQV_DATA_DIR: {
        if (qm.empty()) return xcsRC_NO_QMGR;
        std::string dir = qmDirName(qm);
        if (dir.empty()) return xcsRC_NO_QMGR;
        return putText(dataRoot() + "/qmgrs/" + dir, pBuffer, len);
      }
      case xcsQV_CLIENT_DIR:
        return putText(dataRoot(), pBuffer, len);
      case xcsQV_PROGRAM_INFO: {
        // The name is cut to 18 characters so that the process id still fits: a seven-digit id
        // gives at most 18 + 2 + 7 + 1 = 28 of the 30.
        std::string text = programName().substr(0, 18) + " (" + std::to_string(getpid()) + ")";
        return putPadded(text.substr(0, 30), 30, pBuffer, len);
      }
      case xcsQV_APPLICATION_NAME:
        return putPadded(programName().substr(0, 28), 28, pBuffer, len);
      case xcsQV_SECURITY_ID: {
        // A buffer shorter than 40 bytes is filled as far as it goes and reported in *pLength, not
        // refused.
        uint32_t n = std::min<uint32_t>(*len, 40);
        std::memset(pBuffer, 0, n);
        *len = n;
        return xcsRC_OK;
      }
      default:
        return xcsRC_BAD_PARAMETER;
    }
  } catch (...) {
    return xcsRC_SYSTEM_ERROR;
  }
}

// Hands out a handle without counting a user or looking for the data directory. Passing it to
// xcsInitialize does the counting; until then xcsTerminate answers xcsRC_NOT_INITIALISED.
uint32_t kvzSubpoolForQM(const char *pQMName, HSUBPOOL *pSubpool) {
  if (pSubpool == nullptr) return xcsRC_BAD_PARAMETER;
  try {
    std::string qm = qmNameFrom(pQMName);
    if (qmDirName(qm).empty()) return xcsRC_BAD_PARAMETER;
    auto &s = state();
    std::lock_guard g(s.lock);
    *pSubpool = makeHandle(xcsSP_CONNECTION, indexFor(s, qm));
    return xcsRC_OK;
  } catch (...) {
    return xcsRC_NO_RESOURCES;
  }
}

uint32_t kvzSetProcessQM(const char *pQMName) {
  try {
    std::string qm = qmNameFrom(pQMName);
    // An empty name is allowed and clears the process's queue manager; any other must yield a
    // directory name.
    if (!qm.empty() && qmDirName(qm).empty()) return xcsRC_BAD_PARAMETER;
    auto &s = state();
    std::lock_guard g(s.lock);
    s.systemQM = qm;
    std::memset(s.ctl.QMName, ' ', sizeof s.ctl.QMName);
    std::memcpy(s.ctl.QMName, s.systemQM.data(), std::min(s.systemQM.size(), sizeof s.ctl.QMName));
    return xcsRC_OK;
  } catch (...) {
    return xcsRC_NO_RESOURCES;
  }
}

uint32_t kvzQMNameOfSubpool(HSUBPOOL Subpool, char *pBuffer, uint32_t Length) {
  if (pBuffer == nullptr || Length == 0) return xcsRC_BAD_PARAMETER;
  try {
    std::string qm;
    if (!subpoolQM(Subpool, qm)) return xcsRC_BAD_HANDLE;
    // Equality is refused too, for the terminator: a five-character name needs a Length of 6.
    if (qm.size() >= Length) return xcsRC_VALUE_TOO_LONG;
    std::memcpy(pBuffer, qm.c_str(), qm.size() + 1);
    return xcsRC_OK;
  } catch (...) {
    return xcsRC_SYSTEM_ERROR;
  }
}

// The path is only put together, so success does not mean that the directory exists.
uint32_t kvzQMDataPath(const char *pQMName, char *pBuffer, uint32_t Length) {
  if (pBuffer == nullptr || Length == 0) return xcsRC_BAD_PARAMETER;
  try {
    std::string dir = qmDirName(qmNameFrom(pQMName));
    if (dir.empty()) return xcsRC_BAD_PARAMETER;
    std::string path = dataRoot() + "/qmgrs/" + dir;
    if (path.size() >= Length) return xcsRC_VALUE_TOO_LONG;
    std::memcpy(pBuffer, path.c_str(), path.size() + 1);
    return xcsRC_OK;
  } catch (...) {
    return xcsRC_SYSTEM_ERROR;
  }
}

uint32_t kvzSetQMEnding(const char *pQMName, uint32_t Ending) {
  try {
    std::string qm = qmNameFrom(pQMName);
    if (qmDirName(qm).empty()) return xcsRC_BAD_PARAMETER;
    std::string name = shmName(namespaceHash(qm), "@state");
    // Made afresh, or one a server of this user left: any other is refused,
    // for whoever can write it can end every channel of the queue manager.
    int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
    if (fd < 0 && errno == EEXIST) {
      // Without O_CREAT, an object removed since the first attempt makes this fail, and the caller
      // gets xcsRC_SYSTEM_ERROR.
      fd = shm_open(name.c_str(), O_RDWR | O_CLOEXEC, 0);
      if (fd >= 0 && !trustedObject(fd, "shared-memory object /dev/shm" + name, qm)) {
        close(fd);
        return xcsRC_NOT_OURS;
      }
    }
    if (fd < 0) return xcsRC_SYSTEM_ERROR;
    uint32_t rc = xcsRC_SYSTEM_ERROR;
    // A new object has no length and could not be written through a mapping. One already of this
    // size keeps its contents.
    if (ftruncate(fd, 4096) == 0) {
      void *p = mmap(nullptr, sizeof(StatePage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (p != MAP_FAILED) {
        auto *page = static_cast<StatePage *>(p);
        page->Version = 1;
        page->ServerPid = static_cast<int32_t>(getpid());
        page->Ending.store(Ending != 0 ? 1u : 0u);
        std::memcpy(page->EyeCatcher, "KVQS", 4);
        // The object and its flag remain after unmapping, for qmEnding in other processes to read.
        munmap(p, sizeof(StatePage));
        rc = xcsRC_OK;
      }
    }
    close(fd);
    return rc;
  } catch (...) {
    return xcsRC_SYSTEM_ERROR;
  }
}

}  // extern "C"
