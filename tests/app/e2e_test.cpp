// The real fuelcard-monitor program on a private Xvfb display: it starts
// centred and queries nothing until 查询 is clicked (a real pointer click
// through xdotool), then POSTs the fixed form once a second with the fixed
// headers; a close while a slow request is in flight ends it at once with
// exit code 0; after an answer with a 1 MB figure it keeps answering the
// window manager's pings, keeps appending and closes within a second.
// Without a display, or with a shop host that is not plain, it ends with one
// line on stderr and exit code 255.
//
// No window manager runs, so the window has no frame: its outer size is its
// client size, and the close is sent as a manager's close box sends it
// (WM_DELETE_WINDOW).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support/recording_server.h"

// Xlib last: its macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

extern char** environ;

namespace fuelcard {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test_support::RecordedRequest;
using test_support::RecordingServer;
using test_support::Reply;

// A child process with its stderr (and optionally stdout) read through pipes.
class Child {
 public:
  Child(std::vector<std::string> args, const std::vector<std::string>& environment_changes,
        bool capture_stdout = false) {
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      const std::string name = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const std::string& change : environment_changes) {
        replaced = replaced || change.substr(0, change.find('=')) == name;
      }
      if (!replaced) environment.push_back(entry);
    }
    for (const std::string& change : environment_changes) {
      if (change.find('=') != std::string::npos)
        environment.push_back(change);  // "NAME" alone unsets
    }
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (std::string& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);

    int err[2], out[2] = {-1, -1};
    if (::pipe2(err, O_CLOEXEC) != 0 || (capture_stdout && ::pipe2(out, O_CLOEXEC) != 0)) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    if (capture_stdout) posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(err[1]);
    stderr_fd_ = err[0];
    if (capture_stdout) {
      ::close(out[1]);
      stdout_fd_ = out[0];
    }
  }
  ~Child() {
    if (pid_ > 0 && !exit_code_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (stderr_fd_ >= 0) ::close(stderr_fd_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }

  // The exit code once the process has ended within the limit (255 for -1),
  // nothing when it still runs. A death by signal gives 128 + the signal.
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    while (!exit_code_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      } else if (Clock::now() > end) {
        return std::nullopt;
      } else {
        std::this_thread::sleep_for(10ms);
      }
    }
    return exit_code_;
  }

  // Everything the process wrote on stderr (call after it has ended).
  std::string read_stderr() { return read_all(stderr_fd_); }

  // One line from stdout, waiting up to the limit.
  std::string read_stdout_line(std::chrono::milliseconds limit) {
    std::string line;
    pollfd p{stdout_fd_, POLLIN, 0};
    char c;
    while (::poll(&p, 1, static_cast<int>(limit.count())) > 0 && ::read(stdout_fd_, &c, 1) == 1 &&
           c != '\n') {
      line += c;
    }
    return line;
  }

 private:
  static std::string read_all(int fd) {
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0)
      text.append(buffer, static_cast<std::size_t>(n));
    return text;
  }

  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<int> exit_code_;
};

// A private Xvfb display on a free number, 1024x768.
class VirtualDisplay {
 public:
  VirtualDisplay()
      : server_({"Xvfb", "-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"}, {},
                true) {
    const std::string number = server_.read_stdout_line(20s);
    if (number.empty()) return;
    name_ = ":" + number;
    display_ = XOpenDisplay(name_.c_str());
  }
  ~VirtualDisplay() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  bool ready() const { return display_ != nullptr; }
  const std::string& name() const { return name_; }
  Display* x() const { return display_; }

  // The viewable top-level window of a process (by _NET_WM_PID), waiting up to the limit.
  Window window_of(pid_t pid, std::chrono::milliseconds limit) const {
    const auto end = Clock::now() + limit;
    const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
    do {
      Window root_return, parent, *children = nullptr;
      unsigned count = 0;
      XQueryTree(display_, DefaultRootWindow(display_), &root_return, &parent, &children, &count);
      Window found = 0;
      for (unsigned i = 0; i < count && found == 0; ++i) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type,
                               &format, &items, &after, &data) == Success &&
            data != nullptr && items == 1 &&
            static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid) {
          XWindowAttributes attributes;
          if (XGetWindowAttributes(display_, children[i], &attributes) &&
              attributes.map_state == IsViewable) {
            found = children[i];
          }
        }
        if (data != nullptr) XFree(data);
      }
      if (children != nullptr) XFree(children);
      if (found != 0) return found;
      std::this_thread::sleep_for(50ms);
    } while (Clock::now() < end);
    return 0;
  }

  // What a window manager's close box does: ask the client to close the window.
  void request_close(Window window) const {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
  }

  // What a window manager's liveness check does: send _NET_WM_PING and wait
  // for the client's answer on the root window. Whether it came within the limit.
  bool answers_ping(Window window, std::chrono::milliseconds limit) {
    const Window root = DefaultRootWindow(display_);
    XSelectInput(display_, root, StructureNotifyMask);  // where the answer is sent
    const Atom protocols = XInternAtom(display_, "WM_PROTOCOLS", False);
    const Atom ping = XInternAtom(display_, "_NET_WM_PING", False);
    const long stamp = ++pings_;
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = protocols;
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(ping);
    event.xclient.data.l[1] = stamp;
    event.xclient.data.l[2] = static_cast<long>(window);
    XSendEvent(display_, window, False, NoEventMask, &event);
    XFlush(display_);
    const auto end = Clock::now() + limit;
    do {
      while (XPending(display_) > 0) {
        XEvent reply;
        XNextEvent(display_, &reply);
        if (reply.type == ClientMessage && reply.xclient.message_type == protocols &&
            reply.xclient.data.l[0] == static_cast<long>(ping) && reply.xclient.data.l[1] == stamp)
          return true;
      }
      pollfd connection{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&connection, 1, 10);
    } while (Clock::now() < end);
    return false;
  }

  // A real pointer click at a point of the window's client area.
  bool click(Window window, int x, int y) const {
    Child xdotool({"xdotool", "mousemove", "--sync", "--window", std::to_string(window),
                   std::to_string(x), std::to_string(y), "click", "1"},
                  {"DISPLAY=" + name_});
    return xdotool.wait_exit(10s) == 0;
  }

 private:
  Child server_;
  std::string name_;
  Display* display_ = nullptr;
  long pings_ = 0;
};

constexpr int button_centre_x = 144 + 48 / 2;
constexpr int button_centre_y = 24 + 24 / 2;

std::vector<std::string> monitor_environment(const std::string& display, const std::string& host) {
  return {"DISPLAY=" + display, "QT_QPA_PLATFORM=xcb", "WAYLAND_DISPLAY",
          "FUELCARD_SHOP_HOST=" + host};
}

TEST(EndToEnd, ClickStartsOneQueryASecondWithTheFixedHeaders) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ready());
  RecordingServer shop([](const RecordedRequest&) {
    return Reply{200, R"({"success":true,"invent":12,"productId":1})"};
  });
  Child monitor({MONITOR_PATH}, monitor_environment(display.name(), shop.host()));
  const Window window = display.window_of(monitor.pid(), 20s);
  ASSERT_NE(window, 0u);

  // Centred on the 1024x768 screen, 201x250 (no frame without a manager).
  XWindowAttributes attributes;
  XGetWindowAttributes(display.x(), window, &attributes);
  EXPECT_EQ(attributes.width, 201);
  EXPECT_EQ(attributes.height, 250);
  Window child;
  int x = 0, y = 0;
  XTranslateCoordinates(display.x(), window, DefaultRootWindow(display.x()), 0, 0, &x, &y, &child);
  EXPECT_EQ(x, (1024 - 201) / 2);
  EXPECT_EQ(y, (768 - 250) / 2);

  // An empty title, also as the window manager would read it.
  for (const char* property : {"_NET_WM_NAME", "WM_NAME"}) {
    Atom type;
    int format;
    unsigned long items = 1, after = 0;
    unsigned char* data = nullptr;
    XGetWindowProperty(display.x(), window, XInternAtom(display.x(), property, False), 0, 64, False,
                       AnyPropertyType, &type, &format, &items, &after, &data);
    EXPECT_EQ(items, 0u) << property << ": "
                         << (data != nullptr ? reinterpret_cast<char*>(data) : "");
    if (data != nullptr) XFree(data);
  }

  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(shop.count(), 0u) << "no query before the click";

  ASSERT_TRUE(display.click(window, button_centre_x, button_centre_y));
  const auto clicked = Clock::now();
  const auto end = clicked + 8s;
  while (shop.count() < 3 && Clock::now() < end) std::this_thread::sleep_for(20ms);
  const std::vector<RecordedRequest> seen = shop.requests();
  ASSERT_GE(seen.size(), 3u);
  EXPECT_GE(seen[0].arrived - clicked, 700ms);
  EXPECT_LE(seen[0].arrived - clicked, 1600ms);
  for (int i = 1; i < 3; ++i) {
    EXPECT_GE(seen[i].arrived - seen[i - 1].arrived, 700ms);
    EXPECT_LE(seen[i].arrived - seen[i - 1].arrived, 1300ms);
  }

  const std::string url = "http://" + shop.host() + "/exchangecenter/orderCheckInventory.jhtml";
  const std::vector<std::string> expected = {
      "http: //" + shop.host() + "/exchangecenter/orderCheckInventory.jhtml",
      "Accept: */*",
      "Referer: " + url,
      "Accept-Language: zh-cn",
      "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)",
      "Content-Type: application/x-www-form-urlencoded",
  };
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const RecordedRequest& request = seen[i];
    EXPECT_EQ(request.request_line, "POST /exchangecenter/orderCheckInventory.jhtml HTTP/1.1");
    EXPECT_EQ(request.body, "productId=1000000000005053&inventoryId=1000000019150234");
    // Our headers in order; besides them only what HTTP itself needs.
    std::vector<std::string> ours;
    for (const std::string& line : request.header_lines) {
      const std::string name = line.substr(0, line.find(':'));
      if (strcasecmp(name.c_str(), "Host") == 0 ||
          strcasecmp(name.c_str(), "Content-Length") == 0) {
        continue;
      }
      ours.push_back(line);
    }
    EXPECT_EQ(ours, expected);
    EXPECT_EQ(request.header("Host"), shop.host());
  }

  display.request_close(window);
  EXPECT_EQ(monitor.wait_exit(5s), 0);
}

TEST(EndToEnd, CloseDuringASlowRequestEndsAtOnceWithExitCodeZero) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ready());
  RecordingServer shop([](const RecordedRequest&) {
    return Reply{200, R"({"invent":3,"a":1})", 5000ms};
  });
  Child monitor({MONITOR_PATH}, monitor_environment(display.name(), shop.host()));
  const Window window = display.window_of(monitor.pid(), 20s);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(display.click(window, button_centre_x, button_centre_y));
  const auto end = Clock::now() + 5s;
  while (shop.count() < 1 && Clock::now() < end) std::this_thread::sleep_for(20ms);
  ASSERT_GE(shop.count(), 1u) << "a request is in flight";

  const auto closed = Clock::now();
  display.request_close(window);
  EXPECT_EQ(monitor.wait_exit(10s), 0);
  EXPECT_LT(Clock::now() - closed, 2s) << "the request in flight is not waited for";
  EXPECT_EQ(monitor.read_stderr().find("rror"), std::string::npos);
}

// Threads of a process that carry the process's own name (/proc): the main
// thread and the workers, not the threads Qt names (its event reader, its
// painting pool).
int unnamed_thread_count(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::string name;
  std::ifstream(tasks + "/" + std::to_string(pid) + "/comm") >> name;
  int count = 0;
  for (const auto& task : std::filesystem::directory_iterator(tasks)) {
    std::string task_name;
    std::ifstream(task.path() / "comm") >> task_name;
    if (task_name == name) ++count;
  }
  return count;
}

// How long the window may take to answer and to close after the long line:
// a second in an optimised build, more where the build itself is slow.
#ifdef FUELCARD_SLOW_BUILD
constexpr auto long_line_answer_limit = 8s;
#else
constexpr auto long_line_answer_limit = 1s;
#endif

TEST(EndToEnd, AMegabyteFigureLeavesTheWindowAnsweringAndClosable) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ready());
  std::string figure(1'000'000, '0');
  for (std::size_t i = 0; i < figure.size(); ++i) figure[i] = static_cast<char>('0' + i % 10);
  const std::string long_answer = R"({"invent":)" + figure + ",}";
  std::atomic<int> answers{0};
  RecordingServer shop([&](const RecordedRequest&) {
    return Reply{200, answers++ == 0 ? long_answer : std::string(R"({"invent":7,})")};
  });
  Child monitor({MONITOR_PATH}, monitor_environment(display.name(), shop.host()));
  const Window window = display.window_of(monitor.pid(), 20s);
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(display.answers_ping(window, 5s));
  ASSERT_TRUE(display.click(window, button_centre_x, button_centre_y));
  auto end = Clock::now() + 5s;
  while (shop.count() < 1 && Clock::now() < end) std::this_thread::sleep_for(10ms);
  ASSERT_GE(shop.count(), 1u) << "the long figure is asked for";

  // From the long answer on, every ping is answered in time.
  for (int i = 0; i < 16; ++i) {
    EXPECT_TRUE(display.answers_ping(window, long_line_answer_limit)) << "ping " << i;
    std::this_thread::sleep_for(200ms);
  }
  end = Clock::now() + 5s;
  while (shop.count() < 6 && Clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_GE(shop.count(), 6u) << "the timer ticks on";
  // Every worker ends only once its line is in the box: the lines after the
  // long one were appended, so no worker is left waiting.
  EXPECT_LE(unnamed_thread_count(monitor.pid()), 2) << "the main thread and one worker at most";

  display.request_close(window);
  EXPECT_EQ(monitor.wait_exit(long_line_answer_limit), 0) << "closes in time";
}

// The one stderr line of a refused start, or a note of what else came.
std::string only_line(const std::string& text) {
  if (text.empty() || text.back() != '\n' || text.find('\n') != text.size() - 1) {
    return "not one line: [" + text + "]";
  }
  return text;
}

TEST(EndToEnd, NoDisplayGivesOneLineAndExitCode255) {
  Child monitor({MONITOR_PATH}, {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM=xcb"});
  EXPECT_EQ(monitor.wait_exit(20s), 255);
  const std::string line = only_line(monitor.read_stderr());
  EXPECT_NE(line.find("window"), std::string::npos) << line;
}

TEST(EndToEnd, HostThatIsNotPlainIsRefusedBeforeAnyWindow) {
  VirtualDisplay display;
  ASSERT_TRUE(display.ready());
  for (const char* host : {"shop.example/evil?x=", "", "user@127.0.0.1:1"}) {
    SCOPED_TRACE(host);
    Child monitor({MONITOR_PATH}, monitor_environment(display.name(), host));
    EXPECT_EQ(monitor.wait_exit(20s), 255);
    const std::string line = only_line(monitor.read_stderr());
    EXPECT_NE(line.find("FUELCARD_SHOP_HOST"), std::string::npos) << line;
    EXPECT_EQ(display.window_of(monitor.pid(), 0ms), 0u);
  }
}

}  // namespace
}  // namespace fuelcard
