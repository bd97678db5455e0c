// The repository dump program: looks into the cluster cache of a running
// queue manager through the dump tool's commands.
//
//   dzorfdmp QMNAME [command...]
//     commands: summary queues qmgrs subs free regs check all xmitq
//               filters detail area
//   Without commands it asks for them, one a line, until end of input or
//   "quit". Answers to the tool's questions are read from standard input.
#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>

#include "zvo/cluster.h"
#include "programs/common_help.h"

namespace {

int output(rfdREQUEST *, const char *text, char *answer) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  if (answer == nullptr) {
    std::printf("%s\n", t.c_str());
    return 0;
  }
  std::printf("%s ", t.c_str());
  std::fflush(stdout);
  std::string line;
  if (!std::getline(std::cin, line)) return 1;
  std::snprintf(answer, 256, "%s", line.c_str());
  return 0;
}

const std::map<std::string, uint32_t> kCommands = {
    {"summary", rfdCMD_SUMMARY},      {"queues", rfdCMD_ENUM_CLQ},    {"qmgrs", rfdCMD_ENUM_CLQMGR},
    {"subs", rfdCMD_ENUM_CLSUB},      {"free", rfdCMD_FREE_CHAIN},    {"regs", rfdCMD_REGISTRATIONS},
    {"check", rfdCMD_CHECK},          {"all", rfdCMD_DUMP_ALL},       {"xmitq", rfdCMD_BROWSE_XMITQ},
    {"filters", rfdCMD_SET_FILTERS},  {"detail", rfdCMD_SET_DETAIL},  {"area", rfdCMD_DUMP_AREA},
};

int run(rfdREQUEST &r, const std::string &name) {
  auto it = kCommands.find(name);
  if (it == kCommands.end()) {
    std::fprintf(stderr, "dzorfdmp: unknown command '%s'\n", name.c_str());
    return 1;
  }
  r.Command = it->second;
  r.AreaLink = -1;
  r.AreaLength = -1;
  void *arg = r.Argument;
  if (r.Command == rfdCMD_DUMP_AREA) r.Argument = nullptr;
  uint32_t rc = rfdRepository(&r);
  r.Argument = arg;
  return rc == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
  constexpr const char *kUsage = "QMNAME [command...]";
  if (zvo::programs::answered_help(argc, argv, "dzorfdmp", kUsage)) return 0;
  if (argc < 2 || argv[1][0] == '-' || std::strlen(argv[1]) > 48) {
    std::fprintf(stderr, "usage: dzorfdmp %s\n", kUsage);
    return 2;
  }
  // The commands are checked before anything is connected.
  for (int i = 2; i < argc; ++i)
    if (kCommands.count(argv[i]) == 0) {
      std::fprintf(stderr, "dzorfdmp: unknown command '%s'\n", argv[i]);
      return 2;
    }
  char qm[48];
  std::memset(qm, ' ', sizeof qm);
  std::memcpy(qm, argv[1], std::min<size_t>(std::strlen(argv[1]), sizeof qm));
  rfdREQUEST r{};
  r.Version = 1;
  r.pfnOutput = output;
  r.Hconn = -1;
  r.Detail = rfdDETAIL_QMNAME | rfdDETAIL_CHANNEL;
  r.Argument = qm;
  r.Command = rfdCMD_CONNECT;
  if (rfdRepository(&r) != 0) return 1;
  int rc = 0;
  if (argc > 2) {
    for (int i = 2; i < argc; ++i) rc |= run(r, argv[i]);
  } else {
    std::string line;
    while (std::printf("Command: "), std::fflush(stdout), std::getline(std::cin, line) && line != "quit") {
      if (!line.empty()) rc |= run(r, line);
    }
  }
  r.Command = rfdCMD_DISCONNECT;
  rfdRepository(&r);
  return rc;
}
