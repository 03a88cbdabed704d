// The demo shop as a child process on a free port of 127.0.0.1, answering by
// script (demo-shop --script), and the inventory requests it has seen.
// DEMO_SHOP_PATH names the program.
//
// Threading: each shop belongs to the test that made it.
#pragma once

#include <httplib.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "child_process.h"

namespace fuelcard::watch_tests {

// The demo shop on a free port, following `script`.
class ScriptedShop {
 public:
  explicit ScriptedShop(const std::string& script)
      : process_(DEMO_SHOP_PATH, {"--port", "0", "--script", script}) {
    process_.wait_for(true,
                      [](const std::string& out) { return out.find('\n') != std::string::npos; });
    port_ = std::atoi(process_.out().c_str());
  }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  // Arrival times (ms since the shop started) of the inventory requests.
  std::vector<long long> request_times() {
    httplib::Client client("127.0.0.1", port_);
    const auto answer = client.Get("/demo/requests");
    std::vector<long long> times;
    if (!answer) return times;
    for (const auto& line : lines_of(answer->body)) times.push_back(std::atoll(line.c_str()));
    return times;
  }
  std::vector<std::string> request_forms() {
    httplib::Client client("127.0.0.1", port_);
    const auto answer = client.Get("/demo/requests");
    std::vector<std::string> forms;
    if (!answer) return forms;
    for (const auto& line : lines_of(answer->body))
      forms.push_back(line.substr(line.find(' ') + 1));
    return forms;
  }

 private:
  ChildProcess process_;
  int port_ = 0;
};

}  // namespace fuelcard::watch_tests
