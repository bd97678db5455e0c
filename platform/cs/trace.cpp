// Thread entries, the process block and the trace file.
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/cs/internal.h"

ZVO_API xihPROCESS xihProcess;
// Each thread's value is its entry. The key's destructor, entryDestructor, cleans up when the
// thread ends.
ZVO_API pthread_key_t xihThreadKey;

namespace zvo::cs {
namespace {

std::once_flag g_once;
pthread_mutex_t g_listLock = PTHREAD_MUTEX_INITIALIZER;
// Numbers start at 1, which leaves 0 for trace lines from a thread without an entry.
std::atomic<uint32_t> g_nextThread{1};

// Which components trace: all, or those listed.
struct TraceSettings {
  bool all = false;
  std::set<uint32_t> components;
};
TraceSettings &settings() {
  static TraceSettings s;
  return s;
}

struct TraceFile {
  // Guards fd and pid, and is held while a line is written. The pid tells which process opened the
  // descriptor.
  pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
  int fd = -1;
  int pid = 0;
};
TraceFile &traceFile() {
  static TraceFile f;
  return f;
}

void unlinkEntry(xihTHREAD_ENTRY *e) {
  pthread_mutex_lock(&g_listLock);
  // Walks the links rather than the entries, so removing the first entry needs no special case.
  for (xihTHREAD_ENTRY **pp = &xihProcess.pFirstThread; *pp != nullptr; pp = &(*pp)->pNext) {
    if (*pp == e) {
      *pp = e->pNext;
      xihProcess.ThreadCount--;
      break;
    }
  }
  pthread_mutex_unlock(&g_listLock);
}

void entryDestructor(void *p) {
  auto *e = static_cast<xihTHREAD_ENTRY *>(p);
  // The order matters: threadEnded needs the thread number and wakes a waiting killer, and the
  // entry leaves the list before it is freed, so a walker holding the list lock cannot meet freed
  // memory.
  threadEnded(e);
  unlinkEntry(e);
  std::unique_ptr<xihTHREAD_ENTRY> owned(e);
}

// Both locks are held across the fork so that the child inherits a list and a trace file in a
// settled state. They are taken file first, then list, and released in reverse.
void atforkPrepare() {
  pthread_mutex_lock(&traceFile().lock);
  pthread_mutex_lock(&g_listLock);
}
void atforkParent() {
  pthread_mutex_unlock(&g_listLock);
  pthread_mutex_unlock(&traceFile().lock);
}
// The child has only the forking thread: the others' entries are dropped
// from the list (their storage belongs to threads that do not exist here).
void atforkChild() {
  // The process id and the thread id are stored values that the fork made stale.
  xihProcess.Pid = static_cast<int32_t>(getpid());
  auto *self = static_cast<xihTHREAD_ENTRY *>(pthread_getspecific(xihThreadKey));
  xihProcess.pFirstThread = self;
  xihProcess.ThreadCount = self != nullptr ? 1 : 0;
  if (self != nullptr) {
    self->pNext = nullptr;
    self->SystemThreadId = static_cast<int32_t>(syscall(SYS_gettid));
  }
  pthread_mutex_unlock(&g_listLock);
  auto &f = traceFile();
  // Closes only the child's copy of the descriptor. Its next trace line opens a file named after
  // its own process id.
  if (f.fd >= 0) close(f.fd);
  f.fd = -1;
  pthread_mutex_unlock(&f.lock);
}

// Accepts a word for on or off, or a list of component numbers with anything but digits between
// them. Case is ignored, and an unset or empty variable leaves tracing off.
void readTraceSetting() {
  const char *v = std::getenv("KVZ_TRACE");
  auto &s = settings();
  if (v == nullptr || *v == '\0') return;
  std::string text(v);
  for (auto &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (text == "off" || text == "0" || text == "no") return;
  if (text == "on" || text == "1" || text == "all" || text == "yes") {
    s.all = true;
  } else {
    // Each run of digits is one component: "12, x7" gives 12 and 7.
    size_t i = 0;
    while (i < text.size()) {
      while (i < text.size() && !std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
      size_t j = i;
      while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
      // At most eight digits are taken, which fit in 32 bits; a longer run is skipped.
      if (j > i && j - i < 9) s.components.insert(static_cast<uint32_t>(std::stoul(text.substr(i, j - i))));
      i = j;
    }
    // Text without a usable number does not switch tracing on.
    if (s.components.empty()) return;
  }
  xihProcess.Flags |= xihPF_TRACE;
}

void initProcess() {
  std::memcpy(xihProcess.EyeCatcher, xihPROCESS_EYECATCHER, 4);
  xihProcess.Pid = static_cast<int32_t>(getpid());
  xihProcess.Flags = xihPF_THREADED | xihPF_LIBRARY_SIGPIPE;
  if (const char *t = std::getenv("KVZ_THREADED"); t != nullptr && *t != '\0') {
    if (std::strcmp(t, "0") == 0 || strcasecmp(t, "no") == 0 || strcasecmp(t, "n") == 0)
      xihProcess.Flags &= ~xihPF_THREADED;
  }
  // Must follow the assignment to Flags above, which would otherwise wipe out xihPF_TRACE.
  readTraceSetting();
  pthread_key_create(&xihThreadKey, entryDestructor);
  pthread_atfork(atforkPrepare, atforkParent, atforkChild);
}

// Runs when the library is loaded, so the calls to ensureProcess elsewhere normally return at
// once. They still cover code that runs earlier during loading.
__attribute__((constructor)) void initAtLoad() { ensureProcess(); }

bool componentOn(uint32_t component) {
  const auto &s = settings();
  return s.all || s.components.count(component) != 0;
}

// The component of the innermost function on the thread's stack. All ones stands for no answer: no
// entry, an empty stack, or a depth beyond the array.
uint32_t currentComponent() {
  auto *e = static_cast<xihTHREAD_ENTRY *>(pthread_getspecific(xihThreadKey));
  if (e == nullptr || e->StackDepth <= 0) return 0xFFFFFFFFu;
  uint32_t depth = static_cast<uint32_t>(e->StackDepth);
  if (depth > xihSTACK_SIZE) return 0xFFFFFFFFu;
  return xtrCOMPONENT_OF(e->Stack[depth - 1]);
}

bool currentOn() {
  if (!xtrOn()) return false;
  uint32_t c = currentComponent();
  // Outside any known function there is no component to test, so the line is written if at least
  // one component traces.
  return c == 0xFFFFFFFFu ? settings().all || !settings().components.empty() : componentOn(c);
}

std::string linePrefix() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tmv;
  localtime_r(&ts.tv_sec, &tmv);
  // Reads the key directly instead of calling xihGetThreadEntry, so that writing a trace line does
  // not create an entry.
  auto *e = static_cast<xihTHREAD_ENTRY *>(pthread_getspecific(xihThreadKey));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d.%06ld %5d.%-5u ", tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                static_cast<long>(ts.tv_nsec / 1000), static_cast<int>(getpid()),
                e != nullptr ? e->ThreadNumber : 0u);
  return buf;
}

std::string indent() {
  auto *e = static_cast<xihTHREAD_ENTRY *>(pthread_getspecific(xihThreadKey));
  int depth = e != nullptr ? e->StackDepth : 0;
  if (depth < 0) depth = 0;
  // The limit keeps deep or runaway nesting from pushing the text far to the right.
  if (depth > 40) depth = 40;
  return std::string(static_cast<size_t>(depth), ' ');
}

// An unregistered function still gets a usable label: component 7, function 26 reads "Unknown
// (7,0x1A)".
std::string functionLabel(uint32_t id) {
  const char *name = xtrGetFunction(xtrCOMPONENT_OF(id), xtrFUNCTION_OF(id));
  char buf[64];
  if (name != nullptr) return name;
  std::snprintf(buf, sizeof buf, "Unknown (%u,0x%X)", xtrCOMPONENT_OF(id), xtrFUNCTION_OF(id));
  return buf;
}

std::string vformat(const char *fmt, va_list ap) {
  va_list copy;
  // The first attempt uses up its argument list, so it works on a copy and leaves ap for a second
  // pass.
  va_copy(copy, ap);
  char small[512];
  int n = std::vsnprintf(small, sizeof small, fmt, copy);
  va_end(copy);
  if (n < 0) return {};
  // Up to 511 characters fit in the small buffer. Longer text is formatted again at its exact
  // size, with one extra byte for the terminator that is then cut off.
  if (static_cast<size_t>(n) < sizeof small) return std::string(small, static_cast<size_t>(n));
  std::string big(static_cast<size_t>(n) + 1, '\0');
  std::vsnprintf(big.data(), big.size(), fmt, ap);
  big.resize(static_cast<size_t>(n));
  return big;
}

// One line of the caller's text at the current depth; a failure to build
// it loses the line, never the caller.
void traceFormatted(const char *lead, const char *fmt, va_list ap) {
  try {
    std::string text = vformat(fmt, ap);
    traceLine(indent() + lead + text);
  } catch (...) {
  }
}

struct Names {
  std::mutex lock;
  std::map<uint64_t, std::unique_ptr<std::string>> byId;
};
Names &names() {
  static Names n;
  return n;
}

}  // namespace

void ensureProcess() { std::call_once(g_once, initProcess); }

// Adds the prefix and, where missing, the line end, then writes the whole text under the lock so
// that lines of different threads do not mix. The file is opened by the first line that needs it.
void traceLine(std::string_view line) {
  auto &f = traceFile();
  std::string out = linePrefix();
  out.append(line);
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  pthread_mutex_lock(&f.lock);
  int pid = static_cast<int>(getpid());
  // A different pid means the descriptor came from before a fork. When opening failed, fd stays -1
  // and the next line tries again.
  if (f.fd < 0 || f.pid != pid) {
    if (f.fd >= 0) close(f.fd);
    std::string dir = dataRoot() + "/trace";
    makeDirs(dir);
    std::string path = dir + "/DZO" + std::to_string(pid) + ".TRC";
    f.fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
    // A file another user made under this name would get every trace line.
    if (f.fd >= 0 && !trustedObject(f.fd, path, {}, false)) {
      close(f.fd);
      f.fd = -1;
    }
    f.pid = pid;
  }
  if (f.fd >= 0) writeAll(f.fd, out.data(), out.size());
  pthread_mutex_unlock(&f.lock);
}

// Sends the title, size and bytes as one traceLine call, so the dump stays in one piece under a
// single prefix. At most 4096 bytes are shown.
void traceDump(const char *title, const void *data, uint32_t length) {
  std::string out;
  if (title != nullptr) {
    out += title;
    out += "\n";
  }
  char line[96];
  std::snprintf(line, sizeof line, "  %u bytes at %p\n", length, data);
  out += line;
  if (data != nullptr) out += hexDump(data, length, 4096);
  traceLine(out);
}

std::string hexDump(const void *data, uint32_t length, uint32_t limit) {
  std::string out;
  const auto *p = static_cast<const unsigned char *>(data);
  uint32_t shown = length < limit ? length : limit;
  char line[96];
  // One row per 16 bytes. With 20 bytes the second row starts at offset 00000010, holds four bytes
  // and pads the other twelve.
  for (uint32_t off = 0; off < shown; off += 16) {
    int n = std::snprintf(line, sizeof line, "  %08X  ", off);
    std::string hex(line, static_cast<size_t>(n)), text;
    for (uint32_t i = 0; i < 16; ++i) {
      if (off + i < shown) {
        unsigned char c = p[off + i];
        std::snprintf(line, sizeof line, "%02X", c);
        hex += line;
        text.push_back(std::isprint(c) ? static_cast<char>(c) : '.');
      } else {
        // Missing bytes take two spaces, and the gap after every fourth position is kept, so the
        // text column lines up on a short last row.
        hex += "  ";
      }
      if (i % 4 == 3) hex.push_back(' ');
    }
    out += hex + " |" + text + "|\n";
  }
  // With 5000 bytes and a limit of 4096, this reports 904 more.
  if (shown < length) {
    std::snprintf(line, sizeof line, "  ... %u more bytes not shown\n", length - shown);
    out += line;
  }
  return out;
}

// The caller owns the result, which is in no list yet, and must either free it or pass it to
// installThreadEntry. Null means there was no memory.
xihTHREAD_ENTRY *newThreadEntry() {
  ensureProcess();
  try {
    auto owned = std::make_unique<xihTHREAD_ENTRY>();
    std::memset(owned.get(), 0, sizeof(xihTHREAD_ENTRY));
    std::memcpy(owned->EyeCatcher, xihTHREAD_EYECATCHER, 4);
    owned->ThreadNumber = g_nextThread.fetch_add(1);
    return owned.release();
  } catch (...) {
    return nullptr;
  }
}

// Takes ownership of e in every case and must run on the thread that e is for, since it sets that
// thread's key and system id.
bool installThreadEntry(xihTHREAD_ENTRY *e) {
  std::unique_ptr<xihTHREAD_ENTRY> owned(e);
  e->SystemThreadId = static_cast<int32_t>(syscall(SYS_gettid));
  if (pthread_setspecific(xihThreadKey, e) != 0) return false;
  // From here on the key's destructor frees the entry when the thread ends.
  owned.release();
  pthread_mutex_lock(&g_listLock);
  xihTHREAD_ENTRY **pp = &xihProcess.pFirstThread;
  while (*pp != nullptr) pp = &(*pp)->pNext;
  *pp = e;
  xihProcess.ThreadCount++;
  pthread_mutex_unlock(&g_listLock);
  threadStarted(e);
  return true;
}

}  // namespace zvo::cs

using namespace zvo::cs;

extern "C" {

xihTHREAD_ENTRY *xihGetThreadEntry(void) {
  ensureProcess();
  auto *e = static_cast<xihTHREAD_ENTRY *>(pthread_getspecific(xihThreadKey));
  if (e != nullptr) return e;
  e = newThreadEntry();
  // The failed install has already freed the entry, so e must not be returned.
  if (e != nullptr && !installThreadEntry(e)) return nullptr;
  return e;
}

void xihSetThreaded(uint32_t Threaded) {
  ensureProcess();
  if (Threaded != 0)
    xihProcess.Flags |= xihPF_THREADED;
  else
    xihProcess.Flags &= ~xihPF_THREADED;
}

// The lock is not recursive. Until xihUnlockThreadList, the holder must not call anything that
// takes it again, such as xihGetThreadEntry on a thread that has no entry yet.
void xihLockThreadList(void) {
  ensureProcess();
  pthread_mutex_lock(&g_listLock);
}

void xihUnlockThreadList(void) { pthread_mutex_unlock(&g_listLock); }

// Tests the function's own component, not the one on top of the stack. Failures are swallowed
// because no exception may leave through the C interface.
void xtr_FNC_entry(uint32_t FunctionId) {
  if (!xtrOn() || !componentOn(xtrCOMPONENT_OF(FunctionId))) return;
  try {
    traceLine(indent() + "{ " + functionLabel(FunctionId));
  } catch (...) {
  }
}

void xtr_FNC_retcode(uint32_t FunctionId, uint32_t ReturnCode) {
  if (!xtrOn() || !componentOn(xtrCOMPONENT_OF(FunctionId))) return;
  try {
    char rc[32];
    // Only the low 16 bits are shown: 0x12345678 prints as rc=5678.
    std::snprintf(rc, sizeof rc, " rc=%04X", ReturnCode & 0xFFFFu);
    traceLine(indent() + "} " + functionLabel(FunctionId) + rc);
  } catch (...) {
  }
}

void xtr_parms(const char *pFormat, ...) {
  if (pFormat == nullptr || !currentOn()) return;
  va_list ap;
  va_start(ap, pFormat);
  traceFormatted("  parms: ", pFormat, ap);
  va_end(ap);
}

void xtr_text(const char *pFormat, ...) {
  if (pFormat == nullptr || !currentOn()) return;
  va_list ap;
  va_start(ap, pFormat);
  traceFormatted("  ", pFormat, ap);
  va_end(ap);
}

void xtr_data(const void *pData, uint32_t Length) {
  if (!currentOn()) return;
  try {
    traceDump(nullptr, pData, Length);
  } catch (...) {
  }
}

void xtr_data_detail(const char *pTitle, const void *pData, uint32_t Length) {
  if (!currentOn()) return;
  try {
    traceDump(pTitle, pData, Length);
  } catch (...) {
  }
}

void xtrRegisterFunctions(uint32_t Component, const xtrFUNCTION_NAME *pTable, uint32_t Count) {
  if (pTable == nullptr) return;
  try {
    auto &n = names();
    std::lock_guard g(n.lock);
    for (uint32_t i = 0; i < Count; ++i) {
      if (pTable[i].pName == nullptr) continue;
      // The component fills the upper 32 bits, so equal function numbers of different components
      // stay apart: component 2, function 5 gives 0x200000005.
      uint64_t key = (static_cast<uint64_t>(Component) << 32) | pTable[i].Function;
      // The name is copied, so the caller's table need not outlive the call. Registering the same
      // pair again replaces the earlier name.
      n.byId[key] = std::make_unique<std::string>(pTable[i].pName);
    }
  } catch (...) {
  }
}

// The returned text belongs to the registry and lasts until the same pair is registered again.
// Null means that no name is known.
const char *xtrGetFunction(uint32_t Component, uint32_t Function) {
  try {
    auto &n = names();
    std::lock_guard g(n.lock);
    auto it = n.byId.find((static_cast<uint64_t>(Component) << 32) | Function);
    return it == n.byId.end() ? nullptr : it->second->c_str();
  } catch (...) {
    return nullptr;
  }
}

}  // extern "C"
