// From settings to CheckOptions, with the files they name.
#include "engine/reach.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include <filesystem>

#include "platform/platform.h"

namespace fuelcard::watch {
namespace {

#ifdef _WIN32
constexpr bool windows = true;
#else
constexpr bool windows = false;
#endif

bool starts_with_scheme(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (std::size_t i = 0; i < scheme.size(); ++i) {
    const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
    if (c != scheme[i]) return false;
  }
  return true;
}

// Why the proxy URL cannot be used; empty when it can.
std::string proxy_problem(std::string_view url) {
  const bool socks = starts_with_scheme(url, "socks5://") || starts_with_scheme(url, "socks5h://");
  if (socks && windows) {
    return "--proxy: the Windows build reaches a shop through an HTTP proxy only (no SOCKS)";
  }
  if (!socks && !starts_with_scheme(url, "http://")) {
    return "--proxy: must be http://HOST:PORT, socks5://HOST:PORT or socks5h://HOST:PORT, or "
           "\"\" (got " +
           shown_proxy(url) + ")";
  }
  const std::string_view rest = url.substr(url.find("://") + 3);
  const std::string_view authority = rest.substr(0, rest.find('/'));
  if (authority.find('@') != std::string_view::npos) {
    // A password on the command line is seen by every user of the machine.
    return "--proxy: " + shown_proxy(url) +
           ": give the user with --proxy-user and the password with --proxy-password-file";
  }
  if (authority.empty()) return "--proxy: names no host";
  return {};
}

// Paths are kept in the system's form.
std::filesystem::path native_path(const std::string& path) { return std::filesystem::path(path); }

// The password in the file (its first line); the problem in `error`.
std::optional<std::string> read_password_file(const std::string& path, std::string& error) {
#ifndef _WIN32
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    error = "--proxy-password-file: " + path + " cannot be read";
    return std::nullopt;
  }
  if ((info.st_mode & 077) != 0) {
    error = "--proxy-password-file: " + path +
            " may be read by others; make it the owner's alone (chmod 600)";
    return std::nullopt;
  }
#endif
  SmallFile file = read_small_file(path, 4096);
  if (file.status != SmallFile::Status::read) {
    error = "--proxy-password-file: " + path + " cannot be read";
    return std::nullopt;
  }
  std::string& text = file.bytes;
  text.erase(std::min(text.find_first_of("\r\n"), text.size()));
  return text;
}

// The item's connection settings; the problem in `error`.
ConnectionSettings connection_of(const WatchSettings& settings, const Variable& variable,
                                 std::string& error) {
  ConnectionSettings connection;
  if (!settings.ca_file.empty() && windows) {
    error = "--cacert: the Windows build trusts the system's certificate store only";
    return connection;
  }
  if (!settings.no_proxy.empty() && windows) {
    error = "--noproxy: the Windows build cannot take a no-proxy list";
    return connection;
  }
  connection.ca_file = settings.ca_file;
  connection.insecure = settings.insecure;
  if (settings.sources.contains("proxy")) {
    connection.proxy = settings.proxy.empty() ? ProxyChoice::none : ProxyChoice::named;
    connection.proxy_url = settings.proxy;
    if (!settings.proxy.empty()) error = proxy_problem(settings.proxy);
    if (!error.empty()) return connection;
  }
  connection.no_proxy = settings.no_proxy;
  connection.proxy_user = settings.proxy_user;
  if (!settings.proxy_user.empty()) {
    if (!settings.proxy_password_file.empty()) {
      connection.proxy_password =
          read_password_file(settings.proxy_password_file, error).value_or("");
    } else if (auto password = variable("FUELCARD_PROXY_PASSWORD")) {
      connection.proxy_password = *password;
    }
  }
  return connection;
}

std::string item_names(const std::vector<std::string>& names) {
  std::string text;
  for (const auto& name : names) text += (text.empty() ? "" : ", ") + name;
  return text;
}

}  // namespace

CheckOptions plain_check_options(const WatchSettings& settings) {
  CheckOptions options;
  options.shop =
      parse_shop_address(settings.host).value_or(ShopAddress{Scheme::http, settings.host});
  options.timeout_seconds = settings.timeout_seconds;
  // --timeout bounds the whole check, not each phase of it.
  options.total_limit = std::chrono::seconds(settings.timeout_seconds);
  options.extra_headers.assign(settings.headers.begin(), settings.headers.end());
  options.fresh_connection = settings.fresh_connection;
  return options;
}

ReachPlan plan_reach(const WatchSettings& settings, const Variable& variable, std::int64_t now) {
  ReachPlan plan;
  std::vector<std::string> insecure_items;
  for (std::size_t i = 0; i < settings.items.size(); ++i) {
    const WatchSettings& own = settings_for_item(settings, i);
    ItemReach reach;
    reach.options = plain_check_options(own);
    reach.options.connection = connection_of(own, variable, plan.error);
    if (!plan.error.empty()) return plan;
    if (!own.cookie_file.empty()) {
      const auto file = read_cookie_file(native_path(own.cookie_file));
      if (!file) {
        plan.error = "--cookie: " + own.cookie_file + " cannot be read";
        return plan;
      }
      reach.start_cookies = shop_cookies(file->cookies, reach.options.shop, now);
    }
    reach.jar = own.cookie_jar;
    if (own.insecure) insecure_items.push_back(settings.items[i].name);
    plan.items.push_back(std::move(reach));
  }
  if (!insecure_items.empty()) {
    plan.warnings.push_back("--insecure: the shop's certificate is not checked for " +
                            item_names(insecure_items));
  }
  return plan;
}

ReachPlan start_reach(const WatchSettings& settings,
                      const std::function<void(std::string_view)>& warn) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ReachPlan plan = plan_reach(settings, native_environment, now);
  // Read once; the hooks inherit the environment and must not see it.
#ifdef _WIN32
  _putenv_s("FUELCARD_PROXY_PASSWORD", "");
#else
  ::unsetenv("FUELCARD_PROXY_PASSWORD");
#endif
  if (!plan.error.empty()) return plan;
  for (const auto& warning : plan.warnings) warn(warning);
  // A kept connection per item, and the files the watcher writes besides.
  if (auto warning = raise_open_files(settings.items.size() + 64); !warning.empty()) warn(warning);
  return plan;
}

std::string shown_proxy(std::string_view url) {
  const std::size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const std::size_t start = scheme_end + 3;
  const std::size_t at = url.find('@', start);
  const std::size_t slash = url.find('/', start);
  if (at == std::string_view::npos || (slash != std::string_view::npos && slash < at)) {
    return std::string(url);
  }
  const std::size_t colon = url.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(url);
  return std::string(url.substr(0, colon + 1)) + "***" + std::string(url.substr(at));
}

bool write_jar(const std::string& jar, const std::vector<ItemReach>& reach,
               const std::vector<Text>& cookies) {
  std::vector<FileCookie> written;
  for (std::size_t i = 0; i < reach.size() && i < cookies.size(); ++i) {
    if (reach[i].jar != jar) continue;
    ItemSession session;
    session.cookies = cookies[i];
    for (auto& cookie : jar_cookies(session, reach[i].options.shop)) {
      // Items of one shop share the jar: the first item's cookie of a name is kept.
      const bool known = std::any_of(written.begin(), written.end(), [&](const FileCookie& c) {
        return c.domain == cookie.domain && c.path == cookie.path && c.name == cookie.name;
      });
      if (!known) written.push_back(std::move(cookie));
    }
  }
  return write_cookie_file(native_path(jar), written);
}

}  // namespace fuelcard::watch
