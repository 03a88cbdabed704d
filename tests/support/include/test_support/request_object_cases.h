// One table of web_request cases that every request object must pass the
// same way: the libcurl object natively and the system's object under Wine,
// each against the routes of loopback_routes.h. A platform's test file runs
// the table with a Shop that says where the routes are, and keeps its own
// extras and known faults beside it.
//
// The wire is seen through /echo, whose body is the request's raw bytes.
//
// Threading: one test thread; each web_request holds its own apartment.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "test_support/named_rows.h"
#include "web/web_request.h"

namespace fuelcard::test_support {

// Where the loopback routes are, and a URL whose connection is refused.
struct Shop {
  std::function<Text(std::string_view path)> url;
  Text refused_url;
};

// The raw request that /echo sent back: its lines before the empty one, and
// the body after it.
struct EchoedRequest {
  std::string request_line;
  std::vector<std::string> header_lines;
  std::string body;

  int count(std::string_view line) const {
    int found = 0;
    for (const std::string& header : header_lines) found += header == line ? 1 : 0;
    return found;
  }
};

inline EchoedRequest echoed_request(const Bytes& answer) {
  const std::string text(answer.begin(), answer.end());
  EchoedRequest echoed;
  const std::size_t head_end = text.find("\r\n\r\n");
  const std::string head = text.substr(0, head_end);
  for (std::size_t at = 0; at <= head.size();) {
    std::size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    if (at == 0) {
      echoed.request_line = std::move(line);
    } else {
      echoed.header_lines.push_back(std::move(line));
    }
    at = end + 2;
  }
  if (head_end != std::string::npos) echoed.body = text.substr(head_end + 4);
  return echoed;
}

inline std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline int count_of(std::string_view text, std::string_view part) {
  int found = 0;
  for (std::size_t at = text.find(part); at != std::string_view::npos;
       at = text.find(part, at + 1)) {
    ++found;
  }
  return found;
}

// What one case gives web_request and what it expects back.
struct RequestObjectCase : NamedRow {
  std::function<void(WebRequestArgs&, const Shop&)> arrange;
  std::function<void(const WebRequestArgs&, const Bytes& body)> check;
};

inline void expect_failed_exchange(const WebRequestArgs& args, const Bytes& body) {
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(args.status_code, 0);
  EXPECT_EQ(args.response_headers, "");
  EXPECT_EQ(args.response_cookies, "");
}

inline const std::vector<RequestObjectCase>& request_object_cases() {
  static const std::vector<RequestObjectCase> cases = {
      {{"post_carries_body_and_completed_headers"},
       [](WebRequestArgs& a, const Shop& shop) {
         a.url = shop.url("/echo");
         a.method = 1;
         a.post_text = "productId=1000000000005053&inventoryId=1000000019150234";
         a.cookies = "c=3; d=4";
         a.extra_headers = "X-Extra: yes";
       },
       [](const WebRequestArgs& a, const Bytes& body) {
         EXPECT_EQ(a.status_code, 200);
         const EchoedRequest wire = echoed_request(body);
         EXPECT_EQ(wire.request_line, "POST /echo HTTP/1.1");
         EXPECT_EQ(wire.body, "productId=1000000000005053&inventoryId=1000000019150234");
         for (const std::string& line :
              {std::string("X-Extra: yes"), std::string("Accept: */*"), "Referer: " + a.url,
               std::string("Accept-Language: zh-cn"),
               std::string("User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)"),
               std::string("Content-Type: application/x-www-form-urlencoded"),
               std::string("Cookie: c=3; d=4"), std::string("Content-Length: 55")}) {
           EXPECT_EQ(wire.count(line), 1) << line;
         }
       }},
      {{"byte_body_goes_whole_and_wins_over_text"},
       [](WebRequestArgs& a, const Shop& shop) {
         a.url = shop.url("/echo");
         a.method = 1;
         a.post_text = "not this";
         a.post_bytes = {0xB2, 0xE9, 0x00, 0xD1, 0xAF};
       },
       [](const WebRequestArgs& a, const Bytes& body) {
         EXPECT_EQ(a.status_code, 200);
         EXPECT_EQ(echoed_request(body).body, std::string("\xB2\xE9\0\xD1\xAF", 5));
       }},
      {{"other_methods_get_without_body"},
       [](WebRequestArgs& a, const Shop& shop) {
         a.url = shop.url("/echo");
         a.method = 2;
       },
       [](const WebRequestArgs& a, const Bytes& body) {
         EXPECT_EQ(a.status_code, 200);
         const EchoedRequest wire = echoed_request(body);
         EXPECT_EQ(wire.request_line, "GET /echo HTTP/1.1");
         EXPECT_EQ(wire.body, "");
       }},
      {{"header_block_as_sent"},
       [](WebRequestArgs& a, const Shop& shop) { a.url = shop.url("/echo"); },
       [](const WebRequestArgs& a, const Bytes&) {
         const Text& block = a.response_headers;
         EXPECT_EQ(count_of(block, "X-Wire: yes\r\n"), 1) << block;
         EXPECT_EQ(count_of(block, "X-Method: GET\r\n"), 1) << block;
         EXPECT_TRUE(block.ends_with("\r\n\r\n")) << block;
       }},
      {{"set_cookie_in_any_case_captured_and_merged"},
       [](WebRequestArgs& a, const Shop& shop) {
         a.url = shop.url("/cookies");
         a.cookies = "b=0; c=3";
       },
       [](const WebRequestArgs& a, const Bytes& body) {
         EXPECT_EQ(as_string(body), "cookies");
         EXPECT_EQ(a.response_cookies, "a=1;b=2");
         EXPECT_EQ(a.cookies, "a=1; b=2; c=3");
         EXPECT_EQ(count_of(a.response_headers, "Set-Cookie: "), 2) << a.response_headers;
         EXPECT_EQ(count_of(a.response_headers, "set-cookie"), 0);
       }},
      {{"status_read_as_sent"},
       [](WebRequestArgs& a, const Shop& shop) { a.url = shop.url("/status/201"); },
       [](const WebRequestArgs& a, const Bytes& body) {
         EXPECT_EQ(a.status_code, 201);
         EXPECT_EQ(as_string(body), "short and stout");
       }},
      {{"error_status_is_an_answer"},
       [](WebRequestArgs& a, const Shop& shop) { a.url = shop.url("/status/418"); },
       [](const WebRequestArgs& a, const Bytes& body) {
         EXPECT_EQ(a.status_code, 418);
         EXPECT_EQ(as_string(body), "short and stout");
       }},
      {{"redirect_followed"},
       [](WebRequestArgs& a, const Shop& shop) { a.url = shop.url("/redirect"); },
       [](const WebRequestArgs& a, const Bytes& body) {
         EXPECT_EQ(a.status_code, 200);
         EXPECT_EQ(as_string(body), "arrived");
         EXPECT_EQ(count_of(a.response_headers, "Location"), 0);
       }},
      {{"redirect_not_followed_with_option_6_off"},
       [](WebRequestArgs& a, const Shop& shop) {
         a.url = shop.url("/redirect");
         a.no_redirect = true;
       },
       [](const WebRequestArgs& a, const Bytes& body) {
         EXPECT_EQ(a.status_code, 302);
         EXPECT_EQ(as_string(body), "moved");
         EXPECT_EQ(count_of(a.response_headers, "Location: /target\r\n"), 1);
       }},
      {{"body_with_zero_bytes_whole"},
       [](WebRequestArgs& a, const Shop& shop) { a.url = shop.url("/binary"); },
       [](const WebRequestArgs& a, const Bytes& body) {
         EXPECT_EQ(a.status_code, 200);
         EXPECT_EQ(body, (Bytes{'a', 0x00, 'b', 0xFF}));
       }},
      {{"empty_body"},
       [](WebRequestArgs& a, const Shop& shop) { a.url = shop.url("/empty"); },
       [](const WebRequestArgs& a, const Bytes& body) {
         EXPECT_EQ(a.status_code, 200);
         EXPECT_TRUE(body.empty());
         EXPECT_EQ(count_of(a.response_headers, "Content-Length: 0\r\n"), 1);
       }},
      {{"refused_connection_fails_quietly"},
       [](WebRequestArgs& a, const Shop& shop) {
         a.url = shop.refused_url;
         a.status_code = 200;
         a.response_headers = "old";
         a.cookies = "a=1;  b=2";
       },
       [](const WebRequestArgs& a, const Bytes& body) {
         expect_failed_exchange(a, body);
         EXPECT_EQ(a.cookies, "a=1; b=2");
       }},
      {{"proxy_with_line_end_refused_sends_nothing"},
       [](WebRequestArgs& a, const Shop& shop) {
         a.url = shop.url("/echo");
         a.proxy_address = "127.0.0.1:1\r\nX-Injected: 1";
         a.status_code = 200;
       },
       expect_failed_exchange},
      {{"proxy_user_with_line_end_refused_sends_nothing"},
       [](WebRequestArgs& a, const Shop& shop) {
         a.url = "http://127.0.0.1:1/only-named-to-the-proxy";
         a.proxy_address = Text(shop.url("")).substr(7);  // host:port of the loopback proxy
         a.proxy_user = "bob\r\nX-Injected: 1";
         a.proxy_password = "pw";
         a.status_code = 200;
       },
       expect_failed_exchange},
      {{"proxy_password_with_line_end_refused_sends_nothing"},
       [](WebRequestArgs& a, const Shop& shop) {
         a.url = "http://127.0.0.1:1/only-named-to-the-proxy";
         a.proxy_address = Text(shop.url("")).substr(7);
         a.proxy_user = "bob";
         a.proxy_password = "pw\nX-Injected: 1";
         a.status_code = 200;
       },
       expect_failed_exchange},
  };
  return cases;
}

// Where the routes are for the platform under test; each platform's test
// file defines it. request_object_conformance.cpp runs the table against it.
const Shop& conformance_shop();

}  // namespace fuelcard::test_support
