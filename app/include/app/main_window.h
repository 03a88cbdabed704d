// The main window of the Linux program with its three components (the poll
// timer 时钟1, the Query button 按钮1 and the log box 编辑框1), the poll
// timer rules, the worker threads and the log append.
//
// Threading: MainWindow, set_timer_period, on_query_clicked, on_poll_timer and
// start_worker run on the main (GUI) thread; poll_worker_main runs on a
// worker; append_log_text may be called from any thread and does its work on
// the window's thread.
#pragma once

#include <QPushButton>
#include <QString>
#include <QTimer>
#include <QWidget>

#include <cstdint>
#include <string_view>
#include <thread>

#include "log_box/log_box.h"
#include "text/text.h"

namespace fuelcard {

// A routine run on a worker thread; its exit code is never read.
using WorkerRoutine = std::uint32_t (*)(const void* parameter);

class MainWindow : public QWidget {
  Q_OBJECT

 public:
  // Outer size, frame and title bar included where a window manager draws them.
  static constexpr int outer_width = 201;
  static constexpr int outer_height = 250;

  // endpoint_url is the inventory URL the workers query; it must outlive every
  // worker (the program keeps it for the whole process). The window becomes
  // the target of append_log_text; it must outlive the appends in progress
  // (the program never destroys it before the process ends).
  explicit MainWindow(const Text* endpoint_url);
  ~MainWindow() override;

  // A click on 按钮1: the poll timer gets its 1000 ms period; later clicks
  // change nothing.
  void on_query_clicked();
  // A tick of 时钟1: one detached worker starts one query.
  void on_poll_timer();

  // The components, in the order they are made; their object names are the same.
  QTimer* const 时钟1;
  QPushButton* const 按钮1;
  LogBox* const 编辑框1;

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  friend void append_log_text(const Text& text);

  // Sizes the client area so that the outer size, frame included, is
  // outer_width x outer_height once the frame is known.
  void fit_outer_size();

  const Text* const endpoint_url_;
  const std::thread::id owner_thread_;
};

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

// GBK bytes as Unicode; a byte that does not begin a valid character becomes
// U+FFFD and the conversion goes on with the next byte.
QString gbk_to_qstring(std::string_view gbk);

// The program: checks the shop host, makes and shows the window and runs it;
// ends the process with 0 after the window is closed and -1 when the host is
// not plain or the window cannot be made. Never returns.
[[noreturn]] void run_monitor(int argc, char** argv);

}  // namespace fuelcard
