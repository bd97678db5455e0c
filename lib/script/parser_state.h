// The state the scanner, the grammar and the message builders share while
// one command is parsed. It is process-wide on purpose: one command is
// parsed at a time in a process, and every parse starts from a reset.
#pragma once

#include <cstdint>
#include <string>

#include "zvo/script.h"

namespace zvo::script {

// Tokens of the command language. Keyword tokens are numbered as the
// scanner's tables give them; a few carry a value in yylval.
namespace tk {
constexpr int End = 0;
constexpr int Open = 257;      // "("
constexpr int Close = 258;     // ")"
constexpr int Sep = 260;       // a run of separators
constexpr int Unknown = 287;   // a character (or word) no rule accepts
constexpr int Asterisk = 520;  // a lone "*" in the name state
constexpr int ApplType = 521;  // an application-type word (value in yylval)
constexpr int Number = 527;
constexpr int Name = 531;
constexpr int QString = 532;
constexpr int GenericName = 533;
constexpr int QGenericString = 534;

constexpr int END = 259, DELETE = 262, DEFINE = 263, DEF = 264, ALTER = 265, DISPLAY = 266, CLEAR = 267,
              PING = 268, START = 269, STOP = 270, RESET = 271, CHANNEL = 272, CHANNEL_P = 273, PROCESS = 274,
              QALIAS = 275, QLOCAL = 276, QMODEL = 277, QREMOTE = 278, QCLUSTER = 279, XMITQ = 280, LIKE = 281,
              DESCR = 282, APPLTYPE = 283, APPLICID = 284, USERDATA = 285, ENVRDATA = 286, PUT = 288,
              ENABLED = 289, DISABLED = 290, DEFPRTY = 291, DEFPSIST = 292, NO = 293, YES = 294, TRIGGER = 295,
              NOTRIGGER = 296, GET = 297, SHARE = 298, NOSHARE = 299, DEFSOPT = 300, MSGDLVSQ = 301,
              HARDENBO = 302, NOHARDENBO = 303, TRIGTYPE = 304, TRIGDPTH = 305, TRIGDATA = 306, TRIGMPRI = 307,
              INITQ = 308, RETINTVL = 309, MAXDEPTH = 310, MAXMSGL = 311, BOTHRESH = 312, BOQNAME = 313,
              USAGE = 314, NORMAL = 315, TARGQ = 316, DEFTYPE = 317, RNAME = 318, RQMNAME = 319, FORCE = 320,
              FORCE_P = 321, QMGR = 322, TRIGINT = 323, DEADQ = 324, DEFXMITQ = 325, MAXHANDS = 326,
              MAXUMSGS = 327, CHLTYPE = 328, SDR = 329, SVR = 330, RCVR = 331, RQSTR = 332, TRPTYPE = 333,
              BATCHSZ = 334, CONNAME = 335, SCYEXIT = 336, MSGEXIT = 337, SENDEXIT = 338, RCVEXIT = 339,
              SEQWRAP = 340, SCYDATA = 341, MSGDATA = 342, SENDDATA = 343, RCVDATA = 344, MCANAME = 345,
              DISCINT = 346, SHORTRTY = 347, SHORTTMR = 348, LONGRTY = 349, LONGTMR = 350, PUTAUT = 351,
              CTX = 352, MODENAME = 353, TPNAME = 354, CONVERT = 355, DATALEN = 357, CHINIT = 358,
              LISTENER = 359, SEQNUM = 360, MODE = 361, QUIESCE = 362, ALL = 363, PLATFORM = 364, CMDLEVEL = 365,
              CCSID = 366, MAXPRTY = 367, COMMANDQ = 368, SYNCPT = 369, QMNAME = 370, QUEUE = 371, TYPE = 372,
              TYPE_P = 373, OPPROCS = 374, IPPROCS = 375, CURDEPTH = 376, CRDATE = 377, CRTIME = 378,
              ALTDATE = 379, CLUSTIME = 380, CLUSDATE = 381, ALTTIME = 382, STGCLASS = 383, RESOLVE = 384,
              ACTION = 385, COMMIT = 386, BACKOUT = 387, QDEPTHHI = 388, QDEPTHLO = 389, QDPMAXEV = 390,
              QDPHIEV = 391, QDPLOEV = 392, QSVCINT = 393, QSVCIEV = 394, OK = 395, HIGH = 396, SCOPE = 397,
              CLUSTER = 398, CLUSNL = 399, CELL = 400, NONE = 401, AUTHOREV = 402, INHIBTEV = 403,
              LOCALEV = 404, REMOTEEV = 405, STRSTPEV = 406, PERFMEV = 407, CLNTCONN = 408, SVRCONN = 409,
              CHLTABLE = 410, QMGRTBL = 411, CLNTTBL = 412, CHSTATUS = 413, CURRENT = 414, SAVED = 415,
              STATUS = 416, INDOUBT = 417, LSTSEQNO = 418, LSTLUWID = 419, CURMSGS = 420, CURSEQNO = 421,
              CURLUWID = 422, LSTMSGTI = 423, LSTMSGDA = 424, MSGS = 425, BYTSSENT = 426, BYTSRCVD = 427,
              BATCHES = 428, CHSTATI = 429, CHSTADA = 430, BUFSSENT = 431, BUFSRCVD = 432, LONGRTS = 433,
              SHORTRTS = 434, JOBNAME = 435, MCASTAT = 436, STOPREQ = 437, MCATYPE = 438, THREAD = 439,
              USERID = 440, PASSWORD = 441, MCAUSER = 442, MREXIT = 443, MRTMR = 444, MRRTY = 445, MRDATA = 446,
              DISTL = 447, HBINT = 448, NPMSPEED = 449, FAST = 450, CHAD = 451, CHADEV = 452, CHADEXIT = 453,
              BATCHINT = 454, CLWLEXIT = 455, CLWLDATA = 456, CLWLLEN = 457, REPOS = 458, REPOSNL = 459,
              NETPRTY = 460, CLUSRCVR = 461, CLUSSDR = 462, OPEN = 463, NOTFIXED = 464, DEFBIND = 465,
              RESUME = 466, SUSPEND = 467, CLUSQMGR = 468, QMTYPE = 470, QMID = 471, QMGRSTAT = 472,
              CLUSINFO = 473, CLUSQT = 474, CLUSSTAT = 475, NAMELIST = 476, NAMCOUNT = 477, NAMES = 478,
              REFRESH = 479, FORCEREMOVE = 480, CLUSTER_P = 481, CLUSNL_P = 482, DEFQLIKE = 494,
              DEFPRCLIKE = 495, DEFNLLIKE = 496, DEFCHLLIKE = 497, CPYZVONL = 498, FROMNL = 499, TONL = 500,
              FROMPRC = 501, TOPRC = 502, CHLNAME = 503, QNAME = 504, QTYPE = 505, ALS = 506, LCL = 507,
              MDL = 508, RMT = 509, FROMQ = 510, TOQ = 511, FROMCHL = 512, TOCHL = 513, CNTRLD = 515,
              IMMED = 516, REPLACE_P = 517, SHARE_P = 518, SECURITY = 519, REPLACE = 522, PRIORITY = 523,
              SHARED = 524, PURGE = 525, NOPURGE = 526, FIRST = 528, PERMDYN = 529, LU62 = 530;
}  // namespace tk

// Scanning states; the numbers are the ones kvucaller holds.
enum ScanState : int { InitialState = 0, KeywordState = 1, ValueState = 2, NameState = 3, NumberState = 4,
                       DisplayState = 5 };

// Scanner (command_scanner.cpp).
extern const char *myinput;
extern const char *myinputptr;
extern const char *myinputlim;
extern int kvucaller;
extern int32_t yylval;
extern std::string yytext;  // the text the last token matched
extern int32_t err_length;
extern int32_t err_cmd_name;
extern int32_t err_type_name;
extern int32_t err_type_channel;
int32_t yylex_initialise(const char *text);
int32_t yylex();
int32_t my_yyinput(char *buffer, int32_t max);
int32_t yywrap();
int32_t DecConvert();
int current_scan_state();

// The application-type words: the scanner's values and the reply's words.
struct ApplTypeWord {
  const char *word;
  int32_t value;
};
extern const ApplTypeWord kApplTypeWords[8];

// Grammar (command_grammar.cpp): 0 accepted, 1 refused, 2 stacks exhausted.
int32_t yyparse();

// Builders' shared flags (command_builder.cpp).
extern uint32_t SyntaxReason;
extern int32_t PCFDefType;     // 0 create, 1 copy, 2 alter
extern int32_t GenericString;  // the last name value was generic
extern int32_t All_disp;
extern int32_t XMT_set;
extern void *pCurrPCFSL;        // string list under construction
void SetCommand(int32_t command);  // the header's command code

constexpr int32_t kDefCreate = 0, kDefCopy = 1, kDefAlter = 2;
constexpr int32_t kMaxValue = 999999999;

}  // namespace zvo::script
