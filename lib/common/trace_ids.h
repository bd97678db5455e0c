// Every traced function of the library with its number, one list per
// trace component. The number is the function's part of its trace
// identifier (zvo::traceId) and of the failure records and owned blocks it
// makes; the name is what the trace, the dumps and the failure records show
// for that number. A number belongs to one function only: a new function
// takes a free number here, never one that is already listed.
//
// X(name, number): name is the function's own name.
#pragma once

#include <cstdint>
#include <span>

#include "zvo/trace.h"

// Communications: conversations, transports, the listener.
#define ZVO_TRACE_FUNCTIONS_8(X) \
  X(ccxAllocMem, 0)              \
  X(ccxFreeMem, 1)               \
  X(ccxFreeConv, 6)              \
  X(ccxSend, 7)                  \
  X(ccxReceive, 8)               \
  X(cciAllocMem, 98)             \
  X(cciFreeMem, 99)              \
  X(cciLoadLibrary, 100)         \
  X(ccxAllocConv, 120)           \
  X(ccxAcceptConv, 121)          \
  X(ccxNetworkInit, 122)         \
  X(ccxSetTimeOut, 123)          \
  X(ccxSetOptions, 124)          \
  X(ccxSetTraceIdentifier, 125)  \
  X(ccxCheckSocketNumber, 126)   \
  X(cciReportError, 127)         \
  X(cciResponderThread, 128)     \
  X(ccxResponder, 129)           \
  X(ccxStartListener, 130)       \
  X(ccxListenConv, 131)          \
  X(ccxGiveConv, 132)            \
  X(ccxGetHostId, 133)           \
  X(ccxCheckComms, 134)          \
  X(ccxCheckConfig, 135)         \
  X(cciCommsTrace, 136)          \
  X(FapTrace, 137)               \
  X(cciCommLibrarySetName, 138)  \
  X(cciFreeLibrary, 139)         \
  X(ccxQueryListeners, 140)      \
  X(GetListenerInfo, 141)        \
  X(ccxHandleSIGPIPE, 165)       \
  X(ccxUnHandleSIGPIPE, 209)

// Commands and scripts: the command processors and their frame (1 to 93,
// 120 on), the script runner (63, 100 to 117).
#define ZVO_TRACE_FUNCTIONS_19(X)      \
  X(pcmHandleReasonCodeError, 1)       \
  X(pcmHandlePutError, 2)              \
  X(pcmUnpackMsgParms, 5)              \
  X(pcmBuildMsgParms, 6)               \
  X(pcmChangeQueueManager, 7)          \
  X(pcmInquireQueueManager, 8)         \
  X(pcmChangeProcess, 9)               \
  X(pcmCopyProcess, 10)                \
  X(pcmCreateProcess, 11)              \
  X(pcmDeleteProcess, 12)              \
  X(pcmInquireProcess, 13)             \
  X(pcmChangeQ, 14)                    \
  X(pcmClearQ, 15)                     \
  X(pcmCopyQ, 16)                      \
  X(pcmCreateQ, 17)                    \
  X(pcmDeleteQ, 18)                    \
  X(pcmInquireQ, 19)                   \
  X(pcmResetQStats, 23)                \
  X(pcmInquireQNames, 24)              \
  X(pcmInquireProcessNames, 25)        \
  X(pcmInquireChannelNames, 26)        \
  X(pcmChangeChannel, 27)              \
  X(pcmCopyChannel, 28)                \
  X(pcmCreateChannel, 29)              \
  X(pcmDeleteChannel, 30)              \
  X(pcmInquireChannel, 31)             \
  X(pcmPingQueueManager, 32)           \
  X(pcmResetChannel, 33)               \
  X(pcmStartChannel, 34)               \
  X(pcmStopChannel, 35)                \
  X(pcmStartChannelInit, 36)           \
  X(pcmStartListener, 37)              \
  X(pcmUnpackIntList, 38)              \
  X(pcmSendNonDataReplyMsg, 40)        \
  X(pcmPingChannel, 41)                \
  X(pcmChlDefUpd, 43)                  \
  X(pcmMapChannelReason, 44)           \
  X(pcmCheckChannelCmdAut, 45)         \
  X(pcmResolveChannel, 46)             \
  X(pcmCheckQualifiedName, 47)         \
  X(pcmSendReplyMsg, 48)               \
  X(pcmEscape, 49)                     \
  X(pcmInquireCommandSupport, 51)      \
  X(pcmInquireChannelStatus, 52)       \
  X(pcmStartCommandServer, 54)         \
  X(pcmSPIStrCmdSvr, 55)               \
  X(pcmSendNonDataReplyMsgString, 56)  \
  X(pcmInquireChannelExits, 57)        \
  X(uscReply, 63)                      \
  X(pcmDeleteNamelist, 75)             \
  X(pcmInquireNamelist, 76)            \
  X(pcmInquireChannelKelvane, 77)      \
  X(pcmInquireNamelistNames, 78)       \
  X(pcmCreateNamelist, 79)             \
  X(pcmChangeNamelist, 80)             \
  X(pcmCopyNamelist, 81)               \
  X(pcmInquireClusterQueueManager, 82) \
  X(pcmRefreshSecurity, 93)            \
  X(uscRunScript, 100)                 \
  X(uscRunCommand, 101)                \
  X(uscRunIt, 102)                     \
  X(uscGetCommand, 103)                \
  X(uscReadData, 104)                  \
  X(pcmFillInQMgrName, 105)            \
  X(uscParse, 106)                     \
  X(uscPostReply, 107)                 \
  X(uscConvertBadReturn, 108)          \
  X(uscReturnSyntaxText, 109)          \
  X(uscOpenEsc, 110)                   \
  X(uscCloseEsc, 111)                  \
  X(uscSendEscape, 112)                \
  X(uscSendNembCmd, 113)               \
  X(uscReportEscapeReply, 114)         \
  X(uscReportNembReply, 115)           \
  X(uscTidyUpReplyQ, 116)              \
  X(uscSendEscapeReply, 117)           \
  X(pcmResumeQmgrCluster, 120)         \
  X(pcmSuspendQmgrCluster, 121)        \
  X(pcmRefreshCluster, 122)            \
  X(pcmResetCluster, 123)              \
  X(pcmGetObjectData, 124)             \
  X(pcmFindClusterNames, 125)          \
  X(pcmFindChlType, 126)               \
  X(pcmGetClusterNameListNames, 127)   \
  X(pcmFillInUUID, 128)                \
  X(pcmFillInClusterQType, 129)        \
  X(pcmFillInClusterChannelType, 130)  \
  X(pcmSendDataToRepository, 131)      \
  X(pcmNotifyRepository, 132)          \
  X(pcmBuildDeleteReposChannel, 133)   \
  X(pcmDisplayClusQ, 134)              \
  X(pcmDisplayClusQmgr, 135)

// Channels and the cluster cache: definitions, sync records, the status
// table and channel control (1 to 86, 300 to 366, 421), message moving and
// sessions (32 to 162, 349, 350, 430 to 479), the control pipe (70 to
// 79), the cluster cache (244 to 296) and the frame (42 to 44, 397 to
// 442).
#define ZVO_TRACE_FUNCTIONS_20(X)    \
  X(rrxCloseChannelDef, 1)           \
  X(rrxReadChannelDef, 2)            \
  X(rrxWriteChannelDef, 3)           \
  X(rrxGetNextChannelDef, 4)         \
  X(rrxDeleteChannel, 5)             \
  X(rrxStartChannel, 6)              \
  X(rrxStopChannel, 8)               \
  X(rrxOpenSync, 20)                 \
  X(rrxCloseSync, 21)                \
  X(rrxWriteSync, 22)                \
  X(rrxReadSync, 23)                 \
  X(rrxGetFirstChannelDef, 24)       \
  X(rriAddStatusEntry, 27)           \
  X(rriDeleteStatusEntry, 28)        \
  X(rriSendData, 32)                 \
  X(rriReceiveData, 33)              \
  X(rriAddMessage, 37)               \
  X(rriAddDLQMessage, 38)            \
  X(rriConvert, 39)                  \
  X(rriDeleteSync, 41)               \
  X(rrxReportError, 42)              \
  X(rriCommsError, 43)               \
  X(cccUpper, 44)                    \
  X(rriDeleteChannelDef, 45)         \
  X(rriConfirm, 48)                  \
  X(rriConfirmAccept, 49)            \
  X(rriCommit, 50)                   \
  X(rriRollback, 51)                 \
  X(rriCheckSync, 52)                \
  X(rriAccessSync, 53)               \
  X(rriResyncChannel, 54)            \
  X(riiCheckChannels, 58)            \
  X(rriReleaseQMResources, 61)       \
  X(rriStartChannel, 62)             \
  X(rriWriteChannelCommand, 64)      \
  X(rriReadChannelCommand, 65)       \
  X(cccJobMonitor, 70)               \
  X(cccJobKill, 71)                  \
  X(cccProcessConnect, 72)           \
  X(cccProcessDisconnect, 73)        \
  X(cccProcessSend, 74)              \
  X(cccProcessReceive, 75)           \
  X(readn, 76)                       \
  X(writen, 77)                      \
  X(cccDebugOptions, 78)             \
  X(rriDebugProcess, 79)             \
  X(raiSaveData, 84)                 \
  X(raiRestoreData, 85)              \
  X(rriEvent, 86)                    \
  X(rriIsQtheDlq, 102)               \
  X(rriRealChlFromTemplate, 108)     \
  X(rriConvertMsgHdrs, 122)          \
  X(rriFreeQueueArray, 132)          \
  X(rrxQueryQMName, 133)             \
  X(rriKVIServer, 134)               \
  X(rriInitDistList, 144)            \
  X(rriExpandMsgList, 145)           \
  X(rriAddMessageList, 146)          \
  X(rriAddMessageListErr, 147)       \
  X(rriAddDLQMessageList, 148)       \
  X(rriStartSendThread2, 160)        \
  X(rriStartRecvThread2, 161)        \
  X(rriWaitSecondary, 162)           \
  X(rfiCallWLMsafe, 244)             \
  X(rfiCheckMsgBuffer, 245)          \
  X(rfxCallWLM, 246)                 \
  X(rfiCallWLMfast, 247)             \
  X(rfiInitWLM, 248)                 \
  X(rfiHardenCache, 249)             \
  X(rfiHardenObject, 250)            \
  X(rfiMakeSharedWLMParmBlock, 251)  \
  X(rfiMakePrivateWLMParmBlock, 252) \
  X(rfiRestoreCache, 253)            \
  X(rfiRestoreObject, 254)           \
  X(rfxOwnCache, 255)                \
  X(rfxAddCLQ, 256)                  \
  X(rfxAddCLQMGR, 257)               \
  X(rfxAddCLSUB, 258)                \
  X(rfxDeleteCLQ, 259)               \
  X(rfxDeleteCLQMGR, 260)            \
  X(rfxChooseQ, 261)                 \
  X(rfxChooseQMGR, 262)              \
  X(rfxChooseReposQMGR, 263)         \
  X(rfxConnectCache, 264)            \
  X(rfiChooseOne, 265)               \
  X(rfiAllocCacheArea, 266)          \
  X(rfiFreeCacheArea, 267)           \
  X(rfxRegister, 268)                \
  X(rfxDeregister, 269)              \
  X(rfxCheckRegister, 270)           \
  X(rfxDisconnectCache, 271)         \
  X(rfxQueryCLQ, 272)                \
  X(rfxQueryCLQMGR, 273)             \
  X(rfxQueryQCLQMGR, 274)            \
  X(rfxFixupWLMParms, 275)           \
  X(rfxQueryCLSUB, 276)              \
  X(rfxEnumCLQ, 277)                 \
  X(rfxDeleteCLSUB, 278)             \
  X(rfxMatchQuery, 279)              \
  X(rfxTermCache, 280)               \
  X(rfxWriteRecord, 281)             \
  X(rfxReadRecord, 282)              \
  X(rfxEnlargeRegistration, 283)     \
  X(rfdRepository, 284)              \
  X(rfxEnumCLQMGR, 285)              \
  X(rfxEnumCLSUB, 286)               \
  X(rfiRegisterObject, 290)          \
  X(RemoveFreeChain, 296)            \
  X(rrxOpenChannelDef, 300)          \
  X(rriGetChannelDef, 301)           \
  X(rriCopyChannelExits, 302)        \
  X(rrxValidateChannel, 303)         \
  X(ConvertChannel, 304)             \
  X(rrxAccessStatusTable, 310)       \
  X(rrxReleaseStatusTable, 311)      \
  X(rrxAccessStatusEntry, 312)       \
  X(rrxQueryStatusEntry, 313)        \
  X(rrxGetNextStatusEntry, 314)      \
  X(rrxReleaseStatusEntry, 315)      \
  X(rriUpdateCacheChannel, 320)      \
  X(rriCacheStatus, 321)             \
  X(rriAccessInitEntry, 322)         \
  X(rriCheckInitiators, 323)         \
  X(rriCheckXmitQueue, 324)          \
  X(rriStopChannel, 330)             \
  X(rriAdoptMCA, 331)                \
  X(rriSaveChannelStatus, 332)       \
  X(rrxRestoreChannelStatus, 333)    \
  X(TellListener, 334)               \
  X(riiTriggerMessage, 336)          \
  X(riiCompletionMessage, 337)       \
  X(rrxStartChannelInitiator, 338)   \
  X(rrxResolveChannel, 339)          \
  X(rrxResetChannel, 340)            \
  X(rrxPingChannel, 341)             \
  X(rrxRestoreOneChannelStatus, 342) \
  X(CallExit, 349)                   \
  X(CallChadExit, 350)               \
  X(ConvertSyncRecord, 365)          \
  X(MigrateSyncQMsg, 366)            \
  X(cccAllocWork, 397)               \
  X(cccFreeWork, 398)                \
  X(cccGetMem, 399)                  \
  X(cccFreeMemOwner, 400)            \
  X(cccWaitChannelThreads, 401)      \
  X(ccxParseIni, 402)                \
  X(cciTcpParseIni, 403)             \
  X(cciLu62ParseIni, 404)            \
  X(cccGetConfig, 405)               \
  X(cciGetConfigCallback, 406)       \
  X(cciParseListenerParms, 407)      \
  X(ParseList, 408)                  \
  X(cccJobStart, 410)                \
  X(cccJobEnd, 411)                  \
  X(cccExitHandler, 412)             \
  X(GetPipeName, 413)                \
  X(rrxStopAllChannels, 421)         \
  X(rriInitSess, 430)                \
  X(rriAcceptSess, 431)              \
  X(rriFreeSess, 432)                \
  X(rriWriteCompMsg, 433)            \
  X(rriCallerEntry, 434)             \
  X(rriCallerThread, 435)            \
  X(rrxResponder, 436)               \
  X(rriInitSecurity, 437)            \
  X(rriAcceptSecurity, 438)          \
  X(rriDumpComms, 439)               \
  X(rrxError, 440)                   \
  X(GetKey, 441)                     \
  X(cccLower, 442)                   \
  X(rriParseExits, 470)              \
  X(rriInitExits, 471)               \
  X(rriTermExits, 472)               \
  X(rriCallSndExit, 473)             \
  X(rriCallRcvExit, 474)             \
  X(rriCallMsgExit, 475)             \
  X(rriCallMsgRetryExit, 476)        \
  X(rriInitChadExit, 477)            \
  X(rriCallChadExit, 478)            \
  X(rriTermChadExit, 479)

// The numbers by function name, one namespace per component:
// zvo::fn20::rrxReportError is 42. Never brought in with a using-directive,
// as the names are those of the functions themselves.
#define ZVO_TRACE_ENUMERATOR(name, number) name = number,
namespace zvo::fn8 {
// Each X(name, number) line of the list becomes an enumerator, so X(ccxSend, 7) turns into ccxSend
// = 7. The enum is unscoped: zvo::fn8::ccxAllocMem is reached without naming Function and converts
// to uint32_t by itself, which is how ccxAllocMem passes it to traceId. A name listed twice fails
// to compile here, but two names with the same number do not, as an enum accepts equal values; the
// static_assert in trace_ids.cpp stops those.
enum Function : uint32_t { ZVO_TRACE_FUNCTIONS_8(ZVO_TRACE_ENUMERATOR) };
// The trace identifier of a function of the component.
constexpr uint32_t id(Function f) { return xtrFUNCTION_ID(8, f); }
}  // namespace zvo::fn8
namespace zvo::fn19 {
// Being a type of its own, this enum keeps the components apart. fn19::id(fn19::uscParse)
// compiles, while fn19::id(106) and fn19::id(fn8::ccxSend) do not, since neither an integer nor
// another enum converts to Function. traceId has no such check: it takes two plain uint32_t values
// and builds an identifier from a mismatched pair just as readily.
enum Function : uint32_t { ZVO_TRACE_FUNCTIONS_19(ZVO_TRACE_ENUMERATOR) };
// The trace identifier of a function of the component.
constexpr uint32_t id(Function f) { return xtrFUNCTION_ID(19, f); }
}  // namespace zvo::fn19
namespace zvo::fn20 {
// The enumerators share their spelling with functions, so the qualified form is needed where both
// are visible: plain rrxError is the function that comms_buffers.cpp calls, zvo::fn20::rrxError is
// the value 440. The values have gaps, for instance 6 is followed by 8 and 366 by 397, so a loop
// over the range meets numbers that have no name. Entries may be listed in any order, as each
// gives its value explicitly and the uniqueness check compares every pair.
enum Function : uint32_t { ZVO_TRACE_FUNCTIONS_20(ZVO_TRACE_ENUMERATOR) };
// The trace identifier of a function of the component.
constexpr uint32_t id(Function f) { return xtrFUNCTION_ID(20, f); }
}  // namespace zvo::fn20
#undef ZVO_TRACE_ENUMERATOR

namespace zvo::trace_ids {

// The component number stands in several places that must agree: here, as the literal 8 in
// fn8::id, and beside kNames8 in the kComponents table. fn8::id builds identifiers from the
// literal while the names are registered under this constant, so changing one alone would register
// the names under a different component from the one in the identifiers.
inline constexpr uint32_t kComms = 8;
// Function numbers repeat from one component to the next, so a number means something only
// together with its component: 1 is ccxFreeMem under 8, pcmHandleReasonCodeError under 19 and
// rrxCloseChannelDef under 20. Code that stores or passes on a function number has to carry the
// component beside it, as the failure_record calls in comms_buffers.cpp do.
inline constexpr uint32_t kCommands = 19;
// Adding a component takes more than a constant like this one: it needs its list macro, an enum
// namespace with its id, a name table, a term in the static_assert and a row in kComponents.
// Without the row the code still compiles, but register_names never hands the names over; without
// the term, repeated numbers go unnoticed.
inline constexpr uint32_t kChannels = 20;

// One component with its names, as register_names walks them. The struct owns nothing: in the rows
// of kComponents the span points at a constexpr array in trace_ids.cpp with static storage, so an
// entry can be copied and its span kept. An instance built over a local array would dangle once
// that array is gone.
struct ComponentNames {
  // Goes to xtrRegisterFunctions as the first argument, ahead of the table and its size. It must
  // be the number that the same list's id function puts into identifiers. The struct can't check
  // that the two belong together: a row pairing kCommands with kNames20 would compile and register
  // the channel names under 19.
  uint32_t component;
  // Entries stand in the order of the list, and the position is not the function number: for
  // component 8, names[2] is ccxFreeConv with number 6. A lookup has to compare the Function
  // member instead of indexing. The length comes from the array type, so a function added to the
  // list macro is counted without another edit.
  std::span<const xtrFUNCTION_NAME> names;
};

// Every component's list, in the form the trace registers.
std::span<const ComponentNames> components();

// Gives the trace every list; done once, when the library is loaded.
void register_names();

namespace detail {
// Runs the registration as a side effect of static initialization. The variable below is inline,
// so a program holds one object however many sources include this header. Initialization order
// across sources isn't fixed, which does no harm as long as the name tables, kComponents and the
// done flag are constant-initialized. A table filled at run time, say a std::vector, could still
// be empty when this runs.
struct Registration {
  // The call also matters for linking: it makes an object that includes this header refer to
  // register_names, so a linker taking objects from a static library pulls in trace_ids.cpp with
  // its tables. A registration object placed in trace_ids.cpp alone could be left out when nothing
  // else referred to that source. A further call to register_names finds the flag set and returns
  // without touching the trace.
  Registration() { register_names(); }
};
// In every object that names a function through this header, so the
// names are there wherever the library's code is linked.
inline const Registration registration;
}  // namespace detail

}  // namespace zvo::trace_ids
