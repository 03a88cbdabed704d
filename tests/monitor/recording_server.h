// A raw HTTP/1.1 server on 127.0.0.1 at a free port that records every
// request as it came off the wire (request line, header lines in their order,
// body) and answers each from a callback, optionally after a delay. The
// header order is what it is here for: a parsed header map loses it.
//
// Threading: one thread accepts, one thread serves each connection; requests()
// and count() may be called from any thread. The destructor cuts every delay
// short and joins all threads.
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

namespace fuelcard::testing {

struct RecordedRequest {
  std::string request_line;               // "POST /path HTTP/1.1"
  std::vector<std::string> header_lines;  // "Name: value", in wire order
  std::string body;
  std::chrono::steady_clock::time_point arrived;

  // The value of the first header of that name (ASCII case ignored), leading
  // spaces dropped; nothing when there is none.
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

struct CannedAnswer {
  int status = 200;
  std::string body;
  std::chrono::milliseconds delay{0};
};

class RecordingServer {
 public:
  using Answer = std::function<CannedAnswer(const RecordedRequest&)>;

  explicit RecordingServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    port_ = ntohs(address.sin_port);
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

  std::vector<RecordedRequest> requests() const {
    const std::lock_guard lock(mutex_);
    return requests_;
  }
  std::size_t count() const {
    const std::lock_guard lock(mutex_);
    return requests_.size();
  }

 private:
  void accept_loop() {
    for (;;) {
      const int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      const std::lock_guard lock(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string data;
    char buffer[4096];
    std::size_t head_end;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return finish(fd);
      data.append(buffer, static_cast<std::size_t>(n));
    }
    RecordedRequest request;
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
    request.body = data.substr(head_end + 4);
    while (request.body.size() < content_length) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.body.append(buffer, static_cast<std::size_t>(n));
    }
    const CannedAnswer answer = answer_(request);
    {
      std::unique_lock lock(mutex_);
      requests_.push_back(request);
      if (wake_.wait_for(lock, answer.delay, [this] { return stopping_; })) return finish(fd);
    }
    const std::string reply = "HTTP/1.1 " + std::to_string(answer.status) +
                              " Answer\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" +
                              answer.body;
    for (std::size_t sent = 0; sent < reply.size();) {
      const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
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

// A loopback port that nothing listens on: bound once to learn a free
// number, then closed, so a connection to it is refused.
inline int refusing_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), length);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

}  // namespace fuelcard::testing
