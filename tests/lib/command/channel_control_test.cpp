// The channel control commands against a real queue manager: refusals of
// their parameters, and the channel services' answers mapped to reasons.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "lib/common/fields.h"
#include "tests/lib/command/command_fixture.h"
#include "zvo/channel.h"
#include "zvo/command.h"
#include "zvo/comms.h"

namespace zvo::test {
namespace {

class ChannelControl : public ::testing::Test {
 protected:
  CommandBench bench{"CTLQM"};
  void SetUp() override { std::ofstream(bench.qm().root() + "/groups") << "zvo:x:4711:tester\n"; }
};

TEST_F(ChannelControl, RefusedRequests) {
  struct Case {
    const char *what;
    pcmPROCESSOR_FN fn;
    Msg msg;
    int32_t reason, parameter, parameter_value;
  };
  std::vector<Case> cases;
  cases.push_back({"stop with mode 2", pcmStopChannel,
                   std::move(Msg(pcmCMD_STOP_CHANNEL).string(3501, "ANY").integer(1008, 2)), 3029, 1012, 1008});
  cases.push_back({"stop without a name", pcmStopChannel, Msg(pcmCMD_STOP_CHANNEL), 3019, 0, 0});
  cases.push_back({"stop with the mode first", pcmStopChannel,
                   std::move(Msg(pcmCMD_STOP_CHANNEL).integer(1008, 1).string(3501, "ANY")), 3014, 1012, 1008});
  cases.push_back({"start with two parameters", pcmStartChannel,
                   std::move(Msg(pcmCMD_START_CHANNEL).string(3501, "ANY").string(3501, "ANY")), 3020, 0, 0});
  cases.push_back({"initiator queue with a blank inside", pcmStartChannelInit,
                   std::move(Msg(pcmCMD_START_CHANNEL_INIT).string(2008, "MY INITQ")), 4008, 1012, 2008});
  cases.push_back({"listener from a plain context", pcmStartListener, Msg(pcmCMD_START_CHANNEL_LISTENER), 3007,
                   1021, 31});
  cases.push_back({"ping data of 15 bytes", pcmPingChannel,
                   std::move(Msg(pcmCMD_PING_CHANNEL).string(3501, "ANY").integer(1512, 15)), 3031, 1012, 1512});
  cases.push_back({"ping data of 32769 bytes", pcmPingChannel,
                   std::move(Msg(pcmCMD_PING_CHANNEL).string(3501, "ANY").integer(1512, 32769)), 3031, 1012, 1512});
  cases.push_back({"ping of a channel not defined", pcmPingChannel,
                   std::move(Msg(pcmCMD_PING_CHANNEL).string(3501, "NOT.DEFINED")), 4032, 0, 0});
  cases.push_back({"initiator of a queue that does not exist", pcmStartChannelInit,
                   std::move(Msg(pcmCMD_START_CHANNEL_INIT).string(2008, "NO.SUCH.INITQ")), 0, 0, 0});
  cases.push_back({"start of a channel not defined", pcmStartChannel,
                   std::move(Msg(pcmCMD_START_CHANNEL).string(3501, "NOT.DEFINED")), 4032, 0, 0});
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto o = bench.run(c.fn, c.msg);
    EXPECT_EQ(o.result, 0u);
    EXPECT_EQ(o.cc, pcmCC_FAILED);
    EXPECT_EQ(o.reason, pcmRC_COMMAND_FAILED);
    ASSERT_EQ(o.responses.size(), 1u) << ::testing::PrintToString(reasons(o));
    // 0: whatever the service's failure maps to, kept as LastReason.
    if (c.reason == 0)
      EXPECT_EQ(bench.context().LastReason, static_cast<uint32_t>(o.responses[0].header.Reason));
    else
      EXPECT_EQ(o.responses[0].header.Reason, c.reason);
    if (c.parameter != 0) {
      EXPECT_EQ(o.responses[0].int_of(c.parameter, 0), c.parameter_value);
    }
  }

  // Transport 7 is refused only where the listener may be started at all.
  bench.context().Flags |= pcmCTX_ALL_STATUS;
  Msg lsr(pcmCMD_START_CHANNEL_LISTENER);
  lsr.integer(1501, 7);
  auto o = bench.run(pcmStartListener, lsr);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].header.Reason, 4005);
  EXPECT_EQ(o.responses[0].int_of(pcmPI_PARAMETER_ID), 1501);
}

TEST_F(ChannelControl, StopOfAnIdleChannelAndOfAnUnknownOne) {
  Msg def(pcmCMD_CREATE_CHANNEL);
  def.string(3501, "IDLE.RCVR").integer(1511, rrxCHLTYPE_RCVR);
  ASSERT_EQ(bench.run(pcmCreateChannel, def).cc, 0);
  Msg stop(pcmCMD_STOP_CHANNEL);
  stop.string(3501, "IDLE.RCVR").integer(1008, 0);
  auto o = bench.run(pcmStopChannel, stop);
  EXPECT_EQ(o.cc, 0) << ::testing::PrintToString(reasons(o));
  EXPECT_EQ(bench.context().LastReason, 0u);

  // The service's failure is answered with its reason, kept as LastReason.
  Msg unknown(pcmCMD_STOP_CHANNEL);
  unknown.string(3501, "NOT.DEFINED");
  o = bench.run(pcmStopChannel, unknown);
  EXPECT_EQ(o.cc, pcmCC_FAILED);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_NE(o.responses[0].header.Reason, 0);
  EXPECT_EQ(bench.context().LastReason, static_cast<uint32_t>(o.responses[0].header.Reason));
}

// Asks every listener program serving the port to end, over its control
// pipe; the number of those that agreed.
std::atomic<uint32_t> listeners_ended{0};

uint32_t end_listeners_on(uint32_t port) {
  struct Ask {
    static uint32_t end(cccWORK *, ccxLISTENER_INFO *info, int32_t socket, uint32_t wanted) {
      if (info->TransportType != ccxTT_TCP || info->Port != wanted) return 0;
      cccPROCESS_MSG msg{};
      msg.Command = cccPC_END;
      msg.Qualifier = cccPQ_MONITOR;
      uint32_t written = 0, count = 0;
      if (cccProcessSend(socket, &msg, cccPROCESS_MSG_HEADER, &written) != 0) return 0;
      if (cccProcessReceive(socket, &msg, cccPROCESS_MSG_MAX, &count) != 0) return 0;
      if (msg.Command == cccPC_END + 1 && msg.RetCode == 0) listeners_ended.fetch_add(1);
      return 0;
    }
  };
  listeners_ended = 0;
  rrxERROR err{};
  cccWORK *w = nullptr;
  if (cccAllocWork(&err, &w) != 0) return 0;
  ccxQueryListeners(w, nullptr, nullptr, &Ask::end, port);
  cccFreeWork(&w);
  return listeners_ended.load();
}

// Start Listener hands the listening to a listener program of its own and
// answers at once: the command returns its completion, and the listener
// then answers on the queue manager's configured port until it is ended.
TEST_F(ChannelControl, StartListenerReturnsAndLeavesAListenerRunning) {
  const int port = free_port();
  ASSERT_NE(port, 0);
  std::ofstream(bench.qm().root() + "/qmgrs/CTLQM/qm.ini", std::ios::app) << "TCP:\n   Port=" << port << "\n";
  bench.context().Flags |= pcmCTX_ALL_STATUS;
  Msg lsr(pcmCMD_START_CHANNEL_LISTENER);
  lsr.integer(1501, ccxTT_TCP);
  auto o = bench.run(pcmStartListener, lsr);
  EXPECT_EQ(o.result, 0u);
  EXPECT_EQ(o.cc, pcmCC_OK) << ::testing::PrintToString(reasons(o));
  EXPECT_TRUE(o.responses.empty()) << ::testing::PrintToString(reasons(o));
  EXPECT_EQ(bench.context().LastReason, 0u);

  bool up = false;
  for (int i = 0; i < 1000 && !up; ++i) {
    up = accepts(port);
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(up) << "no listener answered on port " << port;
  uint32_t ended = 0;
  for (int i = 0; i < 500 && ended == 0; ++i) {
    ended = end_listeners_on(static_cast<uint32_t>(port));
    if (ended == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ended, 1u) << "the listener of port " << port << " was not found among the listener programs";
  bool down = false;
  for (int i = 0; i < 1000 && !down; ++i) {
    down = !accepts(port);
    if (!down) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(down) << "the listener still answers after it was ended";
}

TEST(ChannelReasons, ServiceCodesMapToReasons) {
  struct Row {
    uint32_t code;
    int32_t reason, parameter, value;
  };
  const Row rows[] = {{0x20009519u, 4032, 0, 0},       {0x10009533u, 4064, 0, 0}, {0x20009214u, 2195, 1013, 0x20009214},
                      {0x20006026u, 0x20006026, 0, 0}, {0x20009599u, 2195, 1013, 536909209},
                      {0x20009541u, 3049, 0, 0}};
  for (const Row &r : rows) {
    int32_t parameter = -1, value = -1;
    EXPECT_EQ(pcmMapChannelReason(r.code, &parameter, &value), r.reason) << std::hex << r.code;
    EXPECT_EQ(parameter, r.parameter);
    EXPECT_EQ(value, r.value);
  }
}

}  // namespace
}  // namespace zvo::test
