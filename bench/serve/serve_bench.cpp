// The live page under load, in this process on 127.0.0.1, each figure next
// to a baseline measured in the same run:
//
//   state   GET /api/v1/state with 1,000 items (64 recent checks each) while
//           events flow at about 2,000 a second: p50 and p99 latency over
//           keep-alive requests, next to GET /healthz on the same server
//           (the HTTP floor) and to building the same JSON without HTTP.
//   stream  how long after on_event an event reaches a browser's stream:
//           p50 and p99 with one stream and with 16 (goal: p99 < 50 ms).
//   cost    on_event's cost with 16 streams reading against none (ratio).
//
//   serve_bench [state] [stream] [cost]   (all three without arguments)
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine_feed.h"
#include "raw_http.h"
#include "serve/live_server.h"
#include "serve/state_json.h"

namespace {

using namespace fuelcard;
using namespace fuelcard::watch;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const std::size_t at = std::min(values.size() - 1, static_cast<std::size_t>(p * values.size()));
  return values[at];
}

// A board of `count` items, each checked 64 times, and a server over it.
struct Bench {
  explicit Bench(std::size_t count)
      : items(serve_tests::numbered_items(count, "油卡")),
        board(items, std::chrono::system_clock::now()),
        feed(board, items) {
    for (int round = 0; round < 64; ++round)
      for (std::size_t i = 0; i < count; ++i)
        feed.check(i, round % 9 == 8
                          ? serve_tests::http_error_of(503)
                          : serve_tests::stock_of(static_cast<long long>(round + i) % 40));
    auto started =
        serve::LiveServer::start(board, serve::ServeSettings{}, [](std::string_view line) {
          std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
        });
    if (!started.server) {
      std::fprintf(stderr, "serve_bench: %s\n", started.error.c_str());
      std::exit(2);
    }
    server = std::move(started.server);
  }

  std::vector<WatchItem> items;
  SnapshotBoard board;
  serve_tests::EngineFeed feed;
  std::unique_ptr<serve::LiveServer> server;
};

// Feeds checks at about `per_second` until stopped.
class Flow {
 public:
  Flow(Bench& bench, int per_second)
      : thread_([this, &bench, per_second] {
          std::size_t i = 0;
          auto next = Clock::now();
          while (!stop_) {
            for (const EventPtr& event : bench.feed.check(
                     i % bench.items.size(), serve_tests::stock_of(static_cast<long long>(i % 50))))
              bench.server->on_event(event);
            ++i;
            next += std::chrono::microseconds(1000000 / per_second);
            std::this_thread::sleep_until(next);
          }
        }) {}
  ~Flow() {
    stop_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<double> get_latencies(int port, const std::string& path, int count) {
  httplib::Client client("127.0.0.1", port);
  client.set_keep_alive(true);
  client.set_read_timeout(30s);
  std::vector<double> latencies;
  for (int i = 0; i < count; ++i) {
    const auto started = Clock::now();
    const auto answer = client.Get(path);
    if (!answer || answer->status != 200) {
      std::fprintf(stderr, "serve_bench: GET %s failed\n", path.c_str());
      std::exit(1);
    }
    latencies.push_back(ms(Clock::now() - started));
  }
  return latencies;
}

void bench_state() {
  Bench bench(1000);
  const Flow flow(bench, 2000);
  get_latencies(bench.server->port(), "/api/v1/state", 10);  // warm up
  const auto state = get_latencies(bench.server->port(), "/api/v1/state", 300);
  const auto health = get_latencies(bench.server->port(), "/healthz", 300);
  std::vector<double> build;
  std::size_t bytes = 0;
  for (int i = 0; i < 300; ++i) {
    const auto started = Clock::now();
    bytes =
        serve::state_json(bench.board.read(), {}, "bench", std::chrono::system_clock::now()).size();
    build.push_back(ms(Clock::now() - started));
  }
  std::printf("state   1,000 items (%zu KB), events flowing:\n", bytes / 1024);
  std::printf("          GET /api/v1/state   p50 %7.2f ms  p99 %7.2f ms\n", percentile(state, 0.5),
              percentile(state, 0.99));
  std::printf("          GET /healthz        p50 %7.2f ms  p99 %7.2f ms  (HTTP floor)\n",
              percentile(health, 0.5), percentile(health, 0.99));
  std::printf(
      "          JSON alone          p50 %7.2f ms  p99 %7.2f ms  (state p99 / JSON p99 %.2f)\n",
      percentile(build, 0.5), percentile(build, 0.99),
      percentile(state, 0.99) / std::max(1e-9, percentile(build, 0.99)));
}

// A browser's stream on its own thread, noting when each event id arrives.
class StreamReader {
 public:
  explicit StreamReader(int port) : connection_(port) {
    connection_.send(serve_tests::get_request(port, "/events"));
    thread_ = std::thread([this] {
      std::size_t scanned = 0;
      connection_.read_until(
          [&](const std::string& received) {
            const auto now = Clock::now();
            for (std::size_t at = received.find("\nid: ", scanned); at != std::string::npos;
                 at = received.find("\nid: ", at + 1)) {
              const std::size_t end = received.find('\n', at + 5);
              if (end == std::string::npos) break;
              const std::uint64_t id = std::stoull(received.substr(at + 5, end - at - 5));
              {
                const std::lock_guard lock(mutex_);
                arrived_[id] = now;
              }
              scanned = end;
            }
            return stop_.load();
          },
          600s);
    });
  }
  ~StreamReader() {
    stop_ = true;
    connection_.shut_down();
    thread_.join();
  }
  std::map<std::uint64_t, Clock::time_point> arrived() {
    const std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  serve_tests::RawConnection connection_;
  std::mutex mutex_;
  std::map<std::uint64_t, Clock::time_point> arrived_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

std::vector<double> delivery_latencies(std::size_t streams) {
  Bench bench(10);
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (std::size_t i = 0; i < streams; ++i)
    readers.push_back(std::make_unique<StreamReader>(bench.server->port()));
  while (bench.server->stream_positions().size() < streams) std::this_thread::sleep_for(1ms);
  std::map<std::uint64_t, Clock::time_point> sent;
  for (int i = 0; i < 2000; ++i) {
    for (const EventPtr& event :
         bench.feed.check(static_cast<std::size_t>(i) % 10, serve_tests::stock_of(i % 7))) {
      sent[event->id] = Clock::now();
      bench.server->on_event(event);
    }
    std::this_thread::sleep_for(1ms);
  }
  bench.server->drain(10s);
  std::this_thread::sleep_for(50ms);  // the readers' last reads
  std::vector<double> latencies;
  for (auto& reader : readers)
    for (const auto& [id, when] : reader->arrived())
      if (const auto found = sent.find(id); found != sent.end())
        latencies.push_back(ms(when - found->second));
  return latencies;
}

void bench_stream() {
  const auto one = delivery_latencies(1);
  const auto sixteen = delivery_latencies(16);
  std::printf("stream  on_event to a browser's stream (goal p99 < 50 ms):\n");
  std::printf("           1 stream   p50 %6.2f ms  p99 %6.2f ms  (%zu events)\n",
              percentile(one, 0.5), percentile(one, 0.99), one.size());
  std::printf("          16 streams  p50 %6.2f ms  p99 %6.2f ms  (%zu events)\n",
              percentile(sixteen, 0.5), percentile(sixteen, 0.99), sixteen.size());
}

// Nanoseconds an on_event over `events` prepared events, with `streams` reading.
double on_event_cost(std::size_t streams) {
  Bench bench(10);
  std::vector<std::unique_ptr<StreamReader>> readers;
  for (std::size_t i = 0; i < streams; ++i)
    readers.push_back(std::make_unique<StreamReader>(bench.server->port()));
  while (bench.server->stream_positions().size() < streams) std::this_thread::sleep_for(1ms);
  std::vector<EventPtr> events;
  for (int i = 0; i < 20000; ++i)
    for (const EventPtr& event :
         bench.feed.check(static_cast<std::size_t>(i) % 10, serve_tests::stock_of(i % 7)))
      events.push_back(event);
  // In bursts, as the engine's checks end: each burst then idles, so the
  // streams' threads run between them as they would.
  Clock::duration spent{};
  for (std::size_t at = 0; at < events.size(); at += 200) {
    const auto started = Clock::now();
    for (std::size_t i = at; i < std::min(events.size(), at + 200); ++i)
      bench.server->on_event(events[i]);
    spent += Clock::now() - started;
    std::this_thread::sleep_for(2ms);
  }
  return std::chrono::duration<double, std::nano>(spent).count() /
         static_cast<double>(events.size());
}

void bench_cost() {
  const double none = on_event_cost(0);
  const double sixteen = on_event_cost(16);
  std::printf("cost    on_event: %.0f ns with no stream, %.0f ns with 16 streams (ratio %.2f)\n",
              none, sixteen, sixteen / std::max(1e-9, none));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> parts(argv + 1, argv + argc);
  if (parts.empty()) parts = {"state", "stream", "cost"};
  for (const std::string& part : parts) {
    if (part == "state")
      bench_state();
    else if (part == "stream")
      bench_stream();
    else if (part == "cost")
      bench_cost();
    else {
      std::fprintf(stderr, "usage: serve_bench [state] [stream] [cost]\n");
      return 2;
    }
    std::fflush(stdout);
  }
  return 0;
}
