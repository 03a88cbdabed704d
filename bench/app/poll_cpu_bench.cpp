// Benchmark of the CPU time the whole Qt window spends per poll (tick,
// worker, exchange, report line, append, paint), next to a bare libcurl easy
// POST of the same request, measured in the same run against the same
// loopback shop. The shop runs in a child process, so its work is not
// counted. The box holds 100,000 report lines before the polls are measured,
// as after a day of polling; the timer runs at 100 ms instead of 1000 ms so
// that a run sees several packings of finished lines (the work of a poll is
// the same; only the idle time between polls is shorter). The platform is the
// offscreen one unless QT_QPA_PLATFORM says otherwise.
//
// "poll_cpu_bench POLLS PERIOD_MS LINES" measures another number of polls,
// period or lines in the box.
// Threading: the GUI thread runs the window; the window's workers run the
// exchanges; the libcurl loop runs on the GUI thread before the window starts.
#include <curl/curl.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QTextDocument>
#include <QTimer>
#include <cstdio>
#include <string>

#include "app/main_window.h"
#include "app/poll.h"
#include "bench_support/bare_post.h"

namespace {

constexpr const char* path = "/exchangecenter/orderCheckInventory.jhtml";

// CPU seconds of the whole process (every thread, ended ones included).
double process_cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// The shop in a child process on 127.0.0.1 at a free port; gives the port.
int start_shop(pid_t& child) {
  int ports[2];
  if (pipe(ports) != 0) return 0;
  child = fork();
  if (child == 0) {
    httplib::Server shop;
    shop.Post(path, [](const httplib::Request&, httplib::Response& answer) {
      answer.set_content(R"({"success":true,"invent":12,"productId":1})", "application/json");
    });
    const int port = shop.bind_to_any_port("127.0.0.1");
    if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
    shop.listen_after_bind();
    _exit(0);
  }
  int port = 0;
  if (read(ports[0], &port, sizeof port) != sizeof port) port = 0;
  close(ports[0]);
  close(ports[1]);
  return port;
}

// CPU milliseconds per bare exchange over count exchanges.
double bare_ms_per_exchange(const std::string& url, int count) {
  const double start = process_cpu_seconds();
  for (int i = 0; i < count; ++i) {
    if (fuelcard::bench::bare_inventory_post(url).empty()) return -1;
  }
  return (process_cpu_seconds() - start) * 1e3 / count;
}

}  // namespace

int main(int argc, char** argv) {
  int polls = 300;
  int period_ms = 100;
  int lines = 100'000;
  if (argc > 1) std::sscanf(argv[1], "%d", &polls);
  if (argc > 2) std::sscanf(argv[2], "%d", &period_ms);
  if (argc > 3) std::sscanf(argv[3], "%d", &lines);

  pid_t shop = -1;
  const int port = start_shop(shop);
  if (port <= 0) {
    std::fprintf(stderr, "the loopback shop did not start\n");
    return 1;
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  fuelcard::bench::bare_inventory_post(url);  // connects, loads what libcurl loads once
  const double bare_before = bare_ms_per_exchange(url, polls);

  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const fuelcard::Text endpoint(url);
  fuelcard::MainWindow window(&endpoint);
  window.show();
  QApplication::processEvents();
  const QString line = QString::fromUtf8(u8"现有油卡 库存： 12\r\n");
  QString hundred;
  for (int i = 0; i < 100; ++i) hundred += line;
  for (int i = 0; i < lines / 100; ++i) window.编辑框1->append_at_end(hundred);
  QApplication::processEvents();

  // An append is an insertion that removes nothing (packing removes block ends).
  int appends = 0;
  QEventLoop loop;
  int target = 0;
  QObject::connect(window.编辑框1->document(), &QTextDocument::contentsChange,
                   [&](int, int removed, int added) {
                     if (removed == 0 && added > 0 && ++appends == target) loop.quit();
                   });
  fuelcard::set_timer_period(*window.时钟1, period_ms);
  target = 5;  // warm up: the first workers load what the process loads once
  loop.exec();

  const double window_start = process_cpu_seconds();
  const double main_start = thread_cpu_seconds();
  target = appends + polls;
  loop.exec();
  const double window_ms = (process_cpu_seconds() - window_start) * 1e3 / polls;
  const double main_ms = (thread_cpu_seconds() - main_start) * 1e3 / polls;
  fuelcard::set_timer_period(*window.时钟1, 0);
  QApplication::processEvents();

  const double bare_after = bare_ms_per_exchange(url, polls);
  const double bare = (bare_before + bare_after) / 2;
  std::printf("%d polls every %d ms, %s platform, %d lines in the box before\n", polls, period_ms,
              qgetenv("QT_QPA_PLATFORM").constData(), lines);
  std::printf("bare libcurl exchange: %.3f ms CPU (%.3f before, %.3f after the window)\n", bare,
              bare_before, bare_after);
  std::printf(
      "window, per poll: %.3f ms CPU, %.3f ms of it on the main thread, %.3f ms on the worker\n",
      window_ms, main_ms, window_ms - main_ms);
  std::printf("window / bare exchange: %.2fx\n", window_ms / bare);

  kill(shop, SIGTERM);
  waitpid(shop, nullptr, 0);
  return 0;
}
