// Registration of the objects a process holds, and the owner's garbage
// collection of superseded and removed records that nobody holds.
#include <unistd.h>

#include <algorithm>
#include <unordered_set>
#include <vector>

#include "lib/cluster/cluster_internal.h"
#include "lib/common/trace_guard.h"

namespace zvo::cluster {
namespace {

// Slots holds two regions: links of registered objects from 0 up to MaxRegs, then four-word
// descriptors up to Size. A handle is negative and counts descriptors back from the end: with Size
// 100, handle -4 lies at slot 84. Growth at the front of the descriptor region therefore leaves
// existing handles valid.
rfxSET *desc(rfxREGISTRATION *r, int32_t h) { return reinterpret_cast<rfxSET *>(&r->Slots[r->Size + 4 * h]); }

// The lists are circular with the head as a member, so an empty list needs a head linked to
// itself; the tail is then the head, and both ends come out right without a special case.
void append(rfxREGISTRATION *r, int32_t head, int32_t h) {
  rfxSET *hd = desc(r, head);
  int32_t tail = hd->Prev;
  rfxSET *d = desc(r, h);
  d->Prev = tail;
  d->Next = head;
  desc(r, tail)->Next = h;
  hd->Prev = h;
}

// The descriptor is left linked to itself, and its Start and End stay as they were until the
// caller sets them.
void unlink(rfxREGISTRATION *r, int32_t h) {
  rfxSET *d = desc(r, h);
  desc(r, d->Prev)->Next = d->Next;
  desc(r, d->Next)->Prev = d->Prev;
  d->Next = d->Prev = h;
}

// Sets are appended at the end of the last one, so the list tail marks where free slots begin.
// With no sets this reads the End of the head itself, which must then be 0.
int32_t last_set_end(rfxREGISTRATION *r) { return desc(r, desc(r, rfxSET_HEAD_SETS)->Prev)->End; }
// A single keeps its Start as a negative offset from MaxRegs, the newest one lowest. With no
// singles this reads the Start of the head, which must then be 0.
int32_t last_single_start(rfxREGISTRATION *r) { return desc(r, desc(r, rfxSET_HEAD_SINGLES)->Prev)->Start; }

// With Size 100 and MaxRegs 80 there are 20 descriptor slots, so the lowest handle is -5.
int32_t lowest_handle(const rfxREGISTRATION *r) {
  return (static_cast<int32_t>(r->MaxRegs) - static_cast<int32_t>(r->Size)) / 4;
}

// Packs the sets down to slot 0 and the singles up against MaxRegs, joining the gaps into one free
// stretch between them. Descriptors stay where they are and get new Start and End values, so
// handles held by callers remain valid. Slots are rewritten with plain stores, so the callers here
// hold the cache lock to keep check_free from scanning a half-moved table.
void compress(rfxREGISTRATION *r) {
  int32_t pos = 0;
  uint32_t guard = 0;
  // List order is also slot order, so moving sets down front to back cannot overwrite one still to
  // be moved. Sets at 0..3 and 5..7 (ends exclusive) become 0..3 and 3..5.
  for (int32_t h = desc(r, rfxSET_HEAD_SETS)->Next; h != rfxSET_HEAD_SETS && ++guard < r->Size;
       h = desc(r, h)->Next) {
    rfxSET *d = desc(r, h);
    int32_t n = d->End - d->Start;
    // Old and new range may overlap when the gap is smaller than the set, hence memmove.
    if (d->Start != pos) std::memmove(&r->Slots[pos], &r->Slots[d->Start], static_cast<size_t>(n) * 4);
    d->Start = pos;
    d->End = pos + n;
    pos += n;
  }
  // The links of the singles are copied aside first, because the wipe below clears their slots
  // along with the gaps.
  std::vector<uint32_t> singles;
  std::vector<int32_t> handles;
  guard = 0;
  for (int32_t h = desc(r, rfxSET_HEAD_SINGLES)->Next; h != rfxSET_HEAD_SINGLES && ++guard < r->Size;
       h = desc(r, h)->Next) {
    singles.push_back(r->Slots[r->MaxRegs + desc(r, h)->Start]);
    handles.push_back(h);
  }
  // Leftover links must go: check_free takes a nonzero slot for a live registration.
  for (uint32_t i = static_cast<uint32_t>(pos); i < r->MaxRegs; ++i) r->Slots[i] = 0;
  for (size_t k = 0; k < singles.size(); ++k) {
    rfxSET *d = desc(r, handles[k]);
    // Singles at -2 and -5 become -1 and -2, in list order.
    d->Start = -1 - static_cast<int32_t>(k);
    d->End = d->Start + 1;
    r->Slots[r->MaxRegs + d->Start] = singles[k];
  }
}

}  // namespace

// Gives back the count that rfxWaitCollection took. A count of 0 is left alone, as subtracting
// from it would wrap to a huge number and keep the collector waiting.
void uncount_query(rfxCACHE_HANDLE *h) {
  if (h->pRegs == nullptr) return;
  uint32_t q = __atomic_load_n(&h->pRegs->Queries, __ATOMIC_SEQ_CST);
  if (q > 0) __atomic_fetch_sub(&h->pRegs->Queries, 1, __ATOMIC_SEQ_CST);
}

namespace {

// Unchains the record at target from a chain whose next links lie at
// next_offset in each record; true when found.
bool unchain_record(rfxCACHE_HANDLE *h, uint32_t *head, uint32_t target, size_t next_offset) {
  // prev points at the link that leads to the current record, be it the head or a next field, so
  // the first record needs no special case. The guard ends the walk on a chain that loops.
  uint32_t *prev = head;
  uint32_t guard = 0;
  while (prev != nullptr && *prev != 0 && ++guard < (1u << 24)) {
    auto *p = at<unsigned char>(h, *prev);
    if (p == nullptr) return false;
    auto *next = reinterpret_cast<uint32_t *>(p + next_offset);
    if (*prev == target) {
      *prev = *next;
      return true;
    }
    prev = next;
  }
  return false;
}

// Tells whether no registration area in the chain, whichever process it belongs to, holds the
// link. Registrations hold links of objects, not of the records around them, so callers pass
// link_of of the Object.
bool check_free(rfxCACHE_HANDLE *h, uint32_t link) {
  uint32_t guard = 0;
  for (uint32_t l = h->pHeader->Registrations; l != 0 && ++guard < 1000000;) {
    auto *r = at<rfxREGISTRATION>(h, l);
    if (r == nullptr) break;
    uint32_t seen = 0;
    // The bound is clamped to Size so that a damaged MaxRegs does not lead the scan past the area.
    uint32_t max = r->MaxRegs <= r->Size ? r->MaxRegs : r->Size;
    // Empty slots are skipped and the scan ends once NoRegs links were seen: with NoRegs 2 and
    // slots 40, 0, 72, it stops after the third. This needs NoRegs to be no lower than the number
    // of filled slots while links are held.
    for (uint32_t i = 0; i < max && seen < r->NoRegs; ++i) {
      uint32_t v = __atomic_load_n(&r->Slots[i], __ATOMIC_SEQ_CST);
      if (v == 0) continue;
      if (v == link) return false;
      ++seen;
    }
    l = r->Next;
  }
  return true;
}

// A record of an identity chain as the collector found it. Whether it is
// registered is decided once: a reader may let go of a record while the
// collection runs, and the entries and the record must go together.
template <typename Obj>
struct Member {
  uint32_t link;
  Obj *obj;
  bool registered;
  bool freed;  // changed or removed, and not registered
};

// Keeps chain order, which free_entries relies on to find neighbouring versions. The pointers lead
// into the records themselves, so the records must outlive the use of the list.
template <typename Rec, typename Obj>
std::vector<Member<Obj>> members(rfxCACHE_HANDLE *h, uint32_t head, uint32_t Rec::*next) {
  std::vector<Member<Obj>> out;
  uint32_t guard = 0;
  for (uint32_t l = head; l != 0 && ++guard < (1u << 24);) {
    auto *rec = at<Rec>(h, l);
    if (rec == nullptr) break;
    bool registered = !check_free(h, link_of(h, &rec->Object));
    out.push_back({l, &rec->Object, registered, (rec->Object.CacheFlags & rfxCF_DEAD) != 0 && !registered});
    l = rec->*next;
  }
  return out;
}

// The entries of one group of versions. Those that only freed versions
// reach go with them, whatever their state: nothing else can reach them
// (a newest version collected under an older one that a reader holds, or a
// version that did not take over the chain of the one it followed). When
// no version is registered, the changed and removed entries that the
// staying versions reach go too, and their chains are linked past them.
template <typename Obj>
void free_group_entries(cccWORK *work, rfxCACHE_HANDLE *h, const Member<Obj> *group, size_t n, const char *text) {
  bool registered = false;
  std::vector<rfxCLUSTER *> staying;  // in chain order, each once
  // Filled by the staying versions first, so that in the second pass an entry found here is known
  // to be still in use. If a staying version reaches a and b, and a freed one c and then b, just c
  // is collected.
  std::unordered_set<rfxCLUSTER *> reached;
  for (size_t i = 0; i < n; ++i) {
    registered = registered || group[i].registered;
    if (group[i].freed) continue;
    uint32_t guard = 0;
    for (rfxCLUSTER *e = first_entry(h, group[i].obj, group[i].obj->Clusters); e != nullptr && ++guard < 100000;
         e = next_entry(h, e)) {
      if (!reached.insert(e).second) break;  // a shared rest of the chain, seen already
      staying.push_back(e);
    }
  }
  std::vector<rfxCLUSTER *> gone;
  for (size_t i = 0; i < n; ++i) {
    if (!group[i].freed) continue;
    uint32_t guard = 0;
    for (rfxCLUSTER *e = first_entry(h, group[i].obj, group[i].obj->Clusters); e != nullptr && ++guard < 100000;
         e = next_entry(h, e)) {
      if (!reached.insert(e).second) break;
      gone.push_back(e);
    }
  }
  // A reader that holds a version may be following its chain, so dead entries of staying versions
  // are taken out only when no version of the group is registered.
  if (!registered) {
    // Finds the first entry from e on that is not dead, or null at the end of the chain. It reads
    // the links of dead entries, so those must stay intact until the relinking is done.
    auto kept_from = [&](rfxCLUSTER *e) {
      uint32_t guard = 0;
      while (e != nullptr && (e->CacheFlags & rfxCF_DEAD) && ++guard < 100000) e = next_entry(h, e);
      return e;
    };
    for (size_t i = 0; i < n; ++i) {
      if (group[i].freed) continue;
      Obj *o = group[i].obj;
      rfxCLUSTER *first = kept_from(first_entry(h, o, o->Clusters));
      o->Clusters = first ? link_from(h, o, first) : 0;
    }
    // For a chain A, B, C, D with B and C dead, A is linked straight to D, while B and C join the
    // list to be freed with their own links untouched.
    for (rfxCLUSTER *e : staying) {
      if (e->CacheFlags & rfxCF_DEAD) {
        gone.push_back(e);
        continue;
      }
      rfxCLUSTER *next = kept_from(next_entry(h, e));
      e->Next = next ? link_from(h, e, next) : 0;
    }
  }
  if (gone.empty()) return;
  dbg(h, "%s", text);
  // Freeing comes last, when no staying object or entry leads to these any more and no walk needs
  // their links.
  for (rfxCLUSTER *e : gone) rfiFreeCacheArea(work, h, 0, link_of(h, e));
}

// Groups of versions follow each other in an identity chain.
template <typename Obj>
void free_entries(cccWORK *work, rfxCACHE_HANDLE *h, const std::vector<Member<Obj>> &all,
                  uint32_t (*same)(const Obj *, const Obj *), const char *text) {
  for (size_t i = 0; i < all.size();) {
    // Compares neighbours, so a group is an unbroken run in the chain; the same object further
    // along after a different one would start a new group.
    size_t j = i + 1;
    while (j < all.size() && same(all[j - 1].obj, all[j].obj)) ++j;
    free_group_entries(work, h, &all[i], j - i, text);
    i = j;
  }
}

// The sweeps free by this list instead of asking check_free again, so a registration dropped in
// the meantime cannot widen the choice. The links are those of the records, matching what the
// chains hold.
template <typename Obj>
std::unordered_set<uint32_t> freed_links(const std::vector<Member<Obj>> &all) {
  std::unordered_set<uint32_t> out;
  for (const Member<Obj> &m : all)
    if (m.freed) out.insert(m.link);
  return out;
}

// Works bucket by bucket in two passes: entries first, while the records that lead to them still
// exist, then the records.
void sweep_queues(cccWORK *work, rfxCACHE_HANDLE *h) {
  rfxCACHE_HEADER *hdr = h->pHeader;
  for (uint32_t b = 0; b < hdr->HashSize[rfxHT_CLQ]; ++b) {
    uint32_t *prev = &hdr->ChainHeads[hdr->HashOffs[rfxHT_CLQ] + b];
    auto all = members<rfxCLQ_RECORD, rfxCLUSTER_Q>(h, *prev, &rfxCLQ_RECORD::Next);
    free_entries(work, h, all, rfiSameClq, "Free CLQ Cluster Storage\n");
    auto gone = freed_links(all);
    uint32_t guard = 0;
    while (!gone.empty() && *prev != 0 && ++guard < (1u << 24)) {
      uint32_t l = *prev;
      auto *rec = at<rfxCLQ_RECORD>(h, l);
      if (rec == nullptr) break;
      // When a record stays, prev moves on to its link. When one goes, prev stays put, since the
      // link it points at has just been given the following record.
      if (gone.count(l) == 0) {
        prev = &rec->Next;
        continue;
      }
      *prev = rec->Next;
      dbg(h, "Free CLQ Chain\n");
      // The record also hangs in the Ascii chain, which runs across the buckets; it has to leave
      // that too before its storage is reused.
      if (unchain_record(h, &hdr->AsciiCLQ, l, offsetof(rfxCLQ_RECORD, Ascii))) dbg(h, "Free CLQ Ascii chain\n");
      dbg(h, "Free CLQ Storage chain\n");
      rfiFreeCacheArea(work, h, 0, l);
    }
  }
}

// Follows the same two passes as sweep_queues, but a record hangs in four chains here, and when
// the first record of a UUID goes, set_queues is called with the one that takes its place.
void sweep_queue_managers(cccWORK *work, rfxCACHE_HANDLE *h) {
  rfxCACHE_HEADER *hdr = h->pHeader;
  for (uint32_t b = 0; b < hdr->HashSize[rfxHT_CLQMGR_UUID]; ++b) {
    uint32_t *prev = &hdr->ChainHeads[hdr->HashOffs[rfxHT_CLQMGR_UUID] + b];
    auto all = members<rfxCLQMGR_RECORD, rfxCLUSTER_Q_MGR>(h, *prev, &rfxCLQMGR_RECORD::nUUID);
    free_entries(work, h, all, rfiSameClqMgr, "Free CLQMGR Cluster Storage chain\n");
    auto gone = freed_links(all);
    // The run of records of one UUID: whether its first was freed, and
    // the first that stays.
    char run_uuid[48] = {};
    bool in_run = false, first_freed = false;
    rfxCLQMGR_RECORD *run_target = nullptr;
    uint32_t guard = 0;
    while (!gone.empty() && *prev != 0 && ++guard < (1u << 24)) {
      uint32_t l = *prev;
      auto *rec = at<rfxCLQMGR_RECORD>(h, l);
      if (rec == nullptr) break;
      // Fetched now because rec may be freed below, and the end of the run is still to be tested
      // against the following record.
      auto *next = at<rfxCLQMGR_RECORD>(h, rec->nUUID);
      if (!in_run || std::memcmp(run_uuid, rec->Object.UUID, 48) != 0) {
        // The UUID is copied for the same reason: it is used after the record it came from may be
        // gone.
        std::memcpy(run_uuid, rec->Object.UUID, 48);
        in_run = true;
        first_freed = false;
        run_target = nullptr;
      }
      // True until a record of the run has been either kept or freed. If the first is freed and
      // the second kept, the second becomes run_target; if the first is kept, freeing later ones
      // leaves first_freed false.
      bool first_of_run = run_target == nullptr && !first_freed;
      if (gone.count(l) != 0) {
        if (first_of_run) first_freed = true;
        *prev = rec->nUUID;
        dbg(h, "Free CLQMGR UUID Chain\n");
        if (unchain_record(h, &hdr->AsciiCLQMGR, l, offsetof(rfxCLQMGR_RECORD, Ascii)))
          dbg(h, "Free CLQMGR Ascii Chain\n");
        // The name and channel buckets are found from fields of the record itself, so this must
        // come before its storage is freed.
        if (unchain_record(h, bucket(h, rfxHT_CLQMGR_NAME, rec->Object.QMName), l,
                           offsetof(rfxCLQMGR_RECORD, nQmgr)))
          dbg(h, "Free CLQMGR QMgr Chain\n");
        if (unchain_record(h, bucket(h, rfxHT_CLQMGR_CHL, rec->Object.ChannelDef.ChannelName), l,
                           offsetof(rfxCLQMGR_RECORD, nCh)))
          dbg(h, "Free CLQMGR Channel Chain\n");
        dbg(h, "Free CLQMGR Storage\n");
        rfiFreeCacheArea(work, h, 0, l);
      } else {
        if (run_target == nullptr) run_target = rec;
        prev = &rec->nUUID;
      }
      bool run_ends = next == nullptr || std::memcmp(next->Object.UUID, run_uuid, 48) != 0;
      // run_target is null when no record of the run stays, and set_queues is called in that case
      // as well.
      if (run_ends && first_freed) set_queues(h, run_uuid, run_target);
      if (run_ends) in_run = false;
    }
  }
}

// Subscriptions have no entries to free along with them, so each is tested and unchained in a
// single pass without a member list.
void sweep_subscriptions(cccWORK *work, rfxCACHE_HANDLE *h) {
  rfxCACHE_HEADER *hdr = h->pHeader;
  for (uint32_t b = 0; b < hdr->HashSize[rfxHT_CLSUB]; ++b) {
    uint32_t *prev = &hdr->ChainHeads[hdr->HashOffs[rfxHT_CLSUB] + b];
    uint32_t guard = 0;
    while (*prev != 0 && ++guard < (1u << 24)) {
      uint32_t l = *prev;
      auto *rec = at<rfxCLSUB_RECORD>(h, l);
      if (rec == nullptr) break;
      if ((rec->Object.CacheFlags & rfxCF_DEAD) != 0 && check_free(h, link_of(h, &rec->Object))) {
        *prev = rec->Next;
        if (unchain_record(h, &hdr->AsciiCLSUB, l, offsetof(rfxCLSUB_RECORD, Ascii)))
          dbg(h, "Free CLSUB Ascii chain\n");
        rfiFreeCacheArea(work, h, 0, l);
      } else {
        prev = &rec->Next;
      }
    }
  }
}

}  // namespace

// A mark and sweep over the storage: areas reached from the free chains, the registrations,
// in_flight or a record chain are claimed, and the others are returned as free. It relies on no
// other process changing chains meanwhile. If the areas cannot be listed, nothing is touched.
void reclaim_unreachable(rfxCACHE_HANDLE *h) {
  std::vector<uint32_t> areas;
  if (!all_areas(h, &areas) || areas.empty()) return;
  std::vector<bool> claimed(areas.size(), false);
  // Marks the area that holds the data at link (links of data are 4 past
  // their area's Size word); anything pointing into an area keeps it.
  auto claim = [&](uint32_t link) {
    if (link < 4) return;
    // Picks the last area starting at or before link - 4, so areas must be in ascending order.
    // With areas at 100, 200 and 300, link 204 claims 200, and so does 250, which lies inside it.
    auto it = std::upper_bound(areas.begin(), areas.end(), link - 4);
    if (it != areas.begin()) claimed[static_cast<size_t>(it - areas.begin() - 1)] = true;
  };
  std::vector<uint32_t> by_offset, by_size;
  free_chain_members(h, &by_offset, &by_size);
  // The free chains give offsets of areas, not of data, so 4 is added to cancel what claim
  // subtracts.
  for (uint32_t l : by_offset) claim(l + 4);
  for (uint32_t l : by_size) claim(l + 4);
  for (uint32_t l : in_flight()) claim(l);
  uint32_t guard = 0;
  for (uint32_t l = h->pHeader->Registrations; l != 0 && ++guard < 1000000;) {
    auto *r = at<rfxREGISTRATION>(h, l);
    if (r == nullptr) break;
    claim(l);
    l = r->Next;
  }
  // Records by every chain that holds them, and their entries.
  rfxCACHE_HEADER *hdr = h->pHeader;
  // Walks one chain, claiming its records and, where asked, the entries they lead to. Any one
  // chain is enough to keep a record, so one that is missing from some of its chains is not taken
  // for an orphan.
  auto records = [&](uint32_t head, size_t next_offset, size_t object, bool entries) {
    uint32_t g = 0;
    for (uint32_t l = head; l != 0 && ++g < (1u << 24);) {
      auto *rec = at<unsigned char>(h, l);
      if (rec == nullptr) break;
      claim(l);
      if (entries) {
        void *obj = rec + object;
        // The object offset also serves to tell the record type: if both constants were equal, a
        // queue manager would be read as a queue.
        uint32_t clusters = object == kClqRecordObject ? static_cast<rfxCLUSTER_Q *>(obj)->Clusters
                                                       : static_cast<rfxCLUSTER_Q_MGR *>(obj)->Clusters;
        uint32_t g2 = 0;
        for (rfxCLUSTER *e = first_entry(h, obj, clusters); e != nullptr && ++g2 < 100000; e = next_entry(h, e))
          claim(link_of(h, e));
      }
      l = *reinterpret_cast<uint32_t *>(rec + next_offset);
    }
  };
  struct Table {
    uint32_t table;
    size_t next, object;
    bool entries;
  };
  const Table tables[] = {
      {rfxHT_CLQ, offsetof(rfxCLQ_RECORD, Next), kClqRecordObject, true},
      {rfxHT_CLQMGR_NAME, offsetof(rfxCLQMGR_RECORD, nQmgr), kClqMgrRecordObject, true},
      {rfxHT_CLQMGR_UUID, offsetof(rfxCLQMGR_RECORD, nUUID), kClqMgrRecordObject, true},
      {rfxHT_CLQMGR_CHL, offsetof(rfxCLQMGR_RECORD, nCh), kClqMgrRecordObject, true},
      {rfxHT_CLSUB, offsetof(rfxCLSUB_RECORD, Next), kClSubRecordObject, false},
  };
  for (const Table &t : tables)
    for (uint32_t b = 0; b < hdr->HashSize[t.table]; ++b)
      records(hdr->ChainHeads[hdr->HashOffs[t.table] + b], t.next, t.object, t.entries);
  records(hdr->AsciiCLQ, offsetof(rfxCLQ_RECORD, Ascii), kClqRecordObject, true);
  records(hdr->AsciiCLQMGR, offsetof(rfxCLQMGR_RECORD, Ascii), kClqMgrRecordObject, true);
  records(hdr->AsciiCLSUB, offsetof(rfxCLSUB_RECORD, Ascii), kClSubRecordObject, false);
  std::vector<uint32_t> free_areas;
  // Links on a free chain that match no known area are dropped here instead of being carried into
  // the rebuilt chains.
  for (const auto *members : {&by_offset, &by_size})
    for (uint32_t l : *members)
      if (std::binary_search(areas.begin(), areas.end(), l)) free_areas.push_back(l);
  bool orphans = false;
  for (size_t i = 0; i < areas.size(); ++i) {
    if (claimed[i]) continue;
    free_areas.push_back(areas[i]);
    orphans = true;
  }
  // The chains are ordered differently, so both are sorted to compare them as sets.
  std::sort(by_offset.begin(), by_offset.end());
  std::sort(by_size.begin(), by_size.end());
  // A free area on one chain but not the other, such as offsets 100 and 300 against 100 alone,
  // calls for a rebuild even without orphans.
  if (!orphans && by_offset == by_size) return;
  dbg(h, "Free unreachable storage\n");
  rebuild_free_chains(h, std::move(free_areas));
}

}  // namespace zvo::cluster

using namespace zvo::cluster;
using zvo::TraceGuard;

extern "C" {

// A missing handle or registration area counts as nothing to do and also gives 0.
uint32_t rfxCompressRegistration(rfxCACHE_HANDLE *hCache) {
  if (hCache == nullptr || hCache->pRegs == nullptr) return 0;
  CacheLock lock(hCache);
  compress(hCache->pRegs);
  return 0;
}

// Moves this process's registrations into a new area of NewSize slots, packing them as compress
// does, and switches pRegs over. Pointers into the old area are dead afterwards, so callers must
// read pRegs again. rfxRegister calls it with the cache lock held, so that lock has to nest.
uint32_t rfxEnlargeRegistration(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t NewSize) {
  TraceGuard tg(trace_id(zvo::fn20::rfxEnlargeRegistration), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (hCache == nullptr || hCache->pRegs == nullptr) return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    CacheLock lock(hCache);
    rfxREGISTRATION *o = hCache->pRegs;
    // NewSize counts slots, not bytes, and must be a real increase. The upper limit keeps 28 + 4 *
    // NewSize far from overflow.
    if (NewSize <= o->Size || NewSize > 0x3FFFFFu) return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    uint32_t nl = 0;
    if (uint32_t rc = rfiAllocCacheArea(pWork, hCache, 1, 28 + 4 * NewSize, &nl)) return tg.exit(rc);
    auto *n = at<rfxREGISTRATION>(hCache, nl);
    std::memset(n, 0, 28 + 4 * NewSize);
    std::memcpy(n, o, 28);
    // All the growth goes to the registration region. Going from Size 100 and MaxRegs 80 to 164
    // slots gives MaxRegs 144 and the same 20 descriptor slots, so handle -4 moves from slot 84 to
    // 148 and keeps its meaning.
    n->MaxRegs = o->MaxRegs + (NewSize - o->Size);
    n->Size = NewSize;
    uint32_t desc_slots = o->Size - o->MaxRegs;
    std::memcpy(&n->Slots[n->MaxRegs], &o->Slots[o->MaxRegs], 4 * desc_slots);
    // Sets packed from slot 0, singles packed below the new MaxRegs.
    int32_t pos = 0;
    uint32_t guard = 0;
    for (int32_t hd = desc(n, rfxSET_HEAD_SETS)->Next; hd != rfxSET_HEAD_SETS && ++guard < n->Size;
         hd = desc(n, hd)->Next) {
      rfxSET *d = desc(n, hd);
      int32_t cnt = d->End - d->Start;
      // The descriptor was copied and still holds the old position, so the links must be read from
      // the old area before Start is changed.
      std::memcpy(&n->Slots[pos], &o->Slots[d->Start], static_cast<size_t>(cnt) * 4);
      d->Start = pos;
      d->End = pos + cnt;
      pos += cnt;
    }
    int32_t k = 0;
    guard = 0;
    for (int32_t hd = desc(n, rfxSET_HEAD_SINGLES)->Next; hd != rfxSET_HEAD_SINGLES && ++guard < n->Size;
         hd = desc(n, hd)->Next, ++k) {
      rfxSET *d = desc(n, hd);
      uint32_t v = o->Slots[o->MaxRegs + d->Start];
      d->Start = -1 - k;
      d->End = d->Start + 1;
      n->Slots[n->MaxRegs + d->Start] = v;
    }
    uint32_t ol = link_of(hCache, o);
    n->Next = 0;
    {
      // Unchain the old area, chain the new one at the head.
      uint32_t *prev = &hCache->pHeader->Registrations;
      guard = 0;
      while (*prev != 0 && ++guard < 1000000) {
        auto *r = at<rfxREGISTRATION>(hCache, *prev);
        if (r == nullptr) break;
        if (*prev == ol) {
          *prev = r->Next;
          break;
        }
        prev = &r->Next;
      }
    }
    n->Next = hCache->pHeader->Registrations;
    hCache->pHeader->Registrations = nl;
    // pRegs is switched before the old area is freed, so the handle does not point at released
    // storage.
    hCache->pRegs = n;
    rfiFreeCacheArea(pWork, hCache, 1, ol);
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(rfxRC_CACHE_ERROR))
}

// Stores the links of the objects as one new set and gives its handle in *pSet. The new set
// follows the last one in the free stretch; the cache lock is taken just when that stretch is too
// short and the table must be rebuilt.
uint32_t rfxRegister(cccWORK *pWork, rfxCACHE_HANDLE *hCache, uint32_t Items, void *const *ppObjects,
                     int32_t *pSet) {
  TraceGuard tg(trace_id(zvo::fn20::rfxRegister), pWork ? pWork->pThreadEntry : nullptr);
  try {
    xtr_text("rfxRegister pWork:%p hCache:%p Items:%lu pObjects:%p", static_cast<void *>(pWork),
             static_cast<void *>(hCache), static_cast<unsigned long>(Items), static_cast<const void *>(ppObjects));
    if (hCache == nullptr || hCache->pRegs == nullptr || pSet == nullptr || (Items && ppObjects == nullptr))
      return tg.exit(record(pWork, rfxRC_CACHE_ERROR));
    if (Items > 0x100000u) return tg.exit(record(pWork, rfxRC_NO_STORAGE));
    rfxREGISTRATION *r = hCache->pRegs;
    // With MaxRegs 80, the lowest single at -2 and the last set ending at 70, the free stretch is
    // 80 - 2 - 70 = 8 slots.
    uint32_t room = static_cast<uint32_t>(static_cast<int32_t>(r->MaxRegs) + last_single_start(r) - last_set_end(r));
    // Without a freed handle to reuse, a new descriptor takes four more slots from the same
    // stretch.
    uint32_t need = Items + (r->FreeHandles == 0 ? 4 : 0);
    if (room < need) {
      CacheLock lock(hCache);
      uint32_t needed = Items + r->NoRegs + (r->Size - r->MaxRegs) + (r->FreeHandles == 0 ? 4 : 0);
      if (static_cast<double>(r->Size) <= needed * 1.25) {
        if (uint32_t rc = rfxEnlargeRegistration(pWork, hCache, needed + 64)) return tg.exit(rc);
      } else {
        // Reached when Size is more than 1.25 times the slots needed in total, so the room exists
        // and is merely scattered in gaps.
        compress(r);
      }
      // Enlarging replaces the area, which leaves the earlier r pointing at freed storage.
      r = hCache->pRegs;
    }
    int32_t handle;
    if (r->FreeHandles != 0) {
      // Freed handles are appended at the tail and taken from the front, so the one freed longest
      // ago is reused first.
      handle = desc(r, rfxSET_HEAD_FREE)->Next;
      unlink(r, handle);
      r->FreeHandles--;
    } else {
      // The singles move down four slots to make way for a descriptor. With Size 100, MaxRegs 80
      // and singles at 78 and 79, they go to 74 and 75, MaxRegs becomes 76 and the handle is -6.
      // Their Start values count from MaxRegs, so they need no change.
      int32_t low = static_cast<int32_t>(r->MaxRegs) + last_single_start(r);
      int32_t count = static_cast<int32_t>(r->MaxRegs) - low;
      if (count > 0) std::memmove(&r->Slots[low - 4], &r->Slots[low], static_cast<size_t>(count) * 4);
      r->MaxRegs -= 4;
      handle = lowest_handle(r);
    }
    int32_t start = last_set_end(r);
    for (uint32_t i = 0; i < Items; ++i) {
      uint32_t link = link_of(hCache, ppObjects[i]);
      if (link == 0) {
        xcsDUMPPTR d[4]{};
        xcsBuildDumpPtr(&d[0], "Registration Pointers", ppObjects, 4 * Items);
        xcsBuildDumpPtr(&d[1], "Failing Registration Pointer", &ppObjects[i], 4);
        xcsBuildDumpPtr(&d[2], "pHeader->BlockTable", hCache->pHeader->BlockTable, sizeof hCache->pHeader->BlockTable);
        xcsBuildDumpPtr(&d[3], "pCache->PointerTable", hCache->PointerTable, 1024);
        failure(zvo::fn20::rfiRegisterObject, 0, rfxRC_CACHE_ERROR, {d[0], d[1], d[2], d[3]});
      }
      // Stored atomically because check_free may be reading the slots from another process.
      __atomic_store_n(&r->Slots[start + static_cast<int32_t>(i)], link, __ATOMIC_SEQ_CST);
    }
    // The End is exclusive: three items from slot 7 give 7 and 10. With no items the set is empty
    // but still uses up a handle until it is deregistered.
    rfxSET *d = desc(r, handle);
    d->Start = start;
    d->End = start + static_cast<int32_t>(Items);
    append(r, rfxSET_HEAD_SETS, handle);
    r->NoRegs += Items;
    *pSet = handle;
    xtr_text("rfxRegister --> *pSet:%d", static_cast<int>(handle));
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(rfxRC_CACHE_ERROR))
}

// Releases a set, or all of it but the member at index Except, which then lives on as a single
// under the same handle. *pSet becomes 0 when nothing is kept and stays unchanged otherwise. The
// result is 0 even for a bad handle, which is reported through failure.
uint32_t rfxDeregister(cccWORK *pWork, rfxCACHE_HANDLE *hCache, int32_t Except, int32_t *pSet) {
  TraceGuard tg(trace_id(zvo::fn20::rfxDeregister), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (pSet == nullptr || *pSet == 0 || hCache == nullptr || hCache->pRegs == nullptr) return tg.exit(0);
    xtr_text("rfxDeregister pWork:%p hCache:%p Except:%ld, *pSet:%ld", static_cast<void *>(pWork),
             static_cast<void *>(hCache), static_cast<long>(Except), static_cast<long>(*pSet));
    rfxREGISTRATION *r = hCache->pRegs;
    int32_t h = *pSet;
    // Handles -1 to -3 are refused as no sets, and those below the lowest descriptor would point
    // into the registrations.
    if (h > -4 || h < lowest_handle(r)) {
      xcsDUMPPTR d[2]{};
      xcsBuildDumpPtr(&d[0], "pSet", pSet, 4);
      xcsBuildDumpPtr(&d[1], "pReg", r, 28 + 4 * r->Size);
      failure(zvo::fn20::rfxDeregister, 0, rfxRC_CACHE_ERROR, {d[0], d[1]});
      return tg.exit(0);
    }
    rfxSET *d = desc(r, h);
    // A negative Start marks a single, left by an earlier call with Except; it is released
    // whatever Except says now.
    if (d->Start < 0) {
      // The slot is cleared before NoRegs drops. The other way round, check_free could stop one
      // link early and overlook an object still held.
      __atomic_store_n(&r->Slots[static_cast<int32_t>(r->MaxRegs) + d->Start], 0u, __ATOMIC_SEQ_CST);
      unlink(r, h);
      r->NoRegs--;
      append(r, rfxSET_HEAD_FREE, h);
      r->FreeHandles++;
      *pSet = 0;
      return tg.exit(0);
    }
    int32_t size = d->End - d->Start;
    // An index outside the set, such as -1, means that no member is kept.
    if (Except < 0 || Except >= size) {
      for (int32_t i = d->Start; i < d->End; ++i) __atomic_store_n(&r->Slots[i], 0u, __ATOMIC_SEQ_CST);
      unlink(r, h);
      r->NoRegs -= static_cast<uint32_t>(size);
      append(r, rfxSET_HEAD_FREE, h);
      r->FreeHandles++;
      *pSet = 0;
      return tg.exit(0);
    }
    // Keeping one member: under the cache mutex, which the collector holds
    // while it tests registrations, so the kept object is never unseen.
    CacheLock lock(hCache);
    uint32_t kept = r->Slots[d->Start + Except];
    for (int32_t i = d->Start; i < d->End; ++i) r->Slots[i] = 0;
    // The set leaves its list first, so that last_set_end and compress no longer count its slots
    // as used.
    unlink(r, h);
    r->NoRegs -= static_cast<uint32_t>(size);
    int32_t below = static_cast<int32_t>(r->MaxRegs) + last_single_start(r) - 1;
    // The new single would land inside the last set: with MaxRegs 80 and the lowest single at -1
    // it would go to slot 78, which is taken if that set ends at 79. Compressing helps because the
    // slots of this set have just become free.
    if (below < last_set_end(r)) compress(r);
    // Read again, because compress may have moved the singles up.
    int32_t end = last_single_start(r);
    d->End = end;
    d->Start = end - 1;
    r->Slots[static_cast<int32_t>(r->MaxRegs) + d->Start] = kept;
    append(r, rfxSET_HEAD_SINGLES, h);
    r->NoRegs++;
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(0))
}

// Waits until no collection runs and enters this process as querying. It returns with Queries
// raised by one, which uncount_query must undo, or the next collection waits for this process and
// times out.
uint32_t rfxWaitCollection(cccWORK * /*pWork*/, rfxCACHE_HANDLE *hCache) {
  if (hCache == nullptr || hCache->pRegs == nullptr) return 0;
  for (;;) {
    while (__atomic_load_n(&hCache->pHeader->HeaderFlags, __ATOMIC_SEQ_CST) & rfxHF_COLLECTING) {
      dbg(hCache, "Waiting for garbage collection\n");
      xcsSleep(1);
    }
    __atomic_fetch_add(&hCache->pRegs->Queries, 1, __ATOMIC_SEQ_CST);
    // The flag is tested again after counting because a collector may have raised it in between.
    // The collector raises the flag and then reads Queries, the reverse order, so at least one
    // side sees the other.
    if ((__atomic_load_n(&hCache->pHeader->HeaderFlags, __ATOMIC_SEQ_CST) & rfxHF_COLLECTING) == 0) return 0;
    // The count is withdrawn before waiting again, otherwise reader and collector would wait for
    // each other.
    __atomic_fetch_sub(&hCache->pRegs->Queries, 1, __ATOMIC_SEQ_CST);
  }
}

// Runs one collection under the cache lock: it raises the flag that holds back new queries, waits
// for running ones to end, then sweeps. If a query does not end in time, it gives up with
// rfxRC_COLLECT_TIMEOUT before anything is swept.
uint32_t rfxCheckRegister(cccWORK *pWork, rfxCACHE_HANDLE *hCache) {
  TraceGuard tg(trace_id(zvo::fn20::rfxCheckRegister), pWork ? pWork->pThreadEntry : nullptr);
  try {
    if (hCache == nullptr || hCache->pHeader == nullptr) return tg.exit(rfxRC_CACHE_ERROR);
    CacheLock lock(hCache);
    rfxCACHE_HEADER *hdr = hCache->pHeader;
    // A flag found already up is left to whoever raised it: this call then neither waits for
    // queries nor reclaims unreachable areas, and does not lower the flag.
    bool was_set = (__atomic_fetch_or(&hdr->HeaderFlags, rfxHF_COLLECTING, __ATOMIC_SEQ_CST) & rfxHF_COLLECTING) != 0;
    auto clear = [&] {
      if (!was_set) __atomic_fetch_and(&hdr->HeaderFlags, ~rfxHF_COLLECTING, __ATOMIC_SEQ_CST);
    };
    if (!was_set) {
      uint32_t *prev = &hdr->Registrations;
      uint32_t guard = 0;
      while (*prev != 0 && ++guard < 1000000) {
        uint32_t l = *prev;
        auto *r = at<rfxREGISTRATION>(hCache, l);
        if (r == nullptr) break;
        // The area of a process that has ended is dropped, so its registrations no longer hold
        // objects and its query count cannot stall the collection.
        if (r->Pid != static_cast<uint32_t>(getpid()) && xcsCheckProcess(static_cast<int32_t>(r->Pid)) != 0) {
          *prev = r->Next;
          rfiFreeCacheArea(pWork, hCache, 0, l);
          continue;
        }
        if (__atomic_load_n(&r->Queries, __ATOMIC_SEQ_CST) != 0) {
          int tries = 0;
          while (__atomic_load_n(&r->Queries, __ATOMIC_SEQ_CST) != 0 && tries < 10) {
            dbg(hCache, "Waiting for PID %d\n", static_cast<int>(r->Pid));
            xcsSleep(1);
            ++tries;
          }
          if (__atomic_load_n(&r->Queries, __ATOMIC_SEQ_CST) != 0) {
            // Without lowering the flag here, rfxWaitCollection would keep readers waiting after
            // the collection was abandoned.
            clear();
            return tg.exit(rfxRC_COLLECT_TIMEOUT);
          }
        }
        prev = &r->Next;
      }
    }
    sweep_queues(pWork, hCache);
    sweep_queue_managers(pWork, hCache);
    sweep_subscriptions(pWork, hCache);
    // With no query running and the mutex held, an area nothing reaches
    // can only be what a killed process left between two steps.
    if (!was_set) reclaim_unreachable(hCache);
    clear();
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(rfxRC_CACHE_ERROR))
}

}  // extern "C"

namespace zvo::cluster {
// Takes the object itself, not the record around it, since registrations hold links of objects.
bool registered_anywhere(rfxCACHE_HANDLE *h, const void *object) { return !check_free(h, link_of(h, object)); }
}  // namespace zvo::cluster
