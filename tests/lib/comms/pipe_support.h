// What the control-pipe and debug-request tests share: the session block of
// a channel instance as the job monitor and the dumps read it.
#pragma once

#include <cstring>

#include "lib/comms/session_view.h"
#include "zvo/channel.h"
#include "zvo/comms.h"

namespace pipe_test {

// The block's leading fields, its definition and its conversation (a TCP
// one, with no transport behind it until a test puts entry points in).
struct FakeSession {
  explicit FakeSession(const char *channel) {
    zvo::comms::SessionHead head{};
    std::memcpy(head.EyeCatcher, "RSES", 4);
    head.pChannelDef = &def;
    head.pConv = &conv;
    std::memcpy(block, &head, sizeof head);
    std::memset(def.ChannelName, ' ', sizeof def.ChannelName);
    std::memcpy(def.ChannelName, channel, std::strlen(channel));
    std::memset(def.ConName, ' ', sizeof def.ConName);
    std::memcpy(def.ConName, "partner(1414)", 13);
    std::memcpy(conv.EyeCatcher, ccxCONV_EYECATCHER, 4);
    conv.TransportType = ccxTT_TCP;
    conv.pError = &error;
    conv.MaxDataLength = 32768;
    std::memset(conv.TraceId, ' ', sizeof conv.TraceId);
    std::memcpy(conv.TraceId, channel, std::strlen(channel));
    std::memcpy(conv.ConName, "127.0.0.1(1414)", 15);
    conv.Tcp.Socket = 7;
    conv.Tcp.Blocking = 1;
    conv.CommsTraceSize = 1000;
    std::memcpy(error.EyeCatcher, rrxERROR_EYECATCHER, 4);
  }
  RSES *rses() { return reinterpret_cast<RSES *>(block); }
  // Room for the whole block, whatever its final size.
  alignas(16) unsigned char block[8192] = {};
  rrxCHANNEL_DEF def{};
  ccxCONV conv{};
  rrxERROR error{};
};

}  // namespace pipe_test
