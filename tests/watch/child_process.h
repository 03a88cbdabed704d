// Test helper: a program started with posix_spawn, its stdout and stderr read
// on a thread of the helper's own, signals sent and its exit code collected;
// and the demo shop on a free port with a script of answers.
//
// Threading: a ChildProcess is used by one test thread; its reader thread
// only fills the captured output, guarded by a mutex.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fuelcard::watch_tests {

class ChildProcess {
 public:
  // Starts program with args; `environment` entries NAME=VALUE replace or add
  // to the inherited environment. With a `stdout_fd`, the program's stdout
  // is that descriptor (a file, a pipe the test holds) instead of a pipe read here.
  ChildProcess(const std::string& program, const std::vector<std::string>& args,
               const std::vector<std::string>& environment = {}, int stdout_fd = -1) {
    int out[2], err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, stdout_fd >= 0 ? stdout_fd : out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    std::vector<std::string> argv_text = {program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      bool replaced = false;
      for (const auto& set : environment) {
        replaced |= entry.substr(0, entry.find('=') + 1) == set.substr(0, set.find('=') + 1);
      }
      if (!replaced) env_text.push_back(entry);
    }
    env_text.insert(env_text.end(), environment.begin(), environment.end());
    std::vector<char*> envp;
    for (auto& entry : env_text) envp.push_back(entry.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data()) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ::close(err[1]);
    reader_ = std::thread([this, out_fd = out[0], err_fd = err[0]] { read_all(out_fd, err_fd); });
  }
  ~ChildProcess() {
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (reader_.joinable()) reader_.join();
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The most resident memory the program had, in KiB; known once it has exited.
  long peak_rss_kb() const { return peak_rss_kb_; }
  pid_t pid() const { return pid_; }
  void signal(int number) { ::kill(pid_, number); }

  // The signal that ended the program; 0 when it exited. Known after wait().
  int end_signal() const { return end_signal_; }

  // The exit code (128 + N for a signal N that ended it).
  int wait() {
    reap(0);
    return exit_code_;
  }

  // True once the program has ended, at most `limit` from now; then wait()
  // gives its exit code at once.
  bool exited_within(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!reap(WNOHANG)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  // Waits until the captured stdout (or stderr) satisfies `ready`, at most `limit`.
  bool wait_for(bool from_stdout, const std::function<bool(const std::string&)>& ready,
                std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      return ready(from_stdout ? out_ : err_) || closed_;
    }) && ready(from_stdout ? out_ : err_);
  }
  std::string out() {
    const std::lock_guard lock(mutex_);
    return out_;
  }
  std::string err() {
    const std::lock_guard lock(mutex_);
    return err_;
  }

 private:
  // Waits for the program's end (without WNOHANG) or looks whether it has
  // ended; true once it has.
  bool reap(int options) {
    if (exited_) return true;
    int status = 0;
    rusage usage{};
    pid_t got;
    while ((got = ::wait4(pid_, &status, options, &usage)) < 0 && errno == EINTR) {
    }
    if (got != pid_) return false;
    exited_ = true;
    peak_rss_kb_ = usage.ru_maxrss;
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    end_signal_ = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    if (reader_.joinable()) reader_.join();
    return true;
  }

  void read_all(int out_fd, int err_fd) {
    pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    int open_count = 2;
    char buffer[65536];
    while (open_count > 0) {
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
        if (got <= 0) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
          --open_count;
          continue;
        }
        const std::lock_guard lock(mutex_);
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(got));
        changed_.notify_all();
      }
    }
    const std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_code_ = -1;
  int end_signal_ = 0;
  long peak_rss_kb_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool closed_ = false;
  std::thread reader_;
};

// Splits text into its lines (without the line ends); a last line without
// its end is kept.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? end : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The lines of a history file that are checks, without the watcher's start
// and stop lines (those begin with their "record").
inline std::vector<std::string> check_lines_of(const std::string& text) {
  std::vector<std::string> checks;
  for (auto& line : lines_of(text)) {
    if (line.rfind("{\"record\":", 0) != 0) checks.push_back(std::move(line));
  }
  return checks;
}

}  // namespace fuelcard::watch_tests
