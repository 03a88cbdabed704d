// Push requests per kind, their exchange, the answer's verdict and retries.
#include "sinks/push/push_request.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "monitor/check.h"
#include "utf8/utf8.h"
#include "web/web_request.h"

namespace fuelcard::watch {
namespace {

using nlohmann::json;

constexpr std::size_t max_reason_characters = 120;

std::string dumped(const json& value) {
  return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

// Every string in the value made safe, in place: the history line carries the
// shop's figure as it came.
void make_texts_safe(json& value) {
  if (value.is_string()) {
    value = utf8::safe(value.get_ref<const std::string&>());
  } else if (value.is_structured()) {
    for (json& element : value) make_texts_safe(element);
  }
}

json webhook_body(const PushMessage& message) {
  json body = json::object();
  if (message.check) {
    json line = json::parse(message.check->json, nullptr, false);
    if (line.is_object()) {
      make_texts_safe(line);
      body = std::move(line);
    }
  }
  body["event"] = message.event;
  body["message"] = message.text;
  return body;
}

std::string replaced_all(std::string text, std::string_view what, std::string_view with) {
  if (what.empty()) return text;
  for (std::size_t at = text.find(what); at != std::string::npos;
       at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// The receiver's own words on a refusal, if its body is JSON that has some.
std::string answer_words(const std::string& body) {
  if (body.empty() || body.size() > max_push_answer_bytes) return {};
  const json value = json::parse(body, nullptr, false);
  if (!value.is_object()) return {};
  for (const char* key : {"description", "error", "errorDescription", "message"}) {
    const auto found = value.find(key);
    if (found != value.end() && found->is_string()) return found->get<std::string>();
  }
  return {};
}

// Telegram's parameters.retry_after, in seconds.
std::optional<std::chrono::seconds> telegram_retry_after(const std::string& body) {
  if (body.empty() || body.size() > max_push_answer_bytes) return std::nullopt;
  const json value = json::parse(body, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  const auto parameters = value.find("parameters");
  if (parameters == value.end() || !parameters->is_object()) return std::nullopt;
  const auto retry_after = parameters->find("retry_after");
  if (retry_after == parameters->end() || !retry_after->is_number_integer()) return std::nullopt;
  const long long seconds = retry_after->get<long long>();
  if (seconds < 0) return std::nullopt;
  return std::chrono::seconds(std::min<long long>(seconds, longest_push_retry_wait.count()));
}

std::string reason_text(std::string text, std::string_view token) {
  return utf8::shorten_to_characters(replaced_all(utf8::safe(text), token, "***"),
                                     max_reason_characters);
}

}  // namespace

const AutomationPlatform& push_platform() {
  static const AutomationPlatform platform = body_limited_platform(max_push_answer_bytes);
  return platform;
}

PushRequest push_request(const PushTarget& target, const PushMessage& message) {
  PushRequest request;
  request.url = target.endpoint;
  // Set here so the default Referer (the URL, with telegram's token in it)
  // is not added.
  std::string referer = target.endpoint;
  json body;
  switch (target.kind) {
    case PushKind::ntfy:
      body = {{"topic", target.topic},       {"title", message.title},
              {"message", message.text},     {"priority", target.priority},
              {"tags", json::array({message.event})}};
      break;
    case PushKind::gotify:
      body = {{"title", message.title}, {"message", message.text}, {"priority", target.priority}};
      break;
    case PushKind::telegram:
      request.url = target.endpoint + "/bot" + target.token + "/sendMessage";
      referer = target.endpoint + "/";
      body = {{"chat_id", target.chat}, {"text", message.title + ": " + message.text}};
      break;
    case PushKind::webhook:
      body = webhook_body(message);
      break;
  }
  request.body = dumped(body);
  request.headers =
      "Content-Type: application/json\r\nAccept: application/json\r\n"
      "User-Agent: fuelcard-watch\r\nReferer: " + referer;
  if (!target.token.empty()) {
    if (target.kind == PushKind::gotify) {
      request.headers += "\r\nX-Gotify-Key: " + target.token;
    } else if (target.kind != PushKind::telegram) {
      request.headers += "\r\nAuthorization: Bearer " + target.token;
    }
  }
  return request;
}

PushAnswer send_push(const PushRequest& request, int timeout_seconds,
                     const AutomationPlatform& platform) {
  WebRequestArgs args;
  args.url = request.url;
  args.method = 1;
  args.extra_headers = request.headers;
  args.post_bytes.assign(request.body.begin(), request.body.end());
  args.no_redirect = true;
  args.timeout_seconds = timeout_seconds;
  const Bytes body = web_request(args, platform);
  return PushAnswer{args.status_code, std::move(args.response_headers),
                    std::string(text_view_of(body).data(), body.size())};
}

PushVerdict judge_push_answer(const PushAnswer& answer, std::string_view token,
                              std::chrono::system_clock::time_point now) {
  using Kind = PushVerdict::Kind;
  const int status = answer.status;
  if (status == 0) return {Kind::retry, std::nullopt, "no answer"};
  if (status >= 200 && status < 300) return {Kind::delivered, std::nullopt, ""};
  std::string reason = "HTTP " + std::to_string(status);
  if (status >= 300 && status < 400) {
    return {Kind::give_up, std::nullopt, reason + " (redirects are not followed)"};
  }
  if (const std::string words = answer_words(answer.body); !words.empty()) {
    reason += ": " + words;
  }
  reason = reason_text(std::move(reason), token);
  if (status != 429 && status < 500) return {Kind::give_up, std::nullopt, reason};
  std::optional<std::chrono::seconds> asked;
  if (const auto value = header_value(answer.headers, "Retry-After")) {
    asked = retry_after_delay(*value, now);
  }
  if (!asked) asked = telegram_retry_after(answer.body);
  return {Kind::retry, asked, reason};
}

std::chrono::milliseconds push_retry_wait(int retry, std::optional<std::chrono::seconds> asked,
                                          double jitter) {
  using std::chrono::milliseconds;
  if (asked) return std::min<milliseconds>(*asked, longest_push_retry_wait);
  long long base = 1000;
  for (int i = 1; i < retry && base < longest_push_retry_wait.count() * 1000; ++i) base *= 4;
  jitter = std::clamp(jitter, -0.1, 0.1);
  const auto scaled = milliseconds(static_cast<long long>(static_cast<double>(base) * (1.0 + jitter)));
  return std::min<milliseconds>(scaled, longest_push_retry_wait);
}

PushDelivery deliver_push(const PushTarget& target, const PushMessage& message,
                          const AutomationPlatform& platform,
                          const std::function<bool(std::chrono::milliseconds)>& wait,
                          const std::function<double()>& jitter, int retries) {
  const PushRequest request = push_request(target, message);
  PushDelivery delivery;
  for (;;) {
    ++delivery.attempts;
    const PushVerdict verdict =
        judge_push_answer(send_push(request, target.timeout_seconds, platform), target.token,
                          std::chrono::system_clock::now());
    if (verdict.kind == PushVerdict::Kind::delivered) {
      delivery.delivered = true;
      delivery.reason.clear();
      return delivery;
    }
    delivery.reason = verdict.reason;
    if (verdict.kind == PushVerdict::Kind::give_up || delivery.attempts > retries) return delivery;
    const double scale = jitter ? jitter() : 0.0;
    if (!wait(push_retry_wait(delivery.attempts, verdict.retry_after, scale))) {
      delivery.reason += ", and the watcher stopped before the next attempt";
      return delivery;
    }
  }
}

}  // namespace fuelcard::watch
