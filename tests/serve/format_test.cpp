// The live page's formats and rules without a server: addresses, tokens,
// the event stream's text, the event ring, the JSON, the metrics text, the
// history reduction and the page's files.
#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "engine_feed.h"
#include "serve/event_ring.h"
#include "serve/history_query.h"
#include "serve/listen_address.h"
#include "serve/metrics.h"
#include "serve/page_files.h"
#include "serve/sse.h"
#include "serve/state_json.h"
#include "serve/state_pieces.h"
#include "serve/token.h"
#include "temp_dir.h"
#include "test_support/named_rows.h"

namespace fuelcard::watch::serve {
namespace {

using serve_tests::EngineFeed;
using serve_tests::TempDir;
using test_support::NamedRow;
using test_support::row_name;

const std::string fffd = "\xEF\xBF\xBD";

// ---- addresses ----

struct AddressRow : NamedRow {
  std::string text;
  std::string host;  // "" when an error is expected
  int port = 0;
};

class ListenAddressText : public ::testing::TestWithParam<AddressRow> {};

TEST_P(ListenAddressText, ReadsHostAndPortOrSaysWhy) {
  const AddressRow& row = GetParam();
  const ListenAddressParse parse = parse_listen_address(row.text);
  if (row.host.empty()) {
    EXPECT_FALSE(parse.error.empty());
  } else {
    EXPECT_EQ(parse.error, "");
    EXPECT_EQ(parse.address.host, row.host);
    EXPECT_EQ(parse.address.port, row.port);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ListenAddressText,
    ::testing::Values(AddressRow{{"ipv4"}, "127.0.0.1:8080", "127.0.0.1", 8080},
                      AddressRow{{"any_port"}, "localhost:0", "localhost", 0},
                      AddressRow{{"ipv6"}, "[::1]:9000", "::1", 9000},
                      AddressRow{{"all_addresses"}, "0.0.0.0:80", "0.0.0.0", 80},
                      AddressRow{{"highest_port"}, "127.0.0.1:65535", "127.0.0.1", 65535},
                      AddressRow{{"no_port"}, "8080", ""},
                      AddressRow{{"ipv6_without_brackets"}, "::1:80", ""},
                      AddressRow{{"empty_port"}, "127.0.0.1:", ""},
                      AddressRow{{"port_too_high"}, "127.0.0.1:65536", ""},
                      AddressRow{{"negative_port"}, "127.0.0.1:-1", ""},
                      AddressRow{{"port_not_a_number"}, "127.0.0.1:8o", ""},
                      AddressRow{{"no_host"}, ":80", ""}),
    row_name<AddressRow>);

struct HostRow : NamedRow {
  std::string text;
  bool loopback = false;
};

class LoopbackHost : public ::testing::TestWithParam<HostRow> {};

TEST_P(LoopbackHost, OnlyTheLoopbackIsOne) {
  EXPECT_EQ(is_loopback_host(GetParam().text), GetParam().loopback);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LoopbackHost,
    ::testing::Values(
        HostRow{{"localhost"}, "localhost", true}, HostRow{{"localhost_upper"}, "LocalHost", true},
        HostRow{{"ipv4"}, "127.0.0.1", true}, HostRow{{"ipv4_other"}, "127.4.5.6", true},
        HostRow{{"ipv6"}, "::1", true}, HostRow{{"ipv6_brackets"}, "[::1]", true},
        HostRow{{"all_addresses"}, "0.0.0.0", false}, HostRow{{"private"}, "192.168.1.10", false},
        HostRow{{"ipv6_any"}, "::", false}, HostRow{{"three_parts"}, "127.0.0", false},
        HostRow{{"part_too_big"}, "127.0.0.256", false},
        HostRow{{"name_under_127"}, "127.0.0.1.example", false},
        HostRow{{"name_under_localhost"}, "localhost.example", false},
        HostRow{{"empty"}, "", false}),
    row_name<HostRow>);

class LoopbackHostHeader : public ::testing::TestWithParam<HostRow> {};

TEST_P(LoopbackHostHeader, NamesTheLoopback) {
  EXPECT_EQ(host_header_is_loopback(GetParam().text), GetParam().loopback);
}

INSTANTIATE_TEST_SUITE_P(Cases, LoopbackHostHeader,
                         ::testing::Values(HostRow{{"ipv4_port"}, "127.0.0.1:8080", true},
                                           HostRow{{"name"}, "localhost", true},
                                           HostRow{{"ipv6_port"}, "[::1]:80", true},
                                           HostRow{{"other_name"}, "shop.example:8080", false},
                                           HostRow{
                                               {"rebound_name"}, "127.0.0.1.example:8080", false},
                                           HostRow{{"junk_after_brackets"}, "[::1]x", false},
                                           HostRow{{"missing"}, "", false}),
                         row_name<HostRow>);

TEST(ListenUrl, PutsIpv6InBrackets) {
  EXPECT_EQ(listen_url("127.0.0.1", 8080), "http://127.0.0.1:8080/");
  EXPECT_EQ(listen_url("::1", 80), "http://[::1]:80/");
  EXPECT_EQ(listen_url("localhost", 1), "http://localhost:1/");
}

// ---- tokens ----

TEST(Token, ComparedWhole) {
  EXPECT_TRUE(same_token("abcdefghijklmnop", "abcdefghijklmnop"));
  EXPECT_FALSE(same_token("abcdefghijklmnop", "abcdefghijklmnoq"));
  EXPECT_FALSE(same_token("abcdefghijklmnop", "abcdefghijklmno"));
  EXPECT_FALSE(same_token("abcdefghijklmnop", "abcdefghijklmnopq"));
  EXPECT_FALSE(same_token("abcdefghijklmnop", ""));
  EXPECT_FALSE(same_token("", ""));  // no token set lets nobody in by this door
}

TEST(Token, FoundInTheHeaderOrTheCookie) {
  EXPECT_EQ(bearer_token("Bearer abc.def"), "abc.def");
  EXPECT_EQ(bearer_token("bearer   abc "), "abc");
  EXPECT_EQ(bearer_token("Basic abc"), std::nullopt);
  EXPECT_EQ(bearer_token("Bearer"), std::nullopt);
  EXPECT_EQ(bearer_token("Bearer "), std::nullopt);
  EXPECT_EQ(bearer_token("Bearerabc"), std::nullopt);
  EXPECT_EQ(cookie_value("a=1; fuelcard_token=xyz; b=2", "fuelcard_token"), "xyz");
  EXPECT_EQ(cookie_value("fuelcard_token=xyz", "fuelcard_token"), "xyz");
  EXPECT_EQ(cookie_value("xfuelcard_token=xyz", "fuelcard_token"), std::nullopt);
  EXPECT_EQ(cookie_value("", "fuelcard_token"), std::nullopt);
}

struct TokenFileRow : NamedRow {
  std::string content;
  mode_t mode = 0600;
  std::string token;     // "" when refused
  std::string mentions;  // a piece the error must hold
};

class TokenFile : public ::testing::TestWithParam<TokenFileRow> {};

TEST_P(TokenFile, ReadOnlyWhenPrivateAndWellFormed) {
  const TokenFileRow& row = GetParam();
  const TempDir dir;
  const TokenFileRead read = read_token_file(dir.write("token", row.content, row.mode));
  EXPECT_EQ(read.token, row.token);
  if (row.token.empty()) {
    EXPECT_NE(read.error.find(row.mentions), std::string::npos) << read.error;
    // Whatever is wrong, the error never shows what the file holds.
    const std::string secret = row.content.substr(0, row.content.find('\n'));
    if (secret.size() >= 4) {
      EXPECT_EQ(read.error.find(secret), std::string::npos) << read.error;
    }
  } else {
    EXPECT_EQ(read.error, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenFile,
    ::testing::Values(
        TokenFileRow{{"private"}, "s3cr3t-t0ken-0123456789\n", 0600, "s3cr3t-t0ken-0123456789", ""},
        TokenFileRow{{"owner_only_read"},
                     "  s3cr3t-t0ken-0123456789  \r\nmore\n",
                     0400,
                     "s3cr3t-t0ken-0123456789",
                     ""},
        TokenFileRow{{"group_readable"}, "s3cr3t-t0ken-0123456789\n", 0640, "", "chmod 600"},
        TokenFileRow{{"others_readable"}, "s3cr3t-t0ken-0123456789\n", 0604, "", "mode 0604"},
        TokenFileRow{{"group_writable"}, "s3cr3t-t0ken-0123456789\n", 0620, "", "group or others"},
        TokenFileRow{{"too_short"}, "short\n", 0600, "", "16 to 512"},
        TokenFileRow{{"blank_inside"}, "s3cr3t t0ken 0123456789\n", 0600, "", "first line"},
        TokenFileRow{{"empty"}, "", 0600, "", "cannot read"}),
    row_name<TokenFileRow>);

TEST(TokenFile, MissingOrNotAFile) {
  const TempDir dir;
  EXPECT_NE(read_token_file(dir.path("absent")).error.find("cannot read"), std::string::npos);
  std::filesystem::create_directory(dir.path("folder"));
  EXPECT_NE(read_token_file(dir.path("folder")).error.find("not a regular file"),
            std::string::npos);
}

// ---- the event stream's text ----

TEST(SseText, EachLineOfDataIsADataLine) {
  EXPECT_EQ(sse_event("check", 7, "{\"a\":1}"), "event: check\nid: 7\ndata: {\"a\":1}\n\n");
  // A line break in the data cannot end the event or start a field.
  EXPECT_EQ(sse_event("x", 1, "a\nid: 99\r\nb\rc"),
            "event: x\nid: 1\ndata: a\ndata: id: 99\ndata: b\ndata: c\n\n");
  EXPECT_EQ(sse_retry(std::chrono::milliseconds(3000)), "retry: 3000\n\n");
  EXPECT_EQ(sse_comment("keep\nalive"), ": keep alive\n\n");
}

TEST(SseText, LastEventIdIsANumber) {
  EXPECT_EQ(parse_last_event_id("42"), 42u);
  EXPECT_EQ(parse_last_event_id(" 42 "), 42u);
  EXPECT_EQ(parse_last_event_id("0"), 0u);
  EXPECT_EQ(parse_last_event_id(""), std::nullopt);
  EXPECT_EQ(parse_last_event_id("-1"), std::nullopt);
  EXPECT_EQ(parse_last_event_id("4x"), std::nullopt);
  EXPECT_EQ(parse_last_event_id("99999999999999999999999"), std::nullopt);
}

// ---- the event ring ----

EventPtr event_with(std::uint64_t id, EventKind kind = EventKind::check) {
  auto event = std::make_shared<Event>();
  event->id = id;
  event->kind = kind;
  return event;
}

std::vector<std::uint64_t> ids_of(const std::vector<EventPtr>& events) {
  std::vector<std::uint64_t> ids;
  for (const auto& event : events) ids.push_back(event->id);
  return ids;
}

std::vector<std::uint64_t> ids_of(const std::vector<EventRing::Entry>& entries) {
  std::vector<std::uint64_t> ids;
  for (const auto& entry : entries) ids.push_back(entry.event->id);
  return ids;
}

TEST(EventRing, GivesWhatFollowsAnIdAndSaysWhenSomeIsGone) {
  EventRing ring(3, 2);
  for (std::uint64_t id = 1; id <= 5; ++id) ring.push(event_with(id));
  EXPECT_EQ(ring.newest_id(), 5u);
  EXPECT_EQ(ids_of(ring.after(2, 10).entries), (std::vector<std::uint64_t>{3, 4, 5}));
  EXPECT_FALSE(ring.after(2, 10).missed);
  EXPECT_TRUE(ring.after(1, 10).missed);  // 2 has left the ring
  EXPECT_EQ(ids_of(ring.after(3, 1).entries), (std::vector<std::uint64_t>{4}));
  EXPECT_TRUE(ring.after(5, 10).entries.empty());
}

TEST(EventRing, AnEventsTextIsMadeOnceForEveryStream) {
  EventRing ring(2, 0);
  for (std::uint64_t id = 1; id <= 3; ++id) ring.push(event_with(id));
  EXPECT_EQ(ring.after(1, 10).entries.front().text, nullptr);
  ring.keep_text(2, std::make_shared<const std::string>("two"));
  ring.keep_text(2, std::make_shared<const std::string>("second try"));  // the first one stays
  ring.keep_text(1, std::make_shared<const std::string>("gone"));        // left the ring
  const auto after = ring.after(1, 10);
  ASSERT_EQ(after.entries.size(), 2u);
  EXPECT_EQ(*after.entries[0].text, "two");
  EXPECT_EQ(after.entries[1].text, nullptr);
}

// A push's joined text goes to a stream that has sent everything before
// the push, and to no other.
TEST(EventRing, APushsJoinedTextIsForTheStreamsJustBeforeIt) {
  EventRing ring(100, 0);
  const auto push_with_text = [&](std::uint64_t first, std::uint64_t last) {
    std::vector<EventRing::Entry> entries;
    std::string joined;
    for (std::uint64_t id = first; id <= last; ++id) {
      entries.push_back({event_with(id), nullptr});
      joined += std::to_string(id) + ";";
    }
    ring.push(std::move(entries), std::make_shared<const std::string>(joined));
  };
  ring.push(event_with(1));  // without one
  push_with_text(2, 4);
  push_with_text(5, 5);
  EXPECT_EQ(ring.joined_after(0).text, nullptr);
  ASSERT_NE(ring.joined_after(1).text, nullptr);
  EXPECT_EQ(*ring.joined_after(1).text, "2;3;4;");
  EXPECT_EQ(ring.joined_after(1).last_id, 4u);
  EXPECT_EQ(*ring.joined_after(4).text, "5;");
  EXPECT_EQ(ring.joined_after(2).text, nullptr);  // halfway through a push
  EXPECT_EQ(ring.joined_after(5).text, nullptr);  // nothing after it yet
  // Only the last few are kept: a stream further behind reads the entries.
  for (std::uint64_t id = 6; id <= 30; ++id) push_with_text(id, id);
  EXPECT_EQ(ring.joined_after(1).text, nullptr);
  EXPECT_EQ(*ring.joined_after(29).text, "30;");
  EXPECT_EQ(ids_of(ring.after(1, 3).entries), (std::vector<std::uint64_t>{2, 3, 4}));
}

TEST(EventRing, KeepsTheNewsApartFromTheChecks) {
  EventRing ring(2, 2);
  ring.push(event_with(1, EventKind::check));
  ring.push(event_with(2, EventKind::change));
  ring.push(event_with(3, EventKind::failure));
  ring.push(event_with(4, EventKind::check));
  ring.push(event_with(5, EventKind::in_stock));
  ring.push(event_with(6, EventKind::check));
  ring.push(event_with(7, EventKind::check));
  EXPECT_EQ(ids_of(ring.newest_news(10)), (std::vector<std::uint64_t>{3, 5}));
  EXPECT_EQ(ids_of(ring.newest_news(1)), (std::vector<std::uint64_t>{5}));
}

TEST(EventRing, WaitersWakeForNewsOrTheClose) {
  EventRing ring(8, 0);
  std::thread pusher([&] { ring.push(event_with(1)); });
  EXPECT_TRUE(ring.wait_after(0, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  pusher.join();
  EXPECT_FALSE(ring.wait_after(1, std::chrono::steady_clock::now()));
  std::thread closer([&] { ring.close(); });
  EXPECT_FALSE(ring.wait_after(1, std::chrono::steady_clock::now() + std::chrono::seconds(30)));
  closer.join();
  EXPECT_TRUE(ring.closed());
  ring.push(event_with(2));
  EXPECT_EQ(ring.newest_id(), 1u);
}

// ---- the JSON ----

struct Board {
  explicit Board(std::vector<WatchItem> items)
      : board(items, std::chrono::system_clock::now()), feed(board, items, 5) {}
  SnapshotBoard board;
  EngineFeed feed;
};

TEST(StateJson, FieldsOfTheWatchersLinesAndTheShopsTextMadeSafe) {
  Board b({{"1", "2", "\"><svg onload=alert(1)>"}, {"3", "4", "油卡\u202E"}, {"5", "6", "later"}});
  b.feed.check(0, serve_tests::figure_of("</script><img src=x onerror=alert(1)>\x1B[2J"));
  b.feed.check(1, serve_tests::stock_of(7));
  b.feed.check(1, serve_tests::no_answer_of("timeout"));
  auto news = b.feed.check(1, serve_tests::stock_of(9));
  const auto state = nlohmann::json::parse(
      state_json(b.board.read(), news, "1.2.3", std::chrono::system_clock::now()));

  EXPECT_EQ(state["version"], "1.2.3");
  EXPECT_EQ(state["last_event_id"], b.feed.last_id());
  EXPECT_EQ(state["counts"],
            nlohmann::json::parse(R"({"in_stock":1,"out_of_stock":1,"failing":0,"unchecked":1})"));
  const auto& first = state["items"][0];
  EXPECT_EQ(first["item"], "\"><svg onload=alert(1)>");  // data stays data: the page escapes
  EXPECT_EQ(first["figure"], "</script><img src=x onerror=alert(1)>" + fffd + "[2J");
  EXPECT_EQ(first["outcome"], "figure");
  EXPECT_EQ(first["stock"], nullptr);
  EXPECT_EQ(first["state"], "out_of_stock");
  for (const char* field :
       {"time", "item", "product", "inventory", "outcome", "figure", "stock", "status",
        "latency_ms", "reason", "last_change", "checks", "failures", "last_error"})
    EXPECT_TRUE(first.contains(field)) << field;
  EXPECT_FALSE(first.contains("recent"));

  const auto& second = state["items"][1];
  EXPECT_EQ(second["item"], "油卡" + fffd);
  EXPECT_EQ(second["stock"], 9);
  EXPECT_EQ(second["state"], "in_stock");
  EXPECT_EQ(second["checks"], 3);
  EXPECT_EQ(second["failures"], 1);
  EXPECT_EQ(second["last_error"], "no answer: timeout");
  const auto with_recent = nlohmann::json::parse(state_json(
      b.board.read(), news, "1.2.3", std::chrono::system_clock::now(), RecentChecks::included));
  EXPECT_EQ(with_recent["items"][1]["recent"]["stock"], nlohmann::json::parse("[7,null,9]"));
  EXPECT_EQ(with_recent["items"][1]["recent"]["outcome"],
            nlohmann::json::parse(R"(["stock","no_answer","stock"])"));

  EXPECT_EQ(state["items"][2]["state"], "unchecked");
  EXPECT_EQ(state["items"][2]["time"], nullptr);
  // The event list passed in, as given.
  ASSERT_EQ(state["events"].size(), news.size());
  EXPECT_EQ(state["events"][0]["kind"], "check");
}

TEST(StateJson, AnEventCarriesTheItemAsTheBoardShowsIt) {
  Board b({{"1", "2", "card"}});
  b.feed.check(0, serve_tests::http_error_of(503));
  const auto events = b.feed.check(0, serve_tests::stock_of(12));
  ASSERT_GE(events.size(), 3u);  // check, change, recovery, in_stock
  const auto snapshot = b.board.read();
  const auto json = nlohmann::json::parse(event_json(*events[1], snapshot.items[0].get()));
  EXPECT_EQ(json["kind"], "change");
  EXPECT_EQ(json["id"], events[1]->id);
  EXPECT_EQ(json["stock"], 12);
  EXPECT_EQ(json["previous_outcome"], "http_error");
  EXPECT_EQ(json["state"]["checks"], 2);
  EXPECT_EQ(nlohmann::json::parse(event_json(*events[0], nullptr))["state"], nullptr);
}

// The pieces kept between answers: an item published anew is made anew, an
// unchanged one is shared, and the state put together from them is, byte for
// byte, the state made whole, whatever was published in between: the first
// item, the last, neighbours, all at once, or nothing. A joined text an
// answer still holds is never written over.
TEST(StatePieces, FollowTheBoardAndMakeTheWholeState) {
  std::vector<WatchItem> items;
  for (int i = 0; i < 9; ++i)
    items.push_back({std::to_string(i), "2", "item \"" + std::to_string(i)});
  Board b(items);
  StatePieces pieces;
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1766389201));
  std::vector<EventPtr> news;
  const auto same_as_whole = [&] {
    const BoardText kept = pieces.board_text(b.board);
    EXPECT_EQ(whole_text(state_text(kept, *pieces.event_list(news), "1.0", now)),
              state_json(b.board.read(), news, "1.0", now));
    return kept.items;
  };
  JsonPiece joined = same_as_whole();
  EXPECT_EQ(pieces.board_text(b.board).items, joined);  // nothing published: the same text
  const std::vector<std::vector<std::size_t>> publishes = {
      {0}, {8}, {3, 4}, {1, 5, 7}, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {2}};
  long long stock = 0;
  for (const auto& published : publishes) {
    for (const std::size_t i : published) {
      const auto events = b.feed.check(
          i, ++stock % 3 == 0 ? serve_tests::http_error_of(503) : serve_tests::stock_of(stock));
      news.insert(news.end(), events.begin(), events.end());
    }
    const JsonPiece before = pieces.item(6, b.board.read_item(6));
    const std::string held = *joined;  // as an answer still being sent holds it
    const JsonPiece rejoined = same_as_whole();
    EXPECT_NE(rejoined, joined);
    EXPECT_EQ(*joined, held);
    joined = rejoined;
    if (std::find(published.begin(), published.end(), 6) == published.end()) {
      EXPECT_EQ(pieces.item(6, b.board.read_item(6)), before);  // not published since: shared
    }
  }
  EXPECT_EQ(nlohmann::json::parse(*pieces.item(2, b.board.read_item(2)))["stock"], stock);
  const auto list = pieces.event_list(news);
  EXPECT_EQ(pieces.event_list(news), list);
  EXPECT_EQ(pieces.item(70, nullptr), nullptr);
}

TEST(StateJson, TimesAreRfc3339WithTheOffset) {
  const std::string text = local_rfc3339(
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1766389201123)));
  // "2026-12-22T07:40:01.123+08:00": digits and separators in their places.
  const std::string shape = "dddd-dd-ddTdd:dd:dd.123?dd:dd";
  ASSERT_EQ(text.size(), shape.size()) << text;
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd')
      EXPECT_TRUE(text[i] >= '0' && text[i] <= '9') << text;
    else if (shape[i] == '?')
      EXPECT_TRUE(text[i] == '+' || text[i] == '-') << text;
    else
      EXPECT_EQ(text[i], shape[i]) << text;
  }
}

// ---- the metrics text ----

struct LabelRow : NamedRow {
  std::string in;
  std::string out;
};

class LabelValue : public ::testing::TestWithParam<LabelRow> {};

TEST_P(LabelValue, EscapedAsTheFormatSays) {
  EXPECT_EQ(escape_label_value(GetParam().in), GetParam().out);
}

INSTANTIATE_TEST_SUITE_P(Cases, LabelValue,
                         ::testing::Values(LabelRow{{"plain"}, "油卡 1", "油卡 1"},
                                           LabelRow{{"quote"}, "a\"b", "a\\\"b"},
                                           LabelRow{{"backslash"}, "a\\b", "a\\\\b"},
                                           LabelRow{{"line_feed"}, "a\nb", "a\\nb"},
                                           LabelRow{{"not_utf8"}, "a\xFF", "a" + fffd}),
                         row_name<LabelRow>);

// A sample line: a name, labels in braces (quoted values, only \\ \" \n
// escaped), one value.
bool is_sample_line(std::string_view line) {
  std::size_t at = 0;
  auto name_char = [&](std::size_t i) {
    return i < line.size() && ((line[i] >= 'a' && line[i] <= 'z') || line[i] == '_');
  };
  while (name_char(at)) ++at;
  if (at == 0) return false;
  if (at < line.size() && line[at] == '{') {
    ++at;
    while (at < line.size() && line[at] != '}') {
      const std::size_t name_start = at;
      while (name_char(at)) ++at;
      if (at == name_start || line.substr(at, 2) != "=\"") return false;
      for (at += 2; at < line.size() && line[at] != '"'; ++at) {
        if (line[at] == '\n') return false;
        if (line[at] == '\\' &&
            (at + 1 >= line.size() ||
             std::string_view("\\\"n").find(line[++at]) == std::string_view::npos))
          return false;
      }
      if (++at < line.size() && line[at] == ',') ++at;
    }
    if (at++ >= line.size()) return false;
  }
  if (at >= line.size() || line[at] != ' ') return false;
  const std::string value(line.substr(at + 1));
  char* end = nullptr;
  std::strtod(value.c_str(), &end);
  return !value.empty() && *end == '\0';
}

// Every line a sample, a HELP or a TYPE; each family typed once.
void expect_well_formed(const std::string& text) {
  std::set<std::string> typed;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("# TYPE ")) {
      EXPECT_TRUE(typed.insert(line.substr(7, line.find(' ', 7) - 7)).second) << line;
    } else if (!line.starts_with("# HELP ")) {
      EXPECT_TRUE(is_sample_line(line)) << line;
    }
  }
}

TEST(MetricsText, ItemsChecksDurationsAndPushes) {
  Board b({{"1", "2", "a \"quoted\"\nname"}, {"3", "4", "second"}});
  MetricCounts counts;
  const std::string figure = "</script><img src=x onerror=alert(1)>";
  for (const auto& found :
       {serve_tests::stock_of(12), serve_tests::http_error_of(503), serve_tests::stock_of(3)})
    for (const auto& event : b.feed.check(0, found)) counts.count_event(*event);
  for (const auto& event : b.feed.check(1, serve_tests::figure_of(figure)))
    counts.count_event(*event);
  for (const auto& event : b.feed.check(1, serve_tests::no_answer_of("connection refused")))
    counts.count_event(*event);
  counts.count_push("ntfy", PushResult::delivered);
  counts.count_push("ntfy", PushResult::delivered);
  counts.count_push("web\"hook", PushResult::failed);

  const std::string text = render_metrics(b.board.read(), counts.read(), "0.2.0");
  expect_well_formed(text);
  const std::string first = R"(item="a \"quoted\"�name",product="1",inventory="2")";
  EXPECT_NE(text.find("fuelcard_item_stock{" + first + "} 3\n"), std::string::npos) << text;
  EXPECT_NE(text.find("fuelcard_item_in_stock{" + first + "} 0\n"), std::string::npos);
  EXPECT_NE(text.find("fuelcard_checks_total{" + first + ",outcome=\"stock\"} 2\n"),
            std::string::npos);
  EXPECT_NE(text.find("fuelcard_checks_total{" + first + ",outcome=\"http_error\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("fuelcard_checks_total{" + first + ",outcome=\"no_figure\"} 0\n"),
            std::string::npos);
  // The second item has no stock now: no stock sample, no error or figure text anywhere.
  EXPECT_EQ(text.find("fuelcard_item_stock{item=\"second\""), std::string::npos);
  EXPECT_EQ(text.find("refused"), std::string::npos);
  EXPECT_EQ(text.find("script"), std::string::npos);
  // Five checks: four of 40 ms, one of 15 s.
  EXPECT_NE(text.find("fuelcard_check_duration_seconds_bucket{le=\"0.05\"} 4\n"),
            std::string::npos);
  EXPECT_NE(text.find("fuelcard_check_duration_seconds_bucket{le=\"10\"} 4\n"), std::string::npos);
  EXPECT_NE(text.find("fuelcard_check_duration_seconds_bucket{le=\"15\"} 5\n"), std::string::npos);
  EXPECT_NE(text.find("fuelcard_check_duration_seconds_bucket{le=\"+Inf\"} 5\n"),
            std::string::npos);
  EXPECT_NE(text.find("fuelcard_check_duration_seconds_count 5\n"), std::string::npos);
  EXPECT_NE(text.find("fuelcard_check_duration_seconds_sum 15.16\n"), std::string::npos);
  EXPECT_NE(text.find("fuelcard_pushes_total{target=\"ntfy\",result=\"delivered\"} 2\n"),
            std::string::npos);
  EXPECT_NE(text.find("fuelcard_pushes_total{target=\"web\\\"hook\",result=\"failed\"} 1\n"),
            std::string::npos);
  EXPECT_NE(text.find("fuelcard_build_info{version=\"0.2.0\"} 1\n"), std::string::npos);
}

// ---- the history ----

struct SpanRow : NamedRow {
  std::string text;
  std::optional<std::int64_t> ms;
};

class HistorySpan : public ::testing::TestWithParam<SpanRow> {};

TEST_P(HistorySpan, AWholeNumberAndAUnit) {
  EXPECT_EQ(parse_span_ms(GetParam().text), GetParam().ms);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HistorySpan,
    ::testing::Values(
        SpanRow{{"seconds"}, "90s", 90000}, SpanRow{{"minutes"}, "30m", 1800000},
        SpanRow{{"hours"}, "24h", 86400000}, SpanRow{{"days"}, "7d", 604800000},
        SpanRow{{"longest"}, "400d", 34560000000}, SpanRow{{"too_long"}, "401d", std::nullopt},
        SpanRow{{"zero"}, "0h", std::nullopt}, SpanRow{{"no_unit"}, "24", std::nullopt},
        SpanRow{{"fraction"}, "1.5h", std::nullopt}, SpanRow{{"unit_only"}, "h", std::nullopt},
        SpanRow{{"huge"}, "99999999999999999999h", std::nullopt}),
    row_name<SpanRow>);

TEST(HistoryQueryText, ItemRequiredAndLimitsKept) {
  EXPECT_NE(parse_history_query("", "", "").error, "");
  const auto plain = parse_history_query("油卡", "", "");
  EXPECT_EQ(plain.error, "");
  EXPECT_EQ(plain.query.span_ms, default_history_span_ms);
  EXPECT_EQ(plain.query.points, default_history_points);
  EXPECT_EQ(parse_history_query("a", "2h", "50").query.points, 50);
  EXPECT_NE(parse_history_query("a", "2x", "").error, "");
  EXPECT_NE(parse_history_query("a", "", "1").error, "");
  EXPECT_NE(parse_history_query("a", "", "5001").error, "");
  EXPECT_NE(parse_history_query("a", "", "ten").error, "");
}

std::string history_line(std::int64_t ms, const std::string& item, const std::string& outcome,
                         std::optional<long long> stock) {
  nlohmann::ordered_json line;
  line["time"] =
      local_rfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
  line["item"] = item;
  line["product"] = "1";
  line["inventory"] = "2";
  line["outcome"] = outcome;
  line["figure"] = stock ? nlohmann::ordered_json(std::to_string(*stock)) : nullptr;
  line["stock"] = stock ? nlohmann::ordered_json(*stock) : nullptr;
  line["previous"] = nullptr;
  line["status"] = outcome == "http_error" ? 503 : 200;
  line["latency_ms"] = 40;
  return line.dump() + "\n";
}

TEST(History, ColumnsKeepEverySpikeAndSkipOtherLines) {
  const std::int64_t now = 1766389200000;
  const std::int64_t hour = 3600 * 1000;
  std::string file = "{\"record\":\"start\",\"time\":\"2026-12-22T00:00:00.000+00:00\"}\n";
  file += history_line(now - 30 * hour, "card", "stock", 4);  // before the span
  for (int i = 0; i < 500; ++i)
    file += history_line(now - 20 * hour + i * 60000, "card", "stock", i == 250 ? 999 : 5 + i % 3);
  file += history_line(now - 2 * hour, "card", "no_answer", std::nullopt);
  file += history_line(now - 1 * hour, "other", "stock", 77);
  file += "not json at all\n";
  file += history_line(now + hour, "card", "stock", 1);  // after now: left out
  const TempDir dir;
  const std::string path = dir.write("history.jsonl", file);

  HistoryQuery query;
  query.item = "card";
  query.points = 16;
  const HistoryAnswer answer = history_answer(path, query, now);
  ASSERT_EQ(answer.status, 200) << answer.body;
  const auto json = nlohmann::json::parse(answer.body);
  EXPECT_EQ(json["item"], "card");
  EXPECT_EQ(json["since_ms"], now - 24 * hour);
  EXPECT_EQ(json["before"],
            nlohmann::json::parse(R"({"failed":false,"unwatched":false,"stock":4})"));
  const auto& columns = json["columns"];
  ASSERT_LE(columns.size(), 16u);
  ASSERT_GE(columns.size(), 2u);
  std::int64_t highest = 0;
  bool failure = false;
  for (const auto& column : columns) {
    if (!column["max"].is_null()) highest = std::max<std::int64_t>(highest, column["max"]);
    failure = failure || column["failed"].get<bool>();
    EXPECT_LE(column["first_ms"].get<std::int64_t>(), column["last_ms"].get<std::int64_t>());
  }
  EXPECT_EQ(highest, 999);  // the one spike among 500 lines
  EXPECT_TRUE(failure);
  EXPECT_TRUE(columns.back()["last"]["failed"].get<bool>());
  EXPECT_EQ(json["skipped"], 2);  // the start record and the junk line
}

TEST(History, NoFileIsA404ThatSaysWhy) {
  HistoryQuery query;
  query.item = "card";
  const HistoryAnswer none = history_answer(std::nullopt, query, 0);
  EXPECT_EQ(none.status, 404);
  EXPECT_NE(none.body.find("--history"), std::string::npos);
  const TempDir dir;
  const HistoryAnswer missing = history_answer(dir.path("absent.jsonl"), query, 0);
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("does not exist yet"), std::string::npos);
  EXPECT_EQ(missing.body.find(dir.path("")), std::string::npos);  // no path shown
}

// ---- the page's files ----

TEST(PageFiles, AllThereAndNothingFromElsewhere) {
  for (const char* path : {"/index.html", "/app.js", "/style.css", "/icon.svg"}) {
    const PageFile* file = find_page_file(path);
    ASSERT_NE(file, nullptr) << path;
    EXPECT_GT(file->body.size(), 100u) << path;
    // Only the SVG namespace name looks like an address; nothing is fetched from one.
    std::string body(file->body);
    for (std::size_t at = body.find("://"); at != std::string::npos; at = body.find("://", at + 1))
      EXPECT_TRUE(at >= 4 && body.compare(at - 4, 26, "http://www.w3.org/2000/svg") == 0)
          << path << ": " << body.substr(at < 8 ? 0 : at - 8, 40);
  }
  EXPECT_EQ(find_page_file("/"), find_page_file("/index.html"));
  EXPECT_EQ(find_page_file("/missing.js"), nullptr);

  const std::string html(find_page_file("/index.html")->body);
  EXPECT_NE(html.find("<script src=\"/app.js\""), std::string::npos);
  EXPECT_EQ(html.find("<script>"), std::string::npos);  // the policy forbids inline script
  EXPECT_EQ(html.find("style=\""), std::string::npos);
  const std::string script(find_page_file("/app.js")->body);
  EXPECT_EQ(script.find("innerHTML"), std::string::npos);
  EXPECT_EQ(script.find("insertAdjacentHTML"), std::string::npos);
  EXPECT_EQ(script.find("eval("), std::string::npos);
}

TEST(PageFiles, ContentTypes) {
  EXPECT_EQ(content_type_for("/index.html"), "text/html; charset=utf-8");
  EXPECT_EQ(content_type_for("/app.js"), "text/javascript; charset=utf-8");
  EXPECT_EQ(content_type_for("/style.css"), "text/css; charset=utf-8");
  EXPECT_EQ(content_type_for("/icon.svg"), "image/svg+xml");
  EXPECT_EQ(content_type_for("/x.bin"), "application/octet-stream");
}

}  // namespace
}  // namespace fuelcard::watch::serve
