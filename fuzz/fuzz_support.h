// What the fuzz targets share: a data root of their own, removed when the
// process ends, files written from an input, and the taking apart of an
// input into numbers and texts.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zvo/comms.h"

namespace fuzz {

// The queue manager the targets that need one name.
constexpr const char *kQm = "FUZZ.QM";

// A fresh directory under TMPDIR, removed at exit. KVZ_ROOT names it, so
// nothing a target does reaches the machine's own data root.
inline const std::string &data_root() {
  static const std::string root = [] {
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/zvo-fuzz-XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    std::string dir = buf.data();
    setenv("KVZ_ROOT", dir.c_str(), 1);
    static std::string removed;
    removed = dir;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removed, ec);
    });
    return dir;
  }();
  return root;
}

// Replaces the file at path (its directories made) with the bytes.
inline void write_file(const std::string &path, const uint8_t *data, size_t size) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::perror(path.c_str());
    std::abort();
  }
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) {
      std::perror(path.c_str());
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  close(fd);
}

// Standard output to /dev/null: some calls print for a person, which only
// slows a fuzzer down.
inline void quiet_stdout() {
  std::fflush(stdout);
  int fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (fd >= 0) {
    dup2(fd, 1);
    close(fd);
  }
}

[[noreturn]] inline void fault(const char *what);

// One work structure for the process's inputs, with a data root of its own
// and standard output quietened.
inline cccWORK *work() {
  static cccWORK *w = [] {
    (void)data_root();
    quiet_stdout();
    rrxERROR e{};
    cccWORK *made = nullptr;
    if (cccAllocWork(&e, &made) != 0) fault("no work structure");
    return made;
  }();
  return w;
}

// Numbers are taken from the input's end and texts from its front, so a
// change to one moves the other little.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : p_(data), n_(data == nullptr ? 0 : size) {}

  template <class T> T number() {
    T v{};
    size_t take = sizeof v < n_ ? sizeof v : n_;
    n_ -= take;
    if (take > 0) std::memcpy(&v, p_ + n_, take);
    return v;
  }
  bool flag() { return (number<uint8_t>() & 1) != 0; }

  // The bytes up to the next NUL (or the end), the NUL dropped.
  std::string text() {
    size_t len = 0;
    while (len < n_ && p_[len] != 0) ++len;
    std::string s(reinterpret_cast<const char *>(p_), len);
    size_t used = len < n_ ? len + 1 : len;
    p_ += used;
    n_ -= used;
    return s;
  }
  std::string_view rest() const { return {reinterpret_cast<const char *>(p_), n_}; }
  bool empty() const { return n_ == 0; }

 private:
  const uint8_t *p_;
  size_t n_;
};

// A fault the fuzzer must report as one, with a line saying what.
[[noreturn]] inline void fault(const char *what) {
  std::fprintf(stderr, "fuzz fault: %s\n", what);
  std::fflush(stderr);
  std::abort();
}

// A socket listening on an ephemeral loopback port, for a partner of the
// process; name gets its connection name.
inline int loopback_listener(std::string *name) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0)
    fault("no loopback socket for the partner");
  *name = "127.0.0.1(" + std::to_string(ntohs(a.sin_port)) + ")";
  return fd;
}

// Sends the stream over a connected socket while reading what the server
// sends back, until the server closes; the write side is shut once the
// stream is sent (or the server stopped reading). A server that neither
// reads nor answers for this long is a fault.
inline std::vector<uint8_t> exchange(int sock, const std::vector<uint8_t> &stream) {
  constexpr int kNoProgressMs = 20000;
  fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK);
  std::vector<uint8_t> replies;
  size_t sent = 0;
  bool writing = true;
  if (stream.empty()) {
    shutdown(sock, SHUT_WR);
    writing = false;
  }
  auto last = std::chrono::steady_clock::now();
  for (;;) {
    struct pollfd p {sock, static_cast<short>(POLLIN | (writing ? POLLOUT : 0)), 0};
    int r = poll(&p, 1, 1000);
    if (r < 0 && errno != EINTR) fault("poll of a server's socket failed");
    bool progress = false;
    if (writing && (p.revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t n = send(sock, stream.data() + sent, stream.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        progress = true;
      }
      // The server may close after a bad message: the rest is not read.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || sent == stream.size()) {
        shutdown(sock, SHUT_WR);
        writing = false;
      }
    }
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) {
      uint8_t buf[65536];
      ssize_t n = recv(sock, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) return replies;
      if (n > 0) {
        replies.insert(replies.end(), buf, buf + n);
        progress = true;
      }
    }
    auto now = std::chrono::steady_clock::now();
    if (progress) last = now;
    if (now - last > std::chrono::milliseconds(kNoProgressMs)) fault("the server stopped answering");
  }
}

}  // namespace fuzz
