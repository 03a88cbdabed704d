// Fuzz target: header completion and the SetRequestHeader calls it makes, on
// a request object that records them, against a step-by-step version of the
// completion rules over the reference walk.
//
// Input: url 0x00 extra_headers 0x00 cookies 0x00 parameters. Parameter 0:
// bit 0 sets spoof_client_ip to 1, else bit 1 sets it to 2. Parameter 1
// repeats extra_headers, parameter 2 repeats cookies (see FuzzInput).
#include <cstdint>
#include <utility>
#include <vector>

#include "fuzz_input.h"
#include "text/text.h"
#include "text_walk.h"
#include "web/automation.h"
#include "web/headers.h"

namespace fuelcard::fuzz {
namespace {

constexpr std::size_t reference_limit = 1 << 16;

using HeaderCalls = std::vector<std::pair<Text, Text>>;

// Records SetRequestHeader(name, value); every other call is ignored.
class HeaderRecorder final : public AutomationObject {
 public:
  Variant invoke(std::string_view member, InvokeKind kind,
                 std::span<const Variant> args) noexcept override {
    FUZZ_CHECK(same_member_name(member, "SetRequestHeader") && kind == InvokeKind::method);
    FUZZ_CHECK(args.size() == 2);
    const Text* name = std::get_if<Text>(&args[0]);
    const Text* value = std::get_if<Text>(&args[1]);
    FUZZ_CHECK(name && value);
    calls.emplace_back(*name, *value);
    return {};
  }
  HeaderCalls calls;
};

Text reference_name(std::string_view line) {
  const int colon = walk::find(line, ":", 0, false);
  return colon == -1 ? Text() : walk::trim(walk::left(line, colon - 1));
}

Text reference_value(std::string_view line) {
  const int colon = walk::find(line, ":", 0, false);
  return colon == -1 ? Text()
                     : walk::trim(walk::right(line, static_cast<int>(line.size()) - colon));
}

// The completion and the calls as the rules list them, with address standing
// for the random client address.
std::pair<Text, HeaderCalls> reference_headers(std::string_view url, Text text,
                                               std::string_view cookies, int spoof,
                                               std::string_view address) {
  const auto missing = [&](std::string_view test) {
    return walk::find(text, test, 0, false) == -1;
  };
  if (text.empty()) {
    text = "Accept: */*";
  } else if (missing("Accept:")) {
    text += "\r\nAccept: */*";
  }
  if (missing("Referer:")) text += "\r\nReferer: " + Text(url);
  if (missing("Accept-Language:")) text += "\r\nAccept-Language: zh-cn";
  if (missing("User-Agent:")) {
    text += "\r\nUser-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";
  }
  if (missing("Content-Type:")) text += "\r\nContent-Type: application/x-www-form-urlencoded";
  if (spoof == 1) {
    text += "\r\nx-forwarded-for: " + Text(address) + "\r\nclient_ip: " + Text(address);
  }
  HeaderCalls calls;
  if (!cookies.empty()) calls.emplace_back("Cookie", cookies);
  if (missing("\r\n")) {
    calls.emplace_back(reference_name(text), reference_value(text));
  } else {
    for (const Text& line : walk::split(text, "\r\n")) {
      if (!line.empty()) calls.emplace_back(reference_name(line), reference_value(line));
    }
  }
  return {text, calls};
}

// Four numbers of three digits from 101 to 245, joined by dots.
bool is_client_address(std::string_view address) {
  if (address.size() != 15) return false;
  for (std::size_t part = 0; part < 4; ++part) {
    const std::string_view digits = address.substr(part * 4, 3);
    if (part < 3 && address[part * 4 + 3] != '.') return false;
    int value = 0;
    for (const char c : digits) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value < 101 || value > 245) return false;
  }
  return true;
}

}  // namespace
}  // namespace fuelcard::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace fuelcard;
  using namespace fuelcard::fuzz;
  const FuzzInput input(data, size, 4);
  const Text& url = input.field(0);
  const Text given = repeated(input.field(1), input.repeat_count(1));
  const Text cookies = repeated(input.field(2), input.repeat_count(2));
  const int spoof = input.flag(0) ? 1 : input.flag(1) ? 2 : 0;

  auto recorder = std::make_shared<HeaderRecorder>();
  Text extra_headers = given;
  apply_request_headers(recorder, url, extra_headers, cookies, spoof);
  const HeaderCalls& calls = recorder->calls;

  // The caller's text is kept at the front, and every default's test text
  // is now somewhere in it.
  FUZZ_CHECK(given.empty() ? extra_headers.starts_with("Accept: */*")
                           : extra_headers.starts_with(given));
  for (const char* test :
       {"Accept:", "Referer:", "Accept-Language:", "User-Agent:", "Content-Type:"}) {
    FUZZ_CHECK(find_text(extra_headers, test) != -1);
  }
  FUZZ_CHECK(!calls.empty());
  if (!cookies.empty()) FUZZ_CHECK(calls.front() == HeaderCalls::value_type("Cookie", cookies));

  // One address for both lines of a request, always well formed.
  Text address;
  if (spoof == 1) {
    FUZZ_CHECK(calls.size() >= 2);
    const auto& forwarded = calls[calls.size() - 2];
    const auto& client_ip = calls.back();
    FUZZ_CHECK(forwarded.first == "x-forwarded-for" && client_ip.first == "client_ip");
    FUZZ_CHECK(forwarded.second == client_ip.second && is_client_address(client_ip.second));
    address = client_ip.second;
  }

  if (given.size() + url.size() + cookies.size() <= reference_limit) {
    const auto [text, expected_calls] = reference_headers(url, given, cookies, spoof, address);
    FUZZ_CHECK(extra_headers == text);
    FUZZ_CHECK(calls == expected_calls);
  }

  // A completed text is complete: a second request with it adds nothing.
  Text again = extra_headers;
  apply_request_headers(std::make_shared<HeaderRecorder>(), url, again, cookies, 0);
  FUZZ_CHECK(again == extra_headers);
  return 0;
}
