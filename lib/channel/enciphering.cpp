// Enciphering of the user ids and passwords of saved channel definitions.
#include <cstdlib>
#include <cstring>

#include "lib/channel/channel_internal.h"
#include "lib/channel/cipher.h"
#include "lib/common/trace_guard.h"

// The product's default key, replaced by the setting when the library
// loads.
ZVO_API unsigned char Key[8] = {0x4c, 0x91, 0xa0, 0x7b, 0xe3, 0xd2, 0x5f, 0x68};

namespace zvo::channel {
namespace {

// True when the setting holds something other than a usable key: nothing
// is enciphered or deciphered then, rather than silently using another key.
bool g_setting_refused = false;

struct KeySetting {
  KeySetting() {
    const char *text = std::getenv(raiKEY_VARIABLE);
    if (text != nullptr && *text != '\0' && !parse_key(text, Key)) g_setting_refused = true;
  }
} g_key_setting;

uint32_t transform(void *buffer, int32_t length, cccWORK *work, bool encipher) {
  const uint32_t function = encipher ? zvo::fn20::raiSaveData : zvo::fn20::raiRestoreData;
  TraceGuard tg(trace_id(function), thread_entry(work));
  if (length < 0 || length % 8 != 0 || (buffer == nullptr && length != 0)) {
    return tg.exit(bad_block(work, function));
  }
  unsigned char key[8];
  std::memcpy(key, Key, sizeof key);
  if (g_setting_refused || std::memchr(key, 0, sizeof key) != nullptr) {
    record(work, kRcKeyRefused, 0, 0, raiKEY_VARIABLE);
    return tg.exit(kRcKeyRefused);
  }
  RoundKeys keys = make_round_keys(key, product_pc1());
  auto *p = static_cast<unsigned char *>(buffer);
  for (int32_t off = 0; off < length; off += 8) {
    unsigned char out[8];
    if (encipher) {
      encipher_block(keys, p + off, out);
    } else {
      decipher_block(keys, p + off, out);
    }
    std::memcpy(p + off, out, sizeof out);
  }
  return tg.exit(0);
}

}  // namespace
}  // namespace zvo::channel

extern "C" {

ZVO_API uint32_t raiSaveData(void *pBuffer, int32_t Length, cccWORK *pWork) {
  return zvo::channel::transform(pBuffer, Length, pWork, true);
}

ZVO_API uint32_t raiRestoreData(void *pBuffer, int32_t Length, cccWORK *pWork) {
  return zvo::channel::transform(pBuffer, Length, pWork, false);
}

}  // extern "C"
