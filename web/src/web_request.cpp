// One synchronous exchange through the request object, step by step.
#include "web/web_request.h"

#include "web/cookies.h"
#include "web/headers.h"

namespace fuelcard {
namespace {

constexpr std::int32_t default_timeout_ms = 15000;
constexpr std::int32_t default_proxy_flag = credentials_for_proxy;

// Enters the calling thread's apartment and, if it did, leaves it on every
// way out.
class ApartmentScope {
 public:
  explicit ApartmentScope(const AutomationPlatform& platform)
      : platform_(platform), entered_(platform.enter_apartment && platform.enter_apartment()) {}
  ~ApartmentScope() {
    if (entered_ && platform_.leave_apartment) platform_.leave_apartment();
  }
  ApartmentScope(const ApartmentScope&) = delete;
  ApartmentScope& operator=(const ApartmentScope&) = delete;

 private:
  const AutomationPlatform& platform_;
  bool entered_;
};

// The low 32 bits of value truncated toward zero; 0 for a value no 64-bit
// integer holds (NaN, infinities, 2^63 and beyond, below -2^63).
std::int32_t truncated_low_32_bits(double value) {
  constexpr double two_to_63 = 9223372036854775808.0;
  if (!(value >= -two_to_63 && value < two_to_63)) return 0;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(value)));
}

std::int32_t timeout_ms(std::int32_t timeout_seconds) {
  if (timeout_seconds < 1) return default_timeout_ms;
  return truncated_low_32_bits(timeout_seconds * 1000.0);
}

std::int32_t status_of(const Variant& status) {
  if (const auto* number = std::get_if<std::int32_t>(&status)) return *number;
  if (const auto* number = std::get_if<double>(&status)) return truncated_low_32_bits(*number);
  return 0;
}

Bytes exchange(WebRequestArgs& args, const AutomationPlatform& platform) {
  const ApartmentScope apartment(platform);
  const char* const method_text = args.method == 1 ? "POST" : "GET";

  ObjectHandle request;
  if (args.request_object) {
    request = *args.request_object;
  } else {
    if (platform.create_object) request = platform.create_object(request_prog_id);
    if (!request) return {};
  }

  if (args.timeout_seconds != -1) {
    const std::int32_t ms = timeout_ms(args.timeout_seconds);
    invoke(request, "SetTimeouts", InvokeKind::method, {ms, ms, ms, ms});
  }
  if (!args.proxy_address.empty()) {
    invoke(request, "SetProxy", InvokeKind::method, {proxy_setting_named, args.proxy_address});
    if (!args.proxy_user.empty()) {
      invoke(request, "SetProxyCredentials", InvokeKind::method,
             {args.proxy_user, args.proxy_password, args.proxy_flag.value_or(default_proxy_flag)});
    }
  }
  invoke(request, "Open", InvokeKind::method, {Text(method_text), args.url, false});
  if (args.no_redirect) {
    invoke(request, "Option", InvokeKind::property_put, {redirect_option, 0});
  }
  // No certificate-error option is written: the object's own checks stay on.
  apply_request_headers(request, args.url, args.extra_headers, args.cookies, args.spoof_client_ip);
  if (!args.post_bytes.empty()) {
    invoke(request, "Send", InvokeKind::method, {args.post_bytes});
  } else {
    invoke(request, "Send", InvokeKind::method, {args.post_text});
  }

  Variant body = invoke(request, "ResponseBody", InvokeKind::property_get);
  Variant headers = invoke(request, "GetallResponseHeaders", InvokeKind::method);
  auto* header_text = std::get_if<Text>(&headers);
  args.response_headers =
      header_text ? replace_text(*header_text, "Set-Cookie", "Set-Cookie", 1, -1, false) : Text();
  args.status_code = status_of(invoke(request, "Status", InvokeKind::property_get));
  collect_response_cookies(args.response_headers, args.response_cookies);
  merge_cookies(args.cookies, args.response_cookies);

  request.reset();  // released before the apartment is left
  auto* body_bytes = std::get_if<Bytes>(&body);
  return body_bytes ? std::move(*body_bytes) : Bytes();
}

}  // namespace

Bytes web_request(WebRequestArgs& args) { return web_request(args, native_platform()); }

Bytes web_request(WebRequestArgs& args, const AutomationPlatform& platform) {
  try {
    return exchange(args, platform);
  } catch (...) {
    // An allocation failure or a throwing platform function; the caller sees a
    // failed exchange.
    return {};
  }
}

}  // namespace fuelcard
