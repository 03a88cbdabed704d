// The Windows build has no HTTP server (Debian's cpp-httplib is built for
// the build machine only): --serve is refused with a reason.
#include "serve/live_server.h"

namespace fuelcard::watch::serve {

struct LiveServer::Shared {};
struct LiveServer::Running {};

LiveServer::LiveServer() = default;
LiveServer::~LiveServer() = default;

LiveServer::Started LiveServer::start(const SnapshotBoard&, ServeSettings, WarningSink) {
  return {nullptr, "--serve is not available in the Windows build of fuelcard-watch"};
}

const std::string& LiveServer::url() const { return url_; }
int LiveServer::port() const { return port_; }
PushCounter LiveServer::push_counter() const {
  return [](std::string_view, PushResult) {};
}
void LiveServer::on_event(const EventPtr&) {}
bool LiveServer::drain(std::chrono::milliseconds) { return true; }
void LiveServer::stop(std::chrono::milliseconds) {}
std::vector<std::uint64_t> LiveServer::stream_positions() const { return {}; }

}  // namespace fuelcard::watch::serve
