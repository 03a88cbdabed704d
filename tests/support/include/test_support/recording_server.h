// A raw HTTP/1.1 server on 127.0.0.1 at a free port that records every
// request as it came off the wire (the raw bytes, the request line, header
// lines in their order, the body) and answers each from a callback: a built
// answer or raw bytes, optionally after a delay, optionally followed by a
// piece repeated at an interval (a peer that drips). One request per
// connection; the answer says Connection: close. The header order and the
// raw bytes are what it is here for: a parsed header map loses both.
// Also: a listener that never answers and a port that refuses.
//
// Threading: one thread accepts, one thread serves each connection;
// requests(), count() and connections() may be called from any thread. The
// destructor cuts every delay and drip short and joins all threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace fuelcard::test_support {

struct RecordedRequest {
  std::string raw;                        // every byte read, as it came
  std::string request_line;               // "POST /path HTTP/1.1"
  std::vector<std::string> header_lines;  // "Name: value", in wire order
  std::string body;
  std::chrono::steady_clock::time_point arrived;

  std::string method() const { return request_line.substr(0, request_line.find(' ')); }
  std::string target() const {
    const std::size_t first = request_line.find(' ');
    if (first == std::string::npos) return {};
    return request_line.substr(first + 1, request_line.rfind(' ') - first - 1);
  }

  // The value of the first header of that name (ASCII case ignored), leading
  // blanks dropped; nothing when there is none.
  std::optional<std::string> header(std::string_view name) const {
    for (const std::string& line : header_lines) {
      if (line.size() > name.size() && line[name.size()] == ':' &&
          strncasecmp(line.data(), name.data(), name.size()) == 0) {
        const std::size_t value = line.find_first_not_of(' ', name.size() + 1);
        return value == std::string::npos ? std::string() : line.substr(value);
      }
    }
    return std::nullopt;
  }
};

struct Reply {
  int status = 200;
  std::string body{};
  std::chrono::milliseconds delay{0};
  std::vector<std::string> headers{};  // "Name: value" lines after the status line
  // When not empty, sent instead of the built answer, byte for byte.
  std::string raw{};
  // When not empty, sent again every drip_every after the answer, at most
  // drip_limit times, until the peer goes or the server stops.
  std::string drip{};
  std::chrono::milliseconds drip_every{0};
  int drip_limit = 100;

  std::string bytes() const {
    if (!raw.empty()) return raw;
    std::string text = "HTTP/1.1 " + std::to_string(status) + " Answer\r\n";
    bool typed = false;
    for (const std::string& line : headers) {
      text += line + "\r\n";
      typed = typed || strncasecmp(line.c_str(), "content-type:", 13) == 0;
    }
    if (!typed) text += "Content-Type: application/json\r\n";
    return text + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }
};

// A TCP socket on 127.0.0.1 at a free port.
inline int loopback_socket(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  port = 0;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    return fd;
  }
  port = ntohs(address.sin_port);
  return fd;
}

inline std::string loopback_url(int port, std::string_view path) {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

class RecordingServer {
 public:
  using Answer = std::function<Reply(const RecordedRequest&)>;

  explicit RecordingServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = loopback_socket(port_);
    if (listener_ < 0 || port_ == 0 || ::listen(listener_, 64) != 0) {
      port_ = 0;
      return;
    }
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~RecordingServer() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    std::vector<std::thread> connections;
    {
      const std::lock_guard lock(mutex_);
      connections.swap(connections_);
    }
    for (std::thread& t : connections) t.join();
  }

  RecordingServer(const RecordingServer&) = delete;
  RecordingServer& operator=(const RecordingServer&) = delete;

  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url(std::string_view path) const { return loopback_url(port_, path); }

  std::vector<RecordedRequest> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return requests_.size();
  }
  // Connections accepted, whether a request came on them or not.
  std::size_t connections() const {
    const std::lock_guard lock(mutex_);
    return connections_.size();
  }
  RecordedRequest last_request() const {
    const std::lock_guard lock(mutex_);
    return requests_.empty() ? RecordedRequest{} : requests_.back();
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      const std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  // Waits for up to delay; false when the server is stopping.
  bool pause(std::chrono::milliseconds delay) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, delay, [this] { return stopping_; });
  }

  static bool send_all(int fd, std::string_view bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  void serve(int fd) {
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    RecordedRequest request;
    std::string& data = request.raw;
    char buffer[65536];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return finish(fd);
      data.append(buffer, static_cast<std::size_t>(n));
    }
    request.arrived = std::chrono::steady_clock::now();
    std::size_t content_length = 0;
    for (std::size_t at = 0, first = 1; at < head_end; first = 0) {
      const std::size_t end = data.find("\r\n", at);
      std::string line = data.substr(at, end - at);
      at = end + 2;
      if (first) {
        request.request_line = std::move(line);
        continue;
      }
      if (line.size() > 15 && strncasecmp(line.c_str(), "content-length:", 15) == 0) {
        content_length = std::stoul(line.substr(15));
      }
      request.header_lines.push_back(std::move(line));
    }
    while (data.size() < head_end + 4 + content_length) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      data.append(buffer, static_cast<std::size_t>(n));
    }
    request.body = data.substr(head_end + 4);
    const Reply reply = answer_(request);
    {
      const std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    if (!pause(reply.delay) || !send_all(fd, reply.bytes())) return finish(fd);
    for (int dripped = 0; !reply.drip.empty() && dripped < reply.drip_limit &&
                          pause(reply.drip_every) && send_all(fd, reply.drip);
         ++dripped) {
    }
    finish(fd);
  }

  static void finish(int fd) {
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
  }

  Answer answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::vector<std::thread> connections_;
  std::vector<RecordedRequest> requests_;
};

// A listener on 127.0.0.1 that never accepts: connections complete in the
// kernel (up to the backlog) but nothing is ever read or answered. With a
// backlog of 0 and the queue filled, further connects hang.
class SilentListener {
 public:
  explicit SilentListener(int backlog = 16) : fd_(loopback_socket(port_)) {
    if (fd_ >= 0) ::listen(fd_, backlog);
  }
  ~SilentListener() {
    if (fd_ >= 0) ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  std::string url(std::string_view path) const { return loopback_url(port_, path); }

 private:
  int port_ = 0;
  int fd_ = -1;
};

// A loopback port that nothing listens on: bound once to learn a free
// number, then closed, so a connection to it is refused.
inline int refusing_port() {
  int port = 0;
  const int fd = loopback_socket(port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace fuelcard::test_support
