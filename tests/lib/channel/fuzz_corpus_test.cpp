// The saved corpus of the keyed-file fuzz target, run as a test.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/lib/channel/test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

TEST(KeyedFileFuzzCorpus, EveryInputRunsClean) {
  std::string dir = std::string(ZVO_SOURCE_DIR) + "/fuzz/keyed_file/corpus";
  size_t inputs = 0;
  for (const auto &f : std::filesystem::directory_iterator(dir)) {
    auto bytes = chtest::read_bytes(f.path());
    // In a child: the target sets its own data root.
    int status = chtest::run_child([&] { return LLVMFuzzerTestOneInput(bytes.data(), bytes.size()); });
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << f.path() << " status " << status;
    ++inputs;
  }
  EXPECT_GE(inputs, 5u);
}
