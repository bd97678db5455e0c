// Services of the queue-manager library that the queue manager does not
// serve yet: each answers that the queue manager is not available, so
// callers fail cleanly.
#include "zvo/kv.h"
#include "zvo/lpi.h"

namespace {
// Answers every service here with a fixed failure and does no work: there is no connection lookup,
// no request and no state kept between calls. The services that report through a completion code
// and reason pass both pointers to one helper, which skips a null pointer, so a caller may leave
// out either. The zstXA entry points have no such pair and give their failure as the return value.
void unavailable(int32_t *cc, int32_t *reason) {
  if (cc) *cc = KVCC_FAILED;
  if (reason) *reason = KVRC_Q_MGR_NOT_AVAILABLE;
}
}  // namespace

extern "C" {

void lpiSPICreateScratchPad(KVHCONN, const char *, int32_t, int32_t, int32_t *cc, int32_t *r) {
  unavailable(cc, r);
}
// The uint32_t output is not written, so the caller must look at the completion code before using
// it.
void lpiSPIOpenScratchPad(KVHCONN, const char *, uint32_t *, int32_t *cc, int32_t *r) {
  unavailable(cc, r);
}
// Neither the length nor the buffer is touched; what the caller had in them stays there.
void lpiSPIQueryScratchPad(KVHCONN, uint32_t, int32_t, int32_t *, void *, int32_t *cc, int32_t *r) {
  unavailable(cc, r);
}
void lpiSPIUpdateScratchPad(KVHCONN, uint32_t, int32_t, int32_t, const void *, int32_t *cc,
                            int32_t *r) {
  unavailable(cc, r);
}
void lpiSPICloseScratchPad(KVHCONN, uint32_t *, int32_t *cc, int32_t *r) { unavailable(cc, r); }
void lpiSPIDeleteScratchPad(KVHCONN, const char *, int32_t *cc, int32_t *r) { unavailable(cc, r); }
void lpiSPIPrepare(KVHCONN, int32_t *cc, int32_t *r) { unavailable(cc, r); }
void lpiSPIResolveTransaction(KVHCONN, const uint8_t *, int32_t, int32_t *cc, int32_t *r) {
  unavailable(cc, r);
}

void lpiSPIDefine(KVHCONN, int32_t, pcmSPI_OBJECT *, const char *, int32_t, const int32_t *,
                  int32_t, const int32_t *, int32_t, const char *, int32_t *, int32_t *cc,
                  int32_t *r) {
  unavailable(cc, r);
}
void lpiSPISet1(KVHCONN, pcmSPI_OBJECT *, int32_t, int32_t, const int32_t *, int32_t,
                const int32_t *, int32_t, const char *, int32_t *, int32_t *cc, int32_t *r) {
  unavailable(cc, r);
}
void lpiSPIDelete(KVHCONN, pcmSPI_OBJECT *, int32_t, int32_t *cc, int32_t *r) { unavailable(cc, r); }
void lpiSPIPurge(KVHCONN, pcmSPI_OBJECT *, int32_t *cc, int32_t *r) { unavailable(cc, r); }
void lpiSPIInq1(KVHCONN, pcmSPI_OBJECT *, int32_t, const int32_t *, int32_t, int32_t, void *,
                int32_t *cc, int32_t *r) {
  unavailable(cc, r);
}
void lpiSPIPerf1(KVHCONN, pcmSPI_OBJECT *, lpiPERF_STATS *, int32_t *cc, int32_t *r) {
  unavailable(cc, r);
}
void lpiSPIRefreshCache(KVHCONN, pcmSPI_OBJECT *, const char *, int32_t *cc, int32_t *r) {
  unavailable(cc, r);
}

// The warning is cleared even though the call fails, so a caller that tests it first does not act
// on an old value. Data, length and descriptor stay as they were.
void vpiConvertData(KVHCONN, int32_t, int32_t, int32_t, KVMD *, void *, int32_t *, int32_t,
                    int32_t *cc, int32_t *r, int32_t *w) {
  if (w) *w = 0;
  unavailable(cc, r);
}

// The whole zstXA group returns the same code whatever the arguments, and reads none of them, so a
// null name or zstXID makes no difference.
int32_t zstXAOpen(const char *, int32_t, int32_t, int32_t, int32_t, int32_t) { return ZST_XAER_RMFAIL; }
int32_t zstXAClose(const char *, int32_t, int32_t) { return ZST_XAER_RMFAIL; }
int32_t zstXAStart(zstXID *, int32_t, int32_t, int32_t) { return ZST_XAER_RMFAIL; }
int32_t zstXAEnd(zstXID *, int32_t, int32_t) { return ZST_XAER_RMFAIL; }
int32_t zstXAPrepare(zstXID *, int32_t, int32_t) { return ZST_XAER_RMFAIL; }
int32_t zstXACommit(zstXID *, int32_t, int32_t) { return ZST_XAER_RMFAIL; }
int32_t zstXARollback(zstXID *, int32_t, int32_t) { return ZST_XAER_RMFAIL; }
int32_t zstXAForget(zstXID *, int32_t, int32_t) { return ZST_XAER_RMFAIL; }
int32_t zstXARecover(zstXID *, int32_t, int32_t, int32_t) { return ZST_XAER_RMFAIL; }
// Both pointer arguments are left unwritten, so the return value is the whole answer.
int32_t zstXAComplete(int32_t *, int32_t *, int32_t, int32_t) { return ZST_XAER_RMFAIL; }

}  // extern "C"
