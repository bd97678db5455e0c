// Answering a conversation a partner opened: the partner's first initial
// data names the channel; the local definition must fit the partner's
// kind; then each offer is answered until nothing needs another pass.
#include <algorithm>
#include <cstring>

#include "lib/common/trace_guard.h"
#include "lib/mca/session_buffers.h"
#include "lib/mca/session_common.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"

using namespace zvo;
using namespace zvo::mca;

namespace {

// Negotiates the answering side of a session. An Acceptor takes one segment per pass, converts it
// if needed, and replies until a pass asks for no other. The first readable segment goes through
// first_id, which finds the definition and sets up the session; answer then weighs each offer
// against them, and send_answer converts and sends the reply. The methods share the session, the
// definition and the queue manager's values. Since def is null until first_id has found it, answer
// must not run earlier.
constexpr int32_t kFirstTimeOut = 300;
constexpr int32_t kXmitOpenShared = 0x2872;
constexpr int32_t kXmitOpenExclusive = 0x2874;
constexpr int32_t kConnectOptions = 199;
constexpr int32_t kClientConnectOptions = 0x80001;
constexpr int32_t kClientOptConnectOptions = 0x80081;
constexpr int32_t kReasonAlreadyConnected = 2002;
constexpr char kTemplate[] = "+QMNAME+";
// Too many answers that each need another pass: a partner that never
// settles is not answered for ever.
constexpr int kMaxPasses = 20;

// Marks the conversion failures that can be negotiated: callers clear the recorded code and ask
// the partner for another code page. Any other conversion failure ends the accept.
bool conversion_impossible(uint32_t rc) { return rc == 0x20006047u || rc == 0x20006050u || rc == 0x40006107u; }

// The local name of a partner's channel name: "+QMNAME+" stands for this
// queue manager's name.
void resolve_name(const char *partner, const char *qmname, char *out) {
  // Both names are 20-byte fields padded with blanks, without a terminator. The partner's name is
  // the result unless the template is found at the first plus sign.
  std::memcpy(out, partner, 20);
  const char *end = partner + 20;
  const char *plus = std::find(partner, end, '+');
  if (plus == end || end - plus < 8 || std::memcmp(plus, kTemplate, 8) != 0) return;
  char built[20];
  std::memset(built, ' ', sizeof built);
  size_t n = static_cast<size_t>(plus - partner);
  std::memcpy(built, partner, n);
  size_t qlen = 0;
  while (qlen < 48 && qmname[qlen] != ' ' && qmname[qlen] != '\0') ++qlen;
  // With queue manager QM1, "TO.+QMNAME+.X" has n = 3 and room = 17; three characters are taken, n
  // becomes 6, and the tail ".X" follows to give "TO.QM1.X".
  const size_t room = 20 - n;
  const size_t take = std::min(qlen, room);
  std::memcpy(built + n, qmname, take);
  n += take;
  const char *after = plus + 8;
  // The tail is dropped when the queue manager's name had to be cut or already fills the field, so
  // nothing is written past 20 bytes.
  if (after < end && *after != ' ' && take == qlen && n < 20) {
    const size_t rest = std::min(static_cast<size_t>(end - after), 20 - n);
    std::memcpy(built + n, after, rest);
  }
  std::memcpy(out, built, 20);
}

// Holds the state of one accept and lives on the stack of rriAcceptSess. It has no destructor of
// its own: what first_id attaches to the session stays there when run returns, also after a
// failure.
struct Acceptor {
  Acceptor(cccWORK *work, char *name, ccxCONV *c) : w(work), name_out(name), conv(c) {}
  cccWORK *w;
  char *name_out;
  ccxCONV *conv;
  RSES *s = nullptr;
  rrxCHANNEL_DEF *def = nullptr;
  QmValues qm;
  // The raw bytes of the last offer, kept to notice a partner that repeats itself.
  uint8_t saved[rriID_LENGTH_L4] = {};
  bool first_done = false;
  bool partner_secexit = false;
  // Limits the additional pass for a security exit to one per accept.
  bool forced_pass = false;

  std::string_view name() const { return status_name(w); }

  // The code found in an error segment wins. A segment without the error flag, or one whose
  // analysis yields 0, is recorded as a failed negotiation.
  uint32_t partner_error(const void *seg, uint32_t length, uint8_t flags) {
    if ((flags & rriTSH_ERROR) != 0) {
      const uint32_t rc = rriAnalyseErrorSegment(w, length, seg);
      if (rc != 0) return rc;
    }
    return record(w, kRcNegotiation, 0, 0, name());
  }
  uint32_t damaged(uint32_t length) {
    return record(w, kRcProtocol, rriWE_UNEXPECTED_SEGMENT + 1, static_cast<int32_t>(length), name());
  }

  // Returns nothing: on failure the handle stays cccNO_CONNECTION and the reason is recorded. The
  // run goes on, so that first_id can hand the channel name to the caller before it returns that
  // code.
  void connect(const unsigned char *seg, uint32_t length) {
    if (w->hConn != cccNO_CONNECTION) return;
    lpiCONNECT_BLOCK lcno = LPI_CONNECT_BLOCK_DEFAULT;
    lcno.Options = kConnectOptions;
    lcno.Options2 = 1;
    // The segment has not been converted yet, so only single bytes are read from it, which do not
    // depend on byte order. The length test makes sure that the flag byte was received.
    if (length >= rriTSH_LENGTH + rriID_LENGTH_L2 && seg_type(seg) == rriSEG_INITIAL) {
      const uint8_t f1 = seg[rriTSH_LENGTH + offsetof(ID, Flags1)];
      if ((f1 & rriID1_CLIENT) != 0) {
        lcno.Options2 = 2;
        lcno.Options = (f1 & rriID1_CLIENT_OPT) != 0 ? kClientOptConnectOptions : kClientConnectOptions;
      }
    }
    lcno.ParmWord = 1;
    lpiCONNECT_OPTIONS cno = LPI_CONNECT_OPTIONS_DEFAULT;
    cno.Options = static_cast<int32_t>(w->Config.KVIBindType);
    int32_t cc = 0, reason = 0;
    KVHCONN h = KVHC_UNUSABLE_HCONN;
    lpiSPIKVConnect(w->QMName, &lcno, &cno, &h, &cc, &reason);
    if ((cno.Options & LPI_CNO_FASTPATH_BINDING) != 0) w->WorkFlags |= cccWF_FASTPATH;
    w->AdoptUserHandle = static_cast<uint32_t>(lcno.AdoptUserHandle);
    if (cc == KVCC_FAILED) {
      record(w, kRcQmConnect, reason, 0, {}, std::string_view(w->QMName, 48));
      return;
    }
    w->hConn = h;
    // A connection that existed before this call belongs to someone else, so it is not marked for
    // disconnecting.
    if (reason != kReasonAlreadyConnected) w->WorkFlags |= cccWF_DISCONNECT;
    lpiQueryHpool(h, &w->Subpool, &cc, &reason);
    if (reason == 0) xcsInitialize(64, 32768, nullptr, nullptr, &w->Subpool);
  }

  // The flags describe the partner, so the local type must be its counterpart. A requester fits a
  // local sender or server, but the same offer against a receiver definition gives kRcWrongType.
  // The session type is set only when the check passes.
  uint32_t local_type_check(const IdFields &a) {
    const bool requester = (a.Flags1 & rriID1_REQUESTER) != 0;
    const bool client = (a.Flags1 & rriID1_CLIENT) != 0;
    uint8_t type = rriST_NONE;
    bool ok = false;
    switch (def->ChlType) {
      case rrxCHLTYPE_SDR:
      case rrxCHLTYPE_CLUSSDR: ok = requester; type = rriST_SENDER; break;
      case rrxCHLTYPE_SVR: ok = requester; type = rriST_SERVER; break;
      case rrxCHLTYPE_RCVR:
      case rrxCHLTYPE_CLUSRCVR: ok = !requester; type = rriST_RECEIVER; break;
      case rrxCHLTYPE_RQSTR: ok = !requester; type = rriST_REQUESTER; break;
      case rrxCHLTYPE_SVRCONN: ok = client; type = rriST_SVRCONN; break;
      default: ok = false; break;
    }
    // Needed because a client that is not a requester would otherwise pass the receiver and
    // requester cases above.
    if (client && def->ChlType != rrxCHLTYPE_SVRCONN) ok = false;
    if (!ok) return record(w, kRcWrongType, def->ChlType, 0, name20(def->ChannelName));
    s->SessType = type;
    return 0;
  }

  // The first readable initial data: the channel, its definition, the
  // status entry, the exits.
  uint32_t first_id(IdFields &a, const unsigned char *seg, bool needed_conversion) {
    s->RemoteEncoding = load_le32(seg + offsetof(TSH, Encoding));
    if ((a.Flags1 & rriID1_CONVERT) == 0)
      s->DoConvert = needed_conversion ? 1 : 0;
    else
      s->DoConvert = 0;
    char local[20];
    resolve_name(a.ChannelName, w->QMName, local);
    std::memcpy(a.ChannelName, local, 20);
    // Handed out before the first step that can fail here, so the caller can name the channel in
    // its messages even then.
    std::memcpy(name_out, local, 20);
    ccxSetTraceIdentifier(w, conv, local);
    // Picks up a failure that connect recorded but could not return.
    if (w->ErrorBlock.RetCode != 0) return w->ErrorBlock.RetCode;

    if (w->pStatusTable == nullptr) {
      const uint32_t rc = rrxAccessStatusTable(1, w);
      if (rc != 0) return rc;
    }
    rrxCHANNEL_FILE_HANDLE *file = nullptr;
    uint32_t rc = rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &file, w);
    if (rc != 0) return rc;
    rriAUTODEF_REQUEST req{};
    const bool autodef = qm.AutoDef == 1;
    if (autodef) {
      // The type to be created is the counterpart of the partner: a client gets a server
      // connection, a requester a sender, and anyone else a receiver.
      req.ChlType = (a.Flags1 & rriID1_CLIENT) != 0      ? rrxCHLTYPE_SVRCONN
                    : (a.Flags1 & rriID1_REQUESTER) != 0 ? rrxCHLTYPE_SDR
                                                         : rrxCHLTYPE_RCVR;
      std::memcpy(req.ExitName, qm.ChadExit, sizeof req.ExitName);
      req.EventsEnabled = qm.AutoDefEvents == 1 ? 1 : 0;
      req.SeqNumberWrap = a.SeqNumberWrap;
      req.FapLevel = a.FapLevel;
      std::memcpy(req.QMName, a.QMName, 48);
    }
    // Without automatic definition the request is null. The file is closed before either code is
    // tested, so a failed lookup does not leave it open; the lookup's code is returned first.
    rc = rriGetChannelDef(file, local, 0, autodef ? &req : nullptr, &def, w);
    const uint32_t rc_close = rrxCloseChannelDef(file, w);
    if (rc != 0) return rc;
    if (rc_close != 0) return rc_close;

    def->BatchSize = clamp_batch(def->BatchSize, qm.MaxUncommitted);
    s->pChannelDef = def;
    s->SessFlags |= rriSESS_OWN_DEF;
    // Must be tested before the copy below, which overwrites the definition's connection name with
    // that of the conversation.
    if (def->ChlType == rrxCHLTYPE_SVR && blank_or_nul(def->ConName)) s->SessFlags |= rriSESS_NO_CONNAME;
    // Records what this side can do; answer reads the bit later to accept or refuse the partner's
    // offer.
    if (pipeline_possible(w, def, conv)) s->Flags2 |= rriID2_PIPELINE;
    std::memcpy(def->ConName, conv->ConName, sizeof def->ConName);
    std::memcpy(def->ShortConName, def->ConName, sizeof def->ShortConName);
    std::memcpy(def->QMName, w->QMName, 48);

    // The exit receives the address of def and may replace it, so the session's pointer is set
    // again afterwards.
    if (def->ChlType == rrxCHLTYPE_CLUSRCVR && !blank_or_nul(qm.ChadExit)) {
      rc = run_chad_exit(w, qm.ChadExit, &def);
      if (rc != 0) return rc;
      s->pChannelDef = def;
    }
    ccxSetTimeOut(w, &conv, def->ChlType == rrxCHLTYPE_SVRCONN ? 0 : def->HeartbeatInterval);
    // Comes after the exit, which may have changed the definition, and before the status entry is
    // added, so a wrong type adds none.
    rc = local_type_check(a);
    if (rc != 0) return rc;
    if (a.FapLevel > 3) std::memcpy(s->RemoteQMgr, a.QMName, 48);

    rc = rriAddStatusEntry(def, rriADD_RESPONDER, &s->pStatus, w);
    if (rc != 0) return rc;
    // The conversation came before the entry: marked here as the
    // conversation layer marks an initiator's.
    if (s->pStatus != nullptr && conv->TransportType != ccxTT_LU62) s->pStatus->EntryFlags2 |= rriSF2_TCP;
    s->pConv = conv;
    s->MaxTransSize = conv->MaxDataLength;
    // A length of 0 stands for the default. Left at 0, it would make answer treat each offered
    // length above 0 as too large.
    if (def->MaxMsgLength == 0) def->MaxMsgLength = static_cast<int32_t>(rriDEFAULT_MAX_MSG_LENGTH);
    s->Flags1 = rriID1_SEQ_NUMBERS | rriID1_SPLIT_MSGS;
    if (s->pStatus != nullptr) s->pStatus->BatchSize = static_cast<uint32_t>(def->BatchSize);

    if (def->ChlType == rrxCHLTYPE_SVR) {
      rc = open_xmitq(w, def, (w->Config.Flags & cccCFG_NO_PIPELINE) != 0 ? kXmitOpenExclusive : kXmitOpenShared);
      if (rc != 0) return rc;
    }
    // A sender's final reply carries rriTSH_CLOSE, so its exits are not started here.
    if (s->SessType != rriST_SENDER) {
      rc = rriParseExits(def, w);
      if (rc == 0) rc = rriInitExits(def, w);
      if (rc != 0) return rc;
      // At least 1024 bytes of a segment must remain beside the reserve of the send exits. With a
      // reserve of 100, a segment size of 1100 is below 1124 and ends the accept.
      if (s->MaxTransSize < s->SendExitReserve + 1024) {
        record(w, kRcExitReserve, static_cast<int32_t>(s->SendExitReserve), static_cast<int32_t>(s->MaxTransSize),
               name());
        rriSuppressSendExits(w);
        s->SendExitReserve = 0;
        return kRcExitReserve;
      }
    }
    return 0;
  }

  // The definition and the status entry must show the same value, so both are set together; the
  // entry can be missing. set_hb follows the same rule.
  void set_fast_off() {
    def->NonPersistentMsgSpeed = 1;
    if (s->pStatus != nullptr) s->pStatus->NonPersistentMsgSpeed = 1;
  }
  void set_hb(uint32_t v) {
    def->HeartbeatInterval = static_cast<int32_t>(v);
    if (s->pStatus != nullptr) s->pStatus->HeartbeatInterval = v;
  }

  // Works out the answer to a readable offer; *again when another pass is
  // needed.
  uint32_t answer(const IdFields &a, const uint8_t *raw, bool needed_conversion, IdFields *ans, bool *again) {
    // The same offer twice in a row means that the partner ignored the last reply, so the
    // negotiation ends instead of going round until the pass limit.
    if (std::memcmp(raw, saved, sizeof saved) == 0) return record(w, kRcNegotiation, 0, 0, name());
    std::memcpy(saved, raw, sizeof saved);
    *ans = a;
    // The reply starts as a copy of the offer. The partner's own error flags are removed, so that
    // the flags set below mark only what this side objects to.
    ans->ErrFlags1 = ans->ErrFlags2 = ans->ErrFlags3 = 0;
    if ((a.Flags1 & rriID1_SECURITY) != 0) partner_secexit = true;
    if ((a.Flags1 & rriID1_SPLIT_MSGS) == 0) {
      s->Flags1 &= static_cast<uint8_t>(~rriID1_SPLIT_MSGS);
      def->MaxMsgLength = std::min(def->MaxMsgLength, static_cast<int32_t>(s->MaxTransSize) -
                                                          static_cast<int32_t>(rriPING_MSG_RESERVE));
    } else {
      s->Flags1 |= rriID1_SPLIT_MSGS;
    }
    s->DoConvert = (a.Flags1 & rriID1_CONVERT) == 0 && needed_conversion ? 1 : 0;
    // The pattern for the sizes: an offer up to the own limit is taken over, a larger one is
    // answered with the limit and flagged. With a limit of 4096, an offer of 32000 is answered
    // with 4096 and costs a pass; an offer of 2000 lowers the session to 2000.
    if (a.MaxTransSize <= s->MaxTransSize) {
      s->MaxTransSize = a.MaxTransSize;
    } else {
      ans->MaxTransSize = s->MaxTransSize;
      ans->ErrFlags2 |= rriIDE_TRANS_SIZE;
      *again = true;
    }
    if (a.FapLevel <= rriFAP_LEVEL_OFFERED) {
      // The minimum keeps a level that an earlier pass has lowered from rising again.
      s->FapLevel = std::min(s->FapLevel, a.FapLevel);
    } else {
      ans->FapLevel = rriFAP_LEVEL_OFFERED;
      ans->ErrFlags2 |= rriIDE_FAP_LEVEL;
      *again = true;
    }
    if (static_cast<int32_t>(a.MaxMsgLength) <= def->MaxMsgLength) {
      def->MaxMsgLength = static_cast<int32_t>(a.MaxMsgLength);
    } else {
      ans->MaxMsgLength = static_cast<uint32_t>(def->MaxMsgLength);
      ans->ErrFlags2 |= rriIDE_MSG_LENGTH;
      *again = true;
    }
    // Sequence numbers, batch size and wrap value matter for message channels; a server connection
    // skips them.
    if (def->ChlType != rrxCHLTYPE_SVRCONN) {
      if ((a.Flags1 & rriID1_SEQ_NUMBERS) == 0) {
        ans->Flags1 |= rriID1_SEQ_NUMBERS;
        ans->ErrFlags1 |= rriID1_SEQ_NUMBERS;
        *again = true;
      }
      if (static_cast<int32_t>(a.BatchSize) <= def->BatchSize) {
        def->BatchSize = a.BatchSize;
      } else {
        ans->BatchSize = static_cast<uint16_t>(def->BatchSize);
        ans->ErrFlags2 |= rriIDE_BATCH_SIZE;
        *again = true;
      }
      if (s->pStatus != nullptr) s->pStatus->BatchSize = static_cast<uint32_t>(def->BatchSize);
      // The wrap value is not negotiable: a difference ends the accept at once, with both values
      // recorded.
      if (static_cast<int32_t>(a.SeqNumberWrap) != def->SeqNumberWrap)
        return record(w, kRcSeqWrap, def->SeqNumberWrap, static_cast<int32_t>(a.SeqNumberWrap),
                      name20(def->ChannelName));
    } else if (!blank_or_nul(def->ScyExit) && (a.Flags1 & rriID1_SERVER_SECEXIT) == 0) {
      // This side has a security exit, so the partner is asked to repeat its offer with the flag
      // set.
      ans->Flags1 |= rriID1_SERVER_SECEXIT;
      ans->ErrFlags1 |= rriID1_SERVER_SECEXIT;
      *again = true;
    }
    // Saved because the session's flags are cut down below, while the tests for distribution lists
    // and pipelining still need what this side could do at the start.
    const uint8_t own = s->Flags2;
    if (a.FapLevel < 3) {
      s->Flags2 = 0;
      set_fast_off();
    } else {
      s->RemoteCCSID = a.CCSID;
      ans->CCSID = s->LocalCCSID;
      if ((a.Flags2 & rriID2_FAST_MSGS) != 0 && def->NonPersistentMsgSpeed != 2) {
        ans->Flags2 &= static_cast<uint8_t>(~rriID2_FAST_MSGS);
        ans->ErrFlags3 |= rriID2_FAST_MSGS;
        *again = true;
      }
      // Tests the reply, not the offer, so it covers both a partner that did not offer fast
      // messages and a refusal just above.
      if ((ans->Flags2 & rriID2_FAST_MSGS) == 0) set_fast_off();
      // Bits this side does not know are sent back as errors and cleared, so they cannot become
      // part of the agreed flags.
      if ((a.Flags2 & rriID2_UNKNOWN) != 0) {
        ans->ErrFlags3 |= static_cast<uint8_t>(a.Flags2 & rriID2_UNKNOWN);
        ans->Flags2 &= static_cast<uint8_t>(~rriID2_UNKNOWN);
        *again = true;
      }
    }
    if (a.FapLevel < 4) {
      s->Flags2 &= rriID2_FAST_MSGS;
      set_hb(0);
    } else {
      std::memcpy(s->RemoteQMgr, a.QMName, 48);
      std::memcpy(ans->QMName, w->QMName, 48);
      // With 300 here, an offer of 60 is answered with 300 and an offer of 0 is accepted as 0.
      // With 60 here, an offer of 300 is accepted. With 0 here, an offer of 60 is answered with 0.
      const uint32_t mine = static_cast<uint32_t>(def->HeartbeatInterval);
      // Asked again only when the answer would change the partner's value:
      // an interval of 0 on either side is 0, otherwise the larger.
      if (a.HeartbeatInterval != 0 && (mine == 0 || a.HeartbeatInterval < mine)) {
        ans->HeartbeatInterval = mine;
        ans->ErrFlags2 |= rriIDE_HEARTBEAT;
        *again = true;
      } else {
        set_hb(a.HeartbeatInterval);
      }
      if ((a.Flags2 & rriID2_DIST_LISTS) != 0 && (own & rriID2_DIST_LISTS) == 0) {
        ans->Flags2 &= static_cast<uint8_t>(~rriID2_DIST_LISTS);
        ans->ErrFlags3 |= rriID2_DIST_LISTS;
        *again = true;
      }
      if ((a.Flags2 & rriID2_ACCEPTOR_CONVERTS) != 0) {
        // Overrides the earlier decision, which leaves the conversion to a partner that says it
        // converts.
        if (needed_conversion) s->DoConvert = 1;
      }
      // An offer that is otherwise acceptable is sent back once when this side has a security
      // exit. The saved bytes are cleared because the partner may rightly repeat the same offer,
      // which must not count as a deadlock.
      if (!*again && !forced_pass && !blank_or_nul(def->ScyExit)) {
        forced_pass = true;
        *again = true;
        std::memset(saved, 0, sizeof saved);
      }
    }
    // Below level 7, or without an offer, the bit is just cleared. Only an offer that this side
    // cannot meet is flagged and costs another pass.
    if (a.FapLevel < 7 || (a.Flags2 & rriID2_PIPELINE) == 0) {
      ans->Flags2 &= static_cast<uint8_t>(~rriID2_PIPELINE);
    } else if ((own & rriID2_PIPELINE) == 0) {
      ans->Flags2 &= static_cast<uint8_t>(~rriID2_PIPELINE);
      ans->ErrFlags3 |= rriID2_PIPELINE;
      *again = true;
    }
    // The session keeps what both sides agreed on.
    if (a.FapLevel >= 4)
      s->Flags2 = ans->Flags2;
    else if (a.FapLevel == 3)
      s->Flags2 = static_cast<uint8_t>(ans->Flags2 & rriID2_FAST_MSGS);
    return 0;
  }

  uint32_t send_answer(CommsBuffer &out, uint32_t len, bool *again, uint8_t fap_for_error) {
    if (s->DoConvert != 0) {
      uint8_t bo = 0;
      uint16_t cc = 0;
      const uint32_t rc = rriConvert(w, out.get(), len, s->RemoteByteOrder, s->RemoteCCSID, &bo, &cc);
      if (rc != 0) {
        // The reply cannot be put into the partner's code page. It is rebuilt in the local one
        // with an error flag for the code page, and another pass is asked for.
        if (!conversion_impossible(rc)) return rc;
        w->ErrorBlock.RetCode = 0;
        s->DoConvert = 0;
        *again = true;
        unsigned char *b = out.bytes();
        // A bare status reply ends with the header and has no room for the error flags written
        // below, so the length is raised to hold the initial data of this level.
        build_tsh(b, std::max(len, rriTSH_LENGTH + id_length(fap_for_error)), rriSEG_INITIAL, rriTSH_ERROR, nullptr,
                  s->LocalCCSID);
        b[rriTSH_LENGTH + offsetof(ID, ErrFlags2)] = rriIDE_CCSID;
        // If conversion on this side had been agreed, it is withdrawn in the session and in the
        // reply, as it has just proved impossible.
        if ((s->Flags2 & rriID2_ACCEPTOR_CONVERTS) != 0) {
          s->Flags2 &= static_cast<uint8_t>(~rriID2_ACCEPTOR_CONVERTS);
          b[rriTSH_LENGTH + offsetof(ID, Flags2)] &= static_cast<uint8_t>(~rriID2_ACCEPTOR_CONVERTS);
          b[rriTSH_LENGTH + offsetof(ID, ErrFlags3)] |= rriID2_ACCEPTOR_CONVERTS;
        }
        len = std::max(len, rriTSH_LENGTH + id_length(fap_for_error));
      }
    }
    const uint32_t rc = ccxSend(w, conv, len, out.get(), &s->RetryFlag);
    if (rc != 0) return comms_failure(w, rc);
    // The turn passes to the partner only after a successful send.
    s->SendTurn = 0;
    count_send(s, len);
    return 0;
  }

  uint32_t run() {
    // Cleared first, so the caller sees an empty name if the accept fails before a channel is
    // known.
    name_out[0] = '\0';
    s = w->pSess;
    if (s == nullptr) {
      uint32_t rc = 0;
      s = new_session(w, rriMEM_SESS_ACCEPT, &rc);
      if (s == nullptr) return rc;
    }
    s->Initiator = 0;
    s->SendTurn = 0;
    s->pConv = conv;
    // Provisional: local_type_check replaces the type once the definition is known. The level
    // starts at the highest one offered and answer can only lower it.
    s->SessType = rriST_RECEIVER;
    s->FapLevel = rriFAP_LEVEL_OFFERED;
    s->XferFlags |= rriXF_NO_MESSAGE_YET;

    // Limits the wait until first_id sets a value that suits the channel.
    ccxSetTimeOut(w, &conv, kFirstTimeOut);
    CommsBuffer in(w, conv);
    uint32_t len = 0;
    uint32_t rc = ccxReceive(w, conv, &len, in.addr(), &s->RetryFlag);
    if (rc != 0) {
      in.take();
      return comms_failure(w, rc);
    }
    // Has to come before the inquiry, which needs a connection. The code page obtained there
    // decides below whether the partner's segment is readable.
    connect(in.bytes(), len);
    if (w->hConn != cccNO_CONNECTION) {
      if (inquire_qm(w, true, &qm) == 0) {
        s->LocalCCSID = s->RemoteCCSID = static_cast<uint16_t>(qm.CCSID);
        if (qm.DistLists == 1)
          s->Flags2 |= rriID2_DIST_LISTS;
        else
          s->Flags2 &= static_cast<uint8_t>(~rriID2_DIST_LISTS);
      }
    }

    bool again = true;
    for (int pass = 0; again; ++pass) {
      again = false;
      // Passes 0 to 19 are worked on; asking for one more ends the accept.
      if (pass >= kMaxPasses) return record(w, kRcNegotiation, 0, 0, name());
      // The first pass works on the segment received above, which connect had to see before the
      // loop. Later passes release the buffer before they receive the next segment.
      if (pass > 0) {
        in.release();
        rc = ccxReceive(w, conv, &len, in.addr(), &s->RetryFlag);
        if (rc != 0) {
          in.take();
          return comms_failure(w, rc);
        }
      }
      s->SendTurn = 1;
      // Checked before a header field is read, as a shorter segment would leave those bytes
      // undefined.
      if (len < rriTSH_LENGTH) return damaged(len);
      const uint8_t flags = seg_flags(in.get());
      // Anything but initial data, or initial data that closes, ends the negotiation.
      if (seg_type(in.get()) != rriSEG_INITIAL || (flags & rriTSH_CLOSE) != 0) {
        s->SessType = rriST_NONE;
        return partner_error(in.get(), len, flags);
      }
      // Readability.
      uint8_t had_bo = in.bytes()[offsetof(TSH, ByteOrder)];
      // The byte order is a single byte and tells how to read the two bytes of the code page.
      uint16_t had_ccsid = load16(in.bytes() + offsetof(TSH, CCSID), had_bo == rriBO_BIG);
      bool readable = had_bo == rriBO_LITTLE && had_ccsid == s->LocalCCSID;
      // Keeps how the segment arrived, because readable turns true once the conversion succeeds,
      // while the later decision about converting replies needs the original state.
      const bool needed_conversion = !readable;
      if (!readable && w->Config.Convert != 0) {
        rc = rriConvert(w, in.get(), len, rriBO_LITTLE, s->LocalCCSID, &had_bo, &had_ccsid);
        if (rc == 0) {
          readable = true;
          // The partner's format is remembered so that send_answer can convert replies back into
          // it.
          s->RemoteCCSID = had_ccsid;
          s->RemoteByteOrder = had_bo;
        } else if (conversion_impossible(rc)) {
          s->DoConvert = 0;
          w->ErrorBlock.RetCode = 0;
        } else {
          return rc;
        }
      }
      IdFields a;
      if (readable && !read_id(in.get(), len, &a)) return damaged(len);
      if (readable && !first_done) {
        // Set before the call, so the channel is looked up and its status entry added once,
        // however many passes follow.
        first_done = true;
        rc = first_id(a, in.bytes(), needed_conversion);
        if (rc != 0) return rc;
      }
      count_receive(s, len);

      // The answer is worked out in the received buffer (a comms buffer of
      // the conversation's whole segment size, the partner's segment read
      // out of it by now): a second buffer while this one is held would
      // take the conversation past its one cached buffer.
      CommsBuffer &out = in;
      uint32_t out_len = 0;
      if (!readable) {
        // Not readable here: the partner is asked for this side's code page.
        again = true;
        // The partner's data is sent back with a length between those of levels 2 and 4: a shorter
        // segment is filled with zeros, a longer one is cut.
        out_len = std::min<uint32_t>(len, rriINITIAL_LENGTH_L4);
        if (out_len < rriINITIAL_LENGTH_L2) {
          std::memset(out.bytes() + out_len, 0, rriINITIAL_LENGTH_L2 - out_len);
          out_len = rriINITIAL_LENGTH_L2;
        }
        build_tsh(out.get(), out_len, rriSEG_INITIAL, rriTSH_ERROR, nullptr, s->LocalCCSID);
        out.bytes()[rriTSH_LENGTH + offsetof(ID, ErrFlags2)] = rriIDE_CCSID;
      } else {
        uint8_t raw[rriID_LENGTH_L4] = {};
        // Copied before the reply overwrites the same buffer. Short data leaves zeros at the end,
        // so the comparison in answer covers defined bytes.
        std::memcpy(raw, in.bytes() + rriTSH_LENGTH, std::min<uint32_t>(len - rriTSH_LENGTH, sizeof raw));
        IdFields ans;
        rc = answer(a, raw, needed_conversion, &ans, &again);
        if (rc != 0) return rc;
        const uint8_t *luwid = s->pStatus != nullptr ? rrxSTATUS_SYNC(s->pStatus)->LstLUWID : nullptr;
        if (again) {
          out_len = rriTSH_LENGTH + id_length(ans.FapLevel);
          build_tsh(out.get(), out_len, rriSEG_INITIAL, rriTSH_ERROR, luwid, s->LocalCCSID);
          write_id(out.get(), ans);
        } else {
          // Above level 3 the final reply repeats the agreed values as initial data; up to level 3
          // it is a bare status header.
          const bool initial = ans.FapLevel > 3;
          out_len = initial ? rriINITIAL_LENGTH_L4 : rriTSH_LENGTH;
          uint8_t cflags = 0;
          if (def->ChlType == rrxCHLTYPE_SDR || def->ChlType == rrxCHLTYPE_CLUSSDR) {
            cflags = rriTSH_CLOSE;
          } else {
            if (def->ChlType == rrxCHLTYPE_SVR) cflags |= rriTSH_SERVER;
            // If either side has a security exit and security is still open, the finished reply
            // goes to rriInitSecurity instead of straight to send_answer.
            if (s->SecDone == 0 && def->ChlType != rrxCHLTYPE_SVRCONN && (s->SecExit.Active != 0 || partner_secexit)) {
              build_tsh(out.get(), out_len, initial ? rriSEG_INITIAL : rriSEG_STATUS, cflags, luwid, s->LocalCCSID);
              if (initial) write_id(out.get(), ans);
              // The buffer is handed over by address and put back afterwards, because the pointer
              // may have changed or become null.
              void *buf = out.take();
              const uint32_t src =
                  static_cast<uint32_t>(rriInitSecurity(w, out_len, &buf, partner_secexit ? 1 : 0, 0));
              *out.addr() = buf;
              // Completed security ends the loop without another reply. Any other nonzero code is
              // a failure, and 0 goes on to a plain status segment.
              if (src == rriRC_SEC_COMPLETE) break;
              if (src != 0) return src;
              if (out.get() == nullptr) {
                rc = out.alloc(ccxMEM_SEND, rriINITIAL_LENGTH_L4);
                if (rc != 0) return comms_failure(w, rc);
              }
              out_len = rriTSH_LENGTH;
              build_tsh(out.get(), out_len, rriSEG_STATUS, cflags, luwid, s->LocalCCSID);
              rc = send_answer(out, out_len, &again, ans.FapLevel);
              if (rc != 0) return rc;
              // Tests the loop condition again: it ends here unless send_answer asked for another
              // pass.
              continue;
            }
          }
          build_tsh(out.get(), out_len, initial ? rriSEG_INITIAL : rriSEG_STATUS, cflags, luwid, s->LocalCCSID);
          if (initial) write_id(out.get(), ans);
          if (cflags == rriTSH_SERVER && !initial && conv->TransportType == ccxTT_LU62)
            conv->Lu62.FlushData = 1;
        }
      }
      // After an unreadable segment the offer's fields were never filled, so the level offered by
      // this side sets the length of an error reply.
      rc = send_answer(out, out_len, &again, readable ? a.FapLevel : rriFAP_LEVEL_OFFERED);
      if (rc != 0) return rc;
    }

    // After the negotiation.
    if (s->SessType >= rriST_SENDER && s->SessType <= rriST_CLIENT && def != nullptr)
      ccxSetTimeOut(w, &conv, def->HeartbeatInterval);
    else
      ccxSetTimeOut(w, &conv, 0);
    if (s->SessType == rriST_RECEIVER || s->SessType == rriST_REQUESTER) {
      set_buffers(w, conv, 0);
      s->SendTurn = 0;
    } else if (s->SessType == rriST_SERVER) {
      set_buffers(w, conv, 1);
      s->SendTurn = 1;
      // A server whose security is still open starts it now with no reply to carry, hence length 0
      // and a null buffer. A buffer that comes back is freed before the code is tested, so the
      // failure path does not lose it.
      if (s->SecDone == 0 && s->SecExit.Active != 0) {
        void *buf = nullptr;
        const uint32_t src = static_cast<uint32_t>(rriInitSecurity(w, 0, &buf, 0, 0));
        if (buf != nullptr) ccxFreeMem(w, conv, buf);
        if (src != 0) return src;
      }
    }
    // A session already disabled keeps that state instead of being made ready.
    if (state_of(s) != rriSTATE_DISABLED) set_state(w, s->SessType == rriST_NONE ? rriSTATE_CLOSING : rriSTATE_READY);
    return 0;
  }
};

}  // namespace

extern "C" ZVO_API int32_t rriAcceptSess(cccWORK *pWork, char *pChannelName, ccxCONV *pConv) {
  TraceGuard tg(trace_id(zvo::fn20::rriAcceptSess), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  // Tested before the Acceptor is built, because run writes to the name at once.
  if (pWork == nullptr || pChannelName == nullptr || pConv == nullptr) return static_cast<int32_t>(tg.exit(kRcBadBlock));
  try {
    Acceptor a{pWork, pChannelName, pConv};
    return static_cast<int32_t>(tg.exit(a.run()));
  }
  // An exception must not leave a function with C linkage, so it becomes a return code here.
  ZVO_BOUNDARY_CATCH(return static_cast<int32_t>(tg.exit(kRcBadBlock)))
}
