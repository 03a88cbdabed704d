// The plain values of an alert: the Windows command line, the notification's
// text, a hook run's arguments and environment.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sinks/hook/hook_values.h"
#include "sinks/notify/notification_text.h"

namespace fuelcard::watch {
namespace {

struct CommandLineCase {
  const char* name;
  std::vector<std::string> args;
  std::string line;
};

TEST(WindowsCommandLine, QuotesWhatTheParserWouldSplitOrUnescape) {
  const CommandLineCase cases[] = {
      {"plain", {"hook.exe", "a", "b"}, R"(hook.exe a b)"},
      {"program_with_space", {R"(C:\My Hooks\hook.exe)", "a"}, R"("C:\My Hooks\hook.exe" a)"},
      {"program_backslash_end", {R"(C:\hooks\)", "a"}, R"(C:\hooks\ a)"},
      {"empty_args", {"p", "", "x", ""}, R"(p "" x "")"},
      {"space", {"p", "a b"}, R"(p "a b")"},
      {"tab", {"p", "a\tb"}, "p \"a\tb\""},
      {"newline", {"p", "a\nb"}, "p \"a\nb\""},
      {"quote", {"p", R"(a"b)"}, R"(p "a\"b")"},
      {"only_quote", {"p", R"(")"}, R"(p "\"")"},
      {"backslash_inside", {"p", R"(a\b)"}, R"(p a\b)"},
      {"backslash_inside_quoted", {"p", R"(a\b c)"}, R"(p "a\b c")"},
      {"backslashes_before_quote", {"p", R"(a\\"b)"}, R"(p "a\\\\\"b")"},
      {"backslash_at_end_unquoted", {"p", R"(a\)"}, R"(p a\)"},
      {"backslashes_at_end_quoted", {"p", R"(a b\\)"}, R"(p "a b\\\\")"},
      {"shell_characters", {"p", "$(id);`x`&|<>%PATH%"}, R"(p $(id);`x`&|<>%PATH%)"},
      {"utf8", {"p", "油卡 库存"}, R"(p "油卡 库存")"},
  };
  for (const CommandLineCase& c : cases) {
    EXPECT_EQ(windows_command_line(c.args), c.line) << c.name;
  }
}

struct TextCase {
  const char* name;
  ChangeAlert alert;
  std::string summary;
  std::string body;
};

ChangeAlert alert_of(Outcome outcome, std::string figure, std::optional<long long> stock,
                     int status, std::string previous = "") {
  ChangeAlert alert;
  alert.item = "油卡";
  alert.product = "1000000000005053";
  alert.inventory = "1000000019150234";
  alert.outcome = outcome;
  alert.figure = std::move(figure);
  alert.stock = stock;
  alert.status = status;
  alert.previous = std::move(previous);
  alert.time = "2026-12-22T15:40:01.123+08:00";
  return alert;
}

TEST(NotificationText, OnePerOutcome) {
  const std::string long_figure(100, 'x');
  const TextCase cases[] = {
      {"stock", alert_of(Outcome::stock, "37", 37, 200, "0"), "油卡: 库存 37",
       "2026-12-22 15:40:01  was 0"},
      {"out_of_stock", alert_of(Outcome::stock, "0", 0, 200, "37"), "油卡: out of stock",
       "2026-12-22 15:40:01  was 37"},
      {"first_check", alert_of(Outcome::stock, " 5 ", 5, 200), "油卡: 库存 5",
       "2026-12-22 15:40:01"},
      {"figure", alert_of(Outcome::figure, "sold out", std::nullopt, 200),
       "油卡: figure “sold out”", "2026-12-22 15:40:01"},
      {"no_figure", alert_of(Outcome::no_figure, "", std::nullopt, 200),
       "油卡: no stock figure in the answer", "2026-12-22 15:40:01"},
      {"http_error", alert_of(Outcome::http_error, "", std::nullopt, 500, "3"), "油卡: HTTP 500",
       "2026-12-22 15:40:01  was 3"},
      {"no_answer", alert_of(Outcome::no_answer, "", std::nullopt, 0), "油卡: no answer",
       "2026-12-22 15:40:01"},
      {"controls_and_bad_bytes",
       alert_of(Outcome::figure, "a\x1b[2Jb\n\xff\xc3", std::nullopt, 200, "\r"),
       "油卡: figure “a�[2Jb���”", "2026-12-22 15:40:01  was �"},
      // One rule with the terminal: no bidi override, isolate or line separator.
      {"bidi_and_separators",
       alert_of(Outcome::figure,
                "\u202E"
                "abc\u2028"
                "d\u2066",
                std::nullopt, 200, "\u2029"),
       "油卡: figure “\uFFFD"
       "abc\uFFFD"
       "d\uFFFD”",
       "2026-12-22 15:40:01  was \uFFFD"},
      // The shop's JSON string keeps one pair of quotes, its own.
      {"quoted_figure", alert_of(Outcome::figure, "\"没货\"", std::nullopt, 200, "\"有\""),
       "油卡: figure “没货”", "2026-12-22 15:40:01  was 有"},
      {"long_figure", alert_of(Outcome::figure, long_figure, std::nullopt, 200),
       "油卡: figure “" + std::string(64, 'x') + "…”", "2026-12-22 15:40:01"},
  };
  for (const TextCase& c : cases) {
    const NotificationText text = notification_text(c.alert);
    EXPECT_EQ(text.summary, c.summary) << c.name;
    EXPECT_EQ(text.body, c.body) << c.name;
  }
}

TEST(HookValues, ArgumentsAndEnvironmentCarryTheAlertUnchanged) {
  ChangeAlert alert = alert_of(Outcome::figure, "a\nb\x1b", std::nullopt, 200, "\"x\"");
  EXPECT_EQ(hook_arguments(alert),
            (std::vector<std::string>{"油卡", "a\nb\x1b", "\"x\"", "figure"}));
  EXPECT_EQ(
      hook_environment(alert),
      (std::vector<std::string>{"FUELCARD_ITEM=油卡", "FUELCARD_PRODUCT=1000000000005053",
                                "FUELCARD_INVENTORY=1000000019150234", "FUELCARD_FIGURE=a\nb\x1b",
                                "FUELCARD_PREVIOUS=\"x\"", "FUELCARD_OUTCOME=figure",
                                "FUELCARD_TIME=2026-12-22T15:40:01.123+08:00"}));
}

}  // namespace
}  // namespace fuelcard::watch
