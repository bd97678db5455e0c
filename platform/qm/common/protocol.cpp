#include "platform/qm/common/protocol.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace zvo::qm {

namespace {

bool send_all(int fd, iovec *iov, int count) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    auto done = static_cast<size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char *>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return true;
}

IoResult recv_all(int fd, void *p, size_t n) {
  auto *b = static_cast<char *>(p);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, b + got, n - got, 0);
    if (r == 0) return IoResult::Closed;
    if (r < 0) {
      if (errno == EINTR) continue;
      return errno == ECONNRESET ? IoResult::Closed : IoResult::Error;
    }
    got += static_cast<size_t>(r);
  }
  return IoResult::Ok;
}

}  // namespace

bool send_frame(int fd, uint32_t op, const std::vector<uint8_t> &payload, const std::vector<uint8_t> *before) {
  FrameHeader h{kFrameMagic, op, static_cast<uint32_t>(payload.size())};
  iovec iov[3];
  int n = 0;
  if (before && !before->empty()) iov[n++] = {const_cast<uint8_t *>(before->data()), before->size()};
  iov[n++] = {&h, sizeof h};
  if (!payload.empty()) iov[n++] = {const_cast<uint8_t *>(payload.data()), payload.size()};
  return send_all(fd, iov, n);
}

bool send_frames(int fd, const std::vector<uint8_t> &frames) {
  iovec iov{const_cast<uint8_t *>(frames.data()), frames.size()};
  return frames.empty() || send_all(fd, &iov, 1);
}

size_t begin_frame(std::vector<uint8_t> &out, uint32_t op) {
  const size_t at = out.size();
  FrameHeader h{kFrameMagic, op, 0};
  const auto *b = reinterpret_cast<const uint8_t *>(&h);
  out.insert(out.end(), b, b + sizeof h);
  return at;
}

void end_frame(std::vector<uint8_t> &out, size_t at) {
  const auto length = static_cast<uint32_t>(out.size() - at - sizeof(FrameHeader));
  std::memcpy(out.data() + at + offsetof(FrameHeader, length), &length, sizeof length);
}

IoResult recv_frame(int fd, uint32_t &op, std::vector<uint8_t> &payload, uint32_t max_length) {
  FrameHeader h;
  IoResult r = recv_all(fd, &h, sizeof h);
  if (r != IoResult::Ok) return r;
  if (h.magic != kFrameMagic || h.length > max_length) return IoResult::BadFrame;
  op = h.op;
  payload.clear();
  // The buffer grows with the bytes that come, so a header that only
  // claims a large frame holds no more memory than was sent.
  constexpr size_t kChunk = 1u << 20;
  for (size_t got = 0; got < h.length;) {
    const size_t n = std::min<size_t>(h.length - got, kChunk);
    payload.resize(got + n);
    r = recv_all(fd, payload.data() + got, n);
    // A peer that ends inside a frame sent a frame shorter than it said.
    if (r != IoResult::Ok) return r == IoResult::Closed ? IoResult::BadFrame : r;
    got += n;
  }
  return IoResult::Ok;
}

IoResult FrameReader::fill() {
  if (buf_.empty()) buf_.resize(kBuffer);
  if (start_ == end_) start_ = end_ = 0;
  if (end_ == buf_.size()) {
    std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // An answer due soon is met awake (see spin.h).
  ssize_t early = -1;
  int early_errno = 0;
  if (spin_.recv(fd_, buf_.data() + end_, buf_.size() - end_, &early, &early_errno)) {
    if (early > 0) {
      end_ += static_cast<size_t>(early);
      return IoResult::Ok;
    }
    if (early == 0) return IoResult::Closed;
    return early_errno == ECONNRESET ? IoResult::Closed : IoResult::Error;
  }
  AdaptiveSpin::Blocking blocking(spin_);
  for (;;) {
    ssize_t r = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
    if (r > 0) {
      end_ += static_cast<size_t>(r);
      return IoResult::Ok;
    }
    if (r == 0) return IoResult::Closed;
    if (errno == EINTR) continue;
    return errno == ECONNRESET ? IoResult::Closed : IoResult::Error;
  }
}

IoResult FrameReader::next(uint32_t &op, std::vector<uint8_t> &payload, uint32_t max_length) {
  while (end_ - start_ < sizeof(FrameHeader)) {
    const bool inside = end_ > start_;
    IoResult r = fill();
    // A peer that ends inside a header sent a frame shorter than a frame.
    if (r != IoResult::Ok) return r == IoResult::Closed && inside ? IoResult::BadFrame : r;
  }
  FrameHeader h;
  std::memcpy(&h, buf_.data() + start_, sizeof h);
  if (h.magic != kFrameMagic || h.length > max_length) return IoResult::BadFrame;
  start_ += sizeof h;
  op = h.op;
  payload.clear();
  // What came with the header, then the rest: into the buffer while it
  // fits there, else straight into the payload, which grows with the bytes
  // that come, so a header that only claims a large frame holds no more
  // memory than was sent.
  size_t take = std::min<size_t>(h.length, end_ - start_);
  payload.assign(buf_.begin() + static_cast<ptrdiff_t>(start_), buf_.begin() + static_cast<ptrdiff_t>(start_ + take));
  start_ += take;
  constexpr size_t kChunk = 1u << 20;
  while (payload.size() < h.length) {
    const size_t left = h.length - payload.size();
    if (left < kBuffer / 2) {
      IoResult r = fill();
      if (r != IoResult::Ok) return r == IoResult::Closed ? IoResult::BadFrame : r;
      take = std::min(left, end_ - start_);
      payload.insert(payload.end(), buf_.begin() + static_cast<ptrdiff_t>(start_),
                     buf_.begin() + static_cast<ptrdiff_t>(start_ + take));
      start_ += take;
      continue;
    }
    const size_t got = payload.size();
    const size_t n = std::min(left, kChunk);
    payload.resize(got + n);
    IoResult r = recv_all(fd_, payload.data() + got, n);
    if (r != IoResult::Ok) return r == IoResult::Closed ? IoResult::BadFrame : r;
  }
  return IoResult::Ok;
}

}  // namespace zvo::qm
