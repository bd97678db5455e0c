// Work structures and the process chain Works.
#include "lib/comms/work.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

ZVO_API cccWORK *Works = nullptr;

namespace zvo::comms {

std::mutex &works_mutex() {
  static std::mutex m;
  return m;
}

namespace {
std::atomic<uint32_t> next_token{1};

uint32_t new_token() {
  uint32_t t;
  do {
    t = next_token.fetch_add(1, std::memory_order_relaxed);
  } while (t == 0 || t == 0xFFFFFFFFu);
  return t;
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
  std::memset(&work->Config, 0xFF, sizeof work->Config);
  work->Config.StanzaRead = 0;
  work->Config.Flags = 0;
  work->Config.MaxActiveChannelsGiven = 0;
  work->Config.Convert = 1;
  work->hConn = cccNO_CONNECTION;
  work->DebugOptions = cccDBG_GENERAL;
}

}  // namespace zvo::comms

using namespace zvo::comms;

extern "C" ZVO_API uint32_t cccAllocWork(rrxERROR *pError, cccWORK **ppWork) {
  *ppWork = nullptr;
  if (std::getenv("KVNOWORK") != nullptr) {
    rrxError(pError, cccRC_NO_WORK, 0, 0, 0, nullptr, 0, nullptr, 0, nullptr);
    return cccRC_NO_WORK;
  }
  auto *w = static_cast<cccWORK *>(std::calloc(1, sizeof(cccWORK)));
  if (w == nullptr) return 0x20006000u;
  init_work(w);
  w->WorkToken = new_token();
  {
    std::lock_guard lock(works_mutex());
    w->pNext = Works;
    Works = w;
  }
  *ppWork = w;
  return 0;
}

extern "C" ZVO_API uint32_t cccFreeWork(cccWORK **ppWork) {
  if (ppWork == nullptr || *ppWork == nullptr) return 0;
  cccWORK *w = *ppWork;
  {
    std::lock_guard lock(works_mutex());
    for (cccWORK **pp = &Works; *pp != nullptr; pp = &(*pp)->pNext) {
      if (*pp == w) {
        *pp = w->pNext;
        break;
      }
    }
  }
  std::free(w);
  *ppWork = nullptr;
  return 0;
}

extern "C" ZVO_API uint32_t cccWaitChannelThreads(cccWORK *, int32_t, uint32_t Tries) {
  if (Tries == 0) return cccRC_THREADS_REMAIN;
  return 0;
}
