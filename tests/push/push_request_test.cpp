// The requests each kind of target sends, as a real loopback receiver sees
// them through our web layer and libcurl: method, path, every header, the
// JSON body; shop text that tries to forge a header or hide a control
// character; what answers mean and how long a retry waits; push_test.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine_events.h"
#include "push_fixtures.h"
#include "receiver.h"
#include "sinks/push/push_request.h"
#include "sinks/push/push_test.h"
#include "test_support/named_rows.h"
#include "utf8/utf8.h"
#include "web/automation.h"

namespace fuelcard::watch {
namespace {

using nlohmann::json;
using push_tests::check_time;
using push_tests::ItemChecks;
using push_tests::bot_token;
using push_tests::of_kind;
using push_tests::PushReceiver;
using push_tests::target_at;
using push_tests::token;
using push_tests::ReceivedRequest;
using std::chrono::seconds;
using test_support::NamedRow;
using test_support::row_name;

PushDelivery deliver_once(const PushTarget& target, const PushMessage& message) {
  return deliver_push(target, message, push_platform(),
                      [](std::chrono::milliseconds) { return false; }, nullptr, 0);
}

// The in-stock message of the fuel card at 37.
PushMessage in_stock_message() {
  ItemChecks item;
  const auto events = item.check("37", check_time(seconds(0)));
  return PushMessage{"油卡", "in stock: 37", "in_stock",
                     ItemChecks::of_kind(events, EventKind::in_stock)};
}

// The headers every push carries, in lower case, besides its own.
std::set<std::string> common_headers() {
  return {"host",       "content-type",    "content-length", "accept",
          "user-agent", "accept-language", "referer"};
}

struct KindRow : NamedRow {
  std::string url;  // the receiver's origin goes after "://"
  PushFields fields;
  std::string secret;
  std::string path;  // PORT stands for the receiver's port
  std::vector<std::pair<std::string, std::string>> own_headers;
  json body;
};

class PushRequestOfKind : public ::testing::TestWithParam<KindRow> {};

TEST_P(PushRequestOfKind, IsExactlyThis) {
  const KindRow& row = GetParam();
  const PushReceiver receiver;
  const PushTarget target = target_at(receiver, row.url, row.fields, row.secret);
  const PushMessage message = in_stock_message();
  const PushDelivery delivery = deliver_once(target, message);
  EXPECT_TRUE(delivery.delivered) << delivery.reason;
  EXPECT_EQ(delivery.attempts, 1);

  const auto requests = receiver.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  const ReceivedRequest& request = requests[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, row.path);
  std::set<std::string> names = common_headers();
  for (const auto& [name, value] : row.own_headers) {
    EXPECT_EQ(request.header(name), value) << name;
    std::string lower = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    names.insert(lower);
  }
  EXPECT_EQ(request.header_names(), names);
  EXPECT_EQ(request.header("Content-Type"), "application/json");
  EXPECT_EQ(request.header("Content-Length"), std::to_string(request.body.size()));
  // The Referer holds no token, though telegram's URL does.
  EXPECT_EQ(request.header("Referer")->find("AbC"), std::string::npos);

  json expected = row.body;
  if (expected.contains("time")) {
    // The webhook carries the check's history line.
    expected.update(json::parse(message.check->json));
  }
  EXPECT_EQ(request.json_body(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PushRequestOfKind,
    ::testing::Values(
        KindRow{{"ntfy"},
                "ntfy:///fuel",
                {},
                token,
                "/",
                {{"Authorization", "Bearer tk_AbC123"}},
                {{"topic", "fuel"},
                 {"title", "油卡"},
                 {"message", "in stock: 37"},
                 {"priority", 3},
                 {"tags", {"in_stock"}}}},
        KindRow{{"ntfy_without_token_under_a_path"},
                "http:///ntfy/fuel",
                of_kind("ntfy"),
                "",
                "/ntfy/",
                {},
                {{"topic", "fuel"},
                 {"title", "油卡"},
                 {"message", "in stock: 37"},
                 {"priority", 3},
                 {"tags", {"in_stock"}}}},
        KindRow{{"gotify"},
                "gotify:///push",
                {},
                token,
                "/push/message",
                {{"X-Gotify-Key", "tk_AbC123"}},
                {{"title", "油卡"}, {"message", "in stock: 37"}, {"priority", 5}}},
        KindRow{{"telegram"},
                "tgram://-100777",
                {},
                bot_token,
                "/tg/bot123456:AbC-dEf_123/sendMessage",
                {},
                {{"chat_id", "-100777"}, {"text", "油卡: in stock: 37"}}},
        KindRow{{"webhook"},
                "json:///hooks/stock?from=watch",
                {},
                "",
                "/hooks/stock?from=watch",
                {},
                {{"time", nullptr}, {"event", "in_stock"}, {"message", "in stock: 37"}}},
        KindRow{{"webhook_with_token"},
                "http:///hook",
                of_kind("webhook"),
                token,
                "/hook",
                {{"Authorization", "Bearer tk_AbC123"}},
                {{"time", nullptr}, {"event", "in_stock"}, {"message", "in stock: 37"}}}),
    row_name<KindRow>);

// True when the text holds none of the characters a shop must not slip
// through: CR, LF, ESC, U+202E and the other unsafe ones.
bool holds_nothing_unsafe(const std::string& text) {
  for (std::size_t at = 0; at < text.size();) {
    const utf8::Step step = utf8::decode(text, at);
    if (!step.valid || utf8::is_unsafe(step.code)) return false;
    at += step.length;
  }
  return true;
}

void expect_safe_texts(const json& value) {
  if (value.is_string()) {
    EXPECT_TRUE(holds_nothing_unsafe(value.get<std::string>())) << value.dump();
  } else if (value.is_structured()) {
    for (const json& element : value) expect_safe_texts(element);
  }
}

TEST(PushRequest, ShopTextNeverMakesAHeaderNorCarriesAControl) {
  const PushReceiver receiver;
  const std::string hostile = "3\r\nTitle: x\r\n\r\n\u202e\x1b[2J";
  ItemChecks item({"1000000000005053", "1000000019150234", "油卡\r\nPriority: 5"});
  PushPlan plan;
  PushRules rules;
  rules.triggers = {{PushTrigger::Kind::change, 0}};
  const auto events = item.check("fig:" + hostile, check_time(seconds(0)));
  std::vector<StampedEvent> stamped;
  for (const EventPtr& event : events) stamped.push_back({event, PushTime{}});
  const std::vector<PushMessage> messages = plan_push_events(plan, rules, stamped);
  ASSERT_EQ(messages.size(), 1u);

  const std::vector<PushTarget> targets = {
      target_at(receiver, "ntfy:///fuel"), target_at(receiver, "gotify://"),
      target_at(receiver, "tgram://777", {}, bot_token), target_at(receiver, "json:///hook")};
  for (const PushTarget& target : targets) {
    const PushDelivery delivery = deliver_once(target, messages[0]);
    EXPECT_TRUE(delivery.delivered) << target.shown << ": " << delivery.reason;
  }
  const auto requests = receiver.requests(targets.size());
  ASSERT_EQ(requests.size(), targets.size());
  for (const ReceivedRequest& request : requests) {
    for (const char* forged : {"title", "priority"}) {
      EXPECT_EQ(request.header_names().count(forged), 0u) << request.path;
    }
    for (const auto& [name, value] : request.headers) {
      EXPECT_TRUE(holds_nothing_unsafe(name + value)) << name;
    }
    EXPECT_TRUE(holds_nothing_unsafe(request.body)) << request.body;
    const json body = request.json_body();
    ASSERT_TRUE(body.is_object()) << request.body;
    expect_safe_texts(body);
  }
  // The webhook's history line keeps the figure, made safe.
  EXPECT_EQ(requests[3].json_body()["figure"], "3\uFFFD\uFFFDTitle: x\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD[2J");
}

struct VerdictRow : NamedRow {
  int status;
  std::string headers;
  std::string body;
  PushVerdict::Kind kind;
  std::optional<long long> retry_after;
  std::string reason;
};

class PushAnswerVerdict : public ::testing::TestWithParam<VerdictRow> {};

TEST_P(PushAnswerVerdict, Is) {
  const VerdictRow& row = GetParam();
  const PushVerdict verdict = judge_push_answer({row.status, row.headers, row.body}, bot_token,
                                                std::chrono::system_clock::now());
  EXPECT_EQ(verdict.kind, row.kind);
  EXPECT_EQ(verdict.retry_after ? std::optional<long long>(verdict.retry_after->count())
                                : std::nullopt,
            row.retry_after);
  EXPECT_EQ(verdict.reason, row.reason);
}

using VK = PushVerdict::Kind;

INSTANTIATE_TEST_SUITE_P(
    Answers, PushAnswerVerdict,
    ::testing::Values(
        VerdictRow{{"ok"}, 200, "", "{\"ok\":true}", VK::delivered, std::nullopt, ""},
        VerdictRow{{"no_content"}, 204, "", "", VK::delivered, std::nullopt, ""},
        VerdictRow{{"no_answer"}, 0, "", "", VK::retry, std::nullopt, "no answer"},
        VerdictRow{{"server_error"}, 503, "", "busy", VK::retry, std::nullopt, "HTTP 503"},
        VerdictRow{{"retry_after_seconds"}, 503, "Retry-After: 120\r\n", "", VK::retry, 120,
                   "HTTP 503"},
        VerdictRow{{"too_many_requests"}, 429, "Server: x\r\nretry-after: 7\r\n", "", VK::retry, 7,
                   "HTTP 429"},
        VerdictRow{{"telegram_retry_after"}, 429, "",
                   R"({"ok":false,"error_code":429,"description":"Too Many Requests: retry after 5","parameters":{"retry_after":5}})",
                   VK::retry, 5, "HTTP 429: Too Many Requests: retry after 5"},
        VerdictRow{{"bad_request_in_telegrams_words"}, 400, "",
                   R"({"ok":false,"description":"Bad Request: chat not found"})", VK::give_up,
                   std::nullopt, "HTTP 400: Bad Request: chat not found"},
        VerdictRow{{"gotify_error"}, 401, "",
                   R"({"error":"Unauthorized","errorCode":401,"errorDescription":"bad key"})",
                   VK::give_up, std::nullopt, "HTTP 401: Unauthorized"},
        VerdictRow{{"token_in_the_words"}, 404, "",
                   R"({"description":"no bot 123456:AbC-dEf_123 here\u001b[2J"})", VK::give_up,
                   std::nullopt, "HTTP 404: no bot *** here\uFFFD[2J"},
        VerdictRow{{"words_not_json"}, 404, "", "<html>Not Found</html>", VK::give_up,
                   std::nullopt, "HTTP 404"},
        VerdictRow{{"redirect"}, 301, "Location: http://elsewhere/\r\n", "", VK::give_up,
                   std::nullopt, "HTTP 301 (redirects are not followed)"}),
    row_name<VerdictRow>);

TEST(PushAnswerReason, IsShort) {
  const PushVerdict verdict = judge_push_answer(
      {400, "", json{{"description", std::string(500, 'x')}}.dump()}, "", {});
  EXPECT_EQ(utf8::shorten_to_characters(verdict.reason, 120), verdict.reason);
  EXPECT_LT(verdict.reason.size(), 200u);
}

struct WaitRow : NamedRow {
  int retry;
  std::optional<long long> asked_seconds;
  double jitter;
  long long milliseconds;
};

class PushRetryWait : public ::testing::TestWithParam<WaitRow> {};

TEST_P(PushRetryWait, Is) {
  const WaitRow& row = GetParam();
  const auto asked = row.asked_seconds ? std::optional<seconds>(seconds(*row.asked_seconds))
                                       : std::nullopt;
  EXPECT_EQ(push_retry_wait(row.retry, asked, row.jitter).count(), row.milliseconds);
}

INSTANTIATE_TEST_SUITE_P(
    Retries, PushRetryWait,
    ::testing::Values(WaitRow{{"first"}, 1, std::nullopt, 0.0, 1000},
                      WaitRow{{"second"}, 2, std::nullopt, 0.0, 4000},
                      WaitRow{{"third"}, 3, std::nullopt, 0.0, 16000},
                      WaitRow{{"jitter_up"}, 1, std::nullopt, 0.1, 1100},
                      WaitRow{{"jitter_down"}, 3, std::nullopt, -0.1, 14400},
                      WaitRow{{"jitter_kept_to_ten_percent"}, 2, std::nullopt, 3.0, 4400},
                      WaitRow{{"asked_for"}, 2, 7, 0.1, 7000},
                      WaitRow{{"asked_for_nothing"}, 1, 0, 0.1, 0},
                      WaitRow{{"asked_too_much"}, 1, 3600, 0.0, 600000}),
    row_name<WaitRow>);

TEST(PushTest, OneLinePerTargetAndWhetherAllArrived) {
  const PushReceiver good;
  const PushReceiver refusing("400+echo");
  const PushTarget first = target_at(good, "ntfy:///fuel");
  PushTarget second = target_at(refusing, "tgram://777", {}, bot_token);
  second.number = 2;

  const PushTestReport all = push_test({first}, push_platform());
  EXPECT_TRUE(all.all_delivered);
  EXPECT_EQ(all.lines, std::vector<std::string>{"push target 1 (ntfy://" + good.origin() +
                                                "/fuel): delivered"});
  const auto received = good.requests(1);
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].json_body()["tags"], json::array({"test"}));
  EXPECT_EQ(received[0].json_body()["title"], "fuelcard-watch");

  const PushTestReport mixed = push_test({first, second}, push_platform());
  EXPECT_FALSE(mixed.all_delivered);
  ASSERT_EQ(mixed.lines.size(), 2u);
  EXPECT_EQ(mixed.lines[1].rfind("push target 2 (tgram://777): not delivered: HTTP 400: /tg/bot***/sendMessage", 0), 0u)
      << mixed.lines[1];
  EXPECT_EQ(mixed.lines[1].find("AbC-dEf"), std::string::npos) << mixed.lines[1];
  EXPECT_EQ(refusing.requests(1).size(), 1u) << "one attempt only";

  const PushTestReport none = push_test({}, push_platform());
  EXPECT_FALSE(none.all_delivered);
  EXPECT_EQ(none.lines.size(), 1u);
}

}  // namespace
}  // namespace fuelcard::watch
