// Debug requests served in this process: the requester's end of a socket
// pair collects the output messages, the dumps are compared as exact
// strings.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/comms/debug.h"
#include "tests/lib/comms/frame_support.h"
#include "tests/lib/comms/pipe_support.h"
#include "zvo/channel.h"
#include "zvo/comms.h"
#include "zvo/trace.h"

namespace {

using Lines = std::vector<std::string>;
using zvo::comms::format_line;

// The requester: sends nothing itself, collects the output lines (message
// 9) that the request writes back.
class Requester {
 public:
  // The reader runs on its own thread so that a long dump cannot fill the socket and block the
  // request, which runs on the test's thread.
  Requester() {
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
    reader_ = std::thread([this] {
      for (;;) {
        cccPROCESS_MSG m{};
        uint32_t n = 0;
        // Receiving fails once finish or hang_up has shut the pair down; that is the normal end of
        // the loop.
        if (cccProcessReceive(fds_[1], &m, cccPROCESS_MSG_MAX, &n) != 0) break;
        if (m.Command != cccPC_DEBUG_OUTPUT) continue;
        // The line ends with its zero inside the message.
        EXPECT_EQ(n, cccPROCESS_MSG_HEADER + std::strlen(m.Body.Text) + 1);
        lines_.emplace_back(m.Body.Text);
      }
    });
  }
  // A thread still joinable means finish was not called; destroying it in that state would end the
  // process. fds_[1] is closed last because the reader uses it until it is joined.
  ~Requester() {
    if (reader_.joinable()) finish();
    close(fds_[1]);
  }
  int socket() const { return fds_[0]; }
  // Both directions are shut, so a later write by the request fails with EPIPE and the reader ends
  // too. The descriptors stay open for the destructor.
  void hang_up() {
    shutdown(fds_[1], SHUT_RDWR);
  }
  // Ends the exchange and gives the lines received.
  Lines finish() {
    // The order matters: shutting down the sending side lets the reader take what is still queued
    // and then see the end, and after the join lines_ can be read without a lock. Call this once
    // at most, since a second join would throw.
    shutdown(fds_[0], SHUT_WR);
    reader_.join();
    close(fds_[0]);
    return lines_;
  }

 private:
  int fds_[2] = {-1, -1};
  std::thread reader_;
  Lines lines_;
};

// By default the output goes to the requester alone, and Thread -1 leaves the thread unrestricted.
cccPROCESS_MSG request(uint32_t command, uint8_t output = rriDBGO_REQUESTER) {
  cccPROCESS_MSG m{};
  m.Command = cccPC_DEBUG;
  m.Length = cccPROCESS_MSG_MAX;
  m.Body.Debug.DebugCommand = command;
  m.Body.Debug.OutputFlags = output;
  m.Body.Debug.Thread = -1;
  return m;
}

// Fills up with zeros, and adds no terminator when the text takes the whole field. The text must
// not be longer than n.
void pattern(char *field, size_t n, const char *text) {
  std::memset(field, 0, n);
  std::memcpy(field, text, std::strlen(text));
}

class DebugRequest : public frame_test::DataRoot {
 protected:
  void SetUp() override {
    frame_test::DataRoot::SetUp();
    set_field(w1->QMName, "QM1");
    set_field(w2->QMName, "QM2");
    // Only w1 has a session, so w2 has no channel, partner or conversation to show or to filter
    // on.
    w1->pSess = s1.rses();
  }
  void TearDown() override {
    // s1 is declared after the works and so destroyed before them; w1 must not keep pointing at
    // it.
    w1->pSess = nullptr;
    frame_test::DataRoot::TearDown();
  }
  // Names in a work are padded with blanks, unlike the request's patterns, which are padded with
  // zeros.
  static void set_field(char (&f)[48], const char *text) {
    std::memset(f, ' ', sizeof f);
    std::memcpy(f, text, std::strlen(text));
  }
  // Runs the request against this process; its lines back over the pipe.
  Lines run(cccPROCESS_MSG m, uint32_t expected_rc = 0) {
    Requester r;
    EXPECT_EQ(rriDebugProcess(r.socket(), &m), expected_rc);
    return r.finish();
  }
  // Only the test's own works: the patterns select QM1 and QM2.
  cccPROCESS_MSG ours(uint32_t command) {
    cccPROCESS_MSG m = request(command);
    m.Body.Debug.FilterFlags = rriDBGF_QMGR;
    // The pattern also takes QM3, which the second thread in PerThreadDumpFiles relies on.
    pattern(m.Body.Debug.QMName, 48, "QM?");
    return m;
  }
  int32_t pid = getpid();
  int32_t thread = static_cast<int32_t>(xihGetThreadEntry()->ThreadNumber);
  frame_test::Work w1, w2;
  pipe_test::FakeSession s1{"TO.QM2"};
};

TEST_F(DebugRequest, NothingMatchedAndCodesNotServed) {
  cccPROCESS_MSG m = request(rriDBG_STACK);
  m.Body.Debug.Thread = 7777;
  EXPECT_EQ(run(m), Lines{"No matching threads"});
  // Quiet suppresses the line about finding nothing; the return code is 0 either way.
  m.Body.Debug.Quiet = -1;
  EXPECT_TRUE(run(m).empty());

  cccPROCESS_MSG id = request(rriDBG_IDENTITY);
  id.Body.Debug.Thread = 7777;
  EXPECT_EQ(run(id), Lines{"No matching work structures found"});

  // An unserved code is refused before any thread is looked at, so the line carries the process
  // number alone.
  for (uint32_t code : {0u, 2u, 3u, 13u}) {
    EXPECT_EQ(run(request(code), cccRC_BAD_DEBUG_OPTIONS), Lines{format_line("%5d: Command not supported", pid)});
  }
}

TEST_F(DebugRequest, StackOfTheServingThreadShowsTheRequest) {
  cccPROCESS_MSG m = request(rriDBG_STACK);
  m.Body.Debug.Thread = thread;
  Lines lines = run(m);
  ASSERT_EQ(lines.size(), 1u);
  // The request is served on this very thread, so its own function is on top of the stack, and the
  // default is to show just the top.
  EXPECT_EQ(lines[0], format_line("%5d.%-5d rriDebugProcess", pid, thread));
}

TEST_F(DebugRequest, IdentityAndFilters) {
  // The dump shows 30 characters of the 48-byte name and all 20 of the channel name, blanks
  // included.
  const std::string qm1 = "QM1" + std::string(27, ' ');
  const std::string qm2 = "QM2" + std::string(27, ' ');
  const std::string chl = "TO.QM2" + std::string(14, ' ');
  Lines lines = run(ours(rriDBG_IDENTITY));
  // Most recent work first.
  EXPECT_EQ(lines, (Lines{format_line("%5d.%-5d Qm[%s] Chl[]", pid, thread, qm2.c_str()),
                          format_line("%5d.%-5d Qm[%s] Chl[%s]  RemoteQMgr[]", pid, thread, qm1.c_str(), chl.c_str())}));

  struct Case {
    uint8_t filter;
    const char *channel, *qm, *conname;
    size_t lines;
  };
  // Flags combine as "and": TO.QM? with QM2 finds nothing, because the channel belongs to the work
  // of QM1. Works without a session fail a channel or connection filter.
  const Case cases[] = {
      {rriDBGF_CHANNEL, "TO.*", "", "", 1},
      {rriDBGF_CHANNEL, "FROM.*", "", "", 0},
      {rriDBGF_CHANNEL | rriDBGF_QMGR, "TO.QM?", "QM2", "", 0},
      {rriDBGF_CHANNEL | rriDBGF_QMGR, "TO.QM?", "QM1", "", 1},
      {rriDBGF_CONNAME, "", "", "partner(*)", 1},
      {rriDBGF_CONNAME, "", "", "other*", 0},
      {rriDBGF_QMGR, "", "QM*", "", 2},
  };
  for (const auto &c : cases) {
    cccPROCESS_MSG m = request(rriDBG_IDENTITY);
    m.Body.Debug.FilterFlags = c.filter;
    pattern(m.Body.Debug.ChannelName, 20, c.channel);
    pattern(m.Body.Debug.QMName, 48, c.qm);
    pattern(m.Body.Debug.ConName, 100, c.conname);
    // Without this a search that finds nothing would still give one line, and the expected counts
    // of 0 would fail.
    m.Body.Debug.Quiet = -1;
    EXPECT_EQ(run(m).size(), c.lines) << c.channel << " " << c.qm << " " << c.conname;
  }
}

TEST_F(DebugRequest, DebugOnAndOffForChosenWorks) {
  cccPROCESS_MSG on = request(rriDBG_DEBUG_ON);
  on.Body.Debug.FilterFlags = rriDBGF_CHANNEL;
  pattern(on.Body.Debug.ChannelName, 20, "TO.QM2");
  on.Body.Debug.Value = 0x06;
  EXPECT_TRUE(run(on).empty());
  EXPECT_NE(w1->WorkFlags & cccWF_DEBUG, 0u);
  EXPECT_EQ(w1->DebugOptions, 0x06u);
  EXPECT_EQ(w2->WorkFlags & cccWF_DEBUG, 0u);
  // The work that was not chosen keeps both its flag and its initial letters.
  EXPECT_EQ(w2->DebugOptions, 0x01u);

  cccPROCESS_MSG off = ours(rriDBG_DEBUG_OFF);
  EXPECT_TRUE(run(off).empty());
  EXPECT_EQ(w1->WorkFlags & cccWF_DEBUG, 0u);
  // Switching off clears the flag and leaves the letters, so they are still there for whoever sets
  // the flag again.
  EXPECT_EQ(w1->DebugOptions, 0x06u);
}

TEST_F(DebugRequest, MemoryUsageListsTheChain) {
  void *block = nullptr;
  ASSERT_EQ(cccGetMem(w2.p, 20, 37, 10, 0, &block), 0u);
  // The literal is split because \x01 followed by D would be read as one longer hex number. The
  // unprintable byte shows as a dot.
  std::memcpy(block, "AB\x01" "D", 4);
  cccPROCESS_MSG m = ours(rriDBG_MEMORY);
  pattern(m.Body.Debug.QMName, 48, "QM2");
  Lines lines = run(m);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], format_line("%5d.%-5d Bytes [%d,%d]", pid, thread, static_cast<int>(w2->MemUsed),
                                  static_cast<int>(w2->MemPeak)));
  const char *owner = xtrGetFunction(20, 37);
  // The size shown includes the block's header, so it is more than the 10 bytes asked for, while
  // the address is the one the caller got. Newer blocks come first.
  EXPECT_EQ(lines[1], format_line("  %10d @%8p [AB.D] %s", 10 + static_cast<int>(cccMEM_HEADER_SIZE), block,
                                  owner != nullptr ? owner : "Unknown"));
  // The work itself is a block on its own chain, the first one allocated and so the last one
  // listed.
  EXPECT_NE(lines[2].find(" cccAllocWork"), std::string::npos) << lines[2];
  cccFreeMemOwner(w2.p, w2.p, 20, &block);

  // A chain whose link leads nowhere ends with a line that says so.
  alignas(8) unsigned char fake[sizeof(cccMEM_HEADER) + 8] = {};
  cccMEM_HEADER head{};
  // Address 16 lies in the first page, which is normally not mapped, so following the link blindly
  // would crash the process.
  head.pNext = reinterpret_cast<cccMEM_HEADER *>(uintptr_t{16});
  head.OwnerId = xtrFUNCTION_ID(20, 397);
  head.Size = sizeof fake;
  std::memcpy(fake, &head, sizeof head);
  cccMEM_HEADER *real = w2->pMemChain;
  w2->pMemChain = reinterpret_cast<cccMEM_HEADER *>(fake);
  Lines broken = run(m);
  // The real chain goes back before the assertion: a failing ASSERT returns at once and would
  // leave the work with a chain on this stack.
  w2->pMemChain = real;
  ASSERT_EQ(broken.size(), 3u);
  EXPECT_EQ(broken[2], format_line("  Corrupt memory chain @%p", reinterpret_cast<void *>(16)));
}

TEST_F(DebugRequest, ConversationOfEachTransport) {
  const std::string id = "TO.QM2" + std::string(14, ' ');
  cccPROCESS_MSG m = ours(rriDBG_CONVERSATION);
  EXPECT_EQ(run(m), (Lines{format_line("%5d.%-5d %s 127.0.0.1(1414)", pid, thread, id.c_str()),
                          "  TCP/IP Socket(7) Blocking(yes) RcvTimeout(no)"}));
  s1.conv.TransportType = ccxTT_LU62;
  // The id fills its eight bytes without a terminator, so the dump has to limit the length itself.
  std::memcpy(s1.conv.Lu62.ConvId, "CONV0001", 8);
  s1.conv.Lu62.SendStatus = 1;
  s1.conv.Lu62.FlushData = 0;
  Lines lu62 = run(m);
  ASSERT_EQ(lu62.size(), 3u);
  EXPECT_EQ(lu62[1], "  CPI-C ConvId(CONV0001)");
  EXPECT_EQ(lu62[2], "  SendStatus(yes) FlushData(no)");
  s1.conv.TransportType = 9;
  EXPECT_EQ(run(m).back(), "  Unrecognised Protocol 9");
  // A released handle shows nothing.
  s1.conv.EyeCatcher[0] = '?';
  EXPECT_TRUE(run(m).empty());
}

TEST_F(DebugRequest, CommsTraceOfAWork) {
  // A vector of 32-bit words gives the alignment the header needs; 16 bytes are for the header and
  // 64 for the area.
  std::vector<uint32_t> ring((16 + 64) / 4, 0);
  auto *head = reinterpret_cast<cciCOMMS_TRACE *>(ring.data());
  std::memcpy(head->EyeCatcher, cciCOMMS_TRACE_EYECATCHER, 4);
  head->Capacity = 64;
  head->Used = 16;
  cciCOMMS_TRACE_ENTRY e{16, 4, cciCT_RECEIVED};
  auto *area = reinterpret_cast<unsigned char *>(head + 1);
  std::memcpy(area, &e, sizeof e);
  std::memcpy(area + 12, "TSH ", 4);
  w1->pCommsTrace = head;
  const std::string id = "TO.QM2" + std::string(14, ' ');
  Lines lines = run(ours(rriDBG_COMMS_TRACE));
  // The ring belongs to the vector, so it is taken off the work before any check can leave the
  // test.
  w1->pCommsTrace = nullptr;
  EXPECT_EQ(lines, (Lines{format_line("%5d.%-5d %s 127.0.0.1(1414)", pid, thread, id.c_str()), "  <--- 4 bytes @0",
                          zvo::comms::hex_lines("TSH ", 4).at(0)}));
}

TEST_F(DebugRequest, CommsTraceSizeIsSetOnceTold) {
  const std::string id = "TO.QM2" + std::string(14, ' ');
  cccPROCESS_MSG m = ours(rriDBG_SET_COMMS_TRACE);
  m.Body.Debug.Value = 2000;
  // Old and new size arrive in one message with a newline inside, which is why one line is
  // expected and not two.
  EXPECT_EQ(run(m), Lines{format_line("%5d.%-5d %s 127.0.0.1(1414)\n Comms Buffer Changed 1000 -> 2000", pid, thread,
                                      id.c_str())});
  EXPECT_EQ(s1.conv.CommsTraceSize, 2000);
  // Far too large a value is cut to 16 MiB, 16777216, and the line tells the size really set.
  m.Body.Debug.Value = 0x7FFFFFF0;
  Lines capped = run(m);
  ASSERT_EQ(capped.size(), 1u);
  EXPECT_NE(capped[0].find("2000 -> 16777216"), std::string::npos);
  EXPECT_EQ(s1.conv.CommsTraceSize, 16 * 1024 * 1024);

  // Not delivered, not taken.
  s1.conv.CommsTraceSize = 1000;
  Requester r;
  r.hang_up();
  testing::internal::CaptureStdout();
  EXPECT_EQ(rriDebugProcess(r.socket(), &m), static_cast<uint32_t>(EPIPE));
  // With the requester gone, the failure can only be told on standard output, and the error number
  // is also the return code.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), format_line("cccProcessSend failed RC(%d)\n", EPIPE));
  EXPECT_EQ(s1.conv.CommsTraceSize, 1000);
}

TEST_F(DebugRequest, StorageDumpOfReadableAndUnreadableRanges) {
  static const char kData[] = "0123456789ABCDEFGHIJKLMN";
  cccPROCESS_MSG m = ours(rriDBG_STORAGE);
  pattern(m.Body.Debug.QMName, 48, "QM1");
  const auto address = reinterpret_cast<uintptr_t>(kData);
  // The address travels in two parts, the low 32 bits here and the next 16 in ValueHigh; where
  // pointers have 32 bits the first part is enough.
  m.Body.Debug.Value = static_cast<uint32_t>(address);
#if !ZVO_ILP32
  m.Body.Debug.ValueHigh = static_cast<uint16_t>(static_cast<uint64_t>(address) >> 32);
#endif
  // 24 bytes make one full line of 20 and one of 4.
  m.Body.Debug.Length = 24;
  Lines lines = run(m);
  Lines hex = zvo::comms::hex_lines(kData, 24);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], format_line("%5d.%-5d %p -> %p (24 bytes)", pid, thread, static_cast<const void *>(kData),
                                  static_cast<const void *>(kData + 24)));
  EXPECT_EQ(lines[1], hex[0]);
  EXPECT_EQ(lines[2], hex[1]);

  m.Body.Debug.Value = 16;
  // Left as it was, the upper part of the data's address would be joined to the 16.
  m.Body.Debug.ValueHigh = 0;
  EXPECT_EQ(run(m), Lines{format_line("%5d.%-5d %p [Bad] -> %p [Bad]", pid, thread, reinterpret_cast<void *>(16),
                                      reinterpret_cast<void *>(16 + 24))});

  // Null, and a range running past the top of the address space: both ends
  // are shown and nothing is read.
  for (uint32_t value : {0u, 0xFFFFFFF0u}) {
    m.Body.Debug.Value = value;
    const uintptr_t start = value;
    EXPECT_EQ(run(m), Lines{format_line("%5d.%-5d %p [Bad] -> %p [Bad]", pid, thread, reinterpret_cast<void *>(start),
                                        reinterpret_cast<void *>(start + 24))});
  }
}

TEST_F(DebugRequest, OutputFileInsideTheErrorsDirectoryOnly) {
  const std::filesystem::path errors = root_ / "errors";
  cccPROCESS_MSG m = ours(rriDBG_IDENTITY);
  m.Body.Debug.OutputFlags = rriDBGO_FILE | rriDBGO_REQUESTER;
  std::strcpy(m.Body.Debug.FileName, "dump.txt");
  Lines sent = run(m);
  ASSERT_EQ(sent.size(), 2u);
  std::ifstream in(errors / "dump.txt");
  std::stringstream text;
  text << in.rdbuf();
  // The same lines go to both outputs; the file adds a newline after each.
  EXPECT_EQ(text.str(), sent[0] + "\n" + sent[1] + "\n");
  struct stat st {};
  ASSERT_EQ(stat((errors / "dump.txt").c_str(), &st), 0);
  // A dump can hold message data, so the file is for its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // The target does not exist: an open that followed the link would create it outside the
  // directory, which the check after the loop would find.
  std::filesystem::create_symlink(root_ / "target", errors / "link");
  for (const char *name : {"../escape", "sub/file", "..", "", "link"}) {
    std::strcpy(m.Body.Debug.FileName, name);
    Lines lines = run(m, cccRC_BAD_DEBUG_FILE);
    ASSERT_EQ(lines.size(), 1u) << name;
    // rfind with position 0 tests for a beginning. The number after RC( is left open because it
    // differs between the names.
    EXPECT_EQ(lines[0].rfind(format_line("%5d: Can not open file '%s' RC(", pid, name), 0), 0u) << lines[0];
  }
  EXPECT_FALSE(std::filesystem::exists(root_ / "escape"));
  EXPECT_FALSE(std::filesystem::exists(root_ / "target"));

  // A name that fills its field without ending is not taken.
  std::memset(m.Body.Debug.FileName, 'x', sizeof m.Body.Debug.FileName);
  Requester r;
  EXPECT_EQ(rriDebugProcess(r.socket(), &m), cccRC_BAD_DEBUG_FILE);
  Lines lines = r.finish();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(format_line("RC(%d)", ENAMETOOLONG)), std::string::npos);
}

TEST_F(DebugRequest, PerThreadDumpFiles) {
  // A work of a second thread, which stays alive while it is dumped.
  std::mutex mu;
  std::condition_variable cv;
  bool made = false, done = false;
  cccWORK *other = nullptr;
  int32_t other_thread = 0;
  // No ASSERT may stand between here and the join: returning early would destroy a running thread
  // and end the process.
  std::thread t([&] {
    rrxERROR e{};
    cccAllocWork(&e, &other);
    std::memset(other->QMName, ' ', 48);
    std::memcpy(other->QMName, "QM3", 3);
    other_thread = static_cast<int32_t>(xihGetThreadEntry()->ThreadNumber);
    std::unique_lock lock(mu);
    made = true;
    cv.notify_all();
    // The wait releases the lock, which lets the test go on, and keeps the thread and its work in
    // place until the dump is over.
    cv.wait(lock, [&] { return done; });
    cccFreeWork(&other);
  });
  {
    std::unique_lock lock(mu);
    // Taking the same lock after made is set also makes other_thread, written before it, visible
    // here.
    cv.wait(lock, [&] { return made; });
  }
  cccPROCESS_MSG m = ours(rriDBG_IDENTITY);
  // This replaces the requester flag, so what run collects is of no interest; the lines go to one
  // file per thread.
  m.Body.Debug.OutputFlags = rriDBGO_THREAD_FILE;
  run(m);
  {
    std::lock_guard lock(mu);
    done = true;
  }
  cv.notify_all();
  t.join();
  ASSERT_NE(other_thread, thread);
  auto read = [&](int32_t number) {
    std::ifstream in(root_ / "errors" / format_line("R%d_%d.CDF", pid, number));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  EXPECT_EQ(frame_test::count(read(thread), "Qm["), 2u);
  // The whole file is compared, so a line from this thread's works ending up in it would show.
  EXPECT_EQ(read(other_thread), format_line("%5d.%-5d Qm[QM3%s] Chl[]\n", pid, other_thread, std::string(27, ' ').c_str()));
}

}  // namespace
