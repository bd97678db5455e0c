// Debug requests: a debug program asks a running process, over its control
// pipe, for the call stacks of its threads, the memory, conversations,
// comms traces and identities of its work structures, or switches their
// debug output.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/common/trace_guard.h"
#include "lib/comms/control_pipe.h"
#include "lib/comms/debug.h"
#include "lib/comms/inspect.h"
#include "lib/comms/work.h"
#include "zvo/cs.h"

namespace zvo::comms {
namespace {

using Lines = std::vector<std::string>;

// Gives the directory without a trailing slash. An unset or empty KVZ_ROOT counts as missing, so
// dir is never empty when back() is called. With KVZ_ROOT "/opt/q" or "/opt/q/" the result is
// "/opt/q/errors".
std::string errors_directory() {
  const char *root = std::getenv("KVZ_ROOT");
  std::string dir = root != nullptr && root[0] != '\0' ? root : "/var/zvo";
  if (dir.back() != '/') dir.push_back('/');
  return dir + "errors";
}

// Dump files go only into the errors directory: a plain name, no link
// followed, readable by the owner alone (a dump can hold message data).
int open_dump_file(const std::string &name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    // errno is set by hand because no system call has failed here, and both callers print errno as
    // the RC of their message.
    errno = EINVAL;
    return -1;
  }
  std::string dir = errors_directory();
  (void)mkdir(dir.c_str(), 0770);
  std::string path = dir + "/" + name;
  // O_NONBLOCK keeps the open from waiting when the name is a FIFO with no reader. O_APPEND adds
  // to an existing dump, which output_item relies on when several items of one thread reopen the
  // same file.
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  // The check is made on the open descriptor, so it concerns the very object that will be written.
  // errno is set after close, which could change it.
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    errno = EINVAL;
    return -1;
  }
  return fd;
}

void write_line(int fd, const std::string &line) {
  std::string l = line + "\n";
  (void)writen(fd, l.data(), static_cast<int32_t>(l.size()));
}

// One item a request applies to: the lines for it, the thread whose
// per-thread dump file gets them, and what to do once they are delivered.
struct Item {
  int32_t thread = 0;
  // Lets output_item find the work again after the chain's lock was dropped. Items from
  // enum_threads leave it 0 and never set a trace size.
  uint32_t token = 0;
  Lines lines;
  bool set_trace_size = false;
  int32_t trace_size = 0;
};

// Carries one request from start to end. run picks enum_threads or enum_work, which first collect
// all their items and only then deliver them through output_item and output, so no socket or file
// is written while a list is locked.
class DebugRequest {
 public:
  // Takes its own copy of the request. The socket stays the caller's: the destructor closes only
  // the two dump files.
  DebugRequest(const rriDEBUG_REQUEST &req, int sock) : req_(req), sock_(sock), pid_(getpid()) {}
  ~DebugRequest() {
    if (file_ >= 0) close(file_);
    close_thread_file();
  }
  // A copy would hold the same descriptors and its destructor would close them a second time.
  DebugRequest(const DebugRequest &) = delete;
  DebugRequest &operator=(const DebugRequest &) = delete;

  uint32_t run();

 private:
  uint32_t output(const std::string &line);
  uint32_t output_item(const Item &item);
  void close_thread_file() {
    if (thread_file_ >= 0) close(thread_file_);
    // Back to -1, so the next item opens the file of its own thread and the destructor does not
    // close this one again.
    thread_file_ = -1;
  }
  uint32_t enum_threads();
  uint32_t enum_work();
  bool check_filter(const cccWORK &work) const;
  void dump_work(cccWORK *live, const cccWORK &work, int32_t thread, Item &item);
  Lines dump_storage(int32_t thread);

  rriDEBUG_REQUEST req_;
  int sock_;
  int32_t pid_;
  int file_ = -1;
  int thread_file_ = -1;
  int32_t thread_ = 0;  // thread entry now being dumped
};

// Sends one line to every destination the flags select. Only a failed send to the requester gives
// a nonzero result, which stops the callers; trouble with a dump file does not.
uint32_t DebugRequest::output(const std::string &line) {
  uint32_t rc = 0;
  const uint8_t flags = req_.OutputFlags;
  if (flags & rriDBGO_STDOUT) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  }
  // file_ can still be -1 here, when run reports that the file itself could not be opened; the
  // other destinations then get that message.
  if ((flags & rriDBGO_FILE) && file_ >= 0) write_line(file_, line);
  if (flags & rriDBGO_REQUESTER) {
    cccPROCESS_MSG msg{};
    msg.Command = cccPC_DEBUG_OUTPUT;
    // Cuts the line so that a NUL still fits. msg is zeroed, so the terminator is already in
    // place, and the length sent counts it: a 10-character line goes out as the header plus 11
    // bytes.
    size_t n = line.size() < sizeof msg.Body.Text - 1 ? line.size() : sizeof msg.Body.Text - 1;
    std::memcpy(msg.Body.Text, line.data(), n);
    int32_t r = cccProcessSend(sock_, &msg, static_cast<uint32_t>(cccPROCESS_MSG_HEADER + n + 1), nullptr);
    if (r != 0) {
      std::printf("cccProcessSend failed RC(%d)\n", r);
      std::fflush(stdout);
      rc = static_cast<uint32_t>(r);
    }
  }
  if (flags & rriDBGO_THREAD_FILE) {
    // Opened on the first line of an item and kept until output_item closes it. Process 4120 and
    // thread 3 give "R4120_3.CDF". After a failed open the descriptor stays -1, so the next line
    // tries again.
    if (thread_file_ < 0) {
      std::string name = format_line("R%d_%d.CDF", pid_, thread_);
      thread_file_ = open_dump_file(name);
      if (thread_file_ < 0) {
        std::printf("%5d: Can not open file '%s' RC(%d)\n", pid_, (errors_directory() + "/" + name).c_str(), errno);
        std::fflush(stdout);
        return rc;
      }
    }
    write_line(thread_file_, line);
  }
  return rc;
}

uint32_t DebugRequest::output_item(const Item &item) {
  // Must be set before the first output call, which builds the per-thread file name from it.
  thread_ = item.thread;
  uint32_t rc = 0;
  for (const auto &line : item.lines) {
    rc = output(line);
    if (rc != 0) break;
  }
  // The new size is taken only once the requester was told of it.
  if (rc == 0 && item.set_trace_size) {
    // The lock was released after dump_work, so the work is looked up again by token instead of
    // through a kept pointer. If it has gone in the meantime, nothing is stored.
    find_work_if([&](cccWORK *w) {
      if (w->WorkToken != item.token) return false;
      SessionInfo s = session_info(std::atomic_ref<RSES *>(w->pSess).load());
      if (s.has_session && s.conv != nullptr && view_conv(s.conv))
        std::atomic_ref<int32_t>(s.conv->CommsTraceSize).store(item.trace_size);
      return true;
    });
  }
  close_thread_file();
  return rc;
}

// Every filter the request sets must match. The queue manager name comes from the work itself, so
// the session is looked up only for the other three. A work without the session data a filter
// needs fails that filter: one with a matching QMName but no channel definition is rejected when a
// channel is asked for too.
bool DebugRequest::check_filter(const cccWORK &work) const {
  const uint8_t f = req_.FilterFlags;
  if ((f & 0x0F) == 0) return true;
  if ((f & rriDBGF_QMGR) && !Match(work.QMName, sizeof work.QMName, req_.QMName, sizeof req_.QMName)) return false;
  if ((f & (rriDBGF_CHANNEL | rriDBGF_REMOTE_QMGR | rriDBGF_CONNAME)) == 0) return true;
  SessionInfo s = session_info(work.pSess);
  if (f & rriDBGF_CHANNEL) {
    if (!s.has_def || !Match(s.ChannelName, sizeof s.ChannelName, req_.ChannelName, sizeof req_.ChannelName))
      return false;
  }
  if (f & rriDBGF_REMOTE_QMGR) {
    if (!s.has_session || !s.has_remote_qmgr ||
        !Match(s.RemoteQMgr, sizeof s.RemoteQMgr, req_.RemoteQMgr, sizeof req_.RemoteQMgr))
      return false;
  }
  if (f & rriDBGF_CONNAME) {
    if (!s.has_def || !Match(s.ConName, sizeof s.ConName, req_.ConName, sizeof req_.ConName)) return false;
  }
  return true;
}

uint32_t DebugRequest::enum_threads() {
  // Copies of the entries are taken under the thread list's lock; the
  // work look-ups compare addresses only.
  struct Thread {
    const void *address;
    xihTHREAD_ENTRY copy;
  };
  std::vector<Thread> threads;
  xihLockThreadList();
  size_t links = 0;
  for (xihTHREAD_ENTRY *t = xihProcess.pFirstThread; t != nullptr && links < kMaxChainLinks; ++links) {
    auto copy = view_thread(t);
    // An entry that cannot be read ends the walk, and the threads copied so far are still
    // reported.
    if (!copy) break;
    threads.push_back({t, *copy});
    t = copy->pNext;
  }
  xihUnlockThreadList();

  std::vector<Item> items;
  for (const auto &t : threads) {
    const auto number = static_cast<int32_t>(t.copy.ThreadNumber);
    if (req_.Thread != -1 && req_.Thread != number) continue;
    // The names to filter on belong to works, not threads, so a thread is judged through a work
    // that points to its entry. With a filter set, a thread that no work points to is left out.
    if (req_.FilterFlags & 0x0F) {
      bool pass = false;
      find_work_if([&](cccWORK *w) {
        if (w->pThreadEntry != t.address) return false;
        if (auto work = safe_copy<cccWORK>(w)) pass = check_filter(*work);
        return true;
      });
      if (!pass) continue;
    }
    Item item;
    item.thread = number;
    item.lines = stack_lines(pid_, t.copy, (req_.OutputFlags & rriDBGO_WHOLE_STACK) != 0);
    if (req_.OutputFlags & rriDBGO_HISTORY) {
      for (auto &l : history_lines(t.copy)) item.lines.push_back(std::move(l));
    }
    items.push_back(std::move(item));
  }
  // Finding nothing is not an error: the result is that of sending the message, or 0 when Quiet is
  // -1 and nothing is sent.
  if (items.empty() && req_.Quiet != -1) return output("No matching threads");
  for (const auto &item : items) {
    if (uint32_t rc = output_item(item)) return rc;
  }
  return 0;
}

Lines DebugRequest::dump_storage(int32_t thread) {
  Lines lines;
  uintptr_t start = req_.Value;
#if !ZVO_ILP32
  // The request carries the address in two 32-bit halves: ValueHigh 0x7F and Value 0x1000 give
  // 0x7F00001000.
  start |= static_cast<uintptr_t>(req_.ValueHigh) << 32;
#endif
  uint32_t length = req_.Length < kMaxStorageDump ? req_.Length : kMaxStorageDump;
  // The requester's address may be anything, null or near the top of the
  // address space: its ends are worked out as numbers, never by pointer
  // arithmetic.
  const uintptr_t end = start + length;
  // The end is exclusive: start 0x1000 and length 0x20 give end 0x1020 and last byte 0x101F. A
  // zero length uses start itself, so the subtraction cannot step below it.
  const uintptr_t last_byte = length > 0 ? end - 1 : start;
  const auto *p = reinterpret_cast<const unsigned char *>(start);
  const auto *last = reinterpret_cast<const unsigned char *>(last_byte);
  const auto *shown_end = reinterpret_cast<const void *>(end);
  const bool first_ok = xcsCheckPointer(p, 1, xcsCP_READ) == 0;
  // A range running past the top of the address space wraps to a small number, so last_byte falls
  // below start and the end is reported as Bad without being probed.
  const bool last_ok = last_byte >= start && xcsCheckPointer(last, 1, xcsCP_READ) == 0;
  std::vector<unsigned char> copy(length);
  // Readable ends do not prove the middle, so the whole range is checked and then copied, and the
  // hexadecimal lines come from the copy. If only the middle fails, the other branch prints OK for
  // both ends and no data.
  if (first_ok && last_ok && xcsCheckPointer(p, length, xcsCP_READ) == 0 && safe_read(p, copy.data(), length)) {
    lines.push_back(format_line("%5d.%-5d %p -> %p (%d bytes)", pid_, thread, static_cast<const void *>(p),
                                shown_end, static_cast<int>(length)));
    for (auto &l : hex_lines(copy.data(), copy.size())) lines.push_back(std::move(l));
  } else {
    lines.push_back(format_line("%5d.%-5d %p [%s] -> %p [%s]", pid_, thread, static_cast<const void *>(p),
                                first_ok ? "OK" : "Bad", shown_end, last_ok ? "OK" : "Bad"));
  }
  return lines;
}

// One work structure for the request's code, while the chain is locked:
// the work cannot go away, but its owner goes on changing it, so the dump
// works from the copy taken of it.
void DebugRequest::dump_work(cccWORK *live, const cccWORK &work, int32_t thread, Item &item) {
  Lines &lines = item.lines;
  const SessionInfo s = session_info(work.pSess);
  // Empty when there is no session, no conversation, or one that cannot be viewed. The cases that
  // need it then add no lines, yet the item still counts as a match in enum_work.
  const auto conv = s.has_session && s.conv != nullptr ? view_conv(s.conv) : std::nullopt;
  switch (req_.DebugCommand) {
    case rriDBG_MEMORY: {
      lines.push_back(format_line("%5d.%-5d Bytes [%d,%d]", pid_, thread, static_cast<int>(work.MemUsed),
                                  static_cast<int>(work.MemPeak)));
      const cccMEM_HEADER *h = work.pMemChain;
      for (size_t links = 0; h != nullptr; ++links) {
        auto head = safe_copy<cccMEM_HEADER>(h);
        // A damaged chain may lead to unreadable memory or loop back on itself. Either way the
        // walk ends with one line naming the address where it stopped.
        if (!head || links >= kMaxChainLinks) {
          lines.push_back(format_line("  Corrupt memory chain @%p", static_cast<const void *>(h)));
          break;
        }
        const auto *data = reinterpret_cast<const unsigned char *>(h) + cccMEM_HEADER_SIZE;
        // Size includes the header. The comparison keeps a smaller, damaged Size from wrapping the
        // unsigned subtraction to a huge count.
        const uint32_t have = head->Size > cccMEM_HEADER_SIZE ? head->Size - cccMEM_HEADER_SIZE : 0;
        char shown[4];
        // Bytes are read one at a time, so a short or partly unreadable block still shows what it
        // has. Three data bytes 41 42 00 appear as "AB..".
        for (int i = 0; i < 4; ++i) {
          unsigned char c = 0;
          bool ok = static_cast<uint32_t>(i) < have && safe_read(data + i, &c, 1);
          shown[i] = ok && c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
        }
        const char *owner = xtrGetFunction(xtrCOMPONENT_OF(head->OwnerId), xtrFUNCTION_OF(head->OwnerId));
        lines.push_back(format_line("  %10d @%8p [%c%c%c%c] %s", static_cast<int>(head->Size),
                                    static_cast<const void *>(data), shown[0], shown[1], shown[2], shown[3],
                                    owner != nullptr ? owner : "Unknown"));
        h = head->pNext;
      }
      break;
    }
    case rriDBG_DEBUG_ON:
      // Changes go to the live structure, not the copy. The options are stored before the flag is
      // raised, so a thread that sees the flag atomically finds the new options. fetch_or leaves
      // the owner's other flag bits alone.
      std::atomic_ref<uint32_t>(live->DebugOptions).store(req_.Value);
      std::atomic_ref<uint32_t>(live->WorkFlags).fetch_or(cccWF_DEBUG);
      break;
    case rriDBG_DEBUG_OFF:
      // Only the flag is cleared; DebugOptions keeps its last value.
      std::atomic_ref<uint32_t>(live->WorkFlags).fetch_and(~cccWF_DEBUG);
      break;
    case rriDBG_QUEUE_CACHE: {
      auto cache = queue_cache_snapshot(work);
      lines = queue_cache_lines(pid_, thread, cache ? &*cache : nullptr);
      break;
    }
    case rriDBG_CONVERSATION:
      if (!conv) break;
      lines.push_back(format_line("%5d.%-5d %.20s %.20s", pid_, thread, conv->TraceId, conv->ConName));
      switch (conv->TransportType) {
        case ccxTT_LU62:
          lines.push_back(format_line("  CPI-C ConvId(%.8s)", conv->Lu62.ConvId));
          lines.push_back(format_line("  SendStatus(%s) FlushData(%s)", conv->Lu62.SendStatus ? "yes" : "no",
                                      conv->Lu62.FlushData ? "yes" : "no"));
          break;
        case ccxTT_TCP:
          lines.push_back(format_line("  TCP/IP Socket(%d) Blocking(%s) RcvTimeout(%s)", conv->Tcp.Socket,
                                      conv->Tcp.Blocking ? "yes" : "no", conv->Tcp.RcvTimeOutOpt ? "yes" : "no"));
          break;
        default:
          lines.push_back(format_line("  Unrecognised Protocol %d", static_cast<int>(conv->TransportType)));
      }
      break;
    case rriDBG_IDENTITY: {
      std::string line = format_line("%5d.%-5d Qm[%.30s] Chl[%.20s]", pid_, thread, work.QMName,
                                     s.has_def ? field_chars(s.ChannelName, sizeof s.ChannelName).c_str() : "");
      if (s.has_session) line += format_line("  RemoteQMgr[%.48s]", s.has_remote_qmgr ? s.RemoteQMgr : "");
      lines.push_back(std::move(line));
      break;
    }
    case rriDBG_COMMS_TRACE: {
      if (!conv || work.pCommsTrace == nullptr) break;
      // The header is read first because Capacity decides how much to allocate, and it must be
      // checked against the limit before that. The ring is then read again together with its
      // header: Capacity 4096 means 16 + 4096 = 4112 bytes.
      auto head = safe_copy<cciCOMMS_TRACE>(work.pCommsTrace);
      if (!head) break;
      lines.push_back(format_line("%5d.%-5d %.20s %.20s", pid_, thread, conv->TraceId, conv->ConName));
      if (head->Capacity > kMaxRingDump) {
        lines.push_back("  Data too large");
        break;
      }
      std::vector<uint8_t> ring(sizeof(cciCOMMS_TRACE) + head->Capacity);
      if (!safe_read(work.pCommsTrace, ring.data(), ring.size())) break;
      for (auto &l : comms_trace_lines(ring)) lines.push_back(std::move(l));
      break;
    }
    case rriDBG_SET_COMMS_TRACE: {
      if (!conv) break;
      auto size = static_cast<int32_t>(req_.Value);
      // A request for 33554432 (32 MiB) becomes 16777216.
      if (size > kMaxCommsTraceSize) size = kMaxCommsTraceSize;
      lines.push_back(format_line("%5d.%-5d %.20s %.20s\n Comms Buffer Changed %d -> %d", pid_, thread, conv->TraceId,
                                  conv->ConName, conv->CommsTraceSize, size));
      // Only recorded here; output_item stores the size after the line was delivered. The old
      // value in the line comes from the view taken above.
      item.set_trace_size = true;
      item.trace_size = size;
      break;
    }
    case rriDBG_STORAGE:
      // The address comes from the request, not from the work, so several matching works each
      // yield a dump of the same range under their own thread number.
      lines = dump_storage(thread);
      break;
    default:
      break;
  }
}

uint32_t DebugRequest::enum_work() {
  std::vector<Item> items;
  {
    // Held while the lines are built, since w and w->pNext are valid only as long as no work
    // leaves the chain. The block ends before delivery, so a slow requester does not keep the lock
    // taken.
    std::lock_guard lock(works_mutex());
    size_t links = 0;
    for (cccWORK *w = Works; w != nullptr && links < kMaxChainLinks; w = w->pNext, ++links) {
      auto work = safe_copy<cccWORK>(w);
      if (!work) break;
      // Stays 0 when the thread entry cannot be read; such a work is then selected only by Thread
      // 0 or -1.
      int32_t thread = 0;
      if (auto t = view_thread(work->pThreadEntry)) thread = static_cast<int32_t>(t->ThreadNumber);
      if (req_.Thread != -1 && req_.Thread != thread) continue;
      if (!check_filter(*work)) continue;
      Item item;
      item.thread = thread;
      item.token = work->WorkToken;
      dump_work(w, *work, thread, item);
      items.push_back(std::move(item));
    }
  }
  if (items.empty() && req_.Quiet != -1) return output("No matching work structures found");
  for (const auto &item : items) {
    if (uint32_t rc = output_item(item)) return rc;
  }
  return 0;
}

uint32_t DebugRequest::run() {
  if (req_.OutputFlags & rriDBGO_FILE) {
    // The name must end inside its field.
    const void *z = std::memchr(req_.FileName, '\0', sizeof req_.FileName);
    std::string name = field_chars(req_.FileName, sizeof req_.FileName);
    // An unterminated name is refused without trying to open it, and errno is set so the message
    // below has a reason to print.
    if (z == nullptr) errno = ENAMETOOLONG;
    file_ = z != nullptr ? open_dump_file(name) : -1;
    if (file_ < 0) {
      uint32_t rc = output(format_line("%5d: Can not open file '%s' RC(%d)\n", pid_, name.c_str(), errno));
      // A failed send takes precedence over the file error, here and in the other refusals below.
      return rc != 0 ? rc : cccRC_BAD_DEBUG_FILE;
    }
  }
  switch (req_.DebugCommand) {
    case rriDBG_STACK:
      return enum_threads();
    case rriDBG_STORAGE: {
      // Memory of the process is shown only to its own user.
      PeerCredentials peer;
      // Credentials that cannot be obtained refuse the dump just as a different user does.
      if (!peer_credentials(sock_, peer) || !peer_same_user(peer)) {
        uint32_t rc = output(format_line("%5d: Storage dump not authorised", pid_));
        return rc != 0 ? rc : cccRC_BAD_DEBUG_OPTIONS;
      }
      return enum_work();
    }
    case rriDBG_MEMORY:
    case rriDBG_DEBUG_ON:
    case rriDBG_DEBUG_OFF:
    case rriDBG_QUEUE_CACHE:
    case rriDBG_CONVERSATION:
    case rriDBG_IDENTITY:
    case rriDBG_COMMS_TRACE:
    case rriDBG_SET_COMMS_TRACE:
      return enum_work();
    default: {
      uint32_t rc = output(format_line("%5d: Command not supported", pid_));
      return rc != 0 ? rc : cccRC_BAD_DEBUG_OPTIONS;
    }
  }
}

}  // namespace
}  // namespace zvo::comms

// Entry point for a debug message from the control pipe. The result is 0 or the code that ended
// the request, and it passes through tg.exit on each path.
extern "C" ZVO_API uint32_t rriDebugProcess(int32_t sock, cccPROCESS_MSG *request) {
  using namespace zvo::comms;
  zvo::TraceGuard tg(zvo::traceId(kPipeComponent, zvo::fn20::rriDebugProcess));
  // Building the lines allocates memory and may throw, and an exception must not leave a function
  // with C linkage.
  try {
    if (request == nullptr) return tg.exit(cccRC_BAD_BLOCK);
    DebugRequest r(request->Body.Debug, sock);
    return tg.exit(r.run());
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}
