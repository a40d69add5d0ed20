# Host conventions, chosen by one option. "reference" is the library's
# documented default; "native" follows the build host's own conventions.
set(VEMI_HOST_PROFILE "reference" CACHE STRING "Host profile: reference or native")
set_property(CACHE VEMI_HOST_PROFILE PROPERTY STRINGS reference native)

set(QX_ARCHIVE_EXT "a")
set(QX_DESCRIPTOR_EXT ".qa")
set(QX_LIBRARY_PATH_VAR "VEMI_LIBRARY_PATH")
set(QX_OBJDIR ".libs/")

if(VEMI_HOST_PROFILE STREQUAL "reference")
  set(QX_MODULE_EXT ".dll")
  set(QX_LIBPREFIX "")
  set(QX_MODULE_PATH_VAR "BEGINLIBPATH")
  set(QX_SYS_SEARCH_PATH "/lib:/usr/lib:/usr/local/lib")
elseif(VEMI_HOST_PROFILE STREQUAL "native")
  include(${CMAKE_CURRENT_LIST_DIR}/NativeProfile.cmake)
else()
  message(FATAL_ERROR "VEMI_HOST_PROFILE must be reference or native, not '${VEMI_HOST_PROFILE}'")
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
