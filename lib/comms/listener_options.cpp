// The listener program's command line, read into a transport parameter
// block before the listener starts.
#include <strings.h>

#include <cctype>
#include <cstring>
#include <string_view>

#include "lib/comms/errors.h"
#include "lib/comms/frame_ids.h"

ZVO_API int32_t SaveArgc = 0;
ZVO_API char **SaveArgv = nullptr;

using namespace zvo::comms;

namespace {

constexpr std::string_view kOptions = "m:t:b:p:l:n:a:s:o:e:d:x:y:";
constexpr size_t kTransportInsertMax = 10;

// Options in the manner of the platform's option parser: "-p1414" or
// "-p 1414", scanning stops at the first argument that is not an option
// or at "--". Returns the option letter, '?' for an unknown option or a
// missing value, or 0 at the end of the options.
class Options {
 public:
  Options(int argc, char **argv) : argc_(argc), argv_(argv) {}

  char next(const char **value) {
    *value = nullptr;
    if (index_ >= argc_) return 0;
    const char *arg = argv_[index_];
    if (arg == nullptr || arg[0] != '-' || arg[1] == '\0') return 0;
    if (std::strcmp(arg, "--") == 0) {
      ++index_;
      return 0;
    }
    const char letter = arg[1];
    ++index_;
    const size_t pos = kOptions.find(letter);
    if (letter == ':' || pos == std::string_view::npos) return '?';
    if (arg[2] != '\0') {
      *value = arg + 2;
    } else if (index_ < argc_ && argv_[index_] != nullptr) {
      *value = argv_[index_++];
    } else {
      return '?';
    }
    return letter;
  }
  bool arguments_left() const { return index_ < argc_; }

 private:
  int argc_;
  char **argv_;
  int index_ = 1;
};

const char *program_name(int32_t argc, char **argv) {
  return argc > 0 && argv != nullptr && argv[0] != nullptr ? argv[0] : "";
}

uint32_t usage(rrxERROR *error, int32_t argc, char **argv) {
  rrxError(error, cccRC_USAGE, 0, 0, rrxLEN_STRING, program_name(argc, argv), 0, nullptr, 0, nullptr);
  return cccRC_USAGE;
}

// A bad value is shown at once; what the caller reports afterwards is the
// usage.
uint32_t bad_value(rrxERROR *error, uint32_t code, const char *value, size_t max, int32_t argc, char **argv) {
  rrxError(error, code, 0, 0, static_cast<int32_t>(strnlen(value, max)), value, 0, nullptr, 0, nullptr);
  rrxReportError(xcsIC_SYSTEM_SUBPOOL, error, xcsDEST_DEFAULT);
  usage(error, argc, argv);
  return code;
}

// A listener's port or backlog: a decimal number in range.
bool number_in_range(const char *value, uint32_t low, uint32_t high) {
  uint32_t n = ccxNOT_SET32;
  return getint(&n, value) == 0 && n >= low && n <= high;
}

}  // namespace

static uint32_t parse_listener_parms(int32_t argc, char **argv, ccxTRANSPORT_PARMS *pParms, rrxERROR *pError,
                                     cccWORK *pWork) {
  SaveArgc = argc;
  SaveArgv = argv;
  pParms->DebugActive = 0;
  if (argc == 2 && argv[1] != nullptr && std::strcmp(argv[1], "?") == 0) return usage(pError, argc, argv);

  Options opts(argc, argv);
  bool any = false;
  bool bad = false;
  const char *value = nullptr;
  for (char letter; (letter = opts.next(&value)) != 0;) {
    any = true;
    const bool tcp = pParms->TransportType == ccxTT_TCP;
    switch (letter) {
      case 'm':
        // A second -m must not leave the tail of the first name behind.
        std::memset(pParms->QMName, ' ', sizeof pParms->QMName);
        std::memcpy(pParms->QMName, value, strnlen(value, sizeof pParms->QMName));
        break;
      case 't':
        if (pParms->TransportType != ccxNOT_SET16) break;
        if (strncasecmp(value, "TCP", 3) == 0) {
          pParms->TransportType = ccxTT_TCP;
          break;
        }
        return bad_value(pError, cccRC_BAD_TRANSPORT_VALUE, value, kTransportInsertMax, argc, argv);
      case 'b':
      case 'p': {
        // Port and backlog only follow a TCP transport.
        if (!tcp) {
          bad = true;
          break;
        }
        const bool port = letter == 'p';
        if (!number_in_range(value, 1, port ? 65535 : 0x7FFFFFFF)) {
          return bad_value(pError, cccRC_BAD_INI_VALUE, value, rrxERROR_TEXT_MAX, argc, argv);
        }
        getint(port ? &pParms->Tcp.Port : &pParms->Tcp.ListenerBacklog, value);
        break;
      }
      case 'd':
        if (cccDebugOptions(pWork, value) != 0) bad = true;
        break;
      default:
        bad = true;
        break;
    }
  }
  // A listener needs its transport: options without -t cannot start one.
  if (any && pParms->TransportType == ccxNOT_SET16) {
    rrxError(pError, cccRC_BAD_TRANSPORT_TYPE, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    return cccRC_BAD_TRANSPORT_TYPE;
  }
  if (bad || opts.arguments_left()) return usage(pError, argc, argv);
  return 0;
}

extern "C" ZVO_API uint32_t cciParseListenerParms(int32_t argc, char **argv, ccxTRANSPORT_PARMS *pParms,
                                                  rrxERROR *pError, cccWORK *pWork) {
  zvo::TraceGuard tg(frame::id(zvo::fn20::cciParseListenerParms), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    return tg.exit(parse_listener_parms(argc, argv, pParms, pError, pWork));
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}
