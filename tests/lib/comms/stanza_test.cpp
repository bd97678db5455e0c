// The TCP, LU 6.2 and CHANNELS stanzas read from real ini files.
#include <gtest/gtest.h>
#include <cstring>
#include <functional>
#include <string>

#include "frame_support.h"
#include "lib/comms/stanzas.h"
#include "lib/comms/work.h"

namespace {

// Marks a numeric field that nothing has set yet. getint stores a number only while the field
// still holds this value, which is how the first of two equal keys wins and how values set before
// the read beat the stanza.
constexpr uint32_t kUnset = 0xFFFFFFFFu;
// Returned for an unknown key, for a malformed number and for a keyword that is not in its list.
// Comment1 of the error block tells the cases apart: it holds the key, or for a bad list entry the
// entry itself.
constexpr uint32_t kBadValue = 0x20009224u;

// Runs body in a fresh process (the test binary started again), where the
// per-process stanza caches start empty whatever ran before in this one.
#define IN_FRESH_PROCESS(...)                                               \
  do {                                                                      \
    GTEST_FLAG_SET(death_test_style, "threadsafe");                         \
    EXPECT_EXIT(                                                            \
        {                                                                   \
          [&] { __VA_ARGS__; }();                                           \
          TearDown();                                                       \
          std::exit(::testing::Test::HasFailure() ? 1 : 0);                 \
        },                                                                  \
        ::testing::ExitedWithCode(0), "");                                  \
  } while (0)

// Gives a test its own data root and helpers that write qm.ini and build the blocks the two
// readers fill: get_config for the CHANNELS stanza, tcp_block for ccxParseIni. Tests of the
// process-wide caches undo the setting made in SetUp and run in a fresh process.
class Stanzas : public frame_test::DataRoot {
 protected:
  void SetUp() override {
    DataRoot::SetUp();
    // Without this variable a good stanza read by an earlier test of the process would be served
    // again, and the qm.ini written by the present test would not be looked at.
    setenv("KVNOSTANZACACHE", "1", 1);  // each case reads its own file
  }
  void qm_ini(const std::string &text) const { write("qmgrs/QM1/qm.ini", text); }

  // The configuration is a member of the larger work block, so the presets come from init_work on
  // a local one and are handed back as a copy.
  static cccCONFIG fresh_config() {
    cccWORK w;
    zvo::comms::init_work(&w);
    return w.Config;
  }
  // Builds the name as the reader takes it: 48 characters, padded with blanks and without a
  // terminating null. The text in qm must therefore not exceed 48 characters, as nothing here cuts
  // it.
  uint32_t get_config(cccCONFIG *c, rrxERROR *e, const char *qm = "QM1") const {
    char name[48];
    std::memset(name, ' ', sizeof name);
    std::memcpy(name, qm, std::strlen(qm));
    return cccGetConfig(name, c, e);
  }
  static ccxTRANSPORT_PARMS tcp_block(const char *qm = "QM1") {
    ccxTRANSPORT_PARMS p;
    // The presets must come first: p is not initialised by its declaration, and the name copied
    // below overwrites just its own letters, leaving the rest of QMName as preset.
    zvo::comms::preset_transport_parms(&p);
    p.TransportType = ccxTT_TCP;
    std::memcpy(p.QMName, qm, std::strlen(qm));
    return p;
  }
};

// What an empty CHANNELS stanza gives.
cccCONFIG channel_defaults() {
  cccCONFIG c{};
  // Set to 1 even if the file has no CHANNELS stanza, as the case no_stanza expects: the flag
  // tells that the read succeeded, not that a stanza was found.
  c.StanzaRead = 1;
  // Both flags stand for a default that a key can take away: a PipeLineLength of 2 clears the
  // first, a numeric PipeLineDelay the second.
  c.Flags = cccCFG_NO_PIPELINE | cccCFG_PIPELINE_DELAY_AUTO;
  c.MaxChannels = 100;
  c.MaxActiveChannels = 100;
  c.MaxTries = 2;
  c.MaxTriesIntvl = 1;
  // With 0 here MaxActiveChannels follows MaxChannels, so MaxChannels=50 alone makes both 50. A
  // MaxActiveChannels key sets this to 1 and keeps its own number.
  c.MaxActiveChannelsGiven = 0;
  c.ChinitDiscint = 600;
  c.Convert = 1;
  c.MaxInitiators = 3;
  c.KVIBindType = 0;
  c.AdoptNewMCA = 0;
  // Three bits, 8 + 4 + 1. A key replaces the default instead of adding to it: NAME ADDRESS gives
  // 0x000C, without the bit 0x0001.
  c.AdoptNewMCACheck = 0x000D;
  c.AdoptNewMCATimeout = 60;
  c.QueueCacheSize = 200;
  c.PipeLineDelay = 50;
  c.RequestWait = 15;
  return c;
}

// One qm.ini and the result it must give. The expected block is described as changes to
// channel_defaults, so a null expect means that the defaults come out untouched, also where rc is
// an error.
struct ChannelsCase {
  const char *name;
  const char *ini;               // the whole file
  const char *pipeline_length;   // KVPIPELINELENGTH, or null
  uint32_t rc;
  // Expected Comment1 of the error block, the key or list entry that was refused.
  const char *insert;
  std::function<void(cccCONFIG &)> expect;  // changes from the defaults
};

class ChannelsStanza : public Stanzas, public ::testing::WithParamInterface<ChannelsCase> {};

// Writes the file and the environment variable before the read, then compares result code, insert
// and block. The block is checked after a failed read too, because a refused key must leave the
// values before it and the defaults for the rest. Comparing field by field makes a failure name
// the field.
TEST_P(ChannelsStanza, GivesTheConfigurationBlock) {
  const ChannelsCase &c = GetParam();
  qm_ini(c.ini);
  if (c.pipeline_length != nullptr) setenv("KVPIPELINELENGTH", c.pipeline_length, 1);
  cccCONFIG got = fresh_config();
  rrxERROR e{};
  EXPECT_EQ(get_config(&got, &e), c.rc);
  EXPECT_EQ(e.RetCode, c.rc);
  EXPECT_STREQ(e.Comment1, c.insert);
  cccCONFIG want = channel_defaults();
  if (c.expect) c.expect(want);
  EXPECT_EQ(got.StanzaRead, want.StanzaRead);
  EXPECT_EQ(got.Flags, want.Flags);
  EXPECT_EQ(got.MaxChannels, want.MaxChannels);
  EXPECT_EQ(got.MaxActiveChannels, want.MaxActiveChannels);
  EXPECT_EQ(got.MaxTries, want.MaxTries);
  EXPECT_EQ(got.MaxTriesIntvl, want.MaxTriesIntvl);
  EXPECT_EQ(got.MaxActiveChannelsGiven, want.MaxActiveChannelsGiven);
  EXPECT_EQ(got.ChinitDiscint, want.ChinitDiscint);
  EXPECT_EQ(got.Convert, want.Convert);
  EXPECT_EQ(got.MaxInitiators, want.MaxInitiators);
  EXPECT_EQ(got.KVIBindType, want.KVIBindType);
  EXPECT_EQ(got.AdoptNewMCA, want.AdoptNewMCA);
  EXPECT_EQ(got.AdoptNewMCACheck, want.AdoptNewMCACheck);
  EXPECT_EQ(got.AdoptNewMCATimeout, want.AdoptNewMCATimeout);
  EXPECT_EQ(got.QueueCacheSize, want.QueueCacheSize);
  EXPECT_EQ(got.PipeLineDelay, want.PipeLineDelay);
  EXPECT_EQ(got.RequestWait, want.RequestWait);
}

// Repeated keys do not all follow one rule, and the cases pin each down: for MaxChannels the first
// number wins (7, not 9), a second AdoptNewMCA replaces the first (0x0008), and for PipeLineLength
// the last one counts. KVPIPELINELENGTH beats the file in both directions; a value that is no
// number, such as "many", leaves the pipeline off although the file says 3.
INSTANTIATE_TEST_SUITE_P(
    Files, ChannelsStanza,
    ::testing::Values(
        ChannelsCase{"no_stanza", "TCP:\n  Port=1414\n", nullptr, 0, "", nullptr},
        ChannelsCase{"empty_stanza", "CHANNELS:\n", nullptr, 0, "", nullptr},
        ChannelsCase{"max_channels_sets_active", "CHANNELS:\n  MaxChannels=50\n", nullptr, 0, "",
                     [](cccCONFIG &c) { c.MaxChannels = c.MaxActiveChannels = 50; }},
        ChannelsCase{"active_given", "CHANNELS:\n  MaxChannels=50\n  MaxActiveChannels=20\n", nullptr, 0, "",
                     [](cccCONFIG &c) {
                       // The active limit stays at 20 instead of following the 50, and the Given
                       // flag records that it came from the file.
                       c.MaxChannels = 50;
                       c.MaxActiveChannels = 20;
                       c.MaxActiveChannelsGiven = 1;
                     }},
        ChannelsCase{"first_value_wins", "CHANNELS:\n  MaxChannels=7\n  maxchannels=9\n", nullptr, 0, "",
                     [](cccCONFIG &c) { c.MaxChannels = c.MaxActiveChannels = 7; }},
        ChannelsCase{"negative_means_default", "CHANNELS:\n  MaxChannels=-5\n  MaxTries=-1\n", nullptr, 0, "",
                     nullptr},
        ChannelsCase{"numbers", "CHANNELS:\n  MaxTries=5\n  MaxTriesIntvl=30\n  ChinitDiscint=0\n  MaxInitiators=9\n"
                     "  AdoptNewMCATimeout=10\n  QueueCacheSize=5\n", nullptr, 0, "",
                     [](cccCONFIG &c) {
                       c.MaxTries = 5;
                       c.MaxTriesIntvl = 30;
                       // Zero is a value of its own here and replaces the default of 600; it is
                       // negative numbers that fall back to the default.
                       c.ChinitDiscint = 0;
                       c.MaxInitiators = 9;
                       c.AdoptNewMCATimeout = 10;
                       c.QueueCacheSize = 5;
                     }},
        ChannelsCase{"switches", "CHANNELS:\n  RetryAll=no\n  Convert=N\n  PipeLineAnyway=yes\n", nullptr, 0, "",
                     [](cccCONFIG &c) {
                       // The flags are added to the two default ones, so the expected word has
                       // four bits' worth of settings: no pipeline, automatic delay, no retry of
                       // all, pipeline anyway.
                       c.Flags |= cccCFG_NO_RETRY_ALL | cccCFG_PIPELINE_ANYWAY;
                       c.Convert = 0;
                     }},
        ChannelsCase{"switches_left", "CHANNELS:\n  RetryAll=YES\n  Convert=yes\n  PipeLineAnyway=no\n", nullptr, 0,
                     "", nullptr},
        ChannelsCase{"fastpath", "CHANNELS:\n  KVIBindType=FASTPATH\n", nullptr, 0, "",
                     [](cccCONFIG &c) { c.KVIBindType = 1; }},
        ChannelsCase{"standard", "CHANNELS:\n  KVIBindType=standard\n", nullptr, 0, "", nullptr},
        ChannelsCase{"bad_bind_type", "CHANNELS:\n  KVIBindType=SHARED\n", nullptr, kBadValue, "KVIBindType", nullptr},
        ChannelsCase{"adopt_list", "CHANNELS:\n  AdoptNewMCA=sdr,rcvr\n", nullptr, 0, "",
                     [](cccCONFIG &c) { c.AdoptNewMCA = 0x0005; }},
        ChannelsCase{"adopt_all_fastpath", "CHANNELS:\n  AdoptNewMCA=ALL,FASTPATH\n", nullptr, 0, "",
                     [](cccCONFIG &c) { c.AdoptNewMCA = 0x001F; }},
        ChannelsCase{"adopt_replaced", "CHANNELS:\n  AdoptNewMCA=SVR\n  AdoptNewMCA=CLUSRCVR\n", nullptr, 0, "",
                     [](cccCONFIG &c) { c.AdoptNewMCA = 0x0008; }},
        ChannelsCase{"adopt_check", "CHANNELS:\n  AdoptNewMCACheck=NAME ADDRESS\n", nullptr, 0, "",
                     [](cccCONFIG &c) { c.AdoptNewMCACheck = 0x000C; }},
        ChannelsCase{"adopt_unknown", "CHANNELS:\n  AdoptNewMCA=SDR,SENDER\n", nullptr, kBadValue, "SENDER", nullptr},
        ChannelsCase{"delay_zero", "CHANNELS:\n  PipeLineDelay=0\n", nullptr, kBadValue, "PipeLineDelay", nullptr},
        ChannelsCase{"delay_not_a_number", "CHANNELS:\n  PipeLineDelay=20ms\n", nullptr, kBadValue, "PipeLineDelay",
                     nullptr},
        ChannelsCase{"delay_auto", "CHANNELS:\n  PipeLineDelay=200\n  PipeLineDelay=AUTO\n", nullptr, 0, "",
                     [](cccCONFIG &c) { c.PipeLineDelay = 200; }},
        ChannelsCase{"delay_200", "CHANNELS:\n  PipeLineDelay=200\n", nullptr, 0, "",
                     [](cccCONFIG &c) {
                       // A number both sets the delay and ends automatic mode. In the case
                       // delay_auto a later AUTO line turns the mode on again but leaves the 200
                       // in place, so there the flag is expected to stay.
                       c.PipeLineDelay = 200;
                       c.Flags &= ~cccCFG_PIPELINE_DELAY_AUTO;
                     }},
        ChannelsCase{"pipeline_on", "CHANNELS:\n  PipeLineLength=2\n", nullptr, 0, "",
                     [](cccCONFIG &c) { c.Flags &= ~cccCFG_NO_PIPELINE; }},
        ChannelsCase{"pipeline_last_occurrence", "CHANNELS:\n  PipeLineLength=2\n  PipeLineLength=1\n", nullptr, 0,
                     "", nullptr},
        ChannelsCase{"environment_enables", "CHANNELS:\n  PipeLineLength=1\n", "2", 0, "",
                     [](cccCONFIG &c) { c.Flags &= ~cccCFG_NO_PIPELINE; }},
        ChannelsCase{"environment_disables", "CHANNELS:\n  PipeLineLength=3\n", "1", 0, "", nullptr},
        ChannelsCase{"environment_not_a_number", "CHANNELS:\n  PipeLineLength=3\n", "many", 0, "", nullptr},
        // An unknown key or a bad number ends the stanza; what came before
        // it stays, the defaults fill the rest.
        ChannelsCase{"unknown_key", "CHANNELS:\n  MaxChannels=7\n  Colour=blue\n  MaxTries=9\n", nullptr, kBadValue,
                     "Colour", [](cccCONFIG &c) { c.MaxChannels = c.MaxActiveChannels = 7; }},
        ChannelsCase{"number_expected", "CHANNELS:\n  MaxChannels=lots\n", nullptr, kBadValue, "MaxChannels",
                     nullptr},
        ChannelsCase{"number_too_large", "CHANNELS:\n  QueueCacheSize=99999999999\n", nullptr, kBadValue,
                     "QueueCacheSize", nullptr}),
    [](const auto &info) { return std::string(info.param.name); });

// A missing directory is told apart from a missing qm.ini by its code, and the name is the insert.
// StanzaRead stays 0, so the block is not taken for one that has been read.
TEST_F(Stanzas, ChannelsOfAQueueManagerWithoutDirectory) {
  cccCONFIG c = fresh_config();
  rrxERROR e{};
  EXPECT_EQ(get_config(&c, &e, "QM9"), 0x20009243u);
  EXPECT_STREQ(e.Comment1, "QM9");
  EXPECT_EQ(c.StanzaRead, 0u);
}

TEST_F(Stanzas, ChannelsWithoutIniFile) {
  // The placeholder makes the queue manager's directory exist without a qm.ini in it. Without this
  // line the read would fail earlier, with 0x20009243 as for QM9.
  write("qmgrs/QM1/.keep", "");
  cccCONFIG c = fresh_config();
  rrxERROR e{};
  EXPECT_EQ(get_config(&c, &e), 0x20006166u);
  EXPECT_EQ(e.RetCode, 0x20006166u);
}

TEST_F(Stanzas, ChannelsOfTheProductWideFile) {
  // For the name "*" the CHANNELS stanza comes from kvz.ini itself. The transport stanzas differ:
  // for the same name they are read from the qm.ini beside it.
  write("kvz.ini", "CHANNELS:\n  MaxChannels=12\n");
  cccCONFIG c = fresh_config();
  rrxERROR e{};
  EXPECT_EQ(get_config(&c, &e, "*"), 0u);
  EXPECT_EQ(c.MaxChannels, 12);
}

// The process cache is switched off by SetUp, so the 5 that survives the second call can come only
// from the block: a second call on a filled block succeeds and changes nothing.
TEST_F(Stanzas, ABlockAlreadyReadIsNotReadAgain) {
  qm_ini("CHANNELS:\n  MaxChannels=5\n");
  cccCONFIG c = fresh_config();
  rrxERROR e{};
  ASSERT_EQ(get_config(&c, &e), 0u);
  qm_ini("CHANNELS:\n  MaxChannels=6\n");
  ASSERT_EQ(get_config(&c, &e), 0u);
  EXPECT_EQ(c.MaxChannels, 5);
}

TEST_F(Stanzas, ChannelsCacheServesLaterBlocksOfTheProcess) {
  // The body runs in a lambda, so a failed ASSERT leaves just the lambda and the clean-up still
  // follows. TearDown is called by hand because std::exit skips the fixture's own, and the exit
  // status carries failures back to the parent. Here the second block gets 5 from the cache though
  // the file says 6, and the third gets 6 once the variable is set again.
  IN_FRESH_PROCESS({
    unsetenv("KVNOSTANZACACHE");
    qm_ini("CHANNELS:\n  MaxChannels=5\n");
    cccCONFIG first = fresh_config();
    rrxERROR e{};
    ASSERT_EQ(get_config(&first, &e), 0u);
    qm_ini("CHANNELS:\n  MaxChannels=6\n");
    cccCONFIG second = fresh_config();
    ASSERT_EQ(get_config(&second, &e), 0u);
    EXPECT_EQ(second.MaxChannels, 5);
    EXPECT_EQ(second.StanzaRead, 1u);
    setenv("KVNOSTANZACACHE", "", 1);
    cccCONFIG third = fresh_config();
    ASSERT_EQ(get_config(&third, &e), 0u);
    EXPECT_EQ(third.MaxChannels, 6);
  });
}

// A failed read must not fill the cache: after the file is mended, a new block in the same process
// gets 6 and no error. A cached half-read stanza would have given 5.
TEST_F(Stanzas, ChannelsWithABadKeyAreNotCached) {
  IN_FRESH_PROCESS({
    unsetenv("KVNOSTANZACACHE");
    qm_ini("CHANNELS:\n  MaxChannels=5\n  Colour=red\n");
    cccCONFIG first = fresh_config();
    rrxERROR e{};
    EXPECT_EQ(get_config(&first, &e), kBadValue);
    qm_ini("CHANNELS:\n  MaxChannels=6\n");
    cccCONFIG second = fresh_config();
    rrxERROR e2{};
    EXPECT_EQ(get_config(&second, &e2), 0u);
    EXPECT_EQ(second.MaxChannels, 6);
  });
}

// --- Transport stanzas ---------------------------------------------------

struct TcpCase {
  const char *name;
  const char *ini;
  uint32_t rc;
  const char *insert;
  std::function<void(ccxTRANSPORT_PARMS &)> before;  // what the builder set
  // Gets the TCP part and the whole block, since CommsTraceBufferSize and KVCommLibrary lie
  // outside the TCP part.
  std::function<void(ccxTCP_PARMS &, ccxTRANSPORT_PARMS &)> expect;
};

class TcpStanza : public Stanzas, public ::testing::WithParamInterface<TcpCase> {};

// What a TCP stanza without keys gives a fresh block.
ccxTRANSPORT_PARMS tcp_defaults(ccxTRANSPORT_PARMS p) {
  // Changes just the fields for which the reader has a default. Port, the trace buffer size,
  // RcvSndBuffSize and RcvRcvBuffSize are not among them and keep what the incoming block holds,
  // so a port that no key gives stays unset.
  p.Tcp.KeepAlive = p.Tcp.Blocking = p.Tcp.RcvTimeOut = 0;
  p.Tcp.SndBuffSize = 32766;
  p.Tcp.RcvBuffSize = 4096;
  p.Tcp.StrPort = p.Tcp.EndPort = 0;
  p.Tcp.ListenerBacklog = 100;
  p.Tcp.ListenerMaxPending = 100;
  return p;
}

TEST_P(TcpStanza, GivesTheTransportBlock) {
  const TcpCase &c = GetParam();
  qm_ini(c.ini);
  ccxTRANSPORT_PARMS got = tcp_block();
  if (c.before) c.before(got);
  // The expected block starts as a copy of the input taken before the read, so whatever the reader
  // has no business changing is compared against its original bytes.
  ccxTRANSPORT_PARMS want = tcp_defaults(got);
  // Applied a second time because tcp_defaults may have overwritten a field the builder set; the
  // builder's value has to win over the default as well as over the stanza.
  if (c.before) c.before(want);
  if (c.expect) c.expect(want.Tcp, want);
  rrxERROR e{};
  EXPECT_EQ(ccxParseIni(&got, &e), c.rc);
  EXPECT_STREQ(e.Comment1, c.insert);
  // Compares the whole block byte by byte, which also catches a write to a field that no key
  // names, such as Reserved1. The texts below exist because memcmp cannot tell which field
  // differs.
  EXPECT_EQ(std::memcmp(&got, &want, sizeof got), 0)
      << "Port " << got.Tcp.Port << " Backlog " << got.Tcp.ListenerBacklog << " KeepAlive " << got.Tcp.KeepAlive
      << " Blocking " << got.Tcp.Blocking << " RcvTimeOut " << got.Tcp.RcvTimeOut << " Snd "
      << got.Tcp.SndBuffSize << " Rcv " << got.Tcp.RcvBuffSize << " Trace " << got.CommsTraceBufferSize;
}

// Numbers follow the first-wins rule, but the switches do not: Blocking=Y followed by Blocking=no
// ends as 0. An unknown key stops the stanza where it stands, so Port=1414 before Speed is kept
// while ListenerBacklog=5 after it is not, and the backlog becomes the default 100. A library name
// of 16 letters is refused rather than cut.
INSTANTIATE_TEST_SUITE_P(
    Files, TcpStanza,
    ::testing::Values(
        TcpCase{"no_stanza", "CHANNELS:\n  MaxChannels=3\n", 0, "", nullptr, nullptr},
        TcpCase{"no_file_keys", "TCP:\n", 0, "", nullptr, nullptr},
        TcpCase{"first_port_wins", "TCP:\n  Port=1414\n  Port=1500\n", 0, "", nullptr,
                [](ccxTCP_PARMS &t, ccxTRANSPORT_PARMS &) { t.Port = 1414; }},
        TcpCase{"every_blocking_line_acts", "TCP:\n  Blocking=Y\n  Blocking=no\n  RcvTimeOut=yes\n  KeepAlive=y\n",
                0, "", nullptr,
                [](ccxTCP_PARMS &t, ccxTRANSPORT_PARMS &) { t.RcvTimeOut = t.KeepAlive = 1; }},
        TcpCase{"keepalive_no_leaves_it", "TCP:\n  KeepAlive=N\n", 0, "", nullptr, nullptr},
        TcpCase{"numbers",
                "TCP:\n  ListenerBacklog=10\n  ListenerMaxPending=7\n  StrPort=2000\n  EndPort=2010\n  SndBuffSize=1000\n"
                "  RcvBuffSize=2000\n  RcvSndBuffSize=3000\n  RcvRcvBuffSize=4000\n  CommsTraceBufferSize=8192\n",
                0, "", nullptr,
                [](ccxTCP_PARMS &t, ccxTRANSPORT_PARMS &p) {
                  t.ListenerBacklog = 10;
                  t.ListenerMaxPending = 7;
                  t.StrPort = 2000;
                  t.EndPort = 2010;
                  t.SndBuffSize = 1000;
                  t.RcvBuffSize = 2000;
                  t.RcvSndBuffSize = 3000;
                  t.RcvRcvBuffSize = 4000;
                  // This key belongs to the common part of the block and not to the TCP part,
                  // hence the second parameter.
                  p.CommsTraceBufferSize = 8192;
                }},
        TcpCase{"library", "TCP:\n  KVCommLibrary=mytcp\n", 0, "", nullptr,
                [](ccxTCP_PARMS &, ccxTRANSPORT_PARMS &p) {
                  // The reader writes the name and its terminating null and leaves the remaining
                  // bytes at 0xFF. The expected field is built the same way, since the byte
                  // comparison sees what lies behind the null too.
                  std::memset(p.KVCommLibrary, 0xFF, sizeof p.KVCommLibrary);
                  std::strcpy(p.KVCommLibrary, "mytcp");
                }},
        TcpCase{"library_name_too_long", "TCP:\n  KVCommLibrary=sixteen_letters_\n", kBadValue, "KVCommLibrary",
                nullptr, nullptr},
        TcpCase{"port_not_a_number", "TCP:\n  Port=14x4\n", kBadValue, "Port", nullptr, nullptr},
        TcpCase{"unknown_key_ends_the_stanza", "TCP:\n  Port=1414\n  Speed=fast\n  ListenerBacklog=5\n", kBadValue,
                "Speed", nullptr, [](ccxTCP_PARMS &t, ccxTRANSPORT_PARMS &) { t.Port = 1414; }},
        // The listener's own values beat the stanza; the reserved word is
        // not a stanza value.
        TcpCase{"builder_values_win", "TCP:\n  Port=1414\n  ListenerBacklog=5\n  Blocking=Y\n", 0, "",
                [](ccxTRANSPORT_PARMS &p) {
                  p.Tcp.Port = 2000;
                  p.Tcp.Reserved1 = 77;
                },
                [](ccxTCP_PARMS &t, ccxTRANSPORT_PARMS &) {
                  // Port is absent from this list because the expected block already holds the
                  // builder's 2000. Backlog and Blocking were left unset by the builder, so the
                  // stanza supplies them.
                  t.ListenerBacklog = 5;
                  t.Blocking = 1;
                }}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Stanzas, Lu62StanzaTakesTraceSizeAndLibraryOnly) {
  for (const char *name : {"LU62", "LU6.2"}) {
    // The TCP stanza is put first with a port of its own, so reading the wrong stanza would show
    // up as Port 1.
    qm_ini(std::string("TCP:\n  Port=1\n") + name + ":\n  CommsTraceBufferSize=100\n  KVCommLibrary=mylu\n");
    ccxTRANSPORT_PARMS p = tcp_block();
    p.TransportType = ccxTT_LU62;
    rrxERROR e{};
    EXPECT_EQ(ccxParseIni(&p, &e), 0u) << name;
    EXPECT_EQ(p.CommsTraceBufferSize, 100);
    EXPECT_STREQ(p.KVCommLibrary, "mylu");
    EXPECT_EQ(p.Tcp.Port, kUnset);  // the TCP stanza is not read
  }
  // Port is a good key under TCP but unknown under LU62, where it ends the read with an error.
  qm_ini("LU62:\n  Port=1414\n");
  ccxTRANSPORT_PARMS p = tcp_block();
  p.TransportType = ccxTT_LU62;
  rrxERROR e{};
  EXPECT_EQ(ccxParseIni(&p, &e), kBadValue);
  EXPECT_STREQ(e.Comment1, "Port");
}

TEST_F(Stanzas, TransportTypeMustBeKnown) {
  qm_ini("TCP:\n");
  ccxTRANSPORT_PARMS p = tcp_block();
  p.TransportType = 3;
  rrxERROR e{};
  EXPECT_EQ(ccxParseIni(&p, &e), 0x20009223u);
  p.TransportType = ccxNOT_SET16;
  // A new error block is needed: an error still pending in the old one would be returned by
  // itself, with the very code expected here, and the second type would not really be tested.
  rrxERROR e2{};
  EXPECT_EQ(ccxParseIni(&p, &e2), 0x20009223u);
}

TEST_F(Stanzas, TransportOfAQueueManagerWithoutDirectory) {
  ccxTRANSPORT_PARMS p = tcp_block("QM9");
  rrxERROR e{};
  EXPECT_EQ(ccxParseIni(&p, &e), 0x20009243u);
  EXPECT_STREQ(e.Comment1, "QM9");
}

TEST_F(Stanzas, BlankNameMeansTheDefaultQueueManager) {
  ccxTRANSPORT_PARMS p = tcp_block("");
  rrxERROR e{};
  EXPECT_EQ(ccxParseIni(&p, &e), 0x20009244u);  // none defined
  cccCONFIG c = fresh_config();
  rrxERROR e2{};
  // The two readers report the lack of a default queue manager differently: the transport reader
  // gives 0x20009244, this one the code for an unknown queue manager.
  EXPECT_EQ(get_config(&c, &e2, ""), 0x20009243u);

  // From here on a default exists, and both readers must reach the qm.ini of QM1 through it. The
  // blocks are built anew so that nothing from the failed calls stays in them.
  write("kvz.ini", "DefaultQueueManager:\n   Name=QM1\n");
  qm_ini("TCP:\n  Port=1515\nCHANNELS:\n  MaxChannels=33\n");
  p = tcp_block("");
  rrxERROR e3{};
  EXPECT_EQ(ccxParseIni(&p, &e3), 0u);
  EXPECT_EQ(p.Tcp.Port, 1515u);
  // The name comes back padded with blanks to its full width: 3 letters and 45 blanks make 48.
  EXPECT_EQ(std::string(p.QMName, 48), "QM1" + std::string(45, ' '));  // the default's name is given back
  c = fresh_config();
  EXPECT_EQ(get_config(&c, &e3, ""), 0u);
  EXPECT_EQ(c.MaxChannels, 33);
}

TEST_F(Stanzas, TransportWithoutQueueManagerReadsTheFileBesideKvzIni) {
  ccxTRANSPORT_PARMS p = tcp_block("*");
  rrxERROR e{};
  EXPECT_EQ(ccxParseIni(&p, &e), 0u);  // no file at all counts as no stanza
  EXPECT_EQ(p.Tcp.SndBuffSize, 32766u);
  // Both files get a TCP stanza with different ports, so the 2222 below proves which of them was
  // read.
  write("kvz.ini", "TCP:\n  Port=1111\n");
  write("qm.ini", "TCP:\n  Port=2222\n");
  p = tcp_block("*");
  EXPECT_EQ(ccxParseIni(&p, &e), 0u);
  EXPECT_EQ(p.Tcp.Port, 2222u);
}

TEST_F(Stanzas, TcpCacheKeepsOnlyAGoodStanza) {
  IN_FRESH_PROCESS({
    unsetenv("KVNOSTANZACACHE");
    qm_ini("TCP:\n  Port=1414\n  Speed=fast\n");
    // Every conversation reports the bad key the same way.
    for (int i = 0; i < 2; ++i) {
      // Both turns start from new blocks, so the second failure has to come from the reader. If
      // the first had left its partial stanza in the cache, the second would succeed and hide the
      // bad key.
      ccxTRANSPORT_PARMS p = tcp_block();
      rrxERROR e{};
      EXPECT_EQ(ccxParseIni(&p, &e), kBadValue) << "conversation " << i;
      EXPECT_STREQ(e.Comment1, "Speed");
    }
    qm_ini("TCP:\n  Port=1414\n");
    ccxTRANSPORT_PARMS first = tcp_block();
    first.Tcp.Reserved1 = 5;
    rrxERROR e{};
    ASSERT_EQ(ccxParseIni(&first, &e), 0u);
    qm_ini("TCP:\n  Port=1999\n");
    ccxTRANSPORT_PARMS second = tcp_block();
    second.Tcp.Reserved1 = 6;
    second.Tcp.ListenerBacklog = 3;  // a listener's -b
    ASSERT_EQ(ccxParseIni(&second, &e), 0u);
    EXPECT_EQ(second.Tcp.Port, 1414u);
    EXPECT_EQ(second.Tcp.Reserved1, 6u);
    EXPECT_EQ(second.Tcp.ListenerBacklog, 3u);
    EXPECT_EQ(second.Tcp.SndBuffSize, 32766u);
    setenv("KVNOSTANZACACHE", "yes", 1);
    ccxTRANSPORT_PARMS third = tcp_block();
    ASSERT_EQ(ccxParseIni(&third, &e), 0u);
    EXPECT_EQ(third.Tcp.Port, 1999u);
  });
}

// The trace shows the block a transport gets, but never its password.
TEST_F(Stanzas, TraceOfTheTransportBlockHidesThePassword) {
  // Belongs before the fresh process is started, as setting it inside the body would be too late.
  // The dump splits the 12 password bytes into "Zq7s" and "ecretX9k", so the body searches for the
  // second part and for 65637265, the hexadecimal form of "ecre"; a search for the whole password
  // would find nothing even if it were shown.
  setenv("KVZ_TRACE", "on", 1);  // read when the fresh process starts
  IN_FRESH_PROCESS({
    qm_ini("LU62:\n  CommsTraceBufferSize=100\n");
    ccxTRANSPORT_PARMS p = tcp_block();
    p.TransportType = ccxTT_LU62;
    std::memcpy(p.Lu62.UserId, "USER1       ", 12);
    std::memcpy(p.Lu62.Password, "Zq7secretX9k", 12);
    rrxERROR e{};
    ASSERT_EQ(ccxParseIni(&p, &e), 0u);
    EXPECT_EQ(std::memcmp(p.Lu62.Password, "Zq7secretX9k", 12), 0);  // the block itself keeps it
    const std::string trace = read("trace/DZO" + std::to_string(getpid()) + ".TRC");
    EXPECT_NE(trace.find("Transport Parameter Block"), std::string::npos);
    // The dump's lines start at multiples of 16: the password's bytes from
    // offset 512 on form one line, as text and as a hexadecimal group.
    EXPECT_EQ(trace.find("ecretX9k"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("65637265"), std::string::npos);
    EXPECT_NE(trace.find("USER1"), std::string::npos);  // the rest is shown
  });
  // Undone in the parent, so that processes started by later tests do not inherit the trace
  // setting.
  unsetenv("KVZ_TRACE");
}

// The result is the error pending in the block, even if it was there before the call and the
// stanza itself is good. The values are stored all the same: Port is 1414 although the call
// reports failure.
TEST_F(Stanzas, AnEarlierPendingErrorFailsTheRead) {
  qm_ini("TCP:\n  Port=1414\n");
  ccxTRANSPORT_PARMS p = tcp_block();
  rrxERROR e{};
  rrxError(&e, 0x20009508u, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  EXPECT_EQ(ccxParseIni(&p, &e), 0x20009508u);
  EXPECT_EQ(p.Tcp.Port, 1414u);
}

// --- Values and keyword lists ------------------------------------------

TEST(StanzaValues, NumbersAreStoredOnlyIntoUnsetFieldsAndMustBeNumbers) {
  struct Case {
    const char *text;
    uint32_t rc;
    uint32_t value;
  };
  // Blanks around a number are allowed, trailing letters and a lone sign are not. 4294967295 is
  // the largest number that fits 32 bits, and one more is refused. "-1" is accepted but gives the
  // same bits as an unset field, so a later value could still be stored over it.
  for (const Case &c : {Case{"1414", 0, 1414}, Case{" 7 ", 0, 7}, Case{"-1", 0, 0xFFFFFFFFu},
                        Case{"4294967295", 0, 0xFFFFFFFFu}, Case{"4294967296", kBadValue, kUnset},
                        Case{"", kBadValue, kUnset}, Case{"12ab", kBadValue, kUnset}, Case{"x", kBadValue, kUnset},
                        Case{"+", kBadValue, kUnset}}) {
    uint32_t field = kUnset;
    EXPECT_EQ(getint(&field, c.text), c.rc) << c.text;
    EXPECT_EQ(field, c.value) << c.text;
  }
  // A field that is already set keeps its 5, and the call still counts as a success; a repeated
  // key is no error.
  uint32_t set = 5;
  EXPECT_EQ(getint(&set, "9"), 0u);
  EXPECT_EQ(set, 5u);
  // The 16-bit counterpart uses 0xFFFF as its unset mark. "1f" gives 31, while "10000" is 65536,
  // one more than 16 bits hold, and leaves the field unset.
  uint16_t h = 0xFFFF;
  EXPECT_EQ(gethex(&h, "1f"), 0u);
  EXPECT_EQ(h, 0x1F);
  uint16_t bad = 0xFFFF;
  EXPECT_EQ(gethex(&bad, "10000"), kBadValue);
  EXPECT_EQ(gethex(&bad, "zz"), kBadValue);
  EXPECT_EQ(bad, 0xFFFF);
}

TEST(StanzaValues, TextsAreCutToTheirFields) {
  char psz[6];
  // Bytes of 0xFF mark a text field as unset; without them getpsz would treat the field as filled
  // and store nothing.
  std::memset(psz, 0xFF, sizeof psz);
  getpsz(psz, "abcdefgh", sizeof psz);
  EXPECT_STREQ(psz, "abcde");
  getpsz(psz, "zz", sizeof psz);  // first value wins
  EXPECT_STREQ(psz, "abcde");
  char str[6];
  std::memset(str, 0xFF, sizeof str);
  // Unlike getpsz, getstr fills the whole field: short texts are padded with blanks, and a long
  // one uses all 6 bytes with no terminating null. That is why the result is compared with an
  // explicit length.
  getstr(str, "ab", sizeof str);
  EXPECT_EQ(std::string(str, sizeof str), "ab    ");
  // Marks the field unset again, so that the second text does not meet the first one.
  std::memset(str, 0xFF, sizeof str);
  getstr(str, "abcdefgh", sizeof str);
  EXPECT_EQ(std::string(str, sizeof str), "abcdef");
}

// Blanks and commas both separate entries, and repeated separators yield no empty entry: " , svr
// sdr," gives 0x0003. Entries must match in full, so SD is refused although SDR is a keyword. One
// bad entry makes the whole result 0, even if a good one came before it.
TEST(StanzaValues, KeywordListsAreOredAfterUpperCasing) {
  struct Case {
    const char *value;
    uint32_t rc;
    uint16_t result;
    const char *insert;
  };
  for (const Case &c : {Case{"sdr,rcvr", 0, 0x0005, ""}, Case{"ALL,FASTPATH", 0, 0x001F, ""},
                        Case{" , svr  sdr,", 0, 0x0003, ""}, Case{"", 0, 0, ""}, Case{"NO", 0, 0, ""},
                        Case{"SDR,sender", kBadValue, 0, "SENDER"}, Case{"SD", kBadValue, 0, "SD"}}) {
    char buf[64];
    // The list is copied because ParseList upper-cases its text in place, which a string literal
    // does not allow. It is also why the insert reads SENDER for "sender".
    std::strcpy(buf, c.value);
    // Starts with a value that no case expects, so a result of 0 shows that ParseList wrote it,
    // also when it fails.
    uint16_t result = 0x7777;
    rrxERROR e{};
    EXPECT_EQ(ParseList(AdoptNewMCAValues, buf, &result, &e), c.rc) << c.value;
    EXPECT_EQ(result, c.result) << c.value;
    EXPECT_STREQ(e.Comment1, c.insert) << c.value;
  }
  char check[] = "qm,name";
  uint16_t r = 0;
  rrxERROR e{};
  EXPECT_EQ(ParseList(AdoptNewMCACheckValues, check, &r, &e), 0u);
  EXPECT_EQ(r, 0x000A);
  EXPECT_STREQ(check, "QM,NAME");  // upper-cased in place
}

}  // namespace
