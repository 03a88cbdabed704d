// A small helper for the end-to-end test: finds the tool's window by its
// class and
//   log_reader where  waits for the window and prints the screen centre of
//                     the Query button as "x y";
//   log_reader text   writes the bytes of the log box (WM_GETTEXT) to stdout;
//   log_reader wide   writes its characters (WM_GETTEXT, wide) as UTF-8;
//   log_reader close  posts WM_CLOSE to the window;
//   log_reader fatal  waits for the message box of a fatal start-up failure,
//                     prints its text and dismisses it with OK.
// Exit code 0 on success, 1 when the window is not there, 2 on bad use.
//
// Threading: one thread; the window belongs to another process.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "main_window.h"

namespace {

HWND find_main_window(DWORD wait_ms) {
  const DWORD start = GetTickCount();
  for (;;) {
    HWND window = FindWindowA(fuelcard::main_window_class, nullptr);
    if (window != nullptr && IsWindowVisible(window)) return window;
    if (GetTickCount() - start >= wait_ms) return nullptr;
    Sleep(100);
  }
}

// The text of a message box: its static control has the id 0xFFFF.
std::string message_box_text(HWND box) {
  char text[512] = {};
  GetDlgItemTextA(box, 0xFFFF, text, sizeof text);
  return text;
}

int dismiss_fatal_message() {
  const DWORD start = GetTickCount();
  HWND box = nullptr;
  while ((box = FindWindowA("#32770", "fuelcard-monitor")) == nullptr) {
    if (GetTickCount() - start >= 30000) return 1;
    Sleep(100);
  }
  std::printf("%s\n", message_box_text(box).c_str());
  return PostMessageA(box, WM_COMMAND, IDOK, 0) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string command = argv[1];
  if (command == "fatal") return dismiss_fatal_message();
  HWND window = find_main_window(command == "where" ? 30000 : 0);
  if (window == nullptr) return 1;

  if (command == "where") {
    RECT place;
    GetWindowRect(GetDlgItem(window, fuelcard::query_button_id), &place);
    std::printf("%ld %ld\n", (place.left + place.right) / 2, (place.top + place.bottom) / 2);
    return 0;
  }
  if (command == "text") {
    HWND box = GetDlgItem(window, fuelcard::log_box_id);
    const auto length = static_cast<std::size_t>(SendMessageA(box, WM_GETTEXTLENGTH, 0, 0));
    std::string text(length + 1, '\0');
    const auto copied = static_cast<std::size_t>(
        SendMessageA(box, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data())));
    _setmode(_fileno(stdout), _O_BINARY);
    std::fwrite(text.data(), 1, copied, stdout);
    return 0;
  }
  if (command == "wide") {
    HWND box = GetDlgItem(window, fuelcard::log_box_id);
    const auto length = static_cast<std::size_t>(SendMessageW(box, WM_GETTEXTLENGTH, 0, 0));
    std::wstring text(length + 1, L'\0');
    text.resize(static_cast<std::size_t>(
        SendMessageW(box, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()))));
    const int wide = static_cast<int>(text.size());
    std::string utf8(static_cast<std::size_t>(wide) * 3, '\0');
    utf8.resize(static_cast<std::size_t>(
        WideCharToMultiByte(CP_UTF8, 0, text.data(), wide, utf8.data(),
                            static_cast<int>(utf8.size()), nullptr, nullptr)));
    _setmode(_fileno(stdout), _O_BINARY);
    std::fwrite(utf8.data(), 1, utf8.size(), stdout);
    return 0;
  }
  if (command == "close") return PostMessageA(window, WM_CLOSE, 0, 0) ? 0 : 1;
  return 2;
}
