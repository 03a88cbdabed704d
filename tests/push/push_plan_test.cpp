// Which pushes go out for which checks: the triggers over stock sequences
// with the cooldown's holding and coalescing on a hand-driven clock, one push
// per check, items apart, and the texts people get.
#include <gtest/gtest.h>

#include "engine_events.h"
#include "sinks/push/push_plan.h"
#include "test_support/named_rows.h"
#include "utf8/utf8.h"

namespace fuelcard::watch {
namespace {

using push_tests::check_time;
using push_tests::ItemChecks;
using std::chrono::seconds;
using test_support::NamedRow;
using test_support::row_name;

const PushTime origin = PushTime(std::chrono::hours(5));

std::vector<StampedEvent> stamped(const std::vector<EventPtr>& events, PushTime at) {
  std::vector<StampedEvent> out;
  for (const EventPtr& event : events) out.push_back({event, at});
  return out;
}

PushRules rules_of(const std::vector<std::string>& on, int cooldown_seconds) {
  PushRules rules;
  rules.triggers = parse_push_triggers(on).triggers;
  rules.cooldown = seconds(cooldown_seconds);
  return rules;
}

struct Step {
  int at;             // seconds from the start
  std::string check;  // ItemChecks::check's step
};

struct PlanRow : NamedRow {
  std::vector<std::string> on;
  int cooldown;
  std::vector<Step> steps;
  std::vector<std::string> pushes;  // "SECONDS EVENT: TEXT"
};

// Runs the checks as the sink's thread would: held messages go out when
// their cooldown ends, before any later check.
std::vector<std::string> pushes_for(const PlanRow& row) {
  const PushRules rules = rules_of(row.on, row.cooldown);
  PushPlan plan;
  ItemChecks item;
  std::vector<std::string> pushes;
  const auto record = [&](const std::vector<PushMessage>& messages, PushTime at) {
    for (const PushMessage& message : messages) {
      EXPECT_EQ(message.title, "油卡");
      pushes.push_back(std::to_string(std::chrono::duration_cast<seconds>(at - origin).count()) +
                       " " + message.event + ": " + message.text);
    }
  };
  const auto flush_until = [&](std::optional<PushTime> until) {
    for (auto due = next_push_due(plan, rules); due && (!until || *due <= *until);
         due = next_push_due(plan, rules)) {
      record(take_due_pushes(plan, rules, *due), *due);
    }
  };
  for (const Step& step : row.steps) {
    const PushTime at = origin + seconds(step.at);
    flush_until(at);
    const auto events = stamped(item.check(step.check, check_time(seconds(step.at))), at);
    record(plan_push_events(plan, rules, events), at);
  }
  flush_until(std::nullopt);
  return pushes;
}

class PushPlanTable : public ::testing::TestWithParam<PlanRow> {};

TEST_P(PushPlanTable, SendsThesePushes) { EXPECT_EQ(pushes_for(GetParam()), GetParam().pushes); }

INSTANTIATE_TEST_SUITE_P(
    TriggersAndSequences, PushPlanTable,
    ::testing::Values(
        PlanRow{{"in_stock_by_default"},
                {},
                60,
                {{0, "0"}, {10, "5"}, {20, "7"}, {30, "0"}, {40, "0"}},
                {"10 in_stock: in stock: 5"}},
        PlanRow{{"in_stock_again_after_a_failure"},
                {"in-stock"},
                60,
                {{0, "5"}, {100, "http503"}, {200, "6"}},
                {"0 in_stock: in stock: 5", "200 in_stock: in stock: 6"}},
        PlanRow{{"every_change"},
                {"change"},
                0,
                {{0, "5"},
                 {1, "4"},
                 {2, "http503"},
                 {3, "timeout"},
                 {4, "fig:abc"},
                 {5, "nofig"},
                 {6, "4"},
                 {7, "4"}},
                {"0 change: in stock: 5", "1 change: in stock: 4", "2 change: HTTP 503",
                 "3 change: no answer (timeout)", "4 change: figure: abc",
                 "5 change: answer without a figure", "6 change: in stock: 4"}},
        PlanRow{{"below_5"},
                {"below=5"},
                0,
                {{0, "8"}, {1, "6"}, {2, "4"}, {3, "3"}, {4, "9"}, {5, "0"}},
                {"2 below: in stock: 4 (below 5)", "5 below: out of stock (below 5)"}},
        PlanRow{{"below_not_from_the_first_check"}, {"below=5"}, 0, {{0, "2"}, {1, "1"}}, {}},
        PlanRow{{"below_across_a_failure"},
                {"below=5"},
                0,
                {{0, "8"}, {1, "timeout"}, {2, "3"}},
                {"2 below: in stock: 3 (below 5)"}},
        PlanRow{{"below_the_lowest_of_two"},
                {"below=10", "below=5"},
                0,
                {{0, "12"}, {1, "3"}},
                {"1 below: in stock: 3 (below 5)"}},
        PlanRow{{"failure_3_then_recovery"},
                {"failure=3"},
                0,
                {{0, "5"}, {1, "http503"}, {2, "http503"}, {3, "http503"}, {4, "http503"}, {5, "12"}},
                {"3 failure: HTTP 503 for 3 checks", "5 recovery: answers again: 12"}},
        PlanRow{{"failure_run_too_short"},
                {"failure=3"},
                0,
                {{0, "5"}, {1, "timeout"}, {2, "timeout"}, {3, "5"}},
                {}},
        PlanRow{{"failures_of_mixed_kinds"},
                {"failure=2"},
                0,
                {{0, "timeout"}, {1, "http502"}, {2, "fig:n/a"}},
                {"1 failure: HTTP 502 for 2 checks", "2 recovery: answers again: n/a"}},
        PlanRow{{"in_stock_tells_more_than_recovery"},
                {"in-stock", "failure=2"},
                0,
                {{0, "0"}, {1, "timeout"}, {2, "timeout"}, {3, "6"}},
                {"2 failure: no answer (timeout) for 2 checks", "3 in_stock: in stock: 6"}},
        PlanRow{{"cooldown_holds_the_latest"},
                {"in-stock"},
                60,
                {{0, "5"}, {10, "0"}, {20, "3"}, {30, "0"}, {40, "4"}, {70, "0"}, {130, "2"}},
                {"0 in_stock: in stock: 5", "60 in_stock: in stock: 4 (changed 4 times in 60 s)",
                 "130 in_stock: in stock: 2"}},
        PlanRow{{"cooldown_ends_with_the_latest_state"},
                {"in-stock"},
                60,
                {{0, "5"}, {10, "0"}, {20, "3"}, {30, "0"}},
                {"0 in_stock: in stock: 5", "60 in_stock: out of stock (changed 3 times in 60 s)"}},
        PlanRow{{"flapping_in_one_message"},
                {"change"},
                60,
                {{0, "5"}, {5, "4"}, {10, "3"}, {15, "2"}, {20, "1"}, {25, "0"}},
                {"0 change: in stock: 5", "60 change: out of stock (changed 5 times in 60 s)"}},
        PlanRow{{"cooldown_starts_again_after_a_held_push"},
                {"change"},
                60,
                {{0, "5"}, {10, "4"}, {70, "3"}},
                {"0 change: in stock: 5", "60 change: in stock: 4 (changed once in 60 s)",
                 "120 change: in stock: 3 (changed once in 60 s)"}},
        PlanRow{{"quiet_item_pushes_at_once"},
                {"change"},
                60,
                {{0, "5"}, {61, "4"}},
                {"0 change: in stock: 5", "61 change: in stock: 4"}},
        PlanRow{{"recovery_held_by_the_cooldown"},
                {"failure=1"},
                60,
                {{0, "timeout"}, {10, "5"}},
                {"0 failure: no answer (timeout) for 1 check",
                 "60 recovery: answers again: 5 (changed once in 60 s)"}}),
    row_name<PlanRow>);

TEST(PushPlan, OneCheckGivesOnePush) {
  const PushRules rules = rules_of({"change", "in-stock"}, 0);
  ItemChecks item;
  const auto events = item.check("5", check_time(seconds(0)));

  // Handed over together, the later event's message wins.
  PushPlan together;
  const auto messages = plan_push_events(together, rules, stamped(events, origin));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].event, "in_stock");

  // Handed over one by one, the first went out and the others add nothing.
  PushPlan apart;
  std::vector<PushMessage> sent;
  for (const EventPtr& event : events) {
    for (PushMessage& message : plan_push_events(apart, rules, stamped({event}, origin))) {
      sent.push_back(std::move(message));
    }
  }
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].event, "change");
  EXPECT_EQ(sent[0].text, "in stock: 5");
}

TEST(PushPlan, ItemsAreChosenAndCooledDownApart) {
  ItemChecks card;
  ItemChecks other({"12", "34", "汽油卡"}, 1);
  std::vector<StampedEvent> events = stamped(card.check("5", check_time(seconds(0))), origin);
  for (const StampedEvent& e : stamped(other.check("7", check_time(seconds(0))), origin)) {
    events.push_back(e);
  }

  PushPlan both;
  const auto all = plan_push_events(both, rules_of({"in-stock"}, 60), events);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].title, "油卡");
  EXPECT_EQ(all[1].title, "汽油卡");

  PushRules chosen = rules_of({"in-stock"}, 60);
  chosen.items = {"汽油卡"};
  PushPlan one;
  const auto only = plan_push_events(one, chosen, events);
  ASSERT_EQ(only.size(), 1u);
  EXPECT_EQ(only[0].title, "汽油卡");
  EXPECT_EQ(only[0].check->item_index, 1u);
}

TEST(PushPlan, HeldPushesGoOutWhenStopping) {
  const PushRules rules = rules_of({"change"}, 60);
  PushPlan plan;
  ItemChecks item;
  plan_push_events(plan, rules, stamped(item.check("5", check_time(seconds(0))), origin));
  plan_push_events(plan, rules,
                   stamped(item.check("4", check_time(seconds(1))), origin + seconds(1)));
  EXPECT_EQ(held_push_count(plan), 1u);
  EXPECT_EQ(next_push_due(plan, rules), origin + seconds(60));
  EXPECT_TRUE(take_due_pushes(plan, rules, origin + seconds(2)).empty());

  const auto held = take_held_pushes(plan, origin + seconds(2));
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].text, "in stock: 4 (changed once in 2 s)");
  EXPECT_EQ(held_push_count(plan), 0u);
  EXPECT_FALSE(next_push_due(plan, rules));
}

struct StateRow : NamedRow {
  std::string check;
  long long in_stock_at;
  std::string text;
};

class PushStateText : public ::testing::TestWithParam<StateRow> {};

TEST_P(PushStateText, TellsTheCheck) {
  ItemChecks item({"1", "2", "油卡"}, 0, GetParam().in_stock_at);
  const auto events = item.check(GetParam().check, check_time(seconds(0)));
  EXPECT_EQ(push_state_text(*events.front()), GetParam().text);
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, PushStateText,
    ::testing::Values(StateRow{{"in_stock"}, "37", 1, "in stock: 37"},
                      StateRow{{"below_the_threshold"}, "2", 5, "stock: 2"},
                      StateRow{{"at_the_threshold"}, "5", 5, "in stock: 5"},
                      StateRow{{"none"}, "0", 1, "out of stock"},
                      StateRow{{"figure"}, "fig:售完", 1, "figure: 售完"},
                      StateRow{{"no_figure"}, "nofig", 1, "answer without a figure"},
                      StateRow{{"http_error"}, "http503", 1, "HTTP 503"},
                      StateRow{{"no_answer"}, "timeout", 1, "no answer (timeout)"}),
    row_name<StateRow>);

TEST(PushText, ShopTextIsMadeSafeAndShort) {
  const PushRules rules = rules_of({"change"}, 0);
  ItemChecks item({"1", "2", "油卡\u202e\x1b[31m"});
  PushPlan plan;
  const std::string hostile = "3\r\nTitle: x\u202e\x1b[2J\u2028";
  const auto messages = plan_push_events(
      plan, rules, stamped(item.check("fig:" + hostile, check_time(seconds(0))), origin));
  ASSERT_EQ(messages.size(), 1u);
  for (const std::string& text : {messages[0].title, messages[0].text}) {
    for (std::size_t at = 0; at < text.size();) {
      const utf8::Step step = utf8::decode(text, at);
      EXPECT_TRUE(step.valid && !utf8::is_unsafe(step.code)) << text;
      at += step.length;
    }
  }
  EXPECT_EQ(messages[0].title, "油卡\uFFFD\uFFFD[31m");
  EXPECT_EQ(messages[0].text, "figure: 3\uFFFD\uFFFDTitle: x\uFFFD\uFFFD[2J\uFFFD");

  const auto long_figure = plan_push_events(
      plan, rules, stamped(item.check("fig:" + std::string(1000, 'x'), check_time(seconds(1))),
                           origin + seconds(1)));
  ASSERT_EQ(long_figure.size(), 1u);
  EXPECT_EQ(long_figure[0].text, "figure: " + std::string(191, 'x') + "\u2026");
}

TEST(PushText, TitleFallsBackToTheIds) {
  ItemChecks item({"1000", "2000", ""});
  PushPlan plan;
  const auto messages = plan_push_events(
      plan, rules_of({"in-stock"}, 0), stamped(item.check("5", check_time(seconds(0))), origin));
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].title, "1000:2000");
  EXPECT_EQ(push_test_message().event, "test");
  EXPECT_FALSE(push_test_message().check);
}

}  // namespace
}  // namespace fuelcard::watch
