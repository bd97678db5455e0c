/*
 * Looks up the administrator group's ID in the system's group database and traces failed opens.
 */
#include "lib/channel/platform.h"

#include <cstring>

#include "zvo/cs.h"
#include "zvo/trace.h"

namespace zvo::channel {

bool product_group(gid_t *gid) {
  struct group *g = xcsGetgrnam("zvo");
  bool found = g != nullptr;
  // The ID is copied out before xcsEndgrent ends the lookup.
  if (found) *gid = g->gr_gid;
  xcsEndgrent();
  return found;
}

void trace_open_failure(int error, const char *path) {
  char reason[128];
  xtr_text("rflOpen() : <%s> when attempting to open <%s>\n", xcsStrerror(error, reason, sizeof reason), path);
}

}  // namespace zvo::channel
