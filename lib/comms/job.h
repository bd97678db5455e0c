// Process statics of a channel process, shared by job start and end and
// the job monitor.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace zvo::comms {

// Non-zero when channels run as threads of this process; written by
// cccJobStart before the job monitor exists.
extern std::atomic<uint32_t> ThreadedChannels;

// The path of this process's control pipe: empty until the job monitor has
// computed it (before it binds). cccExitHandler removes the file it names.
inline constexpr size_t kGlobalPipeNameSize = 50;
void set_global_pipe_name(const char *path);
std::string global_pipe_name();
// Removes the control-pipe file, if a name was set.
void remove_global_pipe();
// At process exit: removes the pipe and keeps a monitor that has not bound
// it yet from binding it afterwards (the file would outlive the process).
void end_global_pipe();
// Runs bind_fn (which binds the pipe) unless the process is ending; false
// without calling it when it is. The exit handler waits for a bind under way.
bool bind_global_pipe(int (*bind_fn)(void *), void *arg, int *result);

}  // namespace zvo::comms
