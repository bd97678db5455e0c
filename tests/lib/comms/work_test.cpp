// Work structures, their chain and tokens, and the memory they own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "lib/comms/session_view.h"
#include "lib/comms/work.h"
#include "frame_support.h"

namespace {

using frame_test::count;
using frame_test::Work;

// A function number no table names.
constexpr uint32_t kUnnamed = 1001;

// It adds nothing to the data root fixture; the separate name only groups the tests of a work
// itself, apart from those of the memory it owns.
class WorkStructure : public frame_test::DataRoot {};

TEST_F(WorkStructure, NewWorkHasItsPresetsAndOwnsOnlyItself) {
  Work w;
  // Fatal on purpose: the lines after it read through the work, which needs a successful
  // allocation.
  ASSERT_EQ(w.rc, 0u);
  EXPECT_EQ(std::memcmp(w->EyeCatcher, "RWRK", 4), 0);
  // The name is a fixed field of 48 blanks, so the length is given rather than looked for.
  EXPECT_EQ(std::string(w->QMName, 48), std::string(48, ' '));
  EXPECT_EQ(w->hConn, 0xFFFFFFFFu);
  EXPECT_EQ(w->DebugOptions, 1u);
  EXPECT_EQ(w->WorkFlags, 0u);
  EXPECT_TRUE(xcsIsSystemSubpool(w->Subpool));
  EXPECT_EQ(w->pThreadEntry, xihGetThreadEntry());
  EXPECT_EQ(w->ErrorBlock.EyeCatcher[0], '\0');
  // The configuration block is "not set" but for the fields read as flags.
  EXPECT_EQ(w->Config.StanzaRead, 0u);
  EXPECT_EQ(w->Config.Flags, 0u);
  EXPECT_EQ(w->Config.MaxActiveChannelsGiven, 0u);
  EXPECT_EQ(w->Config.Convert, 1u);
  EXPECT_EQ(w->Config.MaxChannels, -1);
  EXPECT_EQ(w->Config.AdoptNewMCA, 0xFFFF);
  // A new work is already charged for its own storage, header included. That block is therefore
  // the one entry on its memory chain.
  EXPECT_EQ(w->MemUsed, sizeof(cccWORK) + cccMEM_HEADER_SIZE);
  EXPECT_EQ(w->MemPeak, w->MemUsed);
  ASSERT_NE(w->pMemChain, nullptr);
  EXPECT_EQ(w->pMemChain->pNext, nullptr);
  EXPECT_EQ(w->pMemChain->Size, w->MemUsed);
  EXPECT_EQ(Works, w.p);
}

TEST_F(WorkStructure, KvnoworkRefusesEveryWork) {
  setenv("KVNOWORK", "", 1);
  rrxERROR e{};
  // The pointer starts as a non-null address that is no work, so the null check below passes only
  // if the failing call writes it.
  cccWORK *w = reinterpret_cast<cccWORK *>(&e);  // cleared on failure
  EXPECT_EQ(cccAllocWork(&e, &w), 0x20006035u);
  EXPECT_EQ(w, nullptr);
  EXPECT_EQ(e.RetCode, 0x20006035u);
  EXPECT_EQ(e.Comment1Len, 0);
}

TEST_F(WorkStructure, FreeingNullDoesNothing) {
  // Both forms of null are tried: a pointer to a null work, and no pointer at all.
  cccWORK *none = nullptr;
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(cccFreeWork(&none), 0u);
  EXPECT_EQ(cccFreeWork(nullptr), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(WorkStructure, ChainRunsFromTheNewestAndLosesFreedWorks) {
  // Built in this order, the chain reads c, b, a. Taking b out of the middle must join c to a.
  Work a, b, c;
  EXPECT_EQ(Works, c.p);
  EXPECT_EQ(c->pNext, b.p);
  EXPECT_EQ(b->pNext, a.p);
  cccFreeWork(&b.p);
  EXPECT_EQ(b.p, nullptr);
  EXPECT_EQ(c->pNext, a.p);
  EXPECT_FALSE(zvo::comms::is_chained(b.p));
  EXPECT_TRUE(zvo::comms::is_chained(a.p));
}

TEST_F(WorkStructure, TokensNameTheirWorkUntilItIsFreed) {
  // Holding each work by pointer lets one be freed halfway, and a growing vector moves the
  // pointers without moving the works.
  std::vector<std::unique_ptr<Work>> works;
  std::set<uint32_t> tokens;
  for (int i = 0; i < 20; ++i) {
    works.push_back(std::make_unique<Work>());
    const uint32_t t = (*works.back())->WorkToken;
    // Token 0 stands for no work: init_work leaves it at 0, and find_work(0) finds nothing.
    EXPECT_NE(t, 0u);
    EXPECT_TRUE(tokens.insert(t).second) << "token " << t << " given twice";
  }
  for (auto &w : works) EXPECT_EQ(zvo::comms::find_work((*w)->WorkToken), w->p);
  // The token is copied first because it can't be read once the work is freed.
  const uint32_t gone = (*works[5])->WorkToken;
  works[5].reset();
  EXPECT_EQ(zvo::comms::find_work(gone), nullptr);
  EXPECT_EQ(zvo::comms::find_work(0), nullptr);
}

// Eight threads make 200 works each, 1600 in all, so links, lookups and removals overlap on the
// one chain.
TEST_F(WorkStructure, ThreadsAllocateAndFreeConcurrently) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 200; ++i) {
        Work w;
        ASSERT_EQ(w.rc, 0u);
        ASSERT_EQ(zvo::comms::find_work(w->WorkToken), w.p);
      }
    });
  }
  // Joining first means nobody changes the chain while its head is read. Each work ended with its
  // loop pass, so a head that isn't null would be a work left linked.
  for (auto &t : threads) t.join();
  EXPECT_EQ(Works, nullptr);
}

TEST_F(WorkStructure, WorkMadeInPlaceIsNotChained) {
  cccWORK w;
  zvo::comms::init_work(&w);
  EXPECT_EQ(std::memcmp(w.EyeCatcher, "RWRK", 4), 0);
  EXPECT_EQ(w.pMemChain, nullptr);
  EXPECT_EQ(w.WorkToken, 0u);
  EXPECT_FALSE(zvo::comms::is_chained(&w));
  // Freeing it through the chain functions would be a fault; its memory
  // is charged and released by its owner.
  void *block = nullptr;
  ASSERT_EQ(cccGetMem(&w, 20, 1, 10, 0, &block), 0u);
  // Nothing was charged for the work itself here, so the count starts from 0 and not from the size
  // of a work.
  EXPECT_EQ(w.MemUsed, 10 + cccMEM_HEADER_SIZE);
  cccFreeMemOwner(&w, &w, 20, &block);
  EXPECT_EQ(w.MemUsed, 0u);
  EXPECT_EQ(w.pMemChain, nullptr);
}

class OwnedMemory : public frame_test::DataRoot {};

TEST_F(OwnedMemory, CountersFollowTheBlocksAndThePeakStays) {
  Work w;
  // This is the cost of the work itself, which the later sums are measured against.
  const uint32_t base = w->MemUsed;
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(cccGetMem(w.p, 20, 5, 100, 0, &a), 0u);
  ASSERT_EQ(cccGetMem(w.p, 8, 6, 50, 0, &b), 0u);
  EXPECT_EQ(w->MemUsed, base + 100 + 50 + 2 * cccMEM_HEADER_SIZE);
  // The header lies directly in front of the address handed out, so stepping back by its size
  // reaches it.
  const auto *hb = reinterpret_cast<cccMEM_HEADER *>(static_cast<char *>(b) - cccMEM_HEADER_SIZE);
  EXPECT_EQ(w->pMemChain, hb);  // the newest first
  // The second argument goes in above bit 10 and the third below it: 8 and 6 give 0x2000 and 6, so
  // the identifier is 0xF0002006.
  EXPECT_EQ(hb->OwnerId, 0xF0000000u | (8u << 10) | 6u);
  EXPECT_EQ(hb->Size, 50 + cccMEM_HEADER_SIZE);
  std::memset(a, 0xAB, 100);  // the whole size is usable
  // Both blocks are held at this point. Freeing a lowers MemUsed by 100 plus a header, while
  // MemPeak must keep this value.
  const uint32_t peak = w->MemUsed;
  EXPECT_EQ(cccFreeMemOwner(w.p, w.p, 20, &a), 0u);
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(w->MemUsed, base + 50 + cccMEM_HEADER_SIZE);
  EXPECT_EQ(w->MemPeak, peak);
  cccFreeMemOwner(w.p, w.p, 8, &b);
  EXPECT_EQ(w->MemUsed, base);
}

TEST_F(OwnedMemory, BlockWithoutOwnerIsNotCounted) {
  void *p = nullptr;
  ASSERT_EQ(cccGetMem(nullptr, 20, 7, 64, 0, &p), 0u);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(cccFreeMemOwner(nullptr, nullptr, 20, &p), 0u);
  EXPECT_EQ(p, nullptr);
}

TEST_F(OwnedMemory, ABlockOfAnotherOwnerIsLeftAloneAndRecorded) {
  Work owner, other;
  void *p = nullptr;
  ASSERT_EQ(cccGetMem(owner.p, 20, 8, 32, 0, &p), 0u);
  // The refused free clears the caller's pointer too, so a copy is needed to find the block again.
  void *copy = p;
  const uint32_t used = other->MemUsed;
  EXPECT_NE(cccFreeMemOwner(other.p, other.p, 20, &p), 0u);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(other->MemUsed, used);
  // A failure record tells of it.
  bool recorded = false;
  for (const auto &f : std::filesystem::directory_iterator(root_ / "errors")) {
    recorded = recorded || f.path().extension() == ".FDC";
  }
  EXPECT_TRUE(recorded);
  // The block is still its owner's, released with it.
  const auto *h = reinterpret_cast<cccMEM_HEADER *>(static_cast<char *>(copy) - cccMEM_HEADER_SIZE);
  EXPECT_EQ(owner->pMemChain, h);
}

TEST_F(OwnedMemory, SizeTooLargeForTheHeaderIsRefused) {
  Work w;
  void *p = reinterpret_cast<void *>(&w);
  // The header's Size counts the header as well (50 asked for is stored as 50 plus the header), so
  // this request plus a header exceeds 32 bits.
  EXPECT_TRUE(ZVO_FAILED(cccGetMem(w.p, 20, 9, 0xFFFFFFFFu, 0, &p)));
  EXPECT_EQ(p, reinterpret_cast<void *>(&w));  // written only on success
}

TEST_F(OwnedMemory, FreeingAWorkReleasesWhatItStillOwnsWithDebugLines) {
  cccWORK *w = nullptr;
  rrxERROR e{};
  ASSERT_EQ(cccAllocWork(&e, &w), 0u);
  // Debugging goes on only after the work exists, so its own allocation prints no line and the
  // count below is 3, not 4.
  w->WorkFlags |= cccWF_DEBUG;
  w->DebugOptions |= cccDBG_MEMORY;
  ::testing::internal::CaptureStdout();
  void *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(cccGetMem(w, 20, kUnnamed, 10, 0, &a), 0u);
  // Number 397 is printed as cccAllocWork, whereas kUnnamed comes out as Unknown.
  ASSERT_EQ(cccGetMem(w, 20, 397, 20, 0, &b), 0u);
  ASSERT_EQ(cccGetMem(w, 20, kUnnamed, 30, 0, &c), 0u);
  cccFreeMemOwner(w, w, 20, &b);
  // a and c are still owned here, so this call warns of both and releases them; b is already gone.
  cccFreeWork(&w);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(count(out, " allocated @"), 3u) << out;
  EXPECT_EQ(count(out, "] "), 6u) << out;  // counters: 3 allocated, 3 freed (b, then a and c)
  EXPECT_EQ(count(out, "*WARING* Memory "), 2u) << out;
  // a and c: one warning and one release each; b names its function.
  EXPECT_EQ(count(out, "owned by Unknown\n"), 4u) << out;
  EXPECT_EQ(count(out, " freed @"), count(out, " owned by "));  // every release and warning names the owner
  EXPECT_NE(out.find("by cccAllocWork\n"), std::string::npos) << out;
  const uint32_t h = cccMEM_HEADER_SIZE;
  // The warning gives the size with its header, so the 10 bytes of a appear as 10 + h.
  EXPECT_EQ(count(out, "*WARING* Memory " + std::to_string(10 + h) + " "), 1u) << out;
  EXPECT_EQ(count(out, "*WARING* Memory " + std::to_string(30 + h) + " "), 1u) << out;
  // The work's own block is on the same chain but is no leak, so it must bring no warning.
  EXPECT_EQ(count(out, "*WARING* Memory " + std::to_string(sizeof(cccWORK) + h) + " "), 0u) << out;
}

}  // namespace

namespace {

// A session block as far as the frame reads it, with a conversation.
struct FakeSession {
  // rses() hands out the address of this head as a session, so code under test may read no further
  // than SessionHead reaches.
  zvo::comms::SessionHead head{};
  ccxCONV conv{};
  rrxERROR conv_error{};

  // The members point at each other, so an object must stay where it was built; a copy would still
  // point into the first one.
  explicit FakeSession(bool with_conversation = true) {
    std::memcpy(head.EyeCatcher, "RSES", 4);
    if (with_conversation) {
      head.pConv = &conv;
      conv.pError = &conv_error;
      std::memcpy(conv_error.EyeCatcher, rrxERROR_EYECATCHER, 4);
    }
  }
  RSES *rses() { return reinterpret_cast<RSES *>(&head); }
};

class ChannelThreads : public frame_test::DataRoot {};

TEST_F(ChannelThreads, NoTriesGiveUpAtOnce) {
  // With 0 tries the answer is the same code as when the tries run out, even though no session was
  // set up.
  EXPECT_EQ(cccWaitChannelThreads(nullptr, -1, 0), 0x00809912u);
}

TEST_F(ChannelThreads, NothingToWaitFor) {
  Work idle;
  Work no_conversation;
  FakeSession s(false);
  no_conversation->pSess = s.rses();
  const int32_t me = static_cast<int32_t>(xihGetThreadEntry()->ThreadNumber);
  EXPECT_EQ(cccWaitChannelThreads(idle.p, me, 3), 0u);       // a session without conversation
  EXPECT_EQ(cccWaitChannelThreads(idle.p, me + 100, 3), 0u);  // no such thread
  // The session is destroyed before the work, being declared later, so the work must let go of it
  // first. The later tests do likewise.
  no_conversation->pSess = nullptr;
  EXPECT_EQ(cccWaitChannelThreads(idle.p, -1, 3), 0u);
}

TEST_F(ChannelThreads, ASessionThatStaysUsesUpTheTries) {
  Work w;
  FakeSession s;
  w->pSess = s.rses();
  // Thread -1 matches a session of any thread; the next call finds the same one by its thread's
  // number.
  EXPECT_EQ(cccWaitChannelThreads(nullptr, -1, 1), 0x00809912u);
  const int32_t me = static_cast<int32_t>(w->pThreadEntry->ThreadNumber);
  EXPECT_EQ(cccWaitChannelThreads(nullptr, me, 1), 0x00809912u);
  w->pSess = nullptr;
}

TEST_F(ChannelThreads, WaitEndsWhenTheChannelThreadEnds) {
  std::atomic<bool> started{false};
  std::thread channel([&started] {
    cccWORK *w = nullptr;
    rrxERROR e{};
    ASSERT_EQ(cccAllocWork(&e, &w), 0u);
    FakeSession s;
    w->pSess = s.rses();
    // Set only once the session is in place; otherwise the wait could find nothing and return 0
    // without having waited.
    started = true;
    xcsSleep(1);
    cccFreeWork(&w);
  });
  while (!started) std::this_thread::yield();
  EXPECT_EQ(cccWaitChannelThreads(nullptr, -1, 30), 0u);
  channel.join();
}

class CommsError : public frame_test::DataRoot {};

TEST_F(CommsError, TakesTheConversationsErrorOnce) {
  Work w;
  FakeSession s;
  w->pSess = s.rses();
  rrxError(&s.conv_error, 0x20009206u, 7, 8, -1, "partner", 0, nullptr, 0, nullptr);
  s.conv_error.ErrFlags = rrxEF_TRANSPORT;
  EXPECT_EQ(rriCommsError(w.p), 0u);
  EXPECT_EQ(w->ErrorBlock.RetCode, 0x20009206u);
  EXPECT_EQ(w->ErrorBlock.rc1, 7);
  EXPECT_STREQ(w->ErrorBlock.Comment1, "partner");
  EXPECT_EQ(w->ErrorBlock.ErrFlags, rrxEF_TRANSPORT);
  // The error's fields are taken over, but not the eye-catcher that the conversation's block
  // carries.
  EXPECT_EQ(w->ErrorBlock.EyeCatcher[0], '\0');
  // The cleared code and the added flag mark the error as handed over, so it isn't taken a second
  // time.
  EXPECT_EQ(s.conv_error.RetCode, 0u);
  EXPECT_EQ(s.conv_error.ErrFlags, rrxEF_TRANSPORT | rrxEF_TAKEN);
  w->pSess = nullptr;
}

TEST_F(CommsError, KeepsTheWorksFirstErrorButReplacesAWarning) {
  Work w;
  FakeSession s;
  w->pSess = s.rses();
  rrxError(&w->ErrorBlock, 0x20009508u, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  rrxError(&s.conv_error, 0x20009206u, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  rriCommsError(w.p);
  EXPECT_EQ(w->ErrorBlock.RetCode, 0x20009508u);
  // An error that was not taken stays with the conversation, without the taken flag.
  EXPECT_EQ(s.conv_error.RetCode, 0x20009206u);
  EXPECT_EQ(s.conv_error.ErrFlags, 0u);

  // Codes starting 0x1 are warnings and those starting 0x2 errors. The conversation's error is
  // still pending from the first call, so it can now replace this one.
  w->ErrorBlock.RetCode = 0x10009501u;
  rriCommsError(w.p);
  EXPECT_EQ(w->ErrorBlock.RetCode, 0x20009206u);
  w->pSess = nullptr;
}

TEST_F(CommsError, LeavesAWorkWithoutConversationOrSharingItsBlock) {
  Work w;
  EXPECT_EQ(rriCommsError(w.p), 0u);  // no session
  FakeSession none(false);
  w->pSess = none.rses();
  EXPECT_EQ(rriCommsError(w.p), 0u);  // no conversation
  FakeSession shared;
  // Source and target are now one block. Taking the error as usual would clear its code afterwards
  // and so lose it.
  shared.conv.pError = &w->ErrorBlock;
  w->pSess = shared.rses();
  rrxError(&w->ErrorBlock, 0x20009206u, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
  rriCommsError(w.p);
  EXPECT_EQ(w->ErrorBlock.RetCode, 0x20009206u);
  EXPECT_EQ(w->ErrorBlock.ErrFlags, 0u);
  w->pSess = nullptr;
}

}  // namespace
