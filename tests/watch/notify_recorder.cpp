// notify_recorder: a desktop notification service for tests. It takes the
// name org.freedesktop.Notifications on the bus at ADDRESS and appends one
// JSON line per Notify call to RECORD_FILE:
//   {"app_name": ..., "replaces_id": N, "summary": ..., "body": ..., "id": N}
// A call with replaces_id 0 gets a new id, any other keeps it. Prints "ready"
// on stdout once the name is its own.
//   notify_recorder ADDRESS RECORD_FILE [--markup] [--stuck]
// --markup: reports the body-markup capability. --stuck: records Notify
// calls but never answers them, as a hung service would.
#include <systemd/sd-bus.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

namespace {

struct Service {
  std::string record_file;
  bool markup = false;
  bool stuck = false;
  std::uint32_t last_id = 0;
};

int notify(sd_bus_message* message, void* userdata, sd_bus_error* /*unused*/) {
  Service& service = *static_cast<Service*>(userdata);
  const char* app_name = nullptr;
  std::uint32_t replaces_id = 0;
  const char* icon = nullptr;
  const char* summary = nullptr;
  const char* body = nullptr;
  int r = sd_bus_message_read(message, "susss", &app_name, &replaces_id, &icon, &summary, &body);
  if (r < 0) return r;
  const std::uint32_t id = replaces_id != 0 ? replaces_id : ++service.last_id;
  nlohmann::json record = {{"app_name", app_name},
                           {"replaces_id", replaces_id},
                           {"summary", summary},
                           {"body", body},
                           {"id", id}};
  std::ofstream(service.record_file, std::ios::app)
      << record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
  if (service.stuck) return 1;  // no reply ever
  return sd_bus_reply_method_return(message, "u", id);
}

int get_capabilities(sd_bus_message* message, void* userdata, sd_bus_error* /*unused*/) {
  const Service& service = *static_cast<Service*>(userdata);
  if (service.markup) return sd_bus_reply_method_return(message, "as", 2, "body", "body-markup");
  return sd_bus_reply_method_return(message, "as", 1, "body");
}

int get_server_information(sd_bus_message* message, void* /*unused*/, sd_bus_error* /*unused*/) {
  return sd_bus_reply_method_return(message, "ssss", "notify-recorder", "fuelcard-monitor tests",
                                    "1", "1.2");
}

int close_notification(sd_bus_message* message, void* /*unused*/, sd_bus_error* /*unused*/) {
  return sd_bus_reply_method_return(message, "");
}

const sd_bus_vtable vtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", notify, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetCapabilities", "", "as", get_capabilities, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetServerInformation", "", "ssss", get_server_information,
                  SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("CloseNotification", "u", "", close_notification, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: notify_recorder ADDRESS RECORD_FILE [--markup] [--stuck]\n");
    return 2;
  }
  Service service;
  service.record_file = argv[2];
  for (int i = 3; i < argc; ++i) {
    service.markup |= std::strcmp(argv[i], "--markup") == 0;
    service.stuck |= std::strcmp(argv[i], "--stuck") == 0;
  }

  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) {
    r = sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/Notifications",
                                 "org.freedesktop.Notifications", vtable, &service);
  }
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.Notifications", 0);
  if (r < 0) {
    std::fprintf(stderr, "notify_recorder: %s\n", std::strerror(-r));
    return 1;
  }
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    r = sd_bus_process(bus, nullptr);
    if (r < 0) break;  // the bus went away
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) break;
  }
  sd_bus_unref(bus);
  return 0;
}
