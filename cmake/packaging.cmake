# What `cmake --install` puts where, and the CPack settings of the two
# artefacts: the Debian package (Linux build) and the zip (Windows build).
# Included last by the top-level CMakeLists.txt, once every program target
# exists. `fc_installed` builds everything the install rules take, so a
# package needs only that target, not the tests and benchmarks.
include(GNUInstallDirs)

set(fc_packaging_dir "${PROJECT_SOURCE_DIR}/packaging")
set(fc_generated_dir "${PROJECT_BINARY_DIR}/packaging")
set(FUELCARD_PACKAGE_CONTACT "fuelcard-monitor developers <fuelcard-monitor@example.org>"
    CACHE STRING "Maintainer named in the packages")

# Installing builds nothing by itself: the packages take only what
# fc_installed makes.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(fc_programs fuelcard-monitor fuelcard-watch)
add_custom_target(fc_installed)
add_dependencies(fc_installed ${fc_programs})

# The newest changelog entry is the release: it must carry the project's
# version, and its date dates the manual pages.
file(STRINGS "${fc_packaging_dir}/linux/changelog" fc_changelog)
list(GET fc_changelog 0 fc_changelog_head)
if(NOT fc_changelog_head MATCHES "^fuelcard-monitor \\(([^)]+)\\)" OR
   NOT CMAKE_MATCH_1 STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR "packaging/linux/changelog: the newest entry is not version ${PROJECT_VERSION}")
endif()
set(fc_month_names Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(fc_month_numbers 01 02 03 04 05 06 07 08 09 10 11 12)
foreach(line IN LISTS fc_changelog)
  if(line MATCHES "^ -- .*>  [A-Z][a-z]+, ([0-9]+) ([A-Z][a-z]+) ([0-9]+) ")
    set(fc_day ${CMAKE_MATCH_1})
    set(fc_year ${CMAKE_MATCH_3})
    list(FIND fc_month_names ${CMAKE_MATCH_2} fc_month)
    string(REGEX REPLACE "^([0-9])$" "0\\1" fc_day ${fc_day})
    list(GET fc_month_numbers ${fc_month} fc_month)
    set(FUELCARD_RELEASE_DATE ${fc_year}-${fc_month}-${fc_day})
    break()
  endif()
endforeach()
if(NOT FUELCARD_RELEASE_DATE)
  message(FATAL_ERROR "packaging/linux/changelog: no date in the newest entry")
endif()

set(CPACK_PACKAGE_NAME fuelcard-monitor)
set(CPACK_PACKAGE_VENDOR "fuelcard-monitor developers")
set(CPACK_PACKAGE_CONTACT "${FUELCARD_PACKAGE_CONTACT}")
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "watch a fuel card's stock in an online shop")
set(CPACK_STRIP_FILES ON)

if(WIN32)
  # The zip: both programs and the read-me at the top of one folder.
  install(TARGETS ${fc_programs} RUNTIME DESTINATION .)
  install(FILES "${fc_packaging_dir}/windows/README.txt" DESTINATION .)
  # The notices of the code built into the programs: the header-only
  # libraries of fuelcard-watch and the statically linked MinGW-w64 runtime
  # (its C runtime and winpthreads), as Debian ships them.
  foreach(notice "libcli11-dev;CLI11" "nlohmann-json3-dev;nlohmann-json"
                 "libtomlplusplus-dev;tomlplusplus" "mingw-w64-i686-dev;mingw-w64")
    list(GET notice 0 debian_package)
    list(GET notice 1 name)
    install(FILES "/usr/share/doc/${debian_package}/copyright" DESTINATION licenses
            RENAME "${name}.txt")
  endforeach()
  set(CPACK_GENERATOR ZIP)
  set(CPACK_PACKAGE_FILE_NAME fuelcard-monitor-${PROJECT_VERSION}-win32)
  include(CPack)
  return()
endif()

install(TARGETS ${fc_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# The chart program, which `fuelcard-watch chart` runs, is no command of its
# own: it goes with the helper programs, where the watcher looks for it.
get_target_property(fc_chart_dir fuelcard-watch-chart FC_INSTALL_DIR)
install(TARGETS fuelcard-watch-chart RUNTIME DESTINATION ${fc_chart_dir})
add_dependencies(fc_installed fuelcard-watch-chart)
# Relocations resolved at start and then made read-only, as Debian builds
# its own programs.
foreach(program ${fc_programs} fuelcard-watch-chart)
  target_link_options(${program} PRIVATE -Wl,-z,relro,-z,now)
endforeach()
install(FILES "${fc_packaging_dir}/linux/fuelcard-monitor.desktop"
        DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)

# The icon: the drawing itself and the bitmap sizes of the icon theme,
# rendered from it.
set(fc_icon_svg "${fc_packaging_dir}/linux/fuelcard-monitor.svg")
set(fc_icon_theme ${CMAKE_INSTALL_DATADIR}/icons/hicolor)
install(FILES "${fc_icon_svg}" DESTINATION ${fc_icon_theme}/scalable/apps)
# Only fc_installed renders them, so a plain build needs no rsvg-convert.
find_program(FC_RSVG_CONVERT rsvg-convert)
if(NOT FC_RSVG_CONVERT)
  set(FC_RSVG_CONVERT rsvg-convert)
endif()
set(fc_generated_files)
foreach(size 16 22 24 32 48 64 128 256)
  set(png "${fc_generated_dir}/icons/${size}x${size}/fuelcard-monitor.png")
  add_custom_command(OUTPUT "${png}"
                     COMMAND ${CMAKE_COMMAND} -E make_directory "${fc_generated_dir}/icons/${size}x${size}"
                     COMMAND ${FC_RSVG_CONVERT} -w ${size} -h ${size} -o "${png}" "${fc_icon_svg}"
                     DEPENDS "${fc_icon_svg}" VERBATIM)
  install(FILES "${png}" DESTINATION ${fc_icon_theme}/${size}x${size}/apps)
  list(APPEND fc_generated_files "${png}")
endforeach()

# Manual pages and the changelog, compressed without a time stamp.
function(fc_gzip_file source installed_name destination)
  set(plain "${fc_generated_dir}/gz/${installed_name}")
  add_custom_command(OUTPUT "${plain}.gz"
                     COMMAND ${CMAKE_COMMAND} -E make_directory "${fc_generated_dir}/gz"
                     COMMAND ${CMAKE_COMMAND} -E copy "${source}" "${plain}"
                     COMMAND gzip -9nf "${plain}"
                     DEPENDS "${source}" VERBATIM)
  install(FILES "${plain}.gz" DESTINATION ${destination})
  set(fc_generated_files ${fc_generated_files} "${plain}.gz" PARENT_SCOPE)
endfunction()
# The watcher's chart command has its part of the page in builds that have it.
set(fc_chart_part "${fc_packaging_dir}/linux/fuelcard-watch-chart.1.part")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${fc_chart_part}")
set(FUELCARD_MAN_CHART_SECTION ".\\\" This build draws no charts.")
if(TARGET fuelcard-watch-chart)
  file(READ "${fc_chart_part}" FUELCARD_MAN_CHART_SECTION)
  get_target_property(FUELCARD_CHART_DIR_FROM_WATCHER fuelcard-watch-chart FC_FROM_WATCHER)
  string(REPLACE "-" "\\-" FUELCARD_CHART_DIR_FROM_WATCHER "${FUELCARD_CHART_DIR_FROM_WATCHER}")
  string(CONFIGURE "${FUELCARD_MAN_CHART_SECTION}" FUELCARD_MAN_CHART_SECTION @ONLY)
  string(STRIP "${FUELCARD_MAN_CHART_SECTION}" FUELCARD_MAN_CHART_SECTION)
endif()
foreach(page fuelcard-monitor fuelcard-watch)
  configure_file("${fc_packaging_dir}/linux/${page}.1.in" "${fc_generated_dir}/${page}.1" @ONLY)
  fc_gzip_file("${fc_generated_dir}/${page}.1" ${page}.1 ${CMAKE_INSTALL_MANDIR}/man1)
endforeach()
set(fc_doc_dir ${CMAKE_INSTALL_DATADIR}/doc/fuelcard-monitor)
fc_gzip_file("${fc_packaging_dir}/linux/changelog" changelog ${fc_doc_dir})
install(FILES "${fc_packaging_dir}/linux/copyright" DESTINATION ${fc_doc_dir})

add_custom_target(fc_package_files DEPENDS ${fc_generated_files})
add_dependencies(fc_installed fc_package_files)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION
    "A window that checks the shop once a second after its Query button is\n"
    "pressed and adds each stock figure to its log, and fuelcard-watch, a\n"
    "command-line watcher that reports only the changes, with their time,\n"
    "tells a failed check from an empty figure, keeps a history file and can\n"
    "run a program or show a desktop notification on a change.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
# The libraries the programs link come from dpkg-shlibdeps (Qt's xcb
# platform plugin, loaded at run time, ships with libqt6gui6). The window
# wants a font with the Chinese characters of its button and log lines.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-cjk | fonts-wqy-microhei")
set(CPACK_DEBIAN_COMPRESSION_TYPE xz)
include(CPack)
