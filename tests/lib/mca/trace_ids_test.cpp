// Every traced function has a number of its own in its component, the
// trace names each number after its function, and what a function leaves
// behind (its history words, its failure record) names that function.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lib/common/trace_ids.h"
#include "zvo/channel.h"
#include "zvo/cluster.h"
#include "zvo/command.h"
#include "zvo/trace.h"

namespace {

TEST(TraceIds, EveryFunctionOfEveryComponentHasANumberOfItsOwnAndItsName) {
  std::set<uint32_t> components;
  for (const zvo::trace_ids::ComponentNames &c : zvo::trace_ids::components()) {
    EXPECT_TRUE(components.insert(c.component).second) << "component " << c.component << " listed twice";
    ASSERT_FALSE(c.names.empty()) << c.component;
    std::map<uint32_t, std::string> by_number;
    std::set<std::string> names;
    for (const xtrFUNCTION_NAME &n : c.names) {
      ASSERT_NE(n.pName, nullptr);
      const std::string name = n.pName;
      EXPECT_FALSE(name.empty());
      // 0x3FF is 1023, the largest value that fits in 10 bits. A larger number could not come back
      // whole from an identifier, so the lookup by number would miss its function.
      EXPECT_LE(n.Function, 0x3FFu) << name << ": the identifier keeps 10 bits of the number";
      // When the number is already taken, emplace inserts nothing and hands back the earlier
      // entry, which is how the message can print both names.
      auto [it, fresh] = by_number.emplace(n.Function, name);
      EXPECT_TRUE(fresh) << "component " << c.component << " function " << n.Function << " serves both "
                         << it->second << " and " << name;
      EXPECT_TRUE(names.insert(name).second) << name << " has two numbers in component " << c.component;
      const char *registered = xtrGetFunction(c.component, n.Function);
      ASSERT_NE(registered, nullptr) << name;
      EXPECT_STREQ(registered, n.pName) << "component " << c.component << " function " << n.Function;
    }
  }
  // The set ignores the order of the table but not its contents: a component added there or
  // dropped from it must be changed here as well.
  EXPECT_EQ(components, (std::set<uint32_t>{8, 19, 20}));
}

// Runs fn with its own data root; the text of the failure records it made.
std::string failure_records_of(const std::function<void()> &fn) {
  // mkdtemp writes the directory's real name over the X's, so this has to be a writable array;
  // from then on tmpl is the path.
  char tmpl[] = "/tmp/trace_ids.XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return "(no scratch directory)";
  const char *old = std::getenv("KVZ_ROOT");
  // The value is copied before setenv runs, because setenv may invalidate the pointer that getenv
  // returned. Afterwards old only tells whether the variable was set at all.
  const std::string saved = old != nullptr ? old : "";
  ::setenv("KVZ_ROOT", tmpl, 1);
  fn();
  if (old != nullptr)
    ::setenv("KVZ_ROOT", saved.c_str(), 1);
  else
    ::unsetenv("KVZ_ROOT");
  // Directory order is unspecified, so several records are joined in no fixed order and callers
  // should only search the text. Without an errors directory the result is empty.
  std::string text;
  const std::filesystem::path errors = std::filesystem::path(tmpl) / "errors";
  if (std::filesystem::exists(errors)) {
    for (const auto &f : std::filesystem::directory_iterator(errors)) {
      std::ifstream in(f.path());
      std::stringstream s;
      s << in.rdbuf();
      text += s.str();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(tmpl, ec);
  return text;
}

// The entry words the calling thread's history ring got while fn ran.
std::vector<uint32_t> entries_during(const std::function<void()> &fn) {
  xihTHREAD_ENTRY *e = xihGetThreadEntry();
  if (e == nullptr) return {};
  // The index names the slot written next, so the words of fn start here. i runs on without
  // wrapping and is reduced at each use: in a ring of 8, going from 6 to 2 reads slots 6, 7, 0 and
  // 1. An unchanged index gives no words, so fn must write fewer words than the ring holds.
  const uint32_t from = e->HistoryIndex;
  fn();
  std::vector<uint32_t> words;
  for (uint32_t i = from; i % xihHISTORY_SIZE != e->HistoryIndex; ++i) {
    const uint32_t w = e->History[i % xihHISTORY_SIZE];
    if (xtrIS_ENTRY_WORD(w)) words.push_back(w);
  }
  return words;
}

// Functions that once shared their number with another: each now traces
// under its own, and the trace names it.
TEST(TraceIds, FunctionsThatSharedANumberTraceUnderTheirOwn) {
  uint8_t reply[pcmMSG_BUFFER_SIZE] = {};
  pcmCOMMAND_CONTEXT ctx{};
  ctx.pReplyBuffer = reply;
  struct Case {
    const char *name;
    uint32_t id;
    std::function<void()> call;
  };
  // The null arguments are enough here: the test needs each function to record its entry, not to
  // succeed.
  const std::vector<Case> cases = {
      {"rrxRestoreOneChannelStatus", zvo::fn20::id(zvo::fn20::rrxRestoreOneChannelStatus),
       [] { (void)rrxRestoreOneChannelStatus(nullptr, nullptr, 0, nullptr, nullptr); }},
      {"rfxEnumCLQMGR", zvo::fn20::id(zvo::fn20::rfxEnumCLQMGR),
       [] { (void)rfxEnumCLQMGR(nullptr, nullptr, 0, nullptr, nullptr, 0); }},
      {"rfxEnumCLSUB", zvo::fn20::id(zvo::fn20::rfxEnumCLSUB),
       [] { (void)rfxEnumCLSUB(nullptr, nullptr, 0, nullptr, nullptr, 0); }},
      {"pcmBuildDeleteReposChannel", zvo::fn19::id(zvo::fn19::pcmBuildDeleteReposChannel),
       [&ctx] { pcmBuildDeleteReposChannel(&ctx, "TO.QM2              ", rrxCHLTYPE_CLUSSDR); }},
  };
  for (const Case &c : cases) {
    // The scratch root keeps any failure records of these calls out of the real data root; their
    // text is dropped.
    std::vector<uint32_t> words;
    (void)failure_records_of([&] { words = entries_during(c.call); });
    ASSERT_FALSE(words.empty()) << c.name;
    // Functions called further down add their entry words later, so the first word belongs to the
    // function under test.
    EXPECT_EQ(words.front(), c.id) << c.name;
    EXPECT_STREQ(xtrGetFunction(xtrCOMPONENT_OF(c.id), xtrFUNCTION_OF(c.id)), c.name);
  }
}

TEST(TraceIds, AFailureRecordNamesTheFunctionThatRanIt) {
  const std::string records =
      failure_records_of([] { EXPECT_NE(rrxRestoreOneChannelStatus(nullptr, nullptr, 0, nullptr, nullptr), 0u); });
  const std::string function =
      "rrxRestoreOneChannelStatus (component 20, function " +
      std::to_string(static_cast<uint32_t>(zvo::fn20::rrxRestoreOneChannelStatus)) + ")";
  // The record carries the name twice, in its Function field and after an arrow in the history,
  // and each place is checked by its own prefix.
  EXPECT_NE(records.find("Function:  " + function), std::string::npos) << records;
  EXPECT_NE(records.find("--> " + function), std::string::npos) << "the history names it too\n" << records;
}

}  // namespace
