// Fixtures for tests of the watcher's alerts (Linux): a temporary folder, the
// JSON lines a recorder wrote, and a private session bus (dbus-daemon with
// its own socket) with the recording notification service on it.
// FC_HOOK_RECORDER, FC_NOTIFY_RECORDER and FC_PRIVATE_BUS_CONFIG name the
// programs and the bus configuration (fc_use_alert_fixtures in CMake sets them).
//
// Threading: each object belongs to the test that made it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.h"

extern char** environ;

namespace fuelcard::watch::fixtures {

using watch_tests::TempFolder;

// Every line of `file` parsed as JSON; a missing file gives none.
inline std::vector<nlohmann::json> read_json_lines(const std::string& file) {
  std::vector<nlohmann::json> lines;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty()) lines.push_back(nlohmann::json::parse(line));
  }
  return lines;
}

// Waits until `file` holds at least `count` lines, at most `limit`.
inline bool wait_for_lines(const std::string& file, std::size_t count,
                           std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (read_json_lines(file).size() < count) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A started program whose stdout we read line by line.
class ChildProgram {
 public:
  ChildProgram() = default;
  ChildProgram(const ChildProgram&) = delete;
  ChildProgram& operator=(const ChildProgram&) = delete;
  ~ChildProgram() { end(); }

  // Starts argv[0] with stdout on a pipe (and, with `fd3_is_stdout`, also its
  // descriptor 3, for dbus-daemon's --print-address=3).
  bool start(const std::vector<std::string>& argv, bool fd3_is_stdout = false) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (fd3_is_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], 3);
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    const int r = posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    out_ = out[0];
    if (r != 0) pid_ = 0;
    return r == 0;
  }

  // The next line of its stdout without the line end; "" after `limit` or at
  // the end of its output.
  std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        std::string line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd fd{out_, POLLIN, 0};
      if (left.count() <= 0 || poll(&fd, 1, static_cast<int>(left.count())) <= 0) return "";
      char chunk[256];
      const ssize_t n = read(out_, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void end() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
    if (out_ >= 0) close(out_);
    out_ = -1;
  }

 private:
  pid_t pid_ = 0;
  int out_ = -1;
  std::string buffer_;
};

// dbus-daemon on a socket of its own, ended with the object. address() is
// empty when it could not be started.
class PrivateSessionBus {
 public:
  PrivateSessionBus() {
    if (daemon_.start({"dbus-daemon", "--nofork", "--config-file=" FC_PRIVATE_BUS_CONFIG,
                       "--print-address=3"},
                      true)) {
      address_ = daemon_.read_line();
    }
  }
  const std::string& address() const { return address_; }

  // Starts the recording notification service writing to `record_file`
  // (options: "--markup", "--stuck"); true once it owns its name.
  bool start_notify_recorder(const std::string& record_file,
                             const std::vector<std::string>& options = {}) {
    std::vector<std::string> argv = {FC_NOTIFY_RECORDER, address_, record_file};
    argv.insert(argv.end(), options.begin(), options.end());
    return recorder_.start(argv) && recorder_.read_line() == "ready";
  }

 private:
  ChildProgram daemon_;
  ChildProgram recorder_;
  std::string address_;
};

}  // namespace fuelcard::watch::fixtures
