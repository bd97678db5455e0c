// Entry points not yet done: each fails with a class 0x20 code.
#include "platform/cs/internal.h"

namespace zvo::cs {
bool subpoolQM(HSUBPOOL, std::string &qm) { qm.clear(); return false; }
bool catalogueHas(uint32_t) { return false; }
}  // namespace zvo::cs

extern "C" {

uint32_t xcsInitialize(uint32_t /*Type*/, uint32_t /*Options*/, const char */*pName*/, const void */*pDetails*/, HSUBPOOL */*pSubpool*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsTerminate(HSUBPOOL /*Subpool*/, uint32_t /*Options*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsGetMem(uint32_t /*Component*/, uint32_t /*Function*/, uint32_t /*Size*/, uint32_t /*Options*/, void **/*ppBlock*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsFreeMem(uint32_t /*Component*/, void */*pBlock*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsCreateThreadMutexSem(HTMTX */*phMutex*/, uint32_t /*Options*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsRequestThreadMutexSem(HTMTX /*hMutex*/, int32_t /*Timeout*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsReleaseThreadMutexSem(HTMTX /*hMutex*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsDestroyThreadMutexSem(HTMTX */*phMutex*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsRequestMutexSemFn(HMTX */*phMutex*/, int32_t /*Timeout*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsReleaseMutexSemFn(HMTX */*phMutex*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsCreateTypedEventSem(HSUBPOOL /*Subpool*/, uint32_t /*Type*/, uint32_t /*Options*/, HEV */*phEvent*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsWaitEventSem(HEV */*phEvent*/, int32_t /*Timeout*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsPostEventSem(HEV */*phEvent*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsResetEventSem(HEV */*phEvent*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsCloseEventSem(HEV */*phEvent*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsCreateThread(HTHREAD */*phThread*/, uint32_t /*Flags*/, xcsTHREAD_FN /*pFunction*/, void */*pArgument*/) { return xcsRC_SYSTEM_ERROR; }
void xcsExitThread(uint32_t /*ReturnCode*/) { pthread_exit(nullptr); }
uint32_t xcsKillThread(uint32_t /*ThreadNumber*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsExecProgram(const char */*pProgram*/, uint32_t /*Options*/, const char */*pArguments*/, const char */*pEnvironment*/, uint32_t /*Flags*/, uint32_t /*Reserved*/, int32_t */*pProcessId*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsCheckProcess(int32_t /*ProcessId*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsLoadFunction(const char */*pName*/, HSUBPOOL /*Subpool*/, void */*pUnused*/, HLIB */*phLibrary*/, uint32_t /*Options*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsQueryProcAddr(HLIB /*hLibrary*/, const char */*pName*/, void **/*ppFunction*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsUnloadFunction(HLIB /*hLibrary*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsCreateSharedMemSet2(HSUBPOOL /*Subpool*/, const char */*pName*/, uint32_t /*Flags*/, uint32_t /*Options*/, uint32_t /*MaxSize*/, uint32_t /*InitialSize*/, uint32_t /*Options2*/, HSHMEMS */*phSet*/, HSHMEMB */*phBlock*/, HMTX */*phMutex*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsConnectSharedMem(HSUBPOOL /*Subpool*/, const char */*pName*/, uint32_t /*Options*/, HSHMEMS */*phSet*/, HSHMEMB */*phBlock*/, HMTX */*phMutex*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsDisconnectSharedMem(HSHMEMS /*hSet*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsDestroySharedMemSet(HSHMEMS /*hSet*/, uint32_t /*Options*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsAllocateMemBlock(HSHMEMS /*hSet*/, uint32_t /*Size*/, uint32_t /*Options*/, void */*pHandle*/) { return xcsRC_SYSTEM_ERROR; }
void * xcsHSHMEMBtoPTRFn(HSHMEMB /*hBlock*/) { return nullptr; }
uint32_t xcsQueryMemBlockSize(HSHMEMB /*hBlock*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsGetIniFilename(const char */*pQMName*/, char */*pFileName*/, uint32_t /*Length*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsBrowseIniCallback(const char */*pFileName*/, const char */*pStanzaName*/, xcsINI_CALLBACK /*pCallback*/, void */*pContext*/) { return xcsRC_SYSTEM_ERROR; }
int32_t xcsCompareKeyStrings(const char */*pKey1*/, const char */*pKey2*/) { return -1; }
uint32_t xcsQueryValueForSubpool(HSUBPOOL /*Subpool*/, uint32_t /*Key*/, void */*pBuffer*/, uint32_t */*pLength*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsDisplayMessageForSubpool(HSUBPOOL /*Subpool*/, uint32_t /*Code*/, rrxMSG_INSERTS /*Inserts*/, uint32_t /*Destination*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsGetMessage(uint32_t /*Code*/, uint32_t /*Options*/, rrxMSG_INSERTS /*Inserts*/, char */*pBuffer*/, uint32_t /*Length*/) { return xcsRC_SYSTEM_ERROR; }
void xcsDisplayCopyright(void) {}
void xcsBuildDumpPtr(xcsDUMPPTR */*pArea*/, const char */*pTitle*/, const void */*pData*/, uint32_t /*Length*/) {}
uint32_t xcsPRDC(uint32_t /*Component*/, uint32_t /*Function*/, uint32_t /*Probe*/, uint32_t /*Code*/, rrxMSG_INSERTS /*Inserts*/, const xcsDUMPPTR */*pAreas*/, uint32_t /*AreaCount*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t zutDoPRDCOnCSError(uint32_t /*Code*/, uint32_t /*Component*/, uint32_t /*Function*/, uint32_t /*Probe*/, uint32_t /*Options*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsQueryCCSIDType(uint32_t /*CCSID*/, uint32_t /*Kind*/*) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsCCSIDCompatible(uint32_t /*FromCCSID*/, uint32_t /*ToCCSID*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsConvertString(uint32_t /*FromCCSID*/, uint32_t /*ToCCSID*/, const void */*pIn*/, uint32_t /*InLength*/, void */*pOut*/, uint32_t */*pOutLength*/, uint32_t /*Options*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsQueryTime(xcsTIME */*pTime*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsQueryDateTime(uint32_t /*Options*/, char */*pDate*/, char */*pTime*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsQueryPutDateTime(char */*pDate*/, char */*pTime*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsCtime(int64_t /*Seconds*/, char */*pBuffer*/, uint32_t /*Length*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsGetUniqueTag(void */*pTag*/, HSUBPOOL /*Subpool*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsSleep(uint32_t /*Seconds*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsUSleep(uint32_t /*Microseconds*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsCheckPointer(const void */*p*/, uint32_t /*Length*/, uint32_t /*Mode*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t xcsRegisterAsySigHandler(int32_t /*Signal*/, uint32_t /*Options*/) { return xcsRC_SYSTEM_ERROR; }
const char * xcsStrerror(int32_t /*Errno*/, char */*pBuffer*/, uint32_t /*Length*/) { return nullptr; }
struct passwd * xcsGetpwnam(const char */*pName*/) { return nullptr; }
struct group * xcsGetgrgid(gid_t /*Gid*/) { return nullptr; }
struct group * xcsGetgrnam(const char */*pName*/) { return nullptr; }
void xcsEndgrent(void) {}
int32_t xugGetOpt(int32_t /*argc*/, char *const */*argv*/, const char */*pOptString*/, xugOPTSTATE */*pState*/) { return -1; }
uint32_t kvzSubpoolForQM(const char */*pQMName*/, HSUBPOOL */*pSubpool*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t kvzQMNameOfSubpool(HSUBPOOL /*Subpool*/, char */*pBuffer*/, uint32_t /*Length*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t kvzQMDataPath(const char */*pQMName*/, char */*pBuffer*/, uint32_t /*Length*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t kvzSetQMEnding(const char */*pQMName*/, uint32_t /*Ending*/) { return xcsRC_SYSTEM_ERROR; }
uint32_t kvzRemoveQMSharedMem(const char */*pQMName*/) { return xcsRC_SYSTEM_ERROR; }

}  // extern "C"
