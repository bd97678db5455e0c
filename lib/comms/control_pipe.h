// The control pipe inside the library: peer checks, bounded receives and
// the process statics the job monitor keeps.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

#include "lib/common/trace_ids.h"
#include "zvo/comms.h"

namespace zvo::comms {

// Trace identifiers: the control pipe and the debug requests trace under
// component 20, the listener query under component 8.
inline constexpr uint16_t kPipeComponent = 20;
inline constexpr uint16_t kListenerComponent = 8;

// A peer of the monitor has this long to deliver each whole message; a
// peer that stops in the middle of one cannot hold up stop and kill.
inline constexpr int kPipeReceiveTimeoutMs = 5000;
// Replies and debug output to a peer that stops reading are given up
// after this long.
inline constexpr int kPipeSendTimeoutMs = 5000;

// A process asked over its control pipe has this long to take the
// connection, the request and to answer; one that does not (stopped, hung)
// counts as unreachable. The longest answer of a monitor is a kill, which
// waits up to 5 seconds for the channel thread to park.
inline constexpr int kPipeAnswerTimeoutMs = 10000;

// Sets a socket's SO_SNDTIMEO or SO_RCVTIMEO.
void set_timeout(int sock, int option, int ms);

// Group whose members may control channel processes of other users.
inline constexpr const char *kProductGroup = "zvo";

struct PeerCredentials {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// The credentials of the process at the other end of a Unix-domain socket.
bool peer_credentials(int sock, PeerCredentials &out);

// A peer may control this process, or this process may trust a server,
// when it runs as our effective user, as root, or as a member of the
// product group.
bool peer_acceptable(const PeerCredentials &peer);

// Our effective user or root: the peers that may read our memory.
bool peer_same_user(const PeerCredentials &peer);

// The address of a control pipe and its length as connect and bind take
// it: the path's terminating zero is counted.
socklen_t pipe_address(const char *path, struct sockaddr_un &addr);

// Runs a socket call again while it is interrupted.
template <typename Call> int retry_interrupted(Call call) {
  int rc;
  do {
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// cccProcessReceive with a deadline for the whole message (timeout_ms < 0:
// none). Same results: 0 whole message, 1 bad length, -1 read failure,
// end of file or time-out.
int32_t receive_message(int sock, cccPROCESS_MSG *msg, uint32_t max, uint32_t *count, int timeout_ms);

// Set once the monitor has had a channel thread killed; read by the
// listener restart.
extern std::atomic<uint32_t> threads_killed;

// A /proc/<pid>/stat text: its process id and name.
bool parse_proc_stat(const char *text, size_t length, int32_t *pid, std::string *name);

}  // namespace zvo::comms
