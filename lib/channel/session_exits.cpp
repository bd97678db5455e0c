// Copying a definition's unpacked exit arrays into the work's session.
#include <cstring>

#include "lib/channel/channel_internal.h"
#include "lib/channel/definition_file.h"
#include "lib/common/trace_guard.h"

namespace zvo::channel {
namespace {

// Null until set_session_exit_fields is called; until then rriCopyChannelExits refuses every call.
SessionExitFieldsFn g_fields = nullptr;

// On failure returns null with the code in *rc and records nothing; that is left to the caller.
void *get_zeroed(cccWORK *work, uint32_t size, uint32_t *rc) {
  void *p = nullptr;
  *rc = cccGetMem(work, static_cast<uint16_t>(kComponent), zvo::fn20::rriCopyChannelExits, size, 0, &p);
  if (*rc != 0) return nullptr;
  std::memset(p, 0, size);
  return p;
}

// Sets the pointer to null, so a second release of the same block does nothing.
void release(cccWORK *work, void **block) {
  if (*block != nullptr) cccFreeMemOwner(work, work, static_cast<uint16_t>(kComponent), block);
  *block = nullptr;
}

}  // namespace

void set_session_exit_fields(SessionExitFieldsFn fn) { g_fields = fn; }

}  // namespace zvo::channel

using namespace zvo::channel;

extern "C" ZVO_API uint32_t rriCopyChannelExits(rrxCHANNEL_DEF_NATIVE *pDef, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriCopyChannelExits), thread_entry(pWork));
  SessionExitFields s;
  // Fills s with the addresses of the session's own fields, so each store through s changes the
  // session.
  if (pDef == nullptr || g_fields == nullptr || !g_fields(pWork, &s))
    return tg.exit(bad_block(pWork, zvo::fn20::rriCopyChannelExits));
  // The session's old blocks go only after the copy: the definition may
  // point into them (a definition copied before).
  void *old_entries = *s.exit_entries, *old_names = *s.exit_names;
  *s.exit_entries = *s.exit_names = nullptr;
  // Frees the old blocks on every return below, the error returns included; the session no longer
  // points to them by then.
  struct ReleaseOld {
    cccWORK *work;
    void **a, **b;
    ~ReleaseOld() {
      release(work, a);
      release(work, b);
    }
  } release_old{pWork, &old_entries, &old_names};
  rrxCHANNEL_DEF_NATIVE &d = *pDef;
  struct Chain {
    int32_t count;
    // Addresses of the definition's pointers, so the last loop can redirect them to the copies.
    char **names;
    char **data;
    uint32_t *session_count;
    void **session_entries;
  } chains[] = {{d.MsgExitsDefined, &d.MsgExitPtr, &d.MsgUserDataPtr, s.msg_count, s.msg_exits},
                {d.SendExitsDefined, &d.SendExitPtr, &d.SendUserDataPtr, s.send_count, s.send_exits},
                {d.ReceiveExitsDefined, &d.ReceiveExitPtr, &d.ReceiveUserDataPtr, s.rcv_count, s.rcv_exits}};
  uint32_t n = 0;
  for (const Chain &c : chains) {
    // With at most 100 exits a chain, n stays at or below 300 and the size products below stay
    // small.
    if (c.count < 0 || c.count > 100 || (c.count > 0 && (*c.names == nullptr || *c.data == nullptr)))
      return tg.exit(bad_block(pWork, zvo::fn20::rriCopyChannelExits));
    n += static_cast<uint32_t>(c.count);
  }
  if (n == 0) return tg.exit(0);
  // The copy steps through the arrays by the fixed lengths, so a definition built with other
  // lengths would be read at the wrong places.
  if (d.ExitNameLength != rrxEXIT_NAME_LENGTH || d.ExitDataLength != rrxEXIT_DATA_LENGTH)
    return tg.exit(bad_block(pWork, zvo::fn20::rriCopyChannelExits));
  const uint32_t name_len = rrxEXIT_NAME_LENGTH, data_len = rrxEXIT_DATA_LENGTH;
  uint32_t rc = 0;
  auto *names = static_cast<char *>(get_zeroed(pWork, n * (name_len + data_len), &rc));
  if (names == nullptr) {
    record(pWork, rc);
    return tg.exit(rc);
  }
  auto *entries = static_cast<unsigned char *>(get_zeroed(pWork, n * kExitEntryLength, &rc));
  if (entries == nullptr) {
    void *p = names;
    release(pWork, &p);
    record(pWork, rc);
    return tg.exit(rc);
  }
  *s.exit_names = names;
  *s.exit_entries = entries;
  // One block takes each chain's names followed by its data. With 2 message exits, 1 send exit and
  // no receive exit, it holds 2 names, 2 data, 1 name, 1 data, and the send chain's entries start
  // at index 2.
  char *out = names;
  uint32_t before = 0;
  for (const Chain &c : chains) {
    uint32_t count = static_cast<uint32_t>(c.count);
    *c.session_count = count;
    *c.session_entries = entries + before * kExitEntryLength;
    before += count;
    if (count == 0) {
      *c.names = *c.data = nullptr;
      continue;
    }
    // Afterwards the definition points into the session's block and is valid only as long as that
    // block is.
    std::memcpy(out, *c.names, count * name_len);
    *c.names = out;
    out += count * name_len;
    std::memcpy(out, *c.data, count * data_len);
    *c.data = out;
    out += count * data_len;
  }
  return tg.exit(0);
}
