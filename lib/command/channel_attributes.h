// The attributes of channel definitions as the definition commands take
// them: which channel types accept each, its longest value, the field of
// the stored definition it sets and the check of its value.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zvo::command::chl {

// Bits of the channel types in the tables below.
inline constexpr uint32_t kSdr = 0x01, kRcvr = 0x02, kRqstr = 0x04, kClntconn = 0x08, kSvrconn = 0x10,
                          kClusrcvr = 0x20, kClussdr = 0x40;

// The bit of a channel type (sender and server share one), 0 for a type
// without a table.
uint32_t type_bit(int32_t channel_type);

enum class Check : uint8_t {
  None,        // any value
  Range,       // integer from min to max, compared unsigned
  XmitQ,       // a valid object name, blank only for the default sender and server
  Blank,       // only blanks
  ScyExit,     // blank or a qualified name
  ConName,     // first character not blank, except where the default allows it
  McaUser,     // sets McaUser, LongMcaUser and LongMcaUserLen
  ClusterName, // the cluster-name field of the update
  ClusterNL,   // the cluster-namelist field of the update
  Exit,        // an exit list, read from the request itself
};

struct Attribute {
  int32_t id;
  int32_t max_length;  // 4 for integers
  uint32_t types;      // kSdr ...
  Check check;
  uint32_t offset;     // in the stored definition; 0 where the check says otherwise
  uint32_t width;      // of the field
  uint32_t min, max;   // Range
  int32_t error;       // reason of a refused value
};

// In the order of the definition commands' tables.
const Attribute *attributes(size_t *count);
const Attribute *find_attribute(int32_t id);

// Reason for an identifier that another channel type accepts, sent for a
// type that does not: (identifier, reason) pairs, ended by 0.
const int32_t *wrong_type_reasons();

// How many optional parameters each type accepts.
int32_t allowed_count(int32_t channel_type);

// The identifiers and longest values a type accepts, in table order.
size_t type_table(int32_t channel_type, int32_t *ids, int32_t *max_lengths, size_t room);

// Names of the default channels, blank padded to 20.
const char *default_channel_name(int32_t channel_type);
bool is_named(const char name[20], const char *default_name);

// The six exit attributes in the order of the stored lists.
inline constexpr int32_t kExitIds[6] = {3509, 3514, 3510, 3515, 3511, 3516};
int exit_index(int32_t id);  // -1 when not an exit attribute

}  // namespace zvo::command::chl
