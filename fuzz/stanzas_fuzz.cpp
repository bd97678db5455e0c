// Arbitrary bytes as a queue manager's qm.ini: the TCP, LU 6.2 and
// CHANNELS stanzas read through their readers, and every value of the file
// through each value parser, into fields with guard bytes either side.
#include <stdlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "lib/comms/stanzas.h"
#include "lib/comms/work.h"
#include "zvo/comms.h"
#include "zvo/cs.h"

namespace {

// Each input replaces one ini file, and everything after that reads the file back. The stanza
// readers run first, each into a fresh structure. The browse then copies keys and values into a
// vector, and the parsers work on those copies once it has ended. Faults are raised for broken
// contracts, such as an unterminated string or a refused value that was stored.
constexpr const char *kQm = "FUZZQM";

const std::string &ini_path() {
  // Runs on the first call only, which is the file write, so the environment is set before any
  // reader runs.
  static const std::string path = [] {
    std::string root = fuzz::data_root();
    // Each call reads the file again, as a changed file must be read.
    setenv("KVNOSTANZACACHE", "1", 1);
    unsetenv("KVPIPELINELENGTH");
    return root + "/qmgrs/" + kQm + "/qm.ini";
  }();
  return path;
}

void qm_name(char (&name)[48]) {
  std::memset(name, ' ', sizeof name);
  // The terminator is left out: 6 name bytes, then 42 blanks and no NUL.
  std::memcpy(name, kQm, std::strlen(kQm));
}

bool terminated(const char *field, size_t size) { return std::memchr(field, '\0', size) != nullptr; }

void read_transport(uint16_t type) {
  ccxTRANSPORT_PARMS p;
  zvo::comms::preset_transport_parms(&p);
  p.TransportType = type;
  qm_name(p.QMName);
  rrxERROR e{};
  (void)ccxParseIni(&p, &e);
  // A first byte of 0xFF exempts the field from needing an end. Without the cast, a signed char
  // would give -1 and never match.
  if (static_cast<unsigned char>(p.KVCommLibrary[0]) != 0xFF && !terminated(p.KVCommLibrary, sizeof p.KVCommLibrary))
    fuzz::fault("the comms library name has no end");
  if (!terminated(e.Comment1, sizeof e.Comment1)) fuzz::fault("an error insert has no end");
}

void read_channels() {
  cccWORK w;
  zvo::comms::init_work(&w);
  cccCONFIG c = w.Config;
  char name[48];
  qm_name(name);
  rrxERROR e{};
  uint32_t rc = cccGetConfig(name, &c, &e);
  if (rc == 0 && c.StanzaRead != 1) fuzz::fault("a stanza read without StanzaRead");
  if (!terminated(e.Comment1, sizeof e.Comment1)) fuzz::fault("an error insert has no end");
}

// A field of n bytes between guards that no parser may touch.
struct Guarded {
  static constexpr size_t kGuard = 16;
  // For n = 4 the buffer is 36 bytes: guard 0-15, field 16-19, guard 20-35.
  explicit Guarded(size_t n) : n(n), bytes(n + 2 * kGuard, 0xA5) { std::memset(field(), 0xFF, n); }
  char *field() { return reinterpret_cast<char *>(bytes.data() + kGuard); }
  void check() const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (bytes[i] != 0xA5 || bytes[kGuard + n + i] != 0xA5) fuzz::fault("a value parser wrote outside its field");
    }
  }
  size_t n;
  std::vector<uint8_t> bytes;
};

void parse_value(const std::string &value) {
  uint32_t i = ccxNOT_SET32;
  uint32_t irc = getint(&i, value.c_str());
  if (irc != 0 && irc != cccRC_BAD_INI_VALUE) fuzz::fault("getint gave an unknown result");
  if (irc != 0 && i != ccxNOT_SET32) fuzz::fault("getint stored a refused value");
  // 7 stands for a value set earlier, which getint must keep whatever the text holds.
  uint32_t again = 7;
  (void)getint(&again, value.c_str());
  if (again != 7) fuzz::fault("getint replaced a field already set");

  uint16_t h = ccxNOT_SET16;
  uint32_t hrc = gethex(&h, value.c_str());
  if (hrc != 0 && h != ccxNOT_SET16) fuzz::fault("gethex stored a refused value");

  // Size 1 is the edge case: getpsz has room for the terminator alone.
  for (uint32_t size : {1u, 4u, 8u, 48u}) {
    Guarded s(size);
    getstr(s.field(), value.c_str(), size);
    s.check();
    Guarded z(size);
    getpsz(z.field(), value.c_str(), size);
    z.check();
    if (!terminated(z.field(), size)) fuzz::fault("getpsz left its field without an end");
  }

  for (const cccKEYWORD *table : {AdoptNewMCAValues, AdoptNewMCACheckValues}) {
    // ParseList gets a writable, terminated copy, made afresh for each table so that value stays
    // intact.
    std::vector<char> copy(value.begin(), value.end());
    copy.push_back('\0');
    // Starts non-zero so that a refusal must clear it; a result merely left alone is a fault.
    uint16_t result = 0x1234;
    rrxERROR e{};
    uint32_t rc = ParseList(table, copy.data(), &result, &e);
    if (rc != 0 && result != 0) fuzz::fault("ParseList gave a result for a refused list");
    if (!terminated(e.Comment1, sizeof e.Comment1)) fuzz::fault("ParseList's insert has no end");
  }
}

uint32_t each_value(void *context, void *, const xcsINI_STANZA *stanza) {
  auto *values = static_cast<std::vector<std::string> *>(context);
  // Each key adds two strings, so collection stops at 128 keys; later stanzas are still visited
  // but add nothing.
  for (const xcsINI_KEY *k = stanza->pFirstKey; k != nullptr && values->size() < 256; k = k->pNext) {
    values->emplace_back(k->pValue);
    values->emplace_back(k->pKey);
  }
  return xcsINI_NEXT_STANZA;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::write_file(ini_path(), data, size);
  read_transport(ccxTT_TCP);
  read_transport(ccxTT_LU62);
  read_channels();

  std::vector<std::string> values;
  (void)xcsBrowseIniCallback(ini_path().c_str(), nullptr, each_value, &values);
  for (const std::string &v : values) parse_value(v);
  return 0;
}
