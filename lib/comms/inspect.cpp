// Safe reads of structures that other threads of the process own.
#include "lib/comms/inspect.h"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

namespace zvo::comms {

bool safe_read(const void *addr, void *out, size_t n) {
  if (n == 0) return true;
  if (addr == nullptr) return false;
  // The kernel copies, so an address that is gone gives EFAULT instead of
  // a fault, and the copy is not a data race of the program.
  struct iovec local {out, n};
  struct iovec remote {const_cast<void *>(addr), n};
  ssize_t got;
  do {
    got = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
  } while (got < 0 && errno == EINTR);
  return got == static_cast<ssize_t>(n);
}

std::optional<ccxCONV> view_conv(const ccxCONV *conv) {
  auto c = safe_copy<ccxCONV>(conv);
  if (!c || std::memcmp(c->EyeCatcher, ccxCONV_EYECATCHER, 4) != 0) return std::nullopt;
  return c;
}

std::optional<xihTHREAD_ENTRY> view_thread(const void *entry) {
  auto t = safe_copy<xihTHREAD_ENTRY>(entry);
  if (!t || std::memcmp(t->EyeCatcher, xihTHREAD_EYECATCHER, 4) != 0) return std::nullopt;
  return t;
}

std::string field_chars(const char *field, size_t n) {
  const void *z = std::memchr(field, '\0', n);
  return std::string(field, z == nullptr ? n : static_cast<size_t>(static_cast<const char *>(z) - field));
}

}  // namespace zvo::comms
