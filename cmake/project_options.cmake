# Shared compile settings: every target of the project calls fc_target_options.
find_package(Threads REQUIRED)

function(fc_target_options target)
  target_compile_features(${target} PUBLIC cxx_std_20)
  if(MSVC)
    target_compile_options(${target} PRIVATE /W4 /utf-8)
  else()
    target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  endif()
endfunction()

if(FUELCARD_SANITIZE)
  add_compile_options(-fsanitize=${FUELCARD_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${FUELCARD_SANITIZE})
endif()

# The fuzz build instruments every library for libFuzzer's coverage; the
# targets themselves link with -fsanitize=fuzzer (fuzz/CMakeLists.txt).
if(FUELCARD_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
