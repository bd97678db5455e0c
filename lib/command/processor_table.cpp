// The command codes and the processors that carry them out.
#include <iterator>

#include "zvo/command.h"

namespace zvo::command {
namespace {

// In command-code order, so a look-up can stop at the first larger code.
const pcmPROCESSOR_ENTRY kProcessors[] = {
    {pcmCMD_CHANGE_Q_MGR, 7, pcmChangeQueueManager, "pcmChangeQueueManager"},
    {pcmCMD_INQUIRE_Q_MGR, 8, pcmInquireQueueManager, "pcmInquireQueueManager"},
    {pcmCMD_CHANGE_PROCESS, 9, pcmChangeProcess, "pcmChangeProcess"},
    {pcmCMD_COPY_PROCESS, 10, pcmCopyProcess, "pcmCopyProcess"},
    {pcmCMD_CREATE_PROCESS, 11, pcmCreateProcess, "pcmCreateProcess"},
    {pcmCMD_DELETE_PROCESS, 12, pcmDeleteProcess, "pcmDeleteProcess"},
    {pcmCMD_INQUIRE_PROCESS, 13, pcmInquireProcess, "pcmInquireProcess"},
    {pcmCMD_CHANGE_Q, 14, pcmChangeQ, "pcmChangeQ"},
    {pcmCMD_CLEAR_Q, 15, pcmClearQ, "pcmClearQ"},
    {pcmCMD_COPY_Q, 16, pcmCopyQ, "pcmCopyQ"},
    {pcmCMD_CREATE_Q, 17, pcmCreateQ, "pcmCreateQ"},
    {pcmCMD_DELETE_Q, 18, pcmDeleteQ, "pcmDeleteQ"},
    {pcmCMD_INQUIRE_Q, 19, pcmInquireQ, "pcmInquireQ"},
    {pcmCMD_RESET_Q_STATS, 23, pcmResetQStats, "pcmResetQStats"},
    {pcmCMD_INQUIRE_Q_NAMES, 24, pcmInquireQNames, "pcmInquireQNames"},
    {pcmCMD_INQUIRE_PROCESS_NAMES, 25, pcmInquireProcessNames, "pcmInquireProcessNames"},
    {pcmCMD_INQUIRE_CHANNEL_NAMES, 26, pcmInquireChannelNames, "pcmInquireChannelNames"},
    {pcmCMD_CHANGE_CHANNEL, 27, pcmChangeChannel, "pcmChangeChannel"},
    {pcmCMD_COPY_CHANNEL, 28, pcmCopyChannel, "pcmCopyChannel"},
    {pcmCMD_CREATE_CHANNEL, 29, pcmCreateChannel, "pcmCreateChannel"},
    {pcmCMD_DELETE_CHANNEL, 30, pcmDeleteChannel, "pcmDeleteChannel"},
    {pcmCMD_INQUIRE_CHANNEL, 31, pcmInquireChannel, "pcmInquireChannel"},
    {pcmCMD_PING_CHANNEL, 41, pcmPingChannel, "pcmPingChannel"},
    {pcmCMD_RESET_CHANNEL, 33, pcmResetChannel, "pcmResetChannel"},
    {pcmCMD_START_CHANNEL, 34, pcmStartChannel, "pcmStartChannel"},
    {pcmCMD_STOP_CHANNEL, 35, pcmStopChannel, "pcmStopChannel"},
    {pcmCMD_START_CHANNEL_INIT, 36, pcmStartChannelInit, "pcmStartChannelInit"},
    {pcmCMD_START_CHANNEL_LISTENER, 37, pcmStartListener, "pcmStartListener"},
    {pcmCMD_CHANGE_NAMELIST, 80, pcmChangeNamelist, "pcmChangeNamelist"},
    {pcmCMD_COPY_NAMELIST, 81, pcmCopyNamelist, "pcmCopyNamelist"},
    {pcmCMD_CREATE_NAMELIST, 79, pcmCreateNamelist, "pcmCreateNamelist"},
    {pcmCMD_DELETE_NAMELIST, 75, pcmDeleteNamelist, "pcmDeleteNamelist"},
    {pcmCMD_INQUIRE_NAMELIST, 76, pcmInquireNamelist, "pcmInquireNamelist"},
    {pcmCMD_ESCAPE, 49, pcmEscape, "pcmEscape"},
    {pcmCMD_RESOLVE_CHANNEL, 46, pcmResolveChannel, "pcmResolveChannel"},
    {pcmCMD_PING_Q_MGR, 32, pcmPingQueueManager, "pcmPingQueueManager"},
    {pcmCMD_INQUIRE_CHANNEL_STATUS, 52, pcmInquireChannelStatus, "pcmInquireChannelStatus"},
    {pcmCMD_INQUIRE_COMMAND_SUPPORT, 51, pcmInquireCommandSupport, "pcmInquireCommandSupport"},
    {pcmCMD_INQUIRE_CLUSTER_Q_MGR, 82, pcmInquireClusterQueueManager, "pcmInquireClusterQueueManager"},
    // The cluster commands have no function number of their own in the
    // table; their Part's numbers are given by their own file.
    {pcmCMD_RESUME_Q_MGR_CLUSTER, 0, pcmResumeQmgrCluster, "pcmResumeQmgrCluster"},
    {pcmCMD_SUSPEND_Q_MGR_CLUSTER, 0, pcmSuspendQmgrCluster, "pcmSuspendQmgrCluster"},
    {pcmCMD_REFRESH_CLUSTER, 0, pcmRefreshCluster, "pcmRefreshCluster"},
    {pcmCMD_RESET_CLUSTER, 0, pcmResetCluster, "pcmResetCluster"},
    {pcmCMD_REFRESH_SECURITY, 93, pcmRefreshSecurity, "pcmRefreshSecurity"},
};

}  // namespace

// Walks the table from its start and returns a pointer into it, or null for a code that has no
// processor. The table is constant and has static storage, so the pointer stays valid for the
// whole run and the caller has nothing to free.
const pcmPROCESSOR_ENTRY *find_processor(int32_t command) {
  for (const auto &e : kProcessors) {
    // Matches on the command code and not on the function number beside it, which is neither
    // ascending (41 stands between 31 and 33) nor unique (four cluster entries have 0).
    if (e.Command == command) return &e;
    // Depends on the entries being in ascending order of code. An entry added out of order could
    // be hidden behind a larger code: with codes 5, 9, 7 a search for 7 would stop at 9 and report
    // nothing.
    if (e.Command > command) break;
  }
  // Reached both by the early stop and by running off the end, so a code in a gap and one above
  // the last entry give the same answer.
  return nullptr;
}

// Gives callers the whole table for walking through it, in the same order the look-up uses. The
// pointer refers to the array itself, not to a copy.
const pcmPROCESSOR_ENTRY *processor_table(size_t *count) {
  // The size is optional, and it is taken from the array, so adding an entry needs no second
  // change here.
  if (count != nullptr) *count = std::size(kProcessors);
  return kProcessors;
}

}  // namespace zvo::command
