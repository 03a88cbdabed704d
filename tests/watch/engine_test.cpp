// The engine in-process: scripted request objects, a clock moved by hand and
// a recording sink, so that the events of a stock sequence, back-off, the
// ends by count and stock, and a stop are seen exactly, without a program
// and without sleeping.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "cli/options.h"
#include "engine/exchange_pool.h"
#include "engine/watcher.h"
#include "manual_clock.h"
#include "recording_sink.h"
#include "scripted_platform.h"

namespace fuelcard::watch {
namespace {

using namespace std::chrono_literals;
using fixtures::Answer;
using fixtures::ManualClock;
using fixtures::RecordingSink;
using fixtures::ScriptedPlatform;
using std::chrono::milliseconds;

const WatchItem card{"1", "2", "油卡"};

// Jobs that hold their thread until let go, recording which thread ran them.
struct HeldJobs {
  std::mutex mutex;
  std::condition_variable changed;
  std::set<std::size_t> running;
  std::vector<std::size_t> finished;
  std::set<std::thread::id> threads;
  std::size_t released = 0;  // jobs with an item below this may end

  void run(std::size_t item) {
    std::unique_lock lock(mutex);
    running.insert(item);
    threads.insert(std::this_thread::get_id());
    changed.notify_all();
    changed.wait(lock, [&] { return item < released; });
    running.erase(item);
    finished.push_back(item);
    changed.notify_all();
  }
  void release_below(std::size_t item) {
    const std::lock_guard lock(mutex);
    released = item;
    changed.notify_all();
  }
  void wait_for(const std::function<bool()>& done) {
    std::unique_lock lock(mutex);
    changed.wait(lock, done);
  }
};

// Never more jobs at once than the limit; the rest wait, can be dropped
// before they start, and run as threads come free. Threads are started only
// when no idle one can take a job, so jobs one after another share one.
TEST(ExchangePool, AtMostTheLimitAtOnceAndThreadsOnlyAsNeeded) {
  HeldJobs jobs;
  {
    ExchangePool pool(2, [&](std::size_t item) { jobs.run(item); });
    const auto all_idle = [&] {
      // Polled: the pool tells no one when a thread goes idle.
      const auto limit = std::chrono::steady_clock::now() + 20s;
      while (pool.idle_threads() != pool.threads()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        std::this_thread::sleep_for(1ms);
      }
      return true;
    };
    for (std::size_t item = 0; item < 3; ++item) {
      ASSERT_TRUE(all_idle());
      jobs.release_below(item + 1);
      pool.submit(item);
      jobs.wait_for([&] { return jobs.finished.size() == item + 1; });
    }
    EXPECT_EQ(jobs.threads.size(), 1u);
    EXPECT_EQ(pool.threads(), 1u);

    for (std::size_t item = 3; item < 7; ++item) pool.submit(item);
    jobs.wait_for([&] { return jobs.running.size() == 2; });
    EXPECT_EQ(jobs.running, (std::set<std::size_t>{3, 4}));
    EXPECT_EQ(pool.threads(), 2u);
    EXPECT_EQ(pool.cancel_queued(), (std::vector<std::size_t>{5, 6}));
    pool.submit(7);
    jobs.release_below(8);
    jobs.wait_for([&] { return jobs.finished.size() == 6; });
    EXPECT_EQ(pool.threads(), 2u);
  }
  EXPECT_EQ(std::set<std::size_t>(jobs.finished.begin(), jobs.finished.end()),
            (std::set<std::size_t>{0, 1, 2, 3, 4, 7}));
}

// One engine on its own thread, over a scripted shop and a manual clock.
class EngineRun {
 public:
  EngineRun() {
    settings.host = "shop.example";
    settings.items = {card};
    settings.period = 1000ms;
    settings.max_backoff = 60s;
  }
  ~EngineRun() {
    shop.let_go();
    if (thread_.joinable()) {
      watcher_->request_stop(143);
      thread_.join();
    }
  }

  void start() {
    board_ = std::make_unique<SnapshotBoard>(settings.items, clock.local_now().instant);
    watcher_ = std::make_unique<Watcher>(
        settings,
        WatchParts{&platform_, &clock, {&sink}, board_.get(), [] { return 0.0; }, {}, {}});
    thread_ = std::thread([this] {
      RunEnd end = watcher_->run();
      {
        const std::lock_guard lock(mutex_);
        end_ = std::move(end);
      }
      clock.engine_ended();
    });
    // The items' rhythm starts from the clock as the engine first reads it.
    ASSERT_TRUE(clock.advance_to(0ms));
  }
  // Moves the clock to `at` and waits for the check events up to `checks`.
  void check_at(milliseconds at, std::size_t checks) {
    ASSERT_TRUE(clock.advance_to(at)) << at.count() << " ms";
    ASSERT_TRUE(sink.wait_for(EventKind::check, checks)) << "check " << checks;
  }
  // Steps a period at a time until the run has ended, at most `periods` steps;
  // each step after the check in flight has ended, so that a slow exchange
  // thread never sees the time jump past the checks still to come.
  RunEnd run_out(int periods) {
    for (int i = 0; i < periods && !ended(); ++i) {
      clock.wait_for_time_wait();
      clock.advance_to(clock.elapsed() + settings.period);
    }
    thread_.join();
    return *end_;
  }
  bool ended() {
    const std::lock_guard lock(mutex_);
    return end_.has_value();
  }
  RunEnd wait_for_end() {
    thread_.join();
    return *end_;
  }
  Watcher& watcher() { return *watcher_; }
  StatusSnapshot board() const { return board_->read(); }

  WatchSettings settings;
  ManualClock clock;
  ScriptedPlatform shop{clock};
  RecordingSink sink;

 private:
  AutomationPlatform platform_ = shop.platform();
  std::unique_ptr<SnapshotBoard> board_;
  std::unique_ptr<Watcher> watcher_;
  std::mutex mutex_;
  std::optional<RunEnd> end_;
  std::thread thread_;
};

std::vector<std::string> kinds_of(const std::vector<EventPtr>& events) {
  std::vector<std::string> kinds;
  for (const EventPtr& event : events) kinds.emplace_back(event_kind_name(event->kind));
  return kinds;
}

TEST(Engine, AStockSequenceGivesItsEventsInOrder) {
  EngineRun run;
  run.settings.count = 7;
  run.shop.script("1", "2",
                  {Answer::stock(0), Answer::stock(0), Answer::stock(5), Answer::stock(5),
                   Answer::http(404), Answer::stock(7), Answer::stock(0)});
  run.start();
  for (std::size_t i = 0; i < 7; ++i) run.check_at(milliseconds(1000 * i), i + 1);
  const RunEnd end = run.wait_for_end();
  EXPECT_EQ(end.exit_code, 0);

  const auto events = run.sink.events();
  EXPECT_EQ(kinds_of(events),
            (std::vector<std::string>{"check", "change",                     // 0, the first
                                      "check",                               // 0 again
                                      "check", "change", "in_stock",         // 5
                                      "check",                               // 5 again
                                      "check", "change", "failure",          // HTTP 404
                                      "check", "change", "recovery",         // 7, still in stock
                                      "check", "change", "out_of_stock"}));  // 0
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i]->id, i + 1);

  const auto checks = run.sink.of_kind(EventKind::check);
  ASSERT_EQ(checks.size(), 7u);
  EXPECT_EQ(checks[0]->time_text, "2026-12-22T15:40:00.000+08:00");
  EXPECT_EQ(checks[6]->time_text, "2026-12-22T15:40:06.000+08:00");
  EXPECT_FALSE(checks[0]->previous_outcome);
  EXPECT_EQ(checks[2]->stock, 5);
  EXPECT_EQ(checks[2]->previous_figure, "0");
  EXPECT_EQ(checks[4]->outcome, Outcome::http_error);
  EXPECT_EQ(checks[4]->status, 404);
  EXPECT_EQ(checks[4]->failures_in_row, 1);
  EXPECT_EQ(checks[5]->previous_status, 404);
  EXPECT_EQ(run.sink.of_kind(EventKind::recovery)[0]->failures_in_row, 1);
  EXPECT_TRUE(checks[3]->backoff_wait == std::nullopt);  // a 404 does not back off
  // The history line travels with the event.
  const auto line = nlohmann::json::parse(checks[2]->json);
  EXPECT_EQ(line["stock"], 5);
  EXPECT_EQ(line["previous"], "0");
  EXPECT_EQ(line["item"], "油卡");

  const StatusSnapshot board = run.board();
  EXPECT_FALSE(board.running);
  EXPECT_EQ(board.last_event_id, events.size());
  const ItemSnapshot& item = *board.items[0];
  EXPECT_EQ(item.checks, 7);
  EXPECT_EQ(item.failures, 1);
  EXPECT_EQ(item.stock, 0);
  EXPECT_FALSE(item.in_stock);
  EXPECT_EQ(item.recent.size(), 7u);
  EXPECT_EQ(item.last_error, "HTTP 404");
  // In stock from the third check to the seventh: 4 s of the manual clock.
  EXPECT_TRUE(end.totals.ever_in_stock);
  EXPECT_EQ(end.totals.in_stock, 4000ms);
  EXPECT_EQ(end.totals.changes, 5);
  EXPECT_EQ(end.totals.http_error, 1);
}

TEST(Engine, BacksOffUpToItsLongestWaitAndFollowsRetryAfter) {
  EngineRun run;
  run.settings.count = 7;
  run.settings.max_backoff = 4s;
  run.shop.script("1", "2",
                  {Answer::http(503), Answer::http(500), Answer::http(500), Answer::http(500),
                   Answer::stock(1), Answer::http(429, "10"), Answer::stock(2)});
  run.start();
  // When each check is due, and the wait it announces.
  struct Step {
    milliseconds at;
    std::optional<milliseconds> wait;
    bool began;
    bool retry_after;
  };
  const Step steps[] = {
      {0ms, 2000ms, true, false},       // period * 2
      {2000ms, 4000ms, false, false},   // period * 4
      {6000ms, 4000ms, false, false},   // period * 8, cut to 4 s
      {10000ms, 4000ms, false, false},  //
      {14000ms, std::nullopt, false, false},
      {15000ms, 10000ms, true, true},  // back on the rhythm; the shop asks for 10 s
      {25000ms, std::nullopt, false, false},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    if (i > 0) {
      // A millisecond early, nothing is sent.
      ASSERT_TRUE(run.clock.advance_to(steps[i].at - 1ms));
      EXPECT_EQ(run.shop.sends().size(), i);
    }
    run.check_at(steps[i].at, i + 1);
    const EventPtr check = run.sink.of_kind(EventKind::check)[i];
    EXPECT_EQ(check->backoff_wait, steps[i].wait);
    EXPECT_EQ(check->backoff_began, steps[i].began);
    EXPECT_EQ(check->backoff_by_retry_after, steps[i].retry_after);
  }
  std::vector<milliseconds> expected;
  for (const Step& step : steps) expected.push_back(step.at);
  EXPECT_EQ(run.shop.send_times("1", "2"), expected);
  EXPECT_EQ(run.wait_for_end().exit_code, 0);
}

TEST(Engine, EndsByCountOrStockWithItsExitCode) {
  struct Case {
    const char* name;
    std::optional<long long> count;
    std::optional<long long> until;
    std::vector<Answer> answers;
    int exit_code;
    std::size_t checks;
  };
  const std::vector<Case> cases = {
      {"count_all_answered", 3, std::nullopt, {Answer::stock(1), Answer::stock(2)}, 0, 3},
      {"count_last_failed", 2, std::nullopt, {Answer::stock(1), Answer::http(500)}, 4, 2},
      {"count_last_no_answer", 2, std::nullopt, {Answer::stock(1), Answer::none()}, 4, 2},
      {"count_failed_then_answered", 2, std::nullopt, {Answer::http(404), Answer::stock(0)}, 0, 2},
      {"until_met", std::nullopt, 5, {Answer::stock(1), Answer::stock(6)}, 0, 2},
      {"until_met_with_count_left", 9, 5, {Answer::stock(5)}, 0, 1},
      {"until_zero_any_stock", std::nullopt, 0, {Answer::stock(0)}, 0, 1},
      {"count_before_until", 2, 5, {Answer::stock(1), Answer::stock(2)}, 3, 2},
      {"count_before_until_last_failed", 2, 5, {Answer::stock(1), Answer::http(502)}, 4, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRun run;
    run.settings.count = c.count;
    run.settings.until_in_stock = c.until;
    run.shop.script("1", "2", c.answers);
    run.start();
    const RunEnd end = run.run_out(100);
    EXPECT_EQ(end.exit_code, c.exit_code);
    EXPECT_FALSE(end.stop);
    EXPECT_EQ(run.sink.of_kind(EventKind::check).size(), c.checks);
    EXPECT_EQ(run.shop.sends().size(), c.checks);
  }
}

TEST(Engine, AStopStartsNoCheckAndGivesTheOnesInFlightTheirGrace) {
  EngineRun run;
  run.settings.items = {card, {"3", "4", "other"}};
  run.shop.script("1", "2", {Answer::hanging()});
  run.shop.script("3", "4", {Answer::stock(1)});
  run.start();
  ASSERT_TRUE(run.shop.wait_for_hanging(1));
  run.check_at(500ms, 1);  // the other item, half a period later
  run.watcher().request_stop(130);
  const auto stopped = run.clock.elapsed();
  // The other item is due again; nothing starts. The hanging check has its grace.
  ASSERT_TRUE(run.clock.advance_to(stopped + Watcher::exchange_grace - 1ms));
  EXPECT_FALSE(run.ended());
  ASSERT_TRUE(run.clock.advance_to(stopped + Watcher::exchange_grace));
  const RunEnd end = run.wait_for_end();
  EXPECT_EQ(end.exit_code, 130);
  ASSERT_TRUE(end.stop);
  EXPECT_EQ(end.stop->deadline - run.clock.now(), Watcher::sinks_grace - Watcher::exchange_grace);
  EXPECT_TRUE(end.exchanges_left);
  EXPECT_EQ(run.shop.sends().size(), 2u);
  EXPECT_TRUE(run.board().items[1]->checks == 1);
}

TEST(Engine, AStopDeliversTheChecksThatEndInTheGrace) {
  EngineRun run;
  run.shop.script("1", "2", {Answer::hanging()});
  run.start();
  ASSERT_TRUE(run.shop.wait_for_hanging(1));
  run.watcher().request_stop(143);
  run.shop.let_go();  // the exchange ends (no answer) within the grace
  const RunEnd end = run.wait_for_end();
  EXPECT_EQ(end.exit_code, 143);
  EXPECT_FALSE(end.exchanges_left);
  EXPECT_EQ(run.sink.of_kind(EventKind::check).size(), 1u);
  EXPECT_EQ(run.sink.of_kind(EventKind::check)[0]->outcome, Outcome::no_answer);
}

TEST(Engine, HangingItemsLeaveTheHealthyOnesTheirChecks) {
  // Sixteen items that hang and one that answers, with the default limit of
  // exchanges at once.
  std::vector<std::string> args = {"fuelcard-watch"};
  for (int i = 1; i <= 17; ++i) args.push_back("--item=" + std::to_string(i) + ":1");
  Surroundings surroundings;
  surroundings.variable = [](const char*) { return std::optional<std::string>(); };
  const ParsedCommandLine parsed = parse_command_line(args, surroundings, "v");
  ASSERT_TRUE(parsed.settings);
  EXPECT_EQ(parsed.settings->max_in_flight, 17);
  EngineRun run;
  run.settings = *parsed.settings;
  for (int i = 1; i <= 16; ++i) run.shop.script(std::to_string(i), "1", {Answer::hanging()});
  run.shop.script("17", "1", {Answer::stock(3)});
  run.start();
  run.check_at(1000ms, 1);  // every item was due by then
  ASSERT_TRUE(run.shop.wait_for_hanging(16));
  run.check_at(2000ms, 2);
  for (const EventPtr& check : run.sink.of_kind(EventKind::check)) {
    EXPECT_EQ(check->item.product, "17");
  }
}

}  // namespace
}  // namespace fuelcard::watch
