/*
 * Fills the identity, origin and put-time fields of a message descriptor according to the put
 * options. make_context tests the options in order of precedence, so the fields are blanked, left
 * alone or partly replaced, and it calls put_date_time when the put time already there is not to
 * be kept. No state is held between calls.
 */
#include "platform/qm/common/context.h"

#include <sys/time.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/qm/common/text.h"

namespace zvo::qm {

namespace {

bool digits(const char *p, size_t n) {
  return std::all_of(p, p + n, [](char ch) { return ch >= '0' && ch <= '9'; });
}

}  // namespace

void put_date_time(char *date8, char *time8) {
  timeval tv;
  ::gettimeofday(&tv, nullptr);
  tm t;
  ::gmtime_r(&tv.tv_sec, &t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  std::memcpy(date8, buf, 8);
  // Whole division gives the hundredths: 987654 microseconds become 98. The copy below takes 8
  // characters and leaves the terminator behind.
  std::snprintf(buf, sizeof buf, "%02d%02d%02d%02d", t.tm_hour, t.tm_min, t.tm_sec,
                static_cast<int>(tv.tv_usec / 10000));
  std::memcpy(time8, buf, 8);
}

bool makes_msg_id(const KVMD &md, int32_t options) {
  return (options & KVPMO_NEW_MSG_ID) != 0 || all_zero(md.MsgId, sizeof md.MsgId);
}

void make_context(KVMD &md, int32_t options, const char (&user)[12], const char (&appl)[28], int32_t appl_type,
                  bool stamped) {
  if (options & KVPMO_NO_CONTEXT) {
    set_field(md.UserIdentifier, "");
    std::memset(md.AccountingToken, 0, sizeof md.AccountingToken);
    set_field(md.ApplIdentityData, "");
    md.PutApplType = KVAT_NO_CONTEXT;
    set_field(md.PutApplName, "");
    set_field(md.PutDate, "");
    set_field(md.PutTime, "");
    set_field(md.ApplOriginData, "");
    return;
  }
  // Reached only without KVPMO_NO_CONTEXT, which wins when both are set.
  if (options & KVPMO_SET_ALL_CONTEXT) return;
  if ((options & KVPMO_SET_IDENTITY_CONTEXT) == 0) {
    std::memcpy(md.UserIdentifier, user, sizeof md.UserIdentifier);
    std::memset(md.AccountingToken, 0, sizeof md.AccountingToken);
    set_field(md.ApplIdentityData, "");
  }
  md.PutApplType = appl_type;
  std::memcpy(md.PutApplName, appl, sizeof md.PutApplName);
  // Date and time are replaced together even when just one is not all digits, so that both come
  // from one clock reading.
  if (!stamped || !digits(md.PutDate, sizeof md.PutDate) || !digits(md.PutTime, sizeof md.PutTime))
    put_date_time(md.PutDate, md.PutTime);
  set_field(md.ApplOriginData, "");
}

}  // namespace zvo::qm
