// A channel program for the channel-control tests: started as "runkvchl"
// with -c NAME [-f] [-m QM], it claims the channel's status entry like a
// channel program, reports its command line in $KVZ_ROOT/chl.<name>.log,
// runs until asked to stop through its entry (or, with the environment
// variable FAKE_CHANNEL_IGNORE_STOP, until it is killed) and ends the way a
// channel program ends.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zvo/channel.h"
#include "zvo/comms.h"
#include "zvo/cs.h"
#include "zvo/kv.h"

namespace {

std::string trim(const char *p, size_t n) {
  std::string s(p, strnlen(p, n));
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char **argv) {
  std::string channel, qm;
  bool cluster = false;
  std::string line;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    line += "[" + a + "]";
    if (a == "-c" && i + 1 < argc) channel = argv[++i], line += "[" + channel + "]";
    else if (a == "-m" && i + 1 < argc) qm = argv[++i], line += "[" + qm + "]";
    else if (a == "-f") cluster = true;
  }
  (void)cluster;
  const char *root = std::getenv("KVZ_ROOT");
  std::string name = trim(channel.c_str(), channel.size());
  if (root != nullptr) {
    std::string path = std::string(root) + "/chl." + name + ".log";
    if (FILE *f = std::fopen(path.c_str(), "a")) {
      std::fprintf(f, "%d %s\n", static_cast<int>(getpid()), line.c_str());
      std::fclose(f);
    }
  }
  rrxERROR err{};
  cccWORK *work = nullptr;
  if (cccJobStart(0, 0, &err, 0, nullptr, &work) != 0) return 20;
  std::memset(work->QMName, ' ', sizeof work->QMName);
  std::string q = trim(qm.c_str(), qm.size());
  std::memcpy(work->QMName, q.data(), q.size() < 48 ? q.size() : 48);
  KVHCONN h = KVHC_UNUSABLE_HCONN;
  int32_t cc = 0, reason = 0;
  zrtKVCONN(work->QMName, &h, &cc, &reason);
  if (cc == KVCC_FAILED) return cccJobEnd(&work, 0, 20);
  work->hConn = h;
  kvzSubpoolForQM(q.c_str(), &work->Subpool);
  rrxCHANNEL_FILE_HANDLE *file = nullptr;
  struct {
    rrxCHANNEL_DEF def;
    char lists[8];
  } buf{};
  uint16_t len = sizeof buf;
  char key[20];
  std::memset(key, ' ', sizeof key);
  std::memcpy(key, name.data(), name.size() < 20 ? name.size() : 20);
  if (rrxOpenChannelDef(rrxOPEN_READ, 0, nullptr, &file, work) != 0 ||
      rrxReadChannelDef(file, key, 0, &len, &buf.def, work) != 0) {
    rrxReportError(work->Subpool, &work->ErrorBlock, xcsDEST_STDERR);
    return cccJobEnd(&work, 0, 20);
  }
  rrxCloseChannelDef(file, work);
  rrxSTATUS_ENTRY *e = nullptr;
  uint32_t rc = rriAddStatusEntry(&buf.def, rriADD_CHANNEL, &e, work);
  if (rc != 0 || e == nullptr) {
    rrxReportError(work->Subpool, &work->ErrorBlock, xcsDEST_STDERR);
    return cccJobEnd(&work, 0, 20);
  }
  rriEvent(rriEVT_STARTED, 0, key, nullptr, work, e);
  rrxSTATUS_SYNC(e)->State = rriSTATE_READY;
  e->SavedState = rriSTATE_READY;
  bool ignore = std::getenv("FAKE_CHANNEL_IGNORE_STOP") != nullptr;
  for (;;) {
    // The test that started it is gone with its data root: so is this.
    if (root != nullptr && ::access(root, F_OK) != 0) _exit(0);
    if (!ignore && (__atomic_load_n(&e->EntryFlags, __ATOMIC_ACQUIRE) & rriSF_STOP_REQUESTED)) break;
    if (__atomic_load_n(&work->KillRequested, __ATOMIC_ACQUIRE) != 0) {
      // Parks like a channel thread that met its kill.
      __atomic_fetch_or(&work->WorkFlags, cccWF_WAIT_KILL, __ATOMIC_ACQ_REL);
    }
    xcsUSleep(50000);
  }
  if (rrxSTATUS_SYNC(e)->State == rriSTATE_DISABLED) {
    // Stopped: the entry stays, stopped and without owner.
    __atomic_fetch_and(&e->EntryFlags, static_cast<uint8_t>(~rriSF_OWNED), __ATOMIC_ACQ_REL);
  } else {
    rrxSTATUS_SYNC(e)->State = rriSTATE_CLOSING;
    e->SavedState = rriSTATE_CLOSING;
  }
  rriDeleteStatusEntry(e, work);
  rrxReleaseStatusTable(work);
  KVDISC(&h, &cc, &reason);
  work->hConn = cccNO_CONNECTION;
  return static_cast<int>(cccJobEnd(&work, 0, 0));
}
