// The object services of the command processors against a real queue
// manager: define, set, inquire and delete of every object type, the
// per-attribute reasons, the service outcomes, name queries and statistics.
#include <thread>

#include "tests/platform/qm/qm_helpers.h"
#include "tests/support/qm_fixture.h"
#include "zvo/lpi.h"

namespace zvo::test {
namespace {

// Starts from a zeroed block, so any field not set here stays zero. The structure id is four
// characters without a terminator, hence memcpy. The helpers below take the block by value, so
// whatever a service writes into it never reaches the caller's copy.
pcmSPI_OBJECT los(int32_t type, const std::string &name) {
  pcmSPI_OBJECT o{};
  std::memcpy(o.StrucId, LPI_SPI_OBJECT_STRUC_ID, 4);
  o.Version = 1;
  o.ObjectType = type;
  fill(o.ObjectName, sizeof o.ObjectName, name);
  fill(o.UserIdentifier, sizeof o.UserIdentifier, "");
  return o;
}

// Attributes as the command processors pack them.
struct Attrs {
  // The ids keep request order, while integers and strings each gather in an area of their own. A
  // reader must walk the ids and take the next value from the matching area: num(A, 5).text(B,
  // "x", 48).num(C, 6) gives ids {A, B, C}, ints {5, 6} and 48 characters of strings.
  std::vector<int32_t> ids, ints;
  std::string strings;
  Attrs &num(int32_t id, int32_t v) {
    ids.push_back(id);
    ints.push_back(v);
    return *this;
  }
  Attrs &text(int32_t id, const std::string &v, size_t length) {
    ids.push_back(id);
    std::string s = v;
    // Pads with blanks or cuts to the attribute's full length. No length of a single string
    // travels with the request, so a wrong length here would shift every string behind it.
    s.resize(length, ' ');
    strings += s;
    return *this;
  }
  Attrs &names(const std::vector<std::string> &list) {
    ids.push_back(KVCA_NAMES);
    // The list opens with two binary words, so the string area can hold zero bytes and has to be
    // passed by size. {"ONE", "TWO"} takes 4 + 4 + 2 * 48 = 104 bytes under a single id.
    int32_t count = static_cast<int32_t>(list.size()), width = 48;
    strings.append(reinterpret_cast<const char *>(&count), 4).append(reinterpret_cast<const char *>(&width), 4);
    for (auto n : list) {
      n.resize(48, ' ');
      strings += n;
    }
    return *this;
  }
};

struct Answer : Outcome {
  // Parallel to the ids of the request: slot i answers ids[i], whether the attribute is an
  // integer, a string or a list.
  std::vector<int32_t> reasons;
};

Answer define(KVHCONN h, pcmSPI_OBJECT o, const Attrs &a, bool replace = false, const std::string &like = "") {
  Answer r;
  // -1 marks a slot the service did not write. A test that expects 0 thereby also proves that
  // accepted attributes are answered.
  r.reasons.assign(a.ids.size(), -1);
  std::string like48 = like;
  // The name is passed as a bare pointer with no length, so it must fill all 48 characters.
  like48.resize(48, ' ');
  lpiSPIDefine(h, replace ? 1 : 0, &o, like48.c_str(), static_cast<int32_t>(a.ids.size()), a.ids.data(),
               static_cast<int32_t>(a.ints.size()), a.ints.data(), static_cast<int32_t>(a.strings.size()),
               a.strings.data(), r.reasons.data(), &r.cc, &r.reason);
  return r;
}

// Packs attributes and reasons as define does, but for an object that already exists, so there is
// neither a replace flag nor a like-object.
Answer set(KVHCONN h, pcmSPI_OBJECT o, const Attrs &a) {
  Answer r;
  r.reasons.assign(a.ids.size(), -1);
  lpiSPISet1(h, &o, 0, static_cast<int32_t>(a.ids.size()), a.ids.data(), static_cast<int32_t>(a.ints.size()),
             a.ints.data(), static_cast<int32_t>(a.strings.size()), a.strings.data(), r.reasons.data(), &r.cc,
             &r.reason);
  return r;
}

// Without purge a queue that holds messages is refused. With it the messages go too, unless a unit
// of work holds one of them.
Outcome remove(KVHCONN h, pcmSPI_OBJECT o, bool purge = false) {
  Outcome r;
  lpiSPIDelete(h, &o, purge ? 1 : 0, &r.cc, &r.reason);
  return r;
}

struct Values : Outcome {
  std::vector<uint8_t> buffer;
  // Returns the raw characters with their padding, so comparisons need padded(). The range must
  // lie inside the buffer; nothing checks it here.
  std::string chars(size_t off, size_t n) const {
    return std::string(reinterpret_cast<const char *>(buffer.data()) + off, n);
  }
  int32_t num(size_t off) const {
    int32_t v;
    // Copied rather than cast, because the integer sits at a byte offset behind character data.
    std::memcpy(&v, buffer.data() + off, 4);
    return v;
  }
};

Values inquire(KVHCONN h, pcmSPI_OBJECT o, const std::vector<int32_t> &sels, int32_t ints, int32_t chars) {
  Values v;
  // The filler is neither blank nor zero, so bytes the service left alone cannot pass for padding
  // or for a zero value.
  v.buffer.assign(static_cast<size_t>(chars) + 4 * static_cast<size_t>(ints), 0xEE);
  lpiSPIInq1(h, &o, static_cast<int32_t>(sels.size()), sels.data(), ints, chars, v.buffer.data(), &v.cc, &v.reason);
  return v;
}

std::string padded(const std::string &s, size_t n) {
  std::string p = s;
  p.resize(n, ' ');
  return p;
}

class ObjectServices : public ::testing::Test {
 protected:
  void SetUp() override {
    qm_ = std::make_unique<QueueManagerProcess>("QMO");
    conn_ = std::make_unique<Conn>("QMO");
    // A fatal failure in SetUp skips the test body, so no test runs on an unusable handle.
    ASSERT_EQ(conn_->last.cc, KVCC_OK) << conn_->last.reason;
    h_ = conn_->h;
  }
  // Declared before the connection and therefore destroyed after it: the connection ends while its
  // queue manager still exists.
  std::unique_ptr<QueueManagerProcess> qm_;
  std::unique_ptr<Conn> conn_;
  KVHCONN h_ = KVHC_UNUSABLE_HCONN;
};

// Each type: defined with a string and an integer attribute, altered,
// inquired (characters first, then integers), deleted.
TEST_F(ObjectServices, DefineAlterInquireAndDeleteOfEachType) {
  struct Case {
    int32_t type;
    const char *name;
    int32_t str_id;
    size_t str_len;
    const char *str_value;
    int32_t int_id;
    int32_t defined, altered;
  };
  const Case cases[] = {
      {LPI_OT_LOCAL_Q, "SVC.LOCAL", KVCA_Q_DESC, 64, "a local queue", KVIA_MAX_Q_DEPTH, 10, 20},
      {LPI_OT_MODEL_Q, "SVC.MODEL", KVCA_Q_DESC, 64, "a model", KVIA_DEFINITION_TYPE, KVQDT_PERMANENT_DYNAMIC,
       KVQDT_TEMPORARY_DYNAMIC},
      {LPI_OT_ALIAS_Q, "SVC.ALIAS", KVCA_BASE_Q_NAME, 48, "SVC.LOCAL", KVIA_INHIBIT_PUT, 0, 1},
      {LPI_OT_REMOTE_Q, "SVC.REMOTE", KVCA_REMOTE_Q_NAME, 48, "FAR.QUEUE", KVIA_DEF_PRIORITY, 3, 4},
      {LPI_OT_PROCESS, "SVC.PROCESS", KVCA_APPL_ID, 256, "runkvchl", KVIA_APPL_TYPE, 6, 7},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    pcmSPI_OBJECT o = los(c.type, c.name);
    // The string goes first here and the integer first in the inquiry below, so neither direction
    // depends on the two kinds being in one fixed order.
    Answer d = define(h_, o, Attrs().text(c.str_id, c.str_value, c.str_len).num(c.int_id, c.defined));
    ASSERT_EQ(d.cc, KVCC_OK) << d.reason;
    EXPECT_EQ(d.reasons, (std::vector<int32_t>{0, 0}));
    Values v = inquire(h_, o, {c.int_id, c.str_id}, 1, static_cast<int32_t>(c.str_len));
    ASSERT_EQ(v.cc, KVCC_OK) << v.reason;
    EXPECT_EQ(v.chars(0, c.str_len), padded(c.str_value, c.str_len));
    // The integer follows the full padded string, whatever the selector order: at offset 64 for
    // SVC.LOCAL, 48 for SVC.ALIAS and 256 for SVC.PROCESS.
    EXPECT_EQ(v.num(c.str_len), c.defined);
    EXPECT_EQ(set(h_, o, Attrs().num(c.int_id, c.altered)).cc, KVCC_OK);
    // With no characters asked for, the integer moves to offset 0.
    EXPECT_EQ(inquire(h_, o, {c.int_id}, 1, 0).num(0), c.altered);
  }
  // A namelist's names: the count word, the width and the names.
  pcmSPI_OBJECT nl = los(LPI_OT_NAMELIST, "SVC.NAMES");
  ASSERT_EQ(define(h_, nl, Attrs().text(KVCA_NAMELIST_DESC, "clusters", 64).names({"ONE", "TWO"})).cc, KVCC_OK);
  // A set replaces the whole list instead of adding to it: the result is three names, not five.
  EXPECT_EQ(set(h_, nl, Attrs().names({"ONE", "TWO", "THREE"})).cc, KVCC_OK);
  // The names take what they hold; the integers stay behind their full room.
  Values v = inquire(h_, nl, {KVCA_NAMELIST_DESC, KVCA_NAMES, KVCA_ALTERATION_DATE, KVCA_ALTERATION_TIME,
                              KVCA_NAMELIST_NAME, KVIA_NAME_COUNT},
                     1, 12436);
  ASSERT_EQ(v.cc, KVCC_OK) << v.reason;
  EXPECT_EQ(v.chars(0, 64), padded("clusters", 64));
  EXPECT_EQ(v.chars(64, 144), padded("ONE", 48) + padded("TWO", 48) + padded("THREE", 48));
  // The description ends at 64 and the three names at 208. The alteration date and time take 20
  // together, which puts the namelist's own name at 228, directly behind what the names really
  // used.
  EXPECT_EQ(v.chars(64 + 144 + 20, 48), padded("SVC.NAMES", 48));
  // The offset is the sum of the full rooms, 64 + 12288 + 20 + 48, where 12288 is 256 names of 48.
  // It depends neither on the three names present nor on the 12436 characters offered.
  EXPECT_EQ(v.num(12420), 3);

  // The queue manager is altered and inquired, never defined or deleted.
  pcmSPI_OBJECT qmgr = los(LPI_OT_Q_MGR, "");
  EXPECT_EQ(set(h_, qmgr, Attrs().num(KVIA_MAX_UNCOMMITTED_MSGS, 500).text(KVCA_Q_MGR_DESC, "test", 64)).cc,
            KVCC_OK);
  Values q = inquire(h_, qmgr, {KVCA_Q_MGR_NAME, KVIA_MAX_UNCOMMITTED_MSGS, KVIA_CODED_CHAR_SET_ID}, 2, 48);
  EXPECT_EQ(q.chars(0, 48), padded("QMO", 48));
  // Integers follow each other in selector order: the first right behind the 48 characters, the
  // second four bytes on.
  EXPECT_EQ(q.num(48), 500);
  EXPECT_EQ(q.num(52), 819);
  EXPECT_RESULT(define(h_, qmgr, Attrs()), KVCC_FAILED, KVRC_OBJECT_TYPE_ERROR);

  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Any kind of queue is found by the queue type 1.
    pcmSPI_OBJECT o = los(c.type == LPI_OT_PROCESS ? c.type : LPI_OT_Q, c.name);
    // SVC.LOCAL goes first, while SVC.ALIAS still names it as its base: that reference does not
    // hold up the delete.
    EXPECT_RESULT(remove(h_, o), KVCC_OK, 0);
    EXPECT_EQ(inquire(h_, o, {c.int_id}, 1, 0).reason, KVRC_UNKNOWN_OBJECT_NAME);
  }
  EXPECT_RESULT(remove(h_, nl), KVCC_OK, 0);
}

// Every refused attribute is named in its own slot; nothing is defined.
TEST_F(ObjectServices, RefusedAttributesGetTheirReasonInTheirSlot) {
  struct Case {
    const char *what;
    int32_t type;
    Attrs attrs;
    // One entry per id in the order added. A list of names has a single slot, so one bad name
    // refuses the list as a whole.
    std::vector<int32_t> reasons;
  };
  const Case cases[] = {
      {"local queue", LPI_OT_LOCAL_Q,
       Attrs()
           .num(KVIA_MAX_Q_DEPTH, -1)
           .text(KVCA_BASE_Q_NAME, "X", 48)
           .num(KVIA_DEF_PRIORITY, 5)
           .text(KVCA_Q_DESC, "fine", 64)
           .text(KVCA_INITIATION_Q_NAME, "not a name!", 48),
       {KVRC_ATTR_VALUE_ERROR, KVRC_SELECTOR_NOT_FOR_TYPE, 0, 0, KVRC_ATTR_VALUE_ERROR}},
      {"remote queue", LPI_OT_REMOTE_Q, Attrs().num(KVIA_MAX_Q_DEPTH, 5).num(KVIA_DEF_PERSISTENCE, 2),
       {KVRC_SELECTOR_NOT_FOR_TYPE, KVRC_ATTR_VALUE_ERROR}},
      {"process", LPI_OT_PROCESS, Attrs().num(KVIA_SHAREABILITY, 1).text(KVCA_USER_DATA, "ok", 128),
       {KVRC_SELECTOR_NOT_FOR_TYPE, 0}},
      {"namelist", LPI_OT_NAMELIST, Attrs().names({"GOOD", "NOT GOOD"}), {KVRC_ATTR_VALUE_ERROR}},
      {"name query", LPI_OT_NAME_QUERY, Attrs().num(1, 3).num(KVIA_MAX_Q_DEPTH, 1),
       {KVRC_ATTR_VALUE_ERROR, KVRC_SELECTOR_NOT_FOR_TYPE}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    pcmSPI_OBJECT o = los(c.type, "SVC.REFUSED");
    Answer a = define(h_, o, c.attrs);
    EXPECT_EQ(a.cc, KVCC_FAILED);
    // With several refusals in one request, either reason may become the overall one; only the
    // slots are exact.
    EXPECT_TRUE(a.reason == KVRC_ATTR_VALUE_ERROR || a.reason == KVRC_SELECTOR_NOT_FOR_TYPE) << a.reason;
    // A refused attribute must still use up its value. In the first case the base name's 48
    // characters have to be skipped, or the description and the initiation queue name would be
    // read from the wrong place.
    EXPECT_EQ(a.reasons, c.reasons);
    // The delete doubles as the check that one refused attribute kept the whole object from being
    // created.
    EXPECT_EQ(remove(h_, o).reason, KVRC_UNKNOWN_OBJECT_NAME);
  }
  // A string area shorter than its attributes: the unread ones are named.
  pcmSPI_OBJECT o = los(LPI_OT_LOCAL_Q, "SVC.SHORT");
  Attrs a = Attrs().text(KVCA_Q_DESC, "d", 64).text(KVCA_PROCESS_NAME, "P", 48);
  // Cuts 112 characters to 80: the description takes 64, and the 16 left are too few for the 48 of
  // the process name.
  a.strings.resize(80);
  Answer s = define(h_, o, a);
  EXPECT_RESULT(s, KVCC_FAILED, KVRC_ATTR_VALUE_ERROR);
  EXPECT_EQ(s.reasons, (std::vector<int32_t>{0, KVRC_ATTR_VALUE_ERROR}));
  // An object block that is not one.
  pcmSPI_OBJECT bad = los(LPI_OT_LOCAL_Q, "SVC.BAD");
  std::memcpy(bad.StrucId, "SOL ", 4);
  EXPECT_RESULT(define(h_, bad, Attrs()), KVCC_FAILED, KVRC_OD_ERROR);
  EXPECT_RESULT(define(h_, los(99, "SVC.BAD"), Attrs()), KVCC_FAILED, KVRC_OBJECT_TYPE_ERROR);
}

TEST_F(ObjectServices, DefineReplaceDeleteAndPurgeOutcomes) {
  pcmSPI_OBJECT q = los(LPI_OT_LOCAL_Q, "SVC.Q");
  ASSERT_EQ(define(h_, q, Attrs().num(KVIA_MAX_Q_DEPTH, 7)).cc, KVCC_OK);
  EXPECT_RESULT(define(h_, q, Attrs()), KVCC_FAILED, KVRC_OBJECT_EXISTS);
  EXPECT_RESULT(define(h_, q, Attrs().num(KVIA_DEF_PRIORITY, 2), true), KVCC_OK, 0);
  // Like-objects give what the request does not.
  EXPECT_RESULT(define(h_, los(LPI_OT_LOCAL_Q, "SVC.COPY"), Attrs(), false, "SVC.Q"), KVCC_OK, 0);
  // The request for SVC.COPY had no attributes, so the 2 can only come from SVC.Q, which also
  // shows that the replace took effect.
  EXPECT_EQ(inquire(h_, los(LPI_OT_LOCAL_Q, "SVC.COPY"), {KVIA_DEF_PRIORITY}, 1, 0).num(0), 2);
  // The unknown name is the like-object's, since SVC.C2 itself is only about to be created.
  EXPECT_RESULT(define(h_, los(LPI_OT_LOCAL_Q, "SVC.C2"), Attrs(), false, "NO.SUCH"), KVCC_FAILED,
                KVRC_UNKNOWN_OBJECT_NAME);

  // This handle stays open to the end of the test, where it has to find out that its queue was
  // deleted.
  KVHOBJ o = conn_->open("SVC.Q", KVOO_OUTPUT);
  ASSERT_EQ(conn_->put(o, "one").cc, KVCC_OK);
  EXPECT_RESULT(remove(h_, q), KVCC_FAILED, KVRC_Q_NOT_EMPTY);

  // A message held by a unit of work keeps the queue from being emptied.
  std::thread([&] {
    Conn other("QMO");
    KVHOBJ in = other.open("SVC.Q", KVOO_INPUT_SHARED);
    // The get under syncpoint takes the message off the queue without settling its fate. A failed
    // assertion here leaves only the lambda, not the test.
    ASSERT_EQ(other.get(in, KVGMO_SYNCPOINT).cc, KVCC_OK);
    Outcome p;
    lpiSPIPurge(other.h, &q, &p.cc, &p.reason);
    // The refusal holds even for the connection that owns the unit of work, both for a plain purge
    // and for a delete with purge.
    EXPECT_RESULT(p, KVCC_FAILED, KVRC_OBJECT_IN_USE);
    EXPECT_RESULT(remove(other.h, q, true), KVCC_FAILED, KVRC_OBJECT_IN_USE);
    // Puts the message back, so the purge after the join has something to remove and nothing in
    // its way.
    other.backout();
  }).join();
  Outcome p;
  lpiSPIPurge(h_, &q, &p.cc, &p.reason);
  EXPECT_RESULT(p, KVCC_OK, 0);
  EXPECT_EQ(conn_->depth("SVC.Q"), 0);

  // Deleting an open queue succeeds; its handles learn it on their next use.
  ASSERT_EQ(conn_->put(o, "two").cc, KVCC_OK);
  EXPECT_RESULT(remove(h_, q, true), KVCC_OK, 0);
  EXPECT_RESULT(conn_->put(o, "three"), KVCC_FAILED, KVRC_Q_DELETED);
}

TEST_F(ObjectServices, NameQueriesBelongToTheirConnection) {
  for (const char *n : {"SVC.A", "SVC.B", "OTHER.C"})
    ASSERT_EQ(define(h_, los(LPI_OT_LOCAL_Q, n), Attrs()).cc, KVCC_OK);
  ASSERT_EQ(define(h_, los(LPI_OT_ALIAS_Q, "SVC.ALIAS"), Attrs().text(KVCA_BASE_Q_NAME, "SVC.A", 48)).cc, KVCC_OK);
  // A query is an object too: defining it states the question, inquiring it reads the answer, and
  // deleting it ends it.
  pcmSPI_OBJECT query = los(LPI_OT_NAME_QUERY, "pcmInquireQNames");
  struct Case {
    int32_t type;
    const char *pattern;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {LPI_OT_LOCAL_Q, "SVC.*", {"SVC.A", "SVC.B"}},
      {LPI_OT_Q, "SVC.*", {"SVC.A", "SVC.ALIAS", "SVC.B"}},
      {LPI_OT_ALIAS_Q, "SVC.*", {"SVC.ALIAS"}},
      {LPI_OT_Q, "SVC.B", {"SVC.B"}},
      {LPI_OT_PROCESS, "SVC.*", {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.pattern);
    // Attribute 1 carries the object type and 2001 the pattern. Replace is needed because the
    // query of the previous round still exists under the same name.
    ASSERT_EQ(define(h_, query, Attrs().num(1, c.type).text(2001, c.pattern, 48), true).cc, KVCC_OK);
    Values count = inquire(h_, query, {2}, 1, 0);
    ASSERT_EQ(count.cc, KVCC_OK);
    // Fatal on a mismatch, because the count sizes the buffer for the names: three matches need 3
    // * 48 = 144 characters.
    ASSERT_EQ(count.num(0), static_cast<int32_t>(c.names.size()));
    Values names = inquire(h_, query, {2001}, 0, count.num(0) * 48);
    std::string want;
    for (const auto &n : c.names) want += padded(n, 48);
    // Names come back sorted across queue types, so SVC.ALIAS stands between SVC.A and SVC.B.
    // Where nothing matches, both sides are empty and the count is the real check.
    EXPECT_EQ(names.chars(0, want.size()), want);
  }
  EXPECT_RESULT(define(h_, query, Attrs().num(1, LPI_OT_Q).text(2001, "*", 48)), KVCC_FAILED, KVRC_OBJECT_EXISTS);
  std::thread([&] {
    Conn other("QMO");
    // The query still exists on the first connection at this point, so the unknown name shows that
    // it is not shared.
    EXPECT_EQ(inquire(other.h, query, {2}, 1, 0).reason, KVRC_UNKNOWN_OBJECT_NAME);
  }).join();
  EXPECT_RESULT(remove(h_, query), KVCC_OK, 0);
  EXPECT_EQ(inquire(h_, query, {2}, 1, 0).reason, KVRC_UNKNOWN_OBJECT_NAME);
}

TEST_F(ObjectServices, StatisticsAreReadAndReset) {
  pcmSPI_OBJECT q = los(LPI_OT_LOCAL_Q, "SVC.STATS");
  ASSERT_EQ(define(h_, q, Attrs()).cc, KVCC_OK);
  KVHOBJ o = conn_->open("SVC.STATS", KVOO_OUTPUT | KVOO_INPUT_SHARED);
  for (const char *t : {"1", "2", "3"}) conn_->put(o, t);
  // One get after all three puts: the depth peaks at 3 and then rests at 2, which keeps the peak
  // and the current depth apart in the checks below.
  conn_->get(o);
  lpiPERF_STATS s = LPI_PERF_STATS_DEFAULT;
  Outcome r;
  lpiSPIPerf1(h_, &q, &s, &r.cc, &r.reason);
  ASSERT_EQ(r.cc, KVCC_OK) << r.reason;
  EXPECT_EQ(s.MsgEnqCount, 3);
  EXPECT_EQ(s.MsgDeqCount, 1);
  EXPECT_EQ(s.HighQDepth, 3);
  lpiSPIPerf1(h_, &q, &s, &r.cc, &r.reason);
  EXPECT_EQ(s.MsgEnqCount, 0);
  EXPECT_EQ(s.MsgDeqCount, 0);
  // The first read reset the counts to zero, but the high depth restarts from the current depth, 3
  // - 1 = 2, as those messages are still on the queue.
  EXPECT_EQ(s.HighQDepth, 2);
  char area[48] = {};
  lpiSPIRefreshCache(h_, &q, area, &r.cc, &r.reason);
  EXPECT_RESULT(r, KVCC_OK, 0);
}

}  // namespace
}  // namespace zvo::test
