// The watcher's portable core and texts: the classified check (against a
// recording request object, for the exact calls), Retry-After, the per-item
// schedule on a hand-driven clock, changes, the JSON line, time stamps, the
// terminal-safe text and item parsing.
#include <gtest/gtest.h>

#include <climits>
#include <nlohmann/json.hpp>

#include "../web/recording_object.h"
#include "cli/options.h"
#include "monitor/check.h"
#include "monitor/inventory.h"
#include "monitor/schedule.h"
#include "monitor/watch_record.h"
#include "report/check_text.h"
#include "report/status_line.h"
#include "report/summary.h"
#include "utf8/utf8.h"

namespace fuelcard {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(WatchCheck, SendsExactlyTheWindowsRequest) {
  const Text url = inventory_url("shop.example:8080");
  // The window's arguments, as its query passes them.
  WebRequestArgs window;
  window.url = url;
  window.method = 1;
  window.post_text = Text(inventory_form);
  window.extra_headers = url;
  web_tests::RecordingPlatform window_platform;
  web_request(window, window_platform.platform());

  web_tests::RecordingPlatform watch_platform;
  watch_platform.answers = {bytes_of("{\"invent\":3,"), Text("Server: x\r\n"), 200};
  const WatchItem fuel_card{std::string(fuel_card_product_id), std::string(fuel_card_inventory_id),
                            "油卡"};
  const CheckResult result = check_item(url, fuel_card, 15, watch_platform.platform());
  EXPECT_EQ(*watch_platform.log, *window_platform.log);
  EXPECT_EQ(result.outcome, Outcome::stock);
  EXPECT_EQ(result.stock, 3);

  // Only the form's ids come from the item.
  web_tests::RecordingPlatform other;
  check_item(url, {"12", "34", "x"}, 15, other.platform());
  auto expected = *window_platform.log;
  for (auto& entry : expected) {
    if (entry.rfind("Send(", 0) == 0) entry = "Send(\"productId=12&inventoryId=34\")";
  }
  EXPECT_EQ(*other.log, expected);
}

TEST(WatchCheck, ClassifiesAnswers) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    Outcome outcome;
    std::optional<Text> figure;
    std::optional<long long> stock;
  };
  const std::string big(2000, '9');
  const std::string filler(max_checked_body_bytes, ' ');
  const std::vector<Case> cases = {
      {"number", "{\"invent\":37,\"x\":1}", 200, Outcome::stock, "37", 37},
      {"blanks", "{\"invent\": 7 ,", 200, Outcome::stock, " 7 ", 7},
      {"zero", "{\"invent\":0,", 200, Outcome::stock, "0", 0},
      {"quoted", "{\"invent\":\"5\",", 200, Outcome::figure, "\"5\"", std::nullopt},
      {"negative", "{\"invent\":-1,", 200, Outcome::figure, "-1", std::nullopt},
      {"empty", "{\"invent\":,", 200, Outcome::figure, "", std::nullopt},
      {"too big", "{\"invent\":99999999999999999999,", 200, Outcome::figure, "99999999999999999999",
       std::nullopt},
      {"huge cut", "{\"invent\":" + big + ",", 200, Outcome::figure, big.substr(0, 1024),
       std::nullopt},
      {"no comma", "{\"invent\":5}", 200, Outcome::no_figure, std::nullopt, std::nullopt},
      {"capital", "{\"Invent\":5,", 200, Outcome::no_figure, std::nullopt, std::nullopt},
      {"empty body", "", 200, Outcome::no_figure, std::nullopt, std::nullopt},
      {"nul first", std::string("{\0\"invent\":5,", 13), 200, Outcome::no_figure, std::nullopt,
       std::nullopt},
      {"error page with figure", "{\"invent\":5,", 500, Outcome::http_error, std::nullopt,
       std::nullopt},
      {"not found", "<html>", 404, Outcome::http_error, std::nullopt, std::nullopt},
      {"no answer", "", 0, Outcome::no_answer, std::nullopt, std::nullopt},
      {"redirect kept", "{\"invent\":2,", 302, Outcome::stock, "2", 2},
      // Past max_checked_body_bytes nothing is read: a figure still open there
      // is one that is not a plain number.
      {"figure first in a long body", "{\"invent\":37," + filler, 200, Outcome::stock, "37", 37},
      {"figure open at the limit", "{\"invent\":" + filler, 200, Outcome::figure,
       filler.substr(0, 1024), std::nullopt},
      {"comma past the limit", "{\"invent\":5" + filler + ",", 200, Outcome::figure,
       "5" + filler.substr(0, 1023), std::nullopt},
      {"marker past the limit", filler + "{\"invent\":5,", 200, Outcome::no_figure, std::nullopt,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckResult result = classify_answer(bytes_of(c.body), c.status, "", system_clock::now());
    EXPECT_EQ(result.outcome, c.outcome);
    EXPECT_EQ(result.figure, c.figure);
    EXPECT_EQ(result.stock, c.stock);
    EXPECT_EQ(result.status, c.status);
  }
  // A cut never splits a two-byte character.
  const std::string gbk = "{\"invent\":a" + std::string(1100, '\xB0') + ",";
  const CheckResult cut = classify_answer(bytes_of(gbk), 200, "", system_clock::now());
  EXPECT_EQ(cut.figure->size(), 1023u);
  EXPECT_EQ(cut.figure_size, 1101u);
}

TEST(WatchCheck, RetryAfterOnlyOn429And503) {
  const auto now = system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  const std::string headers = "Content-Type: text/html\r\nretry-after: 120\r\n";
  EXPECT_EQ(classify_answer({}, 503, headers, now).retry_after, seconds(120));
  EXPECT_EQ(classify_answer({}, 429, headers, now).retry_after, seconds(120));
  EXPECT_EQ(classify_answer({}, 500, headers, now).retry_after, std::nullopt);
  EXPECT_EQ(classify_answer({}, 200, headers, now).retry_after, std::nullopt);

  struct Case {
    const char* value;
    std::optional<seconds> wait;
  };
  const std::vector<Case> cases = {
      {"0", 0s},
      {" 30 ", 30s},
      {"3600", 3600s},
      {"3601", 3600s},
      {"99999999999999999999", 3600s},
      {"Sun, 06 Nov 1994 08:50:37 GMT", 60s},
      {"Sunday, 06-Nov-94 08:50:37 GMT", 60s},
      {"Sun Nov  6 08:50:37 1994", 60s},
      {"Sun, 06 Nov 1994 08:00:00 GMT", 0s},
      {"Mon, 07 Nov 1994 08:49:37 GMT", 3600s},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(retry_after_delay(c.value, now), c.wait);
  }
  EXPECT_EQ(header_value("A: 1\r\nRETRY-AFTER:  7 \r\n", "Retry-After"), "7");
  EXPECT_EQ(header_value("A: 1\r\n", "Retry-After"), std::nullopt);
}

CheckResult answer(Outcome outcome, int status, std::optional<seconds> retry = std::nullopt) {
  CheckResult result;
  result.outcome = outcome;
  result.status = status;
  result.retry_after = retry;
  return result;
}

TEST(WatchSchedule, KeepsItsRhythmAndSkipsTicksWhileInFlight) {
  const ScheduleClock::time_point t0{};
  ItemSchedule schedule(t0, 1000ms, 60s);
  const CheckResult good = answer(Outcome::stock, 200);
  EXPECT_EQ(schedule.next_due(), t0);
  schedule.start();
  EXPECT_TRUE(schedule.in_flight());
  // A slow start or answer does not move the rhythm.
  EXPECT_FALSE(schedule.finish(t0 + 300ms, good, 0).wait);
  EXPECT_EQ(schedule.next_due(), t0 + 1000ms);
  schedule.start();
  // Running past two ticks skips them and counts them.
  schedule.finish(t0 + 3500ms, good, 0);
  EXPECT_EQ(schedule.next_due(), t0 + 4000ms);
  EXPECT_EQ(schedule.skipped(), 2);
  schedule.start();
  EXPECT_EQ(schedule.skipped_while_running(t0 + 4500ms), 0);
  EXPECT_EQ(schedule.skipped_while_running(t0 + 6500ms), 2);
  // An answer exactly on a tick leaves that tick due.
  schedule.finish(t0 + 5000ms, good, 0);
  EXPECT_EQ(schedule.next_due(), t0 + 5000ms);
  EXPECT_EQ(schedule.skipped(), 2);
}

TEST(WatchSchedule, BacksOffDoublingToTheCapAndRejoinsTheRhythm) {
  const ScheduleClock::time_point t0{};
  ItemSchedule schedule(t0, 1000ms, 300s);
  const CheckResult down = answer(Outcome::no_answer, 0);
  auto now = t0 + 10ms;
  schedule.start();
  CheckEnd end = schedule.finish(now, down, 0);
  EXPECT_TRUE(end.backoff_started);
  EXPECT_EQ(end.wait, 2000ms);
  EXPECT_EQ(schedule.next_due(), now + 2000ms);
  const std::vector<milliseconds> waits = {4000ms,   8000ms,   16000ms,  32000ms, 64000ms,
                                           128000ms, 256000ms, 300000ms, 300000ms};
  for (const auto wait : waits) {
    now = schedule.next_due() + 5ms;
    schedule.start();
    end = schedule.finish(now, answer(Outcome::http_error, 502), 0);
    EXPECT_FALSE(end.backoff_started);
    EXPECT_EQ(end.wait, wait);
  }
  // Jitter scales the wait by at most 10% either way.
  EXPECT_EQ(backoff_wait(1000ms, 1, 0.1, 300s), 2200ms);
  EXPECT_EQ(backoff_wait(1000ms, 1, -0.1, 300s), 1800ms);
  EXPECT_EQ(backoff_wait(1000ms, 1, 0.5, 300s), 2200ms);
  EXPECT_EQ(backoff_wait(200ms, 40, 0, 300s), 300000ms);
  // The first good answer ends it: back on the first tick after that check.
  const auto due = schedule.next_due();
  schedule.start();
  end = schedule.finish(due + 20ms, answer(Outcome::stock, 200), 0);
  EXPECT_FALSE(end.wait);
  EXPECT_EQ(schedule.failures_in_row(), 0);
  const auto since = due - t0;
  EXPECT_EQ(schedule.next_due(), t0 + (since / 1000ms + 1) * 1000ms);
  // Client errors other than 429 do not back off.
  schedule.start();
  EXPECT_FALSE(
      schedule.finish(schedule.next_due() + 1ms, answer(Outcome::http_error, 404), 0).wait);
}

TEST(WatchSchedule, TheLongestBackoffIsTheCallersAndNeverBelowThePeriod) {
  struct Case {
    const char* name;
    milliseconds period;
    int k;
    double jitter;
    milliseconds longest;
    milliseconds wait;
  };
  const Case cases[] = {
      {"default_cap", 1000ms, 10, 0, 60s, 60s},
      {"cap_with_jitter", 1000ms, 10, 0.1, 60s, 66s},
      {"short_cap", 200ms, 5, 0, 1s, 1s},
      {"below_the_cap", 200ms, 2, 0, 1s, 800ms},
      {"period_past_the_cap", 120s, 1, 0, 60s, 120s},
      {"period_past_the_cap_jitter_down", 120s, 3, -0.1, 60s, 120s},
      {"longest_hour", 1000ms, 40, 0, 3600s, 3600s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(backoff_wait(c.period, c.k, c.jitter, c.longest), c.wait) << c.name;
  }
  // The schedule backs off by its own cap.
  const ScheduleClock::time_point t0{};
  ItemSchedule schedule(t0, 1000ms, 3s);
  CheckEnd end;
  for (int i = 0; i < 4; ++i) {
    schedule.start();
    end = schedule.finish(schedule.next_due(), answer(Outcome::no_answer, 0), 0);
  }
  EXPECT_EQ(end.wait, 3000ms);
}

TEST(WatchSchedule, RetryAfterSetsTheWaitWithoutJitter) {
  const ScheduleClock::time_point t0{};
  ItemSchedule schedule(t0, 1000ms, 60s);
  schedule.start();
  CheckEnd end = schedule.finish(t0 + 10ms, answer(Outcome::http_error, 503, 7s), 0.1);
  EXPECT_TRUE(end.by_retry_after);
  EXPECT_EQ(end.wait, 7000ms);
  EXPECT_EQ(schedule.next_due(), t0 + 7010ms);
  // A Retry-After shorter than the period waits one period.
  schedule.start();
  end = schedule.finish(t0 + 8000ms, answer(Outcome::http_error, 429, 0s), 0.1);
  EXPECT_EQ(end.wait, 1000ms);
}

TEST(WatchRecord, ChangesAreKindFigureOrStatus) {
  const CheckResult a = classify_answer(bytes_of("{\"invent\":3,"), 200, "", {});
  const CheckResult same = classify_answer(bytes_of("x{\"invent\":3,"), 200, "", {});
  const CheckResult other = classify_answer(bytes_of("{\"invent\":4,"), 200, "", {});
  const CheckResult spaced = classify_answer(bytes_of("{\"invent\": 3,"), 200, "", {});
  const CheckResult e500 = answer(Outcome::http_error, 500);
  const CheckResult e502 = answer(Outcome::http_error, 502);
  EXPECT_TRUE(is_change(nullptr, a));
  EXPECT_FALSE(is_change(&a, same));
  EXPECT_TRUE(is_change(&a, other));
  EXPECT_TRUE(is_change(&a, spaced));
  EXPECT_TRUE(is_change(&e500, e502));
  EXPECT_FALSE(is_change(&e500, e500));
  EXPECT_TRUE(is_change(&a, e500));
}

TEST(WatchRecord, JsonLineHoldsTheFieldsAndOnlyValidUtf8) {
  const WatchItem item{"1", "2", "油卡"};
  CheckResult result = classify_answer(bytes_of("{\"invent\":x,"), 200, "", {});
  result.latency = 12ms;
  const CheckRecord record{"2026-12-22T15:40:01.123+08:00", &item, &result,
                           std::string("a\x1b[31m\xff\n"), std::nullopt};
  const std::string line = json_line(record);
  ASSERT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find('\x1b'), std::string::npos);
  const auto parsed = nlohmann::json::parse(line);
  EXPECT_EQ(parsed.dump(),
            R"({"figure":"a\u001b[31m)"
            "\xEF\xBF\xBD"
            R"(\n","inventory":"2","item":"油卡","latency_ms":12,)"
            R"("outcome":"figure","previous":null,"product":"1","reason":null,"status":200,)"
            R"("stock":null,)"
            R"("time":"2026-12-22T15:40:01.123+08:00"})");
}

TEST(WatchRecord, TheHistoryFieldsAreTheLinesMembersInTheirOrder) {
  const WatchItem item{"1", "2", "油卡"};
  const CheckResult result = classify_answer(bytes_of("{\"invent\":3,"), 200, "", {});
  const auto line =
      nlohmann::ordered_json::parse(json_line({"t", &item, &result, std::string("3"), {}}));
  namespace field = history_field;
  std::vector<std::string> fields;
  for (const std::string_view name :
       {field::time, field::item, field::product, field::inventory, field::outcome, field::figure,
        field::stock, field::previous, field::status, field::latency_ms, field::reason}) {
    fields.emplace_back(name);
  }
  std::vector<std::string> keys;
  for (const auto& [key, value] : line.items()) keys.push_back(key);
  EXPECT_EQ(keys, fields);
  // The outcome's name reads back as the one enum.
  for (const Outcome outcome : {Outcome::no_answer, Outcome::http_error, Outcome::stock,
                                Outcome::figure, Outcome::no_figure}) {
    EXPECT_EQ(outcome_named(outcome_name(outcome)), outcome);
  }
  EXPECT_EQ(outcome_named("Stock"), std::nullopt);
  EXPECT_EQ(outcome_named(""), std::nullopt);
}

TEST(WatchRecord, LocalTimesWithTheirOffset) {
  const auto instant = system_clock::from_time_t(1798000000) + 45ms;  // 2026-12-23 04:26:40 UTC
  EXPECT_EQ(rfc3339_time({instant, 0}), "2026-12-23T04:26:40.045+00:00");
  EXPECT_EQ(rfc3339_time({instant, 480}), "2026-12-23T12:26:40.045+08:00");
  EXPECT_EQ(rfc3339_time({instant, -570}), "2026-12-22T18:56:40.045-09:30");
  EXPECT_EQ(plain_local_time({instant, 480}), "2026-12-23 12:26:40");
}

TEST(WatchReport, TerminalSafeTextReplacesControlsAndBadBytes) {
  struct Case {
    std::string in, out;
  };
  const std::string r = "\xEF\xBF\xBD";
  const std::vector<Case> cases = {
      {"油卡 37", "油卡 37"},
      {"\x1b[2J", r + "[2J"},
      {"a\rb\nc\td\x7f", "a" + r + "b" + r + "c" + r + "d" + r},
      {"\xC2\x9B"
       "31m",
       r + "31m"},
      {"\xE2\x80\xAE"
       "evil",
       r + "evil"},
      {"\xff\xC0\xAF", r + r + r},
      {"\xE6\xB2", r + r},
  };
  for (const auto& c : cases) EXPECT_EQ(watch::utf8::safe(c.in), c.out) << c.in;
}

// A check's facts as the words take them.
watch::CheckFacts facts(const CheckResult& result, std::optional<std::string> figure = {}) {
  return {result.outcome, std::move(figure), result.stock, result.status, result.latency, {}};
}

TEST(WatchReport, LinesForPeople) {
  const CheckResult stock = classify_answer(bytes_of("{\"invent\":37,"), 200, "", {});
  EXPECT_EQ(watch::describe_check(facts(stock, "37"), 15), "库存 37");
  EXPECT_EQ(watch::text_line("2026-12-22 15:40:01", "油卡", "库存 37", "0"),
            "2026-12-22 15:40:01  油卡  库存 37  (was 0)\n");
  CheckResult late = answer(Outcome::no_answer, 0);
  late.latency = 15003ms;
  EXPECT_EQ(watch::describe_check(facts(late), 15), "no answer within 15.0 s");
  CheckResult refused = answer(Outcome::no_answer, 0);
  refused.latency = 2ms;
  EXPECT_EQ(watch::describe_check(facts(refused), 15), "no answer after 2 ms");
  EXPECT_EQ(watch::describe_check(facts(answer(Outcome::http_error, 500)), 15), "HTTP 500");
  watch::Totals totals;
  totals.checks = 12;
  totals.no_answer = 1;
  totals.http_error = 2;
  totals.changes = 4;
  totals.ever_in_stock = true;
  totals.in_stock = 8000ms;
  EXPECT_EQ(watch::summary_line(totals),
            "fuelcard-watch: 12 checks, 3 failures (no_answer 1, http_error 2, no_figure 0), "
            "4 changes, 0 skipped, in stock 8.0 s\n");
  // One of a kind reads in the singular; the field names stay as they are.
  totals = {};
  totals.checks = 1;
  totals.no_figure = 1;
  totals.changes = 1;
  EXPECT_EQ(watch::summary_line(totals),
            "fuelcard-watch: 1 check, 1 failure (no_answer 0, http_error 0, no_figure 1), "
            "1 change, 0 skipped, never in stock\n");
}

// The settings the command line gives, or its error line.
std::optional<watch::WatchSettings> settings_of(std::vector<std::string> args) {
  args.insert(args.begin(), "fuelcard-watch");
  watch::Surroundings surroundings;
  surroundings.variable = [](const char*) { return std::optional<std::string>(); };
  return watch::parse_command_line(args, surroundings, "v").settings;
}

TEST(WatchOptions, MaxInFlightFollowsTheItemsByDefault) {
  struct Case {
    const char* name;
    int items;
    std::vector<std::string> more;
    int max_in_flight;
  };
  const std::vector<Case> cases = {
      {"one_item", 1, {}, 16},
      {"seventeen_items", 17, {}, 17},
      {"three_hundred_items", 300, {}, 256},
      {"given", 17, {"--max-in-flight", "4"}, 4},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.more;
    for (int i = 1; i <= c.items; ++i) args.push_back("--item=" + std::to_string(i) + ":1");
    const auto settings = settings_of(args);
    ASSERT_TRUE(settings) << c.name;
    EXPECT_EQ(settings->max_in_flight, c.max_in_flight) << c.name;
  }
}

TEST(WatchOptions, MaxBackoffFromOneSecondToAnHour) {
  EXPECT_EQ(settings_of({})->max_backoff, 60s);
  struct Case {
    const char* value;
    std::optional<milliseconds> backoff;
  };
  const Case cases[] = {{"1", 1s},
                        {"3600", 3600s},
                        {"2.5", 2500ms},
                        {"0.5", std::nullopt},
                        {"3601", std::nullopt},
                        {"-1", std::nullopt},
                        {"1e3", std::nullopt},
                        {"", std::nullopt}};
  for (const Case& c : cases) {
    const auto settings = settings_of({"--max-backoff", c.value});
    EXPECT_EQ(settings ? std::optional<milliseconds>(settings->max_backoff) : std::nullopt,
              c.backoff)
        << c.value;
  }
}

TEST(WatchReport, SparklinesDrawAnyCount) {
  constexpr long long top = LLONG_MAX;
  struct Case {
    const char* name;
    std::vector<std::optional<long long>> recent;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"small", {0, 7, 14, std::nullopt, 3}, "▁▅█ ▃"},
      {"near_the_top", {top, 0, top / 2}, "█▁▅"},
      {"top_and_one", {top, 1, top - 1}, "█▂█"},
      {"all_zero", {0, 0}, "▁▁"},
      {"one", {1}, "█"},
      {"none", {std::nullopt}, " "},
      {"empty", {}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(watch::sparkline(c.recent), c.line) << c.name;
}

watch::CheckFacts check_of(Outcome outcome, std::optional<std::string> figure,
                           std::optional<long long> stock, int status) {
  watch::CheckFacts check;
  check.outcome = outcome;
  check.figure = std::move(figure);
  check.stock = stock;
  check.status = status;
  check.latency = 5ms;
  return check;
}

TEST(WatchReport, ChecksReadWithoutNestedParenthesesOrDoubledQuotes) {
  struct Case {
    const char* name;
    watch::CheckFacts check;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"stock", check_of(Outcome::stock, "37", 37, 200), "库存 37"},
      {"figure", check_of(Outcome::figure, "abc", std::nullopt, 200), "库存 \"abc\", not a number"},
      {"quoted_figure", check_of(Outcome::figure, "\"没货\"", std::nullopt, 200),
       "库存 \"没货\", not a number"},
      {"open_quote", check_of(Outcome::figure, "\"abc", std::nullopt, 200),
       "库存 \"abc\", not a number"},
      {"unsafe_figure", check_of(Outcome::figure, "a\x1b\u202E", std::nullopt, 200),
       "库存 \"a\uFFFD\uFFFD\", not a number"},
      {"no_figure", check_of(Outcome::no_figure, std::nullopt, std::nullopt, 200),
       "no figure in the HTTP 200 answer"},
      {"http_error", check_of(Outcome::http_error, std::nullopt, std::nullopt, 503), "HTTP 503"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(watch::describe_check(c.check, 15), c.text) << c.name;
    const std::string line =
        watch::text_line("t", "油卡", "库存 1", watch::describe_previous(c.check, 15));
    const std::size_t open = line.find('(');
    EXPECT_EQ(line.find('(', open + 1), std::string::npos) << line;
    EXPECT_EQ(line.find(')'), line.size() - 2) << line;
  }
  EXPECT_EQ(watch::describe_previous(check_of(Outcome::stock, "9", 9, 200), 15), "9");
}

TEST(WatchOptions, Items) {
  EXPECT_EQ(watch::parse_item("12:34=油卡")->name, "油卡");
  EXPECT_EQ(watch::parse_item("12:34")->name, "12:34");
  EXPECT_EQ(watch::parse_item("12:34=a=b")->name, "a=b");
  EXPECT_EQ(watch::parse_item("12:34")->inventory, "34");
  for (const char* bad : {"12", "12:", ":34", "1 2:34", "12:34=", "-1:2", "12:3x"}) {
    EXPECT_FALSE(watch::parse_item(bad)) << bad;
  }
}

}  // namespace
}  // namespace fuelcard
