// The push sink against the loopback receiver: retries and their waits on a
// hand-driven clock, no retry where retrying cannot help, the cooldown's
// holding on that clock, a hanging receiver holding up neither the engine nor
// another target, a full queue told in one warning, stop, and no token in
// any warning.
#include <gtest/gtest.h>

#include "engine_events.h"
#include "manual_clock.h"
#include "push_fixtures.h"
#include "receiver.h"
#include "sinks/push/push_sink.h"
#include "test_support/named_rows.h"
#include "test_support/recording_server.h"
#include "sinks/push/push_request.h"

namespace fuelcard::watch {
namespace {

using namespace std::chrono_literals;
using push_tests::bot_token;
using push_tests::check_time;
using push_tests::ItemChecks;
using push_tests::ManualClock;
using push_tests::PushReceiver;
using push_tests::target_at;
using push_tests::token;
using fixtures::Warnings;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::NamedRow;
using test_support::row_name;

// Long enough that a request is ended by the test, never by its time-out.
constexpr int patient_timeout_seconds = 60;

void hand_over(Sink& sink, const std::vector<EventPtr>& events) {
  for (const EventPtr& event : events) sink.on_event(event);
}

std::vector<std::string> with(const std::vector<std::string>& lines, std::string_view part) {
  std::vector<std::string> found;
  for (const std::string& line : lines) {
    if (line.find(part) != std::string::npos) found.push_back(line);
  }
  return found;
}

struct Wait {
  long long milliseconds;
  bool jittered;  // within 10% either way; else exact
};

struct RetryRow : NamedRow {
  std::string url;  // as for target_at
  std::string script;
  std::vector<Wait> waits;
  std::size_t requests;
  std::string warning;  // a part of the one warning; "" for none
};

class PushSinkRetries : public ::testing::TestWithParam<RetryRow> {};

TEST_P(PushSinkRetries, WaitAsTheAnswersSay) {
  const RetryRow& row = GetParam();
  const PushReceiver receiver(row.script);
  ManualClock clock;
  Warnings warnings;
  const std::string secret = row.url.rfind("tgram", 0) == 0 ? bot_token : token;
  auto sink = make_push_sink(target_at(receiver, row.url, {}, secret), push_platform(),
                             warnings.sink(), {default_push_queue_limit, clock.clock(), {}});
  ASSERT_TRUE(sink);
  ItemChecks item;
  hand_over(*sink, item.check("37", check_time(0ms)));

  for (std::size_t i = 0; i < row.waits.size(); ++i) {
    const std::optional<PushTime> deadline = clock.next_wait();
    ASSERT_TRUE(deadline) << "no wait before retry " << i + 1;
    EXPECT_EQ(receiver.requests(i + 1).size(), i + 1) << "before retry " << i + 1;
    const long long waited =
        std::chrono::duration_cast<milliseconds>(*deadline - clock.now()).count();
    const Wait& wait = row.waits[i];
    if (wait.jittered) {
      EXPECT_GE(waited, wait.milliseconds * 9 / 10) << "retry " << i + 1;
      EXPECT_LE(waited, wait.milliseconds * 11 / 10) << "retry " << i + 1;
    } else {
      EXPECT_EQ(waited, wait.milliseconds) << "retry " << i + 1;
    }
    clock.advance_to(*deadline);
  }
  EXPECT_TRUE(sink->drain(30s));
  EXPECT_EQ(receiver.requests(row.requests).size(), row.requests);
  const auto lines = warnings.taken();
  if (row.warning.empty()) {
    EXPECT_TRUE(lines.empty()) << lines.front();
  } else {
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(row.warning), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].rfind("push target 1 (", 0), 0u) << lines[0];
  }
  sink->stop(0ms);
}

INSTANTIATE_TEST_SUITE_P(
    Scripts, PushSinkRetries,
    ::testing::Values(
        RetryRow{{"server_error_then_ok"}, "ntfy:///fuel", "503,200", {{1000, true}}, 2, ""},
        RetryRow{{"three_errors_then_ok"},
                 "gotify://",
                 "503,502,500,200",
                 {{1000, true}, {4000, true}, {16000, true}},
                 4,
                 ""},
        RetryRow{{"always_failing"},
                 "json:///hook",
                 "503",
                 {{1000, true}, {4000, true}, {16000, true}},
                 4,
                 "\"油卡: in stock: 37\" not delivered: HTTP 503 (4 attempts)"},
        RetryRow{{"retry_after"}, "ntfy:///fuel", "429+retry=7,200", {{7000, false}}, 2, ""},
        RetryRow{{"retry_after_among_errors"},
                 "ntfy:///fuel",
                 "503,429+retry=30,503,200",
                 {{1000, true}, {30000, false}, {16000, true}},
                 4,
                 ""},
        RetryRow{{"retry_after_at_most_ten_minutes"},
                 "ntfy:///fuel",
                 "503+retry=3600,200",
                 {{600000, false}},
                 2,
                 ""},
        RetryRow{{"telegram_retry_after"}, "tgram://777", "429+tgretry=5,200", {{5000, false}}, 2,
                 ""},
        RetryRow{{"bad_request_not_retried"}, "ntfy:///fuel", "400", {}, 1,
                 "not delivered: HTTP 400"},
        RetryRow{{"unauthorized_not_retried"}, "gotify://", "401,200", {}, 1,
                 "not delivered: HTTP 401"}),
    row_name<RetryRow>);

TEST(PushSink, NoAnswerIsRetriedThenToldOnce) {
  ManualClock clock;
  Warnings warnings;
  const std::string origin = "127.0.0.1:" + std::to_string(test_support::refusing_port());
  auto sink = make_push_sink(target_at(origin, "ntfy:///fuel"), push_platform(),
                             warnings.sink(), {default_push_queue_limit, clock.clock(), {}});
  ItemChecks item;
  hand_over(*sink, item.check("37", check_time(0ms)));
  for (int retry = 1; retry <= 3; ++retry) {
    const auto deadline = clock.next_wait();
    ASSERT_TRUE(deadline) << retry;
    clock.advance_to(*deadline);
  }
  EXPECT_TRUE(sink->drain(30s));
  const auto lines = warnings.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "push target 1 (ntfy://" + origin +
                          "/fuel): \"油卡: in stock: 37\" not delivered: no answer (4 attempts)");
}

TEST(PushSink, StopEndsAWaitForARetry) {
  const PushReceiver receiver("503");
  ManualClock clock;
  Warnings warnings;
  auto sink = make_push_sink(target_at(receiver, "ntfy:///fuel"), push_platform(),
                             warnings.sink(), {default_push_queue_limit, clock.clock(), {}});
  ItemChecks item;
  hand_over(*sink, item.check("37", check_time(0ms)));
  ASSERT_TRUE(clock.next_wait());
  sink->stop(0ms);
  EXPECT_EQ(receiver.requests(1).size(), 1u);
  const auto lines = warnings.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("HTTP 503, and the watcher stopped before the next attempt"),
            std::string::npos)
      << lines[0];
}

TEST(PushSink, CooldownHoldsThenSendsTheLatestOnTheClock) {
  const PushReceiver receiver;
  ManualClock clock;
  Warnings warnings;
  PushFields fields;
  fields.on = {"change"};
  auto sink = make_push_sink(target_at(receiver, "ntfy:///fuel", fields), push_platform(),
                             warnings.sink(), {default_push_queue_limit, clock.clock(), {}});
  ItemChecks item;
  const PushTime start = clock.now();
  hand_over(*sink, item.check("5", check_time(0s)));
  ASSERT_TRUE(sink->drain(30s));
  hand_over(*sink, item.check("4", check_time(1s)));
  hand_over(*sink, item.check("3", check_time(2s)));
  EXPECT_FALSE(sink->drain(0ms)) << "held until the cooldown ends";

  const auto deadline = clock.next_wait();
  ASSERT_TRUE(deadline);
  EXPECT_EQ(*deadline, start + default_push_cooldown);
  EXPECT_EQ(receiver.requests().size(), 1u);
  clock.advance_to(*deadline);
  ASSERT_TRUE(sink->drain(30s));
  const auto requests = receiver.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].json_body()["message"], "in stock: 5");
  EXPECT_EQ(requests[1].json_body()["message"], "in stock: 3 (changed 2 times in 60 s)");
  EXPECT_TRUE(warnings.taken().empty());
  sink->stop(0ms);
}

TEST(PushSink, StopSendsWhatIsHeld) {
  const PushReceiver receiver;
  ManualClock clock;
  Warnings warnings;
  PushFields fields;
  fields.on = {"change"};
  auto sink = make_push_sink(target_at(receiver, "json:///hook", fields), push_platform(),
                             warnings.sink(), {default_push_queue_limit, clock.clock(), {}});
  ItemChecks item;
  hand_over(*sink, item.check("5", check_time(0s)));
  ASSERT_TRUE(sink->drain(30s));
  hand_over(*sink, item.check("http503", check_time(1s)));
  sink->stop(30s);
  const auto requests = receiver.requests(2);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].json_body()["message"], "HTTP 503 (changed once in 0 s)");
  EXPECT_EQ(requests[1].json_body()["status"], 503);
  EXPECT_TRUE(warnings.taken().empty());
}

TEST(PushSink, HangingReceiverHoldsNeitherTheEngineNorAnotherTarget) {
  const PushReceiver hanging("hang");
  const PushReceiver answering;
  Warnings warnings;
  PushFields fields;
  fields.cooldown = 0ms;
  PushTarget stuck = target_at(hanging, "ntfy:///fuel", fields);
  stuck.timeout_seconds = patient_timeout_seconds;
  auto stuck_sink = make_push_sink(stuck, push_platform(), warnings.sink());
  auto other_sink =
      make_push_sink(target_at(answering, "gotify://", fields), push_platform(), warnings.sink());

  ItemChecks item;
  const auto first = item.check("5", check_time(0s));
  hand_over(*stuck_sink, first);
  hand_over(*other_sink, first);
  ASSERT_EQ(hanging.requests(1).size(), 1u);
  // While that request hangs, the engine goes on handing events over.
  for (int i = 1; i <= 100; ++i) {
    const auto events = item.check(std::to_string(5 + i), check_time(seconds(i)));
    hand_over(*stuck_sink, events);
    hand_over(*other_sink, events);
  }
  EXPECT_TRUE(other_sink->drain(30s));
  EXPECT_EQ(answering.requests(1).size(), 1u);
  EXPECT_EQ(hanging.requests().size(), 1u) << "the first request still hangs";
  EXPECT_FALSE(stuck_sink->drain(0ms));

  hanging.release();
  EXPECT_TRUE(stuck_sink->drain(30s));
  EXPECT_TRUE(warnings.taken().empty());
}

TEST(PushSink, FullQueueDropsTheOldestInOneWarning) {
  const PushReceiver receiver("hang,200");
  Warnings warnings;
  PushFields fields;
  fields.on = {"change"};
  fields.cooldown = 0ms;
  PushTarget target = target_at(receiver, "ntfy:///fuel", fields);
  target.timeout_seconds = patient_timeout_seconds;
  auto sink = make_push_sink(target, push_platform(), warnings.sink(), {4, steady_push_clock(), {}});

  // Above any stock here, so each check gives a change alone.
  ItemChecks item({"1", "2", "油卡"}, 0, 1'000'000);
  hand_over(*sink, item.check("1", check_time(0s)));
  ASSERT_EQ(receiver.requests(1).size(), 1u);
  for (int i = 2; i <= 8; ++i) hand_over(*sink, item.check(std::to_string(i), check_time(seconds(i))));
  receiver.release();
  ASSERT_TRUE(sink->drain(30s));

  const auto requests = receiver.requests(5);
  ASSERT_EQ(requests.size(), 5u);
  // Checks 2 to 4 were dropped: the queue kept the newest four.
  EXPECT_EQ(requests[1].json_body()["message"], "stock: 5");
  EXPECT_EQ(requests[4].json_body()["message"], "stock: 8");
  const auto lines = warnings.taken();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "push target 1 (ntfy://" + receiver.origin() +
                          "/fuel): 3 events dropped, the queue of 4 was full");
}

TEST(PushSink, NoTokenInAnyWarning) {
  const PushReceiver echoing("400+echo");
  Warnings warnings;
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(make_push_sink(target_at(echoing, "tgram://777", {}, bot_token),
                                 push_platform(), warnings.sink()));
  sinks.push_back(
      make_push_sink(target_at(echoing, "gotify://"), push_platform(), warnings.sink()));
  sinks.push_back(
      make_push_sink(target_at(echoing, "ntfy:///fuel"), push_platform(), warnings.sink()));
  ItemChecks item;
  const auto events = item.check("37", check_time(0s));
  for (auto& sink : sinks) hand_over(*sink, events);
  for (auto& sink : sinks) EXPECT_TRUE(sink->drain(30s));

  const auto lines = warnings.taken();
  ASSERT_EQ(lines.size(), 3u);
  // The receiver echoed each request's path and credentials back.
  EXPECT_EQ(with(lines, "/tg/bot***/sendMessage").size(), 1u);
  EXPECT_EQ(with(lines, "X-Gotify-Key: ***").size(), 1u);
  EXPECT_EQ(with(lines, "Authorization: Bearer ***").size(), 1u);
  for (const char* secret : {"AbC123", "AbC-dEf_123", "123456:"}) {
    EXPECT_TRUE(with(lines, secret).empty()) << with(lines, secret).front();
  }
}

}  // namespace
}  // namespace fuelcard::watch
