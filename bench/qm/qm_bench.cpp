// qm_bench: throughput of the stand-in queue manager for 1 KiB messages,
// in a private data root:
//   non-persistent put+get pairs per second from one client;
//   persistent messages committed per second in units of work of 50;
//   units of work of 50 persistent messages prepared, then committed, per
//   second.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "tests/support/qm_fixture.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"

namespace {

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char **argv) {
  int pairs = argc > 1 ? std::atoi(argv[1]) : 20000;
  int batches = argc > 2 ? std::atoi(argv[2]) : 100;
  zvo::test::QueueManagerProcess qm("QMBENCH");
  std::string out;
  if (qm.kvqm({"define", "QMBENCH", "qlocal", "BENCH.Q", "MAXDEPTH(100000)"}, &out) != 0) {
    std::fprintf(stderr, "%s", out.c_str());
    return 1;
  }
  char name[48];
  std::memset(name, ' ', 48);
  std::memcpy(name, "QMBENCH", 7);
  KVHCONN h;
  int32_t cc, r;
  zrtKVCONN(name, &h, &cc, &r);
  KVOD od = KVOD_DEFAULT;
  std::memset(od.ObjectName, ' ', 48);
  std::memcpy(od.ObjectName, "BENCH.Q", 7);
  KVHOBJ o;
  KVOPEN(h, &od, KVOO_INPUT_SHARED | KVOO_OUTPUT, &o, &cc, &r);
  if (cc != KVCC_OK) {
    std::fprintf(stderr, "open failed: %d\n", r);
    return 1;
  }
  std::string data(1024, 'x');
  char buf[2048];
  auto put = [&](int32_t persistence, int32_t options) {
    KVMD md = KVMD_DEFAULT;
    md.Persistence = persistence;
    KVPMO pmo = KVPMO_DEFAULT;
    pmo.Options = options;
    KVPUT(h, o, &md, &pmo, static_cast<int32_t>(data.size()), data.data(), &cc, &r);
    return cc == KVCC_OK;
  };
  auto get = [&](int32_t options) {
    KVMD md = KVMD_DEFAULT;
    KVGMO gmo = KVGMO_DEFAULT;
    gmo.Options = options;
    int32_t len;
    KVGET(h, o, &md, &gmo, sizeof buf, buf, &len, &cc, &r);
    return cc == KVCC_OK;
  };

  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < pairs; ++i)
    if (!put(KVPER_NOT_PERSISTENT, KVPMO_NO_SYNCPOINT) || !get(KVGMO_NO_SYNCPOINT)) return 1;
  std::printf("non-persistent 1 KiB put+get pairs per second: %.0f\n", pairs / seconds_since(t0));

  t0 = std::chrono::steady_clock::now();
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < 50; ++i)
      if (!put(KVPER_PERSISTENT, KVPMO_SYNCPOINT)) return 1;
    KVCMIT(h, &cc, &r);
    if (cc != KVCC_OK) return 1;
  }
  std::printf("persistent 1 KiB messages committed per second (units of 50): %.0f\n",
              batches * 50 / seconds_since(t0));

  // Each unit of work as a channel's batch: put, prepare, commit.
  t0 = std::chrono::steady_clock::now();
  for (int b = 0; b < batches; ++b) {
    for (int i = 0; i < 50; ++i)
      if (!put(KVPER_PERSISTENT, KVPMO_SYNCPOINT)) return 1;
    lpiSPIPrepare(h, &cc, &r);
    if (cc != KVCC_OK) return 1;
    KVCMIT(h, &cc, &r);
    if (cc != KVCC_OK) return 1;
  }
  std::printf("prepared-then-committed units of work of 50 persistent 1 KiB messages per second: %.1f\n",
              batches / seconds_since(t0));
  KVDISC(&h, &cc, &r);
  return 0;
}
