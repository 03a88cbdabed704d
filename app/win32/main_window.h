// The tool's one window on Win32: the poll timer 时钟1, the Query button 按钮1
// and the log box 编辑框1, with the handlers that turn a click into one
// inventory query a second and the append that carries report lines into the
// log box.
//
// Threading: everything here runs on the main thread, which owns the window,
// except append_log_text, which any thread may call: it hands the append to
// the main thread and waits for it there.
#pragma once

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>

#include "app/window_layout.h"
#include "text/text.h"

namespace fuelcard {

// Window class of MainWindow, for FindWindowA.
inline constexpr const char* main_window_class = "FuelcardMonitorWindow";
// Control ids of the components, clear of IDOK and IDCANCEL.
inline constexpr int query_button_id = 101;
inline constexpr int log_box_id = 102;
// The private message whose handler appends the Text at lParam to the log box.
inline constexpr UINT append_log_message = WM_APP + 1;

// 时钟1: a window timer of the main window. period is in milliseconds, 0 when
// stopped; running says whether SetTimer is in force.
struct PollTimer {
  HWND owner = nullptr;
  UINT_PTR id = 1;
  std::int32_t period = 0;
  bool running = false;
};

struct MainWindow {
  HWND window = nullptr;
  PollTimer 时钟1;
  HWND 按钮1 = nullptr;
  HWND 编辑框1 = nullptr;
  HWND last_focus = nullptr;           // the component that held the focus last
  const Text* endpoint_url = nullptr;  // what the workers query; outlives the window
};

// Sets the timer's period: a negative period counts as 0; the same period
// changes nothing (a running timer keeps its rhythm); otherwise the timer is
// stopped and, for a period above 0, started again with the first tick one
// period later. Failures are silent.
void set_timer_period(PollTimer& timer, std::int32_t period);

// Makes MainWindow, still hidden, centred on the primary screen, with its
// components; workers started by its ticks query endpoint_url, which must
// outlive the window. False when the window cannot be made.
bool create_main_window(MainWindow& main, HINSTANCE instance, const Text& endpoint_url);

// Shows the window in the normal state and activates it; the focus goes to
// 编辑框1.
void show_main_window(MainWindow& main);

// Runs the message loop (Tab moves between the components) until the window
// is closed; returns the quit code.
int run_message_loop(MainWindow& main);

// Appends text at the very end of the log box of the window made last, caret
// after it, with no undo step; returns when it is there. Dropped when the
// window no longer exists. Any thread.
void append_log_text(const Text& text);

}  // namespace fuelcard
