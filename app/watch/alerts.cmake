# watch_alerts: fuelcard-watch's alerts on a change, the --on-change program
# runs and the desktop notifications. Included from the folder's CMakeLists.txt.
set(fc_alerts_dir ${CMAKE_CURRENT_LIST_DIR})
add_library(watch_alerts STATIC
  ${fc_alerts_dir}/alerts.h
  ${fc_alerts_dir}/alerts_text.cpp
  ${fc_alerts_dir}/hooks_process.h
  ${fc_alerts_dir}/hooks_runner.cpp)
target_include_directories(watch_alerts PUBLIC ${fc_alerts_dir})
if(WIN32)
  target_sources(watch_alerts PRIVATE ${fc_alerts_dir}/hooks_process_win32.cpp
                 ${fc_alerts_dir}/notify_win32.cpp)
  target_compile_definitions(watch_alerts PRIVATE UNICODE _UNICODE NOMINMAX)
  target_link_libraries(watch_alerts PRIVATE shell32 user32)
else()
  # sd-bus of libsystemd for the session bus.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)
  target_sources(watch_alerts PRIVATE ${fc_alerts_dir}/hooks_process_posix.cpp
                 ${fc_alerts_dir}/notify_dbus.cpp)
  target_link_libraries(watch_alerts PRIVATE PkgConfig::SYSTEMD)
endif()
target_link_libraries(watch_alerts PUBLIC Threads::Threads)
fc_target_options(watch_alerts)
