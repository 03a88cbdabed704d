// Connection settings written onto a request object by member name.
#include "web/connection.h"

#include "web/request_object.h"

namespace fuelcard {
namespace {

void put_option(const ObjectHandle& request, std::int32_t option, Variant value) {
  invoke(request, "Option", InvokeKind::property_put, {option, std::move(value)});
}

std::int32_t proxy_setting(ProxyChoice choice) {
  switch (choice) {
    case ProxyChoice::environment:
      return proxy_setting_default;
    case ProxyChoice::none:
      return proxy_setting_direct;
    case ProxyChoice::named:
      return proxy_setting_named;
  }
  return proxy_setting_direct;
}

}  // namespace

void apply_connection_settings(const ObjectHandle& request, const ConnectionSettings& settings) {
  if (settings.proxy == ProxyChoice::named) {
    invoke(request, "SetProxy", InvokeKind::method,
           {proxy_setting_named, Text(settings.proxy_url)});
  } else {
    invoke(request, "SetProxy", InvokeKind::method, {proxy_setting(settings.proxy)});
  }
  if (settings.proxy != ProxyChoice::none && !settings.proxy_user.empty()) {
    invoke(request, "SetProxyCredentials", InvokeKind::method,
           {Text(settings.proxy_user), Text(settings.proxy_password), credentials_for_proxy});
  }
  put_option(request, no_proxy_option, Text(settings.no_proxy));
  put_option(request, certificate_errors_option,
             settings.insecure ? ignore_all_certificate_errors : std::int32_t{0});
  put_option(request, ca_file_option, Text(settings.ca_file));
  put_option(request, total_timeout_option, settings.total_timeout_ms);
}

}  // namespace fuelcard
