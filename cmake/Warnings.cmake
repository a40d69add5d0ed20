# Warning and sanitizer flags shared by every target of the project.
add_library(vemi_warnings INTERFACE)
target_compile_options(vemi_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${VEMI_WERROR}>:-Werror>)

add_library(vemi_sanitize INTERFACE)
option(VEMI_SANITIZE_THREAD "Build with ThreadSanitizer" OFF)
if(VEMI_SANITIZE AND VEMI_SANITIZE_THREAD)
  message(FATAL_ERROR "VEMI_SANITIZE and VEMI_SANITIZE_THREAD exclude each other")
endif()
if(VEMI_SANITIZE_THREAD)
  target_compile_options(vemi_sanitize INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(vemi_sanitize INTERFACE -fsanitize=thread)
endif()
if(VEMI_SANITIZE)
  target_compile_options(vemi_sanitize INTERFACE -fsanitize=address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(vemi_sanitize INTERFACE -fsanitize=address,undefined)
endif()

option(VEMI_FUZZ "Build the fuzz targets for libFuzzer (clang only)" OFF)
if(VEMI_FUZZ)
  target_compile_options(vemi_sanitize INTERFACE -fsanitize=fuzzer-no-link)
endif()
