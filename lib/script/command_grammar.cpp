// The command grammar, written by hand: one command of the script language
// from the scanner's tokens, with the builders called in the order the
// command gives its parts (the object's own action after its attributes).
// It reads one token ahead at most, so a syntax error leaves err_length
// just past the token that no rule accepts.
#include <cstring>
#include <string>
#include <vector>

#include "lib/script/parser_state.h"
#include "zvo/command.h"

namespace zvo::script {
namespace {

// Recursive-descent parser for one command. yyparse calls command, which picks the verb's
// function; that reads the object, its name and its attributes through peek, accept and expect,
// and passes each part to a builder. Tables say which words an object accepts and what parameter
// each becomes, with a group mask narrowing them to the object's type. The name is often added
// after the attributes, because LIKE among them turns a create into a copy. A refusal throws
// SyntaxError, which yyparse turns into a return of 1, while the reason stays in SyntaxReason.
struct SyntaxError {};

// None of the word tables uses this number as a real value, so it can serve as a marker.
constexpr int32_t kYy = INT32_MIN;  // the value word's own value (yylval)

int g_la = -1;  // the token read ahead, or -1
// A copy, because yytext belongs to the scanner and can change with the next token.
std::string g_laText;
int32_t g_laValue = 0;

// Calls the scanner only when no token is held, so repeated peeks look at the same token and do
// not move the scanner on.
int peek() {
  if (g_la < 0) {
    g_la = yylex();
    g_laText = yytext;
    g_laValue = yylval;
  }
  return g_la;
}
// Only marks the token as used. The scanner runs at the next peek, so until then g_laText and
// g_laValue still describe the used token.
void next() { g_la = -1; }
// Being noreturn, it may end functions and switch branches that would otherwise have to give a
// value.
[[noreturn]] void refuse() { throw SyntaxError{}; }
// For a token that the rule requires; accept is for one that may be absent, and leaves it held
// when it does not match.
void expect(int token) {
  if (peek() != token) refuse();
  next();
}
bool accept(int token) {
  if (peek() != token) return false;
  next();
  return true;
}
// A builder's refusal stops the parse with the builder's reason.
void must(int32_t rc) {
  // The builder has already set SyntaxReason, and nothing on the way out changes it.
  if (rc != 0) refuse();
}

// value: a name, generic name, quoted string, quoted generic string or asterisk.
const char *value() {
  // Unquoted names become upper case, while quoted strings keep their case and lose their quotes.
  // The returned text is parser memory, valid until upyFree. GenericString records whether this
  // value was generic.
  const char *v = nullptr;
  switch (peek()) {
    case tk::Name:
      v = handleString(g_laText.c_str());
      GenericString = 0;
      break;
    case tk::GenericName:
    case tk::Asterisk:
      v = handleString(g_laText.c_str());
      GenericString = 1;
      break;
    case tk::QString:
      v = handleQString(g_laText.c_str());
      GenericString = 0;
      break;
    case tk::QGenericString:
      v = handleQString(g_laText.c_str());
      GenericString = 1;
      break;
    default:
      refuse();
  }
  // The copy failed for lack of memory, and upyMalloc has set the reason.
  if (v == nullptr) refuse();
  next();
  return v;
}

void open() {
  // The separator before the parenthesis is optional, so both spellings reach the same rule.
  accept(tk::Sep);
  expect(tk::Open);
}

const char *nameValue() {
  open();
  const char *v = value();
  expect(tk::Close);
  return v;
}

int32_t numberValue() {
  open();
  if (peek() != tk::Number) refuse();
  // Saved before the closing parenthesis is read, since that peek overwrites g_laValue.
  int32_t v = g_laValue;
  next();
  expect(tk::Close);
  return v;
}

// One permitted word and the parameter value it stands for, or kYy when the scanner supplies the
// value.
struct WordValue {
  int token;
  int32_t value;
};
using Words = std::vector<WordValue>;

// A value word of the set, the ")" after it included.
int32_t wordThenClose(const Words &words) {
  int t = peek();
  for (const auto &w : words) {
    if (w.token == t) {
      // The scanner's value must be taken before expect reads the next token.
      int32_t v = w.value == kYy ? g_laValue : w.value;
      next();
      expect(tk::Close);
      return v;
    }
  }
  refuse();
}

int32_t wordValue(const Words &words) {
  open();
  return wordThenClose(words);
}

// string-list value, or with allowEmpty also "()".
void stringList(bool allowEmpty) {
  // Leaves the finished list in pCurrPCFSL for the caller to add under its own id.
  open();
  if (allowEmpty && accept(tk::Close)) {
    must(AddStrZList());
    return;
  }
  // The first item starts a new list, whatever was under construction.
  must(AddStrZList());
  // Items follow each other with no separator token between them. At least one is required here,
  // because the loop reads a value before it looks for the closing parenthesis.
  do {
    must(AddStrList(value()));
  } while (!accept(tk::Close));
}

// ---------------------------------------------------------------------
// Attribute tables
// ---------------------------------------------------------------------
enum class Kind { Str, XmitQ, Int, Word, Flag, YyFlag, ParenWord, List, NameList, Ignore, Like, ApplType };

// One attribute word of an object. How a and b are used depends on the kind: a text or list takes
// its maximum item length from a, a number its range from a to b, a flag its fixed value from a,
// and a name list its maximum count from b. The entry applies when groups shares a bit with the
// caller's mask.
struct Attr {
  int token;
  Kind kind;
  int32_t id;
  int32_t a;  // maximum length, minimum, or fixed value
  int32_t b;  // maximum
  const Words *words;
  uint32_t groups;
};

// The two ENABLED/DISABLED sets have opposite values. PUT(ENABLED) adds 0 through this one, while
// QDPMAXEV(ENABLED) adds 1 through kEnDisEvent. Exchanging them would invert the setting.
const Words kEnDisInhibit{{tk::ENABLED, 0}, {tk::DISABLED, 1}};
const Words kEnDisEvent{{tk::ENABLED, 1}, {tk::DISABLED, 0}};
const Words kYesNo{{tk::YES, 1}, {tk::NO, 0}};
// With kYy the number comes from the scanner's token, so this table cannot show it.
const Words kDefSopt{{tk::SHARED, kYy}};
const Words kMsgDlvSq{{tk::PRIORITY, kYy}};
const Words kTrigType{{tk::NONE, 0}, {tk::FIRST, kYy}};
const Words kUsage{{tk::NORMAL, 0}, {tk::XMITQ, 1}};
const Words kQsvciev{{tk::NONE, 0}, {tk::HIGH, 1}, {tk::OK, 2}};
const Words kDefType{{tk::PERMDYN, kYy}};
const Words kScope{{tk::QMGR, 1}, {tk::CELL, 2}};
const Words kDefBind{{tk::OPEN, 0}, {tk::NOTFIXED, 1}};
const Words kTrpType{{tk::LU62, kYy}};
const Words kMcaType{{tk::PROCESS, 1}, {tk::THREAD, 2}};
const Words kNpmSpeed{{tk::NORMAL, 1}, {tk::FAST, 2}};
const Words kPutAut{{tk::DEF, 1}, {tk::CTX, 2}};
const Words kMode{{tk::QUIESCE, 1}, {tk::FORCE, 0}};
const Words kResolve{{tk::COMMIT, 1}, {tk::BACKOUT, 2}};
const Words kChlTable{{tk::QMGRTBL, 1}, {tk::CLNTTBL, 2}};
// Used to check the word only; resetCommand adds the value itself.
const Words kForceRemove{{tk::FORCEREMOVE, 1}};

// Queue attribute groups.
enum : uint32_t {
  // An attribute may belong to several groups, and one group in common with the mask from
  // queueList is enough to admit it.
  QCommon = 1u << 0, QLocal = 1u << 1, QAlias = 1u << 2, QRemote = 1u << 3, QModel = 1u << 4,
  QScope = 1u << 5, QCluster = 1u << 6, QBind = 1u << 7, QDefOnly = 1u << 8, QAltOnly = 1u << 9
};

// Opposite flags share an id, so giving both TRIGGER and NOTRIGGER is refused as a repetition. The
// same holds for SHARE, NOSHARE and the SHARE form with a value, which share id 23. Number ranges
// include both ends: DEFPRTY takes 0 to 9.
const std::vector<Attr> kQueueAttrs = {
    {tk::DESCR, Kind::Str, 2013, 64, 0, nullptr, QCommon},
    {tk::PUT, Kind::Word, 10, 0, 0, &kEnDisInhibit, QCommon},
    {tk::DEFPRTY, Kind::Int, 6, 0, 9, nullptr, QCommon},
    {tk::DEFPSIST, Kind::Word, 5, 0, 0, &kYesNo, QCommon},
    {tk::PROCESS, Kind::Str, 2012, 48, 0, nullptr, QLocal},
    {tk::TRIGGER, Kind::Flag, 24, 1, 0, nullptr, QLocal},
    {tk::NOTRIGGER, Kind::Flag, 24, 0, 0, nullptr, QLocal},
    {tk::GET, Kind::Word, 9, 0, 0, &kEnDisInhibit, QLocal | QAlias},
    {tk::SHARE, Kind::Flag, 23, 1, 0, nullptr, QLocal},
    {tk::NOSHARE, Kind::Flag, 23, 0, 0, nullptr, QLocal},
    {tk::SHARE_P, Kind::ParenWord, 23, 0, 0, &kYesNo, QLocal},
    {tk::DEFSOPT, Kind::Word, 4, 0, 0, &kDefSopt, QLocal},
    {tk::MSGDLVSQ, Kind::Word, 16, 0, 0, &kMsgDlvSq, QLocal},
    {tk::HARDENBO, Kind::Flag, 8, 1, 0, nullptr, QLocal},
    {tk::NOHARDENBO, Kind::Flag, 8, 0, 0, nullptr, QLocal},
    {tk::TRIGTYPE, Kind::Word, 28, 0, 0, &kTrigType, QLocal},
    {tk::TRIGDPTH, Kind::Int, 29, 1, kMaxValue, nullptr, QLocal},
    {tk::TRIGMPRI, Kind::Int, 26, 0, 9, nullptr, QLocal},
    {tk::TRIGDATA, Kind::Str, 2023, 64, 0, nullptr, QLocal},
    {tk::INITQ, Kind::Str, 2008, 48, 0, nullptr, QLocal},
    {tk::RETINTVL, Kind::Int, 21, 0, kMaxValue, nullptr, QLocal},
    {tk::MAXDEPTH, Kind::Int, 15, 0, 640000, nullptr, QLocal},
    {tk::MAXMSGL, Kind::Int, 13, 0, kMaxValue, nullptr, QLocal},
    {tk::BOTHRESH, Kind::Int, 22, 0, kMaxValue, nullptr, QLocal},
    {tk::BOQNAME, Kind::Str, 2019, 48, 0, nullptr, QLocal},
    {tk::USAGE, Kind::Word, 12, 0, 0, &kUsage, QLocal},
    {tk::STGCLASS, Kind::Ignore, 0, 0, 0, nullptr, QLocal},
    {tk::QDEPTHHI, Kind::Int, 40, 0, 100, nullptr, QLocal},
    {tk::QDEPTHLO, Kind::Int, 41, 0, 100, nullptr, QLocal},
    {tk::QDPMAXEV, Kind::Word, 42, 0, 0, &kEnDisEvent, QLocal},
    {tk::QDPHIEV, Kind::Word, 43, 0, 0, &kEnDisEvent, QLocal},
    {tk::QDPLOEV, Kind::Word, 44, 0, 0, &kEnDisEvent, QLocal},
    {tk::QSVCINT, Kind::Int, 54, 0, kMaxValue, nullptr, QLocal},
    {tk::QSVCIEV, Kind::Word, 46, 0, 0, &kQsvciev, QLocal},
    {tk::DISTL, Kind::Word, 34, 0, 0, &kYesNo, QLocal},
    {tk::TARGQ, Kind::Str, 2002, 48, 0, nullptr, QAlias},
    {tk::RNAME, Kind::Str, 2018, 48, 0, nullptr, QRemote},
    {tk::RQMNAME, Kind::Str, 2017, 48, 0, nullptr, QRemote},
    {tk::XMITQ, Kind::Str, 2024, 48, 0, nullptr, QRemote},
    {tk::DEFTYPE, Kind::Word, 7, 0, 0, &kDefType, QModel},
    {tk::SCOPE, Kind::Word, 45, 0, 0, &kScope, QScope},
    {tk::CLUSTER, Kind::Str, 2029, 48, 0, nullptr, QCluster},
    {tk::CLUSNL, Kind::Str, 2030, 48, 0, nullptr, QCluster},
    {tk::DEFBIND, Kind::Word, 61, 0, 0, &kDefBind, QBind},
    {tk::LIKE, Kind::Like, pcmPI_FROM_Q_NAME, 48, 0, nullptr, QDefOnly},
    {tk::REPLACE, Kind::YyFlag, pcmPI_REPLACE, 0, 0, nullptr, QDefOnly},
    {tk::REPLACE_P, Kind::ParenWord, pcmPI_REPLACE, 0, 0, &kYesNo, QDefOnly},
    {tk::FORCE, Kind::Flag, pcmPI_FORCE, 1, 0, nullptr, QAltOnly},
    {tk::FORCE_P, Kind::ParenWord, pcmPI_FORCE, 0, 0, &kYesNo, QAltOnly},
};

// Builds the mask of attributes for a queue type. A model queue takes the local attributes plus
// its own, but no scope, cluster or bind attributes. LIKE and REPLACE come with define; FORCE
// comes with alter, except for model queues.
uint32_t queueList(int32_t qtype, bool define) {
  uint32_t m = QCommon;
  switch (qtype) {
    case pcmQT_LOCAL: m |= QLocal | QScope | QCluster | QBind; break;
    case pcmQT_ALIAS: m |= QAlias | QScope | QCluster | QBind; break;
    case pcmQT_MODEL: m |= QLocal | QModel; break;
    default: m |= QRemote | QScope | QCluster | QBind; break;
  }
  if (define) return m | QDefOnly;
  return qtype == pcmQT_MODEL ? m : m | QAltOnly;
}

// Channel attribute groups: one bit per channel type index (1 SDR to
// 8 CLUSRCVR), and the define-only attributes.
constexpr uint32_t ct(int index) { return 1u << index; }
// Bits follow the type index, not the value sent in the message: index 1 gives 2 and index 8 gives
// 256. The define-only bit is 1024, clear of them all.
constexpr uint32_t CSdr = ct(1), CSvr = ct(2), CRcvr = ct(3), CRqstr = ct(4), CClient = ct(5), CSvrconn = ct(6),
                   CClusSdr = ct(7), CClusRcvr = ct(8), CDefOnly = 1u << 10;
constexpr uint32_t CAll = CSdr | CSvr | CRcvr | CRqstr | CClient | CSvrconn | CClusSdr | CClusRcvr;
// The cluster receiver counts as a receiver here, so table entries that it shares with the senders
// name CClusRcvr separately.
constexpr uint32_t CSend = CSdr | CSvr | CClusSdr, CRecv = CRcvr | CClusRcvr, CClus = CClusSdr | CClusRcvr;

// SEQWRAP starts at 100 and BATCHSZ at 1, so a 0 is refused for both. XMITQ has a kind of its own
// because AddDefChlAttrs must later know whether it was given.
const std::vector<Attr> kChannelAttrs = {
    {tk::DESCR, Kind::Str, 3502, 64, 0, nullptr, CAll},
    {tk::TRPTYPE, Kind::Word, 1501, 0, 0, &kTrpType, CAll},
    {tk::SCYEXIT, Kind::Str, 3508, 128, 0, nullptr, CAll},
    {tk::SENDEXIT, Kind::List, 3510, 128, 0, nullptr, CAll},
    {tk::RCVEXIT, Kind::List, 3511, 128, 0, nullptr, CAll},
    {tk::MAXMSGL, Kind::Int, 1510, 0, kMaxValue, nullptr, CAll},
    {tk::HBINT, Kind::Int, 1563, 0, 999999, nullptr, CAll},
    {tk::SCYDATA, Kind::Str, 3513, 32, 0, nullptr, CAll},
    {tk::SENDDATA, Kind::List, 3515, 32, 0, nullptr, CAll},
    {tk::RCVDATA, Kind::List, 3516, 32, 0, nullptr, CAll},
    {tk::XMITQ, Kind::XmitQ, 3505, 48, 0, nullptr, CSdr | CSvr},
    {tk::MCANAME, Kind::Str, 3507, 20, 0, nullptr, CSend | CRqstr},
    {tk::DISCINT, Kind::Int, 1503, 0, 999999, nullptr, CSend | CClusRcvr},
    {tk::SEQWRAP, Kind::Int, 1509, 100, kMaxValue, nullptr, CSend | CRecv | CRqstr},
    {tk::SHORTRTY, Kind::Int, 1505, 0, kMaxValue, nullptr, CSend | CClusRcvr},
    {tk::SHORTTMR, Kind::Int, 1504, 0, kMaxValue, nullptr, CSend | CClusRcvr},
    {tk::LONGRTY, Kind::Int, 1507, 0, kMaxValue, nullptr, CSend | CClusRcvr},
    {tk::LONGTMR, Kind::Int, 1506, 0, kMaxValue, nullptr, CSend | CClusRcvr},
    {tk::BATCHSZ, Kind::Int, 1502, 1, 9999, nullptr, CSend | CRecv | CRqstr},
    {tk::CONVERT, Kind::Word, 1515, 0, 0, &kYesNo, CSend | CClusRcvr},
    {tk::CONNAME, Kind::Str, 3506, 264, 0, nullptr, CSend | CRqstr | CClient | CClusRcvr},
    {tk::MODENAME, Kind::Str, 3503, 8, 0, nullptr, CSend | CRqstr | CClient | CClusRcvr},
    {tk::TPNAME, Kind::Str, 3504, 64, 0, nullptr, CSend | CRqstr | CClient | CClusRcvr},
    {tk::MCATYPE, Kind::Word, 1517, 0, 0, &kMcaType, CSend | CRqstr | CClusRcvr},
    {tk::USERID, Kind::Str, 3517, 12, 0, nullptr, CSend | CRqstr | CClient},
    {tk::PASSWORD, Kind::Str, 3518, 12, 0, nullptr, CSend | CRqstr | CClient},
    {tk::MCAUSER, Kind::Str, 3527, 12, 0, nullptr, CSend | CRecv | CRqstr | CSvrconn},
    {tk::NPMSPEED, Kind::Word, 1562, 0, 0, &kNpmSpeed, CSend | CRecv | CRqstr},
    {tk::BATCHINT, Kind::Int, 1564, 0, kMaxValue, nullptr, CSend | CClusRcvr},
    {tk::MSGDATA, Kind::List, 3514, 32, 0, nullptr, CSend | CRecv | CRqstr},
    {tk::MSGEXIT, Kind::List, 3509, 128, 0, nullptr, CSend | CRecv | CRqstr},
    {tk::PUTAUT, Kind::Word, 1508, 0, 0, &kPutAut, CRecv | CRqstr},
    {tk::MREXIT, Kind::Str, 3534, 128, 0, nullptr, CRecv | CRqstr},
    {tk::MRTMR, Kind::Int, 1545, 0, kMaxValue, nullptr, CRecv | CRqstr},
    {tk::MRRTY, Kind::Int, 1544, 0, kMaxValue, nullptr, CRecv | CRqstr},
    {tk::MRDATA, Kind::Str, 3535, 32, 0, nullptr, CRecv | CRqstr},
    {tk::QMNAME, Kind::Str, 2015, 48, 0, nullptr, CClient},
    {tk::CLUSTER, Kind::Str, 2029, 48, 0, nullptr, CClus},
    {tk::CLUSNL, Kind::Str, 2030, 48, 0, nullptr, CClus},
    {tk::NETPRTY, Kind::Int, 1565, 0, 9, nullptr, CClusRcvr},
    {tk::LIKE, Kind::Like, pcmPI_FROM_CHANNEL_NAME, 20, 0, nullptr, CDefOnly},
    {tk::REPLACE, Kind::YyFlag, pcmPI_REPLACE, 0, 0, nullptr, CDefOnly},
    {tk::REPLACE_P, Kind::ParenWord, pcmPI_REPLACE, 0, 0, &kYesNo, CDefOnly},
};

// These objects have no subtypes, so the mask only separates ordinary attributes from those
// allowed in a define.
enum : uint32_t { OAttr = 1u, ODefOnly = 2u };

const std::vector<Attr> kProcessAttrs = {
    {tk::DESCR, Kind::Str, 2011, 64, 0, nullptr, OAttr},
    {tk::APPLTYPE, Kind::ApplType, 1, 0, kMaxValue, nullptr, OAttr},
    {tk::APPLICID, Kind::Str, 2001, 256, 0, nullptr, OAttr},
    {tk::USERDATA, Kind::Str, 2021, 128, 0, nullptr, OAttr},
    {tk::ENVRDATA, Kind::Str, 2007, 128, 0, nullptr, OAttr},
    {tk::LIKE, Kind::Like, pcmPI_FROM_PROCESS_NAME, 48, 0, nullptr, ODefOnly},
    {tk::REPLACE, Kind::YyFlag, pcmPI_REPLACE, 0, 0, nullptr, ODefOnly},
    {tk::REPLACE_P, Kind::ParenWord, pcmPI_REPLACE, 0, 0, &kYesNo, ODefOnly},
};

// NAMES takes up to 256 names of at most 48 characters and may also be empty, which the other list
// attributes may not.
const std::vector<Attr> kNamelistAttrs = {
    {tk::DESCR, Kind::Str, 2009, 64, 0, nullptr, OAttr},
    {tk::NAMES, Kind::NameList, pcmPI_NAMES, 48, 256, nullptr, OAttr},
    {tk::LIKE, Kind::Like, pcmPI_FROM_NAMELIST_NAME, 48, 0, nullptr, ODefOnly},
    {tk::REPLACE, Kind::YyFlag, pcmPI_REPLACE, 0, 0, nullptr, ODefOnly},
    {tk::REPLACE_P, Kind::ParenWord, pcmPI_REPLACE, 0, 0, &kYesNo, ODefOnly},
};

// Used by ALTER alone. FORCE and its form with a value share one id, so only one of them can be
// given.
const std::vector<Attr> kQmgrAttrs = {
    {tk::FORCE, Kind::Flag, pcmPI_FORCE, 1, 0, nullptr, OAttr},
    {tk::FORCE_P, Kind::ParenWord, pcmPI_FORCE, 0, 0, &kYesNo, OAttr},
    {tk::DESCR, Kind::Str, 2014, 64, 0, nullptr, OAttr},
    {tk::TRIGINT, Kind::Int, 25, 0, kMaxValue, nullptr, OAttr},
    {tk::DEADQ, Kind::Str, 2006, 48, 0, nullptr, OAttr},
    {tk::DEFXMITQ, Kind::Str, 2025, 48, 0, nullptr, OAttr},
    {tk::MAXHANDS, Kind::Int, 11, 0, kMaxValue, nullptr, OAttr},
    {tk::MAXUMSGS, Kind::Int, 33, 1, kMaxValue, nullptr, OAttr},
    {tk::MAXMSGL, Kind::Int, 13, 32768, kMaxValue, nullptr, OAttr},
    {tk::AUTHOREV, Kind::Word, 47, 0, 0, &kEnDisEvent, OAttr},
    {tk::INHIBTEV, Kind::Word, 48, 0, 0, &kEnDisEvent, OAttr},
    {tk::LOCALEV, Kind::Word, 49, 0, 0, &kEnDisEvent, OAttr},
    {tk::REMOTEEV, Kind::Word, 50, 0, 0, &kEnDisEvent, OAttr},
    {tk::STRSTPEV, Kind::Word, 52, 0, 0, &kEnDisEvent, OAttr},
    {tk::PERFMEV, Kind::Word, 53, 0, 0, &kEnDisEvent, OAttr},
    {tk::CHAD, Kind::Word, 55, 0, 0, &kEnDisEvent, OAttr},
    {tk::CHADEV, Kind::Word, 56, 0, 0, &kEnDisEvent, OAttr},
    {tk::CHADEXIT, Kind::Str, 2026, 128, 0, nullptr, OAttr},
    {tk::CLWLEXIT, Kind::Str, 2033, 128, 0, nullptr, OAttr},
    {tk::CLWLDATA, Kind::Str, 2034, 32, 0, nullptr, OAttr},
    {tk::CLWLLEN, Kind::Int, 58, 0, kMaxValue, nullptr, OAttr},
    {tk::REPOS, Kind::Str, 2035, 48, 0, nullptr, OAttr},
    {tk::REPOSNL, Kind::Str, 2036, 48, 0, nullptr, OAttr},
    {tk::CCSID, Kind::Int, 2, 0, 65535, nullptr, OAttr},
};

// One attribute of the list admitted by mask; a word no group of the list
// has is a syntax error at that word.
void attribute(const std::vector<Attr> &table, uint32_t mask) {
  int t = peek();
  const Attr *a = nullptr;
  // The first entry that has both the token and a group in the mask is taken. A word known for
  // another type of the object is therefore refused like an unknown one.
  for (const auto &e : table)
    if (e.token == t && (e.groups & mask) != 0) {
      a = &e;
      break;
    }
  if (a == nullptr) refuse();
  // The scanner's value for the attribute word itself, which the YyFlag kind adds. It is saved
  // before later tokens replace it.
  int32_t fixed = g_laValue;
  next();
  switch (a->kind) {
    case Kind::Str:
      must(AddStrParm(a->id, nameValue(), a->a));
      break;
    case Kind::XmitQ:
      must(AddStrParm(a->id, nameValue(), a->a));
      // Set only once the builder has accepted the name. AddDefChlAttrs reads it after the
      // attributes.
      XMT_set = 1;
      break;
    case Kind::Int:
      must(AddIntParm(a->id, numberValue(), a->a, a->b));
      break;
    case Kind::Word:
      must(AddIntParm(a->id, wordValue(*a->words), 0, kMaxValue));
      break;
    case Kind::ParenWord:
      // The token of this kind is followed directly by its value, with no separate opening
      // parenthesis to read.
      must(AddIntParm(a->id, wordThenClose(*a->words), 0, kMaxValue));
      break;
    case Kind::Flag:
      must(AddIntParm(a->id, a->a, 0, kMaxValue));
      break;
    case Kind::YyFlag:
      must(AddIntParm(a->id, fixed, 0, kMaxValue));
      break;
    case Kind::List:
      // The order matters: stringList leaves the list in pCurrPCFSL, and adding it to the message
      // releases it.
      stringList(false);
      must(AddStrListParm(a->id, pCurrPCFSL, a->a));
      break;
    case Kind::NameList:
      stringList(true);
      must(AddStrListMaxParm(a->id, pCurrPCFSL, a->a, a->b));
      break;
    case Kind::Ignore:
      // The value must be well formed but adds no parameter, so the command is accepted and the
      // word has no effect on the message.
      nameValue();
      break;
    case Kind::Like:
      // The source name takes slot 0. Changing PCFDefType afterwards makes the closing builder
      // place the object's own name as the target of a copy.
      must(AddReqStrParm(a->id, nameValue(), a->a, 0));
      PCFDefType = kDefCopy;
      break;
    case Kind::ApplType: {
      open();
      int32_t v = 0;
      // An application type may be a known word, a number or DEF. DEF needs its own case because
      // it arrives as a token of its own, which also serves as a verb.
      switch (peek()) {
        case tk::ApplType:
        case tk::Number: v = g_laValue; break;
        case tk::DEF: v = 6; break;
        default: refuse();
      }
      next();
      expect(tk::Close);
      must(AddIntParm(a->id, v, a->a, a->b));
      break;
    }
  }
}

// [separator attribute list]
void attributes(const std::vector<Attr> &table, uint32_t mask) {
  while (accept(tk::Sep)) attribute(table, mask);
}

// Recorded before the name and attributes are read, so that an error in them is reported with the
// object.
void objectIndex(int index) { err_type_name = index; }

// ---------------------------------------------------------------------
// Queue, channel, process, namelist and queue-manager commands
// ---------------------------------------------------------------------
int32_t queueTypeOf(int token) {
  switch (token) {
    case tk::QLOCAL: return pcmQT_LOCAL;
    case tk::QALIAS: return pcmQT_ALIAS;
    case tk::QMODEL: return pcmQT_MODEL;
    case tk::QREMOTE: return pcmQT_REMOTE;
    // 0 means that the token carries no type, as with QNAME; the type must then come from
    // elsewhere in the command.
    default: return 0;
  }
}
int queueIndexOf(int token) {
  switch (token) {
    case tk::QALIAS: return 3;
    case tk::QMODEL: return 4;
    case tk::QREMOTE: return 5;
    // The default stands for QLOCAL. Callers keep QNAME and QCLUSTER away from here.
    default: return 6;
  }
}

// QTYPE open (LCL | ALS | MDL | RMT) ")" of the QNAME and copy forms.
int32_t qtypeWord() {
  expect(tk::QTYPE);
  static const Words kQt{{tk::LCL, pcmQT_LOCAL}, {tk::ALS, pcmQT_ALIAS}, {tk::MDL, pcmQT_MODEL},
                         {tk::RMT, pcmQT_REMOTE}};
  return wordValue(kQt);
}

// DEFINE or ALTER of a queue, the QNAME ... QTYPE form included.
void defineOrAlterQueue(bool define) {
  int t = peek();
  int32_t qtype = queueTypeOf(t);
  const char *name = nullptr;
  next();
  // A typed word such as QLOCAL gives the type at once. The QNAME form has to be followed by
  // QTYPE, and the type must be known before the attributes because it decides which are allowed.
  if (qtype != 0) {
    objectIndex(queueIndexOf(t));
    name = nameValue();
  } else {
    name = nameValue();
    expect(tk::Sep);
    qtype = qtypeWord();
  }
  attributes(kQueueAttrs, queueList(qtype, define));
  // Comes last so that a LIKE among the attributes has already selected the copy form.
  must(define ? AddDefQAttrs(qtype, name) : AddAltQAttrs(qtype, name));
}

// The index serves the attribute masks and the error report, and the value goes into the message.
// They are not interchangeable: CLNTCONN has index 5 and value 6, CLUSSDR index 7 and value 9.
struct ChannelType {
  int token;
  int index;
  int32_t value;
};
const ChannelType kChannelTypes[] = {{tk::SDR, 1, 1},      {tk::SVR, 2, 2},     {tk::RCVR, 3, 3},
                                     {tk::RQSTR, 4, 4},    {tk::CLNTCONN, 5, 6}, {tk::SVRCONN, 6, 7},
                                     {tk::CLUSSDR, 7, 9},  {tk::CLUSRCVR, 8, 8}};

// CHLTYPE open type ")": the type in its slot; the type's index back.
int channelTypeRule(int32_t slot) {
  expect(tk::CHLTYPE);
  open();
  int t = peek();
  for (const auto &c : kChannelTypes) {
    if (c.token == t) {
      // Set as soon as the word is known, so that later errors in the command carry the channel
      // type.
      err_type_channel = c.index;
      next();
      expect(tk::Close);
      must(AddReqIntParm(pcmPI_CHANNEL_TYPE, c.value, slot, 0, kMaxValue));
      return c.index;
    }
  }
  refuse();
}

void defineOrAlterChannel(bool define) {
  const char *name = nameValue();
  expect(tk::Sep);
  // A define may still turn into a copy and so keeps slot 1 free for the target name. An alter
  // never does, and its type goes directly behind the name in slot 0.
  int index = channelTypeRule(define ? 2 : 1);
  // For RCVR the index is 3 and the mask 8, with the define-only bit added for a define.
  attributes(kChannelAttrs, ct(index) | (define ? CDefOnly : 0));
  must(define ? AddDefChlAttrs(name) : AddAltChlAttrs(name));
}

void channelName(const char *name) { must(AddReqStrParm(pcmPI_CHANNEL_NAME, name, 20, 0)); }

// A channel control command: CHANNEL name value, and at most one option.
void channelControl(int32_t command, int optionToken, void (*option)()) {
  expect(tk::CHANNEL);
  objectIndex(8);
  const char *name = nameValue();
  // An option token of 0 means that the command takes no option. A separator after the name is
  // then left unread, and yyparse refuses it because the command has not ended.
  if (optionToken != 0) {
    if (accept(tk::Sep)) {
      if (peek() != optionToken) refuse();
      next();
      // The option's parameter is added before the channel name, but the name still comes first in
      // the message: it is in slot 0, while options go to the optional area.
      option();
    } else if (command == pcmCMD_RESOLVE_CHANNEL) {
      refuse();
    }
  }
  channelName(name);
  SetCommand(command);
}

void defineOrAlterProcess(bool define) {
  objectIndex(2);
  const char *name = nameValue();
  attributes(kProcessAttrs, define ? (OAttr | ODefOnly) : OAttr);
  must(define ? AddDefProAttrs(name) : AddAltProAttrs(name));
}

void defineOrAlterNamelist(bool define) {
  objectIndex(14);
  const char *name = nameValue();
  attributes(kNamelistAttrs, define ? (OAttr | ODefOnly) : OAttr);
  // One builder serves both forms; it tells them apart by PCFDefType, which command sets for
  // ALTER.
  must(AddNlAttrs(name));
}

void defineCommand() {
  switch (peek()) {
    case tk::QLOCAL:
    case tk::QALIAS:
    case tk::QMODEL:
    case tk::QREMOTE:
    case tk::QNAME:
      // The queue word is left unread because defineOrAlterQueue takes the type from it. For the
      // other objects the word is consumed here.
      defineOrAlterQueue(true);
      return;
    case tk::CHANNEL:
      next();
      objectIndex(8);
      defineOrAlterChannel(true);
      return;
    case tk::PROCESS:
      next();
      defineOrAlterProcess(true);
      return;
    case tk::NAMELIST:
      next();
      defineOrAlterNamelist(true);
      return;
    default:
      refuse();
  }
}

void alterCommand() {
  switch (peek()) {
    case tk::QMGR:
      next();
      objectIndex(1);
      // The attribute list may be empty, which still gives a valid change command without
      // parameters.
      attributes(kQmgrAttrs, OAttr);
      SetCommand(pcmCMD_CHANGE_Q_MGR);
      return;
    case tk::QLOCAL:
    case tk::QALIAS:
    case tk::QMODEL:
    case tk::QREMOTE:
    case tk::QNAME:
      defineOrAlterQueue(false);
      return;
    case tk::CHANNEL:
      next();
      objectIndex(8);
      defineOrAlterChannel(false);
      return;
    case tk::PROCESS:
      next();
      defineOrAlterProcess(false);
      return;
    case tk::NAMELIST:
      next();
      defineOrAlterNamelist(false);
      return;
    default:
      refuse();
  }
}

void deleteCommand() {
  int t = peek();
  switch (t) {
    case tk::QLOCAL: {
      next();
      objectIndex(6);
      const char *name = nameValue();
      // -1 means that neither PURGE nor NOPURGE was given, and then no purge parameter is added.
      // Otherwise the scanner's value for the word is used, read before the token is marked as
      // used.
      int32_t purge = -1;
      if (accept(tk::Sep)) {
        if (peek() != tk::PURGE && peek() != tk::NOPURGE) refuse();
        purge = g_laValue;
        next();
      }
      must(AddReqStrParm(pcmPI_Q_NAME, name, 48, 0));
      must(AddReqIntParm(pcmPI_Q_TYPE, pcmQT_LOCAL, 1, 0, kMaxValue));
      if (purge >= 0) must(AddIntParm(pcmPI_PURGE, purge, 0, kMaxValue));
      SetCommand(pcmCMD_DELETE_Q);
      return;
    }
    case tk::QALIAS:
    case tk::QMODEL:
    case tk::QREMOTE:
    case tk::QNAME: {
      next();
      if (t != tk::QNAME) objectIndex(queueIndexOf(t));
      const char *name = nameValue();
      must(AddReqStrParm(pcmPI_Q_NAME, name, 48, 0));
      // Here the type goes to the optional area, unlike the local queue's type, which is in slot
      // 1. QNAME gives no type and stands for all of them.
      must(AddIntParm(pcmPI_Q_TYPE, t == tk::QNAME ? pcmQT_ALL : queueTypeOf(t), 0, kMaxValue));
      SetCommand(pcmCMD_DELETE_Q);
      return;
    }
    case tk::CHANNEL:
      channelControl(pcmCMD_DELETE_CHANNEL, tk::CHLTABLE,
                     [] { must(AddIntParm(pcmPI_CHANNEL_TABLE, wordValue(kChlTable), 0, kMaxValue)); });
      return;
    case tk::PROCESS:
      next();
      objectIndex(2);
      must(AddReqStrParm(pcmPI_PROCESS_NAME, nameValue(), 48, 0));
      SetCommand(pcmCMD_DELETE_PROCESS);
      return;
    case tk::NAMELIST:
      next();
      objectIndex(14);
      must(AddReqStrParm(pcmPI_NAMELIST_NAME, nameValue(), 48, 0));
      SetCommand(pcmCMD_DELETE_NAMELIST);
      return;
    default:
      refuse();
  }
}

void clearCommand() {
  // No other kind of queue can be cleared, so the type is not added to the message.
  expect(tk::QLOCAL);
  objectIndex(6);
  must(AddReqStrParm(pcmPI_Q_NAME, nameValue(), 48, 0));
  SetCommand(pcmCMD_CLEAR_Q);
}

void pingCommand() {
  // The queue manager form takes neither name nor option; all else must be a channel, with a data
  // length of 16 to 32768.
  if (accept(tk::QMGR)) {
    objectIndex(1);
    SetCommand(pcmCMD_PING_Q_MGR);
    return;
  }
  channelControl(pcmCMD_PING_CHANNEL, tk::DATALEN,
                 [] { must(AddIntParm(pcmPI_DATA_COUNT, numberValue(), 16, 32768)); });
}

void startCommand() {
  switch (peek()) {
    case tk::CHANNEL:
      channelControl(pcmCMD_START_CHANNEL, 0, nullptr);
      return;
    case tk::CHINIT:
      next();
      objectIndex(9);
      if (accept(tk::Sep)) {
        // INITQ and QNAME mean the same here.
        if (!accept(tk::INITQ) && !accept(tk::QNAME)) refuse();
        must(AddReqStrParm(pcmPI_INITIATION_Q_NAME, nameValue(), 48, 0));
      }
      SetCommand(pcmCMD_START_CHANNEL_INIT);
      return;
    case tk::LISTENER:
      next();
      objectIndex(10);
      // Without a transport type the message has no parameter, and the choice is left to the
      // receiver of the command.
      if (accept(tk::Sep)) {
        expect(tk::TRPTYPE);
        must(AddIntParm(pcmPI_TRANSPORT_TYPE, wordValue(kTrpType), 0, kMaxValue));
      }
      SetCommand(pcmCMD_START_CHANNEL_LISTENER);
      return;
    default:
      refuse();
  }
}

void resetCommand() {
  // The sequence number is optional, and 0 is refused because the range starts at 1.
  if (peek() == tk::CHANNEL) {
    channelControl(pcmCMD_RESET_CHANNEL, tk::SEQNUM,
                   [] { must(AddIntParm(pcmPI_MSG_SEQ_NUMBER, numberValue(), 1, kMaxValue)); });
    return;
  }
  expect(tk::CLUSTER);
  objectIndex(12);
  const char *cluster = nameValue();
  const char *qmname = nullptr;
  // QMNAME and ACTION in either order; ACTION's part acts first.
  expect(tk::Sep);
  // The order of QMNAME and ACTION is free, but both are required. The names are only held here
  // and added below, so the message is the same for either order.
  if (accept(tk::QMNAME)) {
    qmname = nameValue();
    expect(tk::Sep);
    expect(tk::ACTION);
    // Only checks that the word is FORCEREMOVE; the result is not used.
    wordValue(kForceRemove);
  } else {
    expect(tk::ACTION);
    wordValue(kForceRemove);
    expect(tk::Sep);
    expect(tk::QMNAME);
    qmname = nameValue();
  }
  // The fixed 1 equals the only value in kForceRemove. A further action word would need its value
  // carried down to this line.
  must(AddIntParm(pcmPI_ACTION, 1, 0, kMaxValue));
  must(AddStrParm(2015, qmname, 48));
  must(AddReqStrParm(pcmPI_CLUSTER_NAME, cluster, 48, 0));
  SetCommand(pcmCMD_RESET_CLUSTER);
}

void resumeOrSuspend(bool suspend) {
  expect(tk::QMGR);
  expect(tk::Sep);
  // CLUSTER and CLUSNL differ only in this id and in the object reported with an error.
  int32_t id = 0;
  if (accept(tk::CLUSTER)) {
    objectIndex(12);
    id = pcmPI_CLUSTER_NAME;
  } else if (accept(tk::CLUSNL)) {
    objectIndex(13);
    id = pcmPI_CLUSTER_NAMELIST;
  } else {
    refuse();
  }
  const char *name = nameValue();
  // MODE belongs to SUSPEND alone. For RESUME the separator stays unread, and yyparse then refuses
  // the command.
  if (suspend && accept(tk::Sep)) {
    expect(tk::MODE);
    must(AddIntParm(pcmPI_MODE, wordValue(kMode), 0, kMaxValue));
  }
  must(AddReqStrParm(id, name, 48, 0));
  SetCommand(suspend ? pcmCMD_SUSPEND_Q_MGR_CLUSTER : pcmCMD_RESUME_Q_MGR_CLUSTER);
}

void refreshCommand() {
  if (accept(tk::CLUSTER)) {
    objectIndex(12);
    // The cluster name is an optional-area parameter here, while resetCommand puts it in slot 0.
    must(AddStrParm(pcmPI_CLUSTER_NAME, nameValue(), 48));
    SetCommand(pcmCMD_REFRESH_CLUSTER);
    return;
  }
  expect(tk::SECURITY);
  objectIndex(15);
  // SECURITY may stand alone or be followed by an asterisk in parentheses. Either token commits to
  // the second form, so a separator with nothing valid behind it is refused.
  if (peek() == tk::Sep || peek() == tk::Open) {
    open();
    expect(tk::Asterisk);
    expect(tk::Close);
  }
  SetCommand(pcmCMD_REFRESH_SECURITY);
}

// ---------------------------------------------------------------------
// DISPLAY
// ---------------------------------------------------------------------
struct Selector {
  // Maps a word after DISPLAY to the id of the value to return. The same word can have different
  // ids per object: DESCR is 2013 for a queue and 3502 for a channel, so each object needs its own
  // table.
  int token;
  int32_t id;  // 0: accepted, adds nothing
};
using Selectors = std::vector<Selector>;

const Selectors kProcessSel{{tk::DESCR, 2011}, {tk::APPLTYPE, 1}, {tk::APPLICID, 2001}, {tk::USERDATA, 2021},
                            {tk::ENVRDATA, 2007}, {tk::ALTDATE, 2027}, {tk::ALTTIME, 2028}};
const Selectors kNamelistSel{{tk::DESCR, 2009}, {tk::NAMCOUNT, 19}, {tk::NAMES, 2020}, {tk::ALTDATE, 2027},
                             {tk::ALTTIME, 2028}};
const Selectors kQmgrSel{
    {tk::QMNAME, 2015},   {tk::DESCR, 2014},    {tk::TRIGINT, 25},    {tk::DEADQ, 2006},   {tk::DEFXMITQ, 2025},
    {tk::MAXHANDS, 11},   {tk::MAXUMSGS, 33},   {tk::PLATFORM, 32},   {tk::CMDLEVEL, 31},  {tk::CCSID, 2},
    {tk::MAXPRTY, 14},    {tk::COMMANDQ, 2003}, {tk::SYNCPT, 30},     {tk::MAXMSGL, 13},   {tk::AUTHOREV, 47},
    {tk::INHIBTEV, 48},   {tk::LOCALEV, 49},    {tk::REMOTEEV, 50},   {tk::STRSTPEV, 52},  {tk::PERFMEV, 53},
    {tk::DISTL, 34},      {tk::CHAD, 55},       {tk::CHADEV, 56},     {tk::CHADEXIT, 2026}, {tk::CLWLEXIT, 2033},
    {tk::CLWLDATA, 2034}, {tk::CLWLLEN, 58},    {tk::REPOS, 2035},    {tk::REPOSNL, 2036}, {tk::CRDATE, 2004},
    {tk::CRTIME, 2005},   {tk::ALTDATE, 2027},  {tk::ALTTIME, 2028},  {tk::QMID, 2032}};
const Selectors kClusQmgrSel{
    {tk::CHANNEL, 3501},  {tk::ALTDATE, 2027},  {tk::ALTTIME, 2028},  {tk::BATCHSZ, 1502},  {tk::BATCHINT, 1564},
    {tk::CLUSDATE, 2037}, {tk::CLUSTIME, 2038}, {tk::CONNAME, 3506},  {tk::CONVERT, 1515},  {tk::CLUSTER, 2029},
    {tk::DEFTYPE, 1084},  {tk::DESCR, 3502},    {tk::DISCINT, 1503},  {tk::HBINT, 1563},    {tk::LONGRTY, 1507},
    {tk::LONGTMR, 1506},  {tk::MAXMSGL, 1510},  {tk::MCANAME, 3507},  {tk::MCATYPE, 1517},  {tk::MCAUSER, 3527},
    {tk::MODENAME, 3503}, {tk::MREXIT, 3534},   {tk::MRTMR, 1545},    {tk::MRRTY, 1544},    {tk::MRDATA, 3535},
    {tk::NETPRTY, 1565},  {tk::NPMSPEED, 1562}, {tk::PUTAUT, 1508},   {tk::QMTYPE, 1085},   {tk::QMID, 2032},
    {tk::SEQWRAP, 1509},  {tk::SHORTRTY, 1505}, {tk::SHORTTMR, 1504}, {tk::TPNAME, 3504},   {tk::TRPTYPE, 1501},
    {tk::XMITQ, 3505},    {tk::USERID, 3517},   {tk::PASSWORD, 3518}, {tk::SCYEXIT, 3508},  {tk::MSGEXIT, 3509},
    {tk::SENDEXIT, 3510}, {tk::RCVEXIT, 3511},  {tk::SCYDATA, 3513},  {tk::MSGDATA, 3514},  {tk::SENDDATA, 3515},
    {tk::RCVDATA, 3516},  {tk::STATUS, 1527},   {tk::SUSPEND, 1087}};
// STGCLASS has id 0: the word is accepted, but nothing is asked for.
const Selectors kQueueSel{
    {tk::CLUSQMGR, 2031}, {tk::CLUSQT, 59},     {tk::TYPE, 20},       {tk::DESCR, 2013},    {tk::PUT, 10},
    {tk::DEFPRTY, 6},     {tk::DEFPSIST, 5},    {tk::OPPROCS, 18},    {tk::IPPROCS, 17},    {tk::CURDEPTH, 3},
    {tk::MAXDEPTH, 15},   {tk::PROCESS, 2012},  {tk::TRIGGER, 24},    {tk::MAXMSGL, 13},    {tk::BOTHRESH, 22},
    {tk::BOQNAME, 2019},  {tk::INITQ, 2008},    {tk::USAGE, 12},      {tk::SHARE, 23},      {tk::DEFSOPT, 4},
    {tk::MSGDLVSQ, 16},   {tk::RETINTVL, 21},   {tk::TRIGTYPE, 28},   {tk::TRIGDPTH, 29},   {tk::TRIGMPRI, 26},
    {tk::TRIGDATA, 2023}, {tk::DEFTYPE, 7},     {tk::HARDENBO, 8},    {tk::DISTL, 34},      {tk::CRDATE, 2004},
    {tk::CRTIME, 2005},   {tk::GET, 9},         {tk::TARGQ, 2002},    {tk::RNAME, 2018},    {tk::RQMNAME, 2017},
    {tk::XMITQ, 2024},    {tk::QDEPTHHI, 40},   {tk::QDEPTHLO, 41},   {tk::QDPMAXEV, 42},   {tk::QDPHIEV, 43},
    {tk::QDPLOEV, 44},    {tk::QSVCINT, 54},    {tk::QSVCIEV, 46},    {tk::SCOPE, 45},      {tk::CLUSTER, 2029},
    {tk::CLUSNL, 2030},   {tk::ALTDATE, 2027},  {tk::ALTTIME, 2028},  {tk::CLUSDATE, 2037}, {tk::CLUSTIME, 2038},
    {tk::QMID, 2032},     {tk::DEFBIND, 61},    {tk::STGCLASS, 0}};
const Selectors kChannelSel{
    {tk::TYPE, 1511},     {tk::DESCR, 3502},    {tk::TRPTYPE, 1501},  {tk::CONNAME, 3506},  {tk::BATCHSZ, 1502},
    {tk::SCYEXIT, 3508},  {tk::MSGEXIT, 3509},  {tk::SENDEXIT, 3510}, {tk::RCVEXIT, 3511},  {tk::SEQWRAP, 1509},
    {tk::MAXMSGL, 1510},  {tk::SCYDATA, 3513},  {tk::MSGDATA, 3514},  {tk::SENDDATA, 3515}, {tk::RCVDATA, 3516},
    {tk::MODENAME, 3503}, {tk::TPNAME, 3504},   {tk::XMITQ, 3505},    {tk::MCANAME, 3507},  {tk::DISCINT, 1503},
    {tk::SHORTRTY, 1505}, {tk::SHORTTMR, 1504}, {tk::LONGRTY, 1507},  {tk::LONGTMR, 1506},  {tk::CONVERT, 1515},
    {tk::PUTAUT, 1508},   {tk::QMNAME, 2015},   {tk::MCATYPE, 1517},  {tk::USERID, 3517},   {tk::PASSWORD, 3518},
    {tk::MCAUSER, 3527},  {tk::MREXIT, 3534},   {tk::MRTMR, 1545},    {tk::MRRTY, 1544},    {tk::MRDATA, 3535},
    {tk::HBINT, 1563},    {tk::NPMSPEED, 1562}, {tk::BATCHINT, 1564}, {tk::CLUSTER, 2029},  {tk::CLUSNL, 2030},
    {tk::NETPRTY, 1565},  {tk::ALTDATE, 2027},  {tk::ALTTIME, 2028}};
const Selectors kChstatusSel{
    {tk::STATUS, 1527},   {tk::INDOUBT, 1528},  {tk::LSTSEQNO, 1529}, {tk::LSTLUWID, 3531}, {tk::CURMSGS, 1531},
    {tk::CURSEQNO, 1532}, {tk::CURLUWID, 3532}, {tk::LSTMSGTI, 3524}, {tk::LSTMSGDA, 3525}, {tk::MSGS, 1534},
    {tk::BYTSSENT, 1535}, {tk::BYTSRCVD, 1536}, {tk::BATCHES, 1537},  {tk::BATCHSZ, 1502},  {tk::HBINT, 1563},
    {tk::NPMSPEED, 1562}, {tk::CHSTATI, 3528},  {tk::CHSTADA, 3529},  {tk::BUFSSENT, 1538}, {tk::BUFSRCVD, 1539},
    {tk::LONGRTS, 1540},  {tk::SHORTRTS, 1541}, {tk::JOBNAME, 3530},  {tk::MCASTAT, 1542},  {tk::STOPREQ, 1543}};

// Decides which filters apply. TypedQueue has the same filters as Queue; it exists because the
// command word already gives the type.
enum class DisplayObject { Queue, TypedQueue, Process, Namelist, Qmgr, ClusQmgr, Channel, Chstatus };

void selectAll() {
  // The id has to be in the list as well as the flag set, because AddDspAttrs adds nothing when
  // the list is empty. The flag then reduces the list to this one entry.
  must(AddListIntParm(pcmPI_ALL));
  All_disp = 1;
}

// A filter of the object at the current token; false when there is none.
bool filter(DisplayObject object) {
  // Filters narrow which objects are returned, while selectors name the values to return. Each
  // filter has a fixed slot, so their order in the command does not change the message.
  int t = peek();
  switch (object) {
    case DisplayObject::Queue:
    case DisplayObject::TypedQueue:
      if (t == tk::TYPE_P) {
        next();
        static const Words kTypes{{tk::QLOCAL, 1}, {tk::QMODEL, 2}, {tk::QALIAS, 3}, {tk::QREMOTE, 6},
                                  {tk::QCLUSTER, 7}};
        // The words are followed by the type numbers of the message, which is why QREMOTE is 6 and
        // QCLUSTER 7.
        must(AddReqIntParm(pcmPI_Q_TYPE, wordThenClose(kTypes), 1, 0, kMaxValue));
        return true;
      }
      if (t == tk::CLUSINFO) {
        next();
        // The word has no value, so the id is sent as its own value to show that it is present.
        must(AddReqIntParm(pcmPI_CLUSTER_INFO, pcmPI_CLUSTER_INFO, 2, 0, kMaxValue));
        return true;
      }
      if (t == tk::CLUSTER_P || t == tk::CLUSNL_P) {
        next();
        const char *v = value();
        expect(tk::Close);
        int32_t id = t == tk::CLUSTER_P ? pcmPI_CLUSTER_NAME : pcmPI_CLUSTER_NAMELIST;
        // Separate slots allow both filters in one command. Giving the same one twice is refused
        // by the builder as a repetition.
        must(AddReqStrParm(id, v, 48, t == tk::CLUSTER_P ? 3 : 4));
        // The filtered value is also selected, so the answer shows what matched.
        must(AddListIntParm(id));
        return true;
      }
      return false;
    case DisplayObject::ClusQmgr:
      if (t == tk::CLUSTER_P || t == tk::CHANNEL_P) {
        next();
        const char *v = value();
        expect(tk::Close);
        bool cluster = t == tk::CLUSTER_P;
        int32_t id = cluster ? pcmPI_CLUSTER_NAME : pcmPI_CHANNEL_NAME;
        must(AddReqStrParm(id, v, cluster ? 48 : 20, cluster ? 1 : 2));
        must(AddListIntParm(id));
        return true;
      }
      return false;
    case DisplayObject::Channel:
      if (t == tk::TYPE_P) {
        next();
        static const Words kTypes{{tk::ALL, pcmCHANNEL_TYPE_ALL}, {tk::SDR, 1},     {tk::SVR, 2},
                                  {tk::RCVR, 3},                  {tk::RQSTR, 4},   {tk::CLNTCONN, 6},
                                  {tk::SVRCONN, 7},               {tk::CLUSSDR, 9}, {tk::CLUSRCVR, 8}};
        must(AddReqIntParm(pcmPI_CHANNEL_TYPE, wordThenClose(kTypes), 1, 0, kMaxValue));
        // Adds the channel name to the selectors, which displayCommand does not do for channels.
        must(AddListIntParm(pcmPI_CHANNEL_NAME));
        return true;
      }
      return false;
    case DisplayObject::Chstatus:
      // XMITQ and CONNAME are filters for channel status. They are handled here, since the status
      // selector table has neither word.
      if (t == tk::XMITQ || t == tk::CONNAME) {
        next();
        bool xmitq = t == tk::XMITQ;
        must(AddReqStrParm(xmitq ? pcmPI_XMIT_Q_NAME : pcmPI_CONNECTION_NAME, nameValue(), xmitq ? 48 : 264,
                           xmitq ? 1 : 2));
        return true;
      }
      if (t == tk::CURRENT || t == tk::SAVED) {
        next();
        // CURRENT and SAVED share an id and a slot, so giving both is refused.
        must(AddReqIntParm(pcmPI_CHANNEL_INSTANCE_TYPE, t == tk::CURRENT ? pcmINSTANCE_CURRENT : pcmINSTANCE_SAVED,
                           3, 0, kMaxValue));
        return true;
      }
      return false;
    default:
      return false;
  }
}

void selector(DisplayObject object, const Selectors &selectors) {
  if (accept(tk::ALL)) {
    selectAll();
    return;
  }
  // Tried before the table. A word that is no filter is left unread, so the table search below
  // sees the same token.
  if (filter(object)) return;
  int t = peek();
  for (const auto &s : selectors) {
    if (s.token == t) {
      next();
      if (s.id != 0) must(AddListIntParm(s.id));
      return;
    }
  }
  refuse();
}

void displayCommand() {
  DisplayObject object;
  const Selectors *selectors = nullptr;
  // A zero means that the step does not apply: nameSelector 0 adds no name to the selectors,
  // genericSelector 0 asks for no type with a generic name, and qtype 0 adds no queue type.
  int32_t nameId = 0, nameMax = 48, nameSelector = 0, genericSelector = 0, command = 0, listId = 0, qtype = 0;
  int t = peek();
  next();
  switch (t) {
    case tk::PROCESS:
      objectIndex(2);
      object = DisplayObject::Process;
      selectors = &kProcessSel;
      nameId = nameSelector = pcmPI_PROCESS_NAME;
      command = pcmCMD_INQUIRE_PROCESS;
      listId = pcmPI_PROCESS_ATTRS;
      break;
    case tk::NAMELIST:
      objectIndex(14);
      object = DisplayObject::Namelist;
      selectors = &kNamelistSel;
      nameId = nameSelector = pcmPI_NAMELIST_NAME;
      command = pcmCMD_INQUIRE_NAMELIST;
      listId = pcmPI_NAMELIST_ATTRS;
      break;
    case tk::QMGR:
      objectIndex(1);
      object = DisplayObject::Qmgr;
      selectors = &kQmgrSel;
      command = pcmCMD_INQUIRE_Q_MGR;
      listId = pcmPI_QMGR_ATTRS;
      break;
    case tk::CLUSQMGR:
      objectIndex(12);
      object = DisplayObject::ClusQmgr;
      selectors = &kClusQmgrSel;
      nameId = nameSelector = pcmPI_CLUSTER_Q_MGR_NAME;
      command = pcmCMD_INQUIRE_CLUSTER_Q_MGR;
      listId = pcmPI_CLUSQMGR_ATTRS;
      break;
    case tk::QUEUE:
      objectIndex(7);
      object = DisplayObject::Queue;
      selectors = &kQueueSel;
      nameId = nameSelector = pcmPI_Q_NAME;
      genericSelector = pcmPI_Q_TYPE;
      command = pcmCMD_INQUIRE_Q;
      listId = pcmPI_Q_ATTRS;
      break;
    case tk::QLOCAL:
    case tk::QMODEL:
    case tk::QALIAS:
    case tk::QREMOTE:
    case tk::QCLUSTER:
      objectIndex(t == tk::QCLUSTER ? 9 : queueIndexOf(t));
      object = DisplayObject::TypedQueue;
      selectors = &kQueueSel;
      nameId = nameSelector = pcmPI_Q_NAME;
      // queueTypeOf does not know QCLUSTER, so its type number is given here; it is the same 7 as
      // in the TYPE filter.
      qtype = t == tk::QCLUSTER ? 7 : queueTypeOf(t);
      command = pcmCMD_INQUIRE_Q;
      listId = pcmPI_Q_ATTRS;
      break;
    case tk::CHANNEL_P:
      objectIndex(8);
      object = DisplayObject::Channel;
      selectors = &kChannelSel;
      nameId = pcmPI_CHANNEL_NAME;
      nameMax = 20;
      genericSelector = pcmPI_CHANNEL_TYPE;
      command = pcmCMD_INQUIRE_CHANNEL;
      listId = pcmPI_CHANNEL_ATTRS;
      break;
    case tk::CHSTATUS:
      objectIndex(11);
      object = DisplayObject::Chstatus;
      selectors = &kChstatusSel;
      nameId = pcmPI_CHANNEL_NAME;
      nameMax = 20;
      command = pcmCMD_INQUIRE_CHANNEL_STATUS;
      listId = pcmPI_STATUS_ATTRS;
      break;
    default:
      refuse();
  }

  const char *name = nullptr;
  // The channel token already includes the opening parenthesis, so nameValue, which expects one,
  // cannot be used.
  if (object == DisplayObject::Channel) {
    name = value();
    expect(tk::Close);
  } else if (object != DisplayObject::Qmgr) {
    name = nameValue();
  }
  // Taken directly after the name, since each further value changes GenericString.
  int32_t generic = GenericString;

  if (peek() != tk::Sep) {
    // No selector list: the defaults.
    if (object == DisplayObject::Qmgr) {
      // The name is selected first, but ALL then replaces the list, so only ALL is sent.
      must(AddListIntParm(2015));
      selectAll();
    } else {
      must(AddReqStrParm(nameId, name, nameMax, 0));
      if (nameSelector != 0) must(AddListIntParm(nameSelector));
      if (qtype != 0) must(AddReqIntParm(pcmPI_Q_TYPE, qtype, 1, 0, kMaxValue));
      if (object != DisplayObject::Chstatus) {
        // A full name asks for everything, a generic one for a short answer: a queue name ending
        // in an asterisk gives the name and the type. Channel status skips this step and sends no
        // selector list at all.
        if (generic == 0)
          selectAll();
        else if (genericSelector != 0)
          must(AddListIntParm(genericSelector));
      }
    }
    AddDspAttrs(command, listId);
    return;
  }
  while (accept(tk::Sep)) selector(object, *selectors);
  // The queue manager has no name to add. For the other objects the name goes to slot 0, so adding
  // it after the filters does not change its place.
  if (name != nullptr) {
    must(AddReqStrParm(nameId, name, nameMax, 0));
    if (nameSelector != 0) must(AddListIntParm(nameSelector));
  }
  // Writes the selector list into the message, so each AddListIntParm call must come before it.
  AddDspAttrs(command, listId);
  // A TYPE filter given with a typed word such as QLOCAL has added this id already. The builder
  // then refuses it here with the reason for a repeated queue type.
  if (qtype != 0) must(AddReqIntParm(pcmPI_Q_TYPE, qtype, 1, 0, kMaxValue));
}

// ---------------------------------------------------------------------
// Copy forms
// ---------------------------------------------------------------------
void copyQueue() {
  expect(tk::FROMQ);
  const char *from = nameValue();
  expect(tk::Sep);
  expect(tk::TOQ);
  const char *to = nameValue();
  expect(tk::Sep);
  int32_t qtype = qtypeWord();
  // The mask is that of a define, so REPLACE is allowed. It also lets LIKE through, but that would
  // add the source name itself, and the next line would then be refused as a repetition.
  attributes(kQueueAttrs, queueList(qtype, true));
  must(AddReqStrParm(pcmPI_FROM_Q_NAME, from, 48, 0));
  // Must be set before AddDefQAttrs, which otherwise builds a create and puts the new name over
  // the source in slot 0.
  PCFDefType = kDefCopy;
  must(AddDefQAttrs(qtype, to));
}

void copyChannel() {
  expect(tk::FROMCHL);
  const char *from = nameValue();
  expect(tk::Sep);
  expect(tk::TOCHL);
  const char *to = nameValue();
  expect(tk::Sep);
  // Slot 2 leaves slots 0 and 1 for the source and target names, which are added after the
  // attributes.
  int index = channelTypeRule(2);
  attributes(kChannelAttrs, ct(index) | CDefOnly);
  must(AddReqStrParm(pcmPI_FROM_CHANNEL_NAME, from, 20, 0));
  PCFDefType = kDefCopy;
  // Also checks that a sender or server channel names its XMITQ. The check looks only at this
  // command, so the attribute must be repeated even though the definition is copied.
  must(AddDefChlAttrs(to));
}

void copyProcessOrNamelist(bool process) {
  // The two objects follow the same steps and differ in their words, attribute table and ids.
  expect(process ? tk::FROMPRC : tk::FROMNL);
  const char *from = nameValue();
  expect(tk::Sep);
  expect(process ? tk::TOPRC : tk::TONL);
  const char *to = nameValue();
  attributes(process ? kProcessAttrs : kNamelistAttrs, OAttr | ODefOnly);
  must(AddReqStrParm(process ? pcmPI_FROM_PROCESS_NAME : pcmPI_FROM_NAMELIST_NAME, from, 48, 0));
  PCFDefType = kDefCopy;
  must(process ? AddDefProAttrs(to) : AddNlAttrs(to));
}

void command() {
  int t = peek();
  next();
  switch (t) {
    case tk::END:
      // END has no object and no parameters, and SetCommand is not called for it.
      err_cmd_name = 14;
      return;
    case tk::DEFQLIKE:
      // These combined words arrive as one token. The source and target names follow under their
      // own keywords, not as a LIKE attribute.
      expect(tk::Sep);
      copyQueue();
      return;
    case tk::DEFCHLLIKE:
      expect(tk::Sep);
      copyChannel();
      return;
    case tk::DEFPRCLIKE:
      expect(tk::Sep);
      copyProcessOrNamelist(true);
      return;
    case tk::DEFNLLIKE:
      expect(tk::Sep);
      copyProcessOrNamelist(false);
      return;
    default:
      break;
  }
  // The body is a plain function pointer, so the lambdas in the table must not capture anything.
  struct Verb {
    int token;
    int index;
    void (*body)();
  };
  static const Verb kVerbs[] = {
      {tk::DELETE, 1, deleteCommand},
      {tk::DEFINE, 2, defineCommand},
      {tk::DEF, 2, defineCommand},
      {tk::ALTER, 3, alterCommand},
      {tk::CLEAR, 4, clearCommand},
      {tk::PING, 5, pingCommand},
      {tk::START, 6, startCommand},
      {tk::RESET, 7, resetCommand},
      {tk::STOP, 8, [] { channelControl(pcmCMD_STOP_CHANNEL, tk::MODE, [] {
                           must(AddIntParm(pcmPI_MODE, wordValue(kMode), 0, kMaxValue));
                         }); }},
      {tk::DISPLAY, 9, displayCommand},
      {tk::RESOLVE, 10, [] { channelControl(pcmCMD_RESOLVE_CHANNEL, tk::ACTION, [] {
                              must(AddIntParm(pcmPI_IN_DOUBT, wordValue(kResolve), 0, kMaxValue));
                            }); }},
      {tk::RESUME, 11, [] { resumeOrSuspend(false); }},
      {tk::SUSPEND, 12, [] { resumeOrSuspend(true); }},
      {tk::REFRESH, 13, refreshCommand},
  };
  for (const auto &v : kVerbs) {
    if (v.token == t) {
      // Set before the rest is read, so that an error further on is reported with its verb.
      err_cmd_name = v.index;
      // Namelists rely on this, because their define and alter share one builder.
      if (v.token == tk::ALTER) PCFDefType = kDefAlter;
      expect(tk::Sep);
      v.body();
      return;
    }
  }
  refuse();
}

}  // namespace

int32_t yyparse() {
  // A parse that failed can leave a token held, which must not become the first token of the next
  // command.
  g_la = -1;
  g_laText.clear();
  try {
    command();
    // The text must hold exactly one command. By now the builders have run, but the return of 1
    // keeps uscParse from assembling their parameters. End is the end of the text, not the END
    // command.
    if (peek() != tk::End) refuse();
    return 0;
  } catch (const SyntaxError &) {
    // Only refusals are caught here. Other exceptions, such as lack of memory, pass on to
    // uscParse.
    yyerror("syntax error");
    return 1;
  }
}

}  // namespace zvo::script
