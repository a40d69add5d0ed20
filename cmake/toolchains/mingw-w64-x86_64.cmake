# Cross build for 64-bit Windows with MinGW-w64 (Debian's
# g++-mingw-w64-x86-64-posix). The -posix compilers use the winpthreads
# thread model, which has std::mutex and thread_local. The GCC runtime and
# winpthreads are linked statically, so the programs and DLLs run under Wine
# (the cross-compiling emulator, when it is installed) without WINEPATH.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VEMI_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VEMI_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VEMI_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VEMI_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VEMI_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The C99 printf family of MinGW-w64 (%zu, %lld), not that of msvcrt.
set(CMAKE_C_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")
set(CMAKE_CXX_FLAGS_INIT "-D__USE_MINGW_ANSI_STDIO=1")

set(vemi_mingw_static_runtime "-static")
set(CMAKE_EXE_LINKER_FLAGS_INIT "${vemi_mingw_static_runtime}")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${vemi_mingw_static_runtime}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${vemi_mingw_static_runtime}")
unset(vemi_mingw_static_runtime)

find_program(VEMI_WINE NAMES wine64 wine)
if(VEMI_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VEMI_WINE})
endif()
