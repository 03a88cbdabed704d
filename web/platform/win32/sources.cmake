# Windows request object: the system's automation objects through COM.
target_sources(web PRIVATE ${CMAKE_CURRENT_LIST_DIR}/com_platform.cpp)
target_link_libraries(web PRIVATE ole32 oleaut32 uuid)
