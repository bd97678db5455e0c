// The command grammar and the message builder: the message each command
// builds, the reasons of refused commands and the error context.
#include <gtest/gtest.h>

#include <string>

#include "tests/lib/script/parse_support.h"

namespace zvo::test {
namespace {

// Feeds command texts to uscParse() through parse() and compares what comes back with expected
// values. The table tests pair a text with the line render() should give for it and are walked by
// check(): a built message shows as its command number and its parameters in message order, a
// refused text as its reason. The other tests look into a Parsed directly, for byte lengths, the
// error context and texts too long to spell out in a table. No state passes from one test to the
// next, as parse() makes a new buffer on each call.
struct Case {
  const char *text;
  const char *message;  // render() of the parse
};

// The range is half open. A row that differs does not stop the walk, because EXPECT_EQ goes on,
// and the command text is added to the failure so that the row can be found.
void check(const Case *begin, const Case *end) {
  for (const Case *c = begin; c != end; ++c) EXPECT_EQ(render(parse(c->text)), c->message) << c->text;
}

// Parameters stand in the order of the message, which need not be that of the text: LIKE(B) turns
// command 11 into 10 and puts B, as 3001, ahead of the defined name, whose id changes from 2016 to
// 3002. A switch such as REPLACE or FORCE without a value counts as YES and gives 1, and its NO
// form gives 0.
TEST(CommandGrammar, QueueCommands) {
  // Unquoted values are folded to upper case and quoted ones are not, so ql(a) gives A while
  // QLOCAL('lower') stays as written. STGCLASS(X) is accepted but adds no parameter. DELETE
  // QNAME(A) names no queue type and gets 1001 in parameter 20, where DELETE QLOCAL(A) gets 1.
  const Case cases[] = {
      {"DEFINE QLOCAL(A) DESCR('x') MAXDEPTH(10)", "11: S2016=A I20=1 S2013=x I15=10"},
      {"def ql(a) descr('Mixed Case')", "11: S2016=A I20=1 S2013=Mixed Case"},
      {"DEFINE QLOCAL (A)", "11: S2016=A I20=1"},
      {"DEFINE QLOCAL(A) LIKE(B) DESCR('x')", "10: S3001=B S3002=A I20=1 S2013=x"},
      {"DEFINE QLOCAL(A) REPLACE(YES)", "11: S2016=A I20=1 I1006=1"},
      {"DEFINE QLOCAL(A) REPLACE", "11: S2016=A I20=1 I1006=1"},
      {"DEFINE QLOCAL(A) NOREPLACE", "11: S2016=A I20=1 I1006=0"},
      {"DEFINE QLOCAL(A) MAXDEPTH(640000)", "11: S2016=A I20=1 I15=640000"},
      {"DEFINE QLOCAL(A) STGCLASS(X)", "11: S2016=A I20=1"},
      {"DEFINE QLOCAL(A) PUT(DISABLED) GET(ENABLED) DEFPSIST(YES) SHARE NOTRIGGER TRIGTYPE(EVERY)",
       "11: S2016=A I20=1 I10=1 I9=0 I5=1 I23=1 I24=0 I28=2"},
      {"DEFINE QLOCAL(A) DEFSOPT(EXCL) MSGDLVSQ(FIFO) QDPHIEV(ENABLED) QSVCIEV(HIGH) USAGE(XMITQ)",
       "11: S2016=A I20=1 I4=4 I16=1 I43=1 I46=1 I12=1"},
      {"DEFINE QLOCAL(A) SHARE(NO) SCOPE(CELL) DEFBIND(NOTFIXED) CLUSTER(C1)",
       "11: S2016=A I20=1 I23=0 I45=2 I61=1 S2029=C1"},
      {"DEFINE QMODEL(M) DEFTYPE(TEMPDYN)", "11: S2016=M I20=2 I7=3"},
      {"DEFINE QALIAS(AL) TARGQ(T)", "11: S2016=AL I20=3 S2002=T"},
      {"DEFINE QREMOTE(R) RNAME(X) RQMNAME(QM2) XMITQ(XQ)", "11: S2016=R I20=6 S2018=X S2017=QM2 S2024=XQ"},
      {"DEFINE QNAME(A) QTYPE(RMT) RNAME(B)", "11: S2016=A I20=6 S2018=B"},
      {"DEFQLIKE FROMQ(S) TOQ(T) QTYPE(LCL) DESCR('d')", "10: S3001=S S3002=T I20=1 S2013=d"},
      {"ALTER QLOCAL(A) FORCE", "8: S2016=A I20=1 I1005=1"},
      {"ALTER QLOCAL(A) FORCE(YES)", "8: S2016=A I20=1 I1005=1"},
      {"ALTER QLOCAL(A) FORCE(NO)", "8: S2016=A I20=1 I1005=0"},
      {"ALT QNAME(A) QTYPE(ALS) TARGQ(B)", "8: S2016=A I20=3 S2002=B"},
      {"DELETE QLOCAL(A)", "12: S2016=A I20=1"},
      {"DELETE QLOCAL(A) PURGE", "12: S2016=A I20=1 I1007=1"},
      {"DELETE QLOCAL(A) NOPURGE", "12: S2016=A I20=1 I1007=0"},
      {"DELETE QALIAS(A)", "12: S2016=A I20=3"},
      {"DELETE QNAME(A)", "12: S2016=A I20=1001"},
      {"CLEAR QLOCAL('lower')", "9: S2016=lower"},
  };
  check(std::begin(cases), std::end(cases));
}

// The reason depends on the kind of refusal: 0x8411 for something given twice, 0x8412 for a number
// out of range, 0x8413 for a string of a length that is not allowed, and 0x8405 where the text
// does not fit the grammar, which includes a keyword that exists but does not belong to this verb
// and object.
TEST(CommandGrammar, QueueRefusals) {
  // DEFQLIKE with LIKE(X) counts as a repetition because FROMQ has already given the queue to copy
  // from. MAXDEPTH(-1) gives 0x8405 and not 0x8412, as the sign fails before a range is looked at.
  // One trailing blank is refused too, so a caller has to trim the text first, as uscRunCommand()
  // does.
  const Case cases[] = {
      {"DEFINE QLOCAL(A) MAXDEPTH(5) MAXDEPTH(6)", "rc=0x8411"},
      {"ALTER QLOCAL(A) FORCE FORCE", "rc=0x8411"},
      {"DEFINE QLOCAL(A) MAXDEPTH(640001)", "rc=0x8412"},
      {"DEFINE QLOCAL(A) TRIGDPTH(0)", "rc=0x8412"},
      {"DEFINE QLOCAL(A) DESCR('')", "rc=0x8413"},
      {"DEFINE QLOCAL(A) TARGQ(B)", "rc=0x8405"},
      {"ALTER QMODEL(A) FORCE", "rc=0x8405"},
      {"ALTER QLOCAL(A) LIKE(B)", "rc=0x8405"},
      {"DELETE QALIAS(A) PURGE", "rc=0x8405"},
      {"CLEAR QALIAS(A)", "rc=0x8405"},
      {"DEFINE QLOCAL(A),", "rc=0x8405"},
      {"DEFINE QLOCAL(A) ", "rc=0x8405"},
      {"DEFQLIKE FROMQ(S) TOQ(T) QTYPE(LCL) LIKE(X)", "rc=0x8411"},
      {"DEFINE QLOCAL(A) MAXDEPTH(-1)", "rc=0x8405"},
      {"DEFINE QLOCAL(A) DESCR(a-b)", "rc=0x8405"},
  };
  check(std::begin(cases), std::end(cases));
}

TEST(CommandGrammar, StringLimits) {
  // Both limits are tried at the last length that fits and one above it: 48 and 49 characters for
  // a queue name, 64 and 65 for a description.
  std::string name48(48, 'N');
  EXPECT_EQ(render(parse("DEFINE QLOCAL(" + name48 + ")")), "11: S2016=" + name48 + " I20=1");
  EXPECT_EQ(render(parse("DEFINE QLOCAL(" + name48 + "X)")), "rc=0x8413");
  std::string d64(64, 'd');
  EXPECT_EQ(parse("DEFINE QLOCAL(A) DESCR('" + d64 + "')").rc, 0u);
  EXPECT_EQ(parse("DEFINE QLOCAL(A) DESCR('" + d64 + "d')").rc, 0x8413u);
  // Quoted values keep their case and undouble their quotes.
  Parsed p = parse("DEFINE QLOCAL(abc) DESCR('it''s')");
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(p.parms[0].text, "ABC");
  // Index 2 is the description, because the queue type is put in as the second parameter although
  // the text does not state it.
  EXPECT_EQ(p.parms[2].text, "it's");
}

// Pins the byte layout that parse() relies on when it walks the message, so a change here has to
// be made in both places.
TEST(CommandGrammar, MessageLayout) {
  Parsed p = parse("DEFINE QLOCAL(A) DESCR('x') MAXDEPTH(10)");
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(p.header.Type, pcmTYPE_COMMAND);
  EXPECT_EQ(p.header.Length, 36);
  EXPECT_EQ(p.header.Version, 1);
  EXPECT_EQ(p.header.SeqNumber, 1);
  EXPECT_EQ(p.header.Control, 1);
  // Four parameters from three keywords: name, queue type, description and depth.
  EXPECT_EQ(p.header.ParmCount, 4);
  // The total is the header of 36 bytes plus the parameters: 36 + 24 + 16 + 24 + 16 = 116.
  EXPECT_EQ(p.length, 116);
  // A string has 20 bytes in front of its text, and the text is padded to a multiple of four: 20 +
  // 1 becomes 24.
  EXPECT_EQ(p.parms[0].length, 24);
  // An integer takes 12 bytes for type, length and id and 4 for the value.
  EXPECT_EQ(p.parms[1].length, 16);

  // A list under construction is re-laid at the width of its longest item.
  p = parse("DEFINE NAMELIST(N) NAMES(A, BBB, CC)");
  ASSERT_EQ(p.rc, 0u);
  ASSERT_EQ(p.parms.size(), 2u);
  EXPECT_EQ(p.parms[1].width, 3);
  // Three names of width 3 are 9 bytes, which take up 12, on top of the 28 that the empty list
  // below needs.
  EXPECT_EQ(p.parms[1].length, 40);
  // The shorter names are blank padded to the common width, and render() shows the padding, so the
  // blanks in the expected text matter.
  EXPECT_EQ(render(p), "34: S2010=N L2020=(A  |BBB|CC )");
  p = parse("ALTER NAMELIST(N) NAMES()");
  ASSERT_EQ(p.rc, 0u);
  EXPECT_EQ(render(p), "32: S2010=N L2020=()");
  EXPECT_EQ(p.parms[1].length, 28);

  // A refused parse leaves the caller's length alone.
  p = parse("DEFINE QLOCAL(A) MAXDEPTH(640001)");
  // The -1 is what parse() stores in its length before the call.
  EXPECT_EQ(p.length, -1);
}

// CHLTYPE has to come directly after the channel name, since it decides which keywords may follow:
// XMITQ is accepted for SDR and refused with 0x8405 for RCVR. A sender or server defined without
// XMITQ gives 0x8421, and LIKE does not lift that demand.
TEST(CommandGrammar, ChannelCommands) {
  // Number ranges are tried at their edges: NETPRTY takes 9 but not 10, DATALEN takes 16 and 32768
  // but not 15. A second SEQNUM gives 0x8405 here, not the 0x8411 of a repeated queue attribute,
  // because the command ends after its one value. The refused channel name has 21 characters.
  const Case cases[] = {
      {"DEFINE CHANNEL(A) CHLTYPE(SDR) XMITQ(Q) CONNAME('h(1414)')", "23: S3501=A I1511=1 S3505=Q S3506=h(1414)"},
      {"DEFINE CHANNEL(A) CHLTYPE(SVR) LIKE(B) XMITQ(Q)", "22: S3007=B S3008=A I1511=2 S3505=Q"},
      {"DEFINE CHANNEL(R) CHLTYPE(RCVR) PUTAUT(CTX) BATCHSZ(50) MCAUSER('u')",
       "23: S3501=R I1511=3 I1508=2 I1502=50 S3527=u"},
      {"DEF CHL(C) CHLTYPE(CLNTCONN) CONNAME(h) QMNAME(QM1) TRPTYPE(TCP)",
       "23: S3501=C I1511=6 S3506=H S2015=QM1 I1501=2"},
      {"DEFINE CHANNEL(S) CHLTYPE(SDR) XMITQ(Q) SENDEXIT(E1, E2)", "23: S3501=S I1511=1 S3505=Q L3510=(E1|E2)"},
      {"DEFCHLLIKE FROMCHL(F) TOCHL(T) CHLTYPE(SDR) XMITQ(Q)", "22: S3007=F S3008=T I1511=1 S3505=Q"},
      {"ALTER CHANNEL(A) CHLTYPE(CLUSRCVR) NETPRTY(9)", "21: S3501=A I1511=8 I1565=9"},
      {"ALTER CHANNEL(A) CHLTYPE(SVRCONN) MCAUSER(X)", "21: S3501=A I1511=7 S3527=X"},
      {"DELETE CHANNEL(A)", "24: S3501=A"},
      {"DELETE CHANNEL(A) CHLTABLE(CLNTTBL)", "24: S3501=A I1526=2"},
      {"START CHANNEL(A)", "28: S3501=A"},
      {"STOP CHANNEL(A) MODE(FORCE)", "29: S3501=A I1008=0"},
      {"PING CHANNEL(A) DATALEN(16)", "26: S3501=A I1512=16"},
      {"PING CHANNEL(A) DATALEN(32768)", "26: S3501=A I1512=32768"},
      {"RESET CHANNEL(A) SEQNUM(5)", "27: S3501=A I1514=5"},
      {"RESOLVE CHANNEL(A) ACTION(BCK)", "39: S3501=A I1516=2"},
      {"DEFINE CHANNEL(A) CHLTYPE(SDR) TRPTYPE(TCP)", "rc=0x8421"},
      {"DEFINE CHANNEL(A) CHLTYPE(SVR) LIKE(B)", "rc=0x8421"},
      {"DEFINE CHANNEL(A) CHLTYPE(RCVR) XMITQ(Q)", "rc=0x8405"},
      {"ALTER CHANNEL(A) CHLTYPE(CLUSRCVR) NETPRTY(10)", "rc=0x8412"},
      {"PING CHANNEL(A) DATALEN(15)", "rc=0x8412"},
      {"RESOLVE CHANNEL(A)", "rc=0x8405"},
      {"DEFINE CHANNEL(A) TRPTYPE(TCP) CHLTYPE(SDR)", "rc=0x8405"},
      {"DEFINE CHANNEL(A) CHLTYPE(SDR) XMITQ(Q) TRPTYPE(SPX)", "rc=0x8405"},
      {"RESET CHANNEL(A) SEQNUM(1) SEQNUM(2)", "rc=0x8405"},
      {"DEFINE CHANNEL(ABCDEFGHIJKLMNOPQRSTU) CHLTYPE(RCVR)", "rc=0x8413"},
      // Quoted names blank padded to the full 20 characters fit; the
      // blanks stay part of the value.
      {"DELETE CHANNEL('TO.+QMNAME+         ')", "24: S3501=TO.+QMNAME+         "},
      {"DELETE CHANNEL('TO.+QMNAME+')", "24: S3501=TO.+QMNAME+"},
      {"DELETE CHANNEL('TO.+QMNAME+          ')", "rc=0x8413"},
      {"DEFINE CHANNEL('TO.QM2              ') CHLTYPE(CLUSSDR) LIKE('TO.+QMNAME+         ')",
       "22: S3007=TO.+QMNAME+          S3008=TO.QM2               I1511=9"},
  };
  check(std::begin(cases), std::end(cases));
  // An exit name may have 128 characters, the length OptionalAreaFull uses. One more gives 0x8555,
  // the reason for an overlong list item, where a single string would give 0x8413.
  EXPECT_EQ(parse("DEFINE CHANNEL(S) CHLTYPE(SDR) XMITQ(Q) SENDEXIT(" + std::string(129, 'E') + ")").rc, 0x8555u);
}

// A command without any parameter renders as its number and a colon, as "1:" for ALTER QMGR. RESET
// CLUSTER takes its two keywords in either order and builds the same message, but needs both. An
// empty name in a list is refused like an empty string, with 0x8413, while NAMES() with no item at
// all is valid.
TEST(CommandGrammar, ProcessNamelistQmgrAndClusterCommands) {
  const Case cases[] = {
      {"DEFINE PROCESS(P) APPLTYPE(DEF) APPLICID('/bin/x')", "5: S2012=P I1=6 S2001=/bin/x"},
      {"DEFINE PROCESS(P) APPLTYPE(12)", "5: S2012=P I1=12"},
      {"DEFINE PROCESS(P) APPLTYPE(UNIX) LIKE(Q)", "4: S3003=Q S3004=P I1=6"},
      {"DEFPRCLIKE FROMPRC(F) TOPRC(T) USERDATA(u)", "4: S3003=F S3004=T S2021=U"},
      {"ALTER PROCESS(P) DESCR(d)", "3: S2012=P S2011=D"},
      {"DELETE PROCESS(P)", "6: S2012=P"},
      {"DEFINE NAMELIST(N) NAMES(A, BB) LIKE(M)", "33: S3005=M S3006=N L2020=(A |BB)"},
      {"DEFNLLIKE FROMNL(F) TONL(T)", "33: S3005=F S3006=T"},
      {"DELETE NAMELIST(N)", "35: S2010=N"},
      {"ALTER QMGR MAXMSGL(32768) FORCE(NO) CHADEV(ENABLED)", "1: I13=32768 I1005=0 I56=1"},
      {"ALTER QMGR", "1:"},
      {"ALTER QMGR MAXMSGL(32767)", "rc=0x8412"},
      {"ALTER QMGR MAXUMSGS(0)", "rc=0x8412"},
      {"PING QMGR", "40:"},
      {"START CHINIT", "30:"},
      {"START CHINIT INITQ(IQ)", "30: S2008=IQ"},
      {"STA CHI QNAME(IQ)", "30: S2008=IQ"},
      {"START LISTENER TRPTYPE(TCP)", "31: I1501=2"},
      {"START LISTENER TRPTYPE(NETBIOS)", "rc=0x8405"},
      {"START LISTENER TRPTYPE(TCP) TRPTYPE(TCP)", "rc=0x8405"},
      {"RESUME QMGR CLUSTER(C)", "71: S2029=C"},
      {"SUSPEND QMGR CLUSNL(N) MODE(FORCE)", "72: S2030=N I1008=0"},
      {"REFRESH CLUSTER(C)", "73: S2029=C"},
      {"REFRESH SECURITY(*)", "78:"},
      {"REFRESH SECURITY", "78:"},
      {"RESET CLUSTER(C) QMNAME(Q) ACTION(FORCEREMOVE)", "74: S2029=C I1086=1 S2015=Q"},
      {"RESET CLUSTER(C) ACTION(FORCEREMOVE) QMNAME(Q)", "74: S2029=C I1086=1 S2015=Q"},
      {"RESET CLUSTER(C) ACTION(FORCEREMOVE)", "rc=0x8405"},
      {"END", "0:"},
      {"END X", "rc=0x8405"},
      {"FOO QLOCAL(A)", "rc=0x8405"},
      {"DEFINE NAMELIST(N) NAMES('')", "rc=0x8413"},
      {"DEFINE NAMELIST(N) NAMES('', '')", "rc=0x8413"},
  };
  check(std::begin(cases), std::end(cases));
  // Names in a list are held to the same 48 characters as a queue name, but a longer one gives the
  // list reason 0x8555.
  EXPECT_EQ(render(parse("DEFINE NAMELIST(N) NAMES(" + std::string(49, 'x') + ")")), "rc=0x8555");
  std::string many = "DEFINE NAMELIST(N) NAMES(";
  // The names run from N0 to N256, at most four characters each, so it is their number that is
  // refused and not their size.
  for (int i = 0; i < 257; ++i) many += "N" + std::to_string(i) + " ";
  EXPECT_EQ(parse(many + ")").rc, 0x8554u);
}

// The A parameter lists the attributes asked for, with the id of the object name put last: DESCR
// gives (2013,2016). With no attribute named, a plain queue name asks for 1009, the same value ALL
// gives, while a name ending in * asks for just the name and type, (2016,20). ALL replaces
// attributes named beside it, as in DESCR ALL.
TEST(CommandGrammar, DisplayCommands) {
  // A value turns an attribute into a filter. CLUSTER(C) gives S2029=C and is still listed, but
  // TYPE (QLOCAL) gives I20=1 and leaves 20 out of the list. DISPLAY QLOCAL already sets the type,
  // so a further TYPE is refused with 0x8428. CHSTATUS gets no list unless an attribute is asked
  // for.
  const Case cases[] = {
      {"DISPLAY QUEUE(A)", "13: S2016=A A1002=(1009)"},
      {"DISPLAY QUEUE(A*)", "13: S2016=A* A1002=(2016,20)"},
      {"DISPLAY QUEUE(A) DESCR", "13: S2016=A A1002=(2013,2016)"},
      {"DISPLAY QUEUE(A) TYPE", "13: S2016=A A1002=(20,2016)"},
      {"DISPLAY QUEUE(A) TYPE (QLOCAL)", "13: S2016=A I20=1 A1002=(2016)"},
      {"DISPLAY QLOCAL(A)", "13: S2016=A I20=1 A1002=(1009)"},
      {"DIS QL(A*) CURDEPTH", "13: S2016=A* I20=1 A1002=(3,2016)"},
      {"DISPLAY QLOCAL(A) TYPE(QALIAS)", "rc=0x8428"},
      {"DISPLAY CHANNEL(*)", "25: S3501=* A1015=(1511)"},
      {"DISPLAY CHANNEL (A)", "25: S3501=A A1015=(1009)"},
      {"DISPLAY CHANNEL(A) TYPE(SDR)", "25: S3501=A I1511=1 A1015=(3501)"},
      {"DISPLAY CHSTATUS(A)", "42: S3501=A"},
      {"DISPLAY CHSTATUS(A) SAVED", "42: S3501=A I1523=1012"},
      {"DISPLAY CHSTATUS(A) CURRENT SAVED", "rc=0x8411"},
      {"DISPLAY QMGR", "2: A1001=(1009)"},
      {"DISPLAY QMGR CCSID DESCR", "2: A1001=(2,2014)"},
      {"DISPLAY PROCESS(A) DESCR ALL", "7: S2012=A A1003=(1009)"},
      {"DISPLAY PROCESS(A) ALL ALL", "rc=0x8411"},
      {"DISPLAY NAMELIST(N*) NAMES", "36: S2010=N* A1004=(2020,2010)"},
      {"DISPLAY CLUSQMGR(A) CLUSTER(C) CHANNEL(X)", "70: S2031=A S2029=C S3501=X A1093=(2029,3501,2031)"},
      {"DISPLAY QUEUE(A) CLUSINFO", "13: S2016=A I1083=1083 A1002=(2016)"},
      {"DISPLAY QUEUE(A) CLUSTER(C) CLUSNL (N*)", "13: S2016=A S2029=C S2030=N* A1002=(2029,2030,2016)"},
      {"DISPLAY QUEUE(A) CLUSTER(C) CLUSTER", "rc=0x8411"},
      {"DISPLAY QCLUSTER(A)", "13: S2016=A I20=7 A1002=(1009)"},
      {"DISPLAY CHSTATUS(A) XMITQ(XQ) CONNAME('h(1)')", "42: S3501=A S3505=XQ S3506=h(1)"},
      {"DISPLAY CHSTATUS(A) ALL STATUS", "42: S3501=A A1524=(1009)"},
      {"DISPLAY QUEUE(A) TARGQ(X)", "rc=0x8405"},
      {"DISPLAY CHANNEL(A) CURDEPTH", "rc=0x8405"},
  };
  check(std::begin(cases), std::end(cases));
}

// The last four numbers are compared with the uscSYNTAX_INFO of the parse: how many characters of
// the text were taken up to the error, then the codes of the verb, the object and the channel
// type, each 0 if not reached.
struct ContextCase {
  const char *text;
  uint32_t rc;
  int32_t length, cmd, type, channel;
};

TEST(CommandGrammar, ErrorContextOfRefusedCommands) {
  // The length includes the token that failed. A known keyword in the wrong place counts whole, so
  // XMITQ after CHLTYPE(RCVR) gives 32 + 5 = 37, while an unknown word counts by its first
  // character, so FOO after DISPLAY QUEUE(A) gives 17 + 1 = 18. A missing keyword is noticed at
  // the end of the text, hence 43.
  const ContextCase cases[] = {
      {"FOO QLOCAL(A)", 0x8405, 1, 0, 0, 0},
      {"DEFINE QLOCAL", 0x8405, 13, 2, 6, 0},
      {"DEFINE CHANNEL(A) CHLTYPE(SDR) TRPTYPE(TCP)", 0x8421, 43, 2, 8, 1},
      {"ALTER QLOCAL(A) ?", 0x8405, 17, 3, 6, 0},
      {"DEFINE CHANNEL(A) CHLTYPE(RCVR) XMITQ(Q)", 0x8405, 37, 2, 8, 3},
      {"DISPLAY QUEUE(A) FOO", 0x8405, 18, 9, 7, 0},
      {"RESUME QMGR CLUSNL", 0x8405, 18, 11, 13, 0},
  };
  for (const auto &c : cases) {
    Parsed p = parse(c.text);
    EXPECT_EQ(p.rc, c.rc) << c.text;
    EXPECT_EQ(p.info.err_length, c.length) << c.text;
    EXPECT_EQ(p.info.err_cmd_name, c.cmd) << c.text;
    EXPECT_EQ(p.info.err_type_name, c.type) << c.text;
    EXPECT_EQ(p.info.err_type_channel, c.channel) << c.text;
  }
}

TEST(CommandGrammar, OptionalAreaFull) {
  // Exit lists have no count limit of their own; the 13312-byte area has.
  auto exits = [](int n) {
    std::string text = "DEFINE CHANNEL(R) CHLTYPE(RCVR) RCVEXIT(";
    // Adding i to 100 keeps the suffix at three digits, so each name is 125 + 3 = 128 characters
    // and the size of the list is simply 128 times n.
    for (int i = 0; i < n; ++i) text += std::string(125, 'e') + std::to_string(100 + i) + " ";
    return text + ")";
  };
  // 100 names take 12800 bytes, which leaves room in the area for the short description in the
  // next check.
  EXPECT_EQ(parse(exits(100)).rc, 0u);
  EXPECT_EQ(parse(exits(100) + " DESCR(d)").rc, 0u);
  // 110 names would take 14080 bytes, more than the area holds.
  EXPECT_EQ(parse(exits(110)).rc, 0x8410u);
}

}  // namespace
}  // namespace zvo::test
