// kvqm, the connection services, the default queue manager, and requests
// the server must refuse without harm.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/qm/common/paths.h"
#include "platform/qm/common/protocol.h"
#include "tests/platform/qm/qm_helpers.h"
#include "tests/support/qm_fixture.h"
#include "zvo/cs.h"
#include "zvo/fault.h"
#include "zvo/lpi.h"

namespace zvo::test {
namespace {

// One kvqm run and what it must give. want_text is searched for anywhere in the output, so a row
// can name just the telling part of a message.
struct KvqmCase {
  std::vector<std::string> args;
  int want_rc;  // 0, or 1 for any failure
  std::string want_text;
};

// The rows form one script against one queue manager, and each relies on what earlier rows left
// behind. Q1 is defined once, so defining it again fails. The single message put on it gives depth
// 1, survives the browse, is taken by the first get and is missing for the second. Place a new row
// with that state in mind.
TEST(Kvqm, SaysWhatFailed) {
  QueueManagerProcess qm("QMK");
  // From the first stop row on the server is down. A second stop, a put and a status must then
  // fail as not running, while delete, refused earlier, now succeeds and leaves nothing for the
  // last status to find.
  const std::vector<KvqmCase> cases = {
      {{"create", "QMK"}, 1, "queue manager QMK already exists"},
      {{"create", "bad name!"}, 1, "not a valid queue manager name"},
      {{"start", "NOPE"}, 1, "queue manager NOPE does not exist"},
      {{"start", "QMK"}, 1, "queue manager QMK is already running"},
      {{"delete", "QMK"}, 1, "queue manager QMK is running; stop it first"},
      {{"define", "QMK", "qlocal", "Q1", "MAXDEPTH(3)"}, 0, "local queue Q1 defined"},
      {{"define", "QMK", "qlocal", "Q1"}, 1, "the object exists"},
      {{"define", "QMK", "qlocal", "Q2", "FOO(1)"}, 1, "'FOO' is not an attribute of a local queue"},
      {{"define", "QMK", "qlocal", "Q2", "MAXDEPTH(-1)"}, 1, "MAXDEPTH: an attribute has a bad value"},
      {{"define", "QMK", "qalias", "A1", "USAGE(XMITQ)"}, 1, "'USAGE' is not an attribute of a alias queue"},
      {{"put", "QMK", "Q1", "hello"}, 0, ""},
      {{"depth", "QMK", "Q1"}, 0, "1"},
      {{"browse", "QMK", "Q1"}, 0, "hello"},
      {{"get", "QMK", "Q1"}, 0, "hello"},
      {{"get", "QMK", "Q1"}, 1, "no message on Q1"},
      {{"put", "QMK", "NOSUCH", "x"}, 1, "cannot open queue NOSUCH: no such object"},
      {{"alter", "QMK", "Q1", "PUT(DISABLED)"}, 0, "local queue Q1 altered"},
      {{"put", "QMK", "Q1", "x"}, 1, "puts are inhibited"},
      {{"show", "QMK", "Q1"}, 0, "PUT(DISABLED)"},
      {{"show", "QMK", "QMGR"}, 0, "DEADQ(SYSTEM.DEAD.LETTER.QUEUE)"},
      {{"status", "QMK"}, 0, "queue manager QMK is running"},
      {{"stop", "QMK"}, 0, "queue manager QMK ended"},
      {{"stop", "QMK"}, 1, "queue manager QMK is not running"},
      {{"put", "QMK", "Q1", "x"}, 1, "queue manager QMK is not running"},
      {{"status", "QMK"}, 1, "queue manager QMK is not running"},
      {{"delete", "QMK"}, 0, "queue manager QMK deleted"},
      {{"status", "QMK"}, 1, "queue manager QMK does not exist"},
  };
  // The checks don't end the loop, so one failed row can make the rows that build on it fail too.
  // Look at the first failure first.
  for (const auto &tc : cases) {
    std::string line;
    for (const auto &a : tc.args) line += a + " ";
    SCOPED_TRACE(line);
    std::string out;
    int rc = qm.kvqm(tc.args, &out);
    // A want_rc of 1 stands for any nonzero exit code, so failures are compared with 0 and not
    // with want_rc.
    if (tc.want_rc == 0)
      EXPECT_EQ(rc, 0) << out;
    else
      EXPECT_NE(rc, 0) << out;
    EXPECT_NE(out.find(tc.want_text), std::string::npos) << out;
  }
}

// Nothing in this test defines an object, so an open can succeed only on what setting up the queue
// manager made.
TEST(Kvqm, CreateMakesTheSystemObjects) {
  QueueManagerProcess qm("QMO");
  Conn c("QMO");
  for (const char *q : {"SYSTEM.CHANNEL.INITQ", "SYSTEM.CHANNEL.SYNCQ", "SYSTEM.ADMIN.CHANNEL.EVENT",
                        "SYSTEM.ADMIN.COMMAND.QUEUE", "SYSTEM.COMMAND.INPUT", "SYSTEM.CLUSTER.TRANSMIT.QUEUE",
                        "SYSTEM.CLUSTER.COMMAND.QUEUE", "SYSTEM.CLUSTER.REPOSITORY.QUEUE", "SYSTEM.DEAD.LETTER.QUEUE",
                        "SYSTEM.DEFAULT.LOCAL.QUEUE", "SYSTEM.DEFAULT.MODEL.QUEUE", "SYSTEM.DEFAULT.ALIAS.QUEUE",
                        "SYSTEM.DEFAULT.REMOTE.QUEUE", "SYSTEM.KVSC.REPLY.QUEUE"}) {
    SCOPED_TRACE(q);
    c.open(q, KVOO_INQUIRE);
    EXPECT_EQ(c.last.cc, KVCC_OK) << c.last.reason;
  }
  KVHOBJ x = c.open("SYSTEM.CLUSTER.TRANSMIT.QUEUE", KVOO_INQUIRE);
  // The start value of -1 is not the expected answer, so the check passes only if KVINQ writes to
  // usage.
  int32_t sel = KVIA_USAGE, usage = -1, cc, r;
  KVINQ(c.h, x, 1, &sel, 1, &usage, 0, nullptr, &cc, &r);
  EXPECT_EQ(usage, KVUS_TRANSMISSION);
  // The type inquired below is temporary dynamic, so this handle leads to a dynamic queue and not
  // to a predefined one.
  KVHOBJ m = c.open("SYSTEM.KVSC.REPLY.QUEUE", KVOO_INQUIRE);
  sel = KVIA_DEFINITION_TYPE;
  int32_t type = -1;
  KVINQ(c.h, m, 1, &sel, 1, &type, 0, nullptr, &cc, &r);
  EXPECT_EQ(type, KVQDT_TEMPORARY_DYNAMIC);
  // Processes and namelists are found only when the open names their object type; the queues above
  // rely on the default type.
  c.open("SYSTEM.DEFAULT.PROCESS", KVOO_INQUIRE, "", KVOT_PROCESS);
  EXPECT_EQ(c.last.cc, KVCC_OK);
  c.open("SYSTEM.DEFAULT.NAMELIST", KVOO_INQUIRE, "", KVOT_NAMELIST);
  EXPECT_EQ(c.last.cc, KVCC_OK);
}

// QMA is set up first and QMB is created and started after it. With both running, reaching QMA
// without naming it shows a choice and not just the sole candidate.
TEST(Services, TheFirstQueueManagerIsTheDefault) {
  QueueManagerProcess a("QMA");
  std::string out;
  ASSERT_EQ(a.kvqm({"create", "QMB"}, &out), 0) << out;
  ASSERT_EQ(a.kvqm({"start", "QMB"}, &out), 0) << out;
  // The name comes back in 48 bytes padded with blanks and is not read as a C string. Comparing
  // four bytes with "QMA " includes the first pad blank, so a longer name such as QMAX would fail.
  char name[48];
  int32_t cc = 0, r = 0;
  lpiGetDefaultQmgrName(name, &cc, &r);
  ASSERT_EQ(cc, KVCC_OK);
  EXPECT_EQ(std::string(name, 4), "QMA ");
  for (const char *given : {"", " ", "*"}) {
    SCOPED_TRACE(std::string("name '") + given + "'");
    // A thread has one connection at a time. This one must end with each pass, or the next connect
    // would answer with the already-connected warning instead of KVCC_OK.
    Conn c(given);
    ASSERT_EQ(c.last.cc, KVCC_OK) << c.last.reason;
    KVHOBJ o = c.open("", KVOO_INQUIRE, "", KVOT_Q_MGR);
    int32_t sel = KVCA_Q_MGR_NAME;
    char qm[48];
    KVINQ(c.h, o, 1, &sel, 0, nullptr, 48, qm, &cc, &r);
    EXPECT_EQ(std::string(qm, 4), "QMA ");
  }
  uint8_t details[LPI_QM_DETAILS_LENGTH];
  // The extra byte is for the terminating null that EXPECT_STREQ needs.
  char dir[LPI_QM_DIR_NAME_LENGTH + 1];
  EXPECT_EQ(lpiObtainQMDetails(0, "QMB", dir, details), LPI_RC_OK);
  EXPECT_STREQ(dir, "QMB");
  xcsQM_DETAILS d;
  // The details arrive as plain bytes and d is a copy of them, so the copy has to be repeated
  // after the next call fills the buffer again.
  std::memcpy(&d, details, sizeof d);
  EXPECT_EQ(std::string(d.EyeCatcher, 4), "XQMD");
  EXPECT_EQ(std::string(d.QMName, 4), "QMB ");
  // A null name asks for the default queue manager, and the directory may be null when it isn't
  // wanted.
  EXPECT_EQ(lpiObtainQMDetails(0, nullptr, nullptr, details), LPI_RC_OK);
  std::memcpy(&d, details, sizeof d);
  EXPECT_EQ(std::string(d.QMName, 4), "QMA ");
  EXPECT_NE(lpiObtainQMDetails(0, "NOSUCH", dir, details), LPI_RC_OK);
  // This test started QMB itself, so it also stops it.
  ASSERT_EQ(a.kvqm({"stop", "-i", "QMB"}, &out), 0) << out;
}

TEST(Kvqm, ASocketPathTooLongForItsPrivateNameIsRefused) {
  // The socket path itself fits, but the private name it is bound under
  // first (the path and the server's pid) does not.
  TempRoot root;
  std::string deep = root.path() + "/";
  const std::string tail = "/qmgrs/QML/kvqmd.sock";
  // The tail is 21 characters long, so deep is filled up to 83 and the socket path comes to
  // exactly 104. Linux gives a socket path 108 bytes including the null, which leaves three
  // characters for whatever the private name adds. The temporary root must be shorter than 83, as
  // the subtraction is unsigned.
  deep.append(104 - deep.size() - tail.size(), 'd');
  ASSERT_EQ(::mkdir(deep.c_str(), 0770), 0);
  std::map<std::string, std::string> env = {{"KVZ_ROOT", deep}};
  std::string out;
  // Create must still succeed, since the length of the path matters only once a server is started.
  ASSERT_EQ(run_program("kvqm", {"create", "QML"}, &out, env), 0) << out;
  EXPECT_NE(run_program("kvqm", {"start", "QML"}, &out, env), 0) << out;
  EXPECT_NE(out.find("is too long"), std::string::npos) << out;
  // The refused start must not leave a running server behind.
  EXPECT_NE(run_program("kvqm", {"status", "QML"}, &out, env), 0) << out;
}

TEST(Services, ConnectFailuresNameTheirCause) {
  // The second argument leaves the queue manager created but not started, so it exists and yet
  // cannot be reached until start() below.
  QueueManagerProcess qm("QMC", false);
  {
    Conn c("QMC");
    EXPECT_RESULT(c.last, KVCC_FAILED, KVRC_Q_MGR_NOT_AVAILABLE);
  }
  {
    Conn c("NOSUCH");
    EXPECT_RESULT(c.last, KVCC_FAILED, KVRC_Q_MGR_NAME_ERROR);
  }
  // The last argument is the reason the faulted call reports. The fault strikes one call only: the
  // first lpiQMUserInit fails and the second goes through.
  kvzFault("lpiQMUserInit", 1, 1, 2, 2035);
  int32_t cc = 0, r = 0;
  lpiQMUserInit(&cc, &r);
  EXPECT_RESULT((Outcome{cc, r}), KVCC_FAILED, KVRC_NOT_AUTHORIZED);
  lpiQMUserInit(&cc, &r);
  EXPECT_RESULT((Outcome{cc, r}), KVCC_OK, 0);
  // Set before the server is started, this fault stays in place through the connect and the open
  // until the first put meets it.
  kvzFault("KVPUT", 1, 1, 2, KVRC_Q_SPACE_NOT_AVAILABLE);
  qm.start();
  Conn c("QMC");
  KVHOBJ o = c.open("SYSTEM.DEFAULT.LOCAL.QUEUE", KVOO_OUTPUT);
  EXPECT_RESULT(c.put(o, "x"), KVCC_FAILED, KVRC_Q_SPACE_NOT_AVAILABLE);
  EXPECT_RESULT(c.put(o, "x"), KVCC_OK, 0);
  // Clears the fault table so that nothing set here reaches a later test in the same process.
  kvzFaultClear();
}

// Follows one connection handle through its life: connect, connect again, use, disconnect, and use
// after the disconnect.
TEST(Services, ConnectWithBlocks) {
  QueueManagerProcess qm("QMD");
  lpiCONNECT_BLOCK lcno = LPI_CONNECT_BLOCK_DEFAULT;
  lcno.Options = 455;
  lcno.Options2 = 1;
  lpiCONNECT_OPTIONS cno = LPI_CONNECT_OPTIONS_DEFAULT;
  cno.Options = LPI_CNO_FASTPATH_BINDING;
  KVHCONN h = KVHC_UNUSABLE_HCONN;
  int32_t cc = 0, r = 0;
  std::string name = qm.padded_name();
  lpiSPIKVConnect(name.c_str(), &lcno, &cno, &h, &cc, &r);
  ASSERT_EQ(cc, KVCC_OK) << r;
  // The block starts with -1 here, so any other value was written by the connect.
  EXPECT_NE(lcno.AdoptUserHandle, -1);
  EXPECT_EQ(cno.Options & LPI_CNO_FASTPATH_BINDING, LPI_CNO_FASTPATH_BINDING);
  KVHCONN again = 0;
  // A second connect on the same thread makes no new connection. It warns and hands back the
  // handle that already exists.
  lpiSPIKVConnect(name.c_str(), &lcno, &cno, &again, &cc, &r);
  EXPECT_RESULT((Outcome{cc, r}), KVCC_WARNING, KVRC_ALREADY_CONNECTED);
  EXPECT_EQ(again, h);
  // Starts as the system subpool, so the check below shows that the query replaced it with the
  // connection's own.
  HSUBPOOL sp = xcsIC_SYSTEM_SUBPOOL;
  lpiQueryHpool(h, &sp, &cc, &r);
  EXPECT_RESULT((Outcome{cc, r}), KVCC_OK, 0);
  EXPECT_EQ(sp.Words[0], xcsSP_CONNECTION);
  char qmname[64] = {};
  EXPECT_EQ(kvzQMNameOfSubpool(sp, qmname, sizeof qmname), 0u);
  EXPECT_STREQ(qmname, "QMD");
  lcno.Options = 263;
  lpiSPIAlter(h, LPI_ALTER_ON, &lcno, &cc, &r);
  EXPECT_EQ(cc, KVCC_OK);
  KVDISC(&h, &cc, &r);
  EXPECT_EQ(cc, KVCC_OK);
  EXPECT_EQ(h, KVHC_UNUSABLE_HCONN);
  // KVDISC reset h, but again still holds the old value, which must now be refused.
  lpiQueryHpool(again, &sp, &cc, &r);
  EXPECT_EQ(r, KVRC_HCONN_ERROR);
}

// A raw connection to the server, speaking the frames directly.
class Raw {
 public:
  // Only opens the socket and sends no Connect request, so a test can also try what happens before
  // one. The path and its null must fit in sun_path.
  explicit Raw(const std::string &qm) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::string p = zvo::qm::qm_socket_path(qm);
    std::memcpy(a.sun_path, p.c_str(), p.size() + 1);
    EXPECT_EQ(::connect(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
  }
  ~Raw() { ::close(fd_); }
  // The server may already have closed its end. MSG_NOSIGNAL turns that into a failed send, where
  // SIGPIPE would end the whole test program.
  void send_raw(const void *p, size_t n) { ASSERT_EQ(::send(fd_, p, n, MSG_NOSIGNAL), static_cast<ssize_t>(n)); }
  // The reply's completion code and reason, or {-1, -1} when the server
  // closed the connection.
  Outcome request(zvo::qm::Op op, const zvo::qm::Writer &w) {
    if (!zvo::qm::send_frame(fd_, static_cast<uint32_t>(op), w.data())) return {};
    return reply();
  }
  // Kept apart from request() so that a test can also read the answer to bytes it sent with
  // send_raw(). Anything in the payload after the first two numbers is ignored.
  Outcome reply() {
    uint32_t op = 0;
    std::vector<uint8_t> payload;
    if (zvo::qm::recv_frame(fd_, op, payload) != zvo::qm::IoResult::Ok) return {};
    zvo::qm::Reader r(payload);
    Outcome o;
    o.cc = r.i32();
    o.reason = r.i32();
    return o;
  }
  // Waits for a byte or the end of the connection. An unread answer would count as still open, so
  // call reply() first. A reset counts as closed, like an orderly end.
  bool closed() {
    char b;
    return ::recv(fd_, &b, 1, 0) <= 0;
  }
  Outcome connect() {
    zvo::qm::Writer w;
    // The fields carry no names, so their order and widths have to match what the server reads for
    // Connect.
    w.str("").i32(0).u32(0).u32(0).str("raw").u32(0).i32(0).i32(0).i32(0);
    return request(zvo::qm::Op::Connect, w);
  }

 private:
  int fd_ = -1;
};

// One server takes all the bad input. Each refusal is followed by further use of the same
// connection or by a new one, which shows that it went on.
TEST(BadInput, TheServerAnswersAndGoesOn) {
  QueueManagerProcess qm("QMX");
  {
    Raw raw("QMX");
    zvo::qm::Writer none;
    // A commit before Connect is refused but leaves the socket usable, as the next request
    // connects on it.
    EXPECT_RESULT(raw.request(zvo::qm::Op::Commit, none), KVCC_FAILED, KVRC_HCONN_ERROR);
    EXPECT_RESULT(raw.connect(), KVCC_OK, 0);
    EXPECT_RESULT(raw.request(static_cast<zvo::qm::Op>(999), none), KVCC_FAILED, KVRC_UNEXPECTED_ERROR);
    // The payload ends after one number, well before the fields of an Open, and must be answered
    // as an error.
    zvo::qm::Writer short_open;
    short_open.u32(1);
    EXPECT_RESULT(raw.request(zvo::qm::Op::Open, short_open), KVCC_FAILED, KVRC_UNEXPECTED_ERROR);
    // A handle this connection never opened, though another one has.
    Conn other("QMX");
    KVHOBJ theirs = other.open("SYSTEM.DEFAULT.LOCAL.QUEUE", KVOO_INPUT_SHARED);
    ASSERT_EQ(other.last.cc, KVCC_OK);
    zvo::qm::Writer get;
    KVMD md = KVMD_DEFAULT;
    KVGMO gmo = KVGMO_DEFAULT;
    get.u32(theirs).block(md).block(gmo).i32(0);
    EXPECT_RESULT(raw.request(zvo::qm::Op::Get, get), KVCC_FAILED, KVRC_HOBJ_ERROR);
    zvo::qm::Writer bad_md;
    // The same foreign handle now gives KVRC_MD_ERROR instead of KVRC_HOBJ_ERROR, so the
    // descriptor is checked before the handle.
    std::memcpy(md.StrucId, "XX  ", 4);
    bad_md.u32(theirs).block(md).block(gmo).i32(0);
    EXPECT_RESULT(raw.request(zvo::qm::Op::Get, bad_md), KVCC_FAILED, KVRC_MD_ERROR);
    // A frame that claims more than the queue manager takes ends the
    // connection after an answer.
    zvo::qm::FrameHeader h{zvo::qm::kFrameMagic, static_cast<uint32_t>(zvo::qm::Op::Put), zvo::qm::kMaxFrame + 1};
    raw.send_raw(&h, sizeof h);
    EXPECT_RESULT(raw.reply(), KVCC_FAILED, KVRC_UNEXPECTED_ERROR);
    EXPECT_TRUE(raw.closed());
  }
  {
    Raw garbage("QMX");
    const char junk[] = "this is not a frame at all";
    garbage.send_raw(junk, sizeof junk);
    // Whether an answer comes is left open here; reading it only clears the way for closed().
    garbage.reply();
    EXPECT_TRUE(garbage.closed());
  }
  Conn c("QMX");
  EXPECT_EQ(c.last.cc, KVCC_OK);
  // None of the refused requests may have left a message behind.
  EXPECT_EQ(c.depth("SYSTEM.DEFAULT.LOCAL.QUEUE"), 0);
  // The server also has to record the refusals: the unknown op with its number, and the frames it
  // could not accept.
  std::ifstream log(qm.root() + "/qmgrs/QMX/errors/DZOERR01.LOG");
  std::stringstream text;
  text << log.rdbuf();
  EXPECT_NE(text.str().find("unknown op 999"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("bad header or length"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace zvo::test
