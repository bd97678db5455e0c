// The last segments of a channel that ended with an error, from its comms
// trace ring, written to a dump file for diagnosis.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "lib/common/trace_guard.h"
#include "lib/mca/session_internal.h"

using namespace zvo;
using namespace zvo::mca;

namespace {

// Walks the comms trace ring from its oldest entry and writes each segment as hex and text lines
// to a dump file. ExcludeChannelError decides first whether the code is to be dumped at all, from
// a list in the environment that is kept for the process once found. DumpOutput then opens the
// file at the first line and appends to it. rriDumpComms returns the caller's code on each path,
// so the result does not tell whether a dump was written.
constexpr uint32_t kEntryHeader = sizeof(cciCOMMS_TRACE_ENTRY);
constexpr size_t kSlice = 20;
constexpr size_t kLineWidth = 69;
// Twenty bytes take 40 hex digits and 4 gaps, 44 columns in all, so the text column starts two
// blanks after them.
constexpr size_t kCharColumn = 46;

// Guards the two variables below, which threads share.
std::mutex exclude_mutex;
bool exclude_read = false;
std::string exclude_value;

std::string errors_directory() {
  const char *root = std::getenv("KVZ_ROOT");
  std::string dir = root != nullptr && root[0] != '\0' ? root : "/var/zvo";
  if (dir.back() != '/') dir.push_back('/');
  return dir + "errors/";
}

// One dump: the file is opened at its first line and closed at the end.
class DumpOutput {
 public:
  DumpOutput(int pid, uint32_t thread) : pid_(pid), thread_(thread) {}
  ~DumpOutput() {
    if (file_ != nullptr) std::fclose(file_);
  }
  DumpOutput(const DumpOutput &) = delete;
  DumpOutput &operator=(const DumpOutput &) = delete;

  void line(const std::string &text) {
    // A failed open leaves file_ null, so the next line tries again and prints the message again.
    if (file_ == nullptr) {
      char name[64];
      std::snprintf(name, sizeof name, "R%d_%u.CDF", pid_, thread_);
      const std::string path = errors_directory() + name;
      // Appended, never through a link; a dump can hold message data.
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
      // From here the stream owns the descriptor and fclose closes it; only when fdopen fails must
      // the descriptor be closed by hand.
      if (fd >= 0) file_ = ::fdopen(fd, "a");
      if (file_ == nullptr) {
        if (fd >= 0) ::close(fd);
        std::printf("%5d: Can not open file '%s'\n", pid_, path.c_str());
        std::fflush(stdout);
        return;
      }
    }
    std::fprintf(file_, "%s\n", text.c_str());
    // Flushed line by line, so that what was dumped so far is in the file if the process ends
    // abruptly.
    std::fflush(file_);
  }

 private:
  int pid_;
  uint32_t thread_;
  FILE *file_ = nullptr;
};

std::string hex_line(const unsigned char *p, size_t n) {
  std::string out(kLineWidth, ' ');
  size_t col = 0;
  static const char digits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < n; ++i) {
    // A gap goes before bytes 4, 8, 12 and 16; byte 4 therefore starts at column 9.
    if (i != 0 && i % 4 == 0) ++col;
    out[col++] = digits[p[i] >> 4];
    out[col++] = digits[p[i] & 0xF];
  }
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = p[i];
    out[kCharColumn + i] = c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '.';
  }
  return out;
}

// 45 bytes make lines of 20, 20 and 5; no bytes make no line. The slice limit keeps hex_line
// inside its fixed width.
void hex_lines(DumpOutput &out, const unsigned char *p, size_t n) {
  for (size_t off = 0; off < n; off += kSlice) out.line(hex_line(p + off, std::min(kSlice, n - off)));
}

uint32_t rd32(const unsigned char *p) {
  uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

extern "C" ZVO_API int32_t ExcludeChannelError(int32_t Code) {
  std::string copy;
  {
    std::lock_guard lock(exclude_mutex);
    if (!exclude_read) {
      const char *v = std::getenv("KVZ_EXCLUDE_CHANNEL_ERRORS");
      // This answer is not remembered: while the variable is unset, each call looks for it again.
      if (v == nullptr) return 1;  // no dumps unless asked for
      exclude_value = v;
      exclude_read = true;
    }
    try {
      copy = exclude_value;
    } catch (...) {
      return 0;
    }
  }
  size_t start = 0;
  while (start <= copy.size()) {
    size_t comma = copy.find(',', start);
    if (comma == std::string::npos) comma = copy.size();
    const std::string token = copy.substr(start, comma - start);
    // An empty item between commas is skipped, as it would otherwise be read as 0 and exclude code
    // 0.
    if (!token.empty()) {
      const long long v = std::strtoll(token.c_str(), nullptr, 10);
      // Narrowing through unsigned lets a code be listed in either form: -1 and 4294967295 both
      // match Code -1.
      if (static_cast<int32_t>(static_cast<uint32_t>(v)) == Code) return 1;
    }
    start = comma + 1;
  }
  return 0;
}

extern "C" ZVO_API int32_t rriDumpComms(const char *pChannelName, cccWORK *pWork, int32_t Code) {
  TraceGuard tg(trace_id(zvo::fn20::rriDumpComms), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  (void)pChannelName;
  try {
    if (ExcludeChannelError(Code) == 1) return Code;
    if (pWork == nullptr || pWork->pSess == nullptr || pWork->pSess->pConv == nullptr ||
        pWork->pCommsTrace == nullptr)
      return Code;
    const ccxCONV *conv = pWork->pSess->pConv;
    const cciCOMMS_TRACE *ring = pWork->pCommsTrace;
    const int pid = static_cast<int>(::getpid());
    const uint32_t thread = pWork->pThreadEntry != nullptr ? pWork->pThreadEntry->ThreadNumber : 0;
    DumpOutput out(pid, thread);
    char head[128];
    // The precision of 20 bounds the reads of the two names, which need no terminator then.
    std::snprintf(head, sizeof head, "%5d.%-5u %.20s %.20s %ld", pid, thread, conv->TraceId, conv->ConName,
                  static_cast<long>(Code));
    out.line(head);
    const auto *area = reinterpret_cast<const unsigned char *>(ring + 1);
    const uint32_t cap = ring->Capacity;
    const bool wrapped = ring->Used >= cap;
    uint32_t off = ring->Oldest;
    // A damaged ring ends the walk; it never loops.
    for (uint32_t steps = 0; cap >= kEntryHeader && steps <= cap / kEntryHeader; ++steps) {
      // An entry's header is read in one piece, so it has to fit before the end of the area. The
      // loop condition keeps this subtraction from wrapping.
      if (off > cap - kEntryHeader) break;
      const uint32_t size = rd32(area + off);
      const uint32_t len = rd32(area + off + 4);
      const uint32_t type = rd32(area + off + 8);
      char line[96];
      const char *dir = type == cciCT_RECEIVED ? "<---" : "--->";
      // A zero size would leave the walk standing on the same entry.
      if (size == 0 || len == 0) {
        std::snprintf(line, sizeof line, " %s %u bytes @%u :Zero length entry detected", dir, len, off);
        out.line(line);
        break;
      }
      std::snprintf(line, sizeof line, "  %s %u bytes @%u", dir, len, off);
      out.line(line);
      const uint32_t data = off + kEntryHeader;
      // Data may run over the end and go on at the start of the area. With a capacity of 1000,
      // data at 900 and a length of 250, 100 bytes come from 900 and 150 from 0. The sum is taken
      // in 64 bits so that a damaged length cannot wrap it.
      if (static_cast<uint64_t>(data) + len > cap) {
        const uint32_t first = cap - data;
        const uint32_t rest = len - first;
        if (rest > cap) {
          out.line("  Data too large");
          break;
        }
        hex_lines(out, area + data, first);
        hex_lines(out, area, rest);
      } else {
        hex_lines(out, area + data, len);
      }
      // Offset 900 plus size 300 in a capacity of 1000 gives 200. If one subtraction is not
      // enough, the size is damaged and the walk ends.
      uint64_t next = static_cast<uint64_t>(off) + size;
      if (next >= cap) next -= cap;
      if (next >= cap) break;
      off = static_cast<uint32_t>(next);
      // Before the ring has wrapped, the entries end at Used; afterwards they end on coming back
      // to Oldest.
      if (!wrapped && off >= ring->Used) break;
      if (wrapped && off == ring->Oldest) break;
    }
    return Code;
  }
  ZVO_BOUNDARY_CATCH(return Code)
}
