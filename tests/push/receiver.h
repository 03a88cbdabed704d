// Test helper: the push-receiver program (PUSH_RECEIVER_PATH) on a free port
// of 127.0.0.1, answering by its script, and the requests it recorded.
//
// Threading: a receiver belongs to the test that made it; its requests are
// read over HTTP, so any thread may ask.
#pragma once

#include <httplib.h>
#include <strings.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "child_process.h"

namespace fuelcard::watch::push_tests {

struct ReceivedRequest {
  std::string method;
  std::string path;  // with the query
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of the header, its name in any letter case.
  std::optional<std::string> header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
      if (key.size() == name.size() && strncasecmp(key.c_str(), name.data(), name.size()) == 0) {
        return value;
      }
    }
    return std::nullopt;
  }
  // Every header name, in lower case.
  std::set<std::string> header_names() const {
    std::set<std::string> names;
    for (const auto& entry : headers) {
      std::string name = entry.first;
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      names.insert(name);
    }
    return names;
  }
  nlohmann::json json_body() const { return nlohmann::json::parse(body, nullptr, false); }
};

class PushReceiver {
 public:
  explicit PushReceiver(const std::string& script = "200")
      : process_(PUSH_RECEIVER_PATH, {"--script", script}) {
    process_.wait_for(true, [](const std::string& out) { return out.find('\n') != std::string::npos; });
    port_ = std::atoi(process_.out().c_str());
  }

  int port() const { return port_; }
  // "127.0.0.1:PORT"
  std::string origin() const { return "127.0.0.1:" + std::to_string(port_); }

  // The requests so far, once there are at least `count` (waiting up to 30 s).
  std::vector<ReceivedRequest> requests(std::size_t count = 0) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(40, 0);
    const auto answer = client.Get(("/receiver/requests?count=" + std::to_string(count)).c_str());
    std::vector<ReceivedRequest> requests;
    if (!answer) return requests;
    for (const auto& entry : nlohmann::json::parse(answer->body, nullptr, false)) {
      ReceivedRequest request;
      request.method = entry.at("method").get<std::string>();
      request.path = entry.at("path").get<std::string>();
      request.body = entry.at("body").get<std::string>();
      for (const auto& header : entry.at("headers")) {
        request.headers.emplace_back(header.at(0).get<std::string>(), header.at(1).get<std::string>());
      }
      requests.push_back(std::move(request));
    }
    return requests;
  }

  // Ends every request held by a "hang" step.
  void release() const {
    httplib::Client client("127.0.0.1", port_);
    client.Post("/receiver/release", "", "text/plain");
  }

 private:
  watch_tests::ChildProcess process_;
  int port_ = 0;
};

}  // namespace fuelcard::watch::push_tests
