// Opening a session from the side that starts the conversation: the
// status entry, the queue manager's values, the transmission queue, the
// conversation, and the exchange of initial data until both sides agree.
#include <algorithm>
#include <cstring>

#include "lib/common/trace_guard.h"
#include "lib/mca/session_buffers.h"
#include "lib/mca/session_common.h"
#include "zvo/kv.h"

using namespace zvo;
using namespace zvo::mca;

namespace {

// Bounds the replies read in one start: security segments are not counted, so ten other replies
// without agreement end it.
constexpr int kMaxPasses = 10;
constexpr int32_t kClientTimeOut = 120;
constexpr int32_t kXmitOpenShared = 0x287A;
constexpr int32_t kXmitOpenExclusive = 0x2874;
constexpr char kTemplate[] = "+QMNAME+";

// Only the first '+' in the 20-byte name is tried. The template is 8 bytes, so it can begin no
// later than offset 12 (20 - 12 = 8); a '+' at offset 13 leaves 7 bytes and is refused before
// memcmp could read past the field.
bool has_template(const char *name) {
  const char *end = name + 20;
  const char *plus = std::find(name, end, '+');
  return plus != end && end - plus >= 8 && std::memcmp(plus, kTemplate, 8) == 0;
}

bool client_conn(const rrxCHANNEL_DEF *d) { return d->ChlType == rrxCHLTYPE_CLNTCONN; }

// The size is worked out from the level at each call, so an offer sent after adopt() has changed
// FapLevel is sized for the new level.
uint32_t segment_length(uint8_t fap) { return rriTSH_LENGTH + id_length(fap); }

// One start of a session. run() goes through the numbered steps, negotiate() holds the dialogue,
// and adopt() writes the responder's demands into the session and the definition, from which
// offer() builds the next segment. The pointers are borrowed, and two of them move: s may be null
// until run() makes a session, and def may be replaced by the auto-definition exit.
struct Initiator {
  cccWORK *w;
  RSES *s;
  rrxCHANNEL_DEF *def;
  uint32_t kind;

  std::string_view name() const { return name20(def->ChannelName); }
  bool ping() const { return kind == rriINIT_PING; }

  // The return code depends on whether the conversation's error block carries the transport flag;
  // either pointer may be null, and then the plain protocol code is used.
  uint32_t protocol_error(uint8_t type) {
    const bool transport = s->pConv != nullptr && s->pConv->pError != nullptr &&
                           (s->pConv->pError->ErrFlags & rrxEF_TRANSPORT) != 0;
    return record(w, transport ? kRcTransportProtocol : kRcProtocol, rriWE_UNEXPECTED_SEGMENT, type, name());
  }
  // A segment too short for what its type carries.
  uint32_t damaged(uint32_t length) {
    return record(w, kRcProtocol, rriWE_UNEXPECTED_SEGMENT + 1, static_cast<int32_t>(length), name());
  }
  // A non-zero result of the analysis is handed on. A zero one is not taken as success: the
  // partner has still refused, so the negotiation failure is recorded instead.
  uint32_t partner_error(const void *seg, uint32_t length, uint8_t flags) {
    if ((flags & rriTSH_ERROR) != 0) {
      const uint32_t rc = rriAnalyseErrorSegment(w, length, seg);
      if (rc != 0) return rc;
    }
    return record(w, kRcNegotiation, 0, 0, name());
  }

  // Built afresh for each send from the session and the definition, so whatever adopt() changed is
  // in the next offer without further bookkeeping.
  IdFields offer() const {
    IdFields id;
    id.FapLevel = s->FapLevel;
    id.Flags1 = s->Flags1;
    // Set in the offered copy only; s->Flags1 stays without this bit and the requester bit.
    if (client_conn(def) && (w->WorkFlags & cccWF_CLIENT) != 0) id.Flags1 |= rriID1_CLIENT_OPT;
    if (def->ChlType == rrxCHLTYPE_RQSTR) id.Flags1 |= rriID1_REQUESTER;
    id.BatchSize = static_cast<uint16_t>(def->BatchSize);
    id.MaxTransSize = s->MaxTransSize;
    id.MaxMsgLength = static_cast<uint32_t>(def->MaxMsgLength);
    id.SeqNumberWrap = static_cast<uint32_t>(def->SeqNumberWrap);
    std::memcpy(id.ChannelName, def->ChannelName, 20);
    id.Flags2 = s->Flags2;
    id.CCSID = s->LocalCCSID;
    std::memcpy(id.QMName, w->QMName, 48);
    id.HeartbeatInterval = static_cast<uint32_t>(def->HeartbeatInterval);
    return id;
  }

  uint32_t send_offer() {
    const uint32_t len = segment_length(s->FapLevel);
    CommsBuffer buf(w, s->pConv);
    uint32_t rc = buf.alloc(ccxMEM_SEND, len);
    if (rc != 0) return comms_failure(w, rc);
    // Without a status entry there is no current LUWID to quote, and build_tsh is given null.
    const uint8_t *luwid = s->pStatus != nullptr ? rrxSTATUS_SYNC(s->pStatus)->CurLUWID : nullptr;
    build_tsh(buf.get(), len, rriSEG_INITIAL, rriTSH_CONFIRM, luwid, s->LocalCCSID);
    write_id(buf.get(), offer());
    // Conversion comes last, once the header and the initial data are both in the buffer, since it
    // covers the whole segment. DoConvert is 0 for the first offer and becomes 1 only when adopt()
    // is told of a CCSID or encoding mismatch.
    if (s->DoConvert != 0) {
      uint8_t bo = 0;
      uint16_t cc = 0;
      rc = rriConvert(w, buf.get(), len, s->RemoteByteOrder, s->RemoteCCSID, &bo, &cc);
      if (rc != 0) return rc;
    }
    rc = ccxSend(w, s->pConv, len, buf.get(), &s->RetryFlag);
    if (rc != 0) return comms_failure(w, rc);
    // The turn passes to the partner only after a send that worked; negotiate() takes it back when
    // a segment arrives.
    s->SendTurn = 0;
    count_send(s, len);
    return 0;
  }

  void set_status_hb(uint32_t v) {
    if (s->pStatus != nullptr) s->pStatus->HeartbeatInterval = v;
  }
  // The definition and the status entry are kept in step. The value 1 here is the counterpart of
  // the 2 that run() tests before offering fast messages.
  void set_fast_off() {
    def->NonPersistentMsgSpeed = 1;
    if (s->pStatus != nullptr) s->pStatus->NonPersistentMsgSpeed = 1;
  }

  // The responder changed values: take what it demands. 0 to send again.
  uint32_t adopt(const IdFields &a, uint8_t had_bo, uint16_t had_ccsid) {
    // A CCSID or encoding refusal is dealt with alone: the other demands in this reply are not
    // read, and the same values are offered again in the partner's own byte order and CCSID. With
    // conversion configured off there is nothing left to try.
    if ((a.ErrFlags2 & (rriIDE_CCSID | rriIDE_ENCODING)) != 0) {
      if (w->Config.Convert == 0) return record(w, kRcNegotiation, 0, 0, name());
      s->DoConvert = 1;
      s->RemoteCCSID = had_ccsid;
      s->RemoteByteOrder = had_bo;
      s->Flags2 &= static_cast<uint8_t>(~rriID2_ACCEPTOR_CONVERTS);
      return 0;
    }
    // The size can only go down. It is settled before the split test below, which derives the
    // longest message from it.
    if ((a.ErrFlags2 & rriIDE_TRANS_SIZE) != 0 && a.MaxTransSize < s->MaxTransSize) s->MaxTransSize = a.MaxTransSize;
    if ((a.ErrFlags1 & rriID1_SPLIT_MSGS) != 0) {
      s->Flags1 &= static_cast<uint8_t>(~rriID1_SPLIT_MSGS);
      // Without splitting, a message has to fit in one transmission. If the size was just cut from
      // 32768 to 4096, the room is 4096 less the reserve, not 32768 less the reserve.
      const int32_t room = static_cast<int32_t>(s->MaxTransSize) - static_cast<int32_t>(rriPING_MSG_RESERVE);
      def->MaxMsgLength = std::min(def->MaxMsgLength, room);
    }
    if ((a.ErrFlags1 & rriID1_SERVER_SECEXIT) != 0) {
      s->Flags1 |= rriID1_SERVER_SECEXIT;
      s->RemoteSecExit = 1;
    }
    // The tests below build on each other. Level 6 loses only pipelining; level 3 keeps at most
    // the fast message bit and has no heartbeat; level 2 loses all of Flags2 and has its message
    // speed set to 1.
    if ((a.ErrFlags2 & rriIDE_FAP_LEVEL) != 0) {
      s->FapLevel = a.FapLevel;
      if (s->FapLevel < 7) s->Flags2 &= static_cast<uint8_t>(~rriID2_PIPELINE);
      if (s->FapLevel < 4) {
        s->Flags2 &= rriID2_FAST_MSGS;
        def->HeartbeatInterval = 0;
        set_status_hb(0);
      }
      if (s->FapLevel < 3) {
        set_fast_off();
        s->Flags2 = 0;
      }
      if (client_conn(def) && s->FapLevel < 2)
        return record(w, kRcClientFap, 0, 0, name(), std::string_view(def->ConName, 264));
    }
    if ((a.ErrFlags2 & rriIDE_MSG_LENGTH) != 0 && static_cast<int32_t>(a.MaxMsgLength) < def->MaxMsgLength)
      def->MaxMsgLength = static_cast<int32_t>(a.MaxMsgLength);
    if ((a.ErrFlags2 & rriIDE_BATCH_SIZE) != 0) {
      def->BatchSize = std::min<int32_t>(def->BatchSize, a.BatchSize);
      if (s->pStatus != nullptr) s->pStatus->BatchSize = static_cast<uint32_t>(def->BatchSize);
    }
    // The sequence wrap is not negotiable: neither side's value is adopted, and both are recorded
    // with the failure.
    if ((a.ErrFlags2 & rriIDE_SEQ_WRAP) != 0)
      return record(w, kRcSeqWrap, def->SeqNumberWrap, static_cast<int32_t>(a.SeqNumberWrap), name());
    uint8_t refused = a.ErrFlags3;
    if (a.FapLevel > 2) {
      // Adds the bits that were offered but are absent from the reply. With 0x05 offered and 0x01
      // returned, 0x05 & ~0x01 gives 0x04 as refused. Bits that only the responder has set are not
      // taken up.
      if (a.Flags2 != s->Flags2) refused |= static_cast<uint8_t>(s->Flags2 & ~a.Flags2);
      if ((refused & rriID2_FAST_MSGS) != 0) {
        s->Flags2 &= static_cast<uint8_t>(~rriID2_FAST_MSGS);
        set_fast_off();
      }
      if ((refused & rriID2_CLIENT) != 0) s->Flags2 &= static_cast<uint8_t>(~rriID2_CLIENT);
    }
    if (a.FapLevel > 3) {
      // Zero or a longer interval is adopted, a shorter one is not. With 300 in the definition, a
      // reply of 600 gives 600, a reply of 0 gives 0, and a reply of 100 leaves 300.
      if ((a.ErrFlags2 & rriIDE_HEARTBEAT) != 0 &&
          (a.HeartbeatInterval == 0 || a.HeartbeatInterval > static_cast<uint32_t>(def->HeartbeatInterval))) {
        def->HeartbeatInterval = static_cast<int32_t>(a.HeartbeatInterval);
        set_status_hb(a.HeartbeatInterval);
      }
      // The inner mask limits the clearing to these two bits, so other refused bits in the same
      // byte do not touch Flags2 here.
      s->Flags2 &= static_cast<uint8_t>(~(refused & (rriID2_DIST_LISTS | rriID2_ACCEPTOR_CONVERTS)));
    }
    if (a.FapLevel > 6 && (refused & rriID2_PIPELINE) != 0) s->Flags2 &= static_cast<uint8_t>(~rriID2_PIPELINE);
    return 0;
  }

  // Sends an offer, then reads replies until one settles the matter. A new offer goes out only
  // after adopt() has changed something; after a security segment the loop just reads again. A
  // return of 0 means agreed, or closed by a partner who will call back, which run() tells apart
  // by SessType.
  uint32_t negotiate() {
    bool send = true;
    for (int pass = 0; pass < kMaxPasses; ++pass) {
      if (send) {
        const uint32_t rc = send_offer();
        if (rc != 0) return rc;
        send = false;
      }
      CommsBuffer in(w, s->pConv);
      uint32_t len = 0;
      uint32_t rc = ccxReceive(w, s->pConv, &len, in.addr(), &s->RetryFlag);
      if (rc != 0) {
        in.take();  // the conversation keeps a buffer it did not hand out
        return comms_failure(w, rc);
      }
      s->SendTurn = 1;
      count_receive(s, len);
      // Checked before the header fields are touched, as the next lines read them straight from
      // the buffer.
      if (len < rriTSH_LENGTH) return damaged(len);
      uint8_t had_bo = in.bytes()[offsetof(TSH, ByteOrder)];
      // The CCSID is itself stored in the sender's byte order, so the byte order field, a single
      // byte, has to be read first.
      uint16_t had_ccsid = load16(in.bytes() + offsetof(TSH, CCSID), had_bo == rriBO_BIG);
      // From here on the segment is little-endian and in the local CCSID, which load_le32 below
      // depends on. The partner's original values stay in had_bo and had_ccsid for adopt().
      if (had_bo != rriBO_LITTLE || had_ccsid != s->LocalCCSID) {
        rc = rriConvert(w, in.get(), len, rriBO_LITTLE, s->LocalCCSID, &had_bo, &had_ccsid);
        if (rc != 0) return rc;
        s->RemoteCCSID = had_ccsid;
      }
      s->RemoteEncoding = load_le32(in.bytes() + offsetof(TSH, Encoding));
      const uint8_t flags = seg_flags(in.get());
      const uint8_t type = seg_type(in.get());
      // The close flag is looked at before the segment type, so it ends the negotiation whatever
      // the segment is. SessType becomes none, which sends run() to its default case after the
      // negotiation.
      if ((flags & rriTSH_CLOSE) != 0) {
        s->SessType = rriST_NONE;
        if ((flags & rriTSH_ERROR) != 0) return partner_error(in.get(), len, flags);
        return 0;  // the responder will call back
      }
      switch (type) {
        case rriSEG_STATUS:
          if ((flags & rriTSH_ERROR) != 0) return partner_error(in.get(), len, flags);
          return 0;
        case rriSEG_SECURITY: {
          --pass;  // the security exchange does not count as a pass
          rc = static_cast<uint32_t>(rriAcceptSecurity(w, len, in.addr()));
          // This continues the for loop, not the switch; send is still false, so the next pass
          // only receives.
          if (rc == 0) continue;
          if (rc == rriRC_SEC_COMPLETE) return 0;
          return rc;
        }
        case rriSEG_INITIAL: {
          IdFields a;
          if (!read_id(in.get(), len, &a)) return damaged(len);
          // With a template in the channel name, the start serves to learn the real name: it is
          // saved and the negotiation stops, whether or not the reply carries the error flag.
          if (has_template(def->ChannelName)) {
            std::memcpy(s->RealChannelName, a.ChannelName, 20);
            return rriRC_NORMAL_END;
          }
          // The CCSID is believed only from level 3 up and the queue manager name from level 4 up;
          // below that the earlier values stay.
          if (a.FapLevel > 2) s->RemoteCCSID = a.CCSID;
          if (a.FapLevel > 3) std::memcpy(s->RemoteQMgr, a.QMName, 48);
          // No error flag means the offer stands as sent, so nothing has to be adopted.
          if ((flags & rriTSH_ERROR) == 0) return 0;
          rc = adopt(a, had_bo, had_ccsid);
          if (rc != 0) return rc;
          send = true;
          break;
        }
        default:
          return protocol_error(type);
      }
    }
    return record(w, kRcNegotiation, 0, 0, name());
  }

  uint32_t run() {
    // 1. Session block.
    if (s == nullptr) {
      uint32_t rc = 0;
      s = new_session(w, rriMEM_SESS_INIT, &rc);
      if (s == nullptr) return rc;
    } else {
      s->SendTurn = 0;
    }
    s->Initiator = 1;
    s->pChannelDef = def;
    s->FapLevel = rriFAP_LEVEL_OFFERED;
    s->XferFlags |= rriXF_NO_MESSAGE_YET;
    if (ping())
      s->SessFlags |= rriSESS_PING;
    else
      s->SessFlags &= static_cast<uint8_t>(~rriSESS_PING);

    // 2. Status entry.
    if (s->pStatus == nullptr) {
      const uint32_t rc = rriAddStatusEntry(def, static_cast<int32_t>(kind), &s->pStatus, w);
      if (rc != 0) return rc;
      if (def->ChlType == rrxCHLTYPE_RQSTR) set_state(w, rriSTATE_REQUEST);
    } else {
      // An entry that was already there is reused, so its counters start again from zero.
      rrxSYNC *sync = rrxSTATUS_SYNC(s->pStatus);
      sync->Msgs = sync->BytesSent = sync->BytesRcvd = sync->Batches = sync->BufsSent = sync->BufsRcvd = 0;
    }
    // 3. Cluster cache.
    cache_rule(w);

    // 4. Queue manager.
    QmValues qm;
    // A client connection has no queue manager to ask, so qm keeps its initial values and the
    // batch size, CCSID and distribution list steps are passed over.
    if (!client_conn(def)) {
      const uint32_t rc = inquire_qm(w, false, &qm);
      if (rc != 0) return rc;
      def->BatchSize = clamp_batch(def->BatchSize, qm.MaxUncommitted);
      if (s->pStatus != nullptr) s->pStatus->BatchSize = static_cast<uint32_t>(def->BatchSize);
      // The partner is taken to use the local CCSID until a reply shows otherwise.
      s->LocalCCSID = s->RemoteCCSID = static_cast<uint16_t>(qm.CCSID);
      if (qm.DistLists == 1)
        s->Flags2 |= rriID2_DIST_LISTS;
      else
        s->Flags2 &= static_cast<uint8_t>(~rriID2_DIST_LISTS);
      std::memcpy(def->QMName, w->QMName, 48);
    }

    // 5. Exits, and the auto-definition exit of a cluster sender.
    uint32_t rc = rriParseExits(def, w);
    if (rc != 0) return rc;
    if (def->ChlType == rrxCHLTYPE_CLUSSDR && !blank_or_nul(qm.ChadExit)) {
      // The exit gets the address of def and may put another definition in its place. The
      // session's pointer has to follow, or it would still name the old one.
      rc = run_chad_exit(w, qm.ChadExit, &def);
      if (rc != 0) return rc;
      s->pChannelDef = def;
    }

    // 6. Channel type.
    switch (def->ChlType) {
      case rrxCHLTYPE_SDR:
      case rrxCHLTYPE_SVR:
      case rrxCHLTYPE_CLUSSDR:
        // A ping moves no messages, so the transmission queue is not opened for it.
        if (!ping()) {
          const bool shared =
              def->ChlType == rrxCHLTYPE_CLUSSDR || (w->Config.Flags & cccCFG_NO_PIPELINE) == 0;
          rc = open_xmitq(w, def, shared ? kXmitOpenShared : kXmitOpenExclusive);
          if (rc != 0) return rc;
        }
        s->SessType = def->ChlType == rrxCHLTYPE_SDR ? rriST_SENDER : rriST_SERVER;
        break;
      case rrxCHLTYPE_RQSTR:
        if (ping()) return record(w, kRcWrongType, def->ChlType, 0, name());
        s->SessType = rriST_REQUESTER;
        break;
      case rrxCHLTYPE_CLNTCONN:
        s->SessType = rriST_CLIENT;
        break;
      default:
        return record(w, kRcWrongType, def->ChlType, 0, name());
    }

    // 7. Exits loaded.
    rc = rriInitExits(def, w);
    if (rc != 0) return rc;

    // 8. Transport parameters.
    ccxTRANSPORT_PARMS parms;
    // Fields that are not filled in below, such as the LU 6.2 ones for another transport, reach
    // the transport layer as all 0xFF bytes.
    std::memset(&parms, 0xFF, sizeof parms);
    std::memcpy(parms.EyeCatcher, ccxTRANSPORT_PARMS_EYECATCHER, 4);
    if (w->hConn == cccNO_CONNECTION) {
      // With no connection the name is an asterisk padded with blanks, not the work block's name.
      std::memset(parms.QMName, ' ', sizeof parms.QMName);
      parms.QMName[0] = '*';
    } else {
      std::memcpy(parms.QMName, w->QMName, sizeof parms.QMName);
    }
    std::memcpy(parms.ConName, def->ConName, sizeof parms.ConName);
    parms.TransportType = static_cast<uint16_t>(def->TransportType);
    if (def->TransportType == rrxTRPTYPE_LU62) {
      std::memcpy(parms.Lu62.ModeName, def->ModeName, sizeof parms.Lu62.ModeName);
      std::memcpy(parms.Lu62.TpName, def->TpName, sizeof parms.Lu62.TpName);
      std::memcpy(parms.Lu62.UserId, def->UserId, sizeof parms.Lu62.UserId);
      std::memcpy(parms.Lu62.Password, def->Password, sizeof parms.Lu62.Password);
    }

    // 9. Conversation.
    rc = ccxNetworkInit(w, &parms, &s->pConv, &w->ErrorBlock, 0);
    // The parameter block may hold the password: not left on the stack.
    std::memset(&parms.Lu62.Password, 0, sizeof parms.Lu62.Password);
    // Tested after the wipe, so a failed initialisation also leaves the password field zeroed.
    if (rc != 0) return comms_failure(w, rc);

    // 10. Connect.
    const int32_t timeout =
        s->SessType == rriST_CLIENT ? kClientTimeOut : (s->SessType <= rriST_SERVER ? def->HeartbeatInterval : 0);
    // This value serves the connect and the negotiation only. Sessions that go on afterwards are
    // given the heartbeat interval, which the negotiation may have changed.
    ccxSetTimeOut(w, &s->pConv, timeout);
    ccxSetTraceIdentifier(w, s->pConv, def->ChannelName);
    // Put in again so that the connect uses the definition's name, whatever ccxNetworkInit left in
    // the block.
    std::memcpy(parms.ConName, def->ConName, sizeof parms.ConName);
    rc = ccxAllocConv(w, &parms, s->pConv, &s->RetryFlag);
    if (rc != 0) return comms_failure(w, rc);
    s->SendTurn = 1;
    // The definition takes over the name held by the conversation. The short name is cut from it,
    // so it must be copied second.
    std::memcpy(def->ConName, s->pConv->ConName, sizeof def->ConName);
    std::memcpy(def->ShortConName, def->ConName, sizeof def->ShortConName);

    // 11. Session values.
    if (pipeline_possible(w, def, s->pConv)) s->Flags2 |= rriID2_PIPELINE;
    s->MaxTransSize = s->pConv->MaxDataLength;
    // The send exits' reserve must leave at least 1024 bytes: a reserve of 4000 needs a
    // transmission size of 5024. The test is repeated after the negotiation, since adopt() may
    // have lowered the size.
    if (s->MaxTransSize < s->SendExitReserve + 1024) return exit_reserve();
    // The default must be in place before the ping limit below, where a minimum taken with 0 would
    // stay 0.
    if (def->MaxMsgLength == 0) def->MaxMsgLength = static_cast<int32_t>(rriDEFAULT_MAX_MSG_LENGTH);
    if (ping()) {
      def->MaxMsgLength =
          std::min(def->MaxMsgLength, static_cast<int32_t>(s->MaxTransSize) - static_cast<int32_t>(rriPING_MSG_RESERVE));
      // Assigned, not or-ed, so flags from an earlier use of the session are dropped. A ping does
      // not offer splitting, which is why its message length was cut to one transmission above.
      s->Flags1 = rriID1_SEQ_NUMBERS;
    } else {
      s->Flags1 = rriID1_SEQ_NUMBERS | rriID1_SPLIT_MSGS;
    }
    if (client_conn(def))
      s->Flags1 |= rriID1_CLIENT;
    else if (w->Config.Convert != 0)
      s->Flags1 |= rriID1_CONVERT;
    if (def->ChlType == rrxCHLTYPE_RQSTR && !blank_or_nul(def->ScyExit)) s->Flags1 |= rriID1_SECURITY;
    s->Flags2 |= rriID2_ACCEPTOR_CONVERTS;
    if (def->NonPersistentMsgSpeed == 2) s->Flags2 |= rriID2_FAST_MSGS;
    if (client_conn(def)) s->Flags2 |= rriID2_CLIENT;
    // The first offer goes out unconverted; only a refusal turns conversion on.
    s->DoConvert = 0;

    // 12. Negotiation.
    rc = negotiate();
    if (rc != 0) return rc;

    // 13. After the negotiation.
    if (s->MaxTransSize < s->SendExitReserve + 1024) return exit_reserve();
    switch (s->SessType) {
      case rriST_SENDER:
      case rriST_SERVER:
        set_buffers(w, s->pConv, 1);
        [[fallthrough]];
      case rriST_CLIENT: {
        ccxSetTimeOut(w, &s->pConv, def->HeartbeatInterval);
        s->SendTurn = 1;
        // A client always starts the security exchange, other types only with an active security
        // exit, and neither if the negotiation already completed it.
        if (s->SecDone == 0 && (s->SessType == rriST_CLIENT || s->SecExit.Active != 0)) {
          void *buf = nullptr;
          const uint32_t src =
              static_cast<uint32_t>(rriInitSecurity(w, 0, &buf, 0, s->SessType == rriST_CLIENT ? 1 : 0));
          // The buffer is given back before the result is examined, so the failure return below
          // does not lose it. The conversation is tested because memory can only be returned
          // through it.
          if (buf != nullptr && s->pConv != nullptr) ccxFreeMem(w, s->pConv, buf);
          // Only results that failed() recognises stop the start; another non-zero result goes on
          // to Ready.
          if (failed(src)) return src;
        }
        break;
      }
      case rriST_RECEIVER:
      case rriST_REQUESTER:
        ccxSetTimeOut(w, &s->pConv, def->HeartbeatInterval);
        set_buffers(w, s->pConv, 0);
        s->SendTurn = 0;
        break;
      default:
        // The requester's partner will call back: the entry keeps its state.
        return 0;
    }

    // 14. Ready.
    const uint8_t st = state_of(s);
    // A state of Retry or Disabled was decided elsewhere and is not overwritten by a start that
    // succeeds.
    if (st != rriSTATE_RETRY && st != rriSTATE_DISABLED) set_state(w, rriSTATE_READY);
    return 0;
  }

  // The record is written before the reserve is cleared, so it shows the size that did not fit.
  // The code is returned even though the send exits are now suppressed: this start still fails.
  uint32_t exit_reserve() {
    record(w, kRcExitReserve, static_cast<int32_t>(s->SendExitReserve), static_cast<int32_t>(s->MaxTransSize),
           name());
    rriSuppressSendExits(w);
    s->SendExitReserve = 0;
    return kRcExitReserve;
  }
};

}  // namespace

extern "C" ZVO_API int32_t rriInitSess(cccWORK *pWork, rrxCHANNEL_DEF *pDef, uint32_t Kind) {
  TraceGuard tg(trace_id(zvo::fn20::rriInitSess), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  if (pWork == nullptr || pDef == nullptr) return static_cast<int32_t>(tg.exit(kRcBadBlock));
  try {
    // pSess may be null here, and run() then makes the session. That is why the failure path below
    // asks for the session through pWork again.
    Initiator in{pWork, pWork->pSess, pDef, Kind};
    const uint32_t rc = in.run();
    if (rc != 0) {
      // A failed start leaves the entry Closing unless someone else
      // decided its state.
      const uint8_t st = state_of(session(pWork));
      if (st != rriSTATE_RETRY && st != rriSTATE_DISABLED && st != rriSTATE_STARTING && st != rriSTATE_RESTART)
        set_state(pWork, rriSTATE_CLOSING);
    }
    return static_cast<int32_t>(tg.exit(rc));
  }
  ZVO_BOUNDARY_CATCH(return static_cast<int32_t>(tg.exit(kRcBadBlock)))
}
