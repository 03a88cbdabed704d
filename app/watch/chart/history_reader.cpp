#include "chart/history_reader.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <unordered_map>

#include "chart/history_line.h"

namespace fuelcard {
namespace {

constexpr std::size_t chunk_size = 1 << 20;  // also the longest line read

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

bool is_blank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

// Calls on_line(line, number) for each line of the file (without its line
// end), a last line without a line end included. A line longer than a chunk
// comes as one empty-but-marked call (too_long). Returns an error text, empty
// when the whole file was read.
template <typename OnLine>
std::string for_each_line(const std::string& path, OnLine&& on_line) {
  errno = 0;
  File file(std::fopen(path.c_str(), "rb"));
  if (!file) return "cannot read '" + path + "': " + std::strerror(errno);
  std::unique_ptr<char[]> buffer(new char[chunk_size]);
  std::size_t held = 0;     // bytes of an unfinished line at the buffer's start
  bool discarding = false;  // inside a line too long to hold
  std::uint64_t number = 0;
  for (;;) {
    const std::size_t got = std::fread(buffer.get() + held, 1, chunk_size - held, file.get());
    if (got == 0) {
      if (std::ferror(file.get()))
        return "cannot read '" + path + "': " + std::strerror(errno != 0 ? errno : EIO);
      break;
    }
    const char* begin = buffer.get();
    const char* end = buffer.get() + held + got;
    const char* line = begin;
    const char* scan = begin + held;
    while (const char* newline = static_cast<const char*>(
               std::memchr(scan, '\n', static_cast<std::size_t>(end - scan)))) {
      ++number;
      if (discarding) {
        on_line(std::string_view{}, number, true);
        discarding = false;
      } else {
        on_line(std::string_view(line, static_cast<std::size_t>(newline - line)), number, false);
      }
      line = scan = newline + 1;
    }
    held = static_cast<std::size_t>(end - line);
    if (held == chunk_size) {
      discarding = true;
      held = 0;
    } else if (held > 0 && line != begin) {
      std::memmove(buffer.get(), line, held);
    }
  }
  if (discarding || held > 0) {
    ++number;
    on_line(std::string_view(buffer.get(), discarding ? 0 : held), number, discarding);
  }
  return {};
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

HistoryRead read_history(const std::vector<std::string>& paths, const HistorySelection& selection) {
  HistoryRead read;
  std::unordered_map<std::string, std::size_t> index_of;
  // Never reallocated, so pointers to the items stay valid while reading.
  read.items.reserve(std::max(selection.items.size(), selection.max_items));
  for (const std::string& name : selection.items) {
    if (index_of.try_emplace(name, read.items.size()).second)
      read.items.emplace_back(name, selection.columns);
  }
  const bool named = !selection.items.empty();
  HistoryLine parsed;
  // The item of the previous line: most files repeat few items.
  std::string last_item;
  ItemHistory* last_history = nullptr;

  // The item's history, made on its first line; none when it is not chosen.
  auto history_of = [&](const std::string& item) -> ItemHistory* {
    if (last_history != nullptr && item == last_item) return last_history;
    ItemHistory* history = nullptr;
    auto found = index_of.find(item);
    if (found != index_of.end()) {
      history = &read.items[found->second];
    } else if (named) {
      return nullptr;
    } else if (read.items.size() >= selection.max_items) {
      ++read.left_out_items;
      return nullptr;
    } else {
      index_of.emplace(item, read.items.size());
      history = &read.items.emplace_back(item, selection.columns);
    }
    last_item = item;
    last_history = history;
    return history;
  };
  // Adds one item's state at a time, to the columns or as the state before
  // the selection's start.
  auto fold = [&](const std::string& item, std::int64_t time_ms, StockState state, bool check) {
    ItemHistory* history = history_of(item);
    if (history == nullptr) return;
    if (selection.end_ms && time_ms > *selection.end_ms) return;
    ++read.lines;
    if (check) ++history->checks;
    if (selection.start_ms && time_ms < *selection.start_ms) {
      if (!history->before || history->before->first <= time_ms)
        history->before.emplace(time_ms, state);
    } else {
      history->columns.add(time_ms, state);
    }
  };

  for (const std::string& path : paths) {
    std::string error = for_each_line(path, [&](std::string_view line, std::uint64_t number,
                                                bool too_long) {
      if (!too_long && is_blank(line)) return;
      if (too_long || !parse_history_line(without_cr(line), parsed)) {
        if (read.skipped++ == 0) read.first_skipped = path + ":" + std::to_string(number);
        return;
      }
      if (parsed.record == HistoryRecord::check) {
        const bool failed = parsed.outcome != Outcome::stock;
        fold(parsed.item, parsed.time_ms,
             StockState{failed ? StockKind::failed : StockKind::stock, failed ? 0 : parsed.stock},
             true);
      } else {
        for (const std::string& item : parsed.items)
          fold(item, parsed.time_ms, StockState{StockKind::unwatched, 0}, false);
      }
    });
    if (!error.empty()) {
      read.error = std::move(error);
      return read;
    }
  }
  return read;
}

std::int64_t parse_history_file(const std::string& path, bool json_parser_only) {
  std::int64_t parsed_lines = 0;
  HistoryLine parsed;
  const auto parse = json_parser_only ? parse_history_line_as_json : parse_history_line;
  const std::string error =
      for_each_line(path, [&](std::string_view line, std::uint64_t, bool too_long) {
        if (!too_long && parse(without_cr(line), parsed)) ++parsed_lines;
      });
  return error.empty() ? parsed_lines : -1;
}

}  // namespace fuelcard
