// The one thread that writes the watcher's output: lines on stdout (text in
// the terminal's charset, or JSON), warnings on stderr, history lines, and
// the status line on a terminal stderr, cleared before anything else is
// written and at the end. Whole lines only, so nothing ever mixes.
//
// Threading: every member but the destructor may be called from any thread;
// the writes themselves happen on the output thread in the order queued.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "platform/platform.h"

namespace fuelcard::watch {

class OutputThread {
 public:
  // status_line: draw the status line (stderr is a terminal and not --quiet).
  OutputThread(bool status_line, HistoryFile* history);
  // Clears the status line, writes what is queued and ends the thread.
  ~OutputThread();
  OutputThread(const OutputThread&) = delete;
  OutputThread& operator=(const OutputThread&) = delete;

  void text(std::string utf8_line);     // to stdout, converted to its charset
  void json(std::string line);          // to stdout as it is (UTF-8)
  void warning(std::string utf8_line);  // to stderr, converted to its charset
  void history(std::string line);       // to the history file
  void status(std::string utf8_line);   // the latest status line replaces any earlier one
  // Waits until everything queued so far is written; the status line is
  // cleared and stays away from then on.
  void finish();
  // True once a write to stdout has failed (a closed pipe).
  bool stdout_broken() const;

 private:
  enum class Kind { text, json, warning, history };
  struct Entry {
    Kind kind;
    std::string text;
  };
  void run();
  void push(Kind kind, std::string text);

  const bool status_enabled_;
  HistoryFile* const history_;
  OutputCharset out_charset_{Stream::out};
  OutputCharset err_charset_{Stream::err};

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable idle_;
  std::deque<Entry> queue_;
  std::optional<std::string> pending_status_;
  bool busy_ = false;
  bool finishing_ = false;
  bool ending_ = false;
  bool stdout_broken_ = false;
  bool history_warned_ = false;
  bool status_shown_ = false;
  std::string last_status_;  // touched by the output thread only
  std::thread thread_;
};

}  // namespace fuelcard::watch
