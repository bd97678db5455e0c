/* The command-script processor: reading command scripts, the scanner and
   parser that turn one command into a structured command message, running
   it through the command processors, the replies as text, report output and
   syntax help.

   Sections belong to their areas; each area edits only its own section and
   appends new ones at the end. */
#ifndef ZVO_SCRIPT_H
#define ZVO_SCRIPT_H

#include <setjmp.h>
#include <stdio.h>

#include "zvo/base.h"
#include "zvo/cs.h"

ZVO_EXTERN_C_BEGIN

/* The command context and the command header are the command processors'
   (zvo/command.h); the script processor only passes them on. */
typedef struct pcmCOMMAND_CONTEXT pcmCOMMAND_CONTEXT;

/* ======================================================================
   The script environment block: what the calling program hands the runner.
   ====================================================================== */
#define uscENV_STRUC_ID "uENV"
#define uscENV_VERSION_1 1

/* Flags */
#define uscENV_NO_ECHO     0x1u /* input lines are not echoed */
#define uscENV_VERIFY      0x2u /* parse only: no connection, nothing is run */
#define uscENV_TEXT_TARGET 0x4u /* indirect mode sends plain text */

/* Script return codes (ReturnCode) */
#define uscRC_OK     0
#define uscRC_FAILED 10 /* some command failed or did not parse */
#define uscRC_SEVERE 20 /* the run could not start, or a reply could not be read */

typedef struct uscENV {
  char StrucId[4];    /* "uENV" */
  int32_t Version;    /* 1 */
  uint32_t Flags;     /* uscENV_* */
#if !ZVO_ILP32
  uint32_t Reserved1; /* explicit alignment of the streams */
#endif
  FILE *pOutput;      /* report stream, or null */
  FILE *pInput;       /* command input */
  char QMName[48];    /* NUL terminated when shorter; empty or blank: the default */
  int32_t CommandCount;
  int32_t WaitInterval; /* 0 direct mode; else indirect, milliseconds per reply */
  int32_t hCommandQ;    /* -1 not open */
  int32_t hReplyQ;      /* -1 not open */
  int32_t ReturnCode;   /* uscRC_* */
  int32_t ContinueFlag; /* 1 while commands are read */
#if !ZVO_ILP32
  uint32_t Reserved2;   /* the 64-bit block keeps its tail padding explicit */
#endif
} uscENV;
ZVO_ASSERT_SIZE32(uscENV, 92);
ZVO_ASSERT_OFFSET(uscENV, Flags, 8);
ZVO_ASSERT_OFFSET32(uscENV, pOutput, 12);
ZVO_ASSERT_OFFSET32(uscENV, pInput, 16);
ZVO_ASSERT_OFFSET32(uscENV, QMName, 20);
ZVO_ASSERT_OFFSET32(uscENV, CommandCount, 68);
ZVO_ASSERT_OFFSET32(uscENV, WaitInterval, 72);
ZVO_ASSERT_OFFSET32(uscENV, hCommandQ, 76);
ZVO_ASSERT_OFFSET32(uscENV, hReplyQ, 80);
ZVO_ASSERT_OFFSET32(uscENV, ReturnCode, 84);
ZVO_ASSERT_OFFSET32(uscENV, ContinueFlag, 88);

/* ======================================================================
   The parser: one command text into one structured command message.
   ====================================================================== */

/* What a failed parse hands back: how far the text was read and which
   verb, object type and channel type had been recognised. */
typedef struct uscSYNTAX_INFO {
  int32_t err_length;
  int32_t err_cmd_name;     /* 0 none, 1 DELETE .. 14 END */
  int32_t err_type_name;    /* 0 none, 1 .. 15 */
  int32_t err_type_channel; /* 0 none, 1 SDR .. 8 CLUSRCVR */
} uscSYNTAX_INFO;
ZVO_ASSERT_SIZE(uscSYNTAX_INFO, 16);

/* Size of the caller's message buffer and of the parser's optional area. */
#define uscCOMMAND_BUFFER_SIZE 16384
#define uscOPT_AREA_SIZE       13312

/* Parse reasons (catalogue message numbers in the low 16 bits) */
#define uscRSN_SYNTAX            0x8405u /* the command does not match the grammar */
#define uscRSN_TOO_MANY          0x8410u /* too many parameters, selectors, or the area is full */
#define uscRSN_REPEATED          0x8411u /* a parameter or selector given twice */
#define uscRSN_RANGE             0x8412u /* an integer outside its range */
#define uscRSN_LENGTH            0x8413u /* an empty or over-long string, or an empty list item */
#define uscRSN_NO_XMITQ          0x8421u /* DEFINE CHANNEL of a sender or server without XMITQ */
#define uscRSN_QTYPE_REPEATED    0x8428u /* the queue type given twice */
#define uscRSN_LIST_TOO_LONG     0x8554u /* more list items than allowed */
#define uscRSN_LIST_ITEM_TOO_LONG 0x8555u /* a list item longer than allowed */
#define uscRSN_NO_MEMORY         0x20008103u
#define uscRSN_DAMAGED_MEMORY    0x20008101u

ZVO_API uint32_t uscParse(char *pText, void *pBuffer, int32_t *pLength, uscSYNTAX_INFO *pInfo);
ZVO_API void yyerror(const char *pMessage);
ZVO_API char *handleString(const char *pText);
ZVO_API char *handleQString(const char *pText);

/* Parameter builders: 0 done, 1 refused (the reason in the parse state). */
ZVO_API int32_t AddIntParm(int32_t Id, int32_t Value, int32_t Min, int32_t Max);
ZVO_API int32_t AddReqIntParm(int32_t Id, int32_t Value, int32_t Slot, int32_t Min, int32_t Max);
ZVO_API int32_t AddStrParm(int32_t Id, const char *pString, int32_t MaxLength);
ZVO_API int32_t AddReqStrParm(int32_t Id, const char *pString, int32_t MaxLength, int32_t Slot);
ZVO_API int32_t AddListIntParm(int32_t Id);
ZVO_API int32_t AddDspAttrs(int32_t Command, int32_t ListId);
ZVO_API int32_t AddStrList(const char *pItem);
ZVO_API int32_t AddStrZList(void);
ZVO_API int32_t AddStrListParm(int32_t Id, void *pList, int32_t MaxItemLength);
ZVO_API int32_t AddStrListMaxParm(int32_t Id, void *pList, int32_t MaxItemLength, int32_t MaxCount);

/* Object builders: the name and the command code once the attributes are read. */
ZVO_API int32_t AddDefQAttrs(int32_t QType, const char *pName);
ZVO_API int32_t AddAltQAttrs(int32_t QType, const char *pName);
ZVO_API int32_t AddDefProAttrs(const char *pName);
ZVO_API int32_t AddAltProAttrs(const char *pName);
ZVO_API int32_t AddNlAttrs(const char *pName);
ZVO_API int32_t AddDefChlAttrs(const char *pName);
ZVO_API int32_t AddAltChlAttrs(const char *pName);

/* The parser's own memory, freed as a whole at the end of every parse. */
ZVO_API void *upyMalloc(uint32_t Size);
ZVO_API int32_t upyFree(void);

/* ======================================================================
   The script runner
   ====================================================================== */
/* Exported for the calling program: the jump point through which handler
   ends a waiting read, and the switch that makes a failed read the end of
   the input. */
extern ZVO_API jmp_buf our_buffer;
extern ZVO_API int fBroken;

/* 0, the first nonzero command result, or the failure that stopped the run. */
ZVO_API uint32_t uscRunScript(uscENV *pEnv);
/* 0 done; in a script 8 not parsed, 4 failed (outside a script 3008 and
   the reason). */
ZVO_API int32_t uscRunCommand(pcmCOMMAND_CONTEXT *pContext, char *pText);
ZVO_API uint32_t uscRunIt(pcmCOMMAND_CONTEXT *pContext, int32_t Length);
ZVO_API int32_t uscGetCommand(uscENV *pEnv, char **ppCommand);
ZVO_API uint32_t uscReadData(uscENV *pEnv, int32_t PreviousState, char *pLine, int32_t Size);
ZVO_API void handler(int Signal);
ZVO_API int32_t uscParseInit(void);
ZVO_API void uscParseTerm(void);
ZVO_API void pcmFillInQMgrName(pcmCOMMAND_CONTEXT *pContext);

/* ======================================================================
   Replies as text
   ====================================================================== */
ZVO_API void uscReply(pcmCOMMAND_CONTEXT *pContext, int32_t *pCompCode, int32_t *pReason);
ZVO_API int32_t uscPostReply(pcmCOMMAND_CONTEXT *pContext);
ZVO_API void uscConvertBadReturn(pcmCOMMAND_CONTEXT *pContext, char *pText);

/* ======================================================================
   Report output and catalogue messages
   ====================================================================== */
ZVO_API uint32_t uscCreateStdoutFile(FILE **ppStream, const char *pPath);
ZVO_API uint32_t uscFlushStdoutFile(FILE *pStream);
ZVO_API uint32_t uscCloseStdoutFile(FILE *pStream);
ZVO_API void uscWriteReport(FILE *pStream, const char *pText);
ZVO_API int32_t uscWriteMessage(FILE *pStream, uint32_t Code, rrxMSG_INSERTS *pInserts, uint32_t FormatFlag);
ZVO_API uint32_t uscGetMessage(uint32_t Code, rrxMSG_INSERTS *pInserts, uint32_t FormatFlag, char *pBuffer);
ZVO_API uint32_t pcmSortOutSyntaxErrorMessage(rrxMSG_INSERTS *pInserts, uint32_t Unused, const char *pText,
                                              int32_t ErrorOffset, char *pBuffer);

/* ======================================================================
   Syntax help
   ====================================================================== */
ZVO_API void uscReturnSyntaxText(pcmCOMMAND_CONTEXT *pContext, const uscSYNTAX_INFO *pInfo);
/* The help writers: each writes its text and a terminator at pOut (the
   longest needs some 2000 bytes) and returns the text's length. */
ZVO_API int32_t CommandWrong(char *pOut);
ZVO_API int32_t TypeDeleteWrong(char *pOut);
ZVO_API int32_t TypeDeleteProcessWrong(char *pOut);
ZVO_API int32_t TypeDeleteQaliasWrong(char *pOut);
ZVO_API int32_t TypeDeleteQremoteWrong(char *pOut);
ZVO_API int32_t TypeDeleteQlocalWrong(char *pOut);
ZVO_API int32_t TypeDeleteChannelWrong(char *pOut);
ZVO_API int32_t TypeDeleteNamelistWrong(char *pOut);
ZVO_API int32_t TypeDefineWrong(char *pOut);
ZVO_API int32_t TypeDefineProcessWrong(char *pOut);
ZVO_API int32_t TypeDefineQAliasWrong(char *pOut);
ZVO_API int32_t TypeDefineQModelWrong(char *pOut);
ZVO_API int32_t TypeDefineQRemoteWrong(char *pOut);
ZVO_API int32_t TypeDefineQLocalWrong(char *pOut);
ZVO_API int32_t TypeDefineNamelistWrong(char *pOut);
ZVO_API int32_t TypeAlterWrong(char *pOut);
ZVO_API int32_t TypeAlterQmgrWrong(char *pOut);
ZVO_API int32_t TypeAlterProcessWrong(char *pOut);
ZVO_API int32_t TypeAlterQAliasWrong(char *pOut);
ZVO_API int32_t TypeAlterQModelWrong(char *pOut);
ZVO_API int32_t TypeAlterQRemoteWrong(char *pOut);
ZVO_API int32_t TypeAlterQLocalWrong(char *pOut);
ZVO_API int32_t TypeAlterNamelistWrong(char *pOut);
ZVO_API int32_t TypeClearWrong(char *pOut);
ZVO_API int32_t TypeClearQlocalWrong(char *pOut);
ZVO_API int32_t TypePingWrong(char *pOut);
ZVO_API int32_t TypePingQmgrWrong(char *pOut);
ZVO_API int32_t TypePingChannelWrong(char *pOut);
ZVO_API int32_t TypeStartWrong(char *pOut);
ZVO_API int32_t TypeStartChannelWrong(char *pOut);
ZVO_API int32_t TypeStartChinitWrong(char *pOut);
ZVO_API int32_t TypeStartListenerWrong(char *pOut);
ZVO_API int32_t TypeResetWrong(char *pOut);
ZVO_API int32_t TypeResetChannelWrong(char *pOut);
ZVO_API int32_t TypeResetClusterWrong(char *pOut);
ZVO_API int32_t TypeStopWrong(char *pOut);
ZVO_API int32_t TypeStopChannelWrong(char *pOut);
ZVO_API int32_t TypeDisplayWrong(char *pOut);
ZVO_API int32_t TypeDisplayQMgrWrong(char *pOut);
ZVO_API int32_t TypeDisplayProcessWrong(char *pOut);
ZVO_API int32_t TypeDisplayQAliasWrong(char *pOut);
ZVO_API int32_t TypeDisplayQModelWrong(char *pOut);
ZVO_API int32_t TypeDisplayQRemoteWrong(char *pOut);
ZVO_API int32_t TypeDisplayQlocalWrong(char *pOut);
ZVO_API int32_t TypeDisplayQueueWrong(char *pOut);
ZVO_API int32_t TypeDisplayChannelWrong(char *pOut);
ZVO_API int32_t TypeDisplayQClusterWrong(char *pOut);
ZVO_API int32_t TypeDisplayChstatusWrong(char *pOut);
ZVO_API int32_t TypeDisplayClusQMgrWrong(char *pOut);
ZVO_API int32_t TypeDisplayNamelistWrong(char *pOut);
ZVO_API int32_t TypeResolveWrong(char *pOut);
ZVO_API int32_t TypeResolveChannelWrong(char *pOut);
ZVO_API int32_t TypeJoinWrong(char *pOut);
ZVO_API int32_t TypeLeaveWrong(char *pOut);
ZVO_API int32_t TypeRefreshWrong(char *pOut);
ZVO_API int32_t TypeRefreshClusterWrong(char *pOut);
ZVO_API int32_t TypeRefreshSecurityWrong(char *pOut);
ZVO_API int32_t TypeEndWrong(char *pOut);
ZVO_API int32_t TypeAlterChannelWrong(char *pOut);
ZVO_API int32_t TypeAlterChannelSdrWrong(char *pOut);
ZVO_API int32_t TypeAlterChannelSvrWrong(char *pOut);
ZVO_API int32_t TypeAlterChannelRcvrWrong(char *pOut);
ZVO_API int32_t TypeAlterChannelRqstrWrong(char *pOut);
ZVO_API int32_t TypeAlterChannelClntconnWrong(char *pOut);
ZVO_API int32_t TypeAlterChannelSvrconnWrong(char *pOut);
ZVO_API int32_t TypeAlterChannelClusSdrWrong(char *pOut);
ZVO_API int32_t TypeAlterChannelClusRcvrWrong(char *pOut);
ZVO_API int32_t TypeDefineChannelWrong(char *pOut);
ZVO_API int32_t TypeDefineChannelSdrWrong(char *pOut);
ZVO_API int32_t TypeDefineChannelSvrWrong(char *pOut);
ZVO_API int32_t TypeDefineChannelRcvrWrong(char *pOut);
ZVO_API int32_t TypeDefineChannelRqstrWrong(char *pOut);
ZVO_API int32_t TypeDefineChannelClntconnWrong(char *pOut);
ZVO_API int32_t TypeDefineChannelSvrconnWrong(char *pOut);
ZVO_API int32_t TypeDefineChannelClusSdrWrong(char *pOut);
ZVO_API int32_t TypeDefineChannelClusRcvrWrong(char *pOut);
/* A value word of the catalogue, fetched without inserts. */
ZVO_API uint32_t GetTranslatedText(uint32_t Code, char *pBuffer, uint32_t Length);
/* Appends the closing characters and makes the text Width - 1 long. */
ZVO_API void addCharsandPad(char *pBuffer, const char *pClosing, int32_t Width);
/* Breaks a text longer than 80 characters at every 80th position. */
ZVO_API int32_t FormatString(char *pText);

/* ======================================================================
   Indirect mode: commands run by another queue manager's command server
   ====================================================================== */
#define pcmPI_ESCAPE_TYPE 1017
#define pcmPI_ESCAPE_TEXT 3014
#define pcmET_TEXT 1
ZVO_API uint32_t uscOpenEsc(pcmCOMMAND_CONTEXT *pContext);
ZVO_API int32_t uscCloseEsc(pcmCOMMAND_CONTEXT *pContext);
ZVO_API int32_t uscSendEscape(pcmCOMMAND_CONTEXT *pContext, const char *pText);
ZVO_API int32_t uscSendNembCmd(pcmCOMMAND_CONTEXT *pContext, const char *pText);
ZVO_API uint32_t uscReportEscapeReply(pcmCOMMAND_CONTEXT *pContext, uint32_t Late);
ZVO_API int32_t uscReportNembReply(pcmCOMMAND_CONTEXT *pContext, uint32_t Late);
ZVO_API int32_t uscTidyUpReplyQ(pcmCOMMAND_CONTEXT *pContext);
ZVO_API void uscSendEscapeReply(pcmCOMMAND_CONTEXT *pContext, int32_t *pCompCode, int32_t *pReason);

ZVO_EXTERN_C_END

#endif
