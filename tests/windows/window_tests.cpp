// The Win32 main window under Wine (on a virtual display): its frame, place
// and components, the focus, the timer rules and the log append from workers.
//
// Threading: the test thread owns the window and pumps its messages; workers
// are std::threads that append while the test thread pumps.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "main_window.h"

namespace fuelcard {
namespace {

// Handles messages, sent ones from other threads included, until done() holds
// or timeout_ms passes.
template <typename Done>
void pump_until(Done done, DWORD timeout_ms = 5000) {
  const DWORD start = GetTickCount();
  while (!done() && GetTickCount() - start < timeout_ms) {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageA(&message);
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
  }
}

std::string window_text(HWND window) {
  std::string text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 1, '\0');
  text.resize(static_cast<std::size_t>(GetWindowTextA(window, text.data(), int(text.size()))));
  return text;
}

RECT client_place(HWND parent, HWND child) {
  RECT place;
  GetWindowRect(child, &place);
  MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&place), 2);
  return place;
}

// Appends the lines from one worker thread while this thread pumps.
void append_from_worker(const std::vector<Text>& lines) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (const Text& line : lines) append_log_text(line);
    done = true;
  });
  pump_until([&] { return done.load(); });
  worker.join();
}

// One window for all tests: under Wine without a window manager, destroying a
// top-level window waits two seconds for a state change that never comes.
class MainWindowTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { make_window(); }
  static void TearDownTestSuite() { destroy_window(); }
  void SetUp() override {
    ASSERT_NE(main.window, nullptr);
    set_timer_period(main.时钟1, 0);
    drain_messages();
    SetWindowTextA(main.编辑框1, "");
  }

  static void make_window() {
    ASSERT_TRUE(create_main_window(main, GetModuleHandleA(nullptr), url));
    show_main_window(main);
    pump_until([] { return false; }, 50);
    focus_at_start = GetFocus();
  }
  static void destroy_window() {
    if (main.window != nullptr) DestroyWindow(main.window);
    drain_messages();  // the WM_QUIT of the destroyed window included
  }
  // Handles what is queued; a WM_QUIT among it is dropped.
  static void drain_messages() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message != WM_QUIT) DispatchMessageA(&message);
    }
  }

  // An address where nothing listens: ticks that slip through query quickly.
  static inline const Text url = "http://127.0.0.1:1/exchangecenter/orderCheckInventory.jhtml";
  static inline MainWindow main;
  static inline HWND focus_at_start = nullptr;
};

TEST_F(MainWindowTest, FrameIsFixedCentredAndUntitled) {
  RECT outer;
  GetWindowRect(main.window, &outer);
  EXPECT_EQ(outer.right - outer.left, 201);
  EXPECT_EQ(outer.bottom - outer.top, 250);
  EXPECT_EQ(outer.left, (GetSystemMetrics(SM_CXSCREEN) - 201) / 2);
  EXPECT_EQ(outer.top, (GetSystemMetrics(SM_CYSCREEN) - 250) / 2);
  EXPECT_EQ(window_text(main.window), "");
  const LONG style = GetWindowLongA(main.window, GWL_STYLE);
  EXPECT_EQ(style & (WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX),
            WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX);
  EXPECT_EQ(style & (WS_THICKFRAME | WS_MAXIMIZEBOX), 0);
  EXPECT_TRUE(IsWindowVisible(main.window));
  EXPECT_FALSE(IsIconic(main.window) || IsZoomed(main.window));
  EXPECT_EQ(GetMenu(main.window), nullptr);
  EXPECT_EQ(GetClassLongPtrA(main.window, GCLP_HBRBACKGROUND), COLOR_BTNFACE + 1);
}

TEST_F(MainWindowTest, ComponentsStandWhereTheyBelong) {
  struct Row {
    const char* name;
    HWND component;
    RECT place;  // left, top, right, bottom in the client area
    const char* kind;
    std::string text;
  };
  for (const Row& row :
       {Row{"query_button", main.按钮1, {144, 24, 192, 48}, "Button", "\xB2\xE9\xD1\xAF"},
        Row{"log_box", main.编辑框1, {0, 0, 144, 216}, "Edit", ""}}) {
    const RECT place = client_place(main.window, row.component);
    EXPECT_EQ(place.left, row.place.left) << row.name;
    EXPECT_EQ(place.top, row.place.top) << row.name;
    EXPECT_EQ(place.right, row.place.right) << row.name;
    EXPECT_EQ(place.bottom, row.place.bottom) << row.name;
    char kind[32] = {};
    GetClassNameA(row.component, kind, sizeof kind);
    EXPECT_STRCASEEQ(kind, row.kind) << row.name;
    EXPECT_EQ(window_text(row.component), row.text) << row.name;
    EXPECT_TRUE(IsWindowVisible(row.component) && IsWindowEnabled(row.component)) << row.name;
    EXPECT_NE(GetWindowLongA(row.component, GWL_STYLE) & WS_TABSTOP, 0) << row.name;
    EXPECT_EQ(reinterpret_cast<HGDIOBJ>(SendMessageA(row.component, WM_GETFONT, 0, 0)),
              GetStockObject(DEFAULT_GUI_FONT))
        << row.name;
  }
  const LONG button = GetWindowLongA(main.按钮1, GWL_STYLE);
  EXPECT_EQ(button & BS_TYPEMASK, BS_PUSHBUTTON);
  const LONG box = GetWindowLongA(main.编辑框1, GWL_STYLE);
  EXPECT_EQ(box & (ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL),
            ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL);
  EXPECT_EQ(box & (ES_AUTOHSCROLL | WS_HSCROLL | ES_PASSWORD | ES_UPPERCASE | ES_LOWERCASE |
                   ES_READONLY | ES_NOHIDESEL),
            0);
  EXPECT_NE(GetWindowLongA(main.编辑框1, GWL_EXSTYLE) & WS_EX_CLIENTEDGE, 0);
}

TEST_F(MainWindowTest, FocusStartsInTheLogBoxAndTabMovesIt) {
  EXPECT_EQ(focus_at_start, main.编辑框1);
  SetFocus(main.编辑框1);
  // Tab goes through the window's own loop, as in the program.
  for (HWND expected : {main.按钮1, main.编辑框1}) {
    PostMessageA(GetFocus(), WM_KEYDOWN, VK_TAB, 0);
    PostQuitMessage(0);
    run_message_loop(main);
    EXPECT_EQ(GetFocus(), expected);
  }
}

TEST_F(MainWindowTest, ActivationGivesTheFocusBackToTheLastComponent) {
  SetFocus(main.按钮1);
  HWND other = CreateWindowExA(0, "STATIC", "other", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 50, 50,
                               nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(other, nullptr);
  SetActiveWindow(other);
  pump_until([] { return false; }, 50);
  SetActiveWindow(main.window);
  pump_until([] { return false; }, 50);
  EXPECT_EQ(GetFocus(), main.按钮1);
  DestroyWindow(other);
}

TEST_F(MainWindowTest, AppendLandsAtTheVeryEndWithTheCaretAfterIt) {
  struct Row {
    const char* name;
    std::string typed;    // the user's own text
    int selection_start;  // the user's selection, or caret when start == end
    int selection_end;
    std::vector<Text> lines;
    std::string expected;
  };
  const Text report = "\xCF\xD6\xD3\xD0\xD3\xCD\xBF\xA8 \xBF\xE2\xB4\xE6\xA3\xBA 12\r\n";
  for (const Row& row : {
           Row{"empty_box", "", 0, 0, {report, report}, report + report},
           Row{"after_typed_text_with_selection", "typed", 1, 3, {"line\r\n"}, "typedline\r\n"},
           Row{"caret_inside_text", "ab\r\ncd", 1, 1, {"x\r\n"}, "ab\r\ncdx\r\n"},
           Row{"no_line_end_continues_the_line", "", 0, 0, {"a", "b"}, "ab"},
       }) {
    SetWindowTextA(main.编辑框1, row.typed.c_str());
    SendMessageA(main.编辑框1, EM_SETSEL, row.selection_start, row.selection_end);
    append_from_worker(row.lines);
    EXPECT_EQ(window_text(main.编辑框1), row.expected) << row.name;
    DWORD start = 0;
    DWORD end = 0;
    SendMessageA(main.编辑框1, EM_GETSEL, reinterpret_cast<WPARAM>(&start),
                 reinterpret_cast<LPARAM>(&end));
    const auto length = static_cast<DWORD>(GetWindowTextLengthA(main.编辑框1));
    EXPECT_EQ(start, end) << row.name;
    EXPECT_LE(end, length) << row.name;
    // The caret stands after the last character: nothing follows it.
    EXPECT_EQ(SendMessageA(main.编辑框1, EM_LINEFROMCHAR, end, 0) + 1,
              SendMessageA(main.编辑框1, EM_GETLINECOUNT, 0, 0))
        << row.name;
    EXPECT_FALSE(SendMessageA(main.编辑框1, EM_CANUNDO, 0, 0)) << row.name;
  }
}

TEST_F(MainWindowTest, LogGrowsPastTheDefaultLimit) {
  const Text line(998, 'x');
  std::vector<Text> lines(50, line + "\r\n");  // 50000 bytes, above the 30000 default
  append_from_worker(lines);
  EXPECT_EQ(GetWindowTextLengthA(main.编辑框1), 50000);
}

// Wine's edit control lays out a paragraph in time that grows faster than its
// length squared (a 4,000-byte line takes over a second, 10,000 bytes about
// 24 s), so the long figure here is 2,000 digits, not the megabyte the Qt
// window is tested with.
TEST_F(MainWindowTest, ALongLineIsKeptWholeAndLaterLinesFollowIt) {
  const Text prefix = "\xCF\xD6\xD3\xD0\xD3\xCD\xBF\xA8 \xBF\xE2\xB4\xE6\xA3\xBA ";
  std::string figure(2'000, '0');
  for (std::size_t i = 0; i < figure.size(); ++i) figure[i] = static_cast<char>('0' + i % 10);
  const Text long_line = prefix + figure + "\r\n";
  const Text next = prefix + "7\r\n";
  append_from_worker({long_line, next, next});
  EXPECT_EQ(window_text(main.编辑框1), long_line + next + next);
  // The window still answers: a message sent from another thread comes back.
  std::atomic<bool> sent{false};
  LRESULT answered = 0;
  std::thread other([&] {
    DWORD_PTR result = 0;
    answered = SendMessageTimeoutA(main.window, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &result);
    sent = true;
  });
  pump_until([&] { return sent.load(); });
  other.join();
  EXPECT_NE(answered, 0);
}

TEST_F(MainWindowTest, AppendAfterTheWindowIsGoneIsDropped) {
  destroy_window();
  EXPECT_EQ(main.window, nullptr);
  std::thread worker([] { append_log_text("late\r\n"); });
  worker.join();  // returns: nothing waits for a window that is gone
  make_window();
}

// Waits for the next WM_TIMER of the window without handling it (no worker
// starts); returns the milliseconds waited, or timeout_ms.
DWORD wait_for_tick(HWND window, DWORD timeout_ms) {
  const DWORD start = GetTickCount();
  MSG message;
  while (GetTickCount() - start < timeout_ms) {
    if (PeekMessageA(&message, window, WM_TIMER, WM_TIMER, PM_REMOVE)) {
      return GetTickCount() - start;
    }
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 5, QS_TIMER);
  }
  return timeout_ms;
}

TEST_F(MainWindowTest, TimerPeriodRules) {
  PollTimer& timer = main.时钟1;
  EXPECT_EQ(timer.period, 0);
  EXPECT_FALSE(timer.running);
  EXPECT_EQ(wait_for_tick(main.window, 300), 300u) << "no tick before the first click";

  set_timer_period(timer, -5);
  EXPECT_EQ(timer.period, 0);
  EXPECT_FALSE(timer.running);

  set_timer_period(timer, 100);
  EXPECT_TRUE(timer.running);
  EXPECT_LT(wait_for_tick(main.window, 2000), 2000u);
  EXPECT_LT(wait_for_tick(main.window, 2000), 2000u);

  set_timer_period(timer, 0);
  EXPECT_FALSE(timer.running);
  wait_for_tick(main.window, 0);
  EXPECT_EQ(wait_for_tick(main.window, 300), 300u) << "stopped";
}

TEST_F(MainWindowTest, SamePeriodKeepsTheRhythm) {
  PollTimer& timer = main.时钟1;
  set_timer_period(timer, 600);
  const DWORD start = GetTickCount();
  Sleep(400);
  set_timer_period(timer, 600);  // a restart would put the tick at about 1000 ms
  wait_for_tick(main.window, 2000);
  EXPECT_LT(GetTickCount() - start, 900u);
}

TEST_F(MainWindowTest, ClickSetsTheTimerToOneSecondOnce) {
  SendMessageA(main.按钮1, BM_CLICK, 0, 0);
  EXPECT_EQ(main.时钟1.period, 1000);
  EXPECT_TRUE(main.时钟1.running);
  SendMessageA(main.按钮1, BM_CLICK, 0, 0);
  EXPECT_EQ(main.时钟1.period, 1000);
  EXPECT_EQ(window_text(main.按钮1), "\xB2\xE9\xD1\xAF");
  EXPECT_TRUE(IsWindowEnabled(main.按钮1));
}

}  // namespace
}  // namespace fuelcard
