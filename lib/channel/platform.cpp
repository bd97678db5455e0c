#include "lib/channel/platform.h"

#include <grp.h>

#include <cstring>
#include <vector>

namespace zvo::channel {

bool product_group(gid_t *gid) {
  struct group grp {};
  struct group *found = nullptr;
  std::vector<char> buf(4096);
  if (::getgrnam_r("zvo", &grp, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
  *gid = found->gr_gid;
  return true;
}

void trace_open_failure(int, const char *) {}

}  // namespace zvo::channel
