// Comms buffers held for one step of a session: given back to the
// conversation on every way out.
#pragma once

#include "zvo/comms.h"

namespace zvo::mca {

class CommsBuffer {
 public:
  CommsBuffer(cccWORK *w, ccxCONV *conv) : w_(w), conv_(conv) {}
  ~CommsBuffer() { release(); }
  CommsBuffer(const CommsBuffer &) = delete;
  CommsBuffer &operator=(const CommsBuffer &) = delete;

  uint32_t alloc(uint32_t direction, uint32_t length) {
    release();
    return ccxAllocMem(w_, conv_, direction, length, &p_);
  }
  void release() {
    if (p_ != nullptr && conv_ != nullptr) (void)ccxFreeMem(w_, conv_, p_);
    p_ = nullptr;
  }
  // Gives the buffer away (to a caller that frees it).
  void *take() {
    void *p = p_;
    p_ = nullptr;
    return p;
  }
  void *get() const { return p_; }
  void **addr() { return &p_; }
  unsigned char *bytes() const { return static_cast<unsigned char *>(p_); }
  void set_conv(ccxCONV *conv) { conv_ = conv; }

 private:
  cccWORK *w_;
  ccxCONV *conv_;
  void *p_ = nullptr;
};

}  // namespace zvo::mca
