// The listener program: start as a channel process, take the options, and
// hand over to the transport's listener until it ends.
#include "programs/runkvlsr/listener_program.h"

#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "zvo/comms.h"
#include "zvo/cs.h"

namespace zvo::programs {

namespace {

// The block the listener runs with, for the answer to a listener query
// from the job monitor's thread.
std::atomic<const ccxTRANSPORT_PARMS *> running_parms{nullptr};

constexpr uint16_t kListenerInfoReply = 4;
constexpr uint16_t kListenerInfoQualifier = 2;
constexpr size_t kHeader = 12;

bool send_all(int fd, const unsigned char *p, size_t n) {
  while (n > 0) {
    const ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Writes the listener-information reply on the control-pipe connection.
uint32_t listener_info(int32_t socket) {
  const ccxTRANSPORT_PARMS *parms = running_parms.load(std::memory_order_acquire);
  if (parms == nullptr) return 1;
  ccxLISTENER_INFO info{};
  std::memcpy(info.QMName, parms->QMName, sizeof info.QMName);
  info.TransportType = parms->TransportType;
  info.Port = parms->TransportType == ccxTT_TCP ? parms->Tcp.Port : ccxNOT_SET32;
  unsigned char msg[kHeader + sizeof info] = {};
  const uint16_t length = sizeof msg, command = kListenerInfoReply, qualifier = kListenerInfoQualifier;
  std::memcpy(msg, &length, 2);
  std::memcpy(msg + 2, &command, 2);
  std::memcpy(msg + 8, &qualifier, 2);
  std::memcpy(msg + kHeader, &info, sizeof info);
  return send_all(socket, msg, sizeof msg) ? 0 : 1;
}

}  // namespace

int run_listener(int argc, char **argv) {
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
    running_parms.store(&parms, std::memory_order_release);
    rc = ccxStartListener(&parms, work);
  }
  rrxReportError(work->Subpool, &work->ErrorBlock, xcsDEST_DEFAULT);
  return static_cast<int>(cccJobEnd(&work, 0, rc));
}

}  // namespace zvo::programs
