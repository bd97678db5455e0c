/*
 * Writes small ini files under the fixture's data root and reads them back through
 * xcsBrowseIniCallback, with collect as the callback that records what it is shown in a Seen. The
 * callback's answer steers the browse: it goes on until a stanza is taken, and the return code
 * tells whether one was. Other tests cover damaged files, the path built for a queue manager's
 * file and the comparison of key names.
 */
#include <string>
#include <vector>

#include "tests/platform/cs/cs_fixture.h"

namespace {

class Ini : public cstest::CsTest {};

struct Seen {
  std::vector<std::string> stanzas;   // names in call order
  std::vector<std::string> keys;      // "stanza.key=value" of kind 1
  std::string stopAt;                 // stanza name whose callback answers 10
};

uint32_t collect(void *ctx, void * /*hStanza*/, const xcsINI_STANZA *s) {
  auto *seen = static_cast<Seen *>(ctx);
  seen->stanzas.push_back(s->pName);
  // Lines that are not key=value are passed over, so the bare words line of kIni adds nothing to
  // keys.
  for (const xcsINI_KEY *k = s->pFirstKey; k != nullptr; k = k->pNext)
    if (k->Kind == xcsINI_KIND_KEYVALUE) seen->keys.push_back(std::string(s->pName) + "." + k->pKey + "=" + k->pValue);
  return xcsCompareKeyStrings(s->pName, seen->stopAt.c_str()) == 0 ? xcsINI_STANZA_TAKEN : xcsINI_NEXT_STANZA9;
}

// Mixes blanks around the equals sign, tab and blank indentation, a key without indentation and a
// second TCP stanza in lower case, which the cases below count on.
const char kIni[] =
    "# comment\n"
    "Log:\n"
    "   LogPath=/var/x\n"
    "TCP:\n"
    "   Port = 1414  \n"
    "\tKeepAlive=Yes\n"
    "   ; another comment\n"
    "   bare words\n"
    "CHANNELS:\n"
    "MaxChannels=200\n"
    "tcp:\n"
    "   Port=1500\n";

TEST_F(Ini, BrowseTable) {
  std::string file = root_ + "/qm.ini";
  writeFile(file, kIni);
  struct Case {
    const char *stanza;  // browse filter, null for all
    const char *stopAt;
    uint32_t rc;
    std::vector<std::string> stanzas;
    size_t keyCount;
  } cases[] = {
      {"TCP", "TCP", xcsRC_OK, {"TCP"}, 2},                        // first of the name taken: the second not seen
      {"tcp  ", "nothing", xcsRC_STANZA_NOT_FOUND, {"TCP", "tcp"}, 3},  // case and trailing blanks ignored
      {"CHANNELS", "CHANNELS", xcsRC_OK, {"CHANNELS"}, 1},           // unindented keys belong to it too
      {"QMERRORS", "QMERRORS", xcsRC_STANZA_NOT_FOUND, {}, 0},       // missing stanza
      {nullptr, "CHANNELS", xcsRC_OK, {"Log", "TCP", "CHANNELS"}, 4},  // every stanza until one is taken
  };
  // keyCount adds up over the stanzas shown: the tcp filter sees Port and KeepAlive, then Port
  // again, which makes 3. With no filter LogPath, two TCP keys and MaxChannels make 4, and the
  // second tcp is not reached.
  for (const auto &c : cases) {
    Seen seen;
    seen.stopAt = c.stopAt;
    EXPECT_EQ(xcsBrowseIniCallback(file.c_str(), c.stanza, collect, &seen), c.rc) << (c.stanza ? c.stanza : "all");
    EXPECT_EQ(seen.stanzas, c.stanzas) << (c.stanza ? c.stanza : "all");
    EXPECT_EQ(seen.keys.size(), c.keyCount) << (c.stanza ? c.stanza : "all");
  }
  Seen seen;
  seen.stopAt = "TCP";
  ASSERT_EQ(xcsBrowseIniCallback(file.c_str(), "TCP", collect, &seen), xcsRC_OK);
  EXPECT_EQ(seen.keys, (std::vector<std::string>{"TCP.Port=1414", "TCP.KeepAlive=Yes"}));
}

TEST_F(Ini, MissingAndDamagedFiles) {
  Seen seen;
  EXPECT_EQ(xcsBrowseIniCallback((root_ + "/none.ini").c_str(), nullptr, collect, &seen), xcsRC_INI_NOT_FOUND);
  struct Bad {
    const char *name;
    std::string text;
  } bad[] = {
      {"key before any stanza", "Port=1\nTCP:\n"},
      {"NUL byte", std::string("TCP:\n Port=1\0\n", 14)},
      {"over-long line", "TCP:\n Port=" + std::string(5000, '1') + "\n"},
      {"empty key", "TCP:\n =1\n"},
  };
  // seen is shared by all these calls. Three of the texts begin with a good TCP line, so the empty
  // list at the end shows that a damaged file is refused before any stanza is passed on.
  for (const auto &b : bad) {
    std::string file = root_ + "/bad.ini";
    writeFile(file, b.text);
    EXPECT_EQ(xcsBrowseIniCallback(file.c_str(), nullptr, collect, &seen), xcsRC_INI_DAMAGED) << b.name;
  }
  EXPECT_TRUE(seen.stanzas.empty());
}

TEST_F(Ini, FileNames) {
  char name[512];
  ASSERT_EQ(xcsGetIniFilename(nullptr, name, sizeof name), xcsRC_OK);
  EXPECT_EQ(std::string(name), root_ + "/kvz.ini");
  EXPECT_EQ(xcsGetIniFilename("QM1", name, sizeof name), xcsRC_QMGR_NOT_AVAILABLE);
  // The directory alone makes the queue manager known here; no qm.ini is written.
  makeQM("QM1");
  ASSERT_EQ(xcsGetIniFilename("QM1     ", name, sizeof name), xcsRC_OK);
  EXPECT_EQ(std::string(name), root_ + "/qmgrs/QM1/qm.ini");
  EXPECT_EQ(xcsGetIniFilename("QM1", name, 8), xcsRC_VALUE_TOO_LONG);
  EXPECT_EQ(xcsGetIniFilename("../etc", name, sizeof name), xcsRC_QMGR_NOT_AVAILABLE);
}

TEST(IniKeys, CompareIgnoresCaseAndTrailingBlanks) {
  EXPECT_EQ(xcsCompareKeyStrings("MaxChannels", "MAXCHANNELS  "), 0);
  EXPECT_NE(xcsCompareKeyStrings("MaxChannel", "MaxChannels"), 0);
  EXPECT_NE(xcsCompareKeyStrings(" TCP", "TCP"), 0);
  EXPECT_LT(xcsCompareKeyStrings("A", "b"), 0);
}

}  // namespace
