// What the fuzz targets share: a data root of their own, removed when the
// process ends, files written from an input, and the taking apart of an
// input into numbers and texts.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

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

}  // namespace fuzz
