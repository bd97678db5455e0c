// The channel definition record inside the library: the built-in
// definitions, the conversion of a record of any stored version into the
// current one, and the helpers the definition file shares.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zvo/channel.h"

namespace zvo::channel {

// The default definition: fills what an older record lacks and is the base
// of the client-connection definition made from KVSERVER. Its extension
// (bytes 1648-1779) is zero.
const rrxCHANNEL_DEF &default_channel_def();

// The definition written as a missing auto-definition template: the
// default with blank text fields, type 0, TCP, six empty exit lists and two
// zero bytes (rrxCHANNEL_DEF_BUFFER bytes).
struct AutoTemplate {
  alignas(rrxCHANNEL_DEF) unsigned char bytes[rrxCHANNEL_DEF_BUFFER];
  rrxCHANNEL_DEF *def() { return reinterpret_cast<rrxCHANNEL_DEF *>(bytes); }
};
AutoTemplate auto_template_def();

// Brings a record just read (length_read bytes of record, of which at most
// *buffer_length are in the buffer) into the current form in place. 0 and
// the converted length; kRcBufferShort and the length needed; the code of
// the deciphering; or, for a record that cannot be a definition (unknown
// version, lengths that do not fit what was read), DZO9516 recorded with
// the file's name and the channel name.
uint32_t ConvertChannel(rrxCHANNEL_DEF *def, uint32_t length_read, uint16_t *buffer_length, cccWORK *work,
                        const char *file = nullptr);

// Replaces the trailing blanks and NULs of a field by NULs; returns the
// length left.
uint32_t Strip(char *text, uint32_t width);

// Byte views of a definition buffer.
inline unsigned char *bytes_of(rrxCHANNEL_DEF *def) { return reinterpret_cast<unsigned char *>(def); }
inline const unsigned char *bytes_of(const rrxCHANNEL_DEF *def) {
  return reinterpret_cast<const unsigned char *>(def);
}

// From the first NUL of a field to its end, blanks.
void blank_pad(char *field, size_t width);

// A copy of the first length bytes of a definition with its passwords
// hidden, for traces and failure records.
void masked_copy(const rrxCHANNEL_DEF *def, unsigned char *out, size_t length);

// A channel name a partner sent: 1 to 20 name characters (letters, digits,
// ".", "/", "_", "%"), then only blanks or NULs.
bool valid_channel_name(const char name[20]);

}  // namespace zvo::channel
