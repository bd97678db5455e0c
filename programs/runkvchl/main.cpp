// runkvchl: runs one channel that this side starts.
//   runkvchl -c <channel> [-m <queue manager>] [-f]
// -f: the channel is known from the cluster cache only.
#include <cstdio>
#include <cstring>
#include <string>

#include "zvo/comms.h"
#include "zvo/cs.h"
#include "zvo/mca.h"
#include "programs/common_help.h"

namespace {

constexpr const char *kUsage = "-c ChannelName [-m QMgrName] [-f]";
void usage() { std::fprintf(stderr, "usage: runkvchl %s\n", kUsage); }

// Cuts text longer than n and writes no terminating null, so the field must be passed on by its
// fixed length.
void pad(char *field, size_t n, const std::string &text) {
  std::memset(field, ' ', n);
  std::memcpy(field, text.data(), text.size() < n ? text.size() : n);
}

}  // namespace

int main(int argc, char **argv) {
  if (zvo::programs::answered_help(argc, argv, "runkvchl", kUsage)) return 0;
  std::string channel, qmgr;
  bool cluster = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Values may follow their flag or be joined to it (-cNAME).
    auto value = [&](std::string *out) {
      // "-cA.TO.B" yields "A.TO.B" at once. A bare "-c" takes the next argument and moves i past
      // it, so the loop does not read the value as a flag; with nothing left the result is false.
      if (a.size() > 2) {
        *out = a.substr(2);
        return true;
      }
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    // rfind from position 0 is a prefix test, which lets the joined form through.
    if (a.rfind("-c", 0) == 0) {
      if (!value(&channel)) return usage(), 1;
    } else if (a.rfind("-m", 0) == 0) {
      if (!value(&qmgr)) return usage(), 1;
    } else if (a == "-f") {
      cluster = true;
    } else {
      usage();
      return 1;
    }
  }
  while (!channel.empty() && channel.back() == ' ') channel.pop_back();
  while (!qmgr.empty() && qmgr.back() == ' ') qmgr.pop_back();
  // The lengths are checked after trailing blanks are gone, so a padded name still passes. 20 is
  // the size of name below, and pad would silently shorten anything longer.
  if (channel.empty() || channel.size() > 20 || qmgr.size() > 48) {
    usage();
    return 1;
  }
  rrxERROR error{};
  std::memcpy(error.EyeCatcher, rrxERROR_EYECATCHER, 4);
  cccWORK *work = nullptr;
  uint32_t rc = cccJobStart(0, 0, &error, 0, nullptr, &work);
  if (rc != 0) {
    rrxReportError(xcsIC_SYSTEM_SUBPOOL, &error, xcsDEST_DEFAULT);
    return static_cast<int>(cccJobEnd(&work, 0, rc));
  }
  pad(work->QMName, sizeof work->QMName, qmgr);
  if (!qmgr.empty()) kvzSetProcessQM(qmgr.c_str());
  if (cluster) work->WorkFlags |= cccWF_CLUSTER_DEF;
  char name[20];
  pad(name, sizeof name, channel);
  rc = static_cast<uint32_t>(rriCallerEntry(name, work));
  // Only results of error class or above are announced; a lower non-zero rc still goes to
  // cccJobEnd.
  if (ZVO_CLASS(rc) >= ZVO_CLASS_ERROR) zvo::programs::say_failed("runkvchl", ("channel " + channel).c_str(), rc);
  return static_cast<int>(cccJobEnd(&work, 0, rc));
}
