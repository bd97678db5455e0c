// The command-script program: reads administration commands from its
// standard input and runs them against a queue manager, writing the echo,
// the replies and a summary to its standard output (or a report file).
//
//   runkvsc [-e] [-v] [-w seconds [-x]] [-o report] [QMNAME]
//     -e  do not echo the input lines
//     -v  verify only: parse the commands, run none
//     -w  indirect mode: send the commands to queue manager QMNAME's
//         command server and wait this long for each reply
//     -x  with -w: send plain text instead of escape requests
//     -o  write the report to this file instead of standard output
//
// The exit code is the script's return code: 0, 10 or 20.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zvo/script.h"
#include "programs/common_help.h"

namespace {

constexpr const char *kUsage = "[-e] [-v] [-w seconds [-x]] [-o report] [QMNAME]";

int usage() {
  std::fprintf(stderr, "usage: runkvsc %s\n", kUsage);
  return uscRC_SEVERE;
}

}  // namespace

int main(int argc, char **argv) {
  if (zvo::programs::answered_help(argc, argv, "runkvsc", kUsage)) return 0;
  uscENV env{};
  std::memcpy(env.StrucId, uscENV_STRUC_ID, 4);
  env.Version = uscENV_VERSION_1;
  env.hCommandQ = -1;
  env.hReplyQ = -1;
  const char *report = nullptr;
  long wait = 0;
  int opt;
  while ((opt = getopt(argc, argv, "evw:xo:")) != -1) {
    switch (opt) {
      case 'e': env.Flags |= uscENV_NO_ECHO; break;
      case 'v': env.Flags |= uscENV_VERIFY; break;
      case 'x': env.Flags |= uscENV_TEXT_TARGET; break;
      case 'o': report = optarg; break;
      case 'w': {
        char *end = nullptr;
        wait = std::strtol(optarg, &end, 10);
        if (end == optarg || *end != '\0' || wait <= 0 || wait > 999999) return usage();
        break;
      }
      default: return usage();
    }
  }
  if (argc - optind > 1) return usage();
  if ((env.Flags & uscENV_TEXT_TARGET) != 0 && wait == 0) return usage();
  if (optind < argc) {
    std::string qm = argv[optind];
    if (qm.size() > sizeof env.QMName) {
      std::fprintf(stderr, "runkvsc: the queue manager name '%s' is longer than 48 characters\n", qm.c_str());
      return uscRC_SEVERE;
    }
    std::memcpy(env.QMName, qm.data(), qm.size());
  }
  if (wait != 0 && env.QMName[0] == '\0') {
    std::fprintf(stderr, "runkvsc: -w needs the name of the target queue manager\n");
    return uscRC_SEVERE;
  }
  env.WaitInterval = static_cast<int32_t>(wait * 1000);

  FILE *out = stdout;
  if (report != nullptr) {
    FILE *f = nullptr;
    if (uscCreateStdoutFile(&f, report) != 0) {
      std::fprintf(stderr, "runkvsc: the report file '%s' cannot be opened\n", report);
      return uscRC_SEVERE;
    }
    out = f;
  }
  env.pOutput = out;
  env.pInput = stdin;
  // A failed read of a file or pipe is its end; a terminal may be read again.
  fBroken = isatty(STDIN_FILENO) ? 0 : 1;
  signal(SIGINT, handler);
  signal(SIGTERM, handler);

  uscRunScript(&env);
  if (out != stdout)
    uscCloseStdoutFile(out);
  else
    std::fflush(stdout);
  return env.ReturnCode;
}
