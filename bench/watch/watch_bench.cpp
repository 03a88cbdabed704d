// fuelcard-watch under load, measured in one run against the demo shop on
// 127.0.0.1 (a process of its own, so its CPU is not counted):
//
//   cpu   CPU per check of one item at --period 0.2, next to a bare libcurl
//         easy POST of the same bytes in a loop at the same pace (a fresh
//         handle per request, as the watcher's request object makes one;
//         a reused handle is shown too). Start-up is taken out by running
//         the watcher for two counts and dividing the difference.
//   load  1,000 items at --period 1 for --seconds S (60): how late each
//         check reaches the shop against its due time (share within 100 ms),
//         the watcher's CPU in cores, and its resident memory at the first
//         minute and at the end (flat: same at minute 1 and minute 5 with
//         --seconds 300).
//   blocked  1,000 checks a second (--every, every check a change) with
//         stdout a pipe nobody reads and a history file, for --seconds S:
//         the history's lines at 10 s and at the end (they keep coming), the
//         resident memory at 10 s and at the end per check between (flat:
//         stdout's queue is bounded), and how long a SIGTERM then takes.
//
//   watch_bench [cpu] [load] [blocked] [--seconds S]
#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/bare_post.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn(const std::vector<std::string>& args, bool capture_stdout) {
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture_stdout) {
    if (pipe(pipe_fds) != 0) return {};
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  if (capture_stdout) {
    close(pipe_fds[1]);
    child.out = pipe_fds[0];
  }
  return child;
}

// The demo shop with a script, its port read from its first line.
struct Shop {
  Child child;
  int port = 0;
  explicit Shop(const std::string& script) {
    child = spawn({DEMO_SHOP_PATH, "--port", "0", "--script", script}, true);
    std::string line;
    char c;
    while (read(child.out, &c, 1) == 1 && c != '\n') line += c;
    port = std::atoi(line.c_str());
  }
  ~Shop() {
    kill(child.pid, SIGTERM);
    waitpid(child.pid, nullptr, 0);
    close(child.out);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string url(const std::string& path) const { return "http://" + host() + path; }
};

size_t keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// GET on the shop's control endpoint.
std::string fetch(const std::string& url) {
  std::string body;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  return body;
}

double cpu_seconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Runs the watcher to its end; its CPU seconds.
double watcher_cpu(const std::vector<std::string>& args) {
  std::vector<std::string> full = {FUELCARD_WATCH_PATH};
  full.insert(full.end(), args.begin(), args.end());
  const Child child = spawn(full, false);
  int status = 0;
  rusage usage{};
  wait4(child.pid, &status, 0, &usage);
  return cpu_seconds(usage);
}

double self_cpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return cpu_seconds(usage);
}

// CPU seconds of `checks` bare POSTs, one every `period`.
double bare_loop_cpu(const Shop& shop, int checks, std::chrono::milliseconds period, bool reuse) {
  const std::string url = shop.url("/exchangecenter/orderCheckInventory.jhtml");
  const double before = self_cpu();
  CURL* reused = reuse ? curl_easy_init() : nullptr;
  auto due = Clock::now();
  for (int i = 0; i < checks; ++i) {
    std::this_thread::sleep_until(due);
    due += period;
    CURL* easy = reuse ? reused : curl_easy_init();
    fuelcard::bench::bare_inventory_post(easy, url);
    if (!reuse) curl_easy_cleanup(easy);
  }
  if (reused) curl_easy_cleanup(reused);
  return self_cpu() - before;
}

void cpu_benchmark() {
  constexpr int short_count = 5, long_count = 55;
  Shop shop("17");
  const std::vector<std::string> common = {"--host",  shop.host(), "--period", "0.2",
                                           "--quiet", "--format",  "jsonl"};
  auto with_count = [&](int count) {
    auto args = common;
    args.push_back("--count");
    args.push_back(std::to_string(count));
    return args;
  };
  const double short_cpu = watcher_cpu(with_count(short_count));
  const double long_cpu = watcher_cpu(with_count(long_count));
  const double per_check = (long_cpu - short_cpu) / (long_count - short_count);
  const double fresh =
      bare_loop_cpu(shop, long_count - short_count, 200ms, false) / (long_count - short_count);
  const double reused =
      bare_loop_cpu(shop, long_count - short_count, 200ms, true) / (long_count - short_count);
  std::printf("cpu: fuelcard-watch %.1f us per check at --period 0.2 (start-up %.1f ms)\n",
              per_check * 1e6, (short_cpu - short_count * per_check) * 1e3);
  std::printf("cpu: bare libcurl POST, fresh handle %.1f us, reused handle %.1f us\n", fresh * 1e6,
              reused * 1e6);
  std::printf(
      "cpu: ratio watcher / bare fresh-handle POST = %.2fx (target <= 1.5x); "
      "/ reused handle = %.2fx\n",
      per_check / fresh, per_check / reused);
}

long resident_kb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

double process_cpu(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void load_benchmark(int seconds) {
  constexpr int items = 1000;
  constexpr double period_ms = 1000;
  Shop shop("3");
  std::vector<std::string> args = {FUELCARD_WATCH_PATH, "--host",   shop.host(), "--period", "1",
                                   "--quiet",           "--format", "jsonl"};
  for (int i = 0; i < items; ++i) {
    args.push_back("--item");
    args.push_back(std::to_string(1000 + i) + ":" + std::to_string(i));
  }
  const Child watcher = spawn(args, false);
  const auto started = Clock::now();
  long rss_minute_one = -1;
  double cpu_at_ten = 0;
  const auto ten = started + 10s;
  std::this_thread::sleep_until(ten);
  cpu_at_ten = process_cpu(watcher.pid);
  if (seconds >= 60) {
    std::this_thread::sleep_until(started + 60s);
    rss_minute_one = resident_kb(watcher.pid);
  }
  std::this_thread::sleep_until(started + std::chrono::seconds(seconds));
  const long rss_end = resident_kb(watcher.pid);
  const double cpu = process_cpu(watcher.pid) - cpu_at_ten;
  const double cores = cpu / (seconds - 10.0);
  const std::string requests = fetch(shop.url("/demo/requests"));
  kill(watcher.pid, SIGTERM);
  waitpid(watcher.pid, nullptr, 0);

  // Arrival times per item; the watcher spreads item i to i/items of the
  // period after its start, which the first arrival of item 0 stands for.
  std::map<int, std::vector<double>> arrivals;
  std::istringstream lines(requests);
  std::string line;
  while (std::getline(lines, line)) {
    const double ms = std::atof(line.c_str());
    const auto equals = line.rfind('=');
    arrivals[std::atoi(line.c_str() + equals + 1)].push_back(ms);
  }
  if (arrivals[0].empty()) {
    std::printf("load: no requests arrived\n");
    return;
  }
  const double origin = arrivals[0].front();
  long long due = 0, on_time = 0;
  double worst = 0;
  for (const auto& [item, times] : arrivals) {
    const double offset = period_ms * item / items;
    for (const double t : times) {
      const double since = t - origin - offset;
      const double tick = std::floor(since / period_ms + 0.5);
      const double late = since - tick * period_ms;
      ++due;
      if (std::fabs(late) <= 100) ++on_time;
      worst = std::max(worst, late);
    }
  }
  std::printf(
      "load: %d items at --period 1 for %d s: %lld checks, %.2f%% within 100 ms of "
      "their due time (target >= 99%%), latest %.0f ms\n",
      items, seconds, due, 100.0 * static_cast<double>(on_time) / static_cast<double>(due), worst);
  std::printf("load: CPU %.2f cores (target <= 1), %.0f us per check\n", cores,
              cpu / (static_cast<double>(due) * (seconds - 10.0) / seconds) * 1e6);
  if (rss_minute_one > 0) {
    std::printf(
        "load: resident memory %.1f MB at minute 1, %.1f MB at %d s (target <= 64 MB, "
        "end / minute 1 = %.2f)\n",
        rss_minute_one / 1024.0, rss_end / 1024.0, seconds,
        static_cast<double>(rss_end) / static_cast<double>(rss_minute_one));
  } else {
    std::printf("load: resident memory %.1f MB at %d s (target <= 64 MB)\n", rss_end / 1024.0,
                seconds);
  }
}

long long lines_in(const std::string& path) {
  std::ifstream file(path);
  return std::count(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>(), '\n');
}

void blocked_benchmark(int seconds) {
  constexpr int items = 200;  // at --period 0.2: 1,000 checks a second
  std::string script;
  for (int i = 0; i < 20000; ++i) {
    if (i > 0) script += ',';
    script += std::to_string(1 + i % 2);
  }
  Shop shop(script);
  char history_template[] = "/tmp/watch-bench-history-XXXXXX";
  const int history_fd = mkstemp(history_template);
  if (history_fd < 0) return;
  close(history_fd);
  const std::string history = history_template;
  std::vector<std::string> args = {
      FUELCARD_WATCH_PATH, "--host",   shop.host(), "--period",  "0.2",
      "--every",           "--format", "jsonl",     "--history", history};
  for (int i = 0; i < items; ++i) args.push_back("--item=" + std::to_string(1 + i) + ":1");
  int out[2];
  if (pipe(out) != 0) return;
  fcntl(out[1], F_SETPIPE_SZ, 4096);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  if (spawned != 0) return;

  const auto started = Clock::now();
  std::this_thread::sleep_until(started + 10s);
  const long rss_ten = resident_kb(pid);
  const long long lines_ten = lines_in(history);
  std::this_thread::sleep_until(started + std::chrono::seconds(seconds));
  const long rss_end = resident_kb(pid);
  const long long lines_end = lines_in(history);
  const auto signalled = Clock::now();
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  const auto ended =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - signalled);
  close(out[0]);
  std::remove(history.c_str());
  const double checks = static_cast<double>(lines_end - lines_ten);
  std::printf(
      "blocked: stdout unread, %d items at --period 0.2: history %lld lines at 10 s, %lld at "
      "%d s (%.0f a second)\n",
      items, lines_ten, lines_end, seconds, checks / (seconds - 10.0));
  std::printf(
      "blocked: resident memory %.1f MB at 10 s, %.1f MB at %d s: %.3f KB a check (target 0); "
      "SIGTERM took %lld ms (target <= 2000)\n",
      rss_ten / 1024.0, rss_end / 1024.0, seconds,
      checks > 0 ? static_cast<double>(rss_end - rss_ten) / checks : 0.0,
      static_cast<long long>(ended.count()));
}

}  // namespace

int main(int argc, char** argv) {
  bool cpu = false, load = false, blocked = false;
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "cpu") == 0) cpu = true;
    if (std::strcmp(argv[i], "load") == 0) load = true;
    if (std::strcmp(argv[i], "blocked") == 0) blocked = true;
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atoi(argv[++i]);
  }
  if (!cpu && !load && !blocked) cpu = load = blocked = true;
  seconds = std::max(seconds, 20);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (cpu) cpu_benchmark();
  if (load) load_benchmark(seconds);
  if (blocked) blocked_benchmark(seconds);
  curl_global_cleanup();
}
