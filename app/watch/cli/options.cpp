// The command line through CLI11, built from the settings table, and the
// settings from all their sources: the defaults, the environment, the config
// file, the command line and, for settings of item scope, the [[item]] tables.
// CLI11's own messages never reach the user: it is told to keep what it does
// not know, and every check is made here.
#include "cli/options.h"

#include <algorithm>

#include <CLI/CLI.hpp>
#include <set>

#include "cli/config_file.h"
#include "cli/setting_table.h"
#include "cli/shown.h"
#include "monitor/inventory.h"
#include "platform/platform.h"

namespace fuelcard::watch {
namespace {

constexpr std::string_view fuel_card_name = "油卡";

std::string footer(std::span<const Setting> table, const Surroundings& surroundings) {
  std::string text =
      "Without --config the config file\n"
      "  " +
      surroundings.default_config_rule +
      "\n"
      "is read when it exists. Its keys are the options' names with _ for - (on_change = \"x\"),\n"
      "its items [[item]] tables with product, inventory and name; the command line wins, and\n"
      "its --item replaces the file's items. A path starting with ~ starts in the home folder.\n";
  for (const Setting& setting : table) {
    if (setting.scope == Scope::global_and_item) {
      text += "A setting \"also per [[item]]\" in an [[item]] table is that item's own.\n";
      break;
    }
  }
  return text +
         "Exit codes: 0 --until-in-stock met, or --count done with every item's last check\n"
         "answered; 3 --count ran out before --until-in-stock was met; 4 --count ran out and an\n"
         "item's last check failed (no answer, HTTP error, no figure); 2 bad option, config\n"
         "file or --on-change program; 1 a history write or stdout failed, or another fatal\n"
         "error; after SIGHUP, SIGINT or SIGTERM the watcher ends by that signal (a shell\n"
         "reads 129, 130, 143).\n"
         "Charts: fuelcard-watch chart FILE... --output stock.png draws history files.";
}

ParsedCommandLine failure(const std::string& line) {
  ParsedCommandLine parsed;
  parsed.exit_code = 2;
  parsed.message = "fuelcard-watch: " + line + "\n";
  return parsed;
}

// A command-line word as it may be shown: converted from the system's form.
std::string shown_word(std::string_view native) { return shown_in_quotes(native_to_utf8(native)); }

// Why CLI11 kept `extra` (the first word it did not take), in our words.
std::string unexpected_word(const std::vector<std::string>& args, const std::string& extra,
                            std::span<const Setting> table) {
  if (extra.size() > 1 && extra[0] == '-' && extra != "--") {
    return shown(native_to_utf8(extra.substr(0, extra.find('=')))) +
           ": no such option (see --help)";
  }
  const auto value_option = [&](std::string_view word) {
    const Setting* setting = setting_of_option(table, word);
    return setting != nullptr && setting->type.kind != Kind::flag ? setting : nullptr;
  };
  for (std::size_t i = 1; i < args.size(); ++i) {
    if (args[i] != extra) continue;
    const std::string& before = args[i - 1];
    if (const Setting* setting = setting_of_option(table, before)) {
      if (setting->type.kind == Kind::flag) {
        return before + ": takes no value (got " + shown_word(extra) + ")";
      }
      continue;  // that option's value, not the word kept
    }
    const std::size_t equals = before.find('=');
    if (equals != std::string::npos && value_option(before.substr(0, equals))) {
      return before.substr(0, equals) + ": takes one value (got " +
             shown_word(before.substr(equals + 1)) + " and " + shown_word(extra) + ")";
    }
    if (i >= 2 && value_option(args[i - 2])) {
      return args[i - 2] + ": takes one value (got " + shown_word(before) + " and " +
             shown_word(extra) + ")";
    }
    break;
  }
  return "unexpected argument " + shown_word(extra) + " (options start with --; see --help)";
}

// A word of the command line or the environment as a value of the setting:
// a path stays the bytes given, anything else is text.
Reading value_of_word(const Setting& setting, const std::string& word,
                      const std::optional<std::string>& home) {
  const bool is_path = setting.type.kind == Kind::path || setting.type.kind == Kind::config_file;
  return value_of_text(setting.type, is_path ? word : native_to_utf8(word), home);
}

// The values given on the command line, or the line saying what is wrong.
struct CommandLineValues {
  std::vector<Given> given;
  std::optional<std::string> config;      // --config, in the system's form
  std::optional<ParsedCommandLine> done;  // help, version or an error
};

// A setting of texts each of whose words adds one more.
bool is_list(Kind kind) {
  return kind == Kind::headers || kind == Kind::texts || kind == Kind::push_targets;
}

// One option's words as a value, or why not.
std::optional<std::string> read_option(const Setting& setting,
                                       const std::vector<std::string>& words,
                                       const std::optional<std::string>& home,
                                       CommandLineValues& values) {
  const std::string option(setting.option);
  // A flag given twice says the same; anything else given twice is a slip.
  const bool repeatable = setting.type.kind == Kind::flag || setting.type.kind == Kind::items ||
                          is_list(setting.type.kind);
  if (!repeatable && words.size() > 1) {
    return option + ": may be given only once (got " + shown_word(words[0]) + " and " +
           shown_word(words[1]) + ")";
  }
  std::vector<WatchItem> items;
  std::set<std::string> ids;
  std::vector<std::string> texts;  // every value of a repeatable text setting, in order
  for (const std::string& word : words) {
    const bool needs_value = setting.type.kind != Kind::flag &&
                             setting.type.kind != Kind::whole_or_flag &&
                             setting.type.kind != Kind::text;
    if (needs_value && word.empty()) {
      return option + ": needs a value (" + std::string(setting.value_name) + ")";
    }
    Reading reading = value_of_word(setting, word, home);
    if (!reading.value) {
      // A header's value may be a credential: its name alone is shown.
      const std::string_view shown = setting.type.kind == Kind::headers
                                         ? std::string_view(word).substr(0, word.find(':'))
                                         : std::string_view(word);
      return option + ": " + reading.wrong + " (got " + shown_word(shown) + ")";
    }
    if (setting.type.kind == Kind::config_file) {
      values.config = std::get<std::string>(*reading.value);
      return std::nullopt;
    }
    if (setting.type.kind == Kind::items) {
      const WatchItem& item = std::get<std::vector<WatchItem>>(*reading.value).front();
      const std::string item_ids = item.product + ":" + item.inventory;
      if (!ids.insert(item_ids).second) return option + ": " + item_ids + " is given twice";
      items.push_back(item);
      continue;
    }
    if (is_list(setting.type.kind)) {
      texts.push_back(std::get<std::vector<std::string>>(*reading.value).front());
      continue;
    }
    values.given.push_back({&setting, std::move(*reading.value), {option, true}});
  }
  if (!items.empty()) values.given.push_back({&setting, std::move(items), {option, true}});
  if (!texts.empty()) values.given.push_back({&setting, std::move(texts), {option, true}});
  return std::nullopt;
}

CommandLineValues read_command_line(const std::vector<std::string>& args,
                                    std::span<const Setting> table,
                                    const Surroundings& surroundings, const std::string& version) {
  CommandLineValues values;
  const auto done = [&](ParsedCommandLine parsed) {
    values.done = std::move(parsed);
    return values;
  };
  const auto to_stdout = [](std::string text) {
    ParsedCommandLine parsed;
    parsed.message = std::move(text);
    parsed.message_to_stdout = true;
    return parsed;
  };
  try {
    CLI::App app{"Watches the stock of items in the shop and tells when it changes.",
                 "fuelcard-watch"};
    app.footer(footer(table, surroundings));
    // Words it does not know are kept for us to name, never refused in its words.
    app.allow_extras();
    app.set_version_flag("--version", version);
    std::vector<std::pair<const Setting*, CLI::Option*>> options;
    for (const Setting& setting : table) {
      if (setting.option.empty()) continue;
      const std::string name(setting.option);
      CLI::Option* option =
          setting.type.kind == Kind::flag
              ? app.add_flag(name)
              : app.add_option(name)->expected(0, 1)->allow_extra_args(false)->type_name(
                    std::string(setting.value_name));
      option->description(help_text(setting))->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      options.emplace_back(&setting, option);
    }

    std::vector<const char*> argv;
    for (const auto& arg : args) argv.push_back(arg.c_str());
    try {
      app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
      return done(to_stdout(app.help()));
    } catch (const CLI::CallForVersion&) {
      return done(to_stdout(version + "\n"));
    }
    if (const auto extras = app.remaining(); !extras.empty()) {
      return done(failure(unexpected_word(args, extras.front(), table)));
    }
    for (const auto& [setting, option] : options) {
      if (const auto error = read_option(*setting, option->results(), surroundings.home, values)) {
        return done(failure(*error));
      }
    }
  } catch (const CLI::Error&) {
    // Every word is kept rather than refused, so this is not expected.
    return done(failure("the command line cannot be read (see --help)"));
  }
  return values;
}

void apply(const Given& given, WatchSettings& settings) {
  store(*given.setting, given.value, settings);
  settings.sources.insert_or_assign(std::string(given.setting->name()), given.source);
}

bool given_in(const std::vector<Given>& values, const Setting& setting) {
  for (const Given& given : values) {
    if (given.setting == &setting) return true;
  }
  return false;
}

bool items_in(const std::vector<Given>& values) {
  for (const Given& given : values) {
    if (given.setting->type.kind == Kind::items) return true;
  }
  return false;
}

// The variables of settings not given otherwise, below the config file;
// the line saying what is wrong with one.
std::optional<std::string> read_environment(std::span<const Setting> table,
                                            std::initializer_list<const std::vector<Given>*> given,
                                            const Surroundings& surroundings,
                                            std::vector<Given>& environment) {
  for (const Setting& setting : table) {
    bool elsewhere = false;
    for (const auto* values : given) elsewhere = elsewhere || given_in(*values, setting);
    if (setting.environment.empty() || elsewhere || !surroundings.variable) continue;
    const std::string name(setting.environment);
    const auto value = surroundings.variable(name.c_str());
    if (!value) continue;
    Reading reading = value_of_word(setting, *value, surroundings.home);
    if (!reading.value) return name + ": " + reading.wrong + " (got " + shown_word(*value) + ")";
    environment.push_back({&setting, std::move(*reading.value), {name, true}});
  }
  return std::nullopt;
}

// The settings in effect for each item where the config file's [[item]]
// tables gave values of their own, which win over every global one.
void add_item_settings(const std::vector<std::vector<Given>>& item_values,
                       WatchSettings& settings) {
  bool any = false;
  for (const auto& values : item_values) any = any || !values.empty();
  if (!any || item_values.size() != settings.items.size()) return;
  WatchSettings global = settings;
  global.items.clear();
  settings.item_settings.assign(settings.items.size(), global);
  for (std::size_t i = 0; i < settings.items.size(); ++i) {
    for (const Given& given : item_values[i]) apply(given, settings.item_settings[i]);
  }
}

// The push targets: the config file's tables, then the --push URLs, numbered
// from 1 in that order; the line saying what is wrong with one.
std::optional<std::string> resolve_push_targets(const std::vector<PushEntry>& tables,
                                                const Surroundings& surroundings,
                                                WatchSettings& settings) {
  const EnvironmentLookup environment = [&](const std::string& name) -> std::optional<std::string> {
    if (!surroundings.variable) return std::nullopt;
    return surroundings.variable(name.c_str());
  };
  int number = 0;
  for (const PushEntry& table : tables) {
    // push_on and push_cooldown are the default of a table without its own.
    PushFields fields = table.fields;
    if (fields.on.empty()) fields.on = settings.push_on;
    if (!fields.cooldown) fields.cooldown = settings.push_cooldown;
    ParsedPushTarget parsed =
        parse_push_target(table.url, fields, ++number, PushSource::config_file, environment);
    if (!parsed.target) return table.where + ": " + parsed.error;
    settings.push_targets.push_back(std::move(*parsed.target));
  }
  PushFields fields;
  fields.on = settings.push_on;
  fields.cooldown = settings.push_cooldown;
  for (const std::string& url : settings.push_urls) {
    ParsedPushTarget parsed = parse_push_target(native_to_utf8(url), fields, ++number,
                                                PushSource::command_line, environment);
    if (!parsed.target) return "--push: " + parsed.error;
    settings.push_targets.push_back(std::move(*parsed.target));
  }
  return std::nullopt;
}

}  // namespace

ParsedCommandLine read_settings(const std::vector<std::string>& args,
                                const Surroundings& surroundings, const std::string& version,
                                std::span<const Setting> table) {
  CommandLineValues command_line = read_command_line(args, table, surroundings, version);
  if (command_line.done) return *command_line.done;

  const bool config_given = command_line.config.has_value();
  ConfigRead config;
  if (config_given || surroundings.default_config) {
    config = read_config_file(config_given ? *command_line.config : *surroundings.default_config,
                              config_given, table, surroundings.home);
    if (config.error) return failure(*config.error);
  }

  std::vector<Given> environment;
  if (auto error = read_environment(table, {&config.values.settings, &command_line.given},
                                    surroundings, environment)) {
    return failure(*error);
  }

  WatchSettings settings;
  settings.host = std::string(built_in_shop_host());
  for (const auto* source : {&environment, &config.values.settings, &command_line.given}) {
    for (const Given& given : *source) apply(given, settings);
  }
  if (settings.items.empty()) {
    settings.items.push_back({std::string(fuel_card_product_id),
                              std::string(fuel_card_inventory_id), std::string(fuel_card_name)});
  }

  // Enough slots that a few hanging items never starve the others.
  if (!settings.sources.contains("max_in_flight")) {
    settings.max_in_flight =
        static_cast<int>(std::clamp<std::size_t>(settings.items.size(), 16, 256));
  }
  if (!items_in(command_line.given)) add_item_settings(config.values.items, settings);
  if (auto error = resolve_push_targets(config.values.push, surroundings, settings)) {
    return failure(*error);
  }

  ParsedCommandLine parsed;
  parsed.settings = std::move(settings);
  return parsed;
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& args,
                                     const Surroundings& surroundings, const std::string& version) {
  return read_settings(args, surroundings, version, setting_table());
}

Surroundings surroundings_of_this_process() {
  Surroundings surroundings;
  surroundings.variable = native_environment;
  surroundings.home = home_folder();
  surroundings.default_config = default_config_file();
  surroundings.default_config_rule = std::string(default_config_file_rule());
  return surroundings;
}

const WatchSettings& settings_for_item(const WatchSettings& settings, std::size_t index) {
  return index < settings.item_settings.size() ? settings.item_settings[index] : settings;
}

std::string value_message(const WatchSettings& settings, std::string_view name,
                          std::string_view value, std::string_view what) {
  const auto source = settings.sources.find(name);
  if (source == settings.sources.end()) {
    return std::string(name) + ": " + shown(value) + " " + std::string(what);
  }
  const std::string text = source->second.native ? native_to_utf8(value) : std::string(value);
  return source->second.name + ": " + shown(text) + " " + std::string(what);
}

std::optional<WatchItem> parse_item(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::size_t equals = text.find('=', colon);
  WatchItem item;
  item.product = text.substr(0, colon);
  item.inventory =
      text.substr(colon + 1, equals == std::string::npos ? equals : equals - colon - 1);
  const auto digits = [](const std::string& id) {
    return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
  };
  if (!digits(item.product) || !digits(item.inventory)) return std::nullopt;
  if (equals != std::string::npos) {
    item.name = text.substr(equals + 1);
    if (item.name.empty()) return std::nullopt;
  } else {
    item.name = item.product + ":" + item.inventory;
  }
  return item;
}

}  // namespace fuelcard::watch
