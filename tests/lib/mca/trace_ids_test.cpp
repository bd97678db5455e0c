// The traced functions of component 20 each have an identifier of their
// own, and the trace's name table gives each identifier its function, so a
// failure record names the function that ran.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "lib/channel/channel_internal.h"
#include "lib/comms/control_pipe.h"
#include "lib/comms/frame_ids.h"
#include "lib/mca/exits_internal.h"
#include "lib/mca/flow_internal.h"
#include "lib/mca/session_internal.h"
#include "zvo/trace.h"

namespace {

TEST(TraceIds, EveryFunctionOfTheComponentHasAnIdOfItsOwnAndItsName) {
  const std::vector<std::pair<const char *, std::span<const xtrFUNCTION_NAME>>> tables = {
      {"frame", zvo::comms::frame::names()},       {"control pipe", zvo::comms::pipe_names()},
      {"definitions", zvo::channel::channel_names()}, {"status entries", zvo::channel::entry_names()},
      {"sessions", zvo::mca::session_names()},     {"message moving", zvo::mca::flow::flow_names()},
      {"exits", zvo::mca::exits::exit_names()},
  };
  std::map<uint32_t, std::string> owner;
  for (const auto &[area, names] : tables) {
    ASSERT_FALSE(names.empty()) << area;
    for (const xtrFUNCTION_NAME &n : names) {
      const std::string name = n.pName;
      auto [it, fresh] = owner.emplace(n.Function, name + " (" + area + ")");
      EXPECT_TRUE(fresh) << "function number " << n.Function << " serves both " << it->second << " and " << name
                         << " (" << area << ")";
      const char *registered = xtrGetFunction(20, n.Function);
      ASSERT_NE(registered, nullptr) << name;
      EXPECT_STREQ(registered, n.pName) << "the trace names number " << n.Function;
    }
  }
  // The identifiers that the session and frame code trace under.
  EXPECT_STREQ(xtrGetFunction(20, zvo::mca::kFnAcceptSess), "rriAcceptSess");
  EXPECT_STREQ(xtrGetFunction(20, zvo::mca::kFnResponder), "rrxResponder");
  EXPECT_STREQ(xtrGetFunction(20, zvo::comms::frame::kCccWaitChannelThreads), "cccWaitChannelThreads");
  EXPECT_STREQ(xtrGetFunction(20, zvo::comms::frame::kRrxReportError), "rrxReportError");
}

}  // namespace
