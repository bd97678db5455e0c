// A partner written by hand for the channel tests: raw TCP on loopback and
// segments built and read byte by byte, so that a test can send what a
// real channel would not.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zvo/mca.h"

namespace partner {

// --- Raw TCP -------------------------------------------------------------

class ListenSocket {
 public:
  // Port 0, left by the zeroed address, lets the kernel pick a free port; getsockname then writes
  // the chosen one over a. The socket already listens when the constructor returns, so a partner
  // may connect before accept_one is called.
  ListenSocket() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~ListenSocket() { ::close(fd_); }
  uint16_t port() const { return port_; }
  std::string conname() const { return "127.0.0.1(" + std::to_string(port_) + ")"; }
  // The next connection, or -1 when none came.
  int accept_one() {
    pollfd p{fd_, POLLIN, 0};
    // The wait is bounded at 60 seconds so that a side that does not connect fails the test
    // instead of hanging it.
    if (::poll(&p, 1, 60000) != 1) return -1;
    return ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

inline int connect_to(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// recv may hand over fewer bytes than asked for, so this loops until n are in. The time limit
// starts anew for each piece; a timeout, an error or a close gives false.
inline bool read_full(int fd, unsigned char *p, size_t n) {
  size_t got = 0;
  while (got < n) {
    pollfd q{fd, POLLIN, 0};
    if (::poll(&q, 1, 60000) != 1) return false;
    const ssize_t r = ::recv(fd, p + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

inline uint32_t be32(const unsigned char *p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
inline uint32_t le32(const unsigned char *p) {
  return uint32_t{p[0]} | (uint32_t{p[1]} << 8) | (uint32_t{p[2]} << 16) | (uint32_t{p[3]} << 24);
}
inline uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline void put_le32(unsigned char *p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
inline void put_le16(unsigned char *p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}

// One whole segment as the partner sent it; empty when the connection
// ended.
inline std::vector<unsigned char> read_segment(int fd) {
  // The length field at offset 4 counts the whole segment, these 28 bytes included, and is high
  // byte first whatever the order of the other integers.
  std::vector<unsigned char> s(28);
  if (!read_full(fd, s.data(), 28)) return {};
  const uint32_t len = be32(s.data() + 4);
  // Below 28, len - 28 would wrap round to a huge count; the 1 MiB bound keeps a garbled length
  // from driving the resize. Callers cannot tell this from a closed connection or a timeout.
  if (len < 28 || len > 1 << 20) return {};
  s.resize(len);
  if (len > 28 && !read_full(fd, s.data() + 28, len - 28)) return {};
  return s;
}

// ASSERT leaves just this helper, so the caller goes on after a failed send. MSG_NOSIGNAL gives an
// error return where SIGPIPE would end the test program.
inline void write_all(int fd, const std::vector<unsigned char> &s) {
  ASSERT_EQ(::send(fd, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size()));
}

// --- Segments built by hand -------------------------------------------

inline std::vector<unsigned char> header(uint8_t type, uint8_t flags, uint32_t len) {
  // len must be at least 26 for the writes below. Bytes not set here stay zero.
  std::vector<unsigned char> s(len, 0);
  std::memcpy(s.data(), "TSH ", 4);
  s[4] = static_cast<unsigned char>(len >> 24);
  s[5] = static_cast<unsigned char>(len >> 16);
  s[6] = static_cast<unsigned char>(len >> 8);
  s[7] = static_cast<unsigned char>(len);
  s[8] = 2;
  s[9] = type;
  s[10] = flags;
  put_le32(s.data() + 20, 546);
  put_le16(s.data() + 24, 819);
  return s;
}

// The defaults form an offer that a default receiver named TO.QM1 takes in one pass, so a test
// changes just the fields it is about.
struct Offer {
  uint8_t fap = 7, flags1 = rriID1_SEQ_NUMBERS | rriID1_SPLIT_MSGS, err1 = 0, err2 = 0;
  uint16_t batch = 50;
  uint32_t mts = 32768, mml = 4194304, wrap = 999999999;
  std::string name = "TO.QM1";
  uint8_t flags2 = rriID2_ACCEPTOR_CONVERTS, err3 = 0;
  uint16_t ccsid = 819;
  std::string qm = "PEER";
  uint32_t hb = 300;
};

// The header's 28 bytes plus 44, 48 or 104 bytes of initial data, depending on the level.
inline uint32_t initial_length(uint8_t fap) { return fap <= 2 ? 72 : fap == 3 ? 76 : 132; }

inline std::vector<unsigned char> initial(const Offer &o, uint8_t flags, uint16_t ccsid = 819) {
  std::vector<unsigned char> s = header(rriSEG_INITIAL, flags, initial_length(o.fap));
  put_le16(s.data() + 24, ccsid);
  unsigned char *id = s.data() + 28;
  std::memcpy(id, "ID  ", 4);
  id[4] = o.fap;
  id[5] = o.flags1;
  id[6] = o.err1;
  id[7] = o.err2;
  put_le16(id + 10, o.batch);
  put_le32(id + 12, o.mts);
  put_le32(id + 16, o.mml);
  put_le32(id + 20, o.wrap);
  // Names are padded with blanks, not terminated; name may hold at most 20 characters and qm at
  // most 48, as the copies are not checked.
  std::memset(id + 24, ' ', 20);
  std::memcpy(id + 24, o.name.data(), o.name.size());
  if (o.fap >= 3) {
    id[44] = o.flags2;
    id[45] = o.err3;
    put_le16(id + 46, o.ccsid);
  }
  if (o.fap >= 4) {
    std::memset(id + 48, ' ', 48);
    std::memcpy(id + 48, o.qm.data(), o.qm.size());
    put_le32(id + 96, o.hb);
  }
  return s;
}

// The segment must hold at least 72 bytes. Later fields are read by size, not by level, and keep
// Offer's defaults when absent: a 76 byte segment yields hb 300 although none was sent. Names keep
// their padding.
inline Offer parse(const std::vector<unsigned char> &s) {
  Offer o;
  const unsigned char *id = s.data() + 28;
  o.fap = id[4];
  o.flags1 = id[5];
  o.err1 = id[6];
  o.err2 = id[7];
  o.batch = le16(id + 10);
  o.mts = le32(id + 12);
  o.mml = le32(id + 16);
  o.wrap = le32(id + 20);
  o.name.assign(reinterpret_cast<const char *>(id + 24), 20);
  if (s.size() >= 76) {
    o.flags2 = id[44];
    o.err3 = id[45];
    o.ccsid = le16(id + 46);
  }
  if (s.size() >= 132) {
    o.qm.assign(reinterpret_cast<const char *>(id + 48), 48);
    o.hb = le32(id + 96);
  }
  return o;
}

inline std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}


}  // namespace partner
