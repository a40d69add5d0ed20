# Flags for the projects that tests build outside this build (with their own
# cmake -S -B) against an installed copy of it. In a sanitizer build libvemi
# is instrumented and leaves the runtime's symbols to the program, so the
# programs are compiled and linked with the same sanitizer; clang links a C
# program without the C++ part of the UBSan runtime, which the C++ library
# needs, unless asked to.
#   VEMI_EXTERNAL_C_FLAGS     compile flags
#   VEMI_EXTERNAL_LINK_FLAGS  link flags, for executables and shared libraries
set(VEMI_EXTERNAL_C_FLAGS "")
set(VEMI_EXTERNAL_LINK_FLAGS "")
if(VEMI_SANITIZE)
  set(VEMI_EXTERNAL_C_FLAGS "-fsanitize=address,undefined -fno-sanitize-recover=undefined")
  set(VEMI_EXTERNAL_LINK_FLAGS "${VEMI_EXTERNAL_C_FLAGS}")
  if(CMAKE_C_COMPILER_ID STREQUAL "Clang")
    string(APPEND VEMI_EXTERNAL_LINK_FLAGS " -fsanitize-link-c++-runtime -lstdc++")
  endif()
elseif(VEMI_SANITIZE_THREAD)
  set(VEMI_EXTERNAL_C_FLAGS "-fsanitize=thread")
  set(VEMI_EXTERNAL_LINK_FLAGS "-fsanitize=thread")
endif()
