// The small steps every part of message moving shares: recording an error,
// reading the session's facts, and changing the channel's state where the
// status table and the cluster cache see it.
#include <atomic>
#include <cstring>
#include <string_view>

#include "lib/mca/flow_internal.h"
#include "zvo/trace.h"
#include "zvo/mca.h"

namespace zvo::mca::flow {

namespace {

// Offsets of the cluster cache's queue-manager object that the channel
// writes without a lock.
constexpr size_t kClqmgrChannelState = 0x74;
constexpr size_t kClqmgrCacheFlags = 0xA0;
// The cache flag word is read here, not written. With this bit clear, publish_cluster_state also
// calls rriUpdateCacheChannel, besides storing the state in the object.
constexpr uint32_t kCacheLive = 0x01;

}  // namespace

// A null work records nothing but still passes the code through, so a caller can return the result
// of this call directly.
uint32_t record(cccWORK *w, uint32_t code, int32_t rc1, int32_t rc2, Text t1, Text t2, Text t3) {
  if (w == nullptr) return code;
  rrxError(&w->ErrorBlock, code, rc1, rc2, t1.len, t1.p, t2.len, t2.p, t3.len, t3.p);
  return code;
}

SessionFacts session_facts(cccWORK *w) {
  SessionFacts f;
  if (w == nullptr || w->pSess == nullptr) return f;
  RSES *s = w->pSess;
  f.present = true;
  f.status = s->pStatus;
  // The status entry's name wins; the definition's name is the fallback for a session that has no
  // entry yet.
  if (s->pStatus != nullptr) f.channel_name = s->pStatus->ChannelName;
  if (const rrxCHANNEL_DEF *d = s->pChannelDef; d != nullptr) {
    f.put_authority = d->PutAuthority;
    f.msg_retry_count = d->MsgRetryCount;
    f.msg_retry_interval = d->MsgRetryInterval;
    f.np_speed = d->NonPersistentMsgSpeed;
    f.mca_user = d->McaUser;
    if (f.channel_name == nullptr) f.channel_name = d->ChannelName;
  }
  f.retry_exit = s->RetryExit.Active != 0;
  return f;
}

// Both names are compared without trailing blanks and nulls. A request counts as local when its
// queue manager name is blank or equals the work's own: "QM1" padded to 48 matches a QMName of
// "QM1", while "QM10" does not.
bool for_command_queue(const cccWORK *w, const char *qmgr48, const char *qname48) {
  static constexpr char kCommandQueue[] = "SYSTEM.ADMIN.COMMAND.QUEUE";
  auto trimmed = [](const char *p, size_t n) {
    while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
    return std::string_view(p, n);
  };
  if (trimmed(qname48, 48) != kCommandQueue) return false;
  const std::string_view qmgr = trimmed(qmgr48, 48);
  return qmgr.empty() || (w != nullptr && qmgr == trimmed(w->QMName, 48));
}

void take_channel_identity(const SessionFacts &s, KVMD &md) {
  // Blanks go in first so that a missing McaUser replaces the partner's identifier instead of
  // leaving it in place.
  std::memset(md.UserIdentifier, ' ', sizeof md.UserIdentifier);
  if (s.mca_user != nullptr) std::memcpy(md.UserIdentifier, s.mca_user, sizeof md.UserIdentifier);
}

uint8_t channel_state(cccWORK *w) {
  if (w == nullptr || w->pSess == nullptr || w->pSess->pStatus == nullptr) return rriSTATE_NO_STAT;
  return std::atomic_ref<uint8_t>(rrxSTATUS_SYNC(w->pSess->pStatus)->State).load();
}

void publish_cluster_state(cccWORK *w, uint8_t state) {
  RSES *s = w->pSess;
  // The work itself must not be null here; set_channel_state has tested it before calling.
  if (s == nullptr || s->pCLQMGR == nullptr || (s->SessFlags & rriSESS_PING) != 0) return;
  auto *obj = static_cast<char *>(s->pCLQMGR);
  const uint32_t pub = rriCacheStatus(state);
  std::atomic_ref<uint32_t>(*reinterpret_cast<uint32_t *>(obj + kClqmgrChannelState)).store(pub);
  uint32_t flags;
  std::memcpy(&flags, obj + kClqmgrCacheFlags, sizeof flags);
  if ((flags & kCacheLive) == 0 && s->pStatus != nullptr) rriUpdateCacheChannel(w, s->pStatus->ChannelName, state);
}

void set_channel_state(cccWORK *w, uint8_t state) {
  if (w == nullptr || w->pSess == nullptr || w->pSess->pStatus == nullptr) return;
  rrxSTATUS_ENTRY *e = w->pSess->pStatus;
  std::atomic_ref<uint8_t> st(rrxSTATUS_SYNC(e)->State);
  // Disabled sticks: the return also skips SavedState and the cluster cache, so all three views
  // keep agreeing. Anything that must leave Disabled has to do so by another route.
  if (st.load() == rriSTATE_DISABLED) return;
  st.store(state);
  std::atomic_ref<uint8_t>(e->SavedState).store(state);
  publish_cluster_state(w, state);
}

}  // namespace zvo::mca::flow
