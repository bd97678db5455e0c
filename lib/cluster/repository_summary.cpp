// The dump tool's walks over the whole cache: the array of every
// allocation area, the statistics of each object type, the summary with
// its accounting of memory, the consistency check and the dump of all.
#include <cstdio>
#include <string>

#include "lib/cluster/cluster_internal.h"

namespace zvo::cluster::dump {

// These functions are defined in repository_dump.cpp and declared again here, so a changed
// signature has to be changed in both places.
bool say(rfdREQUEST *r, const std::string &text);
std::string fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
uint32_t dump_clq(cccWORK *, void *object, void *user);
uint32_t dump_clqmgr(cccWORK *, void *object, void *user);
uint32_t dump_clsub(cccWORK *, void *object, void *user);

namespace {

// Describes one hash table so that calc can walk records of different types with the same code.
// object is the offset of the object within its record, and chain the offset of the link to the
// next record. In DescFlags, 0x1 adds the table to the totals and 0x2 means that its objects have
// cluster entries.
struct Desc {
  char Name[8];
  uint32_t DescFlags;
  uint32_t Type;
  uint32_t table;
  size_t object, chain;
};

// Queue managers are linked into three tables, by name, UUID and channel. Only the name table has
// bit 0x1, so their figures enter the totals once.
const Desc kDesc[5] = {
    {"CLQ   ", 0x3, 1, rfxHT_CLQ, kClqRecordObject, offsetof(rfxCLQ_RECORD, Next)},
    {"CLQM:m", 0x3, 2, rfxHT_CLQMGR_NAME, kClqMgrRecordObject, offsetof(rfxCLQMGR_RECORD, nQmgr)},
    {"CLQM:u", 0x2, 2, rfxHT_CLQMGR_UUID, kClqMgrRecordObject, offsetof(rfxCLQMGR_RECORD, nUUID)},
    {"CLQM:c", 0x2, 2, rfxHT_CLQMGR_CHL, kClqMgrRecordObject, offsetof(rfxCLQMGR_RECORD, nCh)},
    {"CLSUB ", 0x1, 3, rfxHT_CLSUB, kClSubRecordObject, offsetof(rfxCLSUB_RECORD, Next)},
};

// The size figures are the bytes that the records need by their own lengths; the act figures are
// the bytes of the areas that hold them. MinChain starts at the highest value so that the first
// chain replaces it.
struct Value {
  uint32_t Count = 0, MaxChain = 0, MinChain = 0xFFFFFFFFu;
  uint32_t counts[4] = {};  // live, changed, deleted, removed
  double size[4] = {}, act[4] = {};
  double TotalSize = 0, ActTotalSize = 0;
};

struct Totals {
  uint32_t n = 0, counts[4] = {};
  double size[4] = {}, act[4] = {}, total = 0, act_total = 0;
};

// State index by CacheFlags, tested removed, deleted, changed, live.
int state_of(uint32_t f) {
  // Several bits may be set together, and the first test that succeeds decides: an object both
  // live and deleted goes to slot 2 alone.
  if (f & rfxCF_REMOVED) return 3;
  if (f & rfxCF_DELETED) return 2;
  if (f & rfxCF_CHANGED) return 1;
  // No known bit gives -1, which calc reports instead of using it as an index.
  if (f & rfxCF_LIVE) return 0;
  return -1;
}

// The walk knows its objects only as void pointers, so Type must agree with the table they came
// from. Subscriptions, type 3, take the default case.
uint32_t cache_flags(const Desc &d, void *obj) {
  switch (d.Type) {
    case 1: return static_cast<rfxCLUSTER_Q *>(obj)->CacheFlags;
    case 2: return static_cast<rfxCLUSTER_Q_MGR *>(obj)->CacheFlags;
    default: return static_cast<rfxCLUSTER_SUB *>(obj)->CacheFlags;
  }
}

uint32_t object_length(const Desc &d, void *obj) {
  switch (d.Type) {
    case 1: return static_cast<rfxCLUSTER_Q *>(obj)->Length;
    case 2: return static_cast<rfxCLUSTER_Q_MGR *>(obj)->Length;
    default: return static_cast<rfxCLUSTER_SUB *>(obj)->Length;
  }
}

// Good for types 1 and 2 only; calc tests bit 0x2 first, which subscriptions don't have.
uint32_t clusters_of(const Desc &d, void *obj) {
  return d.Type == 1 ? static_cast<rfxCLUSTER_Q *>(obj)->Clusters : static_cast<rfxCLUSTER_Q_MGR *>(obj)->Clusters;
}

// Walks every chain of one table. Bit 1 of mode prints the objects and bit 2 claims their areas
// for the consistency check. The area array may be null, and then repeated objects are not
// recognised. Returns true if the operator stops at a message about bad flags.
bool calc(rfdREQUEST *r, uint32_t mode, const Desc &d, Value &v, rfdAREA_ENTRY *areas, uint32_t count, Totals *t) {
  rfxCACHE_HANDLE *h = r->hCache;
  rfxCACHE_HEADER *hdr = h->pHeader;
  uint32_t size = hdr->HashSize[d.table];
  // A table with HashSize 0 is a single chain, whose head lies at the table's offset.
  uint32_t chains = size == 0 ? 1 : size;
  for (uint32_t b = 0; b < chains; ++b) {
    uint32_t head = size == 0 ? hdr->ChainHeads[hdr->HashOffs[d.table]] : hdr->ChainHeads[hdr->HashOffs[d.table] + b];
    uint32_t length = 0, guard = 0;
    for (uint32_t l = head; l != 0 && ++guard < (1u << 24);) {
      auto *rec = at<unsigned char>(h, l);
      if (rec == nullptr) break;
      ++length;
      void *obj = rec + d.object;
      int counted = 0;
      if (areas != nullptr)
        counted = static_cast<int>(CheckArea(r, rec, areas, count, rfdCHECK_COUNT | ((mode & 2) ? rfdCHECK_OBJECT : 0)));
      if (mode & 1) {
        if (d.Type == 1) dump_clq(r->pWork, obj, r);
        if (d.Type == 2) dump_clqmgr(r->pWork, obj, r);
        if (d.Type == 3) dump_clsub(r->pWork, obj, r);
      }
      if (!counted) {
        v.Count++;
        uint32_t f = cache_flags(d, obj);
        int s = state_of(f);
        // The area begins with a 4-byte size word just before the record. Size doesn't include
        // that word, so an area of Size 200 takes up 204 bytes.
        auto *area = reinterpret_cast<rfxAREA *>(rec - 4);
        if (s < 0) {
          if (say(r, fmt("** Object @%-8X with incorrect CacheFlags %lX ** \n", l, static_cast<unsigned long>(f))))
            return true;
        } else {
          v.counts[s]++;
          v.size[s] += static_cast<double>(d.object + object_length(d, obj));
          v.act[s] += static_cast<double>(area->Size) + 4;
        }
      }
      // Cluster entries lie in areas of their own. Their bytes go to the owner's row under the
      // state of the entry, which may differ from that of the owner.
      if (d.DescFlags & 0x2) {
        uint32_t g2 = 0;
        for (rfxCLUSTER *e = first_entry(h, obj, clusters_of(d, obj)); e != nullptr && ++g2 < 100000;
             e = next_entry(h, e)) {
          int ec = 0;
          if (areas != nullptr)
            ec = static_cast<int>(CheckArea(r, e, areas, count, rfdCHECK_COUNT | ((mode & 2) ? rfdCHECK_OBJECT : 0)));
          if (ec) continue;
          int s = state_of(e->CacheFlags);
          auto *area = reinterpret_cast<rfxAREA *>(reinterpret_cast<unsigned char *>(e) - 4);
          if (s < 0) {
            if (say(r, fmt("** Object with incorrect CacheFlags %lX ** \n", static_cast<unsigned long>(e->CacheFlags))))
              return true;
          } else {
            v.act[s] += static_cast<double>(area->Size) + 4;
          }
        }
      }
      // The offset selects the link that belongs to this table, which lets the same manager record
      // be followed by name, UUID or channel.
      l = *reinterpret_cast<uint32_t *>(rec + d.chain);
    }
    // Empty chains take part with length 0, so one unused bucket is enough to make the minimum 0.
    if (length > v.MaxChain) v.MaxChain = length;
    if (length < v.MinChain) v.MinChain = length;
  }
  if (v.MinChain == 0xFFFFFFFFu) v.MinChain = 0;
  for (int s = 0; s < 4; ++s) {
    v.TotalSize += v.size[s];
    v.ActTotalSize += v.act[s];
  }
  if ((d.DescFlags & 0x1) && t != nullptr) {
    t->n += v.Count;
    for (int s = 0; s < 4; ++s) {
      t->counts[s] += v.counts[s];
      t->size[s] += v.size[s];
      t->act[s] += v.act[s];
    }
    t->total += v.TotalSize;
    t->act_total += v.ActTotalSize;
  }
  return false;
}

// Adds up the blocks' full sizes or their used bytes, the two bases for percentages in mem_cell.
double used_total(rfdREQUEST *r, bool of_total) {
  rfxCACHE_HEADER *hdr = r->hCache->pHeader;
  double sum = 0;
  for (uint32_t i = 0; i < hdr->NumberOfBlocksInUse && i < rfxMAX_BLOCKS; ++i)
    sum += of_total ? hdr->BlockTable[i].Size : hdr->BlockTable[i].Used;
  return sum;
}

// Makes a cell of six characters and a bar, to fit the table's columns: 9999 is printed as it is,
// 10240 as 10.0k, and 2097152 as 2.0M because 2048k is above the limit for k.
std::string mem_cell(rfdREQUEST *r, double size) {
  if (r->SizeOptions & rfdSIZE_PERCENT) {
    double all = used_total(r, (r->SizeOptions & rfdSIZE_OF_TOTAL) != 0);
    // An empty base prints as 0.0% rather than dividing by zero.
    return fmt("%5.1f%%|", all > 0 ? size * 100 / all : 0.0);
  }
  if (size <= 9999) return fmt("%6.0f|", size);
  if (size / 1024 <= 999.9) return fmt("%5.1fk|", size / 1024);
  return fmt("%5.1fM|", size / 1048576);
}

// Prints three lines: counts, needed bytes and allocated bytes. The state slots are in the order
// of the headings, live, changed, deleted, removed, so the two have to be changed together.
bool print_rows(rfdREQUEST *r, const Desc &d, const Value &v) {
  rfxCACHE_HEADER *hdr = r->hCache->pHeader;
  if (say(r, fmt("|%s|%4d|%4d|%5d|%5d|%6d|%6d|%6d|%6d|%6d|\n", d.Name, static_cast<int>(hdr->HashOffs[d.table]),
                 static_cast<int>(hdr->HashSize[d.table]), static_cast<int>(v.MaxChain), static_cast<int>(v.MinChain),
                 static_cast<int>(v.counts[0]), static_cast<int>(v.counts[1]), static_cast<int>(v.counts[2]),
                 static_cast<int>(v.counts[3]), static_cast<int>(v.Count))))
    return true;
  std::string a = "|  Size|    |    |     |     |", b = "|  Act.|    |    |     |     |";
  for (int s = 0; s < 4; ++s) {
    a += mem_cell(r, v.size[s]);
    b += mem_cell(r, v.act[s]);
  }
  a += mem_cell(r, v.TotalSize);
  b += mem_cell(r, v.ActTotalSize);
  return say(r, a) || say(r, b);
}

// The chain heads follow the header at 4 bytes each, so 100 heads add 400 bytes. CreateAreaArray
// starts its walk of block 0 after this size, and summary counts it as used memory.
uint32_t header_size(rfxCACHE_HEADER *hdr) {
  uint32_t heads = 0;
  for (uint32_t s : hdr->HashSize) heads += s;
  return static_cast<uint32_t>(sizeof(rfxCACHE_HEADER)) + 4 * heads;
}

}  // namespace

// Prints the header's figures, the blocks and a set of rows per table, then checks that the parts
// add up to the used bytes. A stop is carried along in one flag, so that the area array is freed
// at the end in each case.
uint32_t summary(rfdREQUEST *r) {
  uint32_t count = 0;
  rfdAREA_ENTRY *areas = nullptr;
  if (CreateAreaArray(r, &count, &areas) != 0) return 0;
  rfxCACHE_HEADER *hdr = r->hCache->pHeader;
  Totals t;
  bool stop = say(r, hdr->CacheType == rfxCT_DYNAMIC ? "CacheType           = Dynamic\n" : "CacheType           = Static\n") ||
              say(r, fmt("NumberOfBlocksInUse = %ld\n", static_cast<long>(hdr->NumberOfBlocksInUse))) ||
              say(r, fmt("Largest Sequence    = %ld\n", static_cast<long>(hdr->LargestSequence))) ||
              say(r, fmt("Channel Sequence    = %ld\n", static_cast<long>(hdr->ChannelSequence))) ||
              say(r, " --------------------------------------------------- \n") ||
              say(r, "| block |                size |                used |\n") ||
              say(r, "|-------|---------------------|---------------------|\n");
  double used = 0;
  for (uint32_t i = 0; !stop && i < hdr->NumberOfBlocksInUse && i < rfxMAX_BLOCKS; ++i) {
    const rfxBLOCK &b = hdr->BlockTable[i];
    used += b.Used;
    stop = say(r, fmt("| %5d | %8X %10d | %8X %10d |\n", static_cast<int>(i), b.Size, static_cast<int>(b.Size), b.Used,
                      static_cast<int>(b.Used)));
  }
  stop = stop || say(r, "|--------------------------------------------------------------- \n") ||
         say(r, "|Data  |Hash|Hash| Max | Min |Live  |Chngd |Delete|Remove|Total |\n") ||
         say(r, "|Type  |Offs|Size|Chain|Chain|      |      |      |      |      |\n") ||
         say(r, "|------|----|----|-----|-----|------|------|------|------|------|\n");
  for (const Desc &d : kDesc) {
    if (stop) break;
    Value v;
    // calc has to finish before the rows are printed, and it also adds to the totals shown at the
    // end.
    stop = calc(r, 0, d, v, areas, count, &t) || print_rows(r, d, v);
  }
  if (!stop) {
    std::string a = "|      |                     |", b = a;
    for (int s = 0; s < 4; ++s) {
      a += mem_cell(r, t.size[s]);
      b += mem_cell(r, t.act[s]);
    }
    a += mem_cell(r, t.total);
    b += mem_cell(r, t.act_total);
    uint32_t hsize = header_size(hdr);
    double regs = 0, freeb = 0;
    uint32_t guard = 0;
    for (uint32_t l = hdr->Registrations; l != 0 && ++guard < 100000;) {
      auto *g = at<rfxREGISTRATION>(r->hCache, l);
      if (g == nullptr) break;
      // The area as handed out: an allocation may take a free area up to
      // 100 bytes larger than the 28 + 4 x Size asked for.
      auto *area = reinterpret_cast<rfxAREA *>(reinterpret_cast<unsigned char *>(g) - 4);
      regs += area->Size + 4.0;
      l = g->Next;
    }
    // The free chain's links point at the area itself, not past its size word as a record's do, so
    // there is no step back of 4 bytes here.
    guard = 0;
    for (uint32_t l = hdr->FreeOffsetChain; l != 0 && ++guard < 10000000;) {
      auto *x = at<rfxAREA>(r->hCache, l);
      if (x == nullptr) break;
      freeb += x->Size + 4.0;
      l = x->NextOffset;
    }
    // Header, objects, registrations and free areas should together make up the used bytes of the
    // blocks.
    double accounted = hsize + t.act_total + regs + freeb;
    stop = say(r, "|---------------------------------------------------------------|\n") ||
           say(r, fmt("|Total |                     |%6d|%6d|%6d|%6d|%6d|\n", static_cast<int>(t.counts[0]),
                      static_cast<int>(t.counts[1]), static_cast<int>(t.counts[2]), static_cast<int>(t.counts[3]),
                      static_cast<int>(t.n))) ||
           say(r, a) || say(r, b) || say(r, "|---------------------------------------------------------------|\n") ||
           say(r, "|Cache Header                                            |" + mem_cell(r, hsize)) ||
           say(r, "|Registrations                                           |" + mem_cell(r, regs)) ||
           say(r, "|Free Areas                                              |" + mem_cell(r, freeb)) ||
           say(r, "|Cache Used                                Actual |" + mem_cell(r, used) + mem_cell(r, accounted)) ||
           say(r, " --------------------------------------------------------------- \n");
    // The sums are doubles but hold whole numbers of bytes, which are exact at these sizes, so
    // they can be compared directly. Areas allocated or freed during the walk can also cause a
    // difference.
    if (!stop && used != accounted) say(r, "**** WARNING **** Some data has gone missing **** WARNING ****\n");
  }
  FreeAreaArray(&areas);
  return 0;
}

// Lets each known owner claim its area and then lists the areas that nobody claimed. The free
// chain has to come first, because CheckArea can report an object in a free area only if that area
// is already marked.
uint32_t check_consistency(rfdREQUEST *r) {
  uint32_t count = 0;
  rfdAREA_ENTRY *areas = nullptr;
  if (CreateAreaArray(r, &count, &areas) != 0) return 0;
  rfxCACHE_HANDLE *h = r->hCache;
  bool stop = say(r, fmt("%d Areas in cache", static_cast<int>(count)));
  uint32_t guard = 0;
  for (uint32_t l = h->pHeader->FreeOffsetChain; !stop && l != 0 && ++guard < 10000000;) {
    auto *x = at<rfxAREA>(h, l);
    if (x == nullptr) break;
    CheckArea(r, x, areas, count, rfdCHECK_FREE);
    l = x->NextOffset;
  }
  guard = 0;
  for (uint32_t l = h->pHeader->Registrations; !stop && l != 0 && ++guard < 100000;) {
    auto *g = at<rfxREGISTRATION>(h, l);
    if (g == nullptr) break;
    // Claims without counting, so a second registration in the same area is reported as sharing
    // it.
    CheckArea(r, g, areas, count, rfdCHECK_OBJECT);
    l = g->Next;
  }
  for (const Desc &d : kDesc) {
    if (stop) break;
    // Skips the UUID and channel tables, which lead to the same managers as the name table.
    if (!(d.DescFlags & 0x1)) continue;
    Value v;
    stop = calc(r, 2, d, v, areas, count, nullptr);
  }
  for (uint32_t i = 0; !stop && i < count; ++i)
    if (!(areas[i].AreaFlags & rfdAREA_CLAIMED))
      stop = say(r, fmt("Area at %X size %d not used", link_of(h, areas[i].pArea),
                        static_cast<int>(areas[i].pArea->Size)));
  FreeAreaArray(&areas);
  return 0;
}

// Works without an area array, so nothing records what was printed: a manager linked into all
// three tables appears three times.
uint32_t dump_all(rfdREQUEST *r) {
  for (const Desc &d : kDesc) {
    Value v;
    if (calc(r, 1, d, v, nullptr, 0, nullptr)) break;
  }
  return 0;
}

}  // namespace zvo::cluster::dump

using namespace zvo::cluster;
using namespace zvo::cluster::dump;

extern "C" {

// Walks the blocks twice, first to count the areas and report damage, then to fill the array. The
// caller owns the array and releases it with FreeAreaArray. The pointers in it refer to the cache
// itself, not to copies, so they must not be used after disconnecting.
uint32_t CreateAreaArray(rfdREQUEST *pRequest, uint32_t *pCount, rfdAREA_ENTRY **ppArray) {
  rfdREQUEST *r = pRequest;
  *ppArray = nullptr;
  *pCount = 0;
  rfxCACHE_HANDLE *h = r->hCache;
  rfxCACHE_HEADER *hdr = h->pHeader;
  // Without an array the walk counts; with one it fills at most room
  // entries, as areas added meanwhile may have made the walk longer.
  auto walk = [&](rfdAREA_ENTRY *out, uint32_t room) -> uint32_t {
    uint32_t n = 0;
    for (uint32_t i = 0; i < hdr->NumberOfBlocksInUse && i < rfxMAX_BLOCKS; ++i) {
      unsigned char *base = nullptr;
      if (i == 0) {
        base = reinterpret_cast<unsigned char *>(hdr);
      } else {
        // The block number is the top byte of a link, so block 2 starts at 0x02000000. A block
        // that can't be resolved is skipped.
        rfxLINK(h, hdr, i << 24, &base);
      }
      if (base == nullptr) continue;
      const rfxBLOCK &b = hdr->BlockTable[i];
      unsigned char *p = base + (i == 0 ? header_size(hdr) : 0);
      unsigned char *end = base + b.Used;
      unsigned char *last = nullptr;
      // At least the 4-byte size word has to lie within the used part before it is read.
      while (p + 4 <= end) {
        auto *a = reinterpret_cast<rfxAREA *>(p);
        if (out != nullptr) {
          if (n == room) return n;
          out[n] = {a, 0};
        }
        ++n;
        // Messages come from the counting walk alone, so the second walk doesn't repeat them.
        if (a->Size == 0 && out == nullptr) say(r, fmt("Zero length area @%-8X", link_of(h, a)));
        last = p;
        // Leaves p short of the end, so the first walk reports the mismatch below as well.
        if (a->Size == 0) break;
        p += a->Size + 4;
      }
      // The areas have to fill the used part exactly: Sizes 196 and 96 take 200 + 100 bytes and
      // fit a block with 300 used.
      if (p != end && out == nullptr) {
        say(r, fmt("Area does not match block size: pArea:%p", static_cast<void *>(p)));
        say(r, fmt("    Block[%d]:{base:%p size:%d used:%d}", static_cast<int>(i), static_cast<void *>(base),
                   static_cast<int>(b.Size), static_cast<int>(b.Used)));
        if (last)
          say(r, fmt("    pLastArea:%p pLastArea->Size:%ld", static_cast<void *>(last),
                     static_cast<long>(reinterpret_cast<rfxAREA *>(last)->Size)));
        say(r, fmt("    BlockBase + Block->used:%p", static_cast<void *>(end)));
      }
    }
    return n;
  };
  uint32_t n = walk(nullptr, 0);
  void *mem = nullptr;
  uint32_t bytes = n * 8 + 400;
  // Fifty spare entries allow for areas added between the two walks.
  uint32_t room = n + 50;
  // The limit keeps the multiplication within 32 bits: at 16 bytes an entry, 0x1000000 areas need
  // about 0x10000000 bytes.
  if (n > 0x1000000u ||
      xcsGetMem(kComponent, 0, room * static_cast<uint32_t>(sizeof(rfdAREA_ENTRY)), xcsGM_ZERO, &mem) != 0) {
    return say(r, fmt("Sorry, can't allocate %d bytes", static_cast<int>(bytes))) ? 0 : 2071;
  }
  auto *arr = static_cast<rfdAREA_ENTRY *>(mem);
  *pCount = walk(arr, room);
  *ppArray = arr;
  return 0;
}

// Accepts a null pointer or an array already freed, as the caller's pointer is cleared afterwards.
void FreeAreaArray(rfdAREA_ENTRY **ppArray) {
  if (ppArray == nullptr || *ppArray == nullptr) return;
  xcsFreeMem(kComponent, *ppArray);
  *ppArray = nullptr;
}

// Finds the area that contains the address and marks it according to Mode. Returns 1 if the area
// was counted by an earlier call, otherwise 0. The flags stay in the array, so the results depend
// on the order of the calls.
uint32_t CheckArea(rfdREQUEST *pRequest, const void *pAddress, rfdAREA_ENTRY *pArray, uint32_t Count, uint32_t Mode) {
  rfdREQUEST *r = pRequest;
  auto *p = static_cast<const unsigned char *>(pAddress);
  rfdAREA_ENTRY *e = nullptr;
  for (uint32_t i = 0; i < Count; ++i) {
    auto *a = reinterpret_cast<const unsigned char *>(pArray[i].pArea);
    // The range includes the size word: an area at 0x100 with Size 0x20 covers 0x100 to 0x123.
    if (a <= p && p < a + 4 + pArray[i].pArea->Size) {
      e = &pArray[i];
      break;
    }
  }
  rfxCACHE_HANDLE *h = r->hCache;
  if (e == nullptr) {
    say(r, fmt("Object at %X not found in areas", link_of(h, pAddress)));
    // An address outside the array gives 0, so calc still counts the object.
    return 0;
  }
  uint32_t result = 0;
  // The old mark is tested before the new one is set, so the first visit returns 0 and later ones
  // return 1.
  if (e->AreaFlags & rfdAREA_COUNTED)
    result = 1;
  else if (Mode & rfdCHECK_COUNT)
    e->AreaFlags |= rfdAREA_COUNTED;
  if (Mode & (rfdCHECK_FREE | rfdCHECK_OBJECT)) {
    if (e->AreaFlags & rfdAREA_CLAIMED) {
      // When counting, a repeated visit is expected and stays silent. A claimed area that was
      // never counted belongs to something else, such as the free chain or a registration, and is
      // reported.
      if (!(Mode & rfdCHECK_COUNT) || result == 0)
        say(r, fmt("Object at %X shares area at %X", link_of(h, pAddress), link_of(h, e->pArea)));
    } else {
      e->AreaFlags |= rfdAREA_CLAIMED;
    }
  }
  if (Mode & rfdCHECK_FREE) {
    // Unlike an object, which lies past the size word, a free area's link has to point at the very
    // start.
    if (p != reinterpret_cast<const unsigned char *>(e->pArea))
      say(r, fmt("Free area %X not at start of area at %X", link_of(h, pAddress), link_of(h, e->pArea)));
    // Later calls for objects rely on this mark to notice that they lie in a freed area.
    e->AreaFlags |= rfdAREA_FREE;
  }
  if ((Mode & rfdCHECK_OBJECT) && (e->AreaFlags & rfdAREA_FREE))
    say(r, fmt("Object at %X in a free'd area at %X", link_of(h, pAddress), link_of(h, e->pArea)));
  return result;
}

}  // extern "C"
