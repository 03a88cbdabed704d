// The watcher's alerts for a change of an item: running the user's program
// (--on-change) and a desktop notification (--notify). Both take a
// ChangeAlert of plain UTF-8 values, never the shop's raw bytes, and neither
// ever holds up checking: every run and every bus call happens on a thread of
// the alert's own, with at most one waiting alert per item (the latest).
// Items are told apart by product, inventory and name together.
//
// Threading: on_change may be called from any thread; drain and stop from one
// thread at a time (normally the main thread at exit). The WarningSink is
// called from the alert's own thread, one whole line per call.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fuelcard::watch {

// One change of one item; all texts UTF-8.
struct ChangeAlert {
  std::string item, product, inventory;
  std::string figure;    // from GBK, bad bytes replaced, control chars kept; "" when none
  std::string previous;  // the previous check's figure, "" when none
  std::string outcome;   // "stock" | "figure" | "no_figure" | "http_error" | "no_answer"
  std::string time;      // RFC 3339, local offset, milliseconds
  std::optional<long long> stock;
  int status = 0;
};

// Receives one warning line (no line end); must be safe to call from any thread.
using WarningSink = std::function<void(std::string_view line)>;

// Runs PROGRAM on each change, directly (never through a shell), with the
// arguments ITEM FIGURE PREVIOUS OUTCOME and FUELCARD_* variables added to the
// inherited environment (see hook_arguments and hook_environment). At most one
// run per item at a time; a change that comes while its item's run goes on
// waits, replaced by any later one, and starts when that run ends. A run past
// the run limit is ended (terminate, then kill). A program that cannot be
// started, a non-zero exit or an ended run gives one warning line.
// The runner's stdin is /dev/null (NUL on Windows) and its stdout goes to the
// watcher's stderr, so a chatty program never mixes into the watcher's output.
class HookRunner {
 public:
  static constexpr std::chrono::milliseconds default_run_limit{60'000};
  // Time between asking an over-long run to end (SIGTERM) and killing it.
  static constexpr std::chrono::milliseconds default_kill_after{2'000};

  HookRunner(std::string program, WarningSink warn,
             std::chrono::milliseconds run_limit = default_run_limit,
             std::chrono::milliseconds kill_after = default_kill_after);
  // Ends whatever still runs, as stop(0 ms) does.
  ~HookRunner();
  HookRunner(const HookRunner&) = delete;
  HookRunner& operator=(const HookRunner&) = delete;

  // Hands one change over; returns at once.
  void on_change(const ChangeAlert& alert);
  // Waits until no run is pending or running, at most `limit`; true when all
  // have ended. Runs still start and end as usual meanwhile.
  bool drain(std::chrono::milliseconds limit);
  // No further changes are taken; waits at most `grace` for pending and
  // running runs, then drops the pending ones and ends the running ones.
  // Returns once every started program has been reaped.
  void stop(std::chrono::milliseconds grace);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// One desktop notification per item, replaced on each change. On Linux
// org.freedesktop.Notifications over the session D-Bus (app name
// "fuelcard-watch"); on Windows a balloon of a tray icon.
class DesktopNotifier {
 public:
  // Connects to the user's session bus and asks the notification service who
  // it is. Without a bus or a service: one warning and nullptr.
  static std::unique_ptr<DesktopNotifier> open(WarningSink warn);
  // The same on the bus at `bus_address` (a D-Bus address; tests use a
  // private bus). Empty means the user's session bus.
  static std::unique_ptr<DesktopNotifier> open_at(const std::string& bus_address, WarningSink warn);
  // Stops the notifying thread; a notification still waiting is dropped.
  ~DesktopNotifier();
  DesktopNotifier(const DesktopNotifier&) = delete;
  DesktopNotifier& operator=(const DesktopNotifier&) = delete;

  // Queues the notification for this change (replacing one of the same item
  // not yet shown); returns at once.
  void on_change(const ChangeAlert& alert);
  // Waits until every queued notification has been sent, at most `limit`;
  // true when none is left.
  bool drain(std::chrono::milliseconds limit);

  struct State;

 private:
  explicit DesktopNotifier(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The arguments a hook run gets after the program: ITEM FIGURE PREVIOUS OUTCOME.
std::vector<std::string> hook_arguments(const ChangeAlert& alert);
// The variables a hook run gets on top of the inherited environment, as
// NAME=VALUE: FUELCARD_ITEM, _PRODUCT, _INVENTORY, _FIGURE, _PREVIOUS,
// _OUTCOME and _TIME.
std::vector<std::string> hook_environment(const ChangeAlert& alert);

// The text of the notification for a change.
struct NotificationText {
  std::string summary;  // "油卡: 库存 37", "油卡: out of stock", "油卡: HTTP 500", ...
  std::string body;     // the time and the previous figure; plain text
};
// The shop's figure is shortened to a readable length, control characters and
// bytes that are not UTF-8 become U+FFFD.
NotificationText notification_text(const ChangeAlert& alert);

// The Windows command line that gives exactly `args` to a program that parses
// it the usual way (CommandLineToArgvW, the C runtime's argv). args[0] is the
// program, quoted when it holds a blank; it must not hold a quote. Works on
// UTF-8 (or any ASCII-compatible) text.
std::string windows_command_line(const std::vector<std::string>& args);

}  // namespace fuelcard::watch
