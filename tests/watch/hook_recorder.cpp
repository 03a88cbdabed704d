// hook_recorder: an --on-change program for tests. Each run appends one JSON
// line to the file named by HOOK_RECORDER_FILE, in one write:
//   {"argv": [ITEM, FIGURE, PREVIOUS, OUTCOME], "env": {"FUELCARD_...": ...},
//    "fds": [open descriptors], "blocked_signals": "<SigBlk mask>", "pid": N}
// JSON keeps newlines and every other byte of the values as plain data.
// Optional behaviour, all from the environment:
//   HOOK_RECORDER_GATE=PATH       after recording, wait until PATH exists
//   HOOK_RECORDER_SLEEP_MS=N      then sleep N ms
//   HOOK_RECORDER_IGNORE_TERM=1   ignore SIGTERM (to be killed)
//   HOOK_RECORDER_EXIT=N          exit with status N
//   HOOK_RECORDER_WHEN_FIGURE=F   gate, sleep and SIGTERM only in runs whose
//                                 FIGURE argument is F
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>

extern char** environ;

namespace {

nlohmann::json open_descriptors() {
  nlohmann::json fds = nlohmann::json::array();
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != dirfd(dir)) fds.push_back(fd);
  }
  closedir(dir);
  return fds;
}

std::string blocked_signals() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("SigBlk:", 0) == 0) return line.substr(line.find_first_not_of(" \t", 7));
  }
  return "";
}

const char* setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  const char* file = setting("HOOK_RECORDER_FILE");
  if (file == nullptr) return 100;
  const char* when = setting("HOOK_RECORDER_WHEN_FIGURE");
  const bool slow = when == nullptr || (argc > 2 && std::string_view(argv[2]) == when);
  if (slow && setting("HOOK_RECORDER_IGNORE_TERM") != nullptr) signal(SIGTERM, SIG_IGN);

  nlohmann::json record;
  record["fds"] = open_descriptors();
  record["blocked_signals"] = blocked_signals();
  record["pid"] = getpid();
  record["argv"] = nlohmann::json::array();
  for (int i = 1; i < argc; ++i) record["argv"].push_back(argv[i]);
  record["env"] = nlohmann::json::object();
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text = *entry;
    const auto equals = text.find('=');
    if (text.rfind("FUELCARD_", 0) == 0 && equals != std::string_view::npos) {
      record["env"][std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
  }

  const std::string line =
      record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    return 101;
  }
  close(fd);

  const char* gate = setting("HOOK_RECORDER_GATE");
  if (slow && gate != nullptr) {
    // Bounded, so that a failed test leaves no program behind for long.
    for (int i = 0; i < 12'000 && !std::filesystem::exists(gate); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (const char* ms = setting("HOOK_RECORDER_SLEEP_MS"); slow && ms != nullptr) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms)));
  }
  const char* code = setting("HOOK_RECORDER_EXIT");
  return code != nullptr ? std::atoi(code) : 0;
}
