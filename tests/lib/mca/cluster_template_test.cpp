// A cluster-sender channel defined under a "+QMNAME+" template is made
// real through the command engine against a running queue manager: the
// resolved channel defined like the template, the template deleted.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>

#include "tests/lib/mca/flow_support.h"
#include "zvo/channel.h"
#include "zvo/command.h"
#include "zvo/cs.h"
#include "zvo/script.h"

namespace {

using namespace flowtest;

struct ClusterTemplate : ::testing::Test {
  zvo::test::QueueManagerProcess qm_{"QM1"};

  // Runs one command as a script would; its result.
  int32_t command(cccWORK *w, const std::string &text) {
    pcmCOMMAND_CONTEXT ctx{};
    ctx.hConn = w->hConn;
    ctx.Flags = pcmCTX_SCRIPT | pcmCTX_TEXT_REPLY;
    std::memcpy(ctx.QMName, padded("QM1").data(), 48);
    std::memset(ctx.QMIdentifier, ' ', 48);
    std::string t = text;
    return uscRunCommand(&ctx, t.data());
  }
  // The type and batch size of a channel in the definition file; type 0
  // when it has none.
  std::pair<int32_t, int32_t> channel(cccWORK *w, const std::string &name) {
    rrxCHANNEL_FILE_HANDLE *h = nullptr;
    if (rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, &h, w) != 0) return {-1, 0};
    alignas(8) unsigned char buf[12000];
    uint16_t len = sizeof buf;
    auto *d = reinterpret_cast<rrxCHANNEL_DEF *>(buf);
    uint32_t rc = rrxReadChannelDef(h, padded(name, 20).c_str(), 0, &len, d, w);
    rrxCloseChannelDef(h, w);
    w->ErrorBlock = rrxERROR{};
    return rc == 0 ? std::pair{d->ChlType, d->BatchSize} : std::pair{0, 0};
  }
  int32_t channel_type(cccWORK *w, const std::string &name) { return channel(w, name).first; }
};

TEST_F(ClusterTemplate, TheResolvedChannelReplacesItsTemplate) {
  Work w("QM1");
  ASSERT_EQ(command(w.work, "DEFINE CHANNEL('TO.+QMNAME+') CHLTYPE(CLUSSDR) CONNAME('127.0.0.1(1414)') "
                            "CLUSTER('C1') BATCHSZ(17)"),
            0);
  ASSERT_EQ(channel_type(w.work, "TO.+QMNAME+"), rrxCHLTYPE_CLUSSDR);
  const int32_t rc =
      rriRealChlFromTemplate(w.work, padded("TO.QM2", 20).c_str(), padded("TO.+QMNAME+", 20).c_str());
  EXPECT_EQ(channel(w.work, "TO.QM2"), (std::pair{rrxCHLTYPE_CLUSSDR, 17})) << "defined like the template";
  // The names go into both commands blank padded to 20 inside the quotes.
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(channel_type(w.work, "TO.+QMNAME+"), 0);

  // Without its template the channel cannot be defined, and nothing else
  // is touched.
  EXPECT_EQ(rriRealChlFromTemplate(w.work, padded("TO.QM3", 20).c_str(), padded("NO.SUCH.TEMPLATE", 20).c_str()),
            static_cast<int32_t>(0x20009445u));
  EXPECT_EQ(channel_type(w.work, "TO.QM3"), 0);
  EXPECT_EQ(w.code(), 0u) << "the failure was shown at once";
}

// A cluster sender is deleted by a script whether its quoted name is
// padded to the full 20 characters or not, and also on a queue manager
// whose cluster cache is gone.
TEST_F(ClusterTemplate, ClusterSenderDeletedByPaddedOrPlainName) {
  Work w("QM1");
  auto define_and_delete = [&] {
    for (const std::string quoted : {"'TO.+QMNAME+         '", "'TO.+QMNAME+'", "'C.SDR.PADDED.TO.20.'"}) {
      SCOPED_TRACE(quoted);
      std::string name = quoted.substr(1, quoted.size() - 2);
      ASSERT_EQ(
          command(w.work, "DEFINE CHANNEL(" + quoted + ") CHLTYPE(CLUSSDR) CONNAME('127.0.0.1(1414)') CLUSTER('C1')"),
          0);
      ASSERT_EQ(channel_type(w.work, name), rrxCHLTYPE_CLUSSDR);
      EXPECT_EQ(command(w.work, "DELETE CHANNEL(" + quoted + ")"), 0);
      EXPECT_EQ(channel_type(w.work, name), 0);
    }
  };
  {
    SCOPED_TRACE("with the cluster cache");
    define_and_delete();
  }
  HSUBPOOL sp{};
  ASSERT_EQ(kvzSubpoolForQM("QM1", &sp), 0u);
  HSHMEMS set{};
  HSHMEMB block{};
  HMTX mutex{};
  const uint32_t connected = xcsConnectSharedMem(sp, "DZORFNCA", 3, &set, &block, &mutex);
  ASSERT_TRUE(connected == 0 || connected == xcsRC_ALREADY_CONNECTED) << std::hex << connected;
  ASSERT_EQ(xcsDestroySharedMemSet(set, xcsDSS_FORCE), 0u);
  HSHMEMS again{};
  ASSERT_EQ(xcsConnectSharedMem(sp, "DZORFNCA", 3, &again, &block, &mutex), xcsRC_NO_SUCH_SET);
  {
    SCOPED_TRACE("without a cluster cache");
    define_and_delete();
  }
}

}  // namespace
