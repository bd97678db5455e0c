// A channel exit for tests. What it does is spelled in its data item (the
// 32 bytes the definition gives it) as words of a call-reason letter and
// an action:
//   i... at INIT, t... at TERM, m... on every other call
//   R<n> answer Response n          2<n> set Response2 to n (hex)
//   S<n> reserve n bytes (INIT)     F<n> set the block's FapLevel to n
//   K<n> set FeedbackCode n         X<c> append the character c to the data
//   B<n> answer n bytes of 'b' in its own buffer (and say so in Response2)
//   L<n> answer a data length of n  I<n> set the retry interval to n
//   U<id> set the MCA user to id (up to 12 characters)
//   H<n> at the n-th call of its phase, never return (the process is
//        then killed)
// Every call is written as one line to the file named by ZVO_EXIT_LOG:
//   <entry> kind reason index maxseg msghdr retry reserved userdata
// The auto-definition entry (ChadExit) takes its action from
// ZVO_CHAD_ACTION instead.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zvo/mca.h"

#define SAMPLE_EXIT extern "C" __attribute__((visibility("default")))

namespace {

void log_line(const char *entry, const CXP *x) {
  const char *path = std::getenv("ZVO_EXIT_LOG");
  if (path == nullptr) return;
  if (FILE *f = std::fopen(path, "a")) {
    std::string data(x->UserData, sizeof x->UserData);
    while (!data.empty() && (data.back() == ' ' || data.back() == '\0')) data.pop_back();
    std::fprintf(f, "%s %d %d %d %d %d %d %d %s\n", entry, x->ExitKind, x->CallReason, x->ExitIndex,
                 x->MaxSegLength, x->MsgHeaderLength, x->RetryCount, x->ReservedSpace, data.c_str());
    std::fclose(f);
  }
}

std::vector<char> &own_buffer() {
  static std::vector<char> b;
  return b;
}

}  // namespace

SAMPLE_EXIT void TestExit(CXP *x, rrxCHANNEL_DEF *def, int32_t *len, int32_t *agent_len, void *agent,
                          int32_t *own_len, void **own) {
  log_line("TestExit", x);
  char phase = x->CallReason == rriXR_INIT ? 'i' : x->CallReason == rriXR_TERM ? 't' : 'm';
  std::string words(x->UserData, sizeof x->UserData);
  size_t at = 0;
  while (at < words.size()) {
    size_t end = words.find(' ', at);
    if (end == std::string::npos) end = words.size();
    std::string w = words.substr(at, end - at);
    at = end + 1;
    if (w.size() < 2 || w[0] != phase) continue;
    const char op = w[1];
    const std::string arg = w.substr(2);
    const long n = std::strtol(arg.c_str(), nullptr, op == '2' ? 16 : 10);
    switch (op) {
      case 'R': x->Response = static_cast<int32_t>(n); break;
      case '2': x->Response2 = static_cast<int32_t>(n); break;
      case 'S': x->ReservedSpace = static_cast<int32_t>(n); break;
      case 'F': x->FapLevel = static_cast<int32_t>(n); break;
      case 'K': x->FeedbackCode = static_cast<int32_t>(n); break;
      case 'I': x->RetryInterval = static_cast<int32_t>(n); break;
      case 'L': *len = static_cast<int32_t>(n); break;
      case 'X':
        if (agent != nullptr && *len < *agent_len) static_cast<char *>(agent)[(*len)++] = arg.empty() ? '?' : arg[0];
        break;
      case 'B':
        own_buffer().assign(static_cast<size_t>(n), 'b');
        *own = own_buffer().data();
        *own_len = static_cast<int32_t>(n);
        *len = static_cast<int32_t>(n);
        x->Response2 |= rriX2_USE_EXIT_BUFFER;
        break;
      case 'H': {
        static long calls = 0;
        if (++calls == n)
          for (;;) ::pause();
        break;
      }
      case 'U':
        if (def != nullptr) {
          std::memset(def->McaUser, ' ', 12);
          std::memcpy(def->McaUser, arg.data(), arg.size() < 12 ? arg.size() : 12);
        }
        break;
      default: break;
    }
  }
}

SAMPLE_EXIT void ChadExit(CXP *x, rrxCHANNEL_DEF_NATIVE *def) {
  log_line("ChadExit", x);
  if (x->CallReason == rriXR_INIT || x->CallReason == rriXR_TERM) return;
  const char *a = std::getenv("ZVO_CHAD_ACTION");
  std::string action = a != nullptr ? a : "";
  static char names[2][128];
  static char data[2][32];
  static char long_user[32];
  if (action == "refuse") {
    x->Response = -1;
  } else if (action == "refuse:55") {
    x->Response = -1;
    x->FeedbackCode = 55;
  } else if (action == "rename") {
    std::memcpy(def->ChannelName, "OTHER.NAME          ", 20);
    def->ChlType = rrxCHLTYPE_SDR;
    def->BatchSize = 7;
  } else if (action == "badbatch") {
    def->BatchSize = 0;
  } else if (action == "two-send-exits" || action == "one-msg-exit") {
    const bool send = action == "two-send-exits";
    const int count = send ? 2 : 1;
    for (int i = 0; i < count; ++i) {
      std::memset(names[i], ' ', 128);
      std::memset(data[i], ' ', 32);
      std::snprintf(names[i], 128, "zvotstexit(TestExit)%s", "");
      names[i][std::strlen(names[i])] = ' ';
      data[i][0] = static_cast<char>('A' + i);
    }
    if (send) {
      def->SendExitPtr = names[0];
      def->SendUserDataPtr = data[0];
      def->SendExitsDefined = 2;
    } else {
      def->MsgExitPtr = names[0];
      def->MsgUserDataPtr = data[0];
      def->MsgExitsDefined = 1;
    }
  } else if (action == "long-user") {
    std::memcpy(long_user, "abcd@fghijklmnopqrstuv", 22);
    def->LongMcaUserPtr = long_user;
    def->LongMcaUserLen = 22;
  } else if (action == "short-user") {
    std::memcpy(def->McaUser, "joe1        ", 12);
  } else if (action == "clusters") {
    // Shows what it was given in the log.
    std::string line = "clusters " + std::to_string(def->ClusterNameCount);
    for (int i = 0; i < def->ClusterNameCount; ++i) line += " " + std::string(def->ClusterNamePtr + 48 * i, 8);
    if (const char *path = std::getenv("ZVO_EXIT_LOG"))
      if (FILE *f = std::fopen(path, "a")) {
        std::fprintf(f, "%s\n", line.c_str());
        std::fclose(f);
      }
  }
}
