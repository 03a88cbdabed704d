// The poll pieces of the Linux window: the timer rule, the worker that runs
// one query, and the append that carries its report line into the log box.
//
// Threading: set_timer_period and start_worker run on the timer's (main)
// thread; poll_worker_main runs on a worker; append_log_text may be called
// from any thread and does its work on the window's thread.
#pragma once

#include <cstdint>

#include "text/text.h"

class QTimer;

namespace fuelcard {

// A routine run on a worker thread; its exit code is never read.
using WorkerRoutine = std::uint32_t (*)(const void* parameter);

// Sets the period of a poll timer in milliseconds: a negative period counts as
// 0 (stopped); the same period again changes nothing and keeps the rhythm; a
// new positive period restarts the timer, with its first tick one period
// later. Ticks are precise and arrive on the timer's thread; expiries while
// that thread is busy merge into one tick.
void set_timer_period(QTimer& timer, std::int32_t period);

// Runs routine(parameter) on a new detached thread; when no thread can be
// made nothing happens and nothing is reported.
void start_worker(WorkerRoutine routine, const void* parameter);

// One query against the endpoint URL (a const Text*) the parameter points at.
std::uint32_t poll_worker_main(const void* parameter);

// Appends text (GBK) at the very end of the log box of the current window
// and returns once it is there; from another thread the append is handed to
// the window's thread and waited for. Dropped when there is no window.
void append_log_text(const Text& text);

}  // namespace fuelcard
