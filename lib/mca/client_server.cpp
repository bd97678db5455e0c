// The server side of a client connection: every queue API call of the
// client arrives as one request flow, is carried out on this side's own
// queue-manager connection and answered with a reply flow of the same
// shape.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "lib/common/byte_order.h"
#include "lib/common/trace_guard.h"
#include "lib/mca/convert_internal.h"
#include "lib/mca/exits_internal.h"
#include "lib/mca/flow_segments.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"

using namespace zvo::mca::exits;
using zvo::mca::flow::clear_flag;
using zvo::mca::flow::set_flag;

namespace {

// Serves one client conversation as a loop: receive segments, assemble them into a request,
// convert it to this side's order, carry out the call and send the reply. The reply is built over
// the request in the same memory, so each step works on req_ and is bounded by total_, the bytes
// that really arrived. Results of API calls travel in api_ and go back to the client; a non-zero
// return code from a step ends the conversation. A small request may be served inside the received
// buffer, which then becomes the send buffer.
constexpr uint32_t kMemReassembly = 46;
constexpr uint32_t kApiData = rriAPI_DATA_OFFSET;
constexpr size_t kApiHeaderAt = rriAPI_HEADER_OFFSET;
// The verb data has to begin right behind the API header, since replies are sized and read as
// kApiData plus offsets into it.
static_assert(kApiHeaderAt + sizeof(rriAPI_HEADER) == kApiData);
// Room in a flow beyond the message itself: the largest structures of a
// put with its open (900 bytes) and the records of a distribution list.
constexpr uint64_t kFlowAllowance = 1u << 20;
// Upper limit for a request served straight from the received buffer; see assemble.
constexpr uint32_t kSmallRequest = 4000;
constexpr uint32_t kRcProtocol = 0x20009504u;   // DZO9504
constexpr uint32_t kRcTransport = 0x20009494u;  // DZO9494
constexpr int32_t kWrongQueueManager = 2058;
constexpr int32_t kBadConnectOptions = 2046;
constexpr int32_t kNoMessage = 2033;
// reply() turns this reason into the next one before the client sees it.
constexpr int32_t kStoppedReason = 2107;
constexpr int32_t kStoppedReplacement = 2202;
constexpr int32_t kSelectorCcsid = 2;
constexpr int32_t kSelectorMaxMsgLength = 13;

// Error lengths of the flows whose structures were not valid: the flows
// with every structure of its largest version, or 44 for a version-2
// client.
constexpr uint32_t kBadOpenLength = 384, kBadGetLength = 512, kBadPutLength = 564, kBadPut1Length = 900;

// Requests are converted to little-endian before they are served, so their integers are read in
// that order whatever the client's own order is.
uint32_t get32(const unsigned char *p) { return zvo::load_le32(p); }
void put32(unsigned char *p, uint32_t v) { zvo::store_le32(p, v); }

// The bytes of count records of first_length each, with a response record
// of 8 bytes each when responses are present.
uint64_t record_bytes(int32_t count, uint32_t first_length, const void *responses) {
  // A negative count adds nothing. The result is 64 bits wide so that a huge count from the flow
  // cannot wrap past the length checks: 3 records of 96 bytes with responses make 3 * (96 + 8) =
  // 312.
  if (count <= 0) return 0;
  return static_cast<uint64_t>(count) * (uint64_t{first_length} + (responses != nullptr ? 8u : 0u));
}

bool failed_code(uint32_t rc) {
  // Compares the whole top byte, so 0x20009504 is a failure while a code below 0x01000000 is not.
  uint32_t cls = rc >> 24;
  return cls == 0x20 || cls == 0x40;
}

// One conversation's server state.
class Server {
 public:
  // Takes the session from the work area once, so pSess has to be set before the object is made.
  explicit Server(cccWORK *w) : w_(w), s_(w->pSess) {}
  // Runs on each way out of the conversation, so the steps can return an error without freeing
  // either buffer.
  ~Server() {
    release_received();
    if (reassembly_ != nullptr) cccFreeMemOwner(w_, w_, kComponent, &reassembly_);
  }
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  uint32_t run();

 private:
  cccWORK *w_;
  RSES *s_;
  // Owned here until reply() turns it into the send buffer and clears the pointer; otherwise it is
  // freed before the next receive.
  void *received_ = nullptr;  // the comms buffer last received
  void *reassembly_ = nullptr;
  uint32_t reassembly_size_ = 0;
  // Counts the flows in a row that use less than half of the reassembly buffer.
  uint32_t small_count_ = 0;
  uint32_t total_ = 0;        // bytes of the flow received so far
  // The length the first segment announced for the whole flow; total_ grows towards it.
  uint32_t api_length_ = 0;
  // Borrowed: points into either the received buffer or the reassembly buffer and is not freed
  // through this pointer.
  unsigned char *req_ = nullptr;  // the request being assembled or served
  bool in_place_ = false;
  bool structure_error_ = false;  // the request's structures could not be converted
  rriAPI_HEADER api_{};           // the request's API header, native, while it is served
  alignas(8) unsigned char stage_[sizeof(KVMD) + 64];  // a structure cut short by its flow
  // Blank-padded and without a closing NUL, so its length has to be counted from the end.
  char long_user_[64];

  void release_received() {
    if (received_ != nullptr && s_->pConv != nullptr) ccxFreeMem(w_, s_->pConv, received_);
    received_ = nullptr;
  }
  uint32_t channel_error(uint32_t code, int32_t rc1, int32_t rc2) {
    return record(w_, code, rc1, rc2, s_->pStatus != nullptr ? std::string_view(s_->pStatus->ChannelName, 20)
                                                            : std::string_view{});
  }
  uint32_t protocol_error(uint8_t type) {
    // The same event gets one of two codes: a transport failure if the conversation's error block
    // carries that flag, otherwise a protocol error. The segment type goes in as an insert, 0 when
    // the segment is too short to have one.
    const rrxERROR *conv_error = s_->pConv != nullptr ? s_->pConv->pError : nullptr;
    bool transport = conv_error != nullptr && (conv_error->ErrFlags & rrxEF_TRANSPORT) != 0;
    return channel_error(transport ? kRcTransport : kRcProtocol, 10, type);
  }
  uint32_t assemble(unsigned char *seg, uint32_t length, bool first, bool last, bool delivered);
  uint32_t serve(uint32_t *reply_length);
  uint32_t reply(uint32_t reply_length);
  uint32_t userid(unsigned char *seg, uint32_t length);
  uint32_t get(uint32_t *reply_length);
  void connect(uint32_t *reply_length);
  uint32_t xa(uint8_t type, uint32_t *reply_length);
  // The reply length of a request whose structures are not valid.
  uint32_t error_length(uint8_t type) const {
    // A version-2 client gets the bare header back, others a length with room for the structures.
    if ((s_->SessFlags & rriSESS_CLIENT_V2) != 0) return kApiData;
    switch (type) {
      case rriSEG_KVOPEN: return kBadOpenLength;
      case rriSEG_KVGET: return kBadGetLength;
      case rriSEG_KVPUT: return kBadPutLength;
      case rriSEG_KVPUT1: return kBadPut1Length;
      default: return kApiData;
    }
  }
  int32_t &cc() { return api_.CompletionCode; }
  int32_t &reason() { return api_.ReasonCode; }
  uint32_t &handle() { return api_.ObjectHandle; }
  // The header of the whole request, once it is in this side's order; and
  // back into the flow before the reply is built.
  void load_api() {
    // Taken from the length assemble() kept, not from the request, where the field has been
    // rewritten.
    api_.ApiLength = api_length_;
    api_.CompletionCode = static_cast<int32_t>(get32(req_ + kApiHeaderAt + offsetof(rriAPI_HEADER, CompletionCode)));
    api_.ReasonCode = static_cast<int32_t>(get32(req_ + kApiHeaderAt + offsetof(rriAPI_HEADER, ReasonCode)));
    api_.ObjectHandle = get32(req_ + kApiHeaderAt + offsetof(rriAPI_HEADER, ObjectHandle));
  }
  void store_api(uint32_t reply_length) {
    // This length is big-endian on the wire whatever the partner's order. The other three fields
    // are written little-endian and left for the conversion in reply() to turn.
    zvo::store_be32(req_ + kApiHeaderAt + offsetof(rriAPI_HEADER, ApiLength), reply_length);
    put32(req_ + kApiHeaderAt + offsetof(rriAPI_HEADER, CompletionCode), static_cast<uint32_t>(api_.CompletionCode));
    put32(req_ + kApiHeaderAt + offsetof(rriAPI_HEADER, ReasonCode), static_cast<uint32_t>(api_.ReasonCode));
    put32(req_ + kApiHeaderAt + offsetof(rriAPI_HEADER, ObjectHandle), api_.ObjectHandle);
  }
  // The verb data of the request from at: the size functions read a
  // structure's version and record words without a length, so a flow that
  // ends inside a structure's largest form gives them a zero-padded copy.
  const unsigned char *structure_at(uint32_t at) {
    // Verb data that has arrived; 0 for a flow no longer than its header, so the subtraction
    // cannot wrap.
    const uint32_t have = total_ > kApiData ? total_ - kApiData : 0;
    const unsigned char *p = req_ + kApiData + at;
    // With at least sizeof stage_ bytes left the request itself is used. Otherwise the remainder
    // is copied: with 100 bytes left, the copy holds those 100 and zeros behind them.
    if (at <= have && have - at >= sizeof stage_) return p;
    std::memset(stage_, 0, sizeof stage_);
    if (at < have) std::memcpy(stage_, p, have - at);
    // There is one shared copy, so the next call overwrites it. Callers take the size from it
    // before asking for the next structure, and only compare the record pointers they get with
    // null.
    return stage_;
  }
  // The longest flow the session takes: the negotiated message length and
  // what travels beside a message.
  uint64_t max_flow() const {
    // A limit of 0 or less falls back to the default. With 4194304 as the limit the longest flow
    // is 4194304 + 1048576 = 5242880 bytes.
    const int32_t msg = s_->pChannelDef != nullptr ? s_->pChannelDef->MaxMsgLength : 0;
    return (msg > 0 ? static_cast<uint64_t>(msg) : uint64_t{rriDEFAULT_MAX_MSG_LENGTH}) + kFlowAllowance;
  }
};

uint32_t Server::run() {
  std::memset(long_user_, ' ', sizeof long_user_);
  for (;;) {
    // Frees what the previous round left, also after a segment that needed no reply.
    release_received();
    uint32_t length = 0;
    if (ccxReceive(w_, s_->pConv, &length, &received_, &s_->RetryFlag) != 0) {
      // A failed receive owns no buffer, so the pointer is cleared before the destructor can see
      // it.
      received_ = nullptr;
      rriCommsError(w_);
      return w_->ErrorBlock.RetCode;
    }
    zvo::mca::flow::count_received(w_, length);
    auto *seg = static_cast<unsigned char *>(received_);
    bool delivered = true;
    if (s_->RcvExitCount != 0) {
      void *result = nullptr;
      if (uint32_t rc = rriCallRcvExit(w_, length, &length, received_, &result); rc != 0) return rc;
      // An exit may answer with a buffer of its own. The request then does not lie in received_,
      // which rules out serving it in place.
      delivered = result == received_;
      seg = static_cast<unsigned char *>(result);
    }
    // The header fields below are read by fixed offset, so a shorter segment is refused first.
    if (length < rriTSH_LENGTH) return protocol_error(0);
    const uint8_t type = seg[9], flags = seg[10];
    // A close flag, or a session already marked as ended, leads to the same way out: the segment
    // is analysed and its code ends the loop.
    if (s_->SessType == rriST_NONE || (flags & rriTSH_CLOSE) != 0) {
      s_->SessType = rriST_NONE;
      uint32_t rc = rriAnalyseErrorSegment(w_, length, seg);
      // A partner below level 4 that closes without an error has its open work committed here; the
      // outcome of the commit is not passed on.
      if (s_->FapLevel < 4 && (flags & rriTSH_CLOSE) != 0 && rc == 0) {
        int32_t c = 0, r = 0;
        rriKVCMIT(w_, &c, &r);
      }
      return rc;
    }
    // Two ranges of segment types are API calls. Beyond them only security and user id segments
    // are let through.
    const bool api = (type >= rriSEG_KVCONN && type <= rriSEG_KVBACK) ||
                     (type >= rriSEG_XA_START && type <= rriSEG_XA_COMPLETE);
    if (!api && type != rriSEG_SECURITY && type != rriSEG_USERID) return protocol_error(type);
    if (!api) {
      // Single segments between requests.
      if (uint8_t bo = seg[8]; bo != rriBO_LITTLE || zvo::load16(seg + 24, bo != rriBO_LITTLE) != s_->LocalCCSID) {
        uint8_t prior_bo = 0;
        uint16_t prior_ccsid = 0;
        // These segments are converted on the spot because they are complete in themselves; API
        // segments wait until the whole request has been put together.
        if (uint32_t rc = rriConvert(w_, seg, length, rriBO_LITTLE, s_->LocalCCSID, &prior_bo, &prior_ccsid); rc != 0)
          return rc;
      }
      uint32_t rc = 0;
      if (type == rriSEG_USERID) {
        rc = userid(seg, length);
      } else {
        void *b = seg;
        rc = static_cast<uint32_t>(rriAcceptSecurity(w_, length, &b));
        // A buffer handed back in place of the segment is adopted, so the next round frees that
        // one.
        if (b != seg && b != received_) received_ = b;
      }
      // Only the two failure classes end the conversation; another non-zero code lets it go on.
      if (failed_code(rc)) return rc;
      continue;
    }
    const bool first = (flags & rriTSH_FIRST) != 0, last = (flags & rriTSH_LAST) != 0;
    // assemble() returns 0 both for a complete request and for one that needs more segments; the
    // last flag tells the two apart.
    if (uint32_t rc = assemble(seg, length, first, last, delivered); rc != 0) return rc;
    if (!last) continue;
    // The whole request is here.
    if (req_[8] != rriBO_LITTLE || zvo::load16(req_ + 24, req_[8] != rriBO_LITTLE) != s_->LocalCCSID) {
      uint8_t prior_bo = 0;
      uint16_t prior_ccsid = 0;
      uint32_t rc = rriConvert(w_, req_, total_, rriBO_LITTLE, s_->LocalCCSID, &prior_bo, &prior_ccsid);
      // A structure that is not valid is the client's error, answered in
      // the reply as it is when no conversion is needed; only a failure to
      // convert ends the conversation.
      if (rc != 0 && rc < 0x10000u) {
        // The header has to be loaded before the codes are set, since loading overwrites them. For
        // the same reason load_api() is skipped below when structure_error_ is set.
        load_api();
        cc() = KVCC_FAILED;
        reason() = static_cast<int32_t>(rc);
        structure_error_ = true;
      } else if (rc != 0) {
        return rc;
      }
    }
    if (!structure_error_) load_api();
    s_->SendTurn = 1;
    if (s_->pStatus != nullptr) {
      rrxSTATUS_ENTRY *e = s_->pStatus;
      // RecvBegin and RecvEnd enclose the update, so the two counters differ while it is in
      // progress.
      __atomic_fetch_add(&e->RecvBegin, 1, __ATOMIC_RELAXED);
      rrxSTATUS_SYNC(e)->LastMsgTime = now;
      __atomic_fetch_add(&rrxSTATUS_SYNC(e)->Msgs, 1, __ATOMIC_RELAXED);
      __atomic_fetch_add(&e->RecvEnd, 1, __ATOMIC_RELAXED);
    }
    uint32_t reply_length = kApiData;
    // A get goes on to serve() even with a structure error, because get() chooses its own reply
    // length. The other calls are answered here without being carried out.
    if (structure_error_ && req_[9] != rriSEG_KVGET)
      reply_length = error_length(req_[9]);
    else if (uint32_t rc = serve(&reply_length); rc != 0)
      return rc;
    if (uint32_t rc = reply(reply_length); rc != 0) return rc;
  }
}

uint32_t Server::assemble(unsigned char *seg, uint32_t length, bool first, bool last, bool delivered) {
  if (first) {
    // The first segment has to hold the complete API header, because the announced length is read
    // from it next.
    if (length < kApiData) return protocol_error(seg[9]);
    unsigned char *api_length = seg + kApiHeaderAt + offsetof(rriAPI_HEADER, ApiLength);
    // Read as big-endian whatever byte order the segment names, then stored back in this side's
    // order.
    api_length_ = zvo::load_be32(api_length);
    zvo::store_le32(api_length, api_length_);
    total_ = 0;
    // A flow longer than the session takes, or shorter than its first
    // segment, is refused before anything is sized by it.
    if (api_length_ < length || api_length_ > max_flow()) return protocol_error(seg[9]);
    total_ = length;
    if (reassembly_ != nullptr) {
      ++small_count_;
      // With a buffer of 8192 bytes, flows below 4096 count as small and a larger one starts the
      // count again. The tenth small flow in a row frees the buffer, so one large message does not
      // hold its memory for the whole conversation.
      if (api_length_ >= reassembly_size_ / 2) small_count_ = 0;
      if (small_count_ > 9) {
        cccFreeMemOwner(w_, w_, kComponent, &reassembly_);
        reassembly_ = nullptr;
        reassembly_size_ = 0;
        small_count_ = 0;
      }
    } else {
      small_count_ = 0;
    }
    // A get on a channel with heartbeats may exchange other segments before it is answered, so its
    // request is kept in the reassembly buffer.
    const bool heartbeat_get = seg[9] == rriSEG_KVGET && s_->pChannelDef != nullptr &&
                               s_->pChannelDef->HeartbeatInterval != 0;
    // In place needs a request that is one segment, lies in the buffer just received, is at most
    // 4000 bytes long and leaves no room to be reserved for a send exit.
    in_place_ = last && delivered && api_length_ <= kSmallRequest && !heartbeat_get && s_->SendExitReserve == 0;
    if (in_place_) {
      req_ = seg;
      return 0;
    }
    // The old content belongs to a request already answered, so the buffer is replaced and not
    // copied.
    if (reassembly_ != nullptr && reassembly_size_ < api_length_) {
      cccFreeMemOwner(w_, w_, kComponent, &reassembly_);
      reassembly_ = nullptr;
      reassembly_size_ = 0;
    }
    // The size is rounded up past the flow to a multiple of 4096: for 5000 bytes, 9096 with the
    // low 12 bits cleared gives 8192.
    if (reassembly_ == nullptr) {
      // ApiLength is bounded by max_flow(), far below where this could wrap.
      const uint32_t size = std::max((api_length_ + 4096) & ~4095u, api_length_ + 1);
      if (uint32_t rc = cccGetMem(w_, kComponent, kMemReassembly, size, 0, &reassembly_); rc != 0) {
        // Cleared so that the destructor does not free a block that was never obtained.
        reassembly_ = nullptr;
        return record(w_, rc);
      }
      reassembly_size_ = size;
    }
    req_ = static_cast<unsigned char *>(reassembly_);
    std::memcpy(req_, seg, length);
    return 0;
  }
  // A continuation belongs to a flow begun and not yet complete, and may
  // not carry more than the flow announced.
  if (req_ == nullptr || in_place_ || total_ == 0 || length < rriTSH_LENGTH) return protocol_error(seg[9]);
  // A continuation repeats the transmission header, which is not part of the flow's length; only
  // the bytes behind it are added.
  const uint32_t more = length - rriTSH_LENGTH;
  // total_ never exceeds api_length_, so the difference cannot wrap. With 5000 announced and 4096
  // received, at most 904 more bytes are taken.
  if (more > api_length_ - total_) return protocol_error(seg[9]);
  std::memcpy(req_ + total_, seg + rriTSH_LENGTH, more);
  // The last flag may arrive before the announced length is reached, which is why the steps that
  // follow check against total_ and not api_length_.
  total_ += more;
  return 0;
}

// A USERID segment: the client's identity, and the MCA user when the
// channel names none.
uint32_t Server::userid(unsigned char *seg, uint32_t length) {
  rrxCHANNEL_DEF *def = s_->pChannelDef;
  // The level 4 form is the shortest accepted; each offset up to byte 28 relies on this check.
  if (def == nullptr || length < rriTSH_LENGTH + rriUID_LENGTH_L4) return protocol_error(seg[9]);
  unsigned char *uid = seg + rriTSH_LENGTH;
  // Lower-cased in the segment itself, so both copies taken from it below, the short id and the
  // start of the long one, agree.
  cccLower(uid + 4, 12);
  std::memcpy(def->RemoteUserId, uid + 4, 12);
  std::memcpy(def->RemotePassword, uid + 16, 12);
  // The longer form needs both the level and the length: 64 bytes of long name at 28 and 40 bytes
  // of security id at 92. Without it the long name is the 12-byte id padded with blanks and the
  // security id is zero.
  if (s_->FapLevel >= 5 && length >= rriTSH_LENGTH + rriUID_LENGTH_L5) {
    std::memcpy(long_user_, uid + 28, 64);
    std::memcpy(def->RemoteSecurityId, uid + 92, 40);
  } else {
    std::memset(long_user_, ' ', 64);
    std::memcpy(long_user_, uid + 4, 12);
    std::memset(def->RemoteSecurityId, 0, 40);
  }
  // Trailing blanks and NULs are not counted, so "alice" padded to 64 gives 5 and a blank name
  // gives 0. The loop tests n before it reads.
  size_t n = 64;
  while (n > 0 && (long_user_[n - 1] == ' ' || long_user_[n - 1] == '\0')) --n;
  def->LongRemoteUserLen = static_cast<int32_t>(n);
  // Only the first character decides. A channel that names an MCA user keeps it, and the client's
  // identity is then recorded only as the remote user.
  const bool no_mca_user = def->McaUser[0] == ' ' || def->McaUser[0] == '\0';
  if (no_mca_user) {
    std::memcpy(def->McaUser, def->RemoteUserId, 12);
    std::memset(def->LongMcaUser, ' ', 64);
    std::memcpy(def->LongMcaUser, long_user_, n);
    // Only the n characters of the name are touched; the rest of the field stays blank.
    cccLower(def->LongMcaUser, static_cast<uint32_t>(n));
    def->LongMcaUserLen = static_cast<int32_t>(n);
    std::memcpy(def->McaSecurityId, def->RemoteSecurityId, 40);
  }
  // The password has done its work.
  std::memset(uid + 16, 0, 12);
  // By now the password bytes in the segment are zero, so a security exit does not find them
  // there.
  if (s_->SecExit.Active != 0) {
    void *b = seg;
    uint32_t rc = static_cast<uint32_t>(rriAcceptSecurity(w_, length, &b));
    if (failed_code(rc)) return rc;
  }
  return 0;
}

// Refusals are put into the completion and reason codes and reach the client in the reply; nothing
// here ends the conversation.
void Server::connect(uint32_t *reply_length) {
  *reply_length = kApiData;
  rrxCHANNEL_DEF *def = s_->pChannelDef;
  // The option word at 156 ends at byte 160, so more than 159 bytes are needed; the word at 160
  // needs 164 and counts as 0 when it is absent.
  if (total_ > 159) {
    const uint32_t options = get32(req_ + 156), client_options = total_ >= 164 ? get32(req_ + 160) : 0;
    // Remembered for the whole session, since it shortens the error replies of later calls.
    if ((options & 0x01) != 0) s_->SessFlags |= rriSESS_CLIENT_V2;
    if ((options & 0x02) != 0 && client_options > 1) {
      cc() = KVCC_FAILED;
      reason() = kBadConnectOptions;
      return;
    }
  }
  // The name is compared over 48 bytes, so all of them have to be in the flow.
  if (total_ < kApiData + 48) {
    cc() = KVCC_FAILED;
    reason() = kWrongQueueManager;
    return;
  }
  const char *qm = reinterpret_cast<const char *>(req_ + kApiData);
  // A name that begins with an asterisk, a blank or a NUL accepts this queue manager. Another name
  // has to match in all 48 bytes, padding included.
  if (qm[0] != '*' && qm[0] != ' ' && qm[0] != '\0' && std::memcmp(qm, w_->QMName, 48) != 0) {
    cc() = KVCC_FAILED;
    reason() = kWrongQueueManager;
    return;
  }
  // Without a channel definition there is no user to adopt, and the codes stay as the request
  // brought them.
  if (def == nullptr) return;
  char user[12];
  uint8_t security[32];
  std::memset(user, ' ', 12);
  std::memset(security, 0, 32);
  // The value when the channel has no MCA user; a name in LongMcaUser changes it to 15.
  int32_t options = 10;
  if (def->LongMcaUserLen > 0) {
    options = 15;
    // At most 12 characters fit the user field, and a name with a domain is cut at the @:
    // "alice@site" gives 5 characters. An @ beyond the first 12 is not looked for.
    size_t n = std::min<size_t>(static_cast<size_t>(std::min(def->LongMcaUserLen, 64)), 12);
    const void *at = std::memchr(def->LongMcaUser, '@', n);
    if (at != nullptr) n = static_cast<size_t>(static_cast<const char *>(at) - def->LongMcaUser);
    std::memcpy(user, def->LongMcaUser, n);
    const auto *sid = reinterpret_cast<const uint8_t *>(def->McaSecurityId);
    if (sid[1] == 1) {
      const uint8_t l = sid[0];
      if (l > 10 && l <= 39) {
        security[0] = static_cast<uint8_t>(l - 7);
        security[1] = sid[2];
        security[2] = sid[3];
        std::memcpy(security + 3, sid + 10, static_cast<size_t>(l - 9));
        security[31] = 11;
      }
    } else if (total_ >= 156) {
      // Bytes 124 to 155 of the request, hence the test for 156.
      std::memcpy(security, req_ + 124, 32);
    }
  }
  char appl_name[28];
  // The name occupies bytes 92 to 119. A shorter flow gives 28 blanks, so the copy always has its
  // full length to read.
  std::memcpy(appl_name, total_ >= 120 ? reinterpret_cast<char *>(req_ + 92) : "                            ", 28);
  const int32_t appl_type = total_ >= 124 ? static_cast<int32_t>(get32(req_ + 120)) : 0;
  lpiADOPT_USER adopt{};
  std::memcpy(adopt.StrucId, "LADU", 4);
  adopt.Version = 1;
  int32_t c = 0, r = 0;
  lpiSPIAdoptUser(w_->hConn, options, user, appl_name, appl_type, security, -1, &adopt, &c, &r);
  if (c == KVCC_FAILED) {
    cc() = c;
    reason() = r;
    return;
  }
  // Set only after the adoption has succeeded, and only for a user taken from the channel
  // definition.
  if (options == 15) set_flag(w_, cccWF_USER_ADOPTED);
}

// A get, in slices of the heartbeat interval while the client waits, with
// a heartbeat exchanged after each empty slice.
uint32_t Server::get(uint32_t *reply_length) {
  *reply_length = kBadGetLength;
  const bool v2 = (s_->SessFlags & rriSESS_CLIENT_V2) != 0;
  if (v2) *reply_length = kApiData;
  // The conversion has already found the get options invalid, so the structures are not read again
  // and the error goes back as it stands.
  if (reason() == KVRC_GMO_ERROR) return 0;
  unsigned char *mdp = req_ + kApiData;
  uint32_t md_size = rriSizeofKVMD(s_, structure_at(0), &cc(), &reason());
  // Behind the descriptor at least 8 more bytes are needed before the options structure can be
  // looked at. A size of 0 means that the size function has already set the codes.
  if (md_size == 0 || kApiData + md_size + 8 > total_) {
    if (md_size != 0) cc() = KVCC_FAILED, reason() = KVRC_MD_ERROR;
    return 0;
  }
  unsigned char *gmop = mdp + md_size;
  uint32_t gmo_size = rriSizeofKVGMO(s_, structure_at(md_size), &cc(), &reason());
  if (gmo_size == 0 || kApiData + md_size + gmo_size + 4 > total_) {
    if (gmo_size != 0) cc() = KVCC_FAILED, reason() = KVRC_GMO_ERROR;
    return 0;
  }
  // The order in the flow is descriptor, options, a 4-byte buffer length, then the space for the
  // message.
  unsigned char *lenp = gmop + gmo_size;
  unsigned char *data = lenp + 4;
  // The checks above make sure that data is not beyond total_, so this cannot wrap.
  const uint32_t room = total_ - static_cast<uint32_t>(data - req_);
  const int32_t asked = static_cast<int32_t>(get32(lenp));
  // The message is written into the request's own memory, so a client that asks for more than it
  // sent room for gets only that room: 1000 asked with 800 left gives 800. A negative length
  // becomes 0.
  const int32_t buffer_length = std::clamp(asked, 0, static_cast<int32_t>(room));
  KVMD md = KVMD_DEFAULT;
  KVGMO gmo = KVGMO_DEFAULT;
  std::memcpy(&md, mdp, std::min<size_t>(md_size, sizeof md));
  std::memcpy(&gmo, gmop, std::min<size_t>(gmo_size, sizeof gmo));
  // A CCSID of 0 means the caller's own, which here has to be the client's and not that of this
  // process.
  if (md.CodedCharSetId == 0) md.CodedCharSetId = s_->RemoteCCSID;
  // Saved because the slices overwrite the field, and the client is to get its own value back.
  const int32_t client_wait = gmo.WaitInterval;
  const int32_t heartbeat = s_->pChannelDef != nullptr ? s_->pChannelDef->HeartbeatInterval : 0;
  int32_t data_length = 0, c = 0, r = 0;
  if (heartbeat != 0 && (gmo.Options & KVGMO_WAIT) != 0) {
    int64_t waited = 0;
    for (;;) {
      // The interval is in seconds and the wait in milliseconds, and 64 bits keep the product from
      // overflowing. With an interval of 300 and a wait of 700000 the slices are 300000, 300000
      // and 100000.
      int64_t slice = static_cast<int64_t>(heartbeat) * 1000;
      // A wait of -1 has no end, so its slices are not shortened.
      if (client_wait != -1) slice = std::min<int64_t>(slice, client_wait - waited);
      gmo.WaitInterval = static_cast<int32_t>(std::max<int64_t>(slice, 0));
      KVGET(w_->hConn, handle(), &md, &gmo, buffer_length, data, &data_length, &c, &r);
      // A message or another error is final; only "no message" can lead to a further slice.
      if (r != kNoMessage) break;
      waited += slice;
      // The client's whole wait is used up, so the "no message" result goes back as the answer.
      if (client_wait != -1 && waited >= client_wait) break;
      void *hb = nullptr;
      if (uint32_t rc = ccxAllocMem(w_, s_->pConv, ccxMEM_SEND, rriTSH_LENGTH, &hb); rc != 0) {
        rriCommsError(w_);
        return w_->ErrorBlock.RetCode != 0 ? w_->ErrorBlock.RetCode : rc;
      }
      // A heartbeat that fails ends the conversation, so no message is taken from the queue for a
      // client that has gone.
      if (uint32_t rc = rriConfirm(w_, hb, rriTSH_LENGTH, 1, 1); rc != 0) return rc;
    }
  } else {
    KVGET(w_->hConn, handle(), &md, &gmo, buffer_length, data, &data_length, &c, &r);
  }
  gmo.WaitInterval = client_wait;
  cc() = c;
  reason() = r;
  std::memcpy(mdp, &md, md_size);
  std::memcpy(gmop, &gmo, gmo_size);
  // The full message length, even when the buffer was shorter.
  put32(lenp, static_cast<uint32_t>(data_length));
  uint32_t n = kApiData + md_size + gmo_size + 4;
  // Only the bytes really delivered are sent: for a message of 5000 in a buffer of 4000 the length
  // word says 5000 and 4000 bytes follow. A failed get sends none.
  if (c != KVCC_FAILED) n += static_cast<uint32_t>(std::min(data_length, buffer_length));
  *reply_length = std::min(n, api_length_);
  return 0;
}

uint32_t Server::xa(uint8_t type, uint32_t *reply_length) {
  *reply_length = kApiData;
  // XA calls have no header fields of their own: the resource manager id arrives as the object
  // handle and the flags as the reason code.
  const int32_t rmid = static_cast<int32_t>(handle());
  const int32_t flags = reason();
  // An XID travels as a 4-byte format id, two length bytes and the data without padding.
  auto unpack = [&](zstXID *x) -> bool {
    if (total_ < kApiData + 6) return false;
    const unsigned char *p = req_ + kApiData;
    const uint32_t g = p[4], b = p[5];
    // The two lengths come from the client, so their sum is held against the XID's data area as
    // well as against the bytes received.
    if (g + b > sizeof x->data || kApiData + 6 + g + b > total_) return false;
    *x = zstXID{};
    x->formatID = static_cast<int32_t>(get32(p));
    x->gtrid_length = static_cast<int32_t>(g);
    x->bqual_length = static_cast<int32_t>(b);
    std::memcpy(x->data, p + 6, g + b);
    return true;
  };
  zstXID xid;
  int32_t result = 0;
  switch (type) {
    case rriSEG_XA_START:
    case rriSEG_XA_END:
    case rriSEG_XA_PREPARE:
    case rriSEG_XA_COMMIT:
    case rriSEG_XA_ROLLBACK:
    case rriSEG_XA_FORGET:
      if (!unpack(&xid)) return protocol_error(type);
      if (type == rriSEG_XA_START) result = zstXAStart(&xid, rmid, flags, 1);
      if (type == rriSEG_XA_END) result = zstXAEnd(&xid, rmid, flags);
      if (type == rriSEG_XA_PREPARE) result = zstXAPrepare(&xid, rmid, flags);
      if (type == rriSEG_XA_COMMIT) result = zstXACommit(&xid, rmid, flags);
      if (type == rriSEG_XA_ROLLBACK) result = zstXARollback(&xid, rmid, flags);
      if (type == rriSEG_XA_FORGET) result = zstXAForget(&xid, rmid, flags);
      // The flag follows the branch: set by a successful prepare, cleared by a successful commit
      // or rollback, and left alone when the call fails.
      if (result == 0 && type == rriSEG_XA_PREPARE) set_flag(w_, cccWF_PREPARED);
      if (result == 0 && (type == rriSEG_XA_COMMIT || type == rriSEG_XA_ROLLBACK)) clear_flag(w_, cccWF_PREPARED);
      break;
    case rriSEG_XA_OPEN:
    case rriSEG_XA_CLOSE: {
      if (total_ < kApiData + 1) return protocol_error(type);
      // The string has a length byte in front and no NUL behind it; the std::string copy supplies
      // the NUL the call needs.
      const uint32_t n = req_[kApiData];
      if (kApiData + 1 + n > total_) return protocol_error(type);
      std::string open(reinterpret_cast<const char *>(req_ + kApiData + 1), n);
      result = type == rriSEG_XA_OPEN ? zstXAOpen(open.c_str(), rmid, flags, 8, 0, 1)
                                      : zstXAClose(open.c_str(), rmid, flags);
      break;
    }
    case rriSEG_XA_RECOVER: {
      if (total_ < kApiData + 4) return protocol_error(type);
      const int32_t asked = static_cast<int32_t>(get32(req_ + kApiData));
      // The client sends room for its XIDs, and the reply is written into it. With 284 bytes of
      // data, 4 for the count leave 280, which is room for 2.
      const uint32_t fit = (total_ - kApiData - 4) / sizeof(zstXID);
      if (asked < 0 || static_cast<uint32_t>(asked) > fit) return protocol_error(type);
      // One element more than asked, so the call gets a valid address even for a count of 0.
      std::vector<zstXID> xids(static_cast<size_t>(asked) + 1);
      result = zstXARecover(xids.data(), asked, rmid, flags);
      // An error or an empty list answers with a count of 0; the result itself still goes into the
      // completion code.
      if (result <= 0) {
        put32(req_ + kApiData, 0);
        *reply_length = kApiData + 4;
        break;
      }
      // Packed in place over the 140-byte XIDs: never longer than they.
      unsigned char *out = req_ + kApiData + 4;
      const int32_t got = std::min(result, asked);
      for (int32_t i = 0; i < got; ++i) {
        const zstXID &x = xids[static_cast<size_t>(i)];
        // Each length is held to 64, so the two parts together stay inside the XID's data.
        const uint32_t g = static_cast<uint32_t>(std::clamp(x.gtrid_length, 0, 64));
        const uint32_t b = static_cast<uint32_t>(std::clamp(x.bqual_length, 0, 64));
        put32(out, static_cast<uint32_t>(x.formatID));
        out[4] = static_cast<unsigned char>(g);
        out[5] = static_cast<unsigned char>(b);
        std::memcpy(out + 6, x.data, g + b);
        // Each entry is padded to a multiple of 4: lengths 5 and 4 make 6 + 9 = 15, rounded to 16.
        // The longest, 6 + 128, gives 136 and still fits the 140 bytes sent for it.
        const uint32_t step = (6 + g + b + 3) & ~3u;
        std::memset(out + 6 + g + b, 0, step - 6 - g - b);
        out += step;
      }
      put32(req_ + kApiData, static_cast<uint32_t>(got));
      *reply_length = static_cast<uint32_t>(out - req_);
      break;
    }
    case rriSEG_XA_COMPLETE: {
      // Both words are input and output: the call may change them and they go back in the same
      // place.
      if (total_ < kApiData + 8) return protocol_error(type);
      int32_t h = static_cast<int32_t>(get32(req_ + kApiData)), v = static_cast<int32_t>(get32(req_ + kApiData + 4));
      result = zstXAComplete(&h, &v, rmid, flags);
      put32(req_ + kApiData, static_cast<uint32_t>(h));
      put32(req_ + kApiData + 4, static_cast<uint32_t>(v));
      *reply_length = kApiData + 8;
      break;
    }
    default:
      return protocol_error(type);
  }
  // The XA return value travels as the completion code; the reason code still holds the flags.
  cc() = result;
  return 0;
}

// An API call that fails still returns 0 here, with its codes in api_, so that the client gets a
// reply. A non-zero return means that the flow could not be used.
uint32_t Server::serve(uint32_t *reply_length) {
  const uint8_t type = req_[9];
  const bool v2 = (s_->SessFlags & rriSESS_CLIENT_V2) != 0;
  unsigned char *data = req_ + kApiData;
  const uint32_t have = total_ > kApiData ? total_ - kApiData : 0;
  *reply_length = kApiData;
  // Collected here by the cases that leave the switch with break. The cases that return have set
  // the codes in api_ themselves.
  int32_t c = 0, r = 0;
  switch (type) {
    case rriSEG_KVCONN:
      connect(reply_length);
      return 0;
    case rriSEG_KVDISC:
    case rriSEG_KVCMIT:
      // A disconnect does the same as a commit; the connection stays open until the conversation
      // ends.
      rriKVCMIT(w_, &cc(), &reason());
      return 0;
    case rriSEG_KVBACK:
      KVBACK(w_->hConn, &cc(), &reason());
      return 0;
    case rriSEG_KVCLOSE: {
      if (have < 4) return protocol_error(type);
      KVHOBJ h = handle();
      KVCLOSE(w_->hConn, &h, static_cast<int32_t>(get32(data)), &c, &r);
      // The close may change the handle, and the client has to see the changed value.
      handle() = h;
      break;
    }
    case rriSEG_KVOPEN: {
      void *recs = nullptr, *resp = nullptr;
      // The two pointers are used only to tell whether records and responses are present, since
      // they may refer to the padded copy.
      uint32_t size = rriSizeofKVOD(s_, structure_at(0), &recs, &resp, &cc(), &reason());
      if (size == 0) {
        *reply_length = v2 ? kApiData : kBadOpenLength;
        return 0;
      }
      KVOD od = KVOD_DEFAULT;
      if (have < size + 4) return protocol_error(type);
      std::memcpy(&od, data, std::min<size_t>(size, sizeof od));
      // Records follow the descriptor in the flow; the call is given the
      // descriptor alone.
      const uint64_t records = record_bytes(od.Version >= 2 ? od.RecsPresent : 0, recs != nullptr ? 96 : 0, resp);
      // The sum is 64 bits wide, so a large record count is refused and not wrapped. The 4 bytes
      // are the open options behind the records.
      if (have < size + records + 4) return protocol_error(type);
      const uint32_t options_at = size + static_cast<uint32_t>(records);
      KVHOBJ h = 0;
      KVOPEN(w_->hConn, &od, static_cast<int32_t>(get32(data + options_at)), &h, &c, &r);
      // The descriptor goes back as the call left it; the records behind it stay as they came.
      std::memcpy(data, &od, std::min<size_t>(size, sizeof od));
      handle() = h;
      *reply_length = kApiData + options_at + 4;
      break;
    }
    case rriSEG_KVGET:
      return get(reply_length);
    case rriSEG_KVPUT:
    case rriSEG_KVPUT1: {
      const bool put1 = type == rriSEG_KVPUT1;
      uint32_t at = 0, od_size = 0, od_records = 0;
      KVOD od = KVOD_DEFAULT;
      if (put1) {
        void *recs = nullptr, *resp = nullptr;
        od_size = rriSizeofKVOD(s_, structure_at(0), &recs, &resp, &cc(), &reason());
        if (od_size == 0) {
          *reply_length = v2 ? kApiData : kBadPut1Length;
          return 0;
        }
        if (have < od_size) return protocol_error(type);
        std::memcpy(&od, data, std::min<size_t>(od_size, sizeof od));
        const uint64_t records = record_bytes(od.Version >= 2 ? od.RecsPresent : 0, recs != nullptr ? 96 : 0, resp);
        if (have < od_size + records) return protocol_error(type);
        od_records = static_cast<uint32_t>(records);
        // Everything after this is found relative to at: behind the object descriptor and its
        // records for a KVPUT1, and 0 for a KVPUT.
        at = od_size + od_records;
      }
      const uint32_t bad = put1 ? kBadPut1Length : kBadPutLength;
      if (have < uint64_t{at} + 8) return protocol_error(type);
      // The size function sets the codes itself when it returns 0, so the reply only needs the
      // right length.
      uint32_t md_size = rriSizeofKVMD(s_, structure_at(at), &cc(), &reason());
      if (md_size == 0) {
        *reply_length = v2 ? kApiData : bad;
        return 0;
      }
      // Checked before the put options are looked for, because they begin where the descriptor
      // ends.
      if (have < uint64_t{at} + md_size + 8) return protocol_error(type);
      void *precs = nullptr, *presp = nullptr;
      uint32_t pmo_size = rriSizeofKVPMO(s_, structure_at(at + md_size), &precs, &presp, &cc(), &reason());
      if (pmo_size == 0) {
        *reply_length = v2 ? kApiData : bad;
        return 0;
      }
      if (have < uint64_t{at} + md_size + pmo_size) return protocol_error(type);
      KVMD md = KVMD_DEFAULT;
      KVPMO pmo = KVPMO_DEFAULT;
      std::memcpy(&md, data + at, std::min<size_t>(md_size, sizeof md));
      std::memcpy(&pmo, data + at + md_size, std::min<size_t>(pmo_size, sizeof pmo));
      // The length of one put record depends on which fields the options say it has; responses add
      // 8 bytes for each.
      const uint64_t pmo_records = record_bytes(pmo.Version >= 2 ? pmo.RecsPresent : 0,
                                                precs != nullptr ? zvo::mca::conv::pmr_length(static_cast<uint32_t>(pmo.PutMsgRecFields)) : 0,
                                                presp);
      if (have < uint64_t{at} + md_size + pmo_size + pmo_records + 4) return protocol_error(type);
      const uint32_t len_at = at + md_size + pmo_size + static_cast<uint32_t>(pmo_records);
      const uint32_t data_length = get32(data + len_at);
      // The check above proved that len_at + 4 is within have, so the difference cannot wrap. With
      // 500 bytes of data and the length word at 396, the message may have 100.
      if (data_length > have - len_at - 4) return protocol_error(type);
      // Both values stand for a CCSID taken from the caller, which has to be the client's and not
      // the server's.
      if (md.CodedCharSetId == 0 || md.CodedCharSetId == -2) md.CodedCharSetId = s_->RemoteCCSID;
      if (put1)
        KVPUT1(w_->hConn, &od, &md, &pmo, static_cast<int32_t>(data_length), data + len_at + 4, &c, &r);
      else
        KVPUT(w_->hConn, handle(), &md, &pmo, static_cast<int32_t>(data_length), data + len_at + 4, &c, &r);
      // The structures are written back where they were read. The reply ends after the length
      // word, so the message is not sent back to the client.
      if (put1) std::memcpy(data, &od, std::min<size_t>(od_size, sizeof od));
      std::memcpy(data + at, &md, std::min<size_t>(md_size, sizeof md));
      std::memcpy(data + at + md_size, &pmo, std::min<size_t>(pmo_size, sizeof pmo));
      *reply_length = kApiData + len_at + 4;
      break;
    }
    case rriSEG_KVSET:
    case rriSEG_KVINQ: {
      if (have < 12) return protocol_error(type);
      const int32_t sel = static_cast<int32_t>(get32(data)), ints = static_cast<int32_t>(get32(data + 4));
      const int32_t chars = static_cast<int32_t>(get32(data + 8));
      // The counts are signed in the flow; a negative one would become a huge unsigned value in
      // the size computed next.
      if (sel < 0 || ints < 0 || chars < 0) return protocol_error(type);
      // Counts that reach beyond the flow are refused.
      const uint64_t need = 12 + 4ull * (static_cast<uint64_t>(sel) + static_cast<uint64_t>(ints)) +
                            static_cast<uint64_t>(chars);
      if (need > have) return protocol_error(type);
      std::vector<int32_t> sels(static_cast<size_t>(sel)), values(static_cast<size_t>(ints));
      // Either count may be 0, and an empty vector has no storage to copy to.
      if (!sels.empty()) std::memcpy(sels.data(), data + 12, sels.size() * 4);
      if (!values.empty()) std::memcpy(values.data(), data + 12 + 4 * sels.size(), values.size() * 4);
      // Three counts take 12 bytes, then come the selectors, the integer values and the
      // characters.
      char *char_area = reinterpret_cast<char *>(data + 12 + 4 * (sels.size() + values.size()));
      if (type == rriSEG_KVSET) {
        KVSET(w_->hConn, handle(), sel, sels.data(), ints, values.data(), chars, char_area, &c, &r);
        break;
      }
      // A separate area, so a failed inquiry leaves the request as it was; the extra byte keeps
      // the address valid for a length of 0.
      std::vector<char> answer(static_cast<size_t>(chars) + 1, '\0');
      KVINQ(w_->hConn, handle(), sel, sels.data(), ints, values.data(), chars, answer.data(), &c, &r);
      if (c != KVCC_FAILED) {
        size_t next = 0;
        // Values are returned only for integer selectors, so those from 2001 up do not advance
        // next. For selectors 2, 2016 and 13 the values belong to 2 and 13, at positions 0 and 1.
        for (int32_t s : sels) {
          if (s >= 2001 || next >= values.size()) continue;
          // The client is told its own CCSID, since its messages are converted for it, and no
          // message length above what the channel can carry.
          if (s == kSelectorCcsid) values[next] = s_->RemoteCCSID;
          if (s == kSelectorMaxMsgLength && s_->pChannelDef != nullptr)
            values[next] = std::min(values[next], s_->pChannelDef->MaxMsgLength);
          ++next;
        }
        if (!values.empty()) std::memcpy(data + 12 + 4 * sels.size(), values.data(), values.size() * 4);
        // Only the characters up to the first NUL are sent, and the count in the flow is changed
        // to match.
        const int32_t used = static_cast<int32_t>(strnlen(answer.data(), static_cast<size_t>(chars)));
        std::memcpy(char_area, answer.data(), static_cast<size_t>(chars));
        put32(data + 8, static_cast<uint32_t>(used));
        *reply_length = 56 + 4 * static_cast<uint32_t>(sel + ints) + static_cast<uint32_t>(used);
      } else {
        // After a failure the three counts are 0 and the reply stops behind them, so no old
        // selectors are taken for an answer.
        put32(data, 0);
        put32(data + 4, 0);
        put32(data + 8, 0);
        *reply_length = 56;
      }
      break;
    }
    default:
      if (type >= rriSEG_XA_START && type <= rriSEG_XA_COMPLETE) return xa(type, reply_length);
      return protocol_error(type);
  }
  // Reached only by the cases that left with break; it moves their codes into the header that
  // reply() sends.
  cc() = c;
  reason() = r;
  return 0;
}

uint32_t Server::reply(uint32_t reply_length) {
  const uint8_t type = req_[9];
  if (reason() == kStoppedReason) reason() = kStoppedReplacement;
  // The type is read before this line changes it, because the tests below still need that of the
  // request. XA_COMPLETE has a reply type outside the fixed offset.
  req_[9] = type == rriSEG_XA_COMPLETE ? static_cast<uint8_t>(rriSEG_XA_COMPLETE_REPLY)
                                       : static_cast<uint8_t>(type + rriSEG_API_REPLY);
  if (type == rriSEG_XA_COMPLETE) reply_length = 52;
  // Drops the request's flags; the last flag is added in the loop, to the segment that finishes
  // the reply.
  req_[10] = rriTSH_FIRST;
  // A reply is built over its request and never reaches beyond it.
  reply_length = std::clamp(reply_length, kApiData, std::max(total_, kApiData));
  // After the length has been limited and before the conversion, which is to find the header in
  // this side's order.
  store_api(reply_length);
  if (s_->DoConvert != 0) {
    // Structures that are not valid cannot be converted. For a big-endian client just the two
    // codes are turned, so 2033 still arrives as 2033 beside structures left as they are.
    if (reason() != KVRC_GMO_ERROR && !structure_error_) {
      uint8_t bo = 0;
      uint16_t ccsid = 0;
      if (uint32_t rc = rriConvert(w_, req_, reply_length, s_->RemoteByteOrder, s_->RemoteCCSID, &bo, &ccsid); rc != 0)
        return rc;
    } else if (s_->RemoteByteOrder != rriBO_LITTLE) {
      for (size_t at : {offsetof(rriAPI_HEADER, CompletionCode), offsetof(rriAPI_HEADER, ReasonCode)})
        std::reverse(req_ + kApiHeaderAt + at, req_ + kApiHeaderAt + at + 4);
    }
  }
  // A session without a size limit sends the reply as one segment.
  const uint32_t max = s_->MaxTransSize != 0 ? s_->MaxTransSize : reply_length;
  const uint32_t reserve = s_->SendExitReserve;
  void *buffer = nullptr;
  uint32_t size = 0;
  // The request was served in the received buffer and the reply fits one segment, so that buffer
  // is sent as it is. Clearing received_ passes the ownership on and avoids a second free.
  if (in_place_ && reply_length <= max) {
    buffer = received_;
    received_ = nullptr;
    size = max;
  } else {
    release_received();
    // With room reserved for an exit the buffer has full size, even for a short reply, so that the
    // exit can add to it.
    size = reserve != 0 ? max : std::min(reply_length, max);
    if (uint32_t rc = ccxAllocMem(w_, s_->pConv, ccxMEM_SEND, size, &buffer); rc != 0) {
      rriCommsError(w_);
      return w_->ErrorBlock.RetCode != 0 ? w_->ErrorBlock.RetCode : rc;
    }
    // A continuation has to carry at least one byte besides its header, or the loop below would
    // not come to an end.
    if (size <= reserve + rriTSH_LENGTH) {
      ccxFreeMem(w_, s_->pConv, buffer);
      return protocol_error(type);
    }
  }
  // Frees the send buffer on each way out. It holds the address of the variable, so a buffer
  // exchanged by an exit is the one that gets freed.
  struct Release {
    cccWORK *w;
    ccxCONV *c;
    void **b;
    ~Release() {
      if (*b != nullptr) ccxFreeMem(w, c, *b);
    }
  } release{w_, s_->pConv, &buffer};
  unsigned char tsh[rriTSH_LENGTH];
  // Continuations need the header without the first flag, and it is copied before an exit can
  // change the segment.
  std::memcpy(tsh, req_, rriTSH_LENGTH);
  tsh[10] = 0;
  uint32_t sent = 0;
  bool first = true;
  while (sent < reply_length) {
    auto *out = static_cast<unsigned char *>(buffer);
    uint32_t length;
    if (first) {
      length = std::min(reply_length, size - reserve);
      // In place the data is already there. In the other case req_ keeps the whole reply, from
      // which the later segments are cut.
      if (out != req_) std::memmove(out, req_, length);
      sent = length;
    } else {
      std::memcpy(out, tsh, rriTSH_LENGTH);
      // With a reply of 10000 and a size of 4096 without reserve, the first segment takes 4096 and
      // leaves 5904; each later one takes 4096 less the header.
      const uint32_t part = std::min(reply_length - sent, size - reserve - rriTSH_LENGTH);
      std::memcpy(out + rriTSH_LENGTH, req_ + sent, part);
      length = part + rriTSH_LENGTH;
      sent += part;
    }
    if (sent >= reply_length) out[10] |= rriTSH_LAST;
    void *seg = buffer;
    if (s_->SendExitCount != 0) {
      // The exit reads the segment's length from its header, so the field has to be right before
      // the call.
      zvo::store_be32(out + 4, length);
      if (uint32_t rc = rriCallSndExit(w_, size, &length, &seg); rc != 0) {
        // The exit may have exchanged the buffer even when it fails, so the pointer is updated
        // before the return.
        buffer = seg;
        return rc;
      }
      buffer = seg;
    }
    if (ccxSend(w_, s_->pConv, length, seg, &s_->RetryFlag) != 0) {
      rriCommsError(w_);
      return w_->ErrorBlock.RetCode;
    }
    zvo::mca::flow::count_sent(w_, length);
    first = false;
  }
  s_->SendTurn = 0;
  // Has to be reset, or the next request would be answered as not valid without being read.
  structure_error_ = false;
  return 0;
}

}  // namespace

extern "C" ZVO_API void rriKVCMIT(cccWORK *pWork, int32_t *pCompCode, int32_t *pReason) {
  // The call always gets local variables, so either result pointer may be null. A null pWork
  // commits nothing and reports 0 for both codes.
  int32_t c = 0, r = 0;
  if (pWork != nullptr) KVCMIT(pWork->hConn, &c, &r);
  if (pCompCode != nullptr) *pCompCode = c;
  if (pReason != nullptr) *pReason = r;
}

extern "C" ZVO_API uint32_t rriKVIServer(cccWORK *pWork) {
  zvo::TraceGuard tg(zvo::fn20::id(zvo::fn20::rriKVIServer), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pWork->pSess == nullptr || pWork->pSess->pConv == nullptr)
    return tg.exit(pWork != nullptr ? record(pWork, 0x20809700u) : 0x20809700u);
  try {
    // Made only after pSess and pConv were checked, since the server uses both without testing
    // them first.
    Server server(pWork);
    return tg.exit(server.run());
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(record(pWork, 0x20809700u)))
}
