// Looking at structures of other threads of this process: the job monitor
// and the debug requests read work structures, sessions, conversations and
// memory chains that their owners go on changing. Every read here goes
// through safe_read, which never faults on memory that was freed or never
// mapped, and every walk is bounded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>

#include "zvo/channel.h"
#include "lib/comms/session_view.h"
#include "zvo/comms.h"
#include "zvo/trace.h"
// The session block's full definition, once the message channel agent has
// it, lets the dumps reach its fields further in.
#if __has_include("zvo/mca.h")
#include "zvo/mca.h"
#endif

namespace zvo::comms {

// Copies n bytes from addr of this process; false when any of them is not
// readable. Never faults.
bool safe_read(const void *addr, void *out, size_t n);

template <typename T> std::optional<T> safe_copy(const void *addr) {
  if (addr == nullptr) return std::nullopt;
  T value;
  if (!safe_read(addr, &value, sizeof value)) return std::nullopt;
  return value;
}

// What the dumps and the stop request need of a session block.
struct SessionInfo {
  bool has_session = false;
  const void *address = nullptr;
  ccxCONV *conv = nullptr;              // null when none
  bool has_def = false;
  char ChannelName[20] = {};            // of the definition
  char ConName[264] = {};               // of the definition
  bool has_remote_qmgr = false;
  char RemoteQMgr[48] = {};
};

namespace detail {
template <typename S> void read_session_tail(const S *sess, SessionInfo &v) {
  // Fields further into the block are reached by name once the block's
  // full definition is visible here.
  if constexpr (requires { sess->RemoteQMgr; sess->pConv; sess->pChannelDef; }) {
    static_assert(offsetof(S, pStatus) == offsetof(SessionHead, pStatus));
    static_assert(offsetof(S, pChannelDef) == offsetof(SessionHead, pChannelDef));
    static_assert(offsetof(S, pConv) == offsetof(SessionHead, pConv));
    static_assert(sizeof sess->RemoteQMgr == sizeof v.RemoteQMgr);
    v.has_remote_qmgr =
        safe_read(reinterpret_cast<const char *>(sess) + offsetof(S, RemoteQMgr), v.RemoteQMgr, sizeof v.RemoteQMgr);
  } else {
    (void)sess;
    (void)v;
  }
}
}  // namespace detail

// The session block at sess (a work's pSess), read safely; nullopt-like
// (has_session false) when there is none or it is not readable.
inline SessionInfo session_info(const RSES *sess) {
  SessionInfo v;
  auto head = safe_copy<SessionHead>(sess);
  if (!head || std::memcmp(head->EyeCatcher, "RSES", 4) != 0) return v;
  v.has_session = true;
  v.address = sess;
  v.conv = head->pConv;
  if (head->pChannelDef != nullptr) {
    const auto *def = static_cast<const char *>(head->pChannelDef);
    v.has_def = safe_read(def + offsetof(rrxCHANNEL_DEF, ChannelName), v.ChannelName, sizeof v.ChannelName) &&
                safe_read(def + offsetof(rrxCHANNEL_DEF, ConName), v.ConName, sizeof v.ConName);
  }
  detail::read_session_tail(sess, v);
  return v;
}

// A live conversation handle, read safely; nullopt when it is not one.
std::optional<ccxCONV> view_conv(const ccxCONV *conv);

// The platform's thread entry of a work (its pThreadEntry), read safely.
std::optional<xihTHREAD_ENTRY> view_thread(const void *entry);

// Text of a fixed-width field up to its first NUL, at most n characters.
std::string field_chars(const char *field, size_t n);

}  // namespace zvo::comms
