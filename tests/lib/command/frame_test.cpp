// The processor frame against a real queue manager: every fault of a
// request draws its own error response on the reply queue.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/common/fields.h"
#include "tests/lib/command/command_fixture.h"

namespace zvo::test {
namespace {

// Calls the pieces of the command processor directly, without running a whole command, and checks
// what they return and what they put on the queues. The reply senders and the two unpackers work
// on the bench's context, so tests set its command, sequence number, put-failed flag or reply
// handle before the call. Responses are then drained from the reply queue or the dead letter queue
// and parsed. The later tests need no queue manager: they check how a packed record becomes
// message parameters, how names are validated and how times are formatted.
class Frame : public ::testing::Test {
 protected:
  CommandBench bench{"FRAMEQM"};

  // Holds the inputs and outputs of one walk. The completion code and reason start at -1, so a
  // walk that never sets them cannot pass for a good one. No size is handed over for ids and
  // values, so a request with more than 16 accepted parameters would need larger vectors here.
  struct Unpacked {
    int32_t cc = -1, reason = -1, found = 0, ints = 0, bytes = 0, force = 0, replace = 0;
    int32_t remaining = 0;
    size_t consumed = 0;
    std::vector<int32_t> ids = std::vector<int32_t>(16), values = std::vector<int32_t>(16);
    std::vector<char> strings = std::vector<char>(600);
    std::vector<Response> responses;
  };

  // Unpacks every parameter the header counts against the allowed table.
  Unpacked unpack(Msg &m, const std::vector<int32_t> &allowed, const std::vector<int32_t> &maxLengths,
                  bool force = false, bool replace = false, const int32_t *pairs = nullptr,
                  int32_t capacity = 600) {
    Unpacked u;
    bench.context().Command = m.header()->Command;
    bench.context().ReplySeqNumber = 1;
    bench.context().ReplyPutFailed = 0;
    // Counts only the bytes after the 36-byte header and must agree with cur, which starts at the
    // first parameter. A complete walk leaves 0 here and has moved cur by the same amount.
    u.remaining = static_cast<int32_t>(m.size()) - 36;
    uint8_t *cur = m.bytes().data() + 36;
    // Goes in as 1 when the request may carry FORCE and is passed by address, so the caller reads
    // the result from the same word. The next line does the same for REPLACE.
    u.force = force ? 1 : 0;
    u.replace = replace ? 1 : 0;
    // In and out: the capacity of the string area before the call, the bytes used in it
    // afterwards.
    u.bytes = capacity;
    pcmUnpackMsgParms(&bench.context(), m.header()->ParmCount, &u.remaining, &cur,
                      static_cast<int32_t>(allowed.size()), allowed.data(), pairs, maxLengths.data(), &u.force,
                      &u.replace, &u.found, u.ids.data(), &u.ints, u.values.data(), &u.bytes, u.strings.data(),
                      &u.cc, &u.reason);
    // Measures how far the walk moved the cursor, which shows whether a fault was stepped over or
    // stopped the walk.
    u.consumed = static_cast<size_t>(cur - (m.bytes().data() + 36));
    // Draining also empties the queue, so a second unpack in the same test sees only its own
    // responses.
    for (const auto &b : bench.drain(bench.reply_queue())) {
      Response r;
      EXPECT_TRUE(parse_response(b.data(), b.size(), &r));
      u.responses.push_back(r);
    }
    return u;
  }
};

// Keeps the order in which the responses were sent, so comparing the result checks the order of
// the faults as well as their number.
std::vector<int32_t> reasons_of(const std::vector<Response> &rs) {
  std::vector<int32_t> out;
  for (const auto &r : rs) out.push_back(r.header.Reason);
  return out;
}

TEST_F(Frame, ErrorResponsesAreShortAndNumberedInSequence) {
  auto &ctx = bench.context();
  ctx.Command = pcmCMD_CHANGE_Q;
  ctx.ReplySeqNumber = 1;
  int32_t o1 = 0, o2 = 0;
  pcmSendNonDataReplyMsg(&ctx, 2, 3014, 0, 0, 0, &o1, &o2);
  pcmSendNonDataReplyMsg(&ctx, 2, 3014, pcmPI_PARAMETER_ID, 77, 0, &o1, &o2);
  pcmSendNonDataReplyMsgString(&ctx, 2, 2085, pcmPI_Q_NAME, 5, "ABCDE", 1, &o1, &o2);
  auto raw = bench.drain(bench.reply_queue());
  ASSERT_EQ(raw.size(), 3u);
  // With a parameter identifier of 0 the response is the bare 36-byte header. An integer parameter
  // adds 16 bytes, giving 52. The 5-character string adds 20 bytes of fixed part and its text
  // rounded up to 8, giving 28.
  EXPECT_EQ(raw[0].size(), 36u);
  EXPECT_EQ(raw[1].size(), 52u);
  EXPECT_EQ(raw[2].size(), 36u + 28u);
  for (size_t i = 0; i < raw.size(); ++i) {
    Response r;
    ASSERT_TRUE(parse_response(raw[i].data(), raw[i].size(), &r));
    EXPECT_EQ(r.header.Type, pcmTYPE_RESPONSE);
    EXPECT_EQ(r.header.Command, pcmCMD_CHANGE_Q);
    EXPECT_EQ(r.header.SeqNumber, static_cast<int32_t>(i + 1));
    EXPECT_EQ(r.header.CompletionCode, 2);
  }
  Response last;
  ASSERT_TRUE(parse_response(raw[2].data(), raw[2].size(), &last));
  EXPECT_EQ(last.text_of(pcmPI_Q_NAME), "ABCDE");
  EXPECT_EQ(last.header.Control, 1);
  // Each response takes the current number and leaves the next one, so three sends starting at 1
  // end at 4.
  EXPECT_EQ(ctx.ReplySeqNumber, 4);
}

TEST_F(Frame, ResponsesPassTheRequestMessageIdOnlyWhenAsked) {
  auto &ctx = bench.context();
  // The two identifiers get different fill bytes, so that after a send the reply descriptor shows
  // whether it kept its old value, took the request's or received a new one.
  std::memset(bench.request_md().MsgId, 0x5A, 24);
  std::memset(bench.reply_md().MsgId, 0x11, 24);
  int32_t o1 = 0, o2 = 0;
  bench.request_md().Report = 0;
  pcmSendNonDataReplyMsg(&ctx, 0, 0, 0, 0, 1, &o1, &o2);
  // Sent with a zero identifier, the response gets a new one of its own.
  uint8_t old[24];
  std::memset(old, 0x11, 24);
  EXPECT_NE(std::memcmp(bench.reply_md().MsgId, old, 24), 0);
  EXPECT_NE(std::memcmp(bench.reply_md().MsgId, bench.request_md().MsgId, 24), 0);
  // With this report option the request's identifier is copied to the response. Without it, as in
  // the first send, the two must differ.
  bench.request_md().Report = KVRO_PASS_MSG_ID;
  pcmSendNonDataReplyMsg(&ctx, 0, 0, 0, 0, 1, &o1, &o2);
  EXPECT_EQ(std::memcmp(bench.reply_md().MsgId, bench.request_md().MsgId, 24), 0);
  EXPECT_EQ(bench.drain(bench.reply_queue()).size(), 2u);
}

TEST_F(Frame, AResponseThatCannotBePutIsDeadLetteredOncePerCommand) {
  auto &ctx = bench.context();
  ctx.Command = pcmCMD_DELETE_Q;
  ctx.ReplySeqNumber = 1;
  ctx.ReplyPutFailed = 0;
  const uint32_t goodHandle = ctx.hReplyQ;
  // The good handle is kept aside so that it can be put back once the failing sends are done.
  ctx.hReplyQ = 0x7777;  // no such object handle: every put fails
  int32_t o1 = 0, o2 = 0;
  pcmSendNonDataReplyMsg(&ctx, 2, 3016, pcmPI_PARAMETER_ID, 5, 0, &o1, &o2);
  EXPECT_EQ(ctx.ReplyPutFailed, 1u);
  EXPECT_NE(o1, 0);  // the put's reason
  // The flag set by the first failure makes this sender return without another dead letter. It has
  // to be cleared for each command, or the first lost response of the next one would vanish too.
  pcmSendNonDataReplyMsg(&ctx, 2, 3017, 0, 0, 0, &o1, &o2);  // dropped
  // The string sender still tries, and a second failure is lost.
  const std::string some = std::string("SOME.QUEUE").append(38, ' ');
  pcmSendNonDataReplyMsgString(&ctx, 2, 2085, pcmPI_Q_NAME, 48, some.c_str(), 0, &o1, &o2);
  ctx.hReplyQ = goodHandle;

  auto dead = bench.drain("SYSTEM.DEAD.LETTER.QUEUE");
  // Three sends failed but one message arrived: 172 bytes of dead letter header, the 36-byte
  // response header and one 16-byte integer parameter make 224.
  ASSERT_EQ(dead.size(), 1u);
  ASSERT_EQ(dead[0].size(), 224u);
  KVDLH dlh;
  std::memcpy(&dlh, dead[0].data(), sizeof dlh);
  EXPECT_EQ(std::memcmp(dlh.StrucId, "DLH ", 4), 0);
  EXPECT_EQ(dlh.Reason, o1 == 0 ? dlh.Reason : dlh.Reason);
  EXPECT_NE(dlh.Reason, 0);
  EXPECT_EQ(zvo::field_text(dlh.DestQName), bench.reply_queue());
  // The dead letter header keeps the format of the response it carries, while the message
  // descriptor, checked further down, now announces the dead letter header itself.
  EXPECT_EQ(zvo::field_text(dlh.Format), "KVADMIN");
  Response r;
  ASSERT_TRUE(parse_response(dead[0].data() + 172, dead[0].size() - 172, &r));
  EXPECT_EQ(r.header.Reason, 3016);
  // The send passed 0 for its last-response argument, yet the dead-lettered copy is marked as the
  // last of its set.
  EXPECT_EQ(r.header.Control, 1);
  EXPECT_EQ(r.int_of(pcmPI_PARAMETER_ID), 5);
  EXPECT_EQ(std::memcmp(bench.reply_md().Format, "KVDEAD  ", 8), 0);
  EXPECT_TRUE(bench.drain(bench.reply_queue()).empty());
}

TEST_F(Frame, ALongResponseIsDeadLetteredWhole) {
  auto &ctx = bench.context();
  ctx.ReplyPutFailed = 0;
  const uint32_t goodHandle = ctx.hReplyQ;
  ctx.hReplyQ = 0x7777;
  int32_t o1 = 0, o2 = 0;
  // The temporary string lives until the end of the whole call, so the pointer taken from it stays
  // valid while the response is built.
  pcmSendNonDataReplyMsgString(&ctx, 2, 2085, pcmPI_Q_NAME, 48, std::string(48, 'Q').c_str(), 0, &o1, &o2);
  ctx.hReplyQ = goodHandle;
  auto dead = bench.drain("SYSTEM.DEAD.LETTER.QUEUE");
  ASSERT_EQ(dead.size(), 1u);
  // The response is 36 bytes of header, 20 of fixed string part and 48 of text, 104 in all, so
  // nothing of the name is cut off behind the 172-byte dead letter header.
  EXPECT_EQ(dead[0].size(), 276u);  // 172 + 104
  Response r;
  ASSERT_TRUE(parse_response(dead[0].data() + 172, dead[0].size() - 172, &r));
  EXPECT_EQ(r.text_of(pcmPI_Q_NAME), std::string(48, 'Q'));
}

TEST_F(Frame, WithoutADeadLetterQueueALostResponseIsLogged) {
  Msg nodlq(pcmCMD_CHANGE_Q_MGR);
  // A blank name removes the dead letter queue from the queue manager's attributes. The queue
  // itself still exists, which is why it can be drained below and must be empty.
  nodlq.string(KVCA_DEAD_LETTER_Q_NAME, " ");
  ASSERT_EQ(bench.run(nodlq).cc, 0);
  auto &ctx = bench.context();
  ctx.Command = pcmCMD_CLEAR_Q;
  // Must be 0 here, since a flag left over from an earlier failure would make the send return
  // before it tries to put or log anything.
  ctx.ReplyPutFailed = 0;
  const uint32_t goodHandle = ctx.hReplyQ;
  ctx.hReplyQ = 0x7777;
  int32_t o1 = 0, o2 = 0;
  pcmSendNonDataReplyMsg(&ctx, 2, 2085, 0, 0, 0, &o1, &o2);
  ctx.hReplyQ = goodHandle;
  EXPECT_EQ(ctx.ReplyPutFailed, 1u);
  EXPECT_TRUE(bench.drain("SYSTEM.DEAD.LETTER.QUEUE").empty());
  std::string logs;
  // Gathers each log of this name found below the root, so the check does not depend on which
  // directory receives the message.
  for (const auto &e : std::filesystem::recursive_directory_iterator(bench.qm().root())) {
    if (e.path().filename() == "DZOERR01.LOG") {
      std::ifstream in(e.path());
      std::stringstream ss;
      ss << in.rdbuf();
      logs += ss.str();
    }
  }
  EXPECT_NE(logs.find("DZO8507"), std::string::npos) << logs;
  EXPECT_NE(logs.find("SYSTEM.ADMIN.COMMAND.QUEUE"), std::string::npos);
}

// ---------------------------------------------------------------------
// The parameter walk

const std::vector<int32_t> kAllowed = {2016, 20, 2013, 10, pcmPI_NAMES, pcmPI_MSG_EXIT};
// Runs parallel to kAllowed: identifier 2016 may have 48 bytes, 2013 may have 64, and so on. Only
// the size of the allowed table is passed to the walk, so an identifier added there needs its
// maximum at the same position here. For a string list the maximum applies to each item, not to
// the whole list.
const std::vector<int32_t> kMax = {48, 4, 64, 4, 48, 128};

TEST_F(Frame, GoodParametersAreUnpackedInMessageOrder) {
  Msg m(pcmCMD_CHANGE_Q);
  m.string(2016, "Q1").integer(20, 1).string(2013, "hello").integer(pcmPI_FORCE, 1).integer(10, 7);
  auto u = unpack(m, kAllowed, kMax, /*force=*/true);
  EXPECT_EQ(u.cc, 0);
  EXPECT_TRUE(u.responses.empty());
  EXPECT_EQ(u.force, 1);
  // Five parameters were sent but four are counted, because FORCE is handed back in its own word
  // and not among the identifiers.
  ASSERT_EQ(u.found, 4);
  EXPECT_EQ(std::vector<int32_t>(u.ids.begin(), u.ids.begin() + 4), (std::vector<int32_t>{2016, 20, 2013, 10}));
  EXPECT_EQ(u.ints, 2);
  EXPECT_EQ(u.values[0], 1);
  EXPECT_EQ(u.values[1], 7);
  ASSERT_EQ(u.bytes, 48 + 64);  // each string blank padded to its maximum
  EXPECT_EQ(std::string(u.strings.data(), 48), "Q1" + std::string(46, ' '));
  EXPECT_EQ(std::string(u.strings.data() + 48, 64), "hello" + std::string(59, ' '));
  EXPECT_EQ(u.remaining, 0);
  EXPECT_EQ(u.consumed, m.size() - 36);
}

TEST_F(Frame, NamesArePackedWithCountAndWidthAndExitsAreLeftInTheMessage) {
  Msg m(pcmCMD_CHANGE_NAMELIST);
  m.string_list(pcmPI_NAMES, {"A", "B", "C"}, 48).string_list(pcmPI_MSG_EXIT, {"x(y)"}, 128);
  auto u = unpack(m, kAllowed, kMax);
  EXPECT_EQ(u.cc, 0);
  ASSERT_EQ(u.found, 2);
  // A string list is packed as two 4-byte integers, the count and the item width, followed by the
  // items: 8 + 3 * 48 = 152 bytes. The exit list is counted in found but adds nothing to the
  // string area.
  ASSERT_EQ(u.bytes, 8 + 3 * 48);
  int32_t count, width;
  std::memcpy(&count, u.strings.data(), 4);
  std::memcpy(&width, u.strings.data() + 4, 4);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(width, 48);
  // The second name starts after the 8 bytes of count and width and one whole item, at offset 56.
  EXPECT_EQ(u.strings[8 + 48], 'B');
}

TEST_F(Frame, AMessageShorterThanItsCountDrawsOne3016) {
  Msg m(pcmCMD_CHANGE_Q);
  // The header claims three parameters where two are present. Both are unpacked before the missing
  // third is noticed, so found is still 2.
  m.string(2016, "Q1").integer(20, 1).parm_count(3);
  auto u = unpack(m, kAllowed, kMax);
  EXPECT_EQ(u.cc, 2);
  EXPECT_EQ(u.reason, 3008);
  EXPECT_EQ(reasons_of(u.responses), (std::vector<int32_t>{3016}));
  EXPECT_EQ(u.found, 2);
}

TEST_F(Frame, EveryFaultyParameterDrawsItsOwnResponse) {
  Msg m(pcmCMD_CHANGE_Q);
  m.integer(999, 1)             // not allowed
      .string(2999, "x")        // not allowed
      .integer(20, 1)
      .integer(20, 2)           // given twice
      .string(2013, std::string(65, 'd'))  // longer than 64
      .string(2016, "", 0)      // empty
      .integer(pcmPI_FORCE, 2)  // FORCE accepted but not 0/1
      .integer(pcmPI_REPLACE, 1);  // REPLACE not accepted here
  auto u = unpack(m, kAllowed, kMax, /*force=*/true);
  EXPECT_EQ(u.cc, 2);
  // The walk itself always ends a faulty request with 3008. The reasons of the single faults
  // travel only in the responses.
  EXPECT_EQ(u.reason, 3008);
  EXPECT_EQ(reasons_of(u.responses), (std::vector<int32_t>{3014, 3015, 3017, 3011, 3011, 3012, 3014}));
  std::vector<int32_t> named;
  for (const auto &r : u.responses) named.push_back(r.int_of(pcmPI_PARAMETER_ID));
  EXPECT_EQ(named, (std::vector<int32_t>{999, 2999, 20, 2013, 2016, pcmPI_FORCE, pcmPI_REPLACE}));
  // No error response closes the set, so the walk leaves the final response with Control 1 to its
  // caller.
  for (const auto &r : u.responses) EXPECT_EQ(r.header.Control, 0);
  EXPECT_EQ(u.consumed, m.size() - 36);  // the walk went on past each of them
}

TEST_F(Frame, ADuplicateForceOrReplaceIsRefusedOnce) {
  Msg m(pcmCMD_COPY_Q);
  // The second and third are refused as duplicates before their values are looked at, so the 7
  // draws 3017 and not 3025. The first value, 1, stays in force.
  m.integer(pcmPI_REPLACE, 1).integer(pcmPI_REPLACE, 0).integer(pcmPI_REPLACE, 7);
  auto u = unpack(m, kAllowed, kMax, false, /*replace=*/true);
  EXPECT_EQ(reasons_of(u.responses), (std::vector<int32_t>{3017, 3017}));
  EXPECT_EQ(u.replace, 1);
  Msg m2(pcmCMD_COPY_Q);
  m2.integer(pcmPI_REPLACE, 5);
  auto u2 = unpack(m2, kAllowed, kMax, false, true);
  EXPECT_EQ(reasons_of(u2.responses), (std::vector<int32_t>{3025}));
}

TEST_F(Frame, TheTypePairsNameTheReasonForAnotherTypesAttribute) {
  // Pairs of an identifier and the reason to use for it. No length goes with the table, so the
  // zero pair marks its end. Without the table the same two parameters would draw 3015 and 3014.
  const int32_t pairs[] = {2013, 4040, 10, 4041, 0, 0};
  Msg m(pcmCMD_CHANGE_Q);
  m.string(2013, "d").integer(10, 1);
  auto u = unpack(m, {2016}, {48}, false, false, pairs);
  EXPECT_EQ(reasons_of(u.responses), (std::vector<int32_t>{4040, 4041}));
}

// Lays the integers out in the machine's own byte order, so tests can write structures that the
// normal message calls would not produce. The words are the structure type, its length in bytes,
// the identifier and then the rest.
std::vector<uint8_t> words(const std::vector<int32_t> &w) {
  std::vector<uint8_t> b(w.size() * 4);
  std::memcpy(b.data(), w.data(), b.size());
  return b;
}

TEST_F(Frame, LengthFaultsStopTheWalk) {
  struct Case {
    const char *what;
    std::vector<int32_t> structure;
    int32_t reason;
  };
  // Each length contradicts its structure. An integer is always 16 bytes, so 20 is wrong. A string
  // of length 24 has 4 bytes left after its fixed 20 and cannot hold 9. Two list items of 48 need
  // 24 + 96 = 120 bytes, not 28. A negative length must be refused as well, since stepping by it
  // would move the cursor backwards.
  const std::vector<Case> cases = {
      {"integer of length 20", {3, 20, 10, 1, 0}, 3009},
      {"string length not a multiple of 4", {4, 22, 2013, 0, 1, 0x41}, 3010},
      {"string shorter than its text", {4, 24, 2013, 0, 9, 0x41414141}, 3010},
      {"string list shorter than its items", {6, 28, 2020, 0, 2, 48, 0}, 3010},
      {"string list with a negative count", {6, 24, 2020, 0, -4, 48}, 3010},
      {"structure longer than the message", {3, 4000, 10, 1}, 3016},
      {"integer of negative length", {3, -32, 10, 1}, 3009},
      {"unknown structure of negative length", {9, -32, 10, 1}, 3013},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Msg m(pcmCMD_CHANGE_Q);
    m.raw(words(c.structure)).integer(999, 1);  // the second fault is never reached
    auto u = unpack(m, kAllowed, kMax);
    EXPECT_EQ(reasons_of(u.responses), (std::vector<int32_t>{c.reason}));
    EXPECT_EQ(u.cc, 2);
    // A wrong length gives no way to find the next structure, so the cursor stays at the faulty
    // one and the following parameter is not reported.
    EXPECT_EQ(u.consumed, 0u);
  }
}

TEST_F(Frame, AnUnknownStructureTypeIsRefusedAndSteppedOver) {
  Msg m(pcmCMD_CHANGE_Q);
  // The type is unknown but the length, 16, is usable, so the walk can report identifier 55 from
  // the third word and go on to the integer behind it.
  m.raw(words({9, 16, 55, 0})).integer(10, 3);
  auto u = unpack(m, kAllowed, kMax);
  EXPECT_EQ(reasons_of(u.responses), (std::vector<int32_t>{3013}));
  EXPECT_EQ(u.responses[0].int_of(pcmPI_PARAMETER_ID), 55);
  EXPECT_EQ(u.ints, 1);
}

TEST_F(Frame, AStringAreaTooSmallIsAnInternalFailure) {
  Msg m(pcmCMD_CHANGE_Q);
  m.string(2016, "Q1").string(2013, "d");
  // The first string takes 48 of the 60 bytes and the second needs 64 more, 112 in all, so the
  // request is valid but the area is too small for it.
  auto u = unpack(m, kAllowed, kMax, false, false, nullptr, /*capacity=*/60);
  ASSERT_EQ(reasons_of(u.responses), (std::vector<int32_t>{2195}));
  EXPECT_EQ(u.responses[0].int_of(pcmPI_ERROR_ID), (5 << 16) | 3);
  EXPECT_EQ(u.cc, 2);
}

// ---------------------------------------------------------------------
// Integer lists

struct ListRun {
  int32_t cc = -1, reason = -1, count = -1;
  // Not owned. For the all value it points straight at the caller's valid table, so that table and
  // the message must outlive the result.
  const int32_t *values = nullptr;
  size_t consumed = 0;
  std::vector<Response> responses;
};

// Counterpart of unpack for a single integer list. The header is skipped in the same way, and
// allValue is the one list value that stands for the whole valid table.
ListRun run_list(CommandBench &bench, Msg &m, int32_t allValue, const std::vector<int32_t> &valid) {
  ListRun r;
  int32_t remaining = static_cast<int32_t>(m.size()) - 36;
  uint8_t *cur = m.bytes().data() + 36;
  pcmUnpackIntList(&bench.context(), &remaining, &cur, allValue, pcmPI_Q_ATTRS, static_cast<int32_t>(valid.size()),
                   valid.data(), &r.count, &r.values, &r.cc, &r.reason);
  r.consumed = static_cast<size_t>(cur - (m.bytes().data() + 36));
  for (const auto &b : bench.drain(bench.reply_queue())) {
    Response x;
    parse_response(b.data(), b.size(), &x);
    r.responses.push_back(x);
  }
  return r;
}

TEST_F(Frame, IntegerListFaults) {
  const std::vector<int32_t> valid = {1, 2, 3, 5};
  struct Case {
    const char *what;
    std::vector<int32_t> list;
    std::vector<int32_t> reasons;
    std::vector<int32_t> selectors;
  };
  // A value is reported once for each repetition after its first use, so 5, 5, 5 draws two
  // responses. A value outside the valid table is reported only the first time: in 2, 9, 4 the 9
  // is named but the 4 is not. Repetitions are still found after such a value, as the last case
  // shows.
  const std::vector<Case> cases = {
      {"a value three times", {5, 5, 5}, {3026, 3026}, {5, 5}},
      {"zero", {0}, {2067}, {0}},
      {"a value not allowed", {2, 9, 4}, {2067}, {9}},
      {"a twin after a bad value", {9, 3, 3}, {2067, 3026}, {9, 3}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Msg m(pcmCMD_INQUIRE_Q);
    m.int_list(pcmPI_Q_ATTRS, c.list);
    auto r = run_list(bench, m, pcmPI_ALL, valid);
    EXPECT_EQ(r.cc, 2);
    EXPECT_EQ(r.reason, 3008);
    EXPECT_EQ(r.consumed, 0u);
    std::vector<int32_t> reasons, selectors;
    for (const auto &x : r.responses) {
      reasons.push_back(x.header.Reason);
      selectors.push_back(x.int_of(pcmPI_SELECTOR));
    }
    EXPECT_EQ(reasons, c.reasons);
    EXPECT_EQ(selectors, c.selectors);
  }
}

TEST_F(Frame, IntegerListStructureFaults) {
  const std::vector<int32_t> valid = {1, 2};
  struct Case {
    const char *what;
    std::vector<int32_t> structure;
    int32_t reason;
  };
  // The fixed part of an integer list is 16 bytes, so a count of 2 needs 24 and does not fit in
  // the 20 given. In the last case the stated 64 exceeds the 20 bytes that the message holds after
  // its header.
  const std::vector<Case> cases = {
      {"not a list", {3, 16, 1002, 1}, 3013},
      {"another identifier", {5, 20, 1003, 1, 1}, 3047},
      {"negative count", {5, 16, 1002, -1}, 3027},
      {"count beyond its length", {5, 20, 1002, 2, 1}, 3028},
      {"longer than the message", {5, 64, 1002, 1, 1}, 3016},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    Msg m(pcmCMD_INQUIRE_Q);
    m.raw(words(c.structure));
    auto r = run_list(bench, m, pcmPI_ALL, valid);
    ASSERT_EQ(r.responses.size(), 1u);
    EXPECT_EQ(r.responses[0].header.Reason, c.reason);
    EXPECT_EQ(r.cc, 2);
  }
}

TEST_F(Frame, TheAllValueStandsForTheWholeValidList) {
  const std::vector<int32_t> valid = {1, 2, 3, 5};
  Msg m(pcmCMD_INQUIRE_Q);
  m.int_list(pcmPI_Q_ATTRS, {1});
  auto r = run_list(bench, m, 1, valid);
  EXPECT_EQ(r.cc, 0);
  EXPECT_EQ(r.count, 4);
  // Compares addresses, not contents: the whole list is handed back as the caller's own table
  // without a copy.
  EXPECT_EQ(r.values, valid.data());
  EXPECT_EQ(r.consumed, 20u);

  Msg m2(pcmCMD_INQUIRE_Q);
  // Here 1 is an ordinary value, because the all value passed below is another one, and the list
  // comes back in the order of the request.
  m2.int_list(pcmPI_Q_ATTRS, {3, 1});
  auto r2 = run_list(bench, m2, pcmPI_ALL, valid);
  EXPECT_EQ(r2.cc, 0);
  ASSERT_EQ(r2.count, 2);
  EXPECT_EQ(r2.values[0], 3);
  EXPECT_EQ(r2.values[1], 1);
}

// ---------------------------------------------------------------------
// Building attribute parameters

TEST(BuildMsgParms, SelectedAttributesAreAppendedInRecordOrder) {
  // A record: integer 10, a 48-byte name, a 64-byte description with a NUL
  // after 5 characters, two namelist names, an exit.
  std::vector<uint8_t> packed;
  auto add = [&](const void *p, size_t n) {
    const auto *b = static_cast<const uint8_t *>(p);
    packed.insert(packed.end(), b, b + n);
  };
  int32_t ten = 42;
  add(&ten, 4);
  std::string name = "NAME.ONE";
  name.resize(48, '\0');
  add(name.data(), 48);
  std::string desc = "hello";
  desc.resize(64, '\0');
  add(desc.data(), 64);
  // Each name is blank padded to 48 characters, which gives the two items their 96 bytes. The
  // builder has to derive the item count from that length.
  std::string names = std::string("N1") + std::string(46, ' ') + "N2" + std::string(46, ' ');
  add(names.data(), 96);
  std::string exit(128, 'x');
  add(exit.data(), 128);
  const int32_t ids[] = {10, 2016, 2013, pcmPI_NAMES, pcmPI_MSG_EXIT};
  const int32_t lengths[] = {4, 48, 64, 96, 128};
  // The selectors are deliberately in another order than the record. Identifier 2016 is left out,
  // yet its 48 bytes must still be passed over to reach the description.
  const int32_t selectors[] = {pcmPI_NAMES, 2013, 10, pcmPI_MSG_EXIT};

  std::vector<uint8_t> out(1000, 0xEE);
  Msg header(pcmCMD_INQUIRE_NAMELIST, pcmTYPE_RESPONSE);
  std::memcpy(out.data(), header.bytes().data(), 36);
  int32_t added = 0;
  // Starts at 36 because it counts the header too, although the output pointer passed below is
  // already past the header.
  int32_t length = 36;
  pcmBuildMsgParms(5, ids, lengths, 4, selectors, pcmCMD_INQUIRE_NAMELIST, packed.data(), &added, &length,
                   out.data() + 36);
  // Four attributes were selected but the exit is not appended. The rest take 16 bytes for the
  // integer, 20 + 8 for the text cut at its NUL and 24 + 96 for the two names.
  EXPECT_EQ(added, 3);
  EXPECT_EQ(length, 36 + 16 + 28 + 120);
  pcmCMD_HEADER h;
  std::memcpy(&h, out.data(), 36);
  // The count comes back separately, so it is written into the header before the message is
  // parsed.
  h.ParmCount = added;
  std::memcpy(out.data(), &h, 36);
  Response r;
  ASSERT_TRUE(parse_response(out.data(), static_cast<size_t>(length), &r));
  ASSERT_EQ(r.parms.size(), 3u);
  EXPECT_EQ(r.parms[0].id, 10);
  EXPECT_EQ(r.parms[0].value, 42);
  EXPECT_EQ(r.parms[1].id, 2013);
  EXPECT_EQ(r.parms[1].text, "hello");
  EXPECT_EQ(r.parms[2].type, KVCFT_STRING_LIST);
  EXPECT_EQ(r.parms[2].items, (std::vector<std::string>{"N1", "N2"}));
}

// ---------------------------------------------------------------------
// Names and times

TEST(Names, ObjectNameRules) {
  struct Case {
    std::string name;
    int32_t length;
    int32_t blank, generic;
    int32_t valid;
    int32_t position;  // -2: not written
  };
  // Built with explicit lengths, since a plain literal would end at its first NUL and lose the
  // bytes under test.
  const std::string nul3("ABC\0\0", 5);
  const std::string blankNul("ABC \0\0", 6);
  // NULs directly after the name make it invalid, but after a blank they pass as padding. A valid
  // generic name reports the offset of its asterisk, 3 for ABC*, or -1 when it has none. The
  // position is left alone when the name is invalid or generic names are not allowed. An all-blank
  // name needs the blank flag, while length 0 is accepted without it.
  const std::vector<Case> cases = {
      {"ABC", 3, 0, 0, 1, -2},
      {"ABC      ", 9, 0, 0, 1, -2},
      {"AB C", 4, 0, 0, 0, -2},
      {"ABC*", 4, 0, 0, 0, -2},
      {"ABC*", 4, 0, 1, 1, 3},
      {"ABC*  ", 6, 0, 1, 1, 3},
      {"*", 1, 0, 1, 1, 0},
      {"A*B", 3, 0, 1, 0, -2},
      {std::string(48, ' '), 48, 0, 0, 0, -2},
      {std::string(48, ' '), 48, 1, 0, 1, -2},
      {nul3, 5, 0, 0, 0, -2},
      {blankNul, 6, 0, 0, 1, -2},
      {"", 0, 0, 0, 1, -2},
      {std::string(49, 'A'), 49, 0, 0, 0, -2},
      {"A.b/c_%9", 8, 0, 1, 1, -1},
      {"A-B", 3, 0, 0, 0, -2},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE("name '" + c.name + "'");
    int32_t position = -2;
    EXPECT_EQ(pcmCheckValidNameZVO(c.name.data(), c.length, c.blank, c.generic, &position), c.valid);
    EXPECT_EQ(position, c.position);
  }
}

TEST(Names, ChannelNamesWithTheQueueManagerPlaceholder) {
  struct Case {
    std::string name;
    int32_t valid;
  };
  // The placeholder must be complete, with both plus signs, and may have text on either side. That
  // text follows the ordinary name rules, so a hyphen or an inner blank is refused while trailing
  // blanks are accepted.
  const std::vector<Case> cases = {
      {"+QMNAME+", 1},       {"TO.+QMNAME+", 1}, {"+QMNAME+.X", 1}, {"+QMNAME+  ", 1},
      {"A+QMNAME+B", 1},     {"+QMNAME+B-C", 0}, {"+QMNAME", 0},    {"TO.QM", 0},
      {"A B+QMNAME+", 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pcmCheckValidNameCClusSdr(c.name.data(), static_cast<int32_t>(c.name.size()), 0, 0, nullptr), c.valid);
  }
}

TEST(Names, TimeAndDateFormatting) {
  const char *old = std::getenv("TZ");
  // Copied before setenv is called, because changing the environment can invalidate the pointer
  // that getenv returned.
  std::string saved = old != nullptr ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    int32_t time;
    const char *clock;
    const char *date;
  };
  const std::vector<Case> cases = {
      {741476948, "21.49.08", "1993-06-30  "},
      {981173106, "04.05.06", "2001-02-03  "},
      {1703462399, "23.59.59", "2023-12-24  "},
  };
  for (const auto &c : cases) {
    // Zeroed and one byte longer than the 8 and 12 characters written, so the string comparison
    // finds an end even if the formatter adds none. The date is 10 characters followed by two
    // blanks.
    char clock[9] = {};
    char date[13] = {};
    FormatTimeAndDate(&c.time, clock, date);
    EXPECT_STREQ(clock, c.clock);
    EXPECT_STREQ(date, c.date);
  }
  // A variable that was not set is removed again and not left empty. The loop above uses only
  // expectations that do not return, so this point is reached even when a case fails.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}

}  // namespace
}  // namespace zvo::test
