# Cross-compiles the tool for 32-bit Windows with MinGW-w64 (i686). The -posix
# compilers are used because their runtime carries std::thread and std::mutex.
# Everything is linked statically, so the executable needs no MinGW DLLs, and
# test executables run under Wine through the cross-compiling emulator.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR i686)

set(FC_MINGW_PREFIX i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${FC_MINGW_PREFIX}-gcc-posix ${FC_MINGW_PREFIX}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${FC_MINGW_PREFIX}-g++-posix ${FC_MINGW_PREFIX}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${FC_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${FC_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# A static program: no libgcc, libstdc++ or winpthread DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# ctest runs the test executables under Wine.
find_program(FC_WINE NAMES wine)
if(FC_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${FC_WINE})
endif()
