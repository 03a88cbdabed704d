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
//   load-https  the load above over HTTPS (a throwaway CA and certificate
//         made with openssl), kept connections, next to the same with
//         --fresh-connection (a handshake a check) from the same run, and
//         kept connections trusting the test CA among a system's worth of
//         others; --seconds 300 shows memory from minute 1 to minute 5.
//   load-serve  the load above with --serve, 16 clients reading /events and
//         one reading /api/v1/state 200 times a second: timeliness, CPU
//         against the same without --serve (run at the same time, each
//         watcher on processors of its own, where there are 8 or more),
//         memory, the state's p99 and the p99 from a check's arrival at the
//         shop to its event on a stream.
//
//   watch_bench [cpu] [load] [blocked] [load-https] [load-serve] [--seconds S]
#include <curl/curl.h>
#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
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
  int err = -1;
};

Child spawn(const std::vector<std::string>& args, bool capture_stdout,
            bool capture_stderr = false) {
  int pipe_fds[2] = {-1, -1};
  int err_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (capture_stdout) {
    if (pipe(pipe_fds) != 0) return {};
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (capture_stderr) {
    if (pipe(err_fds) != 0) return {};
    posix_spawn_file_actions_adddup2(&actions, err_fds[1], 2);
    posix_spawn_file_actions_addclose(&actions, err_fds[0]);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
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
  if (capture_stderr) {
    close(err_fds[1]);
    child.err = err_fds[0];
  }
  return child;
}

// The processors a watcher runs on; none: wherever the bench runs.
using Cores = std::optional<cpu_set_t>;

// spawn() with the child on `cores`: a child takes the affinity of the
// thread that starts it, and so do the threads it starts.
Child spawn_on(const Cores& cores, const std::vector<std::string>& args, bool capture_stdout,
               bool capture_stderr) {
  if (!cores) return spawn(args, capture_stdout, capture_stderr);
  cpu_set_t before;
  sched_getaffinity(0, sizeof before, &before);
  sched_setaffinity(0, sizeof *cores, &*cores);
  const Child child = spawn(args, capture_stdout, capture_stderr);
  sched_setaffinity(0, sizeof before, &before);
  return child;
}

std::string first_line(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

// The demo shop with a script, its port read from its first line.
struct Shop {
  Child child;
  int port = 0;
  std::string scheme = "http";
  std::string cacert;  // for the control endpoints over HTTPS
  explicit Shop(const std::string& script, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {DEMO_SHOP_PATH, "--port", "0", "--script", script};
    args.insert(args.end(), extra.begin(), extra.end());
    child = spawn(args, true);
    port = std::atoi(first_line(child.out).c_str());
  }
  ~Shop() {
    kill(child.pid, SIGTERM);
    waitpid(child.pid, nullptr, 0);
    close(child.out);
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port); }
  std::string url(const std::string& path) const { return scheme + "://" + host() + path; }
};

size_t keep(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// GET on the shop's control endpoint.
std::string fetch(const std::string& url, const std::string& cacert = {}) {
  std::string body;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  if (!cacert.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, cacert.c_str());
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
  // A kept connection holds a shop thread: one each and some to spare.
  Shop shop("3", {"--threads", "1100"});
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

// Arrival times at the shop per item (ms since the shop started), from
// /demo/requests; the inventory id is the item's index.
std::map<int, std::vector<double>> arrivals_of(const std::string& requests) {
  std::map<int, std::vector<double>> arrivals;
  std::istringstream lines(requests);
  std::string line;
  while (std::getline(lines, line)) {
    const auto equals = line.rfind('=');
    if (equals == std::string::npos) continue;
    arrivals[std::atoi(line.c_str() + equals + 1)].push_back(std::atof(line.c_str()));
  }
  return arrivals;
}

double percentile(std::vector<double> values, double share) {
  if (values.empty()) return 0;
  const auto at = static_cast<std::size_t>(share * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(at), values.end());
  return values[at];
}

struct Timeliness {
  long long checks = 0;
  double on_time_share = 0;
  double latest_ms = 0;
  double p99_late_ms = 0;
};

// As in load, item i is due i/items of the period after item 0; item 0's
// beat is taken from its earliest check on it, as its first one waits for a
// handshake among a thousand.
Timeliness timeliness_of(const std::map<int, std::vector<double>>& arrivals, int items) {
  constexpr double period_ms = 1000;
  Timeliness result;
  const auto first = arrivals.find(0);
  if (first == arrivals.end() || first->second.empty()) return result;
  double origin = first->second.front();
  for (const double t : first->second)
    origin =
        std::min(origin, t - std::floor((t - first->second.front()) / period_ms + 0.5) * period_ms);
  std::vector<double> lates;
  long long on_time = 0;
  for (const auto& [item, times] : arrivals) {
    const double offset = period_ms * item / items;
    for (const double t : times) {
      const double since = t - origin - offset;
      const double late = since - std::floor(since / period_ms + 0.5) * period_ms;
      ++result.checks;
      if (std::fabs(late) <= 100) ++on_time;
      result.latest_ms = std::max(result.latest_ms, late);
      lates.push_back(late);
    }
  }
  result.p99_late_ms = percentile(lates, 0.99);
  result.on_time_share = 100.0 * static_cast<double>(on_time) / static_cast<double>(result.checks);
  return result;
}

double ms_since(Clock::time_point origin, Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(t - origin).count();
}

struct LoadRun {
  Timeliness timeliness;
  double cores = 0;
  long rss_ten = -1, rss_minute_one = -1, rss_end = -1;
  std::map<int, std::vector<double>> arrivals;
};

// 1,000 items at --period 1 against `shop` for `seconds`, with `extra`
// arguments; `during` runs beside the watcher once its stderr's first line
// (when `read_first_line`) is in, and is told to stop by `stop`.
template <typename During>
LoadRun run_load(const Shop& shop, const std::string& host, std::vector<std::string> extra,
                 int seconds, bool read_first_line, std::atomic<bool>& stop, During during,
                 const Cores& cores = std::nullopt) {
  constexpr int items = 1000;
  std::vector<std::string> args = {FUELCARD_WATCH_PATH, "--host",   host,   "--period", "1",
                                   "--quiet",           "--format", "jsonl"};
  args.insert(args.end(), extra.begin(), extra.end());
  for (int i = 0; i < items; ++i) {
    args.push_back("--item");
    args.push_back(std::to_string(1000 + i) + ":" + std::to_string(i));
  }
  const Child watcher = spawn_on(cores, args, false, read_first_line);
  const auto started = Clock::now();
  std::thread side;
  std::thread drain;
  if (read_first_line) {
    const std::string line = first_line(watcher.err);
    // Nobody else reads its stderr; a full pipe must not hold it up.
    drain = std::thread([fd = watcher.err] {
      char buffer[4096];
      while (read(fd, buffer, sizeof buffer) > 0) {
      }
    });
    side = std::thread([&during, line] { during(line); });
  }
  LoadRun run;
  std::this_thread::sleep_until(started + 10s);
  const double cpu_at_ten = process_cpu(watcher.pid);
  run.rss_ten = resident_kb(watcher.pid);
  if (seconds >= 60) {
    std::this_thread::sleep_until(started + 60s);
    run.rss_minute_one = resident_kb(watcher.pid);
  }
  std::this_thread::sleep_until(started + std::chrono::seconds(seconds));
  run.rss_end = resident_kb(watcher.pid);
  run.cores = (process_cpu(watcher.pid) - cpu_at_ten) / (seconds - 10.0);
  stop = true;
  if (side.joinable()) side.join();
  run.arrivals = arrivals_of(fetch(shop.url("/demo/requests"), shop.cacert));
  kill(watcher.pid, SIGTERM);
  waitpid(watcher.pid, nullptr, 0);
  if (drain.joinable()) drain.join();
  if (watcher.err >= 0) close(watcher.err);
  run.timeliness = timeliness_of(run.arrivals, items);
  return run;
}

LoadRun run_load(const Shop& shop, const std::string& host, std::vector<std::string> extra,
                 int seconds, const Cores& cores = std::nullopt) {
  std::atomic<bool> stop{false};
  return run_load(
      shop, host, std::move(extra), seconds, false, stop, [](const std::string&) {}, cores);
}

struct TempDir {
  std::string path;
  TempDir() {
    char name[] = "/tmp/watch-bench-tls-XXXXXX";
    if (mkdtemp(name) != nullptr) path = name;
  }
  ~TempDir() {
    if (!path.empty()) std::system(("rm -rf '" + path + "'").c_str());
  }
};

// A CA and a server certificate for 127.0.0.1 signed by it, both thrown away.
bool make_certificates(const std::string& dir) {
  const std::string quiet = " >/dev/null 2>&1";
  const std::string ca =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=watch-bench-ca -keyout '" + dir +
      "/ca.key' -out '" + dir + "/ca.pem'" + quiet;
  const std::string server =
      "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:FALSE -CA '" +
      dir + "/ca.pem' -CAkey '" + dir + "/ca.key' -keyout '" + dir + "/server.key' -out '" + dir +
      "/server.pem'" + quiet;
  return std::system(ca.c_str()) == 0 && std::system(server.c_str()) == 0;
}

void print_rss(const char* mode, const char* label, const LoadRun& run, int seconds) {
  if (run.rss_minute_one < 0) {
    std::printf("%s: %s resident memory %.1f MB at 10 s, %.1f MB at %d s (target <= 96 MB)\n", mode,
                label, run.rss_ten / 1024.0, run.rss_end / 1024.0, seconds);
    return;
  }
  std::printf(
      "%s: %s resident memory %.1f MB at minute 1, %.1f MB at %d s (target <= 96 MB, "
      "end / minute 1 = %.2f)\n",
      mode, label, run.rss_minute_one / 1024.0, run.rss_end / 1024.0, seconds,
      static_cast<double>(run.rss_end) / static_cast<double>(run.rss_minute_one));
}

void load_https_benchmark(int seconds) {
  const TempDir dir;
  if (dir.path.empty() || !make_certificates(dir.path)) {
    std::printf("load-https: could not make the certificates with openssl\n");
    return;
  }
  const std::string ca = dir.path + "/ca.pem";
  // The test CA among as many as a system holds: what a real shop's checks
  // trust, where each connection loading its own copy would show at once.
  const std::string system_sized_ca = dir.path + "/system-and-test-ca.pem";
  {
    std::ofstream out(system_sized_ca, std::ios::binary);
    out << std::ifstream("/etc/ssl/certs/ca-certificates.crt", std::ios::binary).rdbuf();
    out << std::ifstream(ca, std::ios::binary).rdbuf();
  }
  auto run = [&](const std::string& trusted, const std::vector<std::string>& extra) {
    // A kept connection holds a shop thread: one each and some to spare.
    Shop shop("3", {"--tls", dir.path + "/server.pem", dir.path + "/server.key", "--threads",
                    "1100", "--keep-requests", "10000000"});
    shop.scheme = "https";
    shop.cacert = ca;
    std::vector<std::string> args = {"--cacert", trusted};
    args.insert(args.end(), extra.begin(), extra.end());
    return run_load(shop, "https://" + shop.host(), args, seconds);
  };
  const LoadRun kept = run(ca, {});
  const LoadRun fresh = run(ca, {"--fresh-connection"});
  const LoadRun system_kept = run(system_sized_ca, {});
  if (kept.timeliness.checks == 0 || fresh.timeliness.checks == 0 ||
      system_kept.timeliness.checks == 0) {
    std::printf("load-https: no requests arrived\n");
    return;
  }
  print_rss("load-https", "kept, system-sized CA file", system_kept, seconds);
  std::printf(
      "load-https: ratio system-sized CA file / one-certificate CA file, kept: memory "
      "at the end %.2fx\n",
      static_cast<double>(system_kept.rss_end) / static_cast<double>(kept.rss_end));
  for (const auto& [label, r] : {std::pair{"kept", &kept}, std::pair{"fresh", &fresh}}) {
    std::printf(
        "load-https: %s connections, 1000 items at --period 1 for %d s: %lld checks, "
        "%.2f%% within 100 ms (target >= 99%%), p99 %.0f ms late, latest %.0f ms, "
        "CPU %.2f cores (target <= 1)\n",
        label, seconds, r->timeliness.checks, r->timeliness.on_time_share,
        r->timeliness.p99_late_ms, r->timeliness.latest_ms, r->cores);
    print_rss("load-https", label, *r, seconds);
  }
  std::printf(
      "load-https: ratio fresh / kept: CPU %.2fx, memory at the end %.2fx, on time "
      "%.3fx\n",
      fresh.cores / kept.cores,
      static_cast<double>(fresh.rss_end) / static_cast<double>(kept.rss_end),
      fresh.timeliness.on_time_share / kept.timeliness.on_time_share);
}

struct SseClient {
  std::atomic<bool>* stop = nullptr;
  Clock::time_point origin;
  std::string pending;
  std::vector<std::pair<int, double>> checks;  // item index, ms since origin
};

// Splits the stream into its events; a check's time is when its bytes came.
size_t take_events(char* data, size_t size, size_t count, void* user) {
  auto& client = *static_cast<SseClient*>(user);
  if (*client.stop) return 0;
  const double now = ms_since(client.origin, Clock::now());
  client.pending.append(data, size * count);
  const std::string_view pending = client.pending;
  std::size_t start = 0;
  for (std::size_t end; (end = pending.find("\n\n", start)) != std::string_view::npos;
       start = end + 2) {
    const std::string_view event = pending.substr(start, end - start);
    if (!event.starts_with("event: check\n")) continue;
    // The event's own "index" comes before its item's (under "state"). Read
    // it without parsing the whole event: sixteen readers parsing a
    // thousand events a second each would compete with the watcher for
    // the cores they share.
    const auto data_at = event.find("\ndata: ");
    if (data_at == std::string_view::npos) continue;
    const auto index_at = event.find("\"index\":", data_at);
    if (index_at == std::string_view::npos) continue;
    int index = 0;
    const char* digits = event.data() + index_at + 8;
    if (std::from_chars(digits, event.data() + event.size(), index).ec == std::errc{})
      client.checks.emplace_back(index, now);
  }
  client.pending.erase(0, start);
  return size * count;
}

void read_events(const std::string& url, SseClient& client) {
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &take_events);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &client);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
}

// GETs of `url` `per_second` times a second until `stop`; each one's ms.
std::vector<double> poll(const std::string& url, int per_second, const std::atomic<bool>& stop) {
  std::vector<double> latencies;
  std::string body;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  const auto period = std::chrono::microseconds(1000000 / per_second);
  auto due = Clock::now();
  while (!stop) {
    std::this_thread::sleep_until(due);
    due += period;
    body.clear();
    const auto sent = Clock::now();
    if (curl_easy_perform(easy) == CURLE_OK) latencies.push_back(ms_since(sent, Clock::now()));
  }
  curl_easy_cleanup(easy);
  return latencies;
}

// The shop's clock minus ours (ms since `origin`), from the quickest of a
// few asks: a slow one (the first connection, a busy moment) says nothing of
// when within it the shop read its clock.
double shop_clock_offset(const Shop& shop, Clock::time_point origin) {
  double best_round_trip = 1e9;
  double offset = 0;
  for (int i = 0; i < 20; ++i) {
    const auto asked = Clock::now();
    const double shop_now = std::atof(fetch(shop.url("/demo/now")).c_str());
    const auto answered = Clock::now();
    const double round_trip = ms_since(asked, answered);
    if (round_trip >= best_round_trip) continue;
    best_round_trip = round_trip;
    offset = shop_now - (ms_since(origin, asked) + ms_since(origin, answered)) / 2;
  }
  return offset;
}

// Where the two watchers of load-serve run. On a machine of 8 processors or
// more each has 3 of its own and the shops and clients share the rest: a
// watcher that shared them with sixteen readers of its streams would be
// charged for their load as well.
struct Placement {
  Cores plain;
  Cores served;
  std::string said;  // for the report
};

Placement place_watchers() {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return {{}, {}, "not placed"};
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  constexpr std::size_t each = 3;
  if (cpus.size() < 8)
    return {{}, {}, "one after the other on all " + std::to_string(cpus.size()) + " processors"};
  cpu_set_t plain, served, rest;
  CPU_ZERO(&plain);
  CPU_ZERO(&served);
  CPU_ZERO(&rest);
  for (std::size_t i = 0; i < cpus.size(); ++i)
    CPU_SET(cpus[i], i < each ? &plain : i < 2 * each ? &served : &rest);
  // This thread, and so the shops and the clients started from it, on the rest.
  sched_setaffinity(0, sizeof rest, &rest);
  return {plain, served,
          "side by side, " + std::to_string(each) + " processors for each watcher, the other " +
              std::to_string(cpus.size() - 2 * each) + " for the shops and clients"};
}

void load_serve_benchmark(int seconds) {
  constexpr int streams = 16;
  // A kept connection holds a shop thread: one each and some to spare.
  const std::vector<std::string> shop_args = {"--threads", "1100", "--keep-requests", "10000000"};
  // Both at once where each has processors of its own, so that whatever
  // else the machine does weighs on both; one after the other where they
  // would take them from each other.
  const Placement placement = place_watchers();
  const Shop plain_shop("3", shop_args);
  LoadRun plain;
  const auto run_plain = [&] {
    plain = run_load(plain_shop, plain_shop.host(), {}, seconds, placement.plain);
  };
  std::thread plain_run;
  if (placement.plain)
    plain_run = std::thread(run_plain);
  else
    run_plain();
  const Shop shop("3", shop_args);
  const auto origin = Clock::now();
  std::vector<SseClient> clients(streams);
  std::vector<double> state_latencies;
  double shop_offset_ms = 0;  // shop clock minus ours
  std::atomic<bool> stop{false};
  const LoadRun served = run_load(
      shop, shop.host(), {"--serve", "127.0.0.1:0"}, seconds, true, stop,
      [&](const std::string& line) {
        const auto at = line.find("http://");
        if (at == std::string::npos) return;
        std::string base = line.substr(at);
        if (!base.empty() && base.back() == '/') base.pop_back();
        shop_offset_ms = shop_clock_offset(shop, origin);
        std::vector<std::thread> readers;
        for (auto& client : clients) {
          client.stop = &stop;
          client.origin = origin;
          readers.emplace_back([&client, url = base + "/events"] { read_events(url, client); });
        }
        state_latencies = poll(base + "/api/v1/state", 200, stop);
        for (auto& reader : readers) reader.join();
      },
      placement.served);
  if (plain_run.joinable()) plain_run.join();
  if (plain.timeliness.checks == 0 || served.timeliness.checks == 0) {
    std::printf("load-serve: no requests arrived\n");
    return;
  }
  // Each check event against the latest arrival of its item before it.
  std::vector<double> delivery;
  long long events = 0;
  for (const auto& client : clients) {
    events += static_cast<long long>(client.checks.size());
    for (const auto& [index, ms] : client.checks) {
      const auto found = served.arrivals.find(index);
      if (found == served.arrivals.end()) continue;
      const double at_shop = ms + shop_offset_ms;
      const auto& times = found->second;
      const auto after = std::upper_bound(times.begin(), times.end(), at_shop);
      if (after != times.begin()) delivery.push_back(at_shop - *(after - 1));
    }
  }
  std::printf(
      "load-serve: 1000 items at --period 1 for %d s with --serve, %d streams on "
      "/events and /api/v1/state 200 times a second: %lld checks, %.2f%% within 100 ms "
      "(target >= 99%%), p99 %.0f ms late, latest %.0f ms (without --serve %.2f%%)\n",
      seconds, streams, served.timeliness.checks, served.timeliness.on_time_share,
      served.timeliness.p99_late_ms, served.timeliness.latest_ms, plain.timeliness.on_time_share);
  std::printf(
      "load-serve: CPU %.2f cores, without --serve %.2f: ratio %.2fx "
      "(target <= 1.25; %s)\n",
      served.cores, plain.cores, served.cores / plain.cores, placement.said.c_str());
  std::printf(
      "load-serve: resident memory %.1f MB at 10 s, %.1f MB at %d s (without --serve "
      "%.1f, %.1f)\n",
      served.rss_ten / 1024.0, served.rss_end / 1024.0, seconds, plain.rss_ten / 1024.0,
      plain.rss_end / 1024.0);
  // The items' recent checks fill for their first 64 s: flat is judged after.
  if (seconds >= 120)
    std::printf(
        "load-serve: resident memory %.1f MB at minute 1, %.1f MB at %d s: end / minute 1 = "
        "%.2f (without --serve %.2f)\n",
        served.rss_minute_one / 1024.0, served.rss_end / 1024.0, seconds,
        static_cast<double>(served.rss_end) / static_cast<double>(served.rss_minute_one),
        static_cast<double>(plain.rss_end) / static_cast<double>(plain.rss_minute_one));
  std::printf(
      "load-serve: /api/v1/state p50 %.2f ms, p99 %.2f ms over %zu requests "
      "(target p99 < 10 ms)\n",
      percentile(state_latencies, 0.5), percentile(state_latencies, 0.99), state_latencies.size());
  std::printf(
      "load-serve: arrival at the shop to the check event on a stream: p50 %.1f ms, "
      "p99 %.1f ms over %lld events (target p99 < 50 ms)\n",
      percentile(delivery, 0.5), percentile(delivery, 0.99), events);
}

}  // namespace

int main(int argc, char** argv) {
  bool cpu = false, load = false, blocked = false, load_https = false, load_serve = false;
  int seconds = 60;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "cpu") == 0) cpu = true;
    if (std::strcmp(argv[i], "load") == 0) load = true;
    if (std::strcmp(argv[i], "blocked") == 0) blocked = true;
    if (std::strcmp(argv[i], "load-https") == 0) load_https = true;
    if (std::strcmp(argv[i], "load-serve") == 0) load_serve = true;
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) seconds = std::atoi(argv[++i]);
  }
  if (!cpu && !load && !blocked && !load_https && !load_serve)
    cpu = load = blocked = load_https = load_serve = true;
  seconds = std::max(seconds, 20);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  if (cpu) cpu_benchmark();
  if (load) load_benchmark(seconds);
  if (blocked) blocked_benchmark(seconds);
  if (load_https) load_https_benchmark(seconds);
  if (load_serve) load_serve_benchmark(seconds);
  curl_global_cleanup();
}
