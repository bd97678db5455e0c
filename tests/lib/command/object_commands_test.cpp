// Processes, namelists and the queue manager changed for real, and the
// namelist notices the repository manager receives.
#include <gtest/gtest.h>

#include <cstring>

#include "tests/lib/command/command_fixture.h"

namespace zvo::test {
namespace {

// Fixture for commands whose effect is read back with an inquiry, since a successful change sends
// no response. The repository side is checked through bench.notices().
class ObjectCommands : public ::testing::Test {
 protected:
  CommandBench bench{"OBJQM"};

  // The one data response of an inquiry.
  Response inquire(int32_t command, int32_t nameId, const std::string &name) {
    Msg m(command);
    m.string(nameId, name);
    auto o = bench.run(m);
    // ASSERT_EQ cannot be used in a function that returns a value, so a wrong count is recorded
    // here and an empty Response handed back when there is nothing to return.
    EXPECT_EQ(o.responses.size(), 1u);
    return o.responses.empty() ? Response{} : o.responses.back();
  }
};

TEST_F(ObjectCommands, ProcessesAreCreatedChangedCopiedAndDeleted) {
  Msg create(pcmCMD_CREATE_PROCESS);
  create.string(pcmPI_PROCESS_NAME, "P.ONE").string(KVCA_APPL_ID, "/bin/true").string(KVCA_PROCESS_DESC, "first");
  auto o = bench.run(create);
  // The streamed text shows the reason of a refusal; the test for empty keeps it from indexing a
  // response that is not there.
  ASSERT_EQ(o.cc, 0) << (o.responses.empty() ? 0 : o.responses[0].header.Reason);
  EXPECT_TRUE(o.responses.empty());
  Response r = inquire(pcmCMD_INQUIRE_PROCESS, pcmPI_PROCESS_NAME, "P.ONE");
  EXPECT_EQ(r.text_of(KVCA_APPL_ID), "/bin/true");
  EXPECT_EQ(r.text_of(KVCA_PROCESS_DESC), "first");
  EXPECT_EQ(r.header.Control, 1);

  Msg change(pcmCMD_CHANGE_PROCESS);
  change.string(pcmPI_PROCESS_NAME, "P.ONE").string(KVCA_USER_DATA, "data");
  EXPECT_EQ(bench.run(change).cc, 0);
  Msg copy(pcmCMD_COPY_PROCESS);
  // The source name has to come before the target name; the swapped order is refused with 3035 in
  // the next test.
  copy.string(pcmPI_FROM_PROCESS_NAME, "P.ONE").string(pcmPI_TO_PROCESS_NAME, "P.TWO");
  EXPECT_EQ(bench.run(copy).cc, 0);
  r = inquire(pcmCMD_INQUIRE_PROCESS, pcmPI_PROCESS_NAME, "P.TWO");
  EXPECT_EQ(r.text_of(KVCA_USER_DATA), "data");
  // APPL_ID was given only at the creation of P.ONE, so finding it here shows that the change left
  // it alone and the copy took it along.
  EXPECT_EQ(r.text_of(KVCA_APPL_ID), "/bin/true");

  Msg del(pcmCMD_DELETE_PROCESS);
  del.string(pcmPI_PROCESS_NAME, "P.TWO");
  EXPECT_EQ(bench.run(del).cc, 0);
  // The same message again now meets a process that is gone.
  o = bench.run(del);
  EXPECT_EQ(reasons(o), (std::vector<int32_t>{KVRC_UNKNOWN_OBJECT_NAME}));
  EXPECT_TRUE(bench.notices().empty());  // processes tell the repository nothing
}

TEST_F(ObjectCommands, ProcessRequestFaults) {
  // One faulty request, the text that labels it in a failure, and the reason expected in the first
  // response.
  struct Case {
    const char *what;
    Msg msg;
    int32_t reason;
  };
  std::vector<Case> cases;
  {
    Msg m(pcmCMD_CHANGE_PROCESS);
    m.string(pcmPI_PROCESS_NAME, "P").integer(pcmPI_FORCE, 1);
    // In these cases a misplaced integer parameter gives 3014 and a misplaced string parameter
    // 3015.
    cases.push_back({"FORCE on a change", m, 3014});
  }
  {
    Msg m(pcmCMD_CREATE_PROCESS);
    m.string(pcmPI_PROCESS_NAME, "P").string(KVCA_Q_DESC, "q");
    cases.push_back({"a queue attribute", m, 3015});
  }
  {
    Msg m(pcmCMD_DELETE_PROCESS);
    m.string(pcmPI_PROCESS_NAME, "P").string(KVCA_APPL_ID, "x");
    cases.push_back({"a delete with more", m, 3020});
  }
  {
    Msg m(pcmCMD_COPY_PROCESS);
    m.string(pcmPI_TO_PROCESS_NAME, "B").string(pcmPI_FROM_PROCESS_NAME, "A");
    cases.push_back({"copy names swapped", m, 3035});
  }
  {
    Msg m(pcmCMD_CHANGE_PROCESS);
    // Seven parameters are refused for their number, 3020, and not for the repeated name.
    for (int i = 0; i < 7; ++i) m.string(pcmPI_PROCESS_NAME, "P");
    cases.push_back({"too many", m, 3020});
  }
  for (auto &c : cases) {
    SCOPED_TRACE(c.what);
    auto o = bench.run(c.msg);
    EXPECT_EQ(o.cc, 2);
    ASSERT_FALSE(o.responses.empty());
    // Only the first response is compared, so a request that draws several errors still passes if
    // the first one fits.
    EXPECT_EQ(o.responses[0].header.Reason, c.reason);
  }
}

TEST_F(ObjectCommands, NamelistsKeepTheirNamesAndAreNoticed) {
  Msg create(pcmCMD_CREATE_NAMELIST);
  create.string(pcmPI_NAMELIST_NAME, "NL.ONE").string_list(pcmPI_NAMES, {"CLUS.A", "CLUS.B"}, 48);
  auto o = bench.run(create);
  ASSERT_EQ(o.cc, 0) << (o.responses.empty() ? 0 : o.responses[0].header.Reason);
  Response r = inquire(pcmCMD_INQUIRE_NAMELIST, pcmPI_NAMELIST_NAME, "NL.ONE");
  const Parm *names = r.find(pcmPI_NAMES);
  ASSERT_NE(names, nullptr);
  EXPECT_EQ(names->items, (std::vector<std::string>{"CLUS.A", "CLUS.B"}));
  // The request never sets this count; it follows from the two names in the list.
  EXPECT_EQ(r.int_of(KVIA_NAME_COUNT), 2);

  // The repository manager hears of it, the names under the cluster list.
  auto n = bench.notices();
  // notices() returns what has come in since the last call: one notice here for the create, and
  // one again after the delete below.
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].header.Command, 1019);
  const Parm *clusters = n[0].find(5500);
  ASSERT_NE(clusters, nullptr);
  EXPECT_EQ(clusters->items, (std::vector<std::string>{"CLUS.A", "CLUS.B"}));

  Msg del(pcmCMD_DELETE_NAMELIST);
  del.string(pcmPI_NAMELIST_NAME, "NL.ONE");
  EXPECT_EQ(bench.run(del).cc, 0);
  n = bench.notices();
  ASSERT_EQ(n.size(), 1u);
  // A delete is told with the same command as a create. What differs is the list under 5500, which
  // is present but empty, so a missing list would not mean the same.
  EXPECT_EQ(n[0].header.Command, 1019);
  EXPECT_EQ(n[0].text_of(pcmPI_NAMELIST_NAME), "NL.ONE");
  ASSERT_NE(n[0].find(5500), nullptr);
  EXPECT_TRUE(n[0].find(5500)->items.empty());

  // Deleting what does not exist: 2085 and no notice.
  o = bench.run(del);
  EXPECT_EQ(reasons(o), (std::vector<int32_t>{KVRC_UNKNOWN_OBJECT_NAME}));
  EXPECT_TRUE(bench.notices().empty());
}

TEST_F(ObjectCommands, TheQueueManagerIsChangedAndItsRepositoryRoleNoticed) {
  Msg nothing(pcmCMD_CHANGE_Q_MGR);
  auto o = bench.run(nothing);
  // A change without parameters is accepted and does nothing visible.
  EXPECT_EQ(o.cc, 0);
  EXPECT_TRUE(o.responses.empty());

  Msg descr(pcmCMD_CHANGE_Q_MGR);
  descr.string(KVCA_Q_MGR_DESC, "the test manager");
  EXPECT_EQ(bench.run(descr).cc, 0);
  Msg inq(pcmCMD_INQUIRE_Q_MGR);
  inq.int_list(pcmPI_QMGR_ATTRS, {KVCA_Q_MGR_DESC});
  o = bench.run(inq);
  ASSERT_EQ(o.responses.size(), 1u);
  EXPECT_EQ(o.responses[0].text_of(KVCA_Q_MGR_DESC), "the test manager");
  // A new description concerns only this queue manager, so no notice goes out.
  EXPECT_TRUE(bench.notices().empty());

  Msg repos(pcmCMD_CHANGE_Q_MGR);
  repos.string(KVCA_REPOSITORY_NAME, "CLUS.X");
  EXPECT_EQ(bench.run(repos).cc, 0);
  auto n = bench.notices();
  ASSERT_EQ(n.size(), 1u);
  // Setting a repository name is told with 1011 and the name; clearing it, further down, with
  // 1012.
  EXPECT_EQ(n[0].header.Command, 1011);
  EXPECT_EQ(n[0].text_of(KVCA_REPOSITORY_NAME), "CLUS.X");

  EXPECT_EQ(bench.run(repos).cc, 0);  // the same again: nothing to tell
  EXPECT_TRUE(bench.notices().empty());

  Msg clear(pcmCMD_CHANGE_Q_MGR);
  // A single blank stands for no name, which takes the role away.
  clear.string(KVCA_REPOSITORY_NAME, " ");
  EXPECT_EQ(bench.run(clear).cc, 0);
  n = bench.notices();
  ASSERT_EQ(n.size(), 1u);
  EXPECT_EQ(n[0].header.Command, 1012);
  // The name is left out of this notice altogether, not sent as blanks.
  EXPECT_EQ(n[0].find(KVCA_REPOSITORY_NAME), nullptr);

  Msg bad(pcmCMD_CHANGE_Q_MGR);
  bad.integer(KVIA_MAX_Q_DEPTH, 5);
  o = bench.run(bad);
  // A queue attribute does not belong to the queue manager, so this integer gets 3014 too.
  EXPECT_EQ(reasons(o), (std::vector<int32_t>{3014}));
}

}  // namespace
}  // namespace zvo::test
