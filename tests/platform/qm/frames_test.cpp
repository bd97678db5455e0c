// The frames of a socket read as they come: several in one read, one
// split over many, a large one, and a peer that ends inside one.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "platform/qm/common/protocol.h"

namespace zvo::qm {
namespace {

std::vector<uint8_t> frame(uint32_t op, size_t length) {
  std::vector<uint8_t> payload(length);
  for (size_t i = 0; i < length; ++i) payload[i] = static_cast<uint8_t>(i * 7 + op);
  FrameHeader h{kFrameMagic, op, static_cast<uint32_t>(length)};
  std::vector<uint8_t> all(reinterpret_cast<uint8_t *>(&h), reinterpret_cast<uint8_t *>(&h) + sizeof h);
  all.insert(all.end(), payload.begin(), payload.end());
  return all;
}

TEST(Frames, AreReadWholeHoweverTheBytesCome) {
  // Small frames together, one split byte by byte, one larger than the
  // reader's buffer, and small ones after it.
  const std::vector<std::pair<uint32_t, size_t>> frames = {{1, 0}, {2, 5}, {3, 300}, {4, 40000},
                                                            {5, 200000}, {6, 1}, {7, 17}};
  std::vector<uint8_t> bytes;
  for (auto [op, n] : frames) {
    auto f = frame(op, n);
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  std::thread writer([&] {
    // In pieces of every size: headers and payloads cut anywhere.
    size_t at = 0;
    for (size_t piece = 1; at < bytes.size(); piece = piece * 3 % 70001 + 1) {
      size_t n = std::min(piece, bytes.size() - at);
      ASSERT_EQ(::write(fds[1], bytes.data() + at, n), static_cast<ssize_t>(n));
      at += n;
    }
    ::close(fds[1]);
  });
  FrameReader reader(fds[0]);
  for (auto [op, n] : frames) {
    uint32_t got_op = 0;
    std::vector<uint8_t> payload;
    ASSERT_EQ(reader.next(got_op, payload), IoResult::Ok);
    EXPECT_EQ(got_op, op);
    auto want = frame(op, n);
    EXPECT_EQ(payload, std::vector<uint8_t>(want.begin() + sizeof(FrameHeader), want.end()));
  }
  uint32_t op = 0;
  std::vector<uint8_t> payload;
  EXPECT_EQ(reader.next(op, payload), IoResult::Closed);
  writer.join();
  ::close(fds[0]);
}

TEST(Frames, APeerThatEndsInsideAFrameSentABadOne) {
  auto whole = frame(9, 100);
  for (size_t cut : {size_t{3}, sizeof(FrameHeader), sizeof(FrameHeader) + 50}) {
    SCOPED_TRACE(cut);
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], whole.data(), cut), static_cast<ssize_t>(cut));
    ::close(fds[1]);
    FrameReader reader(fds[0]);
    uint32_t op = 0;
    std::vector<uint8_t> payload;
    EXPECT_EQ(reader.next(op, payload), IoResult::BadFrame);
    ::close(fds[0]);
  }
  // A header that claims more than is allowed is refused before its bytes.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ASSERT_EQ(::write(fds[1], whole.data(), whole.size()), static_cast<ssize_t>(whole.size()));
  FrameReader reader(fds[0]);
  uint32_t op = 0;
  std::vector<uint8_t> payload;
  EXPECT_EQ(reader.next(op, payload, 99), IoResult::BadFrame);
  ::close(fds[0]);
  ::close(fds[1]);
}

}  // namespace
}  // namespace zvo::qm
