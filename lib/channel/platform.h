// The few platform services the stored channel state needs, in one place.
#pragma once

#include <sys/types.h>

namespace zvo::channel {

// The administrator group "zvo", when the system has one.
bool product_group(gid_t *gid);

// The trace line of an open that failed for a reason other than a missing
// or already existing file.
void trace_open_failure(int error, const char *path);

}  // namespace zvo::channel
