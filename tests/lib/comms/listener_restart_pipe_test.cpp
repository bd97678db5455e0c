// A running listener program found by its process name and restarted over
// its control pipe: the old process ends, the new one is started from the
// program directory and listens on the same port.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lib/common/fields.h"
#include "lib/comms/control_pipe.h"
#include "tests/lib/comms/frame_support.h"
#include "zvo/comms.h"

extern char **environ;

namespace {

// The query finds every listener of the machine, whatever its data root:
// the name is this process's own, so a second run of the suite beside this
// one does not show its listener here.
const std::string kQueueManager = "QMRESTART" + std::to_string(getpid());

bool port_listens(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  close(s);
  return ok;
}

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
  close(s);
  return ntohs(a.sin_port);
}

// What the query saw of listeners of our queue manager.
struct Seen {
  std::vector<pid_t> pids;
  uint32_t port = 0;
  bool restart = false;  // ask the listener to restart
  pid_t restart_pid = 0;
  uint16_t restart_reply = 0;
};
Seen *seen = nullptr;

uint32_t note(cccWORK *, ccxLISTENER_INFO *info, int32_t sock, uint32_t) {
  if (zvo::field_text(info->QMName, 48) != kQueueManager) return 0;
  zvo::comms::PeerCredentials peer;
  if (!zvo::comms::peer_credentials(sock, peer)) return 1;
  seen->pids.push_back(peer.pid);
  seen->port = info->Port;
  if (seen->restart && peer.pid == seen->restart_pid) {
    cccPROCESS_MSG m{};
    m.Command = cccPC_RESTART_LISTENER;
    m.Qualifier = cccPQ_RESTART_LISTENER;
    cccPROCESS_MSG reply{};
    uint32_t n = 0;
    if (cccProcessSend(sock, &m, cccPROCESS_MSG_HEADER, nullptr) == 0 &&
        cccProcessReceive(sock, &reply, cccPROCESS_MSG_MAX, &n) == 0)
      seen->restart_reply = reply.Command;
  }
  return 0;
}

class ListenerRestart : public frame_test::DataRoot {
 protected:
  void SetUp() override {
    frame_test::DataRoot::SetUp();
    const std::string bin = std::string(ZVO_STAGE_DIR) + "/bin/";
    for (const char *program : {"runkvlsr", "kvqm", "kvqmd"}) {
      if (access((bin + program).c_str(), X_OK) != 0) GTEST_SKIP() << program << " is not built";
    }
    ASSERT_EQ(kvqm("create " + kQueueManager), 0);
    ASSERT_EQ(kvqm("start " + kQueueManager), 0);
    started_ = true;
  }
  void TearDown() override {
    for (pid_t pid : listeners_) {
      cccPROCESS_MSG m{};
      m.Command = cccPC_END;
      int32_t sock = -1;
      if (cccProcessConnect(pid, &sock) == 0) {
        cccProcessSend(sock, &m, cccPROCESS_MSG_HEADER, nullptr);
        cccPROCESS_MSG reply{};
        uint32_t n = 0;
        cccProcessReceive(sock, &reply, cccPROCESS_MSG_MAX, &n);
        cccProcessDisconnect(sock);
      }
      waitpid(pid, nullptr, WNOHANG);
    }
    if (started_) kvqm("stop -i " + kQueueManager);
    frame_test::DataRoot::TearDown();
  }
  static int kvqm(const std::string &args) {
    const std::string cmd = std::string(ZVO_STAGE_DIR) + "/bin/kvqm " + args + " >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  // The listeners of our queue manager the query finds.
  Seen query(Seen s = {}) {
    seen = &s;
    frame_test::Work w;
    uint32_t count = 0;
    EXPECT_EQ(ccxQueryListeners(w.p, nullptr, &count, note, 0), 0u);
    seen = nullptr;
    return s;
  }

  // What the query shows once a listener of ours takes connections on the
  // port; a start on a busy machine can take long, so the limit is wide.
  Seen listening(int port) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    Seen s;
    while ((s.pids.empty() || !port_listens(port)) && std::chrono::steady_clock::now() < limit) {
      usleep(10000);
      s = query();
    }
    return s;
  }

  bool started_ = false;
  std::vector<pid_t> listeners_;
};

TEST_F(ListenerRestart, FoundByNameAndRestartedOnItsPort) {
  const int port = free_port();
  const std::string program = std::string(ZVO_STAGE_DIR) + "/bin/runkvlsr";
  std::vector<std::string> args = {program, "-m", kQueueManager, "-t", "TCP", "-p", std::to_string(port)};
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  setenv("DZO_RESTART_LISTENER", "Y", 1);
  pid_t old = 0;
  ASSERT_EQ(posix_spawn(&old, program.c_str(), nullptr, nullptr, argv.data(), environ), 0);
  unsetenv("DZO_RESTART_LISTENER");
  listeners_.push_back(old);

  Seen first = listening(port);
  ASSERT_EQ(first.pids, std::vector<pid_t>{old});
  EXPECT_EQ(first.port, static_cast<uint32_t>(port));

  Seen ask;
  ask.restart = true;
  ask.restart_pid = old;
  ask = query(ask);
  EXPECT_EQ(ask.restart_reply, cccPC_RESTART_LISTENER + 1);
  int status = 0;
  ASSERT_EQ(waitpid(old, &status, 0), old);
  listeners_.clear();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4) << status;

  // The new listener: another process, the same queue manager and port.
  Seen again = listening(port);
  ASSERT_EQ(again.pids.size(), 1u);
  EXPECT_NE(again.pids[0], old);
  listeners_.push_back(again.pids[0]);
  EXPECT_EQ(again.port, static_cast<uint32_t>(port));
  EXPECT_TRUE(port_listens(port));
}

}  // namespace
