// The definition file inside the library: its handle, and the services
// of parts built later that automatic definition uses.
#pragma once

#include <cstdint>

#include "zvo/channel.h"
#include "zvo/mca.h"

#define rrxCHANNEL_FILE_EYECATCHER "RCHN"

struct rrxCHANNEL_FILE_HANDLE {
  char EyeCatcher[4];  // "RCHN"; "?" in its first byte once freed
  rflFILE *pFile;      // null in KVSERVER mode
  uint32_t LastRead;   // 1 while LastKey names the definition last read
  char LastKey[20];
  uint32_t ForUpdate;
  char Path[4096];     // the file, for messages
};

namespace zvo::channel {

// The longest path the handle holds.
inline constexpr size_t kMaxPath = 4095;

// Automatic definition calls on the session's side of the channel code.
// Until the session code registers these, a definition naming an
// auto-definition exit is refused (the exit cannot be run), the partner's
// address is left blank in the description, and no event is raised.
struct AutoDefServices {
  // Runs the exit on the definition (stored form, owned by the work; the
  // exit may replace it). 0, or the load's or the call's code.
  uint32_t (*run_exit)(cccWORK *work, const char exit_name[128], rrxCHANNEL_DEF **def) = nullptr;
  // The partner's connection name of the work's session (264 bytes, blank
  // padded); false when there is none.
  bool (*partner_address)(cccWORK *work, char address[264]) = nullptr;
  // Raises the channel event (2233 auto-defined, 2234 not auto-defined).
  uint32_t (*raise_event)(int32_t reason, uint32_t channel_type, const char name[20], cccWORK *work) = nullptr;
};
void set_autodef_services(const AutoDefServices &services);
// The exit framework registers the run of the exit by itself, whoever
// registers the other services.
void set_autodef_exit(uint32_t (*run_exit)(cccWORK *work, const char exit_name[128], rrxCHANNEL_DEF **def));

// The fields of the work's session that rriCopyChannelExits fills, found
// by the session code (which owns the session block); false when the work
// has no session.
struct SessionExitFields {
  void **exit_entries = nullptr;  // block of the exit entries
  void **exit_names = nullptr;    // block of the copied names and data
  uint32_t *msg_count = nullptr, *send_count = nullptr, *rcv_count = nullptr;
  void **msg_exits = nullptr, **send_exits = nullptr, **rcv_exits = nullptr;
};
using SessionExitFieldsFn = bool (*)(cccWORK *work, SessionExitFields *fields);
void set_session_exit_fields(SessionExitFieldsFn fn);

// An exit entry holds addresses: 80 bytes on the 32-bit build, more on 64.
inline constexpr uint32_t kExitEntryLength = sizeof(rriEXIT_ENTRY);

}  // namespace zvo::channel
