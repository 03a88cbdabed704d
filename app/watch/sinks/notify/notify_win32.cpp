// DesktopNotifier on Windows: a balloon of a tray icon (Shell_NotifyIconW,
// NIF_INFO). One thread owns a message-only window with the icon; each change
// replaces the balloon shown, and the title names the item.
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "sinks/notify/desktop_notifier.h"
#include "sinks/notify/notification_text.h"
#include "wide_text_win32.h"

namespace fuelcard::watch {
namespace {

constexpr UINT wake_message = WM_APP + 1;
constexpr UINT icon_id = 1;
constexpr const wchar_t* window_class = L"fuelcard-watch-notifier";

// Copies `text` into a fixed field, cut short (never inside a surrogate pair).
template <std::size_t N>
void copy_field(wchar_t (&field)[N], const std::wstring& text) {
  std::size_t n = std::min(text.size(), N - 1);
  if (n > 0 && n < text.size() && text[n - 1] >= 0xD800 && text[n - 1] <= 0xDBFF) --n;
  text.copy(field, n);
  field[n] = L'\0';
}

}  // namespace

struct DesktopNotifier::State {
  WarningSink warn;
  HWND window = nullptr;

  std::mutex mutex;
  std::condition_variable changed;  // the window is made (or not) / the queue is empty
  bool ready = false;
  bool icon_added = false;
  std::deque<std::string> order;
  std::map<std::string, ChangeAlert> queue;
  bool busy = false;
  std::thread worker;

  void run();
  void show_next();
  NOTIFYICONDATAW icon() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof data;
    data.hWnd = window;
    data.uID = icon_id;
    return data;
  }
};

void DesktopNotifier::State::show_next() {
  for (;;) {
    std::optional<ChangeAlert> next;
    {
      std::lock_guard lock(mutex);
      if (order.empty()) {
        busy = false;
        changed.notify_all();
        return;
      }
      auto it = queue.find(order.front());
      order.pop_front();
      next = std::move(it->second);
      queue.erase(it);
    }
    const NotificationText text = notification_text(*next);
    NOTIFYICONDATAW data = icon();
    data.uFlags = NIF_INFO;
    copy_field(data.szInfoTitle, widen(text.summary));
    copy_field(data.szInfo, widen(text.body.empty() ? text.summary : text.body));
    data.dwInfoFlags = NIIF_INFO;
    if (!Shell_NotifyIconW(NIM_MODIFY, &data)) {
      warn("desktop notification for " + next->item + " failed: the tray refused the balloon");
    }
  }
}

LRESULT CALLBACK notifier_window_procedure(HWND window, UINT message, WPARAM w, LPARAM l) {
  auto* state = reinterpret_cast<DesktopNotifier::State*>(GetWindowLongPtrW(window, GWLP_USERDATA));
  if (state != nullptr && message == wake_message) {
    state->show_next();
    return 0;
  }
  if (message == WM_CLOSE) {
    DestroyWindow(window);
    return 0;
  }
  if (message == WM_DESTROY) {
    PostQuitMessage(0);
    return 0;
  }
  return DefWindowProcW(window, message, w, l);
}

void DesktopNotifier::State::run() {
  WNDCLASSW klass{};
  klass.lpfnWndProc = notifier_window_procedure;
  klass.hInstance = GetModuleHandleW(nullptr);
  klass.lpszClassName = window_class;
  RegisterClassW(&klass);  // fails harmlessly when already registered
  window = CreateWindowExW(0, window_class, L"fuelcard-watch", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                           klass.hInstance, nullptr);
  bool added = false;
  if (window != nullptr) {
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
    NOTIFYICONDATAW data = icon();
    data.uFlags = NIF_ICON | NIF_TIP;
    data.hIcon = LoadIconW(nullptr, IDI_INFORMATION);
    copy_field(data.szTip, L"fuelcard-watch");
    added = Shell_NotifyIconW(NIM_ADD, &data) != FALSE;
  }
  {
    std::lock_guard lock(mutex);
    ready = true;
    icon_added = added;
  }
  changed.notify_all();
  if (!added) {
    if (window != nullptr) DestroyWindow(window);
    return;
  }
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
  NOTIFYICONDATAW data = icon();
  Shell_NotifyIconW(NIM_DELETE, &data);
}

std::unique_ptr<DesktopNotifier> DesktopNotifier::open(WarningSink warn) {
  auto state = std::make_unique<State>();
  state->warn = std::move(warn);
  state->worker = std::thread([s = state.get()] { s->run(); });
  bool added = false;
  {
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->ready; });
    added = state->icon_added;
  }
  if (!added) {
    state->worker.join();
    state->warn("desktop notifications off: no notification area (tray) to show them in");
    return nullptr;
  }
  return std::unique_ptr<DesktopNotifier>(new DesktopNotifier(std::move(state)));
}

std::unique_ptr<DesktopNotifier> DesktopNotifier::open_at(const std::string& /*bus_address*/,
                                                          WarningSink warn) {
  return open(std::move(warn));
}

DesktopNotifier::DesktopNotifier(std::unique_ptr<State> state) : state_(std::move(state)) {}

DesktopNotifier::~DesktopNotifier() { end_worker(); }

void DesktopNotifier::end_worker() {
  if (!state_->worker.joinable()) return;
  PostMessageW(state_->window, WM_CLOSE, 0, 0);
  state_->worker.join();
}

void DesktopNotifier::on_change(const ChangeAlert& alert) {
  {
    std::lock_guard lock(state_->mutex);
    const std::string key = item_key(alert);
    if (state_->queue.count(key) == 0) state_->order.push_back(key);
    state_->queue[key] = alert;
    state_->busy = true;
  }
  PostMessageW(state_->window, wake_message, 0, 0);
}

bool DesktopNotifier::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return !state_->busy; });
}

}  // namespace fuelcard::watch
