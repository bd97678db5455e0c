// The waits of the two threads of a pipelined session for each other: a
// token the other thread holds and the confirm event it has not posted.
// Each must end when the session ends, when the channel is stopped and
// when the thread's kill is asked for, also if the other thread never
// lets go.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <future>
#include <string>

#include "zvo/comms.h"
#include "zvo/cs.h"
#include "zvo/mca.h"

namespace {

constexpr uint32_t kEnding = 0x10009528u;

struct Session {
  RSES sess{};
  ccxCONV conv{};
  cccWORK *holder = nullptr, *waiter = nullptr;
  Session() {
    std::memcpy(sess.EyeCatcher, "RSES", 4);
    sess.pConv = &conv;
    sess.SessFlags = rriSESS_DUOW;
    EXPECT_EQ(xcsCreateThreadMutexSem(&sess.hTransferMutex, 0), 0u);
    EXPECT_EQ(xcsCreateThreadMutexSem(&sess.hConfirmMutex, 0), 0u);
    EXPECT_EQ(xcsCreateTypedEventSem(xcsIC_SYSTEM_SUBPOOL, 3, 0, &sess.ConfirmEvent), 0u);
    for (cccWORK **w : {&holder, &waiter}) {
      rrxERROR err{};
      EXPECT_EQ(cccAllocWork(&err, w), 0u);
      (*w)->pSess = &sess;
    }
  }
  ~Session() {
    for (cccWORK **w : {&holder, &waiter}) {
      (*w)->pSess = nullptr;
      cccFreeWork(w);
    }
    xcsDestroyThreadMutexSem(&sess.hTransferMutex);
    xcsDestroyThreadMutexSem(&sess.hConfirmMutex);
    xcsCloseEventSem(&sess.ConfirmEvent);
  }
};

TEST(PipelineWaits, EveryWaitForTheOtherThreadEndsOnTheSessionEndAStopOrAKill) {
  struct Wait {
    const char *what;
    std::function<uint32_t(cccWORK *)> take;  // taken by the holder, waited for by the waiter
    std::function<uint32_t(cccWORK *)> wait;
    std::function<void(cccWORK *)> give;
  } waits[] = {
      {"transfer token", [](cccWORK *w) { return rriWaitTransfer(w, 0); }, [](cccWORK *w) { return rriWaitTransfer(w, 0); },
       [](cccWORK *w) { rriReleaseTransfer(w); }},
      {"confirm token", [](cccWORK *w) { return rriWaitConfirm(w, 0); }, [](cccWORK *w) { return rriWaitConfirm(w, 0); },
       [](cccWORK *w) { rriReleaseConfirm(w); }},
      {"confirm event", [](cccWORK *) { return 0u; }, [](cccWORK *w) { return rriWaitConfirmEvent(w); },
       [](cccWORK *w) { rriPostConfirmEvent(w); }},
  };
  struct WayOut {
    const char *what;
    std::function<void(Session &)> apply;
  } ways[] = {
      {"the other thread ends the session",
       [](Session &s) { __atomic_fetch_or(&s.sess.SessFlags, rriSESS_ENDING, __ATOMIC_SEQ_CST); }},
      {"STOP CHANNEL stops the conversation",
       [](Session &s) { __atomic_fetch_or(&s.conv.ConvOptions, ccxOPT_STOP, __ATOMIC_SEQ_CST); }},
      {"the thread's kill is asked for",
       [](Session &s) { __atomic_store_n(&s.waiter->KillRequested, 1u, __ATOMIC_SEQ_CST); }},
  };
  for (const Wait &w : waits) {
    for (const WayOut &way : ways) {
      SCOPED_TRACE(std::string(w.what) + ", " + way.what);
      Session s;
      ASSERT_EQ(w.take(s.holder), 0u);
      auto waited = std::async(std::launch::async, [&] { return w.wait(s.waiter); });
      way.apply(s);
      // Bounded only so that a wait without an end fails instead of
      // hanging the suite.
      if (waited.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
        ADD_FAILURE() << "the wait did not end";
        w.give(s.holder);
      }
      EXPECT_EQ(waited.get(), kEnding);
      EXPECT_NE(s.sess.SessFlags & rriSESS_ENDING, 0) << "the other thread is not told";
      w.give(s.holder);
      // A token is given up by the thread that took it; one not taken is
      // not given.
      rriReleaseTransfer(s.waiter);
      rriReleaseConfirm(s.waiter);
    }
  }
}

}  // namespace
