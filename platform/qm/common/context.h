// The context the queue manager gives a message put without its whole
// context: the server makes it for a put that waits, the client for a put
// it was granted, from the same values, so both tell the same.
#pragma once

#include <cstdint>

#include "zvo/kv.h"

namespace zvo::qm {

// Now, as a put time: "YYYYMMDD" and "HHMMSSTT" (hundredths), UTC.
void put_date_time(char *date8, char *time8);

// Whether a put with these options is given a message id made for it:
// asked for, or none given.
bool makes_msg_id(const KVMD &md, int32_t options);

// Fills md's context as a put with these options has it made: user and
// appl (blank padded) and appl_type are what the queue manager gives the
// connection's puts. stamped keeps the put time already in md when it is
// one.
void make_context(KVMD &md, int32_t options, const char (&user)[12], const char (&appl)[28], int32_t appl_type,
                  bool stamped);

}  // namespace zvo::qm
