// The control pipe between real processes: a child process serves its pipe
// with the job monitor and runs channel-like work; this process stops,
// kills, questions and ends it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/common/fields.h"
#include "lib/comms/control_pipe.h"
#include "lib/comms/job.h"
#include "tests/lib/comms/frame_support.h"
#include "tests/lib/comms/pipe_support.h"
#include "zvo/channel.h"
#include "zvo/comms.h"
#include "zvo/cs.h"
#include "zvo/trace.h"

namespace {

using Lines = std::vector<std::string>;

std::string pipe_path(pid_t pid) {
  char name[64];
  GetPipeName(pid, name);
  return name;
}

// --- The child's side ---------------------------------------------------

// A transport whose receive blocks until the conversation is stopped, as
// the real transports end their operations on a stop.
uint32_t stoppable_receive(cccWORK *, ccxCONV *conv, uint32_t *length, void **buffer, uint32_t *) {
  while ((std::atomic_ref<uint32_t>(conv->ConvOptions).load() & ccxOPT_STOP) == 0) usleep(10000);
  *length = 0;
  *buffer = nullptr;
  return ccxRC_RECEIVE_FAILED;
}
uint32_t quiet_send(cccWORK *, ccxCONV *, uint32_t, void *, uint32_t *) { return 0; }

// A session whose conversation waits in its receive for a stop.
struct Session : pipe_test::FakeSession {
  explicit Session(const char *channel) : FakeSession(channel) {
    conv.Transport.Receive = stoppable_receive;
    conv.Transport.Send = quiet_send;
  }
};

void say(int fd, char what) { (void)!write(fd, &what, 1); }

// Runs like a channel instance: a work with a session, a receive that
// waits for the partner, then a send. Reports on fd: the work token, then
// 'R' when the receive ended, 'E' when the send returned, 'U' when the
// frame is left, by a return or by the thread's end.
struct ChannelArgs {
  int fd;
  const char *channel;
};
void channel_body(void *arg) {
  auto *a = static_cast<ChannelArgs *>(arg);
  rrxERROR e{};
  cccWORK *work = nullptr;
  if (cccAllocWork(&e, &work) != 0) return;
  auto session = std::make_unique<Session>(a->channel);
  work->pSess = reinterpret_cast<RSES *>(session->block);
  std::memset(work->QMName, ' ', 48);
  std::memcpy(work->QMName, "QMCHILD", 7);
  (void)!write(a->fd, &work->WorkToken, sizeof work->WorkToken);
  struct Unwound {
    int fd;
    ~Unwound() { say(fd, 'U'); }
  } unwound{a->fd};
  uint32_t retry = 0, length = 0;
  void *buffer = nullptr;
  ccxReceive(work, &session->conv, &length, &buffer, &retry);
  say(a->fd, 'R');
  unsigned char segment[28] = {};
  ccxSend(work, &session->conv, sizeof segment, segment, &retry);
  say(a->fd, 'E');
  work->pSess = nullptr;
  cccFreeWork(&work);
}

// A channel thread busy outside any conversation call: it never parks.
void busy_body(void *arg) {
  auto *a = static_cast<ChannelArgs *>(arg);
  rrxERROR e{};
  cccWORK *work = nullptr;
  if (cccAllocWork(&e, &work) != 0) return;
  (void)!write(a->fd, &work->WorkToken, sizeof work->WorkToken);
  struct Unwound {
    int fd;
    ~Unwound() { say(fd, 'U'); }
  } unwound{a->fd};
  for (;;) usleep(10000);
}

// A listener's answer to a listener query: its queue-manager name.
uint32_t listener_answer(int32_t sock) {
  cccPROCESS_MSG reply{};
  reply.Command = cccPC_LISTENER_INFO + 1;
  reply.Qualifier = cccPQ_LISTENER_INFO;
  std::memset(reply.Body.ListenerInfo.QMName, ' ', 48);
  std::string name = "QMPIPE" + std::to_string(getpid());
  std::memcpy(reply.Body.ListenerInfo.QMName, name.data(), name.size());
  return cccProcessSend(sock, &reply, cccPROCESS_MSG_HEADER + sizeof(ccxLISTENER_INFO), nullptr) == 0 ? 0 : 1;
}

struct ChildOptions {
  bool threaded = true;
  bool channel = false;         // a channel thread (threaded) or the main thread (not)
  bool busy = false;            // the channel thread never parks
  const char *name = nullptr;   // process name
  cccLISTENER_INFO_FN listener = nullptr;
  std::function<void()> setup;  // before the monitor starts
};
ChildOptions channel_child(bool threaded) {
  ChildOptions o;
  o.threaded = threaded;
  o.channel = true;
  return o;
}
ChildOptions named_child(const char *name, cccLISTENER_INFO_FN listener = nullptr,
                         std::function<void()> setup = nullptr) {
  ChildOptions o;
  o.name = name;
  o.listener = listener;
  o.setup = std::move(setup);
  return o;
}

// --- The parent's side ---------------------------------------------------

class ControlPipe : public frame_test::DataRoot {
 protected:
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      unlink(pipe_path(pid).c_str());
    }
    if (report_[0] >= 0) close(report_[0]);
    frame_test::DataRoot::TearDown();
  }

  // Starts the child; returns when its control pipe answers.
  pid_t start(ChildOptions o) {
    if (report_[0] < 0) {
      EXPECT_EQ(pipe(report_), 0);
    }
    pid_t pid = fork();
    if (pid == 0) {
      close(report_[0]);
      if (o.name != nullptr) prctl(PR_SET_NAME, o.name);
      if (o.setup) o.setup();
      zvo::comms::ThreadedChannels.store(o.threaded ? 1 : 0);
      HTHREAD h = 0;
      if (xcsCreateThread(&h, xcsCT_SERVICE | xcsCT_DETACHED, cccJobMonitor, reinterpret_cast<void *>(o.listener)) !=
          0)
        _exit(90);
      static ChannelArgs args;
      args = {report_[1], "TO.PARENT"};
      if (o.channel && o.threaded) {
        HTHREAD t = 0;
        if (xcsCreateThread(&t, xcsCT_DETACHED, o.busy ? busy_body : channel_body, &args) != 0) _exit(91);
      } else if (o.channel) {
        channel_body(&args);
      }
      for (;;) pause();
    }
    close(report_[1]);
    report_[1] = -1;
    children_.push_back(pid);
    for (int i = 0; i < 2000; ++i) {
      int32_t sock = -1;
      if (cccProcessConnect(pid, &sock) == 0) {
        cccProcessDisconnect(sock);
        return pid;
      }
      usleep(10000);
    }
    ADD_FAILURE() << "control pipe of " << pid << " never answered";
    return pid;
  }

  // The next report of the child, waiting at most a minute.
  bool next(void *out, size_t n) {
    size_t got = 0;
    while (got < n) {
      struct pollfd p {report_[0], POLLIN, 0};
      if (poll(&p, 1, 60000) <= 0) return false;
      ssize_t r = ::read(report_[0], static_cast<char *>(out) + got, n - got);
      if (r <= 0) return false;
      got += static_cast<size_t>(r);
    }
    return true;
  }
  char next_mark() {
    char c = 0;
    return next(&c, 1) ? c : '\0';
  }
  bool mark_waiting() {
    struct pollfd p {report_[0], POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  uint32_t token() {
    uint32_t t = 0;
    EXPECT_TRUE(next(&t, sizeof t));
    return t;
  }
  int exit_code(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    children_.erase(std::remove(children_.begin(), children_.end(), pid), children_.end());
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
  }

  // One request on a connection of its own; the reply, or Command 0.
  cccPROCESS_MSG ask(pid_t pid, cccPROCESS_MSG m, uint32_t length, Lines *output = nullptr) {
    int32_t sock = -1;
    cccPROCESS_MSG reply{};
    if (cccProcessConnect(pid, &sock) != 0) return reply;
    EXPECT_EQ(cccProcessSend(sock, &m, length, nullptr), 0);
    for (;;) {
      uint32_t n = 0;
      if (cccProcessReceive(sock, &reply, cccPROCESS_MSG_MAX, &n) != 0) {
        reply = cccPROCESS_MSG{};
        break;
      }
      if (reply.Command != cccPC_DEBUG_OUTPUT) break;
      if (output != nullptr) output->emplace_back(reply.Body.Text);
    }
    cccProcessDisconnect(sock);
    return reply;
  }
  static cccPROCESS_MSG plain(uint16_t command) {
    cccPROCESS_MSG m{};
    m.Command = command;
    return m;
  }

  int report_[2] = {-1, -1};
  std::vector<pid_t> children_;
};

TEST_F(ControlPipe, StopEndsABlockedReceive) {
  pid_t pid = start(channel_child(true));
  uint32_t t = token();
  uint32_t target = static_cast<uint32_t>(pid);
  EXPECT_EQ(cccJobKill(&target, 0, 0, t, nullptr), 0u);
  EXPECT_EQ(next_mark(), 'R');
  EXPECT_EQ(next_mark(), 'E');
  EXPECT_EQ(next_mark(), 'U');
  // The work is gone: a second stop touches nothing and is still answered.
  EXPECT_EQ(cccJobKill(&target, 0, 0, t, nullptr), 0u);
}

TEST_F(ControlPipe, KillEndsAParkedThreadAndTheProcessGoesOn) {
  pid_t pid = start(channel_child(true));
  uint32_t t = token();
  uint32_t target = static_cast<uint32_t>(pid);
  EXPECT_EQ(cccJobKill(&target, 1, 0, t, nullptr), 0u);
  EXPECT_EQ(next_mark(), 'R');
  // Ended where it parked, in the send: it never came back from it.
  EXPECT_EQ(next_mark(), 'U');
  EXPECT_EQ(ask(pid, plain(2), 12).Command, 2);
  EXPECT_TRUE(std::filesystem::exists(pipe_path(pid)));
}

TEST_F(ControlPipe, KillOfAThreadThatDoesNotParkFailsAndLeavesItRunning) {
  ChildOptions o = channel_child(true);
  o.busy = true;
  pid_t pid = start(o);
  uint32_t t = token();
  uint32_t target = static_cast<uint32_t>(pid);
  EXPECT_EQ(cccJobKill(&target, 1, 0, t, nullptr), cccRC_KILL_FAILED);
  EXPECT_FALSE(mark_waiting());
  EXPECT_EQ(ask(pid, plain(2), 12).Command, 2);
}

TEST_F(ControlPipe, KillOfAnUnthreadedProcessEndsItWithCodeFour) {
  pid_t pid = start(channel_child(false));
  uint32_t t = token();
  uint32_t target = static_cast<uint32_t>(pid);
  EXPECT_EQ(cccJobKill(&target, 1, 0, t, nullptr), 0u);
  EXPECT_EQ(exit_code(pid), 4);
  EXPECT_FALSE(std::filesystem::exists(pipe_path(pid)));
}

TEST_F(ControlPipe, EndRequestEndsTheProcess) {
  pid_t pid = start(ChildOptions{});
  cccPROCESS_MSG r = ask(pid, plain(cccPC_END), 12);
  EXPECT_EQ(r.Command, cccPC_END + 1);
  EXPECT_EQ(r.RetCode, 0u);
  EXPECT_EQ(r.Qualifier, cccPQ_MONITOR);
  EXPECT_EQ(exit_code(pid), 4);
  EXPECT_FALSE(std::filesystem::exists(pipe_path(pid)));
}

TEST_F(ControlPipe, APipeThatCannotBeBoundIsReportedAndTheProcessGoesOn) {
  // Something else in the pipe's place: the monitor ends, the process not.
  pid_t pid = fork();
  if (pid == 0) {
    // A process of the same pid killed earlier may have left its pipe.
    unlink(pipe_path(getpid()).c_str());
    mkdir(pipe_path(getpid()).c_str(), 0700);
    HTHREAD h = 0;
    xcsCreateThread(&h, xcsCT_SERVICE | xcsCT_DETACHED, cccJobMonitor, nullptr);
    for (;;) pause();
  }
  children_.push_back(pid);
  const std::string log = "errors/DZOERR01.LOG";
  // The message and the failure record are written one after the other:
  // wait for both.
  auto recorded = [this] {
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(root_ / "errors", ec))
      if (e.path().extension() == ".FDC") return true;
    return false;
  };
  for (int i = 0; i < 1000 && (read(log).find("DZO9213") == std::string::npos || !recorded()); ++i) usleep(10000);
  const std::string text = read(log);
  EXPECT_NE(text.find("DZO9213"), std::string::npos) << text;
  EXPECT_NE(text.find("bind failed with"), std::string::npos) << text;
  EXPECT_NE(text.find("(" + pipe_path(pid) + ")"), std::string::npos) << text;
  EXPECT_TRUE(recorded());
  EXPECT_EQ(kill(pid, 0), 0);
  rmdir(pipe_path(pid).c_str());
}

TEST_F(ControlPipe, MalformedMessagesCloseOrAnswerAndTheMonitorGoesOn) {
  pid_t pid = start(named_child(nullptr, nullptr, [] { setenv("DZO_RESTART_LISTENER", "N", 1); }));
  struct Case {
    int16_t length;   // written into Length
    uint32_t send;    // bytes actually sent
    bool answered;
  };
  const Case cases[] = {{11, 12, false}, {453, 12, false}, {-1, 12, false}, {0, 12, false}};
  for (const auto &c : cases) {
    int32_t sock = -1;
    ASSERT_EQ(cccProcessConnect(pid, &sock), 0);
    unsigned char bytes[452] = {};
    std::memcpy(bytes, &c.length, 2);
    bytes[2] = cccPC_STOP;
    ASSERT_EQ(writen(sock, bytes, static_cast<int32_t>(c.send)), static_cast<int32_t>(c.send));
    cccPROCESS_MSG reply{};
    uint32_t n = 0;
    EXPECT_EQ(cccProcessReceive(sock, &reply, cccPROCESS_MSG_MAX, &n), -1) << c.length;
    cccProcessDisconnect(sock);
  }
  // Not a request: answered with its own code.
  cccPROCESS_MSG r = ask(pid, plain(2), 12);
  EXPECT_EQ(r.Command, 2);
  EXPECT_EQ(r.RetCode, cccRC_BAD_BLOCK);
  EXPECT_EQ(r.Length, 12);
  // Stops with counts that take no work, or more than the message holds.
  for (int32_t count : {0, 2, 500, -3}) {
    cccPROCESS_MSG m = plain(cccPC_STOP);
    m.Qualifier = cccPQ_MONITOR;
    m.Body.Works.Count = count;
    for (auto &a : m.Body.Works.WorkAddr) a = 0xDEAD0000u;
    cccPROCESS_MSG s = ask(pid, m, cccPROCESS_MSG_MAX);
    EXPECT_EQ(s.Command, cccPC_STOP + 1) << count;
    EXPECT_EQ(s.RetCode, 0u) << count;
  }
  // Two requests on one connection.
  int32_t sock = -1;
  ASSERT_EQ(cccProcessConnect(pid, &sock), 0);
  for (uint16_t command : {uint16_t{2}, uint16_t{cccPC_RESTART_LISTENER}}) {
    cccPROCESS_MSG m = plain(command);
    ASSERT_EQ(cccProcessSend(sock, &m, 12, nullptr), 0);
    cccPROCESS_MSG reply{};
    uint32_t n = 0;
    ASSERT_EQ(cccProcessReceive(sock, &reply, cccPROCESS_MSG_MAX, &n), 0);
    EXPECT_EQ(reply.Command, command == 2 ? 2 : command + 1);
  }
  cccProcessDisconnect(sock);
}

TEST_F(ControlPipe, HalfAHeaderDoesNotHoldUpAStop) {
  pid_t pid = start(channel_child(true));
  uint32_t t = token();
  int32_t stuck = -1;
  ASSERT_EQ(cccProcessConnect(pid, &stuck), 0);
  ASSERT_EQ(writen(stuck, "\x0c\x00\x01", 3), 3);
  uint32_t target = static_cast<uint32_t>(pid);
  EXPECT_EQ(cccJobKill(&target, 0, 0, t, nullptr), 0u);
  EXPECT_EQ(next_mark(), 'R');
  cccProcessDisconnect(stuck);
}

TEST_F(ControlPipe, DebugRequestFromAnotherProcess) {
  pid_t pid = start(channel_child(true));
  uint32_t t = token();
  cccPROCESS_MSG m = plain(cccPC_DEBUG);
  m.Body.Debug.DebugCommand = rriDBG_IDENTITY;
  m.Body.Debug.OutputFlags = rriDBGO_REQUESTER;
  m.Body.Debug.Thread = -1;
  m.Body.Debug.FilterFlags = rriDBGF_CHANNEL;
  std::memcpy(m.Body.Debug.ChannelName, "TO.*", 4);
  Lines lines;
  cccPROCESS_MSG r = ask(pid, m, cccPROCESS_MSG_MAX, &lines);
  EXPECT_EQ(r.Command, cccPC_DEBUG + 1);
  EXPECT_EQ(r.RetCode, 0u);
  ASSERT_EQ(lines.size(), 1u);
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "%5d.", static_cast<int>(pid));
  EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("Qm[QMCHILD"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("Chl[TO.PARENT"), std::string::npos) << lines[0];

  // Debug switched on for the channel's work, seen in the next identity
  // request's filter through the work's flags.
  m.Body.Debug.DebugCommand = rriDBG_DEBUG_ON;
  m.Body.Debug.Value = 0x01;
  EXPECT_EQ(ask(pid, m, cccPROCESS_MSG_MAX).RetCode, 0u);
  uint32_t target = static_cast<uint32_t>(pid);
  EXPECT_EQ(cccJobKill(&target, 0, 0, t, nullptr), 0u);
  EXPECT_EQ(next_mark(), 'R');
}

TEST_F(ControlPipe, ClientRefusesAServerThatIsNotTheProcessItMeant) {
  // A process without a control pipe, whose pipe path this process takes.
  pid_t victim = fork();
  if (victim == 0) {
    for (;;) pause();
  }
  children_.push_back(victim);
  const std::string path = pipe_path(victim);
  // A process killed long ago under the same pid may have left its pipe.
  ::unlink(path.c_str());
  int server = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr;
  socklen_t len = zvo::comms::pipe_address(path.c_str(), addr);
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&addr), len), 0);
  ASSERT_EQ(listen(server, 5), 0);
  std::atomic<size_t> received{0};
  std::thread fake([&] {
    for (int i = 0; i < 2; ++i) {
      int c = accept(server, nullptr, nullptr);
      if (c < 0) return;
      char buf[512];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) received += static_cast<size_t>(n);
      close(c);
    }
  });
  int32_t sock = -1;
  EXPECT_EQ(cccProcessConnect(victim, &sock), EPERM);
  uint32_t target = static_cast<uint32_t>(victim);
  EXPECT_EQ(cccJobKill(&target, 1, 0, 1234, nullptr), cccRC_PROCESS_UNREACHABLE);
  fake.join();
  EXPECT_EQ(received.load(), 0u);
  close(server);
  unlink(path.c_str());
  EXPECT_EQ(cccJobKill(&target, 0, 0, 0, nullptr), cccRC_PROCESS_UNREACHABLE);
}

// Runs in a child of another user: connects to the pipe and sends a stop;
// exit code 0 when it was answered, 1 when the connection was closed
// without one, 2 when it could not connect.
int foreign_stop(pid_t target, uid_t uid, uint16_t command = cccPC_STOP, Lines *out = nullptr) {
  int fds[2];
  if (pipe(fds) != 0) return 99;
  pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    if (setgid(uid) != 0 || setuid(uid) != 0) _exit(98);
    int32_t sock = -1;
    // The check of the server is the client's own: root is trusted.
    if (cccProcessConnect(target, &sock) != 0) _exit(2);
    cccPROCESS_MSG m{};
    m.Command = command;
    if (command == cccPC_DEBUG) {
      m.Body.Debug.DebugCommand = rriDBG_STORAGE;
      m.Body.Debug.OutputFlags = rriDBGO_REQUESTER;
      m.Body.Debug.Thread = -1;
      m.Body.Debug.Value = 16;
      m.Body.Debug.Length = 4;
    }
    if (cccProcessSend(sock, &m, command == cccPC_DEBUG ? cccPROCESS_MSG_MAX : 12, nullptr) != 0) _exit(1);
    for (;;) {
      cccPROCESS_MSG reply{};
      uint32_t n = 0;
      if (cccProcessReceive(sock, &reply, cccPROCESS_MSG_MAX, &n) != 0) _exit(1);
      if (reply.Command == cccPC_DEBUG_OUTPUT) {
        std::string line = std::string(reply.Body.Text) + "\n";
        (void)!write(fds[1], line.data(), line.size());
        continue;
      }
      std::string rc = "rc=" + std::to_string(reply.RetCode) + "\n";
      (void)!write(fds[1], rc.data(), rc.size());
      _exit(0);
    }
  }
  close(fds[1]);
  std::string text;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (out != nullptr) {
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out->push_back(line);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

constexpr uid_t kOtherUser = 65534;

TEST_F(ControlPipe, APeerOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  pid_t pid = start(ChildOptions{});
  // The file's mode keeps others out; opened up, the credentials still do.
  EXPECT_EQ(foreign_stop(pid, kOtherUser), 2);
  ASSERT_EQ(chmod(pipe_path(pid).c_str(), 0666), 0);
  EXPECT_EQ(foreign_stop(pid, kOtherUser), 1);
  EXPECT_EQ(ask(pid, plain(2), 12).Command, 2);
}

TEST_F(ControlPipe, TheProductGroupIsAdmittedButSeesNoMemory) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  write("groups", "zvo:x:" + std::to_string(kOtherUser + 7) + ":nobody\n");
  pid_t pid = start(ChildOptions{});
  ASSERT_EQ(chmod(pipe_path(pid).c_str(), 0666), 0);
  EXPECT_EQ(foreign_stop(pid, kOtherUser), 0);
  Lines lines;
  EXPECT_EQ(foreign_stop(pid, kOtherUser, cccPC_DEBUG, &lines), 0);
  char expected[64];
  std::snprintf(expected, sizeof expected, "%5d: Storage dump not authorised", static_cast<int>(pid));
  EXPECT_EQ(lines, (Lines{expected, "rc=" + std::to_string(cccRC_BAD_DEBUG_OPTIONS)}));
}

// --- Listeners -------------------------------------------------------------

std::vector<std::string> seen_listeners;
std::string own_listener;  // only this one is sent a further request
uint32_t note_listener(cccWORK *, ccxLISTENER_INFO *info, int32_t sock, uint32_t value) {
  const std::string name = zvo::field_text(info->QMName, 48);
  seen_listeners.push_back(name + "/" + std::to_string(value));
  if (name != own_listener) return 0;
  // The connection is still open for a further request.
  cccPROCESS_MSG m{};
  m.Command = cccPC_RESTART_LISTENER;
  m.Qualifier = cccPQ_RESTART_LISTENER;
  if (cccProcessSend(sock, &m, 12, nullptr) != 0) return 1;
  cccPROCESS_MSG reply{};
  uint32_t n = 0;
  if (cccProcessReceive(sock, &reply, cccPROCESS_MSG_MAX, &n) != 0) return 2;
  return reply.Command == cccPC_RESTART_LISTENER + 1 ? 0 : 3;
}

TEST(ListenerQuery, ProcessNamesRunToTheLastParenthesis) {
  struct Case {
    const char *stat;
    bool ok;
    int32_t pid;
    const char *name;
  };
  const Case cases[] = {
      {"123 (runkvlsr) S 1 2 3", true, 123, "runkvlsr"},
      {"77 (a) (b) x) R 0", true, 77, "a) (b) x"},
      {"9 () S", true, 9, ""},
      {"(x) S", false, 0, ""},
      {"12 noparen", false, 0, ""},
      {"-5 (x) S", false, 0, ""},
  };
  for (const auto &c : cases) {
    int32_t pid = 0;
    std::string name;
    EXPECT_EQ(zvo::comms::parse_proc_stat(c.stat, std::strlen(c.stat), &pid, &name), c.ok) << c.stat;
    if (c.ok) {
      EXPECT_EQ(pid, c.pid);
      EXPECT_EQ(name, c.name);
    }
  }
}

TEST_F(ControlPipe, QueryFindsListenersByName) {
  pid_t with_info = start(named_child("runkvlsr_pipe", listener_answer));
  pid_t without = start(named_child("xrunkvlsr"));
  pid_t other = start(named_child("runkvchl"));
  (void)other;
  seen_listeners.clear();
  own_listener = "QMPIPE" + std::to_string(with_info);
  frame_test::Work w;
  uint32_t count = 0;
  EXPECT_EQ(ccxQueryListeners(w.p, nullptr, &count, note_listener, 42), 0u);
  EXPECT_GE(count, 2u);
  const std::string mine = "QMPIPE" + std::to_string(with_info) + "/42";
  EXPECT_EQ(std::count(seen_listeners.begin(), seen_listeners.end(), mine), 1);
  for (const auto &s : seen_listeners) EXPECT_EQ(s.find("QMPIPE" + std::to_string(without)), std::string::npos);

  // Asked alone: the monitor without a callback answers 0x20809701, which
  // copies nothing and calls nothing.
  ccxLISTENER_INFO info{};
  seen_listeners.clear();
  EXPECT_EQ(GetListenerInfo(w.p, without, &info, note_listener, 1), 0u);
  EXPECT_TRUE(seen_listeners.empty());
  EXPECT_EQ(info.QMName[0], '\0');
  EXPECT_EQ(GetListenerInfo(w.p, with_info, &info, nullptr, 0), 0u);
  EXPECT_EQ(zvo::field_text(info.QMName, 48), "QMPIPE" + std::to_string(with_info));
}

// The listener program, as a restart finds it: notes its arguments.
void install_listener_script(const std::filesystem::path &install, const std::filesystem::path &marker) {
  std::filesystem::create_directories(install / "bin");
  const auto script = install / "bin" / "runkvlsr";
  // Written aside and moved into place, so a reader never sees half a line.
  std::ofstream(script) << "#!/bin/sh\necho \"$0 $*\" > " << marker.string() << ".tmp && mv " << marker.string()
                        << ".tmp " << marker.string() << "\n";
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
}

std::vector<char *> saved_args;
void save_listener_args() {
  static std::vector<std::string> args = {"runkvlsr", "-m", "QM1", "-t", "TCP", "-p", "1414"};
  saved_args.clear();
  for (auto &a : args) saved_args.push_back(a.data());
  saved_args.push_back(nullptr);
  SaveArgc = static_cast<int32_t>(args.size());
  SaveArgv = saved_args.data();
}

TEST_F(ControlPipe, RestartListenerByTheSetting) {
  const auto install = root_ / "install";
  const auto marker = root_ / "restarted";
  install_listener_script(install, marker);
  struct Case {
    const char *setting;  // null: not set
    bool restarts;
  };
  const Case cases[] = {{"N", false}, {"kill", false}, {"", false}, {nullptr, false}, {"yes", true}, {"Y", true}};
  for (const auto &c : cases) {
    std::filesystem::remove(marker);
    pid_t pid = start(named_child("runkvlsr", nullptr, [&] {
      setenv("KVZ_INSTALL", install.c_str(), 1);
      if (c.setting != nullptr) {
        setenv("DZO_RESTART_LISTENER", c.setting, 1);
      } else {
        unsetenv("DZO_RESTART_LISTENER");
      }
      save_listener_args();
    }));
    cccPROCESS_MSG m = plain(cccPC_RESTART_LISTENER);
    m.Qualifier = cccPQ_RESTART_LISTENER;
    cccPROCESS_MSG r = ask(pid, m, 12);
    EXPECT_EQ(r.Command, cccPC_RESTART_LISTENER + 1);
    EXPECT_EQ(r.RetCode, 0u);
    const char *shown = c.setting != nullptr ? c.setting : "(unset)";
    if (c.restarts) {
      EXPECT_EQ(exit_code(pid), 4) << shown;
      for (int i = 0; i < 3000 && !std::filesystem::exists(marker); ++i) usleep(10000);
      std::ifstream in(marker);
      std::string line;
      std::getline(in, line);
      EXPECT_EQ(line, (install / "bin" / "runkvlsr").string() + " -m QM1 -t TCP -p 1414") << shown;
    } else {
      // Still serving, nothing started.
      EXPECT_EQ(ask(pid, plain(2), 12).Command, 2) << shown;
      EXPECT_FALSE(std::filesystem::exists(marker)) << shown;
    }
  }
}

}  // namespace
