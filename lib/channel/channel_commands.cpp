// Channel command messages: start requests for the channel initiator and
// notices for the cluster repository manager, as small structured messages.
#include "lib/channel/channel_commands.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "lib/channel/control_internal.h"
#include "lib/common/trace_guard.h"
#include "zvo/kv.h"

namespace zvo::channel::ctl {
namespace {

// Builds, puts and reads small structured messages that start channels, stop a cluster sender or
// carry notices about them. rriWriteChannelCommand goes through write_command, which sends a
// 36-byte header and one parameter; rriReadChannelCommand goes through read_command, which checks
// offsets and hands the names found to rrxStartChannel. stop_cluster_sender puts a bare header to
// the cluster transmission queue. The cccWF_CLUSTER_DEF bit in the work block's WorkFlags ties
// both directions together: it selects the list form on writing and is set while a received list
// is being started.
constexpr int32_t kHeaderLength = 36;
// A received command is read only this far, whatever its header says.
constexpr uint32_t kMaxUnboundedMessage = 65536;

rriCHANNEL_COMMAND header(int32_t command) {
  // The braces clear the whole structure, so ParmCount stays 0 until write_command sets it and
  // stop_cluster_sender can send the header alone.
  rriCHANNEL_COMMAND c{};
  c.Type = rriPCF_TYPE_COMMAND;
  c.Length = kHeaderLength;
  c.Version = 1;
  c.Command = command;
  c.SeqNumber = 1;
  c.Control = rriPCF_CONTROL_LAST;
  return c;
}

bool debug(const cccWORK *work) {
  // atomic_ref takes no const object, hence the cast; the flags are only read here.
  return (std::atomic_ref<uint32_t>(const_cast<cccWORK *>(work)->WorkFlags).load() & cccWF_DEBUG) != 0;
}

int32_t le_word(const unsigned char *p) {
  int32_t v;
  // Copied, not dereferenced, because the word may lie at an unaligned address; the bytes are
  // taken in the host's own order.
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

KVMD command_descriptor() {
  KVMD md = KVMD_DEFAULT;
  md.Version = KVMD_VERSION_2;
  md.MsgType = KVMT_DATAGRAM;
  md.Expiry = KVEI_UNLIMITED;
  md.Encoding = KVENC_NATIVE;
  md.CodedCharSetId = 0;
  md.Priority = KVPRI_PRIORITY_AS_Q_DEF;
  md.Persistence = KVPER_PERSISTENCE_AS_Q_DEF;
  std::memset(md.MsgId, 0, sizeof md.MsgId);
  std::memset(md.CorrelId, 0, sizeof md.CorrelId);
  std::memset(md.ReplyToQ, 0, sizeof md.ReplyToQ);
  std::memset(md.ReplyToQMgr, 0, sizeof md.ReplyToQMgr);
  std::memset(md.UserIdentifier, 0, sizeof md.UserIdentifier);
  std::memset(md.AccountingToken, 0, sizeof md.AccountingToken);
  std::memset(md.ApplIdentityData, 0, sizeof md.ApplIdentityData);
  std::memset(md.PutApplName, 0, sizeof md.PutApplName);
  std::memset(md.PutDate, 0, sizeof md.PutDate);
  std::memset(md.PutTime, 0, sizeof md.PutTime);
  std::memset(md.ApplOriginData, 0, sizeof md.ApplOriginData);
  md.PutApplType = 0;
  md.MsgSeqNumber = 1;
  md.OriginalLength = -1;
  std::memcpy(md.Format, KVFMT_ADMIN, 8);
  return md;
}

KVOD command_object(const char *queue, const char *qm) {
  KVOD od = KVOD_DEFAULT;
  od.Version = KVOD_VERSION_3;
  od.ObjectType = KVOT_Q;
  std::memset(od.ObjectName, 0, sizeof od.ObjectName);
  size_t n = 0;
  while (n < sizeof od.ObjectName && queue[n] != '\0') ++n;
  // A shorter name is followed by the NULs set above; one that fills the field has no terminator.
  std::memcpy(od.ObjectName, queue, n);
  std::memset(od.ObjectQMgrName, 0, sizeof od.ObjectQMgrName);
  // Copied at full field width, so a non-null qm must have that many readable bytes. Null leaves
  // the name empty.
  if (qm != nullptr) std::memcpy(od.ObjectQMgrName, qm, sizeof od.ObjectQMgrName);
  return od;
}

uint32_t write_command(const char *name, const char *queue, int32_t command, cccWORK *work) {
  rriCHANNEL_COMMAND msg = header(command);
  msg.ParmCount = 1;
  uint32_t flags = std::atomic_ref<uint32_t>(work->WorkFlags).load();
  switch (command) {
    case rriCMD_START_CHANNEL:
      // The flag turns a single start into the list form; without it the case falls through and
      // the plain string form is sent.
      if (flags & cccWF_CLUSTER_DEF) {
        msg.Command = rriCMD_START_CLUSTER_CHANNELS;
        msg.ParmType = rriPCF_STRING_LIST;
        // A list has 24 bytes before its first string, so 24 + 20 = 44. Word5 is the number of
        // strings here, and the first 4 bytes of Name hold the length of each.
        msg.ParmLength = 44;
        msg.Parameter = rriPI_CHANNEL_NAME;
        msg.Word5 = 1;
        int32_t strlen20 = 20;
        std::memcpy(msg.Name, &strlen20, 4);
        std::memcpy(msg.Name + 4, name, 20);
        break;
      }
      [[fallthrough]];
    case rriCMD_REPOS_CLUSSDR_ENDED:
    case rriCMD_REPOS_RESET_CHANNEL:
    case rriCMD_REPOS_1008:
    case rriCMD_REPOS_CLQMGR_TBD:
      msg.ParmType = rriPCF_STRING;
      // A single string has 20 bytes before its text, so 20 + 20 = 40. Word5 is the string's
      // length here, not a count.
      msg.ParmLength = 40;
      msg.Parameter = rriPI_CHANNEL_NAME;
      msg.Word5 = 20;
      // Takes 20 bytes whatever the name's length, so the caller must pass a field of full width.
      std::memcpy(msg.Name, name, 20);
      break;
    default:
      record(work, kRcBadBlock);
      failure_record(zvo::fn20::rriWriteChannelCommand, 0, kRcBadBlock);
      return kRcBadBlock;
  }
  // Gives 36 + 40 = 76 bytes for a string and 36 + 44 = 80 for the list.
  int32_t length = msg.ParmLength + kHeaderLength;
  KVMD md = command_descriptor();
  KVPMO pmo = KVPMO_DEFAULT;
  pmo.Version = KVPMO_VERSION_2;
  pmo.Options = 0;
  pmo.Timeout = -1;
  KVOD od = command_object(queue, nullptr);
  int32_t cc = 0, reason = 0;
  KVPUT1(work->hConn, &od, &md, &pmo, length, &msg, &cc, &reason);
  // Only KVCC_FAILED is an error; a put that completes with a warning returns 0.
  if (cc == KVCC_FAILED) {
    record(work, kRcQueuePut, reason, 0, nullptr, whole(od.ObjectName).c_str(), whole(work->QMName).c_str());
    return kRcQueuePut;
  }
  return 0;
}

uint32_t stop_cluster_sender(const char *name, cccWORK *work) {
  rriCHANNEL_COMMAND msg = header(rriCMD_STOP_CHANNEL);
  KVMD md = command_descriptor();
  md.Priority = 1;
  md.Persistence = KVPER_NOT_PERSISTENT;
  // The message has no parameter, so the channel name travels only here: 20 bytes of name and 4
  // blanks.
  std::memcpy(md.CorrelId, name, 20);
  std::memcpy(md.CorrelId + 20, "    ", 4);
  KVPMO pmo = KVPMO_DEFAULT;
  pmo.Version = KVPMO_VERSION_2;
  pmo.Options = KVPMO_NO_SYNCPOINT | KVPMO_SET_IDENTITY_CONTEXT;
  KVOD od = command_object(rrxCLUSTER_XMITQ, work->QMName);
  int32_t cc = 0, reason = 0;
  KVPUT1(work->hConn, &od, &md, &pmo, kHeaderLength, &msg, &cc, &reason);
  if (cc == KVCC_FAILED) {
    record(work, kRcQueuePut, reason, 0, nullptr, rrxCLUSTER_XMITQ, whole(work->QMName).c_str());
    return kRcQueuePut;
  }
  return 0;
}

uint32_t read_command(const void *message, uint32_t length, cccWORK *work) {
  const auto *m = static_cast<const unsigned char *>(message);
  auto bad = [&](const char *why) {
    if (debug(work)) std::printf("  Command message not valid: %s\n", why);
    record(work, kRcBadBlock);
    // The 1 marks a malformed message in the failure record; an unknown command is recorded with
    // 0.
    failure_record(zvo::fn20::rriReadChannelCommand, 1, kRcBadBlock);
    return kRcBadBlock;
  };
  if (length < static_cast<uint32_t>(kHeaderLength)) return bad("shorter than its header");
  int32_t command = le_word(m + offsetof(rriCHANNEL_COMMAND, Command));
  int32_t hlen = le_word(m + offsetof(rriCHANNEL_COMMAND, Length));
  switch (command) {
    case rriCMD_START_CHANNEL: {
      // The sum is made in 64 bits so that a huge header length cannot wrap. A header length of 36
      // needs 36 + 40 = 76 bytes.
      if (hlen < 0 || static_cast<uint64_t>(hlen) + 40 > length) return bad("parameter outside the message");
      const char *name = reinterpret_cast<const char *>(m + hlen + 20);
      if (debug(work)) std::printf("  Start Channel '%.20s'\n", name);
      return rrxStartChannel(name, 0, work, nullptr);
    }
    case rriCMD_START_CLUSTER_CHANNELS: {
      if (hlen < 0 || static_cast<uint64_t>(hlen) + 24 > length) return bad("parameter outside the message");
      const unsigned char *parm = m + hlen;
      int32_t count = le_word(parm + 16);
      int32_t strlen_ = le_word(parm + 20);
      // strlen_ is also the step from one name to the next, and 20 bytes are read at each step, so
      // a smaller one is refused. A count of 0 is accepted and starts nothing.
      if (count < 0 || (count > 0 && strlen_ < 20)) return bad("list not valid");
      // The last name needs only its 20 bytes, not a whole step. Two names 24 apart after a
      // 36-byte header need 36 + 24 + 24 + 20 = 104 bytes.
      if (count > 0 && static_cast<uint64_t>(hlen) + 24 + static_cast<uint64_t>(count - 1) * strlen_ + 20 > length)
        return bad("list outside the message");
      std::atomic_ref<uint32_t> wf(work->WorkFlags);
      // Set before the first start and cleared after the last, so that rrxStartChannel runs with
      // the flag on for the whole list.
      wf.fetch_or(cccWF_CLUSTER_DEF);
      uint32_t rc = 0;
      for (int32_t i = 0; i < count; ++i) {
        const char *name = reinterpret_cast<const char *>(parm + 24 + static_cast<size_t>(i) * strlen_);
        if (debug(work)) std::printf("  Start Channels '%.20s'\n", name);
        rc = rrxStartChannel(name, 0, work, nullptr);
      }
      wf.fetch_and(~cccWF_CLUSTER_DEF);
      return rc;
    }
    default:
      if (debug(work)) std::printf("  Unknown command %d", command);
      record(work, kRcBadBlock);
      failure_record(zvo::fn20::rriReadChannelCommand, 0, kRcBadBlock);
      return kRcBadBlock;
  }
}

}  // namespace zvo::channel::ctl

using namespace zvo::channel;
using namespace zvo::channel::ctl;

extern "C" {

ZVO_API uint32_t rriWriteChannelCommand(const char *pChannelName, const char *pQueueName, int32_t Command,
                                        cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriWriteChannelCommand), thread_entry(pWork));
  if (pChannelName == nullptr || pQueueName == nullptr || pWork == nullptr)
    return tg.exit(bad_block(pWork, zvo::fn20::rriWriteChannelCommand));
  // Exceptions are turned into a return code here, as none may leave a function with C linkage.
  try {
    return tg.exit(write_command(pChannelName, pQueueName, Command, pWork));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

// The caller gives no length: the message is taken to be as long as its
// own header and parameter say, up to a bound.
ZVO_API uint32_t rriReadChannelCommand(uint32_t, const void *pMessage, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriReadChannelCommand), thread_entry(pWork));
  if (pMessage == nullptr || pWork == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rriReadChannelCommand));
  try {
    // The bound takes the place of the length in the checks: a plain start passes with a header
    // length of up to 65536 - 40 = 65496.
    return tg.exit(read_command(pMessage, kMaxUnboundedMessage, pWork));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

}  // extern "C"
