// The channel attribute tables of the definition commands.
#include "lib/command/channel_attributes.h"

#include <cstring>

namespace zvo::command::chl {

namespace {

// Keeps the optional attributes of channel definitions in one constant table and answers from it
// which attributes a channel type takes and how long their values may be. A channel type is first
// turned into a single bit, and a row belongs to the type when its mask holds that bit. Callers
// get pointers into static storage, which they must not free. The numbers in allowed_count are
// written by hand and have to follow the rows.
constexpr uint32_t kAll = kSdr | kRcvr | kRqstr | kClntconn | kSvrconn | kClusrcvr | kClussdr;
constexpr uint32_t kSending = kSdr | kRcvr | kRqstr | kClusrcvr | kClussdr;  // all but the MQI types
constexpr uint32_t kRetrying = kSdr | kClusrcvr | kClussdr;
constexpr uint32_t kPartnered = kSdr | kRqstr | kClntconn | kClusrcvr | kClussdr;
constexpr uint32_t kReceiving = kRcvr | kRqstr | kClusrcvr;
constexpr uint32_t kUserPassword = kSdr | kRqstr | kClntconn | kClussdr;
constexpr uint32_t kBig = 999999999u;

// The rows keep the order of the commands, not that of the offsets: 1562 at 1488 stands in front
// of 1563 at 1480. The exit rows have width 0 as well, because they fill no field directly.
constexpr Attribute kAttributes[] = {
    {1501, 4, kAll, Check::Range, 28, 4, 1, 2, 3036},
    {3502, 64, kAll, Check::None, 32, 64, 0, 0, 0},
    {2015, 48, kClntconn, Check::None, 96, 48, 0, 0, 0},
    {3505, 48, kSdr, Check::XmitQ, 144, 48, 0, 0, 4045},
    {3507, 20, kSdr | kRqstr | kClussdr, Check::Blank, 212, 20, 0, 0, 4047},
    {3503, 8, kPartnered, Check::None, 232, 8, 0, 0, 0},
    {3504, 64, kPartnered, Check::None, 240, 64, 0, 0, 0},
    {1502, 4, kSending, Check::Range, 304, 4, 1, 9999, 3037},
    {1503, 4, kRetrying, Check::Range, 308, 4, 0, 999999, 3038},
    {1505, 4, kRetrying, Check::Range, 312, 4, 0, kBig, 3039},
    {1504, 4, kRetrying, Check::Range, 316, 4, 0, kBig, 3040},
    {1507, 4, kRetrying, Check::Range, 320, 4, 0, kBig, 3041},
    {1506, 4, kRetrying, Check::Range, 324, 4, 0, kBig, 3042},
    {3508, 128, kAll, Check::ScyExit, 328, 128, 0, 0, 4049},
    {3509, 128, kAll, Check::Exit, 0, 0, 0, 0, 3069},
    {3514, 32, kAll, Check::Exit, 0, 0, 0, 0, 3069},
    {3510, 128, kAll, Check::Exit, 0, 0, 0, 0, 3069},
    {3515, 32, kAll, Check::Exit, 0, 0, 0, 0, 3069},
    {3511, 128, kAll, Check::Exit, 0, 0, 0, 0, 3069},
    {3516, 32, kAll, Check::Exit, 0, 0, 0, 0, 3069},
    {1509, 4, kSending, Check::Range, 840, 4, 100, kBig, 3043},
    {1510, 4, kAll, Check::Range, 844, 4, 0, kBig, 3044},
    {1508, 4, kReceiving, Check::Range, 848, 4, 1, 2, 3045},
    {1515, 4, kRetrying, Check::Range, 852, 4, 0, 1, 3052},
    {3513, 32, kAll, Check::None, 856, 32, 0, 0, 0},
    {3517, 12, kUserPassword, Check::None, 984, 12, 0, 0, 0},
    {3518, 12, kUserPassword, Check::None, 996, 12, 0, 0, 0},
    {3527, 12, kSending | kSvrconn, Check::McaUser, 1008, 12, 0, 0, 0},
    {1517, 4, kSdr | kRqstr | kClusrcvr | kClussdr, Check::Range, 1020, 4, 1, 2, 3063},
    {3506, 264, kPartnered, Check::ConName, 1024, 264, 0, 0, 4062},
    {3534, 128, kReceiving, Check::None, 1312, 128, 0, 0, 0},
    {3535, 32, kReceiving, Check::None, 1440, 32, 0, 0, 0},
    {1544, 4, kReceiving, Check::Range, 1472, 4, 0, kBig, 4069},
    {1545, 4, kReceiving, Check::Range, 1476, 4, 0, kBig, 4073},
    {1562, 4, kSending, Check::Range, 1488, 4, 1, 2, 4075},
    {1563, 4, kAll, Check::Range, 1480, 4, 0, 999999, 4077},
    {1564, 4, kRetrying, Check::Range, 1484, 4, 0, kBig, 4086},
    {1565, 4, kClusrcvr, Check::Range, 1548, 4, 0, 9, 4088},
    {2029, 48, kClusrcvr | kClussdr, Check::ClusterName, 0, 48, 0, 0, 3089},
    {2030, 48, kClusrcvr | kClussdr, Check::ClusterNL, 0, 48, 0, 0, 3089},
};

// Walked in steps of two up to the 0, as no count goes with the pointer, so a new pair belongs in
// front of it. For example, 1565 is open to cluster receivers alone, and its reason for another
// type is 4089.
constexpr int32_t kWrongType[] = {3505, 4052, 3507, 4053, 1503, 4054, 1505, 4055, 1504, 4056, 1507, 4057,
                                  1506, 4058, 1508, 4059, 3534, 4072, 1544, 4070, 1545, 4074, 1563, 4078,
                                  1562, 4076, 1564, 4087, 1565, 4089, 0,    0};

}  // namespace

uint32_t type_bit(int32_t channel_type) {
  switch (channel_type) {
    case 1:
    case 2: return kSdr;
    case 3: return kRcvr;
    case 4: return kRqstr;
    case 6: return kClntconn;
    case 7: return kSvrconn;
    case 8: return kClusrcvr;
    case 9: return kClussdr;
    default: return 0;
  }
}

const Attribute *attributes(size_t *count) {
  *count = sizeof kAttributes / sizeof kAttributes[0];
  return kAttributes;
}

const Attribute *find_attribute(int32_t id) {
  for (const Attribute &a : kAttributes)
    if (a.id == id) return &a;
  return nullptr;
}

const int32_t *wrong_type_reasons() { return kWrongType; }

// Equals the number of rows whose mask holds the type's bit, so a changed mask or a new row must
// be counted here too. A server connection has the twelve rows open to all types plus 3527, which
// makes 13. A number too low would make define_command refuse a request that uses all its
// attributes.
int32_t allowed_count(int32_t channel_type) {
  switch (channel_type) {
    case 1:
    case 2: return 31;
    case 3: return 21;
    case 4: return 28;
    case 6: return 18;
    case 7: return 13;
    case 8: return 35;
    case 9: return 32;
    default: return 0;
  }
}

// Rows beyond room are dropped without notice, so room must cover the largest type, 35 rows for a
// cluster receiver. An unknown type has bit 0, matches no row and gives 0.
size_t type_table(int32_t channel_type, int32_t *ids, int32_t *max_lengths, size_t room) {
  const uint32_t bit = type_bit(channel_type);
  size_t n = 0;
  for (const Attribute &a : kAttributes) {
    if ((a.types & bit) == 0 || n >= room) continue;
    ids[n] = a.id;
    max_lengths[n] = a.max_length;
    ++n;
  }
  return n;
}

// Each literal is exactly 20 characters long, because callers copy and compare 20 bytes without
// looking for an end. An unknown type gives null and must be ruled out before copying.
const char *default_channel_name(int32_t channel_type) {
  switch (channel_type) {
    case 1: return "SYSTEM.DEF.SENDER   ";
    case 2: return "SYSTEM.DEF.SERVER   ";
    case 3: return "SYSTEM.DEF.RECEIVER ";
    case 4: return "SYSTEM.DEF.REQUESTER";
    case 6: return "SYSTEM.DEF.CLNTCONN ";
    case 7: return "SYSTEM.DEF.SVRCONN  ";
    case 8: return "SYSTEM.DEF.CLUSRCVR ";
    case 9: return "SYSTEM.DEF.CLUSSDR  ";
    default: return nullptr;
  }
}

bool is_named(const char name[20], const char *default_name) {
  return default_name != nullptr && std::memcmp(name, default_name, 20) == 0;
}

int exit_index(int32_t id) {
  for (int i = 0; i < 6; ++i)
    if (kExitIds[i] == id) return i;
  return -1;
}

}  // namespace zvo::command::chl
