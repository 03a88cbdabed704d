// The live server over real HTTP on 127.0.0.1: a board and a LiveServer in
// this process, events fed by hand, requests from cpp-httplib's client or a
// raw socket. Routes and headers, the access rules, the event stream (its
// order, its replay, its cap, a browser that stops reading) and the stop.
#include <gtest/gtest.h>
#include <httplib.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "engine_feed.h"
#include "raw_http.h"
#include "serve/live_server.h"
#include "temp_dir.h"
#include "test_support/named_rows.h"
#include "warning_collector.h"

namespace fuelcard::watch::serve {
namespace {

using namespace std::chrono_literals;
using serve_tests::EngineFeed;
using serve_tests::get_request;
using serve_tests::header_of;
using serve_tests::named_events;
using serve_tests::RawConnection;
using serve_tests::status_of;
using serve_tests::TempDir;
using test_support::NamedRow;
using test_support::row_name;

// Long enough for a sanitizer build on a busy machine; a passing test never waits it out.
constexpr auto patience = 20s;

// The condition is tried before the clock is looked at, so one that already holds returns without
// a sleep, and it is tried at least once whatever the limit. It runs on the calling thread, about
// every 5 ms. The steady clock keeps a change of the system time from cutting the wait short.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = patience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

using fixtures::Warnings;

// Settings not set here keep their defaults. The State and Metrics tests look for this version
// string in the server's answers, so a change here has to be made there too.
ServeSettings quick_settings() {
  ServeSettings settings;
  settings.version = "9.8.7";
  settings.keep_alive_comment = 100ms;  // closed streams are noticed soon
  return settings;
}

// A board with three items and a live server on a free port of 127.0.0.1.
struct Served {
  // A failed start does not throw: server stays null and error holds the reason. check(),
  // client(), port() and open_stream() all dereference server, so a test asserts on it first. The
  // board and the feed are built from the same items, which keeps an index given to check()
  // pointing at the same item in both.
  explicit Served(ServeSettings settings = quick_settings(),
                  std::vector<WatchItem> items = serve_tests::numbered_items(3))
      : board(items, std::chrono::system_clock::now()), feed(board, items) {
    LiveServer::Started started = LiveServer::start(board, std::move(settings), warnings.sink());
    error = started.error;
    server = std::move(started.server);
  }

  // Runs on the test's own thread and hands over the events of one check in the order the feed
  // made them. One check gives several events, for example check, change and in_stock.
  void check(std::size_t index, const serve_tests::CheckFound& found) {
    for (const EventPtr& event : feed.check(index, found)) server->on_event(event);
  }
  // Each call makes a new client, so two calls share no connection. The longer read time-out keeps
  // a slow build from being taken for a server that does not answer.
  httplib::Client client() const {
    httplib::Client client("127.0.0.1", server->port());
    client.set_read_timeout(patience);
    return client;
  }
  int port() const { return server->port(); }
  // An event stream opened on a raw connection, its head read.
  std::unique_ptr<RawConnection> open_stream(const std::vector<std::string>& headers = {},
                                             int receive_buffer = 0) const {
    // The result of read_until is not looked at here, so a refused stream comes back just like an
    // accepted one and the caller tells them apart by the status. What was read stays in
    // received(), and later reads add to it.
    auto connection = std::make_unique<RawConnection>(port(), receive_buffer);
    connection->send(get_request(port(), "/events", headers));
    connection->read_until(serve_tests::has_head, patience);
    return connection;
  }

  // The order of these members matters. They are destroyed from the last to the first, so the
  // server goes while the board it serves and the sink it warns through still exist. The feed is
  // built on the board and has to follow it.
  Warnings warnings;
  SnapshotBoard board;
  EngineFeed feed;
  std::string error;
  std::unique_ptr<LiveServer> server;
};

// ---- routes and headers ----

struct RouteRow : NamedRow {
  // content_type is compared as a prefix and cache_control as a whole, so a row may leave out a
  // charset but not a part of the caching rule.
  std::string path;
  int status = 200;
  std::string content_type;
  std::string cache_control;
};

class Route : public ::testing::TestWithParam<RouteRow> {};

// The header checks do not depend on the status: the 400 and 404 rows must carry the same
// protective headers as the pages. Each row starts a server of its own, so no row sees what
// another left behind.
TEST_P(Route, AnswersWithTheHouseHeaders) {
  const RouteRow& row = GetParam();
  Served served;
  ASSERT_TRUE(served.server) << served.error;
  const auto answer = served.client().Get(row.path);
  // The result is empty when no answer came at all, and reading through it would then be
  // undefined, so this has to be an ASSERT.
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, row.status);
  // rfind with position 0 can match only at the very start, so a result of 0 means "begins with".
  // "text/javascript; charset=utf-8" would pass for "text/javascript".
  EXPECT_EQ(answer->get_header_value("Content-Type").rfind(row.content_type, 0), 0u)
      << answer->get_header_value("Content-Type");
  EXPECT_EQ(answer->get_header_value("Cache-Control"), row.cache_control);
  EXPECT_EQ(answer->get_header_value("Content-Security-Policy").rfind("default-src 'self'", 0), 0u);
  EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(answer->get_header_value("Referrer-Policy"), "no-referrer");
  // Without these headers a browser does not let a script from another origin read the answers, so
  // not one of them may appear on any route.
  for (const auto& [name, value] : answer->headers)
    EXPECT_NE(name.rfind("Access-Control-", 0), 0u) << name;
}

// The inner braces fill the NamedRow base, whose name becomes the test's name. The two history
// rows differ in what is missing: with an item but no history file the answer is 404, without the
// item parameter it is 400.
INSTANTIATE_TEST_SUITE_P(
    Cases, Route,
    ::testing::Values(
        RouteRow{{"page"}, "/", 200, "text/html; charset=utf-8", "no-cache"},
        RouteRow{{"script"}, "/app.js", 200, "text/javascript", "no-cache"},
        RouteRow{{"style"}, "/style.css", 200, "text/css", "no-cache"},
        RouteRow{{"icon"}, "/icon.svg", 200, "image/svg+xml", "no-cache"},
        RouteRow{{"state"}, "/api/v1/state", 200, "application/json", "no-store"},
        RouteRow{{"metrics"}, "/metrics", 200, "text/plain; version=0.0.4", "no-store"},
        RouteRow{{"health"}, "/healthz", 200, "text/plain", "no-store"},
        RouteRow{{"history_without_file"},
                 "/api/v1/history?item=item%201",
                 404,
                 "application/json",
                 "no-store"},
        RouteRow{{"history_without_item"}, "/api/v1/history", 400, "application/json", "no-store"},
        RouteRow{{"unknown"}, "/nothing/here", 404, "text/plain", "no-store"}),
    row_name<RouteRow>);

// Raw connections send the method and the long lines just as written, with no client library in
// between to refuse or reshape them. Each case opens a new connection, so a refusal that closes
// one cannot disturb the next.
TEST(Requests, OnlyGetAndHeadAndNothingOversized) {
  Served served;
  ASSERT_TRUE(served.server) << served.error;
  auto client = served.client();
  for (const char* method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
    RawConnection raw(served.port());
    raw.send(get_request(served.port(), "/api/v1/state", {}, method));
    ASSERT_TRUE(raw.read_until(serve_tests::has_head, patience)) << method;
    EXPECT_EQ(status_of(raw.received()), 405) << method;
    EXPECT_EQ(header_of(raw.received(), "Allow"), "GET, HEAD") << method;
  }
  {
    // A method from outside core HTTP must get the same 405 as the familiar ones, not an error
    // about a malformed request.
    RawConnection raw(served.port());
    raw.send(get_request(served.port(), "/", {}, "PROPFIND"));
    ASSERT_TRUE(raw.read_until(serve_tests::has_head, patience));
    EXPECT_EQ(status_of(raw.received()), 405);
  }
  const auto head = client.Head("/api/v1/state");
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");

  struct Oversized {
    const char* name;
    std::string request;
    int status;
  };
  // The two lengths lie on either side of the server's limit. The 7000 letters go in the same
  // X-Long header as the 9000, so their 200 shows that the size is refused and not the header's
  // name.
  const std::string long_text(9000, 'a');
  const std::string fits(7000, 'a');
  const Oversized cases[] = {
      {"request_line", get_request(served.port(), "/?" + long_text), 431},
      {"header", get_request(served.port(), "/", {"X-Long: " + long_text}), 431},
      {"cookie", get_request(served.port(), "/", {"Cookie: a=" + long_text}), 431},
      {"header_that_fits", get_request(served.port(), "/", {"X-Long: " + fits}), 200},
  };
  for (const Oversized& c : cases) {
    RawConnection raw(served.port());
    raw.send(c.request);
    ASSERT_TRUE(raw.read_until(serve_tests::has_head, patience)) << c.name;
    EXPECT_EQ(status_of(raw.received()), c.status) << c.name;
    // A refusal for size must carry the protective headers too, although no route has run for it.
    EXPECT_TRUE(header_of(raw.received(), "X-Content-Type-Options")) << c.name;
  }
}

TEST(Health, OkWhileTheEngineRuns) {
  Served served;
  ASSERT_TRUE(served.server) << served.error;
  auto client = served.client();
  EXPECT_EQ(client.Get("/healthz")->body, "ok\n");
  // Only the board is told, and no event is sent. The next answer changes all the same, so
  // /healthz has to read the board at the time of the request.
  served.board.mark_stopped();
  const auto stopped = client.Get("/healthz");
  EXPECT_EQ(stopped->status, 503);
  EXPECT_EQ(stopped->body, "stopped\n");
}

TEST(State, TheBoardAsJsonWithTheEventList) {
  Served served(quick_settings(), {{"1", "2", "油卡"}, {"3", "4", "second"}});
  ASSERT_TRUE(served.server) << served.error;
  served.check(0, serve_tests::stock_of(12));
  served.check(1, serve_tests::http_error_of(503));
  served.check(0, serve_tests::stock_of(0));
  // on_event may return before the server has worked through what it was given. Without this wait
  // the event list and last_event_id could lag behind the three checks.
  ASSERT_TRUE(served.server->drain(patience));
  const auto answer = served.client().Get("/api/v1/state");
  ASSERT_TRUE(answer);
  const auto state = nlohmann::json::parse(answer->body);
  EXPECT_EQ(state["version"], "9.8.7");
  EXPECT_EQ(state["last_event_id"], served.feed.last_id());
  EXPECT_EQ(state["items"][0]["item"], "油卡");
  // Item 0 was checked twice, with 12 and then 0, so the latest figure is 0 and the count is 2. A
  // stock of 0 is a real reading, not a missing one.
  EXPECT_EQ(state["items"][0]["stock"], 0);
  EXPECT_EQ(state["items"][0]["checks"], 2);
  EXPECT_EQ(state["items"][1]["state"], "failing");
  EXPECT_EQ(state["items"][1]["last_error"], "HTTP 503");
  // The list holds what is news, not every check.
  std::vector<std::string> kinds;
  // Two kinds come from each check: 12 gives change and in_stock, the 503 gives change and
  // failure, 0 gives change and out_of_stock. The check events, which the stream does send, are
  // left out of this list.
  for (const auto& event : state["events"]) kinds.push_back(event["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"change", "in_stock", "change", "failure", "change",
                                             "out_of_stock"}));

  // The items' last checks only when asked for.
  EXPECT_FALSE(state["items"][0].contains("recent"));
  const auto asked = served.client().Get("/api/v1/state?recent=1");
  ASSERT_TRUE(asked);
  const auto with_recent = nlohmann::json::parse(asked->body);
  // Recent values come as one array for each field, oldest first: item 0 went from 12 to 0.
  EXPECT_EQ(with_recent["items"][0]["recent"]["stock"], nlohmann::json::parse("[12,0]"));
  EXPECT_EQ(with_recent["items"][1]["recent"]["outcome"],
            nlohmann::json::parse(R"(["http_error"])"));
}

// A board of a few hundred kilobytes goes out in many pieces to a client that
// takes no compression, and whole, compressed, to one that does: the same
// state either way, the time of the answer aside.
TEST(State, TheSameStateCompressedOrNot) {
  Served served(quick_settings(), serve_tests::numbered_items(400, "油卡"));
  ASSERT_TRUE(served.server) << served.error;
  // Four rounds over 400 items make 1600 checks, which brings the answer with recent values above
  // the 128 KiB asked for below. The stock is the round's number, so it differs from round to
  // round.
  for (int round = 0; round < 4; ++round)
    for (std::size_t i = 0; i < 400; ++i) served.check(i, serve_tests::stock_of(round));
  // No check follows this wait, so both requests see the same board and can be compared field by
  // field.
  ASSERT_TRUE(served.server->drain(patience));

  RawConnection raw(served.port());
  raw.send(get_request(served.port(), "/api/v1/state?recent=1"));
  // Gives the body once it is complete, and nothing while the head is unfinished, Content-Length
  // is absent or fewer bytes than announced have come. An answer without Content-Length would
  // never count as complete, so the wait below also requires that header. The 4 skips the blank
  // line that ends the head.
  const auto body_in = [](const std::string& received) {
    const std::size_t head_end = received.find("\r\n\r\n");
    const auto length = header_of(received, "Content-Length");
    if (head_end == std::string::npos || !length) return std::optional<std::string>();
    const std::string body = received.substr(head_end + 4);
    if (body.size() < std::stoul(*length)) return std::optional<std::string>();
    return std::optional<std::string>(body);
  };
  ASSERT_TRUE(raw.read_until([&](const std::string& r) { return body_in(r).has_value(); },
                             patience));
  EXPECT_EQ(header_of(raw.received(), "Content-Encoding"), std::nullopt);
  auto plain = nlohmann::json::parse(*body_in(raw.received()));

  auto client = served.client();
  const auto answer = client.Get("/api/v1/state?recent=1", {{"Accept-Encoding", "gzip"}});
  ASSERT_TRUE(answer);
  // cpp-httplib unpacks the body by itself but leaves this header in place, so the header shows
  // that the answer was compressed and the body can still be parsed as it is.
  EXPECT_EQ(answer->get_header_value("Content-Encoding"), "gzip");
  auto compressed = nlohmann::json::parse(answer->body);

  EXPECT_GT(plain.dump().size(), 128u * 1024);  // more than one buffer of the server's
  EXPECT_EQ(plain["items"].size(), 400u);
  EXPECT_EQ(plain["items"][399]["checks"], 4);
  plain.erase("now");
  compressed.erase("now");
  EXPECT_EQ(plain, compressed);
}

TEST(History, ColumnsFromTheHistoryFile) {
  const TempDir dir;
  const auto now = std::chrono::system_clock::now();
  // A history file also holds records that are not checks. This one must be passed over: the file
  // has 101 lines and the answer counts 100.
  std::string lines = "{\"record\":\"start\"}\n";
  for (int i = 0; i < 100; ++i) {
    // Oldest first, one a minute: i = 0 lies 100 minutes back and i = 99 one minute back. All of
    // them fall inside the 24 hours asked for and none lies in the future.
    const auto time = now - std::chrono::minutes(100 - i);
    lines += "{\"time\":\"" + local_rfc3339(time) +
             "\",\"item\":\"油卡\",\"product\":\"1\",\"inventory\":\"2\",\"outcome\":\"stock\","
             "\"figure\":\"" +
             std::to_string(i) + "\",\"stock\":" + std::to_string(i) +
             ",\"previous\":null,\"status\":200,\"latency_ms\":40}\n";
  }
  ServeSettings settings = quick_settings();
  settings.history_file = dir.write("history.jsonl", lines);
  Served served(settings, {{"1", "2", "油卡"}});
  ASSERT_TRUE(served.server) << served.error;
  // The item is the UTF-8 of 油卡, percent-encoded, so the server has to decode it before it can
  // match the name in the file.
  const auto answer =
      served.client().Get("/api/v1/history?item=%E6%B2%B9%E5%8D%A1&since=24h&points=10");
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->status, 200) << answer->body;
  const auto history = nlohmann::json::parse(answer->body);
  EXPECT_EQ(history["item"], "油卡");
  // points is an upper limit: the 100 readings are gathered into 10 columns or fewer. The last
  // column must still end with the newest reading, 99, whatever the grouping.
  EXPECT_LE(history["columns"].size(), 10u);
  EXPECT_EQ(history["columns"].back()["last"]["stock"], 99);
  EXPECT_EQ(history["lines"], 100);
  const auto bad = served.client().Get("/api/v1/history?item=x&points=9999");
  // A number of points out of range is refused rather than cut down to the limit, and the message
  // has to name the parameter.
  EXPECT_EQ(bad->status, 400);
  EXPECT_NE(bad->body.find("points"), std::string::npos);
}

// ---- who may ask ----

TEST(Access, LoopbackWithoutTokenOnlyByALoopbackName) {
  Served served;
  ASSERT_TRUE(served.server) << served.error;
  EXPECT_EQ(served.server->url(), "http://127.0.0.1:" + std::to_string(served.port()) + "/");
  httplib::Headers rebound{{"Host", "shop.example:8080"}};
  EXPECT_EQ(served.client().Get("/api/v1/state", rebound)->status, 403);
  httplib::Headers named{{"Host", "localhost:" + std::to_string(served.port())}};
  EXPECT_EQ(served.client().Get("/api/v1/state", named)->status, 200);
}

TEST(Access, AnotherAddressNeedsAPrivateTokenFile) {
  struct Row {
    const char* name;
    std::string host;
    std::optional<mode_t> token_mode;  // none: no token file
    // A part of the error text that tells which rule refused the start, so a row cannot pass
    // because of some other failure.
    std::string mentions;
  };
  // None of these gets as far as binding: the rules are checked first.
  const Row rows[] = {
      {"all_addresses_without_token", "0.0.0.0", std::nullopt, "needs a token file"},
      {"ipv6_any_without_token", "::", std::nullopt, "needs a token file"},
      {"private_address_without_token", "192.168.1.10", std::nullopt, "needs a token file"},
      {"token_readable_by_group", "0.0.0.0", 0640, "chmod 600"},
      {"token_readable_by_others", "127.0.0.1", 0604, "group or others"},
  };
  const TempDir dir;
  // The last row binds only to the loopback, where no token is needed, and is refused all the
  // same: once a token file is given, its mode has to be private. 0640 lets the group read it,
  // 0604 everyone else.
  for (const Row& row : rows) {
    ServeSettings settings = quick_settings();
    settings.host = row.host;
    if (row.token_mode)
      settings.token_file = dir.write("token", "abcdefghijklmnop0123", *row.token_mode);
    Served served(settings);
    EXPECT_FALSE(served.server) << row.name;
    EXPECT_NE(served.error.find(row.mentions), std::string::npos)
        << row.name << ": " << served.error;
    // The message about the file may be printed or logged, so it must not quote what the file
    // holds.
    EXPECT_EQ(served.error.find("abcdefghijklmnop0123"), std::string::npos) << row.name;
  }
}

TEST(Access, WithATokenEveryRequestNeedsIt) {
  const TempDir dir;
  const std::string token = "Tok3n-for.the_live~page";
  ServeSettings settings = quick_settings();
  // A token file on the loopback: the same rules as on any other address.
  settings.token_file = dir.write("token", token + "\n");
  // The file ends in a newline, while the requests below send the token without one, so the server
  // has to strip it on reading.
  Served served(settings);
  ASSERT_TRUE(served.server) << served.error;
  EXPECT_EQ(served.server->url().find(token), std::string::npos);
  auto client = served.client();

  struct Row {
    const char* name;
    std::string path;
    httplib::Headers headers;
    int status;
  };
  // The wrong bearer is the right token plus one letter, so comparing only the beginning would not
  // do. With the token any Host passes, unlike on the open loopback. ?token= counts on the page
  // alone: the right token on /api/v1/state still gives 401.
  const Row rows[] = {
      {"page_without", "/", {}, 401},
      {"state_without", "/api/v1/state", {}, 401},
      {"events_without", "/events", {}, 401},
      {"metrics_without", "/metrics", {}, 401},
      {"wrong_bearer", "/api/v1/state", {{"Authorization", "Bearer " + token + "x"}}, 401},
      {"wrong_cookie", "/api/v1/state", {{"Cookie", "fuelcard_token=nope"}}, 401},
      {"bearer", "/api/v1/state", {{"Authorization", "Bearer " + token}}, 200},
      {"cookie", "/metrics", {{"Cookie", "a=b; fuelcard_token=" + token}}, 200},
      {"bearer_any_host",
       "/healthz",
       {{"Authorization", "Bearer " + token}, {"Host", "watch.lan"}},
       200},
      {"token_parameter_off_the_page", "/api/v1/state?token=" + token, {}, 401},
      {"wrong_token_parameter", "/?token=nope", {}, 401},
  };
  for (const Row& row : rows) {
    const auto answer = client.Get(row.path, row.headers);
    ASSERT_TRUE(answer) << row.name;
    EXPECT_EQ(answer->status, row.status) << row.name;
    // No body may repeat the token, whether the request was refused or answered.
    EXPECT_EQ(answer->body.find(token), std::string::npos) << row.name;
    // HTTP requires a 401 to name the scheme that would be accepted.
    if (row.status == 401) {
      EXPECT_EQ(answer->get_header_value("WWW-Authenticate").rfind("Bearer", 0), 0u) << row.name;
    }
  }
  // The page's ?token= becomes a cookie the script's requests carry, and
  // leaves the address bar.
  const auto entry = client.Get("/?token=" + token);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->status, 303);
  EXPECT_EQ(entry->get_header_value("Location"), "/");
  const std::string cookie = entry->get_header_value("Set-Cookie");
  // The semicolon after the token shows that the cookie's value ends there. HttpOnly keeps the
  // page's scripts from reading it, and SameSite=Strict keeps the browser from sending it with
  // requests that other sites start.
  EXPECT_EQ(cookie.rfind("fuelcard_token=" + token + ";", 0), 0u) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos);
  // A stream refused for want of the token holds no place.
  EXPECT_TRUE(served.server->stream_positions().empty());
}

TEST(Start, ABindFailureSaysWhy) {
  Served first;
  ASSERT_TRUE(first.server) << first.error;
  ServeSettings settings = quick_settings();
  // first stays alive to the end of the test and holds the port, so the second bind has to fail.
  settings.port = first.port();
  Served second(settings);
  EXPECT_FALSE(second.server);
  EXPECT_NE(second.error.find("127.0.0.1:" + std::to_string(first.port())), std::string::npos)
      << second.error;
  EXPECT_NE(second.error.find("in use"), std::string::npos) << second.error;
}

// ---- the event stream ----

TEST(Stream, SnapshotFirstThenEachEventInOrder) {
  Served served;
  ASSERT_TRUE(served.server) << served.error;
  served.check(0, serve_tests::stock_of(3));
  // The snapshot must carry this id, and the first event after it the next one. That leaves no gap
  // between the two and repeats nothing the snapshot already holds.
  const std::uint64_t before = served.feed.last_id();
  auto stream = served.open_stream();
  EXPECT_EQ(status_of(stream->received()), 200);
  EXPECT_EQ(header_of(stream->received(), "Content-Type"), "text/event-stream");
  EXPECT_EQ(header_of(stream->received(), "Cache-Control"), "no-store");
  ASSERT_TRUE(
      stream->read_until([](const std::string& r) { return !named_events(r).empty(); }, patience));
  const auto opening = serve_tests::stream_events(serve_tests::dechunked(stream->received()));
  ASSERT_FALSE(opening.empty());
  // Server-sent events give this in milliseconds: a browser that loses the stream waits three
  // seconds before it connects again.
  EXPECT_EQ(opening.front().retry, 3000);
  const auto first = named_events(stream->received()).front();
  EXPECT_EQ(first.name, "snapshot");
  EXPECT_EQ(first.id, before);
  const auto snapshot = nlohmann::json::parse(first.data);
  EXPECT_EQ(snapshot["items"][0]["stock"], 3);
  // The page's first look: with each item's last checks.
  EXPECT_EQ(snapshot["items"][0]["recent"]["stock"], nlohmann::json::parse("[3]"));

  served.check(0, serve_tests::stock_of(0));              // check, change, out_of_stock
  served.check(1, serve_tests::no_answer_of("timeout"));  // check, change, failure
  served.check(1, serve_tests::stock_of(5));              // check, change, recovery, in_stock
  const std::uint64_t last = served.feed.last_id();
  // Waits for the newest id rather than for a number of events, so a missing or repeated event
  // shows in the comparisons below and not as a time-out here. back() is valid because the
  // snapshot has already been read.
  ASSERT_TRUE(stream->read_until(
      [&](const std::string& r) {
        const auto events = named_events(r);
        return events.back().id == last;
      },
      patience));
  const auto events = named_events(stream->received());
  std::vector<std::string> names;
  std::uint64_t previous = before;
  // Index 0 is the snapshot. The three checks give 3, 3 and 4 events, so the ids run from before +
  // 1 to before + 10 without a gap.
  for (std::size_t i = 1; i < events.size(); ++i) {
    names.push_back(events[i].name);
    EXPECT_EQ(events[i].id, previous + 1);
    previous = *events[i].id;
    const auto data = nlohmann::json::parse(events[i].data);
    EXPECT_EQ(data["id"], *events[i].id);
    EXPECT_EQ(data["kind"], events[i].name);
    EXPECT_TRUE(data["state"].is_object());
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"check", "change", "out_of_stock", "check", "change",
                                      "failure", "check", "change", "recovery", "in_stock"}));
  EXPECT_TRUE(served.server->drain(patience));
}

TEST(Stream, AReconnectGetsWhatItMissed) {
  ServeSettings settings = quick_settings();
  settings.ring_capacity = 8;
  Served served(settings);
  ASSERT_TRUE(served.server) << served.error;
  for (long long stock = 1; stock <= 3; ++stock) served.check(0, serve_tests::stock_of(stock));
  const std::uint64_t newest = served.feed.last_id();
  // Makes sure that newest - 3, used in the first row, is the id of an event that was really sent.
  ASSERT_GE(newest, 6u);

  struct Row {
    const char* name;
    std::string last_seen;
    bool snapshot;  // else the events after last_seen
  };
  // The ids are worked out before the loop, while each row adds events. By its turn the second row
  // is behind by what the first one added, and its stream still has to begin at newest + 1. An id
  // the server has not reached yet cannot be resumed from, so it gets a snapshot, as does text
  // that is no number.
  const Row rows[] = {
      {"still_in_the_ring", std::to_string(newest - 3), false},
      {"saw_everything", std::to_string(newest), false},
      {"from_another_run", std::to_string(newest + 100), true},
      {"not_a_number", "x", true},
  };
  for (const Row& row : rows) {
    auto stream = served.open_stream({"Last-Event-ID: " + row.last_seen});
    served.check(2, serve_tests::http_error_of(500));  // something new, so every row sees one event
    const std::uint64_t last = served.feed.last_id();
    ASSERT_TRUE(stream->read_until(
        [&](const std::string& r) {
          const auto events = named_events(r);
          return !events.empty() && events.back().id == last;
        },
        patience))
        << row.name;
    const auto events = named_events(stream->received());
    EXPECT_EQ(events.front().name == "snapshot", row.snapshot) << row.name;
    if (!row.snapshot) {
      // The first event has to be the one right after last_seen: a higher id would mean a lost
      // event, the same id a repeated one.
      EXPECT_EQ(events.front().id, std::stoull(row.last_seen) + 1) << row.name;
    }
  }

  // Far behind: what followed has left the ring, so a fresh snapshot.
  for (int i = 0; i < 10; ++i) served.check(1, serve_tests::stock_of(i));
  // Ten more checks give at least ten events, more than the ring's 8, so the event with id 3 is
  // gone and a replay would have a hole.
  auto stream = served.open_stream({"Last-Event-ID: 2"});
  ASSERT_TRUE(
      stream->read_until([](const std::string& r) { return !named_events(r).empty(); }, patience));
  const auto fresh = named_events(stream->received()).front();
  EXPECT_EQ(fresh.name, "snapshot");
  EXPECT_EQ(fresh.id, served.feed.last_id());
}

TEST(Stream, AtMostSixteenAndThePageStillAnswers) {
  Served served;
  ASSERT_TRUE(served.server) << served.error;
  // Holds the connections open. A stream dropped here would close and give up its place, and the
  // limit would never be reached.
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 16; ++i) {
    streams.push_back(served.open_stream());
    EXPECT_EQ(status_of(streams.back()->received()), 200) << i;
  }
  EXPECT_TRUE(eventually([&] { return served.server->stream_positions().size() == 16; }));
  const auto refused = served.open_stream();
  EXPECT_EQ(status_of(refused->received()), 503);
  EXPECT_TRUE(header_of(refused->received(), "Retry-After"));
  // Threads beyond the streams: the rest of the server still answers.
  EXPECT_EQ(served.client().Get("/api/v1/state")->status, 200);
  // A HEAD request is told of the full house just as a GET is.
  EXPECT_EQ(served.client().Head("/events")->status, 503);

  // A browser that left frees its place once its stream notices.
  streams.front()->close();
  // The server learns of the closed connection when it next writes to it. No events are sent here,
  // so that is the keep-alive comment, and the short interval in quick_settings keeps this wait
  // brief.
  EXPECT_TRUE(eventually([&] { return served.server->stream_positions().size() == 15; }));
  EXPECT_EQ(status_of(served.open_stream()->received()), 200);
}

TEST(Stream, ABrowserThatStopsReadingNeverHoldsTheEngine) {
  ServeSettings settings = quick_settings();
  settings.io_timeout = 4s;  // how long a stuck write waits before its stream is closed
  Served served(settings);
  ASSERT_TRUE(served.server) << served.error;
  // A tiny receive window that is never read from.
  auto stuck = served.open_stream({}, 2048);
  ASSERT_EQ(status_of(stuck->received()), 200);
  ASSERT_TRUE(eventually([&] { return served.server->stream_positions().size() == 1; }));

  // Events of a kilobyte each until the socket's buffers are full, the
  // stream's write waits out its time-out and the stream is closed. Had
  // on_event waited for that write even once, it would have taken about
  // the time-out; it takes microseconds, so half the time-out is a bound no
  // busy machine comes near.
  const std::string figure(1000, '7');
  auto slowest = std::chrono::steady_clock::duration::zero();
  // The loop ends when the server drops the stream. This deadline turns a stream that is never
  // dropped into a failure instead of an endless loop.
  const auto deadline = std::chrono::steady_clock::now() + patience;
  for (int i = 0; !served.server->stream_positions().empty(); ++i) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the stuck stream was never closed";
    // The feed is called directly and not through served.check(), so that its own work stays out
    // of the measured time. The number added to the figure makes each one differ from the last.
    const auto events = served.feed.check(static_cast<std::size_t>(i) % 3,
                                          serve_tests::figure_of(figure + std::to_string(i)));
    for (const EventPtr& event : events) {
      const auto started = std::chrono::steady_clock::now();
      served.server->on_event(event);
      // Keeps the longest single call and not the sum: one call that waited for the socket would
      // show at once, however many quick ones surround it.
      slowest = std::max(slowest, std::chrono::steady_clock::now() - started);
    }
    if (i % 16 == 0) std::this_thread::sleep_for(1ms);  // a pace, not a wait for anything
  }
  EXPECT_LT(slowest, settings.io_timeout / 2);
  EXPECT_EQ(served.client().Get("/healthz")->status, 200);
}

TEST(Stop, EndsStreamsAndConnectionsWithinTwoSeconds) {
  Served served;
  ASSERT_TRUE(served.server) << served.error;
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int i = 0; i < 3; ++i) streams.push_back(served.open_stream());
  ASSERT_TRUE(eventually([&] { return served.server->stream_positions().size() == 3; }));
  RawConnection idle(served.port());     // connected, nothing sent
  RawConnection halfway(served.port());  // a request that never ends
  // The blank line that ends a request head is missing, so the server is still reading when the
  // stop comes.
  halfway.send("GET /api/v1/state HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  RawConnection kept(served.port());  // one answer, then kept alive
  kept.send(get_request(served.port(), "/healthz"));
  // Once the answer is in, this connection is idle between two requests, which is the state the
  // stop has to deal with here.
  ASSERT_TRUE(kept.read_until(
      [](const std::string& r) { return r.find("ok\n") != std::string::npos; }, patience));

  const auto started = std::chrono::steady_clock::now();
  served.server->stop(0ms);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  // The browser's side must see the connection end, so the stop has to close the streams and not
  // merely forget them.
  for (auto& stream : streams) EXPECT_TRUE(stream->read_to_close(patience));
  EXPECT_TRUE(served.server->stream_positions().empty());
  // Events after the stop are dropped; a second stop does nothing.
  served.check(0, serve_tests::stock_of(1));
  served.server->stop(0ms);
  // Neither the ordinary stop, the late event nor the second stop is worth a warning.
  EXPECT_TRUE(served.warnings.lines.empty());
}

// ---- metrics ----

TEST(Metrics, CountsFromEventsAndPushes) {
  Served served(quick_settings(), {{"1", "2", "油卡"}});
  ASSERT_TRUE(served.server) << served.error;
  served.check(0, serve_tests::stock_of(12));
  served.check(0, serve_tests::http_error_of(502));
  // The counter is called by itself, without the server, as the push sinks would call it.
  const PushCounter count = served.server->push_counter();
  count("ntfy", PushResult::delivered);
  count("webhook", PushResult::failed);
  ASSERT_TRUE(served.server->drain(patience));
  const auto answer = served.client().Get("/metrics");
  ASSERT_TRUE(answer);
  const std::string& text = answer->body;
  const std::string item = R"(item="油卡",product="1",inventory="2")";
  // The newline after the 1 matters: without it a count of 10 or 12 would match too. The search
  // also fixes the order of the labels.
  EXPECT_NE(text.find("fuelcard_checks_total{" + item + ",outcome=\"stock\"} 1\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("fuelcard_checks_total{" + item + ",outcome=\"http_error\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("fuelcard_pushes_total{target=\"ntfy\",result=\"delivered\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("fuelcard_build_info{version=\"9.8.7\"} 1\n"), std::string::npos);
  // The push sinks may outlive the server.
  served.server.reset();
  // This call comes after the server is destroyed, so the counter has to keep alive what it counts
  // into and must not refer back to the server.
  count("ntfy", PushResult::dropped);
}

}  // namespace
}  // namespace fuelcard::watch::serve
