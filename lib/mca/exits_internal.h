// What the exit framework, the exit chains and the auto-definition exit
// share: the chains of a session, the exit call with its trace, the checks
// on an exit's answer and the reconciliation of the MCA user fields.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

#include "lib/common/trace_ids.h"
#include "zvo/mca.h"
#include "zvo/trace.h"

namespace zvo::mca::exits {

inline constexpr uint16_t kComponent = 20;

// Owners of the blocks the chains take from the work.
inline constexpr uint32_t kMemExitBlocks = 307;  // entries and names of the chains
inline constexpr uint32_t kMemChadBlocks = 130;  // the same, rebuilt after the auto-definition exit
inline constexpr uint32_t kMemClusterNames = 0;
// 80 bytes on the 32-bit build, more where addresses are wider.
inline constexpr uint32_t kEntryLength = sizeof(rriEXIT_ENTRY);
inline constexpr uint32_t kNameLength = rrxEXIT_NAME_LENGTH;
inline constexpr uint32_t kDataLength = rrxEXIT_DATA_LENGTH;

inline constexpr uint32_t kRcExitFailed = 0x20009190u;       // DZO9190
inline constexpr uint32_t kRcBadResponse = 0x20009181u;      // DZO9181
inline constexpr uint32_t kRcBadResponse2 = 0x20009182u;     // DZO9182
inline constexpr uint32_t kRcNoExitBuffer = 0x20009184u;     // DZO9184
inline constexpr uint32_t kRcBadReserve = 0x20009185u;       // DZO9185
inline constexpr uint32_t kRcNegativeLength = 0x20009189u;   // DZO9189
inline constexpr uint32_t kRcOverReserve = 0x20009195u;      // DZO9195
inline constexpr uint32_t kRcOverAgentBuffer = 0x20009196u;  // DZO9196
inline constexpr uint32_t kRcOverExitBuffer = 0x20009197u;   // DZO9197
inline constexpr uint32_t kRcNotLoadedQuiet = 0x20009402u;   // DZO9402
inline constexpr uint32_t kRcChadRefused = 0x20009403u;      // DZO9403
inline constexpr uint32_t kRcRetryDisabled = 0x20009534u;    // DZO9534
inline constexpr uint32_t kRcNotLoaded = 0x20009535u;        // DZO9535
inline constexpr uint32_t kRcClosed = 0x20009536u;           // DZO9536
inline constexpr uint32_t kRcNoNamelist = 0x20009509u;       // DZO9509
inline constexpr uint32_t kRcNamelistInquire = 0x20009530u;  // DZO9530

enum ChainKind { kMessage = 0, kSend = 1, kReceive = 2 };

// One chain of a session: its entries, its names and data in the names
// block, its active count, and the definition's single-exit fields.
struct Chain {
  int32_t exit_kind = 0;
  rriEXIT_ENTRY *entries = nullptr;
  int32_t defined = 0;
  char *names = nullptr;  // defined x 128
  char *data = nullptr;   // defined x 32
  uint16_t *active = nullptr;
  char *single_name = nullptr;  // 128
  char *single_data = nullptr;  // 32
};
Chain chain(RSES *sess, rrxCHANNEL_DEF *def, ChainKind kind);
// The name of exit i of a chain; and the definition's single-exit fields
// set to that exit (its data too when the chain has more than one), as
// every call of an exit of a chain shows it.
inline const char *exit_name(const Chain &c, int32_t i) { return c.names + static_cast<size_t>(i) * kNameLength; }
inline const char *exit_data(const Chain &c, int32_t i) { return c.data + static_cast<size_t>(i) * kDataLength; }
inline void show_exit(const Chain &c, int32_t i) {
  std::memcpy(c.single_name, exit_name(c, i), kNameLength);
  if (c.defined > 1) std::memcpy(c.single_data, exit_data(c, i), kDataLength);
}

// A fresh block for a run of exits, with the session's partner facts.
CXP fresh_cxp(const RSES *sess, int32_t kind, int32_t reason);

// Calls one exit with the seven arguments, traced as a function of its own
// whose code is the exit's response.
void call_exit(cccWORK *work, rriEXIT_ENTRY *entry, CXP *cxp, rrxCHANNEL_DEF *def, int32_t *data_length,
               int32_t *agent_length, void *agent_buffer);

// Records code with the texts as fixed-width inserts; hands it back.
uint32_t record(cccWORK *work, uint32_t code, int32_t rc1 = 0, int32_t rc2 = 0, std::string_view t1 = {},
                std::string_view t2 = {}, std::string_view t3 = {});
// Shows the work's pending error at once (clearing it).
void report_now(cccWORK *work);
// The exit failed: 0x20009190 with the block's kind and reason.
uint32_t exit_failed(cccWORK *work, const char *exit_name, const CXP *cxp);
// An answer outside what the call accepts: reported at once, then
// 0x20009190.
uint32_t bad_response(cccWORK *work, const char *exit_name, const CXP *cxp);

std::string_view channel_name(const RSES *sess);
inline std::string_view exit_name_text(const char *name) { return {name, kNameLength}; }

uint32_t CheckExitLengths(cccWORK *work, const char *exit_name, const CXP *cxp, int32_t data_length,
                          int32_t agent_length, int32_t exit_length);
uint32_t CheckExitBuffer(cccWORK *work, const char *exit_name, const CXP *cxp, const void *exit_buffer);
uint32_t CheckExitResponse2(cccWORK *work, const char *exit_name, const CXP *cxp);

struct rriMCAUSER_SAVE {
  char McaUser[12];
  int32_t LongMcaUserLen;
  const char *LongMcaUserPtr;
  char LongMcaUser[64];
  char McaSecurityId[40];
};
// The long user id's address of the stored form lives here, beside it:
// the stored form has no room for an address on every build.
void SaveMCAUser(rriMCAUSER_SAVE *save, rrxCHANNEL_DEF *def);
void TidyMCAUser(const rriMCAUSER_SAVE *save, rrxCHANNEL_DEF *def, const char *long_ptr);

uint32_t LoadExit(cccWORK *work, const char *exit_name, rriEXIT_ENTRY *entry);
void TrustOff(cccWORK *work);
void TrustOn(cccWORK *work);

// Whether a 128-byte name field names an exit.
inline bool names_exit(const char *name) { return name[0] != ' ' && name[0] != '\0'; }

}  // namespace zvo::mca::exits
