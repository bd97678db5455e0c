// Channel process start and end: the process joins the queue manager and
// the common services, gets its first work structure and its job monitor,
// and ends with an exit code from its last return code.
#include "lib/comms/job.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "lib/comms/errors.h"
#include "lib/comms/frame_ids.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"

namespace zvo::comms {

// Brings a channel process up and takes it down. cccJobStart connects as a queue manager user,
// initialises the common services, gets a work structure and then starts the monitor thread. The
// control pipe's path is shared between threads under one mutex, which also guards the flag that
// refuses a bind once the pipe is being ended. cccJobEnd frees the work before it ends the
// services, and then turns the final code into an exit code.
std::atomic<uint32_t> ThreadedChannels{0};

namespace {

// Constant-initialised, so the exit handler finds it whatever the order of
// static destruction.
constinit std::mutex pipe_name_mutex;
std::mutex &pipe_name_lock() { return pipe_name_mutex; }
char GlobalPipeName[kGlobalPipeNameSize] = "";

constexpr uint32_t kJobStartType = 0x30;
constexpr uint32_t kJobStartOptions = 0x4103;
constexpr uint32_t kTerminateOptions = 4;
constexpr uint32_t kMonitorThreadFlags = xcsCT_SERVICE | xcsCT_DETACHED;

// The monitor could not be started: the process runs on without a control
// pipe, which the operator has to know.
void report_monitor_not_started(uint32_t rc) {
  rrxERROR e{};
  std::memcpy(e.EyeCatcher, rrxERROR_EYECATCHER, 4);
  rrxError(&e, cccRC_CONTROL_PIPE, static_cast<int32_t>(rc), static_cast<int32_t>(rc), 0, nullptr, rrxLEN_STRING,
           "xcsCreateThread", 0, nullptr);
  rrxReportError(xcsIC_SYSTEM_SUBPOOL, &e, xcsDEST_DEFAULT);
}

void start_job_monitor(cccLISTENER_INFO_FN listener_info) {
  HTHREAD thread = 0;
  const uint32_t rc =
      xcsCreateThread(&thread, kMonitorThreadFlags, cccJobMonitor, reinterpret_cast<void *>(listener_info));
  if (ZVO_FAILED(rc)) report_monitor_not_started(rc);
}

}  // namespace

void set_global_pipe_name(const char *path) {
  std::lock_guard lock(pipe_name_lock());
  std::snprintf(GlobalPipeName, sizeof GlobalPipeName, "%s", path);
}

// Returns a copy made under the lock, because the buffer may change as soon as the lock is
// released.
std::string global_pipe_name() {
  std::lock_guard lock(pipe_name_lock());
  return GlobalPipeName;
}

// Removes the file only. The name is kept and a later bind is still allowed, unlike after
// end_global_pipe.
void remove_global_pipe() {
  std::lock_guard lock(pipe_name_lock());
  if (GlobalPipeName[0] != '\0') unlink(GlobalPipeName);
}

namespace {
bool pipe_ending = false;  // under pipe_name_lock()
}  // namespace

void end_global_pipe() {
  std::lock_guard lock(pipe_name_lock());
  // Set under the same lock as the unlink, so no bind through bind_global_pipe can follow and
  // leave a new pipe behind.
  pipe_ending = true;
  if (GlobalPipeName[0] != '\0') unlink(GlobalPipeName);
}

// bind_fn runs with the lock held, so it must not call the other pipe functions here: the mutex is
// not recursive. On false, bind_fn was not called and result is unchanged.
bool bind_global_pipe(int (*bind_fn)(void *), void *arg, int *result) {
  std::lock_guard lock(pipe_name_lock());
  if (pipe_ending) return false;
  *result = bind_fn(arg);
  return true;
}

}  // namespace zvo::comms

using namespace zvo::comms;

extern "C" ZVO_API uint32_t cccJobStart(uint32_t, uint32_t ThreadedChannelsArg, rrxERROR *pError, uint32_t ShowBanner,
                                        cccLISTENER_INFO_FN pListenerInfo, cccWORK **ppWork) {
  zvo::TraceGuard tg(frame::id(zvo::fn20::cccJobStart));
  try {
    std::memset(pError, 0, sizeof *pError);

    int32_t cc = 0;
    int32_t reason = 0;
    lpiQMUserInit(&cc, &reason);
    if (cc != KVCC_OK) {
      const uint32_t code = reason == KVRC_NOT_AUTHORIZED ? cccRC_NOT_AUTHORISED : cccRC_QM_USER_FAILED;
      rrxError(pError, code, cc, reason, 0, nullptr, 0, nullptr, 0, nullptr);
      return tg.exit(code);
    }

    alignas(8) char details[LPI_QM_DETAILS_LENGTH] = {};
    uint32_t rc = lpiObtainQMDetails(0, nullptr, nullptr, details);
    if (rc != 0) {
      record(pError, rc);
      return tg.exit(rc);
    }
    rc = xcsInitialize(kJobStartType, kJobStartOptions, "@SYSTEM", details, nullptr);
    // Only a failing code stops the start here, whereas any non-zero code from the calls before
    // and after it does.
    if (ZVO_FAILED(rc)) {
      record(pError, rc);
      return tg.exit(rc);
    }
    if (ShowBanner != 0) xcsDisplayCopyright();

    rc = cccAllocWork(pError, ppWork);
    if (rc != 0) return tg.exit(rc);

    // Registered before the monitor starts, so that a normal exit cleans up whatever pipe has been
    // named by then.
    std::atexit(cccExitHandler);
    // Stored before the monitor thread exists, so that thread can already see the value.
    ThreadedChannels.store(ThreadedChannelsArg);
    // The variable counts by being set, whatever its value, and only in a process without threaded
    // channels.
    if (ThreadedChannelsArg != 0 || std::getenv("KVNOMONITOR") == nullptr) start_job_monitor(pListenerInfo);
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

extern "C" ZVO_API uint32_t cccJobEnd(cccWORK **ppWork, uint32_t, uint32_t FinalCode) {
  try {
    {
      // The inner block ends the trace guard before the services are terminated.
      zvo::TraceGuard tg(frame::id(zvo::fn20::cccJobEnd));
      cccFreeWork(ppWork);
    }
    // Nothing is traced once the services are ended.
    xcsTerminate(xcsIC_SYSTEM_SUBPOOL, kTerminateOptions);
  }
  ZVO_BOUNDARY_CATCH((void)0)
  switch (ZVO_CLASS(FinalCode)) {
    // The exit code depends on the class alone and is worked out even if the clean-up above threw.
    case ZVO_CLASS_INFO: return 0;
    case ZVO_CLASS_WARNING: return 10;
    default: return 20;
  }
}

extern "C" ZVO_API void cccExitHandler(void) {
  try {
    end_global_pipe();
  }
  // An exception leaving an exit handler would terminate the process.
  ZVO_BOUNDARY_CATCH((void)0)
}

extern "C" ZVO_API void GetPipeName(int32_t ProcessId, char *pBuffer) {
  if (pBuffer == nullptr) return;
  // The caller's buffer must hold cccPIPE_NAME_SIZE bytes; a longer name is cut to fit.
  std::snprintf(pBuffer, cccPIPE_NAME_SIZE, cccPIPE_NAME_FORMAT, static_cast<long>(ProcessId));
}
