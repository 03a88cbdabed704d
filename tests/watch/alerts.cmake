# Tests of the watcher's alerts (--on-change, --notify): the recorder
# programs, the fixtures for end-to-end tests and the alerts' own tests.
# Included from this folder's CMakeLists.txt.
if(CMAKE_CROSSCOMPILING)
  # Under Wine: the command line round trip, hook runs, the tray notifier.
  add_executable(hook_recorder_win32 hook_recorder_win32.cpp)
  set_target_properties(hook_recorder_win32 PROPERTIES OUTPUT_NAME hook_recorder)
  target_link_libraries(hook_recorder_win32 PRIVATE shell32)
  fc_target_options(hook_recorder_win32)

  add_executable(alerts_windows_tests alerts_windows_test.cpp)
  target_link_libraries(alerts_windows_tests PRIVATE watch_hook watch_notify GTest::gtest_main shell32)
  target_compile_definitions(alerts_windows_tests PRIVATE
    "FC_HOOK_RECORDER=\"$<TARGET_FILE:hook_recorder_win32>\"")
  add_dependencies(alerts_windows_tests hook_recorder_win32)
  fc_target_options(alerts_windows_tests)
  fc_add_gtest(alerts_windows_tests)
else()
  # hook_recorder: an --on-change program that records its arguments and
  # environment. notify_recorder: a notification service that records Notify
  # calls. fc_use_alert_fixtures(target) lets a test use alert_fixtures.h.
  find_package(nlohmann_json REQUIRED)
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(SYSTEMD REQUIRED IMPORTED_TARGET libsystemd)

  add_executable(hook_recorder hook_recorder.cpp)
  target_link_libraries(hook_recorder PRIVATE nlohmann_json::nlohmann_json)
  fc_target_options(hook_recorder)

  add_executable(notify_recorder notify_recorder.cpp)
  target_link_libraries(notify_recorder PRIVATE nlohmann_json::nlohmann_json PkgConfig::SYSTEMD)
  fc_target_options(notify_recorder)

  function(fc_use_alert_fixtures target)
    target_include_directories(${target} PRIVATE ${CMAKE_CURRENT_FUNCTION_LIST_DIR})
    target_link_libraries(${target} PRIVATE nlohmann_json::nlohmann_json)
    target_compile_definitions(${target} PRIVATE
      "FC_HOOK_RECORDER=\"$<TARGET_FILE:hook_recorder>\""
      "FC_NOTIFY_RECORDER=\"$<TARGET_FILE:notify_recorder>\""
      "FC_PRIVATE_BUS_CONFIG=\"${CMAKE_CURRENT_FUNCTION_LIST_DIR}/private_session_bus.conf\"")
    add_dependencies(${target} hook_recorder notify_recorder)
  endfunction()

  # The sinks' own parts: lost lines told, the history file's appends.
  add_executable(watch_sinks_tests sinks_test.cpp)
  target_link_libraries(watch_sinks_tests PRIVATE watch_sinks GTest::gtest_main)
  fc_use_alert_fixtures(watch_sinks_tests)
  fc_target_options(watch_sinks_tests)
  fc_add_gtest(watch_sinks_tests)

  add_executable(alerts_tests alerts_text_test.cpp hooks_test.cpp notify_test.cpp)
  target_link_libraries(alerts_tests PRIVATE watch_hook watch_notify GTest::gtest_main)
  fc_use_alert_fixtures(alerts_tests)
  fc_target_options(alerts_tests)
  fc_add_gtest(alerts_tests)
endif()
