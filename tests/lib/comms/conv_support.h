// What the conversation-layer tests share: a private data root, a work
// structure, and a conversation handle over an in-memory transport.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "zvo/comms.h"

namespace convtest {

// Every test gets its own KVZ_ROOT: failure records land there.
class PrivateRoot {
 public:
  PrivateRoot() {
    char templ[] = "/tmp/kvz-conv-XXXXXX";
    const char *dir = mkdtemp(templ);
    EXPECT_NE(dir, nullptr);
    path_ = dir != nullptr ? dir : "/tmp";
    setenv("KVZ_ROOT", path_.c_str(), 1);
  }
  ~PrivateRoot() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string &path() const { return path_; }
  // Failure records written so far.
  int failure_records() const {
    int n = 0;
    std::error_code ec;
    for (const auto &e : std::filesystem::directory_iterator(path_ + "/errors", ec)) {
      if (e.path().extension() == ".FDC") ++n;
    }
    return n;
  }

 private:
  std::string path_;
};

// The in-memory transport: buffers from the C heap, every call counted.
struct FakeTransport {
  std::set<void *> live;
  int allocs = 0;
  int frees = 0;
  int foreign = 0;  // give-backs of addresses the transport never gave out
  int sends = 0;
  int freeconvs = 0;
  uint32_t last_free_flags = 0;
  std::vector<unsigned char> sent;
  uint32_t send_rc = 0;
};
inline FakeTransport *fake = nullptr;

inline uint32_t fake_alloc_mem(cccWORK *, ccxCONV *, uint32_t, uint32_t size, void **out) {
  *out = std::malloc(size);
  fake->live.insert(*out);
  ++fake->allocs;
  return 0;
}
inline uint32_t fake_free_mem(cccWORK *, ccxCONV *, void *buf) {
  if (fake->live.erase(buf) == 0) {
    ++fake->foreign;
    return 0;
  }
  std::free(buf);
  ++fake->frees;
  return 0;
}
inline uint32_t fake_send(cccWORK *, ccxCONV *, uint32_t len, void *seg, uint32_t *) {
  ++fake->sends;
  auto *p = static_cast<unsigned char *>(seg);
  fake->sent.assign(p, p + len);
  return fake->send_rc;
}
inline uint32_t fake_free_conv(cccWORK *, ccxCONV *, uint32_t *, uint32_t flags) {
  ++fake->freeconvs;
  fake->last_free_flags = flags;
  return 0;
}

// A work structure and a conversation charged to it, as the load makes
// one, with the fake transport's table.
class ConvFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    fake = &transport;
    rrxERROR e{};
    ASSERT_EQ(cccAllocWork(&e, &work), 0u);
    void *block = nullptr;
    ASSERT_EQ(cccGetMem(work, 8, 100, sizeof(ccxCONV), 0, &block), 0u);
    conv = static_cast<ccxCONV *>(block);
    std::memset(conv, 0, sizeof *conv);
    std::memcpy(conv->EyeCatcher, ccxCONV_EYECATCHER, 4);
    std::memcpy(error.EyeCatcher, rrxERROR_EYECATCHER, 4);
    conv->TransportType = ccxTT_TCP;
    conv->pError = &error;
    conv->MaxDataLength = 32768;
    conv->Transport.AllocMem = fake_alloc_mem;
    conv->Transport.FreeMem = fake_free_mem;
    conv->Transport.Send = fake_send;
    conv->Transport.FreeConv = fake_free_conv;
  }
  void TearDown() override {
    if (conv != nullptr && conv->EyeCatcher[0] == 'C') {
      for (void *b : {conv->pSendBuf, conv->pRecvBuf, conv->pSendBuf2}) {
        if (b != nullptr) fake_free_mem(work, conv, b);
      }
      void *block = conv;
      cccFreeMemOwner(work, work, 8, &block);
    }
    for (void *b : transport.live) std::free(b);
    cccFreeWork(&work);
    fake = nullptr;
  }
  void debug(uint32_t letters) {
    work->WorkFlags |= cccWF_DEBUG;
    work->DebugOptions = letters;
  }

  PrivateRoot root;
  FakeTransport transport;
  rrxERROR error{};
  cccWORK *work = nullptr;
  ccxCONV *conv = nullptr;
};

}  // namespace convtest
