# Windows request object: the system's automation objects through COM.
# The failure reasons from the object's errors, pure and on their own so that
# tests can feed them directly.
add_library(winhttp_failure STATIC ${CMAKE_CURRENT_LIST_DIR}/winhttp_failure.cpp)
add_library(fuelcard::winhttp_failure ALIAS winhttp_failure)
target_include_directories(winhttp_failure PUBLIC ${CMAKE_CURRENT_LIST_DIR}
                                                  ${CMAKE_CURRENT_LIST_DIR}/../../include)
target_link_libraries(winhttp_failure PUBLIC fuelcard::text)
fc_target_options(winhttp_failure)

target_sources(web PRIVATE ${CMAKE_CURRENT_LIST_DIR}/com_platform.cpp)
target_link_libraries(web PRIVATE winhttp_failure ole32 oleaut32 uuid user32)
