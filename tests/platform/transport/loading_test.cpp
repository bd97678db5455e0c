// Loading transport libraries into the transport table: names by process
// kind and stanza, refusals, missing entry points, the LU 6.2 libraries,
// and the process's conversation count and SIGPIPE state.
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <string>

#include "lib/comms/conv.h"
#include "tests/platform/transport/transport_support.h"
#include "zvo/comms.h"
#include "zvo/trace.h"

namespace {

using transporttest::Environment;
using transporttest::tcp_parms;

// Ends in a slash so that a file name can be appended directly.
const std::string kStage = std::string(ZVO_STAGE_DIR) + "/lib/";

// Holds one work, one error block and at most one loaded conversation. A test loads, inspects conv
// and its table of entry points, and releases before it loads again; TearDown releases whatever
// the test left.
class Loading : public Environment {
 protected:
  void SetUp() override {
    Environment::SetUp();
    std::memcpy(error.EyeCatcher, rrxERROR_EYECATCHER, 4);
    rrxERROR e{};
    ASSERT_EQ(cccAllocWork(&e, &work), 0u);
  }
  void TearDown() override {
    // The conversation's block is charged to the work, so it goes first, while its owner still
    // exists.
    if (conv != nullptr) release();
    cccFreeWork(&work);
    xihSetThreaded(1);
    Environment::TearDown();
  }
  // Clears the error first, so what a test reads there comes from this load alone. conv is
  // overwritten, so an earlier conversation has to be released before the call.
  uint32_t load(ccxTRANSPORT_PARMS *parms, uint32_t type, uint32_t listener) {
    std::memset(&error, 0, sizeof error);
    return cciLoadLibrary(work, parms, &conv, type, &error, listener);
  }
  // Gives back the block itself through its owner, without ccxFreeConv, as these conversations
  // were loaded but not connected. Setting conv to null keeps TearDown from freeing it a second
  // time.
  void release() {
    void *block = conv;
    cccFreeMemOwner(work, work, 8, &block);
    conv = nullptr;
  }

  rrxERROR error{};
  cccWORK *work = nullptr;
  ccxCONV *conv = nullptr;
};

TEST_F(Loading, ThreadedProcessesLoadTheThreadedLibraries) {
  struct {
    uint32_t threaded;
    const char *transport, *listener;
  } cases[] = {{1, "dzocctca_r", "dzocltca_r"}, {0, "dzocctca", "dzocltca"}};
  for (const auto &c : cases) {
    // Each case gets a fresh root and an empty library directory. Otherwise the links made for the
    // threaded names would still be there for the unthreaded case, and a load under the wrong name
    // could pass.
    TearDown();
    SetUp();
    // Only the expected names can load.
    link_library(c.transport, kStage + "dzocctca_r.so");
    link_library(c.listener, kStage + "dzocltca_r.so");
    xihSetThreaded(c.threaded);
    ccxTRANSPORT_PARMS parms = tcp_parms();
    ASSERT_EQ(load(&parms, ccxTT_TCP, 1), 0u) << c.transport << ": " << error.Comment1;
    ASSERT_NE(conv, nullptr);
    EXPECT_EQ(std::memcmp(conv->EyeCatcher, "CONV", 4), 0);
    EXPECT_EQ(conv->pError, &error);
    // Loading fills the table but opens no connection, so the socket is still -1.
    EXPECT_EQ(conv->Tcp.Socket, -1);
    EXPECT_NE(conv->hLibrary, 0u);
    const cciTRANSPORT &t = conv->Transport;
    for (const void *slot : {(const void *)t.AllocConv, (const void *)t.AcceptConv, (const void *)t.Send,
                             (const void *)t.Receive, (const void *)t.FreeConv, (const void *)t.SetBuffers,
                             (const void *)t.GetNameandAddress, (const void *)t.AllocMem, (const void *)t.FreeMem,
                             (const void *)t.GetUniversalAddress, (const void *)t.ListenConv,
                             (const void *)t.StartListener, (const void *)t.GiveConv, (const void *)t.CheckComms,
                             (const void *)t.CheckConfig, (const void *)t.GetHostId,
                             (const void *)t.CheckSocketNumber})
      EXPECT_NE(slot, nullptr);
    EXPECT_EQ(t.Unused13, nullptr);
    release();
  }
}

TEST_F(Loading, StanzaLibraryNameWinsForTheTransportOnly) {
  link_library("mytcp_r", kStage + "dzocctca.so");
  link_library("mytcp", kStage + "dzocctca.so");
  // The stanza value names the transport library only. The listener library is still found under
  // its standard name, with _r when threaded, so both forms are linked.
  link_library("dzocltca", kStage + "dzocltca.so");
  link_library("dzocltca_r", kStage + "dzocltca_r.so");
  struct {
    uint32_t threaded;
    // A trailing * asks for the name to follow the process kind: in a threaded process "mytcp*"
    // becomes mytcp_r. A value without it is used as written, so "mytcp" stays mytcp even when
    // threaded.
    const char *value;
  } cases[] = {{0, "mytcp*"}, {1, "mytcp"}, {1, "mytcp*"}};
  for (const auto &c : cases) {
    xihSetThreaded(c.threaded);
    ccxTRANSPORT_PARMS parms = tcp_parms();
    std::memset(parms.KVCommLibrary, 0, sizeof parms.KVCommLibrary);
    std::strcpy(parms.KVCommLibrary, c.value);
    ASSERT_EQ(load(&parms, ccxTT_TCP, 1), 0u) << c.value << ": " << error.Comment1;
    EXPECT_STREQ(parms.KVCommLibrary, c.value);  // the block is not changed
    release();
  }
}

TEST_F(Loading, RefusalsNameTheLibraryOrEntryPoint) {
  ccxTRANSPORT_PARMS parms = tcp_parms();
  // An unknown type comes back in rc1 and leaves no conversation behind.
  EXPECT_EQ(load(&parms, 3, 0), ccxRC_BAD_TYPE);
  EXPECT_EQ(error.RetCode, ccxRC_BAD_TYPE);
  EXPECT_EQ(error.rc1, 3);
  EXPECT_EQ(conv, nullptr);

  // The insert is the name as it was tried, not as it was configured: this process is threaded, so
  // "../evil*" is reported with _r. The last library can be opened but lacks a function, so the
  // insert names that function instead.
  struct {
    const char *value, *insert;
  } cases[] = {{"../evil*", "../evil_r"},  {"/tmp/x", "/tmp/x"},  {"nosuchlib", "nosuchlib"},
               {"kvtest_nohostid", "cciTcpGetHostId"}};
  // Points the search at the test modules, where kvtest_nohostid lives. The next SetUp clears it
  // again.
  setenv("KVZ_LIB", ZVO_TEST_MODULE_DIR, 1);
  for (const auto &c : cases) {
    parms = tcp_parms();
    std::memset(parms.KVCommLibrary, 0, sizeof parms.KVCommLibrary);
    std::strcpy(parms.KVCommLibrary, c.value);
    EXPECT_EQ(load(&parms, ccxTT_TCP, 0), ccxRC_LOAD_FAILED) << c.value;
    EXPECT_EQ(conv, nullptr);
    EXPECT_STREQ(error.Comment1, c.insert);
    EXPECT_STREQ(error.Comment2, "TCP/IP");
    EXPECT_NE(error.rc1, 0);
  }
}

TEST_F(Loading, LuSixTwoLoadsAndRefusesEveryConversation) {
  // The LU name travels in the connection name and comes back in Comment1; apart from the type,
  // the block is an ordinary TCP one.
  ccxTRANSPORT_PARMS parms = tcp_parms("SOMELU");
  parms.TransportType = ccxTT_LU62;
  ASSERT_EQ(load(&parms, ccxTT_LU62, 1), 0u) << error.Comment1;
  // These two slots are for TCP and stay null here, so a caller has to test them before use. The
  // ccxGetHostId call further down checks that this happens.
  EXPECT_EQ(conv->Transport.GetHostId, nullptr);
  EXPECT_EQ(conv->Transport.CheckSocketNumber, nullptr);
  uint32_t retry = 0;
  EXPECT_EQ(conv->Transport.AllocConv(work, &parms, conv, &retry), ccxRC_ALLOC_FAILED);
  EXPECT_EQ(error.RetCode, ccxRC_ALLOC_FAILED);
  EXPECT_STREQ(error.Comment1, "SOMELU");
  EXPECT_STREQ(error.Comment2, "APPC");
  EXPECT_NE(std::string(error.Comment3).find("not available"), std::string::npos);
  EXPECT_NE(error.ErrFlags & rrxEF_TRANSPORT, 0u);
  // Without this, the text left by AllocConv would satisfy the check that follows StartListener.
  std::memset(&error, 0, sizeof error);
  EXPECT_EQ(conv->Transport.StartListener(work, conv, &parms), ccxRC_ALLOC_FAILED);
  EXPECT_STREQ(error.Comment2, "APPC");
  EXPECT_EQ(ccxGetHostId(work, conv, 0), cccRC_BAD_BLOCK);  // no such entry: refused, not called
  EXPECT_EQ(ccxCheckComms(&parms), ccxRC_ALLOC_FAILED);
}

TEST_F(Loading, ChecksLeaveTheConversationCountAsItWas) {
  ccxTRANSPORT_PARMS parms = tcp_parms();
  // Neither check hands a conversation back to its caller, so whatever it makes for itself must be
  // gone when it returns.
  const int32_t before = zvo::comms::conversation_count();
  EXPECT_EQ(ccxCheckComms(&parms), 0u);
  EXPECT_EQ(ccxCheckConfig(&parms), 0u);
  EXPECT_EQ(zvo::comms::conversation_count(), before);
}

TEST_F(Loading, SigpipeIsIgnoredWhileAnyConversationLives) {
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &before), 0);
  // If SIGPIPE were ignored from the start, the later comparisons could not tell a restored
  // handler from one left ignored.
  ASSERT_NE(before.sa_handler, SIG_IGN);
  const int32_t count = zvo::comms::conversation_count();
  // One error block for each conversation, since a conversation keeps a pointer to the block it
  // was given.
  rrxERROR e1{}, e2{};
  ccxCONV *c1 = nullptr, *c2 = nullptr;
  ccxTRANSPORT_PARMS parms = tcp_parms();
  ASSERT_EQ(ccxNetworkInit(work, &parms, &c1, &e1, 0), 0u) << e1.Comment1;
  ASSERT_EQ(ccxNetworkInit(work, &parms, &c2, &e2, 0), 0u);
  EXPECT_EQ(zvo::comms::conversation_count(), count + 2);
  struct sigaction now {};
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  uint32_t retry = 0;
  // Two conversations live, so this free leaves one and the signal stays ignored. The free of c2
  // ends the last of them, and the handler from before comes back.
  EXPECT_EQ(ccxFreeConv(work, c1, &retry, ccxFREE_TRANSPORT_2 | ccxFREE_RELEASE), 0u);
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, SIG_IGN);
  EXPECT_EQ(ccxFreeConv(work, c2, &retry, ccxFREE_TRANSPORT_2 | ccxFREE_RELEASE), 0u);
  sigaction(SIGPIPE, nullptr, &now);
  EXPECT_EQ(now.sa_handler, before.sa_handler);
  EXPECT_EQ(zvo::comms::conversation_count(), count);
  // A second life of the process's conversations works the same.
  ASSERT_EQ(ccxNetworkInit(work, &parms, &c1, &e1, 0), 0u);
  // The fixture's TearDown looks after conv only, so c1 has to be freed here.
  EXPECT_EQ(ccxFreeConv(work, c1, &retry, ccxFREE_RELEASE), 0u);
}

}  // namespace
