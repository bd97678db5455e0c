// The channel initiator: its start throttle, the scan that retries failed
// channels and starts those that waited for an active slot, triggers, and
// the initiator program started on a real trigger message.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstring>
#include <string>
#include <vector>

#include "lib/channel/initiator.h"
#include "tests/lib/channel/control_support.h"
#include "zvo/mca.h"

namespace {

using chtest::ControlTest;
using chtest::pad;
namespace ctl = zvo::channel::ctl;

// Gives a channel name the fixed 20-byte width the control calls take, blank-filled; a longer name
// is cut.
std::string name20(const std::string &s) { return pad(s, 20); }

// Drives CheckChannelStart by itself, without a queue manager. Tests set now by hand, so whole
// intervals pass without sleeping, and both the environment variable and the engine's kept state
// must be put back, or the next test would inherit them.
class Throttle : public ::testing::Test {
 protected:
  void TearDown() override {
    ::unsetenv("KV_START_INTERVAL");
    // The variable is removed before the reset, so settings read afterwards cannot pick up this
    // test's interval.
    ctl::reset_engine();
  }
  // May be called more than once in a test. The variable has to be set before the settings are
  // read again, and the reset between them drops what earlier starts left behind.
  void interval(const char *ms) {
    ::setenv("KV_START_INTERVAL", ms, 1);
    ctl::reset_engine();
    ctl::set_performance_variables(0);
  }
};

TEST_F(Throttle, AnIntervalOfSecondsLetsOneStartThroughPerInterval) {
  interval("2500");
  // An answer of 0 lets the start through and 1 holds it back. The steps form one sequence that
  // cannot be reordered, because an answer depends on the calls before it: the start at 1000 is
  // why both calls at 1001 are held back.
  struct Step {
    int32_t at;
    int32_t answer;
  } steps[] = {{1000, 0}, {1001, 1}, {1001, 1}, {1002, 0}, {1002, 0}, {1003, 0}, {1004, 1}, {1005, 0}};
  for (const Step &s : steps) {
    now = s.at;
    EXPECT_EQ(CheckChannelStart(0), s.answer) << "at " << s.at;
  }
}

TEST_F(Throttle, AnIntervalBelowASecondAllowsThatManyStartsPerSecond) {
  interval("200");
  now = 5000;
  // 1000 ms divided by 200 ms gives five starts within second 5000, so the sixth call is refused.
  // At 5001 the allowance is fresh.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(CheckChannelStart(0), 0) << i;
  EXPECT_EQ(CheckChannelStart(0), 1);
  now = 5001;
  EXPECT_EQ(CheckChannelStart(0), 0);
  interval("0");
  // Twenty calls in the same second are four times what the interval of 200 let through, so a
  // limit left over from it would show here.
  for (int i = 0; i < 20; ++i) EXPECT_EQ(CheckChannelStart(0), 0) << "0 means no throttle";
}

TEST(ChannelStateNames, EveryStateHasItsNineCharacterName) {
  // The position in this array is the state's number, so the order matters as much as the text.
  // The trailing blanks count too, since the comparison is exact.
  const char *names[] = {"Stopped  ", "Binding  ", "Ready    ", "Closing  ", "Retry    ", "Disabled ",
                         "Request. ", "Starting ", "Paused   ", "Started  ", "Restart  "};
  for (uint32_t s = 0; s < 11; ++s) EXPECT_STREQ(ChStatus(s), names[s]);
  // 255 has a name of its own, while 42 stands for numbers that belong to no state. Both answers
  // keep the width of nine.
  EXPECT_STREQ(ChStatus(255), "No.Stat  ");
  EXPECT_STREQ(ChStatus(42), "Unknown  ");
}

// Calls the initiator's scan and trigger functions inside the test process, which holds the
// initiator entry itself, while the channels they start are real child processes. Tests prepare
// status entries with unowned(), move now, call scan(), and then poll for what the child did.
class InitiatorTest : public ControlTest {
 protected:
  void SetUp() override {
    ControlTest::SetUp();
    ::unsetenv("KV_START_INTERVAL");
    ::unsetenv("KV_CHIN_MIN_WAIT");
    ctl::reset_engine();
    // XQ is the transmission queue that def() gives a channel unless told otherwise.
    xmitq("XQ");
    ASSERT_EQ(rrxAccessStatusTable(1, work_), 0u);
    // Until another process takes it over, the entry carries the test's own process id; the last
    // test relies on that to notice the change.
    ASSERT_EQ(rriAccessInitEntry(pad(rriCHANNEL_INITQ, 48).c_str(), 1, &ie_, work_), 0u);
    // The clock starts at the real time and is then moved by assignment, so a retry interval of a
    // minute costs the test nothing.
    now = static_cast<int32_t>(::time(nullptr));
  }
  void TearDown() override {
    ::unsetenv("KV_START_INTERVAL");
    ::unsetenv("KV_CHIN_MIN_WAIT");
    ctl::reset_engine();
    // Initiator processes go before the base class sweeps up channel programs; one still running
    // could start another channel after the sweep.
    for (pid_t p : others_) ::kill(p, SIGKILL);
    ControlTest::TearDown();
  }
  // An unowned entry of a defined channel, as a channel that ended leaves it.
  rrxSTATUS_ENTRY *unowned(const rrxCHANNEL_DEF &d, uint8_t st, int32_t start_time) {
    // The call takes a pointer to non-const, so it gets a copy and the caller's definition stays
    // as it was.
    rrxCHANNEL_DEF copy = d;
    rrxSTATUS_ENTRY *e = nullptr;
    EXPECT_EQ(rriAddStatusEntry(&copy, rriADD_CHANNEL, &e, work_), 0u);
    if (e == nullptr) return nullptr;
    // Adding the entry makes this live process its owner. Without clearing the flag the entry
    // would look like a running channel rather than one that ended.
    e->EntryFlags &= static_cast<uint8_t>(~rriSF_OWNED);
    rrxSTATUS_SYNC(e)->State = e->SavedState = st;
    rrxSTATUS_SYNC(e)->StartTime = start_time;
    return e;
  }
  // Runs one scan and returns the milliseconds to wait before the next one.
  uint32_t scan() {
    uint32_t ms = 0;
    EXPECT_EQ(riiCheckChannels(work_, ie_, &ms), 0u);
    return ms;
  }
  // Reading the events removes them from the queue, so each call reports just those raised since
  // the previous read.
  std::vector<int32_t> event_reasons() {
    std::vector<int32_t> r;
    for (const chtest::Pcf &p : events()) r.push_back(p.reason);
    return r;
  }
  rriINITIATOR_ENTRY *ie_ = nullptr;
  std::vector<pid_t> others_;
};

TEST_F(InitiatorTest, ARetryingChannelIsStartedOnceItsIntervalHasPassed) {
  rrxCHANNEL_DEF d = def("RETRY1", rrxCHLTYPE_SDR);
  d.ShortRetryInterval = 60;
  define(d);
  int32_t t = now;
  rrxSTATUS_ENTRY *e = unowned(d, rriSTATE_RETRY, t);
  ASSERT_NE(e, nullptr);
  // With a start time of t and an interval of 60 the retry is due at t + 60. One second remains
  // here, which the minimum gap raises to two, hence 2000 ms and a ScanTime of now + 2.
  now = t + 59;
  EXPECT_EQ(scan(), 2000u) << "due in a second, but scans are at least two apart";
  EXPECT_EQ(state(e), rriSTATE_RETRY);
  EXPECT_EQ(ie_->ScanTime, now + 2);
  now = t + 60;
  EXPECT_EQ(scan(), 60000u) << "after a start the next scan is within a minute";
  // def() allows three short retries and this start used one of them.
  EXPECT_EQ(rrxSTATUS_SYNC(e)->ShortRetriesLeft, 2);
  EXPECT_TRUE(eventually([&] { return starts("RETRY1").size() == 1; }));
  // unowned() cleared the flag, so finding it set again shows that the child claimed the existing
  // entry.
  EXPECT_TRUE(eventually([&] { return (e->EntryFlags & rriSF_OWNED) && state(e) == rriSTATE_READY; }))
      << "the started program took its entry";
}

TEST_F(InitiatorTest, AChannelWithoutRetriesLeftIsDisabledInsteadOfStarted) {
  rrxCHANNEL_DEF d = def("SPENT", rrxCHLTYPE_SDR);
  define(d);
  // A start time this far back makes the retry overdue, leaving the spent counters as the reason
  // not to start.
  rrxSTATUS_ENTRY *e = unowned(d, rriSTATE_RETRY, now - 10000);
  // Both counters must be zero, since def() gives three short and two long retries and either kind
  // would permit another start.
  rrxSTATUS_SYNC(e)->ShortRetriesLeft = rrxSTATUS_SYNC(e)->LongRetriesLeft = 0;
  scan();
  EXPECT_EQ(state(e), rriSTATE_DISABLED);
  EXPECT_EQ(e->SavedState, rriSTATE_DISABLED);
  EXPECT_TRUE(starts("SPENT").empty());
}

TEST_F(InitiatorTest, AChannelWithoutActiveSlotWaitsAndStartsWhenOneFrees) {
  // Marks the stanza as already read, so the limits set by hand on the next lines stand instead of
  // values from qm.ini.
  work_->Config.StanzaRead = 1;
  work_->Config.MaxActiveChannelsGiven = 1;
  work_->Config.MaxActiveChannels = 1;
  rrxCHANNEL_DEF d = def("WAITER", rrxCHLTYPE_SDR);
  d.ShortRetryInterval = 1;
  define(d);
  // Started 100 seconds ago with an interval of 1, the channel became due at now - 100 + 1, which
  // is the now - 99 expected below.
  rrxSTATUS_ENTRY *e = unowned(d, rriSTATE_RETRY, now - 100);
  rrxCHANNEL_DEF busy = def("BUSY", rrxCHLTYPE_RCVR);
  rrxSTATUS_ENTRY *b = nullptr;
  ASSERT_EQ(rriAddStatusEntry(&busy, rriADD_CHANNEL, &b, work_), 0u) << "owned by this live process";
  // Discards events raised while the entries were set up, so the exact comparison below sees the
  // scan's event alone.
  events();
  scan();
  EXPECT_EQ(state(e), rriSTATE_STARTING);
  EXPECT_EQ(rrxSTATUS_SYNC(e)->StartTime, now - 99) << "waiting counts from when it became due";
  EXPECT_EQ(static_cast<rrxSTATUS_HEADER *>(work_->pStatusTable)->NumWaiting, 1);
  EXPECT_EQ(event_reasons(), (std::vector<int32_t>{rriEVT_NOT_ACTIVATED}));
  // A repeated scan must leave the waiting entry as it is: neither started nor given up.
  scan();
  EXPECT_EQ(state(e), rriSTATE_STARTING) << "still no slot";
  EXPECT_TRUE(starts("WAITER").empty());

  rrxSTATUS_SYNC(b)->State = rriSTATE_CLOSING;
  // Removing BUSY frees the only slot, which the next scan can then give to WAITER.
  ASSERT_EQ(rriDeleteStatusEntry(b, work_), 0u);
  scan();
  EXPECT_EQ(state(e), rriSTATE_STARTED);
  auto reasons = event_reasons();
  ASSERT_FALSE(reasons.empty());
  // Only the first reason is checked, because further events may follow once the channel is
  // started.
  EXPECT_EQ(reasons[0], rriEVT_ACTIVATED);
  EXPECT_TRUE(eventually([&] { return starts("WAITER").size() == 1; }));
}

TEST_F(InitiatorTest, AClaimWithoutActiveSlotRaisesTheNotActivatedEvent) {
  work_->Config.StanzaRead = 1;
  work_->Config.MaxActiveChannelsGiven = 1;
  work_->Config.MaxActiveChannels = 1;
  rrxCHANNEL_DEF a = def("FIRST", rrxCHLTYPE_SDR), b = def("SECOND", rrxCHLTYPE_SDR);
  rrxSTATUS_ENTRY *e = nullptr;
  // FIRST takes the only slot, so the claim for SECOND below must fail with an error code as well
  // as raise an event.
  ASSERT_EQ(rriAddStatusEntry(&a, rriADD_CHANNEL, &e, work_), 0u);
  events();
  EXPECT_EQ(rriAddStatusEntry(&b, rriADD_CHANNEL, &e, work_), 0x20009573u);
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].reason, rriEVT_NOT_ACTIVATED);
  // The event carries the channel name and the queue name without trailing blanks, so the exact
  // comparison uses the short forms.
  EXPECT_EQ(ev[0].find(3501)->text, "SECOND");
  EXPECT_EQ(ev[0].find(3505)->text, "XQ");
}

TEST_F(InitiatorTest, AStartedChannelWhoseProcessVanishedIsStartedAgainAfterAMinute) {
  rrxCHANNEL_DEF d = def("VANISHED", rrxCHLTYPE_SDR);
  define(d);
  // A child that has exited and been waited for yields a process id that no longer runs.
  pid_t gone = chtest::start_child([] { return 0; });
  chtest::wait_child(gone);
  // At 59 seconds the entry is still left alone; moving now by one second reaches the full minute
  // and the scan starts the channel again.
  rrxSTATUS_ENTRY *e = unowned(d, rriSTATE_STARTED, now - 59);
  rrxSTATUS_SYNC(e)->OwnerPid = gone;
  scan();
  EXPECT_TRUE(starts("VANISHED").empty());
  now += 1;
  scan();
  EXPECT_TRUE(eventually([&] { return starts("VANISHED").size() == 1; }));

  // One whose process still runs is left to claim its entry.
  rrxCHANNEL_DEF d2 = def("SLOW", rrxCHLTYPE_SDR);
  define(d2);
  // Two minutes is well past the limit, so the live process id set on the next line is what holds
  // the restart back.
  rrxSTATUS_ENTRY *e2 = unowned(d2, rriSTATE_STARTED, now - 120);
  rrxSTATUS_SYNC(e2)->OwnerPid = ::getpid();
  scan();
  EXPECT_TRUE(starts("SLOW").empty());
  EXPECT_EQ(state(e2), rriSTATE_STARTED);
}

TEST_F(InitiatorTest, TheWaitBetweenScansIsBoundedByTheSettings) {
  work_->Config.StanzaRead = 1;
  work_->Config.ChinitDiscint = 5;
  ::setenv("KV_CHIN_MIN_WAIT", "100", 1);
  // The longest wait of 5 seconds caps the result at 5000 ms, and the minimum of 100 does not lift
  // it.
  EXPECT_EQ(scan(), 5000u);
  // Settings are kept once a scan has read them, so the new minimum needs a reset to take effect.
  ctl::reset_engine();
  ::setenv("KV_CHIN_MIN_WAIT", "3", 1);
  work_->Config.ChinitDiscint = 600;
  EXPECT_EQ(scan(), 600000u) << "nothing due: the longest wait";
}

// Builds a trigger message whose fields are blank-filled to full width with no terminating null.
// Data left empty becomes all blanks, which leaves the queue name as the only way to find a
// channel.
KVTM trigger_for(const std::string &queue, const std::string &trigdata = "", const std::string &userdata = "") {
  KVTM tm = KVTM_DEFAULT;
  std::memcpy(tm.QName, pad(queue, 48).data(), 48);
  std::memcpy(tm.TriggerData, pad(trigdata, 64).data(), 64);
  std::memcpy(tm.UserData, pad(userdata, 128).data(), 128);
  return tm;
}

TEST_F(InitiatorTest, ATriggerStartsTheChannelItNamesOrTheFirstThatServesTheQueue) {
  define(def("AAA.STOPPED", rrxCHLTYPE_SDR));
  define(def("BBB.SERVES", rrxCHLTYPE_SDR));
  // NAMED serves a different queue, so a trigger for XQ can reach it only through its name.
  define(def("NAMED", rrxCHLTYPE_SDR, "OTHER.XQ"));
  // The first channel of the queue in file order is stopped.
  ASSERT_EQ(rrxStopChannel(name20("AAA.STOPPED").c_str(), 0, rriSTOP_QUIESCE, nullptr, 0, work_, nullptr), 0u);
  // Makes sure XQ can be read whatever the stop did to it, so that a failed start cannot be blamed
  // on the queue.
  ASSERT_EQ(kvqm({"alter", "QM1", "XQ", "GET(ENABLED)"}), 0);

  KVTM by_queue = trigger_for("XQ");
  ASSERT_EQ(riiTriggerMessage(work_, 0, &by_queue), 0u) << std::hex << work_->ErrorBlock.RetCode;
  EXPECT_TRUE(eventually([&] { return starts("BBB.SERVES").size() == 1; }));
  EXPECT_TRUE(starts("AAA.STOPPED").empty());

  // Both fields name a channel here, and the user data wins over the trigger data.
  KVTM by_user = trigger_for("XQ", "BBB.SERVES", "NAMED");
  ASSERT_EQ(riiTriggerMessage(work_, 0, &by_user), 0u);
  EXPECT_TRUE(eventually([&] { return starts("NAMED").size() == 1; }));
  rrxSTATUS_ENTRY *e = entry("NAMED");
  ASSERT_NE(e, nullptr);

  // The refusal below needs a channel that is really running; until the child owns its entry the
  // outcome would depend on timing.
  ASSERT_TRUE(eventually([&] { return (entry("BBB.SERVES")->EntryFlags & rriSF_OWNED) != 0; }));
  KVTM by_data = trigger_for("XQ", "BBB.SERVES");
  EXPECT_EQ(riiTriggerMessage(work_, 0, &by_data), 0x20009514u) << "running already";
  EXPECT_EQ(work_->ErrorBlock.RetCode, 0u) << "and nothing recorded";

  KVTM nobody = trigger_for("NOBODY.XQ");
  EXPECT_EQ(riiTriggerMessage(work_, 0, &nobody), 0x20009539u);
  // The error names the queue for which no channel was found; nine characters are compared,
  // leaving out any padding.
  EXPECT_EQ(std::string(work_->ErrorBlock.Comment1, 9), "NOBODY.XQ");
}

TEST_F(InitiatorTest, AThrottledTriggerLeavesTheChannelToTheNextScan) {
  ::setenv("KV_START_INTERVAL", "5000", 1);
  scan();  // reads the settings
  define(def("FIRST", rrxCHLTYPE_SDR));
  xmitq("XQ2");
  define(def("SECOND", rrxCHLTYPE_SDR, "XQ2"));
  KVTM a = trigger_for("XQ", "FIRST"), b = trigger_for("XQ2", "SECOND");
  ASSERT_EQ(riiTriggerMessage(work_, 0, &a), 0u);
  // The second trigger in the same second is over the limit, yet it still returns 0: the channel
  // is marked for restart instead of reported as failed.
  ASSERT_EQ(riiTriggerMessage(work_, 0, &b), 0u);
  rrxSTATUS_ENTRY *e = entry("SECOND");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(state(e), rriSTATE_RESTART);
  // Five seconds equal the interval of 5000 ms, so the scan may start the channel that was put
  // off.
  now += 5;
  scan();
  EXPECT_EQ(state(e), rriSTATE_STARTED);
  EXPECT_TRUE(eventually([&] { return starts("SECOND").size() == 1; }));
  EXPECT_TRUE(eventually([&] { return starts("FIRST").size() == 1; }));
}

// Everything the common services wrote to the error logs under the root.
std::string all_logs(const std::string &root) {
  std::string all;
  std::error_code ec;
  // With an error code passed in, a root that cannot be opened gives an empty result instead of an
  // exception. The order of the files is unspecified, so callers should only search the text.
  for (auto &f : std::filesystem::recursive_directory_iterator(root, ec)) {
    if (!f.is_regular_file() || f.path().filename().string().rfind("DZOERR", 0) != 0) continue;
    std::ifstream in(f.path());
    all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return all;
}

TEST_F(InitiatorTest, ACompletionMessageOfAFailedChannelIsShown) {
  rriCOMP_MSG m{};
  std::memcpy(m.ChannelName, pad("ENDED.CHL", 20).data(), 20);
  std::memset(m.MsgNumber, ' ', sizeof m.MsgNumber);
  std::memcpy(m.ProgramInfo, pad("runkvchl 4242", 30).data(), 30);
  // The error block's code 0x20009206 is what appears in the log as DZO9206.
  rrxError(&m.ErrorBlock, 0x20009206, 0, 0, rrxLEN_STRING, "partner.example", 0, nullptr, 0, nullptr);
  KVMD md = KVMD_DEFAULT;
  md.Feedback = rriCOMP_FEEDBACK_NORMAL;
  EXPECT_EQ(riiCompletionMessage(work_, &md, &m), 0u);
  // This check has to come before the failing case, because the logs accumulate and would contain
  // the name from then on.
  EXPECT_EQ(all_logs(qm_.root()).find("ENDED.CHL"), std::string::npos) << "a normal end is not shown";
  md.Feedback = rriCOMP_FEEDBACK_NO_RETRY;
  riiCompletionMessage(work_, &md, &m);
  std::string logs = all_logs(qm_.root());
  EXPECT_NE(logs.find("DZO9206"), std::string::npos) << logs;
  EXPECT_NE(logs.find("DZO9999"), std::string::npos) << logs;
  EXPECT_NE(logs.find("ENDED.CHL"), std::string::npos) << logs;
}

TEST_F(InitiatorTest, TheInitiatorProgramStartsAChannelOnARealTriggerMessage) {
  // The first message on the empty queue raises the trigger, and TRIGDATA names the channel the
  // initiator is to start.
  ASSERT_EQ(kvqm({"define", "QM1", "qlocal", "TRIG.XQ", "USAGE(XMITQ)", "TRIGGER(YES)", "TRIGTYPE(FIRST)",
                  "INITQ(SYSTEM.CHANNEL.INITQ)", "TRIGDATA(TRIGGERED)"}),
            0);
  define(def("TRIGGERED", rrxCHLTYPE_SDR, "TRIG.XQ"));
  // The program takes the queue's initiator entry over from the test.
  ASSERT_EQ(rrxStartChannelInitiator(pad(rriCHANNEL_INITQ, 48).c_str(), work_), 0u)
      << std::hex << work_->ErrorBlock.RetCode;
  rriINITIATOR_ENTRY *running = nullptr;
  ASSERT_TRUE(eventually([&] {
    return rriAccessInitEntry(pad(rriCHANNEL_INITQ, 48).c_str(), 0, &running, work_) == 0 &&
           running->Pid != static_cast<uint32_t>(::getpid());
  }));
  // Remembered for TearDown, as the search for channel programs would not find the initiator.
  others_.push_back(static_cast<pid_t>(running->Pid));
  // A second initiator of the same queue is refused.
  EXPECT_EQ(rrxStartChannelInitiator(pad(rriCHANNEL_INITQ, 48).c_str(), work_), 0x20009509u);
  // Clears the error left by the expected refusal so that it does not carry over into later calls.
  work_->ErrorBlock = rrxERROR{};

  ASSERT_EQ(kvqm({"put", "QM1", "TRIG.XQ", "hello"}), 0);
  ASSERT_TRUE(eventually([&] { return starts("TRIGGERED").size() == 1; }));
  EXPECT_TRUE(eventually([&] {
    rrxSTATUS_ENTRY *e = entry("TRIGGERED");
    return e != nullptr && (e->EntryFlags & rriSF_OWNED) != 0;
  }));
}

}  // namespace
