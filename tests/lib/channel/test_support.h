// Fixtures shared by the channel tests: a private data root, child
// processes, and a reader of keyed record files that checks their shape
// independently of the library.
#pragma once

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "lib/common/fields.h"
#include "zvo/channel.h"
#include "zvo/comms.h"
#include "zvo/cs.h"

namespace chtest {

// A fresh directory, also the data root of the test (KVZ_ROOT).
class TempRoot {
 public:
  TempRoot() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base ? base : "/tmp") + "/chan_test.XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    char *made = ::mkdtemp(buf.data());
    if (made == nullptr) std::abort();
    path_ = made;
    ::setenv("KVZ_ROOT", path_.c_str(), 1);
  }
  ~TempRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  std::string file(const std::string &name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Starts fn in a child process, which ends with fn's result as exit code
// without running the parent's tear-down.
inline pid_t start_child(const std::function<int()> &fn) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int rc = 1;
    try {
      rc = fn();
    } catch (...) {
      rc = 99;
    }
    ::_exit(rc);
  }
  return pid;
}

inline int wait_child(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

// Runs fn in a child process; returns its wait status.
inline int run_child(const std::function<int()> &fn) { return wait_child(start_child(fn)); }

inline std::vector<unsigned char> read_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::string &path, const std::vector<unsigned char> &bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

inline uint32_t le32(const std::vector<unsigned char> &b, size_t off) {
  return uint32_t{b[off]} | (uint32_t{b[off + 1]} << 8) | (uint32_t{b[off + 2]} << 16) |
         (uint32_t{b[off + 3]} << 24);
}

inline void put_le32(std::vector<unsigned char> &b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<unsigned char>(v >> (8 * i));
}

// Reads a keyed record file by its documented format and checks it is
// sound: magic, slots that tile the file, the end marker as the last word,
// and the records in use forming one doubly linked list in key order.
// Returns the records by key; fails the test when the file is not sound.
inline std::map<std::string, std::string> sound_records(const std::string &path, size_t key_length) {
  std::map<std::string, std::string> out;
  auto b = read_bytes(path);
  EXPECT_GE(b.size(), 8u) << path;
  if (b.size() < 8) return out;
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "DZOR");
  struct S {
    uint32_t prev, next;
    std::string data;
  };
  std::map<uint32_t, S> used;
  size_t pos = 4;
  for (;;) {
    if (pos + 4 > b.size()) {
      ADD_FAILURE() << "no end marker";
      return out;
    }
    uint32_t len = le32(b, pos);
    if (len == 0) {
      EXPECT_EQ(pos + 4, b.size()) << "end marker is not the last word";
      break;
    }
    if (len < 20 || pos + len + 4 > b.size()) {
      ADD_FAILURE() << "slot at " << pos << " runs past the file";
      return out;
    }
    uint32_t dlen = le32(b, pos + 4);
    if (dlen > len - 20) {
      ADD_FAILURE() << "data longer than slot at " << pos;
      return out;
    }
    if (dlen != 0) {
      used[static_cast<uint32_t>(pos)] = S{le32(b, pos + 12), le32(b, pos + 16),
                                           std::string(b.begin() + pos + 20, b.begin() + pos + 20 + dlen)};
    }
    pos += len;
  }
  uint32_t head = 0;
  for (auto &[off, s] : used) {
    if (s.prev == 0) {
      EXPECT_EQ(head, 0u) << "two records without predecessor";
      head = off;
    }
  }
  size_t seen = 0;
  uint32_t prev = 0;
  std::string prev_key;
  for (uint32_t cur = head; cur != 0 && seen <= used.size(); ++seen) {
    auto it = used.find(cur);
    if (it == used.end()) {
      ADD_FAILURE() << "link to a slot not in use: " << cur;
      return out;
    }
    EXPECT_EQ(it->second.prev, prev) << "Prev of " << cur;
    std::string key = it->second.data.substr(0, key_length);
    if (seen > 0) {
      EXPECT_LT(prev_key, key) << "keys out of order";
    }
    out[key] = it->second.data;
    prev_key = key;
    prev = cur;
    cur = it->second.next;
  }
  EXPECT_EQ(seen, used.size()) << "records in use not on the list";
  return out;
}

// Works of one queue manager made by a test; release() lets each go of the
// status table and frees it.
class QmWorks {
 public:
  explicit QmWorks(std::string qm = "QM1") : qm_(std::move(qm)) {}
  QmWorks(const QmWorks &) = delete;
  QmWorks &operator=(const QmWorks &) = delete;
  ~QmWorks() { release(); }
  cccWORK *make() {
    rrxERROR err{};
    cccWORK *w = nullptr;
    EXPECT_EQ(cccAllocWork(&err, &w), 0u);
    zvo::set_field(w->QMName, qm_);
    EXPECT_EQ(kvzSubpoolForQM(qm_.c_str(), &w->Subpool), 0u);
    works_.push_back(w);
    return w;
  }
  void release() {
    for (cccWORK *w : works_) {
      rrxReleaseStatusTable(w);
      cccFreeWork(&w);
    }
    works_.clear();
  }

 private:
  std::string qm_;
  std::vector<cccWORK *> works_;
};

}  // namespace chtest
