// Shared-memory objects another local user made under the platform's
// computable names, before the platform did: each is refused with a clear
// error, none is adopted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/cs/internal.h"
#include "tests/platform/cs/cs_fixture.h"
#include "tests/support/qm_fixture.h"

namespace {

struct Planting {
  const char *name;
  mode_t mode;
  bool otherOwner;  // given to nobody (65534): only when the test runs as root
};

const Planting kPlantings[] = {
    {"open_to_all", 0666, false},
    {"readable_by_all", 0664, false},
    {"another_users", 0660, true},
};

// Makes the object as another user would: a page holding content.
bool plant(const std::string &name, const Planting &p, const std::string &content = {}) {
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = fchmod(fd, p.mode) == 0 && ftruncate(fd, 4096) == 0 &&
            pwrite(fd, content.data(), content.size(), 0) == static_cast<ssize_t>(content.size()) &&
            (!p.otherOwner || fchown(fd, 65534, 65534) == 0);
  close(fd);
  return ok;
}

// A word of the object: as planted when nothing adopted it.
uint32_t word(const std::string &name, off_t at = 0) {
  int fd = shm_open(name.c_str(), O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return 0xFFFFFFFFu;
  uint32_t word = 0xFFFFFFFFu;
  if (pread(fd, &word, sizeof word, at) != static_cast<ssize_t>(sizeof word)) word = 0xFFFFFFFFu;
  close(fd);
  return word;
}

class Planted : public cstest::CsTest, public ::testing::WithParamInterface<Planting> {
 protected:
  void SetUp() override {
    CsTest::SetUp();
    if (GetParam().otherOwner && geteuid() != 0) GTEST_SKIP() << "giving an object to another user needs root";
  }
  std::string logs() { return readFile(root_ + "/errors/DZOERR01.LOG") + readFile(root_ + "/qmgrs/QMP/errors/DZOERR01.LOG"); }
};

TEST_P(Planted, TheQueueManagersStatePageIsRefused) {
  makeQM("QMP");
  std::string name = zvo::cs::shmName(zvo::cs::namespaceHash("QMP"), "@state");
  // What a planter writes to end every channel: the page marked ending.
  const std::string ending_page("KVQS\1\0\0\0\1\0\0\0\0\0\0\0", 16);
  ASSERT_TRUE(plant(name, GetParam(), ending_page));
  EXPECT_EQ(kvzSetQMEnding("QMP", 0), xcsRC_NOT_OURS);
  EXPECT_EQ(word(name, 12), 0u);  // no server pid written
  // Nobody believes what it says either.
  HSUBPOOL sp;
  ASSERT_EQ(kvzSubpoolForQM("QMP", &sp), xcsRC_OK);
  uint8_t ending = 7;
  uint32_t len = 1;
  EXPECT_EQ(xcsQueryValueForSubpool(sp, xcsQV_QMGR_ENDING, &ending, &len), xcsRC_OK);
  EXPECT_EQ(ending, 0u);
  EXPECT_NE(readFile(root_ + "/qmgrs/QMP/errors/DZOERR01.LOG").find("/dev/shm" + name + " is refused"),
            std::string::npos)
      << logs();
}

TEST_P(Planted, TheTagCounterIsNotUsed) {
  makeQM("QMP");
  std::string name = zvo::cs::shmName(zvo::cs::namespaceHash("QMP"), "@tag");
  ASSERT_TRUE(plant(name, GetParam()));
  HSUBPOOL sp;
  ASSERT_EQ(kvzSubpoolForQM("QMP", &sp), xcsRC_OK);
  unsigned char a[8], b[8];
  ASSERT_EQ(xcsGetUniqueTag(a, sp), xcsRC_OK);
  ASSERT_EQ(xcsGetUniqueTag(b, sp), xcsRC_OK);
  EXPECT_NE(std::memcmp(a, b, 8), 0);
  EXPECT_EQ(word(name), 0u);
  EXPECT_NE(logs().find("/dev/shm" + name + " is refused"), std::string::npos) << logs();
}

TEST_P(Planted, ASetsControlObjectIsRefused) {
  makeQM("QMP");
  HSUBPOOL sp;
  ASSERT_EQ(kvzSubpoolForQM("QMP", &sp), xcsRC_OK);
  // The name the set's control object takes: made once, then gone.
  std::string prefix = zvo::cs::shmName(zvo::cs::namespaceHash("QMP"), "").substr(1);
  auto objects = [&] {
    std::vector<std::string> names;
    DIR *d = opendir("/dev/shm");
    while (struct dirent *e = d != nullptr ? readdir(d) : nullptr)
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) names.push_back(std::string("/") + e->d_name);
    if (d != nullptr) closedir(d);
    return names;
  };
  HSHMEMS set;
  HSHMEMB block;
  HMTX mutex;
  ASSERT_EQ(xcsCreateSharedMemSet2(sp, "PLANTED", 0, 0, 4096, 4096, 0, &set, &block, &mutex), xcsRC_OK);
  xcsReleaseMutexSemFn(&mutex);
  std::string ctl;
  for (const auto &n : objects())
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".ctl") == 0) ctl = n;
  ASSERT_FALSE(ctl.empty());
  ASSERT_EQ(xcsDestroySharedMemSet(set, 0), xcsRC_OK);
  ASSERT_TRUE(objects().empty() || word(ctl) == 0xFFFFFFFFu);

  ASSERT_TRUE(plant(ctl, GetParam()));
  EXPECT_EQ(xcsCreateSharedMemSet2(sp, "PLANTED", 0, 0, 4096, 4096, 0, &set, &block, &mutex), xcsRC_NOT_OURS);
  EXPECT_EQ(xcsConnectSharedMem(sp, "PLANTED", 3, &set, &block, &mutex), xcsRC_NOT_OURS);
  EXPECT_EQ(word(ctl), 0u);
  EXPECT_NE(logs().find("/dev/shm" + ctl + " is refused"), std::string::npos) << logs();
}

INSTANTIATE_TEST_SUITE_P(Objects, Planted, ::testing::ValuesIn(kPlantings),
                         [](const auto &info) { return std::string(info.param.name); });

// The queue manager does not start over a planted state page, and says why.
TEST(PlantedStart, TheQueueManagerRefusesToStartAndSaysWhy) {
  zvo::test::QueueManagerProcess qm("QMPL", false);
  std::string name = zvo::cs::shmName(zvo::cs::namespaceHash("QMPL"), "@state");
  shm_unlink(name.c_str());
  ASSERT_TRUE(plant(name, kPlantings[0], std::string("KVQS\1\0\0\0\1\0\0\0\0\0\0\0", 16)));
  std::string out;
  EXPECT_NE(qm.kvqm({"start", "QMPL"}, &out), 0) << out;
  EXPECT_NE(out.find("shared-memory state page belongs to another user or is open to all"), std::string::npos)
      << out;
  EXPECT_EQ(qm.pid(), 0);
  EXPECT_EQ(word(name, 12), 0u);
  shm_unlink(name.c_str());
  // Once the object is gone the queue manager starts.
  EXPECT_EQ(qm.kvqm({"start", "QMPL"}, &out), 0) << out;
  qm.stop();
}

}  // namespace
