// What the watcher needs from the operating system, behind one small
// interface: the standard streams, the console and its character set, the
// arguments and environment as the system gives them, the home folder and
// the default config file, small files read whole, local time, the stop
// signals and the history file. One source file per system implements it
// (POSIX with iconv, Win32 with the console code page).
//
// Paths are bytes as the system gives them (argv, the environment) or as a
// config file spells them, handed to the system unchanged: the locale's
// charset (or none at all) on Linux, UTF-8 on Windows. Only text shown to a
// person is converted.
//
// Threading: write_stream, local_time and the converters may be called from
// any thread; on_stop_request is set once, before any other thread starts,
// and its callback runs on a thread of its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "monitor/watch_record.h"

namespace fuelcard::watch {

enum class Stream { out, err };

// Opens the null device on each of descriptors 0, 1 and 2 that is closed, so
// that no file opened later becomes stdin, stdout or stderr. The first call
// of the program, before anything opens a file.
void keep_standard_streams_open();

// Keeps the heap to a few shared arenas: the C library's default of one per
// thread up to eight per core leaves much of each exchange thread's freed
// memory to itself, which with hundreds of kept connections grows the
// process by megabytes for nothing. Call before any thread starts.
void limit_heap_arenas();

// Takes the character set from the environment (the locale on Linux, the
// console code page on Windows) and makes stdout and stderr binary.
void init_console();

// The command-line arguments as the system gives them (argv[0] included):
// bytes in the locale's charset on Linux, UTF-8 on Windows.
std::vector<std::string> native_arguments(int argc, char** argv);
// An environment variable likewise; none when unset.
std::optional<std::string> native_environment(const char* name);
// Text in the system's form (an argument, a variable) as UTF-8, to show or
// to keep as text; what does not convert becomes U+FFFD.
std::string native_to_utf8(std::string_view native);

// The system's text for an error number (errno on Linux, GetLastError on
// Windows), as UTF-8.
std::string system_error_text(int error);

// The home folder (HOME, else the user database; USERPROFILE on Windows),
// in the system's form; none when unknown.
std::optional<std::string> home_folder();
// Whether `c` ends a folder's name in a path ('/'; on Windows '\\' too).
bool is_path_separator(char c);
// The config file read when no --config is given, in the system's form
// (none when its folder is unknown), and how --help names it.
std::optional<std::string> default_config_file();
std::string_view default_config_file_rule();

// A small file read whole: its first max_bytes + 1 bytes at most, so that a
// larger one shows as larger.
struct SmallFile {
  enum class Status { read, missing, failed };
  Status status = Status::failed;
  std::string bytes;
  std::string error;  // why it could not be read (UTF-8), when failed
};
SmallFile read_small_file(const std::string& path, std::size_t max_bytes);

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
  // Opens (creating) the file at the path; none with the reason (UTF-8) in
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

// Runs the program `name` that comes with this one in place of this process
// (execv, no shell): argv[0] its path, then `arguments` as given; the
// environment and open files stay. It is looked for beside this program's own
// file (the build tree), then in `installed_folder`, relative to that file's
// folder (the installed layout, e.g. "../libexec/fuelcard-monitor"). Returns
// only when it cannot: one line (UTF-8) naming what was looked for and why it
// failed. POSIX; on Windows it only says that it is not available there.
std::string run_companion_program(const std::string& name, const std::string& installed_folder,
                                  const std::vector<std::string>& arguments);

// Raises the soft limit of open files to `wanted` (at most the hard limit);
// the warning to give when the hard limit is below it, else empty.
std::string raise_open_files(std::size_t wanted);

}  // namespace fuelcard::watch
