// A data root of the test's own, so tests run side by side.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zvo/cs.h"

namespace cstest {

// Tests derive from this to run against a temporary KVZ_ROOT. Queue managers made through makeQM
// are remembered, so that TearDown can remove their shared memory, which is not part of the
// directory tree it deletes.
class CsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/kvzcs.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    setenv("KVZ_ROOT", root_.c_str(), 1);
    const char *install = std::getenv("KVZ_INSTALL");
    // A KVZ_INSTALL set from outside wins over the built-in directory. The choice is kept in
    // install_ because some tests point the variable elsewhere, and TearDown puts it back.
    install_ = install != nullptr ? install : ZVO_STAGE_DIR;
    setenv("KVZ_INSTALL", install_.c_str(), 1);
  }
  void TearDown() override {
    for (const auto &qm : qms_) kvzRemoveQMSharedMem(qm.c_str());
    kvzRemoveQMSharedMem(nullptr);
    setenv("KVZ_INSTALL", install_.c_str(), 1);
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  // A queue manager's directory under the data root.
  std::string makeQM(const std::string &qm) {
    std::string dir = root_ + "/qmgrs/" + qm;
    std::filesystem::create_directories(dir);
    qms_.push_back(qm);
    return dir;
  }
  static void writeFile(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    // The unnamed stream is closed at the end of the statement, so the text can be read back on
    // return.
    std::ofstream(path, std::ios::binary) << text;
  }
  static std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Files of a directory whose names match a suffix.
  static std::vector<std::string> filesIn(const std::string &dir, const std::string &suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    // With ec given, a directory that is missing yields no entries instead of an exception.
    for (const auto &e : std::filesystem::directory_iterator(dir, ec)) {
      std::string name = e.path().filename().string();
      // The size check comes first, as the subtraction would wrap for a name shorter than the
      // suffix.
      if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
        out.push_back(e.path().string());
    }
    return out;
  }
  static rrxMSG_INSERTS inserts(uint32_t i1 = 0, uint32_t i2 = 0, const char *t1 = nullptr,
                                const char *t2 = nullptr, const char *t3 = nullptr) {
    rrxMSG_INSERTS ins{};
    std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
    ins.Int1 = i1;
    ins.Int2 = i2;
    // Only the pointers are stored, so the strings must outlive the returned inserts.
    ins.pText1 = t1;
    ins.pText2 = t2;
    ins.pText3 = t3;
    return ins;
  }

  std::string root_;
  std::string install_;
  std::vector<std::string> qms_;
};

}  // namespace cstest
