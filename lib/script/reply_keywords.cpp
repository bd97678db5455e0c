// The vocabulary of replies as text: the keyword of every parameter
// identifier and the words of enumerated values.
#include "lib/script/reply_keywords.h"

#include <cstdio>
#include <map>

#include "lib/script/parser_state.h"

namespace zvo::script {
namespace {

// Translates numeric parameter identifiers and values into the keywords and words of reply text.
// Three tables, for integers, strings and string lists, are each built on first use inside a
// function and only read afterwards. integerItem produces a whole item, since the entry's form
// decides whether a keyword, a word or a number is shown; stringKeyword and listKeyword return
// just the keyword and leave the value to the caller. Identifiers absent from a table are not
// errors: integerItem prints the number, and the other two return null.
struct IntEntry {
  // Null in entries of the Flags form, whose words stand alone. The other forms build a
  // std::string from it, so it must be set there.
  const char *keyword;
  IntForm form;
  // Keyed by the parameter's value. A value missing here is printed as a number in the Words form
  // but drops the whole item in the Flags form; Number entries leave the map empty.
  std::map<int32_t, const char *> words;
};

const std::map<int32_t, const char *> kDisEn{{0, "DISABLED"}, {1, "ENABLED"}};
// The reverse of kDisEn, used for GET and PUT, where 0 means enabled. Using the wrong one of the
// two maps would report the opposite state.
const std::map<int32_t, const char *> kEnDis{{0, "ENABLED"}, {1, "DISABLED"}};
const std::map<int32_t, const char *> kNoYes{{0, "NO"}, {1, "YES"}};

// Inverts the scanner's table, so that APPLTYPE replies use the same words that commands accept.
// If two words shared a value, the later one in the table would be shown.
std::map<int32_t, const char *> applTypeWords() {
  std::map<int32_t, const char *> m;
  for (const auto &a : kApplTypeWords) m[a.value] = a.word;
  return m;
}

// The same keyword may stand under several identifiers, as MAXMSGL does under 13 and 1510, and one
// keyword may need different words: DEFTYPE value 1 is PREDEFINED under 7 but CLUSSDR under 1084.
// Entries therefore have to be looked up by identifier, not by keyword.
const std::map<int32_t, IntEntry> &intEntries() {
  // Filled on the first call by copying the shared word maps above, so that call must not come
  // before this file's namespace-scope objects are initialised, for example from another file's
  // static initialiser.
  static const std::map<int32_t, IntEntry> t = {
      {1, {"APPLTYPE", IntForm::Words, applTypeWords()}},
      {2, {"CCSID", IntForm::Number, {}}},
      {3, {"CURDEPTH", IntForm::Number, {}}},
      {4, {"DEFSOPT", IntForm::Words, {{2, "SHARED"}, {4, "EXCL"}}}},
      {5, {"DEFPSIST", IntForm::Words, kNoYes}},
      {6, {"DEFPRTY", IntForm::Number, {}}},
      {7, {"DEFTYPE", IntForm::Words, {{1, "PREDEFINED"}, {2, "PERMDYN"}, {3, "TEMPDYN"}}}},
      {8, {nullptr, IntForm::Flags, {{0, "NOHARDENBO"}, {1, "HARDENBO"}}}},
      {9, {"GET", IntForm::Words, kEnDis}},
      {10, {"PUT", IntForm::Words, kEnDis}},
      {11, {"MAXHANDS", IntForm::Number, {}}},
      {12, {"USAGE", IntForm::Words, {{0, "NORMAL"}, {1, "XMITQ"}}}},
      {13, {"MAXMSGL", IntForm::Number, {}}},
      {14, {"MAXPRTY", IntForm::Number, {}}},
      {15, {"MAXDEPTH", IntForm::Number, {}}},
      {16, {"MSGDLVSQ", IntForm::Words, {{0, "PRIORITY"}, {1, "FIFO"}}}},
      {17, {"IPPROCS", IntForm::Number, {}}},
      {18, {"OPPROCS", IntForm::Number, {}}},
      {19, {"NAMCOUNT", IntForm::Number, {}}},
      {20, {"TYPE", IntForm::Words, {{1, "QLOCAL"}, {2, "QMODEL"}, {3, "QALIAS"}, {6, "QREMOTE"}, {7, "QCLUSTER"}}}},
      {21, {"RETINTVL", IntForm::Number, {}}},
      {22, {"BOTHRESH", IntForm::Number, {}}},
      {23, {nullptr, IntForm::Flags, {{0, "NOSHARE"}, {1, "SHARE"}}}},
      {24, {nullptr, IntForm::Flags, {{0, "NOTRIGGER"}, {1, "TRIGGER"}}}},
      {25, {"TRIGINT", IntForm::Number, {}}},
      {26, {"TRIGMPRI", IntForm::Number, {}}},
      {28, {"TRIGTYPE", IntForm::Words, {{0, "NONE"}, {1, "FIRST"}, {2, "EVERY"}, {3, "DEPTH"}}}},
      {29, {"TRIGDPTH", IntForm::Number, {}}},
      {30, {nullptr, IntForm::Flags, {{0, "NOSYNCPT"}, {1, "SYNCPT"}}}},
      {31, {"CMDLEVEL", IntForm::Number, {}}},
      {32, {"PLATFORM", IntForm::Words, {{3, "UNIX"}}}},
      {33, {"MAXUMSGS", IntForm::Number, {}}},
      {34, {"DISTL", IntForm::Words, kNoYes}},
      {40, {"QDEPTHHI", IntForm::Number, {}}},
      {41, {"QDEPTHLO", IntForm::Number, {}}},
      {42, {"QDPMAXEV", IntForm::Words, kDisEn}},
      {43, {"QDPHIEV", IntForm::Words, kDisEn}},
      {44, {"QDPLOEV", IntForm::Words, kDisEn}},
      {45, {"SCOPE", IntForm::Words, {{1, "QMGR"}, {2, "CELL"}}}},
      {46, {"QSVCIEV", IntForm::Words, {{0, "NONE"}, {1, "HIGH"}, {2, "OK"}}}},
      {47, {"AUTHOREV", IntForm::Words, kDisEn}},
      {48, {"INHIBTEV", IntForm::Words, kDisEn}},
      {49, {"LOCALEV", IntForm::Words, kDisEn}},
      {50, {"REMOTEEV", IntForm::Words, kDisEn}},
      {52, {"STRSTPEV", IntForm::Words, kDisEn}},
      {53, {"PERFMEV", IntForm::Words, kDisEn}},
      {54, {"QSVCINT", IntForm::Number, {}}},
      {55, {"CHAD", IntForm::Words, kDisEn}},
      {56, {"CHADEV", IntForm::Words, kDisEn}},
      {58, {"CLWLLEN", IntForm::Number, {}}},
      {59, {"CLUSQT", IntForm::Words, {{1, "QLOCAL"}, {2, "QALIAS"}, {3, "QREMOTE"}, {4, "QMGR"}}}},
      {61, {"DEFBIND", IntForm::Words, {{0, "OPEN"}, {1, "NOTFIXED"}}}},
      {1084, {"DEFTYPE", IntForm::Words, {{1, "CLUSSDR"}, {2, "CLUSSDRA"}, {3, "CLUSRCVR"}, {4, "CLUSSDRB"}}}},
      {1085, {"QMTYPE", IntForm::Words, {{0, "NORMAL"}, {1, "REPOS"}}}},
      {1087, {"SUSPEND", IntForm::Words, kNoYes}},
      {1501, {"TRPTYPE", IntForm::Words, {{1, "LU62"}, {2, "TCP"}}}},
      {1502, {"BATCHSZ", IntForm::Number, {}}},
      {1503, {"DISCINT", IntForm::Number, {}}},
      {1504, {"SHORTTMR", IntForm::Number, {}}},
      {1505, {"SHORTRTY", IntForm::Number, {}}},
      {1506, {"LONGTMR", IntForm::Number, {}}},
      {1507, {"LONGRTY", IntForm::Number, {}}},
      {1508, {"PUTAUT", IntForm::Words, {{1, "DEF"}, {2, "CTX"}}}},
      {1509, {"SEQWRAP", IntForm::Number, {}}},
      {1510, {"MAXMSGL", IntForm::Number, {}}},
      {1511,
       {"CHLTYPE", IntForm::Words,
        {{1, "SDR"}, {2, "SVR"}, {3, "RCVR"}, {4, "RQSTR"}, {6, "CLNTCONN"}, {7, "SVRCONN"}, {8, "CLUSRCVR"},
         {9, "CLUSSDR"}}}},
      {1515, {"CONVERT", IntForm::Words, kNoYes}},
      {1517, {"MCATYPE", IntForm::Words, {{1, "PROCESS"}, {2, "THREAD"}}}},
      {1523, {nullptr, IntForm::Flags, {{1011, "CURRENT"}, {1012, "SAVED"}}}},
      {1526, {"CHLTABLE", IntForm::Words, {{1, "QMGRTBL"}, {2, "CLNTTBL"}}}},
      {1527,
       {"STATUS", IntForm::Words,
        {{0, "INACTIVE"}, {1, "BINDING"}, {2, "STARTING"}, {3, "RUNNING"}, {4, "STOPPING"}, {5, "RETRYING"},
         {6, "STOPPED"}, {7, "REQUESTING"}, {8, "PAUSED"}, {13, "INITIALIZING"}}}},
      {1528, {"INDOUBT", IntForm::Words, kNoYes}},
      {1529, {"LSTSEQNO", IntForm::Number, {}}},
      {1531, {"CURMSGS", IntForm::Number, {}}},
      {1532, {"CURSEQNO", IntForm::Number, {}}},
      {1534, {"MSGS", IntForm::Number, {}}},
      {1535, {"BYTSSENT", IntForm::Number, {}}},
      {1536, {"BYTSRCVD", IntForm::Number, {}}},
      {1537, {"BATCHES", IntForm::Number, {}}},
      {1538, {"BUFSSENT", IntForm::Number, {}}},
      {1539, {"BUFSRCVD", IntForm::Number, {}}},
      {1540, {"LONGRTS", IntForm::Number, {}}},
      {1541, {"SHORTRTS", IntForm::Number, {}}},
      {1542, {"MCASTAT", IntForm::Words, {{0, "NOT RUNNING"}, {3, "RUNNING"}}}},
      {1543, {"STOPREQ", IntForm::Words, kNoYes}},
      {1544, {"MRRTY", IntForm::Number, {}}},
      {1545, {"MRTMR", IntForm::Number, {}}},
      {1562, {"NPMSPEED", IntForm::Words, {{1, "NORMAL"}, {2, "FAST"}}}},
      {1563, {"HBINT", IntForm::Number, {}}},
      {1564, {"BATCHINT", IntForm::Number, {}}},
      {1565, {"NETPRTY", IntForm::Number, {}}},
  };
  return t;
}

// Identifiers such as 3509 to 3511 are also in listEntries, because the same parameter can be
// handled as a single string or as a list; a keyword changed here must be changed there too.
// Several identifiers share DESCR.
const std::map<int32_t, const char *> &stringEntries() {
  static const std::map<int32_t, const char *> t = {
      {2001, "APPLICID"}, {2002, "TARGQ"},    {2003, "COMMANDQ"}, {2004, "CRDATE"},   {2005, "CRTIME"},
      {2006, "DEADQ"},    {2007, "ENVRDATA"}, {2008, "INITQ"},    {2009, "DESCR"},    {2010, "NAMELIST"},
      {2011, "DESCR"},    {2012, "PROCESS"},  {2013, "DESCR"},    {2014, "DESCR"},    {2015, "QMNAME"},
      {2016, "QUEUE"},    {2017, "RQMNAME"},  {2018, "RNAME"},    {2019, "BOQNAME"},  {2021, "USERDATA"},
      {2023, "TRIGDATA"}, {2024, "XMITQ"},    {2025, "DEFXMITQ"}, {2026, "CHADEXIT"}, {2027, "ALTDATE"},
      {2028, "ALTTIME"},  {2029, "CLUSTER"},  {2030, "CLUSNL"},   {2031, "CLUSQMGR"}, {2032, "QMID"},
      {2033, "CLWLEXIT"}, {2034, "CLWLDATA"}, {2035, "REPOS"},    {2036, "REPOSNL"},  {2037, "CLUSDATE"},
      {2038, "CLUSTIME"}, {3501, "CHANNEL"},  {3502, "DESCR"},    {3503, "MODENAME"}, {3504, "TPNAME"},
      {3505, "XMITQ"},    {3506, "CONNAME"},  {3507, "MCANAME"},  {3508, "SCYEXIT"},  {3509, "MSGEXIT"},
      {3510, "SENDEXIT"}, {3511, "RCVEXIT"},  {3513, "SCYDATA"},  {3514, "MSGDATA"},  {3515, "SENDDATA"},
      {3516, "RCVDATA"},  {3517, "USERID"},   {3518, "PASSWORD"}, {3524, "LSTMSGTI"}, {3525, "LSTMSGDA"},
      {3527, "MCAUSER"},  {3528, "CHSTATI"},  {3529, "CHSTADA"},  {3530, "JOBNAME"},  {3531, "LSTLUWID"},
      {3532, "CURLUWID"}, {3534, "MREXIT"},   {3535, "MRDATA"},
  };
  return t;
}

// The length of a keyword here also sets the indent of continuation lines in replyText.
const std::map<int32_t, const char *> &listEntries() {
  static const std::map<int32_t, const char *> t = {{2020, "NAMES"},   {3509, "MSGEXIT"},  {3510, "SENDEXIT"},
                                                     {3511, "RCVEXIT"}, {3514, "MSGDATA"},  {3515, "SENDDATA"},
                                                     {3516, "RCVDATA"}};
  return t;
}

}  // namespace

// Returns false only for a Flags entry with an unlisted value; item is then left untouched and
// replyText prints nothing for that parameter. In all other cases item is replaced, without the
// line feed and indent, which the caller adds.
bool integerItem(int32_t id, int32_t value, std::string &item) {
  char num[16];
  // The cast to uint32_t comes first so that a negative value prints as its 32-bit unsigned form:
  // -1 gives 4294967295, ten digits, which fits in num whatever the width of unsigned long.
  std::snprintf(num, sizeof num, "%lu", static_cast<unsigned long>(static_cast<uint32_t>(value)));
  const auto &t = intEntries();
  auto it = t.find(id);
  // An unknown identifier still shows up, by number: identifier 9999 with value 5 gives "9999(5)
  // ". The trailing blank counts towards the column width in Layout.
  if (it == t.end()) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%lu(%s) ", static_cast<unsigned long>(static_cast<uint32_t>(id)), num);
    item = buf;
    return true;
  }
  const IntEntry &e = it->second;
  auto w = e.words.find(value);
  // Handled before the general case because keyword is null here. Identifier 8 with value 1 gives
  // just "HARDENBO", and with value 2 gives no item.
  if (e.form == IntForm::Flags) {
    if (w == e.words.end()) return false;
    item = w->second;
    return true;
  }
  // Identifier 9 with value 0 gives "GET(ENABLED)", while value 5, which has no word, gives
  // "GET(5)". The end check must come before w->second is read.
  item = std::string(e.keyword) + "(" + (e.form == IntForm::Words && w != e.words.end() ? w->second : num) + ")";
  return true;
}

// The result points to a string literal, so it stays valid and must not be freed. On null,
// replyText prints the identifier as a number in place of the keyword.
const char *stringKeyword(int32_t id) {
  auto it = stringEntries().find(id);
  return it == stringEntries().end() ? nullptr : it->second;
}

// Separate from stringKeyword because only a few parameters have a list form; an identifier known
// there can still give null here, as 3508 does.
const char *listKeyword(int32_t id) {
  auto it = listEntries().find(id);
  return it == listEntries().end() ? nullptr : it->second;
}

}  // namespace zvo::script
