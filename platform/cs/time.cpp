// Time, dates, unique tags and sleeps.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

#include "platform/cs/internal.h"

namespace zvo::cs {
namespace {

// A page's magic goes from 0, as a fresh zero-filled object has it, to kTagInit while one process
// seeds the counter, and then to kTagMagic when the counter may be used.
constexpr uint32_t kTagMagic = 0x4B565447u;  // "KVTG"
constexpr uint32_t kTagInit = 0x494E4954u;

// The counter page of a namespace: shared by every process of the data
// root and queue manager, so tags made at the same second differ.
struct TagPage {
  std::atomic<uint32_t> magic;
  std::atomic<uint32_t> counter;
};
// The page is mapped by several processes, and an atomic that relied on a hidden lock would not
// work between them.
static_assert(std::atomic<uint32_t>::is_always_lock_free);

std::mutex g_pagesLock;
// A null value records a page that was refused, so the check is not repeated. Other failures are
// not recorded, and the next call tries again.
std::map<uint64_t, TagPage *> g_pages;
std::atomic<uint32_t> g_localCounter{0};

uint32_t randomWord() {
  uint32_t v = 0;
  // GRND_NONBLOCK makes the call fail instead of waiting for the system's random pool; the process
  // id and the time are then mixed in its place.
  if (getrandom(&v, sizeof v, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof v))
    v = static_cast<uint32_t>(getpid()) * 2654435761u ^ static_cast<uint32_t>(time(nullptr));
  return v;
}

// Holds g_pagesLock throughout, so one process maps a namespace's page once; other callers wait
// meanwhile, even while the page is being seeded.
TagPage *tagPage(uint64_t ns) {
  std::lock_guard g(g_pagesLock);
  auto it = g_pages.find(ns);
  if (it != g_pages.end()) return it->second;
  std::string name = shmName(ns, "@tag");
  int fd = shm_open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) return nullptr;
  if (!trustedObject(fd, "shared-memory object /dev/shm" + name)) {
    // Tags are made by this process alone from now on: a counter another
    // user can write could make them repeat.
    close(fd);
    g_pages[ns] = nullptr;
    return nullptr;
  }
  TagPage *page = nullptr;
  struct stat st;
  // The object is only ever grown. Two processes that both set the size to 4096 do no harm to each
  // other's contents.
  if (fstat(fd, &st) == 0 && (st.st_size >= 4096 || ftruncate(fd, 4096) == 0)) {
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    if (p != MAP_FAILED) page = static_cast<TagPage *>(p);
  }
  // The mapping stays valid without the descriptor.
  close(fd);
  if (page == nullptr) return nullptr;
  // The first user seeds the counter at random, so that tags of a data
  // root whose page was removed do not repeat those made before.
  uint32_t expected = 0;
  if (page->magic.compare_exchange_strong(expected, kTagInit)) {
    // The counter is stored before the final magic, so whoever reads kTagMagic also sees the
    // seeded value.
    page->counter.store(randomWord());
    page->magic.store(kTagMagic);
  } else {
    // Gives the seeding process about a second, in 1000 sleeps of a millisecond. After that the
    // page is unmapped and the caller uses its local counter.
    for (int i = 0; i < 1000 && page->magic.load() != kTagMagic; ++i) usleep(1000);
    if (page->magic.load() != kTagMagic) {
      munmap(page, 4096);
      return nullptr;
    }
  }
  g_pages[ns] = page;
  return page;
}

void putBigEndian(unsigned char *p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}

// Copies exactly n characters and no terminator: the callers' outputs are fixed-width fields.
void copyDigits(char *out, const char *text, size_t n) { std::memcpy(out, text, n); }

}  // namespace
}  // namespace zvo::cs

using namespace zvo::cs;

extern "C" {

uint32_t xcsQueryTime(xcsTIME *pTime) {
  if (pTime == nullptr) return xcsRC_BAD_PARAMETER;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  // Microseconds since 1970, split into two words. For example, 5000 seconds is 5000000000, stored
  // as High 1 and Low 705032704.
  uint64_t us = static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
  pTime->High = static_cast<uint32_t>(us >> 32);
  pTime->Low = static_cast<uint32_t>(us);
  return xcsRC_OK;
}

uint32_t xcsQueryDateTime(uint32_t Options, char *pDate, char *pTime) {
  if (pDate == nullptr || pTime == nullptr || Options != 1) return xcsRC_BAD_PARAMETER;
  time_t now = time(nullptr);
  struct tm tmv;
  localtime_r(&now, &tmv);
  char date[32], tim[32];
  std::snprintf(date, sizeof date, "%04d-%02d-%02d ", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday);
  std::snprintf(tim, sizeof tim, "%02d.%02d.%02d", tmv.tm_hour, tmv.tm_min, tmv.tm_sec);
  // Eleven characters, because the date field includes the space after the day.
  copyDigits(pDate, date, 11);
  copyDigits(pTime, tim, 8);
  return xcsRC_OK;
}

uint32_t xcsQueryPutDateTime(char *pDate, char *pTime) {
  if (pDate == nullptr || pTime == nullptr) return xcsRC_BAD_PARAMETER;
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  struct tm tmv;
  gmtime_r(&ts.tv_sec, &tmv);
  char date[32], tim[32];
  std::snprintf(date, sizeof date, "%04d%02d%02d", tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday);
  // Dividing the nanoseconds by 10000000 leaves hundredths: 987654321 gives 98, which fills the
  // last two of the eight digits.
  std::snprintf(tim, sizeof tim, "%02d%02d%02d%02ld", tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
                static_cast<long>(ts.tv_nsec / 10000000));
  copyDigits(pDate, date, 8);
  copyDigits(pTime, tim, 8);
  return xcsRC_OK;
}

uint32_t xcsCtime(int64_t Seconds, char *pBuffer, uint32_t Length) {
  // The usual text is 24 characters plus the terminator. A year of five digits is longer and is
  // caught by the length check below.
  if (pBuffer == nullptr || Length < 25) return xcsRC_BAD_PARAMETER;
  time_t t = static_cast<time_t>(Seconds);
  if (static_cast<int64_t>(t) != Seconds) return xcsRC_BAD_PARAMETER;
  struct tm tmv;
  if (localtime_r(&t, &tmv) == nullptr) return xcsRC_BAD_PARAMETER;
  char buf[64];
  if (std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &tmv) == 0 || std::strlen(buf) >= Length)
    return xcsRC_VALUE_TOO_LONG;
  std::memcpy(pBuffer, buf, std::strlen(buf) + 1);
  return xcsRC_OK;
}

uint32_t xcsGetUniqueTag(void *pTag, HSUBPOOL Subpool) {
  if (pTag == nullptr) return xcsRC_BAD_PARAMETER;
  if (uint32_t rc = injected("xcsGetUniqueTag"); rc != 0) return rc;
  try {
    std::string qm;
    if (!subpoolQM(Subpool, qm)) return xcsRC_BAD_HANDLE;
    uint32_t count;
    if (TagPage *page = tagPage(namespaceHash(qm)); page != nullptr) {
      // The old value is taken in one atomic step, so processes sharing the page get different
      // counts until the 32 bits wrap.
      count = page->counter.fetch_add(1);
    } else {
      // No shared page: a per-process counter, started away from others.
      static const uint32_t base = randomWord();
      count = base + g_localCounter.fetch_add(1);
    }
    auto *out = static_cast<unsigned char *>(pTag);
    // The tag is eight bytes, time then count, each with its high byte first, so comparing tags
    // bytewise orders them by second.
    putBigEndian(out, static_cast<uint32_t>(time(nullptr)));
    putBigEndian(out + 4, count);
    return xcsRC_OK;
  } catch (...) {
    return xcsRC_SYSTEM_ERROR;
  }
}

uint32_t xcsSleep(uint32_t Seconds) {
  // Widened before multiplying: even 4294967295 seconds fits in 64 bits and stays positive, so it
  // cannot turn into the endless wait that a negative value means.
  killableWait(static_cast<int64_t>(Seconds) * 1000000000LL);
  return xcsRC_OK;
}

uint32_t xcsUSleep(uint32_t Microseconds) {
  killableWait(static_cast<int64_t>(Microseconds) * 1000LL);
  return xcsRC_OK;
}

}  // extern "C"
