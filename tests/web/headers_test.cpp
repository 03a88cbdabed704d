// Header completion and the SetRequestHeader calls it makes, against a
// recording request object; the line helpers and the client address.
#include "web/headers.h"

#include <gtest/gtest.h>

#include <set>

#include "recording_object.h"

namespace fuelcard {
namespace {

using web_tests::describe;

constexpr const char* url = "http://shop.test/a?b=c";
const std::string user_agent = "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";
const std::string form = "application/x-www-form-urlencoded";

std::string call(const std::string& name, const std::string& value) {
  return "SetRequestHeader(" + describe(Text(name)) + ", " + describe(Text(value)) + ")";
}

struct Applied {
  web_tests::CallLog calls;
  Text headers;
};

Applied apply_recorded(Text extra_headers, std::string_view cookies = {}, std::int32_t spoof = 0) {
  auto log = std::make_shared<web_tests::CallLog>();
  {
    const ObjectHandle object =
        std::make_shared<web_tests::RecordingObject>(log, web_tests::RecordedAnswers{});
    apply_request_headers(object, url, extra_headers, cookies, spoof);
  }
  log->pop_back();  // "release"
  return {*log, extra_headers};
}

struct HeaderCase {
  const char* name;
  Text extra_before;
  Text cookies;
  std::vector<std::string> calls;
  Text extra_after;
};

TEST(ApplyRequestHeaders, CompletesTheTextAndSetsEveryLineInOrder) {
  const Text defaults_after_accept = std::string("\r\nReferer: ") + url +
                                     "\r\nAccept-Language: zh-cn\r\nUser-Agent: " + user_agent +
                                     "\r\nContent-Type: " + form;
  const std::vector<std::string> four_defaults = {
      call("Referer", url), call("Accept-Language", "zh-cn"), call("User-Agent", user_agent),
      call("Content-Type", form)};
  const auto with = [&](std::vector<std::string> first) {
    first.insert(first.end(), four_defaults.begin(), four_defaults.end());
    return first;
  };
  const Text all_five_in_one_line =
      "Accept: a Referer: b Accept-Language: c User-Agent: d Content-Type: e";
  const HeaderCase cases[] = {
      {"empty_gives_five_defaults", "", "", with({call("Accept", "*/*")}),
       "Accept: */*" + defaults_after_accept},
      {"own_accept_kept", "Accept: text/html", "", with({call("Accept", "text/html")}),
       "Accept: text/html" + defaults_after_accept},
      {"small_letter_accept_is_no_accept", "accept: text/html", "",
       with({call("accept", "text/html"), call("Accept", "*/*")}),
       "accept: text/html\r\nAccept: */*" + defaults_after_accept},
      {"test_text_inside_a_longer_name", "X-Accept: 1", "", with({call("X-Accept", "1")}),
       "X-Accept: 1" + defaults_after_accept},
      {"trailing_line_end_leaves_an_empty_line", "Host: h\r\n", "",
       with({call("Host", "h"), call("Accept", "*/*")}),
       "Host: h\r\n\r\nAccept: */*" + defaults_after_accept},
      {"one_line_holding_every_test_text",
       all_five_in_one_line,
       "",
       {call("Accept", "a Referer: b Accept-Language: c User-Agent: d Content-Type: e")},
       all_five_in_one_line},
      {"cookie_first_then_own_cookie_line_later", "Cookie: z=9", "a=1; b=2",
       with({call("Cookie", "a=1; b=2"), call("Cookie", "z=9"), call("Accept", "*/*")}),
       "Cookie: z=9\r\nAccept: */*" + defaults_after_accept},
      {"cookie_text_sent_unchanged", "", " a = 1 ;b=2 ",
       with({call("Cookie", " a = 1 ;b=2 "), call("Accept", "*/*")}),
       "Accept: */*" + defaults_after_accept},
      {"odd_lines_give_empty_names",
       "nonsense\r\n: v\r\n   \r\nX-Empty:\r\nReferer: http://r:8/x:y",
       "",
       {call("", ""), call("", "v"), call("", ""), call("X-Empty", ""),
        call("Referer", "http://r:8/x:y"), call("Accept", "*/*"), call("Accept-Language", "zh-cn"),
        call("User-Agent", user_agent), call("Content-Type", form)},
       "nonsense\r\n: v\r\n   \r\nX-Empty:\r\nReferer: http://r:8/x:y\r\nAccept: */*\r\n"
       "Accept-Language: zh-cn\r\nUser-Agent: " +
           user_agent + "\r\nContent-Type: " + form},
      {"lone_line_feed_is_no_line_end", "X-A: 1\nX-B: 2", "",
       with({call("X-A", "1\nX-B: 2"), call("Accept", "*/*")}),
       "X-A: 1\nX-B: 2\r\nAccept: */*" + defaults_after_accept},
  };
  for (const HeaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Applied applied = apply_recorded(c.extra_before, c.cookies);
    EXPECT_EQ(applied.calls, c.calls);
    EXPECT_EQ(applied.headers, c.extra_after);
  }
}

TEST(ApplyRequestHeaders, TestTextInsideTheUrlCountsAsPresent) {
  auto log = std::make_shared<web_tests::CallLog>();
  Text headers;
  apply_request_headers(
      std::make_shared<web_tests::RecordingObject>(log, web_tests::RecordedAnswers{}),
      "http://h/?q=Accept-Language:User-Agent:", headers, {}, 0);
  EXPECT_EQ(
      headers,
      "Accept: */*\r\nReferer: http://h/?q=Accept-Language:User-Agent:\r\nContent-Type: " + form);
}

bool is_client_ip(const Text& address) {
  if (address.size() != 15) return false;
  for (int part = 0; part < 4; ++part) {
    const std::string digits = address.substr(part * 4, 3);
    if (digits.find_first_not_of("0123456789") != std::string::npos) return false;
    const int value = std::stoi(digits);
    if (value < 101 || value > 245) return false;
    if (part < 3 && address[part * 4 + 3] != '.') return false;
  }
  return true;
}

TEST(ApplyRequestHeaders, SpoofingAddsOneAddressTwiceAndOnlyForOne) {
  const Applied spoofed = apply_recorded("", "", 1);
  ASSERT_EQ(spoofed.calls.size(), 7u);
  const std::string forwarded = spoofed.calls[5];
  const std::string prefix = "SetRequestHeader(\"x-forwarded-for\", \"";
  ASSERT_TRUE(forwarded.starts_with(prefix)) << forwarded;
  const Text address = forwarded.substr(prefix.size(), 15);
  EXPECT_TRUE(is_client_ip(address)) << address;
  EXPECT_EQ(forwarded, call("x-forwarded-for", address));
  EXPECT_EQ(spoofed.calls[6], call("client_ip", address));
  EXPECT_TRUE(
      spoofed.headers.ends_with("\r\nx-forwarded-for: " + address + "\r\nclient_ip: " + address));

  for (const std::int32_t other : {0, 2, -1}) {
    EXPECT_EQ(apply_recorded("", "", other).calls.size(), 5u) << other;
  }
}

TEST(ApplyRequestHeaders, ReusedTextSendsTheEarlierLinesAgain) {
  auto log = std::make_shared<web_tests::CallLog>();
  const ObjectHandle object =
      std::make_shared<web_tests::RecordingObject>(log, web_tests::RecordedAnswers{});
  Text headers;
  apply_request_headers(object, "http://first/", headers, {}, 1);
  const Text after_first = headers;
  log->clear();
  apply_request_headers(object, "http://second/", headers, {}, 1);
  ASSERT_TRUE(headers.starts_with(after_first));
  ASSERT_EQ(log->size(), 9u);
  EXPECT_EQ((*log)[1], call("Referer", "http://first/"));
  EXPECT_TRUE((*log)[5].starts_with("SetRequestHeader(\"x-forwarded-for\""));
  EXPECT_TRUE((*log)[6].starts_with("SetRequestHeader(\"client_ip\""));
  EXPECT_TRUE((*log)[7].starts_with("SetRequestHeader(\"x-forwarded-for\""));
  EXPECT_TRUE((*log)[8].starts_with("SetRequestHeader(\"client_ip\""));
}

TEST(ApplyRequestHeaders, EmptyHandleStillCompletesTheText) {
  Text headers;
  apply_request_headers(ObjectHandle{}, "u", headers, "a=1", 0);
  EXPECT_TRUE(headers.starts_with("Accept: */*\r\nReferer: u\r\n"));
}

TEST(HeaderLine, NameAndValue) {
  struct Case {
    const char* name;
    Text line, header_name, header_value;
  };
  const Case cases[] = {
      {"plain", "Accept: */*", "Accept", "*/*"},
      {"blanks_trimmed", "  X-A \xA1\xA1:  1 2 \xA1\xA1", "X-A", "1 2"},
      {"later_colons_kept", "Referer: http://h:80/a:b", "Referer", "http://h:80/a:b"},
      {"empty_value", "X-Empty:", "X-Empty", ""},
      {"no_colon", "nonsense", "", ""},
      {"leading_colon", ": v ", "", "v"},
      {"empty_line", "", "", ""},
      {"gbk_value", "X: \xd3\xcd\xbf\xa8", "X", "\xd3\xcd\xbf\xa8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(header_name(c.line), c.header_name);
    EXPECT_EQ(header_value(c.line), c.header_value);
  }
}

TEST(RandomClientIp, FourPartsFrom101To245BothBoundsReached) {
  std::set<int> seen;
  for (int i = 0; i < 3000; ++i) {
    const Text address = random_client_ip();
    ASSERT_TRUE(is_client_ip(address)) << address;
    for (int part = 0; part < 4; ++part) seen.insert(std::stoi(address.substr(part * 4, 3)));
  }
  EXPECT_EQ(*seen.begin(), 101);
  EXPECT_EQ(*seen.rbegin(), 245);
  EXPECT_NE(random_client_ip(), random_client_ip());
}

TEST(ExtraHeaders, CheckedLines) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<Text> checked;
  };
  const Case cases[] = {
      {"plain", "User-Agent: Bot/1", Text("User-Agent: Bot/1")},
      {"trimmed", " user-agent :  Bot/1 ", Text("user-agent: Bot/1")},
      {"colon_in_value", "Referer: http://shop:81/", Text("Referer: http://shop:81/")},
      {"empty_value", "X-Empty:", Text("X-Empty: ")},
      {"no_colon", "User-Agent Bot", std::nullopt},
      {"empty_name", ": value", std::nullopt},
      {"blank_in_name", "User Agent: Bot", std::nullopt},
      {"non_token_name", "X(1): 2", std::nullopt},
      {"carriage_return", "X-A: 1\rX-B: 2", std::nullopt},
      {"line_feed", "X-A: 1\nX-B: 2", std::nullopt},
      {"zero_byte", std::string("X-A: 1\0", 7), std::nullopt},
      {"framing_length", "content-length: 5", std::nullopt},
      {"framing_encoding", "Transfer-Encoding: chunked", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(checked_header_line(c.line), c.checked);
  }
}

TEST(ExtraHeaders, ReplaceTheCompletedOnesOfTheSameName) {
  EXPECT_EQ(completed_headers(url, "X: 1"), apply_recorded("X: 1").headers);
  EXPECT_EQ(completed_headers(url, ""), apply_recorded("").headers);
  const Text completed = completed_headers(url, "");
  struct Case {
    const char* name;
    std::vector<Text> lines;
    Text expected;
  };
  const Case cases[] = {
      {"none", {}, completed},
      {"user_agent_in_its_place_and_spelling",
       {"user-agent: Bot/1"},
       std::string("Accept: */*\r\nReferer: ") + url +
           "\r\nAccept-Language: zh-cn\r\nUser-Agent: Bot/1\r\nContent-Type: " + form},
      {"referer_and_language",
       {"Referer: http://shop/", "Accept-Language: en"},
       "Accept: */*\r\nReferer: http://shop/\r\nAccept-Language: en\r\nUser-Agent: " + user_agent +
           "\r\nContent-Type: " + form},
      {"new_name_appended", {"X-Shop: 1"}, completed + "\r\nX-Shop: 1"},
      {"last_of_one_name_wins", {"X-Shop: 1", "x-shop: 2"}, completed + "\r\nX-Shop: 2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Text replaced = replace_header_lines(completed, c.lines);
    EXPECT_EQ(replaced, c.expected);
    // The completion adds nothing to it: the replacement is what goes out.
    EXPECT_EQ(completed_headers(url, replaced), replaced);
  }
  // Repeats of one name in the text become the one replacement.
  EXPECT_EQ(replace_header_lines("A: 1\r\nB: 2\r\na: 3", {"A: 9"}), "A: 9\r\nB: 2");
}

}  // namespace
}  // namespace fuelcard
