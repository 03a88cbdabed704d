// demo-shop: a small shop on 127.0.0.1 that answers the fuel card's
// inventory check, for trying the tool and for tests of it.
//
// A POST to the inventory path with exactly the inventory form gets a JSON
// answer whose "invent" figure changes now and then: it sells down to 0, stays
// out of stock for a few checks and is restocked. Anything else gets an error
// answer without the figure. Options: --port N (0 picks a free port), and
// --delay-ms N (each answer waits that long, for a slow shop). The bound port
// is the first line on stdout.
//
// Threading: the server answers on its pool threads; the stock is guarded by
// one mutex.
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>

#include "monitor/inventory.h"

namespace {

struct Options {
  int port = 18080;
  int delay_ms = 0;
};

bool parse_number(const char* text, int max_value, int& out) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value < 0 || value > max_value) return false;
  out = static_cast<int>(value);
  return true;
}

bool parse_options(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    if (i + 1 >= argc) return false;
    if (std::strcmp(argv[i], "--port") == 0) {
      if (!parse_number(argv[++i], 65535, options.port)) return false;
    } else if (std::strcmp(argv[i], "--delay-ms") == 0) {
      if (!parse_number(argv[++i], 600000, options.delay_ms)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// The stock on the shelf: sold a little now and then, restocked a few checks
// after it ran out.
class Stock {
 public:
  int next() {
    const std::lock_guard lock(mutex_);
    if (units_ == 0) {
      if (++empty_checks_ >= 4) {
        units_ = 20;
        empty_checks_ = 0;
      }
    } else if (random_() % 3 == 0) {
      units_ -= std::min<int>(units_, 1 + static_cast<int>(random_() % 4));
    }
    return units_;
  }

 private:
  std::mutex mutex_;
  std::minstd_rand random_{std::random_device{}()};
  int units_ = 12;
  int empty_checks_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fprintf(stderr, "usage: demo-shop [--port N] [--delay-ms N]\n");
    return 2;
  }

  Stock stock;
  httplib::Server server;
  // Address reuse only: the library's default also shares the port with any
  // other listener on it, which would split the checks between two shops.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const auto delay = std::chrono::milliseconds(options.delay_ms);
  server.Post(std::string(fuelcard::inventory_path), [&](const httplib::Request& request,
                                                         httplib::Response& response) {
    if (request.body != fuelcard::inventory_form) {
      response.status = 400;
      response.set_content(R"({"success":false,"message":"bad request"})", "application/json");
      return;
    }
    response.set_content(R"({"success":true,"invent":)" + std::to_string(stock.next()) +
                             R"(,"productId":1000000000005053})",
                         "application/json;charset=UTF-8");
  });
  server.set_pre_routing_handler([delay](const httplib::Request&, httplib::Response&) {
    std::this_thread::sleep_for(delay);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (!response.body.empty()) return;
    response.set_content(
        "<html><body><h1>" + std::to_string(response.status) + "</h1></body></html>", "text/html");
  });

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "demo-shop: cannot listen on 127.0.0.1:%d\n", options.port);
    return 1;
  }
  std::printf("%d\n", port);
  std::fflush(stdout);
  return server.listen_after_bind() ? 0 : 1;
}
