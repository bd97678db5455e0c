// A channel program for the frame's tests: starts as a channel process,
// owns and frees memory with the memory debug lines on, records and shows
// an error, and ends with the exit code of the given final code.
//
//   frame_child <threaded> <final code> [<code to record> <destination>]
//   frame_child end <final code>      (only the end, without a start)
//
// Numbers are hexadecimal. It prints what the test checks: the start
// result, the number of threads after the start, whether the control pipe
// appeared.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "zvo/comms.h"

namespace {

uint32_t hex(const char *s) { return static_cast<uint32_t>(std::strtoul(s, nullptr, 16)); }

int threads() {
  int n = 0;
  if (DIR *d = opendir("/proc/self/task")) {
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// This process's own monitor answers on the pipe: a file at the path may
// be one left by a killed process whose pid this one reuses.
bool pipe_appears() {
  for (int i = 0; i < 500; ++i) {
    int32_t sock = -1;
    if (cccProcessConnect(static_cast<int32_t>(getpid()), &sock) == 0) {
      cccProcessDisconnect(sock);
      return true;
    }
    usleep(10000);
  }
  return false;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3) return 99;
  if (std::strcmp(argv[1], "end") == 0) {
    cccWORK *none = nullptr;
    return static_cast<int>(cccJobEnd(&none, 0, hex(argv[2])));
  }
  const uint32_t threaded = hex(argv[1]);
  const uint32_t final_code = hex(argv[2]);
  rrxERROR error;
  std::memset(&error, 0x55, sizeof error);  // cleared by the start
  cccWORK *work = nullptr;
  const uint32_t rc = cccJobStart(0, threaded, &error, 0, nullptr, &work);
  std::printf("start %08X work %s threads %d\n", rc, work != nullptr ? "yes" : "no", threads());
  std::fflush(stdout);
  if (rc != 0) {
    rrxReportError(xcsIC_SYSTEM_SUBPOOL, &error, xcsDEST_DEFAULT);
    return static_cast<int>(cccJobEnd(&work, 0, rc));
  }
  if (threads() > 1) std::printf("pipe %s\n", pipe_appears() ? "yes" : "no");

  work->WorkFlags |= cccWF_DEBUG;
  work->DebugOptions |= cccDBG_MEMORY;
  void *kept = nullptr;
  void *freed = nullptr;
  cccGetMem(work, 20, 500, 100, 0, &freed);
  cccGetMem(work, 20, 501, 200, 0, &kept);
  cccFreeMemOwner(work, work, 20, &freed);

  if (argc >= 5) {
    rrxError(&work->ErrorBlock, hex(argv[3]), 1, 2, rrxLEN_STRING, "insert", 0, nullptr, 0, nullptr);
    rrxReportError(work->Subpool, &work->ErrorBlock, hex(argv[4]));
  }
  std::fflush(stdout);
  return static_cast<int>(cccJobEnd(&work, 0, final_code));
}
