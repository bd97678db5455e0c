// Failure records: one text file per record in $KVZ_ROOT/errors/.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "platform/cs/internal.h"

namespace zvo::cs {
namespace {

// Writes failure records: a head, the inserts, the calling thread's function stack and trace
// history, and dumps of the caller's memory areas, gathered in one string and written to a new
// file. zutDoPRDCOnCSError drops codes that are no failure and hands the others to xcsPRDC, which
// runs writeFailureRecord() and keeps exceptions from leaving the C interface. The sequence
// counter is shared by all threads of the process, hence atomic.
std::atomic<uint32_t> g_sequence{0};

// Names the function by its numbers even when the trace tables have no name for it; the text is
// cut at 95 characters.
std::string functionText(uint32_t component, uint32_t function) {
  const char *name = xtrGetFunction(component, function);
  char buf[96];
  std::snprintf(buf, sizeof buf, "%s (component %u, function %u)", name != nullptr ? name : "Unknown", component,
                function);
  return buf;
}

std::string idText(uint32_t word) { return functionText(xtrCOMPONENT_OF(word), xtrFUNCTION_OF(word)); }

// The calling thread's stack, top first, and its history, oldest first.
std::string threadText(const xihTHREAD_ENTRY *e) {
  if (e == nullptr) return "Thread: no thread entry\n";
  std::string out = "Thread: " + std::to_string(e->ThreadNumber) + "\n\nFunction stack (top first):\n";
  int32_t depth = e->StackDepth;
  if (depth <= 0) out += "  (empty)\n";
  // The depth can be greater than the array; it is cut down before it serves as an index, and the
  // surplus is reported. A depth 3 over the size prints "3 more not kept".
  if (depth > static_cast<int32_t>(xihSTACK_SIZE)) {
    out += "  (" + std::to_string(depth - static_cast<int32_t>(xihSTACK_SIZE)) + " more not kept)\n";
    depth = static_cast<int32_t>(xihSTACK_SIZE);
  }
  for (int32_t i = depth - 1; i >= 0; --i) out += "  " + idText(e->Stack[i]) + "\n";
  out += "\nTrace history (oldest first):\n";
  char buf[160];
  // The history is a ring and the walk starts at HistoryIndex, wrapping at the end: with 8 slots
  // and index 6 the order is 6, 7, 0 up to 5. Zero words are skipped as empty slots.
  for (uint32_t k = 0; k < xihHISTORY_SIZE; ++k) {
    uint32_t w = e->History[(e->HistoryIndex + k) % xihHISTORY_SIZE];
    if (w == 0) continue;
    if (xtrIS_ENTRY_WORD(w)) {
      std::snprintf(buf, sizeof buf, "  --> %s\n", idText(w).c_str());
    } else {
      // An exit word has the return code in its high half and the function in its low half:
      // 0x08930012 prints rc=0893 and looks up 0x0012.
      const char *name = xtrGetFunction(xtrCOMPONENT_OF(w & 0xFFFFu), xtrFUNCTION_OF(w));
      std::snprintf(buf, sizeof buf, "  <-- %s rc=%04X\n",
                    name != nullptr ? name : idText(0xF0000000u | (w & 0xFFFFu)).c_str(), w >> 16);
    }
    out += buf;
  }
  return out;
}

std::string insertText(const char *t) { return t == nullptr ? "(none)" : std::string("'") + t + "'"; }

uint32_t writeFailureRecord(uint32_t component, uint32_t function, uint32_t probe, uint32_t code,
                            const rrxMSG_INSERTS &ins, const xcsDUMPPTR *areas, uint32_t count) {
  std::string dir = dataRoot() + "/errors";
  if (!makeDirs(dir)) return xcsRC_FILE_ERROR;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tmv;
  localtime_r(&ts.tv_sec, &tmv);
  char stamp[64];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tmv);
  int pid = static_cast<int>(getpid());
  char rcText[64];
  xtrFormatRC(code, rcText, sizeof rcText);
  char head[512];
  // Nanoseconds are divided by 1000 to fill six digits: 1500000 is shown as .001500.
  std::snprintf(head, sizeof head,
                "Failure record\n"
                "Time:      %s.%06ld\n"
                "Process:   %d (%s)\n"
                "Component: %u\n"
                "Function:  %s\n"
                "Probe:     %u\n"
                "Code:      0x%08X %s\n",
                stamp, static_cast<long>(ts.tv_nsec / 1000), pid, programName().c_str(), component,
                functionText(component, function).c_str(), probe, code, rcText);
  std::string text = head;
  text += "Inserts:   " + std::to_string(static_cast<int32_t>(ins.Int1)) + ", " +
          std::to_string(static_cast<int32_t>(ins.Int2)) + ", " + insertText(ins.pText1) + ", " +
          insertText(ins.pText2) + ", " + insertText(ins.pText3) + "\n";
  // Describes the thread that makes this call, so a record has to be written on the thread that
  // met the failure. A thread without an entry gets a single line saying so.
  text += threadText(static_cast<const xihTHREAD_ENTRY *>(pthread_getspecific(xihThreadKey)));
  // A null areas pointer means no areas, whatever the count says.
  for (uint32_t i = 0; areas != nullptr && i < count; ++i) {
    const xcsDUMPPTR &a = areas[i];
    text += "\nArea " + std::to_string(i + 1) + ": " + (a.pTitle != nullptr ? a.pTitle : "") + " (" +
            std::to_string(a.Length) + " bytes)\n";
    if (a.pData == nullptr || a.Length == 0) continue;
    // An area that cannot be read is noted and passed over, so one bad pointer does not cost the
    // rest of the record.
    if (xcsCheckPointer(a.pData, a.Length, xcsCP_READ) != xcsRC_OK) {
      text += "  (not readable)\n";
      continue;
    }
    text += hexDump(a.pData, a.Length, 1u << 20);
  }
  // The name is new for every record of the process (O_EXCL): a record
  // never overwrites another.
  for (int attempt = 0; attempt < 1000; ++attempt) {
    // The first record of process 4711 is DZO4711.1.FDC.
    std::string path = dir + "/DZO" + std::to_string(pid) + "." + std::to_string(++g_sequence) + ".FDC";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      // An earlier process with the same number may have left this file; the next pass takes the
      // next sequence number. Other errors end the attempt at once.
      if (errno == EEXIST) continue;
      return xcsRC_FILE_ERROR;
    }
    bool ok = writeAll(fd, text.data(), text.size());
    close(fd);
    if (xtrOn()) traceLine("Failure record " + path);
    // After a failed write the file stays, with as much of the record as was written.
    return ok ? xcsRC_OK : xcsRC_FILE_ERROR;
  }
  return xcsRC_FILE_ERROR;
}

}  // namespace
}  // namespace zvo::cs

using namespace zvo::cs;

extern "C" {

// Stores the pointers without copying, so title and data must stay valid until the record is
// written.
void xcsBuildDumpPtr(xcsDUMPPTR *pArea, const char *pTitle, const void *pData, uint32_t Length) {
  if (pArea == nullptr) return;
  pArea->pTitle = pTitle;
  pArea->pData = pData;
  pArea->Length = Length;
}

uint32_t xcsPRDC(uint32_t Component, uint32_t Function, uint32_t Probe, uint32_t Code, rrxMSG_INSERTS Inserts,
                 const xcsDUMPPTR *pAreas, uint32_t AreaCount) {
  try {
    return writeFailureRecord(Component, Function, Probe, Code, Inserts, pAreas, AreaCount);
  } catch (...) {
    return xcsRC_SYSTEM_ERROR;
  }
}

// The result tells how the recording went, not what Code was: a Code that is no failure gives
// xcsRC_OK and no file.
uint32_t zutDoPRDCOnCSError(uint32_t Code, uint32_t Component, uint32_t Function, uint32_t Probe,
                            uint32_t /*Options*/) {
  if (!ZVO_FAILED(Code)) return xcsRC_OK;
  // Zeroed so that the three text inserts are null and print as "(none)".
  rrxMSG_INSERTS ins{};
  // Exactly four characters, without a terminating zero.
  std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
  ins.Int1 = Code;
  return xcsPRDC(Component, Function, Probe, Code, ins, nullptr, 0);
}

}  // extern "C"
