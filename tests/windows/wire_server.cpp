// A loopback HTTP server for the Windows tests under Wine: it shows what
// arrived on the wire and answers with cookies, statuses, redirects and raw
// bytes. It binds a free port on 127.0.0.1, prints it as its first stdout line
// and serves until it is killed.
//
// Threading: the server's own worker threads; handlers share no state.
#include <httplib.h>

#include <cstdio>
#include <string>

namespace {

// "METHOD target\n", one "Name: value\n" per header, "\n", then the body.
std::string describe_request(const httplib::Request& request) {
  std::string text = request.method + " " + request.target + "\n";
  for (const auto& [name, value] : request.headers) text += name + ": " + value + "\n";
  return text + "\n" + request.body;
}

void echo(const httplib::Request& request, httplib::Response& response) {
  response.set_header("X-Wire", "yes");
  response.set_content(describe_request(request), "application/octet-stream");
}

}  // namespace

int main() {
  httplib::Server server;
  server.Get("/echo", echo);
  server.Post("/echo", echo);
  server.Get("/cookies", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Set-Cookie", "a=1; Path=/");
    response.set_header("set-cookie", "b=2");
    response.set_content("cookies", "text/plain");
  });
  server.Get("/teapot", [](const httplib::Request&, httplib::Response& response) {
    response.status = 418;
    response.set_content("short and stout", "text/plain");
  });
  server.Get("/redirect", [](const httplib::Request&, httplib::Response& response) {
    response.set_redirect("/target");
    response.set_content("moved", "text/plain");
  });
  server.Get("/target", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("arrived", "text/plain");
  });
  server.Get("/binary", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(std::string("a\0b\xff", 4), "application/octet-stream");
  });
  // Asks for credentials once and echoes the request that brings them.
  server.Get("/auth", [](const httplib::Request& request, httplib::Response& response) {
    if (!request.has_header("Authorization")) {
      response.status = 401;
      response.set_header("WWW-Authenticate", "Basic realm=\"wire\"");
      return;
    }
    echo(request, response);
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
