// The conversation between libzvo_r and kvqmd: one Unix-domain stream
// socket per connection, carrying length-prefixed frames. A request is
// answered by exactly one reply whose op has kReplyBit set (but for the one
// way Took and PutAsync); the server sends nothing unasked. Both ends run
// on one host, so integers travel in the host's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cs/spin.h"

namespace zvo::qm {

inline constexpr uint32_t kFrameMagic = 0x4B565131;  // "KVQ1"
// Room for the largest message the queue manager accepts and its
// descriptors.
inline constexpr uint32_t kMaxMessageLength = 100 * 1024 * 1024;
inline constexpr uint32_t kMaxFrame = kMaxMessageLength + 64 * 1024;
inline constexpr uint32_t kReplyBit = 0x80000000u;
// The most a get may bring with it for the client to hand out itself.
inline constexpr uint32_t kMaxPrefetchCount = 256;
inline constexpr uint32_t kMaxPrefetchBytes = 256 * 1024;

enum class Op : uint32_t {
  Connect = 1,
  Disconnect = 2,
  Open = 3,
  Close = 4,
  Get = 5,
  Put = 6,
  Put1 = 7,
  Inquire = 8,
  Set = 9,
  Commit = 10,
  Backout = 11,
  AdoptUser = 12,
  Alter = 13,
  CancelWaiter = 14,
  // One way, never answered: the client handed out a message its last get
  // brought with it (the message's number follows).
  Took = 15,
  // One way, never answered: a put the server granted the client to make
  // without waiting (as Put, without distribution-list records).
  PutAsync = 16,
  // Scratch pads and two-phase units of work.
  PadCreate = 30,
  PadOpen = 31,
  PadQuery = 32,
  PadUpdate = 33,
  PadClose = 34,
  PadDelete = 35,
  Prepare = 36,
  Resolve = 37,
  TxnList = 38,
  // Commit; a prepared unit of work is answered before its sync.
  CommitPrepared = 39,
  // Object services.
  ObjDefine = 40,
  ObjSet = 41,
  ObjDelete = 42,
  ObjPurge = 43,
  ObjInquire = 44,
  ObjPerf = 45,
  ObjRefresh = 46,
  // XA; the reply's completion code is the XA result.
  XaOpen = 50,
  XaClose = 51,
  XaStart = 52,
  XaEnd = 53,
  XaPrepare = 54,
  XaCommit = 55,
  XaRollback = 56,
  XaForget = 57,
  XaRecover = 58,
  // Administration by kvqm.
  AdminStatus = 100,
  AdminStop = 101,
  AdminDefine = 102,
  AdminAlter = 103,
  AdminShow = 104,
  AdminDelete = 105,
};

// What a put's reply tells the client about the puts it may make after it
// without waiting (count 0: none), and what it needs to answer them as the
// server would: the limits and defaults the checks use, and for the
// context and ids the server would make, its values for this connection
// and a block of ids kept for these puts alone.
struct PutGrantTerms {
  uint64_t first_id;  // the counter of the first id kept
  int32_t count;
  int32_t max_length;
  int32_t max_priority;
  int32_t ccsid;
  int32_t persistent_allowed;
  int32_t def_priority;
  int32_t def_persistence;
  int32_t id_count;
  int32_t appl_type;
  int32_t spare;
  uint8_t id_prefix[16];  // the first bytes of every id the server makes
  char user[12];
  char appl[28];
};
static_assert(sizeof(PutGrantTerms) == 104);
static_assert(offsetof(PutGrantTerms, id_prefix) == 48 && offsetof(PutGrantTerms, appl) == 76);

// An id made by the server: its prefix, then the counter, high byte first.
inline void write_id(uint8_t *id, const uint8_t (&prefix)[16], uint64_t counter) {
  std::memcpy(id, prefix, 16);
  for (int i = 0; i < 8; ++i) id[16 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
}

struct FrameHeader {
  uint32_t magic;
  uint32_t op;
  uint32_t length;  // of the payload that follows
};
static_assert(sizeof(FrameHeader) == 12);

// A frame's payload is short or malformed.
struct ProtocolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Writer {
 public:
  Writer &u32(uint32_t v) { return raw(&v, sizeof v); }
  Writer &i32(int32_t v) { return raw(&v, sizeof v); }
  Writer &u64(uint64_t v) { return raw(&v, sizeof v); }
  Writer &raw(const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    buf_.insert(buf_.end(), b, b + n);
    return *this;
  }
  // A length word, then the bytes.
  Writer &bytes(const void *p, size_t n) {
    u32(static_cast<uint32_t>(n));
    return raw(p, n);
  }
  Writer &str(std::string_view s) { return bytes(s.data(), s.size()); }
  template <class T> Writer &block(const T &t) { return raw(&t, sizeof t); }
  const std::vector<uint8_t> &data() const { return buf_; }
  std::vector<uint8_t> &data() { return buf_; }

 private:
  std::vector<uint8_t> buf_;
};

// Reads a payload; every read is checked against what is left.
class Reader {
 public:
  Reader(const uint8_t *p, size_t n) : p_(p), n_(n) {}
  explicit Reader(const std::vector<uint8_t> &v) : Reader(v.data(), v.size()) {}
  uint32_t u32() { return scalar<uint32_t>(); }
  int32_t i32() { return scalar<int32_t>(); }
  uint64_t u64() { return scalar<uint64_t>(); }
  void raw(void *out, size_t n) {
    need(n);
    std::memcpy(out, p_ + off_, n);
    off_ += n;
  }
  // A length word and that many bytes, at most max.
  std::string_view bytes(size_t max = kMaxFrame) {
    uint32_t n = u32();
    if (n > max) throw ProtocolError("field too long");
    need(n);
    std::string_view v(reinterpret_cast<const char *>(p_ + off_), n);
    off_ += n;
    return v;
  }
  std::string str(size_t max = 4096) { return std::string(bytes(max)); }
  template <class T> void block(T &t) { raw(&t, sizeof t); }
  size_t left() const { return n_ - off_; }

 private:
  template <class T> T scalar() {
    T v;
    raw(&v, sizeof v);
    return v;
  }
  void need(size_t n) const {
    if (n > n_ - off_) throw ProtocolError("frame too short");
  }
  const uint8_t *p_;
  size_t n_;
  size_t off_ = 0;
};

enum class IoResult { Ok, Closed, Error, BadFrame };

// Sends one frame, after the whole frames in before when there are any,
// in one call; false when the peer is gone.
bool send_frame(int fd, uint32_t op, const std::vector<uint8_t> &payload, const std::vector<uint8_t> *before = nullptr);
// Sends whole frames laid out one after another.
bool send_frames(int fd, const std::vector<uint8_t> &frames);
// Adds a frame's header to out; its length is set by end_frame once the
// payload has been written after it.
size_t begin_frame(std::vector<uint8_t> &out, uint32_t op);
void end_frame(std::vector<uint8_t> &out, size_t at);
// Receives one frame of at most max_length payload bytes.
IoResult recv_frame(int fd, uint32_t &op, std::vector<uint8_t> &payload,
                    uint32_t max_length = kMaxFrame);

// The frames of one socket, read as they come: one recv takes in as much as
// is there, a header and its payload or several small frames, so a frame
// costs one call or less instead of two.
class FrameReader {
 public:
  explicit FrameReader(int fd = -1) : fd_(fd) {}
  void reset(int fd) {
    fd_ = fd;
    start_ = end_ = 0;
  }
  IoResult next(uint32_t &op, std::vector<uint8_t> &payload, uint32_t max_length = kMaxFrame);
  // Bytes of a frame not yet asked for are here.
  bool buffered() const { return end_ > start_; }

 private:
  IoResult fill();
  static constexpr size_t kBuffer = 64 * 1024;
  int fd_;
  std::vector<uint8_t> buf_;
  size_t start_ = 0, end_ = 0;
  AdaptiveSpin spin_;
};

}  // namespace zvo::qm
