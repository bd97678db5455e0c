// Arbitrary bytes as a segment received from a partner, or as the headers
// at the front of a message's data: converted to this side's form and to a
// partner's, in a buffer exactly as long as the input. Nothing may read or
// write outside it, crash or hang, whatever the lengths, counts and
// offsets inside say.
//
// Input: byte 0 chooses the direction and what the bytes are, byte 1 the
// session's protocol level and client level; the rest is the data.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "zvo/comms.h"
#include "zvo/mca.h"

namespace {

cccWORK *the_work() {
  static cccWORK *work = [] {
    fuzz::data_root();
    rrxERROR error{};
    cccWORK *w = nullptr;
    if (cccAllocWork(&error, &w) != 0) std::abort();
    return w;
  }();
  return work;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  const uint8_t how = data[0], level = data[1];
  std::vector<unsigned char> buf(data + 2, data + size);
  cccWORK *work = the_work();
  RSES sess{};
  std::memcpy(sess.EyeCatcher, "RSES", 4);
  sess.LocalCCSID = sess.RemoteCCSID = 850;
  sess.RemoteEncoding = (how & 0x10) ? 273 : 546;
  sess.FapLevel = static_cast<uint8_t>(level & 0x0F);
  sess.SessFlags = (level & 0x10) ? rriSESS_CLIENT_V2 : 0;
  sess.Initiator = (level >> 5) & 1;
  sess.DoConvert = (level >> 6) & 1;
  work->pSess = &sess;
  work->ErrorBlock = rrxERROR{};
  const uint16_t partner = (how & 0x20) ? 500 : 819;
  uint8_t bo = 0;
  uint16_t ccsid = 0;
  // A copy exactly as long as the data, so that a read or write past its
  // end is seen.
  unsigned char *p = buf.empty() ? nullptr : buf.data();
  const uint32_t len = static_cast<uint32_t>(buf.size());
  switch (how & 0x03) {
    case 0:  // received: to this side's form
      if (p != nullptr) rriConvert(work, p, len, rriBO_LITTLE, 850, &bo, &ccsid);
      break;
    case 1:  // sent: to the partner's form, then back
      if (p != nullptr) {
        rriConvert(work, p, len, rriBO_BIG, partner, &bo, &ccsid);
        rriConvert(work, p, len, rriBO_LITTLE, 850, &bo, &ccsid);
      }
      break;
    default: {  // message headers, from a format the data names
      rriCONVERT_CONTEXT ctx{};
      int32_t md_fields[2] = {546, 850};
      static const char *const kFormats[] = {"KVXMIT  ", "KVHDIST ", "KVHMDE  ", "KVHWIH  ",
                                             "KVDEAD  ", "KVHOTHER", "KVSTR   ", "KVHDIST "};
      std::memcpy(ctx.Format, kFormats[(how >> 2) & 0x07], 8);
      const bool inbound = (how & 0x40) != 0;
      ctx.LocalCCSID = 850;
      ctx.OuterCCSID = ctx.CurCCSID = inbound ? partner : 850;
      ctx.OuterEncoding = ctx.CurEncoding = inbound ? sess.RemoteEncoding : 546;
      ctx.TargetCCSID = inbound ? 850 : partner;
      ctx.TargetEncoding = inbound ? 546 : sess.RemoteEncoding;
      ctx.pPrevEncoding = &md_fields[0];
      ctx.pPrevCCSID = &md_fields[1];
      ctx.PrevFieldsEncoding = 546;
      rriConvertMsgHdrs(work, (how & 0x80) ? rriHDRS_CLIENT : rriHDRS_CHANNEL, &ctx, len, p);
      break;
    }
  }
  work->pSess = nullptr;
  return 0;
}
