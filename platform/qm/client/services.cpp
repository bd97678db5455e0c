// Connection services of the queue manager: user check, details, default
// queue manager, connect with blocks, subpool, adopted user, connection
// options, cancel of another connection's waiting get, and the get that
// tells whether the queue is empty.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "platform/qm/client/call.h"
#include "platform/qm/common/paths.h"
#include "platform/qm/common/text.h"
#include "zvo/cs.h"
#include "zvo/lpi.h"

using namespace zvo::qm;

namespace {

// Stops at KV_Q_MGR_NAME_LENGTH, so a blank-padded name without a terminator can be given; null
// counts as no name.
std::string name_arg(const char *p) {
  return p ? field(p, strnlen(p, KV_Q_MGR_NAME_LENGTH)) : std::string();
}

}  // namespace

extern "C" {

void lpiQMUserInit(int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    if (injected("lpiQMUserInit", pCompCode, pReason)) return;
    // A queue-manager user can work in the data root; a missing root is
    // made by the first queue manager and refuses no one yet.
    std::string root = data_root();
    // Refusal needs both a root that exists and a failing access. access goes by the real user and
    // group ids, not the effective ones.
    struct stat st;
    if (::stat(root.c_str(), &st) == 0 && ::access(root.c_str(), R_OK | W_OK | X_OK) != 0)
      return set(pCompCode, pReason, KVCC_FAILED, KVRC_NOT_AUTHORIZED);
    set(pCompCode, pReason, KVCC_OK, KVRC_NONE);
  });
}

// Answers through its return value instead of a code pair, so it does its own catching: an
// exception must not leave a C function, and each one becomes LPI_RC_BAD_ARGUMENT.
uint32_t lpiObtainQMDetails(int32_t, const char *qmName, char *dirName, void *pDetails) {
  try {
    if (pDetails == nullptr) return LPI_RC_BAD_ARGUMENT;
    int32_t cc = 0, reason = 0;
    // The injected codes land in locals. A fault with reason 0 would carry no error of its own, so
    // it is reported as an unknown queue manager.
    if (injected("lpiObtainQMDetails", &cc, &reason)) return reason != 0 ? static_cast<uint32_t>(reason) : LPI_RC_QM_UNKNOWN;
    std::string given = name_arg(qmName);
    std::string qm = resolve_qm_name(given);
    // An empty name or "*" skips the check for existence, so details are returned even if no store
    // is there. For a given name the syntax is tested first, and only a valid one is used to build
    // a path.
    if (!given.empty() && given != "*") {
      struct stat st;
      if (!valid_qm_name(qm) || ::stat(qm_store_path(qm).c_str(), &st) != 0) return LPI_RC_QM_UNKNOWN;
    }
    // The caller's area is known only by its published length, so a change to the structure that
    // alters its size must stop the build.
    static_assert(sizeof(xcsQM_DETAILS) == LPI_QM_DETAILS_LENGTH);
    // Value initialisation clears the fields not set below, so no stray stack bytes reach the
    // caller.
    xcsQM_DETAILS d{};
    std::memcpy(d.EyeCatcher, xcsQM_DETAILS_EYECATCHER, 4);
    d.Version = 1;
    set_field(d.QMName, qm);
    std::memcpy(pDetails, &d, sizeof d);
    if (dirName) {
      std::string dir = qm.empty() ? "" : qm_dir_name(qm);
      std::memcpy(dirName, dir.c_str(), dir.size() + 1);
    }
    return LPI_RC_OK;
  } catch (...) {
    return LPI_RC_BAD_ARGUMENT;
  }
}

void lpiGetDefaultQmgrName(char *qmName, int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    if (injected("lpiGetDefaultQmgrName", pCompCode, pReason)) return;
    Registry r = read_registry();
    // Having no default is a failure, not an empty name. With qmName null the call still tells
    // whether a default exists.
    if (!r.default_qm) return set(pCompCode, pReason, KVCC_FAILED, KVRC_Q_MGR_NAME_ERROR);
    if (qmName) set_field(qmName, KV_Q_MGR_NAME_LENGTH, *r.default_qm);
    set(pCompCode, pReason, KVCC_OK, KVRC_NONE);
  });
}

// Both blocks are optional, but one that is given must have its eye-catcher. They are checked
// before connecting, so a bad block leaves no connection behind.
void lpiSPIKVConnect(const char *qmName, lpiCONNECT_BLOCK *pConnect, lpiCONNECT_OPTIONS *pOptions,
                     KVHCONN *phConn, int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    if (phConn) *phConn = KVHC_UNUSABLE_HCONN;
    if (injected("lpiSPIKVConnect", pCompCode, pReason)) return;
    if (pConnect && std::memcmp(pConnect->StrucId, LPI_CONNECT_BLOCK_STRUC_ID, 4) != 0)
      return set(pCompCode, pReason, KVCC_FAILED, KVRC_OPTIONS_ERROR);
    if (pOptions && std::memcmp(pOptions->StrucId, LPI_CONNECT_OPTIONS_STRUC_ID, 4) != 0)
      return set(pCompCode, pReason, KVCC_FAILED, KVRC_CNO_ERROR);
    ConnectOptions o;
    if (pConnect) {
      o.options = pConnect->Options;
      o.options2 = pConnect->Options2;
    }
    if (pOptions) o.binding = pOptions->Options;
    // Filled for a new connection and also when the thread was already connected. In the second
    // case the options asked for have no effect, and the handle and binding stored below are those
    // of the existing connection.
    std::shared_ptr<ClientConnection> c;
    connect_thread(qmName, o, phConn, pCompCode, pReason, &c);
    if (!c) return;
    if (pConnect) pConnect->AdoptUserHandle = c->adopt_handle();
    // The binding asked for is the one in use.
    if (pOptions) pOptions->Options = c->binding();
  });
}

// Sends no request: the subpool is found from the queue manager's name alone, and hConn serves
// only to give that name.
void lpiQueryHpool(KVHCONN hConn, void *pSubpool, int32_t *pCompCode, int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiQueryHpool", pCompCode, pReason)) return;
    if (pSubpool == nullptr) return set(pCompCode, pReason, KVCC_FAILED, KVRC_BUFFER_ERROR);
    if (kvzSubpoolForQM(c->qm_name().c_str(), static_cast<HSUBPOOL *>(pSubpool)) != xcsRC_OK)
      return set(pCompCode, pReason, KVCC_FAILED, KVRC_RESOURCE_PROBLEM);
    set(pCompCode, pReason, KVCC_OK, KVRC_NONE);
  });
}

// Works in two directions. Adopting sends the caller's identity and leaves the areas alone; with
// LPI_ADOPT_REVERT the identity strings go out empty and the areas are filled from the reply. The
// lpiADOPT_USER argument is ignored.
void lpiSPIAdoptUser(KVHCONN hConn, int32_t options, char *userId, char *applName, int32_t applType,
                     uint8_t *securityId, int32_t adoptHandle, lpiADOPT_USER *, int32_t *pCompCode,
                     int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPIAdoptUser", pCompCode, pReason)) return;
    bool revert = (options & LPI_ADOPT_REVERT) != 0;
    Writer w;
    w.i32(options);
    // The full field length is taken without looking for a terminator, so the caller's area must
    // really be that long.
    w.str(!revert && userId ? std::string(userId, KV_USER_ID_LENGTH) : std::string());
    w.str(!revert && applName ? std::string(applName, KV_PUT_APPL_NAME_LENGTH) : std::string());
    w.i32(applType);
    // The explicit length keeps zero bytes inside the 32-byte binary id, which a plain C string
    // would end at.
    w.str(!revert && securityId ? std::string(reinterpret_cast<char *>(securityId), 32) : std::string());
    w.i32(adoptHandle);
    Reply rep;
    if (!exchange(*c, Op::AdoptUser, w, rep, pCompCode, pReason)) return;
    // Both strings are taken in the order of the reply, though only a revert uses them.
    std::string user = rep.r().str(KV_USER_ID_LENGTH);
    std::string appl = rep.r().str(KV_PUT_APPL_NAME_LENGTH);
    if (revert) {
      // On reverting, the areas receive the identity now in use.
      if (userId) set_field(userId, KV_USER_ID_LENGTH, user);
      if (applName) set_field(applName, KV_PUT_APPL_NAME_LENGTH, appl);
    }
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

// From the block only Options travels; Options2 is not sent, and nothing is written back to the
// block.
void lpiSPIAlter(KVHCONN hConn, int32_t function, lpiCONNECT_BLOCK *pConnect, int32_t *pCompCode,
                 int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPIAlter", pCompCode, pReason)) return;
    if (pConnect == nullptr || std::memcmp(pConnect->StrucId, LPI_CONNECT_BLOCK_STRUC_ID, 4) != 0)
      return set(pCompCode, pReason, KVCC_FAILED, KVRC_OPTIONS_ERROR);
    Writer w;
    w.i32(function).i32(pConnect->Options);
    Reply rep;
    if (!exchange(*c, Op::Alter, w, rep, pCompCode, pReason)) return;
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

// hConn carries the request, while pid and threadNumber say whose wait is to end. The unnamed
// argument is ignored.
void lpiSPICancelWaiter(KVHCONN hConn, int32_t pid, uint32_t threadNumber, int32_t, int32_t *pCompCode,
                        int32_t *pReason) {
  guarded(pCompCode, pReason, [&] {
    auto c = usable(hConn, pCompCode, pReason);
    if (!c) return;
    if (injected("lpiSPICancelWaiter", pCompCode, pReason)) return;
    Writer w;
    w.i32(pid).u32(threadNumber);
    Reply rep;
    if (!exchange(*c, Op::CancelWaiter, w, rep, pCompCode, pReason)) return;
    set(pCompCode, pReason, rep.cc, rep.reason);
  });
}

// The same path as KVGET, with two differences: pQueueEmpty is passed on, and faults are injected
// under this call's own name.
void lpiSPIGet(KVHCONN hConn, KVHOBJ hObj, KVMD *pMsgDesc, KVGMO *pGetMsgOpts, int32_t bufferLength,
               void *pBuffer, int32_t *pDataLength, int32_t *pQueueEmpty, int32_t *pCompCode, int32_t *pReason) {
  get_message(hConn, hObj, pMsgDesc, pGetMsgOpts, bufferLength, pBuffer, pDataLength, pQueueEmpty, pCompCode,
              pReason, "lpiSPIGet");
}

}  // extern "C"
