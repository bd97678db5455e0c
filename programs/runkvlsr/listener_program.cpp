// The listener program: start as a channel process, take the options, and
// hand over to the transport's listener until it ends.
#include "programs/runkvlsr/listener_program.h"

#include <atomic>
#include <cstring>
#include <string>

#include "zvo/comms.h"
#include "zvo/cs.h"
#include "zvo/transport.h"
#include "programs/common_help.h"

namespace zvo::programs {

namespace {

// The block the listener runs with, for the answer to a listener query
// from the job monitor's thread.
std::atomic<const ccxTRANSPORT_PARMS *> running_parms{nullptr};

// Writes the listener-information reply on the control-pipe connection.
uint32_t listener_info(int32_t socket) {
  const ccxTRANSPORT_PARMS *parms = running_parms.load(std::memory_order_acquire);
  if (parms == nullptr) return 1;
  cccPROCESS_MSG msg{};
  msg.Command = cccPC_LISTENER_INFO + 1;
  msg.Qualifier = cccPQ_LISTENER_INFO;
  ccxLISTENER_INFO &info = msg.Body.ListenerInfo;
  std::memcpy(info.QMName, parms->QMName, sizeof info.QMName);
  info.TransportType = parms->TransportType;
  if (parms->TransportType == ccxTT_TCP) {
    info.Port = parms->Tcp.Port == ccxNOT_SET32 ? ccxTCP_DEFAULT_PORT : parms->Tcp.Port;
  }
  uint32_t written = 0;
  return cccProcessSend(socket, &msg, cccPROCESS_MSG_HEADER + sizeof info, &written) == 0 ? 0 : 1;
}

}  // namespace

int run_listener(int argc, char **argv) {
  if (answered_help(argc, argv, "runkvlsr", "[-m QMgrName] -t TCP [-p Port] [-b Backlog] [-d DebugOptions]")) return 0;
  rrxERROR error{};
  cccWORK *work = nullptr;
  uint32_t rc = cccJobStart(0, 1, &error, 0, listener_info, &work);
  if (rc != 0) {
    rrxReportError(xcsIC_SYSTEM_SUBPOOL, &error, xcsDEST_DEFAULT);
    return static_cast<int>(cccJobEnd(&work, 0, rc));
  }
  static ccxTRANSPORT_PARMS parms;
  std::memset(&parms, 0xFF, sizeof parms);
  std::memcpy(parms.EyeCatcher, ccxTRANSPORT_PARMS_EYECATCHER, 4);
  std::memset(parms.QMName, ' ', sizeof parms.QMName);
  rc = cciParseListenerParms(argc, argv, &parms, &work->ErrorBlock, work);
  if (rc == 0) {
    // The listener serves the queue manager of -m (blank: the default).
    std::memcpy(work->QMName, parms.QMName, sizeof work->QMName);
    if (parms.QMName[0] != ' ') kvzSetProcessQM(std::string(parms.QMName, sizeof parms.QMName).c_str());
    running_parms.store(&parms, std::memory_order_release);
    rc = ccxStartListener(&parms, work);
  }
  rrxReportError(work->Subpool, &work->ErrorBlock, xcsDEST_DEFAULT);
  if (ZVO_CLASS(rc) != ZVO_CLASS_INFO) say_failed("runkvlsr", "the listener", rc);
  return static_cast<int>(cccJobEnd(&work, 0, rc));
}

}  // namespace zvo::programs
