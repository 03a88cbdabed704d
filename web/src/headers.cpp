// Default request headers and their setting on the request object.
#include "web/headers.h"

#include <algorithm>

#include "text/random.h"

namespace fuelcard {
namespace {

constexpr std::string_view line_end = "\r\n";

void set_request_header(const ObjectHandle& request, Text name, Text value) {
  invoke(request, "SetRequestHeader", InvokeKind::method, {std::move(name), std::move(value)});
}

// Appends line (which starts with CR LF) when test is found nowhere in text.
void append_when_missing(Text& text, std::string_view test, std::string_view line) {
  if (find_text(text, test) == -1) text += line;
}

bool is_token_byte(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_token_byte);
}

}  // namespace

Text completed_headers(std::string_view url, std::string_view extra_headers) {
  Text completed(extra_headers);
  if (completed.empty()) {
    completed = "Accept: */*";
  } else {
    append_when_missing(completed, "Accept:", "\r\nAccept: */*");
  }
  if (find_text(completed, "Referer:") == -1) {
    completed += "\r\nReferer: ";
    completed += url;
  }
  append_when_missing(completed, "Accept-Language:", "\r\nAccept-Language: zh-cn");
  append_when_missing(completed, "User-Agent:",
                      "\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)");
  append_when_missing(completed,
                      "Content-Type:", "\r\nContent-Type: application/x-www-form-urlencoded");
  return completed;
}

std::optional<Text> checked_header_line(std::string_view line) {
  if (line.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return std::nullopt;
  }
  if (line.find(':') == std::string_view::npos) return std::nullopt;
  const Text name = header_name(line);
  if (!is_token(name) || same_member_name(name, "Content-Length") ||
      same_member_name(name, "Transfer-Encoding")) {
    return std::nullopt;
  }
  return join_texts({name, ": ", header_value(line)});
}

Text replace_header_lines(std::string_view header_text, const std::vector<Text>& lines) {
  TextList kept = split_text(header_text, line_end);
  for (const Text& line : lines) {
    const Text name = header_name(line);
    bool placed = false;
    TextList next;
    for (Text& old : kept) {
      const Text old_name = header_name(old);
      if (old.empty() || !same_member_name(old_name, name)) {
        next.push_back(std::move(old));
      } else if (!placed) {
        next.push_back(join_texts({old_name, ": ", header_value(line)}));
        placed = true;
      }
    }
    if (!placed) next.push_back(line);
    kept = std::move(next);
  }
  Text joined;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) joined += line_end;
    joined += kept[i];
  }
  return joined;
}

void apply_request_headers(const ObjectHandle& request, std::string_view url, Text& extra_headers,
                           std::string_view cookies, std::int32_t spoof_client_ip) {
  Text completed = completed_headers(url, extra_headers);
  if (spoof_client_ip == 1) {
    const Text address = random_client_ip();
    completed += join_texts({"\r\nx-forwarded-for: ", address, "\r\nclient_ip: ", address});
  }

  if (!cookies.empty()) set_request_header(request, "Cookie", Text(cookies));
  for (const Text& line : split_text(completed, line_end)) {
    if (!line.empty()) set_request_header(request, header_name(line), header_value(line));
  }
  // Written back last: url and cookies may be views into the caller's texts.
  extra_headers = std::move(completed);
}

Text random_client_ip() {
  seed_random();
  // Drawn one after the other so the parts come in the order drawn.
  const Text a = to_text(random_int(101, 245));
  const Text b = to_text(random_int(101, 245));
  const Text c = to_text(random_int(101, 245));
  const Text d = to_text(random_int(101, 245));
  return join_texts({a, ".", b, ".", c, ".", d});
}

Text header_name(std::string_view line) {
  const int colon = find_text(line, ":");
  if (colon == -1) return {};
  return trim_spaces(left_text(line, colon - 1));
}

Text header_value(std::string_view line) {
  const int colon = find_text(line, ":");
  if (colon == -1) return {};
  return trim_spaces(right_text(line, text_length(line) - colon));
}

}  // namespace fuelcard
