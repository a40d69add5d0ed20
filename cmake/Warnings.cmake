# Warning and sanitizer flags shared by every target of the project.
add_library(vemi_warnings INTERFACE)
target_compile_options(vemi_warnings INTERFACE -Wall -Wextra -Wpedantic
  $<$<BOOL:${VEMI_WERROR}>:-Werror>)

add_library(vemi_sanitize INTERFACE)
if(VEMI_SANITIZE)
  target_compile_options(vemi_sanitize INTERFACE -fsanitize=address,undefined
    -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(vemi_sanitize INTERFACE -fsanitize=address,undefined)
endif()

option(VEMI_FUZZ "Build the fuzz targets for libFuzzer (clang only)" OFF)
if(VEMI_FUZZ)
  target_compile_options(vemi_sanitize INTERFACE -fsanitize=fuzzer-no-link)
endif()
