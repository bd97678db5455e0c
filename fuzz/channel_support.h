// Channels for the fuzz targets: work structures of the fuzz queue
// manager and channel definitions in its definition file.
#pragma once

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/channel/channel_def.h"
#include "lib/common/fields.h"
#include "zvo/channel.h"
#include "zvo/comms.h"
#include "zvo/cs.h"

namespace fuzz {

// A fresh work structure of the queue manager, not connected.
inline cccWORK *channel_work() {
  rrxERROR e{};
  cccWORK *w = nullptr;
  if (cccAllocWork(&e, &w) != 0) fault("no work structure");
  zvo::set_field(w->QMName, kQm);
  kvzSubpoolForQM(kQm, &w->Subpool);
  w->Config.QueueCacheSize = 200;
  return w;
}

// Defines channel name of type from the default template.
inline void define_channel(cccWORK *work, const char *name, int32_t type) {
  zvo::channel::AutoTemplate t = zvo::channel::auto_template_def();
  std::vector<uint8_t> bytes(rrxCHANNEL_DEF_FIXED + 8, 0);
  std::memcpy(bytes.data(), t.bytes, rrxCHANNEL_DEF_FIXED);
  auto *d = reinterpret_cast<rrxCHANNEL_DEF *>(bytes.data());
  zvo::set_field(d->ChannelName, name);
  d->ChlType = type;
  d->TransportType = rrxTRPTYPE_TCP;
  d->MaxMsgLength = 1 << 20;
  d->ExitListsLen = 0;
  std::error_code ec;
  std::filesystem::create_directories(data_root() + "/qmgrs/" + kQm, ec);
  rrxCHANNEL_FILE_HANDLE *h = nullptr;
  if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &h, work) != 0) fault("no definition file");
  if (rrxWriteChannelDef(h, d, work) != 0) fault("a definition not written");
  rrxCloseChannelDef(h, work);
}

cccWORK *new_work() {
  rrxERROR e{};
  cccWORK *w = nullptr;
  if (cccAllocWork(&e, &w) != 0) fault("no work structure");
  zvo::set_field(w->QMName, fuzz::kQm);
  kvzSubpoolForQM(fuzz::kQm, &w->Subpool);
  w->Config.QueueCacheSize = 200;
  return w;
}

}  // namespace fuzz
