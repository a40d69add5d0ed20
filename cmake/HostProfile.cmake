# Host conventions, chosen by one option. "reference" is the library's
# documented default; "native" follows the build host's own conventions;
# "windows" is those of Windows, and the default when the target is Windows.
if(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(vemi_default_profile "windows")
else()
  set(vemi_default_profile "reference")
endif()
set(VEMI_HOST_PROFILE "${vemi_default_profile}" CACHE STRING "Host profile: reference, native or windows")
set_property(CACHE VEMI_HOST_PROFILE PROPERTY STRINGS reference native windows)
unset(vemi_default_profile)

set(QX_ARCHIVE_EXT "a")
set(QX_DESCRIPTOR_EXT ".qa")
set(QX_LIBRARY_PATH_VAR "VEMI_LIBRARY_PATH")
set(QX_OBJDIR ".libs/")
set(QX_PATHSEP_CHAR ":")
set(QX_DIRSEP_CHAR "/")

if(VEMI_HOST_PROFILE STREQUAL "reference")
  set(QX_MODULE_EXT ".dll")
  set(QX_LIBPREFIX "")
  set(QX_MODULE_PATH_VAR "BEGINLIBPATH")
  set(QX_SYS_SEARCH_PATH "/lib:/usr/lib:/usr/local/lib")
elseif(VEMI_HOST_PROFILE STREQUAL "native")
  include(${CMAKE_CURRENT_LIST_DIR}/NativeProfile.cmake)
elseif(VEMI_HOST_PROFILE STREQUAL "windows")
  if(NOT CMAKE_SYSTEM_NAME STREQUAL "Windows")
    message(FATAL_ERROR "The windows host profile is for builds that target Windows, "
                        "not ${CMAKE_SYSTEM_NAME}.")
  endif()
  # The system path is the system directory, asked of the host at run time;
  # the value here is what is searched when it cannot be told.
  set(QX_MODULE_EXT ".dll")
  set(QX_LIBPREFIX "")
  set(QX_MODULE_PATH_VAR "PATH")
  set(QX_SYS_SEARCH_PATH "C:\\\\Windows\\\\System32")
  set(QX_PATHSEP_CHAR ";")
  set(QX_DIRSEP_CHAR "\\\\")
else()
  message(FATAL_ERROR "VEMI_HOST_PROFILE must be reference, native or windows, not '${VEMI_HOST_PROFILE}'")
endif()

string(TOUPPER "${VEMI_HOST_PROFILE}" VEMI_HOST_PROFILE_UPPER)
if(VEMI_THREAD_SAFE)
  set(VEMI_THREAD_SAFE_01 1)
else()
  set(VEMI_THREAD_SAFE_01 0)
endif()
configure_file(${PROJECT_SOURCE_DIR}/include/vemi/config.h.in
               ${PROJECT_BINARY_DIR}/include/vemi/config.h @ONLY)
message(STATUS "vemi host profile: ${VEMI_HOST_PROFILE} (module extension ${QX_MODULE_EXT}, system path ${QX_SYS_SEARCH_PATH})")
