// DesktopNotifier on Linux: org.freedesktop.Notifications over D-Bus with
// sd-bus. One thread owns the bus connection and sends one Notify at a time,
// asynchronously, so that a stuck service holds up neither checking nor exit.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "platform/platform.h"
#include "sinks/notify/desktop_notifier.h"
#include "sinks/notify/notification_text.h"

namespace fuelcard::watch {
namespace {

constexpr const char* service = "org.freedesktop.Notifications";
constexpr const char* object_path = "/org/freedesktop/Notifications";
constexpr const char* interface = "org.freedesktop.Notifications";
constexpr const char* app_name = "fuelcard-watch";
// Time the service has to answer one call.
constexpr std::uint64_t call_timeout_us = 5'000'000;
// Time the service has to answer at start, before watching begins.
constexpr std::uint64_t open_timeout_us = 3'000'000;

std::string escape_markup(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct Reply {
  bool done = false;
  std::uint32_t id = 0;
  std::string error;
};

int on_notify_reply(sd_bus_message* message, void* userdata, sd_bus_error* /*unused*/) {
  Reply& reply = *static_cast<Reply*>(userdata);
  reply.done = true;
  if (const sd_bus_error* error = sd_bus_message_get_error(message)) {
    reply.error = error->message != nullptr ? error->message : error->name;
  } else if (const int r = sd_bus_message_read(message, "u", &reply.id); r < 0) {
    reply.error = std::string("unexpected reply: ") + std::strerror(-r);
  }
  return 0;
}

}  // namespace

struct DesktopNotifier::State {
  sd_bus* bus = nullptr;
  WarningSink warn;
  bool body_markup = false;
  int wake_fd = -1;

  std::mutex mutex;
  std::condition_variable idle;
  std::deque<std::string> order;             // items with a waiting notification, oldest first
  std::map<std::string, ChangeAlert> queue;  // by item: the latest change
  bool busy = false;                         // something queued or being sent
  bool quit = false;
  std::thread worker;

  // Worker thread only.
  std::map<std::string, std::uint32_t> ids;  // by item: the notification to replace
  bool failing = false;                      // the last call failed and was warned about

  ~State() {
    sd_bus_close_unref(bus);
    if (wake_fd >= 0) close(wake_fd);
  }
  bool quitting() {
    std::lock_guard lock(mutex);
    return quit;
  }
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = write(wake_fd, &one, sizeof one);
  }
  void run();
  void send(const ChangeAlert& alert);
};

void DesktopNotifier::State::run() {
  block_signals_on_this_thread();
  for (;;) {
    std::optional<ChangeAlert> next;
    {
      std::lock_guard lock(mutex);
      if (quit) return;
      if (!order.empty()) {
        auto it = queue.find(order.front());
        order.pop_front();
        next = std::move(it->second);
        queue.erase(it);
      } else {
        busy = false;
        idle.notify_all();
      }
    }
    if (next) {
      send(*next);
      continue;
    }
    pollfd wake_poll{wake_fd, POLLIN, 0};
    poll(&wake_poll, 1, -1);
    std::uint64_t count = 0;
    [[maybe_unused]] const auto read_bytes = read(wake_fd, &count, sizeof count);
  }
}

void DesktopNotifier::State::send(const ChangeAlert& alert) {
  const NotificationText text = notification_text(alert);
  const std::string key = item_key(alert);
  const std::uint32_t replaces = ids.count(key) != 0 ? ids[key] : 0;
  const std::string body = body_markup ? escape_markup(text.body) : text.body;

  Reply reply;
  sd_bus_message* message = nullptr;
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_message_new_method_call(bus, &message, service, object_path, interface, "Notify");
  if (r >= 0) {
    r = sd_bus_message_append(message, "susssasa{sv}i", app_name, replaces, "",
                              text.summary.c_str(), body.c_str(), 0, 0, -1);
  }
  if (r >= 0) r = sd_bus_call_async(bus, &slot, message, on_notify_reply, &reply, call_timeout_us);
  sd_bus_message_unref(message);
  if (r < 0) reply = {true, 0, std::strerror(-r)};

  while (!reply.done) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) {
      reply = {true, 0, std::strerror(-r)};
      break;
    }
    if (r > 0) continue;
    if (quitting()) break;
    std::uint64_t due = UINT64_MAX;
    sd_bus_get_timeout(bus, &due);
    int wait_ms = -1;
    if (due != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint64_t now_us =
          static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
      wait_ms = due > now_us ? static_cast<int>((due - now_us + 999) / 1000) : 0;
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                     {wake_fd, POLLIN, 0}};
    poll(fds, 2, wait_ms);
    if (fds[1].revents & POLLIN) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto read_bytes = read(wake_fd, &count, sizeof count);
    }
  }
  sd_bus_slot_unref(slot);  // drops a call still unanswered at quit
  if (!reply.done) return;

  if (reply.error.empty()) {
    ids[key] = reply.id;
    failing = false;
  } else if (!failing) {
    // One warning per run of failures, not one per change.
    failing = true;
    warn("desktop notification for " + alert.item + " failed: " + reply.error);
  }
}

std::unique_ptr<DesktopNotifier> DesktopNotifier::open(WarningSink warn) {
  return open_at("", std::move(warn));
}

std::unique_ptr<DesktopNotifier> DesktopNotifier::open_at(const std::string& bus_address,
                                                          WarningSink warn) {
  auto state = std::make_unique<State>();
  state->warn = std::move(warn);
  int r = 0;
  if (bus_address.empty()) {
    r = sd_bus_open_user(&state->bus);
  } else {
    r = sd_bus_new(&state->bus);
    if (r >= 0) r = sd_bus_set_address(state->bus, bus_address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(state->bus, 1);
    if (r >= 0) r = sd_bus_start(state->bus);
  }
  if (r >= 0) r = sd_bus_set_method_call_timeout(state->bus, open_timeout_us);
  if (r < 0) {
    state->warn(std::string("desktop notifications off: no session bus (") + std::strerror(-r) +
                ")");
    return nullptr;
  }

  // Asking for the capabilities also starts a service that the bus starts on
  // demand, and tells whether the body is read as markup.
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  r = sd_bus_call_method(state->bus, service, object_path, interface, "GetCapabilities", &error,
                         &reply, "");
  char** capabilities = nullptr;
  if (r >= 0) r = sd_bus_message_read_strv(reply, &capabilities);
  if (r < 0) {
    std::string why = error.message != nullptr ? error.message : std::strerror(-r);
    sd_bus_error_free(&error);
    sd_bus_message_unref(reply);
    state->warn("desktop notifications off: no notification service on the session bus (" + why +
                ")");
    return nullptr;
  }
  for (char** c = capabilities; c != nullptr && *c != nullptr; ++c) {
    if (std::strcmp(*c, "body-markup") == 0) state->body_markup = true;
    free(*c);
  }
  free(capabilities);
  sd_bus_error_free(&error);
  sd_bus_message_unref(reply);

  state->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) {
    state->warn(std::string("desktop notifications off: ") + std::strerror(errno));
    return nullptr;
  }
  state->worker = std::thread([s = state.get()] { s->run(); });
  return std::unique_ptr<DesktopNotifier>(new DesktopNotifier(std::move(state)));
}

DesktopNotifier::DesktopNotifier(std::unique_ptr<State> state) : state_(std::move(state)) {}

DesktopNotifier::~DesktopNotifier() { end_worker(); }

void DesktopNotifier::end_worker() {
  {
    std::lock_guard lock(state_->mutex);
    state_->quit = true;
  }
  state_->wake();
  if (state_->worker.joinable()) state_->worker.join();
}

void DesktopNotifier::on_change(const ChangeAlert& alert) {
  {
    std::lock_guard lock(state_->mutex);
    const std::string key = item_key(alert);
    if (state_->queue.count(key) == 0) state_->order.push_back(key);
    state_->queue[key] = alert;
    state_->busy = true;
  }
  state_->wake();
}

bool DesktopNotifier::drain(std::chrono::milliseconds limit) {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, limit, [&] { return !state_->busy; });
}

}  // namespace fuelcard::watch
