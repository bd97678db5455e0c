// The job monitor: serves the process's control pipe for stop, kill, end,
// listener-information, restart and debug requests from other processes.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lib/common/trace_guard.h"
#include "lib/comms/control_pipe.h"
#include "lib/comms/inspect.h"
#include "lib/comms/job.h"
#include "lib/comms/work.h"
#include "zvo/cs.h"
#include "zvo/trace.h"

namespace zvo::comms {
namespace {

constexpr uint16_t kComponent = 20;
constexpr uint32_t kFailureFunction = zvo::fn20::cccJobMonitor;  // failure records of the monitor
// How often the monitor looks for a work to park before it gives up.
constexpr int kKillWaitTries = 5;
// The listener's argument block of a restart.
constexpr size_t kRestartArgsMax = 256;
constexpr const char *kListenerProgram = "runkvlsr";

using WorkFn = bool (*)(cccWORK *);

class Monitor {
 public:
  explicit Monitor(cccLISTENER_INFO_FN callback) : callback_(callback) {
    init_work(&work_);
    work_.pThreadEntry = xihGetThreadEntry();
  }

  [[noreturn]] void run();

 private:
  [[noreturn]] void fail(uint32_t code, int err, const char *call);
  bool start();
  void serve(int sock);
  // Answers one request; false when the connection is to be closed.
  bool dispatch(int sock, cccPROCESS_MSG &msg, uint32_t count);
  void reply(int sock, uint16_t command, uint32_t rc);
  uint32_t kill_work(uint32_t token);
  void restart_listener();
  [[noreturn]] void end_process();

  cccLISTENER_INFO_FN callback_;
  cccWORK work_;
  HSUBPOOL subpool_ = xcsIC_NULL_SUBPOOL;
  bool initialised_ = false;
  int listener_ = -1;
};

// Tokens of a stop or kill request: Count of them, but never more than the
// message holds.
uint32_t request_count(const cccPROCESS_MSG &msg, uint32_t length) {
  int32_t count = msg.Body.Works.Count;
  if (count <= 0 || length < 16) return 0;
  uint32_t fits = (length - 16) / 4;
  uint32_t n = static_cast<uint32_t>(count);
  if (n > fits) n = fits;
  if (n > cccPC_MAX_WORKS) n = cccPC_MAX_WORKS;
  return n;
}

bool transient_accept_error(int err) {
  switch (err) {
    case EINTR:
    case ECONNABORTED:
    case EPROTO:
    case EPERM:
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ENETDOWN:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ENONET:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Asks the conversation of a work's session to stop: the transport ends its
// current and further operations.
void stop_conversation(cccWORK *work) {
  RSES *sess = std::atomic_ref<RSES *>(work->pSess).load();
  SessionInfo s = session_info(sess);
  if (!s.has_session || s.conv == nullptr || !view_conv(s.conv)) return;
  std::atomic_ref<uint32_t>(s.conv->ConvOptions).fetch_or(ccxOPT_STOP);
}

std::string session_channel_name(const cccWORK *work) {
  SessionInfo s = session_info(std::atomic_ref<RSES *>(const_cast<cccWORK *>(work)->pSess).load());
  return s.has_def ? field_chars(s.ChannelName, sizeof s.ChannelName) : std::string();
}

}  // namespace

void Monitor::run() {
  if (!start()) fail(work_.ErrorBlock.RetCode, 0, nullptr);
  for (;;) {
    int sock = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (sock < 0) {
      int e = errno;
      if (transient_accept_error(e)) {
        // Out of descriptors or a connection that went away: the next
        // connection may well be served.
        if (e != EINTR && e != ECONNABORTED) xcsUSleep(100000);
        continue;
      }
      if (xtrOn()) xtr_text("accept() failed errno = %d\n", e);
      fail(cccRC_CONTROL_PIPE, e, "accept");
    }
    PeerCredentials peer;
    if (!peer_credentials(sock, peer) || !peer_acceptable(peer)) {
      close(sock);
      continue;
    }
    set_timeout(sock, SO_SNDTIMEO, kPipeSendTimeoutMs);
    serve(sock);
    close(sock);
  }
}

bool Monitor::start() {
  uint32_t rc = xcsInitialize(0x30, 0x8000, nullptr, nullptr, &subpool_);
  if (ZVO_FAILED(rc)) {
    rrxError(&work_.ErrorBlock, rc, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    return false;
  }
  initialised_ = true;
  int32_t pid = 0;
  uint32_t len = sizeof pid;
  if (ZVO_FAILED(xcsQueryValueForSubpool(xcsIC_SYSTEM_SUBPOOL, xcsQV_PROCESS_ID, &pid, &len))) pid = getpid();
  char name_buffer[kGlobalPipeNameSize] = {};
  GetPipeName(pid, name_buffer);
  set_global_pipe_name(name_buffer);
  const char *name = name_buffer;
  if (xtrOn()) xtr_text("PipeName = %s", name);
  (void)unlink(name);

  auto setup_failed = [&](const char *call, int e) {
    rrxError(&work_.ErrorBlock, cccRC_CONTROL_PIPE, e, e, 0, nullptr, rrxLEN_STRING, call, rrxLEN_BRACKETS, name);
    return false;
  };
  listener_ = retry_interrupted([] { return socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0); });
  if (listener_ < 0) {
    int e = errno;
    if (xtrOn()) xtr_text("socket('%s') errno = %d\n", name, e);
    return setup_failed("socket", e);
  }
  int one = 1;
  if (setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0 && xtrOn())
    xtr_text("setsockopt(SO_REUSEADDR) not supported.");
  struct sockaddr_un addr;
  const socklen_t alen = pipe_address(name, addr);
  struct BindArgs {
    int fd;
    struct sockaddr_un *addr;
    socklen_t len;
    int err;
  } args{listener_, &addr, alen, 0};
  int bound = -1;
  const bool bind_tried = bind_global_pipe(
      [](void *p) {
        auto *a = static_cast<BindArgs *>(p);
        const int r = retry_interrupted([&] { return bind(a->fd, reinterpret_cast<struct sockaddr *>(a->addr), a->len); });
        a->err = errno;
        return r;
      },
      &args, &bound);
  if (!bind_tried) {
    // The process is ending: no pipe, and nothing to report.
    close(listener_);
    listener_ = -1;
    return false;
  }
  if (bound != 0) {
    int e = args.err;
    if (xtrOn()) xtr_text("bind() errno = %d\n", e);
    return setup_failed("bind", e);
  }
  // Owner and group may connect; who may talk is decided by credentials.
  (void)chmod(name, 0660);
  if (retry_interrupted([&] { return listen(listener_, 5); }) != 0) {
    int e = errno;
    if (xtrOn()) xtr_text("listen() errno = %d\n", e);
    return setup_failed("listen", e);
  }
  return true;
}

void Monitor::fail(uint32_t code, int err, const char *call) {
  rrxERROR &eb = work_.ErrorBlock;
  if (call != nullptr)
    rrxError(&eb, code, err, err, 0, nullptr, rrxLEN_STRING, call, rrxLEN_BRACKETS, global_pipe_name().c_str());
  if (eb.RetCode != 0) {
    code = eb.RetCode;
    rrxMSG_INSERTS ins{};
    std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
    ins.Int1 = static_cast<uint32_t>(eb.rc1);
    ins.Int2 = static_cast<uint32_t>(eb.rc2);
    std::string t1 = field_chars(eb.Comment1, sizeof eb.Comment1);
    std::string t2 = field_chars(eb.Comment2, sizeof eb.Comment2);
    std::string t3 = field_chars(eb.Comment3, sizeof eb.Comment3);
    ins.pText1 = t1.c_str();
    ins.pText2 = t2.c_str();
    ins.pText3 = t3.c_str();
    rrxReportError(xcsIC_SYSTEM_SUBPOOL, &eb, xcsDEST_DEFAULT);
    xcsPRDC(kComponent, kFailureFunction, 0, code, ins, nullptr, 0);
  }
  if (initialised_) xcsTerminate(subpool_, 4);
  if (listener_ >= 0) close(listener_);
  remove_global_pipe();
  xcsExitThread(0);
}

void Monitor::reply(int sock, uint16_t command, uint32_t rc) {
  cccPROCESS_MSG r{};
  r.Command = command;
  r.RetCode = rc;
  r.Qualifier = cccPQ_MONITOR;
  // A failed reply shows in the next receive, which closes the connection.
  (void)cccProcessSend(sock, &r, cccPROCESS_MSG_HEADER, nullptr);
}

void Monitor::serve(int sock) {
  for (;;) {
    cccPROCESS_MSG msg{};
    uint32_t count = 0;
    if (receive_message(sock, &msg, cccPROCESS_MSG_MAX, &count, kPipeReceiveTimeoutMs) != 0 ||
        count < cccPROCESS_MSG_HEADER)
      return;
    if (!dispatch(sock, msg, count)) return;
  }
}

bool Monitor::dispatch(int sock, cccPROCESS_MSG &msg, uint32_t count) {
  const auto command = static_cast<int16_t>(msg.Command);
  switch (command) {
    case cccPC_STOP: {
      uint32_t n = request_count(msg, count);
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t token = msg.Body.Works.WorkAddr[i];
        // The chain's lock is held while the work is touched, so its owner
        // cannot free it meanwhile.
        find_work_if([token](cccWORK *w) {
          if (w->WorkToken != token) return false;
          stop_conversation(w);
          return true;
        });
      }
      reply(sock, cccPC_STOP + 1, 0);
      return true;
    }
    case cccPC_LISTENER_INFO:
      if (callback_ != nullptr && callback_(sock) == 0) return true;
      reply(sock, cccPC_LISTENER_INFO + 1, cccRC_NO_LISTENER_INFO);
      return true;
    case cccPC_END:
      if (listener_ >= 0) close(listener_);
      listener_ = -1;
      remove_global_pipe();
      reply(sock, cccPC_END + 1, 0);
      xcsSleep(1);
      end_process();
    case cccPC_DEBUG:
      reply(sock, cccPC_DEBUG + 1, rriDebugProcess(sock, &msg));
      return true;
    case cccPC_KILL: {
      uint32_t n = request_count(msg, count);
      uint32_t rc = 0;
      for (uint32_t i = 0; i < n; ++i) {
        uint32_t r = kill_work(msg.Body.Works.WorkAddr[i]);
        if (rc == 0) rc = r;
      }
      if (ThreadedChannels.load() == 0) {
        reply(sock, cccPC_KILL + 1, 0);
        xcsSleep(1);
        end_process();
      }
      reply(sock, cccPC_KILL + 1, rc);
      return true;
    }
    case cccPC_RESTART_LISTENER:
      reply(sock, cccPC_RESTART_LISTENER + 1, 0);
      restart_listener();
      return true;
    default:
      reply(sock, msg.Command, cccRC_BAD_BLOCK);
      return true;
  }
}

// Kill is cooperative: the work's conversation is stopped and its
// KillRequested set, so that its thread parks at its next conversation
// call. A parked thread holds no lock another process waits for, and only
// then is it ended. A work whose owner ended meanwhile needs no kill.
uint32_t Monitor::kill_work(uint32_t token) {
  bool found = false;
  find_work_if([&](cccWORK *w) {
    if (w->WorkToken != token) return false;
    found = true;
    std::atomic_ref<uint32_t>(w->KillRequested).store(1);
    stop_conversation(w);
    return true;
  });
  if (!found) return 0;
  for (int tries = 0;; ++tries) {
    bool gone = true, parked = false, debug = false;
    std::string channel;
    uint32_t thread = 0;
    find_work_if([&](cccWORK *w) {
      if (w->WorkToken != token) return false;
      gone = false;
      uint32_t flags = std::atomic_ref<uint32_t>(w->WorkFlags).load();
      parked = (flags & cccWF_WAIT_KILL) != 0;
      debug = (flags & cccWF_DEBUG) != 0 && (std::atomic_ref<uint32_t>(w->DebugOptions).load() & 0x01u) != 0;
      if (auto t = view_thread(w->pThreadEntry)) thread = t->ThreadNumber;
      if (!parked) channel = session_channel_name(w);
      return true;
    });
    if (gone) return 0;
    if (parked) {
      if (ThreadedChannels.load() == 0) return 0;
      if (thread != 0) {
        xcsKillThread(thread);
        threads_killed.store(1);
      }
      return 0;
    }
    if (tries == kKillWaitTries) return cccRC_KILL_FAILED;
    if (xtrOn()) xtr_text("Waiting for '%.20s' to be killable", channel.c_str());
    if (debug) {
      std::printf("Waiting for '%.20s' to be killable", channel.c_str());
      std::fflush(stdout);
    }
    xcsSleep(1);
  }
}

void Monitor::restart_listener() {
  const char *env = std::getenv("DZO_RESTART_LISTENER");
  bool restart;
  if (env == nullptr) {
    restart = threads_killed.load() != 0;
  } else {
    switch (env[0]) {
      case 'Y':
      case 'y':
        restart = true;
        break;
      case 'K':
      case 'k':
        restart = threads_killed.load() != 0;
        break;
      default:
        restart = false;
    }
  }
  if (!restart) return;

  auto show = [](uint32_t code, uint32_t int1 = 0) {
    rrxMSG_INSERTS ins{};
    std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
    ins.Int1 = int1;
    xcsDisplayMessageForSubpool(xcsIC_SYSTEM_SUBPOOL, code, ins, xcsDEST_DEFAULT);
  };
  char dir[129] = {};
  uint32_t len = 128;
  uint32_t rc = xcsQueryValueForSubpool(xcsIC_SYSTEM_SUBPOOL, xcsQV_PROGRAM_DIR, dir, &len);
  if (ZVO_FAILED(rc)) {
    show(rc);
    return;
  }
  dir[len < 128 ? len : 128] = '\0';
  if (char *blank = std::strchr(dir, ' ')) *blank = '\0';
  std::string program = dir[0] != '\0' ? std::string(dir) + "/" + kListenerProgram : kListenerProgram;

  // The listener's own command line, each argument with its zero, then one
  // more zero. One that does not fit is not cut short: a shortened command
  // line could start a different listener.
  std::string args;
  for (int32_t i = 0; i < SaveArgc && SaveArgv != nullptr && SaveArgv[i] != nullptr; ++i) {
    args.append(SaveArgv[i]);
    args.push_back('\0');
  }
  args.push_back('\0');
  if (args.size() > kRestartArgsMax) {
    show(cccRC_INTERNAL_MESSAGE, cccRC_BAD_BLOCK);
    return;
  }
  int32_t pid = 0;
  rc = xcsExecProgram(program.c_str(), 2, args.data(), nullptr, 1, 0, &pid);
  if (rc == 0) end_process();
  show(rc);
}

void Monitor::end_process() {
  // Static destructors would run under the feet of the channel threads
  // still running; remove the pipe and leave at once.
  if (listener_ >= 0) close(listener_);
  remove_global_pipe();
  std::fflush(nullptr);
  _exit(4);
}

}  // namespace zvo::comms

extern "C" ZVO_API void cccJobMonitor(void *callback) {
  using namespace zvo::comms;
  zvo::TraceGuard tg(zvo::traceId(kPipeComponent, zvo::fn20::cccJobMonitor));
  // The monitor never returns; a thread end unwinds through here.
  Monitor monitor(reinterpret_cast<cccLISTENER_INFO_FN>(callback));
  monitor.run();
}
