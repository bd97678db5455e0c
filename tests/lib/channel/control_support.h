// Fixtures of the channel-control tests: a running queue manager, a program
// directory whose "runkvchl" is the test channel program, channel
// definitions, the status table seen from the test, and the structured
// messages read back from their queues.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "lib/channel/channel_def.h"
#include "lib/common/fields.h"
#include "tests/lib/channel/test_support.h"
#include "tests/support/qm_fixture.h"
#include "zvo/channel.h"
#include "zvo/comms.h"
#include "zvo/cs.h"
#include "zvo/kv.h"

namespace chtest {

// One parameter of a structured message.
struct Parm {
  // What value holds depends on the type: the number itself for an integer, the count of strings
  // for a string list. For other types it stays 0.
  int32_t type = 0, id = 0, value = 0;
  std::string text;
};

// The result of parse_pcf(). When parsing stops early the fields read so far remain, so check
// well_formed before trusting the parameters.
struct Pcf {
  int32_t type = 0, length = 0, version = 0, command = 0, seq = 0, control = 0, cc = 0, reason = 0, count = 0;
  std::vector<Parm> parms;
  size_t bytes = 0;
  bool well_formed = false;
  // Returns the first parameter with this id, or null. The pointer refers into parms and is valid
  // only as long as this object lives unchanged.
  const Parm *find(int32_t id) const {
    for (const Parm &p : parms)
      if (p.id == id) return &p;
    return nullptr;
  }
  // Ids in message order with duplicates kept, so a test can compare the exact sequence.
  std::vector<int32_t> ids() const {
    std::vector<int32_t> v;
    for (const Parm &p : parms) v.push_back(p.id);
    return v;
  }
};

// Copies the bytes because a string gives no alignment for a direct read. The offset is not
// checked here; the caller must ensure that four bytes follow it.
inline int32_t word(const std::string &b, size_t off) {
  int32_t v = 0;
  std::memcpy(&v, b.data() + off, 4);
  return v;
}

// Parses a structured message by its documented layout, checking every
// length against the message.
inline Pcf parse_pcf(const std::string &b) {
  Pcf p;
  p.bytes = b.size();
  // The fixed header is nine words of four bytes, 36 in all. Anything shorter is returned with
  // only its size set.
  if (b.size() < 36) return p;
  p.type = word(b, 0);
  p.length = word(b, 4);
  p.version = word(b, 8);
  p.command = word(b, 12);
  p.seq = word(b, 16);
  p.control = word(b, 20);
  p.cc = word(b, 24);
  p.reason = word(b, 28);
  p.count = word(b, 32);
  // Parameters begin where the header's own length field says, not at a fixed 36.
  size_t off = static_cast<size_t>(p.length);
  for (int32_t i = 0; i < p.count; ++i) {
    if (off + 16 > b.size()) return p;
    Parm q;
    q.type = word(b, off);
    int32_t len = word(b, off + 4);
    q.id = word(b, off + 8);
    // Checks the length before it is used to advance: at least 16 bytes, inside the message and a
    // multiple of four.
    if (len < 16 || off + static_cast<size_t>(len) > b.size() || len % 4 != 0) return p;
    if (q.type == rriPCF_INTEGER) {
      if (len != 16) return p;
      q.value = word(b, off + 12);
    } else if (q.type == rriPCF_STRING) {
      int32_t sl = word(b, off + 16);
      // The length must be 20 bytes plus the text, rounded up to a multiple of four. A text of 6
      // gives 26, so the parameter is 28 bytes long and the loop below requires its last two bytes
      // to be null.
      if (sl < 0 || static_cast<size_t>(len) != ((20u + static_cast<size_t>(sl) + 3) & ~size_t{3})) return p;
      q.text = b.substr(off + 20, static_cast<size_t>(sl));
      for (size_t k = off + 20 + static_cast<size_t>(sl); k < off + static_cast<size_t>(len); ++k)
        if (b[k] != '\0') return p;
    } else if (q.type == rriPCF_STRING_LIST) {
      int32_t count = word(b, off + 16), sl = word(b, off + 20);
      q.value = count;
      // Only the first string of a list is kept, enough to recognise it; value tells how many
      // there were.
      if (count > 0) q.text = b.substr(off + 24, static_cast<size_t>(sl));
    }
    p.parms.push_back(q);
    off += static_cast<size_t>(len);
  }
  // Bytes left over after the last parameter make the message malformed as well.
  p.well_formed = off == b.size();
  return p;
}

// A message got from a queue, with its descriptor.
struct Got {
  KVMD md{};
  std::string data;
};

// Cuts or blank-fills to exactly n characters, so callers can copy n bytes out of the result. For
// example, pad("QM1", 5) gives QM1 followed by two blanks.
inline std::string pad(const std::string &s, size_t n) {
  std::string r = s.substr(0, n);
  r.resize(n, ' ');
  return r;
}

// Runs each test against its own queue manager and a private installation directory in which only
// runkvchl is replaced. Tests store definitions with define(), act through work_, and observe the
// outcome in the status table, in the fake program's log files and on the queues.
class ControlTest : public ::testing::Test {
 public:
  // The buffer a definition is read into.
  struct DefRead {
    rrxCHANNEL_DEF def;
    char lists[8];
  };

 protected:
  void SetUp() override {
    ::setenv("KVNOSTANZACACHE", "1", 1);
    ::unsetenv("KVCHLEV50");
    ::unsetenv("FAKE_CHANNEL_IGNORE_STOP");
    const char *old = std::getenv("KVZ_INSTALL");
    // The value is copied at once, because setting the variable later may invalidate the pointer
    // getenv returned.
    if (old != nullptr) old_install_ = old, had_install_ = true;
    install_ = qm_.root() + "/inst";
    std::filesystem::create_directories(install_ + "/bin");
    std::filesystem::create_symlink(CHANNEL_FAKE_PROGRAM, install_ + "/bin/runkvchl");
    if (had_install_) {
      // Everything else of the installation stays what it is.
      std::filesystem::create_symlink(old_install_ + "/lib", install_ + "/lib");
      std::error_code ec;
      for (auto &f : std::filesystem::directory_iterator(old_install_ + "/bin", ec)) {
        std::string n = f.path().filename().string();
        // The fake program already has this name in the directory, so the real one is passed over.
        if (n != "runkvchl") std::filesystem::create_symlink(f.path(), install_ + "/bin/" + n, ec);
      }
    }
    ::setenv("KVZ_INSTALL", install_.c_str(), 1);
    // Appended before the work is made and connected, so that they find the stanza in place.
    std::ofstream(qm_.root() + "/qmgrs/QM1/qm.ini", std::ios::app) << "CHANNELS:\n  MaxChannels=20\n";
    work_ = works_.make();
    connect(work_);
  }
  void TearDown() override {
    // Order matters here: the channel programs are killed while their logs still exist, and the
    // work is disconnected before works_ releases it.
    kill_channels();
    disconnect(work_);
    works_.release();
    if (had_install_)
      ::setenv("KVZ_INSTALL", old_install_.c_str(), 1);
    else
      ::unsetenv("KVZ_INSTALL");
  }

  // A warning still counts as connected. On failure the assertion leaves only this function, so
  // the caller carries on with hConn unchanged.
  static void connect(cccWORK *w) {
    KVHCONN h = KVHC_UNUSABLE_HCONN;
    int32_t cc = 0, reason = 0;
    zrtKVCONN(w->QMName, &h, &cc, &reason);
    ASSERT_NE(cc, KVCC_FAILED) << reason;
    w->hConn = h;
  }

  // Does nothing for a null or already disconnected work, so it may be called again.
  static void disconnect(cccWORK *w) {
    if (w == nullptr || w->hConn == cccNO_CONNECTION) return;
    KVHCONN h = w->hConn;
    int32_t cc = 0, reason = 0;
    KVDISC(&h, &cc, &reason);
    w->hConn = cccNO_CONNECTION;
  }

  // Stops and starts the queue manager; the test's work is made anew.
  void restart_qm() {
    // Afterwards work_ is a different object, so pointers to the old work must be fetched anew.
    disconnect(work_);
    works_.release();
    qm_.stop(false);
    qm_.start();
    work_ = works_.make();
    connect(work_);
  }


  int kvqm(const std::vector<std::string> &args) { return qm_.kvqm(args); }

  void xmitq(const std::string &name) {
    ASSERT_EQ(kvqm({"define", "QM1", "qlocal", name, "USAGE(XMITQ)"}), 0);
  }

  // Only builds the definition; it reaches the channel file through define(). The tests count on
  // the three short and two long retries set here.
  rrxCHANNEL_DEF def(const std::string &name, int32_t type, const std::string &xq = "XQ",
                     const std::string &conname = "localhost(1)") {
    rrxCHANNEL_DEF d = zvo::channel::default_channel_def();
    zvo::set_field(d.ChannelName, name);
    d.ChlType = type;
    zvo::set_field(d.XmitQ, xq);
    zvo::set_field(d.ConName, conname);
    d.TransportType = rrxTRPTYPE_TCP;
    d.MCAType = rrxMCATYPE_PROCESS;
    d.ShortRetryCount = 3;
    d.LongRetryCount = 2;
    return d;
  }

  // Taken by value, because the write wants a pointer to non-const and the caller's copy should
  // stay untouched.
  void define(rrxCHANNEL_DEF d) {
    rrxCHANNEL_FILE_HANDLE *f = nullptr;
    ASSERT_EQ(rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &f, work_), 0u) << std::hex << work_->ErrorBlock.RetCode;
    ASSERT_EQ(rrxWriteChannelDef(f, &d, work_), 0u) << std::hex << work_->ErrorBlock.RetCode;
    rrxCloseChannelDef(f, work_);
  }

  // Every status entry of the channel, in table order.
  std::vector<rrxSTATUS_ENTRY *> entries(const std::string &name) {
    std::vector<rrxSTATUS_ENTRY *> out;
    // Attaches to the status table on first use. If that fails the list is empty, which looks the
    // same as a channel without entries.
    if (work_->pStatusTable == nullptr && rrxAccessStatusTable(0, work_) != 0) return out;
    auto *h = static_cast<rrxSTATUS_HEADER *>(work_->pStatusTable);
    auto *base = reinterpret_cast<unsigned char *>(h);
    std::string key = pad(name, 20);
    // Offsets count from the start of the header, and the bound leaves out an entry that would not
    // fit completely before EndEntry.
    for (uint32_t off = h->FirstEntry; off + rrxSTATUS_ENTRY_LENGTH <= h->EndEntry; off += rrxSTATUS_ENTRY_LENGTH) {
      auto *e = reinterpret_cast<rrxSTATUS_ENTRY *>(base + off);
      // Other processes change this table, so InUse is loaded with acquire order before the name
      // is read.
      if (__atomic_load_n(&e->InUse, __ATOMIC_ACQUIRE) != 0 && std::memcmp(e->ChannelName, key.data(), 20) == 0)
        out.push_back(e);
    }
    return out;
  }
  // The first entry in table order, or null if the channel has none; further entries are ignored.
  rrxSTATUS_ENTRY *entry(const std::string &name) {
    auto v = entries(name);
    return v.empty() ? nullptr : v.front();
  }
  static uint8_t state(const rrxSTATUS_ENTRY *e) { return rrxSTATUS_SYNC(const_cast<rrxSTATUS_ENTRY *>(e))->State; }

  // Polls cond every 50 ms, at most limit_s seconds; true once it holds.
  static bool eventually(const std::function<bool()> &cond, int limit_s = 60) {
    // At the default limit this is 60 * 20 = 1200 polls of 50 ms. Time spent in cond itself comes
    // on top.
    for (int i = 0; i < limit_s * 20; ++i) {
      if (cond()) return true;
      ::usleep(50000);
    }
    // One last look, since the condition may have come true during the final sleep.
    return cond();
  }

  // The command lines the test channel program was started with.
  std::vector<std::string> starts(const std::string &name) const {
    // A channel that never started has no log file, which gives an empty list. Each start adds one
    // line, so the size is the number of starts.
    std::vector<std::string> out;
    std::ifstream in(qm_.root() + "/chl." + name + ".log");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The process id comes first in a log line. A line without a leading number gives 0, which
  // callers must not pass to kill.
  static pid_t pid_of(const std::string &line) { return static_cast<pid_t>(std::atoi(line.c_str())); }
  // Signal 0 delivers nothing and only tests for existence. The check on pid matters because 0 and
  // negative values address process groups.
  static bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

  // Every channel program this test started: those that wrote their line,
  // and those still starting, found by the test's own program path.
  void kill_channels() {
    std::error_code ec;
    std::string program = install_ + "/bin/runkvchl";
    for (auto &d : std::filesystem::directory_iterator("/proc", ec)) {
      std::string n = d.path().filename().string();
      // Only the entries of /proc made up entirely of digits are processes.
      if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream cmd(d.path() / "cmdline");
      std::string argv0;
      // Arguments in cmdline are separated by nulls, so this reads just the program path. It lies
      // under this test's own root, which spares the channels of tests running alongside.
      std::getline(cmd, argv0, '\0');
      if (argv0 == program) ::kill(static_cast<pid_t>(std::stol(n)), SIGKILL);
    }
    for (auto &f : std::filesystem::directory_iterator(qm_.root(), ec)) {
      std::string n = f.path().filename().string();
      if (n.rfind("chl.", 0) != 0) continue;
      std::ifstream in(f.path());
      for (std::string l; std::getline(in, l);) {
        pid_t p = pid_of(l);
        // A pid of 0 would send the signal to the test's own process group.
        if (p > 0) ::kill(p, SIGKILL);
      }
    }
  }

  // Gets (destructively, or by browsing) every message of a queue.
  std::vector<Got> drain(const std::string &queue, bool browse = false) {
    std::vector<Got> out;
    KVOD od = KVOD_DEFAULT;
    zvo::set_field(od.ObjectName, queue);
    KVHOBJ h = KVHO_UNUSABLE_HOBJ;
    int32_t cc = 0, reason = 0;
    KVOPEN(work_->hConn, &od, browse ? KVOO_BROWSE : KVOO_INPUT_SHARED, &h, &cc, &reason);
    EXPECT_EQ(cc, KVCC_OK) << queue << " " << reason;
    if (cc != KVCC_OK) return out;
    for (;;) {
      Got g;
      // A fresh descriptor for every turn, because a get fills it in with the message's own
      // values.
      KVMD md = KVMD_DEFAULT;
      md.Version = KVMD_VERSION_2;
      KVGMO gmo = KVGMO_DEFAULT;
      gmo.Version = KVGMO_VERSION_2;
      // Outside a syncpoint a message is gone as soon as it is read, with no commit needed.
      gmo.Options = KVGMO_NO_SYNCPOINT | (browse ? KVGMO_BROWSE_NEXT : 0);
      // With no match options the get takes the next message whatever its identifiers; the field
      // needs version 2 of the options.
      gmo.MatchOptions = 0;
      std::string buf(8192, '\0');
      int32_t len = 0;
      KVGET(work_->hConn, h, &md, &gmo, static_cast<int32_t>(buf.size()), buf.data(), &len, &cc, &reason);
      // A failed get ends the loop, which is how the end of the queue is reached.
      if (cc == KVCC_FAILED) break;
      buf.resize(static_cast<size_t>(len));
      g.md = md;
      g.data = buf;
      out.push_back(g);
    }
    KVCLOSE(work_->hConn, &h, KVCO_NONE, &cc, &reason);
    return out;
  }
  // Empties the event queue, so a test calls it once beforehand to discard old events and again to
  // see the new ones.
  std::vector<Pcf> events() {
    std::vector<Pcf> out;
    for (const Got &g : drain(rriEVENT_QUEUE)) {
      EXPECT_EQ(std::string(g.md.Format, 8), rriFMT_EVENT);
      out.push_back(parse_pcf(g.data));
    }
    return out;
  }
  // Integer attributes of a queue.
  std::vector<int32_t> queue_ints(const std::string &queue, std::vector<int32_t> selectors) {
    KVOD od = KVOD_DEFAULT;
    zvo::set_field(od.ObjectName, queue);
    KVHOBJ h = KVHO_UNUSABLE_HOBJ;
    int32_t cc = 0, reason = 0;
    KVOPEN(work_->hConn, &od, KVOO_INQUIRE, &h, &cc, &reason);
    // Filled with -99, so that values the inquiry never delivered stand out, as when the queue
    // cannot be opened.
    std::vector<int32_t> v(selectors.size(), -99);
    if (cc == KVCC_FAILED) return v;
    KVINQ(work_->hConn, h, static_cast<int32_t>(selectors.size()), selectors.data(), static_cast<int32_t>(v.size()),
          v.data(), 0, nullptr, &cc, &reason);
    KVCLOSE(work_->hConn, &h, KVCO_NONE, &cc, &reason);
    return v;
  }

  // Declared before works_, so the queue manager is up before SetUp runs and outlives the works,
  // which are destroyed first.
  zvo::test::QueueManagerProcess qm_{"QM1"};
  QmWorks works_{"QM1"};
  // Owned by works_ and valid only until its release().
  cccWORK *work_ = nullptr;
  std::string install_, old_install_;
  // Tells a variable that was unset from one set to an empty value, so TearDown restores the right
  // one.
  bool had_install_ = false;
};

}  // namespace chtest
