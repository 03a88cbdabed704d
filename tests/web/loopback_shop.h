// The loopback routes served in this test binary, on 127.0.0.1 at a free
// port, for the whole run; plus /cookies/N, which answers with the header
// lines of cookie case N.
//
// Threading: the server answers on its own threads; its record may be read
// from any thread.
#pragma once

#include <string>

#include "cookie_cases.h"
#include "test_support/loopback_routes.h"

namespace fuelcard::web_tests {

inline test_support::Reply shop_reply(const test_support::RecordedRequest& request) {
  const std::string target = request.target();
  if (target.starts_with("/cookies/")) {
    const auto& c = cookie_cases().at(std::stoul(target.substr(9)));
    return test_support::Reply{200, "c", {}, c.header_lines};
  }
  return test_support::loopback_reply(request);
}

inline test_support::RecordingServer& loopback_shop() {
  static test_support::RecordingServer server(shop_reply);
  return server;
}

}  // namespace fuelcard::web_tests
