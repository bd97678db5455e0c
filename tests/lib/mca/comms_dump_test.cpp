// The comms dump of a channel that ended with an error: whether the
// setting lets it be written, and the lines it writes from a comms trace
// ring, a wrapped entry included. The setting is read once per process,
// so each case runs in a child of its own.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "zvo/comms.h"
#include "zvo/mca.h"

namespace {

class DumpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mca_dump.XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    std::filesystem::create_directories(root_ + "/errors");
    ::setenv("KVZ_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }

  // Runs fn in a child with the setting (unset when null); its exit code.
  int in_child(const char *setting, const std::function<int()> &fn) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (setting != nullptr)
        ::setenv("KVZ_EXCLUDE_CHANNEL_ERRORS", setting, 1);
      else
        ::unsetenv("KVZ_EXCLUDE_CHANNEL_ERRORS");
      ::_exit(fn());
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  // The dump files written so far, as lines.
  std::vector<std::string> dump_lines() {
    std::vector<std::string> lines;
    for (const auto &f : std::filesystem::directory_iterator(root_ + "/errors")) {
      std::ifstream in(f.path());
      for (std::string l; std::getline(in, l);) lines.push_back(l);
    }
    return lines;
  }

  std::string root_;
};

// A work with a session, a conversation and a comms trace ring of 64
// bytes: the oldest entry, received, wraps at the end of the area; a sent
// entry of 5 bytes follows it.
struct FakeChannel {
  cccWORK *work = nullptr;
  RSES sess{};
  ccxCONV conv{};
  std::vector<unsigned char> ring;
  FakeChannel() {
    rrxERROR e{};
    if (cccAllocWork(&e, &work) != 0) std::abort();
    std::memcpy(sess.EyeCatcher, "RSES", 4);
    std::memcpy(conv.EyeCatcher, "CONV", 4);
    std::memset(conv.TraceId, ' ', sizeof conv.TraceId);
    std::memcpy(conv.TraceId, "TO.QM2", 6);
    std::memset(conv.ConName, ' ', sizeof conv.ConName);
    std::memcpy(conv.ConName, "partner(1414)", 13);
    sess.pConv = &conv;
    work->pSess = &sess;
    const uint32_t cap = 64;
    ring.assign(sizeof(cciCOMMS_TRACE) + cap, 0);
    auto *h = reinterpret_cast<cciCOMMS_TRACE *>(ring.data());
    std::memcpy(h->EyeCatcher, "CCTR", 4);
    h->Capacity = cap;
    h->Oldest = 40;
    h->Used = cap;
    unsigned char *a = ring.data() + sizeof(cciCOMMS_TRACE);
    entry(a, 40, 44, 30, cciCT_RECEIVED);
    for (uint32_t i = 0; i < 30; ++i) a[(52 + i) % cap] = static_cast<unsigned char>('A' + i);
    entry(a, 20, 20, 5, cciCT_SENT);
    const unsigned char sent[] = {0x01, 0x02, 0x03, 0x04, 'z'};
    std::memcpy(a + 32, sent, sizeof sent);
    work->pCommsTrace = h;
  }
  ~FakeChannel() {
    work->pSess = nullptr;
    work->pCommsTrace = nullptr;
    cccFreeWork(&work);
  }
  static void entry(unsigned char *a, uint32_t off, uint32_t size, uint32_t len, uint32_t type) {
    std::memcpy(a + off, &size, 4);
    std::memcpy(a + off + 4, &len, 4);
    std::memcpy(a + off + 8, &type, 4);
  }
};

TEST_F(DumpTest, TheSettingDecidesWhichEndsAreDumped) {
  struct Case {
    const char *setting;
    uint32_t code;
    bool dumped;
  } cases[] = {
      {nullptr, 0x20009503u, false},                // unset: never
      {"", 0x20009503u, true},                      // empty: every code
      {"536909091,536909092", 0x20009523u, false},  // listed codes are left out
      {"536909091,536909092", 0x20009524u, false},
      {"536909091,536909092", 0x20009503u, true},
      {" 536909091", 0x20009523u, false},           // leading blanks are read past
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.setting != nullptr ? c.setting : "(unset)") + " " + std::to_string(c.code));
    std::filesystem::remove_all(root_ + "/errors");
    std::filesystem::create_directories(root_ + "/errors");
    EXPECT_EQ(in_child(c.setting,
                       [&] {
                         FakeChannel ch;
                         const int32_t code = static_cast<int32_t>(c.code);
                         return rriDumpComms("TO.QM2              ", ch.work, code) == code ? 0 : 1;
                       }),
              0);
    EXPECT_EQ(!dump_lines().empty(), c.dumped);
  }
}

TEST_F(DumpTest, EntriesAreWrittenOldestFirstAsHexAndCharacters) {
  ASSERT_EQ(in_child("", [] {
              FakeChannel ch;
              rriDumpComms("TO.QM2              ", ch.work, static_cast<int32_t>(0x20009503u));
              return 0;
            }),
            0);
  const std::vector<std::string> lines = dump_lines();
  ASSERT_EQ(lines.size(), 6u);
  std::istringstream head(lines[0]);
  std::string pid_thread, chl, partner;
  long code = 0;
  head >> pid_thread >> chl >> partner >> code;
  EXPECT_EQ(chl, "TO.QM2");
  EXPECT_EQ(partner, "partner(1414)");
  EXPECT_EQ(code, 0x20009503L);
  EXPECT_EQ(lines[1], "  <--- 30 bytes @40");
  // The wrapped entry: 12 bytes up to the end of the area, 18 from its start.
  EXPECT_EQ(lines[2].size(), 69u);
  EXPECT_EQ(lines[2].substr(0, 29), "41424344 45464748 494A4B4C   ");
  EXPECT_EQ(lines[2].substr(46, 12), "ABCDEFGHIJKL");
  EXPECT_EQ(lines[3].substr(0, 40), "4D4E4F50 51525354 55565758 595A5B5C 5D5E");
  EXPECT_EQ(lines[3].substr(46, 18), "MNOPQRSTUVWXYZ[\\]^");
  EXPECT_EQ(lines[4], "  ---> 5 bytes @20");
  EXPECT_EQ(lines[5], "01020304 7A" + std::string(35, ' ') + "....z" + std::string(18, ' '));
}

TEST_F(DumpTest, AZeroLengthEntryEndsTheDump) {
  ASSERT_EQ(in_child("", [] {
              FakeChannel ch;
              auto *h = ch.work->pCommsTrace;
              unsigned char *a = reinterpret_cast<unsigned char *>(h + 1);
              FakeChannel::entry(a, 20, 0, 0, cciCT_SENT);
              rriDumpComms("TO.QM2              ", ch.work, static_cast<int32_t>(0x20009503u));
              return 0;
            }),
            0);
  const std::vector<std::string> lines = dump_lines();
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4], " ---> 0 bytes @20 :Zero length entry detected");
}

}  // namespace
