// The update of a channel definition behind Change, Copy and Create
// Channel, the authority check of every channel command, and the exit-name
// qualification check.
#include <grp.h>
#include <pwd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "lib/channel/channel_def.h"
#include "lib/command/channel_attributes.h"
#include "lib/command/channel_support.h"
#include "lib/common/trace_guard.h"
#include "zvo/channel.h"
#include "zvo/command.h"
#include "zvo/cs.h"

using namespace zvo::command;
using namespace zvo::command::chl;

namespace {

// The one read failure that read_def repairs itself, by growing the buffer and reading again. In
// step 6 a result that still has this code counts as an existing channel.
constexpr uint32_t kRcBufferShort = 0x10809902u;
// An expected answer in two places: a Create whose default base channel is not in the file, and a
// new name that is still free. Elsewhere it is answered as a failure.
constexpr uint32_t kRcNoChannel = 0x20009519u;
constexpr const char kAdminGroup[] = "zvo";
constexpr size_t kFixed = rrxCHANNEL_DEF_FIXED;
constexpr size_t kBuffer = rrxCHANNEL_DEF_BUFFER;
// Limits the sum of the trimmed item lengths of one exit list, without the item end bytes. Eight
// names of 125 characters make 1000 and are refused with 3067.
constexpr size_t kMaxListChars = 999;
constexpr int32_t kMaxExitItem = 128;

// The definition a Create starts from when the file has no default
// channel of the type.
std::vector<unsigned char> builtin_default(int32_t channel_type) {
  // Zero filling matters for the fields not set below. Text fields left at NUL count as blank in
  // blank_field, so a connection name or transmission queue that nobody supplied is still noticed
  // in step 12.
  std::vector<unsigned char> b(kBuffer, 0);
  auto *d = reinterpret_cast<rrxCHANNEL_DEF *>(b.data());
  d->Version = rrxCHANNEL_DEF_VERSION;
  d->ChlType = channel_type;
  d->TransportType = rrxTRPTYPE_LU62;
  d->BatchSize = 50;
  d->DiscInterval = 6000;
  d->ShortRetryCount = 10;
  d->ShortRetryInterval = 60;
  d->LongRetryCount = 999999999;
  d->LongRetryInterval = 1200;
  d->SeqNumberWrap = 999999999;
  d->MaxMsgLength = 4194304;
  d->PutAuthority = 1;
  d->DataConversion = 0;
  d->MCAType = rrxMCATYPE_PROCESS;
  d->MsgRetryCount = 10;
  d->MsgRetryInterval = 1000;
  d->HeartbeatInterval = 300;
  d->BatchInterval = 0;
  d->NonPersistentMsgSpeed = 2;
  d->NetworkPriority = 0;
  d->StrucLen = static_cast<int32_t>(rrxCHANNEL_DEF_STRUCLEN);
  d->ExitNameLength = rrxEXIT_NAME_LENGTH;
  d->ExitDataLength = rrxEXIT_DATA_LENGTH;
  d->ExitListsLen = 6;
  d->ClusterFlags = 0;
  std::memset(d->LongMcaUser, ' ', sizeof d->LongMcaUser);
  // Six end bytes are six empty exit lists, in agreement with the ExitListsLen of 6 above. Step 7
  // refuses a base with fewer than six end bytes, so the two must change together.
  std::memset(b.data() + kFixed, rrxEXIT_LIST_END, 6);
  return b;
}

bool is_default_base(const char name[20]) {
  // The channel types with a default channel that may be missing from the file; 5 is not among
  // them.
  for (int32_t t : {1, 2, 3, 4, 6, 7, 8, 9})
    if (is_named(name, default_channel_name(t))) return true;
  return false;
}

// Length of an item without its trailing blanks and NULs.
size_t trimmed(const char *p, size_t n) {
  while (n > 0 && (p[n - 1] == ' ' || p[n - 1] == '\0')) --n;
  return n;
}

// One exit attribute given in the request: a string or a list of strings.
struct GivenExit {
  // Null means that the request did not give this exit, so the base's list is kept. A given but
  // blank exit has a pointer here and empties the list instead.
  const uint8_t *parm = nullptr;
  bool list = false;
  int32_t count = 0, str_length = 0;
  // Points into the request message, nothing is copied, so the message must stay unchanged until
  // step 9 has built the new lists.
  const char *items = nullptr;
  size_t list_length = 0;  // bytes its stored list takes without the end byte
};

// Reads a definition into buf, growing it when the record is longer.
uint32_t read_def(rrxCHANNEL_FILE_HANDLE *h, const char name[20], std::vector<unsigned char> &buf, cccWORK *work,
                  bool *no_memory) {
  *no_memory = false;
  // A buffer of at least kBuffer bytes lets callers look at the fixed fields through an
  // rrxCHANNEL_DEF pointer, however short the record is.
  if (buf.size() < kBuffer) buf.assign(kBuffer, 0);
  auto len = static_cast<uint16_t>(buf.size());
  uint32_t rc = rrxReadChannelDef(h, name, 0, &len, reinterpret_cast<rrxCHANNEL_DEF *>(buf.data()), work);
  // The second read is made only when the service reported a length larger than the buffer;
  // otherwise the same call would just fail again. The length is 16 bits wide, so the buffer never
  // grows past 65535 bytes.
  if (rc == kRcBufferShort && len > buf.size()) {
    try {
      buf.assign(len, 0);
    } catch (...) {
      *no_memory = true;
      // The code returned here is still that of the first read, so only no_memory tells a failed
      // allocation from a record that did not fit.
      return rc;
    }
    rc = rrxReadChannelDef(h, name, 0, &len, reinterpret_cast<rrxCHANNEL_DEF *>(buf.data()), work);
  }
  return rc;
}

bool in_group(const char *user, const struct group *g) {
  // A group that was not found counts as one without the user. The member array ends with a null
  // pointer, which ends the loop below.
  if (g == nullptr || g->gr_mem == nullptr) return false;
  for (char **m = g->gr_mem; *m != nullptr; ++m)
    if (std::strncmp(*m, user, 12) == 0) return true;
  return false;
}

}  // namespace

extern "C" {

ZVO_API int32_t pcmCheckQualifiedName(const char *, int32_t, int32_t) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmCheckQualifiedName));
  tg.exit(1);
  return 1;
}

// The output codes are written only on refusal or on an exception, so the caller must set them to
// success beforehand. On refusal the response with the specific reason has already been sent, and
// pReason holds just the general command failure.
ZVO_API void pcmCheckChannelCmdAut(pcmCOMMAND_CONTEXT *pContext, int32_t *pCompCode, int32_t *pReason) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmCheckChannelCmdAut));
  try {
    if (pContext == nullptr) return;
    if ((pContext->Flags & pcmCTX_SCRIPT) != 0) return;
    // One byte longer than the 12-byte identifier and zeroed, so a name that fills all 12 bytes is
    // still terminated: up_to_blank then gives 12, the last index. Without a request descriptor
    // the name stays empty and is refused.
    char user[13] = {};
    if (pContext->pRequestMD != nullptr) {
      std::memcpy(user, pContext->pRequestMD->UserIdentifier, 12);
      user[up_to_blank(user, 12)] = '\0';
    }
    bool allowed = false;
    if (user[0] != '\0') {
      // A user's primary group comes from the password entry and need not show in the group's
      // member list, so both are looked at: first the primary group by its name, then the members
      // of the administration group.
      if (const struct passwd *pw = xcsGetpwnam(user)) {
        const gid_t gid = pw->pw_gid;
        const struct group *g = xcsGetgrgid(gid);
        if (g != nullptr && g->gr_name != nullptr && std::strcmp(g->gr_name, kAdminGroup) == 0) allowed = true;
      }
      if (!allowed) allowed = in_group(user, xcsGetgrnam(kAdminGroup));
    }
    if (allowed) return;
    reply_error(pContext, pcmRC_NOT_AUTHORIZED);
    *pCompCode = pcmCC_FAILED;
    *pReason = pcmRC_COMMAND_FAILED;
    tg.exit(pcmRC_NOT_AUTHORIZED);
  } ZVO_BOUNDARY_CATCH(*pCompCode = pcmCC_FAILED; *pReason = pcmRC_COMMAND_FAILED)
}

// Builds the whole new definition in memory from a base record, the exits found in the raw message
// and the unpacked attribute values, and writes it once at the end. Failures that leave nothing to
// build on return at once. Refused attributes only set failed and go on, so one request can draw
// several error responses, and the write is then skipped.
ZVO_API void pcmChlDefUpd(pcmCOMMAND_CONTEXT *pContext, int32_t command, int32_t replace, const char *pBaseName,
                          const char *pNewName, int32_t channelType, int32_t foundCount, const int32_t *pFoundIds,
                          int32_t intCount, const int32_t *pIntValues, int32_t stringBytes,
                          const char *pStringBuffer, int32_t *pCompCode, int32_t *pReason,
                          const uint8_t *pFirstParm, int32_t parmCount) {
  zvo::TraceGuard tg(trace_id(zvo::fn19::pcmChlDefUpd));
  *pCompCode = pcmCC_OK;
  *pReason = 0;
  // Declared outside the try so that the catch can set it and still leave through finish.
  bool failed = false;
  // Every way out passes here, so the output codes always agree with failed. The specific reason
  // has gone out in a response or into LastReason by then; pReason carries only the general one.
  // LastReason is cleared on success alone.
  auto finish = [&] {
    if (failed) {
      *pCompCode = pcmCC_FAILED;
      *pReason = pcmRC_COMMAND_FAILED;
    } else {
      pContext->LastReason = 0;
    }
    tg.exit(static_cast<uint32_t>(*pReason));
  };
  try {
    const bool cluster_type = channelType == rrxCHLTYPE_CLUSRCVR || channelType == rrxCHLTYPE_CLUSSDR;
    // Names are fixed fields of 20 bytes without a terminator, so both pointers must have 20
    // readable bytes.
    char base_name[20], new_name[20];
    std::memcpy(base_name, pBaseName, 20);
    std::memcpy(new_name, pNewName, 20);

    // 1. The base starts as the built-in default; the work is attached to
    // the status table so that the file is read and written under the
    // file mutex.
    std::vector<unsigned char> base = builtin_default(channelType);
    // The cluster name and the cluster namelist are held apart until step 14, because the
    // definition has a single field for both and a flag that tells which one it holds.
    char clus_now[48], nl_now[48], clus_before[48], nl_before[48];
    std::memset(clus_now, ' ', 48);
    std::memset(nl_now, ' ', 48);
    std::memset(clus_before, ' ', 48);
    std::memset(nl_before, ' ', 48);
    rrxERROR local{};
    CommandWork work(pContext);
    if (!work.ok()) {
      reply_error(pContext, pcmRC_STORAGE_NOT_AVAILABLE);
      pContext->LastReason = pcmRC_STORAGE_NOT_AVAILABLE;
      failed = true;
      return finish();
    }
    if (uint32_t rc = rrxAccessStatusTable(1, work.get()); ZVO_FAILED(rc)) {
      answer_service_failure(pContext, rc, work.get());
      failed = true;
      return finish();
    }

    // 2. Whether a cluster channel was in a cluster before.
    int32_t found_before = 0;
    if (cluster_type) {
      // Must be asked before the write: step 17 compares this answer with the state afterwards to
      // see whether the channel has left its cluster. A name error ends the command, while another
      // nonzero reason just leaves found_before at 0.
      const uint32_t reason = pcmGetObjectData(pContext, new_name);
      if (reason == static_cast<uint32_t>(kRcChannelNameError)) {
        pContext->LastReason = reason;
        failed = true;
        return finish();
      }
      if (reason == 0) pcmFindClusterNames(pContext, &found_before, clus_before, nl_before, nullptr);
    }

    // 3. The file: the client channel table for client connections.
    ChannelDefFile file(work.get());
    const char *file_name = channelType == rrxCHLTYPE_CLNTCONN ? "*" : nullptr;
    if (uint32_t rc = rrxOpenChannelDef(rrxOPEN_UPDATE, 0, file_name, file.addr(), work.get()); rc != 0) {
      answer_service_failure(pContext, rc, work.get());
      failed = true;
      return finish();
    }

    // 4. The base definition.
    bool no_memory = false;
    // A separate buffer, so that the built-in default in base survives when the read finds no
    // channel.
    std::vector<unsigned char> read_buf;
    uint32_t rc = read_def(file.get(), base_name, read_buf, work.get(), &no_memory);
    if (no_memory) {
      reply_error(pContext, pcmRC_STORAGE_NOT_AVAILABLE);
      pContext->LastReason = pcmRC_STORAGE_NOT_AVAILABLE;
      failed = true;
      return finish();
    }
    // Only a Create from one of the default channel names may go on without a stored base. The
    // code is reset so that the expected miss does not stay in the error block. A Change or Copy
    // of a missing channel is a failure.
    if (rc == kRcNoChannel && command == pcmCMD_CREATE_CHANNEL && is_default_base(base_name)) {
      work->ErrorBlock.RetCode = 0;  // the built-in default stays the base
    } else if (rc != 0) {
      answer_service_failure(pContext, rc, work.get());
      failed = true;
      return finish();
    } else {
      base = std::move(read_buf);
      if (const int32_t base_type = reinterpret_cast<rrxCHANNEL_DEF *>(base.data())->ChlType; base_type != channelType) {
        answer_type_error(pContext, base_type, nullptr, 0, 3);
        pContext->LastReason = kRcChannelTypeError;
        failed = true;
        return finish();
      }
    }
    // Taken only now, because the move above may have replaced the storage of base. It stays valid
    // to the end, as base is not changed again.
    auto *bdef = reinterpret_cast<rrxCHANNEL_DEF *>(base.data());

    // 5, 6. Copy and Create: a valid new name, not there already unless
    // it is to be replaced by one of the same type.
    if (command == pcmCMD_COPY_CHANNEL || command == pcmCMD_CREATE_CHANNEL) {
      int32_t pos = -1;
      bool valid = pcmCheckValidNameZVO(new_name, 20, 0, 0, &pos) == 1;
      // A cluster sender being created gets a second chance under its own name rule; a copy to
      // such a name does not.
      if (!valid && command == pcmCMD_CREATE_CHANNEL && channelType == rrxCHLTYPE_CLUSSDR)
        valid = pcmCheckValidNameCClusSdr(new_name, 20, 0, 0, &pos) == 1;
      if (!valid) {
        reply_error(pContext, kRcChannelNameError, pcmPI_PARAMETER_ID,
                   command == pcmCMD_COPY_CHANNEL ? pcmPI_TO_CHANNEL_NAME : pcmPI_CHANNEL_NAME);
        pContext->LastReason = kRcChannelNameError;
        failed = true;
        return finish();
      }
      std::vector<unsigned char> existing;
      rc = read_def(file.get(), new_name, existing, work.get(), &no_memory);
      // A record that does not fit the buffer is there all the same, so it counts as an existing
      // channel.
      if (rc == 0 || rc == kRcBufferShort) {
        const auto *e = reinterpret_cast<const rrxCHANNEL_DEF *>(existing.data());
        if (replace == 0) {
          inserts_with_name(&local, new_name, 20, 1);
          send_error_with_inserts(pContext, &local, kRcChannelExists);
          pContext->LastReason = kRcChannelExists;
          failed = true;
          return finish();
        }
        if (e->ChlType != channelType) {
          answer_type_error(pContext, e->ChlType, new_name, 20, 3);
          pContext->LastReason = kRcChannelTypeError;
          failed = true;
          return finish();
        }
      } else if (rc != kRcNoChannel) {
        answer_service_failure(pContext, rc, work.get());
        failed = true;
        return finish();
      }
      // Clears the code that the search for a free name left behind, so that a later failure does
      // not carry it in its inserts.
      work->ErrorBlock.RetCode = 0;
    }

    // 7. The base's six exit lists.
    std::array<std::pair<size_t, size_t>, 6> base_lists{};  // offset after 1780, length without the end byte
    {
      const size_t have = base.size() > kFixed ? base.size() - kFixed : 0;
      // The record may claim more list bytes than were read, so the scan is bounded by what base
      // really holds.
      const size_t lists_len = std::min<size_t>(bdef->ExitListsLen, have);
      uint32_t probe = 0;
      if (bdef->ExitListsLen < 6) {
        probe = 5;
      } else {
        size_t start = 0;
        int found = 0;
        for (size_t i = 0; i < lists_len && found < 6; ++i) {
          if (base[kFixed + i] == rrxEXIT_LIST_END) {
            // Stores start and length without the end byte. With the bytes A, item end, list end,
            // list end, the first list is {0, 2} and the second {3, 0}.
            base_lists[static_cast<size_t>(found)] = {start, i - start};
            start = i + 1;
            ++found;
          }
        }
        if (found < 6) probe = 4;
      }
      if (probe != 0) {
        // The dump shows what masked_copy makes of the definition, not the record itself.
        std::vector<unsigned char> shown(kBuffer);
        zvo::channel::masked_copy(bdef, shown.data(), shown.size());
        xcsDUMPPTR areas[2];
        xcsBuildDumpPtr(&areas[0], "Channel Definition", shown.data(), static_cast<uint32_t>(kBuffer));
        xcsBuildDumpPtr(&areas[1], "Invalid Exit List", base.data() + kFixed, static_cast<uint32_t>(lists_len));
        // The probe is the low byte of the failure code, with the function number above it: probe
        // 5 is a length below 6, probe 4 a length that holds fewer than six end bytes. The
        // response carries the same pair with the function shifted by 16.
        failure_data(zvo::fn19::pcmChlDefUpd, probe, 0x20800000u | (zvo::fn19::pcmChlDefUpd << 8) | probe, areas, 2);
        reply_error(pContext, pcmRC_UNEXPECTED_ERROR, pcmPI_ERROR_ID,
                   static_cast<int32_t>((zvo::fn19::pcmChlDefUpd << 16) | probe));
        failed = true;
        return finish();
      }
    }

    // 8. The exit attributes given in the request.
    std::array<GivenExit, 6> given{};
    {
      const uint8_t *p = pFirstParm;
      // Holds only if pFirstParm lies directly behind the header in a buffer of pcmMSG_BUFFER_SIZE
      // bytes. Each step takes the parameter's length off, so the walk cannot leave the buffer.
      size_t room = pcmMSG_BUFFER_SIZE - sizeof(pcmCMD_HEADER);
      for (int32_t i = 0; i < parmCount && p != nullptr && room >= 16; ++i) {
        const int32_t type = get_i32(p), length = get_i32(p + 4), id = get_i32(p + 8);
        if (length < 16 || static_cast<size_t>(length) > room) break;
        const int x = exit_index(id);
        // The first occurrence of an exit counts; a repeated one is passed over.
        if (x >= 0 && given[static_cast<size_t>(x)].parm == nullptr) {
          GivenExit &g = given[static_cast<size_t>(x)];
          if (type == KVCFT_STRING && length >= 20) {
            const int32_t sl = get_i32(p + 16);
            if (sl < 0 || sl > length - 20) break;
            g.parm = p;
            g.count = 1;
            g.str_length = sl;
            g.items = reinterpret_cast<const char *>(p + 20);
            // An item that is too long is answered here but the walk goes on. The lengths below
            // are cut at 128, and failed keeps the cut text from being written.
            if (sl > kMaxExitItem) {
              reply_error(pContext, 3069, pcmPI_PARAMETER_ID, id);
              failed = true;
            }
            const size_t t = trimmed(g.items, static_cast<size_t>(std::min(sl, kMaxExitItem)));
            // The extra byte is the item end. A blank string gives 0, an empty list.
            g.list_length = t > 0 ? t + 1 : 0;
          } else if (type == KVCFT_STRING_LIST && length >= 24) {
            const int32_t count = get_i32(p + 16), sl = get_i32(p + 20);
            // Dividing instead of multiplying avoids an overflow of count times length. With a
            // parameter length of 64 and items of 20 bytes, (64 - 24) / 20 allows 2 items, so a
            // count of 3 is refused.
            if (count < 0 || sl < 0 || (sl > 0 && count > (length - 24) / sl)) break;
            g.parm = p;
            g.list = true;
            g.count = count;
            g.str_length = sl;
            g.items = reinterpret_cast<const char *>(p + 24);
            if (sl > kMaxExitItem) {
              reply_error(pContext, 3069, pcmPI_PARAMETER_ID, id);
              failed = true;
            }
            size_t sum = 0;
            for (int32_t k = 0; k < count; ++k)
              sum += trimmed(g.items + static_cast<size_t>(k) * static_cast<size_t>(sl),
                             static_cast<size_t>(std::min(sl, kMaxExitItem)));
            if (sum > kMaxListChars) {
              reply_error(pContext, 3067, pcmPI_PARAMETER_ID, id);
              failed = true;
            }
            // An upper bound, since blank items are counted here but not written. The items A,
            // blank and BC give 3 + 3 = 6, while step 9 writes 5 bytes.
            g.list_length = sum > 0 ? sum + static_cast<size_t>(count) : 0;
          }
        }
        p += length;
        room -= static_cast<size_t>(length);
      }
    }

    // 9. The new definition: the base's fixed part and the rebuilt lists.
    size_t total_lists = 0;
    for (size_t i = 0; i < 6; ++i)
      total_lists += given[i].parm != nullptr ? given[i].list_length : base_lists[i].second;
    // The 6 is for the end byte of each list, which neither kind of list length includes.
    std::vector<unsigned char> out(kBuffer + total_lists + 6, 0);
    std::memcpy(out.data(), base.data(), std::min(kBuffer, base.size()));
    {
      size_t w = kFixed;
      for (size_t i = 0; i < 6; ++i) {
        const GivenExit &g = given[i];
        if (g.parm == nullptr) {
          // An exit that was not given keeps its stored bytes, item ends included; the list end is
          // added below as for a rebuilt list.
          std::memcpy(out.data() + w, base.data() + kFixed + base_lists[i].first, base_lists[i].second);
          w += base_lists[i].second;
        } else {
          for (int32_t k = 0; k < g.count; ++k) {
            const char *item = g.items + static_cast<size_t>(k) * static_cast<size_t>(g.str_length);
            const size_t t = trimmed(item, static_cast<size_t>(std::min(g.str_length, kMaxExitItem)));
            // An item end without text is never stored. When all items are blank only the list end
            // remains, which is how a request removes an exit.
            if (t == 0) continue;
            std::memcpy(out.data() + w, item, t);
            w += t;
            out[w++] = rrxEXIT_ITEM_END;
          }
        }
        out[w++] = rrxEXIT_LIST_END;
      }
      auto *od = reinterpret_cast<rrxCHANNEL_DEF *>(out.data());
      // The copy of the base may have left older list bytes behind the new ones; this length says
      // where the rebuilt lists end.
      od->ExitListsLen = static_cast<uint32_t>(w - kFixed);
    }
    auto *def = reinterpret_cast<rrxCHANNEL_DEF *>(out.data());

    // 10. The cluster fields, and the new name.
    if ((bdef->ClusterFlags & rrxCF_CLUSTER_NAME) != 0)
      std::memcpy(clus_now, bdef->ClusterName, 48);
    else
      std::memcpy(nl_now, bdef->ClusterName, 48);
    std::memcpy(def->ChannelName, new_name, 20);

    // 11. The attributes, in the order they came.
    const bool def_sender = is_named(new_name, default_channel_name(1)) && channelType == rrxCHLTYPE_SDR;
    const bool def_server = is_named(new_name, default_channel_name(2)) && channelType == rrxCHLTYPE_SVR;
    bool xmitq_refused = false, conname_refused = false;
    uint32_t probe = 0;
    int32_t ints_used = 0, bytes_used = 0;
    unsigned char *raw = out.data();
    // Probes 1 and 2 end the loop because there are no more values to take. An unknown identifier,
    // probe 3, lets it go on, though the definition is not written.
    for (int32_t i = 0; i < foundCount && probe != 1 && probe != 2; ++i) {
      const int32_t id = pFoundIds[i];
      const Attribute *a = find_attribute(id);
      if (a == nullptr) {
        probe = 3;
        continue;
      }
      // Exits were taken from the message itself in step 8, so neither value cursor moves for
      // them.
      if (a->check == Check::Exit) continue;
      if (id < 2001) {
        if (ints_used >= intCount) {
          probe = 1;
          break;
        }
        // The cursor moves before the range check, so a refused value does not shift the ones
        // after it. As an unsigned number -1 becomes 4294967295, so one comparison with max covers
        // negative values as well.
        const auto v = static_cast<uint32_t>(pIntValues[ints_used++]);
        if (v < a->min || v > a->max) {
          reply_error(pContext, a->error, pcmPI_PARAMETER_ID, id);
          failed = true;
          continue;
        }
        std::memcpy(raw + a->offset, &v, 4);
        continue;
      }
      // Each string takes its full max_length in the buffer, however short its text is. After
      // attributes of 48 and 20 bytes the next value starts at 68, so the unpacking side must use
      // the same lengths.
      if (pStringBuffer == nullptr || bytes_used + a->max_length > stringBytes) {
        probe = 2;
        break;
      }
      const char *val = pStringBuffer + bytes_used;
      bytes_used += a->max_length;
      const size_t vlen = static_cast<size_t>(a->max_length);
      // Inside this switch a break leads to the common copy below it, while a continue goes to the
      // next attribute: the value was either refused or already stored by its own case.
      switch (a->check) {
        case Check::XmitQ: {
          int32_t pos = -1;
          if (pcmCheckValidNameZVO(val, 48, (def_sender || def_server) ? 1 : 0, 0, &pos) != 1) {
            reply_error(pContext, a->error, pcmPI_PARAMETER_ID, id);
            xmitq_refused = true;
            failed = true;
            continue;
          }
          break;
        }
        case Check::Blank:
          if (!blank_field(val, vlen)) {
            reply_error(pContext, a->error, pcmPI_PARAMETER_ID, id);
            failed = true;
            continue;
          }
          break;
        case Check::ScyExit:
          if (!blank_field(val, vlen) && pcmCheckQualifiedName(val, a->max_length, 0) != 1) {
            reply_error(pContext, a->error, pcmPI_PARAMETER_ID, id);
            failed = true;
            continue;
          }
          break;
        case Check::ConName: {
          // A server or cluster receiver may leave the connection name blank, and so may the
          // default channels of the other types listed, which serve as a base for definitions
          // rather than naming a partner.
          const bool blank_ok =
              channelType == rrxCHLTYPE_SVR || channelType == rrxCHLTYPE_CLUSRCVR ||
              (channelType == rrxCHLTYPE_SDR && is_named(new_name, default_channel_name(1))) ||
              (channelType == rrxCHLTYPE_RQSTR && is_named(new_name, default_channel_name(4))) ||
              (channelType == rrxCHLTYPE_CLNTCONN && is_named(new_name, default_channel_name(6))) ||
              (channelType == rrxCHLTYPE_CLUSSDR && is_named(new_name, default_channel_name(9)));
          if (val[0] == ' ' && !blank_ok) {
            reply_error(pContext, a->error, pcmPI_PARAMETER_ID, id);
            conname_refused = true;
            failed = true;
            continue;
          }
          break;
        }
        case Check::McaUser: {
          const size_t t = trimmed(val, vlen);
          // The user is stored twice, in full and as a short form of at most 12 bytes cut at the
          // @. For appuser@domain the length is 14 and McaUser becomes appuser. Without an @ the
          // first 12 bytes are taken.
          def->LongMcaUserLen = static_cast<int32_t>(t);
          std::memset(def->LongMcaUser, ' ', sizeof def->LongMcaUser);
          std::memcpy(def->LongMcaUser, val, t);
          std::memset(def->McaUser, ' ', sizeof def->McaUser);
          const void *at = std::memchr(val, '@', t);
          const size_t before = at != nullptr ? static_cast<size_t>(static_cast<const char *>(at) - val) : 12;
          std::memcpy(def->McaUser, val, std::min<size_t>(before, 12));
          continue;
        }
        case Check::ClusterName:
          std::memcpy(clus_now, val, 48);
          continue;
        case Check::ClusterNL:
          std::memcpy(nl_now, val, 48);
          continue;
        default:
          break;
      }
      // Never copies more than the field's width in the definition, even when the request's value
      // is longer.
      std::memcpy(raw + a->offset, val, std::min<size_t>(vlen, a->width));
    }

    // 12. The definition as a whole.
    const bool conname_blank = blank_field(def->ConName, sizeof def->ConName);
    // Looks at the finished definition, so a blank name inherited from the base is caught too. A
    // name already refused in step 11 does not draw a second response.
    if (conname_blank && !conname_refused) {
      const bool needs = (channelType == rrxCHLTYPE_SDR && !is_named(new_name, default_channel_name(1))) ||
                         (channelType == rrxCHLTYPE_RQSTR && !is_named(new_name, default_channel_name(4))) ||
                         (channelType == rrxCHLTYPE_CLUSSDR && !is_named(new_name, default_channel_name(9))) ||
                         (channelType == rrxCHLTYPE_CLUSRCVR && def->TransportType != rrxTRPTYPE_TCP &&
                          !is_named(new_name, default_channel_name(8))) ||
                         (channelType == rrxCHLTYPE_CLNTCONN && !is_named(new_name, default_channel_name(6)));
      if (needs) {
        reply_error(pContext, 4061);
        failed = true;
      }
    }
    if (blank_field(def->XmitQ, sizeof def->XmitQ) && !xmitq_refused &&
        ((channelType == rrxCHLTYPE_SDR && !def_sender) || (channelType == rrxCHLTYPE_SVR && !def_server))) {
      reply_error(pContext, 4045);
      failed = true;
    }

    // 13. A request that disagrees with what was unpacked from it.
    if (probe != 0) {
      zvo::command::internal_failure(pContext, zvo::fn19::pcmChlDefUpd, probe);
      failed = true;
    }

    // 14. One cluster or one namelist.
    if (!failed) {
      const bool has_clus = !blank_field(clus_now, 48) && clus_now[0] != '\0';
      const bool has_nl = !blank_field(nl_now, 48) && nl_now[0] != '\0';
      // The base's value takes part as well. When the base names a cluster and the request gives
      // only a namelist, both are set and 3089 follows; the request must also blank the cluster
      // name to change over.
      if (has_clus && has_nl) {
        reply_error(pContext, 3089, pcmPI_ERROR_ID, 0);
        failed = true;
      } else if (has_clus) {
        std::memcpy(def->ClusterName, clus_now, 48);
        def->ClusterFlags |= rrxCF_CLUSTER_NAME;
      } else {
        // Also taken when neither is set: the field then becomes blank and the flag is cleared,
        // which takes the channel out of its cluster.
        std::memcpy(def->ClusterName, nl_now, 48);
        def->ClusterFlags &= ~rrxCF_CLUSTER_NAME;
      }
    }

    // 15. The write.
    if (!failed) {
      rc = rrxWriteChannelDef(file.get(), def, work.get());
      if (rc != 0) {
        answer_service_failure(pContext, rc, work.get());
        failed = true;
      }
    }

    // 16. The close.
    if (uint32_t crc = file.close(); crc != 0) {
      // The close is made on the failure path too. Its own code is wanted here, which the
      // destructor would drop; a failed close also holds back the notice in step 17.
      reply_error(pContext, pcmRC_UNEXPECTED_ERROR, pcmPI_ERROR_ID, static_cast<int32_t>(crc));
      failed = true;
    }

    // 17. Tell the repository manager about a cluster channel.
    if (!failed && cluster_type) {
      int32_t found_now = 0;
      char clus[48], nl[48];
      if (pcmGetObjectData(pContext, new_name) == 0) pcmFindClusterNames(pContext, &found_now, clus, nl, nullptr);
      // A channel that is in a cluster now is announced. One that was in a cluster and no longer
      // is gets a deletion notice, and one that was in none before or after needs nothing.
      if (found_now != 0) {
        pcmNotifyRepository(pContext, new_name);
      } else if (found_before != 0) {
        // The notice is built in the reply buffer, over whatever was there. The header is set
        // before the build call adds the channel, and sending comes last.
        auto *hdr = reinterpret_cast<pcmCMD_HEADER *>(pContext->pReplyBuffer);
        hdr->Type = pcmTYPE_COMMAND;
        hdr->Length = pcmCMD_HEADER_LENGTH;
        hdr->Version = pcmCMD_HEADER_VERSION;
        hdr->Command = pcmCMD_REPOS_CHANNEL_DELETED;
        hdr->CompletionCode = 0;
        hdr->Reason = 0;
        pcmBuildDeleteReposChannel(pContext, new_name, channelType);
        pcmSendDataToRepository(pContext, nullptr);
      }
    }
    return finish();
  } ZVO_BOUNDARY_CATCH(failed = true; finish())
}

}  // extern "C"
