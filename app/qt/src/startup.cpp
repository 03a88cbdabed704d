// Start-up and end of the Linux program: the shop host check, the web
// machinery, the window and its loop, and the exit codes.
//
// Threading: the main thread; the Qt message handler may run on any thread.
#include <QApplication>
#include <QtGlobal>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "app/main_window.h"
#include "app/startup.h"
#include "monitor/inventory.h"
#include "text/process.h"
#include "web/automation.h"

namespace fuelcard {
namespace {

constexpr int fatal_exit_code = -1;

[[noreturn]] void fail(const char* message) {
  std::fputs(message, stderr);
  std::fflush(stderr);
  std::_Exit(fatal_exit_code);
}

// A fatal Qt message (no display, no platform plugin, a window that cannot be
// made) ends the process with one line instead of an abort. Until the window
// stands, the platform plugin's own warnings about the same failure are held
// back so that the line stays the only one.
std::atomic<bool> window_made{false};
QtMessageHandler qt_default_handler = nullptr;

void on_qt_message(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (type == QtFatalMsg) {
    fail(
        "fuelcard-monitor: the main window cannot be made (no display or no usable "
        "window system)\n");
  }
  if (!window_made.load() && context.category != nullptr &&
      std::string_view(context.category).starts_with("qt.qpa")) {
    return;
  }
  qt_default_handler(type, context, message);
}

}  // namespace

void run_monitor(int argc, char** argv) {
  exit_on_out_of_memory();
  const std::optional<Text> url = endpoint_url_from_environment();
  if (!url) {
    const std::string message = std::string("fuelcard-monitor: ") + shop_host_variable +
                                " is not a plain host or host:port\n";
    fail(message.c_str());
  }
  // Read by every worker; lives until the process ends.
  static const Text endpoint_url = *url;
  init_web_platform();

  qt_default_handler = qInstallMessageHandler(on_qt_message);
  QApplication application(argc, argv);
  MainWindow window(&endpoint_url);
  window.setWindowState(Qt::WindowNoState);
  window.show();
  window.activateWindow();
  window.raise();
  window_made.store(true);
  application.exec();
  // The window is closed: end now, without waiting for workers in a request.
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace fuelcard
