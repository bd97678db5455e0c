// Transport libraries: loading them by transport type and filling a new
// conversation's table of entry points.
#include <cstring>
#include <string>
#include <type_traits>

#include "lib/common/trace_guard.h"
#include "lib/comms/conv.h"
#include "lib/comms/errors.h"
#include "lib/comms/work.h"
#include "zvo/cs.h"
#include "zvo/trace.h"

namespace {

using zvo::TraceGuard;
using zvo::traceId;
using namespace zvo::comms;

// Loads the library of one transport type and fills a new conversation's table of entry points
// from it. cciLoadLibrary allocates and zeroes the conversation, then fill_table picks the names
// for the type, load brings in the library, and resolve looks up each entry point and stores it
// through the slot's setter. The conversation must carry its error block before fill_table runs,
// because load and resolve report their failures with it. A listener library is loaded only on
// request, after the transport library has been resolved completely.
struct TransportNames {
  const char *transport;    // process without threads
  const char *transport_r;  // process with threads
  const char *listener;
  const char *listener_r;
  const char *shown;        // the transport's name in messages
  const char *prefix;       // of every entry point
};
// Both variants carry the same name, so whether the process runs threads makes no difference for
// this transport.
constexpr TransportNames kLu62{"dzocc62a", "dzocc62a", "dzocl62a", "dzocl62a", "APPC", "cciLu62"};
constexpr TransportNames kTcp{"dzocctca", "dzocctca_r", "dzocltca", "dzocltca_r", "TCP/IP", "cciTcp"};

using Setter = void (*)(cciTRANSPORT &, void *);
// The member is a template argument, so each instantiation is a plain function of type Setter and
// members of different function types fit in one table. The cast is unchecked: the library's
// function must really have the member's signature.
template <auto Member> void set_slot(cciTRANSPORT &t, void *fn) {
  t.*Member = reinterpret_cast<std::remove_reference_t<decltype(t.*Member)>>(fn);
}
struct Slot {
  const char *name;
  Setter set;
};

// In the order they are resolved.
constexpr Slot kTransportSlots[] = {
    {"AllocConv", &set_slot<&cciTRANSPORT::AllocConv>},
    {"Send", &set_slot<&cciTRANSPORT::Send>},
    {"Receive", &set_slot<&cciTRANSPORT::Receive>},
    {"FreeConv", &set_slot<&cciTRANSPORT::FreeConv>},
    {"AllocMem", &set_slot<&cciTRANSPORT::AllocMem>},
    {"FreeMem", &set_slot<&cciTRANSPORT::FreeMem>},
    {"GetUniversalAddress", &set_slot<&cciTRANSPORT::GetUniversalAddress>},
    {"GetNameandAddress", &set_slot<&cciTRANSPORT::GetNameandAddress>},
    {"SetBuffers", &set_slot<&cciTRANSPORT::SetBuffers>},
    {"CheckComms", &set_slot<&cciTRANSPORT::CheckComms>},
    {"CheckConfig", &set_slot<&cciTRANSPORT::CheckConfig>},
};
// Resolved for ccxTT_TCP alone. On an LU 6.2 conversation these members stay null from the memset
// in cciLoadLibrary.
constexpr Slot kTcpSlots[] = {
    {"GetHostId", &set_slot<&cciTRANSPORT::GetHostId>},
    {"CheckSocketNumber", &set_slot<&cciTRANSPORT::CheckSocketNumber>},
};
constexpr Slot kAcceptSlot[] = {{"AcceptConv", &set_slot<&cciTRANSPORT::AcceptConv>}};
// These come from the listener library, not from the transport library that supplies the other
// tables. With Listener 0 they stay null.
constexpr Slot kListenerSlots[] = {
    {"ListenConv", &set_slot<&cciTRANSPORT::ListenConv>},
    {"StartListener", &set_slot<&cciTRANSPORT::StartListener>},
    {"GiveConv", &set_slot<&cciTRANSPORT::GiveConv>},
};

bool process_runs_threads() { return (xihProcess.Flags & xihPF_THREADED) != 0; }

// Refuses a name with a slash or two dots in a row, so "a..b" fails as well as "../a". A refusal
// and a loader failure both return ccxRC_LOAD_FAILED; the error report alone tells them apart.
uint32_t load(ccxCONV *conv, const ccxTRANSPORT_PARMS *parms, const TransportNames &names, const char *name,
              HLIB *handle) {
  // A stanza's name stays inside the configured library directory.
  if (std::strchr(name, '/') != nullptr || std::strstr(name, "..") != nullptr) {
    cciReportError(conv, ccxRC_LOAD_FAILED, static_cast<int32_t>(xcsRC_NAME_REFUSED), 0, name, names.shown,
                   nullptr);
    return ccxRC_LOAD_FAILED;
  }
  // A queue manager name that starts with an asterisk selects the mini subpool; a blank or
  // ordinary name selects the system subpool.
  const HSUBPOOL subpool = parms->QMName[0] == '*' ? xcsIC_MINI_SUBPOOL : xcsIC_SYSTEM_SUBPOOL;
  const uint32_t rc = xcsLoadFunction(name, subpool, nullptr, handle, 0x20000);
  if (rc != 0) {
    cciReportError(conv, ccxRC_LOAD_FAILED, static_cast<int32_t>(rc), 0, name, names.shown, nullptr);
    return ccxRC_LOAD_FAILED;
  }
  return 0;
}

// N is deduced from the array, so a table can grow without a separate count. The first entry point
// that cannot be found ends the loop with the earlier slots already filled, and the caller must
// then discard the conversation.
template <size_t N>
uint32_t resolve(ccxCONV *conv, HLIB lib, const TransportNames &names, const Slot (&slots)[N]) {
  for (const Slot &slot : slots) {
    // For example, "cciTcp" and "Send" give "cciTcpSend".
    const std::string entry = std::string(names.prefix) + slot.name;
    void *fn = nullptr;
    const uint32_t rc = xcsQueryProcAddr(lib, entry.c_str(), &fn);
    // A null address counts as a failure even when the query returned 0; the report then carries 0
    // as its detail code.
    if (rc != 0 || fn == nullptr) {
      cciReportError(conv, ccxRC_LOAD_FAILED, static_cast<int32_t>(rc), 0, entry.c_str(), names.shown, nullptr);
      return ccxRC_LOAD_FAILED;
    }
    slot.set(conv->Transport, fn);
  }
  return 0;
}

uint32_t fill_table(ccxCONV *conv, ccxTRANSPORT_PARMS *parms, uint32_t type, uint32_t listener) {
  const TransportNames *names = type == ccxTT_LU62 ? &kLu62 : type == ccxTT_TCP ? &kTcp : nullptr;
  if (names == nullptr) {
    cciReportError(conv, ccxRC_BAD_TYPE, static_cast<int32_t>(type), 0, nullptr, nullptr, nullptr);
    return ccxRC_BAD_TYPE;
  }
  const bool threads = process_runs_threads();
  char name[cciLIBRARY_NAME_SIZE];
  // A first byte of 0xFF is the preset for a field that is not set, and an empty name counts the
  // same. The cast matters where char is signed: 0xFF would otherwise compare as -1 and be taken
  // for a name.
  if (static_cast<unsigned char>(parms->KVCommLibrary[0]) != 0xFF && parms->KVCommLibrary[0] != '\0') {
    // Built from a copy: the caller's block stays as it was.
    char value[sizeof parms->KVCommLibrary + 1] = {};
    // At most one byte less than the field is copied into a zeroed array one byte larger than it,
    // so the copy is terminated even if the field is not.
    std::memcpy(value, parms->KVCommLibrary, strnlen(parms->KVCommLibrary, sizeof parms->KVCommLibrary - 1));
    cciCommLibrarySetName(value, name);
  } else {
    std::strcpy(name, threads ? names->transport_r : names->transport);
  }
  HLIB lib = 0;
  uint32_t rc = load(conv, parms, *names, name, &lib);
  if (rc != 0) return rc;
  conv->hLibrary = lib;
  rc = resolve(conv, lib, *names, kTransportSlots);
  if (rc == 0 && type == ccxTT_TCP) rc = resolve(conv, lib, *names, kTcpSlots);
  if (rc == 0) rc = resolve(conv, lib, *names, kAcceptSlot);
  if (rc != 0 || listener == 0) return rc;
  // The listener library stays loaded for the life of the process.
  HLIB listener_lib = 0;
  // The listener's name is taken from the table in each case; a library named in the stanza
  // replaces the transport library alone.
  rc = load(conv, parms, *names, threads ? names->listener_r : names->listener, &listener_lib);
  if (rc == 0) rc = resolve(conv, listener_lib, *names, kListenerSlots);
  return rc;
}

}  // namespace

extern "C" ZVO_API uint32_t cciLoadLibrary(cccWORK *pWork, ccxTRANSPORT_PARMS *pParms, ccxCONV **ppConv,
                                           uint32_t TransportType, rrxERROR *pError, uint32_t Listener) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::cciLoadLibrary), pWork != nullptr ? pWork->pThreadEntry : nullptr);
  try {
    *ppConv = nullptr;
    void *block = nullptr;
    uint32_t rc = cccGetMem(pWork, kComponentComms, zvo::fn8::cciLoadLibrary, sizeof(ccxCONV), 0, &block);
    // No conversation exists yet to report with, so this failure goes straight into the caller's
    // error block.
    if (rc != 0) {
      record(pError, rc);
      return tg.exit(rc);
    }
    auto *conv = static_cast<ccxCONV *>(block);
    // Unresolved slots and the library handle must read as null until fill_table sets them.
    std::memset(conv, 0, sizeof *conv);
    std::memcpy(conv->EyeCatcher, ccxCONV_EYECATCHER, 4);
    conv->TransportType = TransportType;
    conv->pError = pError;
    *ppConv = conv;
    rc = fill_table(conv, pParms, TransportType, Listener);
    // The eye-catcher is spoiled before the block is freed, so a stale pointer no longer looks
    // like a conversation, and the caller gets null back.
    if (rc != 0) {
      // A library already loaded stays loaded.
      conv->EyeCatcher[0] = '?';
      (void)cccFreeMemOwner(pWork, pWork, kComponentComms, &block);
      *ppConv = nullptr;
      return tg.exit(rc);
    }
    // The memset left 0 here, which is a valid descriptor; -1 says that no socket is open yet.
    if (TransportType == ccxTT_TCP) conv->Tcp.Socket = -1;
    return tg.exit(0);
  }
  ZVO_BOUNDARY_CATCH(return tg.exit(cccRC_BAD_BLOCK))
}

// Replaces the first asterisk by "_r" and copies any further one as it stands. The result can be
// one character longer than the value: 15 characters with an asterisk become 16, so pName needs
// room for 17 bytes with the terminator.
extern "C" ZVO_API void cciCommLibrarySetName(char *pValue, char *pName) {
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::cciCommLibrarySetName));
  // The value is read as the stanza holds it (15 characters at most) and
  // is not changed.
  const size_t n = strnlen(pValue, 15);
  const char *star = static_cast<const char *>(std::memchr(pValue, '*', n));
  if (star == nullptr) {
    std::memcpy(pName, pValue, n);
    pName[n] = '\0';
    return;
  }
  const size_t before = static_cast<size_t>(star - pValue);
  // For "ab*cd", n is 5, before is 2 and after is 2, which gives "ab_rcd" with the terminator at
  // index 6.
  const size_t after = n - before - 1;
  std::memcpy(pName, pValue, before);
  std::memcpy(pName + before, "_r", 2);
  std::memcpy(pName + before + 2, star + 1, after);
  pName[before + 2 + after] = '\0';
}

extern "C" ZVO_API void cciFreeLibrary(void) {
  // Nothing is unloaded here: a conversation's library goes with it when
  // its work asks for that, a listener library never.
  TraceGuard tg(traceId(kComponentComms, zvo::fn8::cciFreeLibrary));
}
