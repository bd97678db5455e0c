// A command context in script mode for tests, with buffers of its own and
// its report going to a temporary file that the test reads back.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zvo/command.h"
#include "zvo/script.h"

namespace zvo::test {

struct ScriptContext {
  uscENV env{};
  std::vector<uint8_t> command = std::vector<uint8_t>(pcmMSG_BUFFER_SIZE);
  std::vector<uint8_t> reply = std::vector<uint8_t>(pcmMSG_BUFFER_SIZE);
  std::vector<char> text;
  pcmCOMMAND_CONTEXT ctx{};
  FILE *out = std::tmpfile();

  explicit ScriptContext(uint32_t textSize = pcmMSG_BUFFER_SIZE) : text(textSize, '\0') {
    std::memcpy(env.StrucId, uscENV_STRUC_ID, 4);
    env.Version = uscENV_VERSION_1;
    env.pOutput = out;
    env.ContinueFlag = 1;
    env.hCommandQ = env.hReplyQ = -1;
    ctx.Flags = pcmCTX_SCRIPT | pcmCTX_TEXT_REPLY;
    ctx.pEnv = &env;
    ctx.pCommandBuffer = command.data();
    ctx.pReplyBuffer = reply.data();
    ctx.pReplyText = text.data();
    ctx.ReplyTextSize = textSize;
    ctx.hConn = 0xFFFFFFFFu;
  }
  ~ScriptContext() { std::fclose(out); }
  ScriptContext(const ScriptContext &) = delete;
  ScriptContext &operator=(const ScriptContext &) = delete;

  // The whole report written so far.
  std::string report() {
    std::fflush(out);
    std::rewind(out);
    std::string s;
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) s.append(buf, n);
    return s;
  }
  // The report's lines; the report is emptied for what comes next.
  std::vector<std::string> lines() {
    std::string s = report();
    std::vector<std::string> v;
    for (size_t start = 0; start < s.size();) {
      size_t nl = s.find('\n', start);
      if (nl == std::string::npos) nl = s.size();
      v.push_back(s.substr(start, nl - start));
      start = nl + 1;
    }
    std::rewind(out);
    if (ftruncate(fileno(out), 0) != 0) v.push_back("<truncate failed>");
    return v;
  }
};

}  // namespace zvo::test
