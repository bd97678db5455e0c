// Gets that bring the next messages with them: a run of gets of the same
// selection is answered from what the first brought, and what the client
// did not hand out is on the queue again, where it was, whatever ends the
// run: a commit, a backout, any other call, the client's death.
#include <signal.h>
#include <unistd.h>

#include <future>
#include <set>
#include <thread>

#include "tests/platform/qm/qm_helpers.h"
#include "tests/support/qm_fixture.h"
#include "zvo/lpi.h"

namespace zvo::test {
namespace {

// A descriptor matching message "m<i>" by its id.
KVMD id_of(int i) {
  KVMD md = KVMD_DEFAULT;
  fill(reinterpret_cast<char *>(md.MsgId), sizeof md.MsgId, "m" + std::to_string(i));
  return md;
}

class Brought : public ::testing::Test {
 protected:
  void SetUp() override {
    qm_ = std::make_unique<QueueManagerProcess>("QMF");
    std::string out;
    ASSERT_EQ(qm_->kvqm({"define", "QMF", "qlocal", "Q1"}, &out), 0) << out;
  }
  // Messages "m0".."m<n-1>", persistent or not.
  void load(int n, bool persistent) {
    Conn c("QMF");
    KVHOBJ o = c.open("Q1", KVOO_OUTPUT);
    for (int i = 0; i < n; ++i) {
      KVMD md = id_of(i);
      md.Persistence = persistent ? KVPER_PERSISTENT : KVPER_NOT_PERSISTENT;
      ASSERT_EQ(c.put(o, "m" + std::to_string(i), KVPMO_NO_SYNCPOINT, &md).cc, KVCC_OK);
    }
  }
  // What is on the queue, in order, with each message's backout count.
  std::vector<std::pair<std::string, int32_t>> browse() {
    Conn c("QMF");
    KVHOBJ o = c.open("Q1", KVOO_BROWSE);
    std::vector<std::pair<std::string, int32_t>> all;
    for (int32_t opt = KVGMO_BROWSE_FIRST;; opt = KVGMO_BROWSE_NEXT) {
      auto g = c.get(o, opt | KVGMO_NO_SYNCPOINT);
      if (g.cc != KVCC_OK) break;
      all.emplace_back(g.data, g.md.BackoutCount);
    }
    return all;
  }
  void clear() {
    Conn c("QMF");
    KVHOBJ o = c.open("Q1", KVOO_INPUT_SHARED);
    while (c.get(o).cc == KVCC_OK) {
    }
  }
  std::unique_ptr<QueueManagerProcess> qm_;
};

using Listing = std::vector<std::pair<std::string, int32_t>>;

Listing listing(int from, int to, int32_t backouts = 0) {
  Listing l;
  for (int i = from; i < to; ++i) l.emplace_back("m" + std::to_string(i), backouts);
  return l;
}

Listing operator+(Listing a, const Listing &b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A run of three gets teaches the connection to bring two with the next
// run's first get; the second is handed out from what came, and then the
// run ends in each way a client ends it.
TEST_F(Brought, WhatWasNotHandedOutIsBackInPlaceHoweverTheRunEnds) {
  struct Case {
    const char *ending;
    Listing after;  // on the queue once the run has ended
  };
  const Case cases[] = {
      {"commit", listing(5, 10)},
      {"backout", listing(3, 5, 1) + listing(5, 10)},
      {"other call", listing(5, 6, 1) + listing(6, 10)},  // then backed out once, then committed
      {"disconnect", listing(5, 10)},  // which commits
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.ending);
    load(10, true);
    {
      Conn c("QMF");
      KVHOBJ o = c.open("Q1", KVOO_INPUT_EXCLUSIVE);
      for (int i = 0; i < 3; ++i) ASSERT_EQ(c.get(o, KVGMO_SYNCPOINT).data, "m" + std::to_string(i));
      ASSERT_EQ(c.commit().cc, KVCC_OK);
      EXPECT_EQ(c.get(o, KVGMO_SYNCPOINT).data, "m3");
      // Too small a buffer leaves the next message where it is, as the
      // server would.
      auto small = c.get(o, KVGMO_SYNCPOINT, 1);
      EXPECT_RESULT(small, KVCC_WARNING, KVRC_TRUNCATED_MSG_FAILED);
      EXPECT_EQ(small.length, 2);
      EXPECT_EQ(c.get(o, KVGMO_SYNCPOINT).data, "m4");
      // Neither another getter nor a browser sees a message twice.
      std::thread([] {
        Conn other("QMF");
        KVHOBJ oo = other.open("Q1", KVOO_BROWSE);
        EXPECT_EQ(other.get(oo, KVGMO_BROWSE_FIRST).data, "m6");
      }).join();
      std::string ending = k.ending;
      if (ending == "commit") {
        EXPECT_RESULT(c.commit(), KVCC_OK, KVRC_NONE);
      } else if (ending == "backout") {
        EXPECT_EQ(c.backout().cc, KVCC_OK);
      } else if (ending == "other call") {
        // The depth counts what the unit of work holds and what was
        // brought, once each.
        EXPECT_EQ(c.depth("Q1"), 7);
        EXPECT_EQ(c.get(o, KVGMO_SYNCPOINT).data, "m5");
        EXPECT_EQ(c.backout().cc, KVCC_OK);
        EXPECT_EQ(c.get(o, KVGMO_SYNCPOINT).data, "m3");
        EXPECT_EQ(c.get(o, KVGMO_SYNCPOINT).data, "m4");
        EXPECT_EQ(c.commit().cc, KVCC_OK);
      }
    }
    EXPECT_EQ(browse(), k.after);
    clear();
  }
}

// A client killed while it holds messages its get brought: those it handed
// out are in its unit of work (backed out) or gone (got outside syncpoint),
// the rest are on the queue at once, in order, never counted as backed out.
TEST_F(Brought, AKilledClientLosesNorDuplicatesWhatItsGetsBrought) {
  struct Case {
    const char *name;
    bool persistent;
    int32_t options;
    Listing after;
  };
  const Case cases[] = {
      // Backed out once before the kill, once by it.
      {"under syncpoint", true, KVGMO_SYNCPOINT, listing(0, 5, 2) + listing(5, 10)},
      // Outside syncpoint a run has no end but the next other call: each
      // get brings as many as the run has had (0, 1, then 3).
      {"outside syncpoint", false, KVGMO_NO_SYNCPOINT, listing(4, 10)},
  };
  for (const auto &k : cases) {
    SCOPED_TRACE(k.name);
    load(10, k.persistent);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = child([&] {
      Conn c("QMF");
      KVHOBJ o = c.open("Q1", KVOO_INPUT_EXCLUSIVE);
      std::string got;
      if (k.options & KVGMO_SYNCPOINT) {
        // Taught to bring four with the first get of the next run.
        for (int i = 0; i < 5; ++i) c.get(o, k.options);
        c.backout();
        for (int i = 0; i < 5; ++i) got += c.get(o, k.options).data;
        write_line(ready[1], got == "m0m1m2m3m4" ? "held" : got);
      } else {
        for (int i = 0; i < 4; ++i) got += c.get(o, k.options).data;
        write_line(ready[1], got == "m0m1m2m3" ? "held" : got);
      }
      ::pause();
      return 0;
    });
    EXPECT_EQ(read_line(ready[0]), "held");
    ::kill(pid, SIGKILL);
    EXPECT_EQ(wait_child(pid), -SIGKILL);
    ::close(ready[0]);
    ::close(ready[1]);
    // The server has seen the end of the connection once the first message
    // the client did not keep can be browsed.
    {
      Conn c("QMF");
      KVHOBJ o = c.open("Q1", KVOO_BROWSE);
      KVMD first = id_of(std::stoi(k.after.front().first.substr(1)));
      EXPECT_EQ(c.get(o, KVGMO_BROWSE_FIRST | KVGMO_WAIT, 4096, &first, 120000).data, k.after.front().first);
    }
    EXPECT_EQ(browse(), k.after);
    clear();
  }
}

// Getters that take turns on one queue see it in order: while another
// handle is open for input, a get brings nothing.
TEST_F(Brought, GettersTakingTurnsSeeTheQueueInOrder) {
  load(10, false);
  Conn c("QMF");
  KVHOBJ o = c.open("Q1", KVOO_INPUT_SHARED);
  for (int i = 0; i < 3; ++i) c.get(o, KVGMO_SYNCPOINT);
  c.commit();
  std::promise<void> opened, turn;
  std::thread other([&] {
    Conn d("QMF");
    KVHOBJ oo = d.open("Q1", KVOO_INPUT_SHARED);
    opened.set_value();
    turn.get_future().wait();
    EXPECT_EQ(d.get(oo).data, "m4");
  });
  opened.get_future().wait();
  EXPECT_EQ(c.get(o, KVGMO_SYNCPOINT).data, "m3");
  turn.set_value();
  other.join();
  c.commit();
}

// Getters that say they take turns do bring messages, and what one did not
// take is back in place once it makes any other call, before the other
// one's turn.
TEST_F(Brought, GettersThatSayTheyTakeTurnsBringAndGiveBackBeforeTheOthersTurn) {
  load(10, false);
  const int32_t turns = KVOO_INPUT_SHARED | LPI_OO_GETTERS_TAKE_TURNS;
  Conn c("QMF");
  KVHOBJ o = c.open("Q1", turns);
  for (int i = 0; i < 3; ++i) c.get(o, KVGMO_SYNCPOINT);
  c.commit();
  EXPECT_EQ(c.get(o, KVGMO_SYNCPOINT).data, "m3");
  // Each connection of its own thread.
  auto first_got = [](int32_t options, int32_t get_options) {
    std::string data;
    std::thread([&] {
      Conn d("QMF");
      data = d.get(d.open("Q1", options), get_options).data;
    }).join();
    return data;
  };
  EXPECT_EQ(first_got(KVOO_BROWSE, KVGMO_BROWSE_FIRST), "m6");  // m4 and m5 came with m3
  EXPECT_EQ(c.get(o, KVGMO_SYNCPOINT).data, "m4");
  EXPECT_EQ(c.depth("Q1"), 7);
  EXPECT_EQ(first_got(KVOO_BROWSE, KVGMO_BROWSE_FIRST), "m5");
  EXPECT_EQ(first_got(turns, KVGMO_NO_SYNCPOINT), "m5");
  c.commit();
}

// A getter that opens the queue after another's get has brought messages
// still gets the next one in order: only a handle that has the queue to
// itself brings any.
TEST_F(Brought, AGetterOpeningLaterStillSeesTheQueueInOrder) {
  load(10, false);
  Conn c("QMF");
  KVHOBJ o = c.open("Q1", KVOO_INPUT_SHARED);
  for (int i = 0; i < 3; ++i) c.get(o, KVGMO_SYNCPOINT);
  c.commit();
  EXPECT_EQ(c.get(o, KVGMO_SYNCPOINT).data, "m3");
  std::thread other([&] {
    Conn d("QMF");
    KVHOBJ oo = d.open("Q1", KVOO_INPUT_SHARED);
    EXPECT_EQ(d.get(oo).data, "m4");
  });
  other.join();
  EXPECT_EQ(c.get(o, KVGMO_SYNCPOINT).data, "m5");
  c.commit();
}

// Two connections draining one queue in runs never get one message twice
// nor miss one.
TEST_F(Brought, TwoDrainersGetEachMessageOnce) {
  constexpr int kMessages = 600;
  load(kMessages, false);
  std::vector<std::string> got[2];
  auto drain = [&](std::vector<std::string> &mine, int run) {
    Conn c("QMF");
    KVHOBJ o = c.open("Q1", KVOO_INPUT_SHARED);
    for (;;) {
      int n = 0;
      for (; n < run; ++n) {
        auto g = c.get(o, KVGMO_SYNCPOINT);
        if (g.cc != KVCC_OK) break;
        mine.push_back(g.data);
      }
      c.commit();
      if (n < run) return;
    }
  };
  std::thread a(drain, std::ref(got[0]), 7), b(drain, std::ref(got[1]), 13);
  a.join();
  b.join();
  std::set<std::string> all;
  for (const auto &v : got)
    for (const auto &d : v) EXPECT_TRUE(all.insert(d).second) << d << " twice";
  EXPECT_EQ(all.size(), static_cast<size_t>(kMessages));
  Conn c("QMF");
  EXPECT_EQ(c.depth("Q1"), 0);
}

}  // namespace
}  // namespace zvo::test
