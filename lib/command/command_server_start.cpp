// Starting the command server of a queue manager and waiting until it
// says whether it connected. Starter and server meet in the block of the
// shared set "PCSVRMEM"; a running server holds the mutex kept in
// "PCSVRSEM", and two starters are kept apart by the first set's mutex.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/command/frame.h"

namespace zvo::command {
namespace {

// Runs a start in one pass: find the queue manager, initialise its subpool, create or join the
// shared block, launch the server program and wait on an event for its answer. Both entry points
// clean the name, fill a Start and call start_server, which hands the block to start_with_block
// once the set's mutex is held. The block's State and Phase tell a second starter what to answer,
// so they change as the start moves along. The spi flag in Start picks the finer answers for one
// entry point and the coarser ones for its twin. Locks and connections taken on the way are given
// back at the end of start_server, in an order that matters.
constexpr uint32_t kMsgServiceFailed = 0x20008101u;
constexpr uint32_t kMsgResources = 0x20008103u;
constexpr uint32_t kMsgNotAuthorised = 0x20008135u;
constexpr uint32_t kMsgQMNotAvailable = 0x20008146u;
constexpr uint32_t kMsgQMQuiescing = 0x20008156u;
constexpr uint32_t kMsgQMStopping = 0x10008108u;
constexpr uint32_t kMsgStarting = 0x20008192u;
constexpr uint32_t kMsgRunning = 0x20008193u;
constexpr uint32_t kMsgStarted = 0x20008195u;
constexpr uint32_t kMsgInUse = 0x20008510u;
constexpr uint32_t kMsgNoAnswer = 0x20008514u;

// Milliseconds for the wait; divided by 1000 it is also the 60 reported as the raw value when the
// server stays silent.
constexpr int32_t kStartWaitMs = 60000;
constexpr uint32_t kResourceCode = 0x20006037u;
constexpr uint32_t kQMDetailsMissing = 0x40006004u;

// The answer of a starter that cannot take the set's mutex, by the state
// the other starter or the server left.
uint32_t busy_answer(const pcmCMDSVR_BLOCK *b, bool forSet) {
  // forSet tells which mutex was busy: true for the set's, false for the server's own. The three
  // live states answer the same for both. Otherwise a busy server mutex has no good explanation
  // and counts as a failure, while for the set's mutex Phase says whether server or starter has
  // the block.
  switch (b->State) {
    case pcmCMDSVR_STATE_RUNNING: return kMsgStarted;
    case pcmCMDSVR_STATE_SERVING: return kMsgRunning;
    case pcmCMDSVR_STATE_STARTING: return kMsgStarting;
    default:
      if (!forSet) return kMsgServiceFailed;
      return b->Phase == pcmCMDSVR_PHASE_SERVER ? kMsgRunning : kMsgStarting;
  }
}

// Run on a newly created set alone. A block that already existed must keep its StartedEvent and
// Mutex handles, because start_with_block uses them to reach an earlier server and to reuse the
// event.
void init_block(pcmCMDSVR_BLOCK *b) {
  b->State = pcmCMDSVR_STATE_STARTING;
  b->StartedEvent = NULL_HEV;
  b->Mutex = NULL_HMTX;
  b->ConnectFailed = 0;
  b->ConnectReason = 0;
  std::memset(b->Reserved1, 0, sizeof b->Reserved1);
  b->Phase = pcmCMDSVR_PHASE_STARTER;
  std::memset(b->Reserved4, 0, sizeof b->Reserved4);
}

// Carries one request through the steps. raw ends up with the caller as the underlying code, apart
// from the message that is returned.
struct Start {
  bool spi;           // pcmSPIStrCmdSvr: user check, debug wrapper, finer answers
  std::string qmName; // cut at the first blank
  uint32_t code = 0;
  uint32_t raw = 0;

  // Returns the message it stores, so a step can record both values and leave in one statement.
  uint32_t fail(uint32_t c, uint32_t r) {
    code = c;
    raw = r;
    return c;
  }
};

// Splits at blanks and drops empty pieces, so "a  b " gives "a" and "b". Quotes and tabs have no
// special meaning, and a string of blanks gives an empty vector.
std::vector<std::string> split_blanks(const std::string &s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// Builds the argument list for xcsExecProgram: a NUL after each argument and one more to close the
// list. {"dzopcsea", "QM1"} becomes 8+1+3+1+1 = 14 bytes. The inner NULs survive because the
// result is a std::string, whose length does not depend on them.
std::string nul_separated(const std::vector<std::string> &args) {
  std::string out;
  for (const auto &a : args) {
    out += a;
    out += '\0';
  }
  out += '\0';
  return out;
}

// Returns 0 once the program has been started, which says nothing yet about the server's
// connection. On failure it marks the block FAILED, so the next starter sets it back to STARTING,
// and leaves the message in s.
uint32_t launch(Start &s, pcmCMDSVR_BLOCK *b, HSUBPOOL subpool) {
  const char *debug = s.spi ? std::getenv("DZO_DEBUG_CSV") : nullptr;
  if (debug != nullptr) {
    std::printf("%s dzopcsea %s\n", debug, s.qmName.c_str());
    // Pushes the line out before the other program starts, so it does not sit in this process's
    // buffer meanwhile.
    std::fflush(stdout);
    std::vector<std::string> args = split_blanks(debug);
    // The variable is set but holds nothing except blanks, so there is no program to run.
    if (args.empty()) {
      b->State = pcmCMDSVR_STATE_FAILED;
      return s.fail(kMsgServiceFailed, 0);
    }
    // The first word is the program; the server's name and the queue manager follow as its last
    // arguments. With the variable set to "dbg -x" the list is dbg, -x, dzopcsea, QM1. This is a
    // copy because the push_back calls below may move the vector's strings.
    const std::string program = args[0];
    args.push_back("dzopcsea");
    args.push_back(s.qmName);
    const std::string list = nul_separated(args);
    // The process started here is the wrapper, not the server, so its id stays local and the
    // block's ProcessId is left alone.
    int32_t pid = 0;
    const uint32_t rc = xcsExecProgram(program.c_str(), 2, list.c_str(), nullptr, 1, 0, &pid);
    if (rc != 0) {
      b->State = pcmCMDSVR_STATE_FAILED;
      return s.fail(rc == kResourceCode || rc == xcsRC_PROGRAM_NOT_STARTED ? kMsgResources : kMsgServiceFailed, rc);
    }
    return 0;
  }
  char dir[4106] = {};
  // One byte less than the zeroed buffer, which keeps a NUL at the end of the longest value.
  uint32_t length = sizeof dir - 1;
  uint32_t rc = xcsQueryValueForSubpool(subpool, xcsQV_PROGRAM_DIR, dir, &length);
  if (rc != 0) {
    b->State = pcmCMDSVR_STATE_FAILED;
    return s.fail(kMsgServiceFailed, rc);
  }
  std::string path(dir, strnlen(dir, sizeof dir));
  while (!path.empty() && path.back() == ' ') path.pop_back();
  // With an empty directory no slash is added, so the bare program name is passed on instead of a
  // path in the root directory.
  if (!path.empty()) path += '/';
  path += "dzopcsea";
  const std::string list = nul_separated({"dzopcsea", s.qmName});
  rc = xcsExecProgram(path.c_str(), 2, list.c_str(), nullptr, 1, 0, &b->ProcessId);
  if (rc != 0) {
    b->State = pcmCMDSVR_STATE_FAILED;
    return s.fail(rc == kResourceCode || rc == xcsRC_PROGRAM_NOT_STARTED ? kMsgResources : kMsgServiceFailed, rc);
  }
  return 0;
}

// Steps once the block is ours: a running server, the event, the launch
// and the wait.
uint32_t start_with_block(Start &s, pcmCMDSVR_BLOCK *b, HSUBPOOL subpool, HSHMEMS *semSet, bool *semConnected) {
  // A recorded server mutex may belong to a server that still runs. Its set has to be connected
  // first, since the mutex lives there.
  if (b->Mutex.Words[4] != 0) {
    HSHMEMB block{};
    HMTX setMutex{};
    uint32_t rc = xcsConnectSharedMem(subpool, pcmCMDSVR_SEM_SET_NAME, 0, semSet, &block, &setMutex);
    if (rc == 0 || rc == xcsRC_ALREADY_CONNECTED) {
      *semConnected = true;
      HMTX serverMutex = b->Mutex;
      // A wait of 0 makes this a test. Obtaining the mutex, even from an owner that died, shows
      // that no server holds it, so it is released at once and the start goes on; not obtaining it
      // means a server is alive.
      rc = xcsRequestMutexSemFn(&serverMutex, 0);
      if (rc == 0 || rc == xcsRC_MUTEX_OWNER_DIED) {
        xcsReleaseMutexSemFn(&serverMutex);
      } else if (rc == xcsRC_MUTEX_NOT_OBTAINED) {
        return s.fail(busy_answer(b, false), 0);
      } else {
        return s.fail(kMsgServiceFailed, rc);
      }
    }
    // No such set: the server that made it is gone with it.
  }
  // The event stays in the block between starts. It is made once and later reset, as a post left
  // from an earlier start would end the wait below before the new server had answered.
  if (b->StartedEvent.Words[4] == 0) {
    const uint32_t rc = xcsCreateTypedEventSem(subpool, xcsEVENT_TYPE_SHARED, 0, &b->StartedEvent);
    if (rc != 0) return s.fail(rc == kResourceCode ? kMsgResources : kMsgServiceFailed, rc);
  } else {
    xcsResetEventSem(&b->StartedEvent);
  }
  // Clearing first removes the tail of a longer name written by an earlier start.
  std::memset(b->QMName, 0, sizeof b->QMName);
  std::memcpy(b->QMName, s.qmName.data(), std::min<size_t>(s.qmName.size(), 48));
  // The old answer must go before the launch: the new server can write its own as soon as it runs,
  // and clearing later could wipe that out.
  b->ConnectFailed = 0;
  b->ConnectReason = 0;
  std::memset(b->Reserved4, 0, sizeof b->Reserved4);
  b->State = pcmCMDSVR_STATE_STARTING;
  if (launch(s, b, subpool) != 0) return s.code;

  const uint32_t rc = xcsWaitEventSem(&b->StartedEvent, kStartWaitMs);
  if (rc == xcsRC_EVENT_TIMED_OUT || rc == xcsRC_MUTEX_NOT_OBTAINED) {
    // No answer is not proof of failure, as the server may still be on its way. State therefore
    // becomes RUNNING, and a second starter that finds a mutex busy is told kMsgStarted.
    b->State = pcmCMDSVR_STATE_RUNNING;
    return s.spi ? s.fail(kMsgNoAnswer, kStartWaitMs / 1000) : s.fail(kMsgServiceFailed, rc);
  }
  if (rc != 0) {
    b->State = pcmCMDSVR_STATE_RUNNING;
    return s.fail(kMsgServiceFailed, rc);
  }
  // The event says that the server has answered; ConnectFailed says what. Zero is the one
  // successful end of this function.
  if (b->ConnectFailed == 0) {
    b->State = pcmCMDSVR_STATE_RUNNING;
    return 0;
  }
  const int32_t reason = b->ConnectReason;
  // The reasons returned here and in the spi branch leave State as it is; the fall-through below
  // marks the block FAILED. The twin gets kMsgServiceFailed for the three spi reasons, with the
  // reason itself as raw value.
  if (reason == KVRC_OBJECT_IN_USE) return s.fail(kMsgInUse, static_cast<uint32_t>(reason));
  if (s.spi) {
    if (reason == 2162) return s.fail(kMsgQMStopping, static_cast<uint32_t>(reason));
    if (reason == 2161) return s.fail(kMsgQMQuiescing, static_cast<uint32_t>(reason));
    if (reason == KVRC_Q_MGR_NOT_AVAILABLE) return s.fail(kMsgQMNotAvailable, static_cast<uint32_t>(reason));
  }
  b->State = pcmCMDSVR_STATE_FAILED;
  return s.fail(kMsgServiceFailed, static_cast<uint32_t>(reason));
}

// Until xcsInitialize has succeeded, a failure can return directly. After that, failures go into
// result and control runs on to the clean-up at the end.
uint32_t start_server(Start &s) {
  if (s.spi) {
    int32_t cc = 0, reason = 0;
    lpiQMUserInit(&cc, &reason);
    if (cc != KVCC_OK) {
      return reason == KVRC_NOT_AUTHORIZED ? s.fail(kMsgNotAuthorised, static_cast<uint32_t>(reason))
                                           : s.fail(kMsgServiceFailed, static_cast<uint32_t>(reason));
    }
  }
  xcsQM_DETAILS details{};
  char dirName[LPI_QM_DIR_NAME_LENGTH + 1] = {};
  uint32_t rc = lpiObtainQMDetails(0, s.qmName.c_str(), dirName, &details);
  if (rc != 0) return s.fail(kMsgQMNotAvailable, rc);

  std::string dir(dirName, strnlen(dirName, sizeof dirName));
  // Cuts the padding, so a directory name of "QM1   " gives "QM1/@ipcc".
  if (size_t blank = dir.find(' '); blank != std::string::npos) dir.resize(blank);
  const std::string ipcc = dir + "/@ipcc";
  HSUBPOOL subpool = xcsIC_NULL_SUBPOOL;
  rc = xcsInitialize(32, 0x4101, ipcc.c_str(), &details, &subpool);
  // A subpool that was initialised before serves just as well, so these two codes count as
  // success.
  if (rc != 0 && rc != xcsRC_SUBPOOL_INITIALISED && rc != xcsRC_ALREADY_INITIALISED) {
    if (rc == kResourceCode) return s.fail(kMsgResources, rc);
    if (rc == xcsRC_NO_SUCH_SET || (s.spi && rc == kQMDetailsMissing)) return s.fail(kMsgQMNotAvailable, rc);
    return s.fail(kMsgServiceFailed, rc);
  }

  HSHMEMS set{};
  HSHMEMB block{};
  HMTX setMutex{};
  // These flags record what has been taken, and the clean-up undoes just that.
  bool connected = false;
  bool holding = false;
  HSHMEMS semSet{};
  bool semConnected = false;
  uint32_t result = 0;
  rc = xcsCreateSharedMemSet2(subpool, pcmCMDSVR_SET_NAME, 0, 3, sizeof(pcmCMDSVR_BLOCK), sizeof(pcmCMDSVR_BLOCK),
                              5, &set, &block, &setMutex);
  pcmCMDSVR_BLOCK *b = nullptr;
  if (rc == 0) {
    connected = true;
    // The creator is treated as already owning the set's mutex: it makes no request, but releases
    // it at the end.
    holding = true;
    b = static_cast<pcmCMDSVR_BLOCK *>(xcsHSHMEMBtoPTRFn(block));
    if (b != nullptr) init_block(b);
  } else if (rc == xcsRC_SET_EXISTS) {
    rc = xcsConnectSharedMem(subpool, pcmCMDSVR_SET_NAME, 0, &set, &block, &setMutex);
    if (rc == 0 || rc == xcsRC_ALREADY_CONNECTED) {
      connected = true;
      b = static_cast<pcmCMDSVR_BLOCK *>(xcsHSHMEMBtoPTRFn(block));
      // A starter keeps this mutex through its whole wait, up to 60 seconds. Asking with a wait of
      // 0 lets a second caller be told the state at once instead of queueing behind it.
      rc = xcsRequestMutexSemFn(&setMutex, 0);
      if ((rc == 0 || rc == xcsRC_MUTEX_OWNER_DIED) && b != nullptr) {
        holding = true;
        // Clears the mark of a failed earlier start. Phase goes back to STARTER so that
        // busy_answer reports a start under way.
        if (b->State == pcmCMDSVR_STATE_FAILED) b->State = pcmCMDSVR_STATE_STARTING;
        b->Phase = pcmCMDSVR_PHASE_STARTER;
      } else if (rc == xcsRC_MUTEX_NOT_OBTAINED && b != nullptr) {
        result = s.fail(busy_answer(b, true), 0);
      } else {
        result = s.fail(kMsgServiceFailed, rc);
      }
    } else {
      result = s.fail(kMsgServiceFailed, rc);
    }
  } else {
    result = s.fail(rc == xcsRC_SET_NOT_CREATED ? kMsgResources : kMsgServiceFailed, rc);
  }
  // Creation may succeed and still give no address for the block, and the steps below need one.
  if (result == 0 && b == nullptr) result = s.fail(kMsgServiceFailed, xcsRC_BAD_HANDLE);
  if (result == 0) result = start_with_block(s, b, subpool, &semSet, &semConnected);

  // Clean-up failures change the insert, not the answer (except for the
  // twin, which reports them).
  auto cleanup = [&](uint32_t c) {
    // Being the last user to leave is a normal end of a disconnect, not an error.
    if (c == 0 || c == xcsRC_LAST_USER_GONE) return;
    if (s.spi) {
      // An earlier raw code explains the answer better, so it is not overwritten.
      if (s.raw == 0) s.raw = c;
    } else if (result == 0) {
      result = s.fail(kMsgServiceFailed, c);
    }
  };
  // The mutex belongs to the set and both sets to the subpool, so release comes before disconnect
  // and xcsTerminate comes last.
  if (holding) cleanup(xcsReleaseMutexSemFn(&setMutex));
  if (semConnected) cleanup(xcsDisconnectSharedMem(semSet));
  if (connected) cleanup(xcsDisconnectSharedMem(set));
  cleanup(xcsTerminate(subpool, 4));
  return result;
}

}  // namespace
}  // namespace zvo::command

using namespace zvo::command;

// Takes a blank-padded or NUL-ended name of up to 48 characters; a null pointer counts as an empty
// name. The inserts are filled on success too, with Int1 holding 0 or a clean-up code.
extern "C" ZVO_API uint32_t pcmSPIStrCmdSvr(const char *pQMName, rrxMSG_INSERTS *pInserts) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmSPIStrCmdSvr));
  Start s{true, {}};
  uint32_t result = kMsgServiceFailed;
  try {
    std::string name = pQMName != nullptr ? std::string(pQMName, strnlen(pQMName, 48)) : std::string();
    if (size_t blank = name.find(' '); blank != std::string::npos) name.resize(blank);
    s.qmName = name;
    result = start_server(s);
  }
  ZVO_BOUNDARY_CATCH(result = kMsgServiceFailed)
  if (pInserts != nullptr) {
    rrxMSG_INSERTS ins{};
    std::memcpy(ins.EyeCatcher, rrxMSG_INSERTS_EYECATCHER, 4);
    ins.Int1 = s.raw;
    *pInserts = ins;
  }
  return tg.exit(result);
}

// The plainer twin: no user check, no debug wrapper, and several causes fold into
// kMsgServiceFailed. The caller tells them apart by the raw code, which is stored if pRawCode is
// not null.
extern "C" ZVO_API uint32_t pcmStartCommandServer(const char *pQMName, uint32_t *pRawCode) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmStartCommandServer));
  Start s{false, {}};
  uint32_t result = kMsgServiceFailed;
  try {
    std::string name = pQMName != nullptr ? std::string(pQMName, 48) : std::string();
    name.resize(strnlen(name.c_str(), name.size()));
    if (size_t blank = name.find(' '); blank != std::string::npos) name.resize(blank);
    s.qmName = name;
    result = start_server(s);
  }
  ZVO_BOUNDARY_CATCH(result = kMsgServiceFailed)
  if (pRawCode != nullptr) *pRawCode = s.raw;
  return tg.exit(result);
}
