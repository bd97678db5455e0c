// The comms buffer cache of a conversation and the sends, receives and
// release of the conversation layer, over an in-memory transport.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/lib/comms/conv_support.h"
#include "zvo/comms.h"

namespace {

using convtest::ConvFixture;

// Most tests in this group hand out a buffer, then check two records that must agree: the
// conversation's own fields, such as RecvBufFree and pPendingRecv, and the transport's counters,
// which show whether a call went past the cache.
class Buffers : public ConvFixture {};

TEST_F(Buffers, SmallRequestsAreServedAtFullSizeAndBadLengthsRefused) {
  void *buf = nullptr;
  ASSERT_EQ(ccxAllocMem(work, conv, ccxMEM_SEND, 100, &buf), 0u);
  EXPECT_NE(buf, nullptr);
  EXPECT_EQ(transport.allocs, 1);  // the cached buffer, MaxDataLength long
  EXPECT_EQ(ccxFreeMem(work, conv, buf), 0u);
  // A buffer asked for as ccxMEM_SEND comes back to the receive slot, because a conversation
  // without the multithreaded options serves both directions from one cached buffer.
  EXPECT_EQ(conv->RecvBufFree, 1u);

  for (uint32_t bad : {0u, 32769u}) {
    // Cleared on each pass so that the second length cannot pass on values recorded for the first.
    std::memset(&error, 0, sizeof error);
    // A non-null start value makes the check below prove that a refused request sets the caller's
    // pointer to null.
    void *out = reinterpret_cast<void *>(1);
    EXPECT_EQ(ccxAllocMem(work, conv, ccxMEM_SEND, bad, &out), cccRC_BAD_BLOCK);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(error.rc1, static_cast<int32_t>(bad));
    EXPECT_STREQ(error.Comment1, "Length");
  }
  EXPECT_GE(root.failure_records(), 2);
}

TEST_F(Buffers, PendingReceiveBufferIsHandedOutUntilConsumed) {
  void *first = nullptr, *again = nullptr;
  ASSERT_EQ(ccxAllocMem(work, conv, ccxMEM_RECEIVE, 4000, &first), 0u);
  // A second receive request before the first buffer is consumed gets the same address, not a new
  // buffer.
  ASSERT_EQ(ccxAllocMem(work, conv, ccxMEM_RECEIVE, 4000, &again), 0u);
  EXPECT_EQ(first, again);
  EXPECT_EQ(conv->pPendingRecv, first);
  EXPECT_EQ(conv->PendingRecvLen, 4000u);

  // Unconsumed data keeps it pending, whatever address inside is given.
  conv->RecvDataLen = 100;
  // 40 of 100 bytes are used, so 60 are still unread and the free below succeeds without giving
  // the buffer up.
  conv->RecvDataUsed = 40;
  auto *middle = static_cast<unsigned char *>(first) + 50;
  EXPECT_EQ(ccxFreeMem(work, conv, middle), 0u);
  EXPECT_EQ(conv->pPendingRecv, first);
  EXPECT_EQ(conv->RecvBufFree, 0u);

  // With used equal to received, the same inner address now releases the buffer. It goes back to
  // the cache, so the transport counts no free.
  conv->RecvDataUsed = 100;
  EXPECT_EQ(ccxFreeMem(work, conv, middle), 0u);
  EXPECT_EQ(conv->pPendingRecv, nullptr);
  EXPECT_EQ(conv->RecvBufFree, 1u);
  EXPECT_EQ(transport.frees, 0);
}

TEST_F(Buffers, AddressOnePastThePendingBufferIsNotIt) {
  void *buf = nullptr;
  ASSERT_EQ(ccxAllocMem(work, conv, ccxMEM_RECEIVE, 4000, &buf), 0u);
  // Zero used of zero received counts as consumed, so only the address decides the outcome of the
  // two frees.
  conv->RecvDataLen = conv->RecvDataUsed = 0;
  auto *past = static_cast<unsigned char *>(buf) + conv->PendingRecvLen;
  EXPECT_EQ(ccxFreeMem(work, conv, past), 0u);
  EXPECT_EQ(transport.foreign, 1);  // handed to the transport as another buffer
  EXPECT_EQ(conv->pPendingRecv, buf);
  // The pending range is half open: with a length of 4000, offset 3999 still belongs to the buffer
  // while offset 4000 does not.
  EXPECT_EQ(ccxFreeMem(work, conv, static_cast<unsigned char *>(buf) + conv->PendingRecvLen - 1), 0u);
  EXPECT_EQ(conv->pPendingRecv, nullptr);
  EXPECT_EQ(transport.foreign, 1);
}

TEST_F(Buffers, OneThreadConversationGivesAFreshBufferWhenTheCachedOneIsOut) {
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(ccxAllocMem(work, conv, ccxMEM_SEND, 5000, &a), 0u);
  const int before = root.failure_records();
  ASSERT_EQ(ccxAllocMem(work, conv, ccxMEM_SEND, 5000, &b), 0u);
  EXPECT_NE(a, b);
  // The extra buffer is still a success for the caller, but the miss in the cache leaves one
  // failure record.
  EXPECT_EQ(root.failure_records(), before + 1);
  EXPECT_EQ(ccxFreeMem(work, conv, b), 0u);  // through the transport
  EXPECT_EQ(transport.frees, 1);
  EXPECT_EQ(ccxFreeMem(work, conv, a), 0u);  // back to the cache
  EXPECT_EQ(transport.frees, 1);
}

TEST_F(Buffers, TwoThreadConversationCachesSendAndReceiveApart) {
  ASSERT_EQ(ccxSetOptions(work, conv, ccxOPT_MULTITHREADED | ccxOPT_MULTIPLE_SENDERS), 0u);
  void *s1 = nullptr, *s2 = nullptr, *r = nullptr, *s3 = nullptr;
  ASSERT_EQ(ccxAllocMem(work, conv, ccxMEM_SEND, 4000, &s1), 0u);
  // The first request fills all three slots, two for sending and one for receiving, so the next
  // two requests add no transport allocation.
  EXPECT_EQ(transport.allocs, 3);  // the whole cache at once
  ASSERT_EQ(ccxAllocMem(work, conv, ccxMEM_SEND, 4000, &s2), 0u);
  ASSERT_EQ(ccxAllocMem(work, conv, ccxMEM_RECEIVE, 4000, &r), 0u);
  EXPECT_EQ(s1, conv->pSendBuf);
  EXPECT_EQ(s2, conv->pSendBuf2);
  EXPECT_EQ(r, conv->pRecvBuf);
  const int before = root.failure_records();
  // Both send slots are out, so this request goes to the transport as the fourth allocation and is
  // recorded like the miss of a one-thread conversation.
  ASSERT_EQ(ccxAllocMem(work, conv, ccxMEM_SEND, 4000, &s3), 0u);
  EXPECT_EQ(transport.allocs, 4);
  EXPECT_EQ(root.failure_records(), before + 1);
  for (void *p : {s1, s2, s3}) EXPECT_EQ(ccxFreeMem(work, conv, p), 0u);
  EXPECT_EQ(conv->SendBufFree, 1u);
  EXPECT_EQ(conv->SendBuf2Free, 1u);
}

TEST_F(Buffers, DebugLettersShowTheCache) {
  debug(0xFFFFFFFFu);
  testing::internal::CaptureStdout();
  void *buf = nullptr;
  ccxAllocMem(work, conv, ccxMEM_RECEIVE, 10, &buf);
  // Three of five bytes are unread, so the free keeps the buffer and prints both counts as (5,2).
  conv->RecvDataLen = 5;
  conv->RecvDataUsed = 2;
  ccxFreeMem(work, conv, buf);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Receive comms buffer request\n"), std::string::npos);
  EXPECT_NE(out.find("Receive buffer allocated\n"), std::string::npos);
  EXPECT_NE(out.find("Receive buffer not freed (5,2)\n"), std::string::npos);
}

class Sending : public ConvFixture {};

TEST_F(Sending, LengthIsStampedBigEndianAndBoundsAreChecked) {
  // The 0xAB filler makes sure the length bytes checked below were written by the send and were
  // not zero beforehand.
  std::vector<unsigned char> seg(32768, 0xAB);
  std::memcpy(seg.data(), "TSH ", 4);
  uint32_t retry = 0;
  ASSERT_EQ(ccxSend(work, conv, 32768, seg.data(), &retry), 0u);
  ASSERT_EQ(transport.sent.size(), 32768u);
  // 32768 is 0x00008000, so bytes 4 to 7 read 00 00 80 00 with the high byte first.
  EXPECT_EQ(transport.sent[4], 0x00);
  EXPECT_EQ(transport.sent[5], 0x00);
  EXPECT_EQ(transport.sent[6], 0x80);
  EXPECT_EQ(transport.sent[7], 0x00);

  ASSERT_EQ(ccxSend(work, conv, 28, seg.data(), &retry), 0u);
  EXPECT_EQ(transport.sent[7], 28);

  // One byte over, and shorter than a header: nothing reaches the wire.
  for (uint32_t bad : {32769u, 27u, 0u}) {
    std::memset(&error, 0, sizeof error);
    EXPECT_EQ(ccxSend(work, conv, bad, seg.data(), &retry), cccRC_BAD_BLOCK);
    EXPECT_EQ(error.RetCode, cccRC_BAD_BLOCK);
    EXPECT_EQ(error.rc1, static_cast<int32_t>(bad));
  }
  EXPECT_EQ(transport.sends, 2);
}

TEST_F(Sending, DamagedHandleIsRefusedAndNothingIsSent) {
  unsigned char seg[28] = {'T', 'S', 'H', ' '};
  conv->EyeCatcher[1] = 'X';
  uint32_t retry = 0, len = 0;
  void *buf = nullptr;
  EXPECT_EQ(ccxSend(work, conv, 28, seg, &retry), cccRC_BAD_BLOCK);
  EXPECT_EQ(ccxReceive(work, conv, &len, &buf, &retry), cccRC_BAD_BLOCK);
  EXPECT_EQ(ccxFreeConv(work, conv, &retry, ccxFREE_RELEASE), cccRC_BAD_BLOCK);
  EXPECT_EQ(ccxAllocMem(work, conv, ccxMEM_SEND, 100, &buf), cccRC_BAD_BLOCK);
  EXPECT_EQ(transport.sends, 0);
  EXPECT_EQ(transport.freeconvs, 0);
  // A length of 28 would have been stamped into this byte, so the handle is checked before the
  // caller's segment is touched.
  EXPECT_EQ(seg[7], 0);
  // The letter is put back because even ccxFreeConv refuses the handle while it is damaged.
  conv->EyeCatcher[1] = 'O';
}

TEST_F(Sending, FapLineIsWrittenBeforeTheStampWithTheLengthPassed) {
  debug(0x800);
  // Bytes 4 to 7 hold 0xFF, so the 40 in the expected line cannot come from the header as the
  // caller left it.
  unsigned char seg[40] = {'T', 'S', 'H', ' ', 0xFF, 0xFF, 0xFF, 0xFF, 2, 5, 0x03};
  testing::internal::CaptureStdout();
  uint32_t retry = 0;
  ASSERT_EQ(ccxSend(work, conv, 40, seg, &retry), 0u);
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("--> STATUS      [   40] LUWID[0000000000000000] ce\n"), std::string::npos) << out;
}

class Ending : public ConvFixture {};

TEST_F(Ending, FlagsWithoutReleaseKeepTheHandle) {
  uint32_t retry = 0;
  // The transport receives the flags, but without ccxFREE_RELEASE the handle stays valid, as the
  // send below shows.
  EXPECT_EQ(ccxFreeConv(work, conv, &retry, ccxFREE_TRANSPORT_2), 0u);
  EXPECT_EQ(transport.last_free_flags, ccxFREE_TRANSPORT_2);
  EXPECT_EQ(conv->EyeCatcher[0], 'C');
  unsigned char seg[28] = {'T', 'S', 'H', ' '};
  EXPECT_EQ(ccxSend(work, conv, 28, seg, &retry), 0u);
}

TEST_F(Ending, ReleaseGivesBackEveryCachedBuffer) {
  ccxSetOptions(work, conv, ccxOPT_MULTITHREADED | ccxOPT_MULTIPLE_SENDERS);
  void *buf = nullptr;
  ASSERT_EQ(ccxAllocMem(work, conv, ccxMEM_SEND, 4000, &buf), 0u);
  ASSERT_EQ(transport.live.size(), 3u);
  // Taken while the handle and its buffers exist, so that the drop after the release can be
  // measured.
  const uint32_t used = work->MemUsed;
  // (The count of conversations goes below zero in this process: the
  // fixture's handle was not made by a load.)
  uint32_t retry = 0;
  ccxFreeConv(work, conv, &retry, ccxFREE_TRANSPORT_1 | ccxFREE_TRANSPORT_2 | ccxFREE_RELEASE);
  // This includes the buffer still handed out as buf, which was never given back with ccxFreeMem.
  EXPECT_TRUE(transport.live.empty());
  EXPECT_LT(work->MemUsed, used);
  // The handle is gone after the release, so the fixture must not keep a pointer to it.
  conv = nullptr;
}

TEST_F(Ending, ErrorsAreRecordedOnlyUntilTheWorkTookThem) {
  cciReportError(conv, 0x20009206u, 7, 1414, "host", "recv", nullptr);
  EXPECT_EQ(error.RetCode, 0x20009206u);
  EXPECT_STREQ(error.Comment1, "host");
  // A null comment is stored as an empty string.
  EXPECT_STREQ(error.Comment3, "");
  std::memset(&error, 0, sizeof error);
  // Once this flag is set, a later error leaves the record alone, so the cleared RetCode stays
  // zero.
  error.ErrFlags = rrxEF_TAKEN;
  cciReportError(conv, 0x20009208u, 1, 2, "a", "b", "c");
  EXPECT_EQ(error.RetCode, 0u);
}

class TimeOut : public ConvFixture {
 protected:
  // Environment variables belong to the whole process and would otherwise carry over into later
  // tests.
  void TearDown() override {
    unsetenv("KVRCVBLKTO");
    unsetenv("KVRCVBLKMIN");
    ConvFixture::TearDown();
  }
};

struct TimeOutCase {
  int32_t heartbeat;
  const char *to;   // KVRCVBLKTO or null
  const char *min;  // KVRCVBLKMIN or null
  int32_t expected;
};

TEST_F(TimeOut, FromTheHeartbeatAndTheEnvironment) {
  // Without variables, 59 doubles to 118 and 300 gains 60 to give 360; at 60 both rules give 120.
  // For a heartbeat of 300, "x3" multiplies to 900, "+30" adds to 330, a plain "45" replaces the
  // value and "junk" falls back to 360. The minimum then lifts 330 to 500 but leaves 900. A
  // heartbeat of zero or below gives 0 despite KVRCVBLKTO.
  const TimeOutCase cases[] = {
      {0, "45", nullptr, 0},     {-1, "45", nullptr, 0},  {59, nullptr, nullptr, 118},
      {60, nullptr, nullptr, 120}, {300, nullptr, nullptr, 360}, {300, "x3", nullptr, 900},
      {300, "X3", nullptr, 900}, {300, "+30", nullptr, 330}, {300, "45", nullptr, 45},
      {300, "+30", "500", 500},  {300, "x3", "500", 900},    {300, "junk", nullptr, 360},
  };
  for (const TimeOutCase &c : cases) {
    if (c.to != nullptr) setenv("KVRCVBLKTO", c.to, 1); else unsetenv("KVRCVBLKTO");
    if (c.min != nullptr) setenv("KVRCVBLKMIN", c.min, 1); else unsetenv("KVRCVBLKMIN");
    // Reset so that each case starts with no time-out set and the final check proves that this
    // call set the mark.
    conv->RcvTimeOutSet = 0;
    EXPECT_EQ(ccxSetTimeOut(work, &conv, c.heartbeat), 0u);
    EXPECT_EQ(conv->RcvTimeOut, c.expected) << "heartbeat " << c.heartbeat << " KVRCVBLKTO "
                                            << (c.to ? c.to : "-") << " KVRCVBLKMIN " << (c.min ? c.min : "-");
    EXPECT_EQ(conv->RcvTimeOutSet, 1u);
  }
}

TEST(CommLibraryName, StarBecomesTheThreadedSuffix) {
  // Only the first star is replaced, text after it is kept, and a name without a star is copied as
  // it is.
  struct {
    const char *value, *name;
  } cases[] = {{"tcplib*", "tcplib_r"}, {"tcp*v2", "tcp_rv2"}, {"mytcp", "mytcp"}, {"*", "_r"},
               {"a*b*", "a_rb*"},       {"fifteen_chars_x", "fifteen_chars_x"}};
  for (const auto &c : cases) {
    // Copying at most 15 characters into a zeroed array keeps the terminator, even for the
    // 15-character case.
    char value[16] = {};
    std::strncpy(value, c.value, sizeof value - 1);
    char name[cciLIBRARY_NAME_SIZE];
    // One star becomes two characters, so the name can be one longer than the value and needs its
    // own size.
    cciCommLibrarySetName(value, name);
    EXPECT_STREQ(name, c.name);
    EXPECT_STREQ(value, c.value);  // the caller's value is not changed
  }
}

}  // namespace

namespace {

class Parking : public ConvFixture {};

uint32_t failing_receive(cccWORK *, ccxCONV *, uint32_t *len, void **buf, uint32_t *) {
  *len = 0;
  *buf = nullptr;
  return 0x20009206u;
}

TEST_F(Parking, FailedReceiveReturnsAtOnceWhileAKillIsAsked) {
  conv->Transport.Receive = failing_receive;
  // Nobody withdraws this request during the call, so a receive that parked here would never
  // return.
  work->KillRequested = 1;
  uint32_t len = 0, retry = 0;
  void *buf = nullptr;
  EXPECT_EQ(ccxReceive(work, conv, &len, &buf, &retry), 0x20009206u);
  EXPECT_EQ(work->WorkFlags & cccWF_WAIT_KILL, 0u);
  work->KillRequested = 0;
}

TEST_F(Parking, FailedSendParksUntilTheKillIsWithdrawn) {
  transport.send_rc = 0x20009208u;
  // Two threads use this field and WorkFlags at the same time, so both go through atomic_ref while
  // the monitor runs.
  std::atomic_ref<uint32_t>(work->KillRequested).store(1);
  // The request is withdrawn only after the wait flag is seen, which proves that the send parked.
  // If it never did, this loop would not end and the join would hang.
  std::thread monitor([this] {
    // The job monitor's part: it sees the thread parked, then lets it go.
    while ((std::atomic_ref<uint32_t>(work->WorkFlags).load() & cccWF_WAIT_KILL) == 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::atomic_ref<uint32_t>(work->KillRequested).store(0);
  });
  unsigned char seg[28] = {'T', 'S', 'H', ' '};
  uint32_t retry = 0;
  EXPECT_EQ(ccxSend(work, conv, 28, seg, &retry), 0x20009208u);
  monitor.join();
  // The parked send returns its first error once released and does not try the transport again.
  EXPECT_EQ(transport.sends, 1);
  EXPECT_EQ(work->WorkFlags & cccWF_WAIT_KILL, 0u);
}

}  // namespace
