// Hook runs on Linux: posix_spawnp in a process group of the run's own, with
// a clean signal state and no descriptors beyond 0-2; waitpid on that pid only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "sinks/hook/hook_process.h"
#include "sinks/hook/hook_values.h"

extern char** environ;

namespace fuelcard::watch {
namespace {

// Frees the spawn attribute objects however start_hook returns.
struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

std::string_view variable_name(std::string_view entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

HookStart start_hook(const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& environment) {
  SpawnSetup setup;
  int r = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (fcntl(2, F_GETFD) != -1) {
    if (r == 0) r = posix_spawn_file_actions_adddup2(&setup.actions, 2, 1);
  } else {
    // A watcher started with stderr closed: the program writes nowhere.
    if (r == 0) r = posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    if (r == 0) r = posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
  }
  // Descriptors the watcher opened without O_CLOEXEC (or that a library
  // opened) stay with the watcher.
  if (r == 0) r = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

  // The watcher may block or catch signals on its threads; the program
  // starts with none blocked and every signal at its default. Its own
  // process group lets the limit end whatever it started too.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (r == 0) r = posix_spawnattr_setsigmask(&setup.attributes, &none);
  if (r == 0) r = posix_spawnattr_setsigdefault(&setup.attributes, &all);
  if (r == 0) r = posix_spawnattr_setpgroup(&setup.attributes, 0);
  if (r == 0) {
    r = posix_spawnattr_setflags(
        &setup.attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  if (r != 0) return {std::nullopt, std::strerror(r)};

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  std::vector<char*> envp;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string_view name = variable_name(*entry);
    bool replaced = false;
    for (const std::string& added : environment) replaced |= variable_name(added) == name;
    if (!replaced && !is_withheld_variable(name)) envp.push_back(*entry);
  }
  for (const std::string& added : environment) envp.push_back(const_cast<char*>(added.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  r = posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(),
                   envp.data());
  if (r != 0) return {std::nullopt, std::strerror(r)};
  return {HookProcess{pid, 0}, {}};
}

std::optional<HookEnd> poll_hook(HookProcess& process) {
  int status = 0;
  const pid_t pid = static_cast<pid_t>(process.id);
  pid_t r;
  do {
    r = waitpid(pid, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r == 0) return std::nullopt;
  if (r < 0) return HookEnd{false, std::string("no exit status (") + std::strerror(errno) + ")"};
  if (WIFEXITED(status)) {
    const int code = WEXITSTATUS(status);
    return HookEnd{code == 0, "exit status " + std::to_string(code)};
  }
  if (WIFSIGNALED(status)) return HookEnd{false, "signal " + std::to_string(WTERMSIG(status))};
  return std::nullopt;  // stopped or continued: still there
}

void terminate_hook(HookProcess& process) {
  // The run leads its own group; fall back to the pid should the group be gone.
  const pid_t pid = static_cast<pid_t>(process.id);
  if (kill(-pid, SIGTERM) != 0) kill(pid, SIGTERM);
}

void kill_hook(HookProcess& process) {
  const pid_t pid = static_cast<pid_t>(process.id);
  if (kill(-pid, SIGKILL) != 0) kill(pid, SIGKILL);
}

namespace {

// Why `path` is no program to run; none when it is one.
std::optional<std::string> file_problem(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return std::string(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return std::string("not a file");
  if (::access(path.c_str(), X_OK) != 0) return std::string(std::strerror(errno));
  return std::nullopt;
}

}  // namespace

std::optional<std::string> hook_program_problem(const std::string& program) {
  if (program.empty()) return std::string("no program named");
  if (program.find('/') != std::string::npos) return file_problem(program);
  // posix_spawnp's search: each PATH entry in turn (an empty one is the
  // current folder); without PATH, the system's default path.
  const char* variable = std::getenv("PATH");
  const std::string path = variable != nullptr ? variable : "/bin:/usr/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string folder = path.substr(start, end == std::string::npos ? end : end - start);
    if (!file_problem((folder.empty() ? "." : folder) + "/" + program)) return std::nullopt;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return std::string("not found in PATH");
}

}  // namespace fuelcard::watch
