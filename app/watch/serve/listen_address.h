// Where the live page listens: the --serve ADDR:PORT text, whether a host is
// the loopback (which alone may serve without a token), the URL people open,
// and whether a request's Host header names the loopback (so a page on some
// other site cannot reach a token-less server through a name that resolves
// to 127.0.0.1).
//
// Threading: plain functions over values; any thread.
#pragma once

#include <string>
#include <string_view>

namespace fuelcard::watch::serve {

struct ListenAddress {
  std::string host;  // a name or an address, IPv6 without brackets
  int port = 0;      // 0: any free port
};

struct ListenAddressParse {
  ListenAddress address;
  std::string error;  // empty when the text was read
};

// "127.0.0.1:8080", "localhost:0", "[::1]:9000", "0.0.0.0:80"; the port
// 0 to 65535.
// parse_listen_address("[::1]:80").address.host == "::1"
ListenAddressParse parse_listen_address(std::string_view text);

// "localhost", any 127.x.y.z address and "::1" (brackets allowed).
bool is_loopback_host(std::string_view host);

// "http://127.0.0.1:8080/", "http://[::1]:8080/".
std::string listen_url(std::string_view host, int port);

// A Host header value ("127.0.0.1:8080", "localhost", "[::1]:80") whose name
// is a loopback one.
bool host_header_is_loopback(std::string_view host_header);

}  // namespace fuelcard::watch::serve
