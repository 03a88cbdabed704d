// The history line parser (against monitor's writer of the lines too), the
// duration option and the column reduction.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

#include "chart/chart_command.h"
#include "chart/history_line.h"
#include "chart/history_reader.h"
#include "chart/stock_columns.h"
#include "chart/time_axis.h"
#include "monitor/history_session.h"
#include "monitor/watch_record.h"

namespace fuelcard {
namespace {

// 2026-12-22T07:40:01.123Z
constexpr std::int64_t base_ms = 1797925201123;

TEST(ParseRfc3339, Cases) {
  struct Case {
    const char* name;
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"offset_and_millis", "2026-12-22T15:40:01.123+08:00", base_ms},
      {"utc", "2026-12-22T07:40:01.123Z", base_ms},
      {"lower_case_t_z", "2026-12-22t07:40:01.123z", base_ms},
      {"blank_between", "2026-12-22 07:40:01.123Z", base_ms},
      {"negative_offset", "2026-12-22T02:10:01.123-05:30", base_ms},
      {"no_fraction", "2026-12-22T07:40:01Z", base_ms - 123},
      {"one_fraction_digit", "2026-12-22T07:40:01.1Z", base_ms - 23},
      {"micros_truncated", "2026-12-22T07:40:01.123999Z", base_ms},
      {"before_epoch", "1969-12-31T23:59:59.000Z", -1000},
      {"no_offset", "2026-12-22T15:40:01.123", std::nullopt},
      {"month_13", "2026-13-22T15:40:01.123Z", std::nullopt},
      {"february_30", "2026-02-30T15:40:01Z", std::nullopt},
      {"hour_24", "2026-12-22T24:00:00Z", std::nullopt},
      {"empty_fraction", "2026-12-22T15:40:01.Z", std::nullopt},
      {"short_offset", "2026-12-22T15:40:01+08", std::nullopt},
      {"trailing", "2026-12-22T15:40:01Z ", std::nullopt},
      {"torn", "2026-12-22T15:4", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_rfc3339_ms(c.text), c.ms) << c.name;
}

TEST(ParseHistoryLine, Cases) {
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    Outcome outcome = Outcome::stock;
    std::int64_t stock = 0;
  };
  const std::string time = R"("time":"2026-12-22T15:40:01.123+08:00")";
  const Case cases[] = {
      {"stock",
       "{" + time +
           R"(,"item":"油卡","product":"1000000000005053","inventory":"1000000019150234",)"
           R"("outcome":"stock","figure":"37","stock":37,"previous":"0","status":200,"latency_ms":12.5})",
       true, Outcome::stock, 37},
      {"keys_in_any_order", R"({"stock":4,"outcome":"stock","item":"油卡",)" + time + "}", true,
       Outcome::stock, 4},
      {"http_error",
       "{" + time +
           R"(,"item":"油卡","outcome":"http_error","figure":null,"stock":null,"status":500})",
       true, Outcome::http_error},
      {"figure", "{" + time + R"(,"item":"油卡","outcome":"figure","figure":"many","stock":null})",
       true, Outcome::figure},
      {"no_figure", "{" + time + R"(,"item":"油卡","outcome":"no_figure","stock":null})", true,
       Outcome::no_figure},
      {"no_answer", "{" + time + R"(,"item":"油卡","outcome":"no_answer","latency_ms":15000.2})",
       true, Outcome::no_answer},
      {"reason_and_insecure_ignored",
       "{" + time +
           R"(,"item":"油卡","outcome":"no_answer","stock":null,"reason":"timeout","insecure":true})",
       true, Outcome::no_answer},
      {"null_reason_ignored",
       "{" + time + R"(,"item":"油卡","outcome":"stock","stock":3,"reason":null,"insecure":false})",
       true, Outcome::stock, 3},
      {"newer_fields_kept_apart",
       "{" + time + R"(,"item":"油卡","outcome":"stock","stock":2,"extra":{"stock":9,"x":[1,{}]}})",
       true, Outcome::stock, 2},
      {"unknown_outcome", "{" + time + R"(,"item":"油卡","outcome":"sold_out","stock":null})",
       false},
      {"stock_without_number", "{" + time + R"(,"item":"油卡","outcome":"stock","stock":null})",
       false},
      {"stock_as_text", "{" + time + R"(,"item":"油卡","outcome":"stock","stock":"5"})", false},
      {"no_time", R"({"item":"油卡","outcome":"stock","stock":1})", false},
      {"bad_time", R"({"time":"yesterday","item":"油卡","outcome":"stock","stock":1})", false},
      {"no_item", "{" + time + R"(,"outcome":"stock","stock":1})", false},
      {"item_not_text", "{" + time + R"(,"item":7,"outcome":"stock","stock":1})", false},
      {"torn", "{" + time + R"(,"item":"油卡","outcome":"sto)", false},
      {"two_objects", "{" + time + R"(,"item":"a","outcome":"no_answer"} {})", false},
      {"array", "[1,2]", false},
      {"bad_utf8", "{" + time + ",\"item\":\"\xff\",\"outcome\":\"no_answer\"}", false},
  };
  for (const Case& c : cases) {
    HistoryLine line, as_json;
    EXPECT_EQ(parse_history_line_as_json(c.line, as_json), c.ok) << c.name;
    ASSERT_EQ(parse_history_line(c.line, line), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(line.time_ms, base_ms) << c.name;
    EXPECT_EQ(line.item, "油卡") << c.name;
    EXPECT_EQ(line.outcome, c.outcome) << c.name;
    if (c.outcome == Outcome::stock) {
      EXPECT_EQ(line.stock, c.stock) << c.name;
    }
  }
}

// The quick scan must never accept a line the JSON parser refuses, nor read
// one differently: checked on every cut and on single-byte changes at every
// place of lines in the watcher's shape.
TEST(ParseHistoryLine, QuickScanAgreesWithTheJsonParser) {
  const std::string lines[] = {
      R"({"figure":"37","inventory":"1000000019150234","item":"油卡","latency_ms":12.5,)"
      R"("outcome":"stock","previous":"0","product":"1000000000005053","status":200,"stock":37,)"
      R"("time":"2026-12-22T15:40:01.123+08:00"})",
      R"({"figure":null,"item":"B","latency_ms":15000,"outcome":"no_answer","previous":"-1",)"
      R"("status":0,"stock":null,"time":"2026-12-22T07:40:01Z","x":true,"y":false})",
      R"( { "time" : "2026-12-22T15:40:01.123+08:00" , "item" : "é€𝄞" , "outcome" : "stock" ,)"
      R"( "stock" : -0 , "n" : -1.5 } )",
  };
  const char changes[] = {'"',    '\\',   '{',    '}',    '[',    ',',   ':', ' ',
                          '0',    '9',    '-',    '.',    'e',    'n',   'x', '\x01',
                          '\x7f', '\x80', '\xc3', '\xed', '\xf4', '\xff'};
  std::size_t quick = 0;
  auto check = [&](const std::string& variant) {
    HistoryLine fast, json;
    if (!parse_flat_history_line(variant, fast)) return;
    ++quick;
    ASSERT_TRUE(parse_history_line_as_json(variant, json)) << variant;
    EXPECT_EQ(fast.time_ms, json.time_ms) << variant;
    EXPECT_EQ(fast.item, json.item) << variant;
    EXPECT_EQ(fast.outcome, json.outcome) << variant;
    if (fast.outcome == Outcome::stock) {
      EXPECT_EQ(fast.stock, json.stock) << variant;
    }
  };
  for (const std::string& line : lines) {
    HistoryLine parsed;
    EXPECT_TRUE(parse_flat_history_line(line, parsed)) << line;
    for (std::size_t cut = 0; cut <= line.size(); ++cut) check(line.substr(0, cut));
    for (std::size_t at = 0; at < line.size(); ++at) {
      for (char c : changes) {
        std::string variant = line;
        variant[at] = c;
        check(variant);
        variant.insert(at, 1, c);
        check(variant);
      }
    }
  }
  EXPECT_GT(quick, 1000u);  // the scan took most of the harmless changes
}

TEST(ParseHistoryLine, SessionLines) {
  struct Case {
    const char* name;
    std::string line;
    bool ok;
    HistoryRecord record = HistoryRecord::start;
    std::vector<std::string> items = {};
  };
  const std::string time = R"("time":"2026-12-22T15:40:01.123+08:00")";
  const std::string two = R"("items":[{"item":"油卡","product":"1","inventory":"2"},{"item":"B"}])";
  const Case cases[] = {
      {"start",
       R"({"record":"start",)" + time + "," + two + "}",
       true,
       HistoryRecord::start,
       {"油卡", "B"}},
      {"stop",
       R"({"record":"stop",)" + time + "," + two + "}",
       true,
       HistoryRecord::stop,
       {"油卡", "B"}},
      {"record_last",
       "{" + time + "," + two + R"(,"record":"stop"})",
       true,
       HistoryRecord::stop,
       {"油卡", "B"}},
      {"no_items_listed", R"({"record":"stop",)" + time + R"(,"items":[]})", true,
       HistoryRecord::stop},
      {"newer_fields_ignored",
       R"({"record":"stop",)" + time +
           R"(,"reason":"signal","items":[{"item":"A","x":{"item":"no"},"y":[1]}],"n":[{}]})",
       true,
       HistoryRecord::stop,
       {"A"}},
      {"escaped_name",
       R"({"record":"start",)" + time + R"(,"items":[{"item":"油卡"}]})",
       true,
       HistoryRecord::start,
       {"油卡"}},
      // A check's fields on a session line change nothing.
      {"check_fields_beside",
       R"({"record":"stop",)" + time + R"(,"item":"C","outcome":"stock","stock":1,)" + two + "}",
       true,
       HistoryRecord::stop,
       {"油卡", "B"}},
      {"unknown_record", R"({"record":"pause",)" + time + "," + two + "}", false},
      {"record_not_text", R"({"record":1,)" + time + "," + two + "}", false},
      {"record_null", R"({"record":null,)" + time + R"(,"item":"A","outcome":"no_answer"})", false},
      {"no_items", R"({"record":"stop",)" + time + "}", false},
      {"items_not_a_list", R"({"record":"stop",)" + time + R"(,"items":{"item":"A"}})", false},
      {"items_text", R"({"record":"stop",)" + time + R"(,"items":"A"})", false},
      {"item_not_an_object", R"({"record":"stop",)" + time + R"(,"items":["A"]})", false},
      {"item_in_a_list", R"({"record":"stop",)" + time + R"(,"items":[[{"item":"A"}]]})", false},
      {"item_without_name", R"({"record":"stop",)" + time + R"(,"items":[{"product":"1"}]})",
       false},
      {"item_name_not_text", R"({"record":"stop",)" + time + R"(,"items":[{"item":5}]})", false},
      {"no_time", R"({"record":"stop",)" + two + "}", false},
      {"torn", R"({"record":"stop",)" + time + "," + two.substr(0, 20), false},
  };
  for (const Case& c : cases) {
    HistoryLine line, as_json;
    EXPECT_FALSE(parse_flat_history_line(c.line, line)) << c.name;
    EXPECT_EQ(parse_history_line_as_json(c.line, as_json), c.ok) << c.name;
    ASSERT_EQ(parse_history_line(c.line, line), c.ok) << c.name;
    if (!c.ok) continue;
    EXPECT_EQ(line.record, c.record) << c.name;
    EXPECT_EQ(line.time_ms, base_ms) << c.name;
    EXPECT_EQ(line.items, c.items) << c.name;
  }
  // A check's line read after a session line into the same value is a check's.
  HistoryLine reused;
  ASSERT_TRUE(parse_history_line(cases[0].line, reused));
  ASSERT_TRUE(parse_history_line("{" + time + R"(,"item":"A","outcome":"no_answer"})", reused));
  EXPECT_EQ(reused.record, HistoryRecord::check);
}

// monitor writes the lines the chart reads: every outcome of a check and both
// session lines come back as written.
TEST(ParseHistoryLine, ReadsWhatTheWatcherWrites) {
  const WatchItem item{"1000000000005053", "1000000019150234", "油卡"};
  const CheckRecord base{"2026-12-22T15:40:01.123+08:00", &item, nullptr, std::nullopt,
                         std::nullopt};
  struct Case {
    Outcome outcome;
    std::optional<long long> stock;
  };
  for (const Case& c : {Case{Outcome::stock, 3'000'000'000LL}, Case{Outcome::figure, {}},
                        Case{Outcome::no_figure, {}}, Case{Outcome::http_error, {}},
                        Case{Outcome::no_answer, {}}}) {
    CheckResult result;
    result.outcome = c.outcome;
    result.stock = c.stock;
    CheckRecord record = base;
    record.result = &result;
    HistoryLine line;
    ASSERT_TRUE(parse_history_line(json_line(record), line)) << outcome_name(c.outcome);
    EXPECT_EQ(line.record, HistoryRecord::check);
    EXPECT_EQ(line.time_ms, base_ms);
    EXPECT_EQ(line.item, "油卡");
    EXPECT_EQ(line.outcome, c.outcome);
    if (c.stock) {
      EXPECT_EQ(line.stock, *c.stock);
    }
  }

  using namespace std::chrono;
  const LocalTime at{system_clock::time_point(milliseconds(base_ms)), 480};
  const WatchItem items[] = {item, {"7", "8", "B \"x\""}};
  const std::string start = session_line(SessionEdge::start, at, items);
  EXPECT_EQ(start, R"({"record":"start","time":"2026-12-22T15:40:01.123+08:00","items":[)"
                   R"({"item":"油卡","product":"1000000000005053","inventory":"1000000019150234"},)"
                   R"({"item":"B \"x\"","product":"7","inventory":"8"}]})"
                   "\n");
  // No "outcome": a reader that knows only a check's lines skips it.
  EXPECT_EQ(start.find("\"outcome\""), std::string::npos);
  for (const SessionEdge edge : {SessionEdge::start, SessionEdge::stop}) {
    HistoryLine line;
    ASSERT_TRUE(parse_history_line(session_line(edge, at, items), line));
    EXPECT_EQ(line.record, edge == SessionEdge::start ? HistoryRecord::start : HistoryRecord::stop);
    EXPECT_EQ(line.time_ms, base_ms);
    EXPECT_EQ(line.items, (std::vector<std::string>{"油卡", "B \"x\""}));
  }
}

TEST(ParseHistoryLine, EscapedItemName) {
  HistoryLine line;
  ASSERT_TRUE(parse_history_line(
      R"({"time":"2026-12-22T07:40:01.123Z","item":"\u6cb9\u5361 \"A\"","outcome":"no_answer"})",
      line));
  EXPECT_EQ(line.item, "油卡 \"A\"");
}

TEST(ParseDuration, Cases) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> ms;
  };
  const Case cases[] = {
      {"30m", 30 * 60'000},
      {"24h", 24 * 3'600'000},
      {"7d", 7 * 86'400'000LL},
      {"1w", 7 * 86'400'000LL},
      {"90s", 90'000},
      {"1.5h", 5'400'000},
      {"1h30m", 5'400'000},
      {"", std::nullopt},
      {"30", std::nullopt},
      {"h", std::nullopt},
      {"-1h", std::nullopt},
      {"0m", std::nullopt},
      {"1.h", std::nullopt},
      {"1..5h", std::nullopt},
      {"5y", std::nullopt},
      {"1h ", std::nullopt},
      {"99999999999d", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_duration_ms(c.text), c.ms) << c.text;
}

TEST(RoundTimeAxis, TicksOnRoundLocalTimes) {
  constexpr std::int64_t minute = 60'000, hour = 60 * minute, day = 24 * hour;
  constexpr std::int64_t shanghai = 8 * hour;
  // 2026-12-22T15:00:00+08:00
  constexpr std::int64_t three_pm = 1797922800000;
  struct Case {
    const char* name;
    std::int64_t first, last;
    int max_intervals;
    std::int64_t offset;
    TimeAxis axis;
  };
  const Case cases[] = {
      {"hour_in_tens_of_minutes",
       three_pm + 3 * minute + 27'000,
       three_pm + 58 * minute,
       6,
       shanghai,
       {three_pm, three_pm + hour, 10 * minute, 6}},
      {"exact_ends_stay",
       three_pm,
       three_pm + hour,
       12,
       shanghai,
       {three_pm, three_pm + hour, 5 * minute, 12}},
      // Three days in half days: ticks at local midnight and noon.
      {"days_on_local_midnight",
       three_pm,
       three_pm + 3 * day,
       8,
       shanghai,
       {three_pm - 3 * hour, three_pm + 3 * day + 9 * hour, 12 * hour, 7}},
      {"utc_midnight_elsewhere",
       three_pm,
       three_pm + 3 * day,
       8,
       0,
       {three_pm - 7 * hour, three_pm + 3 * day + 5 * hour, 12 * hour, 7}},
      {"a_moment", three_pm + 1, three_pm + 1, 6, shanghai, {three_pm, three_pm + 1000, 1000, 1}},
      {"one_interval",
       three_pm,
       three_pm + 2 * hour,
       1,
       shanghai,
       {three_pm, three_pm + 3 * hour, 3 * hour, 1}},
  };
  for (const Case& c : cases) {
    const TimeAxis axis = round_time_axis(c.first, c.last, c.max_intervals, c.offset);
    EXPECT_EQ(axis.start_ms, c.axis.start_ms) << c.name;
    EXPECT_EQ(axis.end_ms, c.axis.end_ms) << c.name;
    EXPECT_EQ(axis.step_ms, c.axis.step_ms) << c.name;
    EXPECT_EQ(axis.intervals, c.axis.intervals) << c.name;
  }
}

StockState stock(std::int64_t value) { return StockState{StockKind::stock, value}; }
const StockState failed{StockKind::failed, 0};
const StockState unwatched{StockKind::unwatched, 0};

TEST(StockSteps, StepsGapsAndStateBeforeTheSpan) {
  // One column per state: wide enough to keep them apart.
  StockColumns columns(100);
  columns.add(1000, stock(5));
  columns.add(2000, failed);
  columns.add(3000, stock(3));
  const StockSteps steps = stock_steps(columns.columns(), stock(1), 500, 4000);
  using Points = std::vector<std::pair<std::int64_t, std::int64_t>>;
  ASSERT_EQ(steps.runs.size(), 2u);
  EXPECT_EQ(steps.runs[0], (Points{{500, 1}, {1000, 1}, {1000, 5}, {2000, 5}}));
  EXPECT_EQ(steps.runs[1], (Points{{3000, 3}, {4000, 3}}));
  EXPECT_EQ(steps.failures, (Points{{2000, 5}}));
  EXPECT_EQ(steps.max_stock, 5);
}

TEST(StockSteps, UnwatchedTimesEndTheLineWithoutAMark) {
  using Points = std::vector<std::pair<std::int64_t, std::int64_t>>;
  // Started at 900, stopped at 2000, started again at 3000, stopped at 3500.
  StockColumns columns(100);
  columns.add(900, unwatched);
  columns.add(1000, stock(5));
  columns.add(2000, unwatched);
  columns.add(3000, unwatched);
  columns.add(3100, stock(3));
  columns.add(3500, unwatched);
  StockSteps steps = stock_steps(columns.columns(), std::nullopt, 900, 4000);
  ASSERT_EQ(steps.runs.size(), 2u);
  EXPECT_EQ(steps.runs[0], (Points{{1000, 5}, {2000, 5}}));
  EXPECT_EQ(steps.runs[1], (Points{{3100, 3}, {3500, 3}}));
  EXPECT_TRUE(steps.failures.empty());

  // Stopped before the span: nothing until the next check.
  StockColumns later(100);
  later.add(3100, stock(3));
  steps = stock_steps(later.columns(), unwatched, 2500, 4000);
  ASSERT_EQ(steps.runs.size(), 1u);
  EXPECT_EQ(steps.runs[0], (Points{{3100, 3}, {4000, 3}}));
  EXPECT_TRUE(steps.failures.empty());
}

TEST(StockColumns, ManyStatesKeepEverySpikeAndFailureInBoundedColumns) {
  // A million states, one a second, stock 10 except one spike to 500, one
  // drop to 0 and one failure; an item that first fails has its mark at 0.
  StockColumns columns(300);
  constexpr std::int64_t count = 1'000'000;
  for (std::int64_t i = 0; i < count; ++i) {
    StockState state = stock(10);
    if (i == 123'457) state = stock(500);
    if (i == 654'321) state = stock(0);
    if (i == 777'777) state = failed;
    columns.add(i * 1000, state);
  }
  const auto reduced = columns.columns();
  EXPECT_LE(reduced.size(), 300u);
  EXPECT_GE(reduced.size(), 150u);
  const StockSteps steps = stock_steps(reduced, std::nullopt, 0, count * 1000);
  std::int64_t highest = 0, lowest = 1000;
  std::size_t points = 0;
  for (const auto& run : steps.runs) {
    points += run.size();
    for (const auto& [ms, value] : run) {
      highest = std::max(highest, value);
      lowest = std::min(lowest, value);
    }
  }
  EXPECT_EQ(highest, 500);
  EXPECT_EQ(lowest, 0);
  EXPECT_LE(points, 4 * reduced.size() + 2);
  ASSERT_EQ(steps.failures.size(), 1u);
  EXPECT_NEAR(static_cast<double>(steps.failures[0].first), 777'777'000.0,
              static_cast<double>(columns.width_ms));
  EXPECT_EQ(steps.failures[0].second, 10);
  EXPECT_EQ(steps.runs.front().front(), (std::pair<std::int64_t, std::int64_t>{0, 10}));
  EXPECT_EQ(steps.runs.back().back(), (std::pair<std::int64_t, std::int64_t>{count * 1000, 10}));

  StockColumns first_failing(10);
  first_failing.add(0, failed);
  EXPECT_EQ(stock_steps(first_failing.columns(), std::nullopt, 0, 10).failures.front().second, 0);
}

TEST(StockColumns, OrderOfLinesDoesNotChangeTheColumns) {
  // Two watchers appending to one file interleave their lines a little.
  std::vector<std::pair<std::int64_t, std::int64_t>> states;
  for (std::int64_t i = 0; i < 20'000; ++i) states.emplace_back(i * 7 - 5000, (i * 37) % 101);
  StockColumns in_order(64);
  for (const auto& [ms, value] : states) in_order.add(ms, stock(value));
  std::shuffle(states.begin(), states.end(), std::mt19937(42));
  StockColumns shuffled(64);
  for (const auto& [ms, value] : states) shuffled.add(ms, stock(value));

  const auto a = in_order.columns();
  const auto b = shuffled.columns();
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(a[i].first_ms, b[i].first_ms);
    EXPECT_EQ(a[i].last_ms, b[i].last_ms);
    EXPECT_EQ(a[i].first, b[i].first);
    EXPECT_EQ(a[i].last, b[i].last);
    EXPECT_EQ(a[i].min_stock, b[i].min_stock);
    EXPECT_EQ(a[i].max_stock, b[i].max_stock);
  }
}

// A history line at `seconds` after the epoch, in UTC.
std::string history_line(int seconds, const std::string& item, std::optional<int> stock) {
  char time[48];
  std::snprintf(time, sizeof time, "1970-01-01T00:%02d:%02d.000Z", seconds / 60, seconds % 60);
  return R"({"time":")" + std::string(time) + R"(","item":")" + item + R"(","outcome":)" +
         (stock ? R"("stock","stock":)" + std::to_string(*stock) : R"("no_answer","stock":null)") +
         "}";
}

TEST(ReadHistory, ChoosesItemsAndSpan) {
  const std::string path = testing::TempDir() + "read_history_test.jsonl";
  {
    std::ofstream out(path, std::ios::binary);
    out << history_line(100, "A", 1) << '\n'
        << history_line(500, "B", 9) << '\n'    // after the span
        << history_line(200, "B", 3) << "\n\n"  // a blank line is no line
        << history_line(50, "B", 2) << "\r\n"   // before the span
        << history_line(300, "A", {}) << '\n'
        << history_line(310, "A", 4).substr(0, 30);  // torn
  }
  HistorySelection selection;
  selection.start_ms = 80'000;
  selection.end_ms = 400'000;
  HistoryRead read = read_history({path}, selection);
  ASSERT_EQ(read.error, "");
  EXPECT_EQ(read.skipped, 1u);
  EXPECT_EQ(read.first_skipped, path + ":7");
  ASSERT_EQ(read.items.size(), 2u);
  const ItemHistory& a = read.items[0];
  const ItemHistory& b = read.items[1];
  EXPECT_EQ(a.name, "A");
  EXPECT_FALSE(a.before);
  ASSERT_EQ(a.columns.columns().size(), 2u);
  EXPECT_EQ(a.columns.columns()[0].first, stock(1));
  EXPECT_EQ(a.columns.columns()[1].first, failed);
  EXPECT_EQ(b.name, "B");
  ASSERT_TRUE(b.before);
  EXPECT_EQ(*b.before, (std::pair<std::int64_t, StockState>{50'000, stock(2)}));
  ASSERT_EQ(b.columns.columns().size(), 1u);
  EXPECT_EQ(b.columns.columns()[0].first, stock(3));

  // Named items come in the order named, with nothing of the others.
  selection = HistorySelection{};
  selection.items = {"B", "C"};
  read = read_history({path}, selection);
  ASSERT_EQ(read.items.size(), 2u);
  EXPECT_EQ(read.items[0].name, "B");
  EXPECT_EQ(read.items[0].columns.columns().size(), 3u);
  EXPECT_EQ(read.items[1].name, "C");
  EXPECT_TRUE(read.items[1].columns.empty());
  std::remove(path.c_str());
}

// A session line at `seconds` after the epoch, in UTC.
std::string session_at(int seconds, const char* record, const std::vector<std::string>& items) {
  char time[48];
  std::snprintf(time, sizeof time, "1970-01-01T00:%02d:%02d.000Z", seconds / 60, seconds % 60);
  // Appended piece by piece: GCC 12 takes the one-expression form for an
  // overlapping copy (-Wrestrict) in release builds.
  std::string line = R"({"record":")";
  line.append(record).append(R"(","time":")").append(time).append(R"(","items":[)");
  for (std::size_t i = 0; i < items.size(); ++i) {
    line.append(i == 0 ? "" : ",").append(R"({"item":")").append(items[i]).append(R"("})");
  }
  return line.append("]}");
}

TEST(ReadHistory, SessionLinesLeaveTheirItemsUnwatched) {
  // A file of its own: other builds run this test at the same time.
  std::string path = testing::TempDir() + "read_sessions_XXXXXX";
  const int fd = mkstemp(path.data());
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream out(path, std::ios::binary);
    out << session_at(10, "start", {"A", "C"}) << '\n'
        << history_line(11, "A", 1) << '\n'
        << session_at(20, "stop", {"A", "C"}) << '\n'
        << session_at(30, "start", {"A"}) << '\n';
  }
  HistoryRead read = read_history({path}, HistorySelection{});
  ASSERT_EQ(read.error, "");
  EXPECT_EQ(read.skipped, 0u);
  ASSERT_EQ(read.items.size(), 2u);
  const ItemHistory& a = read.items[0];
  EXPECT_EQ(a.name, "A");
  EXPECT_EQ(a.checks, 1u);
  const auto columns = a.columns.columns();
  ASSERT_EQ(columns.size(), 4u);
  EXPECT_EQ(columns[0].first, unwatched);
  EXPECT_EQ(columns[1].first, stock(1));
  EXPECT_EQ(columns[2].first, unwatched);
  EXPECT_EQ(columns[3].first, unwatched);
  // C was started and stopped but never checked: nothing to draw.
  EXPECT_EQ(read.items[1].name, "C");
  EXPECT_EQ(read.items[1].checks, 0u);

  // A stop before the span is the state the span starts with.
  HistorySelection since;
  since.start_ms = 25'000;
  read = read_history({path}, since);
  ASSERT_EQ(read.items.size(), 2u);
  ASSERT_TRUE(read.items[0].before);
  EXPECT_EQ(*read.items[0].before, (std::pair<std::int64_t, StockState>{20'000, unwatched}));
  std::remove(path.c_str());
}

}  // namespace
}  // namespace fuelcard
