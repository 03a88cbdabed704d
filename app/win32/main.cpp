// Entry point of the Windows program: check the shop host, make and show the
// window, run its loop, and end the process without waiting for workers.
//
// Threading: the main thread only; workers are started by the window's timer.
#include "main_window.h"

#include <optional>
#include <string>

#include "monitor/inventory.h"
#include "text/process.h"
#include "web/automation.h"

namespace {

// Title of the message box that shows a fatal start-up failure.
constexpr const char* program_name = "fuelcard-monitor";

// A fatal start-up failure: a program started by a double click has no
// console, so the one-line reason goes into a message box; once it is
// dismissed the process ends with -1.
[[noreturn]] void fail(const std::string& reason) {
  MessageBoxA(nullptr, reason.c_str(), program_name, MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
  ExitProcess(static_cast<UINT>(-1));
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE /*previous*/, LPSTR /*command_line*/,
                   int /*show*/) {
  fuelcard::exit_on_out_of_memory();
  fuelcard::init_web_platform();

  // An override that is not a plain host is a fatal start-up failure, as on
  // Linux: nothing else may end up in the URL.
  const std::optional<fuelcard::Text> url = fuelcard::endpoint_url_from_environment();
  if (!url) {
    fail(std::string(fuelcard::shop_host_variable) + " is not a plain host or host:port");
  }
  // Read by every worker; lives until the process ends.
  static const fuelcard::Text endpoint_url = *url;

  static fuelcard::MainWindow main;
  if (!fuelcard::create_main_window(main, instance, endpoint_url)) {
    fail("The main window cannot be made");
  }
  fuelcard::show_main_window(main);
  const int code = fuelcard::run_message_loop(main);
  // Workers still waiting on the network are not waited for.
  ExitProcess(static_cast<UINT>(code));
}
