// A raw HTTP/1.1 connection to 127.0.0.1 for the live page's tests: bytes out
// exactly as written, bytes in as they come, read with a deadline; and the
// pieces of an answer: status, headers, a chunked body undone, and the
// events of an event stream. Raw, because the tests look at what an
// HTTP client library would hide (the stream as it arrives, a client that
// stops reading, oversized request lines).
//
// Threading: each connection belongs to the test that made it.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuelcard::watch::serve_tests {

class RawConnection {
 public:
  // receive_buffer > 0 makes the socket's receive buffer that small (set
  // before connecting, so the window the server sees is small too).
  explicit RawConnection(int port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0)
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawConnection() { close(); }
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool connected() const { return connected_; }

  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads until done(received so far) holds, the peer closes, or `limit`
  // passes; returns whether done held.
  bool read_until(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done(received_)) {
      if (peer_closed_) return false;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd waiting{fd_, POLLIN, 0};
      if (::poll(&waiting, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[16384];
      const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
      if (got <= 0) {
        peer_closed_ = true;
      } else {
        received_.append(buffer, static_cast<std::size_t>(got));
      }
    }
    return true;
  }

  // Reads until the peer closes; true when it did within `limit`.
  bool read_to_close(std::chrono::milliseconds limit) {
    read_until([](const std::string&) { return false; }, limit);
    return peer_closed_;
  }

  const std::string& received() const { return received_; }
  bool peer_closed() const { return peer_closed_; }

  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Ends both directions; a read waiting on another thread returns.
  void shut_down() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool peer_closed_ = false;
  std::string received_;
};

// "GET TARGET HTTP/1.1" with a loopback Host and the given header lines.
inline std::string get_request(int port, const std::string& target,
                               const std::vector<std::string>& headers = {},
                               const std::string& method = "GET") {
  std::string request =
      method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const std::string& header : headers) request += header + "\r\n";
  return request + "\r\n";
}

inline bool has_head(const std::string& received) {
  return received.find("\r\n\r\n") != std::string::npos;
}

inline int status_of(const std::string& received) {
  if (received.size() < 12 || received.compare(0, 5, "HTTP/") != 0) return 0;
  return std::atoi(received.c_str() + 9);
}

// The first header of that name in the head of `received` (letter case ignored).
inline std::optional<std::string> header_of(const std::string& received, std::string_view name) {
  const std::size_t end = received.find("\r\n\r\n");
  std::size_t at = received.find("\r\n");
  while (at != std::string::npos && at < end) {
    const std::size_t line_end = received.find("\r\n", at + 2);
    const std::string line = received.substr(at + 2, line_end - at - 2);
    if (line.size() > name.size() && line[name.size()] == ':' &&
        ::strncasecmp(line.data(), name.data(), name.size()) == 0)
      return line.substr(line.find_first_not_of(' ', name.size() + 1));
    at = line_end;
  }
  return std::nullopt;
}

// The body of a chunked answer, as far as whole chunks have arrived.
inline std::string dechunked(const std::string& received) {
  std::size_t at = received.find("\r\n\r\n");
  if (at == std::string::npos) return {};
  at += 4;
  std::string body;
  while (true) {
    const std::size_t line_end = received.find("\r\n", at);
    if (line_end == std::string::npos) break;
    const std::size_t size = std::stoul(received.substr(at, line_end - at), nullptr, 16);
    if (size == 0 || line_end + 2 + size + 2 > received.size()) break;
    body.append(received, line_end + 2, size);
    at = line_end + 2 + size + 2;
  }
  return body;
}

struct StreamEvent {
  std::string name;  // "" for a comment or a retry
  std::optional<std::uint64_t> id;
  std::string data;
  std::string comment;
  std::optional<long> retry;
};

// The whole events of an event stream's text, in order.
inline std::vector<StreamEvent> stream_events(std::string_view text) {
  std::vector<StreamEvent> events;
  while (true) {
    const std::size_t end = text.find("\n\n");
    if (end == std::string_view::npos) break;
    StreamEvent event;
    std::string_view block = text.substr(0, end + 1);
    while (!block.empty()) {
      const std::size_t line_end = block.find('\n');
      const std::string_view line = block.substr(0, line_end);
      block.remove_prefix(line_end + 1);
      auto value = [&](std::string_view field) { return std::string(line.substr(field.size())); };
      if (line.starts_with("event: "))
        event.name = value("event: ");
      else if (line.starts_with("id: "))
        event.id = std::stoull(value("id: "));
      else if (line.starts_with("data: ")) {
        if (!event.data.empty()) event.data += '\n';
        event.data += line.substr(6);
      }
      else if (line.starts_with(": "))
        event.comment = value(": ");
      else if (line.starts_with("retry: "))
        event.retry = std::stol(value("retry: "));
    }
    events.push_back(std::move(event));
    text.remove_prefix(end + 2);
  }
  return events;
}

// The named events (not comments or retries) of what a connection received.
inline std::vector<StreamEvent> named_events(const std::string& received) {
  std::vector<StreamEvent> named;
  for (StreamEvent& event : stream_events(dechunked(received)))
    if (!event.name.empty()) named.push_back(std::move(event));
  return named;
}

}  // namespace fuelcard::watch::serve_tests
