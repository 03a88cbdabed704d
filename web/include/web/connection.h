// The settings of a request object's connection beyond the window's plain
// HTTP: trust (a CA file, or none checked), the proxy (none, the
// environment's, or a named one with its no-proxy list and credentials) and
// a bound on the whole exchange; and their writing onto a request object
// through its by-name members (request_object.h). An object that does not
// know one of them refuses it silently.
//
// Threading: plain values; apply_connection_settings touches only the
// object it is given.
#pragma once

#include <cstdint>
#include <string>

#include "web/automation.h"

namespace fuelcard {

enum class ProxyChoice {
  environment,  // the environment's proxies (http_proxy, https_proxy, all_proxy, no_proxy)
  none,         // straight to the shop
  named,        // proxy_url
};

struct ConnectionSettings {
  std::string
      ca_file;  // PEM certificates trusted instead of the system's store; empty: the system's
  bool insecure = false;  // no certificate check at all
  ProxyChoice proxy = ProxyChoice::environment;
  std::string proxy_url;  // http://HOST:PORT, socks5://HOST:PORT or socks5h://HOST:PORT
  // Hosts reached without the proxy, comma separated (names, domains,
  // addresses, "*"); empty: none for a named proxy, the environment's
  // no_proxy for the environment's.
  std::string no_proxy;
  std::string proxy_user;             // empty: none sent
  std::string proxy_password;         // a secret: never logged or shown
  std::int32_t total_timeout_ms = 0;  // the whole exchange, start to last byte; 0: no such bound
};

// Writes the settings onto request: SetProxy, SetProxyCredentials (for the
// proxy, when a user is given) and the options for certificates, CA file,
// no-proxy list and total time-out. Every setting is written, so a kept
// object takes changed settings too.
void apply_connection_settings(const ObjectHandle& request, const ConnectionSettings& settings);

}  // namespace fuelcard
