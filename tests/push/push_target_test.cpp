// Push targets from their URL and fields: what each kind resolves to, what is
// refused and why, the triggers, where the token comes from (a private file or
// the environment) and how a URL is shown without its secrets.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "sinks/push/push_target.h"
#include "test_support/named_rows.h"

namespace fuelcard::watch {
namespace {

using test_support::NamedRow;
using test_support::row_name;
using Kind = PushTrigger::Kind;

// An environment holding only `values`.
EnvironmentLookup environment_of(std::map<std::string, std::string> values) {
  return [values = std::move(values)](const std::string& name) -> std::optional<std::string> {
    const auto found = values.find(name);
    if (found == values.end()) return std::nullopt;
    return found->second;
  };
}

const EnvironmentLookup with_token = environment_of({{"FUELCARD_PUSH_TOKEN_1", "tk_secret42"}});
const EnvironmentLookup without_token = environment_of({});

struct ResolvedRow : NamedRow {
  std::string url;
  PushFields fields;
  PushKind kind;
  std::string endpoint;
  std::string shown;
  std::string topic = "";
  std::string chat = "";
  int priority = 0;
};

class PushTargetResolves : public ::testing::TestWithParam<ResolvedRow> {};

TEST_P(PushTargetResolves, ToItsEndpoint) {
  const ResolvedRow& row = GetParam();
  const ParsedPushTarget parsed =
      parse_push_target(row.url, row.fields, 1, PushSource::config_file, with_token);
  ASSERT_TRUE(parsed.target) << parsed.error;
  const PushTarget& target = *parsed.target;
  EXPECT_EQ(target.kind, row.kind);
  EXPECT_EQ(target.endpoint, row.endpoint);
  EXPECT_EQ(target.shown, row.shown);
  EXPECT_EQ(target.topic, row.topic);
  EXPECT_EQ(target.chat, row.chat);
  EXPECT_EQ(target.priority, row.priority);
  EXPECT_EQ(target.token, "tk_secret42");
  EXPECT_EQ(target.number, 1);
  EXPECT_EQ(target.rules.triggers, std::vector<PushTrigger>{PushTrigger{}});
  EXPECT_EQ(target.rules.cooldown, default_push_cooldown);
}

PushFields kind(std::string name) {
  PushFields fields;
  fields.kind = std::move(name);
  return fields;
}

PushFields priority(long long value) {
  PushFields fields;
  fields.priority = value;
  return fields;
}

PushFields telegram_fields(std::string chat, std::string api) {
  PushFields fields;
  fields.chat = std::move(chat);
  fields.api = std::move(api);
  return fields;
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PushTargetResolves,
    ::testing::Values(
        ResolvedRow{{"ntfy"}, "ntfy://127.0.0.1:8080/alerts", {}, PushKind::ntfy,
                    "http://127.0.0.1:8080/", "ntfy://127.0.0.1:8080/alerts", "alerts", "", 3},
        ResolvedRow{{"ntfys_under_a_path"}, "ntfys://push.example/ntfy/fuel-card_1/", {},
                    PushKind::ntfy, "https://push.example/ntfy/",
                    "ntfys://push.example/ntfy/fuel-card_1/", "fuel-card_1", "", 3},
        ResolvedRow{{"ntfy_by_kind"}, "https://ntfy.example/alerts", kind("ntfy"), PushKind::ntfy,
                    "https://ntfy.example/", "https://ntfy.example/alerts", "alerts", "", 3},
        ResolvedRow{{"gotify"}, "gotify://push.example", {}, PushKind::gotify,
                    "http://push.example/message", "gotify://push.example", "", "", 5},
        ResolvedRow{{"gotifys_path_priority"}, "gotifys://push.example:8443/gotify/", priority(8),
                    PushKind::gotify, "https://push.example:8443/gotify/message",
                    "gotifys://push.example:8443/gotify/", "", "", 8},
        ResolvedRow{{"gotify_by_kind"}, "http://[::1]:9000", kind("gotify"), PushKind::gotify,
                    "http://[::1]:9000/message", "http://[::1]:9000", "", "", 5},
        ResolvedRow{{"telegram"}, "tgram://-1001234567890", {}, PushKind::telegram,
                    "https://api.telegram.org", "tgram://-1001234567890", "", "-1001234567890", 0},
        ResolvedRow{{"telegram_chat_and_api"}, "tgram://",
                    telegram_fields("@fuel_alerts", "http://127.0.0.1:9000/tg/"),
                    PushKind::telegram, "http://127.0.0.1:9000/tg", "tgram://@fuel_alerts", "",
                    "@fuel_alerts", 0},
        ResolvedRow{{"webhook"}, "json://127.0.0.1:9000/hooks/stock?source=watch", {},
                    PushKind::webhook, "http://127.0.0.1:9000/hooks/stock?source=watch",
                    "json://127.0.0.1:9000/hooks/stock?source=***"},
        ResolvedRow{{"webhook_without_path"}, "jsons://hooks.example", {}, PushKind::webhook,
                    "https://hooks.example/", "jsons://hooks.example"},
        ResolvedRow{{"webhook_by_kind"}, "https://hooks.example/in%20stock", kind("webhook"),
                    PushKind::webhook, "https://hooks.example/in%20stock",
                    "https://hooks.example/in%20stock"}),
    row_name<ResolvedRow>);

struct RefusedRow : NamedRow {
  std::string url;
  PushFields fields;
  std::string says;  // a part of the error
  PushSource source = PushSource::config_file;
  const EnvironmentLookup* environment = &with_token;
};

class PushTargetRefused : public ::testing::TestWithParam<RefusedRow> {};

TEST_P(PushTargetRefused, WithAClearError) {
  const RefusedRow& row = GetParam();
  const ParsedPushTarget parsed =
      parse_push_target(row.url, row.fields, 1, row.source, *row.environment);
  EXPECT_FALSE(parsed.target);
  EXPECT_NE(parsed.error.find(row.says), std::string::npos) << parsed.error;
  EXPECT_EQ(parsed.error.rfind("push target 1 (", 0), 0u) << parsed.error;
  // Whatever was wrong, no secret is repeated.
  for (const char* secret : {"hunter2", "SECRET", "tk_secret42"}) {
    EXPECT_EQ(parsed.error.find(secret), std::string::npos) << parsed.error;
  }
}

PushFields on(std::vector<std::string> triggers) {
  PushFields fields;
  fields.on = std::move(triggers);
  return fields;
}

PushFields chat(std::string id) {
  PushFields fields;
  fields.chat = std::move(id);
  return fields;
}

PushFields items(std::vector<std::string> names) {
  PushFields fields;
  fields.items = std::move(names);
  return fields;
}

PushFields cooldown(std::chrono::milliseconds value) {
  PushFields fields;
  fields.cooldown = value;
  return fields;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PushTargetRefused,
    ::testing::Values(
        RefusedRow{{"password_on_the_command_line"}, "ntfys://me:hunter2@push.example/alerts", {},
                   "process list", PushSource::command_line},
        RefusedRow{{"password_in_the_config"}, "ntfys://me:hunter2@push.example/alerts", {},
                   "token_file or FUELCARD_PUSH_TOKEN_1"},
        RefusedRow{{"user_alone"}, "ntfy://me@push.example/alerts", {}, "no user or password"},
        RefusedRow{{"not_a_url"}, "push.example/alerts", {}, "not a URL"},
        RefusedRow{{"unknown_scheme"}, "ftp://push.example/alerts", {}, "unknown scheme ftp://"},
        RefusedRow{{"http_without_kind"}, "https://push.example/alerts", {}, "needs a kind"},
        RefusedRow{{"unknown_kind"}, "https://push.example/alerts", kind("pager"), "none of ntfy"},
        RefusedRow{{"kind_against_scheme"}, "gotify://push.example", kind("ntfy"),
                   "does not go with gotify://"},
        RefusedRow{{"telegram_over_http"}, "https://api.telegram.org", kind("telegram"),
                   "tgram://CHAT_ID"},
        RefusedRow{{"bot_token_in_a_tgram_url"}, "tgram://123456:SECRET/777", {},
                   "the bot token goes in token_file"},
        RefusedRow{{"tgram_without_chat"}, "tgram://", {}, "no chat"},
        RefusedRow{{"two_chats"}, "tgram://777", chat("888"), "two chats"},
        RefusedRow{{"bad_chat"}, "tgram://", chat("me"), "chat is a chat id"},
        RefusedRow{{"ntfy_without_topic"}, "ntfy://push.example/", {}, "ends in its topic"},
        RefusedRow{{"ntfy_topic_escaped"}, "ntfy://push.example/al%20erts", {}, "ends in its topic"},
        RefusedRow{{"line_break_in_the_path"}, "json://push.example/a\r\nX-Evil: 1", {},
                   "percent-encode"},
        RefusedRow{{"non_ascii_path"}, "json://push.example/油卡", {}, "percent-encode"},
        RefusedRow{{"host_with_a_blank"}, "json://push example/", {}, "host"},
        RefusedRow{{"port_out_of_range"}, "ntfy://push.example:65536/alerts", {}, "port"},
        RefusedRow{{"query_on_ntfy"}, "ntfy://push.example/alerts?x=1", {}, "only for a webhook"},
        RefusedRow{{"fragment"}, "json://push.example/hook#part", {}, "#fragment"},
        RefusedRow{{"gotify_without_token"}, "gotify://push.example", {},
                   "gotify needs the application's token", PushSource::config_file,
                   &without_token},
        RefusedRow{{"telegram_without_token"}, "tgram://777", {},
                   "FUELCARD_PUSH_TOKEN_1", PushSource::config_file, &without_token},
        RefusedRow{{"ntfy_priority_6"}, "ntfy://push.example/alerts", priority(6), "1 to 5"},
        RefusedRow{{"gotify_priority_11"}, "gotify://push.example", priority(11), "0 to 10"},
        RefusedRow{{"priority_on_a_webhook"}, "json://push.example/", priority(3),
                   "ntfy and gotify"},
        RefusedRow{{"chat_on_ntfy"}, "ntfy://push.example/alerts", chat("777"),
                   "chat is for telegram"},
        RefusedRow{{"unknown_trigger"}, "ntfy://push.example/alerts", on({"sometimes"}),
                   "none of in-stock"},
        RefusedRow{{"below_zero"}, "ntfy://push.example/alerts", on({"below=0"}), "below=N"},
        RefusedRow{{"failure_not_a_number"}, "ntfy://push.example/alerts", on({"failure=x"}),
                   "failure=K"},
        RefusedRow{{"empty_trigger"}, "ntfy://push.example/alerts", on({"in-stock,,change"}),
                   "none of in-stock"},
        RefusedRow{{"empty_item"}, "ntfy://push.example/alerts", items({"油卡", ""}),
                   "empty item name"},
        RefusedRow{{"negative_cooldown"}, "ntfy://push.example/alerts",
                   cooldown(std::chrono::milliseconds(-1)), "cooldown"}),
    row_name<RefusedRow>);

struct TriggersRow : NamedRow {
  std::vector<std::string> texts;
  std::vector<PushTrigger> triggers;
};

class PushTriggers : public ::testing::TestWithParam<TriggersRow> {};

TEST_P(PushTriggers, ParseInOrderWithoutRepeats) {
  const ParsedPushTriggers parsed = parse_push_triggers(GetParam().texts);
  EXPECT_EQ(parsed.error, "");
  EXPECT_EQ(parsed.triggers, GetParam().triggers);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, PushTriggers,
    ::testing::Values(
        TriggersRow{{"none_is_in_stock"}, {}, {{Kind::in_stock, 0}}},
        TriggersRow{{"one"}, {"change"}, {{Kind::change, 0}}},
        TriggersRow{{"joined_with_blanks"},
                    {"below=5, failure=3 ,in-stock"},
                    {{Kind::below, 5}, {Kind::failure, 3}, {Kind::in_stock, 0}}},
        TriggersRow{{"several_texts"}, {"in-stock", "below=2"}, {{Kind::in_stock, 0}, {Kind::below, 2}}},
        TriggersRow{{"repeats_once"},
                    {"failure=3,failure=3", "failure=10"},
                    {{Kind::failure, 3}, {Kind::failure, 10}}}),
    row_name<TriggersRow>);

TEST(PushTarget, FieldsSetTheRules) {
  PushFields fields;
  fields.on = {"change", "failure=2"};
  fields.items = {"油卡"};
  fields.cooldown = std::chrono::milliseconds(1500);
  const ParsedPushTarget parsed =
      parse_push_target("json://127.0.0.1:9/x", fields, 3, PushSource::command_line, without_token);
  ASSERT_TRUE(parsed.target) << parsed.error;
  EXPECT_EQ(parsed.target->number, 3);
  EXPECT_EQ(parsed.target->token, "");
  EXPECT_EQ(parsed.target->rules.triggers,
            (std::vector<PushTrigger>{{Kind::change, 0}, {Kind::failure, 2}}));
  EXPECT_EQ(parsed.target->rules.items, std::vector<std::string>{"油卡"});
  EXPECT_EQ(parsed.target->rules.cooldown, std::chrono::milliseconds(1500));
}

TEST(PushTarget, TokenFromTheTargetsOwnVariable) {
  const auto environment =
      environment_of({{"FUELCARD_PUSH_TOKEN_1", "one"}, {"FUELCARD_PUSH_TOKEN_2", " two\n"}});
  const auto second =
      parse_push_target("gotify://push.example", {}, 2, PushSource::command_line, environment);
  ASSERT_TRUE(second.target) << second.error;
  EXPECT_EQ(second.target->token, "two");
  const auto broken = parse_push_target("gotify://push.example", {}, 1, PushSource::command_line,
                                        environment_of({{"FUELCARD_PUSH_TOKEN_1", "a b"}}));
  EXPECT_FALSE(broken.target);
  EXPECT_NE(broken.error.find("FUELCARD_PUSH_TOKEN_1 holds a blank"), std::string::npos);
}

// A folder of the test's own for token files.
class TokenFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "push-token-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(folder_); }

  std::string write(const std::string& content, mode_t mode) {
    const std::string path = (folder_ / "token").string();
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ::chmod(path.c_str(), mode);
    return path;
  }

  std::filesystem::path folder_;
};

TEST_F(TokenFile, PrivateFileGivesTheTokenTrimmed) {
  const TokenFileRead read = read_token_file(write("  AbC.def-123\n", 0600));
  EXPECT_EQ(read.token, "AbC.def-123");
  EXPECT_EQ(read.error, "");
}

TEST_F(TokenFile, RefusedWhenOthersMayReadIt) {
  for (const mode_t mode : {0644, 0640, 0604, 0660}) {
    const std::string path = write("AbCsecret", mode);
    const TokenFileRead read = read_token_file(path);
    EXPECT_FALSE(read.token) << std::oct << mode;
    EXPECT_NE(read.error.find("may be read by others"), std::string::npos) << read.error;
    EXPECT_NE(read.error.find("chmod 600 " + path), std::string::npos) << read.error;
    EXPECT_EQ(read.error.find("AbCsecret"), std::string::npos) << read.error;
  }
  EXPECT_NE(read_token_file(write("x", 0644)).error.find("(mode 0644)"), std::string::npos);
}

TEST_F(TokenFile, RefusedWhenEmptyBrokenOrMissing) {
  EXPECT_NE(read_token_file(write(" \n", 0600)).error.find("is empty"), std::string::npos);
  const TokenFileRead two_lines = read_token_file(write("abc\r\nTitle: x", 0600));
  EXPECT_NE(two_lines.error.find("line break"), std::string::npos);
  EXPECT_EQ(two_lines.error.find("abc"), std::string::npos);
  EXPECT_NE(read_token_file((folder_ / "none").string()).error.find("cannot be read"),
            std::string::npos);
  EXPECT_NE(read_token_file(folder_.string()).error.find("is not a file"), std::string::npos);
  EXPECT_NE(read_token_file(write(std::string(5000, 'a'), 0600)).error.find("too large"),
            std::string::npos);
}

TEST_F(TokenFile, NamedFileWinsOverTheVariableAndItsFaultIsTheTargets) {
  PushFields fields;
  fields.token_file = write("from-file", 0600);
  const auto parsed =
      parse_push_target("gotify://push.example", fields, 1, PushSource::config_file, with_token);
  ASSERT_TRUE(parsed.target) << parsed.error;
  EXPECT_EQ(parsed.target->token, "from-file");

  fields.token_file = write("from-file", 0644);
  const auto open = parse_push_target("gotify://push.example", fields, 1, PushSource::config_file,
                                      with_token);
  EXPECT_FALSE(open.target);
  EXPECT_NE(open.error.find("push target 1 (gotify://push.example): token file"),
            std::string::npos)
      << open.error;
}

struct RedactedRow : NamedRow {
  std::string url;
  std::string shown;
};

class PushUrlRedacted : public ::testing::TestWithParam<RedactedRow> {};

TEST_P(PushUrlRedacted, ShowsNoSecret) { EXPECT_EQ(redacted_url(GetParam().url), GetParam().shown); }

INSTANTIATE_TEST_SUITE_P(
    Urls, PushUrlRedacted,
    ::testing::Values(
        RedactedRow{{"plain"}, "ntfy://push.example/alerts", "ntfy://push.example/alerts"},
        RedactedRow{{"user_and_password"}, "ntfys://me:hunter2@push.example/alerts",
                    "ntfys://***:***@push.example/alerts"},
        RedactedRow{{"at_sign_in_password"}, "ntfys://me:p@ss@push.example:8443/alerts",
                    "ntfys://***:***@push.example:8443/alerts"},
        RedactedRow{{"user_alone"}, "gotify://admin@push.example", "gotify://***@push.example"},
        RedactedRow{{"bot_path"}, "https://api.telegram.org/bot123456:SECRET/sendMessage",
                    "https://api.telegram.org/bot***/sendMessage"},
        RedactedRow{{"path_merely_starting_bot"}, "json://hooks.example/bottles/3",
                    "json://hooks.example/bottles/3"},
        RedactedRow{{"query_values"}, "jsons://hooks.example/h?token=SECRET&x=1&flag",
                    "jsons://hooks.example/h?token=***&x=***&***"},
        RedactedRow{{"fragment"}, "json://hooks.example/h#SECRET", "json://hooks.example/h#***"},
        RedactedRow{{"tgram_chat"}, "tgram://-1001234", "tgram://-1001234"},
        RedactedRow{{"tgram_bot_token"}, "tgram://123456:SECRET/777", "tgram://***/777"},
        RedactedRow{{"tgram_name"}, "tgram://SECRET", "tgram://***"},
        RedactedRow{{"no_scheme_with_colon"}, "push.example:SECRET", "***"},
        RedactedRow{{"controls"}, "ntfy://push.example/a\x1b[2J\u202e",
                    "ntfy://push.example/a\uFFFD[2J\uFFFD"}),
    row_name<RedactedRow>);

TEST(PushKindName, NamesEachKind) {
  EXPECT_EQ(push_kind_name(PushKind::ntfy), "ntfy");
  EXPECT_EQ(push_kind_name(PushKind::gotify), "gotify");
  EXPECT_EQ(push_kind_name(PushKind::telegram), "telegram");
  EXPECT_EQ(push_kind_name(PushKind::webhook), "webhook");
  EXPECT_EQ(push_token_variable(12), "FUELCARD_PUSH_TOKEN_12");
}

}  // namespace
}  // namespace fuelcard::watch
