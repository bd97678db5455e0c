/*
 * Expands the header's function lists into one name table per component, refuses to compile when a
 * number repeats within a table, and hands the tables to the trace.
 */
#include "lib/common/trace_ids.h"

#include <atomic>
#include <cstddef>

namespace zvo::trace_ids {
namespace {

#define ZVO_TRACE_NAME(name, number) {number, #name},
constexpr xtrFUNCTION_NAME kNames8[] = {ZVO_TRACE_FUNCTIONS_8(ZVO_TRACE_NAME)};
constexpr xtrFUNCTION_NAME kNames19[] = {ZVO_TRACE_FUNCTIONS_19(ZVO_TRACE_NAME)};
constexpr xtrFUNCTION_NAME kNames20[] = {ZVO_TRACE_FUNCTIONS_20(ZVO_TRACE_NAME)};
#undef ZVO_TRACE_NAME

template <size_t N>
constexpr bool numbers_unique(const xtrFUNCTION_NAME (&t)[N]) {
  for (size_t i = 0; i < N; ++i)
    for (size_t j = i + 1; j < N; ++j)
      if (t[i].Function == t[j].Function) return false;
  return true;
}
static_assert(numbers_unique(kNames8) && numbers_unique(kNames19) && numbers_unique(kNames20),
              "two functions of a component share a number");

const ComponentNames kComponents[] = {
    {kComms, kNames8},
    {kCommands, kNames19},
    {kChannels, kNames20},
};

}  // namespace

std::span<const ComponentNames> components() { return kComponents; }

void register_names() {
  static std::atomic<bool> done{false};
  // exchange returns the old value, so when several callers arrive, even at the same moment,
  // exactly one goes on to register.
  if (done.exchange(true)) return;
  for (const ComponentNames &c : kComponents)
    xtrRegisterFunctions(c.component, c.names.data(), static_cast<uint32_t>(c.names.size()));
}

}  // namespace zvo::trace_ids
