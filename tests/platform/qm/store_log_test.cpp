// The store's log is copied back into the store while commits go on: it
// stays bounded however fast they come, and what was committed is whole
// after the store is opened again.
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/qm/server/store.h"
#include "tests/support/qm_fixture.h"

namespace zvo::test {
namespace {

off_t size_of(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

TEST(StoreLog, StaysBoundedUnderCommitsWithoutPauseAndKeepsWhatWasCommitted) {
  TempRoot root;
  const std::string path = root.path() + "/store.db";
  const std::string queue = "Q1";
  const std::vector<uint8_t> md(364, 1);
  constexpr int kRows = 50;
  // Each round's puts are committed, then all but one of them got: about
  // 120 MiB of log in all, more than three times what one log may grow to.
  constexpr int kRounds = 400;
  off_t largest = 0;
  {
    auto store = qm::Store::open(path, true, qm::Store::Sync::Off);
    int64_t seq = 1;
    for (int round = 0; round < kRounds; ++round) {
      const std::vector<uint8_t> data(1400, static_cast<uint8_t>(round));
      store->begin();
      for (int i = 0; i < kRows; ++i)
        store->insert_message({seq + i, queue, md.data(), md.size(), data, 0});
      store->commit();
      store->begin();
      for (int i = 1; i < kRows; ++i) store->delete_message(seq + i);
      store->commit();
      seq += kRows;
      largest = std::max(largest, size_of(path + "-wal"));
    }
  }
  // A log of 32 MiB, with one round's pages on top, and slack.
  EXPECT_LT(largest, off_t{48} << 20) << "the log grew to " << largest << " bytes";
  auto store = qm::Store::open(path, false, qm::Store::Sync::Off);
  std::vector<int64_t> seqs;
  store->load_messages([&](qm::StoredMessage &&m) {
    seqs.push_back(m.seq);
    EXPECT_EQ(m.length, 1400);
  });
  ASSERT_EQ(seqs.size(), size_t{kRounds});
  for (int round = 0; round < kRounds; ++round) {
    ASSERT_EQ(seqs[round], 1 + int64_t{round} * kRows);
    std::vector<uint8_t> got_md, data;
    ASSERT_TRUE(store->read_message(seqs[round], got_md, &data));
    ASSERT_EQ(data, std::vector<uint8_t>(1400, static_cast<uint8_t>(round)));
    ASSERT_EQ(got_md, md);
  }
}

}  // namespace
}  // namespace zvo::test
