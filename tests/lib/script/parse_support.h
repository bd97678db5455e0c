// Parsing a command text and reading the structured message back, for the
// scanner and grammar tests.
#pragma once

#include <cstring>
#include <string>
#include <vector>

#include "zvo/command.h"
#include "zvo/script.h"

namespace zvo::test {

// Runs one command text through uscParse() and turns the resulting bytes into values a test can
// compare. parse() copies the header and walks the parameters into a Parsed, one Parm for each,
// and render() writes that as a single line. For a refused text parse() stops after the header and
// render() gives just the reason, so rc has to be looked at before the parameters.
struct Parm {
  int32_t type = 0;
  int32_t id = 0;
  int32_t length = 0;
  int32_t value = 0;               // integer
  std::string text;                // string
  std::vector<std::string> items;  // string list (as stored, padded)
  std::vector<int32_t> ints;       // integer list
  int32_t width = 0;
};

// The length and the context start at -1, so a test can tell a field uscParse() left alone from
// one it set to 0.
struct Parsed {
  uint32_t rc = 0;
  int32_t length = -1;
  uscSYNTAX_INFO info{-1, -1, -1, -1};
  pcmCMD_HEADER header{};
  std::vector<Parm> parms;
};

// Copying the bytes avoids reading an integer through a pointer that may not be aligned for it.
inline int32_t word(const uint8_t *p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline Parsed parse(const std::string &command) {
  Parsed out;
  // The filler is not zero, so a field the builder fails to write does not pass for a valid 0.
  std::vector<uint8_t> buffer(uscCOMMAND_BUFFER_SIZE, 0xEE);
  // uscParse() takes a writable text, so it gets a copy and the caller's string stays as it was.
  std::string text = command;
  int32_t length = -1;
  out.rc = uscParse(text.data(), buffer.data(), &length, &out.info);
  out.length = length;
  std::memcpy(&out.header, buffer.data(), sizeof out.header);
  if (out.rc != 0) return out;
  // The first parameter follows the header, whose own Length says where that is.
  const uint8_t *p = buffer.data() + out.header.Length;
  const uint8_t *end = buffer.data() + length;
  for (int32_t i = 0; i < out.header.ParmCount && p + 12 <= end; ++i) {
    Parm parm;
    parm.type = word(p);
    parm.length = word(p + 4);
    parm.id = word(p + 8);
    if (parm.type == KVCFT_INTEGER) {
      parm.value = word(p + 12);
    } else if (parm.type == KVCFT_STRING) {
      // The stored length at offset 16 leaves out the padding, so the text ends where the value
      // does.
      parm.text.assign(reinterpret_cast<const char *>(p + 20), static_cast<size_t>(word(p + 16)));
    } else if (parm.type == KVCFT_STRING_LIST) {
      // List items sit one after another from offset 24, each as wide as the number at offset 20.
      int32_t count = word(p + 16);
      parm.width = word(p + 20);
      for (int32_t k = 0; k < count; ++k)
        parm.items.emplace_back(reinterpret_cast<const char *>(p + 24 + k * parm.width),
                                static_cast<size_t>(parm.width));
    } else if (parm.type == pcmTYPE_INTEGER_LIST) {
      int32_t count = word(p + 12);
      for (int32_t k = 0; k < count; ++k) parm.ints.push_back(word(p + 16 + 4 * k));
    }
    out.parms.push_back(parm);
    // A length of zero or less would keep the walk on the same spot or send it backwards.
    if (parm.length <= 0) break;
    p += parm.length;
  }
  return out;
}

// A compact rendering of a parsed message: "11: S2016=A I20=1 S2013=x"
inline std::string render(const Parsed &m) {
  if (m.rc != 0) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "rc=0x%X", m.rc);
    return buf;
  }
  // The number and colon are written even if no parameter follows, so PING QMGR gives "40:".
  std::string s = std::to_string(m.header.Command) + ":";
  for (const auto &p : m.parms) {
    s += " ";
    switch (p.type) {
      case KVCFT_INTEGER: s += "I" + std::to_string(p.id) + "=" + std::to_string(p.value); break;
      case KVCFT_STRING: s += "S" + std::to_string(p.id) + "=" + p.text; break;
      case KVCFT_STRING_LIST: {
        s += "L" + std::to_string(p.id) + "=(";
        for (size_t k = 0; k < p.items.size(); ++k) s += (k ? "|" : "") + p.items[k];
        s += ")";
        break;
      }
      case pcmTYPE_INTEGER_LIST: {
        s += "A" + std::to_string(p.id) + "=(";
        for (size_t k = 0; k < p.ints.size(); ++k) s += (k ? "," : "") + std::to_string(p.ints[k]);
        s += ")";
        break;
      }
      default: s += "?"; break;
    }
  }
  return s;
}

}  // namespace zvo::test
