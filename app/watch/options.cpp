// Command line (CLI11) and config file (toml++) of the watcher.
#include "options.h"

#include <toml++/toml.h>
#include <CLI/CLI.hpp>
#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "monitor/inventory.h"

namespace fuelcard::watch {
namespace {

constexpr std::string_view fuel_card_name = "油卡";

// A setting's value is wrong: the reason, without the setting's name.
struct BadValue {
  std::string reason;
};

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// A decimal integer in [low, high].
std::optional<long long> integer_in(std::string_view text, long long low, long long high) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value < low || value > high) {
    return std::nullopt;
  }
  return value;
}

// Seconds with optional decimals ("0.2", "86400", "1.5"), not in the locale's
// number format: a config file means the same everywhere.
std::optional<double> plain_decimal(std::string_view text) {
  std::size_t dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);
  if (!all_digits(whole) || (dot != std::string_view::npos && !all_digits(fraction))) {
    return std::nullopt;
  }
  double value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<BadValue> set_period(double seconds, WatchSettings& settings) {
  if (!(seconds >= 0.2 && seconds <= 86400)) {
    return BadValue{"must be from 0.2 to 86400 seconds"};
  }
  settings.period = std::chrono::milliseconds(std::llround(seconds * 1000));
  return std::nullopt;
}

std::optional<BadValue> set_timeout(long long seconds, WatchSettings& settings) {
  if (seconds < 1 || seconds > 3600) return BadValue{"must be whole seconds from 1 to 3600"};
  settings.timeout_seconds = static_cast<int>(seconds);
  return std::nullopt;
}

std::optional<BadValue> set_format(std::string_view format, WatchSettings& settings) {
  if (format == "text") {
    settings.format = OutputFormat::text;
  } else if (format == "jsonl") {
    settings.format = OutputFormat::jsonl;
  } else {
    return BadValue{"must be text or jsonl"};
  }
  return std::nullopt;
}

std::optional<BadValue> set_host(std::string_view host, std::string& out) {
  if (!is_plain_host(host)) return BadValue{"must be a plain host or host:port"};
  out = std::string(host);
  return std::nullopt;
}

std::optional<BadValue> set_path(std::string_view path, std::string& out, const char* what) {
  if (path.empty() || path.find('\0') != std::string_view::npos) {
    return BadValue{std::string("must be a ") + what};
  }
  out = std::string(path);
  return std::nullopt;
}

std::string quote(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Reads the config file into `settings`; an error line (without the program
// name) when it is unreadable or a setting is wrong.
std::optional<std::string> read_config(const std::string& path, WatchSettings& settings,
                                       std::optional<std::string>& host) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return path + ": cannot be read";
  std::ostringstream contents;
  contents << file.rdbuf();
  toml::table table;
  try {
    table = toml::parse(contents.str(), path);
  } catch (const toml::parse_error& error) {
    return path + ":" + std::to_string(error.source().begin.line) + ":" +
           std::to_string(error.source().begin.column) + ": " + std::string(error.description());
  }
  const auto at = [&](const toml::node& node, std::string_view setting, const std::string& why) {
    return path + ":" + std::to_string(node.source().begin.line) + ": " + std::string(setting) +
           ": " + why;
  };
  for (const auto& [key, node] : table) {
    const std::string_view name = key.str();
    std::optional<BadValue> bad;
    if (name == "host") {
      if (const auto* text = node.as_string()) {
        std::string value;
        bad = set_host(text->get(), value);
        if (!bad) host = value;
      } else {
        bad = BadValue{"must be a string"};
      }
    } else if (name == "period") {
      if (const auto* number = node.as_floating_point()) {
        bad = set_period(number->get(), settings);
      } else if (const auto* integer = node.as_integer()) {
        bad = set_period(static_cast<double>(integer->get()), settings);
      } else {
        bad = BadValue{"must be a number of seconds"};
      }
    } else if (name == "timeout") {
      const auto* integer = node.as_integer();
      bad = integer ? set_timeout(integer->get(), settings)
                    : BadValue{"must be whole seconds from 1 to 3600"};
    } else if (name == "format") {
      const auto* text = node.as_string();
      bad = text ? set_format(text->get(), settings) : BadValue{"must be text or jsonl"};
    } else if (name == "history") {
      const auto* text = node.as_string();
      bad = text ? set_path(text->get(), settings.history, "file name")
                 : BadValue{"must be a file name"};
    } else if (name == "on_change") {
      const auto* text = node.as_string();
      bad = text ? set_path(text->get(), settings.on_change, "program")
                 : BadValue{"must be a program"};
    } else if (name == "notify") {
      if (const auto* flag = node.as_boolean()) {
        settings.notify = flag->get();
      } else {
        bad = BadValue{"must be true or false"};
      }
    } else if (name == "item") {
      const auto* items = node.as_array();
      if (items == nullptr || !items->is_array_of_tables()) {
        bad = BadValue{"must be [[item]] tables"};
      } else {
        settings.items.clear();
        for (const auto& entry : *items) {
          WatchItem item;
          for (const auto& [item_key, value] : *entry.as_table()) {
            const std::string_view field = item_key.str();
            std::string* id = field == "product"     ? &item.product
                              : field == "inventory" ? &item.inventory
                                                     : nullptr;
            if (id != nullptr) {
              if (const auto* text = value.as_string(); text && all_digits(text->get())) {
                *id = text->get();
              } else if (const auto* integer = value.as_integer(); integer && integer->get() >= 0) {
                *id = std::to_string(integer->get());
              } else {
                return at(value, "item." + std::string(field), "must be decimal digits");
              }
            } else if (field == "name") {
              const auto* text = value.as_string();
              if (text == nullptr || text->get().empty()) {
                return at(value, "item.name", "must be a non-empty string");
              }
              item.name = text->get();
            } else {
              return at(value, "item." + std::string(field), "is not a setting of an item");
            }
          }
          if (item.product.empty() || item.inventory.empty()) {
            return at(entry, "item", "needs both product and inventory");
          }
          if (item.name.empty()) item.name = item.product + ":" + item.inventory;
          settings.items.push_back(std::move(item));
        }
      }
    } else {
      return at(node, name, "is not a setting");
    }
    if (bad) return at(node, name, bad->reason);
  }
  return std::nullopt;
}

ParsedCommandLine failure(const std::string& line) {
  ParsedCommandLine parsed;
  parsed.exit_code = 2;
  parsed.message = "fuelcard-watch: " + line + "\n";
  return parsed;
}

}  // namespace

std::optional<WatchItem> parse_item(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos) return std::nullopt;
  const std::size_t equals = text.find('=', colon);
  WatchItem item;
  item.product = text.substr(0, colon);
  item.inventory =
      text.substr(colon + 1, equals == std::string::npos ? equals : equals - colon - 1);
  if (!all_digits(item.product) || !all_digits(item.inventory)) return std::nullopt;
  if (equals != std::string::npos) {
    item.name = text.substr(equals + 1);
    if (item.name.empty()) return std::nullopt;
  } else {
    item.name = item.product + ":" + item.inventory;
  }
  return item;
}

ParsedCommandLine parse_command_line(const std::vector<std::string>& args,
                                     const std::optional<std::string>& environment_host,
                                     const std::string& version) {
  CLI::App app{"Watches the stock of items in the shop and tells when it changes.",
               "fuelcard-watch"};
  app.footer(
      "Exit codes: 0 --until-in-stock met, or --count done with every item's last check\n"
      "answered; 3 --count ran out before --until-in-stock was met; 4 --count ran out and an\n"
      "item's last check failed (no answer, HTTP error, no figure); 2 bad option, config\n"
      "file or --on-change program; 1 a history write or stdout failed, or another fatal\n"
      "error; after SIGHUP, SIGINT or SIGTERM the watcher ends by that signal (a shell\n"
      "reads 129, 130, 143).\n"
      "Charts: fuelcard-watch chart FILE... --output stock.png draws history files.");
  std::string host, period, timeout, format, history, until, count, on_change, max_in_flight,
      max_backoff, config;
  std::vector<std::string> items;
  bool every = false, notify = false, quiet = false;
  app.add_option("--host", host, "shop host[:port] (default: config, FUELCARD_SHOP_HOST, built-in)")
      ->type_name("HOST[:PORT]");
  app.add_option("--item", items, "item to watch, repeatable (default: the fuel card)")
      ->type_name("PRODUCT:INVENTORY[=NAME]");
  app.add_option("--config", config, "TOML file with the same settings")->type_name("FILE");
  app.add_option("--period", period, "seconds between two checks of an item, 0.2 to 86400 (1)")
      ->type_name("SECONDS");
  app.add_option("--timeout", timeout, "request time-out, whole seconds 1 to 3600 (15)")
      ->type_name("SECONDS");
  app.add_option("--max-backoff", max_backoff,
                 "longest wait after failures, seconds 1 to 3600 (60)")
      ->type_name("SECONDS");
  app.add_flag("--every", every, "print every check, not only changes");
  app.add_option("--format", format, "output on stdout: text or jsonl (text)")
      ->type_name("text|jsonl");
  app.add_option("--history", history, "append each change as a JSON line to FILE")
      ->type_name("FILE");
  auto* until_option =
      app.add_option("--until-in-stock", until, "exit 0 once an item's stock is at least N (1)")
          ->expected(0, 1)
          ->type_name("[=N]");
  app.add_option("--count", count, "stop after N checks of each item")->type_name("N");
  app.add_option("--on-change", on_change, "run PROGRAM ITEM FIGURE PREVIOUS OUTCOME on a change")
      ->type_name("PROGRAM");
  app.add_flag("--notify", notify, "a desktop notification on each change");
  app.add_option("--max-in-flight", max_in_flight,
                 "at most N exchanges at once (the number of items, 16 to 256)")
      ->type_name("N");
  app.add_flag("--quiet", quiet,
               "no status line, back-off notices or summary (failures still show)");
  app.set_version_flag("--version", version);

  std::vector<const char*> argv;
  for (const auto& arg : args) argv.push_back(arg.c_str());
  try {
    app.parse(static_cast<int>(argv.size()), argv.data());
  } catch (const CLI::CallForHelp&) {
    ParsedCommandLine parsed;
    parsed.message = app.help();
    parsed.message_to_stdout = true;
    return parsed;
  } catch (const CLI::CallForVersion&) {
    ParsedCommandLine parsed;
    parsed.message = version + "\n";
    parsed.message_to_stdout = true;
    return parsed;
  } catch (const CLI::ParseError& error) {
    return failure(std::string(error.what()) + " (see --help)");
  }

  WatchSettings settings;
  std::optional<std::string> config_host;
  if (!config.empty()) {
    if (const auto error = read_config(config, settings, config_host)) return failure(*error);
  }
  const auto given = [&](const char* name) { return app.count(name) > 0; };
  const auto bad = [](const char* option, const std::string& value, const std::string& reason) {
    return failure(std::string(option) + ": " + reason + " (got " + quote(value) + ")");
  };

  if (given("--host")) {
    if (const auto error = set_host(host, settings.host)) return bad("--host", host, error->reason);
  } else if (config_host) {
    settings.host = *config_host;
  } else if (environment_host) {
    if (const auto error = set_host(*environment_host, settings.host)) {
      return bad("FUELCARD_SHOP_HOST", *environment_host, error->reason);
    }
  } else {
    settings.host = std::string(built_in_shop_host());
  }
  if (given("--item")) {
    settings.items.clear();
    for (const auto& text : items) {
      const auto item = parse_item(text);
      if (!item) {
        return bad("--item", text, "must be PRODUCT:INVENTORY[=NAME] with decimal ids");
      }
      settings.items.push_back(*item);
    }
  }
  if (settings.items.empty()) {
    settings.items.push_back({std::string(fuel_card_product_id),
                              std::string(fuel_card_inventory_id), std::string(fuel_card_name)});
  }
  if (given("--period")) {
    const auto seconds = plain_decimal(period);
    if (!seconds) return bad("--period", period, "must be from 0.2 to 86400 seconds");
    if (const auto error = set_period(*seconds, settings)) {
      return bad("--period", period, error->reason);
    }
  }
  if (given("--timeout")) {
    const auto seconds = integer_in(timeout, 1, 3600);
    if (!seconds) return bad("--timeout", timeout, "must be whole seconds from 1 to 3600");
    settings.timeout_seconds = static_cast<int>(*seconds);
  }
  if (given("--max-backoff")) {
    const auto seconds = plain_decimal(max_backoff);
    if (!seconds || !(*seconds >= 1 && *seconds <= 3600)) {
      return bad("--max-backoff", max_backoff, "must be from 1 to 3600 seconds");
    }
    settings.max_backoff = std::chrono::milliseconds(std::llround(*seconds * 1000));
  }
  if (given("--format")) {
    if (const auto error = set_format(format, settings)) {
      return bad("--format", format, error->reason);
    }
  }
  if (given("--history")) {
    if (const auto error = set_path(history, settings.history, "file name")) {
      return bad("--history", history, error->reason);
    }
  }
  if (given("--on-change")) {
    if (const auto error = set_path(on_change, settings.on_change, "program")) {
      return bad("--on-change", on_change, error->reason);
    }
  }
  if (until_option->count() > 0) {
    const auto n = until.empty() ? std::optional<long long>(1)
                                 : integer_in(until, 0, std::numeric_limits<long long>::max());
    if (!n) return bad("--until-in-stock", until, "must be a whole number of at least 0");
    settings.until_in_stock = n;
  }
  if (given("--count")) {
    const auto n = integer_in(count, 1, std::numeric_limits<long long>::max());
    if (!n) return bad("--count", count, "must be a whole number of at least 1");
    settings.count = n;
  }
  if (given("--max-in-flight")) {
    const auto n = integer_in(max_in_flight, 1, 1024);
    if (!n) return bad("--max-in-flight", max_in_flight, "must be a whole number from 1 to 1024");
    settings.max_in_flight = static_cast<int>(*n);
  } else {
    settings.max_in_flight =
        static_cast<int>(std::clamp<std::size_t>(settings.items.size(), 16, 256));
  }
  settings.every = every;
  settings.notify = settings.notify || notify;
  settings.quiet = quiet;
  ParsedCommandLine parsed;
  parsed.settings = std::move(settings);
  return parsed;
}

}  // namespace fuelcard::watch
