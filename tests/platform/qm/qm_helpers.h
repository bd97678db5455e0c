// Small wrappers over the queue API for the queue manager's tests.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zvo/kv.h"

namespace zvo::test {

struct Outcome {
  // No call returns -1, so an outcome that was never filled in matches no expected code.
  int32_t cc = -1;
  int32_t reason = -1;
};

// Fields are padded with blanks and have no terminator: "QMP" in 48 characters is followed by 45
// blanks, and a longer text is cut at n.
inline void fill(char *f, size_t n, const std::string &s) {
  std::memset(f, ' ', n);
  std::memcpy(f, s.data(), std::min(n, s.size()));
}

// The calling thread's connection, disconnected at the end.
class Conn {
 public:
  explicit Conn(const std::string &qm) {
    char name[48];
    fill(name, 48, qm);
    // A refused connection raises nothing here; the test must look at last.
    zrtKVCONN(name, &h, &last.cc, &last.reason);
  }
  ~Conn() {
    if (h != KVHC_UNUSABLE_HCONN) {
      int32_t cc, r;
      KVDISC(&h, &cc, &r);
    }
  }
  // A copy would disconnect the same handle a second time.
  Conn(const Conn &) = delete;
  Conn &operator=(const Conn &) = delete;

  // The result goes to last, and the descriptor as KVOPEN left it to last_od. An empty qm becomes
  // an all-blank name.
  KVHOBJ open(const std::string &q, int32_t options, const std::string &qm = "", int32_t type = KVOT_Q) {
    KVOD od = KVOD_DEFAULT;
    od.Version = KVOD_VERSION_3;
    od.ObjectType = type;
    fill(od.ObjectName, 48, q);
    fill(od.ObjectQMgrName, 48, qm);
    KVHOBJ o = KVHO_UNUSABLE_HOBJ;
    KVOPEN(h, &od, options, &o, &last.cc, &last.reason);
    last_od = od;
    return o;
  }
  Outcome close(KVHOBJ &o, int32_t options = KVCO_NONE) {
    Outcome r;
    KVCLOSE(h, &o, options, &r.cc, &r.reason);
    return r;
  }
  // md_in works both ways: it supplies the descriptor and receives it back as KVPUT left it, with
  // the message id for instance.
  Outcome put(KVHOBJ o, const std::string &data, int32_t options = KVPMO_NO_SYNCPOINT, KVMD *md_in = nullptr) {
    KVMD md = KVMD_DEFAULT;
    if (md_in) md = *md_in;
    KVPMO pmo = KVPMO_DEFAULT;
    pmo.Options = options;
    Outcome r;
    KVPUT(h, o, &md, &pmo, static_cast<int32_t>(data.size()), data.data(), &r.cc, &r.reason);
    if (md_in) *md_in = md;
    last_pmo = pmo;
    return r;
  }
  struct Got : Outcome {
    std::string data;
    int32_t length = 0;
    KVMD md{};
  };
  Got get(KVHOBJ o, int32_t options = KVGMO_NO_SYNCPOINT, int32_t buffer = 4096, const KVMD *match = nullptr,
          int32_t wait = 0, int32_t match_options = KVMO_MATCH_MSG_ID | KVMO_MATCH_CORREL_ID) {
    Got g;
    g.md = KVMD_DEFAULT;
    if (match) g.md = *match;
    KVGMO gmo = KVGMO_DEFAULT;
    gmo.Version = KVGMO_VERSION_2;
    gmo.Options = options;
    gmo.WaitInterval = wait;
    gmo.MatchOptions = match_options;
    // At least one byte, so that buf.data() points at something even for a buffer of 0; KVGET is
    // still told 0.
    std::vector<char> buf(static_cast<size_t>(std::max(buffer, 1)));
    KVGET(h, o, &g.md, &gmo, buffer, buf.data(), &g.length, &g.cc, &g.reason);
    // length is that of the whole message and can exceed the buffer: 901 with a buffer of 10
    // yields 10 characters. A warning such as truncation still keeps its data.
    if (g.cc != KVCC_FAILED) g.data.assign(buf.data(), static_cast<size_t>(std::min(g.length, buffer)));
    return g;
  }
  // Opens and closes a handle of its own, so last and last_od are overwritten. -1 means the
  // inquiry failed.
  int32_t depth(const std::string &q) {
    KVHOBJ o = open(q, KVOO_INQUIRE);
    int32_t sel = KVIA_CURRENT_Q_DEPTH, d = -1;
    Outcome r;
    KVINQ(h, o, 1, &sel, 1, &d, 0, nullptr, &r.cc, &r.reason);
    close(o);
    return r.cc == KVCC_OK ? d : -1;
  }
  Outcome commit() {
    Outcome r;
    KVCMIT(h, &r.cc, &r.reason);
    return r;
  }
  Outcome backout() {
    Outcome r;
    KVBACK(h, &r.cc, &r.reason);
    return r;
  }

  KVHCONN h = KVHC_UNUSABLE_HCONN;
  Outcome last;
  KVOD last_od{};
  KVPMO last_pmo{};
};

// A child process running body; its exit code is body's result.
inline pid_t child(const std::function<int()> &body) {
  pid_t pid = ::fork();
  // _exit skips the exit handlers and static destructors copied from the parent; body's own
  // locals, a Conn among them, are gone once it returns.
  if (pid == 0) ::_exit(body());
  return pid;
}

inline int wait_child(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // An exit code comes back as it is, a death by signal as the negated signal number.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Reads byte by byte so as to take nothing past the newline, which leaves the next line for the
// next call. End of file or an error also ends the line.
inline std::string read_line(int fd) {
  std::string s;
  char ch;
  while (::read(fd, &ch, 1) == 1 && ch != '\n') s += ch;
  return s;
}

inline void write_line(int fd, const std::string &s) {
  std::string l = s + "\n";
  // Text and newline go in one write, so short lines from several children don't mix in a shared
  // pipe.
  [[maybe_unused]] ssize_t n = ::write(fd, l.data(), l.size());
}

// The outcome is evaluated once, as it is often a call such as c.commit().
#define EXPECT_RESULT(outcome, want_cc, want_reason)     \
  do {                                                   \
    auto _o = (outcome);                                 \
    EXPECT_EQ(_o.cc, want_cc) << "reason " << _o.reason; \
    EXPECT_EQ(_o.reason, want_reason);                   \
  } while (0)

}  // namespace zvo::test
