// The command message builder: the parameters the grammar's actions add,
// checked for repetition, range, length and count, and the finished
// structured command message behind its header.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "lib/common/trace_guard.h"
#include "lib/script/parser_state.h"
#include "lib/script/script_internal.h"
#include "zvo/command.h"

namespace zvo::script {

// Turns one command into a message in the caller's buffer. uscParse clears the shared state,
// obtains the optional area and runs yyparse, whose rules call the Add builders. Required
// parameters become separate blocks held by slot number, optional ones are appended to the area in
// call order, and assemble joins header, slots and area. The state is global, so two parses must
// not overlap. A builder that refuses leaves its reason in SyntaxReason and returns nonzero, which
// makes the grammar stop.
uint32_t SyntaxReason = uscRSN_SYNTAX;
// Selects the create, copy or alter branch in the closing builders. LIKE changes it while
// attributes are read, so those builders must run after the attributes.
int32_t PCFDefType = kDefCreate;
// Describes the last value read: 1 for a generic name or an asterisk. The next value overwrites
// it.
int32_t GenericString = 0;
int32_t All_disp = 0;
int32_t XMT_set = 0;
// Points into g_list, or is null when no list is being built. It must be set again after each
// change of g_list, which may move the bytes.
void *pCurrPCFSL = nullptr;

namespace {

// Applies separately to integer and string parameters; string lists count with the strings.
constexpr int32_t kMaxParms = 100;
constexpr int32_t kMaxSelectors = 200;
// Slot numbers run from 0 to 4, and their order is the order of the required parameters in the
// message.
constexpr int kSlots = 5;

pcmCMD_HEADER *pPCFHeader = nullptr;
// Start of the optional area. pCurrOptPCFparm is the next free byte in it, so their difference is
// the space already used.
uint8_t *pStrtOptPCFparm = nullptr;
uint8_t *pCurrOptPCFparm = nullptr;
// The blocks come from upyMalloc and are released together by upyFree, not slot by slot.
void *ReqParms[kSlots] = {};
int32_t ReqParmsCount = 0;
int32_t IntParms[kMaxParms];
int32_t IntParmsCount = 0;
int32_t CharParms[kMaxParms];
int32_t CharParmsCount = 0;
int32_t ListParms[kMaxSelectors];
int32_t ListParmsCount = 0;
// Counts the selector list as one parameter, however many selectors it holds.
int32_t ListStrucCount = 0;

// The string list under construction lives on the heap, outside the
// parser's memory, so that a list can outgrow any one block.
std::vector<uint8_t> g_list;

// Parser memory: eye-catcher, next block, size, data, eye-catcher again.
const char upyMallocEye[8] = "upyStor";
// Stands in front of the data of a upyMalloc block. Blocks are chained newest first.
struct BlockHead {
  char eye[8];
  BlockHead *next;
  uint32_t size;
};
// Rounds up to a multiple of 8 so that the data keeps the alignment of the raw block: a size of 20
// would become 24, and 24 stays 24.
constexpr size_t kHeadSize = (sizeof(BlockHead) + 7) & ~size_t{7};
BlockHead *AllocMemHead = nullptr;

// Returns 1 so that a builder can refuse in one statement. The last reason set is the one uscParse
// reports.
int32_t fail(uint32_t reason) {
  SyntaxReason = reason;
  return 1;
}

int32_t used() { return static_cast<int32_t>(pCurrOptPCFparm - pStrtOptPCFparm); }

// The second bound is needed because admit raises the count before testing the limit, so the count
// can be one more than the array holds.
bool listed(const int32_t *ids, int32_t count, int32_t id) {
  for (int32_t i = 0; i < count && i < kMaxParms; ++i)
    if (ids[i] == id) return true;
  return false;
}

int32_t strParmLength(size_t n) { return pcmSTR_PARM_LEN(n); }

// Built in a local and copied as bytes, because the target in the optional area is only a byte
// position.
void writeInt(uint8_t *at, int32_t id, int32_t value) {
  pcmINT_PARM p{KVCFT_INTEGER, pcmINT_PARM_LENGTH, id, value};
  std::memcpy(at, &p, sizeof p);
}

// The whole parameter is zeroed first, so the bytes behind the text are zero. The text goes in
// without a terminator; its length is in the header. The target needs strParmLength(n) bytes.
void writeStr(uint8_t *at, int32_t id, const char *s, size_t n) {
  int32_t length = strParmLength(n);
  std::memset(at, 0, static_cast<size_t>(length));
  pcmSTR_PARM p{KVCFT_STRING, length, id, 0, static_cast<int32_t>(n)};
  std::memcpy(at, &p, sizeof p);
  std::memcpy(at + sizeof p, s, n);
}

int32_t parmLength(const void *parm) {
  pcmPARM_HEADER h;
  std::memcpy(&h, parm, sizeof h);
  return h.Type == KVCFT_INTEGER ? pcmINT_PARM_LENGTH : h.Length;
}

// Steps 1 to 4 of every scalar builder: 0 go on and write, else refused.
int32_t admit(bool integer, int32_t id, bool valueBad, uint32_t badReason, uint32_t repeatReason) {
  int32_t *ids = integer ? IntParms : CharParms;
  int32_t &count = integer ? IntParmsCount : CharParmsCount;
  uint32_t reason = 0;
  // Repetition is tested before the value, so a repeated parameter with a bad value is reported as
  // repeated.
  if (listed(ids, count, id))
    reason = repeatReason;
  else if (valueBad)
    reason = badReason;
  // Counted before the parameter is written, because record stores the id at count - 1. With 100
  // ids stored, the next call makes the count 101 and is refused before record could write past
  // the array.
  ++count;
  if (reason != 0) return fail(reason);
  if (count > kMaxParms) return fail(uscRSN_TOO_MANY);
  return 0;
}

// Valid only after admit has accepted the same kind of parameter, with no other admit of that kind
// in between.
void record(bool integer, int32_t id) {
  int32_t *ids = integer ? IntParms : CharParms;
  int32_t count = integer ? IntParmsCount : CharParmsCount;
  ids[count - 1] = id;
}

bool badSlot(int32_t slot) { return slot < 0 || slot >= kSlots; }

// A block that is replaced stays on the memory chain until upyFree.
void storeRequired(int32_t slot, void *block) {
  if (ReqParms[slot] == nullptr) ++ReqParmsCount;
  ReqParms[slot] = block;
}

pcmSTR_LIST_PARM listHeader(const void *list) {
  pcmSTR_LIST_PARM h;
  std::memcpy(&h, list, sizeof h);
  return h;
}

// Gives 28 bytes plus the items rounded up to a multiple of 4. No items give 31 & ~3 = 28; three
// items of width 5 give 46 & ~3 = 44, which is 28 + 16.
int32_t constructionLength(int32_t count, int32_t width) { return (count * width + 31) & ~3; }

}  // namespace

void SetCommand(int32_t command) {
  if (pPCFHeader != nullptr) pPCFHeader->Command = command;
}

// Clears the state of a parse and writes the header into the caller's buffer.
static void resetParse(void *buffer) {
  IntParmsCount = CharParmsCount = ListParmsCount = ListStrucCount = ReqParmsCount = 0;
  g_list.clear();
  g_list.shrink_to_fit();
  pCurrPCFSL = nullptr;
  PCFDefType = kDefCreate;
  GenericString = All_disp = XMT_set = 0;
  for (auto &slot : ReqParms) slot = nullptr;
  // The reason reported when the grammar itself refuses a token and no builder has set another.
  SyntaxReason = uscRSN_SYNTAX;
  // The header goes straight into the caller's buffer so that SetCommand can fill it during the
  // parse. The buffer is therefore changed even when the parse fails.
  pPCFHeader = static_cast<pcmCMD_HEADER *>(buffer);
  *pPCFHeader = pcmCMD_HEADER{pcmTYPE_COMMAND, pcmCMD_HEADER_LENGTH, pcmCMD_HEADER_VERSION, 0, 1,
                              pcmCONTROL_LAST, 0, 0, 0};
  // While these are null, the builders that write to the optional area refuse.
  pStrtOptPCFparm = pCurrOptPCFparm = nullptr;
}

static int32_t assemble(int32_t *pLength) {
  // The length is the caller's only once the whole parse has succeeded.
  auto *out = reinterpret_cast<uint8_t *>(pPCFHeader) + pcmCMD_HEADER_LENGTH;
  size_t total = pcmCMD_HEADER_LENGTH;
  // Empty slots are skipped, so the message has no gaps. Each size is tested before its copy.
  for (void *slot : ReqParms) {
    if (slot == nullptr) continue;
    auto n = static_cast<size_t>(parmLength(slot));
    if (total + n > uscCOMMAND_BUFFER_SIZE) return fail(uscRSN_TOO_MANY);
    std::memcpy(out, slot, n);
    out += n;
    total += n;
  }
  auto n = static_cast<size_t>(used());
  if (total + n > uscCOMMAND_BUFFER_SIZE) return fail(uscRSN_TOO_MANY);
  if (n > 0) std::memcpy(out, pStrtOptPCFparm, n);
  total += n;
  // String lists are already in CharParmsCount; ListStrucCount adds the selector list.
  pPCFHeader->ParmCount = CharParmsCount + IntParmsCount + ListStrucCount;
  *pLength = static_cast<int32_t>(total);
  return 0;
}

}  // namespace zvo::script

using namespace zvo::script;

extern "C" {

// The result stays valid until upyFree. On failure the reason is already set, so callers only need
// to return 1.
ZVO_API void *upyMalloc(uint32_t Size) {
  void *raw = std::malloc(kHeadSize + Size + sizeof upyMallocEye);
  if (raw == nullptr) {
    SyntaxReason = uscRSN_NO_MEMORY;
    return nullptr;
  }
  auto *head = static_cast<BlockHead *>(raw);
  std::memcpy(head->eye, upyMallocEye, sizeof upyMallocEye);
  head->next = AllocMemHead;
  head->size = Size;
  auto *data = static_cast<uint8_t *>(raw) + kHeadSize;
  // Placed directly behind the requested bytes, so a write one byte too far is noticed by upyFree.
  std::memcpy(data + Size, upyMallocEye, sizeof upyMallocEye);
  AllocMemHead = head;
  return data;
}

ZVO_API int32_t upyFree(void) {
  while (AllocMemHead != nullptr) {
    BlockHead *head = AllocMemHead;
    const auto *data = reinterpret_cast<const uint8_t *>(head) + kHeadSize;
    if (std::memcmp(head->eye, upyMallocEye, sizeof upyMallocEye) != 0 ||
        std::memcmp(data + head->size, upyMallocEye, sizeof upyMallocEye) != 0) {
      // The damaged block is left alone; what is chained behind it waits
      // for the next parse.
      AllocMemHead = head->next;
      SyntaxReason = uscRSN_DAMAGED_MEMORY;
      return 1;
    }
    AllocMemHead = head->next;
    // Spoils the eye-catcher before release, so that it no longer matches upyMallocEye.
    head->eye[7] = '?';
    std::free(head);
  }
  return 0;
}

ZVO_API void yyerror(const char *) {}

ZVO_API char *handleString(const char *pText) {
  if (pText == nullptr) return nullptr;
  size_t n = std::strlen(pText);
  auto *out = static_cast<char *>(upyMalloc(static_cast<uint32_t>(n + 1)));
  if (out == nullptr) return nullptr;
  // Runs to n inclusive to copy the terminator too. Only the letters a to z change.
  for (size_t i = 0; i <= n; ++i) {
    char c = pText[i];
    out[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

ZVO_API char *handleQString(const char *pText) {
  if (pText == nullptr) return nullptr;
  size_t len = std::strlen(pText);
  // Drops the first and last character, which are the quotes. A text shorter than two characters
  // gives an empty string.
  size_t n = len >= 2 ? len - 2 : 0;
  auto *out = static_cast<char *>(upyMalloc(static_cast<uint32_t>(n + 1)));
  if (out == nullptr) return nullptr;
  if (n > 0) std::memcpy(out, pText + 1, n);
  out[n] = '\0';
  // Makes each doubled quote single: the five characters it''s become it's. The move includes the
  // terminator, and i then steps past the kept quote, so four quotes become two. The test n > 0
  // keeps the unsigned n - 1 from wrapping.
  for (size_t i = 0; n > 0 && i < n - 1; ++i) {
    if (out[i] == '\'' && out[i + 1] == '\'') {
      std::memmove(out + i + 1, out + i + 2, n - i - 1);
      --n;
    }
  }
  return out;
}

ZVO_API int32_t AddIntParm(int32_t Id, int32_t Value, int32_t Min, int32_t Max) {
  if (int32_t rc = admit(true, Id, Value < Min || Value > Max, uscRSN_RANGE, uscRSN_REPEATED); rc != 0) return rc;
  if (pCurrOptPCFparm == nullptr || used() + pcmINT_PARM_LENGTH > uscOPT_AREA_SIZE) return fail(uscRSN_TOO_MANY);
  writeInt(pCurrOptPCFparm, Id, Value);
  pCurrOptPCFparm += pcmINT_PARM_LENGTH;
  record(true, Id);
  return 0;
}

ZVO_API int32_t AddReqIntParm(int32_t Id, int32_t Value, int32_t Slot, int32_t Min, int32_t Max) {
  // A second queue type has a reason of its own.
  uint32_t repeat = Id == pcmPI_Q_TYPE ? uscRSN_QTYPE_REPEATED : uscRSN_REPEATED;
  if (badSlot(Slot)) return fail(uscRSN_SYNTAX);
  if (int32_t rc = admit(true, Id, Value < Min || Value > Max, uscRSN_RANGE, repeat); rc != 0) return rc;
  auto *block = static_cast<uint8_t *>(upyMalloc(pcmINT_PARM_LENGTH));
  if (block == nullptr) return 1;
  writeInt(block, Id, Value);
  storeRequired(Slot, block);
  record(true, Id);
  return 0;
}

ZVO_API int32_t AddStrParm(int32_t Id, const char *pString, int32_t MaxLength) {
  size_t n = pString == nullptr ? 0 : std::strlen(pString);
  // Null and empty strings are refused as a length error, and a negative maximum counts as 0.
  bool bad = n == 0 || n > static_cast<size_t>(MaxLength < 0 ? 0 : MaxLength);
  if (int32_t rc = admit(false, Id, bad, uscRSN_LENGTH, uscRSN_REPEATED); rc != 0) return rc;
  int32_t length = strParmLength(n);
  if (pCurrOptPCFparm == nullptr || used() + length > uscOPT_AREA_SIZE) return fail(uscRSN_TOO_MANY);
  writeStr(pCurrOptPCFparm, Id, pString, n);
  pCurrOptPCFparm += length;
  record(false, Id);
  return 0;
}

ZVO_API int32_t AddReqStrParm(int32_t Id, const char *pString, int32_t MaxLength, int32_t Slot) {
  size_t n = pString == nullptr ? 0 : std::strlen(pString);
  bool bad = n == 0 || n > static_cast<size_t>(MaxLength < 0 ? 0 : MaxLength);
  if (badSlot(Slot)) return fail(uscRSN_SYNTAX);
  if (int32_t rc = admit(false, Id, bad, uscRSN_LENGTH, uscRSN_REPEATED); rc != 0) return rc;
  int32_t length = strParmLength(n);
  auto *block = static_cast<uint8_t *>(upyMalloc(static_cast<uint32_t>(length)));
  if (block == nullptr) return 1;
  writeStr(block, Id, pString, n);
  storeRequired(Slot, block);
  record(false, Id);
  return 0;
}

ZVO_API int32_t AddListIntParm(int32_t Id) {
  for (int32_t i = 0; i < ListParmsCount; ++i)
    if (ListParms[i] == Id) return fail(uscRSN_REPEATED);
  if (ListParmsCount >= kMaxSelectors) return fail(uscRSN_TOO_MANY);
  ListParms[ListParmsCount++] = Id;
  return 0;
}

ZVO_API int32_t AddDspAttrs(int32_t Command, int32_t ListId) {
  SetCommand(Command);
  if (ListParmsCount == 0) return 0;
  // ALL replaces whatever else was selected, so the message carries a single selector.
  if (All_disp != 0) {
    ListParms[0] = pcmPI_ALL;
    ListParmsCount = 1;
  }
  int32_t length = pcmINT_LIST_PARM_FIXED_LENGTH + 4 * ListParmsCount;
  if (pCurrOptPCFparm == nullptr || used() + length > uscOPT_AREA_SIZE) return fail(uscRSN_TOO_MANY);
  pcmINT_LIST_PARM h{pcmTYPE_INTEGER_LIST, length, ListId, ListParmsCount};
  std::memcpy(pCurrOptPCFparm, &h, sizeof h);
  std::memcpy(pCurrOptPCFparm + sizeof h, ListParms, 4 * static_cast<size_t>(ListParmsCount));
  pCurrOptPCFparm += length;
  ++ListStrucCount;
  return 0;
}

ZVO_API int32_t AddStrZList(void) {
  try {
    // Starts an empty list and discards one still under construction.
    g_list.assign(static_cast<size_t>(constructionLength(0, 0)), 0);
  } catch (...) {
    pCurrPCFSL = nullptr;
    return fail(uscRSN_NO_MEMORY);
  }
  pcmSTR_LIST_PARM h{KVCFT_STRING_LIST, constructionLength(0, 0), 0, 0, 0, 0};
  std::memcpy(g_list.data(), &h, sizeof h);
  pCurrPCFSL = g_list.data();
  return 0;
}

ZVO_API int32_t AddStrList(const char *pItem) {
  size_t n = pItem == nullptr ? 0 : std::strlen(pItem);
  if (pCurrPCFSL == nullptr && AddStrZList() != 0) return 1;
  pcmSTR_LIST_PARM h = listHeader(pCurrPCFSL);
  if (n > uscOPT_AREA_SIZE || h.Count >= uscOPT_AREA_SIZE) return fail(uscRSN_TOO_MANY);
  auto oldWidth = static_cast<size_t>(h.StrLength);
  // Items have one common width, so a longer item forces the list to be laid out again. Adding a
  // 6-character item to two of width 3 gives three items of width 6: 18 bytes, blank-padded, and a
  // Length of 49 & ~3 = 48.
  size_t width = n > oldWidth ? n : oldWidth;
  auto count = static_cast<size_t>(h.Count);
  try {
    std::vector<uint8_t> items((count + 1) * width, ' ');
    const uint8_t *old = g_list.data() + sizeof h;
    // Items may all be empty ('' is one), and then there is nothing to copy.
    if (oldWidth > 0)
      for (size_t i = 0; i < count; ++i) std::memcpy(items.data() + i * width, old + i * oldWidth, oldWidth);
    if (n > 0) std::memcpy(items.data() + count * width, pItem, n);
    h.Count = static_cast<int32_t>(count + 1);
    h.StrLength = static_cast<int32_t>(width);
    h.Length = constructionLength(h.Count, h.StrLength);
    g_list.assign(static_cast<size_t>(h.Length), 0);
    std::memcpy(g_list.data(), &h, sizeof h);
    if (!items.empty()) std::memcpy(g_list.data() + sizeof h, items.data(), items.size());
  } catch (...) {
    g_list.clear();
    pCurrPCFSL = nullptr;
    return fail(uscRSN_NO_MEMORY);
  }
  pCurrPCFSL = g_list.data();
  // The empty item has been stored by now, yet the call still reports a length error.
  if (n == 0) return fail(uscRSN_LENGTH);
  return 0;
}

ZVO_API int32_t AddStrListParm(int32_t Id, void *pList, int32_t MaxItemLength) {
  if (pList == nullptr) return fail(uscRSN_SYNTAX);
  pcmSTR_LIST_PARM h = listHeader(pList);
  uint32_t reason = 0;
  if (listed(CharParms, CharParmsCount, Id)) reason = uscRSN_REPEATED;
  // StrLength is the longest item's length, so one test covers the whole list. This reason
  // replaces a repetition found just before.
  if (h.StrLength > MaxItemLength) reason = uscRSN_LIST_ITEM_TOO_LONG;
  if (reason != 0) return fail(reason);
  if (CharParmsCount >= kMaxParms || pCurrOptPCFparm == nullptr || h.Length < 0 ||
      used() + h.Length > uscOPT_AREA_SIZE)
    return fail(uscRSN_TOO_MANY);
  // The id is known only now. It goes into the copy, and the list passed in keeps its own header.
  h.Parameter = Id;
  std::memcpy(pCurrOptPCFparm, pList, static_cast<size_t>(h.Length));
  std::memcpy(pCurrOptPCFparm, &h, sizeof h);
  pCurrOptPCFparm += h.Length;
  CharParms[CharParmsCount++] = Id;
  // The list has been copied out, so its bytes are released; pList must not be used afterwards.
  if (pList == pCurrPCFSL) {
    g_list.clear();
    pCurrPCFSL = nullptr;
  }
  return 0;
}

ZVO_API int32_t AddStrListMaxParm(int32_t Id, void *pList, int32_t MaxItemLength, int32_t MaxCount) {
  if (pList == nullptr) return fail(uscRSN_SYNTAX);
  if (listHeader(pList).Count > MaxCount) return fail(uscRSN_LIST_TOO_LONG);
  return AddStrListParm(Id, pList, MaxItemLength);
}

ZVO_API int32_t AddDefQAttrs(int32_t QType, const char *pName) {
  // In a copy, slot 0 belongs to the source name, so the new name takes slot 1 and the type slot
  // 2. A create has no source name and uses slots 0 and 1.
  if (PCFDefType == kDefCopy) {
    if (AddReqStrParm(pcmPI_TO_Q_NAME, pName, 48, 1) != 0) return 1;
    if (AddReqIntParm(pcmPI_Q_TYPE, QType, 2, 0, kMaxValue) != 0) return 1;
    SetCommand(pcmCMD_COPY_Q);
    return 0;
  }
  if (AddReqStrParm(pcmPI_Q_NAME, pName, 48, 0) != 0) return 1;
  if (AddReqIntParm(pcmPI_Q_TYPE, QType, 1, 0, kMaxValue) != 0) return 1;
  SetCommand(pcmCMD_CREATE_Q);
  return 0;
}

ZVO_API int32_t AddAltQAttrs(int32_t QType, const char *pName) {
  if (AddReqStrParm(pcmPI_Q_NAME, pName, 48, 0) != 0) return 1;
  if (AddReqIntParm(pcmPI_Q_TYPE, QType, 1, 0, kMaxValue) != 0) return 1;
  SetCommand(pcmCMD_CHANGE_Q);
  return 0;
}

ZVO_API int32_t AddDefProAttrs(const char *pName) {
  if (PCFDefType == kDefCopy) {
    if (AddReqStrParm(pcmPI_TO_PROCESS_NAME, pName, 48, 1) != 0) return 1;
    SetCommand(pcmCMD_COPY_PROCESS);
    return 0;
  }
  if (AddReqStrParm(pcmPI_PROCESS_NAME, pName, 48, 0) != 0) return 1;
  SetCommand(pcmCMD_CREATE_PROCESS);
  return 0;
}

ZVO_API int32_t AddAltProAttrs(const char *pName) {
  if (AddReqStrParm(pcmPI_PROCESS_NAME, pName, 48, 0) != 0) return 1;
  SetCommand(pcmCMD_CHANGE_PROCESS);
  return 0;
}

ZVO_API int32_t AddNlAttrs(const char *pName) {
  if (PCFDefType == kDefCopy) {
    if (AddReqStrParm(pcmPI_TO_NAMELIST_NAME, pName, 48, 1) != 0) return 1;
    SetCommand(pcmCMD_COPY_NAMELIST);
    return 0;
  }
  if (AddReqStrParm(pcmPI_NAMELIST_NAME, pName, 48, 0) != 0) return 1;
  // Alter shares this builder with define, so PCFDefType must be kDefAlter before it is called.
  SetCommand(PCFDefType == kDefAlter ? pcmCMD_CHANGE_NAMELIST : pcmCMD_CREATE_NAMELIST);
  return 0;
}

ZVO_API int32_t AddDefChlAttrs(const char *pName) {
  int32_t type = 0;
  if (ReqParms[2] != nullptr) {
    pcmINT_PARM p;
    std::memcpy(&p, ReqParms[2], sizeof p);
    type = p.Value;
  }
  // Channel types 1 and 2 are refused without a transmission queue. The reason is set here, and
  // the function still runs on to its last return.
  bool noXmitq = (type == 1 || type == 2) && XMT_set == 0;
  if (noXmitq) SyntaxReason = uscRSN_NO_XMITQ;
  if (PCFDefType == kDefCopy && !noXmitq) {
    if (AddReqStrParm(pcmPI_TO_CHANNEL_NAME, pName, 20, 1) != 0) return 1;
    SetCommand(pcmCMD_COPY_CHANNEL);
    return 0;
  }
  if (AddReqStrParm(pcmPI_CHANNEL_NAME, pName, 20, 0) != 0) return 1;
  SetCommand(pcmCMD_CREATE_CHANNEL);
  // The type was put in slot 2 to leave room for the two names of a copy. A create has one name,
  // so the type moves up to slot 1.
  if (ReqParms[2] != nullptr) {
    ReqParms[1] = ReqParms[2];
    ReqParms[2] = nullptr;
  }
  return noXmitq ? 1 : 0;
}

ZVO_API int32_t AddAltChlAttrs(const char *pName) {
  if (AddReqStrParm(pcmPI_CHANNEL_NAME, pName, 20, 0) != 0) return 1;
  SetCommand(pcmCMD_CHANGE_CHANNEL);
  return 0;
}

ZVO_API uint32_t uscParse(char *pText, void *pBuffer, int32_t *pLength, uscSYNTAX_INFO *pInfo) {
  zvo::TraceGuard tg(traceFn(zvo::fn19::uscParse));
  try {
    if (pText == nullptr || pBuffer == nullptr || pLength == nullptr) return uscRSN_SYNTAX;
    resetParse(pBuffer);
    // Starts as failure, so a failed allocation of the optional area ends with the reason
    // upyMalloc set.
    int32_t rc = 1;
    int32_t length = 0;
    pStrtOptPCFparm = static_cast<uint8_t *>(upyMalloc(uscOPT_AREA_SIZE));
    if (pStrtOptPCFparm != nullptr) {
      pCurrOptPCFparm = pStrtOptPCFparm;
      yylex_initialise(pText);
      rc = yyparse();
      if (rc == 0) rc = assemble(&length);
    }
    // Released after assemble has copied the blocks, on success and failure alike. Damage found
    // here turns a successful parse into a failure.
    int32_t freed = upyFree();
    g_list.clear();
    pCurrPCFSL = nullptr;
    pStrtOptPCFparm = pCurrOptPCFparm = nullptr;
    if (rc == 0) rc = freed;
    if (rc == 0) {
      *pLength = length;
      return 0;
    }
    if (pInfo != nullptr) *pInfo = uscSYNTAX_INFO{err_length, err_cmd_name, err_type_name, err_type_channel};
    return SyntaxReason;
  } catch (...) {
    // Exceptions end here rather than leave a C function. The blocks of the interrupted parse are
    // released, and pInfo is not filled.
    upyFree();
    return uscRSN_NO_MEMORY;
  }
}

}  // extern "C"
