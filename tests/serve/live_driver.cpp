// Stands in for `fuelcard-watch --serve` in the browser and scraper tests: a
// board and a live server on 127.0.0.1, fed by commands on stdin, one a line:
//
//   check INDEX stock N | figure TEXT | no_figure | http_error STATUS | no_answer REASON
//   stopped          the engine has ended (/healthz says so)
//   quit             stop the server and exit
//
// Options: --item NAME (repeatable; default three items), --history FILE,
// --token-file FILE, --max-streams N, --in-stock-at N. The URL is the first
// line on stderr, as the watcher prints it; each command is answered on
// stdout with "ok LAST_EVENT_ID" (once its events are counted and sent to
// the open streams) or "error TEXT".
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "engine_feed.h"
#include "serve/live_server.h"

namespace {

using namespace fuelcard;
using namespace fuelcard::watch;

struct Options {
  std::vector<WatchItem> items;
  serve::ServeSettings settings;
  long long in_stock_at = 1;
};

bool read_options(int argc, char** argv, Options& options) {
  options.settings.version = "0.0.0-driver";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--item") {
      const std::size_t n = options.items.size();
      options.items.push_back(
          {std::to_string(1000000000005053 + n), std::to_string(1000000019150234 + n), value});
    } else if (arg == "--history") {
      options.settings.history_file = value;
    } else if (arg == "--token-file") {
      options.settings.token_file = value;
    } else if (arg == "--max-streams") {
      options.settings.max_streams = std::stoul(value);
    } else if (arg == "--in-stock-at") {
      options.in_stock_at = std::stoll(value);
    } else {
      return false;
    }
  }
  if (options.items.empty()) options.items = serve_tests::numbered_items(3);
  return true;
}

// "stock 12", "http_error 503", ...: what the check found; false when unread.
bool read_found(std::istringstream& in, serve_tests::CheckFound& found) {
  std::string kind;
  in >> kind;
  std::string rest;
  std::getline(in >> std::ws, rest);
  if (kind == "stock") {
    found = serve_tests::stock_of(std::stoll(rest));
  } else if (kind == "figure") {
    found = serve_tests::figure_of(rest);
  } else if (kind == "no_figure") {
    found = serve_tests::no_figure();
  } else if (kind == "http_error") {
    found = serve_tests::http_error_of(std::stoi(rest));
  } else if (kind == "no_answer") {
    found = serve_tests::no_answer_of(rest);
  } else {
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Options options;
  if (!read_options(argc, argv, options)) {
    std::cerr << "usage: live_driver [--item NAME]... [--history FILE] [--token-file FILE] "
                 "[--max-streams N] [--in-stock-at N]\n";
    return 2;
  }
  SnapshotBoard board(options.items, std::chrono::system_clock::now());
  serve_tests::EngineFeed feed(board, options.items, options.in_stock_at);
  auto started = serve::LiveServer::start(board, options.settings,
                                          [](std::string_view line) { std::cerr << line << "\n"; });
  if (!started.server) {
    std::cerr << "live_driver: " << started.error << "\n";
    return 2;
  }
  serve::LiveServer& server = *started.server;
  std::cerr << server.url() << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string command;
    in >> command;
    try {
      if (command == "quit") break;
      if (command == "stopped") {
        board.mark_stopped();
      } else if (command == "check") {
        std::size_t index = 0;
        serve_tests::CheckFound found;
        if (!(in >> index) || index >= feed.size() || !read_found(in, found)) {
          std::cout << "error cannot read: " << line << std::endl;
          continue;
        }
        for (const EventPtr& event : feed.check(index, found)) server.on_event(event);
      } else if (!command.empty()) {
        std::cout << "error unknown command: " << command << std::endl;
        continue;
      }
    } catch (const std::exception& failure) {
      std::cout << "error " << failure.what() << std::endl;
      continue;
    }
    // Counted and sent before the answer, so what asks next sees it.
    server.drain(std::chrono::seconds(2));
    std::cout << "ok " << feed.last_id() << std::endl;
  }
  server.stop(std::chrono::milliseconds(500));
  return 0;
}
