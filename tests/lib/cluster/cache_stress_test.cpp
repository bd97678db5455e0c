// Readers in eight processes query, enumerate and hold objects while the
// owner adds, supersedes, deletes and collects, and readers are killed
// while they hold registrations; at the end every area of the cache is
// accounted for exactly once. A short run belongs to the suite; the long
// one runs with --gtest_also_run_disabled_tests.
#include <random>

#include "tests/lib/cluster/cluster_support.h"

using namespace clutest;

namespace {

// Sets one owner, in the test process, against reader processes that loop until they are killed.
// The name pools are kept small so that changes and queries keep meeting the same objects. A
// reader records the identity of each object a query hands it and compares it again just before
// deregistering; it writes a BAD line and exits at the first mismatch. The owner learns of this
// only when it comes to kill that reader. After the last kill the owner checks the whole cache and
// its registration chain.
constexpr int kQueues = 12, kUuids = 3, kQmgrs = 4, kSubs = 6, kClusters = 3;

std::string queue_name(int i) { return "SQ" + std::to_string(i); }
std::string uuid(int i) { return "SU" + std::to_string(i); }
std::string qm_name(int i) { return "SQM" + std::to_string(i); }
// Changes use k 0 and 1, so one queue manager can be present under two channels; readers look up
// only k = 0.
std::string channel(int i, int k) { return "TO.S" + std::to_string(i) + "_" + std::to_string(k); }
std::string sub_name(int i) { return "SS" + std::to_string(i); }

// The bytes of an object that never change once it is in the cache.
std::string identity(const void *obj) {
  // The name fields are padded with blanks and not terminated, so they are copied by length. The
  // result starts with the 4-byte eye-catcher, which puts the first name at index 4.
  auto *b = static_cast<const char *>(obj);
  if (std::memcmp(b, rfxCLUSTER_Q_EYECATCHER, 4) == 0) {
    auto *q = static_cast<const rfxCLUSTER_Q *>(obj);
    return std::string(b, 4) + std::string(q->QueueName, 48) + std::string(q->UUID, 48);
  }
  if (std::memcmp(b, rfxCLUSTER_Q_MGR_EYECATCHER, 4) == 0) {
    auto *m = static_cast<const rfxCLUSTER_Q_MGR *>(obj);
    return std::string(b, 4) + std::string(m->UUID, 48) + std::string(m->QMName, 48) +
           std::string(m->ChannelDef.ChannelName, 20);
  }
  if (std::memcmp(b, rfxCLUSTER_SUB_EYECATCHER, 4) == 0) {
    auto *s = static_cast<const rfxCLUSTER_SUB *>(obj);
    return std::string(b, 4) + std::string(s->SubName, 48) + std::string(s->UUID, 48);
  }
  // The word bad at the front is what check looks for.
  return "bad eye-catcher " + std::string(b, 4);
}

// What is wrong with an object a reader was handed ("" when nothing).
std::string check(rfxCACHE_HANDLE *h, const void *obj, const std::string &expected) {
  std::string id = identity(obj);
  // An empty expected means the first sight of an object, when there is nothing to compare it with
  // yet.
  if (!expected.empty() && id != expected) return "changed under its registration: " + id.substr(0, 60);
  if (id.compare(0, 3, "bad") == 0) return id;
  // Index 4 is the first letter of the queue name, the UUID or the subscription name, and the name
  // builders above start all three with S.
  if (id[4] != 'S') return "not an object of this test: " + id.substr(0, 60);
  const rfxCLUSTER_Q *q = static_cast<const rfxCLUSTER_Q *>(obj);
  uint32_t flags = 0, clusters = 0;
  // The eye-catcher picks the type to read: WQ is a queue, another W a queue manager, anything
  // else a subscription, for which clusters stays 0.
  if (id[0] == 'W' && id[1] == 'Q') {
    flags = q->CacheFlags;
    clusters = q->Clusters;
  } else if (id[0] == 'W') {
    flags = static_cast<const rfxCLUSTER_Q_MGR *>(obj)->CacheFlags;
    clusters = static_cast<const rfxCLUSTER_Q_MGR *>(obj)->Clusters;
  } else {
    flags = static_cast<const rfxCLUSTER_SUB *>(obj)->CacheFlags;
  }
  // Exactly one state bit may be set: 4 & 3 is 0 and passes, 6 & 5 is 4 and fails. Zero needs its
  // own test because it would pass the last one.
  if (flags == 0 || flags > rfxCF_DELETED || (flags & (flags - 1)) != 0)
    return "bad CacheFlags " + std::to_string(flags);
  int n = 0;
  // The limit of 1000 ends the walk when damaged links form a loop, which is then reported.
  for (rfxCLUSTER *e = zvo::cluster::first_entry(h, obj, clusters); e != nullptr && n < 1000;
       e = zvo::cluster::next_entry(h, e), ++n) {
    if (std::memcmp(e->Cluster, "SCL", 3) != 0) return "bad entry " + std::string(e->Cluster, 8);
    if (e->CacheFlags == 0 || e->CacheFlags > rfxCF_DELETED) return "bad entry flags";
  }
  return n < 1000 ? "" : "entry chain without end";
}

// A reader: queries of every kind, each result held for a while and
// checked before it is let go, enumerations checking each object, and now
// and then a new connection. It reports only what it finds wrong.
TEST(ClusterChild, DISABLED_StressReader) {
  std::mt19937 rng(static_cast<uint32_t>(std::atoi(std::getenv("CLU_SEED"))));
  Work w(std::getenv("CLU_QM"));
  rfxCACHE_HANDLE *h = nullptr;
  ASSERT_EQ(rfxConnectCache(w, &h, 0), 0u);
  // Sent only once connected, so start_reader returns with a reader that is already using the
  // cache.
  child_say("up");
  // The result of one query: the registration set that protects it and each object with its
  // identity as first seen.
  struct Held {
    int32_t set;
    std::vector<std::pair<void *, std::string>> objects;
  };
  std::vector<Held> held;  // let go newest first, so sets never leave gaps
  auto fail = [](const std::string &what) {
    child_say("BAD " + what);
    // _exit runs no destructors, so the reader leaves without disconnecting.
    _exit(3);
  };
  auto hold = [&](int32_t set, void *const *objs, uint32_t n) {
    Held x{set, {}};
    for (uint32_t i = 0; i < n; ++i) {
      if (std::string bad = check(h, objs[i], ""); !bad.empty()) fail(bad);
      x.objects.push_back({objs[i], identity(objs[i])});
    }
    held.push_back(std::move(x));
  };
  auto release_all = [&] {
    while (!held.empty()) {
      Held &x = held.back();
      // The check has to come before rfxDeregister, since the owner may collect the objects once
      // the registration is gone.
      for (auto &[obj, id] : x.objects)
        if (std::string bad = check(h, obj, id); !bad.empty()) fail(bad);
      rfxDeregister(w, h, -1, &x.set);
      held.pop_back();
    }
  };
  // Passed as a plain function pointer, so it can capture nothing: the handle comes through user,
  // and the failure steps of fail are repeated here.
  auto enum_check = [](cccWORK *, void *obj, void *user) -> uint32_t {
    auto *hh = static_cast<rfxCACHE_HANDLE *>(user);
    if (std::string bad = check(hh, obj, ""); !bad.empty()) {
      child_say("BAD " + bad);
      _exit(3);
    }
    return 0;
  };
  for (;;) {
    // Most queries add one set and case 4 adds two, so at most four sets are held at a time.
    if (held.size() >= 3) release_all();
    // Passed in as the room in the arrays and changed by the query, so it is set afresh each time.
    // The min calls below keep hold within four entries whatever comes back.
    uint32_t count = 4;
    void *found[4] = {};
    int32_t set = 0;
    std::string key;
    switch (rng() % 9) {
      case 0:
        key = pad(queue_name(static_cast<int>(rng() % kQueues)), 48);
        rfxQueryCLQ(w, h, 0, 0, key.data(), nullptr, &count, reinterpret_cast<rfxCLUSTER_Q **>(found), &set);
        hold(set, found, std::min(count, 4u));
        break;
      case 1:
      case 2:
      case 3: {
        // Relies on the three key types having consecutive values; the last one is taken as the
        // channel name.
        uint32_t type = rfxKEY_QMNAME + static_cast<uint32_t>(rng() % 3);
        int i = static_cast<int>(rng() % kQmgrs);
        // The UUID follows from the queue manager's number just as in change: with three UUIDs,
        // managers 0 and 3 share SU0.
        key = pad(type == rfxKEY_QMNAME ? qm_name(i) : type == rfxKEY_UUID ? uuid(i % kUuids) : channel(i, 0), 48);
        rfxQueryCLQMGR(w, h, 0, 0, type, key.data(), &count, reinterpret_cast<rfxCLUSTER_Q_MGR **>(found), 0, &set);
        hold(set, found, std::min(count, 4u));
        break;
      }
      case 4: {
        rfxCLUSTER_Q_MGR *qms[4] = {};
        rfxCLUSTER_Q *qs[4] = {};
        int32_t s2 = 0;
        key = pad(queue_name(static_cast<int>(rng() % kQueues)), 48);
        rfxQueryQCLQMGR(w, h, 0, key.data(), &count, qms, qs, 0, nullptr, &set, &s2);
        hold(set, reinterpret_cast<void *const *>(qms), std::min(count, 4u));
        // The queues have a registration set of their own, held after the queue managers' set and
        // so let go before it.
        hold(s2, reinterpret_cast<void *const *>(qs), std::min(count, 4u));
        break;
      }
      case 5:
        key = pad(sub_name(static_cast<int>(rng() % kSubs)), 48);
        rfxQueryCLSUB(w, h, 0, 0, key.data(), &count, reinterpret_cast<rfxCLUSTER_SUB **>(found), &set);
        hold(set, found, std::min(count, 4u));
        break;
      case 6: rfxEnumCLQ(w, h, 0, enum_check, h, 0); break;
      case 7: rfxEnumCLQMGR(w, h, 0, enum_check, h, 0); break;
      default:
        // Reached by one draw in nine, so a reconnection comes about once in 72 turns. The held
        // sets go first, because they belong to the old handle.
        if (rng() % 8 == 0) {
          release_all();
          rfxDisconnectCache(w, h);
          h = nullptr;
          ASSERT_EQ(rfxConnectCache(w, &h, 0), 0u);
        } else {
          rfxEnumCLSUB(w, h, 0, enum_check, h, 0);
        }
    }
  }
}

// The owner's side of the test. The readers are destroyed before the base class members, so
// children left over after a failure are killed before the cache set is removed.
class CacheStress : public OwnedCache {
 protected:
  // A fixed seed repeats the owner's random draws from run to run, though not the timing between
  // processes.
  std::mt19937 rng{20261219};
  std::vector<std::unique_ptr<Child>> readers;
  int seed = 1;

  void start_reader(size_t i) {
    auto c = std::make_unique<Child>("ClusterChild.DISABLED_StressReader",
                                     std::vector<std::pair<std::string, std::string>>{
                                         {"CLU_QM", env.qm()}, {"CLU_SEED", std::to_string(seed++)}});
    ASSERT_EQ(c->read_line(), "up");
    readers[i] = std::move(c);
  }
  // Kills a reader, which must still have been running.
  void kill_reader(size_t i) {
    Child &c = *readers[i];
    int status = 0;
    // WNOHANG returns the pid only if the reader has already ended. It is then reaped, so pid
    // becomes -1 to keep Child's destructor from signalling it, and its BAD line can still be read
    // from the pipe.
    if (waitpid(c.pid, &status, WNOHANG) == c.pid) {
      c.pid = -1;
      ADD_FAILURE() << "reader ended by itself: " << c.read_line();
    } else {
      c.kill9();
    }
    readers[i].reset();
  }
  // The sequence number is random, so a lower one can follow a higher one for the same cluster.
  rfxCLUSTER entry() { return make_entry("SCL" + std::to_string(rng() % kClusters), static_cast<int32_t>(rng() % 100)); }
  void change() {
    rfxCLUSTER e = entry();
    uint32_t remove = rng() % 2 ? rfxDO_REMOVE : 0;
    switch (rng() % 6) {
      case 0:
      case 1: {
        rfxCLUSTER_Q q = make_clq(queue_name(static_cast<int>(rng() % kQueues)), uuid(static_cast<int>(rng() % kUuids)));
        ASSERT_EQ(rfxAddCLQ(w, h, 0, &q, rng() % 4 ? &e : nullptr, nullptr), 0u);
        break;
      }
      case 2: {
        rfxCLUSTER_Q q = make_clq(queue_name(static_cast<int>(rng() % kQueues)), uuid(static_cast<int>(rng() % kUuids)));
        // A membership is deleted of a copy only with leave to add it as deleted.
        bool member = rng() % 2;
        uint32_t rc = rfxDeleteCLQ(w, h, remove | rfxDO_BY_IDENTITY | (member ? rfxDO_ADD_IF_MISSING : 0), &q,
                                   member ? &e : nullptr, nullptr);
        // The identity is drawn at random and may not be in the cache, so not found is a normal
        // answer.
        ASSERT_TRUE(rc == 0 || rc == rfxRC_NOT_FOUND) << rc;
        break;
      }
      case 3: {
        int i = static_cast<int>(rng() % kQmgrs);
        ClqMgr m = make_clqmgr(qm_name(i), uuid(i % kUuids), channel(i, static_cast<int>(rng() % 2)));
        ASSERT_EQ(rfxAddCLQMGR(w, h, 0, m.get(), rng() % 4 ? &e : nullptr, nullptr), 0u);
        break;
      }
      case 4: {
        int i = static_cast<int>(rng() % kQmgrs);
        ClqMgr m = make_clqmgr(qm_name(i), uuid(i % kUuids), channel(i, static_cast<int>(rng() % 2)));
        bool member = rng() % 2;
        uint32_t rc = rfxDeleteCLQMGR(w, h,
                                      remove | rfxDO_BY_IDENTITY | rfxDO_KEEP_CHANNEL | (member ? rfxDO_ADD_IF_MISSING : 0),
                                      m.get(), member ? &e : nullptr, nullptr);
        ASSERT_TRUE(rc == 0 || rc == rfxRC_NOT_FOUND) << rc;
        break;
      }
      default: {
        ClSub s = make_clsub(sub_name(static_cast<int>(rng() % kSubs)), uuid(static_cast<int>(rng() % kUuids)));
        if (rng() % 3) {
          ASSERT_EQ(rfxAddCLSUB(w, h, 0, s.get(), nullptr), 0u);
        } else {
          uint32_t rc = rfxDeleteCLSUB(w, h, remove | rfxDO_BY_IDENTITY, s.get());
          ASSERT_TRUE(rc == 0 || rc == rfxRC_NOT_FOUND) << rc;
        }
      }
    }
  }
  void run(int rounds) {
    ASSERT_EQ(owner.rc, 0u);
    readers.resize(8);
    for (size_t i = 0; i < readers.size(); ++i) start_reader(i);
    for (int round = 0; round < rounds && !HasFailure(); ++round) {
      // A failed ASSERT in change returns only from change, so the loops test HasFailure
      // themselves.
      for (int n = 0; n < 2000 && !HasFailure(); ++n) change();
      ASSERT_EQ(rfxCheckRegister(w, h), 0u);
      size_t victim = rng() % readers.size();
      kill_reader(victim);
      start_reader(victim);
    }
    for (size_t i = 0; i < readers.size(); ++i) kill_reader(i);
    // The killed readers never disconnected, so their registration areas have to be cleared here
    // before the count below can come to 1.
    ASSERT_EQ(rfxCheckRegister(w, h), 0u);
    std::string problems = cache_problems(w, h);
    size_t cut = 0;
    // Moves cut to the tenth newline. With three lines the fourth search gives npos, and substr
    // then keeps the whole text.
    for (int i = 0; i < 10 && cut != std::string::npos; ++i) cut = problems.find('\n', cut + 1);
    EXPECT_EQ(problems.substr(0, cut), "");  // the first ten lines
    uint32_t areas = 0;
    for (uint32_t l = h->pHeader->Registrations; l; l = zvo::cluster::at<rfxREGISTRATION>(h, l)->Next) ++areas;
    EXPECT_EQ(areas, 1u);  // the owner's
  }
};

// Five rounds make 10,000 changes and start 13 readers in all.
TEST_F(CacheStress, EightReadersAndACollectingOwner) { run(5); }

TEST_F(CacheStress, DISABLED_EightReadersAndACollectingOwnerForAMinute) { run(150); }

}  // namespace
