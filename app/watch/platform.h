// What the watcher needs from the operating system, behind one small
// interface: the console and its character set, arguments and environment as
// UTF-8, local time, the stop signals and the history file. One source file
// per system implements it (POSIX with iconv, Win32 with the console code page).
//
// Threading: write_stream, local_time and the converters may be called from
// any thread; on_stop_request is set once, before any other thread starts,
// and its callback runs on a thread of its own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/watch_record.h"

namespace fuelcard::watch {

enum class Stream { out, err };

// Takes the character set from the environment (the locale on Linux, the
// console code page on Windows) and makes stdout and stderr binary.
void init_console();

// The command-line arguments as UTF-8 (argv[0] included).
std::vector<std::string> utf8_arguments(int argc, char** argv);
// An environment variable as UTF-8; none when unset.
std::optional<std::string> utf8_environment(const char* name);

bool is_terminal(Stream stream);
// Width of the terminal behind stderr in columns; 80 when unknown.
int terminal_columns();
// What takes the status line off a terminal stderr: carriage return and
// erase-to-end, or blanks where the console knows no escape sequences.
std::string clear_status_line();
// Writes every byte; false when the stream is closed or broken, with the
// system's reason in `error` when given.
bool write_stream(Stream stream, std::string_view bytes, std::string* error = nullptr);

// Converts UTF-8 text to the character set of a stream (the locale's charset
// on Linux, UTF-8 in the C and POSIX locales; the console output code page on
// Windows, the ANSI code page when there is no console); a character that set
// lacks becomes '?' (or U+FFFD where the set has it).
class OutputCharset {
 public:
  explicit OutputCharset(Stream stream);
  ~OutputCharset();
  OutputCharset(const OutputCharset&) = delete;
  OutputCharset& operator=(const OutputCharset&) = delete;
  std::string encode(std::string_view utf8);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// GBK bytes as UTF-8; a byte that begins no GBK character becomes U+FFFD.
std::string gbk_to_utf8(std::string_view gbk);

// Now, with the local offset from UTC in effect.
LocalTime local_time_now();

// Calls on_stop(130) on SIGINT / Ctrl+C, on_stop(143) on SIGTERM / a close
// or Ctrl+Break event and on_stop(129) on SIGHUP, from a thread of its own.
void on_stop_request(std::function<void(int exit_code)> on_stop);

// Ends the process by the stop signal that `exit_code` (129, 130, 143) came
// from, its default action restored, so that the parent sees that signal
// (Windows: ends with the code).
[[noreturn]] void end_by_stop_signal(int exit_code);

// Leaves the process's signals to the watcher's own threads: blocks every
// signal but the faults on the calling thread (POSIX); nothing on Windows.
void block_signals_on_this_thread();

// A history file opened for appending.
class HistoryFile {
 public:
  // Opens (creating) the file at the UTF-8 path; none with the reason in
  // `error` when it cannot be opened.
  static std::unique_ptr<HistoryFile> open(const std::string& path, std::string& error);
  ~HistoryFile();
  HistoryFile(const HistoryFile&) = delete;
  HistoryFile& operator=(const HistoryFile&) = delete;
  struct Append {
    bool written = false;
    std::string error;      // why not, in the system's words
    bool reopened = false;  // the file had been removed and was made anew at its path
  };
  // Whole lines (each ending in "\n") in one write at the end of the file,
  // then synced to disk before returning. A torn last line left by an earlier
  // crash is ended first, so the new lines stand on lines of their own; a
  // write that stops short is cut back to where it began, leaving no torn
  // line of its own.
  Append append(std::string_view lines);

 private:
  struct State;
  explicit HistoryFile(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Ends the process at once with the code, after flushing stdout and stderr;
// for threads still stuck in an exchange that cannot be joined.
[[noreturn]] void end_process(int exit_code);

}  // namespace fuelcard::watch
