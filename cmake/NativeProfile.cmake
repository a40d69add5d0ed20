# The "native" host profile: the build host's own conventions. Included by
# HostProfile.cmake, which sets the values every profile shares.
#
# The system path is what the dynamic linker searches. The library reads the
# linker's configuration (/etc/ld.so.conf and the files it includes) at every
# start-up, on the machine it runs on, and searches its directories followed
# by the linker's own default ones. QX_SYS_SEARCH_PATH holds those defaults:
# the multiarch directories when the toolchain has them, else /lib64 and
# /usr/lib64 on a 64-bit host that keeps them apart, then /lib and /usr/lib.
# They are also the whole system path when the configuration cannot be read.

if(NOT CMAKE_SYSTEM_NAME STREQUAL "Linux")
  message(FATAL_ERROR "The native host profile knows the conventions of Linux only, "
                      "not of ${CMAKE_SYSTEM_NAME}; use VEMI_HOST_PROFILE=reference.")
endif()

set(QX_MODULE_EXT ".so")
set(QX_LIBPREFIX "lib")
set(QX_MODULE_PATH_VAR "LD_LIBRARY_PATH")

set(vemi_ld_dirs "")
if(CMAKE_LIBRARY_ARCHITECTURE)
  list(APPEND vemi_ld_dirs /lib/${CMAKE_LIBRARY_ARCHITECTURE} /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})
elseif(CMAKE_SIZEOF_VOID_P EQUAL 8 AND IS_DIRECTORY "${CMAKE_SYSROOT}/usr/lib64"
       AND NOT IS_SYMLINK "${CMAKE_SYSROOT}/usr/lib64")
  list(APPEND vemi_ld_dirs /lib64 /usr/lib64)
endif()
list(APPEND vemi_ld_dirs /lib /usr/lib)
string(JOIN ":" QX_SYS_SEARCH_PATH ${vemi_ld_dirs})
unset(vemi_ld_dirs)
