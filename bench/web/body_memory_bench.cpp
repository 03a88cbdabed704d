// Peak memory of one exchange with a large body, above the process's base,
// as a multiple of the body: web_request alone, and query_inventory (what a
// poll of the window runs), next to a bare libcurl transfer into a buffer
// reserved once (one copy of the body, the least any client can hold) in the
// same run. The shop answers with and without a Content-Length.
//
// The shop is a child process forked before anything else, so its copy of
// the answer never counts, and each exchange runs in a fresh child of its
// own. Peaks are the kernel's high-water mark of resident memory, reset
// before each exchange.
//
// Usage: body_memory_bench [megabytes]   (default 100)
#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "monitor/inventory.h"
#include "web/web_request.h"

namespace {

using fuelcard::Bytes;
using fuelcard::Text;

// "VmRSS" or "VmHWM" of this process, in bytes.
long long status_bytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atoll(line.c_str() + line.find(':') + 1) * 1024;
  }
  return -1;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Serves each connection one answer from a buffer made once: /length with a
// Content-Length, anything else chunked. Runs until killed.
[[noreturn]] void serve(int listener, std::size_t body_size) {
  const std::string body(body_size, 'x');
  std::string chunked;
  constexpr std::size_t piece = 1 << 20;
  for (std::size_t at = 0; at < body.size(); at += piece) {
    const std::size_t n = std::min(piece, body.size() - at);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
    chunked.append(size_line).append(body, at, n).append("\r\n");
  }
  chunked.append("0\r\n\r\n");
  const std::string with_length =
      "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked;
  for (;;) {
    const int fd = ::accept(listener, nullptr, nullptr);
    if (fd < 0) continue;
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
    const std::string& answer =
        request.find(" /length") != std::string::npos ? with_length : chunked;
    for (std::size_t sent = 0; sent < answer.size();) {
      const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
    ::close(fd);
  }
}

std::size_t append_to(char* data, std::size_t size, std::size_t count, void* user) {
  auto& body = *static_cast<Bytes*>(user);
  body.insert(body.end(), data, data + size * count);
  return size * count;
}

// A bare libcurl GET into a buffer reserved for the whole body at once.
std::size_t bare_curl(const std::string& url, std::size_t body_size) {
  Bytes body;
  body.reserve(body_size);
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &append_to);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  curl_easy_perform(easy);
  curl_easy_cleanup(easy);
  return body.size();
}

std::size_t one_web_request(const std::string& url) {
  fuelcard::WebRequestArgs args;
  args.url = url;
  return web_request(args).size();
}

Text last_line;
void keep_line(const Text& line) { last_line = line; }

// Runs the exchange in a child of this process, so that every measurement
// starts from the same allocator state, and returns its peak above the base.
template <typename Exchange>
double peak_ratio(std::size_t body_size, Exchange exchange) {
  int result[2];
  if (::pipe(result) != 0) return -1;
  const pid_t child = ::fork();
  if (child == 0) {
    reset_peak();
    const long long base = status_bytes("VmRSS");
    exchange();
    const double ratio =
        static_cast<double>(status_bytes("VmHWM") - base) / static_cast<double>(body_size);
    const ssize_t written = ::write(result[1], &ratio, sizeof ratio);
    ::_exit(written == sizeof ratio ? 0 : 1);
  }
  ::close(result[1]);
  double ratio = -1;
  if (::read(result[0], &ratio, sizeof ratio) != sizeof ratio) ratio = -1;
  ::close(result[0]);
  ::waitpid(child, nullptr, 0);
  return ratio;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 100;
  const std::size_t body_size = megabytes * 1000 * 1000;

  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      ::listen(listener, 8) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::perror("listen");
    return 1;
  }
  const pid_t shop = ::fork();
  if (shop == 0) serve(listener, body_size);
  ::close(listener);

  fuelcard::init_web_platform();
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  std::printf("body %zu MB; peak resident memory above the base, as a multiple of the body\n",
              megabytes);
  std::printf("%-10s %12s %12s %16s\n", "answer", "bare libcurl", "web_request", "query_inventory");
  for (const char* path : {"/length", "/chunked"}) {
    const std::string url = "http://" + host + path;
    const double bare = peak_ratio(body_size, [&] { bare_curl(url, body_size); });
    const double web = peak_ratio(body_size, [&] { one_web_request(url); });
    const double query = peak_ratio(body_size, [&] { fuelcard::query_inventory(url, keep_line); });
    std::printf("%-10s %11.2fx %11.2fx %15.2fx   (web_request / bare %.2f)\n", path + 1, bare, web,
                query, web / bare);
  }
  ::kill(shop, SIGTERM);
  ::waitpid(shop, nullptr, 0);
  return 0;
}
