// One real HTTP server on 127.0.0.1 at a free port for the whole test
// binary, with the routes the web tests talk to, plus raw sockets for a peer
// that never answers and a port that refuses.
//
// Threading: the server answers on its own threads; last_request() may be
// called from any thread.
#pragma once

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "cookie_cases.h"
#include "web/automation.h"

namespace fuelcard::testing {

// What the server saw of a request to /echo or to the proxy route.
struct SeenRequest {
  std::string method;
  std::string target;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // without httplib's own entries
  std::string header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
      if (same_member_name(key, name)) return value;
    }
    return "<none>";
  }
};

inline std::string base64(std::string_view in) {
  static constexpr char digits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < in.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, in.size() - i);
    std::uint32_t chunk = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      chunk = (chunk << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      out += k <= n ? digits[(chunk >> (18 - 6 * k)) & 63] : '=';
    }
  }
  return out;
}

inline constexpr const char* proxy_user = "monitor";
inline constexpr const char* proxy_password = "s3cret:\xd3\xcd";

class LoopbackServer {
 public:
  LoopbackServer() {
    cookie_cases();  // made first, so it is destroyed after the server's threads are joined
    server_.new_task_queue = [] { return new httplib::ThreadPool(40); };
    const auto echo = [this](const httplib::Request& request, httplib::Response& response) {
      remember(request);
      response.set_header("X-Method", request.method);
      response.set_content(request.body, "application/octet-stream");
    };
    server_.Get("/echo", echo);
    server_.Post("/echo", echo);
    server_.Get(R"(/cookies/(\d+))",
                [](const httplib::Request& request, httplib::Response& response) {
                  const auto& c = cookie_cases().at(std::stoul(request.matches[1]));
                  for (const std::string& line : c.header_lines) {
                    const auto colon = line.find(": ");
                    response.headers.emplace(line.substr(0, colon), line.substr(colon + 2));
                  }
                  response.set_content("c", "text/plain");
                });
    const auto hop = [](const httplib::Request& request, httplib::Response& response) {
      const int left = std::stoi(request.matches[1]);
      if (left > 0) {
        response.set_redirect("/hop/" + std::to_string(left - 1));
      } else {
        response.set_header("X-Final", "yes");
        response.set_content("landed", "text/plain");
      }
    };
    server_.Get(R"(/hop/(\d+))", hop);
    server_.Post(R"(/hop/(\d+))", hop);
    server_.Post("/see-other", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/echo", 303);
    });
    server_.Get("/zero", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string("a\0b\0\0c\xff", 7), "application/octet-stream");
    });
    server_.Get(R"(/status/(\d+))",
                [](const httplib::Request& request, httplib::Response& response) {
                  response.status = std::stoi(request.matches[1]);
                  response.set_content("s", "text/plain");
                });
    // An HTTP proxy: the request line carries the absolute URL.
    const auto proxy = [this](const httplib::Request& request, httplib::Response& response) {
      remember(request);
      const std::string expected =
          "Basic " + base64(std::string(proxy_user) + ":" + proxy_password);
      if (request.get_header_value("Proxy-Authorization") != expected) {
        response.status = 407;
        response.set_header("Proxy-Authenticate", "Basic realm=\"loopback\"");
        response.set_content("auth", "text/plain");
        return;
      }
      response.set_content("proxied " + request.body, "text/plain");
    };
    server_.Get(R"(http://.*)", proxy);
    server_.Post(R"(http://.*)", proxy);

    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~LoopbackServer() {
    server_.stop();
    thread_.join();
  }

  int port() const { return port_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  SeenRequest last_request() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  void remember(const httplib::Request& request) {
    SeenRequest seen{request.method, request.target, request.body, {}};
    for (const auto& [name, value] : request.headers) {
      if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" &&
          name != "LOCAL_PORT") {
        seen.headers.emplace_back(name, value);
      }
    }
    std::lock_guard lock(mutex_);
    last_ = std::move(seen);
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  SeenRequest last_;
};

inline LoopbackServer& loopback_server() {
  static LoopbackServer server;
  return server;
}

// A TCP socket on 127.0.0.1 at a free port: listening (connections complete
// but nothing is ever read or answered) or only bound (connections refused).
class RawSocket {
 public:
  RawSocket(bool listening, int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    if (listening) ::listen(fd_, backlog);
  }
  ~RawSocket() { ::close(fd_); }
  RawSocket(const RawSocket&) = delete;
  RawSocket& operator=(const RawSocket&) = delete;

  int port() const { return port_; }
  int fd() const { return fd_; }
  std::string url(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Accepts one connection on 127.0.0.1, reads one request (headers and a
// Content-Length body), answers it with answer and keeps the raw bytes.
class WireCapture {
 public:
  explicit WireCapture(std::string answer) : listener_(true) {
    thread_ = std::thread([this, answer = std::move(answer)] { serve(answer); });
  }
  ~WireCapture() {
    if (thread_.joinable()) thread_.join();
  }
  std::string url(std::string_view path) const { return listener_.url(path); }
  int port() const { return listener_.port(); }
  // The request bytes; call after the exchange has ended.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void serve(const std::string& answer) {
    const int connection = ::accept(listener_.fd(), nullptr, nullptr);
    if (connection < 0) return;
    char buffer[65536];
    std::size_t wanted = std::string::npos;
    while (request_.size() < wanted) {
      const ssize_t got = ::recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      request_.append(buffer, static_cast<std::size_t>(got));
      const auto end = request_.find("\r\n\r\n");
      if (wanted == std::string::npos && end != std::string::npos) {
        std::size_t length = 0;
        const auto field = request_.find("Content-Length: ");
        if (field != std::string::npos && field < end)
          length = std::stoul(request_.substr(field + 16));
        wanted = end + 4 + length;
      }
    }
    ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
    ::close(connection);
  }

  RawSocket listener_;
  std::string request_;
  std::thread thread_;
};

}  // namespace fuelcard::testing
