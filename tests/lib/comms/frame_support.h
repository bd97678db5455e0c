// Fixtures of the frame's tests: a data root of their own, work structures
// that are freed, and the text a piece of code writes to standard output.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zvo/comms.h"

namespace frame_test {

// Every test gets its own KVZ_ROOT, removed afterwards.
class DataRoot : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zvo-frame-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("KVZ_ROOT", root_.c_str(), 1);
    unsetenv("KVNOWORK");
    unsetenv("KVNOSTANZACACHE");
    unsetenv("KVPIPELINELENGTH");
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Writes a file under the data root, making its directories.
  void write(const std::string &relative, const std::string &text) const {
    const std::filesystem::path p = root_ / std::filesystem::path(relative);
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string read(const std::string &relative) const {
    std::ifstream in(root_ / std::filesystem::path(relative));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::filesystem::path root_;
};

// A work structure freed when the test ends.
struct Work {
  Work() {
    rrxERROR e{};
    rc = cccAllocWork(&e, &p);
  }
  ~Work() { cccFreeWork(&p); }
  Work(const Work &) = delete;
  Work &operator=(const Work &) = delete;
  cccWORK *operator->() const { return p; }
  cccWORK *p = nullptr;
  uint32_t rc = 0;
};

inline size_t count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

}  // namespace frame_test
