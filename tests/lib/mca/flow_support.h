// Fixtures of the message-moving tests: a work connected to a real queue
// manager, a session block that stands for a channel's, and readers of
// what arrived on a queue.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/common/fields.h"
#include "tests/support/qm_fixture.h"
#include "zvo/channel.h"
#include "zvo/comms.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/mca.h"

namespace flowtest {

inline std::string padded(const std::string &s, size_t n = 48) {
  std::string r = s;
  r.resize(n, ' ');
  return r;
}

// One thread's channel work, connected to queue manager qm.
struct Work {
  cccWORK *work = nullptr;
  explicit Work(const std::string &qm, bool connect = true) {
    rrxERROR err{};
    if (cccAllocWork(&err, &work) != 0) std::abort();
    zvo::set_field(work->QMName, qm);
    kvzSubpoolForQM(qm.c_str(), &work->Subpool);
    work->Config.QueueCacheSize = 200;
    if (!connect) return;
    int32_t cc = 0, reason = 0;
    KVHCONN h = KVHC_UNUSABLE_HCONN;
    zrtKVCONN(padded(qm).c_str(), &h, &cc, &reason);
    // A thread has one connection; a second work of the thread shares it.
    EXPECT_NE(cc, KVCC_FAILED) << reason;
    owns_connection = reason != KVRC_ALREADY_CONNECTED;
    work->hConn = h;
  }
  bool owns_connection = false;
  ~Work() {
    rriFreeQueueArray(work);
    work->pSess = nullptr;
    if (work->hConn != cccNO_CONNECTION && owns_connection) {
      int32_t cc, reason;
      KVHCONN h = work->hConn;
      KVDISC(&h, &cc, &reason);
    }
    cccFreeWork(&work);
  }
  Work(const Work &) = delete;
  Work &operator=(const Work &) = delete;
  uint32_t code() const { return work->ErrorBlock.RetCode; }
  void commit() {
    int32_t cc = -1, reason = -1;
    KVCMIT(work->hConn, &cc, &reason);
    EXPECT_EQ(cc, 0) << reason;
  }
};

// A session block with its status entry and definition, standing for the
// one a session start makes.
struct FakeSession {
  RSES sess{};
  rrxSTATUS_ENTRY status{};
  rrxCHANNEL_DEF def{};
  explicit FakeSession(const std::string &channel = "TO.QM2") {
    std::memcpy(sess.EyeCatcher, "RSES", 4);
    sess.pStatus = &status;
    sess.pChannelDef = &def;
    sess.hXmitQ = rriNO_HANDLE;
    sess.LocalCCSID = sess.RemoteCCSID = 819;
    sess.RemoteEncoding = 546;
    zvo::set_field(status.ChannelName, channel);
    zvo::set_field(def.ChannelName, channel);
    std::memset(def.McaUser, ' ', 12);
    def.PutAuthority = 1;
    rrxSTATUS_SYNC(&status)->State = rriSTATE_READY;
    status.SavedState = rriSTATE_READY;
  }
  uint8_t state() const { return __atomic_load_n(&rrxSTATUS_SYNC(&status)->State, __ATOMIC_ACQUIRE); }
};

struct Got {
  int32_t cc = 0, reason = 0;
  KVMD md = KVMD_DEFAULT;
  std::vector<uint8_t> data;
};

// Gets (destructively, outside syncpoint) the next message of queue q.
inline Got get_message(KVHCONN h, const std::string &q, int32_t wait_ms = 0) {
  Got g;
  KVOD od = KVOD_DEFAULT;
  zvo::set_field(od.ObjectName, q);
  KVHOBJ o = 0;
  KVOPEN(h, &od, KVOO_INPUT_SHARED | KVOO_BROWSE, &o, &g.cc, &g.reason);
  if (g.cc == KVCC_FAILED) return g;
  KVGMO gmo = KVGMO_DEFAULT;
  gmo.Version = KVGMO_VERSION_2;
  gmo.MatchOptions = KVMO_NONE;
  gmo.Options = KVGMO_NO_SYNCPOINT | (wait_ms > 0 ? KVGMO_WAIT : 0);
  gmo.WaitInterval = wait_ms;
  g.md.Version = KVMD_VERSION_2;
  g.data.resize(1 << 20);
  int32_t len = 0;
  KVGET(h, o, &g.md, &gmo, static_cast<int32_t>(g.data.size()), g.data.data(), &len, &g.cc, &g.reason);
  g.data.resize(g.cc == KVCC_FAILED ? 0 : static_cast<size_t>(len));
  int32_t c2, r2;
  KVCLOSE(h, &o, 0, &c2, &r2);
  return g;
}

inline int32_t depth(KVHCONN h, const std::string &q) {
  KVOD od = KVOD_DEFAULT;
  zvo::set_field(od.ObjectName, q);
  KVHOBJ o = 0;
  int32_t cc, reason;
  KVOPEN(h, &od, KVOO_INQUIRE, &o, &cc, &reason);
  if (cc == KVCC_FAILED) return -1;
  int32_t sel = KVIA_CURRENT_Q_DEPTH, value = -1;
  KVINQ(h, o, 1, &sel, 1, &value, 0, nullptr, &cc, &reason);
  KVCLOSE(h, &o, 0, &cc, &reason);
  return value;
}

}  // namespace flowtest
