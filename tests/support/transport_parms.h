// A TCP transport parameter block as a channel program builds one, for the
// tests, benchmarks and fuzz targets that open conversations themselves.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>

#include "lib/comms/stanzas.h"
#include "zvo/comms.h"

namespace zvo::test {

inline void set_connection_name(ccxTRANSPORT_PARMS *parms, const std::string &name) {
  std::memset(parms->ConName, ' ', sizeof parms->ConName);
  std::memcpy(parms->ConName, name.data(), std::min(name.size(), sizeof parms->ConName));
}

inline ccxTRANSPORT_PARMS tcp_parms(const std::string &connection_name = "") {
  ccxTRANSPORT_PARMS p;
  zvo::comms::preset_transport_parms(&p);
  p.QMName[0] = '*';
  p.TransportType = ccxTT_TCP;
  set_connection_name(&p, connection_name);
  return p;
}

}  // namespace zvo::test
