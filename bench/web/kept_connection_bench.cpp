// Measures, in one run: the CPU one check of one item costs over HTTPS at a
// 0.2 s period with the item's kept request object (one connection, one TLS
// session), next to a bare libcurl loop reusing one easy handle at the same
// pace, and a fresh object (a new handshake) every check beside them.
// Against the TLS demo shop in a process of its own, with a throwaway CA
// and certificate made by the openssl command; the CPU is this process's
// alone. Prints the ratios; the goal for the kept object is at most 1.3x.
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support/bare_post.h"
#include "monitor/check.h"
#include "monitor/inventory.h"

extern char** environ;

namespace {

using namespace fuelcard;
using Clock = std::chrono::steady_clock;

constexpr auto period = std::chrono::milliseconds(200);

pid_t spawn(const std::vector<std::string>& args, const std::filesystem::path& output) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> text = args;
  std::vector<char*> argv;
  for (std::string& arg : text) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

bool run(const std::vector<std::string>& args, const std::filesystem::path& output) {
  const pid_t pid = spawn(args, output);
  int status = 0;
  return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

bool make_certificates(const std::filesystem::path& dir) {
  const auto at = [&](const char* name) { return (dir / name).string(); };
  std::ofstream(dir / "shop.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
  const auto log = dir / "openssl.out";
  return run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
              "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj", "/CN=bench CA",
              "-keyout", at("ca.key"), "-out", at("ca.pem")},
             log) &&
         run({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
              "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", at("shop.key"), "-out",
              at("shop.csr")},
             log) &&
         run({"openssl", "x509", "-req", "-in", at("shop.csr"), "-CA", at("ca.pem"), "-CAkey",
              at("ca.key"), "-CAcreateserial", "-days", "2", "-extfile", at("shop.ext"), "-out",
              at("shop.pem")},
             log);
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU milliseconds per check of `checks` checks made at the period's pace;
// `check` returns false for a check without the figure.
double cpu_ms_per_check(int checks, const std::function<bool()>& check, int& failures) {
  failures = 0;
  auto due = Clock::now();
  const double before = cpu_seconds();
  for (int i = 0; i < checks; ++i) {
    std::this_thread::sleep_until(due);
    due += period;
    if (!check()) ++failures;
  }
  return (cpu_seconds() - before) * 1000.0 / checks;
}

}  // namespace

int main(int argc, char** argv) {
  const int checks = argc > 1 ? std::max(5, std::atoi(argv[1])) : 50;
  char pattern[] = "/tmp/fc-kept-bench-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 1;
  const std::filesystem::path dir = pattern;
  if (!make_certificates(dir)) {
    std::fprintf(stderr, "kept_connection_bench: openssl could not make the certificates\n");
    return 1;
  }
  const auto shop_out = dir / "shop.out";
  const pid_t shop = spawn({DEMO_SHOP_PATH, "--port", "0", "--script", "7", "--tls",
                            (dir / "shop.pem").string(), (dir / "shop.key").string()},
                           shop_out);
  const auto started = Clock::now();
  while (file_text(shop_out).find('\n') == std::string::npos &&
         Clock::now() - started < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const std::string host = "127.0.0.1:" + std::to_string(std::atoi(file_text(shop_out).c_str()));
  init_web_platform();

  const WatchItem item{std::string(fuel_card_product_id), std::string(fuel_card_inventory_id),
                       "fuel card"};
  CheckOptions options;
  options.shop = {Scheme::https, host};
  options.connection.proxy = ProxyChoice::none;
  options.connection.ca_file = (dir / "ca.pem").string();

  // One warm-up of each, so that no first-use cost lands in a figure.
  ItemSession kept_session;
  check_item(item, options, kept_session);
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_CAINFO, options.connection.ca_file.c_str());
  const std::string url = shop_endpoint_url(options.shop);
  bench::bare_inventory_post(easy, url);

  int kept_failures = 0, bare_failures = 0, fresh_failures = 0;
  const double kept = cpu_ms_per_check(
      checks, [&] { return check_item(item, options, kept_session).stock == 7; }, kept_failures);
  const double bare = cpu_ms_per_check(
      checks,
      [&] {
        return bench::bare_inventory_post(easy, url).find("\"invent\":7,") != std::string::npos;
      },
      bare_failures);
  CheckOptions fresh_options = options;
  fresh_options.fresh_connection = true;
  ItemSession fresh_session;
  const double fresh = cpu_ms_per_check(
      checks, [&] { return check_item(item, fresh_options, fresh_session).stock == 7; },
      fresh_failures);
  curl_easy_cleanup(easy);

  std::printf("CPU per check over HTTPS at a %lld ms period, %d checks each:\n",
              static_cast<long long>(period.count()), checks);
  std::printf("  kept request object     %7.3f ms  (%d failed)\n", kept, kept_failures);
  std::printf("  bare libcurl, one handle %6.3f ms  (%d failed)\n", bare, bare_failures);
  std::printf("  fresh object, handshake %7.3f ms  (%d failed)\n", fresh, fresh_failures);
  std::printf("  kept / bare   %.2fx (goal at most 1.30x)\n", kept / bare);
  std::printf("  fresh / bare  %.2fx\n", fresh / bare);

  if (shop > 0) {
    ::kill(shop, SIGTERM);
    ::waitpid(shop, nullptr, 0);
  }
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return kept_failures + bare_failures + fresh_failures == 0 ? 0 : 1;
}
