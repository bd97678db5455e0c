// runkvchi, the channel initiator: runkvchi [-q INITQ] [-m QM]
// Serves one initiation queue of a queue manager: trigger messages start
// the channels they name, completion messages of ended channels are shown,
// start requests are carried out, and the status table is scanned for
// channels to retry whenever the engine asks for it.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "zvo/channel.h"
#include "zvo/comms.h"
#include "zvo/cs.h"
#include "zvo/kv.h"
#include "zvo/lpi.h"
#include "zvo/mca.h"
#include "programs/common_help.h"

namespace {

// Every message is read into a buffer at least this long, zero beyond the
// message: the engine reads the messages by their own layouts.
constexpr size_t kBufferSize = 65536;
// Caps a single wait at one minute, so the loop returns to look at CompMsgs even when the next
// scan is hours away.
constexpr int32_t kLongestWait = 60000;

// Removes trailing blanks only. An argument made of blanks becomes empty, which main refuses for
// the queue but accepts as the default queue manager.
std::string trim(const char *p) {
  std::string s(p);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Fills a fixed-length field without a terminating null: "QM1" in 48 bytes is 3 letters and 45
// blanks. Longer text is cut at n.
void blank_padded(char *field, size_t n, const std::string &s) {
  std::memset(field, ' ', n);
  std::memcpy(field, s.data(), s.size() < n ? s.size() : n);
}

int usage() {
  std::fprintf(stderr, "usage: runkvchi [-q initiation-queue] [-m queue-manager]\n");
  return 20;
}

// A zero RetCode writes nothing, so this can follow engine calls whose own result is not looked
// at.
void report(cccWORK *w) {
  if (w->ErrorBlock.RetCode != 0) rrxReportError(w->Subpool, &w->ErrorBlock, xcsDEST_DEFAULT);
}

}  // namespace

int main(int argc, char **argv) {
  if (zvo::programs::answered_help(argc, argv, "runkvchi", "[-q initiation-queue] [-m queue-manager]")) return 0;
  std::string iq = rriCHANNEL_INITQ, qm;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // A flag given last, without its value, fails the i + 1 test and ends in the usage text.
    if (a == "-q" && i + 1 < argc) {
      iq = trim(argv[++i]);
    } else if (a == "-m" && i + 1 < argc) {
      qm = trim(argv[++i]);
    } else {
      return usage();
    }
  }
  // The copy into od.ObjectName below has no bound of its own and relies on this limit of 48. An
  // empty qm is allowed and an empty iq is not.
  if (iq.empty() || iq.size() > 48 || qm.size() > 48) return usage();

  rrxERROR error{};
  cccWORK *work = nullptr;
  if (cccJobStart(0, 1, &error, 0, nullptr, &work) != 0) {
    // There is no started job to take a subpool from yet, so the error is reported from the system
    // subpool.
    rrxReportError(xcsIC_SYSTEM_SUBPOOL, &error, xcsDEST_DEFAULT);
    return static_cast<int>(cccJobEnd(&work, 0, ZVO_CLASS_ERROR));
  }
  blank_padded(work->QMName, sizeof work->QMName, qm);
  if (!qm.empty()) kvzSetProcessQM(qm.c_str());
  KVHCONN hconn = KVHC_UNUSABLE_HCONN;
  int32_t cc = 0, reason = 0;
  zrtKVCONN(work->QMName, &hconn, &cc, &reason);
  if (cc == KVCC_FAILED) {
    std::fprintf(stderr, "runkvchi: queue manager %s not available (reason %d)\n", qm.c_str(), reason);
    return static_cast<int>(cccJobEnd(&work, 0, ZVO_CLASS_ERROR));
  }
  // The engine calls from here on are handed work rather than hconn, so the connection has to be
  // stored in it before they run.
  work->hConn = hconn;
  rrxQueryQMName(work);
  HSUBPOOL sp = xcsIC_NULL_SUBPOOL;
  lpiQueryHpool(hconn, &sp, &cc, &reason);
  // Subpool is replaced only when both the query and the initialization succeed; otherwise it
  // keeps its earlier value and the start goes on.
  if (reason == 0 && xcsInitialize(64, 32768, nullptr, nullptr, &sp) == 0) work->Subpool = sp;
  cccGetConfig(work->QMName, &work->Config, &work->ErrorBlock);
  report(work);

  // The queue is opened first: while it is open for exclusive input no
  // second initiator can serve it.
  KVOD od = KVOD_DEFAULT;
  std::memset(od.ObjectName, 0, sizeof od.ObjectName);
  std::memcpy(od.ObjectName, iq.data(), iq.size());
  KVHOBJ hq = KVHO_UNUSABLE_HOBJ;
  KVOPEN(hconn, &od, KVOO_INPUT_EXCLUSIVE | KVOO_FAIL_IF_QUIESCING, &hq, &cc, &reason);
  if (cc == KVCC_FAILED) {
    std::fprintf(stderr, "runkvchi: initiation queue %s could not be opened (reason %d)\n", iq.c_str(), reason);
    return static_cast<int>(cccJobEnd(&work, 0, ZVO_CLASS_ERROR));
  }

  char iq48[48];
  blank_padded(iq48, sizeof iq48, iq);
  rriINITIATOR_ENTRY *entry = nullptr;
  uint32_t rc = rrxAccessStatusTable(1, work);
  // The entry is looked up only once the status table is accessible, and rc carries the failure of
  // either step. The loop reads entry without a null test, so it must not be reached with rc set.
  if (rc == 0) rc = rriAccessInitEntry(iq48, 1, &entry, work);
  if (rc != 0) {
    report(work);
    return static_cast<int>(cccJobEnd(&work, 0, ZVO_CLASS_ERROR));
  }

  std::vector<unsigned char> buf(kBufferSize);
  // Zero lies before any current time, so the first pass scans before it waits for a message.
  int32_t next_scan = 0;
  uint32_t code = 0;
  for (;;) {
    now = static_cast<int32_t>(::time(nullptr));
    if (now >= next_scan || entry->CompMsgs != 0) {
      uint32_t sleep_ms = 0;
      riiCheckChannels(work, entry, &sleep_ms);
      report(work);
      // The clock is read again because the scan itself takes time. Fractions of a second are
      // dropped: 2500 ms sets the next scan 2 seconds ahead.
      now = static_cast<int32_t>(::time(nullptr));
      next_scan = now + static_cast<int32_t>(sleep_ms / 1000);
    }
    // A scan due in 5 seconds gives 5000 ms, one due in 90 seconds is cut to 60000, and one
    // already due is raised to 1000, which keeps the loop from spinning.
    int32_t wait_ms = (next_scan - now) * 1000;
    if (wait_ms < 1000) wait_ms = 1000;
    if (wait_ms > kLongestWait) wait_ms = kLongestWait;
    KVMD md = KVMD_DEFAULT;
    md.Version = KVMD_VERSION_2;
    KVGMO gmo = KVGMO_DEFAULT;
    gmo.Version = KVGMO_VERSION_2;
    gmo.Options = KVGMO_WAIT | KVGMO_FAIL_IF_QUIESCING | KVGMO_NO_SYNCPOINT | KVGMO_ACCEPT_TRUNCATED_MSG;
    gmo.MatchOptions = 0;
    gmo.WaitInterval = wait_ms;
    int32_t len = 0;
    // Without clearing the whole buffer, the tail of a longer earlier message would follow a
    // shorter one. The get is offered one byte less than the buffer, so a zero remains at the end.
    std::memset(buf.data(), 0, buf.size());
    KVGET(hconn, hq, &md, &gmo, static_cast<int32_t>(buf.size() - 1), buf.data(), &len, &cc, &reason);
    if (cc == KVCC_FAILED) {
      // Running out of time is the normal idle case and leads back to the scan test.
      if (reason == KVRC_NO_MSG_AVAILABLE) continue;
      // A queue manager that is ending, or a lost connection, ends the program with code 0; other
      // failures are printed and give the error class.
      if (reason != KVRC_Q_MGR_QUIESCING && reason != KVRC_Q_MGR_STOPPING && reason != KVRC_CONNECTION_BROKEN) {
        std::fprintf(stderr, "runkvchi: initiation queue %s could not be read (reason %d)\n", iq.c_str(), reason);
        code = ZVO_CLASS_ERROR;
      }
      break;
    }
    now = static_cast<int32_t>(::time(nullptr));
    std::string format(md.Format, 8);
    if (format == KVFMT_TRIGGER) {
      riiTriggerMessage(work, 0, buf.data());
    } else if (format == "KVCHCOM ") {
      riiCompletionMessage(work, &md, buf.data());
      // Makes a scan due on the next pass instead of waiting out the old interval.
      next_scan = now;
    } else if (format == KVFMT_ADMIN) {
      rriReadChannelCommand(0, buf.data(), work);
    }
    report(work);
  }
  KVCLOSE(hconn, &hq, KVCO_NONE, &cc, &reason);
  rrxReleaseStatusTable(work);
  KVDISC(&hconn, &cc, &reason);
  // The handle is gone after the disconnect, so work must not carry it into cccJobEnd.
  work->hConn = cccNO_CONNECTION;
  return static_cast<int>(cccJobEnd(&work, 0, code));
}
