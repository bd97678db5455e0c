// The command scanner: one command text into tokens, by scanning state.
// At each position the longest text a rule of the current state matches
// wins; a keyword wins over the general patterns on a tie.
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "lib/script/parser_state.h"

namespace zvo::script {

// Turns one command text into tokens, one per yylex call. yylex_initialise points the input at the
// text and resets the state; the first yylex call then copies the text through my_yyinput into
// g_buffer, and later calls move g_pos along it. The state in g_state picks the keyword table or
// character patterns to apply, and a keyword or parenthesis may change it; kvucaller remembers the
// state a closing parenthesis returns to. The token number is the return value, with its text in
// yytext and a number in yylval where it has one. This state is global, so scans cannot overlap.
const char *myinput = nullptr;
const char *myinputptr = nullptr;
const char *myinputlim = nullptr;
int kvucaller = KeywordState;
int32_t yylval = 0;
std::string yytext;
int32_t err_length = 0;
int32_t err_cmd_name = 0;
int32_t err_type_name = 0;
int32_t err_type_channel = 0;

// Numbers of the queue interface's application types.
const ApplTypeWord kApplTypeWords[8] = {{"OS2", 4},     {"DOS", 5},     {"UNIX", 6},
                                         {"OS400", 8},   {"WINDOWS", 9}, {"WINDOWSNT", 11},
                                         {"VMS", 12},    {"NSK", 13}};

namespace {

// Marks a next or caller field that leaves the state alone, so a real state must not have this
// number.
constexpr int kSame = -1;
// Marks an entry that leaves yylval as it was. Zero could not serve, because NOREPLACE and
// PRIORITY carry 0 as a real value.
constexpr int32_t kNoValue = INT32_MIN;

// One spelling of a keyword and what matching it does. Entries may share a token and differ in
// value: REPLACE and NOREPLACE both give 522, with yylval 1 and 0. A word may also stand twice,
// with and without the parenthesis, and then gives different tokens.
struct Keyword {
  std::string word;  // upper case
  bool paren;        // the token includes a "(" (separators may stand before it)
  int token;
  int32_t value;     // put in yylval, or kNoValue
  int next;          // state entered, or kSame
  int caller;        // kvucaller set, or kSame
};

// Adds the keywords of a list written "WORD n; WORD or WORD n; ..." (a
// trailing "(" marks a parenthesis token), all with one effect.
void add(std::vector<Keyword> &table, const char *list, int next, int caller = kSame, int32_t value = kNoValue) {
  // Spellings wait here until their number arrives: for "CHANNEL or CHL 272;" both words are
  // collected, then 272 adds two entries and empties the list.
  std::vector<std::string> spellings;
  std::string word;
  for (const char *p = list;; ++p) {
    char c = *p;
    if (c == ' ' || c == ';' || c == '\0') {
      if (!word.empty()) {
        if (word[0] >= '0' && word[0] <= '9') {
          int token = std::stoi(word);
          for (auto &s : spellings) {
            // The parenthesis becomes a flag and is cut from the word, because matchKeyword
            // compares the word alone and looks for the parenthesis behind any separators.
            bool paren = s.back() == '(';
            if (paren) s.pop_back();
            table.push_back({s, paren, token, value, next, caller});
          }
          spellings.clear();
        } else if (word != "or") {
          spellings.push_back(word);
        }
        word.clear();
      }
      if (c == '\0') break;
    } else {
      word.push_back(c);
    }
  }
}

struct Tables {
  std::vector<Keyword> keyword, value, display;
  Tables() {
    add(keyword,
        "END 259; DELETE 262; DEFINE 263; DEF 264; ALTER or ALT 265; CLEAR 267; PING 268; START or STA 269; "
        "STOP 270; RESET 271; CHANNEL or CHL 272; PROCESS or PRO 274; QALIAS or QA 275; QLOCAL or QL 276; "
        "QMODEL or QM 277; QREMOTE or QR 278; QCLUSTER or QC 279; XMITQ 280; LIKE 281; DESCR 282; "
        "APPLICID 284; USERDATA 285; ENVRDATA 286; TRIGGER 295; NOTRIGGER 296; SHARE 298; NOSHARE 299; "
        "HARDENBO 302; NOHARDENBO 303; TRIGDATA 306; INITQ 308; BOQNAME 313; TARGQ 316; RNAME 318; "
        "RQMNAME 319; FORCE 320; QMGR 322; DEADQ 324; DEFXMITQ 325; CONNAME 335; SCYEXIT 336; MSGEXIT 337; "
        "SENDEXIT 338; RCVEXIT 339; SCYDATA 341; MSGDATA 342; SENDDATA 343; RCVDATA 344; MCANAME 345; "
        "MODENAME 353; TPNAME 354; CHINIT or CHI 358; LISTENER or LSTR 359; ALL 363; PLATFORM 364; "
        "CMDLEVEL 365; MAXPRTY 367; COMMANDQ 368; SYNCPT 369; QMNAME 370; QUEUE or Q 371; OPPROCS 374; "
        "IPPROCS 375; CURDEPTH 376; CRDATE 377; CRTIME 378; STGCLASS 383; RESOLVE 384; CLUSTER 398; "
        "CLUSNL 399; USERID 440; PASSWORD 441; MCAUSER 442; MREXIT 443; MRDATA 446; CHADEXIT 453; "
        "CLWLEXIT 455; CLWLDATA 456; REPOS 458; REPOSNL 459; RESUME 466; SUSPEND or SUSPND 467; "
        "NAMELIST or NL 476; NAMCOUNT 477; NAMES 478; REFRESH or REF 479; DEFQLIKE 494; DEFPRCLIKE 495; "
        "DEFNLLIKE 496; DEFCHLLIKE 497; CPYZVONL 498; FROMNL 499; TONL 500; FROMPRC 501; TOPRC 502; "
        "CHLNAME 503; QNAME 504; FROMQ 510; TOQ 511; FROMCHL 512; TOCHL 513; SECURITY 519",
        kSame);
    add(keyword, "REPLACE 522; PURGE 525", kSame, kSame, 1);
    add(keyword, "NOREPLACE 522; NOPURGE 526", kSame, kSame, 0);
    // DisplayState is left only for a name or value, and both come back to it, so it lasts until
    // yylex_initialise starts another command.
    add(keyword, "DISPLAY or DIS 266", DisplayState);
    // The parenthesis after these words is taken in ValueState itself. SHARE( brings its own, and
    // being longer than plain SHARE it wins: SHARE gives 298 and stays in KeywordState, SHARE(
    // gives 518 and expects a value.
    add(keyword,
        "APPLTYPE 283; PUT 288; DEFPSIST 292; GET 297; DEFSOPT 300; MSGDLVSQ 301; TRIGTYPE 304; USAGE 314; "
        "DEFTYPE 317; CHLTYPE 328; TRPTYPE 333; PUTAUT 351; CONVERT 355; MODE 361; TYPE 372; ACTION 385; "
        "QDPMAXEV 390; QDPHIEV 391; QDPLOEV 392; QSVCIEV 394; SCOPE 397; AUTHOREV 402; INHIBTEV 403; "
        "LOCALEV 404; REMOTEEV 405; STRSTPEV 406; PERFMEV 407; CHLTABLE 410; MCATYPE 438; DISTL 447; "
        "NPMSPEED 449; CHAD 451; CHADEV 452; DEFBIND 465; QTYPE 505; SHARE( 518",
        ValueState);
    add(keyword, "REPLACE( 517; FORCE( 321", ValueState, KeywordState);
    // NumberState is entered from this list alone, which is why its closing parenthesis can return
    // to KeywordState without asking kvucaller.
    add(keyword,
        "DEFPRTY 291; TRIGDPTH 305; TRIGMPRI 307; RETINTVL 309; MAXDEPTH 310; MAXMSGL 311; BOTHRESH 312; "
        "TRIGINT 323; MAXHANDS 326; MAXUMSGS 327; BATCHSZ 334; SEQWRAP 340; DISCINT 346; SHORTRTY 347; "
        "SHORTTMR 348; LONGRTY 349; LONGTMR 350; DATALEN 357; SEQNUM 360; CCSID 366; QDEPTHHI 388; "
        "QDEPTHLO 389; QSVCINT 393; MRTMR 444; MRRTY 445; HBINT 448; BATCHINT 454; CLWLLEN 457; NETPRTY 460",
        NumberState);

    add(value,
        "DEF 264; PROCESS 274; QALIAS or QA 275; QLOCAL or QL 276; QMODEL or QM 277; QREMOTE or QR 278; "
        "QCLUSTER or QC 279; XMITQ 280; PUT 288; ENABLED 289; DISABLED 290; NO 293; YES 294; NORMAL 315; "
        "FORCE 320; QMGR 322; SDR 329; SVR 330; RCVR 331; RQSTR 332; CTX 352; QUIESCE 362; ALL 363; "
        "COMMIT or CMT 386; BACKOUT or BCK 387; OK 395; HIGH 396; CELL 400; NONE 401; CLNTCONN 408; "
        "SVRCONN 409; QMGRTBL 411; CLNTTBL 412; THREAD 439; FAST 450; CLUSRCVR 461; CLUSSDR 462; OPEN 463; "
        "NOTFIXED 464; FORCEREMOVE 480; ALS 506; LCL 507; MDL 508; RMT 509; CNTRLD 515; IMMED 516",
        kSame);
    // Words that are alternatives of one token are told apart by yylval: FIRST, EVERY and DEPTH
    // give 528 with 1, 2 and 3.
    add(value, "PRIORITY 523", kSame, kSame, 0);
    add(value, "FIFO 523; FIRST 528; LU62 530", kSame, kSame, 1);
    add(value, "EVERY 528; PERMDYN 529; SHARED 524; TCP 530", kSame, kSame, 2);
    add(value, "DEPTH 528; TEMPDYN 529", kSame, kSame, 3);
    add(value, "EXCL 524", kSame, kSame, 4);
    add(value, "NETBIOS 287; SPX 287; UDP 287", kSame);
    // The application type words share one token, with the type's number in yylval. WINDOWSNT also
    // begins with WINDOWS, and the longest match makes it 11 rather than 9.
    for (const auto &a : kApplTypeWords) value.push_back({a.word, false, tk::ApplType, a.value, kSame, kSame});

    // These take the parenthesis with them and go straight to the name, while CHANNEL alone gives
    // 272 and stays in DisplayState. The caller is set so that the closing parenthesis returns
    // here and not to KeywordState.
    add(display, "CHANNEL( or CHL( 273; CLUSTER( 481; CLUSNL( 482", NameState, DisplayState);
    add(display, "CHLTYPE( or QTYPE( or TYPE( 373; CHLTABLE 410", ValueState, DisplayState);
    add(display,
        "CHANNEL or CHL 272; PROCESS or PRO 274; QALIAS or QA 275; QLOCAL or QL 276; QMODEL or QM 277; "
        "QREMOTE or QR 278; QCLUSTER or QC 279; XMITQ 280; DESCR 282; APPLTYPE 283; APPLICID 284; "
        "USERDATA 285; ENVRDATA 286; PUT 288; DEFPRTY 291; DEFPSIST 292; TRIGGER 295; GET 297; SHARE 298; "
        "DEFSOPT 300; MSGDLVSQ 301; HARDENBO 302; TRIGTYPE 304; TRIGDPTH 305; TRIGDATA 306; TRIGMPRI 307; "
        "INITQ 308; RETINTVL 309; MAXDEPTH 310; MAXMSGL 311; BOTHRESH 312; BOQNAME 313; USAGE 314; "
        "TARGQ 316; DEFTYPE 317; RNAME 318; RQMNAME 319; QMGR 322; TRIGINT 323; DEADQ 324; DEFXMITQ 325; "
        "MAXHANDS 326; MAXUMSGS 327; TRPTYPE 333; BATCHSZ 334; CONNAME 335; SCYEXIT 336; MSGEXIT 337; "
        "SENDEXIT 338; RCVEXIT 339; SEQWRAP 340; SCYDATA 341; MSGDATA 342; SENDDATA 343; RCVDATA 344; "
        "MCANAME 345; DISCINT 346; SHORTRTY 347; SHORTTMR 348; LONGRTY 349; LONGTMR 350; PUTAUT 351; "
        "TPNAME 354; CONVERT 355; ALL 363; PLATFORM 364; CMDLEVEL 365; CCSID 366; MAXPRTY 367; "
        "COMMANDQ 368; SYNCPT 369; QMNAME 370; QUEUE or Q 371; CHLTYPE or QTYPE or TYPE 372; OPPROCS 374; "
        "IPPROCS 375; CURDEPTH 376; CRDATE 377; CRTIME 378; ALTDATE 379; CLUSTIME 380; CLUSDATE 381; "
        "ALTTIME 382; STGCLASS 383; QDEPTHHI 388; QDEPTHLO 389; QDPMAXEV 390; QDPHIEV 391; QDPLOEV 392; "
        "QSVCINT 393; QSVCIEV 394; SCOPE 397; CLUSTER 398; CLUSNL 399; AUTHOREV 402; INHIBTEV 403; "
        "LOCALEV 404; REMOTEEV 405; STRSTPEV 406; PERFMEV 407; CHSTATUS or CHS 413; CURRENT 414; SAVED 415; "
        "STATUS 416; INDOUBT 417; LSTSEQNO 418; LSTLUWID 419; CURMSGS 420; CURSEQNO 421; CURLUWID 422; "
        "LSTMSGTI 423; LSTMSGDA 424; MSGS 425; BYTSSENT 426; BYTSRCVD 427; BATCHES 428; CHSTATI 429; "
        "CHSTADA 430; BUFSSENT 431; BUFSRCVD 432; LONGRTS 433; SHORTRTS 434; JOBNAME 435; MCASTAT 436; "
        "STOPREQ 437; MCATYPE 438; USERID 440; PASSWORD 441; MCAUSER 442; MREXIT 443; MRTMR 444; MRRTY 445; "
        "MRDATA 446; DISTL 447; HBINT 448; NPMSPEED 449; CHAD 451; CHADEV 452; CHADEXIT 453; BATCHINT 454; "
        "CLWLEXIT 455; CLWLDATA 456; CLWLLEN 457; REPOS 458; REPOSNL 459; NETPRTY 460; DEFBIND 465; "
        "SUSPEND or SUSPND 467; CLUSQMGR 468; QMTYPE 470; QMID 471; QMGRSTAT 472; CLUSINFO 473; CLUSQT 474; "
        "CLUSSTAT 475; NAMELIST or NL 476; NAMCOUNT 477; NAMES 478",
        kSame);
  }
};

const Tables &tables() {
  static const Tables t;
  return t;
}

// The generator's input buffer: the whole command, read through the input hook.
char g_buffer[uscCOMMAND_BUFFER_SIZE];
size_t g_length = 0;
size_t g_pos = 0;
bool g_filled = false;
int g_state = KeywordState;

// A comma counts like a blank, so NAMES(A,B) gives two names with no token between them.
bool isSeparator(char c) { return c == ' ' || c == ',' || c == '\t' || c == '\r' || c == '\n'; }
bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameChar(char c) {
  return isLetter(c) || isDigit(c) || c == '%' || c == '+' || c == '.' || c == '/' || c == '_';
}
char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Length of the keyword's match at the position, or 0.
size_t matchKeyword(const Keyword &k, size_t pos) {
  size_t n = k.word.size();
  if (g_length - pos < n) return 0;
  // Only the text is raised to upper case, so the table's words must be upper case already. What
  // follows the word is not checked: ALTQL scans as ALT and then QL.
  for (size_t i = 0; i < n; ++i)
    if (upper(g_buffer[pos + i]) != k.word[i]) return 0;
  if (!k.paren) return n;
  size_t p = pos + n;
  while (p < g_length && isSeparator(g_buffer[p])) ++p;
  // The length covers word, separators and parenthesis: SHARE, two blanks and the parenthesis give
  // 5 + 2 + 1 = 8.
  if (p < g_length && g_buffer[p] == '(') return p + 1 - pos;
  return 0;
}

const Keyword *longestKeyword(const std::vector<Keyword> &table, size_t pos, size_t &length) {
  const Keyword *best = nullptr;
  length = 0;
  for (const auto &k : table) {
    size_t n = matchKeyword(k, pos);
    // The comparison is strict, so of two equal lengths the earlier entry wins.
    if (n > length) {
      length = n;
      best = &k;
    }
  }
  return best;
}

size_t runOf(size_t pos, bool (*pred)(char)) {
  size_t p = pos;
  while (p < g_length && pred(g_buffer[p])) ++p;
  return p - pos;
}

// Reads until the hook has no more to give or one byte is left for the terminator; text beyond
// that is not scanned.
void fill() {
  g_length = 0;
  while (g_length < sizeof g_buffer - 1) {
    int32_t got = my_yyinput(g_buffer + g_length, static_cast<int32_t>(sizeof g_buffer - 1 - g_length));
    if (got <= 0) break;
    g_length += static_cast<size_t>(got);
  }
  g_buffer[g_length] = '\0';
  g_filled = true;
}

// Consumes n characters as the matched text.
void take(size_t n) {
  yytext.assign(g_buffer + g_pos, n);
  g_pos += n;
  err_length += static_cast<int32_t>(n);
}

int fromKeyword(const Keyword &k, size_t n) {
  take(n);
  if (k.value != kNoValue) yylval = k.value;
  if (k.caller != kSame) kvucaller = k.caller;
  if (k.next != kSame) g_state = k.next;
  return k.token;
}

int closeParen(int next) {
  take(1);
  g_state = next;
  return tk::Close;
}

// A quoted string at the position: its length (quotes included), or 0
// when it is not closed.
size_t quotedLength(size_t pos) {
  size_t p = pos + 1;
  while (p < g_length) {
    if (g_buffer[p] == '\'') {
      // A doubled quote is part of the string. For 'it''s' the pair at 3 and 4 is stepped over and
      // the quote at 6 ends it, giving length 7.
      if (p + 1 < g_length && g_buffer[p + 1] == '\'') {
        p += 2;
        continue;
      }
      return p + 1 - pos;
    }
    ++p;
  }
  return 0;
}

// Scans inside parentheses, where keywords are not looked for, so a queue called ALL is a plain
// name. The state stays NameState until the closing parenthesis, and yytext keeps quotes and
// doubled quotes as written.
int scanName() {
  char c = g_buffer[g_pos];
  if (c == ')') return closeParen(kvucaller);
  if (c == '\'') {
    size_t n = quotedLength(g_pos);
    // Without a closing quote just the quote itself is consumed, and the next call scans the text
    // behind it as names.
    if (n == 0) {
      take(1);
      return tk::Unknown;
    }
    bool generic = std::memchr(g_buffer + g_pos, '*', n) != nullptr;
    take(n);
    return generic ? tk::QGenericString : tk::QString;
  }
  size_t n = runOf(g_pos, [](char ch) { return isNameChar(ch) || ch == '*'; });
  if (n == 0) {
    take(1);
    return tk::Unknown;
  }
  bool generic = std::memchr(g_buffer + g_pos, '*', n) != nullptr;
  take(n);
  if (!generic) return tk::Name;
  // AB* and ** are generic names; a single * has its own token.
  return n == 1 ? tk::Asterisk : tk::GenericName;
}

}  // namespace

// Reads yytext, so it must follow a take of digits alone. v is at most INT32_MAX before each step,
// so the 64-bit product cannot overflow; 2147483648 passes the limit at its last digit and becomes
// 2147483647.
int32_t DecConvert() {
  int64_t v = 0;
  for (char c : yytext) {
    v = v * 10 + (c - '0');
    if (v > INT32_MAX) {
      v = INT32_MAX;
      break;
    }
  }
  yylval = static_cast<int32_t>(v);
  return tk::Number;
}

int32_t my_yyinput(char *buffer, int32_t max) {
  if (myinputptr == nullptr || max <= 0) return 0;
  ptrdiff_t left = myinputlim - myinputptr;
  int32_t n = left < max ? static_cast<int32_t>(left) : max;
  if (n <= 0) return 0;
  std::memcpy(buffer, myinputptr, static_cast<size_t>(n));
  myinputptr += n;
  return n;
}

int32_t yywrap() { return 1; }

// The text is not copied here but by the first yylex call, so it must stay valid until then. A
// null text scans as an empty one. yylval keeps its old value.
int32_t yylex_initialise(const char *text) {
  g_length = g_pos = 0;
  g_filled = false;
  g_state = KeywordState;
  myinput = myinputptr = text;
  myinputlim = text == nullptr ? nullptr : text + std::strlen(text);
  kvucaller = KeywordState;
  err_length = err_cmd_name = err_type_name = err_type_channel = 0;
  yytext.clear();
  return 0;
}

int current_scan_state() { return g_state; }

// DEFINE QLOCAL(A) MAXDEPTH(50) gives 263, Sep, 276, Open, Name, Close, Sep, 310, Open, Number
// with yylval 50, and Close; the state goes from KeywordState to NameState and back, then to
// NumberState and back. A character that no rule matches is consumed alone as Unknown, so the scan
// moves on.
int32_t yylex() {
  if (!g_filled) fill();
  const Tables &t = tables();
  for (;;) {
    if (g_pos >= g_length) {
      yytext.clear();
      return tk::End;
    }
    char c = g_buffer[g_pos];
    size_t kn = 0;
    switch (g_state) {
      case KeywordState:
      case DisplayState: {
        const Keyword *k = longestKeyword(g_state == KeywordState ? t.keyword : t.display, g_pos, kn);
        // Between keywords a run of separators is a token; the value, name and number states skip
        // it.
        size_t sn = runOf(g_pos, isSeparator);
        if (sn > 0 && sn > kn) {
          take(sn);
          return tk::Sep;
        }
        if (k != nullptr) return fromKeyword(*k, kn);
        if (c == '(') {
          take(1);
          // The way back must be noted before g_state changes, because g_state is what tells a
          // display command from the others.
          if (g_state == DisplayState) kvucaller = DisplayState;
          g_state = NameState;
          return tk::Open;
        }
        // KeywordState has no rule for a closing parenthesis, so one found there becomes Unknown.
        if (c == ')' && g_state == DisplayState) {
          take(1);
          return tk::Close;
        }
        take(1);
        return tk::Unknown;
      }
      case ValueState: {
        if (isSeparator(c)) {
          take(runOf(g_pos, isSeparator));
          continue;
        }
        const Keyword *k = longestKeyword(t.value, g_pos, kn);
        if (k != nullptr) return fromKeyword(*k, kn);
        if (c == '(') {
          take(1);
          return tk::Open;
        }
        if (c == ')') return closeParen(kvucaller);
        if (isDigit(c)) {
          take(runOf(g_pos, isDigit));
          return DecConvert();
        }
        take(1);
        return tk::Unknown;
      }
      case NameState:
        if (isSeparator(c)) {
          take(runOf(g_pos, isSeparator));
          continue;
        }
        return scanName();
      case NumberState:
        if (isSeparator(c)) {
          take(runOf(g_pos, isSeparator));
          continue;
        }
        if (c == '(') {
          take(1);
          return tk::Open;
        }
        if (c == ')') return closeParen(KeywordState);
        if (isDigit(c)) {
          take(runOf(g_pos, isDigit));
          return DecConvert();
        }
        take(1);
        return tk::Unknown;
      default:
        // The initial state is not used by the command path.
        take(1);
        return tk::Unknown;
    }
  }
}

}  // namespace zvo::script
