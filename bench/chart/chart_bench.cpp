// The chart of a big history against parsing the same file alone, each run as
// a child process of its own (so its time and peak memory are its own), in
// rotating turns over the same file in the page cache. Prints medians, the
// ratio chart / parse, and peak RSS for 1M and 10M lines (the chart's memory
// must not grow with the file). Also the parse through the JSON parser alone,
// without the quick scan. Usage: chart_bench [--lines N] [--rounds R].
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "chart/chart_command.h"
#include "chart/history_reader.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

// One change a second for two items, a random walk of the stock with a failed
// check now and then, in the watcher's line layout.
void write_history(const std::string& path, long lines) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(path.c_str(), "wb"), std::fclose);
  if (!out) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::uint64_t random = 88172645463325252ULL;
  long stock[2] = {10, 10};
  const std::time_t start = 1797868800;  // 2026-12-22T00:00:00+08:00
  char line[512];
  for (long i = 0; i < lines; ++i) {
    random ^= random << 13;
    random ^= random >> 7;
    random ^= random << 17;
    const int item = static_cast<int>(i & 1);
    const std::time_t t = start + i / 2 + 8 * 3600;
    std::tm tm{};
    gmtime_r(&t, &tm);
    const int millis = static_cast<int>(random % 1000);
    char time[64];
    std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02d.%03d+08:00", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
    const char* name = item == 0 ? "\xe6\xb2\xb9\xe5\x8d\xa1" : "B";  // 油卡
    int n;
    if (random % 97 == 0) {
      n = std::snprintf(line, sizeof line,
                        "{\"figure\":null,\"inventory\":\"1000000019150234\",\"item\":\"%s\","
                        "\"latency_ms\":15000.1,\"outcome\":\"no_answer\",\"previous\":\"%ld\","
                        "\"product\":\"1000000000005053\",\"status\":0,\"stock\":null,"
                        "\"time\":\"%s\"}\n",
                        name, stock[item], time);
    } else {
      const long previous = stock[item];
      stock[item] = std::max(0L, stock[item] + static_cast<long>(random % 7) - 3);
      n = std::snprintf(line, sizeof line,
                        "{\"figure\":\"%ld\",\"inventory\":\"1000000019150234\",\"item\":\"%s\","
                        "\"latency_ms\":%d.%d,\"outcome\":\"stock\",\"previous\":\"%ld\","
                        "\"product\":\"1000000000005053\",\"status\":200,\"stock\":%ld,"
                        "\"time\":\"%s\"}\n",
                        stock[item], name, static_cast<int>(random % 40),
                        static_cast<int>(random % 10), previous, stock[item], time);
    }
    std::fwrite(line, 1, static_cast<std::size_t>(n), out.get());
  }
}

struct ChildRun {
  double seconds = 0;
  long max_rss_kib = 0;
};

ChildRun run_child(const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  for (const std::string& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child %s failed\n", arguments[1].c_str());
    std::exit(1);
  }
  return {std::chrono::duration<double>(end - start).count(), usage.ru_maxrss};
}

// Reads the file in 1 MiB chunks and counts its lines: the floor under both.
long read_only(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> in(std::fopen(path.c_str(), "rb"), std::fclose);
  std::vector<char> buffer(1 << 20);
  long lines = 0;
  std::size_t got;
  while ((got = std::fread(buffer.data(), 1, buffer.size(), in.get())) > 0)
    lines += std::count(buffer.data(), buffer.data() + got, '\n');
  return lines;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  // Child modes.
  if (argc == 3 && std::strcmp(argv[1], "--parse") == 0)
    return fuelcard::parse_history_file(argv[2]) > 0 ? 0 : 1;
  if (argc == 3 && std::strcmp(argv[1], "--parse-json") == 0)
    return fuelcard::parse_history_file(argv[2], true) > 0 ? 0 : 1;
  if (argc == 3 && std::strcmp(argv[1], "--read") == 0) return read_only(argv[2]) > 0 ? 0 : 1;
  if (argc == 4 && std::strcmp(argv[1], "--chart") == 0) {
    std::string output = std::string("--output=") + argv[3];
    char chart[] = "chart";
    char* chart_argv[] = {chart, argv[2], output.data(), nullptr};
    return fuelcard::run_chart_command(3, chart_argv);
  }

  long lines = 10'000'000;
  int rounds = 3;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--lines") == 0) lines = std::atol(argv[i + 1]);
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::atoi(argv[i + 1]);
  }
  const fs::path dir =
      fs::temp_directory_path() / ("fuelcard-chart-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const std::string small = (dir / "small.jsonl").string();
  const std::string big = (dir / "big.jsonl").string();
  const std::string png = (dir / "chart.png").string();
  const long small_lines = std::max(1L, lines / 10);
  std::printf("writing histories of %ld and %ld lines in %s\n", small_lines, lines, dir.c_str());
  write_history(small, small_lines);
  write_history(big, lines);
  const double big_mb = static_cast<double>(fs::file_size(big)) / 1e6;
  read_only(big);  // into the page cache

  std::vector<double> read_s, json_s, parse_s, chart_s;
  long parse_rss = 0, chart_rss = 0;
  for (int r = 0; r < rounds; ++r) {
    read_s.push_back(run_child({"chart_bench", "--read", big}).seconds);
    json_s.push_back(run_child({"chart_bench", "--parse-json", big}).seconds);
    const ChildRun parse = run_child({"chart_bench", "--parse", big});
    parse_s.push_back(parse.seconds);
    parse_rss = std::max(parse_rss, parse.max_rss_kib);
    const ChildRun chart = run_child({"chart_bench", "--chart", big, png});
    chart_s.push_back(chart.seconds);
    chart_rss = std::max(chart_rss, chart.max_rss_kib);
  }
  const ChildRun small_chart = run_child({"chart_bench", "--chart", small, png});

  const double parse_median = median(parse_s), chart_median = median(chart_s);
  std::printf("history: %ld lines, %.0f MB; medians of %d rounds\n", lines, big_mb, rounds);
  std::printf("  read only (baseline floor): %7.2f s  %6.0f MB/s\n", median(read_s),
              big_mb / median(read_s));
  std::printf("  parse alone, JSON parser only: %5.2f s  %6.0f MB/s  (quick scan %.1fx faster)\n",
              median(json_s), big_mb / median(json_s), median(json_s) / median(parse_s));
  std::printf(
      "  parse alone (baseline):     %7.2f s  %6.0f MB/s  %5.2f M lines/s  peak RSS %ld MiB\n",
      parse_median, big_mb / parse_median, static_cast<double>(lines) / parse_median / 1e6,
      parse_rss / 1024);
  std::printf("  chart:                      %7.2f s  peak RSS %ld MiB\n", chart_median,
              chart_rss / 1024);
  std::printf("  ratio chart / parse alone:  %.2f (at most 2)\n", chart_median / parse_median);
  std::printf("peak RSS of the chart: %ld lines %ld MiB, %ld lines %ld MiB (ratio %.2f)\n",
              small_lines, small_chart.max_rss_kib / 1024, lines, chart_rss / 1024,
              static_cast<double>(chart_rss) / static_cast<double>(small_chart.max_rss_kib));
  fs::remove_all(dir);
  return 0;
}
