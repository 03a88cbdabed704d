// The operating system's part of a hook run: start a program directly with
// extra environment variables, look whether it has ended, end it. One
// implementation per platform (posix_spawnp, CreateProcessW); the runner in
// hook_runner.cpp holds the logic over them.
//
// Threading: every call on one HookProcess comes from one thread at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace fuelcard::watch {

struct HookProcess {
  std::intptr_t id = 0;   // the process id (POSIX) or process handle (Windows)
  std::intptr_t job = 0;  // Windows: the job object holding the run's processes
};

struct HookStart {
  std::optional<HookProcess> process;
  std::string error;  // why it could not be started, when there is no process
};

// Starts `program` (a path, or a name looked up in PATH) with `args` after
// the program name and `environment` (NAME=VALUE) added to the inherited
// environment, replacing variables of the same name. No shell is involved;
// the program gets stdin from the null device, stdout and stderr on the
// watcher's stderr and no other descriptor or handle.
HookStart start_hook(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment);

struct HookEnd {
  bool success = false;
  std::string how;  // "exit status 3", "signal 9", ...
};

// The run's end when it has ended (and is then reaped), else nothing.
std::optional<HookEnd> poll_hook(HookProcess& process);
// Asks the run (and what it started) to end: SIGTERM to its process group.
// On Windows the same as kill_hook.
void terminate_hook(HookProcess& process);
// Ends the run and what it started at once (SIGKILL, TerminateJobObject).
void kill_hook(HookProcess& process);

// Why `program` (a path, or a name looked up in PATH as start_hook looks it
// up) could not be run: missing, not a file, not executable; none when it
// can. The watcher asks at start, so that a wrong --on-change is told at once.
std::optional<std::string> hook_program_problem(const std::string& program);

}  // namespace fuelcard::watch
