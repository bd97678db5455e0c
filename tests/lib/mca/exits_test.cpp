// Channel exits run for real: the sample exit module is loaded by name
// from the install's lib directory, its behaviour spelled in the data
// item each definition gives it, and every call it received read back
// from the log file it writes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lib/common/byte_order.h"
#include "tests/support/qm_fixture.h"
#include "zvo/channel.h"
#include "zvo/comms.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/mca.h"

namespace {

// An exit is named as library(entry point). This name is 20 characters long and is blank-padded to
// 128 where a definition or a call needs the fixed-width field.
const char kExit[] = "zvotstexit(TestExit)";
const char kChad[] = "zvotstexit(ChadExit)";

// resize also cuts, so a string longer than n loses its tail instead of overrunning the fixed
// field it is copied to.
std::string pad(const std::string &s, size_t n) {
  std::string r = s;
  r.resize(n, ' ');
  return r;
}

// One chain of a definition's exit lists: names and data items.
struct List {
  // A name and its data item belong together by position. data may be shorter than names, and an
  // empty name still uses up its data item.
  std::vector<std::string> names, data;
};

// The packed lists: every item ended by 0x02, every list by 0x01.
std::string packed(const List (&chains)[3]) {
  // The chains come in the order message, send, receive, each as a list of names and then a list
  // of data. Name A with data d packs to A 02 01 d 02 01. An empty chain still gives its two 01
  // bytes, so a definition without exits carries six bytes of lists, and an empty name shows as a
  // lone 02.
  std::string out;
  for (const List &l : chains) {
    for (const std::string &n : l.names) out += n + '\x02';
    out += '\x01';
    for (const std::string &d : l.data) out += d + '\x02';
    out += '\x01';
  }
  return out;
}

// The exit runs inside this process and learns the path from the environment. The constructor sets
// it before SetUp runs, so it is in place before an exit is loaded.
struct Log {
  std::string path;
  Log() {
    char tmpl[] = "/tmp/zvo-exits-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path = tmpl;
    setenv("ZVO_EXIT_LOG", path.c_str(), 1);
  }
  ~Log() {
    unlink(path.c_str());
    unsetenv("ZVO_EXIT_LOG");
  }
  // The file is read anew on each call, so a vector taken earlier does not grow with later exit
  // calls.
  std::vector<std::string> lines() const {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // The file is emptied, not removed, so the path in the environment stays valid. Tests use this
  // after start() to keep INIT calls out of their counts.
  void clear() const { std::ofstream(path, std::ios::trunc); }
};

struct Exits : ::testing::Test {
  cccWORK *work = nullptr;
  RSES sess{};
  rrxSTATUS_ENTRY status{};
  rrxCHANNEL_DEF *def = nullptr;
  Log log;
  char temp_root[64] = "/tmp/zvo-exits-root-XXXXXX";

  void SetUp() override {
    // mkdtemp writes the real name into temp_root, so the environment can only be set from it
    // afterwards.
    ASSERT_NE(mkdtemp(temp_root), nullptr);
    setenv("KVZ_ROOT", temp_root, 1);
    // A KVZ_INSTALL given from outside wins; the staged build is only the default place to load
    // the exit module from.
    if (std::getenv("KVZ_INSTALL") == nullptr) setenv("KVZ_INSTALL", ZVO_STAGE_DIR, 1);
    rrxERROR err{};
    ASSERT_EQ(cccAllocWork(&err, &work), 0u);
    std::memcpy(sess.EyeCatcher, "RSES", 4);
    sess.LocalCCSID = sess.RemoteCCSID = 850;
    sess.FapLevel = 7;
    sess.MaxTransSize = 2000;
    std::memcpy(sess.RemoteQMgr, pad("QM2", 48).data(), 48);
    sess.pStatus = &status;
    rrxSTATUS_SYNC(&status)->State = rriSTATE_READY;
    work->pSess = &sess;
  }
  void TearDown() override {
    // Exits still loaded are ended while the work and session are intact. A test that has ended
    // them itself clears pChannelDef to skip this. The session is a member of the fixture, so it
    // is detached before the work is freed.
    if (sess.pChannelDef != nullptr) rriTermExits(work);
    work->pSess = nullptr;
    cccFreeWork(&work);
    std::string cmd = std::string("rm -rf ") + temp_root;
    (void)std::system(cmd.c_str());
  }

  // A valid definition of type t with the packed lists, owned by the work.
  rrxCHANNEL_DEF *make(int32_t type, const List (&chains)[3] = {}, const std::string &scy = "",
                       const std::string &mr = "", const std::string &mr_data = "") {
    // The definition is one block: the fixed part, then the packed lists directly behind it. Both
    // lengths go into the allocation, so the lists must be packed first.
    std::string lists = packed(chains);
    void *p = nullptr;
    EXPECT_EQ(cccGetMem(work, 20, 130, static_cast<uint32_t>(rrxCHANNEL_DEF_FIXED + lists.size()), 0, &p), 0u);
    std::memset(p, 0, rrxCHANNEL_DEF_FIXED + lists.size());
    auto *d = static_cast<rrxCHANNEL_DEF *>(p);
    // Character fields count as empty when blank, not zero. This fills everything up to BatchSize
    // with blanks, so the numeric fields have to be set after it.
    std::memset(d, ' ', offsetof(rrxCHANNEL_DEF, BatchSize));
    std::memcpy(d->ChannelName, pad("TO.QM1", 20).data(), 20);
    d->Version = rrxCHANNEL_DEF_VERSION;
    d->ChlType = type;
    d->TransportType = rrxTRPTYPE_TCP;
    d->BatchSize = 50;
    d->SeqNumberWrap = 999999999;
    d->MaxMsgLength = 4194304;
    d->PutAuthority = 1;
    d->NonPersistentMsgSpeed = 2;
    d->MsgRetryCount = 10;
    d->MsgRetryInterval = 1000;
    d->MCAType = rrxMCATYPE_PROCESS;
    d->StrucLen = rrxCHANNEL_DEF_STRUCLEN;
    // These widths match the 128-byte names and 32-byte data items used throughout, and they set
    // the layout of the block the lists are unpacked into.
    d->ExitNameLength = 128;
    d->ExitDataLength = 32;
    for (char *f : {d->ScyExit, d->MsgExit, d->SendExit, d->RcvExit, d->MrExit})
      std::memset(f, ' ', 128);
    for (char *f : {d->ScyData, d->MsgData, d->SendData, d->RcvData, d->MrData}) std::memset(f, ' ', 32);
    std::memset(d->McaUser, ' ', 12);
    std::memset(d->UserId, ' ', 12);
    std::memset(d->Password, ' ', 12);
    std::memset(d->RemoteUserId, ' ', 12);
    std::memset(d->RemotePassword, ' ', 12);
    std::memset(d->ConName, ' ', 264);
    std::memset(d->LongMcaUser, ' ', 64);
    std::memset(d->ClusterName, ' ', 48);
    std::memcpy(d->ScyExit, pad(scy, 128).data(), 128);
    std::memcpy(d->MrExit, pad(mr, 128).data(), 128);
    std::memcpy(d->MrData, pad(mr_data, 32).data(), 32);
    d->ExitListsLen = static_cast<uint32_t>(lists.size());
    std::memcpy(reinterpret_cast<char *>(d) + rrxCHANNEL_DEF_FIXED, lists.data(), lists.size());
    // The new definition is installed in the session and the fixture, but exit entries left by an
    // earlier one stay. A test that makes several definitions with lists must end the old exits
    // and clear pExitEntries and pExitNames itself.
    sess.pChannelDef = d;
    def = d;
    return d;
  }
  // Parsing builds the session's exit entries and initialising then loads and calls them, so the
  // order is fixed and a parse failure is returned without loading an exit.
  uint32_t start() {
    uint32_t rc = rriParseExits(def, work);
    return rc != 0 ? rc : rriInitExits(def, work);
  }
  const rrxERROR &error() const { return work->ErrorBlock; }
  // The comment is taken by its length, so it compares equal to an unpadded name.
  std::string text1() const { return std::string(error().Comment1, error().Comment1Len); }
  void clear_error() { work->ErrorBlock = rrxERROR{}; }
};

List names(std::vector<std::string> n, std::vector<std::string> d) { return List{std::move(n), std::move(d)}; }

// Splits a log line into its words.
std::vector<std::string> words(const std::string &line) {
  // As the tests use a call's line: word 1 is the exit (11 security, 12 message, 13 send, 14
  // receive, 15 message retry, 16 auto-definition), word 2 the reason for the call (11 INIT, 12
  // TERM), word 3 the position in the chain from 1, word 4 the most data allowed, word 5 the
  // header length and word 6 the retry count.
  std::istringstream in(line);
  std::vector<std::string> w;
  for (std::string s; in >> s;) w.push_back(s);
  return w;
}

TEST_F(Exits, ListsAreUnpackedIntoTheSessionSkippingEmptyNames) {
  make(rrxCHLTYPE_SDR, {names({"libA(One)", "", "libC(Three)"}, {"data1", "data2", "data3"}),
                        names({"libS(Send)"}, {}), List{}});
  ASSERT_EQ(rriParseExits(def, work), 0u);
  EXPECT_EQ(def->MsgExitsDefined, 2);
  EXPECT_EQ(def->SendExitsDefined, 1);
  EXPECT_EQ(def->ReceiveExitsDefined, 0);
  EXPECT_EQ(sess.MsgExitCount, 2);
  EXPECT_EQ(sess.SendExitCount, 1);
  ASSERT_NE(sess.pExitNames, nullptr);
  // Each chain stores its names and then its data items. The two message exits take 2 * 128 = 256
  // bytes of names and 2 * 32 of data, so the send chain starts at 320 and its data item at 320 +
  // 128 = 448.
  const char *block = static_cast<const char *>(sess.pExitNames);
  EXPECT_EQ(std::string(block, 128), pad("libA(One)", 128));
  EXPECT_EQ(std::string(block + 128, 128), pad("libC(Three)", 128));
  EXPECT_EQ(std::string(block + 256, 32), pad("data1", 32));
  EXPECT_EQ(std::string(block + 288, 32), pad("data3", 32)) << "the empty name's data item is skipped";
  EXPECT_EQ(std::string(block + 320, 128), pad("libS(Send)", 128));
  EXPECT_EQ(std::string(block + 448, 32), pad("", 32)) << "a name without data keeps a blank item";
  // The chains share one array of entries. The skipped name takes no entry, so the send chain
  // begins two entries in, not three.
  EXPECT_EQ(sess.pSendExits, sess.pMsgExits + 2);
  EXPECT_EQ(std::string(def->MsgExit, 128), pad("", 128));
  // A second unpacking of the same session changes nothing.
  void *entries = sess.pExitEntries;
  // Entries that are already there are kept. This is why the tests that loop over definitions
  // clear the pointers before they parse again.
  ASSERT_EQ(rriParseExits(def, work), 0u);
  EXPECT_EQ(sess.pExitEntries, entries);
}

TEST_F(Exits, ADefinitionWithoutListsCallsOnlyItsSecurityAndRetryExits) {
  make(rrxCHLTYPE_RCVR, {}, kExit, kExit, "mR0");
  ASSERT_EQ(start(), 0u);
  EXPECT_EQ(sess.pExitEntries, nullptr);
  EXPECT_EQ(sess.MsgExitCount + sess.SendExitCount + sess.RcvExitCount, 0);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(words(lines[0])[1], "11") << "security exit at INIT";
  EXPECT_EQ(words(lines[1])[1], "15") << "message-retry exit at INIT";
  EXPECT_EQ(words(lines[1])[2], "11");
}

TEST_F(Exits, ExitsAreLoadedByNameOnlyFromWhereExitsAreKept) {
  // The exit is looked up by library name in one place: a path leading to the same module is
  // refused like a missing one. A name that starts with a blank means no exit, which is success
  // with nothing loaded.
  struct Row {
    const char *name;
    uint32_t rc;
  } rows[] = {
      {"zvotstexit(TestExit)", 0},
      {"zvotstexit(Missing)", 0x20009535u},
      {"nosuchlibrary(TestExit)", 0x20009535u},
      {"../stage/lib/zvotstexit(TestExit)", 0x20009535u},
      {" zvotstexit(TestExit)", 0},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    clear_error();
    rriEXIT_ENTRY e{};
    std::string name = pad(r.name, 128);
    make(rrxCHLTYPE_SDR);
    work->pSess = &sess;
    uint32_t rc = rriInitChadExit(work, name.c_str(), &e);
    EXPECT_EQ(rc, r.rc);
    if (r.rc == 0x20009535u) {
      EXPECT_EQ(error().RetCode, r.rc);
      EXPECT_NE(error().rc1, 0) << "the platform's code";
      EXPECT_EQ(text1(), "TO.QM1");
    }
    EXPECT_EQ(e.Loaded, r.rc == 0 && r.name[0] != ' ' ? 1u : 0u);
    // Ending an exit must also work on an entry that was never loaded, and leaves no library
    // handle in either case.
    rriTermChadExit(work, name.c_str(), &e);
    EXPECT_EQ(e.hLibrary, 0u);
  }
  // Without a status entry a load failure is only returned.
  sess.pStatus = nullptr;
  clear_error();
  rriEXIT_ENTRY e{};
  std::string name = pad("nosuchlibrary(X)", 128);
  EXPECT_EQ(rriInitChadExit(work, name.c_str(), &e), 0x20009402u);
  EXPECT_EQ(error().RetCode, 0u);
}

// INIT answers and what becomes of them.
TEST_F(Exits, InitAnswersAreCheckedAndActedOn) {
  // For 0x20009190, an answer the exit may not give, the error names the exit, its kind and the
  // reason for the call: 13 and 11 are a send exit at INIT. For 0x20009536, a channel closed by a
  // permitted answer, it names the channel instead.
  struct Row {
    const char *what;
    int32_t type;
    List chains[3];
    uint32_t rc;
    int32_t kind, reason;  // of 0x20009190
  } rows[] = {
      {"negative reserve", rrxCHLTYPE_SDR, {List{}, names({kExit}, {"iS-1"}), List{}}, 0x20009190u, 13, 11},
      {"closes the channel", rrxCHLTYPE_SDR, {names({kExit}, {"iR-6"}), List{}, List{}}, 0x20009536u, 0, 0},
      {"suppresses the function", rrxCHLTYPE_SDR, {names({kExit}, {"iR-1"}), List{}, List{}}, 0x20009536u, 0, 0},
      {"response 2 at INIT", rrxCHLTYPE_SDR, {List{}, List{}, names({kExit}, {"i204"})}, 0x20009190u, 14, 11},
      {"unknown response", rrxCHLTYPE_SDR, {names({kExit}, {"iR7"}), List{}, List{}}, 0x20009190u, 12, 11},
  };
  for (Row &r : rows) {
    SCOPED_TRACE(r.what);
    clear_error();
    // The order matters: the previous row's exits are ended while the session still points at
    // their entries. Only then are the pointers cleared so the new lists get unpacked, and the
    // reserve zeroed so it does not carry over.
    rriTermExits(work);
    sess.pExitEntries = sess.pExitNames = nullptr;
    sess.SendExitReserve = 0;
    make(r.type, r.chains);
    EXPECT_EQ(start(), r.rc);
    EXPECT_EQ(error().RetCode, r.rc);
    if (r.rc == 0x20009190u) {
      EXPECT_EQ(error().rc1, r.kind);
      EXPECT_EQ(error().rc2, r.reason);
      EXPECT_EQ(text1(), kExit);
    } else {
      EXPECT_EQ(text1(), "TO.QM1");
    }
  }
}

TEST_F(Exits, InitReservesSwitchesOffAndLowersTheProtocolLevel) {
  make(rrxCHLTYPE_RQSTR, {names({kExit, kExit}, {"iF3", "iR-5"}), names({kExit, kExit}, {"iS100", "iS50"}),
                          names({kExit}, {"iF9"})});
  ASSERT_EQ(start(), 0u);
  // The reserves add up, 100 + 50, while each entry keeps its own share.
  EXPECT_EQ(sess.SendExitReserve, 150u);
  EXPECT_EQ(sess.pSendExits[0].ReservedSpace, 100);
  // The session starts at 7. The message exit asks for 3 and gets it; the receive exit, called
  // later, asks for 9 and is ignored.
  EXPECT_EQ(sess.FapLevel, 3) << "lowered, never raised";
  EXPECT_EQ(sess.MsgExitCount, 1) << "the exit that switched itself off";
  // A switched-off exit drops out of the count and is no longer active, but stays loaded, so that
  // it can still get its TERM call.
  EXPECT_EQ(sess.pMsgExits[1].Active, 0u);
  EXPECT_EQ(sess.pMsgExits[1].Loaded, 1u);
  // INIT went in chain order with positions counted per chain.
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 5u);
  const char *expect[][3] = {{"12", "11", "1"}, {"12", "11", "2"}, {"13", "11", "1"}, {"13", "11", "2"}, {"14", "11", "1"}};
  for (size_t i = 0; i < 5; ++i) {
    auto w = words(lines[i]);
    EXPECT_EQ(w[1], expect[i][0]);
    EXPECT_EQ(w[2], expect[i][1]);
    EXPECT_EQ(w[3], expect[i][2]);
  }
  // TERM reaches every loaded chain exit, the one switched off too.
  log.clear();
  rriTermExits(work);
  lines = log.lines();
  EXPECT_EQ(lines.size(), 5u);
  for (const auto &l : lines) EXPECT_EQ(words(l)[2], "12");
  EXPECT_EQ(sess.pMsgExits[0].hLibrary, 0u) << "unloaded in the second pass";
  // The exits have been ended here, so TearDown must not do it again.
  sess.pChannelDef = nullptr;
}

TEST_F(Exits, AnExitChangingTheShortMcaUserSetsTheLongOne) {
  make(rrxCHLTYPE_SDR, {names({kExit}, {"iUjoe1"}), List{}, List{}});
  // The security id is filled with a known byte so that the zeros expected below prove it was
  // cleared: it belonged to the old user.
  std::memset(def->McaSecurityId, 0x5A, 40);
  ASSERT_EQ(start(), 0u);
  EXPECT_EQ(std::string(def->McaUser, 12), pad("joe1", 12));
  EXPECT_EQ(def->LongMcaUserLen, 4);
  EXPECT_EQ(std::string(def->LongMcaUser, 64), pad("joe1", 64));
  EXPECT_EQ(std::string(def->McaSecurityId, 40), std::string(40, '\0'));
}

TEST_F(Exits, SendExitsKeepToTheSpaceReservedAfterThem) {
  make(rrxCHLTYPE_SDR, {List{}, names({kExit, kExit}, {"iS100 mX1", "iS50 mX2"}), List{}});
  ASSERT_EQ(start(), 0u);
  log.clear();
  std::vector<char> buf(4000, 'd');
  void *seg = buf.data();
  uint32_t len = 10;
  ASSERT_EQ(rriCallSndExit(work, 2000, &len, &seg), 0u);
  // Both exits append one character to the 10 bytes, the second working on what the first left,
  // which gives 12 bytes ending in "12".
  EXPECT_EQ(len, 12u);
  EXPECT_EQ(std::string(buf.data() + 10, 2), "12");
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The first exit must leave the 50 bytes the second reserved, 2000 - 50 = 1950. Nothing follows
  // the second, so it may fill all 2000; an exit's own reserve does not count against it.
  EXPECT_EQ(words(lines[0])[4], "1950") << "MaxTransSize less the reserve of the exit after it";
  EXPECT_EQ(words(lines[1])[4], "2000");

  // An answer that reaches into that space switches every send exit off.
  rriTermExits(work);
  sess.pExitEntries = sess.pExitNames = nullptr;
  sess.SendExitReserve = 0;
  // 1951 is one byte more than the first exit may return. The second exit did nothing wrong but is
  // switched off with it, and the reserve falls to 0.
  make(rrxCHLTYPE_SDR, {List{}, names({kExit, kExit}, {"iS100 mL1951", "iS50"}), List{}});
  ASSERT_EQ(start(), 0u);
  clear_error();
  len = 10;
  EXPECT_EQ(rriCallSndExit(work, 2000, &len, &seg), 0x20009190u);
  EXPECT_EQ(error().rc1, 13);
  EXPECT_EQ(error().rc2, 14);
  EXPECT_EQ(sess.SendExitCount, 0);
  EXPECT_EQ(sess.SendExitReserve, 0u);
  EXPECT_EQ(sess.pSendExits[1].Active, 0u);
}

TEST_F(Exits, ASendExitsOwnBufferIsCopiedBackIntoTheCallersBuffer) {
  // The answer of 6000 bytes would not fit the fixture's transmission size of 2000, so the limit
  // is raised first.
  sess.MaxTransSize = 8192;
  make(rrxCHLTYPE_SDR, {List{}, names({kExit}, {"mB6000"}), List{}});
  ASSERT_EQ(start(), 0u);
  std::vector<char> buf(8192, 'd');
  void *seg = buf.data();
  uint32_t len = 100;
  ASSERT_EQ(rriCallSndExit(work, 8192, &len, &seg), 0u);
  EXPECT_EQ(seg, buf.data());
  EXPECT_EQ(len, 6000u);
  EXPECT_EQ(std::string(buf.data(), 6000), std::string(6000, 'b'));
}

TEST_F(Exits, ChainAnswersDecideWhatRunsAndWhatIsTaken) {
  // Each row shows whether the next exit runs and whether the answer is taken. Suppressing does
  // not stop the chain and reports 268 unless the exit gives its own feedback. Closing stops it
  // unless 208 asks to go on, and the closing exit's change is dropped: the second exit adds b to
  // the original msg. Switching off still takes the current answer. 203 and 218 set two bits that
  // exclude each other, those of 201 with 202 and of 208 with 210.
  struct Row {
    const char *what;
    List chains[3];
    uint32_t rc;
    std::string data;   // the message after the run
    int32_t feedback;
    size_t calls;
  } rows[] = {
      {"suppress without feedback", {names({kExit, kExit}, {"mR-1 mXa", "mXb"}), List{}, List{}}, 0, "msgab", 268, 2},
      {"suppress with feedback", {names({kExit}, {"mR-1 mK301"}), List{}, List{}}, 0, "msg", 301, 1},
      {"close and continue", {names({kExit, kExit}, {"mR-6 m208 mXa", "mXb"}), List{}, List{}}, 0x20009536u, "msgb", 0, 2},
      {"close and stop", {names({kExit, kExit}, {"mR-6 mXa", "mXb"}), List{}, List{}}, 0x20009536u, "msg", 0, 1},
      {"stop the chain", {names({kExit, kExit}, {"m210 mXa", "mXb"}), List{}, List{}}, 0, "msga", 0, 1},
      {"switch off", {names({kExit, kExit}, {"mR-5 mXa", "mXb"}), List{}, List{}}, 0, "msgab", 0, 2},
      {"both user ids", {names({kExit}, {"m203"}), List{}, List{}}, 0x20009190u, "msg", 0, 1},
      {"both chain bits", {names({kExit}, {"m218"}), List{}, List{}}, 0x20009190u, "msg", 0, 1},
  };
  for (Row &r : rows) {
    SCOPED_TRACE(r.what);
    rriTermExits(work);
    sess.pExitEntries = sess.pExitNames = nullptr;
    make(rrxCHLTYPE_RCVR, r.chains);
    ASSERT_EQ(start(), 0u);
    log.clear();
    clear_error();
    std::vector<char> buf(64, '\0');
    std::memcpy(buf.data(), "msg", 3);
    uint32_t len = 3;
    void *result = nullptr;
    // The odd start value shows that the call always writes the feedback, also when it is 0.
    int32_t feedback = -7;
    uint32_t action = 9;
    EXPECT_EQ(rriCallMsgExit(work, 64, &len, buf.data(), &result, &feedback, &action), r.rc);
    EXPECT_EQ(log.lines().size(), r.calls);
    if (r.rc == 0x20009190u) continue;
    EXPECT_EQ(std::string(static_cast<char *>(result), len), r.data);
    EXPECT_EQ(feedback, r.feedback);
  }
}

TEST_F(Exits, MessageExitsSeeTheHeaderLengthAndNameTheUserId) {
  make(rrxCHLTYPE_SDR, {names({kExit, kExit}, {"m201", "m202"}), List{}, List{}});
  ASSERT_EQ(start(), 0u);
  log.clear();
  // Transmission header and descriptor naming a distribution header of 44
  // bytes, which names an extension of 72.
  std::vector<unsigned char> msg(428 + 44 + 72 + 5, ' ');
  std::memcpy(msg.data() + 136, KVFMT_DIST_HEADER, 8);
  zvo::store_le32(msg.data() + 436, 44);
  std::memcpy(msg.data() + 448, KVFMT_MD_EXTENSION, 8);
  zvo::store_le32(msg.data() + 472 + 8, 72);
  uint32_t len = static_cast<uint32_t>(msg.size());
  void *result = nullptr;
  int32_t feedback = 0;
  uint32_t action = 0;
  ASSERT_EQ(rriCallMsgExit(work, len, &len, msg.data(), &result, &feedback, &action), 0u);
  EXPECT_EQ(action, 2u) << "the last exit's choice stands";
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(words(lines[0])[5], "544");
  EXPECT_EQ(result, msg.data());
}

TEST_F(Exits, AReceiveExitMayNotSuppress) {
  // The answer that a message exit may give to drop a message is an error for a receive exit,
  // reported as kind 14 on a data call, reason 14.
  make(rrxCHLTYPE_RCVR, {List{}, List{}, names({kExit}, {"mR-1"})});
  ASSERT_EQ(start(), 0u);
  std::vector<char> buf(100, 'x');
  uint32_t len = 50;
  void *result = nullptr;
  EXPECT_EQ(rriCallRcvExit(work, 100, &len, buf.data(), &result), 0x20009190u);
  EXPECT_EQ(error().rc1, 14);
  EXPECT_EQ(error().rc2, 14);
}

TEST_F(Exits, RetriesAreCountedAndStopOnADisabledChannel) {
  make(rrxCHLTYPE_RCVR, {}, "", kExit, "mI250");
  ASSERT_EQ(start(), 0u);
  log.clear();
  std::vector<char> buf(600, ' ');
  uint32_t len = 600;
  void *result = nullptr;
  // Both values are changed by the call: the response becomes 0, and the interval of 1000 gives
  // way to the 250 the exit asks for.
  int32_t response = 9, interval = 1000;
  for (int i = 1; i <= 4; ++i) ASSERT_EQ(rriCallMsgRetryExit(work, 600, &len, buf.data(), &result, 2053, &response, &interval), 0u);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(words(lines[3])[6], "4") << "RetryCount of the fourth retry";
  EXPECT_EQ(words(lines[3])[3], "0") << "ExitIndex";
  EXPECT_EQ(response, 0);
  EXPECT_EQ(interval, 250);
  // The channel is disabled: after three retries the exit is not asked.
  rrxSTATUS_SYNC(&status)->State = rriSTATE_DISABLED;
  // The unchanged count of 4 lines proves that the exit was not called this time; the failure
  // comes from the channel's state alone.
  EXPECT_EQ(rriCallMsgRetryExit(work, 600, &len, buf.data(), &result, 2053, &response, &interval), 0x20009534u);
  EXPECT_EQ(log.lines().size(), 4u);
}

TEST_F(Exits, ARetryExitAnsweringOutsideItsResponsesFails) {
  make(rrxCHLTYPE_RCVR, {}, "", kExit, "mR2");
  ASSERT_EQ(start(), 0u);
  std::vector<char> buf(600, ' ');
  uint32_t len = 600;
  void *result = nullptr;
  int32_t response = 0, interval = 1000;
  EXPECT_EQ(rriCallMsgRetryExit(work, 600, &len, buf.data(), &result, 2053, &response, &interval), 0x20009190u);
  EXPECT_EQ(error().rc1, 15);
  // Reason 17 marks the call made for a retry, as opposed to the 11 of INIT.
  EXPECT_EQ(error().rc2, 17);
}

TEST_F(Exits, WithoutARetryExitTheRetryIsOnlyCounted) {
  make(rrxCHLTYPE_RCVR);
  ASSERT_EQ(start(), 0u);
  std::vector<char> buf(10, ' ');
  uint32_t len = 10;
  void *result = nullptr;
  int32_t response = 9, interval = 1000;
  EXPECT_EQ(rriCallMsgRetryExit(work, 10, &len, buf.data(), &result, 2053, &response, &interval), 0u);
  EXPECT_EQ(response, 0);
  EXPECT_EQ(result, buf.data());
  // The counter advances without an exit too, so retries can be limited either way, and the caller
  // gets its own buffer back.
  EXPECT_EQ(sess.RetryExit.Counter, 1);
}

// The auto-definition exit on a definition made for an inbound partner.
struct Chad : Exits {
  rriEXIT_ENTRY entry{};
  std::string name = pad(kChad, 128);
  // The three calls go through one entry. The definition is passed by address because the call may
  // put a new block in def. TERM is reached whatever failed before it, so the library is always
  // released, and the code returned is that of the first failure.
  uint32_t run(const char *action) {
    setenv("ZVO_CHAD_ACTION", action, 1);
    uint32_t rc = rriInitChadExit(work, name.c_str(), &entry);
    if (rc == 0) rc = rriCallChadExit(work, name.c_str(), &entry, &def);
    rriTermChadExit(work, name.c_str(), &entry);
    unsetenv("ZVO_CHAD_ACTION");
    return rc;
  }
};

TEST_F(Chad, ARefusalLeavesTheDefinitionAsItWas) {
  // A refusal without a number is reported with feedback 277; with one, the exit's own value goes
  // into rc1.
  for (auto [action, feedback] : {std::pair{"refuse", 277}, std::pair{"refuse:55", 55}}) {
    SCOPED_TRACE(action);
    make(rrxCHLTYPE_RCVR);
    rrxCHANNEL_DEF copy = *def;
    clear_error();
    EXPECT_EQ(run(action), 0x20009403u);
    EXPECT_EQ(error().rc1, feedback);
    EXPECT_EQ(text1(), "TO.QM1");
    EXPECT_EQ(std::memcmp(&copy, def, rrxCHANNEL_DEF_STRUCLEN), 0);
  }
}

TEST_F(Chad, WhatTheExitMayNotChangeIsPutBackAndTheRestChecked) {
  make(rrxCHLTYPE_RCVR);
  // The exit's answer is handled field by field: name and type go back to what they were, while
  // the permitted change of the batch size to 7 stays.
  ASSERT_EQ(run("rename"), 0u);
  EXPECT_EQ(std::string(def->ChannelName, 20), pad("TO.QM1", 20));
  EXPECT_EQ(def->ChlType, rrxCHLTYPE_RCVR);
  EXPECT_EQ(def->BatchSize, 7);
  // INIT, the call on the definition (reason 19 for a receiver), TERM.
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(words(lines[0])[2], "11");
  EXPECT_EQ(words(lines[1])[1], "16");
  EXPECT_EQ(words(lines[1])[2], "19");
  EXPECT_EQ(words(lines[2])[2], "12");

  make(rrxCHLTYPE_RCVR);
  rrxCHANNEL_DEF copy = *def;
  clear_error();
  // A value that fails the checks undoes the whole call, so the definition must match the copy
  // byte for byte.
  EXPECT_EQ(run("badbatch"), 0x20009190u);
  EXPECT_EQ(error().rc1, 16);
  EXPECT_EQ(error().rc2, 19);
  EXPECT_EQ(std::memcmp(&copy, def, rrxCHANNEL_DEF_STRUCLEN), 0);
}

TEST_F(Chad, NewExitListsOfAReceiverMakeANewDefinitionBlock) {
  make(rrxCHLTYPE_RCVR);
  rrxCHANNEL_DEF *old = def;
  ASSERT_EQ(run("two-send-exits"), 0u);
  // The original block has room for six bytes of lists only, so longer ones need a new block, and
  // the session has to follow to it.
  ASSERT_NE(def, old);
  EXPECT_EQ(sess.pChannelDef, def);
  std::string lists(reinterpret_cast<const char *>(def) + rrxCHANNEL_DEF_FIXED, def->ExitListsLen);
  // The literals around A and B are split on purpose: both letters are hex digits, so written
  // together with the escape before them they would be read as part of it. The empty message and
  // receive chains give two 01 bytes at either end.
  EXPECT_EQ(lists, std::string("\x01\x01") + "zvotstexit(TestExit)\x02zvotstexit(TestExit)\x02\x01" + "A\x02" + "B\x02\x01" +
                       "\x01\x01");
  // The next session start loads both.
  ASSERT_EQ(start(), 0u);
  EXPECT_EQ(sess.SendExitCount, 2);
  EXPECT_EQ(sess.pSendExits[1].Loaded, 1u);
}

TEST_F(Chad, NewExitListsOfAClusterReceiverStayInTheSession) {
  make(rrxCHLTYPE_CLUSRCVR);
  rrxCHANNEL_DEF *old = def;
  ASSERT_EQ(run("one-msg-exit"), 0u);
  // The block stays the same one here. The exit goes straight into the session's entries and
  // names, and only the count in the definition changes.
  EXPECT_EQ(def, old);
  EXPECT_EQ(def->MsgExitsDefined, 1);
  EXPECT_EQ(sess.MsgExitCount, 1);
  ASSERT_NE(sess.pExitNames, nullptr);
  EXPECT_EQ(std::string(static_cast<const char *>(sess.pExitNames), 20), "zvotstexit(TestExit)");
}

TEST_F(Chad, ALongMcaUserIsCutToTheShortField) {
  make(rrxCHLTYPE_SVRCONN);
  ASSERT_EQ(run("long-user"), 0u);
  // The long user id is kept to 12 characters, the width of the short field, while the short field
  // takes just the part before the @.
  EXPECT_EQ(def->LongMcaUserLen, 12);
  EXPECT_EQ(std::string(def->LongMcaUser, 64), pad("abcd@fghijkl", 64));
  EXPECT_EQ(std::string(def->McaUser, 12), pad("abcd", 12));
}

TEST_F(Chad, TheExitSeesTheChannelsClusters) {
  make(rrxCHLTYPE_CLUSRCVR);
  // make() zeroes the flags and blanks the cluster name, so both must be set after it.
  def->ClusterFlags = rrxCF_CLUSTER_NAME;
  std::memcpy(def->ClusterName, pad("CLUSTER1", 48).data(), 48);
  ASSERT_EQ(run("clusters"), 0u);
  EXPECT_EQ(def->ClusterNameCount, 1);
  bool seen = false;
  for (const auto &l : log.lines()) seen = seen || l == "clusters 1 CLUSTER1";
  EXPECT_TRUE(seen);

  // With the flag set but the name still blank, no cluster is counted.
  make(rrxCHLTYPE_CLUSRCVR);
  def->ClusterFlags = rrxCF_CLUSTER_NAME;
  ASSERT_EQ(rriClusterFields(def, work), 0u);
  EXPECT_EQ(def->ClusterNameCount, 0);
}

// The switch is read once per process, so it is tried in a process of
// its own: this binary again, running only the case below.
TEST_F(Chad, WithoutInitCallsTheExitIsOnlyCalledOnTheDefinition) {
  std::string out;
  int rc = zvo::test::run_program("/proc/self/exe", {"--gtest_filter=Chad.RunWithoutInitCalls"}, &out,
                                  {{"KVNOCHADINIT", "1"}, {"ZVO_CHAD_CHILD", "1"}});
  EXPECT_EQ(rc, 0) << out;
  // An exit code of 0 is not enough: it would also come from a filter that matches nothing or from
  // a skipped test. Only the count of one passed test shows that the child ran the case.
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

TEST_F(Chad, RunWithoutInitCalls) {
  // In a normal run the variable is missing and the case is skipped, because without the switch in
  // its environment INIT and TERM would be called.
  if (std::getenv("ZVO_CHAD_CHILD") == nullptr) GTEST_SKIP() << "run by the case above in a process of its own";
  make(rrxCHLTYPE_RCVR);
  ASSERT_EQ(run("rename"), 0u);
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u) << "no INIT and no TERM";
  EXPECT_EQ(words(lines[0])[2], "19");
  EXPECT_EQ(entry.hLibrary, 0u) << "unloaded all the same";
}

}  // namespace

namespace {

// A receiver defined automatically from its template for an inbound
// partner goes through the auto-definition exit, with or without a session.
TEST_F(Chad, AnAutomaticDefinitionRunsTheExitOnTheNewChannel) {
  // The channel file is created under the fixture's temporary directory, which TearDown removes.
  setenv("KVCHLLIB", temp_root, 1);
  work->pSess = nullptr;
  rrxCHANNEL_FILE_HANDLE *h = nullptr;
  ASSERT_EQ(rrxOpenChannelDef(rrxOPEN_UPDATE, 0, "AUTO.DAT", &h, work), 0u) << std::hex << error().RetCode;
  rriAUTODEF_REQUEST req{};
  req.ChlType = rrxCHLTYPE_RCVR;
  std::memcpy(req.ExitName, name.data(), 128);
  req.SeqNumberWrap = 999999999;
  req.FapLevel = 7;
  std::memcpy(req.QMName, pad("QM2", 48).data(), 48);
  struct Case {
    const char *action, *channel;
    uint32_t rc;
  } cases[] = {{"rename", "FROM.QM2", 0}, {"refuse", "REFUSED.QM2", 0x20009403u}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.action);
    // run() is not used here: rriGetChannelDef loads, calls and ends the exit itself, so the test
    // only sets the action.
    setenv("ZVO_CHAD_ACTION", c.action, 1);
    rrxCHANNEL_DEF *got = nullptr;
    EXPECT_EQ(rriGetChannelDef(h, pad(c.channel, 20).c_str(), 0, &req, &got, work), c.rc);
    unsetenv("ZVO_CHAD_ACTION");
    clear_error();
    // What the file now holds.
    alignas(8) unsigned char buf[12000];
    uint16_t len = sizeof buf;
    auto *d = reinterpret_cast<rrxCHANNEL_DEF *>(buf);
    // The channel is read back from the file, separately from the definition returned in got, to
    // show that the exit's change was stored and that a refused channel was not.
    uint32_t read = rrxReadChannelDef(h, pad(c.channel, 20).c_str(), 0, &len, d, work);
    clear_error();
    if (c.rc != 0) {
      EXPECT_NE(read, 0u) << "a refused channel is not defined";
      continue;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(std::string(got->ChannelName, 20), pad(c.channel, 20));
    EXPECT_EQ(got->BatchSize, 7) << "the exit's change is kept";
    ASSERT_EQ(read, 0u);
    EXPECT_EQ(d->BatchSize, 7);
    EXPECT_EQ(d->ChlType, rrxCHLTYPE_RCVR);
  }
  rrxCloseChannelDef(h, work);
  unsetenv("KVCHLLIB");
  work->pSess = &sess;
}

}  // namespace
