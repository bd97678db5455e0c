// Entry points not yet done: each fails with a class 0x20 code.
#include "platform/cs/internal.h"

namespace zvo::cs {
}  // namespace zvo::cs

extern "C" {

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
uint32_t kvzRemoveQMSharedMem(const char */*pQMName*/) { return xcsRC_SYSTEM_ERROR; }

}  // extern "C"
