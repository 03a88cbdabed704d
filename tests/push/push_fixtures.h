// Test helpers shared by the push tests: a target of any kind pointed at a
// loopback receiver.
//
// Threading: belongs to the test that uses it.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "receiver.h"
#include "sinks/push/push_target.h"
#include "sinks/sink.h"
#include "warning_collector.h"

namespace fuelcard::watch::push_tests {

inline constexpr const char* token = "tk_AbC123";
inline constexpr const char* bot_token = "123456:AbC-dEf_123";

// The target `url` names with the receiver's origin put in after "://"
// (telegram's API base URL pointed at the receiver's /tg), its token `secret`
// from the environment, as the settings would parse it.
inline PushTarget target_at(const std::string& origin, const std::string& url_after_origin,
                            PushFields fields = {}, const std::string& secret = token) {
  std::string url = url_after_origin;
  if (url.rfind("tgram://", 0) == 0) {
    fields.api = "http://" + origin + "/tg";
  } else {
    url.insert(url.find("://") + 3, origin);
  }
  const auto environment = [secret](const std::string&) -> std::optional<std::string> {
    if (secret.empty()) return std::nullopt;
    return secret;
  };
  ParsedPushTarget parsed = parse_push_target(url, fields, 1, PushSource::config_file, environment);
  EXPECT_TRUE(parsed.target) << parsed.error;
  return parsed.target.value_or(PushTarget{});
}

inline PushTarget target_at(const PushReceiver& receiver, const std::string& url_after_origin,
                            PushFields fields = {}, const std::string& secret = token) {
  return target_at(receiver.origin(), url_after_origin, std::move(fields), secret);
}

inline PushFields of_kind(std::string kind) {
  PushFields fields;
  fields.kind = std::move(kind);
  return fields;
}

}  // namespace fuelcard::watch::push_tests
