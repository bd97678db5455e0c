// Work structures and the process chain Works.
#include "lib/comms/work.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lib/comms/errors.h"
#include "lib/comms/frame_ids.h"
#include "lib/comms/session_view.h"

// Creates, finds and frees the work structures of the process, which hang on one chain.
// cccAllocWork takes a block, presets it, gives it a token and puts it at the head of the chain;
// cccFreeWork unchains it, frees what is left on its memory chain and frees its own block last.
// Every search or change of the chain here holds works_mutex. A structure's own header is also on
// its memory chain, so code that walks that chain must expect it.
ZVO_API cccWORK *Works = nullptr;

namespace zvo::comms {

std::mutex &works_mutex() {
  static std::mutex m;
  return m;
}

namespace {

std::atomic<uint32_t> next_token{1};

// Skips 0, which find_work takes as no token, and the value with all bits set. Relaxed ordering is
// enough because nothing but the number itself is shared.
uint32_t new_token() {
  uint32_t t;
  do {
    t = next_token.fetch_add(1, std::memory_order_relaxed);
  } while (t == 0 || t == 0xFFFFFFFFu);
  return t;
}

// Walks the addresses of the links, so the head and a middle element are removed in the same way.
// The structure is read only once its address has been found on the chain.
bool unchain(cccWORK *work) {
  std::lock_guard lock(works_mutex());
  for (cccWORK **link = &Works; *link != nullptr; link = &(*link)->pNext) {
    if (*link == work) {
      *link = work->pNext;
      work->pNext = nullptr;
      return true;
    }
  }
  return false;
}

// Valid only for a work that came from cccGetMem; one made in place has no header in front of it.
cccMEM_HEADER *own_header(cccWORK *work) {
  return reinterpret_cast<cccMEM_HEADER *>(reinterpret_cast<char *>(work) - cccMEM_HEADER_SIZE);
}

}  // namespace

cccWORK *find_work(uint32_t token) {
  if (token == 0) return nullptr;
  return find_work_if([token](const cccWORK *w) { return w->WorkToken == token; });
}

bool is_chained(const cccWORK *work) {
  if (work == nullptr) return false;
  return find_work_if([work](const cccWORK *w) { return w == work; }) != nullptr;
}

void init_work(cccWORK *work) {
  std::memset(work, 0, sizeof *work);
  std::memcpy(work->EyeCatcher, cccWORK_EYECATCHER, 4);
  std::memset(work->QMName, ' ', sizeof work->QMName);
  work->pThreadEntry = xihGetThreadEntry();
  // Runs before the single fields are set, since it would otherwise wipe them. The fields set
  // below need a real value from the start.
  std::memset(&work->Config, 0xFF, sizeof work->Config);
  work->Config.StanzaRead = 0;
  work->Config.Flags = 0;
  work->Config.MaxActiveChannelsGiven = 0;
  work->Config.Convert = 1;
  work->hConn = cccNO_CONNECTION;
  work->Subpool = xcsIC_SYSTEM_SUBPOOL;
  work->DebugOptions = cccDBG_GENERAL;
}

}  // namespace zvo::comms

using namespace zvo::comms;

extern "C" ZVO_API uint32_t cccAllocWork(rrxERROR *pError, cccWORK **ppWork) {
  zvo::TraceGuard tg(frame::id(zvo::fn20::cccAllocWork));
  try {
    *ppWork = nullptr;
    // The presence of the variable counts, even with an empty value.
    if (std::getenv("KVNOWORK") != nullptr) {
      record(pError, cccRC_NO_WORK);
      return tg.exit(cccRC_NO_WORK);
    }
    void *block = nullptr;
    const uint32_t rc = cccGetMem(nullptr, frame::kComponent, zvo::fn20::cccAllocWork, sizeof(cccWORK), 0, &block);
    if (ZVO_FAILED(rc) || block == nullptr) {
      // Success without a block is turned into a failure code, so the caller never sees 0 with a
      // null work.
      const uint32_t code = rc != 0 ? rc : xcsRC_NO_RESOURCES;
      record(pError, code);
      return tg.exit(code);
    }
    auto *w = static_cast<cccWORK *>(block);
    init_work(w);
    w->WorkToken = new_token();
    // The structure owns its own block: MemUsed counts it from the start.
    cccMEM_HEADER *own = own_header(w);
    // The block was obtained with a null work, as the structure could not yet account for itself;
    // it is therefore chained by hand.
    own->pNext = nullptr;
    w->pMemChain = own;
    w->MemUsed = w->MemPeak = own->Size;
    {
      // Chained only when complete, because another thread may find it as soon as the mutex is
      // released.
      std::lock_guard lock(works_mutex());
      w->pNext = Works;
      Works = w;
    }
    *ppWork = w;
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(xcsRC_NO_RESOURCES))
}

extern "C" ZVO_API uint32_t cccFreeWork(cccWORK **ppWork) {
  zvo::TraceGuard tg(frame::id(zvo::fn20::cccFreeWork));
  try {
    if (ppWork == nullptr || *ppWork == nullptr) return tg.exit(0);
    cccWORK *w = *ppWork;
    // A work missing from the chain is only announced; its storage is still freed below.
    if (!unchain(w)) {
      std::fputs("Work structure not found in process chain\n", stdout);
      std::fflush(stdout);
    }
    cccMEM_HEADER *own = own_header(w);
    // The next pointer is read before the block that holds it is freed. The own header is passed
    // over because the loop still uses the structure behind it.
    for (cccMEM_HEADER *h = w->pMemChain; h != nullptr;) {
      cccMEM_HEADER *next = h->pNext;
      if (h != own) {
        if (frame::memory_debug_on(w)) {
          frame::memory_line("*WARING* Memory %d not freed @%p owned by %s\n", static_cast<int>(h->Size),
                             static_cast<void *>(h), frame::owner_name(h->OwnerId));
        }
        void *block = reinterpret_cast<char *>(h) + cccMEM_HEADER_SIZE;
        cccFreeMemOwner(w, w, frame::kComponentComms, &block);
      }
      h = next;
    }
    void *block = w;
    *ppWork = nullptr;
    // Freed against no work, since the accounting would otherwise touch the very block being
    // released.
    cccFreeMemOwner(nullptr, nullptr, frame::kComponent, &block);
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(0))
}

// With -1 a work matches if it has a session; with a thread number it also needs that thread and a
// conversation. The mutex is free during each sleep, so ending threads can unchain their works.
// Zero tries return cccRC_THREADS_REMAIN without a look at the chain.
extern "C" ZVO_API uint32_t cccWaitChannelThreads(cccWORK *pWork, int32_t ThreadNumber, uint32_t Tries) {
  zvo::TraceGuard tg(frame::id(zvo::fn20::cccWaitChannelThreads), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    auto matches = [ThreadNumber](const cccWORK *w) {
      if (ThreadNumber == -1) return w->pSess != nullptr;
      return w->pThreadEntry != nullptr && w->pThreadEntry->ThreadNumber == static_cast<uint32_t>(ThreadNumber) &&
             session_conversation(w->pSess) != nullptr;
    };
    for (uint32_t i = 0; i < Tries; ++i) {
      if (find_work_if(matches) == nullptr) return tg.exit(0);
      xcsSleep(1);
    }
    return tg.exit(cccRC_THREADS_REMAIN);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_THREADS_REMAIN))
}
