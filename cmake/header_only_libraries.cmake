# The header-only libraries of the watcher (CLI11, nlohmann-json, toml++ in
# header-only mode) as the targets fc::cli11, fc::json and fc::toml.
#
# The native build takes them from their Debian packages. The cross build
# cannot search /usr/include as a whole (its C library headers would shadow
# the MinGW ones), so it gets a folder in the build tree that holds links to
# exactly these three libraries and nothing else.
if(TARGET fc::json)
  return()
endif()

add_library(fc_cli11 INTERFACE)
add_library(fc_json INTERFACE)
add_library(fc_toml INTERFACE)
add_library(fc::cli11 ALIAS fc_cli11)
add_library(fc::json ALIAS fc_json)
add_library(fc::toml ALIAS fc_toml)
target_compile_definitions(fc_toml INTERFACE TOML_HEADER_ONLY=1)

if(CMAKE_CROSSCOMPILING)
  set(fc_header_only_dir "${CMAKE_BINARY_DIR}/header-only-include")
  file(MAKE_DIRECTORY "${fc_header_only_dir}")
  foreach(library CLI nlohmann toml++)
    if(NOT EXISTS "/usr/include/${library}")
      message(FATAL_ERROR "/usr/include/${library} is missing: run scripts/install-deps.sh")
    endif()
    file(CREATE_LINK "/usr/include/${library}" "${fc_header_only_dir}/${library}" SYMBOLIC)
  endforeach()
  foreach(target fc_cli11 fc_json fc_toml)
    target_include_directories(${target} SYSTEM INTERFACE "${fc_header_only_dir}")
  endforeach()
else()
  find_package(CLI11 CONFIG REQUIRED)
  find_package(nlohmann_json CONFIG REQUIRED)
  target_link_libraries(fc_cli11 INTERFACE CLI11::CLI11)
  target_link_libraries(fc_json INTERFACE nlohmann_json::nlohmann_json)
  # toml++ is used header-only on both systems, so one build of the parser.
  if(NOT EXISTS "/usr/include/toml++/toml.h")
    message(FATAL_ERROR "toml++ is missing: run scripts/install-deps.sh")
  endif()
endif()
