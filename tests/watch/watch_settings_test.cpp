// The settings table and its two readers: every row read alike from the
// command line and the config file, the scope of a setting (an [[item]]'s
// own value winning for its item), the reach settings planned into each
// item's check options, the nesting bound checked before the
// TOML parser and the escaping of bytes from outside in messages.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <map>

#include "cli/config_file.h"
#include "cli/setting_table.h"
#include "cli/shown.h"
#include "engine/reach.h"
#include "temp_folder.h"

namespace fuelcard::watch {
namespace {

using watch_tests::TempFolder;

Surroundings test_surroundings() {
  Surroundings surroundings;
  surroundings.variable = [](const char*) { return std::optional<std::string>(); };
  surroundings.home = "/home/tester";
  surroundings.default_config_rule = "config.toml";
  return surroundings;
}

ParsedCommandLine read(std::vector<std::string> args,
                       std::span<const Setting> table = setting_table()) {
  args.insert(args.begin(), "fuelcard-watch");
  return read_settings(args, test_surroundings(), "test", table);
}

// Whether two settings hold the same value in a setting's field.
bool same_field(const Setting& setting, const WatchSettings& a, const WatchSettings& b) {
  return std::visit(
      [&](auto field) {
        if constexpr (std::is_same_v<decltype(field), std::vector<WatchItem> WatchSettings::*>) {
          const auto& x = a.*field;
          const auto& y = b.*field;
          return std::equal(
              x.begin(), x.end(), y.begin(), y.end(), [](const auto& i, const auto& j) {
                return i.product == j.product && i.inventory == j.inventory && i.name == j.name;
              });
        } else if constexpr (std::is_same_v<decltype(field), std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<decltype(field),
                                            std::vector<std::string> WatchSettings::*>) {
          if (setting.type.kind != Kind::push_targets) return a.*field == b.*field;
          // A --push URL and a [[push]] table: the same target either way.
          std::vector<std::string> x, y;
          for (const auto& target : a.push_targets) x.push_back(target.shown);
          for (const auto& target : b.push_targets) y.push_back(target.shown);
          return x == y;
        } else {
          return a.*field == b.*field;
        }
      },
      setting.field);
}

// A value other than the default for each kind: as words on the command
// line and as the lines of a config file.
struct Sample {
  std::vector<std::string> args;
  std::string toml;
};
Sample sample(const Setting& setting) {
  const std::string option(setting.option), key(setting.key);
  const ValueType& type = setting.type;
  switch (type.kind) {
    case Kind::flag:
      return {{option}, key + " = true\n"};
    case Kind::whole:
      return {{option, std::to_string(type.low)}, key + " = " + std::to_string(type.low) + "\n"};
    case Kind::whole_or_flag:
      return {{option + "=" + std::to_string(type.low)},
              key + " = " + std::to_string(type.low) + "\n"};
    case Kind::seconds: {
      const std::string seconds = std::to_string(type.high / 1000);
      return {{option, seconds}, key + " = " + seconds + "\n"};
    }
    case Kind::choice: {
      const std::string last(type.choices.back());
      return {{option, last}, key + " = \"" + last + "\"\n"};
    }
    case Kind::host:
      return {{option, "shop.example:8080"}, key + " = \"shop.example:8080\"\n"};
    case Kind::listen:
      return {{option, "[::1]:0"}, key + " = \"[::1]:0\"\n"};
    case Kind::shop:
      return {{option, "https://shop.example:8443"}, key + " = \"https://shop.example:8443\"\n"};
    case Kind::text:
      return {{option, "x-" + key}, key + " = \"x-" + key + "\"\n"};
    case Kind::headers:
      return {{option, "X-A: 1", option, "X-B: 2"}, key + " = [\"X-A: 1\", \"X-B: 2\"]\n"};
    case Kind::path:
      return {{option, "~/x/" + key}, key + " = \"~/x/" + key + "\"\n"};
    case Kind::items:
      return {{option, "1:2=a", option, "3:4"},
              "[[" + key + "]]\nproduct = 1\ninventory = \"2\"\nname = \"a\"\n[[" + key +
                  "]]\nproduct = \"3\"\ninventory = 4\n"};
    case Kind::texts:
      return {{option, "change", option, "below=3"}, key + " = [\"change\", \"below=3\"]\n"};
    case Kind::push_targets:
      return {{option, "ntfys://ntfy.example/a", option, "ntfys://ntfy.example/b"},
              "[[" + key + "]]\nurl = \"ntfys://ntfy.example/a\"\n[[" + key +
                  "]]\nurl = \"ntfys://ntfy.example/b\"\n"};
    case Kind::config_file:
      break;
  }
  return {};
}

TEST(WatchSettingsTable, EachSettingHasOneOptionAndOneKey) {
  std::map<std::string_view, int> options, keys;
  for (const Setting& setting : setting_table()) {
    SCOPED_TRACE(std::string(setting.name()));
    EXPECT_EQ(options[setting.option]++, 0) << "option given twice";
    EXPECT_FALSE(setting.help.empty());
    if (setting.type.kind == Kind::config_file) continue;
    // Everything the command line takes, the config file takes too.
    EXPECT_FALSE(setting.option.empty());
    EXPECT_FALSE(setting.key.empty());
    EXPECT_EQ(keys[setting.key]++, 0) << "key given twice";
    EXPECT_FALSE(std::holds_alternative<std::monostate>(setting.field));
  }
}

TEST(WatchSettingsTable, BothReadersGiveTheSameValueOfEachSetting) {
  TempFolder folder;
  for (const Setting& setting : setting_table()) {
    if (setting.type.kind == Kind::config_file) continue;
    SCOPED_TRACE(std::string(setting.name()));
    const Sample given = sample(setting);
    const auto from_command_line = read(given.args);
    const auto from_file = read({"--config", folder.write("sample.toml", given.toml)});
    ASSERT_TRUE(from_command_line.settings) << from_command_line.message;
    ASSERT_TRUE(from_file.settings) << from_file.message;
    EXPECT_TRUE(same_field(setting, *from_command_line.settings, *from_file.settings));
    EXPECT_FALSE(same_field(setting, *from_command_line.settings, WatchSettings()));
    // Each remembers where its value came from.
    EXPECT_EQ(from_command_line.settings->sources.at(std::string(setting.name())).name,
              setting.option);
    EXPECT_EQ(from_file.settings->sources.at(std::string(setting.name())).name,
              folder.file("sample.toml") + ":1: " + std::string(setting.key));
  }
}

TEST(WatchSettingsTable, BothReadersRefuseABadValueForTheSameReason) {
  TempFolder folder;
  struct Case {
    std::vector<std::string> args;
    std::string toml;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {{"--timeout", "0"}, "timeout = 0", "must be whole seconds from 1 to 3600"},
      {{"--period", "0.1"}, "period = 0.1", "must be from 0.2 to 86400 seconds"},
      {{"--count", "0"}, "count = 0", "must be a whole number of at least 1"},
      {{"--max-in-flight", "1025"},
       "max_in_flight = 1025",
       "must be a whole number from 1 to 1024"},
      {{"--format", "xml"}, "format = \"xml\"", "must be text or jsonl"},
      {{"--host", "a/b"},
       "host = \"a/b\"",
       "must be HOST[:PORT], http://HOST[:PORT] or https://HOST[:PORT]"},
      {{"--header", "X-A: 1\nX-B: 2"},
       "headers = [\"X-A: 1\\nX-B: 2\"]",
       "must be a 'NAME: VALUE' header line"},
      {{"--header", "X A: 1"}, "headers = \"X A: 1\"", "must be a 'NAME: VALUE' header line"},
      {{"--serve", "127.0.0.1"}, "serve = \"127.0.0.1\"", "must be ADDR:PORT"},
      {{"--serve", "[::1]:65536"}, "serve = \"[::1]:65536\"", "must be ADDR:PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    const auto from_command_line = read(c.args);
    const auto from_file = read({"--config", folder.write("bad.toml", c.toml + "\n")});
    EXPECT_FALSE(from_command_line.settings);
    EXPECT_FALSE(from_file.settings);
    EXPECT_NE(from_command_line.message.find(c.reason), std::string::npos)
        << from_command_line.message;
    EXPECT_NE(from_file.message.find(c.reason), std::string::npos) << from_file.message;
  }
}

TEST(WatchSettingsTable, PushTargetsAreTheTablesThenTheUrlsATablesOwnTriggersWinning) {
  TempFolder folder;
  const std::string config = folder.write("push.toml",
                                          "push_on = \"change\"\npush_cooldown = 5\n"
                                          "[[push]]\nurl = \"ntfys://h/a\"\n"
                                          "[[push]]\nurl = \"ntfys://h/b\"\non = \"below=3\"\n"
                                          "cooldown = 0\n");
  const auto parsed = read({"--config", config, "--push", "ntfys://h/c"});
  ASSERT_TRUE(parsed.settings) << parsed.message;
  const auto& targets = parsed.settings->push_targets;
  ASSERT_EQ(targets.size(), 3u);
  using T = PushTrigger::Kind;
  const struct {
    std::string shown;
    PushTrigger trigger;
    std::chrono::milliseconds cooldown;
  } expected[] = {
      {"ntfys://h/a", {T::change, 0}, std::chrono::seconds(5)},
      {"ntfys://h/b", {T::below, 3}, std::chrono::seconds(0)},
      {"ntfys://h/c", {T::change, 0}, std::chrono::seconds(5)},
  };
  for (std::size_t i = 0; i < targets.size(); ++i) {
    EXPECT_EQ(targets[i].number, static_cast<int>(i + 1));
    EXPECT_EQ(targets[i].shown, expected[i].shown);
    EXPECT_EQ(targets[i].rules.triggers, std::vector<PushTrigger>{expected[i].trigger});
    EXPECT_EQ(targets[i].rules.cooldown, expected[i].cooldown);
  }
}

TEST(WatchSettingsTable, AnItemsOwnValueWinsForThatItem) {
  // The table with the time-out of item scope.
  std::vector<Setting> table(setting_table().begin(), setting_table().end());
  for (Setting& setting : table) {
    if (setting.key == "timeout") setting.scope = Scope::global_and_item;
  }
  TempFolder folder;
  const std::string config = folder.write("items.toml",
                                          "timeout = 20\n"
                                          "[[item]]\nproduct = 1\ninventory = 2\ntimeout = 5\n"
                                          "[[item]]\nproduct = 3\ninventory = 4\n");
  // Over the file's and the command line's global value alike.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--config", config},
        std::vector<std::string>{"--config", config, "--timeout", "30"}}) {
    SCOPED_TRACE(args.size());
    const auto parsed = read(args, table);
    ASSERT_TRUE(parsed.settings) << parsed.message;
    const WatchSettings& settings = *parsed.settings;
    const int global = args.size() == 2 ? 20 : 30;
    EXPECT_EQ(settings.timeout_seconds, global);
    EXPECT_EQ(settings_for_item(settings, 0).timeout_seconds, 5);
    EXPECT_EQ(settings_for_item(settings, 1).timeout_seconds, global);
    EXPECT_EQ(settings_for_item(settings, 0).sources.at("timeout").name,
              config + ":5: item.timeout");
    EXPECT_TRUE(settings_for_item(settings, 0).items.empty());
  }
  // The command line's items have no tables of their own.
  const auto replaced = read({"--config", config, "--item", "1:2"}, table);
  ASSERT_TRUE(replaced.settings) << replaced.message;
  EXPECT_EQ(settings_for_item(*replaced.settings, 0).timeout_seconds, 20);
  // A bad value in an item names it; a setting of global scope has no place there.
  const auto bad = read({"--config", folder.write("bad.toml",
                                                  "[[item]]\nproduct = 1\n"
                                                  "inventory = 2\ntimeout = 0\n")},
                        table);
  EXPECT_EQ(bad.message, "fuelcard-watch: " + folder.file("bad.toml") +
                             ":4: item.timeout: must be whole seconds from 1 to 3600 (got 0)\n");
  const auto global_only = read({"--config", config});
  EXPECT_EQ(global_only.message,
            "fuelcard-watch: " + config + ":5: item.timeout: is not a setting of an item\n");
}

TEST(WatchSettingsTable, ReachSettingsPlanEachItemsCheck) {
  TempFolder folder;
  const std::string config = folder.write(
      "reach.toml",
      "host = \"https://shop.example:8443\"\nproxy = \"http://proxy.example:3128\"\n"
      "proxy_user = \"me\"\nheaders = [\"User-Agent: Bot/1\", \"Authorization: Bearer t\"]\n"
      "[[item]]\nproduct = 1\ninventory = 2\nname = \"first\"\nproxy = \"\"\ninsecure = true\n"
      "[[item]]\nproduct = 3\ninventory = 4\nname = \"second\"\nfresh_connection = true\n");
  const auto parsed = read({"--config", config, "--timeout", "7"});
  ASSERT_TRUE(parsed.settings) << parsed.message;
  const auto variable = [](const char* name) -> std::optional<std::string> {
    if (std::string_view(name) == "FUELCARD_PROXY_PASSWORD") return "pw";
    return std::nullopt;
  };
  const ReachPlan plan = plan_reach(*parsed.settings, variable, 0);
  ASSERT_EQ(plan.error, "");
  ASSERT_EQ(plan.items.size(), 2u);
  const CheckOptions& a = plan.items[0].options;
  const CheckOptions& b = plan.items[1].options;
  EXPECT_EQ(a.shop.scheme, Scheme::https);
  EXPECT_EQ(a.shop.host, "shop.example:8443");
  EXPECT_EQ(a.total_limit, std::chrono::seconds(7));
  EXPECT_EQ(a.connection.proxy, ProxyChoice::none);
  EXPECT_TRUE(a.connection.insecure);
  EXPECT_FALSE(a.fresh_connection);
  EXPECT_EQ(b.connection.proxy, ProxyChoice::named);
  EXPECT_EQ(b.connection.proxy_url, "http://proxy.example:3128");
  EXPECT_EQ(b.connection.proxy_password, "pw");
  EXPECT_FALSE(b.connection.insecure);
  EXPECT_TRUE(b.fresh_connection);
  EXPECT_EQ(b.extra_headers, (std::vector<Text>{"User-Agent: Bot/1", "Authorization: Bearer t"}));
  // One warning, naming the insecure item alone.
  ASSERT_EQ(plan.warnings.size(), 1u);
  EXPECT_NE(plan.warnings[0].find("first"), std::string::npos) << plan.warnings[0];
  EXPECT_EQ(plan.warnings[0].find("second"), std::string::npos) << plan.warnings[0];

  // A password file others may read is refused; the owner's own is read.
  const std::string file = folder.write("password", "from-file\n");
  for (const mode_t mode : {0644, 0600}) {
    ::chmod(file.c_str(), mode);
    const auto with_file = read({"--config", config, "--proxy-password-file", file});
    ASSERT_TRUE(with_file.settings) << with_file.message;
    const ReachPlan planned = plan_reach(*with_file.settings, variable, 0);
    if (mode == 0644) {
      EXPECT_NE(planned.error.find("may be read by others"), std::string::npos) << planned.error;
    } else {
      ASSERT_EQ(planned.error, "");
      EXPECT_EQ(planned.items[1].options.connection.proxy_password, "from-file");
    }
  }
}

TEST(WatchReachText, ProxyPasswordsShowAsStars) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://user:pw@proxy:3128", "http://user:***@proxy:3128"},
      {"socks5h://u:p@h:1/x", "socks5h://u:***@h:1/x"},
      {"http://user@proxy:3128", "http://user@proxy:3128"},
      {"http://proxy:3128/a@b", "http://proxy:3128/a@b"},
      {"proxy:3128", "proxy:3128"},
  };
  for (const auto& [url, shown] : cases) EXPECT_EQ(shown_proxy(url), shown) << url;
}

TEST(WatchSettingsTable, NestingIsCountedOutsideStringsAndComments) {
  const auto repeated = [](std::string_view part, int times, std::string_view between) {
    std::string text;
    for (int i = 0; i < times; ++i) text += std::string(i > 0 ? between : "") + std::string(part);
    return text;
  };
  struct Case {
    const char* name;
    std::string toml;
    std::optional<std::size_t> line;  // where it is too deep
  };
  const std::vector<Case> cases = {
      {"header at the bound", "a = 1\n[" + repeated("k", 64, ".") + "]\n", std::nullopt},
      {"header past it", "a = 1\n\n[" + repeated("k", 65, ".") + "]\n", 3},
      {"key in a table", "[" + repeated("t", 32, ".") + "]\n" + repeated("k", 33, ".") + " = 1\n",
       2},
      {"array of tables and key", "[[item]]\nproduct = 1\n", std::nullopt},
      {"arrays", "x = " + repeated("[", 65, "") + repeated("]", 65, "") + "\n", 1},
      {"inline tables and keys",
       "x = { " + repeated("a", 30, ".") + " = { " + repeated("b", 30, ".") + " = { c = 1 } } }\n",
       1},
      {"array of inline tables, many lines",
       "x = [\n  { a = 1 },\n  { " + repeated("b", 64, ".") + " = 2 },\n]\n", 3},
      {"dots and brackets in strings and comments",
       "a = \"" + repeated(".[{", 100, "") + "\"\nb = '" + repeated(".[", 100, "") + "'\n" +
           "c = \"\"\"\n" + repeated("[.", 100, "") + "\n\"\"\"\n# " + repeated(".[", 100, "") +
           "\n\"" + repeated("q", 100, ".") + "\" = 1\n",
       std::nullopt},
      {"floats and dates",
       "x = [" + repeated("0.5", 100, ", ") + "]\nd = 1979-05-27T07:32:00.999\n", std::nullopt},
      {"a quote inside a string", "a = \"x\\\"[[[[\"\nb = " + repeated("[", 65, "") + "\n", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(line_nested_too_deep(c.toml, 64), c.line);
  }
}

TEST(WatchSettingsTable, ShownEscapesWhatATerminalWouldObey) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain 油卡 host:80", "plain 油卡 host:80"},
      {"a\r\nb\tc", "a\\r\\nb\\tc"},
      {"\x1b[31mred\x1b]0;title\x07", "\\x1b[31mred\\x1b]0;title\\x07"},
      {"del\x7f c1\xc2\x85", "del\\x7f c1\\u0085"},
      {"\xe2\x80\xae"
       "abc",
       "\\u202eabc"},
      {"bad \xff\xfe end", "bad \\xff\\xfe end"},
      {"cut \xe6\xb2", "cut \\xe6\\xb2"},
  };
  for (const auto& [text, escaped] : cases) {
    EXPECT_EQ(shown(text), escaped) << text;
  }
  EXPECT_EQ(shown_in_quotes("say \"hi\"\n"), "\"say \\\"hi\\\"\\n\"");
}

}  // namespace
}  // namespace fuelcard::watch
