// PING CHANNEL: a session with the partner of a sending channel, one PING
// segment with the caller's data, and the data the partner echoes.
#include <atomic>
#include <cstring>
#include <string>

#include "lib/channel/control_internal.h"
#include "lib/common/trace_guard.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"
#include "zvo/mca.h"

namespace zvo::channel::ctl {
namespace {

constexpr uint32_t kRcNoPing = 0x20009512u;          // DZO9512
constexpr uint32_t kRcNoError = 0x20009503u;         // DZO9503
constexpr uint32_t kRcUnexpected = 0x20009504u;      // DZO9504
constexpr uint32_t kRcTransportProtocol = 0x20009494u;  // DZO9494
constexpr uint32_t kLengthWord = 4;

// Writes the most significant byte first whatever the host's own order, so 0x00000120 becomes 00
// 00 01 20.
void put_be32(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Counts one send or receive on the session's status entry, bracketed for
// the lock-free readers.
void count(rrxSTATUS_ENTRY *e, bool sent, uint32_t bytes) {
  // A session without a status entry is simply not counted.
  if (e == nullptr) return;
  rrxSYNC *s = rrxSTATUS_SYNC(e);
  if (sent) {
    // The begin counter moves before the totals and the end counter after them, so the two differ
    // while the totals are changing. Any new total belongs between them.
    ++e->SendBegin;
    s->BytesSent += static_cast<int32_t>(bytes);
    ++s->BufsSent;
    ++e->SendEnd;
  } else {
    ++e->RecvBegin;
    s->BytesRcvd += static_cast<int32_t>(bytes);
    ++s->BufsRcvd;
    ++e->RecvEnd;
  }
}

// The exchange with the partner once the session runs; 0 or the code that
// ended it (recorded).
uint32_t exchange(const char *name, RSES *s, unsigned char *send_block, unsigned char *recv_block, cccWORK *work) {
  std::string name_text = whole(name, 20);
  uint32_t n = 0;
  // The caller's block starts with a length in host byte order that counts its own four bytes, so
  // a smaller value is raised to 4.
  std::memcpy(&n, send_block, sizeof n);
  if (n < kLengthWord) n = kLengthWord;
  // The data must share MaxTransSize with the header and the exits' reserve. The sum is taken in
  // 64 bits so it cannot wrap, and when nothing is left over only the length word is sent. A
  // length of 5000 with room for 3000 goes out as 3000.
  uint64_t reserve = static_cast<uint64_t>(s->SendExitReserve) + rriTSH_LENGTH;
  uint32_t limit = s->MaxTransSize > reserve ? static_cast<uint32_t>(s->MaxTransSize - reserve) : kLengthWord;
  if (n > limit) n = limit;
  // The adjusted length goes back into the caller's own block, because the segment is copied from
  // there and must carry the length really sent.
  std::memcpy(send_block, &n, sizeof n);

  ccxCONV *conv = s->pConv;
  // Send exits that reserve space get a buffer of the full transmission size to grow the data in;
  // otherwise the buffer is exactly as long as the segment.
  uint32_t size = s->SendExitReserve != 0 ? s->MaxTransSize : n + rriTSH_LENGTH;
  void *buf = nullptr;
  if (ccxAllocMem(work, conv, ccxMEM_SEND, size, &buf) != 0 || buf == nullptr) return rriCommsError(work);
  auto *p = static_cast<unsigned char *>(buf);
  TSH t{};
  std::memcpy(t.EyeCatcher, rriTSH_EYECATCHER, 4);
  t.ByteOrder = rriBO_LITTLE;
  t.SegType = rriSEG_PING;
  t.ControlFlags1 = rriTSH_CONFIRM;
  // Without a status entry the LUWID keeps the zeros the header was initialised with.
  if (s->pStatus != nullptr) std::memcpy(t.LUWID, rrxSTATUS_SYNC(s->pStatus)->CurLUWID, sizeof t.LUWID);
  t.Encoding = rriENCODING_NATIVE;
  t.CCSID = s->LocalCCSID;
  std::memcpy(p, &t, sizeof t);
  std::memcpy(p + rriTSH_LENGTH, send_block, n);
  uint32_t len = n + rriTSH_LENGTH;
  void *seg = buf;
  uint32_t rc = 0;
  // Conversion to the partner's byte order and CCSID comes before the send exits, so the exits see
  // the segment in the form the partner gets.
  if (s->DoConvert) {
    uint8_t bo = 0;
    uint16_t ccsid = 0;
    rc = rriConvert(work, seg, len, s->RemoteByteOrder, s->RemoteCCSID, &bo, &ccsid);
  }
  if (rc == 0 && s->SendExitCount != 0) {
    // The exits find the segment length in the header, high byte first, whatever byte order the
    // rest of the header has.
    put_be32(static_cast<unsigned char *>(seg) + offsetof(TSH, SegLength), len);
    // An exit can change both the length and the segment's address. buf keeps the original address
    // for the free below.
    rc = rriCallSndExit(work, size, &len, &seg);
  }
  if (rc == 0) {
    uint32_t retry = 0;
    if (ccxSend(work, conv, len, seg, &retry) != 0) {
      rc = rriCommsError(work);
    } else {
      s->SendTurn = 0;
      count(s->pStatus, true, len);
    }
  }
  // Freed before rc is tested, so a failed conversion, exit or send gives the buffer back too.
  ccxFreeMem(work, conv, buf);
  if (rc != 0) return rc;

  uint32_t rlen = 0;
  void *rbuf = nullptr;
  uint32_t retry = 0;
  if (ccxReceive(work, conv, &rlen, &rbuf, &retry) != 0 || rbuf == nullptr) return rriCommsError(work);
  count(s->pStatus, false, rlen);
  void *got = rbuf;
  if (s->RcvExitCount != 0) {
    void *result = nullptr;
    rc = rriCallRcvExit(work, rlen, &rlen, rbuf, &result);
    if (rc != 0) {
      ccxFreeMem(work, conv, rbuf);
      return rc;
    }
    // A receive exit may answer with a buffer of its own. From here the data is read through got,
    // while rbuf stays the block to free.
    if (result != nullptr) got = result;
  }
  // This test must come before the header is copied out, and it also keeps the subtraction for the
  // echoed length from going below zero.
  if (rlen < rriTSH_LENGTH) {
    ccxFreeMem(work, conv, rbuf);
    record(work, kRcUnexpected, 10, 0, name_text.c_str());
    return kRcUnexpected;
  }
  auto *r = static_cast<unsigned char *>(got);
  TSH rt;
  std::memcpy(&rt, r, sizeof rt);
  // A reply in another byte order or CCSID is converted in place, and the header is then copied
  // again because the first copy holds the unconverted fields.
  if (rt.ByteOrder != rriBO_LITTLE || rt.CCSID != s->LocalCCSID) {
    uint8_t bo = 0;
    uint16_t ccsid = 0;
    if ((rc = rriConvert(work, r, rlen, rriBO_LITTLE, s->LocalCCSID, &bo, &ccsid)) != 0) {
      ccxFreeMem(work, conv, rbuf);
      return rc;
    }
    std::memcpy(&rt, r, sizeof rt);
  }
  s->SessType = rriST_NONE;
  switch (rt.SegType) {
    case rriSEG_PING: {
      uint32_t echoed = rlen - rriTSH_LENGTH;
      // The receive block's size is not passed in, so the copy is limited to the length sent, and
      // the caller must provide at least that much. If 100 bytes were sent and 300 come back, 100
      // are copied and the length word says 100.
      if (echoed > n) echoed = n;
      std::memcpy(recv_block, r + rriTSH_LENGTH, echoed);
      if (echoed >= kLengthWord) std::memcpy(recv_block, &echoed, sizeof echoed);
      break;
    }
    case rriSEG_STATUS:
      // A status segment in place of the echo fails the ping even when its analysis yields no
      // error; kRcNoError then stands for that case.
      rc = rriAnalyseErrorSegment(work, rlen, r);
      if (rc == 0) {
        record(work, kRcNoError, 0, 0, name_text.c_str());
        rc = kRcNoError;
      }
      break;
    default: {
      bool transport = conv->pError != nullptr && (conv->pError->ErrFlags & rrxEF_TRANSPORT) != 0;
      rc = transport ? kRcTransportProtocol : kRcUnexpected;
      record(work, rc, 10, rt.SegType, name_text.c_str());
      break;
    }
  }
  ccxFreeMem(work, conv, rbuf);
  return rc;
}

uint32_t ping(const char *name, void *send_block, void *recv_block, cccWORK *work) {
  if (uint32_t rc = connect_marked(work)) return rc;
  HSUBPOOL saved = work->Subpool, sp = xcsIC_NULL_SUBPOOL;
  bool own_subpool = false;
  {
    int32_t cc = 0, reason = 0;
    lpiQueryHpool(work->hConn, &sp, &cc, &reason);
    // When the pool query or the initialisation fails, the ping goes on in the work's own subpool.
    if (reason == 0 && xcsInitialize(64, 32768, nullptr, nullptr, &sp) == 0) {
      work->Subpool = sp;
      own_subpool = true;
    }
  }
  std::string name_text = whole(name, 20);
  DefBuffer buf{};
  bool found = false;
  uint32_t rc = read_definition(work, name, rrxOPEN_READ, &buf, &found);
  ClusterLookup cache_lookup(work, nullptr);
  if (rc == 0 && (!found || buf.def.ChlType == rrxCHLTYPE_CLUSSDR)) {
    // A cluster sender is pinged with the cache's definition when the cache
    // has one; the file's serves when the cache cannot be asked.
    // No cache to ask (no cluster on this queue manager) is no failure.
    uint32_t crc = 0;
    // The code is cleared because the function's last line returns RetCode, and a missing cache
    // would otherwise fail a good ping.
    if (cache_lookup.connect() != 0)
      work->ErrorBlock.RetCode = 0;
    else
      crc = cache_lookup.find(name, rfxQMF_IN_USE, true);
    if (crc != 0) {
      if (!found) rc = crc;
      else rrxReportError(work->Subpool, &work->ErrorBlock, xcsDEST_DEFAULT);
    } else if (cache_lookup.object() != nullptr) {
      copy_cluster_def(cache_lookup.object(), &buf);
      found = true;
    }
  }
  if (rc == 0 && !found) {
    record(work, kRcNotFound, 0, 0, name_text.c_str());
  } else if (rc == 0) {
    int32_t type = buf.def.ChlType;
    if (type != rrxCHLTYPE_SDR && type != rrxCHLTYPE_SVR && type != rrxCHLTYPE_CLUSSDR) {
      // The type goes with the name, so the refusal can say what the channel is.
      record(work, kRcNoPing, type, 0, name_text.c_str());
    } else if (rriInitSess(work, &buf.def, rriINIT_PING) == 0) {
      RSES *s = work->pSess;
      if (s == nullptr || s->SessType == rriST_NONE) {
        record(work, kRcNoPing, 0, 0, name_text.c_str());
      } else {
        // The session borrows the cache object, so cache_lookup has to outlive it; rriFreeSess
        // below runs before cache_lookup leaves scope.
        if (cache_lookup.object() != nullptr) s->pCLQMGR = cache_lookup.object();
        exchange(name, s, static_cast<unsigned char *>(send_block), static_cast<unsigned char *>(recv_block), work);
      }
    }
    // Tested apart from the result of rriInitSess, so a session left behind by a failed start is
    // freed as well.
    if (work->pSess != nullptr) {
      uint32_t initiator = 0;
      rriFreeSess(buf.def.ChannelName, work, &initiator);
    }
  }
  disconnect_marked(work);
  if (own_subpool) {
    xcsTerminate(sp, 4);
    work->Subpool = saved;
  }
  // The results of record, rriInitSess and exchange are not kept in rc; their failures reach the
  // caller through the work's error block.
  return rc != 0 ? rc : work->ErrorBlock.RetCode;
}

}  // namespace
}  // namespace zvo::channel::ctl

using namespace zvo::channel;
using namespace zvo::channel::ctl;

extern "C" ZVO_API uint32_t rrxPingChannel(const char *pChannelName, void *pSendBlock, void *pReceiveBlock,
                                           cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxPingChannel), thread_entry(pWork));
  if (pChannelName == nullptr || pSendBlock == nullptr || pReceiveBlock == nullptr || pWork == nullptr)
    return tg.exit(bad_block(pWork, zvo::fn20::rrxPingChannel));
  try {
    return tg.exit(ping(pChannelName, pSendBlock, pReceiveBlock, pWork));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}
