// The channel definition file and the client channel table: opening by
// name, reading, listing, writing and deleting definitions under the
// cross-process file mutex, and automatic definition from templates.
#include "lib/channel/definition_file.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "lib/channel/channel_def.h"
#include "lib/channel/channel_internal.h"
#include "lib/channel/keyed_file.h"
#include "lib/channel/status_table.h"
#include "lib/common/fields.h"
#include "lib/common/trace_guard.h"
#include "zvo/lpi.h"

namespace zvo::channel {
namespace {

// The channel name is the key and fills the first 20 bytes of a record, which is why LastKey can
// be copied from the start of a buffer.
constexpr uint32_t kKeyLength = 20;
// The size read_owned tries first; a longer record costs it another read.
constexpr uint32_t kFirstReadSize = 2288;
constexpr size_t kTraceLength = rrxCHANNEL_DEF_BUFFER;

// Members may be null, and each use has its fallback: rriEvent for events, blanks for the partner
// address, and kRcChadLoad when an exit is named but can't be run.
AutoDefServices g_services;

using Handle = rrxCHANNEL_FILE_HANDLE;

bool good_handle(const Handle *h) {
  return h != nullptr && std::memcmp(h->EyeCatcher, rrxCHANNEL_FILE_EYECATCHER, 4) == 0;
}

std::string name_text(const char *name) { return field_text(name, kKeyLength); }

// The trace shows a masked copy, so user ids and passwords are kept out of it and the definition
// stays unchanged. At least length bytes must be readable at def.
void trace_definition(const char *title, const rrxCHANNEL_DEF *def, size_t length) {
  if (!xtrOn() || def == nullptr) return;
  std::vector<unsigned char> shown(length);
  masked_copy(def, shown.data(), length);
  xtr_data_detail(title, shown.data(), static_cast<uint32_t>(length));
}

// How much of a definition buffer certainly exists: the fixed parts and
// as much of the exit lists as its own length claims, up to the traced size.
size_t traceable_length(const rrxCHANNEL_DEF *def, size_t known) {
  // The claimed length is limited before it is added, so a wild ExitListsLen can't push the result
  // past the largest definition.
  size_t claimed = rrxCHANNEL_DEF_FIXED + std::min<uint32_t>(def->ExitListsLen, rrxEXIT_LISTS_MAX);
  return std::min({kTraceLength, known, claimed});
}

// A null channel means that the failure belongs to no particular record, as when listing; the
// second insert is then left out.
uint32_t file_failure(cccWORK *work, const Handle *h, uint32_t rfl_rc, const char *channel) {
  std::string name = channel ? name_text(channel) : std::string();
  record(work, kRcFileFailure, static_cast<int32_t>(rfl_rc), 0, h->Path, channel ? name.c_str() : nullptr);
  return kRcFileFailure;
}

// Reads exactly (by name) or the next record after the keyed file's
// current key, and converts it.
uint32_t read_record(Handle *h, const unsigned char *key, uint32_t mode, uint16_t *length,
                     rrxCHANNEL_DEF *buffer, cccWORK *work) {
  // Forgetting the last read first means that a failed read can't turn a later write into an
  // update of some earlier record.
  h->LastRead = 0;
  if (length == nullptr || buffer == nullptr) {
    record(work, kRcBadBlock);
    return kRcBadBlock;
  }
  xtr_text("In  Length = %d\n", *length);
  // Held until return, so no other process that takes the mutex can change the file during the
  // read.
  FileMutexGuard lock;
  if (uint32_t rc = lock.take(work)) return rc;
  uint32_t len = *length;
  uint32_t rc = rflReadK(h->pFile, key, buffer, &len, mode);
  // A name that is missing is an error and gets recorded. Running out of records in a listing is
  // the normal end, so kRcNoMore below comes without a record.
  if (mode == rflREAD_EXACT && rc == rflRC_NOT_FOUND) {
    std::string name = name_text(reinterpret_cast<const char *>(key));
    record(work, kRcNotFound, static_cast<int32_t>(rflRC_NOT_FOUND), 0, name.c_str(), h->Path);
    return kRcNotFound;
  }
  if (mode == rflREAD_NEXT && (rc == rflRC_NOT_FOUND || rc == rflRC_NULL_HANDLE)) return kRcNoMore;
  // A truncated record goes on to ConvertChannel, whose result and length the caller receives;
  // read_owned uses them to get a larger buffer.
  if (rc != 0 && rc != rflRC_TRUNCATED) {
    return file_failure(work, h, rc, mode == rflREAD_EXACT ? reinterpret_cast<const char *>(key) : nullptr);
  }
  h->LastRead = 1;
  // The key comes from the record and not from the argument, because a read of the next record
  // finds another name than the one it started from.
  std::memcpy(h->LastKey, buffer, kKeyLength);
  rc = ConvertChannel(buffer, len, length, work, h->Path);
  // A record that can't be converted must not be updated from this buffer, so the read no longer
  // counts.
  if (rc == kRcFileFailure) h->LastRead = 0;
  xtr_text("Out Length = %d\n", *length);
  if (rc == 0) trace_definition("Read Channel data ", buffer, std::min<size_t>(*length, kTraceLength));
  return rc;
}

bool blank_or_empty(const char *field, size_t width) {
  for (size_t i = 0; i < width; ++i) {
    if (field[i] != ' ' && field[i] != '\0') return false;
  }
  return true;
}

// The client-connection definition that KVSERVER names.
uint32_t server_definition(uint16_t *length, rrxCHANNEL_DEF *buffer, cccWORK *work) {
  const char *env = std::getenv("KVSERVER");
  // Without the variable the listing is simply empty, which is no error.
  if (env == nullptr) return kRcNoMore;
  if (length == nullptr || buffer == nullptr) {
    record(work, kRcBadBlock);
    return kRcBadBlock;
  }
  // The full buffer size is demanded, since all of it is cleared below. The caller learns the size
  // needed and can call again.
  if (*length < rrxCHANNEL_DEF_BUFFER) {
    *length = rrxCHANNEL_DEF_BUFFER;
    return kRcBufferShort;
  }
  std::string value(env, strnlen(env, 99));
  // The value has the form channel/transport/connection. "CH1/TCP/hostA" has its slashes at 3 and
  // 7, which gives channel CH1, transport TCP and connection hostA. Later slashes belong to the
  // connection; with fewer than two the value is refused.
  size_t slash1 = value.find('/');
  size_t slash2 = slash1 == std::string::npos ? slash1 : value.find('/', slash1 + 1);
  if (slash2 == std::string::npos) {
    record(work, kRcServerValue, 0, 0, value.c_str());
    return kRcServerValue;
  }
  std::string transport = value.substr(slash1 + 1, slash2 - slash1 - 1);
  int32_t type;
  if (transport == "TCP") {
    type = rrxTRPTYPE_TCP;
  } else if (transport == "LU62") {
    type = rrxTRPTYPE_LU62;
  } else {
    record(work, kRcServerTransport, 0, 0, transport.c_str());
    return kRcServerTransport;
  }
  unsigned char *b = bytes_of(buffer);
  std::memset(b, 0, rrxCHANNEL_DEF_BUFFER);
  // The defaults cover the structure and the cleared bytes behind it stay zero, so there are no
  // exit lists. The fields set below must follow this copy or they would be lost.
  std::memcpy(b, &default_channel_def(), rrxCHANNEL_DEF_STRUCLEN);
  buffer->ChlType = rrxCHLTYPE_CLNTCONN;
  buffer->QMName[0] = '*';
  buffer->HeartbeatInterval = 1;
  set_field(buffer->ChannelName, value.substr(0, slash1));
  buffer->TransportType = type;
  set_field(buffer->ConName, value.substr(slash2 + 1));
  return 0;
}

// The file and directory a name argument selects.
uint32_t select_path(const char *name, cccWORK *work, std::string *path, bool *server_mode) {
  *server_mode = false;
  // A leading '*' or '!' selects the client table, other text is itself the file name, and null or
  // empty means the server's definition file.
  bool named = name != nullptr && *name != '\0';
  bool client = named && (name[0] == '*' || name[0] == '!');
  // With '!' and KVSERVER set, the single definition comes from the environment: no path is built
  // and no file will be opened.
  if (named && name[0] == '!' && std::getenv("KVSERVER") != nullptr) {
    *server_mode = true;
    return 0;
  }
  std::string file;
  if (!named) {
    file = rrxCHANNEL_FILE_NAME;
  } else if (client) {
    const char *tab = std::getenv("KVCHLTAB");
    // An empty KVCHLTAB counts as not set.
    file = (tab != nullptr && *tab != '\0') ? tab : rrxCLIENT_TABLE_NAME;
  } else {
    file = name;
  }
  const char *lib = std::getenv("KVCHLLIB");
  std::string dir;
  // KVCHLLIB moves named files and the client table; the default definition file stays in the data
  // directory.
  if (named && lib != nullptr) {
    dir = lib;
  } else {
    char buf[kMaxPath + 1] = {};
    uint32_t len = sizeof buf - 1;
    uint32_t rc;
    // A named file without a connection has no queue manager to ask, so a fixed subpool is put
    // into the work and its client directory is used. Otherwise the data directory applies, and an
    // existing connection first supplies the subpool it belongs to.
    if (named && work->hConn == cccNO_CONNECTION) {
      work->Subpool = client ? xcsIC_MINI_SUBPOOL : xcsIC_SYSTEM_SUBPOOL;
      rc = xcsQueryValueForSubpool(work->Subpool, xcsQV_CLIENT_DIR, buf, &len);
    } else {
      if (work->hConn != cccNO_CONNECTION) {
        int32_t cc = 0, reason = 0;
        lpiQueryHpool(work->hConn, &work->Subpool, &cc, &reason);
        if (cc == 2) return static_cast<uint32_t>(reason);
      }
      rc = xcsQueryValueForSubpool(work->Subpool, xcsQV_DATA_DIR, buf, &len);
    }
    if (ZVO_FAILED(rc)) {
      record(work, rc);
      return rc;
    }
    // The directory need not end with a NUL at len, so the text is bounded by the length reported,
    // by the buffer and by the first NUL.
    dir.assign(buf, strnlen(buf, std::min<size_t>(len, sizeof buf - 1)));
  }
  *path = dir + "/" + file;
  return 0;
}

uint32_t map_open_failure(cccWORK *work, uint32_t rfl_rc, const std::string &path) {
  // A file of the wrong kind and a missing file get codes of their own, so a caller can tell them
  // from an input or output failure.
  uint32_t code = rfl_rc == rflRC_BAD_MAGIC ? kRcNotKeyedFile : rfl_rc == rflRC_NO_FILE ? kRcNoFile : kRcFileFailure;
  record(work, code, static_cast<int32_t>(rfl_rc), 0, path.c_str());
  return code;
}

void *get_mem(cccWORK *work, uint32_t function, uint32_t size, uint32_t *rc) {
  void *p = nullptr;
  *rc = cccGetMem(work, static_cast<uint16_t>(kComponent), function, size, 0, &p);
  return *rc == 0 ? p : nullptr;
}

// Null is accepted, so error paths can call this without a test. Only a local copy of the pointer
// is passed on; the caller's own must not be used again.
void free_mem(cccWORK *work, void *p) {
  if (p != nullptr) cccFreeMemOwner(work, work, static_cast<uint16_t>(kComponent), &p);
}

// Reads a definition into a buffer of the work, growing the buffer while
// the read says it is too short.
uint32_t read_owned(Handle *h, const char *name, rrxCHANNEL_DEF **out, cccWORK *work) {
  *out = nullptr;
  uint32_t size = kFirstReadSize;
  // If 2288 bytes are too few and the read reports 3000, the next try uses 3000. The mutex is free
  // between tries, so the record can grow meanwhile; that is why there may be more than one
  // repeat, and why the tries are limited.
  for (int tries = 0; tries < 4; ++tries) {
    uint32_t rc = 0;
    auto *buf = static_cast<rrxCHANNEL_DEF *>(get_mem(work, zvo::fn20::rriGetChannelDef, size, &rc));
    if (buf == nullptr) {
      record(work, rc);
      return rc;
    }
    uint16_t len = static_cast<uint16_t>(size);
    rc = rrxReadChannelDef(h, name, 0, &len, buf, work);
    // Repeating makes sense only if the reported length is larger than the buffer just used;
    // otherwise the loop would ask for the same size again.
    if (rc == kRcBufferShort && len > size) {
      free_mem(work, buf);
      size = len;
      continue;
    }
    // The buffer is released on failure, so the caller owns one exactly when out is set.
    if (ZVO_FAILED(rc) || rc == kRcBufferShort) {
      free_mem(work, buf);
      return rc == kRcBufferShort ? kRcFileFailure : rc;
    }
    *out = buf;
    return rc;
  }
  return kRcFileFailure;
}

void clear_pending(cccWORK *work) {
  if (work != nullptr) work->ErrorBlock.RetCode = 0;
}

uint32_t raise_event(int32_t reason, uint32_t type, const char *name, cccWORK *work) {
  if (g_services.raise_event == nullptr) return rriEvent(reason, type, name, nullptr, work, nullptr);
  return g_services.raise_event(reason, type, name, work);
}

// Partner identity, date and time in a template's description.
void describe(rrxCHANNEL_DEF *def, const rriAUTODEF_REQUEST &req, cccWORK *work) {
  static const char kMark[] = "Auto-defined by                             ";
  static_assert(sizeof kMark - 1 == 44);
  // Just the untouched standard text is completed. A description an administrator wrote into the
  // template is carried over as it stands.
  if (std::memcmp(def->Desc, kMark, 44) != 0) return;
  char partner[264];
  std::memset(partner, ' ', sizeof partner);
  // Receivers above FAP level 3 have the partner's queue-manager name in the request. For others
  // the address is asked for, and without that service the partner stays blank.
  if (req.ChlType == rrxCHLTYPE_RCVR && req.FapLevel > 3) {
    std::memcpy(partner, req.QMName, 48);
  } else if (g_services.partner_address != nullptr) {
    g_services.partner_address(work, partner);
  }
  // The mark's words take 16 bytes and the partner the 28 up to byte 44, so a name of 48 bytes
  // loses its last 20.
  std::memcpy(def->Desc + 16, partner, 28);
  // Bytes 44 to 63 must still be blank. Byte 44 remains as a separator, the date takes 45 to 55
  // and the time 56 to 63.
  if (std::string_view(def->Desc + 44, 20) != std::string_view("                    ", 20)) return;
  char date[11], time[8];
  if (xcsQueryDateTime(1, date, time) != 0) return;
  std::memcpy(def->Desc + 45, date, 11);
  std::memcpy(def->Desc + 56, time, 8);
}

// Steps of automatic definition once the channel is known to be missing.
uint32_t auto_define(Handle *h, const char *name, const rriAUTODEF_REQUEST &req, rrxCHANNEL_DEF **out,
                     cccWORK *work) {
  // Returning here leaves the error record of the failed read in place, so the caller sees an
  // ordinary missing channel.
  if (name[0] == ' ' || !valid_channel_name(name)) return kRcNotFound;
  const char *tmpl;
  if (req.ChlType == rrxCHLTYPE_RCVR) {
    tmpl = rrxSYSTEM_AUTO_RECEIVER;
  } else if (req.ChlType == rrxCHLTYPE_SVRCONN) {
    tmpl = rrxSYSTEM_AUTO_SVRCONN;
  } else {
    return kRcNotFound;
  }
  clear_pending(work);
  rrxCHANNEL_DEF *def = nullptr;
  uint32_t rc = read_owned(h, tmpl, &def, work);
  if (rc == kRcNotFound && req.ChlType == rrxCHLTYPE_SVRCONN) {
    // Made with defaults this template would let any client in: refuse
    // until an administrator defines it.
    clear_pending(work);
    std::string chl = name_text(name), t = name_text(tmpl);
    record(work, kRcNoTemplate, 0, 0, chl.c_str(), t.c_str(), h->Path);
    // Reported at once, because the next record replaces this one in the error block: the caller
    // is to get the usual not-found for the channel it asked for.
    rrxReportError(work->Subpool, &work->ErrorBlock, xcsDEST_DEFAULT);
    record(work, kRcNotFound, static_cast<int32_t>(rflRC_NOT_FOUND), 0, chl.c_str(), h->Path);
    return kRcNotFound;
  }
  if (rc == kRcNotFound) {
    clear_pending(work);
    // A missing receiver template is made from the defaults and stored, so administrators can
    // alter it later. Reading it back gives def the same form and ownership as a template that was
    // there before.
    AutoTemplate base = auto_template_def();
    rrxCHANNEL_DEF *b = base.def();
    b->ChlType = static_cast<int32_t>(req.ChlType);
    std::memcpy(b->ChannelName, tmpl, kKeyLength);
    std::memcpy(b->Desc, "Auto-defined by", 15);
    if ((rc = rrxWriteChannelDef(h, b, work)) != 0) return rc;
    rc = read_owned(h, tmpl, &def, work);
  }
  if (ZVO_FAILED(rc)) return rc;
  clear_pending(work);
  // The last read was the template, so its name is still in LastKey. With the new name the write
  // below finds no match and adds a record instead of overwriting the template.
  std::memcpy(def->ChannelName, name, kKeyLength);
  def->SeqNumberWrap = static_cast<int32_t>(req.SeqNumberWrap);
  if (req.ExitName[0] != ' ' && req.ExitName[0] != '\0') {
    // The exit gets the address of def and can change the definition or put another in its place,
    // so the code from here on relies on def as the exit left it.
    rc = g_services.run_exit ? g_services.run_exit(work, req.ExitName, &def) : kRcChadLoad;
    if (g_services.run_exit == nullptr) {
      std::string chl = name_text(name), exit(req.ExitName, strnlen(req.ExitName, 128));
      record(work, kRcChadLoad, 0, 0, chl.c_str(), exit.c_str());
    }
    if (rc != 0) {
      free_mem(work, def);
      return rc;
    }
  }
  describe(def, req, work);
  if ((rc = rrxWriteChannelDef(h, def, work)) != 0) {
    free_mem(work, def);
    return rc;
  }
  // The name is looked at again because an exit has had the definition in its hands.
  if (def->ChannelName[0] != ' ' && def->ChannelName[0] != '\0') {
    std::string chl = name_text(def->ChannelName);
    record(work, kRcAutoDefined, 0, 0, chl.c_str());
    rrxReportError(work->Subpool, &work->ErrorBlock, xcsDEST_DEFAULT);
  }
  // The result of the event is not used: the definition is stored by now and stays valid without
  // it.
  if (req.EventsEnabled) raise_event(2233, req.ChlType, def->ChannelName, work);
  *out = def;
  return 0;
}

}  // namespace

void set_autodef_services(const AutoDefServices &services) {
  auto run_exit = g_services.run_exit;
  g_services = services;
  // An exit runner installed earlier survives a set of services that has none, so the two setters
  // can be called in either order.
  if (g_services.run_exit == nullptr) g_services.run_exit = run_exit;
}
void set_autodef_exit(uint32_t (*run_exit)(cccWORK *, const char[128], rrxCHANNEL_DEF **)) {
  g_services.run_exit = run_exit;
}

}  // namespace zvo::channel

using namespace zvo::channel;

extern "C" {

ZVO_API uint32_t rrxOpenChannelDef(uint8_t Mode, uint32_t, const char *pName, rrxCHANNEL_FILE_HANDLE **ppHandle,
                                   cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxOpenChannelDef), thread_entry(pWork));
  try {
    if (ppHandle == nullptr || pWork == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rrxOpenChannelDef));
    *ppHandle = nullptr;
    std::string path;
    bool server_mode = false;
    if (uint32_t rc = select_path(pName, pWork, &path, &server_mode)) return tg.exit(rc);
    // Checked before the file is opened, as the path must fit the handle's field. The insert is
    // cut to 255 characters.
    if (path.size() > kMaxPath) {
      record(pWork, kRcFileFailure, ENAMETOOLONG, 0, path.substr(0, 255).c_str());
      return tg.exit(kRcFileFailure);
    }
    rflFILE *file = nullptr;
    if (!server_mode) {
      uint32_t mode = Mode == rrxOPEN_UPDATE ? rflMODE_UPDATE : rflMODE_READ;
      uint32_t rc = open_keyed_file(path.c_str(), kKeyLength, mode, kSecretFileMode, &file);
      if (rc != 0) return tg.exit(map_open_failure(pWork, rc, path));
    }
    uint32_t rc = 0;
    auto *h = static_cast<Handle *>(get_mem(pWork, zvo::fn20::rrxOpenChannelDef, sizeof(Handle), &rc));
    if (h == nullptr) {
      // No handle owns the file yet, so it has to be closed here.
      if (file != nullptr) rflClose(file);
      record(pWork, rc);
      return tg.exit(rc);
    }
    // Zeroing ends the path with a NUL and sets LastRead to 0, so a write straight after opening
    // adds a record.
    std::memset(h, 0, sizeof *h);
    std::memcpy(h->EyeCatcher, rrxCHANNEL_FILE_EYECATCHER, 4);
    // A null file marks a handle on the KVSERVER definition; the listing calls test for it.
    h->pFile = file;
    h->ForUpdate = Mode == rrxOPEN_UPDATE ? 1 : 0;
    std::memcpy(h->Path, path.data(), path.size());
    *ppHandle = h;
    return tg.exit(0);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rrxCloseChannelDef(rrxCHANNEL_FILE_HANDLE *pHandle, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxCloseChannelDef), thread_entry(pWork));
  if (!good_handle(pHandle)) return tg.exit(bad_block(pWork, zvo::fn20::rrxCloseChannelDef));
  if (pHandle->pFile != nullptr) rflClose(pHandle->pFile);
  pHandle->pFile = nullptr;
  // The mark is spoiled before the block is freed, so its old content no longer passes
  // good_handle.
  pHandle->EyeCatcher[0] = '?';
  free_mem(pWork, pHandle);
  return tg.exit(0);
}

ZVO_API uint32_t rrxReadChannelDef(rrxCHANNEL_FILE_HANDLE *pHandle, const char *pChannelName, uint32_t,
                                   uint16_t *pLength, rrxCHANNEL_DEF *pBuffer, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxReadChannelDef), thread_entry(pWork));
  if (!good_handle(pHandle) || pChannelName == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rrxReadChannelDef));
  try {
    unsigned char key[kKeyLength];
    // All 20 bytes are copied, so the caller must pass a padded name field; shorter text would be
    // read past its end.
    std::memcpy(key, pChannelName, kKeyLength);
    return tg.exit(read_record(pHandle, key, rflREAD_EXACT, pLength, pBuffer, pWork));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rrxGetFirstChannelDef(rrxCHANNEL_FILE_HANDLE *pHandle, const char *pPrefix, uint16_t *pLength,
                                       rrxCHANNEL_DEF *pBuffer, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxGetFirstChannelDef), thread_entry(pWork));
  if (!good_handle(pHandle)) return tg.exit(bad_block(pWork, zvo::fn20::rrxGetFirstChannelDef));
  try {
    pHandle->LastRead = 0;
    // The one KVSERVER definition is the first entry, and rrxGetNextChannelDef then reports the
    // end.
    if (pHandle->pFile == nullptr) return tg.exit(server_definition(pLength, pBuffer, pWork));
    size_t n = pPrefix != nullptr ? strnlen(pPrefix, kKeyLength) : 0;
    // The prefix becomes the current key, and the listing starts with the record after it. Names
    // found aren't compared with the prefix, so the caller has to stop when they no longer match.
    set_current_key(pHandle->pFile, pPrefix, n);
    unsigned char key[kKeyLength];
    std::memcpy(key, current_key(pHandle->pFile), kKeyLength);
    return tg.exit(read_record(pHandle, key, rflREAD_NEXT, pLength, pBuffer, pWork));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rrxGetNextChannelDef(rrxCHANNEL_FILE_HANDLE *pHandle, uint16_t *pLength, rrxCHANNEL_DEF *pBuffer,
                                      cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxGetNextChannelDef), thread_entry(pWork));
  if (!good_handle(pHandle)) return tg.exit(bad_block(pWork, zvo::fn20::rrxGetNextChannelDef));
  try {
    pHandle->LastRead = 0;
    if (pHandle->pFile == nullptr) return tg.exit(kRcNoMore);
    // The position lives in the keyed file, not in the handle, so a read by name between two calls
    // can move the listing. The key is copied so that the read doesn't work on the file's own
    // storage.
    unsigned char key[kKeyLength];
    std::memcpy(key, current_key(pHandle->pFile), kKeyLength);
    return tg.exit(read_record(pHandle, key, rflREAD_NEXT, pLength, pBuffer, pWork));
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rrxWriteChannelDef(rrxCHANNEL_FILE_HANDLE *pHandle, rrxCHANNEL_DEF *pDef, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rrxWriteChannelDef), thread_entry(pWork));
  // Traced before anything is changed, so the trace shows what the caller passed.
  if (pDef != nullptr) trace_definition("Write Channel data ", pDef, traceable_length(pDef, kTraceLength));
  if (!good_handle(pHandle) || pDef == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rrxWriteChannelDef));
  try {
    rrxCHANNEL_DEF &d = *pDef;
    // Derived from the connection name on each write; a value the caller put into ShortConName is
    // lost.
    std::memcpy(d.ShortConName, d.ConName, sizeof d.ShortConName);
    // A cluster sender can't be stored without a transmission queue, so a blank one gets the
    // cluster queue.
    if (d.ChlType == rrxCHLTYPE_CLUSSDR && (d.XmitQ[0] == ' ' || d.XmitQ[0] == '\0'))
      zvo::set_field(d.XmitQ, rrxCLUSTER_XMITQ);
    d.AlterTime = static_cast<int32_t>(std::time(nullptr));
    // Either half of a pair can be the secret one.
    uint32_t flags = 0;
    if (!blank_or_empty(d.UserId, 24)) flags |= rrxUIC_USERID;
    if (!blank_or_empty(d.RemoteUserId, 24)) flags |= rrxUIC_REMOTE;
    d.UserIdCiphered = flags;
    // This has to come before the copy below, whose length includes ExitListsLen: a larger value
    // would read beyond the caller's buffer.
    if (d.ExitListsLen > rrxEXIT_LISTS_MAX) {
      record(pWork, kRcBadBlock);
      std::vector<unsigned char> shown(rrxCHANNEL_DEF_FIXED);
      masked_copy(pDef, shown.data(), shown.size());
      failure_record(zvo::fn20::rrxWriteChannelDef, 1, kRcBadBlock, "Channel ExitListsLen too large", shown.data(),
                     static_cast<uint32_t>(shown.size()));
      return tg.exit(kRcBadBlock);
    }
    unsigned char *raw = bytes_of(pDef);
    // The two ranges are given by field offsets, so they depend on the order in the structure: a
    // field moved between these bounds would be wiped with each write.
    std::memset(raw + offsetof(rrxCHANNEL_DEF, MsgExit), 0, offsetof(rrxCHANNEL_DEF, SeqNumberWrap) -
                                                                 offsetof(rrxCHANNEL_DEF, MsgExit));
    std::memset(raw + offsetof(rrxCHANNEL_DEF, MsgData), 0, offsetof(rrxCHANNEL_DEF, UserId) -
                                                                 offsetof(rrxCHANNEL_DEF, MsgData));
    // Exit counts and addresses describe one process's memory and mean nothing to a later reader.
    // They are cleared in the caller's definition too, so it can't be used to run exits after this
    // call.
    d.MsgExitsDefined = d.SendExitsDefined = d.ReceiveExitsDefined = 0;
    d.MsgExitPtr = d.MsgUserDataPtr = d.SendExitPtr = d.SendUserDataPtr = 0;
    d.ReceiveExitPtr = d.ReceiveUserDataPtr = d.ClusterNamePtr = 0;
    d.LongMcaUserPtr = d.LongRemoteUserPtr = 0;

    // The stored copy: the caller's buffer never holds ciphertext. Blank
    // padding keeps a short user id from zeroing the password's first
    // bytes (the cipher treats a block's bytes after a NUL as zeros).
    const uint32_t length = rrxCHANNEL_DEF_FIXED + d.ExitListsLen;
    std::vector<unsigned char> stored(bytes_of(pDef), bytes_of(pDef) + length);
    auto *s = reinterpret_cast<rrxCHANNEL_DEF *>(stored.data());
    struct Pair {
      uint32_t flag;
      char *first;
    } pairs[] = {{rrxUIC_USERID, s->UserId}, {rrxUIC_REMOTE, s->RemoteUserId}};
    for (const Pair &p : pairs) {
      if ((flags & p.flag) == 0) continue;
      // A pair is a user id and a password of 12 bytes each, enciphered as three blocks of 8. The
      // middle block holds bytes 8 to 15, the end of the id and the first four of the password;
      // with "bob" ended by a NUL and zeros, byte 8 would be zero and those four would be lost.
      blank_pad(p.first, 12);
      blank_pad(p.first + 12, 12);
      if (uint32_t rc = raiSaveData(p.first, 24, pWork)) return tg.exit(rc);
    }
    // Taken after the preparation, so other processes wait just for the file operation itself.
    FileMutexGuard lock;
    if (uint32_t rc = lock.take(pWork)) return tg.exit(rc);
    // A record is replaced only if this handle read that very name last; otherwise it is added. To
    // alter a definition, the caller must therefore read it first.
    bool replace = pHandle->LastRead == 1 && std::memcmp(pHandle->LastKey, d.ChannelName, kKeyLength) == 0;
    uint32_t rc = replace ? rflUpdate(pHandle->pFile, stored.data(), length)
                          : rflWrite(pHandle->pFile, stored.data(), length);
    std::string name = name_text(d.ChannelName);
    // Returned without a record, so the caller decides whether an existing name is an error.
    if (rc == rflRC_DUPLICATE) return tg.exit(kRcExists);
    // The record was there when it was read, so it has been deleted since then.
    if (replace && rc == rflRC_NOT_FOUND) {
      record(pWork, kRcNotFound, static_cast<int32_t>(rc), 0, name.c_str(), pHandle->Path);
      return tg.exit(kRcNotFound);
    }
    if (rc != 0) return tg.exit(file_failure(pWork, pHandle, rc, d.ChannelName));
    // One read allows one replacement. Writing the same name again without a new read gives
    // kRcExists.
    pHandle->LastRead = 0;
    return tg.exit(0);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rriDeleteChannelDef(rrxCHANNEL_FILE_HANDLE *pHandle, rrxCHANNEL_DEF *pDef, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriDeleteChannelDef), thread_entry(pWork));
  if (!good_handle(pHandle) || pDef == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rriDeleteChannelDef));
  try {
    FileMutexGuard lock;
    if (uint32_t rc = lock.take(pWork)) return tg.exit(rc);
    uint32_t rc = rflDelete(pHandle->pFile, pDef, rrxCHANNEL_DEF_BUFFER);
    // A record that isn't there comes back as a file failure, not as kRcNotFound.
    if (rc != 0) return tg.exit(file_failure(pWork, pHandle, rc, pDef->ChannelName));
    // What was read before may be the record now deleted, so the next write has to add instead of
    // update.
    pHandle->LastRead = 0;
    return tg.exit(0);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

ZVO_API uint32_t rriGetChannelDef(rrxCHANNEL_FILE_HANDLE *pHandle, const char *pChannelName, uint32_t,
                                  const rriAUTODEF_REQUEST *pRequest, rrxCHANNEL_DEF **ppDef, cccWORK *pWork) {
  zvo::TraceGuard tg(trace_id(zvo::fn20::rriGetChannelDef), thread_entry(pWork));
  if (ppDef == nullptr || pChannelName == nullptr) return tg.exit(bad_block(pWork, zvo::fn20::rriGetChannelDef));
  *ppDef = nullptr;
  try {
    rrxCHANNEL_DEF *def = nullptr;
    // The handle isn't tested here; the read inside does that and returns the error for a bad one.
    uint32_t rc = read_owned(pHandle, pChannelName, &def, pWork);
    // Automatic definition needs a request from the caller and a channel that is really missing.
    // Other read failures are returned as they are, as the channel may well exist.
    if (rc == kRcNotFound && pRequest != nullptr) rc = auto_define(pHandle, pChannelName, *pRequest, &def, pWork);
    if (ZVO_FAILED(rc)) {
      // After a failure def is normally still null, which free_mem accepts.
      free_mem(pWork, def);
      if (pRequest != nullptr && pRequest->EventsEnabled)
        raise_event(2234, pRequest->ChlType, pChannelName, pWork);
      return tg.exit(rc);
    }
    *ppDef = def;
    // The code can be a warning even though the definition is set. The block belongs to the work's
    // memory, and the caller now has to free it.
    return tg.exit(rc);
  } ZVO_BOUNDARY_CATCH(return tg.exit(kRcBadBlock))
}

}  // extern "C"
