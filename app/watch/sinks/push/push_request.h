// The HTTP side of one push: the request each kind of target is sent for a
// message, one exchange through web_request on the platform's request object
// (its time-outs and safety checks; redirects are not followed, so no token
// travels to another host), what the answer means, and the retries. Only the
// JSON body carries the shop's text; header lines hold fixed text and the
// checked token.
//
// Threading: plain functions; any thread, each exchange on its own object.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "sinks/push/push_plan.h"
#include "sinks/push/push_target.h"
#include "web/automation.h"

namespace fuelcard::watch {

// A receiver's answer is read only for its status, Retry-After and a few
// words of a refusal; this much of its body is kept.
inline constexpr std::size_t max_push_answer_bytes = 64 * 1024;

// The platform's request objects, keeping at most max_push_answer_bytes of a
// body (body_limited_platform). Made once; shared by every thread.
const AutomationPlatform& push_platform();

struct PushRequest {
  std::string url;      // telegram's holds the bot token: never shown
  std::string headers;  // CR LF header lines
  std::string body;     // JSON, UTF-8
};

// ntfy: POST to the server root, {topic, title, message, priority, tags} and
// Authorization: Bearer with a token. gotify: POST .../message, {title,
// message, priority}, X-Gotify-Key. telegram: POST api/bot<TOKEN>/sendMessage,
// {chat_id, text}. webhook: POST the URL, the check's history-line object
// with every text made safe, plus event and message (a test message: event
// and message alone), and Authorization: Bearer with a token.
PushRequest push_request(const PushTarget& target, const PushMessage& message);

struct PushAnswer {
  int status = 0;  // 0: no answer
  std::string headers;
  std::string body;
};

// One POST through web_request; never throws.
PushAnswer send_push(const PushRequest& request, int timeout_seconds,
                     const AutomationPlatform& platform);

struct PushVerdict {
  enum class Kind { delivered, retry, give_up };
  Kind kind = Kind::give_up;
  // The wait the receiver asked for: Retry-After, or telegram's
  // parameters.retry_after.
  std::optional<std::chrono::seconds> retry_after;
  // "no answer", "HTTP 503", "HTTP 400: Bad Request: chat not found"; the
  // receiver's words made safe, short and with `token` replaced by "***".
  std::string reason;
};

// 2xx delivered; no answer, 429 and 5xx retried; anything else given up.
PushVerdict judge_push_answer(const PushAnswer& answer, std::string_view token,
                              std::chrono::system_clock::time_point now);

inline constexpr int push_retries = 3;
inline constexpr std::chrono::seconds longest_push_retry_wait{600};

// The wait before retry 1, 2, 3: 1 s, 4 s, 16 s scaled by 1 + jitter (jitter
// in [-0.1, 0.1]); the receiver's own wait instead when it asked for one, at
// most 10 minutes.
std::chrono::milliseconds push_retry_wait(int retry, std::optional<std::chrono::seconds> asked,
                                          double jitter);

struct PushDelivery {
  bool delivered = false;
  int attempts = 0;
  std::string reason;  // why the last attempt failed
};

// Sends the message, retrying as judge_push_answer and push_retry_wait say.
// `wait` waits that long and returns false when the retries are to end (the
// sink stops); `jitter` gives a value in [-0.1, 0.1].
PushDelivery deliver_push(const PushTarget& target, const PushMessage& message,
                          const AutomationPlatform& platform,
                          const std::function<bool(std::chrono::milliseconds)>& wait,
                          const std::function<double()>& jitter, int retries = push_retries);

}  // namespace fuelcard::watch
