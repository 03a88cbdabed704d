// Real programs for the check tests, each on 127.0.0.1 at a free port: the
// demo shop (plain or TLS), a throwaway CA and certificate made with the
// openssl command, and Debian's tinyproxy and microsocks with config files
// of their own. Each program writes its output to a file in the test's own
// folder; the helpers wait for the event (a port line, an open port, a log
// line), never for a fixed time.
//
// Threading: each object belongs to the test that made it.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_support/recording_server.h"

extern char** environ;

namespace fuelcard::monitor_tests {

using Clock = std::chrono::steady_clock;

// Long enough for a loaded machine; only a failing test waits this long.
inline constexpr std::chrono::seconds event_limit{20};

// Polls `ready` until it holds or event_limit has passed.
inline bool wait_until(const std::function<bool()>& ready) {
  const auto deadline = Clock::now() + event_limit;
  while (!ready()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

inline std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A folder of its own for one test, removed at the end.
class TestFolder {
 public:
  TestFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "fc-check-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TestFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A program started with posix_spawn, stdout and stderr into one file,
// killed and reaped at the end.
class Program {
 public:
  Program(const std::string& program, const std::vector<std::string>& args,
          const std::filesystem::path& output) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<std::string> text = {program};
    text.insert(text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& arg : text) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
    }
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  bool started() const { return pid_ > 0; }
  // Waits for the exit; its code, or -1 after a signal.
  int wait() {
    int status = 0;
    if (pid_ <= 0 || ::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

 private:
  pid_t pid_ = -1;
};

// Runs a program to its end; true when it exits 0.
inline bool run_program(const std::string& program, const std::vector<std::string>& args,
                        const std::filesystem::path& output) {
  Program run(program, args, output);
  return run.started() && run.wait() == 0;
}

inline bool port_is_open(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool open = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return open;
}

// The demo shop on a free port; with a certificate and key it speaks TLS.
class DemoShopProcess {
 public:
  DemoShopProcess(const TestFolder& folder, std::vector<std::string> args)
      : output_(folder / ("shop-" + std::to_string(++count()) + ".out")) {
    args.insert(args.begin(), {"--port", "0"});
    program_ = std::make_unique<Program>(DEMO_SHOP_PATH, args, output_);
    wait_until([&] { return file_text(output_).find('\n') != std::string::npos; });
    port_ = std::atoi(file_text(output_).c_str());
  }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  static int& count() {
    static int made = 0;
    return made;
  }
  std::filesystem::path output_;
  std::unique_ptr<Program> program_;
  int port_ = 0;
};

// A CA and a certificate it signed for `names` (127.0.0.1 and localhost),
// made with the openssl command in the folder: ca.pem, shop.pem, shop.key.
inline bool make_certificates(const TestFolder& folder, const std::string& prefix = "",
                              const std::string& names = "IP:127.0.0.1,DNS:localhost") {
  const auto at = [&](const std::string& name) { return (folder / (prefix + name)).string(); };
  const auto log = folder / (prefix + "openssl.out");
  write_file(folder / (prefix + "shop.ext"),
             "subjectAltName=" + names + "\nbasicConstraints=CA:FALSE\n");
  return run_program("openssl",
                     {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                      "-nodes", "-days", "2", "-subj", "/CN=fuelcard test CA", "-keyout",
                      at("ca.key"), "-out", at("ca.pem")},
                     log) &&
         run_program("openssl",
                     {"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                      "-subj", "/CN=127.0.0.1", "-keyout", at("shop.key"), "-out", at("shop.csr")},
                     log) &&
         run_program(
             "openssl",
             {"x509", "-req", "-in", at("shop.csr"), "-CA", at("ca.pem"), "-CAkey", at("ca.key"),
              "-CAcreateserial", "-days", "2", "-extfile", at("shop.ext"), "-out", at("shop.pem")},
             log);
}

// A free port for a program that cannot pick one itself.
inline int free_port() { return test_support::refusing_port(); }

// tinyproxy on 127.0.0.1 with Basic credentials user:secret, logging each
// connection to its log file.
class TinyProxy {
 public:
  explicit TinyProxy(const TestFolder& folder) : log_(folder / "tinyproxy.log") {
    port_ = free_port();
    const auto config = folder / "tinyproxy.conf";
    write_file(config, "Port " + std::to_string(port_) +
                           "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nLogLevel Connect\n"
                           "LogFile \"" +
                           log_.string() +
                           "\"\nAllow 127.0.0.1\n"
                           "BasicAuth user secret\nDisableViaHeader Yes\n");
    program_ = std::make_unique<Program>("tinyproxy",
                                         std::vector<std::string>{"-d", "-c", config.string()},
                                         folder / "tinyproxy.out");
    ready_ = wait_until([&] { return port_is_open(port_); });
  }
  bool ready() const { return ready_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string log() const { return file_text(log_); }

 private:
  std::filesystem::path log_;
  int port_ = 0;
  std::unique_ptr<Program> program_;
  bool ready_ = false;
};

// microsocks on 127.0.0.1 with user and password user:secret; it reports
// each connection it makes on its output.
class MicroSocks {
 public:
  explicit MicroSocks(const TestFolder& folder) : output_(folder / "microsocks.out") {
    port_ = free_port();
    program_ = std::make_unique<Program>(
        "microsocks",
        std::vector<std::string>{"-i", "127.0.0.1", "-p", std::to_string(port_), "-u", "user", "-P",
                                 "secret"},
        output_);
    ready_ = wait_until([&] { return port_is_open(port_); });
  }
  bool ready() const { return ready_; }
  std::string url(const std::string& scheme) const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }
  std::string log() const { return file_text(output_); }

 private:
  std::filesystem::path output_;
  int port_ = 0;
  std::unique_ptr<Program> program_;
  bool ready_ = false;
};

}  // namespace fuelcard::monitor_tests
