// Fuzz target: the libcurl request object's reading of an answer. A peer on
// 127.0.0.1 writes the input as the whole answer to every connection and
// closes it; web_request drives the object as the program does, and the
// status, header block, body and cookies it hands back are checked against
// the object's promises.
//
// Input: two parameter bytes, then the answer, 0x00 bytes and all. Byte 0:
// bit 0 talks to the peer directly with redirects off; otherwise the peer is
// also the proxy, so that a redirect to any host comes back to it and nothing
// leaves the machine. Bit 1 sends a POST with a body instead of a GET. Byte 1
// may ask for a repeat (see FuzzInput); then the answer is read as head 0x00
// middle 0x00 tail and is head, middle repeated, tail.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "fuzz_input.h"
#include "text/text.h"
#include "web/web_request.h"

namespace fuelcard::fuzz {
namespace {

// Accepts connections one at a time on its own thread; to each it reads the
// request head, writes the current answer, ends its side and waits briefly
// for the client to close. Stopped and joined when the process exits, so no
// thread outlives the run (the thread sanitizer waits at exit for those).
class AnswerPeer {
 public:
  AnswerPeer() {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    FUZZ_CHECK(listener_ >= 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    FUZZ_CHECK(bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    FUZZ_CHECK(listen(listener_, 16) == 0);
    socklen_t length = sizeof address;
    FUZZ_CHECK(getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~AnswerPeer() {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);  // wakes the accept
    thread_.join();
    close(listener_);
  }
  AnswerPeer(const AnswerPeer&) = delete;
  AnswerPeer& operator=(const AnswerPeer&) = delete;

  int port() const { return port_; }

  void set_answer(std::string answer) {
    const std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
  }

 private:
  void serve() {
    for (;;) {
      const int connection = accept(listener_, nullptr, nullptr);
      if (stopping_) {
        if (connection >= 0) close(connection);
        return;
      }
      if (connection < 0) continue;
      answer_one(connection);
      close(connection);
    }
  }

  void answer_one(int connection) {
    timeval wait{2, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < (1 << 16)) {
      const ssize_t got = recv(connection, buffer, sizeof buffer, 0);
      if (got <= 0) return;
      request.append(buffer, static_cast<std::size_t>(got));
    }
    std::string answer;
    {
      const std::lock_guard lock(mutex_);
      answer = answer_;
    }
    for (std::size_t sent = 0; sent < answer.size();) {
      const ssize_t put =
          send(connection, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (put <= 0) break;
      sent += static_cast<std::size_t>(put);
    }
    shutdown(connection, SHUT_WR);
    // Whatever else comes (a request body) is read, so that closing sends no
    // reset that could cut the answer short; the client closes first.
    wait = {0, 250000};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    while (recv(connection, buffer, sizeof buffer, 0) > 0) {
    }
  }

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::string answer_;
  std::thread thread_;
};

AnswerPeer& peer() {
  [[maybe_unused]] static const bool prepared = [] {
    // The proxy is ours alone, whatever the environment says.
    for (const char* name : {"no_proxy", "NO_PROXY", "http_proxy", "https_proxy", "HTTPS_PROXY",
                             "all_proxy", "ALL_PROXY"}) {
      unsetenv(name);
    }
    init_web_platform();
    return true;
  }();
  static AnswerPeer instance;
  return instance;
}

// Every LF of the block ends a CR LF line end.
bool has_only_crlf_line_ends(std::string_view block) {
  for (std::size_t i = 0; i < block.size(); ++i) {
    if (block[i] == '\n' && (i == 0 || block[i - 1] != '\r')) return false;
  }
  return true;
}

// What the object should give for an answer of one 2xx header block in
// plain CR LF lines.
struct PlainAnswer {
  std::int32_t status = 0;
  std::string block;                // the lines after the status line, and the empty line
  std::optional<std::string> body;  // when the body runs to the close
};

std::optional<PlainAnswer> plain_answer(std::string_view answer) {
  const std::size_t end = answer.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view head = answer.substr(0, end + 2);
  if (head.find('\0') != std::string_view::npos || !has_only_crlf_line_ends(head)) {
    return std::nullopt;
  }
  for (std::size_t i = 0; i + 1 < head.size(); ++i) {
    if (head[i] == '\r' && head[i + 1] != '\n') return std::nullopt;
  }
  // "HTTP/1.x 2dd" and nothing or a blank and a reason after it.
  const std::string_view status_line = head.substr(0, head.find("\r\n"));
  if (!(status_line.starts_with("HTTP/1.1 2") || status_line.starts_with("HTTP/1.0 2")) ||
      status_line.size() < 12 || (status_line.size() > 12 && status_line[12] != ' ')) {
    return std::nullopt;
  }
  PlainAnswer plain;
  for (std::size_t i = 9; i < 12; ++i) {
    if (status_line[i] < '0' || status_line[i] > '9') return std::nullopt;
    plain.status = plain.status * 10 + (status_line[i] - '0');
  }
  plain.block = std::string(head.substr(status_line.size() + 2)) + "\r\n";
  std::string folded(head);
  for (char& c : folded) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (folded.find("content-length") == std::string::npos &&
      folded.find("transfer-encoding") == std::string::npos && plain.status != 204) {
    plain.body = std::string(answer.substr(end + 4));
  }
  return plain;
}

}  // namespace
}  // namespace fuelcard::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuelcard;
  using namespace fuelcard::fuzz;
  AnswerPeer& answers = peer();
  const FuzzInput params(data, std::min<std::size_t>(size, 2), 1);
  const std::size_t answer_at = std::min<std::size_t>(size, 2);
  const std::size_t repeat = params.repeat_count(1);
  std::string answer;
  if (repeat == 1) {
    answer.assign(reinterpret_cast<const char*>(data) + answer_at, size - answer_at);
  } else {
    const FuzzInput parts(data + answer_at, size - answer_at, 4);
    answer = parts.field(0) + repeated(parts.field(1), repeat) + parts.field(2);
  }
  answers.set_answer(answer);

  const Text here = "127.0.0.1:" + std::to_string(answers.port());
  WebRequestArgs args;
  args.timeout_seconds = 5;
  args.cookies = "old=1; kept=2";
  if (params.flag(0)) {
    args.url = "http://" + here + "/exchangecenter/orderCheckInventory.jhtml";
    args.no_redirect = true;
  } else {
    args.url = "http://shop.invalid/exchangecenter/orderCheckInventory.jhtml";
    args.proxy_address = here;
  }
  if (params.flag(1)) {
    args.method = 1;
    args.post_text = "productId=1000000000005053&inventoryId=1000000019150234";
  }
  const Bytes body = web_request(args);
  static const bool verbose = std::getenv("ANSWER_FUZZ_VERBOSE") != nullptr;
  if (verbose) {
    std::fprintf(stderr, "status %d, header block %zu bytes, body %zu bytes, cookies \"%s\"\n",
                 static_cast<int>(args.status_code), args.response_headers.size(), body.size(),
                 args.cookies.c_str());
  }

  // A failed exchange leaves nothing to read; a read status is a real one.
  FUZZ_CHECK(args.status_code == 0 || (args.status_code >= 100 && args.status_code <= 999));
  if (args.status_code == 0) {
    FUZZ_CHECK(body.empty() && args.response_headers.empty());
  } else {
    // The header block is CR LF lines closed by the empty line.
    const std::string_view block = args.response_headers;
    FUZZ_CHECK(block == "\r\n" || block.ends_with("\r\n\r\n"));
    FUZZ_CHECK(has_only_crlf_line_ends(block));
    // A plain single answer comes back line for line, but for the Set-Cookie
    // spelling that web_request rewrites; a body without length runs to the
    // close.
    const auto plain = plain_answer(answer);
    if (plain && args.no_redirect) {
      FUZZ_CHECK(args.status_code == plain->status);
      FUZZ_CHECK(block == replace_text(plain->block, "Set-Cookie", "Set-Cookie", 1, -1, false));
      if (plain->body) FUZZ_CHECK(Bytes(plain->body->begin(), plain->body->end()) == body);
    }
  }
  FUZZ_CHECK(args.response_cookies.empty() || find_text(args.response_headers, "Set-Cookie") != -1);
  return 0;
}
