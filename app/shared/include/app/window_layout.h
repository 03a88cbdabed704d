// What the Qt and the Win32 window agree on: the poll period, the window's
// outer size and where its two visible components sit in the client area.
// Plain constants, no window system.
//
// Threading: constants only; any thread.
#pragma once

#include <cstdint>

namespace fuelcard {

// A component's place in the client area, in pixels.
struct ComponentRect {
  int left;
  int top;
  int width;
  int height;
};

// The period the poll timer gets from a click on the Query button.
inline constexpr std::int32_t poll_period_ms = 1000;

// Outer size of the window, frame and title bar included where they are drawn.
inline constexpr int window_outer_width = 201;
inline constexpr int window_outer_height = 250;

// The Query button 按钮1 and the log box 编辑框1.
inline constexpr ComponentRect query_button_rect{144, 24, 48, 24};
inline constexpr ComponentRect log_box_rect{0, 0, 144, 216};

}  // namespace fuelcard
