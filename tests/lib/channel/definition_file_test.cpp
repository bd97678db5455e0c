// The channel definition file and client channel table: selecting the
// file, every channel type stored and listed, enciphered secrets, KVSERVER,
// older stored versions, damaged records, automatic definition, and two
// processes writing at once.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "lib/channel/channel_def.h"
#include "lib/channel/definition_file.h"
#include "lib/common/fields.h"
#include "tests/lib/channel/test_support.h"
#include "tests/support/qm_fixture.h"
#include "zvo/channel.h"

namespace {

// Runs a channel definition store against a temporary directory tree, one tree per fixture test,
// and checks both what the calls return and the bytes left in the file. Definitions start from
// make_def, go through write, read, list and delete on an open handle, and come back in a Def
// buffer. The fixture shares one work block, whose error block carries the inserts the tests
// inspect, and one in-out length that is set before each read. Old and damaged records bypass the
// store through put_raw. Later tests cover validation, form conversion, concurrent writers,
// masking in traces and the copying of exit arrays.
constexpr uint32_t kDZO9516 = 0x20009516, kDZO9518 = 0x20009518, kDZO9519 = 0x20009519;
// kNoMore is the normal end of a listing rather than a failure, and kShort comes with the needed
// length left in the length argument.
constexpr uint32_t kNoMore = 0x20809901, kShort = 0x10809902, kExists = 0x20809903, kBadBlock = 0x20809700;

// A definition buffer with room for long exit lists.
struct Def {
  // The exit lists follow the fixed part at offset 1780, so the longest accepted lists, 10000
  // bytes, end at 11780 and fit. The alignment lets the bytes be used as an rrxCHANNEL_DEF in
  // place.
  alignas(8) unsigned char bytes[12000];
  rrxCHANNEL_DEF *operator->() { return reinterpret_cast<rrxCHANNEL_DEF *>(bytes); }
  rrxCHANNEL_DEF *get() { return reinterpret_cast<rrxCHANNEL_DEF *>(bytes); }
};

// A version 6 definition as the command processors would write it: the
// defaults, blank text fields, six empty exit lists.
Def make_def(const std::string &name, int32_t type) {
  Def d;
  // The template covers only the start of the buffer, so everything after it is zeroed first.
  // Tests that raise ExitListsLen therefore work on known bytes.
  std::memset(d.bytes, 0, sizeof d.bytes);
  zvo::channel::AutoTemplate t = zvo::channel::auto_template_def();
  std::memcpy(d.bytes, t.bytes, sizeof t.bytes);
  zvo::set_field(d->ChannelName, name);
  d->ChlType = type;
  zvo::set_field(d->ConName, "host-" + name + "(1414)");
  // Only sender and server channels get a transmission queue here. A cluster sender is left blank
  // on purpose, because a later test expects the store to supply its queue.
  zvo::set_field(d->XmitQ, type == rrxCHLTYPE_SDR || type == rrxCHLTYPE_SVR ? "XMITQ" : "");
  return d;
}

// Fixed-width fields have no terminator when full, so the width is always passed along with the
// pointer.
std::string text(const char *field, size_t n) { return zvo::field_text(field, n); }

class DefinitionFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Variables inherited from the shell would redirect the opens to another file, so they are
    // cleared before each test and again after it.
    for (const char *v : {"KVSERVER", "KVCHLLIB", "KVCHLTAB"}) ::unsetenv(v);
    ASSERT_EQ(cccAllocWork(&error_, &work_), 0u);
    // Ties the work block to QM1, so that an open without a name lands in qm_dir_.
    ASSERT_EQ(kvzSubpoolForQM("QM1", &work_->Subpool), 0u);
    std::filesystem::create_directories(qm_dir_);
  }
  void TearDown() override {
    // Closing a handle needs the work block, so the handles still open go first and the block is
    // freed after them.
    for (rrxCHANNEL_FILE_HANDLE *h : open_) rrxCloseChannelDef(h, work_);
    cccFreeWork(&work_);
    for (const char *v : {"KVSERVER", "KVCHLLIB", "KVCHLTAB"}) ::unsetenv(v);
  }
  rrxCHANNEL_FILE_HANDLE *open(const char *name = nullptr, uint8_t mode = rrxOPEN_UPDATE) {
    rrxCHANNEL_FILE_HANDLE *h = nullptr;
    // EXPECT is used because a gtest ASSERT cannot appear in a function that returns a value. A
    // failed open therefore returns null to the caller, and the message shows the first insert.
    EXPECT_EQ(rrxOpenChannelDef(mode, 0, name, &h, work_), 0u) << work_->ErrorBlock.Comment1;
    if (h) open_.push_back(h);
    return h;
  }
  void close(rrxCHANNEL_FILE_HANDLE *h) {
    // Forgetting the handle first keeps TearDown from closing it a second time.
    std::erase(open_, h);
    EXPECT_EQ(rrxCloseChannelDef(h, work_), 0u);
  }
  uint32_t read(rrxCHANNEL_FILE_HANDLE *h, const std::string &name, Def *out, uint16_t size = 2288) {
    char key[20];
    zvo::set_field(key, name);
    // The length is the buffer size on the way in and the record's length on the way out, or the
    // length needed when the buffer is too short. Passing a small size imitates a small buffer,
    // although Def has 12000 bytes.
    len_ = size;
    return rrxReadChannelDef(h, key, 0, &len_, out->get(), work_);
  }
  std::vector<std::string> list(rrxCHANNEL_FILE_HANDLE *h, const char *prefix = nullptr) {
    std::vector<std::string> names;
    Def d;
    len_ = 2288;
    uint32_t rc = rrxGetFirstChannelDef(h, prefix, &len_, d.get(), work_);
    while (rc == 0) {
      names.push_back(text(d->ChannelName, 20));
      // The previous call replaced the buffer size with the length of its record, so the size is
      // set again before each step.
      len_ = 2288;
      rc = rrxGetNextChannelDef(h, &len_, d.get(), work_);
    }
    // Any nonzero code ends the loop, so this tells a complete listing from one cut off by an
    // error.
    EXPECT_EQ(rc, kNoMore);
    return names;
  }
  // Members are initialised in the order they are declared, so root_ has to stay ahead of the two
  // paths built from it.
  chtest::TempRoot root_;
  std::string qm_dir_ = root_.file("qmgrs/QM1");
  std::string def_file_ = qm_dir_ + "/DZORFCDA.DAT";
  rrxERROR error_{};
  cccWORK *work_ = nullptr;
  uint16_t len_ = 0;
  std::vector<rrxCHANNEL_FILE_HANDLE *> open_;
};

TEST_F(DefinitionFile, OpeningChoosesTheFileAndCreatesItOnlyForUpdate) {
  rrxCHANNEL_FILE_HANDLE *h = nullptr;
  // Opening for read does not create the missing file; the path that was tried is returned as the
  // first insert.
  EXPECT_EQ(rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, &h, work_), kDZO9518);
  EXPECT_EQ(std::string(work_->ErrorBlock.Comment1), def_file_);
  EXPECT_EQ(work_->ErrorBlock.rc1, 1013);
  work_->ErrorBlock.RetCode = 0;
  // An empty name selects the same file as a null one, and the default update mode creates it.
  close(open(""));
  struct stat st {};
  ASSERT_EQ(::stat(def_file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the file holds user ids and passwords";

  // The client channel table: in the client directory without a
  // connection, or where KVCHLLIB and KVCHLTAB say.
  close(open("*"));
  // With neither variable set, the table gets its default name directly under the root.
  EXPECT_TRUE(std::filesystem::exists(root_.file("DZOCLCHL.TAB")));
  std::filesystem::create_directories(root_.file("lib"));
  ::setenv("KVCHLLIB", root_.file("lib").c_str(), 1);
  ::setenv("KVCHLTAB", "MY.TAB", 1);
  close(open("*"));
  EXPECT_TRUE(std::filesystem::exists(root_.file("lib/MY.TAB")));
  close(open("OTHER.DAT"));
  // An explicit name replaces KVCHLTAB but is still looked up in the KVCHLLIB directory.
  EXPECT_TRUE(std::filesystem::exists(root_.file("lib/OTHER.DAT")));

  chtest::write_bytes(root_.file("lib/JUNK.DAT"), {'J', 'U', 'N', 'K', 0, 0, 0, 0});
  // A file that exists but does not begin as a definition file is refused with its own code, and
  // no handle is handed out.
  EXPECT_EQ(rrxOpenChannelDef(rrxOPEN_READ, 0, "JUNK.DAT", &h, work_), 0x20009555u);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(rrxCloseChannelDef(nullptr, work_), kBadBlock);
}

class DefinitionFileKinds : public DefinitionFile, public ::testing::WithParamInterface<const char *> {};

TEST_P(DefinitionFileKinds, EveryChannelTypeIsStoredListedUpdatedAndDeleted) {
  rrxCHANNEL_FILE_HANDLE *h = open(GetParam());
  // std::map keeps the names in byte order, the order expected of the listing, while the loop
  // below writes them in a different order.
  const std::map<std::string, int32_t> channels = {
      {"TO.QM2", rrxCHLTYPE_SDR},  {"SERVE.QM2", rrxCHLTYPE_SVR},   {"QM2.TO.QM1", rrxCHLTYPE_RCVR},
      {"ASK.QM2", rrxCHLTYPE_RQSTR}, {"CLIENT.1", rrxCHLTYPE_CLNTCONN}, {"APP.SVRCONN", rrxCHLTYPE_SVRCONN},
      {"CLUS.QM1", rrxCHLTYPE_CLUSRCVR}, {"CLUS.QM2", rrxCHLTYPE_CLUSSDR}};
  for (const char *name : {"TO.QM2", "CLUS.QM2", "APP.SVRCONN", "ASK.QM2", "CLIENT.1", "QM2.TO.QM1",
                           "SERVE.QM2", "CLUS.QM1"}) {
    Def d = make_def(name, channels.at(name));
    ASSERT_EQ(rrxWriteChannelDef(h, d.get(), work_), 0u) << name;
  }
  std::vector<std::string> sorted;
  for (auto &[n, t] : channels) sorted.push_back(n);
  EXPECT_EQ(list(h), sorted);
  // The prefix is a starting point and not a filter. The listing begins at the first name not
  // below CLUS and runs to the end, so TO.QM2 is included while APP.SVRCONN, ASK.QM2 and CLIENT.1
  // are passed over.
  EXPECT_EQ(list(h, "CLUS"), (std::vector<std::string>{"CLUS.QM1", "CLUS.QM2", "QM2.TO.QM1", "SERVE.QM2",
                                                       "TO.QM2"}));

  for (auto &[name, type] : channels) {
    Def d;
    ASSERT_EQ(read(h, name, &d), 0u) << name;
    // 1780 bytes of fixed part plus six one-byte empty exit lists.
    EXPECT_EQ(len_, 1786u);
    EXPECT_EQ(d->ChlType, type);
    EXPECT_EQ(d->Version, 6);
    EXPECT_EQ(text(d->ConName, 264), "host-" + name + "(1414)");
    // make_def never sets ShortConName, so the store has to derive it from the first 20 bytes of
    // ConName.
    EXPECT_EQ(std::memcmp(d->ShortConName, d->ConName, 20), 0);
  }
  Def d;
  ASSERT_EQ(read(h, "CLUS.QM2", &d), 0u);
  // The definition was written with a blank XmitQ; the cluster transmission queue was filled in by
  // the store.
  EXPECT_EQ(text(d->XmitQ, 48), rrxCLUSTER_XMITQ);

  // Read and write back replaces; a new name adds; a name that exists
  // without reading it first is refused.
  ASSERT_EQ(read(h, "TO.QM2", &d), 0u);
  d->BatchSize = 7;
  ASSERT_EQ(rrxWriteChannelDef(h, d.get(), work_), 0u);
  Def again = make_def("TO.QM2", rrxCHLTYPE_SDR);
  // The successful write used up the earlier read, so a second write of the same name through this
  // handle counts as an add and is refused. The batch size of 7 read back below shows that the
  // refused write changed nothing.
  EXPECT_EQ(rrxWriteChannelDef(h, again.get(), work_), kExists);
  ASSERT_EQ(read(h, "TO.QM2", &d), 0u);
  EXPECT_EQ(d->BatchSize, 7);
  EXPECT_EQ(list(h).size(), channels.size());

  // Delete needs the record read through the handle: nothing read, or
  // another record read, is refused.
  Def victim = make_def("ASK.QM2", rrxCHLTYPE_RQSTR);
  rrxCHANNEL_FILE_HANDLE *fresh = open(GetParam());
  // Nothing has been read through this handle yet, which is reason 1009. The next case, where the
  // handle last read a different record, is reason 1010. Both share one return code, so rc1 is
  // what tells them apart.
  EXPECT_EQ(rriDeleteChannelDef(fresh, victim.get(), work_), kDZO9516);
  EXPECT_EQ(work_->ErrorBlock.rc1, 1009);
  work_->ErrorBlock.RetCode = 0;
  EXPECT_EQ(rriDeleteChannelDef(h, victim.get(), work_), kDZO9516);
  EXPECT_EQ(work_->ErrorBlock.rc1, 1010);
  work_->ErrorBlock.RetCode = 0;
  // Reading the record through h makes it the one that may be deleted, so the same call that was
  // refused above now succeeds.
  ASSERT_EQ(read(h, "ASK.QM2", &victim), 0u);
  EXPECT_EQ(rriDeleteChannelDef(h, victim.get(), work_), 0u);
  EXPECT_EQ(read(h, "ASK.QM2", &d), kDZO9519);
  EXPECT_EQ(text(work_->ErrorBlock.Comment1, 255), "ASK.QM2");
  EXPECT_EQ(list(h).size(), channels.size() - 1);
}

// Runs the test above twice, once on the queue manager's definition file (null name) and once on
// the client channel table.
INSTANTIATE_TEST_SUITE_P(Files, DefinitionFileKinds, ::testing::Values(nullptr, "*"),
                         [](const auto &info) { return info.param ? "ClientTable" : "DefinitionFile"; });

TEST_F(DefinitionFile, SecretsAreStoredEncipheredAndTheCallerKeepsPlainText) {
  rrxCHANNEL_FILE_HANDLE *h = open();
  // The cases cover values shorter than the field, values that fill all 12 bytes and leave no
  // terminator, a password without a user id, nothing at all, and both pairs together.
  struct Case {
    const char *name, *user, *password, *remote_user, *remote_password;
  } cases[] = {
      {"SHORT", "ab", "pw", "", ""},
      {"FULL", "useruseruser", "secretsecret", "", ""},
      {"NOUSER", "", "onlypassw", "", ""},
      {"BLANK", "", "", "", ""},
      {"REMOTE", "u1", "localpw9", "ruser", "remotepw7"},
  };
  for (const Case &c : cases) {
    Def d = make_def(c.name, rrxCHLTYPE_SDR);
    // The caller's fields NUL padded, as a C program would leave them.
    std::memset(d->UserId, 0, 24);
    // Each user id and its password are adjacent 12-byte fields, so clearing 24 bytes from the
    // user id clears the pair.
    std::memset(d->RemoteUserId, 0, 24);
    std::memcpy(d->UserId, c.user, std::strlen(c.user));
    std::memcpy(d->Password, c.password, std::strlen(c.password));
    std::memcpy(d->RemoteUserId, c.remote_user, std::strlen(c.remote_user));
    std::memcpy(d->RemotePassword, c.remote_password, std::strlen(c.remote_password));
    // Gives the caller's definition an exit count and an address that points at nothing. The write
    // must clear both instead of following the pointer.
    d->MsgExitsDefined = 3;
    d->MsgExitPtr = 0x1234;
    // A copy from before the call, since enciphering in the caller's own buffer would otherwise go
    // unnoticed.
    Def before = d;
    ASSERT_EQ(rrxWriteChannelDef(h, d.get(), work_), 0u) << c.name;
    EXPECT_EQ(std::memcmp(d->UserId, before->UserId, 24), 0) << "the caller's text stays plain";
    EXPECT_EQ(std::memcmp(d->RemoteUserId, before->RemoteUserId, 24), 0);
    EXPECT_EQ(d->MsgExitsDefined, 0);
    EXPECT_EQ(d->MsgExitPtr, 0u);
  }
  auto stored = chtest::read_bytes(def_file_);
  std::string all(stored.begin(), stored.end());
  // Searches the raw bytes of the whole file. The two-character values are left out, because
  // strings that short could turn up by chance.
  for (const char *secret : {"secretsecret", "onlypassw", "localpw9", "remotepw7", "useruseruser", "ruser"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;

  for (const Case &c : cases) {
    Def d;
    ASSERT_EQ(read(h, c.name, &d), 0u);
    EXPECT_EQ(text(d->UserId, 12), c.user) << c.name;
    EXPECT_EQ(text(d->Password, 12), c.password) << c.name;
    EXPECT_EQ(text(d->RemoteUserId, 12), c.remote_user) << c.name;
    EXPECT_EQ(text(d->RemotePassword, 12), c.remote_password) << c.name;
    // A pair counts as enciphered when either half is filled. NOUSER, with only a password, still
    // gets rrxUIC_USERID; REMOTE gets both flags and BLANK gets 0. The flags stay set in the
    // definition read back even though its text is plain again.
    uint32_t flags = (std::string(c.user) + c.password).empty() ? 0 : rrxUIC_USERID;
    if (!(std::string(c.remote_user) + c.remote_password).empty()) flags |= rrxUIC_REMOTE;
    EXPECT_EQ(d->UserIdCiphered, flags) << c.name;
  }
}

TEST_F(DefinitionFile, AnOverlongExitListIsRefusedBeforeAnythingIsEnciphered) {
  rrxCHANNEL_FILE_HANDLE *h = open();
  Def d = make_def("LISTS", rrxCHLTYPE_SDR);
  zvo::set_field(d->UserId, "user1");
  zvo::set_field(d->Password, "secret1");
  d->ExitListsLen = 10000;
  // Fills the largest accepted length with end markers, starting at offset 1780 where the lists
  // begin.
  std::memset(d.bytes + 1780, rrxEXIT_LIST_END, 10000);
  EXPECT_EQ(rrxWriteChannelDef(h, d.get(), work_), 0u);
  Def back;
  EXPECT_EQ(read(h, "LISTS", &back, sizeof back.bytes), 0u);
  // 1780 + 10000. The read passes the full buffer size because the default of 2288 would be too
  // short.
  EXPECT_EQ(len_, 11780u);

  Def big = make_def("LISTS2", rrxCHLTYPE_SDR);
  zvo::set_field(big->Password, "secret2");
  // One byte over the limit. The password must still be readable afterwards, which shows that the
  // length check comes before the enciphering, and the read below shows that nothing was stored.
  big->ExitListsLen = 10001;
  EXPECT_EQ(rrxWriteChannelDef(h, big.get(), work_), kBadBlock);
  EXPECT_EQ(text(big->Password, 12), "secret2");
  EXPECT_EQ(read(h, "LISTS2", &back), kDZO9519);
}

TEST_F(DefinitionFile, KvserverNamesOneClientChannelWithoutAFile) {
  ::setenv("KVSERVER", "CHAN1/TCP/host.example(1414)", 1);
  // The channel comes from the variable's three parts, separated by slashes: channel name,
  // transport and connection name.
  rrxCHANNEL_FILE_HANDLE *h = open("!");
  Def d;
  len_ = 2288;
  ASSERT_EQ(rrxGetFirstChannelDef(h, nullptr, &len_, d.get(), work_), 0u);
  EXPECT_EQ(std::string(d->ChannelName, 20), "CHAN1               ");
  EXPECT_EQ(d->ChlType, rrxCHLTYPE_CLNTCONN);
  EXPECT_EQ(d->TransportType, rrxTRPTYPE_TCP);
  EXPECT_EQ(text(d->ConName, 264), "host.example(1414)");
  EXPECT_EQ(d->ConName[263], ' ');
  // The queue manager name is an asterisk followed by a NUL, unlike the blank-padded name fields
  // above.
  EXPECT_EQ(d->QMName[0], '*');
  EXPECT_EQ(d->QMName[1], '\0');
  EXPECT_EQ(d->HeartbeatInterval, 1);
  // No exit lists at all, where a stored definition carries at least six end bytes.
  EXPECT_EQ(d->ExitListsLen, 0u);
  EXPECT_EQ(rrxGetNextChannelDef(h, &len_, d.get(), work_), kNoMore);
  // Neither the open nor the reads may create the default client table as a side effect.
  EXPECT_FALSE(std::filesystem::exists(root_.file("DZOCLCHL.TAB")));

  // A value with a part missing is reported whole, while an unknown transport is reported by
  // itself. A channel name that is too long is not an error.
  struct Case {
    const char *value;
    uint32_t rc;
    const char *insert;
  } cases[] = {
      {"CHAN1/TCP", 0x20009566, "CHAN1/TCP"},
      {"CHAN1/UDP/host", 0x20009221, "UDP"},
      {"A234567890123456789012345/LU62/host", 0, nullptr},
  };
  for (const Case &c : cases) {
    ::setenv("KVSERVER", c.value, 1);
    work_->ErrorBlock.RetCode = 0;
    len_ = 2288;
    // The handle stays open while the variable changes, so the value has to be taken afresh by
    // each call that gets the first definition.
    EXPECT_EQ(rrxGetFirstChannelDef(h, nullptr, &len_, d.get(), work_), c.rc) << c.value;
    if (c.insert) {
      EXPECT_EQ(std::string(work_->ErrorBlock.Comment1), c.insert);
    }
  }
  // d still holds the result of the last case: the 25-character name was cut to its first 20
  // characters.
  EXPECT_EQ(std::string(d->ChannelName, 20), "A2345678901234567890");
  EXPECT_EQ(d->TransportType, rrxTRPTYPE_LU62);
}

// --- Older stored versions ------------------------------------------------

// Writes a raw record straight into the definition file.
void put_raw(const std::string &path, const std::vector<unsigned char> &record) {
  // Going through the record layer avoids the conversion and checks of rrxWriteChannelDef, so the
  // version and any damage are stored as given. Callers create the file first with close(open()).
  rflFILE *f = nullptr;
  ASSERT_EQ(rflOpen(path.c_str(), 20, rflMODE_UPDATE, &f), 0u);
  ASSERT_EQ(rflWrite(f, record.data(), static_cast<uint32_t>(record.size())), 0u);
  rflClose(f);
}

std::vector<unsigned char> old_record(const std::string &name, int32_t version, size_t length) {
  // Text fields start out blank. Integers not set below therefore hold four blanks, 0x20202020,
  // and not zero.
  std::vector<unsigned char> r(length, ' ');
  std::memcpy(r.data(), (name + std::string(20 - name.size(), ' ')).data(), 20);
  auto put = [&](size_t off, int32_t v) {
    // A field that would pass the end of a short record is skipped, not written out of bounds.
    if (off + 4 <= r.size()) std::memcpy(r.data() + off, &v, 4);
  };
  put(20, version);
  put(24, rrxCHLTYPE_SDR);
  put(28, rrxTRPTYPE_TCP);
  put(304, 25);   // BatchSize
  put(840, 500);  // SeqNumberWrap
  put(844, 1000); // MaxMsgLength
  // These fields get a small valid number in place of the blanks they would otherwise contain.
  for (size_t off : {312u, 316u, 320u, 324u, 308u, 848u, 852u}) put(off, 1);
  // The longer layouts only add fields: a record of 1312 bytes has MCAType, and one of 1480 bytes
  // also has the message retry values, ending exactly at 1480.
  if (length >= 1312) put(1020, rrxMCATYPE_THREAD);
  if (length >= 1480) {
    put(1472, 3);
    put(1476, 400);
  }
  return r;
}

TEST_F(DefinitionFile, EveryOlderStoredVersionReadsAsTheCurrentOne) {
  close(open());
  // Version 3, with a 7-character message exit.
  auto v3 = old_record("V3", 3, 1480);
  // Version 3 keeps a single exit name in a fixed, blank-padded field, and reading has to turn it
  // into the packed list form.
  std::memcpy(v3.data() + 456, "MSGEXIT", 7);
  std::memcpy(v3.data() + 1008, "mcauser1    ", 12);
  put_raw(def_file_, v3);
  // Version 1 (984 bytes).
  put_raw(def_file_, old_record("V1", 1, 984));
  // Version 2 (1312 bytes): no extension, so its user id is in clear.
  auto v2 = old_record("V2", 2, 1312);
  // Offset 984 is where a version 1 record ends, so the user id and password exist only from
  // version 2 on.
  std::memcpy(v2.data() + 984, "olduser     oldpass     ", 24);
  put_raw(def_file_, v2);
  // Versions 4 and 5: a public part of 1540 bytes, a 68-byte extension
  // (cipher flag, exit lists' length, AlterTime), then the lists; the
  // remote pair in clear.
  const unsigned char packed[10] = {'E', 'X', 0x02, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0};
  for (int32_t version : {4, 5}) {
    // The three parts make 1618 bytes: public part 0 to 1539, extension 1540 to 1607, lists from
    // 1608.
    auto r = old_record("V" + std::to_string(version), version, 1540 + 68 + 10);
    int32_t struc = 1540, one = 1, lists = 10, alter = 1000;
    for (auto [off, v] : {std::pair{1480, 60}, {1484, 0}, {1488, 1}, {1496, 128}, {1500, 32}})
      std::memcpy(r.data() + off, &v, 4);
    // The structure length at offset 1492 is what locates the extension, so it must equal the 1540
    // bytes of the public part.
    std::memcpy(r.data() + 1492, &struc, 4);
    std::memset(r.data() + 1540, 0, 68);
    // Marks the user id pair as enciphered, which obliges the record to hold the pair in that
    // form; raiSaveData below does this in place.
    std::memcpy(r.data() + 1540 + 4, &one, 4);
    std::memcpy(r.data() + 1540 + 8, &lists, 4);
    std::memcpy(r.data() + 1540 + 64, &alter, 4);
    std::memcpy(r.data() + 1288, "ruser       rpass       ", 24);
    std::memcpy(r.data() + 984, "user5       pass5       ", 24);
    ASSERT_EQ(raiSaveData(r.data() + 984, 24, work_), 0u);
    std::memcpy(r.data() + 1608, packed, 10);
    put_raw(def_file_, r);
  }

  rrxCHANNEL_FILE_HANDLE *h = open(nullptr, rrxOPEN_READ);
  const rrxCHANNEL_DEF &dflt = zvo::channel::default_channel_def();
  Def d;
  ASSERT_EQ(read(h, "V3", &d), 0u);
  // An upgraded record comes back as 1782 bytes plus its lists, here 1782 + 14. A record stored as
  // version 6 comes back as 1780 plus its lists.
  EXPECT_EQ(len_, 1796u);
  EXPECT_EQ(d->Version, 6);
  EXPECT_EQ(d->StrucLen, 1648);
  // This and the next three fields lie past the 1480 bytes of a version 3 record, so they take
  // default values.
  EXPECT_EQ(d->HeartbeatInterval, 300);
  EXPECT_EQ(d->NonPersistentMsgSpeed, 2);
  EXPECT_EQ(d->ExitNameLength, 128);
  EXPECT_EQ(d->ExitDataLength, 32);
  EXPECT_EQ(d->MsgRetryInterval, 400) << "kept from the record";
  EXPECT_EQ(d->BatchSize, 25);
  // Seven name characters, one byte after the name, and an end byte for each of the six lists: 7 +
  // 1 + 6 = 14.
  EXPECT_EQ(d->ExitListsLen, 14u);
  EXPECT_EQ(std::memcmp(d.bytes + 1780, "MSGEXIT\x02\x01\x01\x01\x01\x01\x01", 14), 0);
  EXPECT_EQ(std::string(d->LongMcaUser, 12), "mcauser1    ");
  // The old 12-byte user is copied to the long field, and its length leaves out the trailing
  // blanks.
  EXPECT_EQ(d->LongMcaUserLen, 8);
  // Version 3 has no alteration time, so the time of reading is supplied. The 60 seconds allow for
  // a slow run.
  EXPECT_NEAR(d->AlterTime, std::time(nullptr), 60);
  // The range from the end of a version 3 record up to offset 1516 has to match the default
  // definition byte for byte.
  EXPECT_EQ(std::memcmp(d.bytes + 1480, reinterpret_cast<const unsigned char *>(&dflt) + 1480, 1516 - 1480),
            0);

  // The same into the smallest buffer: too short, and the length needed.
  EXPECT_EQ(read(h, "V3", &d, rrxCHANNEL_DEF_BUFFER), kShort);
  // The length asked for is 13 more than the 1796 bytes finally returned, so it is enough for a
  // retry but is not the exact record length.
  EXPECT_EQ(len_, 1809u);

  ASSERT_EQ(read(h, "V1", &d), 0u);
  EXPECT_EQ(d->Version, 6);
  EXPECT_EQ(d->MCAType, dflt.MCAType) << "version 1 has no MCAType";
  EXPECT_EQ(d->MsgRetryCount, dflt.MsgRetryCount);
  // With no exits to convert, only the six end bytes remain, giving 1782 + 6 below.
  EXPECT_EQ(d->ExitListsLen, 6u);
  EXPECT_EQ(len_, 1788u);

  ASSERT_EQ(read(h, "V2", &d), 0u);
  EXPECT_EQ(d->MCAType, rrxMCATYPE_THREAD);
  EXPECT_EQ(d->MsgRetryInterval, dflt.MsgRetryInterval);
  EXPECT_EQ(std::string(d->UserId, 24), "olduser     oldpass     ");
  // A version 2 record has no cipher flag to consult, so its text must be passed on unchanged and
  // reported as not enciphered.
  EXPECT_EQ(d->UserIdCiphered, 0u);

  for (const char *name : {"V4", "V5"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(read(h, name, &d), 0u);
    EXPECT_EQ(len_, 1782u + 10);
    EXPECT_EQ(d->ExitListsLen, 10u);
    EXPECT_EQ(std::memcmp(d.bytes + 1780, packed, 10), 0);
    // The stored pair was enciphered, so plain text here proves that the flag in the old extension
    // was honoured.
    EXPECT_EQ(std::string(d->UserId, 24), "user5       pass5       ");
    EXPECT_EQ(std::string(d->RemoteUserId, 24), "ruser       rpass       ") << "an old record's remote pair is clear";
    EXPECT_EQ(d->HeartbeatInterval, 60);
    EXPECT_EQ(d->ClusterNamePtr, 0u);
    EXPECT_EQ(d->ClusterFlags, 0u);
    EXPECT_EQ(std::string(d->LongMcaUser, 12), std::string(d->McaUser, 12));
  }
  ASSERT_EQ(read(h, "V4", &d), 0u);
  // Both records hold 1000 at the same place in the extension, but only version 5 has it believed.
  EXPECT_NEAR(d->AlterTime, std::time(nullptr), 60) << "stamped for version 4";
  ASSERT_EQ(read(h, "V5", &d), 0u);
  EXPECT_EQ(d->AlterTime, 1000) << "kept from version 5";

  // A version 6 record with empty lists reads whole into the smallest buffer.
  rrxCHANNEL_FILE_HANDLE *w = open();
  Def v6 = make_def("V6", rrxCHLTYPE_RCVR);
  ASSERT_EQ(rrxWriteChannelDef(w, v6.get(), work_), 0u);
  // h was opened before this record was written through w, and still finds it.
  ASSERT_EQ(read(h, "V6", &d, rrxCHANNEL_DEF_BUFFER), 0u);
  EXPECT_EQ(len_, 1786u);
}

TEST_F(DefinitionFile, ADamagedRecordGivesTheFileCodeAndTheOthersStillRead) {
  close(open());
  // Four kinds of damage follow: an unknown version, a structure length of 4000 in a 1786-byte
  // record, lists said to be longer than the record, and a version 3 record cut to 1000 of its
  // 1480 bytes.
  put_raw(def_file_, old_record("BADVER", 9, 1786));
  auto bad_struc = old_record("BADSTRUC", 5, 1786);
  int32_t struc = 4000;
  std::memcpy(bad_struc.data() + 1492, &struc, 4);
  put_raw(def_file_, bad_struc);
  auto bad_lists = old_record("BADLISTS", 6, 1786);
  int32_t s1648 = 1648;
  uint32_t huge = 20000;
  // With a structure length of 1648, the lists' length sits 8 bytes into the extension, at offset
  // 1656.
  std::memcpy(bad_lists.data() + 1492, &s1648, 4);
  std::memcpy(bad_lists.data() + 1656, &huge, 4);
  put_raw(def_file_, bad_lists);
  put_raw(def_file_, old_record("SHORTV3", 3, 1000));
  rrxCHANNEL_FILE_HANDLE *h = open();
  Def good = make_def("GOOD", rrxCHLTYPE_SDR);
  ASSERT_EQ(rrxWriteChannelDef(h, good.get(), work_), 0u);

  for (const char *name : {"BADVER", "BADSTRUC", "BADLISTS", "SHORTV3"}) {
    work_->ErrorBlock.RetCode = 0;
    Def d;
    // The file and the channel are both named in the inserts, so the damaged record can be found.
    EXPECT_EQ(read(h, name, &d), kDZO9516) << name;
    EXPECT_EQ(std::string(work_->ErrorBlock.Comment1), def_file_);
    EXPECT_EQ(std::string(work_->ErrorBlock.Comment2), name);
  }
  Def d;
  EXPECT_EQ(read(h, "GOOD", &d), 0u);
}

// --- Automatic definition ---------------------------------------------------

class AutoDefinition : public DefinitionFile {
 protected:
  rriAUTODEF_REQUEST request(uint32_t type) {
    rriAUTODEF_REQUEST r{};
    r.ChlType = type;
    // A blank exit name means that no exit is to be called; the rest of the request starts as
    // zeros.
    std::memset(r.ExitName, ' ', sizeof r.ExitName);
    r.SeqNumberWrap = 12345;
    r.FapLevel = 5;
    zvo::set_field(r.QMName, "PARTNER.QM");
    return r;
  }
  // Without a request, a missing channel is simply not found; with one, it may be defined
  // automatically. On success the definition is returned in storage that the caller has to free
  // with release.
  uint32_t get(rrxCHANNEL_FILE_HANDLE *h, const std::string &name, const rriAUTODEF_REQUEST *req,
               rrxCHANNEL_DEF **out) {
    char key[20];
    zvo::set_field(key, name);
    return rriGetChannelDef(h, key, 0, req, out, work_);
  }
  void release(rrxCHANNEL_DEF *def) {
    void *p = def;
    cccFreeMemOwner(work_, work_, 20, &p);
  }
};

TEST_F(AutoDefinition, AMissingReceiverIsMadeFromItsTemplateCreatedOnFirstUse) {
  rrxCHANNEL_FILE_HANDLE *h = open();
  rrxCHANNEL_DEF *def = nullptr;
  EXPECT_EQ(get(h, "QM9.TO.QM1", nullptr, &def), kDZO9519);
  EXPECT_EQ(def, nullptr);

  rriAUTODEF_REQUEST req = request(rrxCHLTYPE_RCVR);
  work_->ErrorBlock.RetCode = 0;
  ASSERT_EQ(get(h, "QM9.TO.QM1", &req, &def), 0u) << std::hex << work_->ErrorBlock.RetCode;
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(text(def->ChannelName, 20), "QM9.TO.QM1");
  EXPECT_EQ(def->SeqNumberWrap, 12345);
  std::string desc(def->Desc, 64);
  // The 64-byte description is laid out as 16 bytes of prefix, 28 of partner name, a blank at 44,
  // the date at 45 to 54, a blank, and the time at 56 to 63. That puts the first dash at 49 and
  // the first dot at 58.
  EXPECT_EQ(desc.substr(0, 16), "Auto-defined by ");
  EXPECT_EQ(desc.substr(16, 28), "PARTNER.QM                  ");
  EXPECT_EQ(desc[44], ' ');
  EXPECT_EQ(desc[49], '-') << desc;  // "YYYY-MM-DD " then "HH.MM.SS"
  EXPECT_EQ(desc[58], '.') << desc;
  release(def);
  // One request on an empty file leaves two records, the channel and the template it was made
  // from.
  EXPECT_EQ(list(h), (std::vector<std::string>{"QM9.TO.QM1", "SYSTEM.AUTO.RECEIVER"}));
  Def t;
  ASSERT_EQ(read(h, rrxSYSTEM_AUTO_RECEIVER, &t), 0u);
  EXPECT_EQ(t->ChlType, rrxCHLTYPE_RCVR);
  EXPECT_EQ(t->TransportType, rrxTRPTYPE_TCP);
  // The template has only the prefix; the partner and the time are added to the channel made from
  // it.
  EXPECT_EQ(text(t->Desc, 64), "Auto-defined by");

  // Once defined, the channel is simply read.
  ASSERT_EQ(get(h, "QM9.TO.QM1", &req, &def), 0u);
  release(def);
}

TEST_F(AutoDefinition, RefusalsDefineNothing) {
  rrxCHANNEL_FILE_HANDLE *h = open();
  rrxCHANNEL_DEF *def = nullptr;
  struct Case {
    const char *what;
    const char *name;
    uint32_t type;
    const char *exit;
    uint32_t rc;
  } cases[] = {
      {"no server-connection template", "APP.SVRCONN", rrxCHLTYPE_SVRCONN, nullptr, kDZO9519},
      {"a type without a template", "QM9.SDR", rrxCHLTYPE_SDR, nullptr, kDZO9519},
      {"a partner name outside the name characters", "BAD*NAME", rrxCHLTYPE_RCVR, nullptr, kDZO9519},
      {"a partner name beginning with a blank", " LEADING", rrxCHLTYPE_RCVR, nullptr, kDZO9519},
      {"an exit that cannot be run", "QM9.TO.QM1", rrxCHLTYPE_RCVR, "CHADEXIT(Entry)", 0x20009402},
  };
  for (const Case &c : cases) {
    rriAUTODEF_REQUEST req = request(c.type);
    // The exit case uses an otherwise acceptable name and type, so the exit is the only cause for
    // refusal.
    if (c.exit) zvo::set_field(req.ExitName, c.exit);
    work_->ErrorBlock.RetCode = 0;
    EXPECT_EQ(get(h, c.name, &req, &def), c.rc) << c.what;
    EXPECT_EQ(def, nullptr);
  }
  // Only the receiver template may have been made with defaults.
  std::vector<std::string> names = list(h);
  EXPECT_TRUE(names.empty() || names == std::vector<std::string>{"SYSTEM.AUTO.RECEIVER"});
}

// --- Validation --------------------------------------------------------------

TEST(ValidateChannel, RangesAreCheckedForTheTypesTheyApplyTo) {
  rrxERROR err{};
  cccWORK *work = nullptr;
  ASSERT_EQ(cccAllocWork(&err, &work), 0u);
  // Validation works on the session form, in which exit pointers are real addresses, so each case
  // starts from a valid stored definition converted to that form.
  auto native = [](int32_t type) {
    Def d = make_def("CHL", type);
    rrxCHANNEL_DEF_NATIVE n;
    rrxChannelDefToNative(d.get(), &n);
    return n;
  };
  // Each case changes one thing in a valid definition. Several come in pairs, to show a limit from
  // both sides (104857600 passes, 104857601 does not) or one value on two channel types. The
  // lambdas capture nothing, so they convert to plain function pointers.
  struct Case {
    const char *what;
    int32_t type;
    void (*change)(rrxCHANNEL_DEF_NATIVE &);
    const char *field;  // null: valid
    const char *value;
  } cases[] = {
      {"cluster sender batch size 0", rrxCHLTYPE_CLUSSDR, [](auto &d) { d.BatchSize = 0; }, "BatchSize", "0"},
      {"server connection batch size 0", rrxCHLTYPE_SVRCONN, [](auto &d) { d.BatchSize = 0; }, nullptr, nullptr},
      {"largest message length", rrxCHLTYPE_SDR, [](auto &d) { d.MaxMsgLength = 104857600; }, nullptr, nullptr},
      {"message length too large", rrxCHLTYPE_SDR, [](auto &d) { d.MaxMsgLength = 104857601; }, "MaxMsgLength",
       "104857601"},
      {"cluster receiver priority 10", rrxCHLTYPE_CLUSRCVR, [](auto &d) { d.NetworkPriority = 10; },
       "NetworkPriority", "10"},
      {"receiver priority not checked", rrxCHLTYPE_RCVR, [](auto &d) { d.NetworkPriority = 10; }, nullptr, nullptr},
      {"blank name", rrxCHLTYPE_SDR, [](auto &d) { std::memset(d.ChannelName, ' ', 20); }, "ChannelName", "0"},
      {"exits without names", rrxCHLTYPE_SDR,
       [](auto &d) {
         // A count with no array behind it; the error names the pointer and not the count.
         d.MsgExitsDefined = 2;
         d.MsgExitPtr = nullptr;
       },
       "MsgExitPtr", "0"},
      {"transport -1", rrxCHLTYPE_SDR, [](auto &d) { d.TransportType = -1; }, "TransportType", "-1"},
      {"receiver put authority 3", rrxCHLTYPE_RCVR, [](auto &d) { d.PutAuthority = 3; }, "PutAuthority", "3"},
      {"negative heartbeat", rrxCHLTYPE_SDR, [](auto &d) { d.HeartbeatInterval = -1; }, "HeartbeatInterval", "-1"},
  };
  for (const Case &c : cases) {
    rrxCHANNEL_DEF_NATIVE d = native(c.type);
    c.change(d);
    work->ErrorBlock.RetCode = 0;
    uint32_t rc = rrxValidateChannel(&d, work);
    if (c.field == nullptr) {
      EXPECT_EQ(rc, 0u) << c.what;
      continue;
    }
    EXPECT_EQ(rc, 0x20009498u) << c.what;
    EXPECT_EQ(std::string(work->ErrorBlock.Comment1), c.field) << c.what;
    EXPECT_EQ(std::string(work->ErrorBlock.Comment2), c.value) << c.what;
  }
  // Blank padding from the first NUL.
  rrxCHANNEL_DEF_NATIVE d = native(rrxCHLTYPE_SDR);
  // The explicit length carries the text after the NUL along. Validation must blank the NUL and
  // everything after it, so xyz vanishes and 3 characters plus 61 blanks remain.
  std::memcpy(d.Desc, "abc\0xyz", 7);
  EXPECT_EQ(rrxValidateChannel(&d, work), 0u);
  EXPECT_EQ(std::string(d.Desc, 64), "abc" + std::string(61, ' '));
  cccFreeWork(&work);
}

TEST(ChannelDefForms, StoredAndSessionFormsConvertField_for_field) {
  Def d = make_def("FORMS", rrxCHLTYPE_CLUSSDR);
  d->NetworkPriority = 7;
  d->ClusterNameCount = 2;
  zvo::set_field(d->LongMcaUser, "a-long-mca-user");
  d->ExitListsLen = 6;
  rrxCHANNEL_DEF_NATIVE n;
  rrxChannelDefToNative(d.get(), &n);
  EXPECT_EQ(n.NetworkPriority, 7);
  EXPECT_EQ(n.ClusterNameCount, 2);
  EXPECT_EQ(n.MsgExitPtr, nullptr);
  // Only the address of this array is used, never its contents.
  char names[128];
  n.MsgExitPtr = names;
  n.LongMcaUserPtr = names;
  Def back;
  // Filling the target with a nonzero pattern exposes any byte of the fixed part that the
  // conversion fails to write.
  std::memset(back.bytes, 0xAA, sizeof back.bytes);
  rrxChannelDefToStored(&n, back.get());
  // An address means nothing outside its process, so the stored form must hold zero even where the
  // session form has a pointer.
  EXPECT_EQ(back->MsgExitPtr, 0u);
  EXPECT_EQ(back->LongMcaUserPtr, 0u);
  EXPECT_EQ(std::memcmp(back.bytes, d.bytes, rrxCHANNEL_DEF_FIXED), 0);
}

// --- Two processes ------------------------------------------------------------

TEST_F(DefinitionFile, TwoProcessesWritingAtOnceLoseNoDefinition) {
  // The file exists before the children start, so they contend over records and not over its
  // creation.
  close(open());
  // One process works under the status table's file mutex, the other
  // without a table (as a client would).
  std::ofstream(qm_dir_ + "/qm.ini") << "CHANNELS:\n  MaxChannels=4\n";
  ::setenv("KVNOSTANZACACHE", "1", 1);
  // Each child uses 20 names of its own, three rounds each. The first visit adds, the second
  // updates or, when i is a multiple of 4, deletes, and the third updates or adds again. P0.CHL.4
  // is added at 4, deleted at 24 and added again at 44; P0.CHL.5 is written at 5, 25 and 45.
  constexpr int kRounds = 60;
  std::vector<pid_t> kids;
  for (int p = 0; p < 2; ++p) {
    kids.push_back(chtest::start_child([this, p] {
      rrxERROR err{};
      // Each child needs its own work block and handle, because the fixture's belong to the
      // parent. The return values become exit codes that show which step failed.
      cccWORK *work = nullptr;
      if (cccAllocWork(&err, &work) != 0) return 2;
      kvzSubpoolForQM("QM1", &work->Subpool);
      zvo::set_field(work->QMName, "QM1");
      if (p == 0 && rrxAccessStatusTable(1, work) != 0) return 4;
      rrxCHANNEL_FILE_HANDLE *h = nullptr;
      if (rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &h, work) != 0) return 3;
      for (int i = 0; i < kRounds; ++i) {
        std::string name = "P" + std::to_string(p) + ".CHL." + std::to_string(i % 20);
        char key[20];
        zvo::set_field(key, name);
        Def d;
        uint16_t len = sizeof d.bytes;
        uint32_t rc = rrxReadChannelDef(h, key, 0, &len, d.get(), work);
        // Not found is an expected answer here, on a first visit or after a delete, so the error
        // is cleared and the channel added.
        if (rc == kDZO9519) {
          work->ErrorBlock.RetCode = 0;
          Def n = make_def(name, rrxCHLTYPE_SDR);
          n->BatchSize = i;
          zvo::set_field(n->Password, "pw" + std::to_string(i));
          rc = rrxWriteChannelDef(h, n.get(), work);
        } else if (rc == 0 && i % 4 == 0) {
          rc = rriDeleteChannelDef(h, d.get(), work);
        } else if (rc == 0) {
          d->BatchSize = i;
          // The password repeats the batch size, so a record mixed from two writes would show up
          // in the final check.
          zvo::set_field(d->Password, "pw" + std::to_string(i));
          rc = rrxWriteChannelDef(h, d.get(), work);
        }
        if (rc != 0) return 10;
      }
      rrxCloseChannelDef(h, work);
      rrxReleaseStatusTable(work);
      cccFreeWork(&work);
      return 0;
    }));
  }
  for (pid_t k : kids) EXPECT_EQ(chtest::wait_child(k), 0);
  // Removed only after both children have ended, as the first one attaches to the status table.
  kvzRemoveQMSharedMem("QM1");

  // Replays the children's rules on plain maps. The name prefixes keep the two sets apart, so the
  // outcome does not depend on how the processes interleaved.
  std::map<std::string, int> expected;
  for (int p = 0; p < 2; ++p) {
    std::map<std::string, int> mine;
    for (int i = 0; i < kRounds; ++i) {
      std::string name = "P" + std::to_string(p) + ".CHL." + std::to_string(i % 20);
      auto it = mine.find(name);
      if (it == mine.end()) {
        mine[name] = i;
      } else if (i % 4 == 0) {
        mine.erase(it);
      } else {
        it->second = i;
      }
    }
    expected.insert(mine.begin(), mine.end());
  }
  rrxCHANNEL_FILE_HANDLE *h = open(nullptr, rrxOPEN_READ);
  std::map<std::string, int> found;
  for (const std::string &name : list(h)) {
    Def d;
    ASSERT_EQ(read(h, name, &d), 0u);
    found[name] = d->BatchSize;
    EXPECT_EQ(text(d->Password, 12), "pw" + std::to_string(d->BatchSize)) << name;
  }
  EXPECT_EQ(found, expected);
}

}  // namespace

namespace {

// Run in a new process (with trace on from its start) by the test below.
TEST(SecretsInTraceChild, WritesReadsAndFails) {
  // In an ordinary run of the whole suite this test skips itself, since its output is only
  // examined by the test that starts it.
  if (std::getenv("CHTEST_TRACE_CHILD") == nullptr) GTEST_SKIP() << "only run by SecretsInTrace";
  rrxERROR err{};
  cccWORK *work = nullptr;
  ASSERT_EQ(cccAllocWork(&err, &work), 0u);
  ASSERT_EQ(kvzSubpoolForQM("QM1", &work->Subpool), 0u);
  rrxCHANNEL_FILE_HANDLE *h = nullptr;
  ASSERT_EQ(rrxOpenChannelDef(rrxOPEN_UPDATE, 0, nullptr, &h, work), 0u);
  Def d = make_def("TRACED", rrxCHLTYPE_SDR);
  zvo::set_field(d->UserId, "tuser");
  zvo::set_field(d->Password, "Hidden7pw");
  zvo::set_field(d->RemotePassword, "Hidden8pw");
  ASSERT_EQ(rrxWriteChannelDef(h, d.get(), work), 0u);
  uint16_t len = 2288;
  ASSERT_EQ(rrxReadChannelDef(h, d->ChannelName, 0, &len, d.get(), work), 0u);
  EXPECT_EQ(text(d->Password, 12), "Hidden7pw");
  // The read above put the passwords back into d as plain text, so the failure record is produced
  // from a definition that really contains them.
  d->ExitListsLen = 20000;  // refused with a failure record of the definition
  EXPECT_EQ(rrxWriteChannelDef(h, d.get(), work), kBadBlock);
  rrxCloseChannelDef(h, work);
  cccFreeWork(&work);
}

TEST(SecretsInTrace, PasswordsAreMaskedInTracesAndFailureRecords) {
  chtest::TempRoot root;
  std::filesystem::create_directories(root.file("qmgrs/QM1"));
  std::string output;
  // Starts this same test program again, limited to the child test, because tracing has to be on
  // from the start of the process.
  ASSERT_EQ(zvo::test::run_program("/proc/self/exe", {"--gtest_filter=SecretsInTraceChild.*"}, &output,
                                   {{"KVZ_TRACE", "on"}, {"CHTEST_TRACE_CHILD", "1"}}),
            0)
      << output;
  std::string traces, records;
  for (auto [dir, out] : {std::pair{root.file("trace"), &traces}, {root.file("errors"), &records}}) {
    // A missing directory leaves its string empty, which the two checks below then report.
    if (!std::filesystem::exists(dir)) continue;
    for (const auto &f : std::filesystem::directory_iterator(dir)) {
      auto b = chtest::read_bytes(f.path());
      out->append(b.begin(), b.end());
    }
  }
  // These two checks must come with the search for passwords: in an empty trace or record that
  // search would succeed without proving anything.
  EXPECT_NE(traces.find("Write Channel data"), std::string::npos) << "the trace was written";
  EXPECT_NE(records.find("Channel ExitListsLen too large"), std::string::npos);
  for (const std::string *s : {&traces, &records}) {
    EXPECT_EQ(s->find("Hidden7pw"), std::string::npos);
    EXPECT_EQ(s->find("Hidden8pw"), std::string::npos);
  }
}

}  // namespace

namespace {

// A stand-in for the session block's exit fields.
struct FakeSession {
  // The copy writes its results through pointers to these members, so the test can inspect them
  // afterwards without a real session.
  void *entries = nullptr, *names = nullptr;
  uint32_t msg = 0, send = 0, rcv = 0;
  void *msg_exits = nullptr, *send_exits = nullptr, *rcv_exits = nullptr;
} g_session;

bool fake_fields(cccWORK *, zvo::channel::SessionExitFields *f) {
  *f = {&g_session.entries, &g_session.names, &g_session.msg, &g_session.send, &g_session.rcv,
        &g_session.msg_exits, &g_session.send_exits, &g_session.rcv_exits};
  return true;
}

TEST(CopyChannelExits, ArraysAreCopiedIntoTheSessionAndTheDefinitionPointsAtThem) {
  rrxERROR err{};
  cccWORK *work = nullptr;
  ASSERT_EQ(cccAllocWork(&err, &work), 0u);
  Def d = make_def("EXITS", rrxCHLTYPE_SDR);
  rrxCHANNEL_DEF_NATIVE n;
  rrxChannelDefToNative(d.get(), &n);
  // No provider of session fields is set yet, so the call has nowhere to put the arrays.
  EXPECT_EQ(rriCopyChannelExits(&n, work), 0x20809700u) << "no session to copy into";

  zvo::channel::set_session_exit_fields(fake_fields);
  // Names take 128 bytes each and user data 32, stored without gaps, and every array has its own
  // fill character so that a mix-up shows.
  char msg_names[2][128], msg_data[2][32], rcv_names[1][128], rcv_data[1][32];
  std::memset(msg_names, 'm', sizeof msg_names);
  std::memset(msg_data, 'd', sizeof msg_data);
  std::memset(rcv_names, 'r', sizeof rcv_names);
  std::memset(rcv_data, 'e', sizeof rcv_data);
  n.MsgExitsDefined = 2;
  n.MsgExitPtr = msg_names[0];
  n.MsgUserDataPtr = msg_data[0];
  n.ReceiveExitsDefined = 1;
  n.ReceiveExitPtr = rcv_names[0];
  n.ReceiveUserDataPtr = rcv_data[0];
  for (int round = 0; round < 2; ++round) {  // the second frees the first's blocks
    // The call points n at the session's copy, so the second round takes its input from the first
    // round's block. The old block must therefore not be freed until it has been copied.
    ASSERT_EQ(rriCopyChannelExits(&n, work), 0u);
    auto *names = static_cast<char *>(g_session.names);
    EXPECT_EQ(n.MsgExitPtr, names);
    // One block holds everything in turn: two message names (256 bytes), their data (64), then the
    // receive name at 320 and its data at 448. Send exits have a count of zero, so they take no
    // room and their pointer is null.
    EXPECT_EQ(n.MsgUserDataPtr, names + 256);
    EXPECT_EQ(n.SendExitPtr, nullptr);
    EXPECT_EQ(n.ReceiveExitPtr, names + 256 + 64);
    EXPECT_EQ(n.ReceiveUserDataPtr, names + 256 + 64 + 128);
    EXPECT_EQ(std::string(n.MsgUserDataPtr, 64), std::string(64, 'd'));
    EXPECT_EQ(std::string(n.ReceiveUserDataPtr, 32), std::string(32, 'e'));
    EXPECT_EQ(g_session.msg, 2u);
    EXPECT_EQ(g_session.rcv, 1u);
    EXPECT_EQ(g_session.msg_exits, g_session.entries);
    // The entries also share one array, with the receive entry following the two message entries.
    EXPECT_EQ(g_session.rcv_exits, static_cast<unsigned char *>(g_session.entries) + 2 * sizeof(rriEXIT_ENTRY));
  }
  n.SendExitsDefined = 1;  // a count without arrays
  EXPECT_EQ(rriCopyChannelExits(&n, work), 0x20809700u);
  // The provider is a process-wide setting, so it is withdrawn to keep later tests from writing
  // into g_session.
  zvo::channel::set_session_exit_fields(nullptr);
  cccFreeWork(&work);
}

}  // namespace
