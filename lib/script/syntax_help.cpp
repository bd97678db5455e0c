// Syntax help: after a syntax error, what could have been written at that
// point: the verbs, the objects of the verb, or the syntax of the verb and
// object. Value placeholders come from the message catalogue.
#include <cstring>
#include <string>
#include <vector>

#include "lib/script/parser_state.h"
#include "lib/common/trace_guard.h"
#include "lib/script/script_internal.h"

namespace zvo::script {
namespace {

// Option word that word() and GetTranslatedText hand to xcsGetMessage. It is shared by the whole
// process and outlives a call: syntaxHelp overwrites it, and the exported writers and
// GetTranslatedText then work with whatever it last left here. Until syntaxHelp has run, the form
// without xcsGM_ALT_ID applies.
uint32_t ConversionControl = xcsGM_NO_ID | xcsGM_INSERTS | xcsGM_ONE_LINE;

// Catalogue codes that word() turns into placeholder text, so they have to agree with the message
// catalogue. The numbering steps from 0x5619 to 0x5620, so the next code cannot be had by adding
// one. The LIKE placeholders of the queue types, 0x5627 to 0x5630, are written out in queueItems
// instead.
constexpr uint32_t kNumber = 0x5618, kText = 0x5619, kChannel = 0x5620, kProcess = 0x5621, kQueue = 0x5622,
                   kConname = 0x5623, kGenChannel = 0x5624, kGenProcess = 0x5625, kGenQueue = 0x5626,
                   kNamelist = 0x5631, kGenNamelist = 0x5632, kGenClusQmgr = 0x5633, kGenCluster = 0x5634,
                   kCluster = 0x5636;

// A value word, fetched into a buffer of the given length.
std::string word(uint32_t code, size_t length = 20) {
  // The buffer has at least kMessageSize bytes, though the call is told the requested length. The
  // zero fill matters because the return code is not looked at: if the call writes nothing, the
  // result is an empty string and the help text is still built, with a gap where the word would
  // be.
  std::vector<char> buf(length > kMessageSize ? length : kMessageSize, '\0');
  rrxMSG_INSERTS ins = emptyInserts();
  xcsGetMessage(code, ConversionControl, ins, buf.data(), static_cast<uint32_t>(length));
  return std::string(buf.data());
}

// A padded field: the value word and its closing, blank filled to 23.
std::string padded(uint32_t code, const char *closing) {
  // A word of 6 characters with the closing ") ]" makes 9 and gets 14 blanks. The resize also
  // cuts: word and closing together must not pass 23, so with that closing the word may have 20
  // characters at most, or the bracket is lost.
  std::string s = word(code, 24) + closing;
  s.resize(23, ' ');
  return s;
}

// Puts a line end and four blanks before each entry, so the text begins with a line end and has
// none after the last entry. An empty list gives an empty string.
std::string listText(const std::vector<const char *> &lines) {
  std::string s;
  for (const char *l : lines) s += std::string("\n    ") + l;
  return s;
}

// Items of the stacked, two-column and display texts.
std::string valueItem(const char *keyword, uint32_t code) { return std::string("[ ") + keyword + "(" + padded(code, ") ]"); }
// The result is 8 characters longer than keyword and choices together. This counts in twoColumn,
// whose cells are 40 wide: "[ QDPMAXEV( ENABLED | DISABLED ) ]" takes 8 + 18 + 8 = 34 and fits.
std::string choiceItem(const char *keyword, const char *choices) {
  return std::string("[ ") + keyword + "( " + choices + " ) ]";
}

// One attribute of a command, kept as data until itemText renders it. The pointers are borrowed,
// so they must outlive the item; the tables here use string literals. The code is read just for a
// value item, and the other kinds carry 0.
struct Item {
  const char *keyword;
  const char *choices;  // "A | B" for a choice, "|X" for a keyword pair, "[" for a flag, null for a value
  uint32_t code;        // value word of a value item
};

// Renders an item by the form of its choices: {"FORCE", "["} becomes "[ FORCE ]", {"NOSHARE",
// "|SHARE"} becomes "[ NOSHARE | SHARE ]" and {"DISTL", "NO | YES"} becomes "[ DISTL( NO | YES )
// ]".
std::string itemText(const Item &i) {
  // Null has to be ruled out first, because the tests below read the string.
  if (i.choices == nullptr) return valueItem(i.keyword, i.code);
  if (std::strcmp(i.choices, "[") == 0) return std::string("[ ") + i.keyword + " ]";
  // Looks at the first character alone, so a normal choice such as "NO | YES", with its bar
  // further in, passes on to choiceItem. The + 1 steps over the marking bar.
  if (i.choices[0] == '|') return std::string("[ ") + i.keyword + " | " + (i.choices + 1) + " ]";
  return choiceItem(i.keyword, i.choices);
}

// Replaces the characters at every 80th position of the text (the first
// character being position 0) with line ends.
void breakAtEvery80th(char *text, size_t length) {
  // The character at the position is overwritten, not moved, so the length stays the same and
  // whatever stood there is gone; the layout has to keep a blank at these places. A text of 200
  // characters is broken at 80 and 160, one of exactly 80 not at all.
  for (size_t pos = 80; pos < length; pos += 80) text[pos] = '\n';
}

// The heading, blank filled so that once the text is broken at every 80th
// character the second line starts with indent blanks and the first cell;
// then the items in cells of 40 characters, so that each later line shows
// the blank tail of one cell, a whole cell and the start of the next. An
// item wider than a cell starts a line of its own (the cell beside it is
// left blank) and the next item follows it after four blanks. The last
// item is not blank filled.
std::string twoColumn(const std::string &heading, const std::vector<std::string> &items, size_t indent) {
  // Two cells make up one line of 80, so the break falls at the same offset in each right-hand
  // cell. With indent 4 the first cell starts at 85 and the second at 125, and the break at 160
  // hits offset 35; with indent 5 it hits offset 34. A right-hand item must not be longer than
  // that, and a value item with a keyword of 8 letters is just 34.
  constexpr size_t kCell = 40, kLine = 80;
  const size_t origin = kLine + 1 + indent;  // where the first cell starts
  // The leading line end is position 0 and counts in the 80s, which is why the origin has one more
  // than a line.
  std::string out = "\n" + heading;
  // Besides placing the first cell, this makes sure the text reaches the origin; cell_index
  // subtracts unsigned sizes and would wrap round on a shorter text.
  if (out.size() < origin) out.resize(origin, ' ');
  // Number of the cell in which the text currently ends, counted from 0 at the origin. Even cells
  // are on the left, odd ones on the right.
  auto cell_index = [&] { return (out.size() - origin) / kCell; };
  for (size_t k = 0; k < items.size(); ++k) {
    const std::string &item = items[k];
    const bool last = k + 1 == items.size();
    if (item.size() > kCell) {
      // An odd index means the right-hand cell is next, so it is filled with blanks and the wide
      // item begins on the left. TRIGTYPE is such an item: its four choices take 28 characters and
      // the whole item 44.
      if (cell_index() % 2 == 1) out.append(kCell, ' ');
      out += item;
      // The next item follows at once, without going to a cell boundary. After TRIGTYPE, 44 + 4 +
      // 27 for the USAGE item comes to 75, which is exactly the room before the line end when the
      // indent is 4.
      if (!last) out.append(4, ' ');
      continue;
    }
    out += item;
    // Fills up to the next cell boundary. An item of 34 in the first cell leaves a remainder of
    // 34, so the target is one cell, origin + 40. An item of exactly 40 has remainder 0 and gets
    // no blank. The target is never below the present size, so nothing is cut.
    if (!last) out.resize(origin + (cell_index() + ((out.size() - origin) % kCell != 0 ? 1 : 0)) * kCell, ' ');
  }
  // Has to come last: the positions are counted over the finished text, and the filling above
  // reckons with unbroken lines.
  breakAtEvery80th(out.data(), out.size());
  return out;
}

// One item to a line, after five blanks, with no breaking at 80. An item that would be too long
// must bring its own line end, as applTypeItem does.
std::string stacked(const std::string &heading, const std::vector<std::string> &items) {
  std::string s = "\n" + heading;
  for (const auto &i : items) s += "\n     " + i;
  return s;
}

// Lays out attribute names in rows given by the caller; nothing here limits or breaks a row. A
// name is filled to 8 characters, "[ CCSID    ]", so that the columns line up, and a longer one is
// kept whole. A row of five takes 5 + 5 * 12 + 4 = 69 characters.
std::string grid(const std::vector<std::vector<const char *>> &rows) {
  std::string s;
  for (const auto &row : rows) {
    s += "\n     ";
    for (size_t k = 0; k < row.size(); ++k) {
      std::string name = row[k];
      name.resize(8 > name.size() ? 8 : name.size(), ' ');
      s += (k ? " " : "") + std::string("[ ") + name + " ]";
    }
  }
  return s;
}

// Keeps the order of the list, which is the order on the screen. The value items fetch their
// placeholder from the catalogue at this point, so the options in ConversionControl must already
// be set.
std::vector<std::string> items(const std::vector<Item> &list) {
  std::vector<std::string> out;
  for (const auto &i : list) out.push_back(itemText(i));
  return out;
}

// ---------------------------------------------------------------------
// The texts
// ---------------------------------------------------------------------
std::string commandWrong() {
  return listText({"ALTER", "CLEAR", "DEFINE", "DELETE", "DISPLAY", "END", "PING", "REFRESH", "RESET", "RESOLVE",
                   "RESUME", "START", "STOP", "SUSPEND"});
}

// Also serves as the fallback when the object is missing or does not go with the verb. The cases
// show the verb numbers used throughout: 1 DELETE, 2 DEFINE, 3 ALTER, 4 CLEAR, 5 PING, 6 START, 7
// RESET, 8 STOP, 9 DISPLAY, 10 RESOLVE, 13 REFRESH, 14 END. Verbs 11 RESUME and 12 SUSPEND are
// answered in singleLine and would get the list of verbs here.
std::string objectList(int verb) {
  switch (verb) {
    case 1: return listText({"DELETE CHANNEL", "DELETE PROCESS", "DELETE NAMELIST", "DELETE QALIAS", "DELETE QLOCAL",
                             "DELETE QMODEL", "DELETE QREMOTE"});
    case 2: return listText({"DEFINE CHANNEL", "DEFINE PROCESS", "DEFINE NAMELIST", "DEFINE QALIAS", "DEFINE QLOCAL",
                             "DEFINE QMODEL", "DEFINE QREMOTE"});
    case 3: return listText({"ALTER CHANNEL", "ALTER PROCESS", "ALTER NAMELIST", "ALTER QALIAS", "ALTER QLOCAL",
                             "ALTER QMGR", "ALTER QMODEL", "ALTER QREMOTE"});
    case 4: return listText({"CLEAR QLOCAL"});
    case 5: return listText({"PING CHANNEL", "PING QMGR"});
    case 6: return listText({"START CHANNEL", "START CHINIT", "START LISTENER"});
    case 7: return listText({"RESET CHANNEL", "RESET CLUSTER"});
    case 8: return listText({"STOP CHANNEL"});
    case 9: return listText({"DISPLAY CHANNEL", "DISPLAY CHSTATUS", "DISPLAY CLUSQMGR", "DISPLAY PROCESS",
                             "DISPLAY NAMELIST", "DISPLAY QALIAS", "DISPLAY QCLUSTER", "DISPLAY QLOCAL", "DISPLAY QMGR",
                             "DISPLAY QMODEL", "DISPLAY QREMOTE", "DISPLAY QUEUE"});
    case 10: return listText({"RESOLVE CHANNEL"});
    case 13: return listText({"REFRESH CLUSTER", "REFRESH SECURITY"});
    case 14: return listText({"END"});
    default: return commandWrong();
  }
}

// Shown when the channel type is not known. The words stand in the order of the type numbers 1 to
// 8, the same as kTypeWord in channelText; a new type belongs in both.
const char *kChlTypes = "SDR | SVR | RCVR | RQSTR | CLNTCONN | SVRCONN | CLUSSDR | CLUSRCVR";

// Takes the first eight entries of kApplTypeWords, so that table must not get shorter than this
// and its order shows in the help. DEF and a number placeholder close the list of choices.
std::string applTypeItem() {
  std::string s = "[ APPLTYPE( ";
  for (size_t k = 0; k < 8; ++k) {
    // Goes to a new line before the fifth word, as stacked does not break long items. The five
    // blanks match the indent stacked uses.
    if (k == 4) s += "\n     ";
    s += std::string(kApplTypeWords[k].word) + " | ";
  }
  return s + "DEF | " + padded(kNumber, ") ]");
}

// LIKE and the REPLACE pair make sense for a new object alone and are left out for ALTER. They are
// pushed between ENVRDATA and USERDATA to keep the keywords in alphabetical order.
std::string processText(bool define) {
  std::vector<std::string> v{valueItem("APPLICID", kText), applTypeItem(), valueItem("DESCR", kText),
                             valueItem("ENVRDATA", kText)};
  if (define) {
    v.push_back(valueItem("LIKE", kProcess));
    v.push_back("[ NOREPLACE | REPLACE ]");
  }
  v.push_back(valueItem("USERDATA", kText));
  return stacked(std::string("  ") + (define ? "DEFINE" : "ALTER") + " PROCESS(" + padded(kProcess, ")  "), v);
}

// Same scheme as processText, but the two DEFINE additions go in at separate places, LIKE before
// NAMES and the REPLACE pair after it.
std::string namelistText(bool define) {
  std::vector<std::string> v{valueItem("DESCR", kText)};
  if (define) v.push_back(valueItem("LIKE", kNamelist));
  v.push_back(valueItem("NAMES", kText));
  if (define) v.push_back("[ NOREPLACE | REPLACE ]");
  return stacked(std::string("  ") + (define ? "DEFINE" : "ALTER") + " NAMELIST(" + padded(kNamelist, ")  "), v);
}

// Builds the attribute list of one queue type; the order of the pushes is the order shown. The
// type has its own numbers, not the object numbers of helpText: 1 QLOCAL, 2 QMODEL, 3 QALIAS, 6
// QREMOTE. A keyword for a single type needs its condition at the right alphabetical place.
std::vector<Item> queueItems(int qtype, bool define) {
  auto ev = [](const char *k) { return Item{k, "ENABLED | DISABLED", 0}; };
  std::vector<Item> v;
  // Placeholder for the LIKE value, one code for each queue type: 0x5627 QALIAS, 0x5628 QMODEL,
  // 0x5629 QLOCAL, and 0x5630 for what remains, QREMOTE.
  uint32_t like = qtype == 3 ? 0x5627 : qtype == 2 ? 0x5628 : qtype == 1 ? 0x5629 : 0x5630;
  auto num = [](const char *k) { return Item{k, nullptr, kNumber}; };
  auto txt = [](const char *k) { return Item{k, nullptr, kText}; };
  // QLOCAL and QMODEL share the attributes of a queue that holds messages, such as depth and
  // trigger settings.
  bool local = qtype == 1 || qtype == 2;
  // A model queue takes no cluster attributes, and DEFBIND and SCOPE further down are withheld
  // from it in the same way.
  if (qtype != 2) {
    v.push_back({"CLUSNL", nullptr, kNamelist});
    v.push_back({"CLUSTER", nullptr, kCluster});
  }
  if (!define && (qtype == 3 || qtype == 6)) v.push_back({"FORCE", "[", 0});
  if (local) {
    // These go in front of the cluster items already in the list, and FORCE in front of them in
    // turn. ALTER QLOCAL so begins FORCE, BOQNAME, BOTHRESH, CLUSNL, CLUSTER, while for QALIAS and
    // QREMOTE FORCE comes after CLUSTER.
    v.insert(v.begin(), {txt("BOQNAME"), num("BOTHRESH")});
    if (!define && qtype == 1) v.insert(v.begin(), {"FORCE", "[", 0});
  }
  if (qtype != 2) v.push_back({"DEFBIND", "NOTFIXED | OPEN", 0});
  v.push_back(num("DEFPRTY"));
  v.push_back({"DEFPSIST", "NO | YES", 0});
  if (qtype == 2) v.push_back({"DEFTYPE", "TEMPDYN | PERMDYN", 0});
  v.push_back(txt("DESCR"));
  if (local) {
    v.push_back({"DEFSOPT", "EXCL | SHARED", 0});
    v.push_back({"DISTL", "NO | YES", 0});
  }
  if (qtype != 6) v.push_back(ev("GET"));
  if (local) v.push_back(txt("INITQ"));
  if (define) v.push_back({"LIKE", nullptr, like});
  if (local) {
    v.push_back(num("MAXDEPTH"));
    v.push_back(num("MAXMSGL"));
    v.push_back({"MSGDLVSQ", "PRIORITY | FIFO", 0});
    v.push_back({"NOHARDENBO", "|HARDENBO", 0});
  }
  // The pair appears once in a DEFINE text: here for the types other than QREMOTE, and after PUT
  // for QREMOTE. The two conditions exclude each other and should be changed together.
  if (define && qtype != 6) v.push_back({"NOREPLACE", "|REPLACE", 0});
  if (local) {
    v.push_back({"NOSHARE", "|SHARE", 0});
    v.push_back({"NOTRIGGER", "|TRIGGER", 0});
    v.push_back(txt("PROCESS"));
  }
  v.push_back(ev("PUT"));
  if (define && qtype == 6) v.push_back({"NOREPLACE", "|REPLACE", 0});
  if (local) {
    v.push_back(num("QDEPTHHI"));
    v.push_back(num("QDEPTHLO"));
    v.push_back(ev("QDPHIEV"));
    v.push_back(ev("QDPLOEV"));
    v.push_back(ev("QDPMAXEV"));
    v.push_back({"QSVCIEV", "NONE | HIGH | OK", 0});
    v.push_back(num("QSVCINT"));
    v.push_back(num("RETINTVL"));
  }
  if (qtype == 6) {
    v.push_back(txt("RNAME"));
    v.push_back(txt("RQMNAME"));
  }
  if (qtype != 2) v.push_back({"SCOPE", "QMGR | CELL", 0});
  if (qtype == 3) v.push_back(txt("TARGQ"));
  if (local) {
    v.push_back(txt("TRIGDATA"));
    v.push_back(num("TRIGDPTH"));
    v.push_back(num("TRIGMPRI"));
    v.push_back({"TRIGTYPE", "FIRST | EVERY | DEPTH | NONE", 0});
    v.push_back({"USAGE", "NORMAL | XMITQ", 0});
  }
  if (qtype == 6) v.push_back(txt("XMITQ"));
  return v;
}

// Expects the type numbers of queueItems, and a number other than 1, 2 or 3 is headed QREMOTE. The
// heading has at most 40 characters, well short of the origin in twoColumn, so the first item
// starts on the second line.
std::string queueText(int qtype, bool define) {
  const char *object = qtype == 1 ? "QLOCAL" : qtype == 2 ? "QMODEL" : qtype == 3 ? "QALIAS" : "QREMOTE";
  std::string heading = std::string("  ") + (define ? "DEFINE " : "ALTER ") + object + "(" + padded(kQueue, ")  ");
  return twoColumn(heading, items(queueItems(qtype, define)), 4);
}

// There is an ALTER form alone, so no define switch. FORCE stands in the heading instead of among
// the items, which keeps it out of the two columns.
std::string qmgrText() {
  auto ev = [](const char *k) { return Item{k, "ENABLED | DISABLED", 0}; };
  auto num = [](const char *k) { return Item{k, nullptr, kNumber}; };
  auto txt = [](const char *k) { return Item{k, nullptr, kText}; };
  std::vector<Item> v{ev("AUTHOREV"),    num("CCSID"),    {"CHAD", "DISABLED | ENABLED", 0},
                      {"CHADEV", "DISABLED | ENABLED", 0}, txt("CHADEXIT"), txt("CLWLDATA"),
                      txt("CLWLEXIT"),   num("CLWLLEN"),  txt("DEADQ"),    txt("DEFXMITQ"),
                      txt("DESCR"),      ev("INHIBTEV"),  ev("LOCALEV"),   num("MAXHANDS"),
                      num("MAXMSGL"),    num("MAXUMSGS"), ev("PERFMEV"),   txt("REPOS"),
                      txt("REPOSNL"),    ev("STRSTPEV"),  num("TRIGINT")};
  return twoColumn("  ALTER QMGR  [ FORCE ]", items(v), 4);
}

// Channel texts: the attributes of each type, as the grammar admits them.
std::string channelText(int type, bool define) {
  static const char *kTypeWord[] = {"", "SDR", "SVR", "RCVR", "RQSTR", "CLNTCONN", "SVRCONN", "CLUSSDR", "CLUSRCVR"};
  auto num = [](const char *k) { return Item{k, nullptr, kNumber}; };
  auto txt = [](const char *k) { return Item{k, nullptr, kText}; };
  // The groups overlap: CLUSRCVR (8) is in recv, clus and clusrcvr, and CLUSSDR (7) in send and
  // clus. A condition with recv therefore covers CLUSRCVR already, whereas one built on send has
  // to name clusrcvr as well if the attribute applies to it.
  bool send = type == 1 || type == 2 || type == 7, recv = type == 3 || type == 8, rqstr = type == 4,
       client = type == 5, svrconn = type == 6, clus = type == 7 || type == 8, clusrcvr = type == 8;
  std::vector<std::string> req;
  std::string chltype = std::string("CHLTYPE( ") + kTypeWord[type] + " )";
  // True for SDR, RQSTR, CLNTCONN, CLUSSDR and CLUSRCVR. SVR is the one sending type left out,
  // since its CONNAME is optional, and for RCVR and SVRCONN it stays false too.
  bool needsConname = send && type != 2 ? true : (rqstr || client || clusrcvr);
  if (define) {
    // These strings go straight into the result and bypass itemText, which would put them in
    // brackets.
    req.push_back(chltype);
    if (needsConname) req.push_back("CONNAME(" + padded(kText, ")"));
    if (type == 1 || type == 2) req.push_back("XMITQ(" + padded(kQueue, ")"));
  }
  std::vector<Item> v;
  if (send || clusrcvr) v.push_back(num("BATCHINT"));
  if (send || recv || rqstr) v.push_back(num("BATCHSZ"));
  if (clus) {
    v.push_back({"CLUSNL", nullptr, kNamelist});
    v.push_back({"CLUSTER", nullptr, kCluster});
  }
  if (!define && needsConname) v.push_back(txt("CONNAME"));
  // For a server channel CONNAME is optional on DEFINE, so it is listed in brackets here and not
  // among the required ones.
  if (define && type == 2) v.push_back(txt("CONNAME"));
  if (send || clusrcvr) v.push_back({"CONVERT", "NO | YES", 0});
  v.push_back(txt("DESCR"));
  if (send || clusrcvr) v.push_back(num("DISCINT"));
  v.push_back(client || svrconn ? Item{"HBINT", "[", 0} : num("HBINT"));
  if (define) v.push_back({"LIKE", nullptr, kChannel});
  if (send || clusrcvr) {
    v.push_back(num("LONGRTY"));
    v.push_back(num("LONGTMR"));
  }
  v.push_back(num("MAXMSGL"));
  if (send || rqstr) v.push_back(txt("MCANAME"));
  if (send || rqstr || clusrcvr) v.push_back({"MCATYPE", "PROCESS | THREAD", 0});
  if (send || recv || rqstr || svrconn) v.push_back(txt("MCAUSER"));
  if (send || rqstr || client || clusrcvr) v.push_back(txt("MODENAME"));
  if (recv || rqstr) {
    v.push_back(txt("MRDATA"));
    v.push_back(txt("MREXIT"));
    v.push_back(num("MRRTY"));
    v.push_back(num("MRTMR"));
  }
  if (send || recv || rqstr) {
    v.push_back(txt("MSGDATA"));
    v.push_back(txt("MSGEXIT"));
  }
  if (clusrcvr) v.push_back(num("NETPRTY"));
  if (define) v.push_back({"NOREPLACE", "|REPLACE", 0});
  if (send || recv || rqstr) v.push_back({"NPMSPEED", "NORMAL | FAST", 0});
  if (send || rqstr || client) v.push_back(txt("PASSWORD"));
  if (recv || rqstr) v.push_back({"PUTAUT", "DEF | CTX", 0});
  if (client) v.push_back(txt("QMNAME"));
  // The exit names and their data apply to every channel type, so this step has no condition.
  for (const char *k : {"RCVDATA", "RCVEXIT", "SCYDATA", "SCYEXIT", "SENDDATA", "SENDEXIT"}) v.push_back(txt(k));
  if (send || recv || rqstr) v.push_back(num("SEQWRAP"));
  if (send || clusrcvr) {
    v.push_back(num("SHORTRTY"));
    v.push_back(num("SHORTTMR"));
  }
  if (send || rqstr || client || clusrcvr) v.push_back(txt("TPNAME"));
  v.push_back({"TRPTYPE", "LU62 | TCP", 0});
  if (send || rqstr || client) v.push_back(txt("USERID"));
  if (!define && (type == 1 || type == 2)) v.push_back(txt("XMITQ"));
  // Required parameters first, then the optional ones in their order; twoColumn sees one plain
  // list and does not tell them apart.
  std::vector<std::string> all = req;
  for (auto &s : items(v)) all.push_back(s);
  std::string heading = std::string("  ") + (define ? "DEFINE" : "ALTER") + " CHANNEL(" + word(kChannel) + ")";
  if (!define) {
    // The placeholder in the heading varies in length, so the heading is filled to 44 to start
    // CHLTYPE in a fixed column. With a word of 20 it has 37 characters before this and is not
    // cut. The longest type takes 19 more, 63 in all, which stays on the first line.
    heading.resize(44, ' ');
    heading += chltype;
  }
  // Indent 5 puts the first cell of a DEFINE text at 86 instead of 85, so the break in the
  // right-hand cells comes one character sooner.
  return twoColumn(heading, all, define ? 5 : 4);
}

// Works in two stages: objects that are not queues return from the first switch, and the queue
// objects share the heading built after it. The object must be 1 to 9 or 11 to 14. helpText keeps
// out 0, 10 and 15; the last two would index past the end of kObject.
std::string displayText(int object) {
  switch (object) {
    case 1:
      return "\n  DISPLAY QMGR    [ ALL      ] [ ALTDATE  ] [ ALTTIME  ] [ AUTHOREV ]" +
             grid({{"CCSID", "CHAD", "CHADEV", "CHADEXIT", "CLWLDATA"},
                   {"CLWLEXIT", "CLWLLEN", "CMDLEVEL", "COMMANDQ", "CRDATE"},
                   {"CRTIME", "DEADQ", "DEFXMITQ", "DESCR", "DISTL"},
                   {"INHIBTEV", "LOCALEV", "MAXHANDS", "MAXMSGL", "MAXPRTY"},
                   {"MAXUMSGS", "PERFMEV", "PLATFORM", "QMID", "QMNAME"},
                   {"REMOTEEV", "REPOS", "REPOSNL", "STRSTPEV", "SYNCPT"},
                   {"TRIGINT"}});
    case 2:
      return "\n  DISPLAY PROCESS(" + word(kGenProcess, 50) + ")" +
             grid({{"ALL", "ALTDATE", "ALTTIME", "APPLICID", "APPLTYPE"}, {"DESCR", "ENVRDATA", "USERDATA"}});
    case 14:
      return "\n  DISPLAY NAMELIST(" + word(kGenNamelist, 50) + ")" +
             grid({{"ALL", "ALTDATE", "ALTTIME", "DESCR", "NAMCOUNT"}, {"NAMES"}});
    case 8:
      return "\n  DISPLAY CHANNEL(" + word(kGenChannel, 50) + ")" +
             "\n     [ TYPE( ALL | SDR | SVR | RCVR | RQSTR | CLNTCONN | SVRCONN ) ]" +
             grid({{"ALL", "BATCHINT", "BATCHSZ", "CHLTYPE", "CONNAME"},
                   {"CONVERT", "DESCR", "DISCINT", "HBINT", "LONGRTY"},
                   {"LONGTMR", "MAXMSGL", "MCANAME", "MCATYPE", "MCAUSER"},
                   {"MODENAME", "MRDATA", "MREXIT", "MRRTY", "MRTMR"},
                   {"MSGDATA", "MSGEXIT", "NPMSPEED", "PASSWORD", "PUTAUT"},
                   {"QMNAME", "RCVDATA", "RCVEXIT", "SCYDATA", "SCYEXIT"},
                   {"SENDDATA", "SENDEXIT", "SEQWRAP", "SHORTRTY", "SHORTTMR"},
                   {"TPNAME", "TRPTYPE", "TYPE", "USERID", "XMITQ"}});
    case 11:
      return "\n  DISPLAY CHSTATUS(" + word(kGenChannel, 50) + ")" + "\n     [ CURRENT | SAVED ] [ ALL ]" +
             "\n     [ CONNAME(" + word(kConname, 50) + ") ] [ XMITQ(" + word(kQueue, 20) + ") ]" +
             grid({{"CURLUWID", "CURMSGS", "CURSEQNO", "INDOUBT", "LSTLUWID"},
                   {"LSTSEQNO", "STATUS", "BATCHES", "BATCHSZ", "BUFSRCVD"},
                   {"BUFSSENT", "BYTSRCVD", "BYTSSENT", "CHSTADA", "CHSTATI"},
                   {"HBINT", "JOBNAME", "LONGRTS", "LSTMSGDA", "LSTMSGTI"},
                   {"MCASTAT", "MSGS", "NPMSPEED", "SHORTRTS", "STOPREQ"}});
    // Both numbers give the same text here, and RESET likewise takes 12 and 13 alike.
    case 12:
    case 13:
      return "\n  DISPLAY CLUSQMGR(" + word(kGenClusQmgr, 50) + ")" + "\n     [ CLUSTER(" + word(kGenCluster, 50) +
             ") ]     [ CHANNEL(" + word(kGenChannel, 50) + ") ]" +
             grid({{"ALL", "ALTDATE", "ALTTIME", "BATCHINT", "BATCHSZ"},
                   {"CHANNEL", "CLUSDATE", "CLUSTIME", "CLUSTER", "CONNAME"},
                   {"CONVERT", "DEFTYPE", "DESCR", "DISCINT", "HBINT"},
                   {"LONGRTY", "LONGTMR", "MAXMSGL", "MCANAME", "MCATYPE"},
                   {"MCAUSER", "MODENAME", "MREXIT", "MRTMR", "MRRTY"},
                   {"MRDATA", "MSGDATA", "MSGEXIT", "NETPRTY", "NPMSPEED"},
                   {"PASSWORD", "PUTAUT", "QMID", "QMTYPE", "RCVDATA"},
                   {"RCVEXIT", "SCYDATA", "SCYEXIT", "SENDDATA", "SENDEXIT"},
                   {"SEQWRAP", "SHORTRTY", "SHORTTMR", "STATUS", "SUSPEND"},
                   {"TPNAME", "TRPTYPE", "USERID"}});
    default:
      break;
  }
  // The queue objects.
  static const char *kObject[] = {"", "", "", "QALIAS", "QMODEL", "QREMOTE", "QLOCAL", "QUEUE", "", "QCLUSTER"};
  std::string s = std::string("\n  DISPLAY ") + kObject[object] + "(" + word(kGenQueue, 50) + ")";
  // Made ahead of the switch since several cases append it. QMODEL leaves it out, and QCLUSTER
  // writes a shorter one with no CLUSNL.
  std::string clusterLine = "\n     [ CLUSTER(" + word(kGenCluster, 50) + ") ]      [ CLUSNL(" +
                            word(kGenNamelist, 50) + ") ]";
  switch (object) {
    case 3:
      return s + clusterLine +
             grid({{"ALL", "ALTDATE", "ALTTIME", "CLUSDATE", "CLUSINFO"},
                   {"CLUSNL", "CLUSQMGR", "CLUSQT", "CLUSTER", "CLUSTIME"},
                   {"DEFBIND", "DEFPRTY", "DEFPSIST", "DESCR", "GET"},
                   {"PUT", "QMID", "QTYPE", "SCOPE", "TARGQ"},
                   {"TYPE"}});
    case 4:
      return s + grid({{"ALL", "ALTDATE", "ALTTIME", "BOTHRESH", "BOQNAME"},
                       {"CRDATE", "CRTIME", "DEFPRTY", "DEFPSIST", "DEFSOPT"},
                       {"DEFTYPE", "DESCR", "DISTL", "GET", "HARDENBO"},
                       {"INITQ", "MAXDEPTH", "MAXMSGL", "MSGDLVSQ", "PROCESS"},
                       {"PUT", "QDEPTHHI", "QDEPTHLO", "QDPHIEV", "QDPLOEV"},
                       {"QDPMAXEV", "QSVCIEV", "QSVCINT", "QTYPE", "RETINTVL"},
                       {"SHARE", "TRIGDATA", "TRIGDPTH", "TRIGGER", "TRIGMPRI"},
                       {"TRIGTYPE", "TYPE", "USAGE"}});
    case 5:
      return s + clusterLine +
             grid({{"ALL", "ALTDATE", "ALTTIME", "CLUSDATE", "CLUSINFO"},
                   {"CLUSNL", "CLUSQMGR", "CLUSQT", "CLUSTER", "CLUSTIME"},
                   {"DEFBIND", "DEFPRTY", "DEFPSIST", "DESCR", "PUT"},
                   {"QMID", "QTYPE", "RNAME", "RQMNAME", "SCOPE"},
                   {"TARGQ", "TYPE", "XMITQ"}});
    case 9:
      // No line end before CLUSTER, so it stays on the heading line.
      return s + "    [ CLUSTER(" + word(kGenCluster, 50) + ") ]" +
             grid({{"ALL", "ALTDATE", "ALTTIME", "CLUSDATE", "CLUSQMGR"},
                   {"CLUSQT", "CLUSTIME", "DEFBIND", "DEFPRTY", "DEFPSIST"},
                   {"DESCR", "PUT", "QTYPE", "TYPE"}});
    // QLOCAL (6) and QUEUE (7). Both share the rows down to QSVCIEV; QUEUE also gets a TYPE
    // filter.
    default: {
      std::string t = s + clusterLine;
      if (object == 7) t += "\n     [ TYPE( QALIAS | QCLUSTER | QLOCAL | QMODEL | QREMOTE ) ]";
      std::vector<std::vector<const char *>> rows = {
          {"ALL", "ALTDATE", "ALTTIME", "BOTHRESH"},
          {"BOQNAME", "CLUSDATE", "CLUSINFO", "CLUSNL", "CLUSQMGR"},
          {"CLUSQT", "CLUSTER", "CLUSTIME", "CRDATE", "CRTIME"},
          {"CURDEPTH", "DEFBIND", "DEFPRTY", "DEFPSIST", "DEFSOPT"},
          {"DEFTYPE", "DESCR", "DISTL", "GET", "HARDENBO"},
          {"INITQ", "IPPROCS", "MAXDEPTH", "MAXMSGL", "MSGDLVSQ"},
          {"OPPROCS", "PROCESS", "PUT", "QDEPTHHI", "QDEPTHLO"},
          {"QDPHIEV", "QDPLOEV", "QDPMAXEV", "QMID", "QSVCIEV"}};
      // QUEUE covers the other queue types too, so it adds RNAME, RQMNAME, TARGQ and XMITQ. As the
      // names run alphabetically in rows of five, the additions shift what follows, and the
      // remaining rows are written out separately for the two objects.
      if (object == 7) {
        rows.push_back({"QSVCINT", "QTYPE", "RETINTVL", "RNAME", "RQMNAME"});
        rows.push_back({"SCOPE", "SHARE", "TARGQ", "TRIGDATA", "TRIGDPTH"});
        rows.push_back({"TRIGGER", "TRIGMPRI", "TRIGTYPE", "TYPE", "USAGE"});
        rows.push_back({"XMITQ"});
      } else {
        rows.push_back({"QSVCINT", "QTYPE", "RETINTVL", "SCOPE", "SHARE"});
        rows.push_back({"TRIGDATA", "TRIGDPTH", "TRIGGER", "TRIGMPRI", "TRIGTYPE"});
        rows.push_back({"TYPE", "USAGE"});
      }
      return t + grid(rows);
    }
  }
}

// Texts short enough to be written out by hand. An object that does not go with the verb leads to
// objectList for that verb, so a wrong or missing object still yields useful help. RESUME and
// SUSPEND have one text each, whatever the object.
std::string singleLine(int verb, int object) {
  const std::string mode = "[ MODE( QUIESCE | FORCE ) ]";
  switch (verb) {
    case 1:
      switch (object) {
        case 2: return "\n  DELETE PROCESS(" + word(kProcess) + ")";
        case 3: return "\n  DELETE QALIAS(" + word(kQueue) + ")";
        case 5: return "\n  DELETE QREMOTE(" + word(kQueue) + ")";
        case 6: return "\n  DELETE QLOCAL(" + word(kQueue) + ") [ NOPURGE | PURGE ]";
        case 8: return "\n  DELETE CHANNEL(" + word(kChannel) + ")  [ CHLTABLE( QMGRTBL | CLNTTBL ) ]";
        case 14: return "\n  DELETE NAMELIST(" + word(kNamelist) + ")";
        default: return objectList(1);
      }
    case 4: return object == 6 ? "\n  CLEAR QLOCAL(" + word(kQueue) + ")" : objectList(4);
    case 5:
      if (object == 1) return "\n  PING QMGR";
      if (object == 8)
        return "\n  PING CHANNEL(" + word(kChannel) + ")  [ DATALEN( 16 | " + padded(kNumber, ") ]");
      // The value before the bar stands in the text itself, and the number placeholder after it
      // comes from the catalogue. RESET CHANNEL is built the same way.
      return objectList(5);
    case 6:
      if (object == 8) return "\n  START CHANNEL(" + word(kChannel) + ")";
      if (object == 9) return "\n  START CHINIT  [ INITQ(" + word(kText) + ") ]";
      if (object == 10) return "\n  START LISTENER       [ TRPTYPE( LU62 | TCP ) ]";
      return objectList(6);
    case 7:
      if (object == 8) return "\n  RESET CHANNEL(" + word(kChannel) + ")  [ SEQNUM( 1 | " + padded(kNumber, ") ]");
      if (object == 12 || object == 13)
        return "\n    RESET CLUSTER(" + padded(kCluster, ")  ") + "      QMNAME(" + padded(kText, ")  ") +
               " \n    ACTION( FORCEREMOVE )";
      return objectList(7);
    case 8: return object == 8 ? "\n  STOP CHANNEL(" + word(kChannel) + ")  " + mode : objectList(8);
    case 10:
      return object == 8 ? "\n  RESOLVE CHANNEL(" + word(kChannel) + ")  ACTION( COMMIT | BACKOUT )"
                         : objectList(10);
    // The object is not looked at: the text names both forms, CLUSTER and CLUSNL, and so covers
    // the missing object as well. The same holds for SUSPEND below.
    case 11:
      return "\n    RESUME QMGR CLUSTER (" + padded(kCluster, ")  ") + "\n    RESUME QMGR CLUSNL (" +
             padded(kNamelist, ")  ");
    case 12:
      return "\n    SUSPEND QMGR CLUSTER (" + padded(kCluster, ")  ") + " " + mode + "\n    SUSPEND QMGR CLUSNL (" +
             padded(kNamelist, ")  ") + "  " + mode;
    case 13:
      if (object == 12) return "\n    REFRESH CLUSTER(" + padded(kCluster, ")  ");
      if (object == 15) return "\n  REFRESH SECURITY [ (*) ]";
      return objectList(13);
    case 14: return objectList(14);
    default: return objectList(verb);
  }
}

// Chooses the text from verb, object and channel type, where 0 means not known. Object numbers: 1
// QMGR, 2 PROCESS, 3 QALIAS, 4 QMODEL, 5 QREMOTE, 6 QLOCAL, 7 QUEUE, 8 CHANNEL, 10 LISTENER, 11
// CHSTATUS, 14 NAMELIST, 15 SECURITY. Number 9 is CHINIT under START and QCLUSTER under DISPLAY;
// 12 and 13 are CLUSQMGR under DISPLAY and CLUSTER under RESET.
std::string helpText(int verb, int object, int channel) {
  if (verb == 0) return commandWrong();
  // Handled ahead of the switch because DEFINE and ALTER CHANNEL are the commands that need the
  // third number. Without a channel type the help lists the types to choose from.
  if (object == 8 && (verb == 2 || verb == 3)) {
    if (channel == 0)
      return std::string("\n  ") + (verb == 2 ? "DEFINE" : "ALTER") + " CHANNEL(" + word(kChannel) + ")\n  CHLTYPE( " +
             kChlTypes + " )";
    return channelText(channel, verb == 2);
  }
  switch (verb) {
    case 2:
    case 3: {
      bool define = verb == 2;
      switch (object) {
        // DEFINE has no QMGR form, so it falls back to the objects that can be defined.
        case 1: return define ? objectList(2) : qmgrText();
        case 2: return processText(define);
        // From here object numbers are changed into the type numbers of queueItems: 3 stays 3, 4
        // becomes 2, 5 becomes 6 and 6 becomes 1. Passing the object number on unchanged would
        // describe the wrong queue.
        case 3: return queueText(3, define);
        case 4: return queueText(2, define);
        case 5: return queueText(6, define);
        case 6: return queueText(1, define);
        case 14: return namelistText(define);
        default: return objectList(verb);
      }
    }
    case 9:
      switch (object) {
        // Lists exactly the objects displayText can answer. A new one has to be added in both
        // places.
        case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 11: case 12: case 13: case 14:
          return displayText(object);
        default: return objectList(9);
      }
    default: return singleLine(verb, object);
  }
}

}  // namespace

uint32_t conversionControl() { return ConversionControl; }

// One writer's text, with the catalogue option of the last help shown.
std::string writerText(int verb, int object, int channel) { return helpText(verb, object, channel); }

// Entry for numbers that come from the parser. The options are set before the text is built, since
// word() reads them while fetching placeholders, and they stay in force after the return.
std::string syntaxHelp(int verb, int object, int channel, bool alt) {
  ConversionControl = alt ? (xcsGM_NO_ID | xcsGM_INSERTS | xcsGM_ONE_LINE | xcsGM_ALT_ID)
                          : (xcsGM_NO_ID | xcsGM_INSERTS | xcsGM_ONE_LINE);
  // A number out of range becomes 0, not known, which gives the more general help: verb 20 the
  // list of verbs, verb 2 with object 20 the objects of DEFINE, channel 9 the list of channel
  // types. It also keeps the channel number within kTypeWord.
  if (verb < 0 || verb > 14) verb = 0;
  if (object < 0 || object > 15) object = 0;
  if (channel < 0 || channel > 8) channel = 0;
  return helpText(verb, object, channel);
}

}  // namespace zvo::script

// Turns the parser's error information into a help text and appends it to the reply. The caller
// gets no result: with a null argument it returns having added nothing.
extern "C" ZVO_API void uscReturnSyntaxText(pcmCOMMAND_CONTEXT *pContext, const uscSYNTAX_INFO *pInfo) {
  zvo::TraceGuard tg(zvo::script::traceFn(zvo::fn19::uscReturnSyntaxText));
  if (pContext == nullptr || pInfo == nullptr) return;
  // C callers cannot take a C++ exception, so a failure while building or appending the text ends
  // here and is not reported.
  try {
    std::string text = zvo::script::syntaxHelp(pInfo->err_cmd_name, pInfo->err_type_name, pInfo->err_type_channel,
                                               (pContext->Flags & pcmCTX_ALT_MSG_FORMAT) != 0);
    zvo::script::appendReplyText(pContext, text.c_str());
  } catch (...) {
  }
}

// The writers, as the selection tables reach them.
#define ZVO_HELP_WRITER(name, verb, object, channel)                              \
  extern "C" ZVO_API int32_t name(char *pOut) {                                    \
    if (pOut == nullptr) return 0;                                                 \
    try {                                                                          \
      std::string t = zvo::script::writerText(verb, object, channel);              \
      std::memcpy(pOut, t.c_str(), t.size() + 1);                                  \
      return static_cast<int32_t>(t.size());                                       \
    } catch (...) {                                                                \
      pOut[0] = '\0';                                                              \
      return 0;                                                                    \
    }                                                                              \
  }
// The three numbers are verb, object and channel type as helpText counts them, so
// TypeAlterQLocalWrong passes object 6, not queue type 1. A writer copies the whole text and its
// closing null to the caller's buffer, which must be large enough as no length is passed. It
// returns the length without the null, or 0 for a null pointer or a failure, in the latter case
// with an empty string in the buffer.
ZVO_HELP_WRITER(CommandWrong, 0, 0, 0)
ZVO_HELP_WRITER(TypeDeleteWrong, 1, 0, 0)
ZVO_HELP_WRITER(TypeDeleteProcessWrong, 1, 2, 0)
ZVO_HELP_WRITER(TypeDeleteQaliasWrong, 1, 3, 0)
ZVO_HELP_WRITER(TypeDeleteQremoteWrong, 1, 5, 0)
ZVO_HELP_WRITER(TypeDeleteQlocalWrong, 1, 6, 0)
ZVO_HELP_WRITER(TypeDeleteChannelWrong, 1, 8, 0)
ZVO_HELP_WRITER(TypeDeleteNamelistWrong, 1, 14, 0)
ZVO_HELP_WRITER(TypeDefineWrong, 2, 0, 0)
ZVO_HELP_WRITER(TypeDefineProcessWrong, 2, 2, 0)
ZVO_HELP_WRITER(TypeDefineQAliasWrong, 2, 3, 0)
ZVO_HELP_WRITER(TypeDefineQModelWrong, 2, 4, 0)
ZVO_HELP_WRITER(TypeDefineQRemoteWrong, 2, 5, 0)
ZVO_HELP_WRITER(TypeDefineQLocalWrong, 2, 6, 0)
ZVO_HELP_WRITER(TypeDefineNamelistWrong, 2, 14, 0)
ZVO_HELP_WRITER(TypeAlterWrong, 3, 0, 0)
ZVO_HELP_WRITER(TypeAlterQmgrWrong, 3, 1, 0)
ZVO_HELP_WRITER(TypeAlterProcessWrong, 3, 2, 0)
ZVO_HELP_WRITER(TypeAlterQAliasWrong, 3, 3, 0)
ZVO_HELP_WRITER(TypeAlterQModelWrong, 3, 4, 0)
ZVO_HELP_WRITER(TypeAlterQRemoteWrong, 3, 5, 0)
ZVO_HELP_WRITER(TypeAlterQLocalWrong, 3, 6, 0)
ZVO_HELP_WRITER(TypeAlterNamelistWrong, 3, 14, 0)
ZVO_HELP_WRITER(TypeClearWrong, 4, 0, 0)
ZVO_HELP_WRITER(TypeClearQlocalWrong, 4, 6, 0)
ZVO_HELP_WRITER(TypePingWrong, 5, 0, 0)
ZVO_HELP_WRITER(TypePingQmgrWrong, 5, 1, 0)
ZVO_HELP_WRITER(TypePingChannelWrong, 5, 8, 0)
ZVO_HELP_WRITER(TypeStartWrong, 6, 0, 0)
ZVO_HELP_WRITER(TypeStartChannelWrong, 6, 8, 0)
ZVO_HELP_WRITER(TypeStartChinitWrong, 6, 9, 0)
ZVO_HELP_WRITER(TypeStartListenerWrong, 6, 10, 0)
ZVO_HELP_WRITER(TypeResetWrong, 7, 0, 0)
ZVO_HELP_WRITER(TypeResetChannelWrong, 7, 8, 0)
ZVO_HELP_WRITER(TypeResetClusterWrong, 7, 12, 0)
ZVO_HELP_WRITER(TypeStopWrong, 8, 0, 0)
ZVO_HELP_WRITER(TypeStopChannelWrong, 8, 8, 0)
ZVO_HELP_WRITER(TypeDisplayWrong, 9, 0, 0)
ZVO_HELP_WRITER(TypeDisplayQMgrWrong, 9, 1, 0)
ZVO_HELP_WRITER(TypeDisplayProcessWrong, 9, 2, 0)
ZVO_HELP_WRITER(TypeDisplayQAliasWrong, 9, 3, 0)
ZVO_HELP_WRITER(TypeDisplayQModelWrong, 9, 4, 0)
ZVO_HELP_WRITER(TypeDisplayQRemoteWrong, 9, 5, 0)
ZVO_HELP_WRITER(TypeDisplayQlocalWrong, 9, 6, 0)
ZVO_HELP_WRITER(TypeDisplayQueueWrong, 9, 7, 0)
ZVO_HELP_WRITER(TypeDisplayChannelWrong, 9, 8, 0)
ZVO_HELP_WRITER(TypeDisplayQClusterWrong, 9, 9, 0)
ZVO_HELP_WRITER(TypeDisplayChstatusWrong, 9, 11, 0)
ZVO_HELP_WRITER(TypeDisplayClusQMgrWrong, 9, 12, 0)
ZVO_HELP_WRITER(TypeDisplayNamelistWrong, 9, 14, 0)
ZVO_HELP_WRITER(TypeResolveWrong, 10, 0, 0)
ZVO_HELP_WRITER(TypeResolveChannelWrong, 10, 8, 0)
ZVO_HELP_WRITER(TypeJoinWrong, 11, 0, 0)
ZVO_HELP_WRITER(TypeLeaveWrong, 12, 0, 0)
ZVO_HELP_WRITER(TypeRefreshWrong, 13, 0, 0)
ZVO_HELP_WRITER(TypeRefreshClusterWrong, 13, 12, 0)
ZVO_HELP_WRITER(TypeRefreshSecurityWrong, 13, 15, 0)
ZVO_HELP_WRITER(TypeEndWrong, 14, 0, 0)
ZVO_HELP_WRITER(TypeAlterChannelWrong, 3, 8, 0)
ZVO_HELP_WRITER(TypeAlterChannelSdrWrong, 3, 8, 1)
ZVO_HELP_WRITER(TypeAlterChannelSvrWrong, 3, 8, 2)
ZVO_HELP_WRITER(TypeAlterChannelRcvrWrong, 3, 8, 3)
ZVO_HELP_WRITER(TypeAlterChannelRqstrWrong, 3, 8, 4)
ZVO_HELP_WRITER(TypeAlterChannelClntconnWrong, 3, 8, 5)
ZVO_HELP_WRITER(TypeAlterChannelSvrconnWrong, 3, 8, 6)
ZVO_HELP_WRITER(TypeAlterChannelClusSdrWrong, 3, 8, 7)
ZVO_HELP_WRITER(TypeAlterChannelClusRcvrWrong, 3, 8, 8)
ZVO_HELP_WRITER(TypeDefineChannelWrong, 2, 8, 0)
ZVO_HELP_WRITER(TypeDefineChannelSdrWrong, 2, 8, 1)
ZVO_HELP_WRITER(TypeDefineChannelSvrWrong, 2, 8, 2)
ZVO_HELP_WRITER(TypeDefineChannelRcvrWrong, 2, 8, 3)
ZVO_HELP_WRITER(TypeDefineChannelRqstrWrong, 2, 8, 4)
ZVO_HELP_WRITER(TypeDefineChannelClntconnWrong, 2, 8, 5)
ZVO_HELP_WRITER(TypeDefineChannelSvrconnWrong, 2, 8, 6)
ZVO_HELP_WRITER(TypeDefineChannelClusSdrWrong, 2, 8, 7)
ZVO_HELP_WRITER(TypeDefineChannelClusRcvrWrong, 2, 8, 8)

extern "C" ZVO_API uint32_t GetTranslatedText(uint32_t Code, char *pBuffer, uint32_t Length) {
  // A length of 0 is refused with a null buffer, as there would be no room even for the closing
  // null. Past this check the caller receives the return code of xcsGetMessage as it is.
  if (pBuffer == nullptr || Length == 0) return xcsRC_BAD_PARAMETER;
  rrxMSG_INSERTS ins = zvo::script::emptyInserts();
  return xcsGetMessage(Code, zvo::script::conversionControl(), ins, pBuffer, Length);
}

// Does in place what padded does for a string. Width counts the closing null, so the buffer must
// have Width bytes and the text comes to Width - 1 characters: "abc" with ")" and width 8 gives
// "abc)" and three blanks. A longer text is cut, a null closing counts as empty, and a width below
// 1 leaves the buffer alone.
extern "C" ZVO_API void addCharsandPad(char *pBuffer, const char *pClosing, int32_t Width) {
  if (pBuffer == nullptr || Width < 1) return;
  std::string s = std::string(pBuffer) + (pClosing != nullptr ? pClosing : "");
  s.resize(static_cast<size_t>(Width - 1), ' ');
  std::memcpy(pBuffer, s.c_str(), s.size() + 1);
}

// Breaks the caller's null-terminated text in place, by the same rule as twoColumn. Characters are
// replaced and none added, so the buffer needs no spare room and the returned length is that of
// the text passed in; null gives 0.
extern "C" ZVO_API int32_t FormatString(char *pText) {
  if (pText == nullptr) return 0;
  size_t n = std::strlen(pText);
  zvo::script::breakAtEvery80th(pText, n);
  return static_cast<int32_t>(n);
}
