#include "serve/sse.h"

#include <charconv>

namespace fuelcard::watch::serve {

std::string sse_event(std::string_view name, std::uint64_t id, std::string_view data) {
  std::string text;
  text.reserve(name.size() + data.size() + 40);
  text.append("event: ").append(name).append("\nid: ").append(std::to_string(id)).append("\n");
  while (true) {
    const std::size_t end = data.find_first_of("\r\n");
    text.append("data: ").append(data.substr(0, end)).append("\n");
    if (end == std::string_view::npos) break;
    const std::size_t next = data.compare(end, 2, "\r\n") == 0 ? end + 2 : end + 1;
    data.remove_prefix(next);
  }
  text.append("\n");
  return text;
}

std::string sse_retry(std::chrono::milliseconds delay) {
  return "retry: " + std::to_string(delay.count()) + "\n\n";
}

std::string sse_comment(std::string_view text) {
  std::string comment(": ");
  for (const char c : text) comment.push_back(c == '\r' || c == '\n' ? ' ' : c);
  return comment + "\n\n";
}

std::optional<std::uint64_t> parse_last_event_id(std::string_view header) {
  while (!header.empty() && header.front() == ' ') header.remove_prefix(1);
  while (!header.empty() && header.back() == ' ') header.remove_suffix(1);
  std::uint64_t id = 0;
  const auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), id);
  if (header.empty() || ec != std::errc{} || end != header.data() + header.size())
    return std::nullopt;
  return id;
}

}  // namespace fuelcard::watch::serve
