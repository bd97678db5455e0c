// What every program answers to -h/--help (its usage on standard output)
// and --version, before it looks at anything else.
#pragma once

#include <cstdio>
#include <cstring>

namespace zvo::programs {

// True when the command line asked for help or the version, which is then
// printed; the program ends with 0.
inline bool answered_help(int argc, char **argv, const char *name, const char *usage) {
  if (argc != 2) return false;
  if (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::printf("usage: %s %s\n", name, usage);
    return true;
  }
  if (std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s %s\n", name, ZVO_VERSION);
    return true;
  }
  return false;
}

// The line a program that failed writes on standard error beside the
// message in the error log.
inline void say_failed(const char *name, const char *what, unsigned code) {
  std::fprintf(stderr, "%s: %s failed with code %08X; the error log of the queue manager (errors/DZOERR01.LOG) says why\n",
               name, what, code);
}

}  // namespace zvo::programs
