// MainWindow on Win32: window procedure, timer, workers and the log append.
//
// Threading: the window procedure and the timer run on the main thread; the
// workers run query_inventory on threads of their own and reach the window
// only through append_log_text, which sends (not posts) the private message,
// so the main thread does the append while the worker waits.
#include "main_window.h"

#include <atomic>

#include "monitor/inventory.h"

namespace fuelcard {
namespace {

constexpr DWORD main_window_style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
// The caption "查询" in GBK.
constexpr const char* query_caption = "\xB2\xE9\xD1\xAF";

// The window that append_log_text sends to; set before any worker exists.
std::atomic<HWND> append_target{nullptr};
// One query against the endpoint URL (a const Text*) the parameter points at.
DWORD WINAPI poll_worker_main(LPVOID parameter) {
  const Text* const url = static_cast<const Text*>(parameter);
  query_inventory(url != nullptr ? *url : Text{}, append_log_text);
  return 0;
}

// Runs routine(parameter) on a new detached thread; a thread that cannot be
// made is not reported.
void start_worker(LPTHREAD_START_ROUTINE routine, LPVOID parameter) {
  HANDLE thread = CreateThread(nullptr, 0, routine, parameter, 0, nullptr);
  if (thread != nullptr) CloseHandle(thread);
}

void on_query_clicked(MainWindow& main) { set_timer_period(main.时钟1, poll_period_ms); }

// The worker only reads the URL; the thread API takes its parameter non-const.
void on_poll_timer(const MainWindow& main) {
  start_worker(poll_worker_main, const_cast<Text*>(main.endpoint_url));
}

// Caret to the end, scroll it into view, insert: one step on the main thread.
void append_to_box(HWND box, const char* text) {
  const int length = GetWindowTextLengthA(box);
  SendMessageA(box, EM_SETSEL, static_cast<WPARAM>(length), static_cast<LPARAM>(length));
  SendMessageA(box, EM_SCROLLCARET, 0, 0);
  SendMessageA(box, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text));
}

void focus_last_component(MainWindow& main) {
  HWND target =
      main.last_focus != nullptr && IsWindow(main.last_focus) ? main.last_focus : main.编辑框1;
  SetFocus(target);
}

LRESULT CALLBACK main_window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* main = reinterpret_cast<MainWindow*>(GetWindowLongPtrA(window, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    main = static_cast<MainWindow*>(reinterpret_cast<CREATESTRUCTA*>(lparam)->lpCreateParams);
    SetWindowLongPtrA(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(main));
  }
  if (main == nullptr) return DefWindowProcA(window, message, wparam, lparam);

  switch (message) {
    case WM_COMMAND:
      if (LOWORD(wparam) == query_button_id && HIWORD(wparam) == BN_CLICKED) {
        on_query_clicked(*main);
        return 0;
      }
      break;
    case WM_TIMER:
      if (wparam == main->时钟1.id) {
        on_poll_timer(*main);
        return 0;
      }
      break;
    case append_log_message:
      if (main->编辑框1 != nullptr)
        append_to_box(main->编辑框1, reinterpret_cast<const char*>(lparam));
      return 0;
    case WM_ACTIVATE:
      if (LOWORD(wparam) == WA_INACTIVE) {
        HWND focus = GetFocus();
        if (focus != nullptr && IsChild(window, focus)) main->last_focus = focus;
      } else if (HIWORD(wparam) == 0) {  // not while minimised
        focus_last_component(*main);
      }
      return 0;
    case WM_SETFOCUS:
      focus_last_component(*main);
      return 0;
    case WM_NEXTDLGCTL: {
      // A multi-line edit asks its parent for the next component on Tab.
      HWND next = GetNextDlgTabItem(window, GetFocus(), wparam != 0);
      if (next != nullptr) SetFocus(next);
      return 0;
    }
    case WM_DESTROY: {
      // Destroying the window stops 时钟1; no tick comes after this.
      if (main->时钟1.running) KillTimer(window, main->时钟1.id);
      main->时钟1.running = false;
      HWND expected = window;
      append_target.compare_exchange_strong(expected, nullptr);
      main->window = nullptr;
      main->按钮1 = nullptr;
      main->编辑框1 = nullptr;
      SetWindowLongPtrA(window, GWLP_USERDATA, 0);
      PostQuitMessage(0);
      return 0;
    }
  }
  return DefWindowProcA(window, message, wparam, lparam);
}

bool register_main_window_class(HINSTANCE instance) {
  WNDCLASSA window_class{};
  window_class.lpfnWndProc = main_window_proc;
  window_class.hInstance = instance;
  window_class.hIcon = LoadIconA(nullptr, reinterpret_cast<LPCSTR>(IDI_APPLICATION));
  window_class.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  window_class.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  window_class.lpszClassName = main_window_class;
  return RegisterClassA(&window_class) != 0 || GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
}

HWND create_component(MainWindow& main, HINSTANCE instance, DWORD ex_style, const char* kind,
                      const char* text, DWORD style, ComponentRect place, int id) {
  return CreateWindowExA(ex_style, kind, text, WS_CHILD | WS_VISIBLE | WS_TABSTOP | style,
                         place.left, place.top, place.width, place.height, main.window,
                         reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
}

}  // namespace

void set_timer_period(PollTimer& timer, std::int32_t period) {
  if (period < 0) period = 0;
  if (period == timer.period) return;
  timer.period = period;
  if (timer.running) KillTimer(timer.owner, timer.id);
  timer.running =
      period > 0 && SetTimer(timer.owner, timer.id, static_cast<UINT>(period), nullptr) != 0;
}

bool create_main_window(MainWindow& main, HINSTANCE instance, const Text& endpoint_url) {
  if (!register_main_window_class(instance)) return false;
  main.endpoint_url = &endpoint_url;
  const int left = (GetSystemMetrics(SM_CXSCREEN) - window_outer_width) / 2;
  const int top = (GetSystemMetrics(SM_CYSCREEN) - window_outer_height) / 2;
  main.window =
      CreateWindowExA(0, main_window_class, "", main_window_style, left, top, window_outer_width,
                      window_outer_height, nullptr, nullptr, instance, &main);
  if (main.window == nullptr) return false;

  const auto font = reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT));
  SendMessageA(main.window, WM_SETFONT, font, FALSE);

  // 时钟1 first: stopped until the first click.
  main.时钟1 = PollTimer{main.window, 1, 0, false};
  main.按钮1 = create_component(main, instance, 0, "BUTTON", query_caption,
                                BS_PUSHBUTTON | BS_CENTER | BS_VCENTER | BS_MULTILINE,
                                query_button_rect, query_button_id);
  // Word wrap: no ES_AUTOHSCROLL and no horizontal scroll bar.
  main.编辑框1 =
      create_component(main, instance, WS_EX_CLIENTEDGE, "EDIT", "",
                       ES_LEFT | ES_MULTILINE | ES_AUTOVSCROLL | ES_WANTRETURN | WS_VSCROLL,
                       log_box_rect, log_box_id);
  if (main.按钮1 == nullptr || main.编辑框1 == nullptr) {
    DestroyWindow(main.window);
    return false;
  }
  SendMessageA(main.按钮1, WM_SETFONT, font, FALSE);
  SendMessageA(main.编辑框1, WM_SETFONT, font, FALSE);
  // Lift the default limit of about 32K characters to the platform's maximum.
  SendMessageA(main.编辑框1, EM_SETLIMITTEXT, 0, 0);

  append_target.store(main.window);
  return true;
}

void show_main_window(MainWindow& main) {
  ShowWindow(main.window, SW_SHOWNORMAL);
  UpdateWindow(main.window);
  SetForegroundWindow(main.window);
  focus_last_component(main);
}

int run_message_loop(MainWindow& main) {
  MSG message;
  while (GetMessageA(&message, nullptr, 0, 0) > 0) {
    if (main.window != nullptr && IsDialogMessageA(main.window, &message)) continue;
    TranslateMessage(&message);
    DispatchMessageA(&message);
  }
  return static_cast<int>(message.wParam);
}

void append_log_text(const Text& text) {
  HWND target = append_target.load();
  if (target == nullptr) return;
  // Sent, not posted: the main thread appends while this thread waits. A
  // window destroyed meanwhile makes the send fail, and the line is dropped.
  SendMessageA(target, append_log_message, 0, reinterpret_cast<LPARAM>(text.c_str()));
}

}  // namespace fuelcard
