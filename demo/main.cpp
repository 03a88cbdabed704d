// demo-shop: a small shop on 127.0.0.1 that answers the inventory check, for
// trying the tools and for tests of them.
//
// A POST to the inventory path with a form "productId=DIGITS&inventoryId=DIGITS"
// gets a JSON answer whose "invent" figure changes now and then: each item
// sells down to 0, stays out of stock for a few checks and is restocked.
// Anything else gets an error answer without the figure.
//
// Options and script steps: see usage_text below (demo-shop --help).
//
// Threading: the server answers on its pool threads; the shop's state is
// guarded by one mutex.
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "monitor/inventory.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* usage_text =
    "usage: demo-shop [--port N] [--delay-ms N] [--script STEPS] [--tls CERT KEY]\n"
    "                 [--keep-requests N] [--threads N] [--help]\n"
    "\n"
    "A shop on 127.0.0.1 answering the inventory check: a POST of\n"
    "productId=DIGITS&inventoryId=DIGITS to /exchangecenter/orderCheckInventory.jhtml\n"
    "gets a JSON answer whose \"invent\" figure sells down, stays at 0 a while and\n"
    "is restocked. Anything else gets an error answer without the figure.\n"
    "\n"
    "  --port N           listen on port N (18080); 0 picks a free port. The bound\n"
    "                     port is the first line on stdout.\n"
    "  --delay-ms N       each answer waits N milliseconds\n"
    "  --script STEPS     each item's answers follow the comma-separated steps in\n"
    "                     order, the last one repeating (see below)\n"
    "  --tls CERT KEY     speak HTTPS with this PEM certificate and key\n"
    "  --keep-requests N  /demo/requests keeps the last N requests (100000)\n"
    "  --threads N        answer on N threads (64); a kept connection holds one\n"
    "                     while it is open (up to 5 s idle)\n"
    "\n"
    "Script steps:\n"
    "  TEXT               the figure TEXT (percent-decoded, any bytes)\n"
    "  status=N[+retry=V] an answer with status N (and Retry-After V, decoded)\n"
    "  nofigure           an answer without the figure\n"
    "  body=TEXT          TEXT (decoded) as the whole body\n"
    "  hang               no answer until the client gives up\n"
    "  trickle=MS         the answer one byte every MS milliseconds\n"
    "  reset              the connection closed without an answer\n"
    "  garbage=KB         KB kilobytes of random bytes\n"
    "  hugefigure=KB      a figure of KB kilobytes\n"
    "  flood=MB           the figure 37 first, then filler up to MB megabytes in all\n"
    "                     (with its Content-Length), sent as fast as the client\n"
    "                     takes it and never held whole by the shop\n"
    "  session=TEXT       without the shop's session cookie: an answer without the\n"
    "                     figure that sets one (demo_session); with it: the figure TEXT\n"
    "  close=TEXT         the figure TEXT, then the connection closed\n"
    "\n"
    "Control endpoints:\n"
    "  POST /demo/script       body: STEPS; replaces the script and starts every item\n"
    "                          at its first step again\n"
    "  GET  /demo/requests     the last inventory requests, one line each:\n"
    "                          milliseconds since the shop started, the form\n"
    "  GET  /demo/now          those milliseconds now\n"
    "  GET  /demo/connections  the connections accepted so far\n";

struct Options {
  int port = 18080;
  int delay_ms = 0;
  std::string script;
  std::string certificate;  // with key: HTTPS
  std::string key;
  int keep_requests = 100000;
  int threads = 64;
  bool help = false;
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
    if (std::strcmp(argv[i], "--help") == 0) {
      options.help = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    if (std::strcmp(argv[i], "--tls") == 0) {
      if (i + 2 >= argc) return false;
      options.certificate = argv[++i];
      options.key = argv[++i];
    } else if (std::strcmp(argv[i], "--keep-requests") == 0) {
      if (!parse_number(argv[++i], 100000000, options.keep_requests)) return false;
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      if (!parse_number(argv[++i], 10000, options.threads) || options.threads < 1) return false;
    } else if (std::strcmp(argv[i], "--port") == 0) {
      if (!parse_number(argv[++i], 65535, options.port)) return false;
    } else if (std::strcmp(argv[i], "--delay-ms") == 0) {
      if (!parse_number(argv[++i], 600000, options.delay_ms)) return false;
    } else if (std::strcmp(argv[i], "--script") == 0) {
      options.script = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

// True for "productId=DIGITS&inventoryId=DIGITS".
bool is_inventory_form(const std::string& body) {
  static const std::string product = "productId=", inventory = "&inventoryId=";
  if (body.rfind(product, 0) != 0) return false;
  const std::size_t middle = body.find(inventory);
  if (middle == std::string::npos) return false;
  const auto digits = [](std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  return digits(std::string_view(body).substr(product.size(), middle - product.size())) &&
         digits(std::string_view(body).substr(middle + inventory.size()));
}

std::string percent_decoded(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 &&
        std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(text.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

struct Step {
  enum Kind {
    figure,
    status,
    nofigure,
    body,
    hang,
    trickle,
    reset,
    garbage,
    hugefigure,
    flood,
    session,
    close
  } kind;
  std::string text;  // figure, body or Retry-After value
  int number = 0;    // status, trickle ms, kilobytes, megabytes
};

std::vector<Step> parse_script(std::string_view script) {
  std::vector<Step> steps;
  while (!script.empty()) {
    const std::size_t comma = script.find(',');
    const std::string_view token = script.substr(0, comma);
    script = comma == std::string_view::npos ? std::string_view() : script.substr(comma + 1);
    const auto value_of = [&](std::string_view key) -> std::optional<std::string_view> {
      if (token.substr(0, key.size()) != key) return std::nullopt;
      return token.substr(key.size());
    };
    const auto number = [](std::string_view s) { return std::atoi(std::string(s).c_str()); };
    Step step{Step::figure, {}, 0};
    if (const auto v = value_of("status=")) {
      step.kind = Step::status;
      const std::size_t plus = v->find("+retry=");
      step.number = number(v->substr(0, plus));
      if (plus != std::string_view::npos) step.text = percent_decoded(v->substr(plus + 7));
    } else if (token == "nofigure") {
      step.kind = Step::nofigure;
    } else if (const auto body = value_of("body=")) {
      step.kind = Step::body;
      step.text = percent_decoded(*body);
    } else if (token == "hang") {
      step.kind = Step::hang;
    } else if (const auto ms = value_of("trickle=")) {
      step.kind = Step::trickle;
      step.number = std::max(1, number(*ms));
    } else if (token == "reset") {
      step.kind = Step::reset;
    } else if (const auto kb = value_of("garbage=")) {
      step.kind = Step::garbage;
      step.number = number(*kb);
    } else if (const auto kb = value_of("hugefigure=")) {
      step.kind = Step::hugefigure;
      step.number = number(*kb);
    } else if (const auto mb = value_of("flood=")) {
      step.kind = Step::flood;
      step.number = std::max(1, number(*mb));
    } else if (const auto figure = value_of("session=")) {
      step.kind = Step::session;
      step.text = percent_decoded(*figure);
    } else if (const auto figure = value_of("close=")) {
      step.kind = Step::close;
      step.text = percent_decoded(*figure);
    } else {
      step.text = percent_decoded(token);
    }
    steps.push_back(std::move(step));
  }
  return steps;
}

// The stock on the shelf: sold a little now and then, restocked a few checks
// after it ran out.
class Stock {
 public:
  int next(std::minstd_rand& random) {
    if (units_ == 0) {
      if (++empty_checks_ >= 4) {
        units_ = 20;
        empty_checks_ = 0;
      }
    } else if (random() % 3 == 0) {
      units_ -= std::min<int>(units_, 1 + static_cast<int>(random() % 4));
    }
    return units_;
  }

 private:
  int units_ = 12;
  int empty_checks_ = 0;
};

std::string stock_answer(const std::string& figure) {
  return R"({"success":true,"invent":)" + figure + R"(,"productId":1000000000005053})";
}

// Everything the shop keeps between requests.
class Shop {
 public:
  Shop(const std::string& script, std::size_t keep_requests)
      : steps_(parse_script(script)), keep_requests_(keep_requests) {}

  // The step for this request of this item (a random-stock figure without a script).
  Step next(const std::string& form) {
    const std::lock_guard lock(mutex_);
    // Only the last ones: a shop polled for hours must not grow without end.
    requests_.push_back(std::to_string(since_start().count()) + " " + form + "\n");
    while (requests_.size() > keep_requests_) requests_.pop_front();
    if (steps_.empty()) return {Step::figure, std::to_string(stock_[form].next(random_)), 0};
    std::size_t& position = positions_[form];
    const Step step = steps_[std::min(position, steps_.size() - 1)];
    ++position;
    return step;
  }
  void set_script(const std::string& script) {
    const std::lock_guard lock(mutex_);
    steps_ = parse_script(script);
    positions_.clear();
  }
  std::string requests() {
    const std::lock_guard lock(mutex_);
    std::string text;
    for (const std::string& line : requests_) text += line;
    return text;
  }
  // A new session's id, known to the shop from now on.
  std::string new_session() {
    const std::lock_guard lock(mutex_);
    char id[17];
    std::snprintf(id, sizeof id, "%08x%08x", static_cast<unsigned>(random_()),
                  static_cast<unsigned>(random_()));
    sessions_.insert(id);
    return id;
  }
  bool is_session(const std::string& id) {
    const std::lock_guard lock(mutex_);
    return sessions_.count(id) > 0;
  }
  std::string garbage(std::size_t size) {
    const std::lock_guard lock(mutex_);
    std::string bytes(size, '\0');
    for (auto& byte : bytes) byte = static_cast<char>(random_());
    return bytes;
  }
  static std::chrono::milliseconds since_start() {
    static const Clock::time_point start = Clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  }

 private:
  std::mutex mutex_;
  std::vector<Step> steps_;
  std::map<std::string, std::size_t> positions_;
  std::map<std::string, Stock> stock_;
  std::minstd_rand random_{std::random_device{}()};
  std::deque<std::string> requests_;
  std::size_t keep_requests_;
  std::set<std::string> sessions_;
};

constexpr const char* session_cookie = "demo_session";

// The value of the session cookie the request carries; empty when none.
std::string session_of(const httplib::Request& request) {
  const std::string cookies = request.get_header_value("Cookie");
  const std::string name = std::string(session_cookie) + "=";
  for (std::size_t at = 0; at < cookies.size();) {
    while (at < cookies.size() && (cookies[at] == ' ' || cookies[at] == ';')) ++at;
    const std::size_t end = std::min(cookies.find(';', at), cookies.size());
    if (cookies.compare(at, name.size(), name) == 0) {
      return cookies.substr(at + name.size(), end - at - name.size());
    }
    at = end;
  }
  return {};
}

// The pool the server answers on, counting the connections it is handed:
// the server hands it each accepted connection as one task.
class CountingPool final : public httplib::TaskQueue {
 public:
  CountingPool(std::size_t threads, std::atomic<long>& connections)
      : pool_(threads), connections_(connections) {}
  void enqueue(std::function<void()> task) override {
    ++connections_;
    pool_.enqueue(std::move(task));
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
  std::atomic<long>& connections_;
};

void answer(Shop& shop, const Step& step, const httplib::Request& request,
            httplib::Response& response) {
  constexpr const char* json_type = "application/json;charset=UTF-8";
  switch (step.kind) {
    case Step::figure:
      response.set_content(stock_answer(step.text), json_type);
      return;
    case Step::session:
      if (shop.is_session(session_of(request))) {
        response.set_content(stock_answer(step.text), json_type);
        return;
      }
      response.set_header("Set-Cookie",
                          std::string(session_cookie) + "=" + shop.new_session() + "; Path=/");
      response.set_content(R"({"success":false,"message":"no session"})", json_type);
      return;
    case Step::close:
      response.set_header("Connection", "close");
      response.set_content(stock_answer(step.text), json_type);
      return;
    case Step::status:
      response.status = step.number;
      if (!step.text.empty()) response.set_header("Retry-After", step.text);
      response.set_content("<html><body><h1>" + std::to_string(step.number) + "</h1></body></html>",
                           "text/html");
      return;
    case Step::nofigure:
      response.set_content(R"({"success":true})", json_type);
      return;
    case Step::body:
      response.set_content(step.text, json_type);
      return;
    case Step::garbage:
      response.set_content(shop.garbage(static_cast<std::size_t>(step.number) * 1024),
                           "application/octet-stream");
      return;
    case Step::hugefigure:
      response.set_content(
          stock_answer(std::string(static_cast<std::size_t>(step.number) * 1024, '9')), json_type);
      return;
    case Step::flood: {
      // {"success":true,"invent":37,"filler":"xxx...xxx"}, made piece by piece.
      static const std::string head = R"({"success":true,"invent":37,"filler":")";
      static const std::string tail = R"("})";
      const std::size_t total = static_cast<std::size_t>(step.number) << 20;
      response.set_content_provider(
          total, json_type,
          [total](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
            std::string piece(std::min<std::size_t>(length, 64 << 10), 'x');
            for (std::size_t i = 0; i < piece.size(); ++i) {
              const std::size_t at = offset + i;
              if (at < head.size()) piece[i] = head[at];
              if (at >= total - tail.size()) piece[i] = tail[at - (total - tail.size())];
            }
            return sink.write(piece.data(), piece.size());
          });
      return;
    }
    case Step::hang:
      // Holds the connection until the client is gone.
      response.set_chunked_content_provider("text/plain", [](std::size_t, httplib::DataSink& sink) {
        for (int i = 0; i < 6000 && sink.is_writable(); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
      });
      return;
    case Step::trickle: {
      const std::string body = stock_answer("1");
      const int ms = step.number;
      response.set_content_provider(
          body.size(), json_type,
          [body, ms](std::size_t offset, std::size_t, httplib::DataSink& sink) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms));
            return sink.write(body.data() + offset, 1);
          });
      return;
    }
    case Step::reset:
      response.set_content_provider(
          100, "text/plain", [](std::size_t, std::size_t, httplib::DataSink&) { return false; });
      return;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!parse_options(argc, argv, options)) {
    std::fputs(usage_text, stderr);
    return 2;
  }
  if (options.help) {
    std::fputs(usage_text, stdout);
    return 0;
  }

  Shop shop(options.script, static_cast<std::size_t>(options.keep_requests));
  Shop::since_start();
  std::unique_ptr<httplib::Server> tls_or_plain;
  if (!options.certificate.empty()) {
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
    tls_or_plain =
        std::make_unique<httplib::SSLServer>(options.certificate.c_str(), options.key.c_str());
#else
    std::fprintf(stderr, "demo-shop: built without TLS\n");
    return 1;
#endif
  } else {
    tls_or_plain = std::make_unique<httplib::Server>();
  }
  httplib::Server& server = *tls_or_plain;
  if (!server.is_valid()) {
    std::fprintf(stderr, "demo-shop: cannot use the certificate or key\n");
    return 1;
  }
  std::atomic<long> connections{0};
  // Hanging and trickling answers each hold a thread, and so does each kept connection.
  const auto threads = static_cast<std::size_t>(options.threads);
  server.new_task_queue = [threads, &connections] {
    return new CountingPool(threads, connections);
  };
  // A kept connection serves any number of requests, as a shop's would.
  server.set_keep_alive_max_count(1000000);
  // Address reuse only: the library's default also shares the port with any
  // other listener on it, which would split the checks between two shops.
  server.set_socket_options([](socket_t sock) {
    const int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  const auto delay = std::chrono::milliseconds(options.delay_ms);
  server.Post(std::string(fuelcard::inventory_path), [&](const httplib::Request& request,
                                                         httplib::Response& response) {
    if (!is_inventory_form(request.body)) {
      response.status = 400;
      response.set_content(R"({"success":false,"message":"bad request"})", "application/json");
      return;
    }
    answer(shop, shop.next(request.body), request, response);
  });
  server.Post("/demo/script", [&](const httplib::Request& request, httplib::Response& response) {
    shop.set_script(request.body);
    response.set_content("ok\n", "text/plain");
  });
  server.Get("/demo/requests", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(shop.requests(), "text/plain");
  });
  server.Get("/demo/connections", [&](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::to_string(connections.load()) + "\n", "text/plain");
  });
  server.Get("/demo/now", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::to_string(Shop::since_start().count()) + "\n", "text/plain");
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
