#include "serve/live_server.h"

#include <httplib.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include "serve/event_inbox.h"
#include "serve/event_ring.h"
#include "serve/history_query.h"
#include "serve/listen_address.h"
#include "serve/page_files.h"
#include "serve/sse.h"
#include "serve/state_json.h"
#include "serve/state_pieces.h"
#include "serve/token.h"

namespace fuelcard::watch::serve {
namespace {

// No inline script or style: the page's own files only, and no framing.
constexpr const char* content_security_policy =
    "default-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
constexpr std::chrono::milliseconds reconnect_delay{3000};
constexpr std::size_t events_in_list = 50;
constexpr std::size_t events_per_write = 64;
constexpr std::chrono::milliseconds longest_stop_drain{1000};
// How long the dispatcher gathers what follows an event before it hands the
// lot to the streams: each stream then wakes and writes once for the lot, not
// once an event (a thousand items at --period 1 end a check every
// millisecond). Most of the 50 ms an event may take to reach a browser;
// the rest is ample for the way there.
constexpr std::chrono::milliseconds gathering{35};
// Threads besides one a stream: the page, the API and scrapes never wait
// behind the streams.
constexpr std::size_t threads_besides_streams = 8;

using Clock = std::chrono::steady_clock;

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

void set_text(httplib::Response& res, int status, std::string text) {
  res.status = status;
  res.set_content(std::move(text) + "\n", "text/plain; charset=utf-8");
}

// The body as it is, without the copy set_content makes.
void set_body(httplib::Response& res, std::string body, const char* content_type) {
  res.body = std::move(body);
  res.set_header("Content-Type", content_type);
}

void set_header_once(httplib::Response& res, const char* name, const char* value) {
  if (!res.has_header(name)) res.set_header(name, value);
}

// Every answer, whichever way it was made.
void add_common_headers(const httplib::Request& req, httplib::Response& res) {
  set_header_once(res, "Content-Security-Policy", content_security_policy);
  set_header_once(res, "X-Content-Type-Options", "nosniff");
  set_header_once(res, "Referrer-Policy", "no-referrer");
  const bool page_file = res.status == 200 && find_page_file(req.path) != nullptr;
  set_header_once(res, "Cache-Control", page_file ? "no-cache" : "no-store");
}

bool is_upper_word(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// The answers the library makes, without a body, before any handler runs: a request line over
// its limit (414), a header line over its limit (400 after a good request
// line), a method it does not know (400 with no path).
void refine_library_error(const httplib::Request& req, httplib::Response& res) {
  if (!res.body.empty()) return;  // one of ours
  if (res.status == 414 || (res.status == 400 && !req.path.empty())) {
    res.status = 431;
  } else if (res.status == 400 && req.path.empty() && is_upper_word(req.method) &&
             req.version.starts_with("HTTP/1.") && req.method != "GET" && req.method != "HEAD") {
    res.status = 405;
    res.set_header("Allow", "GET, HEAD");
  }
}

std::string status_text(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 401:
      return "a token is needed";
    case 403:
      return "forbidden";
    case 404:
      return "not found";
    case 405:
      return "only GET and HEAD are answered here";
    case 431:
      return "request line or header too large (at most 8 KB)";
    case 503:
      return "unavailable";
    default:
      return "error";
  }
}

// The listening socket's options, which Linux hands on to every accepted
// socket: no SO_REUSEPORT (the library's default would let a second server
// share the port and take half the browsers), and a send time-out, without
// which a blocking send to a browser that stopped reading waits forever
// (the library waits for room only before a send, not within it).
void set_listening_options(int socket, std::chrono::milliseconds io_timeout) {
  const int yes = 1;
  ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  timeval timeout{};
  timeout.tv_sec = static_cast<time_t>(io_timeout.count() / 1000);
  timeout.tv_usec = static_cast<suseconds_t>(io_timeout.count() % 1000 * 1000);
  ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

// Why `host`:`port` cannot be bound, found by trying it again the same way
// (the library says only that it failed). Binds without listening.
std::string bind_failure_reason(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int resolved = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
  if (resolved != 0) return std::string("cannot resolve it: ") + ::gai_strerror(resolved);
  std::string reason = "unknown reason";
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    const int fd = ::socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (fd < 0) {
      reason = std::strerror(errno);
      continue;
    }
    const int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    const bool bound = ::bind(fd, address->ai_addr, address->ai_addrlen) == 0;
    reason = bound ? "it was taken at the time" : std::strerror(errno);
    ::close(fd);
    if (!bound) break;
  }
  ::freeaddrinfo(found);
  return reason;
}

}  // namespace

struct StreamCursor {
  std::atomic<std::uint64_t> position{0};
};

struct LiveServer::Shared {
  Shared(const SnapshotBoard& board, ServeSettings settings, std::string token,
         WarningSink warnings)
      : board(board),
        settings(std::move(settings)),
        token(std::move(token)),
        warnings(std::move(warnings)),
        ring(this->settings.ring_capacity, events_in_list) {}

  const SnapshotBoard& board;
  const ServeSettings settings;
  const std::string token;  // empty: none asked for
  const WarningSink warnings;
  EventInbox inbox;  // from the engine's thread to the dispatcher
  EventRing ring;    // from the dispatcher to the streams
  StatePieces pieces;
  const std::shared_ptr<MetricCounts> metrics = std::make_shared<MetricCounts>();
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> handed_over_id{0};  // the newest event on_event took
  std::atomic<std::uint64_t> dispatched_id{0};   // the newest one in the ring and counted

  mutable std::mutex streams_mutex;
  std::condition_variable streams_moved;
  std::vector<std::shared_ptr<StreamCursor>> streams;

  // A new stream's cursor; null when max_streams are open.
  std::shared_ptr<StreamCursor> open_stream() {
    const std::lock_guard lock(streams_mutex);
    if (streams.size() >= settings.max_streams) return nullptr;
    auto cursor = std::make_shared<StreamCursor>();
    cursor->position = ring.newest_id();
    streams.push_back(cursor);
    return cursor;
  }
  void close_stream(const std::shared_ptr<StreamCursor>& cursor) {
    {
      const std::lock_guard lock(streams_mutex);
      std::erase(streams, cursor);
    }
    streams_moved.notify_all();
  }
  void advance(StreamCursor& cursor, std::uint64_t position) {
    {
      const std::lock_guard lock(streams_mutex);
      cursor.position = position;
    }
    streams_moved.notify_all();
  }

  bool streaming() const {
    const std::lock_guard lock(streams_mutex);
    return !streams.empty();
  }

  // An event's text on the stream, with its item as the board shows it now.
  JsonPiece event_text(const Event& event) {
    const JsonPiece item = pieces.item(event.item_index, board.read_item(event.item_index));
    return std::make_shared<const std::string>(
        sse_event(event_kind_name(event.kind), event.id, event_json(event, item)));
  }

  // The batch as the ring keeps it: each event with its text when a stream
  // is open to send it, made here once for all streams; without when none
  // is, or when it would leave the ring with this batch, or when the server
  // stops (a stream that wants one after all makes it).
  std::vector<EventRing::Entry> ring_entries(std::vector<EventPtr> batch) {
    const std::size_t kept = std::min(batch.size(), settings.ring_capacity);
    const std::size_t first_text = streaming() && !stopping ? batch.size() - kept : batch.size();
    std::vector<EventRing::Entry> entries;
    entries.reserve(batch.size());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      JsonPiece text = i >= first_text ? event_text(*batch[i]) : nullptr;
      entries.push_back({std::move(batch[i]), std::move(text)});
    }
    return entries;
  }

  // The entries' texts one after another, for the streams that are up to
  // date; none when one has no text or there are more than a write takes.
  static JsonPiece joined_text(const std::vector<EventRing::Entry>& entries) {
    if (entries.empty() || entries.size() > events_per_write) return nullptr;
    std::size_t size = 0;
    for (const EventRing::Entry& entry : entries) {
      if (!entry.text) return nullptr;
      size += entry.text->size();
    }
    std::string text;
    text.reserve(size);
    for (const EventRing::Entry& entry : entries) text += *entry.text;
    return std::make_shared<const std::string>(std::move(text));
  }

  // What the engine left: waits for an event, then gathers the ones that
  // follow it for a while; empty once the inbox is closed and emptied.
  std::vector<EventPtr> gathered() {
    std::vector<EventPtr> batch = inbox.take();
    if (batch.empty() || stopping) return batch;
    std::this_thread::sleep_for(gathering);
    std::vector<EventPtr> rest = inbox.take_ready();
    batch.insert(batch.end(), std::make_move_iterator(rest.begin()),
                 std::make_move_iterator(rest.end()));
    return batch;
  }

  // The dispatcher's loop: counts what the engine left and hands it to the
  // streams, a batch at a time, until the inbox is closed and empty.
  void dispatch() {
    for (std::vector<EventPtr> batch = gathered(); !batch.empty(); batch = gathered()) {
      const std::uint64_t newest = batch.back()->id;
      try {
        for (const EventPtr& event : batch) metrics->count_event(*event);
        std::vector<EventRing::Entry> entries = ring_entries(std::move(batch));
        JsonPiece joined = joined_text(entries);
        ring.push(std::move(entries), std::move(joined));
      } catch (const std::exception&) {
        // Out of memory: these events are lost to the page; the next ones may fit.
      }
      {
        const std::lock_guard lock(streams_mutex);
        dispatched_id = newest;
      }
      streams_moved.notify_all();
    }
  }

  // Whether everything handed over is in the ring and sent by every stream.
  bool delivered() const {
    const std::uint64_t newest = handed_over_id;
    return dispatched_id >= newest &&
           std::all_of(streams.begin(), streams.end(),
                       [&](const auto& cursor) { return cursor->position >= newest; });
  }

  bool request_has_token(const httplib::Request& req) const {
    const std::string authorization = req.get_header_value("Authorization");
    const std::optional<std::string_view> bearer = bearer_token(authorization);
    if (bearer && same_token(token, *bearer)) return true;
    for (std::size_t i = 0; i < req.get_header_value_count("Cookie"); ++i) {
      const std::string cookies = req.get_header_value("Cookie", i);
      const std::optional<std::string_view> value = cookie_value(cookies, token_cookie_name);
      if (value && same_token(token, *value)) return true;
    }
    return false;
  }

  // Who may ask: with a token, whoever has it; without one, only requests
  // sent to a loopback name (a page elsewhere cannot reach us through a name
  // of its own that resolves to 127.0.0.1).
  httplib::Server::HandlerResponse admit(const httplib::Request& req,
                                         httplib::Response& res) const {
    using Answer = httplib::Server::HandlerResponse;
    if (req.method != "GET" && req.method != "HEAD") {
      res.set_header("Allow", "GET, HEAD");
      res.set_header("Connection", "close");
      set_text(res, 405, status_text(405));
      return Answer::Handled;
    }
    if (token.empty()) {
      if (host_header_is_loopback(req.get_header_value("Host"))) return Answer::Unhandled;
      set_text(res, 403, "this server answers only to a loopback name such as 127.0.0.1");
      return Answer::Handled;
    }
    if (req.path == "/" && req.has_param("token") &&
        same_token(token, req.get_param_value("token"))) {
      // The cookie carries the token from here on; the address bar drops it.
      res.status = 303;
      res.set_header("Location", "/");
      res.set_header("Set-Cookie", std::string(token_cookie_name) + "=" + token +
                                       "; Path=/; HttpOnly; SameSite=Strict");
      return Answer::Handled;
    }
    if (request_has_token(req)) return Answer::Unhandled;
    res.set_header("WWW-Authenticate", "Bearer realm=\"fuelcard-watch\"");
    set_text(res, 401, "a token is needed: Authorization: Bearer TOKEN, or open /?token=TOKEN");
    return Answer::Handled;
  }

  // The items' objects without their last checks are kept between answers;
  // with them they are made for the one answer.
  BoardText board_now(RecentChecks recent) {
    return recent == RecentChecks::included ? board_text(board.read(), recent)
                                            : pieces.board_text(board);
  }
  StateText state_of(const BoardText& items) {
    return state_text(items, *pieces.event_list(ring.newest_news(events_in_list)), settings.version,
                      std::chrono::system_clock::now());
  }

  std::string snapshot_event(std::uint64_t& position) {
    const BoardText now = board_now(RecentChecks::included);
    position = now.last_event_id;
    return sse_event("snapshot", now.last_event_id, whole_text(state_of(now)));
  }

  // Whether a browser that saw `id` can be given just what followed it.
  bool can_resume_after(std::uint64_t id) const {
    const std::uint64_t newest = std::max(ring.newest_id(), board.read().last_event_id);
    return id <= newest && !ring.after(id, 0).missed;
  }

  // What follows `position` on a stream, moving it to the last event sent.
  JsonPiece events_after(std::uint64_t& position) {
    EventRing::Joined joined = ring.joined_after(position);
    if (joined.text) {
      position = joined.last_id;
      return std::move(joined.text);
    }
    const EventRing::After after = ring.after(position, events_per_write);
    if (after.missed) return std::make_shared<const std::string>(snapshot_event(position));
    std::size_t size = 0;
    for (const EventRing::Entry& entry : after.entries) size += entry.text ? entry.text->size() : 0;
    std::string text;
    text.reserve(size);
    for (const EventRing::Entry& entry : after.entries) {
      const Event& event = *entry.event;
      if (entry.text) {
        text += *entry.text;
      } else {
        JsonPiece made = event_text(event);
        text += *made;
        ring.keep_text(event.id, std::move(made));
      }
      position = event.id;
    }
    return std::make_shared<const std::string>(std::move(text));
  }
};

namespace {

// One browser's stream. The library calls `next` again and again until it
// returns false (a write failed) or calls sink.done() (the server stops).
struct EventStream {
  std::shared_ptr<LiveServer::Shared> shared;
  std::shared_ptr<StreamCursor> cursor;
  std::optional<std::uint64_t> resume_after;
  bool started = false;

  // Never throws: the library calls this outside its own handlers' guard.
  bool next(httplib::DataSink& sink) {
    try {
      return write_next(sink);
    } catch (const std::exception&) {
      return false;  // this stream ends; the browser reconnects
    }
  }

  bool write_next(httplib::DataSink& sink) {
    LiveServer::Shared& s = *shared;
    if (s.ring.closed()) {
      sink.done();
      return true;
    }
    std::uint64_t position = cursor->position;
    JsonPiece text;
    if (!started) {
      started = true;
      std::string opening = sse_retry(reconnect_delay);
      if (resume_after && s.can_resume_after(*resume_after))
        position = *resume_after;
      else
        opening += s.snapshot_event(position);
      text = std::make_shared<const std::string>(std::move(opening));
    } else {
      // The dispatcher hands events over gathered, so that this wakes and
      // writes once for each lot.
      const bool news = s.ring.wait_after(position, Clock::now() + s.settings.keep_alive_comment);
      if (s.ring.closed()) {
        sink.done();
        return true;
      }
      text = news ? s.events_after(position)
                  : std::make_shared<const std::string>(sse_comment("keep-alive"));
    }
    if (!sink.write(text->data(), text->size())) return false;
    s.advance(*cursor, position);
    return true;
  }
};

// Whether the library would compress the answer (it does for these, and
// only from a whole body).
bool takes_compressed(const httplib::Request& req) {
  const std::string accepted = req.get_header_value("Accept-Encoding");
  return accepted.find("gzip") != std::string::npos || accepted.find("br") != std::string::npos;
}

// `?recent=1` (or `true`): with each item's last checks, as the page's first
// look needs them.
RecentChecks recent_asked(const httplib::Request& req) {
  const std::string asked = req.get_param_value("recent");
  return asked == "1" || asked == "true" ? RecentChecks::included : RecentChecks::left_out;
}

// A thousand items make some 400 KB (a megabyte with their last checks):
// sent from the pieces as they are kept, not copied into one fresh text an
// answer, unless it is to be compressed.
void serve_state(LiveServer::Shared& s, const httplib::Request& req, httplib::Response& res) {
  auto state = std::make_shared<const StateText>(s.state_of(s.board_now(recent_asked(req))));
  if (takes_compressed(req)) {
    set_body(res, whole_text(*state), "application/json");
    return;
  }
  res.set_content_provider(
      text_size(*state), "application/json",
      [state](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        const std::string_view rest = text_from(*state, offset);
        return !rest.empty() && sink.write(rest.data(), std::min(rest.size(), length));
      });
}

void serve_history(const LiveServer::Shared& s, const httplib::Request& req,
                   httplib::Response& res) {
  const HistoryQueryParse parse = parse_history_query(
      req.get_param_value("item"), req.get_param_value("since"), req.get_param_value("points"));
  const HistoryAnswer answer = parse.error.empty()
                                   ? history_answer(s.settings.history_file, parse.query, now_ms())
                                   : history_error(400, parse.error);
  res.status = answer.status;
  res.set_content(answer.body, "application/json");
}

void serve_events(const std::shared_ptr<LiveServer::Shared>& shared, const httplib::Request& req,
                  httplib::Response& res) {
  std::shared_ptr<StreamCursor> cursor = shared->open_stream();
  if (!cursor) {
    res.set_header("Retry-After", "5");
    set_text(res, 503, "too many live streams are open; try again shortly");
    return;
  }
  auto stream = std::make_shared<EventStream>();
  stream->shared = shared;
  stream->cursor = cursor;
  if (req.has_header("Last-Event-ID"))
    stream->resume_after = parse_last_event_id(req.get_header_value("Last-Event-ID"));
  // Exactly this type: the library compresses other text/ types, which
  // would hold events back in the compressor.
  res.set_chunked_content_provider(
      "text/event-stream",
      [stream](std::size_t, httplib::DataSink& sink) { return stream->next(sink); },
      [shared, cursor](bool) { shared->close_stream(cursor); });
}

void serve_metrics(const LiveServer::Shared& s, httplib::Response& res) {
  res.set_content(render_metrics(s.board.read(), s.metrics->read(), s.settings.version),
                  "text/plain; version=0.0.4; charset=utf-8");
}

void serve_page_file(const httplib::Request& req, httplib::Response& res) {
  const PageFile* file = find_page_file(req.path);
  if (file == nullptr) {
    set_text(res, 404, status_text(404));
    return;
  }
  res.set_content(std::string(file->body), std::string(content_type_for(file->path)).c_str());
}

void add_routes(httplib::Server& server, const std::shared_ptr<LiveServer::Shared>& shared) {
  LiveServer::Shared& s = *shared;
  server.set_pre_routing_handler(
      [&s](const httplib::Request& req, httplib::Response& res) { return s.admit(req, res); });
  server.Get("/api/v1/state", [&s](const httplib::Request& req, httplib::Response& res) {
    serve_state(s, req, res);
  });
  server.Get("/api/v1/history", [&s](const httplib::Request& req, httplib::Response& res) {
    serve_history(s, req, res);
  });
  server.Get("/events", [shared](const httplib::Request& req, httplib::Response& res) {
    serve_events(shared, req, res);
  });
  server.Get("/metrics",
             [&s](const httplib::Request&, httplib::Response& res) { serve_metrics(s, res); });
  server.Get("/healthz", [&s](const httplib::Request&, httplib::Response& res) {
    const bool running = s.board.read().running;
    set_text(res, running ? 200 : 503, running ? "ok" : "stopped");
  });
  server.Get(".*", serve_page_file);
  server.set_post_routing_handler(add_common_headers);
  server.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
        refine_library_error(req, res);
        if (res.body.empty()) set_text(res, res.status, status_text(res.status));
        add_common_headers(req, res);
        return httplib::Server::HandlerResponse::Handled;
      }));
  // Never the exception's text in a header, as the library would do.
  server.set_exception_handler([](const httplib::Request&, httplib::Response& res,
                                  std::exception_ptr) { set_text(res, 500, "internal error"); });
}

}  // namespace

struct LiveServer::Running {
  httplib::Server server;
  std::thread listener;
  std::atomic<bool> listener_ended{false};
  std::thread dispatcher;
};

LiveServer::LiveServer() = default;

LiveServer::~LiveServer() { stop(std::chrono::milliseconds(0)); }

LiveServer::Started LiveServer::start(const SnapshotBoard& board, ServeSettings settings,
                                      WarningSink warnings) {
  Started started;
  const std::string where = listen_url(settings.host, settings.port);
  std::string token;
  if (settings.token_file) {
    TokenFileRead read = read_token_file(*settings.token_file);
    if (!read.error.empty()) {
      started.error = std::move(read.error);
      return started;
    }
    token = std::move(read.token);
  } else if (!is_loopback_host(settings.host)) {
    started.error = "serving on " + settings.host +
                    " needs a token file: only the loopback (127.0.0.1, ::1, localhost) is "
                    "served without one";
    return started;
  }
  try {
    std::unique_ptr<LiveServer> server(new LiveServer());
    server->shared_ = std::make_shared<Shared>(board, settings, std::move(token), warnings);
    server->running_ = std::make_unique<Running>();
    httplib::Server& http = server->running_->server;
    const std::size_t threads = settings.max_streams + threads_besides_streams;
    http.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
    const auto io = settings.io_timeout;
    const auto io_seconds = std::chrono::duration_cast<std::chrono::seconds>(io);
    http.set_read_timeout(io);
    http.set_write_timeout(io);
    http.set_keep_alive_timeout(std::max<std::time_t>(1, io_seconds.count()));
    // A page or scraper polling often keeps its connection instead of
    // opening a new one every few answers; an idle one still goes at the
    // time-out above.
    http.set_keep_alive_max_count(1000);
    http.set_socket_options([io](int socket) { set_listening_options(socket, io); });
    // An answer goes out in several writes; waiting for the browser's
    // acknowledgement of the first would hold the rest back 40 ms.
    http.set_tcp_nodelay(true);
    add_routes(http, server->shared_);

    const int port = settings.port == 0 ? http.bind_to_any_port(settings.host)
                     : http.bind_to_port(settings.host, settings.port) ? settings.port
                                                                       : -1;
    if (port <= 0) {
      started.error =
          "cannot listen on " + where + ": " + bind_failure_reason(settings.host, settings.port);
      return started;
    }
    server->port_ = port;
    server->url_ = listen_url(settings.host, port);
    Running& running = *server->running_;
    Shared* shared = server->shared_.get();
    running.listener = std::thread([&running, shared, url = server->url_] {
      if (!running.server.listen_after_bind() && !shared->stopping && shared->warnings)
        shared->warnings("live page: the server at " + url + " stopped listening");
      running.listener_ended = true;
    });
    // A stop() before the server listens would be lost.
    while (!http.is_running() && !running.listener_ended)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    running.dispatcher = std::thread([shared] { shared->dispatch(); });
    started.server = std::move(server);
  } catch (const std::exception& failure) {
    started.server.reset();
    started.error = "cannot start the live page on " + where + ": " + failure.what();
  }
  return started;
}

const std::string& LiveServer::url() const { return url_; }

int LiveServer::port() const { return port_; }

PushCounter LiveServer::push_counter() const {
  std::weak_ptr<MetricCounts> metrics = shared_->metrics;
  return [metrics](std::string_view target, PushResult result) {
    if (const auto counts = metrics.lock()) counts->count_push(target, result);
  };
}

void LiveServer::on_event(const EventPtr& event) {
  if (!event || !running_ || shared_->stopping) return;
  try {
    shared_->inbox.put(event);
    shared_->handed_over_id = event->id;
  } catch (const std::exception&) {
    // Out of memory: the page misses this event rather than the engine stopping.
  }
}

bool LiveServer::drain(std::chrono::milliseconds limit) {
  if (!running_) return true;
  Shared& s = *shared_;
  std::unique_lock lock(s.streams_mutex);
  return s.streams_moved.wait_for(lock, limit, [&] { return s.delivered(); });
}

void LiveServer::stop(std::chrono::milliseconds grace) {
  if (!running_) return;
  drain(std::min(grace, longest_stop_drain));
  shared_->stopping = true;
  shared_->inbox.close();
  if (running_->dispatcher.joinable()) running_->dispatcher.join();
  shared_->ring.close();
  running_->server.stop();
  if (running_->listener.joinable()) running_->listener.join();
  running_.reset();
}

std::vector<std::uint64_t> LiveServer::stream_positions() const {
  const std::lock_guard lock(shared_->streams_mutex);
  std::vector<std::uint64_t> positions;
  for (const auto& cursor : shared_->streams) positions.push_back(cursor->position);
  return positions;
}

}  // namespace fuelcard::watch::serve
