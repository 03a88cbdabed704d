// The thread that writes the watcher's lines to stdout or stderr: whole
// lines only, in the order given, text converted to the stream's charset; on
// a terminal stderr also the status line, taken away before any other line
// and drawn again after it. Its queue is bounded: while a stream is not read,
// what does not fit is dropped and counted, so a terminal or pipe nobody
// reads costs this queue, never the engine or another writer.
//
// Threading: every member may be called from any thread; the writes happen
// on the writer's own thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace fuelcard::watch {

class ConsoleWriter {
 public:
  static constexpr std::size_t default_queue_bytes = 256 * 1024;
  enum class Form {
    text,   // UTF-8, converted to the stream's charset
    bytes,  // written as it is (JSON lines are UTF-8 whatever the charset)
  };

  // status_line: the status line may be drawn on stderr. queue_bytes: what
  // may wait at most; a line longer than that is still taken into an empty queue.
  explicit ConsoleWriter(bool status_line, std::size_t queue_bytes = default_queue_bytes);
  // As stop(0 ms).
  ~ConsoleWriter();
  ConsoleWriter(const ConsoleWriter&) = delete;
  ConsoleWriter& operator=(const ConsoleWriter&) = delete;

  // Queues one whole line (ending in "\n"); false when it is not written:
  // dropped for a full queue (and counted), or the stream has failed.
  bool write(Stream stream, std::string line, Form form);
  // The newest status line replaces any earlier one; ignored after end_status.
  void status(std::string utf8_line);
  // Takes the status line off the terminal for good.
  void end_status();
  // Waits until everything queued so far is written (and a status line to be
  // taken away is gone), at most `limit`; true when nothing is left.
  bool flush(std::chrono::milliseconds limit);
  // Lines dropped for `stream` because the queue was full.
  long long dropped(Stream stream) const;
  // Lines written to `stream` so far.
  long long written(Stream stream) const;
  // Why `stream` could not be written, once a write to it failed.
  std::optional<std::string> failure(Stream stream) const;
  // Writes what it can within `grace`, then ends the thread. A thread still
  // inside a write to a stream nobody reads cannot be joined: it is left
  // behind, touching nothing but its own state, until the process ends.
  void stop(std::chrono::milliseconds grace);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace fuelcard::watch
